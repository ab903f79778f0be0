/*
 * Drives the batch loop against a scripted legal-data port and a temporary knowledge base, then
 * checks the batch table, the receipts on disk and the way the batch's own run is closed. A test
 * first caches baseline articles, which become plan items, then scripts the port's answers,
 * inserts a batch and runs it on the test's thread. Results are read back through the state table,
 * since the batch value a test holds is only the starting snapshot. One test forks, so that a kill
 * can hit the loop halfway, and the last one feeds the classification and text helpers directly.
 */
#include "tools/web_recheck/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "law/citation_law_identity/law_identity.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "tools/web_recheck/web_recheck_test_support.h"

namespace qm::web_recheck {
namespace {

using namespace testing;

// Arguments of a lookup by law name and article, for example 第五百八十五条 for 585. The port matches
// scripts on the tool and the arguments together, so these must equal what the loop sends, or the
// call gets the port's fallback answer.
Json by_name(std::uint32_t article_no) {
    return Json{{"fgmc", "中华人民共和国民法典"},
                {"ftnum", "第" + citation_law_identity::to_chinese_numeral(article_no) + "条"}};
}

// Holds one knowledge base, state table and port per test. The port and table are shared pointers
// that context() copies, so a test that replaces state_ must do so before it builds the batch and
// its context.
class RecheckRunner : public ::testing::Test {
protected:
    // A cited article served from the cache; its plan item.
    RecheckPlanItem cached_article(std::uint32_t no, const std::string& baseline) {
        // Article 585 gets the id R1_585, which ties together the cache entry, the receipt's
        // sourceId and the scripted answers by id.
        const std::string id = "R1_" + std::to_string(no);
        kb_.cache("get_law_article", Json{{"id", id}}, article(id, baseline));
        const auto receipt = law_receipt(id, no);
        // The payload marks the answer as a knowledge base hit, and the baseline text was cached
        // under the same id just before; the cache write has to come first for the item to find
        // it.
        auto item = plan_item_for_citation(receipt, {execution_payload("get_law_article", receipt, from_cache())}, kb_.layout);
        // A baseline that can't be used shows up here with its reason, not later as a puzzling
        // batch result.
        EXPECT_EQ(item.status, RecheckEligibility::reviewable) << item.status_text.value_or("");
        return item;
    }
    // The closer captures the fixture, so the context must not outlive the test.
    RecheckRunContext context(const RecheckBatch& b) {
        return RecheckRunContext{b.data_space_id, b.session_id, b.run_id, b.batch_id, "own-run", state_, port_, kb_.paths,
                                 [this](const std::string& run, std::string_view s) -> std::expected<void, std::string> {
                                     // Kept as a list, so comparing it whole also catches a run
                                     // closed twice or not at all.
                                     closed_.push_back(run + ":" + std::string(s));
                                     return {};
                                 }};
    }
    // std::get throws when the lookup gives something other than Json, so a batch missing from the
    // table fails the test at once.
    Json view(const RecheckBatch& b) { return std::get<Json>(state_->batch_status(b.batch_id, "space", "session", b.run_id)); }

