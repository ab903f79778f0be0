/*
 * Tests the update check in two layers. The first tests call the target, address, decoding and
 * validation functions directly with made-up hosts and send no requests. The UpdateCheckFetchTest
 * cases then run check_for_update against a local fake site, whose handlers each test installs
 * before it starts the check. They judge the retry and fallback order by the request paths the
 * site recorded and by a counter of on_all_failed calls. Many expectations compare whole error
 * texts, so rewording a message in the code means changing it here too.
 */
#include "foundation/updates/update_check.h"

#include <gtest/gtest.h>

#include "foundation/core/http.h"
#include "foundation/updates/updates_test_support.h"

namespace qm::updates {
namespace {

// The tests that use these hosts do not connect to them, so the key and the root file can stay
// empty.
UpdateSources example_sources() {
    return UpdateSources{"https://update.example.cn", "https://mirror.example-oss.com", "", ""};
}

// Passes each check for a running version of 0.5.43 and the sources above, so a test can spoil one
// field and know that this field caused the error. The package and the manual download sit on
// different hosts, which covers both allowed bases. The channel comes from the struct's default.
UpdateManifest valid_manifest() {
    UpdateManifest m;
    m.version = "0.5.44";
    m.pub_date = "2025-03-01T23:30:00+08:00";
    m.notes = "修复若干问题";
    m.url = "https://update.example.cn/quillmark/v5/pkg/0.5.44.tar.zst";
    m.signature = "c2ln";
    m.download_url = "https://mirror.example-oss.com/quillmark/v5/pkg/0.5.44.tar.zst";
    m.target = "stable-linux-x86_64";
    return m;
}

TEST(UpdateTargetTest, OnlyTheStableVariantHasATarget) {
    EXPECT_EQ(update_target_for_variant(base::AppVariant::Stable), "stable-linux-x86_64");
    EXPECT_EQ(update_target_for_variant(base::AppVariant::Dev), std::nullopt);
    // The two sites use different directories, "updates" and "updates-mirror", so the order and
    // the path of each address are checked together.
    const auto urls = manifest_urls(example_sources(), "stable-linux-x86_64");
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], "https://update.example.cn/quillmark/v5/updates/stable-linux-x86_64.json");
    EXPECT_EQ(urls[1], "https://mirror.example-oss.com/quillmark/v5/updates-mirror/stable-linux-x86_64.json");
}

