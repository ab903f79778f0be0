/*
 * Checks the shared fetch functions against a small HTTP server running inside the test process,
 * and the sources' list readers against literal JSON. FakeSite binds a free port and serves from
 * its own thread, so a test builds its addresses with url() after construction. The /echo page
 * stores what it received under a mutex, and the test reads it back after the call returns. The
 * last test needs no server and runs one table of answers through the readers of several sources.
 */
#include "enforcement/bid_radar/source_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "enforcement/bid_radar/cebpub_source.h"
#include "enforcement/bid_radar/chinatelecom_source.h"
#include "enforcement/bid_radar/gdggzy_source.h"
#include "enforcement/bid_radar/ggzy_source.h"
#include "enforcement/bid_radar/jsggzy_source.h"
#include "enforcement/bid_radar/sinopec_source.h"
#include "enforcement/bid_radar/zcy_source.h"

namespace qm::bid_radar {
namespace {

// A tender site on 127.0.0.1 (or the host given) answering a few fixed pages.
class FakeSite {
public:
    // Handlers are registered before the serving thread starts, so no request can meet a
    // half-built site. Binding comes first as well, because url() needs the port that was picked.
    explicit FakeSite(std::string host = "127.0.0.1") : host_(std::move(host)) {
        server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("列表", "text/html"); });
        // Sent with status 200 on purpose: the limit has to be recognised by the wording of the
        // page alone.
        server_.Get("/limited", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>您的访问过于频繁</p>", "text/html");
        });
        server_.Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
        // This page and /big lie one byte apart, on either side of the size limit.
        server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kMaxPageBytes, 'a'), "text/plain");
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kMaxPageBytes + 1, 'a'), "text/plain");
        });
        server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on a server thread while the test reads these strings on its own,
            // so both sides take the lock.
            std::lock_guard lock(mu_);
            last_body_ = req.body;
            last_type_ = req.get_header_value("Content-Type");
            last_referer_ = req.get_header_value("Referer");
            last_agent_ = req.get_header_value("User-Agent");
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port(host_);
        // Started even if the bind failed, so the destructor always has a thread to join.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would be missed and the join would hang.
        while (bound() && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Bound already: connections wait in the backlog until it listens.
    }
    ~FakeSite() {
        // The stop ends the listening loop and lets the join return. The join cannot be left out,
        // since destroying a joinable std::thread terminates the process.
        server_.stop();
        thread_.join();
    }
    // False when the address could not be bound, for example "::1" on a machine without IPv6.
    bool bound() const { return port_ > 0; }
    std::string url(std::string_view path) const {
        const std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
        return "http://" + host + ":" + std::to_string(port_) + std::string(path);
    }

    // Guards the four strings below; hold it to read them.
    std::mutex mu_;
    std::string last_body_, last_type_, last_referer_, last_agent_;

private:
    std::string host_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(SourceFetch, PagesAndTheirFailures) {
    FakeSite site;
    auto client = build_source_http_client("全国公共资源交易平台");
    ASSERT_TRUE(client);
    const auto& cancel = core::CancelToken::never();
    EXPECT_EQ(fetch_get_text(*client, "全国公共资源交易平台", site.url("/ok"), "r", cancel).value(), "列表");

    const auto busy = fetch_get_text(*client, "全国公共资源交易平台", site.url("/busy"), "r", cancel);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "抓取全国公共资源交易平台失败：" + site.url("/busy") + " 返回 HTTP 503");

    const auto limited = fetch_get_text(*client, "全国公共资源交易平台", site.url("/limited"), "r", cancel);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, BidRadarError::Kind::RateLimited);
    EXPECT_EQ(limited.error().text(), "全国公共资源交易平台返回「您的访问过于频繁」，本轮已停止，下次手动抓取时再试（" +
                                          site.url("/limited") + "）");

    // 4194304 bytes still arrive whole; the next check sends one byte more and expects the
    // refusal.
    EXPECT_EQ(fetch_get_text(*client, "x", site.url("/exact"), "r", cancel)->size(), kMaxPageBytes);
    const auto big = fetch_get_text(*client, "x", site.url("/big"), "r", cancel);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "抓取x失败：" + site.url("/big") + " 响应超过 4194304 字节安全上限");

    // Nothing is expected to listen on port 1. The reason after the URL comes from the HTTP layer,
    // so only the prefix is compared.
    const auto refused = fetch_get_text(*client, "x", "http://127.0.0.1:1/none", "r", cancel);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("抓取x失败：http://127.0.0.1:1/none：")) << refused.error().text();
}

