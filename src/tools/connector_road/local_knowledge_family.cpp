/*
 * Runs the knowledge base's writing tools as connector calls and turns each outcome into what the
 * model reads. The adapter's execute returns only the execution result; the tool's text waits in
 * the adapter's result store under the invocation id. shape_outcome then takes that text out and
 * pairs it with the outcome, so both steps must use the same invocation id and the same adapter.
 */
#include "tools/connector_road/local_knowledge_family.h"

#include "tools/connector_road/legal_data_memory.h"
#include "models/connectors/local_knowledge_connector.h"

namespace qm::connector_road {

namespace cc = connector_calls;

LocalKnowledgeFamily::LocalKnowledgeFamily(const kb_tools::KbToolEnv& env) {
    (void)connectors::register_connector_manifest(registry_, connectors::build_local_knowledge_manifest(), true);
    adapter_.kb = kb_connector::make_local_knowledge_adapter(env, {});
}

std::string_view LocalKnowledgeFamily::connector_id() const { return connectors::kLocalKnowledgeConnectorId; }

std::expected<connectors::ConnectorAnswer, std::string> LocalKnowledgeFamily::Adapter::execute(AdapterCall& call) {
    // A copy, so this call's cancel token does not stay in the adapter's own context.
    host_tools::ToolCallContext context = kb->context();
    if (call.cancel) context.cancel = *call.cancel;
    auto outcome = kb_connector::execute_local_kb_write(
        *kb, {call.binding.tool_id, call.arguments, call.binding.invocation_id, &context}, std::nullopt,
        call.lease != nullptr);
    auto r = execution_result_of(call.binding, outcome);
    if (!r) return std::unexpected(r.error());
    return connectors::ConnectorAnswer(std::move(*r));
}

AttemptResult LocalKnowledgeFamily::shape_outcome(AttemptContext& a, PipelineOutcome& o) {
    using K = PipelineOutcome::Kind;
    // Whatever the outcome, nothing of this invocation stays in the store.
    auto taken = connectors::take_local_kb_result(adapter_.kb->results(), a.invocation_id);
    // Tested before the store's error, so bad arguments are reported as such even if the take
    // failed.
    if (o.kind == K::refused && o.input_violation)
        return ToolResult<ToolOutput>(std::unexpected(HostToolError::invalid_arguments(o.refusal_message)));
    if (!taken) return ToolResult<ToolOutput>(std::unexpected(internal("Connector 网关拒绝执行：" + taken.error())));
    if (o.kind == K::executed && o.record && o.record->result) {
        const auto& r = *o.record->result;
        if (r.status == cc::ExecutionStatus::succeeded) {
            // A success without stored text is an internal error, not an empty answer.
            if (!*taken) return ToolResult<ToolOutput>(std::unexpected(internal("知识库 Connector 成功但缺少结果")));
            return ToolResult<ToolOutput>(std::move(**taken));
        }
        if (r.status == cc::ExecutionStatus::failed) {
            if (!*taken || (*taken)->content.empty())
                return ToolResult<ToolOutput>(std::unexpected(internal("知识库操作失败")));
            // The knowledge base's own sentence, under the ledger's code.
            return ToolResult<ToolOutput>(std::unexpected(
                HostToolError::coded(r.error_code.value_or("runtime_failed"), std::move((*taken)->content))));
        }
    }
    // Other outcomes, and executions that neither succeeded nor failed, get the shared wording;
    // any text taken above is dropped.
    return ToolResult<ToolOutput>(shape_connector_outcome(o, std::nullopt));
}

}  // namespace qm::connector_road
