/*
 * Turns loosely typed JSON into the texts, numbers and lookups that the trial-confrontation checks
 * work with. Readers go through json_member and give a default when a member is absent or of the
 * wrong type, so callers can chain them without checking first. Display and repr call each other
 * to write nested arrays. The class, blank-text and basis checks trim before comparing, while the
 * plain field predicates compare text exactly. The functions keep no changing state, but some
 * results refer into the caller's document and depend on its lifetime.
 */
#include "casework/trial_confrontation/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::trial_confrontation {

namespace {

// One shared empty vector lets json_array_field return a reference even when there is no array to
// refer to.
const std::vector<Json>& no_items() {
    static const std::vector<Json> empty;
    return empty;
}

// A decimal number as a double-precision reader takes it: an optional sign,
// "+" included, before the digits, "inf" or "nan".
std::optional<double> read_decimal(std::string_view text) {
    // std::from_chars does not accept a leading "+", so it is removed here. The check for "-"
    // stops "+-3" from being read as -3.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "1,000" stops at the comma and is refused. A number outside
    // the range of double is refused through `ec`.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

}  // namespace

std::string plain_number_text(double value) {
    // Fixed notation of a double can need over 300 characters, for very large or very small
    // magnitudes; 400 leaves room, so the result is used without an error check.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string json_value_display_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // The finite test comes first because infinity equals its own truncation and would
            // otherwise gain a ".0". The suffix keeps 3.0 distinct from the integer 3.
            if (std::isfinite(d) && d == std::trunc(d)) return plain_number_text(d) + ".0";
            if (std::isnan(d)) return "nan";
            if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
            return plain_number_text(d);
        }
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const Json& item : value) {
                if (!first) out += ", ";
                first = false;
                // Recurses through the repr, so nested arrays are written out in full while an
                // object inside them stops at "{...}".
                out += json_list_item_text(item);
            }
            return out + "]";
        }
        case Json::value_t::object: return "{...}";
        default: return "";
    }
}

std::string json_trimmed_text(const Json* value) {
    if (!value) return {};
    return std::string(core::trim_unicode_whitespace(json_value_display_text(*value)));
}

const Json* json_member(const Json& holder, std::string_view key) { return core::json_member(holder, key); }

std::string json_text_field(const Json& holder, std::string_view key, std::string_view fallback) {
    const Json* v = json_member(holder, key);
    // Null is caught before the display text is taken, or it would appear as "None" instead of the
    // fallback.
    if (!v || v->is_null()) return std::string(fallback);
    if (v->is_string()) return v->get<std::string>();
    return json_value_display_text(*v);
}

std::string json_value_repr(const Json& value) {
    if (!value.is_string()) return json_value_display_text(value);
    std::string out = "'";
    // Working byte by byte is enough for UTF-8, since the bytes of a multibyte character never
    // equal a backslash or a quote.
    for (char c : value.get_ref<const std::string&>()) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out += c;
    }
    return out + "'";
}

std::string json_list_item_text(const Json& value) { return json_value_repr(value); }

std::string json_member_repr(const Json& holder, std::string_view key) {
    const Json* v = json_member(holder, key);
    return v ? json_value_repr(*v) : "None";
}

std::optional<double> json_value_number(const Json& value) {
    // Booleans are handled separately because is_number() is false for them.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return read_decimal(core::trim_unicode_whitespace(value.get_ref<const std::string&>()));
    return std::nullopt;
}

bool json_value_is_numeric(const Json& value) { return json_value_number(value).has_value(); }

std::string json_str_field(const Json& holder, std::string_view key) { return core::json_text_member_or(holder, key); }

// The reference points into `holder` when the member is an array, so it must not outlive or be
// used across changes to that document.
const std::vector<Json>& json_array_field(const Json& holder, std::string_view key) {
    const Json* v = json_member(holder, key);
    if (!v || !v->is_array()) return no_items();
    return v->get_ref<const Json::array_t&>();
}

