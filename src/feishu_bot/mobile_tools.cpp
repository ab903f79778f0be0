#include "feishu_bot/mobile_tools.h"

#include "core/json.h"
#include "core/json_text.h"
#include "core/utf8.h"

namespace qm::feishu_bot {

namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

constexpr std::string_view kCaseQueryText = "案件名称或足以唯一定位案件的关键词。";

HostToolError query_error(const BindingError& e) {
    return HostToolError::internal("remote_mobile_query_failed:" + std::string(e.code()));
}

ToolOutput json_output(const Json& value) {
    ToolOutput out;
    out.content = core::canonical_json_text(value);
    return out;
}

Json schema(Json properties, std::vector<std::string> required) {
    Json s{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) s["required"] = required;
    return s;
}

Json case_entries(const std::vector<RemoteCaseEntry>& cases) {
    Json list = Json::array();
    for (const auto& c : cases)
        list.push_back(Json{{"case_ref", c.reference}, {"title", c.title}, {"primary_classification", c.primary_classification}});
    return list;
}

// Cases whose title holds the query, else its normal form.
BindingResult<std::vector<RemoteCaseEntry>> find_cases(const db::V5Database& database, const RemoteAuthority& a,
                                                       const std::string& query) {
    auto found = search_remote_cases(database, a, query);
    if (!found || !found->empty()) return found;
    const std::string normal = normal_case_query(query);
    if (normal.empty() || normal == query) return found;
    return search_remote_cases(database, a, normal);
}

// The one case a `case_query` names, or the answer that asks for a better name.
using CaseResolution = std::variant<std::string, Json>;
ToolResult<CaseResolution> resolve_case(const db::V5Database& database, const RemoteAuthority& a, const Json& arguments) {
    const Json* q = arguments.is_object() && arguments.contains("case_query") ? &arguments["case_query"] : nullptr;
    std::string query;
    if (q && q->is_string()) query = std::string(core::trim_unicode_whitespace(q->get_ref<const std::string&>()));
    const auto n = core::count_scalars(query);
    if (n < 1 || n > 100) return std::unexpected(HostToolError::invalid_arguments("case_query 必须为 1 至 100 字的案件名称"));
    auto cases = find_cases(database, a, query);
    if (!cases) return std::unexpected(query_error(cases.error()));
    if (cases->size() == 1) return CaseResolution((*cases)[0].reference);
    Json candidates = Json::array();
    for (std::size_t i = 0; i < cases->size() && i < 30; ++i) candidates.push_back((*cases)[i].title);
    return CaseResolution(Json{{"status", cases->empty() ? "case_not_found" : "case_ambiguous"},
                               {"candidates", std::move(candidates)},
                               {"note", "请用户提供或选择更准确的案件名称，不要猜测。"}});
}

class MobileTool final : public host_tools::DescribedTool {
public:
    using Body = std::function<ToolResult<Json>(const Json& arguments)>;
    MobileTool(host_tools::HostToolDescriptor d, Body body) : DescribedTool(std::move(d)), body_(std::move(body)) {}
    ToolResult<ToolOutput> call(const Json& arguments, const ToolCallContext&) const override {
        auto answer = body_(arguments);
        if (!answer) return std::unexpected(answer.error());
        return json_output(*answer);
    }

private:
    Body body_;
};

}  // namespace

std::string normal_case_query(std::string_view query) {
    static const std::string_view kClosing[] = {"。", "！", "!", "？", "?", "，", ",", "；", ";", "：", ":", "、", "~", "～"};
    static const std::string_view kTails[] = {"案件", "一案", "案"};
    std::string s(core::trim_unicode_whitespace(query));
    for (bool again = true; again;) {
        again = false;
        for (auto p : kClosing)
            if (s.size() > p.size() && s.ends_with(p)) {
                s.resize(s.size() - p.size());
                again = true;
            }
    }
    for (bool again = true; again;) {
        again = false;
        for (auto t : kTails) {
            if (!s.ends_with(t)) continue;
            std::string shorter(core::trim_unicode_whitespace(std::string_view(s).substr(0, s.size() - t.size())));
            if (shorter.empty()) continue;
            s = std::move(shorter);
            again = true;
            break;
        }
    }
    return s;
}

