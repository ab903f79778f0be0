/*
 * Builds the JSON view of one case from a series of reads on a single connection. The revision row
 * comes first and doubles as the check that the case exists; then follow stages, the latest
 * custody measure per person, the changes of those measures, deadlines and supplementary
 * investigations. A failed read ends the load with that step's own text, so a half-filled view is
 * not returned. Measures and their changes are read by separate statements and joined in memory by
 * measure id. The outer entry point only resolves the data space and acquires the connection.
 */
#include "casework/criminal_stages/stages_view.h"

#include <unordered_map>
#include <vector>

#include "foundation/db/rows.h"
#include "foundation/db/host_scope.h"

namespace qm::criminal_stages {

namespace {

using core::Json;

// An absent column becomes JSON null rather than a left-out key, so the objects of a list have the
// same keys whatever their rows hold.
Json optional_text(const db::Statement& stmt, int index) {
    auto v = stmt.column_optional_text(index);
    return v ? Json(*v) : Json(nullptr);
}

// Runs `sql` bound to (space, case) pairs and hands each row to `row`; any
// database failure becomes `failure`, the step's own text, with no cause
// appended.
template <typename Row>
std::expected<void, std::string> each_row(db::Connection& conn, std::string_view sql, int pairs,
                                          std::string_view space, std::string_view case_id, const char* failure,
                                          Row&& row) {
    // Parameters bind by position. A statement numbered ?1 to ?4 needs the pair twice, and any
    // value of `pairs` other than 2 binds it once.
    auto done = pairs == 2 ? db::each_row(conn, sql, row, space, case_id, space, case_id)
                           : db::each_row(conn, sql, row, space, case_id);
    if (!done) return std::unexpected(std::string(failure));
    return {};
}

// The inner join drops an occurrence whose person has no row in the same space and case. Order is
// by start, not by person, so the stages of several persons interleave; equal starts fall back to
// revision and then id, which keeps the result stable.
constexpr std::string_view kStages =
    "SELECT o.subject_party_entity_id, p.display_name, o.stage_kind, o.started_at, o.ended_at "
    "FROM criminal_stage_occurrences o "
    "JOIN party_entities p ON p.id = o.subject_party_entity_id AND p.data_space_id = o.data_space_id "
    "AND p.case_file_id = o.case_file_id "
    "WHERE o.data_space_id = ?1 AND o.case_file_id = ?2 "
    "ORDER BY o.started_at ASC, o.source_revision ASC, o.id ASC";

// Numbers each person's measures from the newest: highest revision, then latest creation, then
// greatest id. With revisions 3 and 1, the row of revision 3 gets row_rank 1. Both statements
// below embed this text, so they agree on which measure is the latest.
constexpr std::string_view kRanked =
    "SELECT id, data_space_id, case_file_id, subject_party_entity_id, measure_kind, custody_place, "
    "ROW_NUMBER() OVER (PARTITION BY subject_party_entity_id "
    "ORDER BY source_revision DESC, created_at DESC, id DESC) AS row_rank "
    "FROM criminal_custody_measures WHERE data_space_id = ?1 AND case_file_id = ?2";

// The rank is tested outside the subquery because a window function's result cannot be used in the
// WHERE of the SELECT that computes it. The person id in the ordering separates people who share a
// display name.
const std::string kMeasures =
    "SELECT m.id, m.subject_party_entity_id, p.display_name, m.measure_kind, m.custody_place FROM (" +
    std::string(kRanked) +
    ") m JOIN party_entities p ON p.id = m.subject_party_entity_id AND p.data_space_id = m.data_space_id "
    "AND p.case_file_id = m.case_file_id WHERE m.row_rank = 1 "
    "ORDER BY p.display_name ASC, m.subject_party_entity_id ASC";

// The embedded ranking takes ?1 and ?2 and the outer filter ?3 and ?4, so this is the statement to
// run with `pairs` = 2. Joining on row_rank = 1 leaves out the changes of superseded measures.
const std::string kChanges =
    "SELECT c.custody_measure_id, c.change_kind, c.previous_measure_kind, c.resulting_measure_kind, c.created_at "
    "FROM criminal_custody_changes c JOIN (" + std::string(kRanked) +
    ") m ON m.id = c.custody_measure_id AND m.data_space_id = c.data_space_id AND m.case_file_id = c.case_file_id "
    "AND m.row_rank = 1 WHERE c.data_space_id = ?3 AND c.case_file_id = ?4 "
    "ORDER BY c.created_at ASC, c.source_revision ASC, c.id ASC";

// The custody row only links a person to a deadline; title, due time, zone and status come from
// `deadlines`. `d.due_at IS NULL` is 0 for a dated row and 1 for an undated one, so undated
// deadlines close each person's group wherever the database would sort NULL.
constexpr std::string_view kDeadlines =
    "SELECT b.subject_party_entity_id, p.display_name, d.title, d.due_at, d.timezone, d.status "
    "FROM criminal_custody_deadlines b "
    "JOIN deadlines d ON d.id = b.deadline_id AND d.data_space_id = b.data_space_id AND d.case_file_id = b.case_file_id "
    "JOIN party_entities p ON p.id = b.subject_party_entity_id AND p.data_space_id = b.data_space_id "
    "AND p.case_file_id = b.case_file_id "
    "WHERE b.data_space_id = ?1 AND b.case_file_id = ?2 "
    "ORDER BY b.subject_party_entity_id ASC, d.due_at IS NULL ASC, d.due_at ASC, b.source_revision ASC, b.id ASC";

// Grouped by person id, then by round; the remaining sort keys only settle rows that repeat a
// round.
constexpr std::string_view kSupplementary =
    "SELECT s.subject_party_entity_id, p.display_name, s.round_index, s.reason, s.started_at, s.ended_at "
    "FROM criminal_supplementary_investigations s "
    "JOIN party_entities p ON p.id = s.subject_party_entity_id AND p.data_space_id = s.data_space_id "
    "AND p.case_file_id = s.case_file_id "
    "WHERE s.data_space_id = ?1 AND s.case_file_id = ?2 "
    "ORDER BY s.subject_party_entity_id ASC, s.round_index ASC, s.started_at ASC, s.source_revision ASC, s.id ASC";

}  // namespace

std::expected<Json, std::string> load_case_criminal_stages_in(db::Connection& conn, std::string_view space,
                                                              std::string_view case_id) {
    // The inner block destroys the revision statement before the next reads start on the same
    // connection.
    int64_t revision = 0;
    {
        auto stmt = conn.prepare(
            "SELECT current_revision FROM case_domain_revisions WHERE data_space_id = ?1 AND case_file_id = ?2");
        if (!stmt || !stmt->bind_text(1, space) || !stmt->bind_text(2, case_id))
            return std::unexpected(std::string("读取刑事阶段 revision 失败"));
        auto found = stmt->step();
        if (!found) return std::unexpected(std::string("读取刑事阶段 revision 失败"));
        // The step worked but found no row: the case is unknown or lies in another space. A known
        // case without criminal records passes this point and gets empty lists.
        if (!*found) return std::unexpected(std::string("案件不存在"));
        revision = stmt->column_int64(0);
    }

    Json stages = Json::array();
    QM_TRY(each_row(conn, kStages, 1, space, case_id, "读取刑事阶段记录失败", [&](const db::Statement& s) {
        stages.push_back(Json{{"subjectPartyEntityId", s.column_text(0)},
                              {"subjectDisplayName", s.column_text(1)},
                              {"stageKind", s.column_text(2)},
                              {"startedAt", s.column_text(3)},
                              {"endedAt", optional_text(s, 4)}});
    }));

    // The measure id is kept beside its object, not in it: it is needed to attach the changes and
    // is not part of the output. The vector keeps the SQL order.
    std::vector<std::pair<std::string, Json>> measures;
    QM_TRY(each_row(conn, kMeasures, 1, space, case_id, "读取刑事强制措施失败", [&](const db::Statement& s) {
        measures.emplace_back(s.column_text(0), Json{{"subjectPartyEntityId", s.column_text(1)},
                                                     {"subjectDisplayName", s.column_text(2)},
                                                     {"measureKind", s.column_text(3)},
                                                     {"custodyPlace", optional_text(s, 4)},
                                                     {"changes", Json::array()}});
    }));

    std::unordered_map<std::string, Json> changes;
    QM_TRY(each_row(conn, kChanges, 2, space, case_id, "读取刑事强制措施变更史失败", [&](const db::Statement& s) {
        // The first change of a measure creates its array, later ones append. Rows arrive oldest
        // first, so each array is in that order too.
        auto [it, fresh] = changes.try_emplace(s.column_text(0), Json::array());
        it->second.push_back(Json{{"changeKind", s.column_text(1)},
                                  {"previousMeasureKind", s.column_text(2)},
                                  {"resultingMeasureKind", s.column_text(3)},
                                  {"createdAt", s.column_text(4)}});
    }));
    Json custody = Json::array();
    // Walks the vector and not the map, whose order is unspecified, so the persons stay sorted by
    // display name.
    for (auto& [id, measure] : measures) {
        // Takes the array out of the map without copying it. For a measure without changes the
        // node is empty and the [] set above stays.
        if (auto node = changes.extract(id)) measure["changes"] = std::move(node.mapped());
        custody.push_back(std::move(measure));
    }

    Json deadlines = Json::array();
    QM_TRY(each_row(conn, kDeadlines, 1, space, case_id, "读取刑事羁押期限失败", [&](const db::Statement& s) {
        deadlines.push_back(Json{{"subjectPartyEntityId", s.column_text(0)},
                                 {"subjectDisplayName", s.column_text(1)},
                                 {"title", s.column_text(2)},
                                 {"dueAt", optional_text(s, 3)},
                                 {"timezone", optional_text(s, 4)},
                                 {"status", s.column_text(5)}});
    }));

    Json supplementary = Json::array();
    QM_TRY(each_row(conn, kSupplementary, 1, space, case_id, "读取刑事退补记录失败", [&](const db::Statement& s) {
        supplementary.push_back(Json{{"subjectPartyEntityId", s.column_text(0)},
                                     {"subjectDisplayName", s.column_text(1)},
                                     {"roundIndex", s.column_int64(2)},
                                     {"reason", s.column_text(3)},
                                     {"startedAt", s.column_text(4)},
                                     {"endedAt", optional_text(s, 5)}});
    }));

    return Json{{"caseFileId", std::string(case_id)},
                {"domainRevision", revision},
                {"stageOccurrences", std::move(stages)},
                {"custody", std::move(custody)},
                {"custodyDeadlines", std::move(deadlines)},
                {"supplementaryInvestigations", std::move(supplementary)}};
}

std::expected<Json, std::string> load_case_criminal_stages(db::V5Database& database, std::string_view case_file_id) {
    // Resolved before this function takes its own connection, so a failure here is answered with
    // the resolver's error.
    const std::string space = QM_TRY(db::resolve_host_data_space(database.pool()));
    auto conn = database.acquire();
    // Without a connection not even the revision can be read.
    if (!conn) return std::unexpected(std::string("读取刑事阶段 revision 失败"));
    // `conn` stays in scope until the load returns, so the connection is held for the whole series
    // of reads.
    return load_case_criminal_stages_in(conn->get(), space, case_file_id);
}

}  // namespace qm::criminal_stages
