/*
 * Answers three front-end commands from the database: two set a flag on an opportunity, and one
 * saves the radar settings. The flag commands share set_flag and differ only in statement and
 * argument name. A save first goes through normalize_construction_settings, which cleans the four
 * lists with normalize_term_list, and only settings that pass are written. Failures come back as
 * an answer with a text, and the first one ends the command.
 */
#include "enforcement/construction_intel/construction_opportunity_commands.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "foundation/core/error.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

template <>
struct qm::core::JsonRecord<qm::construction_intel::ConstructionIntelSettings> {
    using S = qm::construction_intel::ConstructionIntelSettings;
    static constexpr std::string_view name = "ConstructionIntelSettings";
    // The order matters as well as the keys: the record is also accepted as an array filled by
    // position, and its JSON text lists the fields in this order. Moving an entry changes both.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::enabled>("enabled"),
        json_field<&S::regions>("regions"),
        json_field<&S::cities>("cities"),
        json_field<&S::include_keywords>("includeKeywords"),
        json_field<&S::exclude_keywords>("excludeKeywords"),
        json_field<&S::min_budget_cents>("minBudgetCents"),
        json_field<&S::last_run_at>("lastRunAt"),
        json_field<&S::last_run_result>("lastRunResult"),
    };
};

namespace qm::construction_intel {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

constexpr std::string_view kOpportunityNotFound = "未找到该机会";

// Each list is stored as JSON text in one column. An empty list becomes "[]", not null.
std::string list_json_text(const std::vector<std::string>& items) {
    Json array = Json::array();
    for (const std::string& item : items) array.push_back(item);
    return core::to_json_text(array);
}

// One flag column of one opportunity; the column name is fixed by the caller.
CommandAnswer set_flag(CommandCall& call, std::string_view sql, std::string_view flag_key) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const std::string id = QM_TRY(call.arg<std::string>("id"));
    const bool flag = QM_TRY(call.arg<bool>(flag_key));
    auto conn = database->acquire(call.cancel_token());
    if (!conn) return CommandAnswer::failure(conn.error().text());
    // Values are bound in the order flag, id, so a statement passed in must have its placeholders
    // in that order.
    auto changed = conn.value()->execute(sql, flag, id);
    if (!changed) return CommandAnswer::failure(changed.error().text());
    // The count covers rows that matched, even if the flag already had that value. Zero therefore
    // means the id is unknown, and setting a flag twice succeeds.
    if (*changed == 0) return CommandAnswer::failure(std::string(kOpportunityNotFound));
    return CommandAnswer::null();
}

}  // namespace

Json construction_settings_to_json(const ConstructionIntelSettings& settings) {
    return core::encode_json(settings);
}

// Lengths are counted in characters, not bytes: forty 字 take 120 bytes and still fit a limit of
// 40.
std::expected<std::vector<std::string>, std::string> normalize_term_list(const std::vector<std::string>& items,
                                                                         std::size_t max_items,
                                                                         std::size_t max_chars) {
    std::vector<std::string> kept;
    for (const std::string& raw : items) {
        // A view into the caller's string; the text is copied only when the item is kept.
        const std::string_view item = core::trim_unicode_whitespace(raw);
        if (item.empty()) continue;
        // Length first, so an over-long repeat is still reported.
        if (core::count_scalars(item) > max_chars) {
            // Cutting by characters keeps the message short without splitting one in the middle of
            // its bytes.
            return std::unexpected(
                fmt::format("词条过长（>{}）：{}", max_chars, core::prefix_scalars(item, 12)));
        }
        // A plain scan is enough, since the kept list is never longer than max_items here.
        bool seen = false;
        for (const std::string& k : kept) {
            if (k == item) {
                seen = true;
                break;
            }
        }
        if (seen) continue;
        kept.emplace_back(item);
        // Checked after blanks and repeats are gone, so 33 entries with one repeat pass a limit of
        // 32. The 33rd distinct item stops the loop.
        if (kept.size() > max_items) return std::unexpected(fmt::format("词条数量不能超过 {}", max_items));
    }
    return kept;
}

std::expected<ConstructionIntelSettings, std::string> normalize_construction_settings(
    const ConstructionIntelSettings& settings) {
    // Starts from a copy, so the switch, the budget and the run fields pass through unchanged.
    ConstructionIntelSettings out = settings;
    // Each QM_TRY leaves on failure, so the first bad list decides the message and later ones are
    // not examined.
    out.regions = QM_TRY(normalize_term_list(settings.regions, 32, 32));
    out.cities = QM_TRY(normalize_term_list(settings.cities, 64, 32));
    out.include_keywords = QM_TRY(normalize_term_list(settings.include_keywords, 40, 40));
    out.exclude_keywords = QM_TRY(normalize_term_list(settings.exclude_keywords, 40, 40));
    // No minimum and a minimum of zero are both allowed.
    if (out.min_budget_cents && *out.min_budget_cents < 0) return std::unexpected(std::string("最低金额不能为负数"));
    return out;
}

void register_construction_opportunity_commands(CommandTable& table) {
    // The statement is fixed text and only the values come from the call. The last argument is the
    // key the front end must send.
    table.add_async("construction_intel_set_ignored", [](CommandCall& call) {
        return set_flag(call, "UPDATE construction_opportunities SET ignored = ? WHERE id = ?", "ignored");
    });
    table.add_async("construction_intel_set_starred", [](CommandCall& call) {
        return set_flag(call, "UPDATE construction_opportunities SET starred = ? WHERE id = ?", "starred");
    });
    table.add_async("construction_intel_save_settings", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const ConstructionIntelSettings requested = QM_TRY(call.arg<ConstructionIntelSettings>("settings"));
        auto normalized = normalize_construction_settings(requested);
        // A refusal comes before a connection is taken, so the stored settings stay as they were.
        if (!normalized) return CommandAnswer::failure(std::move(normalized.error()));
        const ConstructionIntelSettings& s = *normalized;
        auto conn = database->acquire(call.cancel_token());
        if (!conn) return CommandAnswer::failure(conn.error().text());
        // The id is always 1, so the first save inserts the row and later ones overwrite it. The
        // update covers the run fields too: a caller that leaves them null clears them. The eight
        // values below must follow the column order after id.
        auto written = conn.value()->execute(
            "INSERT INTO construction_intel_settings (id, enabled, regions, cities, include_keywords, "
            "exclude_keywords, min_budget_cents, last_run_at, last_run_result) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET enabled=excluded.enabled, regions=excluded.regions, "
            "cities=excluded.cities, include_keywords=excluded.include_keywords, "
            "exclude_keywords=excluded.exclude_keywords, min_budget_cents=excluded.min_budget_cents, "
            "last_run_at=excluded.last_run_at, last_run_result=excluded.last_run_result",
            s.enabled, list_json_text(s.regions), list_json_text(s.cities), list_json_text(s.include_keywords),
            list_json_text(s.exclude_keywords), s.min_budget_cents, s.last_run_at, s.last_run_result);
        if (!written) return CommandAnswer::failure(written.error().text());
        // Answers the cleaned settings, not the ones sent, so the front end can show what was
        // stored.
        return CommandAnswer(construction_settings_to_json(s));
    });
}

}  // namespace qm::construction_intel
