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
#include "law_db/connection.h"
#include "law_db/location.h"
#include "law_db/search.h"
#include "law_db_builder.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int kLaws = 300;
constexpr int kArticlesPerLaw = 1'000;

const std::vector<std::string> kClauses = {
    "当事人应当按照约定全面履行自己的义务",   "当事人一方不履行合同义务的应当承担违约责任",
    "约定的违约金过分高于造成的损失的可以请求适当减少", "因不可抗力不能履行合同的根据不可抗力的影响部分或者全部免除责任",
    "用人单位应当依法建立和完善劳动规章制度",   "劳动者享有平等就业和选择职业的权利",
    "公司股东应当遵守法律行政法规和公司章程",   "债权人可以请求人民法院撤销债务人的行为",
    "行政机关应当依照法定权限和程序行使职权",   "人民法院审理案件应当以事实为根据以法律为准绳",
    "国家保护自然人的个人信息",                 "物权的设立变更转让和消灭应当依照法律规定登记",
    "出租人应当按照约定将租赁物交付承租人",     "借款人应当按照约定的期限返还借款",
    "保证人与债权人可以约定保证的方式",         "监护人应当按照最有利于被监护人的原则履行监护职责",
    "经营者不得利用技术手段妨碍其他经营者合法提供的网络产品",
    "生产者应当对其生产的产品质量负责",         "承揽人应当按照定作人的要求完成工作",
    "建设工程合同应当采用书面形式",
};

std::string article_text(int i) {
    std::string out;
    const size_t n = kClauses.size();
    for (int k = 0; k < 3 + i % 3; ++k) {
        out += kClauses[(static_cast<size_t>(i) * 7 + static_cast<size_t>(k) * 13 + static_cast<size_t>(i / 97)) % n];
        out += k % 2 ? "。" : "，";
    }
    out += "本条适用于第" + std::to_string(i % 977) + "类情形。";
    return out;
}

std::string generate(const fs::path& dir) {
    std::vector<law_builder::StatuteVersion> versions;
    int serial = 0;
    for (int l = 0; l < kLaws; ++l) {
        law_builder::StatuteVersion v;
        v.law_name = "中华人民共和国生成法第" + std::to_string(l + 1) + "号";
        v.law_type = l % 10 == 0 ? "司法解释" : "法律";
        v.publish_date = "2020-01-01";
        v.effective_date = "2020-06-01";
        v.status = l % 7 == 0 ? "已废止" : "现行有效";
        for (int a = 1; a <= kArticlesPerLaw; ++a) {
            law_builder::StatuteArticle art;
            art.number = "第" + std::to_string(a) + "条";
            art.number_num = a;
            art.chapter = "第" + std::to_string(a / 50 + 1) + "章";
            art.content = article_text(serial++);
            v.articles.push_back(std::move(art));
        }
        versions.push_back(std::move(v));
    }
    const fs::path out = dir / "law_data.db";
    if (auto w = law_builder::write_law_db(out, {"bench-1", "2024-01-01", "2024-01-02"}, versions); !w) die(w.error());
    return out.string();
}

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
    std::printf("generating %d articles…\n", kLaws * kArticlesPerLaw);
    const auto gen_start = Clock::now();
    const std::string path = generate(dir);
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
