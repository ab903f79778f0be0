/*
 * Exercises the URL guard with injected resolvers, so no test depends on real DNS. The first test
 * covers scheme, host and address refusals and counts lookups to show that a bad URL is turned
 * away before resolution. The second covers the stricter check for third-party readers and the
 * site filter. Expected messages are compared as full text or by their opening words, so rewording
 * a refusal in the guard means changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/web_research/url_guard.h"

namespace qm::web_research {
namespace {

// ---------------------------------------------------------------------------
// Public URL guard

std::optional<std::vector<std::string>> fixed_addresses(std::vector<std::string> a, int* calls) {
    ++*calls;
    return a;
}

TEST(UrlGuard, RefusesLocalAndPrivateTargets) {
    int calls = 0;
    auto resolver = [&](std::vector<std::string> a) {
        // The list is captured by copy because the parameter ends with the outer call; the counter
        // is captured by reference so all resolvers share it.
        return [&calls, a](const std::string&, uint16_t) { return fixed_addresses(a, &calls); };
    };
    // Blanks around the URL and capitals in the host check trimming and lowering in one go.
    auto ok = check_public_web_url("  https://Example.COM/a?b=1  ", resolver({"93.184.216.34"}));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->text, "https://example.com/a?b=1");
    EXPECT_EQ(ok->port, 443);

    struct Case {
        std::string url, text;
    };
    const std::string local = "参数错误:拒绝读取 localhost、内网、link-local 或保留地址";
    const std::vector<Case> cases = {
        {"ftp://example.com/", "参数错误:仅支持公开 http(s) URL，不支持 file:// 或其它协议"},
        {"file:///etc/passwd", "参数错误:仅支持公开 http(s) URL，不支持 file:// 或其它协议"},
        {"not a url", "参数错误:URL 无效：relative URL without a base"},
        {"http://LocalHost:8080/", local},
        {"http://printer.local/", local},
        {"http://metadata.internal/", local},
        {"http://a.localhost/", local},
    };
    for (const char* ip : {"127.0.0.2", "10.1.2.3", "172.31.0.1", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                           "0.0.0.0", "224.0.0.1", "255.255.255.255", "[::1]", "[fe80::1]", "[fd00::1]",
                           "[::ffff:127.0.0.1]"}) {
        // The resolver would answer with a public address, so a refusal can only come from the
        // literal itself.
        auto refused = check_public_web_url(std::string("http://") + ip + "/", resolver({"1.1.1.1"}));
        ASSERT_FALSE(refused) << ip;
        EXPECT_EQ(refused.error().text(), local) << ip;
    }
    for (const auto& c : cases) {
        auto refused = check_public_web_url(c.url, resolver({"1.1.1.1"}));
        ASSERT_FALSE(refused) << c.url;
        EXPECT_EQ(refused.error().text(), c.text) << c.url;
    }
    EXPECT_EQ(calls, 1);  // only the accepted URL was looked up
    // 172.32 and 100.128 lie just past the ends of their private and shared ranges, which pins the
    // bit masks.
    for (const char* ip : {"172.32.0.1", "100.128.0.1", "0.1.2.3"}) EXPECT_FALSE(is_non_public_ip(ip)) << ip;

    // A public address listed first must not hide the private one after it.
    auto mixed = check_public_web_url("https://example.com/", resolver({"93.184.216.34", "10.0.0.5"}));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().text(), "参数错误:拒绝读取解析到 localhost、内网、link-local 或保留地址的 URL");
    // An empty optional stands for a failed lookup, unlike the empty list further down, which has
    // its own message.
    auto unresolved = check_public_web_url("https://example.com/", [](const std::string&, uint16_t) {
        return std::optional<std::vector<std::string>>{};
    });
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().code(), "connector_transient_failure");
    EXPECT_TRUE(unresolved.error().text().starts_with("网页域名暂时无法解析。本次失败"));
    auto empty = check_public_web_url("https://example.com/", resolver({}));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text().starts_with("网页域名暂时没有可用解析结果。"));
}

TEST(UrlGuard, SecretsAndSites) {
    auto pass = [](const std::string&, uint16_t) { return std::optional<std::vector<std::string>>{{"8.8.8.8"}}; };
    const std::string secret = "参数错误:URL 含疑似访问令牌或签名参数；不得发送给第三方读取服务";
    const std::string user = "参数错误:URL 不得包含用户名或密码；请提供公开网页地址";
    struct Case {
        std::string url, error;
    };
    // The cases cover a password without a user name, capitals, a key after "&" and an escaped
    // underscore. The last one shows that "tokens" and "my_key" pass, since only whole keys match.
    const std::vector<Case> cases = {
        {"https://user@example.com/", user},
        {"https://:pw@example.com/", user},
        {"https://example.com/?Token=1", secret},
        {"https://example.com/?a=1&X-Amz-Signature=2", secret},
        {"https://example.com/?api%5Fkey=3", secret},
        {"https://example.com/?tokens=1&my_key=2", ""},
    };
    for (const auto& c : cases) {
        auto r = check_url_for_third_party_reader(c.url, pass);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error().text(), c.error) << c.url;
        }
    }
    EXPECT_TRUE(check_site_domain("court.gov.cn"));
    for (const char* bad : {"https://a.cn", "a.cn/path", "a.cn:80", "a .cn", "a\u3000.cn", "localhost"}) {
        auto r = check_site_domain(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "参数错误:site 只接受公开域名，不要包含协议、端口或路径");
    }
}

}  // namespace
}  // namespace qm::web_research
