// The lawyer's own calendar entries (a hearing, a mediation, a renewal, a
// repayment or a plain reminder), personal or tied to a litigation case.
// Entries are created open and leave that state once, to completed or
// deleted; rows are never removed here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::home_board {

enum class ManualCalendarReminderKind { hearing, mediation, preservation_renewal, repayment, reminder };
std::optional<ManualCalendarReminderKind> parse_manual_reminder_kind(std::string_view text);
std::string_view to_string(ManualCalendarReminderKind kind);

struct HomeCalendarError {
    enum class Kind { Database, EmptyTitle, InvalidDate, InvalidTime, CaseNotFound, NotFound, InvalidKind };
    Kind kind = Kind::Database;
    std::string detail;
    std::string text() const;
};

struct CreateManualCalendarReminderInput {
    std::string title, date;
    std::optional<std::string> time;
    ManualCalendarReminderKind kind = ManualCalendarReminderKind::reminder;
    std::optional<std::string> case_id, note;
};

// The new entry's id.
std::expected<std::string, HomeCalendarError> create_manual_calendar_reminder(
    db::V5Database& database, std::string_view data_space_id, const CreateManualCalendarReminderInput& input,
    core::SystemTime now);

// Moves an open entry to `status` ("completed" or "deleted").
std::expected<void, HomeCalendarError> set_manual_reminder_status(db::V5Database& database,
                                                                  std::string_view data_space_id,
                                                                  std::string_view id, std::string_view status,
                                                                  core::SystemTime now);

}  // namespace qm::home_board
