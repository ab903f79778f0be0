// The previews of the law tools and the law helpers they use: snippets,
// article references, validity and law-name notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "law/local_kb/validity.h"

namespace qm::agent_tools {

// The preview of a law-database tool ("law_db_search", "law_semantic_search",
// "law_db_verify", "law_db_get_article", "law_db_get_articles") or of a
// legal-data law list ("search_laws", "search_regulations",
// "law_vector_search"); none when the main member is missing.
std::optional<core::Json> shape_law_tool_result(std::string_view tool_name, const core::Json& result);
bool is_law_tool_name(std::string_view tool_name);
// The excerpt that result lists show: the trimmed text whole up to 120
// characters, else a 118-character window around the term (or its first
// word of two characters or more that occurs), else the first 119 and "…".
std::optional<std::string> law_snippet(std::string_view text, const std::optional<std::string>& term);
struct ArticleRef {
    uint32_t number = 0;
    std::string suffix;  // "之一", or empty
};
// 「第八十二条之一」, 「82」, 「第 82 条」; trailing text is ignored; 0 is none.
std::optional<ArticleRef> parse_article_ref(std::string_view text);
// The validity text marks a law as repealed, lapsed, amended or not yet in force.
using local_kb::law_validity_is_inactive;
// "article_number" followed directly by "article_suffix".
std::optional<std::string> law_article_label(const core::Json& record);
std::optional<core::Json> law_name_note_entry(const std::optional<std::string>& law, std::string_view status,
                                              const std::optional<std::string>& article);
// Completes a law-name note with one answer of the legal-data fallback.
void merge_legal_data_fallback(core::Json& note, const core::Json& answer);
// Appends the notes of a result's law-name members (resolved names, laws or
// articles not in the library, candidate names) to `notes`.
void collect_law_name_notes(const core::Json& result, const std::optional<std::string>& article, core::Json& notes);
// The first 30 notes as "law_name_notes", when there are any.
void attach_law_name_notes(core::Json& preview, const core::Json& notes);
// The law articles of a legal-data answer, depth first, until 10 are held.
void collect_legal_data_law_articles(const core::Json& value, core::Json& items);

}  // namespace qm::agent_tools
