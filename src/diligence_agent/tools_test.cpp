// The diligence agent's host tools on a project of their own.
#include <gtest/gtest.h>

#include "base/diagnostic_log.h"
#include "db/database.h"
#include "diligence_agent/tools.h"
#include "independent_pi/host_dispatch.h"
#include "diligence_agent/project_test_fixture.h"
#include "workbench/documents.h"
#include "workbench/workspaces.h"

namespace qm::diligence_agent {
namespace {

using core::Json;


using DiligenceToolsTest = testing::DiligenceProjectFixture;

// Each row must be turned away with its exact message. The third row carries both a case id and a
// URL and still expects the project message, so the case check has to come before the tool's own
// checks. The row with "query" and "keyword" shows that a supported field does not excuse an
// unsupported one beside it.
TEST_F(DiligenceToolsTest, TheArgumentGateKeepsTheToolOnItsProject) {
    struct Row {
        std::string tool;
        Json args;
        std::string message;
    } rows[] = {
        {"search_case_docs", {{"case_id", "x"}}, "尽调工具已绑定当前项目，不接受另传案件。"},
        {"read_diligence_playbook", {{"caseId", "x"}}, "尽调工具已绑定当前项目，不接受另传案件。"},
        {"request_manual_lookup", {{"case_id", "x"}, {"url", "https://x"}}, "尽调工具已绑定当前项目，不接受另传案件。"},
        {"read_diligence_playbook", {{"extra", 1}}, "工具参数包含不支持的字段，请按工具定义调用。"},
        {"search_case_docs", {{"query", "合同"}, {"keyword", "x"}}, "工具参数包含不支持的字段，请按工具定义调用。"},
        {"search_case_docs", Json::array(), "工具参数必须是对象。"},
        {"list_my_cases", Json::object(), "未知的尽调工具。"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_of(row.tool, row.args), row.message) << row.args.dump();
}

TEST_F(DiligenceToolsTest, AProjectThatIsNoLongerUsableIsRefused) {
    // Archiving the case is the only change made. The call then passes an empty object, so the
    // argument gate has nothing to object to and the refusal must come from the project's state.
    exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(case_id));
    EXPECT_EQ(error_of("read_diligence_playbook", Json::object()), "尽调项目已不可用，请重新打开项目。");
}

TEST_F(DiligenceToolsTest, TheManualLookupCardComesFromTheWhitelist) {
    // The key, the subject and the first item carry blanks that the card must not show. Name,
    // address and hint are not among the arguments, so they have to come from the built-in site
    // list.
    auto card = run("request_manual_lookup", {{"site_key", " gsxt "}, {"subject", " 甲公司 "}, {"items", {" 股东 ", "变更"}}});
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ(*card, (Json{{"kind", "manual_lookup"},
                           {"site_key", "gsxt"},
                           {"site_name", "国家企业信用信息公示系统"},
                           {"site_url", "https://www.gsxt.gov.cn/"},
                           {"site_hint", "查企业登记、股东、出资与变更"},
                           {"subject", "甲公司"},
                           {"items", {"股东", "变更"}}}));
    EXPECT_EQ(manual_lookup_sites().size(), 6u);
    // One more than the five items allowed.
    const Json six = Json::array({"1", "2", "3", "4", "5", "6"});
    std::string sixty_one;
    // 61 characters take 183 bytes in UTF-8. The 60 character subject further down takes 180 bytes
    // and passes, so the limit of 60 must count characters, not bytes.
    for (int i = 0; i < 61; ++i) sixty_one += "甲";
    // The rows pin where one message ends and the next begins. "GSXT" fails because keys are
    // matched by case, and "homepage" is refused even when null, so its presence alone counts. A
    // missing or non-array "items" gets the "字符串" wording, an array of 0 or 6 entries the plain
    // count message, and a blank or numeric entry the one about each item.
    struct Row {
        Json args;
        std::string message;
    } rows[] = {
        {{{"site_key", "GSXT"}, {"subject", "甲"}, {"items", {"a"}}},
         "site_key 不在白名单:GSXT；可选 gsxt / zxgk / wenshu / cnipa / copyright / creditchina"},
        {{{"site_key", "gsxt"}, {"subject", "甲"}, {"items", {"a"}}, {"url", "https://evil.example"}},
         "站点地址由软件提供，不要自带 URL"},
        {{{"site_key", "gsxt"}, {"subject", "甲"}, {"items", {"a"}}, {"homepage", nullptr}}, "站点地址由软件提供，不要自带 URL"},
        {{{"site_key", "  "}, {"subject", "甲"}, {"items", {"a"}}}, "site_key 不能为空"},
        {{{"site_key", 3}, {"subject", "甲"}, {"items", {"a"}}}, "site_key 不能为空"},
        {{{"site_key", "zxgk"}, {"items", {"a"}}}, "subject 不能为空"},
        {{{"site_key", "zxgk"}, {"subject", sixty_one}, {"items", {"a"}}},
         "subject 超过 60 字"},
        {{{"site_key", "zxgk"}, {"subject", "甲"}}, "items 必须是 1–5 条字符串"},
        {{{"site_key", "zxgk"}, {"subject", "甲"}, {"items", "股东"}}, "items 必须是 1–5 条字符串"},
        {{{"site_key", "zxgk"}, {"subject", "甲"}, {"items", Json::array()}}, "items 必须是 1–5 条"},
        {{{"site_key", "zxgk"}, {"subject", "甲"}, {"items", six}}, "items 必须是 1–5 条"},
        {{{"site_key", "zxgk"}, {"subject", "甲"}, {"items", {"a", " "}}}, "items 每条必须是非空字符串"},
        {{{"site_key", "zxgk"}, {"subject", "甲"}, {"items", {1}}}, "items 每条必须是非空字符串"},
        {{{"site_key", "zxgk"}, {"subject", "甲"}, {"items", {std::string(41, 'a')}}}, "items 每条不超过 40 字"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_of("request_manual_lookup", row.args), row.message) << row.args.dump();
    // Exactly 60 and 40 characters pass.
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "甲";
    EXPECT_TRUE(run("request_manual_lookup", {{"site_key", "creditchina"}, {"subject", sixty}, {"items", {std::string(40, 'a')}}}));
}

TEST_F(DiligenceToolsTest, ThePlaybookIsReadFromTheProjectWorkspace) {
    // Without a playbook document the tool still answers "ok", with "empty" true and a message, so
    // a caller cannot take an empty body for a failure.
    auto empty = run("read_diligence_playbook", Json::object());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, (Json{{"status", "ok"}, {"title", "团队做法"}, {"empty", true}, {"body", ""},
                            {"message", "本项目还没有团队做法。"}}));
    // The document is committed before the update and the read that follow, so both find it as
    // stored data.
    auto txn = db::begin_immediate_transaction(pool());
    ASSERT_TRUE(txn);
    auto d = workbench::create_workbench_document(txn->conn(), {space, workspace, "团队做法", principal});
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE(txn->commit());
    // The document is created from a space, a workspace, a title and a principal only; this update
    // gives it the kind, scenario and body the tool is to find.
    exec("UPDATE workbench_documents SET kind = 'diligence_playbook', scenario = 'diligence', current_body = "
         "'  先看章程。\n' WHERE id = " + q(d->id));
    auto found = run("read_diligence_playbook", Json::object());
    ASSERT_TRUE(found) << found.error();
    // Comparing the whole object also proves that "message" is gone once there is a body, and that
    // the body's leading blanks and closing line break are kept.
    EXPECT_EQ(*found, (Json{{"status", "ok"}, {"title", "团队做法"}, {"empty", false}, {"body", "  先看章程。\n"}}));
}

// Only the first card holds both "合同" and "2023": the second lacks the year and the third lacks
// the contract, so a search that accepted either term would count three hits.
TEST_F(DiligenceToolsTest, TheSearchKeepsCardsHoldingEveryTerm) {
    card("ok", "采购合同 2023 年签订", "2026-01-03T00:00:00+00:00");
    card("ok", "采购合同 2022 年签订", "2026-01-02T00:00:00+00:00");
    card("ok", "2023 年审计报告", "2026-01-01T00:00:00+00:00");
    // The echoed query loses its outer blanks but keeps the double blank inside, which must still
    // separate the two terms.
    auto found = run("search_case_docs", {{"query", " 合同  2023 "}});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["mode"], "keyword");
    EXPECT_EQ((*found)["query"], "合同  2023");
    EXPECT_EQ((*found)["total_hits"], 1);
    ASSERT_EQ((*found)["matches"].size(), 1u);
    EXPECT_EQ((*found)["matches"][0]["summary"], "采购合同 2023 年签订");
    EXPECT_EQ((*found)["matches"][0]["hit_excerpt"], "采购合同 2023 年签订");
    EXPECT_FALSE(found->contains("empty_reason"));

