/*
 * Exercises the team channel's cryptographic functions through their public interface, checking
 * each success by a round trip and most refusals by their exact error text. The sealing tests
 * start from one fixed route, key and payload and alter a single input at a time, so a failure
 * points at that input. The join tests follow the handshake: a proof over the hello, X25519
 * agreement on both sides, a signed transcript, then a grant sealed by the leader and opened by
 * the joiner. Signature, key derivation, encoding and key document tests cover the parts those
 * flows build on. The tests share only constants, so they can run in any order.
 */
#include "channels/team/team_crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"

namespace qm::collaboration::team {
namespace {

// The sender is device-l and the receiver device-m. The cases below change one of these values at
// a time, so the four texts have to stay non-empty and different from the replacements used there.
const TeamRoute kRoute{"3f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091", "device-l", "device-m", std::string(kTeamSyncEndpoint)};
// Exactly 32 bytes, the length that is used as a key without hashing; KeyNormalisation depends on
// that.
const std::string kKey(32, 'k');
constexpr std::string_view kPayload = R"({"kind":"leaveNotice","memberId":"m1","signatureHex":""})";

// The same key, route, seq and payload are sealed twice. Different results show that the nonce is
// drawn for each call, which matters because a repeated nonce under one key would break the
// cipher's secrecy.
TEST(TeamSealing, SealsWithFreshNoncesAndOpens) {
    auto a = seal_team_envelope(kKey, kRoute, 1, kPayload);
    auto b = seal_team_envelope(kKey, kRoute, 1, kPayload);
    // The message picks the result that failed, since error() may only be called on an expected
    // without a value. ASSERT stops the test here, so the dereferences below are valid.
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    // An XChaCha20 nonce has 24 bytes, and 24 / 3 * 4 gives 32 Base64 characters with no padding.
    EXPECT_EQ(a->nonce.size(), 32u);
    EXPECT_EQ(a->protocol_version, 1);
    EXPECT_EQ(a->seq, 1u);
    for (const auto* e : {&*a, &*b}) {
        auto opened = open_team_envelope(kKey, *e);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, kPayload);
    }
}

// Each case changes one field of a valid envelope and expects the single authentication error. A
// field missing from the associated data would let its case open normally and fail the test.
TEST(TeamSealing, EveryHeaderFieldAndSeqIsBound) {
    auto sealed = seal_team_envelope(kKey, kRoute, 7, kPayload);
    ASSERT_TRUE(sealed);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(TeamEnvelope&);
    };
    const Case cases[] = {
        {"team", [](TeamEnvelope& e) { e.team_id = "4f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091"; }},
        {"sender", [](TeamEnvelope& e) { e.sender_device_id = "device-x"; }},
        {"receiver", [](TeamEnvelope& e) { e.receiver_device_id = "device-l"; }},
        {"endpoint", [](TeamEnvelope& e) { e.endpoint = std::string(kTeamSyncResponseEndpoint); }},
        {"seq", [](TeamEnvelope& e) { e.seq = 8; }},
        {"ciphertext", [](TeamEnvelope& e) {
             // The flip is made on the decoded bytes and encoded again, so the text stays valid
             // Base64 and the refusal has to come from authentication, not from decoding.
             std::string raw = *core::base64_decode(e.ciphertext);
             raw[0] = static_cast<char>(raw[0] ^ 1);
             e.ciphertext = core::base64_encode(raw);
         }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps earlier changes from adding up; otherwise a later case
        // could fail because of an earlier field.
        TeamEnvelope e = *sealed;
        c.change(e);
        auto opened = open_team_envelope(kKey, e);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), kTeamAuthenticationFailed) << c.name;
    }
    // A wrong key reports the same text as a changed field, so a caller cannot tell the two apart
    // from the error.
    auto other_key = open_team_envelope(std::string(32, 'x'), *sealed);
    ASSERT_FALSE(other_key);
    EXPECT_EQ(other_key.error(), kTeamAuthenticationFailed);
}

