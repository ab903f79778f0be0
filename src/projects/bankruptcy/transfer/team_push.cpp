/*
 * Copies local projects, tasks and other items into the team's Feishu tables, one record per item,
 * and remembers which record belongs to which item. A run loads the stored target, takes a
 * snapshot of local items, reads each needed table's columns once and hands the items on one at a
 * time. For an item without a link, the code looks in Feishu for a record carrying its local id
 * and creates one when there is none, then checks the record's identity before storing the link.
 * The create journal entry brackets the send: reserved before it, cleared after a definite failure
 * or once the link is saved. Parents have to come before their children, because a child's link
 * cell needs the parent's stored record id.
 */
#include "projects/bankruptcy/transfer/team_push.h"

#include <fstream>
#include <set>

#include "foundation/feishu_base/standard_template.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/transfer/sync_records.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/core/team_target.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

constexpr std::string_view kPushed = "已推到团队表。";
// This column is kept apart from the other fields: whatever the snapshot holds for it is dropped,
// and its value comes from the owner binding instead.
constexpr std::string_view kOwners = "项目负责人";

void log(const std::string& line) { base::append_diagnostic_log_line(line); }
// The unexpected value converts to any expected type with a string error, so functions with
// different results can share this helper.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Compact JSON with members in byte order of their keys.
std::string compact(const std::map<std::string, Json>& object) {
    Json sorted = Json::object();
    for (const auto& [k, v] : object) sorted[k] = v;
    return sorted.dump();
}

// A missing key and a malformed stored id both give nullopt, so the caller treats either as a
// table that has not been built yet.
std::optional<std::string> table_of(const BaseTarget& target, std::string_view key) {
    auto it = target.table_ids.find(std::string(key));
    if (it == target.table_ids.end() || !is_valid_feishu_id(it->second)) return std::nullopt;
    return it->second;
}

// Saves the item-to-record link together with the remote hash and the local revision that was
// pushed. A target with a project id writes to the project table, whose rows also carry the
// account fingerprint and project id; other targets write to the general table. Both statements
// are plain inserts, so the caller first makes sure that no link exists.
std::expected<void, std::string> store_link(db::Pool& pool, const std::string& installation_id,
                                            const BaseTarget& target, const PushItem& item,
                                            const std::string& table_id, const std::string& record_id,
                                            const std::string& hash) {
    const std::string now = core::now_rfc3339();
    auto conn = pool.acquire();
    // A failed acquire is turned into the same result type as a failed insert, so both end in the
    // one check below.
    auto done =
        !conn ? db::DbResult<std::int64_t>(std::unexpected(conn.error()))
        : target.project_id
            ? conn->get().execute(
                  "INSERT INTO bankruptcy_project_sync_links(installation_id,account_fingerprint,base_token,project_id,"
                  "entity,local_id,table_id,record_id,last_remote_hash,pushed_local_revision,attachment_state,"
                  "created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  installation_id, target.account_fingerprint, target.base_token, *target.project_id,
                  std::string(item.entity), item.local_id, table_id, record_id, hash, item.revision,
                  std::string(item.attachment_state), now, now)
            : conn->get().execute(
                  "INSERT INTO bankruptcy_sync_links(base_token,table_id,record_id,installation_id,entity,local_id,"
                  "last_remote_hash,pushed_local_revision,attachment_state,created_at,updated_at) "
                  "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                  target.base_token, table_id, record_id, installation_id, std::string(item.entity), item.local_id,
                  hash, item.revision, std::string(item.attachment_state), now, now);
    // By this point the record already exists in Feishu, so the message tells the user that only
    // the local link is missing.
    if (!done)
        return fail(target.project_id ? "飞书记录已回查，但本账号项目对应关系保存失败。"
                                      : "飞书记录已回查，但本机对应关系保存失败；重试会先回查。");
    return {};
}

