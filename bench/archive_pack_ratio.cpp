// The archive pack of a 40-material case (ten PDFs of 30 pages, 30 photos)
// against the bare tools doing the same work: sha256sum of every file twice,
// pdftoppm of every page at 1,400 px, img2pdf of those pictures and the
// photos, the same warm compiler on the forms the pack compiled, and qpdf
// merging forms and materials. Rounds alternate which side goes first;
// one untimed pack before warms the compiler and records its sources.
// Goal: the pack at most 1.5× the baseline.
//
//   qm_archive_pack_ratio [rounds]   (1 by default)
#include "archive_volume_case.h"

using namespace qm;
namespace vc = qm::bench::volume_case;

int main(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 1);
    const vc::Case c = vc::make_case();
    std::vector<std::string> forms;
    bool keep = true;
    export_pdf::TypstEngine::Options options;
    options.keep_source = [&](const std::string& source, const export_pdf::CompileExtras&) {
        if (keep) forms.push_back(source);
    };
    export_pdf::TypstEngine engine(options);
    const archive::PackRunTools tools = vc::pack_tools(c, engine);
    const core::Json request = vc::pack_request(c);
    std::uint32_t pages = 0;
    auto pack_once = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto outcome = archive::run_archive_pack(c.context, request, tools);
        if (!outcome) bench::die(outcome.error());
        const double ms = bench::ms_since(start);
        pages = outcome->total_pages;
        std::error_code ec;
        std::filesystem::remove_all(c.root / "卷宗装订", ec);
        return ms;
    };
    pack_once();
    keep = false;
    auto ours = [&] { return pack_once(); };
    auto bare = [&] { return vc::bare_tools(c, engine, forms, "-png", 1400); };
    const auto samples = bench::alternate(rounds, ours, bare, false);
    std::printf("archive pack of %d materials (%d PDF pages, %d photos; %u volume pages, %zu form compiles)\n",
                vc::kPdfs + vc::kPhotos, vc::kPdfs * vc::kPagesEach, vc::kPhotos, pages, forms.size());
    std::printf("round  pack_ms  bare_tools_ms  ratio\n");
    for (int r = 0; r < rounds; ++r)
        std::printf("%5d  %7.0f  %13.0f  %5.3f\n", r + 1, samples.ours[r], samples.bare[r], samples.ours[r] / samples.bare[r]);
    vc::print_bare_steps();
    const double ratio = bench::median(samples.ours) / bench::median(samples.bare);
    std::printf("median %.0f ms vs %.0f ms: ratio %.3f, goal <= 1.5: %s\n", bench::median(samples.ours),
                bench::median(samples.bare), ratio, ratio <= 1.5 ? "met" : "NOT met");
    std::error_code ec;
    std::filesystem::remove_all(c.dir, ec);
    return 0;
}
