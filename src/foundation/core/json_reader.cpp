// The JSON reader and writer.
//
// `Reader` reads the text in one pass straight into the value, keeping each
// value's place in the text when asked; lines and columns are worked out
// only for an error. When the text is not well-formed, the text is scanned a
// second time by `Diagnoser`, which finds the first fault and names it the
// way the usual Rust JSON reader does, at the same line and column. That
// scan runs only on failure.
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/json_walker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <iterator>
#include <locale.h>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::core {

namespace json_detail {

// Byte offsets of one value, end exclusive. In `{"a": 12}` the member 12 has key_end 4, start 6
// and end 8. A real member's key_end cannot be 0, because a brace and a quoted key come before it,
// so 0 is free to mean that the value has no key.
struct Span {
    std::size_t start = 0;    // offset of the value's first byte
    std::size_t end = 0;      // offset just after its last byte
    std::size_t key_end = 0;  // offset just after the member's key; 0 when none
};

// Answers where a node of a decoded value stood in its text. parse_json_for_decoding fills it once
// and ParsedJson::position_of reads it. Both lookups are binary searches, so `spans` must stay
// sorted by address and `newlines` ascending.
class SourceMap {
public:
    std::size_t text_size = 0;
    std::vector<std::size_t> newlines;  // offsets of '\n', ascending
    // The root has its own field because its address changes when the value is moved into a
    // ParsedJson, while the addresses of the nodes below it do not.
    Span root;
    std::vector<std::pair<const Json*, Span>> spans;  // sorted by address

    const Span* find(const Json* node) const {
        // std::less<> gives a total order even over pointers into unrelated allocations, which the
        // built-in `<` does not promise. The sort in parse_json_for_decoding uses the same
        // comparison, and the two must stay alike.
        auto it = std::lower_bound(spans.begin(), spans.end(), node,
                                   [](const auto& e, const Json* p) { return std::less<>{}(e.first, p); });
        if (it == spans.end() || it->first != node) return nullptr;
        return &it->second;
    }

    void line_column(std::size_t index, std::size_t& line, std::size_t& column) const {
        index = std::min(index, text_size);
        auto it = std::lower_bound(newlines.begin(), newlines.end(), index);
        line = 1 + static_cast<std::size_t>(it - newlines.begin());
        const std::size_t line_start = it == newlines.begin() ? 0 : *(it - 1) + 1;
        column = index - line_start;
    }
};

}  // namespace json_detail

