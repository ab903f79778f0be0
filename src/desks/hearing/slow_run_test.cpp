// The slow line's agent runs on our runtime process against the fake model:
// the model reads a material of the case through `read_case_doc`, the job's
// answer is checked and written back; without a verified read, with a
// malformed answer or an over-long pack the job ends as it must.
#include <gtest/gtest.h>

#include <functional>

#include "case/case_domain/case_files.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/sessions.h"
#include "desks/hearing/slow_line_worker.h"
#include "desks/hearing/slow_run.h"
#include "desks/hearing/state_doc.h"
#include "case/materials/source_view_test_support.h"
#include "assembly/run_contract/deepseek_run_test_support.h"
#include "assembly/run_contract/runtime_host_test_support.h"

namespace qm::hearing {
namespace {

using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;
namespace ar = agent_run;

// One key value goes both to the run builder aimed at the fake model and to the credential broker,
// so the two sides of a run agree on it. Changing it in one place alone would split them.
constexpr const char* kKey = "sk-hearing-slow-secret-0123456789";

// Fixes the provider's identity for the tests. Its id has to stay equal to the provider name that
// the activation test later marks as needing verification. The inherited `healthy` flag is what a
// test flips to make the probe fail.
class TestHost final : public run_contract::testing::RuntimeHost {
public:
    TestHost() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

// A pack of the six headings of about `body_chars` characters.
std::string pack_of(std::size_t body_chars) {
    const char* headings[] = {"证据目录", "我方诉请与事实理由要点", "对方答辩要点", "预判争议焦点", "时间线与金额",
                              "我方风险点"};
    std::string md;
    for (const char* h : headings) {
        md += "## " + std::string(h) + "\n";
        // The loop estimates length as bytes over three, since a Chinese character takes three
        // bytes in UTF-8. For `body_chars` 4000 each section needs 4000 / 6 = 666: the sentence is
        // 43 bytes and 15 characters, so it is added 47 times, giving 2021 bytes or 705
        // characters. Six sections come to 4230 characters, a little over what was asked.
        std::string body;
        while (body.size() / 3 < body_chars / 6) body += "借款合同第1页载明借款十万元。";
        // The blank line leaves the text at the start of a line, so a caller can append another
        // "## " section directly, as the review test does.
        md += body + "\n\n";
    }
    return md;
}

// A case with a readable complaint, its workspace, a verified provider and
// the run context pointed at the fake model.
class HearingSlowRun : public materials::testing::SourceViewFixture {
protected:
    db::testing::TempDir files, cred_home;
    base::V5Paths paths;
    FakeChatCompletions fake;
    std::string complaint_id;
    // The fixture's base keeps the database, so the deleter does nothing; a default deleter would
    // free an object this pointer does not own. Copies handed to a worker must therefore not
    // outlive the fixture.
    std::shared_ptr<db::V5Database> db_ =
        std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {});
    // Kept as a member as well as inside the context, so that a test can change `healthy` after
    // SetUp and the next run sees it through the same object.
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<run_contract::AssemblyContext> context;

    // Order matters here. The base SetUp supplies the case, space and principal, the paths are
    // settled before the complaint's view is written, and the context comes last because it takes
    // the database, the paths and the host.
    void SetUp() override {
        SourceViewFixture::SetUp();
        // The case as the program makes it, with its revision and operation.
        exec("DELETE FROM case_files WHERE id = '" + case_id + "'");
        {
            // The case is made again under the same id, so ids already held by the fixture stay
            // valid; the old row has to be gone first. The inner block ends the transaction object
            // before the inserts that follow.
            auto txn = db::begin_immediate_transaction(database());
            ASSERT_TRUE(txn);
            auto created = case_domain::create_case_file(txn->conn(), case_id, space, principal, "张三诉李四借款纠纷",
                                                         case_domain::CaseClassification::civil_commercial);
            ASSERT_TRUE(created) << created.error().text();
            ASSERT_TRUE(txn->commit());
        }
        paths = db::testing::fresh_layout(files);
        // Set before both the view is added and the context is built, so the complaint is written
        // to the directory the run's tools will read from.
        paths.source_views_dir = files.path() / "source-views";
        // The returned id is the document id that `script_read` makes the model ask for. The text
        // mentions the loan and the signatures, which the scripted answers cite.
        complaint_id = add_readable_view(paths.source_views_dir, files.path(), "起诉状.txt",
                                         "原告诉称被告拖欠借款十万元，借款合同第1页有双方签字。");
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" + case_id +
             "', '案件台', 1, '" + kT + "', '" + kT + "')");
        context = std::make_shared<run_contract::AssemblyContext>(database(), paths, nullptr, host);
        // Model traffic goes to the fake's own base address, so a run's requests can be read back
        // through `fake.requests()`.
        context->build_run = run_contract::testing::deepseek_runs_on(fake.base_url(), kKey);
        // A callable rather than a stored value: each call builds the settings anew and returns
        // them as a success.
        context->settings_document = [] {
            auto s = run_contract::testing::deepseek_settings();
            return std::expected<settings::V5Settings, std::string>(std::move(s));
        };
        // Verified for the same space that the jobs carry. The test without a usable provider
        // later undoes just this verification.
        context->broker = run_contract::testing::verified_deepseek_broker(database(), space, cred_home, kKey);
        ASSERT_TRUE(context->broker);
    }

