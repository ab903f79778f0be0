// A run's chart delivered into the case's chart workspace over imported
// cases: the whole road through our runtime and the fake model up to the
// completed run whose view the chart tab draws, a second run appended to the
// same workspace, a read after a delivery cut short before the run's save
// writing no second view, a refused chart and a workspace that refuses the
// chart.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_text.h"
#include "foundation/db/database.h"
#include "process_test_support.h"
#include "case/case_visual_workspace/case_visual_workspace.h"
#include "desks/master_timeline/fake_model_test_support.h"
#include "desks/master_timeline/imported_case_test_support.h"
#include "desks/master_timeline/delivery.h"
#include "desks/master_timeline/stage_start.h"
#include "documents/timeline_chart/timeline_chart.h"

namespace qm::master_timeline {
namespace {

namespace cvw = case_visual_workspace;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
using testing::kComplaint;
using testing::kDemands;

// The dated facts of the two materials: head, raw time, date.
struct Fact {
    std::string head, raw, date;
};
// Listed by ascending date, so the first and last heads here are also the ends of the drawn chart.
// No head followed by a full stop occurs inside another fact's sentence: "原告催收。" is not part of
// "原告再次催收。", since "再次" stands between.
const std::vector<Fact> kFacts = {
    {"原告与被告签订借款合同", "2023年1月5日", "2023/01/05"}, {"原告交付借款十万元", "2023年2月6日", "2023/02/06"},
    {"被告出具借条", "2023年3月1日", "2023/03/01"},           {"双方约定还款", "2023年5月4日", "2023/05/04"},
    {"原告催收", "2023年6月1日", "2023/06/01"},               {"原告再次催收", "2023年6月20日", "2023/06/20"},
    {"被告拒绝还款", "2023年6月28日", "2023/06/28"}};

// Drives the commands over an imported case with a scripted model. The tests hand the road to
// run_pending_stage themselves, so a stage has finished by the time the next line looks at the
// run. Runs reach the drawing step either through the whole wizard (run_to_items) or by a saved
// state written directly (drawn_run).
class DeliveredChart : public testing::ImportedCaseTimeline {
protected:
    FakeChatCompletions fake;
    qm::testing::TempDir cred_home;
    // Declared after the fake model and the credential directory its runner is built with, so this
    // pointer is released before they are destroyed.
    std::shared_ptr<TimelineModelRoad> road = std::make_shared<TimelineModelRoad>();
    // Counts across all conversations of a test, so no two tool calls share an id: the
    // classification uses call-1 and call-2, the extraction call-3.
    int calls = 0;

    void SetUp() override {
        // Must come first: the model context below is built from the base fixture's database,
        // paths and space.
        ImportedCaseTimeline::SetUp();
        road->run = runtime_session_runner(testing::fake_model_context(*database, paths, space, cred_home, fake));
        // Adds the drawing command to the same table, which lets a test draw a stored view through
        // the command layer as well.
        timeline_chart::register_timeline_chart_commands(table, timeline_chart::timeline_render_steps());
    }

    // An imported case; the conversations run in its workbench.
    std::string loan_case(const std::string& name) {
        const std::string id = import_case(name, {{"起诉状.txt", kComplaint}, {"催收记录.txt", kDemands}});
        // Checks that the import left exactly one workbench workspace for the case, since the
        // conversations need it.
        EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE scope_kind = 'case' AND case_id = '" + id + "'"), 1);
        return id;
    }
    // Reads the saved state from disk. A run that cannot be loaded makes value() throw, which
    // fails the test.
    RunState load(const std::string& id) { return load_run(paths.runtime_dir, id).value(); }

