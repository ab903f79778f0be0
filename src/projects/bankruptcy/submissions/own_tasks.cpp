/*
 * Creates one task record in a project's Feishu task table on behalf of the signed-in user, then
 * proves the write by reading the record back. create_own_task drives the flow: it settles
 * account, connection, membership and table schema, builds a field set keyed by column name, has
 * prepare_own_task_write vet it, sends it, and compares the record it reads back with the same
 * set. Account and connection are checked again after the write, because either can change while
 * the remote calls run. The command registered at the end decodes the input and runs this flow.
 */
#include "projects/bankruptcy/submissions/own_tasks.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "foundation/core/trim.h"
#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/own_task_checks.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_read.h"
#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/submissions/submission_journal.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/core/scalars.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

using Fail = std::unexpected<std::string>;

// Both helpers yield an unexpected string, so their result can be returned from any function here
// whose error type is std::string, whatever its value type.
Fail own(std::string message) { return Fail(own_task_error(std::move(message))); }
Fail remote(std::string message) { return Fail(log_bankruptcy_remote_error(std::move(message))); }

// An empty string counts as blank too, and so does one made only of ideographic spaces, which an
// ASCII-only trim would let through.
bool blank(std::u32string_view s) { return core::trim(s, core::is_ascii_whitespace_or_ideographic_space).empty(); }