    std::string text(const std::string& sql) {
        auto conn = pool().acquire();
        auto st = conn->get().prepare_uncached(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error().text());
        if (!st) return "";
        auto row = st->step();
        if (!row || !*row) return "<none>";
        return st->column_is_null(0) ? "NULL" : st->column_text(0);
    }
    HearingContext hearing() { return HearingContext{db_.get(), &pool(), space, nullptr}; }

    // One claimed job run to its end by a worker over the real runner.
    void run_worker() {
        // A true result says that a job was taken, not that it succeeded: tests expecting a
        // "failed:" state pass this line too, so the outcome must be read with `job_state`. A
        // failed ASSERT here leaves this helper only, and the calling test goes on.
        HearingSlowLineWorker worker(db_, runtime_hearing_slow_job_runner(db_, context));
        ASSERT_TRUE(worker.run_once());
    }
    // State and error code joined by a colon. A null code becomes empty, so success reads
    // "succeeded:" with the colon at the end, and a failure reads like "failed:evidence_required".
    std::string job_state() {
        return text("SELECT state || ':' || COALESCE(error_code, '') FROM hearing_slow_jobs WHERE data_space_id = '" +
                    space + "' ORDER BY created_at DESC LIMIT 1");
    }
    void start_pack() {
        StartHearingPrepPackInput in;
        in.case_id = case_id;
        in.our_side = OurSide::plaintiff;
        // The callback does nothing because the test itself drives the queue, by calling
        // `run_worker` once the model's answers are scripted.
        auto started = start_hearing_prep_pack(hearing(), in, [] {});
        ASSERT_TRUE(started) << started.error().detail();
    }
    // Gives an empty id when creation fails, after recording the failure, so the test carries on
    // instead of dereferencing a missing session.
    std::string add_session() {
        CreateHearingSessionInput in;
        in.case_id = case_id;
        auto created = create_hearing_session(hearing(), in);
        EXPECT_TRUE(created) << (created ? "" : created.error().detail());
        return created ? created->session.session_id : "";
    }
    // The slot's job of that kind, queued afresh with `payload`.
    void queue_live_job(const std::string& session, const std::string& kind, const Json& payload) {
        // Removing the earlier job first leaves one job for this session and kind, which later
        // counts and state reads rely on. The payload is pasted into a quoted SQL literal, so test
        // payloads must not contain a single quote.
        exec("DELETE FROM hearing_slow_jobs WHERE slot_key = '" + session + "' AND kind = '" + kind + "'");
        exec("INSERT INTO hearing_slow_jobs (id, data_space_id, case_id, slot_key, kind, state, payload_json, "
             "input_signature, created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
             case_id + "', '" + session + "', '" + kind + "', 'queued', '" + payload.dump() + "', '" +
             std::string(64, 'a') + "', '" + kT + "', '" + kT + "')");
    }
    // Must be scripted before the final answer, since the fake replies in the order of its script.
    // The read takes one model request and the answer another, which is why a plain pack run shows
    // two requests.
    void script_read() {
        fake.script(FakeAnswer::call("call-read", "read_case_doc", Json{{"doc_id", complaint_id}}.dump()));
    }
    // A request body without tools yields an empty list, and a tool whose function has no name
    // yields an empty string. Sorting makes the result independent of the order in which tools are
    // offered.
    static std::vector<std::string> tool_names(const Json& body) {
        std::vector<std::string> names;
        if (body.contains("tools"))
            for (const auto& t : body["tools"]) names.push_back(t["function"].value("name", ""));
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Follows the whole path of a good job: queued by the request, one material read, a pack with its
// six headings, then a stored version 1 of origin "ai" and a run id left on the job row.
TEST_F(HearingSlowRun, APackWrittenAfterReadingTheComplaintBecomesTheNextVersion) {
    start_pack();
    script_read();
    fake.script(FakeAnswer::say({pack_of(4000)}));
    run_worker();
    EXPECT_EQ(job_state(), "succeeded:");
    EXPECT_EQ(text("SELECT version || ':' || origin FROM hearing_prep_packs WHERE case_id = '" + case_id + "'"), "1:ai");
    const auto requests = fake.requests();
    // Two requests: the first draws the tool call, the second carries its result and draws the
    // pack.
    ASSERT_EQ(requests.size(), 2u);
    // Only the material tools reach the model, and the input names our side.
    for (const auto& name : tool_names(requests[0].body))
        EXPECT_TRUE(name == "list_case_docs" || name == "read_case_doc" || name == "find_in_document" ||
                    name == "read_case_material_catalog")
            << name;
    EXPECT_NE(requests[0].body.dump().find("庭审备庭包生成"), std::string::npos);
    EXPECT_NE(requests[0].body.dump().find("原告"), std::string::npos);
    EXPECT_NE(text("SELECT run_id FROM hearing_slow_jobs WHERE data_space_id = '" + space + "'"), "NULL");
}

// `pack_of(21000)` repeats its sentence 245 times per section, so the bodies hold 6 x 3675 = 22050
// characters, above the 20000 named in the follow-up prompt. The second pack has about 5300. No
// second read is scripted, so the shortening run passes without reading material itself.
TEST_F(HearingSlowRun, AnOverLongPackGetsOneCompactionRun) {
    start_pack();
    script_read();
    fake.script(FakeAnswer::say({pack_of(21000)}));
    const std::string shorter = pack_of(5000);
    fake.script(FakeAnswer::say({shorter}));
    run_worker();
    EXPECT_EQ(job_state(), "succeeded:");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.dump().find("超过 20000 字上限"), std::string::npos);
    EXPECT_NE(text("SELECT length(content_md) FROM hearing_prep_packs WHERE case_id = '" + case_id + "'"), "<none>");
}

// An earlier hearing referenced by the request reaches the run as review
// material, and the pack must then carry the review section.
TEST_F(HearingSlowRun, AReferencedHearingIsReviewedInThePack) {
    const std::string earlier = add_session();
    exec("INSERT INTO hearing_turns (id, data_space_id, session_id, seq, speaker, text, created_at) VALUES ('" +
         core::new_uuid_v4() + "', '" + space + "', '" + earlier + "', 1, 'judge', '利息怎么约定的？', '" + kT + "')");
    StartHearingPrepPackInput in;
    in.case_id = case_id;
    in.our_side = OurSide::plaintiff;
    in.referenced_session_ids = std::vector<std::string>{earlier};
    auto started = start_hearing_prep_pack(hearing(), in, [] {});
    ASSERT_TRUE(started) << started.error().detail();
    // One job is run twice. The first answer has the six headings but no review section and fails;
    // the second adds the section and succeeds, so that heading alone decides the outcome.
    for (const bool with_review : {false, true}) {
        script_read();
        std::string pack = pack_of(4000);
        if (with_review) pack += "## 上次庭审回顾与本次重点\n以下取自律师现场速记，不是法庭笔录，以书记员笔录为准。\n";
        fake.script(FakeAnswer::say({pack}));
        run_worker();
        EXPECT_EQ(job_state(), with_review ? "succeeded:" : "failed:prep_pack_missing_heading");
        // Puts the same row back in the queue with its error cleared. Starting a new pack would
        // make another request instead of running this one again with its reference to the earlier
        // hearing.
        if (!with_review)
            exec("UPDATE hearing_slow_jobs SET state = 'queued', error_code = NULL WHERE data_space_id = '" + space + "'");
    }
    // Looks at the first request of the failed round: the review material and the demand for the
    // section were already in the prompt before the model left it out.
    const std::string body = fake.requests()[0].body.dump();
    EXPECT_NE(body.find("上次庭审结构化回顾素材"), std::string::npos);
    EXPECT_NE(body.find("第1条：利息怎么约定的？"), std::string::npos);
    EXPECT_NE(body.find("## 上次庭审回顾与本次重点"), std::string::npos);
}

// A run that cannot start ends its job before any model call; the run's own
// conversation is kept.
TEST_F(HearingSlowRun, ARunWithoutAUsableRuntimeOrProviderReachesNoModel) {
    // The cases run in order and share the host. The second sets `healthy` back to true, so its
    // failure comes from the provider's status and not from the probe broken by the first.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string code;
    } cases[] = {
        {"runtime fails its probe", [this] { host->healthy = false; }, "failed:runtime_unavailable"},
        {"no verified provider",
         [this] {
             host->healthy = true;
             credentials::testing::set_activation_status(database(), space, credentials::CapabilityKind::pi,
                                                         "deepseek", "needs_verification");
         },
         "failed:runtime_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's job, so `job_state` can report only on the job started below.
        exec("DELETE FROM hearing_slow_jobs WHERE data_space_id = '" + space + "'");
        c.setup();
        start_pack();
        run_worker();
        EXPECT_EQ(job_state(), c.code);
        EXPECT_TRUE(fake.requests().empty());
    }
    // Two cases, so two conversations: each failed start left its own behind, and the second did
    // not take over the first one's.
    EXPECT_EQ(text("SELECT count(*) FROM workbench_conversations WHERE data_space_id = '" + space +
                   "' AND title = '庭审慢线'"),
              "2");
}

// The pack in the first case is the one that succeeds elsewhere after a read, so the missing read
// is the sole reason it is refused. The second case does read, but its text carries one heading of
// the six.
TEST_F(HearingSlowRun, JobsEndWithTheirCodesAndWriteNothing) {
    struct Case {
        const char* name;
        bool read;
        std::string answer, code;
    } cases[] = {
        {"no verified read", false, pack_of(4000), "failed:evidence_required"},
        {"missing heading", true, "## 证据目录\n" + std::string(4000, 'x'), "failed:prep_pack_missing_heading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM hearing_slow_jobs WHERE data_space_id = '" + space + "'");
        start_pack();
        if (c.read) script_read();
        fake.script(FakeAnswer::say({c.answer}));
        run_worker();
        EXPECT_EQ(job_state(), c.code);
        EXPECT_EQ(text("SELECT count(*) FROM hearing_prep_packs WHERE case_id = '" + case_id + "'"), "0");
    }
}

// Runs two jobs on one session. The good one puts an object into the session state even though
// prose stands before it; the bad one fails on "High" with a capital letter and must leave the
// stored answer alone.
TEST_F(HearingSlowRun, AnEvidenceAnswerGoesIntoTheSessionStateAndAMalformedOneIsRefused) {
    const std::string session = add_session();
    // No turn is stored for this session, so the number 3 seen later in the prompt and in the
    // stored answer comes from this payload.
    queue_live_job(session, "evidence_qa", Json{{"question", "借款合同有签字吗？"}, {"turnSeq", 3}});
    script_read();
    fake.script(FakeAnswer::say({R"(据材料：{"answer":"有，双方签字","sources":["起诉状 第1页"],"confidence":"high"})"}));
    run_worker();
    EXPECT_EQ(job_state(), "succeeded:");
    auto answers = read_state_key_core(pool(), space, session, "evidenceAnswers");
    // Two checks: the read itself worked, and the key holds a value. Both must pass before the
    // double dereference below.
    ASSERT_TRUE(answers && *answers);
    ASSERT_EQ((**answers).size(), 1u);
    EXPECT_EQ((**answers)[0]["answer"], "有，双方签字");
    EXPECT_EQ((**answers)[0]["question"], "借款合同有签字吗？");
    EXPECT_EQ((**answers)[0]["turnSeq"], 3);
    const auto first = fake.requests();
    EXPECT_NE(first[0].body.dump().find("【当前问题（第 3 条）】"), std::string::npos);

    queue_live_job(session, "evidence_qa", Json{{"question", "还款了吗？"}});
    script_read();
    fake.script(FakeAnswer::say({R"({"answer":"未见","sources":[],"confidence":"High"})"}));
    run_worker();
    EXPECT_EQ(job_state(), "failed:protocol_failed");
    answers = read_state_key_core(pool(), space, session, "evidenceAnswers");
    ASSERT_TRUE(answers && *answers);
    // Still one entry: the refused answer was neither added nor allowed to displace the first.
    EXPECT_EQ((**answers).size(), 1u);
    auto jobs = get_hearing_slow_jobs(hearing(), session);
    ASSERT_TRUE(jobs);
    // One job is listed although two have run, because `queue_live_job` deleted the first before
    // adding the second.
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].error_message.value_or(""), "模型返回的格式不合规，本次结果作废。请重试。");
}

