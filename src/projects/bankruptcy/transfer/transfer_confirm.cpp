/*
 * Carries out a project transfer that the user has previewed, and builds the JSON form and digest
 * of a plan that tie the confirmation to that preview. Confirming reloads the target, plans again
 * from current data and goes on only if the new digest equals the previewed one. It then either
 * takes one Feishu row over into the local data, or publishes the rows and after them the
 * attachments. New rows go through the team push and are compared afterwards; changed rows are
 * written under a journalled intent and count as done only when a read back matches. Failed keys
 * are collected along the way so that dependent rows and files are held back.
 */
#include "projects/bankruptcy/transfer/transfer_confirm.h"

#include <fstream>
#include <set>
#include <shared_mutex>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/core/local.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/transfer/sync_records.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/transfer/team_push.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "projects/bankruptcy/transfer/transfer_pull.h"
#include "projects/bankruptcy/transfer/transfer_upload.h"
#include "projects/bankruptcy/core/write_pipeline.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kReadBack = "已回读核对本条记录。";

// A missing value becomes null instead of leaving the key out, so the plan JSON keeps the same
// shape.
Json opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The column description is part of the plan digest, so a changed type, option list or link target
// between preview and confirmation forces a new preview. An unset multiple flag counts as false
// and makes no difference.
Json columns_json(const PushFieldMap& cols) {
    Json out = Json::object();
    for (const auto& [name, c] : cols) {
        Json spec = Json::object();
        spec["id"] = c.id;
        spec["kind"] = c.field_type;
        spec["link_table"] = opt(c.link_table);
        spec["options"] = c.options;
        spec["multiple"] = c.multiple.value_or(false);
        out[name] = std::move(spec);
    }
    return out;
}

Json item(const std::string& key, bool success, const std::string& message) {
    Json out = Json::object();
    out["key"] = key;
    out["status"] = success ? "success" : "needs_attention";
    out["message"] = message;
    return out;
}

// The stage and the full table map count too, so a table that was rebuilt under the same base
// token also invalidates the preview.
bool same_base(const BaseTarget& a, const BaseTarget& b) {
    return a.base_token == b.base_token && a.account_fingerprint == b.account_fingerprint &&
           a.table_ids == b.table_ids && a.stage == b.stage && a.project_id == b.project_id;
}

// Holds references only, so it must not outlive the locals of the confirming function.
struct RowContext {
    db::Pool& pool;
    const std::string& installation_id;
    const FeishuCliContext& cli;
    const BaseTarget& target;
};

