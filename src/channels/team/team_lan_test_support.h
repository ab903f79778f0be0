// Team computers for tests that run the whole channel: each with its own
// installation, answering every team route at the LAN address it pretends
// to have (served on 127.0.0.1), and a network that finds whichever of them
// listens now.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "channels/team/team_join.h"
#include "channels/team/team_membership_ops.h"
#include "channels/team/team_rotation.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team::testing {

// Which stand-ins listen for which LAN address. A stand-in cannot tell
// callers apart (all connect from loopback), so each computer listens once
// per LAN address a request may come from; a stopped computer is
// unreachable.
class Lan {
public:
    static std::vector<std::string> sources() {
        std::vector<std::string> out;
        for (int i = 1; i <= 9; ++i) out.push_back("10.77.0." + std::to_string(i));
        return out;
    }
    void listen(const std::string& ip, const std::string& from, std::uint16_t port) {
        std::lock_guard lock(mu_);
        ports_[{ip, from}] = port;
    }
    void drop(const std::string& ip) {
        std::lock_guard lock(mu_);
        std::erase_if(ports_, [&](const auto& e) { return e.first.first == ip; });
    }
    // Requests as the computer at `from` sends them.
    PostTeamRequest post_from(std::string from) {
        return [this, from](std::string_view address, std::string_view path, std::string_view body,
                            std::chrono::milliseconds limit) -> std::expected<TeamNodeReply, std::string> {
            const std::string ip(address.substr(0, address.rfind(':')));
            std::uint16_t port = 0;
            {
                std::lock_guard lock(mu_);
                auto it = ports_.find({ip, from});
                if (it == ports_.end()) return std::unexpected(std::string("连接团队节点失败"));
                port = it->second;
            }
            return post_to_team_node(limit, "127.0.0.1:" + std::to_string(port), path, body);
        };
    }

private:
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::uint16_t> ports_;
};

struct Node {
    Lan& lan;
    std::string ip;
    Installation in;
    std::string device_id = core::new_uuid_v4();
    std::vector<std::unique_ptr<LanStandIn>> servers;

    Node(Lan& l, std::string address) : lan(l), ip(std::move(address)) {}
    ~Node() { stop(); }

    TeamSyncDeps deps() { return {in.db(), in.broker, post()}; }
    PostTeamRequest post() { return lan.post_from(ip); }
    TeamRoutes routes() {
        const TeamSyncDeps d = deps();
        return {.join = [d](const std::string& peer,
                            const std::string& body) { return approve_team_join(d, peer, body); },
                .sync = [d](const std::string& peer,
                            const std::string& body) { return answer_team_sync_request(d, peer, body); },
                .rotate = [d](const std::string&, const std::string& body) {
                    return answer_team_rotate_request(d, body);
                }};
    }
    // Listens (again, on new ports) and records a port for its presence.
    std::expected<void, std::string> start() {
        stop();
        for (const std::string& from : Lan::sources()) {
            servers.push_back(std::make_unique<LanStandIn>(from, routes()));
            lan.listen(ip, from, servers.back()->port());
        }
        if (auto m = load_team_membership(in.db()); m && *m)
            return record_team_listen_port(in.db(), (*m)->team_id, servers.front()->port());
        return {};
    }
    void stop() {
        if (servers.empty()) return;
        lan.drop(ip);
        servers.clear();
    }
    std::string address() const { return ip + ":" + std::to_string(servers.empty() ? 0 : servers.front()->port()); }
    TeamMembership membership() { return load_team_membership(in.db()).value().value(); }
    std::string count(const std::string& table) { return in.scalar("SELECT count(*) FROM " + table).value_or("?"); }
    std::expected<TeamSyncRoundOutcome, std::string> round() { return run_team_sync_round(deps(), post()); }
};

// L has created "尽调一组" and listens at 10.77.0.1.
struct TeamOnLan {
    Lan lan;
    Node l{lan, "10.77.0.1"};

    TeamOnLan() {
        EXPECT_TRUE(create_team(l.deps(), l.device_id, "尽调一组", "张律师", "#2563EB"));
        EXPECT_TRUE(l.start());
    }
    IssuedJoinTicket ticket() {
        auto issued = issue_team_join_ticket(l.deps(), l.address());
        EXPECT_TRUE(issued) << issued.error();
        return issued.value_or(IssuedJoinTicket{});
    }
    TeamJoinHooks hooks(Node& n, std::function<std::expected<void, std::string>()> start = {}) {
        return {n.post(), start ? start : [] { return std::expected<void, std::string>{}; }, {}};
    }
    std::expected<void, std::string> join(Node& n, const std::string& text, std::optional<std::string> found = {},
                                          std::string color = "#16a34a") {
        return join_team(n.deps(), n.device_id, {text, "李律师", color, std::move(found)}, hooks(n));
    }
    // A member that joined, listens and has told the leader its address.
    void join_and_meet(Node& n) {
        auto joined = join(n, ticket().ticket);
        ASSERT_TRUE(joined) << joined.error();
        ASSERT_TRUE(n.start());
        auto round = n.round();
        ASSERT_TRUE(round) << round.error();
        ASSERT_EQ(round->reached, 1);
    }
};

// Runs `work` as the computer's own process with connections of its own
// (none of the parent's crosses the fork); the work ends by SIGKILL at one
// of its stops. Then the computer starts again on what it had stored.
inline void killed_while(Node& n, const std::function<void(const TeamSyncDeps&)>& work) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto database = db::open_v5_pool(n.in.paths);
        auto broker = credentials::open_credential_broker(n.in.paths);
        if (!database || !broker) ::_exit(2);
        const TeamSyncDeps deps{*database, std::make_shared<credentials::CredentialBroker>(std::move(*broker)),
                                n.post()};
        work(deps);
        ::_exit(1);  // the stop was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_TRUE(n.start());
}

inline void kill_here() { ::raise(SIGKILL); }

}  // namespace qm::collaboration::team::testing