TEST_F(HearingSlowRun, ARebuttalGoesOntoItsPointAndADebateCardIntoTheState) {
    const std::string session = add_session();
    const std::string point = core::new_uuid_v4();
    exec("INSERT INTO hearing_opposing_points (id, data_space_id, session_id, point_key, text, issue_label, created_at, "
         "updated_at) VALUES ('" + point + "', '" + space + "', '" + session + "', 'seq-1', '借款已经还清', '是否还款', '" +
         kT + "', '" + kT + "')");
    // One valid id beside a number and an unknown id. The job still succeeds on the valid point,
    // so bad entries in the list do not fail it.
    queue_live_job(session, "rebuttal", Json{{"pointIds", Json::array({point, 7, "no-such-point"})}});
    script_read();
    fake.script(FakeAnswer::say(
        {R"({"items":[{"pointId":")" + point + R"(","rebuttal":"对方无还款凭证","sources":["起诉状 第1页"]}]})"}));
    run_worker();
    EXPECT_EQ(job_state(), "succeeded:");
    EXPECT_NE(text("SELECT rebuttal_json FROM hearing_opposing_points WHERE id = '" + point + "'").find("对方无还款凭证"),
              std::string::npos);
    // The prompt line carries the point's id, which the model has to send back as `pointId` for
    // the rebuttal to find its row, along with the issue label and text.
    EXPECT_NE(fake.requests()[0].body.dump().find("- id=" + point + " （焦点：是否还款）：借款已经还清"), std::string::npos);

    // The queued payload holds an unrelated key to show that the run replaces the payload as a
    // whole. What remains is the session id and `basedOnTurnSeq`, which is 0 because the session
    // has no turns.
    queue_live_job(session, "debate_card", Json{{"old", true}});
    script_read();
    fake.script(FakeAnswer::say({R"({"issues":[{"issue":"是否还款","points":["无还款凭证"]}],"closing":"请支持诉请"})"}));
    run_worker();
    EXPECT_EQ(job_state(), "succeeded:");
    EXPECT_EQ(text("SELECT payload_json FROM hearing_slow_jobs WHERE kind = 'debate_card' AND slot_key = '" + session + "'"),
              R"({"basedOnTurnSeq":0,"sessionId":")" + session + R"("})");
    auto card = read_state_key_core(pool(), space, session, "debateCard");
    ASSERT_TRUE(card && *card);
    EXPECT_EQ((**card)["closing"], "请支持诉请");
    EXPECT_EQ((**card)["basedOnTurnSeq"], 0);
}

