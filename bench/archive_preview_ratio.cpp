// The case archive's sorting preview of a folder of 300 materials (1 GiB
// by default: scan, content digests, duplicate groups, rules, memory and
// the screenshot reviews) against `sha256sum` over the same files. The
// recognised texts are handed in as the command would have read them, so
// reading them is left out of both sides. Rounds alternate which side goes
// first; the figures are medians after one warm-up round each.
// Goal: the preview at most 1.5× the baseline.
// Usage: qm_archive_preview_ratio [rounds] [MiB]   (default 1, 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "archive/archive.h"
#include "bench_support.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

constexpr int kFiles = 300;

int run(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 1);
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const fs::path root = bench::make_temp_dir("case");
    const std::uint64_t each = mib * 1024 * 1024 / kFiles;
    archive::SortPreviewInputs inputs;
    std::string list;
    for (int i = 0; i < kFiles; ++i) {
        const char* kinds[] = {"证据/证据", "一审/判决书", "截图/群聊", "收费/收据", "其他/材料"};
        const std::string rel = std::string(kinds[i % 5]) + std::to_string(i) + (i % 5 == 2 ? ".png" : ".pdf");
        fs::create_directories((root / rel).parent_path());
        std::ofstream out(root / rel, std::ios::binary);
        std::string block(64 * 1024, char('a' + i % 26));
        block[0] = char(i);
        block[1] = char(i >> 8);
        for (std::uint64_t done = 0; done < each; done += block.size()) out.write(block.data(), std::streamsize(block.size()));
        inputs.texts[rel] = i % 5 == 1 ? "北京市第三中级人民法院\n民事判决书\n（2024）京03民终2号" : "会话：项目群\n2024-03-05 10:00\n张三：材料已收到";
        list += " '" + (root / rel).string() + "'";
    }
    archive::ArchiveCaseContext context;
    context.case_file_id = "bench";
    context.material_root = root.string();
    context.classification = "civil_commercial";
    std::size_t assignments = 0;
    auto ours = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto preview = archive::build_archive_sort_preview(context, inputs);
        if (!preview) bench::die(preview.error());
        assignments = (*preview)["assignments"].size();
        return bench::ms_since(start);
    };
    const std::string command = "sha256sum" + list + " > /dev/null";
    auto bare = [&] {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) bench::die("sha256sum failed");
        return bench::ms_since(start);
    };
    const auto samples = bench::alternate(rounds, ours, bare);
    const double o = bench::median(samples.ours), b = bench::median(samples.bare);
    std::printf("archive preview of %d files (%llu MiB, %zu assignments): %.1f ms; sha256sum: %.1f ms; ratio %.2f (goal <= 1.5)\n",
                kFiles, static_cast<unsigned long long>(mib), assignments, o, b, o / b);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::run(argc, argv); }
