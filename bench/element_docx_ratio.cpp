// The export of a filled element-style form — the template's package read
// entry by entry, its document part filled (party rows repeated, boxes
// ticked), every entry deflated again into a new package in memory and the
// file replaced after an fsync — against a bare libzip program that inflates
// the same template package and deflates every entry unchanged into a new
// package, written beside the target, fsynced and renamed. The form is the
// largest template, complaint_ip_design_patent, with every key answered and
// three plaintiffs. Rounds alternate which side goes first; the figures are
// medians after one warm-up round each.
// Goal: the export at most 1.5× the baseline.
// Usage: qm_element_docx_ratio [rounds]   (default 9)
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "foundation/core/fs.h"
#include "casework/pleadings_docx/pleadings_docx.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

constexpr const char* kTemplate = "complaint_ip_design_patent";

pleadings::FilledDocument answered() {
    auto schema = *pleadings::find_element_template_schema(kTemplate);
    std::vector<pleadings::RawFilledRow> raw;
    for (const auto& s : schema.sections)
        for (const auto& r : s.rows) {
            pleadings::RawFilledRow row{r.row_id, {}};
            const int copies = r.row_id == "plaintiff_natural" ? 3 : 1;
            for (int c = 0; c < copies; ++c) {
                std::vector<pleadings::RawFilledKey> keys;
                for (const auto& k : r.keys)
                    keys.push_back({k.key, k.options.empty() ? "第" + std::to_string(c + 1) + "项：" + k.key : k.options.front(), "", 0.9});
                row.instances.push_back(std::move(keys));
            }
            raw.push_back(std::move(row));
        }
    return pleadings::build_filled_document(schema, raw);
}

double ours(const pleadings::FilledDocument& doc, const fs::path& out) {
    const auto start = std::chrono::steady_clock::now();
    if (auto done = pleadings_docx::export_element_filled(kTemplate, doc, out); !done) bench::die(done.error());
    return bench::ms_since(start);
}

double bare(std::string_view package, const fs::path& out) {
    const auto start = std::chrono::steady_clock::now();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* in_src = zip_source_buffer_create(package.data(), package.size(), 0, &error);
    zip_t* in = zip_open_from_source(in_src, ZIP_RDONLY, &error);
    if (!in) bench::die("template unreadable");
    zip_source_t* out_src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(out_src);
    zip_t* writer = zip_open_from_source(out_src, ZIP_TRUNCATE, &error);
    std::vector<std::string> parts;
    parts.reserve(zip_get_num_entries(in, 0));
    for (zip_int64_t i = 0; i < zip_get_num_entries(in, 0); ++i) {
        zip_file_t* f = zip_fopen_index(in, i, 0);
        std::string bytes;
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) bytes.append(buf, n);
        zip_fclose(f);
        parts.push_back(std::move(bytes));
        zip_source_t* s = zip_source_buffer(writer, parts.back().data(), parts.back().size(), 0);
        const zip_int64_t idx = zip_file_add(writer, zip_get_name(in, i, 0), s, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(writer, idx, ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(writer) != 0) bench::die("bare package not finished");
    zip_discard(in);
    zip_source_open(out_src);
    zip_source_seek(out_src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(out_src);
    zip_source_seek(out_src, 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    zip_source_read(out_src, bytes.data(), size);
    zip_source_close(out_src);
    zip_source_free(out_src);
    const fs::path tmp = out.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        bench::die("bare write failed");
    ::close(fd);
    ::rename(tmp.c_str(), out.c_str());
    return bench::ms_since(start);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 9);
    const fs::path dir = bench::make_temp_dir("element-docx");
    const auto doc = answered();
    const std::string_view package = pleadings_docx::element_word_template(kTemplate);
    const auto samples = bench::alternate(
        rounds, [&] { return ours(doc, dir / "ours.docx"); }, [&] { return bare(package, dir / "bare.docx"); });
    const double ma = bench::median(samples.ours), mb = bench::median(samples.bare);
    std::printf("element Word export, %s: export %.2f ms, bare libzip %.2f ms, ratio %.2f (goal <= 1.5)\n", kTemplate, ma,
                mb, ma / mb);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
