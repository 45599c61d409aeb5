// Uses the installed header as C++11.
#include <iostream>

#include <zuvodAV.h>

int main() {
    zuvodAV pv(nullptr, caTypeNative);
    std::cout << pv << ' ' << pv.datatype() << '\n';
    return 0;
}
