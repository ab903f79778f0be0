// `collect_feedback_diagnostic`: the diagnostic bundle the front end shows
// and sends with a feedback report. Every section is collected by a step of
// its own under a time limit; a step that fails, runs out of time or is
// still running from an earlier collection keeps its default values and
// adds its note at the top of `stderr_tail`, so the command always answers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/commands/command_table.h"

namespace qm::base {
struct V5Paths;
}
namespace qm::db {
class V5Database;
}

namespace qm::diagnostics {

using commands::CommandTable;

// The system facts of the bundle's "本机日志与系统信息" step.
struct DiagnosticSystemFacts {
    std::string data_dir;
    bool data_dir_writable = false;
    std::optional<double> db_size_mb;
    std::optional<double> disk_free_gb;
    std::string os_version;
};
DiagnosticSystemFacts collect_diagnostic_system_facts(const base::V5Paths& paths);

// "linux <version> · <machine>"; "unknown" for a blank version.
std::string describe_os_version(std::optional<std::string> version);
// "QM-" and the first three bytes of the SHA-256 of `text`, upper-case hex.
std::string derive_case_short_code(std::string_view text);

// How one collection runs: the time limit of each step (and of the wait
// for the self-test), the business database, the feedback service's
// reachability self-test, the log, and a hook each step's work passes
// through first (tests hold a step there).
struct DiagnosticCollectionOptions {
    std::chrono::milliseconds step_limit{10'000};
    const db::V5Database* database = nullptr;
    std::function<std::optional<core::Json>()> self_test;  // a ReachabilityProbe, or none
    std::function<void(std::string)> log;
    std::function<void(std::string_view step)> step_hook;
};

// The self-test the application hands the collection (the diagnostics do
// not reach the feedback service themselves).
struct FeedbackServerSelfTest {
    std::function<std::optional<core::Json>()> probe;
};

// The whole bundle, as JSON, for the given console errors and context.
core::Json collect_diagnostic_info(const base::V5Paths* paths, const core::Json& console_errors,
                                   const core::Json& context, const DiagnosticCollectionOptions& options = {});

// collect_feedback_diagnostic.
void register_diagnostics_commands(CommandTable& table);

}  // namespace qm::diagnostics
