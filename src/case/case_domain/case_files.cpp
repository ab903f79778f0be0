/*
 * Creates and loads case files and moves their revision forward under optimistic concurrency.
 * Creation writes the case with its engagement, its revision row at 1, an operation record and a
 * first management state, then reads the case back. Later writes call the advance function with
 * the revision they last saw; it raises the counter by one and logs the operation, or reports a
 * conflict. The functions work on the caller's connection and start no transaction, so the caller
 * must hold one for the several writes to succeed or fail together.
 */
#include "case/case_domain/case_files.h"

#include <fmt/format.h>

#include <thread>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::case_domain {
namespace {

CaseDomainError db_err(db::DbError e) { return CaseDomainError::database(std::move(e)); }

// The times parsed here come from stored rows, so text that does not parse is reported as Corrupt,
// not as Invalid input. The result is in UTC.
std::expected<Timestamp, CaseDomainError> parse_time(std::string_view text) {
    auto parsed = core::parse_rfc3339_detailed(text);
    if (!parsed) return std::unexpected(CaseDomainError::corrupt(parsed.error().message));
    return parsed->utc;
}

}  // namespace

std::string_view case_classification_text(CaseClassification c) {
    switch (c) {
        case CaseClassification::civil_commercial: return "civil_commercial";
        case CaseClassification::criminal: return "criminal";
        case CaseClassification::administrative: return "administrative";
        case CaseClassification::enforcement: return "enforcement";
    }
    // Reached only by a value outside the enum, since the switch covers all four enumerators.
    return "civil_commercial";
}

// Several classifications share a scenario: civil_commercial and administrative both map to
// litigation, while criminal and enforcement keep their own. The classification therefore cannot
// be recovered from the scenario and is stored beside it.
std::string_view case_classification_scenario(CaseClassification c) {
    switch (c) {
        case CaseClassification::criminal: return "criminal";
        case CaseClassification::enforcement: return "enforcement";
        default: return "litigation";
    }
}

// The exact inverse of case_classification_text for the four values. Matching is case-sensitive
// and does not trim, so "Criminal" is an error. A new enumerator needs a line here as well, or
// stored cases that use it fail to load.
std::expected<CaseClassification, std::string> parse_case_classification(std::string_view text) {
    if (text == "civil_commercial") return CaseClassification::civil_commercial;
    if (text == "criminal") return CaseClassification::criminal;
    if (text == "administrative") return CaseClassification::administrative;
    if (text == "enforcement") return CaseClassification::enforcement;
    return std::unexpected("unknown case classification: " + std::string(text));
}

// RevisionConflict is built from expected and actual, and Invalid, Corrupt and Database append
// message. NotFound, ForeignStableRow and Busy show fixed text, so a message set on them would not
// appear.
std::string CaseDomainError::text() const {
    switch (kind) {
        case Kind::NotFound: return "案件领域对象不存在";
        case Kind::RevisionConflict:
            return fmt::format("expected revision {} 已过期，当前 revision 为 {}", expected, actual);
        case Kind::ForeignStableRow: return "稳定行引用属于其他 CaseFile";
        case Kind::Invalid: return "案件领域输入无效：" + message;
        case Kind::Corrupt: return "案件领域数据损坏：" + message;
        case Kind::Busy: return "案件领域写入繁忙，请稍后重试";
        case Kind::Database: return "案件领域数据库失败：" + message;
    }
    return message;
}

