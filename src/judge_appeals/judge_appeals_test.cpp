#include <gtest/gtest.h>

#include <filesystem>

#include "core/ids.h"
#include "db/database.h"
#include "judge_appeals/judge_appeals.h"

namespace qm::judge_appeals {
namespace {

using host_tools::ToolCallContext;
using host_tools::ToolOutput;

Json base_args() {
    return Json{{"judge_name", "王某"}, {"trial_court", "北京市海淀区人民法院"}, {"cause", "民间借贷纠纷"}, {"mode", "estimate"}};
}

TEST(JudgeTraceArguments, EachFaultIsNamedAndTheBoundariesPass) {
    struct Case {
        const char* what;
        Json patch;
        std::string error;  // empty: accepted
    };
    std::string name60, name61;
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
        for (const auto& [k, v] : c.patch.items()) args[k] = v;
        auto checked = check_judge_trace_arguments(args);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.what << ": " << (checked ? "" : checked.error());
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_NE(checked.error().find(c.error), std::string::npos) << c.what << ": " << checked.error();
        }
    }
    auto defaults = check_judge_trace_arguments(base_args());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->years, 5u);
    EXPECT_FALSE(defaults->budget);
    EXPECT_TRUE(defaults->same_court_peers);
    EXPECT_FALSE(defaults->focus_full);
    Json estimate = base_args();
    estimate["budget_credits"] = 1;
    EXPECT_FALSE(check_judge_trace_arguments(estimate)->budget);
}

// A scripted capability: answers in order and counts the calls.
struct Script {
    std::vector<host_tools::ToolResult<ToolOutput>> answers;
    std::size_t calls = 0;
    Capability capability() {
        return [this](const Json&, const ToolCallContext&) -> host_tools::ToolResult<ToolOutput> {
            return answers.at(calls++);
        };
    }
};
ToolOutput answer(Json value, std::uint32_t credits) {
    ToolOutput o;
    o.content = value.dump();
    o.credits_used = credits;
    return o;
}

JudgeTraceJob job_with(Script& search, Script& detail, std::uint32_t budget) {
    JudgeTraceArgs args = *check_judge_trace_arguments(base_args());
    JudgeTraceJob job = new_judge_trace_job(args, CivilDate{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(31)},
                                            JudgeReferenceGateway{search.capability(), detail.capability()});
    job.budget = budget;
    return job;
}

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
    job.spent = 55;
    ASSERT_TRUE(budgeted_list_search(job, Json::object(), ctx));  // 60 is not above 60
    EXPECT_EQ(job.spent, 60u);
    EXPECT_EQ(job.list_searches, 1u);
    job.spent = 56;
    auto refused = budgeted_list_search(job, Json::object(), ctx);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().budget);
    EXPECT_EQ(search.calls, 1u);  // no request made

    job.spent = 0;
    ASSERT_TRUE(budgeted_list_search(job, Json::object(), ctx));  // served from memory: 0 credits
    EXPECT_EQ(job.spent, 0u);
    EXPECT_EQ(job.list_searches, 2u);
    EXPECT_EQ(budgeted_list_search(job, Json::object(), ctx).error().message, "元典本次没有返回结果");
    EXPECT_EQ(budgeted_list_search(job, Json::object(), ctx).error().message, "额度已用完");
    EXPECT_EQ(budgeted_list_search(job, Json::object(), ctx).error().message, "元典调用需要先获得授权或调整积分阈值");
    ASSERT_TRUE(budgeted_list_search(job, Json::object(), ctx));
    auto failed = budgeted_list_search(job, Json::object(), ctx);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().budget);
    EXPECT_EQ(failed.error().message, "内部错误:连接失败");
    EXPECT_EQ(job.list_searches, 3u);
    EXPECT_EQ(job.spent, 0u);

    auto none = budgeted_case_detail(job, Json::object(), ctx);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // charged and counted all the same
    EXPECT_EQ(job.spent, 10u);
    EXPECT_EQ(job.detail_calls, 1u);
}

TEST(JudgeTraceEstimate, CallRangesAndTheAppellateExample) {
    EXPECT_EQ(list_search_call_range(0, 5), (CallRange{0, 0}));
    EXPECT_EQ(list_search_call_range(50, 5), (CallRange{1, 1}));
    EXPECT_EQ(list_search_call_range(120, 5), (CallRange{6, 10}));
    EXPECT_EQ(list_search_call_range(400, 5), (CallRange{20, 30}));
    EXPECT_EQ(list_search_call_range(51, 0), (CallRange{4, 10}));

    Script search, detail;
    search.answers = {answer(Json{{"total", 30}}, 5), answer(Json{{"total", "12"}}, 5)};
    Json args = base_args();
    args["role"] = "appellate_judge";
    args["appellate_court"] = "北京市第一中级人民法院";
    JudgeTraceJob job = new_judge_trace_job(*check_judge_trace_arguments(args),
                                            CivilDate{std::chrono::year(2024), std::chrono::month(2), std::chrono::day(29)},
                                            JudgeReferenceGateway{search.capability(), detail.capability()});
    EXPECT_EQ(job.start, (CivilDate{std::chrono::year(2019), std::chrono::month(2), std::chrono::day(28)}));
    auto out = estimate_judge_appeal_credits(job, ToolCallContext{});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["estimated_credits"], (Json{{"low", 110}, {"typical", 220}, {"high", 330}}));
    EXPECT_EQ((*out)["estimated_search_calls"], (Json{{"low", 2}, {"high", 6}}));
    EXPECT_EQ((*out)["estimated_detail_calls"], (Json{{"low", 10}, {"typical", 15}, {"high", 30}}));
    EXPECT_EQ((*out)["credits_spent_on_estimate"], 10);
    EXPECT_EQ((*out)["counts"], (Json{{"appellate_candidates_listed", 30}, {"appellate_remand_search_listed", 12}}));
    EXPECT_FALSE(out->contains("blocking_hint"));
}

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

TEST(JudgeTraceEstimate, TheFuseStopsBeforeACallThatWouldPassIt) {
    Script search, detail;
    search.answers = {answer(Json{{"total", 3}}, 58)};
    JudgeTraceJob job = job_with(search, detail, kEstimateFuseCredits);
    job.args.appellate_court = "北京市第一中级人民法院";
    search.answers[0] = answer(Json{{"total", 3}, {"data", Json::array({Json{{"ah", "(2024)京0108民初1号"}}})}}, 58);
    auto out = estimate_judge_appeal_credits(job, ToolCallContext{});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().budget);
    EXPECT_EQ(search.calls, 1u);
}

// The tool over a small business database holding one case.
class TraceTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("qm-judge-appeals-" + core::new_uuid_v4());
        std::filesystem::create_directories(dir);
        auto pool = db::open_business_pool(db::business_connect_options(dir / "business.db"));
        ASSERT_TRUE(pool);
        database = std::make_shared<db::V5Database>(std::move(*pool));
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec(
            "CREATE TABLE case_files (id TEXT PRIMARY KEY, data_space_id TEXT, primary_classification TEXT);"
            "INSERT INTO case_files VALUES ('civil', 's', 'civil_commercial'), ('criminal', 's', 'criminal'),"
            " ('unknown', 's', NULL);"));
    }
    void TearDown() override {
        database.reset();
        std::filesystem::remove_all(dir);
    }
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

}  // namespace
}  // namespace qm::judge_appeals
