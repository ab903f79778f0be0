/*
 * Turns a reminder request in JSON into a checked draft and keeps drafts in the local database; no
 * step here sends a reminder. A request goes through reminder_input_from_json to
 * prepare_reminder_preview, which reads the source row from Feishu, works out the instant and
 * recipients, and hashes what the draft rests on into a fingerprint. save_reminder_draft repeats
 * that preparation and writes only if the fingerprint equals the one the caller was shown, so a
 * preview has to come first. The same fingerprint is stored as the row's revision and guards later
 * updates. list_reminder_drafts reads rows back through the same parser, and
 * get_reminder_capability separately tests whether workflows can be listed.
 */
#include "projects/bankruptcy/collab_tables/reminders.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "projects/bankruptcy/collab_tables/collab_records.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/workbench/feishu_task_read.h"
#include "projects/bankruptcy/collab_tables/management_items.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/json_member.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// prepare_reminder_preview puts this sentence into blockedReasons, so a saved draft carries the
// statement that it will not be sent.
constexpr std::string_view kBlockedReason = "尚未核验云端执行权限、投递回查、重复执行控制及改期取消；本草稿不会发送提醒。";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The members of `value` must be exactly some of `allowed`, all of `required` present.
std::expected<void, std::string> check_members(const Json& value, const char* what,
                                               std::initializer_list<const char*> allowed,
                                               std::initializer_list<const char*> required) {
    // Non-objects stop here because items() would also walk an array and hand out its indexes as
    // keys.
    if (!value.is_object()) return refuse(std::string(what) + "须是对象。");
    std::set<std::string> seen;
    for (const auto& [key, v] : value.items()) {
        bool known = false;
        for (const char* a : allowed) known = known || key == a;
        if (!known) return refuse(std::string(what) + "含有未声明的成员 " + key + "。");
        if (!seen.insert(key).second) return refuse(std::string(what) + "的成员 " + key + " 重复。");
    }
    // Missing members are looked for only after unknown ones, so a misspelling is reported by its
    // own name: with "taskID" in place of "taskId" the answer names taskID as undeclared, not
    // taskId as missing.
    for (const char* r : required)
        if (!value.contains(r)) return refuse(std::string(what) + "缺少成员 " + r + "。");
    return {};
}

// A failed lookup gives one sentence about the type, so callers first establish that the member
// exists, through check_members or contains, to keep the message accurate.
std::expected<std::string, std::string> text_member(const Json& v, const char* key) {
    if (const std::string* text = core::json_text_member_ptr(v, key)) return *text;
    return refuse(std::string("成员 ") + key + " 须是文本。");
}

// An explicit null counts as absent and gives an empty optional. reminder_input_json writes null
// for a missing rule id or revision, so its output can be read back through here.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& v, const char* key) {
    const Json* member = core::json_member(v, key, core::JsonNull::absent);
    if (member == nullptr) return std::optional<std::string>();
    if (!member->is_string()) return refuse(std::string("成员 ") + key + " 须是文本。");
    return std::optional<std::string>(member->get<std::string>());
}

// Reads an integer without letting it wrap: the range of T is checked in the width the JSON value
// is stored in, and only then is it cast. Works for types whose limits fit in 64 signed bits, as
// the two used here do.
template <class T>
std::expected<T, std::string> integer_member(const Json& v, const char* key) {
    // The const operator[] needs the key to exist, so check_members must have required it
    // beforehand.
    const Json& n = v[key];
    if (!n.is_number_integer()) return refuse(std::string("成员 ") + key + " 须是整数。");
    // Unsigned values are compared as unsigned, because one above the signed 64-bit maximum would
    // turn negative if read as signed. For a 32-bit unsigned hour, 4294967296 is refused here
    // instead of becoming 0 in the cast.
    if (n.is_number_unsigned()) {
        const auto u = n.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return refuse(std::string("成员 ") + key + " 超出范围。");
        return static_cast<T>(u);
    }
    const auto s = n.get<std::int64_t>();
    // The lower bound matters for the unsigned members: an hour of -1 is below 0 and refused,
    // where a bare cast would give 4294967295.
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return refuse(std::string("成员 ") + key + " 超出范围。");
    return static_cast<T>(s);
}

