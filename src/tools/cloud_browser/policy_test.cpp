// The rules that need no browser: the URL policy, the DevTools URL check,
// the rendering service's failure sorting and one-shot request body, and
// the page rules for clicks, typing and form targets.
#include <gtest/gtest.h>

#include "tools/cloud_browser/cdp.h"
#include "tools/cloud_browser/client.h"
#include "tools/cloud_browser/page.h"
#include "tools/cloud_browser/session.h"
#include "tools/cloud_browser/url_policy.h"

namespace qm::cloud_browser {
namespace {

using E = UrlPolicyError;

// Builds a resolver from a fixed name table, so the policy tests need no network. A name may
// appear more than once, and its addresses then come back together in table order. The table is
// captured by value because the returned function outlives the argument. Addresses are
// dereferenced unchecked, so each entry must be a valid literal.
HostResolver fixed(std::vector<std::pair<std::string, std::string>> names) {
    return [names](const std::string& host, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
        std::vector<IpAddress> out;
        for (const auto& [n, a] : names)
            if (n == host) out.push_back(*parse_ip_address(a));
        // A name missing from the table gives nullopt, not an empty list. The policy reports that
        // as a failed resolution, which differs from a refused host.
        if (out.empty()) return std::nullopt;
        return out;
    };
}

TEST(UrlPolicy, ShapeRefusalsAndPasses) {
    // The prefix up to the question mark is 20 characters, so this URL has 2069. That is far below
    // the total length limit, which leaves the query length as the sole reason for refusal. The
    // next string, one character shorter, must pass.
    const std::string long_query = "http://example.com/?" + std::string(2049, 'a');
    const std::string ok_query = "http://example.com/?" + std::string(2048, 'a');
    // The prefix without a query is 19 characters, so the whole URL is exactly 4097 long and has
    // no query that could trip the other limit.
    const std::string too_long = "http://example.com/" + std::string(4097 - 19, 'a');
    struct Case {
        std::string url;
        std::optional<E> error;
    } cases[] = {
        {"  https://example.com/a  ", std::nullopt},
        {"http://exa\tmple.com/", E::Malformed},
        {"http://example.com/\n", std::nullopt},  // trailing white space is trimmed first
        {"http://ex\nample.com/", E::Malformed},
        {"ftp://example.com/", E::SchemeNotAllowed},
        {"file:///etc/passwd", E::SchemeNotAllowed},
        {"http://user:pw@example.com/", E::CredentialsInUrl},
        {too_long, E::TooLong},
        {long_query, E::QueryTooLong},
        {ok_query, std::nullopt},
        {"http://LOCALHOST/", E::HostNotAllowed},
        {"http://a.localhost/", E::HostNotAllowed},
        {"http://router.localdomain/", E::HostNotAllowed},
        {"http://printer.LOCAL/", E::HostNotAllowed},
        {"http://db.internal/", E::HostNotAllowed},
        {"http://intranet/", E::HostNotAllowed},
        {"http://127.0.0.1/", E::HostNotAllowed},
        {"http://10.1.2.3/", E::HostNotAllowed},
        {"http://172.20.0.1/", E::HostNotAllowed},
        {"http://192.168.1.1/", E::HostNotAllowed},
        {"http://169.254.169.254/", E::HostNotAllowed},
        {"http://100.64.0.1/", E::HostNotAllowed},
        {"http://[::1]/", E::HostNotAllowed},
        {"http://[fe80::1]/", E::HostNotAllowed},
        {"http://[fd00::1]/", E::HostNotAllowed},
        {"http://[::ffff:10.0.0.1]/", E::HostNotAllowed},
        {"http://172.32.0.1/", std::nullopt},
        {"http://100.128.0.1/", std::nullopt},
    };
    for (const auto& c : cases) {
        // No resolver is passed, so this stage judges the text alone. Names that look public still
        // have to go through check_remote_url.
        auto r = check_url_shape(c.url);
        if (c.error) {
            // ASSERT is needed here, since error() must not be read from a result that holds a
            // value.
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), *c.error) << c.url;
        } else {
            EXPECT_TRUE(r) << c.url;
        }
    }
    // The accepted URL comes back normalised: the host is in lower case and "a/.." is folded away.
    // Later comparisons by host can rely on that form.
    EXPECT_EQ(check_url_shape("http://EXAMPLE.com/a/../b")->text(), "http://example.com/b");
}

