// The drafting check of a draft that cites 60 articles, against the same 60
// article look-ups sent straight to the law database in the same batches
// (two of 30, as of one date): ours extracts the citations, resolves the
// law name, opens the local library, asks the two batches, closes it and
// assembles the report (structure, purity and case checks included); the
// bare side opens the library, asks the two batches and closes it. Goal: at
// most 2x. The law file (30 laws of 1,000 articles, one of them the Civil
// Code's name) is generated in the benchmark's own temporary folder and
// removed at the end. Each figure is the median of the rounds after one
// warm-up round; the two sides alternate which goes first.
// Usage: qm_drafting_check_ratio [rounds]   (default 21)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "law/citation_law_identity/law_identity.h"
#include "tools/drafting_check/drafting_check.h"
#include "law_corpus_seed.h"
#include "law/law_source/operations.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int kCitations = 60;
constexpr const char* kToday = "2026-06-01";
constexpr const char* kLaw = "中华人民共和国民法典";

std::string draft() {
    std::string text = "# 民事起诉状\n\n原告：张三。\n\n## 诉讼请求\n\n一、判令被告支付货款。\n\n## 事实与理由\n\n";
    for (int i = 1; i <= kCitations; ++i)
        text += "依据《" + std::string(kLaw) + "》第" + citation_law_identity::to_chinese_numeral(static_cast<std::uint32_t>(i * 7)) +
                "条的规定，被告应当承担责任。\n";
    text += "\n此致\n\n某某人民法院\n";
    return text;
}

double ours(const std::string& path, const std::string& text) {
    drafting_check::DraftingCheckInputs in;
    in.today = kToday;
    in.open_law_source = [&path] { return law_source::open_law_source(law_source::LocalChoice{path}); };
    const auto start = Clock::now();
    auto report = drafting_check::check_drafting_document(text, std::nullopt, std::string("civil_complaint"), in);
    const double ms = ms_since(start);
    if (!report) die(report.error());
    if (report->lawCitations.size() != kCitations) die("the check found " + std::to_string(report->lawCitations.size()) + " citations");
    for (const auto& l : report->lawCitations)
        if (l.status != drafting_check::CitationStatus::present) die("a citation was not confirmed: " + l.text);
    return ms;
}

double bare(const std::string& path) {
    std::vector<law_source::ArticleRequest> requests;
    for (int i = 1; i <= kCitations; ++i)
        requests.push_back({kLaw, "第" + citation_law_identity::to_chinese_numeral(static_cast<std::uint32_t>(i * 7)) + "条",
                            std::string(kToday), false});
    const auto start = Clock::now();
    auto opened = law_source::open_law_source(law_source::LocalChoice{path});
    auto* ready = std::get_if<law_source::SourceReady>(&opened);
    if (!ready) die("the law file did not open");
    std::size_t found = 0;
    for (std::size_t from = 0; from < requests.size(); from += 30) {
        std::vector<law_source::ArticleRequest> batch(requests.begin() + from,
                                                      requests.begin() + std::min(requests.size(), from + 30));
        auto answer = law_source::get_articles(ready->source, batch);
        if (!answer) die(answer.error().message());
        for (const auto& item : *answer) found += item && item->found;
    }
    law_source::close_law_source(std::move(ready->source));
    const double ms = ms_since(start);
    if (found != kCitations) die("the bare side found " + std::to_string(found) + " articles");
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const fs::path dir = bench::make_temp_dir("drafting");
    std::string path;
    {
        // 30 laws of the shared clauses, the first under the Civil Code's name.
        std::vector<law_builder::StatuteVersion> laws;
        int serial = 0;
        for (int l = 0; l < 30; ++l) {
            law_builder::StatuteVersion v;
            v.law_name = l == 0 ? std::string(kLaw) : "中华人民共和国生成法第" + std::to_string(l + 1) + "号";
            v.law_type = "法律";
            v.publish_date = "2020-05-28";
            v.effective_date = "2021-01-01";
            v.status = "现行有效";
            for (int a = 1; a <= bench::kArticlesPerLaw; ++a) {
                law_builder::StatuteArticle art;
                art.number = "第" + std::to_string(a) + "条";
                art.number_num = a;
                art.chapter = "第" + std::to_string(a / 50 + 1) + "章";
                art.content = bench::article_text(serial++);
                v.articles.push_back(std::move(art));
            }
            laws.push_back(std::move(v));
        }
        const fs::path out = dir / "law_data.db";
        if (auto w = law_builder::write_law_db(out, {"bench-1", "2024-01-01", "2024-01-02"}, laws); !w) die(w.error());
        path = out.string();
    }
    const std::string text = draft();
    const auto samples = bench::alternate(rounds, [&] { return ours(path, text); }, [&] { return bare(path); });
    std::error_code ec;
    fs::remove_all(dir, ec);
    const double ma = median(samples.ours), mb = median(samples.bare);
    std::printf("drafting check of a %d-citation draft: %.3f ms; the same look-ups straight to the law file: %.3f ms; "
                "ratio %.2fx (goal <= 2x)\n",
                kCitations, ma, mb, ma / mb);
    return 0;
}
