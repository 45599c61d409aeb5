// zuvodAV: the PV class.  See zuvodAV.h for the interface.
#include "zuvodAV.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <db_access.h>

namespace {

const char sourceFile[] = "zuvodAV.cc";

// The reporting convention: only a status without the success bit is reported.
void report(int status, const char* context, int line) {
    if (!(status & CA_M_SUCCESS))
        ca_signal_with_file_and_lineno(status, context, sourceFile, line);
}

// libca reads ca_pend_io(0) as "wait without limit".  A budget that a
// connection wait used up must still bound the call, so it becomes a poll.
const double pollTime = 1e-12;

// Request types from a used type, by libca's own rule (dbf_text_dim is read at
// run time); -1 for a type that has none.
int valueRequestType(caDatatype type) { return dbf_type_to_DBR_TIME(type); }
int controlRequestType(caDatatype type) { return dbf_type_to_DBR_CTRL(type); }

// An exception must not unwind through libca's C callback, which holds its
// locks.  The connection handler parks it here, and the waiting call that ran
// the handler rethrows it once libca has returned.
std::exception_ptr handlerFailure;

void deliverHandlerFailure() {
    if (handlerFailure) {
        std::exception_ptr failure = handlerFailure;
        handlerFailure = nullptr;
        std::rethrow_exception(failure);
    }
}

// Resizes a buffer; on failure releases it and leaves null, as if never allocated.
bool resize(void*& buffer, size_t size) {
    void* resized = std::realloc(buffer, size);
    if (!resized) {
        std::free(buffer);
        buffer = nullptr;
        return false;
    }
    buffer = resized;
    return true;
}

// The process's one client context: created before main(), destroyed after it.
class caContext {
public:
    explicit caContext(ca_preemptive_callback_select select) { ca_context_create(select); }
    ~caContext() { ca_context_destroy(); }
    caContext(const caContext&) = delete;
    caContext& operator=(const caContext&) = delete;
};

// ca_context_create is C and reports by status: nothing can be thrown here.
caContext globalContext(ca_disable_preemptive_callback); // NOLINT(cert-err58-cpp)

// Texts that a server fills need not be terminated inside their field.
size_t fieldLength(const char* text, size_t width) {
    const void* end = std::memchr(text, '\0', width);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : width;
}

} // namespace

const char* const zuvodAV::dataTypeStrings[9] = {
    "STRING", "SHORT", "FLOAT", "ENUM", "CHAR", "LONG", "DOUBLE", "NO_ACCESS", "UNDEFINED",
};

const char* const zuvodAV::connectionStateStrings[4] = {
    "never connected",
    "disconnected",
    "connected",
    "closed",
};

unsigned long zuvodAV::nconnecting = 0;

// ---------------------------------------------------------------------------
// Linking and connection

zuvodAV::zuvodAV(const char* channelName, caDatatype preferredDatatype)
    : channel(nullptr), data(nullptr), info(nullptr), dataElements(0), usedDatatype(caTypeNative),
      requestedDatatype(caTypeNative), status(ECA_NORMAL), stringrep() {
    if (channelName)
        link(channelName, preferredDatatype);
}

zuvodAV::~zuvodAV() {
    // Runs after any subclass part is gone: the event called here is our own.
    unlink();
}

void zuvodAV::link(const char* channelName, caDatatype preferredDatatype) {
    requestedDatatype = preferredDatatype;
    if (channel)
        unlink();
    if (!channelName)
        return;
    int rc = ca_create_channel(channelName, connectCallback, this, 0, &channel);
    if (rc == ECA_NORMAL) {
        ++nconnecting;
        return;
    }
    channel = nullptr;
    switch (rc) {
    case ECA_ALLOCMEM:
        throw epicsExceptionOutOfMemory();
    case ECA_STRTOBIG:
        throw std::invalid_argument("zuvodAV::link: channel name too long");
    case ECA_BADTYPE:
        throw std::invalid_argument("zuvodAV::link: bad datatype");
    case ECA_BADSTR:
        // EPICS 7 refuses an over-long name this way; an empty one too.
        if (*channelName)
            throw std::invalid_argument("zuvodAV::link: channel name too long");
        throw std::runtime_error("zuvodAV::link: unknown error");
    default:
        throw std::runtime_error("zuvodAV::link: unknown error");
    }
}

