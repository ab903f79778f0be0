// The law reader over an open law database: questions about laws and
// article identities, a law's versions and the reader list of one version,
// the outline and pages built from it, the search within one law, the
// validity flags of a page and the interpretations that mention an article.
//
// The answers for the front end are built over `LawReaderSource`, the few
// questions the reader asks; `LocalLawReader` asks them of an open file, the
// law source asks them of a law service the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/connection.h"
#include "law/law_db/records.h"

namespace qm::law_db {

// One article label's stored versions, or why the label was refused.
using ArticleIdentitiesAnswer = std::expected<std::vector<ArticleIdentity>, LawDbError>;

class LawReaderSource;

// ---------------------------------------------------------------- laws and identities

std::expected<bool, LawDbError> law_exists(LawDb& db, std::string_view law_name);
std::expected<std::vector<LawNameCandidate>, LawDbError> law_name_candidates(LawDb& db, std::string_view law_name);
// The distinct stored versions of one article, best status first.
std::expected<std::vector<ArticleIdentity>, LawDbError> article_identities(LawDb& db, std::string_view law_name,
                                                                           std::int64_t number, std::string_view suffix);
// The name the reader opens: the trimmed name when the law exists, else the
// first candidate, else "库内没有找到《{name}》这部法规。".
std::expected<std::string, std::string> resolve_reader_law_name(LawReaderSource& source, std::string_view law_name);
std::expected<std::string, std::string> resolve_reader_law_name(LawDb& db, std::string_view law_name);

// ---------------------------------------------------------------- versions and the reader list

std::expected<std::vector<LawVersionEntry>, LawDbError> list_law_versions(LawDb& db, std::string_view law_name);
// With a date, the articles of that effective date; without, the current ones.
std::expected<std::vector<LawArticleIndexEntry>, LawDbError> list_version_articles(
    LawDb& db, std::string_view law_name, const std::optional<std::string>& effective_date);
std::expected<std::vector<ArticleContent>, LawDbError> fetch_article_contents(LawDb& db,
                                                                              const std::vector<std::int64_t>& row_ids);
// The law source's reader list: the name checked, run as a guarded read.
std::expected<std::vector<LawArticleIndexEntry>, LawDbError> law_source_law_version_index(
    LawDb& db, std::string_view law_name, const std::optional<std::string>& effective_date);

struct LawOutlineFocus {
    std::string article_number;
    std::string article_suffix;
};
struct LawOutlineNode {
    OptText chapter;
    OptText section;
    std::size_t start_index = 0;
    std::size_t count = 0;
    std::string first_label;
};

std::optional<LawVersionEntry> choose_outline_version(const std::vector<LawVersionEntry>& versions,
                                                      const std::optional<std::string>& effective_date);
std::vector<LawOutlineNode> build_outline_nodes(const std::vector<LawArticleIndexEntry>& list);
std::optional<std::size_t> find_focus_index(const std::vector<LawArticleIndexEntry>& list, const LawOutlineFocus& focus);

// ---------------------------------------------------------------- what the reader asks

struct WithinResult {
    std::vector<LawWithinHit> hits;
    bool truncated = false;
};
struct MentionOutcome {
    std::vector<SearchHit> hits;
    bool truncated = false;
};

// The reader's questions, each named as the law service's operation.
class LawReaderSource {
public:
    virtual ~LawReaderSource() = default;
    virtual std::expected<bool, LawDbError> law_exists(std::string_view law_name) = 0;
    virtual std::expected<std::vector<LawNameCandidate>, LawDbError> law_name_candidates(std::string_view raw) = 0;
    virtual std::expected<std::vector<LawVersionEntry>, LawDbError> law_version_list(std::string_view law_name) = 0;
    virtual std::expected<std::vector<LawArticleIndexEntry>, LawDbError> law_version_index(
        std::string_view law_name, const std::optional<std::string>& effective_date) = 0;
    virtual std::expected<std::vector<ArticleContent>, LawDbError> article_contents(
        const std::vector<std::int64_t>& row_ids) = 0;
    // The stored versions of each article label of one law, in order, each
    // label's answer on its own: a label that does not parse is refused
    // ("条号无法解析（例：第八十二条）"), not read as an article without versions.
    virtual std::expected<std::vector<ArticleIdentitiesAnswer>, LawDbError> article_identities(
        std::string_view law_name, const std::vector<std::string>& labels) = 0;
    virtual std::expected<WithinResult, LawDbError> search_within_version(
        std::string_view law_name, const std::optional<std::string>& effective_date, std::string_view query,
        std::uint64_t limit) = 0;
    virtual std::expected<MentionOutcome, LawDbError> articles_mentioning(const std::vector<std::string>& terms,
                                                                          std::string_view law_type_label,
                                                                          std::string_view exclude_law_name,
                                                                          std::uint64_t limit) = 0;
    // Whether the answers come from the NAS law service (its failures are
    // flagged differently from the local file's).
    virtual bool is_nas() const { return false; }
};

// The questions asked of an open file, each one a guarded read.
class LocalLawReader final : public LawReaderSource {
public:
    explicit LocalLawReader(LawDb& db) : db_(db) {}
    std::expected<bool, LawDbError> law_exists(std::string_view law_name) override;
    std::expected<std::vector<LawNameCandidate>, LawDbError> law_name_candidates(std::string_view raw) override;
    std::expected<std::vector<LawVersionEntry>, LawDbError> law_version_list(std::string_view law_name) override;
    std::expected<std::vector<LawArticleIndexEntry>, LawDbError> law_version_index(
        std::string_view law_name, const std::optional<std::string>& effective_date) override;
    std::expected<std::vector<ArticleContent>, LawDbError> article_contents(
        const std::vector<std::int64_t>& row_ids) override;
    std::expected<std::vector<ArticleIdentitiesAnswer>, LawDbError> article_identities(
        std::string_view law_name, const std::vector<std::string>& labels) override;
    std::expected<WithinResult, LawDbError> search_within_version(std::string_view law_name,
                                                                  const std::optional<std::string>& effective_date,
                                                                  std::string_view query,
                                                                  std::uint64_t limit) override;
    std::expected<MentionOutcome, LawDbError> articles_mentioning(const std::vector<std::string>& terms,
                                                                  std::string_view law_type_label,
                                                                  std::string_view exclude_law_name,
                                                                  std::uint64_t limit) override;

private:
    LawDb& db_;
};

// ---------------------------------------------------------------- reader answers (JSON for the front end)

std::expected<core::Json, std::string> law_outline(LawReaderSource& source, std::string_view law_name,
                                                   const std::optional<std::string>& effective_date,
                                                   const std::optional<LawOutlineFocus>& focus);
std::expected<core::Json, std::string> law_article_page(LawReaderSource& source, std::string_view law_name,
                                                        const std::optional<std::string>& effective_date,
                                                        std::uint64_t start, std::optional<std::uint64_t> limit);
std::expected<core::Json, std::string> law_outline(LawDb& db, std::string_view law_name,
                                                   const std::optional<std::string>& effective_date,
                                                   const std::optional<LawOutlineFocus>& focus);
std::expected<core::Json, std::string> law_article_page(LawDb& db, std::string_view law_name,
                                                        const std::optional<std::string>& effective_date,
                                                        std::uint64_t start, std::optional<std::uint64_t> limit);

// ---------------------------------------------------------------- validity flags

struct ArticleFlagInput {
    std::string label;  // article number followed by suffix
    std::string status;
    OptText effective_date;
};
// "current", "amended", "pending", "repealed" or "unverified", one per
// article in order; never fails. A failed lookup: a service's coded error
// gives "unverified"; on the NAS an invalid input gives the status flag and
// any other failure "unverified" with a "（NAS）" log line per article; on
// the local file the status flag with a log line per article.
std::vector<std::string> fetch_article_flags(LawReaderSource& source, std::string_view law_name,
                                             const std::vector<ArticleFlagInput>& articles);
std::vector<std::string> fetch_article_flags(LawDb& db, std::string_view law_name,
                                             const std::vector<ArticleFlagInput>& articles);

// ---------------------------------------------------------------- search within a law

std::expected<WithinResult, LawDbError> search_within_law(LawDb& db, std::string_view law_name, std::string_view query,
                                                          const std::optional<std::string>& effective_date,
                                                          std::uint64_t limit);
std::expected<core::Json, std::string> law_within_search(LawReaderSource& source, std::string_view law_name,
                                                         const std::optional<std::string>& effective_date,
                                                         std::string_view query, std::optional<std::uint64_t> limit);
std::expected<core::Json, std::string> law_within_search(LawDb& db, std::string_view law_name,
                                                         const std::optional<std::string>& effective_date,
                                                         std::string_view query, std::optional<std::uint64_t> limit);

// ---------------------------------------------------------------- mentions

std::vector<std::string> mention_patterns(std::string_view law_name, std::string_view label);
std::expected<MentionOutcome, LawDbError> find_articles_mentioning(LawDb& db, const std::vector<std::string>& terms,
                                                                   std::string_view law_type_label,
                                                                   std::string_view exclude_law_name,
                                                                   std::uint64_t limit, ScanSlotHolder& holder);
struct LawArticleIdentityInput {
    std::string law_name;
    std::string article_number;
    std::string article_suffix;
    OptText effective_date;
};
std::expected<core::Json, std::string> law_mentions(LawReaderSource& source, const LawArticleIdentityInput& identity,
                                                    std::optional<std::uint64_t> limit);
std::expected<core::Json, std::string> law_mentions(LawDb& db, const LawArticleIdentityInput& identity,
                                                    std::optional<std::uint64_t> limit);

}  // namespace qm::law_db
