/*
 * Turns lines the runtime writes on its standard output into events, database rows, credential
 * saves and host tool calls. `handle_native_line_checked` first lets `check_compaction_line` pass,
 * drop or refuse a line, then `handle_native_line` decodes it and acts on its type.
 * `NativeLineState` carries what one line leaves for a later one: a pending credential writeback,
 * started tools, host calls announced under a native id, and threads still answering. Order
 * matters: a writeback comes before its sent notice, a tool request before its completion. Host
 * tool threads are let go or joined before the state goes away.
 */
#include "agent/agent_runtime/native_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/native.h"
#include "agent/agent_runtime/output_scan.h"
#include "agent/agent_runtime/run_credentials.h"
#include "law/yuandian/yuandian.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/time.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "agent/web_research/web_service.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;
using core::Json;

IndependentPiEvent new_independent_pi_event(std::string session_id, std::string request_id, std::string kind) {
    IndependentPiEvent e;
    e.session_id = std::move(session_id);
    e.request_id = std::move(request_id);
    e.kind = std::move(kind);
    return e;
}

// JSON has no NaN or infinity, so a non-finite price becomes null. Its key stays, and a reader
// finds the same four keys either way.
Json cost_rates_json(const ap::PiModelCost& cost) {
    const auto figure = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    return Json{{"input", figure(cost.input)},
                {"output", figure(cost.output)},
                {"cache_read", figure(cost.cache_read)},
                {"cache_write", figure(cost.cache_write)}};
}

// An unset field leaves its key out instead of writing null, so a reader must test for presence.
// Top-level keys are camelCase, while those inside `usage` and `contextBreakdown` are snake_case
// where they have two words; renaming either side breaks the reader of the event.
Json independent_pi_event_json(const IndependentPiEvent& e) {
    Json j = Json::object();
    j["sessionId"] = e.session_id;
    j["requestId"] = e.request_id;
    j["kind"] = e.kind;
    // Tests whether the field is set, not what it holds: an `isError` of false, a count of 0 or an
    // empty text is still written.
    auto put = [&](const char* key, const auto& value) {
        if (value) j[key] = *value;
    };
    put("content", e.content);
    put("tool", e.tool);
    put("toolCallId", e.tool_call_id);
    put("args", e.args);
    put("isError", e.is_error);
    put("resultPreview", e.result_preview);
    put("elapsedMs", e.elapsed_ms);
    put("code", e.code);
    put("sessionFile", e.session_file);
    put("model", e.model);
    put("contextWindow", e.context_window);
    if (e.usage)
        j["usage"] = {{"input", e.usage->input},           {"output", e.usage->output},
                      {"cache_read", e.usage->cache_read}, {"cache_write", e.usage->cache_write},
                      {"reasoning", e.usage->reasoning},   {"total_tokens", e.usage->total_tokens}};
    put("contextTokens", e.context_tokens);
    // `count`, `details` and `reserve_tokens` are optional at their own level, so an item without
    // details has no `details` key, while one with an empty list keeps an empty array.
    if (e.context_breakdown) {
        Json items = Json::array();
        for (const auto& item : e.context_breakdown->items) {
            Json i = {{"key", item.key}, {"tokens", item.tokens}};
            if (item.count) i["count"] = *item.count;
            if (item.details) {
                Json details = Json::array();
                for (const auto& d : *item.details) {
                    Json dj = {{"name", d.name}, {"tokens", d.tokens}};
                    if (d.count) dj["count"] = *d.count;
                    details.push_back(std::move(dj));
                }
                i["details"] = std::move(details);
            }
            items.push_back(std::move(i));
        }
        Json b = {{"items", std::move(items)}, {"calibrated", e.context_breakdown->calibrated}};
        if (e.context_breakdown->reserve_tokens) b["reserve_tokens"] = *e.context_breakdown->reserve_tokens;
        j["contextBreakdown"] = std::move(b);
    }
    put("generationOutputTokens", e.generation_output_tokens);
    put("generationMs", e.generation_ms);
    put("generationEstimated", e.generation_estimated);
    put("costRates", e.cost_rates);
    put("todos", e.todos);
    put("outputPaths", e.output_paths);
    put("toolId", e.tool_id);
    put("toolDetail", e.tool_detail);
    put("dataSource", e.data_source);
    put("previewImages", e.preview_images);
    return j;
}

std::string write_independent_pi_event(const IndependentPiEvent& e) { return core::to_json_text(independent_pi_event_json(e)); }

