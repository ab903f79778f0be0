// The checklist matcher's proposal tool as our runtime process calls it for
// the fake model: its strict schema reaches the model, and each refused
// proposal comes back to the model as the tool's error text.
#include <gtest/gtest.h>

#include <set>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_host/case_run_test_support.h"
#include "agent/agent_host/diligence_match_test_support.h"
#include "agent/agent_store/builtin_agents.h"
#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::agent_host {
namespace {

namespace ar = agent_run;
using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

// Each case drives one whole run: the runtime asks the fake model, the model's scripted answer
// calls the tool, and the refusal goes back in the next request. The arguments are sent as they
// stand, so the tool itself has to catch what the schema forbids.
TEST(DiligenceMatchRun, RefusedProposalsReachTheModelAsToolErrors) {
    struct Case {
        const char* name;
        Json arguments;
        // Part of the text the model must read back. It is looked for as a substring, so wording
        // around it doesn't matter.
        const char* error;
    } cases[] = {
        {"confidence 1.5",
         {{"round_item_id", "item-1"}, {"source_view_id", "view-1"}, {"confidence", 1.5}, {"reason", "写明了"}},
         "参数错误:confidence 必须在 0 到 1 之间"},
        {"a sixth key",
         {{"round_item_id", "item-1"},
          {"source_view_id", "view-1"},
          {"confidence", 0.5},
          {"reason", "写明了"},
          {"disposition", "confirmed"}},
         "参数错误:尽调候选包含未授权字段"},
        {"a pair outside the batch",
         {{"round_item_id", "item-9"}, {"source_view_id", "view-9"}, {"confidence", 0.5}, {"reason", "写明了"}},
         "参数错误:候选不属于冻结 batch/ledger"},
    };
    for (const auto& c : cases) {
        FakeChatCompletions fake;
        // Answers are scripted in the order of the model requests. The second is needed because
        // the runtime asks again once the tool has answered, and that answer ends the run.
        fake.script(FakeAnswer::call("call-1", "propose_diligence_match", c.arguments.dump()));
        fake.script(FakeAnswer::say({"已提出候选。"}));
        auto host = std::make_shared<RunToolHost>();
        // A frozen batch whose one unit this run holds.
        std::map<diligence_projects::MatchUnitKey, diligence_projects::MatchUnit> units;
        // The first two cases name this pair, so they are refused for the confidence or the extra
        // key alone. The third names item-9 and view-9, which the map lacks, so its otherwise
        // valid proposal falls outside the batch.
        units[{"item-1", "view-1"}] = {"ledger-1", "link-1", 1, 0};
        host->tools.push_back(std::make_unique<diligence_projects::DiligenceMatchProposalTool>(
            db::testing::shared_business_database(), "space", "principal", "case-1", "batch-1", "deepseek/deepseek-chat",
            std::move(units)));
        host->context.case_id = "case-1";
        auto events = std::make_shared<ar::RunEventChannel>();
        ar::RunController controller;
        auto request = testing::fake_model_case_run_request(QM_RUNTIME_EXE, fake.base_url(), host, events, controller,
                                                            [](const auto&) {}, R"({"task":"match"})");
        request.allow_empty_reply = true;
        auto outcome = ar::drive_pi_sidecar_run(std::move(request));
        // A refused proposal fails the tool call but not the run: the outcome must hold a value
        // while its one tool result reports no success. ASSERT leaves the whole test, so later
        // cases don't run after a failure here.
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
        ASSERT_EQ(outcome->tool_results.size(), 1u) << c.name;
        EXPECT_FALSE(outcome->tool_results[0].success) << c.name;

        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        // The first request is the one that shows which tool definition reached the model, before
        // any call was made.
        const auto& parameters = requests[0].body["tools"][0]["function"]["parameters"];
        EXPECT_EQ(parameters["additionalProperties"], false) << c.name;
        // JSON arrays compare element by element, so this pins the order of the four keys as well
        // as their names.
        EXPECT_EQ(parameters["required"], Json::array({"round_item_id", "source_view_id", "confidence", "reason"}))
            << c.name;
        std::string seen;
        // The content may be a plain string or a structured value, and dumping the latter makes
        // both searchable. The loop keeps the last tool message, which is the only one expected,
        // since each run makes a single call.
        for (const auto& m : requests[1].body["messages"])
            if (m.value("role", "") == "tool") seen = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        EXPECT_NE(seen.find(c.error), std::string::npos) << c.name << ": " << seen;
    }
}

using testing::FakeModelMatcher;

// The batch tests share this setup: start_and_claim writes the rows a match needs, leaves the new
// batch's id in `batch` for the ledger queries, and returns the claimed job that the test hands to
// run_diligence_checklist_match.
class DiligenceMatchBatchRun : public materials::testing::SourceViewFixture {
protected:
    // `items` round items of group finance_tax and `cards` cards of it (each
    // item is paired with at most 8), the index round ended, a match
    // started and its job claimed; answers the job.
    analysis_jobs::AnalysisJob start_and_claim(int cards = 2, int items = 1) {
        exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
             "WHERE id = '" + case_id + "'");
        const std::string round = core::new_uuid_v4();
        exec("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, created_at, updated_at) "
             "VALUES ('" + round + "', '" + space + "', '" + case_id + "', 1, 'initial', 'sent', '" + kT + "', '" +
             kT + "')");
        // Each pass writes a checklist item and the round item that asks for it. The round item's
        // id is not kept, so tests read it back from the ledger. The group is the same finance_tax
        // that the cards below carry as their material type, which is what pairs them.
        for (int n = 0; n < items; ++n) {
            const std::string item = core::new_uuid_v4(), title = n == 0 ? "审计报告" : "审计报告" + std::to_string(n);
            exec("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, group_key, title, "
                 "requirement, source, sort_order, created_at, updated_at) VALUES ('" + item + "', '" + space +
                 "', '" + case_id + "', 'finance_tax', 'finance_tax', '" + title + "', '近三年审计报告', 'custom', " +
                 std::to_string(n) + ", '" + kT + "', '" + kT + "');"
                 "INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, requested_text, "
                 "created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + case_id +
                 "', '" + round + "', '" + item + "', '" + title + "', '" + kT + "', '" + kT + "')");
        }
        // Up to 8 cards, the ledger gets items times cards units: the defaults give 1 x 2 = 2, and
        // 13 items with 5 cards give 65.
        for (int i = 0; i < cards; ++i) {
            const std::string name = "审计报告" + std::to_string(i) + ".pdf";
            Material m = add_material(name, name);
            const auto on_disk = files.path() / name;
            EXPECT_TRUE(core::atomic_replace_file(on_disk, name));
            activate_read_direct_view(files.path() / "views", m, on_disk, "审计报告 " + name);
            // The view's id and revision are copied from its source_views row, so the view has to
            // be activated first. With no such row the SELECT would yield nothing and the card
            // would be missing without an SQL error.
            exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
                 "source_view_revision, summary, material_type, status, created_at, updated_at) SELECT '" +
                 core::new_uuid_v4() + "', '" + space + "', '" + case_id + "', '" + m.link_id + "', id, revision, "
                 "'审计报告 " + name + "', 'finance_tax', 'ok', '" + kT + "', '" + kT + "' FROM source_views WHERE "
                 "document_link_id = '" + m.link_id + "'");
        }
        // The index job is written as already over, with a terminal time. Its state is partial,
        // and the match is still expected to start from it.
        db::testing::exec_unguarded(
            database(), "analysis_jobs",
            "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
            "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
            "terminal_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'task', 'case_file', '" + case_id +
                "', '" + root_id + "', 1, 'diligence_material_index_v1', 'skills', '[]', 'partial', '" + kT + "', '" +
                kT + "', '" + kT + "')");
        // The callback supplies the model that the match is started with. Its provider and model
        // id are the same as those in the checkpoint written below.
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
        EXPECT_TRUE(started);
        batch = started->batch_id;
        auto conn = database().acquire();
        auto job = analysis_jobs::load_analysis_job(conn->get(), started->job_id, space);
        // The claim is made against the revision just loaded, and the claimed job it gives back,
        // not the loaded one, is used from here on.
        auto claimed = analysis_jobs::claim_analysis_job(pool(), started->job_id, space, job->revision,
                                                         "worker:diligence-checklist-match:v1",
                                                         analysis_jobs::AnalysisPhase::observing);
        EXPECT_TRUE(claimed);
        // The snapshot id is read from the job's own row, so the checkpoint names the snapshot the
        // job was started with.
        const std::string snapshot =
            text("SELECT capability_snapshot_id FROM analysis_jobs WHERE id = '" + started->job_id + "'");
        // The checkpoint is committed before the job is returned, so the match run that follows
        // finds it in the database.
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(analysis_jobs::write_analysis_checkpoint(
            txn->conn(), *claimed, {snapshot, "deepseek", "deepseek-chat", std::nullopt, std::nullopt}));
        EXPECT_TRUE(txn->commit());
        return *claimed;
    }
    // Holds the material files and, under views, their source views. It belongs to the fixture
    // object, so it stays the same directory when a test calls SetUp again, and a later case
    // replaces files of the same name.
    qm::testing::TempDir files;
    std::string batch;
};

