/*
 * Describes a Word template as a numbered list of body elements, and builds a new document from
 * items that refer to those numbers. Inspection without a path lists the template folder instead.
 * Filling copies, rewrites or rebuilds elements in the order of the items, so a template element
 * can be used several times, moved or left out. The work is done in memory, with numbering
 * restarts gathered in one state shared by the items, and a refusal at any item ends the run
 * before the output is published. Both tools count body elements from 0, so their splitting of the
 * body must agree.
 */
#include "casework/office_tools/template_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/documents_folder.h"
#include "casework/contract_review/package.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "casework/office_tools/numbering.h"
#include "casework/office_tools/output_files.h"
#include "casework/office_tools/template_tables.h"
#include "casework/office_tools/word_template.h"
#include "foundation/platform/dirs.h"

namespace qm::office_tools {

namespace fs = std::filesystem;
using independent_pi::IndependentToolOutcome;

namespace {

using Refusal = std::unexpected<std::string>;

// Flattens tabs and line breaks to spaces, trims, and cuts after limit characters, stepping by
// whole UTF-8 sequences so that no character is split. With limit 2, 合同编号 becomes 合同 and an
// ellipsis.
std::string paragraph_preview(std::string_view text, std::size_t limit) {
    std::string flat(text);
    for (char& c : flat)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    const std::string trimmed(core::trim_unicode_whitespace(flat));
    std::size_t i = 0, count = 0;
    while (i < trimmed.size() && count < limit) {
        // At least one byte is taken per step, so the loop ends even if the decoder reports a
        // length of zero.
        i += std::max<std::size_t>(1, core::decode_utf8_at(trimmed, i).length);
        ++count;
    }
    // A text of exactly limit characters has reached the end here and gets no ellipsis.
    return i >= trimmed.size() ? trimmed : trimmed.substr(0, i) + "…";
}

// A rough guess by brackets around the whole text or by a few words inside it. It also matches
// ordinary text such as （盖章）, which is why it merely adds a hint to the report and has no say in
// filling.
bool looks_like_instruction(std::string_view text) {
    const std::string t(core::trim_unicode_whitespace(text));
    if (t.empty()) return false;
    const auto wrapped = [&](std::string_view open, std::string_view close) {
        return t.size() >= open.size() + close.size() && t.starts_with(open) && t.ends_with(close);
    };
    return wrapped("（", "）") || wrapped("(", ")") || wrapped("【", "】") || t.find("填写") != std::string::npos ||
           t.find("择一") != std::string::npos || t.find("示例") != std::string::npos;
}

// The logical values start and end are shown as left and right, and a value not listed gets a
// general label instead of an error.
std::string alignment_text(std::string_view v) {
    if (v == "left" || v == "start") return "左对齐";
    if (v == "right" || v == "end") return "右对齐";
    if (v == "center") return "居中";
    if (v == "both" || v == "distribute") return "两端对齐";
    return "其他对齐";
}

// Builds the line for one paragraph. The notes on section breaks, locked content and drawings name
// the same facts that fill_template_body refuses on, so a change to one side needs a look at the
// other.
std::expected<std::string, std::string> paragraph_entry(std::size_t n, std::string_view xml,
                                                        const std::optional<NumberingModel>& numbering) {
    auto facts = analyse_template_paragraph(xml);
    if (!facts) return Refusal(facts.error());
    std::string out = fmt::format("#{} 段落 ", n);
    out += core::is_blank(facts->text) ? "（空）" : "「" + paragraph_preview(facts->text, 40) + "」";
    if (facts->numbering)
        out += fmt::format(" | 编号 numId={} ilvl={} {}", facts->numbering->first, facts->numbering->second,
                           sample_numbering_label(numbering, facts->numbering->first, facts->numbering->second));
    if (facts->alignment) out += " | " + alignment_text(*facts->alignment);
    if (facts->style) out += " | 样式=" + *facts->style;
    if (facts->first_run_bold) out += " | 加粗";
    if (facts->first_run_size) {
        // The size is in half-points, as Word stores it: 24 prints as 12pt and 21 as 10.5pt.
        const auto h = *facts->first_run_size;
        out += h % 2 == 0 ? fmt::format(" | {}pt", h / 2) : fmt::format(" | {}.5pt", h / 2);
    }
    if (facts->text.ends_with('\t')) out += " | 以制表符结尾";
    if (facts->has_section_break) out += " | 含分节符(只能原样复制)";
    if (!facts->locked_labels.empty()) {
        std::string names;
        for (const auto& l : facts->locked_labels) names += (names.empty() ? "" : "、") + l;
        out += " | 不可改文字:" + names;
    }
    if (facts->has_drawing) out += " | 含图形(text会丢掉图形)";
    if (looks_like_instruction(facts->text)) out += " | 疑似说明性段落";
    return out;
}

// Describes a table with one line per row. The row numbers printed here are the ones from_row
// takes, and the two structure notes match the flags that make rebuild_table_rows refuse.
std::expected<std::string, std::string> table_entry(std::size_t n, std::string_view xml) {
    auto facts = analyse_template_table(xml);
    if (!facts) return Refusal(facts.error());
    std::string out = fmt::format("#{} 表格 {}行×{}列", n, facts->rows.size(), facts->grid_columns);
    if (facts->has_nested_table) out += " | 含嵌套表格(不能按行重建)";
    if (facts->has_unsupported_structure) out += " | 含内容控件或自定义元素(不能按行重建)";
    // At most 40 rows are shown and the rest are counted below, so a table of 45 rows ends with a
    // note about 5 more.
    for (std::size_t r = 0; r < facts->rows.size() && r < 40; ++r) {
        const RowFacts& row = facts->rows[r];
        out += fmt::format("\n  行{}", r);
        if (row.is_header) out += " 表头";
        for (const CellFacts& cell : row.cells) {
            // Line breaks become slashes before the preview is made; paragraph_preview would turn
            // them into spaces and the borders between paragraphs would be lost.
            std::string joined;
            for (char ch : cell.text) joined += ch == '\n' ? std::string(" / ") : std::string(1, ch);
            out += " | 「" + paragraph_preview(joined, 20) + "」";
            if (cell.grid_span > 1) out += fmt::format("(跨{}列)", cell.grid_span);
            if (cell.vertical_merge == VerticalMerge::Restart) out += "(竖并restart)";
            if (cell.vertical_merge == VerticalMerge::Continue) out += "(竖并continue)";
            if (!cell.locked_labels.empty()) {
                std::string names;
                for (const auto& l : cell.locked_labels) names += (names.empty() ? "" : "、") + l;
                out += "(不可改:" + names + ")";
            }
        }
    }
    if (facts->rows.size() > 40) out += fmt::format("\n  …后面还有 {} 行未列出", facts->rows.size() - 40);
    return out;
}

// Puts a summary line before one entry per element. An entry that cannot be read fails the whole
// report, since leaving it out would hide an element that still takes up a number.
std::expected<std::string, std::string> build_template_report(const TemplatePackage& package) {
    auto body = split_template_body(package.document_xml);
    if (!body) return Refusal(body.error());
    auto numbering_text = read_numbering_part(package);
    if (!numbering_text) return Refusal(numbering_text.error());
    std::optional<NumberingModel> numbering;
    // A numbering part that does not parse is not an error here: the model stays empty and the
    // entries are written without it. A failure to read the part has already returned above.
    if (*numbering_text)
        if (auto model = parse_numbering(**numbering_text)) numbering = std::move(*model);
    std::size_t paragraphs = 0, tables = 0;
    for (const auto& b : body->blocks) {
        paragraphs += b.kind == BlockKind::Paragraph;
        tables += b.kind == BlockKind::Table;
    }
    const std::size_t total = body->blocks.size();
    std::string out = fmt::format(
        "模板正文共 {} 个元素（段落 {}、表格 {}、其他 {}；空段也占号）。这里的 #编号只用于 fill_word_template 的 body.from，与 docx_read 的 [#n] 不是一套。\n",
        total, paragraphs, tables, total - paragraphs - tables);
    // Inspection only warns about macros, so the structure can still be seen, while filling
    // refuses the template.
    if (std::any_of(package.parts.begin(), package.parts.end(), [](const auto& p) { return is_template_macro_part(p.name); }))
        out += "注意：模板含宏（vbaProject.bin），fill_word_template 会拒绝这份模板。\n";
    std::size_t chars = core::count_scalars(out);
    for (std::size_t n = 0; n < total; ++n) {
        const auto& block = body->blocks[n];
        const std::string_view xml = block_xml(package.document_xml, block);
        std::expected<std::string, std::string> entry =
            block.kind == BlockKind::Paragraph ? paragraph_entry(n, xml, numbering)
            : block.kind == BlockKind::Table   ? table_entry(n, xml)
                                               : fmt::format("#{} 其他元素 <{}>（只能原样复制，不能改文字）", n, block.name);
        if (!entry) return Refusal(entry.error());
        out += *entry + "\n";
        chars += core::count_scalars(*entry) + 1;
        // Tested after an entry is added, so entries are not cut in the middle and the report may
        // pass the limit by the last one.
        if (chars > kTemplateReportLimit) {
            out += fmt::format("（输出过长，已截断；模板共 {} 个元素，后面的可用区间 from 原样复制，或请用户精简模板。）\n", total);
            break;
        }
    }
    return out;
}

// Collects Word files from the folder and its direct subfolders: the call for a subfolder passes
// depth 1, which stops further descent. A folder that cannot be read adds nothing, and files found
// before an error are kept. The flag with each path is true for .docx and false for .doc.
void list_word_templates(const fs::path& folder, int depth, std::vector<std::pair<std::string, bool>>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // symlink_status looks at the entry itself rather than its target, so links to files and
        // to folders are both left out.
        const auto status = it->symlink_status(ec);
        if (ec || fs::is_symlink(status)) continue;
        const std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
            if (!name.starts_with(".") && depth == 0) list_word_templates(it->path(), 1, out);
            continue;
        }
        // Names starting with ~$ are the small owner files Word keeps beside an open document, not
        // documents themselves.
        if (name.starts_with(".") || name.starts_with("~$")) continue;
        const std::string lower = core::ascii_lower(name);
        // The name is compared in lower case, so an ending such as .DOCX is found too. The old
        // format is listed as well, so the user can be told to convert it.
        if (lower.ends_with(".docx")) out.emplace_back(core::to_valid_utf8_lossy(it->path().string()), true);
        else if (lower.ends_with(".doc")) out.emplace_back(core::to_valid_utf8_lossy(it->path().string()), false);
    }
}

