// The records that travel through the case domain's write gateway: the
// patch of one case with its seven change kinds, the evidence anchors and
// read sets that support it, the one-time write authorities that admit each
// change, the stored payload that lets an operation be undone, and the
// gateway's one error type.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "case/case_domain/case_files.h"
#include "case/case_domain/projection.h"
#include "case/case_domain/vocabulary.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::case_domain {

// --- errors ------------------------------------------------------------------

struct DomainChangeError {
    // Callers branch on this and not on the text, since two kinds can share the same wording. A
    // new kind also needs a case in text().
    enum class Kind {
        RevisionConflict,
        PrincipalOutsideDataSpace,
        EvidenceCrossesCase,
        InvalidEvidence,
        AuthorityRejected,
        CriminalBootstrapReceiptMissing,
        CriminalBootstrapQuestionMismatch,
        CriminalBootstrapAnswerMismatch,
        InvalidPatch,
        ClassificationUnchanged,  // an invalid patch: the case already has that classification
        ProcedureTypeNotRegistered,
        Corrupt,
        Database,
    };
    // An error built without a kind counts as a database failure.
    Kind kind = Kind::Database;
    int64_t expected = 0;  // RevisionConflict
    int64_t actual = 0;    // RevisionConflict
    // The reason, anchor id, procedure type id, detail or database text.
    std::string message;

    // Combines kind with the members that kind uses; the authority and bootstrap kinds give fixed
    // text and ignore message.
    std::string text() const;

    // The order is expected, then actual: conflict(4, 6) says that the caller worked from revision
    // 4 while the case stands at 6. Swapping the arguments would compile and mislead the reader.
    static DomainChangeError conflict(int64_t e, int64_t a) { return {Kind::RevisionConflict, e, a, {}}; }
    static DomainChangeError invalid_patch(std::string m) { return {Kind::InvalidPatch, 0, 0, std::move(m)}; }
    // Has its own kind so that a caller can recognise a request that would change nothing,
    // although its text reads like any invalid patch.
    static DomainChangeError classification_unchanged() {
        return {Kind::ClassificationUnchanged, 0, 0, "案件已经属于所选分类"};
    }
    static DomainChangeError invalid_evidence(std::string m) { return {Kind::InvalidEvidence, 0, 0, std::move(m)}; }
    static DomainChangeError authority_rejected() { return {Kind::AuthorityRejected, 0, 0, {}}; }
    static DomainChangeError corrupt(std::string m) { return {Kind::Corrupt, 0, 0, std::move(m)}; }
    // Keeps the text of the database error and drops the rest, so retry decisions based on the
    // original error must be made before this conversion.
    static DomainChangeError database(const db::DbError& e) { return {Kind::Database, 0, 0, e.text()}; }
};

// The result type of the domain rules. The JSON readers return a plain string as their error
// instead, and a caller wraps it in a fitting kind, as parse_object_status does with corrupt.
template <typename T>
using DomainResult = std::expected<T, DomainChangeError>;

// --- read sets -----------------------------------------------------------------

// What a user or tool saw when it confirmed a value.
struct FieldReadSet {
    // The zero defaults are deliberately outside the valid range in effect: validate_read_set
    // demands at least 1, so forgetting to fill either revision is caught.
    int64_t domain_revision = 0;
    int64_t field_revision = 0;
    std::vector<std::string> fact_ids;
    std::vector<std::string> source_view_revisions;
    // Unset when there was no lock revision to record; JSON shows this as null.
    std::optional<int64_t> user_lock_revision;
    bool operator==(const FieldReadSet&) const = default;
};

core::Json read_set_to_json(const FieldReadSet& r);
std::string read_set_to_text(const FieldReadSet& r);
// Checks names and types but not ranges, so follow it with validate_read_set before relying on the
// values.
std::expected<FieldReadSet, std::string> read_set_from_json(const core::Json& v);
// Shape only; the failure text.
std::optional<std::string> validate_read_set(const FieldReadSet& r);

// --- evidence anchors ------------------------------------------------------------

