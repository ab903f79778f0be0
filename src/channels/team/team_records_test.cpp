/*
 * Checks the text forms that joining a team depends on: pasted join tickets, message envelopes,
 * handshake records, and the rule for which addresses count as local network. Two helpers build
 * ticket text from raw JSON, so a test can hand the parser a ticket with a spoiled field. Record
 * tests write a value, read it back and compare whole structs, and some then edit the JSON by hand
 * to show which keys may be added or left out. Ticket refusals are compared with the exact
 * message, so rewording one in the parser fails here.
 */
#include "channels/team/team_records.h"

#include <gtest/gtest.h>

#include "foundation/core/encoding.h"

namespace qm::collaboration::team {
namespace {

const std::string kTeamId = "3f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091";
const std::string kFp(64, 'f');
const std::string kSecret = "c2GtitT0RHYzU3RbeS9hVw";  // 16 bytes, URL-safe, unpadded

std::string ticket_of(const std::string& json) { return "QMT0." + core::base64url_encode(json); }

// Joined by hand without escaping, so the arguments must hold no quotes or backslashes. The
// defaults make a valid ticket, which lets a refusal case spoil one field and leave the others
// good.
std::string ticket_json(std::string_view endpoint, std::string_view team = kTeamId, int v = 1,
                        std::string_view fp = kFp, std::string_view secret = kSecret) {
    return R"({"v":)" + std::to_string(v) + R"(,"teamId":")" + std::string(team) + R"(","endpoint":")" +
           std::string(endpoint) + R"(","leaderFp":")" + std::string(fp) + R"(","secret":")" + std::string(secret) +
           R"("})";
}

TEST(TeamTickets, AcceptedForms) {
    const std::string text = ticket_of(ticket_json("192.168.1.20:48213"));
    // Whitespace around a pasted ticket is dropped, and canonical_text is the bare ticket
    // whichever way it was pasted.
    for (const std::string& pasted : {text, "  " + text + "\n", "\r\n" + text + "\t"}) {
        auto parsed = parse_join_ticket(pasted);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->ticket.team_id, kTeamId);
        EXPECT_EQ(parsed->ticket.endpoint, "192.168.1.20:48213");
        EXPECT_EQ(parsed->canonical_text, text);
    }
    // Link-local 169.254 addresses count as local network, and port 1 is accepted as the lowest
    // one; port 0 is refused in the cases below.
    EXPECT_TRUE(parse_join_ticket(ticket_of(ticket_json("169.254.3.4:5000"))));
    EXPECT_TRUE(parse_join_ticket(ticket_of(ticket_json("10.77.0.1:1"))));
    // The canonical text of a record is what parsing reads back.
    const JoinTicket ticket{1, kTeamId, "172.16.0.9:4000", kFp, kSecret};
    auto written = join_ticket_text(ticket);
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->starts_with("QMT0."));
    EXPECT_EQ(parse_join_ticket(*written)->ticket, ticket);
}

