/*
 * Builds a Feishu Base from the standard template, for a whole installation or for one project,
 * and reports its state. create_or_resume_scoped reserves a local row, has the Base created,
 * stores its token and link, runs table_step for each template key, then marker_step, and sets the
 * stage to "ready" last. The BaseTarget in memory and its stored row must stay equal: a step
 * changes the target, saves it with save_target and lets ensure_target_current compare the two.
 * When an answer is lost, local traces remain, and the next run looks at Feishu or asks the user
 * before anything is created again.
 */
#include "projects/bankruptcy/team_bases/team_base.h"

#include <chrono>

#include "foundation/feishu_base/cli_locate.h"
#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/sources/project_base_commands.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/feishu_base/standard_template.h"
#include "projects/bankruptcy/core/team_target.h"
#include "foundation/feishu_base/write_fields.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/trim.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Returned in two cases: the creation request ended without a clear answer, or a stored row still
// has no usable token or link. The second is how a later run meets the reservation left by the
// first.
constexpr std::string_view kRecoveryNeeded =
    "生成结果待核对。请在设置中选择「我已在飞书核对，没有生成成功，重新生成」或「粘贴已生成的表格链接」，预览确认后继续。";
constexpr std::string_view kChanged = "团队飞书表配置已变化，请重新打开后操作。";
constexpr std::string_view kViewWarning = "待审查视图未建成，可在飞书里手动建";

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// Splits a database error in two: the technical detail goes to the diagnostic log, while the
// caller gets the message meant for the user.
std::string db_failure(const std::string& detail, std::string_view message) {
    log("[bankruptcy] operation_failed op=standard_base.create_or_resume_scoped error_class=database detail=" + detail);
    return std::string(message);
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Takes its own connection for each statement, so two calls do not share a transaction. Where two
// writes depend on each other, the order of the calls has to keep the state recoverable.
template <class... Args>
db::DbResult<std::int64_t> run(db::Pool& pool, const std::string& sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return conn->get().execute(sql, args...);
}

// Turns template fields into the specs that check_table_compatibility takes. The keys link_table,
// multiple and options are copied just when they have the expected JSON type; otherwise the spec
// keeps its default.
std::vector<FeishuFieldSpec> specs_of(const std::vector<Json>& fields) {
    std::vector<FeishuFieldSpec> specs;
    for (const Json& f : fields) {
        FeishuFieldSpec s;
        s.name = f.value("name", "");
        s.field_type = f.value("type", "");
        if (auto it = f.find("link_table"); it != f.end() && it->is_string()) s.link_table = it->get<std::string>();
        if (auto it = f.find("multiple"); it != f.end() && it->is_boolean()) s.multiple = it->get<bool>();
        if (auto it = f.find("options"); it != f.end() && it->is_array())
            for (const Json& o : *it) s.options.push_back(o.value("name", ""));
        specs.push_back(std::move(s));
    }
    return specs;
}

// The table's live fields under `name`, and whether they fit the key's
// template fields.
std::expected<FeishuWriteTable, std::string> read_template_table(const FeishuCliContext& cli,
                                                                 const BaseTarget& target, const std::string& table_id,
                                                                 std::string_view key, bool& fits) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
    q.base_token = target.base_token;
    q.table_id = table_id;
    auto answer = run_feishu_query(q, cli, folder->path());
    if (!answer) return std::unexpected(answer.error().text());
    auto table = parse_feishu_write_fields(table_id, std::string(template_table_name(key)), *answer);
    if (!table) return std::unexpected(table.error());
    auto expected = template_fields(key, target.table_ids);
    if (!expected) return std::unexpected(expected.error());
    // A Base made by an earlier version names the id column as it did then.
    const std::string id_column = board_id_column(table->fields);
    // The expected id column is renamed to what the live table uses before the comparison. Without
    // this, a table with the earlier column name would count as not fitting and could not be
    // resumed.
    for (Json& f : *expected)
        if (f.value("name", "") == kBoardIdField) f["name"] = id_column;
    // An empty result means no incompatibility. The flag is set on this path alone, so callers
    // start it at false and check the returned error before they read it.
    fits = check_table_compatibility(*table, specs_of(*expected)).empty();
    return table;
}

