// The admission checks of a run envelope as the control path relies on them:
// the first failing reason, in the fixed order.
#include <gtest/gtest.h>

#include <functional>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/runs.h"

namespace qm::run_control {
namespace {

namespace cd = case_domain;
using agent_store::RunEnvelopeRejection;
using R = RunEnvelopeRejection;

// Holds an envelope, a registry and a runtime flag that agree with each other, so the unchanged
// fixture is admitted and a case that breaks one thing sees the rejection for just that thing.
// When a new check is added to the validator, this setup must satisfy it too, or the admitted
// cases fail.
struct Admission {
    agent_store::AgentRunEnvelope e;
    agent_store::RunEnvelopeRegistry reg;
    bool selected = true;

    Admission() {
        e.run_id = "run";
        e.principal_id = "p";
        e.scope.value = cd::WorkspaceScope{cd::CaseWorkspaceScope{"ds", "ws", "case"}};
        e.assistant.value = cd::CaseModuleAssistant{"ds", "ws", "case", "overview"};
        e.invocation.value = cd::InteractiveInvocation{"conv"};
        e.session_id = "s";
        e.runtime.value = cd::NativeRuntime{"deepseek", "chat"};
        e.skill_set_snapshot_id = "sk";
        e.context_provider_id = "ctx";
        e.capability_snapshot_id = "cap";
        e.permission_profile_id = "perm";
        reg.principals["p"] = "ds";
        reg.workspaces["ws"] = "ds";
        reg.cases["case"] = {"ws", "ds"};
        reg.modules.insert("overview");
        reg.sessions["s"] = {"ds", "conv"};
        // Session "s" is bound to "conv" and "bg" to no conversation. The delegated and material
        // background cases switch to "bg", so that the conversation binding does not end the check
        // before the reason they are after.
        reg.sessions["bg"] = {"ds", std::nullopt};
        // The credit policy case relies on this snapshot: "pol" is registered in the same space,
        // and adding it to the envelope is still refused with CreditPolicyWithoutConnector.
        reg.capability_snapshots["cap"] = {"ds", false};
        reg.skill_set_snapshots["sk"] = "ds";
        reg.credit_policies["pol"] = "ds";
        reg.tasks["t"] = "ds";
        reg.runs["parent"] = {"ds", std::nullopt};
        // The two parents differ only in the credit policy, and each has its own capability
        // derivation below, so a delegated case can choose a parent with or without a policy and
        // still name a matching derivation.
        reg.runs["parent-pol"] = {"ds", std::string("pol")};
        reg.capability_derivations["deriv"] = "parent";
        reg.capability_derivations["deriv-pol"] = "parent-pol";
        reg.credit_derivations["cd"] = {"parent-pol", "pol", false};
    }
    // Turns the validator's result round: nullopt means admitted, a value is the rejection, which
    // lets a case state either one in a single field.
    std::optional<R> check() const {
        auto r = agent_store::validate_run_envelope({e, selected}, reg);
        if (r) return std::nullopt;
        return r.error();
    }
};

// Cases with one fault pin its reason; cases with several faults pin which reason comes first.
TEST(RunEnvelopeAdmission, FirstFailingReasonInOrder) {
    struct Case {
        const char* name;
        std::function<void(Admission&)> change;
        std::optional<R> expected;
    };
    const std::vector<Case> cases = {
        {"registered envelope", [](auto&) {}, std::nullopt},
        {"run id of blanks", [](auto& a) { a.e.run_id = "   "; }, R::RunIdentityMissing},
        {"every id blank and no runtime",
         [](auto& a) {
             // The blank ids and the absent runtime are each a reason to refuse, so the expected
             // value proves that the ids are looked at before the runtime.
             a.e.run_id = a.e.principal_id = a.e.session_id = "";
             a.selected = false;
         },
         R::RunIdentityMissing},
        {"no runtime", [](auto& a) { a.selected = false; }, R::RuntimeNotSelected},
        {"principal of another space", [](auto& a) { a.reg.principals["p"] = "other"; }, R::ScopeDataSpaceMismatch},
        {"principal absent", [](auto& a) { a.reg.principals.erase("p"); }, R::PrincipalNotRegistered},
        {"unregistered module beats unregistered workspace",
         [](auto& a) {
             a.reg.modules.clear();
             a.reg.workspaces.clear();
         },
         R::ModuleNotRegistered},
        {"series module with any module id",
         [](auto& a) {
             // The registry knows neither "series" nor "unknown-module", yet the envelope is
             // admitted: unlike the case module above, a series module id is not held against the
             // registered modules.
             a.e.scope.value = cd::WorkspaceScope{cd::CaseSeriesWorkspaceScope{"ds", "ws", "series"}};
             a.e.assistant.value = cd::CaseSeriesModuleAssistant{"ds", "ws", "series", "unknown-module"};
         },
         std::nullopt},
        {"projection with another snapshot",
         [](auto& a) {
             a.e.scope.value = cd::ExternalProjectionScope{"ds", "snap-1"};
             a.e.assistant.value = cd::ExternalMobileAssistant{"ds", "b", "snap-2"};
         },
         R::ScopeAssistantMismatch},
        {"projection with the same snapshot needs no workspace",
         [](auto& a) {
             a.e.scope.value = cd::ExternalProjectionScope{"ds", "snap-1"};
             a.e.assistant.value = cd::ExternalMobileAssistant{"ds", "b", "snap-1"};
             // Emptying the workspaces shows that a projection scope is admitted without looking
             // one up.
             a.reg.workspaces.clear();
         },
         std::nullopt},
        {"workspace scope with a mobile assistant",
         [](auto& a) { a.e.assistant.value = cd::ExternalMobileAssistant{"ds", "b", "snap"}; }, R::ScopeAssistantMismatch},
        {"credit policy without a usable connector",
         [](auto& a) { a.e.credit_threshold_policy_snapshot_id = "pol"; }, R::CreditPolicyWithoutConnector},
        {"external conversation on a bound session",
         [](auto& a) { a.e.invocation.value = cd::ExternalConversationInvocation{"c", "b", 1}; }, std::nullopt},
        {"module background on a bound session before its task",
         [](auto& a) { a.e.invocation.value = cd::ModuleBackgroundInvocation{"no-task"}; },
         R::BackgroundCannotBindConversation},
        {"skill task with a blank skill id",
         [](auto& a) { a.e.invocation.value = cd::SkillTaskInvocation{"no-task", "conv", " "}; }, R::RunIdentityMissing},
        {"delegated credit derivation without a parent policy",
         [](auto& a) {
             a.e.session_id = "bg";
             // Run "parent" has no policy while "cd" was derived from "parent-pol" with "pol",
             // hence the mismatch.
             a.e.invocation.value = cd::DelegatedTaskInvocation{"t", "parent", "deriv", std::string("cd")};
         },
         R::DelegatedCreditMismatch},
        {"delegated credit derivation that expands",
         [](auto& a) {
             a.e.session_id = "bg";
             // Here parent, derivation and policy all agree, so the check gets past the mismatch
             // and reaches the expansion reason.
             a.e.invocation.value = cd::DelegatedTaskInvocation{"t", "parent-pol", "deriv-pol", std::string("cd")};
         },
         R::DelegatedCreditExpands},
        {"material background without a job",
         [](auto& a) {
             a.e.session_id = "bg";
             a.e.invocation.value = cd::MaterialBackgroundInvocation{" "};
         },
         R::MaterialJobRequired},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case keeps one case's change out of the next.
        Admission a;
        c.change(a);
        EXPECT_EQ(a.check(), c.expected) << c.name;
    }
    EXPECT_EQ(agent_store::run_envelope_rejection_text(R::CreditPolicyWithoutConnector),
              "credit policy is not allowed without a usable discrete-credit connector");
}

}  // namespace
}  // namespace qm::run_control
