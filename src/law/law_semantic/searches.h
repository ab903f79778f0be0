// Searches by meaning through the local semantic service: the checks on a
// query before it is sent, the limit, law and knowledge-base searches, the
// knowledge-base quick search over several terms with its short texts, and
// whether a workbench run gets the semantic law search tool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_semantic/client.h"

namespace qm::law_semantic {

inline constexpr std::size_t kSemanticQueryMaxChars = 300;
inline constexpr unsigned kSemanticMaxResults = 50;

// The trimmed query, or "query 不能为空", "query 过长（最多 300 字）", "query 含非法字符".
std::expected<std::string, std::string> validate_semantic_query(std::string_view query);
// 0 becomes 1, anything above 50 becomes 50.
unsigned clamp_semantic_limit(std::uint64_t limit);

// GET /search (or /kb/search) with q and k within 3 s; every failure,
// refusals included, is logged under "检索" (or "知识库检索").
std::expected<LawSemanticAnswer, LawSemanticError> search_semantic_laws(std::uint16_t port, std::string_view query,
                                                                        std::uint64_t limit);
std::expected<std::vector<KbSemanticHit>, LawSemanticError> search_semantic_kb(std::uint16_t port,
                                                                               std::string_view query,
                                                                               std::uint64_t limit);

// The short text the knowledge-base quick search shows for a failure.
std::string kb_search_error_text(const LawSemanticError& error);

struct KbTermsResult {
    std::vector<std::vector<KbSemanticHit>> lists;  // one per term, in order; empty with a text
    std::optional<std::string> text;
};
// One health request, the service's knowledge-base checks against
// `expected_root_hash`, then every term searched at once.
KbTermsResult search_kb_semantic_terms(std::uint16_t port, const std::string& expected_root_hash,
                                       const std::vector<std::string>& terms, std::uint64_t limit);

// Whether a workbench run on the local law file gets `law_semantic_search`:
// the port it binds to, or none (no address, a refused one, which is
// logged, or a service the cached gate finds unready).
std::optional<std::uint16_t> semantic_tool_port(const std::optional<std::string>& law_semantic_addr);

}  // namespace qm::law_semantic
