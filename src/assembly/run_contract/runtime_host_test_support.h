// The installed runtime as a turn's preparation finds it, for the tests
// that drive whole turns through our runtime process: one provider with one
// model, healthy unless a test says otherwise.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_host/case_run_test_support.h"
#include "runs/live_session/prepare.h"

namespace qm::run_contract::testing {

// The model the fake host offers; `images` adds "image" to the input kinds in its catalogue entry.
struct RuntimeHostModel {
    std::string provider, provider_name, model;
    bool images = false;
};

// Answers preparation from fixed values. The catalogue and the selection both read `model_`, so
// the selected model is one the catalogue lists.
class RuntimeHost : public live_session::PreparationHost {
public:
    explicit RuntimeHost(RuntimeHostModel model) : model_(std::move(model)) {
        // The version fields and the full provenance come from one reading of the installed
        // runtime, so they agree with each other.
        auto p = agent_host::testing::installed_runtime_provenance(QM_RUNTIME_EXE);
        located_ = {p.runtime_version, p.pi_sdk_version, p.protocol_version, p.projection_schema_version, p};
    }
    // Atomic, so a test can flip health or read the probe count while a preparation runs on
    // another thread.
    std::atomic<bool> healthy = true;
    std::atomic<int> probes = 0;
    // Not atomic: set it before another thread may fetch the catalogue.
    std::uint64_t context_window = 64000;

    std::optional<std::filesystem::path> runtime_executable() override { return std::filesystem::path(QM_RUNTIME_EXE); }
    std::expected<void, agent_runtime::PiHealthError> probe_health(const std::filesystem::path&) override {
        // Counted before the health check, so failed probes are included.
        ++probes;
        if (healthy) return {};
        return std::unexpected(agent_runtime::PiHealthError{agent_runtime::PiHealthError::Kind::Failed, "no answer"});
    }
    std::expected<live_session::LocatedRuntime, std::string> locate_runtime() override { return located_; }
    std::expected<agent_runtime::Catalog, std::string> fetch_catalog() override {
        agent_protocol::PiModelSummary m;
        m.id = model_.model;
        m.context_window = context_window;
        m.input = model_.images ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
        return agent_runtime::Catalog{agent_protocol::PiProviderSummary{model_.provider, model_.provider_name, {"api_key"}, {m}}};
    }
    std::expected<agent_runtime::PiModelSelection, std::string> select_model(const settings::Settings&,
                                                                             const agent_runtime::Catalog&,
                                                                             std::string_view) override {
        // The settings, catalogue and text argument are ignored; changing the settings does not
        // change the model a test runs on.
        return agent_runtime::PiModelSelection{model_.provider, model_.model, std::nullopt};
    }

private:
    RuntimeHostModel model_;
    live_session::LocatedRuntime located_;
};

}  // namespace qm::run_contract::testing