void zuvodAV::unlink() {
    if (!channel)
        return;
    // From the destructor this is the class's own (empty) event, by design:
    // a subclass's part is gone by then.
    connectionDownEvent(); // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall)
    ca_clear_channel(channel);
    channel = nullptr;
    std::free(data);
    data = nullptr;
    dataElements = 0;
    std::free(info);
    info = nullptr;
    if (usedDatatype == caTypeNative)
        --nconnecting;
    usedDatatype = caTypeNative;
}

void zuvodAV::connectCallback(connection_handler_args args) {
    zuvodAV* pv = static_cast<zuvodAV*>(ca_puser(args.chid));
    try {
        if (args.op == CA_OP_CONN_UP)
            pv->connectionUp();
        else
            pv->connectionDown();
    } catch (...) {
        if (!handlerFailure)
            handlerFailure = std::current_exception();
    }
}

void zuvodAV::connectionUp() {
    if (usedDatatype == caTypeNative)
        --nconnecting;

    caDatatype used = requestedDatatype;
    if (used == caTypeNative)
        used = static_cast<caDatatype>(ca_field_type(channel));
    // A type without request types (DBF_NO_ACCESS, or a requested type out of
    // range) still counts as connected; it is merely not accessible.
    if (valueRequestType(used) < 0)
        used = caTypeNoAccess;
    usedDatatype = used;

    int valueType = valueRequestType(used);
    if (valueType < 0) {
        // No size to read from libca's tables: a zero-filled header that reads
        // as "no valid value", so that the value operations say "not accessible".
        // Its elements are counted for the index checks, never read.
        dataElements = 0;
        if (!resize(data, sizeof(dbr_time_double)))
            throw epicsExceptionOutOfMemory();
        dataElements = ca_element_count(channel);
        std::memset(data, 0, sizeof(dbr_time_double));
        static_cast<dbr_time_double*>(data)->severity = epicsSevInvalid;
        std::free(info);
        info = nullptr;
        connectionUpEvent();
        return;
    }

    unsigned long count = ca_element_count(channel);
    size_t size = dbr_size[valueType];
    dataElements = 0;
    if (count > 0) {
        size_t extra = count - 1;
        if (extra > (std::numeric_limits<size_t>::max() - size) / dbr_value_size[valueType]) {
            std::free(data);
            data = nullptr;
            throw epicsExceptionOutOfMemory();
        }
        size += extra * dbr_value_size[valueType];
    }
    if (!resize(data, size))
        throw epicsExceptionOutOfMemory();
    dataElements = count;

    if (used == caTypeString) {
        std::free(info);
        info = nullptr;
    } else {
        int controlType = controlRequestType(used);
        if (!resize(info, dbr_size[controlType]))
            throw epicsExceptionOutOfMemory();
        int rc = ca_array_get(controlType, 1, channel, info);
        report(rc, "zuvodAV::connectionUp", __LINE__);
    }
    connectionUpEvent();
}

void zuvodAV::connectionDown() { connectionDownEvent(); }

void zuvodAV::connectionUpEvent() {}
void zuvodAV::connectionDownEvent() {}

double zuvodAV::pendForConnect(double timeoutSec, zuvodAV* pv) {
    ca_pend_event(pollTime);
    double slice = 0.001;
    for (;;) {
        bool waiting = pv ? pv->connectionState() == cs_never_conn : nconnecting != 0;
        if (timeoutSec == 0.0 || !waiting)
            break;
        if (timeoutSec > 0.0 && timeoutSec < slice)
            slice = timeoutSec;
        ca_pend_event(slice);
        if (timeoutSec > 0.0)
            timeoutSec -= slice;
        slice *= 1.2;
        if (slice > 0.5)
            slice = 0.5;
    }
    return timeoutSec;
}

