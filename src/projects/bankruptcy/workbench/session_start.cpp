/*
 * Ties a bankruptcy task, either a Feishu record or a local row, to an independent Pi session on
 * one case, and proves that tie again whenever the session is used. Starting a task finds or
 * inserts a bankruptcy_task_sessions row next to its independent_pi_sessions row, then reads the
 * stored binding back and verifies it. Validation and submission load that binding, check link,
 * session, case and folder through verify_bankruptcy_session_case_link, and for Feishu also read
 * the remote task. Because reads of the database and of Feishu are not atomic, the longer paths
 * repeat their first checks at the end and refuse on a difference. Validation also holds the
 * shared project link lock and hands it to the caller with the result.
 */
#include "projects/bankruptcy/workbench/session_start.h"

#include <algorithm>

#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/workbench/feishu_task_read.h"
#include "projects/bankruptcy/workbench/project_links.h"
#include "projects/bankruptcy/core/source_read.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/workbench/task_review_snapshot.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/global_search/bankruptcy_links.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/session_files.h"

namespace qm::bankruptcy {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Answered when a session id was just found or stored but loading its binding yields nothing,
// which means the row went away in between.
constexpr std::string_view kBindingLost = "专项会话绑定丢失。";

// The flag in the second field tells a failed read (true) from a state that forbids the session
// (false), so a caller can treat the two differently. Callers that answer plain text pass on the
// text and drop the flag.
SessionCheckFailure refusal(std::string text) { return SessionCheckFailure{std::move(text), false}; }
SessionCheckFailure storage(std::string text) { return SessionCheckFailure{std::move(text), true}; }

// Writes just a short class word such as "legacy_binding" or "changed"; the Chinese text for the
// user travels separately in the returned failure.
void log_link_check(std::string_view error_class) {
    base::append_diagnostic_log_line("[bankruptcy] project_link_check error_class=" + std::string(error_class));
}

// The Feishu side of the check: the Base still joined by the binding's
// account, a binding that knows its projects table, and the project's link
// (a stored row, else the case of the local project the record mirrors)
// naming the same case at the revision the session was opened with.
std::expected<void, SessionCheckFailure> check_feishu_link(const db::V5Database& database,
                                                           const std::string& installation_id,
                                                           const TaskSessionBinding& b) {
    // The connection itself is not needed here; what counts is that the binding's account still
    // has this Base joined. This runs before the link rows are read, so a Base that was left is
    // reported as such and not as a changed link.
    if (auto joined = load_session_joined_base(database, installation_id, b); !joined)
        return std::unexpected(joined.error());
    // Link rows are looked up by projects table, so a binding without a table id cannot be matched
    // to one. Reopening the task from the task page goes through start_bankruptcy_task, which
    // stores the table id.
    if (b.projects_table_id.empty()) {
        log_link_check("legacy_binding");
        return std::unexpected(refusal("请从任务页重新打开办理，以核对项目关联案件。"));
    }
    auto conn = database.acquire();
    if (!conn) {
        log_link_check("database");
        return std::unexpected(storage("无法读取项目关联案件。"));
    }
    // Loads the links of the whole projects table under this installation, account and Base; the
    // binding's own project is picked out of them below.
    auto links = global_search::load_table_project_links(**conn, installation_id, b.account_fingerprint, b.base_url,
                                                         b.projects_table_id);
    if (!links) {
        log_link_check("database");
        return std::unexpected(storage(links.error()));
    }
    constexpr std::string_view changed = "项目已更换关联案件，请重新打开办理。";
    const auto link = std::find_if(links->begin(), links->end(),
                                   [&](const global_search::ProjectCaseLink& l) { return l.project_id == b.project_id; });
    // With no link for the project, the result depends on the binding: a recorded revision means
    // there was a link when the session was opened, so its absence counts as a change.
    if (link == links->end()) {
        if (b.project_link_revision) {
            log_link_check("missing");
            return std::unexpected(refusal(std::string(changed)));
        }
        return {};
    }
    // Case and revision must both match. A binding recorded at revision 7 is refused when the link
    // now stands at 8, even if the case id is the same, and a link found for a binding with no
    // recorded revision is refused as well.
    if (link->case_id != b.case_id || !b.project_link_revision || link->revision != *b.project_link_revision) {
        log_link_check("changed");
        return std::unexpected(refusal(std::string(changed)));
    }
    return {};
}

// The local counterpart of check_feishu_link. One joined query proves that task and project exist,
// belong together and to the installation, and are not deleted; the project's current case is then
// compared with the bound one.
std::expected<void, SessionCheckFailure> check_local_link(const db::V5Database& database,
                                                          const TaskSessionBinding& b) {
    // The database detail goes to the diagnostic log while the caller gets a fixed text, so raw
    // database errors do not reach the user through this check.
    const auto failed = [](const std::string& detail) {
        base::append_diagnostic_log_line("[bankruptcy] local_task_check error_class=database detail=" + detail);
        return std::unexpected(storage("无法核对本机任务。"));
    };
    auto conn = database.acquire();
    if (!conn) return failed(conn.error().text());
    auto st = (*conn)->query(
        "SELECT p.case_id FROM bankruptcy_local_tasks t JOIN bankruptcy_local_projects p ON p.id = t.project_id AND "
        "p.installation_id = t.installation_id WHERE t.id = ? AND t.project_id = ? AND t.installation_id = ? AND "
        "t.deleted_at IS NULL AND p.deleted_at IS NULL",
        b.task_id, b.project_id, b.installation_id);
    if (!st) return failed(st.error().text());
    auto row = st->step();
    if (!row) return failed(row.error().text());
    // No row can come from a deleted task, a deleted project, or a task that no longer sits under
    // this project; the three share one message.
    if (!*row) return std::unexpected(refusal("本机任务已被删除，办理会话已停止。"));
    // The column may be NULL when the project has no case. The optional keeps that apart from a
    // failed read, and an empty optional compares unequal to the bound case id below, so an
    // unlinked project is refused too.
    auto case_id = st->get<std::optional<std::string>>(0);
    if (!case_id) return failed(case_id.error().text());
    if (*case_id != b.case_id)
        return std::unexpected(refusal("本机项目关联的案件已变化，办理会话已停止；请从任务页重新打开。"));
    return {};
}

// After the binding is stored: read it again, confirm it and answer the
// session view with its running flag.
std::expected<StartedTaskSession, std::string> finish_start(const db::V5Database& database,
                                                            const std::string& installation_id,
                                                            const std::string& session_id,
                                                            const independent_pi::IndependentPiRuntime* runtime) {
    auto binding = load_bankruptcy_task_session(database, session_id);
    if (!binding) return std::unexpected(binding.error());
    if (!*binding) return std::unexpected(std::string(kBindingLost));
    // The start paths rely on this check to confirm what they stored. It runs after their writes,
    // so a failure here reports an error but leaves the session and binding rows in place, and a
    // later start can find them again.
    auto session = verify_bankruptcy_session_case_link(database, installation_id, **binding);
    if (!session) return std::unexpected(session.error().text);
    // A null runtime is allowed and counts as not running.
    const bool running = runtime != nullptr && runtime->is_running(session_id);
    return StartedTaskSession{independent_pi::attach_linked_case_summary(database, *session, running),
                              std::move(**binding)};
}

// Takes the start point and not a duration, so the time logged reaches up to the moment of
// failure. The steady clock keeps a change of the wall clock from distorting it.
void log_command_failure(std::string_view operation, std::chrono::steady_clock::time_point began,
                         const std::string& message) {
    log_bankruptcy_command_failure(
        operation,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count(),
        message);
}

}  // namespace

