/*
 * Tests get_case_brief with a real fixture database for the case, material root and workspaces,
 * and with fakes for the three sources that are passed in. Each fake returns the answer a test has
 * set, so a test can change one input and leave the others at their working defaults. The tests
 * cover an almost empty case, a filled one, the cut of the report body, and which text is returned
 * when a step fails or a source is missing. The recognition of the scope refusal is tested on its
 * own, without a fixture.
 */
#include "case/case_reads/case_brief.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "case/case_domain/case_domain_test_support.h"
#include "foundation/core/time.h"

namespace qm::case_reads {
namespace {

using nlohmann::json;

struct FakeDetail : CaseDetailSource {
    std::expected<CaseDetailForTools, std::string> answer;
    // Records the id it was called with; an empty string means that the detail read was not
    // reached. It is mutable because the interface method is const.
    mutable std::string asked;
    std::expected<CaseDetailForTools, std::string> load_case_detail_for_tools(const ReadContext&,
                                                                              std::string_view case_id) const override {
        asked = case_id;
        return answer;
    }
};

struct FakeHead : CaseOverviewReportHeadSource {
    // By default the read succeeds and finds no report, which is different from a failed read.
    std::expected<std::optional<CaseOverviewReportHead>, std::string> answer = std::nullopt;
    std::expected<std::optional<CaseOverviewReportHead>, std::string> load_case_overview_report_head(
        const ReadContext&, std::string_view) const override {
        return answer;
    }
};

struct FakeHome : HomeCaseProjectionSource {
    std::expected<std::vector<HomeCaseCard>, std::string> answer = std::vector<HomeCaseCard>{};
    // Stays empty until the source is called, so comparing it with a time also proves that the
    // call took place.
    mutable std::optional<std::chrono::system_clock::time_point> asked_at;
    std::expected<std::vector<HomeCaseCard>, std::string> load_home_case_projection(
        const ReadContext&, std::chrono::system_clock::time_point now) const override {
        asked_at = now;
        return answer;
    }
};

class CaseBriefTest : public case_domain::testing::CaseFixture {
protected:
    // The base SetUp has to run first, since the detail needs the fixture's case_id. A copy goes
    // to good_detail so that a test can restore the answer after setting an error.
    void SetUp() override {
        CaseFixture::SetUp();
        CaseDetailForTools d;
        d.case_id = case_id;
        d.title = "甲诉乙借款纠纷";
        d.classification = "civil_commercial";
        good_detail = d;
        detail.answer = d;
    }

    ReadContext ctx() const {
        return ReadContext{std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {}), space};
    }
    // Hands out pointers to the fixture's fakes, so a change to a fake's answer takes effect at
    // the next brief.
    CaseBriefSources sources() const { return CaseBriefSources{&detail, &head, &home}; }

    json brief() {
        auto got = get_case_brief(ctx(), case_id, sources(), clock);
        EXPECT_TRUE(got) << got.error();
        return got ? json::parse(*got) : json();
    }
    // Returns an empty string if the brief unexpectedly succeeds, so the comparison in the test
    // fails as well and no missing error is read.
    std::string failure(std::string_view id) {
        auto got = get_case_brief(ctx(), id, sources(), clock);
        EXPECT_FALSE(got);
        return got ? std::string() : got.error();
    }

    // The insert leaves workspace_purpose to the column's default; the archived flag only decides
    // whether archived_at is set.
    void add_workspace(const std::string& id, const std::string& case_of, const std::string& updated_at,
                       bool archived = false) {
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, archived_at, "
             "created_at, updated_at) VALUES ('" + id + "', '" + space + "', 'case', '" + case_of + "', '工作区', " +
             (archived ? "'2026-03-01T00:00:00+00:00'" : "NULL") + ", '2026-01-01T00:00:00+00:00', '" + updated_at +
             "')");
    }

    CaseDetailForTools good_detail;
    FakeDetail detail;
    FakeHead head;
    FakeHome home;
    core::ManualClock clock;
};