double zuvodAV::waitForConnect(double timeoutSec, zuvodAV* pv) {
    double remaining = pendForConnect(timeoutSec, pv);
    deliverHandlerFailure();
    return remaining;
}

// ---------------------------------------------------------------------------
// Reading

double zuvodAV::waitConnected(double timeoutSec, const char* operation) {
    double remaining = timeoutSec;
    channel_state state = ca_state(channel);
    if (state == cs_never_conn) {
        remaining = pendForConnect(timeoutSec, this);
        deliverHandlerFailure();
        state = connectionState();
        if (remaining == 0.0 && timeoutSec != 0.0)
            remaining = pollTime;
    }
    if (state != cs_conn)
        throw std::runtime_error(std::string(operation) + ": " + ca_name(channel) + " " +
                                 connectionStateStr());
    return remaining;
}

zuvodAV& zuvodAV::get(double timeoutSec) {
    if (!channel)
        throw std::runtime_error("zuvodAV::get: PV not linked to a channel");
    double remaining = waitConnected(timeoutSec, "zuvodAV::get");
    if (!data) // connected, but its value buffer could not be allocated
        throw epicsExceptionOutOfMemory();
    int type = valueRequestType(usedDatatype);
    if (type < 0)
        return *this; // not accessible: nothing to read
    int rc = ca_array_get(type, ca_element_count(channel), channel, data);
    report(rc, "zuvodAV::get", __LINE__);
    ca_pend_io(remaining);
    deliverHandlerFailure();
    return *this;
}

int zuvodAV::getPVs(double timeoutSec, zuvodAV* const* first, zuvodAV* const* last) {
    double budget = timeoutSec;
    int faults = 0;
    for (; first != last; ++first) {
        zuvodAV* pv = *first;
        if (!pv) {
            ++faults;
            continue;
        }
        if (!pv->channel) {
            pv->status = ECA_BADCHID;
            ++faults;
            continue;
        }
        // A linked PV has no used type exactly until its first connection:
        // the same test as ca_state() == cs_never_conn, without libca's lock.
        if (pv->usedDatatype == caTypeNative) {
            budget = pendForConnect(budget, pv);
            if (budget == 0.0 && timeoutSec != 0.0)
                budget = pollTime;
        }
        int type = valueRequestType(pv->usedDatatype);
        if (type < 0 || !pv->data) {
            // Nothing valid to ask for: a PV still without a type (never
            // connected) is refused as disconnected; one that is not
            // accessible is refused as a bad type, which libca's report
            // routine would treat as fatal, so it is counted unreported.
            if (pv->usedDatatype == caTypeNative) {
                pv->status = ECA_DISCONN;
                report(pv->status, "caget", __LINE__);
            } else {
                pv->status = pv->data ? ECA_BADTYPE : ECA_ALLOCMEM;
                if (!pv->data)
                    report(pv->status, "caget", __LINE__);
            }
            ++faults;
            continue;
        }
        // The count the value buffer was sized for: the channel's own while it
        // is connected (and no lock taken to ask).
        pv->status = ca_array_get(type, pv->dataElements, pv->channel, pv->data);
        if (!(pv->status & CA_M_SUCCESS)) {
            report(pv->status, "caget", __LINE__);
            ++faults;
        }
    }
    int rc = ca_pend_io(budget);
    if (!(rc & CA_M_SUCCESS)) {
        report(rc, "caget", __LINE__);
        ++faults;
    }
    deliverHandlerFailure();
    return faults;
}

