/*
 * Checks how the service addresses are chosen. The first test calls the three address functions
 * directly, with no endpoints and then with configured ones. The second goes through
 * service_base_from with a table of loaded or failed settings, so that a refusal and a fallback to
 * the built-in address are told apart.
 */
#include "case/ocr_engines/service_bases.h"

#include <gtest/gtest.h>

#include "case/ocr_engines/mineru.h"
#include "case/ocr_engines/paddle.h"
#include "case/ocr_engines/textin.h"

namespace qm::ocr_engines {
namespace {

TEST(ServiceBases, BuiltInOrTheSettingsOrigin) {
    settings::V5Settings s;
    EXPECT_EQ(paddle_job_api_base(s), kPaddleJobApiBase);
    EXPECT_EQ(mineru_api_base(s), kMineruApiBase);
    EXPECT_EQ(textin_service_base(s), kTextInBase);
    s.service_endpoints.emplace();
    // The spaces and the final slash must both disappear before "/api/v2" is added.
    s.service_endpoints->paddleocr_base_url = " http://127.0.0.1:8101/ ";
    s.service_endpoints->mineru_base_url = "http://127.0.0.1:8102";
    // A setting of blanks only counts as not set, so the built-in address stays.
    s.service_endpoints->textin_base_url = "  ";
    EXPECT_EQ(paddle_job_api_base(s), "http://127.0.0.1:8101/api/v2");
    EXPECT_EQ(mineru_api_base(s), "http://127.0.0.1:8102/api/v4");
    EXPECT_EQ(textin_service_base(s), kTextInBase);
}

// Unreadable settings refuse the call rather than fall back to the public
// address; readable settings that name no address keep the built-in one.
TEST(ServiceBases, UnreadableSettingsChooseNoAddress) {
    settings::TypedV5Settings named;
    // Only the MinerU address is set, which lets the last case show that one service's setting
    // does not move another's.
    named.settings.service_endpoints.emplace();
    named.settings.service_endpoints->mineru_base_url = "http://127.0.0.1:8102";
    struct Case {
        const char* name;
        std::expected<settings::TypedV5Settings, std::string> stored;
        ServiceBaseOf base_of;
        std::string want;  // empty: refused
    };
    const Case cases[] = {
        {"unreadable", std::unexpected(std::string("读取 typed v5 settings 失败: bad json")), mineru_api_base, ""},
        {"unreadable textin", std::unexpected(std::string("读取失败")), textin_service_base, ""},
        {"read, names none", settings::TypedV5Settings{}, textin_service_base, std::string(kTextInBase)},
        {"read, names one", named, mineru_api_base, "http://127.0.0.1:8102/api/v4"},
        {"read, names another service", named, paddle_job_api_base, std::string(kPaddleJobApiBase)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = service_base_from(c.stored, c.base_of);
        if (c.want.empty()) {
            ASSERT_FALSE(got.has_value());
            // The message has to carry both the fixed explanation and the underlying load error.
            EXPECT_NE(got.error().find("设置无法读取"), std::string::npos);
            EXPECT_NE(got.error().find(c.stored.error()), std::string::npos);
        } else {
            // ASSERT stops here on a refusal, before the value is dereferenced below.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.want);
        }
    }
}

}  // namespace
}  // namespace qm::ocr_engines