    // One conversation: the model calls each tool in turn, then says it is done.
    void conversation(const std::vector<std::pair<std::string, Json>>& submissions) {
        // Queues the answers before the stage runs. Two submissions make three scripted answers:
        // two tool calls and the closing message.
        for (const auto& [tool, arguments] : submissions)
            fake.script(FakeAnswer::call("call-" + std::to_string(++calls), tool, arguments.dump()));
        fake.script(FakeAnswer::say({"已提交"}));
    }
    // Every sentence an event, all in one part.
    void classification_answer(const RunState& run) {
        // Built from the run's own sentences so that the indices fit. Seven sentences give
        // verdicts 0 to 6 and one part holding sids 0 to 6. The run must hold at least one
        // sentence, because the part quotes the first and the last.
        Json verdicts = Json::array(), sids = Json::array();
        for (std::size_t i = 0; i < run.sentences.size(); ++i) {
            verdicts.push_back(Json{{"i", i}, {"is_event", true}, {"why", "已经发生的借款往来"}});
            sids.push_back(i);
        }
        const Json parts = Json::array({Json{{"id", 1}, {"name", "借款与催收"}, {"sids", sids},
                                             {"first", run.sentences.front()}, {"last", run.sentences.back()}}});
        // Verdicts go before parts, because the parts divide the sentences that were judged
        // events.
        conversation({{"submit_timeline_verdicts", Json{{"verdicts", verdicts}}},
                      {"submit_timeline_parts", Json{{"parts", parts}}}});
    }
    // One item per sentence, its head copied out of it, numbered from 1.
    std::vector<Json> items_of(const RunState& run) {
        // Sentence indices start at 0 and item ids at 1, so the item with id "1" cites sentence 0
        // and the seventh, "7", cites sentence 6.
        std::vector<Json> items;
        for (std::size_t i = 0; i < run.sentences.size(); ++i)
            for (const Fact& f : kFacts)
                if (run.sentences[i].find(f.head + "。") != std::string::npos)
                    items.push_back(Json{{"id", std::to_string(items.size() + 1)}, {"src_sids", Json::array({i})},
                                         {"head", f.head}, {"raw", f.raw}, {"date", f.date},
                                         {"certainty", "exact"}, {"kind", "occur"}});
        // A sentence that matches no fact leaves the items short, and one that matches two makes
        // too many.
        EXPECT_EQ(items.size(), run.sentences.size());
        return items;
    }
    void extraction_answer(const RunState& run) {
        // The title submitted here is the one the stored view is later expected to carry.
        conversation({{"submit_timeline_items", Json{{"items", items_of(run)}, {"title", "借款纠纷始末"}}}});
    }

    // The wizard from its start up to the model's items, with `style`.
    std::string run_to_items(const std::string& case_id, const std::string& style) {
        // Leaves the run where the style leads after extraction: style "1" goes on to the emphasis
        // round, style "2" straight to rendering.
        const std::string id = ok("master_timeline_start_v5", {{"caseFileId", case_id}})["runId"].get<std::string>();
        EXPECT_EQ(ok("master_timeline_advance_v5", {{"runId", id}, {"selectedIds", {"全部"}}})["phase"], "select_style");
        EXPECT_EQ(ok("master_timeline_advance_v5", {{"runId", id}, {"selectedIds", {style}}})["phase"],
                  "awaiting_model_classify");
        // Scripted from the state saved by the advance above, and before the stage runs, because
        // the stage consumes these answers.
        classification_answer(load(id));
        // Runs the stage to its end in this thread, so the read below already finds the parts
        // waiting for a choice.
        auto classified = run_pending_stage(paths.runtime_dir, id, road);
        EXPECT_TRUE(classified) << classified.error();
        const Json parts = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}});
        EXPECT_EQ(parts["phase"], "select_parts") << parts.dump();
        // Here "1" is the id of the single part the scripted classification submitted, not a
        // style.
        EXPECT_EQ(ok("master_timeline_advance_v5", {{"runId", id}, {"selectedIds", {"1"}}})["phase"],
                  "awaiting_model_extract");
        extraction_answer(load(id));
        auto extracted = run_pending_stage(paths.runtime_dir, id, road);
        EXPECT_TRUE(extracted) << extracted.error();
        return id;
    }

    // Gives nullopt both for a case without a workspace and for a failed load, but the failed load
    // is also recorded as a test failure.
    std::optional<cvw::CaseVisualWorkspaceView> workspace(const std::string& case_id) {
        auto loaded = cvw::load_case_visual_workspace(database->pool(), space, case_id);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : std::nullopt;
    }
    // The newest revision comes first, which the checks on a second delivery rely on.
    std::vector<cvw::CaseVisualRevisionEntry> revisions(const std::string& case_id) {
        return cvw::list_case_visual_revisions(database->pool(), space, case_id).value();
    }

    // A run of the case put straight into the drawing step with `items`.
    std::string drawn_run(const std::string& case_id, std::vector<Json> items) {
        // Starts a real run so that the file and its case id come from the command, then
        // overwrites the fields the drawing step reads. No model answer is scripted or used.
        const std::string id = ok("master_timeline_start_v5", {{"caseFileId", case_id}})["runId"].get<std::string>();
        RunState run = load(id);
        run.phase = RunPhase::rendering;
        run.progress = "正在出图…";
        run.style = std::string(kLineStyle);
        run.sentences.clear();
        // Builds sentences such as "2023年1月5日，原告与被告签订借款合同。" in place of the imported ones.
        // fact_items uses the same form, so the items' sentence indices fit this run.
        for (const Fact& f : kFacts) run.sentences.push_back(f.raw + "，" + f.head + "。");
        // One origin for each sentence, so the two lists keep the same length.
        run.origin.assign(run.sentences.size(), "起诉状.txt");
        run.title = "借款纠纷始末";
        // With the source set to none no item is marked, which is why these runs need no emphasis
        // round.
        run.emphasis_source = "none";
        run.items = std::move(items);
        EXPECT_TRUE(save_run(paths.runtime_dir, run));
        return id;
    }
    std::vector<Json> fact_items() {
        // A throwaway run that lends its sentences to items_of and is never saved.
        RunState probe;
        for (const Fact& f : kFacts) probe.sentences.push_back(f.raw + "，" + f.head + "。");
        return items_of(probe);
    }
};