TEST(UpdateUrlRuleTest, AcceptsOnlyHttpsUnderQuillmarkOnTheTwoHosts) {
    const auto s = example_sources();
    // The near misses matter most here. A port given as :443 equals the https default but :8443
    // does not, "/quillmark" lacks the closing slash, "/quillmark/../etc/a" resolves to "/etc/a",
    // and "update.example.cn.evil.com" only begins with an allowed host.
    const struct {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://update.example.cn/quillmark/v5/a.bin", true},
        {"https://UPDATE.Example.CN/quillmark/v5/a.bin", true},
        {"https://update.example.cn:443/quillmark/x", true},
        {"https://mirror.example-oss.com/quillmark/a?x=1#f", true},
        {"http://update.example.cn/quillmark/v5/a.bin", false},
        {"https://update.example.cn:8443/quillmark/v5/a.bin", false},
        {"https://evil.example.com/quillmark/v5/a.bin", false},
        {"https://update.example.cn/quillmark", false},
        {"https://update.example.cn/quillmark/", true},
        {"https://update.example.cn/other/quillmark/a", false},
        {"https://update.example.cn/quillmark/../etc/a", false},
        {"not a url", false},
        {"https://update.example.cn.evil.com/quillmark/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_update_url(c.url, s), c.ok) << c.url;
}

// Backslashes, tabs and line breaks are read as the HTTP client reads them,
// so an address whose host or path the client sees otherwise cannot pass.
TEST(UpdateUrlRuleTest, ReadsBackslashesAndLineBreaksAsTheClientDoes) {
    const auto s = example_sources();
    // In the first case the backslash acts as "/", so the host ends before it and
    // "@update.example.cn" falls into the path. Dropping the tab from ".\t." leaves "..", which
    // climbs out of /quillmark/, and "%2e\n%2e" comes to the same. The last two show that the
    // reading also works in favour of an address: "quill\r\nmark" becomes "quillmark" and passes.
    const struct {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://evil.example.com\\@update.example.cn/quillmark/v5/a.bin", false},
        {"https://update.example.cn/quillmark/..\\other/a.bin", false},
        {"https://update.example.cn/quillmark/.\t./other/a.bin", false},
        {"https://update.example.cn/quillmark/%2e\n%2e/other/a.bin", false},
        {"https://update.example.cn\\quillmark\\v5\\a.bin", true},
        {"https://update.example.cn/quill\r\nmark/v5/a.bin", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_update_url(c.url, s), c.ok) << c.url;
    // Makes sure that the first case is refused for its host and not for some other reason, such
    // as failing to parse.
    EXPECT_EQ(core::parse_url_shape(cases[0].url)->host, "evil.example.com");
}

TEST(UpdateManifestDecodeTest, RequiredFieldsChannelAndDuplicates) {
    // Leaves out the optional fields and adds an unknown key; neither may make decoding fail.
    // Values such as "u" and "t" are enough, because addresses and targets are not judged at this
    // stage.
    auto ok = decode_update_manifest(
        R"({"version":"0.5.44","url":"u","signature":"s","channel":"stable","target":"t","extra":1})");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_FALSE(ok->download_url.has_value());
    EXPECT_TRUE(decode_update_manifest(R"({"version":"1.0.0","url":"u","signature":"s","channel":{"stable":null},"target":"t"})"));
    // In the array form, null holds the place of an optional field: positions 1, 2 and 5 are
    // pub_date, notes and download_url.
    EXPECT_TRUE(decode_update_manifest(R"(["1.0.0",null,null,"u","s",null,"stable","t"])"));
    EXPECT_EQ(decode_update_manifest(R"({"version":"1","url":"u","signature":"s","channel":"beta","target":"t"})").error(),
              "unknown variant `beta`, expected `stable`");
    EXPECT_EQ(decode_update_manifest(R"({"url":"u","signature":"s","channel":"stable","target":"t"})").error(),
              "missing field `version`");
    // The next three bodies fail for different reasons: a repeated key, a number where text is
    // required, and text that is not JSON.
    EXPECT_FALSE(decode_update_manifest(R"({"version":"1","version":"2","url":"u","signature":"s","channel":"stable","target":"t"})"));
    EXPECT_FALSE(decode_update_manifest(R"({"version":1,"url":"u","signature":"s","channel":"stable","target":"t"})"));
    EXPECT_FALSE(decode_update_manifest("<html>"));
}

TEST(UpdateCheckResultTest, ValidatesInOrderAndFillsTheResult) {
    const auto s = example_sources();
    const std::string target = "stable-linux-x86_64";
    auto r = build_update_check_result("0.5.43", target, valid_manifest(), s);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(r.has_update);
    EXPECT_EQ(r.released_at, "2025-03-01");
    EXPECT_EQ(r.latest, "0.5.44");
    EXPECT_EQ(r.channel, "stable");
    EXPECT_EQ(r.updater_target, target);
    // Compares the serialized text, which fixes the key order, the explicit null for `error` and
    // the unescaped Chinese notes all at once.
    EXPECT_EQ(to_json(r).dump(),
              R"({"current":"0.5.43","latest":"0.5.44","has_update":true,"released_at":"2025-03-01","notes":"修复若干问题",)"
              R"("download_url":"https://mirror.example-oss.com/quillmark/v5/pkg/0.5.44.tar.zst","channel":"stable",)"
              R"("updater_target":"stable-linux-x86_64","error":null})");

    // Spoils a valid manifest through `mutate` and returns the error text. It also checks what
    // failures have in common: no update, no latest version, but the target kept. If the check
    // wrongly succeeds, the empty string returned makes the comparison fail.
    const auto error_of = [&](auto mutate, const char* current = "0.5.43") {
        UpdateManifest m = valid_manifest();
        mutate(m);
        auto res = build_update_check_result(current, target, m, s);
        EXPECT_FALSE(res.has_update);
        EXPECT_EQ(res.latest, std::nullopt);
        EXPECT_EQ(res.updater_target, target);
        return res.error.value_or("");
    };
    EXPECT_EQ(error_of([](UpdateManifest& m) { m.target = "linux-x86_64"; }),
              "更新 manifest target 不匹配:期望 stable-linux-x86_64,发现 linux-x86_64");
    // Two faults at once: the target is checked before the signature, so only the mismatch may be
    // reported.
    EXPECT_EQ(error_of([](UpdateManifest& m) { m.target = "x"; m.signature = " "; }),
              "更新 manifest target 不匹配:期望 stable-linux-x86_64,发现 x");
    EXPECT_EQ(error_of([](UpdateManifest& m) { m.signature = " \r\n"; }), "更新 manifest 缺少签名");
    // Both address errors share the rest of their text, so these two look only for the label that
    // tells the package address from the manual download address.
    EXPECT_NE(error_of([](UpdateManifest& m) { m.url = "http://update.example.cn/quillmark/a"; }).find("安装包地址"),
              std::string::npos);
    EXPECT_NE(error_of([](UpdateManifest& m) { m.download_url.reset(); }).find("手动下载地址"), std::string::npos);
    // A date without a time is not a full RFC 3339 timestamp, even though its ten characters are
    // all that the result would keep.
    EXPECT_EQ(error_of([](UpdateManifest& m) { m.pub_date = "2025-03-01"; }), "更新 manifest pub_date 不是有效 RFC 3339 时间");
    EXPECT_EQ(error_of([](UpdateManifest& m) { m.version = "v0.5.44"; }), "更新 manifest 版本不是有效 SemVer:v0.5.44");
    // The manifest is left valid, so control gets as far as the running version, which is parsed
    // last.
    EXPECT_EQ(error_of([](UpdateManifest&) {}, "dev"), "当前 App 版本不是有效 SemVer:dev");

    // An equal version without a date is a success: no update and no release date, but `latest` is
    // still reported.
    UpdateManifest same = valid_manifest();
    same.version = "0.5.43";
    same.pub_date.reset();
    r = build_update_check_result("0.5.43", target, same, s);
    EXPECT_FALSE(r.has_update);
    EXPECT_EQ(r.latest, "0.5.43");
    EXPECT_EQ(r.released_at, std::nullopt);
    EXPECT_EQ(r.error, std::nullopt);
}

TEST(UpdateCheckResultTest, WithoutTargetChannelAndTargetAreNull) {
    // With no target the function returns before it builds a client, so this test needs no server.
    auto r = check_for_update("0.5.43", std::nullopt, core::http_client_builder_with_proxy(std::nullopt), example_sources());
    EXPECT_EQ(r.error, "当前平台不在自动更新支持范围:linux-x86_64");
    EXPECT_EQ(r.channel, std::nullopt);
    EXPECT_EQ(r.updater_target, std::nullopt);
}

// GoogleTest builds a new fixture object for each test, so recorded requests and `failed_events`
// do not carry over from one test to the next.
class UpdateCheckFetchTest : public ::testing::Test {
protected:
    testing::FakeUpdateSite site;
    std::string target = "stable-linux-x86_64";
    // The retry wait is cut from the default three seconds to one millisecond, so the second try
    // on the primary hardly slows the tests. The callback captures `this` and is called only while
    // a test body runs, after `failed_events` has been set to 0.
    UpdateCheckOptions options{.request_timeout = std::chrono::milliseconds(5000),
                               .retry_wait = std::chrono::milliseconds(1),
                               .on_all_failed = [this] { ++failed_events; }};
    int failed_events = 0;

    // Doubled braces become single ones in fmt::format, while {0} and {1} take the base and the
    // target. Both addresses are built from the same sources that the check uses; otherwise the
    // address rule would refuse them. The optional date and notes are left out.
    std::string manifest_body(const UpdateSources& s) {
        return fmt::format(
            R"({{"version":"0.5.44","url":"{0}/quillmark/v5/pkg.bin","signature":"c2ln","download_url":"{0}/quillmark/v5/pkg.bin","channel":"stable","target":"{1}"}})",
            s.primary_base, target);
    }
    UpdateCheckResult check() {
        return check_for_update("0.5.43", target, core::http_client_builder_with_proxy(std::nullopt), site.sources(""), options);
    }
};

TEST_F(UpdateCheckFetchTest, PrimaryTwiceThenTheMirror) {
    const auto s = site.sources("");
    // The slash after "updates" keeps this pattern from matching the "updates-mirror" path, so
    // each site has its own handler.
    site.server().Get(R"(/quillmark/v5/updates/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        site.record(req);
        res.status = 404;
    });
    site.server().Get(R"(/quillmark/v5/updates-mirror/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        site.record(req);
        EXPECT_EQ(req.get_header_value("User-Agent"), "QuillMark/0.5.43");
        EXPECT_EQ(req.get_header_value("Accept"), "application/json");
        res.set_content(manifest_body(s), "application/json");
    });
    auto r = check();
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(r.has_update);
    // The primary path appears twice because a 404 is retried like other failures; the mirror is
    // asked once, and only after that.
    EXPECT_EQ(site.requests(), (std::vector<std::string>{"/quillmark/v5/updates/stable-linux-x86_64.json",
                                                         "/quillmark/v5/updates/stable-linux-x86_64.json",
                                                         "/quillmark/v5/updates-mirror/stable-linux-x86_64.json"}));
    // Failed attempts followed by a success must not raise the event.
    EXPECT_EQ(failed_events, 0);
}

TEST_F(UpdateCheckFetchTest, APrimaryAnswerMeansTheMirrorIsNeverAsked) {
    const auto s = site.sources("");
    // The pattern covers the mirror's path as well, so a stray mirror request would be recorded
    // and push the count above 1.
    site.server().Get(R"(/quillmark/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        site.record(req);
        res.set_content(manifest_body(s), "application/json");
    });
    EXPECT_EQ(check().latest, "0.5.44");
    EXPECT_EQ(site.requests().size(), 1u);
}

