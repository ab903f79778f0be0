// The pieces of the model stages that need no model: the submission tools
// and their slots, estimates and budgets, the failure classes, the attempt
// loop, batch planning and checks, the partition answer, resume points,
// the merge of extracted items and what an accepted item list does to a run.
#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "desks/master_timeline/batches.h"
#include "desks/master_timeline/classify.h"
#include "desks/master_timeline/extract.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/submission_tools.h"

namespace qm::master_timeline {
namespace {

// The lookup result is dereferenced without a check, so the name must belong to the given set.
std::expected<host_tools::ToolOutput, host_tools::HostToolError> call_tool(const host_tools::ToolSet& tools,
                                                                          std::string_view name, const Json& args) {
    return host_tools::find_tool_by_name(tools, name)->call(args, host_tools::ToolCallContext{});
}

// Both tool sets write into one shared slots object. The test first sends only refused calls and
// proves that the slots stay empty, then sends accepted ones and proves that a later call replaces
// an earlier one instead of adding to it.
TEST(SubmissionTools, StageOnlyTheLastListOfEachKind) {
    auto slots = std::make_shared<SubmissionSlots>();
    const auto classify = classify_session_tools(slots);
    const auto extract = extract_session_tools(slots);
    ASSERT_EQ(classify.size(), 2u);
    EXPECT_EQ(classify[0]->name(), "submit_timeline_verdicts");
    EXPECT_EQ(classify[1]->name(), "submit_timeline_parts");
    EXPECT_EQ(extract[0]->name(), "submit_timeline_items");
    EXPECT_TRUE(classify[0]->mutates() && classify[1]->mutates() && extract[0]->mutates());
    EXPECT_EQ(classify[0]->definition()["function"]["name"], "submit_timeline_verdicts");

    // A wrong type and an empty list have separate texts, since the refusal is what the model
    // reads to correct itself. Arguments that are no object at all get the same answer as a
    // missing list.
    struct Refusal {
        const char* tool;
        Json args;
        const char* text;
    } refusals[] = {
        {"submit_timeline_verdicts", Json{{"verdicts", Json::array()}}, "verdicts 不能为空：每一句都要有一条判定"},
        {"submit_timeline_verdicts", Json{{"verdicts", Json::object()}}, "verdicts 必须是数组"},
        {"submit_timeline_verdicts", Json::array(), "verdicts 必须是数组"},
        {"submit_timeline_parts", Json{{"parts", Json::array()}}, "parts 不能为空：每一句都要落在某个部分里"},
        {"submit_timeline_parts", Json{{"parts", "x"}}, "parts 必须是数组"},
        {"submit_timeline_items", Json{{"title", "t"}}, "items 必须是数组"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.text);
        // Each tool exists in only one of the two sets, so the set has to be picked by name before
        // the lookup.
        const auto& set = std::string_view(r.tool) == "submit_timeline_items" ? extract : classify;
        auto answer = call_tool(set, r.tool, r.args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), r.text);
    }
    EXPECT_FALSE(slots->verdicts());
    EXPECT_FALSE(slots->parts());
    EXPECT_FALSE(slots->items());

    // The verdict here has neither is_event nor why and is still staged: the tools check only that
    // the list has the right shape. The contents are judged later, by functions such as
    // check_batch_verdicts.
    auto receipt = call_tool(classify, "submit_timeline_verdicts", Json{{"verdicts", Json::array({Json{{"i", 0}}})}});
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->content, R"({"disposition":"staged_replace","kind":"verdicts"})");
    ASSERT_TRUE(call_tool(classify, "submit_timeline_parts", Json{{"parts", Json::array({1})}}));
    ASSERT_TRUE(call_tool(classify, "submit_timeline_parts", Json{{"parts", Json::array({2})}}));
    EXPECT_EQ(*slots->parts(), Json::array({2}));

    // An empty items list is accepted, unlike empty verdicts or parts: a batch of sentences may
    // hold nothing to extract, while each sentence needs a verdict and a part.
    ASSERT_TRUE(call_tool(extract, "submit_timeline_items", Json{{"items", Json::array()}, {"title", "借款始末"}}));
    EXPECT_EQ(*slots->items(), Json::array());
    EXPECT_EQ(slots->title().value_or(""), "借款始末");
    // A later call without a title clears the earlier one.
    ASSERT_TRUE(call_tool(extract, "submit_timeline_items", Json{{"items", Json::array({Json{{"id", "1"}}})}}));
    EXPECT_FALSE(slots->title());
    EXPECT_EQ(slots->items()->size(), 1u);
}

