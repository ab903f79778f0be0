/*
 * Rebuilds confirmed submissions from rows of a shared Feishu table and grades how far a row's
 * proof reaches. project_submission_views drives the path: parse_shared_submission rebuilds the
 * payload and compares its digest, match_record_attachments holds the attachment cell against the
 * confirmed files, and check_verification_fields holds the receipt against both. The order
 * matters, since the later steps work on the payload that the parse yields. Failures travel as
 * std::expected sentences and become the view's state and message. The only state kept between
 * calls is the mutex-guarded memory that stops an unchanged outcome from being logged again.
 */
#include "projects/bankruptcy/submissions/submission_views.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/collab_tables/management_items.h"
#include "projects/bankruptcy/submissions/submission_prepare.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {
namespace {

struct ReceiptAttachment {
    std::string file_token, name;
    std::uint64_t size = 0;
    std::string sha256;
};

// Decoded form of the "核验回执" text. The digest and time tie the receipt to one confirmation, and
// the attachments tie it to particular file tokens, so replacing a file under the same name no
// longer matches.
struct RecordReceipt {
    std::optional<std::string> actor_id;
    std::string payload_digest, confirmed_at;
    std::vector<ReceiptAttachment> attachments;
};

}  // namespace
}  // namespace qm::bankruptcy

// The codec specializations stand ahead of the first decode_json_text call because C++ requires an
// explicit specialization to be declared before a use that would instantiate the template.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::SourceVersion> {
    using T = qm::bankruptcy::SourceVersion;
    static constexpr std::string_view name = "SourceVersion";
    // An unknown key makes the decode fail, so a "来源版本" text with an extra member is rejected as a
    // whole instead of being read in part.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::project_id>("projectId"),
        json_field<&T::task_revision>("taskRevision"),
        json_field<&T::base_url>("baseUrl"),
        json_field<&T::tasks_table_id>("tasksTableId"),
        json_field<&T::submissions_table_id>("submissionsTableId"),
        json_field<&T::schema_fingerprint>("schemaFingerprint"),
    };
};
template <>
struct qm::core::JsonRecord<qm::bankruptcy::PreparedFile> {
    using T = qm::bankruptcy::PreparedFile;
    static constexpr std::string_view name = "PreparedFile";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::name>("name"),
        json_field<&T::size>("size"),
        json_field<&T::sha256>("sha256"),
    };
};
template <>
struct qm::core::JsonRecord<qm::bankruptcy::ReceiptAttachment> {
    using T = qm::bankruptcy::ReceiptAttachment;
    static constexpr std::string_view name = "VerifiedAttachment";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::file_token>("fileToken"),
        json_field<&T::name>("name"),
        json_field<&T::size>("size"),
        json_field<&T::sha256>("sha256"),
    };
};
template <>
struct qm::core::JsonRecord<qm::bankruptcy::RecordReceipt> {
    using T = qm::bankruptcy::RecordReceipt;
    static constexpr std::string_view name = "VerificationReceipt";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // The actor is optional here; check_verification_fields takes it through receipt_actor_id
    // instead of this member, so that its form is validated too.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::actor_id>("actorId", {.skip_if_none = true}),
        json_field<&T::payload_digest>("payloadDigest"),
        json_field<&T::confirmed_at>("confirmedAt"),
        json_field<&T::attachments>("attachments"),
    };
};

namespace qm::bankruptcy {
namespace {

const Json* field_of(const Json& record, const std::string& name) { return core::json_member(record, name); }

std::optional<std::string> text_of(const Json& record, const std::string& name) {
    return core::json_text_member(record, name);
}

// The unsigned test comes first because a value above the int64 maximum would turn negative in
// get<std::int64_t>. A fraction such as 5.0 is refused, since it is not stored as an integer.
bool is_whole_non_negative(const Json* v) { return v != nullptr && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0); }

// Yields an id only for an array of exactly one object whose "id" is a valid text; any other shape
// gives none, without telling which check failed.
std::optional<std::string> single_link_id(const Json* cell) {
    if (cell == nullptr || !cell->is_array() || cell->size() != 1) return std::nullopt;
    const Json& e = (*cell)[0];
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string() || !is_valid_feishu_id(e["id"].get<std::string>()))
        return std::nullopt;
    return e["id"].get<std::string>();
}

