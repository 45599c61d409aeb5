// The Channel Access kind of channel (channel.h): libca's channel and its
// subscription, in room that the PV keeps for them, so that a Channel Access
// PV costs no allocation of its own.  libca calls back with the PV, inside
// the caller's waits; the channel tells the core what happened through the
// same interface as every kind (ChannelEvents), its replies copied into the
// PV's buffers, whose format (DBR_) they arrive in.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_CACHANNEL_H
#define ZUVODAV_CACHANNEL_H

#include <string>

#include <cadef.h>

#include "core/channel.h"
#include "zuvodAV.h"

namespace zuvodav {

class caContext;

class CaChannel final : public Channel {
public:
    // Asks libca for the channel of `name` (without a "ca://" prefix) in
    // `room`, the PV's room for it.  Throws what link() throws; the room then
    // holds nothing.
    static void open(void* room, zuvodAV& pv, const char* name);

    void close(zuvodAV& pv) override;
    const char* name() const override { return ca_name(id); }
    channel_state state() const override { return ca_state(id); }
    unsigned long elementCount() const override { return ca_element_count(id); }
    bool readAccess() const override { return ca_read_access(id) != 0; }
    bool writeAccess() const override { return ca_write_access(id) != 0; }
    // The type is known at the connection, before any reply.
    bool readOnFirstReply() override { return false; }
    bool readWaitsForFirstReply() const override { return false; }
    int read(zuvodAV& pv, bool forList) override;
    const char* noValueText() const override { return ""; }
    // libca converts every plain type; what the server cannot take it refuses.
    std::string convertible(const void*, unsigned long, caDatatype) override { return std::string(); }
    int write(zuvodAV& pv, const void* values, unsigned long count, caDatatype type,
              bool completion) override;
    // A plain write is answered only by a refusal (libca's exception handler).
    bool answersEveryWrite() const override { return false; }
    // libca's text of the status says it all.
    const std::string& writeAnswer() const override;
    void subscribe(zuvodAV& pv, bool renew) override;
    void unsubscribe(zuvodAV& pv) override;

private:
    explicit CaChannel(chid channel) : id(channel), subscription(nullptr) {}
    ~CaChannel() = default;

    static void connectCallback(connection_handler_args args);
    static void controlCallback(event_handler_args args);
    static void readCallback(event_handler_args args);
    static void putCallback(event_handler_args args);
    static void updateCallback(event_handler_args args);
    static void propertyCallback(event_handler_args args);

    void connectionUp(zuvodAV& pv);
    // A read's or an update's reply, copied into the value buffer when it
    // fits the buffer as it is now (not one asked for before a reconnection
    // with another type or count): a good reading.
    static bool storeReply(zuvodAV& pv, const event_handler_args& args);
    // Units, precision and states, once per connection, with read access.
    void askControl(zuvodAV& pv);
    // The value's subscription, and with DBE_PROPERTY in the mask a second one
    // of the control information (DBR_CTRL_) that the server sends at each
    // change of a property: the event of the value's type does not carry them.
    void startSubscription(zuvodAV& pv);
    void endSubscription(zuvodAV& pv);
    static evid* propertySubscription(zuvodAV& pv);

    chid id;
    // The subscription while one is made; it has the buffer's type.
    evid subscription;
};

} // namespace zuvodav

#endif // ZUVODAV_CACHANNEL_H
