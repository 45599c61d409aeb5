// Channels of a kind loaded apart from the library (channel.h): pvAccess,
// loaded at the first "pva://" name, so that a program that names none never
// loads pvAccess' libraries nor starts its client.  The core's side of the
// interface, and the PV's reference to such a channel.
#include "kinds.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <mutex>
#include <new>

#include <db_access.h>

#include "channel.h"
#include "kindload.h"
#include "pvimpl.h"

namespace zuvodav {

// What a kind tells the core, applied to the PV's own state.
class CoreEvents final : public ChannelEvents {
public:
    bool sizeAtConnection(zuvodAV& pv, caDatatype nativeType, unsigned long count) override {
        caContext* context = caContext::of(&pv);
        return context && pv.sizeAtConnection(*context, nativeType, count);
    }
    bool connected(zuvodAV& pv, bool sized) override {
        caContext* context = caContext::of(&pv);
        if (!context)
            return false;
        zuvodAV* p = &pv;
        caContext::Watch watch(*context, p, false);
        context->runEvent([p, context, sized] { p->connected(*context, sized); });
        return watch.kept();
    }
    bool disconnected(zuvodAV& pv) override {
        // Reads and writes outstanding end with the connection (a list
        // read's too), then the down event runs.
        pv.endReads(ECA_DISCONN);
        pv.endWrites(ECA_DISCONN);
        caContext* context = caContext::of(&pv);
        return context && zuvodAV::runDownEvent(*context, &pv);
    }
    BufferView buffers(zuvodAV& pv) override {
        return {pv.usedDatatype, pv.data, pv.info, pv.dataElements, pv.lastReplyElements};
    }
    bool grow(zuvodAV& pv, unsigned long count) override {
        std::vector<char> control;
        if (pv.info) {
            const char* at = static_cast<const char*>(pv.info);
            control.assign(at, at + dbr_size[controlRequestType(pv.usedDatatype)]);
        }
        if (!pv.sizeBuffers(count)) {
            if (caContext* context = caContext::of(&pv))
                context->park(std::make_exception_ptr(epicsExceptionOutOfMemory()));
            return false;
        }
        if (pv.info && !control.empty())
            std::memcpy(pv.info, control.data(), control.size());
        return true;
    }
    void stored(zuvodAV& pv, unsigned long count) override {
        int type = valueRequestType(pv.usedDatatype);
        // elements past a shorter reply read as zero
        if (count < pv.lastReplyElements)
            std::memset(static_cast<char*>(pv.data) + dbr_size_n(type, count), 0,
                        dbr_size_n(type, pv.lastReplyElements) - dbr_size_n(type, count));
        pv.lastReplyElements = static_cast<epicsUInt32>(count); // no more than the buffer holds
        pv.readingValid = true;
        pv.status = ECA_NORMAL;
    }
    void readFailed(zuvodAV& pv, int status) override {
        pv.status = static_cast<epicsInt16>(status);
        pv.readingValid = false;
    }
    bool readArrived(zuvodAV& pv) override { return pv.readArrived(); }
    void readAnswered(zuvodAV& pv) override { pv.readCompleted(); }
    void written(zuvodAV& pv, int status) override { pv.writeAnswered(status); }
    bool subscribed(const zuvodAV& pv) override { return pv.eventMask != 0; }
    bool updated(zuvodAV& pv, bool valid) override {
        if (!valid)
            pv.readingValid = false;
        caContext* context = caContext::of(&pv);
        if (!context)
            return false;
        zuvodAV* p = &pv;
        caContext::Watch watch(*context, p, false);
        context->runEvent([p] { p->valueChangedEvent(); });
        return watch.kept();
    }
};

CoreEvents core;

ChannelEvents& coreEvents() { return core; }

namespace {

#ifdef ZUVODAV_PVA_KIND
// A channel of a kind loaded apart, in the PV's room: the kind's own object,
// which the kind made and ends, held by its address.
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

private:
    ~ChannelRef() = default;
    Channel* to;
};
#endif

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
            std::vector<std::string> folders =
                kindFolders(static_cast<const void*>(&core), ZUVODAV_BUILD_TREE, ZUVODAV_BUILD_KIND_DIR);
            entry = reinterpret_cast<KindEntry>(
                loadKind("pvAccess", ZUVODAV_PVA_KIND, ZUVODAV_KIND_ENTRY, folders));
            return entry;
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    }
    throw std::runtime_error("zuvodAV::link: " + failure);
}

// The context's instance of the kind, made at its first channel.
ChannelKind& kindOf(caContext& context) {
    if (!context.kind) {
        context.kind = loadPva()(kindInterfaceVersion, core);
        if (!context.kind)
            throw std::runtime_error("zuvodAV::link: pvAccess could not be loaded: its library is not of "
                                     "this version of the library");
    }
    return *context.kind;
}
#endif

} // namespace

} // namespace zuvodav

// ---------------------------------------------------------------------------
// The PV's channel of such a kind

void zuvodAV::openKind(zuvodav::caContext& context, const char* channelName) {
#ifdef ZUVODAV_PVA_KIND
    static_assert(sizeof(zuvodav::ChannelRef) <= sizeof channelRoom, "the PV's room holds the reference");
    zuvodav::ChannelKind& kind = zuvodav::kindOf(context);
    // its callbacks find the context through the PV from the start
    owner = &context;
    try {
        new (channelRoom) zuvodav::ChannelRef(kind.open(*this, channelName));
    } catch (const std::bad_alloc&) {
        owner = nullptr;
        throw epicsExceptionOutOfMemory();
    } catch (...) {
        owner = nullptr;
        throw;
    }
#else
    (void)context;
    (void)channelName;
    throw std::invalid_argument("zuvodAV::link: pvAccess is not available in this build");
#endif
}
