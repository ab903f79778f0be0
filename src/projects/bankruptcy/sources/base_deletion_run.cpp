/*
 * Takes a Feishu Base from a deletability check through preview, confirmation and result query,
 * doing the remote work through the lark command-line tool. Live evidence about the account,
 * owner, title and location feeds both the preview and the confirmation, which compares it with
 * the stored preview. Confirmation commits a 'running' row before the tool is asked to delete, so
 * an interrupted run leaves a row that the query can settle later. The judging functions reduce
 * tool answers to "succeeded", "failed" or "unknown", and doubt ends as "unknown". Confirm and
 * query hold the same lock from start to finish.
 */
#include "projects/bankruptcy/sources/base_deletion_run.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/projections.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/ids.h"
#include "foundation/core/url.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"

namespace qm::bankruptcy {

namespace {

namespace fs = std::filesystem;

// Error sentences for the caller pass through the failure logger here, so a refusal made this way
// is logged where it is made.
std::string refuse(std::string_view sentence) { return log_delete_source_failure(std::string(sentence)); }

// The two audiences are split: the database detail goes into the diagnostic log under the given op
// name, while the caller gets one fixed sentence whatever the detail was.
std::string database_failure(std::string_view op, const std::string& detail) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=base_deletion." + std::string(op) +
                                     " error_class=database detail=" + detail);
    return refuse(kDeletionStoreFailureText);
}

// Logs the phase and detail of the tool error, then answers with the caller's own sentence; the
// error's text does not reach the user by this path.
std::string feishu_phase_failure(std::string_view op, const FeishuCliError& e, std::string_view sentence) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=base_deletion." + std::string(op) +
                                     " error_class=feishu phase=" + std::string(phase_name(e.phase)) +
                                     " diag=" + e.detail.value_or("none"));
    return refuse(sentence);
}

// A protected folder, its failure reported as a not-launched phase.
std::expected<ProtectedReadDir, std::string> read_folder_for(std::string_view op, std::string_view sentence) {
    auto folder = create_protected_read_dir();
    if (!folder) {
        // No tool call stands behind this error, so it is built by hand with just the phase set;
        // its empty detail is logged as "none".
        FeishuCliError e;
        e.phase = RequestPhase::NotLaunched;
        return std::unexpected(feishu_phase_failure(op, e, sentence));
    }
    return std::move(*folder);
}

// Reads a flag in three states. A missing member and a non-boolean one, such as the string "true",
// both give nullopt, which equals neither true nor false in the comparisons made by the
// classifiers.
std::optional<bool> bool_member(const Json& data, const char* name) {
    const Json* v = core::json_member(data, name);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Runs one tool command and strips the envelope from its answer. A failed run and an answer that
// does not unwrap come back as the same error type, so callers tell them apart by phase or code.
std::expected<Json, FeishuCliError> run_tool(const FeishuCliContext& context, const fs::path& folder, CliArgs args,
                                             std::uint64_t seconds, bool deletion_mode = false) {
    CliInvocation inv;
    inv.args = std::move(args);
    // The invocation borrows the caller's context by pointer, which is enough because the call
    // finishes before this function returns.
    inv.context = &context;
    inv.working_folder = folder;
    inv.time_limit_secs = seconds;
    inv.deletion_mode = deletion_mode;
    auto answer = run_lark_cli(inv);
    if (!answer) return std::unexpected(answer.error());
    return unwrap_cli_envelope(*answer);
}

// The task check's answer: the data of an ok answer made as the user. Any
// other answer is Feishu refusing the check, in its own words when its error
// carries a message.
std::expected<Json, FeishuCliError> interpret_cli_answer(const Json& answer) {
    auto data = unwrap_cli_envelope(answer);
    const Json* ok = core::json_member(answer, "ok");
    // An answer that says ok is true but still fails to unwrap keeps the unwrap error and its
    // phase. Only an answer without a true ok goes on to be treated as Feishu's refusal.
    if (data || (ok != nullptr && ok->is_boolean() && ok->get<bool>())) return data;
    FeishuCliError refused = std::move(data.error());
    refused.phase = RequestPhase::Rejected;
    // The message is cut to 4000 characters first and redacted afterwards, so the redaction works
    // on exactly the text that is kept.
    if (auto message = json_text_at(answer, "/error/message"))
        refused.hint = base::redact_secrets(core::prefix_scalars(*message, 4000));
    return std::unexpected(std::move(refused));
}

// Calls the tool directly instead of through run_tool, because interpret_cli_answer needs the
// whole envelope with its ok flag and error message, not just the unwrapped data.
std::expected<Json, FeishuCliError> run_task_check(const FeishuCliContext& context, const fs::path& folder,
                                                   const std::string& task_id) {
    CliInvocation inv;
    inv.args = {"drive", "+task_result", "--scenario", "task_check", "--task-id", task_id, "--as", "user"};
    inv.context = &context;
    inv.working_folder = folder;
    inv.time_limit_secs = 45;
    auto answer = run_lark_cli(inv);
    if (!answer) return std::unexpected(answer.error());
    return interpret_cli_answer(*answer);
}

// Asks about exactly one document. Both readers of the answer, parse_base_owner_metadata and
// classify_live_check, depend on that when they insist on a single entry.
CliArgs metas_query(const std::string& base_token) {
    Json data = {{"request_docs", Json::array({{{"doc_token", base_token}, {"doc_type", "bitable"}}})},
                 {"with_url", true}};
    return {"drive", "metas", "batch_query", "--as", "user", "--user-id-type", "open_id", "--data", data.dump()};
}

// Reduces the lookup error to text for callers that return it as it stands. Where the outcome
// depends on the error's phase, the lookup is called directly instead.
std::expected<CurrentFeishuUser, std::string> current_user(const FeishuCliContext& context, const fs::path& folder) {
    auto user = resolve_current_feishu_user(folder, context, true, false);
    if (!user) return std::unexpected(user.error().text());
    return std::move(*user);
}

}  // namespace

// ---- Judging the tool's answers ----

