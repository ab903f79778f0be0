// The independent agent's case tools around the case reads: which case a
// call is about, the read context, the prefixes of their failures.
#include <gtest/gtest.h>

#include "casework/independent_pi/case_tools.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::independent_pi {
namespace {

using core::Json;

using testing::FixedCards;

// Two cases, one active and one ended, exist both as database rows and as home cards. run() calls
// the tools directly with a context each test can alter, so a failure can be caused by changing a
// single field.
class CaseToolsTest : public testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        active = insert_case("张三借款案");
        ended = insert_case("李四买卖案");
        // The cards use the ids the inserts returned, so a listed case_id can be compared with
        // `active` and `ended`.
        cards->cards = {{active, "张三借款案", "civil_commercial", "active"},
                        {ended, "李四买卖案", "civil_commercial", "ended_closed"}};
        sources.home_projection = cards;
    }
    // No case is linked by default; a test that needs one sets linked_case_id itself.
    IndependentToolContext context() {
        IndependentToolContext c;
        c.application = &state;
        c.database = state.shared<db::V5Database>();
        c.data_space_id = space;
        return c;
    }
    IndependentToolOutcome run(std::string_view tool, const Json& args, const IndependentToolContext& c) {
        return run_independent_case_tool(sources, tool, args, c);
    }
    std::shared_ptr<FixedCards> cards = std::make_shared<FixedCards>();
    IndependentCaseToolSources sources;
    std::string active, ended;
};

TEST_F(CaseToolsTest, OnlyTheBooleanTrueListsEndedCases) {
    struct Case {
        Json args;
        std::vector<std::string> listed;
    };
    // The text "true" and the number 1 must behave like a missing argument. A loose conversion
    // would show ended cases for both.
    for (const Case& c : std::vector<Case>{{Json::object(), {active}},
                                           {{{"include_ended", "true"}}, {active}},
                                           {{{"include_ended", 1}}, {active}},
                                           {{{"include_ended", true}}, {active, ended}}}) {
        const auto outcome = run("list_my_cases", c.args, context());
        ASSERT_FALSE(outcome.is_error) << outcome.text;
        // Indented by two spaces per level.
        EXPECT_NE(outcome.text.find("\n  \""), std::string::npos);
        // The ids are compared in order, so the list must keep the active case ahead of the ended
        // one.
        std::vector<std::string> listed;
        const Json list = Json::parse(outcome.text);
        for (const auto& item : list.at("cases")) listed.push_back(item.at("case_id"));
        EXPECT_EQ(listed, c.listed) << c.args.dump() << outcome.text;
    }
}

TEST_F(CaseToolsTest, FailuresCarryTheToolsPrefix) {
    // Each context differs from the normal one in one field: no application, a blank data space,
    // or a linked case.
    IndependentToolContext outside = context();
    outside.application = nullptr;
    IndependentToolContext no_space = context();
    no_space.data_space_id = "  ";
    IndependentToolContext linked = context();
    linked.linked_case_id = active;
    struct Case {
        std::string tool;
        Json args;
        IndependentToolContext context;
        std::string text;
    };
    // The rows also fix the order of the checks. A blank case_id is refused as missing, and with a
    // linked case the call gets past that check and fails on document_id instead. The linked row
    // with a random case_id must fail as not found; falling back to the linked case would hide the
    // wrong argument.
    const std::vector<Case> cases = {
        {"list_my_cases", Json::object(), outside, "list_my_cases 失败：案件只读工具需要在应用运行时调用"},
        {"list_my_cases", Json::object(), no_space, "list_my_cases 失败：缺少当前数据空间，无法读取案件"},
        {"get_case_brief", {{"case_id", "   "}}, context(), "get_case_brief 失败：case_id 必填"},
        {"list_case_workspace_docs", Json::object(), context(), "list_case_workspace_docs 失败：case_id 必填"},
        {"read_case_workspace_doc", Json::object(), linked, "read_case_workspace_doc 失败：document_id 必填"},
        {"read_case_workspace_doc", {{"document_id", " "}}, linked, "read_case_workspace_doc 失败：document_id 必填"},
        {"list_case_docs", Json::object(), context(), "list_case_docs 失败：case_id 必填"},
        {"find_in_case_doc", {{"case_id", "c"}, {"doc_id", "d"}, {"query", "借款"}}, outside,
         "find_in_case_doc 失败：案件只读工具需要在应用运行时调用"},
        // A case of another data space, or archived, is not found; the
        // argument wins over the linked case.
        {"read_case_doc", {{"case_id", core::new_uuid_v4()}, {"doc_id", "d"}}, linked,
         "read_case_doc 失败：找不到案件"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.tool, c.args, c.context);
        EXPECT_TRUE(outcome.is_error) << c.tool;
        // Compared by prefix, so a message may carry more detail after the expected words.
        EXPECT_TRUE(outcome.text.starts_with(c.text)) << c.tool << ": " << outcome.text;
        // The inner name of the document search must not reach the agent in an error either, since
        // that is not a tool it can call.
        EXPECT_EQ(outcome.text.find("find_in_document"), std::string::npos) << outcome.text;
    }
}

// The expected names are in the order of registration. The dispatch afterwards goes through the
// registry and not through run(), which shows that an arm passes its own name and the shared
// sources on.
TEST_F(CaseToolsTest, TheSevenArmsJoinTheRegistry) {
    IndependentToolArms arms;
    register_case_tool_arms(arms, std::make_shared<IndependentCaseToolSources>(sources));
    EXPECT_EQ(arms.names(), (std::vector<std::string>{"list_my_cases", "get_case_brief", "list_case_docs",
                                                      "read_case_doc", "find_in_case_doc", "list_case_workspace_docs",
                                                      "read_case_workspace_doc"}));
    const auto outcome = dispatch_independent_host_tool(arms, "list_my_cases", Json::object(), context());
    EXPECT_FALSE(outcome.is_error) << outcome.text;
    EXPECT_NE(outcome.text.find("张三借款案"), std::string::npos);
}

}  // namespace
}  // namespace qm::independent_pi
