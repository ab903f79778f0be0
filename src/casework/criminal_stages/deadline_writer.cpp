/*
 * Records a due date for one custody measure of a criminal case, as a confirmed deadline backed by
 * a fact. The date text becomes an instant in Shanghai time. Within one transaction the measure is
 * looked up, the person and procedure are resolved, and any confirmed deadline of the same title
 * is either returned as a replay or superseded. A new deadline then goes through the fact
 * submission, whose outcome supplies the revision, operation id and fact id for the three rows
 * inserted after it. Commit comes last, followed by the change event and a JSON receipt.
 */
#include <chrono>

#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "casework/criminal_stages/custody_writer.h"
#include "casework/criminal_stages/deadline_records.h"
#include "casework/criminal_stages/stage_writer.h"
#include "law/local_kb/kb_paths.h"

namespace qm::criminal_stages {

namespace {

using core::Json;
using host_tools::HostToolError;

// These three values also stand as literals in the deadlines INSERT below, and the time zone again
// in the receipt. A change here has to be made there too, or the stored row and the built rule
// would disagree.
constexpr std::string_view kRuleVersion = "user_confirmed_due_date_v1";
constexpr std::string_view kCalendarVersion = "date_only_asia_shanghai_v1";
constexpr std::string_view kTimeZone = "Asia/Shanghai";

bool digit(char c) { return c >= '0' && c <= '9'; }

// A calendar date written YYYY-MM-DD, or why it is not one.
std::expected<std::chrono::year_month_day, std::string> parse_calendar_date(std::string_view text) {
    // The length test runs first, so the fixed positions read here and below exist. "2026-9-20"
    // has nine characters and is refused: month and day need their leading zero.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::unexpected("日期须写成 YYYY-MM-DD：" + std::string(text));
    // The positions left out, 4 and 7, hold the hyphens checked above. With the other eight known
    // to be digits, the arithmetic below can neither go negative nor overflow.
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!digit(text[i])) return std::unexpected("日期须写成 YYYY-MM-DD：" + std::string(text));
    // Reads n digits from position at as a decimal number. For "2026-09-20", number(5, 2) goes
    // from 0 to 0 and then to 9.
    const auto number = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const std::chrono::year_month_day ymd{std::chrono::year(number(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    // Well-formed text can still name no real day: 2026-02-30 and month 00 get this far and are
    // refused here.
    if (!ymd.ok()) return std::unexpected("日历上没有这一天：" + std::string(text));
    return ymd;
}

}  // namespace

// Gives the due date both as an instant, which goes into the deadline rule, and as RFC 3339 text
// to the second. That text is what is stored in due_at and compared to recognise a repeated
// request, so changing its format would make existing deadlines look different from the same date
// sent again.
host_tools::ToolResult<CustodyDueInstant> custody_due_instant(std::string_view due_on) {
    const auto ymd = parse_calendar_date(due_on);
    if (!ymd) return std::unexpected(criminal_db_failure(ymd.error()));
    const auto at = core::from_zone_local(kTimeZone, static_cast<int>(ymd->year()), static_cast<unsigned>(ymd->month()),
                                          static_cast<unsigned>(ymd->day()));
    if (!at) return std::unexpected(HostToolError::invalid_arguments("dueOn 无法映射 Asia/Shanghai"));
    return CustodyDueInstant{*at, core::format_rfc3339(*at, core::Rfc3339Digits::Seconds)};
}

// Writes a deadline, or returns the existing one when measure, person, procedure, title and due
// date all match. Each failure returns before the commit at the end, so the supersede and the
// inserts take effect together or not at all.
host_tools::ToolResult<std::string> record_custody_deadline(const db::V5Database& database, commands::EventHub* app,
                                                            const CriminalWriteBinding& binding,
                                                            const RecordCustodyDeadlineInput& input) {
    // An immediate transaction takes the write lock at the start. No other writer can therefore
    // change the current deadline between the lookup below and the update and inserts that depend
    // on it.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(criminal_db_failure(txn.error().text()));
    db::Connection& conn = txn->conn();
    const std::string space = binding.data_space_id, case_id = binding.case_file_id;
    const std::string& measure_id = input.custody_measure_id;

    std::string measure_person, measure_procedure;
    {
        // The id is matched together with data space and case, so a measure of another case counts
        // as not found. The braces end the statement once both columns are read.
        auto m = conn.prepare(
            "SELECT subject_party_entity_id, procedure_id FROM criminal_custody_measures WHERE id = ? AND "
            "data_space_id = ? AND case_file_id = ?");
        if (!m) return std::unexpected(criminal_db_failure(m.error().text()));
        if (auto b = m->bind_all(measure_id, space, case_id); !b) return std::unexpected(criminal_db_failure(b.error().text()));
        auto row = m->step();
        if (!row) return std::unexpected(criminal_db_failure(row.error().text()));
        if (!*row) return std::unexpected(HostToolError::internal("custodyMeasureId 未命中本案措施"));
        measure_person = m->column_text(0);
        measure_procedure = m->column_text(1);
    }
    // The caller may leave the person out. If one is given it has to be the measure's own person,
    // since the measure decides whose deadline this is.
    if (input.subject_party_entity_id && *input.subject_party_entity_id != measure_person)
        return std::unexpected(HostToolError::internal("期限人员与措施人员不一致"));
    // The person comes from the measure and not from the input. The procedure is the caller's if
    // given, else the one stored on the measure.
    const CriminalWriteTarget target = QM_TRY(resolve_criminal_write_target(
        conn, binding,
        {measure_person, input.subject_name, input.procedure_id.value_or(measure_procedure), input.procedure_stage,
         input.case_number_raw, input.authority},
        true));
    const std::string& person = target.person.id;
    const std::string& procedure = *target.procedure.id;
    // The collapsed title is used for the lookup, the fact and the stored row alike, so a title
    // typed with extra spaces still finds its earlier deadline.
    const std::string title = local_kb::collapse_whitespace(input.title);
    // The date is converted ahead of the supersede step, so a bad date returns before the current
    // deadline is touched.
    const CustodyDueInstant due = QM_TRY(custody_due_instant(input.due_on));

    // Both outcomes share this shape. A replay passes the stored ids and revision, a new deadline
    // those just created; the remaining fields come from the request and the resolved target.
    const auto receipt = [&](bool replayed, const std::string& record, const std::string& deadline,
                             const std::string& operation, const std::string& fact, int64_t revision) {
        return core::canonical_json_text(Json{{"createdProcedure", target.procedure.create},
                                              {"custodyMeasureId", measure_id},
                                              {"deadlineId", deadline},
                                              {"dueOn", input.due_on},
                                              {"factAssertionId", fact},
                                              {"operationId", operation},
                                              {"personId", person},
                                              {"procedureId", procedure},
                                              {"recordId", record},
                                              {"replayed", replayed},
                                              {"resultRevision", revision},
                                              {"status", "recorded"},
                                              {"subjectPartyEntityId", person},
                                              {"timezone", "Asia/Shanghai"}});
    };

    // The current deadline of this title for the measure.
    {
        // Titles are compared without regard to letter case or outer spaces. Superseded deadlines
        // are left out by the status test, and the highest source revision wins if several are
        // confirmed. The column order matters: the replay below reads all six by position.
        auto cur = conn.prepare(
            "SELECT d.id, d.due_at, b.operation_id, b.fact_assertion_id, b.source_revision, b.id "
            "FROM criminal_custody_deadlines b JOIN deadlines d ON d.id = b.deadline_id "
            "AND d.data_space_id = b.data_space_id AND d.case_file_id = b.case_file_id "
            "WHERE b.data_space_id = ? AND b.case_file_id = ? AND b.subject_party_entity_id = ? AND b.procedure_id = ? "
            "AND b.custody_measure_id = ? AND d.status = 'confirmed' AND lower(trim(d.title)) = lower(trim(?)) "
            "ORDER BY b.source_revision DESC, b.created_at DESC, b.id DESC LIMIT 1");
        if (!cur) return std::unexpected(criminal_db_failure(cur.error().text()));
        if (auto b = cur->bind_all(space, case_id, person, procedure, measure_id, title); !b)
            return std::unexpected(criminal_db_failure(b.error().text()));
        auto row = cur->step();
        if (!row) return std::unexpected(criminal_db_failure(row.error().text()));
        if (*row) {
            // The same due text means the request was already carried out. The stored ids go back
            // with replayed set to true, nothing is inserted and no event is sent. Recording
            // 2026-10-20 twice replays; sending 2026-10-21 the second time goes on to supersede.
            if (cur->column_text(1) == due.text)
                return receipt(true, cur->column_text(5), cur->column_text(0), cur->column_text(2),
                               cur->column_text(3), cur->column_int64(4));
            // The id has to be copied out first, because the next line destroys the statement it
            // is read from.
            const std::string old = cur->column_text(0);
            // Assigning an error value drops the open statement, which ends the read before the
            // same table is updated.
            cur = std::unexpected(db::DbError::other("done"));
            // The old row is kept with a new status instead of being deleted. Once superseded it
            // no longer matches the lookup above.
            auto sup = conn.prepare(
                "UPDATE deadlines SET status='superseded' WHERE id=? AND data_space_id=? AND case_file_id=? AND "
                "status='confirmed'");
            if (!sup) return std::unexpected(criminal_db_failure(sup.error().text()));
            if (auto b = sup->bind_all(old, space, case_id); !b) return std::unexpected(criminal_db_failure(b.error().text()));
            if (auto r = sup->run(); !r) return std::unexpected(criminal_db_failure(r.error().text()));
        }
    }

    // The record id is needed before its row exists, because the fact submission is given the
    // table name and id of the record it supports.
    const std::string record_id = core::new_uuid_v4(), deadline_id = core::new_uuid_v4();
    const CriminalFactWrite w = QM_TRY(submit_criminal_fact(*txn, binding, target, record_id,
                                                            "criminal_custody_deadlines", "criminal.custody.deadline",
                                                            Json{{"personId", person},
                                                                 {"procedureId", procedure},
                                                                 {"custodyMeasureId", measure_id},
                                                                 {"title", title},
                                                                 {"dueOn", input.due_on},
                                                                 {"confirmationBasis", "由用户确认"}}));
    // The time is taken from the fact's outcome, so the deadline and the custody record carry the
    // same created_at as the operation behind them.
    const std::string created_at = core::format_rfc3339(w.outcome.committed_at);
    // The rule and the deadline built from it cite the newly submitted fact as their sole basis. A
    // rule that fails to build ends the call before any of the inserts below.
    auto rule = FormalDeadlineRule::build(std::string(kRuleVersion), std::string(kCalendarVersion), due.at,
                                          std::string(kTimeZone), {w.provenance.fact});
    if (!rule) return std::unexpected(criminal_db_failure(formal_deadline_rule_error_text(rule.error())));
    Deadline deadline = Deadline::build(deadline_id, w.provenance.procedure, {w.provenance.fact}, std::move(*rule), title,
                                        w.outcome.result_revision);
    // Arguments bind to the question marks in the order given. A failure at any of the three steps
    // comes back as an error, which QM_TRY passes out of the function.
    const auto run = [&](std::string_view sql, const auto&... args) -> host_tools::ToolResult<void> {
        auto stmt = conn.prepare(sql);
        if (!stmt) return std::unexpected(criminal_db_failure(stmt.error().text()));
        if (auto b = stmt->bind_all(args...); !b) return std::unexpected(criminal_db_failure(b.error().text()));
        if (auto r = stmt->run(); !r) return std::unexpected(criminal_db_failure(r.error().text()));
        return {};
    };
    // This row goes in first because the two inserts after it refer to its id. The status
    // 'confirmed' is what lets a later call find it as the current deadline.
    QM_TRY(run("INSERT INTO deadlines (id, data_space_id, case_file_id, procedure_id, title, status, due_at, timezone, "
               "rule_version, calendar_version, source_revision, created_at) "
               "VALUES (?,?,?,?,?,'confirmed',?,'Asia/Shanghai','user_confirmed_due_date_v1',"
               "'date_only_asia_shanghai_v1',?,?)",
               deadline_id, space, case_id, procedure, title, due.text, w.outcome.result_revision, created_at));
    QM_TRY(run("INSERT INTO deadline_fact_assertions (data_space_id, case_file_id, deadline_id, fact_assertion_id) "
               "VALUES (?,?,?,?)",
               space, case_id, deadline_id, w.fact_id));
    // Building the domain object checks the record before its row is written, and its assertion
    // status is read from the result instead of being fixed in the SQL. The deadline is moved away
    // here, so later lines use deadline_id.
    const auto bound = CustodyDeadlineFact::build(record_id, measure_id, std::move(deadline), w.provenance.binding);
    if (!bound) return std::unexpected(criminal_db_failure(case_domain::criminal_domain_error_text(bound.error())));
    const std::string status(case_domain::assertion_status_text(bound->assertion_status()));
    // Besides linking measure and deadline, this row keeps the operation id, fact id and source
    // revision that a replay has to return.
    QM_TRY(run("INSERT INTO criminal_custody_deadlines (id, data_space_id, case_file_id, subject_party_entity_id, "
               "procedure_id, custody_measure_id, deadline_id, assertion_status, fact_assertion_id, evidence_anchor_id, "
               "operation_id, source_revision, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
               record_id, space, case_id, person, procedure, measure_id, deadline_id, status, w.fact_id,
               w.provenance.binding.evidence_anchor_id, w.outcome.operation_id, w.outcome.result_revision, created_at));
    // The event follows the commit, so a listener that reads the case on hearing it finds the new
    // rows, and a failed commit announces nothing.
    if (auto c = txn->commit(); !c) return std::unexpected(criminal_db_failure(c.error().text()));
    emit_criminal_data_changed(app, case_id, true);
    return receipt(false, record_id, deadline_id, w.outcome.operation_id, w.fact_id, w.outcome.result_revision);
}

}  // namespace qm::criminal_stages
