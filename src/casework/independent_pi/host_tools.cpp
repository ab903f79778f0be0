/*
 * Answers one host-tool call of a turn. Names that are not allowed or not offered are refused
 * first; then the tool runs on the shared worker pool while the caller waits for its result or for
 * a stop, whichever comes first. A finished call is counted as used or logged as failed, and after
 * a success the working folder is scanned for files the tool left. Files already recorded for an
 * earlier call of the same request are dropped before the rest are recorded, since both steps work
 * on the same history table.
 */
#include "casework/independent_pi/host_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "agent/agent_runtime/output_scan.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/database.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/independent_pi/turn.h"

namespace qm::independent_pi {

namespace ar = agent_runtime;

namespace {

std::string_view reason_name(HostToolStopReason reason) {
    return reason == HostToolStopReason::UserStopped ? "UserStopped" : "RunEnded";
}

// Searches depth first through objects and arrays and matches the key at any level, whatever its
// value. {"sheets":[{"cells":[{"formula":"=A1"}]}]} gives true for "formula"; a plain text
// "formula" as a value does not.
bool args_contain_key(const core::Json& value, std::string_view name) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key() == name || args_contain_key(it.value(), name)) return true;
    } else if (value.is_array()) {
        for (const auto& v : value)
            if (args_contain_key(v, name)) return true;
    }
    return false;
}

// One edit with a non-blank cell_label is enough. Malformed entries are passed over, so a bad one
// doesn't hide a good one after it.
bool edits_have_cell_label(const core::Json& args) {
    if (!args.is_object()) return false;
    auto edits = args.find("edits");
    if (edits == args.end() || !edits->is_array()) return false;
    for (const auto& e : *edits) {
        if (!e.is_object()) continue;
        auto label = e.find("cell_label");
        if (label != e.end() && label->is_string() && !core::trim_unicode_whitespace(label->get<std::string>()).empty())
            return true;
    }
    return false;
}

// An absent or non-boolean member matches neither true nor false. Asking whether track_changes is
// false therefore needs an explicit false, not a missing key.
bool member_is(const core::Json& args, const char* key, bool wanted) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>() == wanted;
}

// The uses of the tools that write, read cases or reach outside services.
void count_tool_use(std::string_view tool, const core::Json& args) {
    static constexpr std::string_view case_reads[] = {"list_my_cases",         "read_case_doc",
                                                      "list_case_docs",        "get_case_brief",
                                                      "find_in_case_doc",      "export_case_doc_texts",
                                                      "read_case_workspace_doc", "list_case_workspace_docs"};
    // The result is dropped on purpose: a failed count must not change the tool's answer.
    const auto count = [](std::string_view key) { (void)telemetry::count_feature(key); };
    // A tool takes one branch at most but can add several counts. An xlsx_write with a formula
    // adds one for the write and one for the formula.
    if (tool == "xlsx_write") {
        count("action:agent_xlsx_write");
        if (args_contain_key(args, "formula")) count("action:agent_xlsx_formula");
    } else if (tool == "docx_write") {
        count("action:agent_docx_write");
    } else if (tool == "ocr_extract") {
        count("action:agent_ocr_extract");
        if (args.is_object()) {
            auto save_to = args.find("save_to");
            if (save_to != args.end() && save_to->is_string() &&
                !core::trim_unicode_whitespace(save_to->get<std::string>()).empty())
                count("action:agent_ocr_save_to");
        }
        if (member_is(args, "save_beside_original", true)) count("action:agent_ocr_beside_original");
    } else if (tool == "docx_revise") {
        count("action:agent_docx_revise");
        if (edits_have_cell_label(args)) count("action:agent_docx_cell_fill");
        if (member_is(args, "track_changes", false)) count("action:agent_residue_check");
    } else if (tool == "print_html_pdf" || tool == "export_document") {
        count("action:agent_export_document");
    } else if (std::find(std::begin(case_reads), std::end(case_reads), tool) != std::end(case_reads)) {
        count("action:agent_case_read");
    } else if (tool == "list_dingtalk_minutes") {
        count("action:dingtalk_minutes_list");
    } else if (tool == "fetch_dingtalk_minute") {
        count("action:dingtalk_minutes_import");
    } else if (tool == "query_and_track_courier") {
        count("action:courier_query");
    }
}

