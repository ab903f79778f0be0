// The checklist status of a project's current round, over its own project.
#include <gtest/gtest.h>


#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "desks/diligence_agent/checklist_status.h"
#include "desks/diligence_agent/context.h"
#include "desks/diligence_agent/project_test_fixture.h"
#include "case/diligence/diligence.h"

namespace qm::diligence_agent {
namespace {

using core::Json;

// Runs the counting function without a database, one item at a time, so each expected row shows
// which single bucket the item fell into.
TEST(ChecklistStatusCounting, EachItemCountsOnceByTheFirstRuleThatHolds) {
    ChecklistItemMarks marks;
    // The sets overlap on purpose: "both" is confirmed and candidate, "tiers" is in both tiers,
    // and "confirmed" is also in first_tier. Only these overlaps show the precedence; ids held by
    // one set would pass under any order.
    marks.confirmed = {"both", "confirmed"};
    marks.candidate = {"both", "candidate"};
    marks.first_tier = {"tiers", "own-group", "confirmed"};
    marks.second_tier = {"tiers", "weak"};
    struct Row {
        std::string item;
        // The initialisers follow the field order of ChecklistStatusCounts: confirmed, candidate,
        // unmatched, uncertain, not_indexed. Unmatched comes before uncertain, so "weak" has its 1
        // in the fourth place and "nothing" in the third.
        ChecklistStatusCounts expected;
    } rows[] = {
        {"both", {1, 0, 0, 0, 7}},       // a confirmed match wins over a candidate
        {"confirmed", {1, 0, 0, 0, 7}},  // and over a material of its own group
        {"candidate", {0, 1, 0, 0, 7}},
        {"tiers", {0, 1, 0, 0, 7}},  // own group beats a weaker hit
        {"own-group", {0, 1, 0, 0, 7}},
        {"weak", {0, 0, 0, 1, 7}},
        {"nothing", {0, 0, 1, 0, 7}},
    };
    // The 7 has to come back unchanged in each row, since the counting does not derive not_indexed
    // from the items.
    for (const auto& row : rows) EXPECT_EQ(count_checklist_status({row.item}, marks, 7), row.expected) << row.item;
    EXPECT_EQ(count_checklist_status({}, marks, 0), ChecklistStatusCounts{});
}

// Builds a project row by row in SQL and asks for its status through the agent's tool. round_of
// makes the round and its items, material and card_on make the index cards, and match ties a round
// item to a card. The round must exist before match is called, because match needs the round item
// ids that round_of returns.
class ChecklistStatusTest : public testing::DiligenceProjectFixture {
protected:
    void SetUp() override {
        DiligenceProjectFixture::SetUp();
        exec("INSERT INTO diligence_profile (case_id, data_space_id, target_name, created_at, updated_at) VALUES (" +
             q(case_id) + ", " + q(space) + ", '星河科技有限公司', " + q(kT) + ", " + q(kT) + ")");
        // OR IGNORE leaves a revision row that already exists for this case as it is, so the setup
        // works with or without one.
        exec("INSERT OR IGNORE INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) "
             "VALUES (" + q(case_id) + ", " + q(space) + ", 1, " + q(kT) + ")");
    }
    // The project's first round with one custom item per (group, title).
    // Answers the round item ids in that order.
    std::vector<std::string> round_of(const std::vector<std::pair<std::string, std::string>>& items) {
        // The round number is fixed at 1, so a test calls this once per project.
        const std::string round = core::new_uuid_v4();
        exec("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, revision, created_at, "
             "updated_at) VALUES (" + q(round) + ", " + q(space) + ", " + q(case_id) + ", 1, 'initial', 'draft', 1, " +
             q(kT) + ", " + q(kT) + ")");
        std::vector<std::string> ids;
        int order = 0;
        for (const auto& [group, title] : items) {
            // Each entry needs two rows: the checklist item, which holds the group and title, and
            // the round item, which puts it into this round. Matches and counts go by the second
            // id, so that is the one returned.
            const std::string item = core::new_uuid_v4(), row = core::new_uuid_v4();
            // The title also serves as the requirement, and the group as both group_name and
            // group_key. sort_order rises from 0, so the status query reads the items in the order
            // given.
            exec("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, group_key, title, "
                 "requirement, source, sort_order, created_at, updated_at) VALUES (" + q(item) + ", " + q(space) + ", " +
                 q(case_id) + ", " + q(group) + ", " + q(group) + ", " + q(title) + ", " + q(title) + ", 'custom', " +
                 std::to_string(order++) + ", " + q(kT) + ", " + q(kT) + ")");
            exec("INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, requested_text, "
                 "created_at, updated_at) VALUES (" + q(row) + ", " + q(space) + ", " + q(case_id) + ", " + q(round) +
                 ", " + q(item) + ", " + q(title) + ", " + q(kT) + ", " + q(kT) + ")");
            ids.push_back(row);
        }
        return ids;
    }

