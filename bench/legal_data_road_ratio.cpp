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
// durably. Goal: at most 1.5x the fair baseline.
// Usage: qm_legal_data_road_ratio   (prints the medians of 5 rounds and the ratios)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "core/ids.h"
#include "connector_road/road_test_support.h"

namespace qm::connector_road {
namespace {

constexpr int kCalls = 200;
constexpr int kRounds = 5;

// The bare baseline: each body POSTed whole and its answer read by its
// Content-Length, over one keep-alive connection, or over a new connection
// for each (the road never sends a paid call over a reused connection: a
// client may silently send it again when a reused connection turns out dead).
// `around`, when given, is called before each send (false) and after each
// answer is read (true). Returns the milliseconds taken, or -1 on a failure.
double bare_posts(const std::vector<std::string>& bodies, bool fresh_each, int port,
                  const std::function<void(bool answered)>& around = {}) {
    auto open = [port] {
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
        return fd;
    };
    int fd = fresh_each ? -1 : open();
    if (!fresh_each && fd < 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    std::string pending;
    for (const auto& body : bodies) {
        if (around) around(false);
        if (fresh_each) {
            fd = open();
            if (fd < 0) return -1;
            pending.clear();
        }
        const std::string request = "POST /rh_ft_search HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: yd-bench-key-0001\r\n"
                                    "accept: application/json;charset=UTF-8\r\ncontent-type: application/json\r\n"
                                    "content-length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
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
                    if (pending.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
                    pending.erase(0, head_end + 4 + length);
                    break;
                }
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return -1;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        if (fresh_each) ::close(fd);
        if (around) around(true);
    }
    const double ms = bench::ms_since(start);
    if (!fresh_each) ::close(fd);
    return ms;
}

class LegalDataRoadRatio : public testing::RoadTest {};

TEST_F(LegalDataRoadRatio, WholeRoadAgainstBarePosts) {
    fake.add_key("yd-bench-key-0001", {1'000'000'000, 100, qm::testing::FakeYuandian::KeyState::ok});
    credentials::ConnectorKeySave save;
    save.provider_or_connector_id = "connector.yuandian";
    save.secret = credentials::testing::secret_of("yd-bench-key-0001");
    save.mark_valid = true;
    ASSERT_TRUE(credentials::save_connector_key_into_slot(*broker, database(), std::move(save)));

    std::vector<double> road, bare, fresh, fair;
    int serial = 0;
    std::optional<bench::BareSqlite> sql;
    std::string started_detail, terminal_detail;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> bodies;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
            const std::string keyword = "违约责任" + std::to_string(++serial);
            auto r = call("search_laws", Json{{"keyword", keyword}});
            ASSERT_TRUE(r) << r.error().text();
        }
        road.push_back(bench::ms_since(start));
        const auto seen = fake.seen();
        for (std::size_t i = seen.size() - kCalls; i < seen.size(); ++i) bodies.push_back(seen[i].body);

        bare.push_back(bare_posts(bodies, false, fake.port()));
        ASSERT_GE(bare.back(), 0);
        fresh.push_back(bare_posts(bodies, true, fake.port()));
        ASSERT_GE(fresh.back(), 0);

        if (!sql) {
            sql.emplace(scalar("SELECT file FROM pragma_database_list WHERE name = 'main'"));
            // The road's own event texts, so the rows are as long as its.
            started_detail = scalar(
                "SELECT detail_json FROM connector_audit_events WHERE event_type = 'started' ORDER BY id DESC LIMIT 1");
            terminal_detail = scalar(
                "SELECT detail_json FROM connector_audit_events WHERE event_type = 'terminal_persisted' "
                "ORDER BY id DESC LIMIT 1");
            ASSERT_FALSE(started_detail.empty());
            ASSERT_FALSE(terminal_detail.empty());
        }
        std::string id;
        const std::string at = "2026-03-10T09:00:00Z";
        fair.push_back(bare_posts(bodies, true, fake.port(), [&](bool answered) {
            if (!answered) {
                id = core::new_uuid_v4();
                sql->exec("BEGIN IMMEDIATE");
                sql->run("INSERT INTO connector_invocations(id, run_id, session_id, turn_id, tool_call_id, "
                         "connector_id, state, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 'running', ?, ?)",
                         {id, run_id, session_id, run->turn_id, id, "connector.yuandian", at, at});
                sql->run("INSERT INTO connector_audit_events(connector_invocation_id, event_type, schema_version, "
                         "detail_json, occurred_at) VALUES(?, 'started', 1, ?, ?)",
                         {id, started_detail, at});
                sql->exec("COMMIT");
            } else {
                sql->exec("BEGIN IMMEDIATE");
                sql->run("UPDATE connector_invocations SET state = 'succeeded', updated_at = ? WHERE id = ? AND "
                         "state = 'running'",
                         {at, id});
                const std::string cost = id + ":terminal";
                sql->run("INSERT INTO connector_cost_records(id, connector_invocation_id, metering_kind, "
                         "reserved_units, actual_units, recorded_at) VALUES(?, ?, 'discrete_credit', 1, 1, ?)",
                         {cost, id, at});
                sql->run("INSERT INTO connector_audit_events(connector_invocation_id, event_type, schema_version, "
                         "detail_json, occurred_at) VALUES(?, 'terminal_persisted', 1, ?, ?)",
                         {id, terminal_detail, at});
                sql->exec("COMMIT");
            }
        }));
        ASSERT_GE(fair.back(), 0);
    }
    const double ours = bench::median(road), base = bench::median(bare), per_call = bench::median(fresh),
                 same_work = bench::median(fair);
    std::printf("legal-data road: %d search_laws  ours %.1f ms  bare keep-alive POSTs %.1f ms  ratio %.2fx\n", kCalls,
                ours, base, ours / base);
    std::printf("  against bare POSTs on a new connection each, as the road sends a paid call: %.1f ms  ratio %.2fx\n",
                per_call, ours / per_call);
    std::printf("  fair: a new connection each plus the started and terminal rows in two durable commits: %.1f ms  "
                "ratio %.2fx (goal <= 1.5x)\n",
                same_work, ours / same_work);
}

}  // namespace
}  // namespace qm::connector_road
