/*
 * This code builds the Word version of the export: the timeline picture together with a source
 * appendix written as Markdown. The PNG header is checked first, because its pixel size is handed
 * to the document renderer along with the bytes. The appendix is then assembled from the index and
 * omission rows, each cell being cleaned so that it cannot break its table row. Failures come back
 * as an error text in the result.
 */
#include "documents/export/export.h"
#include "casework/master_timeline_export/master_timeline_export.h"

namespace qm::master_timeline_export {

namespace {

constexpr std::string_view kInvalidPng = "visual_export_invalid_png";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The caller must make sure that four bytes exist from "at" on. The cast to unsigned char keeps
// bytes above 0x7F from being sign-extended into the higher bits. Bytes 00 00 04 83 give 4 * 256 +
// 131 = 1155.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

std::string table_line(std::initializer_list<std::string_view> cells) {
    std::string out = "|";
    for (std::string_view c : cells) out += " " + escape_table_cell(c) + " |";
    return out + "\n";
}

}  // namespace

std::expected<PngSize, std::string> png_dimensions(std::string_view bytes) {
    // The 24 bytes are the 8-byte signature, the 4-byte chunk length, the 4-byte chunk type and
    // two 4-byte sizes, so the reads at 16 and 20 stay in range. The size test comes first because
    // substr would throw on input shorter than 12 bytes.
    if (bytes.size() < 24 || !bytes.starts_with(kPngSignature) || bytes.substr(12, 4) != "IHDR") {
        return std::unexpected(std::string(kInvalidPng));
    }
    const PngSize size{be32(bytes, 16), be32(bytes, 20)};
    if (size.width == 0 || size.height == 0) return std::unexpected(std::string(kInvalidPng));
    return size;
}

// A bare "|" would open a new column and a line feed would end the row, so the bar becomes its
// full-width form and the line feed a blank. Working byte by byte is fine for UTF-8, whose
// multi-byte characters contain no ASCII bytes.
std::string escape_table_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '|') out += "｜";
        else if (c == '\n') out += ' ';
        else if (c != '\r') out += c;
    }
    return out;
}

std::string source_appendix_markdown(const std::vector<SourceIndexRow>& rows,
                                     const std::vector<OmissionRow>& omissions) {
    std::string out = "本表说明图上各元素分别出自材料何处，仅列对应关系，不含任何评价。\n\n";
    out += "| 图上编号 | 卡片文字 | 出自材料 | 定位 | 原文摘录 |\n| --- | --- | --- | --- | --- |\n";
    for (const SourceIndexRow& r : rows) out += table_line({r.number, r.card, r.material, r.locator, r.quote});
    out += "\n「定位」为材料规范化后的句号，可据此回到原文逐字核对。\n";
    const auto [undated, unplotted] = partition_undated_rows(omissions);
    if (!undated.empty()) {
        out += "\n## 未能确定时间的事项\n\n下列选中事件未被图上事项引用，请结合来源核对时间和内容。\n\n";
        out += "| 定位 | 原文及来源 |\n| --- | --- |\n";
        // The category column is left out here, since it would repeat the section heading in each
        // row.
        for (const OmissionRow& r : undated) out += table_line({r.number, r.text});
    }
    if (!unplotted.empty()) {
        out += "\n## 未上图的原文\n\n"
               "本图是摘要图，卡片只放一行标题。下列事项的原句有部分内容没有画到图上，请据此核对；"
               "「涉及」一列标出其中的限制性表述。\n\n";
        out += "| 图上编号 | 涉及 | 未上图的原文 |\n| --- | --- | --- |\n";
        for (const OmissionRow& r : unplotted) out += table_line({r.number, r.involved, r.text});
    }
    return out;
}

Result build_master_timeline_docx(std::string_view title, const core::Json& map, const std::string& png) {
    // A bad picture is refused before any row is collected or rendered.
    auto size = png_dimensions(png);
    if (!size) return std::unexpected(std::move(size.error()));
    const std::string body = source_appendix_markdown(master_timeline_source_rows(map), master_timeline_omission_rows(map));
    const std::string document_title = std::string(title) + "・溯源索引";
    const exports::DocxImage picture{png, size->width, size->height};
    auto docx = exports::render_docx_with_style(document_title, body, "legal_presentation", nullptr, &picture);
    if (!docx) return std::unexpected(std::move(docx.error().message));
    return std::move(*docx);
}

}  // namespace qm::master_timeline_export
