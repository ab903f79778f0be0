/*
 * Tests the team runtime with real listeners on the loopback address and a fake mDNS network whose
 * entries show what is announced at the moment. Each Node has its own installation and runtime,
 * and nodes built on the same network can discover each other. The tests drive a node by changing
 * its stored membership, its address list or the fake daemon and then calling the runtime again.
 * Results are read from the listen address, the network entries, the runtime state table and HTTP
 * replies, where 403 proves that a server answered because it refuses loopback peers.
 */
#include "channels/team/team_runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "channels/collaboration/device_sync_test_support.h"
#include "channels/team/team_events.h"
#include "channels/team/team_status.h"
#include "channels/team/team_store.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team {
namespace {

using namespace std::chrono_literals;
using collaboration::testing::FakeMdns;
using collaboration::testing::FakeMdnsNetwork;
using testing::Installation;

constexpr std::uint32_t kLoopback = 0x7f000001;
const std::string kTeamId = "3f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091";

// The team stays the same and only the device varies. A runtime built by Node accepts "device-1"
// and refuses another device as a mismatch.
TeamMembership member_of(const std::string& device) { return testing::leader_membership(kTeamId, device); }

// The runtime is declared last and so destroyed first, while the installation and the address list
// it uses still exist.
struct Node {
    Installation in;
    std::shared_ptr<FakeMdnsNetwork> net;
    std::vector<std::uint32_t> addresses{kLoopback};
    std::unique_ptr<TeamNetRuntime> runtime;
    explicit Node(std::shared_ptr<FakeMdnsNetwork> n) : net(std::move(n)) {
        // The address callback captures this and reads the list on each start, so a test can
        // change addresses between calls; a Node must therefore stay where it was built. The null
        // routes make the server start with an empty TeamRoutes.
        runtime = std::make_unique<TeamNetRuntime>(TeamNetContext{
            in.db(), in.broker, "device-1", std::make_shared<FakeMdns>(net), [this] { return addresses; }, nullptr});
    }
};

TEST(TeamRuntime, OutsideATeamNothingStarts) {
    Node node(std::make_shared<FakeMdnsNetwork>());
    // ensure_transport treats having no team as nothing to do, while the direct start_transport
    // below reports it as an error.
    EXPECT_TRUE(node.runtime->ensure_transport());
    EXPECT_EQ(node.runtime->listen_address(), std::nullopt);
    EXPECT_TRUE(node.net->entries.empty());
    auto start = node.runtime->start_transport();
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), "尚未加入团队");
}

// Walks through the refusals in the order start_transport checks them: wrong device, no address,
// no daemon. Each step repairs the previous cause so that the next one is reached, and the last
// step lets a start succeed.
TEST(TeamRuntime, StartRefusals) {
    Node node(std::make_shared<FakeMdnsNetwork>());
    ASSERT_TRUE(save_team_membership(node.in.db(), member_of("another-device")));
    auto mismatch = node.runtime->ensure_transport();
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "团队身份与当前安装不匹配");
    ASSERT_TRUE(save_team_membership(node.in.db(), member_of("device-1")));
    node.addresses.clear();
    auto none = node.runtime->ensure_transport();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kNoLanAddress);
    EXPECT_TRUE(node.net->entries.empty());
    // At start-up the failure becomes the team's runtime issue.
    node.runtime->start_in_background();
    // The no-address text also mentions the firewall, so "permission" here depends on the
    // classifier testing the start of that text first.
    EXPECT_EQ(node.in.scalar("SELECT last_error_kind FROM premium_team_runtime_state"), "permission");
    // With an address again, the start gets as far as binding a port and fails only at the
    // announcement.
    node.net->daemon_running = false;
    node.addresses = {kLoopback};
    auto no_daemon = node.runtime->ensure_transport();
    ASSERT_FALSE(no_daemon);
    EXPECT_EQ(no_daemon.error(), "mDNS 启动失败：Daemon not running");
    EXPECT_EQ(node.runtime->listen_address(), std::nullopt);
    // A start that bound a port but could not announce it did not succeed:
    // the issue stays for the status to show; a whole start clears it.
    const std::string issue = "SELECT COALESCE(last_error_kind, '-') FROM premium_team_runtime_state";
    // ensure_transport returns its error without filing it, so the kind from the earlier
    // background start is still stored. Only the next start_in_background replaces it with
    // "listen".
    EXPECT_EQ(node.in.scalar(issue), "permission");
    node.runtime->start_in_background();
    EXPECT_EQ(node.in.scalar(issue), "listen");
    ASSERT_FALSE(node.runtime->ensure_transport());  // as the status command does
    EXPECT_EQ(node.in.scalar(issue), "listen");
    // The status reads the stored issue, so it shows the message without trying a start of its
    // own.
    auto shown = load_team_runtime_status(node.in.db());
    ASSERT_TRUE(shown && shown->runtime_issue);
    EXPECT_EQ(shown->runtime_issue->message, "mDNS 启动失败：Daemon not running");
    node.net->daemon_running = true;
    ASSERT_TRUE(node.runtime->ensure_transport());
    // A cleared issue is a NULL kind, which the query turns into "-".
    EXPECT_EQ(node.in.scalar(issue), "-");
}