TEST_F(CaseBriefTest, CaseWithoutCardRootOrReportHasNullMembersAndTheNote) {
    const json b = brief();
    EXPECT_EQ(b["case_id"], case_id);
    EXPECT_EQ(b["title"], "甲诉乙借款纠纷");
    EXPECT_EQ(b["classification"], "civil_commercial");
    // The brief is const here, and operator[] on a const json requires the key to exist, so these
    // members must be written as null and not left out.
    for (const char* member : {"cause", "trial_case_number", "client", "filed_at", "eligibility", "next_hearing",
                               "next_hearing_date", "next_ai_hearing_date", "preservation_renewals",
                               "material_root_path"})
        EXPECT_TRUE(b[member].is_null()) << member;
    EXPECT_EQ(b["material_root_note"], "本案没有登记原件文件夹");
    EXPECT_EQ(b["overview"], (json{{"available", false}, {"body", nullptr}, {"truncated", false}, {"total_chars", 0},
                                   {"freshness_state", nullptr}, {"stale_reason", nullptr}}));
    EXPECT_EQ(b["workspace_ids"], json::array());
    EXPECT_EQ(b["case_numbers"], json::array());
    EXPECT_EQ(b["note"], std::string(kCaseBriefNote));
    // The home read must receive the time of the clock that was passed in.
    EXPECT_EQ(home.asked_at, clock.now());
}

TEST_F(CaseBriefTest, ElementsCardRootAndWorkspacesFillTheBrief) {
    // The row of another table must be skipped, and of the two case_elements rows only the first
    // may count, which the check on cause below confirms.
    detail.answer->projection_rows = {{"procedures", "{}"},
                                      {"case_elements", R"({"cause":" 民间借贷 ","client":"甲","opponent":"","claim_amount":100,
                                        "trial_case_number":"(2026)京01民初1号"})"},
                                      {"case_elements", R"({"cause":"第二行不算"})"}};
    detail.answer->procedures = {BriefProcedure{"p1", "一审", "trial", "active", std::nullopt, true}};
    detail.answer->key_deadlines = {CaseKeyDeadline{"d1", "举证期限", "open", "2026-04-01T00:00:00Z", std::nullopt}};
    // A card of another case stands first in the list, so taking the first card instead of
    // matching the id would give the eligibility active.
    HomeCaseCard other;
    other.case_id = "other";
    other.eligibility = "active";
    HomeCaseCard card;
    card.case_id = case_id;
    card.eligibility = "ended_mediated";
    card.next_hearing_json = R"({"state":"none","reason":"past_only"})";
    card.confirmed_hearing_date = "2026-05-06";
    card.preservation_renewals_json = R"({"state":"unavailable"})";
    home.answer = std::vector<HomeCaseCard>{other, card};
    exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" +
         case_id + "', '/srv/甲', '/srv/甲', 'linux:1:2', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    add_workspace("ws-b", case_id, "2026-02-01T00:00:00+00:00");
    add_workspace("ws-a", case_id, "2026-02-01T00:00:00+00:00");
    add_workspace("ws-new", case_id, "2026-03-01T00:00:00+00:00");
    add_workspace("ws-archived", case_id, "2026-04-01T00:00:00+00:00", true);

    const json b = brief();
    // The stored value has spaces around it and comes back trimmed.
    EXPECT_EQ(b["cause"], "民间借贷");
    EXPECT_EQ(b["client"], "甲");
    // An empty string in the elements counts as no value.
    EXPECT_TRUE(b["opponent"].is_null());
    EXPECT_TRUE(b["claim_amount"].is_null());  // a number does not count
    EXPECT_EQ(b["eligibility"], "ended_mediated");
    EXPECT_EQ(b["next_hearing"], (json{{"state", "none"}, {"reason", "past_only"}}));
    EXPECT_EQ(b["next_hearing_date"], "2026-05-06");
    EXPECT_TRUE(b["next_ai_hearing_date"].is_null());
    EXPECT_EQ(b["preservation_renewals"], (json{{"state", "unavailable"}}));
    EXPECT_EQ(b["material_root_path"], "/srv/甲");
    EXPECT_TRUE(b["material_root_note"].is_null());
    // ws-new is the most recent. ws-a and ws-b share a time and were inserted as b, a, so their
    // order here comes from the id. ws-archived has the latest time of all and must still be
    // absent.
    EXPECT_EQ(b["workspace_ids"], (json{"ws-new", "ws-a", "ws-b"}));
    // The number is the trial_case_number of the elements, and the source member says so.
    EXPECT_EQ(b["case_numbers"][0]["case_no"], "(2026)京01民初1号");
    EXPECT_EQ(b["case_numbers"][0]["case_no_source"], "case_elements");
    EXPECT_EQ(b["key_deadlines"], (json{{{"id", "d1"}, {"title", "举证期限"}, {"status", "open"},
                                         {"due_at", "2026-04-01T00:00:00Z"}, {"timezone", nullptr}}}));
}

