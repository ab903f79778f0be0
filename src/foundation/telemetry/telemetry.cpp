/*
 * Counts feature uses in memory and posts them, with session, heartbeat and update events, to a
 * hosted backend. Keys are accepted only if the embedded plan registers them; the counts then wait
 * in one mutex-guarded map until a report task takes them. Events become JSON in build_usage_event
 * and leave through send_event, which runs on worker-pool tasks owned by TelemetryRuntime. The
 * process-wide runtime is created at most once by start_telemetry, and events recorded before that
 * are dropped.
 */
#include "foundation/telemetry/telemetry.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/version.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/core/trim.h"
#include "embedded/feature_usage_contract.h"

namespace qm::telemetry {

namespace {

// Indexed by the numeric value of FeatureKey, so the order here must match the enum exactly. A new
// action needs an entry at the same position in both and a higher kFeatureKeyCount; a swapped pair
// would compile and count under the wrong name.
constexpr std::string_view kFeatureKeyNames[kFeatureKeyCount] = {
    "action:case_import",
    "action:case_reanalyze",
    "action:standalone_workspace_create",
    "action:case_report_export",
    "action:workbench_document_export",
    "action:global_search",
    "action:feedback_upload",
    "action:independent_pi_message",
    "action:diligence_project_create",
    "action:consultation_create",
    "action:consultation_turn",
    "action:hearing_create",
    "action:hearing_turn",
    "action:bid_radar_refresh",
    "action:construction_intel_refresh",
    "action:element_document_generate",
    "action:court_sms_download",
    "action:courier_query",
    "action:lawyer_insights_query",
    "action:framebook_export",
    "action:kb_share",
    "action:adversarial_review",
    "action:diligence_section_draft_save",
    "action:diligence_report_assemble",
    "action:mobile_file_read",
    "action:mobile_file_send",
    "action:mcp_read",
    "action:mcp_export_copy",
    "action:mcp_attach_case_file",
    "action:mcp_import_case",
    "action:mcp_analyze_case",
    "action:mcp_retry_analysis",
    "action:mcp_update_workspace_doc",
    "action:web_search_deepseek",
    "action:web_search_exa",
    "action:web_search_firecrawl",
    "action:web_fetch_deepseek",
    "action:web_fetch_exa",
    "action:web_fetch_firecrawl",
    "action:agent_export_document",
    "action:agent_ocr_extract",
    "action:agent_ocr_save_to",
    "action:agent_ocr_beside_original",
    "action:agent_xlsx_write",
    "action:agent_xlsx_formula",
    "action:agent_docx_write",
    "action:agent_docx_revise",
    "action:agent_docx_cell_fill",
    "action:agent_residue_check",
    "action:agent_case_read",
    "action:agent_message_image",
    "action:independent_pi_case_session",
    "action:judge_reference_estimate",
    "action:judge_reference_run",
    "action:lawyer_power_scout",
    "action:dingtalk_minutes_list",
    "action:dingtalk_minutes_import",
    "action:dingtalk_minutes_login",
    "action:case_memory_export",
    "action:workbench_open_folder",
    "action:bankruptcy_open_source",
    "action:bankruptcy_submission_prepare",
    "action:bankruptcy_submission_confirm",
    "action:bankruptcy_submission_abandon",
    "action:bankruptcy_management_create",
    "action:bankruptcy_reminder_draft",
    "action:bankruptcy_agent_bind",
    "action:bankruptcy_local_project_create",
    "action:bankruptcy_local_task_create",
    "action:bankruptcy_local_agent_bind",
    "action:bankruptcy_work_open",
    "action:bankruptcy_progress_register",
    "action:bankruptcy_project_link",
    "action:bankruptcy_team_base_create",
    "action:bankruptcy_team_base_push",
    "action:bankruptcy_team_base_share",
};

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    // The lead byte gives the length of each character: below 0x80 is one byte, below 0xE0 two,
    // below 0xF0 three, otherwise four. A lead byte of 0xC3 thus advances i by two while count
    // rises by one, so the cut falls between characters.
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

// The mutex guards the map, since commands and report tasks may touch it from different threads.
struct Counters {
    std::mutex mu;
    FeatureCounts counts;
};
Counters& counters() {
    // Allocated once and not freed, so a pool task still running during process exit finds the
    // mutex and map intact.
    static Counters* c = new Counters();
    return *c;
}

}  // namespace

std::string_view feature_key(FeatureKey key) {
    // A number outside the table yields an empty view, which count_feature then rejects because an
    // empty key cannot pass the plan's shape check.
    const auto i = static_cast<std::size_t>(key);
    return i < kFeatureKeyCount ? kFeatureKeyNames[i] : std::string_view{};
}

std::string_view embedded_feature_usage_contract() {
    const auto* file = embedded::feature_usage_contract::find("feature_usage_contract.json");
    return file ? file->bytes : std::string_view{};
}

// The limit of 48 applies to the part after the prefix: "view:case_list" is measured as nine
// characters, and "view:" alone is refused. Upper-case letters fail, so "view:Cases" can never be
// registered.
bool is_well_formed_feature_key(std::string_view key) {
    std::string_view rest;
    if (key.starts_with("view:")) rest = key.substr(5);
    else if (key.starts_with("action:")) rest = key.substr(7);
    else return false;
    if (rest.empty() || rest.size() > 48) return false;
    for (char c : rest)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Accepts the plan as a whole or not at all: the first fault ends the walk through areas and keys,
// and the keys gathered so far are discarded. The descriptions must be strings but are not kept.
FeatureUsageContract parse_feature_usage_contract(std::string_view document) {
    FeatureUsageContract out;
    const auto fail = [&](std::string why) {
        out.keys.clear();
        out.failure = std::move(why);
        return out;
    };
    auto doc = core::parse_json(document);
    if (!doc) return fail(doc.error().text());
    if (!doc->is_object()) return fail("invalid type: expected struct Contract");
    const auto areas = doc->find("areas");
    if (areas == doc->end()) return fail("missing field `areas`");
    if (!areas->is_object()) return fail("invalid type: expected a map for `areas`");
    for (const auto& [area_id, area] : areas->items()) {
        if (!area.is_object()) return fail(fmt::format("invalid type: expected struct Area for area {}", area_id));
        const auto keys = area.find("keys");
        if (keys == area.end()) return fail("missing field `keys`");
        if (!keys->is_object()) return fail("invalid type: expected a map for `keys`");
        for (const auto& [key, description] : keys->items()) {
            if (!description.is_string()) return fail(fmt::format("invalid type: expected a string for {}", key));
            if (!is_well_formed_feature_key(key)) return fail(fmt::format("area={} key 形状不合法:{}", area_id, key));
            // One set collects the keys of all areas, so a key registered in two different areas
            // is caught here too.
            if (!out.keys.insert(key).second) return fail(fmt::format("area={} key 重复登记:{}", area_id, key));
        }
    }
    // A plan without keys counts as a fault, so that it gets logged instead of silently switching
    // counting off.
    if (out.keys.empty()) return fail("登记表为空");
    return out;
}

const std::set<std::string, std::less<>>& load_feature_usage_contract() {
    // A function-local static: concurrent first callers wait for the one load.
    static const std::set<std::string, std::less<>>* keys = [] {
        // The result is kept for the life of the process, even after a failure. The set is then
        // empty and count_feature answers false for every key until a restart.
        auto contract = parse_feature_usage_contract(embedded_feature_usage_contract());
        if (contract.failure)
            base::append_diagnostic_log_line("[telemetry] operation=load_feature_usage_contract failed:" + *contract.failure);
        return new std::set<std::string, std::less<>>(std::move(contract.keys));
    }();
    return *keys;
}

bool count_feature(std::string_view key) {
    // The plan's set is not modified after loading, so this lookup needs no lock; unknown keys are
    // turned away before the mutex is taken.
    const auto& known = load_feature_usage_contract();
    if (known.find(key) == known.end()) return false;
    auto& c = counters();
    std::lock_guard g(c.mu);
    auto it = c.counts.try_emplace(std::string(key), 0).first;
    // Saturates at the cap: 99999 becomes 100000, and a further use leaves it at 100000, so the
    // 32-bit counter cannot wrap.
    it->second = std::min(it->second + 1, kFeatureCountCap);
    return true;
}

FeatureCounts take_feature_counts() {
    auto& c = counters();
    std::lock_guard g(c.mu);
    FeatureCounts taken;
    // Swapping under the lock puts each use in exactly one batch, either this one or the next. The
    // caller then owns the batch, and nothing puts it back if its send fails.
    taken.swap(c.counts);
    return taken;
}

std::optional<AppUpdateStatus> parse_app_update_status(std::string_view text) {
    if (text == "success") return AppUpdateStatus::Success;
    if (text == "failure") return AppUpdateStatus::Failure;
    if (text == "partial") return AppUpdateStatus::Partial;
    return std::nullopt;
}

std::string_view app_update_status_name(AppUpdateStatus status) {
    switch (status) {
        case AppUpdateStatus::Success: return "success";
        case AppUpdateStatus::Failure: return "failure";
        case AppUpdateStatus::Partial: return "partial";
    }
    // Reached only by a value outside the enum, which is reported as a failure and not as a
    // success.
    return "failure";
}

// Lower bounds are inclusive: 999 is Under1s, 1000 is From1sTo5s, 5000 is From5sTo30s and 30000 is
// Over30s.
PerformanceBucket performance_bucket_for_millis(std::uint64_t ms) {
    if (ms < 1000) return PerformanceBucket::Under1s;
    if (ms < 5000) return PerformanceBucket::From1sTo5s;
    if (ms < 30000) return PerformanceBucket::From5sTo30s;
    return PerformanceBucket::Over30s;
}

std::string_view performance_bucket_name(PerformanceBucket bucket) {
    switch (bucket) {
        case PerformanceBucket::Under1s: return "under_1s";
        case PerformanceBucket::From1sTo5s: return "1s_to_5s";
        case PerformanceBucket::From5sTo30s: return "5s_to_30s";
        case PerformanceBucket::Over30s: return "over_30s";
    }
    return "over_30s";
}

TelemetryContext make_telemetry_context(base::AppVariant variant, std::string installation_id) {
    TelemetryContext c;
    c.variant = variant;
    c.installation_id = std::move(installation_id);
    c.app_version = std::string(base::kQuillMarkVersion);
    // Each call draws a new session id, so events belong to one session only if they share one
    // context.
    c.session_id = core::new_uuid_v4();
    return c;
}

std::optional<core::Json> build_usage_event(base::AppVariant variant, const TelemetryContext& context,
                                            const TelemetryEvent& event, core::SystemTime now) {
    // The variant argument decides, not the one stored in the context; send_event passes the
    // context's own, so there the two agree.
    if (variant != base::AppVariant::Stable) return std::nullopt;
    if (event.kind == TelemetryEvent::Kind::FeatureUsage && event.counts.empty()) return std::nullopt;
    core::Json j = core::Json::object();
    j["installation_id"] = context.installation_id;
    j["app_version"] = context.app_version;
    j["variant"] = std::string(base::app_variant_name(variant));
    j["platform"] = context.platform;
    j["architecture"] = context.architecture;
    j["occurred_at"] = core::format_rfc3339(now, core::Rfc3339Digits::Auto, /*use_z=*/true);
    j["session_id"] = context.session_id;
    switch (event.kind) {
        case TelemetryEvent::Kind::SessionStart: j["event_type"] = "session_start"; break;
        case TelemetryEvent::Kind::Heartbeat: j["event_type"] = "heartbeat"; break;
        case TelemetryEvent::Kind::AppUpdate:
            // An app update is a "feature" event that names its feature, whereas the periodic
            // totals use "feature_usage" with a map of counts.
            j["event_type"] = "feature";
            j["feature"] = "app_update";
            j["status"] = std::string(app_update_status_name(event.status));
            // The field is left out, not set to null, when no duration was known.
            if (event.bucket) j["performance_bucket"] = std::string(performance_bucket_name(*event.bucket));
            break;
        case TelemetryEvent::Kind::FeatureUsage: {
            j["event_type"] = "feature_usage";
            core::Json counts = core::Json::object();
            for (const auto& [key, n] : event.counts) counts[key] = n;
            j["feature_counts"] = std::move(counts);
            break;
        }
    }
    return j;
}

// The result starts with a comma because send_event appends it directly after the HTTP status. A
// body of {"code":"E1","message":"denied"} gives ",code=E1 message=denied".
std::string usage_event_failure_detail(std::string_view body) {
    const std::string_view trimmed = core::trim(body, core::is_ascii_whitespace);
    if (trimmed.empty()) return {};
    // The trimmed body itself is the fallback, used when it is not a JSON object or has neither
    // field as a string.
    std::string text(trimmed);
    if (auto doc = core::parse_json(trimmed); doc && doc->is_object()) {
        const auto code = doc->find("code");
        const auto message = doc->find("message");
        // A code that is present but not a string, such as a number, is treated as absent; calling
        // get<std::string>() on it would throw.
        const bool has_code = code != doc->end() && code->is_string();
        const bool has_message = message != doc->end() && message->is_string();
        if (has_code && has_message)
            text = fmt::format("code={} message={}", code->get<std::string>(), message->get<std::string>());
        else if (has_code)
            text = "code=" + code->get<std::string>();
        else if (has_message)
            text = "message=" + message->get<std::string>();
    }
    // A body that is not UTF-8 is cut by bytes; the log sanitises it.
    return "," + (core::is_valid_utf8(text) ? first_chars(text, 200) : text.substr(0, std::min<std::size_t>(200, text.size())));
}

bool TelemetryBackend::configured() const {
    // Values made of whitespace count as blank, matching the trimming done when the URL and key
    // are used.
    return !core::trim(base_url, core::is_ascii_whitespace).empty() &&
           !core::trim(client_key, core::is_ascii_whitespace).empty();
}

std::string usage_events_url(std::string_view base_url) {
    // Whitespace goes first, since a blank after the last slash would otherwise hide that slash
    // from the loop. "base// " becomes "base/rest/v1/usage_events".
    std::string_view base = core::trim(base_url, core::is_ascii_whitespace);
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/rest/v1/usage_events";
}

void send_event(const TelemetryBackend& backend, const TelemetryContext& context, const TelemetryEvent& event,
                const core::Clock& clock) {
    // The time stamp is taken here, when the send runs, not when the event was recorded. An event
    // that yields no record, or a blank backend setting, ends the call before any client is built
    // and without a log line.
    auto record = build_usage_event(context.variant, context, event, clock.now());
    if (!record || !backend.configured()) return;
    const std::string key(core::trim(backend.client_key, core::is_ascii_whitespace));
    auto builder = core::http_client_builder_with_proxy(backend.network_proxy_url);
    // The key travels in a header of its own; a redirect must not carry it elsewhere.
    builder.timeout(backend.timeout).redirect(core::RedirectPolicy::none());
    auto client = builder.build();
    if (!client) {
        base::append_diagnostic_log_line("[telemetry] operation=build_client failed:" +
                                         core::describe_http_error(client.error()));
        return;
    }
    auto request = core::HttpRequest::make("POST", usage_events_url(backend.base_url), record->dump());
    request.header("apikey", key)
        .header("Authorization", "Bearer " + key)
        .header("Content-Type", "application/json")
        .header("Prefer", "return=minimal");
    // Measures elapsed time for the failure line; a monotonic clock is used so that a change of
    // the system time cannot distort it.
    const auto started = std::chrono::steady_clock::now();
    // This send does not listen to the runtime's stop token. A runtime being destroyed therefore
    // waits until a send under way has finished or failed, which the timeout set above is there to
    // bound.
    auto response = client->send(request, core::CancelToken::never());
    if (!response) {
        base::append_diagnostic_log_line("[telemetry] operation=send_event failed:" +
                                         core::describe_http_error(response.error(), std::chrono::steady_clock::now() - started));
        return;
    }
    // Any status outside 200 to 299 is logged as a failure, 3xx included, and the event is not
    // retried.
    if (response->status >= 200 && response->status <= 299) return;
    base::append_diagnostic_log_line(fmt::format("[telemetry] operation=send_event failed:http_status={}{}",
                                                 response->status, usage_event_failure_detail(response->body)));
}

// ---------------------------------------------------------------- the runtime

struct TelemetryRuntime::State {
    // The fields down to the clock are filled in by the constructor before a task exists, then
    // read by tasks without locking.
    TelemetryBackend backend;
    TelemetryContext context;
    TelemetrySchedule schedule;
    // Borrowed, like the clock below: both must outlive the runtime.
    core::WorkerPool* pool;
    std::function<FeatureCounts()> take;
    const core::Clock* clock;
    // Cancelled by the destructor; it wakes the sleeping report tasks and makes record() drop new
    // events.
    core::CancelToken stop;
    std::mutex mu;
    std::condition_variable cv;
    // Tasks handed to the pool and not yet finished. Guarded by mu, as is started; cv announces
    // each decrease.
    int running = 0;
    bool started = false;

    void send(const TelemetryEvent& e) { send_event(backend, context, e, *clock); }
    void send_counts() {
        // Taking empties the source, so the two report tasks can both call this without sending
        // the same counts twice. An empty batch is skipped.
        FeatureCounts taken = take();
        if (!taken.empty()) send(TelemetryEvent::feature_usage(std::move(taken)));
    }
};

namespace {

// Runs `body` on the pool and keeps the state's count of running tasks, so
// that dropping the runtime can wait for them.
template <class F>
void run_tracked(const std::shared_ptr<TelemetryRuntime::State>& st, F body) {
    {
        // Counted before the task is queued. If the task did this itself, the destructor could see
        // zero and return while a task was still waiting for a thread.
        std::lock_guard g(st->mu);
        ++st->running;
    }
    // The copied shared_ptr keeps the state alive until the task object is gone, even if the
    // destructor has already been released by the count reaching zero.
    st->pool->spawn([st, body = std::move(body)]() mutable {
        // A destructor does the decrement so that it also happens when the body returns early or
        // throws; a missed one would leave the runtime's destructor waiting forever.
        struct Done {
            TelemetryRuntime::State* s;
            ~Done() {
                std::lock_guard g(s->mu);
                --s->running;
                s->cv.notify_all();
            }
        } done{st.get()};
        body(*st);
    });
}

}  // namespace

TelemetryRuntime::TelemetryRuntime(TelemetryBackend backend, TelemetryContext context, TelemetrySchedule schedule,
                                   core::WorkerPool& pool, std::function<FeatureCounts()> take,
                                   const core::Clock& clock)
    : state_(std::make_shared<State>()) {
    // Nothing runs yet: the tasks begin with start(), although record() already works without it.
    state_->backend = std::move(backend);
    state_->context = std::move(context);
    state_->schedule = schedule;
    state_->pool = &pool;
    state_->take = std::move(take);
    state_->clock = &clock;
}

TelemetryRuntime::~TelemetryRuntime() {
    // Cancelling must come before the wait, because the heartbeat loop ends only through this
    // token. Counts not yet taken are not sent on the way out.
    state_->stop.cancel();
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->running == 0; });
}

