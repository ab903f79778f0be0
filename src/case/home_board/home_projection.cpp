// The board query: four bulk statements, the pending candidates and the
// bankruptcy links, joined per case in memory and built card by card.
#include "case/home_board/home_projection.h"

#include "foundation/db/contention.h"
#include "case/home_board/home_board_statements.h"

#include <unordered_map>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_list.h"
#include "case/global_search/bankruptcy_links.h"
#include "case/home_board/home_dates.h"

namespace qm::home_board {

using core::Json;

namespace {

// One row per litigation case that is not archived. Each event table is ranked newest first and
// joined on rn = 1, and creation_seeds is DISTINCT, so these joins neither drop nor repeat a case.
// Ranking comes before the procedure checks: when the newest focus event names an unconfirmed
// procedure, the procedure columns are NULL and no older focus steps in. They are also NULL unless
// that procedure's latest state is 'active'. Not applicable and excluded items count as completed,
// so five items with two completed, one excluded and two in other states give 3 of 5.
constexpr std::string_view kCaseRowsSql = R"SQL(
WITH latest_management AS (
  SELECT case_file_id, source_kind, eligibility, stage,
         ROW_NUMBER() OVER (PARTITION BY case_file_id ORDER BY source_revision DESC, id DESC) AS rn
  FROM case_management_state_events WHERE data_space_id = ?1),
creation_seeds AS (
  SELECT DISTINCT case_file_id FROM case_management_state_events
  WHERE data_space_id = ?2 AND source_kind = 'case_creation_seed'),
latest_focus AS (
  SELECT case_file_id, procedure_id,
         ROW_NUMBER() OVER (PARTITION BY case_file_id ORDER BY result_revision DESC, created_at DESC, id DESC) AS rn
  FROM case_focus_events WHERE data_space_id = ?3),
latest_procedure_state AS (
  SELECT case_file_id, object_id, state,
         ROW_NUMBER() OVER (PARTITION BY case_file_id, object_id
                            ORDER BY result_revision DESC, created_at DESC, id DESC) AS rn
  FROM domain_object_status_events WHERE data_space_id = ?4 AND object_type = 'procedure'),
latest_analysis AS (
  SELECT id, owner_id, state,
         ROW_NUMBER() OVER (PARTITION BY owner_id ORDER BY updated_at DESC, id DESC) AS rn
  FROM analysis_jobs WHERE data_space_id = ?5 AND owner_kind = 'case_file'),
analysis_progress AS (
  SELECT j.id AS job_id,
         COALESCE(SUM(CASE WHEN ci.state IN ('completed', 'not_applicable', 'excluded') THEN 1 ELSE 0 END), 0)
           AS completed,
         COUNT(ci.id) AS total
  FROM analysis_jobs j
  LEFT JOIN coverage_items ci ON ci.analysis_job_id = j.id AND ci.data_space_id = j.data_space_id
  WHERE j.data_space_id = ?6 AND j.owner_kind = 'case_file'
  GROUP BY j.id)
SELECT case_file.id AS case_id, case_file.title AS title, case_file.primary_classification AS classification,
       case_file.created_at AS created_at, case_file.updated_at AS updated_at,
       m.source_kind AS management_source_kind, m.eligibility AS management_eligibility,
       m.stage AS management_stage,
       CASE WHEN s.case_file_id IS NULL THEN 0 ELSE 1 END AS has_creation_seed,
       CASE WHEN ps.state = 'active' THEN p.id END AS procedure_id,
       CASE WHEN ps.state = 'active' THEN p.procedure_type_id END AS procedure_type_id,
       CASE WHEN ps.state = 'active' THEN r.display_name END AS procedure_label,
       CASE WHEN ps.state = 'active' THEN p.sequence END AS procedure_sequence,
       CASE WHEN ps.state = 'active' THEN p.filed_at END AS procedure_filed_at,
       a.state AS analysis_state, ap.completed AS analysis_completed, ap.total AS analysis_total
FROM case_files case_file
LEFT JOIN latest_management m ON m.case_file_id = case_file.id AND m.rn = 1
LEFT JOIN creation_seeds s ON s.case_file_id = case_file.id
LEFT JOIN latest_focus fo ON fo.case_file_id = case_file.id AND fo.rn = 1
LEFT JOIN procedures p ON p.id = fo.procedure_id AND p.data_space_id = case_file.data_space_id
     AND p.case_file_id = case_file.id AND p.assertion_status = 'confirmed'
LEFT JOIN latest_procedure_state ps ON ps.case_file_id = case_file.id AND ps.object_id = p.id AND ps.rn = 1
LEFT JOIN procedure_type_registry r ON r.id = p.procedure_type_id
LEFT JOIN latest_analysis a ON a.owner_id = case_file.id AND a.rn = 1
LEFT JOIN analysis_progress ap ON ap.job_id = a.id
WHERE case_file.data_space_id = ?7 AND case_file.archived_at IS NULL AND case_file.matter_kind = 'litigation'
ORDER BY case_file.id)SQL";

// A projection is returned only while the active entry and the stored revision agree on
// domain_revision; otherwise the case is built without one. Archived cases are not filtered out
// here, but the loader walks the rows of kCaseRowsSql, so their entries are never looked up.
constexpr std::string_view kProjectionsSql = R"SQL(
SELECT a.case_file_id AS case_id, r.projection_json AS projection_json
FROM active_case_projections a
JOIN case_files f ON f.id = a.case_file_id AND f.data_space_id = a.data_space_id AND f.matter_kind = 'litigation'
JOIN case_projection_revisions r ON r.id = a.projection_id AND r.data_space_id = a.data_space_id
     AND r.case_file_id = a.case_file_id AND r.domain_revision = a.domain_revision
WHERE a.data_space_id = ?1
ORDER BY a.case_file_id)SQL";

