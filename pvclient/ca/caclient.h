// A thread's Channel Access client, as its context (core/context.h) uses it:
// libca's context without preemptive callbacks, made and ended on the
// thread; the socket that libca makes readable whenever callbacks wait to
// run, on which the context's waits sleep; the library's own exception
// handler; and the reads queued behind a call's requests, which let libca's
// own wait end once the last reply of each circuit has come.  Every libca
// call that a context makes is here.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_CACLIENT_H
#define ZUVODAV_CACLIENT_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include <cadef.h>

namespace zuvodav {

class caContext;

class CaClient {
public:
    CaClient() = default;
    CaClient(const CaClient&) = delete;
    CaClient& operator=(const CaClient&) = delete;

    // Makes libca's context for the calling thread, reporting servers'
    // errors to `owner`'s PVs; gives libca's status.
    int create(caContext& owner);
    int createStatus() const { return status; }
    bool exists() const { return handle != nullptr; }
    // The calling thread holds it (libca's current context is it).
    bool isCurrent() const { return ca_current_context() == handle; }
    // Ends it, on its own thread, once every channel is cleared.
    void destroy();

    // One round of the callbacks waiting to run.
    void poll() { ca_pend_event(1e-12); }
    // libca's own timed wait: its threads run the callbacks as they come.
    void pendFor(double seconds) { ca_pend_event(seconds); }
    // Sends what is queued.
    void flush() { ca_flush_io(); }
    // libca's socket, once it registered one (at its first channel): empty before.
    std::vector<pollfd>& descriptors() { return fds; }

    // The requests of the call in progress: a call that is about to queue
    // its requests starts anew and notes the last on each circuit.
    void startRequests() { last.clear(); }
    void noteRequest(unsigned circuit, chanId channel) {
        if (circuit >= last.size())
            last.resize(circuit + 1, nullptr);
        last[circuit] = channel;
    }
    // A channel cleared (by an event) before the call waits.
    void forgetRequestsOn(chanId channel) {
        for (chanId& c : last)
            if (c == channel)
                c = nullptr;
    }
    bool hasRequests() const { return !last.empty(); }
    // Replies on one circuit come in the order of their requests: a plain
    // read queued behind the last request of each circuit is answered after
    // all of them, and ca_pend_io waits for exactly those reads, libca's
    // threads running the callbacks throughout.  A lost channel cannot end
    // ca_pend_io, so it gets a short window only.  False when not used.
    bool awaitBehind(double left, std::size_t requests);
    // The number of the server whose circuit carries a connected channel.
    unsigned serverOf(chanId channel);

    // The property subscriptions (DBE_PROPERTY) of PVs, by PV: kept here, not
    // in every PV's room, which holds only the value's subscription.
    std::unordered_map<const void*, evid> properties;

private:
    static void fdRegistration(void* self, int fd, int opened);
    static void exceptionHandler(exception_handler_args args);

    caContext* owner = nullptr;
    ca_client_context* handle = nullptr;
    int status = ECA_NORMAL;
    std::vector<pollfd> fds;
    std::vector<chanId> last; // by circuit; null: none on that one
    // Where the reads behind go: nobody reads them.
    dbr_string_t behindValue = {};
    // Server names ("host:port") by number.
    std::vector<std::string> servers;
};

} // namespace zuvodav

#endif // ZUVODAV_CACLIENT_H
