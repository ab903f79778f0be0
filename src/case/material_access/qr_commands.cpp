/*
 * Finds the QR codes in a case's materials and serves them through two asynchronous commands, one
 * listing them as JSON and one returning a single code as PNG bytes. Both resolve the host data
 * space and then go through collect_qr_scan_inputs, which reads recognised text first and opens a
 * verified original only when that text mentions a QR code. The inputs it returns are handed to
 * scan_material_qr_codes, and the zoom command scans again to find its hit by page number and code
 * index. A material that fails is set aside with an error text and does not stop the others.
 * Listings share one mutex, so their scans run one at a time.
 */
#include <chrono>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_access/material_access.h"
#include "case/material_access/qr_codes.h"
#include "documents/pdf/pdf.h"

namespace qm::material_access {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

// A material of kind none is left out of the scan without an error.
enum class FileKind { pdf, image, none };

// Decides by the extension alone, never by content: "a.PDF" gives ".PDF", then "pdf", then
// FileKind::pdf. A missing extension and a lone trailing dot are both shorter than two bytes and
// give none.
FileKind file_kind(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!core::is_valid_utf8(ext) || ext.size() < 2) return FileKind::none;
    ext = ext.substr(1);
    // Lowers ASCII letters only, so the outcome does not depend on the locale.
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (ext == "pdf") return FileKind::pdf;
    for (std::string_view e : {"jpg", "jpeg", "png", "bmp", "gif", "tif", "tiff", "webp"})
        if (ext == e) return FileKind::image;
    return FileKind::none;
}

// Names the material at the head of an error message: "合同.pdf" becomes 「合同.pdf」, and a blank name
// falls back to a generic phrase.
std::string material_label_of(std::string_view display_file_name) {
    const auto t = core::trim_unicode_whitespace(display_file_name);
    return t.empty() ? std::string("这份材料") : "「" + std::string(t) + "」";
}

// A page's text file inside the source-views folder.
std::expected<std::string, std::string> read_page_text(const base::V5Paths& paths, std::string_view ref) {
    const std::string r(ref);
    // The blank test must come first, because front() on an empty string is undefined. An absolute
    // reference is refused since joining it to the root would replace the root.
    if (core::is_blank(r) || r.front() == '/') return std::unexpected(std::string("受管 SourceView 引用无效"));
    // Refuses dot segments before the disk is touched. A trailing slash is caught too, as "a/"
    // iterates as "a" and an empty part.
    for (const auto& part : std::filesystem::path(r))
        if (part.empty() || part == "." || part == "..") return std::unexpected(std::string("受管 SourceView 引用无效"));
    std::error_code ec;
    // canonical() resolves symlinks and needs the path to exist, so a missing folder ends here.
    // Root and file must both be resolved, or the comparison below would mix two spellings of one
    // place.
    const auto root = std::filesystem::canonical(paths.source_views_dir, ec);
    if (ec) return std::unexpected(std::string("受管 SourceView 根不可读"));
    const auto file = std::filesystem::canonical(root / r, ec);
    if (ec) return std::unexpected(std::string("受管 SourceView 文本不可读"));
    // Catches a symlink inside the folder that leads out of it: with root /d/views and a file
    // resolved to /d/other/x, the relative path is ../other/x and is refused.
    const auto rel = file.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::unexpected(std::string("受管 SourceView 引用越界"));
    auto text = core::read_file(file);
    if (!text || !core::is_valid_utf8(*text)) return std::unexpected(std::string("受管 SourceView 文本读取失败"));
    return std::move(*text);
}

// A material that fails leaves a text in errors and no input; docs_scanned still counts it.
struct Collected {
    std::vector<QrScanInput> inputs;
    uint32_t docs_scanned = 0;
    std::vector<std::string> errors;
};

