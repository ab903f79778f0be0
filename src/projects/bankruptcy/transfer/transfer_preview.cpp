/*
 * Works out what publishing one local project to its Feishu Base would write, and holds that plan
 * until it is confirmed. A preview resolves the target and the command line tool, plans the rows
 * against the records read back, places the chosen files on those planned rows, and answers with
 * JSON. The finished plan is parked in a process-wide store, guarded by one mutex, under a fresh
 * id that can be taken once. Rows have to be planned before files, because a file is checked
 * against the planned row and its columns. An error string ends the whole plan, while a failed
 * read of one record becomes that row's issue.
 */
#include "projects/bankruptcy/transfer/transfer_preview.h"

#include <map>
#include <mutex>
#include <set>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/transfer/sync_records.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Keyed by confirmation id. Hold mu for any access to entries. The store lives in process memory,
// so a restart drops the open previews.
struct PreviewStore {
    std::mutex mu;
    std::map<std::string, PendingTransferPreview> entries;
};

// Built on the first call, which the language makes thread-safe for a local static. Locking the
// contents is left to the caller.
PreviewStore& preview_store() {
    static PreviewStore store;
    return store;
}

std::optional<std::string> table_of(const BaseTarget& target, const std::string& key) {
    auto it = target.table_ids.find(key);
    if (it == target.table_ids.end()) return std::nullopt;
    return it->second;
}

// The Base connected to view an existing Feishu project must not be written
// from here: only a project this installation published itself.
std::expected<void, std::string> require_own_project_record(db::Pool& pool, const std::string& installation_id,
                                                            const BaseTarget& target, const std::string& project_id) {
    // Stays empty both when the project has no binding row and when the remote id is NULL. Either
    // way the Base is not tied to an existing remote project and the check passes.
    std::optional<std::string> remote;
    {
        // The inner scope ends the use of this connection before read_sync_link goes to the same
        // pool, so one call does not hold a connection while asking for another.
        auto conn = pool.acquire();
        if (!conn) return fail("无法核对关联项目。");
        auto q = conn->get().query(
            "SELECT remote_project_id FROM bankruptcy_project_bases WHERE installation_id=? AND project_id=? AND "
            "account_fingerprint=?",
            installation_id, project_id, target.account_fingerprint);
        if (!q) return fail("无法核对关联项目。");
        auto row = q->step();
        if (!row) return fail("无法核对关联项目。");
        if (*row) remote = q->column_optional_text(0);
    }
    if (!remote) return {};
    auto own = read_sync_link(pool, installation_id, target, "project", project_id);
    if (!own) return std::unexpected(own.error());
    // A missing link is refused just like a different one: with a remote id on the binding, the
    // local link must exist and name that same record.
    if (!*own || **own != *remote)
        return fail("此连接用于查看已有飞书项目；为避免重复创建或覆盖团队记录，暂不从本机发布。请在原表办理，或给新项目单独建表。");
    return {};
}

// Reads the hash of the remote record as it stood at the last sync. An empty result means either
// no link row or a NULL hash, and a failed query is an error instead. The target must carry a
// project id, since it is dereferenced for the query.
std::expected<std::optional<std::string>, std::string> stored_baseline(db::Pool& pool, const BaseTarget& target,
                                                                       const PushItem& row) {
    auto conn = pool.acquire();
    if (!conn) return fail("无法核对远端版本。");
    auto q = conn->get().query(
        "SELECT last_remote_hash FROM bankruptcy_project_sync_links WHERE installation_id=? AND "
        "account_fingerprint=? AND base_token=? AND project_id=? AND entity=? AND local_id=?",
        target.installation_id, target.account_fingerprint, target.base_token, *target.project_id,
        std::string(row.entity), row.local_id);
    if (!q) return fail("无法核对远端版本。");
    auto step = q->step();
    if (!step) return fail("无法核对远端版本。");
    if (!*step) return std::optional<std::string>{};
    return q->column_optional_text(0);
}

