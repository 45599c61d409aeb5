// The loc:// kind: see local.h.
#include "loc/local.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <caeventmask.h>
#include <db_access.h>
#include <epicsTime.h>

#include "core/context.h"
#include "core/format.h"
#include "core/handover.h"
#include "core/kinds.h"
#include "core/names.h"
#include "core/pvstate.h"
#include "loc/values.h"

namespace zuvodav {

namespace {

class LocalKind;

// A record's lock: held for a copy of its value at most, so a waiter spins
// (yielding) rather than sleeps, and the lock sits in the value's cache line.
class RecordLock {
public:
    void lock() {
        while (held.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { held.clear(std::memory_order_release); }

private:
    std::atomic_flag held = ATOMIC_FLAG_INIT;
};

// The one value of a name, shared by every PV of the process linked to it.
// What a read takes (the lock, the type, the value of a scalar, its count and
// stamp) comes first, in one cache line: a list read of many such PVs
// touches one line of each record.
struct alignas(64) LocalRecord {
    LocalRecord(std::string n, caDatatype t, unsigned long c) : type(t), capacity(c), name(std::move(n)) {
        if (capacity > 1)
            array.assign(capacity * dbr_value_size[type], '\0');
    }
    // Under the lock: the value, and the PVs that follow it, each with its
    // context's kind, whose hand-over takes its updates.
    RecordLock lock;
    const caDatatype type;
    unsigned long count = 1; // elements written last (an array's may be fewer)
    epicsTimeStamp stamp = {};
    char scalar[MAX_STRING_SIZE] = {}; // a scalar's value (DOUBLE, LONG or STRING)
    const unsigned long capacity;      // elements
    std::vector<char> array;           // an array's values
    const std::string name;            // "loc://NAME"
    std::vector<std::pair<zuvodAV*, LocalKind*>> followers;

    char* values() { return capacity > 1 ? array.data() : scalar; }
};
using RecordGuard = std::lock_guard<RecordLock>;

// The names of the process: each defined by its first link, kept for the
// process' lifetime (a value written stays for the next link).  Never freed:
// a thread may still link at the process' end.
struct Registry {
    std::mutex lock;
    std::unordered_map<std::string, std::unique_ptr<LocalRecord>> records;
};
Registry& registry() {
    static Registry* names = new Registry;
    return *names;
}

const char* typeText(caDatatype type) { return zuvodAV::dataTypeStrings[type]; }

// The record of a definition, made when new; throws when an earlier link
// defined the name otherwise (a bare name takes whatever is there).
LocalRecord* recordOf(const LocalDefinition& d, const char* given) {
    Registry& names = registry();
    std::lock_guard<std::mutex> guard(names.lock);
    auto found = names.records.find(d.name);
    if (found != names.records.end()) {
        LocalRecord& r = *found->second;
        if (d.defined && (r.type != d.type || r.capacity != d.count))
            throw std::invalid_argument("zuvodAV::link: " + shownName(given) + ": \"" + shownName(r.name) +
                                        "\" is defined already, as " + std::to_string(r.capacity) + " " +
                                        typeText(r.type));
        return &r;
    }
    std::unique_ptr<LocalRecord> made(new LocalRecord("loc://" + d.name, d.type, d.count));
    if (d.defined)
        std::memcpy(made->values(), d.values.data(), d.count * dbr_value_size[d.type]);
    made->count = d.count;
    epicsTimeGetCurrent(&made->stamp);
    return names.records.emplace(d.name, std::move(made)).first->second.get();
}

// What a PV's context gets from the PV's own thread or another's.
struct LocalArrival {
    bool connection = false; // the connection, else an update
    std::vector<char> values;
    unsigned long count = 0;
    epicsTimeStamp stamp = {};
};

// The kind's instance for a context: the hand-over of its PVs' connections and updates.
class LocalKind final : public ChannelKind {
public:
    explicit LocalKind(Wakeup& w) : arrivals(w) {}
    Channel* open(zuvodAV& pv, const char* name, const char* rest, void* room, std::size_t roomSize) override;
    bool run() override;
    void shutdown() override { delete this; }

    Handover<zuvodAV, LocalArrival> arrivals;
};

// One PV's link to its record, in the PV's own room for its channel: a read
// goes from the PV to the record with nothing in between.
class LocalLink final : public Channel {
public:
    explicit LocalLink(LocalRecord& r) : record(&r) {}
    void close(zuvodAV& pv) override {
        unfollow(pv);
        this->~LocalLink();
    }
    // The name without its definition: the core keeps the name as given.
    const char* name() const override { return record->name.c_str(); }
    channel_state state() const override { return state_; }
    unsigned long elementCount() const override { return record->capacity; }
    bool readAccess() const override { return state_ == cs_conn; }
    bool writeAccess() const override { return state_ == cs_conn; }
    bool readOnFirstReply() override { return false; }
    bool readWaitsForFirstReply() const override { return false; }
    int read(zuvodAV& pv, bool) override;
    const void* answeredFrom() const override { return record; }
    const char* noValueText() const override { return ""; }
    std::string convertible(const void* values, unsigned long count, caDatatype type) override {
        if (count == 0 || count > record->capacity)
            return std::string(); // write() refuses the count, as libca does
        std::vector<char> scratch(count * dbr_value_size[record->type]);
        return convertValues(type, values, count, record->type, scratch.data());
    }
    int write(zuvodAV& pv, const void* values, unsigned long count, caDatatype type,
              bool completion) override;
    // Every write is answered, at once.
    bool answersEveryWrite() const override { return true; }
    const std::string& writeAnswer() const override { return noWords; }
    void subscribe(zuvodAV& pv, bool) override { follow(pv); }
    void unsubscribe(zuvodAV& pv) override { unfollow(pv); }

    // On the PV's own thread: what its context's hand-over brings.
    void apply(zuvodAV& pv, LocalArrival& a);

private:
    ~LocalLink() = default;
    // Into the PV's buffers, converted to its type; false when it does not convert.
    bool store(zuvodAV& pv, const char* values, unsigned long count, const epicsTimeStamp& stamp);
    void follow(zuvodAV& pv);
    void unfollow(zuvodAV& pv);
    // The PV's context's instance of the kind (which outlives the context's
    // PVs' channels, also while the context ends).
    static LocalKind& kindOf(zuvodAV& pv) {
        return static_cast<LocalKind&>(
            *zuvodav::state(pv).owner.load(std::memory_order_relaxed)->kinds[locSlot]);
    }

    LocalRecord* record;
    channel_state state_ = cs_never_conn;
    // Among the record's followers (under its lock): a write hands it its value.
    bool following = false;
    static const std::string noWords;
};

const std::string LocalLink::noWords;

Channel* LocalKind::open(zuvodAV& pv, const char* name, const char* rest, void* room, std::size_t roomSize) {
    static_assert(alignof(LocalLink) <= alignof(void*), "the PV's room is aligned for it");
    if (roomSize < sizeof(LocalLink))
        throw std::logic_error("zuvodAV::link: no room for a loc:// channel");
    LocalLink* link = new (room) LocalLink(*recordOf(parseLocalName(rest, name), name));
    // connected inside the next waiting call, where every event runs
    LocalArrival connection;
    connection.connection = true;
    arrivals.hand(&pv, std::move(connection));
    return link;
}

bool LocalKind::run() {
    return arrivals.run([](zuvodAV& pv, LocalArrival& a) {
        static_cast<LocalLink&>(coreEvents().channelOf(pv)).apply(pv, a);
    });
}

bool LocalLink::store(zuvodAV& pv, const char* values, unsigned long count, const epicsTimeStamp& stamp) {
    ChannelEvents& core = coreEvents();
    BufferView b = core.buffers(pv);
    int type = valueRequestType(b.type);
    if (type < 0 || !b.data)
        return false;
    if (count > b.elements)
        count = b.elements;
    std::string why = convertValues(record->type, values, count, b.type, dbr_value_ptr(b.data, type));
    if (!why.empty()) {
        core.readFailed(pv, ECA_BADTYPE); // as a server that cannot convert refuses the read
        return false;
    }
    // Every DBR_TIME_ reply starts with the same status, severity and stamp.
    dbr_time_short* head = static_cast<dbr_time_short*>(b.data);
    head->status = 0;
    head->severity = 0;
    head->stamp = stamp;
    core.stored(pv, count);
    return true;
}

int LocalLink::read(zuvodAV& pv, bool) {
    if (state_ != cs_conn)
        return ECA_DISCONN;
    // answered here and now, straight from the record
    ChannelEvents& core = coreEvents();
    if (core.readArrived(pv)) {
        {
            RecordGuard guard(record->lock);
            store(pv, record->values(), record->count, record->stamp);
        }
        core.readAnswered(pv);
    }
    return ECA_NORMAL;
}

int LocalLink::write(zuvodAV& pv, const void* values, unsigned long count, caDatatype type, bool) {
    if (state_ != cs_conn)
        return ECA_DISCONN;
    if (count == 0 || count > record->capacity)
        return ECA_BADCOUNT;
    std::vector<char> converted(count * dbr_value_size[record->type]);
    if (!convertValues(type, values, count, record->type, converted.data()).empty())
        return ECA_BADTYPE; // convertible() said why before
    {
        RecordGuard guard(record->lock);
        std::memcpy(record->values(), converted.data(), converted.size());
        // a scalar keeps one element; an array the number written
        record->count = count;
        epicsTimeGetCurrent(&record->stamp);
        for (const auto& follower : record->followers) {
            LocalArrival update;
            update.values = converted;
            update.count = count;
            update.stamp = record->stamp;
            follower.second->arrivals.hand(follower.first, std::move(update));
        }
    }
    coreEvents().written(pv, ECA_NORMAL);
    return ECA_NORMAL;
}

void LocalLink::follow(zuvodAV& pv) {
    if (state_ != cs_conn || following)
        return; // followed from its connection on
    LocalKind& kind = kindOf(pv);
    // The value as it is when the subscription starts, as a server sends it;
    // later ones at each write.  A write changes the value only: a mask
    // without DBE_VALUE and DBE_ARCHIVE gets the first update alone.
    bool onWrites = (coreEvents().subscribed(pv) & (DBE_VALUE | DBE_ARCHIVE)) != 0;
    LocalArrival first;
    {
        RecordGuard guard(record->lock);
        first.values.assign(record->values(),
                            record->values() + record->count * dbr_value_size[record->type]);
        first.count = record->count;
        first.stamp = record->stamp;
        if (onWrites) {
            record->followers.emplace_back(&pv, &kind);
            following = true;
        }
    }
    kind.arrivals.hand(&pv, std::move(first));
}

void LocalLink::unfollow(zuvodAV& pv) {
    if (following) {
        RecordGuard guard(record->lock);
        for (auto it = record->followers.begin(); it != record->followers.end(); ++it)
            if (it->first == &pv) {
                record->followers.erase(it);
                break;
            }
        following = false;
    }
    // what was handed over already is not applied
    kindOf(pv).arrivals.forget(&pv);
}

void LocalLink::apply(zuvodAV& pv, LocalArrival& a) {
    ChannelEvents& core = coreEvents();
    if (a.connection) {
        bool sized = core.sizeAtConnection(pv, record->type, record->capacity);
        BufferView b = core.buffers(pv);
        if (sized && b.info) {
            // No units, limits or states; a DOUBLE shows the digits it has.
            if (b.type == caTypeDouble)
                static_cast<dbr_ctrl_double*>(b.info)->precision = -15;
            else if (b.type == caTypeFloat)
                static_cast<dbr_ctrl_float*>(b.info)->precision = -7;
        }
        state_ = cs_conn;
        if (sized && core.subscribed(pv))
            follow(pv);
        core.connected(pv, sized); // the event may end this link
        return;
    }
    if (!core.subscribed(pv))
        return;
    core.updated(pv, store(pv, a.values.data(), a.count, a.stamp)); // the event may end this link
}

} // namespace

ChannelKind* newLocalKind(Wakeup& wakeup) { return new LocalKind(wakeup); }

} // namespace zuvodav
