// pvwatch [-n COUNT] [-f FILE]... [CHANNEL]...: follows PVs through subscriptions and prints
// one line per update, in camonitor's shape:
//
//     DEMO1-ID-GAP:READ              2026-12-22 11:30:00.123456 52.000 mm
//     TEST:HIGH                      2026-12-22 11:30:00.123456 15.0 V MINOR HIGH
//
// the name, the update's time stamp, the value with its units, and the
// severity and alarm condition when there is an alarm.  A change of the units,
// precision, limits or state names gets a line of its own, the same over both
// protocols:
//
//     TEST:AO                        *** properties: units cm, precision 4, display ...
//
// and so do updates that pvAccess merged because pvwatch fell behind
// ("*** updates lost: N", each of pvAccess' overrun marks counted once); a pvAccess structure of
// none of the normative shapes prints the fields each update changed, as
// pvmonitor does.  A channel that has not
// connected after a second, or that disconnects, gets a line of its own.
// -f FILE adds the names in FILE, one a line (blank lines and lines starting
// with '#' skipped); a name given twice is followed once.  -n
// COUNT ends the program after COUNT updates in all; Ctrl-C, SIGTERM and a
// reader that goes away end it with status 0.  Each line is written as its
// update arrives, also into a pipe or a file.  A name that cannot be linked
// (too long, or of a protocol that cannot be loaded) is said once on standard
// error, with its file and line, or with the name itself when several were
// given; the rest are followed, and the status is then 1 (as when none can be).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/names.h"
#include "tools/namelist.h"
#include "tools/output.h"
#include "zuvodAV.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
extern "C" void requestStop(int) { stopRequested = 1; }

// Updates printed, against the limit of -n (0: none).
unsigned long updatesPrinted = 0;
unsigned long updateLimit = 0;

bool limitReached() { return updateLimit != 0 && updatesPrinted >= updateLimit; }

// Why the first line that could not be written failed: a later look at the
// stream sees only its error flag.
int writeError = 0;

// Writes the line out now, also into a pipe or a file.
void endLine() {
    std::printf("\n");
    int error = zuvodav::flushError();
    if (writeError == 0)
        writeError = error;
}

// A PV's properties as one text: its units, precision and limits, or an
// enumeration's states; "" for a text.
std::string propertiesOf(const zuvodAV& pv) {
    char text[512];
    if (unsigned states = pv.stateCount()) {
        std::string names;
        for (unsigned i = 0; i < states; ++i)
            names += std::string(i ? ", " : "") + pv.stateName(i);
        return "states " + names;
    }
    if (pv.datatype() == caTypeString || pv.datatype() == caTypeEnum || pv.datatype() >= caTypeNoAccess)
        return std::string();
    zuvodAV::Limits l = pv.limits();
    int width = static_cast<int>(strnlen(pv.units(), MAX_UNITS_SIZE));
    std::snprintf(text, sizeof text, "units %.*s, ", width, pv.units());
    std::string all = text;
    if (pv.datatype() == caTypeFloat || pv.datatype() == caTypeDouble)
        all += "precision " + std::to_string(pv.precision()) + ", ";
    std::snprintf(text, sizeof text, "display %g to %g, control %g to %g, alarm %g to %g, warning %g to %g",
                  l.displayLow, l.displayHigh, l.controlLow, l.controlHigh, l.alarmLow, l.alarmHigh,
                  l.warningLow, l.warningHigh);
    return all + text;
}

class WatchedPV : public zuvodAV {
public:
    explicit WatchedPV(const char* name) : zuvodAV(name, caTypeNative) {
        subscribe(DBE_VALUE | DBE_ALARM | DBE_PROPERTY);
    }

    // A line when the properties change; those known first are not news.
    void propertyChangedEvent() override {
        std::string now = propertiesOf(*this);
        if (!propertiesKnown || now == properties) {
            propertiesKnown = true;
            properties = now;
            return;
        }
        properties = now;
        if (limitReached())
            return;
        std::printf("%-30s *** properties: %s", name(), now.c_str());
        endLine();
    }

