// Which materials a due-diligence index round still has to recognise: the
// settled index cards of the project, the re-recognition requests that may
// be claimed now, and the narrowing of the material list by both.
#include <algorithm>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/recognition/recognition_internal.h"

namespace qm::recognition {

using analysis_jobs::AnalysisJob;

namespace {

// Paths may be stored with either slash, so both sides of every comparison below go through this.
std::string slash_form(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

RecognitionError dbe(const db::DbError& e) { return RecognitionError::database(e.text()); }

}  // namespace

// A select meant to be put inside another query: ?1 is the data space, ?2 the material root and ?3
// the case file. It yields queued, unclaimed requests whose link is still in place and whose path
// is known.
std::string claimable_reocr_requests_sql() {
    // The material's path: the active view's binding in the root, else the
    // newest observation of the link in the root.
    static const std::string kPath = "COALESCE(binding.relative_path, observation.relative_path)";
    // The binding's reference wins; otherwise it comes from the root's latest scan, matched by the
    // observed path. When neither exists it is NULL and equals nothing, so the last exclusion test
    // cannot hold the request back.
    static const std::string kRef = "COALESCE(binding.source_ref, prelink.source_ref)";
    // Import rules hold a request back while active or merely suggested. A folder rule "a/b"
    // covers "a/b" and "a/b/c.pdf" but not "a/bc.pdf", because the prefix is compared with its
    // slash. A rule whose reason contains ':direct_text_too_short:' covers its exact path and
    // nothing below it.
    return "SELECT request.id AS request_id, " + kPath + " AS relative_path, " + kRef +
           " AS source_ref, request.document_link_id, request.data_space_id, request.material_root_id "
           "FROM material_reocr_requests request "
           "JOIN document_links link ON link.id = request.document_link_id AND link.data_space_id = "
           "request.data_space_id AND link.unlinked_at IS NULL "
           "LEFT JOIN source_views view ON view.document_link_id = link.id AND view.data_space_id = "
           "link.data_space_id AND view.state = 'active' "
           "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND "
           "binding.data_space_id = view.data_space_id AND binding.material_root_id = request.material_root_id "
           "LEFT JOIN material_observations observation ON observation.id = (SELECT newest.id FROM "
           "material_observations newest WHERE newest.data_space_id = request.data_space_id AND "
           "newest.material_root_id = request.material_root_id AND newest.document_link_id = link.id ORDER BY "
           "newest.observed_at DESC, newest.id DESC LIMIT 1) "
           "LEFT JOIN prelink_material_observations prelink ON prelink.data_space_id = request.data_space_id AND "
           "prelink.material_root_id = request.material_root_id AND prelink.relative_path = "
           "observation.relative_path AND prelink.scan_generation = (SELECT MAX(latest.scan_generation) FROM "
           "prelink_material_observations latest WHERE latest.data_space_id = request.data_space_id AND "
           "latest.material_root_id = request.material_root_id) "
           "WHERE request.data_space_id = ?1 AND request.material_root_id = ?2 AND link.case_file_id = ?3 AND "
           "request.state = 'queued' AND request.claimed_at IS NULL AND " + kPath + " IS NOT NULL "
           "AND NOT EXISTS (SELECT 1 FROM material_exclusions rule WHERE rule.data_space_id = request.data_space_id "
           "AND rule.material_root_id = request.material_root_id AND rule.source = 'import_rule' AND rule.state IN "
           "('active', 'suggested') AND ((rule.target_kind = 'document' AND rule.document_link_id = link.id) OR "
           "(rule.target_kind = 'folder' AND (rule.relative_path = " + kPath + " OR (instr(rule.reason_code, "
           "':direct_text_too_short:') = 0 AND substr(" + kPath + ", 1, length(rule.relative_path) + 1) = "
           "rule.relative_path || '/'))))) "
           "AND NOT EXISTS (SELECT 1 FROM prelink_material_exclusions held WHERE held.data_space_id = "
           "request.data_space_id AND held.material_root_id = request.material_root_id AND held.state IN "
           "('active', 'suggested') AND held.source = 'import_rule' AND held.source_ref = " + kRef + ")";
}

// Tells whether a card spares its material another recognition. The order matters: status comes
// before everything, so even a card locked by the user is not settled unless it is "ok".
bool index_card_settled(std::string_view status, bool user_locked, const std::optional<std::string>& enrichment_error,
                        const std::optional<std::string>& updated_at, core::SystemTime now) {
    if (status != "ok") return false;
    if (user_locked) return true;
    if (!enrichment_error) return true;
    const std::string_view error = core::trim_unicode_whitespace(*enrichment_error);
    // An error of blanks alone counts as no error.
    if (error.empty()) return true;
    // A permanent error settles the card, so the material is not recognised again on its account.
    if (error.starts_with("[permanent] ")) return true;
    // A transient failure holds the material back only for a minute after
    // it was written, while its retry is still on its way.
    if (!updated_at) return false;
    auto at = core::parse_rfc3339(*updated_at);
    // An unreadable time cannot prove that the minute is still running, so the material is taken
    // up again.
    if (!at) return false;
    // A card written 30 seconds ago still holds its material back; at exactly 60 seconds it no
    // longer does.
    return now - *at < std::chrono::seconds(60);
}

// Drops the materials whose card is settled, unless a claimable request asks for them again. The
// list is taken by value and its records are moved, and those kept stay in their order.
std::expected<std::vector<MaterialRecord>, RecognitionError> narrow_to_materials_needing_index_cards(
    db::Connection& conn, const AnalysisJob& job, std::vector<MaterialRecord> materials, core::SystemTime now) {
    // The card that stands for each document link of the project.
    auto cards = conn.prepare(
        "SELECT binding.relative_path, version.source_sha256, card.status, card.user_locked, card.enrichment_error, "
        "card.updated_at FROM diligence_material_index card "
        "JOIN source_views view ON view.id = card.source_view_id AND view.data_space_id = card.data_space_id "
        "JOIN document_content_versions version ON version.id = view.content_version_id "
        "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND "
        "binding.data_space_id = view.data_space_id "
        "WHERE card.data_space_id = ?1 AND card.case_id = ?2 AND card.id = (SELECT pick.id FROM "
        "diligence_material_index pick WHERE pick.data_space_id = card.data_space_id AND pick.case_id = "
        "card.case_id AND pick.document_link_id = card.document_link_id ORDER BY pick.user_locked DESC, "
        "(pick.source_view_id = (SELECT active.id FROM source_views active WHERE active.data_space_id = "
        "pick.data_space_id AND active.document_link_id = pick.document_link_id AND active.state = 'active' ORDER "
        "BY active.revision DESC, active.id DESC LIMIT 1)) DESC, pick.updated_at DESC, pick.id DESC LIMIT 1)");
    if (!cards) return std::unexpected(dbe(cards.error()));
    cards->bind(1, job.data_space_id).value();
    cards->bind(2, case_of(job)).value();
    bool any_card = false;
    std::set<std::pair<std::string, std::string>> settled;
    while (true) {
        auto row = cards->step();
        if (!row) return std::unexpected(dbe(row.error()));
        if (!*row) break;
        // Set before the card is judged, since unsettled cards also show that the project has an
        // index.
        any_card = true;
        const auto path = cards->column_optional_text(0);
        if (!index_card_settled(cards->column_text(2), cards->column_int64(3) != 0, cards->column_optional_text(4),
                                cards->column_optional_text(5), now))
            continue;
        // The path is paired with the content hash, so a file changed under the same name no
        // longer matches and is recognised again. A card without a path settles nothing.
        if (path && !path->empty()) settled.emplace(slash_form(*path), cards->column_text(1));
    }
    // Replacing the value destroys the finished statement before the next one is prepared. The
    // error put in its place is never read.
    cards = std::unexpected(db::DbError::other("done"));
    // Without any card nothing can be settled, so every material is needed and the requests need
    // not be looked up.
    if (!any_card) return materials;

    auto claimable = conn.prepare("SELECT claimable.relative_path FROM (" + claimable_reocr_requests_sql() +
                                  ") claimable");
    if (!claimable) return std::unexpected(dbe(claimable.error()));
    // The three values must follow the numbering that claimable_reocr_requests_sql sets out.
    claimable->bind(1, job.data_space_id).value();
    claimable->bind(2, job.material_root_id).value();
    claimable->bind(3, case_of(job)).value();
    std::set<std::string> forced;
    while (true) {
        auto row = claimable->step();
        if (!row) return std::unexpected(dbe(row.error()));
        if (!*row) break;
        forced.insert(slash_form(claimable->column_text(0)));
    }
    std::vector<MaterialRecord> kept;
    for (auto& m : materials) {
        const std::string path = slash_form(m.relative_path);
        // A request outweighs a settled card, a locked one included. A material with neither
        // request nor settled card is kept as well.
        if (forced.contains(path) || !settled.contains({path, m.source_sha256})) kept.push_back(std::move(m));
    }
    return kept;
}

}  // namespace qm::recognition
