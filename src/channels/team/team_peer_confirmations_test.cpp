/*
 * Runs the listing and adoption of teammates' confirmations against a test database, with events
 * written straight into the event table. The fixture prepares one shared diligence case with three
 * roster members; its tests pick items by group, plant events and materials, and check entries,
 * refusals and stored rows. An event and a material meet through kSha, the hash of the bytes that
 * matching materials hold. The last two tests do without the fixture and cover installations that
 * lack a team, a link or a roster.
 */
#include "channels/team/team_peer_confirmations.h"

#include <gtest/gtest.h>

#include "channels/team/case_events.h"
#include "channels/team/team_artifact_test_support.h"
#include "channels/team/team_diligence_test_support.h"
#include "channels/team/team_projects.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"

namespace qm::collaboration::team {
namespace {

using namespace testing::artifacts;

// Adds single quotes without escaping, so it may only be given texts that contain none, such as
// the fixed names and ids used here.
std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

TEST(PeerConfirmationLabels, MaterialPathLabel) {
    // The cases cover both slashes, collapsed blanks and the fall back to the whole path. The long
    // name has 104 characters and is cut to 80 with no ellipsis, so its extension is lost.
    const std::pair<std::string, std::string> cases[] = {
        {"材料/营业执照.pdf", "营业执照.pdf"},
        {"C:\\案卷\\公司  章程.pdf", "公司 章程.pdf"},
        {"章程.pdf", "章程.pdf"},
        {"材料/ ", "材料/"},
        {"/", "/"},
        {std::string(100, 'a') + ".pdf", std::string(80, 'a')},
    };
    for (const auto& [path, label] : cases) EXPECT_EQ(material_path_label(path), label) << path;
}

// L's shared diligence project with M1 and M2 in the roster; the
// teammates' confirmations are planted as the sync rounds store them.
class PeerConfirmations : public ::testing::Test {
protected:
    Publisher p;
    Author m1{"member-M1", "device-M1"}, m2{"member-M2", "device-M2"};
    // Only case_id has a value from the start; SetUp fills in the rest, which depends on the local
    // identity and on the project being shared.
    std::string space, principal, case_id = core::new_uuid_v4(), team_project;
    diligence::DiligenceChecklistView view;

    // The color may be empty, which makes the listing use its default for current members.
    struct Member {
        const Author* author;
        std::string name, color;
    };
    // Stores one signed roster version. A call with a higher seq is how a test removes a member:
    // whoever is left out counts as having left but stays in the history. The seq also becomes the
    // last digit of the day in updated_at, so it has to be between 1 and 9.
    void roster(std::int64_t seq, const std::vector<Member>& members) {
        std::vector<const Author*> authors;
        for (const auto& m : members) authors.push_back(m.author);
        TeamRoster r = roster_of(authors);
        // Names and colors are set by index, which counts on roster_of keeping the order of the
        // authors.
        for (std::size_t i = 0; i < members.size(); ++i) {
            r.members[i].display_name = members[i].name;
            r.members[i].color = members[i].color;
        }
        r.seq = seq;
        r.protocol_version = kTeamRosterProtocolVersion;
        r.leader_pubkey = p.me.pubkey();
        r.updated_at = "2027-01-0" + std::to_string(seq) + "T00:00:00+00:00";
        // Signed after the last change to the roster, because a signature covers only the content
        // it was made over.
        auto signed_roster = sign_team_roster(r, p.me.key.pkcs8, p.me.pubkey());
        ASSERT_TRUE(signed_roster) << signed_roster.error();
        auto stored = append_team_roster_version(p.in.db(), *signed_roster, p.me.pubkey());
        ASSERT_TRUE(stored) << stored.error();
    }

    void SetUp() override {
        db::Pool& pool = p.pool();
        // The identity has to exist before the host space and principal are resolved, and the case
        // row below needs both of them.
        ASSERT_TRUE(db::ensure_local_identity(pool, core::new_uuid_v4()));
        space = db::resolve_host_data_space(pool).value();
        principal = db::resolve_host_principal(pool, space).value();
        p.in.exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                  "created_by_principal_id, created_at, updated_at) VALUES (" + q(case_id) + ", " + q(space) +
                  ", '甲公司', 'diligence', 'diligence', NULL, " + q(principal) +
                  ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        // The tests insert no checklist rows themselves; item() picks from the view loaded here.
        auto loaded = diligence::load_latest_diligence_checklist_view(pool, space, case_id);
        ASSERT_TRUE(loaded);
        view = *loaded;
        roster(1, {{&p.me, "张律师", "#336699"}, {&m1, "李律师", "#AA0000"}, {&m2, "王律师", "#00AA00"}});
        auto shared = share_team_project(pool, case_id, "甲公司尽调");
        ASSERT_TRUE(shared) << shared.error();
        team_project = shared->team_project_id;
    }

