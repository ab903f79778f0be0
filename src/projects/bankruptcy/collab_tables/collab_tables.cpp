/*
 * Finds out whether a joined Feishu Base has the two collaboration tables, creates the absent ones
 * and guards later writes to them. inspect_collaboration_tables is the centre: it reads the user,
 * the link, the table list and the field lists, and returns the tables to create, the
 * incompatibilities and a fingerprint over what it saw. A preview shows that result, and
 * apply_collaboration_setup inspects again and goes on only if the caller's fingerprint still
 * matches. require_collaboration_ready turns a complete inspection into the binding that writes
 * use. The Feishu user and the local joined record can both change during remote calls, so they
 * are checked again after them.
 */
#include "projects/bankruptcy/collab_tables/collab_tables.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/url.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Logs the message and wraps the same text as the error, so the diagnostic log and the caller see
// identical wording. Errors handed up by a callee are mostly returned directly instead, without a
// second log line from here.
std::unexpected<std::string> remote_failure(std::string message) {
    return std::unexpected(log_bankruptcy_remote_error(std::move(message)));
}

Json spec(const char* name, const char* type) { return Json{{"name", name}, {"type", type}}; }
// The link target is a table id, not a name. That is why the schema functions below take ids as
// parameters and can run only after the project and task tables have been found.
Json link_spec(const char* name, const std::string& table) {
    return Json{{"name", name}, {"type", "link"}, {"link_table", table}};
}
// Single choice is stated outright as "multiple": false rather than left out, so
// field_requirements carries it into the compatibility check.
Json select_spec(const char* name, std::initializer_list<const char*> options) {
    Json o = Json::array();
    for (const char* option : options) o.push_back(Json{{"name", option}});
    return Json{{"name", name}, {"type", "select"}, {"multiple", false}, {"options", std::move(o)}};
}
Json user_spec(const char* name, bool multiple) {
    return Json{{"name", name}, {"type", "user"}, {"multiple", multiple}};
}

// Covers 0 to 31 and 127 to 159. For example, 133 is refused while 160, the no-break space, is let
// through.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// The limit of 100 counts Unicode scalars, not bytes, so a name of 100 Chinese characters at three
// bytes each passes with 300 bytes. Empty names and names that begin with '-' are refused first,
// which also makes name[0] valid to read.
bool valid_table_name(const std::string& name) {
    if (name.empty() || name[0] == '-') return false;
    if (!core::is_valid_utf8(name) || core::count_scalars(name) > 100) return false;
    for (std::size_t at = 0; at < name.size();) {
        const core::Utf8Step step = core::decode_utf8_at(name, at);
        // A step of length 0 has to end the loop, because `at` would otherwise never advance.
        if (step.length == 0 || is_control(step.scalar)) return false;
        at += step.length;
    }
    return true;
}

std::expected<CurrentFeishuUser, std::string> current_user(const FeishuCliContext& context,
                                                           const std::filesystem::path& folder) {
    auto user = resolve_current_feishu_user(folder, context, true, false);
    if (!user) return std::unexpected(user.error().text());
    return std::move(*user);
}

// A query answer that carries the tool's own message instead of data.
std::optional<std::string> answer_message(const Json& answer) {
    // A "message" string alone does not make an answer a failure. An object that also has
    // "tables", "fields", "items" or "base_token" is treated as data, so
    // {"message":"ok","tables":[]} yields nothing here.
    if (answer.is_object() && answer.contains("message") && answer["message"].is_string() &&
        !answer.contains("tables") && !answer.contains("fields") && !answer.contains("items") &&
        !answer.contains("base_token"))
        return answer["message"].get<std::string>();
    return std::nullopt;
}

// With `guarded` set the query goes through run_feishu_query, otherwise through
// run_feishu_query_cached. In this file field lists are read guarded, since write decisions
// compare them, while link resolution and table lists take the cached route.
std::expected<Json, std::string> query(const FeishuCliContext& context, const std::filesystem::path& folder,
                                       const FeishuQuery& q, bool guarded) {
    auto answer = guarded ? run_feishu_query(q, context, folder) : run_feishu_query_cached(q, context, folder);
    if (!answer) return std::unexpected(answer.error().text());
    // A call can succeed and still carry only the tool's message; turning that into an error here
    // spares callers from mistaking it for an empty result.
    if (auto message = answer_message(*answer)) return std::unexpected(*message);
    return std::move(*answer);
}

// Takes the URL by value and edits the copy. The host stays, while a path such as /wiki/abc with
// the query table=1 becomes /base/ followed by the token, so different links to one Base on one
// host end up as the same text.
std::string canonical_base_url(core::WebUrl url, const std::string& token) {
    url.query.reset();
    url.fragment.reset();
    url.path = "/base/" + token;
    return url.text();
}

// Both the preview and the fingerprint use this shape. Changing a key or the order of fields
// therefore changes the fingerprint, and a preview taken before the change no longer matches.
Json action_json(const CollaborationTableAction& action) {
    Json fields = Json::array();
    for (const Json& f : action.fields) fields.push_back(f);
    return Json{{"tableName", action.table_name}, {"fields", std::move(fields)}};
}

}  // namespace

// ---- log lines ---------------------------------------------------------------------------------

std::string log_bankruptcy_remote_error(std::string message) {
    // Hands the text back after logging it, so a caller can log and return an error in one
    // expression.
    base::append_diagnostic_log_line("[bankruptcy] remote_error message=" + message);
    return message;
}