void log_host_tool_outcome(std::string_view tool, const core::Json& args, const ar::NativeHostToolAnswer& answer,
                           std::chrono::steady_clock::duration elapsed) {
    // Only successes count as use, and only failures are logged below. A stopped call never gets
    // here, because its caller returns first.
    if (!answer.is_error) return count_tool_use(tool, args);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // For these tools the log line holds the name and the time but none of the answer's text.
    static constexpr std::string_view quiet[] = {"web_fetch", "web_search", "get_courier_tracks",
                                                 "query_and_track_courier", "enforcement_person_lookup"};
    std::string detail;
    if (std::find(std::begin(quiet), std::end(quiet), tool) == std::end(quiet)) {
        detail = std::string(core::prefix_scalars(answer.content, 160));
        // Keeps the entry on a single log line.
        std::replace(detail.begin(), detail.end(), '\n', ' ');
    }
    base::append_diagnostic_log_line(fmt::format("[independent-pi] host_tool_failed tool={} elapsed_ms={} {}", tool, ms,
                                                 detail));
}

// Files a tool left in the working folder, recorded as candidates of the
// call; all or none of them.
bool record_scan_artifacts(const db::V5Database& database, const ar::NativeHostToolContext& context,
                           std::string_view request_id, std::string_view native_id, std::string_view tool,
                           const std::vector<std::string>& paths) {
    auto conn = database.acquire();
    // False means that nothing was recorded; the caller turns it into a warning, not into a failed
    // call.
    if (!conn) return false;
    if (!(*conn)->exec("BEGIN")) return false;
    for (const auto& path : paths) {
        if (path.empty()) continue;
        // The row is selected from the session table, so an unknown session or a wrong data space
        // inserts nothing and still succeeds. A duplicate is ignored the same way. True from this
        // method thus means that no statement failed, not that each path gained a row.
        auto done = (*conn)->execute(
            "INSERT OR IGNORE INTO independent_pi_artifact_history(session_id,data_space_id,request_id,tool_call_id,tool,"
            "path,provenance) SELECT id,data_space_id,?,?,?,?,? FROM independent_pi_sessions WHERE id=? AND "
            "data_space_id=?",
            request_id, native_id, tool, path, std::string("scan"), context.session_id, context.data_space_id);
        if (!done) {
            (void)(*conn)->exec("ROLLBACK");
            return false;
        }
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back before the connection
    // is given up.
    if (!(*conn)->exec("COMMIT")) {
        (void)(*conn)->exec("ROLLBACK");
        return false;
    }
    return true;
}

// The scan looks a little before the call started, so a file an earlier
// call of this turn wrote shows up again; it stays that call's, unless this
// call wrote it again. A file the history cannot be asked about is kept.
std::vector<std::string> drop_earlier_calls_files(const db::V5Database& database,
                                                  const ar::NativeHostToolContext& context,
                                                  std::string_view request_id, std::int64_t started_units,
                                                  std::vector<std::string> paths) {
    auto conn = database.acquire();
    if (!conn) return paths;
    std::erase_if(paths, [&](const std::string& path) {
        // A file that qualifies from the call's own start time was written by this call, so it
        // stays without a query, even if an earlier call recorded the same path.
        if (ar::is_output_candidate(path, started_units)) return false;
        // The request id limits the match to this turn. A path recorded only under another request
        // is not dropped.
        auto st = (*conn)->query(
            "SELECT 1 FROM independent_pi_artifact_history WHERE session_id = ?1 AND data_space_id = ?2 AND "
            "request_id = ?3 AND path = ?4 LIMIT 1",
            context.session_id, context.data_space_id, request_id, path);
        if (!st) return false;
        auto row = st->step();
        // A failed step counts as not found, which keeps the file.
        const bool earlier = row && *row;
        st->reset();
        return earlier;
    });
    return paths;
}

}  // namespace

// The text goes back as the tool's answer. It says that the call was not a failure and must not be
// retried; after a user's stop it also asks to wait for the next instruction.
std::string host_tool_stopped_message(std::string_view tool, HostToolStopReason reason) {
    if (reason == HostToolStopReason::UserStopped)
        return fmt::format("用户已停止：本次 {} 没有执行完（这不是失败）。不要自动重试，等用户下一步指示。", tool);
    return fmt::format("本轮已结束：本次 {} 没有执行完（这不是失败）。不要自动重试。", tool);
}