const TelemetryContext& TelemetryRuntime::context() const { return state_->context; }

void TelemetryRuntime::start() {
    {
        // The lock is released before the tasks are launched, since run_tracked locks the same
        // non-recursive mutex and would deadlock. A second call finds the flag set and does
        // nothing.
        std::lock_guard g(state_->mu);
        if (state_->started) return;
        state_->started = true;
    }
    // Gives the first counts a shorter wait than the heartbeat: with the default schedule they
    // leave after 60 seconds, not 300. This task then ends, and later counts travel with the
    // heartbeats.
    run_tracked(state_, [](State& s) {
        if (!core::sleep_for(s.schedule.first_report_delay, s.stop)) return;
        s.send_counts();
    });
    run_tracked(state_, [](State& s) {
        s.send(TelemetryEvent::session_start());
        // Ticks at start + n × period; a tick missed while a send ran is skipped.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.schedule.heartbeat_period);
        const auto origin = std::chrono::steady_clock::now();
        auto next = origin + period;
        while (core::sleep_until(next, s.stop)) {
            s.send(TelemetryEvent::heartbeat());
            s.send_counts();
            const auto now = std::chrono::steady_clock::now();
            next += period;
            // Moves to the next tick still ahead, staying on the original grid. With a period of 5
            // minutes, a send for the tick at 5 that ends at 12 makes next 10, which is past; 12 /
            // 5 is 2, plus 1 is 3, so the next tick is at 15.
            if (next <= now) next = origin + period * ((now - origin) / period + 1);
        }
    });
}