TEST(TeamRuntime, AnnouncesTheHashAndRebindsTheRecordedPort) {
    auto net = std::make_shared<FakeMdnsNetwork>();
    Node node(net);
    ASSERT_TRUE(save_team_membership(node.in.db(), member_of("device-1")));
    ASSERT_TRUE(node.runtime->ensure_transport());
    auto address = node.runtime->listen_address();
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->starts_with("127.0.0.1:"));
    const std::string port = address->substr(address->find(':') + 1);
    // The stored port must be the one actually bound, since the restart below takes its preferred
    // port from this column.
    EXPECT_EQ(node.in.scalar("SELECT listen_port FROM premium_team_runtime_state"), port);
    ASSERT_EQ(net->entries.size(), 1u);
    // This refers into the entries of the fake network, so it may be used only while the
    // announcement stands; destroying the runtime below removes the entry.
    const auto& service = net->entries.begin()->second.service;
    EXPECT_EQ(service.type, kTeamServiceType);
    EXPECT_EQ(service.instance, team_id_hash(kTeamId));
    EXPECT_EQ(service.instance.size(), 16u);
    EXPECT_EQ(service.txt, (std::vector<std::pair<std::string, std::string>>{{"th", service.instance}, {"v", "1"}}));
    // Already running: the same listener.
    ASSERT_TRUE(node.runtime->ensure_transport());
    EXPECT_EQ(node.runtime->listen_address(), address);

    // A restart binds the recorded port again.
    node.runtime.reset();
    // No explicit stop was made: the destructor withdraws the announcement and closes the
    // listener, which also frees the port for the next runtime.
    EXPECT_TRUE(net->entries.empty());
    // The same installation's database, a new runtime.
    TeamNetRuntime restarted(TeamNetContext{node.in.db(), node.in.broker, "device-1", std::make_shared<FakeMdns>(net),
                                            [] { return std::vector<std::uint32_t>{kLoopback}; }, nullptr});
    ASSERT_TRUE(restarted.ensure_transport());
    EXPECT_EQ(restarted.listen_address(), address);
    // Loopback peers stay refused by the server itself.
    auto reply = post_to_team_node(5s, *address, "/v1/team/sync", "{}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 403);
    restarted.stop_transport();
    EXPECT_EQ(restarted.listen_address(), std::nullopt);
    EXPECT_TRUE(net->entries.empty());
}