// Answers in text the user can act on. A missing or empty folder is a normal answer with
// instructions and is not marked as a failure; only an unknown folder location is.
IndependentToolOutcome list_template_folder() {
    auto folder = word_template_folder();
    if (!folder) return {independent_pi::tool_failure_text("inspect_word_template", folder.error()), true};
    std::error_code ec;
    if (!fs::is_directory(*folder, ec))
        return {"还没有约定的模板文件夹。请在「文稿」下新建 卷宗台/文书模板（即 " + folder->string() +
                    "），把 .docx 模板放进去；也可以直接给我某份 .docx 的绝对路径。",
                false};
    std::vector<std::pair<std::string, bool>> entries;
    list_word_templates(*folder, 0, entries);
    // Directory order is not specified, so sorting is what keeps the list, and the 100 entries
    // shown from it, the same between calls.
    std::sort(entries.begin(), entries.end());
    if (entries.empty())
        return {"模板文件夹是空的（" + folder->string() + "）。请把 .docx 模板放进去，或直接给我某份 .docx 的绝对路径。", false};
    std::string out = fmt::format("模板文件夹：{}\n共 {} 个 Word 文件：\n", folder->string(), entries.size());
    for (std::size_t i = 0; i < entries.size() && i < 100; ++i)
        out += "- " + entries[i].first + (entries[i].second ? "\n" : "（.doc 旧格式，需在 Word 里另存为 .docx 才能用）\n");
    if (entries.size() > 100) out += fmt::format("…另有 {} 个未列出\n", entries.size() - 100);
    out += "挑一份后，用 inspect_word_template 带 path 检视它的结构。";
    return {out, false};
}