// Creates the record through push_team_item, then applies a stricter test. That function also
// succeeds for an existing link or an adopted record with other content, so the record is read
// back here and compared with the planned row.
std::expected<void, std::string> create_row(const RowContext& c, const PlannedRow& planned) {
    const PushItem& row = planned.row;
    // Here at() throws if the row's table is missing, so planned rows must belong to tables the
    // target has.
    const std::string& table_id = c.target.table_ids.at(std::string(row.table_key));
    // A new record has nothing to clear.
    PushItem pushed = row;
    // Works on the copy; the full row, nulls included, is used for the comparison further down.
    std::erase_if(pushed.fields, [](const auto& cell) { return cell.second.is_null(); });
    if (auto done = push_team_item(c.pool, c.installation_id, c.cli, c.target, pushed, planned.cols); !done)
        return std::unexpected(done.error());
    // The push returns a sentence and not an id, so the record id is taken from the link it has
    // just stored.
    auto record_id = read_sync_link(c.pool, c.installation_id, c.target, row.entity, row.local_id);
    if (!record_id) return std::unexpected(record_id.error());
    if (!*record_id) return fail("新记录对应关系未保存。");
    auto read = read_back_by_board_id(c.cli, c.target, table_id, row.local_id, planned.cols, *record_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return fail("新记录暂不可读。");
    auto cells = map_row_team_cells(c.pool, c.installation_id, row, planned.cols, c.target, true);
    if (!cells) return std::unexpected(cells.error());
    // The link remains when the content differs. The row is reported as needing attention, and a
    // new preview can then treat the record as known.
    if (!remote_matches_cells(**read, *cells, planned.cols))
        return fail("已找到并关联飞书记录，但与本机内容有差异，请重新预览核对。");
    return {};
}

// Overwrites a record only while it is still the one the user saw. The order is fixed: compare
// with the preview, store the intent, send, mark as unknown, read back, store the baseline, mark
// as success. Stopping at any point leaves a journal status that does not claim more than is
// known.
std::expected<void, std::string> update_row(const RowContext& c, const PlannedRow& planned) {
    const PushItem& row = planned.row;
    const std::string key = transfer_item_key(row);
    if (auto same = ensure_local_revision(c.pool, c.installation_id, row); !same) return same;
    const std::string& table_id = c.target.table_ids.at(std::string(row.table_key));
    if (!planned.before) return fail("发布前的飞书记录缺失。");
    const Json rid = planned.before->is_object() ? planned.before->value("record_id", Json()) : Json();
    if (!rid.is_string()) return fail("飞书记录ID无效。");
    const std::string record_id = rid.get<std::string>();
    auto now = read_back_by_board_id(c.cli, c.target, table_id, row.local_id, planned.cols, record_id);
    if (!now) return std::unexpected(now.error());
    if (!*now) return fail("原记录暂不可读。");
    auto hash_now = remote_record_hash(**now);
    auto hash_before = remote_record_hash(*planned.before);
    if (!hash_now) return std::unexpected(hash_now.error());
    if (!hash_before) return std::unexpected(hash_before.error());
    // Compares the whole record and not just the planned columns, so an edit made in Feishu after
    // planning stops the update even if it touched another field.
    if (*hash_now != *hash_before) return fail("飞书记录已被修改，已停止覆盖，请重新准备。");
    auto cells = map_row_team_cells(c.pool, c.installation_id, row, planned.cols, c.target, true);
    if (!cells) return std::unexpected(cells.error());
    // The record already holds the wanted values, so nothing is journalled or sent.
    if (remote_matches_cells(**now, *cells, planned.cols)) return {};

    std::vector<std::string> keys;
    for (const auto& [name, value] : *cells) keys.push_back(name);
    Json sent = Json::object();
    for (const auto& [name, value] : *cells) sent[name] = value;
    auto digest = remote_keys_digest(keys, sent, planned.cols);
    if (!digest) return std::unexpected(digest.error());
    // Describes the wanted state of all mapped cells, not just the changed ones. If a row has a
    // name and a status and only the status differs, the digest covers both while the request
    // carries the status alone.
    const std::string expected = Json{{"keys", keys}, {"digest", *digest}}.dump();
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    TeamCells changes;
    for (const auto& [name, value] : *cells) {
        auto column = planned.cols.find(name);
        if (column == planned.cols.end()) continue;
        const bool held = (*now)->contains(name);
        // Normalised values are compared, so a mere difference in form causes no write. A cell
        // absent from the record counts as null, which means clearing an already empty cell is no
        // change.
        if (normalize_transfer_cell(value, column->second) !=
            normalize_transfer_cell(held ? (**now)[name] : Json(), column->second))
            changes[name] = value;
    }
    auto write = build_team_write_cells(changes, planned.cols);
    if (!write) return std::unexpected(write.error());
    {
        Json fields = Json::object();
        for (const auto& [id, value] : *write) fields[id] = value;
        // The request maps the record id to its new cells, so columns that are not listed are left
        // out of the update.
        Json body = {{"update_records", {{record_id, std::move(fields)}}}};
        std::ofstream out(folder->path() / "update.json", std::ios::binary | std::ios::trunc);
        out << body.dump();
        if (!out.flush()) return fail("无法准备项目更新。");
    }
    // Checked a second time because the Feishu read and the preparation took time; an outdated row
    // must not get as far as the journal.
    if (auto same = ensure_local_revision(c.pool, c.installation_id, row); !same) return same;
    // Has to be stored before the command starts, otherwise an interrupted update would leave no
    // trace of what was attempted.
    if (auto opened = record_transfer_intent(c.pool, c.target, key, expected); !opened) return opened;
    FeishuOperation o;
    o.kind = FeishuOperation::Kind::UpdateRecords;
    o.base_token = c.target.base_token;
    o.table_id = table_id;
    o.json = "@update.json";
    const FeishuWriteOutcome outcome = execute_feishu_write(c.cli, folder->path(), o);
    // Only when the command never started is it certain that Feishu received nothing, so this is
    // the one case recorded as not_sent.
    if (!outcome.launched) {
        if (auto ok = set_transfer_operation_status(c.pool, c.target, key, "not_sent"); !ok) return ok;
        return fail("本条更新尚未发送，可重新准备。");
    }
    // The command's own answer is not used, whether good or bad. The status stays unknown until
    // the read back proves the result.
    if (auto ok = set_transfer_operation_status(c.pool, c.target, key, "unknown"); !ok) return ok;
    auto back = read_back_by_board_id(c.cli, c.target, table_id, row.local_id, planned.cols, record_id);
    if (!back) return std::unexpected(back.error());
    if (!*back || !remote_matches_cells(**back, *cells, planned.cols))
        return fail("更新结果待核对，请稍后重新预览回读；不会直接重复发送。");
    // The baseline is saved before the status turns to success. If saving fails, the operation
    // stays unknown and is not marked as finished without its baseline.
    if (auto ok = record_transfer_baseline(c.pool, c.target, std::string(row.entity), row.local_id, row.revision,
                                           **back);
        !ok)
        return ok;
    return set_transfer_operation_status(c.pool, c.target, key, "success");
}

}  // namespace