// Ambiguous means the write may or may not have reached Feishu. Callers must not treat it as a
// failure that can simply be repeated: they keep their local trace or look at Feishu first.
bool is_unknown(const FeishuCliError& e) { return e.phase == RequestPhase::Ambiguous; }

// The review view of a submissions table made in this run; a failure only
// warns.
std::optional<std::string> create_review_view(const FeishuCliContext& cli, const BaseTarget& target) {
    // The return value is the warning itself, so nullopt stands for success and a text for
    // failure. Each early exit goes through this helper, so the log line and the text stay the
    // same.
    const auto warn = [] {
        log("[bankruptcy] review_view_create error_class=view_setup_failed");
        return std::optional<std::string>(std::string(kViewWarning));
    };
    auto id = target.table_ids.find("submissions");
    if (id == target.table_ids.end()) return warn();
    auto folder = create_protected_read_dir();
    if (!folder) return warn();
    // The view is configured in four requests, steps 0 to 3 in that order. The first one that
    // fails ends the loop; the table was already saved by table_step and stays in use.
    for (std::uint8_t step = 0; step < 4; ++step) {
        FeishuOperation o;
        o.kind = FeishuOperation::Kind::ConfigureReviewView;
        o.base_token = target.base_token;
        o.table_id = id->second;
        o.view_step = step;
        if (!execute_feishu_write(cli, folder->path(), o).result) return warn();
    }
    return std::nullopt;
}

// One template table: adopted by name when it fits, else made once.
std::expected<void, std::string> table_step(db::Pool& pool, const FeishuCliContext& cli, BaseTarget& target,
                                            std::string_view key, std::optional<std::string>& warning) {
    // Refuses to go on when the stored row, the Base's identity or the signed-in account no longer
    // matches the target, before tables are listed or made.
    if (auto ok = ensure_target_current(pool, target.installation_id, cli, target); !ok) return ok;
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListTables);
    q.base_token = target.base_token;
    auto answer = run_feishu_query_cached(q, cli, folder->path());
    if (!answer) return std::unexpected(answer.error().text());
    auto list = table_list_of(*answer);
    if (!list) return std::unexpected(list.error());
    auto fields = template_fields(key, target.table_ids);
    if (!fields) return std::unexpected(fields.error());
    const std::string name(template_table_name(key));
    // Collects all matching tables instead of stopping at the first, because two matches must lead
    // to a refusal rather than a guess.
    std::vector<const Json*> same;
    for (const Json& t : *list)
        if (is_template_table(key, t)) same.push_back(&t);
    // A recorded id binds the key to one table. If "submissions" is recorded as tblA and the match
    // is now tblB, the step stops; if no match is left, it stops too instead of creating a second
    // table. With no recorded id, a single match is adopted, which picks up a table whose creation
    // answer was lost in an earlier run.
    const auto recorded = target.table_ids.find(std::string(key));
    std::string table_id;
    bool created = false;
    if (same.size() > 1) return fail("团队飞书表中有重名数据表，请先在飞书核对；卷宗台不会改动或删除。");
    if (same.size() == 1) {
        auto id = table_id_of(*same.front());
        if (!id) return fail("飞书数据表标识无效。");
        if (recorded != target.table_ids.end() && recorded->second != *id)
            return fail("团队飞书表的表标识已变化，请先核对。");
        table_id = *id;
    } else {
        if (recorded != target.table_ids.end()) return fail("已生成的数据表找不到了，请先核对；卷宗台不会重新建表。");
        std::string payload;
        // Writing JSON text can throw, for instance on a string that is not valid UTF-8. It is
        // caught here, before the request is sent, and becomes an ordinary error.
        try {
            payload = Json(template_creation_fields(key, *fields)).dump();
        } catch (const std::exception& e) {
            // A writing error has no position in a text.
            log_json_failure("standard_base.claim_table", core::JsonError{e.what(), 0, 0, core::JsonErrorCategory::Data, {}});
            return fail("无法准备模板字段。");
        }
        FeishuOperation o;
        o.kind = FeishuOperation::Kind::CreateTable;
        o.base_token = target.base_token;
        o.name = name;
        o.fields_json = payload;
        auto receipt = execute_feishu_write(cli, folder->path(), o).result;
        if (!receipt) {
            // No id is recorded here. The next run lists the tables by name first and adopts the
            // new one if it did come into being.
            if (is_unknown(receipt.error())) return fail("建表结果待核对，请点继续生成；卷宗台会先检查同名表。");
            return std::unexpected(receipt.error().text());
        }
        // The id is looked for at the top level of the receipt first, then inside its "table"
        // object.
        auto id = table_id_of(*receipt);
        if (!id && receipt->is_object())
            if (auto inner = receipt->find("table"); inner != receipt->end()) id = table_id_of(*inner);
        if (!id) return fail("飞书建表回执缺少表标识，请点继续生成核对。");
        table_id = *id;
        created = true;
    }
    // Adopted and newly made tables are both read back from Feishu and checked. An id is recorded
    // after this check, so a table that does not fit never enters table_ids.
    bool fits = false;
    auto live = read_template_table(cli, target, table_id, key, fits);
    if (!live) return std::unexpected(live.error());
    if (!fits) return fail("已有同名表的字段不符合团队表模板，请先在飞书核对；卷宗台不会修改或删除。");
    // The id goes into memory, then into the row, and then the two are compared. Checking before
    // saving would fail, since the target would already differ from the stored row. Saving after
    // each table also lets an interrupted run resume with the ids it has.
    target.table_ids[std::string(key)] = table_id;
    if (auto ok = save_target(pool, target); !ok) return ok;
    if (auto ok = ensure_target_current(pool, target.installation_id, cli, target); !ok) return ok;
    // The review view is set up just for a table made in this run. For an adopted one its state is
    // not examined, so the user gets the warning to look at it by hand.
    if (key == "submissions") {
        if (!created) {
            warning = std::string(kViewWarning);
        } else if (auto warned = create_review_view(cli, target)) {
            warning = warned;
        }
    }
    return {};
}

