// Fetching a cited article, in the version a judgment applied, from the
// legal-data service 元典 when the knowledge base cannot show it: the quote
// (what one fetch costs, what this month used), the local answer that needs
// no call, the guard against fetching one article twice at once, and the
// fetch itself — the article by judgment date, the version and text checks,
// the whole regulation written into the knowledge base, and the re-read
// that proves the machine now shows that version.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/citation_preview/article_versions.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"

namespace qm::citation_preview {

inline constexpr std::string_view kFetchInFlight = "正在取这条，请稍候";
inline constexpr std::string_view kNeedJudgmentDate = "需要判决日期才能取当时的版本";

struct CitedLawFetchQuote {
    std::uint32_t estimated_credits = 0;
    std::uint64_t used = 0;
    std::optional<std::uint32_t> limit;
    core::Json to_json() const;
};

enum class CitedLawFetchStatus { applicable, fetched, version_mismatch, not_found, local_unconfirmed };

struct CitedLawFetchOutcome {
    CitedLawFetchStatus status = CitedLawFetchStatus::not_found;
    std::string title, body;
    std::optional<std::string> version_label, implement_date, validity;
    bool non_current = false;
    std::uint32_t credits_used = 0;
    std::optional<std::string> message;
    core::Json to_json() const;
};

struct CitedLawLookup {
    std::string title;       // "{law title} 第{Chinese numeral}条"
    std::string query_name;  // the name sent as fgmc
};
// "法条身份无法识别" for an article the identity rules refuse.
std::expected<CitedLawLookup, std::string> cited_law_lookup(std::string_view law_name, std::uint32_t article);
// A valid date strictly before today; else "需要判决日期才能取当时的版本".
std::expected<CivilDate, std::string> require_past_judgment_date(const std::optional<std::string>& text,
                                                                 const CivilDate& today);
// Today in China Standard Time.
CivilDate today_in_china(const core::Clock& clock = core::system_clock_instance());

// The process-wide set of fetches in flight.
std::expected<void, std::string> begin_cited_law_fetch(const std::string& key);
void end_cited_law_fetch(const std::string& key);

// The answer the knowledge base already gives, without any call.
std::optional<CitedLawFetchOutcome> local_fetch_outcome(std::string_view title, const CitedLawArticlePreview& preview);
// One article read plus one whole-regulation read.
std::uint32_t cited_law_fetch_estimate();

struct RegulationDetail {
    std::optional<std::string> content, fgmc, fgid, ssrq, sxx, fbrq;
};
RegulationDetail read_regulation_detail(const core::Json& value);
std::optional<std::string> gate_removed_validity(const core::Json& result);
std::optional<int> leading_year(std::string_view text);
std::optional<int> first_four_digit_year(std::string_view text);
// The cited article of a fetched text, or the whole text when it has no
// article headings; none when cut or empty.
std::optional<std::string> fetched_article_excerpt(std::string_view text, std::uint32_t article);

// "元典暂时不可用（积分用完或多次没有回音），{}没有取回" or
// "本月元典积分已到上限，{}没有取回".
std::string legal_data_unavailable_message(bool exhausted, std::string_view what);

// Runs one legal-data tool (public name) under a step id.
using FetchToolCall = std::function<host_tools::ToolResult<host_tools::ToolOutput>(
    std::string_view tool, const core::Json& args, std::string_view step_id)>;

struct CitedLawFetchRequest {
    std::optional<int> version_year;
    std::string title, law_name, refer_date, fetch_id;
    std::uint32_t article = 0;
};
struct CitedLawFetchContext {
    FetchToolCall call;
    std::optional<std::filesystem::path> kb_root;
};

// The outcome of the steps, or the article step's own failure text.
std::expected<CitedLawFetchOutcome, std::string> fetch_cited_law(const CitedLawFetchRequest& request,
                                                                 const CitedLawFetchContext& context);

}  // namespace qm::citation_preview
