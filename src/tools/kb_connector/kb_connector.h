// The adapter of the local knowledge connector: the connector execution
// hands it one approved call of a writing tool, it runs the knowledge
// base's host tool of the same name and turns the outcome into a connector
// outcome — a data reference to the stored tool output, or a failure code
// (never the error text, which stays in the result store and, by its class
// only, in the log). The reading tools are not served here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/kb_tools/kb_edit_tools.h"
#include "models/connectors/adapter_outcome.h"
#include "models/connectors/tool_guards.h"
#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"
#include "foundation/platform/files.h"

namespace qm::kb_connector {

// The outputs of finished calls, keyed by invocation: concurrent calls
// never take each other's output.
using LocalKbResultStore = connectors::ConnectorResultStore<host_tools::ToolOutput>;

// One per connector registration: the host tools it runs, the context they
// are called with, and the result store.
class LocalKnowledgeAdapter {
public:
    LocalKnowledgeAdapter(host_tools::ToolSet tools, host_tools::ToolCallContext context);

    const host_tools::ToolSet& tools() const { return tools_; }
    const host_tools::ToolCallContext& context() const { return context_; }
    LocalKbResultStore& results() { return results_; }

private:
    host_tools::ToolSet tools_;
    host_tools::ToolCallContext context_;
    LocalKbResultStore results_;
};

// The six writing tools of the knowledge base over `env`.
std::unique_ptr<LocalKnowledgeAdapter> make_local_knowledge_adapter(const kb_tools::KbToolEnv& env,
                                                                    host_tools::ToolCallContext context);

struct LocalKbWriteCall {
    std::string tool_id;
    core::Json arguments;
    std::string invocation_id;
    // The context of the call as it reached the road (its cancel token);
    // null: the adapter's own.
    const host_tools::ToolCallContext* context = nullptr;
};

// Success: "local-kb-write.<uuid>" with the output stored under the
// invocation. A handed-in write target is always closed.
connectors::AdapterOutcome execute_local_kb_write(LocalKnowledgeAdapter& adapter, const LocalKbWriteCall& call,
                                                  std::optional<platform::UniqueFd> write_target, bool lease_issued);

// The connector's secret-lease step: it never issues one.
connectors::AdapterOutcome refuse_local_kb_secret_lease();

}  // namespace qm::kb_connector
