/*
 * Answers which remote record stands for a local entity, and builds the owner cell of a pushed
 * project. A remembered link comes from the local database; without one, the field map read live
 * from the table is handed to the read-back, which queries the table and checks the scope, columns
 * and count of the answer before trusting it. The functions that return an expected optional keep
 * two outcomes apart: an empty optional means there is nothing, an error means it could not be
 * established. Owner cells are built from stored names and confirmed people, with no remote call
 * here.
 */
#include "projects/bankruptcy/transfer/sync_records.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "projects/bankruptcy/core/record_people.h"
#include "foundation/feishu_base/standard_template.h"
#include "foundation/feishu_base/write_fields.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/trim.h"

namespace qm::bankruptcy {

using core::Json;

std::expected<std::optional<std::string>, std::string> read_sync_link(db::Pool& pool,
                                                                      const std::string& installation_id,
                                                                      const BaseTarget& target,
                                                                      std::string_view entity,
                                                                      std::string_view local_id) {
    // The presence of a project id picks the link table. Links of a project Base are also keyed by
    // account and project, so another account on the same installation does not see them; team
    // links are keyed by installation and Base.
    const bool project = target.project_id.has_value();
    const std::string failure = project ? "无法读取本账号项目记录映射。" : "无法读取团队表对应记录。";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(failure);
    auto q = project ? conn->get().query(
                           "SELECT record_id FROM bankruptcy_project_sync_links WHERE installation_id=? AND "
                           "account_fingerprint=? AND base_token=? AND project_id=? AND entity=? AND local_id=?",
                           installation_id, target.account_fingerprint, target.base_token, *target.project_id,
                           std::string(entity), std::string(local_id))
                     : conn->get().query(
                           "SELECT record_id FROM bankruptcy_sync_links WHERE installation_id=? AND base_token=? AND "
                           "entity=? AND local_id=?",
                           installation_id, target.base_token, std::string(entity), std::string(local_id));
    if (!q) return std::unexpected(failure);
    auto row = q->step();
    if (!row) return std::unexpected(failure);
    // No row is a normal answer, an entity without a link, and not a failure.
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(q->column_text(0));
}

std::expected<std::map<std::string, FeishuWriteField>, std::string> read_table_field_map(
    const FeishuCliContext& context, const BaseTarget& target, const std::string& table_id,
    const std::filesystem::path& read_folder) {
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
    q.base_token = target.base_token;
    q.table_id = table_id;
    auto answer = run_feishu_query(q, context, read_folder);
    if (!answer) return std::unexpected(answer.error().text());
    if (!answer->is_object()) return std::unexpected(std::string("团队表字段回执无效。"));
    const bool listed = std::any_of(std::begin({"fields", "items"}), std::end({"fields", "items"}), [&](const char* k) {
        auto it = answer->find(k);
        return it != answer->end() && it->is_array();
    });
    if (!listed) return std::unexpected(std::string("团队表字段回执无效。"));
    // One reading of a field list; its refusals in this table's words.
    auto table = feishu_base::read_feishu_write_fields(table_id, "", *answer);
    if (!table) {
        using F = feishu_base::FeishuFieldsFault;
        // There is no default branch: a list that can't be recognised, or a fault not named here,
        // ends in the general message below the switch.
        switch (table.error().fault) {
            case F::IdInvalid: return std::unexpected(std::string("团队表字段标识无效。"));
            case F::NameMissing: return std::unexpected(std::string("团队表字段缺少名称。"));
            case F::TypeUnrecognised: return std::unexpected(std::string("团队表字段类型无效。"));
            case F::Repeated: return std::unexpected(std::string("团队表存在重名字段，请先在飞书核对。"));
            case F::ListUnrecognised: break;
        }
        return std::unexpected(std::string("团队表字段回执无效。"));
    }
    return std::move(table->fields);
}

// Nothing is trimmed, and parts without a text are skipped: [{"text":"lp"},{"text":"2"}] gives
// "lp2". An empty array gives an empty string, while a number or null gives nothing and so equals
// no id.
std::optional<std::string> exact_cell_text(const Json& cell) {
    if (cell.is_string()) return cell.get<std::string>();
    if (!cell.is_array()) return std::nullopt;
    std::string joined;
    for (const Json& part : cell) {
        if (!part.is_object()) continue;
        auto it = part.find("text");
        if (it != part.end() && it->is_string()) joined += it->get<std::string>();
    }
    return joined;
}

// Without an expected id nothing can differ. With one, a record that lacks its id counts as
// different.
bool record_id_differs(const std::optional<std::string>& expected, const Json& record) {
    if (!expected) return false;
    const auto id = json_text_at(record, "/record_id");
    return id != expected;
}

bool is_valid_owner_cell(const Json& cell) {
    if (!cell.is_array() || cell.empty() || cell.size() > 50) return false;
    std::set<std::string> seen;
    for (const Json& person : cell) {
        // One member, the id, is all a person may have, so a name can't slip into the cell.
        if (!person.is_object() || person.size() != 1) return false;
        auto it = person.find("id");
        if (it == person.end() || !it->is_string()) return false;
        const std::string id = it->get<std::string>();
        if (id.size() < 3 || id.size() > 128 || !id.starts_with("ou_") || !is_valid_feishu_id(id)) return false;
        if (!seen.insert(id).second) return false;
    }
    return true;
}

// Either searches by board id or, when a create receipt named a record, reads that record
// directly. An empty result tells the caller that no such record exists, so doubts about the
// answer become errors: a wrong table, further pages, changed columns or a count that doesn't fit.
// The field map must come from the same table, since its ids are both requested and compared.
std::expected<std::optional<Json>, std::string> read_back_by_board_id(
    const FeishuCliContext& context, const BaseTarget& target, const std::string& table_id,
    const std::string& board_id, const std::map<std::string, FeishuWriteField>& fields,
    const std::optional<std::string>& expected_record_id) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    // The column's name is taken from the map and not fixed here, so a Base that still uses the
    // older name is found too.
    auto vu = fields.find(board_id_column(fields));
    if (vu == fields.end() || vu->second.field_type != "text")
        return std::unexpected(std::string("团队表缺少卷宗台 ID 文本列。"));
    std::vector<std::string> ids;
    for (const auto& [name, f] : fields) ids.push_back(f.id);
    FeishuOperation o;
    o.base_token = target.base_token;
    o.table_id = table_id;
    o.field_ids = ids;
    o.output = "find.ndjson";
    // The receipt's id is checked before it goes into the operation, so a malformed one is refused
    // without running the tool.
    if (expected_record_id) {
        if (!is_valid_feishu_id(*expected_record_id))
            return std::unexpected(std::string("团队表创建回执记录标识无效。"));
        o.kind = FeishuOperation::Kind::ReadRecords;
        o.record_id = *expected_record_id;
    } else {
        o.kind = FeishuOperation::Kind::FindRecords;
        o.condition_field = vu->second.id;
        o.condition_value = board_id;
    }
    auto answer = execute_feishu_write(context, folder->path(), o).result;
    if (!answer) return std::unexpected(answer.error().text());
    const auto records_path = folder->path() / "find.ndjson";
    Json summary = *answer;
    // A summary file beside the records replaces the command's own answer. With the error_code
    // overload a failed existence check doesn't throw; it counts as no file, and the answer is
    // used.
    if (std::error_code ec; std::filesystem::exists(summary_file_of(records_path), ec)) {
        auto bytes = read_feishu_record_file(summary_file_of(records_path));
        if (!bytes) return std::unexpected(bytes.error().text());
        auto parsed = core::parse_json(*bytes);
        if (!parsed) return std::unexpected(std::string("团队表查询摘要无效。"));
        summary = std::move(*parsed);
    }
    const auto text_is = [&](const char* key, const std::string& want) {
        auto it = summary.find(key);
        return it != summary.end() && it->is_string() && it->get<std::string>() == want;
    };
    // The object check comes first because value() throws on other types. has_more must be
    // literally false: if it is missing, the default null differs from false and the read-back is
    // refused.
    if (!summary.is_object() || !text_is("base_token", target.base_token) || !text_is("table_id", table_id) ||
        summary.value("has_more", Json()) != Json(false))
        return std::unexpected(std::string("团队表回查范围不完整，已停止创建。"));
    const Json columns = summary.value("columns", Json());
    // Catches a field renamed or replaced since the map was read: its name is then missing or
    // leads to another id.
    for (const auto& [name, f] : fields) {
        const Json column = columns.is_object() ? columns.value(name, Json()) : Json();
        if (!column.is_object() || column.value("field_id", Json()) != Json(f.id))
            return std::unexpected(std::string("团队表字段对应已变化，已停止创建。"));
    }
    std::vector<Json> records;
    {
        auto bytes = read_feishu_record_file(records_path);
        if (!bytes) return std::unexpected(bytes.error().text());
        std::istringstream lines(*bytes);
        for (std::string line; std::getline(lines, line);) {
            if (core::is_blank(line, core::is_space_tab_or_newline)) continue;
            auto record = core::parse_json(line);
            if (!record) return std::unexpected(std::string("团队表回查记录无效。"));
            records.push_back(std::move(*record));
        }
    }
    // A parsed count may be held as signed or unsigned, so both are accepted if not negative. A
    // missing count is null and refused.
    const Json count = summary.value("records_count", Json());
    if (!count.is_number_unsigned() && !(count.is_number_integer() && count.get<std::int64_t>() >= 0))
        return std::unexpected(std::string("同一卷宗台 ID 对应的记录数量异常，请到飞书核对。"));
    // The count must equal the lines read, so a cut-off file isn't taken for an empty table. Two
    // records with one board id are refused as well, since neither can be chosen.
    if (count.get<std::uint64_t>() != records.size() || records.size() > 1)
        return std::unexpected(std::string("同一卷宗台 ID 对应的记录数量异常，请到飞书核对。"));
    // Reached with a count of 0 and a verified scope, which makes this a proven absence.
    if (records.empty()) return std::optional<Json>{};
    const Json& record = records.front();
    const auto id = json_text_at(record, "/record_id");
    bool matches = id && is_valid_feishu_id(*id);
    // A search result must also hold the board id exactly; a looser match, such as lp10 for lp1,
    // would be refused here.
    if (matches && !expected_record_id) {
        auto it = record.is_object() ? record.find(vu->first) : record.end();
        matches = it != record.end() && exact_cell_text(*it) == board_id;
    }
    if (matches && expected_record_id) matches = !record_id_differs(expected_record_id, record);
    if (!matches) return std::unexpected(std::string("团队表回查标识不匹配，已停止创建。"));
    return std::optional<Json>(record);
}

