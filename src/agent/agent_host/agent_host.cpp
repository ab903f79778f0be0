/*
 * Connects the agent run loop's interfaces to the launcher's process, the credential audit, the
 * trace recorder and the host's tools. A started process is wrapped so that the loop's bytes leave
 * as whole lines and are cleared from the buffer once handed on. A tool call goes to the
 * dispatcher with its own copy of the host's context, and its outcome is moved back into the
 * loop's type. The hooks share one host and its context. Trace records pass under one mutex to a
 * recorder, and are dropped as long as there is none.
 */
#include "agent/agent_host/agent_host.h"
#include "agent/agent_tools/chat_hooks.h"
#include "agent/agent_tools/dispatcher.h"
#include "agent/agent_tools/shaping.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/proxy.h"
#include "agent/agent_tools/tool_definitions.h"

#include <atomic>
#include <thread>
#include <utility>

#include "models/connector_calls/input_validation.h"
#include "models/connectors/repaired_arguments.h"

namespace qm::agent_host {

namespace ar = agent_run;
namespace rt = agent_runtime;
namespace ap = agent_protocol;

// ---------------------------------------------------------------- the process

namespace {

// Gives the launcher's process the loop's byte-wise interface. The pending bytes have no lock, so
// write, flush and close_stdin must not overlap. Only the reaped flag is atomic, which lets one
// thread wait for the end while another polls the error output.
class LauncherProcess final : public ar::RuntimeProcess {
public:
    explicit LauncherProcess(rt::RuntimeProcess process) : p_(std::move(process)) {}
    ~LauncherProcess() override = default;  // the launcher's process kills and reaps on drop

    pid_t pid() const override { return p_.pid(); }