// The interface's C-style list, null-terminated; the range form is its typed twin.
int zuvodAV::getPVs(double timeoutSec, zuvodAV& pv1, ...) { // NOLINT(cert-dcl50-cpp)
    // Collect the list first; the range form does the work.  A short list
    // lives on the stack, so the common case allocates nothing.
    zuvodAV* few[16];
    std::vector<zuvodAV*> many;
    size_t n = 0;
    few[n++] = &pv1;
    va_list args;
    // The interface puts a reference before the "...".  Formally that leaves
    // va_start undefined; every ABI that EPICS supports passes the reference
    // as a pointer, and gcc and clang find the variable arguments after it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    // cppcheck-suppress va_start_referencePassed
    va_start(args, pv1);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    for (zuvodAV* pv = va_arg(args, zuvodAV*); pv; pv = va_arg(args, zuvodAV*)) {
        if (n < 16) {
            few[n++] = pv;
            continue;
        }
        if (many.empty())
            many.assign(few, few + n);
        many.push_back(pv);
    }
    va_end(args);
    if (!many.empty())
        return getPVs(timeoutSec, many.data(), many.data() + many.size());
    return getPVs(timeoutSec, few, few + n);
}

// ---------------------------------------------------------------------------
// Writing

void zuvodAV::throwLongOutOfRange() {
    throw std::invalid_argument("zuvodAV::put: value out of range for LONG");
}

void zuvodAV::throwNullText() { throw std::invalid_argument("zuvodAV::put: null text"); }

