/*
 * Builds the set of callbacks through which the execution workspace reads a case, and hands the
 * same set to the report ports. The callbacks keep no database: those that need one receive it
 * with each call. The ones that can report a failure write its detail to the diagnostic log and
 * answer PersistenceFailed, so the caller learns that a read failed but not why.
 */
#include "app/app/execution_workspace_wiring.h"
#include "desks/practice_tools/practice_tools.h"

#include "foundation/base/diagnostic_log.h"
#include "enforcement/enforcement_lookup/candidates.h"
#include "desks/execution_deadline_sync/execution_deadline_sync.h"
#include "enforcement/execution_ledgers/ledger_reads.h"
#include "enforcement/execution_report/execution_ports.h"
#include "assembly/run_contract/workbench_tool_lists.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::app {

namespace {

using execution_workspace::ExecutionWorkspaceError;
using core::Json;

// The error text goes to the log alone, where `what` tells the reads apart, as in
// "[execution-workspace] repayments read failed: ...". The returned error carries just the kind.
std::unexpected<ExecutionWorkspaceError> persistence_failed(std::string_view what, const std::string& error) {
    base::append_diagnostic_log_line("[execution-workspace] " + std::string(what) + " read failed: " + error);
    return std::unexpected(ExecutionWorkspaceError{ExecutionWorkspaceError::Kind::PersistenceFailed});
}

// One ledger's rows as the view lists them, read on one pooled connection.
template <class Read, class ToJson>
execution_workspace::ExecutionLedgerReads::List ledger_list(std::string_view what, Read read, ToJson to_json) {
    // The returned function outlives this call, so it captures by copy. `what` is still only a
    // view: pass a string literal or other text that lives as long as the function.
    return [what, read, to_json](const db::V5Database& database, std::string_view space,
                                 std::string_view case_id) -> std::expected<Json, ExecutionWorkspaceError> {
        // The connection stays checked out until the list is built. Failing to get one is logged
        // under the same label as a failing query.
        auto conn = database.acquire();
        if (!conn) return persistence_failed(what, conn.error().text());
        auto rows = read(conn->get(), space, case_id);
        if (!rows) return persistence_failed(what, rows.error().text());
        // Starts as an array, not a default null value: a case without rows must answer [], and
        // the array reference taken next needs an array to refer to.
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(rows->size());
        // The rows are not needed after this: their texts move into the list.
        for (auto& row : *rows) out.push_back(to_json(std::move(row)));
        return out;
    };
}

}  // namespace

// The repayment, progress and work-record ledgers, the deadlines kept as
// reminders and the registration gate, each from the module that keeps it.
execution_workspace::ExecutionLedgerReads execution_ledger_reads() {
    namespace el = execution_ledgers;
    execution_workspace::ExecutionLedgerReads reads;
    reads.repayments = ledger_list("repayments", el::list_execution_repayments, el::execution_repayment_json);
    reads.work_records = ledger_list("work records", el::list_execution_work_records, el::execution_work_record_json);
    reads.progress_events =
        ledger_list("progress", el::list_execution_progress_events, el::execution_progress_event_json);
    // Does not fit ledger_list, because the loader takes the database itself and the day to count
    // from. Loading also writes: it keeps reminder rows for the deadlines, so showing the
    // workspace can change the database.
    reads.upcoming_deadlines = [](const db::V5Database& database, std::string_view space, std::string_view case_id,
                                  std::string_view today) -> std::expected<Json, ExecutionWorkspaceError> {
        auto listed = execution_deadline_sync::load_execution_workspace_deadlines(database, space, case_id, today);
        if (!listed) return persistence_failed("deadlines", listed.error().text());
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(listed->size());
        for (auto& d : *listed) out.push_back(execution_deadline_sync::execution_deadline_json(std::move(d)));
        return out;
    };
    // Takes neither database nor case, so the notes cannot differ between cases and there is no
    // read error to pass on.
    reads.deadline_rule_notes = [] {
        Json out = Json::array();
        for (const auto& note : el::execution_deadline_rule_notes()) out.push_back(el::deadline_rule_note_json(note));
        return out;
    };
    reads.registration_readiness = [](const db::V5Database& database, std::string_view space, std::string_view case_id)
        -> std::expected<workbench_messages::RegistrationReadiness, ExecutionWorkspaceError> {
        auto ready = workbench_messages::execution_registration_readiness(database, space, case_id);
        // This module's error is already plain text, so it is logged without the text() call the
        // other reads need.
        if (!ready) return persistence_failed("registration gate", ready.error());
        return std::move(*ready);
    };
    reads.lookup_candidates = [](const db::V5Database& database, std::string_view space, std::string_view case_id) {
        // The candidate sources take a shared owner, while the caller lends only a reference. A
        // copy of the database object is therefore put under shared ownership, and the listing
        // below uses that same object.
        auto shared = std::make_shared<const db::V5Database>(database);
        const auto list = enforcement_lookup::list_lookup_candidates(
            *shared, space, case_id, practice_tools::person_lookup_candidate_sources(shared));
        // No error branch here: the list's note travels in the JSON and can say why there are no
        // candidates.
        Json out = enforcement_lookup::lookup_candidate_list_json(list, list.note);
        // The rules for the agent are not the page's.
        out.erase("model_contract");
        return out;
    };
    return reads;
}

// Both arguments are taken by value and moved on, so a caller that still needs its own database or
// paths passes copies.
execution_report::ExecutionWorkspacePorts execution_workspace_ports(db::V5Database database, base::V5Paths paths) {
    return execution_report::execution_page_ports(std::move(database), std::move(paths), execution_ledger_reads());
}

}  // namespace qm::app
