/*
 * Covers the choice of the progress to show, its JSON form, the tracker's reaction to engine
 * events and the cancel path. Most tests use a registry of their own. The command tests have to go
 * through the process-wide one, because the command handlers read it, so they use fresh random ids
 * to stay clear of each other. No engine process is started: events are handed to the tracker
 * directly, and a cancel finds no pid to signal.
 */
#include "enforcement/enforcement_lookup/enforcement_lookup.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"

namespace qm::enforcement_lookup {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

using namespace std::chrono_literals;

// A finish time makes the entry finished in both places, the phase text and finished_at; the
// selection looks only at the latter. The case id is copied into the progress first and moved into
// the entry afterwards.
EnforcementLookupEntry entry(std::string case_id, std::string run, std::uint64_t elapsed,
                             std::optional<MonotonicTime> finished = std::nullopt) {
    LookupProgressSnapshot p;
    p.run_id = std::move(run);
    p.case_file_id = case_id;
    p.phase = finished ? "finished" : "querying";
    p.elapsed_secs = elapsed;
    p.budget_secs = 600;
    EnforcementLookupEntry e;
    e.case_file_id = std::move(case_id);
    e.progress = std::move(p);
    e.finished_at = finished;
    return e;
}

TEST(EnforcementLookupProgress, RunningWinsByElapsedThenTheLastFinished) {
    const MonotonicTime now = std::chrono::steady_clock::now();
    EnforcementLookupRegistry registry;
    EXPECT_FALSE(select_enforcement_lookup_progress(registry, "c1").has_value());
    registry.entries["r1"] = entry("c1", "r1", 5, now - 10s);
    registry.entries["r2"] = entry("c1", "r2", 3, now - 5s);
    registry.entries["r3"] = entry("c2", "r3", 99);
    // Among finished lookups the later end decides, not the longer run: r2 ended 5 s ago after 3
    // s, r1 ended 10 s ago after 5 s. r3 has the most seconds but belongs to another case.
    EXPECT_EQ(select_enforcement_lookup_progress(registry, "c1")->run_id, "r2");
    registry.entries["r4"] = entry("c1", "r4", 20);
    registry.entries["r5"] = entry("c1", "r5", 40);
    // Both new lookups are running and so beat the finished ones; between them 40 s beats 20 s.
    EXPECT_EQ(select_enforcement_lookup_progress(registry, "c1")->run_id, "r5");
    // An entry without progress does not count.
    registry.entries["r6"] = EnforcementLookupEntry{};
    registry.entries["r6"].case_file_id = "c3";
    EXPECT_FALSE(select_enforcement_lookup_progress(registry, "c3").has_value());
    // Finished lookups stay readable however long ago they ended.
    registry.entries.erase("r4");
    registry.entries.erase("r5");
    registry.entries["r2"].finished_at = now - 1000h;
    registry.entries["r1"].finished_at = now - 2000h;
    EXPECT_EQ(select_enforcement_lookup_progress(registry, "c1")->run_id, "r2");
}

TEST(EnforcementLookupProgress, JsonKeysOnlyWhenSet) {
    LookupProgressSnapshot p;
    p.run_id = "r";
    p.case_file_id = "c";
    p.phase = "preparing";
    p.elapsed_secs = 1;
    p.budget_secs = 2;
    // Comparing the whole text pins the order of the keys as well as the absence of the unset
    // ones.
    EXPECT_EQ(core::to_json_text(enforcement_lookup_progress_to_json(p)),
              R"({"runId":"r","caseFileId":"c","phase":"preparing","people":[],"elapsedSecs":1,"budgetSecs":2})");
    p.queued = true;
    p.needs_human = true;
    p.human_deadline_ms = 1700000000000;
    // The first page has a status and a total, the second has neither, so one answer shows both
    // forms of a page.
    p.people = {{1, "张三", {{"shixin", "失信", "ok", "ok", 3}, {"xgl", "限高", "pending", std::nullopt, std::nullopt}}}};
    // The second field takes the page's category code, not the person's name.
    p.current = LookupCurrentStep{1, "xgl", "captcha-need-human"};
    EXPECT_EQ(core::to_json_text(enforcement_lookup_progress_to_json(p)),
              R"({"runId":"r","caseFileId":"c","phase":"preparing","queued":true,"needsHuman":true,)"
              R"("humanDeadlineMs":1700000000000,"people":[{"ordinal":1,"name":"张三","pages":[)"
              R"({"page":"shixin","label":"失信","state":"ok","status":"ok","total":3},)"
              R"({"page":"xgl","label":"限高","state":"pending"}]}],)"
              R"("current":{"ordinal":1,"name":"xgl","stage":"captcha-need-human"},)"
              R"("elapsedSecs":1,"budgetSecs":2})");
}

TEST(EnforcementLookupProgress, TheCommandAnswersNullForACaseWithoutLookups) {
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_enforcement_lookup_progress_command(table);
    ManagedState state;
    // A fresh id ensures that the first call finds nothing, whatever other tests have left in the
    // shared registry.
    const std::string case_id = "case-" + core::new_uuid_v4();
    const CommandAnswer none = call_command(
        table, state,
        CommandRequest{"read_enforcement_lookup_progress_v5", CommandPayload::json({{"caseFileId", case_id}}), {}});
    ASSERT_TRUE(none.ok()) << none.body();
    EXPECT_TRUE(none.json()->is_null());
    const std::string run = core::new_uuid_v4();
    {
        // The guard must be gone before the command is called, since its handler locks the same
        // mutex.
        std::lock_guard g(enforcement_lookup_registry().mu);
        enforcement_lookup_registry().entries[run] = entry(case_id, run, 7);
    }
    const CommandAnswer some = call_command(
        table, state,
        CommandRequest{"read_enforcement_lookup_progress_v5", CommandPayload::json({{"caseFileId", case_id}}), {}});
    EXPECT_EQ((*some.json())["runId"], run);
}

TEST(EnforcementLookupProgress, TrackerFollowsTheEngine) {
    EnforcementLookupRegistry registry;
    LookupProgressTracker t(registry, "L1", "C1", std::chrono::steady_clock::now(), 420,
                            {{"p1", "张三"}, {"p3", "李四"}}, {"shixin", "xgl"});
    // Needed before the first read: the constructor alone puts nothing in the registry.
    t.publish();
    auto s = select_enforcement_lookup_progress(registry, "C1");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->phase, "preparing");
    EXPECT_TRUE(s->queued);
    EXPECT_FALSE(s->current.has_value());
    // The second subject has ref p3 but ordinal 2, because positions are counted.
    EXPECT_EQ(s->people[1].ordinal, 2u);
    EXPECT_EQ(s->people[0].pages[1].label, "限高");
    EXPECT_EQ(s->people[0].pages[1].state, "pending");