    TempKb kb_;
    std::shared_ptr<WebRecheckState> state_ = std::make_shared<WebRecheckState>();
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    std::vector<std::string> closed_;
};

// One item for each of five outcomes. The lookup by name runs first; where it brings another id or
// no article, a second lookup by the old id follows.
TEST_F(RecheckRunner, EachItemIsComparedWithItsBaseline) {
    std::vector<RecheckPlanItem> items{
        cached_article(585, "第五百八十五条　当事人可以约定“违约金”。"),
        cached_article(586, "甲乙丙"),
        cached_article(587, "旧文本"),
        cached_article(588, "废止的文本"),
        cached_article(589, "找不到的文本"),
    };
    // The answer lacks the article heading and has straight quotes where the baseline has curly
    // ones; the item must still count as unchanged.
    port_->script("get_law_article", by_name(585), with_credits(article("R1_585", "当事人可以约定\"违约金\"。"), 1));
    port_->script("get_law_article", by_name(586), with_credits(article("R1_586", "甲丁丙"), 1));
    // The name now leads to R2_587 while the old id is reported as removed, which together make
    // the item revised.
    port_->script("get_law_article", by_name(587), with_credits(article("R2_587", "新文本", "R2"), 1));
    port_->script("get_law_article", Json{{"id", "R1_587"}}, with_credits(removed_article("已被修改"), 1));
    port_->script("get_law_article", by_name(588), with_credits(removed_article("已废止"), 1));
    port_->script("get_law_article", Json{{"id", "R1_588"}}, with_credits(removed_article("已废止"), 1));
    // Nothing by name and no removal notice, yet the old id still answers: not_found, not invalid.
    // Neither answer carries a credit summary, so the item costs 0.
    port_->script("get_law_article", by_name(589), Json{{"data", nullptr}});
    port_->script("get_law_article", Json{{"id", "R1_589"}}, article("R1_589", "还在"));

    const auto b = make_batch(*state_, items);
    recheck_batch_task(context(b));
    const Json v = view(b);
    EXPECT_EQ(v["state"], "finished") << v.dump();
    struct Expect {
        const char* status;
        std::uint32_t credits;
        const char* apply;
    } expect[] = {{"unchanged", 1, "none"}, {"changed", 1, "cache"}, {"revised", 2, "cache"}, {"invalid", 2, "none"},
                  {"not_found", 0, "none"}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(v["items"][i]["status"], expect[i].status) << i << v["items"][i].dump();
        EXPECT_EQ(v["items"][i]["creditsUsed"], expect[i].credits) << i;
        EXPECT_EQ(v["items"][i]["apply"], expect[i].apply) << i;
    }
    EXPECT_FALSE(v["items"][0].contains("diff"));
    EXPECT_EQ(v["items"][1]["diff"], Json::parse(R"([{"kind":"same","text":"甲"},{"kind":"del","text":"乙"},)"
                                                 R"({"kind":"add","text":"丁"},{"kind":"same","text":"丙"}])"));
    EXPECT_EQ(v["items"][2]["newText"], "新文本");
    EXPECT_EQ(v["items"][2]["validityText"], "已被修改");
    EXPECT_EQ(v["items"][3]["validityText"], "已废止");
    // 1 + 1 + 2 + 2 + 0 over the five items.
    EXPECT_EQ(v["creditsUsed"], 6);
    EXPECT_EQ(closed_, std::vector<std::string>{"own-run:completed"});
    // Call ids name the batch, the item and the step.
    const auto calls = port_->calls();
    // One call each for the first two items and two each for the other three: 2 + 6 = 8. Index 3
    // is therefore the second call of the item at index 2, hence the ending -2-2: items count from
    // 0, steps from 1.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[3].call_id, "recheck-" + b.batch_id + "-2-2");

    const auto receipts = list_run_receipts(kb_.paths, "space", "session", "run-1");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].state, RecheckBatchState::finished);
    EXPECT_EQ(receipts[0].items.size(), 5u);
    EXPECT_EQ(receipts[0].credits_used, 6u);
}

