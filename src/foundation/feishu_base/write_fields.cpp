/*
 * Turns the tool's field-list answer into a table layout keyed by field name, compares a layout
 * with the fields a feature needs, and writes a layout out as JSON. read_feishu_write_fields does
 * the parsing and stops at the first bad element, so a caller gets either a whole layout or one
 * error. parse_feishu_write_fields wraps it and passes on just the error's text. The check and the
 * JSON output work on a finished layout and leave it unchanged.
 */
#include "foundation/feishu_base/write_fields.h"

#include <set>

#include <fmt/format.h>

#include "foundation/feishu_base/feishu_links.h"
#include "foundation/core/json_member.h"

namespace qm::feishu_base {

namespace {

// The pointer leads into `answer`, so it is good only while that value lives unchanged. An empty
// array still counts as a list and gives a table without fields; null means that no list was
// found.
const core::Json* field_list_of(const core::Json& answer) {
    if (answer.is_array()) return &answer;
    if (!answer.is_object()) return nullptr;
    // A "fields" member that is not an array does not end the search; "items" is still tried.
    for (const char* key : {"fields", "items"}) {
        auto it = answer.find(key);
        if (it != answer.end() && it->is_array()) return &*it;
    }
    return nullptr;
}

// Tries the forms from "link_table" as text, through an object holding the id, to "link_table_id",
// and takes the first that is text. Finding none is no error: the field simply has no known
// target.
std::optional<std::string> link_target(const core::Json& field) {
    if (const auto* link = core::json_member(field, "link_table")) {
        if (link->is_string()) return link->get<std::string>();
        if (link->is_object()) {
            // The object's "id" counts only when it has no "table_id" at all;
            // an object naming no table in text leaves "link_table_id".
            if (const auto* id = core::json_member(*link, "table_id")) {
                // A "table_id" that is not text skips the object's "id" and goes on to
                // "link_table_id": {"table_id":7} beside "link_table_id":"tblF" gives tblF.
                if (id->is_string()) return id->get<std::string>();
            } else if (const auto* id = core::json_member(*link, "id"); id && id->is_string()) {
                return id->get<std::string>();
            }
        }
    }
    if (const auto* id = core::json_member(field, "link_table_id"); id && id->is_string())
        return id->get<std::string>();
    return std::nullopt;
}

}  // namespace

// Each element is checked for name, id, type and repetition in that order, and the first failure
// decides the fault: {"type":"text"} lacks both name and id but is reported as NameMissing. Fields
// read before the failure are dropped with the table.
std::expected<FeishuWriteTable, FeishuFieldsError> read_feishu_write_fields(const std::string& table_id,
                                                                           const std::string& table_name,
                                                                           const core::Json& answer) {
    using F = FeishuFieldsFault;
    const auto refuse = [](F fault, const char* text) { return std::unexpected(FeishuFieldsError{fault, text}); };
    const core::Json* list = field_list_of(answer);
    if (list == nullptr) return refuse(F::ListUnrecognised, "飞书 CLI 的表或字段结构无法识别。");
    FeishuWriteTable table{table_id, table_name, {}};
    std::set<std::string> ids;
    for (const core::Json& element : *list) {
        FeishuWriteField field;
        const core::Json* name = core::json_member(element, "name");
        if (name == nullptr || !name->is_string() || name->get<std::string>().empty())
            return refuse(F::NameMissing, "飞书字段名称缺失。");
        field.name = name->get<std::string>();
        const core::Json* id = core::json_member(element, "field_id");
        // The second key stands in only when the first is absent. A "field_id" that is present but
        // malformed is refused even beside a good "id"; "type" and "field_type" below work the
        // same way.
        if (id == nullptr) id = core::json_member(element, "id");
        if (id == nullptr || !id->is_string() || !is_valid_feishu_id(id->get<std::string>()))
            return refuse(F::IdInvalid, "飞书字段标识无效。");
        field.id = id->get<std::string>();
        const core::Json* type = core::json_member(element, "type");
        if (type == nullptr) type = core::json_member(element, "field_type");
        if (type == nullptr || !type->is_string()) return refuse(F::TypeUnrecognised, "飞书字段类型无法识别。");
        field.field_type = type->get<std::string>();
        field.link_table = link_target(element);
        // Options may be plain texts or objects with a text "name"; other entries are skipped
        // without a refusal, so [{"name":"通过"},"退回",3] gives 通过 and 退回.
        if (const auto* options = core::json_member(element, "options"); options && options->is_array()) {
            for (const core::Json& o : *options) {
                if (o.is_string()) {
                    field.options.push_back(o.get<std::string>());
                } else if (const auto* n = core::json_member(o, "name"); n && n->is_string()) {
                    field.options.push_back(n->get<std::string>());
                }
            }
        }
        if (const auto* multiple = core::json_member(element, "multiple"); multiple && multiple->is_boolean())
            field.multiple = multiple->get<bool>();
        // The map is keyed by name and would not notice one id under two names, hence the separate
        // set. The insert both tests and records the id, so it must run once per element.
        if (!ids.insert(field.id).second || table.fields.contains(field.name))
            return refuse(F::Repeated, "飞书表存在重名字段或重复字段标识，无法安全写入。");
        // The key is copied first so that it does not refer into the field that the same call
        // moves from.
        std::string key = field.name;
        table.fields.emplace(std::move(key), std::move(field));
    }
    return table;
}

// Drops the fault and keeps the text, so both readings accept and refuse the same answers.
std::expected<FeishuWriteTable, std::string> parse_feishu_write_fields(const std::string& table_id,
                                                                       const std::string& table_name,
                                                                       const core::Json& answer) {
    auto table = read_feishu_write_fields(table_id, table_name, answer);
    if (!table) return std::unexpected(std::move(table.error().message));
    return std::move(*table);
}

// Collects every mismatch instead of stopping at the first, and one field can add several texts. A
// `link_table` or `multiple` left unset in a specification is not checked.
std::vector<std::string> check_table_compatibility(const FeishuWriteTable& table,
                                                   const std::vector<FeishuFieldSpec>& specs) {
    std::vector<std::string> missing;
    const std::string& t = table.table_name;
    for (const FeishuFieldSpec& spec : specs) {
        auto it = table.fields.find(spec.name);
        if (it == table.fields.end()) {
            missing.push_back(fmt::format("{}缺少字段「{}」。", t, spec.name));
            // Without a field there is nothing to compare, so a missing one yields a single text,
            // whatever else its specification asks for.
            continue;
        }
        const FeishuWriteField& field = it->second;
        if (field.field_type != spec.field_type)
            missing.push_back(fmt::format("{}的「{}」字段类型不兼容。", t, spec.name));
        // A field with no known target compares unequal to a required one and is reported too.
        if (spec.link_table && field.link_table != spec.link_table)
            missing.push_back(fmt::format("{}的「{}」关联目标不一致。", t, spec.name));
        if (spec.multiple && *spec.multiple != field.multiple.value_or(false))
            missing.push_back(fmt::format("{}的「{}」单选/多选设置不兼容。", t, spec.name));
        // Options must match exactly, but their order in the table does not matter.
        for (const std::string& option : spec.options) {
            bool found = false;
            for (const std::string& have : field.options) found = found || have == option;
            if (!found) missing.push_back(fmt::format("{}的「{}」缺少选项「{}」。", t, spec.name, option));
        }
    }
    return missing;
}

// Fields come out sorted by name, not in the tool's order. A null "multiple" means that the tool
// gave no boolean, which the check treats as false.
core::Json feishu_write_table_json(const FeishuWriteTable& table) {
    // Made an object at once, so that a table without fields gives {} and not null.
    core::Json fields = core::Json::object();
    for (const auto& [name, f] : table.fields) {
        fields[name] = {{"id", f.id},
                        {"name", f.name},
                        {"fieldType", f.field_type},
                        {"linkTable", f.link_table ? core::Json(*f.link_table) : core::Json(nullptr)},
                        {"multiple", f.multiple ? core::Json(*f.multiple) : core::Json(nullptr)},
                        {"options", f.options}};
    }
    return {{"tableId", table.table_id}, {"tableName", table.table_name}, {"fields", std::move(fields)}};
}

}  // namespace qm::feishu_base
