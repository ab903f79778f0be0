/*
 * Runs the mobile navigation tools against a real database and compares their whole JSON answers
 * with fixed text. One test checks the name normaliser alone. The scope test builds a practice
 * whose grant covers two of its three cases and calls the tools by name, so a leak of the third
 * case would show in an answer. The last test grants 31 matching cases to check the limit on
 * candidates.
 */
#include "channels/feishu_bot/mobile_tools.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "foundation/core/json.h"
#include "channels/feishu_bot/bridge_test_support.h"

namespace qm::feishu_bot {
namespace {

using core::Json;

TEST(MobileTools, CaseNamesAreNormalised) {
    // Closing punctuation goes first, then one ending: "张三一案？！" loses "？！", then "一案", and leaves
    // "张三". A lone "案" stays, because removing it would leave an empty name.
    const std::pair<std::string, std::string> cases[] = {
        {"张三诉李四借款纠纷案。", "张三诉李四借款纠纷"},
        {"张三一案？！", "张三"},
        {" 借款案件 ", "借款"},
        {"案", "案"},
        {"张三", "张三"},
    };
    for (const auto& [query, normal] : cases) EXPECT_EQ(normal_case_query(query), normal) << query;
}

// Two cases in the grant and one outside it; the tools answer by name.
struct Practice {
    // The members initialise in declaration order and each builds on earlier ones: the cases need
    // the identity, the grant needs the binding and the case ids, and the tools need the grant.
    // Keep that order when adding a member.
    db::V5Database& database = db::testing::shared_business_database();
    db::LocalIdentity who = testing::identity(database);
    RemoteChannelBinding binding = testing::active_binding(database, "ou_lawyer");
    std::string loan = testing::insert_case(database, who, "张三诉李四借款纠纷");
    std::string lease = testing::insert_case(database, who, "王五租赁合同纠纷");
    std::string hidden = testing::insert_case(database, who, "张三离婚纠纷");
    ActiveWriteGrant grant = testing::grant(database, binding, {loan, lease});
    host_tools::ToolSet tools =
        build_mobile_navigation_tools(database, {grant.binding_id, grant.binding_revision, grant.scope_snapshot_id});

    // Gives a tool's content, or "error:" and its message, so that one string comparison covers
    // both outcomes. Case references are masked as "rbr_*", since the expected texts do not fix
    // their 64 hex digits.
    std::string call(std::string_view name, const Json& args) {
        auto* tool = host_tools::find_tool_by_name(tools, name);
        EXPECT_NE(tool, nullptr) << name;
        auto out = tool->call(args, host_tools::ToolCallContext{});
        if (!out) return "error:" + out.error().message;
        return std::regex_replace(out->content, std::regex("rbr_[0-9a-f]{64}"), "rbr_*");
    }
};

TEST(MobileTools, CasesAreFoundOnlyInsideTheScope) {
    Practice p;
    struct Case {
        const char* tool;
        Json args;
        std::string answer;
    };
    // "离婚" matches only the case outside the grant, so it must look the same as no match at all.
    // "纠纷" matches both granted cases and is ambiguous, while the partial name "张三诉李四" fits one
    // and resolves to its empty material list.
    const Case cases[] = {
        {"search_mobile_cases", Json{{"query", "张三"}},
         R"({"cases":[{"case_ref":"rbr_*","primary_classification":"civil_commercial","title":"张三诉李四借款纠纷"}],"count":1,"query":"张三"})"},
        {"search_mobile_cases", Json{{"query", "王五租赁合同纠纷案。"}},
         R"({"cases":[{"case_ref":"rbr_*","primary_classification":"civil_commercial","title":"王五租赁合同纠纷"}],"count":1,"query":"王五租赁合同纠纷案。"})"},
        {"search_mobile_cases", Json{{"query", "离婚"}}, R"({"cases":[],"count":0,"query":"离婚"})"},
        {"search_mobile_cases", Json{{"query", "  "}}, "error:缺必填字段:query"},
        {"list_mobile_case_materials", Json{{"case_query", "纠纷"}},
         R"({"candidates":["王五租赁合同纠纷","张三诉李四借款纠纷"],"note":"请用户提供或选择更准确的案件名称，不要猜测。","status":"case_ambiguous"})"},
        {"list_mobile_case_materials", Json{{"case_query", "离婚"}},
         R"({"candidates":[],"note":"请用户提供或选择更准确的案件名称，不要猜测。","status":"case_not_found"})"},
        {"list_mobile_case_materials", Json{{"case_query", "张三诉李四"}}, R"({"count":0,"materials":[]})"},
        {"read_mobile_case_summary", Json{{"case_query", ""}}, "error:case_query 必须为 1 至 100 字的案件名称"},
    };
    for (const auto& c : cases) {
        std::string answer = p.call(c.tool, c.args);
        // Both cases changed in the same instant; their order is not asserted.
        if (answer.find("case_ambiguous") != std::string::npos && answer.find("[\"张三") != std::string::npos)
            answer = std::regex_replace(answer, std::regex(R"(\["张三诉李四借款纠纷","王五租赁合同纠纷"\])"),
                                        R"(["王五租赁合同纠纷","张三诉李四借款纠纷"])");
        EXPECT_EQ(answer, c.answer) << c.tool << " " << c.args.dump();
    }
}

TEST(MobileTools, ThirtyOneMatchingCasesGiveThirtyCandidates) {
    auto& database = db::testing::shared_business_database();
    const auto who = testing::identity(database);
    const auto binding = testing::active_binding(database, "ou_lawyer");
    std::vector<std::string> ids;
    // All 31 titles contain "借款纠纷" and differ only in their number, so the query below matches
    // every one.
    for (int i = 1; i <= 31; ++i) ids.push_back(testing::insert_case(database, who, "借款纠纷第" + std::to_string(i) + "号"));
    const auto grant = testing::grant(database, binding, ids);
    auto tools = build_mobile_navigation_tools(database, {grant.binding_id, grant.binding_revision, grant.scope_snapshot_id});
    auto* tool = host_tools::find_tool_by_name(tools, "list_mobile_case_materials");
    ASSERT_NE(tool, nullptr);
    auto out = tool->call(Json{{"case_query", "借款纠纷"}}, host_tools::ToolCallContext{});
    ASSERT_TRUE(out) << out.error().message;
    const auto answer = core::parse_json(out->content);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], "case_ambiguous");
    const auto& candidates = (*answer)["candidates"];
    ASSERT_EQ(candidates.size(), 30u);
    // The set drops repeats, so 30 entries prove 30 different cases and not one title listed
    // twice.
    std::set<std::string> titles;
    for (const auto& c : candidates) titles.insert(c.get<std::string>());
    EXPECT_EQ(titles.size(), 30u);
}

}  // namespace
}  // namespace qm::feishu_bot
