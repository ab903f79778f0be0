/*
 * Runs the database reads that settle who and what a criminal record concerns, and turns each miss
 * into an error for the caller. The queries are tied to the binding's data space, and those for
 * person and procedure also to its case, so an id from elsewhere is simply not found. Nothing is
 * written here: a person or procedure still to be created is only marked with a create flag. The
 * person must be resolved before the procedure, because the link check needs the person's id and
 * flag.
 */
#include "casework/criminal_stages/resolution.h"

#include "case/case_domain/live_party.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "law/local_kb/kb_paths.h"

namespace qm::criminal_stages {

namespace {

using core::Json;
using host_tools::HostToolError;

HostToolError db_failure(const db::DbError& e) { return criminal_db_failure(e.text()); }

// The statement bound and stepped once: true with a row.
template <typename... Args>
host_tools::ToolResult<bool> first_row(db::Statement& stmt, const Args&... args) {
    // Three outcomes stay apart: a database error is returned as an error, no match as false, and
    // a match as true with the statement left on its row for the caller to read.
    if (auto b = stmt.bind_all(args...); !b) return std::unexpected(db_failure(b.error()));
    auto row = stmt.step();
    if (!row) return std::unexpected(db_failure(row.error()));
    return *row;
}

}  // namespace

HostToolError criminal_db_failure(std::string_view text) {
    return HostToolError::internal("刑事写入数据库失败：" + std::string(text));
}

host_tools::ToolResult<ExecutionPrincipal> read_criminal_principal(db::Connection& conn,
                                                                   const CriminalWriteBinding& binding) {
    auto stmt = conn.prepare(
        "SELECT id,data_space_id,kind,installation_id,created_at FROM execution_principals WHERE id = ? AND "
        "data_space_id = ?");
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (!QM_TRY(first_row(*stmt, binding.principal_id, binding.data_space_id)))
        return std::unexpected(HostToolError::internal("当前执行主体不存在或跨 DataSpace"));
    // Filled by position, so the SELECT list and the struct's members must keep the same order.
    ExecutionPrincipal p{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                         stmt->column_text(4)};
    if (!core::is_uuid(p.id)) return std::unexpected(HostToolError::internal("执行主体 ID 损坏"));
    if (!core::is_uuid(p.data_space_id)) return std::unexpected(HostToolError::internal("DataSpace ID 损坏"));
    if (!core::parse_rfc3339(p.created_at)) return std::unexpected(HostToolError::internal("执行主体时间损坏"));
    return p;
}

// The inner join also refuses a case without a revision row, under the same message as an absent
// or archived one. The number returned becomes the revision that the later patch expects.
host_tools::ToolResult<int64_t> read_criminal_case_revision(db::Connection& conn, const CriminalWriteBinding& binding) {
    auto stmt = conn.prepare(
        "SELECT r.current_revision, c.scenario FROM case_files c JOIN case_domain_revisions r "
        "ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id "
        "WHERE c.id = ? AND c.data_space_id = ? AND c.archived_at IS NULL");
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (!QM_TRY(first_row(*stmt, binding.case_file_id, binding.data_space_id)))
        return std::unexpected(HostToolError::internal("案件不存在或已归档"));
    if (stmt->column_text(1) != "criminal")
        return std::unexpected(HostToolError::internal("刑事写入只允许 Criminal scenario"));
    return stmt->column_int64(0);
}

// A given id settles the matter and the name is not looked at. Without an id, success is possible
// only when no natural person of the case matches and creation is allowed.
host_tools::ToolResult<ResolvedPerson> resolve_criminal_person(db::Connection& conn,
                                                               const CriminalWriteBinding& binding,
                                                               const std::optional<std::string>& person_id,
                                                               const std::optional<std::string>& subject_name,
                                                               bool allow_bootstrap) {
    if (person_id) {
        auto stmt = conn.prepare(
            "SELECT id,display_name FROM party_entities WHERE id = ? AND data_space_id = ? AND case_file_id = ? AND "
            "entity_kind = 'natural_person'");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        if (!QM_TRY(first_row(*stmt, *person_id, binding.data_space_id, binding.case_file_id)))
            return std::unexpected(HostToolError::internal("subjectPartyEntityId 未命中本案自然人"));
        return ResolvedPerson{stmt->column_text(0), stmt->column_text(1), false};
    }
    if (!subject_name) return std::unexpected(HostToolError::invalid_arguments("缺少人员"));
    // Stored names are collapsed in the same way, which is why the comparison is made here and not
    // in SQL: " 张  三 " becomes "张 三" and matches that stored name, while "张三" stays a different
    // one.
    const std::string wanted = local_kb::collapse_whitespace(*subject_name);
    auto stmt = conn.prepare(
        "SELECT id,display_name FROM party_entities WHERE data_space_id = ? AND case_file_id = ? AND "
        "entity_kind = 'natural_person' ORDER BY id");
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto b = stmt->bind_all(binding.data_space_id, binding.case_file_id); !b)
        return std::unexpected(db_failure(b.error()));
    Json matches = Json::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) break;
        if (local_kb::collapse_whitespace(stmt->column_text(1)) == wanted)
            matches.push_back(Json{{"displayName", stmt->column_text(1)}, {"id", stmt->column_text(0)}});
    }
    // Even a single hit is refused whatever `allow_bootstrap` says, since a namesake need not be
    // the same person.
    if (matches.size() == 1)
        return std::unexpected(
            HostToolError::internal("姓名命中既有人员，必须先让用户确认稳定 ID：" + matches[0].dump()));
    if (matches.size() > 1)
        return std::unexpected(HostToolError::internal("同名人员不唯一，请选择稳定 ID 或明确新建：" + matches.dump()));
    if (!allow_bootstrap) return std::unexpected(HostToolError::internal("当前动作不允许自举人员"));
    // The id stays empty until resolve_criminal_write_target derives it from the confirmation. The
    // collapsed name becomes the display name.
    return ResolvedPerson{"", wanted, true};
}

