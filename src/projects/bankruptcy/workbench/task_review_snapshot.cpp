/*
 * Fills the review fields of a task's record from reads already stored in the database. Each path
 * first finds a stored read that belongs to the right account and Base, then the project and task
 * ids used in that read, and finally the latest verified submission naming both. A local task is
 * looked up through its project's own Base or, failing that, the team's standard Base, while a
 * task of a joined Base is looked up by its own ids. Nothing is returned to the caller: when a
 * step fails or finds no match, the review fields stay unset, which differs from the status for a
 * task without a submission.
 */
#include "projects/bankruptcy/workbench/task_review_snapshot.h"

#include <algorithm>
#include <set>

#include "case/global_search/bankruptcy_links.h"
#include "projects/bankruptcy/core/cached_read.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/team_target.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/scalars.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// A member that is missing or not an array matches nothing, and elements that are not strings are
// passed over.
bool holds_text(const Json& item, const char* member, const std::set<std::string>& values) {
    if (!item.contains(member) || !item[member].is_array()) return false;
    const Json& list = item[member];
    return std::any_of(list.begin(), list.end(),
                       [&](const Json& e) { return e.is_string() && values.contains(e.get<std::string>()); });
}

// A fixed line without ids or error text, so the log shows only that the review could not be read.
void review_unavailable() { base::append_diagnostic_log_line("[bankruptcy] cached_task_review_unavailable"); }

// The latest verified submission naming one of the project ids and one of
// the task ids.
void choose_review_among(const Json& snapshot, const std::set<std::string>& project_ids,
                         const std::set<std::string>& task_ids, TaskContextOverview& o) {
    // Points into the local copy of the submissions below, so it must not outlive this function.
    // `latest` has a meaning only once this is set.
    const Json* chosen = nullptr;
    std::int64_t latest = 0;
    // A missing list reads as empty and leads to "notSubmitted", whereas a list of the wrong type
    // leaves the review unset.
    const Json submissions = snapshot.is_object() ? snapshot.value("submissions", Json::array()) : Json::array();
    if (!submissions.is_array()) return;
    for (const Json& s : submissions) {
        // A missing state defaults to null, which does not equal "succeeded", so the submission is
        // skipped.
        if (!s.is_object() || s.value("verificationState", Json()) != "succeeded" ||
            !holds_text(s, "projectIds", project_ids) || !holds_text(s, "taskIds", task_ids))
            continue;
        const Json at = s.value("confirmedAt", Json());
        if (!at.is_string()) continue;
        // Times are compared as instants, not as text, because RFC 3339 lets the same moment be
        // written with different offsets. A submission whose time cannot be parsed is skipped.
        const auto when = core::parse_rfc3339(at.get<std::string>());
        if (!when) continue;
        const std::int64_t ms = core::unix_millis(*when);
        // On equal times the one later in the list wins.
        if (chosen == nullptr || ms >= latest) {
            chosen = &s;
            latest = ms;
        }
    }
    if (chosen == nullptr) {
        o.review_status = "notSubmitted";
        return;
    }
    o.review_status = "submitted";
    o.submitted_time = (*chosen)["confirmedAt"].get<std::string>();
    const Json result = chosen->value("reviewResult", Json());
    // Any other result is left unset, so the task counts as submitted but not yet decided.
    if (result == "通过" || result == "退回") o.review_result = result.get<std::string>();
    const Json note = chosen->value("reviewNote", Json());
    if (note.is_string()) {
        // Cut by Unicode scalars and not by bytes, so that a Chinese character is not split at the
        // limit.
        std::u32string scalars = core::to_scalars(note.get<std::string>());
        if (scalars.size() > 1000) scalars.resize(1000);
        o.review_opinion = core::from_scalars(scalars);
    }
}

