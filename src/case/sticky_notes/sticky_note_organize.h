// Organizing a note by the configured language model: the note is sorted
// into fixed Markdown sections with the case or workspace as context and
// written back, the old text going into the undo slot. The model call and
// the case's projection are reached through interfaces, so the command is
// built and tested before the agent runtime and the case reads are wired.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/settings_record.h"
#include "case/sticky_notes/sticky_note_commands.h"

namespace qm::sticky_notes {

// The instruction text sent as the system prompt.
std::string_view sticky_note_organize_instruction();

// ---------------------------------------------------------------- the model

enum class PiPromptFailureKind { runtime_unavailable, network_failed, provider_rejected, decode_failed, incomplete,
                                 cancelled };
std::string_view pi_prompt_failure_kind_name(PiPromptFailureKind kind);

struct PiPromptFailure {
    PiPromptFailureKind kind = PiPromptFailureKind::runtime_unavailable;
    std::string user_text;  // what the user may be shown of it
};

// One prompt through the agent runtime with the provider and model of the
// settings; the runner resolves the direct-LLM provider profile from them
// (without a credential broker).
struct PiOneShotRequest {
    settings::Settings settings;
    OptText bound_case_id;
    OptText bound_workspace_id;
    std::string system_prompt;
    std::string user_text;
    double temperature = 0.3;
    std::uint32_t max_output_tokens = 8192;
};

class PiOneShotRunner {
public:
    virtual ~PiOneShotRunner() = default;
    // The answer text, or the failure.
    virtual std::expected<std::string, PiPromptFailure> run_pi_one_shot_prompt(const PiOneShotRequest& request) = 0;
};

// ---------------------------------------------------------------- case context

struct StickyNoteParty {
    std::string name;
    std::string legal_role;
};

// What the context block uses of a case's active projection.
struct StickyNoteCaseProjection {
    std::string title;
    // The JSON text of the value of the scalar field "case.cause", if any.
    OptText cause_json;
    std::vector<StickyNoteParty> clients;
    std::vector<StickyNoteParty> opponents;
    std::string basis = "unknown";  // "exact", "side" or "unknown"
};

class StickyNoteCaseContextSource {
public:
    virtual ~StickyNoteCaseContextSource() = default;
    // None when the case has no readable active projection.
    virtual std::optional<StickyNoteCaseProjection> active_projection(std::string_view data_space_id,
                                                                      std::string_view case_id) = 0;
    // The label of the case's focused procedure, if any.
    virtual std::optional<std::string> focused_procedure_label(std::string_view data_space_id,
                                                               std::string_view case_id) = 0;
};

// "【案件上下文】\n…" (at most 1024 bytes), or "" when no line results.
std::string build_case_context_block(std::string_view resolved_title,
                                     const std::optional<StickyNoteCaseProjection>& projection,
                                     const std::optional<std::string>& procedure_label);
// "【工作区】\n名称：…" (at most 1024 bytes), or "" for a blank title.
std::string build_workspace_context_block(std::string_view title);
std::string compose_organize_user_text(std::string_view context_block, std::string_view content);
// Every whole occurrence of `needle` becomes "[redacted]".
std::string redact_text_occurrences(std::string_view text, std::string_view needle);

// ---------------------------------------------------------------- the command

struct StickyNoteOrganizeDeps {
    PiOneShotRunner* runner = nullptr;
    StickyNoteCaseContextSource* case_context = nullptr;  // null: title-only case context
    // The settings read; null reads settings.json.
    std::function<std::expected<settings::Settings, std::string>()> read_settings;
};

inline constexpr std::string_view kOrganizeRunnerMissing = "便签整理暂不可用：智能体运行时尚未接入";

StickyNoteCommandResult organize_sticky_note(const StickyNoteCommandContext& ctx, const StickyNoteOrganizeDeps& deps,
                                             const OptText& case_id, const OptText& workspace_id);

}  // namespace qm::sticky_notes
