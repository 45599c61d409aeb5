// chanpoll's printing over whatever a server could have sent into a record's
// buffers: any status, severity, value, units, precision, limits and state
// table, for each native type; and buffers filled for another type than the
// channel has now (a reconnection with a new type).
#include <cstdint>
#include <cstdlib>

#include "bytes.h"
#include "channels.h"
#include "chanpoll.h"

using namespace chanpoll; // the record under test

namespace {

const char* const names[] = {"TEST:STR",  "TEST:SHORT", "TEST:FLOAT", "TEST:MBBO",
                             "TEST:CHAR", "TEST:LONG",  "TEST:AO",    nullptr};
chid channels[7];

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    connectFuzzChannels(names, channels);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    zuvodAV pv{};
    pv.channel = channels[in.take<uint8_t>() % 7];
    uint8_t shape = in.take<uint8_t>();
    short fieldType = static_cast<short>(ca_field_type(pv.channel));
    // Mostly the channel's own type; now and then another, as after a reconnection.
    pv.dataType = (shape & 0x10) ? static_cast<short>(in.take<uint8_t>() % 8) : fieldType;
    pv.infoType = (shape & 0x20) ? static_cast<short>(in.take<uint8_t>() % 8) : fieldType;
    if (shape & 1) {
        pv.data = static_cast<decltype(pv.data)>(std::malloc(sizeof *pv.data));
        in.fill(pv.data, sizeof *pv.data);
    }
    if (shape & 2) {
        pv.info = static_cast<decltype(pv.info)>(std::malloc(sizeof *pv.info));
        in.fill(pv.info, sizeof *pv.info);
    }

    printPV(&pv);
    epicsAlarmSeverity sevr = PV_severity(&pv);
    FUZZ_CHECK(static_cast<unsigned>(sevr) < ALARM_NSEV);
    epicsAlarmCondition stat = PV_status(&pv);
    FUZZ_CHECK(static_cast<unsigned>(stat) < ALARM_NSTATUS);
    (void)PV_precision(&pv);
    (void)strnlen(PV_units(&pv), MAX_UNITS_SIZE);

    std::free(pv.data);
    std::free(pv.info);
    return 0;
}
