// Capture previews end to end against a loopback site that the test's own
// resolver names (a public-looking name mapped to 127.0.0.1, let through the
// resolved-address check only here): the WeChat page, refusal pages, the
// redirect and size limits, refused addresses, the input checks in their
// order; then the parser's, the planner's and the store's own rules.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/capture_preview.h"
#include "law/local_kb/local_kb_test_support.h"
#include "loopback_http_server.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The failure sentence of a fetch, or "<page>".
std::string failure_of(const std::expected<std::string, std::string>& r) { return r ? std::string("<page>") : r.error(); }

// Yields n characters but about twice as many bytes, since the Chinese character takes three bytes
// in UTF-8 and "a" takes one: chars(199) is 399 bytes. A limit that counted bytes by mistake would
// fail the tests built on it.
std::string chars(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? "约" : "a";
    return s;
}

// Offers three competing titles (title tag, og:title, msg_title), of which the tests expect
// msg_title. The body goes in unescaped, so markup passed to it acts as markup. The footer follows
// the closing div and must not turn up in the article text.
std::string wechat_page(std::string_view body) {
    return "<html><head><title>页面标题</title><meta property=\"og:title\" content=\"OG 标题\"></head><body>"
           "<script>var msg_title = '违约金&amp;定金的适用';\nvar nickname = htmlDecode(\"法律公众号\");\n"
           "var create_time = \"1700000000\";</script>"
           "<div class=\"rich_media_content\" id=\"js_content\" style=\"visibility: hidden;\"><p>" +
           std::string(body) + "</p></div><p>页脚</p></body></html>";
}