// Three outcomes are kept apart: a Base URL that gives no scope token is a refusal, a failed
// lookup is a storage failure, and a lookup that finds nothing is a refusal asking the user to
// join the table again.
std::expected<Connection, SessionCheckFailure> load_session_joined_base(const db::V5Database& database,
                                                                        const std::string& installation_id,
                                                                        const TaskSessionBinding& b) {
    auto token = session_project_table_scope(b.base_url);
    if (!token) return std::unexpected(refusal(token.error()));
    auto joined = load_joined(database.pool(), installation_id, b.account_fingerprint, *token);
    if (!joined) return std::unexpected(storage(joined.error()));
    if (!*joined) return std::unexpected(refusal("此飞书项目表已退出，请重新加入后从任务页打开办理。"));
    return std::move((*joined)->connection);
}

// Compares identity and leaves the revision out, so it answers whether the read concerns the same
// account, Base, table, project and task, not whether the task's content is still the same.
std::expected<void, std::string> check_task_read_scope(const TaskSessionBinding& b, const FeishuTaskRead& t) {
    if (b.account_fingerprint != t.user.account_fingerprint || b.base_url != t.base_url ||
        b.projects_table_id != t.projects_table_id || b.project_id != t.project_record_id ||
        b.task_id != t.task_record_id)
        return std::unexpected(std::string("飞书账号、项目或任务范围已变化，请从任务页重新打开。"));
    return {};
}

std::expected<void, std::string> check_task_unchanged(const TaskSessionBinding& b, const FeishuTaskRead& t) {
    // Scope comes first: the revisions of two different tasks say nothing about each other, and
    // the user should then hear that the scope changed, not the content.
    if (auto same = check_task_read_scope(b, t); !same) return same;
    if (b.task_revision != t.task_revision)
        return std::unexpected(std::string("任务内容已变化，请从任务页重新打开并核对后继续。"));
    return {};
}