// The kind is read first because it decides which other members are allowed; a management source
// that also carries a projectId is refused, not silently trimmed.
std::expected<ReminderSource, std::string> source_from_json(const Json& v) {
    if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string())
        return refuse("提醒来源须标明 kind（task 或 management）。");
    ReminderSource s;
    s.kind = v["kind"].get<std::string>();
    if (s.kind == "task") {
        if (auto ok = check_members(v, "提醒来源", {"kind", "projectId", "taskId"}, {"projectId", "taskId"}); !ok)
            return std::unexpected(ok.error());
        auto p = text_member(v, "projectId");
        auto t = text_member(v, "taskId");
        if (!p) return std::unexpected(p.error());
        if (!t) return std::unexpected(t.error());
        s.project_id = *p;
        s.task_id = *t;
    } else if (s.kind == "management") {
        if (auto ok = check_members(v, "提醒来源", {"kind", "recordId"}, {"recordId"}); !ok)
            return std::unexpected(ok.error());
        auto r = text_member(v, "recordId");
        if (!r) return std::unexpected(r.error());
        s.record_id = *r;
    } else {
        return refuse("提醒来源的 kind 须是 task 或 management。");
    }
    return s;
}

// The array form is rewritten as an object so that both forms pass the same checks. Only shape and
// integer width are settled here; an hour of 30 parses and is refused later by
// compute_reminder_instant.
std::expected<ReminderTiming, std::string> timing_from_json(const Json& given) {
    // The relative form also comes as an array: its kind, then the three
    // numbers in the order offsetDays, hour, minute.
    Json v = given;
    // For example ["relative", -1, 9, 0] becomes offsetDays -1, hour 9, minute 0. An array with a
    // different first element is left as it is and fails the object check below.
    if (given.is_array() && !given.empty() && given[0] == "relative") {
        // The size includes the leading kind, hence 4 for three numbers and the minus one in the
        // message: ["relative", 1, 9] is reported as having 2.
        if (given.size() != 4)
            return refuse("提醒时间的数组长度无效：relative 之后须恰好有三个数（offsetDays、hour、minute），现有 " +
                          std::to_string(given.size() - 1) + " 个。");
        v = Json{{"kind", "relative"}, {"offsetDays", given[1]}, {"hour", given[2]}, {"minute", given[3]}};
    }
    if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string())
        return refuse("提醒时间须标明 kind（relative 或 fixed）。");
    ReminderTiming t;
    t.kind = v["kind"].get<std::string>();
    if (t.kind == "relative") {
        // Runs before check_members so that an unknown name is answered with the names that would
        // be accepted; check_members then finds what is missing.
        for (const auto& [key, value] : v.items())
            if (key != "kind" && key != "offsetDays" && key != "hour" && key != "minute")
                return refuse("提醒时间含有未声明的成员 " + key + "，应为 offsetDays、hour、minute 之一。");
        if (auto ok = check_members(v, "提醒时间", {"kind", "offsetDays", "hour", "minute"},
                                    {"offsetDays", "hour", "minute"});
            !ok)
            return std::unexpected(ok.error());
        // The offset is signed because a reminder may fall before the source date; hour and minute
        // are unsigned, so the reader itself refuses negative ones.
        auto d = integer_member<std::int32_t>(v, "offsetDays");
        auto h = integer_member<std::uint32_t>(v, "hour");
        auto m = integer_member<std::uint32_t>(v, "minute");
        if (!d) return std::unexpected(d.error());
        if (!h) return std::unexpected(h.error());
        if (!m) return std::unexpected(m.error());
        t.offset_days = *d;
        t.hour = *h;
        t.minute = *m;
    } else if (t.kind == "fixed") {
        // The text of a fixed time is kept as given and is parsed only in
        // compute_reminder_instant.
        if (auto ok = check_members(v, "提醒时间", {"kind", "at"}, {"at"}); !ok) return std::unexpected(ok.error());
        auto at = text_member(v, "at");
        if (!at) return std::unexpected(at.error());
        t.at = *at;
    } else {
        return refuse("提醒时间的 kind 须是 relative 或 fixed。");
    }
    return t;
}

// Writes the object form whichever form came in, so an array and its equal object give the same
// fingerprint. The result is hashed: renaming a member here would change the fingerprint of an
// otherwise unchanged rule, and previews already shown could no longer be saved.
Json timing_json(const ReminderTiming& t) {
    if (t.kind == "relative")
        return Json{{"kind", "relative"}, {"offsetDays", t.offset_days}, {"hour", t.hour}, {"minute", t.minute}};
    return Json{{"kind", "fixed"}, {"at", t.at}};
}

Json person_json(const Person& p) { return Json{{"id", p.id ? Json(*p.id) : Json()}, {"name", p.name}}; }

