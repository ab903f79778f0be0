// The procedure promoted hearings belong to: the case's in-progress one, its
// live procedure of the default kind, or a default procedure made for a case
// that has neither (first-instance civil; enforcement for an enforcement case);
// either way marked active, and the case given a focus when it never had one.
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {

namespace {

// The kind of procedure a case is given when it has none: an enforcement case
// is in enforcement, never in a first-instance trial.
struct DefaultProcedureKind {
    std::string_view type_id, domain;
};

db::DbResult<DefaultProcedureKind> default_procedure_kind(db::Connection& conn, std::string_view case_file_id,
                                                          std::string_view data_space_id) {
    auto stmt = QM_TRY(conn.query("SELECT coalesce(primary_classification, '') FROM case_files WHERE id = ? AND "
                                  "data_space_id = ?",
                                  case_file_id, data_space_id));
    if (QM_TRY(stmt.step()) && stmt.column_text(0) == "enforcement")
        return DefaultProcedureKind{"enforcement", "enforcement"};
    return DefaultProcedureKind{"trial_first", "civil"};
}

}  // namespace

db::DbResult<std::optional<std::string>> find_hearing_procedure(db::Connection& conn, std::string_view case_file_id,
                                                                std::string_view data_space_id) {
    // The in-progress procedure first; else a live one of the default kind
    // whose course is not yet known, such as the one confirming the parties
    // writes: it is the procedure the default would duplicate.
    const DefaultProcedureKind kind = QM_TRY(default_procedure_kind(conn, case_file_id, data_space_id));
    auto stmt = QM_TRY(conn.query(
        "SELECT id FROM procedures p WHERE case_file_id = ? AND data_space_id = ? AND (lifecycle_state = 'in_progress' "
        "OR (procedure_type_id = ? AND domain = ? AND lifecycle_state IN ('unknown', 'candidate') "
        "AND coalesce((SELECT s.state FROM domain_object_status_events s WHERE s.data_space_id = p.data_space_id AND "
        "s.case_file_id = p.case_file_id AND s.object_type = 'procedure' AND s.object_id = p.id ORDER BY "
        "s.result_revision DESC, s.created_at DESC, s.id DESC LIMIT 1), 'active') = 'active')) "
        "ORDER BY lifecycle_state = 'in_progress' DESC, sequence DESC, created_at DESC LIMIT 1",
        case_file_id, data_space_id, kind.type_id, kind.domain));
    if (!QM_TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
}

db::DbResult<void> ensure_procedure_active_and_focused(db::Connection& conn, std::string_view data_space_id,
                                                       std::string_view case_file_id, std::string_view procedure_id,
                                                       std::string_view operation_id, int64_t result_revision,
                                                       std::string_view created_at) {
    bool active = false;
    {
        auto stmt = QM_TRY(conn.query("SELECT state FROM domain_object_status_events WHERE data_space_id = ? AND "
                                      "case_file_id = ? AND object_type = 'procedure' AND object_id = ? ORDER BY "
                                      "result_revision DESC, created_at DESC, id DESC LIMIT 1",
                                      data_space_id, case_file_id, procedure_id));
        if (QM_TRY(stmt.step())) active = stmt.column_text(0) == "active";
    }
    if (!active)
        QM_TRY(conn.execute("INSERT INTO domain_object_status_events(id, data_space_id, case_file_id, object_type, "
                            "object_id, state, operation_id, result_revision, created_at) VALUES(?, ?, ?, 'procedure', ?, "
                            "'active', ?, ?, ?)",
                            core::new_uuid_v4(), data_space_id, case_file_id, procedure_id, operation_id,
                            result_revision, created_at));
    int64_t focus_count = 0;
    {
        auto stmt = QM_TRY(conn.query("SELECT COUNT(*) FROM case_focus_events WHERE data_space_id = ? AND case_file_id = ?",
                                      data_space_id, case_file_id));
        QM_TRY(stmt.step_row());
        focus_count = stmt.column_int64(0);
    }
    if (focus_count == 0)
        QM_TRY(conn.execute("INSERT INTO case_focus_events(id, data_space_id, case_file_id, procedure_id, operation_id, "
                            "result_revision, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
                            core::new_uuid_v4(), data_space_id, case_file_id, procedure_id, operation_id,
                            result_revision, created_at));
    return {};
}

namespace {

// The creation road. Its failures are the caller's to report, not to end the
// promotion with; they run under a savepoint so that a half-made procedure
// (inserted, but not marked active) does not stay behind. It gives the made
// procedure's id and the name of its kind.
std::expected<std::pair<std::string, std::string_view>, std::string> create_default_procedure(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id, std::string_view operation_id,
    int64_t result_revision, std::string_view now) {
    const std::string id = fmt::format("system-procedure:{}", case_file_id);
    auto kind = default_procedure_kind(conn, case_file_id, data_space_id);
    if (!kind) return std::unexpected(kind.error().text());
    auto inserted = conn.execute(
        "INSERT OR IGNORE INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, legacy_level_raw, "
        "sequence, case_number_raw, authority, authority_type, filed_at, result_summary, note, legacy_is_current, "
        "lifecycle_state, work_attribution, assertion_status, origin, user_locked, confirmed_by_principal_id, "
        "created_operation_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, NULL, 1, NULL, NULL, "
        "NULL, NULL, NULL, NULL, 0, 'in_progress', 'firm_handled', 'observed', 'ai', 0, NULL, ?, ?, ?)",
        id, data_space_id, case_file_id, kind->type_id, kind->domain, operation_id, now, now);
    if (!inserted) return std::unexpected(inserted.error().text());
    auto found = find_hearing_procedure(conn, case_file_id, data_space_id);
    if (!found) return std::unexpected(found.error().text());
    if (!*found) return std::unexpected(std::string("未能创建默认 in_progress procedure"));
    auto marked = ensure_procedure_active_and_focused(conn, data_space_id, case_file_id, id, operation_id,
                                                      result_revision, now);
    if (!marked) return std::unexpected(marked.error().text());
    return std::pair<std::string, std::string_view>{id, kind->type_id == "enforcement" ? "执行" : "一审"};
}

}  // namespace

db::DbResult<HearingProcedure> ensure_hearing_procedure(db::Connection& conn, std::string_view data_space_id,
                                                        std::string_view case_file_id, std::string_view operation_id,
                                                        int64_t result_revision, std::string_view now) {
    if (auto found = QM_TRY(find_hearing_procedure(conn, case_file_id, data_space_id))) {
        QM_TRY(ensure_procedure_active_and_focused(conn, data_space_id, case_file_id, *found, operation_id,
                                                   result_revision, now));
        return HearingProcedure{std::move(*found), {}};
    }
    QM_TRY(conn.exec("SAVEPOINT timeline_promote_procedure"));
    auto created = create_default_procedure(conn, data_space_id, case_file_id, operation_id, result_revision, now);
    if (!created) {
        QM_TRY(conn.exec("ROLLBACK TO timeline_promote_procedure"));
        QM_TRY(conn.exec("RELEASE timeline_promote_procedure"));
        return HearingProcedure{std::nullopt, created.error()};
    }
    QM_TRY(conn.exec("RELEASE timeline_promote_procedure"));
    base::append_diagnostic_log_line(fmt::format(
        "[timeline_promote] case {} 无 in_progress procedure，已自动创建默认{} procedure {}", case_file_id,
        created->second, created->first));
    return HearingProcedure{std::move(created->first), {}};
}

}  // namespace qm::timeline_promotion
