// The assembled report as one Markdown text. Reads and writes nothing.
#include <algorithm>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "desks/diligence_agent/report.h"

namespace qm::diligence_agent {
namespace {

// Turns a report template and a project's drafts into one Markdown string. render_report_markdown
// writes the title, the notes and the cover, then render_report_node walks each part depth first
// and appends to the same string. A draft is found in two steps, from node key and kind to a
// document id and from there to the body. missing_fact_headings walks the tree in the same order
// but looks at the index alone, so it can differ from the rendered markers.
constexpr std::string_view kUnwritten = "> 本节底稿尚未撰写。";

// The current body of the node's draft of this kind, when both exist.
const std::string* draft_body(const ReportNode& node, std::string_view kind, const SectionDraftIndex& drafts,
                              const DraftBodies& bodies) {
    auto row = drafts.find({node.key, std::string(kind)});
    if (row == drafts.end()) return nullptr;
    auto body = bodies.find(row->second.document_id);
    // Points into the caller's map and holds as long as that map is unchanged.
    return body == bodies.end() ? nullptr : &body->second;
}

// Markdown has six heading levels, so depth 7 still gives six marks.
std::string marks(int depth) { return std::string(static_cast<std::size_t>(std::min(depth, 6)), '#'); }

void render_table(std::string& out, const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty() || rows.front().empty()) return;
    // The first row sets the width: longer rows are cut to it and shorter ones padded.
    const std::size_t width = rows.front().size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += "|";
        for (std::size_t i = 0; i < width; ++i)
            out += " " + (i < rows[r].size() ? escape_table_cell(rows[r][i]) : std::string()) + " |";
        out += "\n";
        // Markdown needs the delimiter row right after the header to see a table.
        if (r == 0) {
            out += "|";
            for (std::size_t i = 0; i < width; ++i) out += " --- |";
            out += "\n";
        }
    }
    // The blank line ends the table, so the next block is not read as another row.
    out += "\n";
}

void collect_missing(const ReportNode& node, const SectionDraftIndex& drafts, std::vector<std::string>& out) {
    if (report_node_is_writable(node) && !drafts.contains({node.key, "fact"})) out.push_back(report_node_heading(node));
    for (const auto& child : node.children) collect_missing(child, drafts, out);
}

}  // namespace

// A bare pipe would end the cell and a newline the row. Both are ASCII bytes, so going byte by
// byte cannot split a UTF-8 character.
std::string escape_table_cell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '|')
            out += "\\|";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string format_assembled_at(std::string_view text) {
    if (auto t = core::parse_rfc3339(core::trim_unicode_whitespace(text)))
        return core::format_local_seconds(*t).substr(0, 16);
    return std::string(text);
}

void render_report_node(std::string& out, const ReportNode& node, int depth, const SectionDraftIndex& drafts,
                        const DraftBodies& bodies) {
    out += marks(depth) + " " + report_node_heading(node) + "\n\n";
    // A draft whose body is blank still counts as written and gets no marker.
    if (const std::string* fact = draft_body(node, "fact", drafts, bodies))
        out += std::string(core::trim_unicode_whitespace(*fact)) + "\n\n";
    else if (report_node_is_writable(node))
        out += std::string(kUnwritten) + "\n\n";
    // The evaluation sits one level below its node, and a missing one is left out without a
    // marker.
    if (const std::string* evaluation = draft_body(node, "evaluation", drafts, bodies))
        out += marks(depth + 1) + " 法律评价\n\n" + std::string(core::trim_unicode_whitespace(*evaluation)) + "\n\n";
    for (const auto& line : node.boilerplate)
        if (auto trimmed = core::trim_unicode_whitespace(line); !trimmed.empty()) out += std::string(trimmed) + "\n\n";
    for (const auto& table : node.tables) render_table(out, table);
    for (const auto& child : node.children) render_report_node(out, child, depth + 1, drafts, bodies);
}

std::string render_report_markdown(const ReportTemplate& tpl, std::string_view target_name,
                                   std::string_view assembled_at, const SectionDraftIndex& drafts,
                                   const DraftBodies& bodies) {
    std::string out = "# " + std::string(target_name) + " · 法律尽职调查报告（汇编稿）\n\n";
    out += "> 汇编时间：" + format_assembled_at(assembled_at) + "；依据内置模板《" + tpl.title + "》（版本 " +
           std::to_string(tpl.template_version) + "）。\n";
    out += "> 本稿由各节事实稿 / 法律评价按模板顺序汇编而成。标注「本节底稿尚未撰写」的节，表示律师还没有写过该节；"
           "不是结论，也不代表材料里没有。\n\n";
    if (!tpl.legal_basis_verified)
        out += "> 法律依据核验：模板引用的《操作指引》条文号尚未逐条核验（" + tpl.legal_basis_note +
               "）。汇编稿不渲染模板的「核查依据」段与条文号；底稿正文中的法条引用请人工核对。\n\n";
    for (const auto& line : tpl.cover)
        if (!core::trim_unicode_whitespace(line).empty()) out += line + "  \n";
    // Two trailing spaces on each cover line force a line break in Markdown; this newline then
    // closes the block.
    out += "\n";
    // Parts start at depth 2, because the title holds the single mark.
    for (const auto& part : tpl.parts) render_report_node(out, part, 2, drafts, bodies);
    return out;
}

std::vector<std::string> missing_fact_headings(const ReportTemplate& tpl, const SectionDraftIndex& drafts) {
    std::vector<std::string> out;
    for (const auto& part : tpl.parts) collect_missing(part, drafts, out);
    return out;
}

}  // namespace qm::diligence_agent
