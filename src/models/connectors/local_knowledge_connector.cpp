/*
 * Builds the manifest of the local knowledge connector: a list of tool declarations, each with an
 * id, a name, a description, an effect set and a JSON Schema for its input. Small helpers produce
 * schema fragments, object_schema closes them into one object, and tool hands the result to the
 * shared builder, which adds the output schema and version. The finished list then moves into the
 * manifest. There is no shared state; every call builds all of it anew.
 */
#include "models/connectors/local_knowledge_connector.h"

#include <utility>
#include <vector>

#include "foundation/core/json_text.h"

namespace qm::connectors {
namespace {

// With non_empty, "" fails validation; otherwise minLength is left out and "" is accepted. A
// single space passes either way.
Json text(bool non_empty) {
    Json s = {{"type", "string"}};
    if (non_empty) s["minLength"] = 1;
    return s;
}
Json flag() { return {{"type", "boolean"}}; }
Json choice(std::vector<std::string> values) { return {{"type", "string"}, {"enum", std::move(values)}}; }
// The braces around the items value are doubled so that it becomes an object with one key rather
// than a two-element array.
Json strings() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

// Closes the object: an argument not listed in properties fails validation.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json s = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    // An empty list leaves the key out, since some JSON Schema drafts forbid an empty "required"
    // array. It is added before the sort so that it is ordered with the rest.
    if (!required.empty()) s["required"] = std::move(required);
    return core::with_sorted_keys(s);
}

ConnectorTool tool(std::string_view id, std::string_view name, std::string_view description, ToolEffects effects,
                   Json schema) {
    return build_free_summary_tool(id, name, description, effects, std::move(schema));
}

// Works on its own copy of the fragment and replaces a description already there.
Json described(Json schema, std::string_view description) {
    schema["description"] = std::string(description);
    return schema;
}

// One call pastes material (material_type, title, content_md, source),
// captures a public page (url) or tidies the root (action, confirm). The
// paste fields are required only for a paste, so the tool checks them
// itself ("缺必填字段:" and the key).
Json save_material_schema() {
    // With nothing required, even {} passes the schema. Fields that are present are still checked:
    // material_type must be one of the four values, and title and content_md must not be empty.
    // The 2MB limit and the value plan_normalize appear only in the descriptions, not as schema
    // constraints.
    return object_schema(
        {{"material_type", described(choice({"regulation", "case", "article", "note"}), "粘贴入库时必填：材料类型")},
         {"title", described(text(true), "粘贴入库时必填：标题")},
         {"content_md", described(text(true), "粘贴入库时必填：Markdown 正文（≤2MB）")},
         {"source", described(text(false), "材料来源，可附原链接")},
         {"url", described(text(false), "要抓取入库的公开网页地址（含微信公众号文章）；给出时按网页抓取处理")},
         {"action", described(text(false), "传 plan_normalize：预览整理根目录散落文稿")},
         {"confirm", described(flag(), "用户确认预览后，与 action=plan_normalize 一起传 true 执行整理")}},
        {});
}

}  // namespace

ConnectorManifest build_local_knowledge_manifest() {
    using namespace effect;
    std::vector<ConnectorTool> tools;
    // Only keyword is required. A max_results of 1 or 100 passes, 0 or 101 does not; the schema
    // states no default for when it is left out.
    tools.push_back(tool("search_local_kb", "检索本地知识库", "以关键词检索本机法律知识库，不调用元典。", read_host_data,
                         object_schema({{"keyword", text(true)},
                                        {"scope", strings()},
                                        {"include_yuandian_cache", flag()},
                                        {"max_results", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}},
                                       {"keyword"})));
    // offset may be 0 but length must be at least 1, so a read of nothing is not a valid request.
    // Both may be omitted.
    tools.push_back(tool("read_kb_file", "读取知识库文档", "按 Host 签发的知识库文档引用读取正文，不接受本机路径。",
                         read_host_data,
                         object_schema({{"document_id", text(true)},
                                        {"offset", {{"type", "integer"}, {"minimum", 0}}},
                                        {"length", {{"type", "integer"}, {"minimum", 1}}}},
                                       {"document_id"})));
    tools.push_back(tool("get_local_kb_guide", "读取知识库导航", "读取编译内置的知识库使用说明与当前本机状态。",
                         read_host_data, empty_object_schema()));
    tools.push_back(tool("save_local_kb_material", "保存知识库材料",
                         "以 create-only 方式发布到本地知识库；语义索引作为独立受治理工具执行。", local_knowledge_write,
                         save_material_schema()));
    // content_md must be present but may be "", so an empty file can be written. For relative_path
    // the schema checks only that it is not empty; the rule about the root is in the description.
    tools.push_back(tool("write_kb_file", "写入知识库文件", "在知识库根目录内写入或覆盖一个文本文件；路径越界一律拒绝。",
                         local_knowledge_write,
                         object_schema({{"relative_path", text(true)}, {"content_md", text(false)}, {"overwrite", flag()}},
                                       {"relative_path", "content_md"})));
    tools.push_back(tool("move_kb_file", "移动知识库文件", "在知识库根目录内移动或重命名文件/目录。", local_knowledge_write,
                         object_schema({{"from_path", text(true)}, {"to_path", text(true)}, {"overwrite", flag()}},
                                       {"from_path", "to_path"})));
    tools.push_back(tool("delete_kb_file", "删除知识库文件",
                         "把知识库根目录内的文件或目录移到「最近删除」，卷宗台里可恢复；删除会写诊断日志。",
                         local_knowledge_write,
                         object_schema({{"relative_path", text(true)}, {"recursive", flag()}}, {"relative_path"})));
    // Unlike write_kb_file, content_md must not be empty here. overwrite is the only optional
    // field.
    tools.push_back(tool("promote_kb_wiki", "提升为 Wiki 策展页",
                         "把已复核的 raw 材料提升成 wiki/sources 或 wiki/topics；出处必须真实存在。", local_knowledge_write,
                         object_schema({{"layer", choice({"sources", "topics"})},
                                        {"title", text(true)},
                                        {"content_md", text(true)},
                                        {"source_paths", strings()},
                                        {"overwrite", flag()}},
                                       {"layer", "title", "content_md", "source_paths"})));
    // There is no overwrite property, and since the schema is closed, a call that passes one fails
    // validation, in keeping with the create-only description.
    tools.push_back(tool("save_company_report", "保存企业报告", "以 create-only 方式保存企业报告到本地知识库，不覆盖旧档。",
                         local_knowledge_write,
                         object_schema({{"company_name", text(true)}, {"content_md", text(true)}},
                                       {"company_name", "content_md"})));
    // The empty list and nullopt mean no credential requirements and no health check tool.
    return build_builtin_connector_manifest(kLocalKnowledgeConnectorId, "本地法律知识库", std::move(tools), {},
                                            std::nullopt);
}

}  // namespace qm::connectors
