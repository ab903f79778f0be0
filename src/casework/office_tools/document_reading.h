// What the agent's document reader shares with its callers: finding
// paragraphs by query terms with a window of context around each hit, the
// field-code words Word leaves in extracted text, and the note for scans
// and pictures the local reader does not read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::office_tools {

inline constexpr std::size_t kFindMaxCharsLimit = 200000;

// The query split at "|", each piece trimmed and lower-cased, empty ones dropped.
std::vector<std::string> split_query_terms(std::string_view query);

// The paragraphs holding any term (found as the case's material search finds
// a query: letters folded, the white space a drawn PDF puts between CJK
// characters or digits looked past), each with `context` paragraphs either
// side, near windows merged, at most `max_chars` characters of paragraphs.
// One-line mode makes every non-blank line a paragraph (spreadsheets);
// otherwise blank lines separate paragraphs.
std::string find_in_document_text(std::string_view text, std::string_view query, const std::vector<std::string>& terms,
                                  std::size_t context, std::size_t max_chars, bool one_line_per_paragraph);

// HYPERLINK field instructions and the PAGE / NUMPAGES field words removed.
std::string strip_word_field_noise(std::string_view text);

// The answer for a file of this extension (without dot) that needs
// recognition rather than reading.
std::string scan_file_note(std::string_view extension);

}  // namespace qm::office_tools