std::int64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    // The cast cuts off fractions, so 1.9 ms is reported as 1. The steady clock keeps the result
    // free of wall clock adjustments.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// ---- write helpers -----------------------------------------------------------------------------

std::expected<std::string, std::string> write_payload_file(const std::filesystem::path& folder, const Json& value) {
    // The file name is fixed and O_EXCL refuses an existing file, so one folder takes one payload.
    // O_NOFOLLOW rejects a symbolic link at that name, and mode 0600 gives access to the owner
    // only.
    const std::string path = (folder / "payload.json").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return remote_failure("无法创建受保护的提交载荷。");
    std::string text;
    try {
        // The strict handler throws on invalid UTF-8 instead of replacing bytes, so text that
        // would be altered on the way out stops the write. The descriptor must be closed on this
        // path and on each later failure.
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        ::close(fd);
        return remote_failure("无法准备提交载荷。");
    }
    // The cap is applied to the serialized bytes, before any are written. The file already exists
    // by now, so after a failure from here on a retry needs a new folder.
    if (text.size() > kPayloadFileCap) {
        ::close(fd);
        return remote_failure("提交内容超过安全大小。");
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the buffer, so `done` moves by what was accepted: for 10
        // bytes with 6 taken, the next call starts at offset 6. An interrupted call is repeated,
        // while a return of 0 counts as failure and so cannot loop forever.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return remote_failure("无法保存提交载荷。");
        }
        done += static_cast<std::size_t>(n);
    }
    // close can be the first call to report a failed write, so its result decides as well.
    if (::close(fd) != 0) return remote_failure("无法保存提交载荷。");
    // The returned argument names the file without its folder, so it resolves only for a command
    // that runs with `folder` as its working directory.
    return std::string("@payload.json");
}

// Looks up the current user again, in a read folder of its own, and compares the account
// fingerprint and the open_id. The display name is not compared. Callers place this before and
// after remote steps, so that results gathered under one user are not used under another.
std::expected<void, std::string> require_confirming_feishu_user(const FeishuCliContext& context,
                                                                const CurrentFeishuUser& expected) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto now = current_user(context, folder->path());
    if (!now) return std::unexpected(now.error());
    if (now->account_fingerprint != expected.account_fingerprint || now->open_id != expected.open_id)
        return remote_failure("飞书用户已变化，请用原确认用户重新连接并核对结果。");
    return {};
}

// ---- table schemas -----------------------------------------------------------------------------

std::vector<Json> management_item_field_specs(const std::string& project_table_id, const std::string& task_table_id) {
    // The same list serves to create the table and to check an existing one, so an entry added
    // here also becomes a requirement for management tables that already exist. The field names
    // and option texts are matched as data, so rewording one is a schema change.
    return {spec("标题", "text"),
            spec("操作标识", "text"),
            link_spec("所属项目", project_table_id),
            link_spec("关联任务", task_table_id),
            select_spec("类型", {"重大疑难", "协调", "个别提醒"}),
            select_spec("状态", {"待处理", "跟进中", "已解决"}),
            user_spec("责任人", true),
            spec("事项说明", "text"),
            spec("下一步安排", "text"),
            spec("跟进时间", "datetime"),
            spec("受阻", "checkbox"),
            spec("受阻原因", "text"),
            spec("业务更新时间", "datetime")};
}

// These are the fields an existing submissions table must have. The two review fields are kept out
// of this list, so a table without them still passes the compatibility check in
// inspect_collaboration_tables.
std::vector<Json> submission_field_specs(const std::string& task_table_id) {
    return {spec("操作标识", "text"),
            link_spec("所属任务", task_table_id),
            spec("办理说明", "text"),
            select_spec("本次申报状态", {"未开始", "办理中", "已完成", "挂起"}),
            spec("本次成果文件", "attachment"),
            user_spec("实际提交人", false),
            spec("确认时间", "datetime"),
            spec("确认载荷摘要", "text"),
            spec("文件指纹", "text"),
            spec("来源版本", "text"),
            spec("提交账号指纹", "text"),
            select_spec("核验状态", {"待核验", "完整", "部分成功", "结果待核对", "冲突"}),
            spec("核验回执", "text"),
            spec("核验时间", "datetime")};
}

std::vector<Json> review_field_specs() {
    // The hue matters only when a table is created. field_requirements copies nothing but the name
    // of an option, so a different colour in an existing table is no incompatibility.
    return {Json{{"name", "审查结果"},
                 {"type", "select"},
                 {"multiple", false},
                 {"options", Json::array({Json{{"name", "通过"}, {"hue", "Green"}}, Json{{"name", "退回"}, {"hue", "Orange"}}})}},
            spec("审查意见", "text")};
}

// Used for creation only: the 14 required fields followed by the 2 review fields, 16 in all. The
// check of an existing table takes submission_field_specs instead.
std::vector<Json> submission_table_specs(const std::string& task_table_id) {
    auto all = submission_field_specs(task_table_id);
    for (Json& f : review_field_specs()) all.push_back(std::move(f));
    return all;
}

// Reduces creation specs to what the compatibility check needs. A property that the spec leaves
// out stays unset rather than false: a text field gets no `multiple`, while a select field from
// select_spec gets false.
std::vector<FeishuFieldSpec> field_requirements(const std::vector<Json>& specs) {
    std::vector<FeishuFieldSpec> out;
    for (const Json& s : specs) {
        FeishuFieldSpec f;
        f.name = s.value("name", "");
        f.field_type = s.value("type", "");
        if (s.contains("link_table") && s["link_table"].is_string()) f.link_table = s["link_table"].get<std::string>();
        if (s.contains("multiple") && s["multiple"].is_boolean()) f.multiple = s["multiple"].get<bool>();
        if (s.contains("options") && s["options"].is_array())
            for (const Json& o : s["options"]) f.options.push_back(o.value("name", ""));
        out.push_back(std::move(f));
    }
    return out;
}

