// The run loop: start sequence, line intake, controls, host tool calls,
// credentials, compaction, delegation and the endings of a run.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <thread>
#include <tuple>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/citation_quotes.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/prompt_prefix.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/request_checks.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_run/acceptance.h"
#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/ask_user_cards.h"
#include "agent/agent_run/controls.h"
#include "agent/agent_run/credential_vault.h"
#include "agent/agent_run/events.h"
#include "agent/agent_run/failure_texts.h"
#include "agent/agent_run/guards.h"
#include "agent/agent_run/host_tool_calls.h"
#include "agent/agent_run/liveness.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_run/runtime_process.h"
#include "agent/agent_run/steering.h"
#include "agent/agent_run/store_ports.h"
#include "agent/agent_run/tool_arguments.h"
#include "agent/agent_run/tool_results.h"
#include "agent/agent_run/trace.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::agent_run {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Result = std::expected<PiRunOutcome, AgentLlmError>;
using Step = std::optional<Result>;  // nothing: go on reading

// ---------------------------------------------------------------- controls

void RunControls::wake_locked() { wake_.cancel(); }

// Cancels two tokens: run_cancel_ ends the wait for a running tool call, and the wake token
// interrupts the loop's blocking read. The flag is set under the same lock, so the woken loop
// finds it in take().
void RunControls::cancel() {
    std::lock_guard<std::mutex> g(mu_);
    cancelled_ = true;
    run_cancel_.cancel();
    wake_locked();
}
// Sets a flag that is not cleared here. The loop therefore has to stop asking for a pause once it
// has forwarded one, which it does through pause_open.
void RunControls::pause() {
    std::lock_guard<std::mutex> g(mu_);
    paused_ = true;
    wake_locked();
}
// Texts are queued and handed out one per take(), oldest first. Once steering is closed, a new
// text is dropped without notice to the caller.
void RunControls::steer(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    if (steer_closed_) return;
    steers_.push_back(std::move(text));
    wake_locked();
}
// Refuses further texts but keeps those already queued. take() still hands them out before it
// reports SteerClosed.
void RunControls::close_steer() {
    std::lock_guard<std::mutex> g(mu_);
    steer_closed_ = true;
    wake_locked();
}

RunControls::Input RunControls::take(std::string& steer_text, bool pause_open, bool steer_open,
                                     core::CancelToken& wake) {
    // One lock covers both the check for input and the handing out of the wake token. An input
    // that arrives after this check cancels the very token the reader is about to wait on, so it
    // is not slept through.
    std::lock_guard<std::mutex> g(mu_);
    // The order of the checks is the priority: cancel beats pause, pause beats steering. With a
    // cancel and two queued texts present, the caller gets Cancel and the texts stay in the queue.
    if (cancelled_) return Input::Cancel;
    if (pause_open && paused_) return Input::Pause;
    if (steer_open && !steers_.empty()) {
        steer_text = std::move(steers_.front());
        steers_.pop_front();
        return Input::Steer;
    }
    // Reached only with an empty queue, so closing does not discard waiting texts. The caller must
    // pass steer_open as false afterwards, or it would get this same answer on every call.
    if (steer_open && steer_closed_) return Input::SteerClosed;
    // A token that has already fired would interrupt the next read at once, and with no input left
    // the loop would spin. It is replaced only here, after all inputs have been found empty.
    if (wake_.is_cancelled()) wake_ = core::CancelToken();
    wake = wake_;
    return Input::None;
}

core::CancelToken RunControls::run_cancel_token() const {
    std::lock_guard<std::mutex> g(mu_);
    return run_cancel_;
}

// ---------------------------------------------------------------- start checks

std::expected<void, std::string> check_start_history(const ap::StartRevisionInput& in) {
    // Starting from 0 makes revision 0 invalid as well as repeats and steps back. With session
    // revision 5, the history 1, 3, 4 passes, while 3, 3 or 4, 6 is refused.
    std::uint64_t prev = 0;
    for (auto r : in.history_revisions) {
        if (r <= prev || r > in.session_revision)
            return std::unexpected(std::string("Pi start history revision 必须严格递增且不超过 session revision"));
        prev = r;
    }
    if (in.has_compaction_summary) {
        if (in.folded_through_revision == 0)
            return std::unexpected(std::string("Pi start compaction summary revision 必须为正"));
        // The summary must end before the kept history begins. A summary folded through 4 fits a
        // history that starts at 5 but not one that starts at 4, which would present revision 4
        // twice. With no history there is nothing to compare.
        if (!in.history_revisions.empty() && in.folded_through_revision >= in.history_revisions.front())
            return std::unexpected(std::string("Pi start compaction summary 边界必须早于第一条历史 revision"));
    }
    if (in.input_revision && *in.input_revision != 0) {
        // The input is the newest entry of the session. With history up to 4 and session revision
        // 5, only input revision 5 passes; with history already at 5 it is refused, because the
        // input must also be later than the history.
        if (*in.input_revision != in.session_revision || *in.input_revision <= prev)
            return std::unexpected(std::string("Pi start input revision 必须等于当前 session revision 且晚于历史"));
        return {};
    }
    return std::unexpected(std::string("Pi start operation 必须携带真实 input revision"));
}

// Changes the model only for "low", "medium" or "high", and only when it carries a custom
// description. Any other case returns with the model untouched.
void apply_custom_thinking_level(ap::PiModelRef& model, std::string_view level) {
    if (level != "low" && level != "medium" && level != "high") return;
    if (!model.quillmark_custom) return;
    auto& custom = *model.quillmark_custom;
    custom.reasoning = true;
    // The two thinking settings are removed and replaced by the reasoning-effort flags. When
    // compat is not a JSON object this step is skipped, but reasoning and the level are still set.
    if (custom.compat.value.is_object()) {
        custom.compat.value.erase("thinkingFormat");
        custom.compat.value.erase("chatTemplateKwargs");
        custom.compat.value["requiresReasoningContentOnAssistantMessages"] = true;
        custom.compat.value["supportsReasoningEffort"] = true;
    }
    model.thinking_level = std::string(level);
}

// Only the combination is refused; either one alone passes. The caller runs this before the more
// detailed start checks, so this text is the one reported.
std::expected<void, std::string> refuse_layered_input_with_history(bool has_layered_input, bool has_history) {
    if (has_layered_input && has_history)
        return std::unexpected(std::string("layered_input 只允许无历史的全新 Material session"));
    return {};
}

std::expected<void, std::string> check_frozen_start_inputs(const ap::PiStartRequest& frame) {
    if (frame.layered_input) {
        // The layered input is judged against facts of this same frame: its snapshot id, whether
        // its history is empty and whether it has a summary. A failure returns here, before the
        // skill bindings are looked at.
        const ap::LayeredRunFacts run{frame.capability_snapshot_id, frame.history.empty(),
                                      frame.compaction_summary.has_value()};
        QM_TRY(ap::check_layered_input(run, *frame.layered_input));
    }
    return ap::check_skill_bindings(frame.skills);
}

RunGuardLimits run_guard_limits_for_request(const PiRunRequest& request) {
    // An override replaces the provider's limits as a whole rather than field by field. The
    // explicit turn limit is applied last and wins over both: with an override of 64 turns and an
    // explicit limit of 20, the run gets 20.
    RunGuardLimits l = request.limits_override ? *request.limits_override
                                               : run_guard_limits(request.settings_provider_id);
    if (request.explicit_turn_limit) l.max_model_turns = *request.explicit_turn_limit;
    return l;
}

// ---------------------------------------------------------------- line writer

std::expected<void, AgentLlmError> write_sidecar_request_line(RuntimeProcess& process,
                                                              const ap::PiHostRequest& request) {
    // A request is one line of text. The newline marks its end for the reader and the flush pushes
    // it out of any buffer, so both are needed before an answer can be expected. Write and flush
    // failures return the same kind of error with different texts.
    std::string buf;
    buf.reserve(128);
    ap::serialize_host_request(request, buf);
    buf.push_back('\n');
    if (auto w = process.write(buf); !w)
        return std::unexpected(AgentLlmError::unreachable(fmt::format("Pi Sidecar stdin 写入失败:{}", w.error())));
    if (auto f = process.flush(); !f)
        return std::unexpected(AgentLlmError::unreachable(fmt::format("Pi Sidecar stdin 刷新失败:{}", f.error())));
    return {};
}

namespace {

void secure_zero(std::string& s) {
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead
    // store. The loop runs over the capacity rather than the size, so bytes left over from longer
    // earlier content are overwritten too.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.capacity(); ++i) p[i] = 0;
    s.clear();
}

std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint32_t sat_add32(std::uint32_t a, std::uint64_t b) {
    // The sum is formed in 64 bits and then capped. For a = 4294967290 and b = 10 it is
    // 4294967300, which is above the 32-bit maximum, so 4294967295 is returned instead of a
    // wrapped 4.
    const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(s);
}
std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) {
    // The room left is compared before adding, because a 64-bit sum that overflowed would already
    // have wrapped to a small number.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (const auto& l : lines) {
        // The separator depends on the output so far, not on the index, so empty leading lines add
        // no separator: "", "a", "b" joined with " | " gives "a | b".
        if (!out.empty()) out += sep;
        out += l;
    }
    return out;
}

// This is 16,777,216 bytes. The check in on_line uses "greater than", so a line of exactly this
// size still passes.
constexpr std::size_t kMaxRuntimeLine = 16u * 1024u * 1024u;

// A line of the runtime's for the log: on one line, without the run's secrets.
std::string scrub_line(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    // Line breaks and tabs become spaces first, so the secrets are looked for in the flattened
    // text. A secret that itself holds a line break would no longer match as written.
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    for (const auto& s : secrets) {
        // An empty secret has to be skipped: searching for an empty string succeeds at position 0
        // every time, so the replacement loop would not end.
        if (s.empty()) continue;
        for (std::size_t p; (p = out.find(s)) != std::string::npos;) out.replace(p, s.size(), "[REDACTED]");
    }
    return out;
}

