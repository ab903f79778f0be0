#include "app/kb_legal_data_wiring.h"

#include "citation_preview/legal_data_run.h"
#include "core/ids.h"
#include "db/host_scope.h"

namespace qm::app {

namespace {

namespace cp = citation_preview;

// The road answers from its own response store before any paid call, so
// the binding's store look-ups find nothing of their own.
class RoadGateway final : public kb_curate::KbLegalDataGateway {
public:
    std::optional<core::Json> stored_answer(std::string_view, std::string_view, const core::Json&) override {
        return std::nullopt;
    }
    std::optional<std::string> stored_answer_date(std::string_view, std::string_view, const core::Json&) override {
        return std::nullopt;
    }
};

class IndependentRuns final : public kb_curate::YuandianRunHost {
public:
    IndependentRuns(db::V5Database database, std::shared_ptr<const connector_road::ConnectorRoadHost> road)
        : database_(std::move(database)), road_(std::move(road)) {}

    std::expected<kb_curate::YuandianRunIdentity, std::string> open_run_identity(std::string_view assistant_id,
                                                                                 std::string_view session_key) override {
        auto space = db::resolve_host_data_space(database_.pool());
        if (!space) return std::unexpected(space.error());
        auto run = cp::open_yuandian_run_binding(database_, *space, session_key, core::new_uuid_v4(), std::nullopt,
                                                 assistant_id);
        if (!run) return std::unexpected(run.error());
        std::lock_guard g(mu_);
        open_[run->run_id] = *run;
        return kb_curate::YuandianRunIdentity{run->run_id, run->session_id, run->principal_id};
    }
    std::expected<std::string, std::string> run_tool_call(const kb_curate::YuandianRunIdentity& run,
                                                          std::string_view call_id, std::string_view tool,
                                                          const core::Json& args) override {
        const auto identity = find(run.run_id);
        if (!identity) return std::unexpected(std::string("元典运行身份不存在"));
        auto result = cp::run_yuandian_tool_call({road_->families, road_->services}, tool, args, *identity, call_id);
        if (!result) return std::unexpected(result.error().text());
        return std::move(result->content);
    }
    std::expected<void, std::string> close_run(const kb_curate::YuandianRunIdentity& run) override {
        const auto identity = find(run.run_id);
        if (!identity) return {};
        {
            std::lock_guard g(mu_);
            open_.erase(run.run_id);
        }
        return cp::close_yuandian_run(database_, *identity, "completed");
    }

private:
    std::optional<cp::YuandianRunIdentity> find(const std::string& run_id) {
        std::lock_guard g(mu_);
        auto it = open_.find(run_id);
        if (it == open_.end()) return std::nullopt;
        return it->second;
    }
    db::V5Database database_;
    std::shared_ptr<const connector_road::ConnectorRoadHost> road_;
    std::mutex mu_;
    std::map<std::string, cp::YuandianRunIdentity> open_;
};

}  // namespace

kb_curate::KbLegalDataRoad make_kb_legal_data_road(db::V5Database database,
                                                   std::shared_ptr<const connector_road::ConnectorRoadHost> road) {
    kb_curate::KbLegalDataRoad out;
    if (!road) return out;
    out.gateway = std::make_shared<RoadGateway>();
    out.runs = std::make_shared<IndependentRuns>(std::move(database), std::move(road));
    return out;
}

}  // namespace qm::app
