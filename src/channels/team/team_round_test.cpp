#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "channels/team/case_events.h"
#include "channels/team/team_artifact_pull.h"
#include "channels/team/team_diligence_test_support.h"
#include "channels/team/team_events.h"
#include "channels/team/team_peer_confirmations.h"
#include "channels/team/team_lan_test_support.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_roster.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"

namespace qm::collaboration::team {
namespace {

using testing::Lan;
using testing::LanStandIn;
using testing::Node;

// A teammate that takes connections and never answers, as a computer does
// that hangs or drops off the network in the middle of a round.
struct Hung {
    int fd = -1;
    std::uint16_t port = 0;
    Hung() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd, 64), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Hung() { ::close(fd); }
};

struct Signers {
    std::vector<std::string> files;
    void add(Node& n) {
        const TeamMembership m = n.membership();
        files.push_back(read_main_database_file(n.in.db().pool()));
        register_local_team_signer(files.back(), LocalTeamSigner{m.identity_handle, m.identity_revision, n.in.broker});
    }
    ~Signers() {
        for (const auto& f : files) unregister_local_team_signer(f);
    }
};

// L, M1 and M2 in one team; L has shared "甲公司尽调" and announced it.
struct ThreeOnLan : testing::TeamOnLan {
    Node m1{lan, "10.77.0.2"};
    Node m2{lan, "10.77.0.3"};
    Signers signers;
    std::string project;

    ThreeOnLan() {
        // M2 joins first and has the lowest device id: every order of the
        // leader's peer list meets it before M1.
        m2.device_id = "00000000-0000-4000-8000-000000000002";
        m1.device_id = "ffffffff-ffff-4fff-bfff-fffffffffff1";
        join_and_meet(m2);
        join_and_meet(m1);
        for (Node* n : {&l, &m1, &m2}) signers.add(*n);
        auto shared = share_team_project(l.in.db().pool(), "case-1", "甲公司尽调");
        EXPECT_TRUE(shared) << shared.error();
        project = shared.value_or(TeamProjectLinkRow{}).team_project_id;
        auto round = l.round();
        EXPECT_TRUE(round) << round.error();
    }
    void append(Node& n, int count) {
        const TeamMembership m = n.membership();
        for (int i = 0; i < count; ++i) {
            auto done = append_local_team_event(
                n.in.db().pool(), {m.team_id, project, m.local_member_id, m.local_device_id, "plan_item_checked",
                                   "plan_item", "item-" + std::to_string(i), "勾选了计划项", core::now_rfc3339(),
                                   std::nullopt});
            ASSERT_TRUE(done) << done.error();
        }
    }
    std::string events_of(Node& holder, Node& author) {
        return holder.in
            .scalar("SELECT count(*) FROM premium_team_events WHERE device_id = '" + author.device_id +
                    "' AND signature_hex IS NOT NULL")
            .value_or("?");
    }
};

TEST(TeamSyncRound, AHungTeammateCostsTheRoundItsDeadlineNotTheOtherTeammates) {
    ThreeOnLan t;
    ASSERT_EQ(t.events_of(t.m1, t.l), "0");
    t.append(t.m1, 3);
    // M2 answers L's first request of the round, then hangs: its address
    // still takes connections and never answers.
    Hung hung;
    std::atomic<int> asked_m2{0};
    std::atomic<bool> hung_up{false};
    const PostTeamRequest lan = t.l.post();
    const PostTeamRequest post = [&](std::string_view address, std::string_view path, std::string_view body,
                                     std::chrono::milliseconds limit) {
        if (address.starts_with(t.m2.ip + ":") && asked_m2++ == 1) {
            t.m2.stop();
            for (const std::string& from : Lan::sources()) t.lan.listen(t.m2.ip, from, hung.port);
            hung_up = true;
        }
        return lan(address, path, body, limit);
    };

    const auto started = std::chrono::steady_clock::now();
    auto round = run_team_sync_round(t.l.deps(), post);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(round) << round.error();
    ASSERT_TRUE(hung_up) << "M2 was never cut off in the middle of the round";
    EXPECT_EQ(round->reached, 1);
    EXPECT_EQ(round->unreached, 1);
    EXPECT_EQ(t.events_of(t.l, t.m1), "3");
    // The deadline, with room for a loaded machine, not the hung requests'.
    EXPECT_LT(took, kTeamSyncRoundDeadline + std::chrono::seconds(4));
}

// M2 runs in a process of its own and is killed by SIGKILL in the middle
// of L's round: the round still answers under its deadline with M1 reached,
// and M2, started again on what it had stored, is reached by the next one.
TEST(TeamSyncRound, ATeammateKilledInTheMiddleOfTheRoundIsUnreachedAndBackAfterARestart) {
    ThreeOnLan t;
    t.append(t.m1, 2);
    t.m2.stop();
    int ports[2];
    ASSERT_EQ(::pipe(ports), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ports[0]);
        // Connections of its own: none of the parent's crosses the fork.
        auto database = db::open_v5_pool(t.m2.in.paths);
        auto broker = credentials::open_credential_broker(t.m2.in.paths);
        if (!database || !broker) ::_exit(2);
        const TeamSyncDeps deps{*database, std::make_shared<credentials::CredentialBroker>(std::move(*broker)),
                                t.m2.post()};
        // L's first request kills the process before it is answered.
        const TeamRoutes routes{
            .join = [deps](const std::string& peer, const std::string& body) {
                return approve_team_join(deps, peer, body);
            },
            .sync = [](const std::string&, const std::string&) -> TeamRouteOutcome {
                ::raise(SIGKILL);
                return TeamRouteOutcome::fail(500, "");
            },
            .rotate = [deps](const std::string&, const std::string& body) {
                return answer_team_rotate_request(deps, body);
            }};
        std::vector<std::unique_ptr<LanStandIn>> servers;
        for (const std::string& from : Lan::sources()) {
            servers.push_back(std::make_unique<LanStandIn>(from, routes));
            const std::uint16_t port = servers.back()->port();
            if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(3);
        }
        ::close(ports[1]);
        for (;;) ::pause();
    }
    ::close(ports[1]);
    for (const std::string& from : Lan::sources()) {
        std::uint16_t port = 0;
        ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        t.lan.listen(t.m2.ip, from, port);
    }
    ::close(ports[0]);
    // A failed check below still ends the child.
    struct Reap {
        pid_t pid;
        bool reaped = false;
        ~Reap() {
            if (reaped) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};