// Proves that a Feishu session may still submit and returns the binding, session and task it was
// proved with. Local checks come first, then the remote read, then the local checks again. Any
// difference ends the call with a message, and nothing is written here.
std::expected<SubmissionSession, std::string> resolve_submission_session(const db::V5Database& database,
                                                                         const CliLocator& locate,
                                                                         const std::string& installation_id,
                                                                         std::string_view session_id) {
    auto first = load_bankruptcy_task_session(database, session_id);
    if (!first) return std::unexpected(first.error());
    if (!*first) return std::unexpected(std::string("这个会话没有绑定专项任务。"));
    // A reference into first, which therefore has to stay alive and unmoved until the return,
    // where the binding is copied out.
    const TaskSessionBinding& b = **first;
    if (b.origin != Origin::Feishu) return std::unexpected(std::string("本机任务的办理提交需先连接飞书。"));
    auto case_check = verify_bankruptcy_session_case_link(database, installation_id, b);
    if (!case_check) return std::unexpected(case_check.error().text);
    auto base = load_session_joined_base(database, installation_id, b);
    if (!base) return std::unexpected(base.error().text);
    // The Feishu read waits until the local checks have passed, so a binding that is already
    // refused costs no remote call.
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto task = read_feishu_task_with_project(*context, *base, b.project_id, b.task_id);
    if (!task) return std::unexpected(task.error().message);
    // Unlike a start, which adopts the current task revision, a submission must match the recorded
    // one. If the binding holds revision A and Feishu now answers B, the user has to reopen the
    // task first.
    if (auto same = check_task_unchanged(b, *task); !same) return std::unexpected(same.error());
    // Whatever changed while Feishu was read is caught here.
    if (auto again = verify_bankruptcy_session_case_link(database, installation_id, b); !again)
        return std::unexpected(again.error().text);
    auto second = load_bankruptcy_task_session(database, session_id);
    if (!second) return std::unexpected(second.error());
    // Compares the bindings in their JSON form, so a row that was deleted or updated during the
    // remote read, for instance by another start refreshing its revision, stops the submission.
    if (!*second || task_session_binding_json(**second) != task_session_binding_json(b))
        return std::unexpected(std::string("专项会话绑定在核对期间已变化，请重新打开。"));
    auto base_again = load_session_joined_base(database, installation_id, b);
    if (!base_again) return std::unexpected(base_again.error().text);
    // The Base may still be joined but with other connection settings than those the task was read
    // with; a task read through the old settings must not be submitted under the new ones.
    if (connection_value(*base_again) != connection_value(*base))
        return std::unexpected(std::string("连接配置已变化，请从任务页重新打开。"));
    // The session returned is the one from the first case check; the repeated check above serves
    // to confirm it and its own result is dropped.
    return SubmissionSession{b, std::move(*case_check), std::move(*task)};
}

// Requires the session to work in exactly the case's material root. Both paths must pass the
// general agent directory rules before the file system is consulted.
std::expected<void, std::string> verify_session_working_directory(std::string_view session_cwd,
                                                                  std::string_view material_root) {
    if (auto ok = independent_pi::validate_agent_working_directory(session_cwd); !ok)
        return std::unexpected(ok.error());
    if (auto ok = independent_pi::validate_agent_working_directory(material_root); !ok)
        return std::unexpected(ok.error());
    std::error_code ec;
    // Canonical form resolves links and dot segments, so two spellings of one directory compare
    // equal. It also needs the directory to exist; with the error code overload a missing one ends
    // in the message below and not in an exception.
    const fs::path cwd = fs::canonical(fs::path(std::string(session_cwd)), ec);
    if (ec) return std::unexpected(std::string("专项会话工作目录不可用。"));
    const fs::path root = fs::canonical(fs::path(std::string(material_root)), ec);
    if (ec) return std::unexpected(std::string("案件原件目录不可用。"));
    // Compares whole path components and needs both ranges to be equally long. A session in
    // /cases/12/sub does not match the root /cases/12, and neither does one in /cases/123.
    if (!std::equal(cwd.begin(), cwd.end(), root.begin(), root.end()))
        return std::unexpected(std::string("专项会话工作目录与绑定案件不一致，请从任务页重新打开。"));
    return {};
}

