/*
 * Pins the exact text that each tested kind of LiveSessionError renders, and how the pause and
 * cancel checks read an error.
 */
#include <gtest/gtest.h>

#include "live_session/live_session.h"

namespace qm::live_session {
namespace {

TEST(LiveSessionError, DisplayTexts) {
    struct Case {
        LiveSessionError error;
        std::string text;
    };
    // The provider_rejected row shows that its text carries the status, the code and the retryable
    // flag, while the message "slow down" is left out.
    const std::vector<Case> cases = {
        {LiveSessionError::unavailable(), "session runtime is unavailable"},
        {LiveSessionError::invalid_input("steering 不能为空"), "invalid session input: steering 不能为空"},
        {LiveSessionError::operation_failed("compact 由 SharedSessionBridge 的 one-shot compactor 执行"),
         "session operation failed: compact 由 SharedSessionBridge 的 one-shot compactor 执行"},
        {LiveSessionError::provider_rejected(429, "rate_limit_exceeded", "slow down", true),
         "provider rejected HTTP 429/rate_limit_exceeded (retryable=true)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
    EXPECT_TRUE(LiveSessionError::operation_failed("回答未完成:用户暂停").is_user_pause());
    EXPECT_TRUE(LiveSessionError::operation_failed("用户取消").is_user_cancel());
    // The message matches the line above, so the kind of error decides too.
    EXPECT_FALSE(LiveSessionError::invalid_input("用户取消").is_user_cancel());
}

}  // namespace
}  // namespace qm::live_session