namespace {

using json_detail::Span;

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Line and column of the reader standing at byte `index`: the column is the
// number of bytes since the start of the line.
void line_column_of(std::string_view text, std::size_t index, std::size_t& line, std::size_t& column) {
    // An index past the end is treated as the end, so callers may pass "one after the byte looked
    // at" without checking for the end of the text.
    index = std::min(index, text.size());
    line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    column = index - line_start;
}

JsonError error_at(std::string_view text, std::size_t index, std::string message, JsonErrorCategory category) {
    JsonError e;
    e.message = std::move(message);
    e.category = category;
    line_column_of(text, index, e.line, e.column);
    return e;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Returns -1 for a byte that is not a hex digit. The hex4 readers test for a negative result
// before shifting the digit in.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Finds the first fault of a text that is not well-formed JSON, in the order
// and at the position the Rust reader reports it. "error" positions stand
// after the byte just read, "peek" positions at the byte looked at.
class Diagnoser {
public:
    // `remaining_` starts one above the limit because value() refuses when the count reaches 0.
    // With max_depth 2 it starts at 3: two containers bring it to 1, and opening the third brings
    // it to 0 and is refused. Reader refuses at the same depth, by counting up instead.
    Diagnoser(std::string_view text, std::size_t max_depth) : s_(text), remaining_(max_depth + 1) {}

    // Returns the first fault, or nothing when the whole text is well-formed. Each parsing method
    // below returns false only after error() or peek_error() has filled `error_`, so `error_` is
    // set whenever value() fails.
    std::optional<JsonError> run() {
        if (!value()) return std::move(error_);
        skip_ws();
        if (i_ < s_.size()) {
            peek_error(kTrailingCharacters);
            return std::move(error_);
        }
        return std::nullopt;
    }

private:
    bool eof() const { return i_ >= s_.size(); }
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }
    static JsonErrorCategory category_of(std::string_view m) {
        // The category is read off the wording: a message that begins with "EOF" is Eof, and the
        // rest are Syntax. Rewording one of the kEof constants would therefore change the category
        // too.
        return m.starts_with("EOF") ? JsonErrorCategory::Eof : JsonErrorCategory::Syntax;
    }
    // Reports at `i_`, for use once the faulty byte has been consumed. It returns false so that
    // callers can write `return error(...)`.
    bool error(std::string_view message) {
        error_ = error_at(s_, i_, std::string(message), category_of(message));
        return false;
    }
    bool peek_error(std::string_view message) {
        // The byte looked at has not been consumed, so one is added to reach the position just
        // after it. That is the same position error() would give after consuming it, and the
        // minimum keeps it inside the text at the end of input.
        error_ = error_at(s_, std::min(s_.size(), i_ + 1), std::string(message), category_of(message));
        return false;
    }

    bool value() {
        skip_ws();
        if (eof()) return peek_error(kEofValue);
        switch (s_[i_]) {
            // The first letter is consumed here, so only the rest of the word is passed on. A
            // fault inside the word is then placed after the first byte that differs.
            case 'n': ++i_; return ident("ull");
            case 't': ++i_; return ident("rue");
            case 'f': ++i_; return ident("alse");
            // The minus sign has been consumed, but number() needs the start of the whole token
            // for its range check, hence `i_ - 1`.
            case '-': ++i_; return number(i_ - 1);
            case '"': ++i_; return string();
            case '[':
            case '{': {
                // The bracket is still unread here, so peek_error places the refusal just after
                // it. Reader reports its own depth refusal at that same position. The limit also
                // bounds the recursion from value() through array() and object() back to value().
                if (--remaining_ == 0) return peek_error(kRecursionLimit);
                const bool is_array = s_[i_] == '[';
                ++i_;
                const bool ok = is_array ? array() : object();
                ++remaining_;
                return ok;
            }
            default:
                if (is_digit(s_[i_])) return number(i_);
                return peek_error(kExpectedValue);
        }
    }

    bool ident(std::string_view rest) {
        for (char expected : rest) {
            if (eof()) return error(kEofValue);
            if (s_[i_++] != expected) return error(kExpectedIdent);
        }
        return true;
    }

    bool digits() {
        const std::size_t from = i_;
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        return i_ > from;
    }

    // `start` is where the token begins, sign included, while `i_` stands at the first digit
    // expected. A leading 0 may not be followed by another digit, so "01" is refused at the 1.
    bool number(std::size_t start) {
        if (eof()) return error(kEofValue);
        const char first = s_[i_++];
        if (first == '0') {
            if (!eof() && is_digit(s_[i_])) return peek_error(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            digits();
        } else {
            return error(kInvalidNumber);
        }
        if (!eof() && s_[i_] == '.') {
            ++i_;
            // Here `i_` stands on the byte that should have been a digit, not after it, so the
            // peek form is used. "1." at the end of the text is an end-of-input fault, while "1.x"
            // is an invalid number.
            if (!digits()) return peek_error(eof() ? kEofValue : kInvalidNumber);
        }
        if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (eof()) return error(kEofValue);
            // The byte is consumed before it is tested, so the error stands after it. One digit
            // has then been seen, and the result of the digits() call that follows can be ignored.
            if (!is_digit(s_[i_++])) return error(kInvalidNumber);
            digits();
        }
        // Finite numbers only: a value beyond the range of a double is refused
        // rather than read as infinity.
        const std::string token(s_.substr(start, i_ - start));
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        const double v = ::strtod_l(token.c_str(), nullptr, c_locale);
        if (!std::isfinite(v)) return error(kNumberOutOfRange);
        return true;
    }

    bool hex4(unsigned& out) {
        if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            return error(kEofString);
        }
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(s_[i_++]);
            if (h < 0) return error(kInvalidEscape);
            out = (out << 4) | static_cast<unsigned>(h);
        }
        return true;
    }

    bool escape() {
        if (eof()) return error(kEofString);
        switch (s_[i_++]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                return true;
            case 'u': {
                unsigned n1 = 0;
                if (!hex4(n1)) return false;
                if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(kLoneLeadingSurrogate);
                if (n1 < 0xD800 || n1 > 0xDBFF) return true;
                // A leading surrogate must be followed by an escaped trailing one.
                if (eof()) return error(kEofString);
                if (s_[i_++] != '\\') return error(kUnexpectedEndOfHexEscape);
                if (eof()) return error(kEofString);
                if (s_[i_++] != 'u') return error(kUnexpectedEndOfHexEscape);
                unsigned n2 = 0;
                if (!hex4(n2)) return false;
                if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneLeadingSurrogate);
                return true;
            }
            default:
                return error(kInvalidEscape);
        }
    }

    // After the opening quote. The UTF-8 check is made when the string is
    // complete, so its fault is reported after the closing quote.
    bool string() {
        // Only remembered here, because an escape fault, a control character or a missing closing
        // quote later in the string is reported in preference to bad UTF-8.
        bool bad_utf8 = false;
        std::size_t segment = i_;
        for (;;) {
            while (i_ < s_.size() && !needs_escape(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (!bad_utf8 && !is_valid_utf8(s_.substr(segment, i_ - segment))) bad_utf8 = true;
            if (eof()) return error(kEofString);
            const char c = s_[i_++];
            if (c == '"') return bad_utf8 ? error(kInvalidCodePoint) : true;
            if (c != '\\') return error(kControlCharacter);
            if (!escape()) return false;
            // Escapes are plain ASCII, so the UTF-8 check covers only the raw bytes between them
            // and starts afresh after each one. A multi-byte sequence cut short by a backslash
            // ends its segment incomplete and is caught there.
            segment = i_;
        }
    }

    bool array() {
        bool first = true;
        for (;;) {
            skip_ws();
            if (eof()) return peek_error(kEofList);
            if (s_[i_] == ']') break;
            if (s_[i_] == ',' && !first) {
                ++i_;
                skip_ws();
                if (eof()) return peek_error(kEofValue);
                if (s_[i_] == ']') return peek_error(kTrailingComma);
            } else if (first) {
                first = false;
            } else {
                return peek_error(kExpectedListCommaOrEnd);
            }
            if (!value()) return false;
        }
        ++i_;
        return true;
    }

    bool object() {
        bool first = true;
        for (;;) {
            skip_ws();
            if (eof()) return peek_error(kEofObject);
            char c = s_[i_];
            if (c == '}') break;
            if (c == ',' && !first) {
                ++i_;
                skip_ws();
                if (eof()) return peek_error(kEofValue);
                c = s_[i_];
            } else if (first) {
                first = false;
            } else {
                return peek_error(kExpectedObjectCommaOrEnd);
            }
            // Reached with '}' only after a comma, since a '}' at the top of the loop has already
            // ended the object.
            if (c == '}') return peek_error(kTrailingComma);
            if (c != '"') return peek_error(kKeyMustBeString);
            ++i_;
            if (!string()) return false;
            skip_ws();
            if (eof()) return peek_error(kEofObject);
            if (s_[i_] != ':') return peek_error(kExpectedColon);
            ++i_;
            if (!value()) return false;
        }
        ++i_;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t remaining_;
    std::optional<JsonError> error_;
};

// Called only once reading has failed. It needs the same max_depth as the reader, or the two could
// disagree about whether the nesting is allowed. `fallback_index` is where the reader stopped.
JsonError diagnose(std::string_view text, std::size_t max_depth, std::size_t fallback_index) {
    if (auto e = Diagnoser(text, max_depth).run()) return std::move(*e);
    // Both readers follow the same grammar, so this is not expected; keep a
    // positioned error rather than none.
    return error_at(text, fallback_index, "invalid JSON", JsonErrorCategory::Syntax);
}

std::string unexpected_u8(const Json& found) {
    return fmt::format("invalid type: {}, expected u8", describe_json_value(found));
}

// How the string scanner treats each byte: as itself, as the end of the
// string, as an escape, as a fault, or as the first byte of a UTF-8
// sequence whose second byte has the given range (Table 3-7 of the Unicode
// standard; later bytes are 80..BF).
enum ByteClass : std::uint8_t {
    kPlain,
    kQuote,
    kBackslash,
    kBad,
    kLead2,    // C2..DF
    kLeadE0,   // E0: A0..BF
    kLead3,    // E1..EC, EE..EF
    kLeadED,   // ED: 80..9F (no surrogates)
    kLeadF0,   // F0: 90..BF
    kLead4,    // F1..F3
    kLeadF4,   // F4: 80..8F (nothing above U+10FFFF)
};

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t k = kPlain;
        if (c < 0x20) k = kBad;
        else if (c == '"') k = kQuote;
        else if (c == '\\') k = kBackslash;
        else if (c < 0x80) k = kPlain;
        else if (c < 0xC2) k = kBad;
        else if (c < 0xE0) k = kLead2;
        else if (c == 0xE0) k = kLeadE0;
        else if (c == 0xED) k = kLeadED;
        else if (c < 0xF0) k = kLead3;
        else if (c == 0xF0) k = kLeadF0;
        else if (c < 0xF4) k = kLead4;
        else if (c == 0xF4) k = kLeadF4;
        else k = kBad;
        t[static_cast<std::size_t>(c)] = k;
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> kByteClass = make_byte_classes();

inline bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }
inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `p` (its first byte of class
// `k`, a lead class), or 0 when it is not one.
[[gnu::always_inline]] inline std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, std::uint8_t k) {
    switch (k) {
        case kLead2: return avail >= 2 && is_continuation(p[1]) ? 2 : 0;
        case kLeadE0: return avail >= 3 && in_range(p[1], 0xA0, 0xBF) && is_continuation(p[2]) ? 3 : 0;
        case kLead3: return avail >= 3 && is_continuation(p[1]) && is_continuation(p[2]) ? 3 : 0;
        case kLeadED: return avail >= 3 && in_range(p[1], 0x80, 0x9F) && is_continuation(p[2]) ? 3 : 0;
        case kLeadF0:
            return avail >= 4 && in_range(p[1], 0x90, 0xBF) && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
        case kLead4:
            return avail >= 4 && is_continuation(p[1]) && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
        case kLeadF4:
            return avail >= 4 && in_range(p[1], 0x80, 0x8F) && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
        default: return 0;
    }
}

// True when the eight bytes at `p` are all printable ASCII other than '"'
// and '\\', the bytes a string holds and is written with as they are.
[[gnu::always_inline]] inline bool eight_plain(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::uint64_t v;
    // memcpy lets the eight bytes be read from any alignment. Their order within `v` does not
    // matter, since only "is there such a byte" is asked.
    std::memcpy(&v, p, sizeof v);
    const std::uint64_t quote = v ^ (ones * static_cast<unsigned char>('"'));
    const std::uint64_t backslash = v ^ (ones * static_cast<unsigned char>('\\'));
    // Subtracting 0x20 from each byte sets its top bit when the byte was smaller: 0x1F becomes
    // 0xFF, while 0x20 becomes 0. The quote and backslash tests use the same idea: the XOR turns a
    // match into a zero byte, and subtracting 1 from zero sets the top bit. A borrow can only
    // disturb a neighbour when a real match lies below it, so the yes-or-no answer stays exact.
    const std::uint64_t below_space = (v - ones * 0x20) & ~v;
    const std::uint64_t zero_quote = (quote - ones) & ~quote;
    const std::uint64_t zero_backslash = (backslash - ones) & ~backslash;
    return ((below_space | zero_quote | zero_backslash) & highs) == 0 && (v & highs) == 0;
}

// The tokens both readers share: the value-building reader and the walker
// (JsonWalker) lex strings and numbers with these, so both take exactly the
// same texts. `p` moves past what was read; false on a fault.
struct Lex {
    const char* p;
    const char* end;

    void skip_ws() {
        while (p != end && is_ws(*p)) ++p;
    }

    bool literal(const char* word, std::size_t length) {
        // Leaves `p` where it was on a mismatch, which lets JsonWalker::read_bool try "true" and
        // then "false" from the same place. Nothing is checked after the word: in `trueX` the X is
        // refused by whatever reads next.
        if (static_cast<std::size_t>(end - p) < length || std::memcmp(p, word, length) != 0) return false;
        p += length;
        return true;
    }

    void digits() {
        while (p != end && is_digit(*p)) ++p;
    }

    // After the opening quote; on success after the closing one, with the
    // string's bytes (escapes decoded) appended to `out`.
    bool string(std::string& out) {
        // `run` marks the first byte not yet copied. Bytes are appended only at an escape or at
        // the closing quote, so a string without escapes is copied in one piece. On a fault, `out`
        // may already hold part of the string.
        const char* run = p;
        for (;;) {
            while (end - p >= 8 && eight_plain(p)) p += 8;
            if (p == end) return false;
            const auto c = static_cast<unsigned char>(*p);
            const std::uint8_t k = kByteClass[c];
            if (k == kPlain) {
                ++p;
                continue;
            }
            if (k == kQuote) {
                out.append(run, p);
                ++p;
                return true;
            }
            if (k == kBackslash) {
                out.append(run, p);
                ++p;
                if (!escape(out)) return false;
                run = p;
                continue;
            }
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            if (k == kLead3 && end - p >= 3 && is_continuation(u[1]) && is_continuation(u[2])) {
                p += 3;  // most Chinese text
                continue;
            }
            // kBad, which covers raw control characters, also reaches this call and gets 0, so
            // control characters and malformed UTF-8 are refused by the same test.
            const std::size_t n = utf8_sequence(u, static_cast<std::size_t>(end - p), k);
            if (n == 0) return false;
            p += n;
        }
    }

    bool hex4(unsigned& out) {
        if (end - p < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(*p++);
            if (h < 0) return false;
            out = (out << 4) | static_cast<unsigned>(h);
        }
        return true;
    }

    bool escape(std::string& out) {
        if (p == end) return false;
        switch (*p++) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': {
                unsigned n1 = 0;
                if (!hex4(n1)) return false;
                char32_t scalar = n1;
                // A trailing surrogate with no leading one before it names no character, so it is
                // refused here, ahead of the pair handling.
                if (n1 >= 0xDC00 && n1 <= 0xDFFF) return false;
                if (n1 >= 0xD800 && n1 <= 0xDBFF) {
                    // A leading surrogate must be followed by an escaped trailing one.
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
                    p += 2;
                    unsigned n2 = 0;
                    if (!hex4(n2)) return false;
                    if (n2 < 0xDC00 || n2 > 0xDFFF) return false;
                    scalar = 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00);
                }
                append_utf8(out, scalar);
                return true;
            }
            default: return false;
        }
    }

    static double to_double(const char* from, const char* to) {
        double d = 0;
        const auto r = std::from_chars(from, to, d);
        // The whole token must be used and in range. from_chars reports both too large and too
        // small as out of range and leaves `d` unset, so those cases go on to strtod, which tells
        // them apart: 1e-400 comes back as 0 and 1e400 as infinity, which number() then refuses.
        if (r.ec == std::errc() && r.ptr == to) return d;
        // Underflow and overflow as the C library rounds them.
        const std::string token(from, to);
        // strtod follows the decimal point of the process locale, so the "C" locale is passed
        // explicitly to keep '.' as the point. It is made once and kept for the life of the
        // process.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        return ::strtod_l(token.c_str(), nullptr, c_locale);
    }

    // Integers that fit are read as such (unsigned unless negative); the
    // rest, and every number with a fraction or an exponent, as a double.
    bool number(Json& out) {
        const char* start = p;
        const bool negative = *p == '-';
        if (negative) ++p;
        if (p == end || !is_digit(*p)) return false;
        const char* int_start = p;
        if (*p == '0') {
            // Stops after a leading zero without looking further. For "01" this reads 0, and the
            // caller then finds a 1 where it needs a comma, a bracket or the end.
            ++p;
        } else {
            digits();
        }
        const char* int_end = p;
        bool is_float = false;
        if (p != end && *p == '.') {
            ++p;
            if (p == end || !is_digit(*p)) return false;
            digits();
            is_float = true;
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != end && (*p == '+' || *p == '-')) ++p;
            if (p == end || !is_digit(*p)) return false;
            digits();
            is_float = true;
        }
        // The largest 64-bit unsigned value has 20 digits and leading zeros are impossible here,
        // so a longer integer cannot fit and goes straight to the double path.
        if (!is_float && int_end - int_start <= 20) {
            std::uint64_t v = 0;
            bool overflow = false;
            for (const char* q = int_start; q != int_end; ++q) {
                const auto d = static_cast<std::uint64_t>(*q - '0');
                // Tests v * 10 + d > max without overflowing. With v = 1844674407370955161, d = 5
                // passes and gives the maximum, 18446744073709551615. With d = 6 the right side
                // drops to 1844674407370955160, so overflow is found before the multiplication.
                if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    overflow = true;
                    break;
                }
                v = v * 10 + d;
            }
            if (!overflow) {
                if (!negative) {
                    out = Json(static_cast<Json::number_unsigned_t>(v));
                    return true;
                }
                // The magnitude of the smallest signed 64-bit integer. Negative numbers beyond it,
                // such as -9223372036854775809, fall through and are read as doubles.
                constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
                if (v <= kMinMagnitude) {
                    // "-0" is the float -0.0, as other readers take it, not the integer 0.
                    if (v == 0) {
                        out = Json(-0.0);
                    } else {
                        // 2^63 does not fit a signed 64-bit integer, so it cannot be converted
                        // first and negated afterwards. The minimum is named directly instead.
                        out = Json(v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(v));
                    }
                    return true;
                }
            }
        }
        // Finite numbers only: a value beyond the range of a double is refused
        // rather than read as infinity.
        const double d = to_double(start, p);
        if (!std::isfinite(d)) return false;
        out = Json(d);
        return true;
    }
};

