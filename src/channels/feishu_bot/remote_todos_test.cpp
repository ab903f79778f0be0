/*
 * Exercises the to-do writes, the replay of redelivered events and the closing of claimed events
 * against a real database. Each test builds a Desk, asks it for an authority (a stored scope
 * snapshot) and issues opaque references under that snapshot, since the calls accept nothing else
 * as a name. Expected revisions are counted by hand: the case starts at 1 and each committed write
 * adds one, so the number passed to a call depends on the writes before it. Refusals are checked
 * twice, by their error kind and by row counts showing that nothing stayed behind.
 */
#include "channels/feishu_bot/remote_todos.h"

#include <gtest/gtest.h>

#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_bot/references.h"

namespace qm::feishu_bot {
namespace {

using BK = RemoteBridgeError::Kind;

// One case at revision 1 and a binding whose scope holds it.
struct Desk {
    // Members are initialised in this order, and case_id needs both database and who, so they must
    // stay above it. The constructor body runs last and can therefore use case_id.
    db::V5Database& database = db::testing::shared_business_database();
    db::LocalIdentity who = testing::identity(database);
    RemoteChannelBinding binding = testing::active_binding(database, "ou_lawyer");
    std::string case_id = testing::insert_case(database, who, "张三诉李四借款纠纷");

    // Gives the case its starting revision of 1, the number the first write in each test must name
    // as expected.
    Desk() {
        auto conn = database.acquire();
        EXPECT_TRUE((*conn)->execute("INSERT INTO case_domain_revisions (case_file_id, data_space_id, "
                                     "current_revision, updated_at) VALUES (?1, ?2, 1, '2026-01-01T00:00:00+00:00')",
                                     case_id, who.data_space.id));
    }
    // Stores a new scope snapshot and returns the triple the calls take. The default capabilities
    // cover creating, changing and deleting; a test that wants a refusal passes a shorter list.
    RemoteAuthority authority(std::vector<std::string> capabilities = {"navigation.read", "material.read",
                                                                       "todo.write", "todo.delete"},
                              std::vector<std::string> more_cases = {}) {
        // The Desk's own case is in the scope whatever else is asked for, so a refusal in these
        // tests never comes from that case being left out.
        more_cases.push_back(case_id);
        auto s = create_remote_scope_snapshot(database, binding,
                                              SelectedScope{std::move(more_cases), {}, std::move(capabilities)});
        EXPECT_TRUE(s) << s.error().text();
        return {binding.id, binding.binding_revision, s->snapshot_id};
    }
    // Issues the reference under the snapshot of the given authority. The locator carries what the
    // id alone does not say, such as the case a to-do belongs to.
    std::string reference(const RemoteAuthority& a, std::string_view kind, const std::string& id,
                          const core::Json& locator = core::Json::object()) {
        auto ref = issue_remote_opaque_reference(database, binding, a.scope_snapshot_id, kind, id, locator);
        EXPECT_TRUE(ref) << ref.error().text();
        return *ref;
    }
    // The step inside the expectation also moves the query to its first row, so it must run before
    // the column is read.
    std::int64_t number(const std::string& sql) {
        auto conn = database.acquire();
        auto q = (*conn)->query(sql);
        EXPECT_TRUE(q && *q->step()) << sql;
        return q->column_int64(0);
    }
    // In SQLite a NULL operand makes a whole || chain NULL. One unset column in a joined text
    // therefore shows up here as "<null>" instead of passing unnoticed.
    std::string text(const std::string& sql) {
        auto conn = database.acquire();
        auto q = (*conn)->query(sql);
        EXPECT_TRUE(q && *q->step()) << sql;
        return q->column_optional_text(0).value_or("<null>");
    }
    // Names no case, which works because the tests insert a revision row for the Desk's case only.
    std::int64_t revision() { return number("SELECT current_revision FROM case_domain_revisions"); }
};

// Accepted texts are compared with what is kept: "2025-9-29" comes back without a padded month,
// and 2028-02-29 passes because 2028 is a leap year.
TEST(RemoteTodoDueDates, KeepTheTrimmedTextOfARealDate) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> accepted = {
        {std::nullopt, std::nullopt},
        {" 2025-09-29 ", "2025-09-29"},
        {"2025-9-29", "2025-9-29"},
        {"2028-02-29", "2028-02-29"},
    };
    for (const auto& [typed, kept] : accepted) {
        auto due = parse_remote_due_date(typed);
        ASSERT_TRUE(due) << typed.value_or("<none>");
        EXPECT_EQ(*due, kept);
    }
    // A blank text is not the same as no date: std::nullopt is accepted above, while three spaces
    // are refused. 2025-02-30 has the right shape but names no real day.
    for (std::string refused : {"2025-02-30", "2025/09/29", "29.09.2025", "", "   ", "2025-09-29x", "9月29日"})
        EXPECT_EQ(parse_remote_due_date(refused).error().kind, BK::InvalidInput) << refused;
}

// Follows one event through its first delivery, a redelivery and a reuse with other content. The
// title and date are typed with spaces around them on purpose, so the stored row and the receipt
// both show the trimming.
TEST(RemoteTodos, ACreateWritesOnceAndItsEventReplaysTheSameReceipt) {
    Desk d;
    const auto a = d.authority();
    const auto case_ref = d.reference(a, "case", d.case_id);
    std::vector<std::string> told;
    const TodoChangeNotice notice = [&](const std::string& case_id) { told.push_back(case_id); };
    auto first =
        create_remote_todo(d.database, a, "ev-1", case_ref, "  交证据 ", std::string(" 2026-09-29 "), 1, notice);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->title, "交证据");
    EXPECT_EQ(first->status, "open");
    EXPECT_EQ(first->due_date, "2026-09-29");
    EXPECT_EQ(first->base_revision, 1);
    EXPECT_EQ(first->result_revision, 2);
    EXPECT_TRUE(first->todo_ref.starts_with("rbr_"));
    EXPECT_EQ(d.revision(), 2);
    // source_revision is 2, the revision the write produced and not the 1 it started from;
    // created_at equals the receipt's committed_at, so both carry one timestamp.
    EXPECT_EQ(d.text("SELECT title || '|' || status || '|' || source_revision || '|' || due_at_raw || '|' || origin || "
                     "'|' || user_locked || '|' || created_at FROM work_items"),
              "交证据|open|2|2026-09-29|native|1|" + first->committed_at);
    EXPECT_EQ(d.text("SELECT state || '|' || json_extract(result_json, '$.receipt.todo_ref') FROM remote_event_ledger "
                     "WHERE event_id = 'ev-1'"),
              "processed|");
    EXPECT_EQ(d.number("SELECT count(*) FROM domain_operations WHERE operation_kind = 'remote_todo_created'"), 1);
    // One create leaves two audit rows of this kind, one with an empty detail and one naming the
    // event. The comparison in ORDER BY yields 1 for the empty one, so DESC puts it first and the
    // joined text is stable.
    EXPECT_EQ(d.text("SELECT group_concat(detail_json, ' ') FROM (SELECT detail_json FROM domain_audit_events WHERE "
                     "event_kind = 'remote_todo_created' ORDER BY detail_json = '{}' DESC)"),
              "{} {\"binding_id\":\"" + d.binding.id + "\",\"binding_revision\":" +
                  std::to_string(d.binding.binding_revision) + ",\"event_id\":\"ev-1\",\"occurred_at\":\"" +
                  first->committed_at + "\",\"todo_id\":\"" + d.text("SELECT id FROM work_items") +
                  "\",\"transport\":\"feishu\"}");

