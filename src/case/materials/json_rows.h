// Rows for one multi-row INSERT ... SELECT FROM jsonb_each(?): a JSON array
// of arrays, written straight into one text buffer. Thousands of rows go in
// at once, and a JSON tree per row cost more than the rows' own writing.
// Text values must be UTF-8; anything else (a Linux name's bytes) goes as hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::materials::detail {

class JsonRows {
public:
    void reserve(size_t bytes) { out_.reserve(bytes); }
    void begin_row() {
        out_ += out_.empty() ? "[[" : ",[";
        first_ = true;
    }
    void end_row() { out_ += ']'; }

    void text(std::string_view s) {
        sep();
        if (!core::is_valid_utf8(s)) valid_ = false;
        core::append_json_string(out_, s);
    }
    void text_or_null(const std::optional<std::string>& s) {
        if (s)
            text(*s);
        else
            null();
    }
    // Any bytes, as lowercase hex text (what `unhex()` reads back).
    void hex(std::string_view bytes) {
        static constexpr char kHex[] = "0123456789abcdef";
        sep();
        out_ += '"';
        const size_t at = out_.size();
        out_.resize(at + 2 * bytes.size());
        char* p = out_.data() + at;
        for (const char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
        out_ += '"';
    }
    void integer(int64_t v) {
        sep();
        out_ += std::to_string(v);
    }
    template <typename Int>
    void integer_or_null(const std::optional<Int>& v) {
        if (v)
            integer(static_cast<int64_t>(*v));
        else
            null();
    }
    void null() {
        sep();
        out_ += "null";
    }

    bool empty() const { return out_.empty(); }
    // False once a text value was not UTF-8: such rows must not be sent.
    bool valid() const { return valid_; }
    std::string finish() && {
        out_ += out_.empty() ? "[]" : "]";
        return std::move(out_);
    }

private:
    void sep() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    std::string out_;
    bool first_ = true;
    bool valid_ = true;
};

}  // namespace qm::materials::detail