TEST(TeamSealing, KeyNormalisation) {
    // Keys of other lengths are hashed; a 32-byte key is used as it is, so
    // it differs from its own digest.
    for (std::size_t n : {31u, 33u}) {
        // 31 and 33 are the lengths on either side of the one that is taken unhashed. Sealing and
        // opening both normalise the key, so the same raw text works on both sides.
        const std::string key(n, 'q');
        auto sealed = seal_team_envelope(key, kRoute, 1, kPayload);
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(open_team_envelope(key, *sealed)) << n;
    }
    auto digest = normalize_team_channel_key(kKey);
    ASSERT_TRUE(digest);
    EXPECT_EQ(key_view(*digest), kKey);
    auto sealed = seal_team_envelope(kKey, kRoute, 1, kPayload);
    ASSERT_TRUE(sealed);
    // The digest is itself 32 bytes and so is used as it is. Had kKey been hashed when sealing,
    // this key would open the envelope.
    const auto hashed = core::sha256(kKey);
    EXPECT_FALSE(open_team_envelope(key_view(hashed), *sealed));
    auto empty = normalize_team_channel_key("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "团队通道密钥不能为空");
}

// The first case leaves both team and endpoint empty and expects the team error, which fixes that
// the team is checked before the endpoint. The other cases each have one fault.
TEST(TeamSealing, RefusalsInOrder) {
    struct Case {
        TeamRoute route;
        std::uint64_t seq;
        // Views are enough here: kKey and kPayload live for the whole program and the other texts
        // are literals.
        std::string_view key;
        std::string_view payload;
        std::string_view text;
    };
    const Case cases[] = {
        {{"", "s", "r", ""}, 1, kKey, kPayload, "团队通道团队不能为空"},
        {{"t", "", "r", "e"}, 1, kKey, kPayload, "团队通道发送设备不能为空"},
        {{"t", "s", "", "e"}, 1, kKey, kPayload, "团队通道接收设备不能为空"},
        {{"t", "s", "r", ""}, 1, kKey, kPayload, "团队通道端点不能为空"},
        {kRoute, 0, kKey, kPayload, "团队通道序号必须从 1 开始"},
        {kRoute, 1, kKey, "", "团队通道载荷无法编码"},
        {kRoute, 1, "", kPayload, "团队通道密钥不能为空"},
    };
    for (const auto& c : cases) {
        auto r = seal_team_envelope(c.key, c.route, c.seq, c.payload);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
}

// These envelopes are malformed rather than tampered with, and each gets its own error instead of
// the general authentication failure.
TEST(TeamSealing, OpeningRefusalsBeforeDecryption) {
    auto sealed = seal_team_envelope(kKey, kRoute, 1, kPayload);
    ASSERT_TRUE(sealed);
    // 23 and 25 bytes are valid Base64 but miss the 24-byte nonce on either side. The 25-byte text
    // has 36 characters ending in two padding signs; dropping the last one leaves 35, which is no
    // longer valid Base64 and gives the other error.
    const std::string n23 = core::base64_encode(std::string(23, 'n'));
    const std::string n25 = core::base64_encode(std::string(25, 'n'));
    std::string unpadded = sealed->ciphertext;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // Base64 of a byte count divisible by three has no padding. The stripped text would then equal
    // the original and open, so the last check depends on this flag.
    const bool ciphertext_padded = unpadded != sealed->ciphertext;
    struct Case {
        // The argument carries the replacement text, because a lambda that captured it could not
        // convert to a function pointer.
        void (*change)(TeamEnvelope&, const std::string&);
        std::string arg;
        std::string_view text;
    };
    const Case cases[] = {
        // The version is refused before any Base64 is read.
        {[](TeamEnvelope& e, const std::string&) { e.protocol_version = 2; e.nonce = "!"; },
         "", "团队通道协议版本不受支持"},
        {[](TeamEnvelope& e, const std::string& a) { e.nonce = a; }, n23, "团队通道消息 nonce 长度无效"},
        {[](TeamEnvelope& e, const std::string& a) { e.nonce = a; }, n25, "团队通道消息 nonce 长度无效"},
        {[](TeamEnvelope& e, const std::string& a) { e.nonce = a.substr(0, a.size() - 1); }, n25,
         "团队通道消息 nonce 不是有效 Base64"},
        {[](TeamEnvelope& e, const std::string&) { e.ciphertext = "@@@@"; }, "", "团队通道消息正文不是有效 Base64"},
    };
    for (const auto& c : cases) {
        TeamEnvelope e = *sealed;
        c.change(e, c.arg);
        auto r = open_team_envelope(kKey, e);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.text);
    }
    if (ciphertext_padded) {
        TeamEnvelope e = *sealed;
        e.ciphertext = unpadded;
        auto r = open_team_envelope(kKey, e);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "团队通道消息正文不是有效 Base64");
    }
}