// Fixture that runs the real command table against a loopback server. Every test gets its own
// knowledge base folder, server and resolver; preview() and code() go through the command, while
// tests of the fetcher use network_ directly. Handlers run on server threads, so the header lists
// and released_ are shared under mu_, and requests_ is atomic.
class CaptureSite : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = home_.path() / "kb";
        fs::create_directories(root_);
        testing::configure_kb_root(root_.string());
        // The br must come out as one line break in the extracted text; the 300 characters put the
        // article well over the length a fetched page needs.
        body_ = "合同解除后违约金条款继续有效。<br>" + chars(300);
        // One catch-all route picks the answer by path. It has to be registered before start(),
        // and req.path carries no query string, so "/s?sn=abc" is answered by the "/s" branch.
        site_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The inner block gives the mutex back before the branches run: "/slow" locks mu_
                // again, and a std::mutex locked twice by one thread would deadlock.
                std::lock_guard lock(mu_);
                agents_.push_back(req.get_header_value("User-Agent"));
                accepts_.push_back(req.get_header_value("Accept"));
            }
            ++requests_;
            const std::string& p = req.path;
            if (p == "/s") return res.set_content(wechat_page(body_), "text/html");
            // Holds the verification text and the deletion notice together, without a js_content
            // element. The expected code is verification_page, so this page fixes which of the two
            // wins.
            if (p == "/verify") return res.set_content("<html><body>环境异常 完成验证后即可继续访问 该内容已被发布者删除</body></html>", "text/html");
            // The notice is also far shorter than an article, so this page shows that deletion is
            // reported ahead of too_short.
            if (p == "/deleted") return res.set_content(wechat_page("该内容已被发布者删除"), "text/html");
            // With "/exact" this brackets the minimum length of a fetched article: 199 characters
            // are too short, 200 are enough.
            if (p == "/short") return res.set_content(wechat_page(chars(199)), "text/html");
            if (p == "/exact") return res.set_content(wechat_page(chars(200)), "text/html");
            // One byte over the page limit; "/cap" sends exactly the limit and must be accepted.
            if (p == "/big") return res.set_content(std::string(kWebPageMaxBytes + 1, 'a'), "text/html");
            if (p == "/cap") return res.set_content(std::string(kWebPageMaxBytes, 'a'), "text/html");
            // Two GBK characters in four bytes. None of the bytes completes a UTF-8 sequence with
            // its neighbour, so each one becomes its own replacement character.
            if (p == "/gbk") return res.set_content(std::string("\xD6\xD0\xCE\xC4"), "text/html");
            if (p == "/missing") return void(res.status = 404);
            if (p == "/slow") {
                // Held until the test has seen the client give up.
                std::unique_lock lock(mu_);
                // wait_for releases mu_ while it waits, so other handlers and the test can still
                // lock it. The predicate makes an early release count too, and the ten seconds
                // bound the wait if no release comes.
                release_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
                return res.set_content(wechat_page(body_), "text/html");
            }
            if (p == "/no-location") return void(res.status = 302);
            // A 304 is normally no redirect; the Location header is there to show that the fetcher
            // follows it all the same.
            if (p == "/not-modified") {
                res.status = 304;
                res.set_header("Location", "/s");
                return;
            }
            if (p.starts_with("/hop/")) {
                // "/hop/N" leads to N+1 redirects. From "/hop/4" the chain is 3, 2, 1, 0 and then
                // the article, five in all, which is still allowed; "/hop/5" needs six and fails.
                const int left = std::stoi(p.substr(5));
                res.status = 302;
                // The last hop answers with a relative Location: "../s" seen from "/hop/0"
                // resolves to "/s", so the fetcher must resolve against the current URL, not just
                // accept absolute targets.
                res.set_header("Location", left == 0 ? "../s?sn=abc" : "/hop/" + std::to_string(left - 1));
                return;
            }
            // The first request is answered by the site, and only the redirect target is private.
            // This checks that addresses are examined again on each hop.
            if (p == "/to-private") {
                res.status = 301;
                res.set_header("Location", "http://10.0.0.1/x");
                return;
            }
            if (p == "/to-news") {
                res.status = 302;
                res.set_header("Location", page("news.example.com", "/s"));
                return;
            }
            // A path without a branch fails loudly instead of passing for an article.
            res.status = 500;
        });
        // Must come before any use of page(), which reads the port of the running server.
        site_.start();
        auto network = std::make_shared<WebFetchNetwork>();
        network->resolve = [](const std::string& host, std::uint16_t) -> std::optional<std::vector<std::string>> {
            // No answer at all stands for a name that does not resolve.
            if (host == "nowhere.example.com") return std::nullopt;
            // A public address comes first and a private one second. The host must be refused as a
            // whole, so checking only the first address would let this case through.
            if (host == "private.example.com") return std::vector<std::string>{"93.184.216.34", "10.1.1.1"};
            // All other names lead to the loopback server, the WeChat host included, so no test
            // depends on the outside network.
            return std::vector<std::string>{"127.0.0.1"};
        };
        network->address_ok = [](std::string_view a) { return a == "127.0.0.1" || is_public_ip(a); };
        // A plain pointer for tests that call the fetcher directly. It stays usable after SetUp
        // only because state_ keeps the object alive once the local shared pointer is gone.
        network_ = network.get();
        state_.manage(network);
        register_local_kb_commands(table_);
    }

    void TearDown() override {
        {
            std::lock_guard lock(mu_);
            // Set under the mutex so that a "/slow" handler between testing the flag and going to
            // sleep cannot miss the wake-up. Without the release, such a handler could hold up the
            // shutdown until its own limit runs out.
            released_ = true;
        }
        release_.notify_all();
        site_.stop();  // before the members its handlers use go
    }

    std::string page(std::string_view host, std::string_view path) const {
        return "http://" + std::string(host) + ":" + std::to_string(site_.port()) + std::string(path);
    }
    commands::CommandAnswer preview(Json input) {
        return commands::call_command(
            table_, state_,
            commands::CommandRequest{"preview_v5_kb_capture", commands::CommandPayload::json(Json{{"input", input}}), {}});
    }
    // The failure code, or "<ok>".
    std::string code(Json input) {
        // Turns success into "<ok>", so tables can list expected failures and successes in one
        // string column.
        const auto a = preview(std::move(input));
        return a.error() ? a.error()->text() : std::string("<ok>");
    }
    std::string link_code(std::string_view url) { return code(Json{{"kind", "link"}, {"url", url}}); }

    qm::testing::TempDir home_;
    fs::path root_;
    std::string body_;
    // Declared before the mutex, the condition variable and the lists, hence destroyed after them.
    // The destructor alone would come too late to stop handlers that use those members, which is
    // why TearDown stops the server explicitly.
    qm::testing::LoopbackHttpServer<> site_;
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::condition_variable release_;
    bool released_ = false;
    std::vector<std::string> agents_, accepts_;
    const WebFetchNetwork* network_ = nullptr;
    commands::CommandTable table_;
    commands::ManagedState state_;
};

