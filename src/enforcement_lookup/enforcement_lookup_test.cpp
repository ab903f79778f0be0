/*
 * Checks which lookup is reported for a case, the exact JSON of its progress, and the command that
 * joins the two. The selection tests use a registry and a manual clock of their own, so nothing
 * depends on real time. The command test has to go through the process-wide registry, and
 * therefore takes its lock and uses a case id of its own.
 */
#include "enforcement_lookup/enforcement_lookup.h"

#include <gtest/gtest.h>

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

// Makes an entry that is finished when a finish time is given and running otherwise, with the
// phase to match. The case id is copied into the progress before it is moved into the entry.
// keep_until stays empty, so the entry is not pruned unless a test sets it.
EnforcementLookupEntry entry(std::string case_id, std::string run, std::uint64_t elapsed,
                             std::optional<core::SystemTime> finished = std::nullopt) {
    EnforcementLookupProgress p;
    p.run_id = std::move(run);
    p.case_file_id = case_id;
    p.phase = finished ? "finished" : "querying";
    p.elapsed_secs = elapsed;
    p.budget_secs = 600;
    return EnforcementLookupEntry{std::move(case_id), std::move(p), finished, std::nullopt};
}

TEST(EnforcementLookupProgress, RunningWinsByElapsedThenTheLastFinished) {
    core::ManualClock clock;
    EnforcementLookupRegistry registry;
    EXPECT_FALSE(select_enforcement_lookup_progress(registry, "c1", clock).has_value());
    registry.entries["r1"] = entry("c1", "r1", 5, clock.now() - 10s);
    registry.entries["r2"] = entry("c1", "r2", 3, clock.now() - 5s);
    registry.entries["r3"] = entry("c2", "r3", 99);
    // Between finished lookups the finish time decides: r2 ended 5 seconds ago and beats r1, which
    // ended 10 seconds ago but ran longer. The 99 seconds of r3 belong to another case.
    EXPECT_EQ(select_enforcement_lookup_progress(registry, "c1", clock)->run_id, "r2");
    registry.entries["r4"] = entry("c1", "r4", 20);
    registry.entries["r5"] = entry("c1", "r5", 40);
    // Once something runs, the finished ones no longer matter, and 40 seconds beat 20.
    EXPECT_EQ(select_enforcement_lookup_progress(registry, "c1", clock)->run_id, "r5");
    // An entry without progress does not count.
    registry.entries["r6"] = EnforcementLookupEntry{"c3", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(select_enforcement_lookup_progress(registry, "c3", clock).has_value());
    // Pruned entries are gone before the choice.
    registry.entries["r5"].keep_until = clock.now();
    // keep_until equals the clock's time, which already counts as expired, so r4 is next with 20
    // seconds.
    EXPECT_EQ(select_enforcement_lookup_progress(registry, "c1", clock)->run_id, "r4");
    EXPECT_FALSE(registry.entries.contains("r5"));
}

TEST(EnforcementLookupProgress, JsonKeysOnlyWhenSet) {
    EnforcementLookupProgress p;
    p.run_id = "r";
    p.case_file_id = "c";
    p.phase = "preparing";
    p.elapsed_secs = 1;
    p.budget_secs = 2;
    // Comparing the text fixes the order of the keys as well as their presence.
    EXPECT_EQ(core::to_json_text(enforcement_lookup_progress_to_json(p)),
              R"({"runId":"r","caseFileId":"c","phase":"preparing","people":[],"elapsedSecs":1,"budgetSecs":2})");
    p.queued = true;
    p.needs_human = true;
    p.human_deadline_ms = 1700000000000;
    // The first page sets both optional values and the second neither, so both forms appear in one
    // text.
    p.people = {{1, "张三", {{"p1", "失信", "ok", "3 条", 3}, {"p2", "限高", "pending", std::nullopt, std::nullopt}}}};
    p.current = EnforcementLookupCurrent{1, "p2", "captcha"};
    EXPECT_EQ(core::to_json_text(enforcement_lookup_progress_to_json(p)),
              R"({"runId":"r","caseFileId":"c","phase":"preparing","queued":true,"needsHuman":true,)"
              R"("humanDeadlineMs":1700000000000,"people":[{"ordinal":1,"name":"张三","pages":[)"
              R"({"page":"p1","label":"失信","state":"ok","status":"3 条","total":3},)"
              R"({"page":"p2","label":"限高","state":"pending"}]}],"current":{"ordinal":1,"page":"p2","stage":"captcha"},)"
              R"("elapsedSecs":1,"budgetSecs":2})");
}

TEST(EnforcementLookupProgress, TheCommandAnswersNullForACaseWithoutLookups) {
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_enforcement_lookup_progress_command(table);
    ManagedState state;
    const CommandAnswer none = call_command(
        table, state,
        CommandRequest{"read_enforcement_lookup_progress_v5", CommandPayload::json({{"caseFileId", "nothing"}}), {}});
    ASSERT_TRUE(none.ok()) << none.body();
    EXPECT_TRUE(none.json()->is_null());
    {
        // The block releases the mutex before the command runs, because the selection locks the
        // same one and would otherwise block.
        std::lock_guard g(enforcement_lookup_registry().mu);
        enforcement_lookup_registry().entries["run"] = entry("case-x", "run", 7);
    }
    const CommandAnswer some = call_command(
        table, state,
        CommandRequest{"read_enforcement_lookup_progress_v5", CommandPayload::json({{"caseFileId", "case-x"}}), {}});
    EXPECT_EQ((*some.json())["runId"], "run");
}

}  // namespace
}  // namespace qm::enforcement_lookup
