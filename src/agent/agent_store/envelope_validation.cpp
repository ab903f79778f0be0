// The check of a candidate run envelope against what its creator has shown
// to exist in the run's data space.
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_internal.h"

namespace qm::agent_store {

using detail::blank;
using R = RunEnvelopeRejection;
namespace cd = case_domain;

// The enumerator's value is the index into this table, so the texts must stand in the order of the
// enumerators. A new rejection needs its text at the same position, or the ones after it report
// the wrong reason.
std::string_view run_envelope_rejection_text(RunEnvelopeRejection r) {
    static constexpr std::string_view texts[] = {
        "run identity is missing",
        "runtime is not selected",
        "runtime selection is incomplete",
        "principal is not registered",
        "scope members do not share one data space",
        "run scope and assistant scope do not match",
        "workspace is not registered in the run data space",
        "case is not registered in the run workspace",
        "module is not registered",
        "session is not registered in the run data space",
        "interactive invocation requires a conversation",
        "session conversation does not match the invocation",
        "background invocation cannot bind a user conversation",
        "task is not registered in the run data space",
        "material background invocation requires a material job",
        "material job is not registered in the run data space",
        "capability snapshot is missing",
        "skill-set snapshot is missing",
        "credit policy is not registered in the run data space",
        "credit policy is not allowed without a usable discrete-credit connector",
        "delegated run parent or capability derivation is invalid",
        "delegated credit derivation does not match the parent policy",
        "delegated credit derivation expands the parent policy",
    };
    return texts[static_cast<int>(r)];
}

namespace {

std::string assistant_space(const cd::AssistantScope& a) {
    return std::visit([](const auto& v) { return v.data_space_id; }, a.value);
}

// An unregistered id and one registered in another data space give the same false, so the
// rejections built on this do not tell them apart.
template <class M>
bool in_space(const M& map, const std::string& key, const std::string& space) {
    auto it = map.find(key);
    return it != map.end() && it->second == space;
}

// Requires scope and assistant to be of the same kind and to name the same ids, and only then
// looks those ids up. An empty result means that the pair is accepted.
std::optional<R> check_pairing(const AgentRunEnvelope& e, const RunEnvelopeRegistry& reg, const std::string& space) {
    if (auto* ws = std::get_if<cd::WorkspaceScope>(&e.scope.value)) {
        if (auto* c = std::get_if<cd::CaseWorkspaceScope>(&ws->value)) {
            auto* a = std::get_if<cd::CaseModuleAssistant>(&e.assistant.value);
            // `a` is null when the assistant is of another kind, so a case scope with a standalone
            // assistant is a mismatch before any id is compared.
            if (!a || a->data_space_id != c->data_space_id || a->workspace_id != c->workspace_id || a->case_id != c->case_id)
                return R::ScopeAssistantMismatch;
            if (!reg.modules.contains(a->module_id)) return R::ModuleNotRegistered;
            if (!in_space(reg.workspaces, c->workspace_id, space)) return R::WorkspaceNotRegistered;
            auto it = reg.cases.find(c->case_id);
            // The case must be registered under the very workspace the scope names. A case
            // registered in w1 is rejected for a scope in w2, even when w2 is itself registered in
            // the data space.
            if (it == reg.cases.end() || it->second.workspace_id != c->workspace_id || it->second.data_space_id != space)
                return R::CaseNotRegistered;
            return std::nullopt;
        }
        if (auto* s = std::get_if<cd::CaseSeriesWorkspaceScope>(&ws->value)) {
            auto* a = std::get_if<cd::CaseSeriesModuleAssistant>(&e.assistant.value);
            if (!a || a->data_space_id != s->data_space_id || a->workspace_id != s->workspace_id ||
                a->case_series_id != s->case_series_id)
                return R::ScopeAssistantMismatch;
            if (!in_space(reg.workspaces, s->workspace_id, space)) return R::WorkspaceNotRegistered;
            return std::nullopt;
        }
        // The two other workspace kinds have returned by now. std::get throws on any further kind,
        // so one added to the variant needs its own branch above.
        const auto& st = std::get<cd::StandaloneWorkspaceScope>(ws->value);
        auto* a = std::get_if<cd::StandaloneAssistant>(&e.assistant.value);
        if (!a || a->data_space_id != st.data_space_id || a->workspace_id != st.workspace_id)
            return R::ScopeAssistantMismatch;
        if (!in_space(reg.workspaces, st.workspace_id, space)) return R::WorkspaceNotRegistered;
        return std::nullopt;
    }
    const auto& ext = std::get<cd::ExternalProjectionScope>(e.scope.value);
    // An external projection has no workspace or case to look up; it is bound to its assistant by
    // the remote scope snapshot, which both must name.
    auto* a = std::get_if<cd::ExternalMobileAssistant>(&e.assistant.value);
    if (!a || a->data_space_id != ext.data_space_id || a->remote_scope_snapshot_id != ext.remote_scope_snapshot_id)
        return R::ScopeAssistantMismatch;
    return std::nullopt;
}

}  // namespace

// Decides from its two arguments alone, without touching the database, so the result is only as
// good as what the caller put into the registry. The first rule broken is the one reported:
// missing fields come first, then data space and pairing, then snapshots, credit, session and
// invocation.
std::expected<AgentRunEnvelope, RunEnvelopeRejection> validate_run_envelope(const RunEnvelopeCandidate& candidate,
                                                                            const RunEnvelopeRegistry& reg) {
    const AgentRunEnvelope& e = candidate.envelope;
    auto reject = [](R r) { return std::unexpected(r); };
    // All five ids share one rejection, so a blank permission profile is also reported as a
    // missing run identity.
    if (blank(e.run_id) || blank(e.principal_id) || blank(e.session_id) || blank(e.context_provider_id) ||
        blank(e.permission_profile_id))
        return reject(R::RunIdentityMissing);
    if (!candidate.runtime_selected) return reject(R::RuntimeNotSelected);
    // A PiRuntime must also name its version and thinking level; for the other runtimes provider
    // and model are enough.
    const bool complete = std::visit(
        [](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, cd::PiRuntime>)
                return !blank(r.runtime_version) && !blank(r.provider_id) && !blank(r.model_id) && !blank(r.thinking_level);
            else
                return !blank(r.provider_id) && !blank(r.model_id);
        },
        e.runtime.value);
    if (!complete) return reject(R::RuntimeSelectionIncomplete);
    // Here the id is blank; further down the same rejection stands for an id that is not
    // registered in this data space.
    if (blank(e.capability_snapshot_id)) return reject(R::CapabilitySnapshotMissing);
    if (blank(e.skill_set_snapshot_id)) return reject(R::SkillSetSnapshotMissing);
    // The one data space that assistant, principal, session, snapshots and tasks must all share.
    const std::string space = envelope_data_space(e);
    if (assistant_space(e.assistant) != space) return reject(R::ScopeDataSpaceMismatch);
    auto principal = reg.principals.find(e.principal_id);
    // An unknown principal and one known in another data space are told apart here, unlike with
    // most of the lookups.
    if (principal == reg.principals.end()) return reject(R::PrincipalNotRegistered);
    if (principal->second != space) return reject(R::ScopeDataSpaceMismatch);
    if (auto r = check_pairing(e, reg, space)) return reject(*r);
    auto cap = reg.capability_snapshots.find(e.capability_snapshot_id);
    if (cap == reg.capability_snapshots.end() || cap->second.data_space_id != space)
        return reject(R::CapabilitySnapshotMissing);
    if (!in_space(reg.skill_set_snapshots, e.skill_set_snapshot_id, space)) return reject(R::SkillSetSnapshotMissing);
    // A credit policy is optional. When named, it must be registered here and the run's capability
    // snapshot must have a usable discrete-credit connector, without which the policy is refused.
    if (e.credit_threshold_policy_snapshot_id) {
        if (!in_space(reg.credit_policies, *e.credit_threshold_policy_snapshot_id, space))
            return reject(R::CreditPolicyNotRegistered);
        if (!cap->second.usable_discrete_credit_connector) return reject(R::CreditPolicyWithoutConnector);
    }
    auto session = reg.sessions.find(e.session_id);
    if (session == reg.sessions.end() || session->second.data_space_id != space) return reject(R::SessionNotRegistered);
    const auto& conversation = session->second.conversation_id;