// Names are trimmed before they are compared, so "事项" and " 事项 " count as the same name and are
// refused. The trimmed names are what the caller gets back, and they should be used from then on
// in place of the input.
std::expected<CollaborationConfig, std::string> normalize_collaboration_config(const CollaborationConfig& config,
                                                                               const Connection& connection) {
    CollaborationConfig out{core::trim_copy(config.management_table_name),
                            core::trim_copy(config.submissions_table_name)};
    bool ok = valid_table_name(out.management_table_name) && valid_table_name(out.submissions_table_name) &&
              out.management_table_name != out.submissions_table_name;
    // Neither name may equal a table name bound in the connection; otherwise one table would have
    // to serve as a business table and a collaboration table at once.
    for (const auto& [kind, name] : connection.table_names)
        ok = ok && name != out.management_table_name && name != out.submissions_table_name;
    if (!ok) return remote_failure("两张协作表须使用不同的有效名称，且不能占用既有业务表。");
    return out;
}

// Accepts a bare array, or an object holding the array under "tables" or "items", with "tables"
// tried first. An empty array is a valid answer; any other shape is an error, so an unreadable
// list is not taken to mean that the tables are absent.
std::expected<Json, std::string> collaboration_table_list(const Json& answer) {
    if (answer.is_array()) return answer;
    if (answer.is_object())
        for (const char* key : {"tables", "items"})
            if (answer.contains(key) && answer[key].is_array()) return answer[key];
    return std::unexpected(std::string("飞书 CLI 的表或字段结构无法识别。"));
}

// Has three outcomes: an error, an empty optional when no table has the name, or the id. Callers
// must keep the first two apart, because absence can lead to creating a table.
std::expected<std::optional<std::string>, std::string> find_table_by_name(const Json& tables, const std::string& name) {
    const Json* found = nullptr;
    for (const Json& t : tables) {
        if (!t.is_object() || !t.contains("name") || t["name"] != name) continue;
        // The scan goes on after the first match to find this case. With two tables of one name,
        // picking either could send writes to the wrong one.
        if (found != nullptr) return remote_failure("存在同名飞书数据表，须先在原库核对，未执行写入。");
        found = &t;
    }
    if (found == nullptr) return std::optional<std::string>();
    // "table_id" wins when present, even if its value turns out to be invalid; "id" is read only
    // when "table_id" is missing.
    const char* key = found->contains("table_id") ? "table_id" : "id";
    if (!found->contains(key) || !(*found)[key].is_string() || !is_valid_feishu_id((*found)[key].get<std::string>()))
        return remote_failure("飞书数据表标识无效。");
    return std::optional<std::string>((*found)[key].get<std::string>());
}

namespace {

// Takes an RFC 3339 string or whole milliseconds; a number with a fraction is refused. The limit
// comes from the largest signed 64-bit count of nanoseconds, 9223372036854775807, divided by
// 1000000 and cut to 9223372036854.
bool is_valid_datetime_value(const Json& v) {
    if (v.is_string()) return core::parse_rfc3339(v.get<std::string>()).has_value();
    if (!v.is_number_integer()) return false;
    // Whole milliseconds whose instant the nanosecond clock can hold.
    constexpr std::int64_t kLimit = 9'223'372'036'854LL;
    // Unsigned values are compared as unsigned, because one above the signed 64-bit range would
    // turn negative in a signed read and could pass the range test.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kLimit);
    const std::int64_t ms = v.get<std::int64_t>();
    return ms >= -kLimit && ms <= kLimit;
}

// Each element must be an object with "id" as its sole key, so {"id":"x","name":"y"} is refused
// even when the id is valid. An empty array passes, and without `many` at most one element does.
bool id_objects(const Json& v, bool many) {
    if (!v.is_array() || (!many && v.size() > 1)) return false;
    for (const Json& e : v)
        if (!e.is_object() || e.size() != 1 || !e.contains("id") || !e["id"].is_string() ||
            !is_valid_feishu_id(e["id"].get<std::string>()))
            return false;
    return true;
}

// Checks a value that is not null against the type found in the live table. The text limit counts
// bytes, so 100000 allows about 33333 characters of three bytes each. An unset `multiple` counts
// as single, and a type not handled here does not fit.
bool value_fits(const FeishuWriteField& field, const Json& v) {
    const bool multiple = field.multiple.value_or(false);
    if (field.field_type == "text") return v.is_string() && v.get<std::string>().size() <= 100000;
    if (field.field_type == "select") {
        if (!v.is_array() || (!multiple && v.size() > 1)) return false;
        for (const Json& e : v) {
            if (!e.is_string()) return false;
            bool known = false;
            // Options must match exactly. A new option text would otherwise be sent to a field
            // that does not list it.
            for (const auto& o : field.options) known = known || o == e.get<std::string>();
            if (!known) return false;
        }
        return true;
    }
    if (field.field_type == "user") return id_objects(v, multiple);
    // Links may hold several ids whatever the field's `multiple` says, unlike users on the line
    // above.
    if (field.field_type == "link") return id_objects(v, true);
    if (field.field_type == "datetime") return is_valid_datetime_value(v);
    if (field.field_type == "checkbox") return v.is_boolean();
    return false;
}

}  // namespace

