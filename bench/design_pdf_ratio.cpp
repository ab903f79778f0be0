// A 40-page report exported as a design:T2 PDF through
// export_workbench_document (routing, the document read, the Typst source
// written, compiled, the file written) against compiling the same Typst
// source with its fonts and pictures directly on the same warm compiler,
// in alternating rounds of one run. The engine hands over the source it is
// given, so the baseline compiles exactly what the export compiled.
//
//   qm_design_pdf_ratio [rounds]   (5 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"
#include "foundation/core/process.h"
#include "documents/export/document_export.h"
#include "documents/export_pdf/typst_compile.h"
#include "foundation/settings/export_identity_logo.h"
#include "foundation/settings/settings_store.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;

// A report of `sections` parts: numbered headings, running text, a table
// and a list in each.
std::string report_markdown(int sections) {
    std::string md = "# 关于某某集团并购项目的法律尽职调查报告\n\n";
    const std::string sentence =
        "经查阅目标公司提供的工商登记资料、历次股东会决议及相关合同文本，并结合对管理层的访谈，"
        "我们认为该事项在现行法律框架下总体可控，但仍需在交易文件中设置相应的保障条款。";
    for (int s = 1; s <= sections; ++s) {
        md += "## " + std::to_string(s) + ". 第" + std::to_string(s) + "部分 事实与分析\n\n";
        for (int p = 0; p < 4; ++p) md += sentence + sentence + "\n\n";
        md += "| 序号 | 事项 | 依据 | 风险等级 |\n|---|---|---|---|\n";
        for (int r = 1; r <= 4; ++r)
            md += "| " + std::to_string(r) + " | 股权质押登记情况 | 《民法典》第四百四十三条 | 中 |\n";
        md += "\n- 建议在交割前取得质权人同意函；\n- 建议在交易文件中约定陈述与保证条款。\n\n";
    }
    return md;
}

int pdf_pages(const fs::path& pdf) {
    core::ProcessSpec spec{.program = "pdfinfo", .args = {pdf.string()}};
    auto run = core::run_process(spec);
    if (!run) bench::die("pdfinfo did not run");
    const auto at = run->stdout_data.find("Pages:");
    if (at == std::string::npos) bench::die("pdfinfo gave no page count");
    return std::atoi(run->stdout_data.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 5);
    const fs::path dir = bench::make_temp_dir("run");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);

    // The letterhead the cover carries: the firm, its address and a logo.
    auto logo = settings::export_identity_logo_path();
    if (!logo) bench::die(logo.error());
    fs::create_directories(logo->parent_path());
    std::ofstream(*logo, std::ios::binary) << *core::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    settings::ExportIdentitySettings identity;
    identity.firm_name = {settings::IdentityFieldMode::fill, "某某律师事务所"};
    identity.address = {settings::IdentityFieldMode::fill, "某市某路 1 号"};
    identity.lawyer_name = {settings::IdentityFieldMode::fill, "王某"};
    identity.logo_file = "logo.png";
    if (auto stored = settings::store_export_identity(identity); !stored) bench::die(stored.error());

    std::string kept_source;
    export_pdf::CompileExtras kept_extras;
    export_pdf::TypstEngine::Options options;
    options.keep_source = [&](const std::string& source, const export_pdf::CompileExtras& extras) {
        kept_source = source;
        kept_extras = extras;
    };
    export_pdf::TypstEngine engine(options);
    commands::PathGrants grants;
    const fs::path target = dir / "报告.pdf";

    auto export_once = [&](const std::string& md) {
        grants.grant_save(target);
        const auto start = std::chrono::steady_clock::now();
        auto done = exports::export_workbench_document(engine, grants, md, "尽职调查报告", "design:T2",
                                                       target.string(), "pdf");
        const double ms = bench::ms_since(start);
        if (!done) bench::die(done.error());
        return ms;
    };

    // The report's length set once so the PDF has 40 pages (the first
    // export also starts the compiler).
    int sections = 20;
    std::string md = report_markdown(sections);
    for (int attempt = 0; attempt < 4; ++attempt) {
        export_once(md);
        const int pages = pdf_pages(target);
        if (pages == 40) break;
        sections = std::max(1, sections + (40 - pages) * sections / std::max(pages, 1) + (pages < 40 ? 1 : -1));
        md = report_markdown(sections);
    }
    export_once(md);
    const int pages = pdf_pages(target);
    const std::string source = kept_source;
    const export_pdf::CompileExtras extras = kept_extras;

    auto ours = [&] { return export_once(md); };
    auto bare = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto pdf = engine.compile(source, extras);
        const double ms = bench::ms_since(start);
        if (!pdf) bench::die(pdf.error());
        return ms;
    };
    const auto samples = bench::alternate(rounds, ours, bare);
    double low = 1e9, high = 0;
    std::printf("design:T2 PDF, %d pages (%d sections, %zu characters of Markdown, %zu of Typst)\n", pages, sections,
                md.size(), source.size());
    std::printf("round  export_workbench_document_ms  typst_compile_ms  ratio\n");
    for (int r = 0; r < rounds; ++r) {
        const double ratio = samples.ours[r] / samples.bare[r];
        low = std::min(low, ratio);
        high = std::max(high, ratio);
        std::printf("%5d  %28.1f  %16.1f  %5.3f\n", r + 1, samples.ours[r], samples.bare[r], ratio);
    }
    const double median_ratio = bench::median(samples.ours) / bench::median(samples.bare);
    std::printf("median %.1f ms vs %.1f ms: ratio %.3f (range %.3f–%.3f), goal <= 1.3: %s\n",
                bench::median(samples.ours), bench::median(samples.bare), median_ratio, low, high,
                median_ratio <= 1.3 ? "met" : "NOT met");
    fs::remove_all(dir);
    return 0;
}