// ------------------------------------------------------------------ fill

struct FillCounters {
    // Totals for the closing message and the log. The rewritten count covers whole paragraphs and
    // single table cells together.
    std::uint64_t paragraphs = 0, tables = 0, others = 0, rows = 0, rewritten = 0, restarted = 0, marked = 0,
                  numbers_removed = 0, merged = 0;
};

// One record per template element, filled while the items run and read after the last one, when
// clashes and missed section breaks can be judged.
struct BlockFlags {
    bool listed = false, copied = false, rewritten = false;
};

// Keeps three results apart: an error for a wrong type, an empty optional when the key is missing
// or null, and the string. An empty string is a value, so a text of "" still counts as given.
std::expected<std::optional<std::string>, std::string> optional_string_field(const core::Json& item, std::string_view label,
                                                                             std::string_view key) {
    const core::Json* member = core::json_member(item, key, core::JsonNull::absent);
    if (member == nullptr) return std::optional<std::string>();
    if (!member->is_string()) return Refusal(fmt::format("{} 的 {} 必须是字符串", label, key));
    return std::optional<std::string>(member->get<std::string>());
}

// Here too false differs from absent: for bold, false clears the formatting and absence leaves it
// alone.
std::expected<std::optional<bool>, std::string> optional_bool_field(const core::Json& item, std::string_view label,
                                                                    std::string_view key) {
    const core::Json* member = core::json_member(item, key, core::JsonNull::absent);
    if (member == nullptr) return std::optional<bool>();
    if (!member->is_boolean()) return Refusal(fmt::format("{} 的 {} 必须是 true 或 false", label, key));
    return std::optional<bool>(member->get<bool>());
}