// Follows one run from start to stored chart: the capacities told to the model, the emphasis
// round, the delivered view, its revision, the drawing command, and a last read that must leave
// everything as it is.
TEST_F(DeliveredChart, TheWholeRoadEndsInTheCasesChartWorkspace) {
    const std::string case_id = loan_case("张三诉李四借款纠纷");
    ASSERT_FALSE(case_id.empty());
    const std::string id = run_to_items(case_id, "1");
    // The model wrote its items within capacities measured on this run's own sentences.
    const RunState measured = load(id);
    ASSERT_TRUE(measured.cap && measured.cap_title);
    // Guards the loop below, which would pass without checking anything if no request carried the
    // extraction task.
    bool asked = false;
    for (const auto& r : fake.requests())
        for (const auto& m : r.body["messages"])
            if (m.value("role", "") == "user" && m["content"].is_string()) {
                // Only string contents that parse to a JSON object can be the task message. The
                // object test has to come before value(), which throws on other JSON types.
                const auto user = core::parse_json(m["content"].get<std::string>());
                if (user && user->is_object() && user->value("task", "") == "submit_timeline_items") {
                    // The limits in the request must equal those saved in the run, so the model is
                    // told the same numbers the run holds.
                    EXPECT_EQ((*user)["cap"], *measured.cap);
                    EXPECT_EQ((*user)["cap_title"], *measured.cap_title);
                    asked = true;
                }
            }
    EXPECT_TRUE(asked);
    const Json emphasis = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}});
    ASSERT_EQ(emphasis["phase"], "select_emphasis") << emphasis.dump();
    EXPECT_EQ(emphasis["prompt"]["round"], 5);

    // Answers the emphasis round by leaving the choice to the model. The same call then draws and
    // delivers, so completed comes back without a further read.
    const Json done = ok("master_timeline_advance_v5", {{"runId", id}, {"selectedIds", {"ai"}}});
    ASSERT_EQ(done["phase"], "completed") << done.dump();
    EXPECT_EQ(done["progress"], "已完成");
    // The view takes the run's id, which ties the stored chart to the run that made it.
    EXPECT_EQ(done["completedViewId"], id);
    EXPECT_FALSE(done.contains("error"));
    EXPECT_TRUE(done["unfinished"].empty());

    const auto stored = workspace(case_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->revision, 1);
    EXPECT_EQ(stored->workspace.visual_mode, "松烟风");
    ASSERT_EQ(stored->workspace.views.size(), 1u);
    const cvw::CaseVisualViewPayload& view = stored->workspace.views[0];
    EXPECT_EQ(view.id, id);
    EXPECT_EQ(view.kind, "master_timeline");
    EXPECT_EQ(view.title, "借款纠纷始末");
    EXPECT_EQ(view.renderer, "vtl-svg");
    EXPECT_EQ(view.origin, "master_timeline_pipeline");
    EXPECT_EQ(view.emphasis_source, "model");
    // The stored map is put into key order before comparing, so a different order of keys does not
    // count as a difference.
    EXPECT_EQ(core::with_sorted_keys(view.map), *load(id).assembled_map);
    // In date order, the first material's facts first; the model's pick is
    // the first item it wrote.
    ASSERT_EQ(view.map["events"].size(), 7u);
    std::vector<std::string> heads, marked;
    for (const Json& e : view.map["events"]) {
        heads.push_back(e["head"].get<std::string>());
        if (e.value("emphasis", false)) marked.push_back(e["id"].get<std::string>());
    }
    EXPECT_EQ(heads.front(), "原告与被告签订借款合同");
    EXPECT_EQ(heads.back(), "被告拒绝还款");
    // Compares the whole list, so a second marked item fails the check just as a missing one does.
    EXPECT_EQ(marked, std::vector<std::string>{"1"});
    const auto history = revisions(case_id);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].source, "generated");
    EXPECT_EQ(history[0].summary, "创建可视化工作区");

    // The chart tab draws the stored view in the workspace's style.
    auto drawn = commands::call_command(
        table, state,
        {"render_master_timeline_v5", commands::CommandPayload::json(Json{{"map", view.map}, {"visualMode", "松烟风"}}), {}});
    ASSERT_TRUE(drawn.ok()) << drawn.body();
    const Json chart = Json::parse(drawn.body());
    // The command can succeed while its body reports a refused chart, so the ok field is checked
    // apart from the call itself.
    EXPECT_EQ(chart["ok"], true) << chart.dump();
    EXPECT_NE(chart["svg"].get<std::string>().find("<svg"), std::string::npos);

    // A later read changes nothing.
    const std::string before = state_text(id);
    EXPECT_EQ(ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}})["phase"], "completed");
    EXPECT_EQ(state_text(id), before);
    EXPECT_EQ(workspace(case_id)->revision, 1);
}

