/*
 * Converts bytes to Base64 or hexadecimal text and back. Both Base64 variants share one encoder
 * and one decoder and differ only in the alphabet, the lookup table built from it and the padding.
 * The decoders check their input before writing output and return a TextError naming the fault;
 * the one check left for later is on the spare bits of the last Base64 symbol. The conversion
 * loops rely on those checks and do not repeat them.
 */
#include "foundation/core/encoding.h"

#include <array>
#include <fmt/format.h>

namespace qm::core {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet at compile time: the entry for a symbol holds its 6-bit value and every
// other byte holds -1. In both tables 'A' gives 0 and '9' gives 61. The index is cast to unsigned
// char because a plain char may be negative.
constexpr DecodeTable make_table(const char* alphabet) {
    DecodeTable t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    const size_t whole = in.size() / 3;
    const size_t rest = in.size() - whole * 3;
    // The size is exact, since the code below writes through a raw pointer. Four input bytes make
    // one whole group and one byte over: 8 characters with padding, 6 without.
    std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    char* o = out.data();
    // Written in place: bodies of several megabytes pass through here.
    for (size_t n = 0; n < whole; ++n, p += 3, o += 4) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indexes. "foo" is 0x666f6f,
        // which gives 25, 38, 61, 47 and so "Zm9v".
        const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    if (rest == 1) {
        // One byte fills the first symbol and two bits of the second, whose low four bits stay
        // zero. "f" is 0x66 and gives 25 and 32, "Zg".
        const uint32_t v = uint32_t{p[0]} << 16;
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        // Without padding the string ends after the second symbol, so these two writes would run
        // past its contents.
        if (pad) o[2] = o[3] = '=';
    } else if (rest == 2) {
        const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        if (pad) o[3] = '=';
    }
    return out;
}

// The order of the checks decides which fault is reported when there are several: bad symbols,
// then "=" in the middle, then length, padding and spare bits.
std::expected<std::string, TextError> decode(std::string_view in, const DecodeTable& table,
                                             Base64Padding padding) {
    // The symbols end at the first "="; everything after it must be "=".
    size_t data_len = in.find('=');
    if (data_len == std::string_view::npos) data_len = in.size();
    for (size_t i = 0; i < data_len; ++i) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (table[b] < 0) return std::unexpected(TextError{fmt::format("Invalid symbol {}, offset {}.", b, i)});
    }
    for (size_t i = data_len; i < in.size(); ++i) {
        // The error names the first "=" and not the symbol after it: "Zg=a" reports symbol 61 at
        // offset 2.
        if (in[i] != '=') {
            // A symbol after padding: the "=" was in the middle.
            return std::unexpected(TextError{fmt::format("Invalid symbol {}, offset {}.", int{'='}, data_len)});
        }
    }
    const size_t pads = in.size() - data_len;
    const size_t rem = data_len % 4;
    // A single symbol left over carries 6 bits, too few for a byte, so no padding could complete
    // it.
    if (rem == 1) return std::unexpected(TextError{"Invalid input length."});
    const size_t want_pads = rem == 0 ? 0 : 4 - rem;
    switch (padding) {
        case Base64Padding::Required:
            if (pads != want_pads) return std::unexpected(TextError{"Invalid padding"});
            break;
        case Base64Padding::Forbidden:
            if (pads != 0) return std::unexpected(TextError{"Invalid padding"});
            break;
        case Base64Padding::Optional:
            if (pads != 0 && pads != want_pads) return std::unexpected(TextError{"Invalid padding"});
            break;
    }

    // Every symbol is known to be in the table from here on.
    const auto sym = [&](size_t i) { return static_cast<uint32_t>(table[static_cast<unsigned char>(in[i])]); };
    const size_t whole = data_len / 4;
    // A partial group of two symbols yields one byte and one of three yields two. Six symbols such
    // as "Zm9vYg" give 3 + 1 = 4 bytes.
    std::string out(whole * 3 + (rem == 0 ? 0 : rem - 1), '\0');
    char* o = out.data();
    size_t i = 0;
    // When the loop ends, i and o stand at the start of the partial group, which the code below
    // depends on.
    for (; i + 4 <= data_len; i += 4, o += 3) {
        const uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
        o[0] = static_cast<char>((v >> 16) & 0xff);
        o[1] = static_cast<char>((v >> 8) & 0xff);
        o[2] = static_cast<char>(v & 0xff);
    }
    // Leftover bits of the last symbol must be zero, so that every byte
    // string has exactly one encoding.
    uint32_t leftover = 0;
    // Two symbols hold 12 bits: a byte and four spare bits. "Zh" is 25 and 33, together 0x661, so
    // the byte is 0x66 and the leftover 1 gets it refused.
    if (rem == 2) {
        const uint32_t v = (sym(i) << 6) | sym(i + 1);
        o[0] = static_cast<char>((v >> 4) & 0xff);
        leftover = v & 0xf;
    } else if (rem == 3) {
        // Three symbols hold 18 bits: two bytes and two spare bits.
        const uint32_t v = (sym(i) << 12) | (sym(i + 1) << 6) | sym(i + 2);
        o[0] = static_cast<char>((v >> 10) & 0xff);
        o[1] = static_cast<char>((v >> 2) & 0xff);
        leftover = v & 0x3;
    }
    if (leftover != 0) {
        const size_t last = data_len - 1;
        return std::unexpected(TextError{fmt::format("Invalid last symbol {}, offset {}.",
                                                     static_cast<unsigned char>(in[last]), last)});
    }
    return out;
}

// Returns 0 to 15, or -1 for anything that is not a hex digit; hex_decode uses the -1 to validate.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::expected<std::string, TextError> base64_decode(std::string_view text, Base64Padding padding) {
    return decode(text, kStandardTable, padding);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::expected<std::string, TextError> base64url_decode(std::string_view text, Base64Padding padding) {
    return decode(text, kUrlSafeTable, padding);
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The high half comes first, so 0x7f is written as "7f". Going through unsigned char keeps
        // bytes above 0x7f from becoming negative indexes.
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0xf];
    }
    return out;
}

std::expected<std::string, TextError> hex_decode(std::string_view text) {
    // Report the first bad character before the odd length, as it is the
    // more useful of the two.
    for (size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0) {
            const auto b = static_cast<unsigned char>(text[i]);
            // Printable ASCII is quoted as it is; other bytes are shown as an escape such as \xe5,
            // so the message stays plain ASCII.
            const std::string shown = b >= 0x20 && b < 0x7f ? fmt::format("'{}'", text[i])
                                                             : fmt::format("\\x{:02x}", b);
            return std::unexpected(TextError{fmt::format("Invalid character {} at position {}", shown, i)});
        }
    }
    if (text.size() % 2 != 0) return std::unexpected(TextError{"Odd number of digits"});
    std::string out(text.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        // Both digits are known to be valid here, so -1 cannot reach the shift. "7F" gives 7 * 16
        // + 15 = 127.
        out[i] = static_cast<char>((hex_value(text[2 * i]) << 4) | hex_value(text[2 * i + 1]));
    }
    return out;
}

}  // namespace qm::core
