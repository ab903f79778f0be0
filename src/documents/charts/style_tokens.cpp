/*
 * Decodes the embedded token JSON on first use and serves typed lookups from its sections,
 * together with two conversions between doubles and text. The lookups all go through tokens(),
 * which checks once that the expected top-level keys exist. Each accessor then checks its own
 * entry and the entry's type, and ends the process through stop() when either is wrong. The
 * decoded document is shared by all callers and is only read afterwards.
 */
#include "documents/charts/style_tokens.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/core/json.h"
#include "embedded/style_tokens.h"

namespace qm::charts {

namespace {

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

const core::Json& tokens() {
    // The function-local static runs the decode once, even when several threads make the first
    // call. The document is not freed, so references into it stay valid while other statics are
    // destroyed.
    static const core::Json* decoded = [] {
        const auto* file = embedded::style_tokens::find("style-tokens.json");
        if (!file) stop("style-tokens.json is not built into the program");
        auto parsed = core::parse_json(file->bytes);
        if (!parsed || !parsed->is_object()) stop("style-tokens.json does not decode");
        for (const char* key : {"colors", "font_stack", "title_font", "type_scale", "radius", "dash", "stroke", "tuning"})
            if (!parsed->contains(key)) stop(std::string("style-tokens.json lacks ") + key);
        return new core::Json(std::move(*parsed));
    }();
    return *decoded;
}

double number_of(const char* section, std::string_view name) {
    const core::Json& block = tokens()[section];
    const auto it = block.find(std::string(name));
    if (it == block.end()) stop(std::string("missing ") + section + " " + std::string(name));
    if (!it->is_number()) stop(std::string(section) + " " + std::string(name) + " not numeric");
    return it->get<double>();
}

}  // namespace

std::string style_color(std::string_view name) {
    const core::Json& block = tokens()["colors"];
    const auto it = block.find(std::string(name));
    if (it == block.end() || !it->is_string()) stop("missing color " + std::string(name));
    return it->get<std::string>();
}

int style_font_size(std::string_view name) {
    const core::Json& block = tokens()["type_scale"];
    const auto it = block.find(std::string(name));
    if (it == block.end() || !it->is_number_integer()) stop("missing type scale " + std::string(name));
    return static_cast<int>(it->get<std::int64_t>());
}

namespace {
std::string text_of(const char* key) {
    const core::Json& v = tokens()[key];
    if (!v.is_string()) stop(std::string("style-tokens.json: ") + key + " is not a text");
    return v.get<std::string>();
}
}  // namespace

std::string style_font_stack() { return text_of("font_stack"); }
std::string style_title_font() { return text_of("title_font"); }
std::string style_dash() { return text_of("dash"); }

double style_radius(std::string_view name) { return number_of("radius", name); }
double style_stroke(std::string_view name) { return number_of("stroke", name); }
double tuning_number(std::string_view name) { return number_of("tuning", name); }

std::string format_float_text(double value) {
    std::string text;
    if (!std::isfinite(value) || value == 0) {
        text = core::format_json_float(value);
    } else {
        // The shortest digits that read back as the value, always in plain
        // notation: an SVG reader gets 100000000000000000.0, never 1e17.
        char buf[512];
        // The longest fixed text of a finite double stays under 350 characters, so the buffer
        // suffices and res.ec needs no check.
        const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        text.assign(buf, res.ptr);
    }
    // Whole numbers arrive without a point: 3 gives "3" and becomes "3.0", while "0.25" is left
    // alone.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::optional<double> read_float_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use: "12px" ends after the 2 and gives none.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

}  // namespace qm::charts
