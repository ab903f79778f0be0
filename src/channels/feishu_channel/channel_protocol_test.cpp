/*
 * Pins the line protocol by feeding fixed texts and values through its readers and writers. Two
 * tests send every kind of event and command through a full circle of writer, reader and writer
 * again, and compare the two texts. The other tests are mostly tables of input and expected
 * outcome, placed on both sides of a limit so that a shifted bound shows up. The exact strings
 * expected here are part of the contract, so changing a log line or a key name means changing them
 * too. Only the stderr filter carries state from one call to the next.
 */
#include "channels/feishu_channel/channel_protocol.h"

#include <gtest/gtest.h>

namespace qm::feishu_bot {
namespace {

// The loop wraps the innermost "{}" depth - 2 times, which gives depth - 1 levels, and the event
// around it supplies the last one. For 127 that is 125 wraps and 126 levels, so the whole line is
// 127 objects deep.
std::string nested_object(int depth) {
    // `depth` levels of objects, the outer event counting as one.
    std::string inner = "{}";
    for (int i = 2; i < depth; ++i) inner = "{\"a\":" + inner + "}";
    return inner;
}

// Each line must be accepted or refused as a whole; the text of the failure is printed but not
// compared, so rewording it breaks nothing here.
TEST(SidecarEventParse, AcceptsAndRefusesLines) {
    struct Case {
        std::string line;
        bool ok;
    };
    // The nine message keys without the surrounding braces, so that a case can append a further
    // key before closing the object.
    const std::string msg =
        R"("eventId":"e","messageId":"m","occurredAt":"1","msgType":"text","chatType":"p2p","receiveId":"c","senderOpenId":"ou","tenantKey":"t","text":"hi")";
    // The cases show that "started" tolerates extra keys, while "stopped", "message" and the
    // action value refuse them. Integers must be written as integers: 600 passes, 600.0 and 6e2 do
    // not. The bounds are those of the field types, so 4294967295 still fits the version and
    // 4294967296 does not, and 9223372036854775808 is one past the signed 64-bit range. A null
    // stands for an absent optional scalar, but recommendedMissing may only be left out, not null.
    // The last two cases put the nesting limit between 127 and 128 levels.
    const Case cases[] = {
        {R"({"type":"started"})", true},
        {R"({"type":"started","anything":[1,2]})", true},
        {R"({"type":"stopped","reason":"x"})", true},
        {R"({"type":"stopped","reason":"x","extra":1})", false},
        {R"({"type":"stopped","reason":null})", false},
        {R"({"type":"stopped"})", false},
        {R"({"type":"Ready","protocolVersion":1,"capabilities":[]})", false},
        {R"({"protocolVersion":1,"capabilities":[]})", false},
        {R"({"type":7})", false},
        {R"({"type":"started"}{"type":"started"})", false},
        {R"({"type":"started"} x)", false},
        {R"({"type":"stopped","reason":"a","reason":"b"})", false},
        {R"([{"type":"started"}])", false},
        {R"({"type":"registrationQr","requestId":"r","url":"u","expiresIn":600})", true},
        {R"({"type":"registrationQr","requestId":"r","url":"u","expiresIn":600.0})", false},
        {R"({"type":"registrationQr","requestId":"r","url":"u","expiresIn":6e2})", false},
        {R"({"type":"registrationQr","requestId":"r","url":"u","expiresIn":9223372036854775808})", false},
        {R"({"type":"ready","protocolVersion":4294967295,"capabilities":[]})", true},
        {R"({"type":"ready","protocolVersion":4294967296,"capabilities":[]})", false},
        {R"({"type":"ready","protocolVersion":-1,"capabilities":[]})", false},
        {R"({"type":"ready","protocolVersion":1,"capabilities":["registerApp",2]})", false},
        {R"({"type":"verification","complete":true,"missing":[],"remediation":""})", true},
        {R"({"type":"verification","complete":true,"missing":[],"remediation":"","recommendedMissing":null})", false},
        {R"({"type":"verification","complete":true,"missing":[]})", false},
        {R"({"type":"deliveryReceipt"})", true},
        {R"({"type":"deliveryReceipt","requestId":null,"messageId":"om"})", true},
        {R"({"type":"error","code":"x","definitive":"yes"})", false},
        {R"({"type":"error","code":"x","httpStatus":null,"definitive":null})", true},
        {"{\"type\":\"message\"," + msg + "}", true},
        {"{\"type\":\"message\"," + msg + ",\"chatId\":\"c\"}", false},
        {R"({"type":"cardAction","eventId":"e","messageId":"m","chatType":"p2p","receiveId":"c","senderOpenId":"o","tenantKey":"t","actionValue":{"schema":"quillmark.ask_user.v1","userInputRequestRef":"rbr_a","expectedRequestRevision":1,"questionId":"q1","answer":"好"}})",
         true},
        {R"({"type":"cardAction","eventId":"e","messageId":"m","chatType":"p2p","receiveId":"c","senderOpenId":"o","tenantKey":"t","actionValue":{"schema":"quillmark.ask_user.v1","userInputRequestRef":"rbr_a","expectedRequestRevision":1,"questionId":"q1","answer":"好","x":1}})",
         false},
        {R"({"type":"cardAction","eventId":"e","messageId":"m","chatType":"p2p","receiveId":"c","senderOpenId":"o","tenantKey":"t","actionValue":{"schema":"other"}})",
         false},
        {"{\"type\":\"started\",\"deep\":" + nested_object(127) + "}", true},
        {"{\"type\":\"started\",\"deep\":" + nested_object(128) + "}", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_sidecar_event(c.line);
        // The conditional is needed because error() may only be called when there is no value, and
        // a line that was wrongly accepted has one.
        EXPECT_EQ(parsed.has_value(), c.ok) << c.line << (parsed ? "" : " — " + parsed.error());
    }
}

TEST(SidecarEventParse, TrimsSpacesAndCarriageReturn) {
    // The space before the carriage return checks that both are trimmed together, in whatever
    // order they end the line.
    auto parsed = parse_sidecar_event("  {\"type\":\"stopped\",\"reason\":\"r\"} \r");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<event::Stopped>(*parsed).reason, "r");
    // Here "type" is not the first key, so the reader can't rely on position. The line also leaves
    // out recommendedMissing, which must come back as an empty list.
    auto verification = parse_sidecar_event(R"({"remediation":"开通","type":"verification","missing":["im:message"],"complete":false})");
    ASSERT_TRUE(verification);
    const auto& v = std::get<event::Verification>(*verification);
    EXPECT_EQ(v.missing, std::vector<std::string>{"im:message"});
    EXPECT_TRUE(v.recommended_missing.empty());
}

TEST(SidecarEventLine, RoundTripsEveryKind) {
    // One entry for each alternative of SidecarEvent; a new event kind needs a new entry, since
    // nothing forces the table to keep up. The message text holds a line feed on purpose, to prove
    // it is escaped.
    const SidecarEvent events[] = {
        event::Ready{1, {"registerApp"}},
        event::Started{},
        event::Stopped{"bye"},
        event::Error{"boom", "r1", "sendCard", 400, 230, true},
        event::RegistrationQr{"r", "https://x/qr", 600},
        event::RegistrationStatus{"r", "等待扫码", 5},
        event::RegistrationFailed{"r", "expired"},
        event::RegistrationComplete{"r", "cli_a", "sec"},
        event::Verification{false, {"im:message"}, "去开通", {"im:resource"}},
        event::DeliveryReceipt{"r", "om_1"},
        event::Message{"e", "m", "1", "text", "p2p", "oc", "ou", "tk", "案件\n列表"},
        event::CardAction{"e", "m", "p2p", "oc", "ou", "tk", ApproveRestrictedActionValue{"rbr_a", "rbr_b", 3, "approve"}},
    };
    for (const auto& e : events) {
        const std::string line = sidecar_event_line(e);
        ASSERT_EQ(line.back(), '\n');
        // The first line feed found must be the last character. A raw one inside a text would
        // split the event in two for a reader that works line by line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        auto back = parse_sidecar_event(line);
        ASSERT_TRUE(back) << line << " — " << back.error();
        EXPECT_EQ(back->index(), e.index());
        // The event structs have no equality operator, so sameness is judged by the alternative's
        // index and by writing the event again.
        EXPECT_EQ(sidecar_event_line(*back), line);
    }
}

// The capability may stand anywhere in the list but must match in exact case, and version 2 is
// refused even with the right capability.
TEST(ChannelReadiness, NeedsVersionOneAndRegistration) {
    EXPECT_TRUE(ready_is_usable({1, {"x", "registerApp"}}));
    EXPECT_FALSE(ready_is_usable({2, {"registerApp"}}));
    EXPECT_FALSE(ready_is_usable({1, {"registerapp"}}));
    EXPECT_FALSE(ready_is_usable({1, {}}));
}

TEST(ChannelCommandLine, CompactSingleLineAndReadBack) {
    // All nine commands, with RegisterApp and Send given both with and without their optional
    // field. The secret with CR and LF and the two-line text force the writer to escape line
    // breaks.
    const ChannelCommand commands[] = {
        command::RegisterApp{"0b1e4f3c-1111-4222-8333-444455556666", std::nullopt},
        command::RegisterApp{"0b1e4f3c-1111-4222-8333-444455556666", "cli_a"},
        command::CancelRegistration{},
        command::Start{"cli_a", "s\r\nx"},
        command::Verify{"cli_a"},
        command::Send{std::nullopt, "p2p", "oc_1", "第一行\n第二行"},
        command::Send{"d1", "p2p", "oc_1", "t"},
        command::SendCard{"d2", "p2p", "oc_1", core::Json{{"header", {{"title", "x"}}}}},
        command::SendFile{"d3", "p2p", "oc_1", "a.pdf", "/tmp/a.pdf"},
        command::UpdateCard{"d4", "p2p", "oc_1", core::Json::object(), "om_1"},
        command::Stop{},
    };
    for (const auto& c : commands) {
        const std::string line = channel_command_line(c);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        auto back = parse_channel_command(line);
        ASSERT_TRUE(back) << line << " — " << back.error();
        EXPECT_EQ(channel_command_line(*back), line);
    }
    // An absent app id is written as an explicit null, and the comparison also fixes the order of
    // the keys.
    EXPECT_EQ(channel_command_line(command::RegisterApp{"r", std::nullopt}),
              "{\"type\":\"registerApp\",\"requestId\":\"r\",\"appId\":null}\n");
    // Keys in any order are read; unknown keys are not.
    EXPECT_TRUE(parse_channel_command(R"({"appId":"a","type":"verify"})"));
    EXPECT_FALSE(parse_channel_command(R"({"appId":"a","type":"verify","x":1})"));
    // The card must be a JSON object; a string that merely contains JSON text is refused.
    EXPECT_FALSE(parse_channel_command(R"({"type":"sendCard","requestId":"r","chatType":"p2p","receiveId":"c","card":"{}"})"));
}

// Characters outside the allowed set are dropped, not converted: "Rate-Limited!" loses "R", "-",
// "L" and "!" and leaves "ateimited". The cap of 48 counts what follows the prefix, so sixty
// letters give 56 characters in total. A Feishu code wins over the text, even when negative.
TEST(ChannelErrors, FailureCodes) {
    struct Case {
        std::string code;
        std::optional<std::int64_t> feishu;
        std::string expected;
    };
    const std::string sixty(60, 'q');
    const Case cases[] = {
        {"Rate-Limited!", std::nullopt, "sidecar_ateimited"},
        {"Rate-Limited!", 230, "feishu_230"},
        {"x", -5, "feishu_-5"},
        {"!!-- ..", std::nullopt, "sidecar_command_failed"},
        {"", std::nullopt, "sidecar_command_failed"},
        {sixty, std::nullopt, "sidecar_" + std::string(48, 'q')},
        {"send_failed_2", std::nullopt, "sidecar_send_failed_2"},
    };
    for (const auto& c : cases) EXPECT_EQ(delivery_failure_code(c.code, c.feishu), c.expected) << c.code;
}

TEST(ChannelErrors, CommandNamesAndLogLine) {
    EXPECT_EQ(known_command_name("sendCard"), "sendCard");
    EXPECT_EQ(known_command_name("SendCard"), "unknown");
    EXPECT_EQ(known_command_name(std::nullopt), "unknown");
    EXPECT_TRUE(is_outbound_command_name("updateCard"));
    // "verify" is a known command, yet it isn't outbound, so the two checks are not
    // interchangeable.
    EXPECT_FALSE(is_outbound_command_name("verify"));
    // The code is logged as received, while the command goes through the known names, so
    // "SENDCARD" becomes "unknown". Missing numbers print as None, and a missing definitive flag
    // prints as false.
    EXPECT_EQ(sidecar_error_log_line({"Boom", "r", "sendCard", 400, std::nullopt, true}),
              "[feishu-bot] sidecar 报告命令错误: code=Boom cmd=sendCard http=Some(400) feishu=None definitive=true");
    EXPECT_EQ(sidecar_error_log_line({"x", std::nullopt, "SENDCARD", std::nullopt, -1, std::nullopt}),
              "[feishu-bot] sidecar 报告命令错误: code=x cmd=unknown http=None feishu=Some(-1) definitive=false");
}

TEST(CardActionValues, AcceptableOnlyWhenUsable) {
    const std::string long_answer(513, 'a');
    const std::string ok_answer(512, 'a');
    struct Case {
        CardActionValue value;
        bool acceptable;
    };
    // The answer limit lies between 512 and 513 letters, and an answer made only of blanks is
    // refused, the ideographic space U+3000 included. Revision and epoch must be at least 1.
    const Case cases[] = {
        {AskUserValue{"rbr_req1", 1, "q1", "同意"}, true},
        {AskUserValue{"rbr_req1", 1, "q1", ok_answer}, true},
        {AskUserValue{"rbr_req1", 1, "q2", "同意"}, false},
        {AskUserValue{"rbr_req1", 1, "q1", long_answer}, false},
        {AskUserValue{"rbr_req1", 0, "q1", "同意"}, false},
        {AskUserValue{"rbr_req1", 1, "q1", " \u3000 "}, false},
        {AskUserValue{"req1", 1, "q1", "同意"}, false},
        {ApproveRestrictedActionValue{"rbr_a", "rbr_b", 1, "approve"}, true},
        {ApproveRestrictedActionValue{"rbr_a", "rbr_b", 1, "reject"}, false},
        {ApproveRestrictedActionValue{"rbr_a", "rbr-b", 1, "approve"}, false},
        {ApproveRestrictedActionValue{"rbr_a", "rbr_b", 0, "approve"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card_action_value_acceptable(c.value), c.acceptable);
        // The round trip runs for unacceptable values too. Reading checks only the shape, so a
        // value that parses must still pass card_action_value_acceptable before it is acted upon.
        auto back = card_action_value_from_json(card_action_value_to_json(c.value));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.value);
    }
    // Five keys: the four fields and the schema that tells the two kinds apart.
    EXPECT_EQ(card_action_value_to_json(AskUserValue{"rbr_r", 2, "q1", "a"}).size(), 5u);
}

// The prefix counts towards the length: 4 + 252 is the largest size accepted, 256 bytes, and the
// bare prefix is the smallest.
TEST(OpaqueReferences, Shape) {
    EXPECT_TRUE(is_remote_opaque_reference("rbr_"));
    EXPECT_TRUE(is_remote_opaque_reference("rbr_" + std::string(252, 'Z')));
    EXPECT_FALSE(is_remote_opaque_reference("rbr_" + std::string(253, 'Z')));
    EXPECT_FALSE(is_remote_opaque_reference("rbr"));
    EXPECT_FALSE(is_remote_opaque_reference("RBR_abc"));
    EXPECT_FALSE(is_remote_opaque_reference("rbr_a-b"));
    EXPECT_FALSE(is_remote_opaque_reference("rbr_案"));
}

TEST(ChannelStderr, DiagnosticLines) {
    struct Case {
        std::string line;
        bool diagnostic;
    };
    // The form is strict: single spaces, http before feishu, exact command names and nothing after
    // the last field. Numbers may carry a sign but need digits and must fit their type, so the
    // twenty nines are refused.
    const Case cases[] = {
        {"[feishu-channel] started", true},
        {"[feishu-channel] send_failed cmd=sendCard http=400 feishu=1234", true},
        {"[feishu-channel] x cmd=stop", true},
        {"[feishu-channel] x cmd=send feishu=-5", true},
        {"[feishu-channel] x cmd=send http=+5", true},
        {"[feishu-channel] x cmd=send http=+", false},
        {"[feishu-channel] x cmd=sendCard feishu=1 extra", false},
        {"[feishu-channel] x cmd=sendCard feishu=1 http=2", false},
        {"[feishu-channel] X cmd=stop", false},
        {"[feishu-channel] x cmd=stop  feishu=1", false},
        {"[feishu-channel] x cmd=SendCard", false},
        {"[feishu-channel] started2", false},
        {"[feishu-channel]started", false},
        {"[feishu-channel] " + std::string(65, 'a'), false},
        {"[feishu-channel] x cmd=send http=99999999999999999999", false},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_diagnostic(c.line).has_value(), c.diagnostic) << c.line;
    EXPECT_EQ(channel_stderr_log_line("[feishu-channel] started"), "[feishu-bot] sidecar diagnostic code=started");
    // An unexpected line is cut to 500 characters: the five of "oops " and 495 of the 600 letters.
    EXPECT_EQ(channel_stderr_log_line("oops " + std::string(600, 'z')), "[feishu-bot] sidecar stderr: oops " + std::string(495, 'z'));
}

TEST(ChannelStderr, UnexpectedLinesAreCapped) {
    // One filter serves the whole test because the count lives in it; the later checks depend on
    // the limit having been reached.
    ChannelStderrFilter filter;
    int logged = 0, notices = 0;
    for (int i = 0; i < 60; ++i) {
        for (const auto& l : filter.accept("panic " + std::to_string(i))) {
            ++logged;
            notices += l == "[feishu-bot] sidecar stderr: further unexpected lines suppressed";
        }
    }
    // Sixty unexpected lines give 50 logged ones plus a single notice. The sum doesn't depend on
    // which call returns the notice.
    EXPECT_EQ(logged, 51);
    EXPECT_EQ(notices, 1);
    // Diagnostic lines are never suppressed; blank lines give nothing.
    EXPECT_EQ(filter.accept("[feishu-channel] started").size(), 1u);
    EXPECT_TRUE(filter.accept("   ").empty());
}

}  // namespace
}  // namespace qm::feishu_bot
