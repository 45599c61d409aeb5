// The class library's value formatting over whatever a server could have put
// in a PV's buffers: any type, element count, status, severity, precision,
// units and state table.  Every text it gives back must be terminated within
// the library's own 40 characters, every conversion must give a number, and
// every table lookup must stay inside its table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <db_access.h>

#include "bytes.h"
#include "core/format.h"

namespace {

void* filledBuffer(Bytes& in, size_t size) {
    void* buffer = std::malloc(size);
    FUZZ_CHECK(buffer);
    in.fill(buffer, size);
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    // Types 0..6 are the readable ones; 7 and 8 have no value type.
    caDatatype type = static_cast<caDatatype>(in.take<uint8_t>() % 9);
    unsigned long elements = 1 + in.take<uint8_t>() % 8;
    int flags = in.take<uint8_t>();
    bool withInfo = in.take<uint8_t>() & 1;

    int valueType = zuvodav::valueRequestType(type);
    int controlType = zuvodav::controlRequestType(type);
    size_t dataSize = valueType >= 0 ? dbr_size_n(valueType, elements) : sizeof(dbr_time_double);
    void* value = filledBuffer(in, dataSize);
    void* control = withInfo && controlType >= 0 && type != caTypeString
                        ? filledBuffer(in, dbr_size[controlType])
                        : nullptr;
    const zuvodav::Buffers buffers = {type, value, control, elements};

    char text[MAX_STRING_SIZE];
    for (unsigned long i = 0; valueType >= 0 && i < elements; ++i) {
        const char* shown = zuvodav::formatElement(buffers, i, flags & 1, text);
        FUZZ_CHECK(shown && strnlen(shown, MAX_STRING_SIZE) < MAX_STRING_SIZE);
        if (zuvodav::isNumeric(type)) {
            (void)zuvodav::elementAsDouble(buffers, i);
            (void)zuvodav::elementAsLong(buffers, i);
        }
    }
    // units() points into the control buffer as the server filled it: only its field is ours to read.
    (void)strnlen(zuvodav::units(buffers), MAX_UNITS_SIZE);
    (void)zuvodav::precision(buffers);
    FUZZ_CHECK(zuvodav::severityOf(value) <= epicsSevInvalid);
    FUZZ_CHECK(zuvodav::conditionOf(value) < ALARM_NSTATUS);
    (void)zuvodav::stampOf(value);

    // The class's tables, past their ends too, within what each enumeration can
    // hold (its values' bit width: anything more is no value of the type at all).
    FUZZ_CHECK(std::strlen(zuvodAV::alarmSeverityStr(static_cast<epicsAlarmSeverity>(flags % 4))) < 16);
    FUZZ_CHECK(std::strlen(zuvodAV::alarmStatusStr(static_cast<epicsAlarmCondition>(flags % 32))) < 16);
    std::ostringstream out;
    out << static_cast<caDatatype>(flags % 16);
    FUZZ_CHECK(out.str().size() < 16);

    std::free(value);
    std::free(control);
    return 0;
}
