// PVs at namespace scope in a user's program: one linked by its constructor
// (before main, maybe before the library's own static objects), one linked in
// main.  Built twice, with the library's objects before and after this one,
// so both orders of static initialisation and destruction are met; and once
// more over pvAccess (STATIC_PV_PROTOCOL "pva://").  The program must print
// both values and end with status 0.
#include <iostream>
#include <string>

#include "zuvodAV.h"

#ifndef STATIC_PV_PROTOCOL
#define STATIC_PV_PROTOCOL ""
#endif

// What is tested is exactly this: PVs made during static initialisation.
zuvodAV early(STATIC_PV_PROTOCOL "TEST:AO", caTypeNative); // NOLINT(cert-err58-cpp)
zuvodAV late(nullptr, caTypeNative);                       // NOLINT(cert-err58-cpp)

int main() {
    late.link(STATIC_PV_PROTOCOL "TEST:LONG", caTypeNative);
    std::cout << early.get(2.0) << '\n' << late.get(2.0) << std::endl;
    return 0;
}