    struct Card {
        std::string link, view;
        int revision = 1;
    };
    // One material with one card on its active source view.
    Card material(const std::string& status, const std::string& type, const std::string& summary,
                  const std::string& model_version = "", bool locked = false) {
        // The random file name keeps materials apart, so a test can add several with the same type
        // and summary.
        const auto m = add_material("材料/" + core::new_uuid_v4() + ".pdf");
        Card c{m.link_id, view_of(m.version_id, m.link_id, "active")};
        card_on(c, status, type, summary, model_version, locked, kT);
        return c;
    }
    // Inserts a source view for one content version of a link. activated_at is set for an active
    // view and NULL for other states. The revision must equal the card's, or the status query's
    // join drops the card.
    std::string view_of(const std::string& version, const std::string& link, const std::string& state, int revision = 1) {
        const std::string view = core::new_uuid_v4();
        exec("INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, created_at, activated_at) VALUES (" + q(view) + ", " + q(space) + ", " +
             q(link) + ", " + q(version) + ", " + q(state) + ", 'views/" + view + ".md', 'verified', " +
             std::to_string(revision) + ", " + q(kT) +
             ", " + (state == "active" ? q(kT) : std::string("NULL")) + ")");
        return view;
    }
    // The summary is stored only for status ok and an error text only for failed; a pending card
    // has neither. An empty type or model version becomes NULL, which is how a test asks for a
    // card without that tag.
    void card_on(const Card& c, const std::string& status, const std::string& type, const std::string& summary,
                 const std::string& model_version, bool locked, const std::string& updated_at) {
        const auto opt = [](const std::string& v) { return v.empty() ? std::string("NULL") : q(v); };
        exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
             "source_view_revision, summary, status, error, material_type, model_version, user_locked, created_at, "
             "updated_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " + q(c.link) +
             ", " + q(c.view) + ", " + std::to_string(c.revision) + ", " + (status == "ok" ? q(summary) : "NULL") + ", " + q(status) + ", " +
             (status == "failed" ? "'读取失败'" : "NULL") + ", " + opt(type) + ", " + opt(model_version) + ", " +
             (locked ? "1" : "0") + ", " + q(kT) + ", " + q(updated_at) + ")");
    }
    // Confirmed and rejected matches carry a reviewer and a review time, while a candidate leaves
    // both NULL. The view revision is written as 1 whatever the card says, so this suits cards of
    // revision 1.
    void match(const std::string& round_item, const Card& c, const std::string& disposition) {
        const bool reviewed = disposition != "candidate";
        exec("INSERT INTO diligence_item_material_match (id, data_space_id, case_id, round_item_id, document_link_id, "
             "source_view_id, source_view_revision, match_method, disposition, created_by, reviewed_by, reviewed_at, "
             "created_at, updated_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " +
             q(round_item) + ", " + q(c.link) + ", " + q(c.view) + ", 1, 'manual', " + q(disposition) + ", " +
             q(principal) + ", " + (reviewed ? q(principal) : "NULL") + ", " + (reviewed ? q(kT) : "NULL") + ", " +
             q(kT) + ", " + q(kT) + ")");
    }
    // Goes through the registered tool rather than calling build_checklist_status directly, so the
    // tool's own handling is covered too.
    Json status() {
        auto s = run("get_diligence_checklist_status", Json::object());
        EXPECT_TRUE(s) << (s ? "" : s.error());
        return s ? *s : Json();
    }
    // Picks out the five counts, so a test can compare them in one step without spelling out the
    // round and the missing numbers.
    static Json counts_of(const Json& s) {
        return {{"provided_confirmed", s["provided_confirmed"]}, {"candidate", s["candidate"]},
                {"unmatched", s["unmatched"]},                   {"uncertain", s["uncertain"]},
                {"not_indexed", s["not_indexed"]}};
    }
};

// One item per outcome. 营业执照 is confirmed, 商标注册证 has cards of its own group and 诉讼清单 has a
// candidate match, which makes two candidates. 劳动合同 has only the weak card, so it is uncertain,
// and 纳税申报表 has only a rejected match, so it is unmatched.
TEST_F(ChecklistStatusTest, TheFiveCountsFollowTheMatchesAndThePrefilter) {
    const auto items = round_of({{"corp_basic", "营业执照"},
                                 {"ip", "商标注册证"},
                                 {"litigation", "诉讼清单"},
                                 {"employees", "劳动合同"},
                                 {"finance_tax", "纳税申报表"}});
    const Card enriched = material("ok", "ip", "商标注册证 第123号", "diligence-index-card-v1");
    // Another type sharing words with 劳动合同: only a weak hit.
    const Card weak = material("ok", "compliance", "劳动合同 备案登记");
    material("ok", "ip", "商标续展", "", true);                        // locked: never counted as not indexed
    material("ok", "ip", "商标许可", " diligence-index-card-v1 ");     // spaces around the tag still count
    material("failed", "", "");                                        // invisible
    // A card that is not its material's current card: invisible, though it
    // has no type and names 纳税申报表.
    const auto twice = add_material("材料/纳税.pdf");
    // The current card sits on the active view and has the earlier update time, so a rule that
    // takes the latest card would choose wrongly.
    card_on({twice.link_id, view_of(twice.version_id, twice.link_id, "active")}, "ok", "ip", "商标查询",
            "diligence-index-card-v1", false, "2026-01-01T00:00:00+00:00");
    const std::string older = core::new_uuid_v4();
    exec("INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
         "byte_size, stable_read_at, verification_state, created_at) VALUES (" + q(older) + ", " + q(space) + ", " +
         q(twice.document_id) + ", " + q(twice.link_id) + ", " + q(core::sha256_hex("older")) + ", 5, " + q(kT) +
         ", 'verified', " + q(kT) + ")");
    // View and card both have revision 2, so the revision join alone would let this card through;
    // the current-card condition has to drop it. If it were read, not_indexed would rise to 2, as
    // it has no model version.
    card_on({twice.link_id, view_of(older, twice.link_id, "candidate", 2), 2}, "ok", "", "纳税申报表 2023", "", false,
            "2026-02-01T00:00:00+00:00");

    match(items[0], enriched, "confirmed");
    match(items[0], weak, "candidate");
    match(items[2], weak, "candidate");
    // A rejected match must leave its item as if it had none, so 纳税申报表 still counts as unmatched.
    match(items[4], weak, "rejected");

    const Json s = status();
    EXPECT_EQ(counts_of(s), (Json{{"provided_confirmed", 1}, {"candidate", 2}, {"unmatched", 1}, {"uncertain", 1},
                                  {"not_indexed", 1}}));
    EXPECT_EQ(s["kind"], "checklist_status");
    EXPECT_EQ(s["round_no"], 1);
    EXPECT_EQ(s["round_kind"], "initial");
    EXPECT_TRUE(s["priorities_curated"].is_boolean());
    for (const char* key : {"missing_required", "missing_recommended", "missing_optional"})
        EXPECT_TRUE(s[key].is_number_unsigned()) << key;

    // The context reads the same counts back.
    auto c = build_diligence_agent_context(database(), space, case_id);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->checklist);
    EXPECT_EQ(c->checklist->round_no, 1u);
    EXPECT_EQ(c->checklist->candidate, 2u);
    // The rendered line repeats the same five numbers, 1, 2, 1, 1 and 1, which ties the text the
    // agent reads to the payload above.
    EXPECT_NE(render_diligence_agent_context(*c).find(
                  "清单核对（第1轮）：已确认提供1项、AI候选待确认2项、未匹配1项、拿不准1项；未索引材料1份"),
              std::string::npos);
}