    // The three handles of one item: entries carry id, materials are matched to round_item_id, and
    // events name key.
    struct Item {
        std::string id, round_item_id, key;
    };
    // Takes the first item of a group, so different group numbers give different items, and at()
    // throws if there is no such group. The key is computed from the stored columns as the listing
    // does it, so that planted events pair with the item.
    Item item(std::size_t group) {
        const auto& row = view.groups.at(group).items.at(0);
        auto conn = p.in.db().acquire();
        auto st = (*conn)->query("SELECT source, group_key, template_item_key, title FROM diligence_checklist_item "
                                 "WHERE id = ?1",
                                 row.checklist_item_id);
        EXPECT_TRUE(st && st->step().value_or(false));
        const auto source = st->column_optional_text(0), group_key = st->column_optional_text(1),
                   template_key = st->column_optional_text(2);
        const auto v = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        return {row.checklist_item_id, row.round_item_id,
                diligence::diligence_item_identity_key(v(source), v(group_key), v(template_key), st->column_text(3))};
    }

    // A teammate's confirmation as a sync round stores it.
    void confirmed(const Author& who, const Item& it, std::optional<std::string> sha, const std::string& occurred,
                   const std::string& received, int seq, std::string_view origin = "remote",
                   std::string_view aligned = "1") {
        // The aligned text goes in unquoted, so "0", "1" and "NULL" become real SQL values, and an
        // absent sha is stored as NULL.
        p.in.exec("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                  "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned, "
                  "material_sha256) VALUES (" + q(kTeam) + ", " + q(team_project) + ", " + q(who.member_id) + ", " +
                  q(who.device_id) + ", " + std::to_string(seq) + ", 'match_confirmed', 'checklist_item', " +
                  q(it.key) + ", '确认了匹配', " + q(occurred) + ", " + q(received) + ", " + q(origin) + ", " +
                  std::string(aligned) + ", " + (sha ? q(*sha) : "NULL") + ")");
    }

    // A material of content `bytes` at `path`, matched to the item.
    std::string match(const Item& it, const std::string& path, const std::string& bytes,
                      std::string_view disposition = "candidate",
                      const std::string& updated_at = "2026-01-02T00:00:00Z") {
        // Gives back the id of the planted match. The bytes decide whether an event finds it:
        // those hashed in kSha make it a candidate for such events, others do not.
        return testing::plant_match(p.in.db(), {space, case_id, principal}, it.round_item_id, path, bytes,
                                    disposition, updated_at);
    }

