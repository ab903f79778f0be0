// The four law-database tools with their calls: one article, several
// articles of one law, keyword search with the jargon glossary, and the
// check of cited articles. Each call opens the configured law source once,
// checks the law name against the library, and on a miss hands the article
// to the turn's legal-data fallback.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "tools/law_tools/law_tools.h"
#include "law/citation_receipts/citation_receipts.h"
#include "models/host_tools/host_tools.h"
#include "law/law_db/records.h"
#include "tools/law_db_tools/law_db_frame.h"
#include "tools/law_db_tools/yuandian_fallback.h"
#include "tools/legal_research/glossary.h"
#include "law/law_source/name_forms.h"
#include "law/law_source/source.h"

namespace qm::law_db_tools {

using LawSourceOpener = std::function<host_tools::ToolResult<law_source::LawSource>()>;

// The source chosen in the settings, its failure worded for the agent.
host_tools::ToolResult<law_source::LawSource> open_law_source_for_tool_call();

struct LawDbToolEnv {
    law_tools::LawSourceKind kind = law_tools::LawSourceKind::local_file;
    std::optional<law_tools::LawDatabaseInfo> info;
    LawSourceOpener open = open_law_source_for_tool_call;
    // The knowledge base's folder, for the lawyer's glossary files.
    std::optional<std::filesystem::path> kb_root;
    // Loaded for each call when absent.
    std::shared_ptr<const law_source::LawAliasTable> alias_table;
    YuandianFallbackHandle fallback;
    std::shared_ptr<citation_receipts::CitationReceiptRegistry> receipts =
        std::make_shared<citation_receipts::CitationReceiptRegistry>();
};

// law_db_get_article, law_db_search, law_db_verify, law_db_get_articles,
// sharing one new fallback ledger (build them once per agent turn) and the
// run's citation registry.
host_tools::ToolSet build_law_db_tools(const LawDbToolEnv& env);

host_tools::ToolResult<host_tools::ToolOutput> law_db_get_article(const LawDbToolEnv& env, const core::Json& args,
                                                                  const host_tools::ToolCallContext& context);
host_tools::ToolResult<host_tools::ToolOutput> law_db_get_articles(const LawDbToolEnv& env, const core::Json& args,
                                                                   const host_tools::ToolCallContext& context);
host_tools::ToolResult<host_tools::ToolOutput> law_db_search(const LawDbToolEnv& env, const core::Json& args,
                                                             const host_tools::ToolCallContext& context);
host_tools::ToolResult<host_tools::ToolOutput> law_db_verify(const LawDbToolEnv& env, const core::Json& args,
                                                             const host_tools::ToolCallContext& context);

// The glossary's added phrasings of a query: at most `most`, each of 3
// characters or more and not yet searched, by entry.
std::vector<GlossaryExpansion> expand_query_with_glossary(const legal_research::JargonTable& table,
                                                          std::string_view query, std::size_t most);
// The query's hits and the added phrasings' hits as one list: hits found by
// two or more searches first, the query's own keeping the larger half of
// the places when it found enough.
std::vector<law_db::SearchHit> merge_search_hit_lists(const std::vector<law_db::SearchHit>& main,
                                                      const std::vector<std::vector<law_db::SearchHit>>& added,
                                                      std::size_t limit);

}  // namespace qm::law_db_tools
