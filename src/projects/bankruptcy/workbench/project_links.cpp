/*
 * Reads and changes the link between one project record in a joined Feishu Base and a local case.
 * Both commands first check that the expected account has joined the Base and that the signed-in
 * account can read the project; the link's account, Base URL and projects table come from that
 * read, not from the caller. A change then takes the exclusive project link lock, repeats the
 * checks that can go stale, writes under a revision check, stops the project's sessions and reads
 * the link back. Code that needs a usable case calls require_project_case_coded, which separates
 * missing, unavailable and unreadable.
 */
#include "projects/bankruptcy/workbench/project_links.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/store.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Answered when the account that read Feishu is not the one the caller expected, in the reading
// command and at two points of the changing one.
constexpr std::string_view kAccountChanged = "飞书账号已变化，请刷新项目后重试。";

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json project_case_link_json(const ProjectCaseLink& l) {
    Json j = Json::object();
    j["installationId"] = l.installation_id;
    j["accountFingerprint"] = l.account_fingerprint;
    j["baseUrl"] = l.base_url;
    j["projectsTableId"] = l.projects_table_id;
    j["projectId"] = l.project_id;
    j["caseId"] = optional_text(l.case_id);
    // The caller sends this number back as expectedRevision. A stored row starts at 1; a link
    // derived from a mirrored local project has no row of its own and shows 0.
    j["revision"] = l.revision;
    j["createdAt"] = l.created_at;
    j["updatedAt"] = l.updated_at;
    j["caseLabel"] = optional_text(l.case_label);
    j["caseAvailable"] = l.case_available;
    j["localProjectId"] = optional_text(l.local_project_id);
    return j;
}

// Loads the links of the whole projects table and scans them for the project. A failed read is an
// error, while a project without a link is a success holding an empty optional, so callers must
// test both levels.
std::expected<std::optional<ProjectCaseLink>, std::string> load_project_case_link(
    const db::V5Database& database, const std::string& installation_id, const std::string& account_fingerprint,
    const std::string& base_url, const std::string& projects_table_id, const std::string& project_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(std::string("无法读取项目关联案件。"));
    auto links =
        global_search::load_table_project_links(**conn, installation_id, account_fingerprint, base_url, projects_table_id);
    if (!links) return std::unexpected(links.error());
    // The first match wins, so the loader's order decides if a project appears twice. Moving out
    // of the list is fine because the loop returns at once.
    for (ProjectCaseLink& l : *links)
        if (l.project_id == project_id) return std::optional<ProjectCaseLink>(std::move(l));
    return std::optional<ProjectCaseLink>();
}

std::expected<void, std::string> attach_case_label(const db::V5Database& database, ProjectCaseLink& link) {
    // Both fields are cleared before anything can fail, so a link whose label could not be read
    // does not keep an old title or look available.
    link.case_label.reset();
    link.case_available = false;
    // The data space is resolved before the case is looked at, so an unreadable space is an error
    // even for a link without a case.
    auto space = independent_pi::resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    if (!link.case_id) return {};
    auto found = independent_pi::load_case_title(database, *space, *link.case_id);
    if (!found) return std::unexpected(found.error());
    // A deleted case is not an error: the label stays null and the case unavailable. An archived
    // case keeps its title but is marked unavailable, which lets the front end still name it.
    if (*found) {
        link.case_label = (*found)->title;
        link.case_available = (*found)->available;
    }
    return {};
}

std::expected<ProjectCaseLink, base::CodedError> require_project_case_coded(const db::V5Database& database,
                                                                            const std::string& installation_id,
                                                                            const std::string& account_fingerprint,
                                                                            const std::string& base_url,
                                                                            const std::string& projects_table_id,
                                                                            const std::string& project_id) {
    const auto began = std::chrono::steady_clock::now();
    // Logs the sentence with the elapsed milliseconds, then moves it into the coded error. The log
    // call has to come first, since the message is empty or unspecified after the move.
    const auto fail = [&](std::string_view code, std::string message) {
        log_bankruptcy_command_failure(
            "require_project_case",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count(),
            message);
        return std::unexpected(base::new_coded_error_owned(code, std::move(message)));
    };
    auto link = load_project_case_link(database, installation_id, account_fingerprint, base_url, projects_table_id,
                                       project_id);
    if (!link) return fail(kProjectCaseReadFailed, link.error());
    if (!*link) return fail(kProjectCaseMissing, std::string(kNoProjectCase));
    // The label is attached before the case id is tested, so an unreadable data space answers as a
    // read failure and not as a missing case.
    if (auto ok = attach_case_label(database, **link); !ok) return fail(kProjectCaseReadFailed, ok.error());
    // A cleared link still has its row, only without a case id. It gets the same answer as a
    // project that was never linked.
    if (!(*link)->case_id) return fail(kProjectCaseMissing, std::string(kNoProjectCase));
    if (!(*link)->case_available)
        return fail(kProjectCaseUnavailable, std::string("关联案件不存在或已归档，请重新关联本机案件。"));
    return std::move(**link);
}