TEST_F(RecheckRunner, TheMonthlyCapStopsTheBatchAndASilentAnswerFailsOnlyItsItem) {
    std::vector<RecheckPlanItem> items{cached_article(585, "甲"), cached_article(586, "乙"), cached_article(587, "丙"),
                                       cached_article(588, "丁")};
    // A timeout fails this item alone; the loop goes on to 586.
    port_->script("get_law_article", by_name(585),
                  Json{{"yuandian_unavailable", true}, {"reason_code", "network_timeout"}});
    port_->script("get_law_article", by_name(586), article("R1_586", "乙"));
    // This status is taken as the monthly cap. The item that met it and those after it become
    // over_limit, and 588 is never asked for, which leaves three calls.
    port_->script("get_law_article", by_name(587), Json{{"status", "authorization_required"}});
    const auto b = make_batch(*state_, items);
    recheck_batch_task(context(b));
    const Json v = view(b);
    EXPECT_EQ(v["state"], "stopped");
    EXPECT_EQ(v["stopReason"], std::string(kMonthlyCapStop));
    EXPECT_EQ(v["items"][0]["status"], "failed");
    EXPECT_EQ(v["items"][0]["error"], "元典本次没有返回结果（多为网络问题），这一条未能复核");
    EXPECT_EQ(v["items"][1]["status"], "unchanged");
    EXPECT_EQ(v["items"][2]["status"], "over_limit");
    EXPECT_EQ(v["items"][3]["status"], "over_limit");
    EXPECT_EQ(port_->calls().size(), 3u);

    // All keys spent: the service counts as unavailable.
    auto state2 = std::make_shared<WebRecheckState>();
    // context() and view() read state_, so the swap makes them both use the new table. The port
    // stays the same and keeps its earlier scripts.
    state_ = state2;
    port_->script("get_law_article", by_name(588), Json{{"yuandian_unavailable", true}, {"reason_code", "all_keys_exhausted"}});
    // Item 588 goes first and meets the spent keys; 586 has a good answer scripted but must still
    // end with the unavailable error, as the stop covers the items behind it.
    const auto b2 = make_batch(*state_, {items[3], items[1]}, "run-2");
    recheck_batch_task(context(b2));
    const Json v2 = view(b2);
    EXPECT_EQ(v2["state"], "stopped");
    EXPECT_EQ(v2["items"][0]["error"], std::string(kUnavailableStop));
    EXPECT_EQ(v2["items"][1]["error"], std::string(kUnavailableStop));
}

TEST_F(RecheckRunner, ACancelDuringTheThirdItemLetsItFinish) {
    std::vector<RecheckPlanItem> items;
    for (std::uint32_t no = 585; no < 590; ++no) {
        items.push_back(cached_article(no, "同样的文本"));
        port_->script("get_law_article", by_name(no), article("R1_" + std::to_string(no), "同样的文本"));
    }
    const auto b = make_batch(*state_, items);
    // Set after the batch exists because it needs the batch id. Each item here takes one call, so
    // call number 2, counted from 0, belongs to the third item.
    port_->on_call = [&](std::size_t n) {
        if (n == 2) {
            EXPECT_EQ(state_->cancel_batch(b.batch_id, "space", "session", "run-1"), Lookup::ok);
            // A second cancel of the same batch must also report ok.
            EXPECT_EQ(state_->cancel_batch(b.batch_id, "space", "session", "run-1"), Lookup::ok);
        }
    };
    recheck_batch_task(context(b));
    const Json v = view(b);
    EXPECT_EQ(v["state"], "cancelled");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v["items"][i]["status"], "unchanged") << i;
    EXPECT_EQ(v["items"][3]["status"], "cancelled");
    EXPECT_EQ(v["items"][4]["status"], "cancelled");
    EXPECT_EQ(closed_, std::vector<std::string>{"own-run:cancelled"});
}

TEST_F(RecheckRunner, AFailureInsideTheLoopFailsTheBatch) {
    std::vector<RecheckPlanItem> items{cached_article(585, "甲"), cached_article(586, "乙")};
    const auto b = make_batch(*state_, items);
    // Thrown from inside the port call, so it unwinds through the loop and has to be caught by the
    // task, which still writes the receipt and closes the run.
    port_->on_call = [](std::size_t) { throw std::runtime_error("boom"); };
    recheck_batch_task(context(b));
    const Json v = view(b);
    EXPECT_EQ(v["state"], "failed");
    EXPECT_EQ(v["stopReason"], std::string(kAbortedStop));
    EXPECT_EQ(v["items"][0]["error"], std::string(kAbortedItem));
    EXPECT_EQ(closed_, std::vector<std::string>{"own-run:failed"});
    EXPECT_EQ(list_run_receipts(kb_.paths, "space", "session", "run-1")[0].state, RecheckBatchState::failed);
}

