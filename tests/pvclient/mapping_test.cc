// What pvAccess' normative types become in a PV's buffers, at the edges that
// no test IOC serves: alarm statuses without a condition's name, a byte's
// sign, integers past 2^53, an enumeration of more than 16 choices, a time
// stamp before 1990, limits that are not numbers.  The structures are built
// here, as a server of any kind might send them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pv/pvData.h>

#include <alarm.h>
#include <db_access.h>

#include "core/format.h"
#include "pva/pvamapping.h"

namespace pvd = epics::pvData;
using zuvodav::Buffers;
using zuvodav::Fields;

namespace {

// An NTScalar (or NTEnum, for `enumeration`) with alarm, time stamp and
// display, as qsrv sends one.
pvd::PVStructurePtr normative(pvd::ScalarType type, bool enumeration = false) {
    // No ID is set, so the structures carry pvData's default one, and the mapping has to recognise
    // them by their field names.
    pvd::FieldBuilderPtr b = pvd::getFieldCreate()->createFieldBuilder();
    // For an enumeration "value" is a structure of index and choices, and `type` is not used.
    if (enumeration)
        b = b->addNestedStructure("value")
                ->add("index", pvd::pvInt)
                ->addArray("choices", pvd::pvString)
                ->endNested();
    else
        b = b->add("value", type);
    // Each endNested() returns to the enclosing builder; without it the next group would become a
    // member of the one before.
    b = b->addNestedStructure("alarm")
            ->add("severity", pvd::pvInt)
            ->add("status", pvd::pvInt)
            ->add("message", pvd::pvString)
            ->endNested()
            ->addNestedStructure("timeStamp")
            ->add("secondsPastEpoch", pvd::pvLong)
            ->add("nanoseconds", pvd::pvInt)
            ->add("userTag", pvd::pvInt)
            ->endNested()
            ->addNestedStructure("display")
            ->add("limitLow", pvd::pvDouble)
            ->add("limitHigh", pvd::pvDouble)
            ->add("units", pvd::pvString)
            ->add("precision", pvd::pvInt)
            ->endNested();
    // A new structure holds zeros, empty texts and empty arrays, so a test sets just the fields it
    // is about.
    return pvd::getPVDataCreate()->createPVStructure(b->createStructure());
}

// Room for any one-element DBR_TIME_ and DBR_CTRL_ buffer, aligned for doubles.
struct Room {
    // The longest one-element DBR_TIME_ buffer is the string's: 12 bytes of alarm and time stamp,
    // then 40 of text. A dbr_time_double alone would be too short for it, hence the sum of two
    // sizes.
    alignas(dbr_ctrl_double) char data[sizeof(dbr_time_double) + sizeof(dbr_ctrl_double)] = {};
    // An enumeration's control buffer is the largest, as it holds 16 names of 26 bytes, 416 bytes
    // in all.
    alignas(dbr_ctrl_double) char info[sizeof(dbr_ctrl_enum) + sizeof(dbr_ctrl_double)] = {};
};

// The value as the PV holds it, read back as floating point.
double storedAsDouble(const pvd::PVStructure& root, caDatatype* type) {
    Fields fields(root);
    *type = zuvodav::shapeOf(fields).type;
    Room room;
    // The value's offset depends on the type: a LONG starts at byte 12, a DOUBLE is padded to byte
    // 16. So dbr_value_ptr must be given the same type that storeValue writes. The choices are
    // empty because no enumeration comes through here.
    zuvodav::storeValue(fields, *type, dbr_value_ptr(room.data, zuvodav::valueRequestType(*type)), 1, {});
    // Reading back uses the type shapeOf chose, so a wrong type or a wrong offset shows as a wrong
    // number. There is no control buffer, as a plain number is read without one.
    return zuvodav::elementAsDouble(Buffers{*type, room.data, nullptr, 1}, 0);
}

} // namespace

// --- values ----------------------------------------------------------------

struct ValueCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* label;
    pvd::ScalarType from;
    // Not read for pvLong and pvULong, whose values the test writes itself; their rows carry 0
    // here. A boolean is sent as true for anything but 0.
    double sent;
    caDatatype type;
    // Compared exactly, with no tolerance, so it must be a number that a double holds exactly.
    double held;
};

class Values : public testing::TestWithParam<ValueCase> {};

