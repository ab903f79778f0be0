/*
 * Turns a .docx file into numbered text lines, and finds the empty paragraph beside a table label.
 * Both jobs work on byte offsets into the raw XML: list_paragraph_ranges fixes the paragraph
 * numbers, and elements found by walking tables are tied to that list by the offset they start at.
 * The view first maps table cells, then prints a window of the body, then appends headers and
 * footers. The label search walks the rows itself but returns an index into the same list, so its
 * number means the same paragraph as in the view as long as the XML is unchanged.
 */
#include "documents/word_review/read_view.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::word_review {

namespace dp = docx_package;

namespace {

// Row numbers restart in each table and cell numbers in each row.
struct CellPlace {
    std::size_t table = 0, row = 0, cell = 0;
};

// The result points into `text`, so `text` must outlive it. The span's offsets must be relative to
// that same string, not to a fragment of it.
std::string_view slice(std::string_view text, const dp::XmlSpan& span) {
    return text.substr(span.start, span.end - span.start);
}

// Paragraph number by the offset its element starts at.
std::map<std::size_t, std::size_t> paragraph_numbers(const std::vector<dp::XmlSpan>& paragraphs) {
    std::map<std::size_t, std::size_t> out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) out.emplace(paragraphs[i].start, i);
    return out;
}

// Each element named `name` inside `fragment`, with absolute offsets
// (`base` is the fragment's own offset).
template <typename F>
void each_element(std::string_view fragment, std::size_t base, std::string_view name, F&& visit) {
    // The search resumes at the end of the element just visited, so whatever lies inside that
    // element is left to the visitor.
    std::size_t at = 0;
    while (auto span = dp::find_xml_element(fragment, name, at)) {
        visit(dp::XmlSpan{base + span->start, base + span->end});
        at = span->end;
    }
}

// Tables, their rows and cells that hold another table are left out and not
// counted; numbers start at 1.
std::map<std::size_t, CellPlace> table_cell_map(std::string_view xml, const std::vector<dp::XmlSpan>& paragraphs) {
    const auto numbers = paragraph_numbers(paragraphs);
    std::map<std::size_t, CellPlace> out;
    std::size_t table = 0;
    // Each level passes its own start as `base`, which keeps all spans absolute. Without it the
    // final lookup by `p.start` would miss, since paragraph numbers are keyed by offsets in the
    // whole document.
    each_element(xml, 0, "w:tbl", [&](dp::XmlSpan table_span) {
        if (contains_nested_table(slice(xml, table_span))) return;
        ++table;
        std::size_t row = 0;
        each_element(slice(xml, table_span), table_span.start, "w:tr", [&](dp::XmlSpan row_span) {
            if (contains_nested_table(slice(xml, row_span))) return;
            ++row;
            std::size_t cell = 0;
            each_element(slice(xml, row_span), row_span.start, "w:tc", [&](dp::XmlSpan cell_span) {
                if (contains_nested_table(slice(xml, cell_span))) return;
                ++cell;
                // A cell may hold several paragraphs; each gets the same place.
                each_element(slice(xml, cell_span), cell_span.start, "w:p", [&](dp::XmlSpan p) {
                    if (auto found = numbers.find(p.start); found != numbers.end())
                        out[found->second] = CellPlace{table, row, cell};
                });
            });
        });
    });
    return out;
}

// Paragraph texts are joined with no separator, so a label broken over two paragraphs, "甲方" and
// "名称", still compares equal to "甲方名称".
std::string cell_text(std::string_view cell_xml) {
    std::string out;
    each_element(cell_xml, 0, "w:p", [&](dp::XmlSpan p) { out += dp::paragraph_plain_text(slice(cell_xml, p)); });
    return out;
}

constexpr std::string_view kPendingChanges = "（有未处理修订）";

}  // namespace

// The name and bytes are copied into each StoryPart, so the result doesn't depend on the package
// staying alive.
std::vector<StoryPart> list_story_parts(const dp::DocxPackage& package) {
    std::vector<StoryPart> out;
    for (const dp::DocxPart& part : package.parts) {
        auto stem = dp::parse_header_footer_part_name(part.name);
        if (!stem || !core::is_valid_utf8(part.bytes)) continue;
        const auto parsed = dp::parse_header_footer_stem(*stem);
        out.push_back(StoryPart{*stem, parsed->number, parsed->kind, part.name, part.bytes});
    }
    // The number is compared as an integer: header2 comes before header10, which sorting by stem
    // alone would reverse.
    std::stable_sort(out.begin(), out.end(), [](const StoryPart& a, const StoryPart& b) {
        return std::tie(a.kind, a.number, a.stem) < std::tie(b.kind, b.number, b.stem);
    });
    return out;
}

