/*
 * Follows a case's checklist from its first view through judgements, priorities, match reviews and
 * round steps to the team events that report them. project() inserts a case and loads it, and that
 * load creates round one; tests then change rows by direct SQL or through the module's functions
 * and compare the answer with stored columns or a freshly loaded view. Judgements, priority
 * changes, reviews and round steps name the revision they expect, starting at 1 and rising by one
 * with each success, so the numbers in a test count its earlier writes. Event builders are checked
 * without stored rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

using Err = DiligenceChecklistError;

db::V5Database& database() { return db::testing::shared_business_database(); }

// Returns the word NULL for an SQL NULL, which keeps it apart from an empty string. The query must
// yield a row.
std::string text_of(const std::string& sql) {
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
}

class Checklist : public ::testing::Test {
protected:
    // Identity first, then the space, then the principal inside that space: each step needs the
    // result of the one before. Both ids go into the planted rows and into every call under test
    // that acts for a user.
    void SetUp() override {
        ASSERT_TRUE(db::ensure_local_identity(database().pool(), core::new_uuid_v4()));
        space = db::resolve_host_data_space(database().pool()).value();
        principal = db::resolve_host_principal(database().pool(), space).value();
    }
    // The litigation variant exists for the calls that must answer not_found for a case that is
    // present but of the wrong kind.
    std::string add_case(std::string_view kind = "diligence") {
        const std::string id = core::new_uuid_v4();
        const std::string row = kind == "diligence" ? "'diligence', 'diligence', NULL"
                                                    : "'litigation', 'litigation', 'civil_commercial'";
        db::testing::exec_on(database(),
                             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, "
                             "primary_classification, created_by_principal_id, created_at, updated_at) VALUES ('" +
                                 id + "', '" + space + "', '甲公司', " + row + ", '" + principal +
                                 "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        return id;
    }
    // A new project with its first round loaded.
    std::pair<std::string, DiligenceChecklistView> project() {
        const auto id = add_case();
        // add_case writes the case row alone; the round, its items and the checklist come into
        // being through this load.
        auto view = load_latest_diligence_checklist_view(database().pool(), space, id);
        EXPECT_TRUE(view) << (view ? "" : diligence_checklist_error_code(view.error()));
        // A failed load has already been recorded above. value_or then returns an empty view
        // instead of throwing, so a test that goes on to index the groups depends on the load
        // having worked.
        return {id, view.value_or(DiligenceChecklistView{})};
    }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // A match of a round item, planted as the matcher would have written it.
    std::string plant_match(const std::string& case_id, const std::string& round_item_id,
                            std::string_view disposition = "candidate") {
        const std::string id = core::new_uuid_v4();
        // A candidate has neither reviewer nor review time. Any other disposition gets both, with
        // the fixture's principal as the reviewer.
        const bool reviewed = disposition != "candidate";
        // The link and view ids are made from the match id, so each planted match has its own
        // pair. The revision is not listed and starts at its default, which the review test below
        // relies on being 1.
        db::testing::exec_unguarded(
            database(), "diligence_item_material_match",
            "INSERT INTO diligence_item_material_match (id, data_space_id, case_id, round_item_id, document_link_id, "
            "source_view_id, source_view_revision, evidence_anchor, match_method, model_version, confidence, reason, "
            "disposition, created_by, reviewed_by, reviewed_at, created_at, updated_at) VALUES ('" +
                id + "', '" + space + "', '" + case_id + "', '" + round_item_id + "', 'link-" + id + "', 'view-" + id +
                "', 1, 'p.3', 'ai', 'm1', 0.8, '营业执照原件', '" + std::string(disposition) + "', 'agent', " +
                (reviewed ? "'" + principal + "', '2026-01-02T00:00:00Z'" : "NULL, NULL") +
                ", '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z')");
        return id;
    }
    // The pointer leads into the view passed in, so that view must outlive it. nullptr means the
    // round item is not shown, for example because its checklist item is archived.
    const DiligenceChecklistRow* row_of(const DiligenceChecklistView& v, const std::string& round_item_id) {
        for (const auto& g : v.groups)
            for (const auto& r : g.items)
                if (r.round_item_id == round_item_id) return &r;
        return nullptr;
    }
    std::string space, principal;
};

// The baseline for the other tests: 11 groups, 34 rows, all pending and all counted as missing.
TEST_F(Checklist, ANewProjectShowsRoundOneWithElevenGroupsAndEveryRowMissing) {
    auto [id, view] = project();
    EXPECT_EQ(view.round.round_no, 1);
    EXPECT_EQ(view.round.kind, "initial");
    EXPECT_EQ(view.round.state, "draft");
    EXPECT_EQ(view.round.revision, 1);
    ASSERT_EQ(view.groups.size(), 11u);
    std::size_t rows = 0, notes = 0;
    for (const auto& g : view.groups)
        for (const auto& r : g.items) {
            ++rows;
            EXPECT_EQ(r.status, ManualChecklistStatus::pending);
            EXPECT_TRUE(r.is_missing);
            EXPECT_FALSE(r.priority_overridden);
            notes += r.template_note.has_value();
        }
    EXPECT_EQ(rows, 34u);
    EXPECT_EQ(notes, 8u);
    // No priority is stored yet, so these counts come from the template: 26 required and 8
    // recommended make up the 34 rows.
    EXPECT_EQ(view.missing_counts.required, 26);
    EXPECT_EQ(view.missing_counts.recommended, 8);
    EXPECT_EQ(view.missing_counts.optional, 0);
    EXPECT_TRUE(view.priorities_curated);
    ASSERT_EQ(view.round_catalog.size(), 1u);
    EXPECT_TRUE(view.interviews.empty());

    const auto json = checklist_view_json(view);
    // Collects the keys in iteration order and compares them with a list, so moving a key fails
    // the test just as dropping one does.
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"round", "groups", "interviews", "prioritiesCurated", "missingCounts",
                                              "roundCatalog"}));
    const auto& row = json["groups"][0]["items"][0];
    EXPECT_EQ(row["status"], "pending");
    EXPECT_TRUE(row["note"].is_null());
    EXPECT_EQ(row["effectivePriority"], "required");
    // Loading again writes nothing new.
    auto again = load_latest_diligence_checklist_view(database().pool(), space, id);
    ASSERT_TRUE(again);
    EXPECT_EQ(text_of("SELECT COUNT(*) FROM diligence_round_item WHERE case_id = '" + id + "'"), "34");
}

// Status and missing are two separate answers. The status follows the stored pair of
// request_status and resolution, while a confirmed match clears the missing mark of a row that
// still reads pending.
TEST_F(Checklist, RowStatusPriorityAndMissingFollowTheStoredRows) {
    auto [id, view] = project();
    const auto& first = view.groups[0].items;
    ASSERT_GE(first.size(), 2u);
    const std::string received_closed = first[0].round_item_id, received_open = first[1].round_item_id;
    const std::string confirmed = view.groups[1].items[0].round_item_id;
    const std::string candidate = view.groups[2].items[0].round_item_id;
    const std::string optional_item = view.groups[3].items[0].checklist_item_id;
    const std::string archived = view.groups[4].items[0].checklist_item_id;
    // received with closed reads as provided, and received with the resolution left open reads as
    // missing, so the request status alone does not decide.
    exec("UPDATE diligence_round_item SET request_status = 'received', resolution = 'closed' WHERE id = '" +
         received_closed + "'");
    exec("UPDATE diligence_round_item SET request_status = 'received' WHERE id = '" + received_open + "'");
    // The confirmed match takes its row off the missing list; the candidate planted next does not,
    // though both matches appear in the view.
    plant_match(id, confirmed, "confirmed");
    plant_match(id, candidate);
    exec("UPDATE diligence_checklist_item SET priority = 'optional' WHERE id = '" + optional_item + "'");
    // Archiving takes the item out of the view altogether, which is why 33 rows remain of 34.
    exec("UPDATE diligence_checklist_item SET archived_at = '2026-01-03T00:00:00Z' WHERE id = '" + archived + "'");

    auto v = load_latest_diligence_checklist_view(database().pool(), space, id);
    ASSERT_TRUE(v);
    struct Case {
        std::string round_item;
        ManualChecklistStatus status;
        bool missing;
    } cases[] = {{received_closed, ManualChecklistStatus::provided, false},
                 {received_open, ManualChecklistStatus::missing, true},
                 {confirmed, ManualChecklistStatus::pending, false},
                 {candidate, ManualChecklistStatus::pending, true}};
    for (const auto& c : cases) {
        const auto* r = row_of(*v, c.round_item);
        ASSERT_TRUE(r) << c.round_item;
        EXPECT_EQ(r->status, c.status) << c.round_item;
        EXPECT_EQ(r->is_missing, c.missing) << c.round_item;
        EXPECT_EQ(r->matches.size(), c.round_item == confirmed || c.round_item == candidate ? 1u : 0u);
    }
    std::size_t rows = 0;
    const DiligenceChecklistRow* optional_row = nullptr;
    for (const auto& g : v->groups)
        for (const auto& r : g.items) {
            ++rows;
            EXPECT_NE(r.checklist_item_id, archived);
            if (r.checklist_item_id == optional_item) optional_row = &r;
        }
    EXPECT_EQ(rows, 33u);
    ASSERT_TRUE(optional_row);
    EXPECT_EQ(optional_row->effective_priority, ChecklistPriority::optional);
    EXPECT_TRUE(optional_row->priority_overridden);
    // The template has no optional items, so the one counted here is the row whose priority was
    // overridden above.
    EXPECT_EQ(v->missing_counts.optional, 1);
    // Of the 33 rows shown, the provided one and the one with a confirmed match are not missing,
    // which leaves 31 over the three priorities.
    EXPECT_EQ(v->missing_counts.required + v->missing_counts.recommended + v->missing_counts.optional, 33 - 2);
}

// A custom item has no template entry to take a priority or note from. It is shown as recommended,
// and its group name serves as the group's key.
TEST_F(Checklist, ACustomItemShowsRecommendedWithoutNote) {
    auto [id, view] = project();
    const std::string item = core::new_uuid_v4(), round_item = core::new_uuid_v4();
    // Sort order 99 lies behind the 34 template items, so the new group comes last and
    // groups.back() finds it.
    exec("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, title, requirement, source, "
         "sort_order, created_at, updated_at) VALUES ('" + item + "', '" + space + "', '" + id +
         "', '补充', '社保缴纳', '请提供社保缴纳记录', 'custom', 99, 't', 't')");
    // The view shows round items, so the checklist item also needs a row in the current round
    // before it can appear.
    exec("INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, requested_text, "
         "created_at, updated_at) VALUES ('" + round_item + "', '" + space + "', '" + id + "', '" + view.round.id +
         "', '" + item + "', '请提供社保缴纳记录', 't', 't')");
    auto v = load_latest_diligence_checklist_view(database().pool(), space, id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->groups.back().key, "补充");
    const auto* r = row_of(*v, round_item);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->effective_priority, ChecklistPriority::recommended);
    EXPECT_FALSE(r->template_note);
    // The 8 recommended template items plus this one; a custom item without material counts as
    // missing like any other.
    EXPECT_EQ(v->missing_counts.recommended, 9);
}

// The ids are chosen against the sort order: b-item has order 0 and must come before a-item with
// order 1. Sorting by id would turn them round.
TEST_F(Checklist, TheViewListsTheRoundsLiveInterviewItemsWithTheirOrigins) {
    auto [id, view] = project();
    const auto& rows = view.groups[0].items;
    // deleted is pasted as raw SQL, so callers pass NULL bare and a timestamp with its own quotes.
    auto add = [&](const std::string& item, std::int64_t order, const char* deleted) {
        exec("INSERT INTO diligence_interview_item (id, data_space_id, case_id, round_id, question, status, "
             "sort_order, created_at, updated_at, normalized_question, deleted_at) VALUES ('" + item + "', '" + space +
             "', '" + id + "', '" + view.round.id + "', '问题" + item + "', 'draft', " + std::to_string(order) +
             ", 't', 't', 'q" + item + "', " + deleted + ")");
    };
    add("b-item", 0, "NULL");
    add("a-item", 1, "NULL");
    add("c-gone", 2, "'t'");
    // The two origins go in with the second row first, so the order of insertion is not simply the
    // order of the groups.
    for (const auto& ri : {rows[1].round_item_id, rows[0].round_item_id})
        exec("INSERT INTO diligence_interview_origins VALUES ('" + space + "', '" + id + "', 'b-item', '" + ri +
             "', 't')");
    auto v = load_latest_diligence_checklist_view(database().pool(), space, id);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->interviews.size(), 2u);
    EXPECT_EQ(v->interviews[0].id, "b-item");
    // Round item ids are random, so the expected list has to be sorted here to match origins that
    // come back in id order.
    auto origins = std::vector<std::string>{rows[0].round_item_id, rows[1].round_item_id};
    std::sort(origins.begin(), origins.end());
    EXPECT_EQ(v->interviews[0].origin_round_item_ids, origins);
    EXPECT_EQ(v->interviews[1].id, "a-item");
    EXPECT_TRUE(v->interviews[1].origin_round_item_ids.empty());
    // An unanswered question keeps its answer key in the JSON, with null as the value.
    EXPECT_TRUE(interview_item_json(v->interviews[1])["answer"].is_null());
}

// Ids are matched as given: one with a leading space is invalid input and is not trimmed. A round
// that exists but belongs to another project is simply not found.
TEST_F(Checklist, TheViewRefusesBadIdsForeignRoundsAndStatesNoWriteMakes) {
    auto [id, view] = project();
    auto [other, other_view] = project();
    // Turns the result round so that an empty optional means success. Comparing with std::nullopt
    // below therefore says that the view loaded.
    auto load = [&](std::string_view project, std::optional<std::string_view> round) {
        auto v = load_diligence_checklist_view(database().pool(), space, project, round);
        return v ? std::optional<Err>() : std::optional<Err>(v.error());
    };
    EXPECT_EQ(load(" " + id, std::nullopt), Err::invalid_input);
    EXPECT_EQ(load("", std::nullopt), Err::invalid_input);
    EXPECT_EQ(load(id, other_view.round.id), Err::not_found);
    EXPECT_EQ(load(id, view.round.id), std::nullopt);
    EXPECT_EQ(load(add_case("litigation"), std::nullopt), Err::not_found);
    // The resolution stays open, and waived goes with not_applicable only. One such row fails the
    // whole view of its project, while the other project still loads.
    exec("UPDATE diligence_round_item SET request_status = 'waived' WHERE id = '" +
         view.groups[0].items[0].round_item_id + "'");
    EXPECT_EQ(load(id, std::nullopt), Err::state_conflict);
    EXPECT_EQ(load(other, std::nullopt), std::nullopt);
}

// Reading a view looks at the stored templates as a whole, so a single row with a foreign key
// stops even a project whose own round is in order.
TEST_F(Checklist, AStoredTemplateOfAnotherKeyFailsEveryView) {
    auto [id, view] = project();
    // The key is changed in the column and inside the body alike, so the two agree with each
    // other. The digest is copied over as it stands.
    exec("INSERT INTO diligence_checklist_templates SELECT 'other', template_version, title, note, content_sha256, "
         "json_set(body_json, '$.template_key', 'other'), created_at, updated_at FROM diligence_checklist_templates "
         "WHERE template_version = 1");
    auto v = load_latest_diligence_checklist_view(database().pool(), space, id);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), Err::invalid_template);
}

// Each status is stored as a pair of request_status and resolution: provided becomes
// received/closed, missing received/open, not applicable waived/not_applicable and pending
// draft/open. Note, response and revision are written along with it.
TEST_F(Checklist, RoundItemJudgementsStoreTheirPairUnderTheRevision) {
    auto [id, view] = project();
    const std::string ri = view.groups[0].items[0].round_item_id;
    // An empty round_item argument stands for the default item, so this helper cannot be used to
    // try an empty id.
    auto update = [&](ManualChecklistStatus s, std::optional<std::string> note, std::optional<std::string> response,
                      std::int64_t revision, std::string round_item = "") {
        return update_diligence_round_item(database().pool(), space, principal,
                                           {id, round_item.empty() ? ri : round_item, s, note, response, revision});
    };
    // COALESCE is needed because joining NULL with || makes the whole text NULL, which would hide
    // the other columns.
    auto stored = [&] {
        return text_of("SELECT request_status || '/' || resolution || '/' || COALESCE(note, 'NULL') || '/' || "
                       "COALESCE(response_text, 'NULL') || '/' || revision FROM diligence_round_item WHERE id = '" +
                       ri + "'");
    };
    // A response of spaces alone is stored as NULL, not as an empty text.
    auto provided = update(ManualChecklistStatus::provided, std::nullopt, "  ", 1);
    ASSERT_TRUE(provided);
    EXPECT_EQ(provided->status, ManualChecklistStatus::provided);
    EXPECT_FALSE(provided->is_missing);
    EXPECT_EQ(provided->revision, 2);
    EXPECT_EQ(stored(), "received/closed/NULL/NULL/2");

    // Missing and not applicable both demand a note with visible text. A revision below 1 can
    // belong to no row and is invalid input; one that is merely behind is stale.
    struct Refusal {
        std::string name;
        ManualChecklistStatus status;
        std::optional<std::string> note;
        std::int64_t revision;
        Err code;
    } refusals[] = {
        {"not applicable, blank note", ManualChecklistStatus::not_applicable, "  \u3000", 2, Err::invalid_input},
        {"missing without note", ManualChecklistStatus::missing, std::nullopt, 2, Err::invalid_input},
        {"revision 0", ManualChecklistStatus::pending, std::nullopt, 0, Err::invalid_input},
        {"older revision", ManualChecklistStatus::pending, std::nullopt, 1, Err::stale_revision},
    };
    for (const auto& r : refusals) {
        auto out = update(r.status, r.note, std::nullopt, r.revision);
        ASSERT_FALSE(out) << r.name;
        EXPECT_EQ(out.error(), r.code) << r.name;
    }
    // None of the four refusals changed a column or raised the revision, so revision 2 is still
    // the right one for the next write.
    EXPECT_EQ(stored(), "received/closed/NULL/NULL/2");

    // Note and response are trimmed before they are stored.
    auto missing = update(ManualChecklistStatus::missing, "  尚未提供  ", " 下周补 ", 2);
    ASSERT_TRUE(missing);
    EXPECT_EQ(stored(), "received/open/尚未提供/下周补/3");
    // The response is replaced together with the rest: passing none clears the text left by the
    // judgement before.
    auto na = update(ManualChecklistStatus::not_applicable, "无子公司", std::nullopt, 3);
    ASSERT_TRUE(na);
    EXPECT_EQ(na->status, ManualChecklistStatus::not_applicable);
    EXPECT_EQ(stored(), "waived/not_applicable/无子公司/NULL/4");
    // Pending on a sent request goes back to draft and clears the note.
    exec("UPDATE diligence_round_item SET request_status = 'requested', resolution = 'open' WHERE id = '" + ri + "'");
    auto pending = update(ManualChecklistStatus::pending, std::nullopt, std::nullopt, 4);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, ManualChecklistStatus::pending);
    EXPECT_EQ(stored(), "draft/open/NULL/NULL/5");

    EXPECT_EQ(update(ManualChecklistStatus::pending, std::nullopt, std::nullopt, 5, ri + " ").error(),
              Err::invalid_input);
    // The item exists with revision 1, but it is looked up within this project and so is not
    // found.
    auto [other, other_view] = project();
    EXPECT_EQ(update(ManualChecklistStatus::pending, std::nullopt, std::nullopt, 1,
                     other_view.groups[0].items[0].round_item_id)
                  .error(),
              Err::not_found);
    // Revision 5 is the current one, so the refusal comes from the archived case and not from a
    // stale number.
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00Z' WHERE id = '" + id + "'");
    EXPECT_EQ(update(ManualChecklistStatus::pending, std::nullopt, std::nullopt, 5).error(), Err::not_found);
}

// Here not_found does not mean that nothing was written. The judgement is committed, but the row
// to answer with belongs to round one, and the newest round does not contain it.
TEST_F(Checklist, AJudgementOnAnEarlierRoundIsKeptAndAnsweredNotFound) {
    auto [id, view] = project();
    const std::string ri = view.groups[0].items[0].round_item_id;
    const std::string round2 = core::new_uuid_v4();
    exec("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, supersedes_round_id, "
         "created_at, updated_at) VALUES ('" + round2 + "', '" + space + "', '" + id + "', 2, 'supplement', 'draft', '" +
         view.round.id + "', 't', 't')");
    // Round two asks for the second item of the group, so the judged first item has no row in the
    // newest round.
    exec("INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, requested_text, "
         "created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + id + "', '" + round2 +
         "', '" + view.groups[0].items[1].checklist_item_id + "', '再次提供', 't', 't')");
    auto out = update_diligence_round_item(database().pool(), space, principal,
                                           {id, ri, ManualChecklistStatus::provided, std::nullopt, std::nullopt, 1});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), Err::not_found);
    // Status and revision are joined into one text: received, with the revision raised from 1 to
    // 2, proves that the write stayed.
    EXPECT_EQ(text_of("SELECT request_status || revision FROM diligence_round_item WHERE id = '" + ri + "'"),
              "received2");
}

// A stored priority overrides the template's, and clearing it brings the template's back. The
// revision that counts here is the checklist item's, not that of the round item.
TEST_F(Checklist, APriorityIsSetAndClearedUnderTheItemRevision) {
    auto [id, view] = project();
    const auto& item = view.groups[0].items[0];
    ASSERT_EQ(item.effective_priority, ChecklistPriority::required);
    auto set = [&](std::optional<ChecklistPriority> p, std::int64_t revision, std::string item_id = "") {
        return set_diligence_checklist_item_priority(
            database().pool(), space, principal,
            {id, item_id.empty() ? item.checklist_item_id : item_id, p, revision});
    };
    auto optional = set(ChecklistPriority::optional, 1);
    ASSERT_TRUE(optional);
    EXPECT_EQ(optional->effective_priority, ChecklistPriority::optional);
    EXPECT_TRUE(optional->priority_overridden);
    EXPECT_EQ(optional->item_revision, 2);
    // Setting the value already stored is still a write and raises the revision from 2 to 3, so
    // callers have to take the new number from the answer.
    auto same = set(ChecklistPriority::optional, 2);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->item_revision, 3);
    auto cleared = set(std::nullopt, 3);
    ASSERT_TRUE(cleared);
    // The answer shows required again although the column is NULL: the effective priority is
    // worked out from the template and not stored.
    EXPECT_EQ(cleared->effective_priority, ChecklistPriority::required);
    EXPECT_FALSE(cleared->priority_overridden);
    EXPECT_EQ(text_of("SELECT priority FROM diligence_checklist_item WHERE id = '" + item.checklist_item_id + "'"),
              "NULL");
    // Three writes have brought the item to revision 4. So 0 is refused as input, while 3 is one
    // behind and therefore stale.
    EXPECT_EQ(set(ChecklistPriority::required, 0).error(), Err::invalid_input);
    EXPECT_EQ(set(ChecklistPriority::required, 3).error(), Err::stale_revision);
    const auto& archived = view.groups[1].items[0];
    exec("UPDATE diligence_checklist_item SET archived_at = 't' WHERE id = '" + archived.checklist_item_id + "'");
    EXPECT_EQ(set(ChecklistPriority::required, 1, archived.checklist_item_id).error(), Err::not_found);
    // An item the newest round does not ask for: committed, then not found.
    const std::string lone = core::new_uuid_v4();
    exec("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, title, requirement, source, "
         "sort_order, created_at, updated_at) VALUES ('" + lone + "', '" + space + "', '" + id +
         "', '补充', '社保', '社保记录', 'custom', 99, 't', 't')");
    EXPECT_EQ(set(ChecklistPriority::optional, 1, lone).error(), Err::not_found);
    // The priority is set and the revision has gone from 1 to 2, although the caller was told
    // not_found.
    EXPECT_EQ(text_of("SELECT priority || revision FROM diligence_checklist_item WHERE id = '" + lone + "'"),
              "optional2");
}

// Filling copies the template's priorities into items that have none. It leaves alone a priority
// somebody chose, an item whose key the template does not know and custom items.
TEST_F(Checklist, TemplatePrioritiesFillOnlyUnsetTemplateItemsOnce) {
    auto [id, view] = project();
    const std::string chosen = view.groups[0].items[0].checklist_item_id;
    const std::string unknown_key = view.groups[0].items[1].checklist_item_id;
    ASSERT_TRUE(set_diligence_checklist_item_priority(database().pool(), space, principal,
                                                      {id, chosen, ChecklistPriority::optional, 1}));
    // Direct SQL does not touch the revision, so this item stays at 1 and shows further down that
    // the filling passed it by.
    exec("UPDATE diligence_checklist_item SET template_item_key = 'no_such_item' WHERE id = '" + unknown_key + "'");
    const std::string custom = core::new_uuid_v4();
    exec("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, title, requirement, source, "
         "sort_order, created_at, updated_at) VALUES ('" + custom + "', '" + space + "', '" + id +
         "', '补充', '社保', '社保记录', 'custom', 99, 't', 't')");

    auto filled = apply_diligence_template_priorities(database().pool(), space, principal, id);
    ASSERT_TRUE(filled);
    // 34 template items less the chosen one and the one with the unknown key. The custom item was
    // never among the 34.
    EXPECT_EQ(*filled, 32);
    const std::string where = " FROM diligence_checklist_item WHERE case_id = '" + id + "'";
    // Of the 26 required items one was chosen and one lost its key.
    EXPECT_EQ(text_of("SELECT COUNT(*)" + where + " AND priority = 'required'"), "24");
    EXPECT_EQ(text_of("SELECT COUNT(*)" + where + " AND priority = 'recommended'"), "8");
    EXPECT_EQ(text_of("SELECT priority" + where + " AND id = '" + chosen + "'"), "optional");
    EXPECT_EQ(text_of("SELECT COALESCE(priority, 'NULL') || revision" + where + " AND id = '" + unknown_key + "'"),
              "NULL1");
    EXPECT_EQ(text_of("SELECT COALESCE(priority, 'NULL')" + where + " AND id = '" + custom + "'"), "NULL");
    // What is still unset has no template priority to take, so a second run changes nothing and
    // returns 0.
    EXPECT_EQ(*apply_diligence_template_priorities(database().pool(), space, principal, id), 0);
    // A later set with the revision before the filling is stale.
    const std::string filled_item = view.groups[2].items[0].checklist_item_id;
    EXPECT_EQ(set_diligence_checklist_item_priority(database().pool(), space, principal,
                                                    {id, filled_item, ChecklistPriority::optional, 1})
                  .error(),
              Err::stale_revision);
    EXPECT_EQ(apply_diligence_template_priorities(database().pool(), space, principal, " " + id).error(),
              Err::invalid_input);
    EXPECT_EQ(apply_diligence_template_priorities(database().pool(), space, principal, add_case("litigation")).error(),
              Err::not_found);
}

// A match can be decided once. Confirming or rejecting starts from a candidate, and the revision
// guards against deciding on an outdated view.
TEST_F(Checklist, AReviewMovesACandidateOnceUnderItsRevision) {
    auto [id, view] = project();
    const std::string ri = view.groups[0].items[0].round_item_id;
    const std::string match = plant_match(id, ri);
    auto review = [&](bool confirm, std::int64_t revision, std::string match_id = "") {
        return review_diligence_match(database().pool(), space, principal,
                                      {id, match_id.empty() ? match : match_id, confirm, revision});
    };
    // Malformed input is turned away before any lookup result matters: revision 0 and an id with a
    // trailing space are invalid, while a well-formed id without a row is not found.
    EXPECT_EQ(review(true, 0).error(), Err::invalid_input);
    EXPECT_EQ(review(true, 1, match + " ").error(), Err::invalid_input);
    EXPECT_EQ(review(true, 1, core::new_uuid_v4()).error(), Err::not_found);
    auto confirmed = review(true, 1);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->disposition, "confirmed");
    EXPECT_EQ(confirmed->revision, 2);
    EXPECT_EQ(confirmed->evidence_anchor, "p.3");
    EXPECT_EQ(text_of("SELECT reviewed_by FROM diligence_item_material_match WHERE id = '" + match + "'"), principal);
    // The review time and the update time must be the same value; SQLite gives 1 for a comparison
    // that holds.
    EXPECT_EQ(text_of("SELECT reviewed_at = updated_at FROM diligence_item_material_match WHERE id = '" + match + "'"),
              "1");
    // The event's lookups found the item and met no read error.
    for (const auto& line : base::recent_log_lines()) {
        EXPECT_EQ(line.find("match item lookup missed"), std::string::npos) << line;
        EXPECT_EQ(line.find("source_sha256_for_match failed"), std::string::npos) << line;
    }
    auto v = load_latest_diligence_checklist_view(database().pool(), space, id);
    ASSERT_TRUE(v);
    EXPECT_FALSE(row_of(*v, ri)->is_missing);
    // One of the 26 required rows now has a confirmed match, which leaves 25 missing.
    EXPECT_EQ(v->missing_counts.required, 25);

    // The match is now at revision 2. Naming 2 passes the revision check and fails because the
    // match is already decided; naming 1 fails on the revision first.
    EXPECT_EQ(review(false, 2).error(), Err::state_conflict);
    EXPECT_EQ(review(false, 1).error(), Err::stale_revision);
    // Another project's match, and a match of an archived project.
    auto [other, other_view] = project();
    const std::string foreign = plant_match(other, other_view.groups[0].items[0].round_item_id);
    // The match exists, but under the other project. The case id in the request has to be the
    // match's own.
    EXPECT_EQ(review(true, 1, foreign).error(), Err::not_found);
    exec("UPDATE case_files SET archived_at = 't' WHERE id = '" + other + "'");
    EXPECT_EQ(review_diligence_match(database().pool(), space, principal, {other, foreign, true, 1}).error(),
              Err::not_found);
}

// Whitespace runs shrink to one space and the cut counts characters, not bytes. The Chinese part
// takes 7 characters including two spaces, so 33 of the 60 x fit into 40.
TEST(MatchReviewEvent, NamesTheItemAndCutsTheTitle) {
    const std::string long_title = std::string("公司\n  章程   及") + std::string(60, 'x');
    const std::string cut = collapse_whitespace_truncate(long_title, 40);
    EXPECT_EQ(cut, "公司 章程 及" + std::string(33, 'x'));
    // A template item is keyed by group key and item key joined with a dot, and a fingerprint of
    // 64 hex digits passes through with its letter case unchanged.
    const auto rejected = match_review_team_event({"case-1", "m", false, 1}, "template", "basic", "charter",
                                                  long_title, std::string(64, 'A'));
    EXPECT_EQ(rejected.event_kind, "match_rejected");
    EXPECT_EQ(rejected.object_kind, "checklist_item");
    EXPECT_EQ(rejected.object_key, "basic.charter");
    EXPECT_EQ(rejected.summary, "拒绝了 " + cut + " 的匹配");
    EXPECT_EQ(rejected.source_fingerprint, std::string(64, 'A'));
    // A custom item is keyed by its trimmed title and not by the group and item keys passed along.
    // The text "xyz" does not have the form of a digest, so the event carries no fingerprint.
    const auto custom = match_review_team_event({"case-1", "m", true, 1}, "custom", "basic", "charter", " 社保 ",
                                                std::string("xyz"));
    EXPECT_EQ(custom.event_kind, "match_confirmed");
    EXPECT_EQ(custom.summary, "确认了 社保 的匹配");
    EXPECT_EQ(custom.object_key, diligence_item_identity_key(std::nullopt, std::nullopt, std::nullopt, "社保"));
    EXPECT_TRUE(custom.object_key.starts_with("custom:"));
    // The prefix "custom:" has 7 characters and 16 more follow it, however long the title is.
    EXPECT_EQ(custom.object_key.size(), 7u + 16u);
    EXPECT_FALSE(custom.source_fingerprint);
}

// A round goes from draft to sent, received and closed without skipping or going back, and each
// step succeeds for the caller who names the current revision.
TEST_F(Checklist, ARoundMovesOneStepAtATimeByCompareAndSet) {
    auto [id, view] = project();
    const std::string round = view.round.id;
    auto step = [&](DiligenceRoundTransition t, std::int64_t revision, std::string round_id = "") {
        return transition_diligence_round(database().pool(), space, principal, id,
                                          round_id.empty() ? round : round_id, revision, t);
    };
    using T = DiligenceRoundTransition;
    // The revision is right in these two calls, so the conflict comes from the draft state, which
    // allows sending as its only next step.
    EXPECT_EQ(step(T::received, 1).error(), Err::state_conflict);
    EXPECT_EQ(step(T::closed, 1).error(), Err::state_conflict);
    EXPECT_EQ(step(T::sent, 0).error(), Err::invalid_input);
    EXPECT_EQ(step(T::sent, 1, round + " ").error(), Err::invalid_input);
    EXPECT_EQ(step(T::sent, 1, core::new_uuid_v4()).error(), Err::not_found);
    // stamp names the time column that belongs to the step. The loop checks that it was set to the
    // same time as updated_at.
    struct Case {
        T transition;
        std::string state, stamp;
    } cases[] = {{T::sent, "sent", "sent_at"}, {T::received, "received", "replied_at"}, {T::closed, "closed", "closed_at"}};
    std::int64_t revision = 1;
    DiligenceRoundTransitionResult last;
    for (const auto& c : cases) {
        auto out = step(c.transition, revision);
        ASSERT_TRUE(out) << c.state;
        last = *out;
        EXPECT_EQ(out->state, c.state);
        EXPECT_EQ(out->revision, revision + 1);
        EXPECT_EQ(out->round_no, 1);
        EXPECT_EQ(out->kind, "initial");
        EXPECT_EQ(text_of("SELECT " + c.stamp + " = updated_at FROM diligence_round WHERE id = '" + round + "'"), "1");
        // The same step again: the old revision is stale.
        EXPECT_EQ(step(c.transition, revision).error(), Err::stale_revision) << c.state;
        ++revision;
    }
    EXPECT_EQ(text_of("SELECT state || revision FROM diligence_round WHERE id = '" + round + "'"), "closed4");
    // With the current revision 4 the state itself is the obstacle: a closed round has no further
    // step.
    EXPECT_EQ(step(T::sent, 4).error(), Err::state_conflict);
    // Compares the JSON as text, so names, order and number format of the fields are all fixed.
    EXPECT_EQ(core::to_json_text(round_transition_result_json(last)),
              R"({"roundId":")" + round + R"(","roundNo":1,"kind":"initial","state":"closed","revision":4})");
}

// Both threads name revision 1. The first to write raises it to 2, and the other must then see a
// stale revision, not a second success.
TEST_F(Checklist, OfTwoConcurrentSendsOnePasses) {
    auto [id, view] = project();
    // Both slots start out as errors, because a default-constructed expected would hold a value
    // and look like a send that passed.
    std::expected<DiligenceRoundTransitionResult, Err> out[2] = {std::unexpected(Err::persistence_failed),
                                                                 std::unexpected(Err::persistence_failed)};
    {
        // A jthread joins in its destructor, so the end of this block waits for both sends before
        // the results are read. Each thread writes its own slot.
        std::jthread a([&] {
            out[0] = transition_diligence_round(database().pool(), space, principal, id, view.round.id, 1,
                                                DiligenceRoundTransition::sent);
        });
        std::jthread b([&] {
            out[1] = transition_diligence_round(database().pool(), space, principal, id, view.round.id, 1,
                                                DiligenceRoundTransition::sent);
        });
    }
    // Unequal flags mean that exactly one of the two succeeded; which one is left open.
    EXPECT_NE(out[0].has_value(), out[1].has_value());
    const auto& lost = out[0] ? out[1] : out[0];
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), Err::stale_revision);
}

// The builder answers with an empty optional for receiving, so callers have to check it before
// use. The round number serves as the object key in plain decimal.
TEST(RoundTransitionEvent, SendingAndClosingAreAnnouncedReceivingIsNot) {
    const auto sent = round_transition_team_event("case-1", 1, DiligenceRoundTransition::sent);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->event_kind, "checklist_sent");
    EXPECT_EQ(sent->object_kind, "round");
    EXPECT_EQ(sent->object_key, "1");
    EXPECT_EQ(sent->summary, "发送了第1轮清单");
    const auto closed = round_transition_team_event("case-1", 12, DiligenceRoundTransition::closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->event_kind, "round_resolved");
    EXPECT_EQ(closed->summary, "关闭了第12轮清单");
    EXPECT_FALSE(round_transition_team_event("case-1", 1, DiligenceRoundTransition::received));
}

// An item counts as settled once a person has decided on one of its matches, whichever way, or
// once its request is answered or closed.
TEST_F(Checklist, AnItemIsSettledByAReviewedMatchOrWhenNothingOfItWaits) {
    auto [id, view] = project();
    ASSERT_GE(view.groups.size(), 2u);
    ASSERT_GE(view.groups[0].items.size(), 3u);
    const auto& rows = view.groups[0].items;
    const auto settled = [&](const DiligenceChecklistRow& r) {
        auto answer = is_checklist_item_settled(database().pool(), space, id, r.checklist_item_id);
        // The streamed error() is evaluated when the check fails and at no other time, which is
        // when there is an error to read.
        EXPECT_TRUE(answer) << answer.error();
        return answer.value_or(false);
    };
    // Freshly loaded: every item waits in the round as a draft.
    EXPECT_FALSE(settled(rows[0]));
    plant_match(id, rows[0].round_item_id);  // a candidate decides nothing
    EXPECT_FALSE(settled(rows[0]));
    // The candidate from before is still there. One reviewed match is enough, and a rejection
    // settles the item as much as a confirmation does.
    plant_match(id, rows[0].round_item_id, "rejected");
    EXPECT_TRUE(settled(rows[0]));
    exec("UPDATE diligence_round_item SET request_status = 'received' WHERE id = '" + rows[1].round_item_id + "'");
    EXPECT_TRUE(settled(rows[1]));
    // A request that has been sent is still waiting; only the closing of its resolution below
    // settles this item without any match.
    exec("UPDATE diligence_round_item SET request_status = 'requested' WHERE id = '" + rows[2].round_item_id + "'");
    EXPECT_FALSE(settled(rows[2]));
    exec("UPDATE diligence_round_item SET resolution = 'closed' WHERE id = '" + rows[2].round_item_id + "'");
    EXPECT_TRUE(settled(rows[2]));
}

// The title is cut at two lengths: 80 characters in the key, 40 in the summary. The 90 characters
// built here exceed both.
TEST(SavedDocumentEvent, KeyedByKindAndTitle) {
    std::string title;
    for (int i = 0; i < 90; ++i) title += "章";
    const auto e = saved_document_team_event("case-1", std::nullopt, title);
    EXPECT_EQ(e.event_kind, "artifact_saved");
    EXPECT_EQ(e.object_kind, "artifact");
    EXPECT_EQ(e.object_key, "document:" + collapse_whitespace_truncate(title, 80));
    EXPECT_EQ(e.summary, "保存了成果「" + collapse_whitespace_truncate(title, 40) + "」");
    EXPECT_EQ(e.local_case_id, "case-1");
    EXPECT_FALSE(e.source_fingerprint);
    // A blank kind is treated like a missing one and becomes "document".
    EXPECT_EQ(saved_document_team_event("c", "  ", "t").object_key, "document:t");
    // The line break between two Chinese characters disappears from the key without leaving a
    // space.
    EXPECT_EQ(saved_document_team_event("c", "memo", "调查\n报告").object_key, "memo:调查报告");
}

// The summary names the part after the last separator, where slash and backslash both count. When
// nothing is left after it, or there is no path at all, a general sentence takes its place.
TEST(CorrectedCardEvent, NamesTheFileOfTheLastPathPartOrNone) {
    const std::string sha(64, 'a');
    std::string long_name;
    for (int i = 0; i < 90; ++i) long_name += "卷";
    // The second path has a backslash, a leading space, a double space inside and a trailing
    // space; the name comes out trimmed with single spaces. The last one has 90 characters and is
    // cut to 80.
    struct Case {
        std::optional<std::string> path;
        std::string summary;
    } cases[] = {
        {"合同/采购合同.pdf", "更正了材料索引卡：采购合同.pdf"},
        {"财务\\ 二〇二五  年报.pdf ", "更正了材料索引卡：二〇二五 年报.pdf"},
        {"营业执照.pdf", "更正了材料索引卡：营业执照.pdf"},
        {"目录/", "更正了一份材料索引卡"},
        {"  ", "更正了一份材料索引卡"},
        {std::nullopt, "更正了一份材料索引卡"},
        {"a/" + long_name, "更正了材料索引卡：" + collapse_whitespace_truncate(long_name, 80)},
    };
    for (const Case& c : cases) {
        // The view points into the case's own string, which lives until the loop is done.
        const auto e = index_card_corrected_team_event(
            "case-1", sha, c.path ? std::optional<std::string_view>(*c.path) : std::nullopt);
        EXPECT_EQ(e.summary, c.summary) << c.path.value_or("(none)");
        EXPECT_EQ(e.event_kind, "index_card_corrected");
        EXPECT_EQ(e.object_kind, "material");
        // The key is the material's digest and not its name, so a path that is missing or blank
        // changes the summary only.
        EXPECT_EQ(e.object_key, sha);
        EXPECT_EQ(e.local_case_id, "case-1");
    }
}

// The writer reports a failure by returning a text, and append_team_event puts that text in the
// log and returns nothing to its caller. An event that cannot be written therefore does not undo
// the action it describes.
TEST(TeamEventWriter, EventsReachTheInstalledWriterAndItsFailureIsOnlyLogged) {
    std::vector<TeamEvent> seen;
    // The writer keeps a reference to seen, so it has to be uninstalled before this test's
    // variables go away.
    install_team_event_writer([&](db::Pool&, const TeamEvent& e) -> std::optional<std::string> {
        seen.push_back(e);
        return std::string("团队事件摘要为空");
    });
    // Dereferencing without a check is allowed here because sending always yields an event, unlike
    // receiving.
    append_team_event(database().pool(), *round_transition_team_event("case-1", 3, DiligenceRoundTransition::sent));
    const auto lines = base::recent_log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("[team-events] append failed: 团队事件摘要为空"), std::string::npos) << lines.back();
    // With no writer installed an event is dropped quietly. The one for round 4 never reaches
    // seen, which still holds just the event for round 3.
    install_team_event_writer(nullptr);
    append_team_event(database().pool(), *round_transition_team_event("case-1", 4, DiligenceRoundTransition::sent));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].object_key, "3");
}

// Five pairs have a meaning and the others give an empty result, which the caller can turn into a
// refusal. Draft and requested both read as pending, so the status does not tell whether a request
// has been sent.
TEST(ChecklistRowStatus, EveryStoredPairReadsBackOrIsRefused) {
    struct Case {
        std::string request_status, resolution;
        std::optional<ManualChecklistStatus> status;
    } cases[] = {{"draft", "open", ManualChecklistStatus::pending},
                 {"requested", "open", ManualChecklistStatus::pending},
                 {"received", "open", ManualChecklistStatus::missing},
                 {"received", "closed", ManualChecklistStatus::provided},
                 {"waived", "not_applicable", ManualChecklistStatus::not_applicable},
                 {"waived", "open", std::nullopt},
                 {"draft", "closed", std::nullopt},
                 {"received", "not_applicable", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(checklist_row_status(c.request_status, c.resolution), c.status)
            << c.request_status << "/" << c.resolution;
    EXPECT_EQ(parse_checklist_priority(std::nullopt), std::nullopt);
    // Priority words are matched with their exact letter case, and an unknown word gives the same
    // empty result as no word at all.
    EXPECT_EQ(parse_checklist_priority("Required"), std::nullopt);
    EXPECT_EQ(parse_checklist_priority("optional"), ChecklistPriority::optional);
}

}  // namespace
}  // namespace qm::diligence
