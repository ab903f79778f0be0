/*
 * Sorts tool names into groups by exact match against fixed lists, checks a connector's result
 * envelope for consistency and size, and wraps the network result store. The name tests and the
 * envelope check keep no state; the store is owned by the caller, and its own lock guards each
 * take.
 */
#include "models/connectors/tool_guards.h"

#include <algorithm>
#include <array>

namespace qm::connectors {

namespace {

constexpr std::array<std::string_view, 27> kConnectorTools = {
    // legal-data and enterprise
    "search_laws", "get_law_article", "search_regulations", "get_regulation_detail", "law_vector_search",
    "search_cases_normal", "search_cases_authority", "get_case_detail", "case_vector_search", "enterprise_search",
    "enterprise_dataset", "search_securities_laws", "search_securities_disclosures", "verify_legal_citations",
    // web research
    "exa_search", "exa_contents", "exa_find_similar", "firecrawl_search", "firecrawl_scrape",
    // knowledge-base writes
    "save_local_kb_material", "write_kb_file", "move_kb_file", "delete_kb_file", "promote_kb_wiki",
    "save_company_report",
    // remote browser
    "cloud_browser_quick_action", "cloud_browser_session"};

constexpr std::array<std::string_view, 7> kReporterTools = {
    "list_case_docs", "read_case_doc", "find_in_document", "write_case_overview_report",
    "read_previous_case_overview_report", "read_case_overview_change_set", "submit_case_overview_projection"};

// A linear, case-sensitive search for the whole name; N is deduced, so lists of different lengths
// share it.
template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

}  // namespace

bool is_connector_tool_name(std::string_view tool_name) { return in(kConnectorTools, tool_name); }
bool is_case_overview_reporter_tool(std::string_view tool_name) { return in(kReporterTools, tool_name); }
// These two names are in neither list above. submit_case_overview_projection and
// write_case_overview_report look alike but belong to the reporter list.
bool is_case_overview_projection_tool(std::string_view tool_name) {
    return tool_name == "read_case_overview_report" || tool_name == "write_case_overview_projection";
}

std::optional<std::string> check_result_envelope(const ConnectorResultEnvelope& e) {
    const bool succeeded = e.status == connector_calls::ExecutionStatus::succeeded;
    // Success must come without an error and any other status must carry one. The two flags are
    // therefore opposite in a valid envelope, and equality means a contradiction.
    if (succeeded == e.error.has_value()) return std::string("invalid_result_envelope");
    // The limits are inclusive: 256 source records pass and 257 are refused. Counting first also
    // bounds the loops below.
    if (e.source_records.size() > kMaxResultSourceRecords || e.warnings.size() > kMaxResultWarnings)
        return std::string("provider_result_too_large");
    size_t bytes = 0;
    for (const auto& r : e.source_records) bytes += r.title.size() + r.url.size();
    for (const auto& w : e.warnings) bytes += w.size();
    if (e.receipt) bytes += e.receipt->size();
    if (e.error) bytes += e.error->size();
    if (e.data_ref) bytes += e.data_ref->size();
    // The sum covers titles, URLs, warnings, receipt, error and data reference together, so 65,536
    // bytes pass and one more is refused.
    if (bytes > kMaxResultTextBytes) return std::string("provider_result_too_large");
    return std::nullopt;
}

NetworkResultStore make_network_result_store() { return NetworkResultStore(std::string(kNetworkResultStorePoisoned)); }

std::expected<std::optional<std::string>, std::string> take_network_result(NetworkResultStore& store,
                                                                           std::string_view invocation_id) {
    return store.take(invocation_id);
}

}  // namespace qm::connectors