TEST_F(CaptureSite, AnOfficialAccountArticleIsPreviewedAndFoundAgainByItsDigest) {
    const std::string url = page("mp.weixin.qq.com", "/s?__biz=MzA&sn=5f2c9aXY_z&chksm=1");
    // The blanks and the tab around the link must be trimmed before it is checked and fetched.
    const auto first = preview(Json{{"kind", "link"}, {"url", "  " + url + "\t"}});
    ASSERT_TRUE(first.json()) << first.body();
    const Json& p = *first.json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    // Compares the order of the keys as well as their names, so adding, dropping or moving a field
    // of the preview record fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "title", "source_name", "author", "published_at", "content_chars",
                                              "excerpt", "in_library", "existing_relative_path", "preview_id",
                                              "planned_relative_path"}));
    // The name ends in the sn value of the link with its underscore dropped: "5f2c9aXY_z" becomes
    // "5f2c9aXYz".
    EXPECT_EQ(p["planned_relative_path"], "raw/notes/[参考文章] 违约金&定金的适用_5f2c9aXYz.md");
    EXPECT_EQ(p["code"], "ok");
    EXPECT_EQ(p["title"], "违约金&定金的适用");
    EXPECT_EQ(p["source_name"], "法律公众号");
    EXPECT_EQ(p["author"], "");
    EXPECT_EQ(p["published_at"], "1700000000");
    // The text is 15 characters, a line break and 300 more, 316 in all. The excerpt turns the
    // break into a blank and stops at 300 characters, so it ends 284 characters into the filler.
    const std::string text = "合同解除后违约金条款继续有效。\n" + chars(300);
    EXPECT_EQ(p["content_chars"], core::count_scalars(text));
    EXPECT_EQ(p["excerpt"], std::string(core::prefix_scalars("合同解除后违约金条款继续有效。 " + chars(300), 300)));
    EXPECT_EQ(p["in_library"], false);
    EXPECT_TRUE(p["existing_relative_path"].is_null());
    EXPECT_TRUE(core::is_uuid_v4(p["preview_id"].get<std::string>()) && core::is_canonical_uuid(p["preview_id"].get<std::string>()));
    {
        std::lock_guard lock(mu_);
        // One preview makes exactly one request; the lock is needed because the list is filled on
        // a server thread.
        ASSERT_EQ(agents_.size(), 1u);
        EXPECT_EQ(agents_[0], kWeChatUserAgent);
        EXPECT_EQ(accepts_[0], "text/html");
    }
    // Nothing is written by a preview.
    EXPECT_FALSE(fs::exists(root_ / "raw" / "notes"));

    // A note with the same content digest (quoted in its header), under another name.
    fs::create_directories(root_ / "raw" / "notes");
    // The temporary stream closes the file at the end of this statement, before the next preview
    // reads it. The name has neither title nor id in common with the planned one, so only the
    // digest in the header can produce the match.
    std::ofstream(root_ / "raw" / "notes" / "旧笔记.md")
        << "---\ntitle: 旧\ncontent_sha256: \"" << core::sha256_hex(text) << "\"\n---\n正文\n";
    const auto again = preview(Json{{"kind", "link"}, {"url", url}});
    ASSERT_TRUE(again.json()) << again.body();
    EXPECT_EQ((*again.json())["in_library"], true);
    EXPECT_EQ((*again.json())["existing_relative_path"], "raw/notes/旧笔记.md");
    // Once a match exists the plan points at the existing note instead of proposing a second file;
    // the preview id is still a new one.
    EXPECT_EQ((*again.json())["planned_relative_path"], "raw/notes/旧笔记.md");
    EXPECT_NE((*again.json())["preview_id"], p["preview_id"]);
}

TEST_F(CaptureSite, FetchOutcomesAndTheirCodes) {
    struct Case {
        std::string url;
        std::string code;
        // Tells a refusal made before connecting from one made after a first answer. "/to-private"
        // and the private host share the code blocked_address, but only the former may reach the
        // site.
        bool reaches_site;
    };
    const std::vector<Case> cases = {
        {page("mp.weixin.qq.com", "/verify"), "verification_page", true},
        {page("mp.weixin.qq.com", "/deleted"), "deleted", true},
        {page("mp.weixin.qq.com", "/short"), "too_short", true},
        {page("mp.weixin.qq.com", "/exact"), "<ok>", true},
        {page("news.example.com", "/hop/4"), "<ok>", true},
        {page("news.example.com", "/hop/5"), "network", true},
        {page("news.example.com", "/to-private"), "blocked_address", true},
        {page("private.example.com", "/s"), "blocked_address", false},
        {page("nowhere.example.com", "/s"), "network", false},
        {page("news.example.com", "/big"), "network", true},
        {page("news.example.com", "/missing"), "network", true},
        {"http://10.0.0.1/s", "blocked_address", false},
        {"http://[::ffff:192.168.1.1]/s", "blocked_address", false},
        {"http://printer.local/s", "blocked_address", false},
        {"http://user:pw@news.example.com/s", "blocked_address", false},
        {"ftp://news.example.com/s", "unsupported", false},
        {"   ", "unsupported", false},
        {"not a url", "unsupported", false},
    };
    for (const auto& c : cases) {
        // Reset for each case, because the counter otherwise keeps the requests of the cases
        // before it.
        requests_ = 0;
        EXPECT_EQ(link_code(c.url), c.code) << c.url;
        EXPECT_EQ(requests_ > 0, c.reaches_site) << c.url;
    }
}