// Splits the failure into three sentences chosen by the caller: the cell is no list, the list does
// not hold exactly one entry, or its entry has no valid id. An empty list therefore reports
// not_one, not not_list.
std::expected<std::string, std::string> one_linked(const Json& record, const char* field, const char* not_list,
                                                   const char* not_one, const char* invalid) {
    const Json* cell = field_of(record, field);
    if (cell == nullptr || !cell->is_array()) return std::unexpected(std::string(not_list));
    if (cell->size() != 1) return std::unexpected(std::string(not_one));
    auto id = single_link_id(cell);
    if (!id) return std::unexpected(std::string(invalid));
    return *id;
}

std::mutex& log_memory_lock() {
    static std::mutex lock;
    return lock;
}
// Last state and message per base URL, table and record. It lives as long as the process, and
// callers must hold log_memory_lock while they touch it or a reference into it.
std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::string, std::string>>& log_memory() {
    static std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::string, std::string>> memory;
    return memory;
}

// Logs a record's outcome only when it changed since the last call. For example partial, partial,
// succeeded, partial writes two lines: the repeat is dropped, and the success is stored without a
// line, which makes the later partial count as new.
void remember_projection(const CollaborationBinding& binding, const std::string& record_id, const std::string& state,
                         const std::string& message) {
    bool write = false;
    {
        std::lock_guard held(log_memory_lock());
        // A record seen for the first time gets a pair of empty strings here, which differs from a
        // real state, so its first failure is logged.
        auto& slot = log_memory()[{binding.base_url, binding.submissions.table_id, record_id}];
        if (slot != std::pair(state, message)) {
            slot = {state, message};
            write = state != "succeeded";
        }
    }
    // The write happens after the lock is released, so other threads do not wait on the log
    // output.
    if (write)
        base::append_diagnostic_log_line("[bankruptcy] submission_projection_unverified state=" + state +
                                         " message=" + message);
}

}  // namespace

std::expected<std::string, std::string> require_record_text(const Json& record, const std::string& field) {
    auto text = text_of(record, field);
    if (!text || text->empty()) return std::unexpected("共享提交缺少可核对的「" + field + "」。");
    return *text;
}

// A missing, unparsable or non-object receipt counts as naming no actor, not as an error; its
// structure is judged later in check_verification_fields. Once "actorId" is present it must be a
// valid id, so even a null there fails.
std::expected<std::optional<std::string>, std::string> receipt_actor_id(const Json& record) {
    auto text = text_of(record, "核验回执");
    if (!text) return std::optional<std::string>();
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next check
    // turns into "no actor".
    const Json receipt = Json::parse(*text, nullptr, false);
    if (receipt.is_discarded() || !receipt.is_object() || !receipt.contains("actorId"))
        return std::optional<std::string>();
    const Json& actor = receipt["actorId"];
    if (!actor.is_string() || !is_valid_feishu_id(actor.get<std::string>()))
        return std::unexpected(std::string("核验回执中的提交人标识无效。"));
    return std::optional<std::string>(actor.get<std::string>());
}