std::expected<std::optional<Json>, std::string> project_owner_binding(db::Pool& pool,
                                                                      const std::string& installation_id,
                                                                      const BaseTarget& target,
                                                                      const PushedEntity& entity) {
    if (entity.kind != "project") return std::optional<Json>{};
    const RecordRef record{entity.local_id, "project", entity.local_id, entity.revision};
    auto names = record_names(pool, installation_id, record);
    if (!names) return std::unexpected(names.error());
    auto people = valid_record_people(pool, installation_id, target.account_fingerprint, target.base_token, record,
                                      *names);
    if (!people) return std::unexpected(people.error());
    // Equal sizes rule out extra people, and the loop then looks for each owner by name. With two
    // owners and one confirmed person the sizes differ, and there is no cell.
    if (names->empty() || people->size() != names->size()) return std::optional<Json>{};
    for (const std::string& name : *names)
        if (std::none_of(people->begin(), people->end(), [&](const PersonRef& p) { return p.name == name; }))
            return std::optional<Json>{};
    Json cell = Json::array();
    for (const PersonRef& p : *people) cell.push_back({{"id", p.open_id}});
    // An unusable id doesn't fail the call. The caller gets the same empty result as for
    // unconfirmed owners, and the log line tells the two apart.
    if (!is_valid_owner_cell(cell)) {
        base::append_diagnostic_log_line("[bankruptcy] project_owner_binding_invalid");
        return std::optional<Json>{};
    }
    return std::optional<Json>(std::move(cell));
}

}  // namespace qm::bankruptcy