// Compares a stored review with the intended one. The select value may come as the plain string
// "通过" or as the array ["通过"]; an array with two entries does not match even if one of them is
// right.
bool review_values_match(const Json& fields, const std::string& result, const std::string& comment) {
    if (!fields.is_object() || !fields.contains("审查结果")) return false;
    const Json& got = fields["审查结果"];
    const bool result_matches = got == result || (got.is_array() && got.size() == 1 && got[0] == result);
    // A missing comment field reads as null here, and null matches only an empty comment. With the
    // comment "补件", a null or absent field therefore means the review does not match.
    const Json note = fields.value("审查意见", Json());
    const bool comment_matches = note == comment || (note.is_null() && comment.empty());
    return result_matches && comment_matches;
}

// Turns values keyed by field name into an object keyed by field id. It is all or nothing: the
// first name that is not allowed, not configured, not writable or does not fit ends the call with
// an error, so no partial object comes back.
std::expected<Json, std::string> validate_write_fields(const FeishuWriteTable& table, const Json& values,
                                                       const std::vector<std::string>& allowed_names) {
    if (!values.is_object() || values.empty()) return remote_failure("没有可提交字段。");
    // The map puts the names in sorted order, so when several fields are wrong, which error is
    // returned does not depend on how the input was ordered.
    std::map<std::string, const Json*> by_key;
    for (const auto& [name, value] : values.items()) by_key[name] = &value;
    Json out = Json::object();
    // Attachment is missing on purpose: the submissions schema has such a field, but it cannot be
    // set through this route.
    static const std::set<std::string> writable = {"text", "select", "user", "link", "datetime", "checkbox"};
    for (const auto& [name, value] : by_key) {
        bool allowed = false;
        for (const auto& a : allowed_names) allowed = allowed || a == name;
        if (!allowed) return remote_failure("提交包含未获授权的字段。");
        auto field = table.fields.find(name);
        if (field == table.fields.end()) return remote_failure("提交字段尚未配置。");
        if (!writable.contains(field->second.field_type)) return remote_failure("不能直接写入附件或系统字段。");
        // Null skips the value check but not the three checks above, so it is accepted for an
        // allowed, configured field of a writable type.
        if (!value->is_null() && !value_fits(field->second, *value))
            return remote_failure("提交字段值与实际飞书类型或选项不匹配。");
        out[field->second.id] = *value;
    }
    return out;
}

// ---- inspection and preview --------------------------------------------------------------------

Json setup_preview_json(const CollaborationSetupPreview& preview) {
    // The fingerprint in this object is what the caller later passes to apply_collaboration_setup
    // as proof of which preview was seen.
    Json actions = Json::array();
    for (const auto& a : preview.actions) actions.push_back(action_json(a));
    Json issues = Json::array();
    for (const auto& i : preview.issues) issues.push_back(i);
    return Json{{"fingerprint", preview.fingerprint},
                {"actions", std::move(actions)},
                {"compatible", preview.compatible},
                {"issues", std::move(issues)}};
}

// Hashes everything a setup decision depends on: account, Base, table names, ids, planned actions
// and the parsed fields of existing tables. A change in any of these gives a different
// fingerprint. The list of missing items is not part of it.
std::expected<std::string, std::string> collaboration_fingerprint(
    const std::string& account, const std::vector<CollaborationTableAction>& actions, const std::string& base_token,
    const CollaborationConfig& config, const std::string& project_table_id,
    const std::optional<FeishuWriteTable>& management, const std::optional<FeishuWriteTable>& submissions,
    const std::string& task_table_id) {
    Json acts = Json::array();
    for (const auto& a : actions) acts.push_back(action_json(a));
    Json tables = Json::array();
    // An absent table still takes its place as null. With only the management table present the
    // list is [table, null], with only the submissions table [null, table], so the two states stay
    // distinct.
    for (const auto* t : {&management, &submissions}) tables.push_back(*t ? feishu_write_table_json(**t) : Json());
    const Json sealed = {{"account", account},
                         {"actions", std::move(acts)},
                         {"base", base_token},
                         {"config",
                          {{"managementTableName", config.management_table_name},
                           {"submissionsTableName", config.submissions_table_name}}},
                         {"projects", project_table_id},
                         {"tables", std::move(tables)},
                         {"tasks", task_table_id}};
    try {
        return core::sha256_hex(core::canonical_json_text(sealed));
    } catch (...) {
        return remote_failure("无法计算飞书来源摘要。");
    }
}

