// The four commands over cases imported from real folders, their materials
// recognised by the analysis worker: the rounds up to the model stage with
// the rounds that answer themselves, and the refusals.
#include <gtest/gtest.h>

#include <set>

#include "desks/master_timeline/imported_case_test_support.h"

namespace qm::master_timeline {
namespace {

using testing::ImportedCaseTimeline;
using testing::kComplaint;
using testing::kDemands;

// Sends start, get, advance and cancel requests for cases imported from small text files and
// checks the returned views and the stored runs. A request goes through ok, which yields its view,
// or refused, which yields its error text; state_text taken before and after a refusal shows
// whether the run changed. Where requests alone would not lead to a state, a test edits the saved
// run or the case table and then goes on with requests. Steps build on each other: start supplies
// the run id, and a later request meets the phase the earlier one left.
TEST_F(ImportedCaseTimeline, RoundsUpToTheModelStage) {
    const std::string case_id = import_case("张三诉李四借款纠纷", {{"起诉状.txt", kComplaint}, {"证据/催收记录.txt", kDemands}});
    ASSERT_FALSE(case_id.empty());
    // Reading a case that has no run yet is not an error: the view comes back with a null run id.
    const Json none = ok("master_timeline_get_v5", {{"caseFileId", case_id}});
    EXPECT_EQ(none["progress"], "尚未开始");
    EXPECT_TRUE(none["runId"].is_null());

    const Json started = ok("master_timeline_start_v5", {{"caseFileId", case_id}});
    ASSERT_EQ(started["phase"], "select_materials") << started.dump();
    EXPECT_EQ(started["prompt"]["round"], 1);
    ASSERT_EQ(started["prompt"]["options"].size(), 2u) << started.dump();
    EXPECT_TRUE(started["skipped"].empty());
    const std::string run_id = started["runId"].get<std::string>();

    // With 7 dates in the materials, the second round answers itself within this request. The view
    // therefore jumps from round 1 to round 3 and gives the reason in skipped.
    const Json spans_skipped = ok("master_timeline_advance_v5", {{"runId", run_id}, {"selectedIds", {"全部"}}});
    EXPECT_EQ(spans_skipped["phase"], "select_style") << spans_skipped.dump();
    EXPECT_EQ(spans_skipped["skipped"], Json::array({"已自动跳过：材料里只有 7 个日期"}));
    EXPECT_EQ(spans_skipped["prompt"]["round"], 3);
    ASSERT_EQ(spans_skipped["unfinished"].size(), 1u);
    EXPECT_EQ(spans_skipped["unfinished"][0]["runId"], run_id);

    // Option 2 is 点阵风, which needs no red marking, so the emphasis round is skipped as well. Its
    // note is added behind the earlier one, and as no question is left the view has no prompt
    // member at all.
    const Json waiting = ok("master_timeline_advance_v5", {{"runId", run_id}, {"selectedIds", {"2"}}});
    EXPECT_EQ(waiting["phase"], "awaiting_model_classify") << waiting.dump();
    EXPECT_FALSE(waiting.contains("prompt"));
    EXPECT_EQ(waiting["skipped"],
              Json::array({"已自动跳过：材料里只有 7 个日期", "已自动跳过：点阵风 不需要标红：单色或自有视觉规则"}));
    const RunState stored = load_run(paths.runtime_dir, run_id).value();
    EXPECT_EQ(stored.style, "点阵风");
    EXPECT_EQ(stored.sentences.size(), 7u);
    // Listed by relative path: the sub-folder material comes first.
    EXPECT_EQ(stored.origin.front(), "催收记录.txt");
    EXPECT_EQ(stored.origin.back(), "起诉状.txt");

    // A run waiting for the model takes no answer from the page.
    const std::string before = state_text(run_id);
    // Even an empty verdicts list is enough for the refusal.
    EXPECT_EQ(refused("master_timeline_advance_v5", {{"runId", run_id}, {"verdicts", Json::array()}}),
              "master_timeline_injection_rejected");
    EXPECT_EQ(state_text(run_id), before);

    const Json read = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", run_id}});
    EXPECT_EQ(read["runId"], run_id);
    const Json cancelled = ok("master_timeline_cancel_v5", {{"runId", run_id}});
    EXPECT_EQ(cancelled["phase"], "cancelled");
    EXPECT_EQ(cancelled["progress"], "已放弃");
    // Cancelling takes the run out of the unfinished list but keeps its record, so the read by id
    // that follows still finds it.
    EXPECT_TRUE(cancelled["unfinished"].empty());
    EXPECT_EQ(ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", run_id}})["phase"], "cancelled");
}

TEST_F(ImportedCaseTimeline, OneMaterialAnswersTheFirstRoundItself) {
    const std::string case_id = import_case("王五借款", {{"借条.txt", "2023年5月4日，今借到王五现金十万元。"}});
    ASSERT_FALSE(case_id.empty());
    const Json started = ok("master_timeline_start_v5", {{"caseFileId", case_id}});
    EXPECT_EQ(started["phase"], "select_style") << started.dump();
    // A single material leaves nothing to choose in round one, and its one date leaves no time
    // span to pick. Start passes both rounds before it returns, and the notes keep the order of
    // the rounds.
    EXPECT_EQ(started["skipped"],
              Json::array({"已自动跳过：只有一份材料（借条）", "已自动跳过：材料只覆盖一小段时间"}));
    // A style that is not offered ends the run with its reason.
    const std::string run_id = started["runId"].get<std::string>();
    // Unlike the refusals that leave the stored state as it was, this one is written into the run:
    // its phase becomes failed and its error holds the same text that was returned.
    EXPECT_EQ(refused("master_timeline_advance_v5", {{"runId", run_id}, {"selectedIds", {"9"}}}),
              "没有第 9 项，请报 1 到 4（4 = 让我替你定）");
    const Json failed = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", run_id}});
    EXPECT_EQ(failed["phase"], "failed");
    EXPECT_EQ(failed["error"], "没有第 9 项，请报 1 到 4（4 = 让我替你定）");
}

TEST_F(ImportedCaseTimeline, Refusals) {
    // This case never gets a run of its own here. It serves for the read across cases and, being
    // unarchived, for the unreadable table at the end.
    const std::string case_id = import_case("张三诉李四", {{"起诉状.txt", kComplaint}, {"催收记录.txt", kDemands}});
    const std::string other_case = import_case("赵六诉钱七", {{"起诉状.txt", kComplaint}, {"催收记录.txt", kDemands}});
    ASSERT_FALSE(case_id.empty());
    ASSERT_FALSE(other_case.empty());
    // An id of blanks is refused with the same words as an empty one, while a well-formed but
    // unknown id gets the answer of a failed search.
    EXPECT_EQ(refused("master_timeline_start_v5", {{"caseFileId", "  "}}), "案件编号无效");
    EXPECT_EQ(refused("master_timeline_get_v5", {{"caseFileId", ""}}), "案件编号无效");
    EXPECT_EQ(refused("master_timeline_start_v5", {{"caseFileId", "case-unknown"}}), "找不到该案件");

    const std::string other_run = ok("master_timeline_start_v5", {{"caseFileId", other_case}})["runId"].get<std::string>();
    // Both ids exist; it is the pair that is refused, because the run belongs to the other case.
    EXPECT_EQ(refused("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", other_run}}), "产线运行不属于本案");

