/*
 * Runs both detail passes against a business database and an HTTP server on the loopback address,
 * then checks what was requested, what was stored and what the outcomes and events say. The
 * fixture points all four site roots at that one server, so there a site is told apart by its
 * paths alone. Tests store rows and set pages before they run a pass, always with a pacer scale of
 * zero. A path without a page answers 500, which is how a failed fetch is brought about.
 */
#include "enforcement/bid_radar/detail_pass.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "enforcement/bid_radar/store.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::bid_radar {
namespace {

// One loopback host for the four detail sites: pages by path, a 500 for an
// unknown path, and a log of every request with its Referer.
class FakeDetailSites {
public:
    // The handler runs on the server's threads while the test thread sets pages and reads the log,
    // so mu_ guards pages_, referers_ and requests_ on both sides.
    FakeDetailSites() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            std::string path = req.path;
            // Only articleId is put back into the key; other query parameters are dropped. The
            // request is logged before the page lookup, so one that ends in a 500 is counted too.
            if (req.has_param("articleId")) path += "?articleId=" + req.get_param_value("articleId");
            requests_.push_back(path);
            referers_[path] = req.get_header_value("Referer");
            const auto it = pages_.find(path);
            if (it == pages_.end()) {
                res.status = 500;
                return;
            }
            res.set_content(it->second, "text/html; charset=utf-8");
        });
        // The port is bound before the thread starts, so root() is right as soon as the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would leave it listening for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeDetailSites() {
        // The order matters: stop ends the listen loop, and only then can join return. A
        // std::thread destroyed while still joinable would end the program.
        server_.stop();
        thread_.join();
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void page(const std::string& path, std::string body) {
        std::lock_guard lock(mu_);
        pages_[path] = std::move(body);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Works on the copy from requests(), which takes the lock itself; mu_ is not recursive, so it
    // must not be held here as well.
    size_t count_prefix(std::string_view prefix) {
        size_t n = 0;
        for (const auto& r : requests()) n += r.starts_with(prefix);
        return n;
    }
    // Gives the Referer of the last request for that path, or an empty string if there was none.
    std::string referer(const std::string& path) {
        std::lock_guard lock(mu_);
        return referers_[path];
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> pages_, referers_;
    std::vector<std::string> requests_;
};

class DetailPass : public ::testing::Test {
protected:
    // The passes look outcomes up by id and never add one, so each of the four sites needs its
    // entry beforehand. The members are built before this body runs, so sites_ already has its
    // port.
    DetailPass() {
        context_.reference_time = "2025-03-10T09:00:00+08:00";
        for (const char* id : {"zcy-sh", "jsggzy", "ggzy", "sinopec"}) {
            context_.site_roots[id] = sites_.root();
            SourceOutcome o;
            o.source_id = id;
            outcomes_.push_back(o);
        }
    }
    db::V5Database& database() { return db_; }

    // A notice that still lacks its purchaser, budget and (unless given) deadline.
    void notice(const std::string& source, const std::string& path, int day,
                std::optional<std::string> deadline = std::nullopt) {
        // The id is the source plus the path, which is how the tests name rows later. The day sets
        // the publication date and with it the place in the queue. ASSERT leaves only this helper,
        // not the test that called it.
        BidNoticeDraft d;
        d.id = source + ":" + path;
        d.source_id = source;
        d.source_url = sites_.root() + path;
        d.title = "法律顾问服务项目" + path;
        d.published_at = fmt::format("2025-03-{:02}T08:00:00+08:00", day);
        d.raw_hash = d.id;
        d.first_seen_at = d.last_seen_at = context_.reference_time;
        d.bid_deadline = std::move(deadline);
        SourceOutcome o;
        store_notice_drafts(database(), {d}, o);
        ASSERT_EQ(o.inserted, 1u) << path;
    }
    void award(const std::string& source, const std::string& path, std::optional<std::string> winner = std::nullopt,
               std::optional<std::int64_t> amount = std::nullopt,
               std::string date = "2025-03-01T00:00:00+08:00") {
        BidAwardDraft a;
        a.id = source + ":" + path;
        a.source_id = source;
        a.source_url = sites_.root() + path;
        a.title = "法律服务中标公告" + path;
        a.package_no = "1";
        a.first_seen_at = a.last_seen_at = context_.reference_time;
        a.award_date = std::move(date);
        a.winner_name = std::move(winner);
        a.award_amount_cents = amount;
        ASSERT_TRUE(upsert_award_draft(database(), a).value());
    }
    // No row, a failed query and a NULL column all give nullopt, so a check for an unset field
    // needs the exact id to mean anything.
    std::optional<std::string> text_of(const std::string& sql, const std::string& id) {
        auto conn = database().acquire();
        auto s = conn.value()->query(sql, id);
        if (!s || !s->step().value_or(false)) return std::nullopt;
        return s->column_optional_text(0);
    }
    std::optional<std::string> checked(const std::string& table, const std::string& id) {
        return text_of("SELECT details_checked_at FROM " + table + " WHERE id = ?", id);
    }
    const SourceOutcome& outcome(std::string_view id) {
        for (const auto& o : outcomes_)
            if (o.source_id == id) return o;
        throw std::logic_error("no outcome");
    }
    // Events are appended, so a test that runs the pass twice clears events_ in between.
    void run_notices() {
        enrich_notice_details(database(), context_, outcomes_, "run-1",
                              [&](const BidRadarProgress& p) { events_.push_back(p); }, BidRadarRunOptions{0.0, {}},
                              core::CancelToken::never());
    }

    db::V5Database db_ = db::testing::shared_business_database();
    FakeDetailSites sites_;
    BidRadarRunContext context_;
    std::vector<SourceOutcome> outcomes_;
    std::vector<BidRadarProgress> events_;
};

TEST_F(DetailPass, EachSiteIsCappedAndTheDatelessComeFirst) {
    // 25 of jsggzy, one of them with a deadline and the newest: it waits.
    for (int i = 0; i < 25; ++i)
        notice("jsggzy", fmt::format("/js/{}", i), i == 24 ? 28 : 1 + i,
               i == 24 ? std::optional<std::string>("2025-04-01T09:00:00+08:00") : std::nullopt);
    // Days 1 to 20 come round more than twice, so a cap of 40 out of 45 leaves out three rows of
    // day 1 and two of day 2. Row 19 is of day 20 and well inside the cap.
    for (int i = 0; i < 45; ++i) notice("ggzy", fmt::format("/deal/html/a/{}", i), 1 + i % 20);
    for (int i = 0; i < 25; ++i)
        sites_.page(fmt::format("/js/{}", i), "<div>采购人信息 单位名称：南京市某某局</div><p>预算金额：10万元</p>");
    for (int i = 0; i < 45; ++i) sites_.page(fmt::format("/deal/html/b/{}", i), "<p>没有新内容</p>");
    run_notices();

    EXPECT_EQ(sites_.count_prefix("/js/"), 20u);
    EXPECT_EQ(sites_.count_prefix("/deal/html/b/"), 40u);
    EXPECT_EQ(sites_.count_prefix("/deal/html/a/"), 0u);
    // The newest twenty without a deadline; the oldest four and the one
    // with a deadline wait.
    EXPECT_FALSE(checked("bid_notices", "jsggzy:/js/24"));
    // Row 3 is of day 4 and row 4 of day 5: among the 24 rows without a deadline, days 24 down to
    // 5 fill the twenty places.
    EXPECT_FALSE(checked("bid_notices", "jsggzy:/js/3"));
    EXPECT_EQ(checked("bid_notices", "jsggzy:/js/4"), context_.reference_time);
    EXPECT_EQ(text_of("SELECT purchaser_name FROM bid_notices WHERE id = ?", "jsggzy:/js/23"), "南京市某某局");
    // A page that yields nothing new is still marked checked.
    EXPECT_EQ(checked("bid_notices", "ggzy:/deal/html/a/19"), context_.reference_time);
    EXPECT_EQ(sites_.referer("/js/23"), sites_.root() + "/jyxx/tradeInfonew.html");
    EXPECT_EQ(sites_.referer("/deal/html/b/19"), sites_.root() + "/deal/dealList.html");

    // Two sites with candidates give two events each; zcy-sh and sinopec have none and stay
    // silent.
    ASSERT_EQ(events_.size(), 4u);
    EXPECT_EQ(events_[0].stage, "detail_started");
    EXPECT_EQ(events_[0].source_id, "jsggzy");
    EXPECT_EQ(events_[0].total, 20);
    EXPECT_EQ(events_[1].stage, "detail_finished");
    EXPECT_EQ(events_[1].index, 20);
    EXPECT_EQ(events_[1].updated, 20);
    EXPECT_EQ(events_[1].failure, std::nullopt);
    EXPECT_EQ(events_[3].source_id, "ggzy");
    EXPECT_EQ(events_[3].index, 40);
    // Tried and updated are separate counts: 40 pages came back, but none held a new value.
    EXPECT_EQ(events_[3].updated, 0);
    EXPECT_TRUE(outcome("jsggzy").failures.empty() && outcome("ggzy").failures.empty());

    // The next run tries only what is left.
    events_.clear();
    run_notices();
    // The log still holds the first run, so 25 means 20 and then 5. The first twenty pages gave no
    // deadline, yet they are not asked for again.
    EXPECT_EQ(sites_.count_prefix("/js/"), 25u);
    EXPECT_EQ(sites_.count_prefix("/deal/html/b/"), 45u);
}

TEST_F(DetailPass, FailuresAreRecordedAndARateLimitStopsItsSite) {
    // Days 19 down to 15, so the pages are asked for in the order 1 to 5 and the third is the one
    // that is refused.
    for (int i = 1; i <= 5; ++i) notice("ggzy", fmt::format("/deal/html/a/{}", i), 20 - i);
    for (int i = 1; i <= 5; ++i) sites_.page(fmt::format("/deal/html/b/{}", i), "<p>采购人：某市财政局；</p>");
    // Sent with status 200, so the limit has to be recognised from the text of the page.
    sites_.page("/deal/html/b/3", "<p>您的访问过于频繁</p>");
    // zcy-sh: no article id, an answer that is not JSON, then a good one.
    notice("zcy-sh", "/luban/detail?articleId=&x=1", 20);
    notice("zcy-sh", "/luban/detail?articleId=7", 19);
    notice("zcy-sh", "/luban/detail?articleId=8&utm=1", 18);
    sites_.page("/portal/detail?articleId=7", "<html>维护中</html>");
    sites_.page("/portal/detail?articleId=8",
                R"({"result":{"data":{"content":"<p>采购人信息</p><p>名称：上海市某区司法局</p>"}}})");
    // sinopec: an error naming a manual check stops the site here.
    notice("sinopec", "/manual_timeout/1", 20);
    notice("sinopec", "/f/2", 19);
    run_notices();

    const SourceOutcome& ggzy = outcome("ggzy");
    EXPECT_TRUE(ggzy.rate_limited);
    ASSERT_EQ(ggzy.failures.size(), 1u);
    EXPECT_TRUE(ggzy.failures[0].starts_with("全国公共资源交易平台返回「您的访问过于频繁」")) << ggzy.failures[0];
    EXPECT_EQ(sites_.count_prefix("/deal/html/b/"), 3u);
    EXPECT_FALSE(checked("bid_notices", "ggzy:/deal/html/a/3"));
    EXPECT_FALSE(checked("bid_notices", "ggzy:/deal/html/a/4"));
    EXPECT_EQ(checked("bid_notices", "ggzy:/deal/html/a/2"), context_.reference_time);

    const SourceOutcome& zcy = outcome("zcy-sh");
    // Parse failures do not stop a site: the first two notices fail and the third is still
    // completed.
    ASSERT_EQ(zcy.failures.size(), 2u);
    EXPECT_EQ(zcy.failures[0], "解析上海政采云页面失败：详情页缺少 articleId");
    EXPECT_TRUE(zcy.failures[1].starts_with("解析上海政采云页面失败：")) << zcy.failures[1];
    EXPECT_FALSE(zcy.rate_limited);
    EXPECT_FALSE(checked("bid_notices", "zcy-sh:/luban/detail?articleId=&x=1"));
    EXPECT_FALSE(checked("bid_notices", "zcy-sh:/luban/detail?articleId=7"));
    EXPECT_EQ(text_of("SELECT purchaser_name FROM bid_notices WHERE id = ?", "zcy-sh:/luban/detail?articleId=8&utm=1"),
              "上海市某区司法局");
    EXPECT_EQ(sites_.referer("/portal/detail?articleId=8"), sites_.root() + "/");

    const SourceOutcome& sinopec = outcome("sinopec");
    EXPECT_TRUE(sinopec.rate_limited);
    EXPECT_EQ(sites_.count_prefix("/f/2"), 0u);

    std::vector<std::string> stages;
    for (const auto& e : events_) stages.push_back(e.stage + ":" + e.source_id);
    // The order is that of kDetailSources and not of insertion: ggzy was stored first but comes
    // second.
    EXPECT_EQ(stages, (std::vector<std::string>{"detail_started:zcy-sh", "detail_finished:zcy-sh",
                                                "detail_started:ggzy", "detail_finished:ggzy",
                                                "detail_started:sinopec", "detail_finished:sinopec"}));
    // The event holds just the first of the two failures kept in the outcome.
    EXPECT_EQ(events_[1].failure, "解析上海政采云页面失败：详情页缺少 articleId");
    EXPECT_EQ(events_[3].index, 3);
    EXPECT_EQ(events_[3].total, 5);
    EXPECT_EQ(events_[3].failure, ggzy.failures[0]);
}

TEST_F(DetailPass, NothingToCheckSendsNothing) {
    // flzb is not among the four detail sites, so its incomplete notice leads to no request and to
    // no event, not even a started one with a total of zero.
    notice("flzb", "/a", 1);
    run_notices();
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(sites_.requests().empty());
}

TEST_F(DetailPass, AwardsAreCompletedAndLinked) {
    // The newest first: w0 is always among the ten.
    for (int i = 0; i < 11; ++i)
        award("ggzy", fmt::format("/deal/html/a/w{}", i), std::nullopt, std::nullopt,
              fmt::format("2025-03-{:02}T00:00:00+08:00", 20 - i));
    // Project numbers run from HB-2025-010 for w0 to HB-2025-020 for w10, so only w0 matches the
    // notice below.
    for (int i = 0; i < 11; ++i)
        sites_.page(fmt::format("/deal/html/b/w{}", i),
                    "<p>项目编号：HB-2025-0" + std::to_string(10 + i) + "</p><p>中标供应商：某某律师事务所</p>"
                    "<p>中标金额：9万元</p>");
    // It already has a winner and an amount, so it is no candidate and its page is not requested.
    award("ggzy", "/deal/html/a/done", "已有律所", 100);
    // A manual check does not stop the award pass.
    award("sinopec", "/manual_timeout/w1");
    award("sinopec", "/f/w2");
    sites_.page("/f/w2", "<p>中标人：某某咨询公司</p>");
    // The notice an award belongs to, found by its project number.
    BidNoticeDraft n;
    n.id = "ggzy:notice";
    n.source_id = "ggzy";
    n.source_url = sites_.root() + "/n";
    n.title = "某项目招标公告";
    n.published_at = "2025-02-01T08:00:00+08:00";
    n.raw_hash = "n";
    n.first_seen_at = n.last_seen_at = context_.reference_time;
    n.project_no = "HB-2025-010";
    n.purchaser_name = "某局";
    n.budget_amount_cents = 1;
    n.bid_deadline = "2025-02-20T09:00:00+08:00";
    SourceOutcome o;
    store_notice_drafts(database(), {n}, o);

    enrich_award_details(database(), context_, outcomes_, BidRadarRunOptions{0.0, {}}, core::CancelToken::never());

    EXPECT_EQ(sites_.count_prefix("/deal/html/b/w"), 10u);
    EXPECT_EQ(sites_.count_prefix("/deal/html/b/done"), 0u);
    EXPECT_EQ(sites_.count_prefix("/f/w2"), 1u);
    const SourceOutcome& sinopec = outcome("sinopec");
    EXPECT_EQ(sinopec.failures.size(), 1u);
    EXPECT_FALSE(sinopec.rate_limited);
    EXPECT_EQ(text_of("SELECT winner_name FROM bid_awards WHERE id = ?", "sinopec:/f/w2"), "某某咨询公司");
    size_t done = 0, linked = 0;
    for (int i = 0; i < 11; ++i) {
        const std::string id = fmt::format("ggzy:/deal/html/a/w{}", i);
        done += checked("bid_awards", id).has_value();
        linked += text_of("SELECT notice_id FROM bid_awards WHERE id = ?", id) == "ggzy:notice";
    }
    // w10 is the oldest of the eleven and falls outside the cap of ten, so it stays unchecked.
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(linked, 1u);
    EXPECT_TRUE(outcome("ggzy").failures.empty());
}

}  // namespace
}  // namespace qm::bid_radar
