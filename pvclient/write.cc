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
    if (putStatus != ECA_NORMAL && linked() && !channel().writeAnswer().empty())
        return channel().writeAnswer().c_str();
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
    sendWrite(context, value, elements, datatype, false, "zuvodAV::put");
    // Sent now; the server's answer, if it refuses, comes in a later wait.
    context.flush();
    context.pollOnce();
    context.deliver();
    return *this;
}

zuvodAV& zuvodAV::putWait(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::putWait", this);
    Deadline deadline(timeoutSec);
    checkWritable(context, deadline, datatype, "zuvodAV::putWait");
    printPutTrace(value, elements, datatype);
    std::string what = zuvodav::named("zuvodAV::putWait", name());
    zuvodav::Operation op(this, zuvodav::Operation::Of::write);
    caContext::Awaiting awaiting(context, op);
    if (!sendWrite(context, value, elements, datatype, true, "zuvodAV::putWait", &op.serial)) {
        context.deliver();
        throw std::runtime_error(what + " refused the write: " + writeStatusText());
    }
    context.flush();
    context.waitFor(deadline, [this, &op] { return op.done() || !linked(); });
    context.deliver();
    if (!linked())
        throw std::runtime_error("zuvodAV::putWait: PV not linked to a channel");
    if (!op.done())
        throw std::runtime_error(what + " timed out");
    if (putStatus == ECA_DISCONN || connectionState() != cs_conn)
        throw std::runtime_error(what + " " + connectionStateStr());
    if (putStatus != ECA_NORMAL)
        throw std::runtime_error(what + " refused the write: " + writeStatusText());
    return *this;
}

bool zuvodAV::sendWrite(caContext& context, const void* value, unsigned long elements, caDatatype datatype,
                        bool completion, const char* operation, unsigned* serial) {
    // A value that does not convert into the server's type is the caller's
    // mistake, not a refusal of the server's: said so, and nothing is sent.
    std::string why = channel().convertible(value, elements, datatype);
    if (!why.empty()) {
        context.deliver();
        throw std::invalid_argument(zuvodav::named(operation, name()) +
                                    ": the value does not convert to its type: " + why);
    }
    // Numbered before it is sent: a kind may answer inside the call.
    bool answered = completion || channel().answersEveryWrite();
    if (answered) {
        ++writesAsked;
        if (serial)
            *serial = writesAsked;
    }
    putStatus = ECA_NORMAL;
    int rc = channel().write(*this, value, elements, datatype, completion);
    if (rc != ECA_NORMAL) {
        if (answered)
            --writesAsked;
        putStatus = static_cast<epicsInt16>(rc);
        // a plain write's refusal is reported, as libca's caller reports it
        if (!completion)
            zuvodav::reportStatus(rc, operation);
        return false;
    }
    return true;
}

void zuvodAV::writeAnswered(int answer) {
    if (writesAnswered == writesAsked)
        return; // none outstanding: ended with a disconnection
    ++writesAnswered;
    // the answer of the last write asked for is the write status; an older
    // one's (a putWait that timed out) is not taken for it
    if (writesAnswered == writesAsked)
        putStatus = static_cast<epicsInt16>(answer);
    caContext* context = caContext::of(this);
    if (!context)
        return;
    context->noteActivity();
    if (zuvodav::Operation* op = context->awaiting(this, zuvodav::Operation::Of::write, writesAnswered))
        op->complete(answer);
}

void zuvodAV::endWrites(int why) {
    if (writesAnswered == writesAsked)
        return;
    writesAnswered = writesAsked;
    putStatus = static_cast<epicsInt16>(why);
    if (caContext* context = caContext::of(this))
        if (zuvodav::Operation* op = context->awaitingAny(this, zuvodav::Operation::Of::write))
            op->complete(why);
}
