/*
 * Counts the pages of an archived PDF after confirming that the file still has the digest it was
 * archived with. The path is resolved inside the case root, the file is hashed and compared, and
 * then the extension decides whether the PDF library is asked. Failures up to the digest check
 * return as errors; later ones return as a value with a reason, so the caller still gets a record
 * for the material.
 */
#include "case/materials/source_page_count.h"

#include <mutex>

#include "foundation/core/json.h"
#include "case/materials/archive_content_checks.h"
#include "case/materials/file_identity.h"
#include "documents/pdf/pdf.h"

namespace qm::materials {
namespace {

// Folds A to Z alone and ignores the locale, so the bytes of UTF-8 names compare exactly.
// Different lengths never match, which also refuses an empty or truncated digest.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool has_pdf_extension(std::string_view relative_path) {
    // Without this guard the unsigned subtraction below would wrap for a name such as "pdf", and
    // substr would throw.
    if (relative_path.size() < 4) return false;
    return equal_ignoring_ascii_case(relative_path.substr(relative_path.size() - 4), ".pdf");
}

SourcePageCount unreadable(std::string_view relative_path, std::string error) {
    SourcePageCount out;
    out.rel_path = std::string(relative_path);
    out.read_error = std::move(error);
    return out;
}

}  // namespace

// The ordered object keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json source_page_count_to_json(const SourcePageCount& count) {
    core::Json out = core::Json::object();
    out["relPath"] = count.rel_path;
    out["pageCount"] = count.page_count;
    out["readable"] = count.readable;
    out["readError"] = count.read_error;
    out["suggestions"] = core::Json::array();
    return out;
}

std::expected<int, std::string> pdf_page_count(const std::filesystem::path& path) {
    // Held across both the opening check and the count, so other holders of this lock cannot use
    // the library in between.
    std::lock_guard lock(pdf::pdf_library_lock());
    if (auto opened = pdf::check_pdf_opens(path); !opened) {
        if (opened.error().kind == pdf::OpenFailure::locked)
            return std::unexpected(std::string("这份 PDF 设有打开密码，读不到页数。"));
        return std::unexpected(std::string("这份 PDF 已损坏或无法打开，读不到页数。"));
    }
    auto pages = pdf::pdf_page_count(path);
    if (!pages) return std::unexpected(std::string("这份 PDF 已损坏或无法打开，读不到页数。"));
    return *pages;
}

std::expected<SourcePageCount, std::string> archive_source_page_count(const std::filesystem::path& case_root,
                                                                      std::string_view relative_path,
                                                                      std::string_view expected_sha256) {
    auto resolved = resolve_archive_preview_file(case_root, relative_path);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    auto hashed = hash_file_stable(*resolved, 2);
    if (!hashed) return std::unexpected("无法核对材料内容：" + std::string(relative_path));
    // Compared before the extension is looked at, so a changed file is an error whatever its type.
    if (!equal_ignoring_ascii_case(hashed->source_sha256, expected_sha256))
        return std::unexpected(std::string("材料内容已变化，不能按旧摘要读取页数。"));
    if (!has_pdf_extension(relative_path)) return unreadable(relative_path, "这一版只读取 PDF 的物理页数。");

    auto pages = pdf_page_count(*resolved);
    if (!pages) return unreadable(relative_path, std::move(pages).error());
    // Must precede the unsigned cast below, where -1 would turn into 4294967295 pages.
    if (*pages <= 0) return unreadable(relative_path, "这份 PDF 读不到页数。");
    SourcePageCount out;
    out.rel_path = std::string(relative_path);
    out.page_count = static_cast<uint32_t>(*pages);
    out.readable = true;
    return out;
}

}  // namespace qm::materials
