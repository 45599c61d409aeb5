// How a channel name is shown in the library's messages (exception texts and
// reports): as given, but with its control bytes written as "\xNN", so that a
// name cannot move the cursor, clear a terminal or split a log line.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_NAMES_H
#define ZUVODAV_NAMES_H

#include <string>

namespace zuvodav {

// Any bytes, NUL among them.
inline std::string shownName(const std::string& name) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    for (char at : name) {
        unsigned char c = static_cast<unsigned char>(at);
        if (c >= 0x20 && c != 0x7f) {
            shown += at;
            continue;
        }
        shown += "\\x";
        shown += hex[c >> 4];
        shown += hex[c & 0xf];
    }
    return shown;
}

inline std::string shownName(const char* name) { return shownName(std::string(name)); }

// "OPERATION: NAME", the start of most of the library's messages about a PV.
inline std::string named(const char* operation, const char* name) {
    return std::string(operation) + ": " + shownName(name);
}

} // namespace zuvodav

#endif // ZUVODAV_NAMES_H
