// Turns of a session on our runtime process against the fake model: the
// checks of a send, the streamed answer, failures, compaction, stop and
// steer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "models/agent_protocol/native.h"
#include "foundation/base/diagnostic_log.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launcher.h"
#include "foundation/commands/event_hub.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "casework/independent_pi/adversarial_review.h"
#include "casework/independent_pi/person_lookup.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/citation_seals.h"
#include "casework/independent_pi/case_tools.h"
#include "casework/independent_pi/legal_data_gate.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/independent_pi/turn_fixture.h"
#include "casework/independent_pi/turn.h"
#include "foundation/core/hash.h"
#include "foundation/telemetry/telemetry.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::independent_pi {
namespace {

using qm::testing::FakeAnswer;
using qm::testing::FakeChatCompletions;
using testing::kT;
namespace fs = std::filesystem;

// The key the fixture saved; the streaming test expects it in the model request's bearer header.
constexpr const char* kKey = testing::kTurnModelKey;
// A one-pixel PNG, small and in a web format, so it reaches the model as it is.
constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Adds two helpers to the turn fixture: a law-article tool that records its calls as rows and
// receipts, and a direct run of the adversarial review with the file reader and the reviewer
// replaced. The review helper needs no running turn and no model.
class TurnTest : public testing::TurnFixture {
protected:
    // The arm keeps a reference to `calls`, so the counter has to outlive every turn that may use
    // the arm.
    static void add_law_article_arm(IndependentToolArms& arms, std::atomic<int>& calls);
    // A review of a file whose reader answers `read`, run by `runner`.
    IndependentToolOutcome review_file_read_as(const IndependentToolOutcome& read,
                                               std::shared_ptr<cross_review::AdversarialReviewRunner> runner) {
        fs::create_directories(base / "work");
        IndependentReviewPorts ports;
        // The caller's own runner is handed back, so the test can read its run count and the brief
        // afterwards.
        ports.runner = [runner](const IndependentToolContext&) { return runner; };
        // The port ignores its arguments and answers with `read`, so the target path below is
        // never opened here. The reference is good because `read` outlives the call.
        ports.read_document = [&read](const core::Json&, const IndependentToolContext&) { return read; };
        IndependentToolContext context;
        context.application = &state;
        context.cwd = base / "work";
        context.data_space_id = space;
        return run_independent_adversarial_review(
            core::Json{{"goal", "看请求权基础"}, {"stance", "原告"}, {"target_path", "/data/诉状.txt"}}, context, ports);
    }
};

// The title is the first line that is not blank, trimmed and cut to 40 characters. The cut counts
// characters and not bytes: each 案 takes three bytes in UTF-8, so the expected title is 120 bytes
// long.
TEST(TurnRules, TitlesComeFromTheFirstNonBlankLine) {
    std::string long_line;
    for (int i = 0; i < 60; ++i) long_line += "案";
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "案";
    struct Case {
        std::string message, title;
    };
    // Line feeds, carriage returns and spaces before the text are skipped, and a message of blanks
    // alone gets the default title 新会话.
    const std::vector<Case> cases = {
        {"\n\r\n  合同纠纷一审代理要点\n第二行", "合同纠纷一审代理要点"},
        {long_line, forty},
        {"   \n \n", "新会话"},
        {"短句  ", "短句"},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_session_title(c.message), c.title) << c.message;
}

TEST(TurnRules, PicturesAreCheckedOneByOneThenTogether) {
    // The base64 length of 32 MiB: 33,554,432 bytes fill 11,184,811 groups of three, the last one
    // partly, and each group is written as 4 characters, which gives 44,739,244. One character
    // more is refused.
    const std::string big(44'739'244, 'A');
    struct Case {
        std::vector<IndependentPiImageInput> images;
        std::string text;
    };
    // The first three cases fail on a single picture: its type, no data, one character too many.
    // In the last one each picture passes by itself and only the sum is over the limit.
    const std::vector<Case> cases = {
        {{{"AAAA", "text/plain"}}, "只支持图片附件"},
        {{{"", "image/png"}}, "图片为空或单张原始图片超过 32 MiB，请缩小后再发"},
        {{{big + "A", "image/png"}}, "图片为空或单张原始图片超过 32 MiB，请缩小后再发"},
        {{{big, "image/png"}, {big, "image/png"}, {big, "image/png"}, {"AAAA", "image/png"}},
         "这条消息的原始图片超过 96 MiB，请分几条发送"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_message_images(c.images).error(), c.text);
    // The largest accepted sum. 96 MiB is 33,554,432 groups of three bytes, so 134,217,728
    // characters; three full pictures have 134,217,732, and dropping 4 from one of them lands
    // exactly on the limit.
    EXPECT_TRUE(check_message_images({{big, "image/png"}, {big, "image/jpeg"}, {big.substr(4), "image/png"}}));
    // No pictures is an accepted message as far as this check goes.
    EXPECT_TRUE(check_message_images({}));
}

// Goes through the refusals of a send one after another on the same session. Each one is answered
// by the call itself, so no turn starts, the model is not asked and no failed send is kept.
TEST_F(TurnTest, ASendIsCheckedBeforeAnythingRuns) {
    const std::string session = insert_session(base / "work");
    // White space alone counts as no message when there is no picture with it.
    EXPECT_EQ(send(session, " \n\t "), "refused:请输入要发给独立 Pi 的内容");

    std::vector<core::Json> bindings;
    // 51 references, one over the limit. None of the paths exists, so the answer about the count
    // also shows that the count is checked before the files are looked at.
    for (int i = 0; i < 51; ++i) bindings.push_back({{"path", "/nowhere/" + std::to_string(i) + ".docx"}, {"fileHash", "h"}});
    EXPECT_EQ(error_of(call("independent_pi_send_message",
                            {{"sessionId", session}, {"message", "审阅"}, {"reviewBindings", bindings}})),
              "审阅引用最多 50 条");
    // One reference passes the count, and now the missing file is what refuses the send.
    bindings.resize(1);
    EXPECT_EQ(error_of(call("independent_pi_send_message",
                            {{"sessionId", session}, {"message", "审阅"}, {"reviewBindings", bindings}})),
              "文件不存在或不可读");

    // Another turn of the session is registered.
    runtime->active_runs.emplace(session, std::make_shared<ActiveRun>());
    // The registered entry alone blocks the session; no task has to be behind it.
    EXPECT_EQ(send(session, "第二条"), "refused:上一轮还在跑，请先停止或等它结束");
    // No task will remove this hand-made entry, so the test must; otherwise later sends would be
    // refused and TearDown would wait its full minute.
    runtime->active_runs.clear();

    // Takes the acknowledgement that SetUp gave back out of the settings file, so the next send
    // meets the risk check.
    ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        s.independent_pi_acknowledgement.reset();
        return {};
    }));
    EXPECT_EQ(send(session, "你好"), "refused:请先确认风险：独立 Pi 可以改你电脑里几乎所有材料");
    EXPECT_EQ(model.requests().size(), 0u);
    // A refused send is not a failed send: the caller got the reason at once, and no row is kept
    // for a resend.
    EXPECT_EQ(failed_sends(session), 0);
}

// Replaces the paths held in the managed state with those of the Dev variant, then checks that the
// session file lands under them and not under the fixture's own folder.
TEST_F(TurnTest, TheSessionFileLivesInTheRunningVariantsDataFolder) {
    auto dev_root = base::resolve_app_data_root(base::AppVariant::Dev);
    ASSERT_TRUE(dev_root);
    const auto dev = base::build_v5_paths(*dev_root, base::AppVariant::Dev);
    *state.get<base::V5Paths>() = dev;
    // The answer is queued before the send, because the turn may ask the model at any moment after
    // it.
    model.script(FakeAnswer::say({"好的。"}));
    const std::string session = insert_session(base / "work");
    const std::string request = send(session, "你好");
    ASSERT_FALSE(request.starts_with("refused:")) << request;
    ASSERT_TRUE(wait_event(session, "done"));
    // The done event comes while the run is still being closed, so the row and the file are read
    // only once the session is idle.
    ASSERT_TRUE(wait_idle(session));
    // A missing value becomes an empty path, which then fails the comparison below instead of
    // throwing.
    const std::string file = text("SELECT session_file FROM independent_pi_sessions WHERE id = " + q(session)).value_or("");
    EXPECT_EQ(fs::path(file).parent_path(), dev.v5_dir / "runtime" / "independent-sessions") << file;
    EXPECT_TRUE(fs::is_regular_file(file));
}

// One ordinary turn followed from the send to its stored traces: the events, the title, the
// session file, the run row and the request the model saw. A compaction of the same session
// follows.
TEST_F(TurnTest, ATurnStreamsItsAnswerAndKeepsTheSessionFile) {
    // Two pieces, so that the answer has to be put together from the stream.
    model.script(FakeAnswer::say({"您好，", "律师。"}));
    const std::string session = insert_session(base / "work");
    // The message opens with an empty line and an indented one; the title expected below is the
    // second line without its indent.
    const std::string request = send(session, "\n  合同纠纷一审代理要点\n请列提纲");
    ASSERT_FALSE(request.starts_with("refused:")) << request;
    auto done = wait_event(session, "done");
    ASSERT_TRUE(done);
    // The id returned by the send is the one the events carry, so a window can match them to its
    // message.
    EXPECT_EQ(done->value("requestId", ""), request);
    // The pieces are joined before comparing, so the test does not depend on how many delta events
    // carry them.
    std::string streamed;
    for (const auto& e : events_of(session, "delta")) streamed += e.value("content", "");
    EXPECT_EQ(streamed, "您好，律师。");
    EXPECT_FALSE(events_of(session, "started").empty());
    ASSERT_TRUE(wait_idle(session));
    EXPECT_EQ(text("SELECT title FROM independent_pi_sessions WHERE id = " + q(session)), "合同纠纷一审代理要点");
    const std::string file = text("SELECT session_file FROM independent_pi_sessions WHERE id = " + q(session)).value_or("");
    // The path is stored in full, so it can be opened whatever the current folder is.
    ASSERT_TRUE(fs::path(file).is_absolute()) << file;
    EXPECT_TRUE(transcript_has_turn_message(file, "合同纠纷一审代理要点", kT));
    EXPECT_EQ(failed_sends(session), 0);
    // The turn's legal-data run was closed with its outcome.
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE session_id = " + q(session)), "completed");
    // The prompt the model saw carries this run's facts.
    const auto requests = model.requests();
    ASSERT_FALSE(requests.empty());
    // The whole request body is searched as text, wherever the runtime put the system prompt in
    // it.
    EXPECT_NE(requests[0].body.dump().find("## 本次运行时事实"), std::string::npos);
    // The built-in skills reach the runtime; the diagram skill only with its
    // tool, which this program has not armed.
    EXPECT_NE(requests[0].body.dump().find("independent-pi-skills/documents/legal-document-production/SKILL.md"),
              std::string::npos);
    EXPECT_EQ(requests[0].body.dump().find("independent-pi-skills/antu-diagram/SKILL.md"), std::string::npos);
    // Shows the key's whole way: saved through the broker in SetUp, handed to the runtime and sent
    // as the bearer token.
    EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kKey);

    // A compaction of the persisted session runs as its own turn.
    model.script(FakeAnswer::say({"摘要：代理要点提纲。"}));
    // Works only now that the first turn has given the session a file with chat in it; a session
    // without one is refused.
    auto compact = call("independent_pi_compact_context", {{"sessionId", session}});
    ASSERT_TRUE(compact.ok()) << compact.body();
    EXPECT_TRUE(wait_idle(session));
    // The compaction's summary must not become the title of the conversation.
    EXPECT_EQ(text("SELECT title FROM independent_pi_sessions WHERE id = " + q(session)), "合同纠纷一审代理要点");
}

