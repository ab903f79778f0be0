/*
 * Adds one planned file to the attachment column of a published record and creates the column
 * first if that was confirmed. Before a write reaches Feishu, its expected result goes into a
 * journal, and the entry stays open until reading back proves the outcome. A later call that finds
 * an open entry reconciles it instead of writing again, so a lost answer does not lead to a second
 * attachment. Local sources and the remote record are checked at the start and again just before
 * sending. At the end the record verified by download becomes the new sync baseline.
 */
#include "projects/bankruptcy/transfer/transfer_upload.h"

#include <vector>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/transfer/sync_records.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "projects/bankruptcy/core/write_pipeline.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Copies the text into an owned string. The result converts to the error side of the different
// expected types returned below.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Returned after a launched upload, while the journal entry is still unknown, so the next call
// goes to reconciliation.
constexpr std::string_view kUnverified = "附件尚未下载核验一致，结果待核对。";
// Covers one attachment of the same name with other content as well as several of that name;
// neither is replaced.
constexpr std::string_view kSameNameOther = "原记录有同名但内容不同的附件，已保留原附件并停止上传。";

// Expects a SELECT EXISTS query, which yields one row whatever it finds. A missing row is thus a
// database failure, reported with the caller's text, and false strictly means that nothing
// matched.
std::expected<bool, std::string> exists(db::Pool& pool, std::string_view failure, const std::string& sql,
                                        const auto&... args) {
    auto conn = pool.acquire();
    if (!conn) return fail(failure);
    auto q = conn->get().query(sql, args...);
    if (!q) return fail(failure);
    auto row = q->step();
    if (!row || !*row) return fail(failure);
    return q->column_int64(0) != 0;
}

// An empty result stands both for no sync link and for a link without a hash, and callers treat
// both as a version that cannot be confirmed. It dereferences target.project_id, which
// check_upload_sources has verified by the time upload_transfer_attachment gets here.
std::expected<std::optional<std::string>, std::string> stored_hash(const TransferScope& s, const PlannedFile& f,
                                                                   std::string_view failure) {
    auto conn = s.pool.acquire();
    if (!conn) return fail(failure);
    auto q = conn->get().query(
        "SELECT last_remote_hash FROM bankruptcy_project_sync_links WHERE installation_id=? AND account_fingerprint=? "
        "AND base_token=? AND project_id=? AND entity=? AND local_id=?",
        s.installation_id, s.target.account_fingerprint, s.target.base_token, *s.target.project_id, f.entity,
        f.local_id);
    if (!q) return fail(failure);
    auto row = q->step();
    if (!row) return fail(failure);
    if (!*row) return std::optional<std::string>{};
    return q->column_optional_text(0);
}

// Open means that a write may have happened without being confirmed. No entry, success and
// not_sent count as closed, so they do not hold back a new attempt.
bool is_open(const std::optional<TransferOperation>& entry) {
    return entry && (entry->status == "pending" || entry->status == "unknown");
}

// Uses its own read folder for the length of one call. Column maps are read again after a step
// that can change the table.
std::expected<PushFieldMap, std::string> columns_of(const TransferScope& s, const std::string& table) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    return read_table_field_map(s.cli, s.target, table, folder->path());
}

