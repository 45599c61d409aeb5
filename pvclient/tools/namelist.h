// namelist.h: the channel names a program follows, from its arguments and
// from files of one name a line (pvwatch -f).  In a file, blanks around a name
// are dropped, and blank lines and lines starting with '#' are skipped.  A
// name listed twice is kept once, with a warning, so that nothing is followed
// twice.  What cannot be a name (a line of more than lineLimit characters, two
// names on one line, a NUL or control byte) is an error that names the file
// and the line.
#ifndef ZUVODAV_NAMELIST_H
#define ZUVODAV_NAMELIST_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/names.h"

namespace zuvodav {

class NameList {
public:
    struct Entry {
        std::string name;
        std::string origin; // "FILE:LINE", or "" for an argument
    };
    // Longer lines are refused as they are read: no name of a channel is
    // this long (libca takes 1,007 characters at most), and a file without
    // line ends must not be held whole.
    static constexpr size_t lineLimit = 4096;

    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<std::string>& warnings() const { return warnings_; }

    // A name given as an argument (not empty: the caller refuses that).
    void add(const char* name) { add(std::string(name), std::string()); }

    // The names of the file at `path`; false, with the reason in `error`, when
    // it cannot be read or holds what is not a name (none of it is kept then).
    bool addFile(const char* path, std::string& error) {
        std::FILE* file = std::fopen(path, "r");
        if (!file) {
            error = std::string("cannot read ") + shownName(path) + ": " +
                    std::error_code(errno, std::generic_category()).message();
            return false;
        }
        std::vector<Entry> read;
        bool ok = readLines(file, path, read, error);
        if (ok && std::ferror(file)) {
            error = std::string("cannot read ") + shownName(path) + ": " +
                    std::error_code(errno, std::generic_category()).message();
            ok = false;
        }
        std::fclose(file);
        if (!ok)
            return false;
        for (Entry& e : read)
            add(std::move(e.name), std::move(e.origin));
        return true;
    }

private:
    static bool blank(int c) { return c == ' ' || c == '\t' || c == '\r'; }

    static bool readLines(std::FILE* file, const char* path, std::vector<Entry>& read, std::string& error) {
        std::string line;
        unsigned long number = 0;
        for (;;) {
            line.clear();
            int c;
            bool tooLong = false;
            while ((c = std::getc(file)) != EOF && c != '\n') {
                if (line.size() < lineLimit)
                    line.push_back(static_cast<char>(c));
                else
                    tooLong = true;
            }
            if (c == EOF && line.empty() && !tooLong)
                return true;
            ++number;
            std::string where = shownName(path) + ":" + std::to_string(number);
            if (tooLong) {
                error = where + ": a line of more than " + std::to_string(lineLimit) + " characters";
                return false;
            }
            size_t begin = 0, end = line.size();
            while (begin < end && blank(line[begin]))
                ++begin;
            while (end > begin && blank(line[end - 1]))
                --end;
            if (begin == end || line[begin] == '#')
                continue;
            std::string name = line.substr(begin, end - begin);
            for (char ch : name) {
                auto byte = static_cast<unsigned char>(ch);
                if (byte == ' ' || byte == '\t') {
                    error = where + ": more than one name on a line: " + shownName(name);
                    return false;
                }
                if (byte < 0x20 || byte == 0x7f) {
                    error = where + ": a control byte in a name: " + shownName(name);
                    return false;
                }
            }
            read.push_back({std::move(name), std::move(where)});
        }
    }

    void add(std::string name, std::string origin) {
        // "ca://NAME" is the channel NAME
        std::string key = name.compare(0, 5, "ca://") == 0 ? name.substr(5) : name;
        auto at = seen_.emplace(std::move(key), entries_.size());
        if (!at.second) {
            const Entry& first = entries_[at.first->second];
            warnings_.push_back((origin.empty() ? "" : origin + ": ") + shownName(name) +
                                " is listed already" +
                                (first.origin.empty() ? "" : " (" + first.origin + ")") + "; followed once");
            return;
        }
        entries_.push_back({std::move(name), std::move(origin)});
    }

    std::vector<Entry> entries_;
    std::vector<std::string> warnings_;
    std::unordered_map<std::string, size_t> seen_;
};

} // namespace zuvodav

#endif // ZUVODAV_NAMELIST_H