TEST_F(CaptureSite, FetchMessages) {
    struct Case {
        std::string host, path;
        std::string message;
        // Most cases are plain fetch failures; only refused addresses name another code.
        std::string_view code = kFetchFailed;
    };
    const std::vector<Case> cases = {
        {"news.example.com", "/hop/5", "重定向次数过多"},
        {"news.example.com", "/to-private", "拒绝抓取本机或私网地址", kFetchAddressRefused},
        {"news.example.com", "/no-location", "重定向缺少 Location"},
        {"news.example.com", "/missing", "http 404 Not Found"},
        {"news.example.com", "/big", "网页超过 5 MB 上限"},
        {"private.example.com", "/s", "拒绝抓取解析到本机或私网地址的 URL", kFetchAddressRefused},
        {"nowhere.example.com", "/s", "域名无法解析"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + c.path);
        // Each page is fetched through both entry points, which must agree on the message; the
        // coded one also tells an address refusal from other failures.
        EXPECT_EQ(failure_of(fetch_article_html(page(c.host, c.path), *network_)), c.message);
        const auto coded = fetch_article_html_coded(page(c.host, c.path), *network_);
        ASSERT_FALSE(coded.has_value());
        EXPECT_EQ(coded.error().code, c.code);
        EXPECT_EQ(coded.error().message, c.message);
    }
    // Exactly the cap is accepted; a 304 is followed like any redirect.
    EXPECT_EQ(fetch_article_html(page("news.example.com", "/cap"), *network_).value_or("").size(), kWebPageMaxBytes);
    EXPECT_EQ(fetch_article_html(page("news.example.com", "/not-modified"), *network_).value_or(""), wechat_page(body_));
    // No transcoding: GBK bytes come back as replacement characters.
    EXPECT_EQ(fetch_article_html(page("news.example.com", "/gbk"), *network_).value_or(""), "\uFFFD\uFFFD\uFFFD\uFFFD");
    // The WeChat agent stays on every hop, also on another host.
    {
        std::lock_guard lock(mu_);
        // Drops the headers recorded so far, so that just the two hops of the next fetch are
        // compared. The lock ends with this block: held during the fetch, it would block the
        // handler.
        agents_.clear();
    }
    ASSERT_TRUE(fetch_article_html(page("mp.weixin.qq.com", "/to-news"), *network_));
    std::lock_guard lock(mu_);
    EXPECT_EQ(agents_, (std::vector<std::string>{std::string(kWeChatUserAgent), std::string(kWeChatUserAgent)}));
}

TEST_F(CaptureSite, ARequestPastItsDeadlineIsANetworkFailure) {
    // A copy, so that the short timeout does not touch the settings the command uses. 150 ms is
    // far below the ten seconds the handler may hold the answer.
    WebFetchNetwork quick = *network_;
    quick.timeout = std::chrono::milliseconds(150);
    const auto page_or = fetch_article_html_coded(page("news.example.com", "/slow"), quick);
    {
        std::lock_guard lock(mu_);
        released_ = true;
    }
    release_.notify_all();
    ASSERT_FALSE(page_or);
    EXPECT_EQ(page_or.error().code, kFetchFailed) << page_or.error().message;
}