std::string quoted_text(std::string_view text) { return core::brace_escaped_quoted(text); }

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted_text(items[i]);
    }
    return out + "]";
}

// The order of the labels is the order in which missing ones are reported. An unknown type gives
// no value rather than an empty list, so it cannot pass as a type without requirements.
std::optional<std::vector<std::string_view>> required_claim_fields(std::string_view type) {
    using V = std::vector<std::string_view>;
    if (type == "确认" || type == "形成") return V{"对象"};
    if (type == "多被告担责") return V{"责任性质", "份额"};
    if (type == "给付钱款" || type == "给付实物") return V{"给付主体", "标的种类", "金额或数量", "构成及计算方法"};
    if (type == "履行行为") return V{"履行内容", "履行方式", "是否便于执行"};
    return std::nullopt;
}

std::string clean_answer_class(std::string_view text) {
    // Trimming follows the removal because the marker may leave a space behind: "否认 【待核验】" becomes
    // "否认 " and then "否认".
    return std::string(core::trim_unicode_whitespace(core::replace_every(text, "【待核验】", "")));
}

// The match is on the whole cleaned text. The returned views refer to literals, not to the local
// string `c`.
std::optional<std::string_view> burden_side_of_class(std::string_view class_text) {
    const std::string c = clean_answer_class(class_text);
    if (c == "否认") return "claim";
    if (c == "权利障碍" || c == "权利消灭" || c == "权利受制抗辩权") return "defend";
    return std::nullopt;
}

bool is_blank_section_text(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    return t.empty() || t == "—" || t == "（无书面记载）";
}

std::string_view default_section_source(std::string_view section) {
    if (section == "claim") return "起诉状";
    if (section == "response") return "答辩状";
    if (section == "counter") return "代理意见";
    if (section == "second") return "质证意见";
    return {};
}

bool is_disputed_element(const Json& element) { return json_text_field(element, "dispute") == "有争议待证"; }
// An absent claim_ref reads as empty text, so it matches an empty target.
bool claim_ref_matches(const Json& item, std::string_view target) {
    return json_text_field(item, "claim_ref") == target;
}
// An item without a method counts as different.
bool method_differs_from_relation_analysis(const Json& item) {
    return json_text_field(item, "method") != "法律关系分析法";
}
bool has_empty_basis(const Json& item) { return json_trimmed_text(json_member(item, "basis")).empty(); }

int64_t round_half_even_i64(double x) {
    if (std::isnan(x)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<int64_t>::min());
    // The largest int64_t has no exact double and rounds up to 2^63, which is itself out of range.
    // Hence the comparison is >= and saturates before the cast could overflow.
    constexpr double hi = static_cast<double>(std::numeric_limits<int64_t>::max());
    if (x >= hi) return std::numeric_limits<int64_t>::max();
    if (x <= lo) return std::numeric_limits<int64_t>::min();
    const double f = std::floor(x);
    const double frac = x - f;
    double r = f;
    if (frac > 0.5) r = f + 1;
    else if (frac == 0.5 && std::fmod(f, 2.0) != 0) r = f + 1;
    if (r >= hi) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(r);
}
bool rounds_to_equal(double x, int64_t target) { return round_half_even_i64(x) == target; }
bool rounds_to_differ(double x, int64_t target) { return round_half_even_i64(x) != target; }

// Collects pointers into `document` in document order. They become invalid if it is destroyed or
// its arrays change, so a temporary must not be passed. Missing levels count as empty and entries
// that are not objects are skipped.
std::vector<const Json*> collect_analysis_elements(const Json& document) {
    std::vector<const Json*> out;
    for (const Json& part : json_array_field(document, "parts")) {
        for (const Json& basis : json_array_field(part, "claim_bases")) {
            for (const Json& element : json_array_field(basis, "elements")) {
                if (element.is_object()) out.push_back(&element);
            }
        }
    }
    return out;
}

}  // namespace qm::trial_confrontation
