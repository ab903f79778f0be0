// The key and sink of a run's live projection, the context-usage event and
// the history a turn resends.
#include <gtest/gtest.h>

#include "runs/live_session/live_projection.h"

namespace qm::live_session {
namespace {

namespace cd = case_domain;

// Checks the live projection from key to sink, then the usage event and the resend filter, using
// in-memory objects alone. This helper builds a minimal envelope whose session id follows from its
// run id, so "r1" belongs to session "s-r1" and the expected keys can be written out by hand. The
// sink test depends on its order: the entry is registered first, fed while live, then frozen, and
// each stage reads the observed state left by the one before.
agent_store::AgentRunEnvelope run_in(cd::WorkspaceScope scope, std::string id = "r1") {
    agent_store::AgentRunEnvelope e;
    e.run_id = std::move(id);
    e.principal_id = "p";
    e.session_id = "s-" + e.run_id;
    e.scope.value = std::move(scope);
    return e;
}

// A run's entry is kept under the object that owns its workspace's scope,
// which is what an archive names; the principal plays no part.
TEST(LiveProjectionKey, IsBuiltFromTheRunsWorkspaceScopeAndEpoch) {
    struct Case {
        const char* name;
        cd::WorkspaceScope scope;
        const char* object;
    };
    // The last row has no owning object, so its expected object id is the workspace id "ws".
    const std::vector<Case> cases = {
        {"case", {cd::CaseWorkspaceScope{"ds", "ws", "case-1"}}, "case-1"},
        {"series", {cd::CaseSeriesWorkspaceScope{"ds", "ws", "series-1"}}, "series-1"},
        {"ai_workspace", {cd::StandaloneWorkspaceScope{"ds", "ws"}}, "ws"},
    };
    for (const auto& c : cases) {
        auto context = live_projection_context(run_in(c.scope), "r1:2");
        ASSERT_TRUE(context) << c.name;
        auto key = live_projection_key(*context, 2);
        ASSERT_TRUE(key) << c.name;
        EXPECT_EQ(*key, (LiveProjectionKey{"ds", "ws", c.object, "s-r1", "r1", "r1:2", 2})) << c.name;
        // The context is the one that just gave a key, so epoch 0 alone is what makes this fail.
        EXPECT_FALSE(live_projection_key(*context, 0)) << c.name;
    }
    auto other_principal = run_in({cd::CaseWorkspaceScope{"ds", "ws", "case-1"}});
    other_principal.principal_id = "q";
    EXPECT_EQ(live_projection_key(*live_projection_context(other_principal, "r1:2"), 2),
              live_projection_key(*live_projection_context(run_in(cases[0].scope), "r1:2"), 2));

    auto external = run_in({});
    // The helper accepts workspace scopes only, which is why the external scope is put in
    // afterwards.
    external.scope.value = cd::ExternalProjectionScope{"ds", "snap"};
    EXPECT_FALSE(live_projection_context(external, "r1:1"));
    // An empty request id still gives a context, and dereferencing it here relies on that; the key
    // is what fails.
    auto incomplete = *live_projection_context(run_in(cases[2].scope), "");
    EXPECT_FALSE(live_projection_key(incomplete, 1));

    WorkbenchLiveProjection p;
    // Neither call may create an entry on the way to returning false, which the size check
    // confirms.
    EXPECT_FALSE(register_live_projection_entry(p, incomplete, 1));
    EXPECT_FALSE(freeze_live_projection_entry(p, incomplete, 1));
    EXPECT_EQ(p.size(), 0u);
}

// Records an event before deciding whether to fail, so a refused event also appears in `seen` and
// counts in the later comparisons.
class RecordingSink final : public WorkbenchEventSink {
public:
    std::vector<Json> seen;
    bool fail = false;
    std::expected<void, std::string> emit(const Json& event) override {
        seen.push_back(event);
        if (fail) return std::unexpected(std::string("窗口已关闭"));
        return {};
    }
};

// The projecting sink feeds the run's entry and always passes the same event
// on, with the inner sink's answer.
TEST(ProjectingEventSink, ProjectsTheRunsEventsAndForwardsEveryOneUnchanged) {
    namespace we = workbench_events;
    auto projection = std::make_shared<WorkbenchLiveProjection>();
    const auto context = *live_projection_context(run_in({cd::CaseWorkspaceScope{"ds", "ws", "case-1"}}), "r1:1");
    // The entry has to exist under the same context and epoch as the sink's, or the state lookups
    // below would have nothing to read.
    ASSERT_TRUE(register_live_projection_entry(*projection, context, 1));
    auto inner = std::make_shared<RecordingSink>();
    ProjectingEventSink sink(projection, context, 1, inner);

    const RunEventKeys keys{"r1", "s-r1", "r1:1", 1};
    const Json paused = run_state_event(keys, we::WorkbenchRunState::paused);
    Json foreign = paused;
    // Apart from this id the event is a valid paused event, so a projection that ignored the
    // mismatch would show paused.
    foreign["requestId"] = "q-7:1";  // not the run id and the epoch
    Json pausing = run_state_event(keys, we::WorkbenchRunState::pausing);
    const Json delta = assistant_delta_event(keys, "m1", "借款");
    EXPECT_TRUE(sink.emit(foreign));
    EXPECT_TRUE(sink.emit(delta));
    // Still running after the foreign paused event, although the sink accepted and forwarded it.
    EXPECT_EQ(projection->entry(*live_projection_key(context, 1))->observed_state, we::WorkbenchRunState::running);
    // Failing only the inner sink separates the two effects: the caller sees the error, yet the
    // entry moves to paused.
    inner->fail = true;
    auto refused = sink.emit(paused);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "窗口已关闭");
    EXPECT_EQ(projection->entry(*live_projection_key(context, 1))->observed_state, we::WorkbenchRunState::paused);
    inner->fail = false;

