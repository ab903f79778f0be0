#include "channels/team/team_project_replay.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "channels/team/team_crypto.h"
#include "channels/team/team_events.h"
#include "channels/team/team_ingest.h"
#include "channels/team/team_reviews.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team {
namespace {

using testing::Installation;

constexpr std::string_view kTeam = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";

// A teammate's computer receiving the project events of L (two devices),
// M1 and M2 straight from their authors. L shared the project.
struct Receiver {
    Installation in;
    TeamRosterKeys roster;
    std::string project = core::new_uuid_v4();

    Receiver() {
        roster.team_id = std::string(kTeam);
        roster.members = {{"member-L", {{"device-L", "00"}, {"device-K", "00"}}},
                          {"member-M1", {{"device-M1", "00"}}},
                          {"member-M2", {{"device-M2", "00"}}}};
        in.exec("INSERT INTO premium_team_project_links (team_id, team_project_id, local_case_id, display_name, "
                "created_by_member_id, created_at) VALUES ('" + std::string(kTeam) + "', '" + project +
                "', NULL, '甲公司尽调', 'member-L', '2027-01-01T00:00:00+00:00')");
        in.exec("INSERT INTO premium_team_project_members (team_id, team_project_id, member_id, role, "
                "added_by_member_id, added_at) VALUES ('" + std::string(kTeam) + "', '" + project +
                "', 'member-L', 'owner', 'member-L', '2027-01-01T00:00:00+00:00')");
        // Rows of an unlinked project are stored unaligned: what the
        // replays mark is told apart by the marks themselves.
        in.exec("CREATE TABLE test_marks (device_id TEXT, device_seq INTEGER); CREATE TRIGGER test_mark AFTER "
                "UPDATE OF aligned ON premium_team_events WHEN NEW.aligned = 0 BEGIN INSERT INTO test_marks "
                "VALUES (NEW.device_id, NEW.device_seq); END");
    }

