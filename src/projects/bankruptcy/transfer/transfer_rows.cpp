/*
 * Turns local records into the cells a team table is to hold and compares them with what the table
 * holds now. prepare_transfer_fields comes first and completes the rows in place;
 * map_row_team_cells then adds the record ID and parent links, and runs build_team_write_cells as
 * a check while still answering cells by column name. In all of this a null cell means "empty the
 * team cell" and an absent cell means "leave it alone", so erasing a field and setting it to null
 * are different decisions. Comparisons use normalized cells on both sides.
 */
#include "projects/bankruptcy/transfer/transfer_rows.h"

#include <set>

#include "foundation/feishu_base/standard_template.h"
#include "projects/bankruptcy/transfer/sync_records.h"
#include "projects/bankruptcy/team_bases/team_members.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// std::unexpected converts to an expected of any value type, so one helper serves all the return
// types here.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kProjectOwners = "项目负责人";
constexpr std::string_view kProjectOwnersMissing = "项目负责人未绑定，发布后无法在卷宗台内审查";

// Cleared when the local row has no value, so an emptied field empties the
// team cell too.
const std::vector<std::string>& known_columns(std::string_view entity) {
    // The project owner column is left out on purpose of this list: a null there is refused on
    // writing, whereas 经办人 and 责任人 in the lists below may be emptied.
    static const std::vector<std::string> project = {"类型",         "当前阶段",       "项目说明",
                                                     "法院受理日期", "指定管理人日期", "发布破产受理公告日期",
                                                     "债权申报截止日", "一债会时间",   "程序终结日期"};
    static const std::vector<std::string> task = {"任务类别",     "任务要求",     "任务期限说明", "完成情况说明",
                                                  "任务开始日期", "计划完成日期", "实际完成日期", "经办人"};
    static const std::vector<std::string> item = {"事项说明", "下一步安排", "受阻原因", "跟进时间", "责任人"};
    // Static like the others, since a reference is returned; a progress record ends up here.
    static const std::vector<std::string> none;
    if (entity == "project") return project;
    if (entity == "task") return task;
    if (entity == "item") return item;
    return none;
}

std::optional<std::string> owner_column(std::string_view entity) {
    if (entity == "project") return std::string(kProjectOwners);
    if (entity == "task") return std::string("经办人");
    if (entity == "item") return std::string("责任人");
    // Progress records have no owner column. Callers that dereference the answer must have checked
    // for a task or item first.
    return std::nullopt;
}

bool multi_user_column(const PushFieldMap& cols, std::string_view name) {
    auto it = cols.find(std::string(name));
    // A missing column or an unstated `multiple` counts as not multi-user.
    return it != cols.end() && it->second.field_type == "user" && it->second.multiple.value_or(false);
}

const Json& record_cell(const std::optional<Json>& record, const std::string& column) {
    // The null is static and const so that both branches below yield a reference that outlives the
    // call. No record, a record that is no object and a missing column all read as null.
    static const Json null;
    if (!record || !record->is_object()) return null;
    auto it = record->find(column);
    return it == record->end() ? null : *it;
}

bool is_person_list(const Json& value, bool at_least_one) {
    // At most 100 people; an empty list passes only when at_least_one is false.
    if (!value.is_array() || value.size() > 100 || (at_least_one && value.empty())) return false;
    for (const Json& e : value) {
        if (!e.is_object()) return false;
        auto id = e.find("id");
        if (id == e.end() || !id->is_string() || !is_valid_open_id(id->get<std::string>())) return false;
    }
    return true;
}

