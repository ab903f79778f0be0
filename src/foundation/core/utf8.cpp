#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/core/utf8_reason.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qm::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// A three-byte lead whose second byte may be any continuation byte.
inline bool plain_three_byte_lead(unsigned char b) { return b != 0xE0 && b != 0xED; }

// Eight bytes as loaded, first byte lowest.
inline std::uint64_t little_endian(std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
    return w;
}

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, size_t pos) {
    if (pos >= text.size()) return {0, 0, false};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const size_t avail = text.size() - pos;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1, true};

    // Table 3-7 of the Unicode standard: the allowed range of the second
    // byte depends on the first; later bytes are 80..BF.
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    // The maximal subpart: as many bytes as still could begin a valid
    // sequence, so that the first byte that cannot is decoded afresh.
    size_t i = 1;
    for (; i < need; ++i) {
        if (i >= avail) return {kReplacement, i, false};
        const unsigned char b = p[i];
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return {kReplacement, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need, true};
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            // ASCII runs eight bytes at a time.
            ++i;
            std::uint64_t w;
            while (i + 8 <= n && (std::memcpy(&w, p + i, 8), (w & 0x8080808080808080ull) == 0)) i += 8;
            continue;
        }
        // The common three-byte form (CJK and its full-width punctuation):
        // a lead E1..EC or EE..EF, whose second byte may be any 80..BF, and
        // two continuation bytes, tested for two characters at a time. E0,
        // ED and the other forms, and every edge of Table 3-7, go to the
        // decoder.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            w = little_endian(w);
            if ((w & 0x0000C0C0F0C0C0F0ull) == 0x00008080E08080E0ull && plain_three_byte_lead(b0) &&
                plain_three_byte_lead(p[i + 3])) {
                i += 6;
                continue;
            }
            if ((w & 0x00C0C0F0ull) == 0x008080E0ull && plain_three_byte_lead(b0)) {
                i += 3;
                continue;
            }
        } else if ((b0 & 0xF0) == 0xE0 && plain_three_byte_lead(b0) && i + 2 < n && is_cont(p[i + 1]) && is_cont(p[i + 2])) {
            i += 3;
            continue;
        }
        const Utf8Step s = decode_utf8_at(text, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

std::string utf8_error_reason(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Step step = decode_utf8_at(bytes, pos);
        if (!step.valid) {
            const auto lead = static_cast<unsigned char>(bytes[pos]);
            const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (want > 1 && pos + want > bytes.size() && pos + step.length == bytes.size())
                return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
            return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " +
                   std::to_string(pos);
        }
        pos += step.length;
    }
    return "invalid utf-8";
}

std::string to_valid_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0, run = 0;  // [run, i) is valid and not yet copied
    while (i < text.size()) {
        const Utf8Step s = decode_utf8_at(text, i);
        if (!s.valid) {
            out.append(text.substr(run, i - run));
            append_utf8(out, kReplacement);
            run = i + s.length;
        }
        i += s.length;
    }
    out.append(text.substr(run));
    return out;
}

size_t count_scalars(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) {
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8_at(text, i).length;
    }
    return n;
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The Unicode White_Space trims are the default set of core/trim.h.
std::string_view trim_start_unicode_whitespace(std::string_view text) { return trim_start(text); }
std::string_view trim_end_unicode_whitespace(std::string_view text) { return trim_end(text); }
std::string_view trim_unicode_whitespace(std::string_view text) { return trim(text); }

bool is_char_boundary(std::string_view text, size_t pos) {
    if (pos == 0 || pos >= text.size()) return pos <= text.size();
    if (!is_cont(static_cast<unsigned char>(text[pos]))) return true;
    // Find the nearest earlier byte that is not a continuation byte; from
    // there decoding is in step. A valid sequence has at most three
    // continuation bytes, so a longer run means `pos` is a stray byte.
    size_t j = pos;
    while (j > 0 && pos - j < 4 && is_cont(static_cast<unsigned char>(text[j]))) --j;
    if (is_cont(static_cast<unsigned char>(text[j]))) return true;
    while (j < pos) j += decode_utf8_at(text, j).length;
    return j == pos;
}

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
    if (max_bytes >= text.size()) return text;
    size_t k = max_bytes;
    while (k > 0 && !is_char_boundary(text, k)) --k;
    return text.substr(0, k);
}

size_t byte_offset_of_scalar(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < text.size(); ++k) {
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8_at(text, i).length;
    }
    return i;
}

std::string_view prefix_scalars(std::string_view text, size_t n) {
    return text.substr(0, byte_offset_of_scalar(text, n));
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) return lines;
        start = nl + 1;
    }
}

std::string escape_xml(std::string_view text, bool quote) {
    std::string out;
    out.reserve(text.size());
    // Runs without a special character are copied in one piece.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"':
                if (quote) entity = "&quot;";
                break;
            default: break;
        }
        if (entity.empty()) continue;
        out.append(text, start, i - start);
        out.append(entity);
        start = i + 1;
    }
    out.append(text, start, std::string_view::npos);
    return out;
}

std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    out.append(text, pos);
    return out;
}

}  // namespace qm::core