    // A call without a query matches all three cards, and the limit of 100 is lowered to 30 in the
    // answer.
    auto all = run("search_case_docs", {{"limit", 100}});
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["limit"], 30);
    EXPECT_EQ((*all)["total_hits"], 3);
    EXPECT_EQ((*all)["matches"][0]["summary"], "采购合同 2023 年签订");  // the newest card first
    // Whole numbers from 0 up are held within 1 to 30: 0 becomes 1 and 31 becomes 30. A negative
    // number, a fraction or a string is not clamped but replaced by the default of 10.
    struct Limit {
        Json value;
        int limit;
    } limits[] = {{0, 1}, {-3, 10}, {2.5, 10}, {"5", 10}, {30, 30}, {31, 30}};
    for (const auto& l : limits) {
        auto r = run("search_case_docs", {{"limit", l.value}});
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["limit"], l.limit) << l.value.dump();
    }
}

TEST_F(DiligenceToolsTest, TheSearchRefusesWhatItCannotDo) {
    EXPECT_EQ(error_of("search_case_docs", {{"mode", "semantic"}}),
              "参数错误:mode 目前只接受 \"keyword\"，\"semantic\" 尚未实现");
    // 501 and 65 characters are each one past the limit named in the message.
    EXPECT_EQ(error_of("search_case_docs", {{"query", std::string(501, 'a')}}), "参数错误:query 最长 500 字");
    EXPECT_EQ(error_of("search_case_docs", {{"material_type", std::string(65, 'a')}}), "参数错误:material_type 最长 64 字");
    // Blanks around the mode are ignored, and a material_type that is not a string does not make
    // the call fail.
    EXPECT_TRUE(run("search_case_docs", {{"mode", " keyword "}, {"material_type", 3}}));
}

