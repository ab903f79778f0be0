// The printed forms of a case archive (cover, registration and approval
// forms, contents, summary, remarks, back cover): each form's Typst body
// set on A4 in the plain Chinese faces and written to its file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_pdf/typst_compile.h"

namespace qm::export_pdf {

// The title every archive cover carries; only it prints the firm's logo.
inline constexpr std::string_view kArchiveCoverTitle = "律师业务档案卷宗";

struct ArchiveSource {
    std::string source;
    std::vector<std::pair<std::string, std::string>> files;
};

// The complete source of one form in `families`; the logo is placed in the
// cover's header and passed as the file "archive-logo.png", and ignored on
// every other form.
ArchiveSource archive_pdf_source(const std::vector<std::string>& families, std::string_view title,
                                 std::string_view body, const std::optional<std::string>& logo_png);

// The form's PDF bytes, for a caller that writes them itself.
std::expected<std::string, std::string> compile_archive_pdf(TypstEngine& engine, std::string_view title,
                                                            std::string_view body,
                                                            const std::optional<std::string>& logo_png);

// Typesets the form and replaces (or creates) `output` with it whole. A
// failed write names the file: "写入 <name> 失败：<reason>".
std::expected<void, std::string> write_archive_pdf(TypstEngine& engine, const std::filesystem::path& output,
                                                   std::string_view title, std::string_view body,
                                                   const std::optional<std::string>& logo_png);

}  // namespace qm::export_pdf
