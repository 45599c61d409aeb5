// What a loc:// PV holds and how its name defines it: "loc://NAME" one
// DOUBLE 0, "loc://NAME(2.5)" a DOUBLE, "(3)" a LONG, "(\"auto\")" a STRING,
// "(1,2,3)" an array of 3 DOUBLE; and the conversions between the plain
// types that its reads and writes make, as a Channel Access server makes them.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_LOC_VALUES_H
#define ZUVODAV_LOC_VALUES_H

#include <string>
#include <vector>

#include "zuvodAV.h"

namespace zuvodav {

// The most elements a definition may give.
constexpr unsigned long maxLocalElements = 1000;

struct LocalDefinition {
    std::string name;     // NAME: the PV's identity in the process
    bool defined = false; // a definition was given
    caDatatype type = caTypeDouble;
    unsigned long count = 1;  // elements
    std::vector<char> values; // `count` values of `type`, as DBR_ values
};

// Splits "NAME" or "NAME(DEFINITION)" (what follows "loc://"); throws
// std::invalid_argument "zuvodAV::link: GIVEN: REASON" for a bad one.
LocalDefinition parseLocalName(const char* rest, const char* given);

// Converts `count` values of `from` into `to` (the DBR_ value layouts of
// the plain types); "" when all converted, else why not (dst then partly
// written).  Text becomes a number when all of it is one; a number becomes
// text with the digits that it has (15 significant ones for a DOUBLE).
std::string convertValues(caDatatype from, const void* src, unsigned long count, caDatatype to, void* dst);

} // namespace zuvodav

#endif // ZUVODAV_LOC_VALUES_H
