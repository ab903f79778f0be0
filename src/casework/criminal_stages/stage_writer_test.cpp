/*
 * Drives stage, custody and deadline writes against a test database and checks the receipt, the
 * stored rows, the case revision and the read-back view they leave. JSON text goes through the
 * matching input reader into one recording call, and the receipt is parsed back to JSON; refusals
 * are compared by their text or code. Tests that create a person must first call confirm(), whose
 * rows carry the same run, turn and session ids as the binding. With the kill variables set in the
 * environment, the program instead performs one entry and dies inside it before any test starts,
 * which is how crash rollback is checked.
 */
#include "casework/criminal_stages/stage_writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "foundation/core/hash.h"
#include "casework/criminal_stages/bootstrap.h"
#include "casework/criminal_stages/custody_writer.h"
#include "casework/criminal_stages/stages_view.h"
#include "case/home_board/home_board_test_support.h"
#include "desks/reminders/reminder_feed.h"

namespace qm::criminal_stages {
namespace {

using core::Json;

// Set together by the kill test and read by the child. The database path alone decides whether the
// process is a child; the other two are then read without a check, so setting the path without
// them would build a string from a null pointer.
constexpr const char* kKillDbEnv = "QM_CRIMINAL_KILL_DB";
constexpr const char* kKillSpaceEnv = "QM_CRIMINAL_KILL_SPACE";
constexpr const char* kKillPrincipalEnv = "QM_CRIMINAL_KILL_PRINCIPAL";
// The ids match those seeded in SetUp, because the child opens the parent's database file and
// never seeds one itself. The parent sends this same text again after the kill to show that
// nothing of the first attempt remains.
constexpr const char* kKillEnter =
    R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","subjectPartyEntityId":"p-zhang","procedureId":"proc-inv"})";

// In the child: one stage entry that dies just before its commit.
[[maybe_unused]] const bool kill_child_ran = [] {
    // An ordinary run has no such variable and returns here, so initialisation goes on to the
    // tests. In a child neither path below returns, so the tests are not run a second time.
    const char* path = std::getenv(kKillDbEnv);
    if (!path) return false;
    auto database = db::testing::open_test_pool(path);
    // Exit codes 3 and 4 keep a failed setup distinct from the expected death by signal. _Exit
    // also skips static destructors, which matters because the program is still in the middle of
    // static initialisation.
    if (!database) std::_Exit(3);
    const CriminalWriteBinding b{std::getenv(kKillSpaceEnv), "case-1", "run", "turn", "session",
                                 std::getenv(kKillPrincipalEnv)};
    CriminalWriteHooks hooks;
    // SIGKILL cannot be caught, so no destructor and no explicit rollback runs in the child.
    // Whatever the database shows afterwards is due to the missing commit alone, not to cleanup
    // code.
    hooks.before_commit = [] { ::raise(SIGKILL); };
    (void)record_criminal_stage(*database, nullptr, b, *read_record_criminal_stage_input(Json::parse(kKillEnter)), hooks);
    // Reached only when the write came back without running the hook, for example because it was
    // refused earlier. The code then tells the parent that the kill point was missed.
    std::_Exit(4);
}();

// Covers the tolerant side of the reader: a space in place of T and a lower-case z are accepted
// and rewritten as T and +00:00. The fraction .500 is kept at its full three digits, and a date
// without a time gives none rather than midnight.
TEST(CriminalTimeText, KeepsItsOwnOffset) {
    EXPECT_EQ(criminal_time_text("2026-09-20T00:00:00+08:00"), "2026-09-20T00:00:00+08:00");
    EXPECT_EQ(criminal_time_text("2026-09-20 00:00:00z"), "2026-09-20T00:00:00+00:00");
    EXPECT_EQ(criminal_time_text("2026-09-20T00:00:00.500-05:30"), "2026-09-20T00:00:00.500-05:30");
    EXPECT_EQ(criminal_time_text("2026-09-20"), std::nullopt);
}

// A criminal case with one person, linked once to an investigation, and a
// recognised document to rest the facts on.
class StageWriterTest : public home_board::testing::HomeBoardFixture {
protected:
    // The base fixture must be set up first, since its database and space_ are used by the
    // inserts. The writes under test need the rows together: person, procedure, the link between
    // them, and a document with a live link and a source view.
    void SetUp() override {
        HomeBoardFixture::SetUp();
        add_case("case-1", "张三涉嫌盗窃案", case_domain::CaseClassification::criminal);
        // Placeholder digests with the length of a SHA-256 in hex. The document and its source
        // view revision get the same two values, so the view agrees with the document it
        // describes.
        const std::string ds = s(space_), sha(64, 'a'), text(64, 'b');
        // Parents are inserted before the rows that refer to them: person and procedure before
        // procedure_parties, document before its link and view. The stage word never appears in
        // kEnter; the "investigation" later read from the view comes from the procedure type
        // seeded here.
        seed("INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES ('p-zhang', " + ds + ", 'case-1', 'natural_person', '张三', "
             "'op', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
             "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
             "created_operation_id, created_at, updated_at) VALUES ('proc-inv', " + ds + ", 'case-1', "
             "'criminal_investigation', 'criminal', 10, 0, 'in_progress', 'unknown', 'confirmed', 'user', 1, 'op', "
             "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, legal_role, "
             "assertion_status, user_locked, created_operation_id, created_at) VALUES ('pp-1', " + ds + ", 'case-1', "
             "'proc-inv', 'p-zhang', '被告人', 'confirmed', 1, 'op', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES "
             "('d1', " + ds + ", " + s(sha) + ", " + s(text) + ", 'x');"
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('l1', " + ds + ", 'd1', 'case-1', '/案卷/拘留通知书.pdf', "
             "'/案卷/拘留通知书.pdf', 'fi', '2026-01-01');"
             "INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
             "source_sha256, extracted_text_sha256, activated_at) VALUES (" + ds + ", 'case-1', 'd1', 1, " + s(sha) +
             ", " + s(text) + ", 'x')");
    }
    // The run, turn and session texts are repeated literally in confirm() and in the kill child.
    // Changing one here without the others would detach the seeded confirmation from the write
    // that needs it.
    CriminalWriteBinding binding() const { return {space_, "case-1", "run", "turn", "session", principal_}; }
    // Passes a null event hub, so no page is notified, and hands a refusal on unchanged so that
    // tests can compare its exact text. Input that does not read is reported as a test failure,
    // not returned as a refusal.
    host_tools::ToolResult<Json> write(const char* args) {
        auto in = read_record_criminal_stage_input(Json::parse(args));
        EXPECT_TRUE(in) << in.error();
        auto r = record_criminal_stage(*db_, nullptr, binding(), *in);
        if (!r) return std::unexpected(r.error());
        return Json::parse(*r);
    }
    // Counts fact commits for the case: a recorded entry raises it by one, while a replay or a
    // refusal leaves it alone. Tests take it before a call to prove that a failed write left no
    // trace.
    int64_t revision() {
        return db::testing::scalar_int_on(*db_, "SELECT current_revision FROM case_domain_revisions WHERE case_file_id = 'case-1'");
    }
};

// Names person and procedure by id, so no confirmation is needed. The end text below repeats both
// ids, which is how it finds the occurrence that this entry opened.
constexpr const char* kEnter =
    R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","subjectPartyEntityId":"p-zhang","procedureId":"proc-inv"})";
constexpr const char* kEnd =
    R"({"action":"end","occurredAt":"2026-11-01T00:00:00+08:00","subjectPartyEntityId":"p-zhang","procedureId":"proc-inv"})";

// The order of calls matters, since each step relies on the stage state left by the one before:
// nothing open, open, replayed, in conflict, closed, closed again.
TEST_F(StageWriterTest, EnterReplayAndEnd) {
    auto early_end = write(kEnd);
    ASSERT_FALSE(early_end);
    EXPECT_EQ(early_end.error().text(), "内部错误:没有可闭合的 open stage");

    // Taken after the refused end, so the later comparison with before + 1 counts the entry alone.
    const int64_t before = revision();
    auto entered = write(kEnter);
    ASSERT_TRUE(entered) << entered.error().text();
    EXPECT_EQ((*entered)["status"], "recorded");
    EXPECT_EQ((*entered)["replayed"], false);
    EXPECT_EQ((*entered)["personId"], "p-zhang");
    EXPECT_EQ((*entered)["subjectPartyEntityId"], "p-zhang");
    EXPECT_EQ((*entered)["procedureId"], "proc-inv");
    EXPECT_EQ((*entered)["createdPerson"], false);
    EXPECT_EQ((*entered)["resultRevision"], before + 1);
    EXPECT_EQ(revision(), before + 1);
    const std::string fact_id = (*entered)["factAssertionId"];
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT predicate || '|' || user_locked || '|' || assertion_status FROM "
                                                "fact_assertions WHERE id = '" + fact_id + "'"),
              std::optional<std::string>("criminal.stage.entered|1|confirmed"));

