/*
 * Reads the project, task, management-item and submission tables of one Feishu Base as a single
 * result, and lets callers who wait for the same read share it. read_collaboration_source picks a
 * slot by account, user, connection and configuration, and one caller at a time runs
 * load_collaboration_source for it. The load finds the tables, checks their fields and then
 * fetches the records of all four in parallel. At the end it confirms that the user is still the
 * same. If a source change was signalled meanwhile, it compares the tables and fields once more
 * before the records are handed out.
 */
#include "projects/bankruptcy/collab_tables/collab_source.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "projects/bankruptcy/collab_tables/collab_records.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/core/json_text.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Logs the message and wraps what the logger returns as a failure. Callers in this file pass such
// an error on with a plain std::unexpected, so it is not logged again on the way up.
std::unexpected<std::string> remote_failure(std::string message) {
    return std::unexpected(log_bankruptcy_remote_error(std::move(message)));
}

// ---- registry ----------------------------------------------------------------------------------

struct ReadSlot {
    std::mutex run;    // one read of the key at a time
    std::mutex inner;  // generation and result
    std::uint64_t generation = 0;
    // Empty until the first load has finished. Failures are kept as well, so those who waited for
    // a failed load get its error.
    std::optional<std::expected<CollaborationSourceRead, std::string>> last;
    // Counts the callers running or waiting on the slot; a slot is dropped from the registry only
    // at zero.
    std::size_t holders = 0;  // under the registry lock
};

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ReadSlot>> slots;
};

// Allocated once and never destroyed, so a thread still reading while the program ends does not
// meet a destroyed mutex or map.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// ---- the read generation guard -----------------------------------------------------------------

// A change of the Base's sources signalled while a read runs: its generation
// moved, or the registration is gone (the account's read state was reset).
struct ReadGuard {
    std::string key, base_token;
    std::uint64_t generation = 0;
    // Has to run before the first query it is meant to cover: a change signalled earlier than the
    // registration cannot be noticed by changed().
    static ReadGuard start(const FeishuCliContext& context, const std::string& base_link) {
        ReadGuard g{account_key(context), base_token_from_url(base_link).value_or("")};
        g.generation = register_base_read_generation(g.key, g.base_token);
        return g;
    }
    // A missing registration is an empty optional and therefore unequal to any number. With
    // generation 4 registered, both 5 and "none" count as changed, and only 4 does not.
    bool changed() const { return base_read_generation(key, base_token) != std::optional<std::uint64_t>(generation); }
};

struct BaseTables {
    std::string base_token, base_url, project_table_id, task_table_id;
    Json tables;
};

// Besides a failed call, an answer that carries a text message and none of the expected keys is a
// failure: {"message":"x"} becomes the error x, while {"message":"x","items":[]} is passed on as
// data. Without this, the message would surface later as an unreadable structure.
std::expected<Json, std::string> query(const FeishuCliContext& context, const std::filesystem::path& folder,
                                       const FeishuQuery& q) {
    auto answer = run_feishu_query_cached(q, context, folder);
    if (!answer) return std::unexpected(answer.error().text());
    if (answer->is_object() && answer->contains("message") && (*answer)["message"].is_string() &&
        !answer->contains("tables") && !answer->contains("fields") && !answer->contains("items") &&
        !answer->contains("base_token"))
        return std::unexpected((*answer)["message"].get<std::string>());
    return std::move(*answer);
}