// Two deliveries into one workspace: the second must append its view behind the first, add one
// revision, and leave the style set by the first run alone.
TEST_F(DeliveredChart, ASecondRunAppendsItsChart) {
    const std::string case_id = loan_case("王五诉赵六借款纠纷");
    ASSERT_FALSE(case_id.empty());
    const std::string first = drawn_run(case_id, fact_items());
    // The read itself delivers the first chart, so the workspace already exists when the second
    // run arrives.
    EXPECT_EQ(ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", first}})["phase"], "completed");
    // The second run goes the whole road in 点阵风: no emphasis round, drawn
    // at the next read; the workspace keeps its style.
    const std::string second = run_to_items(case_id, "2");
    // No emphasis answer was given, yet the run is already at the drawing step. It stays there
    // until the read below delivers it.
    EXPECT_EQ(load(second).phase, RunPhase::rendering);
    const Json done = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", second}});
    ASSERT_EQ(done["phase"], "completed") << done.dump();
    EXPECT_EQ(done["completedViewId"], second);

    const auto stored = workspace(case_id);
    ASSERT_TRUE(stored);
    // One revision for each delivery: the first created the workspace at 1, the second raised it
    // to 2.
    EXPECT_EQ(stored->revision, 2);
    EXPECT_EQ(stored->workspace.visual_mode, "白描");
    ASSERT_EQ(stored->workspace.views.size(), 2u);
    EXPECT_EQ(stored->workspace.views[0].id, first);
    EXPECT_EQ(stored->workspace.views[1].id, second);
    // A run that skipped the emphasis round is stored with the source none.
    EXPECT_EQ(stored->workspace.views[1].emphasis_source, "none");
    const auto history = revisions(case_id);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].summary, "生成新图表");
    EXPECT_EQ(history[1].summary, "创建可视化工作区");
}

TEST_F(DeliveredChart, AReadAfterADeliveryCutShortWritesNoSecondView) {
    const std::string case_id = loan_case("孙七借款");
    ASSERT_FALSE(case_id.empty());
    const std::string id = drawn_run(case_id, fact_items());
    // A copy from before the delivery, put back below to recreate a run file that still says
    // rendering beside a workspace that already holds the chart.
    const RunState before = load(id);
    EXPECT_EQ(ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}})["phase"], "completed");
    // The process died after the workspace commit, before the run was saved.
    ASSERT_TRUE(save_run(paths.runtime_dir, before));
    const Json again = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}});
    EXPECT_EQ(again["phase"], "completed") << again.dump();
    EXPECT_EQ(again["completedViewId"], id);
    const auto stored = workspace(case_id);
    ASSERT_TRUE(stored);
    // Still 1: the repeated delivery recognised the stored view and wrote neither a view nor a
    // revision.
    EXPECT_EQ(stored->revision, 1);
    EXPECT_EQ(stored->workspace.views.size(), 1u);
}