// Gives the recognised text as (page number, text) pairs, from the per-page rows when there are
// some and otherwise from the whole markdown as one page. One unreadable page fails the whole
// material, so a caller never gets part of the pages as if they were complete.
std::expected<std::vector<std::pair<uint64_t, std::string>>, std::string> page_texts(db::Pool& pool,
                                                                                     const base::V5Paths& paths,
                                                                                     std::string_view space,
                                                                                     const AccessibleCaseMaterial& m) {
    const std::string label = material_label_of(m.display_file_name);
    if (core::is_blank(m.source_view_id)) return std::unexpected(label + "读取识别稿失败:没有识别稿");
    struct Row {
        uint64_t page;
        std::optional<std::string> ref;
    };
    // The query sits in a lambda so that QM_TRY returns a DbResult from it, which is then turned
    // into a labelled message. Its connection also goes out of scope before the page files are
    // read.
    auto rows = [&]() -> db::DbResult<std::vector<Row>> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().prepare(
            "SELECT page_number, text_ref FROM source_view_pages WHERE source_view_id = ?1 AND data_space_id = ?2 "
            "ORDER BY page_number"));
        QM_TRY(st.bind(1, std::string_view(m.source_view_id)));
        QM_TRY(st.bind(2, space));
        std::vector<Row> out;
        while (QM_TRY(st.step())) out.push_back({uint64_t(st.column_int64(0)), st.column_optional_text(1)});
        return out;
    }();
    if (!rows) return std::unexpected(label + "读取识别稿失败:" + rows.error().text());
    std::vector<std::pair<uint64_t, std::string>> pages;
    for (const auto& r : *rows) {
        // A page without a text reference stays in the list with empty text, so its number is not
        // lost.
        if (!r.ref) {
            pages.emplace_back(r.page, std::string());
            continue;
        }
        auto text = read_page_text(paths, *r.ref);
        if (!text) return std::unexpected(label + "读取识别稿失败:" + text.error());
        pages.emplace_back(r.page, std::move(*text));
    }
    // The fallback is for a view with no page rows at all; rows whose texts are all empty still
    // count as pages.
    if (!pages.empty()) return pages;
    auto ref = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().prepare(
            "SELECT markdown_ref FROM source_views WHERE id = ?1 AND data_space_id = ?2 AND state = 'active'"));
        QM_TRY(st.bind(1, std::string_view(m.source_view_id)));
        QM_TRY(st.bind(2, space));
        // A missing active view and a NULL markdown_ref both come back as nullopt and get the same
        // message below.
        if (!QM_TRY(st.step())) return std::optional<std::string>();
        return st.column_optional_text(0);
    }();
    if (!ref) return std::unexpected(label + "读取识别稿失败:" + ref.error().text());
    if (!*ref) return std::unexpected(label + "读取识别稿失败:没有可用的识别稿");
    auto text = read_page_text(paths, **ref);
    if (!text) return std::unexpected(label + "读取识别稿失败:" + text.error());
    pages.emplace_back(1, std::move(*text));
    return pages;
}