std::expected<ProjectCaseLink, std::string> require_project_case(const db::V5Database& database,
                                                                 const std::string& installation_id,
                                                                 const std::string& account_fingerprint,
                                                                 const std::string& base_url,
                                                                 const std::string& projects_table_id,
                                                                 const std::string& project_id) {
    auto link = require_project_case_coded(database, installation_id, account_fingerprint, base_url,
                                           projects_table_id, project_id);
    // The code is dropped and only the sentence kept; the failure has already been logged by the
    // coded variant, so it must not be logged again here.
    if (!link) return std::unexpected(std::move(link.error().message));
    return std::move(*link);
}

std::expected<ProjectAccessContext, std::string> read_project_access_context(const CliLocator& locate,
                                                                             const Connection& connection,
                                                                             const std::string& project_id,
                                                                             bool live_for_user) {
    // Checked before the tool is located, so a malformed id costs no Feishu call.
    if (!is_valid_feishu_id(project_id)) return std::unexpected(std::string("项目标识无效。"));
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    // The live read serves the change of a link, where a cached answer could let through a user
    // who has lost access. The ordinary read asks for the projects table alone.
    auto read = live_for_user ? read_feishu_source_for_current_user(*context, connection)
                              : read_feishu_base_source(*context, connection, {TableKind::Projects}, std::nullopt,
                                                        false, false);
    if (!read) return std::unexpected(read.error().text());
    const SourceTableRead* projects = nullptr;
    for (const SourceTableRead& t : read->tables)
        if (t.kind == TableKind::Projects) {
            projects = &t;
            break;
        }
    // An empty table counts as read. It falls through to the search below and ends in the refusal
    // for a project this user cannot see, not in the one for a failed read.
    if (projects == nullptr || (projects->status != ReadStatus::Ready && projects->status != ReadStatus::Empty))
        return std::unexpected(std::string("当前无法读取项目，请刷新后再办理。"));
    bool found = false;
    // The key and its type are tested before the value is taken as a string, so a record without a
    // textual id is passed over.
    for (const Json& r : projects->records)
        if (r.is_object() && r.contains("record_id") && r["record_id"].is_string() &&
            r["record_id"].get<std::string>() == project_id) {
            found = true;
            break;
        }
    if (!found) return std::unexpected(std::string("当前用户无法读取指定项目，暂时不能办理。"));
    // These three values become part of the link's key, so they are taken from the read that
    // proved access.
    return ProjectAccessContext{read->account_fingerprint, read->base_url, projects->table_id};
}

// Reads the joined connection again and compares its JSON form with the earlier one. A difference
// in any serialized field counts as a change, even one that does not touch the projects table.
std::expected<void, std::string> require_joined_connection_unchanged(db::Pool& pool,
                                                                     const std::string& installation_id,
                                                                     const std::string& account_fingerprint,
                                                                     const std::string& base_token,
                                                                     const Connection& earlier) {
    auto now = require_joined(pool, installation_id, account_fingerprint, base_token);
    if (!now) return std::unexpected(now.error());
    if (connection_to_json(*now) != connection_to_json(earlier))
        return std::unexpected(std::string("飞书项目表配置已变化，请重新读取。"));
    return {};
}

std::expected<Json, std::string> get_project_case_link(const db::V5Database& database, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const std::string& base_token, const std::string& project_id,
                                                       const std::string& expected_account_fingerprint) {
    auto joined = require_joined(database.pool(), installation_id, expected_account_fingerprint, base_token);
    if (!joined) return std::unexpected(joined.error());
    auto access = read_project_access_context(locate, *joined, project_id, false);
    if (!access) return std::unexpected(access.error());
    // Being joined does not prove who is signed in: a Base can be joined under two accounts of one
    // installation, and the expected one may not be the one that just read it.
    if (access->account_fingerprint != expected_account_fingerprint)
        return std::unexpected(std::string(kAccountChanged));
    // The Feishu read takes time, and the Base may have been left or reconfigured meanwhile; the
    // link is looked up only if the connection still matches.
    if (auto ok = require_joined_connection_unchanged(database.pool(), installation_id, access->account_fingerprint,
                                                      base_token, *joined);
        !ok)
        return std::unexpected(ok.error());
    auto link = load_project_case_link(database, installation_id, access->account_fingerprint, access->base_url,
                                       access->projects_table_id, project_id);
    if (!link) return std::unexpected(link.error());
    // No link is a successful null, which the front end can tell from a failure.
    if (!*link) return Json(nullptr);
    if (auto ok = attach_case_label(database, **link); !ok) return std::unexpected(ok.error());
    return project_case_link_json(**link);
}

