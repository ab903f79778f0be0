/*
 * Carries out write calls on the local knowledge base on behalf of a connector. An adapter is
 * built first with the host tools, a default call context and a result store; each call then names
 * a tool, which is checked against a fixed list and run. The full output or error text stays in
 * the adapter's store under the invocation id, while the caller receives only a data reference or
 * an error code.
 */
#include "tools/kb_connector/kb_connector.h"

#include <array>

#include "tools/kb_tools/company_report.h"
#include "tools/kb_tools/kb_web_capture.h"
#include "foundation/base/error_class.h"
#include "models/connector_calls/projection.h"
#include "foundation/core/ids.h"

namespace qm::kb_connector {
namespace {

using connectors::AdapterOutcome;
using connectors::adapter_execution_error;

// A tool must be both on this list and in the adapter's set to run, so adding one to the set alone
// leaves it refused as unsupported.
constexpr std::array<std::string_view, 6> kWritingTools = {"save_local_kb_material", "write_kb_file",
                                                           "move_kb_file",           "delete_kb_file",
                                                           "promote_kb_wiki",        "save_company_report"};

bool is_writing_tool(std::string_view tool_id) {
    for (auto t : kWritingTools)
        if (t == tool_id) return true;
    return false;
}

}  // namespace

LocalKnowledgeAdapter::LocalKnowledgeAdapter(host_tools::ToolSet tools, host_tools::ToolCallContext context)
    : tools_(std::move(tools)),
      context_(std::move(context)),
      results_(std::string(connectors::kLocalKbResultStorePoisoned)) {}

std::unique_ptr<LocalKnowledgeAdapter> make_local_knowledge_adapter(const kb_tools::KbToolEnv& env,
                                                                    host_tools::ToolCallContext context) {
    host_tools::ToolSet tools;
    tools.push_back(kb_tools::save_local_kb_material_tool(env));
    for (auto& tool : kb_tools::kb_editing_tools(env)) tools.push_back(std::move(tool));
    // Without a clock in the environment, the report tool falls back to the system clock.
    tools.push_back(kb_tools::save_company_report_tool(
        env.kb_root, env.clock ? *env.clock : core::system_clock_instance()));
    return std::make_unique<LocalKnowledgeAdapter>(std::move(tools), std::move(context));
}

AdapterOutcome execute_local_kb_write(LocalKnowledgeAdapter& adapter, const LocalKbWriteCall& call,
                                      std::optional<platform::UniqueFd> write_target, bool lease_issued) {
    // These writes take neither a file descriptor nor a lease, so a call that brings one is
    // refused before any tool runs. The descriptor is owned here and is closed first.
    if (write_target) {
        write_target->reset();
        return adapter_execution_error("local_kb_unexpected_capability");
    }
    if (lease_issued) return adapter_execution_error("local_kb_unexpected_capability");
    if (!is_writing_tool(call.tool_id)) return adapter_execution_error("local_kb_tool_unsupported");
    host_tools::HostTool* tool = host_tools::find_tool_by_name(adapter.tools(), call.tool_id);
    if (!tool) return adapter_execution_error("local_kb_tool_unsupported");

    // A context sent with the call takes precedence over the adapter's own.
    auto output = tool->call(call.arguments, call.context ? *call.context : adapter.context());
    if (output) {
        // The output is filed under the invocation id, not under the reference made next, which is
        // a fresh random value.
        adapter.results().put(call.invocation_id, std::move(*output));
        std::string data_ref = "local-kb-write." + core::new_uuid_v4();
        if (!connector_calls::validate_data_ref(data_ref)) return adapter_execution_error("local_kb_data_ref_invalid");
        return connectors::AdapterSuccess{std::move(data_ref)};
    }
    const host_tools::HostToolError& error = output.error();
    const std::string code = error.code();
    const std::string text = error.text();
    base::log_operation_failure("connector", "local_kb_write", text);
    // On failure the text is stored like a normal result, so it can be found by invocation id,
    // while the outcome carries just the code.
    host_tools::ToolOutput only_text;
    only_text.content = text;
    adapter.results().put(call.invocation_id, std::move(only_text));
    // The tool's code is passed on only if it is valid as a result field; otherwise a fixed code
    // takes its place.
    if (!connector_calls::validate_provider_result_field(code)) return adapter_execution_error("local_kb_error_code_invalid");
    return connectors::adapter_failed(code, false);
}

// Takes no arguments because the answer does not depend on the request: secret leases are refused
// outright.
AdapterOutcome refuse_local_kb_secret_lease() { return adapter_execution_error("local_kb_secret_lease_forbidden"); }

}  // namespace qm::kb_connector
