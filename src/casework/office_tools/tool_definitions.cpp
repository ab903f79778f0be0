/*
 * Turns a tool name into the definition offered to the model: a description, a JSON schema for the
 * arguments and a flag for tools that write files. The lookup compares the name with one literal
 * after another and fills a single local definition, which is built afresh on every call, so
 * nothing is shared between callers. docx_read returns from its own block; the other known names
 * run through one if/else chain to a common return, and an unknown name gives nullopt. Several
 * descriptions refer to one another's arguments, such as paragraph and template element numbers,
 * so changing one tool's numbering means rewording its partners too.
 */
#include "casework/office_tools/tool_definitions.h"

namespace qm::office_tools {

namespace {

// Closes the top level of the argument object: a misspelled or invented argument falls outside the
// schema. This reaches only the outer object; nested objects such as a single edit or sheet are
// built by hand and stay open to extra keys. Both parameters are taken by value and moved into the
// result.
core::Json object_schema(core::Json properties, core::Json required) {
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
            {"additionalProperties", false}};
}

}  // namespace

// The match is exact and case-sensitive, and an empty name matches nothing. The name is copied
// into the result before matching, so it need not outlive the call.
std::optional<agent_protocol::PiToolDefinition> office_tool_definition(std::string_view name) {
    agent_protocol::PiToolDefinition d;
    d.name = std::string(name);
    if (name == "docx_read") {
        d.description =
            "按段读取 Word（.docx）文件：每段带段号 [#n]（从 0 起，docx_revise 的 paragraph_index 就用它），表格单元格、"
            "页眉页脚也在内，有未处理的修订会标出。path 是 .docx 的绝对路径；start 起始段号、limit 最多几段，可省略。";
        // Written out by hand in the same shape object_schema gives, so a change to that helper
        // does not reach this tool. Paragraph numbers start at 0, hence the minimum of 0 for
        // start.
        d.parameters.value = core::Json{{"type", "object"},
                                        {"additionalProperties", false},
                                        {"required", {"path"}},
                                        {"properties",
                                         {{"path", {{"type", "string"}, {"description", ".docx 文件的绝对路径"}}},
                                          {"start", {{"type", "integer"}, {"minimum", 0}}},
                                          {"limit", {{"type", "integer"}, {"minimum", 0}}}}}};
        // Leaves with mutating at its default, since this tool only reads.
        return d;
    }
    if (name == "docx_revise") {
        d.description =
            "改用户已有的 Word 稿：原文件不动，另存一份带修订痕迹的「修订版」（track_changes:false 时为不留痕「新稿」）。"
            "paragraph_index 用 docx_read 列出的段号；anchor_text 是段内要改的原文片段；replacement 为新文字（空串即删除）；"
            "也可加 comment 批注、footnote 脚注；cell_label 可填表格里该标签右边的空格。old_terms 用于检查旧案残留。";
        // One change to one place. No field is required, because an edit may replace text, add a
        // comment or footnote, or fill a cell by its label; the schema does not say which fields
        // belong together. An empty replacement is meaningful: it deletes the anchor text, so it
        // must not be treated as absent.
        const core::Json edit = {{"type", "object"},
                                 {"properties",
                                  {{"paragraph_index", {{"type", "integer"}, {"minimum", 0}}},
                                   {"cell_label", {{"type", "string"}}},
                                   {"anchor_text", {{"type", "string"}}},
                                   {"replacement", {{"type", "string"}}},
                                   {"comment", {{"type", "string"}}},
                                   {"footnote", {{"type", "string"}}},
                                   {"part", {{"type", "string"}}}}}};
        // A call needs at least one edit and may carry 50; a 51st has to go into another call.
        d.parameters.value = object_schema(
            {{"path", {{"type", "string"}, {"description", "要修改的 .docx 绝对路径"}}},
             {"edits", {{"type", "array"}, {"minItems", 1}, {"maxItems", 50}, {"items", edit}}},
             {"old_terms", {{"type", "array"}, {"maxItems", 30}, {"items", {{"type", "string"}}}}},
             {"author", {{"type", "string"}}},
             {"track_changes", {{"type", "boolean"}}},
             {"output_path", {{"type", "string"}}}},
            {"path", "edits"});
        // Set even though the user's original is left alone, because the tool saves a new file.
        d.mutating = true;
    } else if (name == "inspect_word_template") {
        d.description =
            "不带 path：列出「文稿/卷宗台/文书模板」里的 Word 模板；带 path（.docx 绝对路径）：按 #编号列出模板正文的段落、表格和格式，"
            "供 fill_word_template 的 body.from 使用。";
        // The explicit empty array keeps "required" an array with no entries, since path is what
        // selects the mode: without it the templates are listed, with it one template is laid out.
        // The test checks that nothing is required here.
        d.parameters.value = object_schema({{"path", {{"type", "string"}}}}, core::Json::array());
    } else if (name == "fill_word_template") {
        d.description =
            "按用户自己的 .docx 模板生成新文书，保留段落格式、自动编号、表格和页眉页脚。body 逐项用 from 取模板元素（#编号或 [起, 止] 区间原样复制），"
            "可用 text 改写、append 追加、rows 按模板行重建表格、restart_numbering 重启编号、expect 核对开头文字。待核事实写成【待核：…】会标黄。";
        // An element of the new body, taken from the template by the numbers inspect_word_template
        // prints. from is either one number, such as 4, or a pair, such as [4, 9]; equal minItems
        // and maxItems mean that [4] and [4, 5, 6] both fail. It is the only required field, so an
        // item with from alone copies the element unchanged.
        const core::Json item = {{"type", "object"},
                                 {"properties",
                                  {{"from", {{"oneOf", {{{"type", "integer"}, {"minimum", 0}},
                                                        {{"type", "array"}, {"items", {{"type", "integer"}}}, {"minItems", 2}, {"maxItems", 2}}}}}},
                                   {"expect", {{"type", "string"}}},
                                   {"text", {{"type", "string"}}},
                                   {"append", {{"type", "string"}}},
                                   {"bold", {{"type", "boolean"}}},
                                   {"restart_numbering", {{"type", "boolean"}}},
                                   {"rows", {{"type", "array"}}}}},
                                 {"required", {"from"}}};
        d.parameters.value = object_schema({{"template", {{"type", "string"}, {"description", "模板 .docx 绝对路径"}}},
                                            {"path", {{"type", "string"}, {"description", "要生成的 .docx 的绝对路径，会话目录内"}}},
                                            {"body", {{"type", "array"}, {"minItems", 1}, {"maxItems", 2000}, {"items", item}}}},
                                           {"template", "path", "body"});
        d.mutating = true;
    } else if (name == "docx_write") {
        d.description =
            "把 Markdown 写成 Word（.docx，会话目录内）。排版三选一：template（t1 法院、t2 意见书、t3 备忘录、t4 报告、t5 内部、t6 合同，"
            "或用户自学的模板名；\"默认\" 为内置报告排版）；document_type（六种文种）；family / structure / orientation 组合。"
            "都不填时按标题结尾推断文种（如「……律师函」），否则用内置报告排版。改用户已有的稿子请用 docx_revise。";
        // Builds a closed choice of strings: one_of({"portrait", "landscape"}) gives type "string"
        // with those two values as its enum.
        const auto one_of = [](std::initializer_list<const char*> values) {
            return core::Json{{"type", "string"}, {"enum", core::Json(values)}};
        };
        // template stays a free string because users' own template names are accepted besides the
        // built-in ones, while the other layout fields are fixed lists. All layout fields are
        // optional; that they are alternatives is said only in the description. maxLength counts
        // characters, not bytes, so a Chinese character counts as one.
        d.parameters.value = object_schema(
            {{"path", {{"type", "string"}, {"description", "要生成的 .docx 的绝对路径，会话目录内"}}},
             {"markdown", {{"type", "string"}, {"maxLength", 200000}}},
             {"title", {{"type", "string"}, {"maxLength", 200}}},
             {"template", {{"type", "string"}}},
             {"document_type", one_of({"contract", "agreement", "lawyer_letter", "due_diligence", "application", "complaint"})},
             {"family", one_of({"court", "analysis", "business"})},
             {"structure", one_of({"plain", "cover", "cover_toc"})},
             {"orientation", one_of({"portrait", "landscape"})},
             {"author", {{"type", "string"}, {"maxLength", 64}}}},
            {"path", "markdown"});
        d.mutating = true;
    } else if (name == "legal_period_deadline") {
        d.description =
            "推算法定期间的届满日（民法典第 201–203 条）：从 start_date 起按 day / month / year 计 length，届满日逢法定节假日"
            "（内置 2025、2026 年国务院办公厅安排）或双休日顺延到下一个工作日，调休上班日按工作日。只算日期，不写文件。";
        // The two boolean defaults are stated only in the description texts, so they must be kept
        // in step with what the tool does. A length of 0 is out of range. mutating is left unset,
        // as the tool computes a date and writes nothing.
        d.parameters.value = object_schema(
            {{"start_date", {{"type", "string"}, {"description", "起算事件发生日，YYYY-MM-DD"}}},
             {"unit", {{"type", "string"}, {"enum", {"day", "month", "year"}}}},
             {"length", {{"type", "integer"}, {"minimum", 1}}},
             {"exclude_start_day", {{"type", "boolean"}, {"description", "默认 true：开始当日不计入"}}},
             {"weekend_as_holiday", {{"type", "boolean"}, {"description", "默认 true：届满日逢周六、周日顺延"}}}},
            {"start_date", "unit", "length"});
    } else if (name == "export_document") {
        d.description =
            "把正文导出为 PDF、HTML 网页或讲演页（会话目录内）：markdown 直接给正文，或 source_path 给已有的 .docx / .md / .txt（只带文字）。"
            "format 为 pdf / html / deck（一页一个二级标题）/ deck_ai，不填按 path 扩展名；template 同 docx_write（讲演不套模板）。要 Word 请用 docx_write。";
        // Only path is required: the content may come from either markdown or source_path, so
        // neither can be demanded alone, and a missing format is taken from the extension of path.
        d.parameters.value = object_schema(
            {{"path", {{"type", "string"}, {"description", "要生成的 .pdf 或 .html 的绝对路径，会话目录内"}}},
             {"format", {{"type", "string"}, {"enum", {"pdf", "html", "deck", "deck_ai"}}}},
             {"markdown", {{"type", "string"}, {"maxLength", 200000}}},
             {"source_path", {{"type", "string"}, {"description", "已有文件的绝对路径（.docx / .md / .markdown / .txt）"}}},
             {"title", {{"type", "string"}, {"maxLength", 200}}},
             {"template", {{"type", "string"}}}},
            {"path"});
        d.mutating = true;
    } else if (name == "print_html_pdf") {
        d.description =
            "用本机 Chrome / Edge 按网页版式把会话目录里的 HTML 打印成 PDF（不联网）。不带 path 为试印：只报页数并给逐页预览图，"
            "用 read 逐张查看；确认后带 path（.pdf，会话目录内）正式出件。";
        d.parameters.value = object_schema(
            {{"html_path", {{"type", "string"}, {"description", "会话目录内的 .html / .htm"}}},
             {"path", {{"type", "string"}, {"description", "要保存的 .pdf；不填即试印"}}},
             {"preview_pages", {{"type", "boolean"}, {"description", "默认 true：生成逐页预览图"}}}},
            {"html_path"});
        // The flag belongs to the tool, not to the call, so a trial print without path carries it
        // as well.
        d.mutating = true;
    } else if (name == "render_antu_diagram") {
        d.description =
            "生成离线案情图网页（会话目录 产出/案情图/，另存一份 JSON）。spec.type 为 fact（events: date、text）、procedure（steps: id、label；edges）、"
            "relationship（nodes: id、label；edges: from、to、label）或 justification（root: text、children）。页面打开时自检数据，有问题会逐条列出。";
        // spec has no "type" because it may be an object or the same object as JSON text; naming
        // one type would rule out the other.
        d.parameters.value = object_schema(
            {{"spec", {{"description", "图数据：JSON 对象，或其 JSON 文字"}}},
             {"file_name", {{"type", "string"}, {"description", "文件名，不填用 spec.title"}}}},
            {"spec"});
        d.mutating = true;
    } else if (name == "xlsx_write") {
        d.description =
            "生成 Excel 登记表或计算表（.xlsx，会话目录内），最多 20 个工作表。单元格可为文字、数字、布尔、null 或 {\"formula\": \"SUM(D3:D6)\"}；"
            "公式只支持本表单元格、四则运算和 SUM、AVERAGE、MIN、MAX、COUNT、ROUND、ABS，结果由软件算出并写入。";
        // Each row must be an array, but its cells are left untyped, since a cell may be text, a
        // number, a boolean, null or a formula object.
        const core::Json sheet = {{"type", "object"},
                                  {"properties",
                                   {{"name", {{"type", "string"}}},
                                    {"title", {{"type", "string"}}},
                                    {"columns", {{"type", "array"}, {"minItems", 1}, {"maxItems", 200}}},
                                    {"rows", {{"type", "array"}, {"items", {{"type", "array"}}}}},
                                    {"column_widths", {{"type", "array"}}},
                                    {"number_formats", {{"type", "array"}}}}},
                                  {"required", {"columns", "rows"}}};
        // The limit of 20 sheets is also stated in the description; change both together.
        d.parameters.value = object_schema({{"path", {{"type", "string"}, {"description", "要生成的 .xlsx 的绝对路径，会话目录内"}}},
                                            {"sheets", {{"type", "array"}, {"minItems", 1}, {"maxItems", 20}, {"items", sheet}}}},
                                           {"path", "sheets"});
        d.mutating = true;
    } else {
        // Drops the partly filled definition, so callers must test the result before using it.
        return std::nullopt;
    }
    return d;
}

}  // namespace qm::office_tools