    // Repeating the entry with the same time returns the receipt of the first one: same record,
    // operation and result revision, although the call itself committed nothing. The created flags
    // are absent from a replayed receipt, so a reader must test for the key before using it.
    auto replay = write(kEnter);
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_EQ((*replay)["replayed"], true);
    EXPECT_EQ((*replay)["recordId"], (*entered)["recordId"]);
    EXPECT_EQ((*replay)["operationId"], (*entered)["operationId"]);
    EXPECT_EQ((*replay)["resultRevision"], (*entered)["resultRevision"]);
    EXPECT_FALSE(replay->contains("createdPerson"));
    EXPECT_EQ(revision(), before + 1);

    // The same instant in UTC is another time text.
    auto utc = write(R"({"action":"enter","occurredAt":"2026-09-19T16:00:00Z","subjectPartyEntityId":"p-zhang","procedureId":"proc-inv"})");
    // 16:00 UTC on the 19th is 00:00 at +08:00 on the 20th, yet the entry is refused instead of
    // replayed. Times are matched as text with their offset, so a caller must resend the offset it
    // first used.
    ASSERT_FALSE(utc);
    EXPECT_EQ(utc.error().text(), "内部错误:同一 person/Procedure/stage 已有不同进入时间");

    auto ended = write(kEnd);
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ((*ended)["recordId"], (*entered)["recordId"]);
    // An end differs from an entry here: repeating it with the same time is an error, not a
    // replay.
    auto again = write(kEnd);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "内部错误:StageAlreadyClosed");