enum class EvidenceExtractorKind { pi, tool, user, legacy };
std::string_view extractor_kind_text(EvidenceExtractorKind k);
std::expected<EvidenceExtractorKind, std::string> parse_extractor_kind(std::string_view text);

struct AnchorRange {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const AnchorRange&) const = default;
};

// Ties a quoted fragment to the document it came from. Separate hashes for the source and for the
// extracted text let a change in either be noticed. Page, line range and character range are each
// optional, so a reader must cope with an anchor that gives none of them.
struct EvidenceAnchor {
    std::string id;
    std::string document_id;
    std::string source_sha256;
    std::string extracted_text_sha256;
    std::string matched_fragment;
    std::string extractor_id;
    EvidenceExtractorKind extractor_kind = EvidenceExtractorKind::tool;
    std::optional<uint32_t> page_number;
    int64_t source_view_revision = 0;
    std::optional<AnchorRange> line_range;
    std::optional<AnchorRange> character_range;
    Timestamp extracted_at{};
};

// Pairs an anchor with the staleness found at commit. Staleness is a flag and not an error, so
// code that needs current evidence must test it.
struct VerifiedEvidenceAnchor {
    EvidenceAnchor anchor;
    bool stale_source_at_commit = false;
};

// A separate error type for anchor work. anchor_id stays empty for Corrupt and Database, so test
// kind before showing it.
struct EvidenceAnchorError {
    enum class Kind { Invalid, NotInCaseFile, Corrupt, Database };
    Kind kind = Kind::Database;
    std::string anchor_id;  // Invalid, NotInCaseFile
    std::string message;    // reason, detail or database text
    std::string text() const;
};

// "EvidenceAnchor 读取失败：…"
std::string evidence_anchor_read_error_text(const EvidenceAnchorError& e);

std::expected<void, EvidenceAnchorError> validate_evidence_anchor(const EvidenceAnchor& a);
// Takes the whole list of an operation at once. Its result is the form that select_object_evidence
// and persist_evidence_anchor expect, so verification comes before both.
std::expected<std::vector<VerifiedEvidenceAnchor>, EvidenceAnchorError> verify_evidence_anchors(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    const std::vector<EvidenceAnchor>& anchors);
std::expected<void, EvidenceAnchorError> persist_evidence_anchor(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view case_file_id,
                                                                 std::string_view operation_id,
                                                                 const VerifiedEvidenceAnchor& anchor,
                                                                 std::string_view created_at);

// The reading counterpart of VerifiedEvidenceAnchor, for anchors loaded back for one fact.
struct FactEvidenceAnchor {
    EvidenceAnchor anchor;
    bool stale = false;
};
std::expected<std::vector<FactEvidenceAnchor>, EvidenceAnchorError> load_fact_evidence_anchors(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view fact_assertion_id);

EvidenceAnchorProjection project_evidence_anchor(const VerifiedEvidenceAnchor& a);

// --- write authorities -------------------------------------------------------------

struct DomainWriteScope {
    std::string principal_id;
    std::string data_space_id;
};

// Equality compares id and revision together, so a staging entry that has moved on to a new
// revision no longer matches a binding made earlier.
struct StagingBinding {
    std::string id;
    int64_t revision = 0;
    bool operator==(const StagingBinding&) const = default;
};

// ExactEvidence: a fact the lawyer confirmed against exact, current evidence
// (formal documents through staging, corroborated materials without).
enum class AuthorityGrant { User = 0, AiCandidate = 1, AiConfirmed = 2, System = 3, ExactEvidence = 4 };

// Names the part an id plays in a change, because one change can name several objects: a relation
// has its own id, a source and a target.
enum class AuthorityTargetKind {
    classification,
    party_entity,
    procedure,
    procedure_handler,
    procedure_party,
    party_entity_of_party,
    procedure_relation,
    relation_source,
    relation_target,
    fact_assertion,
    focus_procedure,
    undone_operation,
};