// Ends the process of a settled run, its standard input closed: waits up to
// `grace` for its exit, else kills it and waits; then logs the diagnostic
// lines its standard error ended with.
void end_settled_process(RuntimeProcess& process, milliseconds grace, milliseconds stderr_wait,
                         const std::vector<std::string>& secrets) {
    // An empty result from wait means that the deadline passed with the process still running. The
    // second wait, of up to 10 seconds, comes after the kill and its result is not used.
    if (!process.wait(Clock::now() + grace)) {
        process.kill();
        (void)process.wait(Clock::now() + std::chrono::seconds(10));
    }
    // Only lines that begin with "[" are logged, each scrubbed of the run's secrets. Other
    // standard error output of a settled run is dropped here.
    for (const auto& l : process.stderr_tail(stderr_wait))
        if (l.starts_with("[")) base::append_diagnostic_log_line(fmt::format("[pi-sidecar] {}", scrub_line(l, secrets)));
}

// ---------------------------------------------------------------- one run

class Run {
 public:
    // The clock starts at construction, and all liveness instants are measured from it, so the
    // time spent on checks and on starting the process counts against the windows.
    explicit Run(PiRunRequest& req) : req_(req), start_(Clock::now()) {}

    // finish_trace sees every result, so an early return that wrote no failure record of its own
    // still leaves one once the trace is open.
    Result drive() {
        Result r = start_and_loop();
        finish_trace(r);
        return r;
    }