zuvodAV& zuvodAV::put(const void* value, unsigned long elements, caDatatype datatype, double timeoutSec) {
    if (!channel)
        throw std::runtime_error("zuvodAV::put: PV not linked to a channel");
    // Only the plain types 0..6 are write types; libca's report of any other
    // request type would end the process.
    if (static_cast<unsigned>(datatype) > caTypeDouble)
        throw std::invalid_argument("zuvodAV::put: bad datatype");
    double remaining = waitConnected(timeoutSec, "zuvodAV::put");
    if (!hasWriteAccess())
        throw std::runtime_error(std::string("zuvodAV::put: ") + ca_name(channel) + " not writable");

    std::cout << "putting " << name() << ", elements: " << elements << ", datatype: " << datatype << ' ';
    if (elements > 0) {
        switch (datatype) {
        case caTypeString: {
            const char* text = static_cast<const char*>(value);
            std::cout.write(text, static_cast<std::streamsize>(fieldLength(text, MAX_STRING_SIZE)));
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

    int rc = ca_array_put(datatype, elements, channel, value);
    report(rc, "zuvodAV::put", __LINE__);
    ca_pend_io(remaining);
    deliverHandlerFailure();
    return *this;
}

// ---------------------------------------------------------------------------
// Value access and formatting

const char* zuvodAV::units() const {
    if (!info)
        return "";
    switch (usedDatatype) {
    case caTypeShort:
        return static_cast<const dbr_ctrl_short*>(info)->units;
    case caTypeFloat:
        return static_cast<const dbr_ctrl_float*>(info)->units;
    case caTypeChar:
        return static_cast<const dbr_ctrl_char*>(info)->units;
    case caTypeLong:
        return static_cast<const dbr_ctrl_long*>(info)->units;
    case caTypeDouble:
        return static_cast<const dbr_ctrl_double*>(info)->units;
    default:
        return "";
    }
}

int zuvodAV::precision() const {
    if (!info)
        return 0;
    switch (usedDatatype) {
    case caTypeFloat:
        return static_cast<const dbr_ctrl_float*>(info)->precision;
    case caTypeDouble:
        return static_cast<const dbr_ctrl_double*>(info)->precision;
    default:
        return 0;
    }
}

namespace {

// Truncation toward zero, saturated where long cannot hold the value.
long truncateToLong(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<long>::max()))
        return std::numeric_limits<long>::max();
    if (value <= static_cast<double>(std::numeric_limits<long>::min()))
        return std::numeric_limits<long>::min();
    return static_cast<long>(value);
}

} // namespace

double zuvodAV::toDouble(unsigned long index) const {
    if (!data)
        throw epicsExceptionNoData();
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();
    switch (usedDatatype) {
    case caTypeShort:
        return (&static_cast<const dbr_time_short*>(data)->value)[index];
    case caTypeFloat:
        return (&static_cast<const dbr_time_float*>(data)->value)[index];
    case caTypeEnum:
        return (&static_cast<const dbr_time_enum*>(data)->value)[index];
    case caTypeChar:
        return (&static_cast<const dbr_time_char*>(data)->value)[index];
    case caTypeLong:
        return (&static_cast<const dbr_time_long*>(data)->value)[index];
    case caTypeDouble:
        return (&static_cast<const dbr_time_double*>(data)->value)[index];
    default:
        throw epicsExceptionInvalidConversion();
    }
}

long zuvodAV::toLong(unsigned long index) const {
    switch (usedDatatype) {
    case caTypeFloat:
    case caTypeDouble:
        return truncateToLong(toDouble(index));
    default:
        // Every other numeric type converts to double exactly.
        return static_cast<long>(toDouble(index));
    }
}

const char* zuvodAV::formatElement(int flags, unsigned long index) const {
    if (!data)
        return "<not connected>";
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();

    const char* unitText = (flags & 1) ? units() : "";
    int unitLength = static_cast<int>(fieldLength(unitText, MAX_UNITS_SIZE));

    switch (usedDatatype) {
    case caTypeString: {
        const char* text = (&static_cast<const dbr_time_string*>(data)->value)[index];
        if (fieldLength(text, MAX_STRING_SIZE) < MAX_STRING_SIZE)
            return text;
        std::snprintf(stringrep, sizeof stringrep, "%.*s", MAX_STRING_SIZE - 1, text);
        return stringrep;
    }
    case caTypeEnum: {
        long state = (&static_cast<const dbr_time_enum*>(data)->value)[index];
        if (info) {
            const dbr_ctrl_enum* ctrl = static_cast<const dbr_ctrl_enum*>(info);
            long defined = ctrl->no_str < MAX_ENUM_STATES ? ctrl->no_str : MAX_ENUM_STATES;
            if (state < defined) {
                const char* text = ctrl->strs[state];
                if (fieldLength(text, MAX_ENUM_STRING_SIZE) < MAX_ENUM_STRING_SIZE)
                    return text;
                std::snprintf(stringrep, sizeof stringrep, "%.*s", MAX_ENUM_STRING_SIZE, text);
                return stringrep;
            }
        }
        std::snprintf(stringrep, sizeof stringrep, "%ld", state);
        return stringrep;
    }
    case caTypeShort:
    case caTypeChar:
    case caTypeLong: {
        long value = toLong(index);
        if (unitLength > 0)
            std::snprintf(stringrep, sizeof stringrep, "%ld %.*s", value, unitLength, unitText);
        else
            std::snprintf(stringrep, sizeof stringrep, "%ld", value);
        return stringrep;
    }
    case caTypeFloat:
    case caTypeDouble: {
        double value = toDouble(index);
        int prec = precision();
        if (prec > 17 || prec < -17)
            prec = -17;
        int written;
        if (prec >= 0) {
            written = unitLength > 0 ? std::snprintf(stringrep, sizeof stringrep, "%.*f %.*s", prec, value,
                                                     unitLength, unitText)
                                     : std::snprintf(stringrep, sizeof stringrep, "%.*f", prec, value);
            if (written >= 0 && static_cast<size_t>(written) < sizeof stringrep)
                return stringrep;
            // Too long for fixed point (1e30 with 10 decimals): the shortest
            // form with all the digits a double has, which always fits.
            prec = -17;
        }
        if (unitLength > 0)
            std::snprintf(stringrep, sizeof stringrep, "%.*g %.*s", -prec, value, unitLength, unitText);
        else
            std::snprintf(stringrep, sizeof stringrep, "%.*g", -prec, value);
        return stringrep;
    }
    default:
        return "<not accessible>";
    }
}