// Reads the text in one pass and builds the value as it goes; the order in
// which values are completed, keys are seen and refusals are made is that of
// a streaming reader, so a refusal that comes before a syntax fault wins.
// Syntax faults only stop the reading: `Diagnoser` names them.
class Reader {
public:
    Reader(std::string_view text, const JsonReadOptions& options, bool keep_spans)
        : text_(text),
          begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          options_(options),
          keep_spans_(keep_spans) {}

    Json root;
    std::optional<JsonError> refusal;  // ours; syntax faults go to Diagnoser
    // The order is what ties a span to its node: collect_spans walks the finished value in the
    // same order and pairs them up one by one. Filled only when `keep_spans` was asked for.
    std::vector<Span> spans;           // one per value, in the order values begin

    // False when the text is refused or not well-formed (see `refusal`).
    bool run() {
        skip_ws();
        if (!value(root, 0, false)) return false;
        while (!stack_.empty()) {
            skip_ws();
            if (p_ == end_) return fail();
            // This reference is good only until value() is called, because opening a container
            // pushes onto `stack_` and may move the frames. Each use of `frame` must stay before
            // that call.
            Frame& frame = stack_.back();
            if (!frame.object) {
                if (*p_ == ']') {
                    ++p_;
                    close();
                    continue;
                }
                if (!frame.first) {
                    if (*p_ != ',') return fail();
                    ++p_;
                    skip_ws();
                }
                frame.first = false;
                // Growing the array may move its elements, but only the innermost open container
                // grows. By the time a sibling is added, the frame pointing at the previous
                // element has been popped, so the node pointers held in `stack_` stay valid.
                Json& slot = frame.node->get_ref<Json::array_t&>().emplace_back();
                // No check for ']' is made after a comma. In `[1,]` the bracket reaches scalar(),
                // which refuses it, and Diagnoser then names the trailing comma.
                if (!value(slot, 0, false)) return false;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                close();
                continue;
            }
            if (!frame.first) {
                if (*p_ != ',') return fail();
                ++p_;
                skip_ws();
                if (p_ == end_) return fail();
            }
            frame.first = false;
            if (*p_ != '"') return fail();
            ++p_;
            std::string key;
            if (!lex_string(key)) return false;
            const std::size_t key_end = offset();
            // Must be worked out before the key is moved into member_slot. It affects only an
            // array that is directly this member's value; any other kind of value under such a key
            // is read in the usual way.
            const bool bytes = !options_.byte_array_keys.empty() &&
                               std::find(options_.byte_array_keys.begin(), options_.byte_array_keys.end(), key) !=
                                   options_.byte_array_keys.end();
            Json* slot = member_slot(frame, std::move(key), key_end);
            if (slot == nullptr) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return fail();
            ++p_;
            skip_ws();
            if (!value(*slot, key_end, bytes)) return false;
        }
        skip_ws();
        // After the root value only whitespace may follow. Anything else, such as the 2 in `1 2`,
        // fails the read.
        return p_ == end_ || fail();
    }

    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr std::size_t kIndexFrom = 32;  // below this a linear search is cheaper

