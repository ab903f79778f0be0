// The analysis document's value texts, shared by the validation, the figure
// model and the workbook: how any JSON value is shown, read as text with a
// default, quoted for messages or read as a number; the closed tables of
// claim types and answer classes; and the small predicates the figure code
// selects items by. Nothing here fails: a mistyped member takes the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::trial_confrontation {

using core::Json;

// null "None", booleans "True"/"False", integers in full, whole floats with
// one decimal ("3.0"), other floats in their shortest plain form, strings as
// they are, arrays "[1, 'a']" with each item written by json_list_item_text,
// objects "{...}".
std::string json_value_display_text(const Json& value);
// The display text trimmed of Unicode white space; empty when absent.
std::string json_trimmed_text(const Json* value);
// The member as text: a string as it is, another non-null value by its
// display text; absent, null or a non-object holder give `fallback`.
std::string json_text_field(const Json& holder, std::string_view key, std::string_view fallback = {});
// A string in single quotes with backslashes doubled and quotes escaped;
// anything else by its display text.
std::string json_value_repr(const Json& value);
// One item inside an array's display text: its repr, so strings stand in
// single quotes.
std::string json_list_item_text(const Json& value);
// The member's repr, "None" when absent.
std::string json_member_repr(const Json& holder, std::string_view key);
// A boolean as 1 or 0, a number, or a string's trimmed text read as a
// decimal number; otherwise nothing.
std::optional<double> json_value_number(const Json& value);
// True for booleans, numbers and strings whose trimmed text reads as one.
bool json_value_is_numeric(const Json& value);
// The member when the holder is an object and has it, else null.
const Json* json_member(const Json& holder, std::string_view key);
// The member's text when it is a JSON string, else empty.
std::string json_str_field(const Json& holder, std::string_view key);
// The member's items when it is an array, else none.
const std::vector<Json>& json_array_field(const Json& holder, std::string_view key);

// The shortest plain decimal that reads back to `value`, without exponent
// and without a trailing ".0" (50000, 1234.5).
std::string plain_number_text(double value);
// Text in double quotes with quotes and backslashes escaped, line feed and
// tab as "\n" and "\t", every other control character as "\u{d}"; a list of
// them in brackets.
std::string quoted_text(std::string_view text);
std::string quoted_list(const std::vector<std::string>& items);

// The labels a claim type requires in its `fields`; none for a type outside
// the closed table.
std::optional<std::vector<std::string_view>> required_claim_fields(std::string_view type);
// The class of an answer with every "【待核验】" removed, trimmed.
std::string clean_answer_class(std::string_view text);
// "claim" for 否认, "defend" for the three defence classes; none otherwise.
std::optional<std::string_view> burden_side_of_class(std::string_view class_text);
// A section text that says nothing: empty, "—" or "（无书面记载）" once trimmed.
bool is_blank_section_text(std::string_view text);
// The default source document of a section (claim, response, counter, second).
std::string_view default_section_source(std::string_view section);

bool is_disputed_element(const Json& element);
bool claim_ref_matches(const Json& item, std::string_view target);
bool method_differs_from_relation_analysis(const Json& item);
bool has_empty_basis(const Json& item);

// Nearest integer with halves to the even neighbour, saturating; NaN is 0.
int64_t round_half_even_i64(double x);
bool rounds_to_equal(double x, int64_t target);
bool rounds_to_differ(double x, int64_t target);

// Every element object of the document: parts, their bases, their elements.
std::vector<const Json*> collect_analysis_elements(const Json& document);

}  // namespace qm::trial_confrontation
