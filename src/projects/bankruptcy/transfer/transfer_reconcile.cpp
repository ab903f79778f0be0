/*
 * Settles transfers to Feishu whose outcome was left open, by reading the remote record again and
 * comparing it with what the journal entry says was sent. reconcile_project_transfer loads the
 * pending and unknown entries of one project and hands each to the check for a created column, an
 * uploaded file or a record update, according to its kind. A check that finds the expected content
 * first moves the sync baseline to the record just read and then marks the entry successful. A
 * failed check leaves its entry open and becomes a message in the result, so the other entries
 * still get their turn. Nothing here sends the update or the upload again.
 */
#include "projects/bankruptcy/transfer/transfer_reconcile.h"

#include <vector>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/transfer/sync_records.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/core/json_member.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Copies the text into an owned string. The result converts to any std::expected whose error is a
// string, so functions with different value types can share it.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kBaselineUnsaved = "核验后本机对应关系保存失败。";

// A null pointer means the journal entry had no such text member; it counts as a foreign table, so
// callers need no separate check before using the name.
bool names_project_table(const BaseTarget& target, const std::string* table) {
    return table != nullptr && table_in_base_scope(target, *table, false);
}

// Maps the entity in an item key to the key of its table in the target. The words differ, for
// example progress is kept under submissions, and an unknown entity gives no value.
std::optional<std::string> table_key_of(std::string_view entity) {
    if (entity == "project") return "projects";
    if (entity == "task") return "tasks";
    if (entity == "progress") return "submissions";
    if (entity == "item") return "management";
    return std::nullopt;
}

// Replaces the journal's own error with one message. By the time this runs the baseline has
// already been moved.
std::expected<void, std::string> mark_success(const TransferScope& s, const std::string& item_key) {
    if (auto ok = set_transfer_operation_status(s.pool, s.target, item_key, "success"); !ok)
        return fail("无法保存发布核对结果。");
    return {};
}

// The directory object lives until the return, so it is still there while the columns are read
// into it.
std::expected<PushFieldMap, std::string> list_columns(const TransferScope& s, const std::string& table_id) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    return read_table_field_map(s.cli, s.target, table_id, folder->path());
}

// A missing column and a column of another type give the same answer, so callers cannot tell a
// renamed field from a retyped one.
bool is_attachment_column(const PushFieldMap& cols, const std::string& field) {
    auto it = cols.find(field);
    return it != cols.end() && it->second.field_type == "attachment";
}

// Accepts 1 to 256 ASCII letters, digits, hyphens or underscores. The token comes from a remote
// cell and goes into a command, so blanks, slashes, quotes and non-ASCII bytes are refused.
bool is_safe_file_token(const Json& token) {
    if (!token.is_string()) return false;
    const std::string& t = token.get_ref<const std::string&>();
    if (t.empty() || t.size() > 256) return false;
    for (char c : t)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Rebuilds the file description stored with the upload. One missing member voids the whole of it,
// and so does a size that is not an unsigned integer, such as -1 or 1.5.
std::optional<SelectedFile> selected_file_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string* path = core::json_text_member_ptr(value, "relativePath");
    const std::string* name = core::json_text_member_ptr(value, "name");
    const std::string* sha = core::json_text_member_ptr(value, "sha256");
    auto size = value.find("size");
    if (!path || !name || !sha || size == value.end() || !size->is_number_unsigned()) return std::nullopt;
    return SelectedFile{*path, *name, size->get<std::uint64_t>(), *sha};
}