    // One occurrence with both times shows that the end closed the existing row instead of adding
    // a second one. The offsets come back as they were given.
    auto view = load_case_criminal_stages(*db_, "case-1");
    ASSERT_TRUE(view);
    ASSERT_EQ((*view)["stageOccurrences"].size(), 1u);
    EXPECT_EQ((*view)["stageOccurrences"][0]["startedAt"], "2026-09-20T00:00:00+08:00");
    EXPECT_EQ((*view)["stageOccurrences"][0]["endedAt"], "2026-11-01T00:00:00+08:00");
    EXPECT_EQ((*view)["stageOccurrences"][0]["stageKind"], "investigation");
}

// The end on 1 September precedes the entry on 20 September. The refusal comes from the database
// and is wrapped in the writer's own prefix; its wording speaks of closing once, but it is also
// what an end earlier than the entry receives. Fact and row share one transaction, so neither the
// revision nor an ended fact may remain.
TEST_F(StageWriterTest, AnEndBeforeTheEntryIsRefusedAndLeavesNothing) {
    ASSERT_TRUE(write(kEnter));
    const int64_t before = revision();
    auto r = write(R"({"action":"end","occurredAt":"2026-09-01T00:00:00+08:00","subjectPartyEntityId":"p-zhang","procedureId":"proc-inv"})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("刑事写入数据库失败："), std::string::npos);
    EXPECT_NE(r.error().text().find("criminal stage may only close once"), std::string::npos);
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM fact_assertions WHERE predicate = 'criminal.stage.ended'"), 0);
}

// A name with a stage, in place of the two ids, asks for a creation. confirm() has not been
// called, so no answered question exists for this turn and the write stops with the
// missing-receipt code.
TEST_F(StageWriterTest, ACreationWithoutTheLawyersAnswerIsRefused) {
    auto r = write(R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","subjectName":"李四","procedureStage":"investigation"})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("（criminal_bootstrap_receipt_missing）"), std::string::npos);
}

TEST_F(StageWriterTest, ACaseWithoutMaterialsIsRefused) {
    // Unlinks the single seeded document while its source view row stays. The refusal therefore
    // shows that a source view does not count once its document has left the case.
    seed("UPDATE document_links SET unlinked_at = 'x'");
    auto r = write(kEnter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "内部错误:当前案件没有可溯材料（尚无已导入且识别完成的来源视图）。请先导入拘留 / 逮捕等文书，再在助手里确认日期。");
}

// A free function has no access to the fixture's protected binding(), so the test bodies, which
// derive from the fixture, pass the binding and the database in. Otherwise it follows the same
// path as write(), with the custody input reader and writer.
host_tools::ToolResult<Json> custody(StageWriterTest& t, db::V5Database& db, const CriminalWriteBinding& b,
                                     const std::string& args) {
    auto in = read_record_custody_measure_input(Json::parse(args));
    EXPECT_TRUE(in) << in.error();
    auto r = record_custody_measure(db, nullptr, b, *in);
    (void)t;
    if (!r) return std::unexpected(r.error());
    return Json::parse(*r);
}

// Follows one measure from start to release. A person may hold one unreleased measure at a time,
// so what a start does depends on the measure that is still open.
TEST_F(StageWriterTest, CustodyStartChangeAndReplay) {
    const auto call = [&](const std::string& args) { return custody(*this, *db_, binding(), args); };
    const std::string who = R"("subjectPartyEntityId":"p-zhang","procedureId":"proc-inv")";
    auto started = call(R"({"action":"start","measureKind":"detention","custodyPlace":"某看守所",)" + who + "}");
    ASSERT_TRUE(started) << started.error().text();
    const std::string measure = (*started)["custodyMeasureId"];
    EXPECT_EQ((*started)["recordId"], measure);
    EXPECT_EQ((*started)["createdPerson"], false);

    // Identical details replay the open measure. The next call differs in kind, detention against
    // arrest, and is refused with the advice to use a change, so a start can never silently
    // replace the measure in force.
    auto replay = call(R"({"action":"start","measureKind":"detention","custodyPlace":"某看守所",)" + who + "}");
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_EQ((*replay)["replayed"], true);
    EXPECT_EQ((*replay)["recordId"], measure);
    EXPECT_FALSE(replay->contains("createdPerson"));
    auto second = call(R"({"action":"start","measureKind":"arrest",)" + who + "}");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "内部错误:当前人员已有未释放措施，请使用 change");

    const std::string change = R"({"action":"change","changeKind":"changed","resultingMeasureKind":"arrest","custodyMeasureId":")" +
                               measure + "\"," + who + "}";
    auto changed = call(change);
    ASSERT_TRUE(changed) << changed.error().text();
    // A change has a record id of its own, while custodyMeasureId still names the measure it
    // belongs to. For a start the two are equal, so code that needs the measure must read
    // custodyMeasureId.
    EXPECT_EQ((*changed)["custodyMeasureId"], measure);
    EXPECT_NE((*changed)["recordId"], measure);
    auto again = call(change);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["replayed"], true);
    EXPECT_EQ((*again)["recordId"], (*changed)["recordId"]);

    // An id that matches no measure gets the same refusal as one belonging to somebody else.
    auto foreign = call(R"({"action":"change","changeKind":"released","resultingMeasureKind":"released","custodyMeasureId":"m-x",)" + who + "}");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "内部错误:custodyMeasureId 不属于当前人员");

    auto view = load_case_criminal_stages(*db_, "case-1");
    ASSERT_TRUE(view);
    ASSERT_EQ((*view)["custody"].size(), 1u);
    // The measure keeps its starting kind, detention, even after the change to arrest. The current
    // kind has to be read from the latest entry in changes.
    EXPECT_EQ((*view)["custody"][0]["measureKind"], "detention");
    EXPECT_EQ((*view)["custody"][0]["custodyPlace"], "某看守所");
    ASSERT_EQ((*view)["custody"][0]["changes"].size(), 1u);
    EXPECT_EQ((*view)["custody"][0]["changes"][0]["resultingMeasureKind"], "arrest");

    // Released, the person may be given a new measure.
    ASSERT_TRUE(call(R"({"action":"change","changeKind":"released","resultingMeasureKind":"released","custodyMeasureId":")" +
                     measure + "\"," + who + "}"));
    // The release ended the open measure, so this start is accepted and gets a new id instead of
    // reopening the old one.
    auto fresh = call(R"({"action":"start","measureKind":"bail_pending_trial",)" + who + "}");
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_NE((*fresh)["custodyMeasureId"], measure);
}

