/*
 * Carries out a claimed slow-line job by means of an agent run and turns the answer into the
 * result that the worker writes back. It loads the consultation, builds the run's specification
 * from it, and lets the runner record its ids on the job row through a callback. Afterwards it
 * counts the tool calls that qualify as evidence, and parses the answer only if there is at least
 * one. Failures come back as a code and a message; closing the job and changing the consultation
 * are left to the worker.
 */
#include "desks/consultation/slow_line_agent.h"

#include <algorithm>
#include <limits>

#include "agent/output_gates/output_gates.h"
#include "desks/consultation/slow_line_run.h"
#include "foundation/core/time.h"
#include "models/promptvault/promptvault.h"
#include "assembly/run_contract/slow_line_run.h"

namespace qm::consultation {

namespace {

namespace rc = run_contract;

// Caps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturated(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Holds nothing but the shared context, so one executor serves many jobs in turn. A null context
// is accepted at construction and reported by each execute call as runtime_unavailable.
class RuntimeExecutor final : public ConsultationSlowLineExecutor {
public:
    explicit RuntimeExecutor(std::shared_ptr<const rc::AssemblyContext> context) : context_(std::move(context)) {}

    SlowLineRunOutcome execute(const ConsultationSlowLineJob& job) override {
        const auto fail = [](std::string code, std::string message) {
            return std::unexpected(SlowLineRunError{std::move(code), std::move(message)});
        };
        if (!context_) return fail("runtime_unavailable", "接谈慢线运行环境尚未就绪");
        // Read now rather than when the job was queued, so the prompt may contain newer edits than
        // the job's signature covers. The worker's signature check before the write-back catches
        // edits to the signed fields.
        auto detail = load_consultation_detail(context_->database.pool(), job.data_space_id, job.consultation_id);
        if (!detail) return fail("persistence_failed", detail.error().message());

        rc::SlowLineRunSpec spec;
        spec.data_space_id = job.data_space_id;
        spec.case_id = job.consultation_id;
        spec.workspace_id = detail->summary.workspace_id;
        spec.workspace_revision = detail->summary.workspace_revision;
        spec.conversation_title = std::string(kSlowLineConversationTitle);
        spec.tool_allowlist.assign(kSlowLineToolAllowlist.begin(), kSlowLineToolAllowlist.end());
        // The two prompts are joined with nothing between them, so any separation must come from
        // the texts themselves.
        spec.system_prompt = std::string(slow_line_constitution()) +
                             std::string(promptvault::prompt_by_id("chat/assistant_disclosure"));
        spec.input_text = slow_line_input_block(*detail, job.trigger);
        spec.texts = {"咨询持久化失败",         "准备接谈慢线失败：",
                      "接谈慢线未能冻结到 Ru Zezaduv，已拒绝运行", "加载接谈慢线工具失败：",
                      "接谈慢线工具白名单未正确冻结", "接谈慢线运行失败："};
        auto& pool = context_->database.pool();
        // Captures pool and job by reference, so this callback must not be used after execute
        // returns.
        spec.record_on_job = [&pool, &job](const std::string& run_id, const std::string& session_id,
                                           const std::string& conversation_id)
            -> std::expected<void, rc::SlowLineRunFailure> {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(rc::SlowLineRunFailure{"persistence_failed", conn.error().text()});
            // The state condition stops a run from marking a job that has been closed or requeued
            // meanwhile. No row is hit then, and the callback answers stale_job.
            auto n = conn->get().execute(
                "UPDATE consultation_slow_line_jobs SET run_id = ?1, session_id = ?2, conversation_id = ?3, "
                "updated_at = ?4 WHERE id = ?5 AND state = 'running'",
                run_id, session_id, conversation_id, core::now_rfc3339(), job.id);
            if (!n) return std::unexpected(rc::SlowLineRunFailure{"persistence_failed", n.error().text()});
            if (*n != 1) return std::unexpected(rc::SlowLineRunFailure{"stale_job", "接谈慢线任务已不再运行"});
            return {};
        };
        auto ran = rc::run_slow_line_agent(*context_, spec);
        if (!ran) return fail(ran.error().code, ran.error().message);

        std::vector<SlowLineToolCall> calls;
        // Each recorded call is recast in the form the output gate judges, so its verdict, not the
        // tool's success flag alone, decides what is passed on as verified.
        for (const auto& r : ran->tool_calls) {
            output_gates::TurnToolCall call;
            call.name = r.tool;
            call.arguments = r.arguments;
            call.result_preview = r.details;
            call.error_text = r.error_message;
            call.succeeded = r.success;
            calls.push_back({r.tool, output_gates::tool_result_counts_as_verified(call)});
        }
        const std::uint32_t evidence = count_governed_evidence(calls);
        // Checked before parsing, so a well-formed answer without evidence is still refused, and a
        // run lacking both reports evidence_required.
        if (evidence == 0) return fail("evidence_required", "接谈慢线没有取得任何受治理检索证据，已拒绝回填");
        auto patch = parse_slow_line_patch(ran->answer);
        if (!patch) return fail("protocol_failed", "接谈慢线没有返回有效结构化补丁");

        ConsultationSlowLineRunResult result;
        result.verified_cause_of_action = std::move(patch->verified_cause_of_action);
        result.statutes = std::move(patch->statutes);
        result.claim_amount = std::move(patch->claim_amount);
        result.opposing_party = std::move(patch->opposing_party);
        result.run_id = ran->run_id;
        result.session_id = ran->session_id;
        result.conversation_id = ran->conversation_id;
        // Counts the calls whether or not they succeeded, while governed_evidence_count holds the
        // qualifying ones. Three calls of which one failed still give 3 here.
        result.tool_call_count = saturated(ran->tool_calls.size());
        result.governed_evidence_count = evidence;
        return result;
    }

private:
    std::shared_ptr<const rc::AssemblyContext> context_;
};

}  // namespace

// The executor shares ownership of the context, which therefore lives at least as long as the
// worker holding the executor.
std::shared_ptr<ConsultationSlowLineExecutor> runtime_slow_line_executor(
    std::shared_ptr<const run_contract::AssemblyContext> context) {
    return std::make_shared<RuntimeExecutor>(std::move(context));
}

}  // namespace qm::consultation
