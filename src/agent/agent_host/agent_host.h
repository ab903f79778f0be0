// The run loop's interfaces over the program's own pieces: the runtime
// process of the launcher, the credential audit trail, the run trace file,
// the host tool catalog with its chat hooks, and the store's side of
// compaction and sub-agent delegation.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/credential_vault.h"
#include "agent/agent_run/events.h"
#include "agent/agent_run/host_tool_calls.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_run/runtime_process.h"
#include "agent/agent_run/store_ports.h"
#include "agent/agent_run/trace.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/run_credentials.h"
#include "agent/agent_runtime/runtime_process.h"
#include "agent/agent_runtime/trace.h"
#include "agent/agent_store/session_projection.h"
#include "agent/agent_tools/chat_hooks.h"
#include "agent/agent_tools/dispatcher.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_host {

using core::Json;

// ---------------------------------------------------------------- the process

// The loop's process over a started runtime process.
std::unique_ptr<agent_run::RuntimeProcess> wrap_runtime_process(agent_runtime::RuntimeProcess process);

// Starts each run's process as the launcher does (its runtime variables,
// the proxy and the parent pid, the standard-error tail redacting
// `secrets`), with the program, arguments and environment the loop asks for.
class LauncherRuntimeStarter final : public agent_run::RuntimeStarter {
public:
    explicit LauncherRuntimeStarter(std::vector<std::string> secrets = {}) : secrets_(std::move(secrets)) {}
    std::expected<std::unique_ptr<agent_run::RuntimeProcess>, std::string> start(
        const agent_run::RuntimeLaunch& launch) override;

private:
    std::vector<std::string> secrets_;
};

// The loop's launch of a prepared run: the launcher's program, arguments
// and environment.
agent_run::RuntimeLaunch runtime_launch_of(const agent_runtime::PiRunLaunch& launch);

// The launch a session run's process on the installed runtime is started
// with, as far as it is known before the run is prepared: the runtime
// program of the launcher's run launch, with the network proxy's variables
// the loop adds. None when no runtime is installed.
std::optional<agent_run::RuntimeLaunch> installed_session_launch();

// The runs of one launch made one after another (the chunks of a batch):
// a run takes over the process started for it while the runs before it
// worked, and starts the processes of the next runs (up to five) as soon as
// its own has started, so the program's start-up overlaps the runs before.
// A process started ahead only waits for its start frame (see
// `agent_run::PrestartedRuntime`); one no run takes is killed: by a run of
// another launch, by the last run, at `end` or with this. A settled run's
// process is waited for (and killed after the grace) on a thread of its
// own while the next run starts; `end` waits for every one of them.
class SuccessiveRunStarts {
public:
    SuccessiveRunStarts();
    ~SuccessiveRunStarts();
    SuccessiveRunStarts(const SuccessiveRunStarts&) = delete;
    SuccessiveRunStarts& operator=(const SuccessiveRunStarts&) = delete;

    // Makes `request` start its process through this: the one started
    // ahead for its launch, else through its own starter; then the
    // processes of the `runs_following` runs that follow it (at most five
    // ahead) are started through that same starter.
    void equip(agent_run::PiRunRequest& request, std::size_t runs_following);
    // Starts the first run's process now, `launch` through `starter` (e.g.
    // `installed_session_launch`), so that it loads while the work before
    // that run goes on; the first run equipped for that launch takes it.
    void start_first(std::shared_ptr<agent_run::RuntimeStarter> starter, const agent_run::RuntimeLaunch& launch);
    // Kills the processes started ahead that no run took, and waits until
    // the process of every settled run has ended.
    void end();

