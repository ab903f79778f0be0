// The work plan of a project of each test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "fs_test_support.h"

namespace qm::diligence_projects {
namespace {

using E = DiligencePlanError;

// One database is shared by the tests, so their queries are narrowed by project, stage or item,
// and leftovers of another test do not count.
db::V5Database& database() { return db::testing::shared_business_database(); }

// Returns the first column of the first row as text and spells an SQL NULL as "NULL". A statement
// that fails or finds nothing is reported together with its SQL.
std::string text_of(const std::string& sql) {
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
}

// value() throws on text that does not parse, so a mistyped time stops the test instead of quietly
// becoming another moment.
core::SystemTime at(std::string_view text) { return core::parse_rfc3339(text).value(); }

// Reduces a result to one word, so a failed comparison prints the error code.
std::string code_of(const std::expected<DiligencePlanView, E>& r) {
    return r ? "ok" : std::string(diligence_plan_error_code(r.error()));
}

// Each test gets a new project on a temporary folder. Most calls go straight to the plan
// functions; call() goes through the command table to the same database.
class Plan : public ::testing::Test {
protected:
    void SetUp() override {
        // The space and principal resolved next are looked up in the same pool, so the identity
        // has to be in place first.
        ASSERT_TRUE(db::ensure_local_identity(database().pool(), core::new_uuid_v4()));
        space = db::resolve_host_data_space(database().pool()).value();
        principal = db::resolve_host_principal(database().pool(), space).value();
        testing::write_file(folder / "章程.txt", "公司章程");
        auto view = create_diligence_project(database(), space, principal,
                                             CreateDiligenceProjectInput{"甲公司", folder.path().string(), {}, {}});
        // Stops the setup before the project id is read from a failed result.
        ASSERT_TRUE(view) << diligence_error_code(view.error());
        project = view->project_id;
        // The commands get a database object copied from the shared one, so what a test writes
        // directly is visible to them and the other way round.
        state.manage(std::make_shared<db::V5Database>(database()));
        register_diligence_project_commands(table);
    }
    // Writes rows directly, for states the plan functions would refuse or for records that other
    // parts normally produce.
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Starts on 20 February with hand-over on 1 March unless a test gives another time.
    DiligencePlanView init(core::SystemTime now = at("2026-02-20T10:00:00+08:00")) {
        auto view = init_diligence_plan(database(), space, project, "2026-03-01", now);
        EXPECT_TRUE(view) << code_of(view);
        // Falls back to an empty view, so a failed init is recorded by the expectation above
        // without throwing.
        return view.value_or(DiligencePlanView{});
    }
    // The reference points into the given view, which must outlive it and hold at least one stage,
    // since the first one is returned when the key is not found.
    const DiligencePlanNodeView& node(const DiligencePlanView& v, std::string_view key) {
        for (const auto& n : v.nodes)
            if (n.node_key == key) return n;
        ADD_FAILURE() << key;
        return v.nodes.front();
    }
    std::expected<DiligencePlanView, E> add(std::string node_id, std::string title) {
        return add_diligence_plan_item(database(), space, project, node_id, title, std::chrono::system_clock::now());
    }
    commands::CommandAnswer call(std::string name, core::Json args) {
        commands::CommandRequest request{std::move(name), commands::CommandPayload::json(std::move(args)), {}};
        return commands::call_command(table, state, std::move(request));
    }
    // Gives the bare string when the error is one, otherwise the body. An empty result means the
    // command did not fail.
    std::string error_text(const commands::CommandAnswer& a) {
        const auto* e = a.error();
        if (!e) return {};
        if (const auto* t = std::get_if<std::string>(&e->value)) return *t;
        return a.body();
    }
    testing::TempDir folder;
    std::string space, principal, project;
    commands::ManagedState state;
    commands::CommandTable table;
};

TEST_F(Plan, APlanStartsWithTheSixSuggestedStagesAndIsWrittenOnce) {
    // Loading before init must write nothing: the stages come back as suggestions and the plan
    // still counts as not started.
    auto empty = load_diligence_plan(database(), space, project, std::chrono::system_clock::now());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->initialized);
    const auto json = diligence_plan_view_json(*empty);
    std::vector<std::string> keys;
    for (const auto& s : json["suggested"]) keys.push_back(s["nodeKey"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"open", "send_checklist", "collect_review", "interview", "facts_draft",
                                              "deliver"}));
    EXPECT_EQ(json["unassigned"]["total"], 0);
    EXPECT_TRUE(json["currentNodeTitle"].is_null());
    EXPECT_FALSE(json["deliverOverdue"]);

