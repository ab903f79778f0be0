// The archive wizard's form preview (the five forms of the fixture case
// rendered into a private folder, written, stored as a session and closed)
// against compiling the same five Typst sources directly on the same warm
// compiler, in alternating rounds of one run. The engine hands over the
// sources it is given, so the baseline compiles exactly what the preview did.
//
//   qm_form_preview_ratio [rounds]   (5 by default)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "casework/archive/archive.h"
#include "bench_support.h"
#include "documents/export_pdf/typst_compile.h"

namespace {

using namespace qm;

archive::ArchiveCaseContext fixture_context() {
    archive::ArchiveCaseContext c;
    c.title = "甲公司诉乙公司买卖合同纠纷";
    c.classification = "civil_commercial";
    c.cause = "买卖合同纠纷";
    c.client = "甲公司";
    c.opponent = "乙公司";
    c.case_number = "（2024）京01民终100号";
    c.authority = "北京市第一中级人民法院";
    return c;
}

archive::SummaryDraft fixture_draft() {
    archive::SummaryDraft d;
    d.law_firm = "北京某律师事务所";
    d.identity = "案件：甲公司诉乙公司买卖合同纠纷\n案号：（2024）京01民终100号\n委托人：甲公司";
    d.file_timeline = "2024-01-05  立案\n2024-03-01  判决";
    d.issues = "争议焦点：货款是否已付。";
    d.lessons = "本案有效做法：及时保全证据。";
    d.archive_note = "本次预检识别材料 3 件。";
    d.retention = "permanent";
    d.form_fields = {{"final_result", "驳回上诉，维持原判。"}, {"internal_no", "2026-MS-0001"},
                     {"archive_no", "2026-MS-0001"},          {"lawyer", "张三"},
                     {"entrusted_on", "2023-05-07"},          {"fee_method", "风险代理"}};
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 5);
    std::vector<std::string> kept;
    export_pdf::TypstEngine::Options options;
    options.keep_source = [&](const std::string& source, const export_pdf::CompileExtras&) { kept.push_back(source); };
    export_pdf::TypstEngine engine(options);
    archive::ArchiveFormPreviewStore store;
    const auto context = fixture_context();
    const auto draft = fixture_draft();

    auto preview_once = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto built = archive::build_archive_form_preview(engine, context, draft, "2024-03-10", "permanent", std::nullopt);
        if (!built) bench::die(built.error());
        auto id = store.add({"case-1", std::move(built->folder), built->paths});
        if (!id) bench::die("the preview store is full");
        const double ms = bench::ms_since(start);
        if (auto closed = store.close("case-1", *id); !closed) bench::die(closed.error());
        return ms;
    };
    preview_once();  // starts the compiler
    kept.clear();
    preview_once();
    const std::vector<std::string> sources = kept;
    if (sources.size() != archive::kFormDocumentCount) bench::die("the preview did not compile five forms");

    auto ours = [&] { return preview_once(); };
    auto bare = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& source : sources)
            if (auto pdf = engine.compile(source); !pdf) bench::die(pdf.error());
        return bench::ms_since(start);
    };
    const auto samples = bench::alternate(rounds, ours, bare);
    std::printf("form preview of five forms against the same five sources compiled directly\n");
    std::printf("round  preview_ms  typst_compile_ms  ratio\n");
    for (int r = 0; r < rounds; ++r)
        std::printf("%5d  %10.1f  %16.1f  %5.3f\n", r + 1, samples.ours[r], samples.bare[r], samples.ours[r] / samples.bare[r]);
    const double ratio = bench::median(samples.ours) / bench::median(samples.bare);
    std::printf("median %.1f ms vs %.1f ms: ratio %.3f, goal <= 1.2: %s\n", bench::median(samples.ours),
                bench::median(samples.bare), ratio, ratio <= 1.2 ? "met" : "NOT met");
    return 0;
}
