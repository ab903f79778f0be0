// A project's own copy of the checklist and its first request round.
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {

// The switch has no default, so a compiler can warn when a new enumerator lacks a case. The return
// after it catches values outside the enumeration.
std::string_view diligence_checklist_error_code(DiligenceChecklistError e) {
    switch (e) {
        case DiligenceChecklistError::invalid_input: return "invalid_input";
        case DiligenceChecklistError::stale_revision: return "stale_revision";
        case DiligenceChecklistError::not_found: return "not_found";
        case DiligenceChecklistError::state_conflict: return "state_conflict";
        case DiligenceChecklistError::invalid_template: return "invalid_template";
        case DiligenceChecklistError::persistence_failed: return "persistence_failed";
    }
    return "persistence_failed";
}

// The readable counterpart of the code above; a new enumerator needs an entry in both functions.
std::string_view diligence_checklist_error_text(DiligenceChecklistError e) {
    switch (e) {
        case DiligenceChecklistError::invalid_input: return "尽调清单输入无效";
        case DiligenceChecklistError::not_found: return "尽调项目或清单项不存在";
        case DiligenceChecklistError::stale_revision: return "尽调清单 revision 已变化";
        case DiligenceChecklistError::state_conflict: return "尽调清单状态不完整";
        case DiligenceChecklistError::invalid_template: return "尽调清单模板无效";
        case DiligenceChecklistError::persistence_failed: return "尽调清单持久化失败";
    }
    return "尽调清单持久化失败";
}

// Runs inside the caller's transaction and never commits. An error can come after some rows were
// inserted, so the caller must roll back on failure; otherwise the next call would find a partial
// set and report state_conflict. Calling it again for a project that is already set up adds no
// round or items.
std::expected<void, DiligenceChecklistError> ensure_first_diligence_round(db::Connection& txn,
                                                                          std::string_view data_space_id,
                                                                          std::string_view case_id) {
    if (auto seeded = seed_checklist_templates(txn); !seeded) return std::unexpected(seeded.error());
    auto tmpl = latest_embedded_template();
    if (!tmpl) return std::unexpected(DiligenceChecklistError::invalid_template);
    // Database errors from here on collapse into one code; their detail is not passed on.
    const auto fail = [] { return std::unexpected(DiligenceChecklistError::persistence_failed); };

    std::int64_t items = 0, rounds = 0, round_items = 0;
    {
        // Three scalar subqueries without a FROM clause give exactly one row even for an unknown
        // project, so a missing row is treated as a failure.
        auto st = txn.query(
            "SELECT (SELECT COUNT(*) FROM diligence_checklist_item WHERE data_space_id = ?1 AND case_id = ?2), "
            "(SELECT COUNT(*) FROM diligence_round WHERE data_space_id = ?1 AND case_id = ?2), "
            "(SELECT COUNT(*) FROM diligence_round_item WHERE data_space_id = ?1 AND case_id = ?2)",
            data_space_id, case_id);
        if (!st) return fail();
        auto row = st->step();
        if (!row || !*row) return fail();
        items = st->column_int64(0);
        rounds = st->column_int64(1);
        round_items = st->column_int64(2);
    }
    // Any complete set counts as done, whatever its numbers or template version: 40 items, 1 round
    // and 40 round items return here untouched.
    if (items > 0 && rounds > 0 && round_items > 0) return {};
    // A partial set, such as 12 items and no round, is refused. Filling it in could duplicate or
    // mismatch existing rows.
    if (items != 0 || rounds != 0 || round_items != 0) return std::unexpected(DiligenceChecklistError::state_conflict);

    {
        // Reached just for projects with no checklist rows yet. The row must be a diligence matter
        // in this data space with no primary classification; a count of 0 becomes not_found.
        auto st = txn.query(
            "SELECT COUNT(*) FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND matter_kind = 'diligence' "
            "AND scenario = 'diligence' AND primary_classification IS NULL",
            case_id, data_space_id);
        if (!st) return fail();
        auto row = st->step();
        if (!row || !*row) return fail();
        if (st->column_int64(0) != 1) return std::unexpected(DiligenceChecklistError::not_found);
    }

    // One timestamp serves every row, so the round, its items and both time columns agree.
    const std::string now = core::now_rfc3339();
    const std::string round_id = core::new_uuid_v4();
    // The round goes in before the items because each round item below carries its id. It starts
    // as a draft with no predecessor and no dates.
    if (!txn.execute("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, "
                     "supersedes_round_id, sent_at, replied_at, due_at, closed_at, revision, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, 1, 'initial', 'draft', NULL, NULL, NULL, NULL, NULL, 1, ?4, ?4)",
                     round_id, data_space_id, case_id, now))
        return fail();
    // Runs on across groups rather than restarting: groups of 3 and 2 items get 0 to 2 and 3 to 4,
    // so this one column keeps the whole template order.
    std::int64_t sort_order = 0;
    for (const auto& group : tmpl->groups) {
        for (const auto& item : group.items) {
            const std::string item_id = core::new_uuid_v4();
            // Titles and requirements are copied into the project's row, so later template changes
            // do not alter it. The template key, version and item key record where the text came
            // from.
            if (!txn.execute("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, title, "
                             "requirement, source, template_key, template_version, sort_order, revision, archived_at, "
                             "created_at, updated_at, group_key, template_item_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                             "'template', ?7, ?8, ?9, 1, NULL, ?10, ?10, ?11, ?12)",
                             item_id, data_space_id, case_id, group.title, item.title, item.requirement,
                             tmpl->template_key, tmpl->template_version, sort_order, now, group.key, item.key))
                return fail();
            // Pairs each checklist item with an open entry in round 1. The request text begins as
            // the item's requirement but is stored separately, and there is no earlier entry to
            // carry from.
            if (!txn.execute("INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, "
                             "requested_text, carry_from_round_item_id, request_status, resolution, note, revision, "
                             "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 'draft', 'open', NULL, 1, "
                             "?7, ?7)",
                             core::new_uuid_v4(), data_space_id, case_id, round_id, item_id, item.requirement, now))
                return fail();
            ++sort_order;
        }
    }
    return {};
}

}  // namespace qm::diligence