TEST_F(RecheckRunner, AKillAfterTheSecondReceiptLeavesItWhole) {
    std::vector<RecheckPlanItem> items;
    for (std::uint32_t no = 585; no < 589; ++no) {
        items.push_back(cached_article(no, "文本"));
        port_->script("get_law_article", by_name(no), article("R1_" + std::to_string(no), "文本"));
    }
    const auto b = make_batch(*state_, items);
    // The child works on its own copy of the table; the receipt file is what the parent can see of
    // its progress.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        port_->on_call = [](std::size_t n) {
            // Killed during the third call, when two items are finished and their receipts
            // written. SIGKILL can't be caught, so no cleanup code runs.
            if (n == 2) ::raise(SIGKILL);
        };
        // Calls the loop without the task around it. If the kill never came, _exit would end the
        // child without running the fixture's destructor, which would delete the parent's folder,
        // and WIFSIGNALED would then fail.
        run_recheck_batch(context(b));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto receipts = list_run_receipts(kb_.paths, "space", "session", "run-1");
    ASSERT_EQ(receipts.size(), 1u);
    // Still running with no finish time, because nothing after the kill could close it.
    EXPECT_EQ(receipts[0].state, RecheckBatchState::running);
    EXPECT_EQ(receipts[0].items.size(), 2u);
    EXPECT_FALSE(receipts[0].finished_at);
    // After the restart the table is empty: a new re-check of the run may start.
    auto fresh = std::make_shared<WebRecheckState>();
    EXPECT_TRUE(fresh->register_recheck_batch("space", "session", "run-1", "new"));
}

TEST(RecheckClassification, AnswersAndMessages) {
    EXPECT_EQ(classify_recheck_result("not json", false).message, "元典回执无法解析");
    EXPECT_EQ(classify_recheck_result(R"({"status":"credit_limit_reached"})", false).stop, RecheckStopSignal::monthly_cap);
    // Without a reason code the answer stops the batch, unlike the network_timeout answer above,
    // which fails one item.
    EXPECT_EQ(classify_recheck_result(R"({"yuandian_unavailable":true,"repeat_suppressed":false})", false).stop,
              RecheckStopSignal::unavailable);
    // The citation fields are stripped, so that only the payload is left for comparison.
    auto cleaned = classify_recheck_result(R"({"data":1,"_quillmark_cite":{},"_quillmark_cite_receipt":{}})", false);
    EXPECT_EQ(cleaned.value, Json::parse(R"({"data":1})"));
    EXPECT_EQ(classify_recheck_result("[1]", false).kind, RecheckStepResult::Kind::value);
    EXPECT_EQ(shorten_item_message("  a \n\t b  "), "a b");
    // The limit is 300 characters before the mark: 301 are cut to 300 plus "…", while exactly 300
    // stay as they are.
    EXPECT_EQ(shorten_item_message(std::string(301, 'x')), std::string(300, 'x') + "…");
    EXPECT_EQ(shorten_item_message(std::string(300, 'x')), std::string(300, 'x'));
    // 5000000000 is above the 32-bit maximum of 4294967295 and must read as 0, not wrap to
    // 705032704.
    EXPECT_EQ(read_recheck_credits(Json::parse(R"({"_quillmark_execution_summary":{"yuandian_credits_used":5000000000}})")), 0u);
    std::string long_text;
    for (int i = 0; i < 4001; ++i) long_text += "字";
    // Input and result both count 4001 characters, so the count alone proves no cut; the ending on
    // the next line shows that it is 4000 characters plus "…".
    EXPECT_EQ(core::count_scalars(clip_new_text(long_text)), 4001u);
    EXPECT_TRUE(clip_new_text(long_text).ends_with("…"));
}

}  // namespace
}  // namespace qm::web_recheck