// Signs one set of fields and then verifies the same signature against copies with one field
// changed. A signature taken from one endpoint, epoch, seq or kind therefore cannot be used for
// another.
TEST(TeamSignatures, DeviceMessageBindsEndpointEpochAndSeq) {
    auto identity = generate_team_identity_key();
    ASSERT_TRUE(identity) << identity.error();
    const std::string pub = std::string(key_view(identity->public_key));
    const DeviceMessageFields fields{kRoute.team_id, "device-l", "device-m", 3, 9, kTeamSyncEndpoint, "leaveNotice",
                                     "m1"};
    auto sig = sign_device_message(identity->pkcs8, fields);
    ASSERT_TRUE(sig) << sig.error();
    // 64 signature bytes make 128 hex digits. They are written in lower case but accepted in
    // either case, as the upper-case check shows.
    EXPECT_EQ(sig->size(), 128u);
    EXPECT_TRUE(verify_device_message(pub, fields, *sig));
    std::string upper = *sig;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(verify_device_message(pub, fields, upper));

    // Works on a copy of the fields and keeps the original signature, so each call tests exactly
    // one difference.
    auto changed = [&](auto mutate) {
        DeviceMessageFields f = fields;
        mutate(f);
        return verify_device_message(pub, f, *sig);
    };
    for (auto r : {changed([](DeviceMessageFields& f) { f.endpoint = kTeamSyncResponseEndpoint; }),
                   changed([](DeviceMessageFields& f) { f.group_epoch = 4; }),
                   changed([](DeviceMessageFields& f) { f.seq = 10; }),
                   changed([](DeviceMessageFields& f) { f.kind = "profilePatch"; })}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "设备消息签名校验失败");
    }
    // 127 digits cannot form whole bytes, so the hex decoder refuses the text before any signature
    // check and its own error comes through.
    auto bad_hex = verify_device_message(pub, fields, sig->substr(0, 127));
    ASSERT_FALSE(bad_hex);
    EXPECT_EQ(bad_hex.error(), "团队十六进制编码无效");
    auto unusable = sign_device_message("not a key", fields);
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error(), "团队身份密钥不可用");
}

TEST(TeamSignatures, IdentityKeyDocumentRoundTrips) {
    auto identity = generate_team_identity_key();
    ASSERT_TRUE(identity);
    auto pub = team_identity_public_key(identity->pkcs8);
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, identity->public_key);
    auto sig = sign_with_team_identity_key(identity->pkcs8, "roster");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify_team_ed25519(key_view(identity->public_key), "roster", *sig));
    // One trailing space is enough to invalidate the signature: the message is verified byte for
    // byte, without trimming.
    auto wrong = verify_team_ed25519(key_view(identity->public_key), "roster ", *sig);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "团队名册签名校验失败");
    auto other = generate_team_identity_key();
    ASSERT_TRUE(other);
    EXPECT_NE(other->public_key, identity->public_key);
}

