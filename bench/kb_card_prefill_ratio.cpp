// The source-card prefill of a captured note against the least work that
// gives the same facts, one run each on the same files:
//   - ours: prefill_v5_kb_card's work on a 400 KB note under raw/notes that
//     cites 60 articles of a generated 50,000-article law file: the note
//     read through the knowledge base's path gate, its header read, the
//     mentions found and each looked up in the local law file (the legal-data
//     service is not asked);
//   - bare: the note read, one regular-expression scan for 《…》第…条, and 60
//     plain SQLite selects of the articles on the same file.
// Goal: at most 2x. The files live in the benchmark's own temporary folder,
// removed at the end.
// Usage: qm_kb_card_prefill_ratio
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "tools/kb_curate/kb_cards.h"
#include "law_corpus_seed.h"
#include "law/law_source/config.h"
#include "law/law_source/source.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int kBenchLaws = 50;  // 50,000 articles
constexpr int kCited = 60;
constexpr std::size_t kNoteBytes = 400 * 1024;

std::string law_name(int l) { return "中华人民共和国生成法第" + std::to_string(l) + "号"; }

std::string make_note() {
    std::string body = "# 生成的长文\n\n";
    const std::string filler = "当事人应当按照约定全面履行自己的义务，违约方应当承担相应责任。";
    int cited = 0;
    while (body.size() < kNoteBytes) {
        body += filler;
        if (cited < kCited && body.size() > static_cast<std::size_t>(cited + 1) * (kNoteBytes / (kCited + 1))) {
            body += "依《" + law_name(cited % kBenchLaws + 1) + "》第" + std::to_string(cited * 13 % 1000 + 1) + "条。\n";
            ++cited;
        }
    }
    return "---\ntitle: 生成的长文\nmaterial_kind: article\nsource_label: 参考观点\nwiki_status: pending_review\n"
           "account_name: 某某\n---\n" + body;
}

double ours(const fs::path& kb, const std::string& law_file, std::size_t& mentions) {
    kb_curate::CardFlowEnv env;
    env.kb_root = [kb]() -> std::optional<fs::path> { return kb; };
    env.lookup.legal_data = false;
    env.lookup.open_source = [law_file] { return law_source::open_law_source(law_source::LocalChoice{law_file}); };
    const auto start = Clock::now();
    auto out = kb_curate::prefill_kb_card(env, "raw/notes/长文.md");
    const double ms = ms_since(start);
    if (!out) die("prefill: " + out.error());
    mentions = (*out)["lawMentions"].size();
    std::size_t found = 0;
    for (const auto& m : (*out)["lawMentions"]) found += m["found"].get<bool>();
    if (found != mentions) die("not every cited article was found");
    return ms;
}

double bare(const fs::path& note_path, const std::string& law_file, std::size_t& mentions) {
    const auto start = Clock::now();
    std::ifstream in(note_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    static const std::regex pattern("《([^《》]+)》(第[0-9一二三四五六七八九十百千零〇两]+条)");
    std::vector<std::pair<std::string, std::string>> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.emplace_back((*it)[1].str(), (*it)[2].str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(law_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, law_name, article_number, content, effective_date, status FROM law_articles "
                               "WHERE law_name = ?1 AND article_number = ?2 LIMIT 1",
                           -1, &stmt, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    std::size_t hits = 0;
    for (const auto& [law, article] : found) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, law.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, article.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 3)) ++hits;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    const double ms = ms_since(start);
    if (hits != found.size()) die("bare: not every cited article was found");
    mentions = found.size();
    return ms;
}

}  // namespace
}  // namespace qm

int main() {
    using namespace qm;
    const fs::path dir = bench::make_temp_dir("kb_card_prefill");
    const std::string law_file = bench::generate_law_corpus(dir, kBenchLaws);
    const fs::path kb = dir / "kb";
    fs::create_directories(kb / "raw" / "notes");
    const fs::path note = kb / "raw" / "notes" / "长文.md";
    std::ofstream(note, std::ios::binary) << make_note();
    std::size_t ours_mentions = 0, bare_mentions = 0;
    const double bare_ms = bare(note, law_file, bare_mentions);
    const double ours_ms = ours(kb, law_file, ours_mentions);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ours_mentions != kCited || bare_mentions != kCited) die("the note should cite 60 articles");
    const double ratio = ours_ms / bare_ms;
    std::printf("kb_card_prefill: ours %.1f ms, bare %.1f ms, ratio %.2fx (goal <= 2x) %s\n", ours_ms, bare_ms, ratio,
                ratio <= 2.0 ? "ok" : "over");
    return 0;
}