// Writes one operation row and one audit event that points to it, both with the same timestamp,
// and returns the operation id so that callers can link further rows. It trusts the two revisions
// it is given and does not check them against the revision table.
CaseDomainResult<std::string> record_domain_operation(db::Connection& conn, std::string_view data_space_id,
                                                      std::string_view case_id, std::string_view principal_id,
                                                      std::string_view operation_kind, std::string_view timestamp,
                                                      int64_t base_revision, int64_t result_revision,
                                                      const DomainOperationRecord& record) {
    std::string operation_id = core::new_uuid_v4();
    // An empty event_kind means the audit event is named after the operation. Set it only when the
    // two should differ.
    const std::string_view event_kind = record.event_kind.empty() ? operation_kind : record.event_kind;
    QM_TRY_MAP(conn.execute("INSERT INTO domain_operations (id, data_space_id, case_file_id, base_revision, "
                            "result_revision, operation_kind, payload_json, principal_id, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            operation_id, data_space_id, case_id, base_revision, result_revision, operation_kind,
                            record.payload_json, principal_id, timestamp),
               db_err);
    // Comes second because it refers to the operation row by id. If it fails, the operation row is
    // already written, and the caller has to roll back to remove it.
    QM_TRY_MAP(conn.execute("INSERT INTO domain_audit_events (id, data_space_id, case_file_id, operation_id, "
                            "event_kind, principal_id, detail_json, occurred_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                            core::new_uuid_v4(), data_space_id, case_id, operation_id, event_kind, principal_id,
                            record.detail_json, timestamp),
               db_err);
    return operation_id;
}

// Order matters here: the case row comes first, the rows that refer to it follow, and the state
// event needs the operation id. On any error the earlier inserts remain on the connection until
// the caller rolls back.
CaseDomainResult<CaseFile> create_case_file(db::Connection& conn, std::string_view case_id_in,
                                            std::string_view data_space_id_in, std::string_view principal_id_in,
                                            std::string_view title_in, CaseClassification classification) {
    const std::string title = core::trim_copy(title_in);
    // Ids are trimmed only for this emptiness check and stored as passed. The title is stored
    // trimmed, so "  A  " becomes "A" and a title of blanks is refused.
    if (core::trim_copy(case_id_in).empty() || core::trim_copy(data_space_id_in).empty() ||
        core::trim_copy(principal_id_in).empty() || title.empty()) {
        return std::unexpected(CaseDomainError::invalid("CaseFile id、DataSpace、principal 与标题均不能为空"));
    }
    const std::string now = core::now_rfc3339();
    // An administrative case is stored with scenario litigation and primary_classification
    // administrative.
    QM_TRY_MAP(conn.execute("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, "
                            "primary_classification, created_by_principal_id, archived_at, created_at, updated_at) "
                            "VALUES (?, ?, ?, 'litigation', ?, ?, ?, NULL, ?, ?)",
                            case_id_in, data_space_id_in, title, case_classification_scenario(classification),
                            case_classification_text(classification), principal_id_in, now, now),
               db_err);
    QM_TRY_MAP(conn.execute("INSERT INTO engagements (id, data_space_id, case_file_id, engagement_kind, status, "
                            "created_at, updated_at) VALUES (?, ?, ?, 'litigation', 'active', ?, ?)",
                            core::new_uuid_v4(), data_space_id_in, case_id_in, now, now),
               db_err);
    // load_case_file joins on this row and advance_case_domain_revision updates it, so a case
    // without it could be neither loaded nor advanced.
    QM_TRY_MAP(conn.execute("INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, "
                            "updated_at) VALUES (?, ?, 1, ?)",
                            case_id_in, data_space_id_in, now),
               db_err);
    // Creation is logged as the step from revision 0 to 1, which lets the first later change run
    // from 1 to 2 without a gap.
    const std::string operation_id = QM_TRY(record_domain_operation(conn, data_space_id_in, case_id_in,
                                                                    principal_id_in, "case_file_created", now, 0, 1));
    // Gives the case a management state from the start. Its source_revision of 1 matches the
    // revision row above, and operation_id ties it to the creation record.
    auto seeded = conn.execute(
        "INSERT INTO case_management_state_events (id, data_space_id, case_file_id, eligibility, stage, "
        "source_kind, reason, source_revision, operation_id, principal_id, created_at) "
        "VALUES (?, ?, ?, 'active', 'intake_filing', 'case_creation_seed', ?, 1, ?, ?, ?)",
        core::new_uuid_v4(), data_space_id_in, case_id_in, std::string_view("创建案件时进入接案／立案阶段"),
        operation_id, principal_id_in, now);
    if (!seeded) {
        return std::unexpected(
            CaseDomainError::corrupt("case management state query failed: " + seeded.error().text()));
    }
    // Reading the case back means the caller gets the values as stored, through the same checks as
    // any later load.
    return load_case_file(conn, data_space_id_in, case_id_in);
}