std::expected<void, std::string> prepare_people(db::Pool& pool, const std::string& installation_id,
                                                const BaseTarget& target, PushItem& row) {
    // Relies on prepare_transfer_fields having refused a target without a project id.
    const RecordRef ref{*target.project_id, std::string(row.entity), row.local_id, row.revision};
    auto names = record_names(pool, installation_id, ref);
    if (!names) return std::unexpected(names.error());
    auto people =
        valid_record_people(pool, installation_id, target.account_fingerprint, target.base_token, ref, *names);
    if (!people) return std::unexpected(people.error());
    for (const PersonRef& p : *people)
        if (!is_valid_open_id(p.open_id)) return fail("人员绑定无效，请重新选择。");
    const std::string column = *owner_column(row.entity);
    // The counts must agree and each name must have a person. With names A and B but only A bound,
    // 2 against 1 already fails; the count also catches a surplus person behind matching names.
    bool matched = names->size() == people->size();
    for (const std::string& name : *names) {
        bool found = false;
        for (const PersonRef& p : *people) found = found || p.name == name;
        matched = matched && found;
    }
    // Three outcomes: names not fully bound erase the column, so the team's cell stays as it is;
    // bound people are written; neither names nor people gives null and empties the cell. The
    // erase also removes the null that was filled in earlier.
    if (!names->empty() && !matched) row.fields.erase(column);
    else if (!people->empty()) row.fields[column] = person_refs_cell(*people);
    else row.fields[column] = Json();
    return {};
}

std::expected<void, std::string> prepare_progress_note(db::Pool& pool, const std::string& installation_id,
                                                       const BaseTarget& target, PushItem& row) {
    auto conn = pool.acquire();
    if (!conn) return fail("无法读取办理记录。");
    auto q = conn->get().query(
        "SELECT note FROM bankruptcy_task_progress WHERE installation_id=? AND id=? AND project_id=? AND "
        "source='local'",
        installation_id, row.local_id, *target.project_id);
    if (!q) return fail("无法读取办理记录。");
    auto step = q->step();
    if (!step) return fail("无法读取办理记录。");
    // A missing row and a note that is NULL both become null, which clears the team's note; only a
    // failed query is an error.
    std::optional<std::string> note = *step ? q->column_optional_text(0) : std::nullopt;
    row.fields["办理说明"] = note ? Json(*note) : Json();
    return {};
}

}  // namespace

// mark_parent_unavailable builds the same "project:" and "task:" keys by hand, so a change of this
// format must be made there too.
std::string transfer_item_key(const PushItem& row) { return std::string(row.entity) + ":" + row.local_id; }

std::string_view transfer_issue_label(std::string_view issue) {
    if (issue == "remoteChanged") return "飞书里有人改过";
    if (issue == "missingRemote") return "飞书里找不到这一行";
    if (issue == "unreadable") return "飞书暂时读不到这一行";
    if (issue == "pending") return "上次发送结果待核对";
    if (issue == "parentUnavailable") return "所属项目或任务未发布，本条跳过";
    // An unknown kind gives an empty label, not an error.
    return "";
}

Json person_refs_cell(const std::vector<PersonRef>& people) {
    // No people gives an empty array, not null; a caller that wants to clear a column has to set
    // null itself.
    Json cell = Json::array();
    for (const PersonRef& p : people) cell.push_back({{"id", p.open_id}});
    return cell;
}

std::expected<void, std::string> prepare_transfer_fields(db::Pool& pool, const std::string& installation_id,
                                                         const BaseTarget& target, std::vector<PushItem>& rows) {
    if (!target.project_id) return fail("缺少项目范围。");
    for (PushItem& row : rows) {
        // Only absent columns are filled, so values already present survive. This has to precede
        // the owner steps, which may erase such a null again.
        for (const std::string& column : known_columns(row.entity))
            if (!row.fields.contains(column)) row.fields[column] = Json();
        if (row.entity == "project") {
            auto cell = project_owner_binding(pool, installation_id, target,
                                              PushedEntity{std::string(row.entity), row.local_id, row.revision});
            if (!cell) return std::unexpected(cell.error());
            // The outer result is the failure, the inner optional whether there is a binding.
            // Without one the column is erased, and the team's owners are not touched.
            if (*cell) row.fields[std::string(kProjectOwners)] = **cell;
            else row.fields.erase(std::string(kProjectOwners));
        } else if (row.entity == "task" || row.entity == "item") {
            // The first failure ends the run, with earlier rows already completed in place.
            if (auto ok = prepare_people(pool, installation_id, target, row); !ok) return ok;
        } else if (row.entity == "progress") {
            if (auto ok = prepare_progress_note(pool, installation_id, target, row); !ok) return ok;
        }
    }
    return {};
}