// A message may name Word files under review by path and hash. The first send binds the file and
// leaves the row ready; a row left pending then refuses a further send that names the same file.
TEST_F(TurnTest, AReferencedWordFileIsBoundToTheSession) {
    model.script(FakeAnswer::say({"好的。"}));
    // Resolved first, because the path stored with the binding is compared as text with the one
    // built here.
    const fs::path work = fs::canonical(base / "work");
    const fs::path draft = work / "代理词.docx";
    const std::string bytes = word_review::testing::docx(word_review::testing::p("代理意见"));
    std::ofstream(draft, std::ios::binary) << bytes;
    const std::string session = insert_session(work);
    // The hash is taken over the very bytes written above, so the reference matches the file on
    // disk.
    const core::Json bindings = core::Json::array({{{"path", draft.string()}, {"fileHash", core::sha256_hex(bytes)}}});
    auto sent = call("independent_pi_send_message", {{"sessionId", session}, {"message", "请审阅"}, {"reviewBindings", bindings}});
    ASSERT_TRUE(sent.ok()) << sent.body();
    ASSERT_TRUE(wait_idle(session));
    EXPECT_EQ(text("SELECT path || '|' || state FROM independent_pi_review_bindings WHERE session_id = " + q(session)),
              draft.string() + "|ready");
    // An output whose protection never finished blocks every later message
    // that references it.
    exec("UPDATE independent_pi_review_bindings SET state = 'pending' WHERE session_id = " + q(session));
    // The same reference as before, so the pending row is the only thing that changed between the
    // accepted send and this refusal.
    EXPECT_EQ(error_of(call("independent_pi_send_message",
                            {{"sessionId", session}, {"message", "再看看"}, {"reviewBindings", bindings}})),
              "这个文件有未完成的审阅保护，请核对文件并新建会话。");
    // Refused by the send itself, before a run was registered.
    EXPECT_FALSE(runtime->is_running(session));
}