    // For invocations that belong to a conversation. A session without one also ends as a
    // mismatch, since an empty optional differs from any id.
    auto conversation_rule = [&](const std::string& id) -> std::optional<R> {
        if (blank(id)) return R::InteractiveRequiresConversation;
        if (conversation != id) return R::SessionConversationMismatch;
        return std::nullopt;
    };
    // Each kind of invocation has its own rule. The external conversation branch is empty on
    // purpose of the chain: that kind passes with no further check, and does not fall through to
    // the others.
    std::optional<R> failure;
    if (auto* i = std::get_if<cd::InteractiveInvocation>(&e.invocation.value)) {
        failure = conversation_rule(i->conversation_id);
    } else if (auto* s = std::get_if<cd::SkillTaskInvocation>(&e.invocation.value)) {
        // A blank skill id is reported as a missing run identity. A skill task needs both a
        // registered task and a session bound to its conversation.
        if (blank(s->skill_id)) failure = R::RunIdentityMissing;
        else if (blank(s->task_id) || !in_space(reg.tasks, s->task_id, space)) failure = R::TaskNotRegistered;
        else failure = conversation_rule(s->conversation_id);
    } else if (std::holds_alternative<cd::ExternalConversationInvocation>(e.invocation.value)) {
    } else if (auto* d = std::get_if<cd::DelegatedTaskInvocation>(&e.invocation.value)) {
        // A delegated run works without a user conversation, so its session must not be bound to
        // one.
        if (conversation) failure = R::BackgroundCannotBindConversation;
        else if (!in_space(reg.tasks, d->task_id, space)) failure = R::TaskNotRegistered;
        else {
            auto run = reg.runs.find(d->parent_run_id);
            auto derivation = reg.capability_derivations.find(d->capability_derivation_id);
            // The derivation must be recorded for the same run that the invocation names as
            // parent. One that belongs to a different run is refused even if both runs are
            // registered in this data space.
            if (run == reg.runs.end() || run->second.data_space_id != space ||
                derivation == reg.capability_derivations.end() || derivation->second != d->parent_run_id) {
                failure = R::DelegatedParentInvalid;
            } else if (!run->second.credit_policy_id) {
                // Without a policy on the parent there is nothing to derive from, so naming a
                // credit derivation is a mismatch.
                if (d->credit_threshold_derivation_id) failure = R::DelegatedCreditMismatch;
            } else if (d->credit_threshold_derivation_id) {
                // The derivation must fit both the parent run and its policy. With parent policy
                // p1, a derivation recorded against p2 is a mismatch; one against p1 that is not
                // within the policy is an expansion.
                auto credit = reg.credit_derivations.find(*d->credit_threshold_derivation_id);
                if (credit == reg.credit_derivations.end() || credit->second.parent_run_id != d->parent_run_id ||
                    credit->second.parent_policy_id != *run->second.credit_policy_id)
                    failure = R::DelegatedCreditMismatch;
                else if (!credit->second.within_parent_policy)
                    failure = R::DelegatedCreditExpands;
            }
        }
    } else if (auto* m = std::get_if<cd::ModuleBackgroundInvocation>(&e.invocation.value)) {
        // Background work of a module has a registered task but, like a delegated run, no
        // conversation.
        if (conversation) failure = R::BackgroundCannotBindConversation;
        else if (!in_space(reg.tasks, m->task_id, space)) failure = R::TaskNotRegistered;
    } else if (auto* mb = std::get_if<cd::MaterialBackgroundInvocation>(&e.invocation.value)) {
        // The job id is tested before the conversation, so a blank id is reported first when both
        // rules are broken.
        if (blank(mb->material_job_id)) failure = R::MaterialJobRequired;
        else if (conversation) failure = R::BackgroundCannotBindConversation;
        else if (!in_space(reg.material_jobs, mb->material_job_id, space)) failure = R::MaterialJobNotRegistered;
    }
    if (failure) return reject(*failure);
    // The envelope is returned as it came in; validation fills in and changes nothing.
    return e;
}

}  // namespace qm::agent_store
