/*
 * Pins down how asset lookup by path behaves: which spellings reach the start page, which paths
 * find nothing, and which content type goes with a file name. The lookup tests go through
 * find_web_asset, while the extension and policy tests call their own functions directly. No test
 * depends on another.
 */
#include "shell/web_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::shell {
namespace {

TEST(WebAssetsTest, TheStartPageIsServedWhole) {
    // A query, a fragment, an empty path or a missing leading slash must still reach the start
    // page, so "/?x=1" has to pass the same checks as "/".
    for (const char* path : {"/", "", "/index.html", "/?x=1", "/#token=abc", "index.html"}) {
        SCOPED_TRACE(path);
        const auto page = find_web_asset(path);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
        EXPECT_TRUE(page->body.starts_with("<!doctype html>"));
        EXPECT_NE(page->body.find("</html>"), std::string::npos) << "decompressed to the end";
        EXPECT_NE(page->body.find("数据目录"), std::string::npos);
    }
    const auto script = find_web_asset("/ipc.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
    EXPECT_NE(script->body.find("export async function invoke"), std::string::npos);
    const auto css = find_web_asset("/app.css");
    ASSERT_TRUE(css.has_value());
    EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
}

TEST(WebAssetsTest, PathsThatNameNoAssetFindNothing) {
    // Lookup must match the path as written: %69 encodes "i", so decoding "/%69ndex.html" would
    // turn it into a path that does exist.
    for (const char* path : {"/missing.js", "/../index.html", "/./index.html", "/frontend/index.html",
                             "/INDEX.HTML", "/index.html/", "/ipc/app_version", "/%69ndex.html"}) {
        EXPECT_FALSE(find_web_asset(path).has_value()) << path;
    }
}

TEST(WebAssetsTest, ContentTypesFollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.svg", "image/svg+xml; charset=utf-8"}, {"a.json", "application/json; charset=utf-8"},
        {"a.png", "image/png"},                     {"fonts/a.woff2", "font/woff2"},
        {"a.mjs", "text/javascript; charset=utf-8"}, {"README", "application/octet-stream"},
        {"a.js.bak", "application/octet-stream"},
    };
    // "a.js.bak" shows that the last extension decides; the inner .js must not yield a script
    // type.
    for (const auto& [name, type] : cases) EXPECT_EQ(web_asset_content_type(name), type) << name;
}

TEST(WebAssetsTest, ThePolicyAllowsNoInlineCodeAndOnlyTheOwnOrigin) {
    const std::string csp(content_security_policy());
    EXPECT_TRUE(csp.starts_with("default-src 'self'"));
    for (const char* needle : {"script-src 'self'", "connect-src 'self'", "object-src 'none'", "base-uri 'none'",
                               "frame-ancestors 'none'"}) {
        EXPECT_NE(csp.find(needle), std::string::npos) << needle;
    }
    // "https:" does not contain "http:", so both have to be listed.
    for (const char* banned : {"unsafe-inline", "unsafe-eval", "*", "http:", "https:"}) {
        EXPECT_EQ(csp.find(banned), std::string::npos) << banned;
    }
}

}  // namespace
}  // namespace qm::shell
