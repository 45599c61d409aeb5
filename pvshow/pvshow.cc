// pvshow CHANNEL [VALUE]: reads a PV and prints it with its alarm state; with
// VALUE, writes it as text, reads the PV back and prints it again.
#include <exception>
#include <iostream>

#include "zuvodAV.h"

namespace {

void printValueLine(const zuvodAV& pv) {
    std::cout << pv << " SEVR=" << pv.alarmSeverity() << " STAT=" << pv.alarmStatus() << std::endl;
}

int printError(const char* text) {
    std::cout << "\nError: " << text << std::endl;
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    try {
        zuvodAV pv(argc > 1 ? argv[1] : nullptr, caTypeNative);
        pv.get(2.0);
        printValueLine(pv);
        if (argc == 3) {
            pv.put(argv[2], 0.0);
            pv.get(2.0);
            printValueLine(pv);
        }
    } catch (const std::exception& e) {
        return printError(e.what());
    } catch (const epicsExceptionOutOfMemory&) {
        // The library's own types carry no text; a failure here is not the
        // channel's answer, so the exit status says so.
        printError("zuvodAV: out of memory while connecting");
        return 1;
    }
    return 0;
}