// Makes sure the instructions table holds the template marker without writing it twice: look for
// it, record the intent, send the record, look again, and clear the intent once the marker is
// seen. The intent in the database tells a later run that a write may be under way.
std::expected<void, std::string> marker_step(db::Pool& pool, const FeishuCliContext& cli, const BaseTarget& target,
                                             const core::Clock& clock) {
    const std::string& inst = target.installation_id;
    if (auto ok = ensure_target_current(pool, inst, cli, target); !ok) return ok;
    auto found = marker_exists(cli, target);
    if (!found) return std::unexpected(found.error());
    // The marker is already there, perhaps from a run whose answer was lost, so any leftover
    // intent is cleared and nothing is written.
    if (*found) return mark_marker_intent(pool, target, false, clock);
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    const auto id = target.table_ids.find("instructions");
    if (id == target.table_ids.end()) return fail("说明表尚未生成。");
    // The flag is needed for the call but not examined afterwards: marker_exists has just refused
    // a table that does not fit. This second read supplies the field ids for the record.
    bool fits = false;
    auto table = read_template_table(cli, target, id->second, "instructions", fits);
    if (!table) return std::unexpected(table.error());
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    Json record = Json::object();
    const Json values = template_marker_fields(now_ms);
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Records are sent keyed by field id, not by column name, so each template name is looked
        // up among the live fields. The id field goes through board_id_column, because an older
        // Base may name that column differently.
        auto field = table->fields.find(it.key() == kBoardIdField ? board_id_column(table->fields) : it.key());
        if (field == table->fields.end()) return fail("团队飞书表说明字段已变化，请先核对。");
        record[field->second.id] = it.value();
    }
    // The intent must be stored before the request leaves. If the program stops in between, the
    // next run still finds a trace of the possible write; if storing it fails, nothing is sent.
    if (auto ok = mark_marker_intent(pool, target, true, clock); !ok) return ok;
    FeishuOperation o;
    o.kind = FeishuOperation::Kind::WriteRecords;
    o.base_token = target.base_token;
    o.table_id = id->second;
    o.json = Json{{"create_records", Json::array({record})}}.dump();
    auto sent = execute_feishu_write(cli, folder->path(), o).result;
    // A definite failure means the record was not written, so the intent is withdrawn and a later
    // run may try again. An ambiguous one falls through to the lookup below.
    if (!sent && !is_unknown(sent.error())) {
        if (auto cleared = mark_marker_intent(pool, target, false, clock); !cleared) return cleared;
        return std::unexpected(sent.error().text());
    }
    // Even a successful answer is not enough: the marker has to be found in the table before the
    // step counts as done.
    auto again = marker_exists(cli, target);
    if (!again) return std::unexpected(again.error());
    // The intent stays set on this path, since the record may still turn up. The text depends on
    // whether the write was confirmed or left open.
    if (!*again)
        return fail(sent ? "尚未核实模板标识。满 5 分钟后点继续生成，卷宗台会先完整回查。"
                         : "模板标识写入结果待核对。满 5 分钟后点继续生成，卷宗台会先完整回查再决定是否补写。");
    if (auto ok = mark_marker_intent(pool, target, false, clock); !ok) return ok;
    return ensure_target_current(pool, inst, cli, target);
}

}  // namespace