std::optional<std::vector<Json>> failed_list_items(const Json& data) {
    // A missing or null list means that nothing failed and gives an empty vector. Any other
    // non-array gives nullopt, so the caller can tell an unreadable answer from a clean one.
    const Json* list = core::json_member(data, "failed_list");
    if (list == nullptr || list->is_null()) return std::vector<Json>{};
    if (!list->is_array()) return std::nullopt;
    return std::vector<Json>(list->begin(), list->end());
}

// Compares without regard to ASCII case, so "Bitable" matches too. The length test drops other
// texts before the copy is made.
bool is_bitable_type(const std::optional<std::string>& text) {
    if (!text || text->size() != 7) return false;
    std::string lower = *text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "bitable";
}

// Accepts the metadata only when it describes this very Base and carries an owner, a title and a
// link; each gap gets its own sentence. The failure list is judged before metas, so a permission
// problem is reported as such and not as a malformed answer.
std::expected<BaseOwnerMetadata, std::string> parse_base_owner_metadata(const Json& data, const std::string& base_token) {
    auto failed = failed_list_items(data);
    if (!failed) return std::unexpected(refuse("飞书所有者信息格式无法识别。"));
    if (!failed->empty()) return std::unexpected(refuse("飞书未能读取表所有者信息，请核对权限后重试。"));
    const Json* metas = core::json_member(data, "metas");
    if (metas == nullptr || !metas->is_array()) return std::unexpected(refuse("飞书所有者信息格式无法识别。"));
    // One document was asked for, so zero or several entries mean that the answer does not fit the
    // question, and picking the first could name the wrong owner.
    if (metas->size() != 1) return std::unexpected(refuse("飞书所有者信息范围不一致。"));
    const Json& meta = (*metas)[0];
    if (core::json_text_member(meta, "doc_token") != base_token ||
        !is_bitable_type(core::json_text_member(meta, "doc_type")))
        return std::unexpected(refuse("飞书所有者信息与目标表不一致。"));
    BaseOwnerMetadata out;
    auto owner = core::json_text_member(meta, "owner_id");
    if (!owner || owner->empty()) return std::unexpected(refuse("飞书未返回表所有者。"));
    auto title = core::json_text_member(meta, "title");
    if (!title || core::is_blank(*title)) return std::unexpected(refuse("飞书未返回有效表标题。"));
    auto url = core::json_text_member(meta, "url");
    if (!url || core::is_blank(*url)) return std::unexpected(refuse("飞书未返回表位置。"));
    return BaseOwnerMetadata{std::move(*owner), std::move(*title), std::move(*url)};
}

// Looks at the parsed path rather than the raw text, so "/wiki/" inside a query string does not
// count. A path of "/wiki/abc" matches and "/wiki" does not.
bool is_wiki_link(std::string_view text) {
    auto url = core::parse_web_url(text);
    if (!url) return false;
    return url->path.size() >= 6 && url->path.starts_with("/wiki/");
}

// True needs the object token, the type, a valid node id and a space id together. False means no
// more than unproven: locate_base then looks for other evidence instead of concluding that the
// Base lies outside a knowledge space.
bool wiki_node_matches_base(const Json& data, const std::string& base_token) {
    if (!data.is_object() || core::json_text_member(data, "obj_token") != base_token) return false;
    if (core::json_text_member(data, "obj_type") != std::optional<std::string>("bitable")) return false;
    auto node = core::json_text_member(data, "node_token");
    if (!node || !is_valid_feishu_id(*node)) return false;
    auto space = core::json_text_member(data, "space_id");
    return space && !space->empty();
}

// The id is later passed to the tool as an argument and stored in the receipt. It must be 1 to
// 1024 bytes of valid UTF-8 without control characters.
bool is_valid_delete_task_id(std::string_view text) {
    if (text.empty() || text.size() > 1024 || !core::is_valid_utf8(text)) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // The range test needs decoded characters, not bytes: byte 0x85 is an ordinary second byte
        // in "Å" (C3 85), but the character U+0085 is a control and is refused. Validity was
        // checked above, so each step starts on a character boundary.
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f)) return false;
        pos += step.length;
    }
    return true;
}

// An id that breaks the rules is treated like a missing one, which later sends the query down the
// metadata lookup instead of the task check.
std::optional<std::string> delete_task_id(const Json& data) {
    auto id = core::json_text_member(data, "task_id");
    if (!id || !is_valid_delete_task_id(*id)) return std::nullopt;
    return id;
}

// Judges two kinds of answer. Non-strict is for the reply to the delete command itself; strict is
// for a task check and also demands the right scenario and the task that was asked about.
std::string classify_delete_answer(const Json& data, bool strict, const std::optional<std::string>& expected_task) {
    const auto scenario = core::json_text_member(data, "scenario");
    const auto task = core::json_text_member(data, "task_id");
    const auto status = core::json_text_member(data, "status");
    const auto failed = bool_member(data, "failed");
    // An answer about another task proves nothing about this one, not even a failure, so this test
    // comes before the others.
    if (strict && (scenario != std::optional<std::string>("task_check") || task != expected_task)) return "unknown";
    // Failure signs are weighed before success signs: an answer with both deleted and failed set
    // to true ends as "failed".
    if (failed == true || status == std::optional<std::string>("failed") || status == std::optional<std::string>("fail"))
        return "failed";
    if (!strict) return bool_member(data, "deleted") == true ? "succeeded" : "unknown";
    // Success needs all three signs spelled out. With status "success" and ready true but no
    // failed member, failed is nullopt, the comparison is false and the result stays "unknown".
    if (status == std::optional<std::string>("success") && bool_member(data, "ready") == true && failed == false)
        return "succeeded";
    return "unknown";
}

