// The shutdown's share of the live runs: every running workbench run is
// cancelled through the hub, and the shutdown waits until they settled.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/shutdown.h"

namespace qm::live_session {

namespace {

// Runs of the independent agent, the legal-data look-ups of the knowledge
// base and the web recheck, and the materials' background analysis: no
// workbench conversation drives them.
constexpr std::string_view kNonWorkbenchKinds[] = {"material_background", "independent_pi", "web_recheck",
                                                   "kb_curate"};

// A run counts for the workbench unless its envelope names one of the
// kinds above; an envelope that cannot be read is the workbench's.
bool is_workbench_run(std::string_view envelope_json) {
    auto envelope = core::parse_json(envelope_json);
    if (!envelope || !envelope->is_object()) return true;
    const auto invocation = envelope->find("invocation");
    if (invocation == envelope->end() || !invocation->is_object()) return true;
    const auto kind = invocation->find("kind");
    if (kind == invocation->end() || !kind->is_string()) return true;
    return std::ranges::find(kNonWorkbenchKinds, kind->get_ref<const std::string&>()) == std::end(kNonWorkbenchKinds);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_running_workbench_runs(const db::V5Database& database) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = conn->get().prepare(
        "SELECT id, envelope_json FROM agent_runs WHERE state = 'running' ORDER BY created_at, id");
    if (!st) return std::unexpected(st.error().text());
    std::set<std::string> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        if (is_workbench_run(st->column_text(1))) out.insert(st->column_text(0));
    }
    return std::vector<std::string>(out.begin(), out.end());
}

std::expected<void, std::string> cancel_workbench_runs_on_shutdown(const db::V5Database* database,
                                                                   WorkbenchRunHub* hub,
                                                                   const core::CancelToken& cancel) {
    if (!database) return {};
    auto running = list_running_workbench_runs(*database);
    if (!running) return std::unexpected(std::string("active_agent_run_query_failed"));
    if (running->empty()) {
        base::append_diagnostic_log_line("[lifecycle] pi-runtime sidecars status=not_running");
        return {};
    }
    if (!hub) return std::unexpected(std::string("workbench_service_unavailable"));
    base::append_diagnostic_log_line(
        fmt::format("[lifecycle] pi-runtime sidecars status=cancelling owner=workbench count={}", running->size()));
    // A refused cancel is logged and the others are still asked. The wait
    // is for every run listed above, however its cancel went: one that no
    // task of this process drives settles when whatever drives it ends it,
    // or else the shutdown's own limit (the token) cuts the wait off.
    for (const auto& run_id : *running)
        if (!hub->cancel(run_id))
            base::append_diagnostic_log_line("[lifecycle] pi-runtime sidecars status=cancel_request_failed owner=workbench");
    const std::set<std::string> awaited(running->begin(), running->end());
    while (true) {
        auto now = list_running_workbench_runs(*database);
        if (!now) return std::unexpected(std::string("active_agent_run_query_failed"));
        const bool settled = std::none_of(now->begin(), now->end(), [&](const std::string& id) { return awaited.contains(id); });
        if (settled) {
            base::append_diagnostic_log_line(
                fmt::format("[lifecycle] pi-runtime sidecars status=settled owner=workbench count={}", running->size()));
            return {};
        }
        if (!core::sleep_for(std::chrono::milliseconds(50), cancel)) return std::unexpected(std::string("cancelled"));
    }
}

}  // namespace qm::live_session