// Checks the end of a card job that has gone stale: instead of "succeeded" the same row is queued
// again, now based on turn 1, the turn added during the run.
TEST_F(HearingSlowRun, TurnsThatCameInWhileTheCardWasWrittenAskForTheNextCard) {
    const std::string session = add_session();
    queue_live_job(session, "debate_card", Json::object());
    script_read();
    fake.script(FakeAnswer::say({R"({"issues":[{"issue":"是否还款","points":["无还款凭证"]}],"closing":"请支持诉请"})"}));
    // A turn comes in once the job has read the transcript, as its run starts.
    auto build = context->build_run;
    // Wraps the run builder to add a turn at that moment. The earlier builder is captured by copy
    // and called directly; calling `context->build_run` from inside would enter this lambda again
    // without end.
    context->build_run = [&, build](const live_session::PreparedLiveSession& prepared) {
        exec("INSERT INTO hearing_turns (id, data_space_id, session_id, seq, speaker, text, created_at) VALUES ('" +
             core::new_uuid_v4() + "', '" + space + "', '" + session + "', 1, 'judge', '进入辩论', '" + kT + "')");
        return build(prepared);
    };
    run_worker();
    EXPECT_EQ(text("SELECT state || ':' || json_extract(payload_json, '$.basedOnTurnSeq') FROM hearing_slow_jobs "
                   "WHERE kind = 'debate_card' AND slot_key = '" + session + "'"),
              "queued:1");
}

