/*
 * Runs an adversarial review on a second model and hands back the trimmed opinion, the model's
 * label and the number of lookups. Both runners share the choice of model: options come from the
 * injected list or the runtime catalog, are narrowed to the configured ones and go to the common
 * chooser. The slow-line runner then fills a run spec tied to the workspace's current revision,
 * while the native one builds a one-shot request whose callbacks supply settings, tool answers and
 * progress. Failures come back as text, and both refuse an empty tool allowlist or a missing
 * context before starting anything.
 */
#include "assembly/run_contract/review_runner.h"

#include <fmt/format.h>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/one_shot.h"
#include "agent/agent_tools/dispatcher.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/material_tools.h"
#include "assembly/run_contract/run_settings.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/core/utf8.h"
#include "assembly/run_contract/slow_line_run.h"

namespace qm::run_contract {
namespace {

using cross_review::OneShotReviewReport;
using cross_review::OneShotReviewRequest;
using cross_review::ReviewModelCandidate;
using cross_review::ReviewModelChoice;

// Finds the current revision of the request's workspace. The id, data space and case must match
// together and the workspace must not be archived, so an id that belongs to another case ends in
// the same "not available" error as one that does not exist.
std::expected<std::int64_t, std::string> workspace_revision(const db::V5Database& database,
                                                            const OneShotReviewRequest& request) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = conn->get().query(
        "SELECT revision FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND case_id = ?3 AND "
        "archived_at IS NULL",
        request.workspace_id, request.data_space_id, request.case_id);
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // The expected tells whether the step worked, the bool inside it whether there was a row; a
    // query that ran well but matched nothing ends here.
    if (!*row) return std::unexpected(std::string("本案的工作区暂不可用"));
    return st->column_int64(0);
}

class SlowLineReviewRunner : public cross_review::AdversarialReviewRunner {
public:
    SlowLineReviewRunner(std::shared_ptr<const AssemblyContext> context, ReviewRunnerSources sources)
        : context_(std::move(context)), sources_(std::move(sources)) {}

    std::expected<std::vector<ReviewModelCandidate>, std::string> review_model_candidates(
        const commands::ManagedState&, credentials::CredentialBroker& broker) override {
        // A placeholder error, because the type needs a value before the branch; both branches
        // overwrite it.
        std::expected<std::vector<settings::AgentModelOption>, std::string> options =
            std::unexpected(std::string());
        if (sources_.model_options) {
            options = sources_.model_options(broker);
        } else {
            agent_runtime::RuntimeModelCatalogSource catalog;
            agent_runtime::BrokerProviderCredentialLookup credentials(broker);
            options = settings::list_agent_model_options(catalog, credentials);
        }
        if (!options) return std::unexpected(options.error());
        return review_candidates_of(*options);
    }

    ReviewModelChoice resolve_review_model(const std::optional<std::string>& named,
                                           const std::optional<settings::ReviewModelSelection>& chosen,
                                           const std::vector<ReviewModelCandidate>& candidates) override {
        return cross_review::choose_review_model(named, chosen, candidates);
    }

    // Says yes just for a credential that could be read, exists and is of the sign-in kind. A
    // failed lookup therefore gives the same answer as a provider without a credential: false.
    bool uses_scan_code_login(std::string_view provider_id, credentials::CredentialBroker& broker,
                              std::string_view) override {
        agent_runtime::BrokerProviderCredentialLookup credentials(broker);
        auto state = credentials.provider_credential(provider_id);
        return state && *state && (*state)->kind == settings::ProviderCredentialState::Kind::SignIn;
    }

