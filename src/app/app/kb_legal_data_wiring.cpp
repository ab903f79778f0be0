/*
 * Joins the knowledge base's legal-data lookups to the connector road through two objects that
 * share one road host. One reads answers the road already keeps, with the day they were kept; the
 * other opens a run, makes tool calls under it and settles it in the database. A caller opens a
 * run first, passes the result to its tool calls and closes the run last, because the calls find
 * their binding by run id in a map held in memory.
 */
#include "app/app/kb_legal_data_wiring.h"

#include "tools/citation_preview/legal_data_run.h"
#include "foundation/core/ids.h"
#include "foundation/db/host_scope.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/validity.h"

namespace qm::app {

namespace {

namespace cp = citation_preview;

// The answers the road keeps (its response store, the knowledge base's
// raw/yuandian-cache), read as the road itself would before a paid call.
class RoadGateway final : public kb_curate::KbLegalDataGateway {
public:
    explicit RoadGateway(std::shared_ptr<const connector_road::ConnectorRoadHost> road) : road_(std::move(road)) {}

    // What comes back is the result of build_validity_context, worked out from the kept response
    // and the current clock, not the stored JSON itself.
    std::optional<core::Json> stored_answer(std::string_view tool, std::string_view service_tool_id,
                                            const core::Json& args) override {
        auto kept = find(tool, args);
        if (!kept) return std::nullopt;
        return local_kb::build_validity_context(service_tool_id, args, kept->response, clock()).result;
    }
    // Gives the UTC calendar day of the stored timestamp. A timestamp that does not parse yields
    // nullopt just as a miss does, so an answer can exist without a date.
    std::optional<std::string> stored_answer_date(std::string_view tool, std::string_view,
                                                  const core::Json& args) override {
        auto kept = find(tool, args);
        if (!kept) return std::nullopt;
        const auto at = local_kb::parse_cache_timestamp(kept->stored_at);
        if (!at) return std::nullopt;
        return core::to_utc_civil(*at).date_text();
    }

private:
    // Dereferences road_ unchecked; the callers here reach it after find() has tested the pointer.
    const core::Clock& clock() const {
        return road_->services && road_->services->clock ? *road_->services->clock : core::system_clock_instance();
    }
    // The lookup result has two layers, and an empty outer or inner one becomes the same nullopt,
    // so callers see a plain miss in both cases.
    std::optional<connector_road::LocalLegalDataAnswer> find(std::string_view tool, const core::Json& args) const {
        if (!road_ || !road_->legal_data) return std::nullopt;
        // A law file is not a stored answer: it has no date of its own.
        auto found = road_->legal_data->local_answer(tool, args, clock(), false);
        if (!found || !*found) return std::nullopt;
        return std::move(**found);
    }
    std::shared_ptr<const connector_road::ConnectorRoadHost> road_;
};

class IndependentRuns final : public kb_curate::YuandianRunHost {
public:
    IndependentRuns(db::V5Database database, std::shared_ptr<const connector_road::ConnectorRoadHost> road)
        : database_(std::move(database)), road_(std::move(road)) {}

    // The full identity stays in open_ under its run id, while the caller gets three of its
    // fields. A failure to resolve the data space or to establish the run returns before the map
    // is touched.
    std::expected<kb_curate::YuandianRunIdentity, std::string> open_run_identity(std::string_view /*assistant_id*/,
                                                                                 std::string_view session_key) override {
        auto space = db::resolve_host_data_space(database_.pool());
        if (!space) return std::unexpected(space.error());
        auto run = cp::establish_yuandian_run_identity(database_, cp::YuandianRunKind::kb_curate, *space, session_key,
                                                       core::new_uuid_v4(), std::nullopt, cp::legal_data_only_model());
        if (!run) return std::unexpected(run.error());
        std::lock_guard g(mu_);
        open_[run->run_id] = *run;
        return kb_curate::YuandianRunIdentity{run->run_id, run->session_id, run->principal_id};
    }
    // A failed opening does not stop the call: its error travels on as the binding. An opened run
    // whose id has left open_, for instance after close_run, is refused before the road is called.
    std::expected<std::string, std::string> run_tool_call(const kb_curate::YuandianRunOpening& run,
                                                          std::string_view call_id, std::string_view tool,
                                                          const core::Json& args) override {
        const cp::LegalDataRoad road{road_->families, road_->services};
        cp::YuandianRunOrFailure binding = std::unexpected(run ? std::string() : run.error());
        if (run) {
            auto identity = find(run->run_id);
            if (!identity) return std::unexpected(std::string("元典运行身份不存在"));
            binding = std::move(*identity);
        }
        auto result = cp::run_yuandian_tool_call(road, binding, tool, call_id, args);
        if (!result) return std::unexpected(result.error().text());
        return std::move(result->content);
    }
    // A later close of the same run finds no entry and returns, so it is not settled again. The
    // lock ends before the database work, which uses the copied identity.
    void close_run(const kb_curate::YuandianRunIdentity& run) override {
        const auto identity = find(run.run_id);
        if (!identity) return;
        {
            std::lock_guard g(mu_);
            open_.erase(run.run_id);
        }
        cp::settle_yuandian_run(database_, *identity, "completed");
    }

private:
    // Returns a copy, so the identity stays usable after the lock is released and the entry
    // erased.
    std::optional<cp::YuandianRunIdentity> find(const std::string& run_id) {
        std::lock_guard g(mu_);
        auto it = open_.find(run_id);
        if (it == open_.end()) return std::nullopt;
        return it->second;
    }
    db::V5Database database_;
    std::shared_ptr<const connector_road::ConnectorRoadHost> road_;
    std::mutex mu_;
    // Runs opened and not yet closed, by run id; touch it only under mu_.
    std::map<std::string, cp::YuandianRunIdentity> open_;
};

}  // namespace

kb_curate::KbLegalDataRoad make_kb_legal_data_road(db::V5Database database,
                                                   std::shared_ptr<const connector_road::ConnectorRoadHost> road) {
    kb_curate::KbLegalDataRoad out;
    // IndependentRuns relies on this check, since run_tool_call dereferences the road without
    // testing it. The caller gets neither gateway nor runs.
    if (!road) return out;
    out.gateway = std::make_shared<RoadGateway>(road);
    // The road is moved here, after the gateway took its copy; in the reverse order the gateway
    // would receive a null pointer.
    out.runs = std::make_shared<IndependentRuns>(std::move(database), std::move(road));
    return out;
}

}  // namespace qm::app
