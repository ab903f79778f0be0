// What the case page shows of a running reporter: the run's events become
// one latest-activity row per job (overwritten in place, guarded by a
// growing event sequence) and append-only step rows for runs, turns and
// tools. Only controlled codes, a document link id, the turn, times and
// counts are stored; never model text, arguments, results or file names.
#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "projects/overview_reporter/activity.h"

namespace qm::overview_reporter {

namespace ar = agent_run;

namespace {

// Guards the upper end only, so b must not be negative: the subtraction would itself overflow. The
// callers pass 1 or a character count.
int64_t saturating_add(int64_t a, int64_t b) {
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// A finished call of one of these tools is shown as completed only if the front door recorded the
// read; see the end of map_reporter_activity.
bool is_read_tool(std::string_view tool) { return tool == "read_case_doc" || tool == "find_in_document"; }

}  // namespace

// A tool not listed here gets the general "tool_activity" code, while its name still goes into
// tool_id. Both read tools share one code.
std::string_view tool_summary_code(std::string_view tool) {
    if (is_read_tool(tool)) return "reading_material";
    if (tool == "list_case_docs") return "reading_catalog";
    if (tool == "write_case_overview_report") return "writing_report";
    if (tool == "submit_case_overview_projection") return "submitting_projection";
    return "tool_activity";
}

// What loop() sends to the supervisor after an event; without a value nothing is sent. It is
// independent of the stored rows: a ToolCallProgress yields 9 here although map_reporter_activity
// makes no activity of it.
std::optional<uint8_t> progress_code(const ar::PiRunEvent& event) {
    using What = ar::ActivityItem::What;
    switch (event.kind) {
        case ar::PiRunEvent::Kind::Activity:
            switch (event.activity.what) {
                case What::RunStarted:
                case What::RunSettled:
                case What::RuntimeError: return 0;
                case What::TurnStarted:
                case What::TurnEnded: return 5;
                case What::ToolCallStarted:
                case What::ToolCallFinished:
                case What::ToolCallProgress: return 9;
            }
            return std::nullopt;
        case ar::PiRunEvent::Kind::Heartbeat: return 1;
        case ar::PiRunEvent::Kind::ReasoningDelta: return 2;
        case ar::PiRunEvent::Kind::TextDelta: return 3;
        case ar::PiRunEvent::Kind::QuestionCard: return 6;
        case ar::PiRunEvent::Kind::ToolProgress:
        case ar::PiRunEvent::Kind::Usage: return std::nullopt;
    }
    return std::nullopt;
}

// Separates what handle() writes as a step plus a row from the "output" and "reasoning" kinds,
// which arrive as streams of deltas and only refresh the row at intervals.
bool is_step_kind(std::string_view kind) { return kind == "turn" || kind == "tool" || kind == "run"; }

// Turns a database error into a fixed code, so the log line carries the code and not the error
// text. The first match wins, and text that matches nothing becomes "activity_database_failed".
std::string classify_activity_write_error(std::string_view text) {
    auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
    if (has("crosses run/job/case scope") || has("activity update is not exact")) return "activity_scope_rejected";
    if (has("FOREIGN KEY constraint failed")) return "activity_identity_missing";
    if (has("database is locked")) return "activity_database_busy";
    if (has("no such table")) return "activity_schema_missing";
    if (has("no such column")) return "activity_schema_invalid";
    if (has("NOT NULL constraint failed") || has("CHECK constraint failed")) return "activity_payload_rejected";
    return "activity_database_failed";
}

// Needs the events in order and each one once, because state links them: a tool's result leaves
// its verdict and material under the host_call_id, and the finished activity of the same call
// takes both out again. Events without a value may still have changed the state.
std::optional<ReporterActivity> map_reporter_activity(const ar::PiRunEvent& event, ReporterActivityState& state,
                                                      const ActivityFrontDoorView& door) {
    using What = ar::ActivityItem::What;
    ReporterActivity a;
    std::optional<int64_t> turn;
    std::optional<std::string> tool;
    std::optional<std::string> read_doc;  // the material a finished read call named
    switch (event.kind) {
        case ar::PiRunEvent::Kind::TextDelta: a = {"output", "started", "composing_report"}; break;
        case ar::PiRunEvent::Kind::ReasoningDelta: a = {"reasoning", "started", "reasoning"}; break;
        case ar::PiRunEvent::Kind::QuestionCard: a = {"turn", "started", "waiting_input"}; break;
        case ar::PiRunEvent::Kind::Activity: {
            const auto& item = event.activity;
            // A model_turn of 0 means the event names no turn; the current one is filled in
            // further down.
            if (item.model_turn != 0) turn = item.model_turn;
            switch (item.what) {
                case What::RunStarted: a = {"run", "started", "waiting_provider"}; break;
                case What::TurnStarted: a = {"turn", "started", "reasoning"}; break;
                case What::TurnEnded: a = {"turn", "completed", "reasoning"}; break;
                case What::ToolCallStarted:
                    tool = item.tool;
                    a = {"tool", "started", std::string(tool_summary_code(item.tool))};
                    break;
                case What::ToolCallFinished: {
                    tool = item.tool;
                    // A call with no stored result counts as successful. The entry is erased once
                    // used, so the map does not grow with each finished call.
                    const auto found = state.tool_success.find(item.host_call_id);
                    const bool ok = found == state.tool_success.end() || found->second;
                    if (found != state.tool_success.end()) state.tool_success.erase(found);
                    a = {"tool", ok ? "completed" : "failed", std::string(tool_summary_code(item.tool))};
                    if (const auto named = state.read_doc.find(item.host_call_id); named != state.read_doc.end()) {
                        read_doc = std::move(named->second);
                        state.read_doc.erase(named);
                    }
                    break;
                }
                case What::RunSettled: a = {"run", "completed", "finalizing_report"}; break;
                case What::RuntimeError: a = {"run", "failed", "runtime_failed"}; break;
                // The call's start already said what it is doing.
                case What::ToolCallProgress: return std::nullopt;
            }
            break;
        }
        case ar::PiRunEvent::Kind::ToolProgress:
            // The result of a tool call, just before its finished activity.
            if (event.tool_result) {
                // Kept until the call's finished activity arrives. If a read call has no string
                // doc_id, nothing is noted, and its finish is then shown as failed because there
                // is no material to ask the door about.
                const auto& r = *event.tool_result;
                state.tool_success[r.host_call_id] = r.success;
                if (is_read_tool(r.tool) && r.arguments.is_object() && r.arguments.contains("doc_id") &&
                    r.arguments["doc_id"].is_string())
                    state.read_doc[r.host_call_id] = r.arguments["doc_id"].get<std::string>();
            }
            return std::nullopt;
        default: return std::nullopt;  // heartbeats and usage carry no activity of their own
    }
    // Of the activities built above only a TurnStarted fits this test: a question card has kind
    // "turn" too, but the code "waiting_input", and a reasoning delta has its own kind. So a
    // question card never moves the current turn.
    if (a.kind == "turn" && a.status == "started" && a.summary_code == "reasoning" && turn) state.current_turn = turn;
    // Text and reasoning deltas carry no turn of their own and take the one started last. Before
    // the first turn the field stays empty.
    a.turn = turn ? turn : state.current_turn;
    a.tool_id = tool;
    if (tool && is_read_tool(*tool) && a.status == "completed") {
        // A read counts only when the front door recorded it. The events are
        // mapped behind the run, so the door is asked how many reads of the
        // call's material it recorded, against those already shown: a refused
        // read is none, whatever the run did since.
        const uint64_t recorded = read_doc && door.recorded_reads ? door.recorded_reads(*read_doc) : 0;
        // Suppose the door has recorded one read of a material and none is shown yet: this finish
        // is completed, gets the link and raises the shown count to 1. If a second call for it
        // finishes while the door still says 1, then 1 > 1 fails and the call is shown as failed,
        // without a link. When the door view has no recorded_reads, the count is 0 and every
        // finished read is shown as failed.
        if (read_doc && recorded > state.shown_reads[*read_doc]) {
            ++state.shown_reads[*read_doc];
            a.document_link_id = read_doc;
        } else {
            a.status = "failed";
        }
    }
    if (tool == "read_case_doc" && door.counts) {
        const auto [read, total] = door.counts();
        // With a total of 0 both fields stay empty, so no "0 of 0" is stored. The counts go with
        // read_case_doc at its start and its finish, but not with find_in_document.
        if (total > 0) {
            a.read_material_count = static_cast<int64_t>(read);
            a.total_material_count = static_cast<int64_t>(total);
        }
    }
    return a;
}

// --- the writer --------------------------------------------------------------------------

ReporterActivityWriter::ReporterActivityWriter(std::shared_ptr<const db::V5Database> database,
                                               ReporterActivityIdentity identity, ActivityFrontDoorView door,
                                               std::shared_ptr<ar::RunEventChannel> events, ActivityStart start,
                                               std::function<std::chrono::steady_clock::time_point()> now,
                                               SupervisorSender supervisor, std::function<void()> step_written)
    : database_(std::move(database)),
      identity_(std::move(identity)),
      door_(std::move(door)),
      events_(std::move(events)),
      event_sequence_(start.event_sequence),
      step_sequence_(start.step_sequence),
      reasoning_chars_(start.reasoning_chars),
      output_chars_(start.output_chars),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      supervisor_(std::move(supervisor)),
      step_written_(std::move(step_written)) {
    // Started in the body, after the initializers above have run, because both loops use those
    // members at once. One thread maps events and fills the queue, the other empties it into the
    // database.
    writes_ = std::thread([this] { write_loop(); });
    thread_ = std::thread([this] { loop(); });
}

ReporterActivityWriter::~ReporterActivityWriter() { finish(); }

// The order matters. Closing the channel lets loop() drain it and end; only after that join can
// nothing more be enqueued, and only then may mapping_done_ be set. Set earlier, it could let the
// write thread leave on an empty queue while rows were still to come. The joinable checks allow a
// second call, as when the destructor follows an explicit finish(). It must not be called from
// step_written_, which runs on the write thread and would make that thread join itself.
void ReporterActivityWriter::finish() {
    if (events_) events_->close();
    if (thread_.joinable()) thread_.join();
    {
        // Set under the lock so that the write thread cannot test its condition, miss the
        // notification and then sleep for good.
        std::lock_guard<std::mutex> g(queue_mu_);
        mapping_done_ = true;
    }
    queue_cv_.notify_all();
    if (writes_.joinable()) writes_.join();
}

void ReporterActivityWriter::enqueue(PendingWrite write) {
    {
        std::lock_guard<std::mutex> g(queue_mu_);
        queue_.push_back(std::move(write));
    }
    queue_cv_.notify_all();
}

// The database side, in the order the events were mapped; mapping never
// waits for it, so what the front door shows at an event is what it maps.
void ReporterActivityWriter::write_loop() {
    // Remembers a step whose insert succeeded until the row behind it has been handled.
    bool step_to_tell = false;
    for (;;) {
        PendingWrite w;
        {
            std::unique_lock<std::mutex> lock(queue_mu_);
            queue_cv_.wait(lock, [this] { return mapping_done_ || !queue_.empty(); });
            // An empty queue after the wait means mapping is done. Testing the queue and not the
            // flag makes sure that everything queued before finish() is still written.
            if (queue_.empty()) return;
            w = std::move(queue_.front());
            queue_.pop_front();
        }
        // A step is always followed by its row: the notice waits for both.
        if (w.step) {
            // insert_step must stay on the left: with the operands swapped, a pending notice would
            // short-circuit the expression and the step would not be inserted.
            step_to_tell = insert_step(w) || step_to_tell;
            continue;
        }
        upsert(w);
        // Hangs on the step's insert alone; an upsert that failed does not hold the notice back.
        // The callback runs on this thread, so a slow one delays the writes behind it.
        if (step_to_tell && step_written_) step_written_();
        step_to_tell = false;
    }
}

// Lets a new writer carry on from what the job has already stored. The upsert accepts only a
// higher event_sequence, so with 57 stored and a start at 0 the first 57 rows would be ignored
// without an error; starting from 57, the next row is 58 and is taken. The character totals
// likewise go on instead of falling back to 0.
std::expected<ActivityStart, std::string> load_activity_start(const db::V5Database& database,
                                                              std::string_view data_space_id,
                                                              std::string_view analysis_job_id) {
    auto conn = database.pool().acquire();
    if (!conn) return std::unexpected(std::string("activity_sequence_load_failed"));
    auto number = [&](std::string_view sql, std::string_view code) -> std::expected<int64_t, std::string> {
        auto st = (*conn)->prepare(sql);
        if (!st) return std::unexpected(std::string(code));
        (void)st->bind(1, data_space_id);
        (void)st->bind(2, analysis_job_id);
        auto step = st->step();
        if (!step) return std::unexpected(std::string(code));
        // No row and a NULL both give 0. The MAX queries return a row in any case, but the two
        // counter queries find none for a job without stored activity.
        return *step && !st->column_is_null(0) ? st->column_int64(0) : 0;
    };
    ActivityStart s;
    s.event_sequence = QM_TRY(number("SELECT COALESCE(MAX(event_sequence), 0) FROM case_overview_runtime_activity "
                                     "WHERE data_space_id = ?1 AND analysis_job_id = ?2",
                                     "activity_sequence_load_failed"));
    s.step_sequence = QM_TRY(number("SELECT COALESCE(MAX(sequence), 0) FROM case_overview_runtime_activity_steps "
                                    "WHERE data_space_id = ?1 AND analysis_job_id = ?2",
                                    "activity_step_sequence_load_failed"));
    s.reasoning_chars = QM_TRY(number("SELECT COALESCE(reasoning_chars, 0) FROM case_overview_runtime_activity "
                                      "WHERE data_space_id = ?1 AND analysis_job_id = ?2",
                                      "activity_counter_load_failed"));
    s.output_chars = QM_TRY(number("SELECT COALESCE(output_chars, 0) FROM case_overview_runtime_activity "
                                   "WHERE data_space_id = ?1 AND analysis_job_id = ?2",
                                   "activity_counter_load_failed"));
    return s;
}

namespace {

// Shared by both inserts, which select their values under this condition: unless job and run are
// both running, the job is in its analyzing phase with an open fence, and owner, session and
// snapshot match, no row is selected and the statement still ends without an error. Both
// statements must bind ?1 to ?5 alike. ?5, the session, is used only here, which is why their
// value lists jump from ?4 to ?6.
constexpr std::string_view kGuard =
    " WHERE EXISTS (SELECT 1 FROM analysis_jobs j JOIN agent_runs ru ON ru.id = ?4 AND ru.data_space_id = j.data_space_id "
    "AND ru.session_id = ?5 AND ru.capability_snapshot_id = j.capability_snapshot_id AND ru.state = 'running' "
    "WHERE j.id = ?2 AND j.data_space_id = ?1 AND j.owner_id = ?3 AND j.state = 'running' AND j.phase = 'analyzing' "
    "AND j.publication_fence_state = 'open')";

}  // namespace

// Only the first failure of a writer is logged, steps and rows taken together. The write that
// failed is dropped, not tried again, and the run goes on. Both callers run on the write thread.
void ReporterActivityWriter::write_failed(bool step, const std::string& text) {
    if (logged_failure_) return;
    logged_failure_ = true;
    base::append_diagnostic_log_line(fmt::format("[case-overview-activity{}] reason_code={} count=1",
                                                 step ? "-step" : "", classify_activity_write_error(text)));
}

void ReporterActivityWriter::upsert(const PendingWrite& w) {
    const ReporterActivity& a = w.activity;
    const bool new_phase = w.new_phase;
    const int64_t sequence = w.sequence;
    auto conn = database_->pool().acquire();
    if (!conn) return write_failed(false, conn.error().text());
    const std::string& now = w.at;
    // A new phase brings a start time and no heartbeat, a repeat brings a heartbeat and no start
    // time. On conflict COALESCE then keeps the old start: a phase begun at 10:00:00 and repeated
    // at 10:00:04 still shows 10:00:00 as its start, with 10:00:04 as heartbeat. The next new
    // phase replaces the start and clears the heartbeat. A sequence that is not higher leaves the
    // row as it is.
    const std::string sql =
        "INSERT INTO case_overview_runtime_activity (data_space_id, analysis_job_id, case_file_id, run_id, "
        "event_sequence, kind, status, summary_code, tool_id, turn, document_link_id, read_material_count, "
        "total_material_count, activity_started_at, last_heartbeat_at, updated_at, reasoning_chars, output_chars) "
        "SELECT ?1, ?2, ?3, ?4, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19" +
        std::string(kGuard) +
        " ON CONFLICT(data_space_id, analysis_job_id) DO UPDATE SET case_file_id = excluded.case_file_id, "
        "run_id = excluded.run_id, event_sequence = excluded.event_sequence, kind = excluded.kind, "
        "status = excluded.status, summary_code = excluded.summary_code, tool_id = excluded.tool_id, "
        "turn = excluded.turn, document_link_id = excluded.document_link_id, "
        "read_material_count = excluded.read_material_count, total_material_count = excluded.total_material_count, "
        "activity_started_at = COALESCE(excluded.activity_started_at, case_overview_runtime_activity.activity_started_at), "
        "last_heartbeat_at = CASE WHEN excluded.activity_started_at IS NULL THEN excluded.last_heartbeat_at ELSE NULL END, "
        "updated_at = excluded.updated_at, reasoning_chars = excluded.reasoning_chars, "
        "output_chars = excluded.output_chars "
        "WHERE excluded.event_sequence > case_overview_runtime_activity.event_sequence";
    // The values are bound by position, ?1 to ?19, so a new column means changing the column list,
    // the placeholders, the update list and this call together.
    auto st = (*conn)->query(sql,
                             identity_.data_space_id,
                             identity_.analysis_job_id,
                             identity_.case_file_id,
                             identity_.run_id,
                             identity_.session_id,
                             sequence,
                             a.kind,
                             a.status,
                             a.summary_code,
                             a.tool_id,
                             a.turn,
                             a.document_link_id,
                             a.read_material_count,
                             a.total_material_count,
                             new_phase ? std::optional<std::string>(now) : std::nullopt,
                             new_phase ? std::nullopt : std::optional<std::string>(now),
                             now,
                             w.reasoning_chars,
                             w.output_chars);
    if (!st) return write_failed(false, st.error().text());
    if (auto done = st->step(); !done) return write_failed(false, done.error().text());
}

// True means that the statement ran without an error. If the guard selects nothing, no step is
// added and the result is true all the same.
bool ReporterActivityWriter::insert_step(const PendingWrite& w) {
    const ReporterActivity& a = w.activity;
    const int64_t sequence = w.sequence;
    auto conn = database_->pool().acquire();
    if (!conn) return write_failed(true, conn.error().text()), false;
    const std::string sql =
        "INSERT INTO case_overview_runtime_activity_steps (data_space_id, analysis_job_id, case_file_id, run_id, "
        "sequence, occurred_at, kind, status, summary_code, tool_id, turn, document_link_id) "
        "SELECT ?1, ?2, ?3, ?4, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13" +
        std::string(kGuard);
    auto st = (*conn)->query(sql,
                             identity_.data_space_id,
                             identity_.analysis_job_id,
                             identity_.case_file_id,
                             identity_.run_id,
                             identity_.session_id,
                             sequence,
                             w.at,
                             a.kind,
                             a.status,
                             a.summary_code,
                             a.tool_id,
                             a.turn,
                             a.document_link_id);
    if (!st) return write_failed(true, st.error().text()), false;
    if (auto done = st->step(); !done) return write_failed(true, done.error().text()), false;
    return true;
}

// Runs on the mapping thread, which alone changes the sequences, the totals and the last_ fields
// once the writer has started.
void ReporterActivityWriter::handle(const ar::PiRunEvent& event) {
    using namespace std::chrono_literals;
    const auto t = now_();
    // Number, totals and time are fixed here, when the event is mapped, so a row that waits in the
    // queue is not altered by later events.
    auto row = [this](const ReporterActivity& a, bool new_phase) {
        event_sequence_ = saturating_add(event_sequence_, 1);
        enqueue({false, a, new_phase, event_sequence_, reasoning_chars_, output_chars_, core::now_rfc3339()});
    };
    if (event.kind == ar::PiRunEvent::Kind::Heartbeat) {
        // A heartbeat repeats the last activity, so there is nothing to write before the first
        // one. Beats closer than 4 seconds to the last one written are dropped: one at 3 seconds
        // is, one at 4 is not.
        if (!last_ || (last_beat_ && t - *last_beat_ < 4s)) return;
        row(*last_, false);
        last_beat_ = t;
        return;
    }
    // Counted before any throttling, so deltas that cause no row still show in the next one: after
    // deltas of 10 and 15 characters, with a row only for the first, the next row carries at least
    // 25.
    if (event.kind == ar::PiRunEvent::Kind::ReasoningDelta)
        reasoning_chars_ = saturating_add(reasoning_chars_, static_cast<int64_t>(core::count_scalars(event.text)));
    if (event.kind == ar::PiRunEvent::Kind::TextDelta)
        output_chars_ = saturating_add(output_chars_, static_cast<int64_t>(core::count_scalars(event.text)));
    auto mapped = map_reporter_activity(event, state_, door_);
    if (!mapped) return;
    const bool changed = !last_ || !(*last_ == *mapped);
    if (!is_step_kind(mapped->kind)) {
        // A delta of a new kind is written at once, equal ones after at least 4 seconds: of deltas
        // at 0, 1, 3 and 4 seconds, those at 0 and 4 make rows. The later row is no new phase and
        // so acts as a heartbeat, which is why last_beat_ is set too.
        if (!last_delta_ || changed || t - *last_delta_ >= 4s) {
            row(*mapped, changed);
            last_delta_ = t;
            last_beat_ = t;
        }
    } else if (changed) {
        // The step must go in ahead of its row, since write_loop gives its notice at the row that
        // follows. Steps have their own sequence, and the two zeros are totals that insert_step
        // does not store. A step equal to the last activity writes nothing.
        step_sequence_ = saturating_add(step_sequence_, 1);
        enqueue({true, *mapped, true, step_sequence_, 0, 0, core::now_rfc3339()});
        row(*mapped, true);
    }
    // Updated even when nothing was queued, so the next event is compared with the one mapped
    // before it, not with the last one written.
    last_ = std::move(*mapped);
}

void ReporterActivityWriter::loop() {
    for (;;) {
        // The token never cancels, so while the run is supervised only closing the channel ends
        // this loop.
        auto event = events_->recv(core::CancelToken::never());
        if (!event) return;  // closed and drained
        handle(*event);
        if (!supervisor_) continue;
        const auto code = progress_code(*event);
        // Events without a progress code pass by the supervisor; only a send that returns false
        // stops the mapping.
        if (!code || supervisor_.send(*code, core::CancelToken::never())) continue;
        // Nobody supervises this run any more: what is still queued is
        // dropped and nothing more is written.
        {
            // The write thread may be taking from the queue at this moment, hence the lock. A
            // write it has already taken still completes, and the thread then waits until finish()
            // sets mapping_done_.
            std::lock_guard<std::mutex> g(queue_mu_);
            queue_.clear();
        }
        return;
    }
}

}  // namespace qm::overview_reporter
