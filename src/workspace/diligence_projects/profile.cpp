// The one write road of a project's profile: checked against the project
// revision, advancing it, and keeping the case title equal to the target.
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

using E = DiligenceError;

// Absent: keep; empty after trimming: clear (none); else the trimmed text.
struct FieldUpdate {
    bool given = false;
    std::optional<std::string> value;
};

// Trims first and then measures in Unicode scalars, with exactly the maximum accepted. Two spaces
// give a cleared field when clearable is true and invalid_input when it is false, so a given field
// that is not clearable always comes back with a value.
std::expected<FieldUpdate, E> normalise(const std::optional<std::string>& text, std::size_t most, bool clearable) {
    if (!text) return FieldUpdate{};
    const std::string_view t = core::trim_unicode_whitespace(*text);
    if (t.empty()) {
        if (!clearable) return std::unexpected(E::invalid_input);
        return FieldUpdate{true, std::nullopt};
    }
    if (core::count_scalars(t) > most) return std::unexpected(E::invalid_input);
    return FieldUpdate{true, std::string(t)};
}

// The detailed cause goes to the diagnostic log, while the caller receives just the error code.
std::unexpected<E> logged(std::string_view what, const std::string& detail, E code) {
    base::append_diagnostic_log_line(fmt::format("[diligence-profile] {}{}", what, detail));
    return std::unexpected(code);
}

}  // namespace

// Validates the input, checks the principal and the project, then does all writing in one
// transaction: advance the project revision, merge the given fields over the stored ones, update
// the profile and copy the target to the case title. A failure before the commit leaves all of
// these as they were.
std::expected<DiligenceProjectView, DiligenceError> update_diligence_profile(db::V5Database& database,
                                                                             std::string_view space,
                                                                             std::string_view principal,
                                                                             const UpdateDiligenceProfileInput& input) {
    // An id with surrounding whitespace is refused rather than trimmed, so the later queries use
    // exactly what the caller sent.
    if (input.project_id.empty() || core::trim_unicode_whitespace(input.project_id) != input.project_id)
        return std::unexpected(E::invalid_input);
    // The target is the one field that may not be cleared, since it also becomes the case title;
    // the other three accept blank text as "none".
    auto target = normalise(input.target_name, 80, false);
    if (!target) return std::unexpected(target.error());
    auto deal = normalise(input.deal_type, 64, true);
    if (!deal) return std::unexpected(deal.error());
    auto base_date = normalise(input.base_date, 32, true);
    if (!base_date) return std::unexpected(base_date.error());
    auto focus = normalise(input.review_focus, 800, true);
    if (!focus) return std::unexpected(focus.error());
    // An update that gives no field is refused, so it cannot advance the revision without changing
    // anything.
    if (!target->given && !deal->given && !base_date->given && !focus->given) return std::unexpected(E::invalid_input);
    if (auto p = principal_in_data_space(database, space, principal); !p) return std::unexpected(p.error());
    if (auto project = load_diligence_project(database, space, input.project_id); !project)
        return std::unexpected(project.error());

    // Taken once, so the revision entry, the profile and the case file carry the same time.
    const std::string now = core::now_rfc3339();
    {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return logged("begin write failed: ", txn.error().text(), E::persistence_failed);
        auto& conn = txn->conn();
        // Comes before the reads and writes below so that a caller working from an old revision is
        // turned away first. The advance is part of this transaction and does not stand unless the
        // commit succeeds.
        if (auto adv = case_domain::advance_case_domain_revision(conn, space, input.project_id, principal,
                                                                 "diligence_profile_updated", now,
                                                                 input.expected_revision);
            !adv)
            return logged("revision conflict: ", adv.error().text(), E::stale_revision);
        std::string stored_target;
        std::optional<std::string> stored_deal, stored_base, stored_focus;
        {
            // Reads inside the write transaction, so the fields the caller left out are merged
            // from values no other writer can change before the update.
            auto st = conn.query("SELECT target_name, deal_type, base_date, review_focus FROM diligence_profile WHERE "
                                 "case_id = ?1 AND data_space_id = ?2",
                                 input.project_id, space);
            if (!st) return logged("load current failed: ", st.error().text(), E::persistence_failed);
            auto row = st->step();
            if (!row) return logged("load current failed: ", row.error().text(), E::persistence_failed);
            if (!*row) return std::unexpected(E::not_found);
            stored_target = st->column_text(0);
            // Keeps NULL apart from text, so an unset field is written back as unset and not as an
            // empty string.
            auto opt = [&](int c) -> std::optional<std::string> {
                if (st->column_is_null(c)) return std::nullopt;
                return st->column_text(c);
            };
            stored_deal = opt(1);
            stored_base = opt(2);
            stored_focus = opt(3);
        }
        // Dereferencing the value is sound because normalise, called with clearable false, never
        // returns a given target without one.
        const std::string merged_target = target->given ? *target->value : stored_target;
        // A given field wins even when its value is empty, which is how clearing works: a blank
        // deal_type writes NULL, while an absent one keeps what was stored.
        auto merge = [](const FieldUpdate& u, std::optional<std::string> stored) {
            return u.given ? u.value : std::move(stored);
        };
        // Writes all four columns each time, relying on the merge for unchanged ones. The revision
        // raised here is the profile row's own, apart from the project revision advanced above.
        auto updated = conn.execute(
            "UPDATE diligence_profile SET target_name = ?1, deal_type = ?2, base_date = ?3, review_focus = ?4, "
            "revision = revision + 1, updated_at = ?5 WHERE case_id = ?6 AND data_space_id = ?7",
            merged_target, merge(*deal, stored_deal), merge(*base_date, stored_base), merge(*focus, stored_focus), now,
            input.project_id, space);
        if (!updated) return logged("update failed: ", updated.error().text(), E::persistence_failed);
        if (*updated != 1) return std::unexpected(E::stale_revision);
        // Runs even when no target was given, using the stored one, so title and target are equal
        // after any successful update.
        if (auto t = conn.execute("UPDATE case_files SET title = ?1, updated_at = ?2 WHERE id = ?3 AND "
                                  "data_space_id = ?4",
                                  merged_target, now, input.project_id, space);
            !t)
            return logged("title update failed: ", t.error().text(), E::persistence_failed);
        if (auto c = txn->commit(); !c) return logged("commit failed: ", c.error().text(), E::persistence_failed);
    }
    // Loads again after the commit, so the returned view shows what was stored; an error from this
    // load does not undo the update.
    return load_diligence_project(database, space, input.project_id);
}

}  // namespace qm::diligence_projects