TEST(SourceFetch, PostsCarryTheirBodiesAndHeaders) {
    FakeSite site;
    auto client = build_source_http_client("x");
    ASSERT_TRUE(client);
    const auto& cancel = core::CancelToken::never();
    ASSERT_TRUE(fetch_post_form_text(*client, "x", site.url("/echo"), "https://ref.test/",
                                     {{"FINDTXT", "法律"}, {"DEAL_TIME", "05"}, {"PAGENUMBER", "2"}}, cancel));
    {
        // The inner scope frees the lock before the next POST. The /echo handler takes the same
        // mutex, so holding it across that call would stall the request until it timed out.
        std::lock_guard lock(site.mu_);
        // The pairs keep their given order, and the two Chinese characters turn into six escaped
        // UTF-8 bytes.
        EXPECT_EQ(site.last_body_, "FINDTXT=%E6%B3%95%E5%BE%8B&DEAL_TIME=05&PAGENUMBER=2");
        EXPECT_EQ(site.last_type_, "application/x-www-form-urlencoded");
        EXPECT_EQ(site.last_referer_, "https://ref.test/");
        EXPECT_TRUE(site.last_agent_.starts_with("Mozilla/5.0 (Macintosh;")) << site.last_agent_;
    }
    ASSERT_TRUE(fetch_post_json_text(*client, "x", site.url("/echo"), "r", "application/json;charset=UTF-8",
                                     Json{{"pageNum", 1}, {"title", "律师"}}, cancel));
    // Can be held to the end of the test because no further request follows; it is released before
    // `site` is destroyed, being declared later.
    std::lock_guard lock(site.mu_);
    EXPECT_EQ(site.last_body_, R"({"pageNum":1,"title":"律师"})");
    EXPECT_EQ(site.last_type_, "application/json;charset=UTF-8");
}

