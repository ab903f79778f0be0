// The board, the diligence team panel and the team status, called as the
// front end calls them: each brings the team channel up before it answers,
// and answers all the same when the channel cannot start.
#include <gtest/gtest.h>

#include <memory>

#include "channels/collaboration/commands.h"
#include "channels/collaboration/device_sync_test_support.h"
#include "channels/team/commands.h"
#include "channels/team/team_membership_ops.h"
#include "channels/team/team_runtime.h"
#include "channels/team/team_store.h"
#include "channels/team/team_sync.h"
#include "channels/team/team_test_support.h"
#include "foundation/commands/command_table.h"

namespace qm::collaboration::team {
namespace {

using collaboration::testing::FakeMdns;
using collaboration::testing::FakeMdnsNetwork;
using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;
using core::Json;

constexpr std::uint32_t kLoopback = 0x7f000001;

TeamMembership member_of_this_device() {
    return testing::leader_membership("3f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091", "device-1");
}

// One queue serves the tables of all tests. As a function static it outlives each Program, whose
// table is given its address.
SyncCommandQueue& queue() {
    static SyncCommandQueue q("qm-test-ipc");
    return q;
}

// One installation with the commands, the channel's runtime and the sync
// trigger as the program composes them.
struct Program {
    // Declared first and so destroyed last: the runtime, the commands' state and the trigger are
    // all built on this installation's database and broker.
    testing::Installation in;
    // The runtime gets this list through the lambda below, so a test can bring the network back by
    // assigning to it. The lambda holds this, so a Program must stay where it was built.
    std::vector<std::uint32_t> addresses;
    std::shared_ptr<TeamNetRuntime> runtime;
    CommandTable table{&queue()};
    ManagedState state;