// Works in two phases: slow Feishu reads and input checks without the lock, then rechecks, write,
// session stops and read-back under it. Every refusal up to the write leaves the link as it was;
// failures after it do not undo the write.
std::expected<Json, std::string> set_project_case_link(const db::V5Database& database, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const SetProjectCaseLinkInput& input,
                                                       const BankruptcySessionStopper* stopper) {
    auto joined = require_joined(database.pool(), installation_id, input.expected_account_fingerprint, input.base_token);
    if (!joined) return std::unexpected(joined.error());
    auto access = read_project_access_context(locate, *joined, input.project_id, true);
    if (!access) return std::unexpected(access.error());
    if (access->account_fingerprint != input.expected_account_fingerprint)
        return std::unexpected(std::string(kAccountChanged));
    if (input.case_id) {
        // Padding is refused, not trimmed: " abc" differs from its trimmed form "abc" and gets the
        // same answer as an empty id. An absent id skips this block, since clearing a link needs
        // no case.
        if (input.case_id->empty() || core::trim_unicode_whitespace(*input.case_id) != *input.case_id)
            return std::unexpected(std::string("请选择有效的本机案件。"));
        auto space = independent_pi::resolve_personal_data_space(database);
        if (!space) return std::unexpected(space.error());
        auto found = independent_pi::load_case_title(database, *space, *input.case_id);
        if (!found) return std::unexpected(found.error());
        if (!*found || !(*found)->available) return std::unexpected(std::string("这个案件不存在或已归档，不能关联。"));
    }
    const auto unchanged = [&] {
        return require_joined_connection_unchanged(database.pool(), installation_id, access->account_fingerprint,
                                                   input.base_token, *joined);
    };
    // Run once before the lock so a stale request fails without waiting, and again after it
    // because the wait itself leaves room for a change.
    if (auto ok = unchanged(); !ok) return std::unexpected(ok.error());

    // Held until the function returns, so the stopper below is called with the lock held and must
    // not try to take it.
    std::unique_lock exclusive(project_link_lock());
    if (auto ok = unchanged(); !ok) return std::unexpected(ok.error());
    {
        // The signed-in user may have changed since the project was read, so the identity is asked
        // again under the lock before anything is written for that account.
        auto context = locate();
        if (!context) return std::unexpected(context.error());
        auto user = check_feishu_identity_with_retry(*context);
        if (!user) return std::unexpected(user.error().text());
        if (user->account_fingerprint != access->account_fingerprint)
            return std::unexpected(std::string(kAccountChanged));
    }
    auto current = load_project_case_link(database, installation_id, access->account_fingerprint, access->base_url,
                                          access->projects_table_id, input.project_id);
    if (!current) return std::unexpected(current.error());
    // A local project id means the link comes from the mirrored local project and not from a
    // stored row. Writing a row here would override that project's own case, so the change is sent
    // back to it.
    if (*current && (*current)->local_project_id)
        return std::unexpected(std::string("这个项目已同步到团队飞书表，请在本机项目中修改关联案件。"));

    // Collected before the write, so a failure to list the sessions refuses the change while the
    // link is still untouched. The block gives its connection back before the next one is
    // acquired.
    std::vector<std::string> sessions;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(std::string("无法核对项目办理会话。"));
        // Rows with an empty projects_table_id match too; without that clause such sessions of the
        // same project would keep running on the old link.
        auto st = (*conn)->query(
            "SELECT session_id FROM bankruptcy_task_sessions WHERE installation_id=? AND origin='feishu' AND "
            "account_fingerprint=? AND base_url=? AND project_id=? AND (projects_table_id=? OR projects_table_id='')",
            installation_id, access->account_fingerprint, access->base_url, input.project_id,
            access->projects_table_id);
        if (!st) return std::unexpected(std::string("无法核对项目办理会话。"));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(std::string("无法核对项目办理会话。"));
            if (!*row) break;
            sessions.push_back(st->column_text(0));
        }
    }

    const std::string now = core::now_rfc3339();
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(std::string("无法保存项目关联案件。"));
        // With a revision this is a compare-and-set: at stored revision 2, a caller expecting 1
        // matches no row, while one expecting 2 moves it to 3. Without a revision it inserts
        // revision 1 and does nothing if a row exists. Clearing stores a null case and keeps the
        // row, so its revision goes on counting.
        auto changed =
            input.expected_revision
                ? (*conn)->execute(
                      "UPDATE bankruptcy_project_links SET case_id=?,revision=revision+1,updated_at=? WHERE "
                      "installation_id=? AND account_fingerprint=? AND base_url=? AND projects_table_id=? AND "
                      "project_id=? AND revision=?",
                      input.case_id, now, installation_id, access->account_fingerprint, access->base_url,
                      access->projects_table_id, input.project_id, *input.expected_revision)
                : (*conn)->execute(
                      "INSERT INTO bankruptcy_project_links (installation_id,account_fingerprint,base_url,"
                      "projects_table_id,project_id,case_id,revision,created_at,updated_at) VALUES (?,?,?,?,?,?,1,?,?) "
                      "ON CONFLICT DO NOTHING",
                      installation_id, access->account_fingerprint, access->base_url, access->projects_table_id,
                      input.project_id, input.case_id, now, now);
        if (!changed) return std::unexpected(std::string("无法保存项目关联案件。"));
        // Zero rows covers both conflicts: a stale revision and a first link that somebody else
        // already made.
        if (*changed != 1) return std::unexpected(std::string("项目关联已变化，请刷新后重试。"));
    }
    telemetry::count_feature(telemetry::feature_key(telemetry::FeatureKey::BankruptcyProjectLink));
    // Sessions opened on the old link stop now; the link check refuses
    // them until they are opened again from the task page.
    // A session that would not stop is answered (the last failure wins);
    // the link stays written either way.
    std::optional<std::string> stop_failure;
    if (stopper != nullptr)
        for (const std::string& id : sessions) {
            // The reporting form is preferred because it can say that a session did not stop; the
            // plain one gives no answer to pass on. A failure does not end the loop, so the
            // remaining sessions are still asked.
            if (stopper->stop_reporting) {
                if (auto failed = stopper->stop_reporting(id)) {
                    base::append_diagnostic_log_line("[bankruptcy] project_link_cancel error_class=runtime");
                    stop_failure = std::move(failed);
                }
            } else if (stopper->stop) {
                stopper->stop(id);
            }
        }
    // The revision has already moved on at this point, so a caller must reload the link; repeating
    // the request with the old revision would be refused as a conflict.
    if (stop_failure) return std::unexpected(std::move(*stop_failure));

    // Read back rather than built from the input, so the answer carries the stored revision and
    // creation time.
    auto stored = load_project_case_link(database, installation_id, access->account_fingerprint, access->base_url,
                                         access->projects_table_id, input.project_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(std::string("无法读取已保存的项目关联。"));
    if (auto ok = attach_case_label(database, **stored); !ok) return std::unexpected(ok.error());
    return project_case_link_json(**stored);
}

