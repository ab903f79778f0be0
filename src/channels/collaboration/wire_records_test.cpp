/*
 * Pins the text forms of the collaboration records: the JSON written and read for envelopes, sync
 * exchanges, join and key handoff records, and the "QM2." ticket used for manual joining. Most
 * tests start from a valid record, check that it survives a write and a read, then break one piece
 * and expect the reader to refuse it. Ticket tests also compare the exact Chinese error text, so a
 * change of wording in the ticket code shows up here. The tests share the two ids and the sample
 * envelope below, and keep no state between them.
 */
#include "channels/collaboration/wire_records.h"

#include <gtest/gtest.h>

#include "foundation/core/encoding.h"

namespace qm::collaboration {
namespace {

constexpr std::string_view kGroup = "3f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091";
constexpr std::string_view kDevice = "9b1d2c3e-4f50-4a61-8b72-c3d4e5f60718";

// The position from find goes straight into replace, so `from` must occur in `s`; a missing one
// gives npos and std::string::replace throws std::out_of_range. Just the first occurrence is
// changed.
std::string replace_copy(std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

// The initialisers follow the order of the array form of an envelope: version, group, two device
// ids, endpoint, nonce, ciphertext. The key generation stays unset, which makes this the record
// without optional members.
EncryptedEnvelope sample_envelope() {
    return {2, std::string(kGroup), "a", "b", "/v2/device/sync", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "QUJD"};
}

TEST(WireRecords, EnvelopeReadsInAnyOrderWithExtrasAndAsAnArray) {
    const std::string canonical = write_encrypted_envelope(sample_envelope());
    // The 22 characters run from the opening brace to the quote that starts the second member, so
    // this fixes the version as first member and as a bare number.
    EXPECT_EQ(canonical.substr(0, 22), R"({"protocolVersion":2,")");
    const std::string reordered =
        R"( {"ciphertext":"QUJD","extra":{"x":[1,2]},"nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","endpoint":"/v2/device/sync",)"
        R"("receiverDeviceId":"b","senderDeviceId":"a","groupId":")" +
        std::string(kGroup) + R"(","protocolVersion":2})";
    const std::string array = R"([2,")" + std::string(kGroup) +
                              R"(","a","b","/v2/device/sync","AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","QUJD"])";
    for (const std::string& text : {canonical, reordered, array}) {
        auto r = read_encrypted_envelope(text);
        ASSERT_TRUE(r) << text << " " << r.error();
        EXPECT_EQ(*r, sample_envelope());
    }
}

TEST(WireRecords, EnvelopeRefusals) {
    const std::string base = write_encrypted_envelope(sample_envelope());
    // Each use edits one spot of a valid envelope, so a refusal can be put down to that edit.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string no_nonce = replaced(R"("nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)", "");
    // The text becomes "nonce":"x","nonce":"AAAA…": a repeated member is refused even though its
    // last value is the good one.
    const std::string twice = replaced(R"("nonce":)", R"("nonce":"x","nonce":)");
    // Six elements stop before the ciphertext. Eight is a length the reader does accept, with a
    // number for the key generation in last place; here that place holds the text "d".
    const std::string six = R"([2,"g","a","b","/v2/device/sync","n"])";
    const std::string eight = R"([2,"g","a","b","/v2/device/sync","n","c","d"])";
    for (const std::string& text :
         {replaced(R"("protocolVersion":2)", R"("protocolVersion":70000)"),
          replaced(R"("protocolVersion":2)", R"("protocolVersion":"2")"), no_nonce, twice, six, eight,
          replaced(R"("groupId":")" + std::string(kGroup) + "\"", R"("groupId":null)"), base + " {}",
          std::string("\"text\""), std::string("7")}) {
        EXPECT_FALSE(read_encrypted_envelope(text)) << text;
    }
    // Another version is read; opening refuses it.
    auto v3 = read_encrypted_envelope(replaced(R"("protocolVersion":2)", R"("protocolVersion":3)"));
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->protocol_version, 3);
}