// Length is counted in Unicode scalars, not bytes, so 200 Chinese characters pass although they
// take 600 bytes in UTF-8. Control characters are refused in both ranges, below 0x20 and from 0x7F
// to 0x9F, which also rules out line breaks and tabs in a title.
bool valid_title(const std::string& title) {
    const std::u32string s = core::to_scalars(title);
    if (s.size() > 200 || blank(s)) return false;
    return std::none_of(s.begin(), s.end(), [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// The planned date column may go by either of two names. unique becomes true when exactly one of
// them exists; with both or neither it is false and the returned name must not be used, so callers
// have to test the flag first.
const char* planned_field_name(const FeishuWriteTable& schema, bool& unique) {
    const bool day = schema.fields.contains("计划完成日期"), date = schema.fields.contains("计划完成日");
    unique = day != date;
    return day ? "计划完成日期" : "计划完成日";
}

// The single "id" of a one-element person or link cell.
const Json* only_id(const Json& cell) {
    // Any other shape gives nullptr, including an empty cell or one with two people. The returned
    // pointer refers into the cell, so the cell must outlive it.
    if (!cell.is_array() || cell.size() != 1 || !cell[0].is_object() || !cell[0].contains("id")) return nullptr;
    return &cell[0]["id"];
}

// Both the open_id and the account fingerprint have to agree; a changed display name alone does
// not make it another user.
bool same_user(const CurrentFeishuUser& a, const CurrentFeishuUser& b) {
    return a.open_id == b.open_id && a.account_fingerprint == b.account_fingerprint;
}

// Resolves the account anew on each call, in a folder of its own, so that create_own_task can
// compare the result with the user it started with.
std::expected<CurrentFeishuUser, std::string> current_user(const FeishuCliContext& context) {
    auto folder = create_protected_read_dir();
    if (!folder) return Fail(folder.error());
    return resolve_current_feishu_user_text(folder->path(), context);
}

}  // namespace

// Accepts exactly YYYY-MM-DD and returns milliseconds since the Unix epoch for midnight UTC of
// that day. For example, 1970-01-02 is day 1 and gives 86400000.
std::expected<std::int64_t, std::string> parse_planned_completion_date(const std::string& text) {
    const auto invalid = [] { return own("计划完成日请使用有效的年-月-日。"); };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return invalid();
    // Checking each digit position first keeps signs and spaces away from std::stoi, which would
    // otherwise accept some of them or throw.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (text[i] < '0' || text[i] > '9') return invalid();
    const int y = std::stoi(text.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    // The digits can still name a day that does not exist: 2023-02-29 has the right shape but is
    // refused here, while 2024-02-29 passes.
    if (!date.ok()) return invalid();
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86'400'000;
}

// Turns the user's input into cells keyed by column name. The assignee comes from the resolved
// user, not from the input, so a caller cannot name someone else.
std::expected<Json, std::string> build_own_task_fields(const CreateOwnTaskInput& in, const FeishuWriteTable& schema,
                                                       const CurrentFeishuUser& user) {
    if (!is_valid_feishu_id(in.project_id) || !valid_title(in.title) ||
        (in.note && core::to_scalars(*in.note).size() > 10'000) || in.expected_account_fingerprint.empty())
        return own("请核对项目、任务名称、备注和当前飞书账号。");
    Json fields = Json::object();
    fields["任务名称"] = in.title;
    fields["所属项目"] = Json::array({{{"id", in.project_id}}});
    fields["经办人"] = Json::array({{{"id", user.open_id}}});
    // The date column is looked up only when a date was given, so a table without a usable one
    // still accepts tasks that have no planned date.
    if (in.planned_date) {
        bool unique = false;
        const char* name = planned_field_name(schema, unique);
        if (!unique) return own("计划完成日列未配置或不唯一，未新建任务。");
        auto ms = parse_planned_completion_date(*in.planned_date);
        if (!ms) return Fail(ms.error());
        fields[name] = *ms;
    }
    // An absent note adds no key at all, so the column need not exist. A given note requires a
    // text column, otherwise the whole creation is refused rather than the note being dropped.
    if (in.note) {
        const auto note = schema.fields.find("备注");
        if (note == schema.fields.end() || note->second.field_type != "text")
            return own("备注列未配置或类型不正确，未新建任务。");
        fields["备注"] = *in.note;
    }
    return fields;
}

// Checks the finished field set independently of how it was built, before it becomes a payload. A
// caller that assembles fields some other way is held to the same ownership and project rules.
std::expected<Json, std::string> prepare_own_task_write(const FeishuWriteTable& schema, const Json& fields,
                                                        const std::string& project_table_id,
                                                        const std::string& project_record_id,
                                                        const CurrentFeishuUser& user) {
    // A missing column yields null, which then fails the comparisons below instead of indexing a
    // const object with an absent key.
    const auto cell = [&](const char* name) { return fields.contains(name) ? fields[name] : Json(); };
    const Json title = cell("任务名称");
    // The link and assignee cells are compared whole, so a second person or an extra key next to
    // the id is refused, not just a wrong id.
    if (user.open_id.empty() || cell("所属项目") != Json::array({{{"id", project_record_id}}}) ||
        cell("经办人") != Json::array({{{"id", user.open_id}}}) || !title.is_string() ||
        blank(core::to_scalars(title.get<std::string>())) || core::to_scalars(title.get<std::string>()).size() > 200)
        return remote("自建任务必须属于本项目，且只能将本人设为经办人。");
    // Each name must exist in the schema with the type its role needs. fits starts out false, so a
    // name outside the branches below is rejected, and the project link must also point at this
    // very project table.
    for (const auto& [name, value] : fields.items()) {
        const auto field = schema.fields.find(name);
        if (field == schema.fields.end()) return remote("自建任务字段尚未配置。");
        const std::string& type = field->second.field_type;
        bool fits = false;
        if (name == "经办人") fits = type == "user";
        else if (name == "所属项目") fits = type == "link" && field->second.link_table == project_table_id;
        else if (name == "计划完成日" || name == "计划完成日期") fits = type == "datetime";
        else if (name == "任务名称" || name == "备注") fits = type == "text" && value.is_string();
        if (!fits) return remote("自建任务字段类型或关联目标不匹配。");
    }
    if (fields.contains("计划完成日期") && fields.contains("计划完成日"))
        return remote("计划完成日字段不唯一，请核对表结构。");
    return validate_write_fields(schema, fields, {"任务名称", "所属项目", "经办人", "计划完成日期", "计划完成日", "备注"});
}

// Compares only the columns that were written; extra columns in the record are ignored. Links and
// people are matched by id alone, since a cell read back may carry more than the id.
bool own_task_readback_matches(const Json& record, const Json& fields) {
    if (!record.is_object()) return false;
    for (const auto& [name, written] : fields.items()) {
        const Json* got = record.contains(name) ? &record[name] : nullptr;
        if (name == "经办人" || name == "所属项目") {
            if (got == nullptr) return false;
            const Json* a = only_id(*got);
            const Json* b = only_id(written);
            if (a == nullptr || b == nullptr || *a != *b) return false;
        } else if (name == "计划完成日" || name == "计划完成日期") {
            if (got == nullptr) return false;
            // Both sides go through the same conversion to an instant, so a number written and
            // another notation read back can still match. A written value that cannot be converted
            // never matches.
            const auto a = cell_instant_millis(written);
            if (!a || a != cell_instant_millis(*got)) return false;
        } else if (got == nullptr) {
            if (written != "") return false;
        } else if (*got != written) {
            return false;
        }
    }
    return true;
}

std::expected<CreateOwnTaskResult, std::string> create_own_task(db::Pool& pool, const CliLocator& locate,
                                                                const std::string& installation_id,
                                                                const CreateOwnTaskInput& in) {
    if (!is_valid_feishu_id(in.project_id)) return own("项目标识无效。");
    auto context = locate();
    if (!context) return Fail(context.error());
    auto folder = create_protected_read_dir();
    if (!folder) return own("无法准备账号核对。");
    auto user = resolve_current_feishu_user_text(folder->path(), *context);
    if (!user) return Fail(user.error());
    // The caller states which account it expects. If the signed-in account has changed since then,
    // nothing is created under the new one.
    if (user->account_fingerprint != in.expected_account_fingerprint || user->open_id.empty())
        return own("飞书账号已变化，请刷新后重新新建任务。");
    const std::string& fp = user->account_fingerprint;
    bind_read_cache_account(pool, installation_id, fp);
    auto joined = require_joined(pool, installation_id, fp, in.base_token);
    if (!joined) return Fail(joined.error());
    auto source = read_feishu_source_for_current_user(*context, *joined);
    if (!source) return own("无法核对项目和任务来源，未新建任务。");
    if (source->account_fingerprint != fp) return own("飞书账号已变化，未新建任务。");
    // Membership is checked against the source just read, before any schema work, so a user who
    // fails it causes no write.
    if (auto member = check_own_task_creator_membership(*source, in.project_id, user->open_id); !member)
        return Fail(member.error());
    auto tasks = find_unique_base_table(*source, TableKind::Tasks);
    if (!tasks) return Fail(tasks.error());
    auto projects = find_unique_base_table(*source, TableKind::Projects);
    if (!projects) return Fail(projects.error());
    // The table ids are copied because they are used for the payload, the scope and the readback
    // checks further on.
    const std::string task_table = (*tasks)->table_id, project_table = (*projects)->table_id;
    const auto token = base_token_from_url(source->base_url);
    if (!token) return own("项目库来源无效，未新建任务。");
    const auto task_name = joined->table_names.find(TableKind::Tasks);
    if (task_name == joined->table_names.end()) return own("任务表名称未配置，未新建任务。");
    auto listed = read_table_field_list(*context, folder->path(), *token, task_table);
    if (!listed) return own("任务表字段暂时无法核对，未新建任务。");
    auto schema = parse_feishu_write_fields(task_table, task_name->second, *listed);
    if (!schema) return Fail(schema.error());
    auto fields = build_own_task_fields(in, *schema, *user);
    if (!fields) return Fail(fields.error());
    auto by_id = prepare_own_task_write(*schema, *fields, project_table, in.project_id, *user);
    if (!by_id) return Fail(by_id.error());
    // The scope ties the coming calls to this account, table, project, user and schema. The
    // connection is copied, not moved, because joined is compared again at the end.
    OwnTaskWriteScope scope;
    scope.account_fingerprint = fp;
    scope.base_token = *token;
    scope.task_table_id = task_table;
    scope.connection = *joined;
    scope.project_record_id = in.project_id;
    scope.open_id = user->open_id;
    scope.schema = *schema;
    const FeishuCliContext scoped =
        with_feishu_scope(bind_write_scope(*context, pool, installation_id, std::move(scope)),
                          FeishuPrincipal{fp, user->open_id, user->user_name});
    // Cached reads are dropped both before and after the write, so data cached earlier or while
    // the write was running does not outlive it.
    invalidate_bankruptcy_read_cache(pool, installation_id, *token);

    // The write runs in a lambda called at once, so that each of its returns, success or failure,
    // passes through the cache invalidation that follows before the outcome is examined.
    const auto created = [&]() -> std::expected<std::string, std::string> {
        auto write_folder = create_protected_read_dir();
        if (!write_folder) return remote("无法准备受保护的任务载荷。");
        auto payload = write_payload_file(write_folder->path(), Json{{"create_records", Json::array({*by_id})}});
        if (!payload) return Fail(payload.error());
        FeishuOperation op;
        op.kind = FeishuOperation::Kind::CreateBoundRecords;
        op.base_token = *token;
        op.table_id = task_table;
        op.json = *payload;
        auto run = execute_feishu_write(scoped, write_folder->path(), op);
        if (!run.result) {
            // Three kinds of failure are kept apart. A request that was not launched passes on its
            // own error; an ambiguous one may have created the task, so the message warns against
            // repeating it; the rest are reported as not written.
            if (!run.launched || run.result.error().phase == RequestPhase::NotLaunched)
                return Fail(run.result.error().text());
            if (run.result.error().phase == RequestPhase::Ambiguous)
                return remote("自建任务结果待核实，请刷新项目任务后核对，不要直接重复创建。");
            return remote("自建任务未写入，请核对项目成员和写入权限。");
        }
        const Json& answer = *run.result;
        // A missing or empty ignored_fields is fine. Any other value means the record may lack
        // some of the cells sent, so it is reported as unconfirmed.
        if (answer.is_object() && answer.contains("ignored_fields") &&
            !(answer["ignored_fields"].is_array() && answer["ignored_fields"].empty()))
            return remote("自建任务结果待核实，飞书忽略了部分字段，请刷新核对。");
        // One record was sent, so exactly one id must come back. Without it the readback would
        // have no record to ask for.
        if (!answer.is_object() || !answer.contains("record_id_list") || !answer["record_id_list"].is_array() ||
            answer["record_id_list"].size() != 1)
            return remote("自建任务结果待核实，创建回执缺少唯一记录标识。");
        const Json& id = answer["record_id_list"][0];
        if (!id.is_string() || !is_valid_feishu_id(id.get<std::string>()))
            return remote("自建任务结果待核实，创建回执的记录标识无效。");
        return id.get<std::string>();
    }();
    invalidate_bankruptcy_read_cache(pool, installation_id, *token);
    if (!created) return Fail(created.error());
    const std::string& record_id = *created;

    // The receipt has now named a record, so a failure from here on means unconfirmed, not
    // uncreated. Callers should not treat it as leave to create the task again.
    auto after = current_user(*context);
    if (!after) return own("自建任务结果待核实，暂时无法核对飞书账号。");
    if (!same_user(*after, *user)) return own("飞书账号已变化，自建任务结果待核实，请刷新任务后核对。");
    auto read_folder = create_protected_read_dir();
    if (!read_folder) return remote("自建任务结果待核实，无法准备回读。");
    FeishuOperation read;
    read.kind = FeishuOperation::Kind::ReadRecords;
    read.base_token = *token;
    read.table_id = task_table;
    read.record_id = record_id;
    read.output = "own-task.ndjson";
    // Requests just the columns that were written, by their schema ids, which is all the
    // comparison needs.
    for (const auto& [name, value] : fields->items()) {
        const auto field = schema->fields.find(name);
        if (field == schema->fields.end()) return remote("自建任务结果待核实，字段已变化。");
        read.field_ids.push_back(field->second.id);
    }
    auto run = execute_feishu_write(scoped, read_folder->path(), read);
    if (!run.result) {
        if (!run.launched) return Fail(run.result.error().text());
        return remote("自建任务结果待核实，暂时无法回读。");
    }
    // The command's own answer serves as the manifest unless a manifest file was written beside
    // the output, in which case the file takes precedence.
    Json manifest = *run.result;
    const auto manifest_path = read_folder->path() / "own-task.manifest.json";
    if (std::filesystem::exists(manifest_path)) {
        auto text = read_feishu_record_file(manifest_path);
        if (!text) return own("自建任务结果待核实，回读摘要不可读。");
        manifest = Json::parse(*text, nullptr, false);
        if (manifest.is_discarded()) return own("自建任务结果待核实，回读摘要无效。");
    }
    // The object test must come first, since value() throws on other types. A missing key becomes
    // null and fails its comparison, so has_more has to be present and false, not merely absent.
    if (!manifest.is_object() || manifest.value("base_token", Json()) != *token ||
        manifest.value("table_id", Json()) != task_table || manifest.value("has_more", Json()) != false ||
        !manifest.contains("records_count") || !manifest["records_count"].is_number() || manifest["records_count"] != 1)
        return own("自建任务结果待核实，回读记录范围不完整或不一致。");
    const Json columns = manifest.value("columns", Json::object());
    // The record is keyed by column name, so each name must still map to the field id that was
    // written. If a column was renamed and another took its name, the values would otherwise be
    // compared against the wrong column.
    for (const auto& [name, value] : fields->items()) {
        const Json entry = columns.is_object() ? columns.value(name, Json()) : Json();
        const Json id = entry.is_object() ? entry.value("field_id", Json()) : Json();
        const auto field = schema->fields.find(name);
        const bool fits = field != schema->fields.end() ? id == field->second.id : !id.is_string();
        if (!fits) return own("自建任务结果待核实，回读字段映射已变化。");
    }
    auto text = read_feishu_record_file(read_folder->path() / "own-task.ndjson");
    if (!text) return own("自建任务结果待核实，回读内容不可读。");
    std::vector<std::string> lines;
    std::istringstream split(*text);
    // Blank lines are skipped, so a trailing newline does not count as a second record.
    for (std::string line; std::getline(split, line);)
        if (!is_blank_ndjson_line(line)) lines.push_back(line);
    if (lines.empty()) return own("自建任务结果待核实，记录尚未读回。");
    const Json record = Json::parse(lines[0], nullptr, false);
    if (record.is_discarded()) return own("自建任务结果待核实，回读记录无法识别。");
    // Exactly one record with the id from the receipt is accepted; two lines fail even if the
    // first is the right one.
    if (lines.size() > 1 || !record.is_object() || record.value("record_id", Json()) != record_id)
        return own("自建任务结果待核实，回读不是所建的唯一任务。");
    // The account is resolved once more because it could have switched during the read, after the
    // check that preceded it.
    auto last = current_user(*context);
    if (!last) return own("自建任务结果待核实，暂时无法核对飞书账号。");
    if (!same_user(*last, *user) || !own_task_readback_matches(record, *fields))
        return own("自建任务结果待核实，回读账号、任务字段或经办人与本次写入不一致。");
    // The connection must still be joined and serialize to the same JSON as at the start;
    // otherwise the readback would vouch for a task under settings that no longer apply.
    auto again = require_joined(pool, installation_id, fp, in.base_token);
    if (!again) return own("自建任务结果待核实，回读期间项目连接已变化，请重新核对。");
    if (connection_to_json(*again) != connection_to_json(*joined))
        return own("自建任务结果待核实，回读期间项目连接已变化。");
    // Reached only after the readback, account and connection checks have all passed, so true is
    // never paired with an unconfirmed record.
    return CreateOwnTaskResult{record_id, true};
}

void register_own_task_commands(commands::CommandTable& table) {
    table.add_async("bankruptcy_create_own_task", [](commands::CommandCall& call) -> commands::CommandAnswer {
        // Input that cannot be decoded ends the command here, before the frame is entered.
        auto input = QM_TRY(call.arg<CreateOwnTaskInput>("input"));
        return submission_frame(call, "create_own_task",
                                [&](const db::V5Database& database,
                                    const std::string& installation) -> std::expected<Json, std::string> {
                                    auto created = create_own_task(database.pool(), default_cli_locator(),
                                                                   installation, input);
                                    if (!created) return Fail(created.error());
                                    return core::encode_json(*created);
                                });
    });
}

}  // namespace qm::bankruptcy