TEST_P(Values, AreHeldAsChannelAccessWouldHoldThem) {
    const ValueCase& c = GetParam();
    pvd::PVStructurePtr root = normative(c.from);
    pvd::PVScalarPtr value = root->getSubFieldT<pvd::PVScalar>("value");
    // The two 64-bit cases are written as integers: passing through the table's double would round
    // them before the mapping saw them. A boolean needs its own put, since pvData's conversions do
    // not take it.
    if (c.from == pvd::pvULong)
        value->putFrom<pvd::uint64>((std::uint64_t{1} << 53) + 1); // not a double's
    else if (c.from == pvd::pvLong)
        value->putFrom<pvd::int64>(-(std::int64_t{1} << 53) - 1);
    else if (c.from == pvd::pvBoolean)
        std::static_pointer_cast<pvd::PVBoolean>(value)->put(
            static_cast<pvd::boolean>(c.sent != 0.0 ? 1 : 0));
    else
        value->putFrom<double>(c.sent);
    // Starts as a type no row expects, so the check below fails if the mapping's choice never
    // arrives.
    caDatatype type = caTypeNative;
    // Must come before the check of the type, which this call fills in.
    EXPECT_EQ(storedAsDouble(*root, &type), c.held);
    EXPECT_EQ(type, c.type);
}

// 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2, and the tie goes to the even one,
// 2^53. The negative case mirrors it.
const double twoTo53 = 9007199254740992.0;

// An unsigned type goes to the next type that holds its whole range: 65535 is too large for a
// SHORT, so ushort becomes LONG, and 4294967295 is too large for a 32-bit LONG, so uint becomes
// DOUBLE. A byte keeps its bits: -128 is 0x80, read unsigned as 128.
INSTANTIATE_TEST_SUITE_P(Mapping, Values,
                         testing::Values(
                             // a byte reads as Channel Access' CHAR reads a signed char
                             ValueCase{"byte_minus_one", pvd::pvByte, -1, caTypeChar, 255},
                             ValueCase{"byte_minus_128", pvd::pvByte, -128, caTypeChar, 128},
                             ValueCase{"ubyte_top", pvd::pvUByte, 255, caTypeChar, 255},
                             ValueCase{"boolean", pvd::pvBoolean, 1, caTypeChar, 1},
                             ValueCase{"ushort_top", pvd::pvUShort, 65535, caTypeLong, 65535},
                             ValueCase{"uint_top", pvd::pvUInt, 4294967295.0, caTypeDouble, 4294967295.0},
                             // past 2^53 a double holds the nearest it can
                             ValueCase{"ulong_past_2_53", pvd::pvULong, 0, caTypeDouble, twoTo53},
                             ValueCase{"long_below_minus_2_53", pvd::pvLong, 0, caTypeDouble, -twoTo53},
                             ValueCase{"short_bottom", pvd::pvShort, -32768, caTypeShort, -32768},
                             ValueCase{"float", pvd::pvFloat, 0.5, caTypeFloat, 0.5}),
                         [](const testing::TestParamInfo<ValueCase>& info) {
                             return std::string(info.param.label);
                         });

// --- alarms ----------------------------------------------------------------

struct AlarmCase {
    int severity;
    int status;
    // The name of an EPICS condition, or another text, in which case the status decides.
    const char* message;
    epicsAlarmSeverity held;
    epicsAlarmCondition condition;
};

class Alarms : public testing::TestWithParam<AlarmCase> {};

TEST_P(Alarms, AreHeldAsEpicsAlarms) {
    const AlarmCase& c = GetParam();
    pvd::PVStructurePtr root = normative(pvd::pvDouble);
    root->getSubFieldT<pvd::PVScalar>("alarm.severity")->putFrom<pvd::int32>(c.severity);
    root->getSubFieldT<pvd::PVScalar>("alarm.status")->putFrom<pvd::int32>(c.status);
    root->getSubFieldT<pvd::PVString>("alarm.message")->put(c.message);
    Room room;
    // Takes the start of the buffer, not the value's address as storeValue does: status, severity
    // and time stamp lie at the same place in every DBR_TIME_ type.
    zuvodav::storeAlarmAndTime(Fields(*root), room.data);
    EXPECT_EQ(zuvodav::severityOf(room.data), c.held);
    EXPECT_EQ(zuvodav::conditionOf(room.data), c.condition);
}

// In the HIHI row status 3 alone would give Soft, so the result shows that the message was used.
// Severity 7 is held as INVALID, the highest that EPICS has.
INSTANTIATE_TEST_SUITE_P(Mapping, Alarms,
                         testing::Values(
                             // alarm.status without a condition's name in the message: NONE,
                             // DEVICE, DRIVER, RECORD, DB, CONF, UNDEFINED, CLIENT
                             AlarmCase{0, 0, "", epicsSevNone, epicsAlarmNone},
                             AlarmCase{1, 1, "", epicsSevMinor, epicsAlarmRead},
                             AlarmCase{1, 2, "", epicsSevMinor, epicsAlarmComm},
                             AlarmCase{2, 3, "", epicsSevMajor, epicsAlarmSoft},
                             AlarmCase{2, 4, "", epicsSevMajor, epicsAlarmSoft},
                             AlarmCase{2, 5, "", epicsSevMajor, epicsAlarmSoft},
                             AlarmCase{3, 6, "", epicsSevInvalid, epicsAlarmUDF},
                             AlarmCase{3, 7, "", epicsSevInvalid, epicsAlarmComm},
                             // a status past the table, and a severity past INVALID
                             AlarmCase{1, 99, "", epicsSevMinor, epicsAlarmUDF},
                             AlarmCase{7, 0, "", epicsSevInvalid, epicsAlarmNone},
                             // qsrv names the EPICS condition in the message; it wins over the status
                             AlarmCase{2, 3, "HIHI", epicsSevMajor, epicsAlarmHiHi},
                             AlarmCase{1, 1, "not a condition", epicsSevMinor, epicsAlarmRead}));