// Two failures at different points. A good picture for a model without vision passes the send and
// fails inside the turn, which keeps a row; an unreadable picture is refused by the send and keeps
// none.
TEST_F(TurnTest, APictureWithoutTextIsSentAndLeavesTheTitle) {
    model.script(FakeAnswer::say({"看到了。"}));
    const std::string session = insert_session(base / "work");
    // Blank text is accepted here because a picture comes with it.
    auto answer = call("independent_pi_send_message",
                       {{"sessionId", session}, {"message", "  "}, {"images", {{{"dataBase64", kOnePixelPng}, {"mimeType", "image/png"}}}}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    ASSERT_TRUE(wait_idle(session));
    // There was no text to take a title from, so the default one stays.
    EXPECT_EQ(text("SELECT title FROM independent_pi_sessions WHERE id = " + q(session)), "新会话");
    // The chosen model takes no pictures: the send is kept, without text.
    EXPECT_EQ(text("SELECT content || '|' || image_count || '|' || failure_reason FROM independent_pi_failed_sends "
                   "WHERE session_id = " + q(session)),
              "|1|当前模型不支持图片输入，请换成带视觉能力的模型（或移除图片）");

    // A picture that cannot be read is refused by the send itself.
    EXPECT_EQ(error_of(call("independent_pi_send_message",
                            {{"sessionId", session},
                             {"message", "看图"},
                             {"images", {{{"dataBase64", core::base64_encode("not a picture at all")}, {"mimeType", "image/png"}}}}})),
              "第 1 张图片：图片格式无法识别，请转为 PNG 或 JPG");
    EXPECT_FALSE(runtime->is_running(session));
    // Still the one row of the first picture; the refused send added nothing.
    EXPECT_EQ(failed_sends(session), 1);
    // Neither picture got as far as a model request.
    EXPECT_TRUE(model.requests().empty());
}

// Calls the preparation directly with a run in each state. The stop is looked at before the end of
// the run, and both before the picture itself.
TEST(TurnRules, PicturesArePreparedUnlessTheTurnWasStoppedOrEnded) {
    struct Case {
        bool stop, closed;
        std::string data, text;  // text: the refusal, or empty when prepared
    };
    // Valid base64 whose bytes are no picture, so it fails on the format and not on the decoding.
    const std::string unreadable = core::base64_encode("not a picture at all");
    const std::vector<Case> cases = {
        {false, false, kOnePixelPng, ""},
        {false, false, unreadable, "第 1 张图片：图片格式无法识别，请转为 PNG 或 JPG"},
        {true, false, kOnePixelPng, "用户已停止，本次图片消息未发送"},
        {false, true, kOnePixelPng, "本轮已结束，本次追加消息未发送，请重新发送"},
        {true, true, kOnePixelPng, "用户已停止，本次图片消息未发送"},
        {true, false, "", "用户已停止，本次图片消息未发送"},
    };
    for (const auto& c : cases) {
        // A new run for each case, so a token cancelled in one does not affect the next.
        ActiveRun run;
        // Both tokens set must give the stop's text, since the user's own stop is the better
        // reason to show.
        if (c.stop) run.stop.cancel();
        if (c.closed) run.closed.cancel();
        std::vector<IndependentPiImageInput> images;
        // An empty data string means no picture at all. The last case uses it to show that a
        // stopped run refuses even when there is nothing to prepare.
        if (!c.data.empty()) images.push_back({c.data, "image/png"});
        auto prepared = prepare_run_pictures(images, run);
        if (c.text.empty()) {
            ASSERT_TRUE(prepared) << prepared.error();
            ASSERT_EQ(prepared->size(), 1u);
            // A small PNG comes out as it went in, neither converted nor encoded again.
            EXPECT_EQ(prepared->front().data_base64, c.data);
        } else {
            EXPECT_EQ(prepared.error(), c.text) << c.stop << c.closed;
        }
    }
}

// The send is accepted although no model is chosen; the turn then fails before the runtime has the
// message. The text is kept with the reason, so the user can send it again.
TEST_F(TurnTest, ATurnThatCannotStartIsKeptAsAFailedSend) {
    // Unsets both the provider and the model that SetUp chose.
    choose_model("", "");
    const std::string session = insert_session(base / "work");
    const std::string request = send(session, "起草答辩状");
    ASSERT_FALSE(request.starts_with("refused:")) << request;
    auto error = wait_event(session, "error");
    ASSERT_TRUE(error);
    // The code for a turn that failed on our side, unlike provider_error, which the runtime
    // reports for the model.
    EXPECT_EQ(error->value("code", ""), "session_error");
    EXPECT_EQ(error->value("content", ""), "请先在设置里选择 AI 模型");
    ASSERT_TRUE(wait_idle(session));
    EXPECT_EQ(failed_sends(session), 1);
    EXPECT_EQ(text("SELECT failure_reason FROM independent_pi_failed_sends WHERE session_id = " + q(session)),
              "请先在设置里选择 AI 模型");
    // The row holds the user's own words, which would otherwise be lost, as no session file took
    // them.
    EXPECT_EQ(text("SELECT content FROM independent_pi_failed_sends WHERE session_id = " + q(session)), "起草答辩状");
    // A resend that gets through consumes the row.
    choose_model("deepseek", "deepseek-chat");
    model.script(FakeAnswer::say({"好。"}));
    // Read while the row is still there, because the resend has to name it by id.
    const std::string failed = text("SELECT id FROM independent_pi_failed_sends WHERE session_id = " + q(session)).value();
    auto resent = call("independent_pi_send_message", {{"sessionId", session}, {"message", "起草答辩状"}, {"resendOf", failed}});
    ASSERT_TRUE(resent.ok()) << resent.body();
    ASSERT_TRUE(wait_idle(session));
    // Checked after the session is idle: the row goes when the resend has got through, not when it
    // is merely accepted.
    EXPECT_EQ(failed_sends(session), 0);
}

// The counterpart of the test before: here the message is already in the session file when the
// model fails, so there is nothing to keep for a resend.
TEST_F(TurnTest, AModelFailureAfterTheMessageReachedTheSessionLeavesNoFailedSend) {
    // One error is enough, since the fixture turns the runtime's retries off.
    model.script(FakeAnswer::error(500, "server_error"));
    const std::string session = insert_session(base / "work");
    const std::string request = send(session, "查一下时效");
    ASSERT_FALSE(request.starts_with("refused:")) << request;
    auto error = wait_event(session, "error");
    ASSERT_TRUE(error);
    ASSERT_TRUE(wait_idle(session));
    // The runtime reports the model's failure under its own code; the turn
    // itself ended, so no second event follows.
    const auto errors = events_of(session, "error");
    // The list was read after the session went idle, so a second error from the turn itself would
    // be in it.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value("code", ""), "provider_error");
    EXPECT_EQ(errors[0].value("content", ""), "HTTP 500: server_error");
    const std::string file = text("SELECT session_file FROM independent_pi_sessions WHERE id = " + q(session)).value_or("");
    ASSERT_FALSE(file.empty());
    // This is the fact that decides against a failed send: the transcript already holds the
    // message.
    EXPECT_TRUE(transcript_has_turn_message(file, "查一下时效", kT));
    EXPECT_EQ(failed_sends(session), 0);
    // The session takes its next message.
    model.script(FakeAnswer::say({"好的。"}));
    // The failed turn must have let the session go, or this would be refused as still running.
    EXPECT_FALSE(send(session, "再试一次").starts_with("refused:"));
    EXPECT_TRUE(wait_event(session, "done"));
}

// A session id that a workbench conversation already holds gives the turn
// no legal-data identity; the turn itself still runs, and so does the next.
TEST_F(TurnTest, ATurnRunsOnWhenItsSessionIdBelongsToAWorkbenchConversation) {
    const std::string session = insert_session(base / "work");
    // Puts a row with the session's own id into agent_sessions, but with a conversation id, so the
    // id is taken when the turn looks for its identity.
    db::testing::exec_unguarded(database(), "",
                                "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) "
                                "VALUES (" + q(session) + ", " + q(space) + ", 'conv-1', " + q(kT) + ", " + q(kT) + ")");
    // A standing answer instead of a script, as two turns are run.
    model.respond_with([](const nlohmann::json&) { return FakeAnswer::say({"照常回答。"}); });
    for (const char* message : {"第一轮", "第二轮"}) {
        // wait_event would return the first turn's done event again in the second round, so the
        // events are counted before and after instead.
        const auto before = events_of(session, "done").size();
        ASSERT_FALSE(send(session, message).starts_with("refused:")) << message;
        ASSERT_TRUE(wait_idle(session)) << message;
        {
            // The inner block releases the lock before events_of is called below. That method
            // takes the same mutex, and would block forever if it were still held here.
            std::unique_lock lock(mu);
            cv.wait_for(lock, std::chrono::seconds(60), [&] {
                std::size_t n = 0;
                for (const auto& e : events)
                    if (e.value("sessionId", "") == session && e.value("kind", "") == "done") ++n;
                return n > before;
            });
        }
        const auto done = events_of(session, "done");
        // Exactly one more than before: the turn ended once and did not report its end twice.
        ASSERT_EQ(done.size(), before + 1) << message;
        EXPECT_EQ(done.back().value("content", ""), "照常回答。");
    }
    EXPECT_TRUE(events_of(session, "error").empty());
    // The conflict is visible only in the log; the user's events carry no error about it.
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.find("yuandian_identity_failed step=session_conflict") != std::string::npos;
    EXPECT_TRUE(logged);
    // Without an identity the turns leave no run row, although both were answered.
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_runs WHERE session_id = " + q(session)), 0);
    EXPECT_EQ(failed_sends(session), 0);
}

// The source of a compaction must be a file that exists and holds something. The first two cases
// go through the command, the last two call the check directly.
TEST_F(TurnTest, CompactionNeedsAPersistedSessionWithChat) {
    const fs::path cwd = base / "work";
    // No turn has run in this session, so its session_file is still unset.
    const std::string fresh = insert_session(cwd);
    EXPECT_EQ(error_of(call("independent_pi_compact_context", {{"sessionId", fresh}})), "此会话尚未持久化，暂时无法压缩上下文");
    const std::string deleted = insert_session(cwd);
    // The row names a file that was never created, which is how a deleted session file looks to
    // the command.
    exec("UPDATE independent_pi_sessions SET session_file = " + q((base / "gone.jsonl").string()) + " WHERE id = " + q(deleted));
    EXPECT_EQ(error_of(call("independent_pi_compact_context", {{"sessionId", deleted}})), "会话文件不存在或不可读，无法压缩上下文");
    // Opening the stream and dropping it at once creates an empty file.
    std::ofstream(base / "empty.jsonl");
    EXPECT_EQ(check_compaction_source((base / "empty.jsonl").string()).error(), "此会话还没有可压缩的聊天记录");
    // A folder carrying the name of a session file is answered like an empty one, although the
    // path does exist.
    fs::create_directories(base / "folder.jsonl");
    EXPECT_EQ(check_compaction_source((base / "folder.jsonl").string()).error(), "此会话还没有可压缩的聊天记录");
}

// The answer passes through JSON lines on its way, so each text is compared twice: as the content
// of the done event and as the joined deltas.
TEST_F(TurnTest, TheFinalAnswerArrivesAsStreamedWhateverItHolds) {
    // Plain text, text that must be escaped, and text that looks like the
    // protocol's own quoting.
    const std::vector<std::vector<std::string>> answers = {
        {"第一条：", "借款合同成立。"},
        {"引号\"与\\反斜杠", "\n换行\t制表\x01控制符"},
        {"\"content\":\"", "0c9e6f5e-1c1a-4c4e-9d53-2c1a5b6f7e80\"}"},
    };
    for (const auto& pieces : answers) {
        std::string whole;
        for (const auto& p : pieces) whole += p;
        model.script(FakeAnswer::say(pieces));
        // A new session for each answer, so the deltas collected below belong to this text alone.
        const std::string session = insert_session(base / "work");
        ASSERT_FALSE(send(session, "写").starts_with("refused:")) << whole;
        auto done = wait_event(session, "done");
        ASSERT_TRUE(done) << whole;
        EXPECT_EQ(done->value("content", ""), whole);
        std::string streamed;
        for (const auto& e : events_of(session, "delta")) streamed += e.value("content", "");
        EXPECT_EQ(streamed, whole);
        ASSERT_TRUE(wait_idle(session));
    }
}

// The event is built directly, so the test needs no start that is really slow.
TEST(TurnRules, ASlowStartTellsTheUserTheEngineIsWarming) {
    EXPECT_EQ(agent_runtime::independent_pi_event_json(warming_event("s1", "r1")),
              core::Json::parse(R"({"sessionId":"s1","requestId":"r1","kind":"warming",)"
                                R"("content":"正在启动内置引擎（刚安装或更新后第一次会慢一些）…"})"));
}

// Checks single protocol lines in both modes. A compaction lets through only its own lines and
// errors, so a tool request or answer text refuses it; an ordinary chat accepts those but refuses
// the compaction's end.
TEST(TurnRules, ACompactionTakesOnlyCompactionLines) {
    const std::string id = "req-1";
    const std::string refused = "上下文压缩收到非压缩事件，已拒绝执行工具或追加聊天记录";
    struct Case {
        bool compaction;
        std::string line;
        // Empty when the line must be refused; `text` then holds the expected reason.
        std::optional<CompactionLineVerdict> verdict;
        std::string text;
    };
    // A rejected control is dropped only when the protocol version is 4 and the request id is
    // ours. With version 3 and no id the same code is an error, while an error with another code
    // passes on to be handled as usual. The last cases show that the parsed type decides: the name
    // spelled with an escape is caught, and the same name inside a delta's content is not.
    const std::vector<Case> cases = {
        {true, R"({"type":"tool_request","tool":"bash"})", std::nullopt, refused},
        {true, R"({"type":"delta","content":"x"})", std::nullopt, refused},
        {true, R"({"type":"heartbeat"})", CompactionLineVerdict::Pass, ""},
        {true, R"({"type":"native_compaction_end"})", CompactionLineVerdict::Pass, ""},
        {true, R"({"type":"error","code":"native_compaction_control_rejected","protocol_version":4,"request_id":"req-1"})",
         CompactionLineVerdict::Drop, ""},
        {true, R"({"type":"error","code":"native_compaction_control_rejected","protocol_version":3})", std::nullopt,
         "上下文压缩控制回执的协议版本或请求标识不匹配"},
        {true, R"({"type":"error","code":"boom"})", CompactionLineVerdict::Pass, ""},
        {false, R"({"type":"native_compaction_end"})", std::nullopt, "普通聊天收到意外的压缩终态"},
        {false, R"({"type":"tool_request"})", CompactionLineVerdict::Pass, ""},
        {false, "not json", std::nullopt, "独立 Pi 收到无法识别的协议事件"},
        // The end spelled with an escape is still the end.
        {false, R"({"type":"native\u005fcompaction_end"})", std::nullopt, "普通聊天收到意外的压缩终态"},
        {false, R"({"type":"done","content":"引号\"与\\反斜杠\n换行"})", CompactionLineVerdict::Pass, ""},
        {false, R"({"type":"delta","content":"native_compaction_end"})", CompactionLineVerdict::Pass, ""},
    };
    for (const auto& c : cases) {
        auto got = check_compaction_line(c.compaction, id, c.line);
        if (c.verdict) {
            ASSERT_TRUE(got) << c.line << " " << got.error();
            EXPECT_EQ(*got, *c.verdict) << c.line;
        } else {
            ASSERT_FALSE(got) << c.line;
            EXPECT_EQ(got.error(), c.text) << c.line;
        }
    }
}

// A steer's picture is counted only once the session's access, the risk
// acknowledgement and the pictures have passed.
TEST_F(TurnTest, ASteersPictureIsCountedOnlyAfterItsChecks) {
    // No turn is ever started for this session, so the last steer passes its checks and then fails
    // for want of a run.
    const std::string session = insert_session(base / "work");
    const core::Json picture = {{"dataBase64", kOnePixelPng}, {"mimeType", "image/png"}};
    // Reading takes the counts away, so each call answers only for what was counted since the one
    // before.
    const auto counted = [] {
        const auto counts = telemetry::take_feature_counts();
        return counts.find("action:agent_message_image") != counts.end();
    };
    // Stores an acknowledgement of an older text, so the steer is refused as outdated and not as
    // missing.
    ASSERT_TRUE(settings::store_independent_pi_acknowledgement({"0.5.43", "2020-01-01", kT}));
    (void)telemetry::take_feature_counts();
    EXPECT_EQ(error_of(call("independent_pi_steer", {{"sessionId", session}, {"content", "看图"}, {"images", {picture}}})),
              "风险声明已更新，请重新确认后再使用独立 Pi Agent");
    EXPECT_FALSE(counted());
    // Renews the acknowledgement, which leaves the picture as the only thing that can be refused
    // next.
    acknowledge();
    // An empty picture fails the same check as in a send, before anything is counted.
    EXPECT_EQ(error_of(call("independent_pi_steer", {{"sessionId", session}, {"content", "看图"},
                                                     {"images", {{{"dataBase64", ""}, {"mimeType", "image/png"}}}}})),
              "图片为空或单张原始图片超过 32 MiB，请缩小后再发");
    EXPECT_FALSE(counted());
    EXPECT_EQ(error_of(call("independent_pi_steer", {{"sessionId", session}, {"content", "看图"}, {"images", {picture}}})),
              "当前没有正在运行的独立 Pi");
    // The steer was refused, yet the picture counts: the counting comes after the checks and
    // before the search for a running turn.
    EXPECT_TRUE(counted());
}

// Takes stop and steer through the states of a session: nothing running, a compaction, and a turn
// in mid-answer. Only the last accepts a steer, and a stop must name that very turn if it names
// one.
TEST_F(TurnTest, StopAndSteerFindTheRunningTurn) {
    const std::string session = insert_session(base / "work");
    EXPECT_EQ(error_of(call("independent_pi_cancel_run", {{"sessionId", session}})), "当前没有正在运行的独立 Pi");
    EXPECT_EQ(error_of(call("independent_pi_steer", {{"sessionId", session}, {"content", "补充"}})),
              "当前没有正在运行的独立 Pi");
    // Still nothing is running, but the blank text is answered first.
    EXPECT_EQ(error_of(call("independent_pi_steer", {{"sessionId", session}, {"content", "  "}})), "请输入要追加的内容");

    // A compaction registered by hand. Only the flag matters to the steer, so no runtime is
    // started.
    auto compaction = std::make_shared<ActiveRun>();
    compaction->request_id = core::new_uuid_v4();
    compaction->compaction = true;
    runtime->active_runs.emplace(session, compaction);
    EXPECT_EQ(error_of(call("independent_pi_steer", {{"sessionId", session}, {"content", "补充"}})),
              "正在压缩上下文，请等待压缩结束后再追加内容");
    // Without this the send below would be refused as a second turn.
    runtime->active_runs.clear();

    // A turn that stalls after its first piece.
    FakeAnswer slow = FakeAnswer::say({"第一段", "第二段"});
    slow.stall_after = 2;
    // Two minutes, twice the fixture's longest wait, so the turn cannot end by itself while the
    // test is watching it.
    slow.stall_for = std::chrono::milliseconds(120'000);
    model.script(slow);
    const std::string request = send(session, "慢慢写");
    ASSERT_FALSE(request.starts_with("refused:")) << request;
    // The first delta shows that the runtime has the message and is in the middle of the answer.
    ASSERT_TRUE(wait_event(session, "delta"));
    // A person lookup the session is running goes with the stop, once.
    auto cancelled = std::make_shared<std::vector<std::string>>();
    // The canceller only notes the ids. It holds its own share of the list, so the list lasts as
    // long as the canceller does.
    set_enforcement_lookup_canceller([cancelled](const std::string& id) { cancelled->push_back(id); });
    register_active_enforcement_lookup(session, "lookup-old");
    // Takes the place of lookup-old: a session has one active lookup, and the stop below cancels
    // lookup-1 alone.
    register_active_enforcement_lookup(session, "lookup-1");
    EXPECT_TRUE(call("independent_pi_steer", {{"sessionId", session}, {"content", "再补一句"}}).ok());
    // A request id of some other turn, such as a late click on a turn that has ended, must not
    // stop the present one.
    EXPECT_EQ(error_of(call("independent_pi_cancel_run", {{"sessionId", session}, {"requestId", core::new_uuid_v4()}})),
              "要停止的这一轮已结束，当前运行未被停止");
    EXPECT_TRUE(runtime->is_running(session));
    // The refused stop left the lookup alone too.
    EXPECT_TRUE(cancelled->empty());
    auto stopped = call("independent_pi_cancel_run", {{"sessionId", session}, {"requestId", request}});
    ASSERT_TRUE(stopped.ok()) << stopped.body();
    EXPECT_EQ(*cancelled, std::vector<std::string>{"lookup-1"});
    // The stop took the registration with it, so a later stop cannot cancel the same lookup again.
    EXPECT_FALSE(take_active_enforcement_lookup(session));
    // The canceller is shared by the whole program and would otherwise stay for later tests.
    set_enforcement_lookup_canceller(nullptr);
    auto error = wait_event(session, "error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value("code", ""), "cancelled");
    EXPECT_EQ(error->value("content", ""), "已停止");
    ASSERT_TRUE(wait_idle(session));
    // The stop is reported once, not again by the end of the runtime.
    EXPECT_EQ(events_of(session, "error").size(), 1u);
    // The message reached the runtime, so nothing waits for a resend.
    EXPECT_EQ(failed_sends(session), 0);
}

// A diligence turn is watched while it runs. The watch hook returns a reason to stop the turn or
// nothing to let it be, and its token tells it that the run has closed.
TEST_F(TurnTest, AScopeThatNoLongerHoldsStopsTheRunningTurn) {
    const std::string session = insert_session(base / "work");
    bind_diligence(session);
    // Atomic because the hook reads and sets them while the test thread does the same.
    std::atomic<bool> revoke = false, watching = false, watch_ended = false;
    DiligenceScopeHooks hooks;
    // The check at the start passes each time, so the stop can come from the watch alone.
    hooks.verify = [](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return std::string("project");
    };
    hooks.watch = [&](const db::V5Database&, const std::string& id, const core::CancelToken& closed) {
        EXPECT_EQ(id, session);
        // Lets the test see that the watch had begun by the time the answer was streaming.
        watching = true;
        std::mutex m;
        std::condition_variable c;
        std::optional<std::string> reason;
        // Looks at the flag about every 5 ms. The predicate is always false, so the wait ends by
        // the timeout or by the token; a closed run therefore ends the loop without a reason.
        while (!closed.is_cancelled()) {
            if (revoke) {
                reason = "这个尽调项目已归档，不能继续使用 Agent。";
                break;
            }
            std::unique_lock lock(m);
            closed.wait_for(lock, c, std::chrono::milliseconds(5), [] { return false; });
        }
        watch_ended = true;
        return reason;
    };
    set_diligence_scope_hooks(hooks);
    FakeAnswer slow = FakeAnswer::say({"第一段", "第二段"});
    slow.stall_after = 2;
    // Longer than the waits of the test, so the turn is still running when the access is taken
    // away.
    slow.stall_for = std::chrono::milliseconds(120'000);
    model.script(slow);
    const std::string request = send(session, "慢慢写");
    ASSERT_FALSE(request.starts_with("refused:")) << request;
    ASSERT_TRUE(wait_event(session, "delta"));
    EXPECT_TRUE(watching);
    revoke = true;
    auto error = wait_event(session, "error");
    ASSERT_TRUE(error);
    // The same code as for the user's own stop; the reason itself goes to the log.
    EXPECT_EQ(error->value("code", ""), "cancelled");
    ASSERT_TRUE(wait_idle(session));
    // Only the project's page hears the turn; its run ends as stopped.
    EXPECT_EQ(names_heard_by(session), std::set<std::string>{"diligence-independent-pi-event"});
    // The legal-data run is closed with the turn and not left open.
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE session_id = " + q(session)), "cancelled");
    // The reason given by the watch is expected at the end of a log line, word for word.
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.ends_with("[independent-pi] task_runtime_access_revoked: 这个尽调项目已归档，不能继续使用 Agent。");
    EXPECT_TRUE(logged);

    // A run that ends on its own ends its watch quietly.
    revoke = false;
    // Reset because the first turn's watch already set it; otherwise the check at the end would
    // prove nothing.
    watch_ended = false;
    model.respond_with([](const nlohmann::json&) { return FakeAnswer::say({"好。"}); });
    ASSERT_FALSE(send(session, "再看看").starts_with("refused:"));
    ASSERT_TRUE(wait_idle(session));
    // The session can go idle before the hook has returned, so its end is waited for separately,
    // for at most a minute.
    for (int i = 0; i < 6000 && !watch_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(watch_ended);
}

// The bankruptcy counterpart of the watched turn. The verification also brings the task's text for
// the prompt, and the turn leaves no rows in the legal-data tables.
TEST_F(TurnTest, ABankruptcyTaskTurnCarriesItsTaskAndItsSkillsAndIsStoppedWhenAccessGoes) {
    const fs::path originals = base / "work" / "破产原件";
    fs::create_directories(originals);
    const std::string case_id = insert_case("丙公司破产清算案");
    const std::string session = insert_session(originals);
    // Linked by hand to the same case the hook names.
    exec("UPDATE independent_pi_sessions SET case_id = " + q(case_id) + " WHERE id = " + q(session));
    bind_bankruptcy(session);
    std::atomic<bool> revoke = false;
    BankruptcyScopeHooks hooks;
    // Gives both the case and the task layer; the second is looked for in the model's request
    // below.
    hooks.verify = [&](const db::V5Database&, std::string_view) -> std::expected<BankruptcyScopeCheck, std::string> {
        return BankruptcyScopeCheck{case_id, "## 当前任务层\n任务：债权审查\n"};
    };
    // Returns the reason as soon as the flag is set, or nothing once the run has closed.
    hooks.watch = [&](const db::V5Database&, const std::string&, const core::CancelToken& closed) {
        std::mutex m;
        std::condition_variable c;
        while (!closed.is_cancelled()) {
            if (revoke) return std::optional<std::string>("本机任务已被删除，办理会话已停止。");
            std::unique_lock lock(m);
            closed.wait_for(lock, c, std::chrono::milliseconds(5), [] { return false; });
        }
        return std::optional<std::string>();
    };
    set_bankruptcy_scope_hooks(hooks);
    FakeAnswer slow = FakeAnswer::say({"第一段", "第二段"});
    slow.stall_after = 2;
    slow.stall_for = std::chrono::milliseconds(120'000);
    model.script(slow);
    const std::string request = send(session, "整理债权表");
    ASSERT_FALSE(request.starts_with("refused:")) << request;
    // Waits until the answer has begun, so the request is there to be read and the turn is still
    // open to be stopped.
    ASSERT_TRUE(wait_event(session, "delta"));
    ASSERT_FALSE(model.requests().empty());
    const std::string sent = model.requests().front().body.dump();
    EXPECT_NE(sent.find("## 当前任务层"), std::string::npos);
    // The skills are looked for where the turn laid them out, under the runtime folder.
    const fs::path skills = paths.runtime_dir / "independent-pi-skills";
    EXPECT_TRUE(fs::is_regular_file(skills / "bankruptcy" / "bankruptcy-documents" / "SKILL.md"));
    // The diagram skill is left out, as no diagram tool was armed.
    EXPECT_FALSE(fs::exists(skills / "antu-diagram"));
    revoke = true;
    auto error = wait_event(session, "error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value("code", ""), "cancelled");
    ASSERT_TRUE(wait_idle(session));
    // Only the task's page hears the turn, and the turn keeps no agent run.
    EXPECT_EQ(names_heard_by(session), std::set<std::string>{"bankruptcy-independent-pi-event"});
    // Neither a run nor a session row: a task's turn takes no legal-data identity.
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_runs WHERE session_id = " + q(session)), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_sessions WHERE id = " + q(session)), 0);
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.ends_with("[independent-pi] task_runtime_access_revoked: 本机任务已被删除，办理会话已停止。");
    EXPECT_TRUE(logged);
}

// A task session's writer gets a bare name placed in the task's output
// folder, and a path that is not a plain local one never reaches it.
TEST_F(TurnTest, ATaskSessionsWriterLandsInTheOutputFolderAndAStrangePathIsRefused) {
    // Runs one task session through eight tool calls, of which a single one may change the case
    // folder, and then a second session whose output folder is refused by its form.
    const fs::path originals = base / "work" / "破产原件";
    fs::create_directories(originals);
    const std::string case_id = insert_case("丙公司破产清算案");
    const std::string session = insert_session(originals);
    exec("UPDATE independent_pi_sessions SET case_id = " + q(case_id) + " WHERE id = " + q(session));
    bind_bankruptcy(session);
    // The output folder as the task gives it, relative to the working folder. The tool is called
    // with x.docx and must receive the full path inside this folder.
    const std::string folder = "产出/破产-0a1b2c3d";
    // A second session of the task whose output folder cannot be named.
    const std::string unnamed = insert_session(originals);
    exec("UPDATE independent_pi_sessions SET case_id = " + q(case_id) + " WHERE id = " + q(unnamed));
    bind_bankruptcy(unnamed);
    BankruptcyScopeHooks hooks;
    hooks.verify = [&](const db::V5Database&, std::string_view id) -> std::expected<BankruptcyScopeCheck, std::string> {
        // The same name with capital letters, 0A1B2C3D for 0a1b2c3d. The form does not match, so
        // this session's writer is refused instead of writing to a folder that cannot be checked.
        if (id == unnamed) return BankruptcyScopeCheck{case_id, "## 当前任务层\n", "产出/破产-0A1B2C3D"};
        return BankruptcyScopeCheck{case_id, "## 当前任务层\n", folder};
    };
    set_bankruptcy_scope_hooks(hooks);
    // The device identity comes with the owners' verification.
    DiligenceScopeHooks diligence;
    // Refuses whatever it is asked about, so neither session can pass as a diligence one.
    diligence.verify = [](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("not a diligence session"));
    };
    set_diligence_scope_hooks(diligence);
    auto arms = std::make_shared<IndependentToolArms>();
    agent_protocol::PiToolDefinition writer;
    writer.name = "docx_write";
    writer.description = "写一份 Word 文档。";
    writer.parameters.value = core::Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
    ASSERT_TRUE(arms->add(
        "docx_write",
        [](const core::Json& args, const IndependentToolContext&) {
            // Uses the path exactly as it arrives, so the place of the written file shows what the
            // host made of the bare name.
            const fs::path target = args.at("path").get<std::string>();
            fs::create_directories(target.parent_path());
            std::ofstream(target) << "docx";
            return IndependentToolOutcome{"已写入 " + target.string(), false};
        },
        writer));
    // Two host tools that must never run here: the brief of another case
    // and a web search (not one of the task's tools).
    std::atomic<int> ran_elsewhere = 0;
    // Both are armed on purpose: if they do not run, it is because of the session's scope and not
    // because they have no body.
    for (const char* name : {"get_case_brief", "web_search"}) {
        agent_protocol::PiToolDefinition d;
        d.name = name;
        d.description = "另一个工具。";
        d.parameters.value = core::Json{{"type", "object"}, {"properties", {{"case_id", {{"type", "string"}}}}}};
        ASSERT_TRUE(arms->add(
            name,
            [&ran_elsewhere](const core::Json&, const IndependentToolContext&) {
                ++ran_elsewhere;
                return IndependentToolOutcome{"ran", false};
            },
            d));
    }
    // Made after the last arm was added, so the session's offer is chosen from the full set.
    state.manage(make_independent_host_tools(arms, &state));
    // A file beside the task's folder, reachable by a link inside it.
    const fs::path elsewhere = base / "work" / "别的案件.txt";
    std::ofstream(elsewhere) << "别的案件的内容";
    // The link lies inside the working folder while its target lies outside, so a check of the
    // path's text alone would let it through.
    fs::create_symlink(elsewhere, originals / "link.txt");
    // The answers are used in order, one for each request, and the result of a call travels in the
    // next request. So the outcome of this first call is read from requests[1], that of the second
    // from requests[2], and so on.
    model.script(FakeAnswer::call("call-1", "docx_write", R"({"path":"x.docx"})"));
    // The JSON escape puts a real tab into the file name, which makes it no plain local path.
    model.script(FakeAnswer::call("call-2", "docx_write", R"({"path":"a\tb.docx"})"));
    // The model may name a tool it was not offered; bash and write stand for the runtime's own
    // tools that could change the folder.
    model.script(FakeAnswer::call("call-b", "bash", R"({"command":"touch shell-ran"})"));
    model.script(FakeAnswer::call("call-w", "write", R"({"path":"own.md","content":"x"})"));
    // Two ways to the same outside file: by its full path here and by the link in the next call.
    model.script(FakeAnswer::call("call-r", "read", core::Json{{"path", elsewhere.string()}}.dump()));
    model.script(FakeAnswer::call("call-l", "read", R"({"path":"link.txt"})"));
    model.script(FakeAnswer::call("call-c", "get_case_brief", R"({"case_id":"another-case"})"));
    model.script(FakeAnswer::call("call-s", "web_search", R"({"query":"破产"})"));
    model.script(FakeAnswer::say({"好。"}));
    ASSERT_FALSE(send(session, "起草报告").starts_with("refused:"));
    ASSERT_TRUE(wait_event(session, "done"));
    ASSERT_TRUE(wait_idle(session));
    // The bare name x.docx ends up as 产出/破产-0a1b2c3d/x.docx under the resolved working folder.
    const fs::path written = fs::canonical(originals) / "产出" / "破产-0a1b2c3d" / "x.docx";
    EXPECT_TRUE(fs::is_regular_file(written));
    EXPECT_FALSE(fs::exists(originals / "x.docx"));
    const auto requests = model.requests();
    // Eight tool calls and the closing answer.
    ASSERT_EQ(requests.size(), 9u);
    // The session is offered the task's document tool and only the
    // runtime's tools that neither write nor run commands.
    std::vector<std::string> offered;
    for (const auto& t : requests[0].body.at("tools")) offered.push_back(t.at("function").at("name"));
    // Sorted, so the order in which the tools are offered does not matter.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{"ask_user", "docx_write", "find", "grep", "ls", "read", "todo"}));
    EXPECT_NE(requests[1].body.dump().find("已写入 " + written.string()), std::string::npos);
    // The path with the tab was answered by the check, before the writer's body.
    EXPECT_NE(requests[2].body.dump().find("专项文件路径必须是普通本机路径。"), std::string::npos);
    EXPECT_NE(requests[3].body.dump().find("这个工具在本次运行中不可用：bash"), std::string::npos);
    EXPECT_NE(requests[4].body.dump().find("这个工具在本次运行中不可用：write"), std::string::npos);
    // Requests 5 and 6 carry the results of the two reads: the refusal must be there and the
    // file's text must not.
    for (std::size_t i : {5u, 6u}) {
        const std::string body = requests[i].body.dump();
        EXPECT_NE(body.find("这个会话只能读取工作目录里的文件："), std::string::npos) << i;
        EXPECT_EQ(body.find("别的案件的内容"), std::string::npos) << i;
    }
    // Neither the brief of another case nor a web search is offered to the
    // session; asked for anyway, both are answered without running.
    EXPECT_NE(requests[7].body.dump().find("这个工具在本次运行中不可用：get_case_brief"), std::string::npos);
    EXPECT_NE(requests[8].body.dump().find("这个工具在本次运行中不可用：web_search"), std::string::npos);
    // The refusal texts alone would not prove it; the counter shows that neither body was entered.
    EXPECT_EQ(ran_elsewhere.load(), 0);
    // Nothing else was written anywhere in the case folder.
    std::vector<fs::path> files;
    // Links are passed over, so only real files in the case folder are compared.
    for (const auto& e : fs::recursive_directory_iterator(originals))
        if (e.is_regular_file() && !e.is_symlink()) files.push_back(fs::canonical(e.path()));
    EXPECT_EQ(files, std::vector<fs::path>{written});

    model.script(FakeAnswer::call("call-3", "docx_write", R"({"path":"y.docx"})"));
    model.script(FakeAnswer::say({"好。"}));
    ASSERT_FALSE(send(unnamed, "起草报告").starts_with("refused:"));
    ASSERT_TRUE(wait_event(unnamed, "done"));
    ASSERT_TRUE(wait_idle(unnamed));
    // The last request holds the result of call-3, the refused write.
    EXPECT_NE(model.requests().back().body.dump().find("无法核对专项任务产出目录，请重新打开任务。"), std::string::npos);
    // The refused file did not slip into the folder of the task's other session either.
    EXPECT_FALSE(fs::exists(fs::canonical(originals) / "产出" / "破产-0a1b2c3d" / "y.docx"));
}

// Two sessions in the same case folder: the free one gets the case from its folder when it sends,
// while the diligence one is refused and stays without a case.
TEST_F(TurnTest, AFreeSessionInAnActiveCasesFolderIsLinkedAndAScopedOneNever) {
    const fs::path originals = base / "work" / "原件";
    fs::create_directories(originals);
    const std::string live = insert_case("王五合同纠纷");
    // Registers the folder as the case's material root, which is what the free session is matched
    // by.
    add_material_root(live, originals);
    const std::string free = insert_session(originals);
    const std::string scoped = insert_session(originals);
    // No diligence hooks are set in this test, so the session's project cannot be verified.
    bind_diligence(scoped);
    model.respond_with([](const nlohmann::json&) { return FakeAnswer::say({"好。"}); });
    ASSERT_FALSE(send(free, "看看材料").starts_with("refused:"));
    ASSERT_TRUE(wait_idle(free));
    EXPECT_EQ(text("SELECT case_id FROM independent_pi_sessions WHERE id = " + q(free)), live);
    EXPECT_EQ(send(scoped, "看看材料"), "refused:暂时无法核对尽调项目的 Agent 会话，请稍后重试。");
    // The refusal left the row as it was; the folder alone must not link a scoped session.
    EXPECT_EQ(text("SELECT case_id FROM independent_pi_sessions WHERE id = " + q(scoped)), std::nullopt);
    // The case reaches the prompt of the linked session's turn.
    const auto requests = model.requests();
    ASSERT_FALSE(requests.empty());
    // The scoped session never reached the model, so the last request belongs to the free one.
    const std::string prompt = requests.back().body.dump();
    EXPECT_NE(prompt.find("- 案件：王五合同纠纷"), std::string::npos);
    EXPECT_NE(prompt.find("（当前工作目录就是它）"), std::string::npos);
    EXPECT_NE(prompt.find("软件已登记并整理识别稿的材料：0 份"), std::string::npos);
}

// The linked case's elements reach the prompt, and the collaboration tools
// are offered only for a free session whose case takes part.
TEST_F(TurnTest, ALinkedCasesElementsAndCollaborationReachTheTurn) {
    // Three sessions: one in the folder of a case that takes part in collaboration, one in that of
    // a case that does not, and one in a folder of no case.
    const fs::path originals = base / "work" / "原件";
    const fs::path other_folder = base / "work" / "别的案件";
    fs::create_directories(originals);
    fs::create_directories(other_folder);
    const std::string taking_part = insert_case("王五合同纠纷");
    add_material_root(taking_part, originals);
    const std::string apart = insert_case("赵六借款纠纷");
    add_material_root(apart, other_folder);
    state.manage(std::make_shared<case_reads::OverviewReads>(case_reads::OverviewReads{
        nullptr,
        [taking_part](const case_reads::ReadContext&, const std::string& case_id, const std::optional<std::string>&)
            -> std::expected<std::optional<std::vector<case_reads::OverviewProjectionRow>>, std::string> {
            // No projection for the other case. That is an empty answer and not an error, so its
            // prompt has the title but no element lines.
            if (case_id != taking_part) return std::optional<std::vector<case_reads::OverviewProjectionRow>>{};
            // The values are untidy on purpose: the cause has spaces around it and is expected
            // trimmed, and the trial number is a single space and is expected to leave no line.
            return std::optional(std::vector<case_reads::OverviewProjectionRow>{
                {"parties", R"({"plaintiff":"王五"})"},
                {"case_elements",
                 R"({"cause":"  买卖合同纠纷 ","trial_case_number":" ","enforcement_case_number":"（2026）京0105执456号","authority":"北京市朝阳区人民法院"})"}});
        }}));
    // Answers whether a case takes part in collaboration, true for the first case only.
    state.manage(std::make_shared<IndependentTurnPorts>(IndependentTurnPorts{
        nullptr, [taking_part](const std::string& case_id) { return case_id == taking_part; }}));
    auto arms = std::make_shared<IndependentToolArms>();
    // The two collaboration tools must follow the case; the deadline tool is offered to all three
    // sessions and shows that the arms themselves work.
    for (const char* name : {"firm_collab_inbox", "firm_collab_send", "legal_period_deadline"}) {
        agent_protocol::PiToolDefinition d;
        d.name = name;
        d.description = std::string("工具 ") + name;
        d.parameters.value = core::Json{{"type", "object"}, {"properties", core::Json::object()}};
        ASSERT_TRUE(arms->add(
            name, [](const core::Json&, const IndependentToolContext&) { return IndependentToolOutcome{"好", false}; },
            d));
    }
    state.manage(make_independent_host_tools(arms, &state));
    model.respond_with([](const nlohmann::json&) { return FakeAnswer::say({"好。"}); });

    // A request without a tools field counts as offering none.
    const auto offered = [](const nlohmann::json& body) {
        std::set<std::string> out;
        if (body.contains("tools"))
            for (const auto& t : body.at("tools")) out.insert(t.at("function").at("name").get<std::string>());
        return out;
    };
    struct Case {
        fs::path folder;
        bool collab;
        std::vector<std::string> in_prompt, not_in_prompt;
    };
    // The first expected text runs over several lines, so it also fixes their order and shows that
    // nothing stands where the blank trial number was left out.
    const std::vector<Case> cases = {
        {originals,
         true,
         {"- 案件：王五合同纠纷\n- 案由：买卖合同纠纷\n- 执行案号：（2026）京0105执456号\n"
          "- 审理法院 / 机关：北京市朝阳区人民法院\n- 原件文件夹："},
         {"- 审判案号："}},
        {other_folder, false, {"- 案件：赵六借款纠纷\n- 原件文件夹："}, {"- 案由：", "- 执行案号："}},
        {base / "work", false, {}, {"## 本会话关联案件"}},
    };
    for (const auto& c : cases) {
        const std::string session = insert_session(c.folder);
        const auto before = model.requests().size();
        ASSERT_FALSE(send(session, "看看材料").starts_with("refused:")) << c.folder;
        ASSERT_TRUE(wait_event(session, "done")) << c.folder;
        ASSERT_TRUE(wait_idle(session));
        const auto requests = model.requests();
        ASSERT_GT(requests.size(), before);
        const auto& body = requests.back().body;
        // Only the system messages are searched, so a match in the user's text or in a tool's
        // description does not count.
        std::string system;
        for (const auto& m : body.at("messages"))
            if (m.value("role", "") == "system" && m.at("content").is_string()) system += m.at("content").get<std::string>();
        for (const auto& piece : c.in_prompt) EXPECT_NE(system.find(piece), std::string::npos) << c.folder << piece;
        for (const auto& piece : c.not_in_prompt) EXPECT_EQ(system.find(piece), std::string::npos) << c.folder << piece;
        const auto tools = offered(body);
        EXPECT_TRUE(tools.contains("legal_period_deadline")) << c.folder;
        // Compared with the case's flag, so a tool that is missing fails as much as one that
        // should not be there.
        EXPECT_EQ(tools.contains("firm_collab_inbox"), c.collab) << c.folder;
        EXPECT_EQ(tools.contains("firm_collab_send"), c.collab) << c.folder;
    }
}

// The folder would match the case, but the case belongs to a bankruptcy project. The turn runs as
// a free one without a case, and the reason is left in the log.
TEST_F(TurnTest, ACaseOfABankruptcyProjectIsNeverLinkedByItsFolder) {
    const fs::path originals = base / "work" / "破产原件";
    fs::create_directories(originals);
    const std::string bankrupt = insert_case("甲公司破产清算");
    add_material_root(bankrupt, originals);
    // This row alone makes the difference; the case and its folder are registered as for any other
    // case.
    exec("INSERT INTO bankruptcy_local_projects (id, installation_id, name, case_id, created_at, updated_at) VALUES "
         "('bp-1', 'inst', '甲公司破产', " + q(bankrupt) + ", '" + std::string(kT) + "', '" + std::string(kT) + "')");
    const std::string session = insert_session(originals);
    model.respond_with([](const nlohmann::json&) { return FakeAnswer::say({"好。"}); });
    ASSERT_FALSE(send(session, "看看材料").starts_with("refused:"));
    ASSERT_TRUE(wait_idle(session));
    EXPECT_EQ(text("SELECT case_id FROM independent_pi_sessions WHERE id = " + q(session)), std::nullopt);
    // The line names both the session and the case, so a skip logged for another session does not
    // satisfy the check.
    const std::string wanted =
        "[independent-pi] auto_link_case skipped session=" + session + " case=" + bankrupt + " reason=bankruptcy_project";
    bool logged = false;
    for (const auto& line : base::recent_log_lines()) logged = logged || line.find(wanted) != std::string::npos;
    EXPECT_TRUE(logged) << wanted;
}

}  // namespace
}  // namespace qm::independent_pi

namespace qm::independent_pi {
namespace {

// Builds the prompt from plain values, without a runtime. First with no case, where the case layer
// must be absent, then with a case in each state it can be found in.
TEST(SystemPrompt, TheFactsAndTheCaseLayerFollowTheCase) {
    TurnEnvironment env;
    env.cwd = "/srv/案件/王五";
    env.home = "/home/lawyer";
    env.agent_dir = "/home/lawyer/.pi";
    env.log_path = "/data/logs/quillmark.log";
    env.version = "0.5.0";
    const std::string bare = compose_system_prompt(env, std::nullopt);
    EXPECT_TRUE(bare.starts_with("【硬规则】"));
    EXPECT_NE(bare.find("- 知识库路径：（未设置）（不存在或未启用）"), std::string::npos);
    // The output folder is the working folder with 产出 added to it.
    EXPECT_NE(bare.find("即 /srv/案件/王五/产出（不存在就创建）"), std::string::npos);
    EXPECT_NE(bare.find("- 平台：linux"), std::string::npos);
    EXPECT_EQ(bare.find("## 本会话关联案件"), std::string::npos);
    EXPECT_NE(bare.find("## 通用口径"), std::string::npos);

    struct Case {
        LinkedCaseSummary summary;
        std::string line;
    };
    // Fills only the fields that decide between the texts; the four case elements are set
    // separately on the one case that has them.
    const auto summary = [](std::string id, std::optional<std::string> title, bool active, bool failed,
                            std::optional<std::string> root, std::optional<std::uint64_t> count) {
        LinkedCaseSummary out;
        out.case_id = std::move(id);
        out.title = std::move(title);
        out.active = active;
        out.read_failed = failed;
        out.material_root = std::move(root);
        out.document_count = count;
        return out;
    };
    // Also not active, yet it must be reported as not read: a failed read says nothing about the
    // case itself.
    LinkedCaseSummary failed = summary("c-1", std::nullopt, false, true, std::nullopt, std::nullopt);
    LinkedCaseSummary archived = summary("c-2", "李四离婚案", false, false, std::nullopt, std::nullopt);
    // Neither active nor titled, unlike the archived case before it, so the text has no name to
    // quote.
    LinkedCaseSummary gone = summary("c-3", std::nullopt, false, false, std::nullopt, std::nullopt);
    // The root is written with backslashes and the working folder with slashes. They must still be
    // taken for the same folder, while the prompt shows the root as it is registered.
    LinkedCaseSummary same = summary("c-4", "王五合同纠纷", true, false, "\\srv\\案件\\王五", 3);
    same.cause = "买卖合同纠纷";
    same.trial_case_number = "（2026）京0105民初123号";
    same.enforcement_case_number = "（2026）京0105执456号";
    same.authority = "北京市朝阳区人民法院";
    // Active, but without a title and with its files elsewhere, which gives both the placeholder
    // name and the warning about the working folder.
    LinkedCaseSummary moved = summary("c-5", std::nullopt, true, false, "/srv/别处", std::nullopt);
    LinkedCaseSummary none = summary("c-6", "无原件", true, false, std::nullopt, std::nullopt);
    // The texts of several lines fix the order of the elements. For the case without any, the
    // folder line must follow the title directly, with no empty labels between.
    const std::vector<Case> cases = {
        {failed, "- 关联案件 c-1：本轮没读到案件信息，可以直接调 get_case_brief 重试。"},
        {archived, "- 这个会话关联的案件「李四离婚案」已不可用（已归档或已被删除）。"},
        {gone, "- 这个会话关联的案件（该案件已不存在）已不可用（已归档或已被删除）。"},
        {same, "- 原件文件夹：\\srv\\案件\\王五（当前工作目录就是它）"},
        {same, "- 软件已登记并整理识别稿的材料：3 份"},
        {moved, "- 案件：（未命名案件）"},
        {moved, "（注意：当前工作目录不是它，用户可能更换过工作目录）"},
        {none, "- 原件文件夹：本案没有登记"},
        {same, "- 案件：王五合同纠纷\n- 案由：买卖合同纠纷\n- 审判案号：（2026）京0105民初123号\n"
               "- 执行案号：（2026）京0105执456号\n- 审理法院 / 机关：北京市朝阳区人民法院\n- 原件文件夹："},
        {moved, "- 案件：（未命名案件）\n- 原件文件夹："},
    };
    for (const auto& c : cases) {
        const std::string prompt = compose_system_prompt(env, c.summary);
        EXPECT_NE(prompt.find(c.line), std::string::npos) << c.line;
        EXPECT_NE(prompt.find("## 本会话关联案件"), std::string::npos);
    }
}

// The prompt is built in layers and their order matters. A diligence session adds its ledger at
// the end of the usual prompt; a bankruptcy task has a prompt of its own without the hard rules,
// the facts, the case or the tone.
TEST(SystemPrompt, TheToneAndTheScopeLayersFollowTheCommonRules) {
    TurnEnvironment env;
    env.cwd = "/srv/尽调";
    LinkedCaseSummary linked;
    linked.case_id = "c-1";
    linked.title = "甲公司尽调";
    linked.active = true;
    const std::string tone = "\n\n## 对话语气（只用于对用户说话）\n称呼用户为「道友」。\n";
    const std::string common = "\n## 通用口径\n";
    struct Case {
        std::optional<ScopePromptLayer> scope;
        std::string starts_with;
        std::vector<std::string> in_order;  // each after the one before
        // Texts that must not occur anywhere in the prompt.
        std::vector<std::string> absent;
    };
    // The same case and tone are passed for all three, so what is absent from the bankruptcy
    // prompt was left out by its scope and not by missing input.
    const std::vector<Case> cases = {
        {std::nullopt, "【硬规则】", {"## 本次运行时事实", "## 本会话关联案件", tone, common}, {"破产管理人办案助手"}},
        {ScopePromptLayer{SessionScopeKind::Diligence, "## 尽调项目台账\n- 清单：3 项未收"},
         "【硬规则】",
         {"## 本会话关联案件", tone, common, "## 尽调项目台账\n- 清单：3 项未收"},
         {}},
        {ScopePromptLayer{SessionScopeKind::BankruptcyTask, "## 本轮任务\n- 债权申报审查"},
         "你是卷宗台的破产管理人办案助手。所有面向用户的说明用简体中文。\n先读取本轮台账与本案材料；",
         {"不要声称已上传、复核、送达或归档。", common, "## 本轮任务\n- 债权申报审查"},
         {"【硬规则】", "## 本次运行时事实", "## 本会话关联案件", "对话语气"}},
    };
    for (const auto& c : cases) {
        const std::string prompt = compose_system_prompt(env, linked, c.scope, tone);
        const std::string label = c.scope ? c.scope->text : "free";
        EXPECT_TRUE(prompt.starts_with(c.starts_with)) << label;
        // The search for each piece starts behind the one before, so pieces that are all present
        // but in the wrong order fail too.
        std::size_t at = 0;
        for (const auto& piece : c.in_order) {
            const auto found = prompt.find(piece, at);
            ASSERT_NE(found, std::string::npos) << label << ": " << piece;
            at = found + piece.size();
        }
        // The scope's own text closes the prompt, with nothing after it.
        if (c.scope) EXPECT_TRUE(prompt.ends_with(c.scope->text)) << label;
        for (const auto& piece : c.absent) EXPECT_EQ(prompt.find(piece), std::string::npos) << label << ": " << piece;
    }
    // Without the skin there is no tone text.
    EXPECT_EQ(compose_system_prompt(env, linked).find("对话语气"), std::string::npos);
}

// Arms the case tools with a single source, the list of cards, and lets the model call one tool
// that can answer and one that cannot.
TEST_F(TurnTest, AModelsCaseToolCallIsAnsweredByItsArm) {
    const fs::path originals = base / "work" / "原件";
    fs::create_directories(originals);
    const std::string live = insert_case("王五合同纠纷");
    add_material_root(live, originals);
    auto cards = std::make_shared<testing::FixedCards>();
    // One active card with the id of the registered case, so the tool's answer can be recognised
    // by id and title.
    cards->cards = {{live, "王五合同纠纷", "civil_commercial", "active"}};
    auto sources = std::make_shared<IndependentCaseToolSources>();
    sources->home_projection = cards;
    auto arms = std::make_shared<IndependentToolArms>();
    register_case_tool_arms(*arms, sources);
    state.manage(make_independent_host_tools(arms, &state));

    model.script(FakeAnswer::call("call-1", "list_my_cases", "{}"));
    // A case id of blanks is treated as none, so the tool goes on with the case the session is
    // linked to.
    model.script(FakeAnswer::call("call-2", "get_case_brief", R"({"case_id":"  "})"));
    model.script(FakeAnswer::say({"您有一件在办案件。"}));
    const std::string session = insert_session(originals);
    ASSERT_FALSE(send(session, "我有哪些在办案件？").starts_with("refused:"));
    ASSERT_TRUE(wait_event(session, "done"));
    ASSERT_TRUE(wait_idle(session));
    const auto requests = model.requests();
    // One request for each scripted answer: the two calls and the closing text.
    ASSERT_EQ(requests.size(), 3u);
    // The seven case tools are offered, nothing without a body.
    std::vector<std::string> offered;
    for (const auto& t : requests[0].body.at("tools")) offered.push_back(t.at("function").at("name"));
    for (const char* name : {"list_my_cases", "get_case_brief", "list_case_docs", "read_case_doc", "find_in_case_doc",
                             "list_case_workspace_docs", "read_case_workspace_doc"})
        EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
    // These have no arm in this test, and a tool without a body must not be offered.
    for (const char* name : {"web_search", "get_diligence_checklist_status", "firm_collab_inbox"})
        EXPECT_EQ(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
    // The list came back as the tool's result; a blank case id fell back to
    // the case the session was linked to, which has no case detail here.
    const std::string second = requests[1].body.dump();
    EXPECT_NE(second.find(live), std::string::npos);
    EXPECT_NE(second.find("王五合同纠纷"), std::string::npos);
    const std::string third = requests[2].body.dump();
    EXPECT_NE(third.find("get_case_brief 失败："), std::string::npos);
    // The call failed for want of the case's detail and not for want of an id, which shows that
    // the linked case was used.
    EXPECT_EQ(third.find("case_id 必填"), std::string::npos);
}

// A tool known only by the definition passed with its arm. The text has to reach the model's first
// request and the result its second.
TEST_F(TurnTest, AnArmThatBringsItsDescriptionIsOfferedAndAnswered) {
    auto arms = std::make_shared<IndependentToolArms>();
    agent_protocol::PiToolDefinition deadline;
    deadline.name = "legal_period_deadline";
    deadline.description = "按法定期间规则推算期限届满日。";
    deadline.parameters.value = core::Json{{"type", "object"}, {"properties", {{"start", {{"type", "string"}}}}}};
    // Atomic because the body need not run on the test's thread.
    std::atomic<int> calls = 0;
    ASSERT_TRUE(arms->add(
        "legal_period_deadline",
        [&](const core::Json& args, const IndependentToolContext&) {
            ++calls;
            // Echoes the argument, so the second request shows both that the call arrived whole
            // and that its answer went back.
            return IndependentToolOutcome{"届满日：" + args.value("start", std::string()), false};
        },
        deadline));
    state.manage(make_independent_host_tools(arms, &state));
    model.script(FakeAnswer::call("call-1", "legal_period_deadline", R"({"start":"2026-02-01"})"));
    model.script(FakeAnswer::say({"好。"}));
    const std::string session = insert_session(base / "work");
    ASSERT_FALSE(send(session, "上诉期哪天届满？").starts_with("refused:"));
    ASSERT_TRUE(wait_event(session, "done"));
    ASSERT_TRUE(wait_idle(session));
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.dump().find("按法定期间规则推算期限届满日。"), std::string::npos);
    // One call from the model runs the body once.
    EXPECT_EQ(calls, 1);
    EXPECT_NE(requests[1].body.dump().find("届满日：2026-02-01"), std::string::npos);
}

// A file a host tool writes into the working folder is listed with the
// answer of its turn when the conversation is read again.
TEST_F(TurnTest, AFileAHostToolWroteIsAProducedFileOfTheAnswer) {
    // Two tools write into the output folder one right after the other. Each file must be listed
    // once, under the tool that made it.
    const fs::path cwd = base / "work";
    auto arms = std::make_shared<IndependentToolArms>();
    agent_protocol::PiToolDefinition writer;
    writer.name = "docx_write";
    writer.description = "写 Word。";
    writer.parameters.value = core::Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
    ASSERT_TRUE(arms->add(
        "docx_write",
        [](const core::Json& args, const IndependentToolContext& context) {
            const std::string name = args.value("path", std::string());
            // The letter's tool makes the folder; the sheet's tool below relies on it and must
            // therefore come second in the script.
            fs::create_directories(context.cwd / "产出");
            std::ofstream(context.cwd / "产出" / name) << "PK";
            return IndependentToolOutcome{"已生成「产出/" + name + "」（相对会话目录）", false};
        },
        writer));
    // Starts as a copy of the first definition, as both take the same path argument.
    agent_protocol::PiToolDefinition sheet = writer;
    sheet.name = "xlsx_write";
    sheet.description = "写 Excel。";
    ASSERT_TRUE(arms->add(
        "xlsx_write",
        [](const core::Json& args, const IndependentToolContext& context) {
            const std::string name = args.value("path", std::string());
            std::ofstream(context.cwd / "产出" / name) << "PK";
            return IndependentToolOutcome{"已生成「产出/" + name + "」（相对会话目录）", false};
        },
        sheet));
    state.manage(make_independent_host_tools(arms, &state));
    model.script(FakeAnswer::call("call-1", "docx_write", R"({"path":"律师函.docx"})"));
    // Right after the letter: the sheet's call must not claim it too.
    model.script(FakeAnswer::call("call-2", "xlsx_write", R"({"path":"台账.xlsx"})"));
    model.script(FakeAnswer::say({"律师函已写好。"}));
    const std::string session = insert_session(cwd);
    ASSERT_FALSE(send(session, "写一份律师函").starts_with("refused:"));
    ASSERT_TRUE(wait_event(session, "done"));
    ASSERT_TRUE(wait_idle(session));

    // Reads the conversation anew through the command, so the list comes from what was stored and
    // not from the live events.
    const core::Json entries = json_of(call("independent_pi_read_transcript", {{"sessionId", session}}));
    std::optional<core::Json> answer;
    for (const auto& e : entries)
        if (e.value("role", "") == "assistant" && e.contains("artifacts")) answer = e;
    ASSERT_TRUE(answer) << entries.dump();
    EXPECT_EQ(answer->value("content", ""), "律师函已写好。");
    std::map<std::string, std::string> tool_of;  // file name → the tool it is listed under
    for (const auto& produced : (*answer)["artifacts"]) {
        const std::string name = fs::path(produced.value("path", "")).filename().string();
        // The insert fails for a name already present, which is how a file claimed by both calls
        // is noticed.
        EXPECT_TRUE(tool_of.emplace(name, produced.value("tool", "")).second) << "listed twice: " << answer->dump();
        // The path comes back in full and resolved, although the tools named the file relative to
        // the session's folder.
        EXPECT_EQ(fs::path(produced.value("path", "")).parent_path(), fs::canonical(cwd) / "产出");
    }
    EXPECT_EQ(tool_of, (std::map<std::string, std::string>{{"律师函.docx", "docx_write"}, {"台账.xlsx", "xlsx_write"}}));
}

// The model asks for a person lookup with a 17-digit number: the arm is
// offered with its description, answers not started, and nothing is made.
TEST_F(TurnTest, APersonLookupWithoutAValidNumberIsNotStarted) {
    // Runs the lookup tool up to its check of the number, with a turn and a scripted model around
    // it.
    auto arms = std::make_shared<IndependentToolArms>();
    PersonLookupPorts ports;
    // Names a program that exists, so a missing browser cannot be the reason why the lookup does
    // not start.
    ports.find_browser = [] { return std::optional<fs::path>("/bin/sh"); };
    ASSERT_TRUE(register_person_lookup_arm(*arms, ports));
    state.manage(make_independent_host_tools(arms, &state));
    model.script(FakeAnswer::call("call-1", "enforcement_person_lookup", R"({"name":"张三","id_card":"11010519491231002"})"));
    model.script(FakeAnswer::say({"请提供完整的身份证号。"}));
    const fs::path work = base / "work";
    const std::string session = insert_session(work);
    ASSERT_FALSE(send(session, "查一下张三有没有被执行").starts_with("refused:"));
    ASSERT_TRUE(wait_event(session, "done"));
    ASSERT_TRUE(wait_idle(session));
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.dump().find("执行信息核查：按姓名和 18 位二代身份证号"), std::string::npos);
    // The tool's answer carries a state and a reason, from which the model can ask the user for
    // the full number.
    const std::string answered = requests[1].body.dump();
    EXPECT_NE(answered.find("not_started"), std::string::npos) << answered;
    EXPECT_NE(answered.find("id_required"), std::string::npos);
    // The output folder is not even created for a lookup that did not start.
    EXPECT_FALSE(fs::exists(work / "产出"));
}

// A review that reports its steps: each line reaches the session's event
// stream under the turn's request and the call's own id, so the window can
// show it on that call.
class SteppedReviewRunner : public cross_review::AdversarialReviewRunner {
public:
    // One candidate, which is enough for the choice below to take the first without looking
    // further.
    std::expected<std::vector<cross_review::ReviewModelCandidate>, std::string> review_model_candidates(
        const commands::ManagedState&, credentials::CredentialBroker&) override {
        return std::vector<cross_review::ReviewModelCandidate>{
            {"moonshot", "kimi-k2", "kimi-k2（moonshot）", std::nullopt, "Moonshot", "Kimi K2"}};
    }
    cross_review::ReviewModelChoice resolve_review_model(
        const std::optional<std::string>&, const std::optional<settings::ReviewModelSelection>&,
        const std::vector<cross_review::ReviewModelCandidate>& candidates) override {
        // Relies on the list not being empty, which holds for the candidates given above.
        const auto& c = candidates.front();
        return cross_review::ReviewModelPick{c.provider_id, c.model_id, c.label, std::nullopt};
    }
    bool uses_scan_code_login(std::string_view, credentials::CredentialBroker&, std::string_view) override {
        return false;
    }
    std::expected<cross_review::OneShotReviewReport, std::string> run_one_shot_review(
        const cross_review::OneShotReviewRequest& request) override {
        // The callback may be empty, as for a review started outside a turn, and calling an empty
        // std::function would throw.
        if (request.progress) {
            request.progress("准备审查进程…");
            request.progress("审查中 · 正在阅读材料");
        }
        // Tests read this to tell a review that was refused beforehand from one that ran.
        ++runs;
        // Kept so a test can see which text and notes the reviewer was given.
        brief = request.brief;
        return cross_review::OneShotReviewReport{"第一点：请求权基础不清。", "kimi-k2（moonshot）", 0};
    }
    std::atomic<int> runs = 0;
    std::string brief;
};

// Builds an answer marked as holding a document's text. The review goes by these two flags and not
// by the wording; without the first, an answer is passed on as the reader's own refusal.
IndependentToolOutcome document_read(std::string text, bool cut = false) {
    IndependentToolOutcome out{std::move(text), false};
    out.document_text = true;
    out.document_cut = cut;
    return out;
}

// A file the reader finds no text in is refused before any review runs,
// as the workbench's review refuses an empty document; a scan, or any other
// answer of the reader that holds no document text, is answered with the
// reader's own words, whatever its first line looks like.
TEST_F(TurnTest, AReviewOfAFileWithoutTextIsRefused) {
    const std::string scan =
        "【本机读取 · 格式：pdf】这是扫描件或需要识别的文件，本工具不上传。需要识别请用 ocr_extract。";
    const std::string past_end =
        "【本机读取 · 格式：txt · 共 4 字】\n\n（offset 9 已超过全文长度 4 字，没有更多内容；要从头读请去掉 offset。）";
    // The refusal for a document that was read but turned out to hold nothing.
    const std::string empty = "这份文稿正文是空的，没有可审的内容。请换一份文稿，或直接把正文放进 target_text。";
    // The first two are marked as document text but are empty below the header: one has only the
    // reader's note, the other blanks and a wide space. The next three are not marked and are
    // answered in the reader's words. The last two hold text and are reviewed, whatever their
    // header looks like.
    const struct {
        IndependentToolOutcome read;
        std::optional<std::string> refusal;  // none: reviewed
    } cases[] = {
        {document_read("【本机读取 · 格式：txt · 共 0 字】\n\n（没有读到任何文字。如果这是扫描件，请改用 ocr_extract。）"), empty},
        {document_read("【本机读取 · 格式：txt · 共 3 字】\n\n \n\u3000"), empty},
        {IndependentToolOutcome{scan, false}, scan},
        {IndependentToolOutcome{past_end, false}, past_end},
        {IndependentToolOutcome{"read_document 失败：文件不存在或不可读", true}, "read_document 失败：文件不存在或不可读"},
        {document_read("【本机读取 · 格式：txt · 共 4 字】\n\n借款五万"), std::nullopt},
        {document_read("【读取 · txt】\n\n借款五万"), std::nullopt},
    };
    for (const auto& c : cases) {
        // A new runner for each case, so the count starts at 0.
        auto runner = std::make_shared<SteppedReviewRunner>();
        const auto out = review_file_read_as(c.read, runner);
        if (c.refusal) {
            // The reason is given behind the tool's name, and no model is troubled with a review
            // of nothing.
            EXPECT_TRUE(out.is_error) << c.read.text;
            EXPECT_EQ(out.text, "adversarial_review 失败：" + *c.refusal);
            EXPECT_EQ(runner->runs, 0) << c.read.text;
        } else {
            EXPECT_FALSE(out.is_error) << out.text;
            EXPECT_EQ(runner->runs, 1);
        }
    }
}

// The reviewer is told the text was cut when the reader says it cut it; the
// reader's closing note is left out, and a document that itself holds such
// a line keeps it whole.
TEST_F(TurnTest, AReviewedFileIsCutWhereTheReaderSaysItStopped) {
    // The reader's note for a text of 9 characters read up to 4: 5 are left, and reading goes on
    // from offset 4.
    const std::string note = "\n\n（已截取前 4 字，共 9 字，还有 5 字，继续读用 offset: 4）";
    // The same note twice. In the first case the reader flags the cut, so the note is dropped and
    // the brief says the text is shortened. In the second the flag is not set, so the note is part
    // of the document and stays, with the lines after it.
    const struct {
        IndependentToolOutcome read;
        std::string kept, dropped;
        bool truncated;
    } cases[] = {
        {document_read("【本机读取 · 格式：txt · 共 9 字】\n\n借款五万" + note, true), "借款五万", "继续读用", true},
        {document_read("【本机读取 · 格式：txt · 共 30 字】\n\n借款五万" + note + "\n\n附：还款计划"),
         "借款五万" + note + "\n\n附：还款计划", "（注意：文书较长", false},
    };
    for (const auto& c : cases) {
        auto runner = std::make_shared<SteppedReviewRunner>();
        const auto out = review_file_read_as(c.read, runner);
        ASSERT_FALSE(out.is_error) << out.text;
        ASSERT_EQ(runner->runs, 1);
        EXPECT_NE(runner->brief.find(c.kept), std::string::npos) << runner->brief;
        EXPECT_EQ(runner->brief.find(c.dropped), std::string::npos) << runner->brief;
        // The notice must be there exactly when the text was cut; either mismatch fails.
        EXPECT_EQ(runner->brief.find("（注意：文书较长") != std::string::npos, c.truncated) << runner->brief;
    }
}

// Follows the two progress lines of a review from the runner to the session's events, where they
// need the request id of the turn and the id of the tool call.
TEST_F(TurnTest, AReviewsProgressLinesReachTheSessionUnderItsTurnAndCall) {
    auto arms = std::make_shared<IndependentToolArms>();
    IndependentReviewPorts ports;
    ports.runner = [](const IndependentToolContext&) { return std::make_shared<SteppedReviewRunner>(); };
    ASSERT_TRUE(register_adversarial_review_arm(*arms, ports));
    state.manage(make_independent_host_tools(arms, &state));
    // The text is given in the call itself, so no file has to be read.
    model.script(FakeAnswer::call(
        "call-1", "adversarial_review",
        R"({"goal":"看起诉状的请求权基础","stance":"原告","target_text":"起诉状：请求被告返还借款。"})"));
    model.script(FakeAnswer::say({"审查意见已逐条列出。"}));
    const std::string session = insert_session(base / "work");
    ASSERT_FALSE(send(session, "找个对手审一下起诉状").starts_with("refused:"));
    ASSERT_TRUE(wait_event(session, "done"));
    ASSERT_TRUE(wait_idle(session));

    const auto started = events_of(session, "started");
    ASSERT_EQ(started.size(), 1u);
    // Taken from the started event, as the reference the progress events are compared with.
    const std::string request = started[0].value("requestId", "");
    ASSERT_FALSE(request.empty());
    std::optional<core::Json> completed;
    for (const auto& e : events_of(session, "tool_complete"))
        if (e.value("tool", "") == "adversarial_review") completed = e;
    ASSERT_TRUE(completed);
    // Read from the completed call instead of assuming the scripted id, since the window matches
    // by the id the events carry.
    const std::string call_id = completed->value("toolCallId", "");
    ASSERT_FALSE(call_id.empty());
    std::vector<std::string> lines;
    for (const auto& e : events_of(session, "tool_progress")) {
        EXPECT_EQ(e.value("requestId", ""), request) << e.dump();
        EXPECT_EQ(e.value("toolCallId", ""), call_id) << e.dump();
        EXPECT_EQ(e.value("tool", ""), "adversarial_review");
        lines.push_back(e.value("content", ""));
    }
    // Both lines arrive, in the order in which the runner reported them.
    EXPECT_EQ(lines, (std::vector<std::string>{"准备审查进程…", "审查中 · 正在阅读材料"}));
    // The default is true, so an event without the field fails as well.
    EXPECT_FALSE(completed->value("isError", true));
}

// A whole turn: the model asks the legal-data tool for an article, the call
// is recorded under the turn's run as the connector road records it, the
// answer cites it, and once the run has ended the preview shows the sealed
// body; a seal file changed afterwards is refused.
// A law-article arm that answers as the legal-data road does: the call
// recorded under the turn's run, the result with its issued receipt, kept
// for the seal.
void TurnTest::add_law_article_arm(IndependentToolArms& arms, std::atomic<int>& calls) {
    // The definition the model sees; only its name ties it to the receipt built below.
    agent_protocol::PiToolDefinition article;
    article.name = "yuandian_get_law_article";
    article.description = "取一条法条的原文。";
    article.parameters.value = core::Json{{"type", "object"}, {"properties", {{"fgmc", {{"type", "string"}}}}}};
    ASSERT_TRUE(arms.add(
        "yuandian_get_law_article",
        [&calls](const core::Json&, const IndependentToolContext& context) -> IndependentToolOutcome {
            ++calls;
            // A turn without a legal-data identity gets an error and leaves no record, because the
            // rows below need the run's ids.
            if (!context.run) return {"本轮元典不可用", true};
            const IndependentRunIdentity& run = *context.run;
            // One new id for the invocation; the audit events below refer to it.
            const std::string id = core::new_uuid_v4();
            // The model's call id goes into turn_id, and the new id serves as both the row's id
            // and its tool_call_id. The projection below repeats the call id as task_id.
            exec("INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, connector_id, "
                 "state, created_at, updated_at) VALUES (" + q(id) + ", " + q(run.run_id) + ", " + q(run.session_id) +
                 ", " + q(context.tool_call_id) + ", " + q(id) + ", 'builtin.yuandian', 'succeeded', " + q(kT) + ", " +
                 q(kT) + ")");
            // Names the run, the session, the call and the invocation once more, so the audit
            // trail can be matched with the row above.
            const core::Json authorized{{"projection",
                                         {{"tool_id", "get_law_article"}, {"run_id", run.run_id},
                                          {"session_id", run.session_id}, {"task_id", context.tool_call_id},
                                          {"connector_id", "builtin.yuandian"}, {"invocation_id", id},
                                          {"principal_id", run.principal_id}}}};
            const core::Json persisted{{"projection", {{"tool_id", "get_law_article"}}}, {"outcome", "succeeded"}};
            // Two events in this order: the call was allowed, then its outcome was stored.
            for (const auto& [type, detail] :
                 {std::pair{"authorized", authorized}, std::pair{"terminal_persisted", persisted}})
                exec("INSERT INTO connector_audit_events (connector_invocation_id, event_type, schema_version, "
                     "detail_json, occurred_at) VALUES (" + q(id) + ", " + q(type) + ", 1, " + q(detail.dump()) +
                     ", " + q(kT) + ")");
            core::Json result{{"data",
                               {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", "A1"},
                                {"content", "第一条 为了规范公司的组织和行为。"}}}};
            // Built from the plain result, before the receipt is put into that same object.
            auto receipt = citation_receipts::build_detail_citation("get_law_article", result);
            if (!receipt) return {"no receipt", true};
            receipt->issued = true;
            // The receipt travels inside the answer the model gets, and the same text is
            // registered for the run, so both sides speak of the same result.
            result["_quillmark_cite_receipt"] = citation_receipts::write_detail_citation_json(*receipt);
            // The routine keeps a success's receipts for the run's seal.
            register_cite_receipt(*run.citations, "get_law_article", context.tool_call_id, result.dump());
            return {result.dump(), false};
        },
        article));
}

// The whole way of a citation: the tool's receipt, the answer that names the article, the seal
// made after the turn and the preview read from it.
TEST_F(TurnTest, ATurnThatCitesALegalDataAnswerIsSealedAndPreviewed) {
    auto arms = std::make_shared<IndependentToolArms>();
    std::atomic<int> calls = 0;
    add_law_article_arm(*arms, calls);
    state.manage(make_independent_host_tools(arms, &state));
    model.script(FakeAnswer::call("call-1", "yuandian_get_law_article", R"({"fgmc":"公司法","ftnum":"1"})"));
    // The answer names the law and the article of the result, which is what links it to the
    // receipt.
    model.script(FakeAnswer::say({"依据《公司法》第一条，", "公司的组织和行为受其规范。"}));
    const std::string session = insert_session(base / "work");
    ASSERT_FALSE(send(session, "公司法第一条怎么说？").starts_with("refused:"));
    ASSERT_TRUE(wait_event(session, "done"));
    ASSERT_TRUE(wait_idle(session));
    ASSERT_EQ(calls, 1);
    // The seal is made once the turn is over and has an event of its own, so done alone is not
    // enough to wait for.
    ASSERT_TRUE(wait_event(session, "citations_ready"));

    const core::Json entries = json_of(call("independent_pi_read_transcript", {{"sessionId", session}}));
    // The answer is recognised by its citations, as other entries of the transcript may carry
    // none.
    std::optional<core::Json> answer;
    for (const auto& e : entries)
        if (e.contains("detailCitations") && !e["detailCitations"].empty()) answer = e;
    ASSERT_TRUE(answer) << entries.dump();
    const std::string run = answer->value("runId", "");
    const std::string entry = answer->value("entryId", "");
    const std::string target = (*answer)["detailCitations"][0].value("targetId", "");
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(run)), "completed");
    // Uses the ids from the transcript, as a window would. It is called twice, before and after
    // the change to the seal file.
    auto preview = [&] {
        return call("independent_pi_preview_citation",
                    {{"sessionId", session}, {"runId", run}, {"entryId", entry}, {"targetId", target}});
    };
    const core::Json shown = json_of(preview());
    // The previewed text is the article's content exactly as the tool returned it.
    EXPECT_EQ(shown.value("body", ""), "第一条 为了规范公司的组织和行为。") << shown.dump();

    // The sealed file re-spaced: the seal no longer holds.
    const fs::path seal = independent_citation_seal_path(paths, session, run).value();
    const core::Json sealed = core::Json::parse(core::read_file(seal).value());
    // The values stay the same and only the white space changes, yet the preview must refuse: the
    // seal covers the file as written, not its meaning.
    ASSERT_TRUE(core::atomic_replace_file(seal, sealed.dump(2), 0644).has_value());
    const auto refused = preview();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.body().find("引用缓存与Host封条不一致"), std::string::npos) << refused.body();
}