// Reads and creates nothing. An absent project or task table is an error, but an absent
// collaboration table becomes an action and an unsuitable one adds to missing_items, so a
// successful return does not yet mean the tables can be used. require_collaboration_ready decides
// that.
std::expected<CollaborationInspection, std::string> inspect_collaboration_tables(const FeishuCliContext& context,
                                                                                 const Connection& connection,
                                                                                 const CollaborationConfig& config) {
    auto names = normalize_collaboration_config(config, connection);
    if (!names) return std::unexpected(names.error());
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    // The local bindings are validated before the first remote call, and the link and table names
    // used below come from the validated copy.
    auto bound = validate_bankruptcy_source_bindings(connection);
    if (!bound) return std::unexpected(bound.error());
    CollaborationInspection out;
    out.config = *names;
    auto user = current_user(context, folder->path());
    if (!user) return std::unexpected(user.error());
    out.user = *user;

    FeishuQuery resolve = FeishuQuery::of(FeishuQuery::Kind::ResolveLink);
    resolve.link = bound->base_url;
    auto resolved = query(context, folder->path(), resolve, false);
    if (!resolved) return std::unexpected(resolved.error());
    const auto token = json_text_at(*resolved, "/base_token");
    // The token comes from the resolved answer, not from the text of the link. Its form is checked
    // before it goes into further queries and into the canonical URL.
    if (!resolved->is_object() || !token || !is_valid_feishu_id(*token)) return remote_failure("链接没有解析为多维表格。");
    out.base_token = *token;
    auto url = core::parse_web_url(bound->base_url);
    if (!url) return remote_failure("飞书链接无效。");
    out.base_url = canonical_base_url(*url, out.base_token);

    FeishuQuery list = FeishuQuery::of(FeishuQuery::Kind::ListTables);
    list.base_token = out.base_token;
    auto answer = query(context, folder->path(), list, false);
    if (!answer) return std::unexpected(answer.error());
    auto tables = collaboration_table_list(*answer);
    if (!tables) return std::unexpected(tables.error());
    out.tables = std::move(*tables);

    // Both ids are needed before the schemas can be built, since the link fields of the
    // collaboration tables point at them.
    for (auto [kind, target, missing] :
         {std::tuple{TableKind::Projects, &out.project_table_id, "未找到唯一可读项目表。"},
          std::tuple{TableKind::Tasks, &out.task_table_id, "未找到唯一可读任务表。"}}) {
        const auto name = bound->table_names.find(kind);
        auto id = find_table_by_name(out.tables, name == bound->table_names.end() ? std::string() : name->second);
        if (!id) return std::unexpected(id.error());
        if (!*id) return remote_failure(missing);
        *target = **id;
    }
    // Confirms that the link and the table list were read under the user stored in `out`. The
    // check at the end does the same for the field lists.
    if (auto same = require_confirming_feishu_user(context, out.user); !same) return std::unexpected(same.error());

    const auto management_specs = management_item_field_specs(out.project_table_id, out.task_table_id);
    const auto submission_specs = submission_field_specs(out.task_table_id);
    // `required` and `created` are separate because they differ for submissions: an existing table
    // is checked without the review fields, a new one is created with them.
    for (auto [name, required, created, slot] :
         {std::tuple{&out.config.management_table_name, &management_specs, management_specs, &out.management},
          std::tuple{&out.config.submissions_table_name, &submission_specs,
                     submission_table_specs(out.task_table_id), &out.submissions}}) {
        auto id = find_table_by_name(out.tables, *name);
        if (!id) return std::unexpected(id.error());
        if (!*id) {
            // An absent table adds no missing item and leaves its slot empty. It is planned with
            // the full creation schema, which goes into the fingerprint too.
            out.actions.push_back(CollaborationTableAction{*name, created});
            continue;
        }
        FeishuQuery fields = FeishuQuery::of(FeishuQuery::Kind::ListFields);
        fields.base_token = out.base_token;
        fields.table_id = **id;
        auto field_answer = query(context, folder->path(), fields, true);
        if (!field_answer) return std::unexpected(field_answer.error());
        auto table = parse_feishu_write_fields(**id, *name, *field_answer);
        if (!table) return remote_failure(table.error());
        // Differences are collected rather than returned at the first one, so a preview can list
        // the gaps of both tables together.
        for (auto& item : check_table_compatibility(*table, field_requirements(*required)))
            out.missing_items.push_back(std::move(item));
        *slot = std::move(*table);
    }
    if (auto same = require_confirming_feishu_user(context, out.user); !same) return std::unexpected(same.error());
    auto fingerprint = collaboration_fingerprint(out.user.account_fingerprint, out.actions, out.base_token, out.config,
                                                 out.project_table_id, out.management, out.submissions,
                                                 out.task_table_id);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    out.fingerprint = *fingerprint;
    // Compatible speaks only of tables that exist. With neither table present there are two
    // actions, no missing items and the value is true.
    out.compatible = out.missing_items.empty();
    return out;
}

CollaborationSetupPreview preview_of(const CollaborationInspection& inspection) {
    return CollaborationSetupPreview{inspection.fingerprint, inspection.actions, inspection.missing_items,
                                     inspection.compatible};
}

std::expected<CollaborationSetupPreview, std::string> preview_collaboration_setup(const FeishuCliContext& context,
                                                                                  const Connection& connection,
                                                                                  const CollaborationConfig& config) {
    auto inspection = inspect_collaboration_tables(context, connection, config);
    if (!inspection) return std::unexpected(inspection.error());
    return preview_of(*inspection);
}

// Compatibility alone is not enough, because absent tables count as compatible; the two slots are
// checked as well. Only then may the optionals be dereferenced for the binding.
std::expected<CollaborationBinding, std::string> require_collaboration_ready(const CollaborationInspection& inspection) {
    if (!inspection.compatible) return remote_failure("协作表字段不兼容，请查看配置预览中的缺项。");
    if (!inspection.management) return remote_failure("管理事项表尚未配置。");
    if (!inspection.submissions) return remote_failure("办理提交记录表尚未配置。");
    return CollaborationBinding{inspection.user,           inspection.base_token,   inspection.base_url,
                                inspection.project_table_id, inspection.task_table_id, *inspection.management,
                                *inspection.submissions,   inspection.fingerprint};
}

