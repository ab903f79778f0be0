// A 300-page court filing exported as Word in the "legal_filing" look
// through export_workbench_document (routing, the Markdown read, the body
// and parts written, the package zipped and checked, the file written)
// against parsing the same Markdown with cmark-gfm and zipping the same
// parts (taken out of the produced package) with libzip at the same
// Deflate level, in alternating rounds of one run. Pages are counted on
// LibreOffice's PDF of the package.
//
//   qm_filing_docx_ratio [rounds]   (5 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <zip.h>

#include "bench_support.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/process.h"
#include "documents/export/document_export.h"
#include "documents/export_pdf/typst_compile.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;

// A filing of `sections` numbered parts, each with running text, a short
// list and an evidence table, ending with the court's closing.
std::string filing_markdown(int sections) {
    std::string md = "# 民事起诉状\n\n案号：（2026）粤0305民初12345号\n\n";
    md += "原告：某某科技有限公司，住所地广东省深圳市南山区某路 1 号。\n\n";
    md += "被告：某某贸易有限公司，住所地广东省广州市天河区某路 2 号。\n\n";
    const std::string sentence =
        "原告与被告于二〇二四年三月一日签订《买卖合同》，约定被告向原告采购设备一批，"
        "原告已按约交付全部货物并经被告签收，被告至今未支付剩余货款，已构成违约。";
    for (int s = 1; s <= sections; ++s) {
        md += "## 第" + std::to_string(s) + "部分 事实与理由\n\n";
        for (int p = 0; p < 4; ++p) md += sentence + sentence + "\n\n";
        md += "1. 判令被告支付货款及逾期付款利息；\n2. 判令被告承担本案诉讼费用。\n\n";
        md += "| 序号 | 证据名称 | 证明目的 |\n|---|---|---|\n";
        for (int r = 1; r <= 4; ++r)
            md += "| " + std::to_string(r) + " | 《买卖合同》及签收单 | 证明合同成立及货物已交付 |\n";
        md += "\n";
    }
    md += "此致\n\n某某市某某区人民法院\n\n具状人：某某科技有限公司\n\n二〇二六年一月一日\n";
    return md;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int docx_pages(const fs::path& docx, const fs::path& dir) {
    core::ProcessSpec convert{.program = "soffice",
                              .args = {"-env:UserInstallation=file://" + (dir / "lo-profile").string(), "--headless",
                                       "--convert-to", "pdf", "--outdir", dir.string(), docx.string()}};
    auto converted = core::run_process(convert);
    if (!converted || !converted->success()) bench::die("LibreOffice did not convert the package");
    fs::path pdf = docx;
    pdf.replace_extension(".pdf");
    core::ProcessSpec info{.program = "pdfinfo", .args = {pdf.string()}};
    auto run = core::run_process(info);
    if (!run) bench::die("pdfinfo did not run");
    const auto at = run->stdout_data.find("Pages:");
    if (at == std::string::npos) bench::die("pdfinfo gave no page count");
    return std::atoi(run->stdout_data.c_str() + at + 6);
}

using Parts = std::vector<std::pair<std::string, std::string>>;

// The package's entries in their stored order, inflated.
Parts package_parts(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (archive == nullptr) bench::die(std::string("the package does not open: ") + zip_error_strerror(&error));
    Parts parts;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || file == nullptr)
            bench::die("a package entry does not read");
        std::string data(st.size, '\0');
        if (zip_fread(file, data.data(), st.size) != static_cast<zip_int64_t>(st.size))
            bench::die("a package entry reads short");
        zip_fclose(file);
        parts.emplace_back(st.name, std::move(data));
    }
    zip_close(archive);
    return parts;
}