// Whatever is written here enters the digest, so adding or dropping a key changes what makes a
// confirmation fail. The remote record from before, the local revisions and the file details are
// included for that reason.
Json transfer_plan_json(const TransferPlan& plan) {
    Json rows = Json::array();
    for (const PlannedRow& r : plan.rows) {
        Json row = Json::object();
        row["entity"] = r.row.entity;
        row["table_key"] = r.row.table_key;
        row["id"] = r.row.local_id;
        row["revision"] = r.row.revision;
        row["project"] = opt(r.row.project_id);
        row["task"] = opt(r.row.task_id);
        Json fields = Json::object();
        for (const auto& [name, value] : r.row.fields) fields[name] = value;
        row["fields"] = std::move(fields);
        row["attachment_state"] = r.row.attachment_state;
        Json planned = Json::object();
        planned["row"] = std::move(row);
        planned["cols"] = columns_json(r.cols);
        planned["before"] = r.before ? *r.before : Json();
        planned["action"] = r.action;
        planned["issue"] = opt(r.issue);
        rows.push_back(std::move(planned));
    }
    Json files = Json::array();
    for (const PlannedFile& f : plan.files) {
        Json file = Json::object();
        file["file"] = selected_file_json(f.file);
        file["case_id"] = f.case_id;
        file["project_revision"] = f.project_revision;
        file["entity"] = f.entity;
        file["local_id"] = f.local_id;
        file["table"] = f.table;
        file["field_name"] = f.field_name;
        file["create_field"] = f.create_field;
        files.push_back(std::move(file));
    }
    Json out = Json::object();
    out["target_fingerprint"] = plan.target_fingerprint;
    out["rows"] = std::move(rows);
    out["files"] = std::move(files);
    out["root"] = plan.root ? Json(plan.root->string()) : Json();
    return out;
}

// Preview and confirmation must both use this function, since the two digests are comparable only
// when built from the same JSON.
std::expected<std::string, std::string> transfer_plan_digest(const TransferPlan& plan) {
    auto digest = json_value_digest(transfer_plan_json(plan));
    if (!digest) return fail("无法计算发布清单摘要。");
    return *digest;
}

