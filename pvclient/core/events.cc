// The core's side of the kinds' interface: see events.h.
#include "core/events.h"

#include <cstring>
#include <vector>

#include <db_access.h>

#include "core/pvimpl.h"

namespace zuvodav {

namespace {
CoreEvents core;
} // namespace

ChannelEvents& coreEvents() { return core; }

bool CoreEvents::sizeAtConnection(zuvodAV& pv, caDatatype nativeType, unsigned long count) {
    caContext* context = caContext::of(&pv);
    return context && zuvodav::state(pv).sizeAtConnection(*context, nativeType, count);
}

bool CoreEvents::connected(zuvodAV& pv, bool sized) {
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    context->noteActivity();
    zuvodAV* p = &pv;
    caContext::Watch watch(*context, p, false);
    context->runEvent([p, context, sized] { PvState::connected(*p, *context, sized); });
    return watch.kept();
}

bool CoreEvents::disconnected(zuvodAV& pv) {
    // Reads and writes outstanding end with the connection (a list read's
    // too), then the down event runs.
    zuvodav::state(pv).endReads(pv, ECA_DISCONN);
    zuvodav::state(pv).endWrites(pv, ECA_DISCONN);
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    context->noteActivity();
    return PvState::runDownEvent(*context, &pv);
}

Channel& CoreEvents::channelOf(zuvodAV& pv) { return zuvodav::state(pv).channel(); }

bool CoreEvents::grow(zuvodAV& pv, unsigned long count) {
    std::vector<char> control;
    if (zuvodav::state(pv).info) {
        const char* at = static_cast<const char*>(zuvodav::state(pv).info);
        control.assign(at, at + dbr_size[controlRequestType(zuvodav::state(pv).usedDatatype)]);
    }
    if (!zuvodav::state(pv).sizeBuffers(count)) {
        if (caContext* context = caContext::of(&pv))
            context->park(std::make_exception_ptr(epicsExceptionOutOfMemory()));
        return false;
    }
    if (zuvodav::state(pv).info && !control.empty())
        std::memcpy(zuvodav::state(pv).info, control.data(), control.size());
    return true;
}

void CoreEvents::stored(zuvodAV& pv, unsigned long count) {
    int type = valueRequestType(zuvodav::state(pv).usedDatatype);
    // A reply shorter than the one before (a subscription gets the server's
    // current length): the elements past it read as zero, as a server pads them.
    if (count < zuvodav::state(pv).lastReplyElements)
        std::memset(static_cast<char*>(zuvodav::state(pv).data) + dbr_size_n(type, count), 0,
                    dbr_size_n(type, zuvodav::state(pv).lastReplyElements) - dbr_size_n(type, count));
    // Written only when they change: replies of many PVs, stored on libca's
    // receive threads, then leave the PVs' own cache lines shared with the caller's.
    if (zuvodav::state(pv).lastReplyElements != count)
        zuvodav::state(pv).lastReplyElements =
            static_cast<epicsUInt32>(count); // no more than the buffer holds
    if (!zuvodav::state(pv).readingValid)
        zuvodav::state(pv).readingValid = true;
}

void CoreEvents::readFailed(zuvodAV& pv, int status) {
    zuvodav::state(pv).status = static_cast<epicsInt16>(status);
    // A disconnection ends the read, not the last good value; any other
    // failure means the server could not say what the value is now.
    if (status != ECA_DISCONN)
        zuvodav::state(pv).readingValid = false;
}

bool CoreEvents::updateArriving(zuvodAV& pv) {
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    context->noteActivity();
    if (!zuvodav::state(pv).controlPending || !zuvodav::state(pv).updateHeld)
        return true;
    // A second update before the control information: the first one's event
    // runs now, with what there is, before its value is overwritten; waiting
    // longer would merge updates into one event.
    zuvodav::state(pv).updateHeld = false;
    zuvodAV* p = &pv;
    caContext::Watch watch(*context, p, false);
    context->runEvent([p] { p->valueChangedEvent(); });
    return watch.kept(); // else the update is not its channel's any more
}

bool CoreEvents::updated(zuvodAV& pv, bool valid) {
    // Not valid: the server could not give the value (read access taken
    // away), and what the buffer holds is no longer the PV's value.
    if (!valid)
        zuvodav::state(pv).readingValid = false;
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    if (zuvodav::state(pv).controlPending) {
        zuvodav::state(pv).updateHeld = true; // its event runs with the control information
        return true;
    }
    zuvodAV* p = &pv;
    caContext::Watch watch(*context, p, false);
    context->runEvent([p] { p->valueChangedEvent(); });
    return watch.kept();
}

bool CoreEvents::propertiesChanged(zuvodAV& pv) {
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    context->noteActivity();
    if (!(zuvodav::state(pv).eventMask & DBE_PROPERTY))
        return true; // kept current all the same
    zuvodAV* p = &pv;
    caContext::Watch watch(*context, p, false);
    context->runEvent([p] { p->propertyChangedEvent(); });
    return watch.kept();
}

void CoreEvents::controlArrived(zuvodAV& pv) {
    zuvodav::state(pv).controlPending = false;
    if (!zuvodav::state(pv).updateHeld)
        return;
    zuvodav::state(pv).updateHeld = false;
    if (caContext* context = caContext::of(&pv))
        context->runEvent([&pv] { pv.valueChangedEvent(); });
}

} // namespace zuvodav