// The same parts zipped in memory, Deflate at the default level as the
// writer does; the archive's size, so the work cannot be dropped.
std::size_t zip_parts(const Parts& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) bench::die("libzip buffer");
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) bench::die("libzip archive");
    for (const auto& [name, data] : parts) {
        zip_source_t* part = zip_source_buffer(archive, data.data(), data.size(), 0);
        const zip_int64_t index = part ? zip_file_add(archive, name.c_str(), part, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
            bench::die("libzip add");
    }
    if (zip_close(archive) != 0) bench::die("libzip close");
    if (zip_source_open(buffer) != 0) bench::die("libzip reopen");
    std::size_t size = 0;
    char chunk[64 * 1024];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) size += static_cast<std::size_t>(n);
    zip_source_close(buffer);
    zip_source_free(buffer);
    return size;
}

// cmark-gfm with the table and strikethrough extensions, as the writer reads.
std::size_t parse_markdown(const std::string& md) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"table", "strikethrough"})
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, ext);
    cmark_parser_feed(parser, md.data(), md.size());
    cmark_node* root = cmark_parser_finish(parser);
    std::size_t blocks = 0;
    for (cmark_node* n = cmark_node_first_child(root); n; n = cmark_node_next(n)) ++blocks;
    cmark_node_free(root);
    cmark_parser_free(parser);
    return blocks;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 5);
    const fs::path dir = bench::make_temp_dir("run");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    cmark_gfm_core_extensions_ensure_registered();

    commands::PathGrants grants;
    const fs::path target = dir / "起诉状.docx";
    auto export_once = [&](const std::string& md) {
        grants.grant_save(target);
        const auto start = std::chrono::steady_clock::now();
        auto done = exports::export_workbench_document(export_pdf::shared_typst_engine(), grants, md, "民事起诉状",
                                                       "legal_filing", target.string(), "docx");
        const double ms = bench::ms_since(start);
        if (!done) bench::die(done.error());
        return ms;
    };

    // The filing's length set so LibreOffice lays it out on 300 pages.
    int sections = 100;
    std::string md = filing_markdown(sections);
    int pages = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        export_once(md);
        pages = docx_pages(target, dir);
        if (pages == 300) break;
        sections = std::max(1, sections + (300 - pages) * sections / std::max(pages, 1) + (pages < 300 ? 1 : -1));
        md = filing_markdown(sections);
    }
    if (pages != 300) {
        export_once(md);
        pages = docx_pages(target, dir);
    }
    const Parts parts = package_parts(read_file(target));
    std::size_t part_bytes = 0;
    for (const auto& p : parts) part_bytes += p.second.size();

    std::size_t sink = 0;
    auto ours = [&] { return export_once(md); };
    auto bare = [&] {
        const auto start = std::chrono::steady_clock::now();
        sink += parse_markdown(md);
        sink += zip_parts(parts);
        return bench::ms_since(start);
    };
    const auto samples = bench::alternate(rounds, ours, bare);
    double low = 1e9, high = 0;
    std::printf("legal_filing Word, %d pages (%d sections, %zu bytes of Markdown, %zu parts of %zu bytes)\n", pages,
                sections, md.size(), parts.size(), part_bytes);
    std::printf("round  export_workbench_document_ms  cmark_gfm_plus_libzip_ms  ratio\n");
    for (int r = 0; r < rounds; ++r) {
        const double ratio = samples.ours[r] / samples.bare[r];
        low = std::min(low, ratio);
        high = std::max(high, ratio);
        std::printf("%5d  %28.1f  %24.1f  %5.3f\n", r + 1, samples.ours[r], samples.bare[r], ratio);
    }
    const double median_ratio = bench::median(samples.ours) / bench::median(samples.bare);
    std::printf("median %.1f ms vs %.1f ms: ratio %.3f (range %.3f–%.3f), goal <= 3: %s%s\n",
                bench::median(samples.ours), bench::median(samples.bare), median_ratio, low, high,
                median_ratio <= 3.0 ? "met" : "NOT met", sink == 0 ? " (empty baseline)" : "");
    fs::remove_all(dir);
    return 0;
}
