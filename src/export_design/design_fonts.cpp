// The family names a design font asks for, in the order they are tried.
#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "export_design/typst_writer.h"

namespace qm::export_design {

namespace {

// CSS generic families name no font file; they are never looked up.
bool is_generic_family(std::string_view name) {
    // Entries must be lower case, because the name is lowered before the comparison.
    static constexpr std::array<std::string_view, 11> kGeneric = {
        "serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui",
        "ui-serif", "ui-sans-serif", "ui-monospace", "emoji", "math"};
    const std::string lower = core::ascii_lower(name);
    return std::find(kGeneric.begin(), kGeneric.end(), lower) != kGeneric.end();
}

// Appends a cleaned name unless it is empty, generic or already listed, so `out` keeps first-seen
// order.
void add_name(std::vector<std::string>& out, std::string_view name) {
    name = core::trim_unicode_whitespace(name);
    while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
    // Trimmed again because removing quotes can expose spaces that were inside them.
    name = core::trim_unicode_whitespace(name);
    if (name.empty() || is_generic_family(name)) return;
    // This comparison is case-sensitive, unlike the generic check: "Foo" and "foo" are both kept.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
}

}  // namespace

// Splits on commas outside quotes, so `"A, B", C, serif` gives "A, B" and "C". An unclosed quote
// takes in the rest of the text, commas included.
std::vector<std::string> parse_font_family_list(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            // Only the quote character that opened the name closes it; the other kind is kept as
            // text.
            if (c == quote) quote = 0;
            else current += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            add_name(out, current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last name has no comma after it, so it is added here; empty text adds nothing.
    add_name(out, current);
    return out;
}

// East Asian name first, then the stack, then the ASCII name, without repeats: east "A", stack "B,
// A, serif" and ascii "B" give A, B. Only the stack goes through add_name, so the other two are
// trimmed but keep quotes and generic names.
std::vector<std::string> font_spec_families(const FontSpec& spec) {
    std::vector<std::string> out;
    if (auto east = core::trim_unicode_whitespace(spec.east_asia); !east.empty()) out.emplace_back(east);
    for (std::string& name : parse_font_family_list(spec.stack))
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    if (auto ascii = core::trim_unicode_whitespace(spec.ascii);
        !ascii.empty() && std::find(out.begin(), out.end(), ascii) == out.end())
        out.emplace_back(ascii);
    return out;
}

}  // namespace qm::export_design