// The process the kill test below kills, this program run again: it
// delivers the parent's drawn run and dies right after the workspace commit.
constexpr const char* kKilledDelivery = "QM_TIMELINE_KILLED_DELIVERY";

// Does its work only in the child process, where the environment variable carries the database
// file, the runtime directory and the run id. In an ordinary run of the tests the variable is
// absent and the test skips itself.
TEST(KilledDeliveryChild, DeliversUntilKilled) {
    const char* spec_text = std::getenv(kKilledDelivery);
    if (!spec_text) GTEST_SKIP() << "run by the kill test";
    const Json spec = Json::parse(spec_text);
    // The child opens its own pool on the parent's database file, so the commit it makes is
    // visible to the parent after its death.
    auto database = db::open_business_pool(db::business_connect_options(spec["db"].get<std::string>()));
    // The exit codes keep the failures apart: 2 means the database did not open, 3 that delivery
    // returned without the hook killing the process. Neither counts as death by signal in the
    // parent.
    if (!database) ::_exit(2);
    // SIGKILL cannot be caught, so no destructor or later save runs after the commit.
    set_chart_committed_hook_for_tests([] { ::raise(SIGKILL); });
    (void)publish_run_chart(*database, spec["base"].get<std::string>(), spec["run"].get<std::string>());
    ::_exit(3);
}

// The same with a real kill: the run stays drawn beside the committed view,
// and the read after the restart closes it with that one view.
TEST_F(DeliveredChart, AKillAfterTheWorkspaceCommitLeavesOneView) {
    const std::string case_id = loan_case("陈十二借款");
    ASSERT_FALSE(case_id.empty());
    const std::string id = drawn_run(case_id, fact_items());
    // Asks SQLite for the file behind the main database, since the child needs a path it can open.
    const Json spec{{"db", text("SELECT file FROM pragma_database_list WHERE name = 'main'")},
                    {"base", paths.runtime_dir.string()},
                    {"run", id}};
    const int status = qm::testing::run_this_program_as("KilledDeliveryChild.DeliversUntilKilled", kKilledDelivery,
                                                        spec.dump());
    // Accepts nothing but death by SIGKILL. A child that skipped, failed or exited by itself would
    // leave the checks below without meaning.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Together with the committed view below, this proves the kill fell between the workspace
    // commit and the save of the run.
    EXPECT_EQ(load(id).phase, RunPhase::rendering);
    auto committed = workspace(case_id);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->workspace.views.size(), 1u);
    const Json again = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}});
    EXPECT_EQ(again["phase"], "completed") << again.dump();
    EXPECT_EQ(again["completedViewId"], id);
    const auto stored = workspace(case_id);
    ASSERT_TRUE(stored);
    // The read completes the run from the view already there, so the revision stays at the child's
    // single commit.
    EXPECT_EQ(stored->revision, 1);
    EXPECT_EQ(stored->workspace.views.size(), 1u);
}

TEST_F(DeliveredChart, ARunWithoutStyleOrEmphasisTakesTheDefaults) {
    const std::string case_id = loan_case("吴九借款");
    ASSERT_FALSE(case_id.empty());
    const std::string id = drawn_run(case_id, fact_items());
    RunState run = load(id);
    // Removes the three optional fields that drawn_run fills in, so the delivery has to supply its
    // own values for style, emphasis source and title.
    run.style.reset();
    run.emphasis_source.reset();
    run.title.reset();
    ASSERT_TRUE(save_run(paths.runtime_dir, run));
    EXPECT_EQ(ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}})["phase"], "completed");
    const auto stored = workspace(case_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->workspace.visual_mode, "松烟风");
    ASSERT_EQ(stored->workspace.views.size(), 1u);
    EXPECT_EQ(stored->workspace.views[0].emphasis_source, "none");
    // The placeholder title stands in when the run holds none.
    EXPECT_EQ(stored->workspace.views[0].title, "图名待定");
}

