// Claiming and settling the execution lead confirmation of an answer.
#include "runs/workbench_messages/lead_confirmation.h"

#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"

namespace qm::workbench_messages {
namespace {

// Moves a candidate confirmation through its states as an answer is sent, with a receipt row
// linking the two steps. Claiming finds one fitting pending confirmation, sets it to claimed and
// inserts a pending receipt that carries the answer's request id. Settling is given no
// confirmation id: it reaches the claimed rows through the receipts with that request id, so it
// needs the same id and data space the claim used. Database errors are returned with a sentence
// for the step that failed.
std::unexpected<LeadConfirmationError> failed(std::string_view message, const db::DbError& cause) {
    return std::unexpected(LeadConfirmationError{std::string(message), cause});
}

}  // namespace

std::string LeadConfirmationError::log_line() const {
    return "[execution-lead] confirmation step failed: " + message + " detail=" + cause.text();
}

// The select joins on a question already claimed under request_id at pending_revision, so the
// question has to be claimed before this call. False means that no receipt was written, either
// because nothing fitted or because the update moved no row; an error means that a database call
// failed.
LeadConfirmationResult<bool> claim_lead_confirmation(db::Connection& conn, std::string_view space,
                                                     std::string_view pending_request_id,
                                                     std::int64_t pending_revision, std::string_view request_id,
                                                     std::string_view principal_id, std::string_view answer_sha256) {
    // Declared outside the block so that the id outlives the query result, which is gone before
    // the update runs.
    std::string id;
    {
        // The confirmation must still describe the lead run and the deferred,
        // confirmed candidate it was asked about, the question must be the
        // one this answer has just claimed, and no receipt of it may still be
        // open (one open receipt per confirmation).
        auto found = conn.query(
            "SELECT c.id FROM execution_lead_candidate_confirmations c "
            "JOIN workbench_user_input_requests q ON q.request_id = c.user_input_request_id "
            "AND q.data_space_id = c.data_space_id AND q.state = 'claimed' AND q.revision = ?3 "
            "AND q.answer_operation_request_id = ?4 "
            "JOIN execution_lead_research_runs r ON r.id = c.lead_run_id AND r.data_space_id = c.data_space_id "
            "AND r.case_file_id = c.case_file_id AND r.workspace_id = c.workspace_id "
            "AND r.source_session_id = c.source_session_id AND r.source_agent_run_id = c.source_agent_run_id "
            "AND r.principal_id = c.principal_id AND r.revision = c.lead_run_revision "
            "JOIN execution_lead_research_subjects s ON s.id = c.candidate_id AND s.run_id = c.lead_run_id "
            "AND s.data_space_id = c.data_space_id AND s.case_file_id = c.case_file_id "
            "AND s.expansion_state = 'deferred' AND s.identity_state = 'confirmed' AND s.depth IN (1, 2) "
            "AND s.external_entity_id IS NOT NULL "
            "WHERE c.data_space_id = ?1 AND c.user_input_request_id = ?2 AND c.user_input_request_revision = ?3 "
            "AND c.state = 'pending' AND c.principal_id = ?5 AND c.selected_answer_sha256 = ?6 "
            "AND NOT EXISTS (SELECT 1 FROM execution_lead_candidate_receipts x WHERE x.data_space_id = c.data_space_id "
            "AND x.confirmation_id = c.id AND x.state <> 'invalidated') "
            "ORDER BY c.created_at, c.id LIMIT 1",
            space, pending_request_id, pending_revision, request_id, principal_id, answer_sha256);
        if (!found) return failed("读取已选择执行线索候选失败", found.error());
        auto row = found->step();
        if (!row) return failed("读取已选择执行线索候选失败", row.error());
        // No row is an ordinary answer, and nothing has been written yet. If several confirmations
        // fit, the oldest is taken and ties go by id: of a1 and b2 created at the same instant, a1
        // is claimed.
        if (!*row) return false;
        id = found->column_text(0);
    }
    const std::string now = core::now_rfc3339();
    // Tests for pending again because the row may have changed since the select; a row that has
    // moved on is not matched, and the count is then 0.
    auto claimed = conn.execute(
        "UPDATE execution_lead_candidate_confirmations SET state = 'claimed', updated_at = ?1 "
        "WHERE id = ?2 AND data_space_id = ?3 AND state = 'pending'",
        now, id, space);
    if (!claimed) return failed("锁定执行线索候选确认失败", claimed.error());
    if (*claimed != 1) return false;
    // Copies the binding columns from the confirmation row itself, so the receipt agrees with it.
    // The select requires state claimed, so this must follow the update: run earlier, it would
    // find no row and insert nothing.
    auto receipt = conn.execute(
        "INSERT INTO execution_lead_candidate_receipts (id, data_space_id, case_file_id, workspace_id, "
        "source_session_id, source_agent_run_id, lead_run_id, candidate_id, lead_run_revision, principal_id, "
        "confirmation_id, answer_operation_request_id, state, created_at, consumed_at, invalidated_at) "
        "SELECT ?1, data_space_id, case_file_id, workspace_id, source_session_id, source_agent_run_id, lead_run_id, "
        "candidate_id, lead_run_revision, principal_id, id, ?2, 'pending', ?3, NULL, NULL "
        "FROM execution_lead_candidate_confirmations WHERE id = ?4 AND data_space_id = ?5 AND state = 'claimed'",
        core::new_uuid_v4(), request_id, now, id, space);
    if (!receipt) return failed("签发执行线索一次性 receipt 失败", receipt.error());
    return true;
}

LeadConfirmationResult<void> finish_lead_confirmation_receipts(db::Connection& conn, std::string_view space,
                                                               std::string_view request_id, bool accepted) {
    const std::string now = core::now_rfc3339();
    if (accepted) {
        // Only the confirmation moves here. Its receipt stays pending, so the claim's NOT EXISTS
        // test still counts it as open.
        auto confirmed = conn.execute(
            "UPDATE execution_lead_candidate_confirmations SET state = 'confirmed', updated_at = ?1 "
            "WHERE data_space_id = ?2 AND state = 'claimed' AND id IN (SELECT confirmation_id FROM "
            "execution_lead_candidate_receipts WHERE data_space_id = ?2 AND answer_operation_request_id = ?3 "
            "AND state = 'pending')",
            now, space, request_id);
        if (!confirmed) return failed("确认执行线索 receipt 失败", confirmed.error());
        return {};
    }
    // Receipts go first because the next update finds its confirmations through receipts already
    // invalidated. An invalidated receipt no longer counts as open, so a later answer can claim
    // the confirmation again.
    auto invalidated = conn.execute(
        "UPDATE execution_lead_candidate_receipts SET state = 'invalidated', invalidated_at = ?1 "
        "WHERE data_space_id = ?2 AND answer_operation_request_id = ?3 AND state = 'pending'",
        now, space, request_id);
    if (!invalidated) return failed("撤销执行线索 receipt 失败", invalidated.error());
    auto released = conn.execute(
        "UPDATE execution_lead_candidate_confirmations SET state = 'pending', updated_at = ?1 "
        "WHERE data_space_id = ?2 AND state = 'claimed' AND id IN (SELECT confirmation_id FROM "
        "execution_lead_candidate_receipts WHERE data_space_id = ?2 AND answer_operation_request_id = ?3 "
        "AND state = 'invalidated')",
        now, space, request_id);
    if (!released) return failed("恢复执行线索候选确认失败", released.error());
    return {};
}

}  // namespace qm::workbench_messages
