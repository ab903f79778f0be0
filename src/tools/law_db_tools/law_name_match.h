// Whether a law name returned by the legal-data service names the law that
// was asked for: strictly for names taken from the library, leniently for
// names as the lawyer or the agent wrote them (short names pass, a document
// that adds substantive words to the name does not).
#pragma once

#include <string>
#include <string_view>

namespace qm::law_db_tools {

// Drops each bracket group (either width) holding a year or 修正, 修订, 修改.
std::string strip_revision_notes(std::string_view name);
bool law_name_markers_compatible(std::string_view first, std::string_view second);
bool law_name_matches(std::string_view requested, std::string_view returned, bool strict);

}  // namespace qm::law_db_tools
