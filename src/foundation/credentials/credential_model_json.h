// The JSON forms of the credential vocabulary, for command arguments and
// the views sent to the front end.
#pragma once

#include "foundation/core/json_codec.h"
#include "foundation/credentials/credential_model.h"

namespace qm::core {

// Supplies the pairs of value and name for this enum's JSON form. Each entry carries its own
// value, so unlike the tables in credential_model.cpp the mapping does not depend on order. The
// order does show in the list of names in an unknown-name error.
template <>
struct JsonEnum<credentials::CredentialKind> {
    // The array length is deduced, so a new CredentialKind without an entry here still compiles.
    // The names have to equal those in kKindTexts, or one kind would have two spellings.
    static constexpr JsonVariant variants[] = {
        {credentials::CredentialKind::api_key, "api_key"},
        {credentials::CredentialKind::pi_credential_bundle, "pi_credential_bundle"},
        {credentials::CredentialKind::webhook_secret, "webhook_secret"},
        {credentials::CredentialKind::oauth_access_token, "oauth_access_token"},
        {credentials::CredentialKind::oauth_refresh_token, "oauth_refresh_token"},
        {credentials::CredentialKind::password, "password"},
        {credentials::CredentialKind::feishu_app_token, "feishu_app_token"},
        {credentials::CredentialKind::feishu_webhook_url, "feishu_webhook_url"},
        {credentials::CredentialKind::feishu_bot_token, "feishu_bot_token"},
        {credentials::CredentialKind::feishu_app_secret, "feishu_app_secret"},
        {credentials::CredentialKind::feishu_verification_token, "feishu_verification_token"},
        {credentials::CredentialKind::feishu_encrypt_key, "feishu_encrypt_key"},
        {credentials::CredentialKind::mcp_secret, "mcp_secret"},
        {credentials::CredentialKind::sync_key, "sync_key"},
        {credentials::CredentialKind::pairing_code, "pairing_code"},
        {credentials::CredentialKind::session_cookie, "session_cookie"},
    };
};
template <>
struct JsonEnum<credentials::CredentialState> {
    // Repeats the spellings of kStateTexts; a new state needs an entry in both places.
    static constexpr JsonVariant variants[] = {
        {credentials::CredentialState::missing, "missing"},
        {credentials::CredentialState::unverified, "unverified"},
        {credentials::CredentialState::valid, "valid"},
        {credentials::CredentialState::expired, "expired"},
        {credentials::CredentialState::revoked, "revoked"},
        {credentials::CredentialState::unreadable, "unreadable"},
        {credentials::CredentialState::reconnect_required, "reconnect_required"},
    };
};
template <>
struct JsonEnum<credentials::CredentialOrigin> {
    // Kept equal to kOriginTexts in the same way.
    static constexpr JsonVariant variants[] = {
        {credentials::CredentialOrigin::bridge_import, "bridge_import"},
        {credentials::CredentialOrigin::user_entered, "user_entered"},
    };
};

// {"scope": name} for global, else {"scope": name, "id": identifier}; read
// in either key order, "id" required for the scopes that carry one.
template <>
struct JsonCodec<credentials::CredentialOwnerScope> {
    // Fails on a non-object, a repeated or missing member, an unknown scope name, or a non-null id
    // beside "global". out is written only on success.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, credentials::CredentialOwnerScope& out);
    // Replaces the whole of out, so one Json value can be reused between calls.
    static void encode(const credentials::CredentialOwnerScope& v, Json& out);
};

// The handle as its lower-case hyphenated text; read from any UUID form.
template <>
struct JsonCodec<credentials::CredentialHandle> {
    // Takes a JSON string and reads it with CredentialHandle::parse; on failure out keeps its old
    // handle.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, credentials::CredentialHandle& out);
    static void encode(const credentials::CredentialHandle& v, Json& out);
};

}  // namespace qm::core
