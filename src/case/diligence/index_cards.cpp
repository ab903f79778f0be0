// The deterministic writer of due-diligence material index cards.
#include "foundation/core/error.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {

// Writes one index card on the caller's connection and leaves the commit to the caller. A card is
// identified by space, case, document link, source view and view revision, so a new revision of
// the view gets a row of its own, while writing the same one again updates the row in place.
db::DbResult<void> upsert_diligence_material_index_card(db::Connection& txn, const MaterialIndexCard& card) {
    // On a conflict, a bare column name means the stored value and excluded means the new one. A
    // locked row keeps its contents, and only page_count and updated_at move on. An unlocked row
    // takes the new summary and loses its enrichment fields, so none of them outlives the summary
    // it was stored beside. The id, created_at, user_locked and reviewed_at of the stored row stay
    // in both cases.
    auto st = QM_TRY(txn.prepare(
        "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
        "source_view_revision, summary, status, error, created_at, updated_at, page_count, model_version, "
        "user_locked, subject, material_type, key_fields_json, importance, duplicate_of, confidence, reviewed_at, "
        "enrichment_error) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL) "
        "ON CONFLICT (data_space_id, case_id, document_link_id, source_view_id, source_view_revision) DO UPDATE SET "
        "summary = CASE WHEN user_locked = 1 THEN summary ELSE excluded.summary END, "
        "status = CASE WHEN user_locked = 1 THEN status ELSE excluded.status END, "
        "error = CASE WHEN user_locked = 1 THEN error ELSE excluded.error END, "
        "model_version = CASE WHEN user_locked = 1 THEN model_version ELSE excluded.model_version END, "
        "subject = CASE WHEN user_locked = 1 THEN subject ELSE NULL END, "
        "material_type = CASE WHEN user_locked = 1 THEN material_type ELSE NULL END, "
        "key_fields_json = CASE WHEN user_locked = 1 THEN key_fields_json ELSE NULL END, "
        "importance = CASE WHEN user_locked = 1 THEN importance ELSE NULL END, "
        "duplicate_of = CASE WHEN user_locked = 1 THEN duplicate_of ELSE NULL END, "
        "confidence = CASE WHEN user_locked = 1 THEN confidence ELSE NULL END, "
        "enrichment_error = CASE WHEN user_locked = 1 THEN enrichment_error ELSE NULL END, "
        "page_count = excluded.page_count, updated_at = excluded.updated_at"));
    QM_TRY(st.bind(1, card.id));
    QM_TRY(st.bind(2, card.data_space_id));
    QM_TRY(st.bind(3, card.case_id));
    QM_TRY(st.bind(4, card.document_link_id));
    QM_TRY(st.bind(5, card.source_view_id));
    QM_TRY(st.bind(6, card.source_view_revision));
    QM_TRY(st.bind(7, card.summary));
    QM_TRY(st.bind(8, card.status));
    QM_TRY(st.bind(9, card.error));
    QM_TRY(st.bind(10, card.created_at));
    QM_TRY(st.bind(11, card.updated_at));
    QM_TRY(st.bind(12, card.page_count));
    QM_TRY(st.bind(13, card.model_version));
    // One step runs the whole insert or update, since the statement returns no rows.
    QM_TRY(st.step());
    return {};
}

}  // namespace qm::diligence