// Gives one spelling per instant, so times can be compared as text. "2024-01-01T08:00:00+08:00"
// becomes "2024-01-01T00:00:00.000Z". Text that is not RFC 3339, a number out of range and any
// other cell type give none.
std::optional<std::string> normalize_cell_time(const Json* cell) {
    if (cell == nullptr) return std::nullopt;
    std::optional<core::SystemTime> t;
    // The bound is the int64 maximum in nanoseconds divided by 1,000,000 and rounded down. One
    // millisecond more, 9,223,372,036,855, would overflow a 64-bit nanosecond count.
    constexpr std::int64_t kLimit = 9'223'372'036'854LL;  // milliseconds the clock can hold
    if (cell->is_string()) {
        t = core::parse_rfc3339(cell->get<std::string>());
    } else if (cell->is_number()) {
        const std::optional<std::int64_t> ms = cell_instant_millis(*cell);
        if (ms && *ms >= -kLimit && *ms <= kLimit) t = core::from_unix_millis(*ms);
    }
    if (!t) return std::nullopt;
    return core::format_rfc3339(*t, core::Rfc3339Digits::Millis, true);
}

// Checks run from identity to links, source version, files, status, note and time, and the first
// failure is returned. The digest comes last because it needs the whole payload filled in.
std::expected<SharedSubmission, std::string> parse_shared_submission(const Json& record,
                                                                     const CollaborationBinding& binding) {
    SharedSubmission s;
    SubmissionPayload& p = s.payload;
    auto operation = require_record_text(record, "操作标识");
    if (!operation) return std::unexpected(operation.error());
    // Proves these texts present and non-empty before the unchecked dereferences of text_of that
    // follow; a field dropped from this list would make its dereference undefined when the cell is
    // missing.
    for (const char* f : {"record_id", "提交账号指纹", "确认载荷摘要"})
        if (auto t = require_record_text(record, f); !t) return std::unexpected(t.error());
    p.operation_id = *operation;
    p.account_fingerprint = *text_of(record, "提交账号指纹");
    s.payload_digest = *text_of(record, "确认载荷摘要");
    if (!is_valid_feishu_id(p.operation_id) || !is_valid_feishu_id(*text_of(record, "record_id")) ||
        !core::is_sha256_hex(p.account_fingerprint) || !core::is_sha256_hex(s.payload_digest))
        return std::unexpected(std::string("共享提交的操作标识或摘要无效。"));

    auto task = one_linked(record, "所属任务", "共享提交缺少真实任务关联。", "共享提交须且只能关联当前一项任务。",
                           "共享提交的任务标识无效。");
    if (!task) return std::unexpected(task.error());
    p.task_id = *task;
    auto submitter = one_linked(record, "实际提交人", "共享提交缺少真实提交人。", "共享提交的实际提交人不唯一。",
                                "共享提交的提交人标识无效。");
    if (!submitter) return std::unexpected(submitter.error());
    auto actor = receipt_actor_id(record);
    if (!actor) return std::unexpected(actor.error());
    const std::string& me = binding.user.open_id;
    // A differing actor and submitter is fatal only when one of them is the current user. Between
    // two other ids the difference is let through, and the digest decides, computed with the
    // receipt's actor.
    if (*actor && (**actor == me || *submitter == me) && **actor != *submitter)
        return std::unexpected(std::string("共享提交的实际提交人与核验回执不一致，不能按完整提交采用。"));

    auto version_text = require_record_text(record, "来源版本");
    if (!version_text) return std::unexpected(version_text.error());
    auto version = core::decode_json_text<SourceVersion>(*version_text);
    if (!version) return std::unexpected(std::string("共享提交的来源版本无法核对。"));
    // The source version must name the base and both tables of this binding, so a row copied in
    // from another base or table is refused even if the rest of it is intact.
    if (version->base_url != binding.base_url) return std::unexpected(std::string("共享提交的来源地址与当前飞书库不一致。"));
    if (version->tasks_table_id != binding.task_table_id)
        return std::unexpected(std::string("共享提交的来源任务表与当前任务表不一致。"));
    if (version->submissions_table_id != binding.submissions.table_id)
        return std::unexpected(std::string("共享提交的来源提交表与当前提交表不一致。"));
    if (!is_valid_feishu_id(version->project_id) || !core::is_sha256_hex(version->task_revision) ||
        !core::is_sha256_hex(version->schema_fingerprint))
        return std::unexpected(std::string("共享提交的来源项目标识或版本摘要无效。"));

    auto files_text = require_record_text(record, "文件指纹");
    if (!files_text) return std::unexpected(files_text.error());
    auto files = core::decode_json_text<std::vector<PreparedFile>>(*files_text);
    if (!files) return std::unexpected(std::string("共享提交的文件指纹清单无效。"));
    if (auto ok = validate_prepared_files(*files); !ok) return std::unexpected(ok.error());

    const Json* status = field_of(record, "本次申报状态");
    std::optional<std::string> status_text;
    // The status may arrive as plain text or as a list holding one text. A list of two, or of
    // anything but text, leaves status_text empty.
    if (status != nullptr && status->is_string()) status_text = status->get<std::string>();
    if (status != nullptr && status->is_array() && status->size() == 1 && (*status)[0].is_string())
        status_text = (*status)[0].get<std::string>();
    const auto reported = parse_bankruptcy_task_status(status_text);
    if (!reported) return std::unexpected(std::string("共享提交的申报状态无法核对。"));

    auto note = require_record_text(record, "办理说明");
    if (!note) return std::unexpected(note.error());
    // Both limits apply: 30,000 characters and 100,000 bytes. 30,000 three-byte Chinese characters
    // take 90,000 bytes and pass, while 25,001 four-byte characters take 100,004 bytes and fail
    // despite the lower count.
    if (core::is_blank(*note) || core::count_scalars(*note) > 30000 || note->size() > 100000)
        return std::unexpected(std::string("共享提交的办理说明无效。"));
    auto confirmed = normalize_cell_time(field_of(record, "确认时间"));
    if (!confirmed) return std::unexpected(std::string("共享提交缺少实际确认时间。"));

    // The payload as confirmed: identity and tables of this binding, the
    // rest as the record names it.
    p.version = 1;
    // The receipt's actor wins over the linked submitter, because the digest has to be recomputed
    // with the id the confirmation used, and the two may differ for other people's records.
    p.actor_id = actor->value_or(*submitter);
    p.base_url = binding.base_url;
    p.base_token = binding.base_token;
    p.tasks_table_id = binding.task_table_id;
    p.submissions_table_id = version->submissions_table_id;
    p.schema_fingerprint = version->schema_fingerprint;
    p.project_id = version->project_id;
    p.source_revision = *version;
    p.note = *note;
    // The payload takes the status text as the record spells it; the parsed value above serves
    // only as a check.
    p.reported_status = *status_text;
    p.files = std::move(*files);
    s.confirmed_at = *confirmed;
    // Must follow the last assignment to p: a field set later would be missing from the hash and
    // make an intact record look altered.
    auto digest = submission_payload_digest(p);
    if (!digest) return std::unexpected(digest.error());
    if (*digest == s.payload_digest) return s;
    // A mismatch is blamed on the content when the receipt names an actor or the submitter is the
    // current user. Otherwise the linked id may simply be a different app's id for the same
    // person, so the message says the identity cannot be checked here.
    if (*actor || *submitter == me)
        return std::unexpected(std::string("共享业务内容与原确认摘要不一致，不能按完整提交采用。"));
    return std::unexpected(std::string("提交人身份来自另一个飞书应用，无法在本机核验"));
}

