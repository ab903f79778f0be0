/*
 * Writes one custody record per call, either the start of a measure or a later change of one, and
 * answers with a canonical JSON receipt. Both paths resolve the person and procedure, read the
 * latest stored state, and then either answer a repeat from that state, refuse, or go on to write.
 * A write submits the fact first, because the record's row stores the fact's id, operation id and
 * revision. The shared insert helper then binds the row, commits and emits the event. Reads and
 * writes share one transaction, so the state a decision rests on is the state the row is added to.
 */
#include "casework/criminal_stages/custody_writer.h"

#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "casework/criminal_stages/stage_writer.h"

namespace qm::criminal_stages {

namespace {

using core::Json;
using host_tools::HostToolError;
namespace cd = case_domain;

// The latest change of a measure orders by revision, then time, then id.
constexpr const char* kLatestChange =
    "SELECT id, change_kind, resulting_measure_kind, operation_id, fact_assertion_id, source_revision "
    "FROM criminal_custody_changes WHERE data_space_id = ? AND case_file_id = ? AND custody_measure_id = ? "
    "ORDER BY source_revision DESC, created_at DESC, id DESC LIMIT 1";

// The record id and the measure id are separate parameters because they differ for a change, where
// the record is the change row. For a start the caller passes the same id for both. The person's
// id goes out under two keys, personId and subjectPartyEntityId.
Json base_receipt(bool replayed, const std::string& record_id, const std::string& operation_id,
                  const std::string& fact_id, int64_t revision, const std::string& person,
                  const std::string& procedure, const std::string& measure) {
    return Json{{"custodyMeasureId", measure}, {"factAssertionId", fact_id}, {"operationId", operation_id},
                {"personId", person},          {"procedureId", procedure},  {"recordId", record_id},
                {"replayed", replayed},        {"resultRevision", revision}, {"status", "recorded"},
                {"subjectPartyEntityId", person}};
}

// Two stored values are possible: an assertion status other than confirmed is written as
// candidate.
std::string status_of(const cd::CriminalRecordContext& p) {
    return p.binding.assertion_status == cd::AssertionStatus::confirmed ? "confirmed" : "candidate";
}

// The record's row (its own columns, then the fact's status, ids, revision
// and time), inserted and committed; the pages are told.
template <typename... Own>
host_tools::ToolResult<void> insert_and_commit(db::WriteTxn& txn, auto& ins, const CriminalFactWrite& w,
                                               commands::EventHub* app, const std::string& case_id,
                                               const Own&... own) {
    // Binding is positional: the caller's own columns first, then these six. Both INSERT
    // statements must therefore end with status, fact id, evidence anchor, operation id, revision
    // and time in this order. A start binds 7 + 6 = 13 values and a change 9 + 6 = 15, matching
    // their placeholders.
    if (auto b = ins.bind_all(own..., status_of(w.provenance), w.fact_id, w.provenance.binding.evidence_anchor_id,
                              w.outcome.operation_id, w.outcome.result_revision,
                              core::format_rfc3339(w.outcome.committed_at));
        !b)
        return std::unexpected(criminal_db_failure(b.error().text()));
    if (auto r = ins.run(); !r) return std::unexpected(criminal_db_failure(r.error().text()));
    if (auto c = txn.commit(); !c) return std::unexpected(criminal_db_failure(c.error().text()));
    // Emitted after the commit, so a listener that reads back finds the row, and a failed insert
    // or commit announces nothing.
    emit_criminal_data_changed(app, case_id, false);
    return {};
}

}  // namespace

host_tools::ToolResult<std::string> record_custody_measure(const db::V5Database& database, commands::EventHub* app,
                                                           const CriminalWriteBinding& binding,
                                                           const RecordCustodyMeasureInput& input) {
    const bool start = input.action == CustodyMeasureAction::start;
    // Opened before the first read. Taking the write transaction later would let another writer
    // add a measure or change between the check of the latest state and the insert. The replay and
    // refusal returns below leave without committing.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(criminal_db_failure(txn.error().text()));
    db::Connection& conn = txn->conn();
    const CriminalWriteTarget target =
        QM_TRY(resolve_criminal_write_target(conn, binding, criminal_target_keys(input), start));
    const std::string& person = target.person.id;
    const std::string& procedure = *target.procedure.id;
    const std::string space = binding.data_space_id, case_id = binding.case_file_id;

    if (start) {
        // A start must arrive with measure_kind set, since it is dereferenced here. The wire text
        // is used because the stored kinds it is compared with are text too.
        const std::string kind(wire_value(*input.measure_kind));
        // The person's latest measure and its current kind.
        auto latest = conn.prepare(
            "SELECT m.id, COALESCE((SELECT c.resulting_measure_kind FROM criminal_custody_changes c "
            "WHERE c.data_space_id = m.data_space_id AND c.case_file_id = m.case_file_id AND c.custody_measure_id = m.id "
            "ORDER BY c.source_revision DESC, c.created_at DESC, c.id DESC LIMIT 1), m.measure_kind), m.custody_place, "
            "m.procedure_id, m.created_operation_id, m.source_revision, m.fact_assertion_id "
            "FROM criminal_custody_measures m WHERE m.data_space_id = ? AND m.case_file_id = ? "
            "AND m.subject_party_entity_id = ? ORDER BY m.source_revision DESC, m.created_at DESC, m.id DESC LIMIT 1");
        if (!latest) return std::unexpected(criminal_db_failure(latest.error().text()));
        if (auto b = latest->bind_all(space, case_id, person); !b) return std::unexpected(criminal_db_failure(b.error().text()));
        auto row = latest->step();
        if (!row) return std::unexpected(criminal_db_failure(row.error().text()));
        // Column 1 is the result of the measure's latest change, or its starting kind when it has
        // no change. A person with no measure, or whose latest one now reads "released", may start
        // a new one. The query does not filter by procedure, so an open measure under another
        // procedure also blocks a start.
        if (*row && latest->column_text(1) != "released") {
            // Same current kind, place and procedure count as a repeat: the receipt is rebuilt
            // from the stored row and nothing is written. Places compare as optionals, so an
            // absent place matches a stored null but not a stored text.
            if (latest->column_text(1) == kind && latest->column_optional_text(2) == input.custody_place &&
                latest->column_text(3) == procedure)
                return core::canonical_json_text(base_receipt(true, latest->column_text(0), latest->column_text(4),
                                                              latest->column_text(6), latest->column_int64(5), person,
                                                              procedure, latest->column_text(0)));
            return std::unexpected(HostToolError::internal("当前人员已有未释放措施，请使用 change"));
        }
        // The id is made before the row exists because the fact submitted next is given the id of
        // the row it belongs to.
        const std::string measure_id = core::new_uuid_v4();
        // Runs inside the open transaction, so the fact and its row are committed together. A
        // missing place is sent as an explicit null, which keeps the payload's keys the same for
        // each start.
        const CriminalFactWrite w = QM_TRY(submit_criminal_fact(
            *txn, binding, target, measure_id, "criminal_custody_measures", "criminal.custody.started",
            Json{{"personId", person},
                 {"procedureId", procedure},
                 {"measureKind", kind},
                 {"custodyPlace", input.custody_place ? Json(*input.custody_place) : Json(nullptr)}}));
        auto ins = conn.prepare(
            "INSERT INTO criminal_custody_measures (id, data_space_id, case_file_id, subject_party_entity_id, "
            "procedure_id, measure_kind, custody_place, assertion_status, fact_assertion_id, evidence_anchor_id, "
            "created_operation_id, source_revision, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!ins) return std::unexpected(criminal_db_failure(ins.error().text()));
        // A failure returns from here, so the receipt below is built only once the row is
        // committed.
        QM_TRY(insert_and_commit(*txn, *ins, w, app, case_id, measure_id, space, case_id, person, procedure, kind,
                                 input.custody_place));
        Json receipt = base_receipt(false, measure_id, w.outcome.operation_id, w.fact_id, w.outcome.result_revision,
                                    person, procedure, measure_id);
        // These two flags are added only for a newly written start. Receipts for replays and for
        // changes lack the keys, so readers must allow for their absence.
        receipt["createdPerson"] = target.person.create;
        receipt["createdProcedure"] = target.procedure.create;
        return core::canonical_json_text(receipt);
    }

    // A change of an existing measure of this person.
    const std::string& measure_id = *input.custody_measure_id;
    // Holds the kind the measure started with. The lookup doubles as an ownership check: an id
    // from another data space, case or person yields no row and is refused.
    std::string measure_kind;
    {
        auto m = conn.prepare(
            "SELECT measure_kind FROM criminal_custody_measures WHERE id = ? AND data_space_id = ? AND "
            "case_file_id = ? AND subject_party_entity_id = ?");
        if (!m) return std::unexpected(criminal_db_failure(m.error().text()));
        if (auto b = m->bind_all(measure_id, space, case_id, person); !b)
            return std::unexpected(criminal_db_failure(b.error().text()));
        auto row = m->step();
        if (!row) return std::unexpected(criminal_db_failure(row.error().text()));
        if (!*row) return std::unexpected(HostToolError::internal("custodyMeasureId 不属于当前人员"));
        measure_kind = m->column_text(0);
    }
    // A change must arrive with custody_measure_id, change_kind and resulting_measure_kind set, as
    // all three are dereferenced.
    const std::string change_kind(wire_value(*input.change_kind)), resulting(wire_value(*input.resulting_measure_kind));
    // Starts as the measure's first kind and is replaced by the result of the latest change, if
    // there is one. With a start of A and one change to B, the next change records B as its
    // previous kind.
    std::string previous = measure_kind;
    {
        auto c = conn.prepare(kLatestChange);
        if (!c) return std::unexpected(criminal_db_failure(c.error().text()));
        if (auto b = c->bind_all(space, case_id, measure_id); !b) return std::unexpected(criminal_db_failure(b.error().text()));
        auto row = c->step();
        if (!row) return std::unexpected(criminal_db_failure(row.error().text()));
        if (*row) {
            // Only the latest change is tested for a repeat. After changes to B and then C, a new
            // request for B is recorded as a further change. This test has to precede the
            // "changed" check below: a resent "changed" to B finds B as the previous kind and
            // would be refused instead of replayed.
            if (c->column_text(1) == change_kind && c->column_text(2) == resulting)
                return core::canonical_json_text(base_receipt(true, c->column_text(0), c->column_text(3),
                                                              c->column_text(4), c->column_int64(5), person, procedure,
                                                              measure_id));
            previous = c->column_text(2);
        }
    }
    // A "changed" must change the kind.
    if (change_kind == "changed" && previous == resulting)
        return std::unexpected(criminal_db_failure(std::string("强制措施变更的前置措施类型与当前历史不一致")));
    const std::string change_id = core::new_uuid_v4();
    // The previous kind goes into both the fact and the row, so a change can be read without
    // walking the earlier history.
    const CriminalFactWrite w = QM_TRY(submit_criminal_fact(*txn, binding, target, change_id, "criminal_custody_changes",
                                                            "criminal.custody.change",
                                                            Json{{"personId", person},
                                                                 {"procedureId", procedure},
                                                                 {"custodyMeasureId", measure_id},
                                                                 {"changeKind", change_kind},
                                                                 {"previousMeasureKind", previous},
                                                                 {"resultingMeasureKind", resulting}}));
    auto ins = conn.prepare(
        "INSERT INTO criminal_custody_changes (id, data_space_id, case_file_id, subject_party_entity_id, procedure_id, "
        "custody_measure_id, change_kind, previous_measure_kind, resulting_measure_kind, assertion_status, "
        "fact_assertion_id, evidence_anchor_id, operation_id, source_revision, created_at) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!ins) return std::unexpected(criminal_db_failure(ins.error().text()));
    QM_TRY(insert_and_commit(*txn, *ins, w, app, case_id, change_id, space, case_id, person, procedure, measure_id,
                             change_kind, previous, resulting));
    // Here recordId is the new change's id, while custodyMeasureId stays the id of the measure it
    // belongs to.
    return core::canonical_json_text(base_receipt(false, change_id, w.outcome.operation_id, w.fact_id,
                                                  w.outcome.result_revision, person, procedure, measure_id));
}

}  // namespace qm::criminal_stages
