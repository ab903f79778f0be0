/*
 * Decides whether a project's creditors table may be used, and reports why not when it may not. A
 * remote answer is parsed into a strict list of tables, and that list is then searched for the
 * project table, for duplicate business tables and for the creditors table itself; an ambiguous
 * match is refused instead of picking one. Further down, a process-wide registry hands out one
 * mutex per account and Base, and a small cache keeps discovery results for a single account at a
 * time.
 */
#include "foundation/core/json_member.h"
#include "projects/bankruptcy/creditors/access.h"

#include <algorithm>


namespace qm::bankruptcy::creditors {

namespace {

// Inclusive: 256 characters pass, 257 do not.
constexpr std::size_t kMaxTargetIdChars = 256;
// Compared after cutting the age to whole seconds, so an entry 19.9 seconds old counts as 19 and
// is still used; at 20 seconds it is not.
constexpr auto kDiscoveryReuseSeconds = 19;

bool is_target_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Empty text passes, since there is no character to object to. A caller that needs a value has to
// test for emptiness itself.
bool is_target_id(std::string_view text) {
    return text.size() <= kMaxTargetIdChars && std::all_of(text.begin(), text.end(), is_target_id_char);
}

std::unexpected<std::string> refuse(std::string message) {
    return std::unexpected(creditors_validation_error(std::move(message)));
}

}  // namespace

// The project id and the fingerprint must be present, while an empty base_token is accepted.
std::expected<void, std::string> validate_creditors_target(const CreditorsTarget& target) {
    if (target.project_id.empty() || !is_target_id(target.project_id) || !is_target_id(target.base_token) ||
        target.expected_account_fingerprint.empty())
        return refuse("项目或账号范围无效。");
    return {};
}

// Takes a bare array, or an object with an array under "tables" or else "items". One bad entry
// refuses the whole list, because a table left out silently could hide a duplicate from the
// searches below.
std::expected<std::vector<ListedTable>, std::string> parse_table_list(const Json& answer) {
    const Json* list = answer.is_array() ? &answer : nullptr;
    if (list == nullptr && answer.is_object()) {
        for (const char* key : {"tables", "items"}) {
            const auto it = answer.find(key);
            if (it != answer.end() && it->is_array()) {
                list = &*it;
                break;
            }
        }
    }
    if (list == nullptr) return refuse("无法识别数据表清单。");
    std::vector<ListedTable> out;
    for (const Json& e : *list) {
        const auto name = e.is_object() ? core::json_text_member(e, "name") : std::nullopt;
        if (!name) return refuse("数据表清单缺少名称。");
        auto id = core::json_text_member(e, "table_id");
        // "id" is consulted only when "table_id" is absent. A "table_id" that is present but
        // unreadable is refused, not replaced.
        if (!id && !e.contains("table_id")) id = core::json_text_member(e, "id");
        if (!id || id->empty() || !is_target_id(*id)) return refuse("数据表清单缺少有效标识。");
        out.push_back({*name, *id});
    }
    return out;
}

// No match is a success holding nullopt; two tables of the same name are an error.
std::expected<std::optional<std::string>, std::string> find_project_table(const std::vector<ListedTable>& tables,
                                                                         const CreditorsScope& scope) {
    if (!scope.projects_table_name) return refuse("项目表配置缺失。");
    std::optional<std::string> found;
    for (const ListedTable& t : tables) {
        if (t.name != *scope.projects_table_name) continue;
        if (found) return refuse("无法唯一核对项目表。");
        found = t.table_id;
    }
    return found;
}

// No record fits only an empty configuration, and two or more never fit. A single record fits if
// no particular id is expected or if it is the expected one.
bool project_table_matches(const std::vector<std::string>& record_ids, const CreditorsScope& scope) {
    if (record_ids.empty()) return scope.configuration_empty;
    if (record_ids.size() > 1) return false;
    return !scope.expected_project_record_id || record_ids[0] == *scope.expected_project_record_id;
}

// Only duplicates are refused; a business table that is missing altogether passes.
std::expected<void, std::string> check_business_table_names(const std::vector<ListedTable>& tables,
                                                            const CreditorsScope& scope) {
    for (const std::string& name : scope.business_table_names) {
        const auto count = std::count_if(tables.begin(), tables.end(), [&](const ListedTable& t) { return t.name == name; });
        if (count > 1) return refuse("项目业务表存在同名表，请在飞书里核对。");
    }
    return {};
}

std::expected<std::optional<ListedTable>, std::string> find_creditors_table(const std::vector<ListedTable>& tables,
                                                                           const CreditorsScope& scope) {
    std::optional<ListedTable> found;
    for (const ListedTable& t : tables) {
        if (t.name != kCreditorsTableName) continue;
        if (found) return refuse("有多张同名表，请在飞书里处理。");
        found = t;
    }
    // A table found by name must not also be a registered business table, by id or by name, or
    // creditor writes would land in the project's own data.
    if (found && (scope.existing_table_ids.contains(found->table_id) ||
                  scope.business_table_names.contains(std::string(kCreditorsTableName))))
        return refuse("债权表与既有业务表重叠，请在飞书里处理。");
    return found;
}

// can_create reflects the scope alone and can be true while a table exists, so read it together
// with exists. Without a table, missing_fields keeps its default.
CreditorsTableStatus creditors_table_status(const CreditorsContext& context) {
    CreditorsTableStatus status;
    status.supported = context.scope.supported;
    status.exists = context.table.has_value();
    status.complete = status.exists && creditors_schema_complete(*context.table);
    if (status.exists) status.missing_fields = creditors_missing_columns(*context.table);
    status.can_create = context.scope.own_base && context.scope.supported;
    status.reason = context.scope.reason;
    return status;
}

Json creditors_table_status_json(const CreditorsTableStatus& status) {
    Json out = Json::object();
    out["supported"] = status.supported;
    out["exists"] = status.exists;
    out["complete"] = status.complete;
    out["canCreate"] = status.can_create;
    out["missingFields"] = status.missing_fields;
    // The key is always written, with null when there is no reason.
    out["reason"] = status.reason ? Json(*status.reason) : Json();
    return out;
}

// The pointer refers into the given context and is valid only as long as that context and its
// table are.
std::expected<const CreditorsTableContext*, std::string> usable_creditors_table(const CreditorsContext& context) {
    if (!context.scope.supported) return refuse("这个项目在团队库里，暂不支持债权人总表。");
    if (!context.table) return refuse("请项目负责人先建表。");
    if (!creditors_schema_complete(*context.table)) return refuse("债权表列不齐或类型已变化，请在飞书里核对。");
    return &*context.table;
}

// The registry holds weak references, so a mutex lives only while some caller keeps the returned
// pointer. Keep it for as long as the lock is held: once the last pointer is gone, the next caller
// gets a different mutex.
std::shared_ptr<std::mutex> creditors_write_lock(const std::string& account_fingerprint, const std::string& base_token) {
    static std::mutex registry_mu;
    static std::map<std::pair<std::string, std::string>, std::weak_ptr<std::mutex>> registry;
    const std::lock_guard guard(registry_mu);
    // Clears out pairs nobody uses any more, so the map does not grow with every Base ever
    // written.
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry[{account_fingerprint, base_token}];
    if (auto held = slot.lock()) return held;
    auto made = std::make_shared<std::mutex>();
    slot = made;
    return made;
}

std::optional<CreditorsDiscoveryCache::Found> CreditorsDiscoveryCache::lookup(const std::string& account_fingerprint,
                                                                              const CreditorsScope& scope) {
    const std::lock_guard guard(mu_);
    // A change of account empties the cache, so one account never sees what another discovered.
    if (account_ != account_fingerprint) {
        entries_.clear();
        account_ = account_fingerprint;
    }
    const auto it = entries_.find(scope.base_token);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - e.stored).count();
    // The result depended on these scope values, so a difference in any of them is a miss. The old
    // entry stays until it is stored over, forgotten or cleared.
    if (age > kDiscoveryReuseSeconds || e.business_table_names != scope.business_table_names ||
        e.existing_table_ids != scope.existing_table_ids ||
        e.expected_project_record_id != scope.expected_project_record_id ||
        e.configuration_empty != scope.configuration_empty)
        return std::nullopt;
    return e.found;
}

void CreditorsDiscoveryCache::store(const std::string& account_fingerprint, const CreditorsScope& scope, Found found) {
    const std::lock_guard guard(mu_);
    // Only lookup() sets the account. A discovery that finishes after a switch to another account
    // is dropped here, and a store without an earlier lookup for that account has no effect.
    if (account_ != account_fingerprint) return;
    entries_[scope.base_token] = Entry{clock_.steady_now(),          scope.business_table_names,
                                       scope.existing_table_ids,     scope.expected_project_record_id,
                                       scope.configuration_empty,    std::move(found)};
}

// Makes the next lookup for this Base miss, whatever the entry's age; an unknown token does
// nothing.
void CreditorsDiscoveryCache::forget(const std::string& base_token) {
    const std::lock_guard guard(mu_);
    entries_.erase(base_token);
}

}  // namespace qm::bankruptcy::creditors
