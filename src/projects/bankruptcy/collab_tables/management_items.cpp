/*
 * Registers management items in a Feishu table and converts between its records and
 * ManagementItem. A creation checks the input, confirms project, task and owners against a fresh
 * source read, journals the payload under its digest and only then sends it. The operation id of
 * the journal row travels in the record as 操作标识, so reading the table back tells whether an
 * attempt landed. A row is pending while the outcome is open, then succeeded or failed, and a
 * failed row turns pending again on a retry. Submitting the same content again thus picks up the
 * earlier operation and its id.
 */
#include "projects/bankruptcy/collab_tables/management_items.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "projects/bankruptcy/collab_tables/collab_records.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Empty unless set_management_create_probe() fills it, and then reached() does nothing. No lock
// guards it, so it has to be set while no creation is running.
std::function<void(std::string_view)>& create_probe() {
    static std::function<void(std::string_view)> probe;
    return probe;
}

void reached(std::string_view stage) {
    if (create_probe()) create_probe()(stage);
}

// One lock for the whole process, whatever the Base or account, so creations wait for each other.
std::mutex& creation_lock() {
    static std::mutex lock;
    return lock;
}

// Accepts both shapes of a record: the value under "fields" wins, and otherwise the name is looked
// up on the object itself. A payload written here has the flat shape. The pointer refers into
// record and is valid only as long as it.
const Json* cell(const Json& record, const char* name) {
    if (const Json* fields = core::json_member(record, "fields"))
        if (const Json* value = core::json_member(*fields, name)) return value;
    return core::json_member(record, name);
}

// Absent, null, "" and [] count as empty; a text of blanks, 0 and false do not.
bool is_empty_value(const Json* v) {
    return v == nullptr || v->is_null() || (v->is_string() && v->get<std::string>().empty()) ||
           (v->is_array() && v->empty());
}

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

std::string pending_text(const std::string& id) {
    return "事项登记结果待核对，操作编号 " + id + "。再次核对会沿用此编号，不重复登记。";
}

std::vector<std::string> management_field_names(const CollaborationBinding& binding) {
    std::vector<std::string> names;
    for (const Json& s : management_item_field_specs(binding.project_table_id, binding.task_table_id))
        if (auto name = field_name_of(s)) names.push_back(std::move(*name));
    return names;
}

struct Journal {
    db::Pool& pool;
    std::string installation_id;

    // Moves the row only if it is still in the state from. The result tells whether the statement
    // ran, not whether a row was changed.
    bool set_state(const std::string& id, const char* to, const char* from) {
        auto conn = pool.acquire();
        if (!conn) return false;
        auto done = conn->get().execute(std::string("UPDATE bankruptcy_management_operations SET state='") + to +
                                            "',updated_at=? WHERE operation_id=? AND installation_id=? AND state='" +
                                            from + "'",
                                        core::now_rfc3339(), id, installation_id);
        return done.has_value();
    }
    // Has no condition on the current state, unlike set_state(): a record that was read back and
    // matched settles the operation, and repeating it is harmless to the state.
    bool succeeded(const std::string& id, const std::string& record_id) {
        auto conn = pool.acquire();
        if (!conn) return false;
        auto done = conn->get().execute(
            "UPDATE bankruptcy_management_operations SET state='succeeded',remote_record_id=?,updated_at=? WHERE "
            "operation_id=? AND installation_id=?",
            record_id, core::now_rfc3339(), id, installation_id);
        return done.has_value();
    }
};

std::vector<Json> with_operation(const std::vector<Json>& records, const std::string& id) {
    std::vector<Json> out;
    for (const Json& r : records)
        if (record_has_operation_marker(r, id)) out.push_back(r);
    return out;
}

}  // namespace

void set_management_create_probe(std::function<void(std::string_view stage)> probe) {
    create_probe() = std::move(probe);
}

// Lengths are counted in characters and before trimming, so a title of 200 characters plus a
// trailing space is refused. Owners may be missing, and a reason is required only when the item is
// blocked. The follow-up time is checked last because it has its own message.
std::expected<void, std::string> validate_management_item_input(const CreateManagementItemInput& in) {
    const std::string invalid = "请核对事项标题、类型、责任人和受阻原因。";
    const auto chars = [](const std::string& t) { return core::count_scalars(t); };
    bool ok = is_valid_feishu_id(in.project_id) && (!in.task_id || is_valid_feishu_id(*in.task_id)) &&
              !core::is_blank(in.title) && chars(in.title) <= 200 &&
              (in.item_type == "重大疑难" || in.item_type == "协调" || in.item_type == "个别提醒") &&
              in.owner_ids.size() <= 20;
    for (const auto& o : in.owner_ids) ok = ok && is_valid_feishu_id(o);
    ok = ok && chars(in.note) <= 10000 && chars(in.next_step) <= 10000 && chars(in.blocked_reason) <= 10000 &&
         (!in.blocked || !core::is_blank(in.blocked_reason));
    if (!ok) return std::unexpected(invalid);
    if (in.followup_at && !core::parse_rfc3339(*in.followup_at))
        return std::unexpected(std::string("跟进时间须是明确的日期时刻。"));
    return {};
}

