// The workbench's registry of live runs, the context-usage event and the
// history a turn resends.
#include <gtest/gtest.h>

#include "live_session/live_projection.h"

namespace qm::live_session {
namespace {

namespace cd = case_domain;

// The session id follows from the run id, so two calls with the same id give envelopes with equal
// keys. The scope is a standalone workspace, whose own id "ws" serves as the owning object.
agent_store::AgentRunEnvelope run(std::string id) {
    agent_store::AgentRunEnvelope e;
    e.run_id = std::move(id);
    e.principal_id = "p";
    e.session_id = "s-" + e.run_id;
    e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{"ds", "ws"}};
    return e;
}

TEST(LiveProjection, BoundedRegistryOfLiveRuns) {
    WorkbenchLiveProjection p;
    // Fills the registry to one below its capacity of 32.
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(p.register_entry(run("r" + std::to_string(i)), 1));
    EXPECT_TRUE(p.register_entry(run("r31"), 1));
    EXPECT_FALSE(p.entry(run("r31"), 1)->evicted_older);  // 31 present: nothing evicted
    EXPECT_EQ(p.size(), 32u);
    EXPECT_TRUE(p.register_entry(run("r0"), 1));  // again: stays where it was
    // This is the 33rd distinct run. r0 was registered again just before but is still at the front
    // of the age order, so it is the one to go.
    EXPECT_TRUE(p.register_entry(run("r32"), 1));
    EXPECT_TRUE(p.entry(run("r32"), 1)->evicted_older);
    EXPECT_FALSE(p.entry(run("r0"), 1));  // the oldest went
    EXPECT_EQ(p.size(), 32u);

    // A new epoch of a run replaces its older entry.
    EXPECT_TRUE(p.register_entry(run("r5"), 2));
    // Looking up the old epoch finds nothing, because the epoch is part of the key.
    EXPECT_FALSE(p.entry(run("r5"), 1));
    EXPECT_TRUE(p.mark_paused(run("r5"), 2));
    EXPECT_TRUE(p.entry(run("r5"), 2)->paused);
    EXPECT_TRUE(p.remove_entry(run("r5"), 2));
    // The first removal took the entry, so a second one reports that there was nothing to remove.
    EXPECT_FALSE(p.remove_entry(run("r5"), 2));
    EXPECT_FALSE(p.mark_paused(run("never"), 1));

    // No workspace scope or no epoch: never held.
    auto external = run("ext");
    // This scope is not a workspace scope, so no key can be built, although the epoch is valid.
    external.scope.value = cd::ExternalProjectionScope{"ds", "snap"};
    EXPECT_FALSE(p.register_entry(external, 1));
    // Epochs count from 1.
    EXPECT_FALSE(p.register_entry(run("zero"), 0));
}

// For a standalone workspace the object is the workspace id as well as the owning object, so
// evicting "A" finds the runs made here with "A".
agent_store::AgentRunEnvelope run_in(std::string space, std::string object, std::string id) {
    auto e = run(std::move(id));
    e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{std::move(space), std::move(object)}};
    return e;
}

TEST(LiveProjection, ArchivingAnObjectEvictsExactlyItsEntries) {
    WorkbenchLiveProjection p;
    ASSERT_TRUE(p.register_entry(run_in("ds", "A", "a1"), 1));
    ASSERT_TRUE(p.register_entry(run_in("ds", "B", "b1"), 1));
    ASSERT_TRUE(p.register_entry(run_in("ds", "A", "a2"), 3));
    // The next two entries must survive: one has the same object id in another data space, the
    // other an id that begins with "A".
    ASSERT_TRUE(p.register_entry(run_in("ds2", "A", "x1"), 1));
    ASSERT_TRUE(p.register_entry(run_in("ds", "AB", "ab1"), 1));
    ASSERT_TRUE(p.register_entry(run_in("ds", "B", "b2"), 1));

    // Another data space, an unknown object, a prefix of an id: nothing.
    EXPECT_EQ(evict_live_projection_entries(p, "ds3", "A"), 0u);
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "none"), 0u);
    EXPECT_EQ(evict_live_projection_entries(p, "d", "A"), 0u);
    EXPECT_EQ(p.size(), 6u);

    // Takes a1 at epoch 1 and a2 at epoch 3, since the epoch plays no part in the match.
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "A"), 2u);
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "A"), 0u);
    EXPECT_FALSE(p.entry(run_in("ds", "A", "a1"), 1));
    EXPECT_FALSE(p.entry(run_in("ds", "A", "a2"), 3));
    EXPECT_TRUE(p.entry(run_in("ds2", "A", "x1"), 1));
    EXPECT_TRUE(p.entry(run_in("ds", "AB", "ab1"), 1));
    EXPECT_EQ(p.size(), 4u);

    // The age order keeps the others as they were: filling the registry
    // pushes out b1, then x1, then ab1, then b2.
    for (int i = 0; i < 28; ++i) ASSERT_TRUE(p.register_entry(run_in("ds", "C", "c" + std::to_string(i)), 1));
    // The 4 survivors and 28 new runs make exactly 32, so nothing has been pushed out yet; from
    // here each new run costs one old entry.
    EXPECT_EQ(p.size(), 32u);
    ASSERT_TRUE(p.register_entry(run_in("ds", "C", "next1"), 1));
    // b1 was registered second, but a1 before it was evicted, so b1 is now the oldest.
    EXPECT_FALSE(p.entry(run_in("ds", "B", "b1"), 1));
    EXPECT_TRUE(p.entry(run_in("ds2", "A", "x1"), 1));
    ASSERT_TRUE(p.register_entry(run_in("ds", "C", "next2"), 1));
    EXPECT_FALSE(p.entry(run_in("ds2", "A", "x1"), 1));
    EXPECT_TRUE(p.entry(run_in("ds", "AB", "ab1"), 1));
    ASSERT_TRUE(p.register_entry(run_in("ds", "C", "next3"), 1));
    EXPECT_FALSE(p.entry(run_in("ds", "AB", "ab1"), 1));
    EXPECT_TRUE(p.entry(run_in("ds", "B", "b2"), 1));
    EXPECT_EQ(p.size(), 32u);
}

