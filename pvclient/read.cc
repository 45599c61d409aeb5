// A PV's reads: get() and the reply handler that reads and list reads share.
#include <cstring>
#include <stdexcept>
#include <string>

#include <db_access.h>

#include "pvimpl.h"

using zuvodav::caContext;
using zuvodav::Deadline;
using zuvodav::valueRequestType;

bool zuvodAV::fitsBuffer(const event_handler_args& args) const {
    return data && args.dbr && static_cast<int>(args.type) == valueRequestType(usedDatatype) &&
           args.count >= 0 && static_cast<unsigned long>(args.count) <= (dataElements ? dataElements : 1);
}

void zuvodAV::storeReply(const event_handler_args& args) {
    unsigned long count = static_cast<unsigned long>(args.count);
    std::memcpy(data, args.dbr, dbr_size_n(args.type, count));
    // A reply shorter than the one before (a subscription gets the server's
    // current length): the elements past it read as zero, as a server pads them.
    if (count < lastReplyElements)
        std::memset(static_cast<char*>(data) + dbr_size_n(args.type, count), 0,
                    dbr_size_n(args.type, lastReplyElements) - dbr_size_n(args.type, count));
    // Written only when they change: reads of many PVs from libca's receive
    // threads then leave the PVs' own cache lines shared with the caller's.
    if (lastReplyElements != count)
        lastReplyElements = static_cast<epicsUInt32>(count); // no more than the buffer holds
    if (!readingValid)
        readingValid = true;
}

void zuvodAV::storeOutcome(const event_handler_args& args) {
    if (args.status != ECA_NORMAL) {
        status = static_cast<epicsInt16>(args.status);
        // A disconnection ends the read, not the last good value; any other
        // failure means the server could not say what the value is now.
        if (args.status != ECA_DISCONN)
            readingValid = false;
    } else if (!fitsBuffer(args)) {
        // asked before a reconnection with another type or count
        status = ECA_BADTYPE;
    } else {
        storeReply(args);
        if (status != ECA_NORMAL)
            status = ECA_NORMAL;
    }
}

bool zuvodAV::readArrived() {
    if (readsAnswered == readsAsked)
        return false; // none outstanding: its read ended with a disconnection
    ++readsAnswered;
    caContext* context = caContext::of(this);
    if (!context)
        return false;
    context->noteActivity();
    return context->awaitsRead(this, readsAnswered);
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

// Channel Access' replies to reads, of get() and of list reads alike.
void zuvodAV::readReplied(const event_handler_args& args) {
    if (!readArrived())
        return;
    storeOutcome(args);
    readCompleted();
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