// The set makes the ids sorted and distinct, so two cells can be compared regardless of order:
// recB, recA, recB gives recA, recB. Elements without a valid id are skipped, and a cell that is
// no array gives an empty list.
std::vector<std::string> cell_link_ids(const Json* c) {
    std::set<std::string> ids;
    if (c != nullptr && c->is_array())
        for (const Json& e : *c)
            if (e.is_object() && e.contains("id") && e["id"].is_string() && is_valid_feishu_id(e["id"].get<std::string>()))
                ids.insert(e["id"].get<std::string>());
    return {ids.begin(), ids.end()};
}

// Reads an RFC 3339 text or integer milliseconds and answers one text form, so a time written as a
// number equals the same time read back as text. Other types, fractions and numbers out of range
// give no value.
std::optional<std::string> cell_timestamp(const Json* c) {
    if (c == nullptr) return std::nullopt;
    std::optional<core::SystemTime> t;
    if (c->is_string()) {
        t = core::parse_rfc3339(c->get<std::string>());
    } else if (c->is_number_integer()) {
        constexpr std::int64_t kLimit = 9'223'372'036'854LL;
        // Unsigned numbers are compared as such, because a value above the signed range would wrap
        // on conversion: 18446744073709551615 would become -1 and pass the signed check.
        if (c->is_number_unsigned() ? c->get<std::uint64_t>() <= static_cast<std::uint64_t>(kLimit)
                                    : (c->get<std::int64_t>() >= -kLimit && c->get<std::int64_t>() <= kLimit))
            t = core::from_unix_millis(c->get<std::int64_t>());
    }
    if (!t) return std::nullopt;
    return core::format_rfc3339(*t);
}

ManagementItem read_management_item(const Json& record) {
    ManagementItem item;
    if (record.is_object() && record.contains("record_id") && record["record_id"].is_string())
        item.id = record["record_id"].get<std::string>();
    item.project_ids = cell_link_ids(cell(record, "所属项目"));
    item.task_ids = cell_link_ids(cell(record, "关联任务"));
    item.title = cell_text(cell(record, "标题")).value_or("未填写标题");
    item.item_type = cell_text(cell(record, "类型"));
    item.status = cell_text(cell(record, "状态"));
    item.owners = cell_text_list(cell(record, "责任人"));
    item.note = cell_text(cell(record, "事项说明"));
    item.next_step = cell_text(cell(record, "下一步安排"));
    item.followup_at = cell_timestamp(cell(record, "跟进时间"));
    const Json* blocked = cell(record, "受阻");
    // Only the JSON value true counts; a missing cell or the text "true" reads as not blocked.
    item.blocked = blocked != nullptr && *blocked == true;
    item.blocked_reason = cell_text(cell(record, "受阻原因"));
    item.updated_at = cell_timestamp(cell(record, "业务更新时间"));
    return item;
}

bool record_has_operation_marker(const Json& record, const std::string& operation_id) {
    return cell_text(cell(record, "操作标识")) == std::optional<std::string>(operation_id);
}

// An item without projects is not readable; the first test is needed because all_of is true for an
// empty list. An item linked to two projects needs both of them in the set.
bool item_projects_all_readable(const ManagementItem& item, const std::set<std::string>& readable_project_ids) {
    return !item.project_ids.empty() && std::all_of(item.project_ids.begin(), item.project_ids.end(),
                                                    [&](const std::string& id) {
                                                        return readable_project_ids.contains(id);
                                                    });
}

Json id_objects(const std::vector<std::string>& ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(Json{{"id", id}});
    return out;
}

std::optional<std::string> field_name_of(const Json& field) {
    if (field.is_object() && field.contains("name") && field["name"].is_string())
        return field["name"].get<std::string>();
    return std::nullopt;
}