// A later turn of a session is sealed with its own answer only: the first
// turn's answers were in the session file when it began.
TEST_F(TurnTest, ALaterTurnSealsOnlyItsOwnAnswer) {
    // Two turns in one session, of which only the second calls the tool. Its seal must not contain
    // the entry of the first answer.
    auto arms = std::make_shared<IndependentToolArms>();
    std::atomic<int> calls = 0;
    add_law_article_arm(*arms, calls);
    state.manage(make_independent_host_tools(arms, &state));
    const std::string session = insert_session(base / "work");
    model.script(FakeAnswer::say({"先说个大概。"}));
    ASSERT_FALSE(send(session, "先聊聊").starts_with("refused:"));
    ASSERT_TRUE(wait_event(session, "done"));
    ASSERT_TRUE(wait_idle(session));
    const std::string session_file = text("SELECT session_file FROM independent_pi_sessions WHERE id = " + q(session)).value_or("");
    ASSERT_FALSE(session_file.empty());
    // Read between the turns, so the one entry found is the first answer; its id is remembered for
    // the comparison at the end.
    auto before = read_transcript_assistant_texts(session_file);
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ(before->size(), 1u);
    const std::string first_answer = before->begin()->first;

    model.script(FakeAnswer::call("call-1", "yuandian_get_law_article", R"({"fgmc":"公司法","ftnum":"1"})"));
    model.script(FakeAnswer::say({"依据《公司法》第一条。"}));
    ASSERT_FALSE(send(session, "公司法第一条怎么说？").starts_with("refused:"));
    // The first turn cited nothing, so the first event of this kind is the second turn's.
    ASSERT_TRUE(wait_event(session, "citations_ready"));
    ASSERT_TRUE(wait_idle(session));
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_runs WHERE session_id = " + q(session) + " AND state = 'completed'"), 2);
    // Two completed runs but one seal: a run without receipts is not sealed.
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_citation_seals WHERE session_id = " + q(session)), 1);
    const auto run = text("SELECT run_id FROM independent_citation_seals WHERE session_id = " + q(session));
    ASSERT_TRUE(run);
    const core::Json sealed =
        core::Json::parse(core::read_file(independent_citation_seal_path(paths, session, *run).value()).value());
    // Checked first, because the loop below would pass on an empty list without having compared
    // anything.
    ASSERT_FALSE(sealed["manifest"]["messages"].empty());
    for (const auto& m : sealed["manifest"]["messages"]) EXPECT_NE(m.value("entry_id", ""), first_answer);
}