TEST(UrlPolicy, ResolvedAddressesMustAllBePublic) {
    // mixed.example is listed twice, so it resolves to one public and one private address.
    const auto resolver = fixed({{"public.example", "93.184.216.34"},
                                 {"inner.example", "10.0.0.5"},
                                 {"mixed.example", "93.184.216.34"},
                                 {"mixed.example", "192.168.0.9"}});
    EXPECT_TRUE(check_remote_url("https://public.example/x", resolver));
    EXPECT_EQ(check_remote_url("https://inner.example/", resolver).error(), E::HostNotAllowed);
    // One private address among several is enough to refuse the host, because a later connection
    // might pick any of them.
    EXPECT_EQ(check_remote_url("https://mixed.example/", resolver).error(), E::HostNotAllowed);
    EXPECT_EQ(check_remote_url("https://nowhere.example/", resolver).error(), E::ResolutionFailed);
    // An empty list must not count as public, although a plain "all of" test over no elements
    // would say yes.
    EXPECT_FALSE(all_addresses_public({}));
}

TEST(DevtoolsUrl, OnlySecureUrlsOfTheProviderDomain) {
    // The port may be left out or be 443, and the case of the host does not matter. The
    // evilcloudflare.com row shows that the domain has to match at a label boundary: a bare suffix
    // comparison would let it through.
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"wss://browser.cloudflare.com/devtools/browser/1", true},
        {"wss://BROWSER.CloudFlare.com:443/devtools?x=1", true},
        {"wss://cloudflare.com/x", true},
        {"ws://browser.cloudflare.com/x", false},
        {"wss://browser.cloudflare.com:8443/x", false},
        {"wss://u@browser.cloudflare.com/x", false},
        {"wss://browser.cloudflare.com/x#f", false},
        {"wss://evilcloudflare.com/x", false},
        {"https://browser.cloudflare.com/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_devtools_url(c.url), c.allowed) << c.url;
    // The command text is compared byte for byte. Without a session id the sessionId key is left
    // out altogether, not written as null.
    EXPECT_EQ(cdp_command_text(1, "Target.createTarget", Json{{"url", "about:blank"}}, std::nullopt),
              R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})");
    // Empty parameters are still sent as an empty object, and the session id sits at the top level
    // beside the method, not inside params.
    EXPECT_EQ(cdp_command_text(7, "Page.enable", Json::object(), std::string("S")),
              R"({"id":7,"method":"Page.enable","params":{},"sessionId":"S"})");
}

