/*
 * Records that a person entered or ended a criminal stage, as one transaction holding a confirmed
 * fact and the stage row that refers to it. The target is resolved first, from principal and case
 * revision to person and procedure; what must be created needs a matching confirmation receipt.
 * From the target a domain patch is built, authorized and applied, and its outcome supplies the
 * ids and revision stored in the row. Change events go out only after the commit, and the caller
 * gets a JSON receipt.
 */
#include "casework/criminal_stages/stage_writer.h"

#include "case/case_domain/gateway.h"
#include "case/case_domain/records.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "casework/criminal_stages/bootstrap.h"
#include "casework/criminal_stages/evidence.h"
#include "casework/criminal_stages/resolution.h"
#include "foundation/db/database.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::criminal_stages {

namespace {

using core::Json;
using host_tools::HostToolError;
namespace cd = case_domain;

std::string receipt_text(Json receipt) { return core::canonical_json_text(receipt); }

}  // namespace

// Brings a time to one spelling while keeping the offset it was given in, so that equal inputs can
// be compared as text. "Z" and "+00:00" both give offset 0 and hence the same result; text without
// an offset, or that does not parse, gives nothing.
std::optional<std::string> criminal_time_text(std::string_view text) {
    // Must come first: the code below takes the last character, and the last six, on the strength
    // of this check.
    if (!is_rfc3339_with_offset(text)) return std::nullopt;
    auto t = core::parse_rfc3339(text);
    if (!t) return std::nullopt;
    int offset = 0;
    const char last = text.back();
    if (last != 'Z' && last != 'z') {
        // The tail is a sign, two hour digits, a colon and two minute digits. For "-05:30" that is
        // 5 * 3600 + 30 * 60 = 19800 seconds, negated to -19800.
        const std::string_view tail = text.substr(text.size() - 6);
        offset = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 3600 + ((tail[4] - '0') * 10 + (tail[5] - '0')) * 60;
        if (tail[0] == '-') offset = -offset;
    }
    return core::format_rfc3339_offset(*t, offset, core::Rfc3339Digits::Auto);
}

// Meant to follow a successful commit, as in record_criminal_stage, so that a listener that reads
// at once finds the new data.
void emit_criminal_data_changed(commands::EventHub* app, const std::string& case_file_id, bool reminders) {
    workbench_events::emit_workbench_event(app, case_file_id, std::nullopt, "criminal_stages");
    if (reminders) workbench_events::emit_workbench_event(app, case_file_id, std::nullopt, "reminders");
}

// Must run inside the transaction that will also write, since the revision read here is the one
// the patch expects. The steps depend on each other: evidence is chosen for that revision, and the
// procedure is matched against the resolved person. On success the person's id, the procedure's id
// and the stage are all set, and callers dereference them without a check.
host_tools::ToolResult<CriminalWriteTarget> resolve_criminal_write_target(db::Connection& conn,
                                                                         const CriminalWriteBinding& binding,
                                                                         const CriminalTargetKeys& keys,
                                                                         bool allow_bootstrap) {
    CriminalWriteTarget t;
    t.principal = QM_TRY(read_criminal_principal(conn, binding));
    t.base_revision = QM_TRY(read_criminal_case_revision(conn, binding));
    t.evidence = QM_TRY(choose_criminal_evidence(conn, binding, t.base_revision, core::system_clock_instance().now()));
    t.person = QM_TRY(resolve_criminal_person(conn, binding, keys.subject_party_entity_id, keys.subject_name,
                                              allow_bootstrap));
    t.procedure = QM_TRY(resolve_criminal_procedure(conn, binding, t.person, keys.procedure_id, keys.procedure_stage,
                                                    allow_bootstrap));
    // A new person always brings a new procedure, because no existing link is looked for then. The
    // reverse does not hold: a known person may need only the procedure.
    if (t.person.create || t.procedure.create) {
        // The stage can be missing only when no procedure was named, as a named one supplies its
        // own.
        if (!t.procedure.stage)
            return std::unexpected(HostToolError::invalid_arguments("自举必须给出 procedureStage"));
        // The questions are built from the resolved values, such as the collapsed name and the
        // stage in effect, and the receipt is checked against exactly these. A refusal is built
        // from the same questions.
        const auto canonical = criminal_bootstrap_questions(
            {t.person.display_name, t.person.create, *t.procedure.stage, keys.case_number_raw, keys.authority});
        auto receipt =
            check_criminal_bootstrap_receipt(conn, binding, t.principal.id, t.principal.data_space_id, canonical);
        if (!receipt) return std::unexpected(criminal_bootstrap_failure(receipt.error(), canonical));
        // One confirmation always yields the same person and procedure.
        if (t.person.create) t.person.id = criminal_stable_id(binding.case_file_id, receipt->request_id, "party");
        t.procedure.id = criminal_stable_id(binding.case_file_id, receipt->request_id, "procedure");
        t.procedure.create = true;
        // Its presence is what later tells criminal_fact_patch and submit_criminal_fact that
        // something is created. The receipt is moved only now because the ids above still needed
        // its request id.
        t.bootstrap = std::move(*receipt);
        // Case number and authority are carried only for a creation; with a reused procedure the
        // values in the keys are not passed on.
        t.case_number_raw = keys.case_number_raw;
        t.authority = keys.authority;
    }
    return t;
}