// Picks the display name for the progress list: the first of the three title columns that holds a
// string, else a fixed label. A null or non-text title is passed over, not converted.
std::string item_name(const PushItem& item) {
    for (const char* field : {"项目名称", "任务名称", "标题"})
        if (auto it = item.fields.find(field); it != item.fields.end() && it->second.is_string())
            return it->second.get<std::string>();
    return "办理进展";
}

}  // namespace

// Returns a sentence for the user on success, and success covers more than a perfect copy: an item
// that was already linked, an adopted record with different content and a project without an owner
// all succeed with a note. Callers that need exact equality must compare the record themselves.
std::expected<std::string, std::string> push_team_item(db::Pool& pool, const std::string& installation_id,
                                                       const FeishuCliContext& cli, const BaseTarget& target,
                                                       const PushItem& item, const PushFieldMap& field_map) {
    const auto table_id = table_of(target, item.table_key);
    if (!table_id) return fail("团队表尚未建好，请先继续生成。");
    const bool project = item.entity == "project";
    std::optional<std::string> owner_note;
    std::optional<Json> owner_cell;
    if (project) {
        auto binding = project_owner_binding(pool, installation_id, target,
                                             PushedEntity{std::string(item.entity), item.local_id, item.revision});
        if (!binding) return std::unexpected(binding.error());
        auto owners = field_map.find(std::string(kOwners));
        // An unbound owner does not block the project. The note is set, the owner column is left
        // out of the write, and the rest is published.
        if (!*binding) {
            owner_note = "项目负责人未绑定，发布后无法在卷宗台内审查";
        } else if (owners != field_map.end() && owners->second.field_type == "user" &&
                   owners->second.multiple.value_or(false)) {
            // The bound owner is used only if the column is a user column that allows several
            // people; a missing column or another type ends in the note below.
            owner_cell = **binding;
        } else {
            owner_note = "飞书项目负责人字段不是多人用户列，未发布负责人，请核对后再审查。";
        }
    }
    auto linked = read_sync_link(pool, installation_id, target, item.entity, item.local_id);
    if (!linked) return std::unexpected(linked.error());
    // An existing link ends the push without touching the record, even if the local item has
    // changed since. Projects also get a note, because the owner is not updated on this path.
    if (*linked) {
        if (!project) return std::string(kPushed);
        return std::string(kPushed) + owner_note.value_or("本次未更新项目负责人，请在项目发布预览中核对负责人。");
    }
    // Stops before any Feishu request if the local item no longer passes the revision check. The
    // same check runs again right before a create, since the lookup in between takes time.
    if (auto ok = ensure_local_revision(pool, installation_id, item); !ok) return std::unexpected(ok.error());
    std::map<std::string, Json> fields = item.fields;
    if (project) {
        // The snapshot's own owner value goes first, so that without a usable binding the key is
        // absent and the owner column is not sent at all.
        fields.erase(std::string(kOwners));
        if (owner_cell && !owner_note) fields[std::string(kOwners)] = *owner_cell;
    }
    // The local id travels inside the record. The lookup before a create, the search after an
    // unclear answer and the final identity check all depend on this cell.
    fields[board_id_column(field_map)] = item.local_id;
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    struct Ref {
        bool used;
        std::string column, parent_entity, parent_key;
        std::optional<std::string> parent_id;
    };
    // Lists the parent links this item needs. An item of entity "item" with a project and a task
    // gets 所属项目 and 关联任务; a "progress" item with both gets only 所属任务. Since used implies that the
    // id is set, parent_id may be dereferenced after the check on used.
    const Ref refs[] = {
        {item.project_id && item.entity != "progress", "所属项目", "project", "projects", item.project_id},
        {item.task_id.has_value(), item.entity == "item" ? "关联任务" : "所属任务", "task", "tasks", item.task_id},
    };
    for (const Ref& ref : refs) {
        if (!ref.used) continue;
        auto parent = read_sync_link(pool, installation_id, target, ref.parent_entity, *ref.parent_id);
        if (!parent) return std::unexpected(parent.error());
        // Without the parent's record id the link cell cannot be filled, so the child fails here
        // instead of being created unattached. This also catches a retry that names only the
        // child.
        if (!*parent) return fail("上级项目或任务尚未推送成功，请先重试上级条目。");
        auto column = field_map.find(ref.column);
        const auto parent_table = target.table_ids.find(ref.parent_key);
        const std::optional<std::string> want =
            parent_table == target.table_ids.end() ? std::nullopt : std::optional(parent_table->second);
        // Record ids mean something only within their own table, so the column has to be a link
        // column and point at the parent's table before the id is written.
        if (column == field_map.end() || column->second.field_type != "link" || column->second.link_table != want)
            return fail("团队表关联字段没有指向正确的项目或任务表。");
        // A link cell is a list of objects, here with one entry of the form [{"id": parent record
        // id}].
        fields[ref.column] = Json::array({{{"id", **parent}}});
    }
    auto payload = build_write_fields(fields, field_map);
    if (!payload) return std::unexpected(payload.error());

    const bool owners_pushed = fields.contains(std::string(kOwners));
    std::optional<std::string> created_id;
    bool ignored_flag = false;
    std::vector<std::string> ignored;
    // Looks for the item's id before creating anything. A record left by an earlier run whose link
    // was never saved is found here and adopted, which keeps a retry from making a duplicate.
    auto found = read_back_by_board_id(cli, target, *table_id, item.local_id, field_map, std::nullopt);
    if (!found) return std::unexpected(found.error());
    std::optional<Json> record = *found;
    if (!record) {
        if (auto ok = ensure_local_revision(pool, installation_id, item); !ok) return std::unexpected(ok.error());
        // The same text is hashed for the journal and parsed into the request file, so the
        // reserved digest describes exactly the fields that are sent.
        const std::string body = compact(*payload);
        {
            std::ofstream out(folder->path() / "create.json", std::ios::binary | std::ios::trunc);
            out << Json{{"create_records", Json::array({Json::parse(body)})}}.dump();
            // The stream buffers its output, so the flush is where a write error shows; a
            // truncated file must not reach the command.
            if (!out.flush()) return fail("无法准备团队表推送。");
        }
        // The reservation has to be stored before the send. If the process stops in between, the
        // journal still shows that a create may have gone out.
        if (auto ok = reserve_create(pool, installation_id, target, item.entity, item.local_id,
                                     core::sha256_hex(body), true);
            !ok)
            return std::unexpected(ok.error());
        // Cached reads are dropped both before and after the send, so owner data cached while the
        // create was running does not outlive it.
        if (owners_pushed) invalidate_bankruptcy_read_cache(pool, installation_id, target.base_token);
        FeishuOperation o;
        o.kind = FeishuOperation::Kind::WriteRecords;
        o.base_token = target.base_token;
        o.table_id = *table_id;
        o.json = "@create.json";
        auto sent = execute_feishu_write(cli, folder->path(), o).result;
        if (owners_pushed) invalidate_bankruptcy_read_cache(pool, installation_id, target.base_token);
        // Stays true both for an answered request and for one whose outcome is unknown. Only a
        // failure outside the ambiguous phase proves that nothing was created, and only then may
        // the reservation be cleared.
        bool answered_or_unknown = true;
        std::optional<std::string> definite_failure;
        if (sent) {
            // Kept beside the list of names because the receipt can report ignored fields while no
            // name comes out of it; the user then gets a general warning.
            ignored_flag = sent->is_object() && sent->contains("ignored_fields") && (*sent)["ignored_fields"].is_array() &&
                           !(*sent)["ignored_fields"].empty();
            ignored = ignored_field_names(*sent, field_map);
            created_id = created_record_id(*sent);
            if (created_id) {
                auto by_id = read_back_by_board_id(cli, target, *table_id, item.local_id, field_map, created_id);
                // A failed read by receipt id is logged and not returned, because the search by
                // local id below gives a second chance to find the record.
                if (!by_id) log("[bankruptcy] team_push_receipt_readback_failed");
                else if (*by_id) record = *by_id;
            }
        } else if (sent.error().phase != RequestPhase::Ambiguous) {
            answered_or_unknown = false;
            definite_failure = sent.error().text();
            if (auto ok = clear_create(pool, installation_id, target, item.entity, item.local_id); !ok)
                return std::unexpected(ok.error());
        }
        if (!record) {
            // The receipt id did not lead to a record, so it is forgotten. The identity check then
            // goes by the local id cell instead of an id that could not be confirmed.
            created_id.reset();
            auto by_vu = read_back_by_board_id(cli, target, *table_id, item.local_id, field_map, std::nullopt);
            if (!by_vu) return std::unexpected(by_vu.error());
            if (!*by_vu) {
                // The reservation stays in the journal here, since the record may still turn up; a
                // definite failure returns its own error text instead.
                if (answered_or_unknown)
                    return fail("推送结果待核对。请先在飞书按卷宗台 ID 核对；满 5 分钟后重试失败项，卷宗台会完整回查后再决定是否重新创建。");
                return std::unexpected(*definite_failure);
            }
            record = *by_vu;
        }
    }

    // Adopt the record.
    bool owners_ok = true;
    if (owners_pushed) {
        auto owners = field_map.find(std::string(kOwners));
        // Both sides are normalised by the column's type, so a difference in form alone does not
        // count as a missing owner.
        owners_ok = owners != field_map.end() &&
                    normalize_cell_value(record->value(std::string(kOwners), Json()), owners->second.field_type) ==
                        normalize_cell_value(fields.at(std::string(kOwners)), owners->second.field_type);
    }
    const Json rid = record->value("record_id", Json());
    // With a receipt id the record has to carry that very id; for a record found by search, the id
    // cell must equal the local id exactly. A link to the wrong record would be trusted by all
    // later pushes.
    const bool identity = rid.is_string() && is_valid_feishu_id(rid.get<std::string>()) &&
                          (created_id ? rid.get<std::string>() == *created_id
                                      : exact_cell_text(record->value(board_id_column(field_map), Json())) == item.local_id);
    if (!identity) return fail("团队表回查标识不匹配，未保存对应关系。");
    // A difference changes the wording but does not stop the link, because the record does belong
    // to this item.
    const bool differs = !record_matches_fields(*record, fields, field_map);
    // The baseline is the digest every later comparison with the team record
    // takes, so nested cells (attachments, people) hash the same whatever
    // order Feishu lists their members in.
    auto digest = remote_record_hash(*record);
    if (!digest) return std::unexpected(digest.error());
    // The link is saved before the reservation is cleared. If saving fails, the reservation
    // remains and the next try finds the record by its local id; if clearing fails, the next push
    // ends at the link lookup.
    if (auto ok = store_link(pool, installation_id, target, item, *table_id, rid.get<std::string>(), *digest);
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = clear_create(pool, installation_id, target, item.entity, item.local_id); !ok)
        return std::unexpected(ok.error());
    std::string sentence = differs ? "已推送，飞书内容与本机有差异。" : std::string(kPushed);
    if (!ignored.empty()) {
        sentence += "飞书未写入字段：";
        for (std::size_t i = 0; i < ignored.size(); ++i) sentence += (i ? "、" : "") + ignored[i];
        sentence += "。";
    } else if (ignored_flag) {
        sentence += "飞书回执提示有字段未写入，请到飞书核对。";
    }
    if (owner_note) sentence += *owner_note;
    else if (!owners_ok) sentence += "项目负责人未能完整写入，请核对飞书负责人后再审查。";
    return sentence;
}