TEST(RenderingClient, SortsFailuresByStatusAndBody) {
    using B = BrowserRenderingError;
    // The body is looked at before the status: 401 with a captcha text is a challenge and 403 with
    // a geo text is a geo block, while 403 with an empty body is an authentication failure.
    // Matching ignores case. Statuses without a kind of their own, such as 302 or 404, end as
    // ProviderRejected.
    struct Case {
        int status;
        const char* body;
        B kind;
    } cases[] = {
        {403, "Geo-Blocked", B::GeoBlocked},       {403, "blocked by geo policy", B::GeoBlocked},
        {401, "solve the Captcha", B::ChallengeRequired}, {403, "", B::AuthenticationFailed},
        {402, "", B::QuotaExhausted},              {429, "", B::RateLimited},
        {503, "", B::ServiceUnavailable},          {400, "", B::ProviderRejected},
        {404, "", B::ProviderRejected},            {302, "", B::ProviderRejected},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_rendering_failure(c.status, c.body), c.kind) << c.status << c.body;
    // An account id is exactly 32 hexadecimal digits in either case. The next lines miss by one
    // digit on each side, then have the right length with one letter outside the range.
    EXPECT_TRUE(is_cloudflare_account_id("0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(is_cloudflare_account_id(std::string(31, 'a')));
    EXPECT_FALSE(is_cloudflare_account_id(std::string(33, 'a')));
    EXPECT_FALSE(is_cloudflare_account_id(std::string(31, 'a') + "g"));
}

TEST(QuickActions, BodyOptionsAndUsageHeader) {
    // With no options the body carries the defaults checked below.
    auto plain = build_quick_action_body("https://a.b-c.example/x", QuickActionKind::Screenshot, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["gotoOptions"], (Json{{"waitUntil", "domcontentloaded"}, {"timeout", 30000}}));
    EXPECT_EQ((*plain)["actionTimeout"], 10000);
    // The key is absent when no screenshot option was given, so the service applies its own
    // settings.
    EXPECT_FALSE(plain->contains("screenshotOptions"));
    EXPECT_EQ((*plain)["allowRequestPattern"][0], "/^https?:\\/\\/a\\.b-c\\.example(?::\\d+)?(?:\\/|$)/i");
    auto load = build_quick_action_body("https://a.example/", QuickActionKind::Content,
                                        Json{{"wait_until", "load"}, {"timeout_ms", 20000}});
    EXPECT_EQ((*load)["gotoOptions"], (Json{{"waitUntil", "load"}, {"timeout", 20000}}));
    // A timeout of 5000 brings the action timeout down to 5000 as well, whereas the default
    // timeout of 30000 left it at 10000.
    EXPECT_EQ((*build_quick_action_body("https://a.example/", QuickActionKind::Content, Json{{"timeout_ms", 5000}}))
                  ["actionTimeout"],
              5000);
    // Values out of range are refused, not clamped to the nearest bound.
    for (int t : {999, 30001})
        EXPECT_EQ(build_quick_action_body("https://a.example/", QuickActionKind::Content, Json{{"timeout_ms", t}}).error(),
                  BrowserRenderingError::ProviderRejected);
    EXPECT_EQ(build_quick_action_body("https://a.example/", QuickActionKind::Content, Json{{"wait_until", "idle"}}).error(),
              BrowserRenderingError::ProviderRejected);
    EXPECT_EQ((*build_quick_action_body("https://a.example/", QuickActionKind::Screenshot, Json{{"full_page", true}}))
                  ["screenshotOptions"],
              (Json{{"fullPage", true}}));
    // Unlike the screenshot options, the PDF options are written even when the caller gives none.
    EXPECT_EQ((*build_quick_action_body("https://a.example/", QuickActionKind::Pdf, Json::object()))["pdfOptions"],
              (Json{{"landscape", false}}));
    EXPECT_EQ(parse_browser_ms_used("1234"), 1234u);
    EXPECT_EQ(parse_browser_ms_used("+1500"), 1500u);
    // The last value is 2 to the power of 64, one more than an unsigned 64-bit number holds, so
    // overflow gives no value instead of wrapping to 0. Trailing units and a minus sign are
    // refused too.
    for (const char* bad : {"-5", "12ms", "", "18446744073709551616"}) EXPECT_FALSE(parse_browser_ms_used(bad)) << bad;
    EXPECT_FALSE(parse_browser_ms_used(std::nullopt));
}

TEST(PageRules, ClickTargets) {
    // Role and name must both fit: a textbox named 搜索 is refused for its role, and a link named
    // "go" for its name. A sensitive word wins over a fitting role, as in "Download report".
    // "expand more" passes while "expand" with trailing blanks does not.
    struct Case {
        const char* role;
        const char* name;
        bool ok;
    } cases[] = {
        {"link", "下一页", true},          {"button", "SEARCH", true},        {"link", "Download report", false},
        {"button", "刷新并查询", false},   {"button", "filter & sort", false}, {"link", "expand  ", false},
        {"link", "expand more", true},     {"link", "view case details", true}, {"link", "登录", false},
        {"textbox", "搜索", false},        {"link", "附件详情", true},         {"link", "go", false},
        {"menuitem", "收起全部", true},    {"tab", "Sign in", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_click_target(c.role, c.name), c.ok) << c.role << " " << c.name;
    EXPECT_TRUE(is_sensitive_element("link", "Our design"));  // "sign" inside a word counts
}

TEST(PageRules, SearchInputs) {
    // Builds the node description with attributes as one flat array of alternating names and
    // values, the shape the DevTools DOM domain uses.
    auto node = [](const char* name, Json attributes) {
        return Json{{"node", {{"nodeName", name}, {"attributes", std::move(attributes)}}}};
    };
    // A searchbox is accepted whatever its name, but a textbox needs a name that speaks of
    // searching, so 用户名 fails. A missing type attribute is accepted while an empty one is refused.
    // Other elements are refused even with a fitting name.
    struct Case {
        const char* role;
        const char* name;
        Json description;
        bool ok;
    } cases[] = {
        {"searchbox", "关键词", node("INPUT", Json::array({"type", "search"})), true},
        {"textbox", "请输入关键词搜索", node("INPUT", Json::array({"type", "text"})), true},
        {"textbox", "用户名", node("INPUT", Json::array({"type", "text"})), false},
        {"searchbox", "x", node("INPUT", Json::array({"TYPE", "SeArCh"})), true},
        {"searchbox", "x", node("INPUT", Json::array({"type", "email"})), false},
        {"searchbox", "x", node("INPUT", Json::array({"type", ""})), false},
        {"searchbox", "x", node("input", Json::array()), true},
        {"combobox", "搜索", node("SELECT", Json::array()), false},
        {"textbox", "搜索", node("TEXTAREA", Json::array()), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_search_text_input(c.role, c.name, c.description), c.ok) << c.name;
}

TEST(PageRules, FormTargets) {
    const std::string doc = "http://site.test/list?page=2";
    // Returns a valid GET submission and lets extra overwrite single fields, so each check below
    // differs from the good case in just the fields it names.
    auto form = [&](Json extra) {
        Json v{{"tag", "BUTTON"},        {"type", "submit"},         {"documentUrl", doc},
               {"formMethod", "get"},    {"formAction", "/s?old=1#f"}, {"submitterFormMethod", nullptr},
               {"submitterFormAction", nullptr}, {"entries", Json::array({Json::array({"q", "民事 判决"}), Json::array({"t", "1"})})}};
        for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
        return v;
    };
    // The relative action is resolved against the document URL. Its old query and fragment are
    // dropped, and the entries become the new query, with a space written as a plus sign.
    EXPECT_EQ(form_submission_target(form(Json::object()), "site.test").value(),
              "http://site.test/s?q=%E6%B0%91%E4%BA%8B+%E5%88%A4%E5%86%B3&t=1");
    EXPECT_FALSE(form_submission_target(form(Json{{"formMethod", "post"}}), "site.test"));
    // The method on the submitting button beats the one on the form, after trimming and without
    // regard to case.
    EXPECT_TRUE(form_submission_target(form(Json{{"formMethod", "post"}, {"submitterFormMethod", " GET "}}), "site.test"));
    // With no entries the question mark stays, as in a browser's GET submission.
    EXPECT_EQ(form_submission_target(form(Json{{"submitterFormAction", "/other"}, {"entries", Json::array()}}), "site.test")
                  .value(),
              "http://site.test/other?");
    EXPECT_FALSE(form_submission_target(form(Json{{"formAction", "http://other.test/s"}}), "site.test"));
    // The key is erased, not set to null, to cover a description that lacks the field.
    Json no_type = form(Json::object());
    no_type.erase("type");
    EXPECT_FALSE(form_submission_target(no_type, "site.test"));
    EXPECT_FALSE(form_submission_target(Json{{"tag", "BUTTON"}, {"invalid", "unsupported_control"}}, "site.test"));
    // A link needs just its href. The host comparison ignores case, and the result is normalised
    // to lower case.
    EXPECT_EQ(form_submission_target(Json{{"tag", "A"}, {"href", "http://SITE.test/p2"}}, "site.test").value(),
              "http://site.test/p2");
    EXPECT_FALSE(form_submission_target(Json{{"tag", "A"}, {"href", "http://other.test/"}}, "site.test"));
}

TEST(SessionOperations, DecodingAndTypeText) {
    EXPECT_TRUE(std::holds_alternative<OpScreenshot>(*decode_session_operation(Json{{"action", "screenshot"}})));
    // The decoder itself knows "select". The road test shows that the tool's input check refuses
    // it earlier.
    EXPECT_TRUE(std::holds_alternative<OpSelect>(
        *decode_session_operation(Json{{"action", "select"}, {"ref", "e1n2"}, {"option", "a"}})));
    // An argument that does not belong to the action is refused, not ignored.
    EXPECT_FALSE(decode_session_operation(Json{{"action", "observe"}, {"ref", "e1n2"}}));
    EXPECT_FALSE(decode_session_operation(Json{{"action", "wait"}}));
    EXPECT_FALSE(decode_session_operation(Json{{"action", "hover"}}));
    // The flag has to be a JSON boolean; the number 1 is not converted.
    EXPECT_FALSE(decode_session_operation(Json{{"action", "screenshot"}, {"full_page", 1}}));
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8, so the accepted text is 6000 bytes
    // long. The limit of 2000 therefore counts characters, not bytes.
    for (int i = 0; i < 2000; ++i) chinese += "案";
    EXPECT_TRUE(is_acceptable_type_text(chinese));
    EXPECT_FALSE(is_acceptable_type_text(chinese + "案"));
    EXPECT_FALSE(is_acceptable_type_text(""));
    EXPECT_FALSE(is_acceptable_type_text("a\nb"));
}

TEST(PageObservationJson, KeysInOrderAndScreenshotData) {
    PageObservation o{"h", {{"e3n57", "link", "下一页", std::nullopt}}, 3};
    // The dump is compared as text because the key order matters: it is neither alphabetical nor
    // the order of the struct's fields. A node without a value is written with an explicit null.
    EXPECT_EQ(observation_json(o).dump(),
              R"({"session_handle":"h","epoch":3,"nodes":[{"reference":"e3n57","role":"link","name":"下一页","value":null}]})");
    EXPECT_EQ(decode_screenshot_data("aGk="), std::optional<std::string>("hi"));
    // Missing padding is refused, and so is a character outside the base64 alphabet.
    EXPECT_FALSE(decode_screenshot_data("aGk"));
    EXPECT_FALSE(decode_screenshot_data("a*k="));
}

}  // namespace
}  // namespace qm::cloud_browser
