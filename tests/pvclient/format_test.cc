// Value access and formatting: toStr, toDouble, toLong, units, precision, alarms.
#include <cmath>
#include <string>

#include "support.h"

#include "core/format.h"

namespace {

// Sets a record field through Channel Access.
void setField(const std::string& name, const std::string& value) {
    // Each call links its own PV and drops it on return. The write is sent, not confirmed; a read
    // made afterwards sees it because the server answers requests in order.
    zuvodAV field(name.c_str(), caTypeNative);
    stdoutOf([&] { field.put(value.c_str(), 2.0); }); // not the trace line
}

} // namespace

// --- a double with the display settings of each case --------------------------

struct DoubleCase {
    // PREC, EGU and the value stay text because they are written to the record exactly as given. A
    // negative PREC therefore reaches the library as one.
    const char* prec;
    const char* egu;
    const char* value;
    int flags;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DoubleCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const DoubleCase& c, std::ostream* out) {
    *out << "PREC " << c.prec << " EGU '" << c.egu << "' VAL " << c.value << " flags " << c.flags;
}

class DoubleFormat : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleFormat, Text) {
    const DoubleCase& c = GetParam();
    setField("TEST:FMT.PREC", c.prec);
    setField("TEST:FMT.EGU", c.egu);
    setField("TEST:FMT", c.value);
    zuvodAV pv("TEST:FMT", caTypeNative); // control information is read at connection
    pv.get(2.0);
    EXPECT_STREQ(pv.toStr(c.flags, 0), c.text);
    // 40 is the library's text size, terminator included, so at most 39 characters may show. The
    // longest case below has 32: 24 for the number, a space and 7 for the units.
    EXPECT_LT(std::strlen(pv.toStr(c.flags, 0)), 40u);
}

// PREC 3 gives three decimals, while -4 gives four significant digits, with an exponent once the
// number is large (2.5e7). Both 20 and -20 yield 17 digits. An empty EGU leaves no trailing space
// even with flag 1. With PREC 10, 1e30 in fixed point would need 31 digits, a point and 10
// decimals, 42 characters, hence the exponent form.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleFormat,
    testing::Values(
        DoubleCase{"3", "mm", "3.14159", 1, "3.142 mm"}, DoubleCase{"3", "mm", "3.14159", 0, "3.142"},
        DoubleCase{"-4", "mm", "3.14159", 0, "3.142"}, DoubleCase{"-4", "mm", "2.5e7", 0, "2.5e+07"},
        DoubleCase{"-4", "mm", "2.5e7", 1, "2.5e+07 mm"}, DoubleCase{"0", "mm", "3.14159", 0, "3"},
        DoubleCase{"20", "", "0.1", 0, "0.10000000000000001"},
        DoubleCase{"-20", "", "0.1", 0, "0.10000000000000001"},
        DoubleCase{"17", "", "0.5", 0, "0.50000000000000000"}, DoubleCase{"3", "", "3.14159", 1, "3.142"},
        // fixed point would not fit the 40-character text: the shortest form instead
        DoubleCase{"10", "mm", "1e30", 1, "1e+30 mm"},
        DoubleCase{"17", "mmmmmmm", "-1.5e300", 1, "-1.5000000000000001e+300 mmmmmmm"}));

// --- the other native types ------------------------------------------------------

struct TypeCase {
    const char* name;
    // The type expected after connection, not one asked for: the PV is always linked as
    // caTypeNative.
    caDatatype type;
    int flags;
    const char* text;
};

void PrintTo(const TypeCase& c, std::ostream* out) { *out << c.name << " flags " << c.flags; }

class TypeFormat : public testing::TestWithParam<TypeCase> {};

TEST_P(TypeFormat, Text) {
    const TypeCase& c = GetParam();
    zuvodAV pv(c.name, caTypeNative);
    pv.get(2.0);
    EXPECT_EQ(pv.datatype(), c.type);
    EXPECT_STREQ(pv.toStr(c.flags, 0), c.text);
}

// A char is shown as its number, 65, not as a letter. Enum and string values read the same with
// and without the units flag.
INSTANTIATE_TEST_SUITE_P(Cases, TypeFormat,
                         testing::Values(TypeCase{"TEST:LONG", caTypeLong, 1, "-5 cts"},
                                         TypeCase{"TEST:LONG", caTypeLong, 0, "-5"},
                                         TypeCase{"TEST:SHORT", caTypeShort, 1, "-7 cnt"},
                                         TypeCase{"TEST:CHAR", caTypeChar, 1, "65"},
                                         TypeCase{"TEST:FLOAT", caTypeFloat, 1, "-2.70 A"},
                                         TypeCase{"TEST:BO", caTypeEnum, 1, "On"},
                                         TypeCase{"TEST:MBBO", caTypeEnum, 0, "Three"},
                                         TypeCase{"TEST:MBBI5", caTypeEnum, 0, "5"},
                                         TypeCase{"TEST:MBBI5", caTypeEnum, 1, "5"},
                                         TypeCase{"TEST:STR", caTypeString, 1, "hello world"},
                                         TypeCase{"TEST:STR", caTypeString, 0, "hello world"}));

