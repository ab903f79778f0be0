/*
 * Follows the identity gate through its states and checks the status helpers against expected
 * results. The gate tests build their own gate, put a code or an identity in it and then send it
 * messages or clicks, so within a test each call starts from the state the previous one left. Time
 * is a fixed constant plus an offset, which lets expiry be tested to the second without waiting.
 * Codes are random, so the tests read them from the gate instead of expecting a given value.
 */
#include "channels/feishu_bot/identity_gate.h"

#include <gtest/gtest.h>

#include <regex>

namespace qm::feishu_bot {
namespace {

const core::SystemTime kNow{std::chrono::seconds{1'800'000'000}};

TEST(PairingCodes, ShapeLifetimeAndAttempts) {
    const auto code = new_pairing_code(kNow);
    EXPECT_TRUE(std::regex_match(code.code, std::regex("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}"))) << code.code;
    EXPECT_EQ(code.expires_at, kNow + std::chrono::seconds(600));
    EXPECT_EQ(code.attempts_left, 5);
    EXPECT_NE(new_pairing_code(kNow).code, code.code);
}

TEST(PairingCodes, ExpiryIsStrict) {
    FeishuIdentityGate gate;
    gate.pairing = new_pairing_code(kNow);
    expire_pairing_code(gate, kNow + std::chrono::seconds(600));
    EXPECT_TRUE(gate.pairing);  // exactly at the expiry it still stands
    expire_pairing_code(gate, kNow + std::chrono::seconds(601));
    EXPECT_FALSE(gate.pairing);
}

TEST(IdentityGate, RenewOnlyWhileNobodyIsBoundOrPending) {
    const FeishuIdentity who{"ou_1", "t_1"};
    FeishuIdentityGate gate;
    renew_pairing_code(gate, kNow);
    ASSERT_TRUE(gate.pairing);
    const auto first = gate.pairing->code;
    // Setting pending by hand leaves the old code in the gate, whereas check_inbound_identity
    // would have dropped it. Finding that code unchanged afterwards proves that renewal did
    // nothing.
    gate.pending = who;
    renew_pairing_code(gate, kNow + std::chrono::seconds(5));
    EXPECT_EQ(gate.pairing->code, first);
    EXPECT_EQ(pending_identity_pair(gate), who);
    bind_confirmed_identity(gate, who);
    EXPECT_EQ(gate.bound, who);
    EXPECT_FALSE(gate.pending);
    EXPECT_FALSE(gate.pairing);
    renew_pairing_code(gate, kNow);
    EXPECT_FALSE(gate.pairing);
    reset_identity_gate(gate, kNow);
    EXPECT_FALSE(gate.bound);
    EXPECT_TRUE(gate.pairing);
}

TEST(IdentityGate, PairingMessages) {
    EXPECT_EQ(parse_pairing_message("绑定 3f9a-0c71-b2d4"), "3F9A-0C71-B2D4");
    // U+3000 is a white-space character of three bytes in UTF-8, so this fails if words are split
    // at ASCII spaces only.
    EXPECT_EQ(parse_pairing_message("  /绑定\u3000AB12-cd34-EF56  "), "AB12-CD34-EF56");
    EXPECT_FALSE(parse_pairing_message("绑定"));
    EXPECT_FALSE(parse_pairing_message("绑定 a b"));
    EXPECT_FALSE(parse_pairing_message("绑定x AB12"));
    EXPECT_FALSE(parse_pairing_message("案件"));
}

TEST(IdentityGate, StrangerPairsWithTheRightCodeOnly) {
    FeishuIdentityGate gate;
    gate.pairing = new_pairing_code(kNow);
    const std::string code = gate.pairing->code;
    auto check = [&](std::string_view text, std::string_view chat = "p2p", std::string_view receive = "ou_s") {
        return check_inbound_identity(gate, chat, receive, "ou_s", "t_1", text, kNow);
    };
    // Group chats, a receive id that is not the sender, or another text: refused, the code untouched.
    EXPECT_EQ(check("绑定 " + code, "group"), InboundDisposition::Rejected);
    EXPECT_EQ(check("绑定 " + code, "p2p", "oc_other"), InboundDisposition::Rejected);
    EXPECT_EQ(check("案件"), InboundDisposition::Rejected);
    // Three refusals and no attempt spent: two stopped at the chat checks and the third was no
    // pairing message. Only a pairing message with a wrong code, as in the next call, counts.
    EXPECT_EQ(gate.pairing->attempts_left, 5);
    EXPECT_EQ(check("绑定 0000-0000-0000"), InboundDisposition::Rejected);
    EXPECT_EQ(gate.pairing->attempts_left, 4);
    EXPECT_EQ(check("绑定 " + code), InboundDisposition::PairingPending);
    EXPECT_EQ(gate.pending, (FeishuIdentity{"ou_s", "t_1"}));
    EXPECT_FALSE(gate.pairing);
    // While someone is pending, everybody else (and the code again) is refused.
    EXPECT_EQ(check("绑定 " + code), InboundDisposition::Rejected);
    bind_confirmed_identity(gate, *gate.pending);
    // The same text was refused above; once an identity is bound, only the chat and the ids count
    // and the text is not parsed.
    EXPECT_EQ(check("案件"), InboundDisposition::Authorized);
    EXPECT_EQ(check_inbound_identity(gate, "p2p", "ou_x", "ou_x", "t_1", "案件", kNow), InboundDisposition::Rejected);
    EXPECT_TRUE(is_bound_identity(gate, " ou_s ", "t_1"));
    EXPECT_FALSE(is_bound_identity(gate, "ou_s", " "));
}

TEST(IdentityGate, FiveWrongCodesOrExpiryDropTheCode) {
    FeishuIdentityGate gate;
    gate.pairing = new_pairing_code(kNow);
    const std::string code = gate.pairing->code;
    // The text holds letters outside A to F, so it cannot equal a generated code. The counter goes
    // from 5 to 0 and the fifth call drops the code, after which even the right one is refused.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(check_inbound_identity(gate, "p2p", "ou_s", "ou_s", "t", "绑定 WRONG-CODE-0000", kNow),
                  InboundDisposition::Rejected);
    }
    EXPECT_FALSE(gate.pairing);
    EXPECT_EQ(check_inbound_identity(gate, "p2p", "ou_s", "ou_s", "t", "绑定 " + code, kNow), InboundDisposition::Rejected);
    EXPECT_FALSE(gate.pending);

    gate.pairing = new_pairing_code(kNow);
    const std::string late = gate.pairing->code;
    // The right code, one second past its 600 s: expiry is tested before the comparison, so the
    // code is dropped.
    EXPECT_EQ(check_inbound_identity(gate, "p2p", "ou_s", "ou_s", "t", "绑定 " + late, kNow + std::chrono::seconds(601)),
              InboundDisposition::Rejected);
    EXPECT_FALSE(gate.pairing);
}

TEST(IdentityGate, OnlyTheBoundUsersOwnClicksAreTaken) {
    FeishuIdentityGate gate;
    const CardActionValue approve = ApproveRestrictedActionValue{"rbr_action", "rbr_run", 1, "approve"};
    const CardActionValue answer = AskUserValue{"rbr_request", 1, "q1", "已归还"};
    // Nobody bound yet: no click is taken.
    EXPECT_FALSE(card_press_admissible(gate, approve, "p2p", "ou_1", "ou_1", "t_1"));
    bind_confirmed_identity(gate, FeishuIdentity{"ou_1", "t_1"});
    // Apart from "another user", each refused row changes one argument of the first row and so
    // points at one condition. "another user" changes receiver and sender together, since
    // otherwise the receiver check would refuse it before the bound identity was compared. The
    // last two rows keep chat and ids valid and fail on the card value alone.
    const struct {
        const char* name;
        CardActionValue value;
        const char *chat, *receive, *sender, *tenant;
        bool taken;
    } cases[] = {
        {"the bound user in the one-to-one chat", approve, "p2p", "ou_1", "ou_1", "t_1", true},
        {"an answer, the chat unnamed by the channel", answer, "unknown", "ou_1", "ou_1", "t_1", true},
        {"the bound user in a group", approve, "group", "ou_1", "ou_1", "t_1", false},
        {"another receiver", approve, "p2p", "oc_chat", "ou_1", "t_1", false},
        {"another user", approve, "p2p", "ou_2", "ou_2", "t_1", false},
        {"the same user in another tenant", approve, "p2p", "ou_1", "ou_1", "t_2", false},
        {"a rejection", ApproveRestrictedActionValue{"rbr_action", "rbr_run", 1, "reject"}, "p2p", "ou_1", "ou_1",
         "t_1", false},
        {"an answer to another question", AskUserValue{"rbr_request", 1, "q2", "已归还"}, "p2p", "ou_1", "ou_1", "t_1",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(card_press_admissible(gate, c.value, c.chat, c.receive, c.sender, c.tenant), c.taken) << c.name;
}

TEST(IdentityGate, StoredBindingAndTrimming) {
    struct Case {
        std::optional<std::int64_t> version;
        std::optional<std::string> chat, receive, tenant;
        std::optional<FeishuIdentity> expected;
    };
    // The row with a blank receive id gets past the presence test and is turned down by
    // trimmed_identity_pair. The last row shows that a missing version is not taken as 1.
    const Case cases[] = {
        {1, "p2p", " ou_1 ", "t_1", FeishuIdentity{"ou_1", "t_1"}},
        {2, "p2p", "ou_1", "t_1", std::nullopt},
        {1, "group", "ou_1", "t_1", std::nullopt},
        {1, "p2p", "   ", "t_1", std::nullopt},
        {1, "p2p", "ou_1", std::nullopt, std::nullopt},
        {std::nullopt, "p2p", "ou_1", "t_1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_identity_from(c.version, c.chat, c.receive, c.tenant), c.expected);
}

TEST(IdentityGate, MaskedIdentity) {
    EXPECT_EQ(masked_identity({"abcdefghij", "T42"}), "飞书账号 …efghij · 租户 …T42");
    // Eight characters of three bytes each: the first two are cut and six kept, where counting
    // bytes would keep only the last two.
    EXPECT_EQ(masked_identity({"abcd", "租户甲乙丙丁戊己"}), "飞书账号 …abcd · 租户 …甲乙丙丁戊己");
}

TEST(BotStatus, ConnectionStateAndJsonKeys) {
    EXPECT_EQ(connection_state(false, true, true, "connected", false), "disconnected");
    EXPECT_EQ(connection_state(true, true, true, "x", false), "connected");
    EXPECT_EQ(connection_state(true, true, false, "x", false), "awaiting_smoke");
    EXPECT_EQ(connection_state(true, false, false, "permission_incomplete", true), "permission_incomplete");
    // Differs from the call above only in the last flag: the registration state alone is not
    // enough to report missing permissions.
    EXPECT_EQ(connection_state(true, false, false, "permission_incomplete", false), "awaiting_smoke");
    EXPECT_EQ(connection_state(true, false, false, "verifying", true), "awaiting_smoke");

    FeishuBotStatus s;
    s.last_outbound_error = FeishuOutboundError{"sendCard", 400, std::nullopt, "2027-01-01T00:00:00+00:00", true};
    const auto json = feishu_bot_status_json(s);
    std::vector<std::string> keys;
    // Keys are compared as an ordered list, so reordering the status fields fails the test just as
    // renaming one does. The optional fields other than the error are unset, and their keys must
    // still appear.
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "paired", "pairingCode", "pairingExpiresAt", "pendingIdentity",
                                              "boundIdentity", "appId", "registrationUrl", "registrationExpiresAt",
                                              "registrationState", "permissionMissing", "verifiedAt", "connectionState",
                                              "lastOutboundError"}));
    // Comparing text also fixes the order of the inner keys and shows the absent feishu_code
    // written as null.
    EXPECT_EQ(core::to_json_text(json["lastOutboundError"]),
              R"({"commandType":"sendCard","httpStatus":400,"feishuCode":null,"definitive":true,"occurredAt":"2027-01-01T00:00:00+00:00"})");
}

}  // namespace
}  // namespace qm::feishu_bot