// Evidence anchors that still lead to exactly one current source view.
#define QM_TRACE_COUNTS(EVIDENCE, P1, P2)                                                                       \
    "active_link_counts AS (\n"                                                                                 \
    "  SELECT data_space_id, case_file_id, document_id, COUNT(*) AS active_link_count\n"                        \
    "  FROM document_links WHERE data_space_id = " P1 " AND unlinked_at IS NULL\n"                              \
    "  GROUP BY data_space_id, case_file_id, document_id),\n"                                                   \
    "latest_source_revisions AS (\n"                                                                            \
    "  SELECT data_space_id, case_file_id, document_id, MAX(source_view_revision) AS latest_revision\n"         \
    "  FROM source_view_revisions WHERE data_space_id = " P1 "\n"                                               \
    "  GROUP BY data_space_id, case_file_id, document_id),\n"                                                   \
    "current_bindings AS (\n"                                                                                   \
    "  SELECT l.data_space_id, l.case_file_id, l.document_id, svr.source_view_revision,\n"                     \
    "         svr.source_sha256, svr.extracted_text_sha256, COUNT(*) AS binding_count\n"                        \
    "  FROM source_views v\n"                                                                                   \
    "  JOIN document_links l ON l.id = v.document_link_id AND l.data_space_id = v.data_space_id\n"             \
    "       AND l.unlinked_at IS NULL\n"                                                                        \
    "  JOIN source_view_revisions svr ON svr.data_space_id = l.data_space_id\n"                                \
    "       AND svr.case_file_id = l.case_file_id AND svr.document_id = l.document_id\n"                        \
    "       AND svr.source_view_revision = v.revision\n"                                                        \
    "  JOIN document_content_versions cv ON cv.id = v.content_version_id AND cv.data_space_id = v.data_space_id\n" \
    "       AND cv.document_link_id = l.id AND cv.document_id = l.document_id\n"                                \
    "       AND cv.source_sha256 = svr.source_sha256\n"                                                         \
    "  JOIN documents d ON d.id = l.document_id AND d.data_space_id = l.data_space_id\n"                        \
    "       AND d.source_sha256 = svr.source_sha256 AND d.extracted_text_sha256 = svr.extracted_text_sha256\n" \
    "  JOIN latest_source_revisions lr ON lr.data_space_id = l.data_space_id\n"                                \
    "       AND lr.case_file_id = l.case_file_id AND lr.document_id = l.document_id\n"                          \
    "       AND lr.latest_revision = svr.source_view_revision\n"                                                \
    "  WHERE v.data_space_id = " P1 " AND v.state = 'active'\n"                                                 \
    "  GROUP BY l.data_space_id, l.case_file_id, l.document_id, svr.source_view_revision,\n"                   \
    "           svr.source_sha256, svr.extracted_text_sha256),\n"                                               \
    "trace_counts AS (\n"                                                                                       \
    "  SELECT e.version_id, COUNT(DISTINCT an.id) AS total_evidence_count,\n"                                   \
    "         COUNT(DISTINCT CASE WHEN an.stale_source_at_commit = 0 AND alc.active_link_count = 1\n"          \
    "                              AND cb.binding_count = 1 THEN an.id END) AS trace_evidence_count\n"         \
    "  FROM " EVIDENCE " e\n"                                                                                   \
    "  JOIN evidence_anchors an ON an.id = e.evidence_anchor_id AND an.data_space_id = e.data_space_id\n"      \
    "       AND an.case_file_id = e.case_file_id\n"                                                             \
    "  LEFT JOIN active_link_counts alc ON alc.data_space_id = an.data_space_id\n"                             \
    "       AND alc.case_file_id = an.case_file_id AND alc.document_id = an.document_id\n"                      \
    "  LEFT JOIN current_bindings cb ON cb.data_space_id = an.data_space_id AND cb.case_file_id = an.case_file_id\n" \
    "       AND cb.document_id = an.document_id AND cb.source_view_revision = an.source_view_revision\n"       \
    "       AND cb.source_sha256 = an.source_sha256 AND cb.extracted_text_sha256 = an.extracted_text_sha256\n" \
    "  WHERE e.data_space_id = " P2 "\n"                                                                        \
    "  GROUP BY e.version_id)\n"

