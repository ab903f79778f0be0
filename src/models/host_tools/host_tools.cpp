/*
 * Turns failures, tool descriptions and loosely typed JSON arguments into the uniform forms host
 * tools work with. Errors are built through named factories that fix a kind, and the kind alone
 * decides the text, the code and whether a hint reaches the model. Argument readers report an
 * unusable value as absent, and only the required-text reader turns absence into an error. A
 * tool's definition is assembled from its own name, description and schema, and lookups go through
 * a linear search of the tool set.
 */
#include "models/host_tools/host_tools.h"
#include "models/host_tools/tool_arm.h"

#include <algorithm>
#include <charconv>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::host_tools {

using core::Json;

namespace {

using Kind = HostToolError::Kind;

// Fills just the fields a kind needs and leaves the rest empty; text() and code() read only those
// that belong to the kind.
HostToolError make(Kind kind, std::string message = {}, std::string hint = {}, std::string code = {}) {
    HostToolError e;
    e.kind = kind;
    e.message = std::move(message);
    e.hint = std::move(hint);
    e.tool_code = std::move(code);
    return e;
}

// Text made up of Unicode whitespace alone counts as having none.
bool has_visible_character(std::string_view text) { return !core::trim_unicode_whitespace(text).empty(); }

}  // namespace

HostToolError HostToolError::invalid_arguments(std::string message) {
    return make(Kind::InvalidArguments, std::move(message));
}
HostToolError HostToolError::invalid_arguments_with_hint(std::string message, std::string hint) {
    return make(Kind::InvalidArgumentsWithHint, std::move(message), std::move(hint));
}
// Takes the message first and the code last, while coded() takes the code first. All are strings,
// so swapped arguments still compile.
HostToolError HostToolError::coded_with_hint(std::string message, std::string hint, std::string code) {
    return make(Kind::CodedWithHint, std::move(message), std::move(hint), std::move(code));
}
// Carries no message because text() supplies a fixed sentence for this kind and for a missing
// credential.
HostToolError HostToolError::case_scope_missing() { return make(Kind::CaseScopeMissing); }
HostToolError HostToolError::credential_missing() { return make(Kind::CredentialMissing); }
HostToolError HostToolError::external_provider(std::string error_text) {
    return make(Kind::ExternalProvider, std::move(error_text));
}
HostToolError HostToolError::from_database(db::DbError error) {
    // The text is taken before the error is moved into the result; the other way round it would
    // read a moved-from object. from_io depends on the same order.
    HostToolError e = make(Kind::Database, error.text());
    e.database = std::move(error);
    return e;
}
HostToolError HostToolError::knowledge_base(std::string error_text) {
    return make(Kind::KnowledgeBase, std::move(error_text));
}
HostToolError HostToolError::from_io(core::IoError error) {
    HostToolError e = make(Kind::Io, error.text());
    e.io = std::move(error);
    return e;
}
HostToolError HostToolError::coded(std::string code, std::string message) {
    return make(Kind::Coded, std::move(message), {}, std::move(code));
}
HostToolError HostToolError::internal(std::string message) { return make(Kind::Internal, std::move(message)); }

// Leaves out the hint, which only model_error_text adds. The coded kinds give their message bare,
// the others put a fixed prefix before it or use a fixed sentence.
std::string HostToolError::text() const {
    switch (kind) {
        case Kind::InvalidArguments:
        case Kind::InvalidArgumentsWithHint: return "参数错误:" + message;
        case Kind::CodedWithHint:
        case Kind::Coded: return message;
        case Kind::CaseScopeMissing: return "当前对话没绑定案件,本工具需要 case_id";
        case Kind::CredentialMissing: return "元典 API key 未配置,无法外查;请到设置里填入";
        case Kind::ExternalProvider: return "元典调用失败:" + message;
        case Kind::Database: return "数据库错误:" + (database ? database->text() : message);
        case Kind::KnowledgeBase: return "本地 KB 错误:" + message;
        case Kind::Io: return "IO 错误:" + (io ? io->text() : message);
        case Kind::Internal: return "内部错误:" + message;
    }
    // Reached only by a kind outside the cases above, which is then worded like an internal error;
    // code() falls back the same way.
    return "内部错误:" + message;
}

