/*
 * Builds the manifest of the workspace connector: its tools with their titles, descriptions,
 * effects and input schemas. Small helpers at the top each produce one schema fragment, and the
 * tool lists nest these fragments into closed objects. workspace_connector_manifest joins three
 * lists of tools, in order, into one manifest. The public schema and description functions at the
 * end supply the larger submission tools, so a change there also changes the manifest. Nothing
 * here runs a tool or checks arguments.
 */
#include "models/connectors/workspace_connector.h"

#include <initializer_list>
#include <optional>

#include "foundation/core/json_text.h"

namespace qm::connectors {

namespace {

using Members = std::vector<std::pair<std::string, Json>>;

// A bound that is not given leaves its keyword out, so str() accepts a string of any length, the
// empty one included. str(1, 500) gives minLength 1 and maxLength 500.
Json str(std::optional<int64_t> min = std::nullopt, std::optional<int64_t> max = std::nullopt) {
    Json j{{"type", "string"}};
    if (min) j["minLength"] = *min;
    if (max) j["maxLength"] = *max;
    return j;
}
Json patterned(std::string pattern) { return Json{{"type", "string"}, {"pattern", std::move(pattern)}}; }
// The enum starts as an empty array and is filled from the values. Call it with at least one
// value, since check_schema_node refuses an empty enum.
Json one_of(std::initializer_list<std::string_view> values) {
    Json j{{"type", "string"}, {"enum", Json::array()}};
    for (auto v : values) j["enum"].push_back(std::string(v));
    return j;
}
// Bounds the length from above and leaves the empty string valid, so a required text field may
// still be sent as "". nonempty is the reverse: at least one character and no upper bound.
Json text(int64_t max) { return str(std::nullopt, max); }
Json nonempty() { return str(1); }

// Both bounds are inclusive: integer(0, 6) admits 0 and 6. With no bounds, negative numbers pass
// as well.
Json integer(std::optional<int64_t> min = std::nullopt, std::optional<int64_t> max = std::nullopt) {
    Json j{{"type", "integer"}};
    if (min) j["minimum"] = *min;
    if (max) j["maximum"] = *max;
    return j;
}
Json boolean() { return Json{{"type", "boolean"}}; }

// Without max_items the length is unbounded. No minItems is set, and the schema subset has no such
// keyword, so an empty array fits wherever an array is required.
Json array(Json items, std::optional<int64_t> max_items = std::nullopt) {
    Json j{{"type", "array"}, {"items", std::move(items)}};
    if (max_items) j["maxItems"] = *max_items;
    return j;
}

// A closed object; an object without required members has no list.
Json object(Members members, std::vector<std::string_view> required = {}) {
    // Starts as an object and not as null: with no members, properties must still be {} because
    // check_object_schema refuses any other type. A name given twice keeps the later schema.
    Json props = Json::object();
    for (auto& [name, schema] : members) props[name] = std::move(schema);
    Json j{{"type", "object"}, {"properties", std::move(props)}};
    // The names are not compared with members here. check_object_schema answers a required name
    // without a declared property with invalid_tool_schema, so rename a field in both places.
    if (!required.empty()) {
        j["required"] = Json::array();
        for (auto r : required) j["required"].push_back(std::string(r));
    }
    // Input mode refuses any object that lacks this, at every depth, so nested objects built here
    // qualify as well.
    j["additionalProperties"] = false;
    return j;
}

// Takes the effects before the description, whereas build_free_summary_tool takes them after it.
// Keep the swap in mind when calling either one directly.
ConnectorTool tool(std::string_view name, std::string_view title, ToolEffects effects, std::string_view description,
                   Json input_schema) {
    return build_free_summary_tool(name, title, description, effects, std::move(input_schema));
}

// After C++ unescaping the class excludes both slash and backslash: "evidence:a1" fits,
// "evidence:a/b" and a bare "evidence:" do not.
constexpr std::string_view kEvidencePattern = "^evidence:[^/\\\\]+$";
// Fixes the shape of a date and not its calendar: "2024-02-30" matches, "2024-2-3" does not.
constexpr std::string_view kDatePattern = "^\\d{4}-\\d{2}-\\d{2}$";

// At most 256 references. An empty list also satisfies this schema, even where the field is
// required.
Json evidence_refs() { return array(patterned(std::string(kEvidencePattern)), 256); }

// The tools on skills, workspace files and the sticky note. Their schemas come from the two shared
// builders for no arguments and for required strings, so a tool needing an optional field or a
// length limit has to use object() instead.
std::vector<ConnectorTool> workspace_own_tools() {
    std::vector<ConnectorTool> t;
    t.push_back(tool("list_installed_skills", "列出已安装技能", 1, "读取当前空间的技能名称、摘要、来源与启停状态。",
                     empty_object_schema()));
    t.push_back(tool("read_installed_skill", "读取已安装技能", 1,
                     "按稳定 skill_id 读取经过 inventory 与 hash 复核的 SKILL.md。", required_strings_schema({"skill_id"})));
    t.push_back(tool("list_skill_candidates", "列出技能候选", 1, "读取检疫候选和扫描结论，不执行、不安装。",
                     empty_object_schema()));
    t.push_back(tool("propose_skill_candidate", "送检技能候选", 1025,
                     "把纯 Markdown 技能送入现役隔离、扫描和 hash 固定链，只生成待用户确认的候选。",
                     required_strings_schema({"skill_markdown"})));
    t.push_back(tool("list_workspace_files", "列出工作区文件", 3, "列出当前作用域的原始材料引用与派生文稿，不暴露本机路径。",
                     empty_object_schema()));
    t.push_back(tool("read_workspace_file", "读取工作区文件", 3, "按 Host 签发的 document_id 读取派生文本或派生文稿。",
                     required_strings_schema({"document_id"})));
    t.push_back(tool("create_workspace_file", "新建派生文稿", 16, "在当前工作区新建可编辑 Markdown 派生文稿。",
                     required_strings_schema({"title", "markdown"})));
    t.push_back(tool("write_workspace_file", "更新派生文稿", 18,
                     "按 document_id 更新完整 Markdown；并发 revision 接线留给统一工作台。",
                     required_strings_schema({"document_id", "markdown"})));
    t.push_back(tool("rename_workspace_file", "重命名派生文稿", 16, "只更新派生文稿的逻辑名称，不移动或重命名原始材料。",
                     required_strings_schema({"document_id", "title"})));
    t.push_back(tool("copy_workspace_file", "复制为派生文稿", 19, "读取 source 派生文本或 artifact，创建新的可编辑副本。",
                     required_strings_schema({"document_id", "title"})));
    t.push_back(tool("archive_workspace_file", "软归档工作区文件", 16, "只软归档工作区记录，绝不物理删除原始材料。",
                     required_strings_schema({"document_id"})));
    t.push_back(tool("read_case_sticky_note", "读取办案便签", 1,
                     "读取 Host 已绑定的当前案件办案便签全文；无参数。文件不存在时返回便签为空，不报错。非案件场景读取通用便签。",
                     empty_object_schema()));
    t.push_back(tool("write_case_sticky_note", "写入办案便签", 1024,
                     "把整理后的办案便签全文写回当前绑定案件；仅在律师明确要求整理或改写时使用。",
                     required_strings_schema({"content"})));
    return t;
}

// Anchored at both ends, so the whole value must match. For "case-unit" the pattern is
// ^case-unit:[A-Za-z0-9_-]{16,128}$, which refuses a reference with the prefix case-source. The
// prefix goes in unescaped, so it must hold no regex metacharacters.
Json opaque_ref(std::string_view prefix) {
    return patterned("^" + std::string(prefix) + ":[A-Za-z0-9_-]{16,128}$");
}

}  // namespace

// The tools that read case material and those that read or write the case overview. References
// carry a prefix for their kind, so a page reference cannot pass where a source reference is
// expected.
std::vector<ConnectorTool> workspace_case_material_tools() {
    std::vector<ConnectorTool> t;
    // Written out without a properties member. That is still a valid closed schema, because
    // check_object_schema asks for properties just when required is present.
    t.push_back(tool("list_case_docs", "列出案件材料", 3,
                     "列出当前案件已经激活且可只读访问的受管 SourceView；只返回稳定材料引用，不返回原文件绝对路径。",
                     Json{{"type", "object"}, {"additionalProperties", false}}));
    // Shared by the two tools below, so the reference returned to a caller is held to the same 1
    // to 1024 characters in both.
    const Json doc_id = str(1, 1024);
    // offset may be 0 but length must be at least 1 and at most 30000. Both are optional; a call
    // with doc_id alone fits the schema.
    t.push_back(tool("read_case_doc", "读取案件材料", 3, "按稳定材料引用读取当前案件受管 SourceView 文本片段。",
                     object({{"doc_id", doc_id}, {"offset", integer(0)}, {"length", integer(1, 30000)}}, {"doc_id"})));
    t.push_back(tool("find_in_document", "在案件材料内检索", 3, "在当前案件的一份受管 SourceView 内检索文字并返回有限命中上下文。",
                     object({{"doc_id", doc_id}, {"query", str(1, 500)}, {"max_results", integer(1, 20)}},
                            {"doc_id", "query"})));
    // cursor is not required, so a call with {} is valid and a later one can pass the cursor.
    t.push_back(tool("read_case_material_catalog", "读取案件材料目录", 3,
                     "分页读取 Host 冻结的案件材料目录；只返回受控元数据与 opaque ref。",
                     object({{"cursor", opaque_ref("case-catalog-cursor")}})));
    t.push_back(tool("list_case_source_units", "列出案件材料单元", 3,
                     "按 Host 签发的 opaque source_ref 列出可读文本单元及 token 估算。",
                     object({{"source_ref", opaque_ref("case-source")}}, {"source_ref"})));
    // At most 16 unit references go into one call. continuation is optional, but unit_refs stays
    // required even when a continuation is sent.
    t.push_back(tool("read_case_source_units", "读取案件材料单元", 3,
                     "按 opaque unit_ref 批量读取完整文本单元；超限返回 continuation，不截断单元。",
                     object({{"unit_refs", array(opaque_ref("case-unit"), 16)},
                             {"continuation", opaque_ref("case-read-continuation")}},
                            {"unit_refs"})));
    t.push_back(tool("read_case_source_page", "读取案件材料页图", 3,
                     "仅在运行模型具备视觉能力时，按 opaque source/page ref 读取受治理页图。",
                     object({{"source_ref", opaque_ref("case-source")}, {"page_ref", opaque_ref("case-page")}},
                            {"source_ref", "page_ref"})));
    t.push_back(tool("read_previous_case_overview_report", "读取上一版案件总览", 3,
                     "读取本轮冻结的上一版案件总览全文；仅增量重分析授予，返回开轮时的快照而非当前版本。",
                     empty_object_schema()));
    t.push_back(tool("read_case_overview_change_set", "读取材料变化清单", 3,
                     "读取本轮冻结的材料变化清单与逐份处置计划；仅增量重分析授予。", empty_object_schema()));
    t.push_back(tool("write_case_overview_report", "写入案件总览报告", 18,
                     "写入本次 Reporter run 的案件总览 Markdown；覆盖口径与版本身份由 Host 注入。",
                     object({{"markdown", str(1, 250000)}}, {"markdown"})));
    // The 1536 rows in the description are plain text, while the schema takes its cap from
    // kCaseOverviewProjectionMaxRows. When that constant changes, this text has to be checked by
    // hand.
    t.push_back(tool("submit_case_overview_projection", "提交案件总览结构化投影", 18,
                     "在报告已落盘后提交看板 JSON。单行缺必填字段会跳过该行；字段类型错误、三表全空却无 zero_reason、file_name "
                     "不在本轮清单或行数超 1536 会拒收整包。同一轮可重复调用，后一次成功提交替换前一次。aliases 是字符串或 "
                     "null。单元格只写值本身，不带来源括注。案件要素 value 建议 ≤30 字。",
                     case_overview_projection_input_schema()));
    t.push_back(tool("read_case_overview_report", "读取案件总览报告", 1,
                     "读取 Host 已锁定 document_id/version/sha256 的精确报告正文；不读取案件材料。", empty_object_schema()));
    // Not the schema of submit_case_overview_projection: lists stop at 512 rows, timeline rows use
    // description where the other uses note, and there are no case elements or material lists. No
    // row field is required, so {} is a valid row. The three lists must be present but may be
    // empty, and zero_reason stays optional even then.
    t.push_back(tool("write_case_overview_projection", "写入案件总览投影", 16, "写入仅来自报告第七节的联系人、收费与时间轴待核对候选。",
                     object({{"party_contacts", array(object({{"role", text(200)},
                                                              {"name", text(200)},
                                                              {"aliases", text(500)},
                                                              {"phone", text(200)},
                                                              {"email", text(320)}}),
                                                      512)},
                             {"fee_records", array(object({{"item", text(500)},
                                                           {"amount", text(200)},
                                                           {"charged_at", text(100)},
                                                           {"receipt_no", text(200)},
                                                           {"note", text(1000)}}),
                                                   512)},
                             {"case_timeline", array(object({{"event", text(300)},
                                                             {"date", text(100)},
                                                             {"description", text(2000)},
                                                             {"expires_at", text(100)}}),
                                                     512)},
                             {"zero_reason", text(512)}},
                            {"party_contacts", "fee_records", "case_timeline"})));
    t.push_back(tool("read_current_source_view", "读取当前材料视图", 3, "只按 Host 签发的 opaque source_ref/unit_ref 读取当前 SourceView 文本。",
                     required_strings_schema({"source_ref", "unit_ref"})));
    t.push_back(tool("read_current_source_page", "读取当前材料页", 3, "按 opaque source_ref/page_ref 读取受治理页；无视觉能力时不签页图 grant。",
                     required_strings_schema({"source_ref", "page_ref"})));
    return t;
}

// The tools through which an analysis hands in its results: material map, staged candidates,
// domain patch and timeline steps. The larger payloads are built bottom-up as named fragments,
// each defined before the schema that nests it.
std::vector<ConnectorTool> workspace_analysis_submission_tools() {
    std::vector<ConnectorTool> t;
    // All six fields are required, though uncertainty may be an empty string. The schema does not
    // tie authority_rank to authority_kind: any rank from 0 to 6 fits any of the seven kinds.
    const Json material =
        object({{"source_view_id", nonempty()},
                {"file_name", nonempty()},
                {"brief_summary", str(1, 1000)},
                {"authority_kind", one_of({"judgment", "mediation", "acceptance_notice", "complaint", "transcript",
                                                   "application", "other"})},
                {"authority_rank", integer(0, 6)},
                {"uncertainty", text(500)}},
               {"source_view_id", "file_name", "brief_summary", "authority_kind", "authority_rank", "uncertainty"});
    t.push_back(tool("write_material_map", "写入案件材料地图", 18, "把基于真实抽取文本清点出的案件级材料地图写入 Host 受管持久层。",
                     object({{"materials", array(material, 512)},
                             {"case_overview", str(1, 8000)},
                             {"reading_priority_source_ids", array(nonempty(), 512)}},
                            {"materials", "case_overview", "reading_priority_source_ids"})));

    // Indexes start at 0. The schema cannot compare them with the length of evidence_candidates,
    // so an index past the end still fits it.
    const Json finding = object({{"kind", nonempty()},
                                 {"statement", nonempty()},
                                 {"confidence_basis", nonempty()},
                                 {"evidence_candidate_indexes", array(integer(0), 512)}},
                                {"kind", "statement", "confidence_basis", "evidence_candidate_indexes"});
    // The reference ends in a page number without leading zeros: "page:doc:12" fits, "page:doc:0"
    // and "page:doc:012" do not. Lines count from 1 and characters from 0. Those positions are
    // optional, and no rule here puts an end after its start.
    const Json evidence = object({{"page_ref", patterned("^page:[^/\\\\]+:[1-9][0-9]*$")},
                                  {"matched_fragment", str(1, 4096)},
                                  {"line_start", integer(1)},
                                  {"line_end", integer(1)},
                                  {"character_start", integer(0)},
                                  {"character_end", integer(0)}},
                                 {"page_ref", "matched_fragment"});
    // findings may be left out and has no cap on its length, while evidence_candidates is
    // required, possibly empty, and stops at 512.
    t.push_back(tool("write_material_analysis_staging", "写入材料分析候选", 19,
                     "只写 Host 派生 staging，返回 opaque staging/evidence refs，不写材料根。",
                     object({{"source_ref", nonempty()},
                             {"analysis_payload", object({{"summary", nonempty()},
                                                          {"findings", array(finding)},
                                                          {"evidence_candidates", array(evidence, 512)}},
                                                         {"summary", "evidence_candidates"})},
                             {"display_name_suggestion", nonempty()}},
                            {"source_ref", "analysis_payload"})));
    t.push_back(tool("read_material_analysis_staging", "读取材料分析候选", 3, "按 opaque staging_ref 读取同一 AnalysisJob 内的结构化候选。",
                     required_strings_schema({"staging_ref"})));

    // value is the one string here that may be empty. It has a cap of 16384 characters, while the
    // other strings need at least one.
    const Json fact = object({{"id", nonempty()},
                              {"subject", nonempty()},
                              {"predicate", nonempty()},
                              {"value", text(16384)},
                              {"evidence_refs", evidence_refs()},
                              {"confidence_basis", nonempty()}},
                             {"id", "subject", "predicate", "value", "evidence_refs", "confidence_basis"});
    // The subset has no conditional keywords, so the link between the precision and the other
    // fields cannot be stated: {"temporalPrecision": "date_time"} fits without startsAtUtc.
    // Whoever reads such a value must be ready for the missing field.
    const Json temporal = object({{"temporalPrecision", one_of({"date_time", "date_only", "unknown"})},
                                  {"startsAtUtc", Json{{"type", "string"}, {"format", "date-time"}}},
                                  {"localDate", patterned(std::string(kDatePattern))},
                                  {"timezone", nonempty()},
                                  {"originalTimeText", nonempty()}},
                                 {"temporalPrecision"});
    // An enum with one value pins eventKind to "hearing"; const is not among the keywords
    // check_schema_node admits. originalTimeText is required here but optional inside temporal.
    const Json schedule_payload = object({{"eventKind", one_of({"hearing"})},
                                          {"title", nonempty()},
                                          {"procedureId", nonempty()},
                                          {"temporal", temporal},
                                          {"venue", str()},
                                          {"courtroom", str()},
                                          {"originalTimeText", nonempty()}},
                                         {"eventKind", "title", "procedureId", "temporal", "originalTimeText"});
    // Wraps a payload in the envelope that schedule and preservation candidates share. A field
    // added here appears in both, but not in facts or procedures, which list their evidence fields
    // themselves.
    const auto candidate = [](Json payload) {
        return object({{"id", nonempty()},
                       {"payload", std::move(payload)},
                       {"evidence_refs", evidence_refs()},
                       {"confidence_basis", nonempty()}},
                      {"id", "payload", "evidence_refs", "confidence_basis"});
    };
    // startedOn has to be a full date of the form 2024-05-01; a date known in part has no place
    // except originalTimeText.
    const Json preservation_payload =
        object({{"assetKind", one_of({"bank_account", "vehicle", "real_estate", "other_property"})},
                {"measureKind", one_of({"freeze", "seal", "seize", "other"})},
                {"assetLabel", nonempty()},
                {"startedOn", patterned(std::string(kDatePattern))},
                {"renewalStatus", one_of({"not_renewed", "renewed", "released"})},
                {"originalTimeText", nonempty()}},
               {"assetKind", "measureKind", "assetLabel", "startedOn", "renewalStatus", "originalTimeText"});
    const Json handler = object({{"name", nonempty()}, {"role", nonempty()}, {"phone", str()}}, {"name", "role"});
    // Unlike the two candidates above, a procedure has no payload member: its fields sit beside id
    // and evidence_refs. handlers must be present but may be empty. domain and level are checked
    // apart from each other, so the schema accepts any pairing of their values.
    const Json procedure = object(
        {{"id", nonempty()},
         {"domain", one_of({"civil", "administrative", "arbitration", "enforcement"})},
         {"level", one_of({"arbitration", "first_instance", "second_instance", "retrial", "retrial_review",
                                   "enforcement"})},
         {"case_no", str()},
         {"authority", str()},
         {"authority_type", str()},
         {"handlers", array(handler, 64)},
         {"filed_at", str()},
         {"result", str()},
         {"note", str()},
         {"evidence_refs", evidence_refs()},
         {"confidence_basis", nonempty()}},
        {"id", "domain", "level", "handlers", "evidence_refs", "confidence_basis"});
    // Facts and schedule events must be sent, as empty arrays if there are none, while
    // preservation and procedure candidates may be left out. Each list holds up to 256 entries.
    const Json patch = object({{"target_case_id", nonempty()},
                               {"evidence_refs", evidence_refs()},
                               {"fact_candidates", array(fact, 256)},
                               {"schedule_event_candidates", array(candidate(schedule_payload), 256)},
                               {"preservation_candidates", array(candidate(preservation_payload), 256)},
                               {"procedure_candidates", array(procedure, 256)}},
                              {"target_case_id", "evidence_refs", "fact_candidates", "schedule_event_candidates"});
    // The revision starts at 1, so 0 cannot be used to say that there is no base yet.
    t.push_back(tool("write_case_domain_patch_proposal", "提出案件领域变更候选", 19,
                     "只提交 typed DomainPatch proposal；Host 重新解析 scope/revision/evidence 后才可发布。",
                     object({{"base_domain_revision", integer(1)},
                             {"staging_refs", array(nonempty(), 256)},
                             {"patch_payload", patch}},
                            {"base_domain_revision", "staging_refs", "patch_payload"})));
    // The three timeline tools take description and schema from the public functions below, so
    // other users of those functions see the same text and limits.
    t.push_back(tool("submit_timeline_verdicts", "提交时间轴逐句判定", 16, timeline_verdicts_tool_description(),
                     timeline_verdicts_input_schema()));
    t.push_back(tool("submit_timeline_parts", "提交时间轴部分划分", 16, timeline_parts_tool_description(),
                     timeline_parts_input_schema()));
    t.push_back(tool("submit_timeline_items", "提交时间轴事项", 16, timeline_items_tool_description(),
                     timeline_items_input_schema()));
    return t;
}

// The order of the tools is fixed by these steps: 13 of the workspace's own, then 15 for case
// material, then 7 for submissions, 35 in all. Each range-for keeps its temporary vector alive
// while the tools are moved out of it.
ConnectorManifest workspace_connector_manifest() {
    std::vector<ConnectorTool> tools = workspace_own_tools();
    for (auto& t : workspace_case_material_tools()) tools.push_back(std::move(t));
    for (auto& t : workspace_analysis_submission_tools()) tools.push_back(std::move(t));
    return build_builtin_connector_manifest(kWorkspaceConnectorId, "派生工作区文件", std::move(tools), {}, std::nullopt);
}

// Pairs the Chinese label of a case element with its English key. The static list is built once,
// on first use, and lives until the program ends, so the returned reference stays valid. The order
// is that of the source, as a vector keeps it.
const std::vector<std::pair<std::string_view, std::string_view>>& case_overview_element_keys() {
    static const std::vector<std::pair<std::string_view, std::string_view>> keys{
        {"案件领域", "case_domain"},       {"案由", "cause"},
        {"审判案号", "trial_case_number"}, {"执行案号", "enforcement_case_number"},
        {"受理法院/承办机关", "authority"}, {"案件类型", "case_type"},
        {"当前程序阶段", "procedure_stage"}, {"案件状态", "case_status"},
        {"我方代理立场", "our_side"},      {"委托人", "client"},
        {"对方当事人", "opponent"},        {"诉讼金额", "claim_amount"},
        {"立案日期", "filed_at"},          {"预计结案日期", "expected_close_at"},
        {"承办法官", "handling_judge"},    {"备注", "note"}};
    return keys;
}

Json case_overview_projection_input_schema() {
    // The cap goes to each list separately and not to their sum. The cast matches the int64_t that
    // array takes.
    const int64_t rows = static_cast<int64_t>(kCaseOverviewProjectionMaxRows);
    const Json file_name = str(1, 500);
    Members elements;
    // The property names are the Chinese labels, not the English keys. A pair added to the list
    // therefore becomes an accepted element of up to 200 characters without a change here; a label
    // left out of it is refused as an additional property.
    for (const auto& [zh, _] : case_overview_element_keys()) elements.emplace_back(std::string(zh), text(200));
    // Six members are required, but the lists may be empty and case_elements may be {}, since none
    // of its labels is required. zero_reason is optional: the schema does not demand it when the
    // lists are empty. Rows that name a file must carry file_name with 1 to 500 characters; other
    // row fields may be missing.
    Json schema = object(
        {{"party_contacts", array(object({{"role", text(200)},
                                          {"name", text(200)},
                                          {"aliases", text(500)},
                                          {"phone", text(200)},
                                          {"email", text(320)},
                                          {"id_no", text(200)},
                                          {"address", text(500)},
                                          {"is_our_side", boolean()}}),
                                  rows)},
         {"fee_records", array(object({{"item", text(500)},
                                       {"amount", text(200)},
                                       {"charged_at", text(100)},
                                       {"receipt_no", text(200)},
                                       {"note", text(1000)}}),
                               rows)},
         {"case_timeline",
          array(object({{"event", text(300)}, {"date", text(100)}, {"note", text(2000)}, {"expires_at", text(100)}}), rows)},
         {"case_elements", object(std::move(elements))},
         {"material_catalog", array(object({{"file_name", file_name},
                                            {"display_name", text(200)},
                                            {"category", text(40)},
                                            {"nature", text(200)},
                                            {"side", text(80)},
                                            {"summary", text(200)}},
                                           {"file_name"}),
                                    rows)},
         {"exclusion_suggestions", array(object({{"file_name", file_name}, {"reason", text(200)}}, {"file_name"}), rows)},
         {"zero_reason", text(500)}},
        {"party_contacts", "fee_records", "case_timeline", "case_elements", "material_catalog", "exclusion_suggestions"});
    // Sorting happens once, on the finished schema, so fields can be declared above in whatever
    // order reads best.
    return core::with_sorted_keys(schema);
}

// An item needs id, src_sids and head; the rest may be missing. The date fields are plain text
// with a length limit, so no date format is enforced, and kind, lane and certainty are not held to
// a list of values. Both the items and the sources of one item stop at 64.
Json timeline_items_input_schema() {
    const Json item = object({{"id", text(40)},
                              {"src_sids", array(integer(), 64)},
                              {"head", text(400)},
                              {"attrib", text(20)},
                              {"date", text(40)},
                              {"from", text(40)},
                              {"to", text(40)},
                              {"anchor", text(80)},
                              {"raw", text(80)},
                              {"certainty", text(20)},
                              {"kind", text(20)},
                              {"lane", text(20)},
                              {"medium", text(20)},
                              {"emphasis", boolean()}},
                             {"id", "src_sids", "head"});
    return core::with_sorted_keys(object({{"title", text(200)}, {"items", array(item, 64)}}, {"items"}));
}

// Up to 8 parts, each with at most 4096 sentence numbers. The schema checks neither that parts are
// disjoint nor that first and last agree with sids.
Json timeline_parts_input_schema() {
    const Json part = object({{"id", integer()},
                              {"name", text(80)},
                              {"sids", array(integer(), 4096)},
                              {"first", text(4000)},
                              {"last", text(4000)}},
                             {"id", "name", "sids", "first", "last"});
    return core::with_sorted_keys(object({{"parts", array(part, 8)}}, {"parts"}));
}

// All three fields are required for each verdict, though why may be an empty string. i has no
// bounds and may repeat as far as the schema goes.
Json timeline_verdicts_input_schema() {
    const Json verdict = object({{"i", integer()}, {"is_event", boolean()}, {"why", text(500)}}, {"i", "is_event", "why"});
    return core::with_sorted_keys(object({{"verdicts", array(verdict, 4096)}}, {"verdicts"}));
}

// The four description functions return views of string literals, which live as long as the
// program. Text put together at run time would need storage that outlives the call.
std::string_view case_overview_projection_tool_description() {
    return "提交案件总览看板 JSON。必须在报告已落盘之后调用；同一轮后一次成功提交替换前一次。";
}
// The rule that head may drop characters but not rewrite them is stated in words alone.
// timeline_items_input_schema limits its length to 400 and cannot compare it with the source
// sentences.
std::string_view timeline_items_tool_description() {
    return "按 Host 给出的容量提交事项。head 必须是来源句拼接后的子序列，只许删不许改写。";
}
// Copying first and last word for word is likewise a demand of the text; the schema caps each at
// 4000 characters.
std::string_view timeline_parts_tool_description() {
    return "提交本轮时间轴大师产线的部分划分。first / last 必须照抄原文，不许概括。";
}
std::string_view timeline_verdicts_tool_description() {
    return "提交本轮时间轴大师产线的逐句判定。句子正文由 Host 写入 prompt，不要改写原文。";
}

}  // namespace qm::connectors