// A pending card has no summary and is not read as a material, so the prefilter has nothing to
// work on. Recorded matches still count even though they point at that card, and the card does not
// raise not_indexed either.
TEST_F(ChecklistStatusTest, WithoutUsableCardsOnlyTheMatchesCount) {
    const auto items = round_of({{"corp_basic", "营业执照"}, {"ip", "商标注册证"}, {"litigation", "诉讼清单"}});
    const Card pending = material("pending", "", "");
    match(items[0], pending, "confirmed");
    match(items[1], pending, "candidate");
    EXPECT_EQ(counts_of(status()), (Json{{"provided_confirmed", 1}, {"candidate", 1}, {"unmatched", 1},
                                         {"uncertain", 0}, {"not_indexed", 0}}));
}

// Archiving takes an item out of the counts along with its confirmed match. The two cards have no
// model version and belong to the case rather than to an item, so not_indexed stays at 2
// throughout.
TEST_F(ChecklistStatusTest, ArchivedItemsAreNotCountedButTheCardsAre) {
    const auto items = round_of({{"corp_basic", "营业执照"}, {"ip", "商标注册证"}});
    exec("UPDATE diligence_checklist_item SET archived_at = " + q(kT) + " WHERE title = '营业执照' AND case_id = " +
         q(case_id));
    match(items[0], material("ok", "corp_basic", "营业执照"), "confirmed");
    material("ok", "corp_basic", "章程");
    EXPECT_EQ(counts_of(status()), (Json{{"provided_confirmed", 0}, {"candidate", 0}, {"unmatched", 1},
                                         {"uncertain", 0}, {"not_indexed", 2}}));
    // A round with every item archived still has a status: nothing left to
    // count but the materials, and nothing written.
    exec("UPDATE diligence_checklist_item SET archived_at = " + q(kT) + " WHERE case_id = " + q(case_id));
    // Ids and revisions of the rounds are joined into one string, so a round added, removed or
    // given a new revision by the status call would show as a difference.
    const std::string before = text("SELECT group_concat(id || ':' || revision) FROM diligence_round");
    const Json s = status();
    EXPECT_EQ(counts_of(s), (Json{{"provided_confirmed", 0}, {"candidate", 0}, {"unmatched", 0},
                                  {"uncertain", 0}, {"not_indexed", 2}}));
    EXPECT_EQ(s["round_no"], 1);
    EXPECT_EQ(s["missing_required"], 0);
    EXPECT_EQ(text("SELECT group_concat(id || ':' || revision) FROM diligence_round"), before);
    // The checklist page itself still refuses a round it cannot show.
    EXPECT_EQ(diligence::load_diligence_checklist_view(database().pool(), space, case_id, std::nullopt).error(),
              diligence::DiligenceChecklistError::state_conflict);
}

