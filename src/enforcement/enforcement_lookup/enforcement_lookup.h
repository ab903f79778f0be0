// The progress of the enforcement person lookups: the process-wide registry
// of lookups (their progress, whether the engine runs and its pid, the
// cancel flag), the progress tracker a running lookup feeds, and the two
// commands that read a case's progress and cancel a lookup.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "foundation/commands/command_table.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "enforcement/enforcement_lookup/engine_protocol.h"

namespace qm::enforcement_lookup {

using core::Json;

using commands::CommandTable;

using MonotonicTime = std::chrono::steady_clock::time_point;

struct LookupPageProgress {
    std::string page;
    std::string label;
    std::string state;  // "pending", "running", "ok", "failed"
    std::optional<std::string> status;
    std::optional<std::uint64_t> total;
};

struct LookupPersonProgress {
    std::uint64_t ordinal = 0;
    std::string name;
    std::vector<LookupPageProgress> pages;
};

// The step under way: the person's ordinal, the page's category code and
// the engine's stage.
struct LookupCurrentStep {
    std::uint64_t ordinal = 0;
    std::string name;
    std::string stage;
};

struct LookupProgressSnapshot {
    std::string run_id;
    std::string case_file_id;
    std::string phase;  // "preparing", "querying", "archiving", "finished", "cancelled"
    bool queued = false;
    bool needs_human = false;
    std::optional<std::int64_t> human_deadline_ms;
    std::vector<LookupPersonProgress> people;
    std::optional<LookupCurrentStep> current;
    std::uint64_t elapsed_secs = 0;
    std::uint64_t budget_secs = 0;
};

// The keys in their order; `queued` and `needsHuman` only when true, the
// optional ones only when set.
Json enforcement_lookup_progress_to_json(const LookupProgressSnapshot& progress);

struct EnforcementLookupEntry {
    std::string case_file_id;
    std::optional<LookupProgressSnapshot> progress;
    std::optional<MonotonicTime> finished_at;  // set by the final publication
    bool engine_running = false;
    pid_t engine_pid = 0;
    // Set once by a cancel request, never cleared; it wakes every wait of
    // the lookup (the queue for the engine slot, the engine's output).
    core::CancelToken cancelled;
};

// Keyed by lookup id; created empty on first use. Entries stay until the
// program exits, except those that never received progress.
struct EnforcementLookupRegistry {
    std::mutex mu;
    std::unordered_map<std::string, EnforcementLookupEntry> entries;  // guarded by mu
};
EnforcementLookupRegistry& enforcement_lookup_registry();

// The running lookup of the case with the most elapsed seconds, else the
// one that finished last; a copy of its progress.
std::optional<LookupProgressSnapshot> select_enforcement_lookup_progress(EnforcementLookupRegistry& registry,
                                                                            std::string_view case_file_id);

// The lookup's cancel token (shared with its registry entry).
core::CancelToken register_lookup_run(EnforcementLookupRegistry& registry, const std::string& lookup_id,
                                        const std::string& case_id);
void record_engine_process(EnforcementLookupRegistry& registry, const std::string& lookup_id, const std::string& case_id,
                           bool engine_running, pid_t pid);
// engine_running false; the entry goes when it never got progress.
void release_lookup_run(EnforcementLookupRegistry& registry, const std::string& lookup_id);
// SIGKILL to the engine's process group (the runtime, node and the browser).
void kill_engine_process_tree(bool engine_running, pid_t pid);
// True when a lookup that had not finished was found and cancelled.
bool request_enforcement_lookup_cancel(EnforcementLookupRegistry& registry, const std::string& lookup_id);

// The progress of one lookup, shared by the run, its ticker and the engine
// callbacks.
class LookupProgressTracker {
public:
    struct Subject {
        std::string ref, name;
    };
    LookupProgressTracker(EnforcementLookupRegistry& registry, std::string lookup_id, std::string case_id,
                          MonotonicTime started, std::uint64_t budget_secs, const std::vector<Subject>& subjects,
                          const std::vector<std::string>& categories);
    void publish(bool finishing = false);
    void on_event(const EngineEvent& event);
    void on_slot_acquired();
    // Pending and running pages fail with the status; the phase changes.
    void mark_unreported_pages(std::string_view status_code, std::string_view phase);
    void finish(std::string_view phase);
    LookupProgressSnapshot snapshot() const;

private:
    EnforcementLookupRegistry& registry_;
    mutable std::mutex mu_;
    MonotonicTime started_;
    std::vector<std::string> refs_;
    LookupProgressSnapshot state_;  // guarded by mu_
};

// read_enforcement_lookup_progress_v5 and cancel_enforcement_lookup_v5
// (asynchronous).
void register_enforcement_lookup_progress_command(CommandTable& table);
void register_enforcement_lookup_cancel_command(CommandTable& table);

// Every command of the lookups.
void register_enforcement_lookup_commands(CommandTable& table);

}  // namespace qm::enforcement_lookup