TEST(Format, NoValueYet) {
    zuvodAV unlinked(nullptr, caTypeNative);
    zuvodAV never("TEST:NO-SUCH-CHANNEL", caTypeNative);
    // Waited for by a list read, which allocates the buffers of the
    // connection it waits for ahead: still nothing to show.
    zuvodAV waitedFor("TEST:NO-SUCH-CHANNEL-EITHER", caTypeNative);
    zuvodAV* list[] = {&waitedFor};
    (void)stderrOf([&] { EXPECT_EQ(zuvodAV::getPVs(0.1, list, list + 1), 1); });
    for (zuvodAV* pv : {&unlinked, &never, &waitedFor}) {
        EXPECT_STREQ(pv->toStr(1, 0), "<not connected>");
        EXPECT_STREQ(pv->toStr(0, 7), "<not connected>");
        EXPECT_THROW(pv->toDouble(0), epicsExceptionNoData);
        EXPECT_THROW(pv->toLong(0), epicsExceptionNoData);
        EXPECT_THROW((void)static_cast<double>(*pv), epicsExceptionNoData);
        EXPECT_STREQ(pv->units(), "");
        EXPECT_EQ(pv->precision(), 0);
        EXPECT_EQ(pv->alarmSeverity(), epicsSevInvalid);
        EXPECT_EQ(pv->alarmStatus(), epicsAlarmNone);
        EXPECT_STREQ(pv->alarmSeverityStr(), "INVALID");
        EXPECT_STREQ(pv->alarmStatusStr(), "NO_ALARM");
        EXPECT_EQ(pv->timestamp(), epicsTime());
    }
}

TEST(Format, StreamInsertionOfAPV) {
    zuvodAV pv("TEST:GAP", caTypeNative);
    pv.get(2.0);
    std::ostringstream out;
    // Insertion must work through a const reference, and it adds the units as toStr() does with
    // flag 1.
    const zuvodAV& readOnly = pv;
    out << readOnly;
    EXPECT_EQ(out.str(), "TEST:GAP = 12.346 mm");
}

TEST(Convert, NumbersTruncateTowardZero) {
    zuvodAV flt("TEST:FLOAT", caTypeNative), mbbo("TEST:MBBO", caTypeNative), chr("TEST:CHAR", caTypeNative),
        dbl("TEST:FMT", caTypeNative);
    setField("TEST:FMT", "-2.7");
    // The list ends at the null pointer, cast so that it has the type of the other entries. A
    // failed read must stop the test here, as the conversions below throw without data.
    ASSERT_EQ(zuvodAV::getPVs(2.0, flt, &mbbo, &chr, &dbl, static_cast<zuvodAV*>(nullptr)), 0);
    EXPECT_EQ(flt.toLong(0), -2);
    // As a double, -2.7f is about -2.7000000477, so comparing with the literal -2.7 would fail.
    EXPECT_EQ(flt.toDouble(0), static_cast<double>(-2.7f)); // widened exactly
    EXPECT_EQ(dbl.toLong(0), -2);
    EXPECT_EQ(static_cast<double>(dbl), -2.7);
    // An enum converts to its state index, not through its text: "Three" is state 3.
    EXPECT_EQ(mbbo.toDouble(0), 3.0);
    EXPECT_EQ(mbbo.toLong(0), 3);
    EXPECT_EQ(chr.toLong(0), 65);
    EXPECT_EQ(flt.precision(), 2);
    EXPECT_STREQ(flt.units(), "A");
    EXPECT_EQ(mbbo.precision(), 0);
    EXPECT_STREQ(mbbo.units(), "");
    EXPECT_EQ(chr.precision(), 0);

    setField("TEST:FMT", "1e300");
    dbl.get(2.0);
    // A value beyond the range of long saturates; a plain cast would be undefined behaviour. NaN,
    // below, has no nearest long and becomes 0.
    EXPECT_EQ(dbl.toLong(0), std::numeric_limits<long>::max());
    setField("TEST:FMT", "nan");
    dbl.get(2.0);
    EXPECT_TRUE(std::isnan(dbl.toDouble(0)));
    EXPECT_EQ(dbl.toLong(0), 0);
}

