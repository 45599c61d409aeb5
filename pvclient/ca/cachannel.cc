// The Channel Access kind of channel: see cachannel.h.  Every libca call on
// a PV's channel is here.
#include "ca/cachannel.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <db_access.h>

#include "core/pvimpl.h"

namespace zuvodav {

void CaChannel::open(void* room, zuvodAV& pv, const char* name) {
    static_assert(sizeof(CaChannel) <= channelRoomSize, "the PV's room holds the channel");
    static_assert(alignof(CaChannel) <= alignof(void*), "the PV's room is aligned for it");
    chid id = nullptr;
    // No callback runs before this returns: the contexts are not preemptive.
    int rc = ca_create_channel(name, connectCallback, &pv, 0, &id);
    if (rc == ECA_NORMAL) {
        new (room) CaChannel(id);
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
    if (caContext* context = caContext::of(&pv)) {
        context->ca.forgetRequestsOn(id);
        context->ca.properties.erase(&pv); // cleared with the channel
    }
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
    if (!caContext::of(pv))
        return; // its context is gone
    if (args.op == CA_OP_CONN_UP) {
        static_cast<CaChannel&>(coreEvents().channelOf(*pv)).connectionUp(*pv);
        return;
    }
    // libca has ended the channel's reads and writes by now (ECA_DISCONN)
    coreEvents().disconnected(*pv);
}

void CaChannel::connectionUp(zuvodAV& pv) {
    ChannelEvents& core = coreEvents();
    if (caContext* context = caContext::of(&pv)) {
        unsigned number = context->ca.serverOf(id);
        core.circuit(pv) = static_cast<unsigned short>(number < 0xFFFFu ? number : 0xFFFFu);
    }
    BufferView before = core.buffers(pv);
    // A field type without request types (DBF_NO_ACCESS, or out of range)
    // still connects; it is merely not accessible.
    short field = ca_field_type(id);
    caDatatype native = field >= 0 && field <= caTypeDouble ? static_cast<caDatatype>(field) : caTypeNoAccess;
    bool sized = core.sizeAtConnection(pv, native, ca_element_count(id));
    if (sized) {
        askControl(pv);
        // libca renews a subscription by itself after a reconnection, with
        // the type it was made with: that must still be the buffer's.
        BufferView now = core.buffers(pv);
        if ((subscription || propertySubscription(pv)) &&
            (now.type != before.type || now.elements != before.elements))
            endSubscription(pv);
        if (core.subscribed(pv) && !subscription && !propertySubscription(pv))
            startSubscription(pv);
    }
    core.connected(pv, sized); // the event may release this channel
}

void CaChannel::askControl(zuvodAV& pv) {
    ChannelEvents& core = coreEvents();
    if (!core.controlWanted(pv))
        return;
    int rc = ca_array_get_callback(controlRequestType(core.buffers(pv).type), 1, id, controlCallback, &pv);
    // Without read access libca refuses it by itself: asked again by the
    // first read that has access.  (Not asked of libca first: every call
    // takes libca's lock, which a connection, handled one at a time, waits for.)
    if (rc == ECA_NORDACCESS)
        return;
    core.controlAsked(pv, rc == ECA_NORMAL); // not asked again after a refusal: said once
    reportStatus(rc, "zuvodAV::connectionUp");
}

void CaChannel::controlCallback(event_handler_args args) {
    zuvodAV& pv = *static_cast<zuvodAV*>(args.usr);
    ChannelEvents& core = coreEvents();
    BufferView b = core.buffers(pv);
    if (args.status != ECA_NORMAL) {
        // a disconnection says so on its own; anything else is worth a line
        if (args.status != ECA_DISCONN)
            reportStatus(args.status, "zuvodAV::connectionUp");
    } else if (b.info && args.dbr && static_cast<int>(args.type) == controlRequestType(b.type)) {
        // (a reply of a type the PV no longer uses does not fit the buffer)
        std::memcpy(b.info, args.dbr, dbr_size[args.type]);
    }
    // An update that came first runs its event now, with what there is.
    core.controlArrived(pv);
}

// ---------------------------------------------------------------------------
// Reads and writes

int CaChannel::read(zuvodAV& pv, bool) {
    askControl(pv);
    ChannelEvents& core = coreEvents();
    BufferView b = core.buffers(pv);
    // The count the value buffer was sized for: the channel's own while
    // connected.  libca refuses a read of a channel that is not connected or
    // not readable by itself.
    int rc = ca_array_get_callback(valueRequestType(b.type), b.elements, id, readCallback, &pv);
    if (!(rc & CA_M_SUCCESS))
        return rc;
    if (caContext* context = caContext::of(&pv))
        context->ca.noteRequest(core.circuit(pv), id);
    return ECA_NORMAL;
}

bool CaChannel::storeReply(zuvodAV& pv, const event_handler_args& args) {
    ChannelEvents& core = coreEvents();
    BufferView b = core.buffers(pv);
    if (!b.data || !args.dbr || static_cast<int>(args.type) != valueRequestType(b.type) || args.count < 0 ||
        static_cast<unsigned long>(args.count) > (b.elements ? b.elements : 1))
        return false;
    unsigned long count = static_cast<unsigned long>(args.count);
    std::memcpy(b.data, args.dbr, dbr_size_n(args.type, count));
    core.stored(pv, count);
    return true;
}

// The replies of get() and of list reads alike.
void CaChannel::readCallback(event_handler_args args) {
    zuvodAV& pv = *static_cast<zuvodAV*>(args.usr);
    ChannelEvents& core = coreEvents();
    if (!core.readArrived(pv))
        return; // its read was given up: the reply lands nowhere
    if (args.status != ECA_NORMAL)
        core.readFailed(pv, args.status);
    else if (!storeReply(pv, args))
        core.readFailed(pv, ECA_BADTYPE); // asked before a reconnection with another type or count
    core.readAnswered(pv);
}

int CaChannel::write(zuvodAV& pv, const void* values, unsigned long count, caDatatype type, bool completion) {
    if (!completion)
        return ca_array_put(type, count, id, values);
    return ca_array_put_callback(type, count, id, values, putCallback, &pv);
}

void CaChannel::putCallback(event_handler_args args) {
    coreEvents().written(*static_cast<zuvodAV*>(args.usr), args.status);
}

// ---------------------------------------------------------------------------
// Subscription

void CaChannel::subscribe(zuvodAV& pv, bool renew) {
    bool connected = ca_state(id) == cs_conn;
    if (!renew && (subscription || propertySubscription(pv) || !connected))
        return; // as asked already
    endSubscription(pv);
    if (connected && coreEvents().buffers(pv).type != caTypeNative)
        startSubscription(pv);
}

void CaChannel::unsubscribe(zuvodAV& pv) { endSubscription(pv); }

evid* CaChannel::propertySubscription(zuvodAV& pv) {
    caContext* context = caContext::of(&pv);
    if (!context || context->ca.properties.empty())
        return nullptr;
    auto it = context->ca.properties.find(&pv);
    return it == context->ca.properties.end() ? nullptr : &it->second;
}

void CaChannel::startSubscription(zuvodAV& pv) {
    ChannelEvents& core = coreEvents();
    BufferView b = core.buffers(pv);
    int type = valueRequestType(b.type);
    if (type < 0 || !b.data)
        return; // no value type: nothing a server could send
    unsigned mask = core.subscribed(pv);
    // Count 0: each update carries the server's current length (a waveform's
    // NORD), as camonitor asks; libca asks an older server for all elements.
    int rc = mask & ~DBE_PROPERTY ? ca_create_subscription(type, 0, id, mask & ~DBE_PROPERTY, updateCallback,
                                                           &pv, &subscription)
                                  : ECA_NORMAL;
    if (rc != ECA_NORMAL) {
        subscription = nullptr;
        reportStatus(rc, named("zuvodAV::subscribe", pv.name()).c_str());
        return;
    }
    caContext* context = caContext::of(&pv);
    if ((mask & DBE_PROPERTY) && b.info && context) {
        evid property = nullptr;
        rc = ca_create_subscription(controlRequestType(b.type), 1, id, DBE_PROPERTY, propertyCallback, &pv,
                                    &property);
        if (rc == ECA_NORMAL)
            context->ca.properties[&pv] = property;
        else
            reportStatus(rc, named("zuvodAV::subscribe", pv.name()).c_str());
    }
    ca_flush_io();
}

void CaChannel::endSubscription(zuvodAV& pv) {
    if (evid* property = propertySubscription(pv)) {
        evid ending = *property;
        caContext::of(&pv)->ca.properties.erase(&pv);
        reportStatus(ca_clear_subscription(ending), "zuvodAV::unsubscribe");
    }
    if (!subscription)
        return;
    evid ending = subscription;
    subscription = nullptr;
    reportStatus(ca_clear_subscription(ending), "zuvodAV::unsubscribe");
}

void CaChannel::propertyCallback(event_handler_args args) {
    zuvodAV& pv = *static_cast<zuvodAV*>(args.usr);
    ChannelEvents& core = coreEvents();
    if (args.status != ECA_NORMAL)
        return; // a disconnection says so on its own; the value's subscription reports the rest
    BufferView b = core.buffers(pv);
    if (!b.info || !args.dbr || static_cast<int>(args.type) != controlRequestType(b.type))
        return; // from before a reconnection with another type
    bool other = !sameProperties(b.info, args.dbr, b.type);
    std::memcpy(b.info, args.dbr, dbr_size[args.type]);
    if (other)
        (void)core.propertiesChanged(pv); // the event may release this channel: nothing after it
}

void CaChannel::updateCallback(event_handler_args args) {
    zuvodAV& pv = *static_cast<zuvodAV*>(args.usr);
    ChannelEvents& core = coreEvents();
    if (args.status == ECA_DISCONN)
        return; // the connection event says so
    if (!core.updateArriving(pv))
        return; // a held update's event destroyed or unlinked the PV
    if (args.status != ECA_NORMAL) {
        // the server could not give the value (read access taken away)
        reportStatus(args.status, named("zuvodAV::subscribe", pv.name()).c_str());
        core.updated(pv, false);
    } else if (storeReply(pv, args)) {
        core.updated(pv, true);
    } // else from before a reconnection with another type or count
}

} // namespace zuvodav
