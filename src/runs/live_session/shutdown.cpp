// The shutdown's share of the live runs: every running workbench run is
// cancelled through the hub, and the shutdown waits until they settled.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/cancel.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/shutdown.h"

namespace qm::live_session {

std::expected<std::vector<std::string>, std::string> list_running_workbench_runs(const db::V5Database& database) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // A workbench run is one whose session belongs to a conversation.
    auto st = conn->get().prepare(
        "SELECT r.id FROM agent_runs r WHERE r.state = 'running' AND EXISTS (SELECT 1 FROM "
        "workbench_conversation_sessions c WHERE c.session_id = r.session_id) ORDER BY r.id");
    if (!st) return std::unexpected(st.error().text());
    std::vector<std::string> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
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
    // Only runs whose cancel was taken are waited for: a run that no task of
    // this process drives can never settle here, and waiting on it would
    // only hold the shutdown until its time limit.
    std::set<std::string> awaited;
    for (const auto& run_id : *running) {
        if (hub->cancel(run_id)) awaited.insert(run_id);
        else base::append_diagnostic_log_line("[lifecycle] pi-runtime sidecars status=cancel_request_failed owner=workbench");
    }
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
