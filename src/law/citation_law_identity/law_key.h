// One comparison key for the many ways a law title is written: dated note
// names, source tags, identifier suffixes, book-title marks, version notes,
// abbreviations and the long titles of judicial interpretations.
#pragma once

#include <string>
#include <string_view>

namespace qm::citation_law_identity {

std::string canonical_law_key(std::string_view title);
// Drops bracketed notes with a year, a digit or 修; keeps others as "(…)".
std::string strip_version_notes(std::string_view text);

}  // namespace qm::citation_law_identity
