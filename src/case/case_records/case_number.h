// Recognising Chinese court case numbers (案号) in free text, and taking the
// base64 payload out of what the front end sends for image recognition.
#pragma once

#include <string_view>

namespace qm::core {
class Regex;
}

namespace qm::case_records {

// The one case-number pattern of the program, compiled on first use and
// shared by all threads. Not anchored: it finds case numbers inside longer
// text, e.g. "（2024）京0105民初12345号". A failure to compile stops the
// program with "case number regex".
const core::Regex& case_number_regex();

// After the first "base64," (a data URL such as "data:image/png;base64,...")
// everything that follows, untouched; without that marker the whole text
// with surrounding white space trimmed. The result views `text`.
std::string_view strip_base64_payload(std::string_view text);

}  // namespace qm::case_records