    // The launcher's process writes whole lines; the loop's bytes are kept
    // until a line feed ends them, then written and flushed together.
    std::expected<void, std::string> write(std::string_view bytes) override {
        // One call may finish several lines or none. After "ab", a call with "c\r\nd" sends "abc"
        // and keeps "d" for later.
        pending_.append(bytes);
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            // The view points into the pending buffer, so the buffer must not change until
            // write_line has returned.
            std::string_view line(pending_.data(), end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            auto w = p_.write_line(line);
            // The bytes are cleared before the result is looked at, so a failed write leaves none
            // of the line behind either.
            wipe(end + 1);
            if (!w) {
                // After a failure the rest is dropped as well: nothing that followed the failed
                // line is sent by a later call.
                wipe(pending_.size());
                return std::unexpected(w.error().text());
            }
        }
        return {};
    }
    // Sends an unfinished rest as a line of its own. Whatever the caller writes next starts a new
    // line, so a flush in the middle of a message would split it in two.
    std::expected<void, std::string> flush() override {
        if (pending_.empty()) return {};
        auto w = p_.write_line(pending_);
        wipe(pending_.size());
        if (!w) return std::unexpected(w.error().text());
        return {};
    }
    // An unfinished line is cleared, not sent. A caller that wants it delivered has to flush
    // first.
    void close_stdin() override {
        wipe(pending_.size());
        p_.close_stdin();
    }
    // Turns the launcher's two layers into one kind: a result without a line is the end of the
    // stream, while time-out and interruption are errors there but ordinary outcomes for the loop.
    // Only the remaining errors carry a text.
    ar::LineRead read_line(core::Deadline deadline, const core::CancelToken& interrupt) override {
        auto r = p_.read_line_until(deadline, interrupt);
        if (r) {
            if (!*r) return {ar::LineRead::Kind::Eof, {}, {}};
            return {ar::LineRead::Kind::Line, std::move(**r), {}};
        }
        if (r.error().is(core::IoErrorKind::TimedOut)) return {ar::LineRead::Kind::TimedOut, {}, {}};
        if (r.error().is(core::IoErrorKind::Interrupted)) return {ar::LineRead::Kind::Interrupted, {}, {}};
        return {ar::LineRead::Kind::Error, {}, r.error().text()};
    }
    std::vector<std::string> stderr_tail(std::chrono::milliseconds wait) override {
        // The reader may still be taking the last lines of an ending
        // process: an empty tail is looked at again for up to `wait`. Once
        // the process was reaped its stream has been read to the end, and
        // an empty tail means it wrote nothing.
        const auto until = std::chrono::steady_clock::now() + wait;
        auto lines = p_.stderr_tail();
        // The flag is read on every pass, so a wait that succeeds on another thread ends the
        // polling early. With a wait of zero the tail is looked at once.
        while (lines.empty() && !reaped_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lines = p_.stderr_tail();
        }
        return lines;
    }
    void kill() override { p_.kill(); }
    std::optional<core::ExitStatus> wait(core::Deadline deadline) override {
        const auto now = std::chrono::steady_clock::now();
        // The launcher takes a length of time, not a moment. A deadline already past becomes zero
        // rather than a negative length, and part of a millisecond is cut off: 1.9 ms becomes 1
        // ms.
        const auto limit = deadline > now ? std::chrono::duration_cast<Millis>(deadline - now) : Millis(0);
        auto st = p_.wait(limit);
        if (!st) return std::nullopt;
        // Set only once the launcher has reported the end. A wait that ran out leaves it false,
        // and stderr_tail goes on polling.
        reaped_ = true;
        core::ExitStatus out;
        out.code = *st;  // none: ended by a signal the launcher does not name
        return out;
    }

private:
    using Millis = std::chrono::milliseconds;
    // Clears the first `n` pending bytes before dropping them: they may
    // carry the credential line.
    void wipe(std::size_t n) {
        // Writing through a volatile pointer keeps the compiler from leaving out stores to bytes
        // that are erased right after. The count must not exceed the buffer's size; the callers
        // pass the end of a found line or the whole size.
        volatile char* p = pending_.data();
        for (std::size_t i = 0; i < n; ++i) p[i] = 0;
        pending_.erase(0, n);
    }
    rt::RuntimeProcess p_;
    std::atomic<bool> reaped_{false};
    // Holds no line feed between calls: write sends every finished line, or clears everything when
    // one fails.
    std::string pending_;
};

}  // namespace

// Takes over a process that is already running. The starter below uses the same wrapper, so both
// ways give the loop the same line handling.
std::unique_ptr<ar::RuntimeProcess> wrap_runtime_process(rt::RuntimeProcess process) {
    return std::make_unique<LauncherProcess>(std::move(process));
}

std::expected<std::unique_ptr<ar::RuntimeProcess>, std::string> LauncherRuntimeStarter::start(
    const ar::RuntimeLaunch& launch) {
    // The launch handed on below carries no working directory, so a request for one is refused
    // before anything starts rather than quietly ignored.
    if (launch.cwd) return std::unexpected(std::string("Agent Runtime 启动失败：不支持指定工作目录"));
    rt::PiRunLaunch run;
    run.spec.program = launch.program;
    run.spec.args = launch.args;
    run.spec.env = launch.env;
    run.spec.clear_env = launch.clean_environment;
    auto process = run.start(secrets_);
    if (!process) return std::unexpected(process.error());
    return wrap_runtime_process(std::move(*process));
}

// The reverse of the copying in start. It sets no working directory, so its result is not refused
// there.
ar::RuntimeLaunch runtime_launch_of(const rt::PiRunLaunch& launch) {
    ar::RuntimeLaunch out;
    out.program = launch.spec.program;
    out.args = launch.spec.args;
    out.env = launch.spec.env;
    out.clean_environment = launch.spec.clear_env;
    return out;
}

// Gives none when no runtime program is found. The proxy is looked up at each call, so a launch
// kept for later still has the proxy settings of the time it was made.
std::optional<ar::RuntimeLaunch> installed_session_launch() {
    auto program = rt::locate_pi_runtime_exe();
    if (!program) return std::nullopt;
    rt::PiRunLaunch launch;
    launch.spec.program = *program;
    return ar::with_proxy_environment(runtime_launch_of(launch), rt::resolve_runtime_network_proxy());
}

// ---------------------------------------------------------------- credentials

std::optional<rt::PiCredentialAuditRecord> credential_audit_record(const ar::CredentialAuditEntry& entry) {
    // Maps the action's exact text to the audit's own value. A text without a branch gives none
    // instead of being recorded under a wrong action.
    rt::PiCredentialAuditRecord r;
    if (entry.action == "deliver") r.action = rt::PiCredentialAuditAction::deliver;
    else if (entry.action == "writeback") r.action = rt::PiCredentialAuditAction::writeback;
    else if (entry.action == "mark_valid") r.action = rt::PiCredentialAuditAction::mark_valid;
    else if (entry.action == "auth_writeback") r.action = rt::PiCredentialAuditAction::auth_writeback;
    else return std::nullopt;
    r.provider_id = entry.provider_id;
    r.credential_handle = entry.credential_handle;
    r.previous_revision = entry.previous_revision;
    r.revision = entry.revision;
    r.state = entry.state;
    r.run_id = entry.run_id;
    return r;
}

std::shared_ptr<ar::RunCredentialVault> audited_run_credential_vault(
    std::shared_ptr<const credentials::CredentialBroker> broker) {
    // An entry without a matching action is passed over here, so a new action needs its branch in
    // credential_audit_record before it leaves a record.
    return ar::broker_run_credential_vault(std::move(broker), [](const ar::CredentialAuditEntry& entry) {
        if (auto r = credential_audit_record(entry)) rt::record_pi_credential_audit(*r);
    });
}

// ---------------------------------------------------------------- trace

ap::PiStartRequest trace_start_summary(const ar::PiRunRequest& request) {
    // Builds a start frame from the loop's request, in the form that RuntimeTraceAdapter::begin
    // takes.
    ap::PiStartRequest s;
    s.operation = request.operation;
    // A request without a binding leaves the ids, the epoch and the revision at the frame's
    // defaults.
    if (request.binding) {
        s.request_id = request.binding->request_id;
        s.run_id = request.binding->run_id;
        s.session_id = request.binding->session_id;
        s.run_epoch = request.binding->run_epoch;
        s.session_revision = request.binding->session_revision;
        s.capability_snapshot_id = request.binding->capability_snapshot_id;
    }
    s.system_prompt = request.system_prompt;
    // Of each earlier message only the role and the content are carried over, in the same order.
    for (const auto& h : request.history) {
        ap::PiHistoryMessage m;
        m.role = h.role;
        m.content = h.content;
        s.history.push_back(std::move(m));
    }
    s.user_message = request.user_message;
    s.model = request.model;
    s.tools = request.tools;
    if (request.skills) s.skills = *request.skills;
    return s;
}

namespace {

// The counts are matched by position, so their order must be that of TraceUsage's fields. Two
// swapped counts would still compile.
rt::TraceUsage trace_usage(const ap::PiUsage& u) {
    return {u.input, u.output, u.cache_read, u.cache_write, u.total_tokens};
}
std::optional<rt::TraceProviderError> trace_provider(const std::optional<ap::PiProviderRejectionV1>& r) {
    if (!r) return std::nullopt;
    return rt::TraceProviderError{r->code, r->status, r->retryable};
}
// Turns an empty text into none, so that an unreported version is not recorded as an empty one.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

// A recorder given here is used from the first event on, and begin then changes nothing. With a
// null one, events are dropped until begin makes it.
RuntimeTraceAdapter::RuntimeTraceAdapter(std::unique_ptr<rt::RuntimeTraceRecorder> recorder)
    : recorder_(std::move(recorder)) {}

void RuntimeTraceAdapter::begin(const ap::PiStartRequest& frame) {
    std::lock_guard<std::mutex> g(mu_);
    // The first recorder stays for the adapter's life: a second begin neither replaces it nor
    // loses what it has gathered.
    if (recorder_) return;
    // The runtime's own limit applies unless the run's model names one.
    const std::uint64_t max_tokens = frame.model.quillmark_custom ? frame.model.quillmark_custom->max_tokens : 0;
    // The credential's type and source are read from the figures at this moment, so they must be
    // set before begin.
    recorder_ = std::make_unique<rt::RuntimeTraceRecorder>(frame, max_tokens, figures_.credential_type,
                                                           figures_.credential_source, frame.model.thinking_level);
}

// Passes on the events the trace counts and ignores the other kinds. The lock covers the recorder
// and the open turn together, so a turn's start and its finish see the same state.
void RuntimeTraceAdapter::observe(const ar::PiRunEvent& event) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    switch (event.kind) {
        case ar::PiRunEvent::Kind::TextDelta: recorder_->on_text_delta(event.text); break;
        case ar::PiRunEvent::Kind::ReasoningDelta: recorder_->on_reasoning_delta(event.text); break;
        case ar::PiRunEvent::Kind::Activity:
            switch (event.activity.what) {
                case ar::ActivityItem::What::TurnStarted:
                    recorder_->on_turn_start(event.activity.model_turn);
                    // Remembered so that record_turn_finished does not start the same turn a
                    // second time.
                    open_turn_ = event.activity.model_turn;
                    break;
                case ar::ActivityItem::What::ToolCallStarted: recorder_->on_tool_request(); break;
                case ar::ActivityItem::What::ToolCallFinished:
                    // A finished call without a result is not counted as a failure; only a result
                    // that says it did not succeed is.
                    if (event.tool_result && !event.tool_result->success) recorder_->on_tool_failure();
                    break;
                default: break;
            }
            break;
        default: break;
    }
}

// As in the other record methods, the lock comes before the test for a recorder, because begin may
// be setting it on another thread.
void RuntimeTraceAdapter::record_run_failure(const ar::RunFailureRecord& r) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    recorder_->record_run_failure(r.code, r.message, r.stop_reason, r.stderr_lines, r.exit_code);
}
void RuntimeTraceAdapter::record_provider_failure(const ap::PiProviderRejectionV1& rejection,
                                                  std::string_view message, std::string_view stop_reason) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    // The helper gives none only for an absent rejection. One is always passed here, so its result
    // can be dereferenced.
    recorder_->record_provider_failure(*trace_provider(rejection), message, stop_reason, {});
}
void RuntimeTraceAdapter::record_empty_final_response(std::string_view message, std::string_view stop_reason,
                                                      const ap::PiUsage& usage) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    recorder_->record_empty_final_response(message, stop_reason, trace_usage(usage));
}
void RuntimeTraceAdapter::record_request_completed(std::string_view stop_reason, const ap::PiUsage& usage) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    recorder_->record_request_completed(stop_reason, trace_usage(usage));
}
void RuntimeTraceAdapter::note_runtime_versions(std::string_view sidecar, std::string_view sdk) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    recorder_->note_runtime_versions(non_empty(sidecar), non_empty(sdk));
}
void RuntimeTraceAdapter::record_turn_finished(std::uint32_t turn) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    // Without the run's events the turn's start is not known: the record
    // is kept, with the figures since the previous turn.
    if (open_turn_ != turn) recorder_->on_turn_start(turn);
    // Cleared so that a later finish with the same number opens a turn of its own when no start
    // was seen.
    open_turn_.reset();
    recorder_->record_turn_finished(turn);
}
void RuntimeTraceAdapter::record_retry_started(const ap::msg::RetryStarted& m) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    recorder_->record_retry_started(m.attempt, m.max_attempts, m.delay_ms, m.error_message,
                                    trace_provider(m.provider_rejection));
}
void RuntimeTraceAdapter::record_retry_finished(const ap::msg::RetryFinished& m) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    recorder_->record_retry_finished(m.attempt, m.success, m.error_message, trace_provider(m.provider_rejection));
}
void RuntimeTraceAdapter::record_unclassified_early_return(const ar::AgentLlmError& error) {
    std::lock_guard<std::mutex> g(mu_);
    if (!recorder_) return;
    // A cancelled run is recorded as cancelled in both the code and the stop reason, which keeps a
    // user's stop apart from errors. Every other kind becomes unclassified_early_return with the
    // reason error, and its text tells the cases apart.
    const bool cancelled = error.kind == ar::AgentLlmError::Kind::Cancelled;
    recorder_->record_run_failure(cancelled ? "cancelled" : "unclassified_early_return", error.text(),
                                  cancelled ? "cancelled" : "error", {}, std::nullopt);
}

