// The checklist matcher's group runs in our runtime process against the fake
// model, as the program launches them (the processes of the following
// chunks started ahead) but on the fake's address. Shared with the tests of
// the modules that run matches, e.g. the analysis worker's.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_host/case_run_test_support.h"
#include "agent/agent_store/builtin_agents.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::agent_host::testing {

class FakeModelMatcher final : public diligence_projects::DiligenceMatchAgentPort {
public:
    FakeModelMatcher(std::filesystem::path runtime_exe, std::string model_base_url)
        : runtime_exe_(std::move(runtime_exe)), base_url_(std::move(model_base_url)) {}

    std::atomic<int> runs{0};
    // Each run's task as the model read it, in run order.
    std::vector<std::string> tasks;

    std::expected<void, std::string> check_runtime(const diligence_projects::FrozenMatchRuntime&) override {
        return {};
    }
    std::expected<bool, std::string> launch(diligence_projects::MatchGroupLaunch launch) override {
        ++runs;
        tasks.push_back(launch.task_json);
        auto host = std::make_shared<RunToolHost>();
        host->tools = std::move(launch.tools);
        host->context.case_id = launch.case_id;
        auto events = std::make_shared<agent_run::RunEventChannel>();
        agent_run::RunController controller;
        auto request = fake_model_case_run_request(runtime_exe_, base_url_, host, events, controller,
                                                   [](const auto&) {}, launch.task_json);
        request.system_prompt = agent_store::find_builtin_agent(diligence_projects::kMatcherAgent)->system_prompt;
        request.allow_empty_reply = true;
        starts_.equip(request, launch.runs_following);
        auto outcome = agent_run::drive_pi_sidecar_run(std::move(request));
        if (!outcome) return std::unexpected(outcome.error().text());
        return std::any_of(outcome->tool_results.begin(), outcome->tool_results.end(),
                           [](const agent_run::RunToolResult& r) { return !r.success; });
    }
    void runs_starting(const diligence_projects::FrozenMatchRuntime&) override {
        agent_run::RunController controller;
        const auto r = fake_model_case_run_request(runtime_exe_, base_url_, std::make_shared<RunToolHost>(),
                                                   std::make_shared<agent_run::RunEventChannel>(), controller,
                                                   [](const auto&) {});
        starts_.start_first(r.starter, agent_run::with_proxy_environment(r.launch, r.proxy_environment));
    }
    void runs_ended() override { starts_.end(); }

private:
    std::filesystem::path runtime_exe_;
    std::string base_url_;
    SuccessiveRunStarts starts_;
};

}  // namespace qm::agent_host::testing
