// The AI match of a checklist round: a frozen batch of 272 units (34 round
// items in 11 groups, 8 cards each), run as the worker runs it (the batch
// to running, the units grouped and cut into chunks, one run of the matcher
// agent in our runtime process per chunk with the proposal tool, the first
// chunk's process started before the batch's work is read, the processes
// of the next chunks started while a chunk runs and a settled
// chunk's process ended while the next one starts, as the program does it,
// the finalisation settling every unit, the batch and the job in one
// transaction), against a bare driver that POSTs the same chat requests to
// the same fake over HTTP and writes the same ledger and batch rows with
// bare SQLite in one transaction. The fake answers at once and the same way
// for both (no proposal: every unit ends without a candidate). Interleaved
// rounds after one warm-up of each; figures are medians.
// Goal: the run at most 3x the bare driver. One runtime process per chunk is
// the difference; the per-chunk start (from the launch to the request at the
// fake) is reported beside it.
// A fair line beside it does what the bare driver leaves out of the required
// work: each chunk's request on a connection of its own (each chunk's
// process opens one), and the finalisation's own rows (the job to its end
// state and its checkpoint) in the same transaction.
// Usage: qm_diligence_match_run_ratio   (QM_BENCH_ROUNDS rounds, default 5).
// It runs on the test main for its private database; it is a benchmark
// program, not one of the tests.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_host/case_run_test_support.h"
#include "agent/agent_store/builtin_agents.h"
#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "bare_sqlite.h"
#include "bench_support.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm {
namespace {

namespace ar = agent_run;
using qm::testing::FakeAnswer;
using qm::testing::FakeChatCompletions;

// The checklist's eleven groups, each a material type.
constexpr const char* kGroupKeys[] = {"corp_basic", "assets",   "finance_tax",   "material_contracts",
                                      "ip",         "litigation", "employees",   "subsidies",
                                      "related_party", "compliance", "ehs"};
constexpr int kGroups = 11;
constexpr int kCardsPerGroup = 8;

// Each chunk's run in our runtime process, as the program launches it (the
// next chunks' processes started ahead, a settled chunk's ended meanwhile)
// but on the fake's address; keeps when each launch began.
struct TimedMatcher final : diligence_projects::DiligenceMatchAgentPort {
    FakeChatCompletions& fake;
    std::vector<std::chrono::steady_clock::time_point> launched, returned;
    agent_host::SuccessiveRunStarts starts;
    explicit TimedMatcher(FakeChatCompletions& f) : fake(f) {}
    void runs_ended() override { starts.end(); }
    void runs_starting(const diligence_projects::FrozenMatchRuntime&) override {
        ar::RunController controller;
        const auto r = agent_host::testing::fake_model_case_run_request(
            QM_RUNTIME_EXE, fake.base_url(), std::make_shared<agent_host::RunToolHost>(),
            std::make_shared<ar::RunEventChannel>(), controller, [](const auto&) {});
        starts.start_first(r.starter, ar::with_proxy_environment(r.launch, r.proxy_environment));
    }
    std::expected<void, std::string> check_runtime(const diligence_projects::FrozenMatchRuntime&) override { return {}; }
    std::expected<bool, std::string> launch(diligence_projects::MatchGroupLaunch launch) override {
        launched.push_back(std::chrono::steady_clock::now());
        auto host = std::make_shared<agent_host::RunToolHost>();
        host->tools = std::move(launch.tools);
        host->context.case_id = launch.case_id;
        auto events = std::make_shared<ar::RunEventChannel>();
        ar::RunController controller;
        auto request = agent_host::testing::fake_model_case_run_request(
            QM_RUNTIME_EXE, fake.base_url(), host, events, controller, [](const auto&) {}, launch.task_json);
        request.system_prompt = agent_store::find_builtin_agent(diligence_projects::kMatcherAgent)->system_prompt;
        request.allow_empty_reply = true;
        if (launch.frozen.max_output_tokens > 0)
            request.max_output_tokens = static_cast<std::uint32_t>(launch.frozen.max_output_tokens);
        starts.equip(request, launch.runs_following);
        auto outcome = ar::drive_pi_sidecar_run(std::move(request));
        returned.push_back(std::chrono::steady_clock::now());
        if (!outcome) return std::unexpected(outcome.error().text());
        return std::any_of(outcome->tool_results.begin(), outcome->tool_results.end(),
                           [](const ar::RunToolResult& r) { return !r.success; });
    }
};

class DiligenceMatchRunRatio : public materials::testing::SourceViewFixture {
protected:
    // 34 round items in 11 groups (three each, four in the last) and 8 cards
    // of each group's type, the index round ended.
    void seed() {
        exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
             "WHERE id = '" + case_id + "'");
        round = core::new_uuid_v4();
        exec("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, created_at, updated_at) "
             "VALUES ('" + round + "', '" + space + "', '" + case_id + "', 1, 'initial', 'sent', '" + kT + "', '" +
             kT + "')");
        int order = 0;
        for (int g = 0; g < kGroups; ++g) {
            const std::string group = kGroupKeys[g];
            for (int i = 0; i < (g == kGroups - 1 ? 4 : 3); ++i) {
                const std::string item = core::new_uuid_v4();
                const std::string title = fmt::format("第{}组材料{}", g, i);
                exec("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, group_key, title, "
                     "requirement, source, sort_order, created_at, updated_at) VALUES ('" + item + "', '" + space +
                     "', '" + case_id + "', '" + group + "', '" + group + "', '" + title + "', '" + title +
                     "的原件与说明', 'custom', " + std::to_string(order++) + ", '" + kT + "', '" + kT + "');"
                     "INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, requested_text, "
                     "created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + case_id +
                     "', '" + round + "', '" + item + "', '" + title + "', '" + kT + "', '" + kT + "')");
            }
            for (int c = 0; c < kCardsPerGroup; ++c) {
                const std::string name = fmt::format("{}_{}.pdf", group, c);
                Material m = add_material(name, name);
                const auto on_disk = files.path() / name;
                if (!core::atomic_replace_file(on_disk, name)) bench::die("cannot write " + name);
                const std::string summary = fmt::format("第{}组材料的文件 {}，载明日期、金额与签署方", g, name);
                activate_read_direct_view(files.path() / "views", m, on_disk, summary);
                exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, "
                     "source_view_id, source_view_revision, summary, material_type, status, created_at, updated_at) "
                     "SELECT '" + core::new_uuid_v4() + "', '" + space + "', '" + case_id + "', '" + m.link_id +
                     "', id, revision, '" + summary + "', '" + group + "', 'ok', '" + kT + "', '" + kT +
                     "' FROM source_views WHERE document_link_id = '" + m.link_id + "'");
            }
        }
        db::testing::exec_unguarded(
            database(), "analysis_jobs",
            "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
            "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
            "terminal_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'task', 'case_file', '" + case_id +
                "', '" + root_id + "', 1, 'diligence_material_index_v1', 'skills', '[]', 'partial', '" + kT + "', '" +
                kT + "', '" + kT + "')");
    }

    // A new frozen batch of the round; with `claim`, its job claimed as the
    // worker claims it.
    std::pair<std::string, std::optional<analysis_jobs::AnalysisJob>> start(bool claim) {
        auto started = diligence_projects::start_diligence_checklist_match(
            database(), space, principal, {case_id, round, 1}, [] {
                analysis_jobs::FrozenPiCatalogModel model;
                model.provider_id = "deepseek";
                model.model_id = "deepseek-chat";
                model.supports_tool_calls = true;
                model.supports_strict_tool_sampling = true;
                model.context_window_tokens = 64000;
                model.max_tokens = 8192;
                model.catalog_revision = "catalog-r1";
                return model;
            });
        if (!started) bench::die("the match did not start");
        if (started->ledger_count != kGroups * 3 * kCardsPerGroup + kCardsPerGroup)
            bench::die(fmt::format("the batch holds {} units", started->ledger_count));
        if (!claim) return {started->batch_id, std::nullopt};
        auto conn = database().acquire();
        auto job = analysis_jobs::load_analysis_job(conn->get(), started->job_id, space);
        if (!job) bench::die("no job");
        auto claimed = analysis_jobs::claim_analysis_job(pool(), started->job_id, space, job->revision,
                                                         "worker:diligence-checklist-match:v1",
                                                         analysis_jobs::AnalysisPhase::observing);
        if (!claimed) bench::die("the job was not claimed");
        const std::string snapshot =
            text("SELECT capability_snapshot_id FROM analysis_jobs WHERE id = '" + started->job_id + "'");
        auto txn = db::begin_immediate_transaction(database());
        if (!txn || !analysis_jobs::write_analysis_checkpoint(
                        txn->conn(), *claimed, {snapshot, "deepseek", "deepseek-chat", std::nullopt, std::nullopt}) ||
            !txn->commit())
            bench::die("no checkpoint");
        return {started->batch_id, *claimed};
    }

    qm::testing::TempDir files;
    std::string round;
};