// Picks the sentence stored beside the state. Success carries none, failure prefers Feishu's own
// words, and an unknown result gets a fixed text that depends on whether the deletion or a later
// query is being answered.
std::optional<std::string> delete_result_message(const Json& data, const std::string& state, bool for_query) {
    if (state == "succeeded") return std::nullopt;
    if (state == "failed") {
        std::optional<std::string> found = json_text_at(data, "/error/message");
        if (!found || core::is_blank(*found)) found.reset();
        // The first text that is not blank wins, in the order /error/message, message, status_msg,
        // job_error_msg; once one is found, the remaining names are passed over.
        for (const char* name : {"message", "status_msg", "job_error_msg"})
            if (!found)
                if (auto t = core::json_text_member(data, name); t && !core::is_blank(*t)) found = t;
        if (found) return base::redact_secrets(core::prefix_scalars(*found, 4000));
        return "飞书删除任务失败，请在飞书核对原任务。";
    }
    return for_query ? "原删除任务尚未确认完成，请稍后查询；不能重复删除。"
                     : "删除结果待核对，请查询原删除任务；不能重复删除。";
}

// Builds the receipt from a fixed list of members, so free text from the answer does not get into
// the store. A status outside the listed words is dropped: "pending" is kept, "processing" is not.
std::string delete_receipt_json(const Json& data) {
    Json receipt = Json::object();
    for (const char* name : {"deleted", "ready", "failed", "timed_out"})
        if (auto b = bool_member(data, name)) receipt[name] = *b;
    for (const char* name : {"scenario", "status"})
        if (auto t = core::json_text_member(data, name);
            t && (*t == "fail" || *t == "failed" || *t == "success" || *t == "pending" || *t == "task_check"))
            receipt[name] = *t;
    // The id goes through the same validation as the stored task id, so an unusable one is missing
    // from the receipt as well.
    if (auto id = delete_task_id(data)) receipt["task_id"] = *id;
    return receipt.dump();
}

// Used when no task id was kept. It settles the matter in two cases, the Base being described in
// full or its token being reported with one particular code, and leaves everything else "unknown".
LiveCheckOutcome classify_live_check(const Json& data, const std::string& base_token) {
    const Json* failed = core::json_member(data, "failed_list");
    const Json* metas = core::json_member(data, "metas");
    // A missing, null or empty failure list counts as no failures. A list of the wrong type does
    // not, so such an answer cannot prove that the Base still exists.
    const bool no_failures = failed == nullptr || failed->is_null() || (failed->is_array() && failed->empty());
    if (no_failures && metas != nullptr && metas->is_array() && metas->size() == 1) {
        const Json& meta = (*metas)[0];
        const auto filled = [&](const char* name) {
            auto t = core::json_text_member(meta, name);
            return t && !core::is_blank(*t);
        };
        // Owner, title and link must all be filled before the Base counts as still there. The
        // resulting "failed" takes the operation out of the states that pending_operation looks
        // for.
        if (core::json_text_member(meta, "doc_token") == base_token && filled("owner_id") && filled("title") &&
            filled("url"))
            return {"failed", "现场核对确认飞书表仍存在，删除未完成；已解除锁定，请重新预览后重试。"};
    }
    const bool metas_usable = metas == nullptr || (metas->is_array() && metas->empty());
    // The mirror case: no metadata and exactly one failure entry. It must name this Base and carry
    // the integer 970005; any other code, or the same digits as a string, falls through to
    // "unknown".
    if (metas_usable && failed != nullptr && failed->is_array() && failed->size() == 1) {
        const Json& entry = (*failed)[0];
        const Json* code = core::json_member(entry, "code");
        if (core::json_text_member(entry, "token") == base_token && code != nullptr && code->is_number_integer() &&
            code->get<std::int64_t>() == 970005)
            return {"succeeded", std::nullopt};
    }
    return {"unknown", "未取得删除任务编号，现场核对仍无法确认结果。请在飞书核对表和回收站，不能再次删除。"};
}

// With title "A" and one project "B" the result is {"A", "B"}; with two projects it is {"A"}. The
// preview passes the names before duplicates are removed, so two records with the same name also
// count as two and add nothing.
std::vector<std::string> deletion_allowed_titles(const std::string& title, const std::vector<std::string>& project_names) {
    std::vector<std::string> out{title};
    if (project_names.size() == 1 && !core::is_blank(project_names[0]) && project_names[0] != title)
        out.push_back(project_names[0]);
    return out;
}

// ---- Asking the tool ----

