// A case's master timeline handed out as a file: the chart the page drew
// (SVG for a typeset A4 PDF, PNG for a Word document) followed by the
// source index that ties every element on the chart to its material and
// place, and the review lists of undated events and of source text the
// one-line cards leave out. Everything after the picture is read from the
// view's stored map; no stored data changes and no material is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"

namespace qm::commands {
class CommandTable;
}
namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::master_timeline_export {

using Result = std::expected<std::string, std::string>;

// Chart number, card text, material, locator, quoted source text.
struct SourceIndexRow {
    std::string number, card, material, locator, quote;
    bool operator==(const SourceIndexRow&) const = default;
};

// Chart number, involved expressions, unplotted source text. Involved is
// exactly "未能确定时间的事项" for an event whose time could not be fixed.
struct OmissionRow {
    std::string number, involved, text;
    bool operator==(const OmissionRow&) const = default;
};

inline constexpr std::string_view kUndatedInvolved = "未能确定时间的事项";

// The key's text trimmed, when `value` is an object and the key holds a text
// that is not blank; otherwise empty.
std::optional<std::string> trimmed_text_field(const core::Json& value, std::string_view key);

// Blanks between a CJK character and an ASCII letter or digit removed, in
// either order ("合同 2024 年" → "合同2024年").
std::string cjk_space_squeeze(std::string_view text);

// One row per element of the map's `events`, `spans` and `points`.
std::vector<SourceIndexRow> master_timeline_source_rows(const core::Json& map);

// The review rows of the map: its stored omission records, or the ones the
// timeline renderer's check finds when none are stored.
std::vector<OmissionRow> master_timeline_omission_rows(const core::Json& map);

// (undated rows, unplotted rows), each in the order received.
std::pair<std::vector<OmissionRow>, std::vector<OmissionRow>> partition_undated_rows(
    const std::vector<OmissionRow>& rows);

// --- PDF ---------------------------------------------------------------

// The Typst text of the two review sections (empty when there are no rows).
std::string master_timeline_review_sections(const std::vector<OmissionRow>& rows);

// The whole Typst source, for the families given; `landscape` turns the page.
std::string master_timeline_pdf_source(std::string_view title, bool landscape, const std::vector<std::string>& families,
                                       const std::vector<SourceIndexRow>& rows,
                                       const std::vector<OmissionRow>& omissions);

// The canvas checked against the A4 page, then the PDF typeset with the SVG
// as the one file the source loads.
Result render_master_timeline_pdf(export_pdf::TypstEngine& engine, std::string_view title, const std::string& svg,
                                  const std::vector<SourceIndexRow>& rows, const std::vector<OmissionRow>& omissions);

// --- Word --------------------------------------------------------------

struct PngSize {
    std::uint32_t width = 0, height = 0;
};
// From the IHDR header; "visual_export_invalid_png" for anything else.
std::expected<PngSize, std::string> png_dimensions(std::string_view bytes);

// "|" → "｜", line feed → space, carriage return dropped.
std::string escape_table_cell(std::string_view text);

// The Markdown printed after the picture: the source table with its remark,
// then the undated and the unplotted tables when they have rows.
std::string source_appendix_markdown(const std::vector<SourceIndexRow>& rows,
                                     const std::vector<OmissionRow>& omissions);

// The Word document: "{title}・溯源索引", the picture, the appendix, in the
// presentation template.
Result build_master_timeline_docx(std::string_view title, const core::Json& map, const std::string& png);

// --- Files and commands ------------------------------------------------

// Runs once the new bytes are whole in their temporary file, before they
// take the target's name (the seam where tests stop a writer).
using BeforeReplace = std::function<void()>;

// The target named from `save_path` (its last component cleaned, with
// `extension`, "案情图表" when nothing usable is left), written whole only
// when the save dialog granted `save_path` (the grant is used up); no folder
// is made. Answers the target path.
Result write_export_file(std::string_view save_path, std::string_view bytes, std::string_view extension,
                         const BeforeReplace& before_replace = {});

struct PdfExportRequest {
    std::string case_file_id, view_id, svg, save_path;
};
struct DocxExportRequest {
    std::string case_file_id, view_id, png_base64, save_path;
};

Result export_master_timeline_pdf(db::Pool& pool, std::string_view data_space_id, export_pdf::TypstEngine& engine,
                                  const PdfExportRequest& request, const BeforeReplace& before_replace = {});
Result export_master_timeline_docx(db::Pool& pool, std::string_view data_space_id, const DocxExportRequest& request,
                                   const BeforeReplace& before_replace = {});

// `export_master_timeline_pdf_v5` and `export_master_timeline_docx_v5`.
void register_master_timeline_export_commands(commands::CommandTable& table);

}  // namespace qm::master_timeline_export