std::expected<SharedSubmission, std::string> validate_shared_submission(const Json& record,
                                                                        const CollaborationBinding& binding) {
    // Returns the parse result unchanged; only the logged copy of the message goes through
    // redact_org_message.
    auto parsed = parse_shared_submission(record, binding);
    if (!parsed)
        base::append_diagnostic_log_line("[bankruptcy] submission_payload_conflict message=" +
                                         redact_org_message(parsed.error()));
    return parsed;
}

// Too few attachments is a result, counted in missing, while an attachment that is malformed,
// repeated, unconfirmed or of another size is an error. This lets the caller tell an upload still
// in progress from a conflict.
std::expected<AttachmentMatch, std::string> match_record_attachments(const Json& record,
                                                                     const std::vector<PreparedFile>& files) {
    AttachmentMatch match;
    const Json* cell = field_of(record, "本次成果文件");
    // No cell at all means nothing has been attached yet, so all confirmed files are missing.
    if (cell == nullptr || cell->is_null()) {
        match.missing = files.size();
        return match;
    }
    if (!cell->is_array()) return std::unexpected(std::string("共享附件结构无法核对。"));
    // Holds pointers into files, which must outlive the map; both end within this call.
    std::map<std::string, const PreparedFile*> confirmed;
    for (const auto& f : files) confirmed.emplace(f.name, &f);
    std::set<std::string> names, tokens;
    for (const Json& e : *cell) {
        const Json* name = e.is_object() && e.contains("name") ? &e["name"] : nullptr;
        if (name == nullptr || !name->is_string()) return std::unexpected(std::string("共享附件缺少文件名。"));
        const Json* token = e.contains("file_token") ? &e["file_token"] : nullptr;
        if (token == nullptr || !token->is_string() || !is_valid_feishu_id(token->get<std::string>()))
            return std::unexpected(std::string("共享附件缺少有效文件标识。"));
        const Json* size = e.contains("size") ? &e["size"] : nullptr;
        if (!is_whole_non_negative(size)) return std::unexpected(std::string("共享附件缺少可核对大小。"));
        // A repeated name or a repeated token is refused. Unique names also make the sort order
        // below unambiguous and let names.size() count distinct confirmed files.
        if (!names.insert(name->get<std::string>()).second || !tokens.insert(token->get<std::string>()).second)
            return std::unexpected(std::string("共享提交出现重复附件，须人工核对。"));
        const auto found = confirmed.find(name->get<std::string>());
        if (found == confirmed.end()) return std::unexpected(std::string("共享提交出现确认清单以外的附件。"));
        if (size->get<std::uint64_t>() != found->second->size)
            return std::unexpected(std::string("共享附件大小与确认清单不一致。"));
        // The hash is copied from the confirmed list, not computed from the attachment. A match
        // here proves name and size only; the link between token and hash comes from the receipt
        // comparison in check_verification_fields.
        match.attachments.push_back(
            {token->get<std::string>(), name->get<std::string>(), found->second->size, found->second->sha256});
    }
    // Sorted by name so that check_verification_fields can compare the two lists position by
    // position, whatever order the cell uses.
    std::sort(match.attachments.begin(), match.attachments.end(),
              [](const MatchedAttachment& a, const MatchedAttachment& b) { return a.name < b.name; });
    // Attached names are all confirmed ones by now, so the difference is the number still to come:
    // three confirmed and two attached gives 1. The comparison keeps the unsigned subtraction from
    // wrapping.
    match.missing = files.size() > names.size() ? files.size() - names.size() : 0;
    return match;
}

