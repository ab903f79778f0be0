// The knowledge base's glossary files (the jargon table 同义词.md and the
// law abbreviation table 法规简称.md) over the tables built into the
// program, and the small rules of the research flow.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_source/name_forms.h"

namespace qm::legal_research {

// The knowledge-base root folder from the settings, when it is an existing folder.
std::optional<std::filesystem::path> configured_kb_root();

// A glossary file of the knowledge base as text: none when the path leaves
// the root, is a folder or a link, exceeds 512 KiB or is not UTF-8.
std::optional<std::string> read_kb_glossary_file(const std::filesystem::path& root, std::string_view relative);

struct JargonEntry {
    std::string key;
    std::vector<std::string> phrasings;
};
using JargonTable = std::vector<JargonEntry>;

const std::string_view& builtin_jargon_text();
JargonTable parse_jargon_table(std::string_view text);
// The seed with the knowledge base's 同义词.md over it.
JargonTable load_jargon_synonyms(const std::optional<std::filesystem::path>& root);
// Entries whose key occurs in the query, longest key first.
std::vector<JargonEntry> matching_jargon_entries(std::string_view query, const JargonTable& table);

const std::string_view& builtin_law_alias_text();
law_source::LawAliasTable build_law_alias_table(std::string_view builtin, const std::optional<std::string>& lawyer);
// The built-in table with the knowledge base's 法规简称.md over it.
law_source::LawAliasTable load_law_alias_table(const std::optional<std::filesystem::path>& root);

// The full title of one of the nine laws the Civil Code replaced.
std::optional<std::string> full_name_of_repealed_civil_law(std::string_view name);
// Whether a written name is plausibly the title of a law.
bool is_probable_law_title(std::string_view name);
// "{}没有" for one source, "{}、{}都没有" for several, empty for none.
std::string sources_without_article(const std::vector<std::string>& sources);
// "按《{}》取条（原写《{}》）".
std::string found_under_name_note(std::string_view found_under, std::string_view written);

}  // namespace qm::legal_research