host_tools::ToolSet build_mobile_navigation_tools(const db::V5Database& database, const RemoteAuthority& a) {
    host_tools::ToolSet tools;
    const Json case_query{{"case_query", {{"type", "string"}, {"description", std::string(kCaseQueryText)}}}};
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{
            "list_mobile_cases",
            "列出当前飞书授权范围内可见的诉讼案件（只读，仅远程可用）。返回案件标题、分类与案件引用。不需要参数。",
            schema(Json::object(), {}), false},
        [database, a](const Json&) -> ToolResult<Json> {
            auto cases = list_remote_cases(database, a);
            if (!cases) return std::unexpected(query_error(cases.error()));
            return Json{{"count", cases->size()}, {"cases", case_entries(*cases)}};
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"search_mobile_cases",
                                       "在当前飞书授权范围内按案名关键字搜索案件（只读，仅远程可用）。只接受受限查询词，返回匹配案件的标"
                                       "题、分类与案件引用；没有匹配时返回空列表。",
                                       schema(Json{{"query", {{"type", "string"}, {"description", "案名关键字，最长 100 字。"}}}},
                                              {"query"}),
                                       false},
        [database, a](const Json& args) -> ToolResult<Json> {
            const Json* q = args.is_object() && args.contains("query") ? &args["query"] : nullptr;
            std::string query;
            if (q && q->is_string()) query = std::string(core::trim_unicode_whitespace(q->get_ref<const std::string&>()));
            if (query.empty()) return std::unexpected(HostToolError::invalid_arguments("缺必填字段:query"));
            if (core::count_scalars(query) > 100) return std::unexpected(HostToolError::invalid_arguments("query 超过 100 字"));
            auto cases = find_cases(database, a, query);
            if (!cases) return std::unexpected(query_error(cases.error()));
            return Json{{"query", query}, {"count", cases->size()}, {"cases", case_entries(*cases)}};
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"read_mobile_case_summary",
                                       "按案件名称读取案件概览（只读，仅远程可用）。Host 会在当前范围内重新搜索案件；不要传 rbr_ 引用。",
                                       schema(case_query, {"case_query"}), false},
        [database, a](const Json& args) -> ToolResult<Json> {
            auto resolved = resolve_case(database, a, args);
            if (!resolved) return std::unexpected(resolved.error());
            if (auto* direct = std::get_if<Json>(&*resolved)) return *direct;
            auto summary = read_remote_case_summary(database, a, std::get<std::string>(*resolved));
            if (!summary) return std::unexpected(query_error(summary.error()));
            const bool available = summary->report_body.has_value();
            const std::size_t total = available ? core::count_scalars(*summary->report_body) : 0;
            return Json{{"title", summary->title},
                        {"primary_classification", summary->primary_classification},
                        {"revision", summary->current_revision},
                        {"overview", available ? Json(*summary->report_body) : Json(nullptr)},
                        {"overview_available", available},
                        {"overview_truncated", total >= 8000},
                        {"overview_total_chars", total},
                        {"freshness_state", nullptr},
                        {"stale_reason", nullptr}};
        }));
    tools.push_back(std::make_unique<MobileTool>(
        host_tools::HostToolDescriptor{"list_mobile_case_materials",
                                       "按案件名称列出已经建立索引的材料与已保存成果（只读，仅远程可用）。按文件名读取正文用 "
                                       "read_mobile_case_file；不要传 rbr_ 引用。",
                                       schema(Json{{"case_query", {{"type", "string"}, {"maxLength", 100}}}}, {"case_query"}),
                                       false},
        [database, a](const Json& args) -> ToolResult<Json> {
            auto resolved = resolve_case(database, a, args);
            if (!resolved) return std::unexpected(resolved.error());
            if (auto* direct = std::get_if<Json>(&*resolved)) return *direct;
            auto materials = list_remote_case_materials(database, a, std::get<std::string>(*resolved));
            if (!materials) return std::unexpected(query_error(materials.error()));
            Json list = Json::array();
            for (const auto& m : *materials)
                list.push_back(Json{{"material_ref", m.reference}, {"title", m.file_name}, {"quality_state", m.quality_state}});
            return Json{{"count", materials->size()}, {"materials", std::move(list)}};
        }));
    return tools;
}

}  // namespace qm::feishu_bot