// An update entry: closed when the record holds the sent cells; released
// as 'not_sent' when it is old enough and the record is still the baseline.
std::expected<std::string, std::string> reconcile_record_update(const TransferScope& s, const std::string& item_key,
                                                                const Json& expected, bool old_enough) {
    // An item key is the entity, a colon and the local id: task:t1 gives task and t1. Only the
    // first colon separates, so an id may contain further ones.
    const auto colon = item_key.find(':');
    const std::string entity = item_key.substr(0, colon);
    // The test for npos matters because npos + 1 wraps to 0, and the whole key would then pass as
    // the local id.
    const std::string local_id = colon == std::string::npos ? std::string() : item_key.substr(colon + 1);
    const auto key = table_key_of(entity);
    // An unknown entity and a table absent from the target both end up as end(), so one refusal
    // covers them.
    auto table = key ? s.target.table_ids.find(*key) : s.target.table_ids.end();
    if (table == s.target.table_ids.end()) return fail("待核对记录不属于本项目。");
    auto listed = expected.find("keys");
    const std::string* digest = core::json_text_member_ptr(expected, "digest");
    if (listed == expected.end() || !listed->is_array() || digest == nullptr) return fail("待核对字段列表损坏。");
    std::vector<std::string> keys;
    for (const Json& k : *listed) {
        if (!k.is_string()) return fail("待核对字段列表损坏。");
        keys.push_back(k.get<std::string>());
    }
    // The outer result reports a failed read and the inner optional a link that does not exist.
    // Both must be checked before the record id is used.
    auto record_id = read_sync_link(s.pool, s.installation_id, s.target, entity, local_id);
    if (!record_id) return std::unexpected(record_id.error());
    if (!*record_id) return fail("待核对记录的对应关系已变化。");
    auto cols = list_columns(s, table->second);
    if (!cols) return std::unexpected(cols.error());
    auto record = read_back_by_board_id(s.cli, s.target, table->second, local_id, *cols, *record_id);
    if (!record) return std::unexpected(record.error());
    if (!*record) return fail("待核对记录暂不可读。");
    // Builds the digest of the remote cells for the keys named in the entry. Equality with the
    // stored digest shows that the update arrived, even though its answer was lost.
    auto found = remote_keys_digest(keys, **record, *cols);
    if (!found) return std::unexpected(found.error());
    if (*found == *digest) {
        // The baseline moves before the entry is closed. If closing fails, the entry stays open
        // and the next run finds the same digest and repeats both steps without harm.
        if (auto ok = move_attachment_baseline(s, entity, local_id, **record_id, **record, kBaselineUnsaved); !ok)
            return std::unexpected(ok.error());
        if (auto ok = mark_success(s, item_key); !ok) return std::unexpected(ok.error());
        return std::string("已回读核对本条记录。");
    }
    // The sent cells are not there, so the remaining question is whether the record is still the
    // one last synchronised. The inner block gives up the connection before later calls turn to
    // the pool again.
    std::optional<std::string> baseline;
    {
        auto conn = s.pool.acquire();
        if (!conn) return fail("无法核对远端版本。");
        auto q = conn->get().query(
            "SELECT last_remote_hash FROM bankruptcy_project_sync_links WHERE installation_id=? AND "
            "account_fingerprint=? AND base_token=? AND project_id=? AND entity=? AND local_id=?",
            s.installation_id, s.target.account_fingerprint, s.target.base_token, *s.target.project_id, entity,
            local_id);
        if (!q) return fail("无法核对远端版本。");
        auto row = q->step();
        if (!row) return fail("无法核对远端版本。");
        // A missing link row and a null hash both leave baseline empty, and
        // transfer_baseline_holds judges that case.
        if (*row) baseline = q->column_optional_text(0);
    }
    // The record matches neither what was sent nor the baseline, so somebody else changed it. This
    // is tested before the age, since waiting would not resolve it.
    if (!transfer_baseline_holds(baseline, **record))
        return fail("飞书记录已有其他变更，保留待核对，请在飞书核对后重新准备。");
    // An unchanged record soon after sending may just mean that the update is still on its way.
    // Releasing the entry now would invite a second send alongside the first.
    if (!old_enough) return fail("上次发送结果待核对，满5分钟后再核对。");
    if (auto ok = set_transfer_operation_status(s.pool, s.target, item_key, "not_sent"); !ok)
        return std::unexpected(ok.error());
    // A value, not an error: the entry is settled, so the caller lists it as success although the
    // update itself never arrived.
    return std::string("上次更新未到达飞书，可重新准备发布。");
}

}  // namespace

// Stores the hash of the given record as the version last seen in Feishu. Pass the record that was
// just verified, because later edits are measured against it. It serves plain record updates as
// well as attachments, and the caller chooses the one text used for its failures. The target must
// have a project id, as it is dereferenced unchecked.
std::expected<void, std::string> move_attachment_baseline(const TransferScope& s, const std::string& entity,
                                                          const std::string& local_id, const std::string& record_id,
                                                          const Json& record, std::string_view failure) {
    auto hash = remote_record_hash(record);
    if (!hash) return fail(failure);
    auto conn = s.pool.acquire();
    if (!conn) return fail(failure);
    // record_id is part of the condition, so a link that meanwhile points to another record keeps
    // its own hash.
    auto done = conn->get().execute(
        "UPDATE bankruptcy_project_sync_links SET last_remote_hash=?,updated_at=datetime('now') WHERE "
        "installation_id=? AND account_fingerprint=? AND base_token=? AND project_id=? AND entity=? AND local_id=? "
        "AND record_id=?",
        *hash, s.installation_id, s.target.account_fingerprint, s.target.base_token, *s.target.project_id, entity,
        local_id, record_id);
    if (!done) return fail(failure);
    return {};
}

