/*
 * Checks the shape rule against change lists made by the real writer, so that the writer and the
 * rule cannot drift apart unnoticed. Creation holds the inputs of one confirmed write, patch() has
 * the writer build the list, and admitted() adds the authorities. The tests first show that the
 * unaltered lists pass in the right phase, then alter one detail at a time and expect a refusal
 * both before and after admission.
 */
#include <gtest/gtest.h>

#include <functional>

#include "foundation/core/ids.h"
#include "casework/criminal_stages/bootstrap.h"
#include "casework/criminal_stages/stage_writer.h"

namespace qm::criminal_stages {
namespace {

namespace cd = case_domain;
using core::Json;

// A confirmed first entry that creates 李四 and an investigation, or (with
// `existing_person`) only the procedure for a known person.
struct Creation {
    CriminalWriteBinding binding{"ds", "case-1", "run", "turn", "session", ""};
    CriminalWriteTarget target;
    // The digest is a filler: the shape rule looks at its length of 64, which is why dropping one
    // character is enough for the "short digest" case.
    BootstrapReceipt receipt{"ask-1", "case-1", std::string(64, 'c')};

    // The receipt's case and request ids are also the inputs of the stable ids below, as in a real
    // confirmed creation. An existing person keeps the id "p-zhang" and is not marked for
    // creation, which shortens the list from three changes to two.
    explicit Creation(bool existing_person = false, std::string_view predicate = "criminal.stage.entered") {
        binding.principal_id = core::new_uuid_v4();
        target.principal.id = binding.principal_id;
        target.base_revision = 3;
        target.evidence.read_set = cd::FieldReadSet{3, 3, {}, {"d1:1"}, std::nullopt};
        target.person = {existing_person ? "p-zhang" : criminal_stable_id("case-1", "ask-1", "party"), "李四",
                         !existing_person};
        target.procedure.id = criminal_stable_id("case-1", "ask-1", "procedure");
        target.procedure.stage = CriminalProcedureStage::investigation;
        target.procedure.create = true;
        // Marks the write as confirmed by the same receipt that the tests later hand to the shape
        // rule.
        target.bootstrap = receipt;
        deadline = predicate == "criminal.custody.deadline";
        this->predicate = predicate;
    }
    bool deadline = false;
    // A view, not a copy: the text passed to the constructor must outlive the object. The tests
    // pass string literals.
    std::string_view predicate;