// Pins the arithmetic that batch planning rests on, including the small inputs where an unsigned
// subtraction would wrap round to a huge budget.
TEST(Budgets, EstimatesAndLimits) {
    EXPECT_EQ(estimate_tokens(""), 0u);
    EXPECT_EQ(estimate_tokens("abc"), 1u);
    EXPECT_EQ(estimate_tokens("时间轴"), 4u);
    EXPECT_EQ(estimate_tokens("a时"), 3u);
    // The input budget is the window less the output and a reserve: 16000 - 4000 - 512 = 11488,
    // and 200000 - 8000 - 4096 = 187904. The output budget also holds something back: 4000 - 250,
    // 8000 - 500 and 1000 - 128. An output of 100 is smaller than that last reserve and gives 0.
    struct Case {
        std::uint64_t c, m, in, out;
    } cases[] = {{16000, 4000, 11488, 3750}, {200000, 8000, 187904, 7500}, {0, 1000, 0, 872}, {0, 100, 0, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.c);
        EXPECT_EQ(input_budget(k.c, k.m), k.in);
        EXPECT_EQ(output_budget(k.m), k.out);
    }
    // The windows of 200000 and 32768 give a quarter to the output, while the small window of
    // 12000 gives half, 6000 rather than 3000.
    EXPECT_EQ(max_output_for_window(200000), 50000u);
    EXPECT_EQ(max_output_for_window(12000), 6000u);
    EXPECT_EQ(max_output_for_window(32768), 8192u);
}

// Decides which failures are worth another conversation. A final mark outweighs a passing one in
// the same text: "HTTP 429 timeout" is final although it speaks of a timeout, and so is a missing
// key next to a network fault. The Chinese time-out sentence is the one session_timed_out_text
// builds, so rewording it there can turn time-outs into final failures.
TEST(Failures, PassingAndFinal) {
    struct Case {
        const char* text;
        bool passing;
    } cases[] = {{"HTTP 429 timeout", false}, {"request timed out", true}, {"时间轴大师 Pi 会话超时（180 秒）", true},
                 {"401 Unauthorized", false}, {"内部错误:tool", false}, {"Connection Reset by peer", true},
                 {"API Key missing, network down", false}};
    for (const auto& k : cases) EXPECT_EQ(is_transient_failure(k.text), k.passing) << k.text;
    // With no ids to name, the instruction drops the list and points at the validation errors
    // instead of printing empty brackets.
    EXPECT_EQ(redo_instruction("部分", "重划", {"2", "5"}), "请就下列部分重划：[2, 5]");
    EXPECT_EQ(redo_instruction("事项", "重写", {}), "请按上面的校验错误原文重写");
}