    // Three different refusals: wrong length, wrong separators, and a day that February does not
    // have.
    for (const auto& bad : {"2026-3-1", "2026/03/01", "2026-02-30"})
        EXPECT_EQ(code_of(init_diligence_plan(database(), space, project, bad, std::chrono::system_clock::now())),
                  "invalid_input")
            << bad;
    EXPECT_EQ(code_of(init_diligence_plan(database(), space, core::new_uuid_v4(), "2026-03-01",
                                          std::chrono::system_clock::now())),
              "not_found");
    // A trailing space makes the id malformed, which is told apart from a well-formed id that
    // names no project.
    EXPECT_EQ(code_of(init_diligence_plan(database(), space, project + " ", "2026-03-01",
                                          std::chrono::system_clock::now())),
              "invalid_input");

    // This works because the refused calls above left no rows behind; one stray stage would turn
    // it into state_conflict. The spaces around the date are trimmed before storage.
    auto view = init_diligence_plan(database(), space, project, " 2026-03-01 ", at("2026-02-20T10:00:00+08:00"));
    ASSERT_TRUE(view) << code_of(view);
    // The inner query sorts before group_concat joins, and "-" marks a stage without a date.
    EXPECT_EQ(text_of("SELECT group_concat(node_key || '=' || COALESCE(due_on, '-'), ',') FROM (SELECT * FROM "
                      "diligence_plan_node WHERE case_id = '" + project + "' ORDER BY sort_order)"),
              "open=-,send_checklist=-,collect_review=-,interview=-,facts_draft=-,deliver=2026-03-01");
    EXPECT_EQ(view->current_node_key, "open");
    EXPECT_EQ(view->current_node_title, "开案");
    EXPECT_EQ(view->deliver_due_on, "2026-03-01");
    // Eight days from 20 to 28 February, and one more to 1 March.
    EXPECT_EQ(view->days_to_deliver, 9);
    EXPECT_FALSE(view->deliver_overdue);
    EXPECT_TRUE(view->suggested.empty());
    // A second init is refused even with a valid new date, and the count below shows that no
    // further rows were added.
    EXPECT_EQ(code_of(init_diligence_plan(database(), space, project, "2026-04-01", std::chrono::system_clock::now())),
              "state_conflict");
    EXPECT_EQ(text_of("SELECT COUNT(*) FROM diligence_plan_node WHERE case_id = '" + project + "'"), "6");
}

TEST_F(Plan, DueDatesAreJudgedByTheDateInChina) {
    auto view = init();
    // Goes around the normalizing, so that a date such as 2026-13-01 can be stored at all.
    const auto set_due = [&](std::string_view key, std::string due) {
        exec("UPDATE diligence_plan_node SET due_on = '" + due + "' WHERE case_id = '" + project +
             "' AND node_key = '" + std::string(key) + "'");
    };
    // With today being 2 March, these three cover a date one day past, a date that is today, and a
    // date long past on a completed stage. Just the first may be overdue.
    set_due("open", "2026-03-01");
    set_due("send_checklist", "2026-03-02");
    set_due("collect_review", "2026-02-01");
    exec("UPDATE diligence_plan_node SET completed_at = '2026-02-02T00:00:00+08:00', completed_by_principal_id = '" +
         principal + "' WHERE case_id = '" + project + "' AND node_key = 'collect_review'");
    // A month 13 in the table must not stop the plan from loading. Its text is shown, while the
    // days left and the overdue mark stay unset.
    set_due("deliver", "2026-13-01");
    // 23:30 UTC on 1 March is 2 March in China.
    auto v = load_diligence_plan(database(), space, project, at("2026-03-01T23:30:00Z"));
    ASSERT_TRUE(v);
    EXPECT_TRUE(node(*v, "open").overdue);
    EXPECT_FALSE(node(*v, "send_checklist").overdue);
    EXPECT_FALSE(node(*v, "collect_review").overdue);
    EXPECT_EQ(v->deliver_due_on, "2026-13-01");
    EXPECT_FALSE(v->days_to_deliver);
    EXPECT_FALSE(v->deliver_overdue);

    set_due("deliver", "2026-02-25");
    // No stage filter this time: all six become complete, so there is no current stage left.
    exec("UPDATE diligence_plan_node SET completed_at = '2026-02-02T00:00:00+08:00', completed_by_principal_id = '" +
         principal + "' WHERE case_id = '" + project + "'");
    v = load_diligence_plan(database(), space, project, at("2026-03-01T23:30:00Z"));
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->current_node_key);
    EXPECT_EQ(v->current_node_title, "已完成");
    EXPECT_FALSE(v->deliver_overdue);
    // 25 February to 2 March is three days to the 28th and two more. The count goes negative
    // although the stage is complete and not overdue.
    EXPECT_EQ(v->days_to_deliver, -5);
    for (const auto& n : v->nodes) EXPECT_FALSE(n.is_current || n.overdue) << n.node_key;
}