std::expected<BaseTables, std::string> resolve_project_base_tables(const FeishuCliContext& context,
                                                                   const Connection& connection,
                                                                   const std::filesystem::path& folder) {
    BaseTables out;
    FeishuQuery resolve = FeishuQuery::of(FeishuQuery::Kind::ResolveLink);
    resolve.link = connection.base_url;
    auto resolved = query(context, folder, resolve);
    if (!resolved) return std::unexpected(resolved.error());
    const auto token = json_text_at(*resolved, "/base_token");
    // The token goes into the rebuilt link and into later queries, so one that is missing or
    // malformed ends the read here.
    if (!token || !is_valid_feishu_id(*token)) return remote_failure("链接没有解析为多维表格。");
    out.base_token = *token;
    auto link = parse_feishu_base_link(connection.base_url);
    if (!link) return std::unexpected(link.error().text());
    // Different links to one Base are brought to a single form: query and fragment go, and the
    // path becomes /base/ plus the token. The changed-source check compares this text, and the
    // digest includes it.
    link->query.reset();
    link->fragment.reset();
    link->path = "/base/" + out.base_token;
    out.base_url = link->text();
    FeishuQuery list = FeishuQuery::of(FeishuQuery::Kind::ListTables);
    list.base_token = out.base_token;
    auto answer = query(context, folder, list);
    if (!answer) return std::unexpected(answer.error());
    auto tables = collaboration_table_list(*answer);
    if (!tables) return remote_failure(tables.error());
    out.tables = std::move(*tables);
    // Projects and tasks are looked up by the names in the connection. The lookup has three
    // results: an error, no table of that name, or an id. For these two tables the second is a
    // failure too, since nothing can be read without them.
    for (auto [kind, target, missing] :
         {std::tuple{TableKind::Projects, &out.project_table_id, "未找到唯一可读项目表。"},
          std::tuple{TableKind::Tasks, &out.task_table_id, "未找到唯一可读任务表。"}}) {
        const auto name = connection.table_names.find(kind);
        auto id = find_table_by_name(out.tables, name == connection.table_names.end() ? std::string() : name->second);
        if (!id) return std::unexpected(id.error());
        if (!*id) return remote_failure(missing);
        *target = **id;
    }
    return out;
}

// Asks again who the current user is, in a folder of its own, and compares both the account
// fingerprint and the open id with those from the start. It is called after the reads, so records
// fetched across a change of user are not handed out under the first one.
std::expected<void, std::string> require_same_reading_user(const FeishuCliContext& context,
                                                           const CurrentFeishuUser& user) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto now = resolve_current_feishu_user(folder->path(), context, true, false);
    if (!now) return std::unexpected(now.error().text());
    if (now->account_fingerprint != user.account_fingerprint || now->open_id != user.open_id)
        return remote_failure("飞书用户已变化，请刷新后重新读取。");
    return {};
}

// The four field lists, all at once; the first failure in table order.
std::expected<std::vector<Json>, std::string> read_collaboration_field_lists(const FeishuCliContext& context,
                                                                             const std::string& base_token,
                                                                             const std::vector<std::string>& ids) {
    std::vector<std::future<std::expected<Json, std::string>>> runs;
    // Each task has its own read folder, because they run at the same time. `context` and
    // `base_token` are captured by reference, which holds because every future is waited for
    // before the function returns; the id is copied.
    for (const std::string& id : ids)
        runs.push_back(std::async(std::launch::async, [&context, &base_token, id]() -> std::expected<Json, std::string> {
            auto folder = create_protected_read_dir();
            if (!folder) return std::unexpected(folder.error());
            FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
            q.base_token = base_token;
            q.table_id = id;
            return query(context, folder->path(), q);
        }));
    // All answers are collected before any is examined. The error reported then depends on the
    // order of the tables and not on which thread finished first.
    std::vector<std::expected<Json, std::string>> answers;
    for (auto& r : runs) answers.push_back(r.get());
    std::vector<Json> out;
    for (auto& a : answers) {
        if (!a) return std::unexpected(a.error());
        out.push_back(std::move(*a));
    }
    return out;
}

// Gives the suffix for an error text, for example （缺少字段：A、B） for two missing fields, and nothing
// when none is missing.
std::string missing_fields_text(const SourceTableRead& t) {
    if (t.missing_fields.empty()) return {};
    std::string joined;
    for (const auto& f : t.missing_fields) joined += (joined.empty() ? "" : "、") + f;
    return "（缺少字段：" + joined + "）";
}

