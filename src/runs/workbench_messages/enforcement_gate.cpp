/*
 * Answers whether a case counts as an enforcement case and what its lawyer is told when records
 * cannot be written yet. Both gates take one path: bankruptcy is ruled out first, recorded facts
 * are tried next, and the wider gate alone falls back to the procedure stage. The stage and status
 * queries are assembled from the same SQL fragments, so they agree on which overview projection
 * matches a case. Database errors travel up as text in the unexpected branch, so a failed read is
 * not mistaken for a no.
 */
#include "runs/workbench_messages/enforcement_gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"

namespace qm::workbench_messages {

namespace {

using Row = std::vector<std::optional<std::string>>;

// Steps the statement once, so just the first row is read. An empty optional means no row at all,
// while a NULL column stays as nullopt inside the row; callers rely on that difference.
template <class... Args>
GateResult<std::optional<Row>> row_of(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error().text());
    if (auto bound = st->bind_all(args...); !bound) return std::unexpected(bound.error().text());
    auto step = st->step();
    if (!step) return std::unexpected(step.error().text());
    if (!*step) return std::optional<Row>();
    Row out;
    for (int c = 0; c < st->column_count(); ++c) out.push_back(st->column_optional_text(c));
    return std::optional(std::move(out));
}

// Projection, contract and head of a case agreeing on version and catalog,
// and the case `c` they belong to with a contract holding its elements.
constexpr std::string_view kProjectionJoin =
    "case_overview_host_projection_contracts k JOIN case_overview_host_projections p "
    "ON p.id = k.projection_id AND p.data_space_id = k.data_space_id AND p.case_file_id = k.case_file_id "
    "JOIN case_overview_report_heads h ON h.id = p.report_head_id AND h.data_space_id = p.data_space_id "
    "AND h.case_file_id = p.case_file_id AND h.current_report_version = p.report_version "
    "AND h.current_catalog_id = p.catalog_id AND h.current_catalog_manifest_sha256 = p.catalog_manifest_sha256 ";
// Relies on the aliases c, k and p of the query it is placed in. Stale projections match here too;
// queries needing a current one append the usable rule. The trailing space matters because
// fragments are joined without separators.
constexpr std::string_view kMatchingCase =
    "k.data_space_id = c.data_space_id AND k.case_file_id = c.id AND k.contract_state = 'case_elements_present' "
    "AND p.status IN ('generated_unconfirmed', 'stale') ";

// Forms the body of a correlated subquery: c is not in its FROM, so the enclosing query must
// supply it.
const std::string& matching_join() {
    static const std::string sql = fmt::format("FROM {}WHERE {}", kProjectionJoin, kMatchingCase);
    return sql;
}

// Starts with AND, so it can only follow an existing condition such as the matching one.
const std::string& usable_rule() {
    static const std::string sql =
        "AND h.freshness_state = 'current' AND " + case_detail::usable_overview_projection_condition() + " ";
    return sql;
}

// The LEFT JOIN keeps the case's row when no override exists; the o columns then read NULL, which
// is how the override rule recognises "no override". The field name becomes part of the SQL text
// instead of being bound, so callers pass fixed literals.
std::string override_join(std::string_view field) {
    return fmt::format(
        "LEFT JOIN case_overview_case_element_value_overrides o ON o.data_space_id = c.data_space_id "
        "AND o.case_file_id = c.id AND o.table_name = 'case_elements' AND o.logical_key = 'case_elements:overview' "
        "AND o.field_name = '{}' ",
        field);
}

// The newest matching (optionally usable) projection's value of `element`
// with the override row of the same field: one row or none.
std::string newest_projection_sql(std::string_view element, bool usable, bool with_status) {
    // Asking for the status puts p.status in column 0 and moves value, override and source from
    // columns 0 to 2 to columns 1 to 3. Callers index by position and must match the flag they
    // pass.
    return fmt::format(
        "SELECT {}json_extract(k.case_elements_json, '$.{}'), json_extract(o.value_json, '$'), o.value_source "
        "FROM case_files c JOIN {}{}"
        "WHERE c.data_space_id = ?1 AND c.id = ?2 AND c.archived_at IS NULL AND {}{}"
        "ORDER BY p.report_version DESC, p.created_at DESC LIMIT 1",
        with_status ? "p.status, " : "", element, kProjectionJoin, override_join("case_status"), kMatchingCase,
        usable ? usable_rule() : std::string());
}

// Selects the diagnostic line written when the stage read fails; the gate's answer does not depend
// on it.
enum class StageLog { Pool, Transaction };

// Logs a fixed line without the driver's text, then still hands the error to the caller.
GateResult<ProcedureStageReading> logged_stage(db::Connection& conn, std::string_view space, std::string_view case_id,
                                               StageLog log) {
    auto reading = load_case_procedure_stage(conn, space, case_id);
    if (!reading)
        base::append_diagnostic_log_line(log == StageLog::Pool ? "[execution] procedure_stage_read error_class=database"
                                                               : "[execution] bankruptcy_stage_read error_class=database");
    return reading;
}

// Both gates on one connection: the stage, then the records; the open gate
// also accepts the stage.
GateResult<bool> gate_on(db::Connection& conn, std::string_view space, std::string_view case_id, StageLog log,
                         bool accept_stage) {
    // The stage is read even when it cannot open the gate, because the bankruptcy flag comes with
    // it and has to overrule a recorded enforcement classification.
    auto reading = logged_stage(conn, space, case_id, log);
    if (!reading) return std::unexpected(reading.error());
    if (reading->bankruptcy) return false;
    auto recorded = is_recorded_enforcement_case(conn, space, case_id);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) return true;
    // A case with stage "首次执行" and no record opens the workspace here, yet is refused when
    // accept_stage is false.
    return accept_stage && is_enforcement_stage(reading->stage);
}

