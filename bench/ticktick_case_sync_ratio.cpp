// One case to-do round that creates 200 TickTick tasks (caseSyncNow after
// 200 new to-dos), against the same 200 task bodies POSTed bare to the same
// loopback fake over one keep-alive connection, plus the 400 single-
// statement commits the round makes (a stamp and a baseline per to-do) run
// on a bare SQLite connection to the same database, in one run. Goal: at
// most 1.5x.
// Usage: qm_ticktick_case_sync_ratio   (prints the medians of 3 rounds and the ratio)
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "case/case_records/case_records_test_support.h"
#include "fakes/fake_ticktick.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick {
namespace {

constexpr int kTodos = 200;
constexpr int kRounds = 3;

class CaseSyncRatio : public case_records::testing::CaseRecordsFixture {};

TEST_F(CaseSyncRatio, TwoHundredCreatesAgainstBarePostsAndCommits) {
    qm::testing::FakeTickTick fake;
    TickTickServices s;
    s.setup.installation_id = "11111111-1111-4111-8111-111111111111";
    s.setup.ticktick_api_base = s.setup.dida365_api_base = fake.base();
    s.store.app_data_dir = [dir = dir_ / "app"]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    s.store.default_api_base = fake.base();
    s.database = db_.get();
    ASSERT_TRUE(dispatch_ticktick_action(s, "connectToken", core::Json{{"token", fake.token()}}));
    const std::string c = add_case("甲公司诉乙公司买卖合同纠纷");
    ASSERT_TRUE(dispatch_ticktick_action(s, "caseSyncEnable", core::Json()));

    std::vector<double> ours, bare;
    bench::BareSqlite sql(db_path_.string());
    sql.exec("CREATE TABLE IF NOT EXISTS bench_link_writes (id INTEGER PRIMARY KEY, note TEXT NOT NULL)");
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kTodos; ++i) {
            auto made = case_records::create_case_todo(
                pool(), scope,
                {"bench-" + std::to_string(round) + "-" + std::to_string(i), c, revision(c),
                 "第" + std::to_string(round) + "轮待办" + std::to_string(i), "2030-05-01", std::nullopt});
            ASSERT_TRUE(made);
        }
        const std::size_t before = fake.seen().size();
        auto start = std::chrono::steady_clock::now();
        auto synced = dispatch_ticktick_action(s, "caseSyncNow", core::Json());
        ours.push_back(bench::ms_since(start));
        ASSERT_TRUE(synced) << synced.error();
        std::vector<std::string> bodies;
        const auto seen = fake.seen();
        for (std::size_t i = before; i < seen.size(); ++i) {
            if (seen[i].method == "POST" && seen[i].path == "task") bodies.push_back(seen[i].body);
        }
        ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kTodos));

        httplib::Client client("127.0.0.1", std::stoi(fake.base().substr(fake.base().rfind(':') + 1)));
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        const httplib::Headers auth{{"Authorization", "Bearer " + fake.token()}};
        start = std::chrono::steady_clock::now();
        for (const auto& body : bodies) {
            auto r = client.Post("/open/v1/task", auth, body, "application/json");
            ASSERT_TRUE(r && r->status == 200);
            sql.run("INSERT INTO bench_link_writes(note) VALUES(?)", {"stamp"});
            sql.run("INSERT INTO bench_link_writes(note) VALUES(?)", {"baseline"});
        }
        bare.push_back(bench::ms_since(start));
    }
    const double a = bench::median(ours), b = bench::median(bare);
    std::printf("ticktick case sync: 200 creates  ours %.1f ms  bare POSTs with 400 commits %.1f ms  ratio %.2fx "
                "(goal <= 1.5x)\n",
                a, b, a / b);
}

}  // namespace
}  // namespace qm::ticktick