// Without a project the installation's team row is read locally, with no call through the CLI.
// With a project the lookup depends on the account signed in to the CLI.
std::expected<std::optional<BaseTarget>, std::string> load_scoped_target(db::Pool& pool,
                                                                         const std::string& installation_id,
                                                                         const std::optional<std::string>& project_id,
                                                                         const FeishuCliContext& cli) {
    if (!project_id) return load_target(pool, installation_id);
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    return load_project_bases_for_current_account(pool, cli, folder->path(), installation_id, *project_id);
}

std::expected<std::optional<BaseTarget>, std::string> load_scoped_target(db::Pool& pool,
                                                                         const std::string& installation_id,
                                                                         const std::optional<std::string>& project_id,
                                                                         const CliLocator& locate) {
    // Returns before locating the CLI, so the team target can be loaded even when no CLI is
    // available.
    if (!project_id) return load_target(pool, installation_id);
    auto cli = locate();
    if (!cli) return std::unexpected(cli.error());
    return load_scoped_target(pool, installation_id, project_id, *cli);
}

// Ties a CLI context to one account and, once known, one Base. While the token is still empty the
// scope carries none, which is the state in which the Base itself is created; the caller must bind
// again after the token is stored.
FeishuCliContext bind_cli_to_target(const FeishuCliContext& cli, db::Pool& pool, const std::string& installation_id,
                                    const BaseTarget& target) {
    std::optional<std::string> token;
    if (!target.base_token.empty()) token = target.base_token;
    if (target.project_id)
        return bind_write_scope(cli, pool, installation_id,
                                ProjectBaseWriteScope{target.account_fingerprint, *target.project_id, token});
    return bind_write_scope(cli, pool, installation_id, TeamBaseWriteScope{target.account_fingerprint, token});
}

std::expected<FeishuCliContext, std::string> scoped_cli_for_target(db::Pool& pool, const std::string& installation_id,
                                                                   const BaseTarget& target,
                                                                   const CliLocator& locate) {
    auto cli = locate();
    if (!cli) return std::unexpected(cli.error());
    return bind_cli_to_target(*cli, pool, installation_id, target);
}

std::expected<void, std::string> ensure_target_current(db::Pool& pool, const std::string& installation_id,
                                                       const FeishuCliContext& cli, const BaseTarget& target) {
    auto stored = load_scoped_target(pool, installation_id, target.project_id, cli);
    if (!stored) return std::unexpected(stored.error());
    // The whole target is compared, including stage and table ids, so the caller has to pass
    // exactly what was last saved. A change made elsewhere in the meantime ends the operation
    // here.
    if (!*stored || (*stored)->installation_id != installation_id || **stored != target) return fail(kChanged);
    // A reservation whose creation was never confirmed has an empty token and stops here with the
    // recovery text, which keeps a repeated call from creating a second Base.
    if (!is_valid_feishu_id(target.base_token) || target.base_url.empty()) return fail(kRecoveryNeeded);
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto who = current_account_fingerprint(folder->path(), cli);
    if (!who) return std::unexpected(who.error().text());
    if (*who != target.account_fingerprint) return fail("飞书账号已变化，请使用生成团队飞书表时的账号重新确认。");
    return {};
}

