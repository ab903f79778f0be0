// One article of a law found in the knowledge base by law name and article
// number, before anyone pays for it elsewhere: a whole regulation note, a
// cached legal-data answer, a wiki page or a raw note, each with its rank
// and stated validity; several different texts for one article are refused
// rather than guessed between. Also the text rules of a note that others
// reuse: where its header ends, which titles it carries, where an article
// starts and ends in Markdown, and which lines are structural headings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::local_kb {

// ---------------------------------------------------------------- text rules

struct ArticleTarget {
    std::uint32_t number = 0;
    std::string suffix;  // "" or 之…

    bool operator==(const ArticleTarget&) const = default;
};
// 第五百八十五条, 585, 第十条之1 (read as 之一); none when unreadable.
std::optional<ArticleTarget> parse_article_target(std::string_view text);
// 之1 → 之一; other 之… unchanged; anything else "".
std::string normalize_article_suffix(std::string_view text);

// A chapter, section or part heading (with a short title), 总则/分则/附则,
// or a short 一、… section title without sentence punctuation.
bool is_structure_heading_line(std::string_view line);
// A whole line 第…编/分编/章/节, with its title when one follows a blank.
std::optional<std::optional<std::string>> match_structure_heading(std::string_view line);
// A whole line 一、…: its title, possibly empty.
std::optional<std::string> match_ordinal_section(std::string_view line);

// The header between a leading "---" line and the next "---" line, and the
// rest; without both lines the header is empty. A leading BOM is dropped.
std::pair<std::string, std::string> split_front_matter_and_body(std::string_view text);
// "key: value" at a line start, quotes and blanks taken off; empty values skipped.
std::optional<std::string> front_matter_value(std::string_view header, std::string_view key);
// title, name, law_name of the header; else the first "# " heading in the
// first 40 body lines; only without both, the file name without its ending
// and its [元典法规]-like prefix.
std::vector<std::string> kb_entry_law_titles(std::string_view header, std::string_view body,
                                             std::string_view file_name);
// Same law name (also with bracketed notes removed); differing years never match.
bool kb_law_name_matches(std::string_view candidate, const std::vector<std::string>& law_names);
// "民法典第五百八十五条" → 民法典, 第五百八十五条.
std::optional<std::pair<std::string, std::string>> split_single_article_title(std::string_view title);
// 0 whole regulation, 1 cached legal-data answer, 2 wiki page, 3 any other note.
std::uint8_t kb_source_rank(std::string_view relative_path, std::string_view header);
// 现行有效, 有效, or the stated validity's first 40 characters; none when unstated.
std::optional<std::string> kb_entry_validity_label(std::string_view text);
bool same_text_ignoring_whitespace(std::string_view a, std::string_view b);
// The one text of the article in a Markdown body; none when absent or when
// the body holds different texts for it.
std::optional<std::string> extract_article_text(std::string_view body, std::string_view reference);

// ---------------------------------------------------------------- lookup

struct KbLawIndexEntry {
    std::string relative_path;  // "/" separators
    std::vector<std::string> titles;
};
struct KbLawIndex {
    std::filesystem::path root;
    std::vector<KbLawIndexEntry> entries;
    // The root could not be opened (the index is then empty).
    bool root_missing = false;
};
// Every .md or .txt note of at most 5 MiB (not SEARCH-…, not in the folders
// never read, no links followed) with its titles; a folder that cannot be
// listed is skipped, a root that cannot be opened gives an empty index
// flagged `root_missing`.
KbLawIndex build_kb_law_index(const std::filesystem::path& root);

struct KbLawArticleHit {
    std::string article_text;  // at most 8,000 characters
    std::string relative_path;
    std::string law_name;
    std::optional<std::string> validity;
    std::uint8_t source_rank = 3;
};
struct KbLawFound {
    KbLawArticleHit hit;
};
struct KbLawAmbiguous {
    std::size_t distinct_texts = 0;
};
struct KbLawNotFound {};
using KbLawLookup = std::variant<KbLawFound, KbLawAmbiguous, KbLawNotFound>;

KbLawLookup find_kb_law_article(const KbLawIndex& index, const std::vector<std::string>& law_names,
                                std::string_view reference);
// The same, leaving out wiki pages and single-article cache files.
KbLawLookup find_kb_law_article_full_text(const KbLawIndex& index, const std::vector<std::string>& law_names,
                                          std::string_view reference);
// Whether some note's title names one of the laws.
bool kb_law_index_holds_law(const KbLawIndex& index, const std::vector<std::string>& law_names);

// ---------------------------------------------------------------- shared index

// A knowledge-base folder with its law index, built once on first use and
// then shared by every lookup through this handle (notes added later are
// seen by a new handle).
class KbHandle {
public:
    explicit KbHandle(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
    const std::optional<std::filesystem::path>& root() const { return root_; }
    // None when there is no folder or the build failed.
    std::shared_ptr<const KbLawIndex> law_index();

private:
    std::optional<std::filesystem::path> root_;
    std::mutex permit_;
    bool initialised_ = false;
    std::shared_ptr<const KbLawIndex> index_;
};
// The process's handle for a folder (one per folder).
std::shared_ptr<KbHandle> shared_kb_handle(const std::filesystem::path& root);
std::shared_ptr<const KbLawIndex> shared_kb_law_index(KbHandle& handle);

// The kind of a knowledge-base text: 法规全文, 元典缓存, 来源卡, 收录原文.
enum class KbTextKind : std::uint8_t { FullText = 0, YuandianCache = 1, SourceCard = 2, CollectedText = 3 };
// "本机知识库（法规全文）" and the like.
std::string kb_text_kind_label(KbTextKind kind);

struct KbArticleRecord {
    std::string law_name;
    std::string content;
    std::string relative_path;
    KbTextKind kind = KbTextKind::CollectedText;
    std::optional<std::string> validity;
};
struct KbArticleSeveral {
    std::size_t count = 0;
};
struct KbArticleMissing {};
struct KbArticleUnavailable {};
using KbArticleAnswer = std::variant<KbArticleRecord, KbArticleSeveral, KbArticleMissing, KbArticleUnavailable>;

// The article under one of the names in the handle's index; unavailable
// when there is no index.
KbArticleAnswer find_article_in_kb_laws(const std::vector<std::string>& law_names, std::string_view article_label,
                                        KbHandle& handle);

}  // namespace qm::local_kb
