/*
 * Carries out the legal-data calls of a recheck over the connector road. A public tool name is
 * translated to a connector id, the response key is leased in the store, the call runs under the
 * process-wide lock, and the key is released. Failures come back as text with the error flag set.
 */
#include "web_recheck/legal_data_port.h"

#include <array>
#include <utility>

#include "citation_preview/legal_data_usage.h"

namespace qm::web_recheck {

namespace {

// The ids cannot be built by adding a prefix: "search_cases_normal" maps to
// "yuandian_search_cases". Keep the array size equal to the number of rows, since a spare slot
// would hold an empty pair that matches an empty name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTools{{
    {"enterprise_search", "yuandian_enterprise_search"},
    {"enterprise_dataset", "yuandian_enterprise_dataset"},
    {"search_laws", "yuandian_search_laws"},
    {"get_law_article", "yuandian_get_law_article"},
    {"search_regulations", "yuandian_search_regulations"},
    {"get_regulation_detail", "yuandian_get_regulation_detail"},
    {"search_cases_normal", "yuandian_search_cases"},
    {"search_cases_authority", "yuandian_search_cases_authority"},
    {"get_case_detail", "yuandian_get_case_detail"},
    {"law_vector_search", "yuandian_law_vector_search"},
    {"case_vector_search", "yuandian_case_vector_search"},
    {"verify_legal_citations", "yuandian_verify_legal_citations"},
}};

class RoadRecheckPort final : public RecheckLegalDataPort {
public:
    RoadRecheckPort(citation_preview::LegalDataRoad road, citation_preview::YuandianRunIdentity run,
                    std::shared_ptr<connector_road::LegalDataResponseStore> store)
        : road_(std::move(road)), run_(std::move(run)), store_(std::move(store)) {}

    RecheckCallAnswer call_recheck_tool(std::string_view tool, const Json& args, const std::string& call_id) override {
        // Metered legal-data calls of the whole process take turns.
        auto guard = citation_preview::legal_data_call_lock().lock(core::CancelToken::never());
        // Unknown names stop here, before a response key is leased.
        const auto id = recheck_connector_tool_id(tool);
        if (!id) return {"未知的元典工具「" + std::string(tool) + "」", true};
        if (!road_.families || !road_.services || !store_) return {"元典通道尚未就绪，请稍后重试", true};
        // Held as running until the call ends, whichever way it ends.
        auto lease = connector_road::lease_response_key(store_, tool, args);
        if (!lease) return {"无法准备联网复核：" + lease.error(), true};
        // The call uses the connector id, while the lease above is keyed on the public name and
        // the arguments.
        auto result = citation_preview::run_yuandian_tool_call(road_, *id, args, run_, call_id);
        // Released before the result is examined, so the error return below does not leave the key
        // held.
        connector_road::release_response_key(*lease);
        if (!result) return {result.error().text(), true};
        return {result->content, false};
    }

private:
    citation_preview::LegalDataRoad road_;
    citation_preview::YuandianRunIdentity run_;
    std::shared_ptr<connector_road::LegalDataResponseStore> store_;
};

}  // namespace

// Matches the whole name exactly. The returned view points at a string literal, so it stays valid
// after the call.
std::optional<std::string_view> recheck_connector_tool_id(std::string_view public_name) {
    for (const auto& [name, id] : kTools)
        if (name == public_name) return id;
    return std::nullopt;
}

std::shared_ptr<RecheckLegalDataPort> make_road_recheck_port(
    citation_preview::LegalDataRoad road, citation_preview::YuandianRunIdentity run,
    std::shared_ptr<connector_road::LegalDataResponseStore> store) {
    return std::make_shared<RoadRecheckPort>(std::move(road), std::move(run), std::move(store));
}

}  // namespace qm::web_recheck
