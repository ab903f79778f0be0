// One team installation for tests: its own data folder, database and vault;
// and a stand-in for a LAN address served on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "channels/team/team_node.h"
#include "channels/team/team_store.h"
#include "channels/team/team_sync.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::collaboration::team::testing {

// One installation: its own data folder, database and vault.
struct Installation {
    qm::testing::TempDir home;
    base::V5Paths paths = db::testing::fresh_layout(home);
    std::optional<db::V5Database> database;
    std::shared_ptr<credentials::CredentialBroker> broker;

    Installation() {
        std::filesystem::create_directories(paths.credentials_dir);
        auto opened = db::testing::copy_business_database(paths);
        if (!opened) ADD_FAILURE() << opened.error().text();
        database.emplace(std::move(*opened));
        auto b = credentials::open_credential_broker(paths);
        if (!b) ADD_FAILURE() << b.error().text();
        broker = std::make_shared<credentials::CredentialBroker>(std::move(*b));
    }
    db::V5Database& db() { return *database; }

    std::optional<std::string> scalar(const std::string& sql) {
        auto conn = database->acquire();
        auto st = (*conn)->query(sql);
        if (!st) return std::nullopt;
        auto row = st->step();
        if (!row || !*row || st->column_is_null(0)) return std::nullopt;
        return st->column_text(0);
    }
    void exec(const std::string& sql) {
        auto conn = database->acquire();
        auto done = (*conn)->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().text();
    }
};

// This installation as the leader of a team, on the given device.
inline TeamMembership leader_membership(std::string team_id, std::string device) {
    TeamMembership m;
    m.team_id = std::move(team_id);
    m.team_name = "尽调一组";
    m.local_member_id = "member-1";
    m.local_device_id = std::move(device);
    m.role = TeamRole::leader;
    m.display_name = "王律师";
    m.color = "#336699";
    m.leader_pubkey_hex = std::string(64, 'a');
    m.identity_handle = "h1";
    m.identity_pubkey_hex = std::string(64, 'a');
    m.group_key_handle = "h2";
    return m;
}

// A listener on 127.0.0.1 whose connections are served by the team
// server's connection handler as if they came from a LAN address (the
// handler refuses loopback sources, as it must on a real network).
class LanStandIn {
public:
    LanStandIn(std::string pretended_ip, TeamRoutes routes)
        : ip_(std::move(pretended_ip)), routes_(std::move(routes)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~LanStandIn() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void loop() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            serve_team_connection(c, ip_, 40000, limits_, routes_);
        }
    }
    std::string ip_;
    TeamRoutes routes_;
    TeamServerLimits limits_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Requests for a LAN address go to the stand-in listening for it.
inline PostTeamRequest via(std::map<std::string, std::uint16_t> ports) {
    return [ports](std::string_view address, std::string_view path, std::string_view body,
                   std::chrono::milliseconds limit) -> std::expected<TeamNodeReply, std::string> {
        const std::string ip(address.substr(0, address.rfind(':')));
        auto it = ports.find(ip);
        if (it == ports.end()) return std::unexpected(std::string("连接团队节点失败"));
        return post_to_team_node(limit, "127.0.0.1:" + std::to_string(it->second), path, body);
    };
}

}  // namespace qm::collaboration::team::testing
