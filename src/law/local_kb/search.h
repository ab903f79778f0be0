// Reading and searching the knowledge base: the bounded readers of an
// entry by its relative path (with a warning banner in front of outdated
// law texts), what an entry is (zone, kind, title, hit metadata, the wiki
// card made from a raw note, the actions a listing may offer), search
// snippets, and the keyword search itself (BM25 with boosts for title,
// path, phrase, law article and folder; raw notes folded into their cards).
// No index: every search reads the entries afresh and locks nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"
#include "law/local_kb/layout.h"
#include "law/local_kb/validity.h"

namespace qm::local_kb {

// ---------------------------------------------------------------- readers

// A character window of the whole file (offset clamped, 10,000 characters
// by default), headed by the warning banner when the entry is not current.
std::expected<std::string, LocalKbError> read_kb_entry_excerpt(const std::filesystem::path& root,
                                                               std::string_view relative_path,
                                                               std::optional<std::uint64_t> offset,
                                                               std::optional<std::uint64_t> length);
// At most the first 64 KiB (longest valid UTF-8 prefix); never a link,
// a folder or a path in an ignored folder.
std::optional<std::string> read_kb_text_prefix(const std::filesystem::path& root, std::string_view relative_path);
// The whole file when valid UTF-8 and at most 5 MiB.
std::optional<std::string> read_kb_text(const std::filesystem::path& root, std::string_view relative_path);
bool is_skipped_kb_path(std::string_view relative_path);

// ---------------------------------------------------------------- entries

struct KbEntryClass {
    std::string zone;  // knowledge, commentary, statute
    std::string kind;  // topic, source, experience, research_note, article, other
};
KbEntryClass classify_kb_entry(std::string_view relative_path, std::string_view material_kind,
                               std::string_view source_label);
std::string kb_entry_title(std::string_view relative_path, std::string_view text);

struct KbFoldedOriginal {
    std::string relative_path;
    std::string title;
};
struct KbHitMeta {
    std::string zone, kind;
    std::vector<std::string> tiers;
    std::optional<std::string> source_kind, source_name, wiki_status, card_source_path;
    bool lawyer_verified = false, reference_only = false, source_changed = false, is_case = false;
    std::vector<KbFoldedOriginal> folded_originals;
    std::optional<std::string> card_source_digest;  // not serialised
    void write_json(core::Json& hit) const;
};
KbHitMeta build_kb_hit_meta(std::string_view relative_path, std::string_view text);
// The search-side header reader and finder.
std::optional<std::string> read_kb_header_value(std::string_view header, std::string_view key);
std::optional<std::size_t> kb_body_offset(std::string_view text);
std::string kb_body_digest(std::string_view text);

// An entry as lists name it: where it lies and its title.
struct KbEntryRef {
    std::string relative_path, title;
    core::Json to_json() const;
};

// source_path value → the wiki/sources cards carrying it, by name.
using WikiSourceMap = std::map<std::string, std::vector<KbEntryRef>>;
WikiSourceMap list_wiki_source_cards(const std::filesystem::path& root);
std::vector<std::string> sorted_wiki_card_names(const std::filesystem::path& root);
std::optional<std::pair<std::string, std::string>> find_wiki_source_card(const std::filesystem::path& root,
                                                                         const std::vector<std::string>& names,
                                                                         std::string_view relative_path);

struct KbEntryActions {
    bool edit_body = false, history = false, edit_topics = false, trash = false, skip = false, unskip = false;
    std::vector<KbEntryRef> trash_with;
    core::Json to_json() const;
};
KbEntryActions kb_entry_actions(const std::filesystem::path& root, std::string_view relative_path,
                                std::string_view kind, bool can_skip, bool can_unskip, bool can_edit_topics,
                                std::optional<WikiSourceMap>& map_cache);

// ---------------------------------------------------------------- snippets

std::string kb_snippet(std::string_view raw, std::string_view search_text, const std::vector<std::string>& candidates,
                       std::size_t window);
std::string clean_snippet_lines(std::string_view text);
std::string clean_inline_markdown(std::string_view line);

// ---------------------------------------------------------------- search

enum class KbSearchScope { Root, Notes, Companies, CasesExperience, Sources, Topics, GapLog, YuandianCache };
std::string_view kb_search_scope_name(KbSearchScope scope);
std::optional<KbSearchScope> parse_kb_search_scope(std::string_view name);

struct KbSearchOptions {
    std::optional<std::vector<KbSearchScope>> scopes;  // none: Root alone
    std::size_t limit = 10;
    std::size_t snippet_window = 200;
    bool case_sensitive = false;
};

struct KbQueryPlan {
    std::string query;
    std::vector<std::string> terms;
    std::vector<KbClause> clauses;
    std::vector<std::string> article_forms;
    std::optional<std::string> law_name;
    bool case_sensitive = false;
};
KbQueryPlan build_kb_query_plan(std::string_view query, bool case_sensitive);
// 1 to 9999 in Chinese numerals (十, 十二, 一百零五, 一千零一十).
std::string kb_chinese_numeral(std::uint32_t n);

struct KbSearchHit {
    std::string relative_path, scope, title, doc_type, snippet;
    double score = 0;
    std::uint32_t match_count = 0;
    std::int64_t modified_at = 0;
    bool non_current = false;
    std::optional<std::string> validity, superseded_note;
    KbHitMeta meta;
    double relevance = 0;                // not serialised
    std::size_t snippet_source = SIZE_MAX;  // the candidate the snippet is cut from (the search's own)
    core::Json to_json() const;
};

// Blocks until done; a large base is read and scored on the caller's thread
// and a few threads of the shared worker pool, with the same results as one
// thread would give (walk order kept).
std::expected<std::vector<KbSearchHit>, LocalKbError> search_kb_entries(const std::filesystem::path& root,
                                                                        std::string_view query,
                                                                        const KbSearchOptions& options);
double adjust_kb_hit_score(double score, std::string_view relative_path, const KbHitMeta& meta);

}  // namespace qm::local_kb
