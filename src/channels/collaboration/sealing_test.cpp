/*
 * Checks sealing and opening from the outside: the round trip, the refusal of altered envelopes,
 * the order in which faults are reported, and the exact bytes of the associated data and key. The
 * cases share one route and one code, and the negative ones start from a correctly sealed envelope
 * or a complete payload, so the expected message can be traced to the change made. Messages are
 * compared as whole texts, so rewording one in the implementation means changing it here too.
 */
#include "channels/collaboration/sealing.h"

#include <gtest/gtest.h>

#include "foundation/core/encoding.h"

namespace qm::collaboration {
namespace {

// The endpoint is the join one even where a SyncExchange is sealed: sealing does not tie the
// endpoint to the payload type, and the tampering test relies on it differing from kSyncEndpoint.
const EnvelopeRoute kRoute{"3f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091", "sender", "receiver", std::string(kJoinEndpoint)};
constexpr std::string_view kCode = "ABCD-1234-EF56-4A7B-8C9D-0E1F";

// Changes one byte of a Base64 field and writes it back as valid Base64.
std::string flipped(const std::string& field, std::size_t at) {
    // The position counts decoded bytes, not Base64 characters. The field must be valid Base64 and
    // longer than the position, as neither is checked.
    std::string raw = *core::base64_decode(field);
    raw[at] = static_cast<char>(raw[at] ^ 0x01);
    return core::base64_encode(raw);
}

TEST(Sealing, RoundTripWithFreshNonces) {
    const JoinRequest request{"dev", "书房电脑", "linux"};
    auto a = seal_device_sync_envelope(secret_of(kCode), kRoute, request);
    auto b = seal_device_sync_envelope(secret_of(kCode), kRoute, request);
    ASSERT_TRUE(a && b);
    // Same secret, route and payload twice: only the random nonce differs, and that alone must
    // change the ciphertext.
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    // 24 bytes are eight groups of three, each giving four characters: 32 in all and no padding.
    EXPECT_EQ(a->nonce.size(), 32u);
    EXPECT_EQ(a->nonce.find('='), std::string::npos);
    EXPECT_EQ(a->protocol_version, 2);
    auto opened = open_join_request(secret_of(kCode), *a);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, request);
    // Through the envelope's own text as well.
    auto reread = read_encrypted_envelope(write_encrypted_envelope(*a));
    ASSERT_TRUE(reread);
    EXPECT_EQ(*open_join_request(secret_of(kCode), *reread), request);
}

TEST(Sealing, AnyChangeFailsAuthentication) {
    const SyncExchange exchange{"sender", "电脑", {{"x", "notes/a.md", std::string(64, 'a'), 1, "# a"}}};
    auto sealed = seal_device_sync_envelope(secret_of(kCode), kRoute, exchange);
    ASSERT_TRUE(sealed);
    // Eight copies of one good envelope. The first seven each get one altered field; the last
    // stays intact and is opened with the wrong secret instead.
    std::vector<EncryptedEnvelope> changed(8, *sealed);
    changed[0].group_id += "x";
    changed[1].sender_device_id = "other";
    changed[2].receiver_device_id = "other";
    changed[3].endpoint = std::string(kSyncEndpoint);
    // The altered nonce is still 24 bytes of valid Base64, so it gets past the format checks and
    // must be caught by the tag.
    changed[4].nonce = flipped(sealed->nonce, 3);
    changed[5].ciphertext = flipped(sealed->ciphertext, 0);
    changed[6].ciphertext = core::base64_encode("short");  // under the tag's 16 bytes
    changed[7] = *sealed;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        // The wrong code differs from kCode in its last character only, E for F.
        const std::string_view secret = i == 7 ? "ABCD-1234-EF56-4A7B-8C9D-0E1E" : kCode;
        auto r = open_sync_exchange(secret_of(secret), changed[i]);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error(), kAuthenticationFailed) << i;
    }
}

