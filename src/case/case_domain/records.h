// Records that tie other features to the case domain: the binding of a
// criminal record to its committed fact, the time of a hearing, and small
// rows and error texts that other features read through this module.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "case/case_domain/gateway.h"
#include "case/case_domain/schedule_event.h"

namespace qm::case_domain {

// --- criminal record binding ---------------------------------------------------

enum class CriminalDomainError : uint8_t {
    // The values are written out, so an enumerator inserted in the middle cannot silently shift
    // the numbers of those after it.
    InvalidStableId = 0,
    CrossDataSpace = 1,
    CrossCaseFile = 2,
    NotCurrentPerson = 3,
    PersonNotInProcedure = 4,
    NonCriminalProcedure = 5,
    AnchorNotInOperation = 6,
    MissingSourceRevision = 7,
    StageProcedureTypeMismatch = 8,
    SupplementaryInvestigationProcedure = 9,
    InvalidTimeRange = 10,
    DuplicateStableId = 11,
    DuplicateSupplementaryRound = 12,
    UnknownCustodyMeasure = 13,
    CustodyHistoryMismatch = 14,
    DeadlineBindingMismatch = 15,
    SameCivilParty = 16,
};
std::string_view criminal_domain_error_text(CriminalDomainError e);

// Names the scope and the commit that a criminal record is checked against. The outcome is
// borrowed, not owned: the caller keeps it alive for the whole call, and the pointer is null until
// it is set.
struct CriminalOperationContext {
    std::string data_space_id;
    std::string case_file_id;
    const DomainCommitOutcome* outcome = nullptr;
};

// Ties one criminal record to the person, procedure, fact, evidence anchor and operation behind
// it. A default-built binding has revision 0 and status candidate, so it does not read as
// confirmed before it is filled.
struct CriminalRecordBinding {
    std::string data_space_id;
    std::string case_file_id;
    std::string subject_party_entity_id;
    std::string procedure_id;
    std::string procedure_type_id;
    std::string fact_assertion_id;
    std::string evidence_anchor_id;
    std::string operation_id;
    int64_t source_revision = 0;
    AssertionStatus assertion_status = AssertionStatus::candidate;
};

// The optional texts keep an absent value apart from an empty one. Lifecycle and work attribution
// start as unknown rather than as a guess.
struct ProcedureRecord {
    std::string id, data_space_id, case_file_id, procedure_type_id, domain;
    std::optional<std::string> legacy_level_raw;
    int64_t sequence = 0;
    std::optional<std::string> case_number_raw, authority, authority_type, filed_at, result_summary, note;
    bool legacy_is_current = false;
    LifecycleState lifecycle_state = LifecycleState::unknown;
    WorkAttribution work_attribution = WorkAttribution::unknown;
    AssertionStatus assertion_status = AssertionStatus::observed;
    ChangeOrigin origin = ChangeOrigin::user;
    bool user_locked = false;
    Timestamp created_at{};
};

// The value is free JSON, so its shape has to be checked by whoever reads it for a given
// predicate.
struct FactAssertionRecord {
    std::string id, data_space_id, case_file_id, subject, predicate;
    core::Json value;
    AssertionStatus assertion_status = AssertionStatus::observed;
    ChangeOrigin origin = ChangeOrigin::user;
    std::optional<std::string> confidence_basis, edit_reason;
    std::optional<FieldReadSet> read_set;
    bool user_locked = false;
    std::optional<std::string> confirmed_by_principal_id;
    Timestamp created_at{};
};

// The fact, its binding, its procedure and its anchors are returned together, so a caller can use
// them without loading each one again.
struct CriminalRecordContext {
    FactAssertionRecord fact;
    CriminalRecordBinding binding;
    ProcedureRecord procedure;
    std::vector<FactEvidenceAnchor> anchors;
};

// The outcome has to be the one that committed this fact. A result revision that is one too high
// is refused with MissingSourceRevision, and an outcome without evidence with
// AnchorNotInOperation.
std::expected<CriminalRecordContext, CriminalDomainError> load_criminal_record_binding(
    db::Connection& conn, const CriminalOperationContext& context, std::string_view person_id,
    std::string_view procedure_id, std::string_view fact_assertion_id);
// Takes no connection, so the caller must already have the procedure, the fact and an anchor in
// hand.
std::expected<CriminalRecordBinding, CriminalDomainError> build_criminal_record_binding(
    const CriminalOperationContext& context, std::string_view person_id, const ProcedureRecord& procedure,
    const FactAssertionRecord& fact, const FactEvidenceAnchor& first_anchor);

// --- schedule event rows ---------------------------------------------------------

struct ScheduleEventRow {
    // The start and the local date are both optional because a temporal carries at most one of
    // them: date_time has a start, date_only a date, unknown neither.
    std::string case_id, event_id, procedure_id, status, temporal_precision;
    std::optional<std::string> starts_at_utc, local_date;
    std::string timezone;
    int64_t business_sort_millis = 0, source_revision = 0, trace_evidence_count = 0, total_evidence_count = 0;
};
// A narrower row without procedure, sort instant or source revision, for queries that do not
// select those columns.
struct ScheduleEventStatusRow {
    std::string case_id, event_id, status, temporal_precision;
    std::optional<std::string> starts_at_utc, local_date;
    std::string timezone;
    int64_t trace_evidence_count = 0, total_evidence_count = 0;
};
db::DbResult<ScheduleEventRow> read_schedule_event_row(const db::Statement& row);
db::DbResult<ScheduleEventStatusRow> read_schedule_event_status_row(const db::Statement& row);

// --- execution and archive pieces ----------------------------------------------------

struct ExecutionWorkRecordRow {
    std::string id, case_file_id, occurred_at, content, created_at;
};
// The case's work records, newest first.
db::DbResult<std::vector<ExecutionWorkRecordRow>> list_execution_work_records(db::Connection& conn,
                                                                              std::string_view data_space_id,
                                                                              std::string_view case_file_id);
// The statement must already stand on a row. A result without a content column is an error, while
// a NULL content reads as an empty string.
db::DbResult<ExecutionWorkRecordRow> read_execution_work_record_row(const db::Statement& row);

enum class ExecutionRepaymentError { InvalidInput, ScopeNotFound, Stale, PersistenceFailed };
std::string_view execution_repayment_error_text(ExecutionRepaymentError e);

// Looks up the key final_result and gives an empty string when it is absent, so a caller cannot
// tell a missing result from an empty one.
std::string archive_final_result(const std::map<std::string, std::string>& fields);

}  // namespace qm::case_domain