// Only the fields that were written are compared, so further columns in the record do not matter.
// Both sides go through the same reader for their kind, which evens out differences of form:
// people and links by id set, times by instant, the rest by text. For 受阻 a missing cell equals a
// written false.
bool management_item_matches(const Json& read, const Json& written) {
    if (!written.is_object()) return false;
    for (const auto& [name, value] : written.items()) {
        const Json* got = cell(read, name.c_str());
        bool same = false;
        if (name == "受阻") {
            same = (got != nullptr && *got == true) == (value == true);
        } else if (name == "责任人" || name == "所属项目" || name == "关联任务") {
            same = cell_link_ids(got) == cell_link_ids(&value);
        } else if (name == "跟进时间" || name == "业务更新时间") {
            same = cell_timestamp(got) == cell_timestamp(&value);
        } else {
            same = cell_text(got) == cell_text(&value);
        }
        if (!same) return false;
    }
    return true;
}

// Expects validated input; a follow-up time that does not parse would silently become null. Texts
// are trimmed and the reason is dropped unless the item is blocked, so stray blanks or a leftover
// reason do not make a different payload, and with it a different digest.
Json management_item_payload(const CreateManagementItemInput& in, std::int64_t now_ms) {
    Json followup;
    if (in.followup_at)
        if (auto t = core::parse_rfc3339(*in.followup_at)) followup = core::unix_millis(*t);
    return Json{{"标题", core::trim_copy(in.title)},
                {"所属项目", id_objects({in.project_id})},
                {"关联任务", in.task_id ? id_objects({*in.task_id}) : id_objects({})},
                {"类型", Json::array({in.item_type})},
                {"状态", Json::array({"待处理"})},
                {"责任人", id_objects(in.owner_ids)},
                {"事项说明", core::trim_copy(in.note)},
                {"下一步安排", core::trim_copy(in.next_step)},
                {"跟进时间", std::move(followup)},
                {"受阻", in.blocked},
                {"受阻原因", in.blocked ? core::trim_copy(in.blocked_reason) : std::string()},
                {"业务更新时间", now_ms}};
}

// The business time and the operation id change with each attempt and are left out. The same
// content submitted at 09:00 and at 09:05 therefore has one digest and meets the same journal row.
std::expected<std::string, std::string> management_payload_digest(const Json& payload) {
    try {
        Json content = payload;
        content.erase("业务更新时间");
        content.erase("操作标识");
        return core::sha256_hex(core::canonical_json_text(content));
    } catch (...) {
        return std::unexpected(std::string("无法核对事项内容。"));
    }
}