TEST_F(CaptureSite, InputIsCheckedBeforeTheKnowledgeBaseSetting) {
    // With no folder configured, kb_not_configured means that the input passed all of its checks
    // and the command got as far as the setting. Any other code shows a check that came earlier.
    testing::configure_kb_root(std::nullopt);
    const auto paste = [](std::string title, std::string body, std::optional<std::string> url = std::nullopt) {
        Json j{{"kind", "paste"}, {"title", title}, {"body", body}};
        if (url) j["url"] = *url;
        return j;
    };
    // Mixes "law_name" with "articleNumber" on purpose: the decoder takes both spellings, as the
    // passing case with 60 excerpts shows.
    Json law = Json{{"kind", "law"}, {"law_name", "民法典"}, {"articleNumber", "第五百八十五条"}};
    const auto note = [&](std::string title, std::string question, std::size_t excerpts) {
        Json list = Json::array();
        for (std::size_t i = 0; i < excerpts; ++i) list.push_back(law);
        return Json{{"kind", "research_note"}, {"title", title}, {"question", question}, {"excerpts", list}};
    };
    struct Case {
        Json input;
        std::string code;
    };
    // Several inputs break two rules at once to fix the order, such as a blank title with an empty
    // question, which reports the title. Limits are tried on both sides: 60 excerpts pass and 61
    // fail, 2 MiB pass and one byte more fails. The explicit length 3 keeps the NUL in the body,
    // and a URL of blanks counts as none.
    const std::vector<Case> cases = {
        {paste(" ", ""), "title_required"},
        {paste("题", std::string(kCaptureBodyMaxBytes + 1, 'x')), "body_too_large"},
        {paste("题", std::string(kCaptureBodyMaxBytes, 'x')), "kb_not_configured"},
        {paste("题", std::string("a\0b", 3)), "binary_body"},
        {paste("题", "正文", "ftp://a.example.com/x"), "unsupported"},
        {paste("题", "正文", "  "), "kb_not_configured"},
        {note(" ", " ", 0), "title_required"},
        {note("题", "", 0), "question_required"},
        {note("题", "问", 61), "too_many_excerpts"},
        {note("题", "问", 60), "kb_not_configured"},
        {Json{{"kind", "research_note"}, {"title", "题"}, {"question", "问"},
              {"excerpts", Json::array({Json{{"kind", "law"}, {"law_name", " "}, {"article_number", "1"}}})}},
         "excerpt_invalid"},
        {Json{{"kind", "link"}, {"url", "http://127.0.0.1/a"}}, "blocked_address"},
        {Json{{"kind", "link"}, {"url", "https://news.example.com/a"}}, "kb_not_configured"},
    };
    // The dump is cut to 200 bytes because some inputs carry a body of 2 MiB.
    for (const auto& c : cases) EXPECT_EQ(code(c.input), c.code) << c.input.dump().substr(0, 200);
    // Even the acceptable link was not fetched: the missing setting stops the command before any
    // network use.
    EXPECT_EQ(requests_.load(), 0);
    // A malformed input is the shell's refusal, not a code.
    EXPECT_EQ(code(Json{{"kind", "link"}}),
              "invalid args `input` for command `preview_v5_kb_capture`: missing field `url`");
    EXPECT_EQ(code(Json{{"kind", "video"}}).find("unknown variant `video`") != std::string::npos, true);
}

TEST_F(CaptureSite, PastesAndResearchNotes) {
    // Five characters are enough for a paste; the 200-character minimum of fetched pages does not
    // apply. The count of 5 also shows that blanks and line breaks around the body are removed
    // first.
    const auto a = preview(Json{{"kind", "paste"}, {"title", " 短文 "}, {"body", "  五个字啊。\n\n"},
                                {"author", " 张三 "}, {"source_name", "某报"}, {"url", " https://a.example.com/p/xyz "}});
    ASSERT_TRUE(a.json()) << a.body();
    EXPECT_EQ((*a.json())["title"], "短文");
    EXPECT_EQ((*a.json())["author"], "张三");
    EXPECT_EQ((*a.json())["source_name"], "某报");
    EXPECT_EQ((*a.json())["content_chars"], 5);
    // Only white space is left empty by the normalisation, and for a paste that is what too_short
    // means.
    EXPECT_EQ(code(Json{{"kind", "paste"}, {"title", "空"}, {"body", "\n  \n"}}), "too_short");

    const auto n = preview(Json{{"kind", "research_note"}, {"title", "定金罚则"}, {"question", " 能否并用？ "},
                                {"answer", "不能并用"},
                                {"excerpts", Json::array({Json{{"kind", "case"}, {"title", "某案"}, {"caseNumber", "(2023)京01民终1号"}}})}});
    ASSERT_TRUE(n.json()) << n.body();
    EXPECT_EQ((*n.json())["source_name"], "研究笔记");
    EXPECT_EQ((*n.json())["excerpt"], "## 问题 能否并用？ ## 答复 不能并用 ## 摘录 1. **案例** 某案（(2023)京01民终1号）");
    // The date comes from the running clock, so only the length of a YYYY-MM-DD text can be
    // checked.
    EXPECT_EQ((*n.json())["published_at"].get<std::string>().size(), 10u);
}

TEST_F(CaptureSite, ANotesFolderThatIsALinkIsRefused) {
    fs::create_directories(root_ / "raw");
    fs::create_directories(home_.path() / "elsewhere");
    // The link target exists and is a real folder, so the refusal is due to the link itself and
    // not to a missing path. It applies to previews too, although they write nothing.
    fs::create_directory_symlink(home_.path() / "elsewhere", root_ / "raw" / "notes");
    EXPECT_EQ(code(Json{{"kind", "paste"}, {"title", "题"}, {"body", "正文"}}), "kb_path_unsafe");
}

// ---------------------------------------------------------------- the rules