    // One open container. `span` is its place in `spans`, so that close() can fill in the end.
    // `first` is true until a member or an element has been started and decides whether a comma is
    // due. `index` stays null until an object grows to kIndexFrom members, and is not built under
    // KeepAll.
    struct Frame {
        Json* node = nullptr;
        std::size_t span = 0;
        bool object = false;
        bool first = true;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    // Sets no `refusal`, which is how parse_text knows that Diagnoser must find and name the
    // fault.
    bool fail() { return false; }

    bool refuse(std::size_t index, std::string message) {
        refusal = error_at(text_, index, std::move(message), JsonErrorCategory::Data);
        return false;
    }

    void skip_ws() {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }

    void note_span(std::size_t start, std::size_t end, std::size_t key_end) {
        if (keep_spans_) spans.push_back(Span{start, end, key_end});
    }

    // One value into `slot`: a scalar whole, a container opened (its members
    // follow in run()), a byte array whole.
    bool value(Json& slot, std::size_t key_end, bool bytes) {
        if (p_ == end_) return fail();
        const std::size_t start = offset();
        const char c = *p_;
        if (c == '[' || c == '{') {
            ++p_;
            if (++depth_ > options_.max_depth) {
                refusal = error_at(text_, offset(), std::string(kRecursionLimit), JsonErrorCategory::Syntax);
                return false;
            }
            const std::size_t span = spans.size();
            // The span is added when the container opens, with a provisional end, so that it
            // precedes the spans of its children. close() or byte_array() sets the real end.
            // Scalars can be added after reading, since they have no children.
            note_span(start, start, key_end);
            if (c == '[' && bytes) return byte_array(slot, span);
            slot = c == '[' ? Json(Json::value_t::array) : Json(Json::value_t::object);
            // The slot must have its container type before its address is pushed, since run()
            // takes the array or object out of the node by reference.
            stack_.push_back(Frame{&slot, span, c == '{', true, nullptr});
            return true;
        }
        if (!scalar(slot)) return false;
        note_span(start, offset(), key_end);
        return true;
    }