// Equal only when kind and id both match, so one id used as the relation source and as the focus
// makes two different targets.
struct AuthorityTarget {
    AuthorityTargetKind kind;
    std::string id;
    bool operator==(const AuthorityTarget&) const = default;
};

// What the issuer decides beyond the change itself. The grant defaults to User and staging may
// stay empty, but expires_at has no default written here and should be set explicitly.
struct AuthorityRequest {
    std::optional<StagingBinding> staging;
    Timestamp expires_at;
    AuthorityGrant grant = AuthorityGrant::User;
};

// Declared ahead because the friend function below takes a DomainChange, while DomainChange holds
// an optional authority and so needs the complete class first.
struct DomainChange;

// The one-time authority for one change. Only the issuing functions below
// make one; the commit consumes it and stores nothing but its id.
class DomainWriteAuthority {
public:
    // The accessors are read-only and there are no setters, so a holder cannot alter the revision,
    // targets or expiry of an issued authority. References returned here last as long as the
    // authority object.
    const std::string& id() const { return id_; }
    const std::string& principal_id() const { return principal_id_; }
    const std::string& data_space_id() const { return data_space_id_; }
    const std::string& case_file_id() const { return case_file_id_; }
    const std::vector<AuthorityTarget>& targets() const { return targets_; }
    const std::optional<StagingBinding>& staging() const { return staging_; }
    const std::string& operation_kind() const { return operation_kind_; }
    int64_t expected_revision() const { return expected_revision_; }
    Timestamp expires_at() const { return expires_at_; }
    AuthorityGrant grant() const { return grant_; }
    ChangeOrigin origin() const { return origin_; }

private:
    // This function alone can reach the private constructor, so other issuing functions have to go
    // through it. Its signature must match the declaration further down, or the friendship would
    // apply to a different overload.
    friend DomainResult<DomainWriteAuthority> build_write_authority(const DomainWriteScope&, std::string_view,
                                                                    int64_t, ChangeOrigin, const DomainChange&,
                                                                    const AuthorityRequest&);
    DomainWriteAuthority() = default;
    std::string id_, principal_id_, data_space_id_, case_file_id_;
    std::vector<AuthorityTarget> targets_;
    std::optional<StagingBinding> staging_;
    std::string operation_kind_;
    int64_t expected_revision_ = 0;
    Timestamp expires_at_{};
    AuthorityGrant grant_ = AuthorityGrant::User;
    ChangeOrigin origin_ = ChangeOrigin::user;
};

// --- changes -------------------------------------------------------------------

enum class PartyEntityKind { natural_person, legal_person, organization, authority, other };
// The text functions use the position of each value here and in the other two enums, so insert or
// reorder values together with their tables.
enum class LifecycleState { candidate, in_progress, suspended, completed, unknown };
enum class WorkAttribution { firm_handled, objective_background, partial, unknown };
std::string_view party_entity_kind_text(PartyEntityKind k);
std::string_view lifecycle_state_text(LifecycleState s);
std::string_view work_attribution_text(WorkAttribution w);

// Has no status or lock member; change_lock_flags treats it as confirmed and locked.
struct SetCaseClassification {
    CaseClassification classification = CaseClassification::civil_commercial;
};

// Has no assertion status, so creating one counts as confirmed and unlocked.
struct PartyEntity {
    std::string id;
    std::string display_name;
    PartyEntityKind entity_kind = PartyEntityKind::natural_person;
};

struct ProcedureHandler {
    std::string id, name, role;
    std::optional<std::string> phone;
};

// Used both inside a new Procedure and, through AddProcedureParty, for one that exists. A lock
// requires the confirmed status in both cases.
struct ProcedureParty {
    std::string id, procedure_id, party_entity_id, legal_role;
    // Three states: unset means that the side is not known, which differs from false.
    std::optional<bool> is_our_side;
    std::optional<std::string> representation, effective_from, effective_to;
    AssertionStatus assertion_status = AssertionStatus::observed;
    bool user_locked = false;
};