// The digests are plain text joined by newlines, not hashes, with numbers in decimal and no
// newline at the end. Signer and verifier must build identical bytes, so any change of order or
// separator invalidates existing signatures. Of the roster, only the second and third values enter
// the rotation text; the leading 2 and "cd" do not.
TEST(TeamSignatures, SignedTexts) {
    const Ed25519SignedRoster roster{2, R"({"seq":3})", "ab", "cd"};
    EXPECT_EQ(rotation_digest("a2V5", roster, -5), "a2V5\n{\"seq\":3}\nab\n-5");
    EXPECT_EQ(profile_patch_digest("m1", "王律师", "#1A2B3C"), "m1\n王律师\n#1A2B3C");
    EXPECT_EQ(rotation_receipt_digest("t", 2, 4, "device-m"), "t\n2\n4\ndevice-m");
}

// Builds a hello whose fingerprint is the SHA-256 hex of the secret and whose ephemeral key is
// Base64. The protocol version and listen port keep their defaults, which the tests below rely on
// when they change them.
JoinHello sample_hello(const std::string& eph_pub, const std::string& secret) {
    JoinHello h;
    h.team_id = "3f0c8a52-8d1e-4b8a-9c47-2a5d6e7f8091";
    h.secret_fingerprint = team_sha256_hex(secret);
    h.joiner_member_id = "7d1c1e0a-1111-4222-8333-944455556666";
    h.joiner_device_id = "8d1c1e0a-1111-4222-8333-944455556666";
    h.display_name = "李律师";
    h.color = "#336699";
    h.identity_pubkey_hex = std::string(64, 'a');
    h.eph_x25519_pub_b64 = core::base64_encode(eph_pub);
    return h;
}

TEST(TeamJoinProof, ProofChecks) {
    const std::string secret(16, 's');
    const std::string eph(32, 'e');
    const JoinHello hello = sample_hello(eph, secret);
    // The ephemeral key is passed as raw bytes beside the hello, which holds it only as Base64.
    auto transcript = join_proof_transcript(hello, eph);
    ASSERT_TRUE(transcript);
    const std::string proof = join_proof_hex(secret, *transcript);
    ASSERT_EQ(proof.size(), 64u);
    EXPECT_TRUE(verify_join_proof(secret, *transcript, proof));
    std::string upper = proof;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(verify_join_proof(secret, *transcript, upper));

    // Too short, too long, a non-hex last digit, empty, and well-formed but wrong. All five give
    // one error, so a malformed proof is not distinguished from a wrong secret.
    const std::string refused[] = {proof.substr(0, 62), proof + "00", proof.substr(0, 63) + "g", "",
                                   std::string(64, '0')};
    for (const auto& p : refused) {
        auto r = verify_join_proof(secret, *transcript, p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error(), kJoinSecretWrong);
    }
    EXPECT_FALSE(verify_join_proof(std::string(16, 't'), *transcript, proof));

    // A field changed after the proof was made no longer matches it.
    const std::function<void(JoinHello&)> changes[] = {
        [](JoinHello& h) { h.display_name = "李律师 "; },
        [](JoinHello& h) { h.color = "#336698"; },
        [](JoinHello& h) { h.listen_port = 1; },
        [](JoinHello& h) { h.protocol_version = 2; },
    };
    for (const auto& change : changes) {
        JoinHello h = hello;
        change(h);
        auto t = join_proof_transcript(h, eph);
        // Building the transcript succeeds even with protocol version 2. It does not judge the
        // version; the change only shows up as a proof that no longer matches.
        ASSERT_TRUE(t);
        EXPECT_FALSE(verify_join_proof(secret, *t, proof));
    }
}

