/*
 * Checks the construction radar from two sides. Plain tests call the scoring, briefing and text
 * helpers directly with hand-made input. Fixture tests send named commands through a command table
 * while a scripted site stands in for the network: the fetcher's request function stores each body
 * and returns whatever the test's answer function gives. A refresh test therefore saves enabled
 * settings and sets the answer first, runs the command, and then reads its JSON, the recorded
 * bodies and the database.
 */
#include "enforcement/construction_intel/radar.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "foundation/db/business_db_test_support.h"

namespace qm::construction_intel {
namespace {

using commands::call_command;
using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;

// Refresh refuses while the settings are not enabled, so a test that needs the run to start saves
// this copy first.
ConstructionIntelSettings enabled_defaults() {
    auto s = default_construction_intel_settings();
    s.enabled = true;
    return s;
}

// One search record in the site's JSON keys. The defaults make a tender notice that is accepted,
// so a test changes only the argument it is about. Hits share one link unless another is given; a
// null date stays in the record as a null value.
Json hit(const std::string& title, const std::string& category = "招标公告", const std::string& link = "/a/1.html",
         const std::optional<std::string>& date = "2025-03-08", const std::string& region = "南通市") {
    Json r{{"titlenew", title}, {"categoryname", category}, {"linkurl", link}, {"fieldvalue", region},
           {"categorynum", "003001"}};
    r["infodatepx"] = date ? Json(*date) : Json(nullptr);
    return r;
}

TEST(ConstructionRadar, ScoringTable) {
    const auto s = default_construction_intel_settings();
    struct Case {
        std::string title, region;
        int score;
        std::vector<std::string> reasons;
        std::string stored_region;
    };
    // The whole list of reasons is expected, so each score can be added up from it: the first row
    // is 25 for the region + 12 for a keyword + 2 for completeness = 39. Reasons without a number,
    // such as an undisclosed budget, add nothing. The last title holds several keyword phrases,
    // and its keyword part is 25, neither 12 nor a multiple of it: 25 + 25 + 2 = 52.
    const Case cases[] = {
        {"某小区施工总承包", "南通市", 39,
         {"南通地区 +25", "命中关键词 +12", "金额未披露，待核验", "截止时间未披露，待核验", "信息完整度 +2"}, "江苏南通"},
        {"某小区施工总承包", "江苏省", 29,
         {"江苏省域匹配 +15", "命中关键词 +12", "金额未披露，待核验", "截止时间未披露，待核验", "信息完整度 +2"}, "江苏"},
        {"某小区施工总承包", "上海市", 14,
         {"不在目标城市", "命中关键词 +12", "金额未披露，待核验", "截止时间未披露，待核验", "信息完整度 +2"}, "上海市"},
        {"施工总承包工程总承包EPC项目", "南通市", 52,
         {"南通地区 +25", "命中关键词 +25", "金额未披露，待核验", "截止时间未披露，待核验", "信息完整度 +2"}, "江苏南通"},
    };
    for (const Case& c : cases) {
        JsRecord r;
        r.titlenew = "<font color='red'>" + c.title + "</font>";
        r.categoryname = "招标公告";
        r.linkurl = "/jyxx/1.html";
        r.fieldvalue = c.region;
        r.infodatepx = "2025-03-08";
        auto o = jsggzy_record_to_opportunity(r, s, "2025-03-10T09:00:00+08:00", "http://js.test");
        ASSERT_TRUE(o) << c.title;
        EXPECT_EQ(o->title, c.title);
        EXPECT_EQ(o->score, c.score) << c.title << " " << c.region;
        EXPECT_EQ(o->score_reasons, c.reasons) << c.title << " " << c.region;
        EXPECT_EQ(o->region, c.stored_region);
        EXPECT_EQ(o->source_url, "http://js.test/jyxx/1.html");
        EXPECT_EQ(o->opportunity_tag, "江苏公资");
    }
    // This record has no date and no region, yet with a tender category it is accepted below, so
    // the refusals in the loop come from the category alone.
    JsRecord r;
    r.titlenew = "某工程";
    r.linkurl = "https://other.test/x";
    for (const char* category : {"中标公告", "", "其他"}) {
        r.categoryname = category;
        EXPECT_FALSE(jsggzy_record_to_opportunity(r, s, "2025-03-10T09:00:00+08:00", "http://js.test")) << category;
    }
    r.categoryname = "招标公告";
    EXPECT_EQ(jsggzy_record_to_opportunity(r, s, "2025-03-10T09:00:00+08:00", "http://js.test")->source_url,
              "https://other.test/x");
    // Only the exclusion word and a title containing it differ from the case just accepted, so the
    // refusal comes from the keyword.
    auto excluding = s;
    excluding.exclude_keywords = {"监理"};
    r.titlenew = "某监理工程";
    EXPECT_FALSE(jsggzy_record_to_opportunity(r, excluding, "2025-03-10T09:00:00+08:00", "http://js.test"));
}

TEST(ConstructionRadar, BriefingAndFailureLines) {
    const auto empty = build_construction_digest({}, {}, "2025-03-10T09:00:00+08:00");
    EXPECT_EQ(empty.markdown,
              "# 建工经营情报简报\n\n生成时间：2025-03-10T09:00:00+08:00\n\n## TOP 3 立即跟进\n\n- （暂无）\n\n"
              "## 观察项（最多 5）\n\n- （暂无）\n\n## 今日行动\n\n- 核对 TOP 机会原文链接与报名截止时间\n"
              "- 对「待核验」字段做人工补录后再决定是否跟进\n");
    std::vector<ConstructionOpportunity> items;
    for (int i = 0; i < 10; ++i) {
        ConstructionOpportunity o;
        o.title = "项目" + std::to_string(i);
        o.score = 50 - i;
        o.source_url = "https://x/" + std::to_string(i);
        o.score_reasons = {"a", "b", "c", "d", "e"};
        items.push_back(o);
    }
    // With item 0 ignored and items 1 and 2 both at 49, the top list is 2, 1, 3 and the watch list
    // is 4 to 8; item 9 falls off the end.
    items[0].ignored = true;
    items[2].score = items[1].score;
    items[1].bid_deadline = "2025-04-01T09:00:00+08:00";  // the dateless one of equal score comes first
    const auto d = build_construction_digest(items, {"失败：江苏公共资源交易网：触发频控"}, "t");
    EXPECT_EQ(d.top_followups, (std::vector<std::string>{"项目2（评分 49；地域待核验）", "项目1（评分 49；地域待核验）",
                                                         "项目3（评分 47；地域待核验）"}));
    EXPECT_EQ(d.watch_items.size(), 5u);
    EXPECT_EQ(d.watch_items.back(), "项目8（评分 42）");
    EXPECT_EQ(d.actions.size(), 3u);
    EXPECT_NE(d.markdown.find("1. 项目2（评分 49；地域待核验）\n   - a\n   - b\n   - c\n   - 原文：https://x/2\n"),
              std::string::npos);
    EXPECT_NE(d.markdown.find("## 来源失败说明\n\n- 失败：江苏公共资源交易网：触发频控\n"), std::string::npos);

    EXPECT_TRUE(last_run_failure_lines(std::nullopt).empty());
    EXPECT_TRUE(last_run_failure_lines(std::string("请求3次；抓取45条；入库30条；跳过15条")).empty());
    // Only the part of the run record that starts with 失败 comes back, and two failures joined by a
    // slash stay one line.
    EXPECT_EQ(last_run_failure_lines(std::string("请求1次；抓取0条；入库0条；跳过0条；失败：a / b")),
              std::vector<std::string>{"失败：a / b"});
    EXPECT_EQ(split_jiangsu_region("南京市鼓楼区"), std::make_pair(std::optional<std::string>("江苏"),
                                                                 std::optional<std::string>("南京")));
}

// The site answers from a script of pages; every request is recorded.
struct ScriptedSite {
    std::mutex mu;
    std::vector<Json> bodies;
    // Has to be set before a refresh that sends requests, because calling an empty std::function
    // throws.
    std::function<JsggzySearchAnswer(const Json&)> answer;
    // Set: no client can be made for the refresh.
    std::optional<std::string> client_failure;
};

class ConstructionRefresh : public ::testing::Test {
protected:
    // The commands take the database, the lock and the fetcher from state_, so all three are put
    // there before a test calls one.
    ConstructionRefresh() : table_(&queue()) {
        register_construction_radar_commands(table_);
        register_construction_opportunity_commands(table_);
        state_.manage(database_);
        state_.manage(lock_);
        auto fetcher = std::make_shared<ConstructionIntelFetcher>();
        fetcher->site_origin = "http://js.test";
        fetcher->pause = std::chrono::milliseconds(0);
        // The failure is read when a refresh opens its client, not when the fixture is built, so a
        // test can set it later. Both lambdas share ownership of the site and do not need the
        // fixture itself.
        fetcher->open = [site = site_]() -> std::expected<ConstructionIntelFetcher::Post, std::string> {
            if (site->client_failure) return std::unexpected(*site->client_failure);
            return [site](const std::string&, const std::string&, const Json& body, const core::CancelToken&) {
                std::lock_guard g(site->mu);
                site->bodies.push_back(body);
                return site->answer(body);
            };
        };
        state_.manage(fetcher);
    }
    // One queue for the whole process, made on first use. The function is static, so the
    // constructor's initializer list can call it before table_ exists.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // Goes through the save command instead of writing the table. A failed ASSERT returns from
    // this helper only; the calling test then goes on.
    void save(const ConstructionIntelSettings& s) {
        auto a = call("construction_intel_save_settings", Json{{"settings", construction_settings_to_json(s)}});
        ASSERT_TRUE(a.ok());
    }
    static JsggzySearchAnswer page(const std::vector<Json>& records) {
        return {JsggzySearchAnswer::Kind::ok, Json{{"result", Json{{"records", records}}}}.dump()};
    }

