/*
 * Pins the exact output of the failure parsers and summaries, largely through tables that print
 * the failing input. It also covers helpers from the neighbouring headers: truncation with a note,
 * the mail link and the text for a service that is not configured. The cases share no state and
 * can run in any order.
 */
#include "app/feedback/failure.h"

#include <gtest/gtest.h>

#include "app/feedback/markdown.h"
#include "app/feedback/service.h"

namespace qm::feedback {
namespace {

TEST(FeedbackResponseFailure, ReportsOnlyWhitelistedFieldsInFixedOrder) {
    struct Case {
        const char* body;
        const char* expected_tail;
    };
    // The code 42501 arrives as a JSON string and prints without quotes. A body whose only field
    // is redacted reads the same as a body that is not JSON.
    const Case cases[] = {
        {R"({"code":"42501","message":"secret row text"})", " code=42501"},
        {R"({"version":"v1","code":"x1"})", " code=x1 version=v1"},
        {R"({"retryable":true,"count":3})", " retryable=true count=3"},
        {R"({"code":"中文"})", " body=redacted"},
        {R"({"code":"/tmp/x"})", " body=redacted"},
        {R"([1,2])", " body=redacted"},
        {"<html>oops</html>", " body=redacted"},
        {"", " body=redacted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_feedback_response_failure("拉取反馈工单失败", 403, c.body),
                  std::string("拉取反馈工单失败:Supabase HTTP 403") + c.expected_tail)
            << c.body;
    }
}

TEST(FeedbackFailureSummary, StatusCodeAndRetryable) {
    struct Case {
        std::string text;
        std::string summary;
    };
    // Where a prefix is glued to code=, the token search misses it and the pattern table decides,
    // so response_decode becomes invalid_response.
    const Case cases[] = {
        {"拉取反馈工单失败:Supabase HTTP 401 code=42501 retryable=false", "反馈操作失败:HTTP 401 code=42501 \nretryable=false"},
        {"解析反馈工单失败:code=response_decode", "反馈操作失败:code=invalid_response"},
        {"上传反馈失败:code=transport_timeout retryable=true count=1 kind=timeout",
         "反馈操作失败:code=timeout \nretryable=true"},
        {"x count=1429", "反馈操作失败:code=rate_limit"},
        {"解析 timeout", "反馈操作失败:code=invalid_response"},
        {"x reason_code=中文", "反馈操作失败:code=reported_failure"},
        {"nothing to see", "反馈操作失败:code=runtime_failure"},
        {"(code=timeout),", "反馈操作失败:code=timeout"},
        {"CODE=abc", "反馈操作失败:code=abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(feedback_failure_summary(c.text), c.summary) << c.text;
    // A summary with a status is its own summary again.
    const auto s = feedback_failure_summary("a:Supabase HTTP 409 body=redacted");
    EXPECT_EQ(feedback_failure_summary(s), s);
}

TEST(FeedbackFailureSummary, ExtractsHttpStatus) {
    EXPECT_EQ(extract_http_status("http=502"), 502);
    EXPECT_EQ(extract_http_status("HTTP:404"), 404);
    // The first status is out of range, so the search moves on to the next one.
    EXPECT_EQ(extract_http_status("HTTP 99 then HTTP 500"), 500);
    EXPECT_EQ(extract_http_status("HTTP 600"), std::nullopt);
    EXPECT_EQ(extract_http_status("HTTP  500"), std::nullopt);
    // The piece after HTTP is 1, not 500.
    EXPECT_EQ(extract_http_status("HTTP/1.1 500"), std::nullopt);
}

TEST(FeedbackLogSummary, KeepsWhitelistedFieldsOnly) {
    EXPECT_EQ(feedback_failure_log_summary("上传反馈失败:code=transport_timeout retryable=true count=2 kind=timeout"),
              "code=transport_timeout retryable=true count=2 kind=timeout");
    // The second code and the unlisted path are left out.
    EXPECT_EQ(feedback_failure_log_summary("x:Supabase HTTP 401 code=42501 code=other path=/home/u/secret"),
              "http=401 code=42501");
    // One character above the limit of 64.
    EXPECT_EQ(feedback_failure_log_summary("code=" + std::string(65, 'a')), "reason=unclassified");
    EXPECT_EQ(feedback_failure_log_summary(std::string(kNotConfiguredText)), "reason=unclassified");
}

TEST(FeedbackMarkdown, TruncateWithNote) {
    EXPECT_EQ(truncate_with_note("abc", 3, "…"), "abc");
    EXPECT_EQ(truncate_with_note("abcd", 3, "…"), "ab…");
    // A note longer than the limit is returned whole, with no text before it.
    EXPECT_EQ(truncate_with_note("abcdef", 2, "xyz"), "xyz");
    // The limit counts characters, not bytes; each of these takes 3 bytes.
    EXPECT_EQ(truncate_with_note("汉字汉字", 3, "…"), "汉字…");
}

TEST(FeedbackMail, PercentEncodesComponents) {
    // A plus sign in the address is encoded, while @ stays.
    EXPECT_EQ(build_feedback_mailto_uri("a+b@x.cn", "卷宗 台?&\n"),
              "mailto:a%2Bb@x.cn?subject=%E5%8D%B7%E5%AE%97%20%E5%8F%B0%3F%26%0A");
    EXPECT_EQ(build_feedback_mailto_uri("", "x"), "mailto:?subject=x");
}

}  // namespace
}  // namespace qm::feedback
