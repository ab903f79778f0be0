/*
 * Pins down the exact texts, error messages and JSON of the credential vocabulary. Most tests push
 * a value through a writer and a reader and compare, then feed near misses such as wrong case,
 * stray spaces or missing parts. Error messages are compared literally, so rewording one in the
 * code means changing it here as well. The tests share no state; read_scope is the helper that
 * takes JSON text through the parser and the owner scope codec.
 */
#include "foundation/credentials/credential_model.h"

#include <gtest/gtest.h>

#include "foundation/core/json.h"
#include "foundation/credentials/credential_model_json.h"

namespace qm::credentials {
namespace {

using Scope = CredentialOwnerScope::Scope;

// Each row is either accepted, and must then be written back as the very same text, or refused
// with the given reason.
TEST(CredentialModelTest, OwnerScopeTextTable) {
    struct Case {
        std::string_view text;
        std::optional<CredentialOwnerScope> parsed;
        std::string_view error;  // the text after "凭据 metadata 损坏："
    };
    // The refusals follow the order of checks in parse_owner_scope. " global" is not trimmed and
    // has no colon, so it is an invalid scope; "case:" has a colon but no id; ":x" has an id but
    // an empty name, which is why its message ends after the colon and space.
    const Case cases[] = {
        {"global", CredentialOwnerScope::global(), ""},
        {"Global", std::nullopt, "invalid owner scope"},
        {" global", std::nullopt, "invalid owner scope"},
        {"global:", std::nullopt, "empty owner scope id"},
        {"global:x", std::nullopt, "unknown owner scope: global"},
        {"provider", std::nullopt, "invalid owner scope"},
        {"provider:pi.a:b", CredentialOwnerScope{Scope::Provider, "pi.a:b"}, ""},
        {"case:", std::nullopt, "empty owner scope id"},
        {":x", std::nullopt, "unknown owner scope: "},
        {"Provider:x", std::nullopt, "unknown owner scope: Provider"},
        {"device: spaced ", CredentialOwnerScope{Scope::Device, " spaced "}, ""},
        {"device_group:g1", CredentialOwnerScope{Scope::DeviceGroup, "g1"}, ""},
        {"team:t", CredentialOwnerScope{Scope::Team, "t"}, ""},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the assertions below are the same for all
        // rows.
        SCOPED_TRACE(std::string(c.text));
        auto r = parse_owner_scope(c.text);
        if (c.parsed) {
            // The error is streamed only when the assertion fails, so error() is not called on a
            // result that holds a value.
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_TRUE(same_owner_scope(*r, *c.parsed));
            EXPECT_EQ(owner_scope_text(*r), c.text);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, CredentialError::Kind::MetadataCorrupt);
            EXPECT_EQ(r.error().text(), "凭据 metadata 损坏：" + std::string(c.error));
        }
    }
}

TEST(CredentialModelTest, SameOwnerScopeComparesIdsExceptForGlobal) {
    // An id on a Global scope must not matter, even when only one side has one.
    EXPECT_TRUE(same_owner_scope(CredentialOwnerScope::global(), CredentialOwnerScope{Scope::Global, "ignored"}));
    EXPECT_FALSE(same_owner_scope(CredentialOwnerScope::provider("a"), CredentialOwnerScope::connector("a")));
    // Identifiers are compared byte for byte, so case counts.
    EXPECT_FALSE(same_owner_scope(CredentialOwnerScope::provider("a"), CredentialOwnerScope::provider("A")));
}

TEST(CredentialModelTest, KindStateOriginTextsRoundTripAndUnknownIsCorrupt) {
    // The bound is the number of kinds and has to grow with the enum; a kind added without raising
    // it goes untested here.
    for (int i = 0; i < 16; ++i) {
        auto k = static_cast<CredentialKind>(i);
        EXPECT_EQ(parse_credential_kind(credential_kind_text(k)).value(), k);
    }
    // The round trip uses one table in both directions and would still pass with two texts
    // swapped. Checking the last kind against a literal catches a shift that reaches the end of
    // the table.
    EXPECT_EQ(credential_kind_text(CredentialKind::session_cookie), "session_cookie");
    for (int i = 0; i < 7; ++i) {
        auto s = static_cast<CredentialState>(i);
        EXPECT_EQ(parse_credential_state(credential_state_text(s)).value(), s);
    }
    // Unknown text is echoed as it was given, which also shows that matching is case-sensitive.
    EXPECT_EQ(parse_credential_kind("API_KEY").error().text(), "凭据 metadata 损坏：unknown kind: API_KEY");
    EXPECT_EQ(parse_credential_state("Valid").error().text(), "凭据 metadata 损坏：unknown state: Valid");
    EXPECT_EQ(parse_credential_origin("user").error().text(), "凭据 metadata 损坏：unknown origin: user");
    EXPECT_EQ(parse_credential_origin("bridge_import").value(), CredentialOrigin::bridge_import);
}

TEST(CredentialModelTest, BridgeFormsDifferFromCurrentOnes) {
    EXPECT_EQ(parse_bridge_credential_kind("app_secret").value(), BridgeCredentialKind::app_secret);
    auto e = parse_bridge_credential_kind("feishu_app_secret");
    ASSERT_FALSE(e.has_value());
    // This message has an ASCII colon and a space after the prefix, while the CredentialError
    // texts above use a full-width colon.
    EXPECT_EQ(e.error().text(), "凭据 metadata 损坏: unknown credential kind: feishu_app_secret");
    // pairing_code is a current kind with no counterpart among the bridge kinds.
    EXPECT_FALSE(parse_bridge_credential_kind("pairing_code").has_value());
    EXPECT_EQ(bridge_owner_scope_text({BridgeOwnerScope::Scope::DeviceGroup, "g"}), "device_group:g");
    EXPECT_EQ(bridge_owner_scope_text({}), "global");
}

TEST(CredentialModelTest, HandleFormsAndMessage) {
    // The hyphenless upper-case form, the braced form and the URN form all have to end in the same
    // canonical text, and therefore in equal handles.
    auto h = parse_credential_handle("0123456789ABCDEF0123456789ABCDEF");
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->text(), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(h->debug_text(), "CredentialHandle(01234567-89ab-cdef-0123-456789abcdef)");
    EXPECT_EQ(parse_credential_handle("{01234567-89ab-cdef-0123-456789abcdef}").value(), *h);
    EXPECT_EQ(parse_credential_handle("urn:uuid:01234567-89AB-cdef-0123-456789abcdef").value(), *h);
    EXPECT_EQ(parse_credential_handle("not-a-uuid").error(), "v5 凭据 handle 无效");
    // Surrounding space is not trimmed from a handle, unlike from a profile id.
    EXPECT_EQ(parse_credential_handle(" " + h->text()).error(), "v5 凭据 handle 无效");
    auto fresh = CredentialHandle::generate();
    EXPECT_NE(fresh, CredentialHandle::generate());
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(fresh.text().size(), 36u);
}

TEST(CredentialModelTest, ProviderIds) {
    EXPECT_EQ(custom_profile_provider_id(""), "quillmark-custom");
    EXPECT_EQ(custom_profile_provider_id(" \t "), "quillmark-custom");
    EXPECT_EQ(custom_profile_provider_id(" default "), "quillmark-custom");
    // U+3000 is the ideographic space; trimming it takes the Unicode-aware trim, not an ASCII one.
    EXPECT_EQ(custom_profile_provider_id("\u3000abc "), "quillmark-custom.abc");

    auto key = runtime_provider_key("deepseek");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->storage_id, "pi.deepseek");
    EXPECT_EQ(owner_scope_text(key->owner_scope), "provider:pi.deepseek");
    // 100 bytes is the longest id accepted, and the list below begins with 101.
    EXPECT_TRUE(runtime_provider_key(std::string(100, 'a')).has_value());
    // The rest are an empty id, a space, a slash, a two-byte UTF-8 letter and a leading space,
    // which is refused and not trimmed.
    for (std::string bad : {std::string(101, 'a'), std::string(), std::string("a b"), std::string("a/b"),
                            std::string("deep\xC3\xA9"), std::string(" a")})
        EXPECT_EQ(runtime_provider_key(bad).error(), "provider_id 格式无效") << bad;
}