std::expected<TeamCells, std::string> map_row_team_cells(db::Pool& pool, const std::string& installation_id,
                                                         const PushItem& row, const PushFieldMap& cols,
                                                         const BaseTarget& target, bool require_parents) {
    TeamCells cells = row.fields;
    // If the table's owner column cannot hold several users, the cell is dropped and the rest of
    // the row still goes out; kept, it would make the check at the end refuse the whole row.
    if (row.entity == "project" && !multi_user_column(cols, kProjectOwners)) cells.erase(std::string(kProjectOwners));
    cells[board_id_column(cols)] = row.local_id;
    struct Parent {
        std::optional<std::string> id;
        std::string column, entity, table_key;
    };
    // A progress record links only to its task, so its project is left out here. An item names its
    // task column differently from the other rows.
    const Parent parents[] = {
        {row.entity == "progress" ? std::nullopt : row.project_id, "所属项目", "project", "projects"},
        {row.task_id, row.entity == "item" ? "关联任务" : "所属任务", "task", "tasks"},
    };
    for (const Parent& parent : parents) {
        if (!parent.id) continue;
        auto column = cols.find(parent.column);
        auto table = target.table_ids.find(parent.table_key);
        const std::optional<std::string> want =
            table == target.table_ids.end() ? std::nullopt : std::optional(table->second);
        // Record ids mean something only within their table, so the link column must point at this
        // project's own parent table before an id is put into it.
        if (column == cols.end() || column->second.field_type != "link" || column->second.link_table != want)
            return fail("关联字段未指向本项目正确的数据表。");
        auto record_id = read_sync_link(pool, installation_id, target, parent.entity, *parent.id);
        if (!record_id) return std::unexpected(record_id.error());
        // An unpublished parent has no record id yet. Without require_parents the link is just
        // left out, so a plan can be shown before the parent exists.
        if (*record_id) cells[parent.column] = Json::array({{{"id", **record_id}}});
        else if (require_parents) return fail("上级项目或任务尚未发布成功。");
    }
    // Only the verdict is used. The cells go back keyed by column name, which is what the
    // comparison with a team record needs.
    if (auto checked = build_team_write_cells(cells, cols); !checked) return std::unexpected(checked.error());
    return cells;
}

std::expected<TeamCells, std::string> build_team_write_cells(const TeamCells& cells, const PushFieldMap& cols) {
    TeamCells write;
    TeamCells rest;
    // The map is ordered by name, so the cleared cells are checked in byte order.
    for (const auto& [name, value] : cells) {
        if (!value.is_null()) {
            rest.emplace(name, value);
            continue;
        }
        // A project must keep at least one owner in the team table, so this null is refused where
        // other columns may be cleared.
        if (name == kProjectOwners) {
            base::append_diagnostic_log_line("[bankruptcy] project_transfer_owner_write_rejected reason=empty");
            return fail(kProjectOwnersMissing);
        }
        auto column = cols.find(name);
        static const std::set<std::string> clearable = {"datetime", "select", "text", "link", "user"};
        // A null for a missing column or for another field type refuses the whole row, and no
        // partial set of cells is returned.
        if (column == cols.end() || !clearable.contains(column->second.field_type))
            return fail("待清空字段类型不符，请核对模板。");
        write[column->second.id] = Json();
    }
    // Owner cells are lists of ids and are written as they stand, after their own checks. They are
    // taken out of `rest` so that build_write_fields does not see them.
    for (const char* owner : {"项目负责人", "经办人", "责任人"}) {
        auto cell = rest.find(owner);
        if (cell == rest.end()) continue;
        auto column = cols.find(owner);
        const bool project = owner == kProjectOwners;
        if (column == cols.end() || column->second.field_type != "user" ||
            (project && !column->second.multiple.value_or(false))) {
            base::append_diagnostic_log_line("[bankruptcy] project_transfer_owner_write_rejected reason=column_type");
            return fail("人员列不是所需的飞书人员类型，请核对模板。");
        }
        // A project needs at least one person here; for a task or item an empty list is accepted.
        if (!is_person_list(cell->second, project)) return fail("人员身份无效。");
        write[column->second.id] = cell->second;
        rest.erase(cell);
    }
    auto converted = build_write_fields(rest, cols);
    if (!converted) return std::unexpected(converted.error());
    for (auto& [id, value] : *converted) write[id] = std::move(value);
    return write;
}