// ---------------------------------------------------------------- host tools and hooks

ar::HostToolCallOutcome loop_outcome(agent_tools::HostToolCallOutcome o) {
    // Takes the outcome by value and moves its texts, arguments and images out, so large results
    // are not copied on the way to the loop.
    ar::HostToolCallOutcome out;
    out.tool_call_id = std::move(o.tool_call_id);
    out.tool = std::move(o.tool_name);
    out.content = std::move(o.content);
    out.error_message = std::move(o.error_message);
    out.error_code = std::move(o.error_code);
    out.arguments = std::move(o.args);
    out.details = std::move(o.result_preview);
    // Only image effects become content blocks, in the order they were produced. An outcome with
    // an image and some other effect gives one block, and the other effect goes no further.
    for (auto& effect : o.effects) {
        if (auto* image = std::get_if<host_tools::ImageBlock>(&effect))
            out.content_blocks.push_back({std::move(image->bytes), std::move(image->mime_type),
                                          std::move(image->sha256)});
    }
    out.credits_used = o.credits_used;
    out.success = o.success;
    out.kb_hit = o.kb_hit;
    out.started_at_ms = o.started_at_ms;
    out.finished_at_ms = o.finished_at_ms;
    return out;
}

bool ToolSetDispatcher::has_tool(std::string_view name) const {
    // Looks in the same tool set that labels, argument checks and dispatch use, so a name found
    // here is found by them too.
    return host_tools::find_tool_by_name(host_->tools, name) != nullptr;
}