TEST_F(DiligenceToolsTest, NoMatchSaysWhatTheIndexStillLacks) {
    // Pending cards outrank failed ones in "empty_reason": with 3 pending and 2 failed the reason
    // is "index_incomplete", and only the message mentions both counts.
    struct Row {
        int pending, failed;
        std::string reason, message;
    } rows[] = {
        {0, 0, "no_match", "没有匹配的材料索引卡。"},
        {3, 0, "index_incomplete", "没有匹配。该项目仍有 3 份未完成索引。"},
        {3, 2, "index_incomplete", "没有匹配。该项目仍有 3 份未完成索引，另有 2 份索引失败。"},
        {0, 2, "index_failed", "没有匹配。有 2 份索引失败。"},
    };
    for (const auto& row : rows) {
        // The cards of the previous row would add to the counts, so each row starts from an empty
        // index.
        exec("DELETE FROM diligence_material_index");
        for (int i = 0; i < row.pending; ++i) card("pending", "");
        for (int i = 0; i < row.failed; ++i) card("failed", "");
        auto r = run("search_case_docs", {{"query", "不存在的词"}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["match_count"], 0);
        EXPECT_EQ((*r)["pending_count"], row.pending);
        EXPECT_EQ((*r)["failed_count"], row.failed);
        EXPECT_EQ((*r)["empty_reason"], row.reason);
        EXPECT_EQ((*r)["message"], row.message);
    }
}

TEST_F(DiligenceToolsTest, ABigAnswerIsCutToFitTheOutput) {
    // Each summary has 300 Chinese characters and a number, about 900 bytes. Thirty of them come
    // to some 27,000 bytes, more than the 24,000 allowed before any other field is counted.
    std::string long_summary;
    for (int i = 0; i < 150; ++i) long_summary += "合同";
    for (int i = 0; i < 30; ++i) card("ok", long_summary + std::to_string(i));
    auto r = run("search_case_docs", {{"query", "合同"}, {"limit", 30}});
    ASSERT_TRUE(r) << r.error();
    // total_hits keeps the full number found, while match_count below follows the matches that are
    // left in the answer.
    EXPECT_EQ((*r)["total_hits"], 30);
    EXPECT_LE(r->dump().size(), 24'000u);
    EXPECT_EQ((*r)["truncated"], true);
    EXPECT_LT((*r)["match_count"].get<int>(), 30);
    EXPECT_EQ((*r)["match_count"].get<size_t>(), (*r)["matches"].size());
    // Sizes are in UTF-8 bytes: 160 characters of 3 bytes and 3 for the ellipsis make 483.
    EXPECT_EQ((*r)["matches"][0]["summary"].get<std::string>().size(), 160u * 3 + 3);  // 160 characters and "…"
}

// Ties two lists of tool names together: a tool that is built but not recognised as a diligence
// host tool, or whose name the arms refuse, fails here under its own name.
TEST(DiligenceToolOutput, EveryBuiltToolCanJoinTheIndependentAgentsArms) {
    independent_pi::IndependentToolArms arms;
    for (std::string_view name : built_diligence_tools()) {
        EXPECT_TRUE(independent_pi::is_diligence_host_tool(name)) << name;
        // The handler is a stub that is not called here; only the result of add matters.
        EXPECT_TRUE(arms.add(name, [](const Json&, const independent_pi::IndependentToolContext&) {
            return independent_pi::IndependentToolOutcome{};
        })) << name;
    }
}

// Walks through the steps of shrinking. A small value passes unchanged, long strings are cut
// first, and a value still too big is replaced by a preview if it is an array or by a bare
// "omitted" mark if it is an object.
TEST(DiligenceToolOutput, BoundJsonValueCutsLongStringsThenGivesUp) {
    const Json small = {{"a", "b"}};
    EXPECT_EQ(bound_json_value(small), small.dump());
    // One string of 30,000 characters: cutting it to 800 and an ellipsis is enough, so the object
    // keeps its shape and gains "truncated".
    Json big = {{"text", std::string(30'000, 'x')}};
    auto cut = bound_json_value(big);
    ASSERT_TRUE(cut);
    const auto parsed = Json::parse(*cut);
    EXPECT_EQ(parsed["truncated"], true);
    EXPECT_EQ(parsed["text"], std::string(800, 'x') + "…");
    // 100 strings of 700 characters make over 70,000 bytes, yet each is below the 800 character
    // cut, so shortening strings cannot help. The answer becomes an object with a preview of 800
    // bytes and a 3 byte ellipsis.
    Json many = Json::array();
    for (int i = 0; i < 100; ++i) many.push_back(std::string(700, 'y'));
    auto wrapped = Json::parse(*bound_json_value(many));
    EXPECT_EQ(wrapped["truncated"], true);
    EXPECT_EQ(wrapped["preview"].get<std::string>().size(), 800u + 3);
    // The same bulk as members of an object: the exact comparison shows that no preview is given
    // in this case.
    Json wide = Json::object();
    for (int i = 0; i < 100; ++i) wide["k" + std::to_string(i)] = std::string(700, 'z');
    EXPECT_EQ(Json::parse(*bound_json_value(wide)), (Json{{"truncated", true}, {"omitted", true}}));
}

TEST_F(DiligenceToolsTest, AFailedCallIsLoggedAndMarkedAsAnError) {
    // The case id passed is the very project the tool is bound to; it is refused all the same,
    // because the argument itself is not accepted.
    auto answer = answer_diligence_tool(database(), space, case_id, "search_case_docs", {{"case_id", case_id}});
    EXPECT_TRUE(answer.is_error);
    EXPECT_EQ(answer.text, "尽调工具已绑定当前项目，不接受另传案件。");
    bool logged = false;
    // Only the end of the line is compared, so whatever the log puts in front does not matter.
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.ends_with("[diligence-agent] host tool failed tool=search_case_docs: "
                                          "尽调工具已绑定当前项目，不接受另传案件。");
    EXPECT_TRUE(logged);
    // A successful call carries its result as JSON text, so it is parsed before the check.
    auto ok = answer_diligence_tool(database(), space, case_id, "read_diligence_playbook", Json::object());
    EXPECT_FALSE(ok.is_error);
    EXPECT_EQ(Json::parse(ok.text)["empty"], true);
}

}  // namespace
}  // namespace qm::diligence_agent
