// A PV's writes: put() without and putWait() with completion, and the trace
// line that both print first.
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "core/channel.h"
#include "core/pvimpl.h"

using zuvodav::caContext;
using zuvodav::Deadline;

namespace {

// The one LONG element of put(long) and putWait(long), or the refusal.
epicsInt32 longElement(long value) {
    if (value < -2147483647L - 1 || value > 2147483647L)
        throw std::invalid_argument("zuvodAV::put: value out of range for LONG");
    return static_cast<epicsInt32>(value);
}

// The zero-filled STRING element of put(const char*) and putWait(const char*).
const char* textElement(const char* value, char (&element)[MAX_STRING_SIZE]) {
    if (!value)
        throw std::invalid_argument("zuvodAV::put: null text");
    std::memset(element, 0, sizeof element);
    std::strncpy(element, value, MAX_STRING_SIZE - 1);
    return element;
}

} // namespace

void zuvodav::PvState::checkWritable(zuvodAV& pv, caContext& context, const Deadline& deadline,
                                     caDatatype datatype, const char* operation) {
    if (!linked())
        throw std::runtime_error(std::string(operation) + ": PV not linked to a channel");
    // Only the plain types 0..6 are write types.
    if (static_cast<unsigned>(datatype) > caTypeDouble)
        throw std::invalid_argument(std::string(operation) + ": bad datatype");
    waitConnected(pv, context, deadline, operation);
    if (!pv.hasWriteAccess())
        throw std::runtime_error(zuvodav::named(operation, pv.name()) + " not writable");
}

const char* zuvodAV::writeStatusText() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    if (s.putStatus != ECA_NORMAL && s.linked() && !s.channel().writeAnswer().empty())
        return s.channel().writeAnswer().c_str();
    return zuvodav::statusText(s.putStatus);
}

