/*
 * Builds a checklist for each debtor of a case, showing what has been looked up and what came of
 * it. The loader lists the debtors, reads the stored observation and award hits of the enterprises
 * among them, and hands these to the builder with the caller's lookup snapshots and report leads.
 * The builder uses no database: it converts its inputs to the types of the lead research
 * checklist, lets that decide the rows, and shapes each for the view. A source with nothing to
 * offer is passed on as absent, not as a zero result.
 */
#include "enforcement/execution_workspace/coverage.h"

#include "enforcement/enforcement_lookup/lead_research_rows.h"

#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/case_debtors.h"
#include "foundation/core/utf8.h"
#include "enforcement/enforcement_lookup/subjects.h"
#include "case/home_board/home_dates.h"

namespace qm::execution_workspace {

namespace {

using core::Json;
using enforcement_lookup::LeadResearchRow;
using execution_deadlines::ReportLeadRow;

// A checklist row as the view shows it: every key present, the ones the
// row's state does not use null.
Json view_row(const LeadResearchRow& r) {
    Json j = Json::object();
    j["id"] = r.code;
    j["label"] = r.label;
    j["state"] = r.status;
    // Set before the branches below, which then fill only the keys of their own state; run
    // afterwards, it would wipe them.
    for (const char* k : {"count", "source", "observedOn", "reason", "direction"}) j[k] = nullptr;
    // A missing source or date becomes the empty text here, so null in the output means only that
    // the row's state does not use the key.
    if (r.status == "verified") {
        j["count"] = static_cast<int64_t>(r.sample_count);
        j["source"] = r.source.value_or("");
        j["observedOn"] = r.verified_date.value_or("");
    } else if (r.status == "not_public") {
        // The same note goes to one of two keys: the direction for not_public, the reason for any
        // remaining state.
        j["direction"] = r.note.value_or("");
    } else {
        j["reason"] = r.note.value_or("");
    }
    return j;
}

// The local calendar day of a stored time (a date, an RFC 3339 timestamp
// or "%Y-%m-%d %H:%M"), or none when it is none of those.
std::optional<std::string> day_of(const std::optional<std::string>& time) {
    if (!time) return std::nullopt;
    // The zone is fixed by name, so the day does not depend on the time zone set on the machine.
    return home_board::parse_local_datetime_text(*time, "Asia/Shanghai");
}

// The newest lookup of the same person (of the same kind unless the
// debtor's kind is unknown); the snapshots come newest first.
const Json* person_snapshot(const Json& snapshots, std::string_view name, std::string_view kind) {
    if (!snapshots.is_array()) return nullptr;
    // The first match wins, which makes it the newest only because of the order the snapshots
    // arrive in. Names are compared exactly. The pointer returned leads into `snapshots`, which
    // must outlive its use.
    for (const auto& s : snapshots)
        if (s.value("personName", std::string()) == name &&
            (kind == "unknown" || s.value("subjectKind", std::string()) == kind))
            return &s;
    return nullptr;
}

// A lookup snapshot as the execution-information check of the debtor: its
// pages by key with their status and total, dated by the query.
enforcement_lookup::LeadExecutionCheck execution_check(const Json& snapshot, std::string_view debtor,
                                                        std::string_view kind) {
    enforcement_lookup::LeadExecutionCheck check;
    // Takes the debtor's name, not the id of a lead. The kind too is the debtor's: for an unknown
    // debtor matched to a snapshot of some definite kind, the check still says unknown.
    check.lead_id = std::string(debtor);
    check.subject_kind = std::string(kind);
    // Without a readable query time the check is kept, only undated.
    if (auto at = snapshot.find("queriedAt"); at != snapshot.end() && at->is_string())
        check.date = day_of(at->get<std::string>());
    if (auto pages = snapshot.find("pages"); pages != snapshot.end() && pages->is_array())
        for (const auto& p : *pages) {
            // value() can be called on objects only, so other entries are passed over.
            if (!p.is_object()) continue;
            // The page's total is a count: read unsigned, a negative one as none.
            const auto t = p.find("total");
            // Integers can be held as signed or unsigned, hence two branches. 12 gives 12 in
            // either form; -3, a text "12", a fraction or a missing total gives 0.
            std::uint64_t total = 0;
            if (t != p.end() && t->is_number_unsigned()) total = t->get<std::uint64_t>();
            else if (t != p.end() && t->is_number_integer() && t->get<std::int64_t>() > 0)
                total = static_cast<std::uint64_t>(t->get<std::int64_t>());
            check.items.push_back({p.value("page", std::string()), p.value("status", std::string()), total});
        }
    return check;
}

}  // namespace

// The rows themselves are the lead research checklist's; what is taken
// here is the debtor's newest enterprise observation, the lookup snapshot
// of the same person, the award hits, and the report's leads the court has
// controlled or disposed of as the found assets of their kind.
Json build_execution_coverage_rows(std::string_view debtor, std::string_view kind,
                                   const std::optional<EnterpriseObservation>& observation,
                                   const std::optional<AwardHitFigures>& award_hits, const Json& lookup_snapshots,
                                   const std::vector<ReportLeadRow>& leads) {
    // Left empty when there is no observation, which is different from an observation with no
    // findings. A negative count is raised to 0 before the cast, as -1 would turn into the largest
    // unsigned value.
    std::optional<enforcement_lookup::LeadEnterpriseQueryResult> enterprise;
    if (observation)
        enterprise = enforcement_lookup::LeadEnterpriseQueryResult{
            observation->status,
            observation->finding_count < 0 ? 0 : static_cast<std::uint64_t>(observation->finding_count),
            observation->source_reference,
            day_of(observation->observed_at),
            observation->error_message,
            observation->error_code};
    // A count of 0 gives no check at all, so the checklist is not told of a search without hits.
    std::optional<enforcement_lookup::LeadProcurementCheck> procurement;
    if (award_hits && award_hits->count > 0)
        procurement = enforcement_lookup::LeadProcurementCheck{static_cast<std::uint64_t>(award_hits->count),
                                                               day_of(award_hits->newest_at)};
    // Holds one check at most, that of the newest matching snapshot; older lookups of the same
    // person are not merged in.
    std::vector<enforcement_lookup::LeadExecutionCheck> checks;
    if (const Json* snapshot = person_snapshot(lookup_snapshots, debtor, kind))
        checks.push_back(execution_check(*snapshot, debtor, kind));
    std::vector<enforcement_lookup::LeadFoundAsset> assets;
    // Each lead is tested against its own kind, so what decides is whether it counts as controlled
    // for this debtor. The same leads are offered for every debtor.
    for (const ReportLeadRow& l : leads)
        if (execution_deadlines::is_controlled_lead_row(debtor, l.lead_kind, l))
            assets.push_back({l.lead_kind, l.source, day_of(l.source_date)});

    Json rows = Json::array();
    for (const LeadResearchRow& r :
         enforcement_lookup::build_lead_research_rows(debtor, kind, enterprise, procurement, checks, assets))
        rows.push_back(view_row(r));
    Json out = Json::object();
    out["debtor"] = std::string(debtor);
    out["rows"] = std::move(rows);
    return out;
}

std::expected<Json, std::string> load_execution_coverage(const db::V5Database& database, std::string_view ds,
                                                         std::string_view case_id, const Json& lookup_snapshots,
                                                         const std::vector<ReportLeadRow>& leads) {
    // Done before a connection is acquired here, so none is held by this function during the call.
    auto subjects = execution_leads::list_execution_debtor_subjects(database, ds, case_id);
    if (!subjects) return std::unexpected(subjects.error().text());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // A case without debtors gives an empty array, not an error.
    Json out = Json::array();
    for (const auto& subject : *subjects) {
        const std::string_view kind = execution_leads::subject_kind_text(subject.kind);
        // Both are declared inside the loop so that one debtor's figures cannot carry over to the
        // next.
        std::optional<EnterpriseObservation> observation;
        std::optional<AwardHitFigures> hits;
        // Other kinds of debtor skip both reads and reach the builder with neither figure.
        if (subject.kind == execution_leads::SubjectKind::enterprise) {
            // The case's latest run is picked first, then the newest observation within it. If
            // that run has none for this debtor the result is empty, even when an earlier run had
            // one. Only the run's root subject counts (no parent, depth 0), matched by identity
            // key; the findings are counted for that same run and subject.
            auto st = conn->get().query(
                "SELECT o.status, o.source_reference, o.observed_at, o.error_code, o.error_message, "
                "(SELECT count(*) FROM execution_lead_research_findings f WHERE f.run_id = o.run_id "
                "AND f.subject_id = o.subject_id AND f.data_space_id = ?1 AND f.case_file_id = ?2) "
                "FROM execution_lead_research_observations o "
                "JOIN execution_lead_research_subjects s ON s.id = o.subject_id AND s.run_id = o.run_id "
                "AND s.parent_subject_id IS NULL AND s.depth = 0 AND s.identity_key = ?3 "
                "WHERE o.data_space_id = ?1 AND o.case_file_id = ?2 AND o.capability = 'enterprise_aggregation_summary' "
                "AND o.run_id = (SELECT r.id FROM execution_lead_research_runs r WHERE r.data_space_id = ?1 "
                "AND r.case_file_id = ?2 ORDER BY r.created_at DESC, r.id DESC LIMIT 1) "
                "ORDER BY o.observed_at DESC, o.id DESC LIMIT 1",
                ds, case_id, subject.identity_key);
            if (!st) return std::unexpected(st.error().text());
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text());
            // No row is a normal outcome and leaves the observation empty. The column numbers
            // follow the SELECT above, with the findings count last, at 5.
            if (*row)
                observation = EnterpriseObservation{st->column_text(0),         st->column_optional_text(1),
                                                    st->column_optional_text(2), st->column_optional_text(3),
                                                    st->column_optional_text(4), st->column_int64(5)};
            auto summary =
                execution_leads::summarize_debtor_award_hits(conn->get(), ds, case_id, subject.identity_key);
            if (!summary) return std::unexpected(summary.error().text());
            if (summary->count > 0) hits = AwardHitFigures{summary->count, summary->newest_at};
        }
        // From here the debtor is known by display name, which is what the snapshots are matched
        // on, while the stored figures above were found by identity key.
        out.push_back(
            build_execution_coverage_rows(subject.display_name, kind, observation, hits, lookup_snapshots, leads));
    }
    return out;
}

}  // namespace qm::execution_workspace