    // What the runs' starters share: the process started ahead.
    struct State;

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------- credentials

// The vault's audit entry as the credential audit trail records it; none
// for an action the trail does not know.
std::optional<agent_runtime::PiCredentialAuditRecord> credential_audit_record(
    const agent_run::CredentialAuditEntry& entry);
// The vault over the broker whose audit entries go to the credential audit
// trail of the data root.
std::shared_ptr<agent_run::RunCredentialVault> audited_run_credential_vault(
    std::shared_ptr<const credentials::CredentialBroker> broker);

// ---------------------------------------------------------------- trace

// What the trace's request_started record reads of a run request.
agent_protocol::PiStartRequest trace_start_summary(const agent_run::PiRunRequest& request);

// What a run's trace knows of the run's credential before the run starts.
struct RunTraceFigures {
    std::optional<std::string> credential_type, credential_source;
};

// The loop's trace over the runtime trace recorder. The recorder is made
// from the run's start frame when the loop begins the run (or handed in
// ready-made); the loop reports turn ends, retries and the ending, and
// `observe` takes the run's events for the figures the loop does not
// report (turn starts, text, tool calls).
class RuntimeTraceAdapter final : public agent_run::RunTraceRecorder {
public:
    explicit RuntimeTraceAdapter(RunTraceFigures figures = {}) : figures_(std::move(figures)) {}
    explicit RuntimeTraceAdapter(std::unique_ptr<agent_runtime::RuntimeTraceRecorder> recorder);

    void begin(const agent_protocol::PiStartRequest& frame) override;
    void observe(const agent_run::PiRunEvent& event) override;
    // None until the run has begun.
    agent_runtime::RuntimeTraceRecorder* recorder() { return recorder_.get(); }
    const RunTraceFigures& figures() const { return figures_; }