TEST(TeamTickets, RefusalsInOrder) {
    struct Case {
        std::string text;
        std::string_view message;
    };
    // Port 800 in the third case matters: it makes the JSON 196 bytes, one over a multiple of
    // three, so standard Base64 ends in padding, which a ticket may not carry. With port 80 the
    // JSON is 195 bytes and encodes with no padding, so the case would no longer be sure to differ
    // from the URL-safe form.
    const Case cases[] = {
        {"QMT1." + core::base64url_encode(ticket_json("192.168.1.2:80")), "入队票格式无效"},
        {ticket_of(ticket_json("192.168.1.2:80")) + "=", "入队票格式无效"},
        {"QMT0." + core::base64_encode(ticket_json("192.168.1.2:800")), "入队票格式无效"},
        {"QMT0.", "入队票格式无效"},
        {ticket_of(R"({"v":1,"teamId":"x"})"), "入队票格式无效"},
        {ticket_of(ticket_json("192.168.1.2")), "入队票地址无效"},
        {ticket_of(ticket_json("nowhere:80")), "入队票地址无效"},
        {ticket_of(ticket_json("127.0.0.1:80")), "入队票地址必须是局域网 IPv4 地址"},
        {ticket_of(ticket_json("[fe80::1]:80")), "入队票地址必须是局域网 IPv4 地址"},
        {ticket_of(ticket_json("8.8.8.8:80")), "入队票地址必须是局域网 IPv4 地址"},
        {ticket_of(ticket_json("192.168.1.2:0")), "入队票地址必须是局域网 IPv4 地址"},
        {ticket_of(ticket_json("192.168.1.2:80", "team-1")), "入队票团队身份无效"},
        {ticket_of(ticket_json("192.168.1.2:80", kTeamId, 2)), "入队票协议版本不受支持"},
        {ticket_of(ticket_json("192.168.1.2:80", kTeamId, 1, std::string(63, 'f'))), "入队票内容不完整"},
        {ticket_of(ticket_json("192.168.1.2:80", kTeamId, 1, kFp, "")), "入队票内容不完整"},
    };
    for (const auto& c : cases) {
        auto r = parse_join_ticket(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
}

TEST(TeamTickets, SecretDecoding) {
    auto ok = decode_join_ticket_secret(kSecret);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 16u);
    // Padding and the standard alphabet's + and / are refused as a bad format; 15 bytes decode
    // well but fall one short of the 16 that pass above.
    const std::pair<std::string, std::string_view> refused[] = {
        {kSecret + "==", "入队票秘密格式无效"},
        {"c2VjcmV0+/", "入队票秘密格式无效"},
        {core::base64url_encode(std::string(15, 'x')), "入队票秘密过短"},
    };
    for (const auto& [text, message] : refused) {
        auto r = decode_join_ticket_secret(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message);
    }
}

TEST(TeamRecords, EnvelopeForms) {
    // The seq is 2^64 - 1, the largest unsigned 64-bit value, so a reader going through a signed
    // integer or a double would lose it.
    const TeamEnvelope e{1, kTeamId, "a", "b", "/v1/team/sync", 18446744073709551615ull, "bm9uY2U=", "Y3Q="};
    const std::string json = write_team_envelope(e);
    EXPECT_EQ(json, R"({"protocolVersion":1,"teamId":")" + kTeamId +
                        R"(","senderDeviceId":"a","receiverDeviceId":"b","endpoint":"/v1/team/sync",)"
                        R"("seq":18446744073709551615,"nonce":"bm9uY2U=","ciphertext":"Y3Q="})");
    EXPECT_EQ(*read_team_envelope(json), e);
    // Another key is skipped; version 2 and seq 0 are read (opening and the
    // replay guard refuse them).
    auto extra = read_team_envelope(R"({"x":[1],"protocolVersion":2,"teamId":"t","senderDeviceId":"a",)"
                                    R"("receiverDeviceId":"b","endpoint":"e","seq":0,"nonce":"","ciphertext":""})");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(extra->protocol_version, 2);
    EXPECT_EQ(extra->seq, 0u);
    // In order: a missing nonce, a negative seq, a repeated teamId, a protocolVersion one past the
    // 16-bit maximum of 65535, and text after the closing brace.
    const std::string_view refused[] = {
        R"({"protocolVersion":1,"teamId":"t","senderDeviceId":"a","receiverDeviceId":"b","endpoint":"e","seq":1,"ciphertext":""})",
        R"({"protocolVersion":1,"teamId":"t","senderDeviceId":"a","receiverDeviceId":"b","endpoint":"e","seq":-1,"nonce":"","ciphertext":""})",
        R"({"protocolVersion":1,"teamId":"t","teamId":"u","senderDeviceId":"a","receiverDeviceId":"b","endpoint":"e","seq":1,"nonce":"","ciphertext":""})",
        R"({"protocolVersion":65536,"teamId":"t","senderDeviceId":"a","receiverDeviceId":"b","endpoint":"e","seq":1,"nonce":"","ciphertext":""})",
        R"({"protocolVersion":1,"teamId":"t","senderDeviceId":"a","receiverDeviceId":"b","endpoint":"e","seq":1,"nonce":"","ciphertext":""} x)",
    };
    for (auto text : refused) EXPECT_FALSE(read_team_envelope(text)) << text;
}

