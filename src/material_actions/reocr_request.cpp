#include "material_actions/reocr_request.h"

#include <chrono>

#include "base/diagnostic_log.h"
#include "db/pool.h"
#include "ocr/reocr.h"

namespace qm::material_actions {

namespace {

struct Enqueued {
    std::string status, request_id, message;
};

// The ownership check and the enqueue, logged as one action.
std::expected<Enqueued, ReocrRequestFailure> enqueue_for_case(db::Pool& pool, std::string_view space,
                                                              std::string_view case_file_id, std::string_view link,
                                                              const core::Clock& clock) {
    const std::string tag = "[material-recognition]";
    const auto start = std::chrono::steady_clock::now();
    base::append_diagnostic_log_line(tag + " action=force_reocr stage=begin link=" + std::string(link));
    auto elapsed = [&] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    auto refuse = [&](std::string_view code, std::string message) -> std::expected<Enqueued, ReocrRequestFailure> {
        base::append_diagnostic_log_line(tag + " action=force_reocr link=" + std::string(link) +
                                         " outcome=error reason_code=" + std::string(code) + " elapsed_ms=" + elapsed());
        return std::unexpected(ReocrRequestFailure{std::string(code), std::move(message)});
    };
    auto root = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().prepare(
            "SELECT r.id FROM document_links l JOIN case_files c ON c.id = l.case_file_id "
            "AND c.data_space_id = l.data_space_id AND c.archived_at IS NULL "
            "JOIN material_roots r ON r.data_space_id = l.data_space_id AND r.owner_kind = 'case' AND r.owner_id = c.id "
            "WHERE l.id = ?1 AND l.data_space_id = ?2 AND l.case_file_id = ?3 AND l.unlinked_at IS NULL LIMIT 1"));
        QM_TRY(st.bind(1, link));
        QM_TRY(st.bind(2, space));
        QM_TRY(st.bind(3, case_file_id));
        if (!QM_TRY(st.step())) return std::optional<std::string>();
        return std::optional<std::string>(st.column_text(0));
    }();
    if (!root) return refuse("material_not_in_case", "校验材料归属失败");
    if (!*root) return refuse("material_not_in_case", "这份材料不属于当前案件，或已不可用");
    auto queued = ocr::enqueue_reocr_request(pool, space, **root, link, clock);
    if (!queued) return refuse("enqueue_failed", queued.error());
    Enqueued out;
    out.request_id = queued->request_id;
    switch (queued->kind) {
        case ocr::ReocrEnqueueKind::Queued:
            out.status = "queued", out.message = "已标记强制重新识别，本轮分析会只重跑这一份材料。";
            break;
        case ocr::ReocrEnqueueKind::AlreadyQueued:
            out.status = "already_queued", out.message = "这份材料已经在等待重新识别，不重复排队。";
            break;
        case ocr::ReocrEnqueueKind::InFlight:
            out.status = "in_flight", out.message = "这份材料正在重新识别中，请等它跑完。";
            break;
    }
    base::append_diagnostic_log_line(tag + " action=force_reocr link=" + std::string(link) + " outcome=ok status=" +
                                     out.status + " elapsed_ms=" + elapsed());
    return out;
}

constexpr std::string_view kOpenAnalysisNote =
    "已排队；当前分析正在进行中。若这一轮没有重跑这份材料，请在案件页再点一次「重新分析」。";
constexpr std::string_view kNoStarterNote =
    "已排队；当前环境无法自动启动分析。请在案件页点一次「重新分析」，跑完再读这份材料。";

}  // namespace

std::expected<core::Json, std::string> request_case_material_reocr(db::Pool& pool, std::string_view space,
                                                                   std::string_view case_file_id,
                                                                   std::string_view link, const core::Clock& clock) {
    auto queued = enqueue_for_case(pool, space, case_file_id, link, clock);
    if (!queued) return std::unexpected(std::move(queued.error().message));
    core::Json out = core::Json::object();
    out["status"] = queued->status;
    out["requestId"] = queued->request_id;
    out["message"] = queued->message;
    return out;
}

std::expected<ReocrRequestOutcome, ReocrRequestFailure> force_material_reocr(db::Pool& pool,
                                                                             const ReocrRoundStarter* starter,
                                                                             std::string_view space,
                                                                             std::string_view case_file_id,
                                                                             std::string_view link,
                                                                             const core::Clock& clock) {
    auto queued = QM_TRY(enqueue_for_case(pool, space, case_file_id, link, clock));
    ReocrRequestOutcome out;
    out.request_status = queued.status;
    if (queued.status == "in_flight") {
        out.note = "这份材料正在重新识别中，跑完后重新读这份材料就能看到新正文。";
        return out;
    }
    auto failed = [](std::string message) { return std::unexpected(ReocrRequestFailure{{}, std::move(message)}); };
    // The request is durable now; what follows only decides which round
    // takes it up.
    auto kind = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().query(
            "SELECT matter_kind FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL",
            case_file_id, space));
        if (!QM_TRY(st.step())) return std::optional<std::string>();
        return st.column_optional_text(0);
    }();
    if (!kind) return failed("读取案件类型失败");
    if (*kind == std::optional<std::string>("diligence")) {
        // The diligence index's own rescan is not part of this program yet:
        // no round is started for it.
        out.note = std::string(kNoStarterNote);
        return out;
    }
    auto open = [&]() -> db::DbResult<int64_t> {
        auto conn = QM_TRY(pool.acquire());
        auto st = QM_TRY(conn.get().query(
            "SELECT count(*) FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' AND owner_id = ?2 "
            "AND state IN ('queued', 'running', 'awaiting_provider', 'paused')",
            space, case_file_id));
        if (!QM_TRY(st.step())) return int64_t{0};
        return st.column_int64(0);
    }();
    if (!open) return failed("读取当前分析状态失败");
    if (*open > 0) {
        out.note = std::string(kOpenAnalysisNote);
        return out;
    }
    if (!starter || !starter->start) {
        out.note = std::string(kNoStarterNote);
        return out;
    }
    const ReocrRoundStart started = starter->start(space, case_file_id);
    using K = ReocrRoundStart::Kind;
    switch (started.kind) {
        case K::no_credential_broker:
            out.note = "已排队；当前环境拿不到凭据服务。请在案件页点一次「重新分析」，跑完再读这份材料。";
            break;
        case K::no_model_credential:
            out.note = "已排队；当前没有可用的分析模型凭据。请在「设置 → AI」配好模型，或在案件页点一次「重新分析」。";
            break;
        case K::principal_unavailable: return failed("读取执行主体失败");
        case K::start_failed:
            out.note = "已排队，但本轮没能启动重新分析（" + started.error_code + "）。请在案件页点一次「重新分析」。";
            break;
        case K::already_running: out.note = std::string(kOpenAnalysisNote); break;
        case K::started:
            out.note = "已排队并已开始新一轮重新分析；被点名的这份材料会强制重跑，跑完后重新读它就能看到新正文。";
            out.round_started = true;
            break;
    }
    return out;
}

}  // namespace qm::material_actions