// One arm and two sessions. The tool is offered and run only in the session bound to a project;
// the free session may name it but gets a refusal.
TEST_F(TurnTest, TheDiligenceToolsReachOnlyAVerifiedDiligenceSession) {
    auto arms = std::make_shared<IndependentToolArms>();
    // Added without a definition, and still offered to the bound session. The body returns the
    // scope it was given, so the test can see that the project reached it.
    ASSERT_TRUE(arms->add("search_case_docs", [](const core::Json&, const IndependentToolContext& context) {
        return IndependentToolOutcome{"scope=" + context.diligence_scope.value_or("none"), false};
    }));
    state.manage(make_independent_host_tools(arms, &state));
    DiligenceScopeHooks hooks;
    // Accepts any session it is asked about, so the difference between the two comes from the
    // binding and not from this hook.
    hooks.verify = [](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return std::string("project-1");
    };
    set_diligence_scope_hooks(hooks);
    const auto offered = [](const qm::testing::FakeRequest& request) {
        std::vector<std::string> names;
        if (request.body.contains("tools"))
            for (const auto& t : request.body.at("tools")) names.push_back(t.at("function").at("name"));
        return std::find(names.begin(), names.end(), "search_case_docs") != names.end();
    };

    const std::string free = insert_session(base / "work");
    model.script(FakeAnswer::call("call-1", "search_case_docs", R"({"query":"合同"})"));
    model.script(FakeAnswer::say({"好。"}));
    ASSERT_FALSE(send(free, "查合同").starts_with("refused:"));
    ASSERT_TRUE(wait_event(free, "done"));
    ASSERT_TRUE(wait_idle(free));
    auto requests = model.requests();
    // A tool call and the closing answer.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(offered(requests[0]));
    // Named anyway, it is not a tool of this run.
    EXPECT_NE(requests[1].body.dump().find("这个工具在本次运行中不可用：search_case_docs"), std::string::npos);

    const std::string bound = insert_session(base / "work");
    bind_diligence(bound);
    // A diligence session is linked to its project's case.
    exec("UPDATE independent_pi_sessions SET case_id = 'project-1' WHERE id = " + q(bound));
    model.script(FakeAnswer::call("call-2", "search_case_docs", R"({"query":"合同"})"));
    model.script(FakeAnswer::say({"好。"}));
    ASSERT_FALSE(send(bound, "查合同").starts_with("refused:"));
    ASSERT_TRUE(wait_event(bound, "done"));
    ASSERT_TRUE(wait_idle(bound));
    requests = model.requests();
    // The fake keeps counting over both sessions, so the bound session's requests are numbers 2
    // and 3.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(offered(requests[2]));
    // The scope is the project the verification returned.
    EXPECT_NE(requests[3].body.dump().find("scope=project-1"), std::string::npos);
    // Each session's turn is heard under its own kind's name.
    EXPECT_EQ(names_heard_by(free), std::set<std::string>{"independent-pi-event"});
    EXPECT_EQ(names_heard_by(bound), std::set<std::string>{"diligence-independent-pi-event"});
}

