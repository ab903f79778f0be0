#include "app/shell/web_assets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace qm::shell {
namespace {

TEST(WebAssetsTest, TheStartPageIsServedWhole) {
    for (const char* path : {"/", "", "/index.html", "/?x=1", "/#token=abc", "index.html"}) {
        SCOPED_TRACE(path);
        const auto page = find_web_asset(path);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
        EXPECT_TRUE(page->body.starts_with("<!doctype html>"));
        EXPECT_NE(page->body.find("</html>"), std::string::npos) << "decompressed to the end";
        EXPECT_NE(page->body.find("id=\"app\""), std::string::npos);
    }
}

// The page's own script and style, named by the build in index.html, and
// the files pdf.js fetches by address, are all served with their types.
TEST(WebAssetsTest, EveryFileThePageNamesIsServed) {
    const auto page = find_web_asset("/index.html");
    ASSERT_TRUE(page.has_value());
    auto named = [&](std::string_view attribute, std::string_view ext) {
        for (std::size_t at = 0; (at = page->body.find(attribute, at)) != std::string::npos; ++at) {
            const std::size_t begin = at + attribute.size();
            const std::size_t end = page->body.find('"', begin);
            const std::string path = page->body.substr(begin, end - begin);
            if (path.ends_with(ext)) return path;
        }
        return std::string();
    };
    const std::string script = named("src=\"", ".js");
    const std::string style = named("href=\"", ".css");
    ASSERT_TRUE(script.starts_with("/assets/")) << script;
    ASSERT_TRUE(style.starts_with("/assets/")) << style;
    const std::pair<std::string, std::string_view> cases[] = {
        {script, "text/javascript; charset=utf-8"},
        {style, "text/css; charset=utf-8"},
        {"/favicon.svg", "image/svg+xml; charset=utf-8"},
        {"/pdfjs/pdf.worker.min.mjs", "text/javascript; charset=utf-8"},
        {"/pdfjs/cmaps/UniGB-UCS2-H.bcmap", "application/octet-stream"},
        {"/pdfjs/standard_fonts/LiberationSans-Regular.ttf", "font/ttf"},
        {"/pdfjs/wasm/openjpeg.wasm", "application/wasm"},
    };
    for (const auto& [path, type] : cases) {
        const auto asset = find_web_asset(path);
        ASSERT_TRUE(asset.has_value()) << path;
        EXPECT_EQ(asset->content_type, type) << path;
        EXPECT_FALSE(asset->body.empty()) << path;
    }
}

TEST(WebAssetsTest, PathsThatNameNoAssetFindNothing) {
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
    for (const auto& [name, type] : cases) EXPECT_EQ(web_asset_content_type(name), type) << name;
}

TEST(WebAssetsTest, ThePolicyAllowsNoInlineCodeAndOnlyTheOwnOrigin) {
    const std::string csp(content_security_policy());
    EXPECT_TRUE(csp.starts_with("default-src 'self'"));
    for (const char* needle : {"script-src 'self'", "connect-src 'self'", "object-src 'none'", "base-uri 'none'",
                               "frame-ancestors 'none'"}) {
        EXPECT_NE(csp.find(needle), std::string::npos) << needle;
    }
    for (const char* banned : {"unsafe-inline", "unsafe-eval", "*", "http:", "https:"}) {
        EXPECT_EQ(csp.find(banned), std::string::npos) << banned;
    }
}

}  // namespace
}  // namespace qm::shell
