// The reader checked against the one it replaced, on a few thousand seeded
// random texts, well-formed and not: the same value (types, float bits and
// key order included), the same error text, place and kind, and the same
// places of every value for decoding. The replaced reader is kept below as
// it was, for this comparison only: nlohmann's SAX parser fed one byte at a
// time through a counting iterator, its faults named by a second scan.
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/json_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::core {
namespace {
namespace reference {

// Byte offsets of one value in the text: start at its first byte, end just past its last. key_end
// is the offset just past the closing quote of the value's key. Zero means the value has no key,
// which cannot clash with a real offset because a key follows at least an opening brace and its
// own quotes.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t key_end = 0;
};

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

// Returns 0 to 15 for a hex digit of either case and -1 for any other byte, which hex4 relies on
// to spot a bad digit.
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
    // The budget is one more than max_depth because value() decrements before it tests for zero.
    // With max_depth 3 it starts at 4, three nested containers bring it to 1, and the fourth
    // reaches 0 and is refused.
    Diagnoser(std::string_view text, std::size_t max_depth) : s_(text), remaining_(max_depth + 1) {}

    // Returns the first fault, or nothing when the whole text is one value with only whitespace
    // around it. The scan stops at the first method that returns false, so error_ is written once
    // and can be moved out.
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
    // The category follows from the wording: a message that begins with "EOF" is an end-of-input
    // fault and the rest are syntax faults. A new message therefore has to keep that prefix if,
    // and only if, it reports a text that ended early.
    static JsonErrorCategory category_of(std::string_view m) {
        return m.starts_with("EOF") ? JsonErrorCategory::Eof : JsonErrorCategory::Syntax;
    }
    // Both reporting methods return false so that a caller can record the fault and fail in one
    // statement. This one uses i_ as it stands, so the faulty byte must already have been
    // consumed.
    bool error(std::string_view message) {
        error_ = error_at(s_, i_, std::string(message), category_of(message));
        return false;
    }
    // Reports a byte that was looked at but not consumed, hence the extra one. It is clamped so
    // that a fault at the end of the text does not point past it.
    bool peek_error(std::string_view message) {
        error_ = error_at(s_, std::min(s_.size(), i_ + 1), std::string(message), category_of(message));
        return false;
    }

    // Dispatches on the first byte of a value. Literals, strings and negative numbers have that
    // byte consumed before the helper runs, while a number starting with a digit leaves it for
    // number() to read.
    bool value() {
        skip_ws();
        if (eof()) return peek_error(kEofValue);
        switch (s_[i_]) {
            case 'n': ++i_; return ident("ull");
            case 't': ++i_; return ident("rue");
            case 'f': ++i_; return ident("alse");
            // i_ now stands after the minus, so the start of the token is passed as one less.
            // Without it the range check in number() would convert the digits without their sign.
            case '-': ++i_; return number(i_ - 1);
            case '"': ++i_; return string();
            case '[':
            case '{': {
                // The peek position lies just after the bracket that went too deep, the same place
                // the Builder reports from its cursor when its own depth check fails. The budget
                // is not given back on this path because the scan ends here.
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

    // Matches the rest of a literal after its first letter. The mismatching byte is consumed
    // before the fault is recorded, so "nux" is reported at column 3, while "nu" runs out and
    // becomes an end-of-input fault.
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

    // Checks the grammar from the first digit on, then converts the token that began at start. The
    // integer part is a single 0 or a digit from 1 to 9 with more digits after it, so "01" is
    // refused at the 1, with column 2.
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
            // At least one digit must follow the point. The byte that should have been a digit is
            // only looked at here, whereas the exponent below consumes it first, so the two faults
            // use different reporting methods to reach the byte after it.
            if (!digits()) return peek_error(eof() ? kEofValue : kInvalidNumber);
        }
        if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (eof()) return error(kEofValue);
            if (!is_digit(s_[i_++])) return error(kInvalidNumber);
            digits();
        }
        // Finite numbers only: a value beyond the range of a double is refused
        // rather than read as infinity.
        const std::string token(s_.substr(start, i_ - start));
        // The C locale keeps '.' as the decimal point whatever locale the process has set. The
        // handle is created on the first call and kept for the life of the program.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        const double v = ::strtod_l(token.c_str(), nullptr, c_locale);
        // Overflow is the only range fault: "1e400" converts to infinity and is refused, while
        // "1e-400" underflows to zero, which is finite, and passes.
        if (!std::isfinite(v)) return error(kNumberOutOfRange);
        return true;
    }

    // Reads four hex digits into out, shifting by four bits each time: "00e9" goes 0, 0, 0xe,
    // 0xe9. If fewer than four bytes remain, the fault is an unfinished string placed at the end
    // of the text, even when one of those bytes is not a hex digit.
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

    // Called with the backslash already consumed. It only validates, since the decoded character
    // is not needed to name a fault.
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
        bool bad_utf8 = false;
        std::size_t segment = i_;
        for (;;) {
            while (i_ < s_.size() && !needs_escape(static_cast<unsigned char>(s_[i_]))) ++i_;
            // Each run between escapes is checked separately, and the flag stays set once a run
            // fails. The scan goes on after that, so a later control character, bad escape or
            // missing quote is reported in preference to the bad bytes.
            if (!bad_utf8 && !is_valid_utf8(s_.substr(segment, i_ - segment))) bad_utf8 = true;
            if (eof()) return error(kEofString);
            const char c = s_[i_++];
            if (c == '"') return bad_utf8 ? error(kInvalidCodePoint) : true;
            if (c != '\\') return error(kControlCharacter);
            if (!escape()) return false;
            segment = i_;
        }
    }

    // The first flag separates a missing comma from a leading one. In "[,1]" the comma is left for
    // value(), which reports an expected value, and in "[1 2]" the second round finds no comma and
    // reports that instead.
    bool array() {
        bool first = true;
        for (;;) {
            skip_ws();
            if (eof()) return peek_error(kEofList);
            if (s_[i_] == ']') break;
            if (s_[i_] == ',' && !first) {
                ++i_;
                skip_ws();
                // After a comma a value is due, so a text that ends here reports a missing value
                // and not an unfinished list.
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

    // Follows the same scheme as array(), with a key and colon before each value. A leading comma
    // as in "{,}" is not taken as a separator, so it reaches the key check and is reported as a
    // key that is not a string.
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
            // Only reachable after a comma, because a brace without one has already left the loop.
            // c was read again after the comma for this test and the next.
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

// Scans the text again from its first byte, so it is called only after a parse has failed.
// fallback_index is used only when the scan finds nothing wrong.
JsonError diagnose(std::string_view text, std::size_t max_depth, std::size_t fallback_index) {
    if (auto e = Diagnoser(text, max_depth).run()) return std::move(*e);
    // Both readers follow the same grammar, so this is not expected; keep a
    // positioned error rather than none.
    return error_at(text, fallback_index, "invalid JSON", JsonErrorCategory::Syntax);
}

// Hands nlohmann's parser one byte at a time and records how many it took.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* base = nullptr;
    std::size_t* consumed = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        *consumed = static_cast<std::size_t>(p - base);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
};

std::string unexpected_u8(const Json& found) {
    return fmt::format("invalid type: {}, expected u8", describe_json_value(found));
}

// Builds the value from SAX events; see JsonReadOptions for the policies.
class Builder {
public:
    // Keeps the view, a reference to the options and a pointer to the byte counter, so all three
    // must outlive the Builder. The counter changes under it while the parser runs, and each event
    // reads the place from it.
    Builder(std::string_view text, const JsonReadOptions& options, const std::size_t* cursor, bool keep_spans)
        : text_(text), options_(options), cursor_(cursor), keep_spans_(keep_spans) {}

    Json root;
    std::optional<JsonError> refusal;  // ours; syntax faults go to Diagnoser
    std::vector<Span> spans;           // one per value, in the order values begin

    bool null() { return scalar(Json(nullptr), *cursor_); }
    bool boolean(bool v) { return scalar(Json(v), *cursor_); }
    // Receives the integers written with a minus sign. Inside a byte array "-0" has become a float
    // by the time scalar() refuses it, so it is reported as a wrong type, whereas "-1" is reported
    // as a wrong value.
    bool number_integer(Json::number_integer_t v) {
        // "-0" is the float -0.0, as other readers take it, not the integer 0.
        if (v == 0) return scalar(Json(-0.0), number_end());
        return scalar(Json(v), number_end());
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        const std::size_t end = number_end();
        // Elements of a byte array go straight into bytes_, with no node and no span of their own,
        // so the array counts as a single value. 255 is the largest accepted, and 256 is refused
        // at the end of its digits.
        if (in_bytes_) {
            if (v > 255) return refuse(end, fmt::format("invalid value: integer `{}`, expected u8", v));
            bytes_.push_back(static_cast<std::uint8_t>(v));
            prev_end_ = end;
            return true;
        }
        return scalar(Json(v), end);
    }
    bool number_float(Json::number_float_t v, const std::string&) {
        // Returning false with no refusal set makes parse_text run the Diagnoser, which then
        // supplies both message and place.
        if (!std::isfinite(v)) return false;  // out of range: Diagnoser names it
        return scalar(Json(v), number_end());
    }
    bool string(std::string& v) { return scalar(Json(std::move(v)), *cursor_); }
    bool binary(Json::binary_t& v) { return scalar(Json::binary(std::move(v)), *cursor_); }

    bool start_object(std::size_t) { return open(Json::object(), '{'); }
    bool start_array(std::size_t) { return open(Json::array(), '['); }
    bool end_object() { return close(); }
    bool end_array() {
        // A byte array pushed no frame when it opened, so it cannot go through close(). The top of
        // the stack is still the enclosing object and slot_ still belongs to the key, so put()
        // stores the finished binary there.
        if (in_bytes_) {
            in_bytes_ = false;
            --depth_;
            prev_end_ = *cursor_;
            if (keep_spans_) spans[bytes_span_].end = *cursor_;
            put(Json::binary(std::move(bytes_)));
            // The vector has been moved from, and clearing it gives it a known empty state for the
            // next byte array.
            bytes_.clear();
            return true;
        }
        return close();
    }

    bool key(std::string& k) {
        prev_end_ = *cursor_;
        pending_key_end_ = *cursor_;
        pending_bytes_ = std::find(options_.byte_array_keys.begin(), options_.byte_array_keys.end(), k) !=
                         options_.byte_array_keys.end();
        Frame& frame = stack_.back();
        // This is the vector of pairs beneath the object. Appending to it directly bypasses the
        // map's own check for an existing key, so KeepAll can hold the same key twice.
        auto& entries = static_cast<Json::object_t::Container&>(frame.node->get_ref<Json::object_t&>());
        if (options_.duplicate_keys != DuplicateKeys::KeepAll) {
            const std::size_t at = find_key(frame, entries, k);
            if (at != kNone) {
                if (options_.duplicate_keys == DuplicateKeys::Refuse) {
                    return refuse(*cursor_, fmt::format("duplicate key `{}`", k));
                }
                // The later value overwrites the entry where it stands, so the key keeps its first
                // position: {"a":1,"b":2,"a":3} ends as a = 3, then b = 2.
                slot_ = &entries[at].second;
                return true;
            }
        }
        entries.emplace_back(std::move(k), Json());
        // Taken after the append, which may have moved the entries. The pointer holds until the
        // next key, because nothing else is added to this object before its value is stored.
        slot_ = &entries.back().second;
        if (options_.duplicate_keys != DuplicateKeys::KeepAll) index_key(frame, entries);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr std::size_t kIndexFrom = 32;  // below this a linear search is cheaper

    // One open container. node points into its parent, which gains no new element while the child
    // is open, so the pointer stays good until the frame is popped. index remains null while the
    // object is small or when repeated keys are kept.
    struct Frame {
        Json* node = nullptr;
        std::size_t span = 0;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    // The parser reads one byte past a number to see where it ends, except
    // at the end of the text.
    std::size_t number_end() const {
        const std::size_t c = *cursor_;
        if (c == text_.size() && c > 0) {
            const char last = text_[c - 1];
            if (is_digit(last) || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-') return c;
        }
        return c - 1;
    }

    // Finds where a scalar begins by stepping over whitespace and separators from the end of the
    // previous token. In {"a": 1} the key ends at 4, the colon and space are skipped, and the
    // value starts at 6. It depends on prev_end_ being updated after every token.
    std::size_t value_start() const {
        std::size_t i = prev_end_;
        while (i < text_.size() && (is_ws(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
        return i;
    }

    // Records a fault of content in a text whose syntax was sound so far. Returning false stops
    // the parser, so nothing later in the text can replace the refusal.
    bool refuse(std::size_t index, std::string message) {
        refusal = error_at(text_, index, std::move(message), JsonErrorCategory::Data);
        return false;
    }

    // Returns the position of a key in the object or kNone. Positions are used rather than
    // pointers because the entries move when their vector grows.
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

    // Must run right after a new key is appended, since it takes the last entry as the new one.
    // The entry that brings the size to 32 builds the index from all entries so far, and from then
    // on each new key is added singly.
    void index_key(Frame& frame, Json::object_t::Container& entries) {
        if (frame.index) {
            frame.index->emplace(entries.back().first, entries.size() - 1);
        } else if (entries.size() >= kIndexFrom) {
            frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < entries.size(); ++i) frame.index->emplace(entries[i].first, i);
        }
    }

    // Stores a value in its parent and returns its final address. Containers are stored while
    // still empty and filled in place, so open() can keep that address in a frame.
    Json* put(Json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* top = stack_.back().node;
        if (top->is_array()) {
            auto& arr = top->get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    // The key end is cleared even when spans are not kept, so that it belongs to one value only
    // and the elements of an array held by a key do not inherit it.
    void note_span(std::size_t start, std::size_t end) {
        if (keep_spans_) spans.push_back(Span{start, end, pending_key_end_});
        pending_key_end_ = 0;
    }

    bool scalar(Json&& v, std::size_t end) {
        if (in_bytes_) {
            if (v.is_number_integer()) {
                return refuse(end, fmt::format("invalid value: integer `{}`, expected u8", v.get<std::int64_t>()));
            }
            return refuse(end, unexpected_u8(v));
        }
        // Without this reset the mark left by a key would reach a later array: in [{"b":1},[2]],
        // with "b" as a byte array key, the [2] would be read as bytes.
        pending_bytes_ = false;
        // The start is worked out from prev_end_, so this has to come before prev_end_ moves to
        // the end of this value.
        note_span(value_start(), end);
        prev_end_ = end;
        put(std::move(v));
        return true;
    }

    // The cursor stands after the bracket, so the container starts one byte earlier. Inside a byte
    // array any nested container is refused at its bracket, before the depth is touched.
    bool open(Json&& v, char bracket) {
        const std::size_t start = *cursor_ - 1;
        if (in_bytes_) return refuse(start, unexpected_u8(v));
        if (++depth_ > options_.max_depth) {
            refusal = error_at(text_, *cursor_, std::string(kRecursionLimit), JsonErrorCategory::Syntax);
            return false;
        }
        prev_end_ = *cursor_;
        const bool bytes = pending_bytes_ && bracket == '[';
        pending_bytes_ = false;
        const std::size_t span = spans.size();
        // The end is not known yet, so the start stands in for it until close() or end_array()
        // fills it in. Recording it now puts a container ahead of its contents in spans.
        note_span(start, start);
        // The empty array passed in is dropped here. The binary value replaces it when the closing
        // bracket arrives.
        if (bytes) {
            in_bytes_ = true;
            bytes_span_ = span;
            return true;
        }
        Json* node = put(std::move(v));
        stack_.push_back(Frame{node, span, nullptr});
        return true;
    }

    // The end recorded is the offset after the closing bracket. Popping the frame makes the
    // enclosing container the target of the next put().
    bool close() {
        --depth_;
        prev_end_ = *cursor_;
        if (keep_spans_) spans[stack_.back().span].end = *cursor_;
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const JsonReadOptions& options_;
    const std::size_t* cursor_;
    bool keep_spans_;

    std::vector<Frame> stack_;
    Json* slot_ = nullptr;
    std::size_t depth_ = 0;
    std::size_t prev_end_ = 0;
    std::size_t pending_key_end_ = 0;
    bool pending_bytes_ = false;
    bool in_bytes_ = false;
    std::size_t bytes_span_ = 0;
    Json::binary_t::container_type bytes_;
};

// When error is set, value and spans are left at their defaults, so error is to be looked at
// first.
struct ParseOutcome {
    std::optional<JsonError> error;
    Json value;
    std::vector<Span> spans;
};

ParseOutcome parse_text(std::string_view text, const JsonReadOptions& options, bool keep_spans) {
    ParseOutcome out;
    // nlohmann skips a byte-order mark; a JSON text may not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        out.error = diagnose(text, options.max_depth, 0);
        return out;
    }
    std::size_t consumed = 0;
    Builder builder(text, options, &consumed, keep_spans);
    CountingIterator first{text.data(), text.data(), &consumed};
    CountingIterator last{text.data() + text.size(), text.data(), &consumed};
    bool ok = false;
    try {
        // The parser drives the Builder through its events and stops when one returns false. The
        // end iterator shares the counter but is used only for comparison.
        ok = Json::sax_parse(first, last, &builder);
    } catch (const std::exception& e) {
        out.error = error_at(text, consumed, e.what(), JsonErrorCategory::Syntax);
        return out;
    }
    if (!ok) {
        // A refusal comes first because the Builder set it at the point where parsing stopped.
        // With none set the fault is one of syntax, or a number out of range, and the second scan
        // names it.
        out.error = builder.refusal ? std::move(*builder.refusal) : diagnose(text, options.max_depth, consumed);
        return out;
    }
    out.value = std::move(builder.root);
    out.spans = std::move(builder.spans);
    return out;
}

// The string writer as it was.
void append_json_string_as_before(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // A run of characters written as they are (valid UTF-8 sequences
        // included) goes out in one piece.
        std::size_t plain = i;
        while (plain < s.size()) {
            const auto p = static_cast<unsigned char>(s[plain]);
            if (p >= 0x80) {
                const Utf8Step step = decode_utf8_at(s, plain);
                // An invalid sequence ends the run here. If the run is empty, the code at the
                // bottom of the loop writes one replacement character for the whole step and
                // advances by its length.
                if (!step.valid) break;
                plain += step.length;
                continue;
            }
            if (p < 0x20 || p == '"' || p == '\\') break;
            ++plain;
        }
        if (plain > i) {
            out.append(s.substr(i, plain - i));
            i = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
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
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8_at(s, i);
        if (step.valid) {
            out.append(s.substr(i, step.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    out.push_back('"');
}

}  // namespace reference

// Random JSON-like texts: mostly well-formed, with rare faults inside
// strings and numbers and, for some texts, a few bytes changed afterwards.
class TextGenerator {
public:
    // The sequence of texts depends on the seed and on every call to pick(), so adding or removing
    // one changes all later documents. Standard distributions may also yield other numbers under
    // another standard library.
    explicit TextGenerator(std::uint64_t seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        ws(out);
        value(out, 0, false);
        ws(out);
        if (pick(10) < 4) mutate(out);
        return out;
    }

private:
    // Returns 0 to n - 1. n must be at least 1, because n - 1 wraps round for zero.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // The result refers into the array passed in. For a braced list written in the call, that
    // array lives only to the end of the full expression, so the result has to be used at once.
    template <typename T, std::size_t N>
    const T& one_of(const T (&items)[N]) {
        return items[pick(N)];
    }

    void ws(std::string& out) {
        while (pick(4) == 0) out.push_back(" \n\t\r"[pick(4)]);
    }

    void value(std::string& out, int depth, bool bytes) {
        // Seven times in eight a byte array key gets a byte array. The eighth falls through to an
        // ordinary value, so such keys also meet scalars, objects and plain arrays.
        if (bytes && pick(8) != 0) return byte_array(out);
        // From depth 5 on only cases 0 to 4 can be drawn, all of them scalars, which bounds the
        // nesting. Above that, arrays and objects each take two of the nine draws.
        switch (pick(depth >= 5 ? 5 : 9)) {
            case 0: out += one_of({"null", "true", "false"}); break;
            case 1:
            case 2: number(out); break;
            case 3:
            case 4: string(out); break;
            case 5:
            case 6: array(out, depth); break;
            default: object(out, depth); break;
        }
    }

    void byte_array(std::string& out) {
        // Each of these is a complete JSON value that is not accepted as a byte: integers out of
        // range, floats (including "-0" and "1e2"), and other types. About one element in twelve
        // is drawn from here.
        static const char* const odd[] = {"256", "-1", "1.5", "-0", "\"x\"", "null", "[]", "{}", "true", "1e2", "300"};
        out.push_back('[');
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out.push_back(',');
            ws(out);
            if (pick(12) == 0) {
                out += one_of(odd);
            } else {
                out += std::to_string(pick(256));
            }
            ws(out);
        }
        out.push_back(']');
    }

    void array(std::string& out, int depth) {
        out.push_back('[');
        ws(out);
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out.push_back(',');
                ws(out);
            }
            value(out, depth + 1, false);
            ws(out);
        }
        out.push_back(']');
    }

    void object(std::string& out, int depth) {
        // A small pool, so that keys repeat; "b" holds byte arrays when asked.
        static const char* const keys[] = {"a", "b", "k", "名称", "a\\u0062", "\\u0062", "long_key_with_more_than_sixteen_bytes"};
        out.push_back('{');
        ws(out);
        // Now and then an object large enough for the reader to index its keys.
        const bool large = pick(12) == 0;
        // A large object has 30 to 44 members, on both sides of the 32 distinct keys at which the
        // Builder starts its index. Drawing from 200 names still makes repeats likely, so
        // duplicates are looked up in the index too.
        const std::size_t n = large ? 30 + pick(15) : pick(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out.push_back(',');
                ws(out);
            }
            const std::string key = large && pick(20) != 0 ? "k" + std::to_string(pick(200)) : std::string(one_of(keys));
            out += '"' + key + '"';
            ws(out);
            out.push_back(':');
            ws(out);
            value(out, depth + 1, key == "b" || key == "\\u0062");
            ws(out);
        }
        out.push_back('}');
    }

    void number(std::string& out) {
        // The entries sit on either side of a change in result. 18446744073709551615 still fits an
        // unsigned integer and the next value becomes a float, 1.7976931348623159e308 rounds to
        // infinity, and 2.4e-324 rounds to zero while 4.9e-324 does not.
        static const char* const edges[] = {
            "0", "-0", "1", "255", "256", "-1", "9223372036854775807", "9223372036854775808",
            "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
            "99999999999999999999999", "-0.0", "1.5", "1e2", "1E-2", "2.5e+3", "1e400", "-1e400", "1e-400",
            "4.9e-324", "2.4e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1.7976931348623159e308",
            "0.1", "0.30000000000000004", "9007199254740993", "123456789012345678901234567890.5e-10",
            // Faults.
            "01", "1.", "-", "1e", "1e+", ".5", "+1", "1.e3", "-x", "00",
        };
        if (pick(3) == 0) {
            out += one_of(edges);
            return;
        }
        if (pick(2) == 0) out.push_back('-');
        const std::size_t digits = 1 + pick(pick(4) == 0 ? 25 : 8);
        // The first digit is 1 to 9, so a leading zero comes only from the edge list or from a
        // later mutation.
        out.push_back(static_cast<char>('1' + pick(9)));
        for (std::size_t i = 1; i < digits; ++i) out.push_back(static_cast<char>('0' + pick(10)));
        if (pick(3) == 0) {
            out.push_back('.');
            const std::size_t fraction = 1 + pick(18);
            for (std::size_t i = 0; i < fraction; ++i) out.push_back(static_cast<char>('0' + pick(10)));
        }
        if (pick(4) == 0) {
            out.push_back(pick(2) == 0 ? 'e' : 'E');
            if (pick(2) == 0) out.push_back(pick(2) == 0 ? '+' : '-');
            // Exponents reach 339 in a third of the cases, beyond the range of a double, so
            // overflow and underflow also occur with random digits. Otherwise they stay below 30.
            out += std::to_string(pick(pick(3) == 0 ? 340 : 30));
        }
    }

    void string(std::string& out) {
        static const char* const pieces[] = {
            "a", "plain ascii text of some length", "借款合同", "é", "😀", "\\\"", "\\\\", "\\/", "\\b", "\\f",
            "\\n", "\\r", "\\t", "\\u00e9", "\\u4E2D", "\\ud83d\\ude00", "\\u0000", "\x7f", "0123456789abcdef",
        };
        static const char* const faults[] = {
            "\\ud800", "\\udc00", "\\ud800\\u0041", "\\ud800x", "\\x", "\\u12G4", "\\u12", "\x01", "\n", "\xff",
            "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\x80",
        };
        out.push_back('"');
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) out += pick(40) == 0 ? one_of(faults) : one_of(pieces);
        out.push_back('"');
    }

    // Makes one or two changes: delete a byte, insert one, cut the text short, or overwrite one.
    // Cutting at 0 empties the text, so the loop tests for that before pick() is given the size.
    void mutate(std::string& out) {
        static const char bytes[] = {',', ':', '[', ']', '{', '}', '"', '\\', ' ', 'x', '0', '-', 'e', '.',
                                     '\n', '\0', '\xff', 'n', 't'};
        const std::size_t n = 1 + pick(2);
        for (std::size_t k = 0; k < n && !out.empty(); ++k) {
            const std::size_t at = pick(out.size());
            switch (pick(4)) {
                case 0: out.erase(at, 1); break;
                case 1: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), one_of(bytes)); break;
                case 2: out.resize(at); break;
                default: out[at] = one_of(bytes); break;
            }
        }
    }

    std::mt19937_64 rng_;
};

// Same type, same content; floats by their bits, objects in order.
bool same(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!same(a[i], b[i])) return false;
            }
            return true;
        }
        case Json::value_t::object: {
            // Going through the underlying vectors compares repeated keys entry by entry, which a
            // lookup by key could not do.
            const auto& x = static_cast<const Json::object_t::Container&>(a.get_ref<const Json::object_t&>());
            const auto& y = static_cast<const Json::object_t::Container&>(b.get_ref<const Json::object_t&>());
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

// Makes a text printable for failure messages. Bytes outside printable ASCII become \x and two
// digits, while backslashes already in the text are left as they are. The loop variable is
// unsigned so that high bytes are not taken as negative.
std::string shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

// Text that the replaced reader took only because its parser stops at a NUL
// byte: a value, then a NUL, then anything.
bool accepted_by_stopping_at_nul(std::string_view text, const reference::ParseOutcome& old) {
    return !old.error && text.find('\0') != std::string_view::npos;
}

// Tallies over all texts and options, used to show that each kind of outcome occurred often
// enough. Texts the reference accepted by stopping at a NUL are left out.
struct Counts {
    int valid = 0, refused = 0, malformed = 0;
};

// Fatal assertions leave only this function, so the caller has to test for a fatal failure itself.
void compare(std::string_view text, const JsonReadOptions& options, Counts& counts) {
    const reference::ParseOutcome old = reference::parse_text(text, options, false);
    const auto now = parse_json(text, options);
    if (accepted_by_stopping_at_nul(text, old)) {
        ASSERT_FALSE(now.has_value()) << shown(text);
        EXPECT_EQ(now.error().message, "trailing characters") << shown(text);
        return;
    }
    if (old.error) {
        ASSERT_FALSE(now.has_value()) << shown(text);
        EXPECT_EQ(now.error().text(), old.error->text()) << shown(text);
        EXPECT_EQ(now.error().category, old.error->category) << shown(text);
        // Data errors are refusals of content, such as a duplicate key or a bad byte. The rest
        // count as malformed, including the recursion limit, which carries the syntax category.
        ++(old.error->category == JsonErrorCategory::Data ? counts.refused : counts.malformed);
        return;
    }
    ASSERT_TRUE(now.has_value()) << shown(text) << ": " << now.error().text();
    EXPECT_TRUE(same(*now, old.value)) << shown(text);
    ++counts.valid;
}

// Walks both values in the order values begin, as the spans are kept.
void compare_places(std::string_view text, const ParsedJson& parsed, const Json& node,
                    const std::vector<reference::Span>& spans, std::size_t& next) {
    ASSERT_LT(next, spans.size()) << shown(text);
    const reference::Span span = spans[next++];
    // For the 1 in {"a": 1} the expected offsets are End 7, Before 6, First 7 and Key 4. A value
    // without a key uses its end for the Key anchor.
    const std::pair<JsonAnchor, std::size_t> anchors[] = {
        {JsonAnchor::End, span.end},
        {JsonAnchor::Before, span.start},
        {JsonAnchor::First, std::min(text.size(), span.start + 1)},
        {JsonAnchor::Key, span.key_end != 0 ? span.key_end : span.end},
    };
    for (const auto& [anchor, index] : anchors) {
        std::size_t line = 0, column = 0, want_line = 0, want_column = 0;
        ASSERT_TRUE(parsed.position_of(node, anchor, line, column)) << shown(text);
        reference::line_column_of(text, index, want_line, want_column);
        EXPECT_EQ(line, want_line) << shown(text);
        EXPECT_EQ(column, want_column) << shown(text);
    }
    if (node.is_object()) {
        for (const auto& entry : static_cast<const Json::object_t::Container&>(node.get_ref<const Json::object_t&>())) {
            compare_places(text, parsed, entry.second, spans, next);
        }
    } else if (node.is_array()) {
        for (const Json& element : node) compare_places(text, parsed, element, spans, next);
    }
}

TEST(JsonReaderDifferentialTest, RandomTextsReadAsBefore) {
    TextGenerator generator(0x51a7e5eedULL);
    // Entry 0 keeps the defaults. The others cover each duplicate policy set here, byte arrays
    // together with refusal, and a depth of 3, which the generator's nesting can exceed.
    std::vector<JsonReadOptions> variants(5);
    variants[1].duplicate_keys = DuplicateKeys::Refuse;
    variants[2].duplicate_keys = DuplicateKeys::KeepAll;
    variants[3].byte_array_keys = {"b"};
    variants[3].duplicate_keys = DuplicateKeys::Refuse;
    variants[4].max_depth = 3;
    variants[4].byte_array_keys = {"b"};
    Counts counts;
    for (int n = 0; n < 4000; ++n) {
        const std::string text = generator.document();
        for (const auto& options : variants) {
            compare(text, options, counts);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    // The texts reach every road: values, refusals and faults alike.
    EXPECT_GT(counts.valid, 4000);
    EXPECT_GT(counts.refused, 400);
    EXPECT_GT(counts.malformed, 4000);
}

// The walker takes exactly the texts the reader reads with the default
// options: the generated documents, the faults at each place, and nesting
// at and just beyond the limit.
TEST(JsonWalkerTest, WalksExactlyTheTextsTheReaderReads) {
    // skip_value() alone would accept a value with something after it, so at_end() is needed to
    // match a reader that refuses trailing characters.
    const auto walked = [](std::string_view text) {
        JsonWalker w(text);
        return w.skip_value() && w.at_end();
    };
    // The literal with \x01 is split in two because a hex escape takes every hex digit after it
    // and would swallow the b. The text with a NUL is given its length, as it would otherwise end
    // at that byte.
    std::vector<std::string> texts = {
        "", " ", "{}", "[]", " {\"a\" : [1, -0, 2.5e-3, true, false, null, \"x\\u00e9\\ud83d\\ude00\"]} ",
        "[1,]", "{\"a\":1,}", "{,}", "[,1]", "{1:2}", "{\"a\" 1}", "[1 2]", "{\"a\":1 \"b\":2}", "tru", "nul",
        "\"abc", "\"a\\qb\"", "\"\\ud800\"", "\"\\udc00\"", "\"a\x01" "b\"", "\"\xff\"", "\"\xe2\x82\"", "01",
        "1.", "-", "1e400", "[-1e400]", "1e-400", "18446744073709551616", "-9223372036854775809",
        "\xEF\xBB\xBF{}", "{} x", std::string("{}\0x", 4), "{\"a\":{\"a\":1},\"a\":2}",
    };
    for (const int depth : {127, 128, 129}) {
        texts.push_back(std::string(depth, '[') + std::string(depth, ']'));
        std::string objects;
        // Each round opens one more object under the key "a", so a depth of 2 gives {"a":{"a":1}}
        // once the number and closing braces are added.
        for (int i = 0; i < depth; ++i) objects += "{\"a\":";
        texts.push_back(objects + "1" + std::string(depth, '}'));
    }
    TextGenerator generator(0x3a1c0ffeeULL);
    for (int n = 0; n < 4000; ++n) texts.push_back(generator.document());
    int read = 0;
    for (const auto& text : texts) {
        const bool reads = parse_json(text).has_value();
        EXPECT_EQ(walked(text), reads) << shown(text);
        read += reads;
    }
    // Both outcomes must occur more than 1000 times, since a walker that accepted everything or
    // nothing would otherwise agree too easily.
    EXPECT_GT(read, 1000);
    EXPECT_LT(read, static_cast<int>(texts.size()) - 1000);

    // Fields taken one by one, the rest passed over.
    JsonWalker w(R"( {"k": "v\"w", "skip": {"x": [1, {"y": null}]}, "b": true, "n": 3} )");
    std::string key, value;
    // next_member() returns true at the closing brace as well and reports the end through done, so
    // a caller must look at done before using the key.
    bool done = false, flag = false;
    ASSERT_TRUE(w.enter_object());
    ASSERT_TRUE(w.next_member(key, done));
    EXPECT_EQ(key, "k");
    ASSERT_TRUE(w.read_string(value));
    EXPECT_EQ(value, "v\"w");
    ASSERT_TRUE(w.next_member(key, done));
    EXPECT_EQ(key, "skip");
    // Taken right after the member's name was read, so the text from here to the place after
    // skip_value() is exactly the member's value, without the colon or the space before it.
    const char* from = w.position();
    ASSERT_TRUE(w.skip_value());
    EXPECT_EQ(w.text_since(from), R"({"x": [1, {"y": null}]})");
    ASSERT_TRUE(w.next_member(key, done));
    // A read of the wrong type must fail without moving the walker. The read_bool() that follows
    // succeeds only if the value is still there to be taken.
    EXPECT_FALSE(w.read_string(value));  // a bool is not a string
    ASSERT_TRUE(w.read_bool(flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(w.next_member(key, done));
    EXPECT_FALSE(w.read_bool(flag));
    ASSERT_TRUE(w.skip_value());
    ASSERT_TRUE(w.next_member(key, done));
    EXPECT_TRUE(done);
    EXPECT_TRUE(w.at_end());
}

// The one difference, on purpose: the replaced reader took a NUL byte for
// the end of the text and so accepted anything after it.
TEST(JsonReaderDifferentialTest, OnlyTheReplacedReaderStopsAtNul) {
    // The length is explicit because the text contains a NUL. The object takes bytes 0 to 6 and
    // the NUL is at 7, so a report placed just after it gives column 8.
    const std::string text("{\"a\":1}\0{", 9);
    const reference::ParseOutcome old = reference::parse_text(text, {}, false);
    EXPECT_FALSE(old.error.has_value());
    const auto now = parse_json(text);
    ASSERT_FALSE(now.has_value());
    EXPECT_EQ(now.error().text(), "trailing characters at line 1 column 8");
}

TEST(JsonReaderDifferentialTest, PlacesForDecodingAsBefore) {
    TextGenerator generator(0xdec0de5ULL);
    JsonReadOptions options;
    options.byte_array_keys = {"b"};
    int checked = 0;
    for (int n = 0; n < 3000; ++n) {
        const std::string text = generator.document();
        JsonReadOptions keep = options;
        // With KeepAll no value is overwritten, so the reference has one span for each node left
        // in its tree. The reader under test gets the options without this setting and must still
        // give the same value, repeated keys included.
        keep.duplicate_keys = DuplicateKeys::KeepAll;
        const reference::ParseOutcome old = reference::parse_text(text, keep, true);
        const auto now = parse_json_for_decoding(text, options);
        if (accepted_by_stopping_at_nul(text, old)) continue;
        if (old.error) {
            ASSERT_FALSE(now.has_value()) << shown(text);
            EXPECT_EQ(now.error().text(), old.error->text()) << shown(text);
            continue;
        }
        ASSERT_TRUE(now.has_value()) << shown(text) << ": " << now.error().text();
        ASSERT_TRUE(same(now->value, old.value)) << shown(text);
        std::size_t next = 0;
        compare_places(text, *now, now->value, old.spans, next);
        // All spans must be used up. One left over would mean that the reference recorded a value
        // the walk did not visit.
        EXPECT_EQ(next, old.spans.size()) << shown(text);
        // Place mismatches are not fatal, so this tests for any failure and stops after the first
        // bad text rather than repeating the report for thousands more.
        if (::testing::Test::HasFailure()) return;
        ++checked;
    }
    EXPECT_GT(checked, 1000);
}

// Strings of every kind of byte: plain runs, escapes, control characters,
// valid sequences of each length and each kind of invalid one.
TEST(JsonWriterDifferentialTest, RandomStringsWrittenAsBefore) {
    // Valid sequences stand beside invalid neighbours: "\xed\x9f\xbf" is the last character before
    // the surrogates and "\xed\xa0\x80" the first surrogate, while "\xf4\x8f\xbf\xbf" is the
    // highest code point and "\xf4\x90\x80\x80" lies beyond it. Pieces may also join into new
    // sequences.
    static const char* const pieces[] = {
        "a", "plain ascii text of some length", "借款合同", "é", "😀", "\"", "\\", "/", "\b", "\f", "\n", "\r",
        "\t", "\x01", "\x1f", "\x7f", "\xff", "\xc0\x80", "\xc2", "\xed\xa0\x80", "\xed\x9f\xbf", "\xf4\x90\x80\x80",
        "\xf4\x8f\xbf\xbf", "\xe2\x82", "\xf0\x9f\x98", "\x80", "\xe0\xa0\x80", "\xe0\x9f\x80", "\xf0\x90\x80\x80",
        "\xf5\x80\x80\x80", "01234567",
    };
    std::mt19937_64 rng(0x57a1e5ULL);
    for (int n = 0; n < 4000; ++n) {
        std::string text;
        const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
        for (std::size_t i = 0; i < count; ++i) {
            text += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(rng)];
        }
        // The pieces are C strings and cannot carry a NUL, so it is added here to every third
        // text.
        if (n % 3 == 0) text.push_back('\0');
        // Both outputs start with the same text, so a writer that replaced the string instead of
        // appending to it would be noticed.
        std::string now = "prefix:", before = "prefix:";
        append_json_string(now, text);
        reference::append_json_string_as_before(before, text);
        ASSERT_EQ(now, before) << shown(text);
    }
}

}  // namespace
}  // namespace qm::core