// The lawyer answered "确认" to the canonical question in the message that
// started this run.
void confirm(StageWriterTest& t, db::V5Database& db, const std::string& space, const std::string& principal,
             const BootstrapQuestionParams& params, const std::string& answer = "确认") {
    (void)t;
    // The question is built by the production function from the same parameters, so its JSON and
    // hash agree with what the writer expects. The parameters must match the later call in name,
    // stage, case number and authority.
    const auto c = criminal_bootstrap_questions(params);
    // The message is tied to the question by the hash of this text, question, arrow and answer,
    // with exactly this spacing. Passing another answer changes only this hash; the question row
    // is still stored as answered.
    const std::string summary = criminal_bootstrap_question_text(params) + " → " + answer;
    const auto s = [](const std::string& v) { return "'" + v + "'"; };
    // The rows form a chain: question ask-1 was asked in run-before and points through
    // answer_operation_request_id to the message turn, which has the same id as the binding's
    // turn. The current run exists as a running row for the same principal and session. If one of
    // these ids differs, the answer no longer belongs to this turn.
    home_board::testing::seed_past_guards(
        db,
        "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
        "updated_at) VALUES ('ws-1', " + s(space) + ", 'case', 'case-1', '工作台', 1, 'x', 'x');"
        "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
        "state, created_at, updated_at) VALUES ('run', " + s(space) + ", " + s(principal) +
        ", 'session', 'cap', '{}', 'running', 'x', 'x');"
        "INSERT INTO workbench_message_operations (data_space_id, request_id, workspace_id, workspace_revision, "
        "session_id, session_revision, principal_id, payload_sha256, content_sha256, state, outcome_code, created_at, "
        "updated_at) VALUES (" + s(space) + ", 'turn', 'ws-1', 1, 'session', 0, " + s(principal) + ", " +
        s(std::string(64, 'a')) + ", " + s(core::sha256_hex(summary)) + ", 'accepted', 'accepted', 'x', 'x');"
        "INSERT INTO workbench_user_input_requests (request_id, data_space_id, workspace_id, session_id, run_id, "
        "run_epoch, questions_json, questions_sha256, state, answer_operation_request_id, created_at, updated_at, "
        "answered_at) VALUES ('ask-1', " + s(space) + ", 'ws-1', 'session', 'run-before', 1, " + s(c.questions_json) +
        ", " + s(core::sha256_hex(c.questions_json)) + ", 'answered', 'turn', 'x', 'x', 'x')");
}

