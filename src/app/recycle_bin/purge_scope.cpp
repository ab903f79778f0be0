/*
 * Turns a frozen set of subject ids into the deletes of one purge and checks the result. Both
 * deletion lists are fixed SQL texts that find their rows through case_purge_workbench_scope, with
 * the authorization id bound to every placeholder. The scope therefore has to be filled before
 * either list runs and has to survive until the self-check has read it. run_list executes a list
 * in vector order and stops at the first error. finish_standalone_purge then counts leftovers,
 * removes the scope and authorization rows and checks foreign keys, all inside the caller's
 * transaction, which the caller must commit or abandon.
 */
#include "app/recycle_bin/purge_scope.h"

#include <algorithm>
#include <array>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"

namespace qm::recycle_bin {

namespace {

// The subject ids of one kind frozen under the authorization.
std::string in(std::string_view kind) {
    // The placeholder is a bare `?`, so each copy of this subquery in a statement takes a
    // parameter of its own, and execute_binding_each fills them all with the same id. The kind is
    // spliced in as text, so only fixed literals such as 'run' belong here.
    return "(SELECT subject_id FROM case_purge_workbench_scope WHERE authorization_id = ? AND subject_kind = '" +
           std::string(kind) + "')";
}
std::string del(std::string_view table, const std::string& where) {
    // The condition goes in without parentheses. The OR chains passed here work because nothing
    // follows them; an AND appended afterwards would bind to the last OR term only.
    return "DELETE FROM " + std::string(table) + " WHERE " + where;
}
// Column and kind are separate because a subject's own table is matched on `id` and its dependants
// on a column such as `run_id`. Each use adds one placeholder to the statement.
std::string col_in(std::string_view column, std::string_view kind) { return std::string(column) + " IN " + in(kind); }

// Remote tasks whose transport conversation lies in a frozen workspace.
std::string remote_tasks() {
    // Reads remote_task_queue and remote_transport_conversations, which the satellite list also
    // deletes, so a statement embedding this has to run before those two deletes.
    return "(SELECT id FROM remote_task_queue WHERE transport_conversation_mapping_id IN (SELECT id FROM "
           "remote_transport_conversations WHERE " +
           col_in("workspace_id", "workspace") + "))";
}

// Order matters where a condition looks through another table of the list. The event ledger goes
// while the deliveries and tasks it is matched through still exist, then the deliveries, the tasks
// and finally the transport conversations. Moving a later one up would leave the inner SELECT
// empty, and rows would stay behind without the delete reporting an error.
const std::vector<std::string>& satellite_statements() {
    // Built on first use and kept until the process ends. The text holds placeholders instead of
    // ids, so one list serves every authorization.
    static const std::vector<std::string> list = [] {
        // The ledger and delivery deletes each embed this twice, once for the direct task link and
        // once through a delivery, which gives each of them two placeholders.
        const std::string tasks = remote_tasks();
        return std::vector<std::string>{
            del("diligence_section_draft", col_in("document_id", "document")),
            del("diligence_report_document", col_in("document_id", "document")),
            del("assistant_memory_injection_turns", col_in("run_id", "run")),
            del("consultation_slow_line_jobs", col_in("conversation_id", "conversation") + " OR " +
                                                   col_in("session_id", "session") + " OR " + col_in("run_id", "run")),
            del("premium_device_markdown_artifacts", col_in("artifact_id", "artifact")),
            del("contract_task_workspaces", col_in("workspace_id", "workspace")),
            del("workbench_case_overview_confirmations", col_in("workspace_id", "workspace")),
            del("workbench_user_input_requests", col_in("workspace_id", "workspace")),
            del("workspace_folder_items", col_in("workspace_id", "workspace")),
            del("workspace_folders", col_in("workspace_id", "workspace")),
            del("remote_event_ledger", "remote_task_id IN " + tasks +
                                           " OR initial_delivery_id IN (SELECT id FROM feishu_delivery_outbox WHERE "
                                           "remote_task_id IN " +
                                           tasks + ")"),
            del("feishu_delivery_outbox", "remote_task_id IN " + tasks +
                                              " OR parent_delivery_id IN (SELECT id FROM feishu_delivery_outbox "
                                              "WHERE remote_task_id IN " +
                                              tasks + ")"),
            del("remote_task_queue", "transport_conversation_mapping_id IN (SELECT id FROM "
                                     "remote_transport_conversations WHERE " +
                                         col_in("workspace_id", "workspace") + ")"),
            del("remote_transport_conversations", col_in("workspace_id", "workspace")),
            del("case_courier_tracks", col_in("workspace_id", "workspace")),
            del("workbench_research_marks",
                col_in("conversation_id", "conversation") + " OR " + col_in("workspace_id", "workspace")),
            del("workbench_workspace_kinds", col_in("workspace_id", "workspace")),
            del("workbench_workspace_doc_types", col_in("workspace_id", "workspace")),
        };
    }();
    return list;
}

// Works from messages and run details up to the workspace row. Rows matched directly by a frozen
// id can be found at any point, since the list never touches the scope table. Rows matched through
// a parent cannot: control messages are partly found through workbench_control_operations, so they
// are deleted before it.
const std::vector<std::string>& workbench_statements() {
    static const std::vector<std::string> list = [] {
        // Cost and audit records are matched by invocation, so their run is looked up through
        // connector_invocations. Both deletes must stay ahead of the one that empties that table.
        const std::string invocations = "connector_invocation_id IN (SELECT id FROM connector_invocations WHERE " +
                                        col_in("run_id", "run") + ")";
        std::vector<std::string> l{
            del("workbench_control_messages",
                col_in("session_id", "session") +
                    " OR request_id IN (SELECT request_id FROM workbench_control_operations WHERE " +
                    col_in("workspace_id", "workspace") + ")"),
            del("workbench_user_message_quotes", col_in("session_id", "session")),
            del("workbench_control_operations", col_in("workspace_id", "workspace")),
            del("workbench_message_operations", col_in("workspace_id", "workspace")),
            del("agent_continuation_queue", col_in("session_id", "session")),
            del("case_overview_runtime_activity_steps", col_in("run_id", "run")),
            del("case_overview_runtime_activity", col_in("run_id", "run")),
            del("analysis_job_material_maps", col_in("session_id", "session") + " OR " + col_in("run_id", "run")),
            del("material_steward_write_receipts",
                col_in("writer_session_id", "session") + " OR " + col_in("writer_run_id", "run")),
            del("analysis_job_stage_sessions", col_in("session_id", "session")),
            del("analysis_job_assistant_sessions", col_in("session_id", "session")),
            del("material_analysis_staging", col_in("session_id", "session") + " OR " + col_in("run_id", "run")),
            del("run_skill_set_refs", col_in("run_id", "run")),
            del("connector_cost_records", invocations),
            del("connector_audit_events", invocations),
            del("agent_assistant_turn_citations", col_in("run_id", "run")),
            del("agent_assistant_turns", col_in("run_id", "run")),
            del("agent_session_messages", col_in("session_id", "session")),
            del("agent_tool_receipts", col_in("session_id", "session")),
            del("agent_session_artifact_refs", col_in("session_id", "session") + " OR " +
                                                   col_in("artifact_id", "artifact")),
            del("agent_session_compactions", col_in("session_id", "session")),
            del("legal_context_checkpoints", col_in("session_id", "session")),
            del("agent_session_snapshots", col_in("session_id", "session")),
            del("legal_context_checkpoint_heads", col_in("session_id", "session")),
            del("pi_session_projections", col_in("session_id", "session")),
            del("pi_protocol_event_receipts", col_in("session_id", "session")),
            del("connector_invocations", col_in("run_id", "run")),
            del("agent_run_events", col_in("run_id", "run")),
            del("agent_run_page_labels", col_in("run_id", "run")),
            del("agent_run_epochs", col_in("run_id", "run")),
            del("agent_runs", col_in("id", "run")),
            del("agent_sessions", col_in("id", "session")),
            del("workbench_conversation_sessions", col_in("conversation_id", "conversation")),
            del("workbench_conversations", col_in("id", "conversation")),
        };
        // These tables share one condition, hence the loop. Vector order is still execution order,
        // so they run after the conversations and before workbench_documents.
        for (const char* t : {"workbench_document_conflict_resolutions", "workbench_document_stale_save_operations",
                              "workbench_document_save_operations", "workbench_document_conflict_candidates"})
            l.push_back(del(t, col_in("document_id", "document")));
        l.push_back(del("case_overview_host_projection_receipts", col_in("workbench_document_id", "document")));
        l.push_back(del("case_overview_host_projection_contracts", col_in("workbench_document_id", "document")));
        // Found through the projection id, so this has to precede the delete of the projections
        // themselves; afterwards the inner SELECT would match nothing.
        l.push_back(del("case_overview_host_projection_rows",
                        "projection_id IN (SELECT id FROM case_overview_host_projections WHERE " +
                            col_in("workbench_document_id", "document") + ")"));
        l.push_back(del("case_overview_host_projections", col_in("workbench_document_id", "document")));
        for (const char* t : {"workbench_document_version_hashes", "workbench_document_versions",
                              "workbench_document_mirrors", "workbench_mirror_repair_jobs",
                              "material_workspace_documents"})
            l.push_back(del(t, col_in("document_id", "document")));
        // Parents follow their dependants here: documents after versions and mirrors, then
        // artifact versions ahead of artifacts.
        l.push_back(del("workbench_documents", col_in("id", "document")));
        l.push_back(del("workbench_artifact_versions", col_in("artifact_id", "artifact")));
        l.push_back(del("workbench_artifacts", col_in("id", "artifact")));
        for (const char* t : {"workspace_attachments", "court_delivery_confirmations", "workbench_audit_events"})
            l.push_back(del(t, col_in("workspace_id", "workspace")));
        // The workspace row goes last. Its id remains in the scope table, so the self-check can
        // still ask for it.
        l.push_back(del("workbench_workspaces", col_in("id", "workspace")));
        return l;
    }();
    return list;
}

std::expected<void, std::string> run_list(db::Connection& txn, std::string_view authorization_id,
                                          const std::vector<std::string>& list, std::string_view pragma_failure,
                                          std::string_view statement_failure) {
    // With this on, SQLite holds foreign key violations back until the commit, so a parent may
    // vanish before its child while the list runs. The setting lapses when the transaction ends,
    // which is why it is issued per run and not once per connection.
    if (auto deferred = txn.exec("PRAGMA defer_foreign_keys = ON"); !deferred)
        return std::unexpected(std::string(pragma_failure));
    // Deletes that ran before a failure stay in the open transaction, so the caller must not
    // commit after an error.
    for (const std::string& sql : list) {
        // The error joins prefix, SQL and database text with colons. The SQL shows `?` where the
        // authorization id was bound.
        if (auto done = execute_binding_each(txn, sql, authorization_id); !done)
            return std::unexpected(std::string(statement_failure) + ":" + sql + ":" + done.error().text());
    }
    return {};
}

// Yields a single row with two sums. The tables come from both deletion lists, so the numbers mean
// something only after both have run.
std::string standalone_orphan_query() {
    // The parentheses make each count a scalar that can be added up, and they keep an OR chain
    // inside its own count.
    auto count = [](std::string_view table, const std::string& where) {
        return "(SELECT count(*) FROM " + std::string(table) + " WHERE " + where + ")";
    };
    // Eleven counts with 12 placeholders, as the research marks are matched by conversation or
    // workspace. A mark matching both is still counted once.
    const std::string scoped =
        count("workbench_workspaces", col_in("id", "workspace")) + " + " +
        count("workbench_documents", col_in("id", "document")) + " + " +
        count("workbench_artifacts", col_in("id", "artifact")) + " + " +
        count("workbench_conversations", col_in("id", "conversation")) + " + " +
        count("agent_sessions", col_in("id", "session")) + " + " + count("agent_runs", col_in("id", "run")) + " + " +
        count("workspace_folders", col_in("workspace_id", "workspace")) + " + " +
        count("workspace_folder_items", col_in("workspace_id", "workspace")) + " + " +
        count("workbench_workspace_kinds", col_in("workspace_id", "workspace")) + " + " +
        count("workbench_workspace_doc_types", col_in("workspace_id", "workspace")) + " + " +
        count("workbench_research_marks",
              col_in("conversation_id", "conversation") + " OR " + col_in("workspace_id", "workspace"));
    // Four counts with 6 placeholders, three of them in consultation_slow_line_jobs, which brings
    // the whole query to 18.
    const std::string silent =
        count("assistant_memory_injection_turns", col_in("run_id", "run")) + " + " +
        count("contract_task_workspaces", col_in("workspace_id", "workspace")) + " + " +
        count("premium_device_markdown_artifacts", col_in("artifact_id", "artifact")) + " + " +
        count("consultation_slow_line_jobs", col_in("session_id", "session") + " OR " + col_in("run_id", "run") +
                                                 " OR " + col_in("conversation_id", "conversation"));
    return "SELECT " + scoped + ", " + silent;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    // The search resumes behind each hit, so matches do not overlap. `what` must not be empty, or
    // the position would never advance.
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

db::DbResult<int64_t> execute_binding_each(db::Connection& txn, std::string_view sql, std::string_view value) {
    auto st = QM_TRY(txn.prepare(sql));
    // Question marks are counted in the raw text, so the SQL must use bare `?` and have none
    // inside a string literal. A delete with three OR terms gives 3, and the value goes to
    // parameters 1, 2 and 3. A `?1` used twice would count as two although it is one parameter.
    const auto marks = static_cast<int>(std::count(sql.begin(), sql.end(), '?'));
    for (int i = 1; i <= marks; ++i) QM_TRY(st.bind(i, value));
    return st.run();
}

db::DbResult<int64_t> count_foreign_key_violations(db::Connection& txn) {
    // Without a table argument the check covers the whole database, so violating rows outside the
    // purge are counted too. COUNT gives a row even when there are none, so column 0 can be read
    // after one step.
    auto st = QM_TRY(txn.query("SELECT COUNT(*) FROM pragma_foreign_key_check"));
    QM_TRY(st.step_row());
    return st.column_int64(0);
}

std::expected<void, std::string> insert_purge_authorization(db::Connection& txn, std::string_view authorization_id,
                                                            std::string_view data_space_id,
                                                            std::string_view subject_id,
                                                            std::string_view subject_kind,
                                                            std::string_view principal_id) {
    // The subject id lands in case_file_id whatever its kind; for a standalone workspace that
    // column holds the workspace id and subject_kind tells the difference. Arguments follow the
    // placeholder numbers: with policy_version a literal, ?4 is the principal, ?5 the time and ?6
    // the kind.
    auto done = txn.execute("INSERT INTO case_purge_authorizations (authorization_id, data_space_id, case_file_id, "
                            "policy_version, principal_id, created_at, subject_kind) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6)",
                            authorization_id, data_space_id, subject_id, principal_id, core::now_rfc3339(),
                            subject_kind);
    if (!done) return std::unexpected(std::string("建立彻底删除授权失败"));
    return {};
}

std::expected<void, std::string> delete_workbench_satellite_rows(db::Connection& txn,
                                                                 std::string_view authorization_id) {
    return run_list(txn, authorization_id, satellite_statements(), "无法延期工作区外键检查", "工作台彻底删除失败");
}

std::expected<void, std::string> delete_case_workbench_rows(db::Connection& txn, std::string_view authorization_id) {
    return run_list(txn, authorization_id, workbench_statements(), "无法延期工作台外键检查", "案件工作台彻底删除失败");
}

// Call after both deletion lists and before the commit. Refused means a check ran and found
// something; Failed means a step could not be carried out. Several texts say the purge was undone,
// which holds only if the caller abandons the transaction on anything but Passed.
StandaloneFinish finish_standalone_purge(db::Connection& txn, std::string_view authorization_id,
                                         std::string_view operation) {
    using K = StandaloneFinish::Kind;
    static const std::string query = standalone_orphan_query();
    // Each `authorization_id = ?` contains exactly one `?`, so equal totals prove that no
    // placeholder expects another value. For the query as built both are 18.
    const std::size_t marks = occurrences(query, "?"), bound = occurrences(query, "authorization_id = ?");
    if (marks != bound) {
        // A query that binds something else than the authorization is a
        // mistake of this file, never an outcome of a purge.
        base::append_diagnostic_log_line("孤儿自检的每个 ? 都必须对应一次 authorization_id 绑定（占位 " +
                                         std::to_string(marks) + " 个、绑定点 " + std::to_string(bound) + " 个）");
        std::abort();
    }
    int64_t scoped = 0, silent = 0;
    {
        auto st = txn.prepare(query);
        // The counters start at 0, which would read as a pass, so this flag alone tells a real
        // result from a query that never delivered a row.
        bool read = false;
        if (st) {
            // After a failed bind the && skips the rest and the query is not stepped. SQLite
            // treats unbound parameters as NULL, which would match no scope rows and turn
            // leftovers into zeros.
            bool bound_all = true;
            for (int i = 1; i <= static_cast<int>(marks); ++i) bound_all = bound_all && st->bind(i, authorization_id);
            auto row = bound_all ? st->step() : db::DbResult<bool>(false);
            if (row && *row) {
                scoped = st->column_int64(0);
                silent = st->column_int64(1);
                read = true;
            }
        }
        if (!read) return {K::Failed, "彻底删除后无法执行孤儿自检"};
    }
    // Two folder items left behind give scoped 2 and silent 0, which is enough to refuse. The sums
    // are logged apart to show which group the rows belong to.
    if (scoped != 0 || silent != 0) {
        base::append_diagnostic_log_line("[deleted-items] operation=" + std::string(operation) +
                                         " status=failed reason_code=orphan_self_check_failed counts="
                                         "StandalonePurgeOrphanCounts { scoped_rows: " +
                                         std::to_string(scoped) + ", silent_orphan_rows: " + std::to_string(silent) +
                                         " }");
        return {K::Refused, "彻底删除后发现仍有关联数据残留，已撤销本次删除，什么都没有删掉"};
    }
    // The scope may go only now: the self-check selects through it, and with it empty every count
    // would be 0.
    if (!txn.execute("DELETE FROM case_purge_workbench_scope WHERE authorization_id = ?1", authorization_id))
        return {K::Failed, "清理工作台删除范围失败"};
    if (!txn.execute("DELETE FROM case_purge_authorizations WHERE authorization_id = ?1", authorization_id))
        return {K::Failed, "清理彻底删除授权失败"};
    // Placed after the scope and authorization rows are gone, so the check sees the state that
    // would be committed, including references to those two tables. A violation found here gives a
    // log line and a readable answer instead of a failing commit.
    auto violations = count_foreign_key_violations(txn);
    if (!violations) return {K::Failed, "彻底删除后无法完成数据完整性检查，已撤销本次删除，什么都没有删掉"};
    if (*violations != 0) {
        base::append_diagnostic_log_line("[deleted-items] operation=" + std::string(operation) +
                                         " status=failed reason_code=foreign_key_check_failed violations=" +
                                         std::to_string(*violations));
        return {K::Refused, "彻底删除后发现仍有数据互相关联，已撤销本次删除，什么都没有删掉"};
    }
    return {K::Passed, {}};
}

}  // namespace qm::recycle_bin
