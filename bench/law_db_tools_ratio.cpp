// The agent's keyword search of the law database, law_db_search, on a
// generated file of 60,000 articles, against the full-text queries it runs
// asked of SQLite directly:
//   - ours: the tool call as a standalone run mounts it (the tool set built
//     for the local file, the knowledge base's 同义词.md giving the jargon
//     query four phrasings), from the arguments to the compact result: it
//     reads the glossary, opens the file, runs the query and each phrasing
//     as a full-text phrase ordered by bm25, merges the hits and closes;
//   - bare: a read-only open, the same five MATCH statements (the tool's
//     own columns, current-only condition, bm25 order and LIMIT 10), every
//     row's columns read, and a close.
// The two sides alternate which goes first in every round; each figure is
// the median of the rounds after one warm-up round; goal at most 1.5x. The
// file and the knowledge base live in the benchmark's own temporary folder,
// removed at the end.
// Usage: qm_law_db_tools_ratio [rounds]   (default 21)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"
#include "law_corpus_seed.h"
#include "law_db_builder.h"
#include "tools/law_db_tools/research_tools.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
using core::Json;

constexpr int kBenchLaws = 60;
constexpr int kLimit = 10;
const std::string kQuery = "砍头息";
const std::vector<std::string> kPhrasings = {"预先在本金中扣除利息", "利息预先在本金中扣除", "按照实际借款数额返还借款",
                                             "实际出借的金额认定为本金"};

// The shared clauses and five about loans, so that the query and each of
// its phrasings are found as phrases in several thousand articles.
std::vector<std::string> clauses() {
    std::vector<std::string> out = bench::kClauses;
    out.push_back("出借人不得预先在本金中扣除利息");
    out.push_back("利息预先在本金中扣除的应当按照实际借款数额返还借款并计算利息");
    out.push_back("人民法院应当将实际出借的金额认定为本金");
    out.push_back("民间借贷中收取砍头息的部分不受保护");
    out.push_back("借款合同对支付利息没有约定的视为没有利息");
    return out;
}

// The tool's phrase statement, written out as a client of the file would.
const char* const kBareSql =
    "SELECT a.id, a.law_name, a.law_type_label, a.article_number, a.article_number_num, a.article_suffix, a.chapter, "
    "a.section, a.content, a.publish_date, a.effective_date, a.status, a.repeal_date, a.repeal_reason, a.replaced_by, "
    "a.version_id, v.status AS version_status, bm25(law_articles_fts) AS rank FROM law_articles_fts JOIN law_articles a "
    "ON a.id = law_articles_fts.rowid LEFT JOIN law_versions v ON v.id = a.version_id WHERE law_articles_fts MATCH ? "
    "AND (a.status IS NULL OR a.status != 'repealed') AND (v.status IS NULL OR v.status != 'superseded') "
    "ORDER BY rank LIMIT ?";

double bare(const std::string& path, const std::vector<std::string>& phrases) {
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    std::size_t bytes = 0;
    for (const auto& p : phrases) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, kBareSql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        const std::string phrase = "\"" + p + "\"";
        sqlite3_bind_text(stmt, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, kLimit);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                sqlite3_column_text(stmt, c);
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            }
        }
        sqlite3_finalize(stmt);
        if (rows == 0) die("the bare query found nothing: " + phrase);
    }
    sqlite3_close(db);
    if (bytes == 0) die("the bare queries read nothing");
    return ms_since(start);
}

// The result a model reads, checked once: every phrasing added and searched.
void check_result(const std::string& content) {
    auto r = core::parse_json(content);
    if (!r) die("the tool's result is no JSON");
    const Json& j = *r;
    if (j.value("match_level", "") != "fts" || j.value("glossary_match_level", "") != "fts")
        die("the searches were not full-text phrase hits: " + content.substr(0, 400));
    if (!j.contains("glossary_expansions") || j["glossary_expansions"].size() != 1 ||
        j["glossary_expansions"][0]["to"].get<std::vector<std::string>>() != kPhrasings)
        die("the glossary did not give the four phrasings: " + content.substr(0, 400));
    if (j.contains("glossary_skipped")) die("a phrasing's search was skipped");
    if (j.value("count", 0) != kLimit) die("the tool found too few hits");
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const fs::path dir = bench::make_temp_dir("lawtools");
    std::printf("generating %d articles…\n", kBenchLaws * bench::kArticlesPerLaw);
    const auto gen_start = Clock::now();
    const std::string path = bench::generate_law_corpus(dir, kBenchLaws, clauses());
    std::printf("generated in %.0f ms (%.1f MiB)\n", ms_since(gen_start),
                static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0));

    const fs::path kb = dir / "kb";
    fs::create_directories(kb / "wiki" / "glossary");
    std::string line = kQuery + " => ";
    for (std::size_t i = 0; i < kPhrasings.size(); ++i) line += (i ? "；" : "") + kPhrasings[i];
    if (auto w = core::atomic_replace_file(kb / "wiki" / "glossary" / "同义词.md", line + " ## 借贷\r\n"); !w)
        die("cannot write the glossary file");

    auto tools = law_db_tools::register_law_db_tools(law_source::LocalChoice{path},
                                                     std::make_shared<citation_receipts::CitationReceiptRegistry>(), kb);
    const host_tools::HostTool* search = host_tools::find_tool_by_name(tools, "law_db_search");
    if (!search) die("law_db_search is not in the tool set");
    const Json args{{"query", kQuery}};
    const host_tools::ToolCallContext context;
    std::vector<std::string> phrases{kQuery};
    phrases.insert(phrases.end(), kPhrasings.begin(), kPhrasings.end());

    const auto ours = [&](bool check) {
        const auto start = Clock::now();
        auto out = search->call(args, context);
        const double ms = ms_since(start);
        if (!out) die("law_db_search failed: " + out.error().text());
        if (check) check_result(out->content);
        return ms;
    };

    // The warm-up call's answer is checked; the timed ones are not.
    bool first = true;
    const auto samples = bench::alternate(
        rounds,
        [&] {
            const double ms = ours(first);
            first = false;
            return ms;
        },
        [&] { return bare(path, phrases); });
    const double mo = median(samples.ours), to = median(samples.bare);
    std::printf("law_db_search with %zu glossary phrasings, %zu full-text queries: tool call %.2f ms, bare FTS5 bm25 "
                "%.2f ms, ratio %.2fx (goal <= 1.5x)\n",
                kPhrasings.size(), phrases.size(), mo, to, mo / to);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