    cd::DomainPatch patch() const {
        // The table must fit the predicate, because the shape rule expects the fact's subject to
        // start with "row:" and this table's name.
        const std::string table = predicate == "criminal.stage.entered"     ? "criminal_stage_occurrences"
                                  : predicate == "criminal.custody.started" ? "criminal_custody_measures"
                                                                            : "criminal_custody_deadlines";
        Json value{{"personId", target.person.id}, {"procedureId", *target.procedure.id}};
        // The shape rule asks for this key on deadlines alone, so the other two predicates go
        // without it.
        if (deadline) value["confirmationBasis"] = "由用户确认";
        return criminal_fact_patch(binding, target, "rec-1", table, predicate, std::move(value)).patch;
    }
    // Takes the list by value, so the caller's copy stays without authorities and can still be
    // tested as a list awaiting admission.
    cd::DomainPatch admitted(cd::DomainPatch p, cd::AuthorityGrant grant = cd::AuthorityGrant::AiConfirmed) const {
        EXPECT_TRUE(cd::authorize_patch({binding.principal_id, binding.data_space_id}, p, grant));
        return p;
    }
};

// Counts from the end, so it finds the procedure with or without a person in front. std::get
// throws if a case has moved another kind of change there.
cd::Procedure& procedure_of(cd::DomainPatch& p) { return std::get<cd::Procedure>(p.changes[p.changes.size() - 2].body); }
cd::FactAssertion& fact_of(cd::DomainPatch& p) { return std::get<cd::FactAssertion>(p.changes.back().body); }

// Covers six lists, with and without a new person for each of the three predicates, and tests each
// in both phases.
TEST(BootstrapShape, TheWritersCreationsPassBeforeAndAfterAdmission) {
    for (bool existing : {false, true})
        for (std::string_view predicate : {"criminal.stage.entered", "criminal.custody.started", "criminal.custody.deadline"}) {
            const Creation c(existing, predicate);
            const auto before = c.patch();
            EXPECT_EQ(before.changes.size(), existing ? 2u : 3u);
            EXPECT_TRUE(criminal_bootstrap_shape_holds(before, c.receipt, false)) << predicate << existing;
            // Without its authorities the list is not admitted, and an admitted
            // one is no longer a list awaiting admission.
            EXPECT_FALSE(criminal_bootstrap_shape_holds(before, c.receipt, true)) << predicate << existing;
            const auto after = c.admitted(before);
            EXPECT_TRUE(criminal_bootstrap_shape_holds(after, c.receipt, true)) << predicate << existing;
            EXPECT_FALSE(criminal_bootstrap_shape_holds(after, c.receipt, false)) << predicate << existing;
        }
}

// Every case starts from the full list of person, procedure and stage entry, and must be refused
// for its one alteration.
TEST(BootstrapShape, AnyOtherListIsRefused) {
    struct Case {
        std::string name;
        std::function<void(cd::DomainPatch&, BootstrapReceipt&)> change;
    };
    const std::vector<Case> cases = {
        {"receipt of another case", [](auto&, auto& r) { r.case_file_id = "case-2"; }},
        {"blank request id", [](auto&, auto& r) { r.request_id = " \u3000"; }},
        {"short digest", [](auto&, auto& r) { r.questions_digest.pop_back(); }},
        {"the fact alone", [](auto& p, auto&) { p.changes.erase(p.changes.begin(), p.changes.end() - 1); }},
        {"person after procedure", [](auto& p, auto&) { std::swap(p.changes[0], p.changes[1]); }},
        {"person name with a space", [](auto& p, auto&) { std::get<cd::PartyEntity>(p.changes[0].body).display_name = "李四 "; }},
        {"sequence of another stage", [](auto& p, auto&) { procedure_of(p).sequence = 20; }},
        {"not a criminal type", [](auto& p, auto&) { procedure_of(p).procedure_type_id = "civil_first_instance"; }},
        {"civil domain", [](auto& p, auto&) { procedure_of(p).domain = "civil"; }},
        {"legacy current", [](auto& p, auto&) { procedure_of(p).legacy_is_current = true; }},
        {"completed", [](auto& p, auto&) { procedure_of(p).lifecycle_state = cd::LifecycleState::completed; }},
        {"firm handled", [](auto& p, auto&) { procedure_of(p).work_attribution = cd::WorkAttribution::firm_handled; }},
        {"procedure a candidate", [](auto& p, auto&) { procedure_of(p).assertion_status = cd::AssertionStatus::candidate; }},
        {"procedure unlocked", [](auto& p, auto&) { procedure_of(p).user_locked = false; }},
        {"two parties", [](auto& p, auto&) { procedure_of(p).parties.push_back(procedure_of(p).parties.front()); }},
        {"party of another procedure", [](auto& p, auto&) { procedure_of(p).parties[0].procedure_id = "proc-x"; }},
        {"a plaintiff", [](auto& p, auto&) { procedure_of(p).parties[0].legal_role = "原告"; }},
        {"our side named", [](auto& p, auto&) { procedure_of(p).parties[0].is_our_side = true; }},
        {"a representation", [](auto& p, auto&) { procedure_of(p).parties[0].representation = "委托"; }},
        {"effective dates", [](auto& p, auto&) { procedure_of(p).parties[0].effective_from = "2026-01-01"; }},
        {"party unlocked", [](auto& p, auto&) { procedure_of(p).parties[0].user_locked = false; }},
        {"party of another person", [](auto& p, auto&) { procedure_of(p).parties[0].party_entity_id = "p-wang"; }},
        {"a stage end", [](auto& p, auto&) { fact_of(p).predicate = "criminal.stage.ended"; }},
        {"subject of another table", [](auto& p, auto&) { fact_of(p).subject = "row:criminal_custody_measures:rec-1"; }},
        {"value of another person", [](auto& p, auto&) { fact_of(p).value["personId"] = "p-wang"; }},
        {"value of another procedure", [](auto& p, auto&) { fact_of(p).value["procedureId"] = "proc-x"; }},
        {"value not an object", [](auto& p, auto&) { fact_of(p).value = Json::array(); }},
        {"other basis", [](auto& p, auto&) { fact_of(p).confidence_basis = "模型推断"; }},
        {"reason with spaces", [](auto& p, auto&) { fact_of(p).edit_reason = " 用户明确确认刑事记录"; }},
        {"no reason", [](auto& p, auto&) { fact_of(p).edit_reason.reset(); }},
        {"read set revision 0", [](auto& p, auto&) { fact_of(p).read_set->field_revision = 0; }},
        {"blank source view", [](auto& p, auto&) { fact_of(p).read_set->source_view_revisions = {" "}; }},
    };
    const Creation c;
    for (const auto& k : cases) {
        // Patch and receipt are made anew in each round, so an alteration does not leak into the
        // next case.
        auto patch = c.patch();
        auto receipt = c.receipt;
        k.change(patch, receipt);
        EXPECT_FALSE(criminal_bootstrap_shape_holds(patch, receipt, false)) << k.name;
        // The alteration comes before admission, so the list carries proper authorities and the
        // refusal must come from the altered detail.
        EXPECT_FALSE(criminal_bootstrap_shape_holds(c.admitted(patch), receipt, true)) << k.name;
    }
}

TEST(BootstrapShape, ADeadlineNeedsTheLawyersBasisAndTheRouteIsTheConfirmedAis) {
    const Creation deadline(false, "criminal.custody.deadline");
    auto patch = deadline.patch();
    // Leaves the other fields of the deadline intact, including the fact's own confidence basis,
    // so the key inside the value is shown to be required separately.
    fact_of(patch).value.erase("confirmationBasis");
    EXPECT_FALSE(criminal_bootstrap_shape_holds(patch, deadline.receipt, false));

    // The lawyer's own route is not the confirmed AI's.
    const Creation c;
    auto user = c.patch();
    // Origin and grant are changed together so that the authority belongs to the user's route; the
    // list is admitted, yet by a route the rule does not accept.
    user.origin = cd::ChangeOrigin::user;
    EXPECT_FALSE(criminal_bootstrap_shape_holds(c.admitted(user, cd::AuthorityGrant::User), c.receipt, true));
}

}  // namespace
}  // namespace qm::criminal_stages
