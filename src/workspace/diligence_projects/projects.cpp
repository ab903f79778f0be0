// The due-diligence project: its creation in separate steps, the lookup every
// project command starts with, the list and the archive.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/agent_store/runs.h"
#include "agent/agent_store/tasks.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "case/case_domain/materials.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "case/material_rescan/material_rescan.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/prelink_observation.h"
#include "case/materials/root_observation.h"
#include "foundation/platform/files.h"
#include "models/skills/snapshots.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::diligence_projects {
namespace {

using E = DiligenceError;

// Provider and model go both into the capability snapshot and into the frozen model of an index
// job, so the two records of one job name the same pair.
constexpr std::string_view kHostProvider = "quillmark-host";
constexpr std::string_view kIndexModel = "deterministic-material-index-v1";
// count_active_index_jobs spells this goal out again inside its SQL. If one of the two changes
// alone, active index jobs are no longer counted and the check before queueing stops refusing a
// second round.
constexpr std::string_view kIndexGoal = "diligence_material_index_v1";

// decode_view reads these columns by position, 0 for project_id to 12 for updated_at, so a column
// added in the middle shifts every later index there. The joins are inner joins: a case without
// its revision, profile, root or workspace row gives no row and is treated as not found. The text
// stops inside the WHERE clause so that callers can append further AND conditions, and ?1 is the
// data space.
constexpr std::string_view kProjectSelect =
    "SELECT case_file.id AS project_id, profile.target_name, profile.deal_type, profile.base_date, "
    "profile.review_focus, root.id AS material_root_id, root.canonical_path AS material_path, "
    "workspace.id AS workspace_id, revision.current_revision AS revision, workspace.revision AS workspace_revision, "
    "case_file.archived_at, case_file.created_at, case_file.updated_at "
    "FROM case_files AS case_file "
    "JOIN case_domain_revisions AS revision ON revision.case_file_id = case_file.id "
    "AND revision.data_space_id = case_file.data_space_id "
    "JOIN diligence_profile AS profile ON profile.case_id = case_file.id "
    "AND profile.data_space_id = case_file.data_space_id "
    "JOIN material_roots AS root ON root.owner_kind = 'case' AND root.owner_id = case_file.id "
    "AND root.data_space_id = case_file.data_space_id "
    "JOIN workbench_workspaces AS workspace ON workspace.scope_kind = 'case' AND workspace.case_id = case_file.id "
    "AND workspace.data_space_id = case_file.data_space_id "
    "WHERE case_file.data_space_id = ?1 AND case_file.matter_kind = 'diligence' "
    "AND case_file.scenario = 'diligence' AND case_file.primary_classification IS NULL";

// Keeps SQL NULL apart from an empty string, so a field that was not given stays absent and
// reaches the JSON as null.
std::optional<std::string> opt_text(const db::Statement& st, int col) {
    if (st.column_is_null(col)) return std::nullopt;
    return st.column_text(col);
}

// The statement must stand on a row of kProjectSelect. Columns 2, 3, 4 and 10 may be NULL and go
// through opt_text; the others are read as present.
DiligenceProjectView decode_view(const db::Statement& st) {
    DiligenceProjectView v;
    v.project_id = st.column_text(0);
    v.target_name = st.column_text(1);
    v.deal_type = opt_text(st, 2);
    v.base_date = opt_text(st, 3);
    v.review_focus = opt_text(st, 4);
    v.material_root_id = st.column_text(5);
    v.material_path = st.column_text(6);
    v.workspace_id = st.column_text(7);
    v.revision = st.column_int64(8);
    v.workspace_revision = st.column_int64(9);
    v.archived_at = opt_text(st, 10);
    v.created_at = st.column_text(11);
    v.updated_at = st.column_text(12);
    return v;
}

// A database failure is answered by its code alone; these commands keep no
// log line of their own.
std::unexpected<E> persistence_failed() { return std::unexpected(E::persistence_failed); }

// The folder as typed: an existing directory that is not itself a link,
// with a file identity, that can be listed.
struct CheckedFolder {
    // Both values come from one resolution of the typed path, and register_project hands them on
    // together when it reserves the root.
    std::string canonical_path, file_identity;
};
// Each refusal gives the same directory_invalid, so the caller cannot tell a missing folder from a
// link or an unreadable one.
std::expected<CheckedFolder, E> check_folder(const std::string& path) {
    if (path.empty()) return std::unexpected(E::directory_invalid);
    struct stat link {};
    // With a trailing slash lstat would follow the link and report the directory behind it, so
    // "link/" is tested as "link". A failing lstat is not refused here; the identity lookup that
    // follows has to succeed anyway.
    if (::lstat(platform::without_trailing_separators(path).c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return std::unexpected(E::directory_invalid);
    auto identity = materials::file_identity_and_path(std::filesystem::path(path));
    if (!identity) return std::unexpected(E::directory_invalid);
    CheckedFolder folder{identity->resolved.canonical_path.string(), identity->resolved.file_identity};
    // Opening the listing fails for a plain file and for a directory without read permission,
    // which the link test does not reveal. The handle serves as a probe and is closed at once.
    DIR* dir = ::opendir(folder.canonical_path.c_str());
    if (!dir) return std::unexpected(E::directory_invalid);
    ::closedir(dir);
    return folder;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// without a code; the return after it answers a value outside the enum. Commands put a prefix
// before these codes, as in diligence_project_not_found, so changing one changes what callers
// receive.
std::string_view diligence_error_code(DiligenceError e) {
    switch (e) {
        case E::invalid_input: return "invalid_input";
        case E::directory_invalid: return "directory_invalid";
        case E::material_root_conflict: return "material_root_conflict";
        case E::not_found: return "not_found";
        case E::stale_revision: return "stale_revision";
        case E::state_conflict: return "state_conflict";
        case E::index_not_ready: return "index_not_ready";
        case E::no_usable_material: return "no_usable_material";
        case E::round_empty: return "round_empty";
        case E::no_candidate_pair: return "no_candidate_pair";
        case E::persistence_failed: return "persistence_failed";
        case E::rescan_failed: return "rescan_failed";
        case E::active_material_job: return "active_material_job";
    }
    return "persistence_failed";
}

// The text of rescan_failed ends in a colon and a space, so it reads as complete once a detail is
// put after it. The other texts stand alone.
std::string_view diligence_error_text(DiligenceError e) {
    switch (e) {
        case E::invalid_input: return "尽调项目输入无效";
        case E::directory_invalid: return "尽调材料目录无效或不可读";
        case E::material_root_conflict: return "尽调材料根已被其他项目占用";
        case E::not_found: return "尽调项目不存在或不属于当前数据空间";
        case E::stale_revision: return "尽调项目 revision 已变化";
        case E::state_conflict: return "尽调项目状态冲突";
        case E::index_not_ready: return "尽调材料索引还没跑过或还在跑";
        case E::no_usable_material: return "没有任何一份材料读出可用正文";
        case E::round_empty: return "本轮清单没有任何条目";
        case E::no_candidate_pair: return "清单条目与已索引材料没有可比对的组合";
        case E::persistence_failed: return "尽调项目持久化失败";
        case E::rescan_failed: return "尽调材料补扫失败: ";
        case E::active_material_job:
            return "已有排队或正在处理的材料任务，请等这一轮结束或先停止后再检查新材料";
    }
    return "尽调项目持久化失败";
}

// Fields without a value are written as null and not left out, so a reader finds the same thirteen
// keys for each project.
core::Json diligence_project_view_json(const DiligenceProjectView& v) {
    auto opt = [](const std::optional<std::string>& t) { return t ? core::Json(*t) : core::Json(nullptr); };
    core::Json j = core::Json::object();
    j["projectId"] = v.project_id;
    j["targetName"] = v.target_name;
    j["dealType"] = opt(v.deal_type);
    j["baseDate"] = opt(v.base_date);
    j["reviewFocus"] = opt(v.review_focus);
    j["materialRootId"] = v.material_root_id;
    j["materialPath"] = v.material_path;
    j["workspaceId"] = v.workspace_id;
    j["revision"] = v.revision;
    j["workspaceRevision"] = v.workspace_revision;
    j["archivedAt"] = opt(v.archived_at);
    j["createdAt"] = v.created_at;
    j["updatedAt"] = v.updated_at;
    return j;
}

// Trims at both ends by Unicode whitespace, so a name made of a space and U+3000 becomes empty and
// is refused. The returned string is a copy and does not depend on the argument's lifetime.
std::expected<std::string, DiligenceError> require_trimmed_text(std::string_view text) {
    const auto t = core::trim_unicode_whitespace(text);
    if (t.empty()) return std::unexpected(E::invalid_input);
    return std::string(t);
}

// Absent and blank are two different answers: no value passes through as no value, while "" or "
// " is refused as invalid_input and not quietly taken as absent.
std::expected<std::optional<std::string>, DiligenceError> optional_trimmed_text(
    const std::optional<std::string>& text) {
    if (!text) return std::optional<std::string>();
    auto t = require_trimmed_text(*text);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

// Checks the fields first and copies them afterwards, so a caller gets either a complete model or
// nothing. No reason is given for a refusal.
std::optional<analysis_jobs::FrozenPiCatalogModel> new_frozen_pi_catalog_model(const FrozenModelFields& f) {
    // These five texts must hold more than whitespace. The values are copied later as given,
    // without trimming.
    for (const auto* text : {&f.provider_id, &f.model_id, &f.model_name, &f.model_api, &f.catalog_revision})
        if (core::is_blank(*text)) return std::nullopt;
    std::set<std::string> levels;
    // insert reports false for a value already in the set, so {"low", "low"} is refused at the
    // second entry. An empty list of levels passes.
    for (const auto& level : f.thinking_levels)
        if (core::is_blank(level) || !levels.insert(level).second) return std::nullopt;
    // The output limit may equal the window but not exceed it: 10 of 10 passes, 11 of 10 is
    // refused. Since the limit cannot be 0, a window of 0 is refused here as well.
    if (!f.supports_text_input || f.max_tokens == 0 || f.max_tokens > f.context_window_tokens) return std::nullopt;
    analysis_jobs::FrozenPiCatalogModel m;
    m.provider_id = f.provider_id;
    m.model_id = f.model_id;
    m.model_name = f.model_name;
    m.model_api = f.model_api;
    m.reasoning = f.reasoning;
    m.thinking_levels = f.thinking_levels;
    m.supports_text_input = f.supports_text_input;
    m.supports_image_input = f.supports_image_input;
    m.supports_tool_calls = f.supports_tool_calls;
    m.supports_strict_tool_sampling = f.supports_strict_tool_sampling;
    m.context_window_tokens = f.context_window_tokens;
    m.max_tokens = f.max_tokens;
    m.catalog_revision = f.catalog_revision;
    // The tokenizer fields come from the constants of analysis_jobs and not from the caller, so
    // models built here agree on how input tokens are counted.
    m.input_tokenizer_id = std::string(analysis_jobs::kInputTokenizerId);
    m.input_tokenizer_version = std::string(analysis_jobs::kInputTokenizerVersion);
    m.input_tokenizer_sha256 = std::string(analysis_jobs::input_tokenizer_sha256());
    m.input_token_safety_strategy = std::string(analysis_jobs::kInputTokenSafetyStrategy);
    return m;
}

// Builds the model record an index job has to carry, through the same checks as other models. It
// sets neither thinking levels nor a capability flag, so passing the text-input check relies on
// the default value of that field.
std::optional<analysis_jobs::FrozenPiCatalogModel> deterministic_index_catalog_model(std::string_view provider_id,
                                                                                     std::string_view model_id) {
    FrozenModelFields f;
    f.provider_id = std::string(provider_id);
    f.model_id = std::string(model_id);
    f.model_name = std::string(model_id);
    f.model_api = "openai-completions";
    // 1 is the smallest pair that passes the check: the limit must not be 0 and must not be above
    // the window.
    f.context_window_tokens = 1;
    f.max_tokens = 1;
    f.catalog_revision = "diligence-material-index-v1";
    return new_frozen_pi_catalog_model(f);
}

// A principal that exists in another data space is answered with the same not_found as one that
// does not exist. Creation and archive call this before they write anything.
std::expected<void, DiligenceError> principal_in_data_space(db::V5Database& database, std::string_view data_space_id,
                                                            std::string_view principal_id) {
    auto conn = database.acquire();
    if (!conn) return persistence_failed();
    auto st = (*conn)->query("SELECT COUNT(*) FROM execution_principals WHERE id = ? AND data_space_id = ?",
                             principal_id, data_space_id);
    if (!st) return persistence_failed();
    auto row = st->step();
    if (!row) return persistence_failed();
    // COUNT gives one row even when nothing matches, so the decision rests on the number: exactly
    // 1 passes.
    if (!*row || st->column_int64(0) != 1) return std::unexpected(E::not_found);
    return {};
}

// Archived projects are found too, because no archive filter is appended;
// archive_diligence_project needs that to return the project it has just archived. An id of
// another data space, of another kind of case or of an incomplete project ends as not_found.
std::expected<DiligenceProjectView, DiligenceError> load_diligence_project(db::V5Database& database,
                                                                           std::string_view data_space_id,
                                                                           std::string_view project_id) {
    // A padded id such as "abc " is refused as invalid_input and not trimmed, and an id of blanks
    // alone fails the same comparison.
    if (project_id.empty() || core::trim_unicode_whitespace(project_id) != project_id)
        return std::unexpected(E::invalid_input);
    auto conn = database.acquire();
    if (!conn) return persistence_failed();
    auto st = (*conn)->query(std::string(kProjectSelect) + " AND case_file.id = ?2", data_space_id, project_id);
    if (!st) return persistence_failed();
    auto row = st->step();
    if (!row) return persistence_failed();
    if (!*row) return std::unexpected(E::not_found);
    return decode_view(*st);
}

// Reads the rows of one data space through kProjectSelect, so a project with a missing profile,
// root or workspace is absent here just as it is in the single lookup.
std::expected<std::vector<DiligenceProjectView>, DiligenceError> list_diligence_projects(
    db::V5Database& database, std::string_view data_space_id, bool include_archived) {
    std::string sql = std::string(kProjectSelect) + " ";
    // Either mark hides a project: the case may be archived or its workspace. With
    // include_archived neither is looked at.
    if (!include_archived) sql += "AND case_file.archived_at IS NULL AND workspace.archived_at IS NULL";
    // The id decides between projects with the same update time, so repeated calls give the same
    // order.
    sql += " ORDER BY case_file.updated_at DESC, case_file.id";
    auto conn = database.acquire();
    if (!conn) return persistence_failed();
    auto st = (*conn)->query(sql, data_space_id);
    if (!st) return persistence_failed();
    std::vector<DiligenceProjectView> out;
    while (true) {
        auto row = st->step();
        // A failure halfway gives up the rows already read; a caller does not receive a shortened
        // list as if it were complete.
        if (!row) return persistence_failed();
        if (!*row) break;
        out.push_back(decode_view(*st));
    }
    return out;
}

namespace {

// Transaction 1: the case, its revision, profile, root, workspace and
// checklist.
std::expected<void, E> register_project(db::V5Database& database, std::string_view space, std::string_view principal,
                                        const std::string& project_id, const std::string& root_id,
                                        const std::string& now, const std::string& target,
                                        const std::optional<std::string>& deal_type,
                                        const std::optional<std::string>& base_date, const std::string& display_path,
                                        const CheckedFolder& folder) {
    // Each early return below leaves without a commit, so a creation refused at the folder leaves
    // no case behind although the case row was inserted before it.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return persistence_failed();
    auto& conn = txn->conn();
    // ?5 stands for both times, so a new project has equal created_at and updated_at. The two
    // 'diligence' values and the NULL classification are what kProjectSelect filters on; another
    // value here would hide the project from lookup and list.
    if (auto w = conn.execute(
            "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
            "created_by_principal_id, archived_at, created_at, updated_at) VALUES (?1, ?2, ?3, 'diligence', "
            "'diligence', NULL, ?4, NULL, ?5, ?5)",
            project_id, space, target, principal, now);
        !w)
        return persistence_failed();
    // The counter starts at 1, so the first archive or edit of a new project has to expect
    // revision 1.
    if (auto w = conn.execute("INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, "
                              "updated_at) VALUES (?1, ?2, 1, ?3)",
                              project_id, space, now);
        !w)
        return persistence_failed();
    if (auto op = case_domain::record_domain_operation(conn, space, project_id, principal, "diligence_project_created",
                                                       now, 0, 1);
        !op)
        return persistence_failed();
    // The path as typed is kept for display, while the canonical path and the identity describe
    // the folder itself. "room/" is therefore shown with its slash although the canonical path has
    // none.
    auto root = case_domain::reserve_material_root(conn, project_id, root_id,
                                                   {std::filesystem::path(display_path),
                                                    std::filesystem::path(folder.canonical_path), folder.file_identity});
    // A folder that another case holds gets its own answer, since choosing another folder settles
    // it. Other errors of the reservation are reported as a failed write.
    if (!root) {
        if (root.error().kind == case_domain::MaterialRootError::Kind::Conflict)
            return std::unexpected(E::material_root_conflict);
        return persistence_failed();
    }
    // Target, deal type and base date come from the input. The summary and the review focus start
    // as NULL, and the profile begins with a revision of 1, equal to that of the case.
    if (auto w = conn.execute(
            "INSERT INTO diligence_profile (case_id, data_space_id, target_name, deal_type, base_date, ts_summary, "
            "review_focus, revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, 1, ?6, ?6)",
            project_id, space, target, deal_type, base_date, now);
        !w)
        return persistence_failed();
    // An id that is no UUID ends the creation here, before the workspace is made and before the
    // commit.
    if (!core::is_uuid(space) || !core::is_uuid(principal) || !core::is_uuid(project_id))
        return persistence_failed();
    // The workspace takes the trimmed target name as its title, the same text as the case title
    // and the profile.
    auto workspace = workbench::create_workbench_workspace(conn, target, space, principal,
                                                           workbench::WorkspaceScope::for_case(project_id));
    if (!workspace) return persistence_failed();
    if (auto seeded = diligence::ensure_first_diligence_round(conn, space, project_id); !seeded)
        return persistence_failed();
    // From this commit on the project exists by itself, whatever becomes of the inventory and the
    // index job.
    if (auto c = txn->commit(); !c) return persistence_failed();
    return {};
}

}  // namespace

// The first inventory and the queued index job of a registered project;
// also what a rescan runs when a project has no index job yet.
std::expected<void, DiligenceError> queue_first_material_index(db::V5Database& database, std::string_view space,
                                                               const DiligenceProjectView& view) {
    // The folder is read before the transaction opens, so a slow walk over many files does not
    // hold the database's write lock.
    auto observation = materials::observe_material_root(
        {view.material_root_id, std::filesystem::path(view.material_path), 0}, {}, {});
    // Made here because two separate steps need it: the task row is written in the transaction
    // below, and the job that refers to it is queued afterwards.
    const std::string task_id = core::new_uuid_v4();
    std::int64_t generation = observation.scan_generation;
    {
        // The inner block ends this transaction before queue_material_index_job begins its own.
        // SQLite lets one connection write at a time, so the two must not overlap.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return persistence_failed();
        materials::InventoryRevisionInput input;
        input.revision_id = core::new_uuid_v4();
        input.data_space_id = std::string(space);
        input.case_file_id = view.project_id;
        input.material_root_id = view.material_root_id;
        input.scan_generation = observation.scan_generation;
        input.items = observation.items;
        // Only the codes of the warnings go into the inventory revision; their other contents are
        // not copied.
        for (const auto& w : observation.warnings) input.warning_codes.push_back(w.code);
        input.completeness = materials::observed_completeness(observation);
        auto sealed = materials::seal_inventory_revision(txn->conn(), input);
        if (!sealed) return persistence_failed();
        // The generation of the sealed revision replaces the observed one, so that the job is
        // queued for the inventory that was really stored.
        generation = sealed->scan_generation;
        auto projected = materials::record_prelink_material_observation(txn->conn(), *sealed);
        if (!projected) return persistence_failed();
        // A name this system cannot address as a relative path is left out,
        // and said so: the lawyer would otherwise never learn of it.
        for (const auto& ref : projected->skipped_refs) {
            // Starts as the bare reference, so the log line still names something when no sealed
            // item matches it. Otherwise the item's path takes its place.
            std::string path = ref;
            for (const auto& item : sealed->items)
                if (item.inventory_ref == ref) path = item.display_relative_path;
            base::append_diagnostic_log_line(
                fmt::format("[diligence-project] material left out of the index: {}", path));
        }
        // The groups left out by import rules are stored in the same transaction as the inventory,
        // so neither is committed without the other.
        if (auto e = material_rescan::persist_import_rule_exclusions(txn->conn(), space, view.material_root_id,
                                                                     observation.pre_exclusion_groups);
            !e)
            return persistence_failed();
        agent_store::NewAgentTask task;
        task.id = task_id;
        task.data_space_id = std::string(space);
        task.title = "尽调材料索引：" + view.target_name;
        if (auto t = agent_store::create_agent_task(txn->conn(), task); !t) return persistence_failed();
        // If queueing the job fails after this commit, the inventory and the task stay and the
        // project is left without an index job.
        if (auto c = txn->commit(); !c) return persistence_failed();
    }

    auto job = queue_material_index_job(database, space, view.project_id, view.material_root_id, generation,
                                        task_id, false);
    if (!job) return std::unexpected(job.error());
    return {};
}

// Works in three steps: freeze the skill set, commit a capability snapshot, insert the job. The
// job refers to both snapshots by id, so they come first, and a refusal in the last step leaves
// the capability snapshot behind without a job. Returns the id of the new job.
std::expected<std::string, DiligenceError> queue_material_index_job(db::V5Database& database, std::string_view space,
                                                                    std::string_view project_id,
                                                                    std::string_view material_root_id,
                                                                    std::int64_t scan_generation,
                                                                    std::string_view agent_task_id,
                                                                    bool refuse_beside_active_job) {
    auto skills = skills::freeze_skill_set_snapshot(database.pool(), space);
    if (!skills) return persistence_failed();
    agent_store::ModelCapabilitySnapshot capability;
    // Provider, model and window of 1 repeat what deterministic_index_catalog_model puts into the
    // job's model. Text is the one capability switched on.
    capability.provider_id = std::string(kHostProvider);
    capability.model_id = std::string(kIndexModel);
    capability.supports_text = true;
    capability.supports_images = false;
    capability.supports_tools = false;
    capability.supports_strict_schema = false;
    capability.image_capability = agent_store::ImageCapability::unsupported;
    capability.context_window_tokens = 1;
    // A fresh id for each call, so a snapshot belongs to one job and is not shared with an earlier
    // round.
    const std::string snapshot_id = "diligence-index-" + core::new_uuid_v4();
    auto snapshot = agent_store::build_capability_snapshot(snapshot_id, std::string(space), {}, capability);
    if (!snapshot) return persistence_failed();
    {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return persistence_failed();
        if (auto s = agent_store::ensure_capability_snapshot(txn->conn(), *snapshot); !s)
            return persistence_failed();
        if (auto c = txn->commit(); !c) return persistence_failed();
    }
    // Built before the job's transaction opens, so a refused model costs no write lock.
    auto model = deterministic_index_catalog_model(kHostProvider, kIndexModel);
    if (!model) return persistence_failed();

    analysis_jobs::NewAnalysisJob job;
    job.id = core::new_uuid_v4();
    job.data_space_id = std::string(space);
    job.agent_task_id = std::string(agent_task_id);
    job.owner_kind = "case_file";
    job.owner_id = std::string(project_id);
    job.material_root_id = std::string(material_root_id);
    job.goal = std::string(kIndexGoal);
    job.skill_set_snapshot_id = skills->id;
    job.scan_generation = scan_generation;
    job.capability_snapshot_id = snapshot_id;
    job.model = *model;
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return persistence_failed();
    if (refuse_beside_active_job) {
        // Checked again under the write lock: two rescans that both found no
        // active job before must not queue two.
        auto active = count_active_index_jobs(txn->conn(), space, project_id);
        if (!active) return std::unexpected(active.error());
        // Returning here leaves the transaction without a job; the caller sees
        // active_material_job, just as if it had found the active job beforehand.
        if (*active > 0) return std::unexpected(E::active_material_job);
    }
    if (auto j = analysis_jobs::insert_analysis_job(txn->conn(), job); !j) return persistence_failed();
    if (auto c = txn->commit(); !c) return persistence_failed();
    return job.id;
}

// Takes the caller's connection and opens no transaction, so queue_material_index_job can count
// under the write lock it already holds. Queued and running jobs count; a paused or finished job
// does not stand in the way.
std::expected<std::int64_t, DiligenceError> count_active_index_jobs(db::Connection& conn, std::string_view space,
                                                                    std::string_view project_id) {
    auto st = conn.query(
        "SELECT COUNT(*) FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' AND owner_id = ?2 "
        "AND goal = 'diligence_material_index_v1' AND state IN ('queued', 'running')",
        space, project_id);
    if (!st) return std::unexpected(E::persistence_failed);
    auto row = st->step();
    // COUNT always gives a row, so a missing one is treated as a database failure and not as zero
    // jobs.
    if (!row || !*row) return std::unexpected(E::persistence_failed);
    return st->column_int64(0);
}

// The checks come first and write nothing; then the registration commits, and the inventory and
// the job follow in transactions of their own. An error after the registration is returned
// although the project already exists and is listed; a rescan can then start its index round.
std::expected<DiligenceProjectView, DiligenceError> create_diligence_project(
    db::V5Database& database, std::string_view space, std::string_view principal,
    const CreateDiligenceProjectInput& input, const CreateDiligenceProjectHooks& hooks) {
    if (auto p = principal_in_data_space(database, space, principal); !p) return std::unexpected(p.error());
    auto target = require_trimmed_text(input.target_name);
    if (!target) return std::unexpected(target.error());
    auto deal_type = optional_trimmed_text(input.deal_type);
    if (!deal_type) return std::unexpected(deal_type.error());
    auto base_date = optional_trimmed_text(input.base_date);
    if (!base_date) return std::unexpected(base_date.error());
    auto folder = check_folder(input.material_path);
    if (!folder) return std::unexpected(folder.error());

    const std::string project_id = core::new_uuid_v4();
    const std::string root_id = core::new_uuid_v4();
    const std::string now = core::now_rfc3339();
    if (auto r = register_project(database, space, principal, project_id, root_id, now, *target, *deal_type,
                                  *base_date, input.material_path, *folder);
        !r)
        return std::unexpected(r.error());
    // Runs after the registration has been committed and before the inventory, the one point where
    // an interruption leaves a project without a scan.
    if (hooks.after_register) hooks.after_register();
    // Read back from the database because the workspace id was chosen inside the registration, and
    // the index step needs the canonical path and the root id.
    auto view = load_diligence_project(database, space, project_id);
    if (!view) return std::unexpected(view.error());
    if (auto q = queue_first_material_index(database, space, *view); !q) return std::unexpected(q.error());
    return view;
}

// Archives the workspace and the case in one transaction, guarded by the revision the caller last
// saw. The id is compared as given: a padded one matches no row and ends as not_found, not as
// invalid_input.
std::expected<DiligenceProjectView, DiligenceError> archive_diligence_project(db::V5Database& database,
                                                                              std::string_view space,
                                                                              std::string_view principal,
                                                                              std::string_view project_id,
                                                                              std::int64_t expected_revision) {
    if (auto p = principal_in_data_space(database, space, principal); !p) return std::unexpected(p.error());
    {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return persistence_failed();
        auto& conn = txn->conn();
        std::string id, workspace_id;
        std::int64_t current = 0, workspace_revision = 0;
        bool archived = false;
        {
            // Does not join the profile or the material root, so a project that lost its profile
            // can still be archived although lookup and list no longer show it.
            auto st = conn.query(
                "SELECT case_file.id, revision.current_revision, case_file.archived_at, workspace.id, "
                "workspace.revision FROM case_files AS case_file "
                "JOIN case_domain_revisions AS revision ON revision.case_file_id = case_file.id "
                "AND revision.data_space_id = case_file.data_space_id "
                "JOIN workbench_workspaces AS workspace ON workspace.scope_kind = 'case' "
                "AND workspace.case_id = case_file.id AND workspace.data_space_id = case_file.data_space_id "
                "WHERE case_file.id = ?1 AND case_file.data_space_id = ?2 AND case_file.matter_kind = 'diligence' "
                "AND case_file.scenario = 'diligence' AND case_file.primary_classification IS NULL LIMIT 1",
                project_id, space);
            if (!st) return persistence_failed();
            auto row = st->step();
            if (!row) return persistence_failed();
            if (!*row) return std::unexpected(E::not_found);
            id = st->column_text(0);
            current = st->column_int64(1);
            archived = !st->column_is_null(2);
            workspace_id = st->column_text(3);
            workspace_revision = st->column_int64(4);
        }
        if (!core::is_uuid(workspace_id)) return persistence_failed();
        // Comes before the revision check, so a second archive is answered with state_conflict
        // even when the caller passes the current revision.
        if (archived) return std::unexpected(E::state_conflict);
        // A new project stands at 1: expecting 0 is refused as stale, expecting 1 goes on and
        // leaves the case at 2.
        if (current != expected_revision) return std::unexpected(E::stale_revision);
        // The workspace has a revision of its own. It was read in this same transaction, so no
        // other writer can have moved it in between.
        if (auto a = workbench::archive_workbench_workspace(conn, workspace_id, workspace_revision); !a)
            return persistence_failed();
        const std::string now = core::now_rfc3339();
        if (auto adv = case_domain::advance_case_domain_revision(conn, space, id, principal,
                                                                 "diligence_project_archived", now, expected_revision);
            !adv)
            return std::unexpected(E::stale_revision);
        // One time goes into both columns, so archived_at and updated_at of an archived project
        // are equal. The condition on archived_at keeps an earlier archive time from being
        // overwritten.
        if (auto w = conn.execute("UPDATE case_files SET archived_at = ?1, updated_at = ?1 WHERE id = ?2 AND "
                                  "data_space_id = ?3 AND matter_kind = 'diligence' AND archived_at IS NULL",
                                  now, id, space);
            !w)
            return persistence_failed();
        if (auto c = txn->commit(); !c) return persistence_failed();
    }
    // Goes through the full lookup, which needs the profile. For a project without one the archive
    // is already committed when this answers not_found.
    return load_diligence_project(database, space, project_id);
}

}  // namespace qm::diligence_projects