TEST(LiveProjection, ARunIsHeldUnderTheObjectThatOwnsItsWorkspace) {
    WorkbenchLiveProjection p;
    auto in_case = run("c1");
    // The workspace id and the case id differ here, so the checks below can tell which of the two
    // the entry is held under.
    in_case.scope.value = cd::WorkspaceScope{cd::CaseWorkspaceScope{"ds", "ws-of-case", "case-1"}};
    auto in_series = run("s1");
    in_series.scope.value = cd::WorkspaceScope{cd::CaseSeriesWorkspaceScope{"ds", "ws-of-series", "series-1"}};
    ASSERT_TRUE(p.register_entry(in_case, 2));
    ASSERT_TRUE(p.register_entry(in_series, 1));

    // The snapshot finds it by what it shows, whoever's run it is.
    const LiveProjectionKey key{"ds", "ws-of-case", "case-1", in_case.session_id, "c1", "c1:2", 2};
    ASSERT_TRUE(p.entry(key));
    // Differs from the key above only in naming the workspace as the owning object, and finds
    // nothing.
    EXPECT_FALSE(p.entry(LiveProjectionKey{"ds", "ws-of-case", "ws-of-case", in_case.session_id, "c1", "c1:2", 2}));
    // Compares the whole text, so the order of the fields counts as well as their values.
    EXPECT_EQ(live_overlay_json(*p.entry(key)).dump(),
              R"({"authoritative":false,"runId":"c1","runEpoch":2,"requestId":"c1:2","observedState":"running",)"
              R"("reasoningCharCount":0,"activities":[],"toolCalls":[],"frozen":false,"truncated":false})");
    // Archiving the case drops its runs; the workspace id names nothing.
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "ws-of-case"), 0u);
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "case-1"), 1u);
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "series-1"), 1u);
    EXPECT_EQ(p.size(), 0u);
    // The eviction left no trace of the run, so the same epoch can be registered again and then
    // removed by a key written out by hand.
    ASSERT_TRUE(p.register_entry(in_case, 2));
    EXPECT_TRUE(p.remove_entry(key));
    EXPECT_FALSE(p.remove_entry(key));
}

TEST(ContextUsageEvent, CarriesTheLatestAndCumulativeUsage) {
    SessionContextUsage u;
    u.cumulative_input_tokens = 30;
    u.cumulative_output_tokens = 7;
    auto e = build_context_usage_event("s1", 2, "r1:2", u);
    // No last usage has been set yet, so usage is null while the cumulative counts are already
    // there.
    EXPECT_EQ(e.dump(), R"({"kind":"context-usage","sessionId":"s1","usage":null,"runEpoch":2,"requestId":"r1:2",)"
                        R"("cumulativeUsage":{"inputTokens":30,"outputTokens":7}})");
    u.last_usage = SessionContextUsage::Usage{10, 2, 64000};
    // The window is read under its snake case name, as the event writes it.
    EXPECT_EQ(build_context_usage_event("s1", 2, "r1:2", u)["usage"]["context_window"], 64000);
}

TEST(ResendHistory, RepeatedUserMessagesAreSentOnce) {
    using H = agent_run::HistoryEntry;
    // Writes an entry as the first letter of its role and its content, so {"user", "A"} becomes
    // "u:A|" and one string shows both what was kept and in which order.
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
    // Of two equal user messages in a row the later stays, which the third row shows by its
    // leading space. An assistant reply between them keeps both. In the second row the input " A "
    // matches the last "A" once trimmed, so that one goes. Equal assistant messages stay, even
    // when they equal the input.
    const std::vector<Case> cases = {
        {{{"user", "A", 1}, {"user", "A", 2}, {"assistant", "x", 3}, {"user", "A", 4}}, std::nullopt, "u:A|a:x|u:A|"},
        {{{"user", "A", 1}, {"user", "A", 2}, {"assistant", "x", 3}, {"user", "A", 4}}, " A ", "u:A|a:x|"},
        {{{"user", "A", 1}, {"user", " A", 2}}, std::nullopt, "u: A|"},
        {{}, "A", ""},
        {{{"assistant", "x", 1}, {"assistant", "x", 2}}, "x", "a:x|a:x|"},
    };
    // Taken by value because the function edits the history in place and the table is const.
    for (auto c : cases) {
        dedupe_resend_history(c.history, c.input);
        EXPECT_EQ(contents(c.history), c.kept);
    }
}

}  // namespace
}  // namespace qm::live_session
