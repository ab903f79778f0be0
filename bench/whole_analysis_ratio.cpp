// The whole analysis of a large case folder up to the model's first call,
// against its parts done bare. The road: the import, the recognition of
// every file, the coverage and phase steps, the catalog frozen as the
// reporter freezes it, and the reporter's check of every current material's
// original against the frozen revision before it starts its run. The bare
// parts, over the same files: each file hashed once (the import), its text
// read and written durably as a source view's text (the recognition, 8 at a
// time as the stage), then each original hashed again and each text read
// back, one after the other (the check). In one run, median of interleaved
// pairs; each pair on a fresh copy of the folder's data.
// Usage: qm_whole_analysis_ratio [files [pairs]]   (default 2000 files, 3 pairs)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "analysed_case.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/run_rows.h"
#include "bench_support.h"
#include "foundation/core/fs.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::Clock;
using bench::die;
using bench::median;
using bench::ms_since;

// The road, from the import to the end of the reporter's check.
double road(const fs::path& folder, size_t& checked) {
    bench::AnalysedCase c = bench::analyse_case_folder(folder);
    // What the reporter does before its run: the catalog as the case tools
    // name it, and every current material's original checked.
    std::pair<overview_report::JobSourceSet, overview_report::FrontDoorMaterials> docs;
    {
        auto conn = c.database->acquire();
        if (!conn) die("no connection");
        auto named = overview_reporter::detail::catalog_as_case_docs(conn->get(), *c.catalog);
        if (!named) die("the catalog cannot be named: " + named.error());
        docs = std::move(*named);
    }
    const size_t current = docs.second.current.size();
    auto checked_all = overview_reporter::detail::check_catalog_originals(*c.database, c.paths, docs.first, docs.second);
    if (!checked_all) die("the check of the originals failed: " + checked_all.error());
    const double ms = ms_since(c.import_started);
    if (docs.second.current.size() != current || current == 0) die("the check left materials out");
    checked = current;
    c.database.reset();
    std::error_code ec;
    fs::remove_all(c.home, ec);
    return ms;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same work bare: hash, write each text durably (8 at a time), then
// hash every original again and read every text back.
double bare(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    const fs::path views = bench::make_temp_dir("bare-views");
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    auto each = [&](auto work) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (size_t i = next++; i < files.size(); i = next++) work(i);
            });
        for (auto& t : threads) t.join();
    };
    each([&](size_t i) {
        if (!core::sha256_file_hex(files[i])) ++failures;
    });
    each([&](size_t i) {
        const std::string text = read_all(files[i]);
        const fs::path out = views / (std::to_string(i) + ".md");
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
            ++failures;
        if (fd >= 0) ::close(fd);
    });
    size_t bytes = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!core::sha256_file_hex(files[i])) ++failures;
        bytes += read_all(views / (std::to_string(i) + ".md")).size();
    }
    const double ms = ms_since(start);
    std::error_code ec;
    fs::remove_all(views, ec);
    if (failures || bytes == 0) die("the bare parts failed");
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path folder = qm::bench::make_temp_dir("whole") / "王五诉赵六借款纠纷";
    qm::bench::generate_case_folder(folder, files);
    std::vector<double> roads, bares;
    size_t checked = 0;
    for (int i = 0; i < pairs; ++i) {
        roads.push_back(qm::road(folder, checked));
        bares.push_back(qm::bare(folder));
        std::printf("pair %d: whole analysis %.0f ms, its parts bare %.0f ms\n", i + 1, roads.back(), bares.back());
    }
    const double a = qm::median(roads), b = qm::median(bares);
    std::printf("%d files (%zu originals checked before the model's first call): whole analysis %.0f ms, "
                "its parts bare %.0f ms, ratio %.2f\n",
                files, checked, a, b, a / b);
    return 0;
}
