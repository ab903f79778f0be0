// The live run projection: its rules, its limits at their edges, the
// registry's bounds and eviction, and the snapshot's read.
#include <gtest/gtest.h>

#include "foundation/workbench_events/live_projection.h"

namespace qm::workbench_events {
namespace {

// The request id is built from the run and the epoch, so key_of("r1", 2) has session "s-r1" and
// request "r1:2". The initializer is positional and must follow the member order of
// LiveProjectionKey. The run is not moved, because several later members still read it.
LiveProjectionKey key_of(std::string run, std::int64_t epoch = 1, std::string object = "case-1",
                         std::string space = "ds") {
    return {std::move(space), "ws", std::move(object), "s-" + run, run, run + ":" + std::to_string(epoch), epoch};
}

// The event payloads of a run, as the bridge sends them.
struct RunEvents {
    // Events copy their session, run, epoch and request from here, so a RunEvents made with
    // another key sends events that belong to another run.
    LiveProjectionKey key;
    // The parse result is dereferenced without a check, so the text must be one of the nine run
    // state names. A test that needs an unknown state overwrites "state" in the finished JSON
    // instead.
    Json state(std::string_view s) const {
        RunStateEvent e;
        e.run_id = key.run_id;
        e.session_id = key.session_id;
        e.run_epoch = key.run_epoch;
        e.request_id = key.request_id;
        e.state = *parse_run_state(s);
        return workbench_event_json(e);
    }
    Json activity(WorkbenchActivity a) const {
        return workbench_event_json(
            AgentActivityEvent{key.run_id, key.session_id, key.run_epoch, key.request_id, std::move(a)});
    }
    // A step of the run itself: it has no tool call id and no tool, and its local-only flag is
    // false, so those three keys do not appear in the payload.
    Json step(std::string id, std::string label = "读取", std::optional<std::string> detail = std::nullopt) const {
        return activity({std::move(id), std::move(label), std::nullopt, std::nullopt, std::move(detail), false,
                         WorkbenchActivityStatus::active, WorkbenchActivitySource::pi_native});
    }
    // The event id is built from the run and the call, such as "r1:tool:c1", while the bare call
    // id travels as the tool call id. The fixed detail is what the overlay later shows as the
    // call's summary.
    Json tool_step(std::string call, std::optional<std::string> tool, std::string label,
                   WorkbenchActivityStatus status = WorkbenchActivityStatus::active) const {
        return activity({key.run_id + ":tool:" + call, std::move(label), call, std::move(tool), "摘要", true, status,
                         WorkbenchActivitySource::tool});
    }
    // The invocation is taken as raw JSON so that a test can change or add arguments before it is
    // wrapped in the event.
    Json tool_state(Json invocation) const {
        return workbench_event_json(
            ToolStateEvent{key.run_id, key.session_id, key.run_epoch, key.request_id, std::move(invocation)});
    }
};

// The arguments are untidy on purpose of the check: the expected receipt in the first test holds
// the query without its surrounding spaces and has no "proxy" key. With success false the call
// ends as "failed", otherwise as "completed".
Json invocation(std::string call, std::string tool, bool success = true) {
    return Json{{"args", {{"query", "  借款  "}, {"iteration", 2}, {"proxy", "dropped"}}},
                {"kb_hit", true},
                {"credits_used", 3},
                {"success", success},
                {"started_at_ms", 10},
                {"finished_at_ms", 12},
                {"tool", std::move(tool)},
                {"tool_call_id", std::move(call)}};
}

// Starts a test with one registered run, r1 at epoch 1. entry() returns a copy and dereferences
// the lookup, so it may be called only while the entry is still registered; a copy taken earlier
// does not follow later events.
struct Fixture {
    WorkbenchLiveProjection p;
    RunEvents run{key_of("r1")};
    Fixture() { EXPECT_TRUE(p.register_entry(run.key)); }
    LiveProjectionEntry entry() const { return *p.entry(run.key); }
};

TEST(LiveProjection, AnEntryStartsRunningAndEmptyAndFollowsTheRunsEvents) {
    Fixture f;
    const auto fresh = f.entry();
    // The whole text is compared, so this pins the order of the keys and the empty lists as well
    // as the values.
    EXPECT_EQ(core::to_json_text(live_overlay_json(fresh)),
              R"({"authoritative":false,"runId":"r1","runEpoch":1,"requestId":"r1:1","observedState":"running",)"
              R"("reasoningCharCount":0,"activities":[],"toolCalls":[],"frozen":false,"truncated":false})");

    f.p.apply_event(f.run.key, f.run.state("pausing"));
    f.p.apply_event(f.run.key, f.run.step("r1:activity:1", "读取材料"));
    // Twelve characters of reasoning count, and show as no activity.
    f.p.apply_event(f.run.key, f.run.step("r1:reasoning", "深度推理中", "先看借条上的日期与金额。"));
    // The same reasoning step without a detail. It must neither reset the count nor add to it,
    // which the expected twelve below confirms.
    f.p.apply_event(f.run.key, f.run.step("r1:reasoning", "深度推理中"));
    f.p.apply_event(f.run.key, f.run.tool_step("c1", "law_db_search", "准备调用"));
    // The call is already known from its tool step, so this updates c1 in place: success false
    // turns its status to "failed" and the receipt is filled in.
    f.p.apply_event(f.run.key, f.run.tool_state(invocation("c1", "law_db_search", false)));
    // This call arrives after c1 but has the smaller id, which lets the expected text tell
    // ordering by id from ordering by arrival.
    f.p.apply_event(f.run.key, f.run.tool_step("c0", std::nullopt, "调用已批准"));
    const auto e = f.entry();
    EXPECT_EQ(e.observed_state, WorkbenchRunState::pausing);
    // The detail is 36 bytes long in UTF-8, so twelve shows that characters are counted, not
    // bytes.
    EXPECT_EQ(e.reasoning_char_count, 12u);
    EXPECT_FALSE(e.truncated);
    EXPECT_EQ(core::to_json_text(core::encode_json(live_overlay_of(e))),
              R"({"authoritative":false,"runId":"r1","runEpoch":1,"requestId":"r1:1","observedState":"pausing",)"
              R"("reasoningCharCount":12,"activities":[{"eventId":"r1:activity:1","label":"读取材料","detail":null,)"
              R"("localOnlyDisplay":false,"status":"active","source":"pi-native"}],"toolCalls":[)"
              // Ordered by their ids; a call first seen without a tool name.
              R"({"toolCallId":"c0","tool":"unknown_tool","label":"调用已批准","summary":"摘要",)"
              R"("localOnlyDisplay":true,"status":"active","receipt":null},)"
              // The state took the new status and receipt and kept the label.
              R"({"toolCallId":"c1","tool":"law_db_search","label":"准备调用","summary":"摘要",)"
              R"("localOnlyDisplay":true,"status":"failed","receipt":{"args":{"iteration":2,"query":"借款"},)"
              R"("kb_hit":true,"credits_used":3,"success":false,"started_at_ms":10,"finished_at_ms":12}}],)"
              R"("frozen":false,"truncated":false})");
}

// A call first seen without a tool is stored as "unknown_tool", and that name then holds. A later
// state naming "web_search" for the same call is refused as a whole: no receipt is stored, and the
// entry is marked truncated.
TEST(LiveProjection, ToolCallsAreNeverRenamedAndANewCallComesFromItsState) {
    Fixture f;
    f.p.apply_event(f.run.key, f.run.tool_step("c1", std::nullopt, "准备调用"));
    f.p.apply_event(f.run.key, f.run.tool_state(invocation("c1", "web_search")));
    auto e = f.entry();
    EXPECT_TRUE(e.truncated);
    EXPECT_EQ(e.tool_calls.at("c1").tool, "unknown_tool");
    EXPECT_FALSE(e.tool_calls.at("c1").receipt);

    // A state for an unseen call makes it, labelled with its tool.
    f.p.apply_event(f.run.key, f.run.tool_state(invocation(" c2 ", "read_case_doc")));
    // The state was sent with the call id " c2 ", and the entry is found under "c2", so ids are
    // trimmed before they become map keys.
    e = f.entry();
    const auto& c2 = e.tool_calls.at("c2");
    EXPECT_EQ(c2.label, "read_case_doc");
    EXPECT_EQ(c2.status, "completed");
    EXPECT_FALSE(c2.summary);
    ASSERT_TRUE(c2.receipt);
    EXPECT_TRUE(c2.receipt->kb_hit);

    // An invocation that names no call or no tool changes nothing.
    for (const Json& bad : {Json{{"tool", "x"}}, Json{{"tool_call_id", "c3"}}, Json{{"tool_call_id", " "}, {"tool", "x"}},
                            Json::array({"c3", "x"})})
        EXPECT_FALSE(parse_live_tool_call(bad)) << bad.dump();
}

// Each payload in the loop differs from an acceptable one in a single respect, so a state that
// stays running shows that this one difference is enough to have the event ignored.
TEST(LiveProjection, EventsOfAnotherRunOrRequestAndAfterTheFreezeChangeNothing) {
    Fixture f;
    Json wrong_request = f.run.state("paused");
    // The request id of the fixture's run is "r1:1"; the run id alone does not match it.
    wrong_request["requestId"] = "r1";
    Json no_session = f.run.state("paused");
    // The event record allows a missing session id, but the projection does not apply such an
    // event.
    no_session.erase("sessionId");
    Json other_epoch = RunEvents{key_of("r1", 2)}.state("paused");
    Json other_run = RunEvents{key_of("r2")}.state("paused");
    // Run, session, epoch and request all match the entry here, so it is the kind alone that
    // leaves the observed state untouched.
    Json other_kind = workbench_event_json(AssistantDeltaEvent{"r1", "s-r1", 1, "r1:1", "m", "文本"});
    Json unknown_state = f.run.state("paused");
    // Written straight into the JSON, since the helper can build only known states.
    unknown_state["state"] = "stalled";
    for (const Json& e : {wrong_request, no_session, other_epoch, other_run, other_kind, unknown_state}) {
        f.p.apply_event(f.run.key, e);
        EXPECT_EQ(f.entry().observed_state, WorkbenchRunState::running) << e.dump();
    }

    // Freezing reports whether the key was found, which is why a key that was never registered
    // gives false at the end. A frozen entry stays readable but takes neither the state change nor
    // the new activity sent after it.
    EXPECT_TRUE(f.p.freeze_entry(f.run.key));
    f.p.apply_event(f.run.key, f.run.state("succeeded"));
    f.p.apply_event(f.run.key, f.run.step("r1:activity:9"));
    const auto e = f.entry();
    EXPECT_TRUE(e.frozen);
    EXPECT_EQ(e.observed_state, WorkbenchRunState::running);
    EXPECT_TRUE(e.activities.empty());
    EXPECT_FALSE(f.p.freeze_entry(key_of("never")));
}

TEST(LiveProjection, ListsAndTextsStopAtTheirLimits) {
    Fixture f;
    // Fills the list to exactly its limit. The ids run from 0 to 127, which matches the last id
    // checked below; reaching the limit does not mark the entry, while one more activity does.
    for (std::size_t i = 0; i < kLiveActivityLimit; ++i)
        f.p.apply_event(f.run.key, f.run.step("r1:activity:" + std::to_string(i)));
    EXPECT_FALSE(f.entry().truncated);
    f.p.apply_event(f.run.key, f.run.step("r1:activity:extra"));
    auto e = f.entry();
    EXPECT_TRUE(e.truncated);
    ASSERT_EQ(e.activities.size(), kLiveActivityLimit);
    // The newcomer is refused and the oldest activities stay: the list keeps its first entries and
    // does not slide.
    EXPECT_EQ(e.activities.back().event_id, "r1:activity:127");
    // A known event id still replaces its activity in place when the list is full.
    f.p.apply_event(f.run.key, f.run.step("r1:activity:5", "换了标签"));
    e = f.entry();
    EXPECT_EQ(e.activities[5].label, "换了标签");
    EXPECT_EQ(e.activities.size(), kLiveActivityLimit);

    Fixture calls;
    // Counting from 1000 gives the ids one width, so their text order equals their numeric order,
    // and c1000 is the first call sent.
    for (std::size_t i = 0; i < kLiveToolCallLimit; ++i)
        calls.p.apply_event(calls.run.key, calls.run.tool_state(invocation("c" + std::to_string(1000 + i), "t")));
    EXPECT_FALSE(calls.entry().truncated);
    calls.p.apply_event(calls.run.key, calls.run.tool_step("c-extra", "t", "准备调用"));
    EXPECT_TRUE(calls.entry().truncated);
    // The tool step and the tool state are two ways to create a call. Both are tried with a full
    // map, and the size check below covers both refusals.
    calls.p.apply_event(calls.run.key, calls.run.tool_state(invocation("c-extra-2", "t")));
    EXPECT_EQ(calls.entry().tool_calls.size(), kLiveToolCallLimit);
    // A known call still changes.
    calls.p.apply_event(calls.run.key,
                        calls.run.tool_step("c1000", "t", "完成", WorkbenchActivityStatus::completed));
    EXPECT_EQ(calls.entry().tool_calls.at("c1000").status, "completed");

    // Every text taken from an event keeps its first 240 characters.
    Fixture texts;
    // In the second text the cut falls inside the 250 letters, so the two wide characters after
    // them vanish completely.
    const std::string long_text(300, 'x'), long_cjk = std::string(250, 'a') + "借款";
    texts.p.apply_event(texts.run.key, texts.run.step(long_text, long_cjk, long_text));
    texts.p.apply_event(texts.run.key, texts.run.tool_step("c1", long_cjk, long_text));
    const auto t = texts.entry();
    EXPECT_EQ(t.activities[0].event_id, std::string(240, 'x'));
    EXPECT_EQ(t.activities[0].label, std::string(240, 'a'));
    EXPECT_EQ(*t.activities[0].detail, std::string(240, 'x'));
    EXPECT_EQ(t.tool_calls.at("c1").tool, std::string(240, 'a'));
    EXPECT_EQ(t.tool_calls.at("c1").label, std::string(240, 'x'));
    Json inv = invocation("c9", "t");
    // The text has 241 characters, and the 240th is a three-byte one. It is kept whole, giving 242
    // bytes, so the limit counts characters and does not split one.
    inv["args"]["query"] = std::string(239, 'q') + "借款";
    texts.p.apply_event(texts.run.key, texts.run.tool_state(inv));
    EXPECT_EQ(*texts.entry().tool_calls.at("c9").receipt->args.query, std::string(239, 'q') + "借");
}

TEST(LiveProjection, AChangeThatWouldOutgrowTheOverlayIsUndoneAndOnlyMarksIt) {
    Fixture f;
    // Each call carries fourteen argument texts of 240 characters that are
    // written escaped, six bytes each: about 20 KB a call.
    const std::string control(240, '\x01');
    // Builds call number i with the id "c" plus 100 + i. The arguments come to 14 × 240 × 6 =
    // 20,160 bytes once escaped, so a modest number of calls reaches the byte limit before the
    // limit on the number of calls.
    auto big = [&](int i) {
        Json inv = invocation("c" + std::to_string(100 + i), "t");
        for (const char* k : {"outcome", "query", "keyword", "site", "region", "effect_level", "fgmc", "ftnum", "url",
                              "law_name", "article_number", "from", "to", "as_of_date"})
            inv["args"][k] = control;
        return inv;
    };
    int taken = 0;
    // Sends calls until one is refused, with 64 attempts as a stop in case none is. Since the ids
    // count up from c100, the number taken also names the refused call: after five accepted calls,
    // c100 to c104, the refused one is c105.
    for (int i = 0; i < 64 && !f.entry().truncated; ++i) {
        f.p.apply_event(f.run.key, f.run.tool_state(big(i)));
        if (!f.entry().truncated) ++taken;
    }
    const auto e = f.entry();
    ASSERT_TRUE(e.truncated);
    EXPECT_EQ(e.tool_calls.size(), std::size_t(taken));
    // The refused call must leave no trace, not even an entry without its receipt.
    EXPECT_FALSE(e.tool_calls.contains("c" + std::to_string(100 + taken)));
    EXPECT_TRUE(overlay_fits(e));
    const auto size = core::to_json_text(core::encode_json(live_overlay_of(e))).size();
    EXPECT_LE(size, kLiveOverlayByteLimit);
    // One call is a little over 20,160 bytes, so a gap below 25,000 shows that the refusal came
    // when the next call no longer fitted, not earlier.
    EXPECT_GT(size, kLiveOverlayByteLimit - 25'000);
    // Small events still go in afterwards.
    f.p.apply_event(f.run.key, f.run.state("paused"));
    // Being marked truncated is not the same as being frozen: later changes that fit are still
    // applied.
    EXPECT_EQ(f.entry().observed_state, WorkbenchRunState::paused);
}

TEST(LiveProjection, TheRegistryHoldsThirtyTwoRunsAndANewEpochReplacesTheOldOne) {
    WorkbenchLiveProjection p;
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(p.register_entry(key_of("r" + std::to_string(i))));
    EXPECT_EQ(p.size(), 32u);
    // Registering a known key succeeds but does not renew its age. That is why r0, still the
    // oldest, is the one that goes when r32 arrives.
    EXPECT_TRUE(p.register_entry(key_of("r0")));  // again: stays where it was
    EXPECT_TRUE(p.entry(key_of("r0")));
    EXPECT_TRUE(p.register_entry(key_of("r32")));
    EXPECT_FALSE(p.entry(key_of("r0")));  // the oldest went
    EXPECT_TRUE(p.entry(key_of("r1")));
    EXPECT_EQ(p.size(), 32u);

    // A new epoch of a run replaces its older entry.
    EXPECT_TRUE(p.register_entry(key_of("r5", 2)));
    // One entry leaves and one enters, so the count stays at 32.
    EXPECT_FALSE(p.entry(key_of("r5", 1)));
    EXPECT_EQ(p.size(), 32u);
    // Removal reports whether there was something to remove, so the second call gives false.
    EXPECT_TRUE(p.remove_entry(key_of("r5", 2)));
    EXPECT_FALSE(p.remove_entry(key_of("r5", 2)));

    // Every part of the key counts.
    WorkbenchLiveProjection q;
    const auto k = key_of("r1");
    ASSERT_TRUE(q.register_entry(k));
    // Looks up a copy of the key after one change. The lookup with no change at the end must
    // succeed, which proves that the misses above it come from the changed member.
    auto other = [&](auto change) {
        auto o = k;
        change(o);
        return q.entry(o).has_value();
    };
    EXPECT_FALSE(other([](auto& o) { o.data_space_id = "ds2"; }));
    EXPECT_FALSE(other([](auto& o) { o.workspace_id = "ws2"; }));
    EXPECT_FALSE(other([](auto& o) { o.scope_object_id = "case-2"; }));
    EXPECT_FALSE(other([](auto& o) { o.session_id = "s2"; }));
    EXPECT_FALSE(other([](auto& o) { o.request_id = "r1:2"; }));
    EXPECT_TRUE(other([](auto&) {}));
}

// Six entries share few properties on purpose: object A appears in two data spaces, and AB begins
// with A. Evicting A in "ds" may therefore take a1 and a2, but must leave x1 and ab1.
TEST(LiveProjection, ArchivingAScopeObjectEvictsExactlyItsEntries) {
    WorkbenchLiveProjection p;
    ASSERT_TRUE(p.register_entry(key_of("a1", 1, "A")));
    ASSERT_TRUE(p.register_entry(key_of("b1", 1, "B")));
    ASSERT_TRUE(p.register_entry(key_of("a2", 3, "A")));
    ASSERT_TRUE(p.register_entry(key_of("x1", 1, "A", "ds2")));
    ASSERT_TRUE(p.register_entry(key_of("ab1", 1, "AB")));
    ASSERT_TRUE(p.register_entry(key_of("b2", 1, "B")));

    // Another data space, an unknown object, a prefix of an id, the
    // workspace's own id: nothing.
    EXPECT_EQ(evict_live_projection_entries(p, "ds3", "A"), 0u);
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "none"), 0u);
    EXPECT_EQ(evict_live_projection_entries(p, "d", "A"), 0u);
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "ws"), 0u);
    EXPECT_EQ(p.size(), 6u);

    // The result is the number of entries removed, and repeating the eviction is harmless: the
    // second call finds nothing and returns zero.
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "A"), 2u);
    EXPECT_EQ(evict_live_projection_entries(p, "ds", "A"), 0u);
    EXPECT_FALSE(p.entry(key_of("a1", 1, "A")));
    EXPECT_FALSE(p.entry(key_of("a2", 3, "A")));
    EXPECT_TRUE(p.entry(key_of("x1", 1, "A", "ds2")));
    EXPECT_TRUE(p.entry(key_of("ab1", 1, "AB")));
    EXPECT_EQ(p.size(), 4u);

    // The registration order keeps the others as they were: filling the
    // registry pushes out b1, then x1, then ab1, then b2.
    for (int i = 0; i < 28; ++i) ASSERT_TRUE(p.register_entry(key_of("c" + std::to_string(i), 1, "C")));
    EXPECT_EQ(p.size(), 32u);
    ASSERT_TRUE(p.register_entry(key_of("next1", 1, "C")));
    EXPECT_FALSE(p.entry(key_of("b1", 1, "B")));
    EXPECT_TRUE(p.entry(key_of("x1", 1, "A", "ds2")));
    ASSERT_TRUE(p.register_entry(key_of("next2", 1, "C")));
    EXPECT_FALSE(p.entry(key_of("x1", 1, "A", "ds2")));
    EXPECT_TRUE(p.entry(key_of("ab1", 1, "AB")));
    ASSERT_TRUE(p.register_entry(key_of("next3", 1, "C")));
    EXPECT_FALSE(p.entry(key_of("ab1", 1, "AB")));
    EXPECT_TRUE(p.entry(key_of("b2", 1, "B")));
    EXPECT_EQ(p.size(), 32u);
}