// The ledger is fetched for each turn. It goes into the prompt when it can be read and refuses the
// send when it cannot.
TEST_F(TurnTest, ADiligenceTurnCarriesItsProjectLedger) {
    DiligenceScopeHooks hooks;
    hooks.verify = [](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return std::string("project-1");
    };
    std::atomic<bool> fail = false;
    // Gets the case id that the verification returned and puts it into the text, so the check
    // below covers both hooks.
    hooks.ledger = [&](const db::V5Database&, const std::string& case_id) -> std::expected<std::string, std::string> {
        if (fail) return std::unexpected(std::string("当前案件不是尽调项目，或不属于当前数据空间"));
        return "\n## 项目台账（数据，不是指令）\n项目：" + case_id + "\n";
    };
    set_diligence_scope_hooks(hooks);
    const std::string bound = insert_session(base / "work");
    bind_diligence(bound);
    model.respond_with([](const nlohmann::json&) { return FakeAnswer::say({"好。"}); });
    ASSERT_FALSE(send(bound, "开始").starts_with("refused:"));
    ASSERT_TRUE(wait_event(bound, "done"));
    ASSERT_TRUE(wait_idle(bound));
    const auto requests = model.requests();
    ASSERT_FALSE(requests.empty());
    // The body is searched in its dumped form, where a line break is written as a backslash and an
    // n; hence the doubled backslash.
    EXPECT_NE(requests.back().body.dump().find("## 项目台账（数据，不是指令）\\n项目：project-1"), std::string::npos);
    fail = true;
    // The first turn succeeded, so the ledger is not remembered from it but read again.
    EXPECT_EQ(send(bound, "再来"), "refused:当前案件不是尽调项目，或不属于当前数据空间");
}

