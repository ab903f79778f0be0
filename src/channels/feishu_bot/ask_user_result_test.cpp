/*
 * Tests the stored form of ask-user results from three sides: exact text and round trip for the
 * five kinds, refusal of malformed texts, and the size limit. The expected texts are written out
 * by hand, so a change to a tag, a member name or the member order fails here even if encoder and
 * parser still agree with each other.
 */
#include "channels/feishu_bot/ask_user_result.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::feishu_bot {
namespace {

// Four characters of prefix and 60 of filler make a 64-character reference. The run gets a
// different filler so that a mix-up of the two fields would show.
const std::string kRef = "rbr_" + std::string(60, 'a');
const std::string kRun = "rbr_" + std::string(60, 'b');

TEST(RemoteAskUserTaskResult, EveryKindComesBackAsItWasWritten) {
    using K = RemoteAskUserTaskResult::Kind;
    // Fields a kind does not use stay at their defaults, because the parser leaves them so and the
    // comparison covers the whole struct. In the accepted case the run sits in run_ref and
    // run_epoch, while the text names them new_run_ref and new_run_epoch.
    const struct {
        RemoteAskUserTaskResult value;
        std::string text;
    } cases[] = {
        {{K::WaitingUserInput, kRef, 2, "2026-01-02T08:00:00+08:00", kRun, 3, {}, false},
         R"({"result":"waiting_user_input","user_input_request_ref":")" + kRef +
             R"(","request_revision":2,"deadline_at":"2026-01-02T08:00:00+08:00","run_ref":")" + kRun +
             R"(","run_epoch":3})"},
        {{K::DesktopActionRequired, {}, 0, {}, {}, 0, "desktop_action_required", false},
         R"({"result":"desktop_action_required","code":"desktop_action_required"})"},
        {{K::AnswerAccepted, kRef, 0, {}, kRun, 4, {}, false},
         R"({"result":"answer_accepted","user_input_request_ref":")" + kRef + R"(","new_run_ref":")" + kRun +
             R"(","new_run_epoch":4})"},
        {{K::AnswerFailed, kRef, 0, {}, {}, 0, "answer_dispatch_unavailable", true},
         R"({"result":"answer_failed","user_input_request_ref":")" + kRef +
             R"(","code":"answer_dispatch_unavailable","retryable":true})"},
        {{K::TimedOut, kRef, 0, {}, {}, 0, "request_timed_out", false},
         R"({"result":"timed_out","user_input_request_ref":")" + kRef + R"(","code":"request_timed_out"})"},
    };
    for (const auto& c : cases) {
        auto text = encode_remote_ask_user_task_result(c.value);
        // The assertion stops the test before a failed result would be dereferenced.
        ASSERT_TRUE(text) << c.text;
        EXPECT_EQ(*text, c.text);
        auto back = parse_remote_ask_user_task_result(*text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.value);
    }
}

TEST(RemoteAskUserTaskResult, MalformedResultsAreRefused) {
    const std::string ref = R"("user_input_request_ref":")" + kRef + R"(")";
    // Holds a valid deadline and run, so that the cases using it differ only in revision and
    // epoch.
    const std::string waiting_tail = R"(,"deadline_at":"2026-01-02T08:00:00Z","run_ref":")" + kRun + R"(")";
    // In order: revision and epoch below 1, a deadline without offset, a revision one past the
    // largest 64-bit signed integer, an extra member, a missing one, an unknown tag, a retry flag
    // that contradicts its code in either direction, codes that belong to another kind, malformed
    // references, one reference of 257 characters, and text that is not JSON.
    const std::string cases[] = {
        R"({"result":"waiting_user_input",)" + ref + R"(,"request_revision":0)" + waiting_tail + R"(,"run_epoch":1})",
        R"({"result":"waiting_user_input",)" + ref + R"(,"request_revision":1)" + waiting_tail + R"(,"run_epoch":0})",
        R"({"result":"waiting_user_input",)" + ref +
            R"(,"request_revision":1,"deadline_at":"2026-01-02T08:00:00","run_ref":")" + kRun + R"(","run_epoch":1})",
        R"({"result":"waiting_user_input",)" + ref + R"(,"request_revision":9223372036854775808)" + waiting_tail +
            R"(,"run_epoch":1})",
        R"({"result":"timed_out",)" + ref + R"(,"code":"request_timed_out","extra":1})",
        R"({"result":"timed_out",)" + ref + R"(})",
        R"({"result":"answered",)" + ref + R"(,"code":"request_timed_out"})",
        R"({"result":"answer_failed",)" + ref + R"(,"code":"answer_dispatch_unavailable","retryable":false})",
        R"({"result":"answer_failed",)" + ref + R"(,"code":"request_changed","retryable":true})",
        R"({"result":"answer_failed",)" + ref + R"(,"code":"request_timed_out","retryable":false})",
        R"({"result":"timed_out",)" + ref + R"(,"code":"request_expired"})",
        R"({"result":"desktop_action_required","code":"request_changed"})",
        R"({"result":"timed_out","user_input_request_ref":"rbr-abc","code":"request_timed_out"})",
        R"({"result":"timed_out","user_input_request_ref":"RBR_abc","code":"request_timed_out"})",
        R"({"result":"timed_out","user_input_request_ref":"rbr_é","code":"request_timed_out"})",
        R"({"result":"timed_out","user_input_request_ref":"rbr_)" + std::string(253, 'a') +
            R"(","code":"request_timed_out"})",
        "not json",
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_remote_ask_user_task_result(text)) << text;
}

// Spaces after the object are legal JSON, so the text of 4096 bytes parses and the one of 4097 can
// fail only because of its size.
TEST(RemoteAskUserTaskResult, TheBoundIsOnTheStoredBytes) {
    // "rbr_" alone is a well-formed reference; padding with spaces sets the length.
    const std::string body = R"({"result":"timed_out","user_input_request_ref":"rbr_","code":"request_timed_out"})";
    const std::string at_limit = body + std::string(4096 - body.size(), ' ');
    EXPECT_TRUE(parse_remote_ask_user_task_result(at_limit));
    EXPECT_FALSE(parse_remote_ask_user_task_result(at_limit + " "));
}

}  // namespace
}  // namespace qm::feishu_bot