// The order of the steps matters: the user and the guard come before the tables, the field checks
// before any records, and the second user check after the last record. The change check comes
// last, so that it covers everything before it.
std::expected<CollaborationSourceRead, std::string> load_collaboration_source(const FeishuCliContext& base_context,
                                                                              const Connection& raw_connection,
                                                                              const CollaborationConfig& raw_config) {
    const FeishuCliContext context = paced_cli_context(base_context);
    auto connection = validate_bankruptcy_source_bindings(raw_connection);
    if (!connection) return std::unexpected(connection.error());
    auto config = normalize_collaboration_config(raw_config, raw_connection);
    if (!config) return std::unexpected(config.error());
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto user = resolve_current_feishu_user(folder->path(), context, true, false);
    if (!user) return std::unexpected(user.error().text());
    // Started before the tables are looked up, so a change signalled from here on is seen at the
    // end.
    const ReadGuard guard = ReadGuard::start(context, connection->base_url);

    auto found = resolve_project_base_tables(context, *connection, folder->path());
    if (!found) return std::unexpected(found.error());
    auto management_id = find_table_by_name(found->tables, config->management_table_name);
    if (!management_id) return std::unexpected(management_id.error());
    auto submissions_id = find_table_by_name(found->tables, config->submissions_table_name);
    if (!submissions_id) return std::unexpected(submissions_id.error());
    CollaborationSourceRead out;
    out.user = *user;
    // A Base without one of the two collaboration tables is not an error: the result names the
    // user and leaves `collaboration` empty. The user is still checked again, because the result
    // carries that identity.
    if (!*management_id || !*submissions_id) {
        if (auto same = require_same_reading_user(context, *user); !same) return std::unexpected(same.error());
        return out;
    }
    // The order is relied on further down: index 0 is projects, 1 tasks, 2 management items and 3
    // submissions, in `lists`, in `maps` and in the later comparison.
    const std::vector<std::string> ids = {found->project_table_id, found->task_table_id, **management_id,
                                          **submissions_id};
    // If, say, both collaboration tables were configured with the same name, the set would hold
    // three ids and one table would be read in two roles.
    if (std::set<std::string>(ids.begin(), ids.end()).size() != 4)
        return remote_failure("项目、任务与协作表标识重复，无法核实读取范围。");
    auto lists = read_collaboration_field_lists(context, found->base_token, ids);
    if (!lists) return std::unexpected(lists.error());
    // The complete field definitions by id, kept to be compared with a second listing if a change
    // is signalled during the read.
    std::vector<std::map<std::string, Json>> maps;
    for (const Json& l : *lists) {
        auto m = parse_feishu_field_map(l);
        if (!m) return std::unexpected(m.error());
        maps.push_back(std::move(*m));
    }
    // Parsed only to refuse a project table whose fields cannot be read; the result is not used
    // further.
    if (auto project_fields = parse_feishu_table_fields((*lists)[0]); !project_fields)
        return std::unexpected(project_fields.error().text());
    auto task_fields = parse_feishu_table_fields((*lists)[1]);
    if (!task_fields) return std::unexpected(task_fields.error().text());
    bool genuine = false;
    // Name, type and target must all fit. A text column called 所属项目, or a link to some other
    // table, cannot prove which project a task belongs to.
    for (const FeishuTableField& f : *task_fields)
        genuine = genuine || (f.name == "所属项目" && f.type == "link" && f.link_table == found->project_table_id);
    if (!genuine) return remote_failure("任务所属项目字段不是指向当前项目表的真实关联。");
    auto management = parse_feishu_write_fields(**management_id, config->management_table_name, (*lists)[2]);
    if (!management) return remote_failure(management.error());
    auto submissions = parse_feishu_write_fields(**submissions_id, config->submissions_table_name, (*lists)[3]);
    if (!submissions) return remote_failure(submissions.error());
    // The check returns the list of problems, so an empty list means compatible. Both tables must
    // pass before a record of either is read.
    if (!check_table_compatibility(*management, field_requirements(management_item_field_specs(
                                                    found->project_table_id, found->task_table_id)))
             .empty() ||
        !check_table_compatibility(*submissions, field_requirements(submission_field_specs(found->task_table_id))).empty())
        return remote_failure("协作表字段不兼容，请查看配置预览中的缺项。");
    auto fingerprint = collaboration_fingerprint(user->account_fingerprint, {}, found->base_token, *config,
                                                 found->project_table_id, *management, *submissions,
                                                 found->task_table_id);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    CollaborationRecords records;
    // Filled in before the reads start, since two of the tasks below use this binding by
    // reference. `records` must not be moved until their futures have been collected.
    records.binding = CollaborationBinding{*user,         found->base_token, found->base_url, found->project_table_id,
                                           found->task_table_id, *management,  *submissions,    *fingerprint};

    // The four tables are read at once. The tasks refer to locals of this function; that holds
    // because all four futures are collected before the next return, and a future from std::async
    // waits for its task when destroyed.
    auto projects = std::async(std::launch::async, [&] {
        return read_source_table(context, *connection, found->tables, found->base_token, TableKind::Projects, false);
    });
    auto tasks = std::async(std::launch::async, [&] {
        return read_source_table(context, *connection, found->tables, found->base_token, TableKind::Tasks, false);
    });
    auto items = std::async(std::launch::async, [&] {
        return read_collaboration_source_records(context, records.binding, records.binding.management, folder->path());
    });
    // Uses its own folder because the management read is working in `folder` at the same time.
    auto submitted = std::async(std::launch::async, [&]() -> std::expected<std::vector<Json>, std::string> {
        auto own = create_protected_read_dir();
        if (!own) return std::unexpected(own.error());
        return read_collaboration_source_records(context, records.binding, records.binding.submissions, own->path());
    });
    SourceTableRead project_read = projects.get(), task_read = tasks.get();
    auto item_read = items.get();
    auto submission_read = submitted.get();
    // An empty table is a complete answer. In any other state rows may be missing, and a partial
    // list would look like deleted projects or tasks.
    for (const SourceTableRead* t : {&project_read, &task_read})
        if (t->status != ReadStatus::Ready && t->status != ReadStatus::Empty)
            return remote_failure("「" + t->table_name + "」未完整读取，请核对读取权限与表结构后刷新。" +
                                  missing_fields_text(*t));
    if (!item_read) return std::unexpected(item_read.error());
    if (!submission_read) return std::unexpected(submission_read.error());
    // Adds up the compact JSON text of the project and task records; a total equal to the cap
    // still passes. The records of the two collaboration tables are not part of this sum.
    std::uint64_t bytes = 0;
    for (const SourceTableRead* t : {&project_read, &task_read})
        for (const Json& r : t->records) bytes += r.dump().size();
    if (bytes > kCollabSourceCap) return remote_failure("来源数据超过单次安全大小，本次结果未展示。");
    if (auto same = require_same_reading_user(context, *user); !same) return std::unexpected(same.error());

    // A signalled change does not discard the read at once, as it may not concern these tables.
    // The Base, the four table ids and the field definitions are looked up again; if all are as
    // before, the records already read are kept.
    if (guard.changed()) {
        // A fresh guard covers the second look itself. There is no third: another change during it
        // ends the read with a failure.
        const ReadGuard again = ReadGuard::start(context, connection->base_url);
        const std::string scope_changed = "读取期间飞书来源或数据表范围已变化，请重新刷新。";
        auto now = resolve_project_base_tables(context, *connection, folder->path());
        if (!now) return std::unexpected(now.error());
        if (now->base_token != found->base_token || now->base_url != found->base_url ||
            now->project_table_id != found->project_table_id || now->task_table_id != found->task_table_id)
            return remote_failure(scope_changed);
        auto m = find_table_by_name(now->tables, config->management_table_name);
        if (!m) return std::unexpected(m.error());
        auto s = find_table_by_name(now->tables, config->submissions_table_name);
        if (!s) return std::unexpected(s.error());
        // Both sides are optionals, so a table that has vanished differs from the earlier id just
        // as a replaced one does.
        if (*m != *management_id || *s != *submissions_id) return remote_failure(scope_changed);
        auto relisted = read_collaboration_field_lists(context, found->base_token, ids);
        if (!relisted) return std::unexpected(relisted.error());
        for (std::size_t i = 0; i < 4; ++i) {
            auto map = parse_feishu_field_map((*relisted)[i]);
            if (!map) return std::unexpected(map.error());
            // Compares the whole definition of each field, so an added field, a new name or a
            // changed option is enough to refuse.
            if (*map != maps[i]) return remote_failure("读取期间飞书表字段结构已变化，请重新刷新。");
        }
        if (auto same = require_same_reading_user(context, *user); !same) return std::unexpected(same.error());
        if (again.changed()) return remote_failure("重新核对期间飞书来源再次变化，请重新刷新。");
    }
    records.management_items = std::move(*item_read);
    records.submissions = std::move(*submission_read);
    records.source.account_fingerprint = user->account_fingerprint;
    records.source.base_url = found->base_url;
    records.source.tables = {std::move(project_read), std::move(task_read)};
    // Computed from the stored tables, because project_read and task_read were moved into them on
    // the line before.
    records.source.digest = source_read_digest(user->account_fingerprint, found->base_url, records.source.tables);
    out.collaboration = std::move(records);
    return out;
}

}  // namespace