    // Feishu delivers the message again: the first receipt, nothing written.
    auto again = create_remote_todo(d.database, a, "ev-1", case_ref, "交证据", std::string("2026-09-29"), 1, notice);
    // The redelivery passes the trimmed title and date and still names revision 1, although the
    // case is at 2 by now. It succeeds because the event is matched on its cleaned content before
    // the revision could be held against it.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(told, (std::vector<std::string>{d.case_id}));  // the pages hear of the write once
    EXPECT_EQ(d.number("SELECT count(*) FROM work_items"), 1);
    // The call below passes this current revision, so its conflict comes from the changed date and
    // not from a stale number.
    EXPECT_EQ(d.revision(), 2);
    // The same event with other content is refused.
    EXPECT_EQ(create_remote_todo(d.database, a, "ev-1", case_ref, "交证据", std::string("2026-09-30"), 2).error().kind,
              BK::RevisionConflict);
}

// Each refusal uses its own event id, so no case can be answered from the ledger. All of them run
// against revision 1, which has to be still current when the accepted create follows.
TEST(RemoteTodos, ARefusedCreateLeavesNothing) {
    Desk d;
    const auto a = d.authority();
    const auto case_ref = d.reference(a, "case", d.case_id);
    // A properly issued reference whose locator even names the right case; only its kind is wrong,
    // which isolates that check.
    const auto not_a_case = d.reference(a, "todo", "w-1", core::Json{{"case_id", d.case_id}});
    struct Case {
        std::string name, case_ref, title;
        std::optional<std::string> due;
        std::int64_t revision;
        BK kind;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"title of 501 characters", case_ref, std::string(501, 'x'), std::nullopt, 1, BK::InvalidInput, ""},
        {"blank title", case_ref, "   ", std::nullopt, 1, BK::InvalidInput, ""},
        {"impossible date", case_ref, "交证据", std::string("2025-02-30"), 1, BK::InvalidInput, ""},
        {"empty date", case_ref, "交证据", std::string(""), 1, BK::InvalidInput, ""},
        {"revision 0", case_ref, "交证据", std::nullopt, 0, BK::InvalidInput, ""},
        {"stale revision", case_ref, "交证据", std::nullopt, 5, BK::RevisionConflict,
         "expected revision 5 已过期，当前 revision 为 1"},
        {"reference of another kind", not_a_case, "交证据", std::nullopt, 1, BK::ReferenceInvalid, ""},
        {"reference never issued", "rbr_" + std::string(64, '0'), "交证据", std::nullopt, 1, BK::ReferenceInvalid, ""},
    };
    for (const auto& c : cases) {
        auto r = create_remote_todo(d.database, a, "ev-" + c.name, c.case_ref, c.title, c.due, c.revision);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().detail, c.detail) << c.name;
    }
    // 500 characters is the longest accepted title, next to the 501 refused above. That revision 1
    // still fits also proves the refusals did not move the case.
    EXPECT_TRUE(create_remote_todo(d.database, a, "ev-500", case_ref, std::string(500, 'x'), std::nullopt, 1));
    // The single row belongs to ev-500: a refused create does not keep its event claimed.
    EXPECT_EQ(d.number("SELECT count(*) FROM remote_event_ledger"), 1);
    EXPECT_EQ(d.number("SELECT count(*) FROM domain_operations"), 1);
    // Without "todo.write" in the scope nothing is looked at.
    EXPECT_EQ(create_remote_todo(d.database, d.authority({"navigation.read"}), "ev-x", case_ref, "交证据",
                                 std::nullopt, 2)
                  .error()
                  .kind,
              BK::ScopeViolation);
}

