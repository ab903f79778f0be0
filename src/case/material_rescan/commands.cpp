/*
 * Registers two asynchronous commands, one that rescans a case's material folder and one that
 * shows it in the file manager. Both take the case id from the call and the database from managed
 * state, then hand the work to the module's functions. The rescan also writes a diagnostic line
 * before the work and another after it, whether it succeeded or not, with wording kept apart from
 * the JSON answer.
 */
#include <chrono>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_rescan/material_rescan.h"

namespace qm::material_rescan {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

// A partial scan is logged as degraded. Complete, legacy_bootstrap and unrecognised values fall
// through to ok.
std::string_view log_word(std::string_view completeness) {
    if (completeness == "partial") return "degraded";
    if (completeness == "failed") return "failed";
    return "ok";
}

std::string_view status_log_text(CaseMaterialRescanStatus s) {
    switch (s) {
        case CaseMaterialRescanStatus::rescanned: return "Rescanned";
        case CaseMaterialRescanStatus::unchanged: return "Unchanged";
        case CaseMaterialRescanStatus::throttled: return "Throttled";
    }
    return "Rescanned";
}

// An unrecognised completeness is logged as Complete too, so a new value needs its own branch here
// and a decision in log_word.
std::string_view completeness_log_text(std::string_view c) {
    if (c == "partial") return "Partial";
    if (c == "failed") return "Failed";
    if (c == "legacy_bootstrap") return "LegacyBootstrap";
    return "Complete";
}

}  // namespace

void register_material_rescan_commands(CommandTable& table) {
    table.add_async("rescan_case_material_root_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space is resolved through the database's pool, not taken from the command's
        // arguments.
        auto ds = db::resolve_host_data_space(database->pool());
        if (!ds) return CommandAnswer::failure(std::move(ds.error()));
        base::append_diagnostic_log_line("[rescan] begin case=" + case_id);
        // The steady clock keeps the elapsed time unaffected by changes to the system time.
        const auto started = std::chrono::steady_clock::now();
        auto outcome = rescan_case_material_root(*database, *ds, case_id, kCommandThrottleWindow);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (!outcome) {
            // The error is formatted into the log before it is moved into the answer; after the
            // move its text could be gone.
            base::append_diagnostic_log_line(
                fmt::format("[rescan] failed case={} elapsed_ms={} reason={}", case_id, elapsed, outcome.error()));
            return CommandAnswer::failure(std::move(outcome.error()));
        }
        const auto& o = *outcome;
        // A rescan that returned an outcome can still have completeness failed, and this line then
        // begins with failed as well. It can be told from the error line above by its status and
        // counts in place of a reason.
        base::append_diagnostic_log_line(fmt::format(
            "[rescan] {} case={} status={} gen={} completeness={} added={} missing={} modified={} moved={} "
            "elapsed_ms={} warning_codes={}",
            log_word(o.scan_completeness), case_id, status_log_text(o.status), o.scan_generation,
            completeness_log_text(o.scan_completeness), o.added_count, o.missing_count, o.modified_count,
            o.moved_count, elapsed, fmt::join(o.warning_codes, ",")));
        return CommandAnswer(serialize_rescan_outcome(o));
    });
    table.add_async("reveal_case_material_root_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const MaterialRootRevealer* revealer = call.managed_state().get<MaterialRootRevealer>();
        // Without a registered revealer an empty function is passed on, which leaves that case to
        // reveal_case_material_root.
        auto shown = reveal_case_material_root(*database, case_id, revealer ? revealer->reveal : FileManagerReveal{});
        if (!shown) return CommandAnswer::failure(std::move(shown.error()));
        return CommandAnswer(core::Json(nullptr));
    });
}

}  // namespace qm::material_rescan
