// Opening a native run: the `native_start` line, built and checked from the
// run's frozen parameters, its binding and its model, and the setters the
// callers apply after building.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "models/agent_protocol/native.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/run_credentials.h"

namespace qm::agent_runtime {

inline constexpr std::string_view kNativeCapabilitySnapshot = "independent-pi-native";

struct NativeFrozenRun {
    std::string run_id, session_id, capability_snapshot_id{kNativeCapabilitySnapshot};
    std::uint64_t run_epoch = 1, session_revision = 1;
    core::Json runtime_provenance;
};

struct NativeStartInput {
    std::string request_id;
    NativeFrozenRun run;
    agent_protocol::PiCredentialBinding binding;
    std::string cwd, session_file, append_system_prompt, user_message;
    std::vector<agent_protocol::NativeImageInput> images;
    agent_protocol::PiModelRef model;
    bool compaction = false;
};

std::expected<agent_protocol::NativeStartRequest, std::string> build_native_start(const NativeStartInput& input);

// A read-only run never gets web_search or web_fetch.
void set_native_start_access(agent_protocol::NativeStartRequest& request, bool read_only, bool ephemeral,
                             std::vector<std::string> allowlist);
void set_native_start_protected_roots(agent_protocol::NativeStartRequest& request, std::vector<std::string> roots);
void set_native_start_skills_and_tools(agent_protocol::NativeStartRequest& request, std::vector<std::string> skills,
                                       std::vector<std::string> tools);
void set_native_start_bankruptcy_scope(agent_protocol::NativeStartRequest& request, std::vector<std::string> allowlist);

// The models the runtime may offer beside the turn's own: every model of each
// catalog provider the user holds a credential for, in catalog order, then
// the custom model the settings choose. A catalog that cannot be read leaves
// only the custom entry; a provider whose credential cannot be read adds
// nothing.
std::vector<agent_protocol::NativeAvailableModel> native_model_roster(
    const std::expected<Catalog, PiCatalogError>& catalog,
    const std::function<bool(std::string_view provider_id)>& has_credential, const settings::Settings& settings);
// The same over the runtime's catalog and the broker's credentials.
std::vector<agent_protocol::NativeAvailableModel> native_model_roster(const credentials::CredentialBroker* broker,
                                                                      const settings::Settings& settings);

}  // namespace qm::agent_runtime