// The common gate for start, submission and validation. It goes from the link outward to the
// session row, the case and the folder on disk, stops at the first mismatch, and returns the
// loaded session so callers need not load it again.
std::expected<independent_pi::IndependentPiSession, SessionCheckFailure> verify_bankruptcy_session_case_link(
    const db::V5Database& database, const std::string& installation_id, const TaskSessionBinding& b) {
    // Tested before any query, since the checks that follow look rows up by installation id.
    if (b.installation_id != installation_id) return std::unexpected(refusal("专项会话不属于当前设备。"));
    // The origin picks the link check. The steps after this branch are the same for Feishu and
    // local sessions.
    if (b.origin == Origin::Feishu) {
        if (auto ok = check_feishu_link(database, installation_id, b); !ok) return std::unexpected(ok.error());
    } else if (auto ok = check_local_link(database, b); !ok) {
        return std::unexpected(ok.error());
    }
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return std::unexpected(refusal(space.error()));
    // The session is looked up within the personal data space, and the case query below uses the
    // same space, so session and case cannot come from two different spaces.
    auto session = independent_pi::load_independent_pi_session(database, *space, b.session_id);
    if (!session) return std::unexpected(refusal(session.error()));
    // The case id is stored twice, on the session row and on the binding. Both are written
    // together at the start, and a session later moved to another case is caught here.
    if (session->case_id != b.case_id) return std::unexpected(refusal("专项会话与本机案件绑定不一致。"));
    {
        // The inner block lets the statement and connection go out of scope before the material
        // root is loaded through the database again.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(refusal("读取关联案件失败：" + conn.error().text()));
        auto st = (*conn)->query("SELECT title, archived_at FROM case_files WHERE id = ? AND data_space_id = ?",
                                 b.case_id, *space);
        if (!st) return std::unexpected(refusal("读取关联案件失败：" + st.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(refusal("读取关联案件失败：" + row.error().text()));
        // Column 1 is archived_at: a value there means the case is archived, which stops the
        // session just as a missing case does.
        if (!*row || !st->column_is_null(1)) return std::unexpected(refusal("专项绑定案件不存在或已归档。"));
    }
    auto root = case_reads::load_case_material_root(database, *space, b.case_id);
    if (!root) return std::unexpected(refusal(root.error()));
    // Guards against a case folder that was moved or re-pointed after the session stored its path,
    // which would leave the agent working on files outside the bound case.
    if (auto same = verify_session_working_directory(session->cwd_path, root->canonical_path); !same)
        return std::unexpected(refusal(same.error()));
    return std::move(*session);
}

// Returns an empty optional when no session exists and an error when the lookup failed; callers
// must not merge the two, because the first leads to creating a session. The case id is part of
// the key, so a session opened for an earlier case of the project is not found.
std::expected<std::optional<std::string>, std::string> find_local_task_session(const db::V5Database& database,
                                                                               const std::string& installation_id,
                                                                               const std::string& project_id,
                                                                               const std::string& task_id,
                                                                               const std::string& case_id) {
    constexpr std::string_view prefix = "读取任务会话失败：";
    auto conn = database.acquire();
    if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
    auto st = (*conn)->query(
        "SELECT session_id FROM bankruptcy_task_sessions WHERE installation_id = ? AND origin = 'local' AND project_id "
        "= ? AND task_id = ? AND case_id = ?",
        installation_id, project_id, task_id, case_id);
    if (!st) return std::unexpected(std::string(prefix) + st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(std::string(prefix) + row.error().text());
    if (!*row) return std::optional<std::string>();
    auto id = st->get<std::string>(0);
    if (!id) return std::unexpected(std::string(prefix) + id.error().text());
    return std::optional<std::string>(std::move(*id));
}

Json started_task_session_json(const StartedTaskSession& started) {
    Json out = Json::object();
    out["session"] = independent_pi::session_view_json(started.session);
    out["binding"] = task_session_binding_json(started.binding);
    return out;
}

// Opens or reopens the session of a local task. The project must already have a case and the case
// a resolvable originals folder, both settled before anything is written.
std::expected<StartedTaskSession, std::string> start_bankruptcy_local_task(
    const db::V5Database& database, const std::string& installation_id, const std::string& project_id,
    const std::string& task_id, const independent_pi::IndependentPiRuntime* runtime) {
    {
        auto overview = task_context_overview(database, installation_id, project_id, task_id);
        if (!overview) return std::unexpected(overview.error());
        auto project = load_project(database, installation_id, project_id);
        if (!project) return std::unexpected(project.error());
        if (!project->case_id) return std::unexpected(std::string("请先给本机项目关联一个案件，再开办理会话。"));
        const std::string case_id = *project->case_id;
        auto space = independent_pi::resolve_personal_data_space(database);
        if (!space) return std::unexpected(space.error());
        auto folder = independent_pi::resolve_case_originals_folder(database, *space, case_id);
        if (!folder) return std::unexpected(folder.error());
        // The revision is the one of the overview read at the top, so the binding records the task
        // as it was when this start looked at it.
        const std::string revision = overview->task_revision;

        auto found = find_local_task_session(database, installation_id, project_id, task_id, case_id);
        if (!found) return std::unexpected(found.error());
        std::string session_id;
        // An existing session is kept and its binding moved to the current task revision, so
        // reopening a changed local task continues the same conversation.
        if (*found) {
            session_id = **found;
            auto conn = database.acquire();
            if (!conn) return std::unexpected("更新任务版本失败：" + conn.error().text());
            auto done = (*conn)->execute("UPDATE bankruptcy_task_sessions SET task_revision = ? WHERE session_id = ?",
                                         revision, session_id);
            if (!done) return std::unexpected("更新任务版本失败：" + done.error().text());
        } else {
            const std::string id = core::new_uuid_v4();
            const std::string now = core::now_rfc3339();
            auto begun = db::begin_immediate_transaction(database);
            if (!begun) return std::unexpected("创建任务会话失败：" + begun.error().text());
            // Held in an optional so that the branch for a failed binding can end the transaction
            // early, before the block closes.
            std::optional<db::WriteTxn> txn(std::move(*begun));
            // Session and binding are inserted in one transaction. Without that, a failed binding
            // would leave a session row that no task points to.
            auto session = txn->conn().execute(
                "INSERT INTO independent_pi_sessions (id,data_space_id,title,cwd_path,session_file,case_id,created_at,"
                "updated_at) VALUES (?,?,?,?,?,?,?,?)",
                id, *space, std::string("新会话"), core::to_valid_utf8_lossy(folder->string()), std::string(), case_id,
                now, now);
            if (!session) return std::unexpected("创建任务会话失败：" + session.error().text());
            auto bound = txn->conn().execute(
                "INSERT INTO bankruptcy_task_sessions (session_id,installation_id,account_fingerprint,base_url,"
                "project_id,task_id,task_revision,case_id,created_at,origin) VALUES (?,?,'','',?,?,?,?,?,'local')",
                id, installation_id, project_id, task_id, revision, case_id, now);
            if (!bound) {
                // Another start of the same task may have won: take its session.
                const std::string error = bound.error().text();
                // The transaction ends before the lookup, which acquires a connection of its own,
                // and the session row inserted above is given up with it since commit was not
                // reached.
                txn.reset();
                auto again = find_local_task_session(database, installation_id, project_id, task_id, case_id);
                if (!again) return std::unexpected(again.error());
                // No other session turned up, so the insert did not fail over a competing start,
                // and the original database error is reported.
                if (!*again) return std::unexpected("绑定任务会话失败：" + error);
                session_id = **again;
            } else {
                if (auto done = txn->commit(); !done)
                    return std::unexpected("保存任务会话失败：" + done.error().text());
                session_id = id;
            }
        }

        return finish_start(database, installation_id, session_id, runtime);
    }
}

// Opens or reopens the session of a Feishu task. The task, its account and its revision come from
// a fresh Feishu read, and the joined Base is loaded before and after that read so that the write
// rests on unchanged settings. Nothing is stored until those checks have passed.
std::expected<StartedTaskSession, std::string> start_bankruptcy_task(const db::V5Database& database,
                                                                     const CliLocator& locate,
                                                                     const std::string& installation_id,
                                                                     const StartFeishuTaskInput& input,
                                                                     const independent_pi::IndependentPiRuntime* runtime) {
    if (core::is_blank(input.expected_account_fingerprint)) return std::unexpected(std::string("请先刷新任务账号。"));
    auto first = require_joined(database.pool(), installation_id, input.expected_account_fingerprint, input.base_token);
    if (!first) return std::unexpected(first.error());
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto task = read_feishu_task_with_project(*context, *first, input.project_id, input.task_id);
    if (!task) return std::unexpected(task.error().message);
    const std::string& account = task->user.account_fingerprint;
    // The page shows tasks of one account, and the read may have run under another. Without this
    // test the binding would be stored for an account the user did not choose.
    if (account != input.expected_account_fingerprint)
        return std::unexpected(std::string("飞书账号已变化，请刷新任务后重试。"));
    // Supplies both the case and the link revision. The revision is stored in the binding and is
    // what check_feishu_link later compares with the current link.
    auto link = require_project_case(database, installation_id, account, task->base_url, task->projects_table_id,
                                     task->project_record_id);
    if (!link) return std::unexpected(link.error());
    const std::string case_id = *link->case_id;
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto folder = independent_pi::resolve_case_originals_folder(database, *space, case_id);
    if (!folder) return std::unexpected(folder.error());
    auto second = require_joined(database.pool(), installation_id, input.expected_account_fingerprint, input.base_token);
    if (!second) return std::unexpected(second.error());
    // If the Base was joined again with other settings while Feishu was read, the task belongs to
    // the old settings, and the start is refused before a row is touched.
    if (connection_to_json(*first) != connection_to_json(*second))
        return std::unexpected(std::string("连接配置已变化，请刷新任务后重试。"));

    constexpr std::string_view read_failed = "读取任务会话失败：";
    std::optional<std::string> found;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(std::string(read_failed) + conn.error().text());
        // The key includes the case id. If a task was opened under case A and its project is now
        // linked to case B, the old row does not match and the insert path below makes a session
        // for B, so one conversation does not span two cases.
        auto st = (*conn)->query(
            "SELECT session_id FROM bankruptcy_task_sessions WHERE installation_id = ? AND origin = 'feishu' AND "
            "account_fingerprint = ? AND base_url = ? AND projects_table_id = ? AND project_id = ? AND task_id = ? AND "
            "case_id = ?",
            installation_id, account, task->base_url, task->projects_table_id, task->project_record_id,
            task->task_record_id, case_id);
        if (!st) return std::unexpected(std::string(read_failed) + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected(std::string(read_failed) + row.error().text());
        if (*row) found = st->column_text(0);
    }
    std::string session_id;
    if (found) {
        session_id = *found;
        // The lookup gave just the id; the full binding is loaded to compare its stored revisions
        // with what was read now.
        auto binding = load_bankruptcy_task_session(database, session_id);
        if (!binding) return std::unexpected(binding.error());
        if (!*binding) return std::unexpected(std::string(kBindingLost));
        const TaskSessionBinding& b = **binding;
        const bool running = runtime != nullptr && runtime->is_running(session_id);
        // True when the stored row lags behind the current task or link, for example recorded link
        // revision 3 against 4 now. A binding without a link revision also counts as different.
        const bool differs = b.task_revision != task->task_revision || !b.project_link_revision ||
                             *b.project_link_revision != link->revision ||
                             b.projects_table_id != task->projects_table_id;
        // A running agent works from the old task, so its binding must not be moved under it. An
        // idle session with the same difference is simply updated below, and a running one without
        // a difference may be reopened.
        if (running && differs)
            return std::unexpected(std::string("任务已变化，请先停止当前运行，再重新打开。"));
        auto conn = database.acquire();
        if (!conn) return std::unexpected("更新任务版本失败：" + conn.error().text());
        // Brings the row up to the current link. Without it finish_start would refuse the session,
        // since check_feishu_link compares the stored table and revision with the link as it
        // stands.
        auto done = (*conn)->execute(
            "UPDATE bankruptcy_task_sessions SET task_revision = ?, projects_table_id = ?, project_link_revision = ? "
            "WHERE session_id = ?",
            task->task_revision, task->projects_table_id, link->revision, session_id);
        if (!done) return std::unexpected("更新任务版本失败：" + done.error().text());
    } else {
        const std::string id = core::new_uuid_v4();
        const std::string now = core::now_rfc3339();
        auto begun = db::begin_immediate_transaction(database);
        if (!begun) return std::unexpected("创建任务会话失败：" + begun.error().text());
        // Both inserts belong to this transaction and count once commit succeeds, so an early
        // return in between leaves neither row committed.
        db::WriteTxn txn(std::move(*begun));
        auto session = txn.conn().execute(
            "INSERT INTO independent_pi_sessions (id,data_space_id,title,cwd_path,session_file,case_id,created_at,"
            "updated_at) VALUES (?,?,?,?,?,?,?,?)",
            id, *space, std::string("新会话"), core::to_valid_utf8_lossy(folder->string()), std::string(), case_id, now,
            now);
        if (!session) return std::unexpected("创建任务会话失败：" + session.error().text());
        // Origin is not among the columns, so the row takes the column's default; the lookup above
        // asks for 'feishu' and depends on that default to find the session next time.
        auto bound = txn.conn().execute(
            "INSERT INTO bankruptcy_task_sessions (session_id,installation_id,account_fingerprint,base_url,project_id,"
            "task_id,task_revision,case_id,created_at,projects_table_id,project_link_revision) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?)",
            id, installation_id, account, task->base_url, task->project_record_id, task->task_record_id,
            task->task_revision, case_id, now, task->projects_table_id, link->revision);
        if (!bound) return std::unexpected("绑定任务会话失败：" + bound.error().text());
        if (auto done = txn.commit(); !done) return std::unexpected("保存任务会话失败：" + done.error().text());
        session_id = id;
    }
    // Both branches meet here, so a reused session passes the same case and folder checks as a new
    // one.
    return finish_start(database, installation_id, session_id, runtime);
}

// Answers an empty optional for a session with no bound task, which is a normal result and not an
// error. Otherwise it returns the proven binding, session and task context together with the held
// link lock, so the caller must keep the result alive for as long as it relies on the link and let
// go of it afterwards.
std::expected<std::optional<ValidatedTaskSession>, std::string> validate_task_session(const db::V5Database& database,
                                                                                      const CliLocator& locate,
                                                                                      const std::string& installation_id,
                                                                                      std::string_view session_id) {
    const auto began = std::chrono::steady_clock::now();
    // Each failure is logged with the time spent since the call began. The callers below unlock
    // first, so the log is not written while the link lock is held.
    const auto fail = [&](const std::string& message) {
        log_command_failure("validate_task_session", began, message);
        return std::unexpected(message);
    };
    auto first = load_bankruptcy_task_session(database, session_id);
    if (!first) return fail(first.error());
    if (!*first) return std::optional<ValidatedTaskSession>();
    const TaskSessionBinding& binding = **first;
    if (binding.origin == Origin::Feishu) {
        // The link lock is held from before the Feishu check, so no link
        // change lands between the check and the use of its result.
        std::shared_lock hold(project_link_lock());
        // The binding loaded above was read before the lock and served to choose the branch. This
        // call loads it anew under the lock, and the steps after it use that copy.
        auto submission = resolve_submission_session(database, locate, installation_id, session_id);
        if (!submission) {
            hold.unlock();
            return fail(submission.error());
        }
        // Run once more after the whole submission check, so the session handed out is fresher
        // than the one inside submission.
        auto session = verify_bankruptcy_session_case_link(database, installation_id, submission->binding);
        if (!session) {
            hold.unlock();
            return fail(session.error().text);
        }
        auto second = load_bankruptcy_task_session(database, session_id);
        // A failed read, a missing row and a changed row are treated alike: in none of them is the
        // binding confirmed.
        if (!second || !*second ||
            task_session_binding_json(**second) != task_session_binding_json(submission->binding)) {
            hold.unlock();
            return fail("专项会话绑定在核对期间已变化，请重新打开。");
        }
        // Built from the task before it is moved into the result, and passed through the review
        // step before it is moved itself.
        TaskContextOverview context = feishu_task_context_overview(submission->task);
        add_cached_task_review(database.pool(), installation_id, submission->binding, context);
        // Moving the lock into the result keeps it held past the return; if it stayed a local, it
        // would be released here and the link could change before the caller acts on the answer.
        return std::optional<ValidatedTaskSession>(ValidatedTaskSession{std::move(submission->binding),
                                                                        std::move(*session), std::move(context),
                                                                        std::move(submission->task), std::move(hold)});
    }
    // Local sessions take the same lock although no Feishu read follows, since the project's case
    // is what both origins depend on.
    std::shared_lock hold(project_link_lock());
    auto session = verify_bankruptcy_session_case_link(database, installation_id, binding);
    if (!session) {
        hold.unlock();
        return fail(session.error().text);
    }
    // The task's content is read from the local tables; its revision is not compared with the
    // binding here, unlike for a Feishu task, whose revision must match.
    auto context = task_context_overview(database, installation_id, binding.project_id, binding.task_id);
    if (!context) {
        hold.unlock();
        return fail(context.error());
    }
    add_local_task_review(database.pool(), installation_id, binding, *context);
    // The overview and the review are read after the first check, so task, project, case and
    // folder are confirmed once more before those results are handed out.
    if (auto again = verify_bankruptcy_session_case_link(database, installation_id, binding); !again) {
        hold.unlock();
        return fail(again.error().text);
    }
    auto second = load_bankruptcy_task_session(database, session_id);
    if (!second || !*second || task_session_binding_json(**second) != task_session_binding_json(binding)) {
        hold.unlock();
        return fail("专项会话绑定在核对期间已变化，请重新打开。");
    }
    // The binding is copied because it is a const reference into first. The Feishu task slot stays
    // empty for a local session.
    return std::optional<ValidatedTaskSession>(
        ValidatedTaskSession{binding, std::move(*session), std::move(*context), std::nullopt, std::move(hold)});
}

Json task_session_entry_json(const TaskSessionEntry& e) {
    Json j = Json::object();
    j["baseToken"] = e.base_token;
    j["origin"] = std::string(origin_text(e.origin));
    j["projectId"] = e.project_id;
    j["taskId"] = e.task_id;
    j["sessionId"] = e.session_id;
    j["caseId"] = e.case_id;
    return j;
}

// Lists sessions that can still be opened. The joins do the filtering: a binding falls out when
// its project or task is deleted, its case is archived, or the project now has another case. With
// a binding for case A and a project now linked to B, the project join finds no row.
std::expected<std::vector<TaskSessionEntry>, std::string> list_local_task_sessions(const db::V5Database& database,
                                                                                 const std::string& installation_id) {
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    const auto failed = [] { return std::unexpected(std::string("无法读取本机任务办理会话。")); };
    auto conn = database.acquire();
    if (!conn) return failed();
    auto st = (*conn)->query(
        "SELECT b.origin,b.project_id,b.task_id,b.session_id,b.case_id FROM bankruptcy_task_sessions b JOIN "
        "bankruptcy_local_projects p ON p.id=b.project_id AND p.installation_id=b.installation_id AND "
        "p.case_id=b.case_id AND p.deleted_at IS NULL JOIN bankruptcy_local_tasks t ON t.id=b.task_id AND "
        "t.project_id=p.id AND t.installation_id=b.installation_id AND t.deleted_at IS NULL JOIN "
        "independent_pi_sessions s ON s.id=b.session_id AND s.case_id=b.case_id JOIN case_files c ON c.id=b.case_id "
        "AND c.data_space_id=s.data_space_id AND c.archived_at IS NULL WHERE b.installation_id=? AND "
        "b.origin='local' AND b.account_fingerprint='' AND b.base_url='' AND s.data_space_id=? ORDER BY "
        "b.project_id,b.task_id",
        installation_id, *space);
    if (!st) return failed();
    std::vector<TaskSessionEntry> out;
    for (;;) {
        // A step that fails discards the rows gathered so far, so the caller gets a full list or
        // an error, not a shortened list.
        auto row = st->step();
        if (!row) return failed();
        if (!*row) break;
        if (st->column_text(0) != "local") return failed();
        out.push_back(TaskSessionEntry{"", Origin::Local, st->column_text(1), st->column_text(2), st->column_text(3),
                                       st->column_text(4)});
    }
    return out;
}

// Lists Feishu sessions in two stages: the database yields bindings on the current link, and the
// records just read from Feishu then remove those whose project or task is gone or no longer
// belongs together. It changes no rows.
std::expected<std::vector<TaskSessionEntry>, std::string> list_feishu_task_sessions(
    const db::V5Database& database, const CliLocator& locate, const std::string& installation_id,
    const std::string& base_token, const std::optional<std::string>& expected_account_fingerprint) {
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto first = require_joined(database.pool(), installation_id, account->account_fingerprint, base_token);
    if (!first) return std::unexpected(first.error());
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    auto read = read_feishu_project_and_task_tables(*context, *first);
    if (!read) return std::unexpected(read.error().text());
    // An absent expected fingerprint is refused just like a different one, so a caller has to say
    // which account it is showing.
    if (!expected_account_fingerprint || *expected_account_fingerprint != read->account_fingerprint)
        return std::unexpected(std::string("飞书账号已变化，请刷新后重试。"));
    const auto first_of = [&](TableKind kind) { return find_table_read(*read, kind); };
    const auto readable = table_was_read;
    const SourceTableRead* projects = first_of(TableKind::Projects);
    // Both tables must have been read. If an unreadable table passed for an empty one, the filter
    // at the end would drop every session as if its records had been deleted.
    if (!readable(projects)) return std::unexpected(std::string("当前无法读取项目办理会话。"));
    const SourceTableRead* tasks = first_of(TableKind::Tasks);
    if (!readable(tasks)) return std::unexpected(std::string("当前无法读取任务办理会话。"));

    constexpr std::string_view unreadable = "无法读取任务办理会话。";
    const std::string token = base_token_from_url(read->base_url).value_or("");
    std::vector<TaskSessionEntry> entries;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(std::string(unreadable));
        // Loaded once for the whole table and searched for each binding below, on the same
        // connection as the session query.
        auto links = global_search::load_table_project_links(**conn, installation_id, read->account_fingerprint,
                                                             read->base_url, projects->table_id);
        if (!links) return std::unexpected(links.error());
        auto st = (*conn)->query(
            "SELECT b.project_id,b.task_id,b.session_id,b.case_id,b.project_link_revision FROM bankruptcy_task_sessions "
            "b JOIN independent_pi_sessions s ON s.id=b.session_id AND s.case_id=b.case_id JOIN case_files c ON "
            "c.id=b.case_id AND c.data_space_id=s.data_space_id AND c.archived_at IS NULL WHERE b.installation_id=? AND "
            "b.origin='feishu' AND b.account_fingerprint=? AND b.base_url=? AND b.projects_table_id=? AND "
            "s.data_space_id=? ORDER BY b.project_id,b.task_id",
            installation_id, read->account_fingerprint, read->base_url, projects->table_id, *space);
        if (!st) return std::unexpected(std::string(unreadable));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(std::string(unreadable));
            if (!*row) break;
            // Two layers: the outer value tells whether the column could be read, the inner one
            // whether it is NULL. A NULL revision is no error, but the binding is then left out of
            // the list.
            auto revision = st->get<std::optional<std::int64_t>>(4);
            if (!revision) return std::unexpected(std::string(unreadable));
            TaskSessionEntry e{token, Origin::Feishu, st->column_text(0), st->column_text(1), st->column_text(2),
                               st->column_text(3)};
            // Only a binding opened on the project's current link is listed.
            const bool current = *revision && std::any_of(links->begin(), links->end(), [&](const auto& l) {
                return l.project_id == e.project_id && l.case_id && *l.case_id == e.case_id && l.revision == **revision;
            });
            if (current) entries.push_back(std::move(e));
        }
    }
    // The task filter below relies on this field linking to the projects table. If it was renamed
    // or points to another table, each task would seem to have no project, so the call reports the
    // change and does not return an empty list.
    const bool relation = std::any_of(tasks->fields.begin(), tasks->fields.end(), [&](const FeishuTableField& f) {
        return f.name == "所属项目" && f.type == "link" && f.link_table && *f.link_table == projects->table_id;
    });
    if (!relation) return std::unexpected(std::string("任务所属项目字段已变化，请刷新后重试。"));
    // Tests the type before taking the string, because get_ref throws on a value of another type;
    // a malformed record just does not match. The extra predicate lets the task search demand more
    // than the id.
    const auto has_record = [](const std::vector<Json>& records, const std::string& id, const auto& also) {
        return std::any_of(records.begin(), records.end(), [&](const Json& r) {
            return r.is_object() && r.contains("record_id") && r["record_id"].is_string() &&
                   r["record_id"].get_ref<const std::string&>() == id && also(r);
        });
    };
    // A session stays when its project record exists and its task record still names that project.
    // If task T moved from project P to Q, the entry for P and T is dropped although both records
    // exist.
    std::erase_if(entries, [&](const TaskSessionEntry& e) {
        const bool project = has_record(projects->records, e.project_id, [](const Json&) { return true; });
        const bool task = has_record(tasks->records, e.task_id, [&](const Json& r) {
            const auto it = r.find("所属项目");
            if (it == r.end() || !it->is_array()) return false;
            // The field is an array of linked records, and one entry with the project's id is
            // enough.
            return std::any_of(it->begin(), it->end(), [&](const Json& item) {
                return item.is_object() && item.contains("id") && item["id"].is_string() &&
                       item["id"].get_ref<const std::string&>() == e.project_id;
            });
        });
        return !(project && task);
    });
    auto second = require_joined(database.pool(), installation_id, account->account_fingerprint, base_token);
    if (!second) return std::unexpected(second.error());
    // The connection is loaded again after the remote read, as in start_bankruptcy_task, so a list
    // read through replaced settings is not returned.
    if (connection_to_json(*first) != connection_to_json(*second))
        return std::unexpected(std::string("项目表配置已变化，请重新读取。"));
    return entries;
}

}  // namespace qm::bankruptcy
