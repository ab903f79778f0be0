// The bid radar's notice listing (bid_radar_list_page's read: the filter's
// statement and the rows as JSON) over 50,000 notices, against the same
// SELECT with the same values on a bare SQLite connection to the same file,
// each row's columns read as text. Three filters: a region, a search word,
// open deadlines. Medians of repeated reads after one warm-up, one run.
// Goal: at most 1.5× the bare read.
// Usage: qm_bid_radar_list_ratio [notices [reads]]   (default 50000, 15)
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "bare_sqlite.h"
#include "bench_home.h"
#include "bench_support.h"
#include "enforcement/bid_radar/store.h"
#include "foundation/core/time.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using bench::die;
using bench::median;
using bench::ms_since;

// Fills a new bench database with made-up notices over a bare connection, then times the listing
// and the bare read in turn for each filter. Both sides share one query, one `now` and one row
// limit, and the bare side runs the SQL and values that notice_list_statement gives for them. The
// database must be opened first, because the seeding inserts into a table it does not create. The
// seeding is committed before the read-only connection opens. The worst ratio of the filters
// decides the exit status.
void seed(const std::string& path, int notices) {
    sqlite3* db = bench::open_bare_connection(path, SQLITE_OPEN_READWRITE);
    // One transaction holds all the inserts, as SQLite would otherwise commit after each row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO bid_notices (id, source_id, source_url, title, published_at, raw_hash, "
                           "matched_keywords, first_seen_at, last_seen_at, purchaser_name, region, notice_type, "
                           "budget_amount_cents, bid_deadline) VALUES (?, ?, ?, ?, ?, ?, '[\"法律\"]', ?, ?, ?, ?, ?, ?, ?)",
                           -1, &st, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    static const char* kRegions[] = {"北京市", "江苏省南京市", "上海市", "广东省深圳市", "浙江省杭州市", "北京市朝阳区"};
    static const char* kSources[] = {"ggzy", "jsggzy", "zcy-sh", "ccgp", "cebpub", "sinopec"};
    for (int i = 0; i < notices; ++i) {
        const std::string id = "n" + std::to_string(i);
        // Titles with 法律 fall on i = 0, 7, 14 and so on, which makes 7,143 of 50,000 notices.
        const std::string title =
            (i % 7 == 0 ? "某市司法局法律顾问服务项目" : "办公设备采购项目") + std::to_string(i);
        // The day stays within 1 to 28, so it exists in every month: i = 30 gives 2026-07-03.
        const std::string published = fmt::format("2026-{:02}-{:02}T09:00:00+08:00", 1 + i % 12, 1 + i % 28);
        const std::string deadline = fmt::format("2027-{:02}-{:02}T09:30:00+08:00", 1 + i % 12, 1 + i % 28);
        const std::string url = "https://example.test/" + id;
        int k = 1;
        // The order here must follow the placeholders: these eleven texts take parameters 1 to 11,
        // which leaves 12 for the budget and 13 for the deadline. SQLite has to copy the texts
        // (SQLITE_TRANSIENT), since this list is gone before the statement is stepped.
        for (const std::string& v : {id, std::string(kSources[i % 6]), url, title, published, id, published, published,
                                     std::string("某某单位") + std::to_string(i % 500), std::string(kRegions[i % 6]),
                                     std::string("招标公告")})
            sqlite3_bind_text(st, k++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, k++, 100'000 * (i % 900));
        // The NULL is bound explicitly because sqlite3_reset keeps old bindings; without it,
        // notice 3 would carry the deadline of notice 2.
        if (i % 3 == 0) sqlite3_bind_null(st, k++);
        else sqlite3_bind_text(st, k++, deadline.c_str(), static_cast<int>(deadline.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(st);
    }
    // The statement is finalized before the close, which SQLite refuses while a statement is still
    // open.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The time covers preparing, binding, stepping and finalizing, so no work is carried over from one
// read to the next.
double bare_read(sqlite3* db, const bid_radar::NoticeListStatement& s, size_t* rows) {
    const auto start = Clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, s.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    for (size_t i = 0; i < s.args.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The type held by the argument picks the bind call. What is neither a string nor
                // a 64-bit integer goes to the double branch, so a new alternative in the variant
                // needs a look here.
                if constexpr (std::is_same_v<T, std::string>)
                    sqlite3_bind_text(st, index, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    sqlite3_bind_int64(st, index, v);
                else
                    sqlite3_bind_double(st, index, v);
            },
            s.args[i]);
    }
    size_t n = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++n;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            // The text is fetched before its size, so that sqlite3_column_bytes gives the length
            // of the text form of a number too. A NULL column gives a null pointer and adds
            // nothing.
            const unsigned char* t = sqlite3_column_text(st, c);
            if (t) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
        }
    }
    sqlite3_finalize(st);
    // The bytes are read so the bare side touches every value too.
    if (bytes == 0 && n > 0) die("no column text was read");
    *rows = n;
    return ms_since(start);
}

int run(int argc, char** argv) {
    const int notices = argc > 1 ? std::atoi(argv[1]) : 50'000;
    const int reads = argc > 2 ? std::atoi(argv[2]) : 15;
    bench::BenchHome home;
    bench::open_bench_home(home, "bid-radar-list");
    seed(home.paths.database_path.string(), notices);
    sqlite3* bare = bench::open_bare_connection(home.paths.database_path.string(), SQLITE_OPEN_READONLY);
    // Taken once, so that the deadline filter cuts at the same moment in the statement and in the
    // listing.
    const auto now = core::system_clock_instance().now();

    struct Filter {
        const char* name;
        bid_radar::BidNoticeQuery query;
    };
    std::vector<Filter> filters(3);
    filters[0].name = "region 北京市";
    filters[0].query.regions = {"北京市"};
    filters[1].name = "search 法律";
    filters[1].query.search = "法律";
    filters[2].name = "open deadlines";
    filters[2].query.deadline_state = bid_radar::DeadlineState::Open;
    double worst = 0;
    for (auto& f : filters) {
        f.query.limit = 500;
        // Built outside the timed part: the bare side starts from finished SQL, while list_notices
        // starts from the query. The limit, `now` and the last argument must match those of the
        // list_notices call below.
        const auto statement = bid_radar::notice_list_statement(f.query, now, true);
        size_t bare_rows = 0;
        (void)bare_read(bare, statement, &bare_rows);
        std::vector<double> ours, theirs;
        size_t rows = 0;
        // Runs one round more than `reads` and drops round 0, so 15 reads give 15 samples a side.
        // Taking turns lets a slow spell of the machine fall on both sides.
        for (int i = 0; i <= reads; ++i) {
            const auto start = Clock::now();
            auto listed = bid_radar::list_notices(*home.database, f.query, now, true);
            const double ms = ms_since(start);
            if (!listed) die(listed.error().text());
            rows = listed->size();
            if (i > 0) ours.push_back(ms);
            const double b = bare_read(bare, statement, &bare_rows);
            if (i > 0) theirs.push_back(b);
        }
        // Compares the row counts of the last round, not the contents.
        if (rows != bare_rows) die("the two reads disagree on the rows");
        const double ratio = median(ours) / median(theirs);
        // One slow filter is enough to miss the goal: ratios of 1.2, 1.6 and 1.1 give 1.6 and exit
        // status 1.
        worst = std::max(worst, ratio);
        std::printf("%-16s rows=%zu  listing %.2f ms  bare %.2f ms  ratio %.2f\n", f.name, rows, median(ours),
                    median(theirs), ratio);
    }
    // Both the bare connection and the pool are closed before their folder is removed.
    sqlite3_close(bare);
    home.database.reset();
    std::error_code ec;
    std::filesystem::remove_all(home.home, ec);
    std::printf("worst ratio %.2f (goal <= 1.5)\n", worst);
    return worst <= 1.5 ? 0 : 1;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::run(argc, argv); }