TEST(WireRecords, PacketsAndRevisions) {
    EXPECT_TRUE(read_sync_exchange(R"({"fromDeviceId":"a","fromDeviceName":"n","packets":[]})"));
    EXPECT_FALSE(read_sync_exchange(R"({"fromDeviceId":"a","fromDeviceName":"n","packets":null})"));
    EXPECT_FALSE(read_sync_exchange(R"({"fromDeviceId":"a","fromDeviceName":"n"})"));
    // `rev` is pasted in without quotes, so each case decides the JSON type itself; the case
    // "\"1\"" brings its own quotes to become a string.
    const auto with_revision = [](std::string_view rev) {
        return std::string(R"({"fromDeviceId":"a","fromDeviceName":"n","packets":[{"artifactId":"x",)"
                           R"("relativeLocator":"notes/a.md","contentSha256":"h","revision":)") +
               std::string(rev) + R"(,"content":"c"}]})";
    };
    auto minus_one = read_sync_exchange(with_revision("-1"));
    ASSERT_TRUE(minus_one);
    EXPECT_EQ(minus_one->packets.at(0).revision, -1);
    EXPECT_TRUE(read_sync_exchange(with_revision("9223372036854775807")));
    // 9223372036854775808 is one above the largest signed 64-bit value accepted just before. 1.0
    // and 1e3 have whole values but are written as floating-point numbers, and that form is
    // refused.
    for (std::string_view bad : {"1.0", "9223372036854775808", "1e3", "\"1\""})
        EXPECT_FALSE(read_sync_exchange(with_revision(bad))) << bad;
}

TEST(WireRecords, TrailingTextAndCanonicalJoinRequest) {
    const std::string response = R"({"groupName":"g","remoteDeviceId":"r","remoteDeviceName":"n","transportMaterial":"k"})";
    EXPECT_TRUE(read_join_response(response + " \n"));
    EXPECT_FALSE(read_join_response(response + " {}"));
    EXPECT_EQ(write_join_request({"d", "电脑", "linux"}), R"({"deviceId":"d","deviceName":"电脑","platform":"linux"})");
    EXPECT_EQ(write_pairing_candidates({{"a", "b"}}), R"([{"id":"a","name":"b"}])");
}

// The key generation and the pair public keys are later members: written
// only when set, and records without them read as before.
TEST(WireRecords, KeyGenerationAndPairKeysAreOptionalMembers) {
    EncryptedEnvelope e = sample_envelope();
    EXPECT_EQ(write_encrypted_envelope(e).find("keyGeneration"), std::string::npos);
    e.key_generation = 2;
    const std::string with = write_encrypted_envelope(e);
    // The optional member is written last, so the text ahead of it is the same as for an envelope
    // without it.
    EXPECT_TRUE(with.ends_with(R"("ciphertext":"QUJD","keyGeneration":2})")) << with;
    EXPECT_EQ(*read_encrypted_envelope(with), e);
    auto eight = read_encrypted_envelope(R"([2,")" + std::string(kGroup) +
                                         R"(","a","b","/v2/device/sync","AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","QUJD",2])");
    ASSERT_TRUE(eight);
    EXPECT_EQ(*eight, e);
    EXPECT_FALSE(read_encrypted_envelope(replace_copy(with, R"("keyGeneration":2)", R"("keyGeneration":-1)")));

    const JoinRequest request{"d", "电脑", "linux", "cGs="};
    EXPECT_EQ(write_join_request(request), R"({"deviceId":"d","deviceName":"电脑","platform":"linux","pairPublicKey":"cGs="})");
    EXPECT_EQ(*read_join_request(write_join_request(request)), request);
    auto old_response = read_join_response(R"({"groupName":"g","remoteDeviceId":"r","remoteDeviceName":"n","transportMaterial":"k"})");
    ASSERT_TRUE(old_response);
    EXPECT_FALSE(old_response->pair_public_key);
    EXPECT_FALSE(old_response->key_generation);

    const KeyHandoff handoff{"a", 3, "a2V5", "2027-01-04T05:00:00+00:00"};
    EXPECT_EQ(write_key_handoff(handoff),
              R"({"fromDeviceId":"a","keyGeneration":3,"groupKey":"a2V5","sentAt":"2027-01-04T05:00:00+00:00"})");
    EXPECT_EQ(*read_key_handoff(write_key_handoff(handoff)), handoff);
    // Unlike the optional members above, sentAt is required: leaving it out refuses the record.
    EXPECT_FALSE(read_key_handoff(R"({"fromDeviceId":"a","keyGeneration":3,"groupKey":"a2V5"})"));
}