TEST_F(DiligenceMatchRunRatio, Run) {
    seed();
    FakeChatCompletions fake;
    fake.respond_with([](const nlohmann::json&) { return FakeAnswer::say({""}); });
    const std::string db_file = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (db_file.empty()) bench::die("no database file");

    std::vector<std::string> bodies;  // the chat requests of one run, in order
    std::vector<double> starts;       // per chunk: launch to the request at the fake
    std::vector<double> ends;         // per chunk: the request at the fake to the run's end
    std::size_t chunks = 0;

    auto ours = [&] {
        auto [batch, job] = start(true);
        TimedMatcher matcher(fake);
        const std::size_t before = fake.requests().size();
        const auto t0 = std::chrono::steady_clock::now();
        auto ended = diligence_projects::run_diligence_checklist_match(database(), *job, std::nullopt, matcher);
        const double ms = bench::ms_since(t0);
        if (!ended || analysis_jobs::to_text(*ended) != "succeeded")
            bench::die("the run did not succeed: " + (ended ? std::string(analysis_jobs::to_text(*ended)) : ended.error()));
        const auto requests = fake.requests();
        if (requests.size() - before != matcher.launched.size()) bench::die("one request per chunk expected");
        chunks = matcher.launched.size();
        bodies.clear();
        for (std::size_t i = 0; i < chunks; ++i) {
            const auto& r = requests[before + i];
            bodies.push_back(r.body.dump());
            starts.push_back(std::chrono::duration<double, std::milli>(r.received_at - matcher.launched[i]).count());
            ends.push_back(std::chrono::duration<double, std::milli>(matcher.returned[i] - r.received_at).count());
        }
        return ms;
    };

    // The same requests, and the same rows: the batch to running, then every
    // unit settled without a candidate and the batch ended, in one immediate
    // transaction, as the finalisation writes them. `fair` adds a connection
    // per request and the job's end and checkpoint in that transaction.
    auto bare_run = [&](bool fair) {
        auto [batch, job] = start(fair);
        std::vector<std::string> units;
        {
            auto conn = database().acquire();
            auto st = conn.value()->prepare_uncached("SELECT id FROM diligence_match_ledger WHERE batch_id = '" +
                                                     batch + "' ORDER BY id");
            while (true) {
                auto step = st->step();
                if (!step || !*step) break;
                units.push_back(st->column_text(0));
            }
        }
        bench::BareSqlite sql(db_file);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string now = kT;
        sql.run("UPDATE diligence_match_batches SET state = 'running', updated_at = ? WHERE id = ?", {now, batch});
        std::optional<httplib::Client> kept;
        if (!fair) kept.emplace("127.0.0.1", fake.port());
        for (const auto& body : bodies) {
            std::optional<httplib::Client> own;
            httplib::Client& client = fair ? own.emplace("127.0.0.1", fake.port()) : *kept;
            auto answer = client.Post("/v1/chat/completions", body, "application/json");
            if (!answer || answer->status != 200 || answer->body.find("[DONE]") == std::string::npos)
                bench::die("the bare request failed");
        }
        sql.exec("BEGIN IMMEDIATE");
        for (const auto& id : units)
            sql.run("UPDATE diligence_match_ledger SET state = 'succeeded', outcome = 'no_candidate', match_id = NULL, "
                    "reason_code = NULL, last_error = NULL, revision = revision + 1, updated_at = ? WHERE id = ? AND "
                    "state IN ('pending', 'running')",
                    {now, id});
        sql.run("UPDATE diligence_match_batches SET state = 'succeeded', updated_at = ? WHERE id = ?", {now, batch});
        if (fair) {
            sql.run("UPDATE analysis_jobs SET state = 'succeeded', phase = NULL, active_worker_id = NULL, revision = "
                    "revision + 1, updated_at = ?, terminal_at = ?, publication_fence_state = 'closed', "
                    "publication_fence_revision = publication_fence_revision + 1 WHERE id = ? AND state = 'running'",
                    {now, now, job->id});
            sql.run("INSERT INTO analysis_checkpoints (id, data_space_id, analysis_job_id, job_revision, sequence, "
                    "skill_set_snapshot_id, skill_revisions_json, current_unit_ref, completed_unit_refs_json, "
                    "failed_unit_refs_json, retry_unit_refs_json, pending_confirmation_refs_json, "
                    "capability_snapshot_id, source_revision_refs_json, provider_id, model_id, credential_handle, "
                    "credential_revision, created_at) SELECT ?, c.data_space_id, c.analysis_job_id, j.revision, "
                    "c.sequence + 1, c.skill_set_snapshot_id, c.skill_revisions_json, c.current_unit_ref, "
                    "c.completed_unit_refs_json, c.failed_unit_refs_json, c.retry_unit_refs_json, "
                    "c.pending_confirmation_refs_json, c.capability_snapshot_id, c.source_revision_refs_json, "
                    "c.provider_id, c.model_id, c.credential_handle, c.credential_revision, ? FROM "
                    "analysis_checkpoints c JOIN analysis_jobs j ON j.id = c.analysis_job_id WHERE "
                    "c.analysis_job_id = ? ORDER BY c.sequence DESC LIMIT 1",
                    {core::new_uuid_v4(), now, job->id});
        }
        sql.exec("COMMIT");
        const double ms = bench::ms_since(t0);
        if (fair && text("SELECT state FROM analysis_jobs WHERE id = '" + job->id + "'") != "succeeded")
            bench::die("the fair line did not end the job");
        return ms;
    };
    auto bare = [&] { return bare_run(false); };
    auto fair = [&] { return bare_run(true); };

    const char* env = std::getenv("QM_BENCH_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 5;
    ours();  // the warm-up records the requests the bare driver sends
    bare();
    fair();
    starts.clear();
    ends.clear();
    // Each round runs the three in another order.
    std::vector<double> ours_ms, bare_ms, fair_ms;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 3; ++i) {
            switch ((r + i) % 3) {
                case 0: ours_ms.push_back(ours()); break;
                case 1: bare_ms.push_back(bare()); break;
                default: fair_ms.push_back(fair()); break;
            }
        }
    }
    const double o = bench::median(ours_ms), b = bench::median(bare_ms), f = bench::median(fair_ms);
    std::printf("diligence match run, 272 units in %zu chunks, %d rounds: ours %.1f ms, bare %.1f ms, ratio %.2fx "
                "(goal <= 3x); fair line (a connection per request, the job's end and checkpoint) %.1f ms, ratio "
                "%.2fx; per chunk: start %.1f ms (launch to the request at the fake), end %.1f ms (the request "
                "to the run's end), medians over %zu launches\n",
                chunks, rounds, o, b, o / b, f, o / f, bench::median(starts), bench::median(ends), starts.size());
}

}  // namespace
}  // namespace qm