// The limit counts retries, not conversations, so 3 allows four and 0 still allows one. Rejected
// answers and passing failures use up the same allowance, and a final failure ends the loop at
// once. The kind reported is that of the last attempt: an invalid answer followed by a time-out on
// the last try counts as a conversation failure.
TEST(AttemptLoop, AsksAgainUntilTheLimitAndStopsOnFinalFailures) {
    struct Case {
        const char* name;
        std::uint32_t limit;
        // The entry after the expected last conversation is a valid answer in the rows that have
        // one, so a loop that asked once too often would succeed and fail the test. A script needs
        // at least as many entries as the loop asks for, because the index is not checked.
        std::vector<std::expected<int, std::string>> script;  // conversation answers; 1 valid, 0 invalid
        int conversations;
        std::optional<BatchFailure::Kind> failure;
        std::vector<std::string> previous;  // previous errors seen from the second conversation on
    } cases[] = {
        {"four rejections", 3, {0, 0, 0, 0, 1}, 4, BatchFailure::Kind::rejected, {"坏", "坏", "坏"}},
        {"one conversation without retries", 0, {0, 1}, 1, BatchFailure::Kind::rejected, {}},
        {"a time-out is retried", 3, {std::unexpected("timed out"), 1}, 2, std::nullopt, {"再交一次"}},
        {"401 is final", 3, {std::unexpected("401 Unauthorized"), 1}, 1, BatchFailure::Kind::conversation, {}},
        {"a time-out on the last attempt ends it", 1, {0, std::unexpected("timeout")}, 2,
         BatchFailure::Kind::conversation, {"坏"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::size_t at = 0;
        std::vector<std::string> seen;
        BatchAttemptRules rules;
        rules.retry_limit = k.limit;
        // An empty optional means the run is still in its stage; a text means stop and serves as
        // the reason.
        rules.still_current = [] { return std::optional<std::string>(); };
        rules.retry_sentence = "再交一次";
        BatchConversation<int> converse = [&](const std::optional<std::string>& previous) {
            // The first conversation has no earlier error, so recording starts with the second.
            // After a rejected answer the model is shown the validator's text; after a passing
            // failure there was nothing to judge, and it gets retry_sentence instead.
            if (at > 0) seen.push_back(previous.value_or("<none>"));
            return k.script[at++];
        };
        std::function<std::expected<int, std::string>(const int&)> validate = [](const int& v) -> std::expected<int, std::string> {
            if (v == 1) return 1;
            return std::unexpected(std::string("坏"));
        };
        auto got = run_batch_attempts<int, int>(rules, converse, validate);
        EXPECT_EQ(static_cast<int>(at), k.conversations);
        EXPECT_EQ(seen, k.previous);
        EXPECT_EQ(!got, k.failure.has_value());
        if (!got && k.failure) {
            EXPECT_EQ(got.error().kind, *k.failure);
        }
    }
    // A run that left the stage stops the batch before its conversation.
    BatchAttemptRules stopped;
    stopped.still_current = [] { return std::optional<std::string>("任务已取消或状态已变化"); };
    int calls = 0;
    BatchConversation<int> converse = [&](const std::optional<std::string>&) -> std::expected<int, std::string> {
        ++calls;
        return 1;
    };
    std::function<std::expected<int, std::string>(const int&)> valid = [](const int& v) -> std::expected<int, std::string> { return v; };
    // The converse function would answer validly, so only the still_current check can account for
    // the failure and for the zero calls.
    auto got = run_batch_attempts<int, int>(stopped, converse, valid);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, BatchFailure::Kind::stopped);
    EXPECT_EQ(calls, 0);
}

// The first stream checks the limit on parallel work, the second the stop after a failure. In
// both, the outcome handler appends to a plain vector without a lock, so run_batch_stream must not
// call it from two threads at once.
TEST(BatchStream, AtMostFourAtOnceAndStopsAtTheFirstFailure) {
    std::vector<std::size_t> pending(10);
    for (std::size_t k = 0; k < pending.size(); ++k) pending[k] = k;
    std::atomic<int> running{0}, most{0};
    std::vector<std::size_t> done;
    run_batch_stream(
        4, pending,
        [&](std::size_t k) -> BatchOutcome {
            const int now = ++running;
            int seen = most.load();
            // Raises the recorded maximum without a lock. A failed exchange reloads seen with the
            // current value, so the loop ends once this thread has stored its count or another has
            // stored one at least as high.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            --running;
            return Json(k);
        },
        [&](std::size_t k, BatchOutcome outcome) {
            EXPECT_EQ(outcome.value_or(Json()), Json(k));
            done.push_back(k);
            return true;
        });
    // Only the number is compared, since batches running side by side may finish in any order. The
    // peak is checked as an upper bound because such short work need not overlap at all.
    EXPECT_EQ(done.size(), 10u);
    EXPECT_LE(most.load(), 4);

    std::vector<std::size_t> heard;
    // One batch at a time makes the order certain. The failed batch 2 is still handed to the
    // handler, whose false then ends the stream, so batches 3 to 9 are never heard of.
    run_batch_stream(
        1, pending, [](std::size_t k) -> BatchOutcome {
            if (k == 2) return std::unexpected(std::string("坏"));
            return Json(k);
        },
        [&](std::size_t k, BatchOutcome outcome) {
            heard.push_back(k);
            return outcome.has_value();
        });
    EXPECT_EQ(heard, (std::vector<std::size_t>{0, 1, 2}));
}

// Covers planning first, then the check of one batch's answer, then the check over the whole run.
// The last two differ in kind: the batch check stops at one fault, while the whole check gathers
// messages and the sentences to ask again.
TEST(ClassifyBatches, PlanningAndChecks) {
    std::vector<std::string> sentences(201, "2023年1月1日借款。");
    std::vector<bool> all(201, true);
    auto plan = plan_classify_batches(sentences, {{0, 201}}, all, 1000000, 1000000);
    ASSERT_TRUE(plan);
    // 60 answer tokens a sentence within the 8640 held for the output make
    // 144 a batch; the merge pass does not join the rest to it.
    ASSERT_EQ(plan->size(), 2u);
    EXPECT_EQ((*plan)[0].size(), 144u);
    EXPECT_EQ((*plan)[1].size(), 57u);
    EXPECT_EQ((*plan)[1].front(), 144);
    // Two small blocks that fit together are merged across the block line.
    auto merged = plan_classify_batches({"1月1日", "2月2日", "3月3日"}, {{0, 1}, {1, 3}}, {true, false, true}, 100000, 100000);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (std::vector<std::vector<std::int64_t>>{{0, 2}}));
    // 59 is one short of the 60 answer tokens a single sentence needs, so no split can help and
    // planning fails. The error names sentence 1 because sentence 0 is not up for judgement.
    auto small = plan_classify_batches({"无", "1月1日"}, {{0, 2}}, {false, true}, 100000, 59);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "句 1 单句超过模型预算");

    const std::vector<std::int64_t> batch = {2, 3, 4};
    // The defaults make a valid verdict, so each case spells out only what it breaks. The
    // parameters are Json to let a case pass a wrong type, such as the string "true".
    const auto v = [](Json i, Json is_event = true, Json why = "签约") {
        return Json{{"i", std::move(i)}, {"is_event", std::move(is_event)}, {"why", std::move(why)}};
    };
    // A fault in a single entry is reported before a gap in the batch: {2, 3, 3} also lacks
    // sentence 4 and {9} lacks all three, yet the answers are the duplicate and the foreign
    // number.
    struct Case {
        Json verdicts;
        std::optional<std::string> fault;
    } cases[] = {
        {Json::array({v(2), v(3), v(4)}), std::nullopt},
        {Json::array({v(2), v(3)}), "本批有句子未判定"},
        {Json::array({v(2), v(3), v(3)}), "句 3 重复判定"},
        {Json::array({v(9)}), "句号 9 不属于本批"},
        {Json::array({v(-1)}), "句号无效"},
        {Json::array({v(2, true, "  ")}), "句 2 判定或理由无效"},
        {Json::array({v(2, "true")}), "句 2 判定或理由无效"},
    };
    for (const auto& k : cases) EXPECT_EQ(check_batch_verdicts(k.verdicts, batch), k.fault) << k.verdicts.dump();

    // The message shows at most ten numbers and marks the cut with an ellipsis, while redo keeps
    // all twelve. With exactly ten open, as in the next case, there is no ellipsis.
    auto none = check_all_verdicts({}, 12);
    EXPECT_EQ(none.messages, std::vector<std::string>{"12 句未判定：[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]…"});
    EXPECT_EQ(none.redo.size(), 12u);
    auto ten = check_all_verdicts({v(10), v(11)}, 12);
    EXPECT_EQ(ten.messages, std::vector<std::string>{"10 句未判定：[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"});
    // Three faults, but only sentence 1 is asked again. Sentence 0 already has a verdict, and the
    // string "3" names no sentence that could be redone. Sentence 1 has an entry, so it is
    // reported for its blank reason and not as unjudged.
    auto twice = check_all_verdicts({v(0), v(0), v("3"), v(1, true, " ")}, 2);
    EXPECT_EQ(twice.messages, (std::vector<std::string>{"句 0 被判定了两次", "判定引用了不存在的句号 '3'",
                                                        "句 1: 未给出判定理由"}));
    EXPECT_EQ(twice.redo, std::vector<std::int64_t>{1});
}

