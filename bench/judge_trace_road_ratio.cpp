// A scripted trial-judge run of trace_judge_appeals through the whole
// legal-data road (about 40 paid calls: the first-instance list, two
// second-instance routes, then a second-instance and a first-instance detail
// for each of 20 matched appeals), against the same requests sent bare to the
// same fake over one keep-alive connection, each followed by one immediate-
// transaction insert of a ledger-sized row on a bare SQLite connection to the
// same database, in one run. Each round traces a new cause with new document
// ids, so nothing is answered from memory. Goal: at most 1.5x.
// Usage: qm_judge_trace_road_ratio   (prints the medians of 5 rounds and the ratio)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "connector_road/road_test_support.h"
#include "core/ids.h"
#include "judge_appeals/judge_appeals.h"

namespace qm::judge_appeals {
namespace {

constexpr int kMatched = 20;
constexpr int kRounds = 5;

struct Sent {
    std::string path, body;
};

// Each request POSTed whole over one keep-alive connection and its answer read
// by its Content-Length; `after` runs after each answer. Milliseconds, or -1.
double bare_posts(const std::vector<Sent>& sent, int port, const std::function<void()>& after) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    std::string pending;
    for (const auto& s : sent) {
        const std::string request = "POST " + s.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: yd-bench-key-0001\r\n"
                                    "accept: application/json;charset=UTF-8\r\ncontent-type: application/json\r\n"
                                    "content-length: " + std::to_string(s.body.size()) + "\r\n\r\n" + s.body;
        if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return -1;
        for (;;) {
            const auto head_end = pending.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string head = pending.substr(0, head_end);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto at = head.find("content-length: ");
                if (at == std::string::npos) return -1;
                const std::size_t length = std::stoul(head.substr(at + 16));
                if (pending.size() >= head_end + 4 + length) {
                    pending.erase(0, head_end + 4 + length);
                    break;
                }
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return -1;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        after();
    }
    const double ms = bench::ms_since(start);
    ::close(fd);
    return ms;
}

class JudgeTraceRoadRatio : public connector_road::testing::RoadTest {};

TEST_F(JudgeTraceRoadRatio, ScriptedTrialJudgeRunAgainstBarePosts) {
    fake.add_key("yd-bench-key-0001", {1'000'000'000, 100, qm::testing::FakeYuandian::KeyState::ok});
    credentials::ConnectorKeySave save;
    save.provider_or_connector_id = "connector.yuandian";
    save.secret = credentials::testing::secret_of("yd-bench-key-0001");
    save.mark_valid = true;
    ASSERT_TRUE(credentials::save_connector_key_into_slot(*broker, database(), std::move(save)));
    connector_road::RunBinding in_case = *run;
    in_case.scope = connector_calls::CaseScope{space, workspace, "case-1"};
    auto tools = judge_reference_tool_set(in_case, road_host_over(registry, false));
    ASSERT_EQ(tools.size(), 1u);
    host_tools::ToolCallContext ctx;
    ctx.case_id = "case-1";

    std::vector<double> road, bare;
    std::optional<bench::BareSqlite> sql;
    std::string row_detail;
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
        std::vector<Sent> sent;
        for (std::size_t i = before; i < seen.size(); ++i) sent.push_back({seen[i].path, seen[i].body});
        if (round == 0) std::printf("calls per run: %zu\n", sent.size());

        if (!sql) {
            sql.emplace(scalar("SELECT file FROM pragma_database_list WHERE name = 'main'"));
            row_detail = scalar(
                "SELECT detail_json FROM connector_audit_events WHERE event_type = 'terminal_persisted' "
                "ORDER BY id DESC LIMIT 1");
            ASSERT_FALSE(row_detail.empty());
        }
        const std::string at = "2026-03-10T09:00:00Z";
        bare.push_back(bare_posts(sent, fake.port(), [&] {
            const std::string id = core::new_uuid_v4();
            sql->exec("BEGIN IMMEDIATE");
            sql->run("INSERT INTO connector_invocations(id, run_id, session_id, turn_id, tool_call_id, connector_id, "
                     "state, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 'succeeded', ?, ?)",
                     {id, run_id, session_id, run->turn_id, id, "connector.yuandian", at, at});
            sql->run("INSERT INTO connector_audit_events(connector_invocation_id, event_type, schema_version, "
                     "detail_json, occurred_at) VALUES(?, 'terminal_persisted', 1, ?, ?)",
                     {id, row_detail, at});
            sql->exec("COMMIT");
        }));
        ASSERT_GE(bare.back(), 0);
    }
    const double ours = bench::median(road), base = bench::median(bare);
    std::printf("judge trace road: a trial-judge run  ours %.1f ms  bare keep-alive POSTs with a durable row each %.1f ms  "
                "ratio %.2fx (goal <= 1.5x)\n",
                ours, base, ours / base);
}

}  // namespace
}  // namespace qm::judge_appeals
