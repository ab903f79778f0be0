/*
 * Checks the envelope functions against fixed expectations: the byte layout of the associated
 * data, a round trip, fresh nonces, refusal of altered input and the row format check. The tests
 * share a helper that builds a key from one repeated byte and one that builds a standard context,
 * and each test varies those.
 */
#include "foundation/credentials/envelope.h"

#include <gtest/gtest.h>

namespace qm::credentials {
namespace {

MasterKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, kMasterKeyBytes> b{};
    b.fill(fill);
    return MasterKey(b);
}

EnvelopeContext context() {
    EnvelopeContext c;
    c.owner_scope = "global";
    c.provider_or_connector_id = "research.exa";
    c.handle = "0f8fad5b-d9cb-469f-a165-70867728950e";
    c.revision = 1;
    c.variant = base::AppVariant::Stable;
    c.kind = "api_key";
    return c;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CredentialEnvelope, AssociatedDataLayout) {
    auto aad = build_associated_data(context());
    ASSERT_TRUE(aad.has_value());
    // The sum is 36 for the label, 10 for the variant, 10 for "global", 20 for the handle, 8 for
    // the revision, 16 for "research.exa" and 11 for "api_key". Each part but the revision
    // includes a 4-byte length.
    EXPECT_EQ(aad->size(), 111u);
    // label prefix, then the variant's length.
    EXPECT_EQ((std::vector<std::uint8_t>(aad->begin(), aad->begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 32}));
    // The handle starts at 56, after label, variant and scope. Its length 16 comes first, then
    // 0x0f, the first byte of the UUID.
    const std::size_t handle_at = 36 + 10 + 10;
    EXPECT_EQ((std::vector<std::uint8_t>(aad->begin() + handle_at, aad->begin() + handle_at + 5)),
              (std::vector<std::uint8_t>{0, 0, 0, 16, 0x0f}));
    // Four length bytes and sixteen handle bytes further on, at 76, the revision follows without a
    // length.
    const std::size_t rev_at = handle_at + 20;
    EXPECT_EQ((std::vector<std::uint8_t>(aad->begin() + rev_at, aad->begin() + rev_at + 8)),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(CredentialEnvelope, SealsAndOpensIncludingEmpty) {
    const auto key = key_of(7);
    // The empty secret exercises the one-byte scratch buffer in open_envelope; its ciphertext is
    // the 16-byte tag alone.
    for (std::string_view secret : {std::string_view("sk-live-abc"), std::string_view("")}) {
        auto env = seal_envelope(key, context(), bytes(secret));
        ASSERT_TRUE(env.has_value());
        EXPECT_EQ(env->ciphertext.size(), secret.size() + 16);
        auto opened = open_envelope(key, context(), *env);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->bytes().data()), opened->size()), secret);
    }
}

TEST(CredentialEnvelope, FreshNoncePerSeal) {
    const auto key = key_of(7);
    auto a = seal_envelope(key, context(), bytes("same"));
    auto b = seal_envelope(key, context(), bytes("same"));
    // Key, context and secret are equal, so the random nonce is what makes the two envelopes
    // differ.
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
}

TEST(CredentialEnvelope, AnyOtherContextOrTamperIsRefused) {
    auto ctx = context();
    ctx.owner_scope = "provider:acme";
    ctx.revision = 3;
    const auto key = key_of(7);
    auto env = seal_envelope(key, ctx, bytes("secret"));
    ASSERT_TRUE(env.has_value());
    // Each change edits a copy of the context, the envelope or both. The reported revision is the
    // one in the changed context, not the one sealed.
    struct Case {
        const char* name;
        std::function<void(EnvelopeContext&, CredentialEnvelope&)> change;
        int64_t reported_revision;
    };
    // The first case changes both revisions, so the field comparison passes and the tag check must
    // refuse it. The second changes the context alone and is stopped before decryption.
    const Case cases[] = {
        {"other revision", [](auto& c, auto& e) { c.revision = 4; e.revision = 4; }, 4},
        {"revision mismatch", [](auto& c, auto&) { c.revision = 4; }, 4},
        {"other variant", [](auto& c, auto&) { c.variant = base::AppVariant::Dev; }, 3},
        {"connector scope", [](auto& c, auto&) { c.owner_scope = "connector:acme"; }, 3},
        {"other kind", [](auto& c, auto&) { c.kind = "password"; }, 3},
        {"other provider", [](auto& c, auto&) { c.provider_or_connector_id = "acme"; }, 3},
        {"flipped ciphertext", [](auto&, auto& e) { e.ciphertext[0] ^= 1; }, 3},
        {"flipped tag", [](auto&, auto& e) { e.ciphertext.back() ^= 1; }, 3},
        {"flipped nonce", [](auto&, auto& e) { e.nonce[5] ^= 1; }, 3},
    };
    for (const auto& c : cases) {
        // Fresh copies keep one case's change from leaking into the next.
        auto cctx = ctx;
        auto cenv = *env;
        c.change(cctx, cenv);
        auto r = open_envelope(key, cctx, cenv);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().text(), "凭据认证解密失败（handle CredentialHandle(" + ctx.handle +
                                        "), revision " + std::to_string(c.reported_revision) + "）")
            << c.name;
    }
    // The envelope records nothing about its key, so a wrong key shows up as a failed tag check.
    auto wrong_key = open_envelope(key_of(8), ctx, *env);
    EXPECT_FALSE(wrong_key.has_value());
}

TEST(CredentialEnvelope, RowFormatCheckedBeforeDecryption) {
    const std::string h = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Sixteen zero bytes are enough as ciphertext, since the row check moves them along without
    // decrypting.
    std::vector<std::uint8_t> nonce24(24, 1), nonce12(12, 1), ct(16, 0);
    EXPECT_TRUE(check_envelope_row(h, 2, 1, "xchacha20poly1305", nonce24, ct).has_value());
    // The algorithm name is compared exactly, so another spelling of the same cipher is refused.
    EXPECT_FALSE(check_envelope_row(h, 2, 1, "XChaCha20-Poly1305", nonce24, ct).has_value());
    EXPECT_FALSE(check_envelope_row(h, 2, 1, "xchacha20poly1305", nonce12, ct).has_value());
    auto v2 = check_envelope_row(h, 2, 2, "xchacha20poly1305", nonce24, ct);
    ASSERT_FALSE(v2.has_value());
    EXPECT_EQ(v2.error().kind, CredentialError::Kind::AuthenticatedDecrypt);
    EXPECT_EQ(v2.error().revision, 2);
}

}  // namespace
}  // namespace qm::credentials