// Runs five writes in a row on two to-dos, so the expected revisions go 1, 2 for the creates, 3
// for the new date, 4 for the completion and 5 for the cancellation, ending at 6.
TEST(RemoteTodos, ChangesFollowTheOpenRowAndReplayTheirEvents) {
    Desk d;
    const auto a = d.authority();
    const auto case_ref = d.reference(a, "case", d.case_id);
    ASSERT_TRUE(create_remote_todo(d.database, a, "ev-a", case_ref, "交证据", std::string("2026-09-29"), 1));
    ASSERT_TRUE(create_remote_todo(d.database, a, "ev-b", case_ref, "写代理词", std::nullopt, 2));
    {
        // Sets a status and completion time directly, a state the calls tested here do not
        // produce, so that the reschedule below has something it could wrongly overwrite.
        auto conn = d.database.acquire();
        ASSERT_TRUE((*conn)->exec("UPDATE work_items SET status = 'in_progress', completed_at = '2026-01-05T00:00:00+00:00' "
                                  "WHERE title = '写代理词'"));
    }
    auto listed = list_remote_todos(d.database, a);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    auto ref_of = [&](std::string_view title) {
        for (const auto& t : *listed) {
            if (t.title == title) return t.todo_ref;
        }
        return std::string();
    };

    // A new date keeps the status and the completion time.
    auto moved = change_remote_todo(d.database, a, "ev-r", ref_of("写代理词"), std::string("2026-10-01"), 3,
                                    "reschedule", "todo.write");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->status, "in_progress");
    EXPECT_EQ(d.text("SELECT due_at_raw || '|' || completed_at FROM work_items WHERE title = '写代理词'"),
              "2026-10-01|2026-01-05T00:00:00+00:00");

    auto done = change_remote_todo(d.database, a, "ev-c", ref_of("交证据"), std::nullopt, 4, "complete", "todo.write");
    ASSERT_TRUE(done) << done.error().text();
    // The completion passed no due date, yet 2026-09-29 stays: none clears the date only for a
    // reschedule.
    EXPECT_EQ(d.text("SELECT status || '|' || completed_at || '|' || due_at_raw FROM work_items WHERE title = '交证据'"),
              "completed|" + done->committed_at + "|2026-09-29");
    // Redelivered, it is answered from the ledger although the to-do is closed now.
    auto replayed = replay_remote_todo_change(d.database, a, "ev-c", "complete", ref_of("交证据"), std::nullopt,
                                              "todo.write");
    // The outer check is for an error, the inner one for whether the event was known at all.
    ASSERT_TRUE(replayed && *replayed);
    EXPECT_EQ(**replayed, *done);
    // A new completion of the closed to-do is refused before any write.
    EXPECT_EQ(change_remote_todo(d.database, a, "ev-c2", ref_of("交证据"), std::nullopt, 5, "complete", "todo.write")
                  .error()
                  .kind,
              BK::ReferenceInvalid);

    // Deletion needs "todo.delete"; then the row stays, cancelled.
    const auto write_only = d.authority({"navigation.read", "todo.write"});
    EXPECT_EQ(change_remote_todo(d.database, write_only, "ev-d", ref_of("写代理词"), std::nullopt, 5, "delete",
                                 "todo.delete")
                  .error()
                  .kind,
              BK::ScopeViolation);
    // Reuses ev-d, which was refused just above. It goes through because that refusal recorded
    // nothing under the event id.
    ASSERT_TRUE(change_remote_todo(d.database, a, "ev-d", ref_of("写代理词"), std::nullopt, 5, "delete", "todo.delete"));
    EXPECT_EQ(d.text("SELECT status FROM work_items WHERE title = '写代理词'"), "cancelled");
    EXPECT_EQ(d.revision(), 6);
    // Two rows for one cancellation, as with a create: one plain and one with the event's details.
    EXPECT_EQ(d.number("SELECT count(*) FROM domain_audit_events WHERE event_kind = 'remote_todo_cancelled'"), 2);
}

