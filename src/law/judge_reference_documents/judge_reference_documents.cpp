/*
 * Looks up at most one live document for a case with a single SQL query, keyed by data space, case
 * and title prefix. One overload works on a connection the caller already holds, and the other
 * borrows one from the database and delegates to it.
 */
#include "law/judge_reference_documents/judge_reference_documents.h"

namespace qm::judge_reference_documents {

db::DbResult<std::optional<JudgeReferenceDocument>> find_judge_reference_document(db::Connection& conn,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view case_id) {
    // The prefix is bound and compared with instr, never as a LIKE pattern.
    auto stmt = QM_TRY(conn.query(
        "SELECT d.id, d.title FROM workbench_documents d JOIN workbench_workspaces w "
        "ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
        "WHERE d.data_space_id = ?1 AND w.scope_kind = 'case' AND w.case_id = ?2 "
        "AND w.archived_at IS NULL AND d.archived_at IS NULL AND instr(d.title, ?3) = 1 "
        "ORDER BY d.updated_at DESC, d.id DESC LIMIT 1",
        data_space_id, case_id, kJudgeReferenceTitlePrefix));
    // No row is a normal answer: the call succeeds with an empty optional, and only database
    // failures travel as errors.
    if (!QM_TRY(stmt.step())) return std::optional<JudgeReferenceDocument>();
    return std::optional<JudgeReferenceDocument>(
        JudgeReferenceDocument{QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1))});
}

db::DbResult<std::optional<JudgeReferenceDocument>> find_judge_reference_document(const db::V5Database& database,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view case_id) {
    // Kept in a local so the connection stays borrowed until the query has finished and its
    // strings are read.
    auto conn = QM_TRY(database.acquire());
    return find_judge_reference_document(conn.get(), data_space_id, case_id);
}

}  // namespace qm::judge_reference_documents