TEST_F(Plan, AStageHoldsTwelveItems) {
    auto view = init();
    const std::string review = node(view, "collect_review").node_id;
    struct Case {
        std::string name, node_id, title, expected;
    };
    // The first title is one character over the limit. The last case joins an unknown stage with a
    // blank title and expects not_found, which pins the order of the two checks.
    const std::vector<Case> refusals = {
        {"81 characters", review, std::string(81 * 3, 'x').substr(0, 81), "invalid_input"},
        {"spaces only", review, "   ", "invalid_input"},
        {"another project's node", core::new_uuid_v4(), "  ", "not_found"},
    };
    for (const auto& c : refusals) EXPECT_EQ(code_of(add(c.node_id, c.title)), c.expected) << c.name;
    // Eighty characters of three bytes each make 240 bytes, so this passes just when characters
    // are counted and the outer spaces are trimmed first.
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "审";
    ASSERT_EQ(code_of(add(review, "  " + eighty + "  ")), "ok");
    // Eleven more after the long one bring the stage to exactly twelve.
    for (int i = 1; i < 12; ++i) ASSERT_EQ(code_of(add(review, "事项 " + std::to_string(i))), "ok") << i;
    EXPECT_EQ(code_of(add(review, "第十三项")), "limit_exceeded");
    auto v = load_diligence_plan(database(), space, project, std::chrono::system_clock::now());
    ASSERT_TRUE(v);
    // Refers into v, which is not reloaded after the deletion. That is why items[5] still gives
    // the deleted id for the second attempt.
    const auto& items = node(*v, "collect_review").items;
    ASSERT_EQ(items.size(), 12u);
    EXPECT_EQ(items.front().title, eighty);
    EXPECT_EQ(items.front().sort_order, 0);
    EXPECT_EQ(items.back().sort_order, 11);

    // A deleted item leaves a gap; the next add takes the highest plus one.
    ASSERT_EQ(code_of(delete_diligence_plan_item(database(), space, project, items[5].item_id,
                                                 std::chrono::system_clock::now())),
              "ok");
    EXPECT_EQ(code_of(delete_diligence_plan_item(database(), space, project, items[5].item_id,
                                                 std::chrono::system_clock::now())),
              "not_found");
    // Eleven items are left, with 11 as the highest number, so the new one gets 12.
    auto after = add(review, "补一项");
    ASSERT_TRUE(after);
    EXPECT_EQ(node(*after, "collect_review").items.back().sort_order, 12);
}

TEST_F(Plan, TwoAddsAtOnceToAnElevenItemStageLetOnePass) {
    auto view = init();
    const std::string review = node(view, "collect_review").node_id;
    // Leaves room for exactly one more item, so the two threads compete for the last place.
    for (int i = 0; i < 11; ++i) ASSERT_EQ(code_of(add(review, "事项 " + std::to_string(i))), "ok");
    // Sized beforehand, so each thread writes to its own element and the vector does not move
    // under them.
    std::vector<std::string> outcomes(2);
    {
        std::vector<std::thread> threads;
        // The index is captured by value, because the loop changes it while the threads run.
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] { outcomes[t] = code_of(add(review, "同时 " + std::to_string(t))); });
        // Both have to finish before the outcomes are read.
        for (auto& t : threads) t.join();
    }
    // Either thread may win; sorting makes the comparison independent of which one did.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"limit_exceeded", "ok"}));
    EXPECT_EQ(text_of("SELECT COUNT(*) FROM diligence_plan_item WHERE node_id = '" + review + "'"), "12");
}