// The batch holds two units and the model proposes only the first, so each case shows how a
// proposed unit and an untouched one end side by side.
TEST_F(DiligenceMatchBatchRun, ProposalsMadeInOurRuntimeBecomeCandidates) {
    struct Case {
        const char* name;
        double confidence;
        // How the whole batch ends, as text, followed by what its two units hold in sorted order.
        const char* end;
        const char* units;
    } cases[] = {
        {"a proposal, then a run that ends without any answer text", 0.8, "succeeded", "candidate,no_candidate"},
        {"confidence 1.5", 1.5, "partial", "invalid_proposal,no_candidate"},
    };
    for (const auto& c : cases) {
        // gtest has already called SetUp once before the body. Calling it here as well puts it
        // ahead of each case, whose rows start_and_claim then writes anew.
        SetUp();
        const auto job = start_and_claim();
        // Takes one of the two ledger units as "round_item_id source_view_id". The round item id
        // is a UUID and has no blank, so the first blank is the separator.
        const std::string unit = text("SELECT round_item_id || ' ' || source_view_id FROM diligence_match_ledger "
                                      "WHERE batch_id = '" + batch + "' ORDER BY id LIMIT 1");
        const auto blank = unit.find(' ');
        FakeChatCompletions fake;
        fake.script(FakeAnswer::call("call-1", "propose_diligence_match",
                                     Json{{"round_item_id", unit.substr(0, blank)},
                                          {"source_view_id", unit.substr(blank + 1)},
                                          {"confidence", c.confidence},
                                          {"reason", "摘要写明了审计意见"}}
                                         .dump()));
        // The run's final answer is empty, and a run that ends this way must still count: the
        // valid proposal ends as succeeded.
        fake.script(FakeAnswer::say({""}));
        FakeModelMatcher matcher(QM_RUNTIME_EXE, fake.base_url());
        auto ended = diligence_projects::run_diligence_checklist_match(database(), job, std::nullopt, matcher);
        ASSERT_TRUE(ended) << c.name << ": " << ended.error();
        EXPECT_EQ(analysis_jobs::to_text(*ended), c.end) << c.name;
        // Both units are of one group and fit in one chunk, so a single run covers them.
        EXPECT_EQ(matcher.runs.load(), 1) << c.name;
        // Gives a unit's outcome, or its reason code where it has no outcome. A confidence of 0.8
        // makes the proposed unit a candidate, while 1.5 leaves invalid_proposal; the other unit
        // reads no_candidate both times. Sorting by the value keeps the joined text independent of
        // ledger order.
        EXPECT_EQ(text("SELECT group_concat(v, ',') FROM (SELECT COALESCE(outcome, reason_code) AS v FROM "
                       "diligence_match_ledger WHERE batch_id = '" + batch + "' ORDER BY v)"),
                  c.units)
            << c.name;
        // The task the model read names both units.
        const auto requests = fake.requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        EXPECT_NE(requests[0].body.dump().find("eligible_matches"), std::string::npos) << c.name;
    }
}