// Returns an error only when the listing itself fails; trouble with one material goes into
// Collected::errors. With a link given, the other materials are passed over before they are
// counted.
std::expected<Collected, std::string> collect_qr_scan_inputs(db::Pool& pool, const base::V5Paths& paths,
                                                            std::string_view space, std::string_view case_id,
                                                            const std::optional<std::string>& link) {
    auto listed = QM_TRY(list_accessible_case_materials(pool, space, case_id));
    Collected out;
    for (const auto& m : listed) {
        if (link && m.document_link_id != *link) continue;
        if (!m.has_derived_text) continue;
        ++out.docs_scanned;
        auto pages = page_texts(pool, paths, space, m);
        if (!pages) {
            out.errors.push_back(pages.error());
            continue;
        }
        std::string joined;
        // Pages are joined by a newline, so "甲" and "乙" become "甲\n乙". This text serves only the
        // mention test, which spares the other materials the cost of resolving and opening their
        // originals.
        for (size_t i = 0; i < pages->size(); ++i) joined += (i ? "\n" : "") + (*pages)[i].second;
        if (!text_mentions_qr_code(joined)) continue;
        auto resolved = resolve_verified_original(pool, space, MaterialReference{std::string(case_id), std::nullopt,
                                                                                 m.document_link_id, std::nullopt});
        if (!resolved) {
            out.errors.push_back(resolved.error());
            continue;
        }
        QrScanInput in;
        in.document_link_id = m.document_link_id;
        in.source_sha256 = resolved->record.source_sha256;
        in.pages = std::move(*pages);
        const FileKind kind = file_kind(resolved->original.canonical_path);
        if (kind == FileKind::none) continue;
        in.from_image = kind == FileKind::image;
        in.file_path = resolved->original.canonical_path;
        // Ownership of the verified descriptor moves into the input, so it stays open for as long
        // as some copy of the input holds it.
        in.fd = std::make_shared<platform::UniqueFd>(std::move(resolved->original.fd));
        if (kind == FileKind::pdf) {
            // An unlocked copy made by the password unlock stands in for a protected PDF.
            const auto copy = paths.artifacts_dir / "unlocked-pdfs" / std::string(space) / (in.source_sha256 + ".pdf");
            // The copy counts only when the .ready file of the same hash lies beside it; a PDF
            // without that marker is ignored.
            const auto ready = paths.artifacts_dir / "unlocked-pdfs" / std::string(space) / (in.source_sha256 + ".ready");
            std::error_code ec;
            // A space with a slash in it would become several path components, so no copy is
            // looked up for it. The error_code overloads make an unreadable path count as absent
            // instead of throwing.
            if (space.find('/') == std::string_view::npos && std::filesystem::is_regular_file(copy, ec) &&
                std::filesystem::is_regular_file(ready, ec)) {
                in.file_path = copy;
                // From here the path names the copy, so the descriptor of the protected original
                // must not travel with it.
                in.fd.reset();
            } else if (auto opens = pdf::check_pdf_opens("/proc/self/fd/" + std::to_string(in.fd->get()));
                       !opens && opens.error().kind == pdf::OpenFailure::locked) {
                // A locked PDF without an unlocked copy is passed over with no error. Other
                // opening failures do not match this branch, and the material stays among the
                // inputs.
                continue;
            }
        }
        out.inputs.push_back(std::move(in));
    }
    // Covers a link that matched nothing countable. A link that was counted but mentions no QR
    // code leaves inputs and errors both empty, and the zoom command words that case itself.
    if (link && out.docs_scanned == 0 && out.errors.empty()) {
        out.errors.push_back("这份材料不在当前案件里，或还没有识别稿");
    }
    return out;
}

// The mutex is allocated once and never freed, so a command still running at process exit cannot
// meet a destroyed lock.
std::mutex& qr_scan_lock() {
    static auto* m = new std::mutex();
    return *m;
}

// Written however the listing ends.
struct ScanStats {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    uint64_t codes = 0;
    uint32_t docs = 0, candidates = 0, failed = 0;
    // Runs on each return from the handler, early ones included; counts not yet filled in are then
    // logged as zero.
    ~ScanStats() {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        base::append_diagnostic_log_line("[material-qr] case_scan docs_scanned=" + std::to_string(docs) +
                                         " candidates=" + std::to_string(candidates) + " codes=" +
                                         std::to_string(codes) + " failed=" + std::to_string(failed) +
                                         " ms=" + std::to_string(ms));
    }
};

}  // namespace