// Both ids must match, so a case in another data space looks the same as a missing one: NotFound.
// Archived cases are returned too, with archived_at set, and callers that want only active ones
// must test that field.
CaseDomainResult<CaseFile> load_case_file(db::Connection& conn, std::string_view data_space_id,
                                          std::string_view case_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT c.id, c.data_space_id, c.title, c.primary_classification, "
                                        "c.archived_at, r.current_revision AS revision, c.created_at, c.updated_at "
                                        "FROM case_files c JOIN case_domain_revisions r "
                                        "ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id "
                                        "WHERE c.id = ?1 AND c.data_space_id = ?2"),
                           db_err);
    QM_TRY_MAP(stmt.bind(1, case_id), db_err);
    QM_TRY_MAP(stmt.bind(2, data_space_id), db_err);
    if (!QM_TRY_MAP(stmt.step(), db_err)) return std::unexpected(CaseDomainError::not_found());
    CaseFile out;
    out.id = QM_TRY_MAP(stmt.get<std::string>(0), db_err);
    out.data_space_id = QM_TRY_MAP(stmt.get<std::string>(1), db_err);
    out.title = QM_TRY_MAP(stmt.get<std::string>(2), db_err);
    const auto classification = QM_TRY_MAP(stmt.get<std::string>(3), db_err);
    const auto archived = QM_TRY_MAP(stmt.get<std::optional<std::string>>(4), db_err);
    out.revision = QM_TRY_MAP(stmt.get<int64_t>(5), db_err);
    const auto created = QM_TRY_MAP(stmt.get<std::string>(6), db_err);
    const auto updated = QM_TRY_MAP(stmt.get<std::string>(7), db_err);
    auto parsed = parse_case_classification(classification);
    // An unknown classification in the row stops the load as Corrupt instead of falling back to a
    // default.
    if (!parsed) return std::unexpected(CaseDomainError::corrupt(parsed.error()));
    out.primary_classification = *parsed;
    if (archived) out.archived_at = QM_TRY(parse_time(*archived));
    out.created_at = QM_TRY(parse_time(created));
    out.updated_at = QM_TRY(parse_time(updated));
    return out;
}

// Decides whether a failed write is worth repeating on the same connection. Errors that do not
// come from SQLite are NotBusy whatever their text says.
BusyClass classify_busy_error(const db::DbError& error) {
    if (error.kind != db::DbError::Kind::Sqlite) return BusyClass::NotBusy;
    // 5 is SQLITE_BUSY: another connection holds the lock, and it may be released soon.
    if (error.code == 5) return BusyClass::Retryable;
    // 517 is SQLITE_BUSY_SNAPSHOT, the extended code 5 + 2 * 256. The transaction reads from a
    // snapshot that another write has overtaken, so repeating the statement inside it cannot help;
    // the transaction has to start again.
    if (error.code == 517) return BusyClass::NotRetryable;
    if (error.message.find("database is locked") != std::string::npos) return BusyClass::Retryable;
    return BusyClass::NotBusy;
}