// The account the read cache is bound to; nothing when there is none.
std::expected<std::optional<std::string>, std::string> read_cache_account(db::Pool& pool,
                                                                        const std::string& installation_id) {
    // Three outcomes: an error when the database fails, an empty optional when no account is
    // bound, or the account. Callers log the first and pass over the second in silence.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto q = conn->get().query("SELECT account_fingerprint FROM bankruptcy_read_cache_identity WHERE installation_id=?",
                               installation_id);
    if (!q) return std::unexpected(q.error().text());
    auto row = q->step();
    if (!row) return std::unexpected(row.error().text());
    // No row, a null and an empty text all mean that no account is bound.
    if (!*row || q->column_is_null(0) || q->column_text(0).empty()) return std::optional<std::string>();
    return std::optional<std::string>(q->column_text(0));
}

std::expected<std::optional<std::string>, std::string> remote_project_of(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const std::string& account,
                                                                       const std::string& project_id,
                                                                       const std::string& base_token) {
    // The id is looked up for this exact account and Base, since the same local project may have a
    // different remote record in another Base.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto q = conn->get().query(
        "SELECT remote_project_id FROM bankruptcy_project_bases WHERE installation_id=? AND account_fingerprint=? AND "
        "project_id=? AND base_token=?",
        installation_id, account, project_id, base_token);
    if (!q) return std::unexpected(q.error().text());
    auto row = q->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row || q->column_is_null(0) || q->column_text(0).empty()) return std::optional<std::string>();
    return std::optional<std::string>(q->column_text(0));
}

// The task as the project's own Base knows it: its mirror in the stored
// read and the project's remote record.
void review_in_project_base(db::Pool& pool, const std::string& installation_id, const TaskSessionBinding& binding,
                            const std::string& account, const std::string& base_token, const Json& payload,
                            TaskContextOverview& o) {
    // The payload of a project's own Base holds two parts: the mirrors that translate local task
    // ids, and the snapshot with the submissions.
    const Json mirrors = payload.is_object() ? payload.value("taskMirrors", Json()) : Json();
    if (!mirrors.is_array()) return;
    std::optional<std::string> remote_task;
    for (const Json& m : mirrors) {
        if (!m.is_object() || m.value("localTaskId", Json()) != binding.task_id) continue;
        const Json remote = m.value("remoteTaskId", Json());
        if (remote.is_string()) remote_task = remote.get<std::string>();
        // The first mirror of the task decides, even when it has no usable remote id.
        break;
    }
    if (!remote_task) return;
    auto remote_project = remote_project_of(pool, installation_id, account, binding.project_id, base_token);
    if (!remote_project) {
        report_read_cache_failure("review_target");
        review_unavailable();
        return;
    }
    // The project has no remote record in this Base, so there is nothing to match and the review
    // stays unset.
    if (!*remote_project) return;
    choose_review_among(payload.value("snapshot", Json()), {**remote_project}, {*remote_task}, o);
}

// The task as the team's standard Base knows it: the records mirroring the
// local project and task there.
void review_in_standard_base(db::Pool& pool, const std::string& installation_id, const TaskSessionBinding& binding,
                             const BaseTarget& target, const Json& payload, TaskContextOverview& o) {
    // Each mirror maps a pair of table id and record id to a local id. The loops below read it
    // backwards, from the local id to its records.
    auto mirrors = global_search::load_team_mirrors(pool, installation_id, target.base_url, target.account_fingerprint);
    if (!mirrors) {
        review_unavailable();
        return;
    }
    // An unknown kind gives an empty table id. The loops test for that, so a mirror whose own
    // table id is empty cannot match by accident.
    const auto table = [&](const char* kind) {
        auto it = target.table_ids.find(kind);
        return it == target.table_ids.end() ? std::string() : it->second;
    };
    const std::string projects_table = table("projects"), tasks_table = table("tasks");
    // Sets, because several records may mirror the same local project or task. A submission needs
    // to name just one of each.
    std::set<std::string> projects, tasks;
    for (const auto& [key, local] : mirrors->projects)
        if (!projects_table.empty() && key.first == projects_table && local == binding.project_id)
            projects.insert(key.second);
    for (const auto& [key, local] : mirrors->tasks)
        if (!tasks_table.empty() && key.first == tasks_table && local == binding.task_id) tasks.insert(key.second);
    // Without a record for both, the standard Base cannot tell whether this task was submitted, so
    // the status stays unset instead of becoming "notSubmitted".
    if (projects.empty() || tasks.empty()) return;
    choose_review_among(payload, projects, tasks, o);
}

}  // namespace