// Takes each hearing's highest version, whatever its status. ?2 serves the document scans of the
// macro, ?3 the evidence rows. trace_evidence_count leaves out an anchor that was stale at commit,
// whose document does not have exactly one live link in the case, or whose revision and hashes do
// not match exactly one current binding: three anchors, one of them on a document linked twice,
// give 2 of 3. A version without evidence gets 0 and 0. SQLite refuses to prepare a statement
// whose INDEXED BY index is missing, so dropping idx_case_schedule_event_kind would fail the whole
// board.
constexpr std::string_view kHearingVersionsSql =
    "WITH current_versions AS (\n"
    "  SELECT id AS version_id, data_space_id, case_file_id, event_id, status, temporal_precision, starts_at_utc,\n"
    "         local_date, timezone, business_sort_millis, source_revision,\n"
    "         ROW_NUMBER() OVER (PARTITION BY event_id ORDER BY version DESC) AS rn\n"
    "  FROM case_schedule_event_versions WHERE data_space_id = ?1),\n" QM_TRACE_COUNTS(
        "case_schedule_event_evidence", "?2", "?3") "SELECT cv.case_file_id AS case_id, cv.event_id AS event_id,\n"
    "       ev.procedure_id AS procedure_id, cv.status AS status, cv.temporal_precision AS temporal_precision,\n"
    "       cv.starts_at_utc AS starts_at_utc, cv.local_date AS local_date, cv.timezone AS timezone,\n"
    "       cv.business_sort_millis AS business_sort_millis, cv.source_revision AS source_revision,\n"
    "       COALESCE(tc.trace_evidence_count, 0) AS trace_evidence_count,\n"
    "       COALESCE(tc.total_evidence_count, 0) AS total_evidence_count\n"
    "FROM current_versions cv\n"
    "JOIN case_files f ON f.id = cv.case_file_id AND f.data_space_id = cv.data_space_id\n"
    "     AND f.matter_kind = 'litigation'\n"
    "JOIN case_schedule_events ev INDEXED BY idx_case_schedule_event_kind\n"
    "     ON ev.id = cv.event_id AND ev.data_space_id = cv.data_space_id AND ev.case_file_id = cv.case_file_id\n"
    "     AND ev.event_kind = 'hearing'\n"
    "LEFT JOIN trace_counts tc ON tc.version_id = cv.version_id\n"
    "WHERE cv.rn = 1 AND cv.data_space_id = ?4\n"
    "ORDER BY cv.business_sort_millis, cv.event_id";

// Same shape as the hearing query, ranked per measure_id. Ranking ignores status, so an older
// version never stands in for a newer one, and the status goes out with the row instead of
// filtering it. INDEXED BY sits inside the ranking step here: renaming that index without changing
// this text makes the prepare fail. Ties on expires_on are ordered by measure_id.
constexpr std::string_view kPreservationVersionsSql =
    "WITH current_versions AS (\n"
    "  SELECT id AS version_id, data_space_id, case_file_id, measure_id, status, asset_kind, measure_kind,\n"
    "         asset_label, started_on, duration_years, rule_version, expires_on, renewal_status,\n"
    "         original_time_text, source_revision,\n"
    "         ROW_NUMBER() OVER (PARTITION BY measure_id ORDER BY version DESC) AS rn\n"
    "  FROM case_preservation_measure_versions INDEXED BY idx_case_preservation_current_version\n"
    "  WHERE data_space_id = ?1),\n" QM_TRACE_COUNTS(
        "case_preservation_measure_evidence", "?2", "?3") "SELECT cv.case_file_id AS case_id,\n"
    "       cv.measure_id AS measure_id, cv.status AS status, cv.asset_kind AS asset_kind,\n"
    "       cv.measure_kind AS measure_kind, cv.asset_label AS asset_label, cv.started_on AS started_on,\n"
    "       cv.duration_years AS duration_years, cv.rule_version AS rule_version, cv.expires_on AS expires_on,\n"
    "       cv.renewal_status AS renewal_status, cv.original_time_text AS original_time_text,\n"
    "       cv.source_revision AS source_revision,\n"
    "       COALESCE(tc.trace_evidence_count, 0) AS trace_evidence_count,\n"
    "       COALESCE(tc.total_evidence_count, 0) AS total_evidence_count\n"
    "FROM current_versions cv\n"
    "JOIN case_files f ON f.id = cv.case_file_id AND f.data_space_id = cv.data_space_id\n"
    "     AND f.matter_kind = 'litigation'\n"
    "LEFT JOIN trace_counts tc ON tc.version_id = cv.version_id\n"
    "WHERE cv.rn = 1 AND cv.data_space_id = ?4\n"
    "ORDER BY cv.expires_on, cv.measure_id";

