/*
 * Turns one credential into the JSON message that delivers it, and separately checks a delivery
 * request against the stored metadata. The secret passes through three buffers: the payload, its
 * base64 form and the finished frame, which is returned as SecretBytes. The JSON is put together
 * by hand so that each buffer can be reserved at its final size, with escaped_size predicting what
 * append_escaped will write. build_credential_deliver_frame does not call
 * compare_credential_binding, so a caller that needs the check has to make it.
 */
#include "foundation/credentials/runtime_credential_frame.h"

#include <sodium.h>

#include <algorithm>

#include <string_view>
#include <utility>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::credentials {
namespace {

// The length of `text` as a JSON string body (without the quotes), written
// the way the JSON library writes it: the short escapes, \u00xx for the
// other control characters, everything else as it is.
std::size_t escaped_size(std::string_view text) {
    std::size_t n = 0;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // count as control characters. As an example, the three bytes a, newline and 0x01 give 1 + 2 +
    // 6 = 9.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            n += 2;
        } else if (c < 0x20) {
            n += 6;
        } else {
            n += 1;
        }
    }
    return n;
}

// Has to write exactly as many bytes as escaped_size counts. If the two drift apart, the reserved
// space may run out, and the string would move and leave its old bytes behind.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    // Bytes of multi-byte characters pass through unchanged, so the output is
                    // valid UTF-8 only if the input was; callers check that first.
                    out += static_cast<char>(c);
                }
        }
    }
}

// Wipes the buffers that held the secret on every way out.
struct Wiped {
    // A reference, so the guard has to be declared after its string: locals are destroyed in
    // reverse order, and the wipe then runs while the string is still alive.
    std::string& text;
    ~Wiped() { wipe_secret_string(text); }
};

}  // namespace

std::string ProviderCredentialFrameError::text() const {
    // There is no default case, which lets compilers warn when a new kind has no text. The binding
    // texts add the name of the field at fault, not its value.
    switch (kind) {
        case Kind::Credential: return credential.text();
        case Kind::InvalidBinding: return "provider credential binding 无效: " + field;
        case Kind::BindingMismatch: return "provider credential binding 不匹配: " + field;
        case Kind::FrameExpired: return "provider credential frame 已过期";
        case Kind::FrameConsumed: return "provider credential frame 已消费";
        case Kind::FrameTooLarge: return "provider credential frame 过大";
        case Kind::JsonInvalid: return "provider credential frame JSON 无效";
        case Kind::Base64Invalid: return "provider credential frame base64 无效";
    }
    return {};
}

ProviderCredentialFrameError ProviderCredentialFrameError::invalid_binding(std::string field) {
    ProviderCredentialFrameError e;
    e.kind = Kind::InvalidBinding;
    e.field = std::move(field);
    return e;
}

ProviderCredentialFrameError ProviderCredentialFrameError::mismatch(std::string field) {
    ProviderCredentialFrameError e;
    e.kind = Kind::BindingMismatch;
    e.field = std::move(field);
    return e;
}

ProviderCredentialFrameError ProviderCredentialFrameError::of(Kind kind) {
    ProviderCredentialFrameError e;
    e.kind = kind;
    return e;
}

ProviderCredentialFrameError ProviderCredentialFrameError::from(CredentialError error) {
    ProviderCredentialFrameError e;
    e.kind = Kind::Credential;
    e.credential = std::move(error);
    return e;
}

// Stops at the first difference, so the error names one field even if several differ.
FrameResult<> compare_credential_binding(const CredentialDeliveryRequest& request, const CredentialMetadata& stored) {
    using E = ProviderCredentialFrameError;
    if (request.credential_handle != stored.handle) return std::unexpected(E::mismatch("credential_handle"));
    if (request.revision != stored.revision) return std::unexpected(E::mismatch("revision"));
    if (request.storage_provider_or_connector_id != stored.provider_or_connector_id)
        return std::unexpected(E::mismatch("storage_provider_or_connector_id"));
    if (!same_owner_scope(request.owner_scope, stored.owner_scope)) return std::unexpected(E::mismatch("owner_scope"));
    if (request.kind != stored.kind) return std::unexpected(E::mismatch("kind"));
    // Looks at the stored record alone, hence an invalid binding and not a mismatch. Any state
    // other than unverified or valid is refused.
    if (stored.state != CredentialState::unverified && stored.state != CredentialState::valid)
        return std::unexpected(E::invalid_binding("credential_state"));
    return {};
}

