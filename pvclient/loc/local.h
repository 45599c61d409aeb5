// The kind of the PVs of the process itself, "loc://NAME" (values.h says how
// a name defines one): every PV of the process linked to one such name, on
// any thread, shares its one value.  A read and a write are answered inside
// the call that asks; a write reaches each subscriber through the hand-over
// of its own thread's context (core/handover.h), so that every event runs on
// the subscriber's own thread.  Built into the library.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_LOC_LOCAL_H
#define ZUVODAV_LOC_LOCAL_H

#include "core/channel.h"

namespace zuvodav {

// The kind's instance for a context.
ChannelKind* newLocalKind(Wakeup& wakeup);

} // namespace zuvodav

#endif // ZUVODAV_LOC_LOCAL_H
