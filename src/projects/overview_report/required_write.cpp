// The reporter's durable gate: a run counts only when it completed, its
// required write succeeded exactly once, and the receipt of that very write
// reads back by the run's whole identity.
#include "agent/agent_store/builtin_agents.h"
#include "foundation/core/utf8.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

// Matches two exact identities, version suffix included, so a new version of either is refused
// until it is added here.
bool is_case_overview_reporter_assistant(std::string_view id) {
    return id == "quillmark.case-overview-reporter.v1" || id == "quillmark.case-overview-criminal-reporter.v1";
}

}  // namespace

// The checks run from cheap to costly: identity and required tool before the run, then its
// signals, its completion and its writes, and only then the receipt. The first failure decides the
// message.
std::expected<VerifiedReportReceipt, std::string> verify_reporter_required_write(
    RequiredWriteHost& host, const ReporterRuntimeBinding& request, const BuiltinRequiredTool& builtin) {
    if (!is_case_overview_reporter_assistant(request.assistant_id))
        return std::unexpected(std::string("Reporter durable gate 收到错误 assistant identity"));
    // The write the run must have made is the one its built-in definition names.
    const std::optional<std::string> named =
        builtin ? builtin(request.assistant_id) : [&]() -> std::optional<std::string> {
            auto found = agent_store::find_builtin_agent(request.assistant_id);
            if (!found) return std::nullopt;
            return found->final_tool;
        }();
    if (!named || core::is_blank(*named)) return std::unexpected(std::string("未知 MaterialBackground assistant"));
    const std::string& required_tool = *named;
    bool started = false, progressed = false;
    // The callback writes to locals of this function by reference, so the host may use it only
    // until run returns. The order of the signals is not checked, only that both arrived.
    auto outcome = host.run(request, [&](SupervisionSignal s) {
        if (s == SupervisionSignal::Started) started = true;
        else if (s == SupervisionSignal::Progress) progressed = true;
    });
    if (!outcome) return std::unexpected(outcome.error());
    if (!started || !progressed)
        return std::unexpected(std::string(started ? "Reporter 运行结束前没有任何进展" : "Reporter 运行没有发出启动信号"));
    if (!outcome->completed) return std::unexpected(std::string("E=false：Pi 未以 completed terminal state 结束"));
    const auto writes =
        std::count(outcome->successful_tool_calls.begin(), outcome->successful_tool_calls.end(), required_tool);
    // Zero and two are refused alike: without a write there is nothing to read back, and with two
    // it would be unclear which one the receipt stands for.
    if (writes != 1) return std::unexpected("T=false：required write tool " + required_tool + " 必须恰好一次成功");
    auto answer = host.request_receipt(request);
    if (!answer) return std::unexpected(answer.error());
    // The answer has two layers: the outer one failed above if the request itself went wrong,
    // while an empty inner one means that no row was found.
    if (!*answer) return std::unexpected(std::string("W=false：required write tool 成功后未按本次完整身份读回 durable row"));
    // Tested before the identity, so a reused receipt is refused even if all its fields would
    // match.
    if ((*answer)->reused) return std::unexpected(std::string("R=false：案件总览 Reporter 不允许历史或碰撞复用满足本次 W"));
    const VerifiedReportReceipt& r = (*answer)->receipt;
    // The three ids must equal those of the request, while the versions need only be positive. For
    // the hashes just the length is checked, 64 being that of a SHA-256 in hex; their content is
    // not compared with anything here.
    const bool matches = r.writer_run_id == request.run_id && r.writer_session_id == request.session_id &&
                         r.analysis_job_id == request.material_job_id && r.report_version > 0 &&
                         r.workbench_document_version > 0 && !core::is_blank(r.receipt_id) &&
                         r.body_sha256.size() == 64 && r.coverage_sha256.size() == 64 &&
                         r.catalog_manifest_sha256.size() == 64;
    if (!matches)
        return std::unexpected(std::string("W=false：Reporter receipt 与本次 run/session/job/document version 不一致"));
    return r;
}

}  // namespace qm::overview_report