std::expected<void, FeishuCliError> prove_base_in_drive(const FeishuCliContext& context, const fs::path& read_folder,
                                                        const std::string& base_token,
                                                        std::chrono::steady_clock::time_point deadline) {
    // Walks the user's Drive breadth first from the root, which is the empty folder token, until
    // the Base turns up as a real entry. Every stop made here is a not-launched error, because a
    // listing that cannot be completed proves nothing.
    const auto stop = [](std::string text) { return std::unexpected(request_not_launched(std::move(text))); };
    std::deque<std::string> queue{""};
    // A folder token can be queued more than once; this set keeps each folder to one listing and
    // ends cycles.
    std::set<std::string> listed;
    int requests = 0;
    while (true) {
        if (queue.empty()) return stop("未能证实这张表位于可访问的飞书云空间，请在飞书打开核对。");
        const std::string folder = queue.front();
        queue.pop_front();
        if (!listed.insert(folder).second) continue;
        std::string page;
        std::set<std::string> pages;
        while (true) {
            // The count runs over all folders and pages of the walk together: the fortieth request
            // is still sent, the forty-first is refused.
            if (++requests > 40) return stop("无法在限定范围内证实这张表位于飞书云空间，请在飞书打开核对。");
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return stop("核对飞书表位置超时，未执行删除，请稍后重试或在飞书打开。");
            // The request's own 15 s, cut to what the whole walk has left.
            const auto unit = std::max<long long>(1, context.second.count());
            // Turns the time left into whole tool seconds, where context.second is the length of
            // one. With 1000 ms per second and 3400 ms left, 3400 / 1000 + 1 gives 4, so the limit
            // is 4 s; with 20000 ms left it gives 21 and the cap of 15 applies. The added 1 keeps
            // the limit from becoming 0.
            const auto left_units = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() / unit + 1;
            CliArgs args{"drive", "files", "list", "--as", "user", "--page-size", "200"};
            if (!folder.empty()) args.insert(args.end(), {"--folder-token", folder});
            if (!page.empty()) args.insert(args.end(), {"--page-token", page});
            auto data = run_tool(context, read_folder, std::move(args),
                                 static_cast<std::uint64_t>(std::min<long long>(15, left_units)));
            if (!data) {
                // A request cut short by the deadline fails with some tool error of its own; the
                // clock is checked first so that the user is told about the timeout instead.
                if (std::chrono::steady_clock::now() >= deadline)
                    return stop("核对飞书表位置超时，未执行删除，请稍后重试或在飞书打开。");
                return std::unexpected(data.error());
            }
            const Json* files = core::json_member(*data, "files");
            if (files == nullptr || !files->is_array()) return stop("飞书云空间清单格式无法识别，未执行删除。");
            for (const Json& file : *files) {
                if (!file.is_object()) continue;
                const auto token = core::json_text_member(file, "token");
                const auto type = core::json_text_member(file, "type");
                const Json* shortcut = core::json_member(file, "shortcut_info");
                // A shortcut does not count even if it carries the Base's token, since it shows
                // where a link lies and not where the Base lies.
                if (token == base_token && type == std::optional<std::string>("bitable") &&
                    (shortcut == nullptr || shortcut->is_null()))
                    return {};
                // Just valid ids are queued, because each one becomes a command-line argument of a
                // later request.
                if (type == std::optional<std::string>("folder") && token && is_valid_feishu_id(*token))
                    queue.push_back(*token);
            }
            const auto more = bool_member(*data, "has_more");
            // Without a readable has_more the listing may be incomplete, so it is not taken for
            // the last page.
            if (!more) return stop("飞书云空间分页状态缺失，未执行删除。");
            if (!*more) break;
            // Paging is followed inside folders but not at the root: a root listing that reports
            // more ends the walk with a refusal.
            if (folder.empty()) return stop("飞书根目录清单未完整返回，未执行删除。");
            const auto next = core::json_text_member(*data, "next_page_token");
            if (!next || next->empty()) return stop("飞书云空间分页信息缺失，未执行删除。");
            // A page token that comes back within the same folder would repeat the same pages
            // until the request limit, so it stops the walk at once.
            if (!pages.insert(*next).second) return stop("飞书云空间分页重复，未执行删除。");
            page = *next;
        }
    }
}

namespace {

// The Base's local connection for the account: joined, project, team.
std::expected<Connection, std::string> deletion_connection(db::Pool& pool, const std::string& installation_id,
                                                           const std::string& account, const std::string& base_token) {
    // Three tables are tried in turn and the first row found decides. A row whose configuration is
    // broken ends the search with an error instead of falling through to the next table.
    const auto fail = [](const db::DbError& e) { return std::unexpected(database_failure("connection", e.text())); };
    // A stored text that is no JSON is the store's fault; one that parses
    // but binds the tables wrongly is answered with what is wrong.
    const auto parsed = [](std::string_view text) -> std::expected<Connection, std::string> {
        auto decoded = core::decode_json_text<Connection>(text);
        if (!decoded) {
            log_json_failure("base_deletion.connection", decoded.error());
            return std::unexpected(refuse("飞书表连接配置无效。"));
        }
        return std::move(*decoded);
    };
    const auto checked = [](Connection c) -> std::expected<Connection, std::string> {
        auto valid = validate_bankruptcy_source_bindings(std::move(c));
        if (!valid) return std::unexpected(refuse(valid.error()));
        return std::move(*valid);
    };
    // Builds a connection from a link alone, giving every table kind its default name. It serves
    // rows that store no configuration of their own.
    const auto defaults = [](std::string url) {
        Connection c;
        c.base_url = std::move(url);
        for (TableKind kind : kAllTableKinds) c.table_names[kind] = std::string(default_table_name(kind));
        return c;
    };
    auto conn = pool.acquire();
    if (!conn) return fail(conn.error());
    db::Connection& c = conn->get();
    {
        auto q = c.query("SELECT connection_json FROM bankruptcy_joined_bases WHERE installation_id=? AND "
                         "account_fingerprint=? AND base_token=?",
                         installation_id, account, base_token);
        if (!q) return fail(q.error());
        auto row = q->step();
        if (!row) return fail(row.error());
        if (*row) {
            auto connection = parsed(q->column_text(0));
            if (!connection) return std::unexpected(connection.error());
            return checked(std::move(*connection));
        }
    }
    {
        auto q = c.query("SELECT base_url,config_json FROM bankruptcy_project_bases WHERE installation_id=? AND "
                         "account_fingerprint=? AND base_token=? LIMIT 1",
                         installation_id, account, base_token);
        if (!q) return fail(q.error());
        auto row = q->step();
        if (!row) return fail(row.error());
        if (*row) {
            auto config = q->get<std::optional<std::string>>(1);
            if (!config) return fail(config.error());
            // A NULL config_json means that the project uses the default table names; a stored
            // text has to parse and pass the binding check.
            if (!*config) return checked(defaults(q->column_text(0)));
            auto connection = parsed(**config);
            if (!connection) return std::unexpected(connection.error());
            return checked(std::move(*connection));
        }
    }
    auto q = c.query("SELECT base_url FROM bankruptcy_sync_targets WHERE installation_id=? AND account_fingerprint=? "
                     "AND base_token=?",
                     installation_id, account, base_token);
    if (!q) return fail(q.error());
    auto row = q->step();
    if (!row) return fail(row.error());
    if (*row) return defaults(q->column_text(0));
    return std::unexpected(refuse("此账号没有这张飞书表的本机连接。"));
}

// Whether the Base lies in a knowledge space; a failure when its place in
// the user's Drive cannot be proved within 20 s.
std::expected<bool, std::string> locate_base(const FeishuCliContext& context, const fs::path& folder,
                                             const std::string& base_token) {
    // Asks the knowledge-space side first because one request can settle it, and walks the Drive
    // only when that answer decides nothing.
    auto node = run_tool(context, folder, {"wiki", "+node-get", "--node-token", base_token, "--as", "user"}, 20);
    if (node && wiki_node_matches_base(*node, base_token)) return true;
    // This one error code is taken as a definite no and saves the walk. Other errors, and answers
    // that do not match the Base, lead to the Drive listing.
    if (!node && node.error().code == 131014) return false;
    base::append_diagnostic_log_line("[bankruptcy] delete_location_check fallback=drive_listing");
    // The deadline is fixed before the walk and shared by all its requests; it is scaled by
    // context.second, like the limits worked out inside the walk.
    const auto deadline = std::chrono::steady_clock::now() + 20 * context.second;
    auto found = prove_base_in_drive(context, folder, base_token, deadline);
    if (!found) return std::unexpected(refuse(found.error().text()));
    return false;
}

}  // namespace