// Runs both ends of a join in one process. Each side combines its own private key with the other's
// public key and the shared ticket secret, and must arrive at the same two keys.
TEST(TeamJoinProof, HandshakeBothSidesAgree) {
    const std::string secret = *team_random_bytes(16);
    auto joiner = generate_team_ephemeral_key();
    auto leader = generate_team_ephemeral_key();
    auto leader_identity = generate_team_identity_key();
    ASSERT_TRUE(joiner && leader && leader_identity);
    auto leader_keys = agree_join_keys(leader->private_key, key_view(joiner->public_key), secret);
    auto joiner_keys = agree_join_keys(joiner->private_key, key_view(leader->public_key), secret);
    ASSERT_TRUE(leader_keys && joiner_keys) << (leader_keys ? joiner_keys.error() : leader_keys.error());
    EXPECT_EQ(leader_keys->session_key, joiner_keys->session_key);
    EXPECT_EQ(leader_keys->pairwise_key, joiner_keys->pairwise_key);
    // The session key seals the grant, while the pairwise key is a separate output; equal values
    // would mean the two derivations are not kept apart.
    EXPECT_NE(leader_keys->session_key, leader_keys->pairwise_key);

    const std::string leader_pub_hex = core::hex_encode(key_view(leader_identity->public_key));
    const JoinHello hello = sample_hello(std::string(key_view(joiner->public_key)), secret);
    // The fields are views into hello, the two ephemeral keys and leader_pub_hex, so those objects
    // must outlive the call to join_transcript. The order is positional, and the 0 before the last
    // field is the listen port.
    const JoinTranscriptFields fields{1, hello.team_id, hello.joiner_member_id, hello.joiner_device_id,
                                      hello.display_name, hello.color, hello.identity_pubkey_hex,
                                      key_view(joiner->public_key), key_view(leader->public_key),
                                      hello.secret_fingerprint, 0, leader_pub_hex};
    auto transcript = join_transcript(fields);
    ASSERT_TRUE(transcript);
    auto signature = sign_with_team_identity_key(leader_identity->pkcs8, *transcript);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verify_team_ed25519(key_view(leader_identity->public_key), *transcript, *signature));

    JoinGrant grant{core::base64_encode(*team_random_bytes(32)), {2, "{}", std::string(128, 'a'), leader_pub_hex},
                    "leader-member", "leader-device", std::nullopt};
    const TeamRoute route{hello.team_id, "leader-device", hello.joiner_device_id,
                          std::string(kTeamJoinResponseEndpoint)};
    auto sealed = seal_join_grant(key_view(leader_keys->session_key), route, 1, grant);
    ASSERT_TRUE(sealed) << sealed.error();
    // Sealed with the leader's copy of the session key and opened with the joiner's, so this
    // passes only if the agreement worked from both directions.
    auto opened = open_join_grant(key_view(joiner_keys->session_key), *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, grant);
    auto zero = seal_join_grant(key_view(leader_keys->session_key), route, 0, grant);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "团队通道序号必须从 1 开始");
    // Any other payload under the same key is not a grant.
    auto other = seal_team_envelope(key_view(leader_keys->session_key), route, 1, "[1]");
    ASSERT_TRUE(other);
    auto not_grant = open_join_grant(key_view(joiner_keys->session_key), *other);
    ASSERT_FALSE(not_grant);
    // The payload "[1]" authenticates correctly, so the error is the parsing one: a valid seal
    // alone does not make the content a grant.
    EXPECT_EQ(not_grant.error(), "团队通道载荷无法解析");
}

