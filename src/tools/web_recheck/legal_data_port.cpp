/*
 * Sends one legal-data call of a re-check through the connector road and turns the outcome into
 * plain text with an error flag. A call takes the process-wide lock, maps the public name to the
 * connector's, marks its cache key as running in the response store, runs and releases the key.
 * Failures reported on the way come back as answers with the flag set.
 */
#include "tools/web_recheck/legal_data_port.h"

#include <utility>

#include "tools/citation_preview/legal_data_usage.h"

namespace qm::web_recheck {

namespace {

class RoadRecheckPort final : public RecheckLegalDataPort {
public:
    RoadRecheckPort(citation_preview::LegalDataRoad road, citation_preview::YuandianRunIdentity run,
                    std::shared_ptr<connector_road::LegalDataResponseStore> store)
        : road_(std::move(road)), run_(std::move(run)), store_(std::move(store)) {}

    RecheckCallAnswer call_recheck_tool(std::string_view tool, const Json& args, const std::string& call_id) override {
        // Metered legal-data calls of the whole process take turns.
        auto guard = citation_preview::legal_data_call_lock().lock(core::CancelToken::never());
        // Looked up before the store is tested, so an unknown name gets its own refusal even when
        // the road is not ready.
        const auto id = recheck_connector_tool_id(tool);
        // A name outside the twelve is the routine's to refuse; it holds nothing.
        if (!id) return answer_of(citation_preview::run_yuandian_tool_call(road_, run_, tool, call_id, args));
        if (!store_) return {"元典通道尚未就绪，请稍后重试", true};
        // Held as running until the call ends, whichever way it ends.
        auto lease = connector_road::lease_response_key(store_, tool, args);
        if (!lease) return {"无法准备联网复核：" + lease.error(), true};
        // The key was leased under the public name, while the call goes out under the connector's
        // name.
        auto result = citation_preview::run_yuandian_tool_call(road_, run_, *id, call_id, args);
        connector_road::release_response_key(*lease);
        return answer_of(result);
    }

private:
    static RecheckCallAnswer answer_of(const host_tools::ToolResult<host_tools::ToolOutput>& result) {
        if (!result) return {result.error().text(), true};
        return {result->content, false};
    }
    citation_preview::LegalDataRoad road_;
    citation_preview::YuandianRunIdentity run_;
    std::shared_ptr<connector_road::LegalDataResponseStore> store_;
};

}  // namespace

std::optional<std::string_view> recheck_connector_tool_id(std::string_view public_name) {
    return citation_preview::yuandian_tool_of_connector(public_name);
}

std::shared_ptr<RecheckLegalDataPort> make_road_recheck_port(
    citation_preview::LegalDataRoad road, citation_preview::YuandianRunIdentity run,
    std::shared_ptr<connector_road::LegalDataResponseStore> store) {
    return std::make_shared<RoadRecheckPort>(std::move(road), std::move(run), std::move(store));
}

}  // namespace qm::web_recheck
