// A one-shot native run: one question to a fresh runtime, read-only and
// throw-away, with a fixed allow-list of host tools; the answer's text comes
// back, progress goes to the caller's callback. Also the settings copy for
// a chosen model and the data folders every native run protects.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/agent_protocol/requests.h"
#include "agent/agent_runtime/native_lines.h"
#include "foundation/base/paths.h"
#include "foundation/core/cancel.h"
#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

struct OneShotProgress {
    std::uint32_t stage = 0;  // 0 begins, 1 slow start, 2 ready, 3 a tool, 4 finished
    std::optional<std::string> text;
};
std::string one_shot_progress_text(const OneShotProgress& progress);
// The thinking level a one-shot run sends for a catalog model: the
// requested one, else "medium", fitted to what the model supports; none for
// a model that does not reason.
std::optional<std::string> one_shot_thinking_level(const agent_protocol::PiModelSummary& model,
                                                   const std::optional<std::string>& requested);

struct OneShotRequest {
    credentials::CredentialBroker* broker = nullptr;
    std::optional<base::V5Paths> paths;  // the protected roots come from it
    std::string provider_id, model_id;
    std::optional<std::string> custom_profile_id, thinking_level;
    std::string system_prompt, user_message;
    std::filesystem::path cwd;
    std::vector<std::string> allowlist;
    std::function<NativeHostToolAnswer(const NativeHostToolCall&)> answer_host_tool;
    // Descriptions of allowed tools the runtime's own table lacks.
    std::vector<agent_protocol::PiToolDefinition> host_tool_definitions;
    std::chrono::seconds time_limit{900};
    // The clock the time limit runs on; none: the steady clock.
    const core::Clock* clock = nullptr;
    std::function<void(const OneShotProgress&)> progress;
    // The settings read; none: the settings file.
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    std::chrono::milliseconds ready_limit{60'000}, warming_after{8'000};
    // Stops the run where it is ("用户已停止").
    core::CancelToken cancel = core::CancelToken::never();
    // The process to start; none: the installed runtime.
    std::optional<std::filesystem::path> program;
};

struct OneShotResult {
    std::string answer, model_label;
    std::uint32_t tool_starts = 0;
};

// "审查超过 {m} 分钟仍未完成，已停止", whole minutes of the limit.
std::string one_shot_timeout_text(std::chrono::seconds limit);

std::expected<OneShotResult, std::string> run_native_one_shot(const OneShotRequest& request);

// A copy of the settings in which the chosen custom profile is active and
// the chosen model pinned; other providers get an unchanged copy.
std::expected<settings::Settings, std::string> settings_for_model_choice(
    const settings::Settings& settings, std::string_view provider_id, std::string_view model_id,
    const std::optional<std::string>& custom_profile_id);

// The v5 folders of the running variant and of the other one beside it.
std::vector<std::filesystem::path> variant_data_dirs(const base::V5Paths& paths);
std::vector<std::string> native_protected_roots(const std::optional<base::V5Paths>& paths);

}  // namespace qm::agent_runtime