TEST(TeamKeys, DerivationEdges) {
    const std::string shared(32, 'z');
    // 15 bytes is one below the shortest ticket secret accepted; 16 works a few lines down.
    auto short_secret = derive_join_keys(shared, std::string(15, 's'));
    ASSERT_FALSE(short_secret);
    EXPECT_EQ(short_secret.error(), "团队入队密钥材料不足");
    EXPECT_FALSE(derive_join_keys("", std::string(16, 's')));
    auto keys = derive_join_keys(shared, std::string(16, 's'));
    ASSERT_TRUE(keys);
    EXPECT_NE(keys->session_key, keys->pairwise_key);

    // Either order of the ids gives one key; a prefix sorts first.
    auto ab = derive_rekey_key(shared, "t", "dev", "device");
    auto ba = derive_rekey_key(shared, "t", "device", "dev");
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
    // Changing one character of a device id, or the team id, gives a different key, so a key
    // cannot carry over to another pair or team.
    EXPECT_NE(*ab, *derive_rekey_key(shared, "t", "dev", "devicf"));
    EXPECT_NE(*ab, *derive_rekey_key(shared, "u", "dev", "device"));
    // Each case empties one of the four inputs. All are refused with the same text, since an empty
    // id would leave the key unbound to a device or team.
    for (auto r : {derive_rekey_key("", "t", "a", "b"), derive_rekey_key(shared, "", "a", "b"),
                   derive_rekey_key(shared, "t", "", "b"), derive_rekey_key(shared, "t", "a", "")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "团队重协商密钥材料不足");
    }
    // A low-order peer key gives no shared secret.
    auto eph = generate_team_ephemeral_key();
    ASSERT_TRUE(eph);
    auto low = agree_join_keys(eph->private_key, std::string(32, '\0'), std::string(16, 's'));
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error(), "团队密钥协商失败");
    // An X25519 public key has 32 bytes, so a 31-byte one is refused rather than padded.
    EXPECT_FALSE(agree_join_keys(eph->private_key, std::string(31, 'p'), std::string(16, 's')));
}

TEST(TeamEncodings, StrictHexAndBase64) {
    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    EXPECT_TRUE(decode_team_hex(lower, 32));
    EXPECT_TRUE(decode_team_hex(upper, 32));
    // One digit too few, one too many, then two texts of the right length with a bad character: a
    // letter outside hex and a space inside.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(62, 'a') + " a"}) {
        auto r = decode_team_hex(bad, 32);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "团队十六进制编码无效");
    }
    EXPECT_EQ(*decode_team_base64("YWI="), "ab");
    // In order: missing padding, leftover bits that are not zero, a character of the URL alphabet,
    // and a trailing newline. In "YWJ=" the J is 9, binary 001001, whose last two bits belong to
    // no byte; a lenient decoder would read it as "ab" too, giving one value two spellings.
    for (std::string_view bad : {"YWI", "YWJ=", "YW-=", "YWI=\n"}) {
        auto r = decode_team_base64(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "团队 Base64 编码无效");
    }
    EXPECT_EQ(team_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto a = team_random_bytes(32);
    auto b = team_random_bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

// Documents written with the public key included (version 2) are read as
// well as the version-1 documents this program writes.
TEST(TeamSignatures, ReadsVersionTwoKeyDocuments) {
    auto identity = generate_team_identity_key();
    ASSERT_TRUE(identity);
    ASSERT_EQ(identity->pkcs8.size(), 48u);
    // The 48-byte document has 16 bytes in front of the 32-byte private seed, so the seed starts
    // at offset 16.
    const std::string seed = identity->pkcs8.substr(16);
    // The lengths are given explicitly because the second literal contains a zero byte, at which a
    // plain C string would end. The result has 16 + 32 + 3 + 32 = 83 bytes.
    std::string v2 = std::string("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) + seed +
                     std::string("\x81\x21\x00", 3) + std::string(key_view(identity->public_key));
    auto pub = team_identity_public_key(v2);
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_EQ(*pub, identity->public_key);
    auto sig = sign_with_team_identity_key(v2, "m");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify_team_ed25519(key_view(identity->public_key), "m", *sig));
}

}  // namespace
}  // namespace qm::collaboration::team

namespace qm::collaboration::team {
namespace {

// The seed comes from one identity and the public key from another. Signing has to compare the two
// and refuse, with the same error as for a document that does not parse, so no signature is made
// under a mismatched pair.
TEST(TeamSignatures, VersionTwoDocumentWithAForeignPublicKeyIsRefused) {
    auto identity = generate_team_identity_key();
    auto other = generate_team_identity_key();
    ASSERT_TRUE(identity && other);
    std::string v2 = std::string("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
                     identity->pkcs8.substr(16) + std::string("\x81\x21\x00", 3) +
                     std::string(key_view(other->public_key));
    auto r = sign_with_team_identity_key(v2, "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "团队身份密钥不可用");
}

}  // namespace
}  // namespace qm::collaboration::team