    const std::string escape = refused("master_timeline_advance_v5", {{"runId", "../" + other_run}});
    // A search with rfind from position 0 matches at the start of the text alone, so the detail
    // after the colon is left open.
    EXPECT_EQ(escape.rfind("读不到产线状态：", 0), 0u) << escape;
    EXPECT_EQ(refused("master_timeline_cancel_v5", {{"runId", "../../etc"}}).rfind("读不到产线状态：", 0), 0u);

    const std::string before = state_text(other_run);
    // The run is waiting in its first round, where option 1 would be an ordinary answer. The items
    // member gets the whole request refused, and the unchanged state shows that the valid half was
    // not applied either.
    EXPECT_EQ(refused("master_timeline_advance_v5", {{"runId", other_run}, {"selectedIds", {"1"}}, {"items", {Json::object()}}}),
              "master_timeline_injection_rejected");
    EXPECT_EQ(state_text(other_run), before);

    // This has to come after the run was started, since an archived case counts as missing for
    // start. Advance and cancel then refuse the existing run with the same words and leave it as
    // it was.
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + other_case + "'");
    EXPECT_EQ(refused("master_timeline_start_v5", {{"caseFileId", other_case}}), "找不到该案件");
    EXPECT_EQ(refused("master_timeline_advance_v5", {{"runId", other_run}, {"selectedIds", {"1"}}}), "找不到该案件");
    EXPECT_EQ(refused("master_timeline_cancel_v5", {{"runId", other_run}}), "找不到该案件");
    EXPECT_EQ(state_text(other_run), before);
    // The input is an array where the command takes an object, so the refusal is about the
    // arguments and not about a case.
    EXPECT_NE(refused("master_timeline_start_v5", Json::array()).find("invalid args `input`"), std::string::npos);

    // A case table that cannot be read is told apart from a missing case.
    exec("ALTER TABLE case_files RENAME TO case_files_away");
    const std::string unreadable = refused("master_timeline_start_v5", {{"caseFileId", case_id}});
    EXPECT_EQ(unreadable.rfind("读取案件失败：", 0), 0u) << unreadable;
    exec("ALTER TABLE case_files_away RENAME TO case_files");
}

