// pvtrace CHANNEL [VALUE]: shows a PV before and after its first read, with the
// connection events that arrive while the program waits, its value as floating
// point and as unsigned 32-bit integer, and with VALUE, writes it as text.
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "tools/output.h"
#include "zuvodAV.h"

class myPV : public zuvodAV {
public:
    myPV(const char* channelName, caDatatype preferredDatatype) : zuvodAV(channelName, preferredDatatype) {}

    void connectionUpEvent() override {
        std::cout << name() << " connected, datatype = " << datatype() << std::endl;
    }
    void connectionDownEvent() override { std::cout << name() << " disconnected" << std::endl; }
};

namespace {

void printSnapshot(const char* heading, const myPV& pv) {
    std::cout << heading << pv << " " << pv.alarmSeverity() << " " << pv.alarmStatus() << std::endl;
}

// Truncated toward zero to 64 bits, low 32 bits kept; 0 where no 64-bit
// integer holds the value (NaN, magnitudes of 2^63 and more).
std::uint32_t toUnsigned32(double value) {
    if (std::isnan(value) || std::fabs(value) >= 9223372036854775808.0)
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

} // namespace

int main(int argc, char* argv[]) {
    // A closed standard output ends the program here: the first socket would take its number.
    if (zuvodav::outputFailed("pvtrace"))
        return 1;
    // The library's own exception types have no text; say what they mean here.
    std::string failure;
    try {
        myPV pv(argc > 1 ? argv[1] : nullptr, caTypeNative);
        try {
            printSnapshot("before get: ", pv);
            zuvodAV::getPVs(2.0, pv, static_cast<zuvodAV*>(nullptr));
            printSnapshot("after get: ", pv);
            // Converted before anything is printed: a failed conversion leaves no half line.
            double value = pv;
            std::cout << pv.name() << " = " << value << std::endl;
            value = pv;
            std::cout << pv.name() << " = " << toUnsigned32(value) << std::endl;
            // Nobody would see the write's trace: none is made.
            if (zuvodav::outputFailed("pvtrace"))
                return 1;
            if (argc == 3) {
                pv.put(argv[2], 0.0);
                // A refusal comes back in a later waiting call; replies come
                // in order, so one read behind the write is enough to hear of
                // it.  Without read access nothing would be heard either way.
                if (pv.hasReadAccess())
                    pv.get(2.0);
                if (pv.writeStatus() != ECA_NORMAL)
                    failure = std::string("zuvodAV::put: ") + pv.name() +
                              " refused the write: " + pv.writeStatusText();
            }
        } catch (const epicsExceptionNoData&) {
            if (pv.connectionState() == cs_conn && pv.requestStatus() != ECA_NORMAL)
                failure = std::string("pvtrace: ") + pv.name() +
                          " has no valid reading: " + ca_message(pv.requestStatus());
            else if (*pv.name())
                failure = std::string("pvtrace: ") + pv.name() + " has no value: " + pv.connectionStateStr();
            else
                failure = "pvtrace: no value: no channel name given";
        } catch (const epicsExceptionInvalidConversion&) {
            failure = std::string("pvtrace: ") + pv.name() + " has no numeric value: its datatype is " +
                      pv.datatypeStr();
        } catch (const epicsExceptionOutOfBounds&) {
            failure = std::string("pvtrace: ") + pv.name() + " has no elements";
        }
    } catch (const std::exception& e) {
        std::cout << "\n" << e.what() << std::endl;
        return 1;
    } catch (const epicsExceptionOutOfMemory&) {
        failure = "pvtrace: out of memory while connecting";
    }
    if (!failure.empty()) {
        std::cout << "\n" << failure << std::endl;
        return 1;
    }
    return zuvodav::outputFailed("pvtrace") ? 1 : 0;
}