TEST(Convert, FailuresInTheirOrder) {
    zuvodAV str("TEST:STR", caTypeNative), ao("TEST:AO", caTypeNative);
    ASSERT_EQ(zuvodAV::getPVs(2.0, str, &ao, static_cast<zuvodAV*>(nullptr)), 0);
    // out of bounds comes before the invalid conversion
    EXPECT_THROW(str.toDouble(1), epicsExceptionOutOfBounds);
    // Index 0 is valid, so only the type is left to object to. Even text that looked numeric would
    // not be parsed.
    EXPECT_THROW(str.toDouble(0), epicsExceptionInvalidConversion);
    EXPECT_THROW(str.toLong(0), epicsExceptionInvalidConversion);
    EXPECT_THROW(str.toStr(0, 1), epicsExceptionOutOfBounds);
    EXPECT_NO_THROW(ao.toDouble(0));
    EXPECT_THROW(ao.toDouble(1), epicsExceptionOutOfBounds);
    EXPECT_THROW(ao.toStr(1, 1), epicsExceptionOutOfBounds);
}

TEST(Alarm, MinorHighFromTheIOC) {
    zuvodAV pv("TEST:HIGH", caTypeNative);
    pv.get(2.0);
    EXPECT_EQ(pv.alarmSeverity(), epicsSevMinor);
    EXPECT_EQ(pv.alarmStatus(), epicsAlarmHigh);
    EXPECT_STREQ(pv.alarmSeverityStr(), "MINOR");
    EXPECT_STREQ(pv.alarmStatusStr(), "HIGH");
}

TEST(Alarm, OutOfRangeFieldsFallBack) {
    struct Case {
        int severity, status;
        epicsAlarmSeverity sevr;
        epicsAlarmCondition stat;
    };
    // Severity 7 and status 30 lie past the ends of their tables. A signed upper-bound test alone
    // would let -1 through as an index; as unsigned it is huge and takes the same fallback.
    for (const Case& c :
         {Case{2, 3, epicsSevMajor, epicsAlarmHiHi}, Case{7, 30, epicsSevInvalid, epicsAlarmNone},
          // read as unsigned: too large
          Case{-1, -1, epicsSevInvalid, epicsAlarmNone}}) {
        SCOPED_TRACE(c.severity);
        // Any dbr_time type would do, since all of them begin with status and severity.
        dbr_time_double reading = {};
        reading.severity = static_cast<dbr_short_t>(c.severity);
        reading.status = static_cast<dbr_short_t>(c.status);
        EXPECT_EQ(zuvodav::severityOf(&reading), c.sevr);
        EXPECT_EQ(zuvodav::conditionOf(&reading), c.stat);
    }
    EXPECT_STREQ(zuvodAV::alarmSeverityStr(static_cast<epicsAlarmSeverity>(9)), "INVALID");
    EXPECT_STREQ(zuvodAV::alarmStatusStr(static_cast<epicsAlarmCondition>(99)), "NO_ALARM");
}

TEST(Format, ServerTextsThatFillTheirFieldStayInside) {
    char text[MAX_STRING_SIZE];
    dbr_time_enum state = {};
    dbr_ctrl_enum states = {};
    states.no_str = 2;
    // All 26 bytes of the state text are used, leaving no terminator, so the copy must be bounded
    // by the field's size.
    std::memset(states.strs[1], 'S', sizeof states.strs[1]);
    state.value = 1;
    zuvodav::Buffers bo = {caTypeEnum, &state, &states, 1};
    EXPECT_EQ(std::string(zuvodav::formatElement(bo, 0, false, text)), std::string(26, 'S'));
    states.no_str = 300; // beyond the 16 states the table holds
    state.value = 200;
    // State 200 is below the claimed count of 300 but has no row in the table, so its number is
    // printed.
    EXPECT_STREQ(zuvodav::formatElement(bo, 0, false, text), "200");

    dbr_time_string str = {};
    std::memset(str.value, 'x', sizeof str.value);
    // Strings carry no control information, hence the null pointer. The 40 bytes have no
    // terminator, so the last character gives way to one and 39 remain.
    zuvodav::Buffers text40 = {caTypeString, &str, nullptr, 1};
    EXPECT_EQ(std::string(zuvodav::formatElement(text40, 0, false, text)), std::string(39, 'x'));

    dbr_time_long lng = {};
    lng.value = -5;
    dbr_ctrl_long ctrl = {};
    // The 8 bytes of units are filled without a terminator, and all 8 must appear, with nothing
    // from the limits that follow them.
    std::memset(ctrl.units, 'u', sizeof ctrl.units);
    zuvodav::Buffers counts = {caTypeLong, &lng, &ctrl, 1};
    EXPECT_EQ(std::string(zuvodav::formatElement(counts, 0, true, text)), "-5 " + std::string(8, 'u'));
    EXPECT_EQ(std::string(zuvodav::formatElement(counts, 0, false, text)), "-5");
}
