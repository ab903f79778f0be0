// Admission of a stored profile: the values the Word and typeset writers can
// express, text that cannot break the generated XML, and the evidence rule of
// learned values. The first failing rule's message is the whole answer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "documents/export_templates/profile.h"

namespace qm::export_templates {

using Check = std::expected<void, std::string>;

// A copy with has_trusted_header false, validated; the input is unchanged.
std::expected<StoredStyleProfile, std::string> admit_style_profile(const StoredStyleProfile& profile);
Check validate_style_profile(const StoredStyleProfile& profile);

Check validate_font_pair(std::string_view east_asia, std::string_view ascii, std::uint16_t half_point);
Check validate_text_style(const StoredPresentationTextStyle& style);
Check validate_color(std::string_view color, bool allow_auto);
Check validate_border_style(std::string_view style);
Check validate_border(const StoredPresentationBorder& border);
Check validate_line_spacing_value(std::uint16_t value);
// A heading prefix such as "第{1:cjk}条": at least one "{level:cjk|decimal}".
Check validate_numbering_format(std::string_view format);
Check check_xml_safe_text(std::string_view text);

}  // namespace qm::export_templates
