/*
 * Decides whether a table row belongs to one team project and turns its attachment cells into
 * catalog items. collect_inbox_items first gathers proof of membership from the row's links, then
 * derives the receiving folder, then checks the attachments; proof and folder both enter each
 * item's fingerprint. A row outside the project gives an empty list, while a malformed link or
 * attachment that is met fails the whole row, so no partial list is returned. The functions work
 * only on the tables and rows passed in and keep no state between calls.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_catalog.h"

#include <set>

#include <nlohmann/json.hpp>

#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/projections.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Alternative names for a row's link to its tasks. A table may have several of them: those it
// lacks are skipped and the ids of the others are united.
constexpr const char* kTaskLinkFields[] = {"所属任务", "任务表", "关联任务"};
constexpr std::string_view kSubmissionsTable = "办理提交记录";

const FeishuTableField* field_named(const InboxTable& table, std::string_view name) {
    for (const auto& f : table.fields)
        if (f.name == name) return &f;
    return nullptr;
}

// The form in which a field enters a fingerprint, for example ["fSA","提交附件","attachment",null].
// Renaming the field or changing its type or link target therefore changes the fingerprint of the
// items that depend on it.
Json field_descriptor_json(const FeishuTableField& f) {
    return Json::array({f.field_id, f.name, f.type, f.link_table ? Json(*f.link_table) : Json(nullptr)});
}

// A missing, non-text or malformed id gives none, so such a row matches no id it is compared with.
std::optional<std::string> record_id_of(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find("record_id");
    if (it == row.end() || !it->is_string() || !is_valid_feishu_id(it->get_ref<const std::string&>()))
        return std::nullopt;
    return it->get<std::string>();
}

// Cuts after whole UTF-8 characters by reading each length from the lead byte. A Chinese character
// starting with 0xE5 advances three bytes, so 20 of them keep 60 bytes; min covers a sequence cut
// short at the end of the text.
std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t i = 0, taken = 0;
    while (i < text.size() && taken < count) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++taken;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

// Besides the bytes below 32 and 127 this finds the C1 controls, which UTF-8 writes as 0xC2
// followed by 0x80 to 0x9F. The no-break space, 0xC2 0xA0, passes.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// "任务名称", else "任务名", else the tasks table's primary field.
std::optional<std::string> task_name_of(const InboxTable& tasks, const Json& task) {
    for (const char* name : {"任务名称", "任务名"})
        if (auto text = cell_text(record_cell(task, name))) return text;
    // The first primary field ends the search even when its cell has no text; no further field is
    // tried.
    for (const auto& f : tasks.fields)
        if (f.is_primary) return cell_text(record_cell(task, f.name));
    return std::nullopt;
}

// The task ids of the three link fields against the tasks table.
std::expected<std::set<std::string>, std::string> task_link_ids(const InboxTable& table, const Json& row,
                                                                const InboxTable& tasks) {
    std::set<std::string> ids;
    for (const char* name : kTaskLinkFields) {
        auto linked = read_link_ids(table, row, name, tasks.table_id);
        if (!linked) return std::unexpected(linked.error());
        if (*linked) ids.insert((*linked)->begin(), (*linked)->end());
    }
    return ids;
}

// The result points into task_rows, so it is valid only as long as that value lives unchanged.
// With duplicate ids the first row wins.
const Json* task_row(const Json& task_rows, const std::string& id) {
    if (!task_rows.is_array()) return nullptr;
    for (const Json& t : task_rows)
        if (record_id_of(t) == id) return &t;
    return nullptr;
}

}  // namespace

std::string inbox_json_digest(const Json& value) {
    // nlohmann::json writes object members in byte order of their keys.
    const nlohmann::json sorted = value;
    // The replace handler writes a replacement character for invalid UTF-8 where the default one
    // would throw. Array order is kept as given, so lists must arrive in a fixed order for the
    // digest to repeat.
    return core::sha256_hex(sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<std::optional<std::vector<std::string>>, std::string> read_link_ids(const InboxTable& table,
                                                                                   const Json& row,
                                                                                   std::string_view field_name,
                                                                                   std::string_view target_table_id) {
    const FeishuTableField* f = field_named(table, field_name);
    if (f == nullptr) return std::optional<std::vector<std::string>>();
    // The link target is checked before the cell is read. A text field, or a link to some other
    // table, is thus refused even when the cell is empty, instead of passing for a row without
    // links.
    if (f->type != "link" || !f->link_table || *f->link_table != target_table_id)
        return std::unexpected(std::string("项目或任务字段不是指向对应表的真实关联。"));
    const Json* cell = record_cell(row, field_name);
    // The set sorts the ids and drops repeats, so recP1 linked twice still counts as one project
    // in the size checks of collect_inbox_items.
    std::set<std::string> ids;
    if (cell != nullptr && !cell->is_null()) {
        if (!cell->is_array()) return std::unexpected(std::string("项目关联内容无法核验。"));
        for (const Json& e : *cell) {
            const Json* id = e.is_object() && e.contains("id") ? &e["id"] : nullptr;
            if (id == nullptr || !id->is_string() || !is_valid_feishu_id(id->get_ref<const std::string&>()))
                return std::unexpected(std::string("项目关联缺少真实记录标识。"));
            ids.insert(id->get<std::string>());
        }
    }
    return std::optional<std::vector<std::string>>(std::vector<std::string>(ids.begin(), ids.end()));
}

InboxFolder inbox_folder_for_record(const InboxTable& table, const Json& row, const InboxTable& tasks,
                                    const Json& task_rows) {
    InboxFolder folder;
    folder.record_id = record_id_of(row).value_or("");
    std::set<std::string> ids;
    // This function has no error to return, so a failed link read just leaves the linked tasks
    // out.
    if (auto linked = task_link_ids(table, row, tasks)) ids = *linked;
    // A row of the tasks table counts as its own task, which lets its folder carry the task's
    // name.
    if (table.table_id == tasks.table_id && !folder.record_id.empty()) ids.insert(folder.record_id);
    folder.task_ids.assign(ids.begin(), ids.end());

    std::string submitters;
    for (const auto& person : cell_text_list(record_cell(row, "实际提交人"))) {
        if (!submitters.empty()) submitters += "、";
        submitters += person.name;
    }
    // Covers both an empty list of people and names made only of spaces.
    if (core::is_blank(submitters)) submitters = "提交人不详";
    submitters = export_names::safe_export_file_name(first_scalars(submitters, 20));

    // The names follow the order of task_rows, not that of the sorted ids, and a task without a
    // name is skipped. If nothing remains, the row's own table names the folder.
    std::string task_text;
    if (task_rows.is_array())
        for (const Json& t : task_rows) {
            const auto id = record_id_of(t);
            if (!id || !ids.contains(*id)) continue;
            const auto name = task_name_of(tasks, t);
            if (!name) continue;
            if (!task_text.empty()) task_text += "、";
            task_text += *name;
        }
    if (core::is_blank(task_text)) task_text = table.name;
    task_text = export_names::safe_export_file_name(first_scalars(task_text, 32));

    // Submitters and tasks are each shortened before they are joined, so a long list of people
    // cannot crowd out the task: "张三、李四" and "债权审查" give "张三、李四 债权审查".
    folder.directory_name = inbox_directory_base_name(submitters + " " + task_text);
    if (const Json* when = record_cell(row, "确认时间")) folder.confirmed_date = cell_date_text(*when);
    return folder;
}

std::expected<std::vector<InboxCatalogItem>, std::string> collect_inbox_items(
    const InboxTable& table, const Json& row, const InboxTable& projects, const InboxTable& tasks,
    const Json& task_rows, std::string_view remote_project_id) {
    const std::string project(remote_project_id);
    // Which rows belong to the project, and the scope value that proves it.
    bool in_scope = false;
    // Records which links proved membership. It goes into the fingerprint of each attachment, so
    // an item changes when its row qualifies by other links, even if the file stays the same.
    Json scope = Json::array();
    if (table.table_id == projects.table_id) {
        if (record_id_of(row) != project) return std::vector<InboxCatalogItem>{};
        in_scope = true;
        scope = Json::array({"project", project});
    } else {
        auto linked = read_link_ids(table, row, "所属项目", projects.table_id);
        if (!linked) return std::unexpected(linked.error());
        // Only a link to exactly one project, the requested one, counts as proof. No link or
        // several links prove nothing here, but a row outside the tasks table may still qualify
        // through its tasks below.
        if (*linked && (*linked)->size() == 1 && (**linked)[0] == project) {
            in_scope = true;
            scope.push_back(Json::array({field_descriptor_json(*field_named(table, "所属项目")), Json::array({project})}));
        }
        if (table.table_id != tasks.table_id) {
            for (const char* name : kTaskLinkFields) {
                auto ids = read_link_ids(table, row, name, tasks.table_id);
                if (!ids) return std::unexpected(ids.error());
                if (!*ids || (*ids)->empty()) continue;
                Json entries = Json::array();
                // Every linked task must belong to the project. If recT1 belongs to recP1 and
                // recT2 to recP2, a submission linked to both is left out for recP1, even when its
                // own project link names recP1. A task that is not among task_rows has the same
                // effect.
                for (const std::string& id : **ids) {
                    const Json* task = task_row(task_rows, id);
                    if (task == nullptr) return std::vector<InboxCatalogItem>{};
                    const FeishuTableField* owner = field_named(tasks, "所属项目");
                    // Without this field no task could prove its project, so the answer is an
                    // error rather than an empty list that would look like a foreign row.
                    if (owner == nullptr) return std::unexpected(std::string("任务缺少项目关联。"));
                    auto of_task = read_link_ids(tasks, *task, "所属项目", projects.table_id);
                    if (!of_task) return std::unexpected(of_task.error());
                    if (!*of_task || (*of_task)->size() != 1 || (**of_task)[0] != project)
                        return std::vector<InboxCatalogItem>{};
                    entries.push_back(Json::array({id, field_descriptor_json(*owner), Json::array({project})}));
                }
                scope.push_back(Json::array({field_descriptor_json(*field_named(table, name)), std::move(entries)}));
                in_scope = true;
            }
        }
    }
    if (!in_scope) return std::vector<InboxCatalogItem>{};

    const auto record_id = record_id_of(row);
    // From here on the id is part of every locator and digest, so a row that qualified by its
    // links but has no valid id is refused.
    if (!record_id) return std::unexpected(std::string("附件来源记录标识无效。"));
    const InboxFolder folder = inbox_folder_for_record(table, row, tasks, task_rows);
    std::optional<InboxSubmissionInfo> submission;
    // Submissions are recognised by the table's name, whereas projects and tasks are recognised by
    // table id.
    if (table.name == kSubmissionsTable) {
        InboxSubmissionInfo info;
        info.record_id = *record_id;
        auto ids = task_link_ids(table, row, tasks);
        if (!ids) return std::unexpected(ids.error());
        info.task_ids.assign(ids->begin(), ids->end());
        // An integer is read as a timestamp, so 1767225600000 becomes 2026-01-01T00:00:00+00:00;
        // other values are kept as their text.
        if (const Json* when = record_cell(row, "确认时间"))
            info.confirmed_at = when->is_number_integer() ? cell_timestamp_text(when) : cell_text(when);
        if (auto review = cell_text(record_cell(row, "审查结果")); review && (*review == "通过" || *review == "退回"))
            info.review_result = *review;
        info.label = folder.directory_name;
        submission = std::move(info);
    }
    // The folder is part of the fingerprint too, so a change of submitter or task that alters the
    // directory name also makes the item a different one.
    const Json folder_json = {{"record_id", folder.record_id},
                              {"task_ids", folder.task_ids},
                              {"confirmed_date", folder.confirmed_date ? Json(*folder.confirmed_date) : Json(nullptr)},
                              {"directory_name", folder.directory_name}};

    std::vector<InboxCatalogItem> items;
    for (const FeishuTableField& f : table.fields) {
        if (f.type != "attachment") continue;
        const Json* cell = record_cell(row, f.name);
        if (cell == nullptr || cell->is_null()) continue;
        // An error here or in the entries below also discards the items already gathered from this
        // row.
        if (!cell->is_array()) return std::unexpected(std::string("附件单元格格式无法识别，未采用。"));
        for (const Json& e : *cell) {
            const Json* token = e.is_object() && e.contains("file_token") ? &e["file_token"] : nullptr;
            if (token == nullptr || !token->is_string() || !is_valid_feishu_id(token->get_ref<const std::string&>()))
                return std::unexpected(std::string("附件缺少安全文件标识，不能下载链接。"));
            const Json* name = e.contains("name") ? &e["name"] : nullptr;
            // The limit counts bytes, not characters: 1024 bytes hold 341 Chinese characters of
            // three bytes each.
            if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().size() > 1024 ||
                core::is_blank(name->get_ref<const std::string&>()) ||
                has_control_character(name->get_ref<const std::string&>()))
                return std::unexpected(std::string("附件缺少有效名称。"));
            const Json* size = e.contains("size") ? &e["size"] : nullptr;
            // Zero and exactly the limit are accepted, while a fraction such as 1.5 is not an
            // integer and is refused. The signed read applies only to numbers not stored as
            // unsigned.
            if (size == nullptr || !size->is_number_integer() || (!size->is_number_unsigned() && size->get<std::int64_t>() < 0) ||
                size->get<std::uint64_t>() > kInboxAttachmentLimit)
                return std::unexpected(std::string("附件大小未知或超过128MB，未列为可下载。"));
            InboxCatalogItem item;
            item.locator = {table.table_id, *record_id, f.field_id, token->get<std::string>()};
            // Name and size are left out, so a renamed file keeps its id and only its fingerprint
            // changes.
            item.id = inbox_json_digest(Json::array({table.table_id, *record_id, f.field_id, item.locator.file_token}));
            item.name = name->get<std::string>();
            item.size = size->get<std::uint64_t>();
            item.source = table.name + " · " + f.name;
            item.submission = submission;
            item.folder = folder;
            item.fingerprint = inbox_json_digest(Json::array(
                {scope, field_descriptor_json(f), item.locator.file_token, item.name, folder_json, item.size}));
            items.push_back(std::move(item));
        }
    }
    return items;
}

// Table and record are covered by the id, which is a digest over them. The received flag and the
// preview handle are not compared, so two items that differ only in those are still the same.
bool same_inbox_item(const InboxCatalogItem& a, const InboxCatalogItem& b) {
    return a.id == b.id && a.fingerprint == b.fingerprint && a.locator.file_token == b.locator.file_token &&
           a.locator.field_id == b.locator.field_id;
}

}  // namespace qm::bankruptcy
