// The law database's keyword search on a generated file of 300,000
// articles, against the same questions asked of SQLite directly:
//   - the capped search through the request road (open the file, search,
//     close) for phrases the full-text index answers, against a bare
//     read-only open, an FTS5 phrase MATCH ordered by bm25 with LIMIT 20 and
//     a close; goal at most 1.5x;
//   - the substring level (two-character terms, which have no phrase), also
//     through the request road, against a bare open, a LIKE scan of the
//     article texts ordered by length with LIMIT 20 and a close; goal at
//     most 1.2x.
// The two sides alternate which goes first in every round; each figure is
// the median of the rounds after one warm-up round. The file is generated
// in the benchmark's own temporary folder and removed at the end.
// Usage: qm_law_search_ratio [rounds]   (default 11)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "law/law_db/connection.h"
#include "law/law_db/location.h"
#include "law/law_db/search.h"
#include "law_corpus_seed.h"
#include "law_db_builder.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// The request road: open (the index verdict is kept per file), search, close.
double road(const std::string& path, const std::string& query) {
    const auto start = Clock::now();
    auto db = law_db::open_law_file(path);
    if (!db) die(db.error().message());
    auto found = law_db::search_capped(**db, query, law_db::LawSearchOptions{}, 20);
    if (!found) die(found.error().message());
    law_db::close_law_db(std::move(*db));
    return ms_since(start);
}

double bare(const std::string& path, const std::string& sql, const std::vector<std::string>& binds) {
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    for (size_t i = 0; i < binds.size(); ++i) {
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (rows == 0) die("the bare query found nothing: " + sql);
    return ms_since(start);
}

struct Figures {
    std::vector<double> ours, theirs;
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
    const fs::path dir = bench::make_temp_dir("law");
    std::printf("generating %d articles…\n", bench::kLaws * bench::kArticlesPerLaw);
    const auto gen_start = Clock::now();
    const std::string path = bench::generate_law_corpus(dir);
    std::printf("generated in %.0f ms (%.1f MiB)\n", ms_since(gen_start),
                static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0));

    const std::vector<std::string> phrases = {"违约金过分高于", "不可抗力的影响", "个人信息", "建设工程合同"};
    const std::vector<std::string> pairs = {"租赁", "监护"};
    const std::string fts_sql =
        "SELECT a.id, a.law_name, a.article_number, a.content FROM law_articles_fts JOIN law_articles a ON a.id = "
        "law_articles_fts.rowid WHERE law_articles_fts MATCH ? ORDER BY bm25(law_articles_fts) LIMIT 20";
    const std::string like_sql =
        "SELECT a.id, a.law_name, a.article_number, a.content FROM law_articles a WHERE a.content LIKE ? ESCAPE '\\' "
        "ORDER BY LENGTH(a.content) ASC LIMIT 20";

    Figures fts, like;
    for (int r = 0; r <= rounds; ++r) {
        const bool ours_first = r % 2 == 0;
        double o = 0, t = 0, lo = 0, lt = 0;
        for (const auto& q : phrases) {
            const std::string phrase = "\"" + q + "\"";
            if (ours_first) {
                o += road(path, q);
                t += bare(path, fts_sql, {phrase});
            } else {
                t += bare(path, fts_sql, {phrase});
                o += road(path, q);
            }
        }
        for (const auto& q : pairs) {
            const std::string pattern = "%" + q + "%";
            if (ours_first) {
                lo += road(path, q);
                lt += bare(path, like_sql, {pattern});
            } else {
                lt += bare(path, like_sql, {pattern});
                lo += road(path, q);
            }
        }
        if (r == 0) continue;  // warm-up
        fts.ours.push_back(o);
        fts.theirs.push_back(t);
        like.ours.push_back(lo);
        like.theirs.push_back(lt);
    }
    const double fo = median(fts.ours), ft = median(fts.theirs), lo = median(like.ours), lt = median(like.theirs);
    std::printf("phrase search, %zu queries: request road %.2f ms, bare FTS5 %.2f ms, ratio %.2fx (goal <= 1.5x)\n",
                phrases.size(), fo, ft, fo / ft);
    std::printf("substring level, %zu queries: request road %.2f ms, bare LIKE scan %.2f ms, ratio %.2fx (goal <= 1.2x)\n",
                pairs.size(), lo, lt, lo / lt);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
