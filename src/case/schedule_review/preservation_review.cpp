// The preservation list and the helpers it shares with the review.
#include "case/schedule_review/preservation_review.h"

#include <map>
#include <set>

#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "case/schedule_review/review_rows_internal.h"

namespace qm::schedule_review {

namespace cd = case_domain;
using core::Json;
using detail::column;
using detail::each_row;
using detail::owner_rows;

// The id depends on nothing but the candidate id, so the list can show it before the measure
// exists. review_case_preservation computes it again and refuses a request on a candidate whose
// measureId differs, so a change to this text would break requests built from an earlier list.
std::string prospective_measure_id(std::string_view candidate_id) {
    return "preservation-measure:" +
           core::sha256_hex("quillmark.preservation-measure.v1:" + std::string(candidate_id));
}

// These three parsers read texts out of stored version rows, so an unknown text is reported as a
// database error and not as a bad request. The list uses them, and so does
// payload_from_current_version on a cancel.
Reviewed<cd::PreservationAssetKind> parse_preservation_asset_kind(std::string_view text) {
    if (auto k = cd::parse_asset_kind(text)) return *k;
    return std::unexpected(base::new_coded_error("database", "asset kind 损坏"));
}
Reviewed<cd::PreservationMeasureKind> parse_preservation_measure_kind(std::string_view text) {
    if (auto k = cd::parse_measure_kind(text)) return *k;
    return std::unexpected(base::new_coded_error("database", "measure kind 损坏"));
}
Reviewed<cd::PreservationRenewalStatus> parse_preservation_renewal_status(std::string_view text) {
    if (auto k = cd::parse_renewal_status(text)) return *k;
    return std::unexpected(base::new_coded_error("database", "renewal status 损坏"));
}

namespace {

// The code for rows that could be read but do not fit together, such as an unresolved anchor or a
// payload that no longer validates.
CodedError invalid(std::string_view message) { return base::new_coded_error("projection_invalid", message); }

using EvidenceMap = std::map<std::string, std::vector<std::string>>;

// The rows must arrive sorted by owner and then by anchor, because a repeat is found by looking at
// the last anchor of the owner's list alone. The rows (m1, a1), (m1, a2) give m1 two anchors,
// while (m1, a1) twice in a row fails the whole list.
Reviewed<EvidenceMap> group_preservation_evidence(const std::vector<std::pair<std::string, std::string>>& rows) {
    EvidenceMap map;
    for (const auto& [owner, anchor] : rows) {
        auto& list = map[owner];
        if (!list.empty() && list.back() == anchor) return std::unexpected(invalid("保全证据引用重复"));
        list.push_back(anchor);
    }
    return map;
}

// An unknown owner and an empty list both give null, so callers test one pointer. The pointer
// leads into the map and lives no longer than the map does.
const std::vector<std::string>* listed(const EvidenceMap& map, const std::string& owner) {
    const auto it = map.find(owner);
    return it == map.end() || it->second.empty() ? nullptr : &it->second;
}

// Null gives an empty array, not a JSON null. The ids are sorted here so that the reply's order
// does not hang on a query's ORDER BY.
Json sorted_ids(const std::vector<std::string>* ids) {
    Json out = Json::array();
    if (!ids) return out;
    std::vector<std::string> sorted = *ids;
    std::sort(sorted.begin(), sorted.end());
    for (auto& id : sorted) out.push_back(std::move(id));
    return out;
}

// The term comes from the validated measure, not from the stored columns. Measures and pending
// candidates share this step, so equal payloads show equal terms.
void term_fields(Json& v, const cd::ValidatedPreservationMeasure& m) {
    v["durationYears"] = m.duration_years;
    v["ruleVersion"] = m.rule_version;
    v["expiresOn"] = m.expires_on;
}

// The fragment needs the outer query to use the alias "version", and it holds no placeholders, so
// splicing it in leaves the bound parameters as they are. With stored versions 1, 2 and 3 just the
// row of version 3 passes.
constexpr std::string_view kCurrentVersion =
    "version.version = (SELECT MAX(latest.version) FROM case_preservation_measure_versions latest WHERE "
    "latest.measure_id = version.measure_id AND latest.data_space_id = version.data_space_id AND "
    "latest.case_file_id = version.case_file_id)";

}  // namespace

// All rows are gathered before any item is built: the anchor scan needs the full set of referenced
// ids, and each item needs the evidence maps. An error at any step returns in place of the list.
Reviewed<Json> list_case_preservations(db::Pool& pool, std::string_view space, std::string_view case_id) {
    // Read ahead of the rows: if a change lands in between, the reply carries the older revision,
    // and a review that expects it is refused as stale.
    const int64_t domain_revision = QM_TRY(read_domain_revision(pool, space, case_id));

    struct VersionRow {
        std::string measure_id;
        int64_t measure_version = 0;
        std::string status, asset_kind, measure_kind, asset_label, started_on, renewal_status, original_time_text;
    };
    std::vector<VersionRow> versions;
    // The rows sort by the stored expires_on, with the measure id to break ties, and this becomes
    // the order of "measures". Status is not filtered, so a measure whose current version is
    // cancelled still appears.
    QM_TRY(each_row(pool,
                    fmt::format("SELECT version.measure_id, version.version AS measure_version, version.status, "
                                "version.asset_kind, version.measure_kind, version.asset_label, version.started_on, "
                                "version.renewal_status, version.original_time_text FROM "
                                "case_preservation_measure_versions version WHERE version.data_space_id = ?1 AND "
                                "version.case_file_id = ?2 AND {} ORDER BY version.expires_on, version.measure_id",
                                kCurrentVersion),
                    space, case_id, [&](const db::Statement& s) -> Reviewed<void> {
                        VersionRow r;
                        r.measure_id = QM_TRY(column<std::string>(s, "measure_id"));
                        r.measure_version = QM_TRY(column<int64_t>(s, "measure_version"));
                        r.status = QM_TRY(column<std::string>(s, "status"));
                        r.asset_kind = QM_TRY(column<std::string>(s, "asset_kind"));
                        r.measure_kind = QM_TRY(column<std::string>(s, "measure_kind"));
                        r.asset_label = QM_TRY(column<std::string>(s, "asset_label"));
                        r.started_on = QM_TRY(column<std::string>(s, "started_on"));
                        r.renewal_status = QM_TRY(column<std::string>(s, "renewal_status"));
                        r.original_time_text = QM_TRY(column<std::string>(s, "original_time_text"));
                        versions.push_back(std::move(r));
                        return {};
                    }));
    std::vector<std::pair<std::string, std::string>> candidates;
    QM_TRY(each_row(pool,
                    "SELECT id AS candidate_id, payload_json FROM case_preservation_candidates WHERE data_space_id = "
                    "?1 AND case_file_id = ?2 AND review_state = 'pending' ORDER BY created_at, id",
                    space, case_id, [&](const db::Statement& s) -> Reviewed<void> {
                        auto id = QM_TRY(column<std::string>(s, "candidate_id"));
                        candidates.emplace_back(std::move(id), QM_TRY(column<std::string>(s, "payload_json")));
                        return {};
                    }));
    // The pending filter is repeated here so that anchors of candidates already reviewed do not
    // enter the referenced set.
    const auto candidate_map = QM_TRY(group_preservation_evidence(QM_TRY(owner_rows(
        pool,
        "SELECT evidence.candidate_id AS owner_id, evidence.evidence_anchor_id FROM "
        "case_preservation_candidate_evidence evidence JOIN case_preservation_candidates candidate ON candidate.id = "
        "evidence.candidate_id AND candidate.data_space_id = evidence.data_space_id AND candidate.case_file_id = "
        "evidence.case_file_id AND candidate.review_state = 'pending' WHERE evidence.data_space_id = ?1 AND "
        "evidence.case_file_id = ?2 ORDER BY evidence.candidate_id, evidence.evidence_anchor_id",
        space, case_id))));
    // Evidence hangs on a version, not on the measure as a whole: the join through version_id
    // leaves out what earlier versions cited.
    const auto own_map = QM_TRY(group_preservation_evidence(QM_TRY(owner_rows(
        pool,
        fmt::format("SELECT evidence.measure_id AS owner_id, evidence.evidence_anchor_id FROM "
                    "case_preservation_measure_evidence evidence JOIN case_preservation_measure_versions version ON "
                    "version.id = evidence.version_id AND version.measure_id = evidence.measure_id AND "
                    "version.data_space_id = evidence.data_space_id AND version.case_file_id = evidence.case_file_id "
                    "WHERE evidence.data_space_id = ?1 AND evidence.case_file_id = ?2 AND {} ORDER BY "
                    "evidence.measure_id, evidence.evidence_anchor_id",
                    kCurrentVersion),
        space, case_id))));
    // This query looks at all versions, not just the current one, because the review stores
    // source_candidate_id with version 1 and null with later ones. DISTINCT keeps repeats away
    // from group_preservation_evidence, which would reject them. The join to evidence_anchors
    // drops a link whose anchor is gone, where the two queries above keep it and let the check
    // further down fail.
    const auto inherited_map = QM_TRY(group_preservation_evidence(QM_TRY(owner_rows(
        pool,
        "SELECT DISTINCT version.measure_id AS owner_id, evidence.evidence_anchor_id FROM "
        "case_preservation_measure_versions version JOIN case_preservation_candidate_evidence evidence ON "
        "evidence.candidate_id = version.source_candidate_id AND evidence.data_space_id = version.data_space_id AND "
        "evidence.case_file_id = version.case_file_id JOIN evidence_anchors anchor ON anchor.id = "
        "evidence.evidence_anchor_id AND anchor.data_space_id = version.data_space_id AND anchor.case_file_id = "
        "version.case_file_id WHERE version.data_space_id = ?1 AND version.case_file_id = ?2 AND "
        "version.source_candidate_id IS NOT NULL ORDER BY version.measure_id, evidence.evidence_anchor_id",
        space, case_id))));
    // One set for all three maps, so an anchor cited by several owners is returned once.
    std::set<std::string> referenced;
    for (const auto* map : {&candidate_map, &own_map, &inherited_map})
        for (const auto& [owner, ids] : *map) referenced.insert(ids.begin(), ids.end());

    Json anchors = Json::array();
    std::set<std::string> kept;
    // The scan covers the case's anchors and the callback picks out the referenced ones. A
    // document may have several live links; MIN settles on one path, so "a/x.pdf" wins over
    // "b/x.pdf". With no live link the path is null, hence the optional.
    QM_TRY(each_row(
        pool,
        "SELECT anchor.id, anchor.document_id, anchor.source_view_revision, anchor.page_number, anchor.matched_fragment, "
        "(SELECT MIN(link.source_path) FROM document_links link WHERE link.data_space_id = anchor.data_space_id AND "
        "link.case_file_id = anchor.case_file_id AND link.document_id = anchor.document_id AND link.unlinked_at IS "
        "NULL) AS source_path FROM evidence_anchors anchor WHERE anchor.data_space_id = ?1 AND anchor.case_file_id = "
        "?2 ORDER BY anchor.id",
        space, case_id, [&](const db::Statement& s) -> Reviewed<void> {
            auto id = QM_TRY(column<std::string>(s, "id"));
            if (!referenced.contains(id)) return {};
            EvidenceAnchorView v;
            v.id = id;
            v.document_id = QM_TRY(column<std::string>(s, "document_id"));
            v.source_view_revision = QM_TRY(column<int64_t>(s, "source_view_revision"));
            v.page_number = QM_TRY(column<int64_t>(s, "page_number"));
            v.matched_fragment = QM_TRY(column<std::string>(s, "matched_fragment"));
            v.display_name = source_path_display_name(QM_TRY(column<std::optional<std::string>>(s, "source_path")));
            kept.insert(id);
            anchors.push_back(evidence_anchor_view_json(v));
            return {};
        }));
    // An anchor that was referenced but not found in this case and data space fails the list.
    // After this check each id in an item's evidenceAnchorIds is also present in
    // availableEvidenceAnchors.
    for (const auto& id : referenced)
        if (!kept.contains(id)) return std::unexpected(invalid("保全证据引用无法解析"));

    Json measures = Json::array();
    for (const auto& r : versions) {
        // The stored texts are turned back into a payload and validated again, which yields the
        // term and catches a version that no longer meets the rules.
        cd::PreservationMeasurePayload p;
        p.asset_kind = QM_TRY(parse_preservation_asset_kind(r.asset_kind));
        p.measure_kind = QM_TRY(parse_preservation_measure_kind(r.measure_kind));
        p.renewal_status = QM_TRY(parse_preservation_renewal_status(r.renewal_status));
        p.asset_label = r.asset_label;
        p.started_on = r.started_on;
        p.original_time_text = r.original_time_text;
        const auto m = cd::validate_preservation_measure(p);
        if (!m) return std::unexpected(invalid("保全版本损坏"));
        const auto* own = listed(own_map, r.measure_id);
        Json v = Json::object();
        v["measureId"] = r.measure_id;
        v["measureVersion"] = r.measure_version;
        v["status"] = r.status;
        v["assetKind"] = r.asset_kind;
        v["measureKind"] = r.measure_kind;
        v["assetLabel"] = r.asset_label;
        v["startedOn"] = r.started_on;
        term_fields(v, *m);
        v["renewalStatus"] = r.renewal_status;
        v["originalTimeText"] = r.original_time_text;
        v["evidenceAnchorIds"] = sorted_ids(own);
        // The three evidence fields answer different questions. A current version without evidence
        // rows, whose first version came from a candidate with evidence, shows an empty
        // evidenceAnchorIds and "lawyer_direct", yet hasOwnEvidence is true through the inherited
        // map.
        v["hasOwnEvidence"] = own != nullptr || listed(inherited_map, r.measure_id) != nullptr;
        v["auditProvenance"] = own ? "material" : "lawyer_direct";
        measures.push_back(std::move(v));
    }
    Json pending = Json::array();
    for (const auto& [id, payload_json] : candidates) {
        // One unreadable or invalid payload fails the whole list; the candidate is not skipped.
        auto p = cd::read_preservation_payload(payload_json);
        if (!p) return std::unexpected(invalid("保全候选载荷损坏"));
        const auto m = cd::validate_preservation_measure(*p);
        if (!m) return std::unexpected(invalid("保全候选日期损坏"));
        const auto* ids = listed(candidate_map, id);
        Json v = Json::object();
        v["candidateId"] = id;
        // A review of this candidate has to send this value as its measureId.
        v["prospectiveMeasureId"] = prospective_measure_id(id);
        v["payloadJson"] = payload_json;
        v["assetKind"] = std::string(cd::to_string(p->asset_kind));
        v["measureKind"] = std::string(cd::to_string(p->measure_kind));
        v["assetLabel"] = p->asset_label;
        v["startedOn"] = p->started_on;
        term_fields(v, *m);
        v["renewalStatus"] = std::string(cd::to_string(p->renewal_status));
        v["originalTimeText"] = p->original_time_text;
        v["evidenceAnchorIds"] = sorted_ids(ids);
        v["hasOwnEvidence"] = ids != nullptr;
        pending.push_back(std::move(v));
    }
    Json out = Json::object();
    out["caseFileId"] = std::string(case_id);
    out["domainRevision"] = domain_revision;
    out["measures"] = std::move(measures);
    out["pendingCandidates"] = std::move(pending);
    out["availableEvidenceAnchors"] = std::move(anchors);
    return out;
}

}  // namespace qm::schedule_review
