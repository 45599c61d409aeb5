// The set-and-wait programs' printing and monitor callback over whatever a
// server could send: static information (precision, units, state table) and
// updates of any type, count, status, severity and value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <db_access.h>

#include "bytes.h"
#include "channels.h"
#include "setwait.h"

using namespace setwait; // the records under test

namespace {

const char* const names[] = {"TEST:AO", "TEST:MBBO", nullptr};
chid channels[2];

// What libca hands the callback: a status, and for a success a value of the
// subscribed type -- or of any other type and count the server chose.
void deliver(Bytes& in, void* record, chid channel, long subscribedType) {
    event_handler_args args{};
    args.usr = record;
    args.chid = channel;
    uint8_t kind = in.take<uint8_t>();
    args.type = subscribedType;
    if (kind & 2)
        args.type = in.take<uint8_t>() % (LAST_BUFFER_TYPE + 1);
    args.count = kind & 4 ? in.take<uint8_t>() : 1;
    // Mostly a plain success; otherwise whatever status the server chose.
    args.status = kind & 8 ? in.take<int32_t>() : ECA_NORMAL;
    // libca's buffer holds `count` elements of the type; at least one here.
    unsigned long count = args.count ? args.count : 1;
    size_t size = dbr_size_n(args.type, count);
    void* value = std::malloc(size);
    FUZZ_CHECK(value);
    in.fill(value, size);
    args.dbr = value;
    monitor(args);
    std::free(value);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    connectFuzzChannels(names, channels);
    // As setwait subscribes: the record is the program's, the update the server's.
    noteSubscription(channels[0], DBR_STS_DOUBLE);
    noteSubscription(channels[1], DBR_STS_ENUM);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    epicsDoublePV readvalue{};
    epicsEnumPV doneflag{};
    readvalue.channel = channels[0];
    doneflag.channel = channels[1];
    in.fill(&readvalue.info, sizeof readvalue.info);
    in.fill(&doneflag.info, sizeof doneflag.info);
    in.fill(&readvalue.data, sizeof readvalue.data);
    in.fill(&doneflag.data, sizeof doneflag.data);
    printDoublePV(&readvalue);
    printEnumPV(&doneflag);
    uint8_t target = in.take<uint8_t>();
    if (target & 1)
        deliver(in, &doneflag, doneflag.channel, DBR_STS_ENUM);
    else
        deliver(in, &readvalue, readvalue.channel, DBR_STS_DOUBLE);
    return 0;
}
