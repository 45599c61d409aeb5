// A PV's writes: put() without and putWait() with completion, and the trace
// line that both print first.
#include <iostream>
#include <stdexcept>
#include <string>

#include "channel.h"
#include "pvimpl.h"

using zuvodav::caContext;
using zuvodav::Deadline;

void zuvodAV::throwLongOutOfRange() {
    throw std::invalid_argument("zuvodAV::put: value out of range for LONG");
}

void zuvodAV::throwNullText() { throw std::invalid_argument("zuvodAV::put: null text"); }

void zuvodAV::checkWritable(caContext& context, const Deadline& deadline, caDatatype datatype,
                            const char* operation) {
    if (!linked())
        throw std::runtime_error(std::string(operation) + ": PV not linked to a channel");
    // Only the plain types 0..6 are write types.
    if (static_cast<unsigned>(datatype) > caTypeDouble)
        throw std::invalid_argument(std::string(operation) + ": bad datatype");
    waitConnected(context, deadline, operation);
    if (!hasWriteAccess())
        throw std::runtime_error(zuvodav::named(operation, name()) + " not writable");
}

const char* zuvodAV::writeStatusText() const {
    if (putStatus != ECA_NORMAL && kindChannel && !kindChannel->writeAnswer().empty())
        return kindChannel->writeAnswer().c_str();
    return ca_message(putStatus);
}

void zuvodAV::printPutTrace(const void* value, unsigned long elements, caDatatype datatype) const {
    std::cout << "putting " << name() << ", elements: " << elements << ", datatype: " << datatype << ' ';
    if (elements > 0) {
        switch (datatype) {
        case caTypeString: {
            const char* text = static_cast<const char*>(value);
            std::cout.write(text, static_cast<std::streamsize>(strnlen(text, MAX_STRING_SIZE)));
            break;
        }
        case caTypeLong:
            std::cout << *static_cast<const epicsInt32*>(value);
            break;
        case caTypeDouble:
            std::cout << *static_cast<const epicsFloat64*>(value);
            break;
        default:
            break;
        }
    }
    std::cout << std::endl;
}

zuvodAV& zuvodAV::put(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::put", this);
    Deadline deadline(timeoutSec);
    checkWritable(context, deadline, datatype, "zuvodAV::put");
    printPutTrace(value, elements, datatype);
    if (kindChannel) {
        kindPut(context, deadline, value, elements, datatype, false);
        return *this;
    }

    int rc = ca_array_put(datatype, elements, channel, value);
    putStatus = rc;
    zuvodav::reportStatus(rc, "zuvodAV::put");
    // Sent now; the server's answer, if it refuses, comes in a later wait.
    context.flush();
    context.pollOnce();
    context.deliver();
    return *this;
}

void zuvodAV::putCallback(event_handler_args args) {
    zuvodAV* pv = static_cast<zuvodAV*>(args.usr);
    if (pv->putsOutstanding)
        --pv->putsOutstanding;
    pv->putStatus = args.status;
    if (caContext* context = caContext::of(pv))
        context->noteActivity();
}

zuvodAV& zuvodAV::putWait(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::putWait", this);
    Deadline deadline(timeoutSec);
    checkWritable(context, deadline, datatype, "zuvodAV::putWait");
    printPutTrace(value, elements, datatype);
    if (kindChannel) {
        kindPut(context, deadline, value, elements, datatype, true);
        return *this;
    }

    std::string what = zuvodav::named("zuvodAV::putWait", name());
    int rc = ca_array_put_callback(datatype, elements, channel, value, putCallback, this);
    if (rc != ECA_NORMAL) {
        putStatus = rc;
        context.deliver();
        throw std::runtime_error(what + " refused the write: " + ca_message(rc));
    }
    ++putsOutstanding;
    putStatus = ECA_NORMAL;
    context.flush();
    // Answers come in order: once none is outstanding, this one has come.
    context.waitFor(deadline, [this] { return putsOutstanding == 0 || !channel; });
    context.deliver();
    if (!channel)
        throw std::runtime_error("zuvodAV::putWait: PV not linked to a channel");
    if (putsOutstanding)
        throw std::runtime_error(what + " timed out");
    if (putStatus == ECA_DISCONN || ca_state(channel) != cs_conn)
        throw std::runtime_error(what + " " + connectionStateStr());
    if (putStatus != ECA_NORMAL)
        throw std::runtime_error(what + " refused the write: " + ca_message(putStatus));
    return *this;
}