bool remote_matches_cells(const Json& record, const TeamCells& cells, const PushFieldMap& cols) {
    for (const auto& [name, value] : cells) {
        auto column = cols.find(name);
        // A cell whose column is unknown cannot be confirmed, so the record does not count as
        // matching.
        if (column == cols.end()) return false;
        // A column missing from the record equals a null cell. Columns the record has beyond
        // `cells` are not looked at.
        const bool held = record.is_object() && record.contains(name);
        if (normalize_transfer_cell(held ? record[name] : Json(), column->second) !=
            normalize_transfer_cell(value, column->second))
            return false;
    }
    return true;
}

std::optional<Json> transfer_cell_change(const PlannedRow& planned, const std::string& column, const Json& local) {
    auto spec = planned.cols.find(column);
    // A field with no column in the table shows no difference.
    if (spec == planned.cols.end()) return std::nullopt;
    const Json& remote = record_cell(planned.before, column);
    if (normalize_transfer_cell(remote, spec->second) == normalize_transfer_cell(local, spec->second))
        return std::nullopt;
    // Normalized values only decide whether there is a change; the preview gets both cells as they
    // are.
    return Json{{"field", column}, {"before", remote}, {"after", local}};
}

Json transfer_record_view(const PlannedRow& planned) {
    const PushItem& row = planned.row;
    std::string name = "办理记录";
    // The first of these fields that holds text gives the name; a row with none of them keeps the
    // general label.
    for (const char* field : {"项目名称", "任务名称", "标题"})
        if (auto it = row.fields.find(field); it != row.fields.end() && it->second.is_string()) {
            name = it->second.get<std::string>();
            break;
        }
    Json changes = Json::array();
    for (const auto& [column, value] : row.fields)
        if (auto change = transfer_cell_change(planned, column, value)) changes.push_back(std::move(*change));
    Json warning;
    if (row.entity == "task" || row.entity == "item") {
        const std::string owner = *owner_column(row.entity);
        // An absent owner field means prepare_people found names without a full binding. A null
        // one is a deliberate clearing and gets no warning.
        if (!row.fields.contains(owner)) warning = owner + "未绑定飞书人员，本次不更新该列";
    } else if (row.entity == "project") {
        if (!row.fields.contains(std::string(kProjectOwners))) warning = std::string(kProjectOwnersMissing);
        else if (!multi_user_column(planned.cols, kProjectOwners))
            warning = "项目负责人列不是多人 user 字段，本次不写入，发布后无法在卷宗台内审查";
    }
    Json view = Json::object();
    view["key"] = transfer_item_key(row);
    view["name"] = name;
    view["action"] = planned.action;
    view["changes"] = std::move(changes);
    // The label is for display and issueKind carries the kind itself; both are null when nothing
    // is wrong.
    view["issue"] = planned.issue ? Json(std::string(transfer_issue_label(*planned.issue))) : Json();
    view["issueKind"] = planned.issue ? Json(*planned.issue) : Json();
    view["warning"] = std::move(warning);
    return view;
}

void mark_parent_unavailable(std::vector<PlannedRow>& rows) {
    std::set<std::string> blocked;
    // One pass is enough only if parents stand before their children. A project with
    // "missingRemote" blocks its task, which is marked and blocked in turn, and so the task's
    // progress records are reached as well.
    for (PlannedRow& planned : rows) {
        const PushItem& row = planned.row;
        const bool below = (row.project_id && blocked.contains("project:" + *row.project_id)) ||
                           (row.task_id && blocked.contains("task:" + *row.task_id));
        // An issue the row already has is kept, as it says more than the parent's.
        if (below && !planned.issue) planned.issue = "parentUnavailable";
        // A parent with "remoteChanged" does not block: its record is there, so children can still
        // link to it.
        if (planned.issue && *planned.issue != "remoteChanged") blocked.insert(transfer_item_key(row));
    }
}

}  // namespace qm::bankruptcy