// Called with the table a write was prepared against; succeeds only if its current fields still
// parse to the same value. The user is confirmed before and after, so the comparison cannot rest
// on an answer read across a change of account.
std::expected<void, std::string> require_unchanged_write_table(const FeishuCliContext& context,
                                                               const CurrentFeishuUser& expected,
                                                               const FeishuWriteTable& table) {
    if (auto same = require_confirming_feishu_user(context, expected); !same) return same;
    // The Base is named by the context's scope: a joined Base's collaboration
    // tables, or a local project's own Base.
    std::string base_token;
    if (const BankruptcyWriteScope* scope = bankruptcy_write_scope(context)) {
        if (const auto* s = std::get_if<CollaborationWriteScope>(&scope->form)) base_token = s->tables.base_token;
        if (const auto* s = std::get_if<ProjectBaseWriteScope>(&scope->form))
            base_token = s->base_token.value_or("");
    }
    // A command that listed this table's fields and has written nothing since
    // compares with that answer.
    CheckMemo* memo = context.check_memo.get();
    // The Base token is part of the key, so an answer kept for one Base is not used for a table of
    // another.
    const std::string key = "fields:" + base_token + ":" + table.table_id;
    std::optional<Json> answer = memo != nullptr ? memo->find<Json>(key) : std::nullopt;
    if (answer) {
        // A remembered answer means no query runs on this path, so whether the Base is being
        // deleted has to be asked here directly.
        if (auto ok = check_not_deleting(base_token); !ok) return std::unexpected(ok.error().text());
    } else {
        // The write count is taken before the listing and handed to keep with the answer. Taken
        // afterwards, it would hide a write that happened while the fields were being listed.
        const std::uint64_t since = memo != nullptr ? memo->writes() : 0;
        auto folder = create_protected_read_dir();
        if (!folder) return std::unexpected(folder.error());
        FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
        q.base_token = base_token;
        q.table_id = table.table_id;
        auto listed = query(context, folder->path(), q, true);
        if (!listed) return std::unexpected(listed.error());
        if (memo != nullptr) memo->keep(key, since, *listed);
        answer = std::move(*listed);
    }
    auto now = parse_feishu_write_fields(table.table_id, table.table_name, *answer);
    if (!now) return remote_failure(now.error());
    // The whole parsed table is compared, not just the fields about to be written, so an unrelated
    // field that differs also stops the write.
    if (!(*now == table)) return remote_failure("协作表字段或选项已变化，请重新绑定并确认。");
    return require_confirming_feishu_user(context, expected);
}

// ---- configuration and guards ------------------------------------------------------------------

std::expected<std::optional<CollaborationConfig>, std::string> load_bankruptcy_collaboration_config(
    db::Pool& pool, const std::string& installation_id) {
    // Looks up one row per installation. save_collaboration_config writes elsewhere, to
    // bankruptcy_joined_bases, where the row is also keyed by account and Base.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("无法读取协作配置。"));
    auto q = conn->get().query("SELECT config_json FROM bankruptcy_collaboration_config WHERE installation_id=?",
                               installation_id);
    if (!q) return std::unexpected(std::string("无法读取协作配置。"));
    auto row = q->step();
    if (!row) return std::unexpected(std::string("无法读取协作配置。"));
    // No row means that nothing was configured, which is a successful empty result. A failed step
    // was dealt with above, so a database error is not mistaken for it.
    if (!*row) return std::optional<CollaborationConfig>();
    auto config = collaboration_config_from_json(q->column_text(0));
    if (!config) return std::unexpected(std::string("协作配置格式无效。"));
    return std::optional<CollaborationConfig>(std::move(*config));
}

// Fails unless the Base is joined by this account. An empty optional means joined but without
// saved names: start_project then falls back to the defaults, while get_collaboration_config
// returns null.
std::expected<std::optional<CollaborationConfig>, std::string> require_joined_project_table(
    db::Pool& pool, const std::string& installation_id, const std::string& account_fingerprint,
    const std::string& base_token) {
    auto joined = load_joined(pool, installation_id, account_fingerprint, base_token);
    if (!joined) return std::unexpected(joined.error());
    if (!*joined) return std::unexpected(std::string("此飞书项目表尚未加入或已退出，请重新加入。"));
    return (*joined)->collaboration_config;
}

// Meant for the end of remote work: the connection and config that were loaded at the start are
// passed in and compared with the joined record as it is now.
std::expected<void, std::string> require_current_project_table(db::Pool& pool, const std::string& installation_id,
                                                               const std::string& account_fingerprint,
                                                               const std::string& base_token,
                                                               const Connection& connection,
                                                               const CollaborationConfig& config) {
    return require_joined_unchanged(pool, installation_id, account_fingerprint, base_token, connection, config);
}

// Changes only the local record and creates no remote table. Names are checked against the
// connection read here, so the update must not land if that connection has been replaced in the
// meantime.
std::expected<CollaborationConfig, std::string> save_collaboration_config(db::Pool& pool, const CliLocator& locate,
                                                                          const std::string& installation_id,
                                                                          const std::string& base_token,
                                                                          const CollaborationConfig& config) {
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto connection = require_joined(pool, installation_id, account->account_fingerprint, base_token);
    if (!connection) return std::unexpected(connection.error());
    auto names = normalize_collaboration_config(config, *connection);
    if (!names) return std::unexpected(names.error());
    const std::string config_json = collaboration_config_to_json(*names);
    // The text goes into the WHERE clause and is compared as it stands, so connection_to_json must
    // reproduce the stored text exactly. A change to its format would make saves fail for rows
    // written earlier.
    const std::string connection_json = connection_to_json(*connection);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("无法保存协作配置。"));
    auto changed = conn->get().execute(
        "UPDATE bankruptcy_joined_bases SET collaboration_config_json=?,updated_at=? WHERE installation_id=? AND "
        "account_fingerprint=? AND base_token=? AND connection_json=?",
        config_json, core::now_rfc3339(), installation_id, account->account_fingerprint, base_token, connection_json);
    if (!changed) return std::unexpected(std::string("无法保存协作配置。"));
    // Zero rows means the Base was left or its connection changed between the read and the update.
    // Nothing was stored in that case.
    if (*changed != 1) return std::unexpected(std::string("项目表已退出或连接变化，请重新读取。"));
    return *names;
}