// The connection is held in this frame while f runs, so several reads inside f share it.
template <class F>
auto on_pool(const db::V5Database& database, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    return f(conn->get());
}

}  // namespace

// The source column tells an override whose value is null from no override. With report "一审", a
// manual "执行" gives "执行", a manual null gives nothing, and "执行" from another source also gives
// nothing.
std::optional<std::string> effective_procedure_stage(const std::optional<std::string>& report_stage,
                                                     const std::optional<std::string>& override_stage,
                                                     const std::optional<std::string>& override_source) {
    if (!override_stage && !override_source) return report_stage;
    if (override_stage && override_source == "manual") return override_stage;
    return std::nullopt;
}

// Compares the whole trimmed text, so " 执行 " passes while "执行中", which is a case status, does not.
bool is_enforcement_stage(const std::optional<std::string>& stage) {
    static constexpr std::array<std::string_view, 7> kStages = {"执行",     "首次执行", "恢复执行", "终本恢复",
                                                                "执行异议", "执行复议", "执行监督"};
    if (!stage) return false;
    const std::string t = core::trim_copy(stage.value_or(""));
    return std::find(kStages.begin(), kStages.end(), t) != kStages.end();
}

// Status follows the same override rule as the stage: a report saying "执行中" under a manual "已结案"
// is not enforcement.
bool is_enforcement_status(const std::optional<std::string>& report_status,
                           const std::optional<std::string>& override_status,
                           const std::optional<std::string>& override_source) {
    const auto status = effective_procedure_stage(report_status, override_status, override_source);
    if (!status) return false;
    const std::string t = core::trim_copy(status.value_or(""));
    return t == "执行中" || t == "execution";
}

GateResult<ProcedureStageReading> load_case_procedure_stage(db::Connection& conn, std::string_view space,
                                                            std::string_view case_id) {
    auto bankrupt = case_detail::is_bankruptcy_linked_case(conn, space, case_id);
    if (!bankrupt) return std::unexpected(bankrupt.error());
    // A linked case is settled here, before the overview tables are looked at.
    if (*bankrupt) return ProcedureStageReading{std::string("破产"), true};

    // SQLite refuses to prepare a statement naming an absent table, so the tables are looked up
    // first and the query is built from those present.
    std::set<std::string> tables;
    {
        auto st = conn.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ("
            "'case_overview_case_element_value_overrides', 'case_overview_host_projection_contracts', "
            "'case_overview_host_projections', 'case_overview_report_heads')");
        if (!st) return std::unexpected(st.error().text());
        for (;;) {
            auto step = st->step();
            if (!step) return std::unexpected(step.error().text());
            if (!*step) break;
            tables.insert(st->column_text(0));
        }
    }
    // The join names all three tables, so one missing rules out the projection; overrides are
    // checked separately and can be read without it.
    const bool projections = tables.contains("case_overview_host_projection_contracts") &&
                             tables.contains("case_overview_host_projections") &&
                             tables.contains("case_overview_report_heads");
    const bool overrides = tables.contains("case_overview_case_element_value_overrides");
    const std::string current = projections ? fmt::format("EXISTS (SELECT 1 {})", matching_join()) : "0";
    const std::string report =
        projections ? fmt::format("(SELECT json_extract(k.case_elements_json, '$.procedure_stage') {}"
                                  "ORDER BY p.report_version DESC, p.created_at DESC LIMIT 1)",
                                  matching_join())
                    : "NULL";
    // The case row drives the query, so an unarchived case yields a row even with no projection.
    // Absent parts become the constants 0 and NULL, keeping the four columns in place.
    const std::string sql = fmt::format(
        "SELECT {}, {}, {}, {} FROM case_files c {}WHERE c.data_space_id = ?1 AND c.id = ?2 AND c.archived_at IS NULL",
        current, report, overrides ? "json_extract(o.value_json, '$')" : "NULL", overrides ? "o.value_source" : "NULL",
        overrides ? override_join("procedure_stage") : "");
    auto row = row_of(conn, sql, space, case_id);
    if (!row) return std::unexpected(row.error());
    // An unknown or archived case reads as no stage and no bankruptcy, not as an error.
    if (!*row) return ProcedureStageReading{};
    const Row& r = **row;
    ProcedureStageReading out;
    // An override counts only on top of a matching projection: without one, even a manual "执行"
    // leaves the stage empty.
    if (r[0].value_or("0") == "1") out.stage = effective_procedure_stage(r[1], r[2], r[3]);
    // Unlike the stage, this needs no matching projection: a manual "破产" is enough to close the
    // gates.
    out.bankruptcy = r[3] == "manual" && r[2] && core::trim_copy(r[2].value_or("")) == "破产";
    return out;
}