 private:
    // ------------------------------------------------------------ helpers

    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - start_); }

    // The trace observes the event before it is moved into the channel, and does so even when the
    // run has no channel. The result of the send is ignored, so an event that cannot be delivered
    // does not end the run.
    void emit(PiRunEvent e) {
        if (req_.trace) req_.trace->observe(e);
        if (!req_.events) return;
        (void)req_.events->try_send(std::move(e));
    }
    // Numbers activities from 1 and stamps them with the current model turn, which is 0 before the
    // first turn starts. Progress lines of a running tool are built in dispatch() instead and
    // carry no number from this sequence.
    void activity(ActivityItem::What what, std::uint64_t duration_ms, std::optional<std::string> category = {},
                  std::string tool = {}, std::string host_call = {}, std::optional<std::string> label = {}) {
        seq_ = sat_add32(seq_, 1);
        PiRunEvent e;
        e.kind = PiRunEvent::Kind::Activity;
        e.activity.what = what;
        e.activity.sequence = seq_;
        e.activity.model_turn = guard_.model_turn;
        e.activity.duration_ms = duration_ms;
        e.activity.category = std::move(category);
        e.activity.tool = std::move(tool);
        e.activity.host_call_id = std::move(host_call);
        e.activity.label = std::move(label);
        emit(std::move(e));
    }
    void note_activity() { live_.note_activity(elapsed()); }
    // Used for heartbeats and control acknowledgements. It moves the last-activity instant but
    // leaves the phase as it is, so a heartbeat alone does not count as the provider's first
    // event.
    void note_refresh() { live_.note_refresh(elapsed()); }

    std::string scrub(std::string_view text) const { return scrub_line(text, req_.known_secrets); }

    // Sets trace_closed_ even when no trace is attached. That flag keeps finish_trace from adding
    // a second, unclassified record for the same failure.
    void trace_failure(std::string code, std::string message, std::string stop_reason,
                       std::vector<std::string> stderr_lines = {}, std::optional<int> exit_code = {}) {
        trace_closed_ = true;
        if (!req_.trace) return;
        req_.trace->record_run_failure(
            RunFailureRecord{std::move(code), std::move(message), std::move(stop_reason), std::move(stderr_lines),
                             exit_code});
    }
    void finish_trace(const Result& r) {
        // Nothing is added if a failure or completion was already recorded, or if the run failed
        // before the trace was begun. What remains are errors returned straight from a handler,
        // such as those made by end().
        if (trace_closed_ || !trace_open_ || !req_.trace) return;
        if (!r) req_.trace->record_unclassified_early_return(r.error());
    }

    // Scrubs every line, since the result goes into trace records and, when the start frame cannot
    // be written, into the error text as well. Without a process it returns an empty list.
    std::vector<std::string> stderr_tail() {
        if (!proc_) return {};
        auto lines = proc_->stderr_tail(req_.timings.stderr_wait);
        for (auto& l : lines) l = scrub(l);
        return lines;
    }

    // Gives the process the configured grace period, then kills it and waits up to 10 seconds
    // more. The result can still be empty, so callers must cope with an unknown exit status.
    std::optional<core::ExitStatus> wait_or_kill() {
        if (auto st = proc_->wait(Clock::now() + req_.timings.stop_grace)) return st;
        proc_->kill();
        return proc_->wait(Clock::now() + std::chrono::seconds(10));
    }

    // Asks the runtime to cancel before waiting for its exit. A failed write is ignored on
    // purpose, because the process may already be gone and wait_or_kill settles the matter either
    // way.
    void stop_gracefully() {
        (void)write_sidecar_request_line(*proc_, ap::req::Cancel{ap::kProtocolVersion, request_id_});
        (void)wait_or_kill();
    }

    static std::unexpected<AgentLlmError> fail(AgentLlmError e) { return std::unexpected(std::move(e)); }

    // ------------------------------------------------------------ start

    Result start_and_loop() {
        // The run's first event.
        activity(ActivityItem::What::RunStarted, 0);

        // A binding marks a durable run: its ids, revisions and epoch come from the caller.
        // Without one, the ids are generated below and the revisions are numbered on the spot.
        const bool durable = req_.binding.has_value();
        // An empty request id in the binding is treated like a missing one and replaced by a new
        // id. Every frame sent later carries this id, and replies are checked against it.
        request_id_ = durable && !req_.binding->request_id.empty() ? req_.binding->request_id : core::new_uuid_v4();
        const std::string invocation_id =
            durable && !req_.binding->invocation_id.empty() ? req_.binding->invocation_id : core::new_uuid_v4();
        const std::uint64_t epoch = durable ? req_.binding->run_epoch : 1;
        const std::string provider_id = req_.credential.provider_id.value_or("quillmark-custom");

        // The run's own identity and history.
        ap::PiStartRequest& f = frame_;
        f.operation = req_.operation;
        f.request_id = request_id_;
        f.run_epoch = epoch;
        if (durable) {
            f.run_id = req_.binding->run_id;
            f.session_id = req_.binding->session_id;
            f.session_revision = req_.binding->session_revision;
            f.capability_snapshot_id = req_.binding->capability_snapshot_id;
            // A durable history is passed on unfiltered with its stored revisions;
            // check_start_history later refuses it if these are out of order.
            for (const auto& h : req_.history) f.history.push_back({h.role, h.content, h.revision});
            f.input_host_projection_revision = req_.input_revision;
        } else {
            f.run_id = core::new_uuid_v4();
            f.session_id = core::new_uuid_v4();
            // Only user and assistant entries are kept and numbered 1, 2, 3 without gaps. The
            // session revision counts all entries plus one: for user, system, assistant the kept
            // revisions are 1 and 2 and the session revision is 4. The input defaults to 4, so it
            // is later than the history, as the start check demands.
            std::uint64_t n = 0;
            for (const auto& h : req_.history)
                if (h.role == "user" || h.role == "assistant") f.history.push_back({h.role, h.content, ++n});
            f.session_revision = req_.history.size() + 1;
            f.capability_snapshot_id = "pi-catalog:" + req_.catalog_id;
            f.input_host_projection_revision = req_.input_revision.value_or(f.session_revision);
        }

        // The credential binding, valid for 30 minutes.
        binding_.wire.run_id = f.run_id;
        binding_.wire.session_id = f.session_id;
        binding_.wire.invocation_id = invocation_id;
        binding_.wire.run_epoch = epoch;
        binding_.wire.provider_id = provider_id;
        binding_.wire.expires_at_unix_ms = unix_ms_now() + 1'800'000;
        // A leased credential brings its own handle, revision and owner from the store. An inline
        // one gets a fresh handle and revision 1, so that the runtime sees the same binding shape
        // in both cases.
        if (req_.credential.kind == RunCredential::Kind::Leased) {
            binding_.wire.credential_handle = req_.credential.credential_handle;
            binding_.wire.revision = req_.credential.revision;
            binding_.storage_provider_or_connector_id = req_.credential.storage_provider_or_connector_id;
            binding_.owner_scope = req_.credential.owner_scope;
            binding_.kind = req_.credential.credential_kind;
        } else {
            binding_.wire.credential_handle = core::new_uuid_v4();
            binding_.wire.revision = 1;
            binding_.storage_provider_or_connector_id = provider_id;
            binding_.kind = "pi_credential_bundle";
        }
        auto binding_invalid = [](std::string_view field) {
            return AgentLlmError::runtime_unavailable(fmt::format("provider credential binding 无效: {}", field));
        };
        auto blank = [](std::string_view s) { return core::trim_unicode_whitespace(s).empty(); };
        if (!core::is_uuid(binding_.wire.run_id)) return fail(binding_invalid("run_id"));
        if (blank(binding_.wire.session_id)) return fail(binding_invalid("session_id"));
        if (blank(binding_.wire.provider_id)) return fail(binding_invalid("provider_id"));
        if (blank(binding_.storage_provider_or_connector_id))
            return fail(binding_invalid("storage_provider_or_connector_id"));
        // Zero passes here and is refused in deliver_credential when the credential is leased.
        // Inline credentials have revision 1 and meet neither check.
        if (binding_.wire.revision < 0) return fail(binding_invalid("revision"));
        f.credential_binding = binding_.wire;

        // The runtime build must be the one the run was admitted with.
        const Json provenance = ap::exact_runtime_provenance_to_json(req_.runtime_provenance);
        if (durable &&
            core::canonical_json_text(provenance) != core::canonical_json_text(req_.binding->runtime_provenance))
            return fail(AgentLlmError::runtime_unavailable("host runtime provenance 与当前 Ru Zezaduv 不一致"));
        f.runtime_provenance = ap::SortedJson{provenance};

        // A missing skill set is refused rather than treated as empty. A run that wants no skills
        // must still say so with a resolved set.
        if (!req_.skills)
            return fail(AgentLlmError::runtime_unavailable(
                "v5 Pi start 缺少已解析的 SkillSetSnapshot，已拒绝 ambient fallback"));
        f.skills = std::move(*req_.skills);

        // The rest of the start frame, checked before anything is spawned; the
        // prompt, the tools and the skills are the run's own and move into it.
        f.system_prompt = std::move(req_.system_prompt);
        // Copied, not moved, unlike the prompt, the skills and the tools. After this block the
        // moved fields of the request must be read from the frame instead.
        f.user_message = req_.user_message;
        f.compaction_summary = req_.compaction_summary;
        f.delegation_manifest = req_.delegation_manifest;
        // Text is accepted in any case, images only if the request says so. The custom model's
        // description below is made with this same list, so it has to be set first.
        f.frozen_input_modalities =
            req_.accepts_images ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
        f.model = req_.model;
        f.tools = std::move(req_.tools);
        if (req_.temperature) f.temperature = ap::WireFloat{*req_.temperature};
        // A requested limit of 0 is raised to 1. Without a request the field stays unset.
        if (req_.max_output_tokens) f.max_tokens = std::max<std::uint32_t>(*req_.max_output_tokens, 1);
        f.layered_input = req_.layered_input;
        f.required_final_tool = req_.required_final_tool;
        // Only the start operation needs a message that is more than whitespace. Other operations
        // may come without one and are left to check_start_operation.
        if (f.operation == ap::kOperationStart && (!f.user_message || blank(*f.user_message)))
            return fail(AgentLlmError::runtime_unavailable("Pi start operation 必须携带真实 user_message 与 input revision"));
        if (auto l = refuse_layered_input_with_history(f.layered_input.has_value(), !f.history.empty()); !l)
            return fail(AgentLlmError::runtime_unavailable(l.error()));
        // The history rules are passed in as a function, so this one call covers the frame's own
        // rules as well as the order of the revisions.
        if (auto c = ap::check_start_operation(f, &check_start_history); !c)
            return fail(AgentLlmError::runtime_unavailable(c.error()));
        if (auto c = check_frozen_start_inputs(f); !c) return fail(AgentLlmError::runtime_unavailable(c.error()));
        // The description step works on the model already placed in the frame, which is why the
        // start check runs again after it. A failure of that second check is reported as a parse
        // error instead of an unavailable runtime.
        if (f.model.provider_id == "quillmark-custom" && req_.custom_model) {
            if (auto d = req_.custom_model->describe(f.model, f.frozen_input_modalities); !d)
                return fail(AgentLlmError::runtime_unavailable(d.error()));
            if (auto c = ap::check_start_operation(f, &check_start_history); !c)
                return fail(AgentLlmError::stream_parse(c.error()));
        }
        // The runtime knows the custom provider's model only by the object
        // the start frame carries; without it the run could never start.
        if (f.model.provider_id == "quillmark-custom" && !f.model.quillmark_custom)
            return fail(AgentLlmError::runtime_unavailable("自建模型通道缺少模型描述，运行未启动"));

        // Run state.
        trace_open_ = true;
        if (req_.trace) req_.trace->begin(frame_);
        // The same resolved limits go to the guard and to the liveness windows, so both must be
        // set before the event loop takes its first verdict.
        guard_.limits = run_guard_limits_for_request(req_);
        if (req_.explicit_turn_limit) {
            // Steering exists only for runs with an explicit turn limit. Every later use of
            // steering_ is guarded by a check or reached through one, and other runs are held by
            // the guards alone.
            steering_.emplace();
            steering_->turn_limit = *req_.explicit_turn_limit;
        }
        live_.limits = guard_.limits;
        // The names are collected so that tool_label can tell the run's own tools from names the
        // model made up when failures are counted and logged.
        for (const auto& t : frame_.tools) tool_names_.insert(t.name);

        // The process.
        const RuntimeLaunch launch = with_proxy_environment(req_.launch, req_.proxy_environment);
        if (!req_.starter) {
            trace_failure("spawn_error", "没有可用的 Agent Runtime 启动器", "error");
            return fail(AgentLlmError::runtime_unavailable("没有可用的 Agent Runtime 启动器"));
        }
        // The process is started only after every check of the frame has passed, so a refused
        // request leaves no process behind to clean up.
        auto started = req_.starter->start(launch);
        if (!started) {
            trace_failure("spawn_error", started.error(), "error");
            return fail(AgentLlmError::runtime_unavailable(started.error()));
        }
        proc_ = std::move(*started);
        // Both pipes are checked before the first write. The run talks to the process through
        // these two alone, and a missing one would otherwise show up later as a less clear write
        // or read failure.
        if (!proc_->has_stdin()) {
            trace_failure("process_io", "Pi Sidecar stdin 不可用", "error");
            return fail(AgentLlmError::runtime_unavailable("Pi Sidecar stdin 不可用"));
        }
        if (!proc_->has_stdout()) {
            trace_failure("process_io", "Pi Sidecar stdout 不可用", "error");
            return fail(AgentLlmError::runtime_unavailable("Pi Sidecar stdout 不可用"));
        }

        // The start frame.
        {
            std::string buf;
            buf.reserve(128);
            // The start frame carries the credential's binding but not the credential, which
            // follows as a line of its own.
            ap::write_pi_start_request(f, buf);
            buf.push_back('\n');
            std::optional<std::string> err;
            if (auto w = proc_->write(buf); !w) err = fmt::format("Pi Sidecar stdin 写入失败:{}", w.error());
            else if (auto fl = proc_->flush(); !fl) err = fmt::format("Pi Sidecar stdin 刷新失败:{}", fl.error());
            if (err) {
                // When the start frame cannot be written, the process has often just failed, so
                // its last standard error lines are added to the error. With no such lines the
                // plain write error is used.
                auto tail = stderr_tail();
                std::string message = tail.empty() ? *err : fmt::format("{}; sidecar stderr:{}", *err, join(tail, " | "));
                trace_failure("process_io", message, "error", tail);
                return fail(AgentLlmError::stream_parse(message));
            }
        }

        // The credential is sent before the loop reads anything, so the runtime already has it on
        // the way when it answers ready. The order on standard input is therefore start frame,
        // credential, then any controls.
        if (auto d = deliver_credential(); !d) return fail(d.error());
        return event_loop();
    }

    std::expected<void, AgentLlmError> deliver_credential() {
        std::string line;
        if (req_.credential.kind == RunCredential::Kind::Inline) {
            // The payload is wiped as soon as the line is built, so an inline credential can be
            // delivered once per request. An empty line is how the builder reports that it could
            // not encode the payload.
            line = ap::build_sidecar_credential_message(binding_.wire, req_.credential.inline_payload);
            secure_zero(req_.credential.inline_payload);
            if (line.empty()) return std::unexpected(AgentLlmError::stream_parse("无法编码 credential_deliver"));
        } else {
            // A stored credential must have a positive revision. Negative values were refused when
            // the binding was checked, which leaves 0 to catch here.
            if (binding_.wire.revision == 0)
                return std::unexpected(AgentLlmError::runtime_unavailable("provider credential binding 无效: revision"));
            if (!req_.credential.vault)
                return std::unexpected(AgentLlmError::runtime_unavailable(
                    fmt::format("凭据不存在：{}", binding_.wire.credential_handle)));
            // The vault receives the whole binding, including the storage id, owner scope and kind
            // that are not part of the wire form, and returns a finished frame.
            auto frame = req_.credential.vault->deliver_frame(binding_);
            if (!frame) return std::unexpected(AgentLlmError::runtime_unavailable(frame.error()));
            line = std::move(*frame);
        }
        line.push_back('\n');
        // The line holds the credential in clear text, so it is wiped on each way out: failed
        // write, failed flush and success. The returned error text names only the failed step; the
        // detail of a failed write goes to the trace.
        if (auto w = proc_->write(line); !w) {
            trace_failure("process_io", w.error(), "error");
            secure_zero(line);
            return std::unexpected(AgentLlmError::stream_parse("发送 credential_deliver 失败"));
        }
        if (auto fl = proc_->flush(); !fl) {
            secure_zero(line);
            return std::unexpected(AgentLlmError::stream_parse("刷新 credential_deliver 失败"));
        }
        secure_zero(line);
        // Recorded only after the flush has succeeded, so the audit lists deliveries that left the
        // host. The empty value stands for the earlier revision, which a delivery does not have.
        audit({"deliver", binding_.wire.provider_id, binding_.wire.credential_handle, std::nullopt,
               binding_.wire.revision, "leased", binding_.wire.run_id});
        base::append_diagnostic_log_line("[pi-credential-audit] action=deliver recorded");
        return {};
    }

    void audit(CredentialAuditEntry entry) {
        // The audit log belongs to the vault, so a run without a vault writes no audit entry.
        if (req_.credential.vault) req_.credential.vault->audit(entry);
    }

    // ------------------------------------------------------------ the loop

    Result event_loop() {
        ready_ = false;
        partial_output_ = false;
        pending_.reset();
        pending_writeback_.reset();
        for (;;) {
            // Each pass checks the time windows, then the controls, and then blocks on one line.
            // The same elapsed value feeds the verdict and the read deadline below, so the two
            // agree about how much time is left.
            const milliseconds el = elapsed();
            switch (live_.verdict(el)) {
                case LivenessVerdict::Continue:
                // A cancelled verdict does nothing here, because the controls below handle a
                // cancel and also stop the process.
                case LivenessVerdict::Cancelled: break;
                case LivenessVerdict::StartupTimedOut:
                    return guard_timeout("provider_first_event_timeout", "Ru Zezaduv 启动或 Provider 首事件超时");
                case LivenessVerdict::Stalled:
                    return guard_timeout("runtime_guard", "Ru Zezaduv 连续 900 秒没有任何活性事件");
                case LivenessVerdict::ExtremeDurationExceeded:
                    return guard_timeout("runtime_guard", "Ru Zezaduv 达到极端总时长上限");
            }

            core::CancelToken wake;
            if (req_.controls) {
                std::string steer;
                // A pause is offered only while pause_open_ holds and the request allows pausing,
                // and steering only until it was closed. Each input handled here leads back to the
                // top of the loop, so several waiting inputs are dealt with before the next read.
                switch (req_.controls->take(steer, pause_open_ && req_.pause_enabled, steer_open_, wake)) {
                    case RunControls::Input::Cancel: return on_cancel();
                    case RunControls::Input::Pause: {
                        // Must be cleared, since the pause flag in the controls stays set:
                        // otherwise the loop would send pause frames without end and not read
                        // again. The run itself goes on until the runtime acknowledges the pause.
                        pause_open_ = false;
                        if (auto w = write_sidecar_request_line(*proc_, ap::req::Pause{ap::kProtocolVersion, request_id_});
                            !w)
                            return fail(AgentLlmError::stream_parse(fmt::format("发送 Pi pause 失败:{}", w.error().text())));
                        continue;
                    }
                    case RunControls::Input::Steer: {
                        ap::req::Steer s;
                        s.request_id = request_id_;
                        s.content = std::move(steer);
                        if (auto w = write_sidecar_request_line(*proc_, s); !w)
                            return fail(AgentLlmError::stream_parse(fmt::format("发送 Pi 引导失败:{}", w.error().text())));
                        // New guidance may well lead the model to make the same call again, so the
                        // repeated-call record starts afresh. The wrap-up instruction in act_on
                        // does the same.
                        guard_.clear_repeated_call();
                        continue;
                    }
                    // Remembered so that take() does not return the same answer again, which would
                    // keep the loop from reading.
                    case RunControls::Input::SteerClosed: steer_open_ = false; continue;
                    case RunControls::Input::None: break;
                }
            } else {
                wake = core::CancelToken::never();
            }

            // The read waits no longer than the current liveness window allows. The wake token
            // ends it sooner when a control arrives, and that comes back as Interrupted, not as an
            // error.
            const auto deadline = Clock::now() + live_.remaining(el);
            LineRead r = proc_->read_line(deadline, wake);
            switch (r.kind) {
                case LineRead::Kind::Interrupted: continue;
                case LineRead::Kind::TimedOut: return on_read_timeout();
                case LineRead::Kind::Error: return read_error(r.error);
                // The end of output is a failure even after done has been received, because a run
                // succeeds only through the settled message.
                case LineRead::Kind::Eof: return unexpected_exit("stdout_eof");
                case LineRead::Kind::Line: break;
            }
            // A handler returns nothing to continue, or the run's final result, which leaves the
            // loop at once.
            if (Step s = on_line(r.line)) return std::move(*s);
        }
    }

    Result guard_timeout(std::string code, std::string message) {
        trace_failure(std::move(code), message, "error");
        return fail(AgentLlmError::incomplete(std::move(message)));
    }

    Result on_cancel() {
        // The process is ended first so that the standard error tail read next can include what it
        // wrote while stopping.
        stop_gracefully();
        auto tail = stderr_tail();
        trace_failure("cancelled", "用户取消了 Ru Zezaduv 请求", "cancelled", tail);
        return fail(AgentLlmError::cancelled());
    }

    Result on_read_timeout() {
        const milliseconds el = elapsed();
        // Before ready, the timeout is a failed handshake and gets its own error and a log line
        // naming the program. After ready, it is one of the liveness windows.
        if (!ready_) {
            const std::string binary = req_.launch.program.filename().string();
            base::append_diagnostic_log_line(fmt::format(
                "[pi-handshake-timeout] stage=session waited_secs={} binary_name={} program=\"{}\"",
                std::chrono::duration_cast<std::chrono::seconds>(el).count(), binary, req_.launch.program.string()));
            trace_failure("handshake_timeout", "Pi Sidecar 启动握手超时", "error");
            return fail(AgentLlmError::runtime_unavailable("Pi Sidecar 启动握手超时"));
        }
        std::string message;
        // The verdict is asked again with a fresh time, because the wait itself used up the
        // window. The default text covers a timeout that matches neither of the two named cases.
        switch (live_.verdict(el)) {
            case LivenessVerdict::ExtremeDurationExceeded: message = "Ru Zezaduv 达到极端总时长上限"; break;
            case LivenessVerdict::Stalled: message = "Ru Zezaduv 连续 900 秒没有任何活性事件"; break;
            default: message = "Ru Zezaduv 活性监督超时"; break;
        }
        trace_failure("timeout", message, "error");
        return fail(AgentLlmError::incomplete(message));
    }

    Result read_error(std::string_view error) {
        std::string message = fmt::format("Pi Sidecar 输出读取失败:{}", error);
        trace_failure("process_io", message, "error");
        return fail(AgentLlmError::stream_parse(message));
    }

    Result unexpected_exit(std::string_view site, std::optional<core::ExitStatus> known = std::nullopt) {
        // The message depends on whether any reply text was already received, since part of an
        // answer may then have reached the user.
        std::string message = partial_output_ ? "Pi Sidecar 在已有部分输出后意外退出" : "Pi Sidecar 在完成前意外退出";
        // A caller that has already collected the exit status passes it in. Otherwise the process
        // gets its grace period here and is then killed, so the status is known where possible
        // before it is logged.
        std::optional<core::ExitStatus> st = known ? known : wait_or_kill();
        const std::optional<int> code = st ? st->code : std::nullopt;
        base::append_diagnostic_log_line(fmt::format(
            "[pi-sidecar-unexpected-exit] site={} exit_code={} pending_completion={} wrap_up_steer_attempted={} "
            "recent_frames=[{}]",
            site, code ? std::to_string(*code) : std::string("none"), pending_ ? "true" : "false",
            wrap_up_steer_attempted_ ? "true" : "false",
            frames_.joined()));
        message = code ? fmt::format("{}（exit code {}）", message, *code) : fmt::format("{}（未取得退出码）", message);
        auto tail = stderr_tail();
        trace_failure("process_exit", message, "error", tail, code);
        // With an exit code the error is a runtime exit; without one, because the process could
        // not be waited for or has no code, the run counts as incomplete.
        return fail(code ? AgentLlmError::runtime_exit(message) : AgentLlmError::incomplete(message));
    }

    // Unlike end(), this writes a trace record of its own with the code "protocol_error". Failures
    // that go through end() are left to finish_trace.
    Result protocol_failure(std::string message) {
        trace_failure("protocol_error", message, "error");
        return fail(AgentLlmError::stream_parse(std::move(message)));
    }

    // ------------------------------------------------------------ one line

    Step on_line(std::string& line) {
        // Size and encoding are checked before any parsing, so the JSON code works on bounded,
        // valid text.
        if (line.size() > kMaxRuntimeLine) return read_error("Pi Sidecar 单行消息超过 16 MiB");
        if (!core::is_valid_utf8(line)) return read_error("Pi Sidecar 输出不是有效 UTF-8");
        // The type is read first in a tolerant way. A line that is not a JSON object, or has no
        // text type, leaves it empty; the strict decoder below then decides what becomes of it.
        std::optional<std::string> type;
        if (auto v = core::parse_json(line); v && v->is_object()) {
            auto it = v->find("type");
            if (it != v->end() && it->is_string()) type = it->get<std::string>();
        }
        // Keeps the type alone, not the content, so the list of recent frames written to the log
        // on an unexpected exit holds no message text.
        frames_.remember(type);
        // A writeback carries a credential, so it is taken out here, before the general decoder
        // and the code that handles undecodable lines. on_writeback also wipes the line buffer.
        if (type == "credential_writeback") return on_writeback(line);

        auto decoded = ap::decode_sidecar_message(line);
        if (!decoded) {
            // The log gets the length of the line but none of its text, which could be anything
            // the process printed.
            base::append_diagnostic_log_line(fmt::format("[pi-sidecar] stdout 非协议行 len={}", line.size()));
            auto tail = stderr_tail();
            trace_failure("protocol_error", "Pi Sidecar 输出不是有效协议 JSON", "error", tail);
            return fail(AgentLlmError::stream_parse("Pi Sidecar 输出不是有效协议 JSON"));
        }
        if (auto c = ap::check_sidecar_reply(*decoded, request_id_); !c) return protocol_failure(c.error());
        // Until ready has confirmed the binding, only ready itself and an error are accepted. An
        // error must pass, or a failed start would be reported as a wrong order of messages.
        const bool early_ok =
            std::holds_alternative<ap::msg::Ready>(*decoded) || std::holds_alternative<ap::msg::Error>(*decoded);
        if (!ready_ && !early_ok) return fail(AgentLlmError::stream_parse("Pi Sidecar 在 ready 前发送了业务事件"));
        // Picks the on() overload for the decoded type. A type without its own overload falls to
        // the template near the end and stops the run, so a new message type needs its own
        // handler.
        return std::visit([&](auto& m) { return on(m); }, *decoded);
    }

    Step go_on() { return std::nullopt; }
    // Ends the run with a parse error and writes no trace record itself.
    Step end(std::string message) { return fail(AgentLlmError::stream_parse(std::move(message))); }

    Step on(ap::msg::Ready& m) {
        if (ready_) return protocol_failure("Pi Sidecar 重复 ready");
        const auto& p = req_.runtime_provenance;
        // The runtime must repeat exactly what the start frame said: run, epoch, session,
        // revision, snapshot and build. A difference in any of them means that it is not working
        // on this run, so nothing it sends later could be relied on.
        if (m.run_id != frame_.run_id || m.run_epoch != frame_.run_epoch || m.session_id != frame_.session_id ||
            m.session_revision != frame_.session_revision || m.capability_snapshot_id != frame_.capability_snapshot_id ||
            !(m.runtime_provenance == p) || m.sidecar_version != p.runtime_version ||
            m.pi_sdk_version != p.pi_sdk_version)
            return protocol_failure("Pi Sidecar ready binding/provenance 不匹配");
        // Opens the way for the other message types and moves the liveness watch from the
        // handshake to the next phase. From now on a read timeout is no longer treated as a failed
        // handshake.
        ready_ = true;
        if (req_.trace) req_.trace->note_runtime_versions(m.sidecar_version, m.pi_sdk_version);
        live_.note_ready(elapsed());
        return go_on();
    }
    Step on(ap::msg::TurnStart&) {
        // Counts the turn first and stops when the limit is exceeded, so the extra turn is refused
        // at its start and before any of its output is handled.
        if (auto stop = guard_.note_turn_start()) {
            std::string code(stop->failure_code()), message = stop->message();
            if (steering_)
                if (auto r = steering_->turn_limit_replacement()) std::tie(code, message) = *r;
            trace_failure(code, message, "fuse");
            return fail(AgentLlmError::incomplete(message));
        }
        if (steering_) steering_->begin_turn(guard_.model_turn);
        note_activity();
        turn_in_progress_ = true;
        // The per-turn counts restart here, while the run totals go on. They describe the final
        // turn when done is checked for an empty answer.
        turn_reply_chars_ = 0;
        turn_reasoning_chars_ = 0;
        turn_tool_calls_ = 0;
        activity(ActivityItem::What::TurnStarted, static_cast<std::uint64_t>(elapsed().count()));
        return go_on();
    }
    Step on(ap::msg::TurnEnd& m) {
        note_activity();
        if (req_.trace) req_.trace->record_turn_finished(guard_.model_turn);
        // The figures are saved because done may arrive after the turn has ended, and the check
        // for an empty answer still needs them.
        last_turn_ = LastTurnFigures{turn_reply_chars_, turn_tool_calls_};
        turn_in_progress_ = false;
        activity(ActivityItem::What::TurnEnded, m.elapsed_ms);
        if (!steering_) return go_on();
        // The end of a turn is where steering may step in: do nothing, ask the model to wrap up,
        // or end the run.
        return act_on(steering_->evaluate_turn());
    }

    Step steering_stop(std::string code, std::string message) {
        stop_gracefully();
        auto tail = stderr_tail();
        trace_failure(std::move(code), message, "fuse", tail);
        return fail(AgentLlmError::incomplete(std::move(message)));
    }

    Step act_on(const SteeringDecision& d) {
        switch (d.kind) {
            case SteeringDecision::Kind::None: return go_on();
            case SteeringDecision::Kind::Fail:
                base::append_diagnostic_log_line(fmt::format("[case-overview] idle_spin failed consecutive_idle={} after_wrap={}",
                                                             d.consecutive_idle_turns, d.idle_turns_after_wrap_up));
                // The same idle behaviour gets a different code depending on whether the report
                // exists: without a report it is an idle spin, with one a general runtime guard.
                return steering_stop(steering_->report_written ? "runtime_guard" : "overview_idle_spin", d.text);
            case SteeringDecision::Kind::WrapUp: break;
        }
        if (!d.approaching_turn_limit)
            base::append_diagnostic_log_line(
                fmt::format("[case-overview] idle_spin detected consecutive_idle={} wrap_sent=1", d.consecutive_idle_turns));
        base::append_diagnostic_log_line(fmt::format("[case-overview] wrap_up_instruction sent reason={} remaining_turns={}",
                                                     d.approaching_turn_limit ? "approaching_turn_limit" : "idle_spin",
                                                     d.remaining_turns));
        // Set before the write, so that the log line of an unexpected exit shows the attempt even
        // when the write is what failed.
        wrap_up_steer_attempted_ = true;
        ap::req::Steer steer;
        steer.request_id = request_id_;
        steer.content = d.text;
        // The instruction goes out as an ordinary steering message. The repeated-call record is
        // cleared because the model may need to repeat an earlier call to finish.
        if (write_sidecar_request_line(*proc_, steer)) {
            guard_.clear_repeated_call();
            return go_on();
        }
        // A deadline of now only asks whether the process has already ended. If so, the failed
        // write is reported as an unexpected exit with the known status; otherwise the process is
        // still running and is stopped below.
        if (auto st = proc_->wait(Clock::now())) return unexpected_exit("wrap_up_steer_write", st);
        // With the instruction undeliverable, the reason given depends on progress: a written
        // report that was not submitted gets its own text, and everything else is reported as an
        // idle spin.
        if (steering_->report_written && !steering_->projection_submitted)
            return steering_stop("runtime_guard", std::string(kProjectionNotSubmittedText));
        return steering_stop("overview_idle_spin", "模型反复检索未写出报告");
    }
    Step on(ap::msg::Delta& m) {
        // An empty piece of text is ignored altogether: it is not activity, does not count as
        // partial output and sends no event.
        if (m.content.empty()) return go_on();
        partial_output_ = true;
        // Lengths are counted in Unicode scalar values, not bytes, so one Chinese character counts
        // as 1 although it takes 3 bytes in UTF-8. The count must be taken before the text is
        // moved into the event.
        const auto n = core::count_scalars(m.content);
        reply_chars_ = sat_add32(reply_chars_, n);
        turn_reply_chars_ = sat_add32(turn_reply_chars_, n);
        note_activity();
        PiRunEvent e;
        e.kind = PiRunEvent::Kind::TextDelta;
        e.text = std::move(m.content);
        emit(std::move(e));
        return go_on();
    }
    Step on(ap::msg::Reasoning& m) {
        // Reasoning counts as activity even when the piece is empty, and it does not set
        // partial_output_, because none of it belongs to the reply.
        note_activity();
        const auto n = core::count_scalars(m.content);
        reasoning_chars_ = sat_add32(reasoning_chars_, n);
        turn_reasoning_chars_ = sat_add32(turn_reasoning_chars_, n);
        PiRunEvent e;
        e.kind = PiRunEvent::Kind::ReasoningDelta;
        e.text = std::move(m.content);
        emit(std::move(e));
        return go_on();
    }
    Step on(ap::msg::Heartbeat& m) {
        // A heartbeat keeps the run alive, so it must come from this very run and epoch. One from
        // an earlier epoch ends the run rather than extending it.
        if (m.run_id != frame_.run_id || m.run_epoch != frame_.run_epoch) return end("Pi heartbeat epoch binding 不匹配");
        note_refresh();
        PiRunEvent e;
        e.kind = PiRunEvent::Kind::Heartbeat;
        emit(std::move(e));
        return go_on();
    }
    Step on(ap::msg::ControlAck& m) {
        static const std::set<std::string> kStates = {"paused", "queued", "pausing", "accepted", "rejected"};
        // Only the two known controls and the five known states pass. An unknown value ends the
        // run instead of being skipped.
        if ((m.control != "follow_up" && m.control != "pause") || !kStates.contains(m.state))
            return end("Pi control_ack 无效");
        note_refresh();
        // This is where a pause takes effect: the run ends with the "paused" error once the
        // runtime confirms it. "queued" or "pausing" only mean that the loop has to go on reading.
        if (m.control == "pause" && m.state == "paused") return fail(AgentLlmError::paused());
        return go_on();
    }
    Step on(ap::msg::SettledCandidate& m) {
        if (m.run_id != frame_.run_id || m.run_epoch != frame_.run_epoch || m.session_id != frame_.session_id ||
            m.session_revision != frame_.session_revision)
            return end("Pi settled candidate 来自旧 epoch 或 revision");
        // Settled means that nothing is left to do. Open streaming, queued input, a retry, a
        // compaction or a continuation contradicts that and ends the run as an error, since the
        // reply might still change.
        if (m.streaming || m.queued_inputs != 0 || m.active_retries != 0 || m.active_compactions != 0 ||
            m.continuations != 0)
            return end("Pi settled candidate 仍有 Sidecar blocker");
        // The reply and usage come from done, or from operation_complete, so settling before
        // either would have nothing to report. This path is the only one that leads to a
        // successful outcome.
        if (!pending_) return end("Pi settled candidate 早于 done");
        return settle();
    }
    Step on(ap::msg::RetryStarted& m) {
        note_activity();
        if (req_.trace) req_.trace->record_retry_started(m);
        return go_on();
    }
    Step on(ap::msg::RetryFinished& m) {
        note_activity();
        if (req_.trace) req_.trace->record_retry_finished(m);
        return go_on();
    }
    Step on(ap::msg::ToolRequest& m) { return on_tool_request(m); }
    Step on(ap::msg::DelegationRequest& m) {
        RunIdentity me{frame_.run_id, frame_.session_id, frame_.capability_snapshot_id, frame_.run_epoch,
                       frame_.session_revision};
        ap::req::DelegationAuthorization answer;
        answer.request_id = request_id_;
        answer.delegation_id = m.delegation_id;
        // A run without a delegation service gives the same answer as one whose parent is unknown.
        // A refusal is sent back to the runtime as a reply and does not end this run.
        std::expected<AuthorizedChild, DelegationError> child =
            req_.delegation ? req_.delegation->authorize_delegation(me, m)
                            : std::unexpected(DelegationError{DelegationError::Kind::ParentNotFound, {}});
        if (child) {
            answer.authorized = true;
            ap::req::ChildBinding b;
            b.parent_run_id = child->parent_run_id;
            b.child_slot = m.child_slot;
            b.child_task_id = child->child_task_id;
            b.child_session_id = child->child_session_id;
            b.capability_snapshot_id = child->capability_snapshot_id;
            // The child uses the parent's credential handle and revision under its own identity,
            // at epoch 1. Its invocation id is derived from the parent's: "inv" and delegation
            // "d1" give "inv:delegation:d1", so the child's use can be told apart from the
            // parent's.
            b.credential_binding = binding_.wire;
            b.credential_binding.run_id = child->child_run_id;
            b.credential_binding.session_id = child->child_session_id;
            b.credential_binding.run_epoch = 1;
            b.credential_binding.invocation_id = binding_.wire.invocation_id + ":delegation:" + m.delegation_id;
            answer.child_binding = std::move(b);
        } else {
            answer.authorized = false;
            answer.error = child.error().text();
        }
        if (auto w = write_sidecar_request_line(*proc_, answer); !w) return fail(w.error());
        return go_on();
    }
    Step on(ap::msg::DelegationComplete& m) {
        if (core::trim_unicode_whitespace(m.delegation_id).empty()) return end("delegation_complete 缺少 delegation_id");
        if (!req_.delegation) return end(DelegationError{DelegationError::Kind::ParentNotFound, {}}.text());
        // The completion is checked against the delegation service first, so tokens are added only
        // for a child it accepts. They are kept apart from the run's own usage and join the totals
        // in settle().
        if (auto c = req_.delegation->complete_delegation(frame_.run_id, m.child_run_id, m.success); !c)
            return end(c.error().text());
        delegated_input_ = sat_add64(delegated_input_, m.input_tokens);
        delegated_output_ = sat_add64(delegated_output_, m.output_tokens);
        return go_on();
    }
    Step on(ap::msg::ToolComplete&) { note_activity(); return go_on(); }
    Step on(ap::msg::TodoUpdate&) { note_activity(); return go_on(); }
    Step on(ap::msg::GenerationStats&) { note_activity(); return go_on(); }
    Step on(ap::msg::RequiredFinalToolNudged& m) {
        base::append_diagnostic_log_line(fmt::format("[pi-session] required_final_tool nudged tool={}", m.tool_name));
        return go_on();
    }
    Step on(ap::msg::CompactionEnd& m) {
        // A compaction rewrites what the session remembers, so even the snapshot id has to match.
        // Settled messages are checked without it.
        if (m.run_id != frame_.run_id || m.run_epoch != frame_.run_epoch || m.session_id != frame_.session_id ||
            m.session_revision != frame_.session_revision || m.capability_snapshot_id != frame_.capability_snapshot_id)
            return end("Pi compaction binding 不匹配");
        // Without a committer the folded boundary could not be stored, and the runtime and the
        // host would disagree about the history. The run ends instead of going on with an unsaved
        // compaction.
        if (!req_.projection_committer) return end("Pi compaction 缺少 host projection committer，拒绝猜测边界");
        auto c = req_.projection_committer->commit_compaction(
            CompactionCommit{m.compaction_event_id, m.summary, m.folded_through_revision});
        if (!c) return fail(c.error());
        note_activity();
        return go_on();
    }
    Step on(ap::msg::AskUser& m) {
        auto questions = parse_ask_user_questions(m.args);
        // A card without usable questions ends the run, because the user would otherwise see
        // nothing and the run would look successful.
        if (questions.empty()) {
            base::append_diagnostic_log_line(
                fmt::format("[pi-sidecar] ask_user 没有可解析的 questions, tool_call_id={}", m.tool_call_id));
            return end("ask_user 回执没有可解析的问题，已拒绝静默成功；请让律师重试或改用带选项的确认卡");
        }
        note_activity();
        PiRunEvent e;
        e.kind = PiRunEvent::Kind::QuestionCard;
        e.questions = questions;
        emit(std::move(e));
        // Every card is sent as an event, but the outcome keeps the first one. The event above got
        // a copy because the list is moved here.
        if (!questions_) questions_ = std::move(questions);
        else
            base::append_diagnostic_log_line(fmt::format(
                "[pi-sidecar] 同一次调用里再次 ask_user，输出只记第一次, tool_call_id={}", m.tool_call_id));
        return go_on();
    }
    Step on(ap::msg::HostToolCall&) { return end("host_tool_call 仅独立 Pi 原生会话可用"); }
    Step on(ap::msg::Done& m) {
        const bool question_pending = questions_.has_value();
        // A done message is not yet success. This check looks at the reply text and the stop
        // reason; a pending question card is passed in because it can explain a reply without
        // text.
        if (auto f = final_reply_failure(req_.allow_empty_reply, m.content, m.stop_reason, question_pending)) {
            trace_failure(f->code, f->message, m.stop_reason);
            return fail(AgentLlmError::incomplete(f->message));
        }
        // If done arrives while the turn is still open, the live counts describe the last turn;
        // otherwise the figures saved at its end do. They are missing when no turn ever started.
        std::optional<LastTurnFigures> figures =
            turn_in_progress_ ? std::optional<LastTurnFigures>(LastTurnFigures{turn_reply_chars_, turn_tool_calls_})
                              : last_turn_;
        if (auto f = empty_final_response_failure(req_.allow_empty_reply, m.stop_reason, question_pending, figures,
                                                  tool_results_)) {
            base::append_diagnostic_log_line(fmt::format(
                "[pi-empty-final-response] reason_code={} turns={} tool_calls={} text_chars={} reasoning_chars={} "
                "stop_reason={}",
                f->code, guard_.model_turn, tool_calls_, reply_chars_, reasoning_chars_, m.stop_reason));
            // Closed by hand because this failure uses its own kind of trace record and does not
            // go through trace_failure.
            trace_closed_ = true;
            if (req_.trace) req_.trace->record_empty_final_response(f->message, m.stop_reason, m.usage);
            return fail(AgentLlmError::incomplete(f->message));
        }
        if (pending_) return end("Pi Sidecar 重复 done");
        note_activity();
        // Held until the settled message arrives. A second done finds this set and ends the run,
        // so the first reply cannot be overwritten by another done.
        pending_ = Completion{m.content, m.stop_reason, m.usage};
        return go_on();
    }
    Step on(ap::msg::NativeCompactionEnd&) { return end("native_compaction_end 仅独立 Pi 原生会话可用"); }
    Step on(ap::msg::OperationComplete& m) {
        if (m.operation != ap::kOperationCompactOnly && m.operation != ap::kOperationResume)
            return end("Pi operation_complete operation 无效");
        // These operations produce no reply, so the completion has an empty text, default usage
        // and the operation's name as its stop reason. It still needs the settled message to end
        // the run.
        pending_ = Completion{"", m.operation, {}};
        return go_on();
    }
    Step on(ap::msg::Error& m) {
        activity(ActivityItem::What::RuntimeError, static_cast<std::uint64_t>(elapsed().count()),
                 failure_category_label(m.provider_rejection, m.code));
        // The message comes from outside the host and goes to both the trace and the user, so
        // secrets are removed once here, ahead of both branches.
        const std::string message = scrub(m.message);
        // Without a provider rejection the fault lies in the runtime itself. A protocol error gets
        // a text saying that trying again will not help; other codes are turned into a text by
        // runtime_error_text.
        if (!m.provider_rejection) {
            trace_failure(m.code, message, "error");
            if (m.code == "protocol_error")
                return fail(AgentLlmError::stream_parse(
                    "Pi Host↔Sidecar 协议校验失败：这是程序缺陷，重试无效，请通过反馈入口提交诊断。" + message));
            return fail(AgentLlmError::runtime_unavailable(runtime_error_text(m.code, message)));
        }
        // A provider rejection has its own trace record, so the flag is set by hand. The error
        // keeps the provider's status and whether a retry makes sense.
        trace_closed_ = true;
        if (req_.trace) req_.trace->record_provider_failure(*m.provider_rejection, message, "error");
        return fail(AgentLlmError::provider_rejected(m.provider_rejection->code, message, m.provider_rejection->status,
                                                     m.provider_rejection->retryable));
    }
    Step on(ap::msg::Health&) { return end("聊天请求收到了 health 响应"); }
    Step on(ap::msg::Catalog&) { return end("聊天请求收到了 catalog 响应"); }
    Step on(ap::msg::CredentialWritebackSent& m) { return on_writeback_sent(m); }
    // Catches whatever message types have no overload above. The plain functions are preferred
    // when they match, so this template is the fallback and ends the run.
    template <class Auth>
    Step on(Auth&) {
        return end("聊天请求收到了认证响应");
    }

    // ------------------------------------------------------------ settle

    Result settle() {
        Completion c = std::move(*pending_);
        // Set before anything else so that a later rejection by the acceptance gate does not add a
        // failure record to a run already recorded as completed.
        trace_closed_ = true;
        if (req_.trace) req_.trace->record_request_completed(c.stop_reason, c.usage);
        note_activity();
        activity(ActivityItem::What::RunSettled, static_cast<std::uint64_t>(elapsed().count()));
        // Closing standard input tells the runtime that no more requests will come, so it can exit
        // by itself within the grace period.
        proc_->close_stdin();
        // The run's result no longer depends on its process; the starter
        // decides whether the run waits for its end.
        req_.starter->end_settled(
            [process = std::shared_ptr<RuntimeProcess>(std::move(proc_)), grace = req_.timings.stop_grace,
             stderr_wait = req_.timings.stderr_wait, secrets = req_.known_secrets] {
                // The closure owns the process and has its own copies of the timings and secrets,
                // so it uses nothing of this Run and may execute after it is gone. From here on
                // proc_ is empty, and nothing below may write to the process.
                end_settled_process(*process, grace, stderr_wait, secrets);
            });
        PiRunOutcome out;
        out.reply = std::move(c.reply);
        out.usage = c.usage;
        // Cached tokens count as prompt tokens, and so does the input of delegated runs. With 100
        // input, 50 read from the cache, 10 written to it and 40 delegated, the total is 200. Each
        // step is capped, so the sum cannot wrap.
        out.prompt_tokens = sat_add64(sat_add64(sat_add64(c.usage.input, c.usage.cache_read), c.usage.cache_write),
                                      delegated_input_);
        out.completion_tokens = sat_add64(c.usage.output, delegated_output_);
        out.model_id = frame_.model.model_id;
        out.model_turns = guard_.model_turn;
        out.tool_results = std::move(tool_results_);
        out.questions = std::move(questions_);
        // False when done came without a turn_end for the last turn. The outcome is still
        // returned, and the flag lets the caller see the gap.
        out.protocol_complete = !turn_in_progress_;
        // The reply's document quotes are graded once, against the run's
        // own sources, so the lawyer sees which of them are verbatim.
        if (req_.reply_quotes.split)
            out.citations = ap::check_reply_doc_quotes(out.reply, req_.reply_quotes.documents, req_.reply_quotes.split,
                                                       req_.reply_quotes.compact)
                                .citations;
        // Taken from the frame, because the request's own tool list was moved into it at the
        // start. The fingerprints therefore describe what the runtime was really given.
        std::vector<Json> tools;
        for (const auto& t : frame_.tools) tools.push_back(Json{{"name", t.name}, {"description", t.description},
                                                                {"parameters", t.parameters.value}});
        auto fp = ap::prompt_prefix_fingerprint(frame_.system_prompt, tools);
        // The first 12 characters of each digest are kept as a short form. Runs with the same
        // prompt and tools give the same three values, which makes them easy to compare.
        out.system_prompt_fingerprint = fp.system_prompt_digest.substr(0, 12);
        out.tools_fingerprint = fp.tools_digest.substr(0, 12);
        out.prefix_fingerprint = fp.prefix_digest.substr(0, 12);
        // Every hook gets the final totals before any tally is read, so a tally that depends on
        // them is complete. The first hook that keeps a tally supplies the outcome's figures and
        // the rest are not asked.
        for (auto& h : req_.hooks)
            if (h) h->on_run_end(out.prompt_tokens, out.completion_tokens);
        for (auto& h : req_.hooks)
            if (h)
                if (auto stats = h->run_stats()) {
                    out.hook_stats = *stats;
                    break;
                }
        PiRunEvent e;
        e.kind = PiRunEvent::Kind::Usage;
        e.model_id = out.model_id;
        e.prompt_tokens = out.prompt_tokens;
        e.completion_tokens = out.completion_tokens;
        // Sent before the acceptance check, so a run the gate rejects has still reported its
        // tokens, and its hooks have already seen the end of the run.
        emit(std::move(e));
        // A settled run counts only once its acceptance gate passes it.
        if (req_.acceptance)
            if (auto rejection = req_.acceptance->check(settled_run_record(out)))
                return fail(AgentLlmError::incomplete(std::move(*rejection)));
        return out;
    }

    // ------------------------------------------------------------ credentials

    Step on_writeback(std::string& line) {
        // An inline credential has no stored entry to update, so a writeback for it is a protocol
        // fault. The line is wiped before returning, as on the other ways out of this function.
        if (req_.credential.kind == RunCredential::Kind::Inline) {
            secure_zero(line);
            return end("inline credential 不允许 writeback");
        }
        // One writeback may be open at a time: the next is accepted only after
        // credential_writeback_sent has closed the first.
        if (pending_writeback_) {
            secure_zero(line);
            return end("Pi Sidecar 重复 credential_writeback");
        }
        // The frame is parsed against the run's binding, and the line is wiped directly
        // afterwards, whether or not the parsing worked.
        auto secret = ap::parse_credential_writeback_frame(line, binding_.wire);
        secure_zero(line);
        if (!secret) return fail(AgentLlmError::runtime_unavailable(secret.error()));
        // The vault pointer needs no check here: a leased credential cannot get past
        // deliver_credential without one. The secret is wiped before the result is looked at, so a
        // failed save clears it too.
        auto committed = req_.credential.vault->save_writeback(binding_, *secret);
        secure_zero(*secret);
        if (!committed) return fail(AgentLlmError::runtime_unavailable(committed.error()));
        audit({"writeback", binding_.wire.provider_id, committed->credential_handle, binding_.wire.revision,
               committed->revision, "unverified", binding_.wire.run_id});
        base::append_diagnostic_log_line("[pi-credential-audit] action=writeback recorded");
        // The new revision is stored but still unverified. It is kept here until the runtime
        // confirms it, and on_writeback_sent then marks it valid.
        pending_writeback_ = *committed;
        return go_on();
    }

    Step on_writeback_sent(const ap::msg::CredentialWritebackSent& m) {
        auto pending = std::move(pending_writeback_);
        // A moved-from optional still holds a value, so it must be reset explicitly. Without this
        // the next writeback would be refused as a duplicate.
        pending_writeback_.reset();
        if (!pending) return end("credential_writeback_sent 缺少先行 writeback");
        // The stored handle is brought into canonical UUID form before the comparison, so a
        // difference in spelling alone does not fail the match. A handle that is not a UUID is
        // compared as it is.
        const auto handle = core::parse_uuid_canonical(pending->credential_handle).value_or(pending->credential_handle);
        // Provider, handle, revision and state must all match the pending writeback. Otherwise a
        // confirmation meant for another revision could mark this one valid.
        if (m.provider_id != frame_.model.provider_id || m.credential_handle != handle ||
            m.revision != pending->revision || m.state != "unverified")
            return end("Pi credential_writeback_sent binding 不匹配");
        if (req_.credential.kind == RunCredential::Kind::Inline) return end("inline credential 不允许 commit");
        auto valid = req_.credential.vault->mark_valid(*pending);
        if (!valid) return fail(AgentLlmError::runtime_unavailable(valid.error()));
        audit({"mark_valid", m.provider_id, valid->credential_handle, pending->revision, valid->revision, "valid",
               binding_.wire.run_id});
        base::append_diagnostic_log_line("[pi-credential-audit] action=mark_valid recorded");
        note_activity();
        return go_on();
    }

    // ------------------------------------------------------------ host tool calls

    HostToolCallOutcome refusal(const ap::msg::ToolRequest& m, const Json& args, std::string code,
                                std::string message) const {
        // Builds the outcome of a call that was not run. success keeps its default of false, and
        // the equal start and finish times give a duration of 0.
        HostToolCallOutcome o;
        o.tool_call_id = m.tool_call_id;
        o.tool = m.tool;
        // The content is what the model reads, so the refusal is wrapped in a small JSON object.
        // The message is used here before it is moved into error_message below.
        o.content = core::to_json_text(Json{{"error", message}});
        o.error_code = std::move(code);
        o.error_message = std::move(message);
        o.arguments = args;
        o.started_at_ms = o.finished_at_ms = unix_ms_now();
        return o;
    }

    // Runs the call on its own thread so that a cancellation ends the wait.
    std::optional<HostToolCallOutcome> dispatch(const ap::msg::ToolRequest& m, const Json& args,
                                                const std::string& call_id) {
        if (!req_.dispatcher) {
            auto o = refusal(m, args, "runtime_failed", "本轮没有可用的宿主工具");
            return o;
        }
        // Jointly owned by the loop and the worker thread. If a cancel makes the loop leave first,
        // the worker still has a valid place to put its result.
        struct Shared {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<HostToolCallOutcome> result;
        };
        auto shared = std::make_shared<Shared>();
        const core::CancelToken cancel =
            req_.controls ? req_.controls->run_cancel_token() : core::CancelToken::never();
        // The call's status lines go out as activities of the call; the
        // reporter holds only the channel, since the call may outlive the loop.
        ToolProgressReporter progress = [events = req_.events, turn = guard_.model_turn, tool = m.tool,
                                         call = call_id](const std::string& line) {
            // Empty status lines are dropped, as is everything when the run has no event channel.
            if (!events || line.empty()) return;
            // Built directly and not through activity(), because this code may run on another
            // thread, where the Run's sequence and trace must not be touched. All it uses was
            // captured by value.
            PiRunEvent e;
            e.kind = PiRunEvent::Kind::Activity;
            e.activity.what = ActivityItem::What::ToolCallProgress;
            e.activity.model_turn = turn;
            e.activity.tool = tool;
            e.activity.host_call_id = call;
            e.activity.label = line;
            (void)events->try_send(std::move(e));
        };
        std::thread([shared, dispatcher = req_.dispatcher, cancel, id = m.tool_call_id, tool = m.tool, args,
                     progress = std::move(progress)] {
            HostToolCallOutcome o = dispatcher->dispatch_reporting(cancel, id, tool, args, progress);
            // The result is stored under the lock that the waiting side also holds when it checks,
            // so the notification cannot fall between its check and its wait.
            std::lock_guard<std::mutex> g(shared->mu);
            shared->result = std::move(o);
            shared->cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lk(shared->mu);
        // The wait ends on a result or on a cancel. If both have happened, the result is returned;
        // an empty answer therefore means a cancel without a result.
        cancel.wait(lk, shared->cv, [&] { return shared->result.has_value(); });
        if (!shared->result) return std::nullopt;
        return std::move(*shared->result);
    }

    Step on_tool_request(ap::msg::ToolRequest& m) {
        const std::string call_id = host_call_id(m.tool_call_id);
        // Arguments are normalized before anything else, and the checks, hooks, tool and records
        // below all use the normalized form. Arguments that cannot be decoded end the run instead
        // of being refused.
        auto normalized = normalize_tool_arguments(m.tool, m.args);
        if (!normalized) {
            trace_failure("tool_args_decode", normalized.error(), "fuse");
            return fail(AgentLlmError::stream_parse(normalized.error()));
        }
        const Json& args = normalized->arguments;

        // The two refusals of web sources are worked out first, because a call that will be
        // refused anyway is not held against the repeated-call guard. An earlier key failure found
        // by has_earlier_deepseek_key_failure skips that guard as well.
        std::optional<std::string> stop_text = stops_.stopped_source_text(m.tool);
        std::optional<std::string> retry_text;
        if (!stop_text) retry_text = stops_.same_query_retry_text(m.tool, args);
        if (!stop_text && !retry_text && !has_earlier_deepseek_key_failure(m.tool, tool_results_)) {
            // A repeated call ends the whole run, before the tool is started or counted.
            if (auto stop = guard_.check_repeated_call(m.tool, args)) {
                trace_failure(std::string(stop->failure_code()), stop->message(), "fuse");
                return fail(AgentLlmError::incomplete(stop->message()));
            }
        }

        note_activity();
        tool_calls_ = sat_add32(tool_calls_, 1);
        turn_tool_calls_ = sat_add32(turn_tool_calls_, 1);
        // The label is asked for only when the dispatcher holds the tool; for an unknown name the
        // activity goes out without one.
        std::optional<std::string> label = req_.dispatcher && req_.dispatcher->has_tool(m.tool)
                                               ? req_.dispatcher->activity_label(m.tool, args)
                                               : std::nullopt;
        activity(ActivityItem::What::ToolCallStarted, 0, std::nullopt, m.tool, call_id, label);

        // The old value has to be read before the flag is set. The flag is set on the first
        // request even if that request is later refused, so a second one in the same run is denied
        // regardless.
        const bool verify_again = m.tool == "verify_legal_citations" && verify_requested_;
        if (m.tool == "verify_legal_citations") verify_requested_ = true;

        std::optional<HostToolCallOutcome> outcome;
        bool ran = false;
        bool skip_hooks = false;
        // From here the checks run in a fixed order, and the first to object supplies the outcome:
        // stopped source, denied retry, invalid arguments, second citation check, then the hooks.
        // A refusal still goes through the bookkeeping below and is sent to the model.
        if (stop_text) outcome = refusal(m, args, "connector_circuit_open", *stop_text);
        else if (retry_text) outcome = refusal(m, args, "connector_retry_denied", *retry_text);
        // The schema is checked only when normalization asks for it. Without a dispatcher such a
        // call is refused, as there is no schema to hold it against.
        if (!outcome && normalized->validate_against_frozen_tool) {
            std::optional<std::string> invalid =
                req_.dispatcher ? req_.dispatcher->validate_arguments(m.tool, args)
                                : std::optional<std::string>("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行");
            if (invalid) {
                // This one tool is run even with arguments that do not fit its schema, and the
                // before_call hooks are skipped for it. after_call still follows, because the call
                // is dispatched.
                if (m.tool == "propose_diligence_match") skip_hooks = true;
                else outcome = refusal(m, args, "invalid_arguments", *invalid);
            }
        }
        if (!outcome && verify_again)
            outcome = refusal(m, args, "policy_denied",
                              "元典幻觉核验每轮最多调用一次；首次结果无论成功、失败或超时都不得自动重复扣费。");
        if (!outcome && !skip_hooks) {
            for (auto& h : req_.hooks) {
                if (!h) continue;
                if (auto text = h->before_call(m.tool, args)) {
                    // The first hook that objects decides. Hooks asked earlier have then seen
                    // before_call without a matching after_call, so a hook must not rely on the
                    // two coming in pairs.
                    outcome = refusal(m, args, "policy_denied", *text);
                    break;
                }
            }
        }
        if (!outcome) {
            const std::int64_t started = unix_ms_now();
            auto o = dispatch(m, args, call_id);
            // An empty result means that the run was cancelled while the tool was still working.
            // The process is stopped and no tool result is sent or recorded.
            if (!o) {
                stop_gracefully();
                trace_failure("cancelled", "用户取消了 Ru Zezaduv 请求", "cancelled");
                return fail(AgentLlmError::cancelled());
            }
            // A time of 0 means that the tool did not set it, so the times measured around the
            // call are used instead.
            if (o->started_at_ms == 0) o->started_at_ms = started;
            if (o->finished_at_ms == 0) o->finished_at_ms = unix_ms_now();
            // The id and name are taken from the request whatever the tool returned, so the
            // records match the call the runtime is waiting for.
            o->tool_call_id = m.tool_call_id;
            o->tool = m.tool;
            if (o->arguments.is_null()) o->arguments = args;
            outcome = std::move(*o);
            ran = true;
        }
        // Refused calls do not reach after_call; only calls handed to dispatch() do. They count
        // for the hooks whether or not they succeeded.
        if (ran)
            for (auto& h : req_.hooks)
                if (h) h->after_call(m.tool, *outcome);

        HostToolCallOutcome& o = *outcome;
        const std::string tool_ref = tool_label(m.tool, tool_names_);
        if (!o.success) {
            const std::string code = o.error_code.value_or("runtime_failed");
            // Only codes that start with "connector_" concern a source, and the refusal codes
            // among them are left out, so refusing a call is not taken for a new failure of its
            // source.
            if (code.starts_with("connector_") && !is_connector_refusal_code(code)) {
                if (stops_.record_source_failure(m.tool, args, code, failure_reason_text(code, o.error_message))) {
                    base::append_diagnostic_log_line(
                        fmt::format("[pi-connector-circuit] status=opened tool_ref={} reason_code={} first_turn={}",
                                    tool_ref, code, std::max<std::uint32_t>(guard_.model_turn, 1)));
                    // Done before the result is recorded and sent, so what follows works with the
                    // marked outcome.
                    mark_result_source_stopped(o);
                }
            }
        }

        // This copy serves the event, the list of results and the later checks. The content is not
        // part of it and goes to the runtime alone.
        RunToolResult r{o.tool, call_id, o.error_message, o.arguments, o.details, o.started_at_ms, o.finished_at_ms,
                        o.credits_used, o.kb_hit, o.success};
        if (!o.success) failed_calls_ = sat_add32(failed_calls_, 1);
        {
            PiRunEvent e;
            e.kind = PiRunEvent::Kind::ToolProgress;
            e.tool_result = r;
            emit(std::move(e));
        }
        // The duration is held at 0 or above, because the times come from the system clock, which
        // can be set back during a call.
        activity(ActivityItem::What::ToolCallFinished,
                 static_cast<std::uint64_t>(std::max<std::int64_t>(0, o.finished_at_ms - o.started_at_ms)),
                 std::string("tool"), m.tool, call_id);
        // The list is more than a record: the check for earlier key failures and the check for an
        // empty final answer both read it.
        tool_results_.push_back(r);

        std::optional<GuardStop> fuse;
        if (o.success) {
            // A call can succeed and still report that the legal data is unavailable. Such a
            // result leaves the failure count as it is, so it does not hide a series of failures.
            if (!content_reports_legal_data_unavailable(o.content)) guard_.reset_tool_failures();
        } else {
            const std::string code = o.error_code.value_or("runtime_failed");
            // Failures of a web source are left to stops_, which closes the source. All others
            // count towards the fuse, which can end the run.
            if (!is_source_failure_code(m.tool, code)) {
                fuse = guard_.record_tool_failure(tool_ref, code, failure_reason_text(code, o.error_message));
                // Logs the details when the guard notes a first failure. The turn is shown as at
                // least 1, since the counter is 0 before any turn_start.
                if (guard_.first_failure_noted)
                    base::append_diagnostic_log_line(fmt::format(
                        "[pi-tool-failure] status=first_failure tool_ref={} reason_code={} first_turn={} first_reason={}",
                        tool_ref, code, std::max<std::uint32_t>(guard_.model_turn, 1),
                        clip_reason_text(guard_.first_reason.value_or(""))));
            }
        }
        // Must come before the content is moved into the reply further down, because steering
        // reads it.
        if (steering_) steering_->record_tool_result(m.tool, args, o.content, o.success);
        note_activity();
        // The fuse is acted on only after the failed call was recorded, announced and shown to the
        // hooks. The runtime gets no answer to this call; it is stopped instead.
        if (fuse) {
            stop_gracefully();
            auto tail = stderr_tail();
            trace_failure("tool_failure_fuse", fuse->message(), "fuse", tail);
            return fail(AgentLlmError::incomplete(fuse->message()));
        }

        ap::req::ToolResult reply;
        reply.request_id = request_id_;
        reply.tool_call_id = m.tool_call_id;
        reply.content = std::move(o.content);
        reply.is_error = !o.success;
        reply.kb_hit = o.kb_hit;
        reply.credits_used = o.credits_used;
        ap::req::ContentBlocks blocks;
        for (const auto& a : o.content_blocks) {
            // An attachment without bytes has nothing to send and is skipped; the others are sent
            // as base64 images with their type and hash.
            if (!a.bytes) continue;
            blocks.blocks.push_back({"image", core::base64_encode(*a.bytes), a.mime_type, a.sha256});
        }
        // Left unset when no attachment could be sent, so the reply does not carry an empty list.
        if (!blocks.blocks.empty()) reply.content_blocks = std::move(blocks);
        if (auto w = write_sidecar_request_line(*proc_, reply); !w) return fail(w.error());
        return go_on();
    }

    // ------------------------------------------------------------ state

    struct Completion {
        std::string reply, stop_reason;
        ap::PiUsage usage;
    };

    // A reference, so the request must outlive the Run. drive_pi_sidecar_run ensures this by
    // holding both in the same scope.
    PiRunRequest& req_;
    const Clock::time_point start_;
    // Empty before the process is started and again after settle() has handed it over. The helpers
    // that write to it or wait for it need it to be set.
    std::unique_ptr<RuntimeProcess> proc_;
    // The frame as it was sent. Replies are compared with its ids, and the tools and prompt are
    // read from here after they were moved out of the request.
    ap::PiStartRequest frame_;
    // Holds the wire form sent to the runtime together with the storage details that stay on the
    // host.
    CredentialBinding binding_;
    std::string request_id_;
    Liveness live_;
    RunGuardState guard_;
    WebSourceStops stops_;
    RecentFrameTypes frames_;
    std::set<std::string, std::less<>> tool_names_;

    bool ready_ = false;
    bool partial_output_ = false;
    // Falls once a pause has been sent and is not raised again, so a run forwards at most one
    // pause.
    bool pause_open_ = true;
    bool steer_open_ = true;
    bool trace_open_ = false;
    // Set as soon as a final record, of failure or completion, is made for the run. finish_trace
    // adds nothing after that.
    bool trace_closed_ = false;
    bool verify_requested_ = false;
    bool turn_in_progress_ = false;
    bool wrap_up_steer_attempted_ = false;
    std::optional<CaseOverviewSteering> steering_;
    std::optional<Completion> pending_;
    // Filled between a stored writeback and its confirmation; at most one can be open.
    std::optional<CommittedCredential> pending_writeback_;
    // The first question card of the run. While it is set, done is judged with a question pending.
    std::optional<std::vector<AskQuestion>> questions_;
    std::vector<RunToolResult> tool_results_;
    std::optional<LastTurnFigures> last_turn_;
    std::uint32_t seq_ = 0;
    // The first two count over the whole run, the turn counts since the last turn_start. They are
    // capped at the 32-bit maximum instead of wrapping.
    std::uint32_t reply_chars_ = 0, reasoning_chars_ = 0, turn_reply_chars_ = 0, turn_reasoning_chars_ = 0;
    std::uint32_t tool_calls_ = 0, turn_tool_calls_ = 0, failed_calls_ = 0;
    std::uint64_t delegated_input_ = 0, delegated_output_ = 0;
};

}  // namespace

RuntimeLaunch with_proxy_environment(RuntimeLaunch launch,
                                     const std::vector<std::pair<std::string, std::string>>& proxy_environment) {
    // A launch that asks for a clean environment gets no proxy variables at all.
    if (launch.clean_environment) return launch;
    for (const auto& [name, value] : proxy_environment) {
        // A name the launch already sets keeps its value. Names added in this loop are seen as
        // well, so if the proxy list holds one twice, the first entry wins. The comparison is
        // exact, so HTTP_PROXY and http_proxy are different names.
        const bool set =
            std::any_of(launch.env.begin(), launch.env.end(), [&](const auto& e) { return e.first == name; });
        if (!set) launch.env.emplace_back(name, value);
    }
    return launch;
}

// Takes the request by value because the run moves parts out of it and wipes an inline credential.
// The call blocks until the run has ended, whichever way that happens.
std::expected<PiRunOutcome, AgentLlmError> drive_pi_sidecar_run(PiRunRequest request) {
    Run run(request);
    return run.drive();
}

}  // namespace qm::agent_run