// Keeps two failures apart: an error from the read is passed on as it is, while a record that was
// not found gets the caller's text for that stage.
std::expected<Json, std::string> read_record(const TransferScope& s, const PlannedFile& f, const PushFieldMap& cols,
                                             const std::string& record_id, std::string_view missing) {
    auto read = read_back_by_board_id(s.cli, s.target, f.table, f.local_id, cols, record_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return fail(missing);
    return **read;
}

// Returns matches for the exact name, and nothing when the record is not an object or the cell is
// absent or not a list. With a.pdf, b.pdf and a.pdf in the cell, asking for a.pdf gives two
// entries, which the upload treats as a conflict.
std::vector<Json> named_entries(const Json& record, const std::string& field, const std::string& name) {
    std::vector<Json> out;
    const Json cell = record.is_object() ? record.value(field, Json()) : Json();
    if (cell.is_array())
        for (const Json& e : cell)
            if (e.is_object() && e.value("name", Json()) == Json(name)) out.push_back(e);
    return out;
}

// The column is made only on a record that is still the synced one, and
// counts once the table and the record read back say it is there and empty.
std::expected<void, std::string> create_column(const TransferScope& s, const PlannedFile& f,
                                               const std::string& record_id, const PushFieldMap& cols) {
    auto record = read_record(s, f, cols, record_id, "材料目标记录不可读。");
    if (!record) return std::unexpected(record.error());
    auto stored = stored_hash(s, f, "无法核对材料列创建前版本。");
    if (!stored) return std::unexpected(stored.error());
    auto now = remote_record_hash(*record);
    // Refuses in three cases: no stored hash, a record that cannot be hashed, and a hash that
    // differs from the last synced one.
    if (!*stored || !now || **stored != *now) return fail("材料列创建前记录已变化，请重新核对。");
    // Leaves the new column out of the digest, so its appearance does not count as a change when
    // the record is compared afterwards.
    auto other = json_value_digest(record_without_field(*record, f.field_name));
    if (!other) return std::unexpected(other.error());
    const Json expected = {{"kind", "schema"}, {"entity", f.entity},     {"localId", f.local_id}, {"record", record_id},
                           {"table", f.table}, {"field", f.field_name}, {"beforeOther", *other}};
    const std::string key = transfer_column_key(f);
    // Stored before the tool runs. If the process stops in between, the expected state is already
    // there to reconcile against.
    if (auto opened = record_transfer_intent(s.pool, s.target, key, expected.dump()); !opened) return opened;
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    FeishuOperation o;
    o.kind = FeishuOperation::Kind::CreateField;
    o.base_token = s.target.base_token;
    o.table_id = f.table;
    o.json = Json{{"name", f.field_name}, {"type", "attachment"}}.dump();
    const FeishuWriteOutcome sent = execute_feishu_write(s.cli, folder->path(), o);
    // Nothing left this machine, so the entry is closed as not_sent and a later call may try
    // again.
    if (!sent.launched) {
        if (auto ok = set_transfer_operation_status(s.pool, s.target, key, "not_sent"); !ok) return ok;
        return fail("材料列尚未创建，可重新准备。");
    }
    // Once launched, the request may have reached Feishu whatever the tool reported. The outcome
    // is therefore unknown until the read-back decides it.
    if (auto ok = set_transfer_operation_status(s.pool, s.target, key, "unknown"); !ok) return ok;
    return reconcile_created_field(s, key, expected);
}

}  // namespace

// Shared by the files that go into one column of one record, for example schema:progress:g1:F for
// a column F. The prefix keeps it apart from upload keys in the same journal.
std::string transfer_column_key(const PlannedFile& f) {
    return "schema:" + f.entity + ":" + f.local_id + ":" + f.field_name;
}

// Identifies the file by name, not by content. A changed file of the same name meets the same
// journal entry, so an unsettled upload has to be reconciled before the new content can be
// considered.
std::string transfer_upload_key(const PlannedFile& f) {
    return "file:" + f.entity + ":" + f.local_id + ":" + f.field_name + ":" + f.file.name;
}

// Confirms that the local facts the plan was made from still hold. It runs twice per upload, at
// the start and after the file is staged, because the project, case or progress record can be
// edited in between.
std::expected<void, std::string> check_upload_sources(db::V5Database& database, const TransferScope& s,
                                                      const PlannedFile& f, const std::filesystem::path& root) {
    if (auto on = require_team_transfer_enabled(s.pool, s.installation_id); !on) return on;
    if (!s.target.project_id) return fail("缺少项目范围。");
    const std::string& project = *s.target.project_id;
    auto now = resolve_transfer_project_root(database, s.installation_id, project);
    if (!now) return std::unexpected(now.error());
    // Compares the paths as they stand, so linking the project to another folder stops the upload
    // even if a file of the same name exists there.
    if (*now != root) return fail("项目材料文件夹已变化，请重新准备。");
    // The revision must equal the planned one, so an edit to the project since the plan, even one
    // that leaves the case alone, calls for a new preparation.
    auto same = exists(s.pool, "无法核对材料所属项目。",
                       "SELECT EXISTS(SELECT 1 FROM bankruptcy_local_projects WHERE installation_id=? AND id=? AND "
                       "case_id=? AND revision=? AND deleted_at IS NULL)",
                       s.installation_id, project, f.case_id, f.project_revision);
    if (!same) return std::unexpected(same.error());
    if (!*same) return fail("项目或关联案件已变化，请重新准备。");
    // Files for other entities do not come from a progress record's list, so the checks so far are
    // enough for them.
    if (f.entity != "progress") return {};
    // json_each turns the stored list into rows, and one of them must equal the planned relative
    // path. The join also demands that the task still exists undeleted in the same project.
    auto listed = exists(s.pool, "无法核对办理成果来源。",
                         "SELECT EXISTS(SELECT 1 FROM bankruptcy_task_progress g JOIN bankruptcy_local_tasks t ON "
                         "t.installation_id=g.installation_id AND t.id=g.task_id AND t.project_id=g.project_id,"
                         "json_each(g.files_json) f WHERE g.installation_id=? AND g.id=? AND g.project_id=? AND "
                         "g.case_id=? AND g.source='local' AND t.deleted_at IS NULL AND f.value=?)",
                         s.installation_id, f.local_id, project, f.case_id, f.file.relative_path);
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) return fail("原办理记录、任务或材料所属案件已变化，已停止上传。");
    return {};
}

