// The cited-article preview over a generated knowledge base of 5,000 notes
// (with the sample's two versions of one company-law article among them)
// against a bare recursive listing of the same tree: the walk reads only
// the notes whose names may hold the cited law, so it should cost little
// more than the listing. Prints both medians and the ratio; goal <= 1.5x.
// Usage: qm_cited_article_preview_ratio [rounds [notes]]   (default 7, 5000)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tools/citation_preview/article_versions.h"
#include "kb_note_seed.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

std::size_t bare_listing(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec || !fs::is_regular_file(status)) continue;
        const auto ext = it->path().extension();
        n += ext == ".md" || ext == ".txt";
    }
    return n;
}

int run(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int notes = argc > 2 ? std::atoi(argv[2]) : 5000;
    const fs::path root = bench::make_temp_dir("cited-article-preview");
    bench::seed_kb_notes(root, notes);
    fs::copy(QM_CITATION_KB_DIR, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    std::vector<double> ours, bare;
    std::size_t files = 0;
    std::string status;
    for (int r = 0; r <= rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        files = bare_listing(root);
        const double b = bench::ms_since(start);
        start = std::chrono::steady_clock::now();
        auto preview = citation_preview::preview_cited_law_article(root, "中华人民共和国公司法", 3, "2020-05-01",
                                                                   std::nullopt, false);
        const double o = bench::ms_since(start);
        if (!preview) bench::die("preview failed: " + preview.error());
        status = std::string(citation_preview::cited_article_status_text(preview->status));
        if (r > 0) {
            ours.push_back(o);
            bare.push_back(b);
        }
    }
    if (status != "applicable") bench::die("unexpected status " + status);
    const double o = bench::median(ours), b = bench::median(bare);
    std::printf("cited-article preview over %zu notes: %.2f ms; bare recursive listing: %.2f ms; ratio %.2fx (goal <= 1.5x)\n",
                files, o, b, b > 0 ? o / b : 0.0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::run(argc, argv); }
