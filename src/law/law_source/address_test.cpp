#include "law/law_source/address.h"

#include <gtest/gtest.h>

namespace qm::law_source {
namespace {

constexpr std::string_view kHttpRule =
    "http:// 只能用于本机或内网的 IP 地址（127.x、10.x、172.16–31.x、192.168.x、100.64–127.x、::1、fc00::/7）；"
    "其他地址请改用 https://";

TEST(NasAddress, AddressesNormaliseToOneBase) {
    struct Case {
        std::string text;
        std::string base;
        std::string host;
        std::optional<std::uint16_t> port;
        bool https;
    };
    const Case cases[] = {
        {"  http://192.168.1.20:8080/ ", "http://192.168.1.20:8080", "192.168.1.20", 8080, false},
        {"https://NAS.Example.com:443/", "https://nas.example.com", "nas.example.com", std::nullopt, true},
        {"https://nas.example.com/law///", "https://nas.example.com/law", "nas.example.com", std::nullopt, true},
        {"http://[::1]:9000", "http://[::1]:9000", "[::1]", 9000, false},
        {"http://100.64.0.1", "http://100.64.0.1", "100.64.0.1", std::nullopt, false},
        {"http://127.0.0.1:80/", "http://127.0.0.1", "127.0.0.1", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto a = parse_nas_address(c.text);
        ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error();
        EXPECT_EQ(*a, (NasAddress{c.base, c.host, c.port, c.https})) << c.text;
    }
}

TEST(NasAddress, TheFirstBrokenRuleNamesItself) {
    const std::pair<std::string, std::string> cases[] = {
        {"   ", "请填写 NAS 法条服务的地址"},
        {"nas.example.com", "NAS 地址格式不正确（应形如 https://nas.example.com:8443）"},
        {"ftp://192.168.1.2", "NAS 地址只支持 https://（本机或内网 IP 可用 http://）"},
        {"https://user:pass@nas.example.com?x", "NAS 地址不能带用户名或密码（访问令牌请填在令牌栏）"},
        {"https://nas.example.com/?x", "NAS 地址不能带 ? 参数或 # 片段，只写到主机（和端口、路径前缀）即可"},
        {"https://nas.example.com?", "NAS 地址不能带 ? 参数或 # 片段，只写到主机（和端口、路径前缀）即可"},
        {"https://nas.example.com#", "NAS 地址不能带 ? 参数或 # 片段，只写到主机（和端口、路径前缀）即可"},
        {"http://nas.example.com", std::string(kHttpRule)},
        {"http://localhost:8080", std::string(kHttpRule)},
        {"http://172.32.0.1", std::string(kHttpRule)},
        {"http://169.254.1.1", std::string(kHttpRule)},
        {"http://8.8.8.8", std::string(kHttpRule)},
    };
    for (const auto& [text, message] : cases) {
        auto a = parse_nas_address(text);
        ASSERT_FALSE(a.has_value()) << text;
        EXPECT_EQ(a.error(), message) << text;
    }
}

TEST(NasAddress, OnlyLanIpLiteralsCountAsLan) {
    for (auto host : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.9", "100.127.255.255", "[::1]",
                      "[fd12::1]", "[fc00::1]"}) {
        EXPECT_TRUE(is_lan_ip_host(host)) << host;
    }
    for (auto host : {"172.32.0.1", "100.128.0.1", "169.254.1.1", "localhost", "nas.local", "[fe80::1]", "[2001:db8::1]"}) {
        EXPECT_FALSE(is_lan_ip_host(host)) << host;
    }
}

}  // namespace
}  // namespace qm::law_source
