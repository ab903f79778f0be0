/*
 * Pins the stored form of the results from both directions. A table of JSON texts goes through the
 * reader, and each accepted one is written and read again to show that nothing is lost. A second
 * test compares written texts in full, checks that broken results are refused by the writer, and
 * probes the reader's size limit at its edge.
 */
#include "channels/feishu_bot/control_result.h"

#include <gtest/gtest.h>

namespace qm::feishu_bot {
namespace {

// Both references have a shape the validator accepts, so a refused case fails for the reason in
// its name and not because of its reference.
const std::string kRef = "rbr_" + std::string(64, 'a');
const std::string kOther = "rbr_" + std::string(64, 'b');

// Many refused cases sit beside an accepted one that differs in little, such as a code of 129
// bytes against 128, to show which rule decides. Accepted cases also leave out optional keys,
// which must read the same as null.
TEST(RemoteControlTaskResult, StoredTextsAreReadOnlyWhenEveryRuleHolds) {
    // The reference with its JSON quotes already on, ready to be spliced between the raw string
    // pieces.
    const std::string r = "\"" + kRef + "\"";
    const struct {
        std::string name, text;
        bool valid;
    } cases[] = {
        {"running and waiting in phase running",
         R"({"result":"run_progress","run_ref":)" + r +
             R"(,"run_epoch":1,"state":"running","phase":"running","waiting_for_user":true,"terminal_at":null,"code":null})",
         false},
        {"running and waiting in phase waiting_for_user",
         R"({"result":"run_progress","run_ref":)" + r +
             R"(,"run_epoch":1,"state":"running","phase":"waiting_for_user","waiting_for_user":true})",
         true},
        {"paused while waiting",
         R"({"result":"run_progress","run_ref":)" + r +
             R"(,"run_epoch":2,"state":"paused","phase":"paused","waiting_for_user":true})",
         true},
        {"end time that is no time",
         R"({"result":"run_progress","run_ref":)" + r +
             R"(,"run_epoch":1,"state":"completed","phase":"terminal","waiting_for_user":false,"terminal_at":"not-a-time"})",
         false},
        {"ended run without its end time",
         R"({"result":"run_progress","run_ref":)" + r +
             R"(,"run_epoch":1,"state":"completed","phase":"terminal","waiting_for_user":false})",
         true},
        {"epoch 0",
         R"({"result":"run_progress","run_ref":)" + r +
             R"(,"run_epoch":0,"state":"completed","phase":"terminal","waiting_for_user":false})",
         false},
        {"a key named twice",
         R"({"result":"run_progress","run_ref":)" + r +
             R"(,"run_epoch":1,"state":"completed","phase":"terminal","waiting_for_user":false,"run_epoch":2})",
         false},
        {"new run reference without its epoch",
         R"({"result":"control","action":"resume","status":"accepted","code":null,"new_run_ref":)" + r + "}", false},
        {"new run epoch 0",
         R"({"result":"control","action":"resume","status":"accepted","new_run_ref":)" + r + R"(,"new_run_epoch":0})",
         false},
        {"new run with both", R"({"result":"control","action":"resume","status":"accepted","new_run_ref":)" + r +
                                  R"(,"new_run_epoch":2})",
         true},
        {"code with an upper-case letter", R"({"result":"control","action":"pause","status":"rejected","code":"Bad"})",
         false},
        {"code with a hyphen", R"({"result":"control","action":"pause","status":"rejected","code":"a-b"})", false},
        {"code of 129 bytes",
         R"({"result":"control","action":"pause","status":"rejected","code":")" + std::string(129, 'a') + "\"}", false},
        {"code of 128 bytes",
         R"({"result":"control","action":"pause","status":"rejected","code":")" + std::string(128, 'a') + "\"}", true},
        {"null code", R"({"result":"control","action":"pause","status":"accepted","code":null})", true},
        {"unknown action", R"({"result":"control","action":"stop","status":"accepted"})", false},
        {"approval not given", R"({"result":"restricted_action_approved","action_ref":)" + r + R"(,"approved":false})",
         false},
        {"approval given", R"({"result":"restricted_action_approved","action_ref":)" + r + R"(,"approved":true})", true},
        {"an extra key", R"({"result":"control","action":"pause","status":"accepted","note":"x"})", false},
        {"tag in the wrong case", R"({"result":"Control","action":"pause","status":"accepted"})", false},
        {"pending approval", R"({"result":"restricted_action_pending","action_ref":)" + r + R"(,"run_ref":")" + kOther +
                                 R"(","run_epoch":3})",
         true},
        {"pending approval without its run", R"({"result":"restricted_action_pending","action_ref":)" + r +
                                                 R"(,"run_epoch":3})",
         false},
    };
    for (const auto& c : cases) {
        // Puts the case name into failure messages, since all the cases share the same assertions.
        SCOPED_TRACE(c.name);
        const auto parsed = parse_remote_control_task_result(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid);
        if (!parsed) {
            EXPECT_EQ(parsed.error().kind, RemoteBridgeError::Kind::InvalidInput);
            // A refused text has no value to dereference, so the round trip below is for accepted
            // ones only.
            continue;
        }
        // What is read writes back to a text that reads the same.
        const auto written = serialize_remote_control_task_result(*parsed);
        // An assertion that ends the test, because the next line dereferences `written`.
        ASSERT_TRUE(written);
        const auto again = parse_remote_control_task_result(*written);
        ASSERT_TRUE(again);
        // Compares the structs and not the texts: an input without "code" is written back with
        // "code":null, so the texts may differ while the results are equal.
        EXPECT_EQ(*again, *parsed);
    }
}