// Sets sentences, origins and blocks directly, so they need not agree with the placeholder source
// text. The default nullptr gives a JSON null, a run without named blocks.
RunState run_of(std::vector<std::string> sentences, std::vector<std::string> origin, Json blocks = nullptr) {
    RunState run = new_run_record("case-1", {{"a.txt", "x"}});
    run.sentences = std::move(sentences);
    run.origin = std::move(origin);
    run.blocks = std::move(blocks);
    return run;
}

// Ranges are half open and together cover each sentence once. The named block [3, 5) therefore
// brings the ranges before and after it, [0, 3) and [5, 8).
TEST(Partition, BlocksAndAnswers) {
    const std::vector<std::string> eight(8, "2023年1月1日。");
    auto one = run_of(eight, std::vector<std::string>(8, "a.txt"), Json{{"诉称", Json::array({3, 5})}});
    EXPECT_EQ(event_blocks(one), (std::vector<SentenceRange>{{0, 3}, {3, 5}, {5, 8}}));
    // The named blocks overlap on sentences 2 and 3. The result still has no overlap: it divides
    // at 4, which is also where the source changes.
    auto overlap = run_of(eight, {"a", "a", "a", "a", "b", "b", "b", "b"},
                          Json{{"甲", Json::array({0, 4})}, {"乙", Json::array({2, 6})}});
    EXPECT_EQ(event_blocks(overlap), (std::vector<SentenceRange>{{0, 4}, {4, 8}}));
    EXPECT_TRUE(every_block_has_candidate(run_of(eight, {}), {}));

    const auto run = run_of({"s0", "s1", "s2", "s3", "s4"}, {});
    const std::vector<SentenceRange> units = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
    const auto part = [](const char* name, Json sids) { return Json{{"id", 1}, {"name", name}, {"sids", std::move(sids)}}; };
    // The answer names only the units that hold events, 0, 2 and 3. The units without events join
    // the part before them: unit 1 falls to the first part and unit 4 to the second, so all five
    // sentences end up in a part. The sids that come back number sentences, no longer units.
    auto parts = check_partition_answer(run, units, {0, 2, 3}, Json::array({part("借款", {0, 2}), part("催收", {3})}));
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0]["sids"], Json::array({0, 1, 2}));
    EXPECT_EQ((*parts)[1]["sids"], Json::array({3, 4}));
    EXPECT_EQ((*parts)[1]["first"], "s3");
    EXPECT_EQ((*parts)[1]["last"], "s4");
    // Nine parts is one over the limit. Many of their unit numbers are wrong too, but the count is
    // reported first.
    Json nine = Json::array();
    for (int k = 0; k < 9; ++k) nine.push_back(part(("部" + std::to_string(k)).c_str(), {k}));
    // Names are compared without surrounding blanks, so " 借款" and "借款 " are duplicates; the units
    // in that row are grouped correctly, which leaves the name as the only fault. The row with {2,
    // 0} has the right units in the wrong order.
    struct Case {
        Json parts;
        const char* fault;
    } cases[] = {
        {nine, "部分数量必须为 1 至 8"},
        {Json::array({part(" 借款", {0}), part("借款 ", {2, 3})}), "部分名称为空或重复"},
        {Json::array({part("借款", {2, 0}), part("催收", {3})}), "事件块必须按原顺序恰好分组一次"},
        {Json::array({part("借款", Json::array())}), "部分没有事件块"},
        {Json::array({Json{{"name", "借款"}}}), "缺少块编号"},
        {Json::array({part("借款", {"0"})}), "块编号无效"},
    };
    for (const auto& k : cases) {
        auto got = check_partition_answer(run, units, {0, 2, 3}, k.parts);
        ASSERT_FALSE(got) << k.fault;
        EXPECT_EQ(got.error(), k.fault);
    }
}

