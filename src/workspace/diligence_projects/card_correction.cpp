// The lawyer's correction of an index card: under the project revision, and
// locking the card against every automatic writer.
#include <array>

#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

using E = DiligenceError;

// A corrected type outside this list is refused, whereas the enrichment code turns an unknown type
// into "other". That code holds its own copy of the same twelve values, so a change belongs in
// both.
constexpr std::array<std::string_view, 12> kMaterialTypes = {
    "corp_basic", "assets", "finance_tax", "material_contracts", "ip", "litigation",
    "employees", "subsidies", "related_party", "compliance", "ehs", "other"};

// Absent stays absent; a given value is trimmed and may not be blank.
std::expected<std::optional<std::string>, E> given_text(const std::optional<std::string>& text) {
    // The outer result tells valid from invalid, the inner optional tells given from absent: "
    // high " gives "high", "   " gives invalid_input, and an absent value gives an empty optional.
    if (!text) return std::optional<std::string>();
    const auto t = core::trim_unicode_whitespace(*text);
    if (t.empty()) return std::unexpected(E::invalid_input);
    return std::optional<std::string>(std::string(t));
}

// The team hears of a committed correction by the material's content
// fingerprint; a card whose content cannot be read back is not announced.
void append_correction_team_event(db::V5Database& database, std::string_view space, std::string_view project_id,
                                  std::string_view index_id) {
    std::optional<std::pair<std::string, std::optional<std::string>>> found;
    // The connection belongs to this if statement and is given back at its end, before the event
    // is appended through the pool.
    if (auto conn = database.acquire()) {
        // The path is a subquery rather than a join, so a card without a source binding still
        // yields its fingerprint, with a null path. With several bindings, any one of their paths
        // may be taken.
        auto st = (*conn)->query(
            "SELECT version.source_sha256, (SELECT binding.relative_path FROM source_view_source_bindings binding "
            "WHERE binding.source_view_id = card.source_view_id AND binding.data_space_id = card.data_space_id "
            "LIMIT 1) FROM diligence_material_index card JOIN source_views view ON view.id = card.source_view_id AND "
            "view.data_space_id = card.data_space_id JOIN document_content_versions version ON version.id = "
            "view.content_version_id AND version.data_space_id = view.data_space_id WHERE card.id = ?1 AND "
            "card.data_space_id = ?2 AND card.case_id = ?3",
            index_id, space, project_id);
        if (st) {
            // A failed step, no row and a null fingerprint all leave `found` empty and end in the
            // log line below.
            if (auto row = st->step(); row && *row && !st->column_is_null(0)) {
                std::optional<std::string> path;
                if (!st->column_is_null(1)) path = st->column_text(1);
                found.emplace(st->column_text(0), std::move(path));
            }
        }
    }
    // The correction is already committed at this point, so a miss is only logged and the caller
    // still gets the card.
    if (!found) {
        base::append_diagnostic_log_line("[team-events] index card source_sha256 lookup missed after correct");
        return;
    }
    // The path view points into `found`, which outlives the call.
    diligence::append_team_event(
        database.pool(),
        diligence::index_card_corrected_team_event(
            project_id, found->first,
            found->second ? std::optional<std::string_view>(*found->second) : std::nullopt));
}

}  // namespace

