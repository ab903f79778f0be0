/*
 * Exercises the check of a request against stored credential metadata and the building of the
 * delivery frame. Each test starts from a request whose fields all agree, derives matching
 * metadata where it needs some, changes one thing and then looks at the error text or decodes the
 * frame again. Expected texts are written out in full, so a changed wording or member order fails
 * here.
 */
#include "foundation/credentials/runtime_credential_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"

namespace qm::credentials {
namespace {

// The span only borrows, so the characters must outlive the call that reads them; a temporary
// lasts until the end of the full expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Handle, run id and invocation id are generated on each call, so a test keeps one request and
// compares the frame with that, not with fixed text.
CredentialDeliveryRequest request(CredentialKind kind = CredentialKind::api_key) {
    CredentialDeliveryRequest r;
    r.owner_scope = CredentialOwnerScope::provider("pi.deepseek");
    r.storage_provider_or_connector_id = "pi.deepseek";
    r.credential_handle = CredentialHandle::generate();
    r.revision = 3;
    r.kind = kind;
    r.run_id = core::new_uuid_v4();
    r.session_id = "session-1";
    r.provider_id = "deepseek";
    r.invocation_id = core::new_uuid_v4();
    r.run_epoch = 7;
    r.expires_at_unix_ms = 1'700'000'000'123;
    return r;
}

// Agrees with the request in each compared field and is in a usable state, so whatever a case
// changes afterwards is the sole cause of a refusal.
CredentialMetadata stored_for(const CredentialDeliveryRequest& r) {
    CredentialMetadata m;
    m.owner_scope = r.owner_scope;
    m.provider_or_connector_id = r.storage_provider_or_connector_id;
    m.handle = r.credential_handle;
    m.revision = r.revision;
    m.kind = r.kind;
    m.state = CredentialState::valid;
    m.secret_present = true;
    return m;
}

std::string text_of(const SecretBytes& b) { return std::string(b.bytes().begin(), b.bytes().end()); }

std::string decoded_credential(const SecretBytes& frame) {
    auto json = core::Json::parse(text_of(frame));
    auto decoded = core::base64_decode(json.at("credential_b64").get<std::string>());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a string; value_or then keeps a failed decode from being dereferenced.
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or("");
}

TEST(RuntimeCredentialFrame, CompareNamesTheFirstDifference) {
    const auto r = request();
    // The case that changes both revision and kind fixes the order: it must report revision, the
    // earlier check. The two owner scope cases show that the id and the variant both count, since
    // a connector scope with the same id is still refused.
    struct Case {
        const char* name;
        void (*change)(CredentialMetadata&);
        const char* text;
    } cases[] = {
        {"handle", [](CredentialMetadata& m) { m.handle = CredentialHandle::generate(); },
         "provider credential binding 不匹配: credential_handle"},
        {"revision and kind", [](CredentialMetadata& m) { m.revision = 4; m.kind = CredentialKind::password; },
         "provider credential binding 不匹配: revision"},
        {"storage id", [](CredentialMetadata& m) { m.provider_or_connector_id = "pi.other"; },
         "provider credential binding 不匹配: storage_provider_or_connector_id"},
        {"owner scope id", [](CredentialMetadata& m) { m.owner_scope = CredentialOwnerScope::provider("pi.x"); },
         "provider credential binding 不匹配: owner_scope"},
        {"owner scope variant", [](CredentialMetadata& m) { m.owner_scope = CredentialOwnerScope::connector("pi.deepseek"); },
         "provider credential binding 不匹配: owner_scope"},
        {"kind", [](CredentialMetadata& m) { m.kind = CredentialKind::pi_credential_bundle; },
         "provider credential binding 不匹配: kind"},
        {"revoked", [](CredentialMetadata& m) { m.state = CredentialState::revoked; },
         "provider credential binding 无效: credential_state"},
    };
    for (const auto& c : cases) {
        // Fresh metadata for each case keeps one change from leaking into the next.
        auto m = stored_for(r);
        c.change(m);
        auto got = compare_credential_binding(r, m);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().text(), c.text) << c.name;
    }
    // Unverified passes just as valid does, whereas revoked above is reported as an invalid
    // binding rather than as a mismatch.
    auto unverified = stored_for(r);
    unverified.state = CredentialState::unverified;
    EXPECT_TRUE(compare_credential_binding(r, unverified).has_value());
}

TEST(RuntimeCredentialFrame, ApiKeyFrameHasTheMembersInOrderAndEscapesTheKey) {
    auto r = request();
    // Quote, backslash and newline are characters that JSON must escape, so a key pasted in
    // unescaped would break the inner object.
    const std::string key = "sk-\"quoted\"\\slash\n";
    auto frame = build_credential_deliver_frame(r, bytes(key));
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    const std::string text = text_of(*frame);
    // No value in this request contains a space, so a space found here could only come from
    // formatting between members.
    EXPECT_EQ(text.find(' '), std::string::npos);
    auto json = core::Json::parse(text);
    // Iteration has to give the members as written: a container that sorts its keys would put
    // credential_b64 first instead of type.
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "credential_frame_version", "run_id", "session_id",
                                              "invocation_id", "run_epoch", "provider_id", "credential_handle",
                                              "revision", "expires_at_unix_ms", "credential_b64"}));
    EXPECT_EQ(json["type"], "credential_deliver");
    EXPECT_EQ(json["credential_frame_version"], 1);
    EXPECT_EQ(json["run_id"], r.run_id);
    EXPECT_EQ(json["invocation_id"], r.invocation_id);
    EXPECT_EQ(json["run_epoch"], 7);
    EXPECT_EQ(json["credential_handle"], r.credential_handle.text());
    EXPECT_EQ(json["revision"], 3);
    // This value does not fit in 32 bits, so a narrowed expiry would show up here.
    EXPECT_EQ(json["expires_at_unix_ms"], 1'700'000'000'123);

    const std::string payload = decoded_credential(*frame);
    // In the raw string the backslashes are literal, so this is the escaped form as it stands in
    // the payload.
    EXPECT_EQ(payload, R"({"type":"api_key","key":"sk-\"quoted\"\\slash\n"})");
    // The same bytes the JSON library writes for that object.
    core::Json expected = core::Json::object();
    expected["type"] = "api_key";
    expected["key"] = key;
    EXPECT_EQ(payload, expected.dump());
    // Parsing undoes the escaping and must give back the exact key, newline included.
    EXPECT_EQ(core::Json::parse(payload)["key"], key);
}

