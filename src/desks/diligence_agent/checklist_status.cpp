/*
 * Works out where a project's current round stands and packs the result into one JSON payload,
 * using reads alone. The round is read first, because its id binds the item and match queries; the
 * round's items, the index cards of the case and the recorded match flags follow. Prefilter picks
 * and match flags are gathered as sets of round item ids, and a function without database access
 * then sorts each item into one bucket. A failed read ends the run with a sentence for the caller,
 * so partial counts do not get out.
 */
#include "desks/diligence_agent/checklist_status.h"

#include <fmt/format.h>

#include <map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_agent {

namespace {

using core::Json;

void log_line(const std::string& line) { base::append_diagnostic_log_line(line); }

// Calls row once per result row. A step gives an error, true for a row or false at the end, so an
// empty result is a success without a call. The callback gets no argument: it reads the
// statement's current columns through its own capture and must copy what it needs before the next
// step.
template <class Row>
std::expected<void, db::DbError> each_row(db::Statement& st, Row&& row) {
    for (;;) {
        auto stepped = st.step();
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) return {};
        row();
    }
}

}  // namespace

ChecklistStatusCounts count_checklist_status(const std::vector<std::string>& round_item_ids,
                                             const ChecklistItemMarks& marks, std::uint64_t not_indexed) {
    ChecklistStatusCounts counts;
    counts.not_indexed = not_indexed;
    // The else-if chain keeps the buckets exclusive, so the four item counts add up to the length
    // of round_item_ids. An id in both confirmed and first_tier adds one to provided_confirmed and
    // nothing to candidate. not_indexed counts materials, not items, and stays outside that sum.
    for (const auto& id : round_item_ids) {
        if (marks.confirmed.contains(id))
            ++counts.provided_confirmed;
        else if (marks.candidate.contains(id) || marks.first_tier.contains(id))
            ++counts.candidate;
        else if (marks.second_tier.contains(id))
            ++counts.uncertain;
        else
            ++counts.unmatched;
    }
    return counts;
}

