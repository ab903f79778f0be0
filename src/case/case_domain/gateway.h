// The one governed road of writes to case data: plan a patch against the
// case's current state, advance its domain revision by compare-and-set,
// journal the operation with the inverse changes that undo it, apply the
// changes, consume the write authorities, audit, invalidate and refresh the
// case projection, all inside the caller's write transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "case/case_domain/domain_patch.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::case_domain {

struct DomainCommitOutcome {
    std::string operation_id;
    std::vector<VerifiedEvidenceAnchor> evidence;
    int64_t base_revision = 0;
    int64_t result_revision = 0;
    Timestamp committed_at{};
};

// Neither commits nor rolls back; the caller drops the transaction after a
// failure. `clock` dates the operation and checks the authorities' expiry.
DomainResult<DomainCommitOutcome> commit_domain_patch(db::WriteTxn& txn, const DomainWriteScope& scope,
                                                      const DomainPatch& patch,
                                                      const std::optional<StagingBinding>& staging = std::nullopt,
                                                      const std::optional<ObjectEvidenceMap>& object_evidence = std::nullopt,
                                                      const core::Clock& clock = core::system_clock_instance());

// Opens its own write transaction, commits on success, rolls back otherwise.
DomainResult<DomainCommitOutcome> commit_domain_patch_standalone(
    const db::V5Database& db, const DomainWriteScope& scope, const DomainPatch& patch,
    const core::Clock& clock = core::system_clock_instance());

// Admits only one user-confirmed, user-locked AI fact with a reason and a
// valid read set, then commits it.
DomainResult<DomainCommitOutcome> commit_user_confirmed_patch(db::WriteTxn& txn, const DomainWriteScope& scope,
                                                              const DomainPatch& patch,
                                                              const core::Clock& clock = core::system_clock_instance());

// --- planning ----------------------------------------------------------------

struct PlannedFocus {
    std::optional<std::string> procedure_id;  // none clears the focus
};
struct PlannedObjectStatus {
    std::string object_type;
    std::string object_id;
    ObjectStatus state;
};
using PlannedChange = std::variant<SetCaseClassification, PartyEntity, Procedure, ProcedureRelation, FactAssertion,
                                   PlannedFocus, PlannedObjectStatus, AddProcedureParty>;

struct DomainChangePlan {
    std::vector<PlannedChange> changes;
    std::vector<StoredInverseChange> inverse_changes;
    std::vector<std::string> forward_kinds;
    std::optional<std::string> undo_of_operation_id;
    std::vector<ClassificationChange> classification_changes;
};

DomainResult<DomainChangePlan> plan_domain_changes(const std::vector<DomainChange>& changes, db::Connection& conn,
                                                   std::string_view data_space_id, std::string_view case_file_id,
                                                   bool replay_ai_candidates);

// --- applying ------------------------------------------------------------------

struct ChangeApplyContext {
    db::Connection& conn;
    std::string data_space_id;
    std::string case_file_id;
    std::string operation_id;
    int64_t result_revision = 0;
    std::string committed_at;
    std::string principal_id;
    ChangeOrigin origin = ChangeOrigin::user;
    const std::vector<VerifiedEvidenceAnchor>& evidence;
    const std::optional<ObjectEvidenceMap>& object_evidence;
};

DomainResult<void> apply_domain_change(const ChangeApplyContext& ctx, const PlannedChange& change);

// --- current state ----------------------------------------------------------------

DomainResult<std::optional<ObjectStatus>> load_object_status(db::Connection& conn, std::string_view data_space_id,
                                                             std::string_view case_file_id,
                                                             std::string_view object_type,
                                                             std::string_view object_id);
DomainResult<void> ensure_not_retracted(db::Connection& conn, std::string_view data_space_id,
                                        std::string_view case_file_id, std::string_view object_type,
                                        std::string_view object_id);
DomainResult<void> append_object_status_event(db::Connection& conn, std::string_view data_space_id,
                                              std::string_view case_file_id, std::string_view object_type,
                                              std::string_view object_id, ObjectStatus state,
                                              std::string_view operation_id, int64_t result_revision,
                                              std::string_view created_at);

DomainResult<CaseClassification> load_case_classification(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view case_file_id);
DomainResult<std::optional<std::string>> load_latest_focus_procedure_id(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view case_file_id);

struct CaseFocus {
    std::string case_file_id;
    std::string procedure_id;
    int64_t result_revision = 0;
    Timestamp created_at{};
};

struct CaseFocusError {
    enum class Kind { Corrupt, Database };
    Kind kind = Kind::Database;
    std::string detail;
    std::string text() const;  // "案件焦点数据损坏：…" / "案件焦点数据库失败：…"
};

std::expected<std::optional<CaseFocus>, CaseFocusError> load_latest_case_focus(db::Connection& conn,
                                                                               std::string_view data_space_id,
                                                                               std::string_view case_file_id);

}  // namespace qm::case_domain
