/*
 * Tests the resend mask, the forwarding of direct events, the built-in agent catalogue, the
 * fenced-block search and the validation of run envelopes. The validation tests share a fixture
 * that fills an envelope and a registry that agree with each other. Each rejection case takes a
 * fresh fixture, disturbs it and compares the one reason that comes back. Cases that disturb
 * several things at once therefore pin the order of the checks.
 */
#include <gtest/gtest.h>

#include "agent/agent_store/builtin_agents.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/turn_helpers.h"

namespace qm::agent_store {
namespace {

namespace cd = case_domain;
using R = RunEnvelopeRejection;

TEST(ResendHistoryMask, KeepsEachResentMessageOnce) {
    struct Case {
        std::vector<HistoryItem> history;
        std::optional<std::string_view> message;
        std::vector<bool> mask;
    };
    // The third case shows that padding is ignored when texts are compared, the fourth that letter
    // case is not. In the second, the earlier "a" stays because an answer follows it, while the
    // closing "a" is dropped in favour of the new message.
    const std::vector<Case> cases = {
        {{{"user", "a"}, {"user", "a"}, {"user", "a"}}, "b", {false, false, true}},
        {{{"user", "a"}, {"assistant", "x"}, {"user", "a"}}, "a", {true, true, false}},
        {{{"user", " a"}, {"user", "a "}}, std::nullopt, {false, true}},
        {{{"user", "A"}, {"user", "a"}}, std::nullopt, {true, true}},
        {{}, "a", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(resend_history_mask(c.history, c.message), c.mask);
}

TEST(ForwardDirectEvents, ForwardsInOrderAndStopsWhenEitherSideGoes) {
    {
        auto [route_tx, route_rx] = core::make_channel<std::string>();
        auto [turn_tx, turn_rx] = core::make_channel<std::string>();
        ASSERT_TRUE(route_tx.try_send("a"));
        ASSERT_TRUE(route_tx.try_send("b"));
        // The forwarder runs on this same thread, so the events must be queued and the sender
        // dropped before the call; nothing could end its wait afterwards.
        route_tx = {};  // the route is done
        forward_direct_events(std::move(route_rx), std::move(turn_tx));
        EXPECT_EQ(turn_rx.try_recv(), "a");
        EXPECT_EQ(turn_rx.try_recv(), "b");
        EXPECT_FALSE(turn_rx.try_recv());
    }
    {
        auto [route_tx, route_rx] = core::make_channel<std::string>();
        auto [turn_tx, turn_rx] = core::make_channel<std::string>();
        // `route_tx` stays alive in this block, so the end of the route cannot be what makes the
        // forwarder return.
        turn_rx = {};  // nobody listens to the turn any more
        ASSERT_TRUE(route_tx.try_send("a"));
        forward_direct_events(std::move(route_rx), std::move(turn_tx));  // returns instead of waiting
        // Getting here is the check itself; a forwarder that kept waiting would hang the test.
        SUCCEED();
    }
}

TEST(BuiltinAgents, CatalogueAndLookup) {
    const auto catalog = builtin_agent_catalog();
    ASSERT_EQ(catalog.size(), 4u);
    auto reporter = find_builtin_agent("quillmark.case-overview-reporter.v1");
    ASSERT_TRUE(reporter);
    EXPECT_EQ(reporter->tools.size(), 4u);
    EXPECT_EQ(reporter->final_tool, "write_case_overview_report");
    EXPECT_FALSE(reporter->system_prompt.empty());
    // Lookup neither folds case nor trims, so a changed letter case or a trailing space finds
    // nothing.
    EXPECT_FALSE(find_builtin_agent("QUILLMARK.case-overview-reporter.v1"));
    EXPECT_FALSE(find_builtin_agent("quillmark.case-overview-reporter.v1 "));
    for (const auto& a : catalog) EXPECT_FALSE(a.system_prompt.empty()) << a.id;
    // A missing fenced block would throw `std::logic_error` before the comparison, so this call
    // also proves that the block exists.
    EXPECT_FALSE(execution_report_methodology_prompt().empty());
}

TEST(FencedPromptBlock, FindsTheFirstBlockThatOpensALine) {
    // The first fence is followed by a space and gets skipped; the second is followed by a line
    // break and opens the block.
    EXPECT_EQ(fenced_prompt_block("x ```text y\n```text\nbody\n```"), "body");
    EXPECT_EQ(fenced_prompt_block("```text\r\nline\r\n```"), "line");
    EXPECT_FALSE(fenced_prompt_block("```text\nno end"));
    EXPECT_FALSE(fenced_prompt_block("none"));
}

// --- envelope validation ------------------------------------------------------------------------

struct EnvelopeFixture {
    // The ids placed in the envelope have matching registry entries in data space "ds", so a
    // change to one side needs the same change on the other. The entries "t", "parent" and "deriv"
    // serve the cases that switch to a background or delegated invocation.
    void SetUp() {
        e.run_id = "run";
        e.principal_id = "p";
        e.scope.value = cd::WorkspaceScope{cd::CaseWorkspaceScope{"ds", "ws", "case"}};
        e.assistant.value = cd::CaseModuleAssistant{"ds", "ws", "case", "overview"};
        e.invocation.value = cd::InteractiveInvocation{"conv"};
        e.session_id = "s";
        e.runtime.value = cd::PiRuntime{"1.0", "deepseek", "chat", "medium"};
        e.skill_set_snapshot_id = "sk";
        e.context_provider_id = "ctx";
        e.capability_snapshot_id = "cap";
        e.permission_profile_id = "perm";
        reg.principals["p"] = "ds";
        reg.workspaces["ws"] = "ds";
        reg.cases["case"] = {"ws", "ds"};
        reg.modules.insert("overview");
        reg.sessions["s"] = {"ds", "conv"};
        reg.capability_snapshots["cap"] = {"ds", false};
        reg.skill_set_snapshots["sk"] = "ds";
        reg.tasks["t"] = "ds";
        reg.runs["parent"] = {"ds", std::nullopt};
        reg.capability_derivations["deriv"] = "parent";
    }
    // Turns the result round: an accepted envelope gives `nullopt` and a refused one its reason,
    // so both can be compared with `EXPECT_EQ`.
    std::optional<R> check() {
        auto r = validate_run_envelope(RunEnvelopeCandidate{e, selected}, reg);
        if (r) return std::nullopt;
        return r.error();
    }
    AgentRunEnvelope e;
    RunEnvelopeRegistry reg;
    bool selected = true;
};

class EnvelopeValidation : public ::testing::Test, public EnvelopeFixture {
protected:
    // Both bases have a `SetUp`. Without this override gtest would run its own empty one and the
    // envelope would stay unfilled.
    void SetUp() override { EnvelopeFixture::SetUp(); }
};

TEST_F(EnvelopeValidation, AcceptsARegisteredEnvelope) { EXPECT_EQ(check(), std::nullopt); }

TEST_F(EnvelopeValidation, RejectionsInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(EnvelopeFixture&)> change;
        R expected;
    };
    // The first case spoils the run id, the runtime selection and the snapshot together, and
    // expects the run id to be reported. A value made of spaces counts as blank, as "   " shows
    // there.
    const std::vector<Case> cases = {
        {"blank run id beats everything", [](auto& t) { t.e.run_id = "   "; t.selected = false; t.e.capability_snapshot_id = ""; },
         R::RunIdentityMissing},
        {"no runtime", [](auto& t) { t.selected = false; }, R::RuntimeNotSelected},
        {"native without model", [](auto& t) { t.e.runtime.value = cd::NativeRuntime{"p", ""}; }, R::RuntimeSelectionIncomplete},
        {"pi without thinking", [](auto& t) { t.e.runtime.value = cd::PiRuntime{"1", "p", "m", " "}; },
         R::RuntimeSelectionIncomplete},
        {"blank snapshot before scope", [](auto& t) { t.e.capability_snapshot_id = ""; t.e.assistant.value = cd::StandaloneAssistant{"x", "y"}; },
         R::CapabilitySnapshotMissing},
        {"snapshot of another space", [](auto& t) { t.reg.capability_snapshots["cap"].data_space_id = "other"; },
         R::CapabilitySnapshotMissing},
        {"series assistant on a case scope",
         [](auto& t) { t.e.assistant.value = cd::CaseSeriesModuleAssistant{"ds", "ws", "series", "m"}; },
         R::ScopeAssistantMismatch},
        {"other case id", [](auto& t) { t.e.assistant.value = cd::CaseModuleAssistant{"ds", "ws", "case2", "overview"}; },
         R::ScopeAssistantMismatch},
        {"unknown module before workspace", [](auto& t) { t.reg.modules.clear(); t.reg.workspaces.clear(); },
         R::ModuleNotRegistered},
        {"unknown principal", [](auto& t) { t.reg.principals.clear(); }, R::PrincipalNotRegistered},
        {"interactive session without conversation", [](auto& t) { t.reg.sessions["s"].conversation_id.reset(); },
         R::SessionConversationMismatch},
        {"background on a conversation", [](auto& t) { t.e.invocation.value = cd::ModuleBackgroundInvocation{"t"}; },
         R::BackgroundCannotBindConversation},
        {"material job blank first", [](auto& t) { t.e.invocation.value = cd::MaterialBackgroundInvocation{" "}; },
         R::MaterialJobRequired},
        {"delegation to another parent",
         [](auto& t) {
             // The conversation is cleared so that the session does not clash with a delegated
             // run. What remains wrong is that "deriv" is registered for "someone-else" while the
             // invocation names "parent".
             t.reg.sessions["s"].conversation_id.reset();
             t.reg.capability_derivations["deriv"] = "someone-else";
             t.e.invocation.value = cd::DelegatedTaskInvocation{"t", "parent", "deriv", std::nullopt};
         },
         R::DelegatedParentInvalid},
        {"credit derivation without parent policy",
         [](auto& t) {
             // Here "deriv" still belongs to "parent", but the invocation also names "credit"
             // although "parent" was registered with `nullopt` as its second value.
             t.reg.sessions["s"].conversation_id.reset();
             t.e.invocation.value = cd::DelegatedTaskInvocation{"t", "parent", "deriv", "credit"};
         },
         R::DelegatedCreditMismatch},
        {"credit policy without connector",
         [](auto& t) {
             t.e.credit_threshold_policy_snapshot_id = "policy";
             // Registering the policy in the envelope's own data space rules out an unknown policy
             // as the cause of the rejection.
             t.reg.credit_policies["policy"] = "ds";
         },
         R::CreditPolicyWithoutConnector},
    };
    for (const auto& c : cases) {
        // A new fixture per case keeps changes such as `modules.clear()` from reaching the next
        // one. It is a plain struct that gtest does not drive, so `SetUp` is called by hand.
        EnvelopeFixture t;
        t.SetUp();
        c.change(t);
        EXPECT_EQ(t.check(), c.expected) << c.name;
    }
    EXPECT_EQ(run_envelope_rejection_text(R::DelegatedCreditExpands), "delegated credit derivation expands the parent policy");
    EXPECT_EQ(run_envelope_rejection_text(R::RunIdentityMissing), "run identity is missing");
}

TEST_F(EnvelopeValidation, SeriesModuleIsNotLookedUp) {
    e.scope.value = cd::WorkspaceScope{cd::CaseSeriesWorkspaceScope{"ds", "ws", "series"}};
    // Neither "unknown-module" nor "series" is in the registry, yet the envelope passes. The scope
    // was switched along with the assistant because a series assistant on a case scope is rejected
    // as a mismatch.
    e.assistant.value = cd::CaseSeriesModuleAssistant{"ds", "ws", "series", "unknown-module"};
    EXPECT_EQ(check(), std::nullopt);
}

}  // namespace
}  // namespace qm::agent_store