    const auto started = std::chrono::steady_clock::now();
    auto round = t.l.round();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(round) << round.error();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reap.reaped = true;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "M2 was not killed during the round";
    EXPECT_EQ(round->reached, 1);
    EXPECT_EQ(round->unreached, 1);
    EXPECT_EQ(t.events_of(t.l, t.m1), "2");
    // The deadline, with room for a loaded machine.
    EXPECT_LT(took, kTeamSyncRoundDeadline + std::chrono::seconds(4));

    // M2 restarted on its own files: L's next round reaches every
    // teammate, and M2's own round brings it what M1 wrote.
    ASSERT_TRUE(t.m2.start());
    auto again = t.l.round();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->reached, 2);
    EXPECT_EQ(again->unreached, 0);
    auto m2_round = t.m2.round();
    ASSERT_TRUE(m2_round) << m2_round.error();
    EXPECT_EQ(t.events_of(t.m2, t.m1), "2");
}

// A thread that cannot be started costs its peer, not the program.
TEST(TeamSyncRound, AnExchangeThatCannotStartLeavesItsPeerUnreached) {
    ThreeOnLan t;
    struct Restore {
        ~Restore() { set_team_exchange_thread_starter({}); }
    } restore;
    std::atomic<int> starts{0};
    set_team_exchange_thread_starter([&](std::function<void()> work) {
        if (starts++ == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(work));
    });
    auto round = t.l.round();
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(round->reached, 1);
    EXPECT_EQ(round->unreached, 1);
}

// The group and identity keys come out of the vault once, before any
// teammate is asked: keys gone from the vault once the exchanges start do
// not cost this round anything.
TEST(TeamSyncRound, TheKeysAreReadOnceBeforeTheTeammatesAreAsked) {
    testing::TeamOnLan t;
    Node m1{t.lan, "10.77.0.2"};
    t.join_and_meet(m1);
    const TeamMembership m = m1.membership();
    struct Restore {
        ~Restore() { set_team_exchange_thread_starter({}); }
    } restore;
    set_team_exchange_thread_starter([&](std::function<void()> work) {
        delete_team_secret(*m1.in.broker, m.group_key_handle, m.group_key_revision);
        delete_team_secret(*m1.in.broker, m.identity_handle, m.identity_revision);
        return std::thread(std::move(work));
    });
    auto round = m1.round();
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(round->reached, 1);
    EXPECT_EQ(round->unreached, 0);
}

// One presence time for the round: this device's own record and what every
// teammate it reached stored for it are the same text.
TEST(TeamSyncRound, EveryTeammateStoresTheRoundsOnePresenceTime) {
    ThreeOnLan t;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto round = t.l.round();
    ASSERT_TRUE(round) << round.error();
    ASSERT_EQ(round->reached, 2);
    const std::string of_l = "SELECT last_seen_at FROM premium_team_presence WHERE device_id = '" + t.l.device_id + "'";
    const std::string own = t.l.in.scalar(of_l).value_or("?");
    EXPECT_TRUE(own.ends_with("+00:00")) << own;
    EXPECT_EQ(t.m1.in.scalar(of_l).value_or("-"), own);
    EXPECT_EQ(t.m2.in.scalar(of_l).value_or("-"), own);
}