TEST(RuntimeCredentialFrame, BundleGoesByteForByteAndBadKeysAreRefused) {
    // Already a JSON object, so wrapping it as an api_key would change the bytes that are compared
    // below.
    const std::string bundle = R"({"type":"oauth","access":"a","refresh":"r"})";
    auto frame = build_credential_deliver_frame(request(CredentialKind::pi_credential_bundle), bytes(bundle));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(decoded_credential(*frame), bundle);

    // Neither byte can occur in UTF-8. An api_key has to become a JSON string, so it is refused,
    // and the error names the key rather than the frame.
    auto bad = build_credential_deliver_frame(request(), bytes("\xff\xfe"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "provider credential binding 无效: api_key_utf8");

    auto r = request();
    // A lead byte with no continuation byte makes the session id invalid UTF-8. This time the
    // secret is fine, so the failure is reported for the frame's JSON.
    r.session_id = "\xc3";
    EXPECT_EQ(build_credential_deliver_frame(r, bytes("k")).error().text(), "provider credential frame JSON 无效");
}

TEST(RuntimeCredentialFrame, SizeLimitIsInclusive) {
    // Grow the session id until the frame is exactly at the limit.
    auto r = request(CredentialKind::pi_credential_bundle);
    // Base64 turns three bytes into four characters, so 190,000 bytes take about 253,300 of the
    // 262,144 and leave under 9,000 for the other members and the padding of the session id.
    const std::string secret(190'000, 'x');
    auto probe = build_credential_deliver_frame(r, bytes(secret));
    ASSERT_TRUE(probe.has_value());
    // Each 's' is one byte and needs no escape, so the frame grows by exactly the number added.
    // The probe was accepted, so its size is within the limit and the subtraction cannot wrap.
    r.session_id += std::string(kMaxCredentialFrameBytes - probe->size(), 's');
    auto exact = build_credential_deliver_frame(r, bytes(secret));
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), kMaxCredentialFrameBytes);
    // One byte past the limit is enough to be refused.
    r.session_id += "s";
    auto over = build_credential_deliver_frame(r, bytes(secret));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "provider credential frame 过大");
}

TEST(RuntimeCredentialFrame, ErrorTextsOfTheOtherValues) {
    using E = ProviderCredentialFrameError;
    EXPECT_EQ(E::of(E::Kind::FrameExpired).text(), "provider credential frame 已过期");
    EXPECT_EQ(E::of(E::Kind::FrameConsumed).text(), "provider credential frame 已消费");
    EXPECT_EQ(E::of(E::Kind::Base64Invalid).text(), "provider credential frame base64 无效");
    // An error taken over from the lease keeps its own text, without the frame prefix.
    EXPECT_EQ(E::from(CredentialError::lease_consumed()).text(), "SecretLease 已消费");
}

}  // namespace
}  // namespace qm::credentials
