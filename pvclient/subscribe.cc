// A PV's subscription: following its changes, and the waiting calls that run
// the events of updates as they come.
#include <cstring>
#include <stdexcept>
#include <string>

#include <db_access.h>

#include "pvimpl.h"

using zuvodav::caContext;
using zuvodav::Deadline;
using zuvodav::valueRequestType;

void zuvodAV::subscribe(unsigned mask) {
    caContext& context = caContext::forCall("zuvodAV::subscribe", this);
    const unsigned known = DBE_VALUE | DBE_ARCHIVE | DBE_ALARM | DBE_PROPERTY;
    bool linkDeferred = !linked() && context.linkDeferred(this);
    if (!linked() && !linkDeferred)
        throw std::runtime_error("zuvodAV::subscribe: PV not linked to a channel");
    if (mask == 0 || (mask & ~known) != 0)
        throw std::invalid_argument("zuvodAV::subscribe: bad event mask");
    if (linkDeferred) {
        // linked inside an event: the subscription starts with its connection
        eventMask = static_cast<unsigned char>(mask);
        return;
    }
    bool renew = eventMask != mask;
    eventMask = static_cast<unsigned char>(mask);
    channel().subscribe(*this, renew);
}

void zuvodAV::unsubscribe() {
    if (!linked()) {
        eventMask = 0; // one asked for on a deferred link
        return;
    }
    (void)caContext::forCall("zuvodAV::unsubscribe", this);
    channel().unsubscribe(*this);
    eventMask = 0;
}

// An update in the buffers' own format.
void zuvodAV::updateReplied(const event_handler_args& args) {
    caContext* context = caContext::of(this);
    if (!context)
        return;
    context->noteActivity();
    if (args.status == ECA_DISCONN)
        return; // the connection event says so
    if (controlPending && updateHeld) {
        // A second update before the control information: the first one's
        // event runs now, with what there is, before its value is
        // overwritten; waiting longer would merge updates into one event.
        updateHeld = false;
        caContext::Watch watch(*context, this, false);
        context->runEvent([this] { valueChangedEvent(); });
        if (!watch.kept())
            return; // the event destroyed or unlinked the PV: the update is not its channel's
    }
    if (args.status != ECA_NORMAL) {
        // The server could not give the value (read access taken away): what
        // the buffer holds is no longer the PV's value.
        readingValid = false;
        zuvodav::reportStatus(args.status, zuvodav::named("zuvodAV::subscribe", name()).c_str());
    } else if (!fitsBuffer(args)) {
        return; // from before a reconnection with another type or count
    } else {
        storeReply(args);
    }
    if (controlPending) {
        updateHeld = true; // its event runs with the control information
        return;
    }
    context->runEvent([this] { valueChangedEvent(); });
}

void zuvodAV::valueChangedEvent() {}

void zuvodAV::pendEvents(double seconds) {
    caContext& context = caContext::forWait("zuvodAV::pendEvents");
    context.runCallbacksUntil(Deadline(seconds > 0.0 ? seconds : 0.0));
    context.deliver();
}

double zuvodAV::waitForEvents(double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::waitForEvents");
    Deadline deadline(timeoutSec);
    unsigned long seen = context.eventCount();
    context.flush();
    context.waitFor(deadline, [&context, seen] { return context.eventCount() != seen; });
    context.deliver();
    return deadline.remaining();
}