// Carries its handlers and parties along, so one change describes the complete procedure. Its lock
// flags cover the parties too, which means that a confirmed party makes the whole change count as
// confirmed.
struct Procedure {
    std::string id;
    std::string procedure_type_id;
    std::string domain;
    int64_t sequence = 0;
    std::optional<std::string> legacy_level_raw, case_number_raw, authority, authority_type, filed_at,
        result_summary, note, created_at, updated_at;
    bool legacy_is_current = false;
    LifecycleState lifecycle_state = LifecycleState::unknown;
    WorkAttribution work_attribution = WorkAttribution::unknown;
    AssertionStatus assertion_status = AssertionStatus::observed;
    // Allowed only together with the confirmed status; change_lock_flags rejects the change
    // otherwise. The default status is observed, so setting the lock alone is an error.
    bool user_locked = false;
    std::vector<ProcedureHandler> handlers;
    std::vector<ProcedureParty> parties;
};

// A party joining a procedure the case already has. Its procedure_id names
// that procedure; the entity must exist (or be created in the same patch).
struct AddProcedureParty {
    ProcedureParty party;
};

// Links two procedures by id, with a direction: from and to are not interchangeable.
struct ProcedureRelation {
    std::string id, from_procedure_id, to_procedure_id, relation_type;
    AssertionStatus assertion_status = AssertionStatus::observed;
    bool user_locked = false;
};

// The value may be any JSON value, so its type has to be checked by whoever reads it. read_set is
// unset when no view of the data was recorded, which differs from a read set with empty lists.
struct FactAssertion {
    std::string id, subject, predicate;
    core::Json value;
    AssertionStatus assertion_status = AssertionStatus::observed;
    std::optional<std::string> confidence_basis, edit_reason;
    std::optional<FieldReadSet> read_set;
    bool user_locked = false;
};

struct SetFocus {
    std::string procedure_id;
};

// Names the operation to reverse and nothing else; the steps themselves come from the inverse
// changes stored with that operation.
struct UndoOperation {
    std::string operation_id;
};

// In the order of the change kinds.
using ChangeBody = std::variant<SetCaseClassification, PartyEntity, Procedure, ProcedureRelation, FactAssertion,
                                SetFocus, AddProcedureParty, UndoOperation>;

// The authority starts out unset and is attached after the body is complete. Changing the body
// afterwards would leave the authority describing something else, so authorize the patch last.
struct DomainChange {
    ChangeBody body;
    std::optional<DomainWriteAuthority> authority;
};

// "set_case_classification", "create_party_entity", ... "undo_operation".
std::string_view change_kind_text(const ChangeBody& body);

// One patch addresses one case. expected_revision is the revision the caller worked from, and a
// mismatch is reported as RevisionConflict with both numbers. The evidence belongs to the
// operation as a whole and can be narrowed per object with ObjectEvidenceMap.
struct DomainPatch {
    std::string target_case_id;
    int64_t expected_revision = 0;
    std::vector<DomainChange> changes;
    std::vector<EvidenceAnchor> evidence;
    ChangeOrigin origin = ChangeOrigin::user;
};

// From change_lock_flags, user_locked implies confirmed, and sets_focus is true for SetFocus
// alone.
struct ChangeLockFlags {
    bool confirmed = false;
    bool user_locked = false;
    bool sets_focus = false;
    bool operator==(const ChangeLockFlags&) const = default;
};
DomainResult<ChangeLockFlags> change_lock_flags(const DomainChange& change);

// Anchor ids per object, for commits that give each object its own evidence.
struct ObjectEvidenceMap {
    // Keyed by object id. When a map is supplied, an object without an entry, or with an empty
    // list, is an error in select_object_evidence.
    std::map<std::string, std::vector<std::string>> fact_assertions;
    std::map<std::string, std::vector<std::string>> procedures;
};

enum class EvidenceObjectKind { fact_assertion, procedure };
// A null listed means two things: it is ignored when map_present is false and is an error when it
// is true. The caller therefore has to pass both.
DomainResult<std::vector<VerifiedEvidenceAnchor>> select_object_evidence(
    EvidenceObjectKind kind, const std::vector<std::string>* listed, bool map_present,
    const std::vector<VerifiedEvidenceAnchor>& operation_evidence);

