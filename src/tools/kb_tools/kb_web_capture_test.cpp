/*
 * Tests the filing of web articles from the URL down to the note on disk, with no outside network.
 * The fixture serves pages from a loopback server and replaces name lookup and the address check,
 * so one request passes through URL checks, redirects, page parsing and filing. A request counter
 * shows whether a refusal came before or after the server was contacted. Two further tests need no
 * server: one feeds HTML directly to the page parser, the other checks how a tool is installed
 * into a set.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_tools/catalog.h"
#include "tools/kb_tools/kb_edit_tools.h"
#include "tools/kb_tools/kb_web_capture.h"
#include "tools/kb_tools/legal_skill_reader.h"
#include "agent/web_research/web_research.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/article_page.h"
#include "foundation/db/db_test_support.h"
#include "loopback_http_server.h"

namespace qm::kb_tools {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Builds a page with things the parser must tell apart: a site title beside the article title,
// markup inside a script, and an escaped ampersand in the second paragraph.
std::string article_html(std::string_view title, size_t body_chars) {
    // The sentence has 15 characters and is added whole, so a request for 400 gives 27 copies or
    // 405 characters, and a request for 20 gives 30.
    std::string body;
    while (core::count_scalars(body) < body_chars) body += "合同解除后违约金条款继续有效。";
    return "<html><head><title>站点标题</title><meta property=\"og:title\" content=\"" + std::string(title) +
           "\"><meta name=\"author\" content=\"李律师\"></head><body><script>var x = '<p>脚本</p>';</script>"
           "<article><h1>" +
           std::string(title) + "</h1><p>" + body + "</p><p>第二段&amp;结尾</p></article></body></html>";
}

// Pages of a loopback site reached under public-looking names: the test's
// resolver maps them to 127.0.0.1, which only this test's address check
// lets through.
class KbWebCapture : public ::testing::Test {
protected:
    // Sets up the routes before the server starts, and fills the network hooks in env_ before the
    // tool is built from it.
    void SetUp() override {
        root_ = dir_.path() / "kb";
        fs::create_directories(root_);
        // One pattern catches every GET path, so the counter also includes each redirect step and
        // paths that have no page.
        site_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            const std::string& p = req.path;
            if (p == "/article") return res.set_content(article_html("违约金的调整", 400), "text/html");
            if (p == "/short") return res.set_content(article_html("短", 20), "text/html");
            if (p == "/verify") return res.set_content("<html><body>环境异常，请完成验证</body></html>", "text/html");
            if (p == "/deleted") return res.set_content("<div id=\"js_content\">该内容已被发布者删除</div>", "text/html");
            if (p == "/missing") {
                res.status = 404;
                return;
            }
            // One byte more than 5 MiB (5,242,880).
            if (p == "/big") return res.set_content(std::string(5'242'881, 'a'), "text/html");
            if (p == "/no-location") {
                res.status = 302;
                return;
            }
            // The number is how many further hops follow before the article: /hop/0 leads straight
            // to it. /hop/4 therefore takes five redirects and /hop/5 takes six.
            if (p.starts_with("/hop/")) {
                const int left = std::stoi(p.substr(5));
                res.status = 302;
                res.set_header("Location", left == 0 ? "/article" : "/hop/" + std::to_string(left - 1));
                return;
            }
            // The target is a literal private address, so the refusal has to come from checking
            // the redirect target again, not just the first URL.
            if (p == "/to-private") {
                res.status = 301;
                res.set_header("Location", "http://10.0.0.8/x");
                return;
            }
            // Here the target's name looks public and the address behind it is private, so it must
            // be resolved again after the redirect.
            if (p == "/to-intranet") {
                res.status = 301;
                res.set_header("Location", "http://intranet.example.com:" + std::to_string(port()) + "/article");
                return;
            }
            res.status = 500;
        });
        site_.start();
        env_ = KbToolEnv{true, root_, &clock_};
        // Gives each kind of lookup its own name: nullopt is a failed lookup, an empty list is a
        // name without addresses, and the intranet name mixes a public address with a private one.
        // Other names lead to the loopback server.
        env_.network.resolve = [](const std::string& host, uint16_t) -> std::optional<std::vector<std::string>> {
            if (host == "nowhere.example.com") return std::nullopt;
            if (host == "empty.example.com") return std::vector<std::string>{};
            if (host == "intranet.example.com") return std::vector<std::string>{"93.184.216.34", "10.1.1.1"};
            return std::vector<std::string>{"127.0.0.1"};
        };
        env_.network.address_ok = [](std::string_view a) { return a == "127.0.0.1" || local_kb::is_public_ip(a); };
        tool_ = save_local_kb_material_tool(env_);
    }
    // Reads the port after the last colon of the server's URL; stoi stops at the first character
    // that is not a digit.
    uint16_t port() const {
        const std::string url = site_.url();
        return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }
    std::string page(std::string_view host, std::string_view path) {
        return "http://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
    }
    // Calls the tool directly, without the dispatcher, and turns either outcome into one string,
    // so that tests can compare results and errors alike.
    std::string run(Json args) {
        auto out = tool_->call(args, {});
        return out ? out->content : "ERR " + out.error().text();
    }

    testing::TempDir dir_;
    core::ManualClock clock_;
    fs::path root_;
    qm::testing::LoopbackHttpServer<> site_;
    // Atomic because the server's threads increase it while the test thread reads and resets it.
    std::atomic<int> requests_{0};
    KbToolEnv env_;
    std::unique_ptr<host_tools::HostTool> tool_;
};

// The full error for a failed fetch: the reason varies and the advice to paste the text stays the
// same. URLs refused before any fetch get a parameter error instead.
std::string fetch_failure(std::string_view reason) {
    return "ERR 内部错误:抓取失败：" + std::string(reason) +
           "。请改用粘贴全文入库：调用本工具时传 material_type=article、title、content_md（可附 source=原链接），"
           "不要对同一 URL 死循环重试。";
}

TEST_F(KbWebCapture, ArticlesAreFiledOnceAsReferenceOpinions) {
    const std::string url = page("news.example.com", "/article");
    // The spaces around the URL must be trimmed, and content_md must have no effect when a URL is
    // given; the note is searched for it below.
    const std::string first = run(Json{{"url", "  " + url + " "}, {"content_md", "ignored"}});
    ASSERT_TRUE(first.starts_with("✅ 已入库参考观点：raw/notes/[参考文章] 违约金的调整")) << first;
    EXPECT_NE(first.find("\n标题：违约金的调整\n字数："), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with("\n去重：false\n状态：wiki_status=pending_review。不得当作现行法规或生效裁判。"));
    // The note's path runs from "raw/" to the end of the first line. substr takes a length, hence
    // the subtraction.
    const std::string relative = first.substr(first.find("raw/"), first.find("\n") - first.find("raw/"));
    const std::string note = core::read_file(root_ / relative).value_or("");
    EXPECT_NE(note.find("合同解除后违约金条款继续有效。"), std::string::npos);
    // The entity in the page must arrive in the note as a plain ampersand.
    EXPECT_NE(note.find("第二段&结尾"), std::string::npos);
    EXPECT_EQ(note.find("脚本"), std::string::npos);
    EXPECT_EQ(note.find("ignored"), std::string::npos);
    // The same article through a chain of five redirects is the same note.
    const std::string again = run(Json{{"url", page("news.example.com", "/hop/4")}});
    // The URL differs from the first one, so the match must come from the article's content.
    EXPECT_NE(again.find("\n去重：true\n"), std::string::npos) << again;
}

TEST_F(KbWebCapture, RefusalsAndStops) {
    struct Case {
        std::string url;
        std::string text;
        bool reaches_site;
    };
    // The first five rows fail on the URL text itself. Loopback stays forbidden as a literal
    // address there even though address_ok accepts it. The rows with lookup failures stop before a
    // connection, and the intranet row shows that one private address among several is enough to
    // refuse. The rest reach the server and fail on a redirect, a status, the size or the page's
    // content.
    const std::vector<Case> cases = {
        {"http://user:pw@news.example.com/a", "ERR 参数错误:url 不得带用户名密码", false},
        {"ftp://news.example.com/a", "ERR 参数错误:url 必须是 http(s)", false},
        {"not a url", "ERR 参数错误:url 无法解析", false},
        {"http://printer.local/a", "ERR 参数错误:拒绝抓取本机或内部地址", false},
        {"http://127.0.0.1:80/a", "ERR 参数错误:拒绝抓取本机或私网地址", false},
        {page("nowhere.example.com", "/article"), fetch_failure("域名无法解析"), false},
        {page("empty.example.com", "/article"), fetch_failure("域名没有可用解析结果"), false},
        {page("intranet.example.com", "/article"), fetch_failure("拒绝抓取解析到本机或私网地址的 URL"), false},
        {page("news.example.com", "/hop/5"), fetch_failure("重定向次数过多"), true},
        {page("news.example.com", "/to-private"), fetch_failure("拒绝抓取本机或私网地址"), true},
        {page("news.example.com", "/to-intranet"), fetch_failure("拒绝抓取解析到本机或私网地址的 URL"), true},
        {page("news.example.com", "/no-location"), fetch_failure("重定向缺少 Location"), true},
        {page("news.example.com", "/missing"), fetch_failure("http 404 Not Found"), true},
        {page("news.example.com", "/big"), fetch_failure("网页超过 5 MB 上限"), true},
        {page("mp.weixin.qq.com", "/verify"),
         "ERR 内部错误:抓取结果=验证页/环境异常（微信常见）。请停止重试 URL：请用户粘贴全文后，用 material_type=article + "
         "title + content_md + source=该链接 入库。",
         true},
        {page("mp.weixin.qq.com", "/deleted"),
         "ERR 内部错误:抓取结果=文章已删除或不可见。请停止重试 URL；若用户仍有备份，请粘贴全文用 material_type=article 入库。",
         true},
        {page("news.example.com", "/short"),
         "ERR 内部错误:抓取结果=正文过短或页面异常。请停止对同一链接死循环；请用户粘贴全文，或换可公开访问的链接后再试。", true},
    };
    for (const auto& c : cases) {
        // The server is shared by all rows, so the counter starts again for each one.
        requests_ = 0;
        EXPECT_EQ(run(Json{{"url", c.url}}), c.text) << c.url;
        EXPECT_EQ(requests_ > 0, c.reaches_site) << c.url;
    }
    // None of the failed captures may leave a note; the folder may be absent or empty.
    EXPECT_FALSE(fs::exists(root_ / "raw" / "notes") && !fs::is_empty(root_ / "raw" / "notes"));
}

TEST(KbWebArticle, Extraction) {
    using local_kb::CaptureSourceKind;
    using local_kb::CaptureStatus;
    using local_kb::parse_article_page;
    // The article element stands outside js_content and must not appear in the text. The two
    // script variables use different quote marks, and both have to be read.
    const std::string wechat =
        "<script>var msg_title = '公众号标题';var nickname = \"法律号\";</script><div id='js_content'><p>" +
        std::string(300, 'z') + "</p><div>下一段</div></div><article>别处</article>";
    auto a = parse_article_page("https://mp.weixin.qq.com/s/x", wechat);
    EXPECT_EQ(a.status, CaptureStatus::ok);
    EXPECT_EQ(a.source_kind, CaptureSourceKind::wechat_mp);
    EXPECT_EQ(a.title, "公众号标题");
    EXPECT_EQ(a.account_name, "法律号");
    // The end of the paragraph becomes a line break, so the two blocks do not run together.
    EXPECT_EQ(a.text, std::string(300, 'z') + "\n下一段");
    // A verification text beside the article body is no verification page.
    auto b = parse_article_page("https://a.cn/", "<div id=\"js_content\">" + std::string(300, 'y') + "环境异常</div>");
    EXPECT_EQ(b.status, CaptureStatus::ok);
    // Without js_content or an article element the text is taken from main, and the title from the
    // title element.
    auto c = parse_article_page("https://a.cn/", "<title>T</title><main>" + std::string(250, 'm') + "</main>");
    EXPECT_EQ(c.title, "T");
    EXPECT_EQ(c.source_kind, CaptureSourceKind::web_fetch);
    EXPECT_EQ(c.status, CaptureStatus::ok);
    // A removal notice decides the status even without any article container.
    EXPECT_EQ(parse_article_page("https://a.cn/", "<p>此内容因违规无法查看</p>").status, CaptureStatus::deleted);
}

// ---------------------------------------------------------------------------
// Installing a tool into a run's set

std::vector<std::string> names(const host_tools::ToolSet& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name());
    return out;
}

// The set starts with two copies around another tool. Installing removes both and appends the new
// one, so ask_user moves to the front.
TEST(RunToolSets, AnInstalledToolReplacesEveryToolOfItsName) {
    host_tools::ToolSet twice;
    twice.push_back(read_legal_skill_tool({}));
    twice.push_back(agent_tools::ask_user_tool());
    twice.push_back(read_legal_skill_tool({}));
    agent_tools::install_replacing(twice, read_legal_skill_tool({}));
    EXPECT_EQ(names(twice), (std::vector<std::string>{"ask_user", "read_legal_skill"}));
}

}  // namespace
}  // namespace qm::kb_tools
