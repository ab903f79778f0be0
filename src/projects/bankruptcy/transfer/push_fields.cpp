/*
 * Checks outgoing cell values against the types of their columns and judges afterwards what the
 * Base stored. Before a write, build_write_fields turns values keyed by name into a payload keyed
 * by column id. After it, record_matches_fields brings the sent and the read-back value to one
 * normal form through normalize_cell_value and compares those, while the last two functions read
 * the write's answer. Nothing is kept between calls; the caller's PushFieldMap ties names, ids and
 * types together.
 */
#include "projects/bankruptcy/transfer/push_fields.h"

#include <algorithm>
#include <limits>
#include <set>

#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/transfer/sync_records.h"
#include "projects/bankruptcy/team_bases/team_members.h"
#include "foundation/core/json_number.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// A type with no branch here, such as "attachment", reaches the final false, so one such field
// makes build_write_fields refuse the payload.
bool fits(const Json& value, const FeishuWriteField& field) {
    const std::string& type = field.field_type;
    // The limit counts bytes, not characters: a Chinese character usually takes three in UTF-8, so
    // about 33,333 of them fit.
    if (type == "text") return value.is_string() && value.get_ref<const std::string&>().size() <= 100'000;
    if (type == "datetime")
        return core::json_int64(value).has_value();
    if (type == "checkbox") return value.is_boolean();
    // A select value is an array even for a single choice. Empty passes as no choice, one entry
    // must equal an option exactly, and two or more are refused.
    if (type == "select") {
        if (!value.is_array() || value.size() > 1) return false;
        if (value.empty()) return true;
        if (!value[0].is_string()) return false;
        return std::find(field.options.begin(), field.options.end(), value[0].get<std::string>()) !=
               field.options.end();
    }
    if (type == "user") {
        // People as the owner columns carry them: at most 100 open ids.
        if (!value.is_array() || value.size() > 100) return false;
        for (const Json& e : value) {
            if (!e.is_object()) return false;
            auto id = e.find("id");
            if (id == e.end() || !id->is_string() || !is_valid_open_id(id->get<std::string>())) return false;
        }
        return true;
    }
    // Unlike the user branch, this sets no upper bound on the entries; an empty array passes in
    // both.
    if (type == "link") {
        if (!value.is_array()) return false;
        for (const Json& e : value) {
            if (!e.is_object()) return false;
            auto id = e.find("id");
            if (id == e.end() || !id->is_string() || !is_valid_feishu_id(id->get<std::string>())) return false;
        }
        return true;
    }
    return false;
}

// Stricter than the link check in fits: a leading hyphen is refused as well.
bool is_record_id(const Json& value) {
    return value.is_string() && is_valid_feishu_id(value.get<std::string>()) &&
           !value.get_ref<const std::string&>().starts_with('-');
}

}  // namespace

std::expected<std::map<std::string, Json>, std::string> build_write_fields(const std::map<std::string, Json>& fields,
                                                                           const PushFieldMap& field_map) {
    std::map<std::string, Json> payload;
    for (const auto& [name, value] : fields) {
        auto field = field_map.find(name);
        if (field == field_map.end()) return std::unexpected(std::string("团队表缺少推送字段，请先核对模板。"));
        // The owner column goes round fits: it must be a user column explicitly marked multiple,
        // since an unset flag counts as false, and the cell has its own check.
        const bool ok = name == "项目负责人" ? field->second.field_type == "user" &&
                                                  field->second.multiple.value_or(false) && is_valid_owner_cell(value)
                                            : fits(value, field->second);
        if (!ok) return std::unexpected(std::string("推送内容与团队表字段类型不匹配，请核对模板。"));
        payload[field->second.id] = value;
    }
    return payload;
}

// Stored and sent values can differ in shape yet mean the same, so both sides of a comparison pass
// through here. A missing text cell becomes "", a missing checkbox false and a missing select [].
Json normalize_cell_value(const Json& value, std::string_view type) {
    if (type == "select") {
        Json out = Json::array();
        if (value.is_array())
            for (const Json& e : value) {
                if (e.is_string()) out.push_back(e);
                else if (e.is_object() && e.contains("name") && e["name"].is_string()) out.push_back(e["name"]);
            }
        return out;
    }
    if (type == "text") return exact_cell_text(value).value_or("");
    if (type == "link" || type == "user") {
        std::vector<std::string> ids;
        if (value.is_array())
            for (const Json& e : value)
                if (e.is_object() && e.contains("id") && e["id"].is_string()) ids.push_back(e["id"].get<std::string>());
        // Sorting makes the order of links and people irrelevant; duplicates stay, so [A, A]
        // differs from [A].
        std::sort(ids.begin(), ids.end());
        return Json(ids);
    }
    if (type == "checkbox") return value.is_boolean() ? value : Json(false);
    // Time strings and numbers meet as milliseconds: "2024-03-05T00:00:00+08:00" becomes
    // 1709568000000. A value that is neither becomes null.
    if (type == "datetime") {
        if (value.is_string()) {
            if (auto t = core::parse_rfc3339(value.get<std::string>()))
                return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
            return Json();
        }
        if (core::json_int64(value)) return value;
        return Json();
    }
    return value;
}

// Only the sent fields are compared, so extra columns in the record do no harm, and an empty field
// set matches whatever the record holds.
bool record_matches_fields(const Json& record, const std::map<std::string, Json>& fields,
                           const PushFieldMap& field_map) {
    for (const auto& [name, value] : fields) {
        auto field = field_map.find(name);
        if (field == field_map.end()) return false;
        const Json stored = record.is_object() && record.contains(name) ? record[name] : Json();
        if (normalize_cell_value(stored, field->second.field_type) !=
            normalize_cell_value(value, field->second.field_type))
            return false;
    }
    return true;
}

std::vector<std::string> ignored_field_names(const Json& answer, const PushFieldMap& field_map) {
    std::set<std::string> names;
    if (!answer.is_object() || !answer.contains("ignored_fields") || !answer["ignored_fields"].is_array()) return {};
    for (const Json& e : answer["ignored_fields"]) {
        std::optional<std::string> named;
        if (e.is_string()) {
            named = e.get<std::string>();
        } else if (e.is_object()) {
            // The first of these keys that holds a string decides, and the later ones are not
            // tried.
            for (const char* key : {"field_id", "name", "field_name"})
                if (auto it = e.find(key); it != e.end() && it->is_string()) {
                    named = it->get<std::string>();
                    break;
                }
        }
        if (!named) continue;
        // The answer may use either the name or the id, so both are compared; a name the map
        // doesn't know is dropped.
        for (const auto& [name, field] : field_map)
            if (name == *named || field.id == *named) names.insert(name);
    }
    return {names.begin(), names.end()};
}

std::optional<std::string> created_record_id(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    // Once "record_id_list" is present it alone decides: an empty list or one with two ids gives
    // no id, even if "record_id" is there too.
    if (auto list = answer.find("record_id_list"); list != answer.end()) {
        if (list->is_array() && list->size() == 1 && is_record_id((*list)[0])) return (*list)[0].get<std::string>();
        return std::nullopt;
    }
    if (auto id = answer.find("record_id"); id != answer.end() && is_record_id(*id)) return id->get<std::string>();
    return std::nullopt;
}

}  // namespace qm::bankruptcy
