// A slow line's background agent run on our runtime: a system conversation
// of its own with a new agent session, the settings and the verified
// provider, the prepared live session frozen to the runtime, the run's ids
// recorded on the caller's job, the case's host tools cut down to the
// line's allow-list, the lawyer's learned writing style after the line's
// instructions, and the run through a hub whose events are shown nowhere.
// Hearing assistance and the consultation's legal check both run through
// it, each with its own texts, tools, prompts and job row.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_run/tool_results.h"
#include "foundation/core/cancel.h"
#include "models/host_tools/host_tools.h"
#include "assembly/run_contract/assembly.h"

namespace qm::run_contract {

// The line's own texts of its failures.
struct SlowLineRunTexts {
    std::string persistence_failed;   // "庭审数据保存失败，请重试"
    std::string prepare_prefix;       // "准备庭审慢线失败："
    std::string not_on_runtime;       // "庭审慢线未能冻结到 Ru Zezaduv，已拒绝运行"
    std::string tools_prefix;         // "加载庭审慢线工具失败："
    std::string allowlist_not_frozen; // "庭审慢线工具白名单未正确冻结"
    std::string execution_prefix;     // "庭审慢线运行失败："
};

struct SlowLineRunFailure {
    std::string code, message;
    // The message begins with one of the line's prefixes (prepare, tools,
    // execution) before the detail.
    bool line_prefixed = false;
};

// Writes the run's ids on the job while it is still running; "stale_job"
// (or another coded failure) when the job has left that state.
using SlowLineRunRecorder = std::function<std::expected<void, SlowLineRunFailure>(
    const std::string& run_id, const std::string& session_id, const std::string& conversation_id)>;

struct SlowLineRunSpec {
    std::string data_space_id, case_id, workspace_id;
    std::int64_t workspace_revision = 0;
    std::string conversation_title;
    std::vector<std::string> tool_allowlist;  // in the line's order
    // Tools of the line's own, put in place of the case's tools of the same
    // name before the allow-list cuts them down.
    std::function<host_tools::ToolSet()> own_tools;
    std::string system_prompt, input_text;
    SlowLineRunTexts texts;
    SlowLineRunRecorder record_on_job;
    // Another model than the settings' agent model (its provider must have
    // a verified credential as the agent's must).
    struct Model {
        std::string provider_id, model_id;
        std::optional<std::string> custom_profile_id;
    };
    std::optional<Model> model;
    // The line judges an empty answer itself.
    bool allow_empty_reply = false;
    // The line's sampling: the temperature it asks for (a custom model's
    // profile may raise it), and its cap on each answer's output tokens.
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_output_tokens;
    // The lawyer's learned writing style after the line's instructions.
    bool learned_style = true;
    // Stops the run when it passes, or when `cancel` fires; a run stopped at
    // its limit fails with "timed_out" and `timed_out_text`.
    std::optional<std::chrono::milliseconds> time_limit;
    std::string timed_out_text;
    core::CancelToken cancel = core::CancelToken::never();
};

struct SlowLineRunAnswer {
    std::string answer;
    std::vector<agent_run::RunToolResult> tool_calls;
    std::string run_id, session_id, conversation_id;
};

// The settings document a run reads: the context's own, else the file under
// its paths.
std::expected<settings::V5Settings, std::string> run_settings_document(const AssemblyContext& context);

// The temperature a run asks for, as the model takes it: a custom model's
// profile may hold a floor, and some vendors accept only their own values.
double run_temperature(float requested, const settings::Settings& settings, const agent_protocol::PiModelRef& model);

// The context's database, paths, preparation host, settings document,
// broker and run builder serve the run; its hub is not used (the run goes
// through a hub of its own).
std::expected<SlowLineRunAnswer, SlowLineRunFailure> run_slow_line_agent(const AssemblyContext& context,
                                                                         const SlowLineRunSpec& spec);

}  // namespace qm::run_contract
