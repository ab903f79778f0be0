// The unsent progress form of a task session, kept on this device: one draft
// per session and per exact task scope, revised by compare-and-set.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/core/projections.h"
#include "projects/bankruptcy/workbench/task_sessions.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// Serves both as the form's content in requests and answers and as the text stored in
// payload_json, so its JSON shape has to stay readable for rows already saved.
struct WorkDraftPayload {
    std::string note;
    // Not examined by validate_work_draft_payload, which limits the note and the files only.
    TaskStatus reported_status = TaskStatus::NotStarted;
    // Paths of the chosen files, at most 50; the draft does not hold their contents.
    std::vector<std::string> files;
};
struct SaveWorkDraftInput {
    std::string session_id;
    // The revision the edit started from: 0 when no draft was stored, otherwise the number the
    // last load or save returned.
    std::int64_t expected_revision = 0;
    WorkDraftPayload payload;
};
// Either revision 0 with no payload, meaning nothing is stored, or a revision of at least 1 with
// its payload.
struct WorkDraftState {
    std::int64_t revision = 0;
    std::optional<WorkDraftPayload> payload;
};

std::expected<void, std::string> validate_draft_session_id(std::string_view session_id);
// Runs on saving and again on loading, so lowering a limit also makes stored drafts above it fail
// to load.
std::expected<void, std::string> validate_work_draft_payload(const WorkDraftPayload& payload);
// 64 hex digits over the binding's identity (its task revision and creation
// time aside).
std::expected<std::string, std::string> work_draft_scope_key(const TaskSessionBinding& binding);
// The session's binding, confirmed against the current state.
std::expected<TaskSessionBinding, std::string> load_draft_session(const db::V5Database& database,
                                                                  const std::string& installation_id,
                                                                  std::string_view session_id);

// On success the answer carries the new revision, one above the expected one; a stale expectation
// is an error and changes nothing.
std::expected<WorkDraftState, std::string> save_work_draft(const db::V5Database& database,
                                                           const std::string& installation_id,
                                                           const SaveWorkDraftInput& input);
// A session without a task binding is an error, while a bound session without a draft is a success
// at revision 0.
std::expected<WorkDraftState, std::string> load_work_draft(const db::V5Database& database,
                                                           const std::string& installation_id,
                                                           std::string_view session_id);

}  // namespace qm::bankruptcy

namespace qm::core {

template <>
struct JsonRecord<bankruptcy::WorkDraftPayload> {
    static constexpr std::string_view name = "WorkDraftPayload";
    // Stored drafts are decoded through this record too, so removing or renaming a field would
    // make rows that still carry the old name fail to load.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::WorkDraftPayload::note>("note"),
        json_field<&bankruptcy::WorkDraftPayload::reported_status>("reportedStatus"),
        json_field<&bankruptcy::WorkDraftPayload::files>("files"),
    };
};

template <>
struct JsonRecord<bankruptcy::SaveWorkDraftInput> {
    static constexpr std::string_view name = "SaveWorkDraftInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::SaveWorkDraftInput::session_id>("sessionId"),
        json_field<&bankruptcy::SaveWorkDraftInput::expected_revision>("expectedRevision"),
        json_field<&bankruptcy::SaveWorkDraftInput::payload>("payload"),
    };
};

template <>
struct JsonRecord<bankruptcy::WorkDraftState> {
    static constexpr std::string_view name = "WorkDraftState";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&bankruptcy::WorkDraftState::revision>("revision"),
        json_field<&bankruptcy::WorkDraftState::payload>("payload"),
    };
};

}  // namespace qm::core
