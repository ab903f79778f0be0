/*
 * Exercises the run-event layer and its neighbours: which payloads validation accepts, the exact
 * JSON text of payloads and displays, reading that text back, and appending events to a stored
 * run. The payload tests build values directly, while those on the StoreTest fixture work on
 * database rows and check them with scalar. The last two tests use the same fixture for tasks and
 * sessions, where a change must name the revision it expects. Texts are compared literally, so a
 * changed key order or error message fails here.
 */
#include "agent/agent_store/run_events.h"
#include "agent/agent_store/store_test_support.h"
#include "agent/agent_store/tasks.h"

namespace qm::agent_store {
namespace {

using test_support::StoreTest;
namespace p = payload;

// One text stands for many rules (an unlisted phase, a zero attempt, an overlong code, equal
// revisions), so when a row fails only its name tells which rule was meant.
constexpr std::string_view kUnregistered = "run event is invalid:event payload 只允许登记过的短状态码";
// Expected when a tool execution lacks its call id, has an outcome such as "running" that is not
// accepted, or carries a display whose finding count disagrees with its findings.
constexpr std::string_view kTool = "run event is invalid:tool event 缺少 turn_id/tool_call_id/工具状态";

// The defaults form an event with no tool association, so a row spells out only what it tests. The
// turn comes before the call: event(x, "t") sets a turn and leaves the call id absent.
NewRunEvent event(RunEventPayload payload, std::optional<std::string> turn = std::nullopt,
                  std::optional<std::string> call = std::nullopt, std::string session = "s") {
    return NewRunEvent{std::move(payload), std::move(session), std::move(turn), std::move(call),
                       RunEventPersistence::durable};
}

TEST(RunEventValidation, RulesOfEachPayload) {
    struct Case {
        const char* name;
        NewRunEvent e;
        std::string_view error;  // empty: valid
    };
    // One finding against a trace that counts 2: the mismatch is what the "tool display count
    // wrong" row expects to be refused, since the same call without a display passes in "tool ok".
    ToolExecutionDisplay traced;
    traced.delivery_gate_findings = {{"c", "d"}};
    traced.delivery_gate_trace = DeliveryGateTraceSummary{2};
    // Several rows sit on either side of a limit: a reason code of 160 characters passes and 161
    // fails, revisions 0 to 1 pass and 3 to 3 fail, status 503 passes and 399 falls just below the
    // range. A first tool is accepted on the tool_failure_fuse step but refused on "plan".
    const std::vector<Case> cases = {
        {"blank session", event(p::Heartbeat{}, {}, {}, "  "), "run event is invalid:event session_id 不能为空"},
        {"accepted with turn", event(p::Accepted{}, "t"), "run event is invalid:accepted event 不得携带工具关联字段"},
        {"heartbeat with turn", event(p::Heartbeat{}, "t"), "run event is invalid:非工具 event 不得携带工具关联字段"},
        {"tool without call id", event(p::ToolExecution{"kb_search", "started", {}}, "t"), kTool},
        {"tool running", event(p::ToolExecution{"kb_search", "running", {}}, "t", "c"), kTool},
        {"tool display count wrong", event(p::ToolExecution{"kb_search", "succeeded", traced}, "t", "c"), kTool},
        {"tool ok", event(p::ToolExecution{"kb_search", "succeeded", {}}, "t", "c"), ""},
        {"reasoning thinking", event(p::Reasoning{"thinking"}), kUnregistered},
        {"reasoning planning", event(p::Reasoning{"planning"}), ""},
        {"turn other", event(p::Turn{"paused"}), kUnregistered},
        {"retry zero", event(p::Retry{0, "timeout"}), kUnregistered},
        {"retry space", event(p::Retry{1, "time out"}), kUnregistered},
        {"retry long", event(p::Retry{1, std::string(161, 'a')}), kUnregistered},
        {"retry ok", event(p::Retry{1, std::string(160, 'a')}), ""},
        {"compaction equal", event(p::Compaction{3, 3}), kUnregistered},
        {"compaction ok", event(p::Compaction{0, 1}), ""},
        {"control other", event(p::ControlAck{"stop", "acknowledged"}), kUnregistered},
        {"control ok", event(p::ControlAck{"steer", "rejected"}), ""},
        {"step tool on plan", event(p::AgentStep{"plan", "kb_search", {}}), kUnregistered},
        {"step fuse with tool", event(p::AgentStep{"run_failed:tool_failure_fuse", "kb_search", "多次失败"}), ""},
        {"step unknown failure", event(p::AgentStep{"run_failed:made_up", {}, {}}), kUnregistered},
        {"step http 503", event(p::AgentStep{"run_failed:provider_http_503", {}, {}}), ""},
        {"step http 399", event(p::AgentStep{"run_failed:provider_http_399", {}, {}}), kUnregistered},
        {"step reason brace", event(p::AgentStep{"run_failed:tool_failure_fuse", {}, "{x"}), kUnregistered},
        {"step reason newline", event(p::AgentStep{"run_failed:tool_failure_fuse", {}, "a\nb"}), kUnregistered},
    };
    for (const auto& c : cases) {
        auto r = validate_run_event(c.e);
        if (c.error.empty()) {
            // The streamed text is evaluated only if the expectation fails, which is the one case
            // where the result has an error to read.
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
        } else {
            // An assertion, not an expectation, because the next line reads error(), which a valid
            // result does not have. It ends the whole test, so later rows do not run.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

// The dumps are compared as text, so these lines also fix the key order: "kind" first, then the
// fields of the payload. An absent optional gives no key at all, not a null.
TEST(RunEventPayloadJson, OptionalFieldsAreLeftOut) {
    EXPECT_EQ(run_event_payload_to_json(p::Heartbeat{}).dump(), "{\"kind\":\"heartbeat\"}");
    EXPECT_EQ(run_event_payload_to_json(p::AgentStep{"plan", {}, {}}).dump(), "{\"kind\":\"agent_step\",\"step_kind\":\"plan\"}");
    EXPECT_EQ(run_event_payload_to_json(p::Retry{2, "rate"}).dump(),
              "{\"kind\":\"retry\",\"attempt\":2,\"reason_code\":\"rate\"}");
    EXPECT_EQ(run_event_payload_to_json(p::ToolExecution{"kb", "started", {}}).dump(),
              "{\"kind\":\"tool_execution\",\"tool_name\":\"kb\",\"outcome\":\"started\"}");
    ToolExecutionDisplay d;
    d.args.query = "违约金";
    d.delivery_gate_findings = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    d.delivery_gate_trace = DeliveryGateTraceSummary{3};
    // Summarizing drops the finding list but keeps the trace, so the reader still learns that
    // there were 3 findings although none is written out.
    const Json shown = run_event_payload_to_json(p::ToolExecution{"kb", "succeeded", summarize_tool_display(d)});
    EXPECT_EQ(shown["display"]["args"].dump(), "{\"query\":\"违约金\"}");
    EXPECT_FALSE(shown["display"].contains("delivery_gate_findings"));
    EXPECT_EQ(shown["display"]["delivery_gate_trace"]["finding_count"], 3);
    ToolExecutionDisplay plain;
    // False and zero are written, not dropped, because the reader refuses a display without those
    // five fields. Together with the empty args object they make the six keys of a bare display.
    const Json plain_json = run_event_payload_to_json(p::ToolExecution{"kb", "succeeded", summarize_tool_display(plain)});
    EXPECT_EQ(plain_json["display"].dump(),
              "{\"args\":{},\"kb_hit\":false,\"credits_used\":0,\"success\":false,\"started_at_ms\":0,\"finished_at_ms\":0}");
    EXPECT_EQ(tool_public_link_to_json({"t", "https://example.org", {}, {}}).dump(),
              "{\"title\":\"t\",\"url\":\"https://example.org\"}");
}

TEST(RunEventPayloadJson, ADisplayReadsBackAsItWasWritten) {
    ToolExecutionDisplay d;
    d.args.query = "违约金";
    d.args.citations = std::vector<std::string>{};  // an empty list is left out
    d.args.iteration = 2;
    d.kb_hit = true;
    d.credits_used = 3;
    d.error_short = "超时";
    // A preview that is present but holds only defaults still appears, as {"truncated":false};
    // only an absent one is left out.
    d.result_preview = ToolExecutionPreview{};
    d.delivery_gate_findings = {{"a", "1"}};
    d.delivery_gate_trace = DeliveryGateTraceSummary{1};
    d.started_at_ms = 5;
    d.finished_at_ms = 9;
    const Json j = tool_execution_display_to_json(d);
    EXPECT_EQ(j.dump(),
              R"({"args":{"iteration":2,"query":"违约金"},"kb_hit":true,"credits_used":3,"success":false,)"
              R"("error_short":"超时","result_preview":{"truncated":false},"delivery_gate_findings":[{"code":"a",)"
              R"("detail":"1"}],"delivery_gate_trace":{"finding_count":1},"started_at_ms":5,"finished_at_ms":9})");
    auto back = tool_execution_display_from_json(j);
    ASSERT_TRUE(back) << back.error();
    // The comparison goes through JSON because the empty citations list leaves no trace in the
    // written form. The two structs therefore need not be equal, while what they write must be.
    EXPECT_EQ(tool_execution_display_to_json(*back), j);

    // Unknown keys are skipped, a missing args reads as no argument, null as absent.
    auto loose = tool_execution_display_from_json(Json::parse(
        R"({"kb_hit":false,"credits_used":0,"success":true,"error_short":null,"extra":1,"started_at_ms":1,"finished_at_ms":2})"));
    ASSERT_TRUE(loose) << loose.error();
    // Writing the display again shows what the reader kept: "extra" and the null "error_short" are
    // gone, and args comes back as an empty object.
    EXPECT_EQ(tool_execution_display_to_json(*loose).dump(),
              R"({"args":{},"kb_hit":false,"credits_used":0,"success":true,"started_at_ms":1,"finished_at_ms":2})");
    for (const char* key : {"kb_hit", "credits_used", "success", "started_at_ms", "finished_at_ms"}) {
        // Parsed afresh on each pass so that exactly one required key is missing, and the error
        // must name that key.
        Json missing = Json::parse(R"({"kb_hit":false,"credits_used":0,"success":true,"started_at_ms":1,"finished_at_ms":2})");
        missing.erase(key);
        EXPECT_EQ(tool_execution_display_from_json(missing).error(), std::string("missing field `") + key + "`");
    }

    // The record of a call: its id, tool and outcome, then the display's keys.
    p::ToolExecution call{"kb_search", "succeeded", *loose};
    // Without a call id the key is left out and the record starts at "tool"; with one, the id
    // comes before everything else.
    EXPECT_EQ(tool_execution_record_from_payload(call, std::nullopt).dump(),
              R"({"tool":"kb_search","outcome":"succeeded","args":{},"kb_hit":false,"credits_used":0,"success":true,)"
              R"("started_at_ms":1,"finished_at_ms":2})");
    EXPECT_TRUE(tool_execution_record_from_payload(call, std::string("c1")).dump().starts_with(R"({"tool_call_id":"c1",)"));
}

// A payload read from text and taken apart into its record gives the record
// a kept payload gives, every string in place.
TEST(RunEventPayloadJson, ARecordFromATakenPayloadIsTheSame) {
    // Many of these strings are too long for the inline buffer of common std::string
    // implementations, so a move hands over heap storage and empties the source. A string taken
    // twice or too early could then show up as a missing value.
    const std::string text =
        R"({"kind":"tool_execution","tool_name":"kb_search_with_a_long_name","outcome":"succeeded_after_retrying",)"
        R"("display":{"args":{"iteration":2,"query":"民间借贷纠纷 违约金 逾期利率 上限","citations":["第一条","第二条"],)"
        R"("relative_path":"卷一/借款合同及补充协议.pdf"},"kb_hit":true,"credits_used":3,"success":false,)"
        R"("error_short":"检索超时，已按上次结果显示","result_preview":{"truncated":false},)"
        R"("delivery_gate_findings":[{"code":"citation_missing_source","detail":"第三段引用未注明出处，请补充"}],)"
        R"("delivery_gate_trace":{"finding_count":1},"started_at_ms":5,"finished_at_ms":9}})";
    auto kept = parse_run_event_payload(text);
    ASSERT_TRUE(kept) << kept.error();
    // The const reference selects the copying overload, so the payload in `kept` stays whole.
    const auto& execution = std::get<p::ToolExecution>(*kept);
    const Json expected = tool_execution_record_from_payload(execution, std::string("call-1"));
    // These two checks make sure the expected record really has its content; otherwise the final
    // comparison could pass on two records with the same gap.
    EXPECT_EQ(expected["args"]["query"], "民间借贷纠纷 违约金 逾期利率 上限");
    EXPECT_EQ(expected["delivery_gate_findings"][0]["detail"], "第三段引用未注明出处，请补充");

    // The text is parsed a second time because the moving overload uses up its payload. After that
    // call the strings in `taken` must not be relied on.
    auto taken = parse_run_event_payload(text);
    ASSERT_TRUE(taken) << taken.error();
    const Json record =
        tool_execution_record_from_payload(std::move(std::get<p::ToolExecution>(*taken)), std::string("call-1"));
    // Comparing the dumps covers the order of the keys as well as their values.
    EXPECT_EQ(record.dump(), expected.dump());
}

TEST(RunEventPayloadJson, PayloadsAreReadWholeOrNotAtAll) {
    auto read = [](const char* text) { return parse_run_event_payload(text); };
    ASSERT_TRUE(read(R"({"kind":"tool_execution","tool_name":"kb"})"));
    // The payload is taken by value because the result that holds it is a temporary, gone at the
    // end of the statement; a reference into it would dangle.
    const auto t = std::get<p::ToolExecution>(*read(R"({"kind":"tool_execution","tool_name":"kb"})"));
    EXPECT_EQ(t.outcome, "");
    EXPECT_FALSE(t.display);
    const auto step = std::get<p::AgentStep>(
        *read(R"({"kind":"agent_step","step_kind":"run_failed:tool_failure_fuse","first_tool":"kb"})"));
    EXPECT_EQ(step.first_tool, "kb");
    EXPECT_EQ(run_event_payload_to_json(*read(R"({"kind":"retry","attempt":2,"reason_code":"rate"})")).dump(),
              R"({"kind":"retry","attempt":2,"reason_code":"rate"})");
    // In order: a missing tool_name, text after the object, an unknown kind, a repeated key, no
    // JSON at all, a number where kb_hit needs a boolean, and a negative value for the unsigned
    // attempt.
    for (const char* bad : {R"({"kind":"tool_execution"})", R"({"kind":"reasoning","phase":"a"} x)",
                            R"({"kind":"shrug"})", R"({"kind":"turn","phase":"a","phase":"b"})", "not json",
                            R"({"kind":"tool_execution","tool_name":"kb","display":{"kb_hit":1}})",
                            R"({"kind":"retry","attempt":-1,"reason_code":"r"})"})
        EXPECT_FALSE(read(bad)) << bad;
}

TEST_F(StoreTest, EventsAreNumberedPerRunAndGuarded) {
    auto m = make_run();
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    // The run already has one event when it arrives here, so the first append gets sequence 2 and
    // the next 3. Diagnostic events draw from the same numbering as durable ones.
    auto diag = NewRunEvent{p::Heartbeat{}, m.session_id, {}, {}, RunEventPersistence::diagnostic};
    auto second = append_run_event(txn->conn(), m.run_id, diag);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->sequence, 2);
    auto tool = append_run_event(txn->conn(), m.run_id, tool_execution_event(m.session_id, "turn-1", "call-1", "kb_search", "started"));
    ASSERT_TRUE(tool) << tool.error().text();
    EXPECT_EQ(tool->sequence, 3);

    // A second accepted event for the run is refused with a database error, not a validation one.
    // The empty braces for persistence give the enum's zero value, durable.
    auto again = append_run_event(txn->conn(), m.run_id, NewRunEvent{p::Accepted{}, m.session_id, {}, {}, {}});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().text().starts_with("runtime repository database error:")) << again.error().text();
    auto foreign = append_run_event(txn->conn(), m.run_id, NewRunEvent{p::Heartbeat{}, "other-session", {}, {}, {}});
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().text().find("run event session does not match run"), std::string::npos)
        << foreign.error().text();
    // The session is the right one here, so the refusal comes from the turn id, which a heartbeat
    // may not carry.
    auto invalid = append_run_event(txn->conn(), m.run_id, event(p::Heartbeat{}, "t", {}, m.session_id));
    ASSERT_FALSE(invalid);
    ASSERT_TRUE(txn->commit());
    // The run's first event and the two successful appends make 3: the refused appends left no row
    // behind, and they did not stop the transaction from committing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_run_events WHERE run_id = '" + m.run_id + "'"), "3");
    auto conn = database().acquire();
    // The new value is a legitimate one, so the refusal is about updating at all, and it comes
    // from the database even for SQL that bypasses append_run_event.
    auto upd = (*conn)->execute("UPDATE agent_run_events SET persistence = 'durable' WHERE run_id = ?1", m.run_id);
    ASSERT_FALSE(upd);
    EXPECT_NE(upd.error().text().find("agent_run_events is append-only"), std::string::npos);
}

// --- tasks and sessions --------------------------------------------------------------------

TEST_F(StoreTest, TaskTransitionsFollowTheStateMachineAndItsRevision) {
    const std::string id = core::new_uuid_v4();
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto& c = conn->get();
    auto blank = create_agent_task(c, NewAgentTask{core::new_uuid_v4(), space, std::nullopt, "   "});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "task is invalid");
    auto created = create_agent_task(c, NewAgentTask{id, space, std::nullopt, " a "});
    ASSERT_TRUE(created) << created.error().text();
    // A title of spaces alone is refused, yet an accepted title is stored as given, with its outer
    // spaces.
    EXPECT_EQ(scalar("SELECT title FROM agent_tasks WHERE id = '" + id + "'"), " a ");