FrameResult<SecretBytes> build_credential_deliver_frame(const CredentialDeliveryRequest& request,
                                                        std::span<const std::uint8_t> secret) {
    using E = ProviderCredentialFrameError;
    const std::string_view secret_text(reinterpret_cast<const char*>(secret.data()), secret.size());

    // Every buffer is sized once up front, so no reallocation leaves a copy
    // of the secret behind in freed memory.
    std::string payload;
    // Set up before any secret byte is written, so the early returns below wipe the buffer too.
    Wiped wipe_payload{payload};
    if (request.kind == CredentialKind::api_key) {
        // The key becomes a JSON string and has to be valid UTF-8. Other kinds skip this check, as
        // their bytes go into base64 as they are.
        if (!core::is_valid_utf8(secret_text)) return std::unexpected(E::invalid_binding("api_key_utf8"));
        static constexpr std::string_view kHead = R"({"type":"api_key","key":")";
        // The 2 is for the closing quote and brace. The key "sk-1" needs 25 + 4 + 2 = 31 bytes, so
        // the minimum of 128 applies.
        payload.reserve(std::max<std::size_t>(128, kHead.size() + escaped_size(secret_text) + 2));
        payload += kHead;
        append_escaped(payload, secret_text);
        payload += "\"}";
    } else {
        payload.reserve(std::max<std::size_t>(128, secret_text.size()));
        payload.assign(secret_text);
    }

    std::string b64;
    Wiped wipe_b64{b64};
    // The length counts padding and the terminating NUL: 31 payload bytes give 44 characters plus
    // 1.
    b64.resize(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                      payload.size(), sodium_base64_VARIANT_ORIGINAL);
    // Shrinking does not reallocate, so no second copy of the encoded secret arises.
    b64.resize(b64.size() - 1);  // the terminating NUL

    // These three are written as JSON strings, and escaping does not repair broken UTF-8, so such
    // text is refused here.
    for (std::string_view text : {std::string_view(request.run_id), std::string_view(request.session_id),
                                  std::string_view(request.provider_id)}) {
        if (!core::is_valid_utf8(text)) return std::unexpected(E::of(E::Kind::JsonInvalid));
    }
    // The frame carries the text parse_uuid returns, not the request's own spelling, and writes it
    // without escaping.
    auto invocation = core::parse_uuid(request.invocation_id);
    if (!invocation) return std::unexpected(E::invalid_binding("invocation_id"));

    // The numbers are turned into text first because their lengths count towards the frame size.
    const std::string run_epoch = std::to_string(request.run_epoch);
    const std::string revision = std::to_string(request.revision);
    const std::string expires = std::to_string(request.expires_at_unix_ms);
    const std::string& handle = request.credential_handle.text();
    // Ten fixed pieces around nine values. The pieces hold the quotes for string values and none
    // for the three numbers, so a new field means changing the pieces, the size sum and the
    // appends together.
    static constexpr std::string_view kParts[] = {
        R"({"type":"credential_deliver","credential_frame_version":1,"run_id":")",
        R"(","session_id":")",
        R"(","invocation_id":")",
        R"(","run_epoch":)",
        R"(,"provider_id":")",
        R"(","credential_handle":")",
        R"(","revision":)",
        R"(,"expires_at_unix_ms":)",
        R"(,"credential_b64":")",
        R"("})",
    };
    std::size_t size = 0;
    for (auto p : kParts) size += p.size();
    size += escaped_size(request.run_id) + escaped_size(request.session_id) + invocation->size() + run_epoch.size() +
            escaped_size(request.provider_id) + handle.size() + revision.size() + expires.size() + b64.size();
    // Checked on the computed size, before the frame buffer is reserved or filled.
    if (size > kMaxCredentialFrameBytes) return std::unexpected(E::of(E::Kind::FrameTooLarge));

    std::string frame;
    Wiped wipe_frame{frame};
    frame.reserve(std::max<std::size_t>(128, size));
    frame += kParts[0];
    append_escaped(frame, request.run_id);
    frame += kParts[1];
    append_escaped(frame, request.session_id);
    frame += kParts[2];
    frame += *invocation;
    frame += kParts[3];
    frame += run_epoch;
    frame += kParts[4];
    append_escaped(frame, request.provider_id);
    frame += kParts[5];
    frame += handle;
    frame += kParts[6];
    frame += revision;
    frame += kParts[7];
    frame += expires;
    frame += kParts[8];
    frame += b64;
    frame += kParts[9];
    // The result is constructed before the guards run, since locals are destroyed only after the
    // return value exists.
    return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
}

}  // namespace qm::credentials