// Gathers everything a deletion is judged by, framed by two account lookups. It reports ownership
// and wiki placement as facts and leaves the refusal to its callers. With check_location false,
// in_wiki rests on the links alone, so false is then not a proof.
std::expected<DeletionEvidence, std::string> collect_deletion_evidence(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const FeishuCliContext& given,
                                                                       const std::string& base_token,
                                                                       bool check_location) {
    if (!is_valid_feishu_id(base_token)) return std::unexpected(refuse("飞书表标识无效。"));
    const FeishuCliContext context = paced_cli_context(given);
    auto folder = read_folder_for("evidence", "无法准备飞书核对目录。");
    if (!folder) return std::unexpected(folder.error());
    auto user = current_user(context, folder->path());
    if (!user) return std::unexpected(user.error());
    DeletionEvidence evidence;
    evidence.user = *user;
    // The connection is looked up under the account just resolved, so a Base connected under
    // another account on the same installation is refused here.
    auto connection = deletion_connection(pool, installation_id, user->account_fingerprint, base_token);
    if (!connection) return std::unexpected(connection.error());
    evidence.connection = std::move(*connection);
    auto metas = run_tool(context, folder->path(), metas_query(base_token), 45);
    if (!metas) return std::unexpected(refuse(metas.error().text()));
    auto owner = parse_base_owner_metadata(*metas, base_token);
    if (!owner) return std::unexpected(owner.error());
    evidence.owner_id = owner->owner_id;
    evidence.title = owner->title;
    evidence.location = owner->url;
    // Either link is enough: the one Feishu just returned or the one stored with the local
    // connection.
    evidence.in_wiki = is_wiki_link(evidence.location) || is_wiki_link(evidence.connection.base_url);
    // The costly location check runs only when it can change the result: the links did not already
    // show a wiki, the caller asked for it, and the user owns the Base.
    if (!evidence.in_wiki && check_location && evidence.owner_id == user->open_id) {
        auto wiki = locate_base(context, folder->path(), base_token);
        if (!wiki) return std::unexpected(wiki.error());
        evidence.in_wiki = *wiki;
    }
    // The user can switch accounts while the requests above run. Comparing both the fingerprint
    // and the open_id at the end ties the collected facts to one identity.
    auto again = current_user(context, folder->path());
    if (!again) return std::unexpected(again.error());
    if (again->account_fingerprint != user->account_fingerprint || again->open_id != user->open_id)
        return std::unexpected(refuse("飞书账号或应用已变化，请重新预览。"));
    return evidence;
}

// ---- The four commands ----

namespace {

constexpr std::string_view kWikiText = "知识库中的飞书表暂不支持删除，请在飞书打开。";
constexpr std::string_view kNotOwnerText = "只有当前飞书账号是表所有者时才能删除。";

// Finds the newest operation that still blocks the Base: one running, one with an unknown result,
// or one whose local cleanup is outstanding. A finished row with cleanup_pending 0 does not show
// up here.
db::DbResult<std::optional<DeleteOperation>> pending_operation(db::Pool& pool, const std::string& installation_id,
                                                               const std::string& base_token) {
    auto conn = QM_TRY(pool.acquire());
    auto q = QM_TRY(conn.get().query(
        "SELECT operation_id,base_token,account_fingerprint,state,task_id,message,cleanup_pending FROM "
        "bankruptcy_base_deletions WHERE installation_id=? AND base_token=? AND (state IN ('running','unknown') OR "
        "cleanup_pending=1) ORDER BY created_at DESC LIMIT 1",
        installation_id, base_token));
    if (!QM_TRY(q.step())) return std::nullopt;
    return QM_TRY(delete_operation_of_row(q));
}

// All four keys are present in every answer; a missing reason or operation is written as JSON
// null, not left out.
Json status_answer(bool can_delete, bool wiki, std::optional<std::string> reason,
                   const std::optional<DeleteOperation>& operation) {
    Json j = Json::object();
    j["canDelete"] = can_delete;
    j["isWiki"] = wiki;
    j["reason"] = reason ? Json(*reason) : Json(nullptr);
    j["operation"] = operation ? delete_operation_json(*operation) : Json(nullptr);
    return j;
}

// Preview expiry and the purge limit both come from this formatter, which matters because the
// purge compares them inside the database query.
std::string rfc3339(core::SystemTime t) { return core::format_rfc3339(t, core::Rfc3339Digits::Seconds, true); }

// Reads the operation back from the store, so the answer shows the row after the result was stored
// and the cleanup was attempted, not the values held in memory.
std::expected<Json, std::string> answer_operation(db::Pool& pool, const std::string& installation_id,
                                                  const std::string& operation_id) {
    auto op = load_delete_operation(pool, installation_id, operation_id);
    if (!op) return std::unexpected(op.error());
    return delete_operation_json(*op);
}

}  // namespace

