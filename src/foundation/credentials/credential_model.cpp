/*
 * Turns credential enums, owner scopes and handles into their fixed texts and JSON and back, and
 * builds provider ids. Enum values serve as indexes into the text tables, so writing is an array
 * access and reading is a search whose position is cast back to the enum. Owner scopes have a
 * colon-separated text form and a JSON form, both drawing on one name table. Readers report
 * unknown input instead of falling back to a default, and handles go through the UUID functions of
 * core, which yield one canonical spelling.
 */
#include "foundation/credentials/credential_model.h"

#include <array>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_model_json.h"

namespace qm::credentials {
namespace {

// Entry i is the text of the enumerator with value i, so the order must follow CredentialKind. A
// forgotten entry still compiles and leaves an empty text at the end.
constexpr std::array<std::string_view, 16> kKindTexts = {
    "api_key",          "pi_credential_bundle", "webhook_secret",    "oauth_access_token",
    "oauth_refresh_token", "password",          "feishu_app_token",  "feishu_webhook_url",
    "feishu_bot_token", "feishu_app_secret",    "feishu_verification_token", "feishu_encrypt_key",
    "mcp_secret",       "sync_key",             "pairing_code",      "session_cookie",
};
constexpr std::array<std::string_view, 7> kStateTexts = {
    "missing", "unverified", "valid", "expired", "revoked", "unreadable", "reconnect_required",
};
constexpr std::array<std::string_view, 2> kOriginTexts = {"bridge_import", "user_entered"};
}  // namespace

// Indexed by CredentialOwnerScope::Scope and shared by the text form and the JSON codec. "global"
// must stay at index 0, because parse_owner_scope starts its search at 1 to leave it out.
constexpr std::array<std::string_view, 8> kScopeNames = {
    "global", "provider", "connector", "workspace", "case", "device", "device_group", "team",
};
namespace {

// Indexed by BridgeOwnerScope::Scope, which lacks Device, so the numbers part ways after "case":
// device_group is 5 here and 6 in kScopeNames. A value must not be cast from one scope enum to the
// other.
constexpr std::array<std::string_view, 7> kBridgeScopeNames = {
    "global", "provider", "connector", "workspace", "case", "device_group", "team",
};
// Indexed by BridgeCredentialKind, whose order differs from CredentialKind: webhook_secret is 5
// here and 2 there. Going from one to the other needs a mapping, not a cast.
constexpr std::array<std::string_view, 13> kBridgeKindTexts = {
    "api_key",  "pi_credential_bundle", "oauth_access_token", "oauth_refresh_token", "password",
    "webhook_secret", "app_token",      "app_secret",         "verification_token",  "encryption_key",
    "mcp_secret", "sync_key",           "session_cookie",
};

// The position of the match becomes the enum value, so E must be the enum whose order the table
// follows. In kStateTexts "expired" is found at 3, which is CredentialState::expired.
template <class E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Explicit ASCII ranges keep the answer independent of the C locale and refuse each byte of a
// non-ASCII UTF-8 character.
bool provider_id_byte_ok(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

// The array access is unchecked, so the value must be a declared enumerator.
std::string_view credential_kind_text(CredentialKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view credential_state_text(CredentialState state) {
    return kStateTexts[static_cast<std::size_t>(state)];
}
std::string_view credential_origin_text(CredentialOrigin origin) {
    return kOriginTexts[static_cast<std::size_t>(origin)];
}

CredentialResult<CredentialKind> parse_credential_kind(std::string_view text) {
    if (auto k = find_text<CredentialKind>(kKindTexts, text)) return *k;
    return std::unexpected(CredentialError::metadata_corrupt("unknown kind: " + std::string(text)));
}

CredentialResult<CredentialState> parse_credential_state(std::string_view text) {
    if (auto s = find_text<CredentialState>(kStateTexts, text)) return *s;
    return std::unexpected(CredentialError::metadata_corrupt("unknown state: " + std::string(text)));
}

CredentialResult<CredentialOrigin> parse_credential_origin(std::string_view text) {
    if (auto o = find_text<CredentialOrigin>(kOriginTexts, text)) return *o;
    return std::unexpected(CredentialError::metadata_corrupt("unknown origin: " + std::string(text)));
}

std::string_view owner_scope_name(CredentialOwnerScope::Scope scope) {
    return kScopeNames[static_cast<std::size_t>(scope)];
}

// The identifier is appended unescaped. It still reads back correctly, because parse_owner_scope
// splits at the first colon and no scope name contains one. An id held by a Global scope is
// dropped.
std::string owner_scope_text(const CredentialOwnerScope& scope) {
    if (scope.scope == CredentialOwnerScope::Scope::Global) return "global";
    std::string out(owner_scope_name(scope.scope));
    out += ':';
    out += scope.id;
    return out;
}

CredentialResult<CredentialOwnerScope> parse_owner_scope(std::string_view text) {
    if (text == "global") return CredentialOwnerScope::global();
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected(CredentialError::metadata_corrupt("invalid owner scope"));
    // "provider:pi.a:b" splits into "provider" and "pi.a:b"; later colons belong to the
    // identifier, which is not trimmed.
    const auto name = text.substr(0, colon);
    const auto id = text.substr(colon + 1);
    // Tested before the name, so "global:" reports an empty id while "global:x" reports an unknown
    // scope.
    if (id.empty()) return std::unexpected(CredentialError::metadata_corrupt("empty owner scope id"));
    // "global" carries no identifier, so it is not among the names after a colon.
    for (std::size_t i = 1; i < kScopeNames.size(); ++i)
        if (kScopeNames[i] == name)
            return CredentialOwnerScope{static_cast<CredentialOwnerScope::Scope>(i), std::string(id)};
    return std::unexpected(CredentialError::metadata_corrupt("unknown owner scope: " + std::string(name)));
}

bool same_owner_scope(const CredentialOwnerScope& a, const CredentialOwnerScope& b) {
    if (a.scope != b.scope) return false;
    // The id field is public and can be filled on a Global scope, where it has no meaning, so it
    // is left out of the comparison.
    return a.scope == CredentialOwnerScope::Scope::Global || a.id == b.id;
}

std::string bridge_owner_scope_text(const BridgeOwnerScope& scope) {
    if (scope.scope == BridgeOwnerScope::Scope::Global) return "global";
    std::string out(kBridgeScopeNames[static_cast<std::size_t>(scope.scope)]);
    out += ':';
    out += scope.id;
    return out;
}

std::string_view bridge_credential_kind_text(BridgeCredentialKind kind) {
    return kBridgeKindTexts[static_cast<std::size_t>(kind)];
}

// Searches the bridge names alone, so "app_secret" is accepted and "feishu_app_secret" refused.
// The failure is a CredentialBridgeError, not the CredentialError that parse_credential_kind
// returns.
CredentialBridgeResult<BridgeCredentialKind> parse_bridge_credential_kind(std::string_view text) {
    if (auto k = find_text<BridgeCredentialKind>(kBridgeKindTexts, text)) return *k;
    CredentialBridgeError e;
    e.kind = CredentialBridgeError::Kind::MetadataCorrupt;
    e.text_value = "unknown credential kind: " + std::string(text);
    return std::unexpected(std::move(e));
}

CredentialHandle CredentialHandle::generate() { return CredentialHandle(core::new_uuid_v4()); }

std::optional<CredentialHandle> CredentialHandle::parse(std::string_view text) {
    auto canonical = core::parse_uuid(text);
    if (!canonical) return std::nullopt;
    // The private constructor does not check its argument, so it gets the canonical text and not
    // the caller's spelling. Handles written in different forms then compare equal.
    return CredentialHandle(std::move(*canonical));
}

std::expected<CredentialHandle, std::string> CredentialHandle::parse_detailed(std::string_view text) {
    auto canonical = core::parse_uuid_detailed(text);
    if (!canonical) return std::unexpected(std::move(canonical.error().message));
    return CredentialHandle(std::move(*canonical));
}

// Replaces the reason for a refusal with one fixed message; parse_detailed is the variant that
// keeps the reason.
std::expected<CredentialHandle, std::string> parse_credential_handle(std::string_view text) {
    if (auto h = CredentialHandle::parse(text)) return std::move(*h);
    return std::unexpected(std::string("v5 凭据 handle 无效"));
}

std::string custom_profile_provider_id(std::string_view profile_id) {
    const auto trimmed = core::trim_unicode_whitespace(profile_id);
    // Tested after trimming, so " default " and blank ids both give the bare custom id. The
    // comparison is case-sensitive.
    if (trimmed.empty() || trimmed == "default") return std::string(kCustomProviderId);
    std::string out(kCustomProviderId);
    out.append(".").append(trimmed);
    return out;
}

std::expected<RuntimeProviderKey, std::string> runtime_provider_key(std::string_view provider_id) {
    // The loop below would accept an empty id, hence the separate test. The limit counts bytes
    // before "pi." is added, so a storage id has at most 103.
    bool ok = !provider_id.empty() && provider_id.size() <= 100;
    for (unsigned char c : provider_id) ok = ok && provider_id_byte_ok(c);
    if (!ok) return std::unexpected(std::string("provider_id 格式无效"));
    std::string storage_id = "pi." + std::string(provider_id);
    return RuntimeProviderKey{CredentialOwnerScope::provider(storage_id), storage_id};
}

}  // namespace qm::credentials

namespace qm::core {

using credentials::CredentialHandle;
using credentials::CredentialOwnerScope;

JsonDecodeResult JsonCodec<CredentialOwnerScope>::decode(const JsonDecoder& d, const Json& v,
                                                          CredentialOwnerScope& out) {
    if (!v.is_object()) return std::unexpected(d.invalid_type(v, "internally tagged enum CredentialOwnerScope"));
    const Json* scope = nullptr;
    const Json* id = nullptr;
    // Both members are collected before either is interpreted, which makes key order irrelevant.
    // Other keys are skipped, and a repeated "scope" or "id" is an error.
    for (const auto& [key, value] : json_object_members(v)) {
        const Json** slot = key == "scope" ? &scope : key == "id" ? &id : nullptr;
        if (!slot) continue;
        if (*slot) return std::unexpected(d.duplicate_field(key, value));
        *slot = &value;
    }
    if (!scope) return std::unexpected(d.missing_field("scope", v));
    std::string name;
    if (auto r = JsonCodec<std::string>::decode(d, *scope, name); !r) return r;
    std::optional<std::size_t> index;
    // Starts at 0, unlike parse_owner_scope, because "global" is an ordinary name in the JSON
    // form.
    for (std::size_t i = 0; i < credentials::kScopeNames.size(); ++i)
        if (credentials::kScopeNames[i] == name) index = i;
    if (!index) return std::unexpected(d.unknown_variant(name, credentials::kScopeNames, *scope));
    const auto kind = static_cast<CredentialOwnerScope::Scope>(*index);
    if (kind == CredentialOwnerScope::Scope::Global) {
        // A null id counts as absent for global; any other value is refused instead of being
        // silently lost.
        if (id && !id->is_null()) return std::unexpected(d.invalid_type(*id, "unit"));
        out = CredentialOwnerScope::global();
        return {};
    }
    if (!id) return std::unexpected(d.missing_field("id", v));
    std::string text;
    if (auto r = JsonCodec<std::string>::decode(d, *id, text); !r) {
        auto e = std::move(r.error());
        json_detail::prefix_key(e, "id");
        return std::unexpected(std::move(e));
    }
    // Assigned only once everything has been accepted, so a failed decode leaves the caller's
    // value unchanged.
    out = CredentialOwnerScope{kind, std::move(text)};
    return {};
}

void JsonCodec<CredentialOwnerScope>::encode(const CredentialOwnerScope& v, Json& out) {
    // Starting from a fresh object removes members left from an earlier use of out, such as the
    // "id" of a previous scope.
    out = Json::object();
    out["scope"] = std::string(credentials::owner_scope_name(v.scope));
    if (v.scope != CredentialOwnerScope::Scope::Global) out["id"] = v.id;
}

JsonDecodeResult JsonCodec<CredentialHandle>::decode(const JsonDecoder& d, const Json& v, CredentialHandle& out) {
    std::string text;
    if (auto r = JsonCodec<std::string>::decode(d, v, text); !r) return r;
    auto handle = CredentialHandle::parse(text);
    if (!handle) return std::unexpected(d.invalid_value(v, "a UUID"));
    out = std::move(*handle);
    return {};
}

void JsonCodec<CredentialHandle>::encode(const CredentialHandle& v, Json& out) { out = v.text(); }

}  // namespace qm::core