// The same turn asked again and again (a judge repeating a question) keeps
// one answer, the latest; a payload without a question stores null.
TEST_F(HearingSlowRun, ATurnReAskedThreeTimesLeavesOneEvidenceAnswer) {
    const std::string session = add_session();
    for (const char* said : {"第一次答", "第二次答", "第三次答"}) {
        queue_live_job(session, "evidence_qa", Json{{"question", "借款合同有签字吗？"}, {"turnSeq", 4}});
        script_read();
        fake.script(FakeAnswer::say({std::string(R"({"answer":")") + said +
                                     R"(","sources":["起诉状 第1页"],"confidence":"medium"})"}));
        run_worker();
        ASSERT_EQ(job_state(), "succeeded:");
    }
    auto answers = read_state_key_core(pool(), space, session, "evidenceAnswers");
    ASSERT_TRUE(answers && *answers);
    ASSERT_EQ((**answers).size(), 1u);
    EXPECT_EQ((**answers)[0]["answer"], "第三次答");
    EXPECT_EQ((**answers)[0]["turnSeq"], 4);

    // Has no question and names an earlier turn. The answer is still stored, with a null question,
    // and goes before turn 4 because the list is in turn order, not in order of arrival.
    queue_live_job(session, "evidence_qa", Json{{"turnSeq", 2}});
    script_read();
    fake.script(FakeAnswer::say({R"({"answer":"未见","sources":["起诉状 第1页"],"confidence":"low"})"}));
    run_worker();
    ASSERT_EQ(job_state(), "succeeded:");
    answers = read_state_key_core(pool(), space, session, "evidenceAnswers");
    ASSERT_TRUE(answers && *answers);
    ASSERT_EQ((**answers).size(), 2u);
    EXPECT_EQ((**answers)[0]["turnSeq"], 2);
    EXPECT_TRUE((**answers)[0]["question"].is_null());
    EXPECT_EQ((**answers)[1]["turnSeq"], 4);
}

// A rebuttal the model writes for a point the job was not asked about, even
// one of the same session, is not stored.
TEST_F(HearingSlowRun, ARebuttalGoesOnlyOntoThePointsOfItsJob) {
    const std::string session = add_session();
    const std::string asked = core::new_uuid_v4(), other = core::new_uuid_v4();
    // The two points share the session and the text and differ in id and key, so just the job's
    // `pointIds` can tell which one may be written.
    for (const auto& [id, key] : {std::pair{asked, "seq-1"}, std::pair{other, "seq-2"}})
        exec("INSERT INTO hearing_opposing_points (id, data_space_id, session_id, point_key, text, created_at, "
             "updated_at) VALUES ('" + id + "', '" + space + "', '" + session + "', '" + key + "', '借款已经还清', '" +
             kT + "', '" + kT + "')");
    queue_live_job(session, "rebuttal", Json{{"pointIds", Json::array({asked})}});
    script_read();
    fake.script(FakeAnswer::say({R"({"items":[{"pointId":")" + asked +
                                 R"(","rebuttal":"无还款凭证","sources":["起诉状 第1页"]},{"pointId":")" + other +
                                 R"(","rebuttal":"顺带反驳","sources":["起诉状 第1页"]}]})"}));
    run_worker();
    EXPECT_EQ(job_state(), "succeeded:");
    EXPECT_NE(text("SELECT rebuttal_json FROM hearing_opposing_points WHERE id = '" + asked + "'").find("无还款凭证"),
              std::string::npos);
    EXPECT_EQ(text("SELECT rebuttal_json FROM hearing_opposing_points WHERE id = '" + other + "'"), "NULL");
}

