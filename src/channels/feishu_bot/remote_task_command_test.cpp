/*
 * Pins down how a remote task command turns into text and back, and which commands count as valid.
 * Decoding and validation are exercised as separate steps: the decoder judges the shape of the
 * JSON, and validation then judges the values. Tables of literal commands and byte strings fix the
 * stored form, since the payload hash is taken over those bytes. The limit cases start from a
 * valid command and change one slot, so a wrong result points at that slot.
 */
#include "channels/feishu_bot/remote_task_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/core/hash.h"

namespace qm::feishu_bot {
namespace {

using K = RemoteTaskKind;

// Builds text from a whole UTF-8 unit, so `n` counts characters where the unit has several bytes:
// repeat("中", 64) is 64 characters but 192 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The baseline for the limit cases. The revision is 1 because 0 is refused for kinds that pin one,
// and only `AnswerAskUser` gets an answer, under the id "q1".
RemoteTaskCommand command(K kind, std::string text = {}) {
    RemoteTaskCommand c{kind, "ev1", "rbr_abc", 1, std::move(text), {}};
    if (kind == K::AnswerAskUser) c.answers = {{"q1", "同意"}};
    return c;
}

TEST(RemoteTaskCommandCodec, AnyMemberOrderDecodesAndEncodesCanonically) {
    // The members are out of order and the text has outer spaces; both must be accepted on input
    // and leave no trace in the encoded form.
    const auto decoded =
        decode_remote_task_command(R"( {"event_id":"e","command":"pause_run","expected_run_epoch":3,"run_ref":"rbr_x"} )");
    // Stops the test here on failure, because the next lines dereference the result.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(validate_remote_task_command(*decoded));
    EXPECT_EQ(encode_remote_task_command(*decoded),
              R"({"command":"pause_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":3})");

    const struct {
        RemoteTaskCommand command;
        std::string bytes;
    } cases[] = {
        {{K::CreateConversation, "e", "rbr_w", 2, "oc_1", {}},
         R"({"command":"create_conversation","event_id":"e","workspace_ref":"rbr_w","expected_workspace_revision":2,"transport_conversation_id":"oc_1"})"},
        {{K::ViewDocumentVersion, "e", "rbr_v", 0, {}, {}},
         R"({"command":"view_document_version","event_id":"e","document_version_ref":"rbr_v"})"},
        {{K::AnswerAskUser, "e", "rbr_q", 4, {}, {{"q1", "是"}}},
         R"({"command":"answer_ask_user","event_id":"e","user_input_request_ref":"rbr_q","expected_request_revision":4,"answers":[{"question_id":"q1","answer":"是"}]})"},
        {{K::CreateDocument, "e", "rbr_w", 1, "一\n\x1f\"\\/\x7f", {}},
         "{\"command\":\"create_document\",\"event_id\":\"e\",\"workspace_ref\":\"rbr_w\",\"expected_workspace_revision\":1,"
         "\"title\":\"一\\n\\u001f\\\"\\\\/\x7f\"}"},
    };
    // Checks both directions, so a field that is encoded but dropped on decoding, or the reverse,
    // shows up as an unequal command.
    for (const auto& c : cases) {
        const auto bytes = encode_remote_task_command(c.command);
        EXPECT_EQ(bytes, c.bytes);
        const auto back = decode_remote_task_command(bytes);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.command);
        // A stored command that is decoded and encoded again must keep its hash; otherwise it
        // would no longer match the payload hash of its task.
        EXPECT_EQ(core::sha256_hex(encode_remote_task_command(*back)), core::sha256_hex(c.bytes));
    }
}

TEST(RemoteTaskCommandCodec, RefusesObjectsThatAreNotExactlyOneCommand) {
    // Each text breaks one rule of the shape. Among them are a field of another kind, a missing
    // field, a repeated field, an unknown kind, text after the object and an extra member inside
    // an answer. For the integer, 1.0 and "1" have the wrong type, and 9223372036854775808 is one
    // more than the largest signed 64-bit value.
    const char* refused[] = {
        R"({"command":"pause_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":1,"message":"m"})",
        R"({"command":"steer_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":1})",
        R"({"command":"view_document_version","event_id":"e","document_version_ref":"rbr_v","expected_run_epoch":1})",
        R"({"command":"pause_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":1.0})",
        R"({"command":"pause_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":9223372036854775808})",
        R"({"command":"pause_run","event_id":"e","event_id":"e","run_ref":"rbr_x","expected_run_epoch":1})",
        R"({"command":"pause_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":"1"})",
        R"({"command":"stop_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":1})",
        R"({"event_id":"e","run_ref":"rbr_x","expected_run_epoch":1})",
        R"({"command":"pause_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":1} x)",
        R"([{"command":"pause_run"}])",
        R"({"command":"answer_ask_user","event_id":"e","user_input_request_ref":"rbr_q","expected_request_revision":1,"answers":[{"question_id":"q1","answer":"a","x":1}]})",
        R"({"command":"answer_ask_user","event_id":"e","user_input_request_ref":"rbr_q","expected_request_revision":1,"answers":{"question_id":"q1","answer":"a"}})",
    };
    for (const char* text : refused) EXPECT_FALSE(decode_remote_task_command(text)) << text;

    // Zero and negative epochs are well-formed integers, so decoding succeeds and validation is
    // what refuses them.
    for (const char* text : {R"({"command":"pause_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":0})",
                             R"({"command":"pause_run","event_id":"e","run_ref":"rbr_x","expected_run_epoch":-1})"}) {
        const auto decoded = decode_remote_task_command(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_FALSE(validate_remote_task_command(*decoded)) << text;
    }
}

TEST(RemoteTaskCommandCodec, ValidationLimits) {
    // Picks a text the kind accepts before applying `change`, because an action reference and a
    // skill name have their own form. Kinds without a text also carry "t" here, and the accepted
    // `PauseRun` rows show that it does not affect their result.
    const auto with = [](K kind, auto change) {
        auto c = command(kind, kind == K::ApproveRestrictedAction ? "rbr_act" : kind == K::RunGovernedSkill ? "s-1_a" : "t");
        change(c);
        return c;
    };
    // Most limits are tested on both sides of the edge. Lengths of steering text and answers count
    // characters, not bytes: 4097 times "中" is 12291 bytes and is refused, though a message of
    // 16384 ASCII letters passes. An event id of 256 spaces has an allowed length but is refused
    // as blank.
    const struct {
        RemoteTaskCommand command;
        bool valid;
    } cases[] = {
        {with(K::PauseRun, [](auto& c) { c.reference = "rbr_"; }), true},
        {with(K::PauseRun, [](auto& c) { c.reference = "RBR_a"; }), false},
        {with(K::PauseRun, [](auto& c) { c.reference = "rbr_a-b"; }), false},
        {with(K::PauseRun, [](auto& c) { c.reference = "rbr_é"; }), false},
        {with(K::PauseRun, [](auto& c) { c.reference = "rbr_" + std::string(253, 'a'); }), false},
        {with(K::PauseRun, [](auto& c) { c.event_id = std::string(256, ' '); }), false},
        {with(K::PauseRun, [](auto& c) { c.event_id = std::string(257, 'a'); }), false},
        {with(K::PauseRun, [](auto& c) { c.event_id = std::string(256, 'a'); }), true},
        {with(K::ViewDocumentVersion, [](auto& c) { c.expected = 0; }), true},
        {with(K::SteerRun, [](auto& c) { c.text = repeat("中", 4096); }), true},
        {with(K::SteerRun, [](auto& c) { c.text = repeat("中", 4097); }), false},
        {with(K::SendMessage, [](auto& c) { c.text = std::string(16384, 'a'); }), true},
        {with(K::SendMessage, [](auto& c) { c.text = std::string(16385, 'a'); }), false},
        {with(K::SendMessage, [](auto& c) { c.text = " \n"; }), false},
        {with(K::AnswerAskUser, [](auto& c) { c.answers = {{"q1", repeat("中", 64)}}; }), true},
        {with(K::AnswerAskUser, [](auto& c) { c.answers = {{"q1", std::string(65, 'a')}}; }), false},
        {with(K::AnswerAskUser, [](auto& c) { c.answers = {{"q2", "a"}}; }), false},
        {with(K::AnswerAskUser, [](auto& c) { c.answers = {{"q1", "a"}, {"q1", "b"}}; }), false},
        {with(K::RunGovernedSkill, [](auto& c) { c.text = "写 作"; }), false},
        {with(K::ApproveRestrictedAction, [](auto& c) { c.text = "act"; }), false},
        {with(K::CreateConversation, [](auto& c) { c.text = std::string(513, 'c'); }), false},
        {with(K::CreateDocument, [](auto& c) { c.text = std::string(257, 't'); }), false},
        {with(K::SaveDocumentVersion, [](auto& c) { c.text = std::string(262144, 'x'); }), true},
        {with(K::SaveDocumentVersion, [](auto& c) { c.text = std::string(262145, 'x'); }), false},
    };
    // The message shows only the first 120 bytes of the command, enough for its kind and reference
    // without printing a text of 262145 letters.
    for (const auto& c : cases)
        EXPECT_EQ(validate_remote_task_command(c.command), c.valid) << encode_remote_task_command(c.command).substr(0, 120);
}

}  // namespace
}  // namespace qm::feishu_bot
