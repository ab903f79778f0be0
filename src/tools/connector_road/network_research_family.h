// The web research connectors (Exa and Firecrawl) on the road: one family
// per connector, whose adapter refuses any write capability, applies the
// argument rules of the connector, spends the call's one-shot lease on the
// service key, calls the service's client and turns a failure into a short
// code ("network_…") with its retryable flag. A success keeps the answer's
// JSON text under the invocation id and answers with a data reference
// ("network." and a new UUID); the model's result is that text, taken once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/web_research/web_research.h"
#include "tools/connector_road/road.h"
#include "models/connectors/adapter_outcome.h"
#include "models/connectors/tool_guards.h"

namespace qm::connector_road {

// The answers of successful calls, keyed by invocation id.
using NetworkResultStore = connectors::ConnectorResultStore<std::string>;

// The adapter's call.
struct NetworkResearchCall {
    std::string tool_id;
    Json arguments;
    std::string invocation_id;
};

// The service addresses (and the host check of target URLs) of one call.
using NetworkResearchConfigSource = std::function<web_research::WebResearchConfig()>;

// One call: a write capability refuses it before anything else, the lease
// is spent or dropped, the key wiped as soon as the service answered.
connectors::AdapterOutcome execute_network_research_tool(NetworkResultStore& results,
                                                         const web_research::WebResearchConfig& config,
                                                         const NetworkResearchCall& call,
                                                         bool write_capability,
                                                         credentials::SecretLease* lease,
                                                         const std::optional<credentials::SecretLeaseBinding>& binding,
                                                         const core::CancelToken& cancel);

// The outcome code of a client's failure code, and whether it may be retried.
struct NetworkFailureCode {
    std::string_view code;
    bool retryable = false;
    bool rate_limited = false;
};
NetworkFailureCode network_failure_code(std::string_view client_code);

// What the model reads of a failed web research invocation, by its
// upstream code (exact match): a coded failure, or an invalid-arguments
// failure for arguments the connector refused.
HostToolError map_web_research_failure(std::string_view upstream_code);
// The model's result of a web research outcome; `output` is the stored
// answer of a succeeded invocation.
ToolResult<ToolOutput> shape_web_research_outcome(const PipelineOutcome& outcome, std::optional<std::string> output);
// A refusal of the gateway, a failed registration or an unreadable result
// store: the connector's state this round is unknown.
HostToolError web_research_state_unknown();

class NetworkResearchFamily final : public ConnectorFamily {
public:
    // `connector_id` is "builtin.exa" or "builtin.firecrawl".
    NetworkResearchFamily(std::string connector_id, std::shared_ptr<const connectors::ConnectorRegistry> registry,
                          NetworkResearchConfigSource config);
    std::string_view connector_id() const override { return connector_id_; }
    const connectors::ConnectorRegistry& registry() const override { return *registry_; }
    std::optional<std::string> credential_provider() const override;
    ConnectorAdapter& adapter(AttemptContext& attempt) override;
    AttemptResult shape_outcome(AttemptContext& attempt, PipelineOutcome& outcome) override;

    NetworkResultStore& results() { return adapter_->results; }

private:
    struct Adapter final : ConnectorAdapter {
        NetworkResearchConfigSource config;
        NetworkResultStore results{"network_result_store_poisoned"};
        std::expected<connectors::ConnectorAnswer, std::string> execute(AdapterCall& call) override;
    };
    std::string connector_id_;
    std::shared_ptr<const connectors::ConnectorRegistry> registry_;
    std::shared_ptr<Adapter> adapter_;
};

}  // namespace qm::connector_road