std::expected<Json, std::string> get_collaboration_config(db::Pool& pool, const CliLocator& locate,
                                                          const std::string& installation_id,
                                                          const std::string& base_token) {
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto config = require_joined_project_table(pool, installation_id, account->account_fingerprint, base_token);
    if (!config) return std::unexpected(config.error());
    // Null tells the caller that no names were saved, even though setup would go ahead with the
    // default ones.
    if (!*config) return Json();
    return Json{{"managementTableName", (*config)->management_table_name},
                {"submissionsTableName", (*config)->submissions_table_name}};
}

// ---- remote project context --------------------------------------------------------------------

namespace {

// Binds the client context to one account, Base and configuration. It is used twice: before an
// inspection, when the table ids are unknown and left empty, and after it with the ids that were
// found.
FeishuCliContext collaboration_context(const FeishuCliContext& base, db::Pool& pool, const std::string& installation_id,
                                       const Connection& connection, const CollaborationConfig& config,
                                       const std::string& account, const std::string& base_token,
                                       const std::optional<std::string>& management_table_id,
                                       const std::optional<std::string>& project_table_id,
                                       const std::optional<std::string>& submissions_table_id = std::nullopt) {
    CollaborationWriteScope scope;
    scope.account_fingerprint = account;
    scope.connection = connection;
    scope.config = config;
    scope.tables.base_token = base_token;
    // Only the two configured names are listed as creatable, matching the tables that
    // apply_collaboration_setup may add.
    scope.tables.creatable_table_names = {config.management_table_name, config.submissions_table_name};
    scope.tables.project_table_id = project_table_id;
    scope.tables.collab_table_id = management_table_id;
    scope.tables.submissions_table_id = submissions_table_id;
    return bind_write_scope(base, pool, installation_id, std::move(scope));
}

struct ProjectStart {
    CurrentFeishuUser account;
    Connection connection;
    CollaborationConfig config;
    FeishuCliContext feishu;
};

// Gathers the local state that remote work starts from and makes no query of its own about the
// tables. The joined record is required first, so a Base that was left fails before the client is
// located.
std::expected<ProjectStart, std::string> start_project(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const std::string& account_fingerprint,
                                                       const std::string& base_token) {
    ProjectStart s;
    auto connection = require_joined(pool, installation_id, account_fingerprint, base_token);
    if (!connection) return std::unexpected(connection.error());
    s.connection = std::move(*connection);
    auto config = require_joined_project_table(pool, installation_id, account_fingerprint, base_token);
    if (!config) return std::unexpected(config.error());
    // Saved names win, otherwise the defaults apply. The caller keeps this value and compares it
    // again through require_current_project_table.
    s.config = config->value_or(default_collaboration_config());
    auto cli = locate();
    if (!cli) return std::unexpected(cli.error());
    s.feishu = collaboration_context(*cli, pool, installation_id, s.connection, s.config, account_fingerprint,
                                     base_token, std::nullopt, std::nullopt);
    return s;
}

}  // namespace

// Produces the context for work on a ready project: load the local state, inspect, require a full
// binding, bind the found ids, then check the joined record once more. It creates nothing, so
// absent or incompatible tables are an error here and must go through setup.
std::expected<RemoteProjectContext, std::string> require_remote_project_context(db::Pool& pool,
                                                                                const CliLocator& locate,
                                                                                const std::string& installation_id,
                                                                                const std::string& account_fingerprint,
                                                                                const std::string& base_token) {
    auto start = start_project(pool, locate, installation_id, account_fingerprint, base_token);
    if (!start) return std::unexpected(start.error());
    auto inspection = inspect_collaboration_tables(start->feishu, start->connection, start->config);
    if (!inspection) return std::unexpected(inspection.error());
    auto binding = require_collaboration_ready(*inspection);
    if (!binding) return std::unexpected(binding.error());
    // The inspection reports who is really connected and which Base the link really leads to. Both
    // must equal what the caller asked for, or the context would be bound to another account or
    // Base.
    if (binding->user.account_fingerprint != account_fingerprint || binding->base_token != base_token)
        return std::unexpected(std::string("飞书账号或项目表已变化，请刷新后重试。"));
    RemoteProjectContext out;
    // Replaces the first scope, which had no table ids, with one naming the three tables just
    // verified, and ties the context to the user the inspection saw.
    out.feishu = with_feishu_scope(
        collaboration_context(start->feishu, pool, installation_id, start->connection, start->config,
                              account_fingerprint, base_token, binding->management.table_id, binding->project_table_id,
                              binding->submissions.table_id),
        FeishuPrincipal{binding->user.account_fingerprint, binding->user.open_id, binding->user.user_name});
    // Has to run before the moves below, which empty `start`. It catches a Base that was left or
    // reconfigured while the remote reads were running.
    if (auto same = require_current_project_table(pool, installation_id, account_fingerprint, base_token,
                                                  start->connection, start->config);
        !same)
        return std::unexpected(same.error());
    out.connection = std::move(start->connection);
    out.config = std::move(start->config);
    out.tables = std::move(*binding);
    return out;
}