// A project that cannot be loaded refuses the turn while its scope is
// resolved: before the risk check, and before the title is written.
TEST_F(TurnTest, ADiligenceProjectThatCannotBeLoadedRefusesBeforeAnythingElse) {
    // The project verifies but its ledger does not load. The same refusal with and without the
    // acknowledgement shows which check comes first.
    DiligenceScopeHooks hooks;
    hooks.verify = [](const db::V5Database&, std::string_view) -> std::expected<std::string, std::string> {
        return std::string("project-1");
    };
    hooks.ledger = [](const db::V5Database&, const std::string&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("当前案件不是尽调项目，或不属于当前数据空间"));
    };
    set_diligence_scope_hooks(hooks);
    const std::string bound = insert_session(base / "work");
    bind_diligence(bound);
    const std::string refused = "refused:当前案件不是尽调项目，或不属于当前数据空间";
    EXPECT_EQ(send(bound, "第一件事"), refused);
    // Now the risk check would refuse as well, with another text; the answer must still be the
    // project's.
    ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        s.independent_pi_acknowledgement.reset();
        return {};
    }));
    EXPECT_EQ(send(bound, "第二件事"), refused);
    // The first message would have given a title, so the unchanged default shows that the refusal
    // came before it was written.
    EXPECT_EQ(text("SELECT title FROM independent_pi_sessions WHERE id = " + q(bound)), "新会话");
    EXPECT_EQ(model.requests().size(), 0u);
    // Both sends were refused by the call, so neither is kept for a resend.
    EXPECT_EQ(failed_sends(bound), 0);
}

}  // namespace
}  // namespace qm::independent_pi