namespace {

using Body = std::function<std::expected<Json, std::string>(const db::V5Database&, const std::string&)>;

// Shared frame of both commands: fetches the database and setup, runs the body and turns its
// sentence into a command error. The null test sits inside the framed call, so an unready
// workbench fails by the same path as the body's own errors.
commands::CommandAnswer run_link_command(commands::CommandCall& call, std::string_view operation, const Body& body) {
    const db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto result = run_bankruptcy_command(operation, false, [&]() -> std::expected<Json, std::string> {
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(*database, setup->installation_id);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

}  // namespace

void register_project_link_commands(commands::CommandTable& table) {
    table.add_async("bankruptcy_get_project_case_link", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = QM_TRY(call.arg<std::string>("baseToken"));
        auto project = QM_TRY(call.arg<std::string>("projectId"));
        auto fingerprint = QM_TRY(call.arg<std::string>("expectedAccountFingerprint"));
        // Capturing by reference works because the body is called before run_link_command returns,
        // while the parsed arguments are still in scope.
        return run_link_command(call, "get_project_case_link", [&](const db::V5Database& d, const std::string& i) {
            return get_project_case_link(d, default_cli_locator(), i, token, project, fingerprint);
        });
    });
    table.add_async("bankruptcy_set_project_case_link", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<SetProjectCaseLinkInput>("input"));
        return run_link_command(call, "set_project_case_link", [&](const db::V5Database& d, const std::string& i) {
            return set_project_case_link(d, default_cli_locator(), i, input,
                                         call.managed_state().get<BankruptcySessionStopper>());
        });
    });
}

}  // namespace qm::bankruptcy