std::optional<std::string> ToolSetDispatcher::activity_label(std::string_view tool, const Json& arguments) const {
    return host_tools::tool_activity_label(host_->tools, tool, arguments, host_->context);
}

namespace {

// Repaired arguments are checked against the frozen tool's declared input
// schema by the connector tools' validator. The manifest subset audit of the
// schema itself belongs to connector registration: the host tools' own
// schemas (the open question and task-plan objects) never went through it,
// and holding them to it would refuse every repaired call of those tools.
connectors::ToolInputValidator repaired_arguments_validator() {
    return [](const Json& schema, const Json& arguments) -> std::optional<base::CodedError> {
        // No violation means that the arguments fit the schema, and none is returned.
        const auto violation = connector_calls::validate_connector_tool_input(schema, arguments, {});
        if (!violation) return std::nullopt;
        // The violation ends with this call, so the error has to own its code and message.
        return base::new_coded_error_owned(violation->code, violation->message);
    };
}

}  // namespace

std::optional<std::string> ToolSetDispatcher::validate_arguments(std::string_view tool, const Json& arguments) const {
    return connectors::check_repaired_arguments(host_->tools, tool, arguments, repaired_arguments_validator());
}

ar::HostToolCallOutcome ToolSetDispatcher::dispatch(const core::CancelToken& cancel, std::string_view tool_call_id,
                                                    std::string_view tool, const Json& arguments) {
    // The empty reporter leaves the progress handler of the host's context in place.
    return dispatch_reporting(cancel, tool_call_id, tool, arguments, {});
}