TEST(HearingEvidenceAnswers, AnAnswerTakesItsTurnsPlaceInTurnOrderAndTwentyStay) {
    auto entry = [](const Json& turn, const std::string& answer) { return Json{{"turnSeq", turn}, {"answer", answer}}; };
    // Renders each entry as turn and answer, such as "5:c". The turn is dumped as JSON, so 2.5 and
    // -1 show up exactly as they were stored.
    auto turns = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e["turnSeq"].dump() + ":" + e.value("answer", ""));
        return out;
    };
    const Json three_seven = Json::array({entry(3, "a"), entry(7, "b")});
    // Turn 5 falls between 3 and 7. In the next check turn 7 is already present, so its answer is
    // replaced in place and the list does not grow.
    EXPECT_EQ(turns(with_evidence_answer(three_seven, entry(5, "c"), 5)),
              (std::vector<std::string>{"3:a", "5:c", "7:b"}));
    EXPECT_EQ(turns(with_evidence_answer(three_seven, entry(7, "new"), 7)), (std::vector<std::string>{"3:a", "7:new"}));
    // Not a list: the new entry alone.
    EXPECT_EQ(turns(with_evidence_answer(Json{{"x", 1}}, entry(1, "n"), 1)), (std::vector<std::string>{"1:n"}));
    // A fraction sorts as 0 and is never taken for turn 2 or 3.
    const Json fraction = Json::array({entry(2.5, "f")});
    // The stored 2.5 counts as 0 for sorting, so it stands before 2, and it is not replaced by the
    // answer for turn 2.
    EXPECT_EQ(turns(with_evidence_answer(fraction, entry(2, "two"), 2)), (std::vector<std::string>{"2.5:f", "2:two"}));
    EXPECT_EQ(turns(with_evidence_answer(Json::array({entry(3, "t")}), entry(-1, "neg"), -1)),
              (std::vector<std::string>{"-1:neg", "3:t"}));
    // Turns 1 to 20 fill the list. Adding 21 drops the lowest turn, leaving 2 to 21, so the limit
    // is applied after the new entry is in its place.
    Json twenty = Json::array();
    for (int t = 1; t <= 20; ++t) twenty.push_back(entry(t, ""));
    const Json kept = with_evidence_answer(twenty, entry(21, ""), 21);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front()["turnSeq"], 2);
    EXPECT_EQ(kept.back()["turnSeq"], 21);
    // The largest unsigned 64-bit number does not fit a signed one and reads as 0 instead of
    // wrapping to -1. A negative integer is kept, and a number written as a string also reads as
    // 0.
    EXPECT_EQ(payload_turn_seq(Json{{"turnSeq", 18446744073709551615ull}}, "turnSeq"), 0);
    EXPECT_EQ(payload_turn_seq(Json{{"turnSeq", -4}}, "turnSeq"), -4);
    EXPECT_EQ(payload_turn_seq(Json{{"turnSeq", "4"}}, "turnSeq"), 0);
}

