// A thread's Channel Access client: see caclient.h.
#include "ca/caclient.h"

#include <algorithm>
#include <mutex>

#include "ca/careport.h"
#include "core/channel.h"
#include "core/context.h"

namespace zuvodav {

namespace {
// Contexts are made and ended one at a time: libca's creation asks libCom
// for the user's name through getpwuid(), which is not thread-safe.
std::mutex contextsChanging;
} // namespace

int CaClient::create(caContext& context) {
    owner = &context;
    {
        std::lock_guard<std::mutex> changing(contextsChanging);
        status = ca_context_create(ca_disable_preemptive_callback);
    }
    if (status != ECA_NORMAL)
        return status;
    handle = ca_current_context();
    // Our own handler: libca's default one ends the process on a server's
    // error-severity status.
    ca_add_exception_event(exceptionHandler, this);
    // libca then hands over a socket that turns readable whenever callbacks
    // wait to run (registered at the next channel creation).
    ca_add_fd_registration(fdRegistration, this);
    return status;
}

void CaClient::destroy() {
    if (!handle)
        return;
    {
        std::lock_guard<std::mutex> changing(contextsChanging);
        ca_context_destroy();
    }
    handle = nullptr;
}

bool CaClient::awaitBehind(double left, std::size_t requests) {
    // A time-out of ca_pend_io abandons every plain request outstanding, so it
    // is not used while the program has plain requests of its own waiting.
    if (left <= 0.0 || ca_test_io() != ECA_IODONE)
        return false;
    bool queued = false;
    for (chanId channel : last)
        // Any readable field converts to one string.
        if (channel && ca_array_get(DBR_STRING, 1, channel, &behindValue) == ECA_NORMAL)
            queued = true;
    if (!queued)
        return false;
    // Long enough for servers that answer at once, short enough that a lost
    // channel is still seen at once by human measures.
    double window = 0.005 + 2e-6 * static_cast<double>(requests);
    (void)ca_pend_io(left < window ? left : window);
    return true;
}

unsigned CaClient::serverOf(chanId channel) {
    // A copy, under libca's lock: its address-to-name thread rewrites the
    // name that ca_host_name() points into once it has resolved it.
    char name[256] = "";
    ca_get_host_name(channel, name, sizeof name);
    // A few servers, and channels of one server tend to connect together.
    for (std::size_t i = servers.size(); i-- > 0;)
        if (servers[i] == name)
            return static_cast<unsigned>(i);
    servers.emplace_back(name);
    return static_cast<unsigned>(servers.size() - 1);
}

void CaClient::fdRegistration(void* self, int fd, int opened) {
    std::vector<pollfd>& fds = static_cast<CaClient*>(self)->fds;
    fds.erase(std::remove_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; }),
              fds.end());
    if (opened) {
        pollfd p = {};
        p.fd = fd;
        p.events = POLLIN;
        fds.push_back(p);
    }
}

void CaClient::exceptionHandler(exception_handler_args args) {
    CaClient* client = static_cast<CaClient*>(args.usr);
    // Every channel of ours carries its PV; one of another's, a pointer of
    // its own, never one of the context's linked PVs.
    zuvodAV* pv = args.chid ? client->owner->linkedPv(ca_puser(args.chid)) : nullptr;
    // A failed write of one of our PVs belongs to that PV: its caller hears of
    // it through writeStatus(), not as a block of text on standard error.
    if (pv && args.op == CA_OP_PUT) {
        coreEvents().writeRefused(*pv, static_cast<int>(args.stat));
        return;
    }
    // The plain read queued behind a call's requests is the library's own
    // (its channel's loss is the PV's to tell): nobody asked for it.  A PV's
    // own reads have callbacks, which hear their failures, so a plain read's
    // failure on a PV's channel is that one; libca names its buffer only for
    // some failures (not for a lost connection).
    if (args.op == CA_OP_GET && (pv || args.addr == &client->behindValue))
        return;
    reportException(args);
}

} // namespace zuvodav