// Gives true for exactly one marker record with the right id and version, and false just when a
// complete answer holds no record. Anything doubtful is an error, because marker_step takes false
// as leave to write the marker.
std::expected<bool, std::string> marker_exists(const FeishuCliContext& cli, const BaseTarget& target) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    const auto id = target.table_ids.find("instructions");
    if (id == target.table_ids.end()) return fail("说明表尚未生成。");
    bool fits = false;
    auto table = read_template_table(cli, target, id->second, "instructions", fits);
    if (!table) return std::unexpected(table.error());
    if (!fits) return fail("团队飞书表说明字段已变化，请先核对。");
    const auto vu = table->fields.find(board_id_column(table->fields));
    if (vu == table->fields.end()) return fail("团队飞书表说明字段已变化，请先核对。");
    FeishuOperation o;
    o.kind = FeishuOperation::Kind::FindRecords;
    o.base_token = target.base_token;
    o.table_id = id->second;
    o.condition_field = vu->second.id;
    o.condition_value = std::string(kTemplateId);
    // All fields are requested, not just the id column, so that the column mapping of the answer
    // can be compared with the live fields below.
    for (const auto& [name, f] : table->fields) o.field_ids.push_back(f.id);
    o.output = "marker.ndjson";
    auto answer = execute_feishu_write(cli, folder->path(), o).result;
    if (!answer) return std::unexpected(answer.error().text());
    const auto records_path = folder->path() / "marker.ndjson";
    Json summary = *answer;
    const auto parse_logged = [](const std::string& bytes) -> std::optional<Json> {
        auto parsed = core::parse_json(bytes);
        if (!parsed) {
            log_json_failure("standard_base.marker_exists", parsed.error());
            return std::nullopt;
        }
        return std::move(*parsed);
    };
    // When the command left a summary file beside the records, it replaces the direct answer as
    // the source for the checks that follow.
    if (std::error_code ec; std::filesystem::exists(summary_file_of(records_path), ec)) {
        auto bytes = read_feishu_record_file(summary_file_of(records_path));
        if (!bytes) return std::unexpected(bytes.error().text());
        auto parsed = parse_logged(*bytes);
        if (!parsed) return fail("说明表分页摘要格式无效。");
        summary = std::move(*parsed);
    }
    const auto text_is = [&](const char* key, const std::string& want) {
        auto it = summary.find(key);
        return it != summary.end() && it->is_string() && it->get<std::string>() == want;
    };
    // The summary must name the same Base and table and state has_more as false. A missing
    // has_more becomes null, which differs from false, so an answer that does not say it is
    // complete is refused.
    if (!summary.is_object() || !text_is("base_token", target.base_token) || !text_is("table_id", id->second) ||
        summary.value("has_more", Json()) != Json(false))
        return fail("说明表查询不完整，不能确认模板状态。");
    const Json columns = summary.value("columns", Json());
    // Each column name must still lead to the field id read a moment ago. Otherwise a field
    // renamed between the two reads could put a value under the wrong name.
    for (const auto& [name, f] : table->fields) {
        const Json* column = columns.is_object() && columns.contains(name) ? &columns[name] : nullptr;
        if (column == nullptr || !column->is_object() || column->value("field_id", Json()) != Json(f.id))
            return fail("说明表字段映射已变化。");
    }
    std::vector<Json> records;
    if (std::error_code ec; std::filesystem::exists(records_path, ec)) {
        auto bytes = read_feishu_record_file(records_path);
        if (!bytes) return std::unexpected(bytes.error().text());
        std::size_t start = 0;
        // One JSON record per line, with or without a final line break. For "{}" and a line break,
        // 3 bytes, the first pass takes bytes 0 and 1, the second starts at 3, finds an empty
        // line, skips it and ends.
        while (start <= bytes->size()) {
            const auto end = bytes->find('\n', start);
            const std::string line = bytes->substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!core::is_blank(line, core::is_space_tab_or_newline)) {
                auto record = parse_logged(line);
                if (!record) return fail("说明表记录格式无效。");
                records.push_back(std::move(*record));
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    } else {
        // With no records file, the reader is still called so that its error can be passed on. If
        // it reports none, the list stays empty and the count below must be 0.
        auto bytes = read_feishu_record_file(records_path);
        if (!bytes) return std::unexpected(bytes.error().text());
    }
    // The declared count must match the lines read: 0 with no line means no marker, 1 with one
    // line goes on to the value check, and 1 with no line is refused as incomplete. The sign is
    // tested before the unsigned comparison, where a negative number would turn into a huge one.
    const Json count = summary.value("records_count", Json());
    if (!count.is_number_integer() || count.get<std::int64_t>() < 0 ||
        count.get<std::uint64_t>() != records.size() || records.size() > 1)
        return fail("说明表模板标识不唯一，请先核对。");
    if (records.empty()) return false;
    const Json& r = records.front();
    // The version is compared as text, since the table holds it as a string; a numeric value would
    // not be equal.
    const Json marker(kTemplateId), version(std::to_string(kTemplateVersion));
    if (r.value(vu->first, Json()) != marker || r.value("模板标识", Json()) != marker ||
        r.value("模板版本", Json()) != version)
        return fail("说明表模板标识或版本不符合当前团队表。");
    return true;
}

