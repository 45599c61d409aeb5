// The table of kinds (kinds.h), the core's side of the kinds' interface
// (channel.h), and the PV's reference to a channel of a kind with an
// instance per context: pvAccess, loaded apart at the first "pva://" name, so
// that a program that names none never loads pvAccess' libraries nor starts
// its client; and the PVs of the process itself (loc/local.h).
#include "core/kinds.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <mutex>
#include <new>

#include <db_access.h>

#include "ca/cachannel.h"
#include "core/channel.h"
#include "core/events.h"
#include "core/kindload.h"
#include "core/pvimpl.h"
#include "loc/local.h"

namespace zuvodav {

namespace {

// A channel of a kind with an instance of its own, in the PV's room: the
// kind's own object, which the kind made and ends, held by its address.
class ChannelRef final : public Channel {
public:
    explicit ChannelRef(Channel* channel) : to(channel) {}
    void close(zuvodAV& pv) override {
        to->close(pv);
        this->~ChannelRef();
    }
    const char* name() const override { return to->name(); }
    channel_state state() const override { return to->state(); }
    unsigned long elementCount() const override { return to->elementCount(); }
    bool readAccess() const override { return to->readAccess(); }
    bool writeAccess() const override { return to->writeAccess(); }
    bool readOnFirstReply() override { return to->readOnFirstReply(); }
    bool readWaitsForFirstReply() const override { return to->readWaitsForFirstReply(); }
    int read(zuvodAV& pv, bool forList) override { return to->read(pv, forList); }
    const char* noValueText() const override { return to->noValueText(); }
    std::string convertible(const void* values, unsigned long count, caDatatype type) override {
        return to->convertible(values, count, type);
    }
    int write(zuvodAV& pv, const void* values, unsigned long count, caDatatype type,
              bool completion) override {
        return to->write(pv, values, count, type, completion);
    }
    bool answersEveryWrite() const override { return to->answersEveryWrite(); }
    const std::string& writeAnswer() const override { return to->writeAnswer(); }
    void subscribe(zuvodAV& pv, bool renew) override { to->subscribe(pv, renew); }
    void unsubscribe(zuvodAV& pv) override { to->unsubscribe(pv); }
    const WholeStructure* whole() const override { return to->whole(); }
    std::string writeTo(const std::string& path) override { return to->writeTo(path); }

private:
    ~ChannelRef() = default;
    Channel* to;
};

#ifdef ZUVODAV_PVA_KIND
#ifndef ZUVODAV_BUILD_TREE
#define ZUVODAV_BUILD_TREE ""
#define ZUVODAV_BUILD_KIND_DIR ""
#endif

// The kind's entry, loaded once for every thread's context; where it is
// looked for, kindload.h says.  A failure stays: every later link says it.
KindEntry loadPva() {
    static std::mutex loading;
    static KindEntry entry = nullptr;
    static std::string failure;
    std::lock_guard<std::mutex> lock(loading);
    if (entry)
        return entry;
    if (failure.empty()) {
        try {
            std::vector<std::string> folders = kindFolders(static_cast<const void*>(&coreEvents()),
                                                           ZUVODAV_BUILD_TREE, ZUVODAV_BUILD_KIND_DIR);
            entry = reinterpret_cast<KindEntry>(
                loadKind("pvAccess", ZUVODAV_PVA_KIND, ZUVODAV_KIND_ENTRY, folders));
            return entry;
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    }
    throw std::runtime_error("zuvodAV::link: " + failure);
}

ChannelKind* makePva(ChannelEvents& events, Wakeup& wakeup) {
    ChannelKind* kind = loadPva()(kindInterfaceVersion, events, wakeup);
    if (!kind)
        throw std::runtime_error("zuvodAV::link: pvAccess could not be loaded: its library is not of "
                                 "this version of the library");
    return kind;
}
#endif

ChannelKind* makeLoc(ChannelEvents&, Wakeup& wakeup) { return newLocalKind(wakeup); }

} // namespace

ChannelKind& kindInstance(caContext& context, unsigned slot,
                          ChannelKind* (*make)(ChannelEvents& core, Wakeup& wakeup)) {
    if (!context.kinds[slot]) {
        if (!context.waker.open())
            throw std::runtime_error("zuvodAV::link: no pipe for the wake-ups of its kind's threads");
        context.kinds[slot] = make(coreEvents(), context.waker);
        context.anyKind = true;
    }
    return *context.kinds[slot];
}

// ---------------------------------------------------------------------------
// The table

void CoreEvents::openCa(zuvodAV& pv, caContext& context, const char* name, const char* rest) {
    CaChannel::open(zuvodav::state(pv).channelRoom, pv, rest);
    // libca holds the name without its prefix: the few names that say
    // "ca://" cost no PV any room
    if (rest != name)
        keepGivenName(pv, context, name);
    zuvodav::state(pv).connectsApart = true;
}

void CoreEvents::keepGivenName(zuvodAV& pv, caContext& context, const char* name) {
    // kept by the context, for the channels that do not keep the name as given
    try {
        context.keepGivenName(&pv, name);
    } catch (const std::bad_alloc&) {
        zuvodav::state(pv).channel().close(pv);
        throw epicsExceptionOutOfMemory();
    }
    zuvodav::state(pv).prefixed = true;
}

void CoreEvents::openInstance(zuvodAV& pv, ChannelKind& kind, const char* name, const char* rest) {
    static_assert(sizeof(ChannelRef) <= sizeof zuvodav::state(pv).channelRoom,
                  "the PV's room holds the reference");
    void* room = zuvodav::state(pv).channelRoom;
    try {
        Channel* channel = kind.open(pv, name, rest, room, sizeof zuvodav::state(pv).channelRoom);
        if (channel != room)
            new (room) ChannelRef(channel);
    } catch (const std::bad_alloc&) {
        throw epicsExceptionOutOfMemory();
    }
}

void CoreEvents::openPva(zuvodAV& pv, caContext& context, const char* name, const char* rest) {
#ifdef ZUVODAV_PVA_KIND
    openInstance(pv, kindInstance(context, pvaSlot, makePva), name, rest);
#else
    (void)pv;
    (void)context;
    (void)name;
    (void)rest;
    throw std::invalid_argument("zuvodAV::link: pvAccess is not available in this build");
#endif
}

void CoreEvents::openLoc(zuvodAV& pv, caContext& context, const char* name, const char* rest) {
    openInstance(pv, kindInstance(context, locSlot, makeLoc), name, rest);
    keepGivenName(pv, context, name); // the channel in the room has no room for it
}

namespace {
const NamedKind kindTable[] = {
    {"ca://", 5, CoreEvents::openCa},
    {"pva://", 6, CoreEvents::openPva},
    {"loc://", 6, CoreEvents::openLoc},
    {"", 0, CoreEvents::openCa}, // no prefix: Channel Access, last
};
} // namespace

SplitName splitName(const char* name) {
    for (const NamedKind& kind : kindTable)
        if (std::strncmp(name, kind.prefix, kind.length) == 0)
            return SplitName{&kind, name + kind.length};
    return SplitName{&kindTable[3], name}; // not reached: the last matches every name
}

} // namespace zuvodav
