// The case both volume benchmarks bind: 40 materials, ten PDFs of 30 pages
// (300 pages) and 30 photos, each file one unit of a closed first-instance
// case, and the bare tools' side of the comparison: sha256sum of every file
// twice, pdftoppm of every page, img2pdf of the pictures, the same warm
// compiler on the forms the program compiled, and qpdf merging the lot.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "casework/archive/archive.h"
#include "bench_support.h"
#include "foundation/core/fs.h"
#include "documents/export_pdf/typst_compile.h"
#include "case/extraction/extraction.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::bench {

namespace volume_case {

namespace fs = std::filesystem;
using core::Json;

// The loops below take their sizes from these three counts: 10 × 30 gives the 300 PDF pages, and
// 10 + 30 the 40 materials.
inline constexpr int kPdfs = 10;
inline constexpr int kPagesEach = 30;
inline constexpr int kPhotos = 30;

struct Case {
    fs::path dir, root;
    // The PDFs-first order is relied on: pack_request picks a unit's code by its index here, so
    // PDFs must hold positions 0 to 9.
    std::vector<std::string> rels;  // every material, PDFs first
    // SHA-256 of each file's bytes, keyed by the entry in rels. pack_request reads it with at(),
    // which throws for a material that has no digest.
    std::map<std::string, std::string> digest;
    archive::ArchiveCaseContext context;
};

// Makes a path one shell word for the commands below. The path must not contain a single quote
// itself, since that would end the quoting.
inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A photo-like picture: smooth colour with fine noise, so it neither
// vanishes in compression nor is pure noise.
inline std::string photo_jpeg(int index) {
    constexpr int w = 1600, h = 1200;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    // The seed depends on the index alone, so each photo differs from the others yet comes out the
    // same on every run. Unsigned arithmetic wraps by definition, so the generator's overflow
    // below is well defined.
    std::uint32_t seed = 7919u * static_cast<std::uint32_t>(index + 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Takes bits 16 to 19, giving 0 to 15; the low bits of such a generator repeat after
            // very short cycles and would show as a pattern.
            const int noise = static_cast<int>((seed >> 16) & 15);
            std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            // The mask wraps round instead of clamping. At x = 1599, index 29 and noise 15 the sum
            // is 254 + 261 + 15 = 530, which is stored as 18.
            p[0] = static_cast<std::uint8_t>((x * 255 / w + index * 9 + noise) & 255);
            p[1] = static_cast<std::uint8_t>((y * 255 / h + noise) & 255);
            p[2] = static_cast<std::uint8_t>((128 + index * 5 + noise) & 255);
            p[3] = 255;
        }
    // A camera's JPEG (quality 88), as photos come.
    auto jpeg = extraction::compact_volume_jpeg(px.data(), w, h, static_cast<std::size_t>(w) * 4);
    if (!jpeg) die(jpeg.error());
    return jpeg->jpeg;
}

// Writes the materials to disk first and hashes them afterwards, so the digests describe the files
// as both sides will read them. The folder stays after the return, because pack_request's units
// and bare_tools refer to these files.
inline Case make_case() {
    Case c;
    c.dir = make_temp_dir("volume");
    c.root = c.dir / "案件";
    fs::create_directories(c.root / "证据");
    fs::create_directories(c.root / "照片");
    for (int i = 0; i < kPdfs; ++i) {
        // Starting at 10 keeps the numbers at two digits (10 to 19 here, 10 to 39 for the photos),
        // so sorting by name agrees with the numeric order.
        const std::string rel = "证据/证据" + std::to_string(10 + i) + ".pdf";
        std::vector<pdf::testing::TestPdfPage> pages;
        for (int p = 1; p <= kPagesEach; ++p)
            pages.push_back({595, 842, "evidence " + std::to_string(i) + " page " + std::to_string(p), true, 0.3});
        if (!pdf::testing::write_test_pdf(c.root / rel, pages)) die("cannot write " + rel);
        c.rels.push_back(rel);
    }
    for (int i = 0; i < kPhotos; ++i) {
        const std::string rel = "照片/现场" + std::to_string(10 + i) + ".jpg";
        if (auto w = core::atomic_replace_file(c.root / rel, photo_jpeg(i)); !w) die(w.error().text());
        c.rels.push_back(rel);
    }
    for (const std::string& rel : c.rels) c.digest[rel] = *core::sha256_file_hex(c.root / rel);
    c.context.case_file_id = "bench-case";
    c.context.title = "甲公司诉乙公司买卖合同纠纷";
    c.context.classification = "civil_commercial";
    c.context.case_number = "（2024）京0105民初123号";
    c.context.material_root = c.root.string();
    return c;
}

// One unit per file; the PDFs spread over the categories a first-instance
// volume needs, the photos with the evidence.
inline Json pack_request(const Case& c) {
    static const char* kCodes[] = {"lt_7", "lt_17", "lt_9", "lt_10", "lt_4"};
    Json units = Json::array(), assignments = Json::array(), identities = Json::array();
    for (std::size_t i = 0; i < c.rels.size(); ++i) {
        const std::string& rel = c.rels[i];
        // Ten PDFs over five codes give each code two PDFs: indexes 2 and 7 take lt_9, which the
        // 30 photos join, making 32 units there.
        const std::string code = i < static_cast<std::size_t>(kPdfs) ? kCodes[i % 5] : "lt_9";
        const Json sources = Json::array({Json{{"relPath", rel},
                                               {"contentSha256", c.digest.at(rel)},
                                               {"sourceVerified", true},
                                               {"coverage", Json{{"kind", "file"}}}}});
        // The unit id is computed from the same sources array that goes into the unit, so the
        // array has to be complete before this point.
        auto unit = archive::decode_archive_unit(Json{{"unitId", archive::compute_unit_id(sources).value()},
                                                      {"sources", sources},
                                                      {"code", code},
                                                      {"confidence", 1},
                                                      {"reason", "manual"},
                                                      {"normalizedName", fs::path(rel).stem().string()},
                                                      {"procedureStage", "first_instance"},
                                                      {"reviewState", "confirmed"},
                                                      {"sourceRole", "our"},
                                                      {"exclusionReason", ""}});
        if (!unit) die(unit.error());
        units.push_back(*unit);
        // Repeats the unit's code and stage for the same file. The name differs: here it is the
        // whole relative path, in the unit only the stem, such as 证据10 for 证据/证据10.pdf.
        assignments.push_back(Json{{"relPath", rel}, {"code", code}, {"confidence", 1.0}, {"reason", "manual"},
                                   {"normalizedName", rel}, {"procedureStage", "first_instance"}, {"categorySource", ""},
                                   {"stageSource", ""}, {"suggestedStage", ""}});
        identities.push_back(Json{{"relPath", rel}, {"contentSha256", c.digest.at(rel)}});
    }
    archive::SummaryDraft summary;
    summary.issues = "争点：货款";
    summary.lessons = "无";
    summary.retention = "long20";
    return Json{{"caseId", c.context.case_file_id},
                {"kind", "litigation"},
                {"closedOn", "2024-03-20"},
                {"retention", "long20"},
                {"summary", archive::summary_draft_to_json(summary)},
                {"assignments", assignments},
                {"excludeReasons", Json::array()},
                {"units", units},
                {"contentIdentities", identities}};
}

inline archive::PackRunTools pack_tools(const Case& c, export_pdf::TypstEngine& engine) {
    archive::PackRunTools tools;
    // Only a pointer is kept, so the engine must outlive the returned tools.
    tools.binding.engine = &engine;
    // Read and decode failures go back to the caller as text instead of ending the program, unlike
    // the helpers around it.
    tools.binding.decode_picture = [](const fs::path& path) -> std::expected<archive::VolumePicture, std::string> {
        auto bytes = core::read_file(path);
        if (!bytes) return std::unexpected(bytes.error().text());
        auto picture = extraction::decode_picture_rgba(*bytes);
        if (!picture) return std::unexpected(picture.error());
        return archive::VolumePicture{picture->width, picture->height, std::move(picture->rgba)};
    };
    tools.binding.compact = extraction::compact_volume_jpeg;
    // Beside the material root, not inside it, so what is written there does not mix with the
    // materials.
    tools.v5_dir = c.dir / "v5";
    return tools;
}

// Any non-zero status ends the benchmark. A tool that is not installed makes the shell return
// non-zero too, so it cannot pass as a very fast step.
inline void run_or_die(const std::string& command) {
    if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// The bare tools on the same case. `render` is pdftoppm's output option
// ("-png", or "-jpeg -jpegopt quality=88") and `width` its page width in
// pixels; `forms` the Typst sources the program compiled.
// Each step's milliseconds of the last baseline run, in the order run.
inline std::vector<std::pair<std::string, double>>& bare_steps() {
    // One list for the whole program, emptied at the start of each bare_tools call;
    // print_bare_steps therefore shows the latest run, or just its heading before the first.
    static std::vector<std::pair<std::string, double>> steps;
    return steps;
}

inline void print_bare_steps() {
    std::printf("baseline steps:");
    for (const auto& [name, ms] : bare_steps()) std::printf("  %s %.0f ms", name.c_str(), ms);
    std::printf("\n");
}

// Runs the steps one after another and returns their total in milliseconds. The work folder is
// made before the clock starts and removed after it is read, so neither counts.
inline double bare_tools(const Case& c, export_pdf::TypstEngine& engine, const std::vector<std::string>& forms,
                         const std::string& render, int width) {
    const fs::path work = make_temp_dir("bare");
    const auto start = std::chrono::steady_clock::now();
    bare_steps().clear();
    auto step_start = start;
    // Books the time since the previous step and restarts the clock, so it must be called right
    // after the work it names. Building the argument lists in between counts towards the next
    // step.
    auto step = [&](const char* name) {
        bare_steps().emplace_back(name, ms_since(step_start));
        step_start = std::chrono::steady_clock::now();
    };
    std::string files;
    for (const std::string& rel : c.rels) files += " " + quoted(c.root / rel);
    run_or_die("sha256sum" + files + " > /dev/null");
    step("sha256sum");
    std::string pictures;
    for (std::size_t i = 0; i < c.rels.size(); ++i) {
        const fs::path source = c.root / c.rels[i];
        // Photos skip rendering and go to img2pdf as they are.
        if (source.extension() != ".pdf") {
            pictures += " " + quoted(source);
            continue;
        }
        // Three digits keep the prefixes in material order when sorted: p100 to p109 for the ten
        // PDFs. pdftoppm adds a page number padded to equal width, so pages sort correctly too.
        const fs::path prefix = work / ("p" + std::to_string(100 + i));
        // A height of -1 keeps the page's proportions: a 595 × 842 page at width 1190 becomes 1684
        // high.
        run_or_die("pdftoppm " + render + " -scale-to-x " + std::to_string(width) + " -scale-to-y -1 " + quoted(source) +
                   " " + quoted(prefix));
    }
    step("pdftoppm");
    std::vector<fs::path> rendered;
    // Must run before anything else is written to the work folder, as every entry is taken for a
    // rendered page. Directory order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(work)) rendered.push_back(e.path());
    std::sort(rendered.begin(), rendered.end());
    std::string rendered_list;
    for (const fs::path& p : rendered) rendered_list += " " + quoted(p);
    const fs::path materials = work / "materials.pdf";
    run_or_die("img2pdf --pagesize A4" + rendered_list + pictures + " -o " + quoted(materials));
    step("img2pdf");
    std::string form_list;
    // Forms keep the caller's order, and qpdf puts them ahead of the materials. With no forms the
    // volume is the materials alone.
    for (std::size_t i = 0; i < forms.size(); ++i) {
        auto pdf = engine.compile(forms[i]);
        if (!pdf) die(pdf.error());
        const fs::path out = work / ("form" + std::to_string(i) + ".pdf");
        if (auto w = core::atomic_replace_file(out, *pdf); !w) die(w.error().text());
        form_list += " " + quoted(out);
    }
    step("typst");
    run_or_die("qpdf --empty --pages" + form_list + " " + quoted(materials) + " -- " + quoted(work / "volume.pdf"));
    step("qpdf");
    run_or_die("sha256sum" + files + " > /dev/null");
    step("sha256sum");
    const double ms = ms_since(start);
    // With an error code, a failed clean-up does not throw and the measured time is still
    // returned.
    std::error_code ec;
    fs::remove_all(work, ec);
    return ms;
}

}  // namespace volume_case
}  // namespace qm::bench
