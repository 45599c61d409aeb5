// The core's side of the kinds' interface (channel.h): what a kind tells the
// core, applied to the PV's own state, in one place for every kind; and the
// table's openers (kinds.cc), which make a PV's channel in its room.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_EVENTS_H
#define ZUVODAV_EVENTS_H

#include "channel.h"
#include "zuvodAV.h"

namespace zuvodav {

class caContext;

class CoreEvents final : public ChannelEvents {
public:
    static void openCa(zuvodAV& pv, caContext& context, const char* name, const char* rest);
    static void openPva(zuvodAV& pv, caContext& context, const char* name, const char* rest);
    static void openLoc(zuvodAV& pv, caContext& context, const char* name, const char* rest);

    bool sizeAtConnection(zuvodAV& pv, caDatatype nativeType, unsigned long count) override;
    bool connected(zuvodAV& pv, bool sized) override;
    bool disconnected(zuvodAV& pv) override;
    BufferView buffers(zuvodAV& pv) override {
        return {pv.usedDatatype, pv.data, pv.info, pv.dataElements, pv.lastReplyElements};
    }
    Channel& channelOf(zuvodAV& pv) override;
    bool grow(zuvodAV& pv, unsigned long count) override;
    void stored(zuvodAV& pv, unsigned long count) override;
    void readFailed(zuvodAV& pv, int status) override;
    bool readArrived(zuvodAV& pv) override { return pv.readArrived(); }
    void readAnswered(zuvodAV& pv) override { pv.readCompleted(); }
    void written(zuvodAV& pv, int status) override { pv.writeAnswered(status); }
    void writeRefused(zuvodAV& pv, int status) override { pv.putStatus = static_cast<epicsInt16>(status); }
    unsigned subscribed(const zuvodAV& pv) override { return pv.eventMask; }
    bool updateArriving(zuvodAV& pv) override;
    bool updated(zuvodAV& pv, bool valid) override;
    bool takeControlRequest(zuvodAV& pv) override;
    void controlAsked(zuvodAV& pv) override { pv.controlPending = true; }
    void controlArrived(zuvodAV& pv) override;
    unsigned short& circuit(zuvodAV& pv) override { return pv.circuit; }

private:
    static void openInstance(zuvodAV& pv, ChannelKind& kind, const char* name, const char* rest);
};

} // namespace zuvodav

#endif // ZUVODAV_EVENTS_H