// Without either key the round fails with the vault's text before it asks
// anyone or records anything.
TEST(TeamSyncRound, AKeyTheVaultCannotGiveFailsTheRoundBeforeAnyoneIsAsked) {
    for (const bool group : {true, false}) {
        testing::TeamOnLan t;
        Node m1{t.lan, "10.77.0.2"};
        t.join_and_meet(m1);
        const TeamMembership m = m1.membership();
        const std::string handle = group ? m.group_key_handle : m.identity_handle;
        const std::int64_t revision = group ? m.group_key_revision : m.identity_revision;
        delete_team_secret(*m1.in.broker, handle, revision);
        const std::string gone =
            load_team_secret(*m1.in.broker, handle, revision, group ? kGroupKeyKind : kIdentityKeyKind).error();
        const std::string seen = "SELECT last_seen_at FROM premium_team_presence WHERE device_id = '" +
                                 m1.device_id + "'";
        const auto leader_saw = t.l.in.scalar(seen), own = m1.in.scalar(seen);

        auto round = m1.round();
        ASSERT_FALSE(round) << (group ? "group" : "identity");
        EXPECT_EQ(round.error(), gone);
        EXPECT_EQ(t.l.in.scalar(seen), leader_saw) << "the leader heard nothing";
        EXPECT_EQ(m1.in.scalar(seen), own);
    }
}

TEST(TeamSyncRound, EachProjectKeepsTheRoundsArtifactIndexProblemUntilARoundWithout) {
    ThreeOnLan t;
    // Known on M1 only (never linked, so never announced): L refuses its
    // artifact index.
    const std::string unknown = core::new_uuid_v4();
    const std::string stray = core::new_uuid_v4();
    t.m1.in.exec("INSERT INTO premium_team_project_links VALUES ('" + t.m1.membership().team_id + "', '" + unknown +
                 "', NULL, '别组项目', 'member-x', '2026-01-01T00:00:00Z')");
    // A project that is no link of the team keeps what it had.
    set_team_project_sync_issue(stray, "旧的问题");
    // M1 is on the shared project's list, so L serves it that project.
    ASSERT_TRUE(set_team_project_members(t.l.in.db(), t.project,
                                         {{t.l.membership().local_member_id, "owner"},
                                          {t.m1.membership().local_member_id, "member"}}));
    t.m2.stop();

    auto first = t.m1.round();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(index_sync_error_for_project(unknown), std::string(kArtifactIndexSyncFailed));
    EXPECT_EQ(index_sync_error_for_project(t.project), std::nullopt);

    // L away: nothing reported, so the problem is cleared.
    t.l.stop();
    auto second = t.m1.round();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->reached, 0);
    EXPECT_EQ(index_sync_error_for_project(unknown), std::nullopt);
    EXPECT_EQ(index_sync_error_for_project(stray), "旧的问题");
    clear_team_project_sync_issue(stray);
}

TEST(TeamSyncRound, AHandOverAndTheNewOwnersListReachEveryComputer) {
    ThreeOnLan t;
    const std::string m1 = t.m1.membership().local_member_id, m2 = t.m2.membership().local_member_id;
    auto handed = transfer_team_project_owner(t.l.in.db(), t.project, m1);
    ASSERT_TRUE(handed) << handed.error();
    for (Node* n : {&t.m1, &t.m2}) ASSERT_TRUE(n->round());
    for (Node* n : {&t.l, &t.m1, &t.m2}) {
        auto conn = n->in.db().acquire();
        ASSERT_TRUE(conn);
        auto owner = load_current_project_owner(**conn, n->membership().team_id, t.project, "");
        ASSERT_TRUE(owner) << owner.error();
        EXPECT_EQ(owner->owner_member_id, m1) << n->ip;
        EXPECT_EQ(owner->owner_seq, 2) << n->ip;
    }
    const std::vector<TeamProjectMemberSpec> list{{m1, "owner"}, {m2, "member"}};
    auto refused = set_team_project_members(t.l.in.db(), t.project, list);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "只有项目负责人可以改成员名单");
    auto set = set_team_project_members(t.m1.in.db(), t.project, list);
    ASSERT_TRUE(set) << set.error();
    // L takes M1's events, M2 takes them from L (signed, relayed).
    for (Node* n : {&t.l, &t.m2}) ASSERT_TRUE(n->round());
    const auto roles = [&](Node& n) {
        return n.in
            .scalar("SELECT group_concat(member_id || ':' || role, ' ') FROM (SELECT * FROM "
                    "premium_team_project_members WHERE team_project_id = '" + t.project + "' ORDER BY role, member_id)")
            .value_or("");
    };
    const std::string expected = m2 + ":member " + m1 + ":owner";
    for (Node* n : {&t.l, &t.m1, &t.m2}) EXPECT_EQ(roles(*n), expected) << n->ip;
    auto hidden = team_project_members(t.l.in.db(), t.project);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), "你不在这个项目的成员名单中");
    EXPECT_EQ(t.m1.in.scalar("SELECT count(*) FROM premium_team_events WHERE event_type = 'project_member_added'"),
              "1");
}

