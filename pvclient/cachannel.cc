// The Channel Access kind of channel: see cachannel.h.  Every libca call the
// PV class makes on its channel is here.
#include "cachannel.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <db_access.h>

#include "pvimpl.h"

namespace zuvodav {

void CaChannel::open(zuvodAV& pv, const char* name) {
    static_assert(sizeof(CaChannel) <= sizeof pv.channelRoom, "the PV's room holds the channel");
    static_assert(alignof(CaChannel) <= alignof(void*), "the PV's room is aligned for it");
    chid id = nullptr;
    // No callback runs before this returns: the contexts are not preemptive.
    int rc = ca_create_channel(name, connectCallback, &pv, 0, &id);
    if (rc == ECA_NORMAL) {
        new (pv.channelRoom) CaChannel(id);
        return;
    }
    switch (rc) {
    case ECA_ALLOCMEM:
        throw epicsExceptionOutOfMemory();
    case ECA_STRTOBIG:
        throw std::invalid_argument("zuvodAV::link: channel name too long");
    case ECA_BADTYPE:
        throw std::invalid_argument("zuvodAV::link: bad datatype");
    case ECA_BADSTR:
        // EPICS 7 refuses an over-long name this way; an empty one too.
        if (*name)
            throw std::invalid_argument("zuvodAV::link: channel name too long");
        throw std::runtime_error("zuvodAV::link: unknown error");
    default:
        throw std::runtime_error("zuvodAV::link: unknown error");
    }
}

void CaChannel::close(zuvodAV& pv) {
    if (caContext* context = caContext::of(&pv))
        context->forgetRequestsOn(id);
    // Clearing ends the subscription and the answers of the writes (the
    // writes themselves are sent all the same), and cancels the reads.
    ca_clear_channel(id);
    this->~CaChannel();
}

const std::string& CaChannel::writeAnswer() const {
    static const std::string none;
    return none;
}

// ---------------------------------------------------------------------------
// Connection

void CaChannel::connectCallback(connection_handler_args args) {
    zuvodAV* pv = static_cast<zuvodAV*>(ca_puser(args.chid));
    caContext* context = caContext::of(pv);
    if (!context)
        return;
    context->noteActivity();
    if (args.op == CA_OP_CONN_UP) {
        context->runEvent(
            [pv, context] { static_cast<CaChannel&>(pv->channel()).connectionUp(*pv, *context); });
        return;
    }
    // libca has ended the channel's reads and writes by now (ECA_DISCONN)
    coreEvents().disconnected(*pv);
}

void CaChannel::connectionUp(zuvodAV& pv, caContext& context) {
    unsigned number = context.serverOf(id);
    pv.server = static_cast<unsigned short>(number < 0xFFFFu ? number : 0xFFFFu);
    caDatatype oldType = pv.usedDatatype;
    unsigned long oldCount = pv.dataElements;
    // A field type without request types (DBF_NO_ACCESS, or out of range)
    // still connects; it is merely not accessible.
    short field = ca_field_type(id);
    caDatatype native = field >= 0 && field <= caTypeDouble ? static_cast<caDatatype>(field) : caTypeNoAccess;
    bool sized = pv.sizeAtConnection(context, native, ca_element_count(id));
    if (sized) {
        askControl(pv);
        // libca renews a subscription by itself after a reconnection, with
        // the type it was made with: that must still be the buffer's.
        if (subscription && (pv.usedDatatype != oldType || pv.dataElements != oldCount))
            endSubscription();
        if (pv.eventMask && !subscription)
            startSubscription(pv);
    }
    pv.connected(context, sized);
}

void CaChannel::askControl(zuvodAV& pv) {
    // Without read access the server would refuse it: asked again by the
    // first read that has access.
    if (!pv.controlWanted || !pv.info || !ca_read_access(id))
        return;
    pv.controlWanted = false;
    int rc = ca_array_get_callback(controlRequestType(pv.usedDatatype), 1, id, controlCallback, &pv);
    if (rc == ECA_NORMAL)
        pv.controlAsked();
    reportStatus(rc, "zuvodAV::connectionUp");
}

void CaChannel::controlCallback(event_handler_args args) {
    zuvodAV* pv = static_cast<zuvodAV*>(args.usr);
    if (args.status != ECA_NORMAL) {
        // a disconnection says so on its own; anything else is worth a line
        if (args.status != ECA_DISCONN)
            reportStatus(args.status, "zuvodAV::connectionUp");
    } else if (pv->info && args.dbr && static_cast<int>(args.type) == controlRequestType(pv->usedDatatype)) {
        // (a reply of a type the PV no longer uses does not fit the buffer)
        std::memcpy(pv->info, args.dbr, dbr_size[args.type]);
    }
    // An update that came first runs its event now, with what there is.
    pv->controlArrived();
}

// ---------------------------------------------------------------------------
// Reads and writes

int CaChannel::read(zuvodAV& pv, bool) {
    askControl(pv);
    // The count the value buffer was sized for: the channel's own while
    // connected.  libca refuses a read of a channel that is not connected or
    // not readable by itself.
    int rc = ca_array_get_callback(valueRequestType(pv.usedDatatype), pv.dataElements, id, readCallback, &pv);
    if (!(rc & CA_M_SUCCESS))
        return rc;
    // Nothing of the PV is written here: its reply's callback then finds the
    // PV's cache lines as it left them.
    if (caContext* context = caContext::of(&pv))
        context->noteRequest(pv.server, id);
    return ECA_NORMAL;
}

void CaChannel::readCallback(event_handler_args args) { static_cast<zuvodAV*>(args.usr)->readReplied(args); }

int CaChannel::write(zuvodAV& pv, const void* values, unsigned long count, caDatatype type, bool completion) {
    if (!completion)
        return ca_array_put(type, count, id, values);
    return ca_array_put_callback(type, count, id, values, putCallback, &pv);
}

void CaChannel::putCallback(event_handler_args args) {
    static_cast<zuvodAV*>(args.usr)->writeAnswered(args.status);
}

// ---------------------------------------------------------------------------
// Subscription

void CaChannel::subscribe(zuvodAV& pv, bool renew) {
    bool connected = ca_state(id) == cs_conn;
    if (!renew && (subscription || !connected))
        return; // as asked already
    endSubscription();
    if (connected && pv.usedDatatype != caTypeNative)
        startSubscription(pv);
}

void CaChannel::unsubscribe(zuvodAV&) { endSubscription(); }

void CaChannel::startSubscription(zuvodAV& pv) {
    int type = valueRequestType(pv.usedDatatype);
    if (type < 0 || !pv.data)
        return; // no value type: nothing a server could send
    // Count 0: each update carries the server's current length (a waveform's
    // NORD), as camonitor asks; libca asks an older server for all elements.
    int rc = ca_create_subscription(type, 0, id, pv.eventMask, updateCallback, &pv, &subscription);
    if (rc != ECA_NORMAL) {
        subscription = nullptr;
        reportStatus(rc, named("zuvodAV::subscribe", pv.name()).c_str());
        return;
    }
    if (caContext* context = caContext::of(&pv))
        context->flush();
}

void CaChannel::endSubscription() {
    if (!subscription)
        return;
    evid ending = subscription;
    subscription = nullptr;
    reportStatus(ca_clear_subscription(ending), "zuvodAV::unsubscribe");
}

void CaChannel::updateCallback(event_handler_args args) {
    static_cast<zuvodAV*>(args.usr)->updateReplied(args);
}

} // namespace zuvodav