// Lays the given fields over the stored card. Input is checked first without the database, then
// the principal and the project, and only then does one transaction advance the project revision,
// read the card, merge and write. The revision and the card therefore change together, and the
// team event and the returned view follow the commit.
std::expected<core::Json, DiligenceError> update_diligence_index_card(db::V5Database& database, std::string_view space,
                                                                      std::string_view principal,
                                                                      const UpdateDiligenceIndexCardInput& in) {
    // Ids with surrounding whitespace are refused rather than trimmed, so an id is used exactly as
    // it was sent.
    for (std::string_view id : {std::string_view(in.project_id), std::string_view(in.index_id)})
        if (id.empty() || core::trim_unicode_whitespace(id) != id) return std::unexpected(E::invalid_input);
    auto subject = given_text(in.subject);
    auto summary = given_text(in.summary);
    auto duplicate = given_text(in.duplicate_of);
    auto type = given_text(in.material_type);
    auto importance = given_text(in.importance);
    auto key_fields = given_text(in.key_fields_json);
    // Past this check each result holds a value: `*type` is the optional and `**type` its text.
    for (const auto* f : {&subject, &summary, &duplicate, &type, &importance, &key_fields})
        if (!*f) return std::unexpected(E::invalid_input);
    if (*type && std::find(kMaterialTypes.begin(), kMaterialTypes.end(), **type) == kMaterialTypes.end())
        return std::unexpected(E::invalid_input);
    if (*importance && **importance != "high" && **importance != "medium" && **importance != "low")
        return std::unexpected(E::invalid_input);
    if (*key_fields) {
        // Stored compact with sorted keys; JSON null is no value.
        nlohmann::json parsed;
        // The text comes from the caller and parse throws on malformed JSON, so the exception is
        // turned into invalid_input here. As an example of the stored form, {"b": 1, "a": 2}
        // becomes {"a":2,"b":1}.
        try {
            parsed = nlohmann::json::parse(**key_fields);
        } catch (const std::exception&) {
            return std::unexpected(E::invalid_input);
        }
        if (parsed.is_null())
            *key_fields = std::nullopt;
        else
            *key_fields = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // This has to follow the key fields step: a request whose only field is the JSON text null has
    // become empty by now and is refused, instead of advancing the revision for nothing.
    if (!*subject && !*summary && !*duplicate && !*type && !*importance && !*key_fields)
        return std::unexpected(E::invalid_input);
    // Both checks run before the transaction opens, so a refused caller neither takes the write
    // lock nor touches the revision.
    if (auto p = principal_in_data_space(database, space, principal); !p) return std::unexpected(p.error());
    if (auto p = load_diligence_project(database, space, in.project_id); !p) return std::unexpected(p.error());

    // One timestamp serves the revision, reviewed_at and updated_at, so the three agree.
    const std::string now = core::now_rfc3339();
    {
        // Taking the write lock at the start keeps other writers out between reading the stored
        // values and writing the merged ones.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(E::persistence_failed);
        auto& conn = txn->conn();
        if (auto adv = case_domain::advance_case_domain_revision(conn, space, in.project_id, principal,
                                                                 "diligence_index_card_corrected", now,
                                                                 in.expected_revision);
            !adv)
            return std::unexpected(E::stale_revision);
        std::string status;
        std::array<std::optional<std::string>, 6> stored;  // summary, subject, type, key fields, importance, duplicate
        {
            auto st = conn.query(
                "SELECT status, summary, subject, material_type, key_fields_json, importance, duplicate_of FROM "
                "diligence_material_index WHERE id = ?1 AND data_space_id = ?2 AND case_id = ?3",
                in.index_id, space, in.project_id);
            if (!st) return std::unexpected(E::persistence_failed);
            auto row = st->step();
            if (!row) return std::unexpected(E::persistence_failed);
            if (!*row) return std::unexpected(E::not_found);
            status = st->column_text(0);
            // Column 0 is the status, so column i + 1 fills slot i; importance, for example, is
            // column 5 and lands in stored[4]. The select list and the merge calls below must keep
            // this order.
            for (int i = 0; i < 6; ++i)
                if (!st->column_is_null(i + 1)) stored[i] = st->column_text(i + 1);
        }
        // Cards in any other status are left alone and answered with state_conflict.
        if (status != "ok" && status != "failed") return std::unexpected(E::state_conflict);
        // An absent field keeps its stored value. As blanks were refused earlier, a correction can
        // replace a field but not clear it.
        auto merge = [](const std::optional<std::string>& given, const std::optional<std::string>& kept) {
            return given ? given : kept;
        };
        // The card becomes 'ok' below and so must have a summary. A failed card that has none can
        // be corrected only if the caller supplies one.
        const auto merged_summary = merge(*summary, stored[0]);
        if (!merged_summary || core::is_blank(*merged_summary)) return std::unexpected(E::invalid_input);
        // Setting user_locked is what stops the enrichment writers, whose updates require
        // user_locked = 0. The write also turns a failed card into an ok one and clears both error
        // columns.
        auto changed = conn.execute(
            "UPDATE diligence_material_index SET status = 'ok', error = NULL, enrichment_error = NULL, summary = ?1, "
            "subject = ?2, material_type = ?3, key_fields_json = ?4, importance = ?5, duplicate_of = ?6, "
            "user_locked = 1, reviewed_at = ?7, updated_at = ?7 WHERE id = ?8 AND data_space_id = ?9 AND case_id = "
            "?10 AND status IN ('ok', 'failed')",
            merged_summary, merge(*subject, stored[1]), merge(*type, stored[2]), merge(*key_fields, stored[3]),
            merge(*importance, stored[4]), merge(*duplicate, stored[5]), now, in.index_id, space, in.project_id);
        if (!changed) return std::unexpected(E::persistence_failed);
        if (*changed != 1) return std::unexpected(E::stale_revision);
        if (auto c = txn->commit(); !c) return std::unexpected(E::persistence_failed);
    }
    // The transaction's scope has closed, so the event lookup and the reload both read the
    // committed card.
    append_correction_team_event(database, space, in.project_id, in.index_id);
    return load_index_card_view(database, space, in.project_id, in.index_id);
}

}  // namespace qm::diligence_projects
