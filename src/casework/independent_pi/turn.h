// A turn of an independent session: sending a message or compacting the
// context, the background task that runs the turn on our runtime in its
// native mode, and stopping or steering the turn that runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/host_tools/review_bindings.h"
#include "models/agent_protocol/native.h"
#include "agent/agent_runtime/native_lines.h"
#include "foundation/base/paths.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/store.h"
#include "case/case_reads/case_elements.h"

namespace qm::credentials {
class CredentialBroker;
}
namespace qm::db {
class V5Database;
}

namespace qm::independent_pi {

class IndependentPiRuntime;

// The running runtime process of a turn; empty until the run task started
// it and again once it was stopped.
struct RuntimeSlot {
    std::mutex mu;
    std::shared_ptr<agent_runtime::NativeRuntimeProcess> process;
};

struct ActiveRun {
    std::string request_id;
    core::CancelToken stop;    // cancelled: the user stopped the turn (never reset)
    core::CancelToken closed;  // cancelled: the run task has let the turn go
    std::shared_ptr<RuntimeSlot> slot = std::make_shared<RuntimeSlot>();
    bool compaction = false;
};

struct IndependentPiImageInput {
    std::string data_base64, mime_type;
};

// Per picture: an "image/" type and 1 to 44,739,244 Base64 characters;
// together at most 134,217,728.
std::expected<void, std::string> check_message_images(const std::vector<IndependentPiImageInput>& images);
// The first non-blank line, its first 40 characters, trimmed; "新会话"
// when nothing is left.
std::string derive_session_title(std::string_view message);
// The session file of a session that may be compacted: absolute, a plain
// non-empty file holding at least one chat message.
std::expected<std::filesystem::path, std::string> check_compaction_source(std::string_view session_file);
// Whether the session file holds the turn's user message: an entry at or
// after `started_at`, or, without readable times, one containing `content`.
bool transcript_has_turn_message(const std::filesystem::path& session_file, std::string_view content,
                                 std::string_view started_at);
// The compaction filter every line of a turn passes first.
using agent_runtime::check_compaction_line;
using agent_runtime::CompactionLineVerdict;
// The refusal of turn work that lost its race against the stop.
std::string stopped_turn_text(bool closed);
// What the front end is told while the runtime is slow to become ready.
agent_runtime::IndependentPiEvent warming_event(const std::string& session_id, const std::string& request_id);
// The pictures of a send or a steer made fit for the model, raced against
// the turn's stop and its end: whichever comes first answers.
std::expected<std::vector<IndependentPiImageInput>, std::string> prepare_run_pictures(
    std::vector<IndependentPiImageInput> images, const ActiveRun& run);

struct IndependentRunIdentity;
// The legal-data run a turn's calls are made under: bound, failed with the
// failure's text, or neither.
struct HostToolRunBinding {
    std::shared_ptr<const IndependentRunIdentity> identity;
    std::optional<std::string> failure;
    // The turn's run, whether or not its legal-data identity was made.
    std::string run_id;
    // Cancelled when the user stops the turn or the run ends, whichever
    // comes first: a call's work (a model, a browser, a review) stops with it.
    core::CancelToken cancel = core::CancelToken::never();
};

// A host tool call of a turn. The dispatcher answers the tools whose arms
// are built; `names` are the tools a turn may offer.
struct IndependentHostTools {
    std::vector<std::string> names;
    // The descriptions of offered names that the runtime's table lacks.
    std::vector<agent_protocol::PiToolDefinition> definitions;
    std::function<agent_runtime::NativeHostToolAnswer(const agent_runtime::NativeHostToolContext&,
                                                      const agent_runtime::NativeHostToolCall&,
                                                      const HostToolRunBinding&)>
        dispatch;
};

// The runtime executable turns start, when it is not the installed one.
struct IndependentRuntimeProgram {
    std::filesystem::path path;
};

// What a turn needs of the program; tests pass their own.
// What a turn asks of the rest of the program, filled where it is composed;
// an empty one answers "" and "no".
struct IndependentTurnPorts {
    // The tone text of the workbench's conversation skin.
    std::function<std::string()> tone_section;
    // Whether in-firm collaboration is on and the case takes part in it.
    std::function<bool(const std::string& case_id)> case_in_firm_collab;
};

struct TurnServices {
    std::shared_ptr<db::V5Database> database;
    IndependentTurnPorts ports;
    // The case's overview reads, where the case elements come from.
    case_reads::OverviewReads overview;
    std::shared_ptr<IndependentPiRuntime> runtime;
    std::shared_ptr<credentials::CredentialBroker> broker;
    std::optional<base::V5Paths> paths;
    std::shared_ptr<const IndependentHostTools> host_tools;
    // Where the turn's events go; none: the program's event hub.
    std::function<void(std::string_view name, const core::Json& payload)> emit;
    // Where the program's resources lie; none: the program's own folder.
    std::optional<std::filesystem::path> resource_dir;
    // The runtime to start; none: the installed one.
    std::optional<std::filesystem::path> program;
};

struct IndependentTurnRequest {
    std::string session_id;
    std::string message;  // trimmed
    std::vector<IndependentPiImageInput> images;
    std::vector<ReviewBinding> review_bindings;
    bool compaction = false;
};

// Checks, registers and starts the turn; the request id, or the refusal.
std::expected<std::string, std::string> submit_independent_turn(const TurnServices& services,
                                                                const IndependentTurnRequest& request);

struct CancelIndependentPiRunInput {
    std::string session_id;
    std::optional<std::string> request_id;
};
std::expected<void, std::string> cancel_independent_run(IndependentPiRuntime& runtime,
                                                        const CancelIndependentPiRunInput& input);
// Stops the running turns of these sessions, in order; sessions without one
// are skipped.
void stop_running_task_sessions(IndependentPiRuntime& runtime, const std::vector<std::string>& session_ids);
struct SteerIndependentPiInput {
    std::string session_id, content;
    std::vector<IndependentPiImageInput> images;
};
std::expected<void, std::string> steer_independent_run(const TurnServices& services,
                                                       const SteerIndependentPiInput& input);

// The system prompt of a turn (the base prompt, the facts of this run, the
// linked case).
struct LinkedCaseSummary {
    std::string case_id;
    std::optional<std::string> title;
    bool active = false, read_failed = false;
    std::optional<std::string> material_root;
    // The case elements, each trimmed; a blank one is missing.
    std::optional<std::string> cause, trial_case_number, enforcement_case_number, authority;
    std::optional<std::uint64_t> document_count;
};
struct TurnEnvironment {
    std::string cwd, home, agent_dir, log_path, platform = "linux", version;
    std::optional<std::string> kb_path;
    bool kb_available = false;
};
// The layer a scoped session adds after the common rules: a diligence
// project's ledger, or a bankruptcy task's block.
struct ScopePromptLayer {
    SessionScopeKind kind = SessionScopeKind::None;
    std::string text;
};
// A bankruptcy task's turn gets its own persona instead of the facts and the
// case; the tone text is the workbench's (empty unless its skin is on).
std::string compose_system_prompt(const TurnEnvironment& env, const std::optional<LinkedCaseSummary>& linked,
                                  const std::optional<ScopePromptLayer>& scope = std::nullopt,
                                  std::string_view tone = {});

}  // namespace qm::independent_pi