    std::vector<TeamPeerConfirmation> list() {
        auto listed = list_team_peer_confirmations(p.in.db(), case_id);
        EXPECT_TRUE(listed) << listed.error();
        // After a failed listing the test goes on with an empty list, so its later expectations
        // can still run.
        return listed.value_or(std::vector<TeamPeerConfirmation>{});
    }
    // The pointer refers into the list passed in, so that list must be kept in a variable while
    // the entry is read; a temporary is good only for a null check within the same expression.
    const TeamPeerConfirmation* entry(const std::vector<TeamPeerConfirmation>& l, const Item& it) {
        for (const auto& c : l)
            if (c.checklist_item_id == it.id) return &c;
        return nullptr;
    }
};

// The fingerprint a teammate would report for these bytes; it equals the content hash of any
// material planted with the same text.
const std::string kSha = core::sha256_hex("营业执照扫描件");

TEST_F(PeerConfirmations, TheNewestConfirmationOfAnItemIsListed) {
    const Item it = item(0);
    // The defaults describe an ordinary synced event, so a case spells out origin or aligned only
    // where it tests the filter.
    struct Event {
        const Author* who;
        std::string occurred, received;
        int seq;
        std::string origin = "remote", aligned = "1";
    };
    struct Case {
        std::string name;
        Event first, second;
        std::string listed;  // member id, "" for no entry
    };
    const std::string t1 = "2026-03-01T08:00:00Z", t2 = "2026-03-01T09:00:00Z", late = "2026-03-02T00:00:00Z";
    // In the first case the earlier event has the higher number, 9 against 1, which shows that
    // time comes before number. In the third, M1 claims March 5 but was received on March 1 at
    // 08:00, so it sorts there and loses to M2 at 09:00. In the fourth, "zz-later" comes after
    // "2026" as text. In the last, aligned is 0 and NULL, and both events drop out.
    const Case cases[] = {
        {"later time wins", {&m1, t2, late, 1}, {&m2, t1, late, 9}, "member-M1"},
        {"the same instant in another zone: higher number", {&m1, t1, late, 1}, {&m2, "2026-03-01T16:00:00+08:00", late, 2},
         "member-M2"},
        {"a clock ahead sorts by its receipt", {&m1, "2026-03-05T00:00:00Z", t1, 1}, {&m2, t2, late, 1}, "member-M2"},
        {"unparsable time: texts compared", {&m1, "zz-later", "zz-later", 1}, {&m2, t2, late, 1}, "member-M1"},
        {"own events are not teammates'", {&m1, t2, late, 1, "local"}, {&m2, t1, late, 1}, "member-M2"},
        {"unaligned events are left out", {&m1, t2, late, 1, "remote", "0"}, {&m2, t1, late, 2, "remote", "NULL"},
         ""},
    };
    for (const Case& c : cases) {
        // The cases share one item, so events left from the case before would compete with the new
        // ones.
        p.in.exec("DELETE FROM premium_team_events WHERE event_type = 'match_confirmed'");
        for (const Event* e : {&c.first, &c.second})
            confirmed(*e->who, it, kSha, e->occurred, e->received, e->seq, e->origin, e->aligned);
        const auto l = list();
        const auto* got = entry(l, it);
        EXPECT_EQ(got ? got->member_id : "", c.listed) << c.name;
    }
}

TEST_F(PeerConfirmations, MembersMaterialsAndBlockReasons) {
    // Each item stands for one outcome. The first five are listed; the last three must stay
    // absent, being rejected, received or without a confirmation.
    const Item no_print = item(0), no_candidate = item(1), two_candidates = item(2), by_left = item(3),
               by_unknown = item(4), decided = item(5), received = item(6), unconfirmed = item(7);
    // Of the three materials the one updated last has other content and is ruled out by its hash.
    // Of the two that fit, January 3 beats January 2, and its backslash path also checks the
    // label.
    match(two_candidates, "材料/旧版执照.pdf", "营业执照扫描件", "candidate", "2026-01-02T00:00:00Z");
    match(two_candidates, "材料\\新版 执照.pdf", "营业执照扫描件", "candidate", "2026-01-03T00:00:00Z");
    match(two_candidates, "材料/别的.pdf", "另一份材料", "candidate", "2026-01-04T00:00:00Z");
    // A candidate does exist for this item, but with other content, so the block comes from the
    // hash and not from an item without matches.
    match(no_candidate, "材料/另一份.pdf", "另一份材料");
    match(by_left, "材料/章程.pdf", "营业执照扫描件");
    match(decided, "材料/已核.pdf", "营业执照扫描件", "rejected");
    // A received request settles the item without any match being reviewed.
    p.in.exec("UPDATE diligence_round_item SET request_status = 'received' WHERE id = " + q(received.round_item_id));
    // M2 left in the second roster; an unknown member was never listed.
    roster(2, {{&p.me, "张律师", "#336699"}, {&m1, "李律师", ""}});
    Author stranger{"member-X", "device-X"};
    const std::string t = "2026-03-01T08:00:00Z";
    confirmed(m1, no_print, std::nullopt, t, t, 1);
    confirmed(m1, no_candidate, kSha, t, t, 2);
    confirmed(m1, two_candidates, kSha, t, t, 3);
    confirmed(m2, by_left, kSha, t, t, 1);
    confirmed(stranger, by_unknown, kSha, t, t, 1);
    confirmed(m1, decided, kSha, t, t, 4);
    confirmed(m1, received, kSha, t, t, 5);

    struct Want {
        const Item* item;
        std::string name, color;
        std::optional<std::string> material;
        std::optional<std::string> reason;
        bool removed;
    };
    // M1 has an empty color in the second roster and gets the default. M2 is missing there but
    // keeps the name and color of the first. member-X was in neither, so both are fixed values;
    // that item has no candidate either, and the removal text still wins.
    const Want wants[] = {
        {&no_print, "李律师", "#2563EB", std::nullopt, "远端确认缺少材料指纹，无法采纳", false},
        {&no_candidate, "李律师", "#2563EB", std::nullopt, "本机没有这份材料的候选匹配，无法采纳", false},
        {&two_candidates, "李律师", "#2563EB", "新版 执照.pdf", std::nullopt, false},
        {&by_left, "王律师", "#00AA00", "章程.pdf", "该成员已被移出，无法采纳其确认", true},
        {&by_unknown, "已退出的成员", "#6B7280", std::nullopt, "该成员已被移出，无法采纳其确认", true},
    };
    const auto l = list();
    for (const Want& w : wants) {
        const auto* c = entry(l, *w.item);
        ASSERT_NE(c, nullptr) << w.name;
        EXPECT_EQ(c->object_key, w.item->key);
        EXPECT_EQ(c->display_name, w.name);
        EXPECT_EQ(c->color, w.color) << w.name;
        EXPECT_EQ(c->local_material_name, w.material) << w.name;
        EXPECT_EQ(c->adopt_block_reason, w.reason) << w.name;
        // An entry is adoptable exactly when it has no block reason.
        EXPECT_EQ(c->can_adopt, !w.reason.has_value()) << w.name;
        EXPECT_EQ(c->removed, w.removed) << w.name;
    }
    for (const Item* absent : {&decided, &received, &unconfirmed}) EXPECT_EQ(entry(l, *absent), nullptr);

    const auto j = team_peer_confirmation_json(*entry(l, no_print));
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // Comparing lists also fixes the order of the keys, and shows that localMaterialName is
    // present although it has no value here.
    EXPECT_EQ(keys, (std::vector<std::string>{"checklistItemId", "objectKey", "memberId", "displayName", "color",
                                              "materialSha256", "localMaterialName", "canAdopt", "adoptBlockReason",
                                              "removed"}));
    EXPECT_TRUE(j["materialSha256"].is_null());
}

TEST_F(PeerConfirmations, AdoptionConfirmsTheLocalCandidateAsByHand) {
    install_case_team_event_log();
    // The event writer is installed globally, so it has to be taken out again even when an ASSERT
    // leaves the test early; the destructor does that on each way out.
    struct Restore {
        ~Restore() { diligence::install_team_event_writer(nullptr); }
    } restore;
    const Item it = item(0), bare = item(1), by_left = item(2);
    const std::string candidate = match(it, "材料/营业执照.pdf", "营业执照扫描件");
    // This item has a fitting candidate, so the later refusal can only come from M2 having left.
    match(by_left, "材料/章程.pdf", "营业执照扫描件");
    const std::string t = "2026-03-01T08:00:00Z";
    confirmed(m1, it, kSha, t, t, 1);
    confirmed(m2, by_left, kSha, t, t, 1);
    // Stored after M2's confirmation was planted: the member's state at the time of listing
    // counts, not the state when the event was written.
    roster(2, {{&p.me, "张律师", "#336699"}, {&m1, "李律师", "#AA0000"}});

    auto adopted = adopt_peer_confirmation(p.in.db(), case_id, it.id);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(adopted->match_id, candidate);
    EXPECT_EQ(adopted->disposition, "confirmed");
    EXPECT_EQ(adopted->revision, 2);
    // The review is recorded under the local principal, not under the teammate whose confirmation
    // was adopted.
    EXPECT_EQ(p.q("SELECT reviewed_by FROM diligence_item_material_match WHERE id = " + q(candidate)), principal);
    // The adoption is this computer's own confirmation, announced to the team.
    EXPECT_EQ(p.q("SELECT material_sha256 FROM premium_team_events WHERE origin = 'local' AND event_type = "
                  "'match_confirmed' AND object_key = " + q(it.key)),
              kSha);
    // Now that the match is confirmed the item is settled, so the teammate's event, though still
    // stored, no longer produces an entry.
    EXPECT_EQ(entry(list(), it), nullptr);

    struct Refusal {
        const Item* item;
        std::string text;
    };
    // The first item was adopted just above and is caught by the settled check that runs before
    // listing. The second has no event at all. The third is listed, but as removed.
    const Refusal refusals[] = {
        {&it, "该项已有人工处置，无法采纳"},
        {&bare, "远端确认未对齐，无法采纳"},
        {&by_left, "该成员已被移出，无法采纳其确认"},
    };
    for (const Refusal& r : refusals) {
        auto refused = adopt_peer_confirmation(p.in.db(), case_id, r.item->id);
        ASSERT_FALSE(refused) << r.text;
        EXPECT_EQ(refused.error(), r.text);
    }
    // A refused adoption must leave the local match as it was.
    EXPECT_EQ(p.q("SELECT disposition FROM diligence_item_material_match WHERE round_item_id = " +
                  q(by_left.round_item_id)),
              "candidate");
}

TEST_F(PeerConfirmations, AdoptAllAdoptsWhatItCanAndSaysWhyNotTheRest) {
    const Item it = item(0), no_print = item(1);
    const std::string candidate = match(it, "材料/营业执照.pdf", "营业执照扫描件");
    // The item has a candidate, so the missing fingerprint is the only thing that can block it.
    match(no_print, "材料/章程.pdf", "营业执照扫描件");
    const std::string t = "2026-03-01T08:00:00Z";
    confirmed(m1, it, kSha, t, t, 1);
    confirmed(m2, no_print, std::nullopt, t, t, 1);

    auto all = adopt_all_peer_confirmations(p.in.db(), case_id);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->adopted, 1);
    // Two entries were listed, so one adopted and one skipped accounts for both; a skipped item is
    // not an error of the whole call.
    ASSERT_EQ(all->skipped.size(), 1u);
    EXPECT_EQ(all->skipped[0].checklist_item_id, no_print.id);
    EXPECT_EQ(all->skipped[0].reason, "远端确认缺少材料指纹，无法采纳");
    EXPECT_EQ(p.q("SELECT disposition FROM diligence_item_material_match WHERE id = " + q(candidate)), "confirmed");
    // Compares the whole text, which fixes the key names, their order and the number written
    // without quotes.
    EXPECT_EQ(core::to_json_text(team_adopt_all_result_json(*all)),
              "{\"adopted\":1,\"skipped\":[{\"checklistItemId\":\"" + no_print.id +
                  "\",\"reason\":\"远端确认缺少材料指纹，无法采纳\"}]}");
}

TEST(PeerConfirmationsScope, NoTeamNoLinkOrNoCaseListNothing) {
    struct Case {
        std::string name;
        bool team, linked, known_case;
    };
    // The unknown case is never linked to a team project, so the listing already ends at the
    // missing link, before it looks for the case row.
    const Case cases[] = {
        {"no team", false, false, true},
        {"not linked", true, false, true},
        {"unknown case", true, false, false},
    };
    for (const Case& c : cases) {
        // Created only for the cases with a team; database then points into it, so it has to
        // outlive the calls below.
        std::optional<Publisher> p;
        testing::Installation bare;
        db::V5Database* database = &bare.db();
        if (c.team) {
            p.emplace();
            p->store_roster({&p->me});
            database = &p->in.db();
        }
        // Needed even for the unknown case, because adopt-all resolves the host space and
        // principal before it lists.
        ASSERT_TRUE(db::ensure_local_identity(database->pool(), core::new_uuid_v4()));
        const std::string case_id = c.known_case ? core::new_uuid_v4() : "no-such-case";
        if (c.known_case) {
            const std::string space = db::resolve_host_data_space(database->pool()).value();
            const std::string principal = db::resolve_host_principal(database->pool(), space).value();
            db::testing::exec_on(*database,
                                 "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, "
                                 "created_by_principal_id, created_at, updated_at) VALUES (" + q(case_id) + ", " +
                                     q(space) + ", '甲公司', 'diligence', 'diligence', " + q(principal) + ", 't', 't')");
        }
        auto listed = list_team_peer_confirmations(*database, case_id);
        // Having nothing to list must be a success with an empty list, not an error.
        ASSERT_TRUE(listed) << c.name << ": " << listed.error();
        EXPECT_TRUE(listed->empty()) << c.name;
        auto all = adopt_all_peer_confirmations(*database, case_id);
        ASSERT_TRUE(all) << c.name << ": " << all.error();
        // With no link the guard lets adopt-all pass, and the empty list leaves it nothing to
        // adopt or to skip.
        EXPECT_EQ(all->adopted, 0);
        EXPECT_TRUE(all->skipped.empty());
    }
}

// The project is shared but no roster was stored, so the project guard finds no membership to let
// through.
TEST(PeerConfirmationsScope, ALinkedProjectWithoutARosterIsRefused) {
    Publisher p;
    ASSERT_TRUE(share_team_project(p.pool(), "case-1", "甲公司尽调"));
    auto listed = list_team_peer_confirmations(p.in.db(), "case-1");
    ASSERT_FALSE(listed);
    // This is the guard's text and not "缺少团队名册", because the guard runs before the listing loads
    // the roster itself.
    EXPECT_EQ(listed.error(), "你不在这个项目的成员名单中");
    auto all = adopt_all_peer_confirmations(p.in.db(), "case-1");
    ASSERT_FALSE(all);
    // Adopt-all meets the same guard as its first step and passes the text on unchanged.
    EXPECT_EQ(all.error(), "你不在这个项目的成员名单中");
}

}  // namespace
}  // namespace qm::collaboration::team
