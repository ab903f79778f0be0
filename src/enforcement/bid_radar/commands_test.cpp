/*
 * Drives the bid radar commands by name through a command table, as the page does, against a
 * shared test database. The fixture registers the commands and manages the database, the run state
 * and the run lock they look for; tests add notices directly through the store and compare the
 * JSON answers. Refresh runs go to a closed local port, and the detail page test uses a local web
 * server plus a real Chromium where one is installed. A last test checks the lock by itself.
 */
#include "enforcement/bid_radar/commands.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <string>

#include "enforcement/bid_radar/run_state.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::bid_radar {
namespace {

using commands::call_command;
using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;

// Gives an empty text for a successful answer, so it can be used in failure messages without
// checking first.
std::string err(const CommandAnswer& a) { return a.error() ? a.error()->text() : std::string(); }
Json js(const CommandAnswer& a) { return a.json() ? *a.json() : Json(); }

class BidRadarCommands : public ::testing::Test {
protected:
    // `run_state_` is declared last but has its initializer, so it already exists when this body
    // hands it over. The body must do this work; the initializer of an earlier member could not.
    BidRadarCommands() : table_(&queue()) {
        register_bid_radar_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(db::testing::shared_business_database()));
        // Shared with the fixture, so a test can start and advance a run by hand and see what the
        // status command says.
        state_.manage(run_state_);
        state_.manage(std::make_shared<BidRadarRunLock>());
    }
    // A function-local static: one queue is made on first use and outlives each fixture's table
    // that points to it.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(std::string name, Json args) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }

    // Notices relative to now, so the deadline rules hold whenever the test
    // runs.
    void add(const std::string& id, std::optional<std::int64_t> deadline_days, std::int64_t published_days_ago,
             std::optional<std::int64_t> budget = std::nullopt, std::string region = "北京市",
             std::string source = "ggzy") {
        // Both dates count from the same moment. With a deadline of 2 and an age of 1, the notice
        // was published 24 hours ago and closes in 48 hours, written at the offset 8 * 3600
        // seconds, which is +08:00. No deadline leaves the field empty, and a negative one lies in
        // the past.
        const auto now = core::system_clock_instance().now();
        BidNoticeDraft d;
        d.id = id;
        d.source_id = source;
        d.source_url = "https://example.test/" + id;
        d.title = "法律顾问服务 " + id;
        d.published_at = core::format_rfc3339_offset(now - std::chrono::hours(24 * published_days_ago), 8 * 3600,
                                                     core::Rfc3339Digits::Seconds);
        if (deadline_days)
            d.bid_deadline = core::format_rfc3339_offset(now + std::chrono::hours(24 * *deadline_days), 8 * 3600,
                                                         core::Rfc3339Digits::Seconds);
        d.raw_hash = id;
        d.first_seen_at = d.last_seen_at = d.published_at;
        d.budget_amount_cents = budget;
        d.region = region;
        // A fresh outcome for each notice makes the count below exactly one; an id already stored
        // would show up here and not as a puzzling listing later.
        SourceOutcome o;
        store_notice_drafts(database(), {d}, o);
        ASSERT_EQ(o.inserted, 1u) << id;
    }
    // Keeps the answer's row order, so callers check sorting as well as filtering. Callers that
    // only care about the number take the size.
    std::vector<std::string> ids(const Json& filter, const char* command = "bid_radar_list_page") {
        auto a = call(command, Json{{"filter", filter}});
        EXPECT_TRUE(a.ok()) << err(a);
        std::vector<std::string> out;
        for (const Json& row : js(a)) out.push_back(row["id"].get<std::string>());
        return out;
    }

    ManagedState state_;
    CommandTable table_;
    std::shared_ptr<BidRadarRunState> run_state_ = std::make_shared<BidRadarRunState>();
};