    void close() {
        --depth_;
        if (keep_spans_) spans[stack_.back().span].end = offset();
        stack_.pop_back();
    }

    bool scalar(Json& out) {
        switch (*p_) {
            case 'n':
                if (!literal("null", 4)) return false;
                out = Json(nullptr);
                return true;
            case 't':
                if (!literal("true", 4)) return false;
                out = Json(true);
                return true;
            case 'f':
                if (!literal("false", 5)) return false;
                out = Json(false);
                return true;
            case '"': {
                ++p_;
                // The string is created inside the slot and then filled in place, so its text is
                // not copied a second time.
                out = Json(Json::value_t::string);
                return lex_string(out.get_ref<std::string&>());
            }
            default:
                if (*p_ == '-' || is_digit(*p_)) return lex_number(out);
                return fail();
        }
    }

    bool literal(const char* word, std::size_t length) { return lex([&](Lex& l) { return l.literal(word, length); }); }
    bool lex_number(Json& out) { return lex([&](Lex& l) { return l.number(out); }); }
    bool lex_string(std::string& out) { return lex([&](Lex& l) { return l.string(out); }); }

    template <class F>
    [[gnu::always_inline]] bool lex(F&& f) {
        Lex l{p_, end_};
        const bool ok = f(l);
        // Written back on failure too, so that offset() tells parse_text how far the reading got.
        p_ = l.p;
        return ok;
    }

    // The array after a byte-array key, from just after its '[' through its
    // ']', into one binary value.
    bool byte_array(Json& slot, std::size_t span) {
        Json::binary_t::container_type bytes;
        bool first = true;
        for (;;) {
            skip_ws();
            if (p_ == end_) return fail();
            if (*p_ == ']') {
                ++p_;
                break;
            }
            if (!first) {
                if (*p_ != ',') return fail();
                ++p_;
                skip_ws();
                if (p_ == end_) return fail();
            }
            first = false;
            if (*p_ == '[' || *p_ == '{') {
                const Json found = *p_ == '[' ? Json::array() : Json::object();
                // Refused at the bracket without reading what is inside. Scalars are read first,
                // so their refusals stand just after the element.
                return refuse(offset(), unexpected_u8(found));
            }
            Json element;
            if (!scalar(element)) return false;
            if (element.is_number_unsigned()) {
                const auto v = element.get<std::uint64_t>();
                // Non-negative integers arrive as unsigned and negative ones as signed, so 256 and
                // -1 are both "invalid value". Null, strings, booleans and floats are "invalid
                // type". "-0" belongs with the floats, since the lexer reads it as -0.0.
                if (v > 255) return refuse(offset(), fmt::format("invalid value: integer `{}`, expected u8", v));
                bytes.push_back(static_cast<std::uint8_t>(v));
            } else if (element.is_number_integer()) {
                return refuse(offset(),
                              fmt::format("invalid value: integer `{}`, expected u8", element.get<std::int64_t>()));
            } else {
                return refuse(offset(), unexpected_u8(element));
            }
        }
        --depth_;
        if (keep_spans_) spans[span].end = offset();
        slot = Json::binary(std::move(bytes));
        return true;
    }

    // Where the value of the member named `key` goes, by the duplicate-key
    // policy; null when the key is refused.
    Json* member_slot(Frame& frame, std::string&& key, std::size_t key_end) {
        // Works on the sequence of entries underneath the object, so a repeated key can be added
        // as a second entry under KeepAll and members keep the order of the text.
        auto& entries = static_cast<Json::object_t::Container&>(frame.node->get_ref<Json::object_t&>());
        if (options_.duplicate_keys != DuplicateKeys::KeepAll) {
            const std::size_t at = find_key(frame, entries, key);
            if (at != kNone) {
                if (options_.duplicate_keys == DuplicateKeys::Refuse) {
                    // The message is formatted before the key is moved into the refusal, so these
                    // two statements cannot be swapped. refuse() also has to come first because it
                    // creates the `refusal` being written to.
                    refuse(key_end, fmt::format("duplicate key `{}`", key));
                    refusal->duplicate_key = std::move(key);
                    return nullptr;
                }
                // The later value overwrites the earlier one in its place: `{"a":1,"b":2,"a":3}`
                // gives a = 3, then b = 2.
                return &entries[at].second;
            }
        }
        entries.emplace_back(std::move(key), Json());
        Json* slot = &entries.back().second;
        if (options_.duplicate_keys != DuplicateKeys::KeepAll) index_key(frame, entries);
        return slot;
    }