TEST(HearingSlowAnswers, TheReadersTakeOnlyTheKindsExactObject) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"answer":"a","sources":["s"],"confidence":"medium"})", true},
        {"前言\n```json\n{\"answer\":\"a\",\"sources\":[],\"confidence\":\"low\"}\n```\n后记", true},
        {R"(看 {"answer":"a","sources":["s"],"confidence":"high"} 完)", true},
        {R"(（备注{略}）{"answer":"a","sources":["s"],"confidence":"high"})", false},
        {R"({"answer":"a","sources":["s"],"confidence":"High"})", false},
        {R"({"answer":"a","sources":["s"],"confidence":"high","x":1})", false},
        {R"({"answer":"a","answer":"b","sources":["s"],"confidence":"high"})", false},
        {R"({"answer":1,"sources":["s"],"confidence":"high"})", false},
    };
    // Text around the object is accepted, but just the first balanced braces are tried: the remark
    // {略} comes first, is not JSON, and the valid object after it is not reached. An extra key, a
    // repeated key, a wrong type or a capital in "High" each refuse the answer.
    for (const auto& c : cases) EXPECT_EQ(parse_evidence_qa_answer(c.text).has_value(), c.ok) << c.text;
    EXPECT_FALSE(parse_rebuttal_answer(R"({"items":[{"pointId":"p","rebuttal":"r","sources":[],"extra":1}]})"));
    EXPECT_TRUE(parse_debate_card_answer(R"({"issues":[{"issue":"i","points":["p"]}],"closing":"c"})"));
    // Content begins on the line after the opening fence, so an object on the fence line itself is
    // not part of it. The next check shows that a fence left open runs to the end of the text.
    EXPECT_EQ(fenced_block_text("```json {\"a\":1}```"), "");
    EXPECT_EQ(fenced_block_text("```json\n{\"a\":1}"), "{\"a\":1}");
    // A brace inside a string does not count towards the balance. In the next check the depth goes
    // 1, 2, 1 and never returns to 0, and the search does not start again at the inner brace.
    EXPECT_EQ(first_balanced_json_object(R"(x {"a":"}"} y)"), std::optional<std::string>(R"({"a":"}"})"));
    EXPECT_EQ(first_balanced_json_object(R"({"a": 1 {"b":2})"), std::nullopt);
}

TEST(HearingSlowAnswers, TheLimitsAndTheReadCount) {
    // Each input breaks one limit, so the returned code is unambiguous. Here it is 81 ASCII
    // characters of answer with an accepted source count and confidence.
    EXPECT_EQ(check_evidence_qa_answer({std::string(81 * 3, 'a').substr(0, 81), {"s"}, "low"}),
              std::optional<std::string>("evidence_qa_answer_length"));
    EXPECT_EQ(check_evidence_qa_answer({"a", {"1", "2", "3", "4", "5", "6"}, "low"}),
              std::optional<std::string>("evidence_qa_sources"));
    // The first item is within the limits and the second has four sources, so the check has to go
    // on past the first item.
    EXPECT_EQ(check_rebuttal_answer({{"p", "r", {"s"}}, {"q", "r", {"1", "2", "3", "4"}}}),
              std::optional<std::string>("rebuttal_sources"));
    EXPECT_EQ(check_debate_card_answer({{{"i", {"p"}}}, std::string(41, 'c')}),
              std::optional<std::string>("debate_closing_length"));
    // Builds a tool result that counts unless an argument says otherwise, so each call below shows
    // the one thing it changes.
    const auto read = [](Json details, const char* tool = "read_case_doc", bool ok = true) {
        ar::RunToolResult r;
        r.tool = tool;
        r.success = ok;
        r.details = std::move(details);
        return r;
    };
    const Json good{{"citation", {{"document_link_id", "dl"}, {"_host_read_ordinal", 1}}}};
    Json refused = good;
    refused["doc_id_invalid"] = true;
    // The key is present but false, and the read still counts: its value matters, not its
    // presence.
    Json kept = good;
    kept["doc_id_invalid"] = false;
    const auto ordinal = [&](Json v) {
        Json d = good;
        d["citation"]["_host_read_ordinal"] = std::move(v);
        return d;
    };
    EXPECT_EQ(count_material_reads({read(good), read(kept), read(good, "find_in_document")}), 3u);
    // Seven calls, each with one defect: a refused id, a listing tool, a failed call, and ordinals
    // of 0, 1.5, the string "3" and -1. The total of 0 shows that each defect is enough alone.
    EXPECT_EQ(count_material_reads({read(refused), read(good, "list_case_docs"), read(good, "read_case_doc", false),
                                    read(ordinal(0)), read(ordinal(1.5)), read(ordinal("3")), read(ordinal(-1))}),
              0u);
}

TEST(HearingSlowPrompts, TheTranscriptShowsTheLastTurnsWithTheirLabels) {
    std::vector<HearingTurnView> turns;
    for (int i = 1; i <= 25; ++i) {
        HearingTurnView t;
        t.seq = i;
        t.speaker = HearingSpeaker::judge;
        t.text = "问" + std::to_string(i);
        turns.push_back(t);
    }
    // Index 6 is turn 7. For a stage turn the label is made from the text "evidence", while the
    // text itself is still printed after it.
    turns[6].speaker = HearingSpeaker::stage;
    turns[6].text = "evidence";
    const std::string last20 = render_recent_turns(turns, 20, 500);
    // With 25 turns and a count of 20 the first one shown is 25 - 20 + 1 = 6.
    EXPECT_TRUE(last20.starts_with("第6条 【法官】问6\n第7条 【阶段：举证质证】evidence\n")) << last20;
    EXPECT_EQ(render_recent_turns({}, 20, 500), "（本场还没有发言）\n");
    const std::string plain = prep_pack_system_prompt(false, false);
    EXPECT_NE(plain.find("不要写「律师修订处理」一节"), std::string::npos);
    EXPECT_NE(prep_pack_system_prompt(true, true).find("总长 3000–14000 字"), std::string::npos);
    EXPECT_TRUE(evidence_qa_system_prompt().starts_with("════════════════ 庭审查证据答问（最高优先级）════════════════"));
}

