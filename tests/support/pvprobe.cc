// pvprobe: one PV of the class library, driven line by line from standard
// input, so that a test can put a server fault between any two steps.
//
//   link NAME [TYPE]
//                  link the PV (the constructor's way), TYPE a name of
//                  dataTypeStrings ("DOUBLE") or a number; native by default
//   wait SECONDS   waitForConnect for this PV; prints "state STATE"
//   get SECONDS    get; prints "value NAME = VALUE SEVR", with " (stale: WHY)"
//                  when the read failed, or "error TEXT"
//   put TEXT SECONDS
//                  put as text; prints "put done" or "error TEXT"
//   getpvs SECONDS getPVs of this PV; prints "faults N"
//   number         toDouble(0); prints "number X", or "no data", "invalid
//                  conversion", "out of bounds"
//   pend SECONDS   processes events for that long
//   unlink         unlink the PV
//   subscribe      subscribe the PV; each update prints "event update VALUE"
//   exiton up|update STATUS
//                  the next connection (or update) event ends the program
//                  with exit(STATUS), from inside the event
//   fork SECONDS   a child of fork() tries a get of SECONDS, prints "child
//                  value ..." or "child error TEXT", and exits; the parent
//                  prints "child exit STATUS"
//   quit           end
// Connection events are printed as they happen: "event up TYPE", "event down".
// Each command ends with "ok" after its output.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "commands.h"
#include "zuvodAV.h"

namespace {

class ProbePV : public zuvodAV {
public:
    ProbePV() : zuvodAV(nullptr, caTypeNative) {}
    void connectionUpEvent() override {
        std::cout << "event up " << datatypeStr() << std::endl;
        if (exitOnUp >= 0)
            std::exit(exitOnUp);
    }
    void connectionDownEvent() override { std::cout << "event down" << std::endl; }
    void valueChangedEvent() override {
        std::cout << "event update " << toStr(1, 0) << std::endl;
        if (exitOnUpdate >= 0)
            std::exit(exitOnUpdate);
    }
    int exitOnUp = -1;
    int exitOnUpdate = -1;
};

void step(ProbePV& pv, const std::string& command, std::istringstream& args) {
    double seconds = 0.0;
    if (command == "link") {
        std::string name, typeName;
        args >> name >> typeName;
        int type = caTypeNative;
        for (int known = 0; known <= caTypeNative; ++known)
            if (typeName == zuvodAV::dataTypeStrings[known])
                type = known;
        if (!typeName.empty() && type == caTypeNative && typeName != "UNDEFINED")
            type = std::stoi(typeName);
        pv.link(name.c_str(), static_cast<caDatatype>(type));
    } else if (command == "wait" && args >> seconds) {
        zuvodAV::waitForConnect(seconds, &pv);
        std::cout << "state " << pv.connectionStateStr() << std::endl;
    } else if (command == "get" && args >> seconds) {
        pv.get(seconds);
        std::cout << "value " << pv << ' ' << pv.alarmSeverity();
        if (pv.requestStatus() != ECA_NORMAL)
            std::cout << " (stale: " << ca_message(pv.requestStatus()) << ')';
        std::cout << std::endl;
    } else if (command == "put") {
        std::string text;
        if (!(args >> text >> seconds))
            throw std::invalid_argument("pvprobe: put TEXT SECONDS");
        pv.put(text.c_str(), seconds);
        std::cout << "put done" << std::endl;
    } else if (command == "getpvs" && args >> seconds) {
        std::cout << "faults " << zuvodAV::getPVs(seconds, pv, nullptr) << std::endl;
    } else if (command == "number") {
        try {
            double value = pv.toDouble(0);
            std::cout << "number " << value << std::endl;
        } catch (const epicsExceptionNoData&) {
            std::cout << "no data" << std::endl;
        } catch (const epicsExceptionInvalidConversion&) {
            std::cout << "invalid conversion" << std::endl;
        } catch (const epicsExceptionOutOfBounds&) {
            std::cout << "out of bounds" << std::endl;
        }
    } else if (command == "pend" && args >> seconds) {
        // libca's own wait, as a program on plain libca waits; pvAccess'
        // arrivals run only in the library's waiting calls
        if (std::strncmp(pv.name(), "pva://", 6) == 0)
            zuvodAV::pendEvents(seconds);
        else
            ca_pend_event(seconds);
    } else if (command == "unlink") {
        pv.unlink();
    } else if (command == "subscribe") {
        pv.subscribe();
    } else if (command == "exiton") {
        std::string which;
        int code = 0;
        if (!(args >> which >> code) || (which != "up" && which != "update"))
            throw std::invalid_argument("pvprobe: exiton up|update STATUS");
        (which == "up" ? pv.exitOnUp : pv.exitOnUpdate) = code;
    } else if (command == "fork" && args >> seconds) {
        std::cout.flush();
        pid_t child = ::fork();
        if (child < 0)
            throw std::runtime_error("pvprobe: fork failed");
        if (child == 0) {
            try {
                pv.get(seconds);
                std::cout << "child value " << pv << std::endl;
            } catch (const std::exception& e) {
                std::cout << "child error " << e.what() << std::endl;
            }
            std::exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        std::cout << "child exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))
                  << std::endl;
    } else {
        throw std::invalid_argument("pvprobe: unknown command: " + command);
    }
}

} // namespace

int main() {
    ProbePV pv;
    runCommands([&pv](const std::string& command, std::istringstream& args) { step(pv, command, args); });
    return 0;
}
