/*
 * Collects the enforcement records of one case into a single JSON object with one array per list.
 * One function finds the id of the current procedure; the other takes a procedure id and runs a
 * fixed series of queries, each turned into objects by rows(). Columns and JSON keys are paired by
 * position only, so a SELECT and its field list must be changed together. The first query that
 * fails ends the work, and its error is returned instead of a partly filled object.
 */
#include "enforcement/execution_workspace/baseline.h"

#include <optional>
#include <vector>

#include "case/case_domain/live_party.h"
#include "enforcement/execution_ledgers/repayments.h"

namespace qm::execution_workspace {

namespace {

using core::Json;

// Decides how a column is read. Only opt_text asks whether the value is NULL and keeps it as JSON
// null; use it for each column that may be empty, since text and integer are read without that
// test.
enum class Col { text, opt_text, integer };
// The place of a Field in its list is the index of the column it reads; `key` is the name in the
// output object.
struct Field {
    const char* key;
    Col col;
};

// Runs `sql` (bound to data space, case and, where it names ?3, procedure) and turns
// each row into an object of `fields`, column by column.
db::DbResult<Json> rows(db::Connection& conn, std::string_view sql, const std::vector<Field>& fields,
                        std::string_view data_space_id, std::string_view case_file_id, std::string_view procedure_id) {
    // Lists not bound to the procedure leave ?3 out.
    auto st = sql.find("?3") == std::string_view::npos ? conn.query(sql, data_space_id, case_file_id)
                                                        : conn.query(sql, data_space_id, case_file_id, procedure_id);
    if (!st) return std::unexpected(st.error());
    // Stays an empty array when no row matches, so a list without entries is never null.
    Json out = Json::array();
    for (;;) {
        // The result has two layers: the outer one carries a database error, the inner one is
        // false once the rows are used up. Testing only one would take a failure for the end of
        // the list or the reverse.
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        Json row = Json::object();
        for (size_t i = 0; i < fields.size(); ++i) {
            // Field i reads column i. A column selected beyond the end of the list would be
            // dropped without notice, and a swapped pair would put values under each other's keys.
            const int c = static_cast<int>(i);
            switch (fields[i].col) {
                case Col::text: row[fields[i].key] = st->column_text(c); break;
                case Col::opt_text:
                    row[fields[i].key] = st->column_is_null(c) ? Json(nullptr) : Json(st->column_text(c));
                    break;
                case Col::integer: row[fields[i].key] = st->column_int64(c); break;
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Active verified source views of the case's linked documents with their
// metadata.
constexpr std::string_view kLiveViews =
    "FROM source_views v JOIN document_links l ON l.id = v.document_link_id AND l.data_space_id = v.data_space_id "
    "AND l.case_file_id = ?2 AND l.unlinked_at IS NULL "
    "JOIN case_material_metadata m ON m.data_space_id = v.data_space_id AND m.document_link_id = l.id "
    "AND m.case_file_id = ?2 "
    "WHERE v.data_space_id = ?1 AND v.state = 'active' AND v.quality_state = 'verified' AND v.revision >= 1 ";

}  // namespace

db::DbResult<std::string> baseline_procedure_id(db::Connection& conn, std::string_view data_space_id,
                                                std::string_view case_file_id) {
    auto current = execution_ledgers::current_enforcement_procedure(conn, data_space_id, case_file_id);
    if (!current) return std::unexpected(current.error());
    // Having no current procedure is not an error but the empty text. Lists that bind ?3 to
    // procedure_id then find nothing, while the candidates and the legacy obligations can still
    // have rows.
    return current->value_or(std::string());
}

db::DbResult<Json> load_execution_baseline(db::Connection& conn, std::string_view data_space_id,
                                           std::string_view case_file_id, std::string_view procedure_id) {
    using enum Col;
    Json out = Json::object();
    out["caseFileId"] = std::string(case_file_id);
    // Holds the first error. The steps below do not return early themselves, so this is what stops
    // the later ones.
    std::optional<db::DbError> failed;
    // Runs one list and stores it under `key`. All lists share the same three bound values, so a
    // query must use ?1 for the data space, ?2 for the case and ?3 for the procedure. The key is
    // written only when the whole list was read.
    const auto step = [&](const char* key, const std::string& sql, const std::vector<Field>& fields) {
        if (failed) return;
        auto list = rows(conn, sql, fields, data_space_id, case_file_id, procedure_id);
        if (!list) {
            failed = list.error();
            return;
        }
        out[key] = std::move(*list);
    };
    // Court documents not yet confirmed as a title of this procedure. The match includes the
    // source view's revision: a title confirmed on revision 2 of a view no longer hides the
    // document once the view is at revision 3. A title confirmed in another procedure does not
    // hide it either. Blank and NULL names are left out, so displayName can be read as plain text.
    step("titleCandidates",
         "SELECT l.id, v.id, v.revision, m.display_name, m.submission_stage " + std::string(kLiveViews) +
             "AND m.category = '法院文书' AND trim(coalesce(m.display_name, '')) <> '' "
             "AND NOT EXISTS (SELECT 1 FROM enforcement_titles t WHERE t.data_space_id = ?1 AND t.case_file_id = ?2 "
             "AND t.procedure_id = ?3 AND t.review_state = 'confirmed' AND t.document_link_id = l.id "
             "AND t.source_view_id = v.id AND t.source_view_revision = v.revision) "
             "ORDER BY m.display_name, l.id, v.id",
         {{"documentLinkId", text}, {"sourceViewId", text}, {"sourceViewRevision", integer}, {"displayName", text},
          {"submissionStage", opt_text}});
    // Not bound to the procedure, and documents already used for a title are not taken out. The
    // limit applies after sorting by category and name, so of 620 matches the last 120 in that
    // order are missing, whichever categories they belong to.
    step("evidenceCandidates",
         "SELECT l.id, v.id, v.revision, m.display_name, m.category " + std::string(kLiveViews) +
             "AND trim(coalesce(m.display_name, '')) <> '' AND trim(coalesce(m.category, '')) <> '' "
             "ORDER BY m.category, m.display_name, l.id, v.id LIMIT 500",
         {{"documentLinkId", text}, {"sourceViewId", text}, {"sourceViewRevision", integer}, {"displayName", text},
          {"category", text}});
    // Confirmed titles of this procedure only. Sorting by id after created_at keeps the order the
    // same between calls when two rows carry the same time, as in the obligation lists below.
    step("titles",
         "SELECT id, case_file_id, procedure_id, instrument_kind, display_name, instrument_number, effective_state, "
         "effective_on, document_link_id, source_view_id, source_view_revision, review_state, revision, created_at, "
         "updated_at FROM enforcement_titles WHERE data_space_id = ?1 AND case_file_id = ?2 AND procedure_id = ?3 "
         "AND review_state = 'confirmed' ORDER BY created_at, id",
         {{"id", text}, {"caseFileId", text}, {"procedureId", text}, {"instrumentKind", text}, {"displayName", text},
          {"instrumentNumber", opt_text}, {"effectiveState", text}, {"effectiveOn", opt_text},
          {"documentLinkId", text}, {"sourceViewId", text}, {"sourceViewRevision", integer}, {"reviewState", text},
          {"revision", integer}, {"createdAt", text}, {"updatedAt", text}});
    // The IS NOT NULL tests back the field list: titleId, obligationLabel and updatedAt are read
    // as plain text, so rows without them must stay out. The two terms columns are handed on as
    // text, as stored, and are not parsed into nested JSON.
    step("monetaryObligations",
         "SELECT id, case_file_id, procedure_id, title_id, obligation_label, original_minor, currency, "
         "performance_due_on, interest_terms_json, fee_terms_json, review_state, revision, created_at, updated_at "
         "FROM enforcement_obligations WHERE data_space_id = ?1 AND case_file_id = ?2 AND procedure_id = ?3 "
         "AND review_state = 'confirmed' AND title_id IS NOT NULL AND obligation_label IS NOT NULL "
         "AND updated_at IS NOT NULL ORDER BY created_at, id",
         {{"id", text}, {"caseFileId", text}, {"procedureId", text}, {"titleId", text}, {"obligationLabel", text},
          {"originalMinor", integer}, {"currency", text}, {"performanceDueOn", opt_text},
          {"interestTermsJson", opt_text}, {"feeTermsJson", opt_text}, {"reviewState", text}, {"revision", integer},
          {"createdAt", text}, {"updatedAt", text}});
    // Obligations of the whole case still marked legacy_unreviewed. No procedure or title is asked
    // for or returned. As the list above takes only confirmed rows, an obligation cannot appear in
    // both.
    step("legacyMonetaryObligations",
         "SELECT id, case_file_id, original_minor, currency, source_revision, revision, created_at, updated_at "
         "FROM enforcement_obligations WHERE data_space_id = ?1 AND case_file_id = ?2 "
         "AND review_state = 'legacy_unreviewed' AND updated_at IS NOT NULL ORDER BY created_at, id",
         {{"id", text}, {"caseFileId", text}, {"originalMinor", integer}, {"currency", text},
          {"sourceRevision", integer}, {"revision", integer}, {"createdAt", text}, {"updatedAt", text}});
    // Same scope and confirmed state as the monetary list, from a table of its own, so the two
    // lists can hold the same shape of id without meaning the same obligation.
    step("nonMonetaryObligations",
         "SELECT id, case_file_id, procedure_id, title_id, obligation_kind, obligation_label, obligation_details, "
         "performance_due_on, review_state, revision, created_at, updated_at FROM enforcement_non_monetary_obligations "
         "WHERE data_space_id = ?1 AND case_file_id = ?2 AND procedure_id = ?3 AND review_state = 'confirmed' "
         "ORDER BY created_at, id",
         {{"id", text}, {"caseFileId", text}, {"procedureId", text}, {"titleId", text}, {"obligationKind", text},
          {"obligationLabel", text}, {"obligationDetails", text}, {"performanceDueOn", opt_text},
          {"reviewState", text}, {"revision", integer}, {"createdAt", text}, {"updatedAt", text}});
    // The join to procedures admits only a procedure of the enforcement domain, so the id of any
    // other kind of procedure gives an empty list. The condition from case_domain is built for the
    // alias "pp"; renaming the alias in the query means changing that argument too.
    step("procedureParties",
         "SELECT pp.procedure_id, pp.party_entity_id, e.display_name, pp.legal_role FROM procedure_parties pp "
         "JOIN procedures p ON p.id = pp.procedure_id AND p.data_space_id = pp.data_space_id "
         "AND p.case_file_id = pp.case_file_id AND p.domain = 'enforcement' "
         "JOIN party_entities e ON e.id = pp.party_entity_id AND e.data_space_id = pp.data_space_id "
         "AND e.case_file_id = pp.case_file_id "
         "WHERE pp.data_space_id = ?1 AND pp.case_file_id = ?2 AND pp.procedure_id = ?3 "
         "AND pp.assertion_status = 'confirmed' AND " + case_domain::procedure_party_stands_sql("pp") +
             " ORDER BY p.sequence, pp.created_at, pp.id",
         {{"procedureId", text}, {"partyEntityId", text}, {"partyDisplayName", text}, {"legalRole", text}});
    // obligation_id refers to one of two tables, and obligation_kind says which, so each kind has
    // its own branch. The obligation must be confirmed and belong to this procedure, though the
    // party row itself names no procedure here. EXISTS only tests the obligation and so cannot
    // multiply the party rows.
    step("obligationParties",
         "SELECT op.id, op.case_file_id, op.obligation_kind, op.obligation_id, op.party_entity_id, e.display_name, "
         "op.party_role, op.liability_kind, op.share_text, op.created_at FROM enforcement_obligation_parties op "
         "JOIN party_entities e ON e.id = op.party_entity_id AND e.data_space_id = op.data_space_id "
         "AND e.case_file_id = op.case_file_id "
         "WHERE op.data_space_id = ?1 AND op.case_file_id = ?2 AND ("
         "(op.obligation_kind = 'monetary' AND EXISTS (SELECT 1 FROM enforcement_obligations o WHERE o.id = "
         "op.obligation_id AND o.data_space_id = ?1 AND o.case_file_id = ?2 AND o.procedure_id = ?3 "
         "AND o.review_state = 'confirmed')) OR "
         "(op.obligation_kind = 'non_monetary' AND EXISTS (SELECT 1 FROM enforcement_non_monetary_obligations o "
         "WHERE o.id = op.obligation_id AND o.data_space_id = ?1 AND o.case_file_id = ?2 AND o.procedure_id = ?3 "
         "AND o.review_state = 'confirmed'))) ORDER BY op.created_at, op.id",
         {{"id", text}, {"caseFileId", text}, {"obligationKind", text}, {"obligationId", text},
          {"partyEntityId", text}, {"partyDisplayName", text}, {"partyRole", text}, {"liabilityKind", text},
          {"shareText", opt_text}, {"createdAt", text}});
    // Checked once after all steps; `out` may hold the lists read before the failure, and they are
    // discarded with it.
    if (failed) return std::unexpected(*failed);
    return out;
}

}  // namespace qm::execution_workspace