void register_material_qr_commands(commands::CommandTable& table) {
    table.add_async("list_case_material_qr_codes", [](CommandCall& call) -> CommandAnswer {
        // Must come before the first QM_TRY, so that a call with bad arguments is logged as well.
        ScanStats stats;
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        if (core::is_blank(case_id)) return CommandAnswer::failure("案件标识无效");
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        auto collected = collect_qr_scan_inputs(database->pool(), *paths, space,
                                                core::trim_unicode_whitespace(case_id), std::nullopt);
        if (!collected) return CommandAnswer::failure(std::move(collected.error()));
        stats.docs = collected->docs_scanned;
        stats.candidates = uint32_t(collected->inputs.size());
        // Starts from the materials that failed while being collected; failed scans are added in
        // the loop.
        stats.failed = uint32_t(collected->errors.size());
        Json out = Json::array();
        // Taken after collection, so only the scans wait for each other. The lock is declared
        // after stats and therefore released first, and the logged time includes the wait.
        std::lock_guard lock(qr_scan_lock());
        for (const auto& in : collected->inputs) {
            auto hits = scan_material_qr_codes(in);
            if (!hits) {
                // A failed scan shows only in the count; the answer carries the codes of the other
                // materials.
                ++stats.failed;
                continue;
            }
            for (const auto& h : *hits) {
                Json code = Json::object();
                code["documentLinkId"] = in.document_link_id;
                code["pageNumber"] = h.page_number;
                code["codeIndex"] = h.code_index;
                code["kind"] = qr_kind_name(h.kind);
                code["hint"] = qr_kind_hint(h.kind);
                // The key is present in each entry, with null when the code has no target domain.
                code["targetDomain"] = h.target_domain ? Json(*h.target_domain) : Json(nullptr);
                out.push_back(std::move(code));
            }
        }
        stats.codes = out.size();
        return CommandAnswer(std::move(out));
    });

    table.add_async("material_qr_zoom_png", [](CommandCall& call) -> CommandAnswer {
        const auto case_raw = QM_TRY(call.arg<std::string>("caseFileId"));
        const auto link_raw = QM_TRY(call.arg<std::string>("documentLinkId"));
        const auto page = QM_TRY(call.arg<int32_t>("pageNumber"));
        const auto index = QM_TRY(call.arg<int32_t>("codeIndex"));
        const std::string case_id(core::trim_unicode_whitespace(case_raw)), link(core::trim_unicode_whitespace(link_raw));
        // With both identifiers empty the case is the one reported.
        if (link.empty()) return CommandAnswer::failure(case_id.empty() ? "案件标识无效" : "材料标识无效");
        if (case_id.empty()) return CommandAnswer::failure("案件标识无效");
        // Both numbers start at 1. The test must precede the casts to uint32_t below, where -1
        // would turn into 4294967295.
        if (page < 1) return CommandAnswer::failure("视觉页码无效");
        if (index < 1) return CommandAnswer::failure("二维码序号无效");
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        auto collected = collect_qr_scan_inputs(database->pool(), *paths, space, case_id, link);
        if (!collected) return CommandAnswer::failure(std::move(collected.error()));
        // Prefers the recorded reason, such as an unverified original, over the general message
        // that there is nothing to enlarge.
        if (collected->inputs.empty()) {
            return CommandAnswer::failure(qr_zoom_error_message(
                collected->errors.empty() ? std::string("这份材料没有可放大的二维码") : collected->errors.front()));
        }
        const QrScanInput& in = collected->inputs.front();
        auto hits = scan_material_qr_codes(in);
        if (!hits) return CommandAnswer::failure(qr_zoom_error_message(hits.error()));
        // Points into hits, so hits must stay alive and unchanged until the PNG has been made.
        const QrScanHit* hit = nullptr;
        for (const auto& h : *hits)
            if (h.page_number == uint32_t(page) && h.code_index == uint32_t(index)) hit = &h;
        if (!hit) {
            return CommandAnswer::failure("这份材料没有第 " + std::to_string(page) + " 页的第 " + std::to_string(index) +
                                          " 个二维码");
        }
        auto png = zoom_material_qr_code(in, *hit);
        if (!png) return CommandAnswer::failure(qr_zoom_error_message(png.error()));
        return CommandAnswer::bytes(std::move(*png));
    });
}

}  // namespace qm::material_access
