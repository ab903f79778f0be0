// The confidence below which the recognition box marks a line for checking,
// measured on the money papers of the accuracy benchmark (same seed): each
// recognised line is wrong when its text, clean and without white space, is
// not in the page as written. For each threshold: the wrong lines marked
// (caught) and not marked (missed), the right lines marked (checked for
// nothing), and the pages that come back as partly recognised.
//   QM_BENCH_SEED=N qm_ocr_box_line_threshold
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "page_text.h"
#include "recognizer.h"
#include "test_pages.h"

namespace {

std::string bare(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\n' && c != '\t' && c != '\f') out += c;
    return out;
}

}  // namespace

int main() {
    using namespace qm::ocr_box;
    unsigned seed = std::random_device{}();
    if (const char* s = std::getenv("QM_BENCH_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::printf("seed %u\n", seed);
    RecognizerOptions options;
    options.workers = 3;
    auto recognizer = Recognizer::start(options);
    if (!recognizer) {
        std::fprintf(stderr, "%s\n", recognizer.error().c_str());
        return 1;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-threshold-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());

    struct Line {
        float confidence;
        bool right;
        int page;
    };
    std::vector<Line> lines;
    int pages = 0;
    for (const auto& scan : testing::money_scans(seed)) {
        const auto path = dir / scan.file_name;
        std::ofstream(path, std::ios::binary) << scan.bytes;
        // Every money paper is one page.
        const auto kind = sniff_file_kind(scan.bytes);
        if (!kind) continue;
        auto job = (*recognizer)->submit(path, *kind, 1);
        (*recognizer)->wait_started(job, std::chrono::steady_clock::time_point::max());
        const std::string written = bare(scan.reference);
        for (const auto& page : (*recognizer)->wait_done(job)) {
            for (const auto& line : page.lines) {
                const std::string read = bare(clean_page_text(line.text));
                if (read.empty()) continue;
                lines.push_back({line.confidence, written.find(read) != std::string::npos, pages});
            }
            ++pages;
        }
    }
    std::filesystem::remove_all(dir);
    int wrong = 0;
    for (const auto& l : lines) wrong += !l.right;
    std::printf("%zu lines on %d pages, %d of them wrong\n\n", lines.size(), pages, wrong);
    std::printf("%9s %7s %7s %14s %14s\n", "threshold", "caught", "missed", "right_marked", "partial_pages");
    for (int t = 50; t <= 95; t += 5) {
        int caught = 0, missed = 0, checked = 0;
        std::vector<bool> partial(static_cast<std::size_t>(pages));
        for (const auto& l : lines) {
            const bool marked = l.confidence < static_cast<float>(t);
            if (marked) partial[static_cast<std::size_t>(l.page)] = true;
            if (!l.right) (marked ? caught : missed)++;
            else if (marked) ++checked;
        }
        int partial_pages = 0;
        for (const bool p : partial) partial_pages += p;
        std::printf("%9d %7d %7d %14d %14d\n", t, caught, missed, checked, partial_pages);
    }
    return 0;
}