// The expected strings fix member order, spacing and explicit nulls all at once, so a change to
// the stored form shows up here even when the round trip still works.
TEST(RemoteControlTaskResult, TheWriterRefusesWhatTheReaderWouldAndKeepsItsOrder) {
    // A failed write turns into an empty string through value_or, so it appears as a plain
    // mismatch instead of an access to a missing value.
    EXPECT_EQ(serialize_remote_control_task_result(resume_outcome_uncertain("remote_control_internal")).value_or(""),
              R"({"result":"control","action":"resume","status":"uncertain","code":"remote_control_internal",)"
              R"("new_run_ref":null,"new_run_epoch":null})");
    // All optional fields are set here, unlike in the resume case above, so both the null and the
    // filled forms are covered.
    EXPECT_EQ(serialize_remote_control_task_result(
                  RunProgressResult{kRef, 2, "cancelled", "terminal", false, "2027-01-04T10:00:00Z", "remote_run_cancelled"})
                  .value_or(""),
              R"({"result":"run_progress","run_ref":")" + kRef +
                  R"(","run_epoch":2,"state":"cancelled","phase":"terminal","waiting_for_user":false,)"
                  R"("terminal_at":"2027-01-04T10:00:00Z","code":"remote_run_cancelled"})");
    // Refused before it is written: an end time that is none, a lone new run.
    EXPECT_FALSE(serialize_remote_control_task_result(
        RunProgressResult{kRef, 1, "completed", "terminal", false, "a", std::nullopt}));
    // The new run has a reference but no epoch, which breaks the rule that both are present or
    // both absent.
    EXPECT_FALSE(serialize_remote_control_task_result(ControlResult{"resume", "accepted", std::nullopt, kRef, std::nullopt}));

    // 4096 bytes at most, on both sides.
    const std::string head = R"({"result":"control","action":"pause","status":"accepted","code":null})";
    // Dropping the closing brace leaves size - 1 bytes; 4096 - size spaces and the brace put back
    // make exactly 4096. Spaces between JSON tokens carry no meaning, so the content is still that
    // of `head`.
    std::string padded = head.substr(0, head.size() - 1) + std::string(4096 - head.size(), ' ') + "}";
    ASSERT_EQ(padded.size(), 4096u);
    EXPECT_TRUE(parse_remote_control_task_result(padded));
    // One more space before the brace gives 4097 bytes of still well-formed JSON, so the size
    // limit alone can cause the refusal.
    padded.insert(padded.size() - 1, " ");
    EXPECT_FALSE(parse_remote_control_task_result(padded));
}

}  // namespace
}  // namespace qm::feishu_bot