// `second` becomes another computer of `member`'s: a key of its own that
// the leader adds to the member's entry of the roster, the team's group key,
// and the leader's address; then it meets the leader.
void add_second_computer(ThreeOnLan& t, Node& member, Node& second) {
    const TeamMembership m = member.membership();
    const TeamMembership leader = t.l.membership();
    auto identity = generate_team_identity_key();
    ASSERT_TRUE(identity) << identity.error();
    const std::string pub = core::hex_encode(key_view(identity->public_key));
    auto identity_ref = store_team_secret(*second.in.broker, m.team_id, kIdentityKeyKind, identity->pkcs8,
                                          credentials::CredentialKind::sync_key);
    ASSERT_TRUE(identity_ref) << identity_ref.error();
    ASSERT_TRUE(save_team_device_identity(second.in.db(), second.device_id, pub, *identity_ref));
    auto group = load_team_secret(*member.in.broker, m.group_key_handle, m.group_key_revision, kGroupKeyKind);
    ASSERT_TRUE(group) << group.error();
    auto group_ref = store_team_secret(*second.in.broker, m.team_id, kGroupKeyKind, *group,
                                       credentials::CredentialKind::sync_key);
    ASSERT_TRUE(group_ref) << group_ref.error();

    auto roster = load_verified_team_roster(t.l.in.db(), leader);
    ASSERT_TRUE(roster && *roster);
    TeamRoster next = **roster;
    next.seq += 1;
    next.updated_at = core::now_rfc3339();
    for (auto& entry : next.members)
        if (entry.member_id == m.local_member_id) entry.devices.push_back({second.device_id, pub, next.updated_at});
    auto leader_key =
        load_team_secret(*t.l.in.broker, leader.identity_handle, leader.identity_revision, kIdentityKeyKind);
    ASSERT_TRUE(leader_key) << leader_key.error();
    auto signed_roster = sign_team_roster(next, *leader_key, leader.leader_pubkey_hex);
    ASSERT_TRUE(signed_roster) << signed_roster.error();
    ASSERT_TRUE(append_team_roster_version(t.l.in.db(), *signed_roster, leader.leader_pubkey_hex));

    TeamMembership own = m;
    own.local_device_id = second.device_id;
    own.identity_handle = identity_ref->handle;
    own.identity_revision = identity_ref->revision;
    own.identity_pubkey_hex = pub;
    own.group_key_handle = group_ref->handle;
    own.group_key_revision = group_ref->revision;
    ASSERT_TRUE(save_team_membership(second.in.db(), own));
    ASSERT_TRUE(append_team_roster_version(second.in.db(), *signed_roster, leader.leader_pubkey_hex));
    ASSERT_TRUE(save_team_peer_endpoint(second.in.db(), m.team_id, t.l.device_id, t.l.ip,
                                        t.l.servers.front()->port()));
    ASSERT_TRUE(second.start());
    t.signers.add(second);
    auto met = second.round();
    ASSERT_TRUE(met) << met.error();
    ASSERT_EQ(met->reached, 1);
}

