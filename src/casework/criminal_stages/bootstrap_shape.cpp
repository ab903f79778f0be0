/*
 * Decides whether a change list has the exact form that a confirmed creation may take. The entry
 * function checks the receipt, the origin, the number of changes and their authorities, then picks
 * person, procedure and fact by position. The helpers compare the fields of the procedure and the
 * fact, and tie both to the same person and procedure ids. Any deviation gives a plain false,
 * without a reason.
 */
#include <array>

#include "foundation/core/utf8.h"
#include "casework/criminal_stages/bootstrap.h"

namespace qm::criminal_stages {

namespace {

namespace cd = case_domain;

// Before admission an authority of any kind refuses the change; afterwards a missing one does, as
// does any other grant or origin.
bool authority_as_admitted(const cd::DomainChange& change, bool admitted) {
    const cd::DomainWriteAuthority* a = cd::change_authority(change);
    if (!admitted) return a == nullptr;
    return a && a->grant() == cd::AuthorityGrant::AiConfirmed && a->origin() == cd::ChangeOrigin::ai;
}

bool procedure_holds(const cd::Procedure& p, const cd::PartyEntity* person) {
    const auto stage = criminal_stage_from_procedure_type(p.procedure_type_id);
    // The sequence follows from the stage's position: investigation is 0 and needs 10, the next
    // stage is 1 and needs 20.
    if (!stage || p.sequence != (static_cast<int64_t>(*stage) + 1) * 10) return false;
    if (p.domain != "criminal" || p.legacy_is_current || p.lifecycle_state != cd::LifecycleState::in_progress ||
        p.work_attribution != cd::WorkAttribution::unknown || p.assertion_status != cd::AssertionStatus::confirmed ||
        !p.user_locked || p.parties.size() != 1)
        return false;
    const cd::ProcedureParty& party = p.parties.front();
    return party.procedure_id == p.id && party.legal_role == "被告人" && !party.is_our_side &&
           !party.representation && !party.effective_from && !party.effective_to &&
           party.assertion_status == cd::AssertionStatus::confirmed && party.user_locked &&
           (!person || party.party_entity_id == person->id);
}

// Reads the first party of the procedure, so procedure_holds must have passed before this is
// called.
bool fact_holds(const cd::FactAssertion& f, const cd::Procedure& procedure) {
    struct Kind {
        std::string_view predicate, subject_prefix;
    };
    static constexpr std::array<Kind, 3> kinds{{
        {"criminal.stage.entered", "row:criminal_stage_occurrences:"},
        {"criminal.custody.started", "row:criminal_custody_measures:"},
        {"criminal.custody.deadline", "row:criminal_custody_deadlines:"},
    }};
    bool known = false;
    for (const Kind& k : kinds)
        if (f.predicate == k.predicate) known = f.subject.starts_with(k.subject_prefix);
    if (!known || !f.value.is_object()) return false;
    const std::string& person = procedure.parties.front().party_entity_id;
    // A missing key yields null, which differs from any id string, so absence is refused like a
    // wrong id.
    if (f.value.value("personId", core::Json()) != core::Json(person) ||
        f.value.value("procedureId", core::Json()) != core::Json(procedure.id))
        return false;
    if (f.confidence_basis != "由用户确认") return false;
    if (f.predicate == "criminal.custody.deadline" &&
        f.value.value("confirmationBasis", core::Json()) != core::Json("由用户确认"))
        return false;
    if (!f.edit_reason || !cd::is_trimmed_non_empty(*f.edit_reason)) return false;
    // validate_read_set returns something when it objects, hence the negation.
    return f.read_set && !cd::validate_read_set(*f.read_set);
}

}  // namespace

bool criminal_bootstrap_shape_holds(const cd::DomainPatch& patch, const BootstrapReceipt& receipt, bool admitted) {
    if (receipt.case_file_id != patch.target_case_id || core::is_blank(receipt.request_id) ||
        receipt.questions_digest.size() != 64)
        return false;
    if (admitted && patch.origin != cd::ChangeOrigin::ai) return false;
    const auto& changes = patch.changes;
    if (changes.size() != 2 && changes.size() != 3) return false;
    for (const auto& change : changes)
        if (!authority_as_admitted(change, admitted)) return false;
    // Stays null for a two-change list; procedure_holds then takes the party's id as it stands,
    // and the fact must still name that same id.
    const cd::PartyEntity* person = nullptr;
    if (changes.size() == 3) {
        person = std::get_if<cd::PartyEntity>(&changes[0].body);
        if (!person || !cd::is_trimmed_non_empty(person->display_name)) return false;
    }
    // Counting from the end finds the procedure at index 0 of two changes and at index 1 of three.
    const auto* procedure = std::get_if<cd::Procedure>(&changes[changes.size() - 2].body);
    const auto* fact = std::get_if<cd::FactAssertion>(&changes.back().body);
    return procedure && fact && procedure_holds(*procedure, person) && fact_holds(*fact, *procedure);
}

}  // namespace qm::criminal_stages