std::string story_part_title(const StoryPart& part) {
    return std::string(part.kind == dp::StoryPartKind::header ? "页眉" : "页脚") + " " + part.stem;
}

// White space has to go first, so that a colon followed by spaces becomes the last character and
// can be stripped. Colons of both widths may be mixed at the end, while one inside, as in "a:b",
// stays.
std::string normalize_cell_label(std::string_view label) {
    std::string out;
    for (core::Utf8Step step : core::Utf8Scalars(label))
        if (!core::is_unicode_whitespace(step.scalar)) core::append_utf8(out, step.scalar);
    while (true) {
        if (out.ends_with(":")) out.pop_back();
        else if (out.ends_with("：")) out.resize(out.size() - std::string_view("：").size());
        else break;
    }
    return out;
}

// The search begins at offset 1 so that a fragment which is itself a table doesn't match its own
// tag. The character after the name must end it, otherwise the "<w:tblPr" found in ordinary tables
// would count as a nested table.
bool contains_nested_table(std::string_view fragment) {
    for (auto at = fragment.find("<w:tbl", 1); at != std::string_view::npos; at = fragment.find("<w:tbl", at + 1)) {
        const std::size_t after = at + 6;
        if (after < fragment.size() && std::string_view(" \t\n\r/>").find(fragment[after]) != std::string_view::npos)
            return true;
    }
    return false;
}

// The properties are cut out of a copy first, because a w:ins or w:del there concerns the
// paragraph mark and not its text. The space ending each pattern keeps longer names such as
// w:delText or w:moveFromRangeStart from matching; it also means a mark without attributes isn't
// counted.
bool paragraph_has_tracked_changes(std::string_view paragraph_xml) {
    std::string rest(paragraph_xml);
    if (auto properties = dp::find_xml_element(paragraph_xml, "w:pPr", 0))
        rest.erase(properties->start, properties->end - properties->start);
    for (std::string_view mark : {"<w:ins ", "<w:del ", "<w:moveFrom ", "<w:moveTo "})
        if (rest.find(mark) != std::string::npos) return true;
    return false;
}

std::expected<std::string, std::string> render_docx_read_view(const std::filesystem::path& path, std::size_t start,
                                                               std::optional<std::size_t> limit) {
    auto package = dp::open_docx_file(path);
    if (!package) return std::unexpected(package.error());
    const std::string& xml = package->document_xml;
    const auto paragraphs = dp::list_paragraph_ranges(xml);
    const std::size_t count = paragraphs.size();
    // A start past the end is clamped, giving an empty window and not an error. The sum below
    // saturates: start 2 with limit SIZE_MAX would wrap round to 1, but becomes SIZE_MAX and is
    // then clamped to the count.
    const std::size_t from = std::min(count, start);
    std::size_t to = count;
    if (limit) to = std::min(count, start > SIZE_MAX - *limit ? SIZE_MAX : start + *limit);
    // Built from the whole document and not from the window, so table numbers are the same on
    // every page.
    const auto cells = table_cell_map(xml, paragraphs);

    std::string out;
    std::size_t characters = 0;
    bool cut = false;
    for (std::size_t i = from; i < to; ++i) {
        const std::string_view p = slice(xml, paragraphs[i]);
        const std::string text = dp::paragraph_plain_text(p);
        std::string line;
        if (auto cell = cells.find(i); cell != cells.end())
            line = fmt::format("[#{}]（表{} 第{}行 第{}格）", i, cell->second.table, cell->second.row, cell->second.cell);
        else
            line = fmt::format("[#{}]", i);
        if (paragraph_has_tracked_changes(p)) line += kPendingChanges;
        if (!text.empty()) line += " " + text;
        line += "\n";
        // The line is counted, label and line feed included, before it is added. One that would
        // pass the limit is left out whole, and its number is the `start` for the next page.
        characters += core::count_scalars(line);
        if (characters > kReadViewCharacters) {
            out += fmt::format("\n（已达 {} 字符上限，请用 start/limit 分页。正文共 {} 段）\n", kReadViewCharacters, count);
            cut = true;
            break;
        }
        out += line;
    }
    if (!cut) out += fmt::format("（正文共 {} 段）\n", count);

    // Headers and footers follow whatever the window was and even after a cut; their text isn't
    // counted against the body's limit.
    for (const StoryPart& part : list_story_parts(*package)) {
        out += fmt::format("== {} part={} ==\n", part.kind == dp::StoryPartKind::header ? "页眉" : "页脚", part.stem);
        const auto part_paragraphs = dp::list_paragraph_ranges(part.xml);
        for (std::size_t j = 0; j < part_paragraphs.size() && j < kStoryPartParagraphs; ++j) {
            const std::string_view p = slice(part.xml, part_paragraphs[j]);
            const std::string text = dp::paragraph_plain_text(p);
            out += fmt::format("[#{}]", j);
            if (paragraph_has_tracked_changes(p)) out += kPendingChanges;
            out += text.empty() ? "\n" : " " + text + "\n";
        }
        if (part_paragraphs.size() > kStoryPartParagraphs)
            out += fmt::format("（该部件共 {} 段，只列出前 {} 段）\n", part_paragraphs.size(), kStoryPartParagraphs);
    }
    return out;
}