// Accepts exactly YYYY-MM-DD: "2025-2-09" fails on length, and "2025-02-29" has the right shape
// but fails ymd.ok() because 2025 is no leap year.
std::optional<std::tuple<int, unsigned, unsigned>> plain_date(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0;
    unsigned m = 0, d = 0;
    // The digits are checked by hand because from_chars takes a minus sign for a signed type and
    // stops quietly at the first non-digit: "-123" would pass as a year and "1a" as month 1.
    const auto num = [&](std::size_t from, std::size_t len, auto& out) {
        const char* b = text.data() + from;
        for (std::size_t i = 0; i < len; ++i)
            if (b[i] < '0' || b[i] > '9') return false;
        return std::from_chars(b, b + len, out).ec == std::errc();
    };
    if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    if (!ymd.ok()) return std::nullopt;
    return std::tuple{y, m, d};
}

void log_line(const std::string& line) { base::append_diagnostic_log_line(line); }

}  // namespace

// Reads the request in either of two forms, a named object or a positional array. It checks types
// and member names only; id validity, recipient count and time ranges belong to
// prepare_reminder_preview and the functions it calls.
std::expected<ReminderDraftInput, std::string> reminder_input_from_json(const Json& raw) {
    Json value = raw;
    if (raw.is_array()) {
        // A positional request cannot leave a slot out; a missing ruleId or expectedRevision is
        // passed as null, which optional_text reads as absent.
        if (raw.size() != 6) return refuse("提醒输入的数组须恰好有六个成员。");
        value = Json{{"baseToken", raw[0]}, {"ruleId", raw[1]}, {"expectedRevision", raw[2]},
                     {"source", raw[3]},    {"timing", raw[4]}, {"recipientIds", raw[5]}};
    }
    if (auto ok = check_members(value, "提醒输入",
                                {"baseToken", "ruleId", "expectedRevision", "source", "timing", "recipientIds"},
                                {"source", "timing", "recipientIds"});
        !ok)
        return std::unexpected(ok.error());
    ReminderDraftInput in;
    // Without the member base_token stays empty. list_reminder_drafts accepts a stored draft like
    // that and fills in the token it was asked for.
    if (value.contains("baseToken")) {
        auto t = text_member(value, "baseToken");
        if (!t) return std::unexpected(t.error());
        in.base_token = *t;
    }
    auto rule = optional_text(value, "ruleId");
    if (!rule) return std::unexpected(rule.error());
    in.rule_id = *rule;
    auto rev = optional_text(value, "expectedRevision");
    if (!rev) return std::unexpected(rev.error());
    in.expected_revision = *rev;
    auto source = source_from_json(value["source"]);
    if (!source) return std::unexpected(source.error());
    in.source = *source;
    auto timing = timing_from_json(value["timing"]);
    if (!timing) return std::unexpected(timing.error());
    in.timing = *timing;
    if (!value["recipientIds"].is_array()) return refuse("接收人须是文本列表。");
    for (const Json& r : value["recipientIds"]) {
        if (!r.is_string()) return refuse("接收人须是文本列表。");
        in.recipient_ids.push_back(r.get<std::string>());
    }
    return in;
}

// This object is hashed into the stored source_key as well as the fingerprint. A change to its
// members or values would leave existing rows unmatched by the update in save_reminder_draft.
Json reminder_source_json(const ReminderSource& s) {
    if (s.kind == "task") return Json{{"kind", "task"}, {"projectId", s.project_id}, {"taskId", s.task_id}};
    return Json{{"kind", "management"}, {"recordId", s.record_id}};
}

// Writes all six members by name, with null for an absent rule id or revision, in the form
// reminder_input_from_json reads.
Json reminder_input_json(const ReminderDraftInput& in) {
    Json recipients = Json::array();
    for (const auto& r : in.recipient_ids) recipients.push_back(r);
    return Json{{"baseToken", in.base_token},
                {"ruleId", in.rule_id ? Json(*in.rule_id) : Json()},
                {"expectedRevision", in.expected_revision ? Json(*in.expected_revision) : Json()},
                {"source", reminder_source_json(in.source)},
                {"timing", timing_json(in.timing)},
                {"recipientIds", std::move(recipients)}};
}