// Shows a creation and how to reach its result again: a second call by name is refused because the
// person now exists, while the ids from the first receipt lead to a replay.
TEST_F(StageWriterTest, AConfirmedEntryCreatesThePersonAndTheProcedure) {
    confirm(*this, *db_, space_, principal_, {"李四", true, CriminalProcedureStage::investigation, {}, {}});
    constexpr const char* kNew =
        R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","subjectName":"李四","procedureStage":"investigation"})";
    auto created = write(kNew);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ((*created)["createdPerson"], true);
    EXPECT_EQ((*created)["createdProcedure"], true);
    // The new ids are derived from the case, the question and a role word, so the test can compute
    // them in advance. The same confirmed question always gives the same person and procedure id.
    EXPECT_EQ((*created)["personId"], criminal_stable_id("case-1", "ask-1", "party"));
    EXPECT_EQ((*created)["procedureId"], criminal_stable_id("case-1", "ask-1", "procedure"));
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT display_name FROM party_entities WHERE id = '" +
                                                    (*created)["personId"].get<std::string>() + "'"),
              std::optional<std::string>("李四"));
    // By name the person is now an existing one, whom the agent must name by id.
    auto by_name = write(kNew);
    ASSERT_FALSE(by_name);
    EXPECT_NE(by_name.error().text().find("姓名命中既有人员"), std::string::npos);
    const std::string by_id = R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","subjectPartyEntityId":")" +
                              (*created)["personId"].get<std::string>() + R"(","procedureId":")" +
                              (*created)["procedureId"].get<std::string>() + R"("})";
    // The confirmation rows are still in place, but with both ids given there is nothing left to
    // create. The call finds the record written during the creation and returns it.
    auto again = write(by_id.c_str());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["replayed"], true);
    EXPECT_EQ((*again)["recordId"], (*created)["recordId"]);
}