// Reports whether deletion can be offered without starting anything. A pending operation is
// answered from the store before the tool is located, so it stays visible when the tool is not
// available.
std::expected<Json, std::string> delete_source_status(db::Pool& pool, const CliLocator& locate,
                                                      const std::string& installation_id,
                                                      const std::string& base_token) {
    if (!is_valid_feishu_id(base_token)) return std::unexpected(refuse("飞书表标识无效。"));
    // The query for pending operations needs the table, so its absence is handled as having none
    // instead of becoming a database error.
    auto exists = base_deletion_table_exists(pool);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
        auto pending = pending_operation(pool, installation_id, base_token);
        if (!pending) return std::unexpected(database_failure("pending", pending.error().text()));
        if (*pending) return status_answer(false, false, "删除结果待核对，请查询删除结果。", *pending);
    }
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    // The location walk is left out here, so a true canDelete can still be refused by the preview,
    // which runs it. Failed evidence becomes the reason in a normal answer, while a failure to
    // locate the tool is returned as an error.
    auto evidence = collect_deletion_evidence(pool, installation_id, *context, base_token, false);
    if (!evidence) return status_answer(false, false, evidence.error(), std::nullopt);
    if (evidence->in_wiki) return status_answer(false, true, std::string(kWikiText), std::nullopt);
    if (evidence->owner_id != evidence->user.open_id)
        return status_answer(false, false, std::string(kNotOwnerText), std::nullopt);
    return status_answer(true, false, std::nullopt, std::nullopt);
}

// Collects the evidence, reads the project names from the Base, finds the local projects tied to
// it, and stores the result under a new operation id for confirm_delete_source to load. Nothing is
// changed in Feishu.
std::expected<Json, std::string> preview_delete_source(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const std::string& base_token, const core::Clock& clock) {
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto evidence = collect_deletion_evidence(pool, installation_id, *context, base_token, true);
    if (!evidence) return std::unexpected(evidence.error());
    if (auto free = ensure_base_available(pool, installation_id, evidence->user.account_fingerprint, base_token); !free)
        return std::unexpected(free.error());
    if (evidence->in_wiki) return std::unexpected(refuse(kWikiText));
    if (evidence->owner_id != evidence->user.open_id) return std::unexpected(refuse(kNotOwnerText));

    // The project table, read while the deletion registry watches the Base.
    const auto generation = deletion_generation(base_token);
    // The generation was taken before this check. A deletion that starts after it, while the table
    // is being read, is caught by the comparison that follows the read.
    if (auto ok = check_not_deleting(base_token); !ok) return std::unexpected(ok.error().text());
    auto read = read_feishu_base_source(*context, evidence->connection, {TableKind::Projects}, std::nullopt, false, false);
    if (!read) return std::unexpected(read.error().text());
    if (auto ok = check_deletion_unchanged(base_token, generation); !ok) return std::unexpected(ok.error().text());
    // The read reports the account it ran under; names read under another account must not enter
    // this preview.
    if (read->account_fingerprint != evidence->user.account_fingerprint)
        return std::unexpected(refuse("飞书账号已变化，请重新预览。"));
    const core::SystemTime now = clock.now();
    const ManagementSnapshot snapshot = project_bankruptcy_base_tables(
        evidence->connection, read->base_url, read->account_fingerprint, read->account_fingerprint, read->tables, now,
        std::nullopt);
    const auto projects_status = std::ranges::find_if(
        snapshot.sources, [](const SourceStatus& s) { return s.kind == TableKind::Projects; });
    // An empty project table is acceptable, so a Base without projects can be previewed. A missing
    // source or any other status means that the names are not known, and the user could not be
    // shown what is affected.
    if (projects_status == snapshot.sources.end() ||
        (projects_status->status != ReadStatus::Ready && projects_status->status != ReadStatus::Empty))
        return std::unexpected(refuse("无法读取这张表的项目列表，暂不能预览删除。"));
    std::vector<std::string> record_names;
    for (const Project& p : snapshot.projects) record_names.push_back(p.name);

    DeletePreview preview;
    preview.project_names = record_names;
    // The sort is needed because std::unique drops only neighbouring duplicates: {"B", "A", "B"}
    // becomes {"A", "B"}. record_names stays untouched, since the allowed titles depend on the
    // number of records.
    std::ranges::sort(preview.project_names);
    preview.project_names.erase(std::unique(preview.project_names.begin(), preview.project_names.end()),
                                preview.project_names.end());
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(database_failure("preview", conn.error().text()));
        // A local project counts as tied to the Base through either its own base row or a sync
        // link. The two EXISTS tests keep a project with both ties from being listed twice, and
        // projects marked as deleted are left out.
        auto q = conn->get().query(
            "SELECT DISTINCT p.id,p.name FROM bankruptcy_local_projects p WHERE p.installation_id=? AND p.deleted_at "
            "IS NULL AND (EXISTS(SELECT 1 FROM bankruptcy_project_bases b WHERE b.installation_id=p.installation_id "
            "AND b.project_id=p.id AND b.base_token=?) OR EXISTS(SELECT 1 FROM bankruptcy_sync_links l WHERE "
            "l.installation_id=p.installation_id AND l.entity='project' AND l.local_id=p.id AND l.base_token=?)) "
            "ORDER BY p.name,p.id",
            installation_id, base_token, base_token);
        if (!q) return std::unexpected(database_failure("preview", q.error().text()));
        while (true) {
            auto row = q->step();
            if (!row) return std::unexpected(database_failure("preview", row.error().text()));
            if (!*row) break;
            preview.local_projects.push_back({q->column_text(0), q->column_text(1)});
        }
    }
    // This id names the preview now and the deletion row later, so a confirmation, its result and
    // its queries all refer to the same operation.
    preview.operation_id = core::new_uuid_v4();
    preview.base_token = base_token;
    preview.account_fingerprint = evidence->user.account_fingerprint;
    preview.owner_id = evidence->owner_id;
    preview.title = evidence->title;
    preview.allowed_titles = deletion_allowed_titles(evidence->title, record_names);
    // The preview lives for 600 seconds from the time taken after the table read: one made at
    // 10:00:00 expires at 10:10:00.
    preview.expires_at = rfc3339(now + std::chrono::seconds(600));

    auto folder = read_folder_for("preview", "无法准备飞书核对目录。");
    if (!folder) return std::unexpected(folder.error());
    auto again = current_user(*context, folder->path());
    if (!again) return std::unexpected(again.error());
    // owner_id stands in for the user's open_id here, because the ownership check above has
    // already shown the two to be equal.
    if (again->account_fingerprint != preview.account_fingerprint || again->open_id != preview.owner_id)
        return std::unexpected(refuse("飞书账号或应用已变化，请重新预览。"));

    const std::string text = core::to_json_text(core::encode_json(preview));
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(database_failure("preview", conn.error().text()));
    // Old previews of this installation are cleared as new ones are made, including any that
    // expires exactly now.
    if (auto done = conn->get().execute(
            "DELETE FROM bankruptcy_base_delete_previews WHERE installation_id=? AND expires_at<=?", installation_id,
            rfc3339(now));
        !done)
        return std::unexpected(database_failure("purge_expired_previews", done.error().text()));
    if (auto done = conn->get().execute(
            "INSERT INTO bankruptcy_base_delete_previews(installation_id,operation_id,account_fingerprint,preview_json,"
            "expires_at) VALUES(?,?,?,?,?)",
            installation_id, preview.operation_id, preview.account_fingerprint, text, preview.expires_at);
        !done)
        return std::unexpected(database_failure("preview", done.error().text()));
    return core::encode_json(preview);
}