// The units of one group beyond a chunk's 64 go to a run of their own: 65
// units make a run of 64 and a run of 1, each its own process and request.
TEST_F(DiligenceMatchBatchRun, SixtyFiveUnitsOfOneGroupRunAsSixtyFourAndOne) {
    const auto job = start_and_claim(5, 13);
    // Checked before the run, because the split into 64 and 1 means something only if the setup
    // really made 13 x 5 = 65 units.
    ASSERT_EQ(text("SELECT COUNT(*) FROM diligence_match_ledger WHERE batch_id = '" + batch + "'"), "65");
    FakeChatCompletions fake;
    // One handler answers every request with an empty reply, so no unit is proposed however many
    // runs there are.
    fake.respond_with([](const nlohmann::json&) { return FakeAnswer::say({""}); });
    FakeModelMatcher matcher(QM_RUNTIME_EXE, fake.base_url());
    auto ended = diligence_projects::run_diligence_checklist_match(database(), job, std::nullopt, matcher);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(analysis_jobs::to_text(*ended), "succeeded");
    EXPECT_EQ(matcher.runs.load(), 2);
    // What each request put before the model.
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::size_t> sizes;
    std::set<std::string> seen;
    for (const auto& r : requests) {
        for (const auto& m : r.body["messages"]) {
            if (m.value("role", "") != "user") continue;
            // Parsing without exceptions gives a discarded value for text that isn't JSON. That is
            // no object, so user messages other than the task are skipped by the next check.
            const auto task = Json::parse(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump(),
                                          nullptr, false);
            if (!task.is_object() || !task.contains("eligible_matches")) continue;
            sizes.push_back(task["eligible_matches"].size());
            for (const auto& u : task["eligible_matches"])
                seen.insert(u["round_item_id"].get<std::string>() + " " + u["source_view_id"].get<std::string>());
        }
    }
    // The order counts: the full chunk runs first and the remainder second. Two entries also mean
    // that each of the two requests carried one task.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 1}));
    // The sizes add up to 65, so 65 distinct pairs leave no room for a unit given to both runs;
    // one repeat would make this 64.
    EXPECT_EQ(seen.size(), 65u);  // every unit once
    // A single group holding all 65 units shows that none ended in another state or with another
    // outcome.
    EXPECT_EQ(text("SELECT state || ':' || outcome || ':' || COUNT(*) FROM diligence_match_ledger WHERE batch_id = '" +
                   batch + "' GROUP BY state, outcome"),
              "succeeded:no_candidate:65");
    EXPECT_EQ(text("SELECT state FROM diligence_match_batches WHERE id = '" + batch + "'"), "succeeded");
}

