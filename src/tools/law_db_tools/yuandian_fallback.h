// The fallback of the law-database tools for an article the library lacks:
// the local knowledge base first, then the legal-data service (元典) through
// a port, as the whole regulation where it can, else the one article. Paid
// calls are bounded per agent turn by a ledger shared by every tool built
// for that turn: 3 laws, 10 articles a law, nothing twice. It never fails:
// every outcome is one entry for the tool result's "yuandian" key.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::law_db_tools {

using core::Json;

// ---------------------------------------------------------------- the local knowledge base

enum class LocalSourceKind { law_full_text, yuandian_cache, source_card, captured_text };
struct LocalArticleHit {
    std::string content;
    std::string local_path;
    std::string law_name;
    std::optional<std::string> validity;
    LocalSourceKind kind = LocalSourceKind::law_full_text;
};
struct LocalFinderUnavailable {};
struct LocalArticleNotFound {};
struct LocalArticleAmbiguous {
    std::size_t texts = 0;
};
using LocalArticleLookup = std::variant<LocalFinderUnavailable, LocalArticleNotFound, LocalArticleAmbiguous, LocalArticleHit>;
// The knowledge base's copies of one article, given the law names to try
// and the article label.
using LocalArticleFinder =
    std::function<LocalArticleLookup(const std::vector<std::string>& law_names, std::string_view article_label)>;

// ---------------------------------------------------------------- the service port

struct CachedState {
    bool cached = false;
    std::optional<std::string> date;  // "YYYY-MM-DD"
};
struct PortAnswer {
    std::string text;
    std::uint32_t credits = 0;
    bool from_cache = false;
};
class YuandianFallbackPort {
public:
    virtual ~YuandianFallbackPort() = default;
    virtual CachedState cached_article_date(const Json& args, const host_tools::ToolCallContext& context) = 0;
    virtual std::expected<PortAnswer, std::string> fetch_article(const Json& args,
                                                                 const host_tools::ToolCallContext& context) = 0;
    virtual CachedState cached_whole_law_date(std::string_view turn_key, const host_tools::ToolCallContext& context) = 0;
    virtual bool supports_whole_law(const host_tools::ToolCallContext& context) = 0;
    virtual std::expected<PortAnswer, std::string> fetch_whole_law(std::string_view turn_key,
                                                                   const host_tools::ToolCallContext& context) = 0;
};

// ---------------------------------------------------------------- the handle

struct YuandianTurnState;
// Shared by the tools built for one turn; copies share the ledger.
class YuandianFallbackHandle {
public:
    YuandianFallbackHandle(std::shared_ptr<YuandianFallbackPort> port = nullptr, LocalArticleFinder finder = nullptr);
    YuandianTurnState& state() const { return *state_; }
    // The same port and finder with an empty ledger: the tools of each turn
    // are built with one.
    YuandianFallbackHandle for_new_turn() const;

private:
    std::shared_ptr<YuandianTurnState> state_;
};

// "today" at UTC+8, for the dates of fresh answers; tests pass their own.
using TodayText = std::function<std::string()>;
void set_fallback_today_for_testing(TodayText today);

struct FallbackOutcome {
    Json entry;
    std::uint32_t credits = 0;
};

std::string fallback_law_key(std::string_view law_name);
std::optional<std::string> canonical_article_label(std::string_view article);

FallbackOutcome yuandian_article_fallback(const YuandianFallbackHandle& handle, const host_tools::ToolCallContext& context,
                                          std::string_view law_name, std::string_view article, bool strict_name);
// Writes "yuandian" (and "yuandianFallback") into the result; the credits.
std::uint32_t yuandian_articles_fallback(Json& result, const YuandianFallbackHandle& handle,
                                         const host_tools::ToolCallContext& context, std::string_view law_name,
                                         const std::vector<std::string>& articles,
                                         const std::optional<std::string>& as_of_date, bool strict_name);
bool is_needs_confirmation(const Json& entry);
bool is_fetched_entry(const Json& entry);

inline constexpr std::string_view kAsOfSkipReason =
    "按日期取版本的请求不自动转元典；需要请用 get_law_article 并写明 refer_date。";

}  // namespace qm::law_db_tools