namespace {

// The deletion call itself and its outcome: state, task id, receipt, message.
struct DeleteOutcome {
    // Holds "succeeded", "failed" or "unknown". The difference between the last two matters:
    // "failed" ends the operation, "unknown" keeps it open for a query.
    std::string state;
    std::optional<std::string> task_id;
    std::string receipt = "{}";
    std::optional<std::string> message;
};

// Asks for the deletion once and does not retry. Every path returns an outcome instead of an
// error, because the 'running' row already exists and has to be given a result.
DeleteOutcome run_deletion(const FeishuCliContext& context, const fs::path& folder, const DeletePreview& preview) {
    const auto from_failure = [](const FeishuCliError& e) {
        base::append_diagnostic_log_line("[bankruptcy] delete_remote_error phase=" + std::string(phase_name(e.phase)));
        DeleteOutcome out;
        // A request that did not start cannot have deleted anything, so it is "failed". After any
        // other phase, such as a timeout, Feishu may have acted already, so the result is
        // "unknown".
        out.state = e.phase == RequestPhase::NotLaunched ? "failed" : "unknown";
        out.message = base::redact_secrets(e.text());
        return out;
    };
    if (!is_valid_feishu_id(preview.base_token)) return from_failure(request_not_launched("飞书表标识无效。"));
    // The account right before the tool is asked to delete.
    auto user = resolve_current_feishu_user(folder, context, true, false);
    // The lookup's own error is replaced by a not-launched one. Its original phase belongs to the
    // lookup and could turn the outcome into "unknown" although no deletion was requested.
    if (!user) return from_failure(request_not_launched("无法现场核对飞书账号，已停止删除操作。"));
    if (user->account_fingerprint != preview.account_fingerprint)
        return from_failure(request_not_launched("飞书账号或应用已变化，请重新预览。"));
    // The one call here made with deletion_mode set; its 90 second limit is the longest used for a
    // tool command.
    auto data = run_tool(context, folder,
                         {"drive", "+delete", "--file-token", preview.base_token, "--type", "bitable", "--as", "user",
                          "--yes"},
                         90, true);
    if (!data) return from_failure(data.error());
    DeleteOutcome out;
    out.state = classify_delete_answer(*data, false, std::nullopt);
    // The id is kept whatever the state is, since an "unknown" result needs it for the later task
    // check.
    out.task_id = delete_task_id(*data);
    out.message = delete_result_message(*data, out.state, false);
    out.receipt = delete_receipt_json(*data);
    return out;
}

}  // namespace

// Carries out a stored preview. The checks run against the stored text and then against live
// evidence, the 'running' row is committed, and only then is the tool asked to delete. Before that
// commit an error simply returns; after it the outcome is written to the row.
std::expected<Json, std::string> confirm_delete_source(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const std::string& operation_id,
                                                       const std::string& confirmation_text,
                                                       const core::Clock& clock) {
    // Held through the tool call as well, so a query cannot judge the row while the deletion it
    // describes is still in progress here.
    std::lock_guard held(base_deletion_lock());
    std::optional<std::string> stored;
    {
        // The block gives the pooled connection back before the slow tool calls begin.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(database_failure("confirm", conn.error().text()));
        auto q = conn->get().query(
            "SELECT preview_json FROM bankruptcy_base_delete_previews WHERE installation_id=? AND operation_id=?",
            installation_id, operation_id);
        if (!q) return std::unexpected(database_failure("confirm", q.error().text()));
        auto row = q->step();
        if (!row) return std::unexpected(database_failure("confirm", row.error().text()));
        if (*row) stored = q->column_text(0);
    }
    if (!stored) return std::unexpected(refuse("删除预览不存在，请重新预览。"));
    auto preview = delete_preview_from_json(*stored);
    if (!preview) return std::unexpected(preview.error());
    // This first check turns down a wrong text or an expired preview before any tool call is made.
    if (auto valid = validate_confirmation(*preview, confirmation_text, clock.now()); !valid)
        return std::unexpected(valid.error());
    if (auto free = ensure_base_available(pool, installation_id, preview->account_fingerprint, preview->base_token);
        !free)
        return std::unexpected(free.error());
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto evidence = collect_deletion_evidence(pool, installation_id, *context, preview->base_token, true);
    if (!evidence) return std::unexpected(evidence.error());
    DeleteLiveFacts live{evidence->user.account_fingerprint, evidence->user.open_id, evidence->owner_id,
                         evidence->title, evidence->in_wiki};
    if (auto same = ensure_preview_unchanged(*preview, live); !same) return std::unexpected(same.error());
    // Collecting evidence can take long enough for the preview to expire, so the same check is
    // repeated with a fresh time right before the row is written.
    if (auto valid = validate_confirmation(*preview, confirmation_text, clock.now()); !valid)
        return std::unexpected(valid.error());

    {
        // The new row and the removal of the preview commit together, so a preview is used up
        // exactly when its deletion is recorded, and a failure on either side leaves the preview
        // in place.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(database_failure("confirm", txn.error().text()));
        const std::string now = core::now_rfc3339();
        if (auto done = txn->conn().execute(
                "INSERT INTO bankruptcy_base_deletions(installation_id,operation_id,account_fingerprint,base_token,"
                "owner_id,title,state,created_at,updated_at) VALUES(?,?,?,?,?,?,'running',?,?)",
                installation_id, preview->operation_id, preview->account_fingerprint, preview->base_token,
                preview->owner_id, preview->title, now, now);
            !done) {
            // 19 is SQLite's constraint error; it is reported as an existing deletion of this Base
            // rather than as a database fault.
            if (done.error().is_sqlite(19)) return std::unexpected(refuse("这张表已有删除操作，请先查询结果。"));
            return std::unexpected(refuse(done.error().text()));
        }
        if (auto done = txn->conn().execute(
                "DELETE FROM bankruptcy_base_delete_previews WHERE installation_id=? AND operation_id=?",
                installation_id, preview->operation_id);
            !done)
            return std::unexpected(database_failure("confirm", done.error().text()));
        // The in-memory mark is set before the commit, so there is no moment when the row is
        // visible and readers are not yet held off. A failed commit takes the mark back.
        mark_base_deleting(preview->base_token);
        if (auto done = txn->commit(); !done) {
            unmark_base_deleting(preview->base_token);
            return std::unexpected(database_failure("confirm_commit", done.error().text()));
        }
    }
    invalidate_bankruptcy_source_cache(preview->base_token);

    DeleteOutcome outcome;
    // The row already says 'running', so a missing folder is recorded as a failed outcome.
    // Returning early would leave the Base blocked by an operation that did not start.
    if (auto folder = create_protected_read_dir(); !folder) {
        outcome.state = "failed";
        outcome.message = "无法准备删除目录，删除命令未启动，请重试。";
    } else {
        outcome = run_deletion(*context, folder->path(), *preview);
    }
    // If the result cannot be stored, the error is returned and the row remains 'running', which
    // pending_operation still reports, so the result can be queried.
    if (auto stored_result = store_result(pool, installation_id, preview->operation_id, outcome.state,
                                          outcome.receipt, outcome.task_id, outcome.message);
        !stored_result)
        return std::unexpected(stored_result.error());
    // Called after every outcome, not just success, and its result is not looked at here; the
    // answer below reads back whatever state it left.
    cleanup_deleted_base(pool, installation_id, preview->operation_id);
    return answer_operation(pool, installation_id, preview->operation_id);
}