// Accepts a bare array or an object with an array under "fields" or "items", in that order.
// "field_id" goes before "id", and if it is present but invalid the answer is refused without
// trying "id". A repeated id is refused too, since keeping one of the two definitions would hide a
// difference from the later comparison. An empty list gives an empty map.
std::expected<std::map<std::string, Json>, std::string> parse_feishu_field_map(const Json& answer) {
    const Json* fields = answer.is_array() ? &answer : nullptr;
    if (fields == nullptr && answer.is_object())
        for (const char* key : {"fields", "items"})
            if (answer.contains(key) && answer[key].is_array()) {
                fields = &answer[key];
                break;
            }
    if (fields == nullptr) return remote_failure("飞书 CLI 的表或字段结构无法识别。");
    std::map<std::string, Json> out;
    for (const Json& f : *fields) {
        const Json* id = f.is_object() && f.contains("field_id") ? &f["field_id"]
                         : f.is_object() && f.contains("id")     ? &f["id"]
                                                                 : nullptr;
        if (id == nullptr || !id->is_string() || !is_valid_feishu_id(id->get<std::string>()))
            return remote_failure("飞书字段标识无效。");
        if (!out.emplace(id->get<std::string>(), f).second) return remote_failure("飞书表存在重复字段标识，无法核实本次读取。");
    }
    return out;
}

