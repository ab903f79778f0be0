// The tidying plan for single-article legal-data caches on a generated base:
// 5,000 notes under raw/notes and 200 single-article caches with their raw
// answers, spread over 20 laws of which 10 are kept whole as notes (so half
// the caches reach the search of the whole base). Reports the median wall
// time of the plan after one warm-up. No goal: the figure is recorded.
// Usage: qm_kb_cache_tidy_plan [rounds [notes [caches]]]   (default 5, 5000, 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "foundation/core/json.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/cache_maintenance.h"
#include "law/local_kb/cache_tidy.h"
#include "law/local_kb/search.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// Creates missing folders first. The stream is a temporary, so the file is closed by the end of
// the statement.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// One function supplies the article's wording to the whole-law note, the cache page and the raw
// answer, so the three agree for the same law and number.
std::string article_text(int law, int n) { return fmt::format("第{}部法第{}条规定的内容，当事人应当依照约定履行义务。", law, n); }

void seed(const fs::path& root, int notes, int caches) {
    const char* topics[] = {"违约金", "合同解除", "保证期间", "不当得利", "格式条款", "诉讼时效", "定金罚则", "情势变更"};
    for (int i = 0; i < notes; ++i) {
        std::string body = fmt::format("---\ntitle: 笔记{}\n---\n\n# 笔记{}\n\n", i, i);
        // The topic shifts by one per paragraph and per note, so 20 paragraphs go through all
        // eight topics at least twice.
        for (int k = 0; k < 20; ++k) body += fmt::format("关于{}的讨论，第{}段。\n", topics[(i + k) % 8], k);
        put(root / "raw/notes" / fmt::format("研究笔记_{:05}.md", i), body);
    }
    const int laws = 20;
    // Integer division: 200 caches give 10 articles for each of 20 laws. A count that isn't a
    // multiple of 20 is rounded down, and one below 20 seeds no cache at all.
    const int per_law = caches / laws;
    // Only laws 0 to 9 get a whole-law note, while the cache loop below covers 0 to 19. That gap
    // is what leaves half the caches without one.
    for (int law = 0; law < laws / 2; ++law) {
        std::string whole = fmt::format("# 测试法{}\n\n法规 ID：R{}\n实施日期：2021-01-01\n\n", law, law);
        for (int n = 1; n <= per_law; ++n) whole += fmt::format("第{}条 {}\n\n", local_kb::kb_chinese_numeral(n), article_text(law, n));
        put(root / "raw/notes" / fmt::format("[元典法规] 测试法{}.md", law), whole);
    }
    const local_kb::KbLayout layout = local_kb::cache_layout_for_root(root);
    local_kb::CacheIndex index;
    for (int law = 0; law < laws; ++law) {
        for (int n = 1; n <= per_law; ++n) {
            // Two digits of law and four of article keep the keys distinct: law 3, article 7
            // becomes rh_ft_detail-030007.
            const std::string key = fmt::format("rh_ft_detail-{:02}{:04}", law, n);
            const std::string name = fmt::format("测试法{}第{}条", law, local_kb::kb_chinese_numeral(n));
            const std::string file = fmt::format("法条-R{}_{}_{}.md", law, n, name);
            const std::string content = article_text(law, n);
            put(layout.cache_dir / file, fmt::format("---\ncached_at: 2025-01-01 10:00:00\nquery_type: rh_ft_detail\ntype: 法条\n"
                                                     "id: R{}_{}\nname: {}\n---\n\n# {}\n\n{}\n",
                                                     law, n, name, name, content));
            // Must describe the same article as the page above: law 3, article 7 has id R3_7 in
            // both, with ftnum as the string 7 and fgid R3.
            const core::Json data{{"fgmc", fmt::format("测试法{}", law)}, {"ftnum", std::to_string(n)}, {"content", content},
                                  {"id", fmt::format("R{}_{}", law, n)}, {"fgid", fmt::format("R{}", law)}};
            // The raw answer's file name comes from the index key, not from the page's file name,
            // so the key is what links the two.
            put(layout.cache_dir / local_kb::raw_side_file_name(key), core::to_json_text(core::Json{{"data", data}}));
            index[key] = {file, "rh_ft_detail", name, "2025-01-01 10:00:00"};
        }
    }
    // Written once, after all pages and raw answers exist, so each entry points to a file already
    // on disk.
    if (!local_kb::write_cache_index_json(layout, index)) bench::die("index write failed");
}

int run(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int notes = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int caches = argc > 3 ? std::atoi(argv[3]) : 200;
    const fs::path root = bench::make_temp_dir("kb-tidy-plan");
    seed(root, notes, caches);
    std::size_t removable = 0, retained = 0;
    std::vector<double> times;
    // Runs rounds + 1 times: round 0 is the warm-up, and its time is dropped below. With the
    // default of 5 the plan is made six times.
    for (int r = 0; r <= rounds; ++r) {
        const auto start = Clock::now();
        const auto planned = local_kb::plan_yuandian_cache_tidy(root);
        const double ms = bench::ms_since(start);
        if (!planned) {
            std::fprintf(stderr, "tidy plan failed: %s\n", planned.error().c_str());
            return 1;
        }
        const auto& plan = *planned;
        // Reset in each round because the loop below adds to it; otherwise six rounds would report
        // six times the entries. The printed counts are those of the last round.
        removable = 0;
        for (const auto& g : plan.removable) removable += g.entries.size();
        retained = plan.retained.size();
        if (r > 0) times.push_back(ms);
    }
    std::printf("tidy plan: %d notes, %d single-article caches -> %zu removable, %zu retained; median %.1f ms over %d rounds\n",
                notes, caches, removable, retained, bench::median(times), rounds);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::run(argc, argv); }
