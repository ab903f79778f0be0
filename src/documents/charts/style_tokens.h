// The design tokens every drawing shares (`style-tokens.json`, built into the
// program and decoded once), read by name. A name that is missing or has the
// wrong type is a fault of the program: the accessor stops the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::charts {

// A colour of the `colors` section ("missing color {name}").
std::string style_color(std::string_view name);
// A number of the `radius` section ("missing radius {name}", "radius {name} not numeric").
double style_radius(std::string_view name);
// A number of the `stroke` section.
double style_stroke(std::string_view name);
// A whole number of the `type_scale` section ("missing type scale {name}").
int style_font_size(std::string_view name);
// The body font list, the title font list and the dash pattern.
std::string style_font_stack();
std::string style_title_font();
std::string style_dash();
// A number of the `tuning` section ("missing tuning {name}", "tuning {name} not numeric").
double tuning_number(std::string_view name);

// A number as the shortest decimal text that reads back to it, with at least
// one decimal ("2.5", "1.0").
std::string format_float_text(double value);
// The whole text read as a number (an attribute value as the writers write
// it); none when the text is empty or anything of it is not the number.
std::optional<double> read_float_text(std::string_view text);

}  // namespace qm::charts