    // The revision is right, so the error is about the step itself: a new task cannot go straight
    // to completed. The refusal leaves the revision at 0, as the next call relies on.
    auto invalid = transition_agent_task(c, id, 0, AgentTaskState::completed);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), "task transition is invalid");
    auto running = transition_agent_task(c, id, 0, AgentTaskState::running);
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_EQ(running->revision, 1);
    EXPECT_EQ(running->state, AgentTaskState::running);
    // Not a strict comparison, since both times may fall in the same tick of the clock.
    EXPECT_GE(running->updated_at, running->created_at);
    // A second writer holding revision 0 loses.
    auto stale = transition_agent_task(c, id, 0, AgentTaskState::cancelled);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "optimistic concurrency conflict:expected=0,actual=1");
    // Moving to the state already held is an error even with the current revision, so a repeated
    // call is not a silent success.
    auto same = transition_agent_task(c, id, 1, AgentTaskState::running);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().text(), "task transition is invalid");
    ASSERT_TRUE(transition_agent_task(c, id, 1, AgentTaskState::completed));
    auto terminal = transition_agent_task(c, id, 2, AgentTaskState::failed);
    ASSERT_FALSE(terminal);
    EXPECT_EQ(terminal.error().text(), "terminal task cannot transition");
    // On a finished task an outdated revision still reports the conflict, so the revision is
    // checked before the terminal state. A caller with old data learns first that it must reload.
    auto stale_terminal = transition_agent_task(c, id, 1, AgentTaskState::failed);
    ASSERT_FALSE(stale_terminal);
    EXPECT_EQ(stale_terminal.error().text(), "optimistic concurrency conflict:expected=1,actual=2");
    auto unknown = transition_agent_task(c, "no-such-task", 0, AgentTaskState::running);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "runtime object not found");
}