    void valueChangedEvent() override {
        if (limitReached())
            return; // more arrived in the same batch
        if (!propertiesKnown && hasReading()) {
            propertiesKnown = true;
            properties = propertiesOf(*this);
        }
        // updates that the client's queue merged, before this one
        if (lostUpdates() != lostSaid) {
            std::printf("%-30s *** updates lost: %lu", name(), lostUpdates() - lostSaid);
            endLine();
            lostSaid = lostUpdates();
        }
        // as many as the update carried: a waveform's current length
        unsigned long n = replyElements();
        if (!hasReading()) {
            // the server could not send the value (read access taken away):
            // no update of the value, so -n does not count it
            std::printf("%-30s *** no valid reading", name());
            endLine();
            return;
        }
        ++updatesPrinted;
        if (fieldCount() > 0) {
            // a whole structure: the fields the update changed, as pvmonitor prints them
            std::string text = structureText();
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            std::printf("%-30s %s", name(), text.c_str());
            endLine();
            return;
        }
        char stamp[64];
        timestamp().strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.%06f");
        if (n > 1) {
            // an array: its count, the elements, then the units once
            std::printf("%-30s %s %lu", name(), stamp, n);
            for (unsigned long i = 0; i < n; ++i)
                std::printf(" %s", toStr(0, i));
            // the units field as the server filled it: it need not end inside
            int width = static_cast<int>(strnlen(units(), MAX_UNITS_SIZE));
            if (width > 0)
                std::printf(" %.*s", width, units());
        } else {
            std::printf("%-30s %s %s", name(), stamp, n == 1 ? toStr(1, 0) : "");
        }
        if (alarmSeverity() != epicsSevNone)
            std::printf(" %s %s", alarmSeverityStr(), alarmStatusStr());
        endLine();
    }
    void connectionDownEvent() override {
        std::printf("%-30s *** disconnected", name());
        endLine();
    }

private:
    bool propertiesKnown = false;
    std::string properties;
    unsigned long lostSaid = 0;
};

void usage() { std::fprintf(stderr, "usage: pvwatch [-n COUNT] [-f FILE]... [CHANNEL]...\n"); }

// A whole positive decimal number, nothing around it.
bool parseCount(const char* text, unsigned long* count) {
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end;
    *count = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && *count > 0;
}

// -1 to go on; otherwise the exit status.  A reader that has gone ends the
// program as Ctrl-C does; any other failure is an error.
int checkOutput() {
    int error = writeError ? writeError : zuvodav::outputError();
    if (error == 0)
        return -1;
    if (error == EPIPE)
        return 0;
    zuvodav::reportOutputError("pvwatch", error);
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    if (zuvodav::outputFailed("pvwatch"))
        return 1;
    zuvodav::NameList names;
    bool fromFiles = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        if (std::strcmp(argv[i], "-n") == 0) {
            if (!parseCount(i + 1 < argc ? argv[i + 1] : nullptr, &updateLimit)) {
                std::fprintf(stderr, "pvwatch: -n needs a whole number of updates, 1 or more\n");
                usage();
                return 1;
            }
        } else if (std::strcmp(argv[i], "-f") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "pvwatch: -f needs a file of channel names\n");
                usage();
                return 1;
            }
            std::string error;
            if (!names.addFile(argv[i + 1], error)) {
                std::fprintf(stderr, "pvwatch: %s\n", error.c_str());
                return 1;
            }
            fromFiles = true;
        } else {
            usage();
            return 1;
        }
    }
    for (; i < argc; ++i) {
        if (argv[i][0] == '\0') {
            std::fprintf(stderr, "pvwatch: an empty channel name\n");
            usage();
            return 1;
        }
        names.add(argv[i]);
    }
    if (names.entries().empty()) {
        if (fromFiles)
            std::fprintf(stderr, "pvwatch: no channel names in the files given\n");
        usage();
        return 1;
    }
    for (const std::string& warning : names.warnings())
        std::fprintf(stderr, "pvwatch: %s\n", warning.c_str());
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    try {
        std::vector<std::unique_ptr<WatchedPV>> pvs;
        pvs.reserve(names.entries().size());
        bool someFailed = false;
        for (const auto& entry : names.entries()) {
            std::string why;
            try {
                pvs.emplace_back(new WatchedPV(entry.name.c_str()));
                continue;
            } catch (const std::exception& e) {
                why = e.what();
            } catch (const epicsExceptionOutOfMemory&) {
                why = "out of memory while linking";
            }
            // which line of which file, or which of the names given
            someFailed = true;
            std::string where;
            if (!entry.origin.empty())
                where = entry.origin + ": ";
            else if (names.entries().size() > 1)
                where = zuvodav::shownName(entry.name) + ": ";
            std::fprintf(stderr, "pvwatch: %s%s\n", where.c_str(), why.c_str());
        }
        if (pvs.empty())
            return 1;
        // the status of an end that is no error: 1 all the same when a name failed
        const int ended = someFailed ? 1 : 0;

        // A channel that is not there after a second is said once; it is
        // followed all the same, should it come.
        zuvodAV::waitForConnect(1.0, nullptr);
        for (const auto& pv : pvs)
            if (pv->connectionState() == cs_never_conn && !limitReached())
                std::printf("%-30s *** not connected\n", pv->name());
        for (;;) {
            int status = checkOutput();
            if (status >= 0)
                return status == 0 ? ended : status;
            if (stopRequested || limitReached())
                return ended;
            // Updates are printed by their events as they arrive; the
            // program looks at its stop conditions ten times a second.
            zuvodAV::pendEvents(0.1);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pvwatch: %s\n", e.what());
        return 1;
    } catch (const epicsExceptionOutOfMemory&) {
        std::fprintf(stderr, "pvwatch: out of memory while connecting\n");
        return 1;
    }
}