// A relative time is counted from the source's date at a wall-clock time in kReminderZone: source
// date 2025-03-01, offset -1, 09:30 gives 2025-02-28 09:30 there. A fixed time ignores
// source_date, so a source without a date can still take one.
std::expected<core::SystemTime, std::string> compute_reminder_instant(const ReminderTiming& timing,
                                                                      const std::optional<std::string>& source_date,
                                                                      core::SystemTime now) {
    core::SystemTime instant;
    if (timing.kind == "relative") {
        // The parser lets any 32-bit value through, so these limits are what keeps the date
        // arithmetic below small.
        if (timing.offset_days < -7 || timing.offset_days > 7 || timing.hour > 23 || timing.minute > 59)
            return refuse("相对提醒支持前后七天及有效时刻。");
        if (!source_date) return refuse("来源没有有效日期，不能设置相对提醒。");
        auto date = plain_date(*source_date);
        if (!date) return refuse("来源日期格式无效。");
        const auto [y, m, d] = *date;
        // The shift is done on a day count, which carries over month and year ends: 2024-03-01
        // with offset -1 becomes 2024-02-29.
        const std::chrono::sys_days day =
            std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m),
                                                               std::chrono::day(d)}) +
            std::chrono::days(timing.offset_days);
        const std::chrono::year_month_day moved{day};
        // A valid source date can still leave the four-digit years once shifted: 9999-12-30 plus 7
        // days is 10000-01-06.
        if (!moved.ok() || static_cast<int>(moved.year()) < 1 || static_cast<int>(moved.year()) > 9999)
            return refuse("提醒日期越界。");
        // The zone is applied after the day shift, so the requested hour and minute are those of
        // the shifted day and are not themselves moved.
        auto at = core::from_zone_local(kReminderZone, static_cast<int>(moved.year()),
                                        static_cast<unsigned>(moved.month()), static_cast<unsigned>(moved.day()),
                                        timing.hour, timing.minute, 0);
        if (!at) return refuse("提醒时刻无法确定。");
        instant = *at;
    } else {
        auto at = core::parse_rfc3339(timing.at);
        if (!at) return refuse("指定时刻必须包含时区。");
        instant = *at;
    }
    // An instant equal to now is refused too. Saving runs this again with its own now, so a draft
    // previewed in time can still be refused if its moment passes before it is saved.
    if (instant <= now) return refuse("提醒时刻已经过去，请重新安排。");
    return instant;
}

// Hashes the canonical text so that equal values give equal digests. Whatever is thrown on the way
// becomes an ordinary refusal, so callers need only look at the expected.
std::expected<std::string, std::string> reminder_fingerprint(const Json& value) {
    try {
        return core::sha256_hex(core::canonical_json_text(value));
    } catch (...) {
        return refuse("无法核对提醒规则。");
    }
}

// Gives one key for each recipient, in the order received. The rule fingerprint, the instant and
// the person's id go in, so changing one of them gives a new key while repeating the same
// preparation gives the same one; the name has no influence.
std::expected<std::vector<std::string>, std::string> reminder_delivery_keys(const std::string& rule_fingerprint,
                                                                            core::SystemTime instant,
                                                                            const std::vector<Person>& recipients) {
    std::vector<std::string> keys;
    const std::string time = core::format_rfc3339(instant);
    for (const Person& p : recipients) {
        auto key = reminder_fingerprint(
            Json{{"recipient", p.id ? Json(*p.id) : Json()}, {"rule", rule_fingerprint}, {"time", time}});
        if (!key) return std::unexpected(key.error());
        keys.push_back(*key);
    }
    return keys;
}