// For callers whose ids are already those used in the snapshot, so no mirror is needed.
void choose_task_review(const Json& snapshot, const std::string& project_id, const std::string& task_id,
                        TaskContextOverview& o) {
    choose_review_among(snapshot, {project_id}, {task_id}, o);
}

void add_local_task_review(db::Pool& pool, const std::string& installation_id, const TaskSessionBinding& binding,
                           TaskContextOverview& o) {
    // The bound account comes first, because every target and stored read below is checked against
    // it.
    auto account = read_cache_account(pool, installation_id);
    if (!account) {
        report_read_cache_failure("review_account");
        review_unavailable();
        return;
    }
    if (!*account) return;
    // Both helpers dereference the account, so they may be called only after the check above has
    // shown there is one. A target counts when it is ready, belongs to that account and names a
    // Base.
    const auto usable = [&](const std::optional<BaseTarget>& t) {
        return t && t->stage == "ready" && t->account_fingerprint == **account && !t->base_token.empty();
    };
    // Compares the stored read itself with the target, so that data of another account or Base is
    // not shown for this task.
    const auto belongs = [&](const CachedReadResult& entry, const BaseTarget& t) {
        return entry.account_fingerprint == **account && entry.base_token == t.base_token;
    };
    auto own = load_for_account(pool, installation_id, binding.project_id, **account);
    if (!own) {
        review_unavailable();
        return;
    }
    if (usable(*own)) {
        const BaseTarget& target = **own;
        auto entry = read_cached_entry(pool, installation_id,
                                       CachedReadInput{CacheKind::ProjectCollaboration, binding.project_id, **account,
                                                       target.base_token});
        if (!entry) {
            review_unavailable();
            return;
        }
        // Once the project's own Base has a stored read, the search ends here, whether or not it
        // matches or holds a submission. The standard Base is tried only when the project has no
        // usable target or no stored read of it.
        if (*entry) {
            if (belongs(**entry, target))
                review_in_project_base(pool, installation_id, binding, **account, target.base_token,
                                       (*entry)->payload, o);
            return;
        }
    }
    // The standard Base is loaded for the installation, and its read is stored without a project
    // id, hence the nullopt in the key below.
    auto standard = load_target(pool, installation_id);
    if (!standard) {
        review_unavailable();
        return;
    }
    if (!usable(*standard)) return;
    const BaseTarget& target = **standard;
    auto entry = read_cached_entry(pool, installation_id,
                                   CachedReadInput{CacheKind::Collaboration, std::nullopt, **account, target.base_token});
    if (!entry) {
        review_unavailable();
        return;
    }
    // No stored read yet is an ordinary state and is not logged, unlike a failed one.
    if (!*entry || !belongs(**entry, target)) return;
    review_in_standard_base(pool, installation_id, binding, target, (*entry)->payload, o);
}

void add_cached_task_review(db::Pool& pool, const std::string& installation_id, const TaskSessionBinding& binding,
                            TaskContextOverview& o) {
    // The binding keeps the address of the Base, while stored reads are keyed by its token.
    // Without a token or an account there is no key to look up.
    const auto token = base_token_from_url(binding.base_url);
    if (!token || binding.account_fingerprint.empty()) return;
    auto entry = read_cached_entry(
        pool, installation_id, CachedReadInput{CacheKind::Collaboration, std::nullopt, binding.account_fingerprint, *token});
    if (!entry) {
        base::append_diagnostic_log_line("[bankruptcy] cached_task_review_unavailable");
        return;
    }
    if (!*entry || (*entry)->account_fingerprint != binding.account_fingerprint || (*entry)->base_token != *token)
        return;
    // The binding already carries the Base's own ids, and here the payload itself is the snapshot,
    // so neither needs translating.
    choose_task_review((*entry)->payload, binding.project_id, binding.task_id, o);
}

}  // namespace qm::bankruptcy