    std::shared_ptr<db::V5Database> database_ =
        std::make_shared<db::V5Database>(db::testing::shared_business_database());
    std::shared_ptr<ConstructionIntelRunLock> lock_ = std::make_shared<ConstructionIntelRunLock>();
    std::shared_ptr<ScriptedSite> site_ = std::make_shared<ScriptedSite>();
    ManagedState state_;
    CommandTable table_;
};

TEST_F(ConstructionRefresh, RefusalsAndDefaults) {
    auto got = call("construction_intel_get_settings");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got.json())["regions"], Json::array({"江苏"}));
    EXPECT_EQ((*got.json())["includeKeywords"].size(), 11u);
    EXPECT_TRUE((*got.json())["minBudgetCents"].is_null());
    // The two refusals are taken in turn: first with settings that are off, then with settings on
    // and the lock held. No body is recorded by the end, so both come before the first request.
    EXPECT_EQ(call("construction_intel_refresh").error()->text(), "请先开启「建工经营情报」再更新");
    save(enabled_defaults());
    lock_->running = true;
    EXPECT_EQ(call("construction_intel_refresh").error()->text(), "已有更新任务在进行中");
    lock_->running = false;
    EXPECT_TRUE(site_->bodies.empty());
}

TEST_F(ConstructionRefresh, PagesWordsAndRunRecord) {
    save(enabled_defaults());
    // The first word's first page is full: its second page follows; every
    // other page is short.
    site_->answer = [](const Json& body) {
        std::vector<Json> records;
        if (body["wd"] == "施工总承包" && body["pn"] == 0) {
            // The twenty titles differ while link and date are the same, and they still become
            // twenty rows.
            for (int i = 0; i < 20; ++i) records.push_back(hit("某施工总承包项目" + std::to_string(i)));
        } else if (body["wd"] == "工程总承包") {
            // Without a date, twice: one row, run after run.
            records.push_back(hit("某工程总承包项目", "招标公告", "/b/1.html", std::nullopt));
            records.push_back(hit("某工程总承包项目", "招标公告", "/b/1.html", std::nullopt));
            records.push_back(hit("某中标项目", "中标公告"));
        }
        return page(records);
    };
    auto a = call("construction_intel_refresh");
    ASSERT_TRUE(a.ok()) << a.error()->text();
    const Json& out = *a.json();
    // Two requests for the first word and one for each of three others make 5. The hits are 20 + 3
    // = 23; the repeated dateless one and the award notice are skipped, which leaves 21.
    EXPECT_EQ(out["requests"], 5);
    EXPECT_EQ(out["fetched"], 23);
    EXPECT_EQ(out["accepted"], 21);
    EXPECT_EQ(out["skipped"], 2);
    // The field pn counts records, not pages: after a full page of 20 the next request starts at
    // 20.
    EXPECT_EQ(site_->bodies[1]["pn"], 20);
    EXPECT_EQ(site_->bodies[2]["wd"], "工程总承包");
    EXPECT_EQ(site_->bodies[0].dump().substr(0, 20), R"({"accuracy":"","cl":)");
    EXPECT_EQ(out["digest"]["topFollowups"].size(), 3u);
    const auto settings = load_construction_intel_settings(*database_);
    EXPECT_EQ(settings->last_run_result, "请求5次；抓取23条；入库21条；跳过2条");

    // Again, with the site now rate-limiting: the dateless hit is the same row.
    site_->answer = [](const Json&) { return JsggzySearchAnswer{JsggzySearchAnswer::Kind::rate_limited, ""}; };
    auto again = call("construction_intel_refresh");
    ASSERT_TRUE(again.ok());
    // The first rate-limited answer ends the refresh after one request, though more words were
    // left. The command itself still succeeds, and the rows of the first run stay in the table.
    EXPECT_EQ((*again.json())["failures"], Json::array({"江苏公共资源交易网：触发频控"}));
    EXPECT_EQ(db::testing::scalar_int_on(*database_, "SELECT count(*) FROM construction_opportunities"), 21);
    EXPECT_EQ(load_construction_intel_settings(*database_)->last_run_result,
              "请求1次；抓取0条；入库0条；跳过0条；失败：江苏公共资源交易网：触发频控");
    EXPECT_FALSE(lock_->running);
}