// The key is stored with the draft and matched on update, which ties a rule id to its source:
// saving it with another task or item finds no row. The strict handler throws on invalid UTF-8,
// and the catch turns that into a refusal.
std::expected<std::string, std::string> reminder_source_key(const ReminderSource& source) {
    try {
        return core::sha256_hex(reminder_source_json(source).dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (...) {
        return refuse("无法核对提醒规则。");
    }
}

// ---- capability --------------------------------------------------------------------------------

std::expected<Json, std::string> get_reminder_capability(db::Pool& pool, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& base_token) {
    // The account comes first because its fingerprint is needed to find the project context. A
    // failure in either of these steps fails the whole call, unlike a failure inside the probe
    // below.
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto remote = require_remote_project_context(pool, locate, installation_id, account->account_fingerprint, base_token);
    if (!remote) return std::unexpected(remote.error());
    // The probe's outcome is data, not an error: if it fails, workflowReadable is false and its
    // sentence becomes the message.
    const auto probe = [&]() -> std::expected<void, std::string> {
        auto folder = create_protected_read_dir();
        if (!folder) return std::unexpected(folder.error());
        // The user is confirmed both before and after the listing, so a switch of account during
        // the call is not reported as the bound user's access.
        if (auto same = require_confirming_feishu_user(remote->feishu, remote->tables.user); !same) return same;
        FeishuOperation list;
        list.kind = FeishuOperation::Kind::ListWorkflows;
        list.base_token = remote->tables.base_token;
        auto run = execute_feishu_write(remote->feishu, folder->path(), list);
        // A command that did not launch reports its own error text; one that launched and failed
        // is logged and answered with the general sentence about permissions.
        if (!run.result) {
            if (!run.launched) return std::unexpected(run.result.error().text());
            return std::unexpected(log_bankruptcy_remote_error(
                "当前身份无法核验飞书自动化定义，请由库维护者核对权限；持续执行与提醒投递尚未验证。"));
        }
        return require_confirming_feishu_user(remote->feishu, remote->tables.user);
    }();
    // Checked after the remote work, because the connection or configuration may have changed
    // meanwhile and the answer would then describe a different binding.
    if (auto same = require_current_project_table(pool, installation_id, remote->tables.user.account_fingerprint,
                                                  remote->tables.base_token, remote->connection, remote->config);
        !same)
        return std::unexpected(same.error());
    // The status stays "unverified" even when the probe succeeds: being able to list workflows
    // shows nothing about delivery, lookup or cancelling.
    return Json{{"workflowReadable", probe.has_value()},
                {"status", "unverified"},
                {"message", probe ? std::string("可以读取云端工作流；提醒投递、回查和取消尚待验收。") : probe.error()},
                {"checkedAt", core::now_rfc3339()},
                {"evidenceRequired", Json::array({"关闭桌面后仍可触发", "真实投递记录及未知结果回查",
                                                  "规则版本、改期与完成后取消", "重复执行与接收人变更",
                                                  "权限撤回后的停发"})}};
}

// ---- preview, save, list -----------------------------------------------------------------------

std::expected<PreparedReminder, std::string> prepare_reminder_preview(db::Pool& pool, const CliLocator& locate,
                                                                      const std::string& installation_id,
                                                                      const ReminderDraftInput& input,
                                                                      core::SystemTime now) {
    // Checked before any account or Feishu access. The count is taken on the list as given, so 21
    // entries are refused even if one of them is a repeat.
    if (input.recipient_ids.empty() || input.recipient_ids.size() > 20 ||
        !std::all_of(input.recipient_ids.begin(), input.recipient_ids.end(),
                     [](const std::string& id) { return is_valid_feishu_id(id); }))
        return refuse("请选择一至二十位已确认的接收人。");
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto remote =
        require_remote_project_context(pool, locate, installation_id, account->account_fingerprint, input.base_token);
    if (!remote) return std::unexpected(remote.error());
    const CollaborationBinding& binding = remote->tables;

    // Both branches below fill these five values, and everything after them works on these alone.
    // version_of holds the raw evidence read from the source; its hash makes the preview go stale
    // when the source changes.
    std::string title;
    std::optional<std::string> source_date;
    std::vector<Person> people;
    Json version_of;
    bool closed = false;
    if (input.source.kind == "management") {
        // The table is read whole and searched by record id, so an invalid id is turned away
        // before that work.
        if (!is_valid_feishu_id(input.source.record_id)) return refuse("事项标识无效。");
        auto records = read_collaboration_records(remote->feishu, binding, binding.management);
        if (!records) return std::unexpected(records.error());
        const auto found = std::find_if(records->begin(), records->end(), [&](const Json& r) {
            return r.contains("record_id") && r["record_id"] == input.source.record_id;
        });
        if (found == records->end()) return refuse("当前用户无法读取该事项。");
        const ManagementItem item = read_management_item(*found);
        title = item.title;
        // Only this exact status closes an item; one with no status at all counts as open.
        closed = item.status == std::optional<std::string>("已解决");
        // A missing or unusable date is no error at this point; it matters only if the timing is
        // relative, and then compute_reminder_instant refuses it.
        if (found->contains("跟进时间")) source_date = cell_date_text((*found)["跟进时间"]);
        people = item.owners;
        // The whole row is the version, so an edit to a cell that plays no part in the reminder,
        // such as the note, also calls for a new preview.
        version_of = *found;
    } else {
        auto read = read_feishu_task_with_project(remote->feishu, remote->connection, input.source.project_id,
                                                  input.source.task_id);
        if (!read) return std::unexpected(read.error().message);
        // The reading user and the account of the source tables are compared separately with the
        // bound account, so rows read under a different login do not enter the draft.
        if (read->user.account_fingerprint != binding.user.account_fingerprint)
            return refuse("飞书账号已变化，请重新预览。");
        if (read->source.account_fingerprint != binding.user.account_fingerprint) return refuse("飞书账号已变化。");
        // Points into read->source, so it must not be used once read is gone; version_of takes a
        // copy before the branch ends.
        const Json* task = nullptr;
        for (const auto& table : read->source.tables)
            if (table.kind == TableKind::Tasks)
                for (const Json& r : table.records)
                    if (r.contains("record_id") && r["record_id"] == input.source.task_id) task = &r;
        if (task == nullptr) return refuse("任务来源不可读。");
        // The caller's project id is checked against the links in the row just read. A task may
        // link to several projects; it is enough that this one is among them.
        const auto links = cell_link_ids(task->contains("所属项目") ? &(*task)["所属项目"] : nullptr);
        if (std::find(links.begin(), links.end(), input.source.project_id) == links.end())
            return refuse("任务所属项目已变化。");
        if (task->contains("计划完成日期")) source_date = cell_date_text((*task)["计划完成日期"]);
        // Only a status that parses as Completed closes the task.
        closed = parse_bankruptcy_task_status(task->contains("是否已完成") ? cell_text(&(*task)["是否已完成"])
                                                                             : std::nullopt) == TaskStatus::Completed;
        people = cell_text_list(task->contains("经办人") ? &(*task)["经办人"] : nullptr);
        title = read->task_name;
        // The row is joined with the reader's task revision, so a change in either one alters the
        // fingerprint.
        version_of = Json{{"row", *task}, {"evidence", read->task_revision}};
    }
    if (closed) return refuse("任务已完成或事项已解决，不能准备新提醒。");
    std::vector<Person> recipients;
    // The set drops repeats and sorts by id, so a request for b, a, b yields a and then b, with
    // one delivery key each.
    for (const std::string& id : std::set<std::string>(input.recipient_ids.begin(), input.recipient_ids.end())) {
        const auto who = std::find_if(people.begin(), people.end(),
                                      [&](const Person& p) { return p.id == std::optional<std::string>(id); });
        // One person who is not currently responsible refuses the whole preview instead of being
        // left out. A responsible person without an id cannot match, since an empty optional never
        // equals a filled one.
        if (who == people.end()) return refuse("接收人不在当前事项责任人中，请先在飞书确认分工。");
        recipients.push_back(*who);
    }
    auto instant = compute_reminder_instant(input.timing, source_date, now);
    if (!instant) return std::unexpected(instant.error());
    auto version = reminder_fingerprint(version_of);
    if (!version) return std::unexpected(version.error());
    // The ids are hashed in the caller's order with repeats kept, so the same people listed
    // differently make a different fingerprint.
    Json recipient_ids = Json::array();
    for (const auto& r : input.recipient_ids) recipient_ids.push_back(r);
    // Covers the source and its version, the rule, the account, the table and its schema. The
    // current time, rule id and expected revision are left out on purpose of comparison: an
    // unchanged request must give the same value again when it is saved.
    auto fingerprint = reminder_fingerprint(Json{{"source", reminder_source_json(input.source)},
                                                 {"sourceVersion", *version},
                                                 {"timing", timing_json(input.timing)},
                                                 {"recipientIds", recipient_ids},
                                                 {"account", binding.user.account_fingerprint},
                                                 {"base", binding.base_url},
                                                 {"schema", binding.fingerprint},
                                                 {"timezone", kReminderZone}});
    if (!fingerprint) return std::unexpected(fingerprint.error());
    auto keys = reminder_delivery_keys(*fingerprint, *instant, recipients);
    if (!keys) return std::unexpected(keys.error());
    auto source_key = reminder_source_key(input.source);
    if (!source_key) return std::unexpected(source_key.error());
    // The last check before a result is built: if the local binding changed during the remote
    // reads, the preview is dropped.
    if (auto same = require_current_project_table(pool, installation_id, binding.user.account_fingerprint,
                                                  input.base_token, remote->connection, remote->config);
        !same)
        return std::unexpected(same.error());
    Json people_json = Json::array();
    for (const Person& p : recipients) people_json.push_back(person_json(p));
    Json key_json = Json::array();
    for (const auto& k : *keys) key_json.push_back(k);
    PreparedReminder out;
    // scheduledAt is written at a fixed offset of 8 * 3600 seconds, so 01:00 UTC reads as 09:00.
    // Only the notation differs; the delivery keys use the same instant.
    out.preview = Json{{"fingerprint", *fingerprint},
                       {"sourceTitle", title},
                       {"sourceDate", source_date ? Json(*source_date) : Json()},
                       {"scheduledAt", core::format_rfc3339_offset(*instant, 8 * 3600)},
                       {"timezone", kReminderZone},
                       {"recipients", std::move(people_json)},
                       {"blockedReasons", Json::array({kBlockedReason})},
                       {"state", "draft"},
                       {"deliveryKeys", std::move(key_json)},
                       {"messagePreview", "请跟进：" + title + "。办理状态与材料请以飞书原记录为准。"}};
    // These values are not part of the preview shown to the caller; save_reminder_draft needs them
    // for the columns that tie a row to its account, table and source.
    out.account_fingerprint = binding.user.account_fingerprint;
    out.base_url = binding.base_url;
    out.source_key = *source_key;
    return out;
}

std::expected<Json, std::string> save_reminder_draft(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id, const Json& raw_input,
                                                     const std::string& preview_fingerprint, core::SystemTime now) {
    // The input is parsed for checking, but what gets stored further down is the raw JSON, so
    // list_reminder_drafts has to parse it again.
    auto input = reminder_input_from_json(raw_input);
    if (!input) return std::unexpected(input.error());
    // The preview is built afresh from the current source. The caller supplies only the
    // fingerprint, so the content that gets stored is what this call computed.
    auto prepared = prepare_reminder_preview(pool, locate, installation_id, *input, now);
    if (!prepared) return std::unexpected(prepared.error());
    const std::string revision = prepared->preview["fingerprint"].get<std::string>();
    // An edit to the source row, another account or a changed rule since the preview ends here,
    // before anything is written.
    if (revision != preview_fingerprint) return refuse("来源或规则已经变化，请重新预览。");
    std::string rule_json;
    try {
        rule_json = core::canonical_json_text(Json{{"input", raw_input}, {"preview", prepared->preview}});
    } catch (...) {
        return refuse("无法保存提醒草稿。");
    }
    if (input->rule_id && !is_valid_feishu_id(*input->rule_id)) return refuse("提醒草稿标识无效。");
    auto conn = pool.acquire();
    if (!conn) return refuse("无法保存提醒草稿。");
    std::string rule_id;
    db::DbResult<std::int64_t> changed = 0;
    // Without a rule id this is a new draft under a fresh UUID, and an expected revision sent
    // along is ignored.
    if (!input->rule_id) {
        rule_id = core::new_uuid_v4();
        changed = conn->get().execute(
            "INSERT INTO bankruptcy_reminder_drafts (rule_id,installation_id,account_fingerprint,base_url,source_key,"
            "rule_json,revision,updated_at) VALUES(?,?,?,?,?,?,?,?)",
            rule_id, installation_id, prepared->account_fingerprint, prepared->base_url, prepared->source_key,
            rule_json, revision, core::now_rfc3339());
    } else {
        // The update matches only while the row still has the revision the caller last saw. If two
        // callers hold revision A and the first saves B, the second's update looks for A, changes
        // no row and is refused below.
        rule_id = *input->rule_id;
        // A missing expected revision binds NULL, which matches no row.
        if (input->expected_revision)
            changed = conn->get().execute(
                "UPDATE bankruptcy_reminder_drafts SET rule_json=?,revision=?,updated_at=? WHERE rule_id=? AND "
                "installation_id=? AND account_fingerprint=? AND base_url=? AND source_key=? AND revision=?",
                rule_json, revision, core::now_rfc3339(), rule_id, installation_id, prepared->account_fingerprint,
                prepared->base_url, prepared->source_key, *input->expected_revision);
        else
            changed = 0;
    }
    // This tests for a database error, not for zero rows; a statement that ran but matched nothing
    // passes here and is caught by the count on the next line.
    if (!changed) return refuse("无法保存提醒草稿。");
    if (*changed != 1) return refuse("草稿已变化或不属于当前账号，请重新核对。");
    // The returned revision is the value to send as expectedRevision with the next update of this
    // rule.
    return Json{{"ruleId", rule_id}, {"revision", revision}, {"preview", prepared->preview}};
}

namespace {

// A stored preview: every member but sourceDate required; extra members ignored.
bool readable_preview(const Json& p) {
    // Checks only the kind of each member; the elements of the lists are passed on as stored. Each
    // contains() must come before its p[key], since the const operator[] needs an existing key.
    if (!p.is_object()) return false;
    for (const char* key : {"fingerprint", "sourceTitle", "scheduledAt", "timezone", "state", "messagePreview"})
        if (!p.contains(key) || !p[key].is_string()) return false;
    for (const char* key : {"recipients", "blockedReasons", "deliveryKeys"})
        if (!p.contains(key) || !p[key].is_array()) return false;
    return !p.contains("sourceDate") || p["sourceDate"].is_null() || p["sourceDate"].is_string();
}

// Copies a fixed set of members, which drops extras in the stored text and turns an absent
// sourceDate into null. Expects a preview that readable_preview has accepted.
Json preview_out(const Json& p) {
    Json out = Json::object();
    for (const char* key : {"fingerprint", "sourceTitle", "sourceDate", "scheduledAt", "timezone", "recipients",
                            "blockedReasons", "state", "deliveryKeys", "messagePreview"})
        out[key] = p.contains(key) ? p[key] : Json();
    return out;
}

}  // namespace

// Works in two passes, since a row stores a link and not a token: the first finds which of this
// account's distinct links carry the wanted token, the second loads the drafts under those links.
// Filtering by link in SQL keeps drafts of other tables from using up the row limit.
std::expected<Json, std::string> list_reminder_drafts(db::Pool& pool, const std::string& installation_id,
                                                      const std::string& base_token,
                                                      const std::string& account_fingerprint) {
    if (!is_valid_feishu_id(base_token)) return refuse("缺少有效飞书项目表范围。");
    // The database detail goes to the log only; the caller gets one fixed sentence.
    const auto failed = [](const std::string& detail) {
        log_line("[bankruptcy] reminder_drafts_read error_class=database detail=" + detail);
        return std::unexpected(std::string("无法读取提醒草稿。"));
    };
    auto conn = pool.acquire();
    if (!conn) return failed(conn.error().text());
    // Collected as a JSON array so that any number of links can be bound as the single parameter
    // json_each expands.
    Json links = Json::array();
    {
        auto q = conn->get().query(
            "SELECT DISTINCT base_url FROM bankruptcy_reminder_drafts WHERE installation_id=? AND account_fingerprint=?",
            installation_id, account_fingerprint);
        if (!q) return failed(q.error().text());
        while (true) {
            auto row = q->step();
            // The step has two layers: an empty expected is a database error, while a false value
            // inside it means the rows are finished.
            if (!row) return failed(row.error().text());
            if (!*row) break;
            const std::string url = q->column_text(0);
            if (base_token_from_url(url) == std::optional<std::string>(base_token)) links.push_back(url);
        }
    }
    Json out = Json::array();
    // No matching link means no drafts, which is an empty list and not an error.
    if (links.empty()) return out;
    // A stored link that is not valid UTF-8 cannot be written as JSON.
    std::string link_list;
    try {
        link_list = links.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return refuse("无法核对提醒草稿范围。");
    }
    // The newest 500 rows are taken before unusable ones are skipped, so the list can be shorter
    // than 500 although older drafts exist.
    auto q = conn->get().query(
        "SELECT rule_id,revision,rule_json,base_url FROM bankruptcy_reminder_drafts WHERE installation_id=? AND "
        "account_fingerprint=? AND base_url IN (SELECT value FROM json_each(?)) ORDER BY updated_at DESC LIMIT 500",
        installation_id, account_fingerprint, link_list);
    if (!q) return failed(q.error().text());
    while (true) {
        auto row = q->step();
        if (!row) return failed(row.error().text());
        if (!*row) break;
        const std::string rule_id = q->column_text(0), revision = q->column_text(1);
        if (base_token_from_url(q->column_text(3)) != std::optional<std::string>(base_token)) continue;
        // A stored draft whose text repeats a key is not one this program wrote.
        const Json stored =
            core::parse_json(q->column_text(2), {.duplicate_keys = core::DuplicateKeys::Refuse}).value_or(Json());
        // Starts as an error with no text, so a stored value without an "input" member takes the
        // same path as one that fails to parse.
        std::expected<ReminderDraftInput, std::string> input = std::unexpected(std::string());
        if (stored.is_object() && stored.contains("input")) input = reminder_input_from_json(stored["input"]);
        // One unreadable draft is logged by its rule id and skipped, so it does not hide the
        // others. Testing input first also protects the lookups after it, because input holds a
        // value only if stored is an object.
        if (!input || !stored.contains("preview") || !readable_preview(stored["preview"])) {
            log_line("[bankruptcy] reminder_draft_skipped rule_id=" + rule_id + " error_class=invalid_draft");
            continue;
        }
        // The token inside the input may be empty, but if it is present it has to agree with the
        // one derived from the row's link.
        if (!input->base_token.empty() && input->base_token != base_token) {
            log_line("[bankruptcy] reminder_draft_skipped rule_id=" + rule_id + " error_class=scope_mismatch");
            continue;
        }
        // The row's own values replace those in the stored input, which for a new draft has no
        // rule id and for an updated one holds the revision it replaced. The returned input can
        // then be sent back as an update of this row.
        input->base_token = base_token;
        input->rule_id = rule_id;
        input->expected_revision = revision;
        out.push_back(Json{{"ruleId", rule_id},
                           {"revision", revision},
                           {"input", reminder_input_json(*input)},
                           {"preview", preview_out(stored["preview"])}});
    }
    return out;
}

}  // namespace qm::bankruptcy