TEST_F(CaseBriefTest, OverviewBodyIsCutAfter8000Characters) {
    struct Case {
        std::size_t chars;
        bool truncated;
    };
    // The two lengths lie on either side of the limit: 8001 characters are cut, exactly 8000 are
    // not.
    for (const Case& c : {Case{8001, true}, Case{8000, false}}) {
        std::string body;
        for (std::size_t i = 0; i < c.chars; ++i) body += "案";
        head.answer = CaseOverviewReportHead{"doc", 3, "stale", "materials_changed", body};
        const json overview = brief()["overview"];
        EXPECT_EQ(overview["available"], true);
        EXPECT_EQ(overview["truncated"], c.truncated) << c.chars;
        EXPECT_EQ(overview["total_chars"], c.chars);
        // The character used takes 3 bytes in UTF-8, so 8000 characters are 24000 bytes in both
        // cases. A cut that counted bytes would give a shorter body.
        EXPECT_EQ(overview["body"].get<std::string>().size(), 8000u * 3) << c.chars;
        EXPECT_EQ(overview["freshness_state"], "stale");
        EXPECT_EQ(overview["stale_reason"], "materials_changed");
    }
}

// The detail read's refusal is recognised by its word wherever the text
// carries it, also behind the command's own prefix.
TEST(CaseReadScope, TheRefusalIsKnownByItsWord) {
    EXPECT_EQ(kCaseReadScopeNotFound, "case_read_scope_not_found");
    EXPECT_TRUE(is_case_read_scope_not_found("case_read_scope_not_found: 当前 DataSpace 不存在该活动 CaseFile"));
    EXPECT_TRUE(is_case_read_scope_not_found(
        "case_read_failed_load_case_detail: case_read_scope_not_found: 当前 DataSpace 不存在该活动 CaseFile"));
    EXPECT_FALSE(is_case_read_scope_not_found("读取活动 CaseFile 失败:database is locked"));
    // An empty error text does not contain the marker, so it is treated as an ordinary failure.
    EXPECT_FALSE(is_case_read_scope_not_found(""));
}

TEST_F(CaseBriefTest, FailuresEndTheBriefWithTheirOwnTexts) {
    EXPECT_EQ(failure("   "), "case_id 必填。请先调用 list_my_cases 获取在办案件。");
    EXPECT_EQ(failure(" missing "),
              "找不到案件「missing」：它不存在、不属于当前数据空间，或已归档。请先调用 list_my_cases 获取在办案件。");
    // Both ids were refused by the scope check, so the detail source must not have been asked.
    EXPECT_TRUE(detail.asked.empty());

    // The trimmed id reaches the detail read.
    detail.answer = std::unexpected(std::string("case_read_scope_not_found: 当前 DataSpace 不存在该活动 CaseFile"));
    EXPECT_EQ(failure(" " + case_id + " "),
              "该案件不是诉讼 / 执行案件（可能是尽调或接谈），本工具暂不支持；请用 list_my_cases 列出的 case_id");
    EXPECT_EQ(detail.asked, case_id);
    detail.answer = std::unexpected(std::string("读取案件程序失败"));
    // An error without the marker reaches the caller word for word.
    EXPECT_EQ(failure(case_id), "读取案件程序失败");

    detail.answer = good_detail;
    // Report head and home cards fail together here; getting the report's text shows that it is
    // read first. Once the head succeeds, the home error comes through.
    head.answer = std::unexpected(std::string("读取总览报告失败"));
    home.answer = std::unexpected(std::string("首页案件投影数据库失败：x"));
    EXPECT_EQ(failure(case_id), "读取总览报告失败");
    head.answer = std::nullopt;
    EXPECT_EQ(failure(case_id), "首页案件投影数据库失败：x");
}

TEST_F(CaseBriefTest, MissingSourcesAreNamed) {
    struct Case {
        CaseBriefSources sources;
        std::string_view text;
    };
    // Each entry leaves out a single source, so the text returned must name that one.
    for (const Case& c : {Case{{nullptr, &head, &home}, kCaseDetailUnavailable},
                          Case{{&detail, nullptr, &home}, kReportHeadUnavailable},
                          Case{{&detail, &head, nullptr}, kHomeProjectionUnavailable}}) {
        auto got = get_case_brief(ctx(), case_id, c.sources, clock);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.text);
    }
}

}  // namespace
}  // namespace qm::case_reads