std::expected<std::size_t, std::string> find_label_cell_paragraph(std::string_view document_xml, std::string_view label) {
    const std::string wanted = normalize_cell_label(label);
    const std::string shown(label);
    // An empty label would otherwise match every blank cell. This tests the normalized form, so a
    // label of only spaces and colons is refused too.
    if (wanted.empty()) return std::unexpected(std::string("cell_label 不能为空"));

    struct Row {
        dp::XmlSpan span;
        std::vector<dp::XmlSpan> cells;
    };
    struct Match {
        std::size_t row = 0, cell = 0;
    };
    std::vector<Row> rows;
    std::vector<Match> matches;
    each_element(document_xml, 0, "w:tr", [&](dp::XmlSpan row_span) {
        if (contains_nested_table(slice(document_xml, row_span))) return;
        Row row{row_span, {}};
        each_element(slice(document_xml, row_span), row_span.start, "w:tc",
                     [&](dp::XmlSpan cell) { row.cells.push_back(cell); });
        for (std::size_t c = 0; c < row.cells.size(); ++c)
            if (normalize_cell_label(cell_text(slice(document_xml, row.cells[c]))) == wanted)
                matches.push_back(Match{rows.size(), c});
        rows.push_back(std::move(row));
    });
    if (matches.empty())
        return std::unexpected(fmt::format("表格里找不到标签「{}」（要与左格的文字一致，可先用 docx_read 看）", shown));
    // Every matching cell counts, whatever stands to its right, so a second label beside a filled
    // cell still makes the label ambiguous.
    if (matches.size() > 1)
        return std::unexpected(
            fmt::format("标签「{}」在表格里出现了 {} 次，请改用 docx_read 的段落编号定位", shown, matches.size()));

    const Row& row = rows[matches[0].row];
    const std::size_t value_index = matches[0].cell + 1;
    if (value_index >= row.cells.size()) return std::unexpected(fmt::format("标签「{}」右边没有格", shown));
    // A vertical merge in any cell of the row refuses it, not just one in the label's or the
    // value's cell.
    if (slice(document_xml, row.span).find("<w:vMerge") != std::string_view::npos)
        return std::unexpected(fmt::format(
            "标签「{}」所在行有纵向合并的格，这种行请用 docx_read 的段落编号 + anchor_text 修改", shown));
    const dp::XmlSpan value = row.cells[value_index];
    const std::string value_text = cell_text(slice(document_xml, value));
    // `trimmed` points into `value_text`, which therefore has to be a named string. White space
    // alone counts as empty.
    const std::string_view trimmed = core::trim_unicode_whitespace(value_text);
    if (!trimmed.empty())
        return std::unexpected(fmt::format(
            "标签「{}」右边的格已有文字「{}」；cell_label 只用来往空格里填字，改已有文字请用段落编号 + anchor_text", shown,
            core::prefix_scalars(trimmed, 20)));
    // `first->start` is relative to the cell, so the cell's own start is added before comparing
    // with the document's paragraphs. If the cell has several empty paragraphs, the first is
    // returned.
    if (auto first = dp::find_xml_element(slice(document_xml, value), "w:p", 0)) {
        const auto paragraphs = dp::list_paragraph_ranges(document_xml);
        for (std::size_t i = 0; i < paragraphs.size(); ++i)
            if (paragraphs[i].start == value.start + first->start) return i;
    }
    return std::unexpected(fmt::format("标签「{}」右边的格里没有段落", shown));
}

}  // namespace qm::word_review