TEST(RemoteTodos, ChangeRefusals) {
    Desk d;
    // This case is put into the scope too. A locator naming it is then refused because the to-do
    // belongs elsewhere, not because the case is out of reach.
    const auto other_case = testing::insert_case(d.database, d.who, "王五合同纠纷");
    const auto a = d.authority({"navigation.read", "todo.write"}, {other_case});
    const auto case_ref = d.reference(a, "case", d.case_id);
    ASSERT_TRUE(create_remote_todo(d.database, a, "ev-a", case_ref, "交证据", std::nullopt, 1));
    const auto todo_id = d.text("SELECT id FROM work_items");
    const auto good = d.reference(a, "todo", todo_id, core::Json{{"case_id", d.case_id}});
    struct Case {
        std::string name, ref, action;
        std::int64_t revision;
        BK kind;
    };
    // The create moved the case to revision 2, so 2 is the valid number in these rows and 1 the
    // stale one.
    const std::vector<Case> cases = {
        {"locator of another case", d.reference(a, "todo", todo_id, core::Json{{"case_id", other_case}}), "complete", 2,
         BK::ReferenceInvalid},
        {"a case reference", case_ref, "complete", 2, BK::ReferenceInvalid},
        {"blank reference", " ", "complete", 2, BK::InvalidInput},
        {"revision 0", good, "complete", 0, BK::InvalidInput},
        {"unknown action", good, "reopen", 2, BK::InvalidInput},
        {"stale revision", good, "complete", 1, BK::RevisionConflict},
    };
    for (const auto& c : cases) {
        auto r = change_remote_todo(d.database, a, "ev-" + c.name, c.ref, std::nullopt, c.revision, c.action, "todo.write");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    EXPECT_EQ(d.text("SELECT status FROM work_items"), "open");
    EXPECT_EQ(d.revision(), 2);
    EXPECT_EQ(d.number("SELECT count(*) FROM remote_event_ledger"), 1);
}

// Covers the closing of events that were claimed without a to-do write: processed or rejected,
// once, and under the binding revision that claimed them.
TEST(RemoteEvents, AClaimedEventClosesOnceUnderItsRevision) {
    Desk d;
    const auto a = d.authority();
    {
        // The rows are written by hand as claimed, with the binding's present revision, because
        // closing is what is tested and not claiming.
        auto conn = d.database.acquire();
        for (const char* event : {"ev-1", "ev-2"})
            ASSERT_TRUE((*conn)->execute("INSERT INTO remote_event_ledger (id, transport, event_id, binding_id, "
                                         "binding_revision, state, claimed_at) VALUES (?1, 'feishu', ?2, ?3, ?4, "
                                         "'claimed', '2026-01-01T00:00:00+00:00')",
                                         core::new_uuid_v4(), std::string(event), d.binding.id,
                                         d.binding.binding_revision));
    }
    ASSERT_TRUE(complete_remote_event(d.database, a, "ev-1", std::nullopt, true));
    // The first call moved the row out of the claimed state, so a second close finds nothing to
    // move and reports a conflict.
    EXPECT_EQ(complete_remote_event(d.database, a, "ev-1", std::nullopt, true).error().kind, BK::RevisionConflict);
    ASSERT_TRUE(complete_remote_event(d.database, a, "ev-2", std::string("reference_invalid"), false));
    EXPECT_EQ(d.text("SELECT group_concat(state || ':' || coalesce(error_code, '-'), ' ') FROM (SELECT state, "
                     "error_code FROM remote_event_ledger ORDER BY event_id)"),
              "processed:- rejected:reference_invalid");
    // After a reset the old authority closes nothing.
    ASSERT_TRUE(revoke_binding(d.database, d.binding.id, d.binding.binding_revision));
    // ev-3 has no ledger row, yet the answer is BindingInactive: the state of the binding decides
    // before the missing event does.
    EXPECT_EQ(complete_remote_event(d.database, a, "ev-3", std::nullopt, true).error().kind, BK::BindingInactive);
}

}  // namespace
}  // namespace qm::feishu_bot