// An item's failure is recorded in the result and the run goes on; errors in the target, the
// snapshot or the temporary folder end the whole run.
std::expected<Json, std::string> run_team_base_push(db::Pool& pool, const CliLocator& locate,
                                                    const std::string& installation_id,
                                                    const std::optional<std::vector<std::string>>& retry_failed,
                                                    const PushProgressSink& progress) {
    auto stored = load_target(pool, installation_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail("请先生成团队飞书表。");
    const BaseTarget target = **stored;
    if (target.stage != "ready") return fail("团队飞书表还没建完，请先继续生成。");
    auto cli = scoped_cli_for_target(pool, installation_id, target, locate);
    if (!cli) return std::unexpected(cli.error());
    telemetry::count_feature("action:bankruptcy_team_base_push");
    if (auto ok = ensure_target_current(pool, installation_id, *cli, target); !ok) return std::unexpected(ok.error());
    auto snapshot = load_push_snapshot(pool, installation_id, std::nullopt);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<PushItem> items;
    if (retry_failed) {
        const std::set<std::string> keep(retry_failed->begin(), retry_failed->end());
        // Keys that match nothing in the fresh snapshot are dropped silently, and the kept items
        // stay in snapshot order, not in the order of the request.
        for (PushItem& i : *snapshot)
            if (keep.contains(push_item_key(i))) items.push_back(std::move(i));
    } else {
        items = std::move(*snapshot);
    }
    Json run = {{"items", Json::array()}, {"total", items.size()}, {"completed", 0}};
    progress(run);
    // Holds the keys of failed items, including those skipped because of a parent, so a failure
    // travels down: a failed project fails its task, and that task fails its own items.
    std::set<std::string> failed;
    // The read error is stored as well, so a table whose columns could not be read fails all its
    // items without being asked again.
    std::map<std::string, std::expected<PushFieldMap, std::string>> field_maps;
    for (const PushItem& item : items) {
        const auto table_id = target.table_ids.find(std::string(item.table_key));
        const bool parent_failed = (item.project_id && failed.contains("project:" + *item.project_id)) ||
                                   (item.task_id && failed.contains("task:" + *item.task_id));
        if (!parent_failed && table_id != target.table_ids.end() && !field_maps.contains(table_id->second)) {
            // A table's fields are read once per run; no folder ends the whole push.
            auto folder = create_protected_read_dir();
            if (!folder) return std::unexpected(folder.error());
            field_maps.emplace(table_id->second, read_table_field_map(*cli, target, table_id->second, folder->path()));
        }
        // The order of the checks matters: the first two cover exactly the cases in which no field
        // map was loaded, so at() below always finds an entry.
        const auto outcome = [&]() -> std::expected<std::string, std::string> {
            if (parent_failed) return fail("上级项目或任务推送失败，本条尚未发送。");
            if (table_id == target.table_ids.end()) return fail("团队表尚未建好，请先继续生成。");
            const auto& fields = field_maps.at(table_id->second);
            if (!fields) return std::unexpected(fields.error());
            return push_team_item(pool, installation_id, *cli, target, item, *fields);
        }();
        if (!outcome) {
            log("[bankruptcy] team_push_item_failed entity=" + std::string(item.entity) + " message=" + outcome.error());
            failed.insert(push_item_key(item));
        }
        run["items"].push_back({{"key", push_item_key(item)},
                                {"entity", item.entity},
                                {"localId", item.local_id},
                                {"name", item_name(item)},
                                {"status", outcome ? "success" : "failed"},
                                {"message", outcome ? *outcome : outcome.error()}});
        // Counts handled items, not successful ones: three items with one failure end at 3 of 3.
        run["completed"] = run["items"].size();
        progress(run);
    }
    // The target is checked again at the end. If this fails, the caller gets the error instead of
    // the item list, while links already saved remain.
    if (auto ok = ensure_target_current(pool, installation_id, *cli, target); !ok) return std::unexpected(ok.error());
    return run;
}

}  // namespace qm::bankruptcy