// M1 works on two computers. Cut off from each other, each hands the
// project on (one number claimed twice: a fork); before that, the second one
// set the mode "peer", which reached L but not the first. L, new owner on
// the first one's word, sets the mode back and adds M2. Once everyone is in
// reach again, every computer has the second one's hand-over (its device id
// sorts first), the list without L's edit and the mode "peer" that L's
// undone change had replaced, which the first computer never held itself.
TEST(TeamSyncRound, AForkOfTheOwnerEndsWithTheSameOwnerListAndModeOnEveryComputer) {
    ThreeOnLan t;
    Node m1b{t.lan, "10.77.0.4"};
    m1b.device_id = "55555555-5555-4555-8555-555555555555";
    add_second_computer(t, t.m1, m1b);
    // M2 stays away from here on: a hand-over names it, nothing comes from it.
    t.m2.stop();
    const std::string l = t.l.membership().local_member_id, m1 = t.m1.membership().local_member_id,
                      m2 = t.m2.membership().local_member_id;
    ASSERT_TRUE(set_team_project_members(t.l.in.db(), t.project, {{l, "owner"}, {m1, "member"}}));
    ASSERT_TRUE(transfer_team_project_owner(t.l.in.db(), t.project, m1));
    ASSERT_TRUE(t.l.round());  // the roster with M1's second computer
    for (Node* n : {&t.m1, &m1b}) {
        auto done = n->round();
        ASSERT_TRUE(done) << done.error();
    }
    const auto owner = [&](Node& n) {
        auto conn = n.in.db().acquire();
        auto o = load_current_project_owner(**conn, n.membership().team_id, t.project, "");
        return o ? std::to_string(o->owner_seq) + ":" + o->owner_member_id : o.error();
    };
    const auto roles = [&](Node& n) {
        return n.in
            .scalar("SELECT group_concat(member_id || ':' || role, ' ') FROM (SELECT * FROM "
                    "premium_team_project_members WHERE team_project_id = '" + t.project + "' ORDER BY member_id)")
            .value_or("");
    };
    const auto mode = [&](Node& n) {
        auto conn = n.in.db().acquire();
        return load_project_review_mode(**conn, n.membership().team_id, t.project).value_or("?");
    };
    for (Node* n : {&t.l, &t.m1, &m1b}) ASSERT_EQ(owner(*n), "2:" + m1) << n->ip;

    // The second computer's mode reaches L only.
    ASSERT_TRUE(set_project_review_mode(m1b.in.db(), t.project, "peer"));
    ASSERT_TRUE(t.l.round());
    ASSERT_EQ(mode(t.l), "peer");
    m1b.stop();
    // The fork.
    ASSERT_TRUE(transfer_team_project_owner(m1b.in.db(), t.project, m2));
    ASSERT_TRUE(transfer_team_project_owner(t.m1.in.db(), t.project, l));
    ASSERT_TRUE(t.l.round());
    ASSERT_EQ(owner(t.l), "3:" + l);
    ASSERT_TRUE(set_project_review_mode(t.l.in.db(), t.project, "self"));
    ASSERT_TRUE(set_team_project_members(t.l.in.db(), t.project, {{l, "owner"}, {m1, "member"}, {m2, "member"}}));
    ASSERT_TRUE(t.m1.round());
    ASSERT_EQ(owner(t.m1), "3:" + l);
    ASSERT_EQ(mode(t.m1), "self");

    // Everyone in reach again, each channel started afresh (its request
    // budget too: these rounds come closer together than a day's would).
    for (Node* n : {&t.l, &t.m1, &m1b}) ASSERT_TRUE(n->start());
    for (int pass = 0; pass < 3; ++pass)
        for (Node* n : {&t.l, &t.m1, &m1b}) {
            auto done = n->round();
            ASSERT_TRUE(done) << done.error();
        }
    std::map<std::string, std::string> ordered{{l, "member"}, {m1, "member"}, {m2, "owner"}};
    std::string list;
    for (const auto& [member, role] : ordered) list += (list.empty() ? "" : " ") + member + ":" + role;
    for (Node* n : {&t.l, &t.m1, &m1b}) {
        EXPECT_EQ(owner(*n), "3:" + m2) << n->ip;
        EXPECT_EQ(roles(*n), list) << n->ip;
        EXPECT_EQ(mode(*n), "peer") << n->ip;
        // Each mode event came with the mode it replaced, signed, the second
        // computer's through L.
        const auto carried = [&](Node& author) {
            return n->in.scalar("SELECT previous_review_mode || ':' || length(previous_review_mode_signature_hex) "
                                "FROM premium_team_events WHERE event_type = 'project_review_mode_set' AND "
                                "device_id = '" + author.device_id + "'");
        };
        EXPECT_EQ(carried(t.l), "peer:128") << n->ip;
        EXPECT_EQ(carried(m1b), "self:128") << n->ip;
        // Both hand-overs of number 3 are everywhere, and the first computer
        // has marked its own as lost (a teammate's rows come in unaligned).
        EXPECT_EQ(n->in.scalar("SELECT group_concat(device_id || '=' || coalesce(aligned, '-'), ' ') FROM (SELECT * "
                               "FROM premium_team_events WHERE event_type = 'project_owner_transferred' AND "
                               "object_key LIKE '%|os=3' ORDER BY device_id)"),
                  m1b.device_id + "=" + (n == &m1b ? "1" : "0") + " " + t.m1.device_id + "=0")
            << n->ip;
    }
}

TEST(TeamSyncRound, WithTheLeaderAwayItsSignedEventsTravelThroughAMemberAndNothingElse) {
    ThreeOnLan t;
    t.append(t.l, 4);
    ASSERT_TRUE(t.m1.round());
    ASSERT_EQ(t.events_of(t.m1, t.l), "4");
    t.l.stop();
    t.m2.stop();
    const std::string team = t.l.membership().team_id;
    // On M1: L's second event changed after signing, and an unsigned one of
    // L's after the four.
    t.m1.in.exec("UPDATE premium_team_events SET summary = '改过的摘要' WHERE device_id = '" + t.l.device_id +
                 "' AND device_seq = 2");
    t.m1.in.exec("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                 "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned) VALUES ('" +
                 team + "', '" + t.project + "', '" + t.l.membership().local_member_id + "', '" + t.l.device_id +
                 "', 5, 'plan_item_checked', 'plan_item', 'x', '未签名', '2027-01-01T08:00:00+00:00', "
                 "'2027-01-01T08:00:00+00:00', 'remote', 0)");
    ASSERT_TRUE(t.m2.start());
    ASSERT_TRUE(t.m1.start());
    ASSERT_TRUE(save_team_peer_endpoint(t.m2.in.db(), team, t.m1.device_id, t.m1.ip, t.m1.servers.front()->port()));

    for (int round = 0; round < 2; ++round) {
        auto done = t.m2.round();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->reached, 1);
    }
    // The first arrives; the changed one is refused (counted once, however
    // often it comes); the rest wait for it; the unsigned one never comes.
    EXPECT_EQ(t.m2.in.scalar("SELECT group_concat(device_seq) FROM premium_team_events WHERE device_id = '" +
                             t.l.device_id + "'"),
              "1");
    EXPECT_EQ(t.m2.in.scalar("SELECT rejected_count FROM premium_team_rejected_counts WHERE team_project_id = '" +
                             t.project + "'"),
              "1");
}

