// The progress of the enforcement person lookups: the process-wide registry
// that a running lookup updates, the choice of which lookup of a case to
// report, and the command that reads it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "commands/command_table.h"

namespace qm::enforcement_lookup {

using core::Json;

using commands::CommandTable;

struct EnforcementLookupPage {
    std::string page;
    std::string label;
    std::string state;  // "pending", "running", "ok", "failed"
    std::optional<std::string> status;
    std::optional<std::uint64_t> total;
};

struct EnforcementLookupPerson {
    std::uint64_t ordinal = 0;
    std::string name;
    std::vector<EnforcementLookupPage> pages;
};

struct EnforcementLookupCurrent {
    std::uint64_t ordinal = 0;
    std::string page;
    std::string stage;
};

struct EnforcementLookupProgress {
    std::string run_id;
    std::string case_file_id;
    std::string phase;  // "preparing", "querying", "archiving", "finished", "cancelled"
    bool queued = false;
    bool needs_human = false;
    std::optional<std::uint64_t> human_deadline_ms;
    std::vector<EnforcementLookupPerson> people;
    std::optional<EnforcementLookupCurrent> current;
    std::uint64_t elapsed_secs = 0;
    std::uint64_t budget_secs = 0;
};

// The keys in their order; `queued` and `needsHuman` only when true, the
// optional ones only when set.
Json enforcement_lookup_progress_to_json(const EnforcementLookupProgress& progress);

struct EnforcementLookupEntry {
    std::string case_file_id;
    std::optional<EnforcementLookupProgress> progress;
    std::optional<core::SystemTime> finished_at;  // absent while it runs
    std::optional<core::SystemTime> keep_until;   // pruned after this
};

// Keyed by run id; created empty on first use.
struct EnforcementLookupRegistry {
    std::mutex mu;
    std::unordered_map<std::string, EnforcementLookupEntry> entries;  // guarded by mu
};
EnforcementLookupRegistry& enforcement_lookup_registry();

// Drops the entries that are no longer kept (lock held).
void prune_enforcement_lookup_registry(std::unordered_map<std::string, EnforcementLookupEntry>& entries,
                                       core::SystemTime now);

// The running lookup of the case with the most elapsed seconds, else the
// one that finished last; a copy of its progress.
std::optional<EnforcementLookupProgress> select_enforcement_lookup_progress(
    EnforcementLookupRegistry& registry, std::string_view case_file_id,
    const core::Clock& clock = core::system_clock_instance());

// read_enforcement_lookup_progress_v5 (asynchronous).
void register_enforcement_lookup_progress_command(CommandTable& table);

// Every command of the lookups.
void register_enforcement_lookup_commands(CommandTable& table);

}  // namespace qm::enforcement_lookup