TEST_F(Plan, TickingAndCompletingAnnounceTeamEvents) {
    std::mutex mu;
    std::vector<diligence::TeamEvent> events;
    // The writer holds references to the local mutex and vector, so it must be taken out again
    // before the test ends.
    diligence::install_team_event_writer([&](db::Pool&, const diligence::TeamEvent& e) -> std::optional<std::string> {
        std::lock_guard lock(mu);
        events.push_back(e);
        return std::nullopt;
    });
    auto view = init();
    const auto& review = node(view, "collect_review");
    // Three spaces inside the title: storage keeps them, and the event's summary is expected to
    // show one.
    auto added = add(review.node_id, "审阅   公司章程");
    ASSERT_TRUE(added);
    const std::string item = node(*added, "collect_review").items.front().item_id;
    const auto now = std::chrono::system_clock::now();

    auto ticked = toggle_diligence_plan_item(database(), space, principal, project, item, true, now);
    ASSERT_TRUE(ticked) << code_of(ticked);
    EXPECT_TRUE(node(*ticked, "collect_review").items.front().done);
    EXPECT_EQ(text_of("SELECT done_by_principal_id FROM diligence_plan_item WHERE id = '" + item + "'"), principal);
    // The rename between two ticks gives the second event another object key, which is compared
    // below.
    ASSERT_TRUE(update_diligence_plan_item(database(), space, project, item, std::string("审阅章程"), now));
    ASSERT_TRUE(toggle_diligence_plan_item(database(), space, principal, project, item, true, now));
    // Unticking must add no event. The row then reads 0 followed by two dashes, as time and person
    // are NULL again.
    auto unticked = toggle_diligence_plan_item(database(), space, principal, project, item, false, now);
    ASSERT_TRUE(unticked);
    EXPECT_EQ(text_of("SELECT done || COALESCE(done_at, '-') || COALESCE(done_by_principal_id, '-') FROM "
                      "diligence_plan_item WHERE id = '" + item + "'"),
              "0--");

    // By position: project, stage, title, due date, completed. The two empty values leave title
    // and date as they are.
    UpdateDiligencePlanNodeInput complete{project, review.node_id, std::nullopt, std::nullopt, true};
    auto completed = update_diligence_plan_node(database(), space, principal, complete, now);
    ASSERT_TRUE(completed) << code_of(completed);
    EXPECT_TRUE(node(*completed, "collect_review").completed_at);
    // Completing a completed stage succeeds but is not announced a second time.
    ASSERT_TRUE(update_diligence_plan_node(database(), space, principal, complete, now));
    // Taken out before the events are read and before the captured locals go away.
    diligence::install_team_event_writer(nullptr);

    // The first tick, the tick after the rename and the first completion. The untick and the
    // repeated completion add nothing.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event_kind, "plan_item_checked");
    EXPECT_EQ(events[0].summary, "勾完了『收料与核对』下的事项：审阅 公司章程");
    // The stage key has 14 characters and the colon makes 15; the digest adds 16 for the 31
    // checked next.
    EXPECT_EQ(events[0].object_key.substr(0, 15), "collect_review:");
    EXPECT_EQ(events[0].object_key.size(), 31u);
    EXPECT_NE(events[1].object_key, events[0].object_key);  // renamed
    EXPECT_EQ(events[2].event_kind, "plan_node_completed");
    EXPECT_EQ(events[2].summary, "完成了计划节点「收料与核对」");
    // Seventy characters are cut to sixty with no ellipsis added.
    EXPECT_EQ(plan_item_checked_event(project, "k", "节点", std::string(70, 'x')).summary,
              "勾完了『节点』下的事项：" + std::string(60, 'x'));
}