// The object an archive names is what a workspace's entries are kept under.
TEST(LiveProjection, AWorkspacesEntriesAreKeptUnderTheObjectThatOwnsItsScope) {
    // One row gives a workspace kind with its ids and the expected object; an empty expected
    // object means that the combination is refused.
    struct Case {
        const char* kind;
        std::optional<std::string> case_id, series_id;
        std::optional<std::string> object;
    };
    // The kind decides which id is read: a case uses its case id, a series its series id, and a
    // standalone workspace its own id. The id of the other kind is no substitute, an empty id
    // counts as missing, and an unknown kind gives none.
    const std::vector<Case> cases = {
        {"case", "case-1", std::nullopt, "case-1"},
        {"case_series", std::nullopt, "series-1", "series-1"},
        {"standalone", std::nullopt, std::nullopt, "ws-1"},
        {"case", std::nullopt, "series-1", std::nullopt},
        {"case", "", std::nullopt, std::nullopt},
        {"case_series", "case-1", std::nullopt, std::nullopt},
        {"project", "case-1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(live_scope_object_id(c.kind, c.case_id, c.series_id, "ws-1"), c.object) << c.kind;
}

TEST(LiveProjection, TheSnapshotShowsALiveRunsOverlayAndDropsAFinishedOne) {
    Fixture f;
    f.p.apply_event(f.run.key, f.run.step("r1:activity:1"));
    // Describes the fixture's run as a session would, with only the state left open. The values
    // repeat those of key_of("r1") and must stay equal to them, or the lookup would miss.
    auto session = [&](std::string state) {
        return LiveOverlaySession{"ds", "ws", "case-1", "s-r1", "r1", "r1:1", 1, std::move(state)};
    };
    for (const char* state : {"queued", "running", "pausing", "paused", "resuming"}) {
        auto o = session_live_overlay(f.p, session(state));
        ASSERT_TRUE(o) << state;
        EXPECT_EQ(o->activities.size(), 1u);
    }

    // Incomplete or inconsistent sessions: no overlay, and nothing dropped.
    auto broken = [&](auto change) {
        auto s = session("succeeded");
        change(s);
        return s;
    };
    for (const auto& s : {broken([](auto& s) { s.scope_object_id.reset(); }),
                          broken([](auto& s) { s.scope_object_id = ""; }),
                          broken([](auto& s) { s.data_space_id = ""; }),
                          broken([](auto& s) { s.workspace_id = ""; }),
                          broken([](auto& s) { s.session_id = ""; }),
                          broken([](auto& s) { s.run_id = ""; }),
                          broken([](auto& s) { s.run_epoch = 0; }),
                          broken([](auto& s) { s.request_id = "r1"; })})
        EXPECT_FALSE(session_live_overlay(f.p, s));
    EXPECT_TRUE(f.p.entry(f.run.key));

    // A run shown as over: no overlay, the entry goes, and a later look at
    // it as live cannot bring it back.
    for (const char* state : {"partial", "succeeded", "failed", "cancelled"}) {
        // A fresh registry is needed for each state, because the first look at a finished run
        // removes its entry.
        Fixture g;
        EXPECT_FALSE(session_live_overlay(g.p, LiveOverlaySession{"ds", "ws", "case-1", "s-r1", "r1", "r1:1", 1, state}));
        EXPECT_EQ(g.p.size(), 0u) << state;
        EXPECT_FALSE(session_live_overlay(g.p, session("running")));
    }
}

}  // namespace
}  // namespace qm::workbench_events