    std::size_t find_key(Frame& frame, Json::object_t::Container& entries, const std::string& k) const {
        if (frame.index) {
            auto it = frame.index->find(k);
            return it == frame.index->end() ? kNone : it->second;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].first == k) return i;
        }
        return kNone;
    }

    // Called after the entry has been added. The 32nd member triggers the build over all entries
    // so far, and later members are added one at a time. The index holds positions rather than
    // pointers because the entries move as the object grows.
    void index_key(Frame& frame, Json::object_t::Container& entries) {
        if (frame.index) {
            frame.index->emplace(entries.back().first, entries.size() - 1);
        } else if (entries.size() >= kIndexFrom) {
            frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < entries.size(); ++i) frame.index->emplace(entries[i].first, i);
        }
    }

    std::string_view text_;
    const char* begin_;
    const char* p_;
    const char* end_;
    const JsonReadOptions& options_;
    bool keep_spans_;
    std::vector<Frame> stack_;
    std::size_t depth_ = 0;
};

// `value` and `spans` are meaningful only when `error` is empty; on failure they keep their
// defaults.
struct ParseOutcome {
    std::optional<JsonError> error;
    Json value;
    std::vector<Span> spans;
};

ParseOutcome parse_text(std::string_view text, const JsonReadOptions& options, bool keep_spans) {
    ParseOutcome out;
    // A JSON text may not start with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) {
        out.error = diagnose(text, options.max_depth, 0);
        return out;
    }
    Reader reader(text, options, keep_spans);
    bool ok = false;
    try {
        ok = reader.run();
    } catch (const std::exception& e) {
        // An exception thrown while the value is being built is turned into an error at the place
        // reached, so it does not pass out of parse_text.
        out.error = error_at(text, reader.offset(), e.what(), JsonErrorCategory::Syntax);
        return out;
    }
    if (!ok) {
        // A refusal means the reader stopped at it before meeting a syntax fault, so it is
        // reported as it is. Only when there is none is the text scanned again.
        out.error = reader.refusal ? std::move(*reader.refusal) : diagnose(text, options.max_depth, reader.offset());
        return out;
    }
    out.value = std::move(reader.root);
    out.spans = std::move(reader.spans);
    return out;
}

// Visits a node before its children and the children in order, which is the order in which Reader
// began them. `next` is shared by the whole recursion and moves on by one per node. The pairing
// holds only if each span belongs to exactly one node still in the tree.
void collect_spans(const Json& node, const std::vector<Span>& spans, std::size_t& next,
                   std::vector<std::pair<const Json*, Span>>& out) {
    if (next >= spans.size()) return;
    out.emplace_back(&node, spans[next++]);
    if (node.is_object()) {
        for (const auto& entry : static_cast<const Json::object_t::Container&>(node.get_ref<const Json::object_t&>())) {
            collect_spans(entry.second, spans, next, out);
        }
    } else if (node.is_array()) {
        for (const Json& el : node.get_ref<const Json::array_t&>()) collect_spans(el, spans, next, out);
    }
}

// ---- writing


class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    void value(std::string& out, const Json& v, std::size_t level) {
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded: out += "null"; break;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: append_json_integer(out, v.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: append_json_unsigned(out, v.get<std::uint64_t>()); break;
            case Json::value_t::number_float: append_json_float(out, v.get<double>()); break;
            case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
            // Bytes are written as an array of numbers, the form that byte_array() reads back when
            // the member's key is listed in the options.
            case Json::value_t::binary: {
                const auto& bytes = v.get_binary();
                out.push_back('[');
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    // `i` decides the comma, so no comma precedes the first item. In the pretty
                    // form each item also starts on its own line.
                    separator(out, i, level + 1);
                    append_json_unsigned(out, bytes[i]);
                }
                close(out, bytes.empty(), level, ']');
                break;
            }
            case Json::value_t::array: {
                const auto& arr = v.get_ref<const Json::array_t&>();
                out.push_back('[');
                for (std::size_t i = 0; i < arr.size(); ++i) {
                    separator(out, i, level + 1);
                    value(out, arr[i], level + 1);
                }
                close(out, arr.empty(), level, ']');
                break;
            }
            case Json::value_t::object: {
                const auto& entries =
                    static_cast<const Json::object_t::Container&>(v.get_ref<const Json::object_t&>());
                out.push_back('{');
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    separator(out, i, level + 1);
                    append_json_string(out, entries[i].first);
                    if (pretty_) {
                        out += ": ";
                    } else {
                        out.push_back(':');
                    }
                    value(out, entries[i].second, level + 1);
                }
                close(out, entries.empty(), level, '}');
                break;
            }
        }
    }

private:
    void indent(std::string& out, std::size_t level) const { out.append(level * 2, ' '); }
    void separator(std::string& out, std::size_t i, std::size_t level) const {
        if (i > 0) out.push_back(',');
        if (pretty_) {
            out.push_back('\n');
            indent(out, level);
        }
    }
    void close(std::string& out, bool empty, std::size_t level, char bracket) const {
        // An empty container stays `[]` or `{}` even in the pretty form, because separator() never
        // ran and no line was begun.
        if (pretty_ && !empty) {
            out.push_back('\n');
            indent(out, level);
        }
        out.push_back(bracket);
    }

    bool pretty_;
};

}  // namespace

namespace {

// `short_cr_nul`: carriage return and NUL as "\r" and "\0" (the debug form)
// rather than "\u{d}" and "\u{0}".
std::string quoted_with_escapes(std::string_view s, bool short_cr_nul) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const Utf8Step step = decode_utf8_at(s, i);
        const char32_t c = step.scalar;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (short_cr_nul && c == '\r') {
                    out += "\\r";
                } else if (short_cr_nul && c == 0) {
                    out += "\\0";
                } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else if (step.valid) {
                    // A valid character is copied with its own bytes. For an invalid sequence the
                    // decoder's scalar is written instead, and the loop goes on by the length the
                    // decoder gave.
                    out.append(s.substr(i, step.length));
                } else {
                    append_utf8(out, c);
                }
        }
        i += step.length;
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string debug_quoted(std::string_view s) { return quoted_with_escapes(s, true); }

