/*
 * Gives ledger enums their text form and sorts research tool calls by provider, route and source
 * of the body text. Most text lookups use the enum's numeric value as an array index, so each
 * array must follow the order of its enum. Calls are classified by tool name first and by source
 * kind only when the name does not settle it. Nothing here keeps state, and the returned views
 * point to string literals, so callers may hold them freely.
 */
#include "tools/legal_research/ledger_model.h"

#include <array>
#include <utility>

namespace qm::legal_research {

// Tests for Host only, so any other value reads as "lawyer".
std::string_view ledger_text(LedgerOrigin v) { return v == LedgerOrigin::Host ? "host" : "lawyer"; }

// As in the overloads below, the index is not range-checked. A new enumerator needs its text at
// the same position, or the lookup reads past the end or returns a neighbour's text.
std::string_view ledger_text(LawVia v) {
    static constexpr std::array<std::string_view, 4> t{"local", "nas", "cache", "external"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view ledger_text(BodySource v) {
    static constexpr std::array<std::string_view, 6> t{"law_db",          "local_kb", "yuandian_cache",
                                                       "yuandian_online", "unknown",  "none"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view ledger_text(RetrievalLevel v) {
    static constexpr std::array<std::string_view, 3> t{"full_text", "search_hit", "mentioned_only"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view ledger_text(SourceRole v) {
    static constexpr std::array<std::string_view, 3> t{"full_text", "search_hit", "verify_hit"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view ledger_text(ValidityStatus v) {
    static constexpr std::array<std::string_view, 5> t{"effective", "pending", "repealed", "non_current", "unknown"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view ledger_text(CrossCheckState v) {
    static constexpr std::array<std::string_view, 3> t{"consistent", "conflict", "single_source"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view ledger_text(ProviderKind v) {
    static constexpr std::array<std::string_view, 3> t{"law_db", "local_kb", "yuandian"};
    return t[static_cast<std::size_t>(v)];
}
std::string_view ledger_text(DraftMarkMode v) {
    static constexpr std::array<std::string_view, 3> t{"adopted", "unconfirmed", "none"};
    return t[static_cast<std::size_t>(v)];
}

// A missing or empty value counts as local. The match is exact, so "NAS" in capitals becomes Other
// and not Nas.
CallLawSource read_call_law_source(const std::optional<std::string>& law_source) {
    if (!law_source || law_source->empty() || *law_source == "local") return CallLawSource::Local;
    if (*law_source == "nas") return CallLawSource::Nas;
    return CallLawSource::Other;
}

namespace {

// The law-database tools in the order their labels are listed.
constexpr std::array<std::pair<std::string_view, std::pair<std::string_view, std::string_view>>, 5> kLawDbTools{{
    {"law_db_search", {"检索本机法条库", "检索 NAS 法条库"}},
    {"law_semantic_search", {"按意思检索本机法条库", "按意思检索 NAS 法条库"}},
    {"law_db_get_article", {"读取本机法条库条文", "读取 NAS 法条库条文"}},
    {"law_db_get_articles", {"批量读取本机法条库条文", "批量读取 NAS 法条库条文"}},
    {"law_db_verify", {"核验本机法条库引文", "核验 NAS 法条库引文"}},
}};

// The size is written by hand. Too small a number does not compile, but too large a one leaves
// empty pairs at the end, and an empty tool name would then match one and get an empty label.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kOtherTools{{
    {"search_laws", "检索法律法规"},
    {"search_regulations", "检索规范性文件"},
    {"get_law_article", "读取法律条文"},
    {"get_regulation_detail", "读取规范性文件"},
    {"law_vector_search", "语义检索法律法规"},
    {"search_cases_normal", "检索裁判案例"},
    {"search_cases_authority", "检索权威案例"},
    {"case_vector_search", "语义检索裁判案例"},
    {"get_case_detail", "读取案例详情"},
    {"verify_legal_citations", "核验法律引用"},
    {"search_local_kb", "检索本地知识库"},
    {"read_kb_file", "读取知识库材料"},
}};

}  // namespace

bool is_law_db_tool(std::string_view tool) {
    for (const auto& [name, labels] : kLawDbTools)
        if (name == tool) return true;
    return false;
}

// The tool name wins over source_kind: law_db_search with source kind "cache" is still LawDb with
// a LawDb body. For these tools only CallLawSource::Nas gives the NAS route; Other is treated as
// local.
ProviderClass classify_research_call(std::string_view tool, const std::optional<std::string>& source_kind,
                                     CallLawSource law_source) {
    if (is_law_db_tool(tool))
        return {ProviderKind::LawDb, law_source == CallLawSource::Nas ? LawVia::Nas : LawVia::Local, BodySource::LawDb};
    if (tool == "search_local_kb" || tool == "read_kb_file")
        return {ProviderKind::LocalKb, LawVia::Local, BodySource::LocalKb};
    // Without a source kind the call still counts as Yuandian, but the route stays unset and the
    // body source is Unknown. This test also guards the dereferences that follow.
    if (!source_kind) return {ProviderKind::Yuandian, std::nullopt, BodySource::Unknown};
    if (*source_kind == "cache") return {ProviderKind::Yuandian, LawVia::Cache, BodySource::YuandianCache};
    if (*source_kind == "external") return {ProviderKind::Yuandian, LawVia::External, BodySource::YuandianOnline};
    if (*source_kind == "local_file") return {ProviderKind::LocalKb, LawVia::Local, BodySource::LocalKb};
    return {ProviderKind::Yuandian, std::nullopt, BodySource::Unknown};
}

// Law-database tools carry two labels, the local one first and the NAS one second, and Other gets
// the local one. The remaining tools have a single label whatever law_source says. An unlisted
// name gives nullopt, so the caller has to supply its own text.
std::optional<std::string_view> research_tool_label(std::string_view tool, CallLawSource law_source) {
    for (const auto& [name, labels] : kLawDbTools)
        if (name == tool) return law_source == CallLawSource::Nas ? labels.second : labels.first;
    for (const auto& [name, label] : kOtherTools)
        if (name == tool) return label;
    return std::nullopt;
}

// A missing kind and one not listed here, such as "external", share the final label, so the result
// is never empty.
std::string_view research_source_label(const std::optional<std::string>& source_kind) {
    if (source_kind) {
        if (*source_kind == "local_file") return "本机知识库（法规全文）";
        if (*source_kind == "local_card") return "本机知识库（来源卡）";
        if (*source_kind == "local_collected") return "本机知识库（收录原文）";
        if (*source_kind == "cache") return "元典（本机缓存）";
    }
    return "元典";
}

// The check for a value comes first, so a missing kind gives false and is never dereferenced. The
// three kinds are the ones that research_source_label names as local knowledge base sources; keep
// the two lists in step.
bool is_local_kb_source_kind(const std::optional<std::string>& source_kind) {
    return source_kind && (*source_kind == "local_file" || *source_kind == "local_card" ||
                           *source_kind == "local_collected");
}

std::string_view law_library_name(bool nas) { return nas ? "NAS 法条库" : "本机法条库"; }

}  // namespace qm::legal_research