TEST_F(ConstructionRefresh, AClientThatCannotBeMadeSendsNothingAndTheRunStillRecordsItself) {
    save(enabled_defaults());
    site_->client_failure = "抓取江苏公共资源交易网失败：TLS 无法初始化";
    site_->answer = [](const Json&) { return page({}); };
    auto a = call("construction_intel_refresh");
    ASSERT_TRUE(a.ok()) << a.error()->text();
    EXPECT_EQ((*a.json())["requests"], 0);
    EXPECT_EQ((*a.json())["failures"], Json::array({"抓取江苏公共资源交易网失败：TLS 无法初始化"}));
    EXPECT_TRUE(site_->bodies.empty());
    EXPECT_EQ(load_construction_intel_settings(*database_)->last_run_result,
              "请求0次；抓取0条；入库0条；跳过0条；失败：抓取江苏公共资源交易网失败：TLS 无法初始化");
    // The lock must be freed on this early way out too, or later refreshes would be refused.
    EXPECT_FALSE(lock_->running);
}

TEST_F(ConstructionRefresh, AMissingFilterAndAnEmptyOneDiffer) {
    // One object is changed step by step and stored under four ids; raw_hash changes with the id,
    // while title, link and date stay the same.
    ConstructionOpportunity o;
    o.source_id = "jsggzy";
    o.title = "已过期的项目";
    o.source_url = "https://x/1";
    o.published_at = "2025-01-01";
    o.raw_hash = "h1";
    o.id = "old";
    o.bid_deadline = "2020-01-01T09:00:00+08:00";
    o.first_seen_at = o.last_seen_at = "t";
    ASSERT_TRUE(upsert_construction_opportunity(*database_, o));
    // 01:00 UTC: closed by 02:00 UTC although "09:00+08:00" sorts after "02:00+00:00" as text.
    o.id = "today";
    o.bid_deadline = "2025-03-10T09:00:00+08:00";
    o.raw_hash = "h4";
    ASSERT_TRUE(upsert_construction_opportunity(*database_, o));
    o.id = "open";
    o.bid_deadline.reset();
    o.raw_hash = "h2";
    ASSERT_TRUE(upsert_construction_opportunity(*database_, o));
    o.id = "hidden";
    o.raw_hash = "h3";
    o.ignored = true;
    ASSERT_TRUE(upsert_construction_opportunity(*database_, o));
    const auto ids = [&](Json args) {
        auto a = call("construction_intel_list", std::move(args));
        EXPECT_TRUE(a.ok());
        std::set<std::string> out;
        for (const auto& item : (*a.json())["items"]) out.insert(item["id"].get<std::string>());
        return out;
    };
    EXPECT_EQ(ids(Json::object()), (std::set<std::string>{"old", "today", "open"}));
    // No time is given here, so the command supplies its own, which must lie after 2025-03-10
    // 01:00 UTC for "today" to drop out.
    EXPECT_EQ(ids(Json{{"filter", Json::object()}}), (std::set<std::string>{"open"}));
    EXPECT_EQ(ids(Json{{"filter", Json{{"includeIgnored", true}, {"openOnly", false}}}}),
              (std::set<std::string>{"old", "today", "open", "hidden"}));
    EXPECT_EQ(ids(Json{{"filter", Json{{"nowRfc3339", "2025-03-10T02:00:00+00:00"}}}}),
              (std::set<std::string>{"open"}));
    EXPECT_EQ(ids(Json{{"filter", Json{{"nowRfc3339", "2025-03-10T00:30:00+00:00"}}}}),
              (std::set<std::string>{"today", "open"}));
    // A refresh keeps the user's flags and first sighting.
    o.id = "hidden";
    o.ignored = false;
    o.first_seen_at = "later";
    o.score = 40;
    // The id exists already, so this is an update: the stored ignored flag stays 1 although 0 is
    // passed in, while the score does become 40.
    ASSERT_TRUE(upsert_construction_opportunity(*database_, o));
    EXPECT_EQ(db::testing::scalar_int_on(*database_, "SELECT ignored FROM construction_opportunities WHERE id = 'hidden'"), 1);
    EXPECT_EQ(db::testing::scalar_int_on(*database_, "SELECT score FROM construction_opportunities WHERE id = 'hidden'"), 40);
}

}  // namespace
}  // namespace qm::construction_intel