// Goes through the column, then the conflict checks, then the upload and its verification. An
// early return after launch leaves the journal entry unknown, which sends the next call to the
// reconciling branch.
std::expected<void, std::string> upload_transfer_attachment(db::V5Database& database, const TransferScope& s,
                                                            const PlannedFile& f, const std::filesystem::path& root) {
    if (auto ok = check_upload_sources(database, s, f, root); !ok) return ok;
    // The attachment needs an existing remote record, so the row itself has to be published first.
    auto linked = read_sync_link(s.pool, s.installation_id, s.target, f.entity, f.local_id);
    if (!linked) return std::unexpected(linked.error());
    if (!*linked) return fail("先发布所属项目或办理记录，再上传材料。");
    const std::string record_id = **linked;
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto cols = columns_of(s, f.table);
    if (!cols) return std::unexpected(cols.error());

    const std::string column_key = transfer_column_key(f);
    auto column_entry = load_transfer_operation(s.pool, s.target, column_key);
    if (!column_entry) return std::unexpected(column_entry.error());
    // An unsettled column creation is resolved before the column map is trusted, because the
    // column may have been made without the answer arriving.
    if (is_open(*column_entry)) {
        if (auto ok = reconcile_created_field(s, column_key, (*column_entry)->expected); !ok) return ok;
    } else if (!cols->contains(f.field_name)) {
        // Creating a column changes the shared table, so it happens only if the plan carries that
        // consent.
        if (!f.create_field) return fail("缺少已确认的附件字段。");
        if (auto ok = create_column(s, f, record_id, *cols); !ok) return ok;
    }
    // Read again because the step above may have added the column, whose id the upload needs.
    cols = columns_of(s, f.table);
    if (!cols) return std::unexpected(cols.error());
    if (auto c = cols->find(f.field_name); c == cols->end() || c->second.field_type != "attachment")
        return fail("材料附件列暂不可用。");

    // This reading is the reference for the later comparisons: before sending, and after the file
    // has been verified.
    auto before = read_record(s, f, *cols, record_id, "附件所属记录不可读。");
    if (!before) return std::unexpected(before.error());
    auto stored = stored_hash(s, f, "无法核对附件目标版本。");
    if (!stored) return std::unexpected(stored.error());
    auto before_hash = remote_record_hash(*before);
    const bool unchanged = *stored && before_hash && **stored == *before_hash;
    const std::string key = transfer_upload_key(f);
    auto entry = load_transfer_operation(s.pool, s.target, key);
    if (!entry) return std::unexpected(entry.error());
    // Stands before the test for a changed record, since an earlier upload that did arrive may
    // itself be the change.
    if (is_open(*entry)) return reconcile_uploaded_attachment(s, key, (*entry)->expected);
    // A progress record's other cells are its team's to change.
    if (f.entity != "progress" && !unchanged) return fail("飞书记录已被修改，未追加附件，请先核对原表。");
    const auto same_name = named_entries(*before, f.field_name, f.file.name);
    // One attachment of this name may be the file itself. It is compared by content, and a match
    // is recorded as success without sending anything.
    if (same_name.size() == 1) {
        auto same = verify_attachment_readback(s, f.table, record_id, same_name[0], f.file);
        if (!same) return std::unexpected(same.error());
        if (!*same) return fail(kSameNameOther);
        return set_transfer_operation_status(s.pool, s.target, key, "success");
    }
    if (same_name.size() > 1) return fail(kSameNameOther);
    // The remote reads above take time, so the journal is read once more in case another run has
    // opened the entry meanwhile.
    entry = load_transfer_operation(s.pool, s.target, key);
    if (!entry) return std::unexpected(entry.error());
    if (is_open(*entry)) return fail("上次附件上传结果待核对，请稍后重新预览回读，不能重复追加。");

    // Puts a copy of the selected file into the private folder. The upload then reads that copy,
    // so later edits to the original do not affect what is sent.
    auto staged = stage_transfer_file(root, f.file, folder->path());
    if (!staged) return std::unexpected(staged.error());
    if (auto ok = check_upload_sources(database, s, f, root); !ok) return ok;
    auto again = read_record(s, f, *cols, record_id, "附件目标暂不可读。");
    if (!again) return std::unexpected(again.error());
    // Requires the whole record to be equal, also for a progress record, so that the digests below
    // describe the state right before the upload.
    if (*again != *before) return fail("准备上传期间飞书记录已变化，请重新预览。");
    // Two digests let reconciliation judge the two parts separately: the cells outside the
    // attachment column, and the attachments that were there before. No token is left out here
    // because the new file does not exist yet.
    auto other = json_value_digest(record_without_field(*before, f.field_name));
    auto kept = json_value_digest(attachments_except_token(*before, f.field_name, std::nullopt));
    if (!other) return std::unexpected(other.error());
    if (!kept) return std::unexpected(kept.error());
    const Json expected = {{"kind", "file"},        {"file", selected_file_json(f.file)},
                           {"entity", f.entity},    {"localId", f.local_id},
                           {"table", f.table},      {"record", record_id},
                           {"field", f.field_name}, {"beforeOther", *other},
                           {"beforeAttachments", *kept}};
    if (auto opened = record_transfer_intent(s.pool, s.target, key, expected.dump()); !opened) return opened;
    FeishuOperation o;
    o.kind = FeishuOperation::Kind::UploadAttachment;
    o.base_token = s.target.base_token;
    o.table_id = f.table;
    o.record_id = record_id;
    o.field_id = cols->at(f.field_name).id;
    // A bare file name, since the tool is run with the staging folder passed alongside.
    o.local_path = staged->filename().string();
    const FeishuWriteOutcome sent = execute_feishu_write(s.cli, folder->path(), o);
    if (!sent.launched) {
        if (auto ok = set_transfer_operation_status(s.pool, s.target, key, "not_sent"); !ok) return ok;
        return fail("此附件尚未发送，可重新准备。");
    }
    // Set before reading back, so that a failure in the steps below still leaves the entry open.
    if (auto ok = set_transfer_operation_status(s.pool, s.target, key, "unknown"); !ok) return ok;
    auto after = read_record(s, f, *cols, record_id, "上传结果待核对。");
    if (!after) return std::unexpected(after.error());
    const auto uploaded = named_entries(*after, f.field_name, f.file.name);
    // The name was absent before, so exactly one entry is expected now. None means the file is not
    // visible yet, and two mean that someone else added one with the same name.
    if (uploaded.size() != 1) return fail(kUnverified);
    auto same = verify_attachment_readback(s, f.table, record_id, uploaded[0], f.file);
    if (!same) return std::unexpected(same.error());
    if (!*same) return fail(kUnverified);
    // Verifying takes a download, during which the record can change, so it is read a second time
    // and must equal the reading the attachment came from.
    auto verified = read_record(s, f, *cols, record_id, "附件核验后所属记录不可读。");
    if (!verified) return std::unexpected(verified.error());
    if (*verified != *after) return fail("核验期间附件已变化，结果待核对。");
    const Json token = uploaded[0].value("file_token", Json());
    if (!token.is_string()) return fail("附件标识无效。");
    // Takes the new token out and expects the old state. With T1 and T2 before and T1, T2 and T3
    // now, leaving out T3 must give T1 and T2 again, with the other cells equal.
    if (record_without_field(*verified, f.field_name) != record_without_field(*before, f.field_name) ||
        attachments_except_token(*verified, f.field_name, token.get<std::string>()) !=
            attachments_except_token(*before, f.field_name, std::nullopt))
        return fail("附件以外的内容或原附件已变化，保留待核对状态，不推进同步版本。");
    // The upload is proven at this point, so its entry is closed first. If saving the baseline
    // then fails, that is reported with its own text and the entry is not reopened.
    if (auto ok = set_transfer_operation_status(s.pool, s.target, key, "success"); !ok) return ok;
    // Passes the reading that was just compared, not a newer one, so an edit made after it is not
    // taken into the baseline.
    return move_attachment_baseline(s, f.entity, f.local_id, record_id, *verified,
                                    "附件已核验，但本机对应关系保存失败。");
}

}  // namespace qm::bankruptcy