TEST(ResumePoint, OnlyMatchingAndValidBatchesAreKept) {
    const auto valid = [](std::size_t, const Json& a) { return !a.empty(); };
    // Of four stored entries one survives. The first entry for batch 1 wins over the second, batch
    // 0 fails the validity check with its empty list, and batch 5 lies outside the three slots. A
    // bad entry costs only itself, while another fingerprint discards everything.
    const Json stored{{"fingerprint", "f1"},
                      {"done", Json::array({Json{{"batch", 1}, {"verdicts", Json::array({1})}},
                                            Json{{"batch", 1}, {"verdicts", Json::array({2})}},
                                            Json{{"batch", 0}, {"verdicts", Json::array()}},
                                            Json{{"batch", 5}, {"verdicts", Json::array({3})}}})}};
    auto restored = restore_checkpoint(stored, "f1", 3, "verdicts", valid);
    EXPECT_FALSE(restored.slots[0]);
    EXPECT_EQ(restored.slots[1], Json::array({1}));
    EXPECT_FALSE(restored.slots[2]);
    auto changed = restore_checkpoint(stored, "f2", 3, "verdicts", valid);
    EXPECT_FALSE(changed.slots[1]);
    // The two placeholders become the filled and the total number of slots, and only filled slots
    // are written. The resume tests read the counts back from around the slash, so the wording
    // cannot change freely.
    const Json written = stage_checkpoint("f1", restored.slots, "verdicts", "正在逐句判定（已完成 {}/{} 批）…");
    EXPECT_EQ(written["progress"], "正在逐句判定（已完成 1/3 批）…");
    EXPECT_EQ(written["done"].size(), 1u);
}

