// The conversation side of the snapshot over runs written as the run bridge
// and the run loop write them: transcripts with quotes, steering messages
// and turn traces, a run's activity and tool calls, run states and times,
// and the failure reason of a failed run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_store/run_events.h"
#include "agent/agent_store/tool_preview.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/snapshot_readers.h"
#include "workspace/workbench/snapshot_test_fixture.h"

namespace qm::workbench {
namespace {

using testing::kT;
using testing::TurnSeeder;
namespace p = agent_store::payload;

// Gives the tests below a fresh workspace in the one data space left, plus two builders.
// conversation() places a session at a chosen point in the list and run() opens a run on it; a
// test then seeds rows for that run and loads the snapshot, so the tests check stored rows against
// shown values.
class SnapshotRunsTest : public testing::SnapshotFixture {
protected:
    void SetUp() override {
        SnapshotFixture::SetUp();
        leave_one_data_space();
        // Comes after the data spaces are cut to one, so the workspace is committed in the state
        // the tests run in.
        workspace = committed_workspace();
    }
    // A user conversation whose `updated_at` fixes its place in the list.
    WorkbenchConversationSummary conversation(const std::string& updated_at) {
        auto c = create_user_conversation(pool(), space, workspace).value();
        // Overwrites the time that creation stored, since the list order follows this column and
        // must not depend on how fast the test runs. The caller keeps the summary made before this
        // update and uses it for its ids.
        exec("UPDATE workbench_conversations SET updated_at = " + q(updated_at) + " WHERE id = " + q(c.conversationId));
        return c;
    }
    // A run of the session; its envelope names the member case and a task.
    testing::SeededRun run(TurnSeeder& seed, const std::string& session, int64_t epoch, const std::string& state,
                           const std::string& updated_at, const std::string& member_case = "",
                           const std::string& capability = R"({"provider_id":"deepseek","supports_images":false})") {
        // The task id is fixed at "task-1" and comes back as the run's `task_id`. The default
        // capability names "deepseek", which returns as the visual capability's provider label, so
        // a test that passes another JSON changes that label.
        return seed.open_run(session, epoch, state,
                             TurnSeeder::envelope(space, workspace, member_case, "run", session, std::string("task-1")),
                             updated_at, capability);
    }
    // Shared by conversation(), which creates in it, run(), which writes it into the envelope, and
    // the snapshot loads in the tests.
    std::string workspace;
};

// Two runs of one session, epochs 1 and 2. Both add to the transcript, but the session's `run` and
// activities come from epoch 2 alone.
TEST_F(SnapshotRunsTest, ATranscriptCarriesQuotesSteeringAndTheTraceOfEachAnsweredTurn) {
    auto seed = seeder();
    const auto c = conversation("2026-01-02T00:00:00+00:00");
    const auto first = run(seed, c.sessionId, 1, "completed", "2026-01-01T00:00:01+00:00");
    seed.message(first, 1, "user", "案情如何", "e0");
    seed.message(first, 2, "assistant", "没有记录的回答", "e1");  // no turn row: no trace

    // The later epoch, and the one run here whose envelope names a member case; that name is
    // expected on the session further down.
    const auto turn = run(seed, c.sessionId, 2, "completed", "2026-01-01T00:00:05+00:00", "member-case");
    seed.message(turn, 1, "user", "请整理证据", "u1");
    seed.message(turn, 2, "user", "补充一句", "u2");
    seed.message(turn, 3, "assistant", "整理如下", "a1");
    // The turn row is tied to its answer by the message id "a1". Without such a row an answer has
    // no trace, as with "e1" above.
    seed.assistant_turn(turn, "a1", "deepseek-chat", 100, 50, 1234);
    seed.quote(turn, "doc-a", "起诉状", "第一段");
    // Five events follow and take sequences 1 to 5: a reasoning step, three tool calls and one
    // diagnostic step. The expectations on activities and on the last sequence rest on this order.
    seed.event(turn, {p::Reasoning{"analysis"}, "", std::nullopt, std::nullopt});
    seed.event(turn, testing::tool_call_event("read_case_doc", "call-1", "succeeded", std::pair{"doc-a", "起诉状"}));
    seed.event(turn, testing::tool_call_event("read_case_doc", "call-2", "succeeded", std::pair{"doc-b", "证据"}));
    // Written without a display, so this call appears among the activities but not in the
    // tool-call records.
    seed.event(turn, agent_store::tool_execution_event("", "turn-1", "call-3", "find_in_document", "failed"));
    seed.event(turn, {p::AgentStep{"plan", std::nullopt, std::nullopt}, "", std::nullopt, std::nullopt,
                      agent_store::RunEventPersistence::diagnostic});
    // The four citations cover one case each: a document read under a title of its own, a read
    // document whose title is shared, an unread document with that shared title, and a law with no
    // receipt.
    seed.citation(turn, 1, "document", std::string("doc-a"), "起诉状", "原告诉称");
    seed.citation(turn, 2, "document", std::string("doc-b"), "证据", "借条");
    seed.citation(turn, 3, "document", std::string("doc-c"), "证据", "流水");
    seed.citation(turn, 4, "law", std::nullopt, "中华人民共和国民法典", "第六百六十七条");
    // The message with the later time is written first, so the expected order, "先看证据" before
    // "再看起诉状", can come from the times and not from the order of insertion.
    const std::string later = seed.steer(turn, "再看起诉状", "2026-01-01T00:00:03+00:00");
    const std::string earlier = seed.steer(turn, "先看证据", "2026-01-01T00:00:02+00:00");
    // Holds nothing but white space, and the expected transcript has no entry for it.
    seed.steer(turn, "\t\n", "2026-01-01T00:00:04+00:00");

    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->sessions.size(), 1u);
    const WorkbenchSessionSnapshot& session = s->sessions[0];
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& m : session.messages) shown.emplace_back(m.id, m.text);
    // A message id is built from run and role, not from the stored message id. Two user messages
    // of one run therefore share an id, as both `b + "user"` rows show, and it can't serve as a
    // unique key.
    const std::string a = "message:" + first.run_id + ":", b = "message:" + turn.run_id + ":";
    // Steering messages stand after the run's own user messages and before its answer, under a
    // "control:" id. That gives seven entries: two from the first run, then two user messages, two
    // steering messages and the answer.
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{a + "user", "案情如何"},
                                                                      {a + "assistant", "没有记录的回答"},
                                                                      {b + "user", "请整理证据"},
                                                                      {b + "user", "补充一句"},
                                                                      {"control:" + earlier, "先看证据"},
                                                                      {"control:" + later, "再看起诉状"},
                                                                      {b + "assistant", "整理如下"}}));
    EXPECT_FALSE(session.messages[1].turn_trace);
    // Only the first user message of the run shows its quote.
    ASSERT_TRUE(session.messages[2].inline_quote);
    EXPECT_EQ(session.messages[2].inline_quote->text, "第一段");
    EXPECT_FALSE(session.messages[3].inline_quote);
    // The two absent values are encoded differently: a missing quote drops its key, while a
    // missing trace stays as an explicit null.
    const core::Json no_quote = core::encode_json(session.messages[3]);
    EXPECT_FALSE(no_quote.contains("inlineQuote"));
    EXPECT_TRUE(no_quote["turnTrace"].is_null());

    const auto& trace = session.messages[6].turn_trace;
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->run_id, turn.run_id);
    // The stored run state "completed" is shown as "succeeded", here and in the run below.
    EXPECT_EQ(trace->state, "succeeded");
    EXPECT_EQ(trace->model, "deepseek-chat");
    EXPECT_EQ(trace->input_tokens, 100u);
    // This time is the 1234 of the turn row. The run's own elapsed time is worked out from its
    // timestamps and is 5000 below.
    EXPECT_EQ(trace->elapsed_ms, 1234u);
    // The call without a display is no tool-call record.
    ASSERT_EQ(trace->tool_calls.size(), 2u);
    // Compared as text, so key order counts as well as the values. The document that was read is
    // nested in the preview, and its link id "doc-a" is what the first citation points to.
    EXPECT_EQ(trace->tool_calls[0].dump(),
              R"({"tool_call_id":"call-1","tool":"read_case_doc","outcome":"succeeded","args":{},"kb_hit":false,)"
              R"("credits_used":0,"success":true,"result_preview":{"document_read":{"document_link_id":"doc-a",)"
              R"("title":"起诉状","source_view_revision":1,"workspace_attachment":false},"truncated":false},)"
              R"("started_at_ms":1000,"finished_at_ms":1200})");
    struct Flags {
        std::string kind;
        bool linkable, verified;
    };
    std::vector<Flags> flags;
    for (const auto& cite : trace->citations) flags.push_back({cite.kind, cite.linkable, cite.verified});
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_TRUE(flags[0].linkable);   // read in the turn, one document of that title
    // Call-2 did read doc-b, but doc-c is cited under the same title "证据", so the title no longer
    // points to one document.
    EXPECT_FALSE(flags[1].linkable);  // read, but two documents share the title
    // No event of the turn reads doc-c, and its title is shared as well.
    EXPECT_FALSE(flags[2].linkable);
    EXPECT_FALSE(flags[3].linkable || flags[3].verified);  // a law no detail citation confirms
    EXPECT_EQ(core::encode_json(trace->citations[3]).dump(),
              R"({"citationId":"4","linkable":false,"lawIdentity":null,"nonCurrent":false,"kind":"law",)"
              R"("sourceId":null,"title":"中华人民共和国民法典","quote":"第六百六十七条","verified":false})");

    // The session's run is its latest epoch's, with every durable event as activity.
    ASSERT_TRUE(session.run);
    const WorkbenchRunSnapshot& r = *session.run;
    EXPECT_EQ(r.run_id, turn.run_id);
    EXPECT_EQ(r.run_epoch, 2);
    // The request id joins run id and epoch, so the same run at another epoch would have a
    // different one.
    EXPECT_EQ(r.request_id, turn.run_id + ":2");
    EXPECT_EQ(r.state, "succeeded");
    // The diagnostic step counts here although it is no activity: five events were written and
    // four activities are expected below.
    EXPECT_EQ(r.last_event_sequence, 5);
    EXPECT_EQ(r.task_id, "task-1");
    // From the run's start at 00:00:00 to its last update at 00:00:05.
    EXPECT_EQ(r.elapsed_ms, 5000u);
    EXPECT_EQ(r.started_at_ms, 1767225600000u);
    EXPECT_FALSE(r.failure_reason);
    EXPECT_EQ(r.tool_calls.size(), 2u);
    EXPECT_EQ(session.member_case_id, "member-case");
    std::vector<std::string> labels;
    // Joins four fields into one string per activity, so a single comparison checks content, order
    // and count.
    for (const auto& act : session.activities) labels.push_back(act.event_id + "|" + act.label + "|" + act.status + "|" + act.source);
    const std::string id = turn.run_id;
    // A tool activity takes its id from the call id and outcome, while the reasoning step uses its
    // sequence, 1. The diagnostic step is absent.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          id + ":1|reasoning:analysis|completed|pi-native",
                          id + ":tool:call-1:succeeded|tool_execution:read_case_doc|completed|tool",
                          id + ":tool:call-2:succeeded|tool_execution:read_case_doc|completed|tool",
                          id + ":tool:call-3:failed|tool_execution:find_in_document|failed|tool",
                      }));
    EXPECT_EQ(core::encode_json(session.activities[1]).dump(),
              R"({"eventId":")" + id + R"(:tool:call-1:succeeded","label":"tool_execution:read_case_doc",)"
              R"("toolCallId":"call-1","tool":"read_case_doc","detail":"read_case_doc","localOnlyDisplay":false,)"
              R"("status":"completed","source":"tool"})");
    EXPECT_EQ(s->permission_mode.current, "default");
    EXPECT_EQ(s->visual_capability.provider_label, "deepseek");
    // Counts stored messages, two of the first run and three of the second. The transcript has
    // seven entries because the two steering messages are added to these.
    EXPECT_EQ(session.history_messages, 5);
    // The page's text is written straight from the records, byte for byte as their encoded value.
    EXPECT_EQ(write_snapshot_json(*s), core::to_json_text(core::encode_json(*s)));
}