// R1 to R12 for one row.
std::expected<PlannedRow, std::string> plan_row(db::Pool& pool, const std::string& installation_id,
                                                const FeishuCliContext& cli, const BaseTarget& target,
                                                const PushItem& row) {
    // A row starts as a create and leaves that state only once a stored link gives it a record id.
    PlannedRow planned{row, {}, std::nullopt, "create", std::nullopt};
    const auto table_id = table_of(target, std::string(row.table_key));
    if (!table_id) return fail("项目库缺少所需数据表；可继续查看，但请先核对写入模板。");
    // The folder object is kept in a local so that its path stays valid while the field map is
    // read.
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto cols = read_table_field_map(cli, target, *table_id, folder->path());
    if (!cols) return std::unexpected(cols.error());
    planned.cols = std::move(*cols);
    // Needs planned.cols filled first: the local values are mapped onto the columns the remote
    // table has now.
    auto cells = map_row_team_cells(pool, installation_id, row, planned.cols, target, false);
    if (!cells) return std::unexpected(cells.error());
    auto record_id = read_sync_link(pool, installation_id, target, row.entity, row.local_id);
    if (!record_id) return std::unexpected(record_id.error());
    auto read = read_back_by_board_id(cli, target, *table_id, row.local_id, planned.cols, *record_id);
    // A failed read does not abort the plan. The row is marked and the others are still planned,
    // and the log line carries a fixed error class without the row's content.
    if (!read) {
        base::append_diagnostic_log_line("[bankruptcy] project_transfer_row_read error_class=remote_read_failed");
        planned.issue = "unreadable";
    } else {
        planned.before = *read;
    }
    if (*record_id) planned.action = "update";
    // The steps below compare a linked record with its baseline, so a row without a link stops
    // here as a create, and an unreadable one stops with its issue.
    if (!*record_id || planned.issue) return planned;
    // The link names a record but the read found none. The action stays "update", and the issue is
    // what keeps the row from counting towards a confirmation.
    if (!planned.before) {
        planned.issue = "missingRemote";
        return planned;
    }
    // Has to run before stored_baseline. Closing an open update whose content did arrive also
    // moves the baseline, so a hash read earlier would report our own write as somebody else's
    // edit. A true result means the update is still open.
    auto waiting = settle_open_update(pool, target, std::string(row.entity), row.local_id, row.revision,
                                      *planned.before, planned.cols);
    if (!waiting) return std::unexpected(waiting.error());
    if (*waiting) planned.issue = "pending";
    auto baseline = stored_baseline(pool, target, row);
    if (!baseline) return std::unexpected(baseline.error());
    const bool holds = transfer_baseline_holds(*baseline, *planned.before);
    // Returns before the remoteChanged test, so an edit made in Feishu to a progress record raises
    // no issue. A "pending" set above is kept.
    if (row.entity == "progress") {
        // A progress record, once in the team table, is not rewritten.
        planned.action = "unchanged";
        return planned;
    }
    // Compares current remote values with local ones, independent of the baseline. If Feishu holds
    // 债权申报复核 and the local task is 债权申报审核, the action is "update"; if the baseline no longer holds
    // either, the row also gets "remoteChanged".
    planned.action = remote_matches_cells(*planned.before, *cells, planned.cols) ? "unchanged" : "update";
    // An issue already set wins, so a row with an open update reports "pending" rather than
    // "remoteChanged".
    if (!planned.issue && !holds) planned.issue = "remoteChanged";
    return planned;
}

// Gives an empty result for an unknown project, a deleted one, and one whose case_id is NULL.
// plan_files refuses all three with the same message.
std::expected<std::optional<std::string>, std::string> project_case_id(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const std::string& project_id) {
    auto conn = pool.acquire();
    if (!conn) return fail("无法核对材料所属案件。");
    auto q = conn->get().query(
        "SELECT case_id FROM bankruptcy_local_projects WHERE installation_id=? AND id=? AND deleted_at IS NULL",
        installation_id, project_id);
    if (!q) return fail("无法核对材料所属案件。");
    auto step = q->step();
    if (!step) return fail("无法核对材料所属案件。");
    if (!*step) return std::optional<std::string>{};
    return q->column_optional_text(0);
}

// Asks whether the progress record's files_json array holds exactly this relative path. The record
// must also be local and belong to the given project and case, so a wrong id answers false rather
// than failing.
std::expected<bool, std::string> progress_lists_file(db::Pool& pool, const std::string& installation_id,
                                                     const std::string& progress_id, const std::string& project_id,
                                                     const std::string& case_id, const std::string& relative_path) {
    auto conn = pool.acquire();
    if (!conn) return fail("无法核对办理成果来源。");
    auto q = conn->get().query(
        // json_each has an "id" column of its own, so the progress columns are named by their table.
        "SELECT EXISTS(SELECT 1 FROM bankruptcy_task_progress g,json_each(g.files_json) f WHERE g.installation_id=? "
        "AND g.id=? AND g.project_id=? AND g.source='local' AND g.case_id=? AND f.value=?)",
        installation_id, progress_id, project_id, case_id, relative_path);
    if (!q) return fail("无法核对办理成果来源。");
    auto step = q->step();
    // SELECT EXISTS yields one row holding 0 or 1, so having no row is treated as a failed query
    // and not as "not listed".
    if (!step || !*step) return fail("无法核对办理成果来源。");
    return q->column_int64(0) != 0;
}