// Seeds a complete confirmation chain whose answer is 取消. The question is marked answered, so the
// refusal must come from the content of the answer, and the last check proves that no person was
// created before it.
TEST_F(StageWriterTest, AQuestionWithTheStageWordOrACancelIsRefused) {
    confirm(*this, *db_, space_, principal_, {"李四", true, CriminalProcedureStage::investigation, {}, {}}, "取消");
    auto r = write(R"({"action":"enter","occurredAt":"2026-09-20T00:00:00+08:00","subjectName":"李四","procedureStage":"investigation"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "criminal_bootstrap_answer_mismatch");
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM party_entities WHERE display_name = '李四'"), 0);
}

TEST_F(StageWriterTest, AConfirmedCustodyStartCreatesThePersonAndTheProcedure) {
    // Case number and authority are part of the confirmed question, so the start below repeats
    // both letter for letter. The receipt and the rows then show that what the lawyer confirmed is
    // what the new procedure stores.
    confirm(*this, *db_, space_, principal_,
            {"李四", true, CriminalProcedureStage::investigation, std::string("某公安局刑拘字〔2026〕1号"), std::string("某公安局")});
    const std::string start = R"({"action":"start","measureKind":"detention","subjectName":"李四",)"
                              R"("procedureStage":"investigation","caseNumberRaw":"某公安局刑拘字〔2026〕1号","authority":"某公安局"})";
    auto started = custody(*this, *db_, binding(), start);
    ASSERT_TRUE(started) << started.error().text();
    const std::string person = criminal_stable_id("case-1", "ask-1", "party");
    const std::string procedure = criminal_stable_id("case-1", "ask-1", "procedure");
    EXPECT_EQ((*started)["createdPerson"], true);
    EXPECT_EQ((*started)["createdProcedure"], true);
    EXPECT_EQ((*started)["personId"], person);
    EXPECT_EQ((*started)["procedureId"], procedure);
    // A creation also derives the fact id from the question, with the measure id mixed in. The
    // fact is thereby tied to both the confirmation and the record it supports.
    EXPECT_EQ((*started)["factAssertionId"],
              criminal_stable_id("case-1", "ask-1", "fact-" + (*started)["custodyMeasureId"].get<std::string>()));
    // The stage word investigation becomes the type criminal_investigation with sequence 10, the
    // same pair that SetUp seeds by hand. The new person is linked to it as 被告人, though the input
    // names no role.
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT procedure_type_id || '|' || sequence || '|' || case_number_raw || "
                                                "'|' || authority FROM procedures WHERE id = '" + procedure + "'"),
              std::optional<std::string>("criminal_investigation|10|某公安局刑拘字〔2026〕1号|某公安局"));
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT legal_role FROM procedure_parties WHERE procedure_id = '" +
                                                    procedure + "' AND party_entity_id = '" + person + "'"),
              std::optional<std::string>("被告人"));
    // The new person's measure is changed by id, with no further question.
    auto changed = custody(*this, *db_, binding(),
                           R"({"action":"change","changeKind":"changed","resultingMeasureKind":"arrest","custodyMeasureId":")" +
                               (*started)["custodyMeasureId"].get<std::string>() + R"(","subjectPartyEntityId":")" +
                               person + R"(","procedureId":")" + procedure + R"("})");
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ((*changed)["replayed"], false);
}

// A change of kind "changed" must lead to a different measure, while "extended" and "recalculated"
// may keep the present one. The measure starts as detention, so the first row, detention to
// detention, is refused.
TEST_F(StageWriterTest, AChangedMeasureMustChangeItsKind) {
    const std::string who = R"("subjectPartyEntityId":"p-zhang","procedureId":"proc-inv")";
    auto started = custody(*this, *db_, binding(), R"({"action":"start","measureKind":"detention",)" + who + "}");
    ASSERT_TRUE(started) << started.error().text();
    const std::string measure = (*started)["custodyMeasureId"];
    struct Case {
        std::string change_kind, resulting;
        bool recorded;
    };
    // In order: each recorded change is the history the next one follows.
    const std::vector<Case> cases = {
        {"changed", "detention", false},
        {"extended", "detention", true},
        {"recalculated", "detention", true},
        {"changed", "arrest", true},
        {"changed", "arrest", true},  // the same change again is a replay
        {"extended", "arrest", true},
        {"changed", "arrest", false},
    };
    // Rows five and seven send the same input with different results. Row five directly follows
    // the identical change and is a replay; by row seven an extension lies between, so the call
    // counts as a new change from arrest to arrest and is refused. Reordering the table would
    // alter the expected outcomes.
    for (const auto& c : cases) {
        const int64_t before = revision();
        auto r = custody(*this, *db_, binding(),
                         R"({"action":"change","changeKind":")" + c.change_kind + R"(","resultingMeasureKind":")" +
                             c.resulting + R"(","custodyMeasureId":")" + measure + "\"," + who + "}");
        // A replay also returns a value, so "recorded" in the table means accepted, not that a row
        // was added.
        EXPECT_EQ(r.has_value(), c.recorded) << c.change_kind << "→" << c.resulting;
        if (!r) {
            EXPECT_EQ(r.error().text(), "内部错误:刑事写入数据库失败：强制措施变更的前置措施类型与当前历史不一致");
            EXPECT_EQ(revision(), before);
        }
    }
    auto view = load_case_criminal_stages(*db_, "case-1");
    ASSERT_TRUE(view);
    std::vector<std::string> history;
    for (const auto& c : (*view)["custody"][0]["changes"])
        history.push_back(c["changeKind"].get<std::string>() + ":" + c["previousMeasureKind"].get<std::string>() + "→" +
                          c["resultingMeasureKind"].get<std::string>());
    // Five calls were accepted but four entries exist, because the replay added none. The previous
    // kind was never sent by the caller; it is taken from the history, so it turns from detention
    // to arrest after the third entry.
    EXPECT_EQ(history, (std::vector<std::string>{"extended:detention→detention", "recalculated:detention→detention",
                                                 "changed:detention→arrest", "extended:arrest→arrest"}));
}

