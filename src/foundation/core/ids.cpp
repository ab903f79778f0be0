/*
 * Makes random UUIDs and reads UUID text, passing through a 16-byte array in between. Reading
 * starts in parse_bytes, which picks read_simple or read_hyphenated by the length and wrapping of
 * the text; either gives bytes or a TextError saying what was wrong. Results are written by
 * format_uuid, so an accepted spelling comes out in lower case with hyphens. Random bytes come
 * through fill_random, which sets up libsodium before it draws. The once flag in ensure_sodium is
 * the only state kept between calls.
 */
#include "foundation/core/ids.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

namespace qm::core {
namespace {

// Threads that arrive together wait in call_once until the first has finished, so none draws bytes
// before the library is ready. sodium_init returns 1 when it was set up already, hence the test
// for negative results only.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            std::fputs("fatal: libsodium could not be initialised (no secure random source)\n", stderr);
            std::abort();
        }
    });
}

using UuidBytes = std::array<uint8_t, 16>;

std::string format_uuid(const UuidBytes& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // A byte gives two digits, so hyphens before bytes 4, 6, 8 and 10 fall after digits 8, 12,
        // 16 and 20: groups of 8-4-4-4-12, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kDigits[b[i] >> 4]);
        s.push_back(kDigits[b[i] & 0xf]);
    }
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string bad_char(std::string_view whole, size_t index) {
    // Positions count from 1, as other UUID parsers report them.
    const unsigned char c = static_cast<unsigned char>(whole[index]);
    // Bytes outside printable ASCII are shown escaped, so the first byte of a multi-byte character
    // appears as `\xe4` and the message never holds half a character.
    const std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                                     : fmt::format("\\x{:02x}", c);
    return fmt::format(
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
        "found `{}` at {}",
        shown, index + 1);
}

// Reads 32 hex digits (no hyphens) starting at `body` of `whole`.
std::expected<UuidBytes, TextError> read_simple(std::string_view whole, size_t body) {
    UuidBytes b{};
    for (size_t i = 0; i < 32; ++i) {
        const int v = hex_value(whole[body + i]);
        if (v < 0) return std::unexpected(TextError{bad_char(whole, body + i)});
        // The first digit of a pair is shifted up by the second: "67" leaves 0x06, then 0x67. The
        // caller must have made sure that 32 characters follow `body`.
        b[i / 2] = static_cast<uint8_t>((b[i / 2] << 4) | v);
    }
    return b;
}

// Reads the 8-4-4-4-12 grouping of `whole[body, body + len)`.
std::expected<UuidBytes, TextError> read_hyphenated(std::string_view whole, size_t body, size_t len) {
    static constexpr size_t kGroupLen[5] = {8, 4, 4, 4, 12};
    const std::string_view s = whole.substr(body, len);
    // Check characters first, then the shape of the groups.
    for (size_t i = 0; i < s.size(); ++i) {
        // The position is taken in `whole`, so a brace or "urn:uuid:" in front counts towards it.
        if (s[i] != '-' && hex_value(s[i]) < 0) return std::unexpected(TextError{bad_char(whole, body + i)});
    }
    size_t groups = 1;
    for (char c : s) groups += c == '-';
    // Past this check there are exactly four hyphens, so the find below cannot miss for groups 0
    // to 3.
    if (groups != 5) {
        return std::unexpected(TextError{fmt::format("invalid group count: expected 5, found {}", groups)});
    }
    UuidBytes b{};
    // `nibble` runs on across the groups and is not reset, since a byte's place depends on all
    // digits before it.
    size_t pos = 0, nibble = 0;
    for (size_t g = 0; g < 5; ++g) {
        const size_t end = g < 4 ? s.find('-', pos) : s.size();
        // Must come before the digits are stored: the five lengths add up to 32, which keeps
        // nibble / 2 within the 16 bytes.
        if (end - pos != kGroupLen[g]) {
            return std::unexpected(TextError{fmt::format(
                "invalid group length in group {}: expected {}, found {}", g, kGroupLen[g], end - pos)});
        }
        for (size_t i = pos; i < end; ++i, ++nibble) {
            b[nibble / 2] = static_cast<uint8_t>((b[nibble / 2] << 4) | hex_value(s[i]));
        }
        pos = end + 1;
    }
    return b;
}

// The four accepted shapes differ in length (32, 38, 45 and 36), so at most one of the first tests
// applies. What falls through is examined again only to choose a message.
std::expected<UuidBytes, TextError> parse_bytes(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == 32 && text.find('-') == std::string_view::npos) return read_simple(text, 0);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return read_hyphenated(text, 1, 36);
    if (text.size() == 45 && text.starts_with(kUrn)) return read_hyphenated(text, kUrn.size(), 36);
    if (text.size() == 36) return read_hyphenated(text, 0, 36);
    // Wrong length: report the most telling fault.
    size_t body = 0, len = text.size();
    if (text.starts_with(kUrn)) {
        body = kUrn.size();
        len -= body;
    } else if (!text.empty() && text.front() == '{') {
        body = 1;
        len -= 1;
        if (len > 0 && text.back() == '}') --len;
    }
    const std::string_view s = text.substr(body, len);
    // Without hyphens the text is judged as the 32-digit form. A wrong character is named before
    // the length, so "g" is an invalid character, while empty text has length 0.
    if (s.find('-') == std::string_view::npos) {
        for (size_t i = 0; i < s.size(); ++i) {
            if (hex_value(s[i]) < 0) return std::unexpected(TextError{bad_char(text, body + i)});
        }
        return std::unexpected(TextError{
            fmt::format("invalid length: expected length 32 for simple format, found {}", s.size())});
    }
    auto r = read_hyphenated(text, body, len);
    // A fault in the characters or groups says more than the total length, so it is passed on
    // first.
    if (!r) return r;
    return std::unexpected(TextError{fmt::format("invalid length: expected 36, found {}", len)});
}

}  // namespace

void fill_random(void* out, size_t size) {
    ensure_sodium();
    randombytes_buf(out, size);
}

std::string random_bytes(size_t size) {
    std::string s(size, '\0');
    fill_random(s.data(), size);
    return s;
}

std::string new_uuid_v4() {
    UuidBytes b;
    fill_random(b.data(), b.size());
    // Keeps the low four bits and sets the high ones: 0xab becomes 0x4b.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits: 0xff becomes 0xbf, so the fourth group begins with 8, 9, a or b.
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return format_uuid(b);
}

std::expected<std::string, TextError> parse_uuid_detailed(std::string_view text) {
    auto b = parse_bytes(text);
    if (!b) return std::unexpected(std::move(b).error());
    return format_uuid(*b);
}

std::optional<std::string> parse_uuid(std::string_view text) {
    auto r = parse_uuid_detailed(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<std::string> parse_uuid_canonical(std::string_view text) {
    // Rules out the bare, braced and "urn:uuid:" forms, which have 32, 38 and 45 characters.
    if (text.size() != 36) return std::nullopt;
    auto b = read_hyphenated(text, 0, 36);
    if (!b) return std::nullopt;
    return format_uuid(*b);
}

bool is_uuid(std::string_view text) { return parse_bytes(text).has_value(); }

// Looks at the characters alone, without building bytes or a message. The version and variant are
// not examined, so the all-zero UUID passes.
bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_uuid_v4(std::string_view text) {
    auto b = parse_bytes(text);
    // The version is the high half of byte 6; the variant needs the top two bits of byte 8 to be
    // 10.
    return b && ((*b)[6] >> 4) == 4 && ((*b)[8] & 0xc0) == 0x80;
}

}  // namespace qm::core