// F1 to F9 over the chosen files.
std::expected<void, std::string> plan_files(db::V5Database& database, const std::string& installation_id,
                                            const BaseTarget& target, const TransferPreviewInput& input,
                                            TransferPlan& plan) {
    auto root = resolve_transfer_project_root(database, installation_id, input.project_id);
    if (!root) return std::unexpected(root.error());
    auto case_id = project_case_id(database.pool(), installation_id, input.project_id);
    if (!case_id) return std::unexpected(case_id.error());
    // Points into plan.rows. That stays valid because this function appends to plan.files and
    // never changes plan.rows.
    const PlannedRow* project = nullptr;
    for (const PlannedRow& r : plan.rows)
        if (r.row.entity == "project" && r.row.local_id == input.project_id) project = &r;
    if (project == nullptr || !*case_id) return fail("项目不存在。");
    std::set<std::pair<std::string, std::string>> names;  // (target, name)
    for (const TransferFileInput& f : input.files) {
        auto selected = select_transfer_file(*root, f.path);
        if (!selected) return std::unexpected(selected.error());
        const SelectedFile& file = selected->file;
        // Names must be unique per destination, not per folder: 清单.pdf and 子目录/清单.pdf both sent to
        // the project collide, while one name for the project and again for record g1 is accepted.
        // A single NUL character stands for the project, which keeps a missing progress id apart
        // from an empty one.
        if (!names.insert({f.progress_id.value_or(std::string(1, '\0')), file.name}).second)
            return fail("同一目标中有重复文件名，请分别选择。");
        // Filled in as a project file first; the progress branch below overrides the destination.
        // The revision stored is the project's in both cases, and the table is set once it has
        // been looked up.
        PlannedFile planned{file, **case_id, project->row.revision, "project", input.project_id, "", "项目材料", false};
        std::string table_key = "projects";
        if (!f.progress_id) {
            // Files under 产出/ are outputs of a progress record, so they are refused unless such a
            // record is named.
            if (file.relative_path.starts_with("产出/")) return fail("产出文件请选择对应的办理记录后上传。");
        } else {
            // Looks among the planned rows, which were already limited to this project, so a
            // record of another project is refused before the database is asked.
            const bool ours = std::any_of(plan.rows.begin(), plan.rows.end(), [&](const PlannedRow& r) {
                return r.row.entity == "progress" && r.row.local_id == *f.progress_id;
            });
            if (!ours) return fail("所选办理记录不属于当前项目。");
            auto listed = progress_lists_file(database.pool(), installation_id, *f.progress_id, input.project_id,
                                              **case_id, file.relative_path);
            if (!listed) return std::unexpected(listed.error());
            if (!*listed) return fail("只能给办理记录上传已在该次记录登记的成果文件。");
            planned.entity = "progress";
            planned.local_id = *f.progress_id;
            planned.field_name = "本次成果文件";
            table_key = "submissions";
        }
        const auto table_id = table_of(target, table_key);
        if (!table_id) return fail("项目库缺少附件目标表。");
        planned.table = *table_id;
        const PlannedRow* row = nullptr;
        for (const PlannedRow& r : plan.rows)
            if (r.row.entity == planned.entity && r.row.local_id == planned.local_id) row = &r;
        if (row == nullptr) return fail("附件目标记录不存在。");
        auto column = row->cols.find(planned.field_name);
        // An existing column must be of the attachment type. When it is missing, the plan notes
        // that the project table needs the column created, but a progress record is refused, since
        // its column is expected from the template.
        if (column != row->cols.end()) {
            if (column->second.field_type != "attachment") return fail("目标附件字段类型不符，未准备上传。");
        } else if (planned.entity == "project") {
            planned.create_field = true;
        } else {
            return fail("办理记录缺少成果附件列，请先核对模板。");
        }
        plan.files.push_back(std::move(planned));
    }
    plan.root = *root;
    return {};
}

