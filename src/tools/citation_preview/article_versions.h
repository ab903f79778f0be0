// A cited law article as the lawyer's own knowledge base holds it: the walk
// that gathers the local versions of cited articles (whole-law notes and
// the legal-data service's cached single articles), the choice of the
// version that applied at a judgment date or in a named version year, and
// the preview record both the cited-article dialog and the cited-law fetch
// start from. Local only: no network, no credits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/citation_law_identity/law_identity.h"
#include "foundation/core/json.h"
#include "law/local_kb/article_text.h"

namespace qm::citation_preview {

using citation_law_identity::LawArticleIdentity;
using local_kb::CivilDate;

inline constexpr std::string_view kBadJudgmentDate = "判决日期格式不正确";
inline constexpr std::string_view kUnknownArticle = "法条身份无法识别";
inline constexpr std::string_view kOutsideKb = "引用原文路径超出知识库边界";

// One local text of a cited article.
struct LocalArticleVersion {
    std::string body;
    std::optional<std::string> version_key;  // 2018修正 for 《公司法（2018年修正）》
    std::optional<CivilDate> effective_date;
    bool historical = false;
};

enum class CitedArticleStatus { applicable, later_than_judgment, unknown_version, version_mismatch, not_found };
std::string_view cited_article_status_text(CitedArticleStatus status);

struct CitedLawArticlePreview {
    std::string title;
    std::string body;
    CitedArticleStatus status = CitedArticleStatus::not_found;
    bool non_current = false;
    std::optional<CivilDate> effective_date;
    std::optional<int> version_year;
    std::optional<std::string> version_label;
    std::vector<int> local_version_years;
    core::Json to_json() const;
};

// "YYYY-MM-DD" after trimming; none when absent; "判决日期格式不正确".
std::expected<std::optional<CivilDate>, std::string> parse_judgment_date(const std::optional<std::string>& text);
std::string format_civil_date(const CivilDate& date);
// The knowledge base to search: the configured root when it is an existing
// folder (and, in Dev, not the Stable default); none otherwise.
std::optional<std::filesystem::path> configured_citation_kb_root();

// "{law title} 第{Chinese numeral}条".
std::string cited_article_title(const LawArticleIdentity& identity);

// For each citation, in order, its local versions (walk order, whole-law
// notes first; cached single articles only where no dated version exists);
// "引用原文路径超出知识库边界" when a note lies outside the knowledge base.
std::expected<std::vector<std::vector<LocalArticleVersion>>, std::string> find_local_article_versions(
    const std::filesystem::path& root, const std::vector<LawArticleIdentity>& citations);

// The version decision over gathered versions.
CitedLawArticlePreview choose_cited_article_version(const LawArticleIdentity& identity,
                                                    const std::optional<CivilDate>& judgment,
                                                    std::optional<int> version_year, bool former,
                                                    const std::vector<LocalArticleVersion>& versions);
std::vector<int> local_version_years(const std::vector<LocalArticleVersion>& versions);
// One version when every body is the same text; none otherwise.
std::optional<LocalArticleVersion> merge_same_text_versions(const std::vector<LocalArticleVersion>& versions);

// The blocking body of the dialog's preview and of the fetch's local step.
std::expected<CitedLawArticlePreview, std::string> preview_cited_law_article(
    const std::optional<std::filesystem::path>& kb_root, std::string_view law_name, std::uint32_t article_number,
    const std::optional<std::string>& refer_date, std::optional<int> version_year, bool former);
// Several citations against one judgment date, in one walk.
std::expected<std::vector<CitedLawArticlePreview>, std::string> preview_cited_law_articles(
    const std::optional<std::filesystem::path>& kb_root, const std::vector<LawArticleIdentity>& citations,
    const std::optional<std::string>& refer_date);

}  // namespace qm::citation_preview
