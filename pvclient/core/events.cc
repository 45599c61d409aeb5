// The core's side of the kinds' interface: see events.h.
#include "core/events.h"

#include <cstring>
#include <vector>

#include <db_access.h>

#include "pvimpl.h"

namespace zuvodav {

namespace {
CoreEvents core;
} // namespace

ChannelEvents& coreEvents() { return core; }

bool CoreEvents::sizeAtConnection(zuvodAV& pv, caDatatype nativeType, unsigned long count) {
    caContext* context = caContext::of(&pv);
    return context && pv.sizeAtConnection(*context, nativeType, count);
}

bool CoreEvents::connected(zuvodAV& pv, bool sized) {
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    context->noteActivity();
    zuvodAV* p = &pv;
    caContext::Watch watch(*context, p, false);
    context->runEvent([p, context, sized] { p->connected(*context, sized); });
    return watch.kept();
}

bool CoreEvents::disconnected(zuvodAV& pv) {
    // Reads and writes outstanding end with the connection (a list read's
    // too), then the down event runs.
    pv.endReads(ECA_DISCONN);
    pv.endWrites(ECA_DISCONN);
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    context->noteActivity();
    return zuvodAV::runDownEvent(*context, &pv);
}

Channel& CoreEvents::channelOf(zuvodAV& pv) { return pv.channel(); }

bool CoreEvents::grow(zuvodAV& pv, unsigned long count) {
    std::vector<char> control;
    if (pv.info) {
        const char* at = static_cast<const char*>(pv.info);
        control.assign(at, at + dbr_size[controlRequestType(pv.usedDatatype)]);
    }
    if (!pv.sizeBuffers(count)) {
        if (caContext* context = caContext::of(&pv))
            context->park(std::make_exception_ptr(epicsExceptionOutOfMemory()));
        return false;
    }
    if (pv.info && !control.empty())
        std::memcpy(pv.info, control.data(), control.size());
    return true;
}

void CoreEvents::stored(zuvodAV& pv, unsigned long count) {
    int type = valueRequestType(pv.usedDatatype);
    // A reply shorter than the one before (a subscription gets the server's
    // current length): the elements past it read as zero, as a server pads them.
    if (count < pv.lastReplyElements)
        std::memset(static_cast<char*>(pv.data) + dbr_size_n(type, count), 0,
                    dbr_size_n(type, pv.lastReplyElements) - dbr_size_n(type, count));
    // Written only when they change: replies of many PVs, stored on libca's
    // receive threads, then leave the PVs' own cache lines shared with the caller's.
    if (pv.lastReplyElements != count)
        pv.lastReplyElements = static_cast<epicsUInt32>(count); // no more than the buffer holds
    if (!pv.readingValid)
        pv.readingValid = true;
}

void CoreEvents::readFailed(zuvodAV& pv, int status) {
    pv.status = static_cast<epicsInt16>(status);
    // A disconnection ends the read, not the last good value; any other
    // failure means the server could not say what the value is now.
    if (status != ECA_DISCONN)
        pv.readingValid = false;
}

bool CoreEvents::updateArriving(zuvodAV& pv) {
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    context->noteActivity();
    if (!pv.controlPending || !pv.updateHeld)
        return true;
    // A second update before the control information: the first one's event
    // runs now, with what there is, before its value is overwritten; waiting
    // longer would merge updates into one event.
    pv.updateHeld = false;
    zuvodAV* p = &pv;
    caContext::Watch watch(*context, p, false);
    context->runEvent([p] { p->valueChangedEvent(); });
    return watch.kept(); // else the update is not its channel's any more
}

bool CoreEvents::updated(zuvodAV& pv, bool valid) {
    // Not valid: the server could not give the value (read access taken
    // away), and what the buffer holds is no longer the PV's value.
    if (!valid)
        pv.readingValid = false;
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    if (pv.controlPending) {
        pv.updateHeld = true; // its event runs with the control information
        return true;
    }
    zuvodAV* p = &pv;
    caContext::Watch watch(*context, p, false);
    context->runEvent([p] { p->valueChangedEvent(); });
    return watch.kept();
}

bool CoreEvents::takeControlRequest(zuvodAV& pv) {
    if (!pv.controlWanted || !pv.info)
        return false;
    pv.controlWanted = false;
    return true;
}

void CoreEvents::controlArrived(zuvodAV& pv) {
    pv.controlPending = false;
    if (!pv.updateHeld)
        return;
    pv.updateHeld = false;
    if (caContext* context = caContext::of(&pv))
        context->runEvent([&pv] { pv.valueChangedEvent(); });
}

} // namespace zuvodav