ar::NativeHostToolAnswer answer_independent_host_tool(const HostToolTurn& turn, const ar::NativeHostToolContext& context,
                                                      const ar::NativeHostToolCall& call) {
    // The tests run in this order so that a turn without tools, or without a dispatch function,
    // counts as not armed and is never dereferenced further.
    const bool armed = turn.tools && turn.tools->dispatch &&
                       std::find(turn.tools->names.begin(), turn.tools->names.end(), call.tool) != turn.tools->names.end();
    if (!call.allowed || !is_independent_host_tool(call.tool))
        return {fmt::format("未知或不允许的 Host 工具「{}」", call.tool), true};
    // A catalogue tool this turn does not offer gets the dispatcher's answer.
    if (!armed) return {unknown_independent_tool_text(call.tool), true};
    // A stop is logged and answered as no error, so it doesn't go through the failure log.
    const auto stopped = [&](HostToolStopReason reason) {
        base::append_diagnostic_log_line(
            fmt::format("[independent-pi] host_tool_stopped tool={} reason={}", call.tool, reason_name(reason)));
        return ar::NativeHostToolAnswer{host_tool_stopped_message(call.tool, reason), false, true, std::nullopt, std::nullopt};
    };
    // The stop is looked at first, so a stop already there wins at once.
    if (turn.stop.is_cancelled()) return stopped(HostToolStopReason::UserStopped);
    if (turn.closed.is_cancelled()) return stopped(HostToolStopReason::RunEnded);
    // Joins the two stops into one token, because the wait below takes a single one. The handlers
    // hold copies, and cancelling a copy must reach the token that is waited on.
    core::CancelToken either;
    auto on_stop = turn.stop.on_cancel([either] { either.cancel(); });
    auto on_close = turn.closed.on_cancel([either] { either.cancel(); });
    // The task captures this copy, since it can outlast the call and the turn it was given by
    // reference.
    auto tools = turn.tools;
    // Two clocks are needed: the steady one measures the elapsed time, the system one is compared
    // with the times of files.
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t started_units = ar::system_time_units_now();
    // A stopped dispatch runs on by itself, so it keeps its own copy of what
    // it reads; the runtime is answered by the caller, never from there.
    auto own = std::make_shared<ar::NativeHostToolContext>(context);
    own->process = nullptr;
    HostToolRunBinding run = turn.run;
    // The tool gets the joined token, so it can notice a user's stop as well as the end of the
    // run.
    run.cancel = either;
    auto task = core::WorkerPool::shared().submit(
        [tools, own, call, run = std::move(run)] { return tools->dispatch(*own, call, run); });
    auto done = task.wait(either);
    if (!done) {
        task.cancel();
        // The token doesn't tell which side cancelled it, so the user's stop is asked again. If
        // both happened, the user's stop is reported.
        return stopped(turn.stop.is_cancelled() ? HostToolStopReason::UserStopped : HostToolStopReason::RunEnded);
    }
    ar::NativeHostToolAnswer answer = std::move(*done);
    // The elapsed time includes any wait for a free worker, as the clock started before the
    // submit.
    log_host_tool_outcome(call.tool, call.args, answer, std::chrono::steady_clock::now() - started);
    // What the tool wrote into the working folder, recorded under the id the
    // session file holds for the call: the runtime's own tool call when it
    // wraps the host call in one, else the host call itself (our runtime
    // writes the host call into the session file as it is).
    if (!answer.is_error && !context.one_shot && !context.cwd.empty()) {
        auto outputs = ar::output_scan(context.cwd, started_units, std::nullopt);
        // Must come before the recording below: this call's own rows carry the same request id and
        // would look like an earlier call's.
        if (context.database)
            outputs = drop_earlier_calls_files(*context.database, context, turn.request_id, started_units,
                                               std::move(outputs));
        // Set before the recording, so the answer names the files even if the history can't be
        // written.
        answer.output_paths = outputs;
        // The warning goes out only when a recording was tried and failed and someone listens.
        // Without a display id, a database or outputs nothing is tried, and that is no failure.
        if (!call.display_id.empty() && context.database && !outputs.empty() &&
            !record_scan_artifacts(*context.database, context, turn.request_id, call.display_id, call.tool, outputs) &&
            context.emit) {
            auto w = ar::new_independent_pi_event(context.session_id, turn.request_id, "artifact_history_warning");
            w.content = "产出历史保存失败，本次产出可能无法在历史中恢复。";
            context.emit(w);
        }
    }
    return answer;
}

}  // namespace qm::independent_pi