// Can be called again after an interruption: a stored row is resumed from its saved token and
// table ids, and a new Base is requested just when there is no row at all. The result carries the
// saved target and, where the review view needs attention, a warning.
std::expected<ScopedBase, std::string> create_or_resume_scoped(const FeishuCliContext& cli, db::Pool& pool,
                                                               const std::string& installation_id,
                                                               const std::optional<std::string>& project_id,
                                                               const core::Clock& clock) {
    if (project_id)
        if (auto ok = require_project(pool, installation_id, *project_id); !ok) return std::unexpected(ok.error());
    auto stored = load_scoped_target(pool, installation_id, project_id, cli);
    if (!stored) return std::unexpected(stored.error());
    BaseTarget target;
    if (*stored) {
        target = **stored;
    } else {
        const FeishuCliContext creating = cli;
        auto folder = create_protected_read_dir();
        if (!folder) return std::unexpected(folder.error());
        auto fingerprint = current_account_fingerprint(folder->path(), creating);
        if (!fingerprint) return std::unexpected(fingerprint.error().text());
        // The row is written before the creation request, with an empty or absent token and a
        // start time. If the program stops after sending, this row remains and the next call
        // resumes it instead of creating again. If the insert fails, nothing has been sent.
        auto reserved =
            project_id
                ? run(pool,
                      "INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,"
                      "template_version,stage,pending_creates_json,created_at,updated_at) VALUES(?,?,?,'1','creating',"
                      "json_object('_base_create',json_object('started_at',unixepoch())),datetime('now'),"
                      "datetime('now'))",
                      installation_id, *project_id, *fingerprint)
                : run(pool,
                      "INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,"
                      "template_version,stage,table_ids_json,pending_creates_json,created_at,updated_at) VALUES(?,?,"
                      "'','','1','creating','{}',json_object('_base_create',json_object('started_at',unixepoch())),"
                      "datetime('now'),datetime('now'))",
                      installation_id, *fingerprint);
        if (!reserved)
            return std::unexpected(db_failure(reserved.error().text(), project_id
                                                                           ? "无法登记项目表生成进度，未开始创建。"
                                                                           : "无法登记团队表生成进度，未开始创建。"));
        // Mirrors the row just inserted; token and link stay empty until the receipt has been
        // read.
        BaseTarget reservation;
        reservation.installation_id = installation_id;
        reservation.account_fingerprint = *fingerprint;
        reservation.stage = "creating";
        reservation.project_id = project_id;
        const FeishuCliContext bound = bind_cli_to_target(creating, pool, installation_id, reservation);
        std::string name = "卷宗台 · 团队飞书表";
        if (project_id) {
            auto conn = pool.acquire();
            std::optional<std::string> project_name;
            std::string detail = "no project row";
            if (conn) {
                auto q = conn->get().query(
                    "SELECT name FROM bankruptcy_local_projects WHERE installation_id=? AND id=? AND deleted_at IS "
                    "NULL",
                    installation_id, *project_id);
                if (q) {
                    auto row = q->step();
                    if (row && *row) project_name = q->column_text(0);
                    // Exactly one row is accepted. A second row, or an error while asking for one,
                    // counts as true here and discards the name.
                    if (row && *row && q->step().value_or(true)) project_name.reset();
                    if (!row) detail = row.error().text();
                } else {
                    detail = q.error().text();
                }
            } else {
                detail = conn.error().text();
            }
            if (!project_name) return std::unexpected(db_failure(detail, "无法核对项目名称。"));
            name = "卷宗台 · " + *project_name;
        }
        FeishuOperation o;
        o.kind = FeishuOperation::Kind::CreateBase;
        o.name = name;
        auto receipt = execute_feishu_write(bound, folder->path(), o).result;
        if (!receipt) {
            // The Base may exist, so the reservation is kept and the user has to decide between
            // regenerating and pasting the link.
            if (is_unknown(receipt.error())) return fail(kRecoveryNeeded);
            // Feishu gave a definite failure, so the reservation is removed and the next call can
            // start afresh. The empty-token condition keeps a row that already names a Base from
            // being deleted. If removal fails, the user is told that the marker is still there.
            auto removed = run(pool,
                               scope_statement(reservation,
                                               "DELETE FROM bankruptcy_sync_targets WHERE installation_id=? AND "
                                               "base_token='' AND account_fingerprint=?"),
                               installation_id, *fingerprint);
            if (!removed) return std::unexpected(db_failure(removed.error().text(), "未执行生成，但本机待核对标记清理失败。"));
            return std::unexpected(receipt.error().text());
        }
        // The Base's data may sit under "base", under "app" or at the top level of the receipt.
        // The first wrapper found wins.
        const Json* base = &*receipt;
        for (const char* key : {"base", "app"})
            if (auto it = receipt->find(key); receipt->is_object() && it != receipt->end()) {
                base = &*it;
                break;
            }
        // Looks a value up under either of two names, the first having priority, and gives nullptr
        // when neither is present.
        const auto member = [&](const char* first, const char* second) -> const Json* {
            if (!base->is_object()) return nullptr;
            auto it = base->find(first);
            if (it == base->end()) it = base->find(second);
            return it == base->end() ? nullptr : &*it;
        };
        // From here on the Base has been created, so a missing token or link leaves the
        // reservation in place and sends the user to the recovery choice.
        const Json* token = member("base_token", "app_token");
        if (!base->is_object() || token == nullptr || !token->is_string() ||
            !is_valid_feishu_id(token->get<std::string>()))
            return fail("生成回执缺少团队表标识，请在设置的生成结果核对区选择重新生成或粘贴已有链接。");
        const Json* url = member("url", "base_url");
        if (url == nullptr || !url->is_string())
            return fail("生成回执缺少团队表链接，请在设置的生成结果核对区选择重新生成或粘贴已有链接。");
        // The receipt's link supplies the site, while the path is rebuilt from the token and query
        // and fragment are dropped. For token T, a link ending in "/base/T?table=t1" is stored
        // ending in "/base/T".
        auto link = parse_feishu_base_link(url->get<std::string>());
        if (!link) return std::unexpected(link.error().text());
        link->path = "/base/" + token->get<std::string>();
        link->query.reset();
        link->fragment.reset();
        target = reservation;
        target.base_token = token->get<std::string>();
        target.base_url = link->text();
        // Token and link are saved before the first table is made, so a later failure can resume
        // with this Base.
        if (auto ok = save_target(pool, target); !ok) return std::unexpected(ok.error());
    }
    // Bound anew because the target now has a token; the context used for creation was bound
    // without one.
    const FeishuCliContext bound = bind_cli_to_target(cli, pool, installation_id, target);
    if (auto ok = ensure_target_current(pool, installation_id, bound, target); !ok) return std::unexpected(ok.error());
    // A finished Base is returned as it is: its tables and marker are not read again, and no
    // warning is repeated.
    if (target.stage == "ready") return ScopedBase{target, std::nullopt};
    std::optional<std::string> warning;
    // The keys run in their listed order, and each step adds its table id to the target that the
    // next step passes to template_fields.
    for (std::string_view key : kTemplateKeys)
        if (auto ok = table_step(pool, bound, target, key, warning); !ok) return std::unexpected(ok.error());
    // Comes after the tables because it needs the id of the instructions table.
    if (auto ok = marker_step(pool, bound, target, clock); !ok) return std::unexpected(ok.error());
    // The stage changes last. A run that stops earlier leaves the row unfinished, and the next
    // call goes through the steps again, adopting what already exists.
    target.stage = "ready";
    if (auto ok = save_target(pool, target); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_target_current(pool, installation_id, bound, target); !ok) return std::unexpected(ok.error());
    return ScopedBase{target, warning};
}