// Both invalid-argument kinds share one code, so a hint does not change how callers classify the
// error. Coded kinds return the caller's own string unchanged, even if it is empty.
std::string HostToolError::code() const {
    switch (kind) {
        case Kind::InvalidArguments:
        case Kind::InvalidArgumentsWithHint: return "invalid_arguments";
        case Kind::CodedWithHint:
        case Kind::Coded: return tool_code;
        case Kind::CaseScopeMissing: return "case_scope_missing";
        case Kind::CredentialMissing: return "credential_missing";
        case Kind::ExternalProvider: return "external_provider_failed";
        case Kind::Database: return "database_failed";
        case Kind::KnowledgeBase: return "knowledge_base_failed";
        case Kind::Io: return "io_failed";
        case Kind::Internal: return "runtime_failed";
    }
    return "runtime_failed";
}

// The hint is appended with no separator, so it has to bring its own punctuation or line break.
std::string model_error_text(const HostToolError& error) {
    std::string text = error.text();
    if (error.kind == Kind::InvalidArgumentsWithHint || error.kind == Kind::CodedWithHint) text += error.hint;
    return text;
}

// Default for tools without a label. tool_activity_label also returns nothing for an unknown name,
// so its caller cannot tell the two apart.
std::optional<std::string> HostTool::activity_label(const Json&, const ToolCallContext&) const {
    return std::nullopt;
}

Json HostTool::definition() const {
    // Called once each, in this order.
    std::string tool_name = name();
    std::string tool_description = description();
    Json parameters = input_schema();
    // Keys are inserted in byte order by hand, here and in the outer object, and the schema is
    // sorted by the call, so equal tools serialise to equal text.
    Json function = Json::object();
    function["description"] = std::move(tool_description);
    function["name"] = std::move(tool_name);
    function["parameters"] = with_sorted_keys(parameters);
    Json out = Json::object();
    out["function"] = std::move(function);
    out["type"] = "function";
    return out;
}

// Skips null entries and returns the first match. The pointer is borrowed: the tool set keeps
// ownership and must outlive its use.
HostTool* find_tool_by_name(const ToolSet& tools, std::string_view name) {
    for (const auto& tool : tools) {
        if (tool && tool->name() == name) return tool.get();
    }
    return nullptr;
}

std::optional<std::string> tool_activity_label(const ToolSet& tools, std::string_view name, const Json& arguments,
                                               const ToolCallContext& context) {
    const HostTool* tool = find_tool_by_name(tools, name);
    if (!tool) return std::nullopt;
    return tool->activity_label(arguments, context);
}

// A missing key, a value that is not a string and a blank string all give the same error. For a
// blank title, text() reads 参数错误:缺必填字段:title.
ToolResult<std::string> require_text_arg(const Json& arguments, std::string_view key) {
    if (auto text = optional_text_arg(arguments, key)) return std::move(*text);
    return std::unexpected(HostToolError::invalid_arguments("缺必填字段:" + std::string(key)));
}

std::optional<std::string> optional_text_arg(const Json& arguments, std::string_view key) {
    const Json* value = core::json_member(arguments, key);
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (!has_visible_character(text)) return std::nullopt;
    // Returned as written: surrounding whitespace is used for the blank test but not trimmed off.
    return text;
}

std::optional<uint32_t> optional_count_arg(const Json& arguments, std::string_view key) {
    // A number is read as the arms read one, then cut to its low 32 bits.
    if (const auto n = non_negative_int_arg(arguments, key)) return static_cast<uint32_t>(*n);
    const Json* value = core::json_member(arguments, key);
    if (!value) return std::nullopt;
    if (value->is_string()) {
        std::string_view text = value->get_ref<const std::string&>();
        // from_chars does not accept a plus sign, so one is removed first: "+7" gives 7, "+" alone
        // is absent, and "++7" fails the digit check.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        if (text.empty()) return std::nullopt;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        uint32_t n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // Digits beyond 4294967295 overflow and count as absent, whereas a JSON number of that
        // size is cut: 4294967301 as a number gives 5, as text nothing.
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return n;
    }
    // Floating-point numbers (also 20.0) and every other kind count as absent.
    return std::nullopt;
}

// Accepts JSON booleans only; the text "true" and the number 1 count as absent, not as false.
std::optional<bool> optional_flag_arg(const Json& arguments, std::string_view key) {
    const Json* value = core::json_member(arguments, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// A failed serialisation yields an empty object and its error text is dropped, so callers get JSON
// text but no sign of the failure.
std::string json_text_or_empty_object(const std::expected<std::string, std::string>& serialised) {
    return serialised ? *serialised : std::string("{}");
}

std::string json_text_or_empty_object(const Json& value) {
    try {
        return core::to_json_text(value);
    } catch (...) {
        // Catches every exception type, so a value that cannot be written out does not interrupt
        // the caller.
        return "{}";
    }
}

}  // namespace qm::host_tools
