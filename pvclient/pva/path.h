// A part of a pvAccess structure by its path: "pva://NAME/a/b" is the part
// a.b of NAME's structure, as display managers write it.  A path belongs to
// pvAccess only: a Channel Access name goes to libca whole.
// Private to the kind's shared object: not installed.
#ifndef ZUVODAV_PVA_PATH_H
#define ZUVODAV_PVA_PATH_H

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/names.h"

namespace zuvodav {

// The most parts a path may have.
constexpr std::size_t maxPathParts = 100;

struct PartName {
    std::string channel; // the channel's name, without the path
    std::string path;    // its parts joined by '.', as pvData names a subfield; "" for all of it
    std::string shown;   // its parts joined by '/', as given
};

// pvData's field names: letters, digits and '_', not a digit first.
inline bool isFieldName(const std::string& part) {
    return !part.empty() &&
           part.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
               std::string::npos &&
           !(part[0] >= '0' && part[0] <= '9');
}

// Splits `rest` (the name after "pva://"); throws std::invalid_argument
// "zuvodAV::link: GIVEN: REASON" for a bad path.
inline PartName splitPart(const char* rest, const char* given) {
    PartName p;
    std::string whole(rest);
    std::size_t slash = whole.find('/');
    p.channel = whole.substr(0, slash);
    if (slash == std::string::npos)
        return p;
    auto refuse = [given](const std::string& why) {
        throw std::invalid_argument("zuvodAV::link: " + shownName(given) + ": " + why);
    };
    if (p.channel.empty())
        refuse("no channel name before its path");
    p.shown = whole.substr(slash + 1);
    std::size_t parts = 0;
    std::size_t from = slash + 1;
    for (;;) {
        std::size_t next = whole.find('/', from);
        std::string part = whole.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (part.empty())
            refuse("an empty part in its path");
        if (++parts > maxPathParts)
            refuse("more than " + std::to_string(maxPathParts) + " parts in its path");
        if (!isFieldName(part))
            refuse("\"" + shownName(part) + "\" is no field name (letters, digits and '_')");
        p.path += (p.path.empty() ? "" : ".") + part;
        if (next == std::string::npos)
            break;
        from = next + 1;
    }
    return p;
}

// A field's path as given ('/'-separated) in pvData's dotted form; "" when
// it is no path (an empty part, a bad name, too many parts).
inline std::string dottedPath(const std::string& path) {
    std::string dotted;
    std::size_t parts = 0, from = 0;
    for (;;) {
        std::size_t next = path.find('/', from);
        std::string part = path.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (!isFieldName(part) || ++parts > maxPathParts)
            return std::string();
        dotted += (dotted.empty() ? "" : ".") + part;
        if (next == std::string::npos)
            return dotted;
        from = next + 1;
    }
}

} // namespace zuvodav

#endif // ZUVODAV_PVA_PATH_H
