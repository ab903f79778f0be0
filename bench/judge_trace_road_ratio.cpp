// A scripted trial-judge run of trace_judge_appeals through the whole
// legal-data road (about 40 paid calls: the first-instance list, two
// second-instance routes, then a second-instance and a first-instance detail
// for each of 20 matched appeals), against the same requests sent bare to the
// same fake over one keep-alive connection, each followed by one immediate-
// transaction insert of a ledger-sized row on a bare SQLite connection to the
// same database, in one run. Each round traces a new cause with new document
// ids, so nothing is answered from memory. Goal: at most 1.5x. Beside it, the
// ledger's own durable work done bare (a new connection for each paid call,
// the started rows committed before the send and the terminal rows after),
// and a paid call's whole ledger bare: the authorize and reserve transactions
// too, committed without their own flush as the road commits them.
// Usage: qm_judge_trace_road_ratio   (prints the medians of 5 rounds and the ratio)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bare_ledger_rows.h"
#include "bare_posts.h"
#include "bare_sqlite.h"
#include "bench_support.h"
#include "tools/connector_road/road_test_support.h"
#include "foundation/core/ids.h"
#include "enforcement/judge_appeals/judge_appeals.h"

namespace qm::judge_appeals {
namespace {

constexpr int kMatched = 20;
constexpr int kRounds = 5;

class JudgeTraceRoadRatio : public connector_road::testing::RoadTest {};

TEST_F(JudgeTraceRoadRatio, ScriptedTrialJudgeRunAgainstBarePosts) {
    add_key("yd-bench-key-0001");
    fake.add_key("yd-bench-key-0001", {1'000'000'000, 100, qm::testing::FakeYuandian::KeyState::ok});
    connector_road::RunBinding in_case = *run;
    in_case.scope = connector_calls::CaseScope{space, workspace, "case-1"};
    auto tools = judge_reference_tool_set(in_case, road_host_over(registry, false));
    ASSERT_EQ(tools.size(), 1u);
    host_tools::ToolCallContext ctx;
    ctx.case_id = "case-1";

    std::vector<double> road, bare, same_work, whole;
    std::optional<bench::BareSqlite> sql;
    std::optional<bench::BareLedgerRows> ledger;
    for (int round = 0; round < kRounds; ++round) {
        const std::string tag = "r" + std::to_string(round) + "-";
        Json rows = Json::array();
        for (int i = 0; i < kMatched; ++i) {
            const std::string first_no = "（2023）京0108民初" + std::to_string(100 + i) + "号";
            rows.push_back(Json{{"id", tag + "f" + std::to_string(i)}, {"ah", first_no}, {"wszl", "民事判决书"},
                                {"jbdw", "北京市海淀区人民法院"}, {"content", "原告诉被告民间借贷纠纷一案"}});
            rows.push_back(Json{{"id", tag + "s" + std::to_string(i)}, {"ah", "（2024）京01民终" + std::to_string(500 + i) + "号"},
                                {"jafs", "发回重审"}, {"cprq", "2024-05-01"},
                                {"content", "上诉人不服北京市海淀区人民法院" + first_no + "民事判决"}});
            fake.set_detail("/rh_case_details", "id:" + tag + "s" + std::to_string(i),
                            Json{{"lst", Json::array({Json{{"ah", "（2024）京01民终" + std::to_string(500 + i) + "号"},
                                                           {"pjjg", "撤销原判，发回重审"}, {"ahs", first_no},
                                                           {"fxgc", "本院认为，原审认定事实不清。"}}})}});
            fake.set_detail("/rh_case_details", "id:" + tag + "f" + std::to_string(i),
                            Json{{"lst", Json::array({Json{{"ah", first_no},
                                                           {"judge", Json::array({Json{{"role", "审判员"}, {"name", "王某"}}})}}})}});
        }
        fake.set_data("/rh_ptal_search", rows);
        const Json args{{"judge_name", "王某"}, {"trial_court", "北京市海淀区人民法院"},
                        {"cause", "民间借贷纠纷" + std::to_string(round)}, {"appellate_court", "北京市第一中级人民法院"},
                        {"mode", "run"}, {"budget_credits", 5000}, {"same_court_peers", false}};
        const std::size_t before = fake.seen().size();
        auto start = std::chrono::steady_clock::now();
        auto out = tools[0]->call(args, ctx);
        road.push_back(bench::ms_since(start));
        ASSERT_TRUE(out) << out.error().text();
        const auto seen = fake.seen();
        std::vector<bench::BarePost> sent;
        for (std::size_t i = before; i < seen.size(); ++i) sent.push_back({seen[i].path, seen[i].body});
        if (round == 0) std::printf("calls per run: %zu\n", sent.size());

        if (!sql) {
            sql.emplace(scalar("SELECT file FROM pragma_database_list WHERE name = 'main'"));
            // The road's own event texts, so the rows are as long as its.
            const std::string started_detail = scalar(
                "SELECT detail_json FROM connector_audit_events WHERE event_type = 'started' ORDER BY id DESC LIMIT 1");
            const std::string terminal_detail = scalar(
                "SELECT detail_json FROM connector_audit_events WHERE event_type = 'terminal_persisted' "
                "ORDER BY id DESC LIMIT 1");
            ASSERT_FALSE(started_detail.empty());
            ASSERT_FALSE(terminal_detail.empty());
            ledger.emplace(*sql, run_id, session_id, run->turn_id, started_detail, terminal_detail);
            const std::string authorized_detail = scalar(
                "SELECT detail_json FROM connector_audit_events WHERE event_type = 'authorized' ORDER BY id DESC "
                "LIMIT 1");
            ASSERT_FALSE(authorized_detail.empty());
            const std::string tool = scalar(
                "SELECT json_extract(detail_json, '$.projection.tool_id') FROM connector_audit_events "
                "WHERE event_type = 'authorized' ORDER BY id DESC LIMIT 1");
            const bool counted = scalar("SELECT COALESCE(SUM(api_calls), 0) FROM yuandian_credits_monthly") != "0";
            ledger->set_paid_call(authorized_detail, tool, counted);
            std::printf("reservations per run: %s; the road's month counter %s its calls\n",
                        scalar("SELECT COUNT(*) FROM connector_cost_records WHERE id LIKE '%:reservation'").c_str(),
                        counted ? "counts" : "does not count");
        }
        bare.push_back(bench::bare_posts(sent, false, fake.port(), [&](bool answered) {
            if (answered) ledger->succeeded(core::new_uuid_v4());
        }));
        ASSERT_GE(bare.back(), 0);
        same_work.push_back(bench::bare_posts(sent, true, fake.port(), ledger->around_each_call()));
        ASSERT_GE(same_work.back(), 0);
        whole.push_back(bench::bare_posts(sent, true, fake.port(), ledger->around_each_paid_call()));
        ASSERT_GE(whole.back(), 0);
    }
    const double ours = bench::median(road), base = bench::median(bare), same = bench::median(same_work),
                 paid = bench::median(whole);
    std::printf("judge trace road: a trial-judge run  ours %.1f ms  bare keep-alive POSTs with a durable row each %.1f ms  "
                "ratio %.2fx (goal <= 1.5x)\n",
                ours, base, ours / base);
    std::printf("  beside it, the ledger's own durable work bare: a new connection each, the started rows committed "
                "before the send and the terminal rows after: %.1f ms  ratio %.2fx\n",
                same, ours / same);
    std::printf("  and a paid call's whole ledger bare: authorize and reserve committed without their own flush, "
                "then the durable started and terminal commits: %.1f ms  ratio %.2fx\n",
                paid, ours / paid);
}

}  // namespace
}  // namespace qm::judge_appeals
