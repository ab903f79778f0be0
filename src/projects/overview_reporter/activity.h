// The reporter's activity record: the mapping of run events to the case
// page's activities, the supervisor's progress codes, and the writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/agent_run/events.h"
#include "foundation/core/channel.h"
#include "foundation/db/database.h"

namespace qm::overview_reporter {

// One activity as the case page shows it: controlled codes only.
struct ReporterActivity {
    std::string kind, status, summary_code;
    std::optional<std::string> tool_id;
    std::optional<int64_t> turn;
    std::optional<std::string> document_link_id;
    std::optional<int64_t> read_material_count, total_material_count;
    bool operator==(const ReporterActivity&) const = default;
};
// What the mapping reads of the round's front door.
struct ActivityFrontDoorView {
    // How many reads of a material (by its document id) the front door
    // recorded so far.
    std::function<uint64_t(const std::string&)> recorded_reads;
    std::function<std::pair<size_t, size_t>()> counts;  // deep reads, catalog rows
};
// What the mapping carries from one event to the next.
struct ReporterActivityState {
    std::optional<int64_t> current_turn;
    std::map<std::string, bool> tool_success;  // host call id -> its result, until its finished activity
    std::map<std::string, std::string> read_doc;  // host call id -> the material a read call named, until then
    std::map<std::string, uint64_t> shown_reads;  // document id -> its reads already shown as completed
};

std::string_view tool_summary_code(std::string_view tool);
bool is_step_kind(std::string_view kind);
std::string classify_activity_write_error(std::string_view text);
// The activity of a run event; none for events that only feed counters.
std::optional<ReporterActivity> map_reporter_activity(const agent_run::PiRunEvent& event, ReporterActivityState& state,
                                                      const ActivityFrontDoorView& door);

struct ReporterActivityIdentity {
    std::string data_space_id, analysis_job_id, case_file_id, run_id, session_id;
};
// Where a run of the job continues: the stored sequences and counters.
struct ActivityStart {
    int64_t event_sequence = 0, step_sequence = 0, reasoning_chars = 0, output_chars = 0;
};
// The run's supervisor hears one byte per activity event (progress_code)
// and the start code from the run itself; its channel is bounded.
using SupervisorSender = core::Sender<uint8_t>;
inline constexpr uint8_t kSupervisorStartCode = 255;
// An event's progress code: waiting for the provider, a run's end 0,
// heartbeat 1, reasoning 2, output 3, a turn 5, waiting for input 6, a tool
// 9; none for events that are no activity (usage, a tool's result).
std::optional<uint8_t> progress_code(const agent_run::PiRunEvent& event);

// The error is the run's reason code.
std::expected<ActivityStart, std::string> load_activity_start(const db::V5Database& database,
                                                              std::string_view data_space_id,
                                                              std::string_view analysis_job_id);

// Turns the run's events into the job's activity rows on a thread of its
// own; writes only while the job and the run are running. A failed write
// never stops the run; the first one is logged. finish() closes the channel
// and waits until what was sent is written.
class ReporterActivityWriter {
public:
    // With a supervisor, each event's progress code is forwarded to it,
    // waiting for room; once the supervisor closed its channel the writer
    // stops at once and writes nothing more. `step_written`, when given,
    // hears of each step row once it and the row after it are written (on
    // the writer's thread), so that a page can follow the round.
    ReporterActivityWriter(std::shared_ptr<const db::V5Database> database, ReporterActivityIdentity identity,
                           ActivityFrontDoorView door, std::shared_ptr<agent_run::RunEventChannel> events,
                           ActivityStart start, std::function<std::chrono::steady_clock::time_point()> now = {},
                           SupervisorSender supervisor = {}, std::function<void()> step_written = {});
    ~ReporterActivityWriter();
    ReporterActivityWriter(const ReporterActivityWriter&) = delete;
    ReporterActivityWriter& operator=(const ReporterActivityWriter&) = delete;
    void finish();

private:
    struct PendingWrite {
        bool step = false;
        ReporterActivity activity;
        bool new_phase = false;
        int64_t sequence = 0, reasoning_chars = 0, output_chars = 0;
        std::string at;
    };
    void loop();
    void handle(const agent_run::PiRunEvent& event);
    void enqueue(PendingWrite write);
    void write_loop();
    void upsert(const PendingWrite& write);
    bool insert_step(const PendingWrite& write);
    void write_failed(bool step, const std::string& text);

    std::shared_ptr<const db::V5Database> database_;
    ReporterActivityIdentity identity_;
    ActivityFrontDoorView door_;
    std::shared_ptr<agent_run::RunEventChannel> events_;
    int64_t event_sequence_, step_sequence_, reasoning_chars_, output_chars_;
    std::function<std::chrono::steady_clock::time_point()> now_;
    ReporterActivityState state_;
    std::optional<ReporterActivity> last_;
    std::optional<std::chrono::steady_clock::time_point> last_delta_, last_beat_;
    bool logged_failure_ = false;
    SupervisorSender supervisor_;
    std::function<void()> step_written_;
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<PendingWrite> queue_;
    bool mapping_done_ = false;
    std::thread writes_, thread_;
};

}  // namespace qm::overview_reporter
