#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "channels/lan/mdns.h"

namespace qm::collaboration::lan {

namespace {

struct PollAndClient {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // The client's state as the daemon last told it.
    std::mutex mu;
    std::condition_variable changed;
    AvahiClientState state = AVAHI_CLIENT_CONNECTING;
    bool ran = false;
    // Told once when the daemon is lost after the client ran; set and
    // cleared with the event thread's lock held.
    std::function<void()> on_lost;

    ~PollAndClient() {
        if (poll) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);
        if (poll) avahi_threaded_poll_free(poll);
    }

    // A freshly started daemon probes its host name before it takes
    // registrations; services are added once it runs.
    bool wait_running(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        changed.wait_for(lock, limit,
                         [&] { return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_FAILURE; });
        return state == AVAHI_CLIENT_S_RUNNING;
    }
};

void note_client_state(AvahiClient*, AvahiClientState state, void* self) {
    auto* pc = static_cast<PollAndClient*>(self);
    bool lost = false;
    {
        std::lock_guard lock(pc->mu);
        pc->state = state;
        if (state == AVAHI_CLIENT_S_RUNNING) pc->ran = true;
        lost = state == AVAHI_CLIENT_FAILURE && pc->ran;
    }
    pc->changed.notify_all();
    if (lost && pc->on_lost) std::exchange(pc->on_lost, nullptr)();
}

// How long an announcement waits for a daemon that is still starting.
constexpr std::chrono::seconds kDaemonStartWait{10};

std::expected<std::unique_ptr<PollAndClient>, MdnsError> start_client() {
    auto pc = std::make_unique<PollAndClient>();
    pc->poll = avahi_threaded_poll_new();
    if (!pc->poll) return std::unexpected(MdnsError{MdnsError::Stage::Start, avahi_strerror(AVAHI_ERR_NO_MEMORY)});
    int error = 0;
    pc->client = avahi_client_new(avahi_threaded_poll_get(pc->poll), static_cast<AvahiClientFlags>(0),
                                  note_client_state, pc.get(), &error);
    if (!pc->client) return std::unexpected(MdnsError{MdnsError::Stage::Start, avahi_strerror(error)});
    if (avahi_threaded_poll_start(pc->poll) < 0)
        return std::unexpected(MdnsError{MdnsError::Stage::Start, "cannot start the mDNS event thread"});
    return pc;
}

AvahiStringList* txt_list(const std::vector<std::pair<std::string, std::string>>& entries) {
    AvahiStringList* txt = nullptr;
    for (const auto& [k, v] : entries) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
    return txt;
}

class AvahiAnnouncement final : public MdnsAnnouncement {
public:
    std::unique_ptr<PollAndClient> pc;
    AvahiEntryGroup* group = nullptr;
    std::function<void(MdnsEvent)> on_event;
    // What is registered, under the name it holds now.
    MdnsService service;
    std::string name;

    ~AvahiAnnouncement() override {
        if (pc && pc->poll) avahi_threaded_poll_lock(pc->poll);
        if (pc) pc->on_lost = nullptr;
        if (group) avahi_entry_group_free(group);  // unregisters the instance
        group = nullptr;
        if (pc && pc->poll) avahi_threaded_poll_unlock(pc->poll);
    }

    // Called with the event thread's lock held.
    int add_and_commit() {
        AvahiStringList* txt = txt_list(service.txt);
        int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                      static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                      service.type.c_str(), nullptr, nullptr, service.port, txt);
        for (int tries = 0; rc == AVAHI_ERR_COLLISION && service.rename_on_collision && tries < 16; ++tries) {
            if (!take_alternative_name()) break;
            avahi_entry_group_reset(group);
            rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                      static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                      service.type.c_str(), nullptr, nullptr, service.port, txt);
        }
        if (rc >= 0) rc = avahi_entry_group_commit(group);
        avahi_string_list_free(txt);
        return rc;
    }

    bool take_alternative_name() {
        char* next = avahi_alternative_service_name(name.c_str());
        if (!next) return false;
        name = next;
        avahi_free(next);
        return true;
    }

    std::expected<void, MdnsError> update_txt(const std::vector<std::pair<std::string, std::string>>& entries) override {
        AvahiStringList* txt = txt_list(entries);
        avahi_threaded_poll_lock(pc->poll);
        const int rc = group ? avahi_entry_group_update_service_txt_strlst(
                                   group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                   name.c_str(), service.type.c_str(), nullptr, txt)
                             : AVAHI_ERR_BAD_STATE;
        if (rc >= 0) service.txt = entries;
        avahi_threaded_poll_unlock(pc->poll);
        avahi_string_list_free(txt);
        if (rc < 0) return std::unexpected(MdnsError{MdnsError::Stage::Register, avahi_strerror(rc)});
        return {};
    }

    // A conflict the network reports after the commit -- another responder,
    // or this daemon's own earlier records heard back after a restart -- is
    // settled the way a conflict at registration is: under the next name
    // when the service allows it, else reported.
    static void group_state(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
        auto* a = static_cast<AvahiAnnouncement*>(self);
        if (state == AVAHI_ENTRY_GROUP_COLLISION && a->service.rename_on_collision && a->group == g &&
            a->take_alternative_name()) {
            avahi_entry_group_reset(g);
            if (a->add_and_commit() >= 0) return;
        }
        if (!a->on_event) return;
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) a->on_event(MdnsEvent::Announced);
        if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) a->on_event(MdnsEvent::Failed);
    }
};

struct BrowseState {
    AvahiClient* client = nullptr;
    std::mutex mu;
    std::vector<MdnsResolved> found;
};