// Succeeds only if the status cell, verification time, receipt and attachments all agree.
// expected_confirmed_at must already be in the form normalize_cell_time produces, since the
// receipt's time is normalized and then compared with it as text.
std::expected<void, std::string> check_verification_fields(const Json& record, const SharedSubmission& submission,
                                                           const std::string& expected_digest,
                                                           const std::string& expected_confirmed_at) {
    if (cell_text(field_of(record, "核验状态")) != std::optional<std::string>("完整"))
        return std::unexpected(std::string("尚无完整核验回执。"));
    if (!normalize_cell_time(field_of(record, "核验时间"))) return std::unexpected(std::string("核验时间缺失。"));
    auto text = text_of(record, "核验回执");
    if (!text) return std::unexpected(std::string("核验回执结构无效。"));
    auto receipt = core::decode_json_text<RecordReceipt>(*text);
    if (!receipt) return std::unexpected(std::string("核验回执结构无效。"));
    auto actor = receipt_actor_id(record);
    if (!actor) return std::unexpected(actor.error());
    // Wrapped as a JSON value so the receipt's time passes through the same normalization as a
    // table cell.
    const Json receipt_time = receipt->confirmed_at;
    // A receipt without an actor is accepted. For a submission parsed from this same record the
    // actor agrees by construction, so this test matters when the submission was obtained
    // elsewhere.
    if ((*actor && **actor != submission.payload.actor_id) || receipt->payload_digest != expected_digest ||
        normalize_cell_time(&receipt_time) != std::optional<std::string>(expected_confirmed_at))
        return std::unexpected(std::string("核验回执与当前业务内容或确认时间不一致。"));
    auto match = match_record_attachments(record, submission.payload.files);
    if (!match) return std::unexpected(match.error());
    auto listed = receipt->attachments;
    // The receipt may list files in any order; sorting a copy by name lines it up with
    // match->attachments.
    std::sort(listed.begin(), listed.end(),
              [](const ReceiptAttachment& a, const ReceiptAttachment& b) { return a.name < b.name; });
    // Equal lengths are settled first, because the loop indexes both lists with the same i. The
    // loop stops at the first difference.
    bool same = match->missing == 0 && listed.size() == match->attachments.size();
    for (std::size_t i = 0; same && i < listed.size(); ++i) {
        const auto& a = listed[i];
        const auto& b = match->attachments[i];
        same = a.size == b.size && a.file_token == b.file_token && a.name == b.name && a.sha256 == b.sha256;
    }
    if (!same) return std::unexpected(std::string("当前附件关联与已下载核验的文件不一致。"));
    return {};
}

