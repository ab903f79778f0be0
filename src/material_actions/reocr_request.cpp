#include "material_actions/reocr_request.h"

#include <chrono>

#include "base/diagnostic_log.h"
#include "db/pool.h"
#include "ocr/reocr.h"

namespace qm::material_actions {

std::expected<core::Json, std::string> request_case_material_reocr(db::Pool& pool, std::string_view space,
                                                                   std::string_view case_file_id,
                                                                   std::string_view link, const core::Clock& clock) {
    const std::string tag = "[material-recognition]";
    const auto start = std::chrono::steady_clock::now();
    base::append_diagnostic_log_line(tag + " action=force_reocr stage=begin link=" + std::string(link));
    auto elapsed = [&] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    auto refuse = [&](std::string_view code, std::string message) -> std::expected<core::Json, std::string> {
        base::append_diagnostic_log_line(tag + " action=force_reocr link=" + std::string(link) +
                                         " outcome=error reason_code=" + std::string(code) + " elapsed_ms=" + elapsed());
        return std::unexpected(std::move(message));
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
    std::string status, message;
    switch (queued->kind) {
        case ocr::ReocrEnqueueKind::Queued:
            status = "queued", message = "已标记强制重新识别，本轮分析会只重跑这一份材料。";
            break;
        case ocr::ReocrEnqueueKind::AlreadyQueued:
            status = "already_queued", message = "这份材料已经在等待重新识别，不重复排队。";
            break;
        case ocr::ReocrEnqueueKind::InFlight:
            status = "in_flight", message = "这份材料正在重新识别中，请等它跑完。";
            break;
    }
    base::append_diagnostic_log_line(tag + " action=force_reocr link=" + std::string(link) + " outcome=ok status=" +
                                     status + " elapsed_ms=" + elapsed());
    core::Json out = core::Json::object();
    out["status"] = status;
    out["requestId"] = queued->request_id;
    out["message"] = message;
    return out;
}

}  // namespace qm::material_actions