TEST_F(UpdateCheckFetchTest, AllFailedReportsTheLastFailureAndOneEvent) {
    site.server().Get(R"(/quillmark/v5/updates/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        site.record(req);
        // Status 200 with a body that does not parse, so the failure arises in decoding and not in
        // the status check.
        res.set_content("not json", "text/plain");
    });
    site.server().Get(R"(/quillmark/v5/updates-mirror/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        site.record(req);
        res.status = 503;
    });
    auto r = check();
    // The text comes from the mirror, which was asked last; the primary's two decoding errors have
    // been overwritten.
    EXPECT_EQ(r.error, "更新 manifest HTTP 503 Service Unavailable");
    EXPECT_EQ(r.channel, "stable");
    EXPECT_EQ(r.updater_target, target);
    EXPECT_FALSE(r.has_update);
    EXPECT_EQ(site.requests().size(), 3u) << "a body that is not a manifest is retried like a network failure";
    // One event for the whole check, although three attempts failed.
    EXPECT_EQ(failed_events, 1);
}

TEST_F(UpdateCheckFetchTest, AnUntrustedCertificateIsAFetchFailure) {
    // If this body were ever fetched, it would fail in decoding with a different prefix. The
    // prefix expected below therefore shows that the request itself failed.
    site.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    UpdateSources s = site.sources("");
    s.ca_file.clear();  // the system store does not know the test certificate
    auto r = check_for_update("0.5.43", target, core::http_client_builder_with_proxy(std::nullopt), s, options);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->starts_with("拉取更新 manifest 失败: ")) << *r.error;
}

}  // namespace
}  // namespace qm::updates