TEST_F(StageWriterTest, AKillBeforeTheCommitLeavesNothing) {
    const int64_t before = revision();
    // Passes the child this fixture's database file, space and principal, so that it writes to the
    // very case checked below. The assertion fails unless the child is killed as intended.
    ASSERT_TRUE(home_board::testing::rerun_killed(
        "criminal-write-kill", {{kKillDbEnv, db_path()}, {kKillSpaceEnv, space_}, {kKillPrincipalEnv, principal_}}));
    // A fresh pool reads the file as the dead process left it, including whatever recovery the
    // database does on opening. Row counts and revision must all be those from before the child
    // ran.
    auto reopened = db::testing::open_test_pool(db_path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(db::testing::scalar_int_on(*reopened, "SELECT count(*) FROM criminal_stage_occurrences"), 0);
    EXPECT_EQ(db::testing::scalar_int_on(*reopened, "SELECT count(*) FROM fact_assertions WHERE predicate LIKE 'criminal.%'"), 0);
    EXPECT_EQ(revision(), before);
    // The same call then succeeds, once.
    auto done = write(kKillEnter);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ((*done)["replayed"], false);
    EXPECT_EQ(revision(), before + 1);
}

TEST(CustodyDueInstant, MidnightInShanghaiAsUtc) {
    struct Case {
        const char* due_on;
        const char* expect;  // the due text, or the refusal
        bool ok;
    };
    // Midnight at UTC+8 is 16:00 UTC of the day before, which may cross a year: 1 January 2027
    // becomes 31 December 2026. The summer-time rows use UTC+9 and give 15:00, so a fixed offset
    // of eight hours would fail them. A wrong shape, a day missing from the calendar and a
    // midnight skipped by the clocks are refused with three different texts.
    const Case cases[] = {
        {"2026-11-26", "2026-11-25T16:00:00+00:00", true},
        {"2027-01-01", "2026-12-31T16:00:00+00:00", true},
        {"1988-07-01", "1988-06-30T15:00:00+00:00", true},  // summer time: UTC+9 that day
        {"1988-09-11", "1988-09-10T15:00:00+00:00", true},  // summer time ended at 02:00
        {"1940-06-01", "参数错误:dueOn 无法映射 Asia/Shanghai", false},  // clocks jumped from 00:00
        {"2026-02-30", "内部错误:刑事写入数据库失败：日历上没有这一天：2026-02-30", false},
        {"2026/11/26", "内部错误:刑事写入数据库失败：日期须写成 YYYY-MM-DD：2026/11/26", false},
        {"2026-1-26", "内部错误:刑事写入数据库失败：日期须写成 YYYY-MM-DD：2026-1-26", false},
    };
    for (const auto& c : cases) {
        const auto due = custody_due_instant(c.due_on);
        ASSERT_EQ(due.has_value(), c.ok) << c.due_on;
        EXPECT_EQ(due ? due->text : due.error().text(), c.expect) << c.due_on;
    }
}

TEST_F(StageWriterTest, CustodyDeadlineRecordReplayAndSupersede) {
    const std::string who = R"("subjectPartyEntityId":"p-zhang","procedureId":"proc-inv")";
    auto started = custody(*this, *db_, binding(), R"({"action":"start","measureKind":"detention",)" + who + "}");
    ASSERT_TRUE(started) << started.error().text();
    const std::string measure = (*started)["custodyMeasureId"];
    // The return type is written out because the two returns have different types, an unexpected
    // error and a Json value, which a lambda cannot deduce on its own.
    const auto deadline = [&](const std::string& args) -> host_tools::ToolResult<Json> {
        auto in = read_record_custody_deadline_input(Json::parse(args));
        EXPECT_TRUE(in) << in.error();
        auto r = record_custody_deadline(*db_, nullptr, binding(), *in);
        if (!r) return std::unexpected(r.error());
        return Json::parse(*r);
    };
    const std::string first = R"({"custodyMeasureId":")" + measure + R"(","title":"羁押期限","dueOn":"2026-11-26"})";
    auto recorded = deadline(first);
    ASSERT_TRUE(recorded) << recorded.error().text();
    EXPECT_EQ((*recorded)["dueOn"], "2026-11-26");
    EXPECT_EQ((*recorded)["timezone"], "Asia/Shanghai");
    EXPECT_EQ((*recorded)["personId"], "p-zhang");
    EXPECT_EQ((*recorded)["createdProcedure"], false);
    // A deadline hangs on an existing measure and takes its person from there, so the receipt has
    // no createdPerson key even on a first recording.
    EXPECT_FALSE(recorded->contains("createdPerson"));
    const std::string deadline_id = (*recorded)["deadlineId"];
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT due_at || '|' || status FROM deadlines WHERE id = '" + deadline_id + "'"),
              std::optional<std::string>("2026-11-25T16:00:00+00:00|confirmed"));

    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT assertion_status FROM criminal_custody_deadlines WHERE "
                                               "deadline_id = '" + deadline_id + "'"),
              std::optional<std::string>("confirmed"));

    auto replay = deadline(first);
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_EQ((*replay)["replayed"], true);
    EXPECT_EQ((*replay)["deadlineId"], deadline_id);

    // The title has spaces around it yet matches the earlier one, so titles are compared trimmed.
    // Same measure and title with another date makes a new deadline and marks the old row
    // superseded instead of editing its date.
    auto moved = deadline(R"({"custodyMeasureId":")" + measure + R"(","title":" 羁押期限 ","dueOn":"2026-12-26"})");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_NE((*moved)["deadlineId"], deadline_id);
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT status FROM deadlines WHERE id = '" + deadline_id + "'"),
              std::optional<std::string>("superseded"));

    auto unknown = deadline(R"({"custodyMeasureId":"m-x","title":"羁押期限","dueOn":"2026-11-26"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "内部错误:custodyMeasureId 未命中本案措施");
    // The person may be left out, as in the calls above, but when given it must be the one the
    // measure belongs to.
    auto other = deadline(R"({"custodyMeasureId":")" + measure + R"(","title":"羁押期限","dueOn":"2026-11-26","subjectPartyEntityId":"p-li"})");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "内部错误:期限人员与措施人员不一致");

    // A date the validation would refuse, or one whose midnight the zone
    // skips, writes nothing.
    const int64_t before = revision();
    // The refusals here use a measure and title that already have a confirmed deadline. If the
    // date were checked after superseding, the confirmed row would be lost; the count of one
    // confirms that it is still there.
    auto bad = deadline(R"({"custodyMeasureId":")" + measure + R"(","title":"羁押期限","dueOn":"2026-12-32"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "内部错误:刑事写入数据库失败：日历上没有这一天：2026-12-32");
    auto skipped = deadline(R"({"custodyMeasureId":")" + measure + R"(","title":"羁押期限","dueOn":"1940-06-01"})");
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().text(), "参数错误:dueOn 无法映射 Asia/Shanghai");
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT count(*) FROM deadlines WHERE status = 'confirmed'"), 1);

    // The reminder feed lists the confirmed date, not the superseded one.
    auto feed = reminders::load_reminder_feed(*db_, space_, core::parse_rfc3339("2026-10-01T00:00:00Z").value());
    ASSERT_TRUE(feed) << feed.error().text();
    std::vector<std::string> due;
    for (const auto& item : feed->items)
        if (item.source_kind == "criminal_custody_deadline") due.push_back(item.due_local_date);
    EXPECT_EQ(due, (std::vector<std::string>{"2026-12-26"}));

    auto view = load_case_criminal_stages(*db_, "case-1");
    ASSERT_TRUE(view);
    // Unlike the feed, the case view keeps the superseded deadline and lists it before its
    // replacement, so readers must look at the status.
    ASSERT_EQ((*view)["custodyDeadlines"].size(), 2u);
    EXPECT_EQ((*view)["custodyDeadlines"][0]["dueAt"], "2026-11-25T16:00:00+00:00");
    EXPECT_EQ((*view)["custodyDeadlines"][0]["status"], "superseded");
    EXPECT_EQ((*view)["custodyDeadlines"][1]["status"], "confirmed");
}

}  // namespace
}  // namespace qm::criminal_stages