TEST_F(Plan, TheNodeCommandKeepsAbsentFieldsAndClearsNullOnes) {
    auto view = init();
    const std::string deliver = node(view, "deliver").node_id;
    // Adds the two ids to whatever fields a case gives, so each case shows just what it changes.
    const auto change = [&](core::Json input) {
        input["projectId"] = project;
        input["nodeId"] = deliver;
        return call("update_diligence_plan_node_v5", {{"input", std::move(input)}});
    };
    // Sends a title and no date: the stored date must survive, which the next check confirms.
    auto renamed = change({{"title", " 交付报告 "}});
    ASSERT_TRUE(renamed.ok()) << error_text(renamed);
    EXPECT_EQ((*renamed.json())["deliverDueOn"], "2026-03-01");
    // An explicit null clears the date, unlike leaving it out. A null for completed is accepted
    // alongside it.
    auto cleared = change({{"dueOn", nullptr}, {"completed", nullptr}});
    ASSERT_TRUE(cleared.ok()) << error_text(cleared);
    EXPECT_TRUE((*cleared.json())["deliverDueOn"].is_null());
    EXPECT_EQ(text_of("SELECT title FROM diligence_plan_node WHERE id = '" + deliver + "'"), "交付报告");
    for (const auto& bad : {"2026-3-1", "2026-02-30"})
        EXPECT_EQ(error_text(change({{"dueOn", bad}})), "diligence_plan_invalid_input") << bad;
    // A blank stage id is malformed input, while the well-formed but unknown id below is simply
    // not found.
    EXPECT_EQ(error_text(call("update_diligence_plan_node_v5",
                              {{"input", {{"projectId", project}, {"nodeId", "   "}}}})),
              "diligence_plan_invalid_input");
    EXPECT_EQ(error_text(call("update_diligence_plan_node_v5",
                              {{"input", {{"projectId", project}, {"nodeId", core::new_uuid_v4()}}}})),
              "diligence_plan_not_found");
    // The value to set is missing from the input, and the command has to fail instead of assuming
    // one.
    EXPECT_FALSE(call("toggle_diligence_plan_item_v5", {{"input", {{"projectId", project}, {"itemId", "x"}}}}).ok());
    auto got = call("get_diligence_plan_v5", {{"projectId", project}});
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_TRUE((*got.json())["initialized"]);
}

TEST_F(Plan, TheFeedShowsWhatHappenedUnderItsStage) {
    init();
    exec("UPDATE diligence_plan_node SET completed_at = NULL WHERE case_id = '" + project + "'");
    // Supplies the id of the project's existing round, to which the sending and the interview
    // question are attached.
    auto checklist = diligence::load_latest_diligence_checklist_view(database().pool(), space, project);
    ASSERT_TRUE(checklist);
    exec("UPDATE diligence_round SET state = 'sent', sent_at = '2026-03-02T01:00:00+08:00' WHERE id = '" +
         checklist->round.id + "'");
    // The question is 41 characters long, one more than the feed shows, so its title is expected
    // as 40 characters and an ellipsis.
    exec("INSERT INTO diligence_interview_item (id, data_space_id, case_id, round_id, question, status, sort_order, "
         "created_at, updated_at, normalized_question) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
         project + "', '" + checklist->round.id + "', '" + std::string(41, 'q') + "', 'draft', 0, '2026-03-03T09:00:00+08:00', "
         "'2026-03-03T09:00:00+08:00', 'x')");
    // A document with a blank title and a saved version 2. Its entry is expected to name it 事实稿 in
    // place of the blank.
    const std::string doc = core::new_uuid_v4();
    const std::string workspace = text_of("SELECT id FROM workbench_workspaces WHERE case_id = '" + project + "'");
    exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, created_at, updated_at) VALUES ('" +
         doc + "', '" + space + "', '" + workspace + "', ' ', '2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z');"
         "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, created_at) "
         "VALUES ('" + doc + "', 2, '正文', '" + principal + "', '2026-03-03T10:00:00+08:00')");
    // Noon on 4 March; the three recorded events lie on 2 and 3 March, so they are expected to be
    // marked as new this week.
    auto v = load_diligence_plan(database(), space, project, at("2026-03-04T12:00:00+08:00"));
    ASSERT_TRUE(v) << code_of(v);
    // A "+" is added to entries marked as new this week, so one comparison checks both the text
    // and the mark.
    const auto titles = [&](std::string_view key) {
        std::vector<std::string> out;
        for (const auto& a : node(*v, key).activity.recent) out.push_back(a.title + (a.is_new_this_week ? "+" : ""));
        return out;
    };
    EXPECT_EQ(titles("send_checklist"), (std::vector<std::string>{"已发送第1轮清单+"}));
    EXPECT_EQ(titles("interview"), (std::vector<std::string>{std::string(40, 'q') + "…+"}));
    EXPECT_EQ(titles("facts_draft"), (std::vector<std::string>{"保存了「事实稿」第2版+"}));
    // Nothing was recorded for these two stages, so entries of the others must not leak into them.
    EXPECT_EQ(node(*v, "open").activity.total, 0);
    EXPECT_EQ(node(*v, "deliver").activity.total, 0);
}

}  // namespace
}  // namespace qm::diligence_projects