// L with `count` signed, chained events of its own in the project.
void store_signed_events(Node& l, const std::string& project, int count) {
    const TeamMembership m = l.membership();
    auto key = load_team_secret(*l.in.broker, m.identity_handle, m.identity_revision, kIdentityKeyKind);
    ASSERT_TRUE(key) << key.error();
    auto txn = db::begin_immediate_transaction(l.in.db().pool());
    ASSERT_TRUE(txn);
    for (int seq = 1; seq <= count; ++seq) {
        WireTeamEvent e{project, m.local_member_id, m.local_device_id, seq, "plan_item_checked", "plan_item",
                        "item-" + std::to_string(seq), "勾选了计划项", "2027-01-01T08:00:00+00:00", std::nullopt,
                        std::nullopt, seq - 1};
        e.signature_hex = sign_team_event(*key, m.team_id, e).value();
        ASSERT_TRUE(txn->conn().execute(
            "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
            "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned, "
            "signature_hex, prev_project_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 'local', 1, "
            "?11, ?12)",
            m.team_id, project, e.member_id, e.device_id, e.device_seq, e.event_type, e.object_kind, e.object_key,
            e.summary, e.occurred_at, *e.signature_hex, *e.prev_project_seq));
    }
    ASSERT_TRUE(txn->commit());
}

TEST(TeamSyncRound, AMemberKilledInTheMiddleOfAPullResumesWithoutDuplicateOrGap) {
    testing::TeamOnLan t;
    Node m1{t.lan, "10.77.0.2"};
    t.join_and_meet(m1);
    auto shared = share_team_project(t.l.in.db().pool(), "case-1", "甲公司尽调");
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE(t.l.round());
    store_signed_events(t.l, shared->team_project_id, 2000);
    const std::string l_device = t.l.device_id;
    const auto held = [&] {
        return std::stoll(m1.in.scalar("SELECT count(*) FROM premium_team_events WHERE device_id = '" + l_device +
                                       "'")
                              .value_or("0"));
    };

    // M1's pull runs in a process of its own. Once 600 events are in, its
    // next request waits until the process is killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Connections of its own: none of the parent's crosses the fork.
        auto database = db::open_v5_pool(m1.in.paths);
        auto broker = credentials::open_credential_broker(m1.in.paths);
        if (!database || !broker) ::_exit(2);
        const PostTeamRequest lan = m1.post();
        db::V5Database& own = *database;
        const PostTeamRequest post = [&](std::string_view address, std::string_view path, std::string_view body,
                                         std::chrono::milliseconds limit) {
            for (;;) {
                auto conn = own.acquire();
                if (!conn) ::_exit(3);
                auto st = (*conn)->query("SELECT count(*) FROM premium_team_events WHERE device_id = ?1", l_device);
                if (!st || !st->step().value_or(false)) ::_exit(3);
                if (st->column_int64(0) < 600) break;
                ::pause();
            }
            return lan(address, path, body, limit);
        };
        const TeamSyncDeps deps{own, std::make_shared<credentials::CredentialBroker>(std::move(*broker)), post};
        auto round = run_team_sync_round(deps, post);
        ::_exit(round ? 0 : 1);
    }
    int status = 0;
    while (held() < 600) {
        if (::waitpid(child, &status, WNOHANG) == child) FAIL() << "the pull ended before 600 events were in";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::int64_t at_kill = held();
    ASSERT_GE(at_kill, 600);
    ASSERT_LT(at_kill, 2000);

    // Restarted: the next round takes the rest from the stored cursors. On a
    // slow machine (a sanitizer build) a round can reach its deadline before
    // the last page; the next one then goes on from where it stopped, and
    // every round must move the cursor on.
    auto round = m1.round();
    ASSERT_TRUE(round) << round.error();
    for (std::int64_t before = at_kill, now = held(); now < 2000; before = now, now = held()) {
        ASSERT_GT(now, before) << "a round after the restart pulled nothing";
        round = m1.round();
        ASSERT_TRUE(round) << round.error();
    }
    EXPECT_EQ(m1.in.scalar("SELECT count(*) || ' ' || MIN(device_seq) || ' ' || MAX(device_seq) || ' ' || "
                           "count(DISTINCT device_seq) FROM premium_team_events WHERE device_id = '" + l_device + "'"),
              "2000 1 2000 2000");
    EXPECT_EQ(m1.in.scalar("SELECT count(*) FROM premium_team_events WHERE device_id = '" + l_device +
                           "' AND (signature_hex IS NULL OR origin <> 'remote')"),
              "0");
}