Json file_view(const PlannedFile& f) {
    Json view = Json::object();
    view["relativePath"] = f.file.relative_path;
    view["name"] = f.file.name;
    view["size"] = f.file.size;
    view["sha256"] = f.file.sha256;
    view["destination"] = f.entity == "project" ? std::string("项目材料") : "办理记录 " + f.local_id;
    view["fieldCreation"] = f.create_field;
    return view;
}

}  // namespace

// Changes whenever the Base, the account, a table id or the project changes. A target without a
// project id contributes null, so the list keeps its four places.
std::expected<std::string, std::string> transfer_target_fingerprint(const BaseTarget& target) {
    Json tables = Json::object();
    for (const auto& [key, id] : target.table_ids) tables[key] = id;
    const Json list = Json::array(
        {target.base_token, target.account_fingerprint, tables, target.project_id ? Json(*target.project_id) : Json()});
    auto digest = json_value_digest(list);
    if (!digest) return fail("无法计算发布清单摘要。");
    return *digest;
}

// Runs the cheap refusals first, then reads the local snapshot, plans the rows and places the
// files. The first error drops the whole plan, so a caller gets a complete plan or none.
std::expected<TransferPlan, std::string> plan_project_transfer(db::V5Database& database,
                                                              const std::string& installation_id,
                                                              const FeishuCliContext& cli, const BaseTarget& target,
                                                              const TransferPreviewInput& input) {
    db::Pool& pool = database.pool();
    if (auto on = require_team_transfer_enabled(pool, installation_id); !on) return std::unexpected(on.error());
    if (auto same = ensure_target_current(pool, installation_id, cli, target); !same)
        return std::unexpected(same.error());
    if (target.stage != "ready") return fail("项目表尚未生成完成，请先继续生成。");
    if (auto own = require_own_project_record(pool, installation_id, target, input.project_id); !own)
        return std::unexpected(own.error());
    TransferPlan plan;
    auto fingerprint = transfer_target_fingerprint(target);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    plan.target_fingerprint = std::move(*fingerprint);
    auto loaded = load_push_snapshot(pool, installation_id, input.project_id);
    if (!loaded) return std::unexpected(loaded.error());
    std::vector<PushItem> rows;
    std::size_t projects = 0;
    for (PushItem& row : *loaded) {
        const bool own_row = row.entity == "project" && row.local_id == input.project_id;
        // The project row is recognised by its own local id; a row that is not it must carry the
        // requested project_id. The rest of the snapshot is skipped.
        if (!own_row && row.project_id != input.project_id) continue;
        projects += row.entity == "project" ? 1 : 0;
        rows.push_back(std::move(row));
    }
    // Zero means the project is absent from the snapshot. More than one is refused as well,
    // because the file step and the preview's title rely on a single project row.
    if (projects != 1) return fail("本机项目不存在或已删除。");
    // Sees the whole set of rows before the loop below starts its remote reads, so a refusal here
    // comes before that slow work.
    if (auto ok = prepare_transfer_fields(pool, installation_id, target, rows); !ok)
        return std::unexpected(ok.error());
    for (const PushItem& row : rows) {
        auto planned = plan_row(pool, installation_id, cli, target, row);
        if (!planned) return std::unexpected(planned.error());
        plan.rows.push_back(std::move(*planned));
    }
    // Needs the issues of all rows, so it runs after the loop. If a task's record is missing from
    // the table, the item and the progress record below it are marked here.
    mark_parent_unavailable(plan.rows);
    if (!input.files.empty()) {
        // Thirty files pass and thirty-one are refused. The message spells the number out, so
        // change it together with kTransferFilesPerPlan.
        if (input.files.size() > kTransferFilesPerPlan) return fail("一次最多选择30个文件。");
        if (auto ok = plan_files(database, installation_id, target, input, plan); !ok)
            return std::unexpected(ok.error());
    }
    // Checked a second time because the remote reads above take a while; a binding that changed
    // meanwhile would leave a plan made for the wrong target.
    if (auto same = ensure_target_current(pool, installation_id, cli, target); !same)
        return std::unexpected(same.error());
    return plan;
}