// --- time stamps -----------------------------------------------------------

TEST(Mapping, TimeStampsCountFrom1990AndOneBeforeIsTheEpoch) {
    // The epochs are 631152000 seconds apart: 1577836800 - 631152000 = 946684800.
    struct {
        long long posixSeconds;
        unsigned long epicsSeconds;
    } cases[] = {
        {1577836800LL, 946684800UL}, // 2020-01-01
        {631152000LL, 0},            // the EPICS epoch itself
        {0, 0},                      // 1970: before the epoch, held as the epoch
        {-5, 0},
    };
    for (const auto& c : cases) {
        pvd::PVStructurePtr root = normative(pvd::pvDouble);
        root->getSubFieldT<pvd::PVScalar>("timeStamp.secondsPastEpoch")->putFrom<pvd::int64>(c.posixSeconds);
        root->getSubFieldT<pvd::PVScalar>("timeStamp.nanoseconds")->putFrom<pvd::int32>(250);
        Room room;
        zuvodav::storeAlarmAndTime(Fields(*root), room.data);
        const auto& head = *reinterpret_cast<const dbr_time_double*>(room.data);
        // The field is unsigned and 32 bits wide, so a plain subtraction would turn 1970 into
        // 3663815296, a date far in the future, instead of 0.
        EXPECT_EQ(head.stamp.secPastEpoch, c.epicsSeconds) << c.posixSeconds;
        // The nanoseconds are kept as sent, even where the seconds are raised to the epoch.
        EXPECT_EQ(head.stamp.nsec, 250u) << c.posixSeconds;
    }
}

// --- enumerations ----------------------------------------------------------

TEST(Mapping, AnEnumerationOfMoreThan16ChoicesNamesTheFirst16) {
    pvd::PVStructurePtr root = normative(pvd::pvInt, true);
    std::vector<std::string> names;
    names.reserve(20);
    for (int i = 0; i < 20; ++i)
        names.push_back("choice " + std::to_string(i) + std::string(30, 'x')); // longer than 25
    // freeze() needs the sole reference to the data and leaves `sent` empty, so the names stay in
    // their own vector for the comparisons below.
    pvd::shared_vector<std::string> sent(names.size());
    std::copy(names.begin(), names.end(), sent.begin());
    root->getSubFieldT<pvd::PVStringArray>("value.choices")->replace(pvd::freeze(sent));
    // 18 is a valid index among the 20 choices but has no place among the 16 names of a control
    // buffer.
    root->getSubFieldT<pvd::PVScalar>("value.index")->putFrom<pvd::int32>(18);
    Fields fields(*root);
    zuvodav::Shape shape = zuvodav::shapeOf(fields);
    ASSERT_EQ(shape.type, caTypeEnum);
    EXPECT_TRUE(shape.isEnum);
    std::vector<std::string> choices = zuvodav::choicesOf(*root);
    // The full list is kept here; the cut to 16 happens in storeControl, and the text read below
    // needs the name at 18.
    ASSERT_EQ(choices.size(), 20u);

    Room room;
    zuvodav::storeControl(*root, caTypeEnum, room.info, choices);
    const auto& control = *reinterpret_cast<const dbr_ctrl_enum*>(room.info);
    EXPECT_EQ(control.no_str, 16);
    // 25 characters and the terminator fill a name's 26 bytes: "choice 15" takes 9, which leaves
    // 16 of the x's.
    EXPECT_EQ(std::string(control.strs[15]),
              std::string("choice 15") + std::string(MAX_ENUM_STRING_SIZE - 10, 'x'));
    // The index itself is stored, not limited to 15; formatElement then finds no name for it in
    // room.info and writes the digits.
    zuvodav::storeValue(fields, caTypeEnum, dbr_value_ptr(room.data, DBR_TIME_ENUM), 1, choices);
    char text[MAX_STRING_SIZE];
    // an index past the 16 names reads as its number
    EXPECT_STREQ(zuvodav::formatElement(Buffers{caTypeEnum, room.data, room.info, 1}, 0, false, text), "18");

    // read as a text, the state's whole name (cut to a string's 39 characters)
    zuvodav::storeValue(fields, caTypeString, dbr_value_ptr(room.data, DBR_TIME_STRING), 1, choices);
    // "choice 18" and 30 x's make exactly 39 characters, which fit a 40-byte string with its
    // terminator.
    EXPECT_EQ(std::string(static_cast<const char*>(dbr_value_ptr(room.data, DBR_TIME_STRING))),
              names[18].substr(0, MAX_STRING_SIZE - 1));
}

