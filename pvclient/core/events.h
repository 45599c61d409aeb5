// The core's side of the kinds' interface (channel.h): what a kind tells the
// core, applied to the PV's own state, in one place for every kind; and the
// table's openers (kinds.cc), which make a PV's channel in its room.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_EVENTS_H
#define ZUVODAV_EVENTS_H

#include "core/channel.h"
#include "core/pvstate.h"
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
        return {zuvodav::state(pv).usedDatatype, zuvodav::state(pv).data, zuvodav::state(pv).info,
                zuvodav::state(pv).dataElements, zuvodav::state(pv).lastReplyElements};
    }
    Channel& channelOf(zuvodAV& pv) override;
    bool grow(zuvodAV& pv, unsigned long count) override;
    void stored(zuvodAV& pv, unsigned long count) override;
    void readFailed(zuvodAV& pv, int status) override;
    bool readArrived(zuvodAV& pv) override { return zuvodav::state(pv).readArrived(pv); }
    void readAnswered(zuvodAV& pv) override { zuvodav::state(pv).readCompleted(pv); }
    void written(zuvodAV& pv, int status) override { zuvodav::state(pv).writeAnswered(pv, status); }
    void writeRefused(zuvodAV& pv, int status) override {
        zuvodav::state(pv).putStatus = static_cast<epicsInt16>(status);
    }
    unsigned subscribed(const zuvodAV& pv) override { return zuvodav::state(pv).eventMask; }
    bool updateArriving(zuvodAV& pv) override;
    bool updated(zuvodAV& pv, bool valid) override;
    bool controlWanted(const zuvodAV& pv) override {
        const PvState& s = zuvodav::state(pv);
        return s.controlWanted && s.info;
    }
    void controlAsked(zuvodAV& pv, bool sent) override {
        PvState& s = zuvodav::state(pv);
        s.controlWanted = false;
        if (sent)
            s.controlPending = true;
    }
    void controlArrived(zuvodAV& pv) override;
    bool propertiesChanged(zuvodAV& pv) override;
    void lost(zuvodAV& pv, unsigned long count) override { zuvodav::state(pv).lostUpdates += count; }
    unsigned short& circuit(zuvodAV& pv) override { return zuvodav::state(pv).circuit; }

private:
    static void openInstance(zuvodAV& pv, ChannelKind& kind, const char* name, const char* rest);
    // The name as given, kept by the context; the PV is released when it cannot be.
    static void keepGivenName(zuvodAV& pv, caContext& context, const char* name);
};

} // namespace zuvodav

#endif // ZUVODAV_EVENTS_H