    ASSERT_TRUE(freeze_live_projection_entry(*projection, context, 1));
    EXPECT_TRUE(sink.emit(pausing));
    // A frozen entry keeps its last state, so the pausing event is forwarded without changing
    // paused.
    EXPECT_EQ(projection->entry(*live_projection_key(context, 1))->observed_state, we::WorkbenchRunState::paused);
    // Four events in the order sent, including the foreign one, the refused one and the one sent
    // after freezing.
    EXPECT_EQ(inner->seen, (std::vector<Json>{foreign, delta, paused, pausing}));

    // Without a key the sink only forwards.
    ProjectingEventSink keyless(projection, context, 0, inner);
    EXPECT_TRUE(keyless.emit(paused));
    EXPECT_EQ(inner->seen.size(), 5u);
}

TEST(ContextUsageEvent, CarriesTheLatestAndCumulativeUsage) {
    SessionContextUsage u;
    u.cumulative_input_tokens = 30;
    u.cumulative_output_tokens = 7;
    auto e = build_context_usage_event("s1", 2, "r1:2", u);
    // Comparing the dumped text fixes the order of the keys as well as their values, and shows
    // that missing usage is written as null instead of being dropped.
    EXPECT_EQ(e.dump(), R"({"kind":"context-usage","sessionId":"s1","usage":null,"runEpoch":2,"requestId":"r1:2",)"
                        R"("cumulativeUsage":{"inputTokens":30,"outputTokens":7}})");
    u.last_usage = SessionContextUsage::Usage{10, 2, 64000};
    EXPECT_EQ(build_context_usage_event("s1", 2, "r1:2", u)["usage"]["context_window"], 64000);
}

TEST(ResendHistory, RepeatedUserMessagesAreSentOnce) {
    using H = agent_run::HistoryEntry;
    // Writes each entry as the role's first letter and the unaltered content, so "u: A|" shows
    // which of "A" and " A" was kept.
    auto contents = [](const std::vector<H>& h) {
        std::string out;
        for (const auto& e : h) out += e.role.substr(0, 1) + ":" + e.content + "|";
        return out;
    };
    struct Case {
        std::vector<H> history;
        std::optional<std::string> input;
        std::string kept;
    };
    // In the first row the two leading A's collapse into one, while the A after the answer stays
    // because it is a new turn. In the second the input " A " matches that last A, which is
    // dropped since the turn sends it anyway. The last row shows that assistant messages are not
    // merged, even when they equal the input.
    const std::vector<Case> cases = {
        {{{"user", "A", 1}, {"user", "A", 2}, {"assistant", "x", 3}, {"user", "A", 4}}, std::nullopt, "u:A|a:x|u:A|"},
        {{{"user", "A", 1}, {"user", "A", 2}, {"assistant", "x", 3}, {"user", "A", 4}}, " A ", "u:A|a:x|"},
        {{{"user", "A", 1}, {"user", " A", 2}}, std::nullopt, "u: A|"},
        {{}, "A", ""},
        {{{"assistant", "x", 1}, {"assistant", "x", 2}}, "x", "a:x|a:x|"},
    };
    // Each case is copied because the filter edits the history in place and the table is const.
    for (auto c : cases) {
        dedupe_resend_history(c.history, c.input);
        EXPECT_EQ(contents(c.history), c.kept);
    }
}

}  // namespace
}  // namespace qm::live_session
