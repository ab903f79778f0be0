// A filled element-style form written into the court's Word template of its
// form: values in place of the tokens, a ticked or empty box after every
// printed choice, the party rows repeated per party; every other part of
// the package copied unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "casework/pleadings/pleadings.h"

namespace qm::pleadings_docx {

using pleadings::ElementTemplateSchema;
using pleadings::FilledDocument;
using pleadings::FilledKey;

inline constexpr std::string_view kTicked = "☑";
inline constexpr std::string_view kEmptyBox = "□";

// The built-in template package of a form, or empty.
std::string_view element_word_template(std::string_view template_id);

// Row id → the one instance whose values fill that row's tokens.
using ElementValueMap = std::map<std::string, const std::vector<FilledKey>*, std::less<>>;

// The text of one text element with its tokens resolved: a value token by
// the value (line breaks as "\n", braces of a value kept apart so they never
// read as a token), a choice token by a box. Unclosed braces stay.
std::string fill_element_tokens(std::string_view text, const ElementValueMap& values);

std::expected<std::string, std::string> fill_element_docx(const ElementTemplateSchema& schema,
                                                          const FilledDocument& filled);

// The filled form written to `out_path`, replacing a file already there only
// once the new one is complete; no folder is made.
std::expected<void, std::string> export_element_filled(std::string_view template_id, const FilledDocument& filled,
                                                       const std::filesystem::path& out_path);

}  // namespace qm::pleadings_docx