// Accepts non-negative integers held as signed or unsigned; a negative number, a fraction or
// another type gives nullopt.
std::optional<std::uint64_t> block_number(const core::Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The leading hand-written number of a text ("一、", "3.", "（2）") when
// text follows it.
std::string strip_manual_numbering(const std::string& text, bool& removed) {
    // Each of these numerals takes three bytes in UTF-8, which is why the search below steps by
    // three.
    static const std::string numerals = "一二三四五六七八九十百零〇";
    std::size_t i = 0;
    // Reports the byte length of the numeral through len, 1 for an ASCII digit and 3 for a Chinese
    // one. At the end of the text compare sees fewer than three bytes and does not match, and the
    // position cannot pass the end because it moves by matched lengths.
    const auto is_numeral = [&](std::size_t at, std::size_t& len) {
        if (at < text.size() && text[at] >= '0' && text[at] <= '9') return len = 1, true;
        for (std::size_t k = 0; k + 3 <= numerals.size(); k += 3)
            if (text.compare(at, 3, numerals, k, 3) == 0) return len = 3, true;
        return false;
    };
    std::size_t len = 0;
    bool parenthesised = false;
    if (text.compare(0, 3, "（") == 0) parenthesised = true, i = 3;
    else if (!text.empty() && text[0] == '(') parenthesised = true, i = 1;
    const std::size_t digits_start = i;
    while (is_numeral(i, len)) i += len;
    // Without a numeral there is nothing to strip, so a text such as （甲） comes back whole, bracket
    // included.
    if (i == digits_start) return text;
    // Stays 0 unless a closing mark follows the numerals directly. For 2024年度 the digits are
    // followed by 年, so the text is returned unchanged.
    std::size_t end = 0;
    if (parenthesised) {
        if (text.compare(i, 3, "）") == 0) end = i + 3;
        else if (i < text.size() && text[i] == ')') end = i + 1;
    } else if (text.compare(i, 3, "、") == 0 || text.compare(i, 3, "．") == 0 || text.compare(i, 3, "）") == 0) {
        end = i + 3;
    } else if (i < text.size() && (text[i] == '.' || text[i] == ')')) {
        end = i + 1;
    }
    if (end == 0) return text;
    const std::string rest(core::trim_unicode_whitespace(std::string_view(text).substr(end)));
    // A number with nothing behind it is the content itself, so "3." is kept.
    if (rest.empty()) return text;
    // For （2）付款 the bracket takes 3 bytes, the digit 1 and the closing bracket 3, so the cut is at
    // byte 7 and 付款 remains.
    removed = true;
    return rest;
}

// Refuses the item when the element does not begin with the expected text, which catches a
// mistaken number before its content is used. The string returned on success is empty and carries
// nothing; callers look only at the error. A missing or null expect passes.
std::expected<std::string, std::string> check_block_expect(const core::Json& item, std::string_view label, std::size_t n,
                                                           const std::optional<std::string>& known,
                                                           const XmlTree& tree, std::size_t node) {
    auto expect = optional_string_field(item, label, "expect");
    if (!expect) return Refusal(expect.error());
    if (!*expect) return std::string();
    // Callers that have already read the paragraph pass its text in, which saves reading it from
    // the tree again.
    const std::string text = known ? *known : tree.text(node);
    if (starts_with_ignoring_whitespace(text, **expect)) return std::string();
    return Refusal(fmt::format("{}：模板 #{} 的开头是{}，与 expect 不符；已整单拒绝，没有写文件。请先用 inspect_word_template 核对编号。",
                               label, n, text_preview(text)));
}

// numbering is set only when the numbering part has to be replaced; when it is empty the caller
// leaves the package's own part alone.
struct FillOutcome {
    std::string document;
    std::optional<std::string> numbering;
    FillCounters counters;
    std::size_t unlisted_section_breaks = 0;
};

// Goes through the items in order, adding XML to one string, then checks the items against each
// other and puts the document together. An item takes one of four paths: a range copied whole, a
// table rebuilt from rows, a paragraph rewritten or extended, or a single element copied. The
// package itself is not changed, so a refusal leaves nothing to undo.
std::expected<FillOutcome, std::string> fill_template_body(const TemplatePackage& package, const core::Json& body) {
    for (const auto& p : package.parts)
        if (is_template_macro_part(p.name))
            return Refusal("模板含宏（vbaProject.bin），为避免把宏带进成品已拒绝；请在 Word 里另存为不含宏的 .docx 再用。");
    const std::string& document = package.document_xml;
    // One parse gives both the byte range of each element and its tree node; blocks and nodes
    // share an index, and the loops below rely on that.
    auto parsed = parse_template_body(document);
    if (!parsed) return Refusal(parsed.error());
    const TemplateBody* split = &parsed->body;
    const auto& blocks = split->blocks;
    const XmlTree& tree = parsed->tree;
    const auto& nodes = parsed->block_nodes;
    if (blocks.empty()) return Refusal("模板正文是空的，没有可复制的段落");
    std::vector<BlockFlags> flags(blocks.size());
    // Shared by all items: restarts are recorded here, the copies take its remapping table, and
    // the numbering part is written from it after the last item.
    NumberingRestartState numbering = numbering_restart_state(package);
    FillOutcome result;
    FillCounters& counters = result.counters;
    std::string out;
    out.reserve(document.size());
    const auto count = [&](const BodyBlock& b) {
        if (b.kind == BlockKind::Paragraph) ++counters.paragraphs;
        else if (b.kind == BlockKind::Table) ++counters.tables;
        else ++counters.others;
    };
    static const std::set<std::string, std::less<>> known_keys = {"from", "expect", "text", "append", "bold",
                                                                  "restart_numbering", "rows"};
    for (std::size_t i = 0; i < body.size(); ++i) {
        const core::Json& item = body[i];
        const std::string label = fmt::format("body[{}]", i);
        if (!item.is_object()) return Refusal(label + " 必须是对象");
        for (const auto& [key, value] : item.items())
            if (!known_keys.contains(key)) return Refusal(fmt::format("{} 含未知字段「{}」", label, key));
        const auto out_of_range = [&](std::uint64_t n) {
            return Refusal(fmt::format("{}：from={} 超出范围（模板正文共 {} 个元素，编号从 0 起）", label, n, blocks.size()));
        };
        const std::string from_text = label + "：from 必须是非负整数，或 [起, 止] 两个非负整数（含端点）";
        // After the checks below exactly one of these two is set. The single path reads its value
        // without testing it again.
        std::optional<std::uint64_t> single;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
        const auto from = item.find("from");
        if (from == item.end()) return Refusal(from_text);
        if (auto n = block_number(*from)) {
            if (*n >= blocks.size()) return out_of_range(*n);
            single = *n;
        } else if (from->is_array() && from->size() == 2 && block_number((*from)[0]) && block_number((*from)[1])) {
            // Both ends are included: [2, 4] copies three elements and [3, 3] copies one.
            const auto a = *block_number((*from)[0]), b = *block_number((*from)[1]);
            if (a > b) return Refusal(fmt::format("{}：区间 [{}, {}] 的起点大于终点", label, a, b));
            if (b >= blocks.size()) return out_of_range(b);
            range = std::pair{a, b};
        } else {
            return Refusal(from_text);
        }
        // The optional fields are type-checked before the paths part, so a wrong type is reported
        // even on an item that may not carry the field.
        auto text = optional_string_field(item, label, "text");
        if (!text) return Refusal(text.error());
        auto append = optional_string_field(item, label, "append");
        if (!append) return Refusal(append.error());
        auto bold = optional_bool_field(item, label, "bold");
        if (!bold) return Refusal(bold.error());
        auto restart = optional_bool_field(item, label, "restart_numbering");
        if (!restart) return Refusal(restart.error());
        const bool has_rows = item.contains("rows") && !item["rows"].is_null();
        // A restart_numbering of false is the same as none, whereas a bold of false counts as
        // given and is refused where bold is not allowed.
        const bool restart_asked = restart->value_or(false);

        if (range) {
            if (restart_asked || *bold || *text || *append || has_rows)
                return Refusal(label + "：区间 from 只能原样复制，不能带 text / append / rows / bold / restart_numbering；需要改动的元素请单独列出。");
            // For a range, expect is compared with the first element only.
            if (auto ok = check_block_expect(item, label, range->first, std::nullopt, tree, nodes[range->first]); !ok)
                return Refusal(ok.error());
            for (auto n = range->first; n <= range->second; ++n) {
                flags[n].listed = flags[n].copied = true;
                copy_block_sanitised(block_xml(document, blocks[n]), out, numbering.num_id_remap);
                count(blocks[n]);
            }
            continue;
        }
        const std::size_t w = *single;
        const BodyBlock& block = blocks[w];
        flags[w].listed = true;
        // The table's counters are kept apart and added once the rebuild has succeeded. The item's
        // expect is held against the whole table's text, while each row item may bring its own.
        if (has_rows) {
            if (*text || *append || *bold || restart_asked)
                return Refusal(label + "：rows 不能与 text / append / bold / restart_numbering 同用");
            if (block.kind != BlockKind::Table) return Refusal(fmt::format("{}：模板 #{} 不是表格，不能带 rows", label, w));
            if (auto ok = check_block_expect(item, label, w, std::nullopt, tree, nodes[w]); !ok) return Refusal(ok.error());
            auto table = analyse_template_table(block_xml(document, block));
            if (!table) return Refusal(table.error());
            TableCounters table_counters;
            auto rebuilt = rebuild_table_rows(*table, item["rows"], label, table_counters);
            if (!rebuilt) return Refusal(rebuilt.error());
            counters.rows += table_counters.rows;
            counters.rewritten += table_counters.rewritten;
            counters.merged += table_counters.merged;
            counters.marked += table_counters.marked;
            flags[w].rewritten = true;
            // A rebuilt table goes through the same cleaning copy as an untouched element, so
            // changed and unchanged content follow one path into the output.
            copy_block_sanitised(*rebuilt, out, numbering.num_id_remap);
            ++counters.tables;
            continue;
        }
        if (*text || *append) {
            if (*text && *append) return Refusal(label + "：text 与 append 只能二选一");
            if (block.kind != BlockKind::Paragraph)
                return Refusal(fmt::format("{}：模板 #{} 不是普通段落，不能改文字（可原样复制）", label, w));
            const std::string_view xml = block_xml(document, block);
            auto facts = analyse_template_paragraph(tree, nodes[w]);
            if (!facts) return Refusal(facts.error());
            // The expect check comes before the refusals about content, so a wrong number is
            // reported as such and not as a locked or section-breaking paragraph.
            if (auto ok = check_block_expect(item, label, w, facts->text, tree, nodes[w]); !ok) return Refusal(ok.error());
            // A w:sectPr inside a paragraph holds the settings of the section that ends there, so
            // such a paragraph is only copied whole.
            if (facts->has_section_break)
                return Refusal(fmt::format("{}：模板 #{} 是带分节符的段落，不能改文字，请原样复制。", label, w));
            if (!facts->locked_labels.empty()) {
                std::string names;
                for (const auto& l : facts->locked_labels) names += (names.empty() ? "" : "、") + l;
                return Refusal(fmt::format("{}：模板 #{} {}含{}，不能改文字，请原样复制。", label, w, text_preview(facts->text), names));
            }
            std::string new_text = *text ? **text : **append;
            // A numId of 0 means in Word that numbering is switched off, so a number typed by hand
            // stays there. It stays in append as well, where the new text does not open the
            // paragraph.
            if (*text && facts->numbering && facts->numbering->first != 0) {
                bool removed = false;
                new_text = strip_manual_numbering(new_text, removed);
                if (removed) ++counters.numbers_removed;
            }
            // Measured after the typed number is gone, so the limit applies to what is actually
            // written.
            if (exceeds_fill_text_limit(new_text)) return Refusal(fmt::format("{}：文字超过 {} 字上限", label, kMaxFillTextChars));
            // Replacing the text would drop the drawing, while append leaves the existing content
            // in place and is therefore allowed.
            if (*text && facts->has_drawing)
                return Refusal(fmt::format("{}：模板 #{} 段落里有图形 / 对象，text 会把它丢掉；请改用 append，或原样复制。", label, w));
            // The restart must be recorded before the paragraph is copied to the output, because
            // that copy takes the remapping table.
            if (restart_asked)
                if (auto ok = restart_paragraph_numbering(numbering, facts->numbering, label); !ok) return Refusal(ok.error());
            // Three outcomes from an optional flag: absent leaves the formatting, true sets bold
            // and false clears it.
            const BoldChoice choice = !*bold ? BoldChoice::Leave : **bold ? BoldChoice::Set : BoldChoice::Clear;
            auto rebuilt = *text ? rewrite_paragraph_text(xml, *facts, new_text, choice, counters.marked)
                                 : append_paragraph_text(xml, *facts, new_text, choice, counters.marked);
            if (!rebuilt) return Refusal(rebuilt.error());
            flags[w].rewritten = true;
            copy_block_sanitised(*rebuilt, out, numbering.num_id_remap);
            ++counters.paragraphs;
            ++counters.rewritten;
            continue;
        }
        // Items that reach this point have no rows, text or append and copy one element as it is,
        // so bold would have nothing to act on.
        if (*bold) return Refusal(label + "：bold 只能与 text / append 一起用");
        // A copied paragraph may still restart its numbering. As above, the restart is recorded
        // before the copy, and expect is checked before either.
        if (restart_asked) {
            if (block.kind != BlockKind::Paragraph) return Refusal(label + "：restart_numbering 只能用于段落");
            auto facts = analyse_template_paragraph(tree, nodes[w]);
            if (!facts) return Refusal(facts.error());
            if (auto ok = check_block_expect(item, label, w, facts->text, tree, nodes[w]); !ok) return Refusal(ok.error());
            if (auto ok = restart_paragraph_numbering(numbering, facts->numbering, label); !ok) return Refusal(ok.error());
        } else if (auto ok = check_block_expect(item, label, w, std::nullopt, tree, nodes[w]); !ok) {
            return Refusal(ok.error());
        }
        flags[w].copied = true;
        copy_block_sanitised(block_xml(document, block), out, numbering.num_id_remap);
        count(block);
    }
    // Runs after the last item because the copy and the rewrite may come in either order. Copying
    // an element twice or rewriting it twice is allowed; both together would leave the template's
    // wording beside the new text. Blank elements are exempt, as they have no wording to leave
    // behind.
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        if (!flags[n].copied || !flags[n].rewritten) continue;
        const std::string text = tree.text(nodes[n]);
        if (core::is_blank(text)) continue;
        return Refusal(fmt::format(
            "模板 #{}（开头{}）在 body 里既被原样复制、又被 text / append / rows 改写，成品会同时留下模板原文和新文字，多半是序号看错；已整单拒绝，没有写文件。请核对原样复制的那一项（含区间）是否该去掉；确实要保留原文的，给那一项也写 text。",
            n, text_preview(text)));
    }
    // Counts paragraphs that end a section but were not listed. This may be intended, so the
    // caller adds a notice to its message instead of refusing.
    for (std::size_t n = 0; n < blocks.size(); ++n)
        if (!flags[n].listed && blocks[n].kind == BlockKind::Paragraph &&
            block_xml(document, blocks[n]).find("<w:sectPr") != std::string_view::npos)
            ++result.unlisted_section_breaks;
    // Everything before and after the body's content is taken over from the template. The body's
    // own section properties follow the new elements, because Word expects the final w:sectPr as
    // the last child of the body.
    std::string assembled = document.substr(0, split->body_inner_start) + out;
    for (const auto& [start, end] : split->section_properties) assembled += document.substr(start, end - start);
    assembled += document.substr(split->body_inner_end);
    // The part is parsed whole once more before it is written. Its body is
    // the template's own start and end around whole elements, so a part
    // that parses has its body where the template had it.
    if (auto ok = contract_review::check_part_structure("word/document.xml", assembled); !ok) return Refusal(ok.error());
    result.document = std::move(assembled);
    counters.restarted = numbering.restarted;
    if (numbering.numbering_text) {
        // The inner optional may be empty even on success; then the numbering part needs no
        // replacement. New text gets the same structure check as the document.
        auto written = write_numbering_part(*numbering.numbering_text, numbering.new_num_elements);
        if (!written) return Refusal(written.error());
        if (*written) {
            if (auto ok = contract_review::check_part_structure("word/numbering.xml", **written); !ok)
                return Refusal(ok.error());
            result.numbering = std::move(**written);
        }
    }
    return result;
}

}  // namespace

