// The reporter's activity writer against the business database: which
// events become writes of the job's activity row and its steps, and how a
// second run of the job carries on from what the first one stored.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "case/case_domain/case_domain_test_support.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "projects/overview_reporter/activity.h"

namespace qm::overview_reporter {
namespace {

using namespace std::chrono_literals;
namespace ar = agent_run;
using Kind = ar::PiRunEvent::Kind;
using What = ar::ActivityItem::What;

ar::PiRunEvent delta(Kind kind, std::string text) {
    ar::PiRunEvent e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

ar::PiRunEvent reasoning(std::string text = "想一想") { return delta(Kind::ReasoningDelta, std::move(text)); }
ar::PiRunEvent output(std::string text = "写报告") { return delta(Kind::TextDelta, std::move(text)); }
ar::PiRunEvent heartbeat() { return delta(Kind::Heartbeat, ""); }

ar::PiRunEvent activity(What what, uint32_t turn = 0) {
    ar::PiRunEvent e;
    e.kind = Kind::Activity;
    e.activity.what = what;
    e.activity.model_turn = turn;
    return e;
}

// An event and the instant the writer's clock reads when it takes it.
struct Timed {
    std::chrono::milliseconds at;
    ar::PiRunEvent event;
};

class ActivityWriterTest : public case_domain::testing::CaseFixture {
protected:
    struct Job {
        std::string id, capability;
    };

    // A job of the case in its analysing phase with its fence open.
    Job running_job() {
        Job j{core::new_uuid_v4(), "cap-" + core::new_uuid_v4()};
        const std::string t = "'2026-03-01T08:00:00+00:00'";
        db::testing::exec_unguarded(
            database(), "analysis_jobs",
            "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
            "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, phase, active_worker_id, "
            "revision, created_at, updated_at, capability_snapshot_id, publication_fence_state) VALUES ('" + j.id +
                "', '" + space + "', 'task-1', 'case_file', '" + case_id + "', 'root-1', 1, 'initial_case_analysis', "
                "'skills-1', '{}', 'running', 'analyzing', 'worker-1', 1, " + t + ", " + t + ", '" + j.capability +
                "', 'open')");
        return j;
    }

    // A running reporter run of `job`, as the run's start leaves it.
    ReporterActivityIdentity running_run(const Job& job) {
        ReporterActivityIdentity id{space, job.id, case_id, core::new_uuid_v4(), core::new_uuid_v4()};
        const std::string t = "'2026-03-01T08:00:00+00:00'";
        db::testing::exec_unguarded(
            database(), "agent_runs",
            "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
            "envelope_json, state, created_at, updated_at) VALUES ('" + id.run_id + "', '" + space + "', '" +
                principal + "', '" + id.session_id + "', '" + job.capability +
                "', '{\"invocation\":{\"kind\":\"material_background\",\"material_job_id\":\"" + job.id +
                "\"}}', 'running', " + t + ", " + t + ")");
        return id;
    }

    // Runs a writer over `events` until it has written what they give.
    void write(const ReporterActivityIdentity& id, const std::vector<Timed>& events, ActivityStart start = {}) {
        // The writer reads its clock once for each event it takes.
        auto times = std::make_shared<std::vector<std::chrono::milliseconds>>();
        for (const auto& e : events) times->push_back(e.at);
        auto next = std::make_shared<size_t>(0);
        auto clock = [times, next] {
            const size_t i = std::min(*next, times->size() - 1);
            ++*next;
            return std::chrono::steady_clock::time_point((*times)[i]);
        };
        auto channel = std::make_shared<ar::RunEventChannel>();
        ReporterActivityWriter writer(std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {}),
                                      id, {}, channel, start, clock);
        for (const auto& e : events) ASSERT_TRUE(channel->send(e.event, core::CancelToken::never()));
        writer.finish();
    }

    // event_sequence/steps/reasoning_chars/output_chars and whether the last
    // write was a refresh or a new phase; "-" when the job has no row.
    std::string recorded(const std::string& job) {
        const std::string of_job = " WHERE analysis_job_id = '" + job + "'";
        if (scalar("SELECT COUNT(*) FROM case_overview_runtime_activity" + of_job) == 0) return "-";
        return text("SELECT event_sequence || '/' || (SELECT COUNT(*) FROM case_overview_runtime_activity_steps" +
                    of_job + ") || '/' || reasoning_chars || '/' || output_chars || '/' || CASE WHEN "
                    "last_heartbeat_at IS NOT NULL AND activity_started_at IS NOT NULL THEN 'refresh' WHEN "
                    "last_heartbeat_at IS NULL AND activity_started_at IS NOT NULL THEN 'phase' ELSE 'broken' END "
                    "FROM case_overview_runtime_activity" + of_job);
    }
};

// Deltas and heartbeats are throttled to one write in 4 seconds; a step is
// written whenever it changes, and it does not hold the next heartbeat back.
TEST_F(ActivityWriterTest, DeltasAndHeartbeatsAreThrottledStepsAreNot) {
    const struct {
        const char* name;
        std::vector<Timed> events;
        std::string recorded;
    } cases[] = {
        {"deltas within 4 s are one write", {{0ms, reasoning()}, {1000ms, reasoning()}, {3999ms, reasoning()}},
         "1/0/3/0/phase"},
        {"the skipped deltas are counted in the next write",
         {{0ms, reasoning()}, {1000ms, reasoning()}, {3999ms, reasoning()}, {4500ms, activity(What::TurnStarted, 1)}},
         "2/1/9/0/phase"},
        {"the same delta 4 s after the last write refreshes", {{0ms, reasoning()}, {4000ms, reasoning()}},
         "2/0/6/0/refresh"},
        {"a changed delta is written at once", {{0ms, reasoning()}, {1000ms, output()}}, "2/0/3/3/phase"},
        {"a heartbeat before any activity writes nothing", {{0ms, heartbeat()}, {5000ms, heartbeat()}}, "-"},
        {"a heartbeat within 4 s of the last write writes nothing", {{0ms, reasoning()}, {3999ms, heartbeat()}},
         "1/0/3/0/phase"},
        {"a heartbeat 4 s after the last write refreshes", {{0ms, reasoning()}, {4000ms, heartbeat()}},
         "2/0/3/0/refresh"},
        {"the next heartbeat counts from the last one",
         {{0ms, reasoning()}, {4000ms, heartbeat()}, {7999ms, heartbeat()}}, "2/0/3/0/refresh"},
        {"a heartbeat does not hold the next delta back",
         {{0ms, reasoning()}, {4000ms, heartbeat()}, {5000ms, reasoning()}}, "3/0/6/0/refresh"},
        {"a step does not hold the heartbeat back",
         {{0ms, activity(What::TurnStarted, 1)}, {1000ms, heartbeat()}, {2000ms, heartbeat()}}, "2/1/0/0/refresh"},
        {"an unchanged step is skipped, a changed one is written",
         {{0ms, activity(What::TurnStarted, 1)}, {1000ms, activity(What::TurnStarted, 1)},
          {2000ms, activity(What::TurnEnded, 1)}},
         "2/2/0/0/phase"},
    };
    for (const auto& c : cases) {
        const Job job = running_job();
        write(running_run(job), c.events);
        EXPECT_EQ(recorded(job.id), c.recorded) << c.name;
    }
}

// A second run of the job starts from what the first one stored: its event
// sequence, its step numbers and its character counts go on growing.
TEST_F(ActivityWriterTest, ASecondRunOfTheJobCarriesOn) {
    const Job job = running_job();
    auto start = load_activity_start(database(), space, job.id);
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->event_sequence + start->step_sequence + start->reasoning_chars + start->output_chars, 0);

