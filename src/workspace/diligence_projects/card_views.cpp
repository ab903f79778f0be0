// Index cards as the front end sees them, and the lawyer's dismissal of a
// duplicate mark.
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "case/materials/coverage_units.h"

namespace qm::diligence_projects {
namespace {

using E = DiligenceError;

// The columns of a card query, in this order.
constexpr std::string_view kCardColumns =
    "idx.id AS index_id, idx.document_link_id, idx.source_view_id, 1 AS recognizable, idx.source_view_revision, "
    "binding.relative_path, idx.summary, idx.status, idx.error, idx.subject, idx.material_type, idx.page_count, "
    "idx.key_fields_json, idx.importance, idx.duplicate_of, idx.confidence, idx.model_version, idx.user_locked, "
    "idx.reviewed_at, idx.enrichment_error, idx.created_at, idx.updated_at, "
    "CASE WHEN idx.error = 'ocr_deterministic_reject' THEN 1 ELSE 0 END AS deterministic, idx.error AS reason_code";

// Keeps a missing value apart from an empty text: NULL becomes JSON null, and an empty string
// stays one.
core::Json text_or_null(const db::Statement& st, int col) {
    if (st.column_is_null(col)) return nullptr;
    return st.column_text(col);
}

// Column 5 may hold a real relative path or an internal reference beginning with "unit:". A real
// path is shown whole, a prelink reference is cut to its file name, and other references get a
// placeholder name when the card has no source view.
core::Json display_path(const db::Statement& st) {
    if (st.column_is_null(5)) return nullptr;
    const std::string path = st.column_text(5);
    const bool has_view = !st.column_is_null(2) && !core::is_blank(st.column_text(2));
    if (has_view && !path.starts_with("unit:prelink:")) return path;
    // The result has two layers, an error or an optional path. Both a failed parse and an empty
    // result fall through to the checks below.
    if (auto decoded = materials::parse_prelink_unit_ref(path); decoded && *decoded) {
        const std::string& p = **decoded;
        // Both slash and backslash separate folders: "a/b.pdf" gives "b.pdf". A path that ends in
        // a separator leaves an empty name, which gets the placeholder.
        const auto cut = p.find_last_of("/\\");
        // The file name is kept in its own string: the trimmed view points into it.
        const std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
        const std::string_view last = core::trim_unicode_whitespace(name);
        return last.empty() ? std::string("未命名材料") : std::string(last);
    }
    if (path.starts_with("unit:")) return std::string("未命名材料");
    return path;
}

// Removes the tag that classify_enrichment_failure put in front, so the front end shows just the
// message. A blank error becomes null, as if there were none.
core::Json enrichment_error_display(const std::optional<std::string>& error) {
    if (!error) return nullptr;
    const std::string_view t = core::trim_unicode_whitespace(*error);
    if (t.empty()) return nullptr;
    if (t.size() > 10 && t.starts_with("[transient:")) {
        // "[transient:" has 11 characters, so the search for the bracket starts at 11. In
        // "[transient:2] Network" it stands at 12, and the text from 13 on is trimmed to
        // "Network". With no closing bracket the whole text is shown.
        if (auto close = t.find(']', 11); close != std::string_view::npos)
            return std::string(core::trim_unicode_whitespace(t.substr(close + 1)));
    }
    // The tag with its space has 12 characters. A bare "[permanent]" has lost any space by
    // trimming, so it does not match and is shown as it is.
    if (t.size() > 11 && t.starts_with("[permanent] ")) return std::string(core::trim_unicode_whitespace(t.substr(12)));
    return std::string(t);
}

}  // namespace

// The card list puts these columns into its union, so its query must also use the aliases idx and
// binding. Adding or moving a column changes the positions read in build_index_card_view and the
// other selects of that union.
std::string_view index_card_columns() { return kCardColumns; }

// Reads the current row of the statement by position, so the caller must have stepped onto a row.
// The list and the single card both go through here and so give the same shape.
core::Json build_index_card_view(const db::Statement& st, bool skipped) {
    std::optional<std::string> enrichment_error;
    if (!st.column_is_null(19)) enrichment_error = st.column_text(19);
    const bool enriched =
        is_enriched_card_tag(st.column_is_null(16) ? std::nullopt : std::optional<std::string>(st.column_text(16)));
    core::Json v = core::Json::object();
    v["indexId"] = st.column_text(0);
    v["documentLinkId"] = st.column_text(1);
    v["sourceViewId"] = text_or_null(st, 2);
    v["recognizable"] = st.column_int64(3) != 0;
    v["sourceViewRevision"] = st.column_int64(4);
    v["relativePath"] = display_path(st);
    v["summary"] = text_or_null(st, 6);
    v["status"] = st.column_text(7);
    v["error"] = text_or_null(st, 8);
    v["subject"] = text_or_null(st, 9);
    v["materialType"] = text_or_null(st, 10);
    v["pageCount"] = st.column_is_null(11) ? core::Json(nullptr) : core::Json(st.column_int64(11));
    v["keyFieldsJson"] = text_or_null(st, 12);
    v["importance"] = text_or_null(st, 13);
    v["duplicateOf"] = text_or_null(st, 14);
    v["confidence"] = st.column_is_null(15) ? core::Json(nullptr) : core::Json(st.column_double(15));
    v["modelVersion"] = text_or_null(st, 16);
    // modelVersion passes on the stored tag unchanged, while modelLine reduces it to two values. A
    // missing or unknown tag counts as deterministic.
    v["modelLine"] = enriched ? "diligence-index-card-v1" : "deterministic-material-index-v1";
    v["userLocked"] = st.column_int64(17) != 0;
    v["reviewedAt"] = text_or_null(st, 18);
    v["enrichmentError"] = enrichment_error_display(enrichment_error);
    // Worked out from the stored error with its tag, not from the text shown, which has lost the
    // tag that tells transient from permanent.
    v["enrichmentRetryable"] = classify_enrichment_error(enrichment_error).kind == EnrichmentErrorKind::transient;
    v["deterministic"] = st.column_int64(22) != 0;
    v["reasonCode"] = text_or_null(st, 23);
    v["skipped"] = skipped;
    v["createdAt"] = st.column_text(20);
    v["updatedAt"] = st.column_text(21);
    return v;
}

std::expected<core::Json, DiligenceError> load_index_card_view(db::V5Database& database, std::string_view space,
                                                               std::string_view project_id, std::string_view index_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(E::persistence_failed);
    // The data space and project are part of the condition, so a card of another project is
    // reported as not found. The left join keeps a card without a source binding; its relative
    // path is then null.
    auto st = (*conn)->query("SELECT " + std::string(kCardColumns) +
                                 " FROM diligence_material_index idx LEFT JOIN source_view_source_bindings binding ON "
                                 "binding.source_view_id = idx.source_view_id AND binding.data_space_id = "
                                 "idx.data_space_id WHERE idx.id = ?1 AND idx.data_space_id = ?2 AND idx.case_id = ?3",
                             index_id, space, project_id);
    if (!st) return std::unexpected(E::persistence_failed);
    auto row = st->step();
    if (!row) return std::unexpected(E::persistence_failed);
    if (!*row) return std::unexpected(E::not_found);
    // This query does not read the coverage items, so the view is built with skipped set to false.
    return build_index_card_view(*st, false);
}

std::expected<core::Json, DiligenceError> dismiss_diligence_content_duplicate(db::V5Database& database,
                                                                              std::string_view space,
                                                                              std::string_view project_id,
                                                                              std::string_view index_id) {
    // Ids with white space around them are refused instead of trimmed, so the id checked is the
    // very one used in the SQL.
    for (auto id : {project_id, index_id})
        if (id.empty() || core::trim_unicode_whitespace(id) != id) return std::unexpected(E::invalid_input);
    if (auto p = load_diligence_project(database, space, project_id); !p) return std::unexpected(p.error());
    {
        // The connection lives just in this block, so it is given up before load_index_card_view
        // acquires its own.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(E::persistence_failed);
        // The lawyer's word holds: the card is locked against the reconcile.
        auto changed = (*conn)->execute(
            "UPDATE diligence_material_index SET duplicate_of = NULL, user_locked = 1, updated_at = ?1 WHERE id = ?2 "
            "AND data_space_id = ?3 AND case_id = ?4",
            core::now_rfc3339(), index_id, space, project_id);
        if (!changed) return std::unexpected(E::persistence_failed);
        // No match means the card does not exist in this project. Dismissing twice still succeeds,
        // because SQLite counts the rows matched even when the mark was already empty.
        if (*changed != 1) return std::unexpected(E::not_found);
    }
    // The card is read again so that the answer shows the cleared mark, the lock and the new time
    // as stored.
    return load_index_card_view(database, space, project_id, index_id);
}

}  // namespace qm::diligence_projects
