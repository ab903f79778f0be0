/*
 * Builds the write authorities that domain changes carry. An authority ties one change to a
 * principal, a data space, a case and an expected revision, and records which rows the change
 * touches. Control runs from a change through target extraction and the grant checks to a
 * DomainWriteAuthority, which is then stored back on the change. The functions work only on their
 * arguments, so no database is read here and the expected revision is recorded, not compared with
 * a stored one.
 */
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "case/case_domain/domain_patch.h"

namespace qm::case_domain {

// Returns the change's kind text with the ids it touches, including the rows it merely refers to.
// A Procedure with one handler and two parties gives six targets: the procedure, the handler, and
// a party row plus its party entity for each of the two parties.
DomainResult<std::pair<std::string, std::vector<AuthorityTarget>>> authority_targets(const DomainChange& change) {
    using K = AuthorityTargetKind;
    std::vector<AuthorityTarget> t;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SetCaseClassification>) {
                // Classification has no row id of its own, so the target holds the new
                // classification text instead. That is why the id check below passes over this
                // kind.
                t.push_back({K::classification, std::string(case_classification_text(c.classification))});
            } else if constexpr (std::is_same_v<T, PartyEntity>) {
                t.push_back({K::party_entity, c.id});
            } else if constexpr (std::is_same_v<T, Procedure>) {
                t.push_back({K::procedure, c.id});
                for (const auto& h : c.handlers) t.push_back({K::procedure_handler, h.id});
                for (const auto& p : c.parties) {
                    t.push_back({K::procedure_party, p.id});
                    t.push_back({K::party_entity_of_party, p.party_entity_id});
                }
            } else if constexpr (std::is_same_v<T, ProcedureRelation>) {
                t.push_back({K::procedure_relation, c.id});
                t.push_back({K::relation_source, c.from_procedure_id});
                t.push_back({K::relation_target, c.to_procedure_id});
            } else if constexpr (std::is_same_v<T, FactAssertion>) {
                t.push_back({K::fact_assertion, c.id});
            } else if constexpr (std::is_same_v<T, SetFocus>) {
                t.push_back({K::focus_procedure, c.procedure_id});
            } else if constexpr (std::is_same_v<T, AddProcedureParty>) {
                t.push_back({K::procedure, c.party.procedure_id});
                t.push_back({K::procedure_party, c.party.id});
                t.push_back({K::party_entity_of_party, c.party.party_entity_id});
            } else {
                // Whatever no branch above took is treated as an undo and must have an
                // operation_id, so a new body type without that field fails to compile here until
                // it gets its own branch.
                t.push_back({K::undone_operation, c.operation_id});
            }
        },
        change.body);
    // One bad id rejects the whole change. This also covers referenced ids, so an
    // AddProcedureParty whose party entity id is empty is refused although its own id is fine.
    for (const auto& target : t) {
        if (target.kind != K::classification && !is_trimmed_non_empty(target.id)) {
            return std::unexpected(DomainChangeError::invalid_patch("authority 目标 id 必须非空且不得包含首尾空白"));
        }
    }
    return std::pair{std::string(change_kind_text(change.body)), std::move(t)};
}

namespace {

// Pairs who claims the right to write with where the change came from. An ai origin accepts
// AiCandidate or AiConfirmed but not User, and a migration origin accepts no grant, so no
// authority can be built for it.
bool grant_matches_origin(AuthorityGrant g, ChangeOrigin o) {
    switch (o) {
        case ChangeOrigin::user: return g == AuthorityGrant::User;
        case ChangeOrigin::ai: return g == AuthorityGrant::AiCandidate || g == AuthorityGrant::AiConfirmed;
        case ChangeOrigin::migration: return false;
        case ChangeOrigin::formal_document:
        case ChangeOrigin::corroborated_materials: return g == AuthorityGrant::System || g == AuthorityGrant::ExactEvidence;
        default: return g == AuthorityGrant::System;
    }
}

}  // namespace

