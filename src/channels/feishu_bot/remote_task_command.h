// The typed command a governed remote task carries: fifteen kinds, each with
// its fixed fields, the one JSON form stored with the task, and its
// canonical bytes (the task's payload hash is their SHA-256).
//
// Every kind starts with `event_id` and one opaque reference; all but
// "view_document_version" pin an expected revision or run epoch; some end
// with one more field (a text, or the ask-user answers). The command keeps
// those slots uniformly and `remote_task_command_fields` names them per kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::feishu_bot {

enum class RemoteTaskKind {
    CreateConversation,
    ContinueConversation,
    SendMessage,
    RunGovernedSkill,
    CreateDocument,
    SaveDocumentVersion,
    ViewDocumentVersion,
    ViewFinalResult,
    QueryRunProgress,
    AnswerAskUser,
    ApproveRestrictedAction,
    PauseRun,
    ResumeRun,
    SteerRun,
    CancelRun,
};

struct RemoteTaskAnswer {
    std::string question_id;
    std::string answer;
    friend bool operator==(const RemoteTaskAnswer&, const RemoteTaskAnswer&) = default;
};

struct RemoteTaskCommand {
    RemoteTaskKind kind = RemoteTaskKind::SendMessage;
    std::string event_id;
    std::string reference;          // the reference after event_id
    std::int64_t expected = 0;      // revision or epoch; unused by view_document_version
    std::string text;               // the last text field, when the kind has one
    std::vector<RemoteTaskAnswer> answers;  // answer_ask_user only
    friend bool operator==(const RemoteTaskCommand&, const RemoteTaskCommand&) = default;
};

// The field names of one kind, in declaration order after `event_id`.
struct RemoteTaskCommandFields {
    std::string_view name;           // the `command` / task kind text
    std::string_view reference;      // e.g. "run_ref"
    std::string_view expected;       // empty when the kind has none
    std::string_view text;           // empty when the kind has no last text
    bool answers = false;            // ends with `answers`
};
const RemoteTaskCommandFields& remote_task_command_fields(RemoteTaskKind kind);

std::string_view task_kind(RemoteTaskKind kind);
inline std::string_view task_kind(const RemoteTaskCommand& c) { return task_kind(c.kind); }
std::optional<RemoteTaskKind> parse_remote_task_kind(std::string_view name);

// Runs beside the one long task of its chat (progress, pause, resume, steer,
// cancel, approval).
bool is_bounded_control(RemoteTaskKind kind);
// Starts or continues a run and so is the run's one remote origin.
bool is_run_origin(RemoteTaskKind kind);

bool is_remote_skill_name(std::string_view name);
bool validate_remote_task_command(const RemoteTaskCommand& command);

// Canonical JSON: `command` first, then the fields in declaration order, no
// white space, only quotation mark, backslash and control characters
// escaped. Callers validate first.
std::string encode_remote_task_command(const RemoteTaskCommand& command);
// Members in any order; each field of the named kind exactly once and
// nothing else; integers must fit 64 signed bits. No limits are applied:
// validate the result. The error text is for logs only.
std::expected<RemoteTaskCommand, std::string> decode_remote_task_command(std::string_view json);

}  // namespace qm::feishu_bot