TEST(CaptureAddressRules, CheckFetchUrl) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"http://LOCALHOST:8080/a", "拒绝抓取本机或内部地址"},
        {"http://nas.local/a", "拒绝抓取本机或内部地址"},
        {"http://metadata.google.internal/a", "拒绝抓取本机或内部地址"},
        {"http://local/a", std::nullopt},
        {"http://localhost.example.com/a", std::nullopt},
        {"http://[::1]/a", "拒绝抓取本机或私网地址"},
        {"http://127.0.0.2/a", "拒绝抓取本机或私网地址"},
        {"http://10.1.2.3/a", "拒绝抓取本机或私网地址"},
        {"http://172.31.0.1/a", "拒绝抓取本机或私网地址"},
        {"http://100.100.100.100/a", "拒绝抓取本机或私网地址"},
        {"http://169.254.169.254/a", "拒绝抓取本机或私网地址"},
        {"http://[::ffff:192.168.1.1]/a", "拒绝抓取本机或私网地址"},
        {"http://0x7f.1/a", "拒绝抓取本机或私网地址"},
        {"http://172.32.0.1/a", std::nullopt},
        {"http://100.128.0.1/a", std::nullopt},
        {"ftp://a.example.com/x", "url 必须是 http(s)"},
        {"http://user@a.example.com/x", "url 不得带用户名密码"},
        {"http://:pw@a.example.com/x", "url 不得带用户名密码"},
        {"http://@a.example.com/x", std::nullopt},
        {"a.example.com/x", "url 无法解析"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(check_fetch_url(url), expected) << url;
}

TEST(CaptureAddressRules, PublicAddresses) {
    for (const char* refused : {"0.0.0.0", "255.255.255.255", "192.0.2.7", "198.51.100.1", "203.0.113.9",
                                "224.0.0.1", "240.0.0.1", "::", "::1", "fc00::1", "fd12::1", "fe80::1", "ff02::1",
                                "::ffff:10.0.0.1", "192.168.0.1"}) {
        EXPECT_FALSE(is_public_ip(refused)) << refused;
    }
    for (const char* allowed : {"0.1.2.3", "192.0.0.8", "198.18.0.1", "93.184.216.34", "fec0::1", "2001:db8::1", "::2",
                                "2408:8000::1"}) {
        EXPECT_TRUE(is_public_ip(allowed)) << allowed;
    }
}

TEST(ArticlePage, ParsingRules) {
    // The ampersand is decoded before the other names, so "&amp;lt;" ends as "<" in one call.
    // Numeric references other than the one for the apostrophe stay as they are.
    EXPECT_EQ(decode_html_entities("&amp;lt;&quot;&#39;&nbsp;&#20013;"), "<\"' &#20013;");
    // Style and script contents vanish, and runs of line breaks shrink to one. An inline tag
    // leaves no gap: "a<b c>d" becomes "ad".
    EXPECT_EQ(html_to_text("<style>p{}</style><p>一 <i>二</i></p>\r\n\r\n<script>x</script>三<br>四 a<b c>d"),
              "一 二\n三\n四 ad");
    EXPECT_EQ(inner_html_of_tag("<articles>x</article>", "article"), std::optional<std::string>("x"));
    // A blank value does not end the search; the next assignment to the same name is used.
    EXPECT_EQ(js_quoted_value("var msg_title = ' ';msg_title=\"真&amp;题\"", "msg_title"),
              std::optional<std::string>("真&题"));
    // The name must stand alone: "user_nickname" is passed over, and in the next check a Chinese
    // character directly before the name rules out the match as well.
    EXPECT_EQ(js_html_decode_value("user_nickname = htmlDecode(\"甲\"); nickname = htmlDecode('乙')", "nickname"),
              std::optional<std::string>("乙"));
    EXPECT_EQ(js_html_decode_value("中nickname = htmlDecode(\"甲\")", "nickname"), std::nullopt);
    EXPECT_TRUE(looks_like_identifier("gh-1a2b"));
    EXPECT_TRUE(looks_like_identifier("data-x"));
    EXPECT_FALSE(looks_like_identifier("gh_1a2b"));
    EXPECT_FALSE(looks_like_identifier("法律号"));
    // An empty sn is skipped in favour of the next one, and the percent escape is kept undecoded.
    EXPECT_EQ(article_canonical_id("https://mp.weixin.qq.com/s?__biz=a&sn=&sn=Ab%2F9&x=1"), "Ab%2F9");
    EXPECT_EQ(article_canonical_id("https://mp.weixin.qq.com/s/ssXyZ"), "XyZ");
    EXPECT_EQ(article_canonical_id("https://mp.weixin.qq.com/s"), "");

    // An internal handle is passed over for the js_name element.
    const std::string body = "<p>" + chars(250) + "</p>";
    const auto handle = parse_article_page(
        "https://a.example.com/x", "<script>nickname = htmlDecode(\"gh-abc\")</script><strong id=\"js_name\"> 甲号 </strong>"
                                   "<main>" + body + "</main><title> 标 </title>");
    EXPECT_EQ(handle.account_name, "甲号");
    EXPECT_EQ(handle.title, "标");
    EXPECT_EQ(handle.source_kind, CaptureSourceKind::web_fetch);
    // A nested div cuts the body at its first close.
    const auto nested = parse_article_page("https://mp.weixin.qq.com/s/x",
                                           "<div id=\"js_content\"><div>前</div>" + chars(300) + "</div>");
    // The body ends at the inner closing div, leaving a single character, well under the minimum.
    // The text stays empty on this failure rather than holding the fragment.
    EXPECT_EQ(nested.status, CaptureStatus::too_short);
    EXPECT_EQ(nested.source_kind, CaptureSourceKind::wechat_mp);
    EXPECT_TRUE(nested.text.empty());
    // js_content beside the verification text is an article; the blocked notice wins anywhere.
    EXPECT_EQ(parse_article_page("x", "<div id='js_content'>" + chars(250) + "</div>环境异常").status, CaptureStatus::ok);
    EXPECT_EQ(parse_article_page("x", "<div id='js_content'>" + chars(250) + "</div>此内容因违规无法查看").status,
              CaptureStatus::deleted);
    EXPECT_EQ(parse_article_page("x", "<article>" + chars(250) + "</article>").title, "未命名文章");
}

