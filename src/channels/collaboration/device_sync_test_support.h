// Rows of the device-sync tables for tests, written as the commands would.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/core/hash.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::collaboration::testing {

// ASSERT_TRUE returns from this helper alone, so after a failed statement the test is marked
// failed but its body runs on. The failure message carries the SQL text.
inline void exec_ok(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    ASSERT_TRUE(conn) << conn.error().text();
    auto r = (*conn)->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

// The row is given without a column list, so the values must follow the table's own column order.
// A retired group takes `created_at` as its time of retirement too.
inline void insert_group(db::V5Database& database, const std::string& group_id, const std::string& local_id,
                         const std::string& created_at = "2026-01-01T00:00:00+00:00", bool active = true,
                         const std::string& handle = "11111111-2222-4333-8444-555555555555") {
    // The state and the time after it are spliced in as one piece, because NULL must stand without
    // quotes: active gives 'active', NULL and retired gives 'retired',
    // '2026-01-01T00:00:00+00:00'. The quote before the piece is opened by the text ahead of it.
    exec_ok(database, "INSERT INTO premium_device_groups VALUES ('" + group_id + "', '我的设备组', '" + local_id +
                          "', '" + handle + "', 1, 1, '" + (active ? "active', NULL" : "retired', '" + created_at + "'") +
                          ", '" + created_at + "', '" + created_at + "')");
}

// The fingerprint is the SHA-256 of the peer id, so a test can work it out again from the id, and
// different ids give different fingerprints. `last_seen_at` stays NULL.
inline void insert_peer(db::V5Database& database, const std::string& group_id, const std::string& peer_id,
                        const std::string& name, bool active = true) {
    exec_ok(database, "INSERT INTO premium_device_peers (peer_id, group_id, display_name, public_identity_fingerprint, "
                      "lifecycle_state, retired_at, last_seen_at, created_at, updated_at) VALUES ('" +
                          peer_id + "', '" + group_id + "', '" + name + "', '" + core::sha256_hex(peer_id) + "', '" +
                          (active ? "active', NULL" : "retired', '2026-01-01T00:00:00+00:00'") +
                          ", NULL, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
}

// State and expiry are set independently: a session may be 'pending' with an expiry already past,
// which is how a test gets an expired one without waiting.
inline void insert_session(db::V5Database& database, const std::string& group_id, const std::string& session_id,
                           const std::string& expires_at, const std::string& state = "pending") {
    exec_ok(database, "INSERT INTO premium_device_pairing_sessions VALUES ('" + session_id + "', '" + group_id +
                          "', '11111111-2222-4333-8444-555555555555', 1, '" + state + "', '" + expires_at +
                          "', NULL, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
}

}  // namespace qm::collaboration::testing

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "channels/lan/mdns.h"
#include "channels/collaboration/runtime.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_broker.h"
#include "fs_test_support.h"

namespace qm::collaboration::testing {

// A LAN of announcements in memory: every instance announced through it is
// found by every browse through it, at 127.0.0.1.
class FakeMdnsNetwork : public std::enable_shared_from_this<FakeMdnsNetwork> {
public:
    // `on_event` may be empty; such an entry can still be found but is told nothing.
    struct Entry {
        lan::MdnsService service;
        std::function<void(lan::MdnsEvent)> on_event;
    };
    // Guards the map and the counter; announce and browse also read `daemon_running` under it.
    std::mutex mu;
    std::map<std::uint64_t, Entry> entries;
    // Ids are handed out upwards and not reused, so dropping an old announcement can't erase a
    // newer entry.
    std::uint64_t next = 1;
    // While false, announce and browse fail at the Start stage. Entries already present stay in
    // the map and are found again once it is true.
    bool daemon_running = true;

    // Tells every announcer `event`, as the daemon's thread would.
    void tell_announcers(lan::MdnsEvent event) {
        // The callbacks are copied under the lock and called after it is released. A callback may
        // announce or drop an announcement, which takes `mu` again, and a std::mutex locked twice
        // by one thread would hang.
        std::vector<std::function<void(lan::MdnsEvent)>> listeners;
        {
            std::lock_guard lock(mu);
            for (const auto& [id, e] : entries)
                if (e.on_event) listeners.push_back(e.on_event);
        }
        for (const auto& l : listeners) l(event);
    }
};

// Backends built on the same network see one another's services, so two computers in a test meet
// by sharing one FakeMdnsNetwork.
class FakeMdns final : public lan::MdnsBackend {
public:
    explicit FakeMdns(std::shared_ptr<FakeMdnsNetwork> net) : net_(std::move(net)) {}

    // Owning this object is what keeps the service visible: its destructor takes the entry out,
    // without an event. It shares ownership of the network, so the map is still there at that
    // moment.
    class Announcement final : public lan::MdnsAnnouncement {
    public:
        Announcement(std::shared_ptr<FakeMdnsNetwork> n, std::uint64_t id) : net(std::move(n)), id(id) {}
        ~Announcement() override {
            std::lock_guard lock(net->mu);
            net->entries.erase(id);
        }
        std::shared_ptr<FakeMdnsNetwork> net;
        std::uint64_t id;
    };

    std::expected<std::unique_ptr<lan::MdnsAnnouncement>, lan::MdnsError> announce(
        const lan::MdnsService& service, std::function<void(lan::MdnsEvent)> on_event) override {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(net_->mu);
            if (!net_->daemon_running)
                return std::unexpected(lan::MdnsError{lan::MdnsError::Stage::Start, "Daemon not running"});
            id = net_->next++;
            // Stored before the event below, so a browse made from inside the callback already
            // finds the service.
            net_->entries[id] = {service, on_event};
        }
        // Runs in the caller's thread, outside the lock, and before the caller holds the returned
        // announcement.
        if (on_event) on_event(lan::MdnsEvent::Announced);
        return std::unique_ptr<lan::MdnsAnnouncement>(std::make_unique<Announcement>(net_, id));
    }

    // Answers at once from the current entries and ignores the waiting time. A computer's own
    // service is among the results, so the caller has to tell itself apart.
    std::expected<std::vector<lan::MdnsResolved>, lan::MdnsError> browse(std::string_view type,
                                                                         std::chrono::milliseconds) override {
        std::lock_guard lock(net_->mu);
        if (!net_->daemon_running)
            return std::unexpected(lan::MdnsError{lan::MdnsError::Stage::Start, "Daemon not running"});
        std::vector<lan::MdnsResolved> out;
        for (const auto& [id, e] : net_->entries) {
            if (e.service.type != type) continue;
            lan::MdnsResolved r{e.service.instance, "127.0.0.1", e.service.port, {}};
            for (const auto& [k, v] : e.service.txt) r.txt[k] = v;
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    std::shared_ptr<FakeMdnsNetwork> net_;
};

// The listener answers only LAN sources; every test connection comes from
// loopback, so it is judged as coming from the address `source` holds now,
// or the one `by_port` names for the connection's own port.
using SourcesByPort = std::map<std::uint16_t, std::string>;
// The returned function shares `source` and `by_port` with the test, so a change to either applies
// to later connections. With port 50001 in the map, a loopback connection on 50001 gets the mapped
// text and one on 50002 gets `*source`.
inline std::function<std::string(const std::string&, std::uint16_t)> stand_in_for_loopback(
    std::shared_ptr<std::string> source, std::shared_ptr<SourcesByPort> by_port = nullptr) {
    // Held by shared_ptr because std::function needs a copyable target and a mutex can't be
    // copied; the copies then use one lock.
    auto mu = std::make_shared<std::mutex>();
    return [source = std::move(source), by_port = std::move(by_port), mu](const std::string& address,
                                                                          std::uint16_t port) {
        if (address != "127.0.0.1") return address;
        std::lock_guard lock(*mu);
        if (by_port) {
            auto it = by_port->find(port);
            if (it != by_port->end()) return it->second;
        }
        return *source;
    };
}

// One computer: its own data folder, database, vault and runtime.
struct Computer {
    // Declared first and so destroyed last: the runtime, broker and database members go before the
    // folder they live in.
    qm::testing::TempDir home;
    base::V5Paths paths;
    std::optional<db::V5Database> database;
    std::shared_ptr<credentials::CredentialBroker> broker;
    std::shared_ptr<DeviceSyncRuntime> runtime;
    std::string id = core::new_uuid_v4();
    // Where the connections this computer accepts seem to come from.
    std::shared_ptr<std::string> source = std::make_shared<std::string>("10.77.0.2");
    std::shared_ptr<SourcesByPort> sources_by_port = std::make_shared<SourcesByPort>();

    // `interval` fills both interval fields of the runtime's context. The runtime is made last,
    // since it takes the database, broker and paths set up before it.
    explicit Computer(std::shared_ptr<FakeMdnsNetwork> net, std::chrono::seconds interval = std::chrono::seconds(3600)) {
        paths = db::testing::fresh_layout(home);
        std::filesystem::create_directories(paths.credentials_dir);
        std::filesystem::create_directories(paths.artifacts_dir);
        auto opened = db::testing::copy_business_database(paths);
        if (!opened) ADD_FAILURE() << opened.error().text();
        database.emplace(std::move(*opened));
        auto b = credentials::open_credential_broker(paths);
        if (!b) ADD_FAILURE() << b.error().text();
        broker = std::make_shared<credentials::CredentialBroker>(std::move(*b));
        runtime = make_runtime(net, interval);
    }
    // Returns the runtime without storing it, so a test can start another over the same data and
    // id. The destructor shuts down just the one held in `runtime`.
    std::shared_ptr<DeviceSyncRuntime> make_runtime(std::shared_ptr<FakeMdnsNetwork> net, std::chrono::seconds interval) {
        // Without a fake network: the system's mDNS daemon.
        std::shared_ptr<lan::MdnsBackend> mdns =
            net ? std::shared_ptr<lan::MdnsBackend>(std::make_shared<FakeMdns>(std::move(net))) : lan::avahi_mdns_backend();
        DeviceSyncContext ctx{*database, broker, paths, id, std::move(mdns), interval, interval,
                              stand_in_for_loopback(source, sources_by_port)};
        return std::make_shared<DeviceSyncRuntime>(std::move(ctx));
    }
    // Shuts down while the database and broker members still exist, waiting up to five seconds.
    // The test may have reset `runtime` before.
    ~Computer() {
        if (runtime) (void)runtime->shutdown(std::chrono::seconds(5));
    }
    // The locator may hold folders: "a/b.md" first creates "a" under the artifacts folder. An
    // existing note is replaced, and binary mode keeps line endings as given.
    void write_note(const std::string& locator, const std::string& body) {
        const auto path = paths.artifacts_dir / locator;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << body;
    }
};

}  // namespace qm::collaboration::testing