    struct Sent {
        std::string member, device;
        std::int64_t seq;
        std::string type, key;
        std::optional<std::string> previous_mode = std::nullopt;
    };
    void receive(const Sent& s) {
        const bool mode = s.type == "project_review_mode_set";
        WireTeamEvent e{project, s.member, s.device, s.seq, s.type, mode ? "review_mode" : "project_member", s.key,
                        mode ? "改了复核模式" : "改了项目名单", "2027-01-01T08:00:00+00:00", std::nullopt, std::nullopt,
                        std::nullopt, s.previous_mode};
        auto r = ingest_remote_team_event(in.db().pool(), roster, s.device, e, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->kind, TeamEventIngestOutcome::Kind::accepted) << r->reason;
    }
    std::string members() {
        return in
            .scalar("SELECT group_concat(member_id || ':' || role, ' ') FROM (SELECT * FROM "
                    "premium_team_project_members WHERE team_project_id = '" + project + "' ORDER BY member_id)")
            .value_or("");
    }
    std::string owners() {
        return in
            .scalar("SELECT group_concat(owner_seq || ':' || owner_member_id, ' ') FROM (SELECT * FROM "
                    "premium_team_project_owner_versions WHERE team_project_id = '" + project +
                    "' ORDER BY owner_seq)")
            .value_or("");
    }
    std::string mode() {
        return in
            .scalar("SELECT review_mode FROM premium_team_project_review_modes WHERE team_project_id = '" + project +
                    "'")
            .value_or("self");
    }
    std::string unaligned() {
        return in
            .scalar("SELECT group_concat(device_id || '#' || device_seq, ' ') FROM (SELECT DISTINCT * FROM "
                    "test_marks ORDER BY device_id, device_seq)")
            .value_or("");
    }
};

using Sent = Receiver::Sent;
const Sent kToM1{"member-L", "device-L", 1, "project_owner_transferred", "member-M1|os=2"};
const Sent kToM2FromK{"member-L", "device-K", 1, "project_owner_transferred", "member-M2|os=2"};
const Sent kM1AddsM2{"member-M1", "device-M1", 1, "project_member_added", "member-M2|os=2"};
const Sent kM1RemovesL{"member-M1", "device-M1", 2, "project_member_removed", "member-L|os=2"};
const Sent kM1ToM2{"member-M1", "device-M1", 3, "project_owner_transferred", "member-M2|os=3"};

// Every order of arrival in which each device's events keep their numbers'
// order (a device's stream arrives in order, from whichever teammate).
std::vector<std::vector<Sent>> arrival_orders(const std::vector<Sent>& events) {
    std::vector<std::size_t> order(events.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::vector<Sent>> out;
    do {
        std::vector<Sent> one;
        bool in_order = true;
        for (std::size_t i : order) {
            for (const auto& before : one)
                if (before.device == events[i].device && before.seq > events[i].seq) in_order = false;
            one.push_back(events[i]);
        }
        if (in_order) out.push_back(std::move(one));
    } while (std::next_permutation(order.begin(), order.end()));
    return out;
}

TEST(TeamProjectReplay, TheSameListAndOwnerWhateverOrderTheEventsArriveIn) {
    struct Case {
        std::string name;
        std::vector<Sent> events;
        std::string members, owners, unaligned;
    } cases[] = {
        {"hand-over, then the new owner's edits",
         {kToM1, kM1AddsM2, kM1RemovesL},
         "member-M1:owner member-M2:member",
         "1:member-L 2:member-M1",
         ""},
        {"two hand-overs of one number: the first device id wins",
         {kToM1, kToM2FromK},
         "member-L:member member-M2:owner",
         "1:member-L 2:member-M2",
         "device-L#1"},
        // What the losing new owner did while its version stood here (its
        // own row, its edits) is gone once the winner is known.
        {"the losing new owner's edits do not count",
         {kToM1, kToM2FromK, kM1AddsM2, kM1RemovesL},
         "member-L:member member-M2:owner",
         "1:member-L 2:member-M2",
         "device-L#1"},
        // L's other device is not the owner at 2, though first by device id.
        {"a hand-over by someone who is not the owner takes no part in the choice",
         {kToM1, kM1ToM2, {"member-L", "device-K", 1, "project_owner_transferred", "member-L|os=3"}},
         "member-L:member member-M1:member member-M2:owner",
         "1:member-L 2:member-M1 3:member-M2",
         ""},
        // The winner's own hand-over may come before the fork is settled
        // here; once it is, the chain goes on from the winner.
        {"the winner of two hand-overs hands on again",
         {kToM1, kToM2FromK, {"member-M2", "device-M2", 1, "project_owner_transferred", "member-M1|os=3"}},
         "member-L:member member-M1:owner member-M2:member",
         "1:member-L 2:member-M2 3:member-M1",
         "device-L#1"},
        // The losing new owner handed on before this computer saw the fork:
        // that hand-over rested on a version that does not stand, so it
        // goes with it, whichever came first here.
        {"the losing new owner hands on again before the fork is seen",
         {kToM1, kToM2FromK, {"member-M1", "device-M1", 1, "project_owner_transferred", "member-L|os=3"},
          {"member-L", "device-L", 2, "project_member_added", "member-M1|os=3"}},
         "member-L:member member-M2:owner",
         "1:member-L 2:member-M2",
         "device-L#1"},
        {"a second hand-over waits for the first",
         {kToM1, kM1ToM2, kM1AddsM2},
         "member-L:member member-M1:member member-M2:owner",
         "1:member-L 2:member-M1 3:member-M2",
         ""},
    };
    for (const auto& c : cases) {
        // Every order of arrival ends in the same state.
        const auto orders = arrival_orders(c.events);
        for (std::size_t n = 0; n < orders.size(); ++n) {
            Receiver r;
            for (const auto& e : orders[n]) r.receive(e);
            EXPECT_EQ(r.members(), c.members) << c.name << ", order " << n;
            EXPECT_EQ(r.owners(), c.owners) << c.name << ", order " << n;
            EXPECT_EQ(r.unaligned(), c.unaligned) << c.name << ", order " << n;
        }
    }
}

// L's two devices hand the project to M1 (device-L) and to M2 (device-K,
// which wins); M1, owner here until the fork is seen, set a mode. The mode
// L had set under version 1 never reached this computer (its device's log
// was trimmed before it joined), so only M1's event can tell what stood
// before M1's change.
TEST(TeamProjectReplay, ASettledForkBringsBackTheModeTheUndoneOwnerReplaced) {
    const Sent m1_sets_self{"member-M1", "device-M1", 1, "project_review_mode_set", "self|os=2", "peer"};
    const Sent k_to_m2{"member-L", "device-K", 2, "project_owner_transferred", "member-M2|os=2"};
    {
        Receiver r;
        for (const Sent& e : {kToM1, m1_sets_self, k_to_m2}) r.receive(e);
        EXPECT_EQ(r.mode(), "peer");
        EXPECT_EQ(r.owners(), "1:member-L 2:member-M2");
        EXPECT_EQ(r.members(), "member-L:member member-M2:owner");
    }
    // Without the carried mode (an older installation wrote the event), the
    // mode this computer kept of version 1 comes back: here the first one.
    {
        Receiver r;
        Sent without = m1_sets_self;
        without.previous_mode.reset();
        for (const Sent& e : {kToM1, without, k_to_m2}) r.receive(e);
        EXPECT_EQ(r.mode(), "self");
    }
    // The kept mode when held, and the carried one agrees with it.
    {
        Receiver r;
        const Sent l_sets_peer{"member-L", "device-K", 1, "project_review_mode_set", "peer|os=1"};
        for (const Sent& e : {l_sets_peer, kToM1, m1_sets_self, k_to_m2}) r.receive(e);
        EXPECT_EQ(r.mode(), "peer");
    }
    // Only the first mode event of the undone line counts: M1's second one
    // names M1's own first as the mode before it.
    {
        Receiver r;
        const Sent m1_again{"member-M1", "device-M1", 2, "project_review_mode_set", "peer|os=2", "self"};
        for (const Sent& e : {kToM1, m1_sets_self, m1_again, k_to_m2}) r.receive(e);
        EXPECT_EQ(r.mode(), "peer");
    }
    // A mode event of someone who was not the owner names nothing.
    {
        Receiver r;
        const Sent m2_says{"member-M2", "device-M2", 1, "project_review_mode_set", "self|os=2", "self"};
        Sent without = m1_sets_self;
        without.previous_mode.reset();
        for (const Sent& e : {kToM1, m2_says, without, k_to_m2}) r.receive(e);
        EXPECT_EQ(r.mode(), "self");
        Receiver q;
        const Sent m2_lies{"member-M2", "device-M2", 1, "project_review_mode_set", "self|os=2", "peer"};
        for (const Sent& e : {kToM1, m2_lies, without, k_to_m2}) q.receive(e);
        EXPECT_EQ(q.mode(), "self");
    }
}

// L's two devices fork version 2; before it, L set "peer" from the device
// whose hand-over wins. A computer that took the losing hand-over first
// left L's mode out on arrival (its version had moved on); once the fork
// is settled it counts, whatever the order, with or without the mode M1's
// undone change carries.
TEST(TeamProjectReplay, TheSameModeWhateverOrderAForksEventsArriveIn) {
    const Sent k_sets_peer{"member-L", "device-K", 1, "project_review_mode_set", "peer|os=1"};
    const Sent k_to_m2{"member-L", "device-K", 2, "project_owner_transferred", "member-M2|os=2"};
    const Sent m1_sets_self{"member-M1", "device-M1", 1, "project_review_mode_set", "self|os=2", "peer"};
    Sent m1_sets_self_bare = m1_sets_self;
    m1_sets_self_bare.previous_mode.reset();
    struct Case {
        std::string name;
        std::vector<Sent> events;
        std::string mode;
    } cases[] = {
        {"the undone owner's mode names the one before", {k_sets_peer, k_to_m2, kToM1, m1_sets_self}, "peer"},
        {"the undone owner's mode names none", {k_sets_peer, k_to_m2, kToM1, m1_sets_self_bare}, "peer"},
        {"the undone owner set no mode", {k_sets_peer, k_to_m2, kToM1}, "peer"},
        {"nobody set a mode before the fork", {k_to_m2, kToM1, m1_sets_self_bare}, "self"},
    };
    for (const auto& c : cases) {
        const auto orders = arrival_orders(c.events);
        for (std::size_t n = 0; n < orders.size(); ++n) {
            Receiver r;
            for (const auto& e : orders[n]) r.receive(e);
            EXPECT_EQ(r.mode(), c.mode) << c.name << ", order " << n;
            EXPECT_EQ(r.owners(), "1:member-L 2:member-M2") << c.name << ", order " << n;
        }
    }
}

TEST(TeamProjectReplay, EventsThatDoNotCount) {
    struct Case {
        std::string name;
        std::vector<Sent> events;
        std::string members, owners, unaligned;
    } cases[] = {
        {"a member edit by someone who is not the owner",
         {{"member-M1", "device-M1", 1, "project_member_added", "member-M2|os=1"}},
         "member-L:owner",
         "",
         ""},
        {"the owner's removal of itself",
         {{"member-L", "device-L", 1, "project_member_removed", "member-L|os=1"}},
         "member-L:owner",
         "",
         ""},
        {"an addition under an owner version not known here",
         {{"member-M1", "device-M1", 1, "project_member_added", "member-M2|os=2"}},
         "member-L:owner",
         "",
         ""},
        {"a hand-over of number 1",
         {{"member-L", "device-L", 1, "project_owner_transferred", "member-M1|os=1"}},
         "member-L:owner",
         "",
         "device-L#1"},
        {"a hand-over by someone who is not the owner",
         {{"member-M1", "device-M1", 1, "project_owner_transferred", "member-M2|os=2"}},
         "member-L:owner",
         "1:member-L",
         ""},
        {"a hand-over whose number is already behind",
         {kToM1, kM1ToM2, {"member-L", "device-L", 2, "project_owner_transferred", "member-M2|os=2"}},
         "member-L:member member-M1:member member-M2:owner",
         "1:member-L 2:member-M1 3:member-M2",
         "device-L#2"},
    };
    for (const auto& c : cases) {
        Receiver r;
        for (const auto& e : c.events) r.receive(e);
        EXPECT_EQ(r.members(), c.members) << c.name;
        EXPECT_EQ(r.owners(), c.owners) << c.name;
        EXPECT_EQ(r.unaligned(), c.unaligned) << c.name;
    }
}

TEST(TeamProjectReplay, TheTransferThatMadeTheCurrentVersionAppliedAgainChangesNothing) {
    Receiver r;
    r.receive(kToM1);
    const std::string members = r.members(), owners = r.owners();
    auto conn = r.in.db().acquire();
    ASSERT_TRUE(conn);
    const TeamProjectLinkRow project{r.project, "甲公司尽调", std::nullopt, "member-L", "2027-01-01T00:00:00+00:00"};
    ASSERT_TRUE(apply_owner_transfer_event(**conn, kTeam, project, {"member-L", "device-L", 1, "member-M1", 2}));
    EXPECT_EQ(r.members(), members);
    EXPECT_EQ(r.owners(), owners);
    EXPECT_EQ(r.unaligned(), "");
}

// Who owned the project under each number, whichever versions are stored:
// without a first version the project started with its creator (L).
TEST(TeamProjectReplay, TheOwnerUnderANumber) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::int64_t, std::string>> stored;  // owner versions held here
        std::vector<std::optional<std::string>> owners;             // at numbers 1, 2, 3
    };
    const std::vector<Case> cases = {
        {"no version stored: the owner row", {}, {"member-L", std::nullopt, std::nullopt}},
        {"the first version only", {{1, "member-M2"}}, {"member-M2", std::nullopt, std::nullopt}},
        {"a chain of two", {{1, "member-L"}, {2, "member-M1"}}, {"member-L", "member-M1", std::nullopt}},
        {"the second version without the first", {{2, "member-M1"}}, {"member-L", "member-M1", std::nullopt}},
    };
    for (const Case& c : cases) {
        Receiver r;
        for (const auto& [seq, owner] : c.stored)
            r.in.exec("INSERT INTO premium_team_project_owner_versions (team_id, team_project_id, owner_seq, "
                      "owner_member_id, from_member_id, source_device_id, source_device_seq, recorded_at) VALUES ('" +
                      std::string(kTeam) + "', '" + r.project + "', " + std::to_string(seq) + ", '" + owner +
                      "', 'member-L', 'device-L', " + std::to_string(seq) + ", '2027-01-01T00:00:00+00:00')");
        auto conn = r.in.db().acquire();
        ASSERT_TRUE(conn);
        for (std::int64_t seq = 1; seq <= 3; ++seq) {
            auto owner = project_owner_at_seq(**conn, kTeam, r.project, seq, "member-L");
            ASSERT_TRUE(owner) << c.name << ": " << owner.error();
            EXPECT_EQ(*owner, c.owners[seq - 1]) << c.name << " at " << seq;
        }
    }
}

}  // namespace
}  // namespace qm::collaboration::team