TEST(CapturePlanning, NoteNames) {
    qm::testing::TempDir dir;
    WebArticleCapture c;
    c.text = "正文";
    struct Case {
        std::string title, canonical_id;
        CaptureSourceKind kind;
        std::string name;
    };
    // Traced: in "A/B: C?" the slash and colon become "-" and the final mark disappears, giving
    // "A-B- C". An id keeps only ASCII letters and digits, at most 16 of them, and falls back to
    // "article" when none remain. Research notes get their own prefix.
    const std::vector<Case> cases = {
        {"A/B: C?", "5f2c-9aXY_z", CaptureSourceKind::wechat_mp, "[参考文章] A-B- C_5f2c9aXYz.md"},
        {"...", "汉字", CaptureSourceKind::pasted, "[参考文章] _article.md"},
        {"  定金\t罚则  ", "0123456789abcdefXYZ", CaptureSourceKind::research_note, "[研究笔记] 定金 罚则_0123456789abcdef.md"},
    };
    for (const auto& k : cases) {
        c.title = k.title;
        c.canonical_id = k.canonical_id;
        c.source_kind = k.kind;
        const auto plan = plan_kb_note_file(dir.path() / "notes", c);
        ASSERT_TRUE(plan);
        // The "raw/notes/" part is fixed, not derived from the folder passed in, which here is
        // just "notes" and does not exist yet.
        EXPECT_EQ(plan->relative_path, "raw/notes/" + k.name);
        EXPECT_FALSE(plan->in_library);
        EXPECT_EQ(plan->content_chars, 2u);
    }
    // The same planned file is in the library without any hash comparison.
    fs::create_directories(dir.path() / "notes");
    // After the loop c still holds the values of the last case, so this file has exactly the name
    // the next plan arrives at. It has no header, hence no digest that could match.
    std::ofstream(dir.path() / "notes" / cases[2].name) << "旧";
    const auto same = plan_kb_note_file(dir.path() / "notes", c);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->in_library);
    // A blank line before the header and a carriage return at the line end are tolerated; blanks
    // inside the quotes belong to the value. The next two checks show that an empty value gives
    // way to a later one, and that the header must open the note.
    EXPECT_EQ(note_header_value("\n---\na: 1\nkey: ' v '\r\n---\n", "key"), std::optional<std::string>(" v "));
    EXPECT_EQ(note_header_value("---\nkey: \"\"\nkey: 2\n---", "key"), std::optional<std::string>("2"));
    EXPECT_EQ(note_header_value("x\n---\nkey: 1\n---", "key"), std::nullopt);
}