std::expected<fs::path, std::string> word_template_folder() {
    auto folder = base::documents_subfolder("文书模板");
    if (!folder) return Refusal(folder.error());
    return *folder;
}

// A missing or blank path asks for the folder listing; otherwise the template is opened and
// described. The template is only read here.
IndependentToolOutcome inspect_word_template(const core::Json& args, const fs::path& cwd) {
    const std::string path = independent_pi::trimmed_str_arg(args, "path").value_or("");
    if (path.empty()) return list_template_folder();
    auto package = open_template_docx(path, "path", cwd);
    if (!package) return {independent_pi::tool_failure_text("inspect_word_template", package.error()), true};
    auto report = build_template_report(*package);
    if (!report) return {independent_pi::tool_failure_text("inspect_word_template", report.error()), true};
    // Logs the length of the report, not the path or the text of the template.
    base::append_diagnostic_log_line(fmt::format("[word_template] inspect chars={}", core::count_scalars(*report)));
    return {std::move(*report), false};
}

// Checks the arguments, settles the target, opens the template, fills it and packs it, in that
// order. The target folder is created and the file published only after these steps have
// succeeded, so a refused request leaves no output file. Failures go through one helper that names
// the tool.
IndependentToolOutcome run_fill_word_template(const core::Json& args, const independent_pi::IndependentToolContext& context) {
    const auto fail = [](std::string text) { return IndependentToolOutcome{independent_pi::tool_failure_text("fill_word_template", text), true}; };
    auto template_path = independent_pi::read_required_text(args, "template");
    if (!template_path) return fail(template_path.error());
    auto path = independent_pi::read_required_text(args, "path");
    if (!path) return fail(path.error());
    if (!args.contains("body") || !args["body"].is_array() || args["body"].empty()) return fail("body 必须是非空数组");
    if (args["body"].size() > kMaxBodyItems) return fail(fmt::format("body 最多 {} 项", kMaxBodyItems));
    // The target is resolved before the template is opened, so an output path that is refused
    // costs no reading.
    auto target = resolve_session_write_target(*path, context.cwd, {"docx"});
    if (!target) return fail(target.error());
    auto package = open_template_docx(*template_path, "template", context.cwd);
    if (!package) return fail(package.error());
    auto outcome = fill_template_body(*package, args["body"]);
    if (!outcome) return fail(outcome.error());
    // The new parts are put into the opened package, so styles, headers and other parts travel
    // along from the template. This happens only after the fill has succeeded.
    contract_review::put_package_entry(package->parts, "word/document.xml", outcome->document);
    if (outcome->numbering) contract_review::put_package_entry(package->parts, "word/numbering.xml", *outcome->numbering);
    auto bytes = contract_review::write_docx_package(package->parts);
    if (!bytes) return fail(bytes.error());
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return fail("无法创建目标目录：" + os_error_text(ec.value()));
    // The file may end up under another name than the one asked for, so the message below shows
    // the returned path and not the target.
    auto written = publish_under_free_name(*target, *bytes);
    if (!written) return fail(written.error());
    const auto& c = outcome->counters;
    base::append_diagnostic_log_line(fmt::format("[word_template] fill items={} paragraphs={} tables={} rows={} rewritten={} restarted={} bytes={}",
                                                 args["body"].size(), c.paragraphs, c.tables, c.rows, c.rewritten, c.restarted,
                                                 bytes->size()));
    // The total is the sum of the three kinds, each counted as it was written, so an element used
    // twice counts twice and one left out does not count.
    std::string text = fmt::format(
        "已按模板生成「{}」（相对会话目录）：正文共 {} 个元素（段落 {}、表格 {}、其他 {}），改写文字 {} 处，表格重建 {} 行，编号重启 {} 处。",
        display_relative_path(*written, context.cwd), c.paragraphs + c.tables + c.others, c.paragraphs, c.tables, c.others,
        c.rewritten, c.rows, c.restarted);
    // The sentences from here on appear only when their count is not zero, which keeps the message
    // for a plain fill short.
    if (c.marked) text += fmt::format("【待核】片段已标黄 {} 处。", c.marked);
    if (c.merged) text += fmt::format("表格里按模板的竖并列自动合并 {} 格（与上一行同文字，或在模板合并处留空）。", c.merged);
    if (c.numbers_removed)
        text += fmt::format("自动编号段落里手写的序号已去掉 {} 处，以免与自动编号重复；以后 text 里不要再写序号。", c.numbers_removed);
    if (outcome->unlisted_section_breaks)
        text += fmt::format("\n注意：模板里有 {} 个带分节符的段落没有列入 body，分节和页眉页脚可能与模板不同。",
                            outcome->unlisted_section_breaks);
    text += "\n请用 docx_read 读回核对；自动编号的序号在 Word 里才看得到，读回文字里没有。";
    return {std::move(text), false};
}

}  // namespace qm::office_tools