// --- limits ----------------------------------------------------------------

TEST(Mapping, LimitsThatAreNoNumberStayNaNOrReadAsZeroAndLargeOnesSaturate) {
    pvd::PVStructurePtr root = normative(pvd::pvDouble);
    root->getSubFieldT<pvd::PVScalar>("display.limitHigh")->putFrom<double>(std::nan(""));
    root->getSubFieldT<pvd::PVScalar>("display.limitLow")->putFrom<double>(-1e12);
    root->getSubFieldT<pvd::PVScalar>("display.precision")->putFrom<pvd::int32>(3);
    root->getSubFieldT<pvd::PVString>("display.units")->put("mm");

    Room asDouble;
    zuvodav::storeControl(*root, caTypeDouble, asDouble.info, {});
    const auto& d = *reinterpret_cast<const dbr_ctrl_double*>(asDouble.info);
    // as a record's Channel Access reply carries a limit of no severity
    EXPECT_TRUE(std::isnan(d.upper_disp_limit));
    EXPECT_EQ(d.lower_disp_limit, -1e12);
    EXPECT_EQ(d.precision, 3);
    EXPECT_STREQ(d.units, "mm");

    Room asLong;
    zuvodav::storeControl(*root, caTypeLong, asLong.info, {});
    const auto& l = *reinterpret_cast<const dbr_ctrl_long*>(asLong.info);
    // C++ leaves the conversion of NaN or -1e12 to a 32-bit integer undefined, so both need a rule
    // of their own: NaN gives 0, and -1e12 stops at -2147483648.
    EXPECT_EQ(l.upper_disp_limit, 0);
    EXPECT_EQ(l.lower_disp_limit, std::numeric_limits<dbr_long_t>::min());
}

// --- booleans, which pvData converts to no number --------------------------

TEST(Mapping, BooleansReadAsZeroOrOneAndAreWrittenFromNumbers) {
    pvd::FieldBuilderPtr b = pvd::getFieldCreate()->createFieldBuilder();
    // Just a value, without alarm, time stamp or display: shapeOf and storeValue have to manage
    // without them.
    pvd::PVStructurePtr array =
        pvd::getPVDataCreate()->createPVStructure(b->addArray("value", pvd::pvBoolean)->createStructure());
    pvd::shared_vector<pvd::boolean> bits(3);
    bits[0] = true;
    bits[1] = false;
    bits[2] = true;
    array->getSubFieldT<pvd::PVBooleanArray>("value")->replace(pvd::freeze(bits));
    Fields fields(*array);
    ASSERT_EQ(zuvodav::shapeOf(fields).type, caTypeChar);
    // 9 is neither result, so an element left unwritten would show.
    pvd::uint8 held[3] = {9, 9, 9};
    EXPECT_EQ(zuvodav::storeValue(fields, caTypeChar, held, 3, {}), 3u);
    EXPECT_EQ(held[0], 1);
    EXPECT_EQ(held[1], 0);
    EXPECT_EQ(held[2], 1);

    // The shared pointer keeps the type description alive after the temporary structure it came
    // from is gone.
    pvd::StructureConstPtr scalar = normative(pvd::pvBoolean)->getStructure();
    struct {
        caDatatype type;
        const void* value;
        bool sent;
    } writes[] = {{caTypeDouble, nullptr, true}, {caTypeString, "0", false}, {caTypeLong, nullptr, false}};
    // 2 rather than 1, to show that a nonzero number is sent as true whatever its size.
    const double two = 2.0;
    const dbr_long_t zero = 0;
    writes[0].value = &two;
    writes[2].value = &zero;
    // A Channel Access string element is a fixed 40 bytes, so the row's short literal is replaced
    // by a full-sized array before the loop reads it.
    char text[MAX_STRING_SIZE] = "0";
    writes[1].value = text;
    for (const auto& w : writes) {
        pvd::BitSet marks;
        // The value goes in as raw bytes, and w.type alone says how to read them, so each row's
        // pointer and type must agree.
        pvd::PVStructurePtr sent =
            zuvodav::putStructure(scalar, static_cast<const char*>(w.value), w.type, 1, {}, marks);
        EXPECT_EQ(sent->getSubFieldT<pvd::PVBoolean>("value")->get(), w.sent) << w.type;
    }
}
