// A PV's subscription: following its changes, and the waiting calls that run
// the events of updates as they come.
#include <cstring>
#include <stdexcept>
#include <string>

#include <db_access.h>

#include "core/pvimpl.h"

using zuvodav::caContext;
using zuvodav::Deadline;
using zuvodav::valueRequestType;

void zuvodAV::subscribe(unsigned mask) {
    zuvodav::PvState& s = zuvodav::state(*this);
    caContext& context = caContext::forCall("zuvodAV::subscribe", this);
    const unsigned known = DBE_VALUE | DBE_ARCHIVE | DBE_ALARM | DBE_PROPERTY;
    bool linkDeferred = !s.linked() && context.linkDeferred(this);
    if (!s.linked() && !linkDeferred)
        throw std::runtime_error("zuvodAV::subscribe: PV not linked to a channel");
    // Zero is refused because an eventMask of 0 stands for no subscription. The four known bits
    // together make 15 at most, which just fits the four-bit field.
    if (mask == 0 || (mask & ~known) != 0)
        throw std::invalid_argument("zuvodAV::subscribe: bad event mask");
    if (linkDeferred) {
        // linked inside an event: the subscription starts with its connection
        s.eventMask = static_cast<unsigned char>(mask);
        return;
    }
    // Compared before the new mask is stored, or it would always come out false. Going from
    // DBE_VALUE to DBE_VALUE | DBE_ALARM gives true, a repeat of the same mask false; the channel
    // is called either way.
    bool renew = s.eventMask != mask;
    s.eventMask = static_cast<unsigned char>(mask);
    s.channel().subscribe(*this, renew);
}

void zuvodAV::unsubscribe() {
    zuvodav::PvState& s = zuvodav::state(*this);
    if (!s.linked()) {
        s.eventMask = 0; // one asked for on a deferred link
        return;
    }
    (void)caContext::forCall("zuvodAV::unsubscribe", this);
    s.channel().unsubscribe(*this);
    s.eventMask = 0;
}

void zuvodAV::valueChangedEvent() {}

void zuvodAV::propertyChangedEvent() {}

void zuvodAV::pendEvents(double seconds) {
    caContext& context = caContext::forWait("zuvodAV::pendEvents");
    // A negative or NaN time fails the comparison and becomes a deadline of 0.
    context.runCallbacksUntil(Deadline(seconds > 0.0 ? seconds : 0.0));
    context.deliver();
}

double zuvodAV::waitForEvents(double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::waitForEvents");
    Deadline deadline(timeoutSec);
    // Taken before flush(), so that an event counted from here on, even during flush(), ends the
    // wait. With 7 seen, a count of 8 or 9 ends it alike.
    unsigned long seen = context.eventCount();
    context.flush();
    context.waitFor(deadline, [&context, seen] { return context.eventCount() != seen; });
    context.deliver();
    return deadline.remaining();
}

bool zuvodAV::isSubscribed() const { return zuvodav::state(*this).eventMask != 0; }