// Builds the patch without touching the database. It holds one change for an existing target, two
// when a procedure is created for a known person, and three when the person is new as well.
CriminalFactPatch criminal_fact_patch(const CriminalWriteBinding& binding, const CriminalWriteTarget& target,
                                      const std::string& record_id, std::string_view record_table,
                                      std::string_view predicate, Json value) {
    cd::FactAssertion fact;
    // With a confirmation the id is derived from its request id and the record id, so the same
    // pair gives the same fact id; otherwise it is random.
    fact.id = target.bootstrap ? criminal_stable_id(binding.case_file_id, target.bootstrap->request_id, "fact-" + record_id)
                               : core::new_uuid_v4();
    // Names the row the fact is about, for example "row:criminal_stage_occurrences:" followed by
    // the record id. On entering a stage that row does not exist yet and is inserted later in the
    // same transaction.
    fact.subject = "row:" + std::string(record_table) + ":" + record_id;
    fact.predicate = std::string(predicate);
    fact.value = std::move(value);
    fact.assertion_status = cd::AssertionStatus::confirmed;
    fact.confidence_basis = "由用户确认";
    fact.edit_reason = "用户明确确认刑事记录";
    fact.read_set = target.evidence.read_set;
    fact.user_locked = true;
    CriminalFactPatch out;
    // Copied out here because the fact itself is moved into the patch at the end.
    out.fact_id = fact.id;
    cd::DomainPatch& patch = out.patch;
    patch.target_case_id = binding.case_file_id;
    // Ties the patch to the revision on which the target was resolved and the evidence chosen.
    patch.expected_revision = target.base_revision;
    patch.origin = cd::ChangeOrigin::ai;
    patch.evidence = target.evidence.anchors;
    if (target.bootstrap) {
        // The confirmed creation: the person, the procedure with the person
        // as its defendant, then the fact.
        if (target.person.create)
            patch.changes.push_back(cd::DomainChange{
                cd::PartyEntity{target.person.id, target.person.display_name, cd::PartyEntityKind::natural_person},
                std::nullopt});
        cd::Procedure procedure;
        procedure.id = *target.procedure.id;
        procedure.procedure_type_id = procedure_type_id(*target.procedure.stage);
        procedure.domain = "criminal";
        // Steps of ten in the order of the enumeration: value 0 gives 10, value 2 gives 30.
        procedure.sequence = (static_cast<int64_t>(*target.procedure.stage) + 1) * 10;
        procedure.case_number_raw = target.case_number_raw;
        procedure.authority = target.authority;
        procedure.lifecycle_state = cd::LifecycleState::in_progress;
        procedure.work_attribution = cd::WorkAttribution::unknown;
        procedure.assertion_status = cd::AssertionStatus::confirmed;
        procedure.user_locked = true;
        cd::ProcedureParty party;
        // Derived from procedure and person, so the link's id is as repeatable as the two ids it
        // joins.
        party.id = criminal_stable_id(procedure.id, target.person.id, "procedure-party");
        party.procedure_id = procedure.id;
        party.party_entity_id = target.person.id;
        party.legal_role = "被告人";
        party.assertion_status = cd::AssertionStatus::confirmed;
        party.user_locked = true;
        // The link travels inside the procedure and is not a change of its own, which matters for
        // anyone counting the changes.
        procedure.parties.push_back(std::move(party));
        patch.changes.push_back(cd::DomainChange{std::move(procedure), std::nullopt});
    }
    patch.changes.push_back(cd::DomainChange{std::move(fact), std::nullopt});
    return out;
}

