/*
 * Decides whether a tool call with repaired arguments may still run. check_repaired_arguments
 * looks the tool up by name, then hands its input schema and the arguments to the given validator;
 * connector_tool_input_validator builds such a validator. An empty result means go ahead, a string
 * is the refusal to report.
 */
#include "models/connectors/repaired_arguments.h"

#include <fmt/format.h>

#include "models/connector_calls/input_validation.h"
#include "models/connectors/tool_schema.h"

namespace qm::connectors {

ToolInputValidator connector_tool_input_validator() {
    return [](const core::Json& schema, const core::Json& arguments) -> std::optional<base::CodedError> {
        // The callback fixes input mode, under which check_tool_schema refuses an object schema
        // that is not closed.
        const auto violation = connector_calls::validate_connector_tool_input(
            schema, arguments, [](const core::Json& s) { return check_tool_schema(s, SchemaMode::input); });
        if (!violation) return std::nullopt;
        return base::new_coded_error_owned(violation->code, violation->message);
    };
}

std::optional<std::string> check_repaired_arguments(const host_tools::ToolSet& tools, std::string_view tool_name,
                                                    const core::Json& arguments, const ToolInputValidator& validate) {
    const host_tools::HostTool* tool = host_tools::find_tool_by_name(tools, tool_name);
    if (!tool) return std::string("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行");
    // Without a validator nothing can be shown to fit: refuse rather than run.
    if (!validate) return std::string("input_schema_violation: 工具参数校验器不可用");
    if (auto failed = validate(tool->input_schema(), arguments))
        return fmt::format("{}: {}", failed->code, failed->message);
    return std::nullopt;
}

std::string RepairRefusal::text() const {
    // limit_chars is read for too_long alone; not_repairable has a fixed text.
    if (kind == Kind::too_long) return fmt::format("参数超过 {} 字符且非合法 JSON,拒绝修复", limit_chars);
    return "工具参数不是合法 JSON，且无法保守修复";
}

}  // namespace qm::connectors
