/*
 * Checks that each cloud OCR service uses its built-in address until the settings name another
 * origin.
 */
#include "ocr_engines/service_bases.h"

#include <gtest/gtest.h>

#include "ocr_engines/mineru.h"
#include "ocr_engines/paddle.h"
#include "ocr_engines/textin.h"

namespace qm::ocr_engines {
namespace {

TEST(ServiceBases, BuiltInOrTheSettingsOrigin) {
    settings::V5Settings s;
    EXPECT_EQ(paddle_job_api_base(s), kPaddleJobApiBase);
    EXPECT_EQ(mineru_api_base(s), kMineruApiBase);
    EXPECT_EQ(textin_service_base(s), kTextInBase);
    s.service_endpoints.emplace();
    // Outer spaces and the trailing slash must go before the API path is added, otherwise the
    // result would hold a double slash. The blank TextIn entry below counts as unset.
    s.service_endpoints->paddleocr_base_url = " http://127.0.0.1:8101/ ";
    s.service_endpoints->mineru_base_url = "http://127.0.0.1:8102";
    s.service_endpoints->textin_base_url = "  ";
    EXPECT_EQ(paddle_job_api_base(s), "http://127.0.0.1:8101/api/v2");
    EXPECT_EQ(mineru_api_base(s), "http://127.0.0.1:8102/api/v4");
    EXPECT_EQ(textin_service_base(s), kTextInBase);
}

}  // namespace
}  // namespace qm::ocr_engines
