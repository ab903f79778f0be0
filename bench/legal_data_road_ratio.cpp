// 200 sequential search_laws calls through the whole legal-data road (call
// key, credential slot and lease, credit budget, the invocation ledger's
// authorize, reserve, start and settle on the business database, the send
// to the loopback service, the execution summary and the result shaping),
// against 200 bare POSTs of the same bodies to the same fake over one
// keep-alive connection (and, beside it, over a new connection each), in one
// run. Every call has its own keyword, so none is answered from memory.
// The fair baseline does, per call, the work the road may not leave out,
// bare: the started rows (the invocation and its started event) committed
// durably on a bare SQLite connection to the same database (same schema,
// triggers and pragmas), the POST on a new connection, then the terminal
// rows (the state, the cost record and the terminal event) committed
// durably. Goal: at most 1.5x the fair baseline. Beside it, a paid call's
// whole ledger bare: before the send also the authorize transaction (the run
// read, the duplicate check, the invocation and its authorized event) and the
// reserve transaction (the invocation found, the duplicate check, the month's
// open reservations and counter, the reservation row), each committed without
// its own flush as the road commits them, then the started step's flushed
// commit; after the answer the terminal rows with the reservation check (and
// the month's counter when the road counted its calls there).
// Usage: qm_legal_data_road_ratio   (prints the medians of 5 rounds and the ratios)
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bare_ledger_rows.h"
#include "bare_posts.h"
#include "bare_sqlite.h"
#include "bench_support.h"
#include "foundation/core/ids.h"
#include "tools/connector_road/road_test_support.h"

namespace qm::connector_road {
namespace {

constexpr int kCalls = 200;
constexpr int kRounds = 5;

// The road never sends a paid call over a reused connection (a client may
// silently send it again when a reused connection turns out dead), so the
// bare side is also timed with a new connection for each.
class LegalDataRoadRatio : public testing::RoadTest {};

TEST_F(LegalDataRoadRatio, WholeRoadAgainstBarePosts) {
    add_key("yd-bench-key-0001");
    fake.add_key("yd-bench-key-0001", {1'000'000'000, 100, qm::testing::FakeYuandian::KeyState::ok});

    std::vector<double> road, bare, fresh, fair, whole;
    int serial = 0;
    std::optional<bench::BareSqlite> sql;
    std::optional<bench::BareLedgerRows> ledger;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<bench::BarePost> bodies;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
            const std::string keyword = "违约责任" + std::to_string(++serial);
            auto r = call("search_laws", Json{{"keyword", keyword}});
            ASSERT_TRUE(r) << r.error().text();
        }
        road.push_back(bench::ms_since(start));
        const auto seen = fake.seen();
        for (std::size_t i = seen.size() - kCalls; i < seen.size(); ++i) bodies.push_back({seen[i].path, seen[i].body});

        bare.push_back(bench::bare_posts(bodies, false, fake.port()));
        ASSERT_GE(bare.back(), 0);
        fresh.push_back(bench::bare_posts(bodies, true, fake.port()));
        ASSERT_GE(fresh.back(), 0);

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
            const bool counted = scalar("SELECT COALESCE(SUM(api_calls), 0) FROM yuandian_credits_monthly") != "0";
            const std::string tool = scalar(
                "SELECT json_extract(detail_json, '$.projection.tool_id') FROM connector_audit_events "
                "WHERE event_type = 'authorized' ORDER BY id DESC LIMIT 1");
            ledger->set_paid_call(authorized_detail, tool, counted);
            std::printf("the road's month counter %s its calls\n", counted ? "counts" : "does not count");
        }
        fair.push_back(bench::bare_posts(bodies, true, fake.port(), ledger->around_each_call()));
        ASSERT_GE(fair.back(), 0);
        whole.push_back(bench::bare_posts(bodies, true, fake.port(), ledger->around_each_paid_call()));
        ASSERT_GE(whole.back(), 0);
    }
    const double ours = bench::median(road), base = bench::median(bare), per_call = bench::median(fresh),
                 same_work = bench::median(fair), paid = bench::median(whole);
    std::printf("legal-data road: %d search_laws  ours %.1f ms  bare keep-alive POSTs %.1f ms  ratio %.2fx\n", kCalls,
                ours, base, ours / base);
    std::printf("  against bare POSTs on a new connection each, as the road sends a paid call: %.1f ms  ratio %.2fx\n",
                per_call, ours / per_call);
    std::printf("  fair: a new connection each plus the started and terminal rows in two durable commits: %.1f ms  "
                "ratio %.2fx (goal <= 1.5x)\n",
                same_work, ours / same_work);
    std::printf("  fair, a paid call's whole ledger: authorize and reserve committed without their own flush, then "
                "the durable started and terminal commits: %.1f ms  ratio %.2fx\n",
                paid, ours / paid);
}

}  // namespace
}  // namespace qm::connector_road