    std::expected<OneShotReviewReport, std::string> run_one_shot_review(const OneShotReviewRequest& request) override {
        if (request.allowed_host_tools.empty()) return std::unexpected(std::string("一次性审查必须指定 Host 工具白名单"));
        if (!context_) return std::unexpected(std::string("审查运行环境不可用"));
        // Read right before the spec is filled, so the run is tied to the revision the workspace
        // has now; a workspace that cannot be found ends the review before a run exists.
        auto revision = workspace_revision(context_->database, request);
        if (!revision) return std::unexpected(revision.error());

        SlowLineRunSpec spec;
        spec.data_space_id = request.data_space_id;
        spec.case_id = request.case_id;
        spec.workspace_id = request.workspace_id;
        spec.workspace_revision = *revision;
        spec.conversation_title = "对抗审查";
        spec.tool_allowlist = request.allowed_host_tools;
        spec.system_prompt = request.system_prompt;
        spec.input_text = request.brief;
        spec.texts = {"审查记录保存失败，请重试", "准备审查进程失败：", "审查进程未能冻结到 Ru Zezaduv，已拒绝运行",
                      "加载审查工具失败：", "审查工具白名单未正确冻结", "审查运行失败："};
        spec.model = SlowLineRunSpec::Model{request.model.provider_id, request.model.model_id,
                                            request.model.custom_profile_id};
        // The reviewer gets what the tool sends and nothing of the lawyer's own.
        spec.learned_style = false;
        // An empty reply is let through the run so that the check on the trimmed text below can
        // report it in the review's own words.
        spec.allow_empty_reply = true;
        spec.time_limit = std::chrono::seconds(request.timeout_seconds);
        spec.timed_out_text = cross_review::review_timeout_text(request.timeout_seconds);
        spec.cancel = request.cancel;
        auto ran = run_slow_line_agent(*context_, spec);
        if (!ran) return std::unexpected(ran.error().message);
        OneShotReviewReport report;
        // Trimmed before the emptiness test, so a reply such as " \n " counts as no review at all.
        report.review_text = std::string(core::trim_unicode_whitespace(ran->answer));
        if (report.review_text.empty()) return std::unexpected(std::string(cross_review::kEmptyReviewText));
        report.model_label = request.model.label;
        report.material_lookups = ran->tool_calls.size();
        return report;
    }

protected:
    // Protected because the native runner replaces the run but works from the same context. It may
    // be null; that is reported when a review is asked for, while listing models does not need it.
    std::shared_ptr<const AssemblyContext> context_;
    ReviewRunnerSources sources_;
};

// The same choices of model; the review itself runs as a one-shot native
// run of our runtime, read-only and throw-away, whose host tool calls are
// the case's material reads.
class NativeReviewRunner final : public SlowLineReviewRunner {
public:
    using SlowLineReviewRunner::SlowLineReviewRunner;