// Tells a mismatch from a check that could not be made: false means the remote file differs, an
// error means the token, the download or the hashing failed.
std::expected<bool, std::string> verify_attachment_readback(const TransferScope& s, const std::string& table_id,
                                                            const std::string& record_id, const Json& entry,
                                                            const SelectedFile& file) {
    // An entry that is not an object yields a null token and is refused on the next line, which is
    // what makes the member access after it valid.
    const Json token = entry.is_object() ? entry.value("file_token", Json()) : Json();
    if (!is_safe_file_token(token)) return fail("附件缺少安全标识。");
    const Json size = entry.value("size", Json());
    // The size given in the cell is compared first, so a file that cannot match is ruled out
    // without a download.
    if (!size.is_number_unsigned() || size.get<std::uint64_t>() != file.size) return false;
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    FeishuOperation o;
    o.kind = FeishuOperation::Kind::DownloadAttachment;
    o.base_token = s.target.base_token;
    o.table_id = table_id;
    o.record_id = record_id;
    o.file_token = token.get<std::string>();
    o.output = "readback.bin";
    // The file should have exactly this size, so there is no reason to accept more bytes than
    // that.
    o.size_limit = file.size;
    auto done = execute_feishu_write(s.cli, folder->path(), o).result;
    if (!done) return std::unexpected(done.error().text());
    // Hashing has to happen while folder is in scope, because the downloaded file lies inside it.
    auto hashed = hash_transfer_file(folder->path() / "readback.bin");
    if (!hashed) return std::unexpected(hashed.error());
    // Size and hash are taken from the downloaded bytes, since the size in the cell is merely what
    // the record claims.
    return hashed->size == file.size && hashed->sha256 == file.sha256;
}

// Settles the creation of an attachment column. The column must exist with the right type, be
// empty in the project's record, and the rest of that record must equal its state before the
// creation; then the record including the new column becomes the baseline.
std::expected<void, std::string> reconcile_created_field(const TransferScope& s, const std::string& item_key,
                                                         const Json& expected) {
    const std::string* table = core::json_text_member_ptr(expected, "table");
    if (!names_project_table(s.target, table)) return fail("待核对字段不属于本项目。");
    const std::string* field = core::json_text_member_ptr(expected, "field");
    if (field == nullptr) return fail("待核对字段名称缺失。");
    const std::string* entity = core::json_text_member_ptr(expected, "entity");
    if (entity == nullptr || *entity != "project") return fail("待核对字段类型无效。");
    const std::string* local_id = core::json_text_member_ptr(expected, "localId");
    if (local_id == nullptr) return fail("待核对字段记录缺失。");
    const std::string* record_id = core::json_text_member_ptr(expected, "record");
    if (record_id == nullptr || !is_valid_feishu_id(*record_id)) return fail("待核对字段记录无效。");
    auto linked = read_sync_link(s.pool, s.installation_id, s.target, *entity, *local_id);
    if (!linked) return std::unexpected(linked.error());
    // The link may have moved to another record since the entry was written. Adopting the old
    // record's content would then give the link a foreign baseline.
    if (!*linked || **linked != *record_id) return fail("字段所属记录对应关系已变化。");
    auto cols = list_columns(s, *table);
    if (!cols) return std::unexpected(cols.error());
    if (!is_attachment_column(*cols, *field)) return fail("尚未找到唯一的材料附件列，保留待核对。");
    auto record = read_back_by_board_id(s.cli, s.target, *table, *local_id, *cols, *record_id);
    if (!record) return std::unexpected(record.error());
    if (!*record) return fail("字段所属记录暂不可读。");
    // The new column is left out before hashing, because beforeOther was taken without it and its
    // mere presence must not count as a change.
    auto other = json_value_digest(record_without_field(**record, *field));
    const std::string* before_other = core::json_text_member_ptr(expected, "beforeOther");
    // With no token exempted, any attachment in the new column makes the list non-empty and is
    // treated as somebody else's change. A digest that is missing or cannot be computed refuses
    // too.
    if (!attachments_except_token(**record, *field, std::nullopt).empty() || !other || before_other == nullptr ||
        *other != *before_other)
        return fail("字段创建后记录已有其他变更，不接纳为同步基线。");
    // Checked again after the remote reads and directly before the local writes, so that a target
    // changed in the meantime does not receive this baseline.
    if (auto same = ensure_target_current(s.pool, s.installation_id, s.cli, s.target); !same) return same;
    if (auto ok = move_attachment_baseline(s, *entity, *local_id, *record_id, **record, kBaselineUnsaved); !ok)
        return ok;
    return mark_success(s, item_key);
}