// Applies the fact within the caller's transaction but does not commit it. A failure at any step,
// including the last check, returns before record_criminal_stage reaches its commit.
host_tools::ToolResult<CriminalFactWrite> submit_criminal_fact(db::WriteTxn& txn, const CriminalWriteBinding& binding,
                                                               const CriminalWriteTarget& target,
                                                               const std::string& record_id,
                                                               std::string_view record_table,
                                                               std::string_view predicate, Json value) {
    CriminalFactPatch built = criminal_fact_patch(binding, target, record_id, record_table, predicate, std::move(value));
    // References into `built`, so authorizing the patch changes the very object that is checked
    // again and then applied.
    cd::DomainPatch& patch = built.patch;
    const std::string& fact_id = built.fact_id;
    const cd::DomainWriteScope scope{target.principal.id, binding.data_space_id};
    // A creation is admitted only in its one confirmed shape, checked before
    // the authorities are issued and again with them.
    const auto shape_refused = [&](bool admitted) {
        // Without a creation this is false, so both checks let an ordinary fact pass.
        return target.bootstrap && !criminal_bootstrap_shape_holds(patch, *target.bootstrap, admitted);
    };
    if (shape_refused(false)) return std::unexpected(criminal_db_failure(cd::DomainChangeError::authority_rejected().text()));
    if (auto a = cd::authorize_patch(scope, patch, cd::AuthorityGrant::AiConfirmed); !a)
        return std::unexpected(criminal_db_failure(a.error().text()));
    if (shape_refused(true)) return std::unexpected(criminal_db_failure(cd::DomainChangeError::authority_rejected().text()));
    // A creation and a plain confirmed fact take different gateway calls, although both were
    // authorized with the same grant.
    auto outcome = target.bootstrap ? cd::commit_domain_patch(txn, scope, patch)
                                    : cd::commit_user_confirmed_patch(txn, scope, patch);
    if (!outcome) return std::unexpected(criminal_db_failure(outcome.error().text()));
    // The criminal domain's own check of what was just written.
    auto provenance = cd::load_criminal_record_binding(
        txn.conn(), cd::CriminalOperationContext{binding.data_space_id, binding.case_file_id, &*outcome},
        target.person.id, *target.procedure.id, fact_id);
    if (!provenance) return std::unexpected(criminal_db_failure(std::string(cd::criminal_domain_error_text(provenance.error()))));
    return CriminalFactWrite{std::move(*outcome), std::move(*provenance), fact_id};
}

