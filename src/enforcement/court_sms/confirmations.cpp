/*
 * Turns references, epochs and document lists into lower-case hex digests and normalizes case
 * numbers for comparison. Both keyed digests go through one HMAC helper and differ only in the
 * label put before the text, while the document set digest takes no key and hashes length-framed
 * fields. The case-number functions share one filter over UTF-8 text, and matching applies it to
 * both sides.
 */
#include "enforcement/court_sms/confirmations.h"


#include <algorithm>
#include <tuple>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::court_sms {

namespace {

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// The label constants are string views, whose size leaves out the closing zero, so it is pushed
// here by hand; it marks where the label ends and the message begins.
std::string with_zero(std::string_view label) {
    std::string out(label);
    out.push_back('\0');
    return out;
}

// Writes eight bytes whatever the value, highest first: 258 becomes six zero bytes, then 1 and 2.
void append_length(std::string& out, std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// Drops every Unicode white space scalar; with `brackets` also turns （ ）
// into ( ).
std::string without_spaces(std::string_view number, bool brackets) {
    std::string out;
    for (std::size_t pos = 0; pos < number.size();) {
        const core::Utf8Step s = core::decode_utf8_at(number, pos);
        // A decoded length of zero counts as one byte, so the loop is sure to move on and end.
        const std::size_t len = s.length == 0 ? 1 : s.length;
        const std::string_view piece = number.substr(pos, len);
        pos += len;
        if (s.valid && core::is_unicode_whitespace(s.scalar)) continue;
        if (brackets && s.scalar == U'\uFF08') out += '(';
        else if (brackets && s.scalar == U'\uFF09') out += ')';
        else out.append(piece);
    }
    return out;
}

}  // namespace

bool well_formed_confirmation_ref(std::string_view ref) {
    if (ref.size() < 64) return false;
    for (char c : ref)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string court_delivery_hmac_hex(std::span<const unsigned char> key, std::string_view label,
                                    std::string_view message) {
    std::string input(label);
    input.append(message);
    return core::hmac_sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), input);
}

std::string random_hex_token(std::size_t n) {
    const std::string bytes = core::random_bytes(n);
    return hex_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string confirmation_digest(std::span<const unsigned char> key, std::string_view confirmation_ref) {
    return court_delivery_hmac_hex(key, with_zero(kConfirmationDigestLabel), confirmation_ref);
}

std::string surface_epoch_digest(std::span<const unsigned char> key, std::string_view epoch) {
    return court_delivery_hmac_hex(key, with_zero(kSurfaceEpochDigestLabel), epoch);
}

std::string court_document_set_digest(std::vector<ApprovedCourtDocument> documents) {
    // The vector is taken by value, so sorting leaves the caller's order alone. Duplicates stay in
    // and are hashed each time, so listing a document twice changes the digest.
    std::stable_sort(documents.begin(), documents.end(), [](const auto& a, const auto& b) {
        return std::tie(a.document_ref, a.display_name, a.media_type) <
               std::tie(b.document_ref, b.display_name, b.media_type);
    });
    std::string input = with_zero(kDocumentSetDigestPrefix);
    for (const auto& d : documents)
        for (const std::string* field : {&d.document_ref, &d.display_name, &d.media_type}) {
            append_length(input, field->size());
            input.append(*field);
        }
    return core::sha256_hex(input);
}

std::string case_number_compare_form(std::string_view number) { return without_spaces(number, true); }
std::string case_number_compact_form(std::string_view number) { return without_spaces(number, false); }

std::string match_case_number(const std::optional<std::string>& sms_number, const std::vector<std::string>& known) {
    if (!sms_number) return "unknown";
    const std::string wanted = case_number_compare_form(*sms_number);
    if (wanted.empty() || known.empty()) return "unknown";
    // Both sides are normalized, so a known number stored with full-width brackets still matches
    // an ASCII one from the SMS.
    for (const auto& k : known)
        if (case_number_compare_form(k) == wanted) return "exact";
    return "mismatch";
}

}  // namespace qm::court_sms