namespace {

// Both keys are present in the result, with null for a missing target or warning.
Json base_result(const std::optional<BaseTarget>& target, const std::optional<std::string>& warning) {
    return {{"target", target ? standard_base_status_json(status_from_target(*target)) : Json()},
            {"warning", warning ? Json(*warning) : Json()}};
}

}  // namespace

std::expected<Json, std::string> create_standard_base(db::Pool& pool, const CliLocator& locate,
                                                      const std::string& installation_id,
                                                      const std::optional<std::string>& project_id) {
    auto cli = locate();
    if (!cli) return std::unexpected(cli.error());
    auto made = create_or_resume_scoped(*cli, pool, installation_id, project_id);
    if (!made) return std::unexpected(made.error());
    return base_result(made->target, made->warning);
}

// Reads the local row alone, so it answers without the CLI and does not show whether the Base
// still exists in Feishu.
std::expected<Json, std::string> team_base_status(db::Pool& pool, const std::string& installation_id) {
    auto target = load_target(pool, installation_id);
    if (!target) return std::unexpected(target.error());
    return base_result(*target, std::nullopt);
}

// Looks for the project's own Base under the current account first. Failing that, it reports the
// team Base if the project is linked to it and the account matches; otherwise the target is null.
std::expected<Json, std::string> project_base_status(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id,
                                                     const std::string& project_id) {
    if (auto ok = require_project(pool, installation_id, project_id); !ok) return std::unexpected(ok.error());
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto own = load_project_base_for_navigation(pool, installation_id, project_id, account->account_fingerprint);
    if (!own) return std::unexpected(own.error());
    if (*own) return base_result(*own, std::nullopt);
    auto team = load_target(pool, installation_id);
    if (!team) return std::unexpected(team.error());
    auto conn = pool.acquire();
    // A failed connection is carried through the query into the row, so one check below handles
    // all three failures. Without a team target the token is bound as an empty string, and the
    // result is not used for a team answer.
    auto q = conn ? conn->get().query(
                        "SELECT EXISTS(SELECT 1 FROM bankruptcy_sync_links WHERE installation_id=? AND "
                        "entity='project' AND local_id=? AND base_token=?)",
                        installation_id, project_id, *team ? (*team)->base_token : std::string())
                  : std::unexpected(conn.error());
    auto row = q ? q->step() : std::unexpected(q.error());
    if (!row || !*row) {
        const std::string detail = !row ? row.error().text() : std::string("no row");
        log("[bankruptcy] project_bases_failed op=bankruptcy_project_base_status detail=" + detail);
        return fail("无法核对原团队库关联。");
    }
    const bool linked = q->column_int64(0) != 0;
    // The link alone is not enough: a team Base made under another account is reported as no
    // target.
    if (*team && linked && (*team)->account_fingerprint == account->account_fingerprint)
        return base_result(*team, std::nullopt);
    return base_result(std::nullopt, std::nullopt);
}

}  // namespace qm::bankruptcy