// Settles an upload whose answer was lost. It looks for the one attachment with the expected name
// and content, proves that everything around it is as before, and reads the record a second time
// before adopting it.
std::expected<void, std::string> reconcile_uploaded_attachment(const TransferScope& s, const std::string& item_key,
                                                               const Json& expected) {
    const std::string* field = core::json_text_member_ptr(expected, "field");
    if (field == nullptr) return fail("待核对附件字段缺失。");
    const std::string* table = core::json_text_member_ptr(expected, "table");
    if (!names_project_table(s.target, table)) return fail("附件不属于当前项目数据表。");
    const std::string* entity = core::json_text_member_ptr(expected, "entity");
    if (entity == nullptr || (*entity != "progress" && *entity != "project")) return fail("附件目标类型无效。");
    const std::string* local_id = core::json_text_member_ptr(expected, "localId");
    if (local_id == nullptr) return fail("附件目标缺失。");
    const std::string* record_id = core::json_text_member_ptr(expected, "record");
    if (record_id == nullptr || !is_valid_feishu_id(*record_id)) return fail("附件记录标识无效。");
    auto linked = read_sync_link(s.pool, s.installation_id, s.target, *entity, *local_id);
    if (!linked) return std::unexpected(linked.error());
    if (!*linked || **linked != *record_id) return fail("原附件所属记录对应关系已变化，未接纳结果。");
    // A missing file member becomes a null value, which selected_file_of rejects in the same way
    // as a damaged one.
    const auto file = selected_file_of(expected.value("file", Json()));
    if (!file) return fail("待核对附件摘要无效。");
    auto cols = list_columns(s, *table);
    if (!cols) return std::unexpected(cols.error());
    if (!is_attachment_column(*cols, *field)) return fail("附件字段已变化，请在飞书核对。");
    auto first = read_back_by_board_id(s.cli, s.target, *table, *local_id, *cols, *record_id);
    if (!first) return std::unexpected(first.error());
    if (!*first) return fail("附件所属记录暂不可读。");
    constexpr std::string_view kNoUnique = "未找到唯一且内容一致的原附件，保留待核对，不重复上传。";
    std::vector<Json> candidates;
    const Json cell = (*first)->value(*field, Json());
    if (cell.is_array())
        for (const Json& e : cell)
            if (e.is_object() && e.value("name", Json()) == Json(file->name)) candidates.push_back(e);
    // Exactly one entry may bear the name. With none the upload has not shown up, and with two of
    // the same name it is unclear which one this operation made.
    if (candidates.size() != 1) return fail(kNoUnique);
    auto same_file = verify_attachment_readback(s, *table, *record_id, candidates[0], *file);
    if (!same_file) return std::unexpected(same_file.error());
    // A file with the right name but other content gets the same message as no file at all; in
    // both cases the entry stays open and nothing is uploaded again.
    if (!*same_file) return fail(kNoUnique);
    const Json token = candidates[0].value("file_token", Json());
    if (!token.is_string()) return fail("附件标识无效。");
    auto other = json_value_digest(record_without_field(**first, *field));
    // Takes the verified file out of the cell before hashing. If the cell held A before and now
    // holds A and the new file, what remains is A, which must match beforeAttachments.
    auto kept = json_value_digest(attachments_except_token(**first, *field, token.get<std::string>()));
    const std::string* before_other = core::json_text_member_ptr(expected, "beforeOther");
    const std::string* before_attachments = core::json_text_member_ptr(expected, "beforeAttachments");
    if (!other || !kept || before_other == nullptr || before_attachments == nullptr || *other != *before_other ||
        *kept != *before_attachments)
        return fail("附件以外的内容或原附件已变化，保留冲突，不接纳为新同步版本。");
    // The download takes time, so the record is read once more. The digests above speak for the
    // first reading alone.
    auto second = read_back_by_board_id(s.cli, s.target, *table, *local_id, *cols, *record_id);
    if (!second) return std::unexpected(second.error());
    if (!*second) return fail("下载后记录暂不可读。");
    // Compares the whole record, so a change in any cell during the download keeps the entry open
    // instead of slipping into the baseline.
    if (**second != **first) return fail("下载核验期间记录已变化，保留待核对。");
    if (auto same = ensure_target_current(s.pool, s.installation_id, s.cli, s.target); !same) return same;
    if (auto ok = move_attachment_baseline(s, *entity, *local_id, *record_id, **second, kBaselineUnsaved); !ok)
        return ok;
    return mark_success(s, item_key);
}