std::string brace_escaped_quoted(std::string_view s) { return quoted_with_escapes(s, false); }


void JsonWalker::skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
}

char JsonWalker::peek() {
    skip_ws();
    // Skips whitespace but leaves the byte unread. A '\0' stands for the end of the text, and no
    // value begins with that byte, so callers can switch on the result directly.
    return p_ == end_ ? '\0' : *p_;
}

bool JsonWalker::enter(char open) {
    skip_ws();
    if (p_ == end_ || *p_ != open) return false;
    // As deep as the value-building reader goes with the default options.
    if (++depth_ > JsonReadOptions{}.max_depth) return false;
    ++p_;
    // One flag serves all levels. Opening a container sets it, and closing one clears it, because
    // the container just closed was itself a value of its parent and the parent's next item needs
    // a comma.
    first_ = true;
    return true;
}

bool JsonWalker::enter_object() { return enter('{'); }
bool JsonWalker::enter_array() { return enter('['); }

// On true with `done` false, the walker stands just after the colon and the caller must read or
// skip exactly one value before calling again. On true with `done` set, the object is closed and
// `key` is unchanged. False means the text is not as expected. Belongs with enter_object(), as
// next_element() does with enter_array().
bool JsonWalker::next_member(std::string& key, bool& done) {
    done = false;
    skip_ws();
    // With no container open there is nothing to continue or close, and this test also keeps
    // `depth_` from going below zero.
    if (p_ == end_ || depth_ == 0) return false;
    if (*p_ == '}') {
        ++p_;
        --depth_;
        first_ = false;  // the container left is a value of its parent
        done = true;
        return true;
    }
    if (!first_) {
        if (*p_ != ',') return false;
        ++p_;
        skip_ws();
        if (p_ == end_) return false;
    }
    first_ = false;
    if (*p_ != '"') return false;
    ++p_;
    key.clear();
    Lex l{p_, end_};
    const bool ok = l.string(key);
    p_ = l.p;
    if (!ok) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
}

bool JsonWalker::next_element(bool& done) {
    done = false;
    skip_ws();
    if (p_ == end_ || depth_ == 0) return false;
    if (*p_ == ']') {
        ++p_;
        --depth_;
        first_ = false;
        done = true;
        return true;
    }
    if (!first_) {
        if (*p_ != ',') return false;
        // A ']' after the comma is not tested here. The caller's read of the element finds it and
        // fails, so `[1,]` is still refused.
        ++p_;
    }
    first_ = false;
    return true;
}

bool JsonWalker::read_string(std::string& out) {
    skip_ws();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    // Lex::string appends, so old contents must be cleared first. Clearing here lets callers reuse
    // one string for many reads.
    out.clear();
    Lex l{p_, end_};
    const bool ok = l.string(out);
    p_ = l.p;
    return ok;
}

bool JsonWalker::read_bool(bool& out) {
    skip_ws();
    Lex l{p_, end_};
    // On failure only whitespace has been passed and `out` is untouched, so the caller can still
    // read the value as another type.
    if (l.literal("true", 4)) out = true;
    else if (l.literal("false", 5)) out = false;
    else return false;
    p_ = l.p;
    return true;
}

// Checks what it skips as fully as a read would: strings are decoded into `scratch_` and numbers
// are converted, so bad UTF-8 or a number out of range still fails. Containers recurse, and
// enter() bounds how deep that can go.
bool JsonWalker::skip_value() {
    skip_ws();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '{' || c == '[') {
        const bool object = c == '{';
        if (!enter(c)) return false;
        std::string key;
        for (bool done = false;;) {
            if (object ? !next_member(key, done) : !next_element(done)) return false;
            if (done) return true;
            if (!skip_value()) return false;
        }
    }
    Lex l{p_, end_};
    bool ok = false;
    if (c == '"') {
        ++l.p;
        scratch_.clear();
        ok = l.string(scratch_);
    } else if (c == 'n') {
        ok = l.literal("null", 4);
    } else if (c == 't') {
        ok = l.literal("true", 4);
    } else if (c == 'f') {
        ok = l.literal("false", 5);
    } else if (c == '-' || is_digit(c)) {
        Json number;
        ok = l.number(number);
    }
    p_ = l.p;
    return ok;
}

// Worth calling after the last value: the other methods do not notice text that follows it.
bool JsonWalker::at_end() {
    skip_ws();
    return depth_ == 0 && p_ == end_;
}

std::string JsonError::text() const {
    // Lines count from 1, so 0 marks an error that has no position.
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<Json, JsonError> parse_json(std::string_view text, const JsonReadOptions& options) {
    ParseOutcome r = parse_text(text, options, false);
    if (r.error) return std::unexpected(std::move(*r.error));
    return std::move(r.value);
}

std::expected<Json, JsonError> parse_json_with_byte_arrays(std::string_view text, std::vector<std::string> keys) {
    JsonReadOptions options;
    options.byte_array_keys = std::move(keys);
    return parse_json(text, options);
}

std::expected<ParsedJson, JsonError> parse_json_for_decoding(std::string_view text, const JsonReadOptions& options) {
    JsonReadOptions keep = options;
    // Overrides the caller's policy. If a repeated key replaced the earlier value, the spans
    // recorded for that value would remain without a node, and each span after them would be
    // paired with the wrong one.
    keep.duplicate_keys = DuplicateKeys::KeepAll;
    ParseOutcome r = parse_text(text, keep, true);
    if (r.error) return std::unexpected(std::move(*r.error));

    auto map = std::make_shared<json_detail::SourceMap>();
    map->text_size = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') map->newlines.push_back(i);
    }
    // Children live in heap storage that stays put when the value is moved;
    // the root itself does not, so it is kept apart.
    std::size_t next = 0;
    map->spans.reserve(r.spans.size());
    collect_spans(r.value, r.spans, next, map->spans);
    if (!map->spans.empty()) {
        // collect_spans adds the root first, so it must be taken off the front before the sort
        // reorders the entries by address.
        map->root = map->spans.front().second;
        map->spans.erase(map->spans.begin());
    }
    std::sort(map->spans.begin(), map->spans.end(),
              [](const auto& a, const auto& b) { return std::less<>{}(a.first, b.first); });

    ParsedJson out;
    out.value = std::move(r.value);
    out.source = std::move(map);
    return out;
}

