/*
 * Reads a w:tbl element into row and cell facts, and builds a new table from JSON items that name
 * the template rows to copy. The analysis copies the markup it needs into strings, so the facts
 * outlive the parsed tree. The rebuild gathers finished rows as structures and joins them at the
 * end, because a later row may still turn the cell above it into the start of a vertical merge. A
 * refusal returns text and no XML, but the counters may already have moved by then, so they mean
 * something only after success.
 */
#include "casework/office_tools/template_tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "foundation/core/utf8.h"
#include "casework/office_tools/word_template.h"

namespace qm::office_tools {

namespace {

using Refusal = std::unexpected<std::string>;

// Gives the label for an element whose presence in a cell forbids changing the cell's text, or
// nullopt for an element that does not lock it. Related elements share a label, so a cell with
// both w:ins and w:del is reported once, as 修订.
std::optional<std::string> locked_label_of(std::string_view name) {
    if (name == "w:sdt") return "内容控件";
    if (name == "w:ins" || name == "w:del" || name == "w:moveTo" || name == "w:moveFrom") return "修订";
    if (name == "w:fldChar" || name == "w:fldSimple") return "域";
    if (name == "w:commentReference") return "批注引用";
    if (name == "w:footnoteReference" || name == "w:endnoteReference") return "脚注引用";
    if (name == "w:pict" || name == "w:object" || name == "w:drawing" || name == "w:txbxContent" ||
        name == "mc:AlternateContent")
        return "图形";
    return std::nullopt;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// grid_start is a column of the table grid, not the cell's index in its row. The text is kept
// beside the markup so that the next row can be compared with it.
struct OutCell {
    std::string start_tag, content, text;
    std::optional<std::string> cell_properties;
    std::uint32_t grid_start = 0, grid_span = 1;
};

// is_header comes from the template row and keeps the automatic merge from joining a data cell to
// a header cell.
struct OutRow {
    std::string start_tag, row_properties;
    std::vector<OutCell> cells;
    bool is_header = false;
};

// Gives the grid column where each cell begins, as a running sum of the spans before it: spans 2,
// 1, 3 give starts 0, 2, 3. Cells of different rows are aligned by these starts, since their
// indexes differ once a row has merged columns.
std::vector<std::uint32_t> grid_starts(const RowFacts& row) {
    std::vector<std::uint32_t> out;
    std::uint32_t at = 0;
    for (const auto& c : row.cells) {
        out.push_back(at);
        at += c.grid_span;
    }
    return out;
}

// Joins a new cell to the one above it, which must have the same grid start and the same span; a
// partial overlap is refused. It changes the previous row as well as returning the new cell. The
// label is a callable, so its text is built only on a refusal.
template <class Label>
std::expected<OutCell, std::string> merge_cell_up(OutRow& previous, std::uint32_t grid_start, const CellFacts& cell,
                                                  const Label& label) {
    auto above = std::find_if(previous.cells.begin(), previous.cells.end(), [&](const OutCell& c) {
        return c.grid_start == grid_start && c.grid_span == cell.grid_span;
    });
    if (above == previous.cells.end()) return Refusal(fmt::format("{}：上一行没有与它对齐的单元格，不能 merge_up", label()));
    // A cell that is already Restart or Continue is left as it is. Making a Continue cell a
    // Restart would cut the group it belongs to in two.
    if (cell_vertical_merge_state(above->cell_properties) == VerticalMerge::None)
        above->cell_properties = set_cell_vertical_merge(above->cell_properties, VerticalMerge::Restart);
    // The merged cell gets an empty paragraph, as a Word table cell must hold at least one. It
    // carries the text from above, so a third row repeating that text still matches and joins the
    // same group.
    return OutCell{cell.start_tag, "<w:p/>", above->text, set_cell_vertical_merge(cell.cell_properties, VerticalMerge::Continue),
                   grid_start, cell.grid_span};
}

}  // namespace

// Rebuilds the w:tcPr element from its children, leaving out the old w:vMerge and adding a new one
// unless the mode is None. Missing properties are treated as an empty list, so Restart and
// Continue can create the element from nothing.
std::optional<std::string> set_cell_vertical_merge(const std::optional<std::string>& properties, VerticalMerge mode) {
    std::vector<std::pair<std::string, std::string>> children;
    if (properties) {
        if (auto tree = parse_xml_tree(*properties))
            for (std::size_t c : tree->children(0))
                if (tree->nodes[c].name != "w:vMerge") children.emplace_back(tree->nodes[c].name, std::string(tree->outer(c)));
    }
    if (mode != VerticalMerge::None) {
        // The schema puts w:vMerge after these four elements, so it goes right behind the last of
        // them. For children w:shd, w:tcW the position is 2; with none of the four present it
        // stays 0 and w:vMerge comes first.
        std::size_t at = 0;
        for (std::size_t i = 0; i < children.size(); ++i)
            if (one_of(children[i].first, {"w:tcW", "w:gridSpan", "w:hMerge", "w:cnfStyle"})) at = i + 1;
        children.insert(children.begin() + static_cast<long>(at),
                        {"w:vMerge", mode == VerticalMerge::Restart ? "<w:vMerge w:val=\"restart\"/>" : "<w:vMerge/>"});
    }
    // When w:vMerge was the sole child and is taken away, the cell has no properties element at
    // all rather than an empty one.
    if (children.empty()) return std::nullopt;
    std::string out = "<w:tcPr>";
    for (const auto& c : children) out += c.second;
    return out + "</w:tcPr>";
}

// A w:vMerge without w:val means a continued cell in WordprocessingML, so any value other than
// restart reads as Continue. Missing or unparsable properties read as None.
VerticalMerge cell_vertical_merge_state(const std::optional<std::string>& properties) {
    if (!properties) return VerticalMerge::None;
    auto tree = parse_xml_tree(*properties);
    if (!tree) return VerticalMerge::None;
    auto merge = tree->child(0, "w:vMerge");
    if (!merge) return VerticalMerge::None;
    return tree->attr(*merge, "w:val") == "restart" ? VerticalMerge::Restart : VerticalMerge::Continue;
}

// Walks the table's children, then the rows' children, and takes each cell apart into start tag,
// properties and content. Structure that a rebuild could not reproduce does not fail the analysis;
// it sets a flag that rebuild_table_rows refuses on, so such a table can still be described or
// copied whole.
std::expected<TableFacts, std::string> analyse_template_table(std::string_view table_xml) {
    auto parsed = parse_xml_tree(table_xml);
    if (!parsed) return Refusal(parsed.error());
    const XmlTree& t = *parsed;
    if (t.nodes[0].name != "w:tbl") return Refusal("内部错误：不是表格");
    TableFacts facts;
    facts.start_tag = t.open_tag(0);
    if (auto p = t.child(0, "w:tblPr")) facts.table_properties = std::string(t.outer(*p));
    if (auto g = t.child(0, "w:tblGrid")) {
        facts.grid = std::string(t.outer(*g));
        // Adds the comparison itself, so a w:gridCol counts one and another child of the grid
        // counts nothing.
        for (std::size_t c : t.children(*g)) facts.grid_columns += t.nodes[c].name == "w:gridCol";
    }
    for (std::size_t r : t.children(0)) {
        const std::string& rname = t.nodes[r].name;
        if (rname != "w:tr") {
            // Proofing marks and bookmarks between rows are passed over and do not reach a rebuilt
            // table. Other elements, such as a content control around rows, could hide rows from
            // this loop, so they set the flag.
            if (!one_of(rname, {"w:tblPr", "w:tblGrid", "w:proofErr", "w:bookmarkStart", "w:bookmarkEnd"}))
                facts.has_unsupported_structure = true;
            continue;
        }
        RowFacts row;
        row.start_tag = t.open_tag(r);
        for (std::size_t c : t.children(r)) {
            const std::string& cname = t.nodes[c].name;
            if (cname == "w:trPr" || cname == "w:tblPrEx") {
                // Row properties and table property exceptions are joined in document order, to be
                // written back as one piece after the row's start tag.
                row.row_properties += t.outer(c);
                if (cname == "w:trPr" && t.child(c, "w:tblHeader")) row.is_header = true;
                continue;
            }
            if (cname != "w:tc") {
                if (!one_of(cname, {"w:proofErr", "w:bookmarkStart", "w:bookmarkEnd"})) facts.has_unsupported_structure = true;
                continue;
            }
            CellFacts cell;
            cell.start_tag = t.open_tag(c);
            const auto tcpr = t.child(c, "w:tcPr");
            if (tcpr) {
                cell.cell_properties = std::string(t.outer(*tcpr));
                // The content is the inner XML with the w:tcPr cut out: what stands before it plus
                // what stands after it. The rebuild writes properties and content separately, so
                // leaving it in would give the cell two sets of properties.
                cell.content = std::string(t.source.substr(t.nodes[c].inner_start, t.nodes[*tcpr].outer_start - t.nodes[c].inner_start)) +
                               std::string(t.source.substr(t.nodes[*tcpr].outer_end, t.nodes[c].inner_end - t.nodes[*tcpr].outer_end));
                // A missing, unreadable or zero span counts as 1, so that the grid position moves
                // on with each cell.
                if (auto span = t.child(*tcpr, "w:gridSpan"))
                    cell.grid_span = std::max<std::uint32_t>(1, t.attr_u32(*span, "w:val").value_or(1));
                if (auto merge = t.child(*tcpr, "w:vMerge"))
                    cell.vertical_merge = t.attr(*merge, "w:val") == "restart" ? VerticalMerge::Restart : VerticalMerge::Continue;
            } else {
                cell.content = std::string(t.inner(c));
            }
            cell.text = t.text(c);
            // The nodes below a cell lie directly after it, up to subtree_end, so this plain loop
            // reaches elements at any depth. A label found again is not stored twice.
            for (std::size_t d = c + 1; d < t.nodes[c].subtree_end; ++d) {
                if (t.nodes[d].name == "w:tbl") facts.has_nested_table = true;
                if (auto l = locked_label_of(t.nodes[d].name);
                    l && std::find(cell.locked_labels.begin(), cell.locked_labels.end(), *l) == cell.locked_labels.end())
                    cell.locked_labels.push_back(*l);
            }
            if (auto p = t.child(c, "w:p")) cell.first_paragraph = std::string(t.outer(*p));
            row.cells.push_back(std::move(cell));
        }
        // The cell texts are joined by line breaks, such as 第一组 and 合同 on two lines; this is the
        // text an item's expect is compared with.
        for (std::size_t j = 0; j < row.cells.size(); ++j) row.text += (j ? "\n" : "") + row.cells[j].text;
        facts.rows.push_back(std::move(row));
    }
    return facts;
}

// Builds the rows in the order of the items, and a template row may be used many times or not at
// all. Without cells a row is copied; with cells, each entry is new text or a merge with the cell
// above. The first faulty item refuses the whole table.
std::expected<std::string, std::string> rebuild_table_rows(const TableFacts& facts, const core::Json& rows,
                                                           std::string_view label, TableCounters& counters) {
    if (facts.has_nested_table) return Refusal(fmt::format("{}：表格含嵌套表格，不支持按行重建；可以原样复制整张表。", label));
    if (facts.has_unsupported_structure)
        return Refusal(fmt::format("{}：表格结构里有内容控件或自定义元素，不支持按行重建；可以原样复制整张表。", label));
    if (!rows.is_array() || rows.empty()) return Refusal(fmt::format("{}：rows 必须是非空数组", label));
    if (rows.size() > 1000) return Refusal(fmt::format("{}：rows 最多 {} 行", label, 1000));
    // Holds the grid start and span of the cells that take part in a vertical merge anywhere in
    // the template. A column listed here merges repeated text by itself, even in a row copied from
    // a template row that is not merged there. Repeated pairs do no harm, as the list is only
    // searched.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merge_columns;
    for (const auto& row : facts.rows) {
        const auto starts = grid_starts(row);
        for (std::size_t j = 0; j < row.cells.size(); ++j)
            if (row.cells[j].vertical_merge != VerticalMerge::None) merge_columns.emplace_back(starts[j], row.cells[j].grid_span);
    }
    std::vector<OutRow> out;
    // Rows built from one template row share its cells' paragraphs: each is
    // read once.
    // Both are keyed by the template cell's own text, which `facts` keeps.
    std::map<const std::string*, ParagraphFacts> analysed;
    // A template cell's properties without its vertical merge, once per
    // template cell: every row copied from it asks again.
    std::map<const std::string*, std::optional<std::string>> unmerged;
    // The key is the address of the string inside the optional. Pass the template cell's own
    // properties, which stay in place for the whole call; a temporary's address could be reused
    // and bring back another cell's result.
    const auto without_merge = [&](const std::optional<std::string>& properties) {
        if (!properties) return set_cell_vertical_merge(properties, VerticalMerge::None);
        auto known = unmerged.find(&*properties);
        if (known == unmerged.end())
            known = unmerged.emplace(&*properties, set_cell_vertical_merge(properties, VerticalMerge::None)).first;
        return known->second;
    };
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const core::Json& item = rows[k];
        // Labels are only needed for a refusal: made when one is given.
        const auto row_label = [&] { return fmt::format("{} 的 rows[{}]", label, k); };
        if (!item.is_object()) return Refusal(row_label() + " 必须是对象");
        // A misspelt key is refused, since ignoring it would drop part of the request without
        // notice.
        for (const auto& [key, value] : item.items())
            if (key != "from_row" && key != "expect" && key != "cells") return Refusal(fmt::format("{} 含未知字段「{}」", row_label(), key));
        std::optional<std::uint64_t> from_row;
        // A non-negative number may be held as signed or unsigned, so both are read. A value such
        // as -1, 1.5 or a string leaves from_row empty and gets the same refusal as a missing one.
        if (auto it = item.find("from_row"); it != item.end()) {
            if (it->is_number_unsigned()) from_row = it->get<std::uint64_t>();
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) from_row = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
        if (!from_row) return Refusal(row_label() + " 缺少 from_row（非负整数）");
        if (*from_row >= facts.rows.size())
            return Refusal(fmt::format("{} 的 from_row={} 超出范围（模板表格共 {} 行，行号从 0 起）", row_label(), *from_row, facts.rows.size()));
        const RowFacts& p = facts.rows[*from_row];
        // A null expect counts as absent. The check comes before the cells are used, so a wrong
        // row number is caught while the message can still show what that row holds.
        if (auto it = item.find("expect"); it != item.end() && !it->is_null()) {
            if (!it->is_string()) return Refusal(fmt::format("{} 的 {} 必须是字符串", row_label(), "expect"));
            if (!starts_with_ignoring_whitespace(p.text, it->get<std::string>()))
                return Refusal(fmt::format("{}：模板行 {} 的开头是{}，与 expect 不符；已整单拒绝。", row_label(), *from_row, text_preview(p.text)));
        }
        const auto starts = grid_starts(p);
        OutRow row{p.start_tag, p.row_properties, {}, p.is_header};
        const auto cells = item.find("cells");
        // A missing key means a copy, with the merge state and any locked elements kept as they
        // are. A null cells is not the same thing and is refused below.
        if (cells == item.end()) {
            for (std::size_t j = 0; j < p.cells.size(); ++j)
                row.cells.push_back({p.cells[j].start_tag, p.cells[j].content, p.cells[j].text, p.cells[j].cell_properties,
                                     starts[j], p.cells[j].grid_span});
        } else {
            if (!cells->is_array()) return Refusal(row_label() + " 的 cells 必须是数组");
            // Entries are matched with cells, not with grid columns: a row with one cell of span 2
            // and one of span 1 covers three columns but takes two entries.
            if (cells->size() != p.cells.size())
                return Refusal(fmt::format("{}：cells 有 {} 项，但模板行 {} 有 {} 个单元格（含合并列的行按单元格个数算）。", row_label(),
                                           cells->size(), *from_row, p.cells.size()));
            for (std::size_t j = 0; j < p.cells.size(); ++j) {
                const CellFacts& c = p.cells[j];
                const auto cell_label = [&] { return fmt::format("{} 的第 {} 格", row_label(), j); };
                // This stands before the entry is looked at, so a locked cell refuses merge_up as
                // well as new text.
                if (!c.locked_labels.empty()) {
                    std::string names;
                    for (const auto& l : c.locked_labels) names += (names.empty() ? "" : "、") + l;
                    return Refusal(fmt::format("{}：模板单元格含{}，不能改文字；请对这一行不给 cells（原样复制）。", cell_label(), names));
                }
                if (!c.first_paragraph) return Refusal(cell_label() + "：模板单元格里没有段落");
                const std::string* prototype = &*c.first_paragraph;
                // A continued cell often holds just an empty paragraph, so the formatting for new
                // text is sought in the cell that starts the merge. The search climbs through
                // aligned continued cells and stops at the first other one, or where alignment
                // ends. If that cell has no paragraph or is locked, this cell's own paragraph
                // stays the model.
                if (c.vertical_merge == VerticalMerge::Continue) {
                    // The test comes before the decrement, so the unsigned index ends cleanly at
                    // the top: from_row 2 tries rows 1 and 0, and from_row 0 tries none.
                    for (std::size_t up = *from_row; up-- > 0;) {
                        const RowFacts& above = facts.rows[up];
                        const auto above_starts = grid_starts(above);
                        std::optional<std::size_t> aligned;
                        for (std::size_t a = 0; a < above.cells.size(); ++a)
                            if (above_starts[a] == starts[j] && above.cells[a].grid_span == c.grid_span) aligned = a;
                        if (!aligned) break;
                        const CellFacts& head = above.cells[*aligned];
                        if (head.vertical_merge == VerticalMerge::Continue) continue;
                        if (head.first_paragraph && head.locked_labels.empty()) prototype = &*head.first_paragraph;
                        break;
                    }
                }
                auto known = analysed.find(prototype);
                if (known == analysed.end()) {
                    auto read = analyse_template_paragraph(*prototype);
                    if (!read) return Refusal(read.error());
                    known = analysed.emplace(prototype, std::move(*read)).first;
                }
                // A std::map does not move its elements on insertion, so this pointer stays good
                // while further paragraphs are added.
                const ParagraphFacts* para = &known->second;
                const core::Json& entry = (*cells)[j];
                if (entry.is_string()) {
                    const std::string& s = entry.get_ref<const std::string&>();
                    const std::string_view trimmed = core::trim_unicode_whitespace(s);
                    bool merged = false;
                    const bool merge_column =
                        std::find(merge_columns.begin(), merge_columns.end(), std::pair{starts[j], c.grid_span}) != merge_columns.end();
                    // Merging by itself needs a column the template merges and a row above that is
                    // not a header; otherwise the text is written as a cell of its own.
                    if (merge_column && !out.empty() && !out.back().is_header) {
                        auto above = std::find_if(out.back().cells.begin(), out.back().cells.end(), [&](const OutCell& o) {
                            return o.grid_start == starts[j] && o.grid_span == c.grid_span;
                        });
                        // Two cases merge: the same text as above once both are trimmed, or an
                        // empty text where the template cell itself was continued. An empty text
                        // in a cell that was not continued is written as an empty cell.
                        if (above != out.back().cells.end() &&
                            ((!trimmed.empty() && trimmed == core::trim_unicode_whitespace(above->text)) ||
                             (trimmed.empty() && c.vertical_merge == VerticalMerge::Continue))) {
                            auto cell = merge_cell_up(out.back(), starts[j], c, cell_label);
                            if (!cell) return Refusal(cell.error());
                            row.cells.push_back(std::move(*cell));
                            ++counters.merged;
                            merged = true;
                        }
                    }
                    if (merged) continue;
                    if (exceeds_fill_text_limit(s)) return Refusal(fmt::format("{}：文字超过 {} 字上限", cell_label(), kMaxFillTextChars));
                    auto rewritten = rewrite_paragraph_text(*prototype, *para, s, BoldChoice::Leave, counters.marked);
                    if (!rewritten) return Refusal(rewritten.error());
                    ++counters.rewritten;
                    // The template's merge mark is removed, even a Restart, so the cell stands
                    // alone until a later row joins it and merge_cell_up marks it. The text is
                    // kept for that comparison.
                    row.cells.push_back({c.start_tag, std::move(*rewritten), s, without_merge(c.cell_properties),
                                         starts[j], c.grid_span});
                } else if (entry.is_object() && entry.size() == 1 && entry.contains("merge_up") && entry["merge_up"].is_boolean() &&
                           entry["merge_up"].get<bool>()) {
                    // An explicit merge asks neither for a merge column nor for a row above that
                    // is not a header, and it is not counted in counters.merged, which holds the
                    // automatic ones.
                    if (out.empty()) return Refusal(cell_label() + "：第一行不能 merge_up（上面没有单元格可合并）");
                    auto cell = merge_cell_up(out.back(), starts[j], c, cell_label);
                    if (!cell) return Refusal(cell.error());
                    row.cells.push_back(std::move(*cell));
                } else {
                    return Refusal(cell_label() + "：单元格只能是字符串或 {\"merge_up\": true}");
                }
            }
        }
        out.push_back(std::move(row));
    }
    counters.rows += out.size();
    // The sizes add up exactly, so the string is allocated once: 8 is the length of the closing
    // table tag, and the two 7s below are those of the row and cell tags.
    std::size_t size = facts.start_tag.size() + facts.table_properties.size() + facts.grid.size() + 8;
    for (const auto& row : out) {
        size += row.start_tag.size() + row.row_properties.size() + 7;
        for (const auto& cell : row.cells)
            size += cell.start_tag.size() + (cell.cell_properties ? cell.cell_properties->size() : 0) + cell.content.size() + 7;
    }
    std::string xml;
    xml.reserve(size);
    // Table properties and grid must come before the rows, and below, a cell's properties before
    // its content.
    xml.append(facts.start_tag).append(facts.table_properties).append(facts.grid);
    for (const auto& row : out) {
        xml.append(row.start_tag).append(row.row_properties);
        for (const auto& cell : row.cells) {
            xml.append(cell.start_tag);
            if (cell.cell_properties) xml.append(*cell.cell_properties);
            xml.append(cell.content).append("</w:tc>");
        }
        xml.append("</w:tr>");
    }
    xml.append("</w:tbl>");
    return xml;
}

}  // namespace qm::office_tools