// The sources' client connects over IPv4 only: a site listening on the IPv6
// loopback alone is never reached (no connection is tried).
TEST(SourceFetch, TheSourceClientNeverConnectsOverIpv6) {
    FakeSite site("::1");
    // Without an IPv6 loopback there is no site to miss, and a failed fetch would prove nothing.
    if (!site.bound()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto client = build_source_http_client("全国公共资源交易平台");
    ASSERT_TRUE(client);
    const auto page = fetch_get_text(*client, "全国公共资源交易平台", site.url("/ok"), "r", core::CancelToken::never());
    ASSERT_FALSE(page.has_value());
    // The server is up and would answer /ok, so the failure has to come from the client's choice
    // of address family.
    EXPECT_EQ(page.error().kind, BidRadarError::Kind::Fetch);
    EXPECT_TRUE(page.error().text().starts_with("抓取全国公共资源交易平台失败：" + site.url("/ok") + "："))
        << page.error().text();
}

// A member a list record reads, given twice in one object, leaves the whole
// answer unread; a repeated member nobody reads does not.
TEST(SourceFetch, AListAnswerNamingARecordMemberTwiceIsUnreadable) {
    // Only used to build links from the records; no request goes out.
    constexpr const char* root = "http://127.0.0.1:9";
    using Reader = std::function<std::expected<std::size_t, BidRadarError>(std::string_view)>;
    // The readers return vectors of different record types. Reducing each to its size, with the
    // error passed through, lets them all fit the one Reader signature.
    const auto counted = [](auto result) -> std::expected<std::size_t, BidRadarError> {
        if (!result) return std::unexpected(result.error());
        return result->size();
    };
    // The two bodies form a pair: `twice` must fail, and `unlisted` shows that the repeat of a
    // member that is read was the cause.
    struct Case {
        const char* source;
        Reader read;
        const char* twice;      // a read member repeated
        const char* unlisted;   // an unread member repeated, otherwise the same answer
    };
    // The "chinatelecom top" row repeats a member of the outermost object, while the other rows
    // repeat one inside a list record, so both depths are covered.
    const Case cases[] = {
        {"chinatelecom", [&](std::string_view b) { return counted(read_chinatelecom_list(b, root)); },
         R"({"code":200,"data":{"pageInfo":{"list":[{"docTitle":"甲","docTitle":"乙","id":"7"}]}}})",
         R"({"code":200,"data":{"pageInfo":{"list":[{"docTitle":"甲","note":1,"note":2,"id":"7"}]}}})"},
        {"chinatelecom top", [&](std::string_view b) { return counted(read_chinatelecom_list(b, root)); },
         R"({"code":200,"code":429,"data":{"pageInfo":{"list":[]}}})",
         R"({"code":200,"x":1,"x":2,"data":{"pageInfo":{"list":[]}}})"},
        {"zcy", [&](std::string_view b) { return counted(read_zcy_list(b)); },
         R"({"hits":{"hits":[{"_source":{"title":"a","title":"b","articleId":1}}]}})",
         R"({"hits":{"hits":[{"_source":{"title":"a","x":1,"x":2,"articleId":1}}]}})"},
        {"ggzy", [&](std::string_view b) { return counted(parse_ggzy_list_response(b, root)); },
         R"({"code":200,"data":{"records":[{"title":"a","title":"b","id":"1","informationTypeText":"交易公告"}]}})",
         R"({"code":200,"data":{"records":[{"title":"a","x":"1","x":"2","id":"1","informationTypeText":"交易公告"}]}})"},
        {"cebpub", [&](std::string_view b) { return counted(parse_cebpub_list_response(b)); },
         R"({"success":true,"object":{"returnlist":[{"businessId":"1","businessId":"2"}]}})",
         R"({"success":true,"object":{"returnlist":[{"businessId":"1","x":1,"x":2}]}})"},
        {"gdggzy", [&](std::string_view b) { return counted(parse_gdggzy_list_response(b)); },
         R"({"errcode":0,"data":{"pageData":[{"noticeTitle":"a","noticeTitle":"b"}]}})",
         R"({"errcode":0,"data":{"pageData":[{"noticeTitle":"a","x":1,"x":2}]}})"},
        {"sinopec", [&](std::string_view b) { return counted(parse_sinopec_list_response(b)); },
         R"({"status":200,"result":{"result":[{"title":"a","type":1,"type":2}]}})",
         R"({"status":200,"result":{"result":[{"title":"a","x":1,"x":2}]}})"},
        {"jsggzy", [&](std::string_view b) { return counted(parse_jsggzy_list_response(b)); },
         R"({"result":{"records":[{"title":"a","infodatepx":"2025-01-01","infodatepx":"2025-01-02"}]}})",
         R"({"result":{"records":[{"title":"a","x":1,"x":2}]}})"},
    };
    for (const auto& c : cases) {
        const auto twice = c.read(c.twice);
        // The source is streamed into each check, since the loop would otherwise not show which
        // row failed. A failed ASSERT also ends the test, leaving later rows unchecked.
        ASSERT_FALSE(twice.has_value()) << c.source;
        EXPECT_EQ(twice.error().kind, BidRadarError::Kind::Parse) << c.source;
        // A parse error alone could have another cause, so the message must name the duplicate.
        EXPECT_NE(twice.error().text().find("duplicate field"), std::string::npos) << c.source << twice.error().text();
        const auto unlisted = c.read(c.unlisted);
        ASSERT_TRUE(unlisted.has_value()) << c.source << unlisted.error().text();
        // The "chinatelecom top" answer has an empty list and gives 0; the others hold one record.
        // The name is wrapped in a string_view because comparing two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(*unlisted, std::string_view(c.source) == "chinatelecom top" ? 0u : 1u) << c.source;
    }
}

}  // namespace
}  // namespace qm::bid_radar
