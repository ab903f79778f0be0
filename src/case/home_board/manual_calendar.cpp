/*
 * Validates and stores manual calendar entries and later closes them, using one immediate
 * transaction for each write. Creation cleans and checks the input first, so bad text is refused
 * before the database is touched, then checks the linked case and inserts the row as open. Closing
 * is a single conditional update that only matches an open row. Failures come back as a
 * HomeCalendarError whose kind selects the message.
 */
#include "case/home_board/manual_calendar.h"

#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/core/trimmed_text.h"
#include "case/home_board/home_dates.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::home_board {

namespace {
// Indexed by the enum's numeric value in both directions, so the order must match
// ManualCalendarReminderKind. These texts are also what the kind column stores; changing one would
// leave existing rows unreadable to the parser.
constexpr std::string_view kKinds[] = {"hearing", "mediation", "preservation_renewal", "repayment", "reminder"};

std::unexpected<HomeCalendarError> failure(HomeCalendarError::Kind k, std::string detail = {}) {
    return std::unexpected(HomeCalendarError{k, std::move(detail)});
}
std::unexpected<HomeCalendarError> db_failure(const db::DbError& e) {
    return failure(HomeCalendarError::Kind::Database, e.text());
}
}  // namespace

std::optional<ManualCalendarReminderKind> parse_manual_reminder_kind(std::string_view text) {
    for (size_t i = 0; i < std::size(kKinds); ++i)
        if (kKinds[i] == text) return static_cast<ManualCalendarReminderKind>(i);
    return std::nullopt;
}

std::string_view to_string(ManualCalendarReminderKind kind) { return kKinds[static_cast<size_t>(kind)]; }

std::string HomeCalendarError::text() const {
    switch (kind) {
        case Kind::Database: return "首页日历聚合查询失败：" + detail;
        case Kind::EmptyTitle: return "手动事项标题不能为空";
        case Kind::InvalidDate: return "事项日期不是有效的 YYYY-MM-DD";
        case Kind::InvalidTime: return "事项时间不是有效的 HH:MM";
        case Kind::CaseNotFound: return "关联案件不存在或已归档";
        case Kind::NotFound: return "事项不存在或已处理";
        case Kind::InvalidKind: return "事项类型无效：" + detail;
    }
    // Reached only if `kind` holds a value outside the enum. The switch has no default case, so a
    // compiler can warn when a new kind lacks a message.
    return detail;
}

std::expected<std::string, HomeCalendarError> create_manual_calendar_reminder(
    db::V5Database& database, std::string_view data_space_id, const CreateManualCalendarReminderInput& input,
    core::SystemTime now) {
    const std::string title = core::trim_copy(input.title);
    if (title.empty()) return failure(HomeCalendarError::Kind::EmptyTitle);
    const auto date = timeline_promotion::parse_date_lenient(core::trim_copy(input.date));
    const std::string date_text = core::trim_copy(input.date);
    // Only a plain date counts; a date-time text is not a date.
    if (!date || date_text.find(' ') != std::string::npos) return failure(HomeCalendarError::Kind::InvalidDate);
    // The parsed date is written back as text, so the row holds the parser's form and not what was
    // typed.
    const std::string due_on = date->text();
    // The result has two layers: an error for an unusable time, and inside it an optional that is
    // empty when no time applies. Hence `*time` tests for presence below and `**time` is the text.
    auto time = normalize_manual_reminder_time(input.time ? std::optional<std::string_view>(*input.time)
                                                          : std::nullopt);
    if (!time) return failure(HomeCalendarError::Kind::InvalidTime);
    const std::optional<std::string> case_id = core::trimmed_or_none(input.case_id);
    const std::optional<std::string> note = core::trimmed_or_none(input.note);

    // Opened before the case check so that SQLite's write lock covers both steps; no other
    // connection can archive the case between the check and the insert.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return db_failure(txn.error());
    if (case_id) {
        // The case must be in the same data space, unarchived and a litigation matter. Failing any
        // of these gives the same CaseNotFound.
        auto st = txn->conn().query(
            "SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL "
            "AND matter_kind = 'litigation'",
            *case_id, data_space_id);
        if (!st) return db_failure(st.error());
        auto row = st->step();
        if (!row) return db_failure(row.error());
        if (!*row) return failure(HomeCalendarError::Kind::CaseNotFound);
    }
    const std::string id = core::new_uuid_v4();
    const std::string stamp = core::format_rfc3339(now);
    auto st = txn->conn().prepare(
        "INSERT INTO manual_calendar_reminders (id, data_space_id, case_file_id, title, due_on, due_time, kind, "
        "note, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'open', ?9, ?9)");
    if (!st) return db_failure(st.error());
    // Stops at the first bind that fails. Absent case, time and note are bound as NULL, and
    // parameter 9 fills both created_at and updated_at.
    auto bind = [&]() -> db::DbResult<void> {
        if (auto r = st->bind_text(1, id); !r) return r;
        if (auto r = st->bind_text(2, data_space_id); !r) return r;
        if (auto r = case_id ? st->bind_text(3, *case_id) : st->bind_null(3); !r) return r;
        if (auto r = st->bind_text(4, title); !r) return r;
        if (auto r = st->bind_text(5, due_on); !r) return r;
        if (auto r = *time ? st->bind_text(6, **time) : st->bind_null(6); !r) return r;
        if (auto r = st->bind_text(7, to_string(input.kind)); !r) return r;
        if (auto r = note ? st->bind_text(8, *note) : st->bind_null(8); !r) return r;
        return st->bind_text(9, stamp);
    };
    if (auto b = bind(); !b) return db_failure(b.error());
    if (auto r = st->run(); !r) return db_failure(r.error());
    // The id is returned only after a successful commit; an earlier return leaves the insert
    // uncommitted.
    if (auto c = txn->commit(); !c) return db_failure(c.error());
    return id;
}

std::expected<void, HomeCalendarError> set_manual_reminder_status(db::V5Database& database,
                                                                  std::string_view data_space_id,
                                                                  std::string_view id, std::string_view status,
                                                                  core::SystemTime now) {
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return db_failure(txn.error());
    // Requiring status 'open' in the update makes closing a one-time step without a separate read.
    // A second call matches no row, as does an unknown id or another data space, and all three are
    // reported as NotFound.
    auto changed = txn->conn().execute(
        "UPDATE manual_calendar_reminders SET status = ?1, updated_at = ?2 "
        "WHERE id = ?3 AND data_space_id = ?4 AND status = 'open'",
        status, core::format_rfc3339(now), id, data_space_id);
    if (!changed) return db_failure(changed.error());
    if (*changed != 1) return failure(HomeCalendarError::Kind::NotFound);
    if (auto c = txn->commit(); !c) return db_failure(c.error());
    return {};
}

}  // namespace qm::home_board
