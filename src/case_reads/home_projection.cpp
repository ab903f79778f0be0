/*
 * Reads the home page's cases with one query and turns each row into a card. The database source
 * checks the context, borrows a connection, steps through the rows and hands each, as a plain
 * HomeCaseRow, to `build_home_case_card`, which needs no database and can be tested alone.
 * Database failures end the load with an error text, while odd stored values, such as an unknown
 * state or an unreadable projection, only leave a card with fallback texts or empty fields.
 */
#include "case_reads/home_projection.h"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace qm::case_reads {

using nlohmann::json;

namespace {

// The scalar of `key` when it is confirmed and a text; trimmed, empty → none.
std::optional<std::string> confirmed_text(const json& projection, std::string_view key) {
    // Each level is looked up and type-checked before it is read, because `get<std::string>()`
    // throws on a value that is not a string. A missing key, a wrong type or a state such as
    // "candidate" all end in no value, so the card never shows an unconfirmed court or case
    // number.
    const auto scalars = projection.find("scalarFields");
    if (scalars == projection.end() || !scalars->is_object()) return std::nullopt;
    const auto field = scalars->find(std::string(key));
    if (field == scalars->end() || !field->is_object()) return std::nullopt;
    const auto state = field->find("state");
    if (state == field->end() || !state->is_string() || state->get<std::string>() != "confirmed") return std::nullopt;
    const auto value = field->find("value");
    if (value == field->end() || !value->is_string()) return std::nullopt;
    // Trimming comes before the empty test, so a value of blanks alone counts as none.
    std::string text = trim_text(value->get<std::string>());
    if (text.empty()) return std::nullopt;
    return text;
}

// Clients then opponents, in list order, blank names dropped, joined with "、".
std::optional<std::string> party_summary(const json& projection) {
    const auto parties = projection.find("representedParties");
    if (parties == projection.end() || !parties->is_object()) return std::nullopt;
    std::string out;
    // The array fixes the order of the sides, whatever order the JSON has them in. A side that is
    // missing or not a list is skipped without losing the other one.
    for (const char* side : {"clients", "opponents"}) {
        const auto list = parties->find(side);
        if (list == parties->end() || !list->is_array()) continue;
        for (const auto& item : *list) {
            if (!item.is_object()) continue;
            const auto name = item.find("name");
            if (name == item.end() || !name->is_string()) continue;
            std::string n = trim_text(name->get<std::string>());
            if (n.empty()) continue;
            // The separator goes in only once a name is there, so dropped names leave no stray
            // mark: clients "张三" and "  " with opponent "某某公司" give "张三、某某公司".
            if (!out.empty()) out += "、";
            out += n;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// One row per case. The LEFT JOINs keep a case that has no management event or no job, with nulls
// in those columns. Each join picks a single latest row through LIMIT 1, with the id as tie-break,
// so a case cannot appear twice. The IN test yields 1 or 0, so its sum counts the finished items:
// 3 completed and 1 excluded out of 5 give 4 and 5. A null `matter_kind` counts as litigation. The
// loader reads columns by position, so a change to the select list must be matched there.
constexpr std::string_view kCardsSql =
    "SELECT f.id, f.title, f.primary_classification, f.created_at, f.updated_at, "
    "  m.source_kind, m.eligibility, m.stage, j.state, "
    "  (SELECT sum(ci.state IN ('completed', 'not_applicable', 'excluded')) FROM coverage_items ci "
    "     WHERE ci.data_space_id = f.data_space_id AND ci.analysis_job_id = j.id), "
    "  (SELECT count(*) FROM coverage_items ci WHERE ci.data_space_id = f.data_space_id AND ci.analysis_job_id = j.id), "
    "  (SELECT r.projection_json FROM active_case_projections a JOIN case_projection_revisions r "
    "     ON r.id = a.projection_id AND r.data_space_id = a.data_space_id AND r.case_file_id = a.case_file_id "
    "     WHERE a.case_file_id = f.id AND a.data_space_id = f.data_space_id) "
    "FROM case_files f "
    "LEFT JOIN case_management_state_events m ON m.id = (SELECT e.id FROM case_management_state_events e "
    "  WHERE e.data_space_id = f.data_space_id AND e.case_file_id = f.id "
    "  ORDER BY e.source_revision DESC, e.id DESC LIMIT 1) "
    "LEFT JOIN analysis_jobs j ON j.id = (SELECT x.id FROM analysis_jobs x WHERE x.data_space_id = f.data_space_id "
    "  AND x.owner_kind = 'case_file' AND x.owner_id = f.id ORDER BY x.created_at DESC, x.id DESC LIMIT 1) "
    "WHERE f.data_space_id = ?1 AND f.archived_at IS NULL AND coalesce(f.matter_kind, 'litigation') = 'litigation' "
    "ORDER BY f.updated_at DESC, f.id";

// Keeps no state of its own: database and data space come with the context of each call, so one
// instance can serve different data spaces.
class DatabaseHomeProjection final : public HomeCaseProjectionSource {
public:
    std::expected<std::vector<HomeCaseCard>, std::string> load_home_case_projection(
        const ReadContext& ctx, std::chrono::system_clock::time_point) const override {
        if (!ctx.database) return std::unexpected(std::string("业务数据库不可用"));
        auto conn = ctx.database->acquire();
        if (!conn) return std::unexpected("读取首页案件失败：" + conn.error().text());
        // Declared after the connection it was prepared on, so it is destroyed first on every
        // return path.
        auto stmt = (*conn)->prepare(std::string(kCardsSql));
        if (!stmt) return std::unexpected("读取首页案件失败：" + stmt.error().text());
        if (auto b = stmt->bind(1, ctx.data_space_id); !b) return std::unexpected("读取首页案件失败：" + b.error().text());
        std::vector<HomeCaseCard> cards;
        for (;;) {
            auto row = stmt->step();
            // A failure midway drops the cards gathered so far; the caller gets the whole list or
            // an error, never a part of it.
            if (!row) return std::unexpected("读取首页案件失败：" + row.error().text());
            if (!*row) break;
            HomeCaseRow r;
            r.case_id = stmt->column_text(0);
            r.title = stmt->column_text(1);
            r.classification = stmt->column_text(2);
            r.created_at = stmt->column_text(3);
            r.updated_at = stmt->column_text(4);
            // Null when the case has no management event, which later becomes the eligibility
            // "unknown".
            r.management_source_kind = stmt->column_optional_text(5);
            r.management_eligibility = stmt->column_optional_text(6);
            r.management_stage = stmt->column_optional_text(7);
            r.analysis_state = stmt->column_optional_text(8);
            if (r.analysis_state) {
                // Counts only when the job has coverage items at all.
                const std::int64_t total = stmt->column_int64(10);
                // With no items the count is 0 and the sum is null, so both fields stay unset
                // instead of reading as 0 of 0.
                if (total > 0) {
                    r.analysis_completed = stmt->column_int64(9);
                    r.analysis_total = total;
                }
            }
            r.projection_json = stmt->column_optional_text(11);
            cards.push_back(build_home_case_card(r));
        }
        return cards;
    }
};

}  // namespace

// Matching is exact, so a near miss such as "closed" falls through to "unknown", as does a case
// with no value.
std::string home_case_eligibility(const std::optional<std::string>& e) {
    static constexpr std::array<std::string_view, 4> kKnown{"active", "ended_closed", "ended_mediated", "ended_other"};
    if (e)
        for (auto k : kKnown)
            if (*e == k) return std::string(k);
    return "unknown";
}

HomeBackground home_background_state(const std::optional<std::string>& s) {
    // Each entry holds the job state, the background state and the label. The two states are the
    // same word except for "succeeded", which becomes "ready".
    static constexpr std::array<std::array<std::string_view, 3>, 8> kStates{{
        {"queued", "queued", "等待材料分析"},
        {"running", "running", "材料分析中"},
        {"awaiting_provider", "awaiting_provider", "等待服务响应"},
        {"paused", "paused", "分析已暂停"},
        {"partial", "partial", "部分材料待复核"},
        {"succeeded", "ready", "材料分析完成"},
        {"failed", "failed", "材料分析失败"},
        {"cancelled", "cancelled", "材料分析已取消"},
    }};
    if (s)
        for (const auto& k : kStates)
            if (*s == k[0]) return {std::string(k[1]), std::string(k[2])};
    // Reached both without a job and with a job state the table lacks, so a new job state reads as
    // not started until it gets an entry here.
    return {"not_started", "尚未开始材料分析"};
}

HomeCaseCard build_home_case_card(const HomeCaseRow& row) {
    HomeCaseCard card;
    card.case_id = row.case_id;
    card.title = row.title;
    card.classification = row.classification;
    card.eligibility = home_case_eligibility(row.management_eligibility);
    card.analysis_status_label = home_background_state(row.analysis_state).label;
    if (row.projection_json) {
        // The `false` turns exceptions off: text that does not parse gives a discarded value,
        // which fails the object test below and leaves the three projection fields empty.
        const json projection = json::parse(*row.projection_json, nullptr, false);
        if (projection.is_object()) {
            card.party_summary = party_summary(projection);
            card.court_label = confirmed_text(projection, "case.authority");
            card.case_number = confirmed_text(projection, "case.case_number");
        }
    }
    return card;
}

std::shared_ptr<HomeCaseProjectionSource> database_home_case_projection() {
    return std::make_shared<DatabaseHomeProjection>();
}

}  // namespace qm::case_reads