TEST(WireRecords, TicketRoundTripAndTrim) {
    auto ticket = build_manual_join_ticket(kGroup, kDevice, "192.168.001.20:4100");
    // inet_pton refuses leading zeros, so that form is no address.
    EXPECT_FALSE(ticket);
    ticket = build_manual_join_ticket(kGroup, kDevice, "192.168.1.20:4100");
    ASSERT_TRUE(ticket) << ticket.error();
    EXPECT_EQ(ticket->substr(0, 4), "QM2.");
    // The base64url body carries no padding, and the reader refuses a ticket that has it.
    EXPECT_EQ(ticket->find('='), std::string::npos);
    auto parsed = parse_manual_join_ticket("  \n" + *ticket + "\r\n ");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, (ManualJoinTicket{std::string(kGroup), std::string(kDevice), "192.168.1.20:4100"}));
}

TEST(WireRecords, TicketRefusals) {
    struct Case {
        std::string group, device, endpoint, message;
    };
    const std::string g(kGroup), d(kDevice);
    const Case cases[] = {
        {"not-a-uuid", d, "10.0.0.1:1", "手动配对组身份无效"},
        {g, "", "10.0.0.1:1", "手动配对设备身份无效"},
        {g, d, "10.0.0.1", "手动配对地址无效"},
        {g, d, "host:80", "手动配对地址无效"},
        {g, d, "10.0.0.1:65536", "手动配对地址无效"},
        {g, d, "172.32.0.5:4000", "手动配对地址必须是局域网 IPv4 地址"},
        {g, d, "8.8.8.8:4000", "手动配对地址必须是局域网 IPv4 地址"},
        {g, d, "127.0.0.1:4000", "手动配对地址必须是局域网 IPv4 地址"},
        {g, d, "[fe80::1]:4000", "手动配对地址必须是局域网 IPv4 地址"},
        {g, d, "10.1.2.3:0", "手动配对地址必须是局域网 IPv4 地址"},
    };
    for (const Case& c : cases) {
        auto built = build_manual_join_ticket(c.group, c.device, c.endpoint);
        ASSERT_FALSE(built) << c.endpoint;
        EXPECT_EQ(built.error(), c.message) << c.endpoint;
        // A hand-made ticket with the same record is refused the same way.
        const std::string record = write_manual_join_ticket_record({c.group, c.device, c.endpoint});
        auto read = parse_manual_join_ticket("QM2." + core::base64url_encode(record));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.message);
    }
    for (std::string_view edge : {"172.16.0.1:9", "172.31.255.254:9", "169.254.3.4:9", "10.255.0.1:65535"})
        EXPECT_TRUE(build_manual_join_ticket(g, d, edge)) << edge;
}

TEST(WireRecords, TicketTextFormRefusals) {
    auto ticket = build_manual_join_ticket(kGroup, kDevice, "10.77.0.1:5000");
    ASSERT_TRUE(ticket);
    const std::string body = ticket->substr(4);
    const std::string record = write_manual_join_ticket_record({std::string(kGroup), std::string(kDevice), "10.77.0.1:5000"});
    std::string plus = body, slash = body;
    // '+' and '/' belong to the standard base64 alphabet; base64url uses '-' and '_' in their
    // place.
    plus[0] = '+';
    slash[1] = '/';
    // The prefix, the encoding and the record inside are each broken in turn. They share one
    // message, so a failure does not tell which stage refused the ticket.
    const std::string bad_tickets[] = {"qm2." + body, std::string("QM2"), std::string("QM2."), "QM2." + body + "==",
                                       "QM2." + plus, "QM2." + slash, "QM2." + core::base64_encode(record),
                                       "QM2." + core::base64url_encode("[1,2]"),
                                       "QM2." + core::base64url_encode("not json")};
    for (const std::string& bad : bad_tickets) {
        auto r = parse_manual_join_ticket(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "手动配对信息格式无效") << bad;
    }
}

}  // namespace
}  // namespace qm::collaboration