// A compare-and-swap on the revision row, followed by the operation record. With expected 3 and a
// stored 3, the row becomes 4 and the result is 4 with the operation id. If the row already stands
// at 5, nothing is changed and the caller gets a conflict of 3 against 5. Call it in the same
// transaction as the change it counts, so that a refused revision also undoes that change.
CaseDomainResult<std::pair<int64_t, std::string>> advance_case_domain_revision(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view principal_id,
    std::string_view operation_kind, std::string_view timestamp, int64_t expected_revision,
    const AdvanceLimits& limits, const DomainOperationRecord& record) {
    if (expected_revision < 1) {
        return std::unexpected(CaseDomainError::invalid("expected_revision 必须大于等于 1"));
    }
    using clock = std::chrono::steady_clock;
    // One deadline covers all attempts and the sleeps between them. The steady clock keeps it
    // unaffected by changes to the system time.
    const auto deadline = clock::now() + limits.deadline;
    int retries = 0;
    std::optional<int64_t> returned;
    bool updated = false;
    for (;;) {
        if (clock::now() >= deadline) return std::unexpected(CaseDomainError::busy());
        // The lambda keeps three outcomes apart: a database error, an empty optional when no row
        // matched, and the new revision. Only the error can lead to a retry; an empty result ends
        // the loop and is explained below. The statement is also released before any sleep.
        auto attempt = [&]() -> db::DbResult<std::optional<int64_t>> {
            auto stmt = QM_TRY(conn.prepare("UPDATE case_domain_revisions SET current_revision = ?1, updated_at = ?2 "
                                            "WHERE case_file_id = ?3 AND data_space_id = ?4 AND current_revision = ?5 "
                                            "RETURNING current_revision"));
            QM_TRY(stmt.bind(1, expected_revision + 1));
            QM_TRY(stmt.bind(2, timestamp));
            QM_TRY(stmt.bind(3, case_id));
            QM_TRY(stmt.bind(4, data_space_id));
            QM_TRY(stmt.bind(5, expected_revision));
            if (!QM_TRY(stmt.step())) return std::optional<int64_t>{};
            auto v = stmt.column_int64(0);
            // Stepping to the end lets the UPDATE finish, so an error raised there fails the
            // attempt instead of going unnoticed.
            while (QM_TRY(stmt.step())) {
            }
            return std::optional<int64_t>{v};
        }();
        // The UPDATE may have taken effect even when busy is returned here, so the caller must
        // roll back after this error and not commit.
        if (attempt) {
            // An answer that arrived after the deadline is not trusted either.
            if (clock::now() > deadline) return std::unexpected(CaseDomainError::busy());
            returned = *attempt;
            updated = returned.has_value();
            break;
        }
        switch (classify_busy_error(attempt.error())) {
            case BusyClass::NotBusy: return std::unexpected(db_err(attempt.error()));
            case BusyClass::NotRetryable: return std::unexpected(CaseDomainError::busy());
            case BusyClass::Retryable: break;
        }
        // Counts repeats, not attempts: a max_retries of 2 allows three attempts, if the deadline
        // does not end them first.
        if (retries >= limits.max_retries) return std::unexpected(CaseDomainError::busy());
        ++retries;
        const auto now = clock::now();
        if (now >= deadline) return std::unexpected(CaseDomainError::busy());
        // Never sleeps past the deadline. With 30 ms left and a max_backoff of 50 ms it sleeps 30
        // ms, and the check at the top of the loop then returns busy.
        std::this_thread::sleep_for(std::min<clock::duration>(deadline - now, limits.max_backoff));
    }
    // No match means either that the case has no revision row in this data space or that its
    // revision differs. The second query tells them apart, giving NotFound or a conflict that
    // names the current revision.
    if (!updated) {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT current_revision FROM case_domain_revisions "
                                            "WHERE case_file_id = ?1 AND data_space_id = ?2"),
                               db_err);
        QM_TRY_MAP(stmt.bind(1, case_id), db_err);
        QM_TRY_MAP(stmt.bind(2, data_space_id), db_err);
        if (!QM_TRY_MAP(stmt.step(), db_err)) return std::unexpected(CaseDomainError::not_found());
        return std::unexpected(CaseDomainError::conflict(expected_revision, stmt.column_int64(0)));
    }
    if (*returned != expected_revision + 1) {
        return std::unexpected(CaseDomainError::corrupt("revision CAS 返回了非预期 revision"));
    }
    // Logged only after the swap succeeded, so refused attempts leave no operation or audit row.
    // If the logging fails, the raised revision stays on the connection until the caller rolls
    // back.
    auto operation_id = QM_TRY(record_domain_operation(conn, data_space_id, case_id, principal_id, operation_kind,
                                                       timestamp, expected_revision, expected_revision + 1, record));
    return std::pair<int64_t, std::string>{expected_revision + 1, std::move(operation_id)};
}

}  // namespace qm::case_domain
