// A case's preparation packs: immutable Markdown versions written by the
// background job or by the lawyer's edits, the edit diff shown for a
// lawyer's version, the material fingerprint that tells a current pack from
// a stale one, the pack status, the lawyer's free note, and moving a hearing
// that has not started onto the newest version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "desks/hearing/errors.h"
#include "desks/hearing/records.h"
#include "desks/hearing/sessions.h"

namespace qm::hearing {

struct HearingPrepPackRow {
    std::int64_t version = 0;
    std::string content_md, source_fingerprint, created_at, origin;
    std::optional<std::string> instructions, referenced_session_ids;
    std::optional<std::int64_t> based_on_version;
    std::optional<std::string> edit_disposition_md;
};

// The latest version without `version`, else exactly that one.
HearingResult<std::optional<HearingPrepPackRow>> load_prep_pack_row(db::Pool& pool, std::string_view space,
                                                                    std::string_view case_id,
                                                                    std::optional<std::int64_t> version);
// Read on the caller's write transaction, so what follows works on what was read.
HearingResult<std::optional<HearingPrepPackRow>> load_latest_prep_pack_row_in_tx(db::Connection& txn,
                                                                                 std::string_view space,
                                                                                 std::string_view case_id);
HearingResult<std::optional<HearingPrepPackRow>> load_prep_pack_row_version_in_tx(db::Connection& txn,
                                                                                  std::string_view space,
                                                                                  std::string_view case_id,
                                                                                  std::int64_t version);

// One changed passage: the old text's section label, removed and added lines.
struct PrepPackEditHunk {
    std::string section, before, after;
    bool operator==(const PrepPackEditHunk&) const = default;
};
std::vector<PrepPackEditHunk> diff_prep_pack_content(std::string_view old_text, std::string_view new_text);
std::string render_prep_pack_edit_diff(const std::vector<PrepPackEditHunk>& hunks);

// The view of a version, with the edit diff of a lawyer's version.
HearingResult<HearingPrepPackView> prep_pack_view(db::Pool& pool, std::string_view space, std::string_view case_id,
                                                  const HearingPrepPackRow& row);

// SHA-256 over the case's current recognised texts and its overview report version.
HearingResult<std::string> compute_hearing_prep_fingerprint(const HearingContext& ctx, std::string_view case_id);

// One slow-line job row, as the status and the job list read it.
struct HearingSlowJobState {
    HearingSlowJobKind kind = HearingSlowJobKind::prep_pack;
    std::string state, payload_json, updated_at;
    std::optional<std::string> error_code;
};
HearingResult<std::optional<HearingSlowJobState>> load_slot_job(db::Pool& pool, std::string_view space,
                                                                std::string_view case_id, std::string_view slot_key,
                                                                HearingSlowJobKind kind);
// The jobs of a session's slot, by kind.
HearingResult<std::vector<HearingSlowJobView>> get_hearing_slow_jobs(const HearingContext& ctx,
                                                                     std::string_view session_id);

HearingResult<HearingPrepPackStatus> hearing_prep_pack_status(const HearingContext& ctx, std::string_view case_id);
HearingResult<std::vector<HearingPrepPackListItem>> list_hearing_prep_packs(const HearingContext& ctx,
                                                                            std::string_view case_id);
HearingResult<HearingPrepPackView> get_hearing_prep_pack(const HearingContext& ctx, std::string_view case_id,
                                                         std::optional<std::int64_t> version);

struct SaveHearingPrepNoteInput {
    std::string case_id, content_md;
    std::int64_t expected_revision = 0;
};
HearingResult<HearingPrepNoteView> get_hearing_prep_note(const HearingContext& ctx, std::string_view case_id);
HearingResult<HearingPrepNoteView> save_hearing_prep_note(const HearingContext& ctx,
                                                          const SaveHearingPrepNoteInput& input);

struct SaveHearingPrepPackEditInput {
    std::string case_id, content_md;
    std::int64_t based_on_version = 0;
};
// Stores the lawyer's text as the next version over the latest one.
HearingResult<HearingPrepPackView> save_hearing_prep_pack_edit(const HearingContext& ctx,
                                                               const SaveHearingPrepPackEditInput& input);

struct SwitchHearingSessionPrepPackInput {
    std::string session_id;
};
// Pins a session without turns to the newest version and drops its fast-line prefix.
HearingResult<HearingSessionView> switch_hearing_session_prep_pack(const HearingContext& ctx,
                                                                   const SwitchHearingSessionPrepPackInput& input);

}  // namespace qm::hearing

template <>
struct qm::core::JsonRecord<qm::hearing::SaveHearingPrepNoteInput> {
    using T = qm::hearing::SaveHearingPrepNoteInput;
    static constexpr std::string_view name = "SaveHearingPrepNoteInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_id>("caseId"),
        json_field<&T::content_md>("contentMd"),
        json_field<&T::expected_revision>("expectedRevision"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::SaveHearingPrepPackEditInput> {
    using T = qm::hearing::SaveHearingPrepPackEditInput;
    static constexpr std::string_view name = "SaveHearingPrepPackEditInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_id>("caseId"),
        json_field<&T::content_md>("contentMd"),
        json_field<&T::based_on_version>("basedOnVersion"),
    };
};
template <>
struct qm::core::JsonRecord<qm::hearing::SwitchHearingSessionPrepPackInput> {
    using T = qm::hearing::SwitchHearingSessionPrepPackInput;
    static constexpr std::string_view name = "SwitchHearingSessionPrepPackInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::session_id>("sessionId"),
    };
};

namespace qm::hearing {

struct StartHearingPrepPackInput {
    std::string case_id;
    std::optional<OurSide> our_side;
    std::optional<std::string> instructions;
    std::optional<std::vector<std::string>> referenced_session_ids;
};
// The side of the case's newest live session (or, with `deleted`, of the
// session deleted last); none without one.
HearingResult<std::optional<OurSide>> resolve_prep_pack_our_side(db::Pool& pool, std::string_view space,
                                                                 std::string_view case_id, bool deleted);
// Schedules the case's prep-pack job (unless one waits or runs) and answers
// the status. `wake` is called once the job is in the queue.
HearingResult<HearingPrepPackStatus> start_hearing_prep_pack(const HearingContext& ctx,
                                                             const StartHearingPrepPackInput& input,
                                                             const std::function<void()>& wake);

}  // namespace qm::hearing

template <>
struct qm::core::JsonRecord<qm::hearing::StartHearingPrepPackInput> {
    using T = qm::hearing::StartHearingPrepPackInput;
    static constexpr std::string_view name = "StartHearingPrepPackInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::case_id>("caseId"),
        json_field<&T::our_side>("ourSide"),
        json_field<&T::instructions>("instructions"),
        json_field<&T::referenced_session_ids>("referencedSessionIds"),
    };
};

namespace qm::hearing {

// Stores the next AI version of the case from a finished prep-pack run
// (inside the caller's write transaction): the run's text, fingerprint and
// account of the lawyer's edits, the request's instructions, earlier
// hearings and base version. The new version's number.
HearingResult<std::int64_t> insert_ai_prep_pack_version_in_tx(db::Connection& txn, std::string_view space,
                                                              std::string_view case_id, const core::Json& payload,
                                                              std::string_view content_md,
                                                              std::string_view fingerprint,
                                                              const std::optional<std::string>& edit_disposition_md);

}  // namespace qm::hearing