TEST_F(StoreTest, CorruptTaskStateAndBlankSession) {
    const std::string id = core::new_uuid_v4();
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(create_agent_task(conn->get(), NewAgentTask{id, space, std::nullopt, "t"}));
    // The column's check allows only the five states; take it off for this row.
    ASSERT_TRUE(conn->get().exec("PRAGMA ignore_check_constraints = ON"));
    // This direct update leaves the revision at 0, so the transition below passes the revision
    // check and gets as far as the unreadable state.
    ASSERT_TRUE(conn->get().execute("UPDATE agent_tasks SET state = 'done' WHERE id = ?1", id));
    // The setting belongs to the connection, which the session inserts below go on using, so it is
    // switched back first.
    ASSERT_TRUE(conn->get().exec("PRAGMA ignore_check_constraints = OFF"));
    auto r = transition_agent_task(conn->get(), id, 0, AgentTaskState::running);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "runtime repository data is corrupt:unknown task state done");

    auto s = create_agent_session(conn->get(), NewAgentSession{"s-" + core::new_uuid_v4(), " ", std::nullopt});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "session is invalid");
    const std::string sid = core::new_uuid_v4();
    ASSERT_TRUE(create_agent_session(conn->get(), NewAgentSession{sid, space, std::nullopt}));
    // quote() turns a NULL conversation id into the text NULL; joining a bare NULL with || would
    // make the whole result NULL.
    EXPECT_EQ(scalar("SELECT quote(conversation_id) || state || revision FROM agent_sessions WHERE id = '" + sid + "'"),
              "NULLactive0");
}

}  // namespace
}  // namespace qm::agent_store
