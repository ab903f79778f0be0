/*
 * Runs the whole learning path against a copied business database and a fake chat server: saved
 * documents queue a job, a learner claims it, asks the model, checks the answer and settles the
 * result on the profile. The tests cover the ways this can go differently, such as a locked
 * dimension, a profile cleared in mid-run, a killed process, a bad answer or no credential.
 * Further tests check user edits, the strict reading of answers, the filter for case facts and the
 * commands. Learners share no state in memory, so what one leaves for the next is in the database.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "workspace/assistant_style_profile/commands.h"
#include "workspace/assistant_style_profile/learner.h"
#include "workspace/assistant_style_profile/learning_run.h"
#include "workspace/assistant_style_profile/learning_trigger.h"
#include "workspace/assistant_style_profile/style_profile.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "foundation/settings/v5_settings.h"

namespace qm::assistant_style_profile {
namespace {

using qm::testing::FakeAnswer;
constexpr const char* kT = "2026-01-01T00:00:00+00:00";
// Set only for the re-executed child of the kill test. Its value is the app root whose database
// the child opens.
constexpr const char* kKillRootEnv = "QM_STYLE_LEARNER_KILL_ROOT";

std::string q(const std::string& s) { return "'" + s + "'"; }

// The learning model of the tests: always ready, and the requests go to the
// fake without a key.
StyleLearningModel fake_model() {
    StyleLearningModel m;
    // Skips the check for a credential, so a claimed job goes on to the model call.
    m.ready = [](const llm_gateway::LlmProviderProfile&) { return true; };
    m.complete = [](const llm_gateway::ChatCompletionRequest& request) {
        // The request arrives as const, so it is copied before the credential is removed.
        auto r = request;
        r.profile.credential.reset();
        llm_gateway::GatewayCallOptions options;
        // Retry pauses return at once, so a test that meets retries does not wait for them.
        options.sleep = [](std::chrono::milliseconds) {};
        return llm_gateway::complete_chat_via_gateway(r, options);
    };
    return m;
}

// In the child: a learner that claims the queued job and dies while the
// model would be asked.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs during static initialisation, before main, so the child never gets as far as its
    // own tests. In the ordinary test process the variable is unset and the function returns
    // straight away.
    const char* root = std::getenv(kKillRootEnv);
    if (!root) return false;
    const auto paths = base::build_v5_paths(root, base::AppVariant::Stable);
    auto database = db::testing::open_test_pool(paths.database_path);
    // The exit codes tell the failures apart in the parent's message: 3 for a database that does
    // not open, 4 or 5 for a cycle that returned without the kill, and 6 for a failed exec.
    if (!database) std::_Exit(3);
    StyleLearningModel model;
    // The learner asks for readiness after it has claimed the job, so dying here leaves the row in
    // the running state. SIGKILL cannot be caught, so no destructor or handler gets to tidy up.
    model.ready = [](const llm_gateway::LlmProviderProfile&) -> bool {
        ::raise(SIGKILL);
        return false;
    };
    StyleProfileLearner learner(*database, paths, model);
    auto cycle = learner.run_cycle();
    std::_Exit(cycle ? 4 : 5);
}();

std::string answer(const std::string& detail_statement, const std::string& tone_statement = "语气克制，少用强烈措辞。") {
    // An empty statement becomes JSON null. The text is not escaped, so statements passed in must
    // not hold quotes or backslashes.
    auto st = [](const std::string& s) { return s.empty() ? std::string("null") : "\"" + s + "\""; };
    // Covers the combinations an answer may hold: value with statement, a value alone (structure)
    // and neither (analysis_path). Only dimensions with a statement can change the wording in the
    // profile.
    return "{\"dimensions\":[{\"dimension\":\"detail\",\"value\":\"concise\",\"statement\":" + st(detail_statement) +
           "},{\"dimension\":\"conclusion_position\",\"value\":\"conclusion_first\",\"statement\":\"先写结论再展开理由。\"},"
           "{\"dimension\":\"analysis_path\",\"value\":null,\"statement\":null},"
           "{\"dimension\":\"structure\",\"value\":\"bullets\",\"statement\":null},"
           "{\"dimension\":\"tone\",\"value\":\"restrained\",\"statement\":" + st(tone_statement) + "}]}";
}

// Gives each test its own directory, settings and database copy. The database is declared after
// the directory it lives in, so it is destroyed first.
class StyleLearningTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths = db::testing::fresh_layout(dir);
        ASSERT_TRUE(base::ensure_v5_directories(paths));
        auto v5 = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(v5);
        // Points the model service at the fake server and saves that in the settings under
        // `paths`, the same paths the learners are built with.
        v5->service_endpoints.emplace().deepseek_base_url = fake.base_url();
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened) << opened.error().text();
        database.emplace(std::move(*opened));
        space = core::new_uuid_v4();
        workspace = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + q(kT) + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ");" +
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, revision, created_at, "
             "updated_at) VALUES (" + q(workspace) + ", " + q(space) + ", 'standalone', '工作台', 1, " + q(kT) + ", " +
             q(kT) + ")");
    }
    void exec(const std::string& sql) { db::testing::exec_on(*database, sql); }
    db::Pool& pool() { return database->pool(); }
    std::string text(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_text(0) : std::string();
    }
    // A saved document (one version, or `from_runs` versions from AI runs).
    std::string save_document(int from_runs = 0) {
        const std::string id = core::new_uuid_v4();
        // With from_runs = 0 there is one version without a run. With from_runs = 3 there are
        // three versions, and all of them count as AI outputs.
        const int versions = std::max(1, from_runs);
        // The id is part of the body, so no two documents share a body hash.
        exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, current_body, "
             "revision, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", '文稿', " +
             std::to_string(versions) + ", " + q("正文" + id) + ", " + std::to_string(versions + 1) + ", " + q(kT) + ", " +
             q(kT) + ")");
        // Versions carry the current time while the document row keeps the fixed kT. Evidence is
        // selected by the time of the version, so it is this stamp that decides whether a document
        // counts.
        for (int v = 1; v <= versions; ++v)
            exec("INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, "
                 "source_run_id, created_at) VALUES (" + q(id) + ", " + std::to_string(v) + ", " + q("正文" + id) + ", " +
                 q(principal) + ", " + (from_runs ? q("run-" + std::to_string(v)) : std::string("NULL")) + ", " +
                 q(core::now_rfc3339()) + ")");
        // Every save is followed by an evaluation, so a loop of twelve saves evaluates twelve
        // times and queues the job on the last one.
        auto evaluated = trigger_style_learning(pool(), space, StyleLearningTrigger::saved_documents);
        EXPECT_TRUE(evaluated) << evaluated.error();
        return id;
    }
    std::string job() {
        return text("SELECT COALESCE((SELECT state || '|' || COALESCE(error_code, '-') || '|' || recovery_count FROM "
                    "assistant_style_profile_jobs WHERE data_space_id = " + q(space) + "), 'none')");
    }
    // The rows are put in rowid order in the inner query, which gives the order detail,
    // conclusion_position, analysis_path, structure, tone. An unset value reads as '-'.
    std::string dimensions() {
        return text("SELECT group_concat(dimension || '=' || COALESCE(value, '-') || ':' || statement || ':' || origin, "
                    "' / ') FROM (SELECT * FROM assistant_style_profile_dimensions WHERE data_space_id = " + q(space) +
                    " ORDER BY rowid)");
    }
    StyleProfileView view() {
        auto v = load_style_profile_view(pool(), space);
        // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. On
        // failure an empty view is returned and the test goes on.
        EXPECT_TRUE(v && *v) << (v ? "none" : v.error());
        return v && *v ? **v : StyleProfileView{};
    }
    std::unique_ptr<StyleProfileLearner> learner(StyleLearningModel model = fake_model()) {
        return std::make_unique<StyleProfileLearner>(*database, paths, std::move(model));
    }

    qm::testing::FakeChatCompletions fake;
    db::testing::TempDir dir;
    base::V5Paths paths;
    std::optional<db::V5Database> database;
    std::string space, workspace, principal;
};

TEST_F(StyleLearningTest, TwelveDocumentsQueueAJobThatTheLearnerTurnsIntoAProfile) {
    for (int i = 0; i < 11; ++i) save_document();
    EXPECT_EQ(view().status, "observing");
    EXPECT_EQ(view().evidence_count, 11);
    EXPECT_EQ(job(), "none");
    // A cycle has three outcomes: an error, false when no job was waiting, and true when one was
    // handled.
    auto idle = learner()->run_cycle();
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_FALSE(*idle);

    save_document();
    EXPECT_EQ(job(), "queued|-|0");
    // The answer comes inside a fenced json block, which must be accepted just like bare JSON.
    fake.script(FakeAnswer::say({"```json\n" + answer("偏好简洁，段落短。") + "\n```"}));
    auto handled = learner()->run_cycle();
    ASSERT_TRUE(handled) << handled.error();
    EXPECT_TRUE(*handled);
    EXPECT_EQ(job(), "succeeded|-|0");
    ASSERT_EQ(fake.requests().size(), 1u);
    const auto body = fake.requests()[0].body;
    ASSERT_TRUE(body.is_object()) << body.dump();
    EXPECT_EQ(body["model"], "deepseek-flash");
    EXPECT_EQ(body["max_tokens"], 2000);
    const std::string prompt = body["messages"][0]["content"].get<std::string>();
    EXPECT_NE(prompt.find("样本总数=12；本次近期文稿=12；用户手写风格=null；已确认记忆=[]；当前画像={"), std::string::npos)
        << prompt;

    const StyleProfileView v = view();
    EXPECT_EQ(v.status, "ready");
    // The profile starts at revision 1 and a successful learning run adds one.
    EXPECT_EQ(v.revision, 2);
    // A dimension that got a value but no statement (structure) stores the value and keeps the
    // placeholder text. analysis_path got neither and stays as it was.
    EXPECT_EQ(dimensions(),
              "detail=concise:偏好简洁，段落短。:learned / conclusion_position=conclusion_first:先写结论再展开理由。:learned / "
              "analysis_path=-:还在观察:learned / structure=bullets:还在观察:learned / "
              "tone=restrained:语气克制，少用强烈措辞。:learned");
    // Five dimensions were answered but only three brought a new statement, so the diff has three
    // entries. The placeholder is not reported as an earlier statement, so `before` is empty.
    ASSERT_EQ(v.last_diff.size(), 3u);
    EXPECT_EQ(v.last_diff[0].label, "详略");
    EXPECT_FALSE(v.last_diff[0].before);
    // The checkpoint moves to the 12 documents just used. Later evaluations measure new evidence
    // from there.
    EXPECT_EQ(text("SELECT last_document_checkpoint || '|' || (last_learned_at IS NOT NULL) FROM assistant_style_profiles "
                   "WHERE data_space_id = " + q(space)),
              "12|1");
    const auto section = build_style_profile_prompt_section(pool(), space);
    ASSERT_TRUE(section && *section);
    EXPECT_EQ(**section,
              "════════════════ 学到的写作风格（软件根据近期文稿总结）════════════════\n"
              "以下只是软件观察到的表达倾向，不是硬性规则。系统宪法、任务合同、用户本轮要求、案件事实、工具返回和已确认的具体记忆"
              "优先；发生冲突时忽略本段。\n"
              "- 详略：偏好简洁，段落短。\n- 结论位置：先写结论再展开理由。\n- 语气：语气克制，少用强烈措辞。\n"
              "依据：来自最近 12 份文稿。\n");

    // Switched off, the section goes but the view stays.
    UpdateStyleProfileInput off;
    off.enabled = false;
    ASSERT_TRUE(update_style_profile(pool(), space, off));
    // The outer result holds a value and the inner optional is empty, so a missing section is a
    // normal answer and not an error.
    EXPECT_EQ(*build_style_profile_prompt_section(pool(), space), std::nullopt);

    // Three AI outputs saved into one document are due again.
    exec("UPDATE assistant_style_profiles SET enabled = 1 WHERE data_space_id = " + q(space));
    // This adds one document, 13 - 12 = 1, which is below the document stride of 4. The three AI
    // versions reach the adoption stride of 3, and that alone makes learning due.
    save_document(3);
    EXPECT_EQ(job(), "queued|-|0");
}

TEST_F(StyleLearningTest, ALockedDimensionSurvivesAndFactStatementsAreDroppedWithTheirLogLine) {
    // The stored name has a space inside it while the model's statement writes it without one, so
    // the match must ignore whitespace.
    db::testing::exec_unguarded(*database, "case_contact_rows",
                                "INSERT INTO case_contact_rows (id, data_space_id, case_file_id, name, role, "
                                "identity_key, created_at) VALUES ('p1', " + q(space) + ", 'c1', '张 三丰', 'client', "
                                "'k1', " + q(kT) + ")");
    for (int i = 0; i < 12; ++i) save_document();
    UpdateStyleProfileInput edit;
    // A statement typed by the user locks its dimension. The surrounding spaces must be gone when
    // it is stored.
    edit.dimensions = {{"tone", "  坚定直接。 "}};
    auto edited = update_style_profile(pool(), space, edit);
    ASSERT_TRUE(edited) << edited.error();

    // The detail statement names the party with its space removed; the
    // conclusion statement holds a case number.
    const std::string reply = answer("像张三丰那样简洁。");
    std::string with_number = reply;
    // Swaps the conclusion statement in the finished JSON for one that holds a case number. Both
    // texts must stay in step with answer(), because replace throws when the phrase is not found.
    with_number.replace(with_number.find("先写结论再展开理由。"), std::string("先写结论再展开理由。").size(),
                        "参照（2024）京0105民初12345号先写结论。");
    fake.script(FakeAnswer::say({with_number}));
    auto handled = learner()->run_cycle();
    ASSERT_TRUE(handled) << handled.error();
    // The two statements with case facts fall back to the placeholder, while their values are
    // still stored. The locked tone keeps the user's text and takes neither the learned value nor
    // the learned statement.
    EXPECT_EQ(dimensions(),
              "detail=concise:还在观察:learned / conclusion_position=conclusion_first:还在观察:learned / "
              "analysis_path=-:还在观察:learned / structure=bullets:还在观察:learned / tone=-:坚定直接。:user");
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged ||
                 line.find("[style-profile] dropped_fact_statements count=2 dimensions=detail,conclusion_position") !=
                     std::string::npos;
    EXPECT_TRUE(logged);
    // Two statements were dropped, two dimensions had none and one is locked, so nothing is left
    // to report as a change.
    EXPECT_EQ(view().last_diff.size(), 0u);
    EXPECT_EQ(view().dimensions[4].user_locked, true);
}

TEST_F(StyleLearningTest, ClearingDuringARunLeavesTheSettleRefusedAndNothingLearned) {
    for (int i = 0; i < 12; ++i) save_document();
    fake.script(FakeAnswer::say({answer("偏好简洁。")}));
    StyleLearningModel model = fake_model();
    auto inner = model.complete;
    // Clears the profile from inside the model call, the moment between claiming the job and
    // settling it. The model still answers normally, so only the check at settling time can stop
    // the result.
    model.complete = [&, inner](const llm_gateway::ChatCompletionRequest& r) {
        auto cleared = clear_style_profile(pool(), space);
        EXPECT_TRUE(cleared) << cleared.error();
        return inner(r);
    };
    auto cycle = learner(model)->run_cycle();
    // The claimed job row is gone by now, so the cycle must report an error and not write the
    // answer over the cleared profile.
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error(), "写作风格学习任务状态已变化");
    EXPECT_EQ(job(), "none");
    EXPECT_EQ(text("SELECT count(*) FROM assistant_style_profile_dimensions WHERE data_space_id = " + q(space) +
                   " AND statement = '还在观察' AND value IS NULL"),
              "5");
    // The run must not leave traces in the bookkeeping either. A checkpoint of 12 here would delay
    // the next learning although nothing was learned.
    EXPECT_EQ(text("SELECT last_document_checkpoint || '|' || COALESCE(last_learned_at, '-') || '|' || last_diff_json "
                   "FROM assistant_style_profiles WHERE data_space_id = " + q(space)),
              "0|-|[]");
}

TEST_F(StyleLearningTest, AKilledRunIsRequeuedOnceThenFailed) {
    for (int i = 0; i < 12; ++i) save_document();
    // The ASSERTs inside leave only this lambda, not the test, so a failed kill is reported and
    // the checks below still run.
    auto killed_run = [&] {
        // The child replaces itself with the test binary through /proc/self/exe, so it opens the
        // database afresh instead of using connections inherited across the fork.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kKillRootEnv, paths.app_root.c_str(), 1);
            ::execl("/proc/self/exe", "style-learner-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            // Reached only when exec fails. Without it the forked child would carry on through the
            // rest of the test program as a second copy.
            std::_Exit(6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Death by SIGKILL shows that the learner got as far as the readiness check. A child that
        // exits normally never interrupted a claimed job.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    };
    killed_run();
    // The row still belongs to the dead worker. Nothing changes that until recovery runs.
    EXPECT_EQ(job(), "running|-|0");
    ASSERT_TRUE(recover_style_profile_jobs(pool(), core::now_rfc3339()));
    EXPECT_EQ(job(), "queued|worker_restart_interrupted|1");
    killed_run();
    ASSERT_TRUE(recover_style_profile_jobs(pool(), core::now_rfc3339()));
    // The one allowed recovery is used up, so the second interruption ends the job. The recovery
    // count stays at 1 because this time nothing was requeued.
    EXPECT_EQ(job(), "failed|worker_restart_retry_exhausted|1");
    // Both claims count as attempts, hence 2. A failed job has a finish time and no longer names a
    // worker.
    EXPECT_EQ(text("SELECT (finished_at IS NOT NULL) || '|' || attempt_count || '|' || (active_worker_id IS NULL) FROM "
                   "assistant_style_profile_jobs WHERE data_space_id = " + q(space)),
              "1|2|1");
}

TEST_F(StyleLearningTest, ParkedInputIsRecoveredAndAFailedRunRetriesOnce) {
    for (int i = 0; i < 12; ++i) save_document();
    // No WHERE is needed, as this test's database copy holds just the one job.
    exec("UPDATE assistant_style_profile_jobs SET state = 'running', active_worker_id = 'old'");
    save_document();  // parked on the running job
    ASSERT_TRUE(recover_style_profile_jobs(pool(), core::now_rfc3339()));
    // Parked input takes the place of the interrupted run. The job is queued as new work, without
    // the interruption code and without using up a recovery, unlike a killed run that has nothing
    // parked.
    EXPECT_EQ(job(), "queued|-|0");
    EXPECT_EQ(text("SELECT document_count FROM assistant_style_profile_jobs"), "13");

    // Two different bad answers are lined up: text that is not JSON, and valid JSON without the
    // five dimensions. Both end as protocol_failed.
    fake.script(FakeAnswer::say({"不是 JSON"}));
    fake.script(FakeAnswer::say({"{\"dimensions\":[]}"}));
    auto first = learner()->run_cycle();
    // A bad answer is an outcome of the job and not of the cycle, so the cycle itself succeeds
    // while the job is put back in the queue.
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(job(), "queued|protocol_failed|0");
    auto second = learner()->run_cycle();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(job(), "failed|protocol_failed|0");
}

TEST_F(StyleLearningTest, WithoutACredentialTheJobSucceedsWithItsCodeAndTheEvidenceCountsAsUsed) {
    for (int i = 0; i < 12; ++i) save_document();
    StyleLearningModel model = fake_model();
    model.ready = [](const llm_gateway::LlmProviderProfile&) { return false; };
    auto handled = learner(model)->run_cycle();
    ASSERT_TRUE(handled && *handled) << (handled ? "" : handled.error());
    EXPECT_EQ(job(), "succeeded|credential_unavailable|0");
    EXPECT_TRUE(fake.requests().empty());
    // The evidence counts as used, so the same 12 documents do not queue the job again. The
    // revision stays 1 because the profile's content did not change.
    EXPECT_EQ(text("SELECT last_document_checkpoint || '|' || (last_learned_at IS NOT NULL) || '|' || revision FROM "
                   "assistant_style_profiles WHERE data_space_id = " + q(space)),
              "12|1|1");
    // A changed body behind a recorded reference ends a run as changed evidence.
    ClaimedStyleProfileJob job{"j", space, std::string(64, 'a'), {{"missing", 1, std::string(64, 'b')}}, 12, 0};
    // Runs the job directly, without a learner or a claimed row. Its one reference names a
    // document that does not exist, and that is reported in the same way as a body whose hash
    // differs.
    auto run = run_style_learning(pool(), paths, job, fake_model());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, "evidence_changed");
    EXPECT_EQ(run.error().message, "写作风格学习文稿已变化");
}

TEST_F(StyleLearningTest, WhileTheProfileIsOffEvidenceCountsButNoJobIsQueued) {
    UpdateStyleProfileInput off;
    off.enabled = false;
    // The data space is new and nothing has been evaluated in it yet, so the update also has to
    // work where no profile has been created.
    ASSERT_TRUE(update_style_profile(pool(), space, off));
    for (int i = 0; i < 12; ++i) save_document();
    EXPECT_EQ(view().evidence_count, 12);
    EXPECT_EQ(job(), "none");
    auto idle = learner()->run_cycle();
    ASSERT_TRUE(idle && !*idle);
    EXPECT_TRUE(fake.requests().empty());

    UpdateStyleProfileInput on;
    on.enabled = true;
    ASSERT_TRUE(update_style_profile(pool(), space, on));
    // The documents saved while the profile was off still count. One more evaluation with the
    // switch on finds 13, above the minimum of 12, and queues the job.
    save_document();
    EXPECT_EQ(job(), "queued|-|0");
}

TEST_F(StyleLearningTest, EditsAreCheckedAsAWholeAndClearResetsEverything) {
    auto created = ensure_style_profile_view(pool(), space, kObservationSinceEver);
    ASSERT_TRUE(created) << created.error();
    // Pins field names, field order and the nulls of the JSON. Only the first dimension is spelled
    // out; the other four are copied from the view itself, so for them the comparison checks no
    // content.
    EXPECT_EQ(style_profile_view_json(*created).dump(),
              "{\"enabled\":true,\"status\":\"observing\",\"evidenceCount\":0,\"minimumEvidenceCount\":12,"
              "\"documentTriggerStride\":4,\"adoptionTriggerStride\":3,\"dimensions\":[{\"dimension\":\"detail\","
              "\"label\":\"详略\",\"value\":null,\"statement\":\"还在观察\",\"origin\":\"learned\",\"userLocked\":false,"
              "\"evidenceCount\":0}" + std::string(",") + style_profile_view_json(*created)["dimensions"][1].dump() + "," +
                  style_profile_view_json(*created)["dimensions"][2].dump() + "," +
                  style_profile_view_json(*created)["dimensions"][3].dump() + "," +
                  style_profile_view_json(*created)["dimensions"][4].dump() +
                  "],\"lastDiff\":[],\"lastLearnedAt\":null,\"revision\":1,\"learningAvailable\":false,"
                  "\"learningLabel\":\"写作风格学习暂不可用；普通对话和已有记忆不受影响\"}");
    EXPECT_EQ(*build_style_profile_prompt_section(pool(), space), std::nullopt);
    struct Case {
        std::string statement, error;
    };
    // The limit is 500 characters after trimming. Two spaces and 499 letters make 501 characters
    // but are accepted, as 499 remain. The last case includes an ideographic space, which counts
    // as blank too.
    for (const Case& c : {Case{std::string(500, 'x'), ""}, Case{std::string(501, 'x'), "每项写作风格不能超过 500 字"},
                          Case{"  " + std::string(499, 'y'), ""}, Case{" \u3000 ", "写作风格判断不能为空"}}) {
        const int64_t revision = view().revision;
        UpdateStyleProfileInput input;
        input.enabled = true;
        // The same dimension is edited twice. When both edits are valid the last one wins; when
        // the second is not, the first must not be stored either.
        input.dimensions = {{"detail", "先"}, {"detail", c.statement}};
        auto r = update_style_profile(pool(), space, input);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->dimensions[0].statement, std::string(core::trim_unicode_whitespace(c.statement)));
            // Two edits in one update raise the revision by one, not by two.
            EXPECT_EQ(r->revision, revision + 1);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(view().revision, revision);
        }
    }
    UpdateStyleProfileInput only_edit;
    only_edit.dimensions = {{"tone", "克制"}};
    const int64_t revision = view().revision;
    // Without `enabled` an edit of dimensions leaves the revision alone. The updates above did
    // send it, and they raised the revision even though the value was already true.
    EXPECT_EQ(update_style_profile(pool(), space, only_edit)->revision, revision);

    for (int i = 0; i < 12; ++i) save_document();
    auto cleared = clear_style_profile(pool(), space);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(cleared->revision, revision + 1);
    // The documents are still there but no longer count, since clearing starts the observation
    // over.
    EXPECT_EQ(cleared->evidence_count, 0);
    EXPECT_EQ(cleared->status, "observing");
    EXPECT_TRUE(cleared->enabled);
    for (const auto& d : cleared->dimensions) {
        EXPECT_EQ(d.statement, "还在观察");
        EXPECT_FALSE(d.user_locked);
    }
    // The twelve saves had queued a job. Clearing removes it, so no learner can pick up evidence
    // from before the clear.
    EXPECT_EQ(job(), "none");

    EXPECT_EQ(parse_update_style_profile_input(core::Json{{"dimensions", {{{"dimension", "layout"}, {"statement", "x"}}}}})
                  .error()
                  .substr(0, 15),
              "unknown variant");
    // An unknown key is refused rather than ignored, so a misspelt field cannot pass as an edit
    // that does nothing.
    EXPECT_FALSE(parse_update_style_profile_input(core::Json{{"other", 1}}));
}

TEST(StyleAnswer, IsReadStrictly) {
    // Holds the four entries other than detail. The cases put their own first entry in front of it
    // to reach five.
    const std::string five = "{\"dimension\":\"conclusion_position\",\"value\":null},{\"dimension\":\"analysis_path\"},"
                             "{\"dimension\":\"structure\"},{\"dimension\":\"tone\"}";
    struct Case {
        std::string text, error;
    };
    // The fence tag is matched in lower case, so ```JSON is refused. Cutting `five` at its last
    // ",{" leaves 1 + 3 = 4 entries, and starting with tone gives five entries with tone twice. A
    // value must match exactly in case, and a statement needs a value and may not be blank. Text
    // after the JSON is an error.
    for (const Case& c : {
             Case{"```json\n{\"dimensions\":[{\"dimension\":\"detail\",\"value\":\"balanced\"}," + five + "]}\n```", ""},
             Case{"```JSON\n{\"dimensions\":[]}\n```", "写作风格学习返回格式无效："},
             Case{"{\"dimensions\":[{\"dimension\":\"detail\"}," + five.substr(0, five.rfind(",{")) + "]}",
                  "写作风格学习必须返回五个维度"},
             Case{"{\"dimensions\":[{\"dimension\":\"tone\"}," + five + "]}", "写作风格学习返回了重复维度"},
             Case{"{\"dimensions\":[{\"dimension\":\"detail\",\"value\":\"Balanced\"}," + five + "]}",
                  "写作风格学习维度取值无效"},
             Case{"{\"dimensions\":[{\"dimension\":\"detail\",\"value\":\"concise\",\"statement\":\"  \"}," + five + "]}",
                  "写作风格学习维度取值无效"},
             Case{"{\"dimensions\":[{\"dimension\":\"detail\",\"statement\":\"简洁\"}," + five + "]}",
                  "写作风格学习维度取值无效"},
             Case{"{\"dimensions\":[{\"dimension\":\"detail\"}," + five + "]} trailing", "写作风格学习返回格式无效："},
         }) {
        auto parsed = parse_learned_style_response(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->size(), 5u);
        } else {
            ASSERT_FALSE(parsed) << c.text;
            // Only the start of the message is compared, because a format error goes on with
            // details from the parser.
            EXPECT_EQ(parsed.error().substr(0, c.error.size()), c.error) << c.text;
        }
    }
}

TEST(StyleAnswer, CaseFactsAndBodyCuts) {
    const std::set<std::string> terms{"王 五", "甲", "某某公司"};
    // A case number is recognised by its shape, so it is found with an empty list of terms.
    EXPECT_TRUE(statement_mentions_case_fact("引用（2023）沪01民终7号", {}));
    // Whitespace is ignored on both sides: here the term has the space, in the next check the
    // statement has it.
    EXPECT_TRUE(statement_mentions_case_fact("像王五一样", terms));
    EXPECT_TRUE(statement_mentions_case_fact("某某 公司的写法", terms));
    // The one-character term is not applied. Otherwise ordinary words that contain the character,
    // such as the one for a contract party, would be taken for a name.
    EXPECT_FALSE(statement_mentions_case_fact("甲方先写结论", terms));
    // Exactly 6000 characters is still within the limit, so the body passes unchanged.
    const std::string exact(6000, 'a');
    EXPECT_EQ(style_evidence_body(exact), exact);
    std::string longer;
    // The limit counts characters and not bytes: this text is 6001 characters but 18003 bytes in
    // UTF-8. Cutting by bytes would keep far less and could split a character.
    for (int i = 0; i < 6001; ++i) longer += "字";
    const std::string cut = style_evidence_body(longer);
    // One character over the limit is enough for a cut. 6000 characters are kept and the marker
    // comes on top, so the result is slightly longer than the input was.
    EXPECT_EQ(core::count_scalars(cut), 6000u + core::count_scalars("\n\n[中间内容未送入本次风格观察]\n\n"));
}

}  // namespace
}  // namespace qm::assistant_style_profile

namespace qm::assistant_style_profile {
namespace {

// Adds the command table and the managed state, so the profile is reached by command name and JSON
// as a caller of the commands would reach it.
class StyleCommandsTest : public StyleLearningTest {
protected:
    void SetUp() override {
        // The base set-up goes first, because the state below is filled from its database and
        // paths.
        StyleLearningTest::SetUp();
        register_assistant_style_profile_commands(table);
        // The commands get their own handle to the database that save_document writes through, so
        // documents saved by a test are visible to them.
        state.manage(std::make_shared<db::V5Database>(*database));
        state.manage(std::make_shared<base::V5Paths>(paths));
    }
    commands::CommandAnswer call(const std::string& name, core::Json args = core::Json::object()) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    commands::CommandTable table;
    commands::ManagedState state;
};

TEST_F(StyleCommandsTest, TheThreeCommandsAnswerTheViewOrTheirRefusal) {
    for (int i = 0; i < 11; ++i) save_document();
    auto got = call("get_assistant_style_profile");
    ASSERT_TRUE(got.ok()) << got.error()->text();
    EXPECT_EQ((*got.json())["status"], "observing");
    EXPECT_EQ((*got.json())["evidenceCount"], 11);
    EXPECT_EQ((*got.json())["learningAvailable"], false);

    // The arguments sit under "input". The inner braces form a list with one object, a single
    // dimension edit. One call both switches the profile off and locks the tone.
    auto edited = call("update_assistant_style_profile",
                       core::Json{{"input", {{"enabled", false}, {"dimensions", {{{"dimension", "tone"}, {"statement", " 克制 "}}}}}}});
    ASSERT_TRUE(edited.ok()) << edited.error()->text();
    EXPECT_EQ((*edited.json())["enabled"], false);
    EXPECT_EQ((*edited.json())["dimensions"][4]["statement"], "克制");
    EXPECT_EQ((*edited.json())["dimensions"][4]["userLocked"], true);

    // The refusal names the unknown field, so the caller can tell which key was wrong.
    auto refused = call("update_assistant_style_profile", core::Json{{"input", {{"enabled", true}, {"extra", 1}}}});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error()->text().find("unknown field `extra`"), std::string::npos) << refused.error()->text();
    auto blank = call("update_assistant_style_profile",
                      core::Json{{"input", {{"enabled", true}, {"dimensions", {{{"dimension", "tone"}, {"statement", " "}}}}}}});
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error()->text(), "写作风格判断不能为空");
    // Both refused calls asked for enabled = true along with their bad part. The switch is still
    // off, so a refused update changes nothing.
    EXPECT_EQ((*call("get_assistant_style_profile").json())["enabled"], false);

    auto cleared = call("clear_assistant_style_profile");
    ASSERT_TRUE(cleared.ok()) << cleared.error()->text();
    // Clearing removes the user's own statement as well, lock or no lock.
    EXPECT_EQ((*cleared.json())["dimensions"][4]["statement"], "还在观察");
    EXPECT_EQ((*cleared.json())["evidenceCount"], 0);
}

}  // namespace
}  // namespace qm::assistant_style_profile