    std::expected<OneShotReviewReport, std::string> run_one_shot_review(const OneShotReviewRequest& request) override {
        if (request.allowed_host_tools.empty()) return std::unexpected(std::string("一次性审查必须指定 Host 工具白名单"));
        if (!context_) return std::unexpected(std::string("审查运行环境不可用"));
        // The settings callback captures this copy, which keeps the context alive as long as the
        // callback exists and avoids capturing this.
        const auto context = context_;
        agent_runtime::OneShotRequest one;
        one.broker = request.broker;
        one.paths = context->paths;
        one.provider_id = request.model.provider_id;
        one.model_id = request.model.model_id;
        one.custom_profile_id = request.model.custom_profile_id;
        // A custom provider without a named profile falls back to the one called "default"; a
        // profile id in the request is left as it is.
        if (one.provider_id == settings::kCustomProviderId && !one.custom_profile_id)
            one.custom_profile_id = std::string("default");
        one.system_prompt = request.system_prompt;
        one.user_message = request.brief;
        one.cwd = request.work_dir;
        one.allowlist = request.allowed_host_tools;
        one.time_limit = std::chrono::seconds(request.timeout_seconds);
        one.clock = request.clock;
        one.cancel = request.cancel;
        // A settings_document on the context takes precedence, and its failure is returned rather
        // than falling back to disk. Without one, the settings are loaded from the context's
        // paths. Both ways end in build_ai_run_settings, so the run sees the same form of
        // settings.
        one.load_settings = [context]() -> std::expected<settings::Settings, std::string> {
            if (context->settings_document) {
                auto v5 = context->settings_document();
                if (!v5) return std::unexpected(v5.error());
                return build_ai_run_settings(*v5);
            }
            auto v5 = settings::load_v5_settings(context->paths, context->paths.variant);
            if (!v5) return std::unexpected(v5.error().text());
            return build_ai_run_settings(*v5);
        };
        const auto database = std::make_shared<const db::V5Database>(context->database);
        const std::string data_space_id = request.data_space_id, case_id = request.case_id;
        const auto* app = request.app;
        const auto paths = context->paths;
        // Only the description of a local tool goes out here; its answer function stays in the
        // callback below, which finds it again by name.
        for (const auto& local : request.local_tools) {
            agent_protocol::PiToolDefinition d;
            d.name = local.name;
            d.description = local.description;
            d.parameters.value = local.parameters;
            one.host_tool_definitions.push_back(std::move(d));
        }
        // Answers the reviewer's tool calls. Local tools are tried first, so one of them wins over
        // a case tool of the same name; one without an answer function is skipped and the call
        // falls through to the case's tools. The captures are copies except app, a plain pointer
        // whose target must outlive the run.
        one.answer_host_tool = [database, paths, data_space_id, case_id, app, local_tools = request.local_tools,
                                cancel = request.cancel](const agent_runtime::NativeHostToolCall& call) {
            for (const auto& local : local_tools) {
                if (local.name != call.tool || !local.answer) continue;
                auto [text, is_error] = local.answer(call.args);
                return agent_runtime::NativeHostToolAnswer{std::move(text), is_error};
            }
            // Built for this call from the captured case and data space, so the reviewer's lookups
            // are bound to the case of the request, whatever arguments the model sends.
            auto tools = case_reads::read_only_material_tool_for_case(database, paths, data_space_id, case_id);
            host_tools::ToolCallContext ctx;
            ctx.database = database;
            ctx.case_id = case_id;
            ctx.managed_state = app;
            ctx.cancel = cancel;
            auto out = agent_tools::dispatch_host_tool_call(call.tool_call_id, call.tool, call.args, tools, ctx);
            // The two types flag the outcome the opposite way round: success on one side, is_error
            // on the other.
            return agent_runtime::NativeHostToolAnswer{out.content, !out.success};
        };
        // Writes the line to the diagnostic log whether or not somebody is watching; the request's
        // own progress function may be empty and is tested before the call.
        one.progress = [shown = request.progress](const agent_runtime::OneShotProgress& p) {
            const std::string line = agent_runtime::one_shot_progress_text(p);
            base::append_diagnostic_log_line("[independent-review] " + line);
            if (shown) shown(line);
        };
        auto ran = agent_runtime::run_native_one_shot(one);
        if (!ran) return std::unexpected(ran.error());
        OneShotReviewReport report;
        report.review_text = std::string(core::trim_unicode_whitespace(ran->answer));
        // The label from the request wins, so the report names the model as the choice list did;
        // the run's own label fills in when the request has none.
        report.model_label = request.model.label.empty() ? ran->model_label : request.model.label;
        // Takes the run's count of tool starts, where the slow-line runner takes the size of its
        // list of tool calls.
        report.material_lookups = ran->tool_starts;
        return report;
    }
};

}  // namespace

// Drops unconfigured models, so choosing by name cannot land on one. With deepseek-reasoner
// unconfigured and deepseek-chat configured, the result is one candidate labelled "DeepSeek ·
// DeepSeek Chat". The order of the list is kept.
std::vector<ReviewModelCandidate> review_candidates_of(const std::vector<settings::AgentModelOption>& options) {
    std::vector<ReviewModelCandidate> out;
    for (const auto& o : options) {
        if (!o.configured) continue;
        ReviewModelCandidate c;
        c.provider_id = o.host_provider_id;
        c.model_id = o.model_id;
        c.custom_profile_id = o.custom_profile_id;
        c.provider_name = o.provider_name;
        c.model_name = o.model_name;
        c.label = fmt::format("{} · {}", o.provider_name, o.model_name);
        out.push_back(std::move(c));
    }
    return out;
}

// A null context is accepted here and shows up later, as an error from run_one_shot_review.
std::shared_ptr<cross_review::AdversarialReviewRunner> native_review_runner(
    std::shared_ptr<const AssemblyContext> context, ReviewRunnerSources sources) {
    return std::make_shared<NativeReviewRunner>(std::move(context), std::move(sources));
}

std::shared_ptr<cross_review::AdversarialReviewRunner> slow_line_review_runner(
    std::shared_ptr<const AssemblyContext> context, ReviewRunnerSources sources) {
    return std::make_shared<SlowLineReviewRunner>(std::move(context), std::move(sources));
}

}  // namespace qm::run_contract
