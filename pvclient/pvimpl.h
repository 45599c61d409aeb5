// What the PV class's own files share: the report routine with the caller's
// source line, the list read's and the context's declarations, and the PV's
// channel.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_PVIMPL_H
#define ZUVODAV_PVIMPL_H

#include <new>

#include "careport.h"
#include "channel.h"
#include "context.h"
#include "format.h"
#include "listread.h"
#include "names.h"
#include "zuvodAV.h"

namespace zuvodav {

// The file name without its folders, as libca's own reports give it.
constexpr const char* baseName(const char* path, const char* name) {
    return *path == '\0' ? name : baseName(path + 1, *path == '/' ? path + 1 : name);
}

// The reporting convention: only a status without the success bit is
// reported, and no status ends the process.  Reports the caller's file and line.
inline void reportStatus(int status, const char* context, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE()) {
    report(status, context, baseName(file, file), line);
}

} // namespace zuvodav

// Each kind makes its channel in the room with the Channel part first (one
// base, no other), so that the room's address is the Channel's.
inline zuvodav::Channel& zuvodAV::channel() const {
    return *std::launder(reinterpret_cast<zuvodav::Channel*>(const_cast<unsigned char*>(channelRoom)));
}

#endif // ZUVODAV_PVIMPL_H