namespace {
// The trace line that put() and putWait() print first.
void printPutTrace(const char* name, const void* value, unsigned long elements, caDatatype datatype) {
    std::cout << "putting " << name << ", elements: " << elements << ", datatype: " << datatype << ' ';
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
} // namespace

zuvodAV& zuvodAV::put(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec) {
    zuvodav::PvState& s = zuvodav::state(*this);
    caContext& context = caContext::forWait("zuvodAV::put", this);
    Deadline deadline(timeoutSec);
    s.checkWritable(*this, context, deadline, datatype, "zuvodAV::put");
    printPutTrace(name(), value, elements, datatype);
    s.sendWrite(*this, context, value, elements, datatype, false, "zuvodAV::put");
    // Sent now; the server's answer, if it refuses, comes in a later wait.
    context.flush();
    context.pollOnce();
    context.deliver();
    return *this;
}

zuvodAV& zuvodAV::putWait(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec) {
    return zuvodav::state(*this).waitedWrite(*this, value, elements, datatype, timeoutSec, "zuvodAV::putWait",
                                             nullptr);
}

zuvodAV& zuvodav::PvState::waitedWrite(zuvodAV& pv, const void* value, unsigned long elements,
                                       caDatatype datatype, double timeoutSec, const char* operation,
                                       const char* path) {
    caContext& context = caContext::forWait(operation, &pv);
    Deadline deadline(timeoutSec);
    checkWritable(pv, context, deadline, datatype, operation);
    std::string target = path ? std::string(pv.name()) + "/" + path : std::string(pv.name());
    if (path) {
        // the field of the structure held that this one write goes to
        std::string why = channel().writeTo(path);
        if (!why.empty())
            throw std::invalid_argument(zuvodav::named(operation, pv.name()) + ": " + why);
    }
    // the next write goes to the value again, however this one ends
    struct Target {
        PvState& s;
        bool set;
        ~Target() {
            if (set && s.linked())
                (void)s.channel().writeTo(std::string());
        }
    } back{*this, path != nullptr};
    printPutTrace(target.c_str(), value, elements, datatype);
    std::string what = zuvodav::named(operation, target.c_str());
    zuvodav::Operation op(&pv, zuvodav::Operation::Of::write);
    caContext::Awaiting awaiting(context, op);
    op.expected = true;
    if (!sendWrite(pv, context, value, elements, datatype, true, operation)) {
        op.expected = false;
        context.deliver();
        throw std::runtime_error(what + " refused the write: " + pv.writeStatusText());
    }
    context.flush();
    context.waitFor(deadline, [this, &op] { return op.done() || !linked(); });
    context.deliver();
    if (!linked())
        throw std::runtime_error(std::string(operation) + ": PV not linked to a channel");
    if (!op.done())
        throw std::runtime_error(what + " timed out");
    if (putStatus == ECA_DISCONN || pv.connectionState() != cs_conn)
        throw std::runtime_error(what + " " + pv.connectionStateStr());
    if (putStatus != ECA_NORMAL)
        throw std::runtime_error(what + " refused the write: " + pv.writeStatusText());
    return pv;
}

zuvodAV& zuvodAV::putField(const char* path, const char* value, double timeoutSec) {
    if (!path)
        throw std::invalid_argument("zuvodAV::putField: null path");
    char element[MAX_STRING_SIZE];
    return zuvodav::state(*this).waitedWrite(*this, textElement(value, element), 1, caTypeString, timeoutSec,
                                             "zuvodAV::putField", path);
}

bool zuvodav::PvState::sendWrite(zuvodAV& pv, caContext& context, const void* value, unsigned long elements,
                                 caDatatype datatype, bool completion, const char* operation) {
    // A value that does not convert into the server's type is the caller's
    // mistake, not a refusal of the server's: said so, and nothing is sent.
    std::string why = channel().convertible(value, elements, datatype);
    if (!why.empty()) {
        context.deliver();
        throw std::invalid_argument(zuvodav::named(operation, pv.name()) +
                                    ": the value does not convert to its type: " + why);
    }
    // Counted before it is sent: a kind may answer inside the call.
    bool unawaited = !completion && channel().answersEveryWrite();
    if (unawaited)
        ++writesUnawaited;
    putStatus = ECA_NORMAL;
    int rc = channel().write(pv, value, elements, datatype, completion);
    if (rc != ECA_NORMAL) {
        if (unawaited)
            --writesUnawaited;
        putStatus = static_cast<epicsInt16>(rc);
        // a plain write's refusal is reported, as libca's caller reports it
        if (!completion)
            zuvodav::reportStatus(rc, operation);
        return false;
    }
    return true;
}

void zuvodav::PvState::writeAnswered(zuvodAV& pv, int answer) {
    caContext* context = caContext::of(&pv);
    zuvodav::Operation* op = context ? context->awaiting(&pv, zuvodav::Operation::Of::write) : nullptr;
    if (context)
        context->noteActivity();
    if (writesUnawaited) {
        // Answers come in order: this one is an earlier write's, which only
        // tells the write status, unless a later write is awaited already.
        --writesUnawaited;
        if (!op)
            putStatus = static_cast<epicsInt16>(answer);
        return;
    }
    if (!op)
        return; // none outstanding: ended with a disconnection
    putStatus = static_cast<epicsInt16>(answer);
    op->complete(answer);
}

void zuvodav::PvState::endWrites(zuvodAV& pv, int why) {
    writesUnawaited = 0;
    if (caContext* context = caContext::of(&pv))
        if (zuvodav::Operation* op = context->awaiting(&pv, zuvodav::Operation::Of::write)) {
            putStatus = static_cast<epicsInt16>(why);
            op->complete(why);
        }
}

zuvodAV& zuvodAV::put(long value, double timeoutSec) {
    epicsInt32 element = longElement(value);
    return put(&element, 1, caTypeLong, timeoutSec);
}

zuvodAV& zuvodAV::put(const char* value, double timeoutSec) {
    char element[MAX_STRING_SIZE];
    return put(textElement(value, element), 1, caTypeString, timeoutSec);
}

zuvodAV& zuvodAV::putWait(long value, double timeoutSec) {
    epicsInt32 element = longElement(value);
    return putWait(&element, 1, caTypeLong, timeoutSec);
}

zuvodAV& zuvodAV::putWait(const char* value, double timeoutSec) {
    char element[MAX_STRING_SIZE];
    return putWait(textElement(value, element), 1, caTypeString, timeoutSec);
}

int zuvodAV::writeStatus() const { return zuvodav::state(*this).putStatus; }