// ---- setup -------------------------------------------------------------------------------------

std::expected<Json, std::string> preview_collaboration_setup_for(db::Pool& pool, const CliLocator& locate,
                                                                 const std::string& installation_id,
                                                                 const std::string& base_token) {
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto start = start_project(pool, locate, installation_id, account->account_fingerprint, base_token);
    if (!start) return std::unexpected(start.error());
    auto preview = preview_collaboration_setup(start->feishu, start->connection, start->config);
    if (!preview) return std::unexpected(preview.error());
    // The inspection can take a while, so the joined record is compared again before the preview
    // is returned. Otherwise its fingerprint could describe a configuration that is no longer
    // current.
    if (auto same = require_current_project_table(pool, installation_id, account->account_fingerprint, base_token,
                                                  start->connection, start->config);
        !same)
        return std::unexpected(same.error());
    return setup_preview_json(*preview);
}

// Creates the planned tables one by one and then proves the result by inspecting again. Nothing is
// rolled back: if the second creation fails, the first table stays, and the next preview lists
// only the remaining one. Existing tables are not altered.
std::expected<Json, std::string> apply_collaboration_setup(db::Pool& pool, const CliLocator& locate,
                                                           const std::string& installation_id,
                                                           const std::string& base_token,
                                                           const std::string& fingerprint) {
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto start = start_project(pool, locate, installation_id, account->account_fingerprint, base_token);
    if (!start) return std::unexpected(start.error());
    auto first = inspect_collaboration_tables(start->feishu, start->connection, start->config);
    if (!first) return std::unexpected(first.error());
    // Ties the later calls to the user seen by the first inspection, so creation and verification
    // run under that identity.
    const FeishuCliContext scoped = with_feishu_scope(
        start->feishu, FeishuPrincipal{first->user.account_fingerprint, first->user.open_id, first->user.user_name});
    // Compared with a new inspection, not with a stored preview. Any change in account, structure,
    // names or planned actions stops the run before a table is created.
    if (first->fingerprint != fingerprint) return remote_failure("飞书表结构或当前用户已变化，请重新查看配置预览。");
    if (!first->compatible) return remote_failure("现有协作表字段不兼容，请库维护者在原库核对；没有修改现有表。");
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    // With no actions the loop is skipped, and the call only verifies the tables and returns a
    // preview.
    for (const auto& action : first->actions) {
        if (auto same = require_confirming_feishu_user(scoped, first->user); !same) return std::unexpected(same.error());
        FeishuQuery list = FeishuQuery::of(FeishuQuery::Kind::ListTables);
        list.base_token = first->base_token;
        // The name is looked up again right before creation, as someone else may have added the
        // table. If it turned up, the run stops instead of adopting a table that was not part of
        // the confirmed preview.
        auto answer = query(scoped, folder->path(), list, false);
        if (!answer) return std::unexpected(answer.error());
        auto tables = collaboration_table_list(*answer);
        if (!tables) return std::unexpected(tables.error());
        auto existing = find_table_by_name(*tables, action.table_name);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) return remote_failure("协作表已由其他操作创建，请重新核对预览；没有覆盖原表。");
        std::string fields_json;
        try {
            Json fields = Json::array();
            for (const Json& f : action.fields) fields.push_back(f);
            // Strict as in write_payload_file: invalid UTF-8 throws, and the run stops before the
            // create request is sent.
            fields_json = fields.dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (...) {
            return remote_failure("无法准备表结构。");
        }
        FeishuOperation create;
        create.kind = FeishuOperation::Kind::CreateTable;
        create.base_token = first->base_token;
        create.name = action.table_name;
        create.fields_json = std::move(fields_json);
        auto made = execute_feishu_write(scoped, folder->path(), create);
        // No result does not prove that nothing was created. The message therefore asks for a new
        // preview instead of a repeat, which could leave two tables of one name that
        // find_table_by_name then refuses.
        if (!made.result) return remote_failure("创建协作表结果尚未核实，请重新预览回查；不要直接重复创建。");
        if (auto message = answer_message(*made.result)) return remote_failure(std::move(*message));
        if (auto same = require_confirming_feishu_user(scoped, first->user); !same) return std::unexpected(same.error());
    }
    // Success is judged by what the Base now contains, not by the answers to the create calls.
    auto second = inspect_collaboration_tables(scoped, start->connection, start->config);
    if (!second) return std::unexpected(second.error());
    auto binding = require_collaboration_ready(*second);
    if (!binding) return std::unexpected(binding.error());
    // Compares the second inspection with the first, so tables seen under another user or in
    // another Base do not count as the result of this run.
    if (binding->user.account_fingerprint != first->user.account_fingerprint ||
        binding->base_token != first->base_token)
        return remote_failure("创建后用户或来源发生变化，结果待核对。");
    if (auto same = require_current_project_table(pool, installation_id, account->account_fingerprint, base_token,
                                                  start->connection, start->config);
        !same)
        return std::unexpected(same.error());
    // The returned preview carries a new fingerprint. If two tables were planned before, the
    // actions are now empty and both tables are part of the hash, so the fingerprint the caller
    // sent no longer fits.
    auto after = preview_collaboration_setup(start->feishu, start->connection, start->config);
    if (!after) return std::unexpected(after.error());
    return setup_preview_json(*after);
}

}  // namespace qm::bankruptcy
