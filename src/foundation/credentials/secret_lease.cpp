/*
 * Holds secrets in buffers that zero themselves, issues leases on them and turns a consumed secret
 * into text. Issuing stamps a steady-clock deadline and returns the lease with a copy of its
 * binding, which the holder presents to consume it. Validation goes through that same consumption
 * with a copying callback, then decodes the copy. The plain strings handed out are outside the
 * self-wiping buffers, so their receivers must wipe them.
 */
#include "foundation/credentials/secret_lease.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"

namespace qm::credentials {

// Copies the bytes, so the source remains the caller's to wipe. Empty input allocates nothing and
// leaves the pointer null, which the other methods allow for.
SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : data_(bytes.empty() ? nullptr : new std::uint8_t[bytes.size()]), size_(bytes.size()), capacity_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    // Moving the pointer nulls it in the source but leaves the numbers; without these resets
    // bytes() there would pair a null pointer with a length.
    other.size_ = 0;
    other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The old buffer is freed by the pointer assignment below, which zeroes nothing, so it
        // must be wiped first. The self-check above keeps a self-move from erasing the secret.
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

// The body runs before data_ is destroyed, so the memory is zeroed while it is still owned.
SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
    // sodium_memzero is used because a plain memset before a free may be optimised away. The
    // buffer stays allocated, so is_wiped() can still inspect it.
    if (data_) sodium_memzero(data_.get(), size_);
    size_ = 0;
    if (data_) sodium_memzero(data_.get(), capacity_);
}

bool SecretBytes::is_wiped() const {
    if (size_ != 0) return false;
    if (!data_) return true;
    return std::all_of(data_.get(), data_.get() + capacity_, [](std::uint8_t b) { return b == 0; });
}

IssuedSecretLease issue_secret_lease(SecretLeaseBinding binding, SecretBytes secret,
                                     std::chrono::nanoseconds lifetime, const core::Clock& clock) {
    // Overwrites any deadline the caller set. With 30 s the lease works at 29.9 s and is refused
    // at exactly 30 s, because consuming tests for now >= deadline.
    binding.deadline = clock.steady_now() + lifetime;
    // Taken after the deadline is set and before the binding is moved into the lease, so both
    // carry the same values.
    SecretLeaseBinding copy = binding;
    return IssuedSecretLease{SecretLease(std::move(binding), std::move(secret)), std::move(copy)};
}

CredentialResult<> check_secret_lease_binding(const SecretLease& lease, const SecretLeaseBinding& presented) {
    const SecretLeaseBinding& own = lease.binding();
    const char* field = nullptr;
    // The ids are optionals: two absent ones match, but an absent one does not match a present
    // one. Only the first difference is named.
    if (own.run_id != presented.run_id) field = "run_id";
    else if (own.invocation_id != presented.invocation_id) field = "invocation_id";
    else if (own.consumer != presented.consumer) field = "consumer";
    else if (own.provider_or_connector_id != presented.provider_or_connector_id) field = "provider_or_connector_id";
    else if (own.handle != presented.handle) field = "handle";
    else if (own.revision != presented.revision) field = "revision";
    if (field) return std::unexpected(CredentialError::lease_binding(field));
    return {};
}

namespace {

// Length of the longest valid UTF-8 prefix.
std::size_t utf8_valid_prefix(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        // The lead byte's high bits give the length; 0 marks a stray continuation byte or an
        // impossible lead. For "ab" followed by 0xff the loop stops with 2.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        // A sequence cut off by the end counts as invalid from its lead byte, and this check keeps
        // the reads below in range.
        if (len == 0 || i + len > s.size()) return i;
        for (std::size_t k = 1; k < len; ++k)
            if ((s[i + k] & 0xc0) != 0x80) return i;
        if (len > 1) {
            // Refuses forms with correct bit patterns that are still not UTF-8: overlong ones such
            // as e0 80 80, surrogates such as ed a0 80 (U+D800), and values above U+10FFFF such as
            // f4 90 80 80.
            const std::uint8_t c1 = s[i + 1];
            if ((len == 2 && c < 0xc2) || (len == 3 && c == 0xe0 && c1 < 0xa0) ||
                (len == 3 && c == 0xed && c1 >= 0xa0) || (len == 4 && c == 0xf0 && c1 < 0x90) ||
                (len == 4 && (c > 0xf4 || (c == 0xf4 && c1 >= 0x90))))
                return i;
        }
        i += len;
    }
    return i;
}

}  // namespace

CredentialResult<std::expected<std::string, NonUtf8Secret>> validate_secret_lease(
    SecretLease& lease, const SecretLeaseBinding& presented, const core::Clock& clock) {
    // The callback's copy is made before the lease wipes its own bytes, so the decoding below
    // works on memory this function owns.
    SecretBytes copy = QM_TRY(consume_secret_lease(
        lease, presented, [](std::span<const std::uint8_t> bytes) { return SecretBytes(bytes); }, clock));
    const std::size_t valid = utf8_valid_prefix(copy.bytes());
    if (valid != copy.size())
        return std::expected<std::string, NonUtf8Secret>(std::unexpect, NonUtf8Secret{std::move(copy), valid});
    std::string text(reinterpret_cast<const char*>(copy.bytes().data()), copy.size());
    return std::expected<std::string, NonUtf8Secret>(std::move(text));
}

void wipe_secret_string(std::string& text) {
    sodium_memzero(text.data(), text.size());
    // Clearing sets the length to 0 but keeps the buffer, so the second pass also reaches bytes
    // left beyond the last length.
    text.clear();
    sodium_memzero(text.data(), text.capacity());
}

namespace {

// Zeroes every text inside a parsed payload before it is released.
void wipe_json_texts(core::Json& value) {
    if (value.is_string()) {
        wipe_secret_string(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_json_texts(item);
    }
}

}  // namespace

std::string credential_secret_text(std::span<const std::uint8_t> payload) {
    const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
    const auto first = raw.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && raw[first] == '{') {
        // With exceptions off, malformed input gives a discarded value that is not an object, so
        // it falls through to the plain text handling below.
        core::Json value = core::Json::parse(raw, nullptr, /*allow_exceptions=*/false);
        std::optional<std::string> secret;
        if (value.is_object()) {
            auto type = value.find("type");
            if (type != value.end() && type->is_string()) {
                const char* member = *type == "oauth" ? "access" : *type == "api_key" ? "key" : nullptr;
                if (member) {
                    auto it = value.find(member);
                    // A copy, because the parsed value it comes from is zeroed before the return.
                    if (it != value.end() && it->is_string()) secret = it->get<std::string>();
                }
            }
        }
        wipe_json_texts(value);
        // A member's text is returned untrimmed. JSON without a usable member, such as
        // {"type":"oauth"}, goes on and is returned whole.
        if (secret) return std::move(*secret);
    }
    if (core::is_valid_utf8(raw)) return std::string(core::trim_unicode_whitespace(raw));
    std::string lossy = core::to_valid_utf8_lossy(raw);
    // The trimmed copy must exist before the lossy string, which also holds the secret, is wiped.
    std::string out(core::trim_unicode_whitespace(lossy));
    wipe_secret_string(lossy);
    return out;
}

}  // namespace qm::credentials
