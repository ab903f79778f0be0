// The host-tool arms, the gates of a call and the argument readers, each
// over a test's own data.
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/independent_pi/turn.h"

namespace qm::independent_pi {
namespace {

using core::Json;

// Each test builds its own arms table, so no registration carries over to another test. The
// sessions, cases and bindings come from the inherited fixture.
class HostDispatchTest : public testing::IndependentPiFixture {
protected:
    // Matches any part of a line. True says only that some recent line holds the text, not that
    // the last call wrote it, so needles carry the tool name or refusal text under test.
    static bool log_has(const std::string& needle) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
    // Leaves the linked case, the working folder and the diligence scope unset. A test that needs
    // one of them sets it on the returned copy.
    IndependentToolContext context_for(const std::string& session) {
        IndependentToolContext c;
        c.application = &state;
        c.database = state.shared<db::V5Database>();
        c.session_id = session;
        c.data_space_id = space;
        return c;
    }
    // An arm that says which name it was entered under.
    static IndependentToolArm echo(std::string name, int* calls) {
        // The name is captured by value because the table keeps the arm after this call has
        // returned. The counter is captured as a pointer, so it must live as long as the arm can
        // be called.
        return [name, calls](const Json&, const IndependentToolContext&) {
            // The count is how a test proves that a refusal came before the arm and not out of it.
            ++*calls;
            return IndependentToolOutcome{"arm " + name, false};
        };
    }
};

TEST_F(HostDispatchTest, OnlyCatalogNamesWithADescriptionTakeAnArmOnce) {
    IndependentToolArms arms;
    int calls = 0;
    EXPECT_TRUE(register_independent_tool_arm(arms, "read_case_doc", echo("read", &calls)));
    EXPECT_TRUE(register_independent_tool_arm(arms, "list_case_docs", echo("list", &calls)));
    // A name takes one arm: the second add for list_case_docs returns false.
    EXPECT_FALSE(register_independent_tool_arm(arms, "list_case_docs", echo("again", &calls)));
    // Not a catalog name, differs in letter case, or has no description.
    for (const char* name : {"find_in_document", "List_case_docs", "list_case_docs ", ""})
        EXPECT_FALSE(arms.add(name, echo(name, &calls))) << name;
    // An empty arm is refused even under a valid name, and the refusal leaves the name free: the
    // add of list_my_cases further down succeeds.
    EXPECT_FALSE(arms.add("list_my_cases", nullptr));
    // Catalog order, not the order of registration.
    EXPECT_EQ(arms.names(), (std::vector<std::string>{"list_case_docs", "read_case_doc"}));
    // Pins the catalog's size. The test of the unknown-name text counts 60 separators between
    // these 61 names, so the two numbers must change together.
    EXPECT_EQ(independent_tool_catalog().size(), 61u);

    // A name the runtime's table lacks joins with its own description only.
    agent_protocol::PiToolDefinition web;
    web.name = "web_search";
    web.description = "联网搜索";
    agent_protocol::PiToolDefinition other = web;
    other.name = "web_fetch";
    // The definition must carry the name it is registered under. Here a web_fetch definition comes
    // with the name web_search and is turned down, which leaves web_search free for the next add.
    EXPECT_FALSE(arms.add("web_search", echo("web", &calls), other));
    EXPECT_TRUE(arms.add("web_search", echo("web", &calls), web));
    // A described name keeps the table's description.
    agent_protocol::PiToolDefinition mine;
    // The description is left empty on purpose, to show that this definition adds nothing to the
    // list of definitions.
    mine.name = "list_my_cases";
    EXPECT_TRUE(arms.add("list_my_cases", echo("mine", &calls), mine));
    // Two adds passed a definition and succeeded, but only the one for web_search is listed.
    ASSERT_EQ(arms.definitions().size(), 1u);
    EXPECT_EQ(arms.definitions()[0].description, "联网搜索");
    // Registration ran read_case_doc, list_case_docs, web_search, list_my_cases. The names still
    // come out in catalog order, so callers can't read the order of adds from them.
    EXPECT_EQ(arms.names(), (std::vector<std::string>{"web_search", "list_my_cases", "list_case_docs", "read_case_doc"}));
}

TEST_F(HostDispatchTest, AnUnknownOrUnarmedNameListsTheWholeCatalog) {
    IndependentToolArms arms;
    int calls = 0;
    ASSERT_TRUE(arms.add("list_case_docs", echo("list", &calls)));
    const std::string session = insert_session(base / "work");
    // A wrong letter case, a catalog name without an arm, a bare prefix, a trailing space and an
    // unlisted name all get the same kind of answer. Names are compared exactly, with no trimming
    // or case folding.
    for (const char* name : {"Web_search", "web_search", "yuandian_", "list_case_docs ", "firm_collab_x"}) {
        const auto outcome = dispatch_independent_host_tool(arms, name, Json::object(), context_for(session));
        EXPECT_TRUE(outcome.is_error) << name;
        EXPECT_EQ(outcome.text, unknown_independent_tool_text(name));
    }
    const std::string text = unknown_independent_tool_text("Web_search");
    // The name is quoted just as it was asked for, and the list then starts at the head of the
    // catalog, although only list_case_docs has an arm here.
    EXPECT_TRUE(text.starts_with("未知或不允许的 Host 工具「Web_search」；可用：web_search / web_fetch / "));
    EXPECT_TRUE(text.ends_with(" / firm_collab_send / firm_collab_push_revision"));
    std::size_t separators = 0;
    // Moving on by one character after each match is enough to count them all. 61 names joined by
    // the separator give 60.
    for (std::size_t at = text.find(" / "); at != std::string::npos; at = text.find(" / ", at + 1)) ++separators;
    EXPECT_EQ(separators, 60u);
    // Checked before the valid call below, so it covers the five refused names alone. The one with
    // the trailing space didn't reach the list_case_docs arm either.
    EXPECT_EQ(calls, 0);

    const auto ok = dispatch_independent_host_tool(arms, "list_case_docs", Json::object(), context_for(session));
    EXPECT_EQ(ok.text, "arm list");
    EXPECT_FALSE(ok.is_error);
}

// The arms table stays empty, yet the answer is the diligence refusal and not the unknown-name
// text. So this gate comes before the look-up of an arm.
TEST_F(HostDispatchTest, DiligenceToolsAreRefusedOutsideADiligenceSession) {
    IndependentToolArms arms;
    const std::string session = insert_session(base / "work");
    for (const char* name : {"get_diligence_checklist_status", "save_diligence_section_draft"}) {
        const auto outcome = dispatch_independent_host_tool(arms, name, Json::object(), context_for(session));
        EXPECT_EQ(outcome.text, "这个工具只在尽调项目的 Agent 里可用。");
        EXPECT_TRUE(outcome.is_error);
        EXPECT_TRUE(log_has(std::string("[independent-pi] diligence host tool refused outside a diligence session tool=") +
                            name));
    }
    // Without the application the refusal is the same.
    IndependentToolContext bare;
    EXPECT_EQ(dispatch_independent_host_tool(arms, "search_case_docs", Json::object(), bare).text,
              "这个工具只在尽调项目的 Agent 里可用。");
}

// Diligence hooks for one test, taken back at its end.
struct HooksForTest {
    // The hooks are set through a free function and stay in place after the call that set them, so
    // a test must hold this object for as long as it dispatches.
    explicit HooksForTest(DiligenceScopeHooks hooks) { set_diligence_scope_hooks(std::move(hooks)); }
    // Runs also when a failed ASSERT leaves the test early. It puts empty hooks in place and
    // doesn't bring back earlier ones; the tests that expect the device-identity refusal rely on
    // finding none set.
    ~HooksForTest() { set_diligence_scope_hooks({}); }
};
// Builds hooks whose verify gives one fixed answer for whatever database and session it is asked
// about. A value stands for the verified project id, an unexpected one for the reason of the
// refusal.
DiligenceScopeHooks verifying(std::expected<std::string, std::string> answer) {
    DiligenceScopeHooks hooks;
    hooks.verify = [answer](const db::V5Database&, std::string_view) { return answer; };
    return hooks;
}

TEST_F(HostDispatchTest, ABoundSessionIsRefusedBeforeAnyArmRuns) {
    // The hook is installed but answers with an error. With no hook at all, both kinds of session
    // get the device-identity text instead, as a later test shows.
    const HooksForTest hooks(verifying(std::unexpected(std::string(kDiligenceBindingUnverifiable))));
    IndependentToolArms arms;
    int calls = 0;
    ASSERT_TRUE(arms.add("list_case_docs", echo("list", &calls)));
    struct Case {
        bool bankruptcy;
        std::string text;
    };
    // Both kinds are refused under the same hook, each with a text of its own, so the wording
    // depends on the kind of binding.
    for (const Case& c : {Case{true, "无法核对专项会话绑定。"},
                          Case{false, "暂时无法核对尽调项目的 Agent 会话，请稍后重试。"}}) {
        const std::string session = insert_session(base / "work");
        if (c.bankruptcy)
            bind_bankruptcy(session);
        else
            bind_diligence(session);
        const auto outcome = dispatch_independent_host_tool(arms, "list_case_docs", Json::object(), context_for(session));
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_TRUE(log_has("[independent-pi] task_host_tool_access_rejected: " + c.text));
        // Outside the application no scope check is possible, so the arm runs.
        IndependentToolContext bare = context_for(session);
        bare.application = nullptr;
        EXPECT_EQ(dispatch_independent_host_tool(arms, "list_case_docs", Json::object(), bare).text, "arm list");
    }
    // Two kinds of session with one run each outside the application make 2. The two refused calls
    // added nothing.
    EXPECT_EQ(calls, 2);
}

TEST_F(HostDispatchTest, ThePortOffersTheArmedNamesAndReadsTheLinkedCasePerCall) {
    // Shared because the port made from the table is used for later dispatches and needs the arms
    // then.
    auto arms = std::make_shared<IndependentToolArms>();
    std::optional<std::string> seen;
    // The arm writes to a local of the test by reference, so that local must outlive every
    // dispatch through the port.
    ASSERT_TRUE(arms->add("read_case_doc", [&](const Json& args, const IndependentToolContext& c) {
        seen = c.linked_case_id;
        auto id = read_case_id_argument(args, c);
        // Passes on either the case id or the reader's error text, and marks the outcome as an
        // error exactly when there is no id.
        return IndependentToolOutcome{id ? *id : id.error(), !id};
    }));
    auto tools = make_independent_host_tools(arms, &state);
    EXPECT_EQ(tools->names, std::vector<std::string>{"read_case_doc"});
    const std::string session = insert_session(base / "work");
    agent_runtime::NativeHostToolContext turn;
    turn.session_id = session;
    turn.data_space_id = space;
    turn.database = state.shared<db::V5Database>();
    const agent_runtime::NativeHostToolCall call{"c1", "c1", "read_case_doc", Json::object(), true};
    // Neither the arguments nor the session row names a case yet, so the reader has nothing to
    // fall back on.
    auto first = tools->dispatch(turn, call, {});
    EXPECT_EQ(first.content, "case_id 必填");
    EXPECT_TRUE(first.is_error);
    const std::string case_id = insert_case();
    // Only the database row changes; the port, the turn context and the call stay the same. The
    // second dispatch finds the new case, so the link must be read on each call and not kept from
    // the first.
    exec("UPDATE independent_pi_sessions SET case_id = " + q(case_id) + " WHERE id = " + q(session));
    auto second = tools->dispatch(turn, call, {});
    EXPECT_EQ(second.content, case_id);
    EXPECT_FALSE(second.is_error);
    EXPECT_EQ(seen, case_id);
}

TEST_F(HostDispatchTest, AnArmsPageImagesComeBackWithItsAnswer) {
    auto arms = std::make_shared<IndependentToolArms>();
    agent_protocol::PiToolDefinition print;
    print.name = "print_html_pdf";
    print.description = "试印";
    // Returns an error without images when the arguments hold the key "fail", whatever its value,
    // and otherwise a success with two image paths. One arm thus covers both halves of the test.
    ASSERT_TRUE(arms->add("print_html_pdf", [](const Json& args, const IndependentToolContext&) {
        if (args.contains("fail")) return IndependentToolOutcome{"print_html_pdf 失败：x", true};
        return IndependentToolOutcome{"试印完成", false, {"/t/u/p-1.png", "/t/u/p-2.png"}};
    }, print));
    auto tools = make_independent_host_tools(arms, &state);
    agent_runtime::NativeHostToolContext turn;
    turn.session_id = insert_session(base / "work");
    turn.data_space_id = space;
    turn.database = state.shared<db::V5Database>();
    const agent_runtime::NativeHostToolCall call{"c1", "c1", "print_html_pdf", Json::object(), true};
    const auto printed = tools->dispatch(turn, call, {});
    EXPECT_EQ(printed.content, "试印完成");
    // The paths are passed on unchanged and in order. The test creates no such files, so nothing
    // on this way may depend on opening them.
    EXPECT_EQ(printed.preview_images, std::vector<std::string>({"/t/u/p-1.png", "/t/u/p-2.png"}));
    const agent_runtime::NativeHostToolCall failing{"c2", "c2", "print_html_pdf", Json{{"fail", true}}, true};
    // The member must be absent, not an empty list: an optional that holds an empty vector would
    // count as true here.
    EXPECT_FALSE(tools->dispatch(turn, failing, {}).preview_images);
}

TEST(HostToolArguments, StringsCountWhenNotBlankAndNumbersWhenNonNegativeIntegers) {
    // One key for each kind of value, so every refusal below has a single cause.
    const Json args = {{"s", "  a  "}, {"blank", " \t "}, {"n", 10}, {"neg", -5}, {"str", "10"}, {"f", 1.5}, {"b", true}};
    EXPECT_EQ(trimmed_str_arg(args, "s"), "a");
    // A number isn't turned into text: "n" holds 10 and still gives no string. A blank string
    // counts the same as a missing key.
    for (const char* key : {"blank", "n", "missing", "b"}) EXPECT_FALSE(trimmed_str_arg(args, key)) << key;
    EXPECT_EQ(non_negative_int_arg(args, "n"), 10u);
    // Nothing is converted or rounded. The text "10", the fraction 1.5 and true are refused just
    // like -5 and a missing key.
    for (const char* key : {"neg", "str", "f", "b", "missing"}) EXPECT_FALSE(non_negative_int_arg(args, key)) << key;
    // The error text starts with the argument's own name, so the caller can tell which one to
    // supply.
    EXPECT_EQ(read_required_text(args, "blank").error(), "blank 必填");
    // Arguments that aren't an object give no value, even when an array holds the very word that
    // is asked for.
    EXPECT_FALSE(trimmed_str_arg(Json::array({"s"}), "s"));

    struct Case {
        Json args;
        std::optional<std::string> linked;
        std::string expected;
    };
    // The argument wins over the linked case, and both are trimmed: " c2 " with c1 linked gives
    // c2. A blank argument falls back to c1, and a blank linked case counts as none, which ends in
    // the error text.
    for (const Case& c : std::vector<Case>{{{{"case_id", " c2 "}}, "c1", "c2"},
                                           {{{"case_id", "   "}}, "c1", "c1"},
                                           {Json::object(), " c1 ", "c1"},
                                           {{{"case_id", "   "}}, std::nullopt, "case_id 必填"},
                                           {Json::object(), "  ", "case_id 必填"}}) {
        IndependentToolContext context;
        context.linked_case_id = c.linked;
        auto id = read_case_id_argument(c.args, context);
        EXPECT_EQ(id ? *id : id.error(), c.expected) << c.args.dump();
    }
}

TEST_F(HostDispatchTest, CollaborationToolsNeedTheApplicationAndAPlainSession) {
    IndependentToolArms arms;
    int calls = 0;
    ASSERT_TRUE(arms.add("firm_collab_inbox", echo("inbox", &calls)));
    const std::string session = insert_session(base / "work");
    // Each of the two contexts lacks just one thing, the application or the database, so the
    // refusal is shown to follow from either one alone.
    IndependentToolContext outside = context_for(session);
    outside.application = nullptr;
    IndependentToolContext no_database = context_for(session);
    no_database.database = nullptr;
    for (const auto& c : {outside, no_database}) {
        const auto outcome = dispatch_independent_host_tool(arms, "firm_collab_inbox", Json::object(), c);
        EXPECT_EQ(outcome.text, "团队协同暂时不可用。");
        EXPECT_TRUE(outcome.is_error);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(dispatch_independent_host_tool(arms, "firm_collab_inbox", Json::object(), context_for(session)).text,
              "arm inbox");
    // Other tools run without the application, with no scope check.
    ASSERT_TRUE(arms.add("list_case_docs", echo("list", &calls)));
    // The same context that stopped the collaboration tool lets this one through, so the need for
    // the application belongs to the tool and not to every dispatch.
    EXPECT_EQ(dispatch_independent_host_tool(arms, "list_case_docs", Json::object(), outside).text, "arm list");
}

// Past the scope check a collaboration tool still looks at the session
// itself: only a plain one runs it.
TEST_F(HostDispatchTest, ACollaborationToolInABoundSessionIsRefusedByItsOwnGate) {
    IndependentToolArms arms;
    int calls = 0;
    ASSERT_TRUE(arms.add("firm_collab_send", echo("send", &calls)));
    // A check that lets every call pass takes the binding out of the picture. A refusal after it
    // can come only from the collaboration tools' own gate.
    arms.set_scope_check([](std::string_view, const Json&, IndependentToolContext&) -> std::optional<IndependentToolOutcome> {
        return std::nullopt;
    });
    for (const bool bankruptcy : {false, true}) {
        SCOPED_TRACE(bankruptcy ? "task session" : "diligence session");
        const std::string session = insert_session(base / "work");
        bankruptcy ? bind_bankruptcy(session) : bind_diligence(session);
        const auto outcome = dispatch_independent_host_tool(arms, "firm_collab_send", Json::object(), context_for(session));
        EXPECT_EQ(outcome.text, "团队协同工具只在普通会话里可用。");
        EXPECT_TRUE(outcome.is_error);
        EXPECT_TRUE(log_has("[independent-pi] firm_collab tool refused in scoped session tool=firm_collab_send"));
    }
    EXPECT_EQ(calls, 0);
    // The pass-through check is still set, so the plain session is what makes the difference here.
    const std::string plain = insert_session(base / "work");
    EXPECT_EQ(dispatch_independent_host_tool(arms, "firm_collab_send", Json::object(), context_for(plain)).text, "arm send");
}

TEST_F(HostDispatchTest, AVerifiedDiligenceSessionReachesItsArmsThroughTheScopeCheck) {
    IndependentToolArms arms;
    int calls = 0;
    std::optional<std::string> seen;
    ASSERT_TRUE(arms.add("search_case_docs",
                         [&](const Json&, const IndependentToolContext& c) {
                             ++calls;
                             seen = c.diligence_scope;
                             return IndependentToolOutcome{"arm search", false};
                         },
                         [] {
                             agent_protocol::PiToolDefinition d;
                             // The definition carries the name alone, and that is enough for the
                             // add to return true.
                             d.name = "search_case_docs";
                             return d;
                         }()));
    const std::string session = insert_session(base / "work");
    bind_diligence(session);
    // A scope the caller put in the context never counts.
    IndependentToolContext forged = context_for(session);
    // No hooks are installed, so the binding can't be verified. The preset scope doesn't stand in
    // for that: the call is refused and the arm doesn't run.
    forged.diligence_scope = "project-1";
    EXPECT_EQ(dispatch_independent_host_tool(arms, "search_case_docs", Json::object(), forged).text,
              "无法核对专项会话的设备身份，请重新打开任务。");
    // The check receives the context by reference and may write to it. The arm then sees what was
    // written, which is how a verified project id reaches the tool.
    arms.set_scope_check([](std::string_view, const Json&, IndependentToolContext& c)
                             -> std::optional<IndependentToolOutcome> {
        c.diligence_scope = "project-1";
        return std::nullopt;
    });
    const auto outcome = dispatch_independent_host_tool(arms, "search_case_docs", Json::object(), context_for(session));
    EXPECT_EQ(outcome.text, "arm search");
    EXPECT_EQ(seen, "project-1");
    // Setting a check again replaces the earlier one. An outcome returned from it is the final
    // answer of the call, while an empty result lets the call go on.
    arms.set_scope_check([](std::string_view name, const Json&, IndependentToolContext&)
                             -> std::optional<IndependentToolOutcome> {
        return IndependentToolOutcome{"refused " + std::string(name), true};
    });
    EXPECT_EQ(dispatch_independent_host_tool(arms, "search_case_docs", Json::object(), context_for(session)).text,
              "refused search_case_docs");
    // Of the three dispatches only the one with the passing check ran the arm.
    EXPECT_EQ(calls, 1);
}

// Relies on no diligence hooks being set, which is the state HooksForTest leaves behind.
TEST_F(HostDispatchTest, WithoutThisDevicesIdentityABoundSessionRunsNothing) {
    IndependentToolArms arms;
    int calls = 0;
    for (const char* name : {"read_case_doc", "list_case_docs"}) ASSERT_TRUE(arms.add(name, echo(name, &calls)));
    // Both kinds of bound session give the same answer, so the missing identity is found before
    // the kind of binding matters.
    for (const bool bankruptcy : {false, true}) {
        const std::string session = insert_session(base / "work");
        bankruptcy ? bind_bankruptcy(session) : bind_diligence(session);
        for (const char* name : {"read_case_doc", "list_case_docs"}) {
            const auto outcome = dispatch_independent_host_tool(arms, name, Json::object(), context_for(session));
            EXPECT_EQ(outcome.text, "无法核对专项会话的设备身份，请重新打开任务。");
            EXPECT_TRUE(outcome.is_error);
            EXPECT_TRUE(log_has(
                std::string("[independent-pi] scoped host tool refused: installation context missing tool=") + name));
        }
    }
    // A plain session needs no identity.
    const std::string plain = insert_session(base / "work");
    EXPECT_EQ(dispatch_independent_host_tool(arms, "read_case_doc", Json::object(), context_for(plain)).text,
              "arm read_case_doc");
    // Four calls in bound sessions ran nothing; the one in the plain session is the whole count.
    EXPECT_EQ(calls, 1);
}

// The gates come in one order in every kind of session: a collaboration
// tool is answered by its own gate first, also where the binding cannot be
// checked on this device.
TEST_F(HostDispatchTest, ACollaborationToolIsAnsweredByItsOwnGateBeforeTheBindingIsRead) {
    // Neither hooks nor a scope check is set here. If the binding were read first, the answer
    // would be the device-identity text, so the collaboration text proves the order of the gates.
    IndependentToolArms arms;
    int calls = 0;
    ASSERT_TRUE(arms.add("firm_collab_inbox", echo("inbox", &calls)));
    for (const bool bankruptcy : {false, true}) {
        SCOPED_TRACE(bankruptcy ? "task session" : "diligence session");
        const std::string session = insert_session(base / "work");
        bankruptcy ? bind_bankruptcy(session) : bind_diligence(session);
        const auto outcome = dispatch_independent_host_tool(arms, "firm_collab_inbox", Json::object(), context_for(session));
        EXPECT_EQ(outcome.text, "团队协同工具只在普通会话里可用。");
        EXPECT_TRUE(outcome.is_error);
    }
    EXPECT_EQ(calls, 0);
    const std::string plain = insert_session(base / "work");
    EXPECT_EQ(dispatch_independent_host_tool(arms, "firm_collab_inbox", Json::object(), context_for(plain)).text,
              "arm inbox");
}

TEST_F(HostDispatchTest, AVerifiedDiligenceSessionRunsOnlyWhatItsBindingAllows) {
    // One id serves as the hook's answer and as the session's linked case. The two must agree for
    // the calls below to be allowed.
    const std::string project = core::new_uuid_v4();
    const HooksForTest hooks(verifying(project));
    IndependentToolArms arms;
    int calls = 0;
    for (const char* name : {"web_search", "yuandian_search_laws", "list_case_docs", "list_my_cases",
                             "export_case_doc_texts", "firm_collab_inbox"})
        ASSERT_TRUE(arms.add(name, echo(name, &calls), [name] {
            agent_protocol::PiToolDefinition d;
            // Only the name is filled in, and the add accepts that for all six tools, web_search
            // included.
            d.name = name;
            return d;
        }()));
    const std::string session = insert_session(base / "work");
    bind_diligence(session);
    exec("UPDATE independent_pi_sessions SET case_id = " + q(project) + " WHERE id = " + q(session));
    // Gives a fresh context on the bound case and in the bound folder. Each check starts from one
    // that is allowed and departs from it in one point.
    auto on_case = [&] {
        IndependentToolContext c = context_for(session);
        c.linked_case_id = project;
        c.cwd = base / "work";
        return c;
    };
    for (const char* name : {"web_search", "yuandian_search_laws", "list_case_docs"})
        EXPECT_EQ(dispatch_independent_host_tool(arms, name, Json::object(), on_case()).text, std::string("arm ") + name);
    // Both tools have an arm and the context is right, yet they are refused: having an arm isn't
    // enough in a bound session.
    for (const char* name : {"list_my_cases", "export_case_doc_texts"}) {
        EXPECT_EQ(dispatch_independent_host_tool(arms, name, Json::object(), on_case()).text,
                  "工具不属于当前专项任务，或案件绑定不一致。");
        EXPECT_TRUE(log_has(std::string("[independent-pi] scoped host tool refused tool=") + name +
                            ": 工具不属于当前专项任务，或案件绑定不一致。"));
    }
    // A collaboration tool passes the binding's check and is told by its
    // own gate where it runs, whatever case or folder the call names.
    for (const Json& args : {Json::object(), Json{{"case_id", "other"}}}) {
        const auto outcome = dispatch_independent_host_tool(arms, "firm_collab_inbox", args, on_case());
        EXPECT_EQ(outcome.text, "团队协同工具只在普通会话里可用。") << args.dump();
        EXPECT_TRUE(outcome.is_error);
    }
    EXPECT_TRUE(log_has("[independent-pi] firm_collab tool refused in scoped session tool=firm_collab_inbox"));
    // Only web_search, yuandian_search_laws and list_case_docs ran.
    EXPECT_EQ(calls, 3);

    // The call must be on the bound case and in the bound folder.
    struct Case {
        std::string why;
        // Changes the context or the arguments in place, just before the call.
        std::function<void(IndependentToolContext&, Json&)> change;
        std::string text;
    };
    // This folder really exists, so its refusal is about being a different folder. The one called
    // "gone" is never created and covers a missing folder.
    std::filesystem::create_directories(base / "elsewhere");
    // The link has another path but leads to the bound folder and is accepted, so comparing the
    // two paths as text would break this case.
    std::filesystem::create_directory_symlink(base / "work", base / "work-link");
    // A case argument of 7 gets a different text from the foreign id "other": the first can't be
    // read as a case at all, the second is read and doesn't match.
    const std::vector<Case> cases = {
        {"another case argument", [](auto&, Json& a) { a["case_id"] = "other"; }, "工具不属于当前专项任务，或案件绑定不一致。"},
        {"a case argument not a text", [](auto&, Json& a) { a["case_id"] = 7; }, "工具的案件与当前尽调项目不一致。"},
        {"no linked case", [](auto& c, Json&) { c.linked_case_id.reset(); }, "工具不属于当前专项任务，或案件绑定不一致。"},
        {"another data space", [](auto& c, Json&) { c.data_space_id = "other"; }, "工具不属于当前专项任务，或案件绑定不一致。"},
        {"a moved folder", [&](auto& c, Json&) { c.cwd = base / "elsewhere"; }, "专项任务工作目录已变化。"},
        {"a folder that is gone", [&](auto& c, Json&) { c.cwd = base / "gone"; }, "专项任务工作目录已变化。"},
        {"the same folder by a link", [&](auto& c, Json&) { c.cwd = base / "work-link"; }, "arm web_search"},
        {"the bound case named", [&](auto&, Json& a) { a["case_id"] = project; }, "arm web_search"},
    };
    for (const auto& c : cases) {
        // Context and arguments are made anew for each case, so one change can't leak into the
        // next.
        IndependentToolContext context = on_case();
        Json args = Json::object();
        c.change(context, args);
        EXPECT_EQ(dispatch_independent_host_tool(arms, "web_search", args, context).text, c.text) << c.why;
    }
}

TEST(ScopedToolAccess, ATaskSessionRunsOnlyItsDocumentAndCaseTools) {
    qm::testing::TempDir dir;
    // The scope is filled in by hand, so the access check is tested by itself, without a session
    // row, hooks or arms.
    SessionScope task;
    task.kind = SessionScopeKind::BankruptcyTask;
    task.data_space_id = "space";
    task.case_id = "case-1";
    // The same folder is given to the context below, so no refusal in this test can come from the
    // folder.
    task.working_dir = dir.path().string();
    IndependentToolContext context;
    context.data_space_id = "space";
    context.linked_case_id = "case-1";
    context.cwd = dir.path();
    const Json none = Json::object();
    // The collaboration tools are left to their own gate.
    for (const char* name : {"docx_write", "read_case_doc", "legal_period_deadline", "docx_revise", "firm_collab_inbox",
                             "firm_collab_send"})
        EXPECT_EQ(check_scoped_tool_access(task, name, none, context), std::nullopt) << name;
    for (const char* name : {"web_search", "yuandian_get_law_article", "inspect_word_template", "fill_word_template",
                             "list_my_cases"})
        EXPECT_EQ(check_scoped_tool_access(task, name, none, context), "工具不属于当前专项任务，或案件绑定不一致。") << name;
    // A diligence tool keeps its own message here and doesn't get the general one for tools
    // outside the task.
    EXPECT_EQ(check_scoped_tool_access(task, "search_case_docs", none, context), "这个工具只在尽调项目的 Agent 里可用。");
    // Outside a diligence session a case argument that is no text is left to the tool.
    EXPECT_EQ(check_scoped_tool_access(task, "docx_write", Json{{"case_id", 3}}, context), std::nullopt);
    // A case tool is held to the bound case by name.
    struct Named {
        const char* tool;
        Json args;
        std::optional<std::string> refusal;
    } named[] = {
        {"docx_write", Json{{"case_id", "case-2"}}, "工具不属于当前专项任务，或案件绑定不一致。"},
        {"get_case_brief", Json{{"case_id", "case-2"}}, "工具不属于当前专项任务，或案件绑定不一致。"},
        {"get_case_brief", Json{{"case_id", "case-1"}}, std::nullopt},
        {"web_search", Json{{"case_id", "case-1"}}, "工具不属于当前专项任务，或案件绑定不一致。"},
    };
    // The refusal depends on the tool and the case together. get_case_brief passes with case-1 and
    // fails with case-2, while web_search fails even with the bound case, because the tool itself
    // isn't allowed.
    for (const auto& n : named)
        EXPECT_EQ(check_scoped_tool_access(task, n.tool, n.args, context), n.refusal) << n.tool << n.args.dump();
}

TEST(PendingNotices, StandInFrontOfTheAnswerInTheirOrder) {
    // Without notices the answer comes back unchanged, with no heading or empty line before it.
    EXPECT_EQ(prepend_board_hints("结果", {}), "结果");
    // The notice closes with an empty line even when no answer follows.
    EXPECT_EQ(prepend_board_hints("", {"甲：已发送"}),
              "vu提示：你之前提交的待确认，主人已经处理——\n- 甲：已发送\n"
              "以上以vu为准；对主人说待确认或版本情况时，不要凭自己记得的提交过程推断。\n\n");
    // The notices keep their order, one to a line, and the JSON answer follows untouched. The
    // whole text is then no longer a JSON document, so it has to be parsed before this step, not
    // after.
    EXPECT_EQ(prepend_board_hints("{\"ok\":true}", {"甲：已取消", "乙：已过期"}),
              "vu提示：你之前提交的待确认，主人已经处理——\n- 甲：已取消\n- 乙：已过期\n"
              "以上以vu为准；对主人说待确认或版本情况时，不要凭自己记得的提交过程推断。\n\n{\"ok\":true}");
}

}  // namespace
}  // namespace qm::independent_pi