// Settles an operation without asking for another deletion. It uses the task id if one was kept
// and otherwise looks the Base up, then stores the new state and answers from the store.
std::expected<Json, std::string> query_delete_source(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id,
                                                     const std::string& operation_id) {
    std::lock_guard held(base_deletion_lock());
    auto op = load_delete_operation(pool, installation_id, operation_id);
    if (!op) return std::unexpected(op.error());
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto folder = read_folder_for("query", "无法准备飞书查询目录。");
    if (!folder) return std::unexpected(folder.error());
    auto user = current_user(*context, folder->path());
    if (!user) return std::unexpected(user.error());
    // Another account may not see the Base or the task at all, and its answer could be mistaken
    // for a completed deletion.
    if (user->account_fingerprint != op->account_fingerprint)
        return std::unexpected(refuse("请切回发起删除时的飞书账号及应用后查询。"));
    // A failed operation is final and is returned as stored. A succeeded one needs no further
    // question to Feishu either, but its local cleanup is tried again.
    if (op->state == "failed") return delete_operation_json(*op);
    if (op->state == "succeeded") {
        cleanup_deleted_base(pool, installation_id, operation_id);
        return answer_operation(pool, installation_id, operation_id);
    }
    std::string state, receipt = "{}";
    std::optional<std::string> message;
    if (op->task_id) {
        // The lambda gathers every early stop into one error value, so a bad id or a changed
        // account also ends in a stored "unknown" instead of leaving the function.
        const auto checked = [&]() -> std::expected<Json, FeishuCliError> {
            if (!is_valid_delete_task_id(*op->task_id))
                return std::unexpected(request_not_launched("删除任务标识无效。"));
            auto again = resolve_current_feishu_user(folder->path(), *context, true, false);
            if (!again) return std::unexpected(request_not_launched("无法现场核对飞书账号，已停止删除操作。"));
            if (again->account_fingerprint != user->account_fingerprint || again->open_id != user->open_id)
                return std::unexpected(request_not_launched("飞书账号或应用已变化，请重新预览。"));
            return run_task_check(*context, folder->path(), *op->task_id);
        }();
        if (checked) {
            state = classify_delete_answer(*checked, true, op->task_id);
            message = delete_result_message(*checked, state, true);
            receipt = delete_receipt_json(*checked);
        } else {
            base::append_diagnostic_log_line("[bankruptcy] delete_query_error phase=" +
                                             std::string(phase_name(checked.error().phase)));
            // Unlike in run_deletion, a request that was not launched also gives "unknown" here:
            // what failed is the check, and that says nothing about the deletion asked for
            // earlier.
            state = "unknown";
            message = base::redact_secrets(checked.error().text());
        }
    } else {
        auto metas = run_tool(*context, folder->path(), metas_query(op->base_token), 45);
        // The account is compared before the lookup's result is used. If it changed during the
        // request, the function returns without storing, and the operation keeps its former state.
        auto again = current_user(*context, folder->path());
        if (!again) return std::unexpected(again.error());
        if (again->account_fingerprint != user->account_fingerprint || again->open_id != user->open_id)
            return std::unexpected(refuse("飞书账号或应用已变化，请切回原账号后查询。"));
        if (!metas) {
            state = "unknown";
            message = base::redact_secrets(metas.error().text());
        } else {
            auto live = classify_live_check(*metas, op->base_token);
            state = live.state;
            message = live.message;
        }
    }
    // The task id is passed through unchanged, so an "unknown" result can be checked again by the
    // same task.
    if (auto stored = store_result(pool, installation_id, operation_id, state, receipt, op->task_id, message); !stored)
        return std::unexpected(stored.error());
    cleanup_deleted_base(pool, installation_id, operation_id);
    return answer_operation(pool, installation_id, operation_id);
}

}  // namespace qm::bankruptcy
