/*
 * Works from the cheapest test to the dearest: the name alone is checked against the extension
 * table, and only a match leads to the two file system queries, first the type and then the write
 * time. An error in either query gives the same empty result as an old file.
 */
#include "documents/export_pdf/recent_files.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "foundation/core/utf8.h"

namespace qm::export_pdf {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 21> kDocumentExtensions = {
    "docx", "doc", "xlsx", "xls",  "csv", "pdf", "pptx", "ppt", "md",  "txt", "html",
    "htm",  "png", "jpg",  "jpeg", "svg", "rtf", "odt",  "ods", "odp", "zip"};

}  // namespace

std::optional<fs::file_time_type> recent_document_file_time(const fs::path& path, fs::file_time_type earliest) {
    // path::extension gives nothing for "README", ".profile", "." and "..".
    const std::string ext = path.filename().extension().string();
    // A name ending in a dot, such as "notes.", has the extension ".", which the size test drops.
    if (ext.size() < 2 || !core::is_valid_utf8(ext)) return std::nullopt;
    std::string lower = ext.substr(1);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), lower) == kDocumentExtensions.end())
        return std::nullopt;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const fs::file_time_type modified = fs::last_write_time(path, ec);
    if (ec || modified < earliest) return std::nullopt;
    return modified;
}

}  // namespace qm::export_pdf