#undef QM_TRACE_COUNTS

using Unexpected = std::unexpected<HomeCaseProjectionError>;
// Keeps contention as a flag beside the text, so a caller can tell a busy database from other
// failures without reading the message.
Unexpected db_failure(const db::DbError& e) {
    return Unexpected(HomeCaseProjectionError{HomeCaseProjectionError::Kind::Database, e.text(), db::is_contention(e)});
}

// Runs `sql` with the data space bound to each of its parameters and hands
// every row to `read`.
template <class F>
std::expected<void, HomeCaseProjectionError> each_row(db::Pool& pool, std::string_view sql,
                                                      std::string_view data_space_id, F&& read) {
    // One connection per call, held until the last row is read. A `read` callback should not
    // acquire another from the pool, or a single load would need two at once.
    auto conn = pool.acquire();
    if (!conn) return db_failure(conn.error());
    auto st = (*conn)->prepare(sql);
    if (!st) return db_failure(st.error());
    // SQLite numbers parameters from 1, and a number used several times is bound once. Every
    // parameter gets the data space, so a statement that needs any other value cannot run through
    // here: the value would be replaced by the space id without an error.
    for (int i = 1; i <= st->parameter_count(); ++i)
        if (auto b = st->bind_text(i, data_space_id); !b) return db_failure(b.error());
    for (;;) {
        auto step = st->step();
        if (!step) return db_failure(step.error());
        if (!*step) break;
        // A row that cannot be read ends the whole statement. Rows already handed over stay with
        // the caller, which has to drop them.
        if (auto r = read(*st); !r) return db_failure(r.error());
    }
    return {};
}