// Reuse needs exactly one live link between this person and the procedure; links of other parties
// are not counted. A wrong id, domain or stage is an error even when creation is allowed, whereas
// a missing or repeated link leads to a new procedure.
host_tools::ToolResult<ResolvedProcedure> resolve_criminal_procedure(
    db::Connection& conn, const CriminalWriteBinding& binding, const ResolvedPerson& person,
    const std::optional<std::string>& procedure_id, std::optional<CriminalProcedureStage> stage,
    bool allow_bootstrap) {
    ResolvedProcedure out;
    out.stage = stage;
    if (procedure_id) {
        auto stmt = conn.prepare(
            "SELECT id,domain,procedure_type_id FROM procedures WHERE id = ? AND data_space_id = ? AND "
            "case_file_id = ?");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        if (!QM_TRY(first_row(*stmt, *procedure_id, binding.data_space_id, binding.case_file_id)))
            return std::unexpected(HostToolError::internal("procedureId 未命中本案 Procedure"));
        if (stmt->column_text(1) != "criminal")
            return std::unexpected(HostToolError::internal("Procedure 不是刑事程序"));
        const CriminalProcedureStage existing = QM_TRY(criminal_stage_from_procedure_type(stmt->column_text(2)));
        if (stage && *stage != existing)
            return std::unexpected(HostToolError::invalid_arguments("procedureStage 与稳定 Procedure 冲突"));
        // Set before the link check, so that a new procedure takes over the stage of the one
        // given.
        out.stage = existing;
        if (!person.create) {
            auto count = conn.prepare(
                "SELECT COUNT(*) FROM procedure_parties pp WHERE pp.data_space_id = ? AND pp.case_file_id = ? AND "
                "pp.procedure_id = ? AND pp.party_entity_id = ? AND " +
                case_domain::procedure_party_is_live_sql("pp"));
            if (!count) return std::unexpected(db_failure(count.error()));
            // The boolean is dropped because COUNT(*) without grouping yields a row even when
            // nothing matches; only a database error matters here.
            QM_TRY(first_row(*count, binding.data_space_id, binding.case_file_id, *procedure_id, person.id));
            // A count of 0 or 2 falls through to creation, and the given id is then not handed on.
            if (count->column_int64(0) == 1) {
                out.id = *procedure_id;
                return out;
            }
        }
    }
    // No procedure, a person to create, or no single link: a new procedure
    // that names the person is needed.
    if (!allow_bootstrap) return std::unexpected(HostToolError::internal("当前动作要求既有 ProcedureParty 关联"));
    out.create = true;
    return out;
}

}  // namespace qm::criminal_stages