// Answers the Feishu record id, and only after the record has been read back and matched. An error
// does not always mean that nothing was written: the pending texts leave the outcome open and
// carry the operation id.
std::expected<std::string, std::string> create_management_item(db::Pool& pool, const CliLocator& locate,
                                                               const std::string& installation_id,
                                                               const CreateManagementItemInput& input) {
    if (auto ok = validate_management_item_input(input); !ok) return std::unexpected(ok.error());
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto remote =
        require_remote_project_context(pool, locate, installation_id, account->account_fingerprint, input.base_token);
    if (!remote) return std::unexpected(remote.error());
    const CollaborationBinding& binding = remote->tables;
    const std::string& fp = binding.user.account_fingerprint;

    auto source = read_feishu_source_for_current_user(remote->feishu, remote->connection);
    if (!source) return std::unexpected(source.error().text());
    // The source is read in a separate step after the context, and the signed-in user may have
    // changed in between.
    if (source->account_fingerprint != fp) return std::unexpected(std::string("飞书账号已变化，请重新确认。"));
    const ManagementSnapshot snapshot =
        project_bankruptcy_base_tables(remote->connection, source->base_url, source->account_fingerprint,
                                       source->digest, source->tables, core::system_clock_instance().now(),
                                       remote->connection.due_soon_days);
    const auto project = std::find_if(snapshot.projects.begin(), snapshot.projects.end(),
                                      [&](const Project& p) { return p.id == input.project_id; });
    // The project must be visible in the snapshot, and a given task must list that very project: a
    // task linked only to recP1 is refused for an item of recP2.
    bool linked = project != snapshot.projects.end();
    if (linked && input.task_id) {
        const auto task = std::find_if(snapshot.tasks.begin(), snapshot.tasks.end(),
                                       [&](const Task& t) { return t.id == *input.task_id; });
        linked = task != snapshot.tasks.end() &&
                 std::find(task->project_ids.begin(), task->project_ids.end(), input.project_id) != task->project_ids.end();
    }
    if (!linked) return std::unexpected(std::string("当前用户无法核实项目与任务的关联。"));
    // Collects the ids of the owners of projects and tasks in the snapshot. People without an id
    // are skipped, so they cannot be chosen as owners.
    std::set<std::string> confirmed;
    for (const Project& p : snapshot.projects)
        for (const Person& person : p.owners)
            if (person.id) confirmed.insert(*person.id);
    for (const Task& t : snapshot.tasks)
        for (const Person& person : t.owners)
            if (person.id) confirmed.insert(*person.id);
    for (const auto& owner : input.owner_ids)
        if (!confirmed.contains(owner)) return std::unexpected(std::string("请选择当前台账中已确认的责任人。"));

    Json payload = management_item_payload(input, core::unix_millis(core::system_clock_instance().now()));
    // The remote reads above take time, so the stored connection and configuration are compared
    // once more before anything is journaled.
    if (auto same = require_current_project_table(pool, installation_id, fp, input.base_token, remote->connection,
                                                  remote->config);
        !same)
        return std::unexpected(same.error());
    // Held until the function returns, through sending and reading back. A second submission of
    // the same content in this process waits, then finds the row and its outcome.
    std::lock_guard held(creation_lock());

    auto digest = management_payload_digest(payload);
    if (!digest) return std::unexpected(digest.error());
    std::string minted_json;
    const std::string minted = core::new_uuid_v4();
    try {
        // The id goes into the journaled payload itself, so a later retry sends the same marker
        // again.
        payload["操作标识"] = minted;
        minted_json = core::canonical_json_text(payload);
    } catch (...) {
        return std::unexpected(std::string("无法准备事项。"));
    }
    bool is_new = false;
    std::string operation_id, stored_json, state;
    {
        // The block gives the connection back before the remote calls and before Journal takes one
        // from the same pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::string("无法保存事项登记操作。"));
        // Relies on the table keeping the five columns of the query below unique. With an earlier
        // row the insert is ignored and counts 0, and the query then yields that row's id, payload
        // and state instead of the ones just made.
        auto inserted = conn->get().execute(
            "INSERT OR IGNORE INTO bankruptcy_management_operations(operation_id,installation_id,account_fingerprint,"
            "base_url,management_table_id,payload_digest,payload_json,state,updated_at) VALUES(?,?,?,?,?,?,?,'pending',?)",
            minted, installation_id, fp, binding.base_url, binding.management.table_id, *digest, minted_json,
            core::now_rfc3339());
        if (!inserted) return std::unexpected(std::string("无法保存事项登记操作。"));
        is_new = *inserted == 1;
        auto q = conn->get().query(
            "SELECT operation_id,payload_json,state FROM bankruptcy_management_operations WHERE installation_id=? AND "
            "account_fingerprint=? AND base_url=? AND management_table_id=? AND payload_digest=?",
            installation_id, fp, binding.base_url, binding.management.table_id, *digest);
        if (!q) return std::unexpected(std::string("无法核对事项登记操作。"));
        auto row = q->step();
        if (!row || !*row) return std::unexpected(std::string("无法核对事项登记操作。"));
        operation_id = q->column_text(0);
        stored_json = q->column_text(1);
        state = q->column_text(2);
    }
    Journal journal{pool, installation_id};
    reached("journaled");

    const auto read_back = [&]() { return read_collaboration_records(remote->feishu, binding, binding.management); };
    // Settles the operation by what the table holds. records is either already filtered by
    // operation id or empty, and then the table is read here. If that read fails, the state is
    // left alone so that the next submission can check again.
    const auto reconcile = [&](bool create_reported, std::optional<std::vector<Json>> records)
        -> std::expected<std::string, std::string> {
        if (!records) {
            auto read = read_back();
            if (!read) {
                log("[bankruptcy] management_readback_failed operation_id=" + operation_id +
                    " error_class=lookup message=" + redact_org_message(read.error()));
                return std::unexpected(pending_text(operation_id));
            }
            records = with_operation(*read, operation_id);
        }
        if (records->size() > 1)
            return std::unexpected("操作编号 " + operation_id + " 对应多条管理事项，请在飞书核对。");
        if (records->empty()) {
            // A missing record means different things: after a reported creation it may just not
            // be readable yet, so the row is not marked failed. Otherwise it counts as not
            // written, and a failed row may be sent again.
            if (create_reported)
                return std::unexpected("尚未读回事项登记结果，操作编号 " + operation_id +
                                       "。请核对飞书来源；本机不会重新创建相同内容。");
            log("[bankruptcy] management_absent_marked_failed operation_id=" + operation_id +
                " error_class=absent_remote");
            if (!journal.set_state(operation_id, "failed", "pending"))
                return std::unexpected(std::string("无法保存事项登记结果。"));
            return std::unexpected("飞书里没有读到这条事项（操作编号 " + operation_id +
                                   "），已记为失败；可以重新提交，不会重复登记。");
        }
        // The comparison uses the journaled payload, since that is what was sent, with the
        // business time of the first attempt. A record edited in Feishu since then is reported and
        // left as it is.
        const Json written = Json::parse(stored_json, nullptr, false);
        if (written.is_discarded()) return std::unexpected(std::string("事项登记记录格式无效。"));
        const Json& record = records->front();
        if (!management_item_matches(record, written))
            return std::unexpected("操作编号 " + operation_id + " 的事项内容已经变化，请在飞书核对，未覆盖现有记录。");
        if (!record.contains("record_id") || !record["record_id"].is_string())
            return std::unexpected(std::string("事项回执缺少记录编号。"));
        const std::string record_id = record["record_id"].get<std::string>();
        if (!journal.succeeded(operation_id, record_id))
            return std::unexpected(std::string("事项已写入，但本机回执保存失败；请核对原记录。"));
        return record_id;
    };

    if (!is_new) {
        // A pending or succeeded row is only checked, not sent. If an earlier run stopped after
        // sending, this finds the record by its marker and answers its id.
        if (state != "failed") return reconcile(false, std::nullopt);
        // Set before anything is sent, so that a run that stops during the retry leaves a pending
        // row, which is checked first the next time.
        if (!journal.set_state(operation_id, "pending", "failed"))
            return std::unexpected(std::string("无法恢复事项登记操作。"));
        auto read = read_back();
        if (!read) {
            log("[bankruptcy] management_retry_lookup_failed operation_id=" + operation_id +
                " error_class=lookup message=" + redact_org_message(read.error()));
            return std::unexpected(pending_text(operation_id));
        }
        auto found = with_operation(*read, operation_id);
        // The earlier attempt may have landed after it was marked failed. Sending again without
        // this look would give two records with one operation id.
        if (!found.empty()) return reconcile(false, std::move(found));
    }

    // Create from the row's own payload and operation id.
    const Json stored = Json::parse(stored_json, nullptr, false);
    if (stored.is_discarded()) return std::unexpected(std::string("事项登记记录格式无效。"));
    if (!stored.is_object()) return std::unexpected(std::string("事项格式无效。"));
    // For cases where nothing reached Feishu: the row becomes failed, so the same content can be
    // sent again under its id. Corrected content has another digest and gets a row of its own.
    const auto refused = [&](std::string message) -> std::expected<std::string, std::string> {
        log("[bankruptcy] management_create_not_sent operation_id=" + operation_id +
            " error_class=not_sent message=" + redact_org_message(message));
        if (!journal.set_state(operation_id, "failed", "pending"))
            return std::unexpected(std::string("无法保存事项登记结果。"));
        return std::unexpected("事项没有写入飞书：" + message + "（操作编号 " + operation_id + "，可修正后重新提交）");
    };
    const auto refused_before_send = [&](std::string message) {
        log("[bankruptcy] create_failure class=not_sent");
        return refused(std::move(message));
    };
    // Checks the stored payload and not the input, because on a retry it comes from the earlier
    // row.
    for (const char* required : {"操作标识", "标题", "所属项目", "类型", "状态", "业务更新时间"})
        if (is_empty_value(cell(stored, required)))
            return refused_before_send("管理事项的标题、项目、类型、状态和业务时间须完整。");
    if (!stored["操作标识"].is_string() || !is_valid_feishu_id(stored["操作标识"].get<std::string>()))
        return refused_before_send("管理事项操作标识无效。");
    // Turns names into field ids and checks the values against the table as the context read it,
    // so a changed type or option is refused before sending.
    auto fields = validate_write_fields(binding.management, stored, management_field_names(binding));
    if (!fields) return refused_before_send(fields.error());
    const CreateOutcome outcome = create_collaboration_record(*remote, binding.management.table_id, *fields);
    if (const auto* not_sent = std::get_if<RecordNotSent>(&outcome)) return refused(not_sent->message);
    // The record may or may not have landed, so the table decides: a matching record completes the
    // operation, and an absent one marks it failed.
    if (const auto* unknown = std::get_if<RecordUnknown>(&outcome)) {
        log("[bankruptcy] management_create_unverified operation_id=" + operation_id +
            " error_class=unknown_outcome message=" + redact_org_message(unknown->message));
        return reconcile(false, std::nullopt);
    }
    reached("created");
    // Even a reported creation is read back, and the record id comes from that read, not from the
    // answer to the creation.
    return reconcile(true, std::nullopt);
}

}  // namespace qm::bankruptcy