TEST(TeamRecords, HandshakeRecordsRoundTrip) {
    JoinHello hello;
    hello.team_id = kTeamId;
    hello.secret_fingerprint = kFp;
    hello.proof_hex = std::string(64, '1');
    hello.joiner_member_id = "m";
    hello.joiner_device_id = "d";
    hello.display_name = "张律师";
    hello.color = "#AABBCC";
    hello.identity_pubkey_hex = std::string(64, '2');
    hello.eph_x25519_pub_b64 = core::base64_encode(std::string(32, 'e'));
    const std::string hello_json = write_join_hello(hello);
    EXPECT_TRUE(hello_json.starts_with(R"({"protocolVersion":1,"teamId":")"));
    EXPECT_NE(hello_json.find("张律师"), std::string::npos);  // written as it is, not escaped
    EXPECT_EQ(*read_join_hello(hello_json), hello);
    // An extra key is skipped; a missing listenPort refuses the hello.
    std::string with_extra = hello_json;
    // Position 1 is just after the opening brace, so the extra key becomes the first member and
    // its trailing comma keeps the JSON valid.
    with_extra.insert(1, R"("extra":{"a":1},)");
    EXPECT_EQ(*read_join_hello(with_extra), hello);
    // Cuts from the listenPort key to the end and closes the object again. The refusal is due to
    // the port alone only while listenPort is the last key written.
    std::string without_port = hello_json.substr(0, hello_json.rfind(",\"listenPort\"")) + "}";
    EXPECT_FALSE(read_join_hello(without_port));

    const Ed25519SignedRoster roster{2, R"({"seq":1})", std::string(128, 'a'), std::string(64, 'b')};
    const JoinGrant grant{"a2V5", roster, "lm", "ld", std::nullopt};
    EXPECT_EQ(*read_join_grant(write_join_grant(grant)), grant);
    // A team past its first key says so; a grant of a first key stays as
    // it always was.
    EXPECT_EQ(write_join_grant(grant).find("groupEpoch"), std::string::npos);
    // The last field is the group epoch: nullopt above leaves the key out of the JSON, while 3
    // here is written and read back.
    const JoinGrant later{"a2V5", roster, "lm", "ld", 3};
    EXPECT_EQ(read_join_grant(write_join_grant(later))->group_epoch, 3);
    // The signed roster admits no keys of its own beyond its four.
    std::string roster_extra = write_signed_roster(roster);
    roster_extra.insert(1, R"("note":"x",)");
    EXPECT_FALSE(read_signed_roster(roster_extra));

    const JoinReply reply{1, kTeamId, "ZXBo", std::string(64, 'c'), std::string(128, 'd'),
                          {1, kTeamId, "ld", "d", std::string(kTeamJoinResponseEndpoint), 1, "bg==", "Yw=="}};
    EXPECT_EQ(*read_join_reply(write_join_reply(reply)), reply);

    const RotationReceipt receipt{true, kTeamId, 2, 5, "d", std::string(128, 'e')};
    const std::string receipt_json = write_rotation_receipt(receipt);
    EXPECT_TRUE(receipt_json.starts_with(R"({"ok":true,"teamId":")"));
    EXPECT_EQ(*read_rotation_receipt(receipt_json), receipt);
    // The array form of the values in order reads the same.
    const std::string as_array = R"([true,")" + kTeamId + R"(",2,5,"d",")" + std::string(128, 'e') + R"("])";
    EXPECT_EQ(*read_rotation_receipt(as_array), receipt);
}

TEST(TeamRecords, LanAddressRule) {
    const std::pair<std::string_view, bool> cases[] = {
        {"10.0.0.1:1", true},        {"172.16.0.1:1", true},   {"172.31.255.255:1", true},
        {"172.32.0.1:1", false},     {"192.168.0.1:1", true},  {"169.254.1.1:1", true},
        {"127.0.0.1:80", false},     {"8.8.8.8:80", false},    {"192.168.0.1:0", false},
        {"[::1]:80", false},         {"garbage", false},
    };
    for (const auto& [addr, lan] : cases) EXPECT_EQ(is_team_lan_address(addr, false), lan) << addr;
    // The second argument admits loopback but does not lift the port rule, so port 0 stays
    // refused.
    EXPECT_TRUE(is_team_lan_address("127.0.0.1:80", true));
    EXPECT_FALSE(is_team_lan_address("127.0.0.1:0", true));
}

}  // namespace
}  // namespace qm::collaboration::team