// Returns one item with key, status and message for each entry handled. An error instead of a list
// means the run could not start, an entry was unreadable, or the target changed; entries settled
// before that stay settled.
std::expected<Json, std::string> reconcile_project_transfer(db::V5Database& database, const CliLocator& locate,
                                                            const std::string& installation_id,
                                                            const std::string& project_id) {
    db::Pool& pool = database.pool();
    if (auto on = require_team_transfer_enabled(pool, installation_id); !on) return std::unexpected(on.error());
    auto located = locate();
    if (!located) return std::unexpected(located.error());
    auto loaded = load_scoped_target(pool, installation_id, project_id, *located);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return fail("项目飞书连接已移除。");
    const BaseTarget target = **loaded;
    auto cli = scoped_cli_for_target(pool, installation_id, target, locate);
    if (!cli) return std::unexpected(cli.error());
    // Confirms that the target still holds before any entry is judged against it; the same check
    // closes the run.
    if (auto same = ensure_target_current(pool, installation_id, *cli, target); !same)
        return std::unexpected(same.error());
    struct Entry {
        std::string key, expected;
        bool old_enough;
    };
    // The entries are read completely before the first remote call, so no query stays open while
    // the checks below update the same table.
    std::vector<Entry> entries;
    {
        auto conn = pool.acquire();
        if (!conn) return fail("无法读取待核对附件。");
        // julianday counts days, so the difference times 86400 is the age in seconds: a quarter of
        // an hour is about 0.0104 days, or 900 s. Ordering by updated_at takes the oldest entries
        // first, and item_key makes ties repeatable.
        auto q = conn->get().query(
            "SELECT item_key,expected_json,(julianday('now')-julianday(updated_at))*86400.0>=? FROM "
            "bankruptcy_transfer_operations WHERE installation_id=? AND account_fingerprint=? AND base_token=? AND "
            "project_id=? AND status IN ('pending','unknown') ORDER BY updated_at,item_key",
            static_cast<std::int64_t>(kUnsentUpdateAge.count()), installation_id, target.account_fingerprint,
            target.base_token, project_id);
        if (!q) return fail("无法读取待核对附件。");
        for (;;) {
            auto row = q->step();
            if (!row) return fail("无法读取待核对附件。");
            if (!*row) break;
            entries.push_back({q->column_text(0), q->column_text(1), q->column_int64(2) != 0});
        }
    }
    const TransferScope scope{pool, installation_id, *cli, target};
    Json items = Json::array();
    for (const Entry& e : entries) {
        // Parsing without exceptions yields a discarded value for damaged text. That ends the
        // whole run instead of skipping the entry, so the damage is not passed over in silence.
        Json expected = Json::parse(e.expected, nullptr, false);
        if (expected.is_discarded()) return fail("待核对操作记录损坏。");
        const std::string* kind = expected.is_object() ? core::json_text_member_ptr(expected, "kind") : nullptr;
        std::expected<std::string, std::string> outcome;
        if (kind != nullptr && *kind == "schema") {
            auto done = reconcile_created_field(scope, e.key, expected);
            outcome = done ? std::expected<std::string, std::string>("附件已重新下载核验一致。")
                           : std::unexpected(done.error());
        } else if (kind != nullptr && *kind == "file") {
            auto done = reconcile_uploaded_attachment(scope, e.key, expected);
            outcome = done ? std::expected<std::string, std::string>("附件已重新下载核验一致。")
                           : std::unexpected(done.error());
        } else if (kind == nullptr && expected.is_object()) {
            outcome = reconcile_record_update(scope, e.key, expected, e.old_enough);
        } else {
            // Other kinds, and values that are not objects, are left out of the result and keep
            // their status.
            continue;
        }
        // A refusal becomes needs_attention with its reason, and the loop goes on to the next
        // entry.
        items.push_back(Json{{"key", e.key},
                             {"status", outcome ? "success" : "needs_attention"},
                             {"message", outcome ? *outcome : outcome.error()}});
    }
    // If the target changed during the run, the collected list is withheld, because its messages
    // would describe a connection that no longer applies.
    if (auto same = ensure_target_current(pool, installation_id, *cli, target); !same)
        return std::unexpected(same.error());
    return Json{{"items", std::move(items)}};
}

}  // namespace qm::bankruptcy