// Checks grant, staging, revision and case id before it collects targets, and fills the authority
// only once all of them hold. Failures come back as invalid_patch and nothing partial is returned.
DomainResult<DomainWriteAuthority> build_write_authority(const DomainWriteScope& scope, std::string_view case_id,
                                                         int64_t expected_revision, ChangeOrigin origin,
                                                         const DomainChange& change, const AuthorityRequest& request) {
    if (!grant_matches_origin(request.grant, origin)) {
        return std::unexpected(DomainChangeError::invalid_patch("authority grant 与 origin 不匹配"));
    }
    // ExactEvidence needs staging only when it comes from a formal document. With
    // corroborated_materials the same grant must come without it.
    const bool staged = request.grant == AuthorityGrant::AiCandidate ||
                        (request.grant == AuthorityGrant::ExactEvidence && origin == ChangeOrigin::formal_document);
    // The comparison works in both directions: AiCandidate without a binding fails, and so does
    // User with one.
    if (staged != request.staging.has_value()) {
        return std::unexpected(
            DomainChangeError::invalid_patch("AiCandidate authority 必须且只能携带 staging binding"));
    }
    // Revision 1 is the lowest valid value because create_case_file starts a case there.
    if (expected_revision < 1 || !is_trimmed_non_empty(case_id)) {
        return std::unexpected(
            DomainChangeError::invalid_patch("authority 必须绑定有效 CaseFile 与 expected revision"));
    }
    auto [kind, targets] = QM_TRY(authority_targets(change));
    DomainWriteAuthority a;
    a.id_ = core::new_uuid_v4();
    // Both scope ids go through parse_uuid, and an id that is not a UUID is kept as given rather
    // than rejected.
    a.principal_id_ = core::parse_uuid(scope.principal_id).value_or(scope.principal_id);
    a.data_space_id_ = core::parse_uuid(scope.data_space_id).value_or(scope.data_space_id);
    a.case_file_id_ = std::string(case_id);
    a.targets_ = std::move(targets);
    a.staging_ = request.staging;
    a.operation_kind_ = std::move(kind);
    a.expected_revision_ = expected_revision;
    a.expires_at_ = request.expires_at;
    a.grant_ = request.grant;
    a.origin_ = origin;
    return a;
}

// The short form for grants that need no staging binding, since it sets none. Expiry is counted
// from the moment of the call, so build the authority close to its use.
DomainResult<DomainWriteAuthority> new_write_authority(const DomainWriteScope& scope, std::string_view case_id,
                                                       int64_t expected_revision, ChangeOrigin origin,
                                                       const DomainChange& change, AuthorityGrant grant) {
    AuthorityRequest request;
    request.grant = grant;
    request.expires_at = std::chrono::system_clock::now() + kWriteAuthorityValidity;
    return build_write_authority(scope, case_id, expected_revision, origin, change, request);
}

DomainChange attach_write_authority(DomainChange change, DomainWriteAuthority authority) {
    change.authority = std::move(authority);
    return change;
}

// The pointer leads into the change itself, so it must not outlive the change or a replacement of
// its authority. Null means none was attached.
const DomainWriteAuthority* change_authority(const DomainChange& change) {
    return change.authority ? &*change.authority : nullptr;
}

// True only if everything checked is still a candidate and not locked by the user. A candidate
// Procedure with one confirmed or locked party therefore gives false, and one without parties
// depends on its own two fields. Bodies with no branch here, such as SetFocus or
// SetCaseClassification, give false.
bool is_candidate_only_change(const DomainChange& change) {
    if (const auto* p = std::get_if<Procedure>(&change.body)) {
        if (p->assertion_status != AssertionStatus::candidate || p->user_locked) return false;
        for (const auto& party : p->parties) {
            if (party.assertion_status != AssertionStatus::candidate || party.user_locked) return false;
        }
        return true;
    }
    if (const auto* r = std::get_if<ProcedureRelation>(&change.body)) {
        return r->assertion_status == AssertionStatus::candidate && !r->user_locked;
    }
    if (const auto* f = std::get_if<FactAssertion>(&change.body)) {
        return f->assertion_status == AssertionStatus::candidate && !f->user_locked;
    }
    if (const auto* a = std::get_if<AddProcedureParty>(&change.body)) {
        return a->party.assertion_status == AssertionStatus::candidate && !a->party.user_locked;
    }
    return false;
}

DomainResult<DomainChange> user_classification_change(const DomainWriteScope& scope, std::string_view case_id,
                                                      int64_t expected_revision, CaseClassification classification) {
    DomainChange change{SetCaseClassification{classification}, std::nullopt};
    // The authority is derived from the change, so it must be built before the change is moved
    // into the result.
    auto authority = QM_TRY(
        new_write_authority(scope, case_id, expected_revision, ChangeOrigin::user, change, AuthorityGrant::User));
    return attach_write_authority(std::move(change), std::move(authority));
}

// Gives each change its own authority, all with the patch's case, revision and origin. It edits
// the patch in place and stops at the first failure: if the second of three changes fails, the
// first already carries an authority and the other two are untouched.
DomainResult<void> authorize_patch(const DomainWriteScope& scope, DomainPatch& patch, AuthorityGrant grant) {
    for (auto& change : patch.changes) {
        auto authority = QM_TRY(new_write_authority(scope, patch.target_case_id, patch.expected_revision,
                                                    patch.origin, change, grant));
        change.authority = std::move(authority);
    }
    return {};
}

}  // namespace qm::case_domain
