// The loc:// kind: see local.h.
#include "loc/local.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <caeventmask.h>
#include <db_access.h>
#include <epicsTime.h>

#include "core/format.h"
#include "core/handover.h"
#include "core/names.h"
#include "loc/values.h"

namespace zuvodav {

namespace {

class LocalLink;

// The one value of a name, shared by every PV of the process linked to it.
struct LocalRecord {
    LocalRecord(caDatatype t, unsigned long n) : type(t), capacity(n) {}
    const caDatatype type;
    const unsigned long capacity; // elements
    // Under the lock: the value and the links that follow it.
    std::mutex lock;
    unsigned long count = 1; // elements written last (an array's may be fewer)
    std::vector<char> values;
    epicsTimeStamp stamp = {};
    std::vector<LocalLink*> followers;
};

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
LocalRecord& recordOf(const LocalDefinition& d, const char* given) {
    Registry& names = registry();
    std::lock_guard<std::mutex> guard(names.lock);
    auto found = names.records.find(d.name);
    if (found != names.records.end()) {
        LocalRecord& r = *found->second;
        if (d.defined && (r.type != d.type || r.capacity != d.count))
            throw std::invalid_argument("zuvodAV::link: " + shownName(given) + ": \"loc://" +
                                        shownName(d.name) + "\" is defined already, as " +
                                        std::to_string(r.capacity) + " " + typeText(r.type));
        return r;
    }
    std::unique_ptr<LocalRecord> made(new LocalRecord(d.type, d.count));
    made->values.assign(d.count * dbr_value_size[d.type], '\0');
    if (d.defined)
        std::memcpy(made->values.data(), d.values.data(), made->values.size());
    made->count = d.count;
    epicsTimeGetCurrent(&made->stamp);
    LocalRecord& r = *made;
    names.records.emplace(d.name, std::move(made));
    return r;
}

// What a link's context gets from the link's own thread or another's.
struct LocalArrival {
    bool connection = false; // the connection, else an update
    std::vector<char> values;
    unsigned long count = 0;
    epicsTimeStamp stamp = {};
};

class LocalKind;

// One PV's link to its record.
class LocalLink final : public Channel {
public:
    LocalLink(zuvodAV& owner, LocalKind& k, ChannelEvents& c, const char* given, LocalRecord& r)
        : pv(owner), kind(k), core(c), name_(given), record(r) {}
    void close(zuvodAV&) override;
    const char* name() const override { return name_.c_str(); }
    channel_state state() const override { return state_; }
    unsigned long elementCount() const override { return record.capacity; }
    bool readAccess() const override { return state_ == cs_conn; }
    bool writeAccess() const override { return state_ == cs_conn; }
    bool readOnFirstReply() override { return false; }
    bool readWaitsForFirstReply() const override { return false; }
    int read(zuvodAV&, bool) override;
    const char* noValueText() const override { return ""; }
    std::string convertible(const void* values, unsigned long count, caDatatype type) override {
        if (count == 0 || count > record.capacity)
            return std::string(); // write() refuses the count, as libca does
        std::vector<char> scratch(count * dbr_value_size[record.type]);
        return convertValues(type, values, count, record.type, scratch.data());
    }
    int write(zuvodAV&, const void* values, unsigned long count, caDatatype type, bool completion) override;
    // Every write is answered, at once.
    bool answersEveryWrite() const override { return true; }
    const std::string& writeAnswer() const override { return noWords; }
    void subscribe(zuvodAV&, bool) override { follow(); }
    void unsubscribe(zuvodAV&) override { unfollow(); }

    // On the link's own thread: what its context's hand-over brings.
    void apply(LocalArrival& a);

private:
    ~LocalLink() = default;
    // The value as it is now, under the record's lock.
    LocalArrival now();
    // Into the PV's buffers, converted to its type; false when it does not convert.
    bool store(const char* values, unsigned long count, const epicsTimeStamp& stamp);
    bool store(const LocalArrival& a) { return store(a.values.data(), a.count, a.stamp); }
    void follow();
    void unfollow();

