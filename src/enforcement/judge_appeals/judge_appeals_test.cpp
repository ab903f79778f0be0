/*
 * Exercises the tracing of a judge's appealed cases from argument check to finished report, with
 * fake providers in place of a real search service. Request JSON goes through
 * check_judge_trace_arguments into a job, and that job is then priced by the estimate or worked
 * through by the run; the last tests wrap the same path in the tool, with a case database and a
 * log. Two fakes stand behind the gateway: Script replays answers in a fixed order, while Service
 * computes an answer from each request and records it. Both are captured by pointer, so a fake has
 * to stay in place for as long as its job is used. The job carries the running credit total, which
 * the calls change, so the expected numbers depend on the order of calls.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "enforcement/judge_appeals/judge_appeals.h"

namespace qm::judge_appeals {
namespace {

using host_tools::ToolCallContext;
using host_tools::ToolOutput;

// A request that passes the check as it stands. Optional members are left out so that tests see
// the defaults, and each test lays its own changes over a fresh copy.
Json base_args() {
    return Json{{"judge_name", "王某"}, {"trial_court", "北京市海淀区人民法院"}, {"cause", "民间借贷纠纷"}, {"mode", "estimate"}};
}

// Each case changes one or two members of a valid request, so a refusal can be traced to that
// change. The numeric limits are tested on both sides where it matters: a run budget of 4 and 5001
// fails while 5 and 5000 pass.
TEST(JudgeTraceArguments, EachFaultIsNamedAndTheBoundariesPass) {
    struct Case {
        const char* what;
        Json patch;
        std::string error;  // empty: accepted
    };
    std::string name60, name61;
    // Each pass appends one character that takes three bytes in UTF-8. The 60-character name is
    // therefore 180 bytes long and must still pass, which pins the limit to characters and not
    // bytes.
    for (int i = 0; i < 60; ++i) name60 += "王";
    name61 = name60 + "王";
    const std::vector<Case> cases = {
        {"wrong-case mode", {{"mode", "Run"}}, "mode 只能是 estimate 或 run，收到「Run」"},
        {"padded mode", {{"mode", " run "}, {"budget_credits", 5}}, ""},
        {"years 0", {{"years", 0}}, "years 需在 1 到 10 之间"},
        {"years 11", {{"years", 11}}, "years 需在 1 到 10 之间"},
        {"blank role", {{"role", " "}}, ""},
        {"null focus", {{"focus", nullptr}}, ""},
        {"bad role", {{"role", "judge"}}, "role 只能是 trial_judge 或 appellate_judge，收到「judge」"},
        {"run budget 4", {{"mode", "run"}, {"budget_credits", 4}}, "budget_credits 需在 5 到 5000 之间"},
        {"run budget 5001", {{"mode", "run"}, {"budget_credits", 5001}}, "budget_credits 需在 5 到 5000 之间"},
        {"run budget 5000", {{"mode", "run"}, {"budget_credits", 5000}}, ""},
        {"run without budget", {{"mode", "run"}},
         "mode=run 必须带 budget_credits（律师确认的积分上限）；先用 estimate 估算并请律师确认"},
        {"estimate budget 1", {{"budget_credits", 1}}, ""},
        {"61 characters", {{"judge_name", name61}}, "judge_name 过长或含控制字符"},
        {"60 characters", {{"judge_name", name60}}, ""},
        {"line break", {{"judge_name", "王\n某"}}, "judge_name 过长或含控制字符"},
        {"blank name", {{"judge_name", "　"}}, "judge_name 不能为空"},
        {"short court", {{"appellate_court", "中院"}},
         "appellate_court 请给法院全称（如「某某县人民法院」），不要用简称"},
        {"appellate without court", {{"role", "appellate_judge"}, {"appellate_court", " "}},
         "查二审法官需要 appellate_court（二审法院全称，本案二审材料里有）"},
        {"extra member", {{"court_code", "京0108"}}, "unknown field"},
    };
    for (const auto& c : cases) {
        Json args = base_args();
        // Assignment replaces the whole value, and a null in the patch is stored as null instead
        // of removing the key. That is how the "null focus" case shows that an explicit null
        // counts as not given.
        for (const auto& [k, v] : c.patch.items()) args[k] = v;
        auto checked = check_judge_trace_arguments(args);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.what << ": " << (checked ? "" : checked.error());
        } else {
            ASSERT_FALSE(checked) << c.what;
            // A substring match, so a case may give just the telling part of a message, as
            // "unknown field" does.
            EXPECT_NE(checked.error().find(c.error), std::string::npos) << c.what << ": " << checked.error();
        }
    }
    auto defaults = check_judge_trace_arguments(base_args());
    ASSERT_TRUE(defaults);
    // An omitted years means 5, which the date ranges of the run tests below rely on.
    EXPECT_EQ(defaults->years, 5u);
    EXPECT_FALSE(defaults->budget);
    EXPECT_TRUE(defaults->same_court_peers);
    EXPECT_FALSE(defaults->focus_full);
    // An estimate accepts a budget of 1, below the run minimum of 5, but drops it: the checked
    // arguments hold no budget at all.
    Json estimate = base_args();
    estimate["budget_credits"] = 1;
    EXPECT_FALSE(check_judge_trace_arguments(estimate)->budget);
}

// A scripted capability: answers in order and counts the calls.
struct Script {
    // Consumed front to back, one per call. A call beyond the last entry makes at() throw, so a
    // test that lists too few answers fails loudly instead of passing on made-up data.
    std::vector<host_tools::ToolResult<ToolOutput>> answers;
    std::size_t calls = 0;
    Capability capability() {
        // Holds a pointer to this Script, so the Script must outlive the gateway and must not be
        // moved. In return, answers may still be changed after the job is built, because they are
        // read at call time.
        return [this](const Json&, const ToolCallContext&) -> host_tools::ToolResult<ToolOutput> {
            return answers.at(calls++);
        };
    }
};
// The value is serialised to text because a capability returns text content; the code under test
// has to parse it back, as it would with a real reply.
ToolOutput answer(Json value, std::uint32_t credits) {
    ToolOutput o;
    o.content = value.dump();
    o.credits_used = credits;
    return o;
}

// Builds a job with a fixed end date, so that results do not depend on the day the tests run.
JudgeTraceJob job_with(Script& search, Script& detail, std::uint32_t budget) {
    JudgeTraceArgs args = *check_judge_trace_arguments(base_args());
    JudgeTraceJob job = new_judge_trace_job(args, CivilDate{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(31)},
                                            JudgeReferenceGateway{search.capability(), detail.capability()});
    // Set on the job directly: base_args asks for an estimate, and the argument check discards a
    // budget given in that mode.
    job.budget = budget;
    return job;
}

// Two different amounts are at work. Before a call, the fixed price is added to spent and compared
// with the budget; after it, the credits the provider reported are added, which may be fewer.
TEST(JudgeTraceBudgetedCalls, TheLedgerGuardsByPriceAndChargesWhatWasReported) {
    Script search, detail;
    search.answers = {answer(Json{{"total", 3}}, 5), answer(Json{{"total", 0}}, 0),
                      answer(Json{{"yuandian_unavailable", true}}, 0),
                      answer(Json{{"yuandian_unavailable", true}, {"reason", "额度已用完"}}, 0),
                      answer(Json{{"status", "authorization_required"}, {"reason", 3}}, 0),
                      answer(Json{{"yuandian_unavailable", false}, {"status", "ok"}}, 0),
                      std::unexpected(host_tools::HostToolError::internal("连接失败"))};
    detail.answers = {answer(Json{{"data", Json::array()}}, 10)};
    JudgeTraceJob job = job_with(search, detail, 60);
    ToolCallContext ctx;
    // With a search price of 5, 55 + 5 = 60 just fits the budget of 60, while 56 + 5 = 61 below
    // does not. The pair fixes both the price and the comparison.
    job.spent = 55;
    ASSERT_TRUE(budgeted_list_search(job, Json::object(), ctx));  // 60 is not above 60
    EXPECT_EQ(job.spent, 60u);
    EXPECT_EQ(job.list_searches, 1u);
    job.spent = 56;
    auto refused = budgeted_list_search(job, Json::object(), ctx);
    ASSERT_FALSE(refused);
    // The budget flag tells a refusal by the ledger from a provider failure, which callers must
    // treat differently: a run that hits the budget still reports.
    EXPECT_TRUE(refused.error().budget);
    EXPECT_EQ(search.calls, 1u);  // no request made

    // Back to zero so that the guard lets the remaining calls through and the provider's answers
    // decide the outcome.
    job.spent = 0;
    ASSERT_TRUE(budgeted_list_search(job, Json::object(), ctx));  // served from memory: 0 credits
    EXPECT_EQ(job.spent, 0u);
    EXPECT_EQ(job.list_searches, 2u);
    // The next three answers are refusals wrapped in a successful transport result. The first has
    // no reason and gets a default text, the second passes its reason on, and the third has a
    // numeric reason, which is not used.
    EXPECT_EQ(budgeted_list_search(job, Json::object(), ctx).error().message, "元典本次没有返回结果");
    EXPECT_EQ(budgeted_list_search(job, Json::object(), ctx).error().message, "额度已用完");
    EXPECT_EQ(budgeted_list_search(job, Json::object(), ctx).error().message, "元典调用需要先获得授权或调整积分阈值");
    ASSERT_TRUE(budgeted_list_search(job, Json::object(), ctx));
    auto failed = budgeted_list_search(job, Json::object(), ctx);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().budget);
    EXPECT_EQ(failed.error().message, "内部错误:连接失败");
    // Two answered searches before, plus the one with status ok, make 3. The three refusals and
    // the transport error are neither counted nor charged.
    EXPECT_EQ(job.list_searches, 3u);
    EXPECT_EQ(job.spent, 0u);

    // The result has two layers: the outer one says the call went through, the inner one whether a
    // record was found. An empty data array is a successful call without a record.
    auto none = budgeted_case_detail(job, Json::object(), ctx);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // charged and counted all the same
    EXPECT_EQ(job.spent, 10u);
    EXPECT_EQ(job.detail_calls, 1u);
}

// Decides by the content of the reply and not by transport success. Text that is not JSON, or a
// status other than the authorization one, passes as an answer.
TEST(JudgeReferenceCapability, RefusalsOfTheServiceAreFailuresAndEverythingElseAnAnswer) {
    struct Case {
        std::string name, content;
        // Optional, because an empty string is itself an expected failure message: a reason of ""
        // is passed on as it is and not replaced by the default text. No value means the call must
        // succeed.
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"unavailable without reason", R"({"yuandian_unavailable":true})", "元典本次没有返回结果"},
        {"unavailable with reason", R"({"yuandian_unavailable":true,"reason":"额度用完"})", "额度用完"},
        {"empty reason", R"({"yuandian_unavailable":true,"reason":""})", ""},
        {"authorization", R"({"status":"authorization_required","reason":3})", "元典调用需要先获得授权或调整积分阈值"},
        {"other status", R"({"yuandian_unavailable":false,"status":"ok","total":1})", std::nullopt},
        {"not JSON", "纯文本", std::nullopt},
    };
    for (const auto& c : cases) {
        const Capability capability = [&](const Json&, const ToolCallContext&) -> host_tools::ToolResult<ToolOutput> {
            ToolOutput out;
            out.content = c.content;
            // Set for each case, so the accepted ones also show that the reported credits come
            // through unchanged.
            out.credits_used = 5;
            return out;
        };
        auto got = call_judge_reference_capability(capability, Json::object(), ToolCallContext{});
        if (c.failure) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.failure) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->credits, 5u);
        }
    }
    const Capability failing = [](const Json&, const ToolCallContext&) -> host_tools::ToolResult<ToolOutput> {
        return std::unexpected(host_tools::HostToolError::external_provider("超时"));
    };
    // A transport error keeps the prefix of its own kind. The ledger test above uses an internal
    // error and sees a different prefix in front of its message.
    EXPECT_EQ(call_judge_reference_capability(failing, Json::object(), ToolCallContext{}).error(), "元典调用失败:超时");
}

TEST(JudgeTraceEstimate, CallRangesAndTheAppellateExample) {
    EXPECT_EQ(list_search_call_range(0, 5), (CallRange{0, 0}));
    // One call is enough for up to 50 results. A total of 51 no longer fits, and even with 0 years
    // it is priced at 4 to 10 calls.
    EXPECT_EQ(list_search_call_range(50, 5), (CallRange{1, 1}));
    EXPECT_EQ(list_search_call_range(120, 5), (CallRange{6, 10}));
    EXPECT_EQ(list_search_call_range(400, 5), (CallRange{20, 30}));
    EXPECT_EQ(list_search_call_range(51, 0), (CallRange{4, 10}));

    Script search, detail;
    // The second total is a string on purpose; it must be read as the number 12, as the counts
    // checked below show.
    search.answers = {answer(Json{{"total", 30}}, 5), answer(Json{{"total", "12"}}, 5)};
    Json args = base_args();
    args["role"] = "appellate_judge";
    args["appellate_court"] = "北京市第一中级人民法院";
    JudgeTraceJob job = new_judge_trace_job(*check_judge_trace_arguments(args),
                                            CivilDate{std::chrono::year(2024), std::chrono::month(2), std::chrono::day(29)},
                                            JudgeReferenceGateway{search.capability(), detail.capability()});
    // Five years before 29 February 2024 would be 29 February 2019, a day that does not exist, so
    // the start is clamped to the 28th.
    EXPECT_EQ(job.start, (CivilDate{std::chrono::year(2019), std::chrono::month(2), std::chrono::day(28)}));
    auto out = estimate_judge_appeal_credits(job, ToolCallContext{});
    ASSERT_TRUE(out) << out.error().message;
    // Low is 2 searches at 5 plus 10 details at 10, which is 110; high is 6 at 5 plus 30 at 10,
    // which is 330. Typical equals the midpoint, 220, and is not built from the 15 typical
    // details, which would give 180 even with 6 searches.
    EXPECT_EQ((*out)["estimated_credits"], (Json{{"low", 110}, {"typical", 220}, {"high", 330}}));
    EXPECT_EQ((*out)["estimated_search_calls"], (Json{{"low", 2}, {"high", 6}}));
    EXPECT_EQ((*out)["estimated_detail_calls"], (Json{{"low", 10}, {"typical", 15}, {"high", 30}}));
    // The estimate is not free: its own two searches cost 5 each, and this is reported apart from
    // the forecast.
    EXPECT_EQ((*out)["credits_spent_on_estimate"], 10);
    EXPECT_EQ((*out)["counts"], (Json{{"appellate_candidates_listed", 30}, {"appellate_remand_search_listed", 12}}));
    EXPECT_FALSE(out->contains("blocking_hint"));
}

// With nothing found at first instance there is nothing to follow up, so the estimate ends after
// one search. The Script holds a single answer, and a second search would throw.
TEST(JudgeTraceEstimate, AFirstInstanceTotalOfZeroGivesOnlyTheClosingNotes) {
    Script search, detail;
    search.answers = {answer(Json{{"total", 0}, {"data", Json::array()}}, 5)};
    JudgeTraceJob job = job_with(search, detail, 60);
    auto out = estimate_judge_appeal_credits(job, ToolCallContext{});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["counts"].size(), 3u);
    EXPECT_EQ((*out)["estimated_credits"], (Json{{"low", 0}, {"typical", 0}, {"high", 0}}));
    EXPECT_EQ((*out)["notes"].size(), 2u);
    EXPECT_EQ(search.calls, 1u);
    EXPECT_EQ(detail.calls, 0u);
}

// The first search reports 58 credits, far more than its price, so the total jumps close to the
// fuse. The next search must be refused before it is sent, hence the single recorded call.
TEST(JudgeTraceEstimate, TheFuseStopsBeforeACallThatWouldPassIt) {
    Script search, detail;
    search.answers = {answer(Json{{"total", 3}}, 58)};
    JudgeTraceJob job = job_with(search, detail, kEstimateFuseCredits);
    // Naming the second-instance court gives the estimate a further search to attempt after the
    // first; without an attempted call the fuse would have nothing to stop.
    job.args.appellate_court = "北京市第一中级人民法院";
    // Replaces the answer set above before it has been served. The new one adds a row with a case
    // number, next to the same total and the same 58 credits.
    search.answers[0] = answer(Json{{"total", 3}, {"data", Json::array({Json{{"ah", "(2024)京0108民初1号"}}})}}, 58);
    auto out = estimate_judge_appeal_credits(job, ToolCallContext{});
    // Unlike a run, an estimate stopped by its budget returns an error and no partial result.
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().budget);
    EXPECT_EQ(search.calls, 1u);
}


// A legal-data service answering by request, counting what it was asked.
struct Service {
    // Both functions must be set before the job makes such a call, since an empty std::function
    // throws when invoked. Answers depend on the request alone, so a test need not know how many
    // calls come or in which order.
    std::function<Json(const Json&)> search_answer, detail_answer;
    std::vector<Json> searches, details;
    // Charged for every reply, whatever it contains, so a spent total can be turned back into a
    // number of calls.
    std::uint32_t search_credits = 5, detail_credits = 10;
    // The lambdas point back to this Service, so it must not be moved or destroyed while a job
    // still uses its gateway.
    JudgeReferenceGateway gateway() {
        return {[this](const Json& a, const ToolCallContext&) -> host_tools::ToolResult<ToolOutput> {
                    // Recorded before it is answered, so the list shows the request even if the
                    // answer function throws.
                    searches.push_back(a);
                    return answer(search_answer(a), search_credits);
                },
                [this](const Json& a, const ToolCallContext&) -> host_tools::ToolResult<ToolOutput> {
                    details.push_back(a);
                    return answer(detail_answer(a), detail_credits);
                }};
    }
};

// Builds a run with the default five years ending 2026-12-31, which makes the period start at
// 2021-12-31.
JudgeTraceJob run_job(Service& service, std::uint32_t budget, Json patch = Json::object()) {
    Json args = base_args();
    args["mode"] = "run";
    args["budget_credits"] = budget;
    args["appellate_court"] = "北京市第一中级人民法院";
    // Applied last, so a patch can override what is set above. One test uses this to put null in
    // place of the court, which takes the name away again.
    for (const auto& [k, v] : patch.items()) args[k] = v;
    auto checked = check_judge_trace_arguments(args);
    EXPECT_TRUE(checked) << checked.error();
    return new_judge_trace_job(*checked, CivilDate{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(31)},
                               service.gateway());
}

// A page of results. Without an explicit total it claims just the rows it holds; a larger total
// imitates a list that was not returned in full.
Json rows(std::vector<Json> items, std::optional<std::uint32_t> total = std::nullopt) {
    Json r{{"data", Json::array()}};
    for (auto& i : items) r["data"].push_back(std::move(i));
    r["total"] = total.value_or(static_cast<std::uint32_t>(r["data"].size()));
    return r;
}
// The number is written with ASCII brackets and spaces, while the appeal below cites the same case
// with full-width brackets and no spaces. The two meet only if case numbers are normalised before
// they are compared.
const Json kFirstRow{{"id", "f1"}, {"ah", "(2023) 京0108 民初 100 号"}, {"wszl", "民事判决书"}, {"content", "一审判决"}};
// Tells a first-instance search from a second-instance one by the court asked for. It relies on
// each search carrying a jbdw array, because operator[] on a const Json does not allow a missing
// key.
bool is_first_search(const Json& a) { return a["jbdw"][0] == "北京市海淀区人民法院"; }
// The judge's one first-instance case, appealed once and found by the remand route.
Json one_remanded_appeal(const Json& a) {
    if (is_first_search(a)) return rows({kFirstRow});
    // Answers the remand query alone; the query for changed judgments gets an empty page. The
    // appeal is thus found once, and its text cites the number in kFirstRow.
    if (a["qw"] == "京0108民初 发回重审")
        return rows({Json{{"id", "s1"}, {"ah", "（2024）京01民终5号"}, {"jafs", "发回重审"},
                          {"content", "上诉人不服北京市海淀区人民法院（2023）京0108民初100号民事判决"}}});
    return rows({});
}

TEST(JudgeTraceRun, ALongListIsSlicedByYearThenByQuarter) {
    Service service;
    // The whole period claims 120 results and the year 2024 claims 70, both too many for one list.
    // Every other range claims 10 and needs no further split.
    service.search_answer = [](const Json& a) {
        const std::string from = a["ja_start"], to = a["ja_end"];
        if (from == "2021-12-31" && to == "2026-12-31") return rows({}, 120);
        if (from == "2024-01-01" && to == "2024-12-31") return rows({}, 70);
        return rows({}, 10);
    };
    service.detail_answer = [](const Json&) { return Json::object(); };
    JudgeTraceJob job = run_job(service, 500);
    auto report = run_judge_trace_report(job, ToolCallContext{});
    ASSERT_TRUE(report) << report.error();
    std::vector<std::string> slices;
    // Joined in the order the calls were made. The quarters of 2024 follow directly after that
    // year and before 2025, so each slice is settled before the next one starts.
    for (const auto& a : service.searches) slices.push_back(a["ja_start"].get<std::string>() + "~" + a["ja_end"].get<std::string>());
    const std::vector<std::string> expected = {
        "2021-12-31~2026-12-31", "2021-12-31~2021-12-31", "2022-01-01~2022-12-31", "2023-01-01~2023-12-31",
        "2024-01-01~2024-12-31", "2024-01-01~2024-03-31", "2024-04-01~2024-06-30", "2024-07-01~2024-09-30",
        "2024-10-01~2024-12-31", "2025-01-01~2025-12-31", "2026-01-01~2026-12-31"};
    EXPECT_EQ(slices, expected);
    EXPECT_EQ((*report)["status"], "completed");
    // The ranges that were finally kept: six calendar years touched by the period, with 2024
    // replaced by its four quarters, 5 + 4 = 9. The one-day piece of 2021 counts as a full slice.
    EXPECT_EQ((*report)["first_instance"]["slices"], 9);
    // Ranges that had to be split are paid for too: 1 + 6 + 4 = 11 searches at 5 credits.
    EXPECT_EQ((*report)["credits"]["spent"], 55);
    EXPECT_TRUE(service.details.empty());
}

// Finding a case by the judge's name does not prove that the judge decided it. The signature in
// the first-instance detail decides, and here another name is signed, so the reversal must not be
// held against the requested judge.
TEST(JudgeTraceRun, AReversalSignedByAnotherJudgeMovesToTheSameCourtList) {
    Service service;
    service.search_answer = one_remanded_appeal;
    service.detail_answer = [](const Json& a) {
        // Separates the appeal's detail from that of the first-instance case, which is fetched
        // afterwards to read its signature.
        if (a.value("id", "") == "s1")
            return Json{{"data", {{"pjjg", "撤销原判，发回重审"}, {"ahs", "（2023）京0108民初100号"}, {"fxgc", "本院认为，事实不清。"}}}};
        return Json{{"data", {{"judge", Json::array({Json{{"role", "审判员"}, {"name", "李某"}}})}, {"ww", "审判员 李某"}}}};
    };
    JudgeTraceJob job = run_job(service, 500);
    auto report = run_judge_trace_report(job, ToolCallContext{});
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE((*report)["reversed_cases"].empty()) << report->dump();
    ASSERT_EQ((*report)["same_court_other_judges_reversed"].size(), 1u);
    EXPECT_EQ((*report)["same_court_other_judges_reversed"][0]["second_case_no"], "（2024）京01民终5号");
    // The case is kept in the report but stays out of this judge's totals, and the gap counter
    // explains why.
    EXPECT_EQ((*report)["result_counts"]["撤销发回"], 0);
    EXPECT_EQ((*report)["data_gaps"]["signature_not_this_judge"], 1);
    // One detail for the appeal's outcome and one for the first-instance signature.
    EXPECT_EQ(service.details.size(), 2u);
}

// None of the 70 appeals cites the number in kFirstRow: they cite 200 to 269, not 100. They
// therefore cannot be matched to the judge's list and become candidates for the reverse check,
// which reads at most 60.
TEST(JudgeTraceRun, SeventyReverseCandidatesAreCutToSixtyWithTheNote) {
    Service service;
    service.search_answer = [](const Json& a) {
        if (is_first_search(a)) return rows({kFirstRow});
        if (a["qw"] != "京0108民初 发回重审") return rows({});
        std::vector<Json> items;
        for (int i = 0; i < 70; ++i)
            items.push_back(Json{{"id", "r" + std::to_string(i)}, {"ah", "（2024）京01民终" + std::to_string(1000 + i) + "号"},
                                 {"content", "不服北京市海淀区人民法院（2023）京0108民初" + std::to_string(200 + i) + "号民事判决"}});
        return rows(items);
    };
    // An affirmed result needs no look at who signed below, so each candidate costs exactly one
    // detail and the count of 60 shows the cap itself.
    service.detail_answer = [](const Json&) { return Json{{"data", {{"pjjg", "驳回上诉，维持原判"}}}}; };
    // Sixty details cost 600 credits, well within 5000, so the cap and not the budget ends the
    // check.
    JudgeTraceJob job = run_job(service, 5000);
    auto report = run_judge_trace_report(job, ToolCallContext{});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(service.details.size(), 60u);
    EXPECT_EQ((*report)["reverse_check"]["candidates"], 70);
    EXPECT_EQ((*report)["reverse_check"]["checked"], 60);
    // Both the flag and the note must reveal the cut, or a reader would take 60 checked cases for
    // the whole set.
    EXPECT_EQ((*report)["reverse_check"]["complete"], false);
    bool noted = false;
    for (const auto& n : (*report)["notes"])
        noted = noted || n == "反查候选共 70 件，只核了前 60 件（优先「发回重审」检索捞到的，其次二审日期较新的）。";
    EXPECT_TRUE(noted);
}

TEST(JudgeTraceRun, ABudgetStopStillReportsAndAFirstFailureIsTheProviders) {
    Service service;
    service.search_answer = [](const Json& a) { return is_first_search(a) ? rows({kFirstRow}) : rows({}); };
    service.detail_answer = [](const Json&) { return Json::object(); };
    // A budget of 5 pays for exactly one search. The next would bring the total to 10, so the run
    // stops with the first list collected and reports that.
    JudgeTraceJob job = run_job(service, 5);
    auto report = run_judge_trace_report(job, ToolCallContext{});
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["status"], "budget_exhausted");
    EXPECT_EQ((*report)["first_instance"]["collected"], 1);
    EXPECT_EQ(service.searches.size(), 1u);

    // When the very first call fails there is nothing to report, so the provider's own message
    // comes back as the error and not as a report with a stop status.
    Service failing;
    failing.search_answer = [](const Json&) { return Json{{"yuandian_unavailable", true}, {"reason", "元典维护中"}}; };
    JudgeTraceJob first = run_job(failing, 500);
    auto failed = run_judge_trace_report(first, ToolCallContext{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "元典维护中");
}

TEST(JudgeTraceRun, AnAppellateJudgeHasAtMostFortyDetailsRead) {
    // 40 sits exactly at the cap and must give no note; at 41 one candidate is dropped and the
    // note appears. Both read 40 details.
    for (const int n : {40, 41}) {
        Service service;
        service.search_answer = [n](const Json& a) {
            // For an appellate judge the name itself is the search text, so only that query
            // returns rows. The other queries come back empty and cannot add candidates.
            if (a["qw"] != "王某") return rows({});
            std::vector<Json> items;
            for (int i = 0; i < n; ++i)
                items.push_back(Json{{"id", "a" + std::to_string(i)}, {"ah", "（2024）京01民终" + std::to_string(i + 1) + "号"}});
            return rows(items);
        };
        service.detail_answer = [](const Json&) {
            return Json{{"data", {{"pjjg", "驳回上诉，维持原判"}, {"judge", Json::array({Json{{"role", "审判长"}, {"name", "王某"}}})}}}};
        };
        JudgeTraceJob job = run_job(service, 5000, Json{{"role", "appellate_judge"}});
        auto report = run_judge_trace_report(job, ToolCallContext{});
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(service.details.size(), 40u);
        // Each detail is signed by the requested judge and affirms the judgment, so the number of
        // details read and the number counted must agree.
        EXPECT_EQ((*report)["result_counts"]["维持"], 40);
        bool noted = false;
        for (const auto& note : (*report)["notes"]) noted = noted || note == "候选二审共 41 件，只核了前 40 件（优先「发回重审」检索捞到的）。";
        EXPECT_EQ(noted, n == 41);
    }
}

// Numbers start at 100, so index 0 is the same case number as in kFirstRow.
std::string first_no(int i) { return "（2023）京0108民初" + std::to_string(100 + i) + "号"; }
// The index is kept in the id, so that a detail request can be traced back to its row. An empty
// kind stands for a list that does not say what type of document a row is.
Json first_row(int i, const std::string& kind, const std::string& summary = "一审判决") {
    return Json{{"id", "f" + std::to_string(i)}, {"ah", first_no(i)}, {"wszl", kind}, {"content", summary}};
}
// Compares the full text, so a note with slightly different wording counts as missing.
bool has_note(const Json& report, const std::string& note) {
    for (const auto& n : report["notes"])
        if (n == note) return true;
    return false;
}

// The sources are tried from cheap to costly: the given argument, then the summaries already in
// the list, then at most two details at 10 credits each. If none names a court, the run stops
// before it searches the second instance.
TEST(JudgeTraceRun, TheAppellateCourtIsTakenFromTheListThenFromAtMostTwoDetails) {
    const std::string inferred_none =
        "推断不出二审法院：元典里这位法官名下取到的文书没有「上诉于……人民法院」（多为保全 / 撤诉裁定）。请从本案一审判决书"
        "落款前的「上诉于……」读出二审法院全称，填 appellate_court 后重试";
    struct Case {
        std::string name;
        // Null overrides the court that run_job sets, which leaves it to the run to find one.
        Json given;                       // the appellate_court argument
        std::vector<std::string> summaries, details;  // per first-instance case; "" = no record
        std::string court;                // the court searched; "" = the run stops
        // In the second case the first detail has no record and the second names the court, so 2
        // are read. In the third case the same 2 are used up without a name, and the third detail,
        // which has one, is not opened.
        std::size_t detail_calls;
    };
    const std::vector<Case> cases = {
        {"named in a summary", nullptr, {"一审判决", "如不服本判决，可以上诉于北京市第一中级人民法院。"}, {}, "北京市第一中级人民法院", 0},
        {"named in the second detail", nullptr, {"一审判决", "一审判决", "一审判决"},
         {"", "如不服本判决，可在十五日内上诉于北京市第二中级人民法院。", "上诉于北京市第三中级人民法院"},
         "北京市第二中级人民法院", 2},
        {"only in a third detail", nullptr, {"一审判决", "一审判决", "一审判决"},
         {"审判员 王某", "", "上诉于北京市第三中级人民法院"}, "", 2},
        {"given, the summaries are not read", "北京市第四中级人民法院", {"上诉于北京市第一中级人民法院"}, {},
         "北京市第四中级人民法院", 0},
    };
    for (const auto& c : cases) {
        Service service;
        service.search_answer = [&](const Json& a) {
            if (!is_first_search(a)) return rows({});
            std::vector<Json> items;
            for (std::size_t i = 0; i < c.summaries.size(); ++i)
                items.push_back(first_row(static_cast<int>(i), "民事判决书", c.summaries[i]));
            return rows(items);
        };
        service.detail_answer = [&](const Json& a) {
            // Turns an id such as "f2" back into the index 2.
            const std::size_t i = std::stoul(a.value("id", "f0").substr(1));
            // An empty data array means the provider has no record, which still uses up one of the
            // two attempts.
            if (i >= c.details.size() || c.details[i].empty()) return Json{{"data", Json::array()}};
            return Json{{"data", {{"ww", c.details[i]}}}};
        };
        JudgeTraceJob job = run_job(service, 5000, Json{{"appellate_court", c.given}});
        auto report = run_judge_trace_report(job, ToolCallContext{});
        ASSERT_TRUE(report) << c.name << ": " << report.error();
        EXPECT_EQ(service.details.size(), c.detail_calls) << c.name;
        if (c.court.empty()) {
            // The first list was already collected, so the failure ends up in the report's stop
            // section instead of replacing the report.
            EXPECT_EQ((*report)["status"], "stopped_by_error") << c.name;
            EXPECT_EQ((*report)["stop"]["message"], inferred_none) << c.name;
            EXPECT_EQ(service.searches.size(), 1u) << c.name << ": no second-instance search";
            continue;
        }
        EXPECT_EQ((*report)["status"], "completed") << c.name;
        EXPECT_EQ((*report)["scope"]["appellate_court"], c.court) << c.name;
        // Makes sure the loop below has something to check; with a single recorded search it would
        // pass without testing a thing.
        ASSERT_GT(service.searches.size(), 1u) << c.name;
        for (std::size_t i = 1; i < service.searches.size(); ++i)
            EXPECT_EQ(service.searches[i]["jbdw"], Json::array({c.court})) << c.name;
    }
}

// Second-instance searches are built from the court code inside the first-instance numbers, once
// per distinct code. The first case lists 京0109 before 京0108 but expects 京0108 first, so the order
// of the rows does not carry over.
TEST(JudgeTraceRun, EachCourtCodeOfTheListHasItsTwoRoutesAndOldNumbersNone) {
    struct Case {
        std::string name;
        std::vector<std::string> numbers;
        Json patch;
        std::vector<std::string> routes;  // qw and search_mode of each second-instance search
        std::string note;
    };
    const std::vector<Case> cases = {
        {"two codes, reversals only", {"（2023）京0109民初1号", "(2021) 京0108 民初 7 号"}, Json::object(),
         {"京0108民初 发回重审|and", "京0108民初 撤销 改判|and", "京0109民初 发回重审|and", "京0109民初 撤销 改判|and"}, ""},
        {"one code, full", {"（2023）京0108民初1号"}, Json{{"focus", "full"}},
         {"京0108民初|-", "京0108民初 发回重审|and"}, ""},
        {"old numbers only", {"（2014）海民初字第100号", "（2015）海民一初字第3号"}, Json::object(), {},
         "一审案号均为 2016 年前老编号（没有法院代字），未做二审检索。"},
    };
    for (const auto& c : cases) {
        Service service;
        service.search_answer = [&](const Json& a) {
            if (!is_first_search(a)) return rows({});
            std::vector<Json> items;
            for (std::size_t i = 0; i < c.numbers.size(); ++i)
                items.push_back(Json{{"id", "f" + std::to_string(i)}, {"ah", c.numbers[i]}, {"wszl", "民事判决书"}});
            return rows(items);
        };
        service.detail_answer = [](const Json&) { return Json::object(); };
        JudgeTraceJob job = run_job(service, 5000, c.patch);
        auto report = run_judge_trace_report(job, ToolCallContext{});
        ASSERT_TRUE(report) << c.name << ": " << report.error();
        std::vector<std::string> routes;
        // Starts at 1 because request 0 is the first-instance list, which is small enough here to
        // need no slicing.
        for (std::size_t i = 1; i < service.searches.size(); ++i) {
            const Json& a = service.searches[i];
            // The "-" stands for a request without a search_mode, as in the broad search of
            // focus=full, which sends the bare code.
            routes.push_back(a["qw"].get<std::string>() + "|" + a.value("search_mode", std::string("-")));
            EXPECT_EQ(a["ah"], "民终") << c.name;
        }
        EXPECT_EQ(routes, c.routes) << c.name;
        if (!c.note.empty()) EXPECT_TRUE(has_note(*report, c.note)) << c.name << ": " << report->dump();
        // Cases with old numbers are still counted as collected, although they lead to no search.
        EXPECT_EQ((*report)["first_instance"]["collected"], c.numbers.size()) << c.name;
    }
}

// The match from the list rests on the summary text, and the detail can overrule it. If its ahs is
// present and lacks the matched number, the match is dropped; if ahs is absent, the match stands.
TEST(JudgeTraceRun, AMatchedAppealWhoseDetailCitesOtherNumbersCountsOnlyAsRemoved) {
    struct Case {
        std::string name;
        Json ahs;
        std::uint32_t removed, remanded;
        // A dropped match costs the appeal's detail alone. A kept one costs a second detail to
        // read who signed the first-instance judgment.
        std::size_t detail_calls;
    };
    const std::vector<Case> cases = {
        {"another number", "（2023）京0108民初999号", 1, 0, 1},
        {"the matched number among others", Json::array({"（2023）京0108民初999号", "(2023)京0108民初100号"}), 0, 1, 2},
        {"no ahs", nullptr, 0, 1, 2},
    };
    for (const auto& c : cases) {
        Service service;
        service.search_answer = one_remanded_appeal;
        service.detail_answer = [&](const Json& a) {
            if (a.value("id", "") == "s1") {
                Json d{{"pjjg", "撤销原判，发回重审"}};
                // Leaves the key out completely for the "no ahs" case, instead of sending it with
                // a null value.
                if (!c.ahs.is_null()) d["ahs"] = c.ahs;
                return Json{{"data", d}};
            }
            return Json{{"data", {{"judge", Json::array({Json{{"role", "审判长"}, {"name", "王某"}}})}}}};
        };
        // The search for other judges' cases is switched off, so the detail count reflects the
        // matched appeal and nothing else.
        JudgeTraceJob job = run_job(service, 5000, Json{{"same_court_peers", false}});
        auto report = run_judge_trace_report(job, ToolCallContext{});
        ASSERT_TRUE(report) << c.name << ": " << report.error();
        EXPECT_EQ((*report)["data_gaps"]["ahs_mismatch_removed"], c.removed) << c.name;
        EXPECT_EQ((*report)["result_counts"]["撤销发回"], c.remanded) << c.name;
        EXPECT_EQ((*report)["reversed_cases"].size(), c.remanded) << c.name;
        EXPECT_EQ(service.details.size(), c.detail_calls) << c.name;
    }
}

// A name search that brings back hardly any judgments says little about the judge, so the report
// has to warn. Two of 12 (about 17 percent) triggers the warning and two of 10 (20 percent) does
// not.
TEST(JudgeTraceReport, TheFirstListWarningFollowsTheShareOfJudgments) {
    const std::string by_reverse =
        "名字检索取不到该法官的判决书，本人案件是靠反查认定的（从同院二审撤销案件倒查一审署名）；反查只覆盖已上诉、已公开且被撤销 / 发回的案件。";
    const std::string no_conclusion =
        "本次查不出结论：名字检索取不到该法官的判决书，反查又没做完（关闭 / 积分用到上限），不能说成「0 件撤销」，也不能据此评价该法官。";
    const std::string reversals_only_note =
        "本次 focus=reversals_only：只取「发回重审」和「撤销 改判」两路二审，维持 / 撤回上诉等件数不全，不能当作该法官的全部二审结果；被上诉人要用维持案件的说理时请改用 focus=full。";
    struct Case {
        std::string name;
        int cases, judgments;
        // When false, the rows carry an empty kind. The share of judgments is then unknown rather
        // than zero, and no warning may be drawn from it.
        bool kinds;
        Json patch;
        std::string first_note;  // "" = no warning
        // True when the list is poor in judgments and the reverse check did not run either, so
        // that finding no reversal would prove nothing.
        bool inconclusive;
    };
    const std::vector<Case> cases = {
        {"12 with 2 judgments", 12, 2, true, Json::object(), by_reverse, false},
        {"10 with 2 judgments", 10, 2, true, Json::object(), "", false},
        {"3 without a judgment", 3, 0, true, Json::object(), by_reverse, false},
        {"no document kinds", 12, 0, false, Json::object(), "", false},
        {"reverse check off", 12, 2, true, Json{{"same_court_peers", false}}, no_conclusion, true},
        {"focus full", 12, 2, true, Json{{"focus", "full"}}, by_reverse, false},
    };
    for (const auto& c : cases) {
        Service service;
        service.search_answer = [&](const Json& a) {
            if (!is_first_search(a)) return rows({});
            std::vector<Json> items;
            for (int i = 0; i < c.cases; ++i)
                items.push_back(first_row(i, !c.kinds ? "" : i < c.judgments ? "民事判决书" : "民事裁定书"));
            return rows(items);
        };
        service.detail_answer = [](const Json&) { return Json::object(); };
        JudgeTraceJob job = run_job(service, 5000, c.patch);
        auto report = run_judge_trace_report(job, ToolCallContext{});
        ASSERT_TRUE(report) << c.name << ": " << report.error();
        EXPECT_EQ((*report)["inconclusive"], c.inconclusive) << c.name;
        // The note belongs to the default focus, so it must be present exactly in those cases
        // whose patch does not set one.
        EXPECT_EQ(has_note(*report, reversals_only_note), !c.patch.contains("focus")) << c.name;
        if (c.first_note.empty()) {
            EXPECT_FALSE(report->contains("first_list_warning")) << c.name;
            continue;
        }
        ASSERT_TRUE(report->contains("first_list_warning")) << c.name;
        // Position 0 means the warning starts with this text, which carries the actual counts;
        // what follows it is left open.
        EXPECT_EQ((*report)["first_list_warning"].get<std::string>().find(
                      "按法官姓名在元典检索，取到的 " + std::to_string(c.cases) + " 件里判决书只有 " +
                      std::to_string(c.judgments) + " 件，其余多为保全 / 撤诉裁定"),
                  0u)
            << c.name;
        // The order matters: this note has to come first, ahead of the general ones, because it
        // limits how the rest of the report may be read.
        EXPECT_EQ((*report)["notes"][0], c.first_note) << c.name;
    }

    // An appellate judge never gets the warning, nor the first-list notes.
    Service service;
    service.search_answer = [](const Json& a) {
        if (a["qw"] != "王某") return rows({});
        // One ruling and no judgment. The rows for 3 cases without a judgment triggered the
        // warning above, so its absence here comes from the role.
        return rows({Json{{"id", "a1"}, {"ah", "（2024）京01民终1号"}, {"wszl", "民事裁定书"}}});
    };
    service.detail_answer = [](const Json&) {
        return Json{{"data", {{"pjjg", "驳回上诉，维持原判"}, {"judge", Json::array({Json{{"role", "审判长"}, {"name", "王某"}}})}}}};
    };
    JudgeTraceJob job = run_job(service, 5000, Json{{"role", "appellate_judge"}});
    auto report = run_judge_trace_report(job, ToolCallContext{});
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->contains("first_list_warning"));
    EXPECT_FALSE(has_note(*report, reversals_only_note));
    EXPECT_EQ((*report)["inconclusive"], false);
}

// The tool over a small business database holding one case.
class TraceTool : public ::testing::Test {
protected:
    // The directory name contains a fresh UUID, so tests running at the same time do not share a
    // database file.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("qm-judge-appeals-" + core::new_uuid_v4());
        std::filesystem::create_directories(dir);
        auto pool = db::open_business_pool(db::business_connect_options(dir / "business.db"));
        ASSERT_TRUE(pool);
        database = std::make_shared<db::V5Database>(std::move(*pool));
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        // Creates just the table and columns needed here, with one case per class: civil,
        // criminal, and one whose class is NULL.
        ASSERT_TRUE((*conn)->exec(
            "CREATE TABLE case_files (id TEXT PRIMARY KEY, data_space_id TEXT, primary_classification TEXT);"
            "INSERT INTO case_files VALUES ('civil', 's', 'civil_commercial'), ('criminal', 's', 'criminal'),"
            " ('unknown', 's', NULL);"));
    }
    void TearDown() override {
        // Lets go of the database before the directory is deleted, since some platforms refuse to
        // remove a file that is still open.
        database.reset();
        std::filesystem::remove_all(dir);
    }
    // Builds a new tool for each call, while the Scripts belong to the test, so their answers and
    // counts carry on from one call to the next. context_case gives the context another case than
    // the binding; left out, both agree.
    host_tools::ToolResult<ToolOutput> call(const std::string& case_id, Json args, Script& search, Script& detail,
                                            std::optional<std::string> context_case = std::nullopt) {
        auto tool = trace_judge_appeals_tool(
            JudgeReferenceBinding{"s", case_id},
            [&]() -> std::expected<JudgeReferenceGateway, std::string> {
                return JudgeReferenceGateway{search.capability(), detail.capability()};
            },
            [] { return CivilDate{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(31)}; });
        ToolCallContext ctx;
        ctx.database = database;
        ctx.case_id = context_case.value_or(case_id);
        return tool->call(args, ctx);
    }
    std::filesystem::path dir;
    std::shared_ptr<db::V5Database> database;
};

TEST_F(TraceTool, BindingAndCaseClassAreCheckedBeforeAnyRequest) {
    Script search, detail;
    auto unbound = judge_reference_tool_set(std::nullopt, nullptr);
    ASSERT_EQ(unbound.size(), 1u);
    EXPECT_EQ(unbound[0]->name(), "trace_judge_appeals");
    const std::string description = unbound[0]->description();
    EXPECT_EQ(description.substr(0, description.find("\r\n")),
              "trace_judge_appeals — 承办法官裁判参考：从公开裁判文书里找出某位法官过往同类案件被二审撤销、发回的理由");
    for (const char* heading : {"\r\n适用场景:\r\n", "\r\n怎么用（必须按顺序）:\r\n", "\r\n输入字段:\r\n",
                                "\r\n返回要点:\r\n", "\r\n注意事项:\r\n"})
        EXPECT_NE(description.find(heading), std::string::npos) << heading;
    EXPECT_EQ(unbound[0]->input_schema()["required"], (Json{"judge_name", "trial_court", "cause", "mode"}));
    auto refused = unbound[0]->call(base_args(), ToolCallContext{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "内部错误:承办法官裁判参考尚未绑定当前 Host run，拒绝执行");
    connector_road::RunBinding standalone;
    standalone.scope = connector_calls::StandaloneScope{"s", "w"};
    EXPECT_TRUE(judge_reference_tool_set(standalone, nullptr).empty());

    auto other = call("civil", base_args(), search, detail, "another");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "内部错误:承办法官裁判参考的案件与当前 Host run 不一致");
    auto criminal = call("criminal", base_args(), search, detail);
    ASSERT_FALSE(criminal);
    EXPECT_EQ(criminal.error().code(), "invalid_arguments");
    EXPECT_NE(criminal.error().text().find("承办法官裁判参考目前只支持民商事案件"), std::string::npos);
    Json bad = base_args();
    bad["years"] = 11;
    EXPECT_EQ(call("civil", bad, search, detail).error().text(), "参数错误:years 需在 1 到 10 之间");
    EXPECT_EQ(search.calls, 0u);
}

TEST_F(TraceTool, AnEstimateAnswersCompactJsonAndAFailureIsTheProvidersCode) {
    Script search, detail;
    search.answers = {answer(Json{{"total", 0}}, 5), answer(Json{{"yuandian_unavailable", true}, {"reason", "服务繁忙"}}, 0)};
    auto ok = call("unknown", base_args(), search, detail);  // an unreadable class proceeds
    ASSERT_TRUE(ok) << ok.error().text();
    auto parsed = core::parse_json(ok->content);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["status"], "estimate");
    auto failed = call("civil", base_args(), search, detail);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "judge_reference_provider_failed");
    EXPECT_EQ(failed.error().text(), "服务繁忙");
}

TEST_F(TraceTool, EachEndOfAWorkerIsLoggedOnceAndTheFuseStopIsNamed) {
    const auto count = [](std::string_view line) {
        std::size_t n = 0;
        for (const auto& l : base::recent_log_lines()) n += l.ends_with(line);
        return n;
    };
    const std::string ok = "[judge-reference] mode=estimate ok credits=5";
    const std::string fuse = "[judge-reference] mode=estimate failed reason_code=runtime_failed";
    const std::string provider = "[judge-reference] mode=estimate failed reason_code=judge_reference_provider_failed";
    const std::size_t ok0 = count(ok), fuse0 = count(fuse), provider0 = count(provider);

    Script search, detail;
    search.answers = {answer(Json{{"total", 0}}, 5),
                      answer(Json{{"total", 3}, {"data", Json::array({Json{{"ah", "(2024)京0108民初1号"}}})}}, 58),
                      answer(Json{{"yuandian_unavailable", true}, {"reason", "服务繁忙"}}, 0)};
    ASSERT_TRUE(call("civil", base_args(), search, detail));
    Json appellate = base_args();
    appellate["appellate_court"] = "北京市第一中级人民法院";
    auto stopped = call("civil", appellate, search, detail);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), "runtime_failed");
    EXPECT_EQ(stopped.error().text(),
              "内部错误:估算本身超出了内置的积分保险丝，已停止；请缩小范围（年数 / 案由）后重试");
    EXPECT_EQ(search.calls, 2u) << "no call past the fuse";
    ASSERT_FALSE(call("civil", base_args(), search, detail));
    // A refusal before any worker ran is not logged.
    Json bad = base_args();
    bad["years"] = 0;
    ASSERT_FALSE(call("civil", bad, search, detail));

    EXPECT_EQ(count(ok), ok0 + 1);
    EXPECT_EQ(count(fuse), fuse0 + 1);
    EXPECT_EQ(count(provider), provider0 + 1);
    EXPECT_EQ(search.calls, 3u);
}

}  // namespace
}  // namespace qm::judge_appeals
