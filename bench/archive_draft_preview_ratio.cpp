// The draft whole-volume preview of a 40-material case (ten PDFs of 30
// pages, 30 photos) against the bare tools: sha256sum of every file twice,
// pdftoppm -jpeg at quality 88 and 1,600 px of every page, img2pdf of
// those pictures and the photos, the same warm compiler on the forms the
// preview compiled, and qpdf merging forms and materials. Rounds alternate
// which side goes first; one untimed draft before warms the compiler and
// records its sources. Goal: the preview at most 1.5× the baseline.
//
//   qm_archive_draft_preview_ratio [rounds]   (1 by default)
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
    archive::DraftBuildTools tools;
    tools.pack = vc::pack_tools(c, engine);
    const core::Json request = vc::pack_request(c);
    const archive::CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    std::uint32_t pages = 0;
    auto draft_once = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto draft = archive::build_draft_volume(c.context, request, flag, tools);
        if (!draft) bench::die(draft.error());
        const double ms = bench::ms_since(start);
        pages = draft->total_pages;
        return ms;  // the draft's folder goes with it
    };
    draft_once();
    keep = false;
    auto ours = [&] { return draft_once(); };
    auto bare = [&] { return vc::bare_tools(c, engine, forms, "-jpeg -jpegopt quality=88", 1600); };
    const auto samples = bench::alternate(rounds, ours, bare, false);
    std::printf("draft volume preview of %d materials (%d PDF pages, %d photos; %u draft pages, %zu form compiles)\n",
                vc::kPdfs + vc::kPhotos, vc::kPdfs * vc::kPagesEach, vc::kPhotos, pages, forms.size());
    std::printf("round  preview_ms  bare_tools_ms  ratio\n");
    for (int r = 0; r < rounds; ++r)
        std::printf("%5d  %10.0f  %13.0f  %5.3f\n", r + 1, samples.ours[r], samples.bare[r], samples.ours[r] / samples.bare[r]);
    vc::print_bare_steps();
    const double ratio = bench::median(samples.ours) / bench::median(samples.bare);
    std::printf("median %.0f ms vs %.0f ms: ratio %.3f, goal <= 1.5: %s\n", bench::median(samples.ours),
                bench::median(samples.bare), ratio, ratio <= 1.5 ? "met" : "NOT met");
    std::error_code ec;
    std::filesystem::remove_all(c.dir, ec);
    return 0;
}