// The listening socket of this process bound to the port, or -1.
int listening_socket_on(std::uint16_t port) {
    // Tries descriptor numbers directly, since the runtime does not expose its socket. Closed
    // descriptors and files that are not sockets fail getsockopt, and sockets that do not listen
    // report 0, so a connected socket sharing the port is not taken.
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
        sockaddr_in sa{};
        socklen_t sa_len = sizeof sa;
        // The port is stored in network byte order and must be converted before the comparison.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sa_len) == 0 && sa.sin_family == AF_INET &&
            ntohs(sa.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST(TeamRuntime, AListenerWhoseAcceptLoopEndedIsStartedAgain) {
    Node node(std::make_shared<FakeMdnsNetwork>());
    ASSERT_TRUE(save_team_membership(node.in.db(), member_of("device-1")));
    ASSERT_TRUE(node.runtime->ensure_transport());
    EXPECT_TRUE(node.runtime->transport_running());
    const std::string address = node.runtime->listen_address().value();
    const int fd = listening_socket_on(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
    ASSERT_GE(fd, 0);
    // The socket fails under the accept loop, which ends.
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    // Another thread notices the failure, so the test polls: 500 rounds of 10 ms wait five seconds
    // at most and end as soon as the loop has stopped.
    for (int i = 0; i < 500 && node.runtime->transport_running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(node.runtime->transport_running());
    EXPECT_FALSE(post_to_team_node(5s, address, "/v1/team/sync", "{}"));

    ASSERT_TRUE(node.runtime->ensure_transport());
    EXPECT_TRUE(node.runtime->transport_running());
    // The address is read again because the new listener may have received a different port.
    auto reply = post_to_team_node(5s, *node.runtime->listen_address(), "/v1/team/sync", "{}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 403);  // served again (loopback peers are refused)
}

TEST(TeamRuntime, AtShutdownTheChannelStopsAndItsTeamsEventMemoryIsForgotten) {
    auto net = std::make_shared<FakeMdnsNetwork>();
    Node node(net);
    TeamMembership m = member_of("device-1");
    // Rejected events are remembered for the whole process, not per node, so fresh ids keep this
    // test apart from others and from repeated runs.
    m.team_id = core::new_uuid_v4();
    const std::string other_team = core::new_uuid_v4(), project = core::new_uuid_v4();
    ASSERT_TRUE(save_team_membership(node.in.db(), m));
    // True means the event was not known before; noting the same event again gives false until its
    // team is forgotten.
    ASSERT_TRUE(note_rejected_team_event(m.team_id, project, "member-2", "device-2", 7));
    ASSERT_TRUE(note_rejected_team_event(other_team, project, "member-2", "device-2", 7));
    ASSERT_TRUE(node.runtime->ensure_transport());
    const std::string address = node.runtime->listen_address().value();
    ASSERT_EQ(net->entries.size(), 1u);

    node.runtime->stop_on_shutdown();
    EXPECT_FALSE(node.runtime->transport_running());
    EXPECT_EQ(node.runtime->listen_address(), std::nullopt);
    EXPECT_TRUE(net->entries.empty());
    EXPECT_FALSE(post_to_team_node(5s, address, "/v1/team/sync", "{}"));
    // The served team's rejected events count again; another team's stay known.
    EXPECT_TRUE(note_rejected_team_event(m.team_id, project, "member-2", "device-2", 7));
    EXPECT_FALSE(note_rejected_team_event(other_team, project, "member-2", "device-2", 7));

    // A channel that never ran forgets nothing.
    Node outside(std::make_shared<FakeMdnsNetwork>());
    ASSERT_TRUE(outside.runtime->ensure_transport());
    outside.runtime->stop_on_shutdown();
    // The event was noted again after the first shutdown, so false shows that it is still
    // remembered. The outside node never started a transport and had no team id to forget.
    EXPECT_FALSE(note_rejected_team_event(m.team_id, project, "member-2", "device-2", 7));
}

TEST(TeamRuntime, AMemberWhoseLeaveIsPendingKeepsItsChannelDown) {
    Node node(std::make_shared<FakeMdnsNetwork>());
    TeamMembership leaving = member_of("device-1");
    leaving.lifecycle_state = "leave_pending";
    ASSERT_TRUE(save_team_membership(node.in.db(), leaving));
    // Success here means only that nothing had to be done; the checks below show that no listener
    // was bound and nothing announced.
    EXPECT_TRUE(node.runtime->ensure_transport());
    EXPECT_EQ(node.runtime->listen_address(), std::nullopt);
    EXPECT_TRUE(node.net->entries.empty());
}

TEST(TeamRuntime, DiscoveryListsEachTeamOnce) {
    // Five answers give two teams: "a (2)" repeats the hash of "a", "c" has no hash and "d" an
    // empty one. "b" stays, and its unreadable version "x" becomes 1.
    const std::vector<lan::MdnsResolved> resolved = {
        {"a", "10.77.0.1", 4000, {{"th", "00112233aabbccdd"}, {"v", "1"}}},
        {"a (2)", "10.77.0.2", 4001, {{"th", "00112233aabbccdd"}, {"v", "1"}}},
        {"b", "10.77.0.3", 4002, {{"th", "ffeeddccbbaa9988"}, {"v", "x"}}},
        {"c", "10.77.0.4", 4003, {{"v", "1"}}},
        {"d", "10.77.0.5", 4004, {{"th", ""}}},
    };
    const auto teams = teams_from_browse(resolved);
    ASSERT_EQ(teams.size(), 2u);
    EXPECT_EQ(teams[0], (DiscoveredTeam{"00112233aabbccdd", "10.77.0.1:4000", 1}));
    EXPECT_EQ(teams[1], (DiscoveredTeam{"ffeeddccbbaa9988", "10.77.0.3:4002", 1}));
    EXPECT_EQ(discovered_teams_json({teams[0]}),
              R"([{"teamIdHash":"00112233aabbccdd","endpoint":"10.77.0.1:4000","protocolVersion":1}])");

    auto net = std::make_shared<FakeMdnsNetwork>();
    Node leader(net);
    ASSERT_TRUE(save_team_membership(leader.in.db(), member_of("device-1")));
    ASSERT_TRUE(leader.runtime->ensure_transport());
    // This node has no membership, so the search also shows that discovery works before joining.
    Node other(net);
    auto found = other.runtime->discover(10ms);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().team_id_hash, team_id_hash(kTeamId));
    // The endpoint built from the browse result must equal the address the leader listens on,
    // since that is what a joining computer connects to.
    EXPECT_EQ(found->front().endpoint, *leader.runtime->listen_address());
}

// Several texts match more than one kind and pin the order of the checks: "防火墙 timeout" is
// "firewall" although "timeout" alone would give "network". Moving a check in the classifier
// should fail here.
TEST(TeamRuntime, RuntimeErrorKinds) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"连接团队节点失败：Connection refused (os error 111)", "firewall"},
        {std::string_view(kNoLanAddress), "permission"},
        {"Permission denied", "permission"},
        {"连接团队节点失败：No route to host", "apIsolation"},
        {"绑定团队通道端口失败：Address in use", "listen"},
        {"mDNS 启动失败：Daemon not running", "listen"},
        {"连接团队节点超时", "network"},
        {"request Timed Out", "network"},
        {"入队票已过期", "unknown"},
        {"connect: error 10061", "firewall"},
        {"the operation timed out", "network"},
        {"bind: Address already in use", "listen"},
        {"防火墙 timeout", "firewall"},
        {"NETWORK IS UNREACHABLE", "apIsolation"},
        {"", "unknown"},
        // "mDNS" is looked for as written; the lower-cased text is only for the English patterns.
        {"MDNS probe", "unknown"},
        {"mdns probe", "unknown"},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(classify_team_runtime_error(text), kind) << text;
    // The SHA-256 of "abc" is a published test value; its first 8 bytes are these 16 digits.
    EXPECT_EQ(team_id_hash("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace qm::collaboration::team