// A case of this computer's own: its id, the data space and the principal.
struct LocalCase {
    std::string id, space, principal;
};
LocalCase add_case(Node& n, std::string_view kind, std::string_view title) {
    db::Pool& pool = n.in.db().pool();
    EXPECT_TRUE(db::ensure_local_identity(pool, core::new_uuid_v4()));
    LocalCase c{core::new_uuid_v4(), db::resolve_host_data_space(pool).value(), ""};
    c.principal = db::resolve_host_principal(pool, c.space).value();
    const std::string classification = kind == "litigation" ? "'civil_commercial'" : "NULL";
    n.in.exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
              "created_by_principal_id, created_at, updated_at) VALUES ('" + c.id + "', '" + c.space + "', '" +
              std::string(title) + "', '" + std::string(kind) + "', '" + std::string(kind) + "', " + classification +
              ", '" + c.principal + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    return c;
}

TEST(TeamSyncRound, OnlyADiligenceProjectIsSharedAndAnnounced) {
    struct Case {
        std::string kind;
        bool shared;
        std::string refusal;
    } cases[] = {{"litigation", false, "诉讼案件不能作为团队项目共享。"},
                 {"consultation", false, "咨询案件不能作为团队项目共享。"},
                 {"diligence", true, ""}};
    for (const auto& c : cases) {
        testing::TeamOnLan t;
        Node m1{t.lan, "10.77.0.2"};
        t.join_and_meet(m1);
        const LocalCase local = add_case(t.l, c.kind, "甲公司");
        auto shared = share_team_project(t.l.in.db().pool(), local.id, "甲公司尽调");
        ASSERT_EQ(shared.has_value(), c.shared) << c.kind;
        if (!c.shared) {
            EXPECT_EQ(shared.error(), c.refusal);
        }
        ASSERT_TRUE(t.l.round());
        const std::string links = c.shared ? "1" : "0";
        EXPECT_EQ(t.l.count("premium_team_project_links"), links) << c.kind;
        EXPECT_EQ(t.l.count("premium_team_project_owner_versions"), links) << c.kind;
        EXPECT_EQ(m1.count("premium_team_project_links"), links) << c.kind;
    }
}

// L's round of a shared diligence project moves sent, received, closed and
// a document of the case is saved; M1 pulls the events before it links a
// project of its own, and the link aligns what it already holds.
TEST(TeamSyncRound, ARoundAndASavedDocumentOfASharedCaseReachATeammate) {
    testing::TeamOnLan t;
    Node m1{t.lan, "10.77.0.2"};
    t.join_and_meet(m1);
    Signers signers;
    signers.add(t.l);
    signers.add(m1);
    const LocalCase lcase = add_case(t.l, "diligence", "甲公司");
    const LocalCase mcase = add_case(m1, "diligence", "甲公司");
    db::Pool& pool = t.l.in.db().pool();
    auto view = diligence::load_latest_diligence_checklist_view(pool, lcase.space, lcase.id);
    ASSERT_TRUE(view);
    ASSERT_TRUE(diligence::load_latest_diligence_checklist_view(m1.in.db().pool(), mcase.space, mcase.id));
    auto shared = share_team_project(pool, lcase.id, "甲公司尽调");
    ASSERT_TRUE(shared) << shared.error();
    const std::string project = shared->team_project_id;
    ASSERT_TRUE(set_team_project_members(t.l.in.db(), project,
                                         {{t.l.membership().local_member_id, "owner"},
                                          {m1.membership().local_member_id, "member"}}));

    install_case_team_event_log();
    struct Uninstall {
        ~Uninstall() { diligence::install_team_event_writer(nullptr); }
    } uninstall;
    using T = diligence::DiligenceRoundTransition;
    const std::string round = view->round.id;
    ASSERT_TRUE(diligence::transition_diligence_round(pool, lcase.space, lcase.principal, lcase.id, round, 1, T::sent));
    ASSERT_TRUE(
        diligence::transition_diligence_round(pool, lcase.space, lcase.principal, lcase.id, round, 2, T::received));
    ASSERT_TRUE(diligence::transition_diligence_round(pool, lcase.space, lcase.principal, lcase.id, round, 3, T::closed));
    // What a committed save of the case's document appends.
    diligence::append_team_event(pool, diligence::saved_document_team_event(lcase.id, "report", "尽调报告"));
    ASSERT_TRUE(t.l.round());

    const auto held = [&] {
        return m1.in
            .scalar("SELECT group_concat(event_type || ':' || aligned || ':' || (signature_hex IS NOT NULL) || ':' || "
                    "(prev_project_seq IS NOT NULL), ' ') FROM (SELECT * FROM premium_team_events WHERE "
                    "team_project_id = '" + project + "' AND object_kind <> 'project_member' ORDER BY device_seq)")
            .value_or("");
    };
    ASSERT_TRUE(m1.round());
    // Not linked yet: held, signed and chained, aligned with nothing.
    EXPECT_EQ(held(), "checklist_sent:0:1:1 round_resolved:0:1:1 artifact_saved:0:1:1");

    auto linked = link_diligence_project(m1.in.db(), mcase.id, project);
    ASSERT_TRUE(linked) << linked.error();
    // M1's case has the round; it has no such document.
    EXPECT_EQ(held(), "checklist_sent:1:1:1 round_resolved:1:1:1 artifact_saved:0:1:1");
    auto again = link_diligence_project(m1.in.db(), mcase.id, project);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "该尽调项目已经关联到一个团队项目");
    // A litigation case of M1's is never linked to the team's project.
    const LocalCase litigation = add_case(m1, "litigation", "乙公司借款纠纷");
    auto refused = link_diligence_project(m1.in.db(), litigation.id, project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "诉讼案件不能作为团队项目共享。");
    EXPECT_EQ(m1.in.scalar("SELECT count(*) FROM premium_team_project_links WHERE local_case_id = '" + litigation.id +
                           "'"),
              "0");
}