    zuvodAV& pv;
    LocalKind& kind;
    ChannelEvents& core;
    std::string name_;
    LocalRecord& record;
    channel_state state_ = cs_never_conn;
    // Among the record's followers (under its lock): a write hands it its value.
    bool following = false;
    static const std::string noWords;
};

const std::string LocalLink::noWords;

class LocalKind final : public ChannelKind {
public:
    LocalKind(ChannelEvents& c, Wakeup& w) : core(c), arrivals(w) {}
    Channel* open(zuvodAV& pv, const char* name, const char* rest) override {
        LocalDefinition d = parseLocalName(rest, name);
        LocalRecord& r = recordOf(d, name);
        LocalLink* link = new LocalLink(pv, *this, core, name, r);
        // connected inside the next waiting call, where every event runs
        LocalArrival connection;
        connection.connection = true;
        arrivals.hand(link, std::move(connection));
        return link;
    }
    bool run() override {
        return arrivals.run([](LocalLink& link, LocalArrival& a) { link.apply(a); });
    }
    void shutdown() override { delete this; }

    ChannelEvents& core;
    Handover<LocalLink, LocalArrival> arrivals;
};

LocalArrival LocalLink::now() {
    LocalArrival a;
    std::lock_guard<std::mutex> guard(record.lock);
    a.values.assign(record.values.begin(),
                    record.values.begin() +
                        static_cast<std::ptrdiff_t>(record.count * dbr_value_size[record.type]));
    a.count = record.count;
    a.stamp = record.stamp;
    return a;
}

bool LocalLink::store(const char* values, unsigned long count, const epicsTimeStamp& stamp) {
    BufferView b = core.buffers(pv);
    int type = valueRequestType(b.type);
    if (type < 0 || !b.data)
        return false;
    if (count > b.elements)
        count = b.elements;
    std::string why = convertValues(record.type, values, count, b.type, dbr_value_ptr(b.data, type));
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

int LocalLink::read(zuvodAV&, bool) {
    if (state_ != cs_conn)
        return ECA_DISCONN;
    // answered here and now, straight from the record
    if (core.readArrived(pv)) {
        {
            std::lock_guard<std::mutex> guard(record.lock);
            store(record.values.data(), record.count, record.stamp);
        }
        core.readAnswered(pv);
    }
    return ECA_NORMAL;
}

int LocalLink::write(zuvodAV&, const void* values, unsigned long count, caDatatype type, bool) {
    if (state_ != cs_conn)
        return ECA_DISCONN;
    if (count == 0 || count > record.capacity)
        return ECA_BADCOUNT;
    std::vector<char> converted(count * dbr_value_size[record.type]);
    if (!convertValues(type, values, count, record.type, converted.data()).empty())
        return ECA_BADTYPE; // convertible() said why before
    {
        std::lock_guard<std::mutex> guard(record.lock);
        std::memcpy(record.values.data(), converted.data(), converted.size());
        // a scalar keeps one element; an array the number written
        record.count = count;
        epicsTimeGetCurrent(&record.stamp);
        for (LocalLink* follower : record.followers) {
            LocalArrival update;
            update.values = converted;
            update.count = count;
            update.stamp = record.stamp;
            follower->kind.arrivals.hand(follower, std::move(update));
        }
    }
    core.written(pv, ECA_NORMAL);
    return ECA_NORMAL;
}

void LocalLink::follow() {
    if (state_ != cs_conn || following)
        return; // followed from its connection on
    unsigned mask = core.subscribed(pv);
    // The value as it is when the subscription starts, as a server sends it;
    // later ones at each write.  A write changes the value only: a mask
    // without DBE_VALUE and DBE_ARCHIVE gets the first update alone.
    LocalArrival first = now();
    if (mask & (DBE_VALUE | DBE_ARCHIVE)) {
        std::lock_guard<std::mutex> guard(record.lock);
        record.followers.push_back(this);
        following = true;
    }
    kind.arrivals.hand(this, std::move(first));
}

void LocalLink::unfollow() {
    if (following) {
        std::lock_guard<std::mutex> guard(record.lock);
        for (auto it = record.followers.begin(); it != record.followers.end(); ++it)
            if (*it == this) {
                record.followers.erase(it);
                break;
            }
        following = false;
    }
    // updates handed over already are not applied
    kind.arrivals.forget(this);
}

void LocalLink::close(zuvodAV&) {
    unfollow();
    delete this;
}

void LocalLink::apply(LocalArrival& a) {
    if (a.connection) {
        bool sized = core.sizeAtConnection(pv, record.type, record.capacity);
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
            follow();
        core.connected(pv, sized); // the event may end this link
        return;
    }
    if (!core.subscribed(pv))
        return;
    core.updated(pv, store(a)); // the event may end this link
}

} // namespace

ChannelKind* newLocalKind(ChannelEvents& core, Wakeup& wakeup) { return new LocalKind(core, wakeup); }

} // namespace zuvodav