// The prompt of a pack carries every fixed line the pack's checks and the
// lawyer rely on, by its two flags; the shortening run keeps the same marks.
TEST(HearingSlowPrompts, ThePackAndItsShorteningCarryTheirFixedLines) {
    // Searched for verbatim under each flag pair in the table, so rewording one of these lines in
    // the prompt needs the same change here.
    const std::vector<std::string> always = {
        "**材料里没有的一律不写，不得编造证据、页码、金额、日期**",
        "律师补充——权威，须吸收",
        "本次律师要求",
        "产出 Markdown（顺序如下，标题逐字使用）：",
        "（没有答辩状就写「未收到答辩状」，不要编）",
        "### 核心争点（决定请求或抗辩成不成立；最多 3 个，逐个展开）",
        "### 次级争点（影响责任范围、数额或举证安排；最多 3 个，压缩写）",
        "### 背景性分歧（只补叙事；最多 3 条，一行一条）",
        "〔事实〕", "〔法律〕", "〔事实（涉证据规则）〕",
        "- 我方：", "- 对方：", "- 我方要点：",
        "材料中未见对方书面意见", "预判", "条号待核", "双方无争议事项", "材料中未见对方书面意见，暂不列",
        "本节最后一行固定写：以上为我方预判，待律师确认；以法庭归纳为准。",
    };
    struct Case {
        bool review, edits;
        std::vector<std::string> has, lacks;
    };
    // `has` and `lacks` together show that a flag adds its own section and does not bring in the
    // other's. The review flag also lowers budgets: the evidence section goes from 3000 to 2500
    // characters and the upper total from 15000 to 14000.
    const Case cases[] = {
        {false, false,
         {"## 证据目录（约 3000 字）", "## 我方风险点（约 2500 字）", "总长 3000–15000 字",
          "最终**只输出六个二级标题组成的 Markdown 正文**"},
         {"上次庭审回顾与本次重点", "【两条红线】", "律师上版修订清单"}},
        {true, false,
         {"## 证据目录（约 2500 字）", "法庭已归纳（据律师速记，以笔录为准）", "速记中未见法庭归纳焦点",
          "## 上次庭审回顾与本次重点", "以下取自律师现场速记，不是法庭笔录，以书记员笔录为准", "我方已陈述、本次须保持一致",
          "按材料说准确 / 以书面材料为准、庭后核实", "【两条红线】", "请求法庭记录在案 / 固定该自认", "总长 3000–14000 字",
          "不要写「律师修订处理」一节。"},
         {"律师上版修订清单"}},
        {false, true,
         {"律师上版修订清单", "## 律师修订处理", "【已按材料更正律师修订：原为『…』，见《材料名》第 X 页】", "建议恢复：理由 + 材料位置",
          "已随材料更新", "不许漏条。", "律师修订处理放在最后，不计入前面各节。"},
         {"【两条红线】"}},
    };
    for (const auto& c : cases) {
        const std::string prompt = prep_pack_system_prompt(c.review, c.edits);
        // A failure prints the two flags as digits and then the missing line, so "10" means review
        // without edits.
        for (const auto& line : always) EXPECT_NE(prompt.find(line), std::string::npos) << c.review << c.edits << line;
        for (const auto& line : c.has) EXPECT_NE(prompt.find(line), std::string::npos) << c.review << c.edits << line;
        for (const auto& line : c.lacks) EXPECT_EQ(prompt.find(line), std::string::npos) << c.review << c.edits << line;
    }
    // The target of 16000 characters lies below the 20000 that triggers shortening, which leaves
    // room for a model that overshoots. The list of headings follows the same flags as the pack's
    // prompt, so the shortened text keeps the review section.
    const std::string shorten = prep_pack_compaction_prompt(true, false);
    for (const char* line :
         {"压到 16000 字以内", "时间线与金额、我方风险点、上次庭审回顾与本次重点；不要写「律师修订处理」一节）。", "预判", "材料中未见对方书面意见",
          "条号待核", "法庭已归纳（据律师速记，以笔录为准）", "速记中未见法庭归纳焦点", "双方无争议事项", "由律师判断",
          "不要 JSON、不要代码围栏、不要解释文字。"})
        EXPECT_NE(shorten.find(line), std::string::npos) << line;
    EXPECT_NE(prep_pack_compaction_prompt(false, true).find("我方风险点；律师修订处理仍放在最后）。"), std::string::npos);
}

}  // namespace
}  // namespace qm::hearing