    t.on_event(EngineProgress{"p9", "shixin", "query", std::nullopt});  // unknown ref: nothing changes
    EXPECT_EQ(select_enforcement_lookup_progress(registry, "C1")->phase, "preparing");

    // Ref p3 is the second person and "xgl" the second category, so the page to watch is
    // people[1].pages[1].
    t.on_event(EngineProgress{"p3", "xgl", "captcha-need-human", 1700000000000});
    s = select_enforcement_lookup_progress(registry, "C1");
    EXPECT_EQ(s->phase, "querying");
    EXPECT_FALSE(s->queued);
    EXPECT_TRUE(s->needs_human);
    EXPECT_EQ(s->human_deadline_ms, 1700000000000);
    EXPECT_EQ(s->current->ordinal, 2u);
    EXPECT_EQ(s->current->name, "xgl");
    EXPECT_EQ(s->people[1].pages[1].state, "running");

    // A result that is not "ok" also ends the wait for a human, and its total of 4 is kept
    // although the page failed.
    t.on_event(EnginePageResult{"p3", "xgl", "blocked", 4, false, {}});
    s = select_enforcement_lookup_progress(registry, "C1");
    EXPECT_FALSE(s->needs_human);
    EXPECT_FALSE(s->human_deadline_ms.has_value());
    EXPECT_EQ(s->people[1].pages[1].state, "failed");
    EXPECT_EQ(s->people[1].pages[1].status, std::string("blocked"));
    EXPECT_EQ(s->people[1].pages[1].total, 4u);

    // Three pages are still pending and become "failed" with status "cancelled"; the blocked page
    // keeps its own status. The phase "archiving" lasts only until finish replaces it.
    t.mark_unreported_pages("cancelled", "archiving");
    t.finish("cancelled");
    s = select_enforcement_lookup_progress(registry, "C1");
    EXPECT_EQ(s->phase, "cancelled");
    EXPECT_EQ(s->people[0].pages[0].status, std::string("cancelled"));
    EXPECT_EQ(s->people[0].pages[0].state, "failed");
    EXPECT_FALSE(s->current.has_value());
    // Finished: a further cancel finds nothing to cancel.
    EXPECT_FALSE(request_enforcement_lookup_cancel(registry, "L1"));
}

TEST(EnforcementLookupCancel, FlagsWakesAndAnswersOnce) {
    EnforcementLookupRegistry registry;
    EXPECT_FALSE(request_enforcement_lookup_cancel(registry, "nothing"));
    const core::CancelToken token = register_lookup_run(registry, "L2", "C2");
    EXPECT_FALSE(token.is_cancelled());
    // No engine was recorded for this lookup, so only the token is set and no signal is sent.
    EXPECT_TRUE(request_enforcement_lookup_cancel(registry, "L2"));
    // The token was handed out before the cancel, which shows that it shares its flag with the
    // registry entry.
    EXPECT_TRUE(token.is_cancelled());
    // Released without progress: the entry goes.
    release_lookup_run(registry, "L2");
    EXPECT_FALSE(registry.entries.contains("L2"));
    EXPECT_FALSE(request_enforcement_lookup_cancel(registry, "L2"));
}

TEST(EnforcementLookupCancel, TheCommandAnswersABoolean) {
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_enforcement_lookup_cancel_command(table);
    ManagedState state;
    const std::string run = core::new_uuid_v4();
    const auto cancel = [&] {
        return call_command(table, state,
                            CommandRequest{"cancel_enforcement_lookup_v5", CommandPayload::json({{"runId", run}}), {}});
    };
    // The id is not registered yet, so the answer is false; registering it turns the same call
    // into true.
    EXPECT_EQ(*cancel().json(), false);
    register_lookup_run(enforcement_lookup_registry(), run, "case");
    EXPECT_EQ(*cancel().json(), true);
    // The entry never got progress, so this removes it from the process-wide registry and leaves
    // nothing for other tests.
    release_lookup_run(enforcement_lookup_registry(), run);
}

}  // namespace
}  // namespace qm::enforcement_lookup