void TelemetryRuntime::record(TelemetryEvent event) {
    // Once shutdown has begun, new events are dropped instead of adding tasks the destructor would
    // have to wait for.
    if (state_->stop.is_cancelled()) return;
    run_tracked(state_, [event = std::move(event)](State& s) { s.send(event); });
}

// ---------------------------------------------------------------- the process's telemetry

namespace {
// Atomic so that recording and the started check need no lock; the mutex below serialises creation
// only.
std::atomic<TelemetryRuntime*> g_runtime{nullptr};
std::mutex g_start_mu;
}  // namespace

void start_telemetry(base::AppVariant variant, std::string installation_id, TelemetryBackend backend,
                     TelemetrySchedule schedule) {
    // Leaving here keeps g_runtime null, so telemetry_started() stays false and the commands and
    // helpers count and send nothing.
    if (variant != base::AppVariant::Stable || !backend.configured()) return;
    std::lock_guard g(g_start_mu);
    if (g_runtime.load()) return;  // the first context of the run stays
    // Not deleted anywhere, which is why callers may use the raw pointer from g_runtime without
    // holding a lock.
    auto* runtime = new TelemetryRuntime(std::move(backend), make_telemetry_context(variant, std::move(installation_id)),
                                         schedule, core::WorkerPool::shared());
    // Published before start(), so an event recorded by another thread in between is accepted and
    // may even be sent ahead of the session start.
    g_runtime.store(runtime);
    runtime->start();
}

bool telemetry_started() { return g_runtime.load() != nullptr; }

void record_telemetry_event(TelemetryEvent event) {
    if (auto* runtime = g_runtime.load()) runtime->record(std::move(event));
}

void count_feature_if_started(FeatureKey key) {
    // Without this check, counts would pile up with no report task to take them. The result of
    // count_feature is ignored, so an action that the plan does not register goes uncounted
    // without a log line.
    if (telemetry_started()) count_feature(feature_key(key));
}

}  // namespace qm::telemetry
