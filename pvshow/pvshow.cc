// pvshow CHANNEL [VALUE]: reads a PV and prints it with its alarm state; with
// VALUE, writes it as text, waits until the server has processed the write,
// reads the PV back and prints it again.  A pvAccess structure of none of the
// normative shapes is printed as pvget prints it, one line per field.  Every
// error is printed in one form and ends the program with status 1.
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tools/output.h"
#include "zuvodAV.h"

namespace {

void printValueLine(const zuvodAV& pv) {
    // a structure of none of the normative shapes: its fields, as pvget prints them
    if (pv.fieldCount() > 0)
        std::cout << pv.name() << ' ' << pv.structureText() << std::flush;
    else
        std::cout << pv << " SEVR=" << pv.alarmSeverity() << " STAT=" << pv.alarmStatus() << std::endl;
}

void printError(const std::string& text) { std::cout << "\nError: " << text << std::endl; }

// A read whose reply did not come, or came refused: its value is not current.
bool readFailed(const zuvodAV& pv) {
    if (pv.requestStatus() == ECA_NORMAL)
        return false;
    printError(std::string("zuvodAV::get: ") + pv.name() + ": " + ca_message(pv.requestStatus()));
    return true;
}

// The server's reason, as the library's exception gives it ("... refused
// the write: REASON"): over pvAccess its own words, not a status's text.
std::string refusalReason(const char* what, int writeStatus) {
    static const char marker[] = " refused the write: ";
    const char* at = std::strstr(what, marker);
    return at ? std::string(at + sizeof marker - 1) : std::string(ca_message(writeStatus));
}

void usage() { std::cerr << "usage: pvshow CHANNEL [VALUE]" << std::endl; }

} // namespace

int main(int argc, char* argv[]) {
    // A closed standard output ends the program here: the first socket would take its number.
    if (zuvodav::outputFailed("pvshow"))
        return 1;
    if (argc < 2)
        usage(); // the read below says what is missing, as it always has
    try {
        zuvodAV pv(argc > 1 ? argv[1] : nullptr, caTypeNative);
        pv.get(2.0);
        if (readFailed(pv))
            return 1;
        printValueLine(pv);
        // Nobody would see the write's trace and result: none is made.
        if (zuvodav::outputFailed("pvshow"))
            return 1;
        if (argc > 3) {
            // Only one value can be written: none of several is guessed at.
            std::cerr << "pvshow: more than one value given: nothing written" << std::endl;
            usage();
            return 1;
        }
        if (argc == 3) {
            // Checked here to keep put()'s text: the read showed it connected.
            if (!pv.hasWriteAccess())
                throw std::runtime_error(std::string("zuvodAV::put: ") + pv.name() + " not writable");
            // With completion: the read-back then shows what the server holds
            // now, also through a gateway that answers reads from its cache.
            bool refused = false;
            std::string reason;
            try {
                pv.putWait(argv[2], 2.0);
            } catch (const std::runtime_error& e) {
                if (pv.writeStatus() == ECA_NORMAL || pv.connectionState() != cs_conn)
                    throw; // not the server's refusal
                refused = true;
                reason = refusalReason(e.what(), pv.writeStatus());
            }
            pv.get(2.0);
            if (refused)
                printError(std::string("zuvodAV::put: ") + pv.name() + " refused the write: " + reason);
            if (readFailed(pv))
                return 1;
            printValueLine(pv);
            if (refused)
                return 1;
        }
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    } catch (const epicsExceptionOutOfMemory&) {
        printError("zuvodAV: out of memory while connecting");
        return 1;
    }
    return zuvodav::outputFailed("pvshow") ? 1 : 0;
}