// Asking for the status must not create the first round as a side effect, hence the row count of 0
// after the calls. The context still builds and simply carries no checklist.
TEST_F(ChecklistStatusTest, AProjectWithoutARoundHasNoChecklistAndGetsNone) {
    EXPECT_EQ(error_of("get_diligence_checklist_status", Json::object()), "内部错误:读取尽调清单失败:not_found");
    // The tool takes no arguments, so a field such as round is refused instead of being ignored.
    EXPECT_EQ(error_of("get_diligence_checklist_status", {{"round", 1}}), "工具参数包含不支持的字段，请按工具定义调用。");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diligence_round WHERE case_id = " + q(case_id)), 0);
    auto c = build_diligence_agent_context(database(), space, case_id);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->checklist);
}

// The counts must fit in 32 unsigned bits: 4294967295 is kept, while 4294967296 makes the whole
// result empty, as do a negative number, a fraction or a string. round_no is treated more gently:
// a bad value there does not cost the counts.
TEST(ChecklistStatusPayload, TheContextTakesOnlyCountsThatFit) {
    const Json full = {{"round_no", 2},  {"provided_confirmed", 1}, {"candidate", 2},
                       {"unmatched", 3}, {"uncertain", 4},          {"not_indexed", 5}};
    auto counts = parse_checklist_counts(full);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->round_no, 2u);
    EXPECT_EQ(counts->not_indexed, 5u);
    struct Row {
        const char* key;
        Json value;
        bool kept;
    } rows[] = {
        {"candidate", 4294967295ull, true}, {"candidate", 4294967296ull, false}, {"candidate", -1, false},
        {"candidate", 1.5, false},          {"candidate", "2", false},           {"round_no", 4294967296ull, true},
        {"round_no", "x", true},
    };
    for (const auto& row : rows) {
        Json changed = full;
        changed[row.key] = row.value;
        EXPECT_EQ(parse_checklist_counts(changed).has_value(), row.kept) << row.key << "=" << row.value.dump();
    }
    Json without = full;
    // A missing count discards the whole result, whereas a missing round_no only leaves that field
    // empty.
    without.erase("uncertain");
    EXPECT_FALSE(parse_checklist_counts(without));
    without = full;
    without.erase("round_no");
    EXPECT_EQ(parse_checklist_counts(without)->round_no, std::nullopt);
    EXPECT_FALSE(parse_checklist_counts(Json::array()));
}

}  // namespace
}  // namespace qm::diligence_agent
