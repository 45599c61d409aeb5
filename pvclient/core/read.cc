// A PV's reads: get(), and a read's reply, from the kind, completing its operation.
#include <cstring>
#include <stdexcept>
#include <string>

#include <db_access.h>

#include "core/pvimpl.h"

using zuvodav::caContext;
using zuvodav::Deadline;
using zuvodav::valueRequestType;

bool zuvodav::PvState::readArrived(zuvodAV& pv) {
    caContext* context = caContext::of(&pv);
    if (!context)
        return false;
    context->noteActivity();
    if (readsGivenUp) {
        --readsGivenUp; // the reply of a read given up
        return false;
    }
    if (!context->awaitsRead(&pv))
        return false; // none outstanding: its read ended with a disconnection
    // good unless the kind says otherwise (readFailed) before it is answered
    if (status != ECA_NORMAL)
        status = ECA_NORMAL;
    return true;
}

void zuvodav::PvState::readCompleted(zuvodAV& pv) {
    caContext* context = caContext::of(&pv);
    if (!context)
        return;
    if (zuvodav::Operation* op = context->awaiting(&pv, zuvodav::Operation::Of::read))
        op->complete(status);
    else if (zuvodav::ListRead* list = context->listRead())
        list->replied(pv);
}

void zuvodav::PvState::endReads(zuvodAV& pv, int why) {
    readsGivenUp = 0; // their replies end with the connection too
    caContext* context = caContext::of(&pv);
    if (!context)
        return;
    if (zuvodav::Operation* op = context->awaiting(&pv, zuvodav::Operation::Of::read)) {
        status = static_cast<epicsInt16>(why);
        op->complete(why);
    }
    // a list read's request ends with the connection, as libca ends it
    if (zuvodav::ListRead* list = context->listRead())
        list->lost(pv);
}

zuvodAV& zuvodAV::get(double timeoutSec) {
    zuvodav::PvState& s = zuvodav::state(*this);
    caContext& context = caContext::forWait("zuvodAV::get", this);
    if (!s.linked())
        throw std::runtime_error("zuvodAV::get: PV not linked to a channel");
    Deadline deadline(timeoutSec);
    // Not connected yet, and its first reply not yet asked for (a kind whose
    // first reply tells the type): that reply, which comes after this call,
    // is this read's too, one round trip less.
    zuvodav::Operation op(this, zuvodav::Operation::Of::read);
    caContext::Awaiting awaiting(context, op);
    bool onFirstReply = s.channel().readOnFirstReply();
    if (onFirstReply) {
        op.expected = true;
        s.status = ECA_TIMEOUT;
    }
    s.waitConnected(*this, context, deadline, "zuvodAV::get");
    if (!s.data) // connected, but its value buffer could not be allocated
        throw epicsExceptionOutOfMemory();
    if (valueRequestType(s.usedDatatype) < 0) {
        const char* why = s.channel().noValueText();
        if (!*why)
            return *this; // not accessible: nothing to read
        throw std::runtime_error(zuvodav::named("zuvodAV::get", name()) + why);
    }
    // waitConnected() leaves it linked (or throws); an event may unlink it in the wait below
    context.startRequests();
    bool answered = onFirstReply && !s.channel().readWaitsForFirstReply();
    if (!answered) {
        if (!hasReadAccess()) {
            s.status = ECA_NORDACCESS;
            s.readingValid = false;
            context.deliver();
            throw std::runtime_error(zuvodav::named("zuvodAV::get", name()) + " not readable");
        }
        // A first reply still awaited answers no read now: its reply lands nowhere.
        if (onFirstReply && !op.done())
            ++s.readsGivenUp;
        // asked with the operation registered: a kind may answer inside the call
        op = zuvodav::Operation(this, zuvodav::Operation::Of::read);
        op.expected = true;
        s.status = ECA_TIMEOUT; // until the reply says otherwise
        int rc = s.channel().read(*this, false);
        if (rc != ECA_NORMAL) {
            op.expected = false;
            zuvodav::reportStatus(rc, "zuvodAV::get");
            s.status = static_cast<epicsInt16>(rc);
            s.readingValid = false;
            context.deliver();
            return *this;
        }
    }
    // A disconnection ends the read.
    context.waitForReplies(deadline, 1, [&s, &op] { return op.done() || !s.linked(); });
    context.deliver();
    if (!s.linked())
        throw std::runtime_error("zuvodAV::get: PV not linked to a channel");
    if (s.status == ECA_DISCONN)
        throw std::runtime_error(zuvodav::named("zuvodAV::get", name()) + " " + connectionStateStr());
    return *this;
}
