// The confidence below which the recognition box marks a line for checking,
// measured on the money papers of the accuracy benchmark (same seed), and
// beside them on the clean scans of other papers, since the threshold holds
// for every page: each recognised line is wrong when its text, clean and
// without white space, is not in the page as written. For each threshold:
// the wrong lines marked (caught) and not marked (missed), the right lines
// marked (checked for nothing), and the pages that come back as partly
// recognised; beside them, the same for a threshold on the line's least
// sure character alone. The papers are scanned clean and then rougher (200
// dpi, more noise, slightly out of focus, numbered at the foot). A line
// whose numerals were taken from the digits is marked whatever the
// threshold.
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
    // What the box marks whatever its threshold comes out as confidence 0.
    options.min_line_confidence = 0;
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
        float least_character;
    };
    struct Set {
        std::vector<Line> lines;
        int pages = 0;
    };
    auto measure = [&](const std::vector<std::pair<std::string, std::string>>& files,  // name, bytes
                       const std::vector<std::string>& references) {
        Set set;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto path = dir / files[i].first;
            std::ofstream(path, std::ios::binary) << files[i].second;
            // Every paper here is one page.
            const auto kind = sniff_file_kind(files[i].second);
            if (!kind) continue;
            auto job = (*recognizer)->submit(path, *kind, 1);
            (*recognizer)->wait_started(job, std::chrono::steady_clock::time_point::max());
            const std::string written = bare(references[i]);
            for (const auto& page : (*recognizer)->wait_done(job)) {
                for (const auto& line : page.lines) {
                    const std::string read = bare(clean_page_text(line.text));
                    if (read.empty()) continue;
                    set.lines.push_back({line.confidence, written.find(read) != std::string::npos, set.pages,
                                         line.reason.empty() ? line.least_character : 0});
                }
                ++set.pages;
            }
        }
        return set;
    };
    auto report = [](const char* title, const Set& set) {
        int wrong = 0;
        for (const auto& l : set.lines) wrong += !l.right;
        std::printf("%s: %zu lines on %d pages, %d of them wrong\n", title, set.lines.size(), set.pages, wrong);
        std::printf("%9s %7s %7s %14s %14s\n", "threshold", "caught", "missed", "right_marked", "partial_pages");
        for (int t = 50; t <= 95; t += 5) {
            int caught = 0, missed = 0, checked = 0;
            std::vector<bool> partial(static_cast<std::size_t>(set.pages));
            for (const auto& l : set.lines) {
                const bool marked = l.confidence < static_cast<float>(t);
                if (marked) partial[static_cast<std::size_t>(l.page)] = true;
                if (!l.right) (marked ? caught : missed)++;
                else if (marked) ++checked;
            }
            int partial_pages = 0;
            for (const bool p : partial) partial_pages += p;
            std::printf("%9d %7d %7d %14d %14d\n", t, caught, missed, checked, partial_pages);
        }
        // Beside a line threshold of 0: by the least sure character alone.
        std::printf("%9s %7s %7s %14s\n", "character", "caught", "missed", "right_marked");
        for (int t = 10; t <= 90; t += 10) {
            int caught = 0, missed = 0, checked = 0;
            for (const auto& l : set.lines) {
                const bool marked = l.least_character < static_cast<float>(t);
                if (!l.right) (marked ? caught : missed)++;
                else if (marked) ++checked;
            }
            std::printf("%9d %7d %7d %14d\n", t, caught, missed, checked);
        }
        std::printf("\n");
    };

    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> references;
    for (auto& scan : testing::money_scans(seed)) {
        files.emplace_back(scan.file_name, std::move(scan.bytes));
        references.push_back(std::move(scan.reference));
    }
    report("money papers", measure(files, references));
    files.clear();
    references.clear();
    int n = 0;
    for (const auto* passages : {&testing::reference_passages(), &testing::mixed_passages()})
        for (const auto& text : *passages) {
            files.emplace_back("page" + std::to_string(n++) + ".png",
                               testing::encode_png(testing::draw_page(text, {.skew_degrees = 0.3, .noise = 6})));
            references.push_back(text);
        }
    report("other scans", measure(files, references));
    files.clear();
    references.clear();
    // The same papers scanned rougher (200 dpi, more noise, a little out of
    // focus), with their page numbers at the foot.
    for (const auto* passages : {&testing::reference_passages(), &testing::mixed_passages()})
        for (const auto& text : *passages) {
            const std::string page = text + "\n\n第 1 页 共 1 页";
            files.emplace_back("rough" + std::to_string(n++) + ".png",
                               testing::encode_png(testing::draw_page(
                                   page, {.dpi = 200, .skew_degrees = 0.5, .noise = 14, .blur_sigma = 0.6})));
            references.push_back(page);
        }
    report("rough scans", measure(files, references));
    std::filesystem::remove_all(dir);
    return 0;
}