// Errors before the first row are returned as a whole; after that, failures of single rows and
// files become entries in the item list.
std::expected<Json, std::string> confirm_project_transfer(db::V5Database& database, const CliLocator& locate,
                                                          const std::string& installation_id,
                                                          const TransferConfirmInput& input,
                                                          const core::Clock& clock) {
    db::Pool& pool = database.pool();
    // A change of the project's case link waits until the confirmation ends.
    std::shared_lock link(project_link_lock());
    // The switch is read again before each row and each file, so turning the feature off stops the
    // rest of a running transfer. What was already written stays.
    if (auto on = require_team_transfer_enabled(pool, installation_id); !on) return std::unexpected(on.error());
    auto entry = take_transfer_preview(input.confirmation_id);
    if (!entry) return fail("预览已失效或已使用，请重新准备。");
    // Age is measured on the steady clock, so changing the system time does not extend a preview.
    // One that is exactly as old as the limit is still accepted.
    if (entry->installation_id != installation_id ||
        clock.steady_now() - entry->created > std::chrono::seconds(kTransferPreviewSeconds))
        return fail("预览已过期，请重新准备。");
    auto located = locate();
    if (!located) return std::unexpected(located.error());
    auto loaded = load_scoped_target(pool, installation_id, entry->input.project_id, *located);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return fail("项目连接已移除。");
    const BaseTarget target = **loaded;
    if (!same_base(target, entry->target)) return fail("项目飞书表或账号已变化，请重新准备。");
    // Dereferences project_id, so the loaded target must be one that belongs to a project. The
    // scope limits the client to this account, project and base.
    const ProjectBaseWriteScope publishing{target.account_fingerprint, *target.project_id, target.base_token, true};
    const FeishuCliContext cli = bind_write_scope(*located, pool, installation_id, publishing);
    // The fresh plan is the one carried out below; the stored plan serves only for the digest
    // comparison.
    auto plan = plan_project_transfer(database, installation_id, cli, target, entry->input);
    if (!plan) return std::unexpected(plan.error());
    auto digest_now = transfer_plan_digest(*plan);
    if (!digest_now) return std::unexpected(digest_now.error());
    auto digest_then = transfer_plan_digest(entry->plan);
    if (!digest_then) return std::unexpected(digest_then.error());
    if (*digest_now != *digest_then) return fail("文件、数据、人员或飞书内容已变化，请重新准备并确认。");

    // Takes the opposite direction for a single row: Feishu's content replaces the local one. The
    // function returns right after it, so no row or attachment is published in the same
    // confirmation.
    if (input.accept_remote_key) {
        const PlannedRow* chosen = nullptr;
        // The first match wins. The pointer refers into plan->rows, which must not be modified
        // while it is in use.
        for (const PlannedRow& r : plan->rows)
            if (!chosen && transfer_item_key(r.row) == *input.accept_remote_key) chosen = &r;
        if (chosen == nullptr) return fail("预览中找不到这条记录，请重新准备。");
        if (auto same = ensure_target_current(pool, installation_id, cli, target); !same)
            return std::unexpected(same.error());
        if (auto taken = import_remote_row(pool, installation_id, target, *chosen); !taken)
            return std::unexpected(taken.error());
        return Json{{"items", Json::array({item(*input.accept_remote_key, true, "已按飞书内容更新本机记录。")})}};
    }

    const RowContext context{pool, installation_id, cli, target};
    const TransferScope scope{pool, installation_id, cli, target};
    Json items = Json::array();
    std::set<std::string> failed;
    for (const PlannedRow& r : plan->rows) {
        if (auto on = require_team_transfer_enabled(pool, installation_id); !on) return std::unexpected(on.error());
        const std::string key = transfer_item_key(r.row);
        // Looks only at rows handled earlier in this loop, so the plan has to list projects before
        // tasks and tasks before their items.
        const bool parent_failed = (r.row.project_id && failed.contains("project:" + *r.row.project_id)) ||
                                   (r.row.task_id && failed.contains("task:" + *r.row.task_id));
        // Starts out as success, which is what an unchanged row keeps, since no branch below
        // applies to it.
        std::expected<void, std::string> done;
        // An issue takes precedence over a failed parent, and both come before any sending.
        // Actions other than create and unchanged are treated as updates.
        if (r.issue) done = fail(transfer_issue_label(*r.issue));
        else if (parent_failed) done = fail("上级项目或任务未成功，本条未发送。");
        else if (r.action == "create") done = create_row(context, r);
        else if (r.action != "unchanged") done = update_row(context, r);
        std::string message = done ? std::string(kReadBack) : done.error();
        const Json view = transfer_record_view(r);
        if (view["warning"].is_string()) message += " " + view["warning"].get<std::string>();
        // A row stopped because Feishu has changed is reported but not counted as failed, unless
        // its parent failed. For example, a project with remoteChanged needs attention, yet its
        // tasks and files are still sent; a project whose create failed blocks them.
        if (!done && !(r.issue == "remoteChanged" && !parent_failed)) failed.insert(key);
        items.push_back(item(key, done.has_value(), message));
    }
    // Attachments come after all rows, because the record they belong to has to be settled first.
    for (const PlannedFile& f : plan->files) {
        if (auto on = require_team_transfer_enabled(pool, installation_id); !on) return std::unexpected(on.error());
        const std::string key = "file:" + f.file.relative_path;
        // Builds the same entity:id key that the row loop put into the failed set, so a file is
        // skipped exactly when its own record failed.
        if (failed.contains(f.entity + ":" + f.local_id)) {
            items.push_back(item(key, false, "所属记录未成功，附件尚未发送。"));
            continue;
        }
        // A missing root affects all files alike, so it ends the call instead of producing one
        // entry per file.
        if (!plan->root) return fail("材料目录不可用。");
        auto uploaded = upload_transfer_attachment(database, scope, f, *plan->root);
        // A failed upload is listed and the loop goes on, since files do not depend on one
        // another.
        items.push_back(uploaded ? item(key, true, "附件已上传并下载核验一致。") : item(key, false, uploaded.error()));
    }
    // The result is returned only if the target is still the current one after all the work;
    // otherwise the caller gets the error in place of the list.
    if (auto same = ensure_target_current(pool, installation_id, cli, target); !same)
        return std::unexpected(same.error());
    return Json{{"items", std::move(items)}};
}

}  // namespace qm::bankruptcy