std::vector<SubmissionView> project_submission_views(const std::vector<Json>& records, const std::vector<Task>& tasks,
                                                     const CollaborationBinding& binding) {
    // Counted over all records given, before any is filtered out, so a shown record is still
    // flagged when its twin is linked to no known task.
    std::map<std::string, std::size_t> per_operation;
    for (const Json& r : records)
        if (auto op = text_of(r, "操作标识")) ++per_operation[*op];
    std::vector<SubmissionView> out;
    for (const Json& r : records) {
        auto record_id = text_of(r, "record_id");
        if (!record_id || !is_valid_feishu_id(*record_id)) continue;
        // Shown when it links exactly one task of the view by id; the
        // validation below tells what else is wrong with its cell.
        const std::vector<std::string> linked = cell_link_ids(field_of(r, "所属任务"));
        if (linked.size() != 1) continue;
        const auto task = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == linked[0]; });
        if (task == tasks.end()) continue;

        std::string state, message;
        std::optional<std::string> proven_project;
        // The chain below stops at the first failing stage: a payload that cannot be proven, a
        // foreign project or a bad attachment is "conflict", missing files are "partial", a
        // receipt that does not fit is "unknown", and the rest is "succeeded".
        auto parsed = parse_shared_submission(r, binding);
        const auto in_task = [&](const std::string& p) {
            return std::find(task->project_ids.begin(), task->project_ids.end(), p) != task->project_ids.end();
        };
        if (!parsed) {
            state = "conflict", message = parsed.error();
        } else if (!in_task(parsed->payload.project_id)) {
            state = "conflict", message = "共享提交的来源项目与当前任务所属项目不一致。";
        } else if (auto match = match_record_attachments(r, parsed->payload.files); !match) {
            state = "conflict", message = match.error();
        } else if (match->missing > 0) {
            state = "partial", message = "附件尚未齐全，不能作为完整提交采用。";
        } else if (auto verified = check_verification_fields(r, *parsed, parsed->payload_digest, parsed->confirmed_at);
                   verified) {
            state = "succeeded", message = "完整提交已核验；台账说明与申报状态分别保留。";
        } else {
            state = "unknown", message = verified.error();
        }
        // Runs after the chain so that a duplicate operation id overrides any state, even
        // "succeeded": with two rows for one operation, neither can be taken as the one that
        // counts.
        if (auto op = text_of(r, "操作标识"); op && per_operation[*op] > 1)
            state = "conflict", message = "同一操作标识存在多条记录，须人工核对。";
        // Placed after the duplicate check so that the state remembered and logged is the final
        // one.
        remember_projection(binding, *record_id, state, message);

        SubmissionView v;
        v.operation_id = text_of(r, "操作标识").value_or("");
        v.record_id = *record_id;
        // A proven project narrows the view to that single id. Without proof the view falls back
        // to all projects of the linked task, so the record still appears under them.
        if (parsed && in_task(parsed->payload.project_id))
            v.project_ids = {parsed->payload.project_id};
        else
            v.project_ids = task->project_ids;
        v.task_ids = linked;
        // From here the cells are shown as they read, even for a conflicting record; the
        // verification state tells how far to believe them.
        v.note = cell_text(field_of(r, "办理说明"));
        v.reported_status = parse_bankruptcy_task_status(cell_text(field_of(r, "本次申报状态")));
        v.submitters = cell_text_list(field_of(r, "实际提交人"));
        v.confirmed_at = normalize_cell_time(field_of(r, "确认时间"));
        v.verification_state = state;
        v.verification_message = message;
        const auto review = cell_text(field_of(r, "审查结果"));
        // Any other text in the review cell leaves the result empty, so screens meet just these
        // two values.
        if (review == std::optional<std::string>("通过") || review == std::optional<std::string>("退回"))
            v.review_result = review;
        v.review_note = cell_text(field_of(r, "审查意见"));
        if (const Json* files = field_of(r, "本次成果文件"); files != nullptr && files->is_array())
            for (const Json& e : *files) {
                // Display is lenient where matching is strict: an entry without a name is skipped,
                // and one without a usable size is listed with its size left at the default.
                if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
                Attachment a;
                a.name = e["name"].get<std::string>();
                if (e.contains("size") && is_whole_non_negative(&e["size"])) a.size = e["size"].get<std::uint64_t>();
                v.attachments.push_back(std::move(a));
            }
        // Flags a reported status that differs from the task's own. A record whose status cannot
        // be read is not flagged.
        v.status_conflict = v.reported_status.has_value() && v.reported_status != task->source_status;
        out.push_back(std::move(v));
    }
    return out;
}