// M1 confirms a match of its copy of the project; after L's round L sees the
// confirmation against its own material of the same content and adopts it.
TEST(TeamSyncRound, ATeammatesConfirmationReachesTheOwnerWhoAdoptsIt) {
    testing::TeamOnLan t;
    Node m1{t.lan, "10.77.0.2"};
    t.join_and_meet(m1);
    Signers signers;
    signers.add(t.l);
    signers.add(m1);
    const LocalCase lcase = add_case(t.l, "diligence", "甲公司");
    const LocalCase mcase = add_case(m1, "diligence", "甲公司");
    auto lview = diligence::load_latest_diligence_checklist_view(t.l.in.db().pool(), lcase.space, lcase.id);
    auto mview = diligence::load_latest_diligence_checklist_view(m1.in.db().pool(), mcase.space, mcase.id);
    ASSERT_TRUE(lview && mview);
    auto shared = share_team_project(t.l.in.db().pool(), lcase.id, "甲公司尽调");
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE(set_team_project_members(t.l.in.db(), shared->team_project_id,
                                         {{t.l.membership().local_member_id, "owner"},
                                          {m1.membership().local_member_id, "member"}}));
    ASSERT_TRUE(t.l.round());
    ASSERT_TRUE(m1.round());
    auto linked = link_diligence_project(m1.in.db(), mcase.id, shared->team_project_id);
    ASSERT_TRUE(linked) << linked.error();

    // The same template item on both computers, a material of the same
    // content under another name on each.
    const auto& litem = lview->groups[0].items[0];
    const auto& mitem = mview->groups[0].items[0];
    const std::string mine = testing::plant_match(t.l.in.db(), {lcase.space, lcase.id, lcase.principal},
                                                  litem.round_item_id, "材料/营业执照.pdf", "营业执照扫描件");
    const std::string theirs = testing::plant_match(m1.in.db(), {mcase.space, mcase.id, mcase.principal},
                                                    mitem.round_item_id, "收到/执照副本.pdf", "营业执照扫描件");
    install_case_team_event_log();
    struct Uninstall {
        ~Uninstall() { diligence::install_team_event_writer(nullptr); }
    } uninstall;
    ASSERT_TRUE(diligence::review_diligence_match(m1.in.db().pool(), mcase.space, mcase.principal,
                                                  {mcase.id, theirs, true, 1}));
    ASSERT_TRUE(t.l.round());

    auto listed = list_team_peer_confirmations(t.l.in.db(), lcase.id);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const TeamPeerConfirmation& c = listed->front();
    EXPECT_EQ(c.checklist_item_id, litem.checklist_item_id);
    EXPECT_EQ(c.member_id, m1.membership().local_member_id);
    EXPECT_EQ(c.material_sha256, core::sha256_hex("营业执照扫描件"));
    EXPECT_EQ(c.local_material_name, "营业执照.pdf");
    EXPECT_TRUE(c.can_adopt);

    auto all = adopt_all_peer_confirmations(t.l.in.db(), lcase.id);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->adopted, 1);
    EXPECT_TRUE(all->skipped.empty());
    EXPECT_EQ(t.l.in.scalar("SELECT disposition FROM diligence_item_material_match WHERE id = '" + mine + "'"),
              "confirmed");
    EXPECT_TRUE(list_team_peer_confirmations(t.l.in.db(), lcase.id).value().empty());
}

}  // namespace
}  // namespace qm::collaboration::team