// Sums the callers of all slots, those waiting included, under the registry lock that also guards
// `holders`.
std::size_t collaboration_source_readers() {
    Registry& r = registry();
    std::lock_guard held(r.mu);
    std::size_t n = 0;
    for (const auto& [key, slot] : r.slots) n += slot->holders;
    return n;
}

std::expected<CollaborationSourceRead, std::string> read_collaboration_source(const FeishuCliContext& context,
                                                                              const Connection& connection,
                                                                              const CollaborationConfig& config) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto user = resolve_current_feishu_user(folder->path(), context, false, false);
    if (!user) return std::unexpected(user.error().text());
    // The fingerprint of the user is part of the key, so callers share a read only when they are
    // the same user with the same connection and configuration.
    const std::string key = account_key(context) + ":" + user->account_fingerprint + ":" +
                            connection_to_json(connection) + ":" + collaboration_config_to_json(config);
    Registry& r = registry();
    std::shared_ptr<ReadSlot> slot;
    std::uint64_t noted = 0;
    {
        std::lock_guard held(r.mu);
        // With 64 slots present, those nobody holds are dropped before a new one is added. Slots
        // in use stay, so the map can grow beyond 64 while many reads run.
        if (r.slots.size() > 63)
            for (auto it = r.slots.begin(); it != r.slots.end();)
                it = it->second->holders == 0 ? r.slots.erase(it) : std::next(it);
        auto& s = r.slots[key];
        if (!s) s = std::make_shared<ReadSlot>();
        slot = s;
        ++slot->holders;
        std::lock_guard inner(slot->inner);
        // Noted before waiting for `run`; the comparison after the wait shows whether a load
        // finished in between.
        noted = slot->generation;
    }
    const auto release = [&] {
        std::lock_guard held(r.mu);
        --slot->holders;
    };
    // A placeholder that one of the two paths below replaces before it is returned.
    std::expected<CollaborationSourceRead, std::string> result = std::unexpected(std::string());
    {
        std::lock_guard running(slot->run);
        {
            std::lock_guard inner(slot->inner);
            // Say A and B both noted generation 3. A loads and raises it to 4; B then gets `run`,
            // sees 4 instead of 3 and takes A's result, be it data or an error. C, arriving later,
            // notes 4, finds it unchanged and loads afresh. A finished result thus serves only
            // those who were already waiting, and never acts as a lasting cache.
            if (slot->generation != noted && slot->last) {
                result = *slot->last;
                release();
                return result;
            }
        }
        result = load_collaboration_source(context, connection, config);
        // After a failure the cached sources of this Base are dropped, so the next attempt does
        // not build on answers from the failed one.
        if (!result)
            if (auto token = base_token_from_url(connection.base_url)) invalidate_bankruptcy_source_cache(*token);
        std::lock_guard inner(slot->inner);
        // The generation and the result change together under `inner`, so a waiting caller that
        // sees the new number also finds the result belonging to it.
        ++slot->generation;
        slot->last = result;
    }
    release();
    return result;
}

}  // namespace qm::bankruptcy