// Names where a legal tool's answer came from, or nothing when the tool is not one of the
// connector's or the answer reports that it could not be had. The checks run from refusal to
// origin: `{"status":"unavailable","source":"qcc"}` gives nothing, `{"source":"qcc"}` gives "qcc".
std::optional<std::string> legal_data_source(std::string_view tool, std::string_view result) {
    if (!yuandian_tool_id(tool)) return std::nullopt;
    // Parsing without exceptions: text that is not JSON comes back as a discarded value and ends
    // in "no source" rather than a throw on the host tool's thread.
    Json value = Json::parse(result, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    // A flag counts when it is the boolean true; false, or a text such as "true", does not stop
    // the search.
    for (const char* key : {"yuandian_unavailable", "verify_unavailable", "state_unknown"}) {
        auto it = value.find(key);
        if (it != value.end() && it->is_boolean() && it->get<bool>()) return std::nullopt;
    }
    if (auto status = value.find("status"); status != value.end() && status->is_string() &&
                                            (*status == "authorization_required" || *status == "unavailable"))
        return std::nullopt;
    // Asked before `source`, so an answer served from the cache is shown as "local_cache" even
    // when it still names the service it first came from.
    if (local_cache_hit(value)) return std::string("local_cache");
    if (auto source = value.find("source"); source != value.end() && source->is_string()) {
        if (*source == "yuandian") return std::string("yuandian");
        if (*source == "qcc") return std::string("qcc");
    }
    // Reached when `source` is missing or holds a name not known above; an execution summary
    // object is then enough to credit "yuandian".
    if (auto summary = value.find("_quillmark_execution_summary"); summary != value.end() && summary->is_object())
        return std::string("yuandian");
    return std::nullopt;
}

// Serves as a membership test too: `legal_data_source` and `host_tool_allowed` ask just whether
// there is an id. For a tool the connector does not know there is none, and events then carry no
// `toolId`.
std::optional<std::string> yuandian_tool_id(std::string_view tool) {
    if (auto id = yuandian::yuandian_connector_tool(tool)) return std::string(*id);
    return std::nullopt;
}

namespace {

// Keeps the first 6 and last 4 characters and stars the rest: 18 characters become 6 shown, 8
// stars, 4 shown. At 10 or fewer the two kept ends would cover the whole value, so it is starred
// completely. Counting scalars instead of bytes keeps a multi-byte character from being cut.
std::string mask_identity_number(const std::string& value) {
    const std::size_t n = core::count_scalars(value);
    if (n <= 10) return std::string(n, '*');
    const std::string head(core::prefix_scalars(value, 6));
    // The byte length of the first n - 4 scalars is the offset at which the last four begin.
    std::string rest = value.substr(core::prefix_scalars(value, n - 4).size());
    return head + std::string(n - 10, '*') + rest;
}

}  // namespace

// The arguments as an event may show them. Masking and shortening happen on a copy, so the tool
// itself still runs with the full values; arguments that are not an object are returned as they
// are.
Json shown_tool_args(std::string_view tool, const Json& args) {
    if (!args.is_object()) return args;
    Json out = args;
    if (tool == "enforcement_person_lookup") {
        for (const char* key : {"id_card", "idCard", "id_no"}) {
            auto it = out.find(key);
            if (it != out.end() && it->is_string()) *it = mask_identity_number(it->get<std::string>());
        }
    }
    if (tool == "adversarial_review") {
        for (const char* key : {"target_text", "background"}) {
            auto it = out.find(key);
            if (it == out.end() || !it->is_string()) continue;
            const auto text = it->get<std::string>();
            const auto n = core::count_scalars(text);
            // Cut by characters, with the full length appended: a text of 350 shows its first 200
            // and then "…（共 350 字）". A text of exactly 200 is left alone.
            if (n > 200) *it = std::string(core::prefix_scalars(text, 200)) + fmt::format("…（共 {} 字）", n);
        }
    }
    return out;
}

// Finds a known error code in a failed web tool's result. It gives nothing for a successful call,
// another tool, or a preview that is not a whole JSON object, such as one cut short; callers then
// show the plain text.
std::optional<std::string> deepseek_error_code(std::string_view tool, bool is_error, std::string_view preview) {
    if (!is_error || (tool != "web_fetch" && tool != "web_search")) return std::nullopt;
    auto value = core::parse_json(preview);
    if (!value || !value->is_object()) return std::nullopt;
    // The code sits on the result itself, or on the JSON text of its first
    // text block.
    std::optional<Json> candidate;
    // A `code` on the result itself settles the matter: if it is not a string, the answer is
    // nothing and `content` is not searched.
    if (auto it = value->find("code"); it != value->end()) {
        candidate = *it;
    } else if (auto content = value->find("content"); content != value->end() && content->is_array()) {
        // Blocks of another type and text that does not parse as JSON are passed over. The first
        // text that does parse ends the search, whether or not it holds a code.
        for (const auto& block : *content) {
            if (!block.is_object() || block.value("type", Json()) != Json("text")) continue;
            auto text = block.find("text");
            if (text == block.end() || !text->is_string()) continue;
            auto inner = core::parse_json(text->get<std::string>());
            if (!inner) continue;
            if (inner->is_object())
                if (auto c = inner->find("code"); c != inner->end()) candidate = *c;
            break;
        }
    }
    if (!candidate || !candidate->is_string()) return std::nullopt;
    static constexpr std::string_view kCodes[] = {"deepseek_key_missing",          "deepseek_key_invalid",
                                                  "deepseek_insufficient_balance", "deepseek_forbidden",
                                                  "deepseek_rate_limited",         "deepseek_unavailable"};
    const auto& text = candidate->get_ref<const std::string&>();
    // A code outside the list is dropped, so callers pass on to `tool_result_preview` just codes
    // from this list and a tool's own `code` value is not mistaken for one.
    for (auto known : kCodes)
        if (text == known) return text;
    return std::nullopt;
}

// With a code, the message for that code replaces the result text. Identity numbers are redacted
// before the cut to 800 characters: cutting first could leave part of a number at the end that the
// redaction no longer recognises.
std::string tool_result_preview(const std::optional<std::string>& code, std::string_view text) {
    const std::string shown = code ? web_research::deepseek_error(*code).message : std::string(text);
    return std::string(core::prefix_scalars(base::redact_identity_numbers(shown), 800));
}

// Shared by tool requests and by host calls without a native id, so both announce a tool with the
// same masked arguments.
IndependentPiEvent tool_start_event(const std::string& session_id, const std::string& request_id,
                                    const std::string& tool, const std::string& tool_call_id, const Json& args) {
    auto e = new_independent_pi_event(session_id, request_id, "tool_start");
    e.tool = tool;
    e.tool_call_id = tool_call_id;
    e.args = shown_tool_args(tool, args);
    e.tool_id = yuandian_tool_id(tool);
    return e;
}

// Ends the wait for host tools at a stopped turn. The tasks share one deadline, `until`, instead
// of getting a fresh wait each. A finished thread is joined; one still running is marked `let_go`
// and detached. From then on it no longer writes to the process, though it still emits its
// completion event when its tool ends.
void NativeLineState::let_go_of_host_tool_tasks(std::chrono::steady_clock::time_point until) {
    for (auto& task : host_tool_tasks) {
        if (!task.thread.joinable()) continue;
        bool done = false;
        {
            // `done` is read and `let_go` set under the mutex the thread holds while it writes its
            // answer. The thread therefore either finishes that write before this goes on, or sees
            // `let_go` and skips it.
            std::unique_lock lock(task.progress->mu);
            done = task.progress->cv.wait_until(lock, until, [&] { return task.progress->done; });
            if (!done) task.progress->let_go = true;
        }
        // After `done` the thread has nothing left but its notification, so this join is short.
        if (done)
            task.thread.join();
        else
            task.thread.detach();
    }
    host_tool_tasks.clear();
}

// Waits for the tools without a time limit. A caller that must not block calls
// `let_go_of_host_tool_tasks` first, which leaves the list empty and nothing to wait for here.
void NativeLineState::join_host_tool_tasks() {
    for (auto& task : host_tool_tasks)
        if (task.thread.joinable()) task.thread.join();
    host_tool_tasks.clear();
}

// Destroying a `std::thread` that is still joinable ends the program, so threads not yet let go
// are joined here.
NativeLineState::~NativeLineState() { join_host_tool_tasks(); }

namespace {

constexpr std::string_view kUnknownLine = "独立 Pi 收到无法识别的协议事件";
constexpr std::string_view kHistoryWarning = "产出历史保存失败，本次产出可能无法在历史中恢复。";

// Logs the length of the line and not its text, since an undecodable line may hold anything the
// run has read or been given.
std::unexpected<std::string> unknown_line(const std::string& line) {
    base::append_diagnostic_log_line(fmt::format("[pi-sidecar] native stdout 非协议行 len={}", line.size()));
    return std::unexpected(std::string(kUnknownLine));
}

// The first of the three keys that holds a string wins, in this order; a key with another type is
// passed over.
std::optional<std::string> shell_command_text(const Json& args) {
    if (!args.is_object()) return std::nullopt;
    for (const char* key : {"command", "cmd", "shell_command"}) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

bool is_shell_tool(const std::string& tool) {
    return tool == "bash" || tool == "shell" || tool == "run_shell" || tool == "powershell";
}

void emit(NativeHostToolContext& c, const IndependentPiEvent& e) {
    if (c.emit) c.emit(e);
}

// Saves the paths in one transaction, committed after the last insert, so a failed insert returns
// before any of them is kept. False means the caller should warn the user; the tool's own result
// is unaffected.
bool record_artifacts(NativeHostToolContext& c, const std::string& request_id, const std::string& tool_call_id,
                      const std::string& tool, const std::vector<std::string>& paths, const char* provenance) {
    auto txn = db::begin_immediate_transaction(*c.database);
    if (!txn) return false;
    for (const auto& path : paths) {
        if (path.empty()) continue;
        // The row is selected from the session's own record, so the data space comes from there,
        // and a session missing from this data space adds no row without being an error. `OR
        // IGNORE` lets a path already recorded pass.
        auto r = (*txn)->execute(
            "INSERT OR IGNORE INTO independent_pi_artifact_history(session_id,data_space_id,request_id,tool_call_id,"
            "tool,path,provenance) SELECT id,data_space_id,?,?,?,?,? FROM independent_pi_sessions WHERE id=? AND "
            "data_space_id=?",
            request_id, tool_call_id, tool, path, std::string(provenance), c.session_id, c.data_space_id);
        if (!r) return false;
    }
    return txn->commit().has_value();
}

// A one-shot run is refused the web and legal tools even when its allowlist names them. Without an
// allowlist the other tools are allowed; an empty one allows none.
bool host_tool_allowed(const NativeHostToolContext& c, const std::string& tool) {
    if (c.one_shot && (tool == "web_fetch" || tool == "web_search" || yuandian_tool_id(tool))) return false;
    return !c.allowlist || c.allowlist->contains(tool);
}

}  // namespace

// Checks that the entries an answer claims are in the session file, unchanged and new to this run.
// It is all or nothing: `bound` is replaced after the last id passes, so with ids a and b and a
// wrong hash for b the result is false and `bound` keeps its former pairs.
bool verify_done_entries(const std::filesystem::path& session_file, const std::vector<std::string>& ids,
                         const std::map<std::string, std::string>& hashes, const std::set<std::string>& baseline,
                         std::vector<std::pair<std::string, std::string>>& bound) {
    auto entries = ap::read_assistant_entries(session_file);
    if (!entries) return false;
    // An answer that names no entry has nothing to bind, and the upper bound keeps the list and
    // the hashing within limits.
    if (ids.empty() || ids.size() > 1024) return false;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> seen;
    for (const auto& id : ids) {
        // A repeated id, or one the file already held when the run began, fails the whole answer.
        if (!seen.insert(id).second || baseline.contains(id)) return false;
        // Also refuses an id that an earlier answer of this run left in `bound`.
        if (std::any_of(bound.begin(), bound.end(), [&](const auto& p) { return p.first == id; })) return false;
        auto entry = entries->find(id);
        auto hash = hashes.find(id);
        if (entry == entries->end() || hash == hashes.end()) return false;
        // The hash is computed anew from the entry in the file and compared with the one the
        // runtime sent, so an entry altered in between does not count.
        if (ap::session_entry_hash(entry->second) != hash->second) return false;
        pairs.emplace_back(id, hash->second);
    }
    bound = std::move(pairs);
    return true;
}

// Decides whether a line may go to the handler. An ordinary turn refuses just the compaction end;
// a compaction accepts a short list of types and errors, and refuses the rest, so no tool can
// start during it. `Drop` is for a rejected compaction control, which is neither handled nor an
// error.
std::expected<CompactionLineVerdict, std::string> check_compaction_line(bool compaction, const std::string& request_id,
                                                                        const std::string& line) {
    using LineVerdict = CompactionLineVerdict;
    // An ordinary turn only refuses the compaction end; an object line that
    // cannot spell it (not even escaped) passes without a second full parse,
    // which for the final answer is the whole streamed text again. The line
    // handler parses it next and refuses a malformed one with the same text.
    if (!compaction && line.starts_with('{') && line.ends_with('}') &&
        line.find("native_compaction_end") == std::string::npos && line.find("\\u") == std::string::npos)
        return LineVerdict::Pass;
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("独立 Pi 收到无法识别的协议事件"));
    // A line without a text `type` gets the empty one. An ordinary turn passes it on to the
    // handler, which judges it; a compaction refuses it at the end.
    const std::string type = value.is_object() && value.contains("type") && value["type"].is_string()
                                 ? value["type"].get<std::string>()
                                 : std::string();
    if (!compaction) {
        if (type == "native_compaction_end") return std::unexpected(std::string("普通聊天收到意外的压缩终态"));
        return LineVerdict::Pass;
    }
    static constexpr std::string_view passing[] = {"ready", "heartbeat", "credential_writeback",
                                                   "credential_writeback_sent", "native_compaction_end"};
    if (std::find(std::begin(passing), std::end(passing), type) != std::end(passing)) return LineVerdict::Pass;
    if (type == "error") {
        // Other errors of the runtime pass and reach the user as error events.
        if (value.value("code", "") != "native_compaction_control_rejected") return LineVerdict::Pass;
        const bool version_ok = value.contains("protocol_version") && value["protocol_version"].is_number_unsigned() &&
                                value["protocol_version"].get<std::uint64_t>() == 4;
        // The version must be present and equal to 4, but a request id may be missing or not a
        // text. A rejection with version 4 and no id is dropped; one with another request's id is
        // refused.
        const bool id_ok = !value.contains("request_id") || !value["request_id"].is_string() ||
                           value["request_id"].get<std::string>() == request_id;
        if (!version_ok || !id_ok) return std::unexpected(std::string("上下文压缩控制回执的协议版本或请求标识不匹配"));
        return LineVerdict::Drop;
    }
    return std::unexpected(std::string("上下文压缩收到非压缩事件，已拒绝执行工具或追加聊天记录"));
}

// Acts on one line and says what kind it was. An unexpected result means the line broke the
// protocol; an error the runtime itself reports is a normal outcome of kind `RuntimeError`. Lines
// such as text deltas and tool events return the default outcome. Events go out through `c.emit`
// before the return, except those of host tools, which come later from their own threads.
std::expected<NativeLineOutcome, std::string> handle_native_line(NativeHostToolContext& c, NativeLineState& state,
                                                                 const std::string& request_id,
                                                                 const std::string& line) {
    using K = NativeLineKind;
    auto parsed = ap::parse_sidecar_line(line);
    if (!parsed || !parsed->value.is_object()) return unknown_line(line);
    const auto type = parsed->value.find("type");
    // The writeback carries a secret and is read by its own parser against the run's binding; it
    // returns in this branch and does not reach the typed decoding below.
    if (type != parsed->value.end() && type->is_string() && type->get<std::string>() == "credential_writeback") {
        if (state.inline_credential) return std::unexpected(std::string("inline credential 不允许 writeback"));
        // One writeback may be pending at a time. The sent notice sets the state back to `Empty`,
        // after which a further writeback is accepted.
        if (state.writeback != NativeLineState::Writeback::Empty)
            return std::unexpected(std::string("独立 Pi 重复 credential_writeback"));
        std::string frame = line;
        auto secret = ap::parse_credential_writeback_frame(frame, state.binding);
        std::fill(frame.begin(), frame.end(), '\0');
        if (!secret) return std::unexpected(secret.error());
        // Starts as a failure so that a run without a vault takes the same path as a save that
        // failed.
        std::expected<agent_run::CommittedCredential, std::string> committed =
            std::unexpected(std::string("no credential source"));
        if (state.credential_source && state.credential_source->vault)
            committed = state.credential_source->vault->save_writeback(state.credential_source->binding, *secret);
        std::fill(secret->begin(), secret->end(), '\0');
        if (!committed) {
            // The run goes on with the credential it has; the next run reads
            // the vault's copy again.
            base::append_diagnostic_log_line("[pi-credential-audit] reason=writeback_commit_failed error=" +
                                             base::redact_secret_tokens(committed.error()));
            // Remembered instead of left `Empty`, so that the sent notice that follows is
            // recognised and logged rather than refused as having no writeback before it.
            state.writeback = NativeLineState::Writeback::CommitFailed;
            return NativeLineOutcome{K::Credential, {}};
        }
        // Records the step from the binding's revision to the saved one. The credential counts as
        // "unverified" until the sent notice lets it be marked valid.
        record_pi_credential_audit({PiCredentialAuditAction::writeback, state.binding.provider_id,
                                    committed->credential_handle, state.binding.revision, committed->revision,
                                    "unverified", state.binding.run_id});
        base::append_diagnostic_log_line("[pi-credential-audit] action=writeback recorded");
        state.writeback = NativeLineState::Writeback::Committed;
        // Kept for the sent notice, which is compared with this handle and revision before the
        // credential is marked valid.
        state.committed = std::move(*committed);
        return NativeLineOutcome{K::Credential, {}};
    }
    // Decodes the value parsed above, so a long line is not parsed a second time.
    auto decoded = ap::decode_sidecar_message_value(*parsed);
    if (!decoded) return unknown_line(line);
    const auto& sid = c.session_id;
    auto event = [&](const char* kind) { return new_independent_pi_event(sid, request_id, kind); };

    if (auto* m = std::get_if<ap::msg::CredentialWritebackSent>(&*decoded)) {
        // Both are taken out before the checks, so whichever way this branch ends the state is
        // ready for a new writeback.
        const auto pending = std::exchange(state.writeback, NativeLineState::Writeback::Empty);
        auto committed = std::exchange(state.committed, std::nullopt);
        if (pending == NativeLineState::Writeback::Empty)
            return std::unexpected(std::string("独立 Pi credential_writeback_sent 缺少先行 writeback"));
        if (pending == NativeLineState::Writeback::CommitFailed || !committed) {
            base::append_diagnostic_log_line("[pi-credential-audit] reason=writeback_sent_after_commit_failed");
            return NativeLineOutcome{K::Credential, {}};
        }
        // The saved handle is brought to the canonical UUID spelling before it is compared with
        // the message's; one that is not a UUID is compared as it stands.
        const auto handle = core::parse_uuid_canonical(committed->credential_handle).value_or(committed->credential_handle);
        // A notice that does not match the saved credential is logged and the run goes on, but the
        // credential is not marked valid.
        if (m->provider_id != state.binding.provider_id || m->credential_handle != handle ||
            m->revision != committed->revision || m->state != "unverified") {
            base::append_diagnostic_log_line("[pi-credential-audit] reason=writeback_sent_binding_mismatch");
            return NativeLineOutcome{K::Credential, {}};
        }
        if (state.inline_credential || !state.credential_source || !state.credential_source->vault)
            return std::unexpected(std::string("inline credential 不允许 commit"));
        auto valid = state.credential_source->vault->mark_valid(*committed);
        if (!valid) {
            base::append_diagnostic_log_line("[pi-credential-audit] reason=mark_valid_failed");
            return NativeLineOutcome{K::Credential, {}};
        }
        // Marking valid gives the credential a revision of its own, so the record names both the
        // saved one and the new one.
        record_pi_credential_audit({PiCredentialAuditAction::mark_valid, m->provider_id, handle, committed->revision,
                                    valid->revision, "valid", state.binding.run_id});
        base::append_diagnostic_log_line("[pi-credential-audit] action=mark_valid recorded");
        return NativeLineOutcome{K::Credential, {}};
    }
    if (auto* m = std::get_if<ap::msg::Ready>(&*decoded)) {
        if (m->active_tools) {
            std::string names;
            for (const auto& t : *m->active_tools) names += (names.empty() ? "" : ",") + t;
            base::append_diagnostic_log_line("[independent-pi] active_tools=" + names);
        }
        if (m->session_file && !c.one_shot && c.database) {
            // Saves the runtime's session file for later use; the end of the run reads it back to
            // bind the answer. A failure is logged and the ready event still goes out. The path
            // must be absolute because a relative one would depend on the working directory of
            // whoever opens it.
            const auto write_back = [&]() -> std::expected<void, std::string> {
                if (m->session_file->empty()) return std::unexpected(std::string("session_file 不能为空"));
                if (!std::filesystem::path(*m->session_file).is_absolute())
                    return std::unexpected(std::string("session_file 必须是绝对路径"));
                auto conn = c.database->acquire();
                if (!conn) return std::unexpected("回写独立 Pi 会话文件失败：" + conn.error().text());
                auto changed = (*conn)->execute(
                    "UPDATE independent_pi_sessions\n"
                    "         SET session_file = ?, updated_at = ?\n"
                    "         WHERE data_space_id = ? AND id = ?",
                    *m->session_file, core::now_rfc3339(), c.data_space_id, sid);
                if (!changed) return std::unexpected("回写独立 Pi 会话文件失败：" + changed.error().text());
                // The statement itself succeeds when no row matches, so the count is what shows
                // that the session is not in this data space.
                if (*changed == 0) return std::unexpected(std::string("找不到这个独立 Pi 会话"));
                return {};
            };
            if (auto written = write_back(); !written)
                base::append_diagnostic_log_line(fmt::format("[independent-pi] persist session_file failed session_id={} error={}",
                                                             sid, written.error()));
        }
        auto e = event("ready");
        e.session_file = m->session_file;
        emit(c, e);
        return NativeLineOutcome{K::Ready, {}};
    }
    // `m` points into this call's own decoded message, so the text can be moved out without a
    // copy.
    if (auto* m = std::get_if<ap::msg::Delta>(&*decoded)) {
        auto e = event("delta");
        e.content = std::move(m->content);
        emit(c, e);
        return NativeLineOutcome{};
    }
    if (auto* m = std::get_if<ap::msg::Reasoning>(&*decoded)) {
        auto e = event("reasoning");
        e.content = std::move(m->content);
        emit(c, e);
        return NativeLineOutcome{};
    }
    if (std::holds_alternative<ap::msg::Heartbeat>(*decoded)) {
        emit(c, event("heartbeat"));
        return NativeLineOutcome{K::Heartbeat, {}};
    }
    // For shell, write and edit tools the start is noted before the event goes out, because the
    // completion line does not tell what the tool wrote. Other tools leave no record, and their
    // completion carries no output paths.
    if (auto* m = std::get_if<ap::msg::ToolRequest>(&*decoded)) {
        if (is_shell_tool(m->tool) || m->tool == "write" || m->tool == "edit") {
            ToolStartRecord r;
            r.started = system_time_units_now();
            r.command = shell_command_text(m->args);
            // Just write and edit name the file they produce. Without a usable path the record has
            // none, and the completion falls back to the scan.
            if ((m->tool == "write" || m->tool == "edit") && m->args.is_object()) {
                auto p = m->args.find("path");
                if (p != m->args.end() && p->is_string()) r.written_path = p->get<std::string>();
            }
            state.tool_starts[m->tool_call_id] = std::move(r);
        }
        emit(c, tool_start_event(sid, request_id, m->tool, m->tool_call_id, m->args));
        return NativeLineOutcome{};
    }
    if (auto* m = std::get_if<ap::msg::ToolComplete>(&*decoded)) {
        // The call was a host tool's, and its own thread emits the completion with the full
        // result. The runtime's line for the same id is swallowed so the tool does not complete
        // twice; erasing the id makes this hold once.
        if (state.native_ids.erase(m->tool_call_id) > 0) return NativeLineOutcome{};
        std::optional<std::string> code, preview;
        if (m->result_preview) {
            code = deepseek_error_code(m->tool, m->is_error, *m->result_preview);
            preview = code ? tool_result_preview(code, *m->result_preview) : *m->result_preview;
        }
        std::optional<ToolStartRecord> start;
        // Taken out for a failed tool as well, so records do not pile up and an old start time is
        // not used for a later call.
        if (auto it = state.tool_starts.find(m->tool_call_id); it != state.tool_starts.end()) {
            start = std::move(it->second);
            state.tool_starts.erase(it);
        }
        std::optional<std::vector<std::string>> outputs;
        const char* provenance = "tool";
        if (start && !m->is_error) {
            if (start->written_path) {
                std::filesystem::path p(*start->written_path);
                // Relative paths are taken from the run's working folder, not the program's: with
                // a `cwd` of `/w`, "notes/../a.md" is reported as `/w/a.md`.
                if (p.is_relative()) p = c.cwd / p;
                std::error_code ec;
                outputs = std::vector<std::string>{};
                // The error-code form does not throw on an unreadable path. A file that is not
                // there leaves an empty list, which differs from no list: the tool was tracked but
                // has nothing to show.
                if (std::filesystem::is_regular_file(p, ec)) outputs->push_back(p.lexically_normal().string());
            } else {
                // No path was named, so files are looked for in the working folder from the start
                // time and the command; "scan" marks such rows as found, not stated.
                provenance = "scan";
                outputs = output_scan(c.cwd, start->started, start->command);
            }
        }
        // History needs a stored session and a call id, so one-shot runs keep none. When saving
        // fails the user gets a warning, and the completion below still lists the paths.
        if (outputs && !outputs->empty() && !m->tool_call_id.empty() && !c.one_shot && c.database) {
            if (!record_artifacts(c, request_id, m->tool_call_id, m->tool, *outputs, provenance)) {
                auto w = event("artifact_history_warning");
                w.content = std::string(kHistoryWarning);
                emit(c, w);
            }
        }
        auto e = event("tool_complete");
        e.tool_id = yuandian_tool_id(m->tool);
        e.tool = m->tool;
        e.tool_call_id = m->tool_call_id;
        e.is_error = m->is_error;
        e.result_preview = preview;
        e.code = code;
        e.output_paths = outputs;
        emit(c, e);
        return NativeLineOutcome{};
    }
    if (auto* m = std::get_if<ap::msg::AskUser>(&*decoded)) {
        auto e = event("ask_user");
        e.tool_call_id = m->tool_call_id;
        e.args = m->args;
        emit(c, e);
        return NativeLineOutcome{};
    }
    if (auto* m = std::get_if<ap::msg::TodoUpdate>(&*decoded)) {
        auto e = event("todo_update");
        e.todos = m->todos;
        emit(c, e);
        return NativeLineOutcome{};
    }
    if (auto* m = std::get_if<ap::msg::GenerationStats>(&*decoded)) {
        auto e = event("generation_stats");
        e.generation_output_tokens = m->output_tokens;
        e.generation_ms = m->duration_ms;
        e.generation_estimated = m->estimated;
        emit(c, e);
        return NativeLineOutcome{};
    }
    // Starts a host tool on its own thread. With a native id the events use that id, while the
    // answer to the runtime keeps the host id: for a host id "h1" and a native id "n1", the
    // interface sees "n1" and the runtime is answered on "h1". Without one, both use "h1" and the
    // start is announced here.
    if (auto* m = std::get_if<ap::msg::HostToolCall>(&*decoded)) {
        std::string display = m->tool_call_id;
        if (m->native_tool_call_id && !m->native_tool_call_id->empty()) {
            state.native_ids.insert(*m->native_tool_call_id);
            display = *m->native_tool_call_id;
        } else {
            emit(c, tool_start_event(sid, request_id, m->tool, m->tool_call_id, m->args));
        }
        // Permission is decided here and travels with the call. A refused tool still goes through
        // the thread, so the runtime gets an error answer instead of waiting for one.
        NativeHostToolCall call{m->tool_call_id, display, m->tool, m->args, host_tool_allowed(c, m->tool)};
        // The call runs beside the reading of further lines and is answered
        // exactly once while the runtime is there. It keeps its own copy of
        // the context: a stopped turn may let go of it before it ends.
        HostToolTask& task = state.host_tool_tasks.emplace_back();
        // Captures values and not `task` or `state`: the list may grow or be cleared, and the
        // state may be gone, while this thread runs.
        task.thread = std::thread([c, progress = task.progress, call = std::move(call), request_id, sid] {
            NativeHostToolAnswer answer;
            if (!call.allowed) {
                answer = {fmt::format("未知或不允许的 Host 工具「{}」", call.tool), true};
            } else if (c.answer_host_tool) {
                answer = c.answer_host_tool(call);
            } else {
                answer = {"这个工具在本次运行中不可用：" + call.tool, true};
            }
            // Held from the `let_go` test to the end of the write. Once
            // `let_go_of_host_tool_tasks` has set the mark, `c.process` is not used again, so the
            // process may then go away.
            std::unique_lock answering(progress->mu);
            if (c.process && !progress->let_go) {
                ap::req::HostToolResult result;
                result.request_id = request_id;
                result.tool_call_id = call.tool_call_id;
                result.content = answer.content;
                result.is_error = answer.is_error;
                std::string text;
                ap::serialize_host_request(ap::PiHostRequest(result), text);
                (void)c.process->write_line(text, "独立 Pi stdin 写入失败：");
            }
            // Must be released before the end of the thread locks the same mutex for `done`;
            // holding it there would deadlock.
            answering.unlock();
            // Emitted even when the turn has let go of the call. What `c.emit` refers to must
            // outlive such a thread, and it must bear being called while the reading thread emits
            // too.
            auto e = new_independent_pi_event(sid, request_id, "tool_complete");
            e.tool_id = yuandian_tool_id(call.tool);
            e.tool = call.tool;
            e.tool_call_id = call.display_id;
            e.is_error = answer.is_error;
            e.code = deepseek_error_code(call.tool, answer.is_error, answer.content);
            e.result_preview = tool_result_preview(e.code, answer.content);
            e.output_paths = answer.output_paths;
            e.preview_images = answer.preview_images;
            // A failed or stopped call has no answer to credit to a source.
            if (!answer.is_error && !answer.stopped) e.data_source = legal_data_source(call.tool, answer.content);
            if (c.emit) c.emit(e);
            {
                // Set last, after the answer and the event, so a waiter that sees `done` knows
                // both are out.
                std::lock_guard lock(progress->mu);
                progress->done = true;
            }
            progress->cv.notify_all();
        });
        return NativeLineOutcome{};
    }
    // Ends the run: marks its recorded files as completed, binds the answer's entries to the
    // session file and emits the answer. An answer for another protocol version or request is
    // refused before anything is changed.
    if (auto* m = std::get_if<ap::msg::Done>(&*decoded)) {
        if (m->protocol_version != ap::kProtocolVersion || m->request_id != request_id)
            return std::unexpected(std::string("独立 Pi 完成消息身份不匹配"));
        // The binding of the answer's entries reads and hashes the session
        // file, as long as the answer itself: it runs while the answer goes
        // out and is done before the handler returns.
        std::jthread binding;
        // A failed or aborted answer is still emitted, but its files are not marked completed and
        // its entries are not bound.
        if (m->stop_reason != "error" && m->stop_reason != "aborted") {
            if (!c.one_shot && c.database) {
                bool ok = false;
                // Success means the statement ran; a run that produced no files updates no row and
                // gives no warning. Having no connection counts as a failure.
                if (auto conn = c.database->acquire())
                    ok = (*conn)
                             ->execute("UPDATE independent_pi_artifact_history SET completed=1 WHERE data_space_id=? AND "
                                       "session_id=? AND request_id=?",
                                       c.data_space_id, sid, request_id)
                             .has_value();
                if (!ok) {
                    auto w = event("artifact_history_warning");
                    w.content = std::string(kHistoryWarning);
                    emit(c, w);
                }
            }
            if (!c.one_shot && c.database) {
                std::optional<std::string> session_file;
                if (auto conn = c.database->acquire()) {
                    // The path the ready line stored. Without a row or with an empty path nothing
                    // is bound, and the answer goes out as usual.
                    if (auto q = (*conn)->query("SELECT session_file FROM independent_pi_sessions WHERE id=? AND "
                                                "data_space_id=?",
                                                sid, c.data_space_id);
                        q && q->step().value_or(false))
                        session_file = q->column_text(0);
                }
                // An answer is bound only against what the file held when
                // the run began: an older answer named again is not this
                // run's.
                if (session_file && !session_file->empty() && state.citation_baseline) {
                    // Runs while the code below moves `content` out of the same message. That is
                    // sound because it reads the entry ids and hashes and not the content. It
                    // writes `state.bound_entries`, which must not be read before the join.
                    auto bind = [&state, m, file = std::move(*session_file)] {
                        try {
                            verify_done_entries(file, m->assistant_entry_ids, m->assistant_entry_hashes,
                                                *state.citation_baseline, state.bound_entries);
                        } catch (...) {
                            // Nothing of the binding fails the answer.
                        }
                    };
                    try {
                        // The thread gets a copy of `bind`, so the original still holds the path
                        // if the thread cannot be started and the call below has to do the work.
                        binding = std::jthread(bind);
                    } catch (const std::system_error&) {
                        bind();  // no thread to be had: bound here and now
                    }
                }
            }
        }
        auto e = event("done");
        e.content = std::move(m->content);
        e.usage = m->usage;
        e.context_tokens = m->context_tokens;
        e.context_breakdown = m->context_breakdown;
        e.generation_output_tokens = m->generation_output_tokens;
        e.generation_ms = m->generation_ms;
        e.generation_estimated = m->generation_estimated;
        emit(c, e);
        // From here on `state.bound_entries` is settled for the caller. Should emitting throw, the
        // destructor of the `jthread` joins as well, before the message it reads is gone.
        if (binding.joinable()) binding.join();
        return NativeLineOutcome{K::Finished, {}};
    }
    // Finishes a compaction as `done` finishes an answer, with the same identity check, but its
    // event carries the new context size and no text.
    if (auto* m = std::get_if<ap::msg::NativeCompactionEnd>(&*decoded)) {
        if (m->protocol_version != ap::kProtocolVersion || m->request_id != request_id)
            return std::unexpected(std::string("上下文压缩终态的协议版本或请求标识不匹配"));
        auto e = event("context_compacted");
        e.context_tokens = m->context_tokens;
        e.context_breakdown = m->context_breakdown;
        emit(c, e);
        return NativeLineOutcome{K::Finished, {}};
    }
    // The message goes both into the event for the user and into the outcome, from which the
    // caller learns why the run failed.
    if (auto* m = std::get_if<ap::msg::Error>(&*decoded)) {
        auto e = event("error");
        e.content = m->message;
        e.code = m->code;
        emit(c, e);
        return NativeLineOutcome{K::RuntimeError, m->message};
    }
    // A message that decodes but has no branch above is accepted without an event.
    return NativeLineOutcome{};
}

// The entry that keeps the order: the check comes first, so a refused or dropped line has started
// no tool, saved nothing and emitted no event. Calling `handle_native_line` directly skips the
// rules that separate a compaction from an ordinary turn.
std::expected<NativeLineOutcome, std::string> handle_native_line_checked(NativeHostToolContext& context,
                                                                         NativeLineState& state,
                                                                         const std::string& request_id,
                                                                         bool compaction, const std::string& line) {
    auto verdict = check_compaction_line(compaction, request_id, line);
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict == CompactionLineVerdict::Drop) return NativeLineOutcome{NativeLineKind::Dropped, {}};
    return handle_native_line(context, state, request_id, line);
}

}  // namespace qm::agent_runtime
