// The class library's value formatting over whatever a server could have put
// in a PV's buffers: any type, element count, status, severity, precision,
// units and state table.  Every text it gives back must be terminated within
// the library's own 40 characters; every conversion must give a number or one
// of the library's exceptions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <db_access.h>

#include "../support/pv_access.h"
#include "bytes.h"

namespace {

void* filledBuffer(Bytes& in, size_t size) {
    void* buffer = std::malloc(size);
    FUZZ_CHECK(buffer);
    in.fill(buffer, size);
    return buffer;
}

// A conversion gives a number or throws one of the library's own exceptions;
// anything else escapes and ends the run.
template <typename Conversion>
void convert(Conversion conversion) {
    try {
        (void)conversion();
    } catch (const epicsExceptionNoData&) {
    } catch (const epicsExceptionOutOfBounds&) {
    } catch (const epicsExceptionInvalidConversion&) {
    }
}

void convertAll(const zuvodAV& pv, unsigned long index) {
    convert([&] { return pv.toDouble(index); });
    convert([&] { return pv.toLong(index); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    // Types 0..6 are the readable ones; 7 and 8 must read as "not accessible".
    caDatatype type = static_cast<caDatatype>(in.take<uint8_t>() % 9);
    unsigned long elements = 1 + in.take<uint8_t>() % 8;
    int flags = in.take<uint8_t>();
    bool withInfo = in.take<uint8_t>() & 1;

    int valueType = dbf_type_to_DBR_TIME(type);
    int controlType = dbf_type_to_DBR_CTRL(type);
    size_t dataSize = valueType >= 0 ? dbr_size_n(valueType, elements) : sizeof(dbr_time_double);
    void* value = filledBuffer(in, dataSize);
    void* control = withInfo && controlType >= 0 && type != caTypeString
                        ? filledBuffer(in, dbr_size[controlType])
                        : nullptr;

    zuvodAV pv(nullptr, caTypeNative);
    zuvodAVTestAccess::install(pv, type, elements, value, control);

    for (unsigned long i = 0; i < elements; ++i) {
        const char* text = pv.toStr(flags, i);
        FUZZ_CHECK(text && std::strlen(text) < MAX_STRING_SIZE);
        convertAll(pv, i);
    }
    try {
        pv.toStr(flags, elements);
        FUZZ_CHECK(!"an index past the last element is refused");
    } catch (const epicsExceptionOutOfBounds&) {
    }
    convertAll(pv, elements);

    FUZZ_CHECK(std::strlen(pv.alarmSeverityStr()) < 16);
    FUZZ_CHECK(std::strlen(pv.alarmStatusStr()) < 16);
    // Past the tables, within what each enumeration can hold.
    FUZZ_CHECK(std::strlen(zuvodAV::alarmSeverityStr(static_cast<epicsAlarmSeverity>(flags % 4))) < 16);
    FUZZ_CHECK(std::strlen(zuvodAV::alarmStatusStr(static_cast<epicsAlarmCondition>(flags % 32))) < 16);
    // units() points into the control buffer as the server filled it: only its field is ours to read.
    (void)strnlen(pv.units(), MAX_UNITS_SIZE);
    (void)pv.precision();
    (void)pv.timestamp();

    std::ostringstream out;
    out << pv << ' ' << pv.alarmSeverity() << ' ' << pv.alarmStatus() << ' ' << pv.datatype();
    FUZZ_CHECK(out.str().size() < size_t{2} * MAX_STRING_SIZE);

    zuvodAVTestAccess::release(pv);
    return 0;
}
