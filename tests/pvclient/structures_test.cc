// Whole pvAccess structures, against the tests' own pvAccess server
// (support/pvaserver.cc): tables, images, nested structures, unions, and the
// hostile shapes, read by path, printed as pvget prints them, written by field.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "../support/capture.h"
#include "../support/ioc_control.h"
#include "support.h"

namespace {

// A PV of a whole structure with a reading.
struct Read {
    explicit Read(const char* name) : pv(name, caTypeNative) { pv.get(5.0); }
    zuvodAV pv;
};

TEST(Structures, ATableIsReadByItsColumnsAndPrintedAsATable) {
    Read t("pva://SHAPE:TABLE");
    zuvodAV& pv = t.pv;
    EXPECT_EQ(pv.requestStatus(), ECA_NORMAL);
    // as a value: its type ID, with its alarm and time stamp
    EXPECT_EQ(pv.datatype(), caTypeString);
    EXPECT_STREQ(pv.toStr(0, 0), "epics:nt/NTTable:1.0");
    EXPECT_EQ(epicsTimeStamp(pv.timestamp()).secPastEpoch, 1700000000u - POSIX_TIME_AT_EPICS_EPOCH);
    EXPECT_EQ(pv.alarmSeverity(), epicsSevNone);

    EXPECT_EQ(pv.tableColumn("count"), "value/count");
    EXPECT_EQ(pv.tableColumn("nothing"), "");
    std::string y = pv.tableColumn("y");
    ASSERT_EQ(pv.fieldElements(y.c_str()), 3u);
    EXPECT_EQ(pv.fieldDouble(y.c_str(), 2), -2.0);
    EXPECT_EQ(pv.fieldLong("value/count", 1), 10);
    EXPECT_EQ(pv.fieldStr("value/name", 2), "r2");
    EXPECT_EQ(pv.fieldStr("labels", 0), "x");
    EXPECT_THROW(pv.fieldDouble("value/x", 3), epicsExceptionOutOfBounds);
    EXPECT_THROW(pv.fieldDouble("value/name", 0), epicsExceptionInvalidConversion);

    // pvget's table: the time stamp and alarm, the labels, one line a row
    std::string text = pv.structureText();
    EXPECT_NE(text.find("\n  x  y count name\n  0 -0     0   r0\n0.5 -1    10   r1\n  1 -2    20   r2\n"),
              std::string::npos)
        << text;
}

TEST(Structures, ItsFieldsAreListedInPvgetsOrderWithTypesAndCounts) {
    Read n("pva://SHAPE:NESTED");
    zuvodAV& pv = n.pv;
    ASSERT_EQ(pv.fieldCount(), 13u);
    struct Row {
        const char* path;
        const char* type;
        unsigned long elements;
        unsigned depth;
    };
    const Row rows[] = {
        {"device", "structure", 4, 1},
        {"device/name", "string", 1, 2},
        {"device/axis", "structure", 2, 2},
        {"device/axis/position", "double", 1, 3},
        {"device/axis/limits", "structure", 2, 3},
        {"device/axis/limits/low", "double", 1, 4},
        {"device/axis/limits/high", "double", 1, 4},
        {"device/enabled", "boolean", 1, 2},
        {"device/mode", "enum_t", 2, 2},
        {"device/mode/index", "int", 1, 3},
        {"device/mode/choices", "string[]", 3, 3},
        {"counts", "int[]", 5, 1},
        {"ticks", "long", 1, 1},
    };
    for (unsigned long i = 0; i < 13; ++i) {
        zuvodAV::FieldInfo f = pv.fieldAt(i);
        EXPECT_EQ(f.path, rows[i].path);
        EXPECT_EQ(f.type, rows[i].type) << f.path;
        EXPECT_EQ(f.elements, rows[i].elements) << f.path;
        EXPECT_EQ(f.depth, rows[i].depth) << f.path;
    }
    EXPECT_THROW(pv.fieldAt(13), epicsExceptionOutOfBounds);
    EXPECT_EQ(pv.fieldLong("counts", 4), 5);
    EXPECT_EQ(pv.fieldDouble("device/axis/limits/high"), 100.0);
    EXPECT_EQ(pv.fieldLong("device/enabled"), 1);
    // a 64-bit integer past 2^53: every digit, as text and (where long holds it) as an integer
    EXPECT_EQ(pv.fieldStr("ticks"), "1152921504606846977");
    if (sizeof(long) >= 8) {
        EXPECT_EQ(pv.fieldLong("ticks"), static_cast<long>(1152921504606846977LL));
    }
    // an enumeration: its index as a number, its chosen name as text
    EXPECT_EQ(pv.fieldLong("device/mode"), 1);
    EXPECT_EQ(pv.fieldStr("device/mode"), "auto");
    EXPECT_THROW(pv.fieldDouble("device/name"), epicsExceptionInvalidConversion);
    EXPECT_THROW(pv.fieldDouble("device/axis"), epicsExceptionInvalidConversion);

    // bad paths: each a clear error, none a crash
    for (const char* bad : {"", "device/", "/device", "device//name", "device/nothing", "device/name/more",
                            "counts/0", "device/axis/position/x"})
        EXPECT_THROW_TEXT(pv.fieldDouble(bad), std::invalid_argument,
                          std::string("zuvodAV::field: pva://SHAPE:NESTED has no field ") + bad);
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += "device/";
    EXPECT_THROW(pv.fieldDouble(many.c_str()), std::invalid_argument);
    EXPECT_THROW_TEXT(pv.fieldDouble(nullptr), std::invalid_argument, "zuvodAV::field: null path");
}

TEST(Structures, AFieldIsWrittenByItsPath) {
    Read n("pva://SHAPE:NESTED");
    zuvodAV& pv = n.pv;
    std::string trace = stdoutOf([&] { pv.putField("device/axis/position", "-3.25", 5.0); });
    EXPECT_EQ(trace,
              "putting pva://SHAPE:NESTED/device/axis/position, elements: 1, datatype: STRING -3.25\n");
    pv.get(5.0);
    EXPECT_EQ(pv.fieldDouble("device/axis/position"), -3.25);
    EXPECT_EQ(pv.fieldDouble("device/axis/limits/high"), 100.0); // the rest as it was
    stdoutOf([&] { pv.putField("device/mode", "manual", 5.0); });
    EXPECT_EQ(pv.get(5.0).fieldStr("device/mode"), "manual");

    // what cannot be written so: refused before anything is sent
    EXPECT_THROW_TEXT(pv.putField("device/axis", "1", 5.0), std::invalid_argument,
                      "zuvodAV::putField: pva://SHAPE:NESTED: its field device/axis is no scalar, array or "
                      "enumeration");
    EXPECT_THROW_TEXT(pv.putField("device/nothing", "1", 5.0), std::invalid_argument,
                      "zuvodAV::putField: pva://SHAPE:NESTED: has no field device/nothing");
    EXPECT_THROW_TEXT(
        stdoutOf([&] { pv.putWait("1", 5.0); }), std::invalid_argument,
        "zuvodAV::putWait: pva://SHAPE:NESTED: the value does not convert to its type: a whole structure is "
        "written by its fields (putField)");
    // and the next write of the value goes where it went before
    EXPECT_THROW(stdoutOf([&] { pv.putWait("1", 5.0); }), std::invalid_argument);
    zuvodAV position("pva://SHAPE:NESTED/device/axis/position", caTypeNative);
    EXPECT_EQ(position.get(5.0).toDouble(0), -3.25);
}

TEST(Structures, AnImageShowsItsDimensionsCodecAndCount) {
    Read i("pva://SHAPE:IMAGE");
    zuvodAV& pv = i.pv;
    EXPECT_STREQ(pv.toStr(0, 0), "epics:nt/NTNDArray:1.0");
    // the value union reads through to its chosen array
    ASSERT_EQ(pv.fieldElements("value"), 12u);
    EXPECT_EQ(pv.fieldLong("value", 11), 220);
    EXPECT_EQ(pv.fieldStr("codec/name"), "none");
    EXPECT_EQ(pv.fieldElements("dimension"), 2u);
    std::string text = pv.structureText();
    EXPECT_NE(text.find("\n    union value\n        ubyte[] 12 elements\n    codec_t codec\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("220"), std::string::npos) << text; // no pixel printed
    EXPECT_NE(text.find("int size 4"), std::string::npos) << text;
}

TEST(Structures, AUnionWhoseMemberChangesBetweenUpdatesIsFollowed) {
    WatchPV u("pva://SHAPE:UNION");
    u.subscribe();
    ASSERT_TRUE(updatesSeen(u, 1, 5.0));
    EXPECT_EQ(u.fieldDouble("value"), 2.5);
    zuvodAV step("pva://SHAPE:STEP", caTypeNative);
    stdoutOf([&] { step.putWait(1L, 5.0); });
    ASSERT_TRUE(updatesSeen(u, 2, 5.0));
    EXPECT_EQ(u.fieldStr("value"), "step 1");
    EXPECT_THROW(u.fieldDouble("value"), epicsExceptionInvalidConversion);
    EXPECT_NE(u.structureText().find("string  step 1"), std::string::npos) << u.structureText();
    stdoutOf([&] { step.putWait(1L, 5.0); });
    ASSERT_TRUE(updatesSeen(u, 3, 5.0));
    EXPECT_EQ(u.fieldElements("value"), 3u);
    EXPECT_EQ(u.fieldLong("value", 2), 2);
}

TEST(Structures, HostileShapesAreReadWithoutHarm) {
    Read d("pva://SHAPE:DEEP");
    ASSERT_EQ(d.pv.fieldCount(), 100u);
    std::string bottom;
    for (int i = 1; i < 100; ++i)
        bottom += "n/";
    EXPECT_EQ(d.pv.fieldDouble((bottom + "leaf").c_str()), 42.0);
    EXPECT_EQ(d.pv.fieldAt(99).depth, 100u);
    // a path of more parts than a name may have is no field
    EXPECT_THROW(d.pv.fieldDouble((bottom + "n/leaf").c_str()), std::invalid_argument);

    Read w("pva://SHAPE:WIDE");
    ASSERT_EQ(w.pv.fieldCount(), 10000u);
    EXPECT_EQ(w.pv.fieldAt(9999).path, "f9999");
    EXPECT_EQ(w.pv.fieldDouble("f9999"), 9999.0);
    std::string text = w.pv.structureText();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10001);
    // a part of it by its path is a plain field of its own
    zuvodAV part("pva://SHAPE:WIDE/f9999", caTypeNative);
    EXPECT_EQ(part.get(5.0).toDouble(0), 9999.0);
}

TEST(Structures, FieldNamesThatChangeAfterAReconnectionAreListedAnew) {
    WatchPV r("pva://SHAPE:RENAMED");
    r.subscribe();
    ASSERT_TRUE(updatesSeen(r, 1, 5.0));
    EXPECT_EQ(r.fieldAt(0).path, "alpha");
    zuvodAV gone("pva://SHAPE:RENAMED/beta", caTypeNative);
    EXPECT_EQ(gone.get(5.0).toDouble(0), 0.0);
    zuvodAV step("pva://SHAPE:STEP", caTypeNative);
    stdoutOf([&] { step.putWait(1L, 5.0); });
    ASSERT_TRUE(eventsUntil([&] { return r.fieldCount() == 2 && r.fieldAt(0).path == "gamma"; }, 5.0));

    EXPECT_EQ(r.fieldAt(1).type, "string");
    EXPECT_THROW_TEXT(r.fieldDouble("alpha"), std::invalid_argument,
                      "zuvodAV::field: pva://SHAPE:RENAMED has no field alpha");
    // the part by its path is gone from the structure: said so, not read
    ASSERT_TRUE(eventsUntil(
        [&] { return gone.connectionState() == cs_conn && gone.datatype() == caTypeNoAccess; }, 5.0));
    EXPECT_THROW(gone.get(5.0), std::runtime_error);
}

TEST(Structures, AHugeTableIsHeldWithoutACopy) {
    Read t("pva://SHAPE:BIGTABLE");
    ASSERT_EQ(t.pv.fieldElements("value/x"), 100000u);
    EXPECT_EQ(t.pv.fieldDouble("value/x", 99999), 49999.5);
    EXPECT_EQ(t.pv.fieldStr("value/name", 99999), "r99999");
}

TEST(Structures, ThePvOfANormativeShapeHoldsNoStructure) {
    Read s("pva://SHAPE:STEP");
    EXPECT_EQ(s.pv.fieldCount(), 0u);
    EXPECT_THROW_TEXT(s.pv.fieldDouble("value"), std::invalid_argument,
                      "zuvodAV::field: pva://SHAPE:STEP holds no whole structure");
    EXPECT_THROW_TEXT(stdoutOf([&] { s.pv.putField("value", "1", 5.0); }), std::invalid_argument,
                      "zuvodAV::putField: pva://SHAPE:STEP: holds no whole structure");
}

} // namespace
