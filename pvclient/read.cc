// A PV's reads: get(), and a read's reply, from the kind, completing its operation.
#include <cstring>
#include <stdexcept>
#include <string>

#include <db_access.h>

#include "pvimpl.h"

using zuvodav::caContext;
using zuvodav::Deadline;
using zuvodav::valueRequestType;

bool zuvodAV::readArrived() {
    if (readsAnswered == readsAsked)
        return false; // none outstanding: its read ended with a disconnection
    ++readsAnswered;
    caContext* context = caContext::of(this);
    if (!context)
        return false;
    context->noteActivity();
    if (!context->awaitsRead(this, readsAnswered))
        return false;
    // good unless the kind says otherwise (readFailed) before it is answered
    if (status != ECA_NORMAL)
        status = ECA_NORMAL;
    return true;
}

void zuvodAV::readCompleted() {
    caContext* context = caContext::of(this);
    if (!context)
        return;
    if (zuvodav::Operation* op = context->awaiting(this, zuvodav::Operation::Of::read, readsAnswered))
        op->complete(status);
    else if (zuvodav::ListRead* list = context->listRead())
        list->replied(*this, readsAnswered);
}

void zuvodAV::endReads(int why) {
    if (readsAnswered == readsAsked)
        return;
    readsAnswered = readsAsked;
    status = static_cast<epicsInt16>(why);
    caContext* context = caContext::of(this);
    if (!context)
        return;
    if (zuvodav::Operation* op = context->awaitingAny(this, zuvodav::Operation::Of::read))
        op->complete(why);
    // a list read's request ends with the connection, as libca ends it
    if (zuvodav::ListRead* list = context->listRead())
        list->lost(*this);
}

zuvodAV& zuvodAV::get(double timeoutSec) {
    caContext& context = caContext::forWait("zuvodAV::get", this);
    if (!linked())
        throw std::runtime_error("zuvodAV::get: PV not linked to a channel");
    Deadline deadline(timeoutSec);
    // Not connected yet, and its first reply not yet asked for (a kind whose
    // first reply tells the type): that reply, which comes after this call,
    // is this read's too, one round trip less.
    zuvodav::Operation op(this, zuvodav::Operation::Of::read);
    caContext::Awaiting awaiting(context, op);
    bool onFirstReply = channel().readOnFirstReply();
    if (onFirstReply) {
        op.serial = askRead();
        status = ECA_TIMEOUT;
    }
    waitConnected(context, deadline, "zuvodAV::get");
    if (!data) // connected, but its value buffer could not be allocated
        throw epicsExceptionOutOfMemory();
    if (valueRequestType(usedDatatype) < 0) {
        const char* why = channel().noValueText();
        if (!*why)
            return *this; // not accessible: nothing to read
        throw std::runtime_error(zuvodav::named("zuvodAV::get", name()) + why);
    }
    // waitConnected() leaves it linked (or throws); an event may unlink it in the wait below
    context.startRequests();
    bool answered = onFirstReply && !channel().readWaitsForFirstReply();
    if (!answered) {
        if (!hasReadAccess()) {
            status = ECA_NORDACCESS;
            readingValid = false;
            context.deliver();
            throw std::runtime_error(zuvodav::named("zuvodAV::get", name()) + " not readable");
        }
        // numbered before the channel is asked: a kind may answer inside the call
        op = zuvodav::Operation(this, zuvodav::Operation::Of::read);
        op.serial = askRead();
        status = ECA_TIMEOUT; // until the reply says otherwise
        int rc = channel().read(*this, false);
        if (rc != ECA_NORMAL) {
            unaskRead();
            zuvodav::reportStatus(rc, "zuvodAV::get");
            status = static_cast<epicsInt16>(rc);
            readingValid = false;
            context.deliver();
            return *this;
        }
    }
    // A disconnection ends the read.
    context.waitForReplies(deadline, 1, [this, &op] { return op.done() || !linked(); });
    context.deliver();
    if (!linked())
        throw std::runtime_error("zuvodAV::get: PV not linked to a channel");
    if (status == ECA_DISCONN)
        throw std::runtime_error(zuvodav::named("zuvodAV::get", name()) + " " + connectionStateStr());
    return *this;
}
