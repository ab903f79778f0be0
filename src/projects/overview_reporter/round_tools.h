// The round's side of a headless run: the exit gate, the reporter's prompts
// and reading tools, the credential pin, and the round's tool box.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_run/credential_vault.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "models/connectors/frozen_view.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "projects/overview_report/overview_report.h"
#include "projects/overview_reporter/activity.h"
#include "projects/overview_reporter/reporter.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/sessions.h"

namespace qm::overview_reporter {

// One tool call of the agent, as the exit gate sees it.
struct ToolCallRecord {
    std::string tool;
    bool success = false;
    std::optional<std::string> error;
};

// What the exit gate reads of the round's front door once the agent stopped.
struct ExitGateRound {
    std::string assistant_id;
    bool incremental = false;
    bool has_staged_projection = false;
    std::optional<std::string> last_projection_rejection;
    size_t deep_read_count = 0;
    bool read_previous_report = false, read_change_set = false;
    size_t unread_must_read_items = 0;
    // Whether this round's write receipt exists already.
    std::function<std::expected<bool, std::string>()> receipt_exists;
    // Moves the staged report out, leaving the slot empty.
    std::function<std::optional<std::string>()> take_staged_report;
    // Commits a staged report durably.
    std::function<std::expected<void, std::string>(const std::string& markdown)> commit;
};

// None when a write call succeeded; otherwise why no report came of them.
std::optional<std::string> find_write_tool_failure(const std::vector<ToolCallRecord>& records);
std::expected<void, std::string> run_case_overview_exit_gate(ExitGateRound& round,
                                                             const std::vector<ToolCallRecord>& records);

std::string reporter_system_prompt(std::string_view assistant_id);
// The task the agent receives: the frozen catalog and the round's mode.
std::string reporter_opening_brief(const PreparedRound& round);
// The three general reading tools of the case.
host_tools::ToolSet reporter_reading_tools(const case_doc_tools::CaseRunToolScope& scope);

struct RunCredentialPin {
    std::string handle;
    int64_t revision = 0;
};
// A request that leases a stored credential must lease the pinned one
// (409 frozen_credential_authority_changed); an inline credential (the
// local endpoint's placeholder) is not a stored one.
std::expected<void, ReporterRunError> check_run_credential(const agent_run::RunCredential& credential,
                                                           const std::optional<RunCredentialPin>& pinned);

// The round's tools (the reading tools and the report store's write tool)
// with the front door's side of the exit gate and the receipt it commits.
struct ReporterToolBox {
    host_tools::ToolSet tools;
    // None: the gate counts successful reads from the tool calls alone.
    std::function<ExitGateRound()> exit_gate;
    // The receipt of this run's own write, read back by the run's whole
    // identity; none while there is none.
    std::function<std::expected<std::optional<overview_report::VerifiedReportReceipt>, std::string>()> receipt;
    // The run's binding (the identity its receipt must carry); a box built
    // by hand leaves it empty and the round's identity stands in.
    ReporterRuntimeBinding binding;
    // Called once when the run has ended, with whether it produced its receipt.
    std::function<void(bool succeeded)> finish;
    // Present: the run's activity is recorded for the case page.
    std::optional<ReporterActivityIdentity> activity;
    ActivityFrontDoorView activity_door;
    // The user-defined endpoint's base URL as the run's model check saw it,
    // for telling a provider's refusal (headless_run_failure).
    std::optional<std::string> custom_base_url;
    // The materials the round still has to read (reporter_pending_materials);
    // the run's turn budget is made of it.
    uint64_t pending_materials = 0;
    // Called just before the run starts: the run's binding, its
    // authorization and its frozen credential must still be the ones the
    // tools were built on; the error is the run's failure text. None:
    // nothing to check again.
    std::function<std::expected<void, std::string>()> recheck;
    // The round's capabilities as frozen over the workspace connector.
    std::optional<connectors::FrozenCapabilityView> frozen_capabilities;
    // The stored credential the job was admitted under; a run whose request
    // leases another one (or another revision) does not start.
    std::optional<RunCredentialPin> credential;
};

// A round's tools as the report store builds them: starts the round's
// durable run (running, a material-background run of the job), proves its
// authorization, opens the front door over the case's reading tools and
// binds the exit gate, the receipt and the run's close to it.
std::expected<ReporterToolBox, std::string> open_reporter_round_tools(std::shared_ptr<const db::V5Database> database,
                                                                      const base::V5Paths& paths,
                                                                      const analysis_worker::JobRunContext& run,
                                                                      const PreparedRound& round,
                                                                      const LiveModelCatalogLoader& live_catalog);

}  // namespace qm::overview_reporter