TEST_F(ImportedCaseTimeline, FailedRunsWithAResumePointGoBackToTheirStage) {
    const std::string case_id = import_case("孙八借款", {{"起诉状.txt", kComplaint}, {"催收记录.txt", kDemands}});
    ASSERT_FALSE(case_id.empty());
    // Makes a run that looks as if the model had broken off: started by request, then saved again
    // as failed with an error and one dated sentence. With picked_parts it also has a part and its
    // pick, as a run in extraction would. The checkpoint is left to the caller, because it decides
    // whether the run can be resumed.
    auto failed_run = [&](bool picked_parts) {
        const std::string id = ok("master_timeline_start_v5", {{"caseFileId", case_id}})["runId"].get<std::string>();
        RunState run = load_run(paths.runtime_dir, id).value();
        run.phase = RunPhase::failed;
        run.error = "模型连接中断";
        // Sentences with dates, so the resumed stage's own gate lets them pass.
        run.sentences = {"2023年1月5日，原告与被告签订借款合同。"};
        run.origin = {"起诉状.txt"};
        if (picked_parts) {
            run.parts = std::vector<Json>{Json{{"id", 1}}};
            run.picked_part_ids = std::vector<std::int64_t>{1};
        }
        EXPECT_TRUE(save_run(paths.runtime_dir, run));
        return run;
    };
    const RunState classify = failed_run(false);
    ASSERT_TRUE(write_stage_checkpoint(paths.runtime_dir, classify.run_id, "classify", Json{{"done", Json::array()}}));
    // A failed run that can be resumed stays among the case's unfinished
    // runs; the view carries only its listed members.
    const Json shown = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", classify.run_id}});
    EXPECT_EQ(shown["phase"], "failed") << shown.dump();
    const std::set<std::string> members = {"runId", "caseFileId", "phase", "progress", "error",
                                           "prompt", "skipped", "completedViewId", "unfinished"};
    // The check goes one way: a listed member may be absent, as the error is after a resume, but a
    // member outside the list fails the test.
    for (const auto& [key, value] : shown.items()) EXPECT_TRUE(members.contains(key)) << key;
    auto lists = [](const Json& view, const std::string& id) {
        for (const Json& u : view["unfinished"])
            if (u["runId"] == id) return true;
        return false;
    };
    EXPECT_TRUE(lists(shown, classify.run_id)) << shown.dump();
    // No selected ids are sent: for a failed run with a resume point, the advance request itself
    // means resume. The old error leaves the view with it.
    const Json resumed = ok("master_timeline_advance_v5", {{"runId", classify.run_id}});
    EXPECT_EQ(resumed["phase"], "awaiting_model_classify") << resumed.dump();
    EXPECT_FALSE(resumed.contains("error"));
    // The classify checkpoint holds no progress text, so the run gets a general one. The extract
    // checkpoint below brings its own, 第 2/3 批, which is shown unchanged.
    EXPECT_EQ(load_run(paths.runtime_dir, classify.run_id)->progress, "正在恢复逐句判定…");

    const RunState extract = failed_run(true);
    ASSERT_TRUE(write_stage_checkpoint(paths.runtime_dir, extract.run_id, "extract", Json{{"progress", "第 2/3 批"}}));
    const Json extracting = ok("master_timeline_advance_v5", {{"runId", extract.run_id}});
    EXPECT_EQ(extracting["phase"], "awaiting_model_extract") << extracting.dump();
    EXPECT_EQ(extracting["progress"], "第 2/3 批");

    // Without a resume point the failure is the answer, and nothing changes.
    const RunState dead = failed_run(false);
    const std::string before = state_text(dead.run_id);
    // Without a checkpoint the failed run is missing from the unfinished list, even in the view
    // that was asked for by its id.
    EXPECT_FALSE(lists(ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", dead.run_id}}), dead.run_id));
    // The stored error comes back as the refusal although an option was sent along; the option is
    // not applied.
    EXPECT_EQ(refused("master_timeline_advance_v5", {{"runId", dead.run_id}, {"selectedIds", {"1"}}}), "模型连接中断");
    EXPECT_EQ(state_text(dead.run_id), before);
}

TEST_F(ImportedCaseTimeline, AReadClosesRunsLeftStandingForADay) {
    const std::string case_id = import_case("周九借款", {{"起诉状.txt", kComplaint}, {"催收记录.txt", kDemands}});
    ASSERT_FALSE(case_id.empty());
    const std::string id = ok("master_timeline_start_v5", {{"caseFileId", case_id}})["runId"].get<std::string>();
    RunState run = load_run(paths.runtime_dir, id).value();
    run.phase = RunPhase::select_style;
    // Far more than 24 hours back. The test relies on save_run keeping the time as given, since a
    // fresh one would leave the run open.
    run.updated_at = "2020-01-01T00:00:00+00:00";
    ASSERT_TRUE(save_run(paths.runtime_dir, run));
    // No run is named here: reading the case is enough to close the old run. It has no checkpoint,
    // so once failed it is not listed as unfinished either.
    const Json list = ok("master_timeline_get_v5", {{"caseFileId", case_id}});
    EXPECT_TRUE(list["unfinished"].empty()) << list.dump();
    // The second read shows what the first one left behind: a failed phase with the time limit as
    // its reason.
    const Json shown = ok("master_timeline_get_v5", {{"caseFileId", case_id}, {"runId", id}});
    EXPECT_EQ(shown["phase"], "failed");
    EXPECT_EQ(shown["error"], "产线超过 24 小时未终态，已按失败收殓");
}

}  // namespace
}  // namespace qm::master_timeline