// Nodes are matched by address, so `node` must be a reference into this object's own `value`, not
// a copy. Returns false and leaves `line` and `column` alone when there is no source map or the
// node is not in it.
bool ParsedJson::position_of(const Json& node, JsonAnchor anchor, std::size_t& line, std::size_t& column) const {
    if (!source) return false;
    const Span* span = &node == &value ? &source->root : source->find(&node);
    if (span == nullptr) return false;
    std::size_t index = span->end;
    switch (anchor) {
        case JsonAnchor::End: index = span->end; break;
        case JsonAnchor::Before: index = span->start; break;
        // Just after the first byte, which makes the column the 1-based column of that byte.
        case JsonAnchor::First: index = std::min(source->text_size, span->start + 1); break;
        // A root or an array element has no key and falls back to the end of the value.
        case JsonAnchor::Key: index = span->key_end != 0 ? span->key_end : span->end; break;
    }
    source->line_column(index, line, column);
    return true;
}

std::string to_json_text(const Json& value) {
    std::string out;
    Writer(false).value(out, value, 0);
    return out;
}

void append_json_text(std::string& out, const Json& value) { Writer(false).value(out, value, 0); }

void append_json_integer(std::string& out, std::int64_t value) {
    // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_json_float(std::string& out, double value) {
    if (std::isfinite(value)) {
        out += format_json_float(value);
    } else {
        // JSON has no spelling for NaN or the infinities, so they are written as null and read
        // back as null.
        out += "null";
    }
}

std::string to_json_text_pretty(const Json& value) {
    std::string out;
    Writer(true).value(out, value, 0);
    return out;
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_json_float(value.get<double>()));
        case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
    }
    return "null";
}

// Also accepts NaN and the infinities, for use in messages; append_json_float filters them out
// before calling. A whole number keeps a ".0", so it reads back as a float and not as an integer.
std::string format_json_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is handled apart because only signbit tells -0.0 from 0.0.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // The shortest digits that read back as `value`, then laid out as the
    // Rust writers do: plain notation for exponents -5 < e <= 16, else d.ddde±x.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    // Separates the digits from the exponent: 1234.5 arrives as "1.2345e+03" and leaves digits
    // "12345" with exp10 = 3.
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' is stepped over.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);

    const int length = static_cast<int>(digits.size());
    // `kk` is the number of digits before the decimal point. For 1234.5 it is 4 with length 5, so
    // k is -1 and the second branch puts the point after four digits.
    const int kk = exp10 + 1;  // digits × 10^(kk - length)
    const int k = kk - length;
    // A whole number, padded with zeros: 100 has digits "1" and kk 3, so two zeros are added and
    // the result is "100.0". 1e15 has kk 16 and is still written out, while 1e16 goes to the last
    // branch.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    // Runs of characters written as they are (valid UTF-8 sequences
    // included) go out in one piece.
    const char* run = p;
    while (p != end) {
        while (end - p >= 8 && eight_plain(p)) p += 8;
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        const std::uint8_t k = kByteClass[c];
        if (k == kPlain) {
            ++p;
            continue;
        }
        if (k >= kLead2) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            if (k == kLead3 && end - p >= 3 && is_continuation(u[1]) && is_continuation(u[2])) {
                p += 3;  // most Chinese text
                continue;
            }
            const std::size_t n = utf8_sequence(u, static_cast<std::size_t>(end - p), k);
            if (n != 0) {
                p += n;
                continue;
            }
        }
        // Reached only by a byte that cannot be copied as it is. The pending run has to go out
        // before its replacement to keep the order.
        out.append(run, p);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
            }
            ++p;
        } else {
            // One U+FFFD for each maximal invalid subpart.
            const Utf8Step step = decode_utf8_at(s, static_cast<std::size_t>(p - s.data()));
            out += "\xEF\xBF\xBD";
            p += step.length;
        }
        run = p;
    }
    out.append(run, p);
    out.push_back('"');
}

// Returns a copy with the members of each object, at every depth, in order of their key bytes, so
// "B" comes before "a". Arrays keep their order, since it is part of their meaning.
Json with_sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(with_sorted_keys(element));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const Json*>> members;
    // Only pointers to the values are kept while sorting, so `value` must not change until the
    // copy is made.
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, member_value] : members) out[key] = with_sorted_keys(*member_value);
    return out;
}

namespace {

// A string the JSON writer writes as itself between quotes: valid UTF-8
// with no quote, backslash or control character (DEL included, to stay on
// the safe side); the writer is asked for anything else.
bool writes_as_itself(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
    }
    return is_valid_utf8(s);
}

void append_canonical_string(std::string& out, const std::string& s) {
    if (writes_as_itself(s)) {
        out.reserve(out.size() + s.size() + 2);
        out += '"';
        out += s;
        out += '"';
    } else {
        // The library's writer throws on invalid UTF-8 by default; the replace handler makes it
        // write U+FFFD instead. The `false` argument leaves characters above ASCII unescaped, in
        // line with the branch above.
        out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

// Appends compact text with the members of each object sorted by key bytes, so two values that
// differ only in member order give the same text. It sorts pointers and writes directly, without
// building the sorted copy that with_sorted_keys makes.
void append_canonical_json(std::string& out, const Json& value) {
    if (value.is_object()) {
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += '{';
        bool first = true;
        for (const auto& [key, member_value] : members) {
            if (!first) out += ',';
            first = false;
            append_canonical_string(out, *key);
            out += ':';
            append_canonical_json(out, *member_value);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : value) {
            if (!first) out += ',';
            first = false;
            append_canonical_json(out, e);
        }
        out += ']';
    } else if (value.is_string()) {
        append_canonical_string(out, value.get_ref<const std::string&>());
    } else if (value.is_number_integer() && !value.is_number_unsigned()) {
        append_json_integer(out, value.get<std::int64_t>());
    } else if (value.is_number_unsigned()) {
        append_json_unsigned(out, value.get<std::uint64_t>());
    } else if (value.is_boolean()) {
        out += value.get<bool>() ? "true" : "false";
    } else if (value.is_null()) {
        out += "null";
    } else {
        // Floats and binary values come here and take the library's own layout, which differs from
        // Writer's: 1e21 is written `1e+21` here and `1e21` by append_json_float. Switching from
        // one to the other would change canonical texts.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string canonical_json_text(const Json& value) {
    std::string out;
    append_canonical_json(out, value);
    return out;
}

}  // namespace qm::core