// Resolves the target twice over: first with the located tool to find the project's Base, then a
// tool context scoped to that target, which the planning uses. Nothing is stored unless planning
// and the answer's checks succeed.
std::expected<Json, std::string> project_transfer_preview(db::V5Database& database, const CliLocator& locate,
                                                          const std::string& installation_id,
                                                          const TransferPreviewInput& input,
                                                          const core::Clock& clock) {
    db::Pool& pool = database.pool();
    // The planner tests the switch too; testing it here refuses before the tool is even located.
    if (auto on = require_team_transfer_enabled(pool, installation_id); !on) return std::unexpected(on.error());
    auto located = locate();
    if (!located) return std::unexpected(located.error());
    auto target = load_scoped_target(pool, installation_id, input.project_id, *located);
    if (!target) return std::unexpected(target.error());
    if (!*target) return fail("请先关联或新建项目飞书表。");
    auto cli = scoped_cli_for_target(pool, installation_id, **target, locate);
    if (!cli) return std::unexpected(cli.error());
    auto plan = plan_project_transfer(database, installation_id, *cli, **target, input);
    if (!plan) return std::unexpected(plan.error());

    // Collected in a pass of its own, so a progress row finds its task's name wherever the two
    // stand in the plan.
    std::map<std::string, std::string> task_names;
    for (const PlannedRow& r : plan->rows)
        if (r.row.entity == "task") task_names[r.row.local_id] = transfer_record_view(r)["name"].get<std::string>();
    Json records = Json::array();
    std::optional<std::string> project_name;
    for (const PlannedRow& r : plan->rows) {
        Json view = transfer_record_view(r);
        if (r.row.entity == "project" && !project_name) project_name = view["name"].get<std::string>();
        // A progress record is shown under its task's name, such as 办理记录 · 债权申报审核. Without a task,
        // or with one outside the plan, it keeps the name the view gave it.
        if (r.row.entity == "progress" && r.row.task_id)
            if (auto task = task_names.find(*r.row.task_id); task != task_names.end())
                view["name"] = "办理记录 · " + task->second;
        records.push_back(std::move(view));
    }
    if (!project_name) return fail("项目不存在。");
    // One row without an issue that is not "unchanged" is enough. Failing that, a chosen file
    // counts if its destination row has no issue, so a file can be published to an otherwise
    // unchanged project.
    bool can_confirm = false;
    for (const PlannedRow& r : plan->rows) can_confirm = can_confirm || (!r.issue && r.action != "unchanged");
    if (!can_confirm)
        for (const PlannedFile& f : plan->files)
            for (const PlannedRow& r : plan->rows)
                can_confirm = can_confirm || (!r.issue && r.row.entity == f.entity && r.row.local_id == f.local_id);
    Json files = Json::array();
    for (const PlannedFile& f : plan->files) files.push_back(file_view(f));

    const std::string id = core::new_uuid_v4();
    {
        PreviewStore& store = preview_store();
        // Sweep, count and insert happen under one lock, so two previews at once cannot both take
        // the last place.
        std::lock_guard lock(store.mu);
        const auto now = clock.steady_now();
        // Ages are cut to whole seconds, so an entry is kept at 299 and dropped from 300. The
        // steady clock keeps changes of the wall clock out of it.
        std::erase_if(store.entries, [&](const auto& entry) {
            return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.created).count() >
                   kTransferPreviewSeconds - 1;
        });
        // Counted after the sweep, so expired previews take no place. With 20 live ones the next
        // is refused rather than pushing out an older one.
        if (store.entries.size() >= kTransferPreviewLimit) return fail("待确认预览过多，请关闭旧预览后重试。");
        // Keeps the target and the input beside the plan, so the confirmation has what it needs to
        // plan again.
        store.entries.emplace(id, PendingTransferPreview{installation_id, **target, input, *plan, now});
    }
    Json answer = Json::object();
    answer["confirmationId"] = id;
    answer["baseUrl"] = (*target)->base_url;
    answer["projectName"] = *project_name;
    answer["records"] = std::move(records);
    answer["files"] = std::move(files);
    answer["canConfirm"] = can_confirm;
    answer["expiresInSeconds"] = kTransferPreviewSeconds;
    return answer;
}

// Finding and erasing share one lock, so of two callers with the same id one gets the entry and
// the other an empty result. Expired entries are swept only when a new preview is stored, so a
// caller that cares about age must look at created.
std::optional<PendingTransferPreview> take_transfer_preview(const std::string& confirmation_id) {
    PreviewStore& store = preview_store();
    std::lock_guard lock(store.mu);
    auto it = store.entries.find(confirmation_id);
    if (it == store.entries.end()) return std::nullopt;
    PendingTransferPreview entry = std::move(it->second);
    store.entries.erase(it);
    return entry;
}

// Ids handed out earlier find nothing afterwards.
void clear_transfer_previews() {
    PreviewStore& store = preview_store();
    std::lock_guard lock(store.mu);
    store.entries.clear();
}

}  // namespace qm::bankruptcy