// Checks the cap on both sides: 33 + 32 = 65 items are refused, and with one removed the 64 pass.
// Merging numbers the items afresh across batches, so the last one is "64" whatever id its batch
// gave it.
TEST(ExtractPieces, MergeDatesAndBudgets) {
    std::vector<std::optional<Json>> slots(2);
    slots[0] = Json::array();
    slots[1] = Json::array();
    for (int k = 0; k < 33; ++k) slots[0]->push_back(Json{{"id", "a"}});
    for (int k = 0; k < 32; ++k) slots[1]->push_back(Json{{"id", "b"}});
    auto over = merge_batch_items(slots);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "合并事项超过 64 条上限，请缩小所选范围");
    slots[1]->erase(slots[1]->begin());
    auto merged = merge_batch_items(slots);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->size(), 64u);
    EXPECT_EQ((*merged)[63]["id"], "64");
    EXPECT_EQ(merge_batch_items({Json::array()}).error(), "所选范围没有可确定时间的事项");

    EXPECT_TRUE(check_item_dates(Json::array({Json{{"id", "1"}, {"date", "2023-5-4"}}})).empty());
    // Both date and from are checked, and each bad item gets its own message. The first is a full
    // date in the wrong notation, the second lacks a day. An item without an id is reported as
    // null rather than skipped. The accepted "2023-5-4" above shows that month and day need no
    // leading zero.
    const auto bad = check_item_dates(Json::array({Json{{"id", "1"}, {"date", "2023年5月4日"}}, Json{{"from", "2023/5"}}}));
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_TRUE(bad[0].starts_with("事项 1 的 date \"2023年5月4日\" 不是年/月/日")) << bad[0];
    EXPECT_TRUE(bad[1].starts_with("事项 null 的 from \"2023/5\"")) << bad[1];

    auto run = run_of({"2023年1月1日借款。"}, {"a.txt"});
    EXPECT_EQ(plan_extract_batches({0}, sentence_contexts(run), run, 100000, 239).error(),
              "模型上下文或输出预算过小，无法容纳一次抽取");
    // Only the second argument differs between these two lines, so the step from 64 to 65 alone
    // raises the answer from 1 to 2; the very large first argument is not what limits the fit.
    EXPECT_EQ(extract_fit(1u << 30, 65, 32768, 8192), 2);
    EXPECT_EQ(extract_fit(1u << 30, 64, 32768, 8192), 1);
}

// A sentence's context is itself and its direct neighbours, cut wherever the source, block or part
// changes.
TEST(ExtractPieces, ContextsStayInsideSourceBlockAndPart) {
    auto run = run_of({"s0", "s1", "s2", "s3", "s4"}, {"a", "a", "b", "b", "b"});
    run.parts = std::vector<Json>{Json{{"id", 1}, {"sids", Json::array({0, 1, 2, 3})}},
                                  Json{{"id", 2}, {"sids", Json::array({4})}}};
    // Both parts are picked, so s4 is missing from the context of s3 because of the part boundary
    // and not because its part was left out.
    run.picked_part_ids = std::vector<std::int64_t>{1, 2};
    const auto ctx = sentence_contexts(run);
    EXPECT_EQ(ctx[0], (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(ctx[1], (std::vector<std::int64_t>{0, 1}));  // s2 comes from another source
    EXPECT_EQ(ctx[3], (std::vector<std::int64_t>{2, 3}));  // s4 lies in another part
    auto plan = plan_extract_batches({0, 1}, ctx, run, 200000, 8000);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, (std::vector<std::vector<std::int64_t>>{{0, 1}}));
}

}  // namespace
}  // namespace qm::master_timeline