DomainResult<ObjectStatus> parse_object_status(std::string_view text);

// --- issuing authorities ---------------------------------------------------------

DomainResult<std::pair<std::string, std::vector<AuthorityTarget>>> authority_targets(const DomainChange& change);
DomainResult<DomainWriteAuthority> build_write_authority(const DomainWriteScope& scope, std::string_view case_id,
                                                         int64_t expected_revision, ChangeOrigin origin,
                                                         const DomainChange& change, const AuthorityRequest& request);
// 600 seconds, so ten minutes between issuing and expiry.
inline constexpr std::chrono::seconds kWriteAuthorityValidity{600};
// Takes a grant but no staging binding or expiry. A change that must be bound to staging needs
// build_write_authority with a full AuthorityRequest.
DomainResult<DomainWriteAuthority> new_write_authority(const DomainWriteScope& scope, std::string_view case_id,
                                                       int64_t expected_revision, ChangeOrigin origin,
                                                       const DomainChange& change, AuthorityGrant grant);
// Takes both by value and returns the combined change, so use the returned object; a copy passed
// in stays as it was.
DomainChange attach_write_authority(DomainChange change, DomainWriteAuthority authority);
// Returns a pointer and not a copy, so do not keep it longer than the change it was taken from.
const DomainWriteAuthority* change_authority(const DomainChange& change);
bool is_candidate_only_change(const DomainChange& change);
DomainResult<DomainChange> user_classification_change(const DomainWriteScope& scope, std::string_view case_id,
                                                      int64_t expected_revision, CaseClassification classification);
// Issues an authority for every change of the patch with its origin and
// `grant`, replacing any they carried.
DomainResult<void> authorize_patch(const DomainWriteScope& scope, DomainPatch& patch, AuthorityGrant grant);

// --- stored operation payload ------------------------------------------------------

struct StoredSetCaseClassification {
    CaseClassification classification;
    bool operator==(const StoredSetCaseClassification&) const = default;
};
// Undoes by setting a status, such as retracted, so the object's record can stay in place.
struct StoredSetObjectStatus {
    std::string object_type;
    std::string object_id;
    ObjectStatus state;
    bool operator==(const StoredSetObjectStatus&) const = default;
};
// An unset id stands for no procedure in focus, and it survives the trip through JSON as null.
struct StoredSetFocus {
    std::optional<std::string> procedure_id;
    bool operator==(const StoredSetFocus&) const = default;
};
using StoredInverseChange = std::variant<StoredSetCaseClassification, StoredSetObjectStatus, StoredSetFocus>;

// Records the direction of a change, so the same two values in the opposite order are a different
// change.
struct ClassificationChange {
    CaseClassification from;
    CaseClassification to;
    bool operator==(const ClassificationChange&) const = default;
};

// The members stand in the same order as the positional array form that the reader accepts, and a
// new field has to be added to the writer, the reader and its key list together. The last two may
// be absent in stored text; the first three may not.
struct StoredOperationPayload {
    int64_t schema_version = 1;
    std::vector<std::string> forward_kinds;
    std::vector<StoredInverseChange> inverse_changes;
    // Set when the operation is itself an undo, naming the operation it reversed.
    std::optional<std::string> undo_of_operation_id;
    std::vector<ClassificationChange> classification_changes;
    bool operator==(const StoredOperationPayload&) const = default;
};

core::Json stored_payload_to_json(const StoredOperationPayload& p);
std::string stored_payload_to_text(const StoredOperationPayload& p);
std::expected<StoredOperationPayload, std::string> parse_stored_payload(std::string_view text);
// For a value that is already parsed; parse_stored_payload adds the text parsing in front and then
// calls this.
std::expected<StoredOperationPayload, std::string> stored_payload_from_json(const core::Json& v);

}  // namespace qm::case_domain
