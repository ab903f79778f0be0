#include "channels/feishu_bot/mobile_tools.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/base/diagnostic_log.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_reads.h"

namespace qm::feishu_bot {
namespace {

using core::Json;

TEST(MobileTools, CaseNamesAreNormalised) {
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
    db::V5Database& database = db::testing::shared_business_database();
    db::LocalIdentity who = testing::identity(database);
    RemoteChannelBinding binding = testing::active_binding(database, "ou_lawyer");
    std::string loan = testing::insert_case(database, who, "张三诉李四借款纠纷");
    std::string lease = testing::insert_case(database, who, "王五租赁合同纠纷");
    std::string hidden = testing::insert_case(database, who, "张三离婚纠纷");
    ActiveWriteGrant grant = testing::grant(database, binding, {loan, lease});
    host_tools::ToolSet tools =
        build_mobile_navigation_tools(database, {grant.binding_id, grant.binding_revision, grant.scope_snapshot_id});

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
    std::set<std::string> titles;
    for (const auto& c : candidates) titles.insert(c.get<std::string>());
    EXPECT_EQ(titles.size(), 30u);
}

}  // namespace
}  // namespace qm::feishu_bot

namespace qm::feishu_bot {
namespace {

// The case summary carries its overview report: the first 8000 characters,
// whether more were cut, the whole length, and how fresh the report is.
TEST(MobileTools, ACaseSummaryTellsHowMuchOfItsReportWasCut) {
    const struct {
        std::size_t chars;
        std::string freshness, stale_reason;  // empty reason: none
        bool truncated;
    } cases[] = {
        {8000, "current", "", false},
        {8001, "stale", "report_materials_stale", true},
        {12, "current", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chars);
        qm::testing::TempDir dir;
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(opened);
        auto& database = *opened;
        const auto who = testing::identity(database);
        const auto binding = testing::active_binding(database, "ou_lawyer");
        const auto loan = testing::insert_case(database, who, "张三诉李四借款纠纷");
        const auto grant = testing::grant(database, binding, {loan});
        std::string body;
        for (std::size_t i = 0; i < c.chars; ++i) body += "证";
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        db::testing::exec_unguarded(database, "case_domain_revisions",
                                    "INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, "
                                    "updated_at) VALUES ('" + loan + "', '" + who.data_space.id + "', 4, " + t + ")");
        db::testing::exec_unguarded(database, "workbench_documents",
                                    "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, "
                                    "current_version, current_body, revision, created_at, updated_at) VALUES "
                                    "('doc-report', '" + who.data_space.id + "', 'ws-report', '案件总览', 1, '" + body +
                                        "', 1, " + t + ", " + t + ")",
                                    true);
        db::testing::exec_unguarded(
            database, "case_overview_report_heads",
            "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
            "current_report_version, freshness_state, stale_reason, revision, created_at, updated_at) VALUES "
            "('head-1', '" + who.data_space.id + "', '" + loan + "', 'ws-report', 'doc-report', 3, '" + c.freshness +
                "', " + (c.stale_reason.empty() ? std::string("NULL") : "'" + c.stale_reason + "'") + ", 1, " + t +
                ", " + t + ")",
            true);
        const RemoteAuthority authority{grant.binding_id, grant.binding_revision, grant.scope_snapshot_id};
        auto tools = build_mobile_navigation_tools(database, authority);
        auto* tool = host_tools::find_tool_by_name(tools, "read_mobile_case_summary");
        ASSERT_NE(tool, nullptr);
        auto out = tool->call(Json{{"case_query", "张三诉李四借款纠纷"}}, host_tools::ToolCallContext{});
        ASSERT_TRUE(out) << out.error().message;
        const auto summary = core::parse_json(out->content);
        ASSERT_TRUE(summary);
        EXPECT_EQ((*summary)["overview_available"], true);
        EXPECT_EQ((*summary)["overview_truncated"], c.truncated);
        EXPECT_EQ((*summary)["overview_total_chars"], c.chars);
        EXPECT_EQ(core::count_scalars((*summary)["overview"].get<std::string>()), std::min<std::size_t>(c.chars, 8000));
        EXPECT_EQ((*summary)["freshness_state"], c.freshness);
        EXPECT_EQ((*summary)["stale_reason"],
                  c.stale_reason.empty() ? Json(nullptr) : Json(c.stale_reason));
    }
}

// A report that cannot be read is logged by the kind of its failure only,
// and the summary answers that it found nothing.
TEST(MobileTools, ACaseSummaryWhoseReportCannotBeReadLogsOnlyTheKindOfFailure) {
    qm::testing::TempDir dir;
    auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
    ASSERT_TRUE(opened);
    auto& database = *opened;
    const auto who = testing::identity(database);
    const auto binding = testing::active_binding(database, "ou_lawyer");
    const auto loan = testing::insert_case(database, who, "张三诉李四借款纠纷");
    const auto grant = testing::grant(database, binding, {loan});
    db::testing::exec_unguarded(database, "case_domain_revisions",
                                "INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, "
                                "updated_at) VALUES ('" + loan + "', '" + who.data_space.id +
                                    "', 4, '2026-01-01T00:00:00+00:00')");
    db::testing::exec_unguarded(database, "", "DROP TABLE case_overview_report_heads", true);
    auto summary = read_remote_case_summary(
        database, {grant.binding_id, grant.binding_revision, grant.scope_snapshot_id},
        *issue_remote_opaque_reference(database, binding, grant.scope_snapshot_id, "case", loan, Json::object()));
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind, RemoteBridgeError::Kind::NotFound);
    const auto lines = base::recent_log_lines();
    const auto line = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
        return l.find("[wb001.summary]") != std::string::npos;
    });
    ASSERT_NE(line, lines.rend());
    EXPECT_NE(line->find("[wb001.summary] operation=load_bounded_case_overview_report_for_remote failed:error_type="),
              std::string::npos)
        << *line;
    EXPECT_EQ(line->find("case_overview_report_heads"), std::string::npos) << *line;
}

}  // namespace
}  // namespace qm::feishu_bot