    void record_run_failure(const agent_run::RunFailureRecord& record) override;
    void record_provider_failure(const agent_protocol::PiProviderRejectionV1& rejection, std::string_view message,
                                 std::string_view stop_reason) override;
    void record_empty_final_response(std::string_view message, std::string_view stop_reason,
                                     const agent_protocol::PiUsage& usage) override;
    void record_request_completed(std::string_view stop_reason, const agent_protocol::PiUsage& usage) override;
    void note_runtime_versions(std::string_view sidecar, std::string_view sdk) override;
    void record_turn_finished(std::uint32_t turn) override;
    void record_retry_started(const agent_protocol::msg::RetryStarted& message) override;
    void record_retry_finished(const agent_protocol::msg::RetryFinished& message) override;
    void record_unclassified_early_return(const agent_run::AgentLlmError& error) override;

private:
    std::mutex mu_;
    RunTraceFigures figures_;
    std::unique_ptr<agent_runtime::RuntimeTraceRecorder> recorder_;
    std::optional<std::uint32_t> open_turn_;
};

// ---------------------------------------------------------------- host tools and hooks

// One run's tools, their call context and the chat hooks with their
// context, shared by the dispatcher and the hooks the loop runs around
// each call.
struct RunToolHost {
    host_tools::ToolSet tools;
    host_tools::ToolCallContext context;
    agent_tools::ChatHookList hooks;
    agent_tools::HookContext hook_context;
};

// The loop's dispatcher over the tool set: names, labels and the frozen
// schema of each tool; a call is dispatched without the hooks, which the
// loop runs itself through `run_tool_hooks`.
class ToolSetDispatcher final : public agent_run::HostToolDispatcher {
public:
    explicit ToolSetDispatcher(std::shared_ptr<RunToolHost> host) : host_(std::move(host)) {}
    bool has_tool(std::string_view name) const override;
    std::optional<std::string> activity_label(std::string_view tool, const Json& arguments) const override;
    std::optional<std::string> validate_arguments(std::string_view tool, const Json& arguments) const override;
    agent_run::HostToolCallOutcome dispatch(const core::CancelToken& cancel, std::string_view tool_call_id,
                                            std::string_view tool, const Json& arguments) override;
    agent_run::HostToolCallOutcome dispatch_reporting(const core::CancelToken& cancel, std::string_view tool_call_id,
                                                      std::string_view tool, const Json& arguments,
                                                      const agent_run::ToolProgressReporter& progress) override;

private:
    std::shared_ptr<RunToolHost> host_;
};

// The loop's hooks, one for each chat hook of the host, in order: before a
// call the hook may refuse it; after it the hook sees the call's text,
// credits and knowledge-base hit; at the end of a completed run, the run's
// token totals.
std::vector<std::shared_ptr<agent_run::ChatHook>> run_tool_hooks(const std::shared_ptr<RunToolHost>& host);

// The loop's outcome of a catalog outcome.
agent_run::HostToolCallOutcome loop_outcome(agent_tools::HostToolCallOutcome outcome);

// The start frame's definition of every tool of the set, in order.
std::vector<agent_protocol::PiToolDefinition> pi_tool_definitions(const host_tools::ToolSet& tools);


// ---------------------------------------------------------------- the prepared run

// The loop's request for a run the launcher prepared: its process, the
// runtime build it was admitted with, the model and the credential (leased
// from the vault through the audited broker, or the local placeholder),
// equipped as every production run is (`equip_run_trace_and_committer`).
// The caller adds the prompt, the tools and the run's channels.
agent_run::PiRunRequest pi_run_request_of(const agent_runtime::PiRunLaunch& launch);
// How a run's final reply has its document quotes graded when it settles:
// the citations block cut as every citation reader cuts it, and documents
// compared also in the compact form the material tools show the model.
// `pi_run_request_of` does this; the caller that knows the run's case adds
// the documents (`case_doc_tools::case_reply_sources`).
void attach_reply_quote_check(agent_run::PiRunRequest& request);

// Every start frame allows sub-agents one level deep, at most eight of them.
inline constexpr agent_protocol::PiDelegationManifest kRunDelegationManifest{1, 8};

// Equips a production run with its host tools and what the store and the
// settings in force give it: the tools of `host` (their definitions and the
// dispatcher over them; a run without host tools of its own passes none and
// gets an empty host, its own tool list kept), the delegation manifest,
// sub-agent delegation through the store (which admits children only for a
// run it holds), and the four chat hooks over the host, which count this
// month's legal-data credits against the settings'
// `yuandian_monthly_credit_limit`. Returns the host the hooks share.
std::shared_ptr<RunToolHost> equip_run_host(
    agent_run::PiRunRequest& run, std::shared_ptr<RunToolHost> host, std::shared_ptr<const db::V5Database> database,
    const settings::Settings& settings, const core::Clock& clock = core::system_clock_instance());
// The same with the definitions of `host`'s tools already made
// (`pi_tool_definitions` of them), which become the run's tool list.
std::shared_ptr<RunToolHost> equip_run_host(agent_run::PiRunRequest& run, std::shared_ptr<RunToolHost> host,
                                            std::vector<agent_protocol::PiToolDefinition> definitions,
                                            std::shared_ptr<const db::V5Database> database,
                                            const settings::Settings& settings,
                                            const core::Clock& clock = core::system_clock_instance());

// What the program gives every run it drives, beside its prompt and tools.
struct RunEquipment {
    RunTraceFigures trace;
    // The live session's projection, for runs that have one: its
    // compactions are committed there.
    std::shared_ptr<agent_store::LiveProjectionSession> projection;
};
// Every production run writes the runtime trace (a `RuntimeTraceAdapter`
// in `trace`), and a run over a live session projection commits the
// runtime's compactions to it (a `StoreProjectionCommitter` in
// `projection_committer`). A port the request already fills is kept, so
// the step may run at each stage that knows more of the run.
void equip_run_trace_and_committer(agent_run::PiRunRequest& run, RunEquipment equipment = {});

// ---------------------------------------------------------------- the store

// Compactions the runtime reports are committed to the live session's
// projection, one write transaction each.
class StoreProjectionCommitter final : public agent_run::HostProjectionCommitter {
public:
    explicit StoreProjectionCommitter(std::shared_ptr<agent_store::LiveProjectionSession> session)
        : session_(std::move(session)) {}
    std::expected<void, agent_run::AgentLlmError> commit_compaction(const agent_run::CompactionCommit& commit) override;

private:
    std::shared_ptr<agent_store::LiveProjectionSession> session_;
};

// Sub-agent delegation through the store: a child run is admitted only for
// the run that asks for it, within that run's capabilities.
class StoreDelegationAuthority final : public agent_run::DelegationAuthority {
public:
    explicit StoreDelegationAuthority(db::V5Database database) : database_(std::move(database)) {}
    std::expected<agent_run::AuthorizedChild, agent_run::DelegationError> authorize_delegation(
        const agent_run::RunIdentity& parent, const agent_protocol::msg::DelegationRequest& request) override;
    std::expected<void, agent_run::DelegationError> complete_delegation(std::string_view parent_run_id,
                                                                        std::string_view child_run_id,
                                                                        bool success) override;

private:
    db::V5Database database_;
};

}  // namespace qm::agent_host
