// The hearing subsystem's one error type: eighteen kinds, each with a stable
// code, a short text for logs and a detail text for the lawyer. Commands
// answer "code：detail"; storage failures are logged first and never reach
// the page with their own text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/error.h"
#include "foundation/db/connection.h"

namespace qm::hearing {

enum class HearingErrorKind : std::uint8_t {
    invalid_input,
    not_found,
    session_ended,
    fast_line_unavailable,
    case_not_litigation,
    persistence_failed,
    prep_pack_side_required,
    prep_pack_not_found,
    workspace_unavailable,
    stale_state,
    session_deleted,
    prep_instructions_too_long,
    prep_note_too_long,
    prep_pack_too_long,
    prep_note_conflict,
    prep_pack_stale_edit,
    prep_referenced_session_invalid,
    prep_switch_has_turns,
};

struct HearingError {
    HearingErrorKind kind = HearingErrorKind::persistence_failed;
    // The newest pack version (stale edit) or the session's pinned version
    // (switch refused); unused by the other kinds.
    std::int64_t number = 0;

    std::string_view code() const;
    // The short text, used wherever a hearing error is written down.
    std::string_view short_text() const;
    std::string detail() const;
    // What a failing hearing command answers: code, "：", detail.
    std::string text() const;
    bool operator==(const HearingError&) const = default;
};

inline HearingError hearing_error(HearingErrorKind kind, std::int64_t number = 0) { return HearingError{kind, number}; }

std::string hearing_error_detail(const HearingError& error);
std::string hearing_command_error(const HearingError& error);

// "[hearing] operation=<operation> failed: <text>" through the diagnostic log.
void log_hearing_operation_failure(std::string_view operation, std::string_view text);
void log_hearing_operation_failure(std::string_view operation, const db::DbError& error);
void log_hearing_operation_failure(std::string_view operation, const HearingError& error);

// Logs a storage failure under `operation` and gives the persistence error.
HearingError hearing_persistence_failure(std::string_view operation, const db::DbError& error);
HearingError hearing_persistence_failure(std::string_view operation, std::string_view text);

template <class T>
using HearingResult = std::expected<T, HearingError>;

}  // namespace qm::hearing
