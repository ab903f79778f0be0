// A case run through our runtime process against a fake model: the
// runtime's own release record, and the run request over a tool host whose
// model speaks to `model_base_url` with an inline DeepSeek key.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_host/agent_host.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"

namespace qm::agent_host::testing {

// The key the fake model is called with; the run must never show it.
inline constexpr const char* kRunKey = "sk-host-run-secret-0123456789";

// Whether a tool result among the messages of a model request holds `text`.
inline bool tool_results_carry(const core::Json& request_body, std::string_view text) {
    if (!request_body.contains("messages")) return false;
    for (const auto& m : request_body["messages"]) {
        if (m.value("role", "") != "tool") continue;
        const std::string content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        if (content.find(text) != std::string::npos) return true;
    }
    return false;
}

// The release record installed beside the runtime executable.
inline agent_protocol::ExactRuntimeProvenance installed_runtime_provenance(const std::filesystem::path& runtime_exe) {
    std::ifstream in(runtime_exe.parent_path() / "runtime-release.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto p = agent_protocol::parse_exact_runtime_provenance(ss.str());
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : agent_protocol::ExactRuntimeProvenance{};
}

// Starts the runtime as the launcher does and keeps every line the loop
// writes to it, so a test can read the start frame the runtime received.
class LineKeepingStarter final : public agent_run::RuntimeStarter {
public:
    explicit LineKeepingStarter(std::vector<std::string> secrets = {})
        : inner(std::make_shared<LauncherRuntimeStarter>(std::move(secrets))) {}

    // Where the processes start; a caller may put the launcher's own here.
    std::shared_ptr<agent_run::RuntimeStarter> inner;
    std::atomic<pid_t> pid{0};

    std::expected<std::unique_ptr<agent_run::RuntimeProcess>, std::string> start(
        const agent_run::RuntimeLaunch& launch) override {
        auto p = inner->start(launch);
        if (!p) return std::unexpected(p.error());
        pid = (*p)->pid();
        return std::make_unique<Process>(std::move(*p), lines_);
    }

    // The last start frame written.
    std::optional<core::Json> start_frame() const {
        std::optional<core::Json> frame;
        for (const auto& line : lines_->copy())
            if (auto v = core::parse_json(line); v && v->is_object() && v->value("type", "") == "start") frame = *v;
        return frame;
    }

private:
    struct Lines {
        std::mutex mu;
        std::vector<std::string> all;
        void add(std::string_view bytes) {
            std::lock_guard<std::mutex> g(mu);
            all.emplace_back(bytes);
        }
        std::vector<std::string> copy() {
            std::lock_guard<std::mutex> g(mu);
            return all;
        }
    };
    class Process final : public agent_run::RuntimeProcess {
    public:
        Process(std::unique_ptr<agent_run::RuntimeProcess> p, std::shared_ptr<Lines> lines)
            : p_(std::move(p)), lines_(std::move(lines)) {}
        pid_t pid() const override { return p_->pid(); }
        bool has_stdin() const override { return p_->has_stdin(); }
        bool has_stdout() const override { return p_->has_stdout(); }
        std::expected<void, std::string> write(std::string_view bytes) override {
            lines_->add(bytes);
            return p_->write(bytes);
        }
        std::expected<void, std::string> flush() override { return p_->flush(); }
        void close_stdin() override { p_->close_stdin(); }
        agent_run::LineRead read_line(core::Deadline deadline, const core::CancelToken& interrupt) override {
            return p_->read_line(deadline, interrupt);
        }
        std::vector<std::string> stderr_tail(std::chrono::milliseconds wait) override { return p_->stderr_tail(wait); }
        void kill() override { p_->kill(); }
        std::optional<core::ExitStatus> wait(core::Deadline deadline) override { return p_->wait(deadline); }

    private:
        std::unique_ptr<agent_run::RuntimeProcess> p_;
        std::shared_ptr<Lines> lines_;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A run of `user_message` by the runtime at `runtime_exe` over the host's
// tools, its dispatcher and hooks; each trace event goes to `trace_sink`.
inline agent_run::PiRunRequest fake_model_case_run_request(
    const std::filesystem::path& runtime_exe, const std::string& model_base_url,
    const std::shared_ptr<RunToolHost>& host, std::shared_ptr<agent_run::RunEventChannel> events,
    const agent_run::RunController& controller, std::function<void(const agent_runtime::RuntimeTraceEvent&)> trace_sink,
    std::string user_message = "请读起诉状并总结") {
    agent_run::PiRunRequest r;
    r.events = std::move(events);
    r.controls = controller.share();
    r.runtime_provenance = installed_runtime_provenance(runtime_exe);
    r.credential.kind = agent_run::RunCredential::Kind::Inline;
    r.credential.provider_id = "deepseek";
    r.credential.inline_payload = agent_protocol::encode_pi_credential(agent_protocol::PiCredentialApiKey{kRunKey, {}});
    r.known_secrets = {kRunKey};
    r.launch.program = runtime_exe.string();
    r.launch.env = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", model_base_url},
                    {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                    {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "20000"},
                    {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
    r.starter = std::make_shared<LauncherRuntimeStarter>(std::vector<std::string>{kRunKey});
    r.system_prompt = "你是律师助手";
    r.user_message = std::move(user_message);
    r.skills = std::vector<agent_protocol::PiFrozenSkill>{};
    r.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
    r.catalog_id = "test";
    r.tools = pi_tool_definitions(host->tools);
    r.dispatcher = std::make_shared<ToolSetDispatcher>(host);
    r.hooks = run_tool_hooks(host);
    auto recorder = std::make_unique<agent_runtime::RuntimeTraceRecorder>(trace_start_summary(r), 8192, "api_key",
                                                                          "credential_broker", std::nullopt);
    recorder->sink = std::move(trace_sink);
    r.trace = std::make_shared<RuntimeTraceAdapter>(std::move(recorder));
    return r;
}

}  // namespace qm::agent_host::testing