TEST(CapturePreviewStore, ExpiryCapacityAndTakingOnce) {
    core::ManualClock clock;
    const auto record = [&](std::string id, std::uint64_t size = 1) {
        StagedCapture r;
        r.preview_id = std::move(id);
        r.staged_at = clock.steady_now();
        r.size = size;
        return r;
    };
    // Held for the whole test, as the store functions demand it. Nothing called below may lock the
    // store itself, since this thread already owns the mutex.
    auto guard = lock_capture_preview_store();
    // The store is shared by the whole process, so previews staged by other tests may still be in
    // it.
    capture_preview_store(guard).records.clear();
    store_capture_preview(guard, record("fresh"), clock.steady_now());
    store_capture_preview(guard, record("old"), clock.steady_now());
    clock.advance(std::chrono::seconds(599));
    // At 599 seconds a record is still fresh; one second later "old" reaches the 600-second
    // lifetime and counts as expired, so the age must stay below the limit.
    EXPECT_TRUE(take_capture_preview(guard, "fresh", clock.steady_now()));
    EXPECT_EQ(take_capture_preview(guard, "fresh", clock.steady_now()).error(), TakeCaptureFailure::not_found);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(take_capture_preview(guard, "old", clock.steady_now()).error(), TakeCaptureFailure::expired);
    // The expired record is gone as well, so asking for it once more would give not_found.
    EXPECT_TRUE(capture_preview_store(guard).records.empty());

    // Nine records for eight places: staging r8 pushes out r0, and r1 becomes the oldest.
    for (int i = 0; i < 9; ++i) store_capture_preview(guard, record("r" + std::to_string(i)), clock.steady_now());
    ASSERT_EQ(capture_preview_store(guard).records.size(), kCapturePreviewMaxRecords);
    EXPECT_EQ(capture_preview_store(guard).records.front().preview_id, "r1");
    // This record alone fills the byte limit exactly. The eight older ones, one byte each, would
    // exceed it and are all dropped, while the new one is kept.
    store_capture_preview(guard, record("huge", kCapturePreviewMaxBytes), clock.steady_now());
    ASSERT_EQ(capture_preview_store(guard).records.size(), 1u);
    EXPECT_EQ(capture_preview_store(guard).records.front().preview_id, "huge");
    // A record older than the lifetime goes at the next staging.
    clock.advance(std::chrono::seconds(600));
    store_capture_preview(guard, record("next"), clock.steady_now());
    ASSERT_EQ(capture_preview_store(guard).records.size(), 1u);
    capture_preview_store(guard).records.clear();
}

TEST(ResearchNotes, BodyAndIdentity) {
    ResearchNoteInput in;
    in.title = " 题 ";
    in.question = "问";
    // New excerpts start as law excerpts, which is why the first one sets no kind.
    in.excerpts.resize(3);
    in.excerpts[0].law_name = " 民法典 ";
    in.excerpts[0].article_number = "第五百八十五条";
    in.excerpts[1].kind = ResearchNoteExcerptInput::Kind::kb;
    // Backslashes become "/" in the note, and as no title is given the file name without its
    // extension, "定金", serves as one.
    in.excerpts[1].relative_path = "wiki\\合同\\定金.md";
    in.excerpts[2].kind = ResearchNoteExcerptInput::Kind::law;
    in.excerpts[2].law_name = "公司法";
    in.excerpts[2].article_number = "第三条";
    in.excerpts[2].effective_date = " 2024-07-01 ";
    ResearchNote note = build_research_note(in, "2026-12-30T10:00:00+08:00");
    // Set by hand instead of through fill_research_note_law_bodies, so the result does not depend
    // on a law source. The line break inside must collapse to a blank, or the second line would
    // fall out of the quotation.
    note.excerpts[2].body = "公司是 企业法人，\n有独立的法人财产。";
    const auto a = research_note_article(note);
    EXPECT_EQ(a.text,
              "## 问题\n\n问\n\n## 摘录\n\n"
              "1. **法条**《民法典》第五百八十五条（施行日 未标注施行日）（待核：本机法条库未取到）\n\n"
              "2. **知识库** `wiki/合同/定金.md` 定金\n\n"
              "3. **法条**《公司法》第三条（施行日 2024-07-01）\n\n   > 公司是 企业法人， 有独立的法人财产。\n\n");
    EXPECT_EQ(a.publish_time, "2026-12-30");
    EXPECT_EQ(a.content_sha256, core::sha256_hex(a.text));
    // Law texts are not part of the identity.
    note.excerpts[2].body.reset();
    EXPECT_EQ(research_note_article(note).canonical_id, a.canonical_id);
    // The id is the first 16 hex digits of a digest over title, question and one line per excerpt,
    // trimmed values joined by "|". Empty fields keep their place: the first law line ends in "||"
    // for its missing suffix and date.
    EXPECT_EQ(a.canonical_id, core::sha256_hex("题\n问\nlaw|民法典|第五百八十五条||\nkb|wiki/合同/定金.md|定金\n"
                                               "law|公司法|第三条||2024-07-01")
                                  .substr(0, 16));
}

}  // namespace
}  // namespace qm::local_kb