// A law citation of an answer is backed when exactly one law receipt of
// its turn names that article.
TEST_F(SnapshotRunsTest, ALawCitationResolvesAgainstTheTurnsOneReceipt) {
    auto seed = seeder();
    const auto c = conversation("2026-01-02T00:00:00+00:00");
    const auto turn = run(seed, c.sessionId, 1, "completed", "2026-01-01T00:00:05+00:00");
    seed.message(turn, 1, "user", "违约金过高怎么办", "u1");
    seed.message(turn, 2, "assistant", "可请求减少", "a1");
    seed.assistant_turn(turn, "a1", "deepseek-chat", 10, 5, 100);
    const std::string text = "约定的违约金过分高于造成的损失的，可以请求适当减少。";
    agent_store::DetailCitation receipt;
    receipt.kind = "law";
    receipt.target_id = "lawdb:" + std::string(64, 'a');
    receipt.label = "《中华人民共和国民法典》第585条";
    receipt.law_name = "中华人民共和国民法典";
    receipt.article = "585";
    // Length and hash are taken from the same text, so the receipt agrees with itself. The length
    // is in Unicode scalars, not bytes; for Chinese text the UTF-8 byte count would be about three
    // times as large.
    receipt.content_chars = core::count_scalars(text);
    receipt.content_hash = core::sha256_hex(text);
    // Marks the law text as historical, which the citation backed by this receipt shows as
    // `non_current`.
    receipt.historical = true;
    receipt.issued = true;
    agent_store::ToolExecutionDisplay d;
    d.success = true;
    d.started_at_ms = 1000;
    d.finished_at_ms = 1100;
    agent_store::ToolExecutionPreview preview;
    // The receipt travels inside the preview, and the preview inside the event's display, so an
    // event written without a display could not carry it.
    preview.detail_citation = receipt;
    d.result_preview = preview;
    seed.event(turn, agent_store::tool_execution_event_with_display("", "turn-1", "call-1", "law_db_get_article",
                                                                    "succeeded", d));
    // The citation uses the short name 《民法典》 and the receipt the full one, so a match needs more
    // than comparing the two titles as strings. The article, 585, is the same in both.
    seed.citation(turn, 1, "law", std::nullopt, "《民法典》第585条", "违约金");
    // The same law with article 577, so the law's name alone must not be enough to back a
    // citation.
    seed.citation(turn, 2, "law", std::nullopt, "《民法典》第577条", "违约责任");

    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    const auto& trace = s->sessions.at(0).messages.at(1).turn_trace;
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->citations.size(), 2u);
    EXPECT_TRUE(trace->citations[0].linkable);
    ASSERT_TRUE(trace->citations[0].law_identity);
    // The receipt holds the article as the string "585"; the resolved identity holds it as a
    // number.
    EXPECT_EQ(trace->citations[0].law_identity->article_number, 585u);
    EXPECT_TRUE(trace->citations[0].non_current);
    EXPECT_FALSE(trace->citations[1].linkable);  // no receipt of article 577
    EXPECT_FALSE(trace->citations[1].law_identity);
}