// Pins which fault is reported when opening. The first case carries both an old version and a
// broken nonce, and the version message must win.
TEST(Sealing, OpeningStepsInOrder) {
    auto sealed = seal_device_sync_envelope(secret_of(kCode), kRoute, JoinRequest{"d", "n", "linux"});
    ASSERT_TRUE(sealed);
    struct Case {
        EncryptedEnvelope envelope;
        std::string message;
    };
    std::vector<Case> cases;
    // Each case works on its own copy of the good envelope, so changes do not add up.
    auto with = [&](auto change, std::string message) {
        EncryptedEnvelope e = *sealed;
        change(e);
        cases.push_back({e, std::move(message)});
    };
    with([](EncryptedEnvelope& e) { e.protocol_version = 1; e.nonce = "***"; }, "设备同步协议版本不受支持");
    with([](EncryptedEnvelope& e) { e.nonce = "***"; }, "设备同步消息 nonce 不是有效 Base64");
    with([](EncryptedEnvelope& e) { e.nonce = core::base64_encode(std::string(16, 'n')); }, "设备同步消息 nonce 长度无效");
    // One byte short of 24, to show the length must match exactly.
    with([](EncryptedEnvelope& e) { e.nonce = core::base64_encode(std::string(23, 'n')); }, "设备同步消息 nonce 长度无效");
    with([](EncryptedEnvelope& e) {
        while (!e.ciphertext.empty() && e.ciphertext.back() == '=') e.ciphertext.pop_back();
        // Covers a text that had no padding to strip: its length is still a multiple of four, so
        // one more character goes. Here the JSON is 52 bytes, 68 with the tag, which encodes to 92
        // characters ending in one "="; stripping it leaves 91, and required padding makes that
        // invalid.
        if (e.ciphertext.size() % 4 == 0) e.ciphertext.pop_back();
    }, "设备同步消息正文不是有效 Base64");
    for (const Case& c : cases) {
        auto r = open_join_request(secret_of(kCode), c.envelope);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
    auto empty_secret = open_join_request(secret_of(""), *sealed);
    ASSERT_FALSE(empty_secret);
    EXPECT_EQ(empty_secret.error(), "设备同步密钥不能为空");
    // Sealed as one record, opened as another.
    auto wrong_type = open_join_response(secret_of(kCode), *sealed);
    // Authentication succeeds here, but the JSON of a JoinRequest has no "groupName", so the
    // reader refuses it.
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error(), "设备同步载荷无法解析");
}

TEST(Sealing, SealingRefusals) {
    const JoinRequest p{"d", "n", "linux"};
    struct Case {
        EnvelopeRoute route;
        std::string_view secret;
        std::string message;
    };
    // The secret is empty in every row, so the first four show that routing faults are reported
    // before it; only the last row, with a full route, reaches the secret check.
    const Case cases[] = {
        {{"", "s", "r", "/e"}, "", "设备同步设备组不能为空"},
        {{"g", "", "r", "/e"}, "", "设备同步发送设备不能为空"},
        {{"g", "s", "", "/e"}, "", "设备同步接收设备不能为空"},
        {{"g", "s", "r", ""}, "", "设备同步同步端点不能为空"},
        {{"g", "s", "r", "/e"}, "", "设备同步密钥不能为空"},
    };
    for (const Case& c : cases) {
        auto r = seal_device_sync_envelope(secret_of(c.secret), c.route, p);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
    // White space is content.
    EXPECT_TRUE(seal_device_sync_envelope(secret_of("k"), EnvelopeRoute{" ", " ", " ", " "}, p));
}

TEST(Sealing, AssociatedDataIsLengthPrefixed) {
    auto aad = build_device_sync_aad("g", "ab", "", "/x");
    ASSERT_TRUE(aad);
    // Five prefixes of four bytes, the 24-byte label and the four texts: 49 bytes in total.
    ASSERT_EQ(aad->size(), 4u * 5 + 24 + 1 + 2 + 0 + 2);
    EXPECT_EQ((std::vector<std::uint8_t>(aad->begin(), aad->begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 24}));
    // "ab" then an empty element: its length follows immediately.
    const std::size_t at = 4 + 24 + 4 + 1;
    EXPECT_EQ((std::vector<std::uint8_t>(aad->begin() + at, aad->begin() + at + 10)),
              (std::vector<std::uint8_t>{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}));
    auto key = derive_device_sync_key(secret_of("abc"));
    ASSERT_TRUE(key);
    // The well-known SHA-256 test value for "abc", which shows that the key is the plain hash with
    // nothing mixed in.
    EXPECT_EQ(core::hex_encode(std::string_view(reinterpret_cast<const char*>(key->data()), 32)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qm::collaboration
