// The vocabulary of the credential store: kinds, states, origins, owner
// scopes and handles, with the fixed texts under which they are stored and
// sent to the front end.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/credentials/credential_error.h"

namespace qm::credentials {

enum class CredentialKind : std::uint8_t {
    api_key,
    pi_credential_bundle,
    webhook_secret,
    oauth_access_token,
    oauth_refresh_token,
    password,
    feishu_app_token,
    feishu_webhook_url,
    feishu_bot_token,
    feishu_app_secret,
    feishu_verification_token,
    feishu_encrypt_key,
    mcp_secret,
    sync_key,
    pairing_code,
    session_cookie,
};

enum class CredentialState : std::uint8_t {
    missing,
    unverified,
    valid,
    expired,
    revoked,
    unreadable,
    reconnect_required,
};

enum class CredentialOrigin : std::uint8_t { bridge_import, user_entered };

std::string_view credential_kind_text(CredentialKind kind);
std::string_view credential_state_text(CredentialState state);
std::string_view credential_origin_text(CredentialOrigin origin);

// Exact, case-sensitive; anything else is damaged metadata.
CredentialResult<CredentialKind> parse_credential_kind(std::string_view text);
CredentialResult<CredentialState> parse_credential_state(std::string_view text);
CredentialResult<CredentialOrigin> parse_credential_origin(std::string_view text);

// Whom a credential belongs to: global, or a scope with an identifier.
struct CredentialOwnerScope {
    enum class Scope : std::uint8_t { Global, Provider, Connector, Workspace, Case, Device, DeviceGroup, Team };
    Scope scope = Scope::Global;
    std::string id;  // empty for Global

    static CredentialOwnerScope global() { return {}; }
    static CredentialOwnerScope provider(std::string id) { return {Scope::Provider, std::move(id)}; }
    static CredentialOwnerScope connector(std::string id) { return {Scope::Connector, std::move(id)}; }
};

// "global", "provider", ... "team".
std::string_view owner_scope_name(CredentialOwnerScope::Scope scope);
// "global", or "<scope>:<id>".
std::string owner_scope_text(const CredentialOwnerScope& scope);
CredentialResult<CredentialOwnerScope> parse_owner_scope(std::string_view text);
// Same scope and, unless both are global, byte-identical identifiers.
bool same_owner_scope(const CredentialOwnerScope& a, const CredentialOwnerScope& b);

// The previous store's owner scopes: the same ones without Device.
struct BridgeOwnerScope {
    enum class Scope : std::uint8_t { Global, Provider, Connector, Workspace, Case, DeviceGroup, Team };
    Scope scope = Scope::Global;
    std::string id;
};
std::string bridge_owner_scope_text(const BridgeOwnerScope& scope);

// The previous store's kind names.
enum class BridgeCredentialKind : std::uint8_t {
    api_key,
    pi_credential_bundle,
    oauth_access_token,
    oauth_refresh_token,
    password,
    webhook_secret,
    app_token,
    app_secret,
    verification_token,
    encryption_key,
    mcp_secret,
    sync_key,
    session_cookie,
};
std::string_view bridge_credential_kind_text(BridgeCredentialKind kind);
CredentialBridgeResult<BridgeCredentialKind> parse_bridge_credential_kind(std::string_view text);

// One credential's identity: a UUID, kept as its lower-case hyphenated text.
class CredentialHandle {
public:
    // The nil UUID; a placeholder to be assigned.
    CredentialHandle() : text_("00000000-0000-0000-0000-000000000000") {}
    // A fresh random version-4 handle.
    static CredentialHandle generate();
    // Any usual UUID form; nothing when the text is not a UUID.
    static std::optional<CredentialHandle> parse(std::string_view text);
    // The same, with the UUID reader's reason for a refusal.
    static std::expected<CredentialHandle, std::string> parse_detailed(std::string_view text);

    const std::string& text() const { return text_; }
    // "CredentialHandle(<text>)", as error texts show it.
    std::string debug_text() const { return "CredentialHandle(" + text_ + ")"; }

    friend bool operator==(const CredentialHandle&, const CredentialHandle&) = default;
    friend auto operator<=>(const CredentialHandle&, const CredentialHandle&) = default;

private:
    explicit CredentialHandle(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A handle argument of a command; fails with the user's message.
std::expected<CredentialHandle, std::string> parse_credential_handle(std::string_view text);

inline constexpr std::string_view kCustomProviderId = "quillmark-custom";
std::string custom_profile_provider_id(std::string_view profile_id);

// A model provider's owner scope and storage id ("pi." + provider id).
struct RuntimeProviderKey {
    CredentialOwnerScope owner_scope;
    std::string storage_id;
};
std::expected<RuntimeProviderKey, std::string> runtime_provider_key(std::string_view provider_id);

}  // namespace qm::credentials