// Entering may create person and procedure and inserts a row; ending needs both to exist and fills
// in the end time. Ending also needs the person's id, because a name either matches someone and is
// refused or matches nobody and may not create.
host_tools::ToolResult<std::string> record_criminal_stage(const db::V5Database& database, commands::EventHub* app,
                                                          const CriminalWriteBinding& binding,
                                                          const RecordCriminalStageInput& input,
                                                          const CriminalWriteHooks& hooks) {
    // Done before the transaction opens, so a bad time costs no database work. This normalized
    // text, not the raw input, is compared and stored.
    const auto time_text = criminal_time_text(input.occurred_at);
    if (!time_text) return std::unexpected(HostToolError::invalid_arguments("occurredAt 无效"));
    const bool enter = input.action == CriminalStageAction::enter;

    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(criminal_db_failure(txn.error().text()));
    db::Connection& conn = txn->conn();
    // `enter` serves as the permission to create, which keeps an end from inventing the procedure
    // it is meant to close.
    const CriminalWriteTarget target =
        QM_TRY(resolve_criminal_write_target(conn, binding, criminal_target_keys(input), enter));
    const ResolvedPerson& person = target.person;
    const ResolvedProcedure& procedure = target.procedure;
    // Both optionals are set at this point: either the procedure was reused with its id and stage,
    // or the creation branch required the one and assigned the other.
    const std::string stage_kind(wire_value(*procedure.stage));

    // The current occurrence of this stage for the person and procedure.
    std::string record_id;
    {
        // The query does not filter on ended_at, so a stage already closed is found too. Entering
        // it again with the same start is answered as a replay, and with another start it is
        // refused. For a procedure just to be created the derived id is searched, which finds a
        // row only if the same confirmation was recorded before.
        auto stmt = conn.prepare(
            "SELECT id,started_at,ended_at,operation_id,fact_assertion_id,source_revision FROM "
            "criminal_stage_occurrences WHERE data_space_id = ? AND case_file_id = ? AND subject_party_entity_id = ? "
            "AND procedure_id = ? AND stage_kind = ?");
        if (!stmt) return std::unexpected(criminal_db_failure(stmt.error().text()));
        if (auto b = stmt->bind_all(binding.data_space_id, binding.case_file_id, person.id, *procedure.id, stage_kind);
            !b)
            return std::unexpected(criminal_db_failure(b.error().text()));
        auto row = stmt->step();
        if (!row) return std::unexpected(criminal_db_failure(row.error().text()));
        if (enter && *row) {
            // Compares text: the same instant written with "+08:00" and with "Z" counts as a
            // different entry time.
            if (stmt->column_text(1) != *time_text)
                return std::unexpected(HostToolError::internal("同一 person/Procedure/stage 已有不同进入时间"));
            // The same entry again: answered from the stored row, nothing written.
            return receipt_text(Json{{"factAssertionId", stmt->column_text(4)},
                                     {"operationId", stmt->column_text(3)},
                                     {"personId", person.id},
                                     {"procedureId", *procedure.id},
                                     {"recordId", stmt->column_text(0)},
                                     {"replayed", true},
                                     {"resultRevision", stmt->column_int64(5)},
                                     {"status", "recorded"},
                                     {"subjectPartyEntityId", person.id}});
        }
        if (!enter && !*row) return std::unexpected(HostToolError::internal("没有可闭合的 open stage"));
        // A second end is refused even with the same time; only an entry can be replayed.
        if (!enter && !stmt->column_is_null(2)) return std::unexpected(HostToolError::internal("StageAlreadyClosed"));
        // Needed before the fact is built, because the fact's subject contains it. An end keeps
        // the id of the row it closes.
        record_id = enter ? core::new_uuid_v4() : stmt->column_text(0);
    }

    // The fact goes first because the stage row stores what it yields: the fact's id, the evidence
    // anchor, the operation and the resulting revision.
    const CriminalFactWrite written = QM_TRY(submit_criminal_fact(
        *txn, binding, target, record_id, "criminal_stage_occurrences",
        enter ? "criminal.stage.entered" : "criminal.stage.ended",
        Json{{"action", enter ? "enter" : "end"},
             {"occurredAt", *time_text},
             {"personId", person.id},
             {"procedureId", *procedure.id},
             {"stage", procedure_type_id(*procedure.stage)}}));
    const auto& outcome = written.outcome;
    const auto& provenance = written.provenance;
    const std::string& fact_id = written.fact_id;
    // Taken from the outcome rather than a second clock reading, so the row and the operation
    // carry the same time.
    const std::string created_at = core::format_rfc3339(outcome.committed_at);

    if (enter) {
        // Fourteen columns but thirteen bound values: ended_at is a literal NULL, which marks the
        // stage as open. The order of bind_all must follow the placeholders.
        auto ins = conn.prepare(
            "INSERT INTO criminal_stage_occurrences(id,data_space_id,case_file_id,subject_party_entity_id,procedure_id,"
            "stage_kind,started_at,ended_at,assertion_status,fact_assertion_id,evidence_anchor_id,operation_id,"
            "source_revision,created_at) VALUES(?,?,?,?,?,?,?,NULL,?,?,?,?,?,?)");
        if (!ins) return std::unexpected(criminal_db_failure(ins.error().text()));
        // The status comes from the provenance read back after the write, and anything other than
        // confirmed is stored as "candidate".
        const std::string status =
            provenance.binding.assertion_status == cd::AssertionStatus::confirmed ? "confirmed" : "candidate";
        if (auto b = ins->bind_all(record_id, binding.data_space_id, binding.case_file_id, person.id, *procedure.id,
                                   stage_kind, *time_text, status, fact_id, provenance.binding.evidence_anchor_id,
                                   outcome.operation_id, outcome.result_revision, created_at);
            !b)
            return std::unexpected(criminal_db_failure(b.error().text()));
        if (auto r = ins->run(); !r) return std::unexpected(criminal_db_failure(r.error().text()));
    } else {
        // Changes the end time alone. The row's fact, operation and revision stay those of the
        // entry, so a later replay still reports the entry; the end is tied to the row through its
        // own fact's subject.
        auto upd = conn.prepare(
            "UPDATE criminal_stage_occurrences SET ended_at = ? WHERE id = ? AND data_space_id = ? AND "
            "case_file_id = ? AND ended_at IS NULL");
        if (!upd) return std::unexpected(criminal_db_failure(upd.error().text()));
        if (auto b = upd->bind_all(*time_text, record_id, binding.data_space_id, binding.case_file_id); !b)
            return std::unexpected(criminal_db_failure(b.error().text()));
        if (auto r = upd->run(); !r) return std::unexpected(criminal_db_failure(r.error().text()));
    }
    // Runs when everything is written but nothing committed yet, the last point before the change
    // becomes lasting.
    if (hooks.before_commit) hooks.before_commit();
    if (auto c = txn->commit(); !c) return std::unexpected(criminal_db_failure(c.error().text()));
    // A replay returned earlier and sends no event, as it changed nothing.
    emit_criminal_data_changed(app, binding.case_file_id, false);
    // Unlike the replayed receipt, this one says what was created. The person's id appears under
    // two keys in both.
    return receipt_text(Json{{"createdPerson", target.person.create},
                             {"createdProcedure", target.procedure.create},
                             {"factAssertionId", fact_id},
                             {"operationId", outcome.operation_id},
                             {"personId", person.id},
                             {"procedureId", *procedure.id},
                             {"recordId", record_id},
                             {"replayed", false},
                             {"resultRevision", outcome.result_revision},
                             {"status", "recorded"},
                             {"subjectPartyEntityId", person.id}});
}

}  // namespace qm::criminal_stages