// Finds the column by its alias, so the order of a SELECT list may change freely while a renamed
// alias becomes a "missing column" error at the first row. `out` is written only on success.
template <class T>
db::DbResult<void> take(const db::Statement& st, std::string_view column, T& out) {
    const auto index = st.column_index(column);
    if (!index) return std::unexpected(db::DbError::other("missing column " + std::string(column)));
    auto v = st.get<T>(*index);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

// Returns from the enclosing function on failure, so it fits only readers that return
// db::DbResult<void> and name their statement `st`. r_ lives inside the if, which lets the macro
// repeat in one body.
#define QM_TAKE(col, field)                                 \
    if (auto r_ = take(st, col, field); !r_) return r_;

// Stops at the first bad column and leaves `r` half filled; the caller must not keep it then.
db::DbResult<void> read_case_row(const db::Statement& st, HomeCaseProjectionRow& r) {
    // The SQL gives 0 or 1, so the flag is read as an integer and turned into a bool at the end.
    int64_t seed = 0;
    QM_TAKE("case_id", r.case_id)
    QM_TAKE("title", r.title)
    QM_TAKE("classification", r.classification)
    QM_TAKE("created_at", r.created_at)
    QM_TAKE("updated_at", r.updated_at)
    QM_TAKE("management_source_kind", r.management_source_kind)
    QM_TAKE("management_eligibility", r.management_eligibility)
    QM_TAKE("management_stage", r.management_stage)
    QM_TAKE("has_creation_seed", seed)
    QM_TAKE("procedure_id", r.procedure_id)
    QM_TAKE("procedure_type_id", r.procedure_type_id)
    QM_TAKE("procedure_label", r.procedure_label)
    QM_TAKE("procedure_sequence", r.procedure_sequence)
    QM_TAKE("procedure_filed_at", r.procedure_filed_at)
    QM_TAKE("analysis_state", r.analysis_state)
    QM_TAKE("analysis_completed", r.analysis_completed)
    QM_TAKE("analysis_total", r.analysis_total)
    r.has_creation_seed = seed != 0;
    return {};
}

// The case id comes back apart from the version because the loader uses it as the key to group
// versions by case.
db::DbResult<void> read_hearing_row(const db::Statement& st, std::string& case_id, HearingScheduleVersion& v) {
    QM_TAKE("case_id", case_id)
    QM_TAKE("event_id", v.event_id)
    QM_TAKE("procedure_id", v.procedure_id)
    QM_TAKE("status", v.status)
    QM_TAKE("temporal_precision", v.temporal_precision)
    QM_TAKE("starts_at_utc", v.starts_at_utc)
    QM_TAKE("local_date", v.local_date)
    QM_TAKE("timezone", v.timezone)
    QM_TAKE("business_sort_millis", v.business_sort_millis)
    QM_TAKE("source_revision", v.source_revision)
    QM_TAKE("trace_evidence_count", v.trace_evidence_count)
    QM_TAKE("total_evidence_count", v.total_evidence_count)
    return {};
}

// Same contract as read_hearing_row: the case id is the grouping key, and on error neither output
// may be used.
db::DbResult<void> read_preservation_row(const db::Statement& st, std::string& case_id,
                                         PreservationMeasureVersion& v) {
    QM_TAKE("case_id", case_id)
    QM_TAKE("measure_id", v.measure_id)
    QM_TAKE("status", v.status)
    QM_TAKE("asset_kind", v.asset_kind)
    QM_TAKE("measure_kind", v.measure_kind)
    QM_TAKE("asset_label", v.asset_label)
    QM_TAKE("started_on", v.started_on)
    QM_TAKE("duration_years", v.duration_years)
    QM_TAKE("rule_version", v.rule_version)
    QM_TAKE("renewal_status", v.renewal_status)
    QM_TAKE("original_time_text", v.original_time_text)
    QM_TAKE("source_revision", v.source_revision)
    QM_TAKE("trace_evidence_count", v.trace_evidence_count)
    QM_TAKE("total_evidence_count", v.total_evidence_count)
    return {};
}

#undef QM_TAKE

// A projection text that reads as one JSON object with the read model's keys.
std::optional<Json> read_case_projection(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // Only presence is checked, so a key holding null passes. The loop also decides what counts as
    // readable: a key added to this list turns stored texts without it into "no projection".
    for (const char* key : {"schemaVersion", "caseId", "domainRevision", "title", "primaryClassification",
                            "scalarFields", "rowTables", "candidates", "representedParties"})
        if (!parsed->contains(key)) return std::nullopt;
    // These two must be objects as well; the other keys keep whatever type they were stored with.
    if (!(*parsed)["scalarFields"].is_object() || !(*parsed)["representedParties"].is_object()) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// Reads everything first, one bulk statement per kind of record, then joins by case id in memory,
// so the number of queries made here does not grow with the number of cases. The order of the
// reads does not matter to the join, but all must finish before the first card is built. Any
// failure returns an error and no partial board. The same `evaluated_at` goes to every card and
// into the list's stamp, so cards of one board are judged at one moment.
std::expected<HomeCaseBoard, HomeCaseProjectionError> load_home_case_projections(
    db::Pool& pool, std::string_view data_space_id, core::SystemTime evaluated_at,
    bool skip_unsupported_classifications) {
    // These rows alone decide which cases can appear and in what order (by case id). The maps
    // below are only looked up, so an entry for a case without a row here has no effect.
    std::vector<HomeCaseProjectionRow> rows;
    if (auto r = each_row(pool, kCaseRowsSql, data_space_id, [&](const db::Statement& st) -> db::DbResult<void> {
            HomeCaseProjectionRow row;
            if (auto x = read_case_row(st, row); !x) return x;
            rows.push_back(std::move(row));
            return {};
        });
        !r)
        return std::unexpected(r.error());

    std::unordered_map<std::string, std::optional<Json>> projections;
    if (auto r = each_row(pool, kProjectionsSql, data_space_id, [&](const db::Statement& st) -> db::DbResult<void> {
            std::string case_id, text;
            if (auto x = take(st, "case_id", case_id); !x) return x;
            if (auto x = take(st, "projection_json", text); !x) return x;
            // Unreadable JSON is stored as an empty optional rather than returned as an error, so
            // one bad text does not take down the board.
            projections[case_id] = read_case_projection(text);
            return {};
        });
        !r)
        return std::unexpected(r.error());

    std::unordered_map<std::string, std::vector<HearingScheduleVersion>> hearings;
    if (auto r = each_row(pool, kHearingVersionsSql, data_space_id, [&](const db::Statement& st) -> db::DbResult<void> {
            std::string case_id;
            HearingScheduleVersion v;
            if (auto x = read_hearing_row(st, case_id, v); !x) return x;
            // Appending keeps the order of the SQL within each case: business_sort_millis, then
            // event_id.
            hearings[case_id].push_back(std::move(v));
            return {};
        });
        !r)
        return std::unexpected(r.error());

    std::unordered_map<std::string, std::vector<PendingHearingCandidateRow>> candidates;
    {
        // The block gives the connection back before the next statement asks the pool for its own.
        auto conn = pool.acquire();
        if (!conn) return db_failure(conn.error());
        auto listed = list_pending_hearing_candidates(conn->get(), data_space_id);
        if (!listed) return db_failure(listed.error());
        // operator[] has used c.case_id before push_back moves from `c`, so the key is still
        // intact when it is looked up.
        for (auto& c : *listed) candidates[c.case_id].push_back(std::move(c));
    }

    std::unordered_map<std::string, std::vector<PreservationMeasureVersion>> measures;
    if (auto r = each_row(pool, kPreservationVersionsSql, data_space_id,
                          [&](const db::Statement& st) -> db::DbResult<void> {
                              std::string case_id;
                              PreservationMeasureVersion v;
                              if (auto x = read_preservation_row(st, case_id, v); !x) return x;
                              // Within a case the measures stay in the order of the query, by
                              // expires_on and then measure_id.
                              measures[case_id].push_back(std::move(v));
                              return {};
                          });
        !r)
        return std::unexpected(r.error());

    std::set<std::string> bankruptcy;
    {
        auto linked = global_search::bankruptcy_linked_case_ids(pool, data_space_id);
        if (!linked) {
            // The line carries the stage and error class only, with no case or data space id; the
            // error text goes to the caller.
            base::append_diagnostic_log_line("[home_projection] project_stage_read error_class=database");
            return db_failure(linked.error());
        }
        bankruptcy = std::move(*linked);
    }

    HomeCaseBoard board;
    board.list.evaluated_at_utc = core::format_rfc3339(evaluated_at);
    // Shared empty vectors let the conditionals below pick an existing object. With a temporary in
    // their place, the conditional would yield a value and copy the found vector for each case.
    static const std::vector<HearingScheduleVersion> kNoHearings;
    static const std::vector<PreservationMeasureVersion> kNoMeasures;
    for (const auto& row : rows) {
        std::optional<Json> projection;
        // A missing entry and an unreadable one both end up as an empty optional, so the card
        // builder cannot tell them apart.
        if (auto it = projections.find(row.case_id); it != projections.end()) projection = it->second;
        std::vector<PendingHearingCandidateRow> own;
        if (auto it = candidates.find(row.case_id); it != candidates.end()) {
            // The candidates are handed over by move. Case rows have distinct ids, so the entry is
            // not needed again and can be erased instead of staying behind emptied.
            own = std::move(it->second);
            candidates.erase(it);
        }
        const auto h = hearings.find(row.case_id);
        const auto m = measures.find(row.case_id);
        // The result has three outcomes: an error, an empty optional for a case that gets no card,
        // or the card itself.
        auto card = build_home_case_projection_item(row, projection, h == hearings.end() ? kNoHearings : h->second,
                                                    std::move(own), evaluated_at,
                                                    m == measures.end() ? kNoMeasures : m->second, bankruptcy,
                                                    skip_unsupported_classifications, board.skipped);
        // One case that fails to build fails the whole board; leaving a case out is the job of the
        // empty optional.
        if (!card) return std::unexpected(card.error());
        if (*card) board.list.cases.push_back(std::move(**card));
    }
    return board;
}

// ---- JSON --------------------------------------------------------------------

namespace {

// An absent value becomes null instead of a missing key, so the fields written through here are
// present in every item.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_int(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The set makes the codes unique and sorted, so equal sets give equal arrays. Starting from an
// array keeps an empty set as [] rather than null.
Json codes_json(const std::set<std::string>& codes) {
    Json out = Json::array();
    for (const auto& c : codes) out.push_back(c);
    return out;
}

// The key names the kind of value: "date_time" puts it under dueAtUtc, and any other precision
// puts it under localDate. A date_only value of 2025-03-10 gives localDate "2025-03-10" and no
// dueAtUtc, so readers must look at temporalPrecision first.
Json schedule_json(const HomeScheduleTemporal& s) {
    Json out = Json::object();
    out["temporalPrecision"] = s.precision;
    out[s.precision == "date_time" ? "dueAtUtc" : "localDate"] = s.value;
    out["timezone"] = s.timezone;
    return out;
}

}  // namespace

// The state picks the shape, and fields of another shape are left out even when the struct holds
// values for them. A state that matches no branch yields an object with "state" alone.
Json home_next_hearing_json(const HomeNextHearing& h) {
    Json out = Json::object();
    out["state"] = h.state;
    if (h.state == "confirmed_upcoming") {
        out["eventId"] = h.event_id;
        out["procedureId"] = h.procedure_id;
        out["schedule"] = schedule_json(h.schedule);
        out["businessSortMillis"] = h.business_sort_millis;
        out["sourceRevision"] = h.source_revision;
        out["traceEvidenceCount"] = h.trace_evidence_count;
        out["daysUntil"] = h.days_until;
    } else if (h.state == "ai_upcoming") {
        // A candidate is identified by candidateId instead of eventId, and carries no
        // sourceRevision or traceEvidenceCount.
        out["candidateId"] = h.candidate_id;
        out["procedureId"] = h.procedure_id;
        out["schedule"] = schedule_json(h.schedule);
        out["businessSortMillis"] = h.business_sort_millis;
        out["daysUntil"] = h.days_until;
    } else if (h.state == "none") {
        out["reason"] = h.reason;
    } else if (h.state == "partial") {
        out["reasonCodes"] = codes_json(h.reason_codes);
    }
    return out;
}

Json home_preservation_renewals_json(const HomePreservationRenewals& r) {
    Json out = Json::object();
    out["state"] = r.state;
    // "unavailable" has no items key at all, which keeps it distinct from a state whose items
    // array is empty.
    if (r.state == "unavailable") return out;
    Json items = Json::array();
    for (const auto& i : r.items) {
        Json o = Json::object();
        o["measureId"] = i.measure_id;
        o["assetKind"] = i.asset_kind;
        o["measureKind"] = i.measure_kind;
        o["assetLabel"] = i.asset_label;
        o["startedOn"] = i.started_on;
        o["expiresOn"] = i.expires_on;
        o["durationYears"] = i.duration_years;
        o["ruleVersion"] = i.rule_version;
        o["renewalStatus"] = i.renewal_status;
        o["daysRemaining"] = i.days_remaining;
        o["sourceRevision"] = i.source_revision;
        o["traceEvidenceCount"] = i.trace_evidence_count;
        items.push_back(std::move(o));
    }
    out["items"] = std::move(items);
    // The reasons travel with the items: a partial result still lists what was found.
    if (r.state == "partial") out["reasonCodes"] = codes_json(r.reason_codes);
    return out;
}

// Copies the card field by field under the names readers depend on, so renaming a key here changes
// the output format. The confirmed hearing and the pending candidate, kept on the card beside
// next_hearing, are not written; the card source below uses them.
Json home_case_projection_item_json(const HomeCaseProjectionItem& c) {
    Json o = Json::object();
    o["projectProcedureStage"] = opt_text(c.project_procedure_stage);
    o["caseId"] = c.case_id;
    o["title"] = c.title;
    o["classification"] = c.classification;
    o["eligibility"] = c.eligibility;
    o["projectionState"] = c.projection_state;
    o["partySummary"] = opt_text(c.party_summary);
    o["claimAmountMinor"] = opt_int(c.claim_amount_minor);
    o["claimCurrency"] = opt_text(c.claim_currency);
    o["courtLabel"] = opt_text(c.court_label);
    o["caseNumber"] = opt_text(c.case_number);
    o["stage"] = c.stage;
    o["stageRank"] = c.stage_rank;
    o["stageSource"] = c.stage_source;
    o["currentProcedureId"] = opt_text(c.current_procedure_id);
    o["currentProcedureTypeId"] = opt_text(c.current_procedure_type_id);
    o["currentProcedureLabel"] = c.current_procedure_label;
    o["procedureSequence"] = opt_int(c.procedure_sequence);
    o["procedureFiledAt"] = opt_text(c.procedure_filed_at);
    o["nextHearing"] = home_next_hearing_json(c.next_hearing);
    o["preservationRenewals"] = home_preservation_renewals_json(c.preservation_renewals);
    o["createdAt"] = c.created_at;
    o["updatedAt"] = c.updated_at;
    o["backgroundState"] = c.background_state;
    o["backgroundStatusLabel"] = c.background_status_label;
    // Unlike the optional fields above, progress is left out entirely when unset, not written as
    // null.
    if (c.progress) o["progress"] = Json{{"completed", c.progress->completed}, {"total", c.progress->total}};
    return o;
}

// Takes the list and not the whole board, so the board's `skipped` does not reach this JSON.
Json home_case_projection_list_json(const HomeCaseProjectionList& list) {
    Json cases = Json::array();
    for (const auto& c : list.cases) cases.push_back(home_case_projection_item_json(c));
    Json o = Json::object();
    o["projectionVersion"] = list.projection_version;
    o["evaluatedAtUtc"] = list.evaluated_at_utc;
    o["cases"] = std::move(cases);
    return o;
}

// ---- the managed board ---------------------------------------------------------

namespace {

// Gives the calendar day of an upcoming hearing. A date_only value is already a day and is
// returned as it stands, with no zone shift. Anything else is read as an instant in the schedule's
// own zone: 2025-02-28T16:30:00Z in Asia/Shanghai is 2025-03-01. Other states, and an instant that
// cannot be read, give none.
std::optional<std::string> hearing_day(const HomeNextHearing& h) {
    if (h.state != "confirmed_upcoming" && h.state != "ai_upcoming") return std::nullopt;
    if (h.schedule.precision == "date_only") return h.schedule.value;
    return instant_local_date(h.schedule.value, h.schedule.timezone);
}

// Adapts the board to the flat cards of the case list. It holds no state: the database and data
// space come from the context of each call, and the board is loaded afresh every time.
class DatabaseHomeProjection final : public case_reads::HomeCaseProjectionSource {
public:
    std::expected<std::vector<case_reads::HomeCaseCard>, std::string> load_home_case_projection(
        const case_reads::ReadContext& ctx, std::chrono::system_clock::time_point now) const override {
        // Must come before the dereference below; a context without a database is reported as an
        // ordinary error.
        if (!ctx.database) return std::unexpected(std::string("首页案件投影数据库失败：业务数据库不可用"));
        auto board = load_home_case_projections(ctx.database->pool(), ctx.data_space_id, now, false);
        // This interface passes errors as text, so the error kind and the contention flag end
        // here.
        if (!board) return std::unexpected(board.error().text());
        std::vector<case_reads::HomeCaseCard> cards;
        cards.reserve(board->list.cases.size());
        for (const auto& c : board->list.cases) {
            case_reads::HomeCaseCard card;
            card.case_id = c.case_id;
            card.title = c.title;
            // The tools' case list speaks the stored vocabulary, as the brief does.
            card.classification = stored_case_classification(c.classification);
            card.eligibility = c.eligibility;
            card.party_summary = c.party_summary;
            card.court_label = c.court_label;
            card.case_number = c.case_number;
            card.analysis_status_label = c.background_status_label;
            // The nested object goes out as serialized text, made by the same function as the page
            // JSON, so both show a hearing in the same shape.
            card.next_hearing_json = core::to_json_text(home_next_hearing_json(c.next_hearing));
            // hearing_day also accepts "ai_upcoming", so this check is what keeps a candidate's
            // date out of the confirmed field.
            if (c.confirmed_next_hearing.state == "confirmed_upcoming")
                card.confirmed_hearing_date = hearing_day(c.confirmed_next_hearing);
            if (c.pending_hearing_candidate) {
                // Wraps the candidate as a hearing so that hearing_day applies the same day rules
                // to it. The state has to be set, or the result would be none. This does not
                // depend on the confirmed date, so a card can carry both.
                HomeNextHearing ai;
                ai.state = "ai_upcoming";
                // The initializer is positional: precision, value, timezone. Swapping two texts
                // would still compile and give a wrong day or none.
                ai.schedule = {c.pending_hearing_candidate->temporal_precision,
                               c.pending_hearing_candidate->temporal_value, c.pending_hearing_candidate->timezone};
                card.ai_hearing_date = hearing_day(ai);
            }
            card.preservation_renewals_json =
                core::to_json_text(home_preservation_renewals_json(c.preservation_renewals));
            card.procedure_stage_label = c.project_procedure_stage;
            cards.push_back(std::move(card));
        }
        return cards;
    }
};

}  // namespace

// Callers see only the interface, as the class is local to this file. The object has no state, so
// separate instances behave alike.
std::shared_ptr<case_reads::HomeCaseProjectionSource> database_home_case_projection() {
    return std::make_shared<DatabaseHomeProjection>();
}

// The views point at constants with static storage, so they stay valid for the whole run. The
// candidate and bankruptcy reads go through other functions, and their statements are not in this
// list.
std::vector<std::string_view> home_case_board_statements() {
    return {kCaseRowsSql, kProjectionsSql, kHearingVersionsSql, kPreservationVersionsSql};
}

}  // namespace qm::home_board
