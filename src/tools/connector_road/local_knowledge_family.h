// The local knowledge base's six writing tools on the road. The family of a
// run carries that run's knowledge-base settings (the root and the switch
// 「允许 AI 维护知识库」); its adapter runs the knowledge base's own tool of
// the same name, and the model reads that tool's text — its success text,
// or its failure text with the ledger's failure code.
#pragma once

#include <memory>
#include <string_view>

#include "tools/kb_tools/kb_edit_tools.h"
#include "tools/connector_road/road.h"
#include "tools/kb_connector/kb_connector.h"

namespace qm::connector_road {

// Knowledge-base writes carry whole documents: the argument check allows
// strings and inputs of this size, and each tool keeps its own limit
// (5 MiB for a file, 2 MiB for pasted material).
inline constexpr connector_calls::InputLimits kLocalKnowledgeInputLimits{16 * 1024 * 1024, 8 * 1024 * 1024};

class LocalKnowledgeFamily final : public ConnectorFamily {
public:
    explicit LocalKnowledgeFamily(const kb_tools::KbToolEnv& env);
    std::string_view connector_id() const override;
    const connectors::ConnectorRegistry& registry() const override { return registry_; }
    std::optional<std::string> credential_provider() const override { return std::nullopt; }
    ConnectorAdapter& adapter(AttemptContext&) override { return adapter_; }
    connector_calls::InputLimits input_limits() const override { return kLocalKnowledgeInputLimits; }
    AttemptResult shape_outcome(AttemptContext& attempt, PipelineOutcome& outcome) override;

private:
    struct Adapter final : ConnectorAdapter {
        std::unique_ptr<kb_connector::LocalKnowledgeAdapter> kb;
        std::expected<connectors::ConnectorAnswer, std::string> execute(AdapterCall& call) override;
    };
    connectors::ConnectorRegistry registry_;
    Adapter adapter_;
};

}  // namespace qm::connector_road
