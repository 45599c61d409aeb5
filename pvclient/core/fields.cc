// A PV's whole structure, by its fields: the checks that every field call
// makes, then the channel's structure (pva/whole.h) reads the field.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/pvimpl.h"

using zuvodav::caContext;
using zuvodav::WholeStructure;

namespace {

// The structure held, for a call on the PV's own thread; throws without one.
const WholeStructure& wholeOf(const zuvodAV& pv, const char* operation) {
    // The thread check comes before the state is touched, and `operation` is the name it gets for
    // the public call that was made.
    caContext::checkHere(operation, &pv);
    const zuvodav::PvState& s = zuvodav::state(pv);
    // The channel is asked only on a linked PV. An unlinked PV and a channel without a structure
    // both give null and end in the same exception.
    const WholeStructure* whole = s.linked() ? s.channel().whole() : nullptr;
    if (!whole)
        throw std::invalid_argument(zuvodav::named("zuvodAV::field", pv.name()) +
                                    " holds no whole structure");
    // Tested after the structure, so a PV that has none is told that, whether or not its reading
    // is valid.
    if (!s.readingValid)
        throw epicsExceptionNoData();
    return *whole;
}

// A field's element as it was found, or the exception that says why not.
void check(WholeStructure::Found found, const zuvodAV& pv, const char* path) {
    // Returns for `found` alone, so callers may use what the element call wrote once this comes
    // back.
    switch (found) {
    case WholeStructure::found:
        return;
    case WholeStructure::noField:
        throw std::invalid_argument(zuvodav::named("zuvodAV::field", pv.name()) + " has no field " +
                                    zuvodav::shownName(path));
    case WholeStructure::notNumeric:
        throw epicsExceptionInvalidConversion();
    case WholeStructure::outOfBounds:
        throw epicsExceptionOutOfBounds();
    }
}

// Stops a null path before the structure looks it up, and before check() puts it into a message.
const char* pathOf(const char* path) {
    if (!path)
        throw std::invalid_argument("zuvodAV::field: null path");
    return path;
}

} // namespace

unsigned long zuvodAV::fieldCount() const {
    caContext::checkHere("zuvodAV::fieldCount", this);
    const zuvodav::PvState& s = zuvodav::state(*this);
    // Unlike wholeOf(), a missing link, reading or structure is no error here: the count is then
    // 0.
    const WholeStructure* whole = s.linked() && s.readingValid ? s.channel().whole() : nullptr;
    return whole ? whole->fieldCount() : 0;
}

zuvodAV::FieldInfo zuvodAV::fieldAt(unsigned long index) const {
    // fieldCount() makes the checks for this call too. With no structure it gives 0, so even index
    // 0 throws and whole() below is not null.
    if (index >= fieldCount())
        throw epicsExceptionOutOfBounds();
    return zuvodav::state(*this).channel().whole()->field(index);
}

double zuvodAV::fieldDouble(const char* path, unsigned long index) const {
    double number = 0;
    // element() fills the number or the text, whichever pointer is not null.
    check(wholeOf(*this, "zuvodAV::fieldDouble").element(pathOf(path), index, &number, nullptr), *this, path);
    return number;
}

long zuvodAV::fieldLong(const char* path, unsigned long index) const {
    const WholeStructure& whole = wholeOf(*this, "zuvodAV::fieldLong");
    const char* at = pathOf(path);
    double number = 0;
    check(whole.element(at, index, &number, nullptr), *this, path);
    // Past 2^53 a double holds only the nearest number; a 64-bit integer
    // field's own digits are in its text.
    if (std::fabs(number) >= 9007199254740992.0) {
        // For example, 9007199254740993 (2^53 + 1) arrives in `number` as 9007199254740992; its
        // text still ends in 3.
        std::string text;
        if (whole.element(at, index, nullptr, &text) == WholeStructure::found && !text.empty()) {
            errno = 0;
            char* end = nullptr;
            long exact = std::strtol(text.c_str(), &end, 10);
            // The text counts only if strtol used all of it without overflow. "1e+300" stops at
            // the 'e', so it falls through to the saturating conversion below.
            if (errno == 0 && *end == '\0')
                return exact;
        }
    }
    // NaN comes here as well, since it fails the comparison above, and gives 0.
    return zuvodav::truncateToLong(number);
}

std::string zuvodAV::fieldStr(const char* path, unsigned long index) const {
    std::string text;
    check(wholeOf(*this, "zuvodAV::fieldStr").element(pathOf(path), index, nullptr, &text), *this, path);
    return text;
}

unsigned long zuvodAV::fieldElements(const char* path) const {
    unsigned long count = 0;
    check(wholeOf(*this, "zuvodAV::fieldElements").elements(pathOf(path), &count), *this, path);
    return count;
}

std::string zuvodAV::tableColumn(const char* label) const {
    if (!label)
        throw std::invalid_argument("zuvodAV::tableColumn: null label");
    return wholeOf(*this, "zuvodAV::tableColumn").column(label);
}

std::string zuvodAV::structureText() const { return wholeOf(*this, "zuvodAV::structureText").print(); }