std::expected<Json, std::string> build_checklist_status(const db::V5Database& database, std::string_view space,
                                                        std::string_view project_id) {
    namespace dd = diligence;
    // The log gets the descriptive text and the caller gets the error code, so a project without a
    // round is answered with a sentence ending in not_found.
    const auto checklist_failed = [](dd::DiligenceChecklistError e) -> std::expected<Json, std::string> {
        log_line("[checklist-status] load checklist failed: " + std::string(dd::diligence_checklist_error_text(e)));
        return std::unexpected("读取尽调清单失败:" + std::string(dd::diligence_checklist_error_code(e)));
    };
    // The checklist page gives a new project its first round; this reader
    // writes nothing, so a project without a round has no checklist yet.
    auto view = dd::read_diligence_checklist_view(database.pool(), space, project_id);
    if (!view) return checklist_failed(view.error());

    // The view read above is handed the pool itself; the three queries below share this one
    // connection. Each sits in its own block, so its statement is gone before the next query
    // starts.
    auto pooled = database.acquire();
    if (!pooled) {
        log_line("[checklist-status] round items failed: " + pooled.error().text());
        return std::unexpected("读取尽调清单项失败:" + pooled.error().text());
    }
    db::Connection& conn = **pooled;

    std::vector<diligence_projects::PrefilterItem> items;
    {
        const auto fail = [](const db::DbError& e) -> std::expected<Json, std::string> {
            log_line("[checklist-status] round items failed: " + e.text());
            return std::unexpected("读取尽调清单项失败:" + e.text());
        };
        // This query decides which items are counted: archived ones drop out here. An item without
        // a group_key falls back to its group_name. Sorting by sort_order and then id gives the
        // prefilter the same item order on each run.
        auto st = conn.query(
            "SELECT item_row.id, COALESCE(item.group_key, item.group_name), item.title, item.requirement, "
            "item_row.requested_text FROM diligence_round_item item_row JOIN diligence_checklist_item item ON "
            "item.id = item_row.item_id AND item.data_space_id = item_row.data_space_id AND item.case_id = "
            "item_row.case_id WHERE item_row.data_space_id = ?1 AND item_row.case_id = ?2 AND item_row.round_id = ?3 "
            "AND item.archived_at IS NULL ORDER BY item.sort_order, item.id",
            space, project_id, view->round.id);
        if (!st) return fail(st.error());
        if (auto ok = each_row(*st, [&] {
                // The braces fill PrefilterItem by position, so the SELECT list and this list must
                // change together. Nullable columns arrive as empty strings.
                items.push_back({st->column_text(0), st->column_optional_text(1).value_or(""), st->column_text(2),
                                 st->column_optional_text(3).value_or(""), st->column_optional_text(4).value_or("")});
            });
            !ok)
            return fail(ok.error());
    }

    std::vector<diligence_projects::IndexMatchCandidate> materials;
    {
        const auto fail = [](const db::DbError& e) -> std::expected<Json, std::string> {
            log_line("[checklist-status] index rows failed: " + e.text());
            return std::unexpected("读取尽调索引卡失败:" + e.text());
        };
        // A card counts only while its revision equals that of its source view: a card made for
        // revision 1 drops out once the view stands at 2. The LEFT JOIN keeps a card whose view
        // has no binding and gives it an empty path. The spliced condition narrows the rows
        // further, to current cards.
        auto st = conn.query(
            fmt::format("SELECT card.id, card.source_view_id, card.source_view_revision, card.summary, "
                        "card.material_type, card.key_fields_json, COALESCE(binding.relative_path, ''), "
                        "card.model_version, card.user_locked FROM diligence_material_index card "
                        "JOIN source_views source ON source.id = card.source_view_id AND source.data_space_id = "
                        "card.data_space_id AND source.revision = card.source_view_revision "
                        "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = card.source_view_id "
                        "AND binding.data_space_id = card.data_space_id "
                        "WHERE card.data_space_id = ?1 AND card.case_id = ?2 AND card.status = 'ok' AND "
                        "length(trim(card.summary)) > 0 AND {} ORDER BY card.id",
                        diligence_projects::current_index_card_condition()),
            space, project_id);
        if (!st) return fail(st.error());
        if (auto ok = each_row(*st, [&] {
                diligence_projects::IndexMatchCandidate m;
                m.card_id = st->column_text(0);
                m.source_view_id = st->column_text(1);
                m.source_view_revision = st->column_int64(2);
                m.summary = st->column_text(3);
                m.material_type = st->column_optional_text(4);
                m.key_fields_json = st->column_optional_text(5);
                m.relative_path = st->column_text(6);
                m.model_version = st->column_optional_text(7);
                m.user_locked = st->column_int64(8) != 0;
                materials.push_back(std::move(m));
            });
            !ok)
            return fail(ok.error());
    }

    ChecklistItemMarks marks;
    // Taken from the materials alone, whatever the items are, so a round whose items are all
    // archived still reports it.
    const auto not_indexed =
        static_cast<std::uint64_t>(diligence_projects::count_items_without_index_card(materials));
    if (!items.empty() && !materials.empty()) {
        // One item can have several picks and so land in both tiers. The sets keep its id once per
        // tier, and the counting order lets first_tier win.
        for (const auto& pick : diligence_projects::prefilter_checklist_matches(items, materials,
                                                                                diligence_projects::kMatchPairsPerItem))
            (pick.fallback ? marks.second_tier : marks.first_tier).insert(pick.round_item_id);
    }

    {
        const auto fail = [](const db::DbError& e) -> std::expected<Json, std::string> {
            log_line("[checklist-status] match flags failed: " + e.text());
            return std::unexpected("读取清单匹配状态失败:" + e.text());
        };
        // Grouping gives one row per round item. An item without a match, or with rejected ones
        // only, reads 0 and 0. Archived items are not filtered here, so marks may hold ids that
        // are absent from items; they have no effect, because counting walks items.
        auto st = conn.query(
            "SELECT item_row.id, MAX(CASE WHEN m.disposition = 'confirmed' THEN 1 ELSE 0 END), "
            "MAX(CASE WHEN m.disposition = 'candidate' THEN 1 ELSE 0 END) FROM diligence_round_item item_row "
            "LEFT JOIN diligence_item_material_match m ON m.round_item_id = item_row.id AND m.data_space_id = "
            "item_row.data_space_id AND m.case_id = item_row.case_id WHERE item_row.data_space_id = ?1 AND "
            "item_row.case_id = ?2 AND item_row.round_id = ?3 GROUP BY item_row.id",
            space, project_id, view->round.id);
        if (!st) return fail(st.error());
        if (auto ok = each_row(*st, [&] {
                // An item with one confirmed and one candidate match reads 1 and 1 and is marked
                // confirmed only.
                if (st->column_int64(1) == 1)
                    marks.confirmed.insert(st->column_text(0));
                else if (st->column_int64(2) == 1)
                    marks.candidate.insert(st->column_text(0));
            });
            !ok)
            return fail(ok.error());
    }

    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.round_item_id);
    const auto counts = count_checklist_status(ids, marks, not_indexed);
    // The missing_* numbers come from the checklist view, not from the buckets counted here, so
    // the two groups need not add up. The agent context reads the count keys back by name, so
    // renaming one means changing its parser too.
    return Json{{"kind", "checklist_status"},
                {"round_no", static_cast<std::uint64_t>(view->round.round_no)},
                {"round_kind", view->round.kind},
                {"provided_confirmed", counts.provided_confirmed},
                {"candidate", counts.candidate},
                {"unmatched", counts.unmatched},
                {"uncertain", counts.uncertain},
                {"not_indexed", counts.not_indexed},
                {"priorities_curated", view->priorities_curated},
                {"missing_required", static_cast<std::uint64_t>(view->missing_counts.required)},
                {"missing_recommended", static_cast<std::uint64_t>(view->missing_counts.recommended)},
                {"missing_optional", static_cast<std::uint64_t>(view->missing_counts.optional)}};
}

}  // namespace qm::diligence_agent