    explicit Program(std::vector<std::uint32_t> lan) : addresses(std::move(lan)) {
        register_collaboration_commands(table);
        register_team_commands(table);
        runtime = std::make_shared<TeamNetRuntime>(TeamNetContext{in.db(), in.broker, "device-1",
                                                                  std::make_shared<FakeMdns>(
                                                                      std::make_shared<FakeMdnsNetwork>()),
                                                                  [this] { return addresses; }, nullptr});
        state.manage(std::make_shared<db::V5Database>(in.db()));
        // The commands get the same shared runtime the test holds, so what a command does to the
        // channel shows in runtime->listen_address().
        state.manage(runtime);
        // The panel's background round may outlive the command: it holds
        // the trigger itself.
        state.manage(std::make_shared<TeamSyncTrigger>(TeamSyncDeps{in.db(), in.broker}, nullptr));
    }
    // Runs before the members go, while the address list and the database still exist. Dropping
    // the member pointer would not be enough, as state shares the runtime.
    ~Program() { runtime->stop_transport(); }
    // Goes through the command table with a JSON payload, so that registration, reading of
    // arguments and the shape of the answer are covered along with the work itself.
    CommandAnswer call(const std::string& command, Json args) {
        return commands::call_command(table, state, CommandRequest{command, CommandPayload::json(std::move(args)), {}});
    }
};

TEST(TeamChannelCommands, TheBoardAndThePanelBringTheChannelUpFirst) {
    struct Case {
        std::string name;
        bool member;
        bool lan_address;
        std::string command;
        Json args;
        // Whether the channel must be listening after the call; it takes both a membership and a
        // LAN address.
        bool listening;
    };
    const Case cases[] = {
        {"board of a member", true, true, "team_board_overview_v5", Json::object(), true},
        {"board without a LAN address", true, false, "team_board_overview_v5", Json::object(), false},
        {"board outside a team", false, true, "team_board_overview_v5", Json::object(), false},
        {"panel of a member", true, true, "team_diligence_overview_v5", Json{{"projectId", "case-1"}}, true},
        {"panel without a LAN address", true, false, "team_diligence_overview_v5", Json{{"projectId", "case-1"}},
         false},
        {"status of a member", true, true, "team_status_v5", Json::object(), true},
        {"status without a LAN address", true, false, "team_status_v5", Json::object(), false},
        {"status outside a team", false, true, "team_status_v5", Json::object(), false},
    };
    // Each case gets a fresh Program, so a channel opened by one command cannot make the next case
    // pass.
    for (const Case& c : cases) {
        Program p(c.lan_address ? std::vector<std::uint32_t>{kLoopback} : std::vector<std::uint32_t>{});
        if (c.member) ASSERT_TRUE(save_team_membership(p.in.db(), member_of_this_device())) << c.name;
        // Nothing listens before the call, which shows that it was the command that opened the
        // channel.
        ASSERT_EQ(p.runtime->listen_address(), std::nullopt) << c.name;
        const CommandAnswer answer = p.call(c.command, c.args);
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error()->text();
        const auto address = p.runtime->listen_address();
        EXPECT_EQ(address.has_value(), c.listening) << c.name;
        if (address) EXPECT_TRUE(address->starts_with("127.0.0.1:")) << c.name;
    }
}

TEST(TeamChannelCommands, ACreationWithoutALanAddressAnswersTheNewTeamWithTheChannelsProblem) {
    Program p({});
    CommandAnswer created =
        p.call("team_create_v5", Json{{"teamName", "尽调一组"}, {"displayName", "李律师"}, {"color", "#336699"}});
    ASSERT_TRUE(created.ok()) << created.error()->text();
    const Json status = core::parse_json(created.body()).value();
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(status["teamName"], "尽调一组");
    EXPECT_EQ(status["role"], "leader");
    EXPECT_EQ(status["runtimeIssue"]["kind"], "permission");
    const std::string message = status["runtimeIssue"]["message"];
    EXPECT_EQ(message, std::string(kNoLanAddress));
    // Linux has no per-app network permission: the text names what can stop
    // the channel here.
    EXPECT_NE(message.find("avahi-daemon"), std::string::npos);
    EXPECT_NE(message.find("防火墙"), std::string::npos);
    EXPECT_EQ(message.find("允许本 App"), std::string::npos);
    EXPECT_EQ(p.runtime->listen_address(), std::nullopt);

    // The second creation is refused, which proves that the first one was stored although its
    // channel never started.
    CommandAnswer again =
        p.call("team_create_v5", Json{{"teamName", "二组"}, {"displayName", "李律师"}, {"color", "#336699"}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error()->text(), "已经在一个团队中");

    // Same installation, now with an address: the status call starts the channel and the issue
    // turns to null, with no new creation needed.
    p.addresses = {kLoopback};
    CommandAnswer mended = p.call("team_status_v5", Json::object());
    ASSERT_TRUE(mended.ok()) << mended.error()->text();
    EXPECT_TRUE(p.runtime->listen_address());
    EXPECT_TRUE(core::parse_json(mended.body()).value()["runtimeIssue"].is_null());
}

TEST(TeamChannelCommands, AStartThatFailedIsMendedByTheNextStatusWhichNoLongerShowsTheIssue) {
    Program p({});
    ASSERT_TRUE(save_team_membership(p.in.db(), member_of_this_device()));
    // This start has no address to use. The status below tries under the same condition, so it is
    // expected to report the same issue.
    p.runtime->start_in_background();
    CommandAnswer degraded = p.call("team_status_v5", Json::object());
    ASSERT_TRUE(degraded.ok()) << degraded.error()->text();
    const Json issue = core::parse_json(degraded.body()).value()["runtimeIssue"];
    EXPECT_EQ(issue["kind"], "permission");
    EXPECT_EQ(issue["message"], std::string(kNoLanAddress));

    // The network is back: reading the status brings the channel up, and the
    // issue of the failed start is gone.
    p.addresses = {kLoopback};
    CommandAnswer mended = p.call("team_status_v5", Json::object());
    ASSERT_TRUE(mended.ok()) << mended.error()->text();
    EXPECT_TRUE(p.runtime->listen_address());
    EXPECT_TRUE(core::parse_json(mended.body()).value()["runtimeIssue"].is_null());
}

// "Sync now" answers the status with what the round reached; a team
// without another device says there was none to sync with.
TEST(TeamChannelCommands, SyncNowSaysWhatTheRoundReached) {
    Program p({kLoopback});
    // Creates the team directly rather than by command. It has just this one device, so the round
    // has no one to call.
    ASSERT_TRUE(create_team(TeamSyncDeps{p.in.db(), p.in.broker}, "device-1", "尽调一组", "张律师", "#2563EB"));
    CommandAnswer answer = p.call("team_sync_now_v5", Json::object());
    ASSERT_TRUE(answer.ok()) << answer.error()->text();
    const Json body = core::parse_json(answer.body()).value();
    EXPECT_EQ(body["configured"], true);
    EXPECT_EQ(body["syncResult"]["reached"], 0);
    // Zero on both sides tells a round with no other device apart from one whose devices could not
    // be reached, which would count as unreached.
    EXPECT_EQ(body["syncResult"]["unreached"], 0);
    EXPECT_EQ(body["syncResult"]["removed"], false);
    EXPECT_EQ(body["syncResult"]["message"], std::string(kNoTeamDeviceToSync));
}

}  // namespace
}  // namespace qm::collaboration::team