ar::HostToolCallOutcome ToolSetDispatcher::dispatch_reporting(const core::CancelToken& cancel,
                                                              std::string_view tool_call_id, std::string_view tool,
                                                              const Json& arguments,
                                                              const ar::ToolProgressReporter& progress) {
    // Each call works on its own copy, so its cancel token and progress reporter never reach the
    // shared context or another call running at the same time.
    host_tools::ToolCallContext context = host_->context;
    context.cancel = cancel;
    if (progress) context.progress = progress;
    return loop_outcome(agent_tools::dispatch_host_tool_call(std::string(tool_call_id), std::string(tool), arguments,
                                                             host_->tools, context));
}

namespace {

// Lets one of the host's tool hooks serve as a hook of the loop. Every call passes the host's
// shared hook context, which is how the hooks of a run add to the same tally.
class CatalogHook final : public ar::ChatHook {
public:
    CatalogHook(std::shared_ptr<RunToolHost> host, const agent_tools::ChatHook* hook)
        : host_(std::move(host)), hook_(hook) {}
    std::optional<std::string> before_call(std::string_view tool, const Json& arguments) override {
        return hook_->pre_tool_call(tool, arguments, host_->hook_context);
    }
    void after_call(std::string_view tool, const ar::HostToolCallOutcome& outcome) override {
        // Hands on only the content, the credits, the knowledge-base hit and the success flag; the
        // arguments and the images of the outcome are not part of what a hook sees.
        hook_->post_tool_call(tool, {outcome.content, outcome.credits_used, outcome.kb_hit}, outcome.success,
                              host_->hook_context);
    }
    void on_run_end(std::uint64_t input_tokens, std::uint64_t output_tokens) override {
        hook_->turn_summary({input_tokens, output_tokens}, host_->hook_context);
    }
    // Every hook of the run shares the context's tally; a broken one reads as zeros.
    std::optional<ar::RunHookStats> run_stats() const override {
        // Without a tally in the context there is nothing to report. With one, every hook reports
        // the same totals: if the run made 5 paid calls, each of three hooks says 5, so the
        // figures must not be added up.
        if (!host_->hook_context.stats) return std::nullopt;
        const agent_tools::HookStats s = host_->hook_context.stats->snapshot();
        // The figures are matched by position, so their order must follow RunHookStats.
        return ar::RunHookStats{s.input_tokens, s.output_tokens, s.estimated_cost, s.successful_calls,
                                s.kb_hits,      s.paid_calls,    s.credits_used};
    }

private:
    std::shared_ptr<RunToolHost> host_;
    // Not owned: the hook belongs to the host's list, which host_ keeps alive. An entry must not
    // be taken out of that list while this adapter exists.
    const agent_tools::ChatHook* hook_;
};

}  // namespace

// Keeps the order of the host's list and leaves out empty entries, so the result may be shorter
// than the list. Each adapter holds a share of the host, which therefore lives as long as any of
// them.
std::vector<std::shared_ptr<ar::ChatHook>> run_tool_hooks(const std::shared_ptr<RunToolHost>& host) {
    std::vector<std::shared_ptr<ar::ChatHook>> out;
    for (const auto& hook : host->hooks)
        if (hook) out.push_back(std::make_shared<CatalogHook>(host, hook.get()));
    return out;
}

// What `host_tool_specs` says of each tool, taken from the tool itself
// rather than from a spec object built and copied first.
std::vector<ap::PiToolDefinition> pi_tool_definitions(const host_tools::ToolSet& tools) {
    // The definitions follow the order of the tool set. Each schema is passed through sorted_json,
    // so the order in which a tool listed its keys does not show in the definition.
    std::vector<ap::PiToolDefinition> out;
    out.reserve(tools.size());
    for (const auto& tool : tools)
        out.push_back({tool->name(), tool->description(), ap::SortedJson{agent_tools::sorted_json(tool->input_schema())},
                       tool->mutates()});
    return out;
}

}  // namespace qm::agent_host
