// The law tools a run in a standalone workspace gets, chosen by the law
// source setting and a quick probe of that source: the four law-database
// tools and the search by meaning. No source stays open for the run: the
// probe releases what it opens, and every call opens the tool's own copy of
// the choice anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/base/paths.h"
#include "law/citation_receipts/citation_receipts.h"
#include "models/host_tools/host_tools.h"
#include "law/law_db/connection.h"
#include "tools/law_db_tools/law_db_tools.h"
#include "tools/law_db_tools/yuandian_fallback.h"
#include "law/law_source/config.h"
#include "law/law_source/source.h"

namespace qm::law_db_tools {

// The library facts of the chosen source for the tool descriptions, or none:
// none at once when not configured, off or with an unusable address; a NAS
// address answered from its stored facts, none while it cools down, else
// one short handshake.
std::optional<law_db::LawDbInfo> probe_law_source_for_tools(const law_source::LawSourceChoice& choice);

// Opens `choice` for one call, its failure worded for the agent.
LawSourceOpener law_source_opener(law_source::LawSourceChoice choice);

// The knowledge base's copy of an article, looked up in a law index of the
// folder that this finder builds once; none without a folder.
LocalArticleFinder kb_article_finder(const std::optional<std::filesystem::path>& kb_root);

// The four law-database tools for the choice, or none: a local file that
// cannot be opened or checked hides them; a NAS service keeps them, with the
// fixed note alone when it was never reached.
host_tools::ToolSet register_law_db_tools(const law_source::LawSourceChoice& choice,
                                          std::shared_ptr<citation_receipts::CitationReceiptRegistry> receipts,
                                          const std::optional<std::filesystem::path>& kb_root,
                                          std::shared_ptr<YuandianFallbackPort> fallback = nullptr);

// The NAS form of `law_semantic_search` for a NAS choice; the local form
// on the local file when the local semantic service at `semantic_addr` is
// ready (its port); otherwise none.
std::unique_ptr<host_tools::HostTool> register_law_semantic_tool(const law_source::LawSourceChoice& choice,
                                                                 const std::optional<std::string>& semantic_addr,
                                                                 const std::optional<std::filesystem::path>& kb_root);

// A candidate of a search by meaning: the article it names and its similarity.
struct SemanticHitInput {
    law_db::LawArticleIdentityInput identity;
    double score = 0;
};
struct SemanticHitReadBack {
    // The articles found, in hit order, each with its score to 4 places.
    std::vector<std::pair<double, law_db::SearchHit>> resolved;
    // The hits without an article, unchanged.
    std::vector<SemanticHitInput> unresolved;
};
// Each distinct identity asked once, in order; an identity the source
// refuses as input counts as not found; any other failure ends the read-back.
std::expected<SemanticHitReadBack, law_db::LawDbError> read_back_semantic_hits(
    law_source::LawSource& source, const std::vector<SemanticHitInput>& hits);
// score × 10000 rounded half away from zero, over 10000.
double round_semantic_score(double score);

// The NAS form of `law_semantic_search` over the source `open` gives.
std::unique_ptr<host_tools::HostTool> nas_law_semantic_tool(LawSourceOpener open,
                                                            const std::optional<std::filesystem::path>& kb_root);

// The law tools of one standalone run, in their order, with one new citation
// registry for the run: the choice read from `paths` (unreadable counts as
// not configured), then the law-database tools and the semantic tool.
// `fallback`: the legal-data port of a run without a case, null without one.
host_tools::ToolSet assemble_workbench_law_tools(const base::V5Paths& paths,
                                                 const std::optional<std::filesystem::path>& kb_root,
                                                 const std::optional<std::string>& semantic_addr,
                                                 std::shared_ptr<YuandianFallbackPort> fallback = nullptr);

}  // namespace qm::law_db_tools