// A pair the run already proposed cannot settle its unit again: the model
// reads the refusal, the first candidate stands and the batch ends partial.
TEST_F(DiligenceMatchBatchRun, TheSamePairProposedTwiceIsRefusedTheSecondTime) {
    const auto job = start_and_claim();
    const std::string unit = text("SELECT round_item_id || ' ' || source_view_id FROM diligence_match_ledger "
                                  "WHERE batch_id = '" + batch + "' ORDER BY id LIMIT 1");
    const auto blank = unit.find(' ');
    // The two proposals differ only in confidence, so the stored value tells which of them was
    // kept.
    const auto proposal = [&](double confidence) {
        return Json{{"round_item_id", unit.substr(0, blank)},
                    {"source_view_id", unit.substr(blank + 1)},
                    {"confidence", confidence},
                    {"reason", "摘要写明了审计意见"}}
            .dump();
    };
    FakeChatCompletions fake;
    fake.script(FakeAnswer::call("call-1", "propose_diligence_match", proposal(0.8)));
    fake.script(FakeAnswer::call("call-2", "propose_diligence_match", proposal(0.5)));
    fake.script(FakeAnswer::say({""}));
    FakeModelMatcher matcher(QM_RUNTIME_EXE, fake.base_url());
    auto ended = diligence_projects::run_diligence_checklist_match(database(), job, std::nullopt, matcher);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(analysis_jobs::to_text(*ended), "partial");

    const auto requests = fake.requests();
    // One request for each scripted answer: the opening one, then one after each tool result. The
    // last carries the conversation so far, so both tool answers can be read from it in call
    // order.
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> tool_answers;
    for (const auto& m : requests[2].body["messages"])
        if (m.value("role", "") == "tool")
            tool_answers.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
    ASSERT_EQ(tool_answers.size(), 2u);
    // The first answer must not mention the revision, which shows that the refusal comes from the
    // repeat and not from the pair itself.
    EXPECT_EQ(tool_answers[0].find("ledger revision"), std::string::npos) << tool_answers[0];
    EXPECT_NE(tool_answers[1].find("尽调匹配 ledger revision 已变化"), std::string::npos) << tool_answers[1];
    // The first proposal's candidate, unchanged by the second.
    EXPECT_EQ(text("SELECT confidence || '|' || revision FROM diligence_item_material_match WHERE case_id = '" +
                   case_id + "'"),
              "0.8|1");
    // The proposed unit keeps its candidate. The refused repeat shows on the other unit, which was
    // never proposed: it ends retryable_failed with unscoped_invalid_proposal, where a run without
    // a refusal leaves no_candidate. Sorting puts retryable_failed before succeeded.
    EXPECT_EQ(text("SELECT group_concat(v, ',') FROM (SELECT state || ':' || COALESCE(outcome, reason_code) AS v FROM "
                   "diligence_match_ledger WHERE batch_id = '" + batch + "' ORDER BY v)"),
              "retryable_failed:unscoped_invalid_proposal,succeeded:candidate");
    // The stored batch state must agree with the end that the run returned.
    EXPECT_EQ(text("SELECT state FROM diligence_match_batches WHERE id = '" + batch + "'"), "partial");
}

}  // namespace
}  // namespace qm::agent_host