// The text must be well-formed JSON: EXPECT_TRUE records a failure but does not stop, and the
// parsed value is used right after it. ASSERT_TRUE is not possible in a function that returns a
// value.
core::JsonDecodeResult read_scope(std::string_view text, CredentialOwnerScope& out) {
    auto parsed = core::parse_json_for_decoding(text);
    EXPECT_TRUE(parsed.has_value());
    core::JsonDecoder d(*parsed);
    return core::JsonCodec<CredentialOwnerScope>::decode(d, parsed->value, out);
}

TEST(CredentialModelTest, OwnerScopeJson) {
    core::Json j;
    core::JsonCodec<CredentialOwnerScope>::encode(CredentialOwnerScope{Scope::Case, "c1"}, j);
    EXPECT_EQ(j.dump(), R"({"scope":"case","id":"c1"})");
    // j still holds the case scope here, so the result also proves that encode removes the old
    // "id".
    core::JsonCodec<CredentialOwnerScope>::encode(CredentialOwnerScope::global(), j);
    EXPECT_EQ(j.dump(), R"({"scope":"global"})");

    CredentialOwnerScope a, b;
    // Key order must make no difference, even though the id is met before the scope that gives it
    // meaning.
    ASSERT_TRUE(read_scope(R"({"id":"c1","scope":"case"})", a).has_value());
    ASSERT_TRUE(read_scope(R"({"scope":"case","id":"c1"})", b).has_value());
    EXPECT_TRUE(same_owner_scope(a, b));
    EXPECT_EQ(owner_scope_text(a), "case:c1");

    auto missing = read_scope(R"({"scope":"case"})", a);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `id`");

    // A null id is tolerated for global, but a real one is an error.
    ASSERT_TRUE(read_scope(R"({"scope":"global","id":null})", a).has_value());
    EXPECT_EQ(a.scope, Scope::Global);
    EXPECT_FALSE(read_scope(R"({"scope":"global","id":"x"})", a).has_value());

    auto unknown = read_scope(R"({"scope":"planet","id":"x"})", a);
    ASSERT_FALSE(unknown.has_value());
    // The names are listed in the order of kScopeNames, so reordering that table changes this
    // message.
    EXPECT_EQ(unknown.error().message,
              "unknown variant `planet`, expected one of `global`, `provider`, `connector`, `workspace`, `case`, "
              "`device`, `device_group`, `team`");
}

// A near miss is decoded so that the error lists the accepted names. The start of the list and the
// last name are checked, not the whole message.
TEST(CredentialModelTest, KindJsonListsTheSixteenNames) {
    auto parsed = core::parse_json_for_decoding(R"("apikey")");
    ASSERT_TRUE(parsed.has_value());
    CredentialKind k{};
    auto r = core::JsonCodec<CredentialKind>::decode(core::JsonDecoder(*parsed), parsed->value, k);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("`api_key`, `pi_credential_bundle`, `webhook_secret`"), std::string::npos);
    EXPECT_NE(r.error().message.find("`session_cookie`"), std::string::npos);
}

}  // namespace
}  // namespace qm::credentials