TEST_F(BidRadarCommands, ListPageFiltersAndSorts) {
    // Five notices, each made to fall out of some filter: one closing soon, one to be ignored, one
    // past its deadline, and two without a deadline that differ in age. Two have no budget and one
    // has a blank region.
    add("soon", 2, 1, 300, "北京市朝阳区");
    add("later", 20, 3, 100, "广东省");
    add("passed", -1, 5, std::nullopt, "北京市");
    add("recent-no-deadline", std::nullopt, 10, 200, "");
    add("old-no-deadline", std::nullopt, 120, std::nullopt, "上海市", "zcy-sh");
    ASSERT_TRUE(call("bid_radar_set_ignored", Json{{"id", "later"}, {"ignored", true}}).ok());
    ASSERT_TRUE(call("bid_radar_set_starred", Json{{"id", "soon"}, {"starred", true}}).ok());

    using V = std::vector<std::string>;
    struct Case {
        Json filter;
        V want;
    };
    // Without a deadline, age decides: 10 days old still counts as open, 120 days as expired.
    // Default order puts the nearest deadline first, so -1 comes before 2, with undated notices
    // last. Unknown budgets come last in both budget orders but drop out of a budget range, whose
    // upper end of 300 is included. A notice with a blank region stays in a region filter unless
    // `knownRegionOnly` is set.
    const Case cases[] = {
        {Json::object(), V{"passed", "soon", "recent-no-deadline", "old-no-deadline"}},
        {Json{{"includeIgnored", true}}, V{"passed", "soon", "later", "recent-no-deadline", "old-no-deadline"}},
        {Json{{"deadlineState", "open"}}, V{"soon", "recent-no-deadline"}},
        {Json{{"deadlineState", "expired"}}, V{"passed", "old-no-deadline"}},
        {Json{{"sort", "published_desc"}}, V{"soon", "passed", "recent-no-deadline", "old-no-deadline"}},
        {Json{{"sort", "budget_desc"}}, V{"soon", "recent-no-deadline", "passed", "old-no-deadline"}},
        {Json{{"sort", "budget_asc"}}, V{"recent-no-deadline", "soon", "passed", "old-no-deadline"}},
        {Json{{"starredOnly", true}}, V{"soon"}},
        {Json{{"knownRegionOnly", true}}, V{"passed", "soon", "old-no-deadline"}},
        {Json{{"regions", {"北京市"}}}, V{"passed", "soon", "recent-no-deadline"}},
        {Json{{"cities", {"朝阳"}}}, V{"soon"}},
        {Json{{"sourceIds", {"zcy-sh"}}}, V{"old-no-deadline"}},
        {Json{{"minBudgetCents", 150}, {"maxBudgetCents", 300}}, V{"soon", "recent-no-deadline"}},
        {Json{{"search", " soon "}}, V{"soon"}},
        {Json{{"limit", 1}, {"offset", 1}}, V{"soon"}},
        // The array form: values in key order.
        {Json::array({true, false, false, nullptr, Json::array(), Json::array(), Json::array(), Json::array({"zcy-sh"})}),
         V{"old-no-deadline"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.filter.dump();
}

// Neither stored place names its province, so the match must know which district belongs where.
// The filter works with the full form "北京市" and the short form "上海" alike.
TEST_F(BidRadarCommands, ARegionFilterTakesThePlacesOfItsProvince) {
    add("haidian", 1, 1, std::nullopt, "海淀区");
    add("xuhui", 2, 1, std::nullopt, "徐汇区");
    EXPECT_EQ(ids(Json{{"regions", {"北京市"}}}), std::vector<std::string>{"haidian"});
    EXPECT_EQ(ids(Json{{"regions", {"上海"}}}), std::vector<std::string>{"xuhui"});
}

TEST_F(BidRadarCommands, ListPageBoundsAndRefusals) {
    for (int i = 0; i < 3; ++i) add("n" + std::to_string(i), 1 + i, 1);
    // Limits of 501 and 0 and a negative offset are accepted, not refused, and each still returns
    // the three notices.
    EXPECT_EQ(ids(Json{{"limit", 501}}).size(), 3u);
    EXPECT_EQ(ids(Json{{"limit", 0}, {"offset", -4}}).size(), 3u);
    // The command without paging ignores the limit.
    EXPECT_EQ(ids(Json{{"limit", 1}}, "bid_radar_list").size(), 3u);
    // Null is allowed for the search text and the limit; the flag `includeIgnored` just below does
    // not take it.
    EXPECT_EQ(ids(Json{{"search", nullptr}, {"limit", nullptr}}).size(), 3u);

    // An unknown sort name, a null flag and a fractional limit. Each must fail with a text that
    // names the argument, so the page's author can tell what was wrong.
    for (const Json& bad : {Json{{"sort", "deadline_desc"}}, Json{{"includeIgnored", nullptr}}, Json{{"limit", 20.5}}}) {
        auto a = call("bid_radar_list_page", Json{{"filter", bad}});
        ASSERT_FALSE(a.ok()) << bad.dump();
        EXPECT_NE(err(a).find("filter"), std::string::npos) << err(a);
    }
    auto unknown = call("bid_radar_list_page", Json{{"filter", Json{{"sort", "deadline_desc"}}}});
    EXPECT_NE(err(unknown).find("unknown variant"), std::string::npos) << err(unknown);
}

TEST_F(BidRadarCommands, ListRowsCarryTheirAward) {
    add("with-award", 3, 1);
    BidNoticeDraft result;
    result.source_id = "ggzy";
    result.source_url = "https://example.test/result";
    result.title = "结果";
    result.published_at = "2025-03-08T10:00:00+08:00";
    result.first_seen_at = result.last_seen_at = result.published_at;
    // The amount is in cents, so 12'300 is 123.00 yuan. The award takes its date and address from
    // the result notice, as the row checks below show.
    auto award = award_from_notice(result, AwardPart{12'300, "", "某某律师事务所", std::nullopt}, std::nullopt);
    // Ties the award to the listed notice by hand; without it the award would have no notice to
    // appear under.
    award.notice_id = "with-award";
    ASSERT_TRUE(upsert_award_draft(database(), award));
    auto a = call("bid_radar_list_page", Json{{"filter", Json::object()}});
    ASSERT_TRUE(a.ok());
    const Json row = js(a).at(0);
    EXPECT_EQ(row["award_count"], 1);
    EXPECT_EQ(row["award_winner_name"], "某某律师事务所");
    EXPECT_EQ(row["award_amount_cents"], 12'300);
    EXPECT_EQ(row["award_date"], "2025-03-08T10:00:00+08:00");
    EXPECT_EQ(row["award_source_url"], "https://example.test/result");
    EXPECT_EQ(row["starred"], false);
}

// "北京市朝阳区" and "北京" are counted together under one province key. Ignoring c, the only notice of
// its source and province, removes both of its entries instead of leaving them with a count of
// zero.
TEST_F(BidRadarCommands, FacetsCountNonIgnoredNotices) {
    add("a", 1, 1, std::nullopt, "北京市朝阳区");
    add("b", 1, 1, std::nullopt, "北京");
    add("c", 1, 1, std::nullopt, "广东省", "gdggzy");
    ASSERT_TRUE(call("bid_radar_set_ignored", Json{{"id", "c"}, {"ignored", true}}).ok());
    auto a = call("bid_radar_facets", Json::object());
    ASSERT_TRUE(a.ok()) << err(a);
    EXPECT_EQ(js(a)["sources"], Json::parse(R"([{"key":"ggzy","count":2}])"));
    EXPECT_EQ(js(a)["provinces"], Json::parse(R"([{"key":"北京","count":2}])"));
}

TEST_F(BidRadarCommands, FlagsOfAnUnknownNotice) {
    for (const char* name : {"bid_radar_set_ignored", "bid_radar_set_starred"}) {
        // Each command reads its flag from an argument of its own name, so a call with the wrong
        // key would fail on the argument and never reach the lookup.
        const std::string key = std::string(name) == "bid_radar_set_ignored" ? "ignored" : "starred";
        auto a = call(name, Json{{"id", "nope"}, {key, true}});
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(err(a), "未找到该公告");
    }
}

TEST_F(BidRadarCommands, SettingsSaveAndRunStatus) {
    // Holds several things at once: a padded region and its duplicate, a negative amount, and a
    // last run time the page has no right to set. The negative amount is refused first, so the
    // rest is checked on a corrected copy.
    const Json settings = {{"enabled", true},          {"regions", {" 北京市", "北京市"}}, {"cities", Json::array()},
                           {"minBudgetCents", -5},     {"excludeKeywords", Json::array()},
                           {"lastRunAt", "forged"},    {"lastRunResult", nullptr}};
    auto refused = call("bid_radar_save_settings", Json{{"settings", settings}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(err(refused), "最低金额不能为负数");

    Json ok = settings;
    ok["minBudgetCents"] = nullptr;
    auto saved = call("bid_radar_save_settings", Json{{"settings", ok}});
    ASSERT_TRUE(saved.ok()) << err(saved);
    // " 北京市" is trimmed, becomes equal to the second entry, and only one remains.
    EXPECT_EQ(js(saved)["regions"], Json::array({"北京市"}));
    // The last run is the runs' record, not the page's.
    EXPECT_EQ(js(saved)["lastRunAt"], nullptr);
    EXPECT_EQ(js(call("bid_radar_get_settings", Json::object())), js(saved));

    ASSERT_TRUE(store_last_run(database(), "2025-03-10T09:00:00+08:00", "ccgp: 新增 2"));
    auto idle = call("bid_radar_run_status", Json::object());
    ASSERT_TRUE(idle.ok());
    Json idle_json = js(idle);
    const Json sources = idle_json["sources"];
    // The site list is taken out and checked by itself, which lets the rest be compared as a
    // whole, so an extra key in the status would fail the test.
    idle_json.erase("sources");
    EXPECT_EQ(idle_json, Json({{"running", false},
                               {"runId", nullptr},
                               {"progress", nullptr},
                               {"lastRunAt", "2025-03-10T09:00:00+08:00"},
                               {"lastRunResult", "ccgp: 新增 2"}}));
    // The sites are named, in run order.
    ASSERT_TRUE(sources.is_array() && !sources.empty());
    EXPECT_EQ(sources[0], Json({{"id", "ccgp"}, {"name", "中国政府采购网"}}));
    // No fetch runs here; the state is moved by hand, which shows that the status reads it and not
    // the lock.
    run_state_->begin("run-1");
    run_state_->record(Json{{"stage", "started"}});
    auto busy = js(call("bid_radar_run_status", Json::object()));
    EXPECT_EQ(busy["running"], true);
    EXPECT_EQ(busy["runId"], "run-1");
    EXPECT_EQ(busy["progress"]["stage"], "started");
}

TEST_F(BidRadarCommands, ARefreshWhileOneRunsIsRefused) {
    auto* lock = state_.get<BidRadarRunLock>();
    // Must stay in scope: the permit gives the lock back when it is destroyed, and the refresh
    // would then start.
    auto held = lock->try_acquire();
    ASSERT_TRUE(held);
    auto refused = call("bid_radar_refresh", Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(err(refused), "上一轮抓取还没结束，请等它跑完再手动抓取");
}

TEST_F(BidRadarCommands, ARefreshAnswersItsSummaryAndRecordsTheRun) {
    // Every site is a closed port on 127.0.0.1: each source fails fast and
    // the run still answers all nine.
    auto setup = std::make_shared<BidRadarRunSetup>();
    // Scales the pauses between requests down to nothing, so the run isn't slowed by its own
    // pacing.
    setup->options.pacer_scale = 0;
    for (const auto& s : bid_radar_sources()) setup->site_roots[std::string(s.id)] = "http://127.0.0.1:1";
    std::vector<std::string> matched_after;
    // Holds a reference to a local vector, which is fine because it is called only within the
    // refresh below.
    setup->after_run = [&](std::string_view start) { matched_after.emplace_back(start); };
    state_.manage(setup);
    std::vector<std::string> stages;
    const auto listener = commands::event_hub().subscribe([&](std::string_view name, const Json& payload) {
        if (name == "bid-radar-progress") stages.push_back(payload["stage"].get<std::string>());
    });
    auto a = call("bid_radar_refresh", Json::object());
    // Unsubscribed before the first assertion, since a failed ASSERT leaves the test and the
    // listener would still refer to the destroyed `stages`.
    commands::event_hub().unsubscribe(listener);
    ASSERT_TRUE(a.ok()) << err(a);
    const Json summary = js(a);
    ASSERT_EQ(summary["sources"].size(), 9u);
    EXPECT_EQ(summary["sources"][0]["sourceId"], "ccgp");
    EXPECT_EQ(summary["inserted"], 0);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "round_started");
    EXPECT_EQ(stages.back(), "round_finished");
    const Json status = js(call("bid_radar_run_status", Json::object()));
    EXPECT_EQ(status["running"], false);
    // The status, the summary and the `after_run` call all carry the same start time, and the hook
    // was called exactly once.
    EXPECT_EQ(status["lastRunAt"], summary["startedAt"]);
    EXPECT_EQ(matched_after, std::vector<std::string>{summary["startedAt"].get<std::string>()});
    EXPECT_NE(status["lastRunResult"].get<std::string>().find("中国政府采购网：新增 0"), std::string::npos);
    // Finishing a run clears the running mark but keeps the last progress, so the page can still
    // show how it ended.
    EXPECT_EQ(status["progress"]["stage"], "round_finished");
    // The lock is free again.
    EXPECT_TRUE(state_.get<BidRadarRunLock>()->try_acquire());
}

TEST_F(BidRadarCommands, ACebpubDetailPageIsOpenedInTheBrowserAndMerged) {
    // The detail page and a page that does not exist, on a loopback stand-in.
    const std::string day = core::format_rfc3339_offset(core::system_clock_instance().now() + std::chrono::hours(24 * 30),
                                                        8 * 3600, core::Rfc3339Digits::Seconds)
                                .substr(0, 10);
    httplib::Server site;
    site.Get("/detail", [day](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string("<html><body><h1>某市法律顾问服务招标公告</h1>") +
                            "<table><tr><td>招标人</td><td><b>某市水务集团</b></td></tr></table>"
                        "<p>投标截止时间：" + day + " 09:30</p><p>招标控制价：88万元</p><p>联系人：周九</p>"
                        "<script>var hidden = 1;</script></body></html>",
                        "text/html; charset=utf-8");
    });
    // Binding first gives a free port before the thread starts, so the address is known and
    // connections aren't refused once it serves.
    const int port = site.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { site.listen_after_bind(); });
    while (!site.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string root = "http://127.0.0.1:" + std::to_string(port);
    add("cebpub:1", std::nullopt, 1, std::nullopt, "北京市", "cebpub");
    add("cebpub:gone", std::nullopt, 1, std::nullopt, "北京市", "cebpub");
    {
        // `add` writes a fixed example address, and the port is known only now, so the rows are
        // pointed at the local server afterwards. The block ends the connection's use before any
        // command needs the database.
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        for (const auto& [id, path] : {std::pair{"cebpub:1", "/detail"}, std::pair{"cebpub:gone", "/gone"}})
            ASSERT_TRUE(conn.value()->execute("UPDATE bid_notices SET source_url = ? WHERE id = ?", root + path,
                                              std::string(id)));
    }
    add("ggzy:other", std::nullopt, 1);
    const auto open = [&](const std::string& id) { return call("bid_radar_open_cebpub_detail", Json{{"id", id}}); };

    // Refusals that need no browser.
    EXPECT_EQ(err(open("nope")), "未找到该公告");
    EXPECT_EQ(err(open("ggzy:other")), "该公告不是中国招标投标公共服务平台的公告");
    // No setup is managed yet, so there are no browser tools. The same call succeeds further down,
    // once the setup is in place.
    EXPECT_EQ(err(open("cebpub:1")), "未找到 Chrome 或 Edge，无法打开详情页");
    {
        auto held = state_.get<BidRadarRunLock>()->try_acquire();
        // The lock is checked ahead of the tools: this call has no browser either, yet it answers
        // that a run is under way.
        EXPECT_EQ(err(open("cebpub:1")), "上一轮抓取还没结束，请等它跑完再手动抓取");
    }

    namespace fs = std::filesystem;
    if (!fs::exists("/usr/bin/chromium")) {
        // The server must be stopped and its thread joined before the skip returns, because
        // destroying a thread that can still be joined ends the program.
        site.stop();
        serving.join();
        GTEST_SKIP() << "no Chromium on this machine";
    }
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path work = fs::temp_directory_path() / ("qm-cebpub-" + std::to_string(::getpid()));
    BidRadarRunSetup setup;
    setup.ccgp_tools = [work] { return std::optional(CcgpBrowserTools{QM_RUNTIME_EXE, "/usr/bin/chromium", work, true}); };
    state_.manage(std::make_shared<BidRadarRunSetup>(setup));

    const CommandAnswer opened = open("cebpub:1");
    ASSERT_TRUE(opened.ok()) << err(opened);
    EXPECT_EQ(js(opened)["changed"], true);
    const std::string text = js(opened)["text"].get<std::string>();
    EXPECT_NE(text.find("某市法律顾问服务招标公告"), std::string::npos) << text;
    // Script content must not reach the text shown to the user, though it is part of the page's
    // HTML.
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    const Json row = js(call("bid_radar_list", Json{{"filter", Json{{"sourceIds", {"cebpub"}}, {"search", "1"}}}}))[0];
    EXPECT_EQ(row["id"], "cebpub:1");
    EXPECT_EQ(row["purchaser_name"], "某市水务集团");
    // 88万元 is 880,000 yuan, stored as 88,000,000 cents.
    EXPECT_EQ(row["budget_amount_cents"], 88'000'000);
    // The page gives day and time without a zone; the time is kept and +08:00 is added.
    EXPECT_EQ(row["bid_deadline"], day + "T09:30:00+08:00");
    EXPECT_EQ(row["contact_name"], "周九");
    EXPECT_EQ(row["details_checked_at"], js(opened)["checkedAt"]);
    // The browser's folder is gone and the lock is free again.
    EXPECT_FALSE(fs::exists(work) && !fs::is_empty(work));
    EXPECT_TRUE(state_.get<BidRadarRunLock>()->try_acquire());

    // A missing page is the site's failure; the notice stays unchecked.
    EXPECT_TRUE(err(open("cebpub:gone")).starts_with("抓取中国招标投标公共服务平台失败：" + root + "/gone"));
    const Json gone = js(call("bid_radar_list", Json{{"filter", Json{{"search", "gone"}}}}))[0];
    // The failed load returns before the store is updated, so the notice isn't marked as checked
    // and can be tried again.
    EXPECT_EQ(gone["details_checked_at"], nullptr);
    site.stop();
    serving.join();
    // With an error code given, a failed removal doesn't throw and can't fail a test that has
    // already passed.
    std::error_code ec;
    fs::remove_all(work, ec);
}

TEST(BidRadarRunLockTest, OnePermitAtATime) {
    BidRadarRunLock lock;
    {
        auto first = lock.try_acquire();
        ASSERT_TRUE(first);
        EXPECT_TRUE(lock.held());
        // A second attempt comes back empty at once instead of waiting, which is what lets the
        // commands answer with a refusal.
        EXPECT_FALSE(lock.try_acquire());
    }
    // Leaving the block destroyed the first permit, and that alone freed the lock; there is no
    // release call to forget.
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock.try_acquire());
}

}  // namespace
}  // namespace qm::bid_radar