TEST_F(SnapshotRunsTest, RunStatesTimesAndFailureReasonsAsTheSnapshotShowsThem) {
    auto seed = seeder();
    struct Case {
        std::string session_state, run_state, created_at, shown;
        std::optional<uint64_t> elapsed;
    };
    // Shown state and elapsed time depend on both session and run. A paused session turns a
    // running run into "paused". Ended runs stop at their last update, 3 seconds after the start,
    // and ignore the clock. With "昨天" as the creation time there is nothing to measure from, so no
    // elapsed time is given.
    const std::vector<Case> cases = {
        // Still going: elapsed to the clock's now, ten seconds on.
        {"active", "accepted", kT, "queued", 10'000},
        {"active", "running", kT, "running", 10'000},
        {"paused", "running", kT, "paused", 10'000},
        {"active", "completed", kT, "succeeded", 3'000},
        {"active", "cancelled", kT, "cancelled", 3'000},
        {"active", "completed", "昨天", "succeeded", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index becomes the seconds of the timestamp, so sessions come back in the order of
        // `cases` and can be compared by index. This holds up to ten cases, as the index fills a
        // single digit.
        const auto c = conversation("2026-01-03T00:00:0" + std::to_string(i) + "+00:00");
        const std::string session = seed.bind_session(c.conversationId, cases[i].session_state);
        // The seeder keeps this time and uses it for the runs it opens next, so it has to be set
        // before run().
        seed.at = cases[i].created_at;
        run(seed, session, 1, cases[i].run_state, "2026-01-01T00:00:03+00:00");
    }
    // Undoes the unreadable "昨天" left by the last case; the failed run below would otherwise be
    // created with it.
    seed.at = kT;
    // A fixed clock ten seconds after kT makes the 10'000 of the unfinished runs exact. It also
    // supplies `generated_at`.
    core::ManualClock clock(core::parse_rfc3339("2026-01-01T00:00:10+00:00").value());
    auto s = load_workbench_shell_snapshot(pool(), space, workspace, std::nullopt, std::nullopt, clock);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->sessions.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].run_state + "/" + cases[i].session_state);
        ASSERT_TRUE(s->sessions[i].run);
        EXPECT_EQ(s->sessions[i].run->state, cases[i].shown);
        EXPECT_EQ(s->sessions[i].run->elapsed_ms, cases[i].elapsed);
    }
    // The last case has the unreadable creation time, so its start is missing too, yet the
    // snapshot still loads.
    EXPECT_FALSE(s->sessions.back().run->started_at_ms);
    EXPECT_EQ(s->generated_at, "2026-01-01T00:00:10+00:00");

    // A failed run: the newest diagnostic step that names a known code; an
    // unknown code is passed over.
    const auto f = conversation("2026-01-04T00:00:00+00:00");
    // Its conversation is dated a day after the others, which puts this run in `sessions.back()`.
    const auto failed = run(seed, f.sessionId, 1, "failed", "2026-01-01T00:00:03+00:00");
    seed.raw_event(failed, 1, "agent_step", "diagnostic", std::nullopt,
                   R"({"kind":"agent_step","step_kind":"run_failed:tool_failure_fuse","first_tool":"read_case_doc","first_reason":"超时"})");
    // Newer than the step above but with a code that is not known, so the search goes on to the
    // older "tool_failure_fuse" step.
    seed.raw_event(failed, 2, "agent_step", "diagnostic", std::nullopt,
                   R"({"kind":"agent_step","step_kind":"run_failed:provider_http_200"})");
    // An unreadable payload does no harm on this kind of event: the heartbeat still becomes an
    // activity and raises the last sequence to 3. The two diagnostic steps give no activity.
    seed.raw_event(failed, 3, "heartbeat", "durable", std::nullopt, "not json");
    auto after = snapshot(workspace);
    ASSERT_TRUE(after) << after.error();
    const auto& last = after->sessions.back();
    ASSERT_TRUE(last.run);
    EXPECT_EQ(last.run->state, "failed");
    EXPECT_EQ(last.run->failure_reason, (RunFailureReason{"tool_failure_fuse", "read_case_doc", "超时"}));
    EXPECT_EQ(last.run->last_event_sequence, 3);
    ASSERT_EQ(last.activities.size(), 1u);
    EXPECT_EQ(last.activities[0].label, "heartbeat");
    EXPECT_EQ(last.activities[0].source, "host-lifecycle");
}

TEST_F(SnapshotRunsTest, ThePermissionModeAndVisualCapabilityComeFromTheLastSessionWithARun) {
    auto seed = seeder();
    const auto one = conversation("2026-01-02T00:00:00+00:00");
    run(seed, one.sessionId, 1, "completed", kT, "", R"({"provider_id":"kimi","supports_images":true})");
    const auto two = conversation("2026-01-02T00:00:01+00:00");
    // Both fields have the wrong JSON type. They fall back to "unknown" and false, and the usable
    // "kimi" values of the earlier session are not taken instead.
    run(seed, two.sessionId, 1, "completed", kT, "", R"({"provider_id":7,"supports_images":"yes"})");
    conversation("2026-01-02T00:00:02+00:00");  // no run: changes nothing
    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(core::encode_json(s->visual_capability).dump(),
              R"({"requested":false,"supported":false,"providerLabel":"unknown"})");
    // "default" appears once some session has a run; a workspace without sessions reports
    // "unknown" and no options.
    EXPECT_EQ(core::encode_json(s->permission_mode).dump(),
              R"({"current":"default","options":[{"value":"default","label":"default","disabled":false}]})");
    EXPECT_FALSE(s->sessions[2].run);
    EXPECT_TRUE(s->sessions[2].activities.empty());
    // A session without a run encodes its run and live overlay as null but leaves out the answered
    // requests altogether, so a reader must handle both forms.
    const core::Json bare = core::encode_json(s->sessions[2]);
    EXPECT_TRUE(bare["run"].is_null());
    EXPECT_TRUE(bare["liveOverlay"].is_null());
    EXPECT_FALSE(bare.contains("answeredUserInputRequests"));
    EXPECT_EQ(bare["compactionState"], "idle");
}

// Separates a row that is merely unusable, which is passed over, from a readable one whose payload
// contradicts its event type, which fails the whole load.
TEST_F(SnapshotRunsTest, AToolCallRowOfAnotherKindRefusesTheSnapshot) {
    auto seed = seeder();
    const auto c = conversation(kT);
    const auto r = run(seed, c.sessionId, 1, "completed", kT);
    seed.raw_event(r, 1, "tool_execution", "durable", std::string("call-9"), "{broken");  // skipped
    seed.raw_event(r, 2, "tool_execution", "durable", std::string("call-9"),
                   R"({"kind":"tool_execution","tool_name":"read_case_doc","outcome":"succeeded"})");  // no display
    auto fine = snapshot(workspace);
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_TRUE(fine->sessions[0].run->tool_calls.empty());
    // Both rows still count as activities although neither gives a tool-call record.
    EXPECT_EQ(fine->sessions[0].activities.size(), 2u);
    // The row is stored as "tool_execution" but its payload parses as "reasoning". The snapshot
    // that loaded a moment ago is now refused.
    seed.raw_event(r, 3, "tool_execution", "durable", std::string("call-9"), R"({"kind":"reasoning","phase":"analysis"})");
    EXPECT_EQ(snapshot(workspace).error(), "tool_execution 事件类型损坏");
}

}  // namespace
}  // namespace qm::workbench
