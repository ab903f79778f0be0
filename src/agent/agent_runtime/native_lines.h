// What each line of a native run means: the independent agent event it
// becomes, the files a finished tool produced, the host tool calls, the
// credential write-back slot and the end of the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/native_process.h"
#include "foundation/core/json.h"
#include "law/yuandian/yuandian.h"

namespace qm::db {
class V5Database;
}

namespace qm::agent_runtime {

// The one kind of event the front end gets of an independent run; absent
// members are left out.
struct IndependentPiEvent {
    std::string session_id, request_id, kind;
    std::optional<std::string> content, tool, tool_call_id;
    std::optional<core::Json> args;
    std::optional<bool> is_error;
    std::optional<std::string> result_preview;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::string> code, session_file, model;
    std::optional<std::uint64_t> context_window;
    std::optional<agent_protocol::PiUsage> usage;
    std::optional<std::uint64_t> context_tokens;
    std::optional<agent_protocol::PiContextBreakdown> context_breakdown;
    std::optional<std::uint64_t> generation_output_tokens, generation_ms;
    std::optional<bool> generation_estimated;
    std::optional<core::Json> cost_rates, todos;
    std::optional<std::vector<std::string>> output_paths;
    std::optional<std::string> tool_id, tool_detail, data_source;
    std::optional<std::vector<std::string>> preview_images;
};

IndependentPiEvent new_independent_pi_event(std::string session_id, std::string request_id, std::string kind);
// Keys in their fixed order (camelCase).
core::Json independent_pi_event_json(const IndependentPiEvent& event);
// An event's `costRates`: the four prices, a figure that is not finite
// written as null.
core::Json cost_rates_json(const agent_protocol::PiModelCost& cost);
std::string write_independent_pi_event(const IndependentPiEvent& event);

// The legal-data service's own id of one of its tools.
std::optional<std::string> yuandian_tool_id(std::string_view tool);
// Whether a legal-data answer was served from the local cache of responses
// (its execution summary's hit ratio is not "0/…"); the legal-data road
// completes its stored results by the same rule.
using yuandian::local_cache_hit;
// Where a successful legal-data tool answer came from: "local_cache",
// "yuandian", "qcc", or none (not a legal-data tool, or an answer that says
// the service was not reached).
std::optional<std::string> legal_data_source(std::string_view tool, std::string_view result);
// The arguments as the front end may show them: identity numbers masked,
// long review texts shortened.
core::Json shown_tool_args(std::string_view tool, const core::Json& args);
IndependentPiEvent tool_start_event(const std::string& session_id, const std::string& request_id,
                                    const std::string& tool, const std::string& tool_call_id, const core::Json& args);

// The DeepSeek failure code a failed web tool's result carries, on itself or
// in its first text block; only the six codes DeepSeek's search reports.
std::optional<std::string> deepseek_error_code(std::string_view tool, bool is_error, std::string_view preview);
// A tool result as the front end sees it: a code's own message in place of
// the text, identity numbers hidden, at most 800 characters.
std::string tool_result_preview(const std::optional<std::string>& code, std::string_view text);

// A host tool call as the run's answerer sees it; the answer goes back to
// the runtime as `host_tool_result`.
struct NativeHostToolCall {
    std::string tool_call_id, display_id, tool;
    core::Json args;
    bool allowed = true;
};
struct NativeHostToolAnswer {
    std::string content;
    bool is_error = false;
    // Cut short by a stop; such an answer is no failure and has no source.
    bool stopped = false;
    // What the call left in the working folder, when that was looked at.
    std::optional<std::vector<std::string>> output_paths;
    // Page images for the window, outside the working folder.
    std::optional<std::vector<std::string>> preview_images;
};

struct NativeHostToolContext {
    std::string session_id, data_space_id;
    // The turn's request id, which every event of the turn carries.
    std::string request_id;
    std::filesystem::path cwd;
    std::function<void(const IndependentPiEvent&)> emit;
    std::optional<std::set<std::string>> allowlist;
    bool one_shot = false;
    std::shared_ptr<db::V5Database> database;  // none: no database step
    // Answers one host tool call; none: every call is answered as refused.
    std::function<NativeHostToolAnswer(const NativeHostToolCall&)> answer_host_tool;
    // Where the answers go (the run's process).
    NativeRuntimeProcess* process = nullptr;
};

struct ToolStartRecord {
    std::int64_t started = 0;
    std::optional<std::string> command, written_path;
};

// One host tool call answered on its own thread beside the reading of
// further lines.
struct HostToolTask {
    struct Progress {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;    // the event is out
        bool let_go = false;  // no longer awaited: the answer to the runtime is skipped
    };
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    std::thread thread;
};

struct NativeLineState {
    std::map<std::string, ToolStartRecord> tool_starts;
    std::set<std::string> native_ids;
    std::vector<HostToolTask> host_tool_tasks;
    agent_protocol::PiCredentialBinding binding;
    bool inline_credential = true;
    // Where a refreshed stored credential is committed; none: a writeback is
    // logged as not stored and the run goes on with the old credential.
    std::optional<PiRunCredentialSource> credential_source;
    enum class Writeback { Empty, Committed, CommitFailed } writeback = Writeback::Empty;
    // The vault's answer to the commit while `writeback` is Committed.
    std::optional<agent_run::CommittedCredential> committed;
    // The assistant entries the session file held when the run began; none:
    // the file could not be read then, and the run's answer is never bound.
    std::optional<std::set<std::string>> citation_baseline;
    // The assistant entries a finished run bound: (id, hash) in order.
    std::vector<std::pair<std::string, std::string>> bound_entries;
    // Waits for the pending host tool tasks one after the other until
    // `until`; a task still running then is not aborted but no longer
    // awaited: it finishes by itself, skips its answer to the runtime and
    // still reports its event.
    void let_go_of_host_tool_tasks(std::chrono::steady_clock::time_point until);
    // Waits for every pending host tool task.
    void join_host_tool_tasks();
    ~NativeLineState();
};

// One line of the run; a failed call ends the run with its text.
std::expected<NativeLineOutcome, std::string> handle_native_line(NativeHostToolContext& context,
                                                                 NativeLineState& state,
                                                                 const std::string& request_id,
                                                                 const std::string& line);

// Whether a runtime line is handed on, dropped, or ends the run: a
// compaction takes only the lines of a compaction, an ordinary run refuses
// the compaction end.
enum class CompactionLineVerdict { Pass, Drop };
std::expected<CompactionLineVerdict, std::string> check_compaction_line(bool compaction, const std::string& request_id,
                                                                        const std::string& line);
// A line of the run through the compaction filter first, then the handler;
// a dropped line answers `Dropped`.
std::expected<NativeLineOutcome, std::string> handle_native_line_checked(NativeHostToolContext& context,
                                                                         NativeLineState& state,
                                                                         const std::string& request_id,
                                                                         bool compaction, const std::string& line);

// Binds the answer's entries when the ids (1 to 1024, no repeats) all name
// assistant entries of the session file whose content hashes match, and
// none of them was in the file before the run (`baseline`).
bool verify_done_entries(const std::filesystem::path& session_file, const std::vector<std::string>& ids,
                         const std::map<std::string, std::string>& hashes, const std::set<std::string>& baseline,
                         std::vector<std::pair<std::string, std::string>>& bound);

}  // namespace qm::agent_runtime
