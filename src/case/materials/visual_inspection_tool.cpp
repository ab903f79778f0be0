/*
 * Offers the model a function for asking about one frozen page and guards the way to the vision
 * service. The frozen pages become a JSON schema whose enums hold the references a call may name,
 * and the same schema checks the arguments that come back. A call that passes goes on to the
 * service; refusals and answers share one future type, so callers have a single path. The host
 * tool adds the turn's side: polling with cancellation, and turning the result into text or a kind
 * of error.
 */
#include "case/materials/visual_inspection_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "foundation/core/utf8.h"

namespace qm::materials {

// The extern declaration in the header gives this constant external linkage. The test pins its
// length at 174 bytes, so a change of wording has to change that number too.
const std::string_view kVisualInspectionDescription =
    "在当前轮冻结的材料页中按需调用已配置的视觉模型，识别照片、图纸、截图或扫描页；只返回结构化观察结果，不返回图片字节。";

namespace {

// The first occurrence fixes a value's place: src-1, src-1, src-2 becomes src-1, src-2.
void push_unique(core::Json& list, const std::string& value) {
    for (const auto& v : list) {
        if (v == value) return;
    }
    list.push_back(value);
}

// The value is set before the future is handed out, so a wait on it ends at once and no thread is
// needed.
std::future<VisualInspectionAnswer> ready(VisualInspectionAnswer answer) {
    std::promise<VisualInspectionAnswer> promise;
    promise.set_value(std::move(answer));
    return promise.get_future();
}

}  // namespace

// With no pages both enums stay empty, and the check below then refuses whatever reference is
// sent.
core::Json visual_inspection_input_schema(const std::vector<FrozenVisualPage>& pages) {
    core::Json sources = core::Json::array();
    core::Json page_refs = core::Json::array();
    for (const auto& page : pages) {
        push_unique(sources, page.source_ref);
        push_unique(page_refs, page.page_ref);
    }
    core::Json properties = core::Json::object();
    properties["source_ref"] = {{"type", "string"}, {"enum", std::move(sources)}};
    properties["page_ref"] = {{"type", "string"}, {"enum", std::move(page_refs)}};
    properties["question"] = {{"type", "string"}, {"minLength", 1}, {"maxLength", kVisualInspectionQuestionMaxChars}};
    core::Json schema = core::Json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    schema["required"] = core::Json::array({"source_ref", "page_ref", "question"});
    return schema;
}

// Checks in a fixed order: object, unknown keys, missing keys, then type, enum and length for each
// property. Later steps rely on the earlier ones having passed.
std::optional<std::string> check_visual_inspection_arguments(const core::Json& schema, const core::Json& arguments) {
    if (!arguments.is_object()) return std::string("参数必须是对象");
    const auto& properties = schema.at("properties");
    for (const auto& [key, _] : arguments.items()) {
        if (!properties.contains(key)) return fmt::format("不支持的参数：{}", key);
    }
    for (const auto& key : schema.at("required")) {
        if (!arguments.contains(key.get<std::string>())) {
            return fmt::format("缺少参数：{}", key.get<std::string>());
        }
    }
    for (const auto& [key, rule] : properties.items()) {
        if (!arguments.contains(key)) continue;
        const auto& value = arguments.at(key);
        if (!value.is_string()) return fmt::format("参数 {} 必须是文本", key);
        // get_ref throws when the value has another type, so the is_string test must stay ahead of
        // it.
        const auto& text = value.get_ref<const std::string&>();
        if (rule.contains("enum")) {
            const auto& allowed = rule.at("enum");
            if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
                return fmt::format("参数 {} 不在本轮冻结的材料页中", key);
            }
        }
        // The limit counts characters, not bytes: 1200 Chinese characters take 3600 bytes of UTF-8
        // and still pass.
        const auto chars = core::count_scalars(text);
        if (rule.contains("minLength") && chars < rule.at("minLength").get<std::size_t>()) {
            return fmt::format("参数 {} 不能为空", key);
        }
        if (rule.contains("maxLength") && chars > rule.at("maxLength").get<std::size_t>()) {
            return fmt::format("参数 {} 超过 {} 个字符", key, rule.at("maxLength").get<std::size_t>());
        }
    }
    return std::nullopt;
}

VisualInspectionTool::VisualInspectionTool(std::vector<FrozenVisualPage> pages,
                                           std::shared_ptr<VisualInspectionService> service)
    : pages_(std::move(pages)), service_(std::move(service)) {}

core::Json VisualInspectionTool::input_schema() const { return visual_inspection_input_schema(pages_); }

std::future<VisualInspectionAnswer> VisualInspectionTool::call(const core::Json& arguments,
                                                               const VisualToolCallContext& context) const {
    if (auto broken = check_visual_inspection_arguments(input_schema(), arguments)) {
        return ready(std::unexpected(std::move(*broken)));
    }
    // Tested after the arguments, so a broken call hears about its arguments even when there is no
    // service.
    if (!service_) return ready(std::unexpected(std::string("视觉模型不可用")));
    return service_->inspect(arguments, context);
}

core::Json VisualInspectionTool::definition() const {
    core::Json function = core::Json::object();
    function["name"] = name();
    function["description"] = description();
    function["parameters"] = input_schema();
    return core::Json{{"type", "function"}, {"function", std::move(function)}};
}

host_tools::ToolResult<host_tools::ToolOutput> VisualInspectionHostTool::call(
    const core::Json& arguments, const host_tools::ToolCallContext& context) const {
    using host_tools::HostToolError;
    // The tool repeats this check, but its error is plain text; checking here is what keeps a
    // broken argument apart from a failed request.
    if (auto broken = check_visual_inspection_arguments(tool_.input_schema(), arguments)) {
        return std::unexpected(HostToolError::invalid_arguments(std::move(*broken)));
    }
    std::future<VisualInspectionAnswer> pending = tool_.call(arguments, VisualToolCallContext{turn_id_, {}});
    // Waiting in slices of 20 ms lets a cancellation be noticed between two of them.
    while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (context.cancel.is_cancelled()) return std::unexpected(HostToolError::internal("视觉识别已取消"));
    }
    VisualInspectionAnswer answer;
    // get rethrows an exception stored in the future; caught here, it becomes a tool error instead
    // of leaving the call.
    try {
        answer = pending.get();
    } catch (const std::exception& e) {
        return std::unexpected(HostToolError::internal(std::string("视觉识别失败：") + e.what()));
    }
    if (!answer) return std::unexpected(HostToolError::internal(std::move(answer.error())));
    host_tools::ToolOutput out;
    out.content = host_tools::json_text_or_empty_object(*answer);
    return out;
}

}  // namespace qm::materials