// Answers false on any doubt. An empty project list is refused up front because the loop would
// otherwise have nothing to fail on and return true.
bool can_review_submission(const std::vector<std::string>& project_ids, const SourceTableRead& projects,
                           const std::optional<std::string>& current_open_id) {
    if (project_ids.empty() || !current_open_id || current_open_id->empty()) return false;
    if (projects.status != ReadStatus::Ready && projects.status != ReadStatus::Empty) return false;
    // The leader column must exist and be of type "user"; a text column of the same name could
    // hold anything typed into it.
    const FeishuTableField* leaders = find_table_field(projects, "项目负责人");
    if (leaders == nullptr || leaders->type != "user") return false;
    for (const std::string& id : project_ids) {
        std::size_t rows = 0;
        for (const Json& row : projects.records) {
            // The object test has to come first, since value() throws on other JSON types. A row
            // without "record_id" yields null, which equals no id.
            if (!row.is_object() || row.value("record_id", Json()) != id) continue;
            const auto people = cell_link_ids(field_of(row, "项目负责人"));
            if (std::find(people.begin(), people.end(), *current_open_id) != people.end()) ++rows;
        }
        // Each project needs exactly one row that carries its id and names the user. With projects
        // A and B, leading only A gives 0 rows for B and so false; two matching rows for one id
        // are refused as well.
        if (rows != 1) return false;
    }
    return true;
}

}  // namespace qm::bankruptcy