    const auto first = running_run(job);
    write(first, {{0ms, activity(What::RunStarted)}, {100ms, reasoning()}, {200ms, activity(What::TurnStarted, 1)}},
          *start);
    exec("UPDATE agent_runs SET state = 'completed' WHERE id = '" + first.run_id + "'");
    start = load_activity_start(database(), space, job.id);
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->event_sequence, 3);
    EXPECT_EQ(start->step_sequence, 2);
    EXPECT_EQ(start->reasoning_chars, 3);
    EXPECT_EQ(start->output_chars, 0);

    const auto second = running_run(job);
    write(second, {{0ms, activity(What::RunStarted)}, {100ms, reasoning("再想")}, {200ms, output()}}, *start);
    EXPECT_EQ(text("SELECT group_concat(sequence || ':' || CASE run_id WHEN '" + first.run_id + "' THEN 'first' WHEN '" +
                   second.run_id + "' THEN 'second' END, ',') FROM (SELECT sequence, run_id FROM "
                   "case_overview_runtime_activity_steps WHERE analysis_job_id = '" + job.id + "' ORDER BY sequence)"),
              "1:first,2:first,3:second");
    EXPECT_EQ(text("SELECT event_sequence || '/' || reasoning_chars || '/' || output_chars || '/' || (run_id = '" +
                   second.run_id + "') FROM case_overview_runtime_activity WHERE analysis_job_id = '" + job.id + "'"),
              "6/5/3/1");
}

}  // namespace
}  // namespace qm::overview_reporter
