// The first, read-only step of a re-check: for one completed run, every
// cited source with whether it can be fetched again, why not, what a
// re-check would cost, and its local baseline (a cache entry of the
// knowledge base or a file the lawyer placed there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/connector_road/legal_data_family.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/layout.h"
#include "tools/web_recheck/receipts.h"
#include "tools/web_recheck/records.h"

namespace qm::web_recheck {

// What the tool execution that issued a receipt tells about where its text came from.
struct ExecutionEvidence {
    std::optional<std::string> retrieval_source, fgmc, ftnum, law, regulation_id;
    std::uint64_t credits_used = 0;
    bool kb_hit = false;
};

// The cache key the legal-data connector files a call's answer under.
using connector_road::compute_response_key;
// The service request a call would send, without sending it.
struct LegalDataRequestDescription {
    std::string method, path;
    Json body;  // null for a GET
    std::vector<std::pair<std::string, std::string>> query;
    std::uint64_t estimated_credits = 0;
};
std::expected<LegalDataRequestDescription, std::string> describe_yuandian_request(std::string_view tool,
                                                                                 const Json& args);
// The credits a call is expected to cost; none when its request cannot be built.
std::optional<std::uint32_t> estimate_tool_credits(std::string_view tool, const Json& args);

// The answer stored for a cache key (the file its index entry names); none
// for a bad key, an unregistered one, a file that is not plain or not JSON.
std::optional<Json> read_cached_response(const local_kb::KbLayout& layout, std::string_view key);
bool is_valid_cache_key(std::string_view key);
// The cache index entry of a key, read under the cache lock; none when the
// index cannot be read or does not hold it.
std::optional<local_kb::CacheIndexEntry> find_cache_entry(const local_kb::KbLayout& layout, const std::string& key);

std::optional<CachedBaseline> find_cached_law_baseline(const citation_receipts::DetailCitation& receipt,
                                                       const local_kb::KbLayout& layout,
                                                       const ExecutionEvidence& evidence);
std::optional<CachedBaseline> find_cache_file_law_baseline(const citation_receipts::DetailCitation& receipt,
                                                           const local_kb::KbLayout& layout,
                                                           const ExecutionEvidence& evidence);
std::optional<CachedBaseline> find_cached_case_baseline(const citation_receipts::DetailCitation& receipt,
                                                        const local_kb::KbLayout& layout);
std::optional<LocalBaseline> read_local_law_baseline(const std::filesystem::path& root,
                                                     const citation_receipts::DetailCitation& receipt);

RecheckPlanItem plan_item_for_citation(const citation_receipts::DetailCitation& receipt,
                                       const std::vector<Json>& payloads,
                                       const std::optional<local_kb::KbLayout>& layout);
// {"toolName", "outcome", "display"} of one durable tool-execution payload.
Json to_turn_tool_execution(const Json& payload);
// One item per issued receipt of the run's tool executions, in order.
std::vector<RecheckPlanItem> build_recheck_items(const std::vector<Json>& payloads,
                                                 const std::optional<local_kb::KbLayout>& layout);
// The stored receipts folded into the items' last check.
void apply_item_history(std::vector<RecheckPlanItem>& items, const std::vector<ReceiptFile>& receipts);

Json plan_json(std::string_view run_id, const std::vector<RecheckPlanItem>& items, const RecheckUsage& usage);

}  // namespace qm::web_recheck