// Resolvers stay open for the whole browse: the daemon reports an instance
// again when its records change. A computer that restarts its announcement
// under the same name on a new port is first answered from the daemon's cache
// with the records it just withdrew; the later answer replaces them, and an
// instance that went away is dropped.
void resolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
              const char*, const char*, const char*, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
              AvahiLookupResultFlags, void* self) {
    auto* st = static_cast<BrowseState*>(self);
    const std::string instance = name ? name : "";
    std::lock_guard lock(st->mu);
    auto known = std::find_if(st->found.begin(), st->found.end(),
                              [&](const MdnsResolved& r) { return r.instance == instance; });
    if (event != AVAHI_RESOLVER_FOUND || !address || address->proto != AVAHI_PROTO_INET) {
        if (event == AVAHI_RESOLVER_FAILURE && known != st->found.end()) st->found.erase(known);
        return;
    }
    MdnsResolved out;
    out.instance = instance;
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    out.address = text;
    out.port = port;
    for (AvahiStringList* it = txt; it; it = avahi_string_list_get_next(it)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(it, &key, &value, &size) == 0 && key) {
            out.txt.emplace(key, value ? std::string(value, size) : std::string());
            avahi_free(key);
            avahi_free(value);
        }
    }
    if (known != st->found.end()) {
        *known = std::move(out);
    } else {
        st->found.push_back(std::move(out));
    }
}

void browsed(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol, AvahiBrowserEvent event,
             const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
    auto* st = static_cast<BrowseState*>(self);
    if (event == AVAHI_BROWSER_REMOVE && name) {
        std::lock_guard lock(st->mu);
        std::erase_if(st->found, [&](const MdnsResolved& r) { return r.instance == name; });
    }
    if (event != AVAHI_BROWSER_NEW) return;
    avahi_service_resolver_new(st->client, iface, protocol, name, type, domain, AVAHI_PROTO_INET,
                               static_cast<AvahiLookupFlags>(0), resolved, st);
}

class AvahiBackend final : public MdnsBackend {
public:
    std::expected<std::unique_ptr<MdnsAnnouncement>, MdnsError> announce(
        const MdnsService& service, std::function<void(MdnsEvent)> on_event) override {
        auto pc = start_client();
        if (!pc) return std::unexpected(pc.error());
        if (!(*pc)->wait_running(kDaemonStartWait)) {
            avahi_threaded_poll_lock((*pc)->poll);
            const int error = avahi_client_errno((*pc)->client);
            avahi_threaded_poll_unlock((*pc)->poll);
            return std::unexpected(
                MdnsError{MdnsError::Stage::Start, avahi_strerror(error != AVAHI_OK ? error : AVAHI_ERR_BAD_STATE)});
        }
        auto a = std::make_unique<AvahiAnnouncement>();
        a->on_event = std::move(on_event);
        a->service = service;
        a->name = service.instance;
        if (!avahi_is_valid_service_name(service.instance.c_str()) ||
            !avahi_is_valid_service_type_strict(service.type.c_str()))
            return std::unexpected(MdnsError{MdnsError::Stage::Describe, avahi_strerror(AVAHI_ERR_INVALID_SERVICE_NAME)});
        avahi_threaded_poll_lock((*pc)->poll);
        // The status callback is attached before anything is registered.
        a->group = avahi_entry_group_new((*pc)->client, AvahiAnnouncement::group_state, a.get());
        if (!a->group) {
            const std::string why = avahi_strerror(avahi_client_errno((*pc)->client));
            avahi_threaded_poll_unlock((*pc)->poll);
            return std::unexpected(MdnsError{MdnsError::Stage::Subscribe, why});
        }
        // The daemon's going away ends the announcement's events.
        (*pc)->on_lost = [raw = a.get()] {
            if (raw->on_event) raw->on_event(MdnsEvent::Closed);
        };
        // Host name NULL: the daemon's own name, which has address records.
        const int rc = a->add_and_commit();
        avahi_threaded_poll_unlock((*pc)->poll);
        a->pc = std::move(*pc);
        if (rc < 0) return std::unexpected(MdnsError{MdnsError::Stage::Register, avahi_strerror(rc)});
        return std::unique_ptr<MdnsAnnouncement>(std::move(a));
    }

    std::expected<std::vector<MdnsResolved>, MdnsError> browse(std::string_view type,
                                                               std::chrono::milliseconds duration) override {
        auto pc = start_client();
        if (!pc) return std::unexpected(pc.error());
        BrowseState st;
        st.client = (*pc)->client;
        const std::string t(type);
        avahi_threaded_poll_lock((*pc)->poll);
        AvahiServiceBrowser* b = avahi_service_browser_new((*pc)->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, t.c_str(),
                                                           nullptr, static_cast<AvahiLookupFlags>(0), browsed, &st);
        const std::string why = b ? std::string() : avahi_strerror(avahi_client_errno((*pc)->client));
        avahi_threaded_poll_unlock((*pc)->poll);
        if (!b) return std::unexpected(MdnsError{MdnsError::Stage::Browse, why});
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lk(m);
        cv.wait_for(lk, duration, [] { return false; });
        avahi_threaded_poll_stop((*pc)->poll);
        // The event thread has stopped: the browser and open resolvers go
        // with the client.
        std::lock_guard lock(st.mu);
        return std::move(st.found);
    }
};

}  // namespace

std::shared_ptr<MdnsBackend> avahi_mdns_backend() { return std::make_shared<AvahiBackend>(); }

}  // namespace qm::collaboration::lan