// Two ways a delivery ends a run: the chart is refused while being drawn, giving
// failed_with_reason and a text for the user, or the workspace refuses a drawn chart, giving
// failed and an error code. Neither leaves a workspace behind.
TEST_F(DeliveredChart, ARefusedChartAndARefusingWorkspaceCloseTheRun) {
    const std::string case_id = loan_case("周八借款");
    ASSERT_FALSE(case_id.empty());
    std::vector<Json> lanes = fact_items();
    // Three different lanes, one more than the two sides of the axis can hold. The error text must
    // name all three in this order.
    lanes[0]["lane"] = "原告";
    lanes[1]["lane"] = "被告";
    lanes[2]["lane"] = "银行";
    const std::string refused_id = drawn_run(case_id, lanes);
    const Json rejected = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", refused_id}});
    EXPECT_EQ(rejected["phase"], "failed_with_reason") << rejected.dump();
    EXPECT_EQ(rejected["progress"], "出图被拒绝");
    EXPECT_EQ(rejected["error"],
              "泳道超过两条（原告、被告、银行），轴只有上下两侧。请在勾选部分时缩小取材范围，或分多张图分别呈现各方主张。");
    EXPECT_FALSE(workspace(case_id));

    // The model's emphasis names no item: the workspace refuses the chart.
    const std::string bad = drawn_run(case_id, fact_items());
    RunState run = load(bad);
    run.emphasis_source = "model";
    // The items are numbered 1 to 7, so 99 matches none of them.
    run.emphasis = "99";
    ASSERT_TRUE(save_run(paths.runtime_dir, run));
    const Json failed = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", bad}});
    EXPECT_EQ(failed["phase"], "failed") << failed.dump();
    EXPECT_EQ(failed["error"], "visual_workspace_invalid_emphasis");
    EXPECT_FALSE(workspace(case_id));
    // The map is kept in the run although the workspace refused it, which shows that the drawing
    // had succeeded before the refusal.
    EXPECT_TRUE(load(bad).assembled_map);

    // A read naming no run file has nothing to deliver and logs nothing of it.
    const std::string escape = "../" + bad;
    EXPECT_TRUE(refused("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", escape}}).starts_with("读不到产线状态："));
    for (const std::string& line : base::recent_log_lines())
        EXPECT_EQ(line.find("deliver_failed run=" + escape), std::string::npos) << line;
}

// The counterpart to a read, where a delivery error only reaches the log: here the lawyer's own
// answer triggers the drawing, so the command must return the error.
TEST_F(DeliveredChart, TheAdvanceThatDrawsAnswersTheDeliveryError) {
    const std::string case_id = loan_case("吴九借款");
    ASSERT_FALSE(case_id.empty());
    const std::string id = run_to_items(case_id, "1");
    ASSERT_EQ(ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}})["phase"], "select_emphasis");
    // Makes SQLite abort every insert into the workspace table, so drawing succeeds and the save
    // is what fails.
    exec("CREATE TRIGGER refuse_chart BEFORE INSERT ON case_visual_workspaces BEGIN SELECT RAISE(ABORT, 'chart refused'); END");
    EXPECT_EQ(refused("master_timeline_advance_v5", {{"runId", id}, {"selectedIds", {"ai"}}}), "visual_workspace_save_failed");
    // The failure is also saved in the run, with the same code the command answered, so a later
    // view can show it.
    EXPECT_EQ(load(id).phase, RunPhase::failed);
    EXPECT_EQ(load(id).error.value_or(""), "visual_workspace_save_failed");
    EXPECT_FALSE(workspace(case_id));
}

// A read under the wrong case must not move the run, even though the run is ready to draw and both
// cases are active.
TEST_F(DeliveredChart, AnotherCasesRunIsNeitherDrawnNorDelivered) {
    const std::string own = loan_case("郑十借款");
    const std::string other = loan_case("冯十一借款");
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(other.empty());
    const std::string id = drawn_run(other, fact_items());
    const std::string before = state_text(id);
    EXPECT_EQ(refused("master_timeline_get_v5", {{"caseFileId", own}, {"runId", id}}), "产线运行不属于本案");
    // Comparing the saved text proves the refused read wrote nothing, not merely that the phase
    // stayed the same.
    EXPECT_EQ(state_text(id), before);
    EXPECT_FALSE(workspace(other));
    EXPECT_FALSE(workspace(own));
    // Its own case still draws it.
    EXPECT_EQ(ok("master_timeline_get_v5", {{"caseFileId", other}, {"runId", id}})["phase"], "completed");
}

}  // namespace
}  // namespace qm::master_timeline
