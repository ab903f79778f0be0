// One fixed set of facts about a knowledge-base entry, drawn from its path,
// front matter, first lines and modification time: how a text splits into
// front matter and body, how the front matter reads, the entry's title,
// zone, kind, date and issue annotation, and the two records that carry
// them to the page (the list item and the header of an opened entry).
// Pure functions of texts, except the head read and the modification time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"
#include "law/local_kb/search.h"

namespace qm::local_kb {

struct KbEntrySplit {
    std::string_view header;  // from the opening "---" to after the closing line; empty without one
    std::string_view body;
};
// Strict: front matter only when the text (after one U+FEFF) begins with
// "---" and a line break, and a later line trims to "---".
KbEntrySplit split_kb_entry_text(std::string_view text);

struct KbFrontMatter {
    std::vector<std::pair<std::string, std::string>> scalars;     // decoded values
    std::vector<std::pair<std::string, std::string>> raw_values;  // the text after ":", trimmed
    std::string text;                                            // header lines, each ending "\n"
};
// Lenient: leading blanks allowed, an unclosed block reads to the end.
KbFrontMatter parse_kb_front_matter(std::string_view text);
std::optional<std::string> front_matter_scalar(const KbFrontMatter& fm, std::string_view key);
std::optional<std::string> front_matter_raw(const KbFrontMatter& fm, std::string_view key);
// A list written as a JSON array after the key or as "- item" lines below it.
std::optional<std::vector<std::string>> front_matter_list_value(std::string_view header, std::string_view key);

struct HeaderLawRef {
    std::string law, article, suffix;
    std::optional<std::string> effective;
    core::Json to_json() const;
};
struct KbIssueSummary {
    std::vector<std::string> legal_issues, issue_topics;
    std::vector<HeaderLawRef> law_refs, law_refs_unverified;
    std::optional<std::string> issues_status;
};
KbIssueSummary read_kb_issue_summary(const KbFrontMatter& fm);

// The front matter's title, else the first heading of the body, else the
// file stem. (The search index keeps its own, older title rule.)
std::string kb_entry_header_title(std::string_view relative_path, std::string_view text);
std::optional<std::string> first_heading_title(std::string_view body);

// At most the first 65,536 bytes, invalid UTF-8 replaced; none when the
// file cannot be opened or read.
std::optional<std::string> read_kb_entry_head(const std::filesystem::path& path);
std::optional<std::int64_t> kb_file_mtime_secs(const std::filesystem::path& path);

struct KbEntryFacts {
    std::optional<std::uint64_t> issue_count, law_ref_count, unverified_law_count;
    std::vector<std::string> issue_topics;
    std::optional<std::string> issues_status, source_name, date, validity_label;
    bool non_current = false, pending = false, skipped = false, has_front_matter = false;
    std::string zone = "statute", kind = "other";
    std::optional<bool> verified;  // research notes only
};
KbEntryFacts classify_kb_entry_text(std::string_view relative_path, std::string_view text,
                                    std::optional<std::int64_t> fallback_secs);

struct KbListItem {
    std::string relative_path, title, zone, kind, snippet;
    std::optional<std::string> source_name, date;
    std::optional<bool> verified;
    bool non_current = false;
    std::vector<std::string> matched_by;
    bool pending = false, skipped = false;
    std::optional<std::string> locate;
    std::vector<std::string> tiers;
    std::optional<std::string> source_kind;
    bool reference_only = false, lawyer_verified = false;
    std::optional<std::string> card_source_path;
    bool source_changed = false;
    std::vector<KbEntryRef> folded_originals;
    bool low_relevance = false;
    std::optional<std::uint64_t> issue_count, law_ref_count, unverified_law_count;
    std::optional<std::string> issues_status;
    std::vector<std::string> issue_topics;
    KbEntryActions actions;
    core::Json to_json() const;
};
// The facts' fields of an item, before its card facts.
KbListItem kb_list_item_of(std::string relative_path, std::string title, const KbEntryFacts& facts);
// Card fields replaced by the card's; its source name only fills a gap.
void apply_kb_card_facts(KbListItem& item, const KbHitMeta& card);
// A card that records its source's hash: the source is gone or changed.
bool kb_card_source_changed(const std::filesystem::path& root, const KbHitMeta& card);

struct KbEntryHeader {
    std::optional<std::string> title, material_kind, source_label, card_source_path;
    bool lawyer_verified = false, reference_only = false, is_case = false;
    std::optional<std::string> kb_level, wiki_status, source_name, author, publish_time, created_at, question, stance,
        region, time_point;
    std::string zone, kind;
    bool verified = false, non_current = false;
    std::optional<std::string> validity_label;
    std::vector<std::string> legal_issues, issue_topics;
    std::vector<HeaderLawRef> law_refs, law_refs_unverified;
    std::optional<std::string> issues_status;
    core::Json to_json() const;
};
KbEntryHeader kb_entry_header_of(const KbFrontMatter& fm, const KbEntryFacts& facts, const KbIssueSummary& issues,
                                 const KbHitMeta& card);

}  // namespace qm::local_kb