GateResult<bool> is_recorded_enforcement_case(db::Connection& conn, std::string_view space,
                                              std::string_view case_id) {
    // A procedure counts by its latest status event, highest result revision first. If revision 3
    // is 'active' and revision 4 is another state, it does not count; with no events the
    // comparison is NULL and it does not count either.
    auto recorded = row_of(
        conn,
        "SELECT EXISTS (SELECT 1 FROM case_files c WHERE c.data_space_id = ?1 AND c.id = ?2 "
        "AND c.archived_at IS NULL AND (c.primary_classification = 'enforcement' OR EXISTS ("
        "SELECT 1 FROM procedures pr WHERE pr.data_space_id = c.data_space_id AND pr.case_file_id = c.id "
        "AND pr.domain = 'enforcement' AND (SELECT e.state FROM domain_object_status_events e "
        "WHERE e.data_space_id = c.data_space_id AND e.case_file_id = c.id AND e.object_type = 'procedure' "
        "AND e.object_id = pr.id ORDER BY e.result_revision DESC, e.created_at DESC LIMIT 1) = 'active')))",
        space, case_id);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded && (**recorded)[0] == "1") return true;

    // Reached when neither classification nor procedures decide. The usable rule is on, so a stale
    // freshness state cannot confirm a case.
    auto status = row_of(conn, newest_projection_sql("case_status", true, false), space, case_id);
    if (!status) return std::unexpected(status.error());
    if (!*status) return false;
    const Row& r = **status;
    return is_enforcement_status(r[0], r[1], r[2]);
}

// Reads through the caller's connection, so the answer reflects what its transaction sees. The
// stage is not accepted as proof.
GateResult<bool> is_confirmed_enforcement_case(db::Connection& txn, std::string_view space, std::string_view case_id) {
    return gate_on(txn, space, case_id, StageLog::Transaction, false);
}

GateResult<bool> is_confirmed_enforcement_case(const db::V5Database& database, std::string_view space,
                                               std::string_view case_id) {
    return on_pool(database, [&](db::Connection& c) { return gate_on(c, space, case_id, StageLog::Pool, false); });
}

GateResult<bool> is_enforcement_case(db::Connection& conn, std::string_view space, std::string_view case_id) {
    return gate_on(conn, space, case_id, StageLog::Pool, true);
}

// Both checks of the gate run on a single pooled connection.
GateResult<bool> is_enforcement_case(const db::V5Database& database, std::string_view space,
                                     std::string_view case_id) {
    return on_pool(database, [&](db::Connection& c) { return gate_on(c, space, case_id, StageLog::Pool, true); });
}

// The gate alone decides whether registering is allowed; the later read merely chooses the note
// for a refusal.
GateResult<RegistrationReadiness> execution_registration_readiness(const db::V5Database& database,
                                                                   std::string_view space, std::string_view case_id) {
    auto confirmed = is_confirmed_enforcement_case(database, space, case_id);
    if (!confirmed) return std::unexpected(confirmed.error());
    if (*confirmed) return RegistrationReadiness{true, std::nullopt};
    // Runs without the usable rule so that an outdated projection can be seen, and with the status
    // to recognise it.
    auto row = on_pool(database, [&](db::Connection& c) {
        return row_of(c, newest_projection_sql("case_status", false, true), space, case_id);
    });
    if (!row) return std::unexpected(row.error());
    if (*row) {
        const Row& r = **row;
        // A newest projection that is stale but says "执行中" asks for a new analysis; any other
        // refusal gets the not-confirmed note.
        if (r[0] == "stale" && is_enforcement_status(r[1], r[2], r[3]))
            return RegistrationReadiness{false, std::string(kOverviewOutdatedNote)};
    }
    return RegistrationReadiness{false, std::string(kNotConfirmedNote)};
}

}  // namespace qm::workbench_messages
