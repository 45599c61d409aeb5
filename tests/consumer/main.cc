// Uses the installed header as C++11: without an argument, an unlinked PV;
// with a channel name, that channel's value read from a live IOC.
#include <iostream>

#include <zuvodAV.h>

int main(int argc, char* argv[]) {
    zuvodAV pv(argc > 1 ? argv[1] : nullptr, caTypeNative);
    if (argc > 1)
        pv.get(5.0);
    std::cout << pv << ' ' << pv.datatype() << '\n';
    return 0;
}
