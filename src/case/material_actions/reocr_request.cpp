#include "case/material_actions/reocr_request.h"

#include <chrono>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "case/materials/inventory_scan.h"
#include "foundation/db/pool.h"
#include "case/ocr/reocr.h"

namespace qm::material_actions {

namespace {

struct Enqueued {
    std::string status, request_id, message;
};

Enqueued enqueued_of(const ocr::ReocrEnqueueOutcome& queued) {
    Enqueued out;
    out.request_id = queued.request_id;
    switch (queued.kind) {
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
    return out;
}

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
    Enqueued out = enqueued_of(*queued);
    base::append_diagnostic_log_line(tag + " action=force_reocr link=" + std::string(link) + " outcome=ok status=" +
                                     out.status + " elapsed_ms=" + elapsed());
    return out;
}

constexpr std::string_view kOpenAnalysisNote =
    "已排队；当前分析正在进行中。若这一轮没有重跑这份材料，请在案件页再点一次「重新分析」。";
constexpr std::string_view kNoStarterNote =
    "已排队；当前环境无法自动启动分析。请在案件页点一次「重新分析」，跑完再读这份材料。";

// The request is durable once queued; what follows only decides which
// round takes it up, and says so.
std::expected<ReocrRequestOutcome, ReocrRequestFailure> take_up_in_a_round(db::Pool& pool,
                                                                           const ReocrRoundStarter* starter,
                                                                           std::string_view space,
                                                                           std::string_view case_file_id,
                                                                           const Enqueued& queued) {
    ReocrRequestOutcome out;
    out.request_status = queued.status;
    if (queued.status == "in_flight") {
        out.note = "这份材料正在重新识别中，跑完后重新读这份材料就能看到新正文。";
        return out;
    }
    auto failed = [](std::string message) { return std::unexpected(ReocrRequestFailure{{}, std::move(message)}); };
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
        // A project's materials are re-read by its index rounds, which its
        // rescan queues.
        if (!starter || !starter->index_diligence) {
            out.note = "已排队；当前环境无法自动启动尽调材料索引。请在项目页点「检查新材料」，跑完再读这份材料。";
            return out;
        }
        const DiligenceIndexRoundStart started = starter->index_diligence(space, case_file_id);
        using D = DiligenceIndexRoundStart::Kind;
        switch (started.kind) {
            case D::queued:
                out.note = "已排队并已开始新一轮尽调材料索引；被点名的这份材料会强制重跑，跑完后重新读它就能看到新正文。";
                out.round_started = true;
                break;
            case D::no_complete_inventory:
                out.note = "已排队；这次没能完整扫描材料文件夹，未启动新一轮索引。请在项目页点「检查新材料」。";
                break;
            case D::round_under_way:
                out.note = "已排队；当前尽调材料索引正在进行中。若这一轮没有重跑这份材料，请在项目页点「检查新材料」。";
                break;
            case D::failed:
                out.note = "已排队，但本轮没能启动尽调材料索引（" + started.error_code + "）。请在项目页点「检查新材料」。";
                break;
        }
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
    return take_up_in_a_round(pool, starter, space, case_file_id, queued);
}

std::expected<core::Json, std::string> request_case_material_reocr_for_item(db::Pool& pool,
                                                                            const ReocrRoundStarter* starter,
                                                                            std::string_view space,
                                                                            std::string_view case_file_id,
                                                                            std::string_view inventory_ref,
                                                                            const core::Clock& clock) {
    const std::string tag = "[material-recognition] action=force_reocr material=item";
    auto refuse = [&](std::string_view code, std::string message) -> std::expected<core::Json, std::string> {
        base::append_diagnostic_log_line(tag + " outcome=error reason_code=" + std::string(code));
        return std::unexpected(std::move(message));
    };
    const std::string ref(core::trim_unicode_whitespace(inventory_ref));
    if (ref.size() < 14 || ref.size() > 256 || !(ref.starts_with("inventory-ref:") || ref.starts_with("inventory-item:")))
        return refuse("invalid_inventory_ref", "材料标识无效");
    struct Found {
        std::string root, relative_path;
        std::optional<std::string> link;
    };
    // The case (not archived) and its root; the item of its current
    // inventory; the item's live document link, when it has one.
    auto found = [&]() -> std::expected<Found, std::pair<std::string_view, std::string>> {
        auto db_failure = [](const db::DbError& e) {
            return std::unexpected(std::pair<std::string_view, std::string>("database", "校验材料归属失败:" + e.text()));
        };
        auto conn = pool.acquire();
        if (!conn) return db_failure(conn.error());
        Found f;
        {
            auto st = conn->get().query(
                "SELECT r.id FROM material_roots r JOIN case_files c ON c.id = r.owner_id AND c.data_space_id = "
                "r.data_space_id AND c.archived_at IS NULL WHERE r.data_space_id = ?1 AND r.owner_kind = 'case' AND "
                "r.owner_id = ?2 LIMIT 1",
                space, case_file_id);
            if (!st) return db_failure(st.error());
            auto row = st->step();
            if (!row) return db_failure(row.error());
            if (!*row)
                return std::unexpected(
                    std::pair<std::string_view, std::string>("material_not_in_case", "这份材料不属于当前案件，或已不可用"));
            f.root = st->column_text(0);
        }
        auto loaded = materials::load_latest_sealed_inventory_scan(conn->get(), space, case_file_id);
        if (!loaded)
            return std::unexpected(std::pair<std::string_view, std::string>("inventory_unreadable", "读取当前材料库存失败"));
        if (!*loaded)
            return std::unexpected(std::pair<std::string_view, std::string>(
                "inventory_missing", "当前案件尚无材料库存版本，请先重新扫描"));
        const materials::InventoryRevision& scan = (*loaded)->revision;
        const materials::InventoryItem* item = nullptr;
        if (scan.material_root_id == f.root)
            for (const auto& i : scan.items)
                if (i.inventory_ref == ref || i.id == ref) item = &i;
        if (!item)
            return std::unexpected(
                std::pair<std::string_view, std::string>("material_not_in_case", "材料库存已变化，请刷新后重试"));
        if (item->access_state != materials::AccessState::accessible ||
            item->handling_state != materials::HandlingState::processable)
            return std::unexpected(std::pair<std::string_view, std::string>(
                "not_recognisable", "这份材料当前不可访问或不是待识别的材料，不能重新识别"));
        f.relative_path = item->display_relative_path;
        auto st = conn->get().query(
            "SELECT l.id FROM document_links l JOIN material_observations o ON o.document_link_id = l.id AND "
            "o.data_space_id = l.data_space_id WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.unlinked_at IS "
            "NULL AND o.material_root_id = ?3 AND o.relative_path = ?4 ORDER BY o.observed_at DESC, o.id DESC LIMIT 1",
            space, case_file_id, f.root, f.relative_path);
        if (!st) return db_failure(st.error());
        auto row = st->step();
        if (!row) return db_failure(row.error());
        if (*row) f.link = st->column_text(0);
        return f;
    }();
    if (!found) return refuse(found.error().first, std::move(found.error().second));
    Enqueued queued;
    if (found->link) {
        auto by_link = enqueue_for_case(pool, space, case_file_id, *found->link, clock);
        if (!by_link) return std::unexpected(std::move(by_link.error().message));
        queued = std::move(*by_link);
    } else {
        // Not linked: its recognition failed before it was. The request names
        // its source in the root, where the recognition stage looks for it.
        auto by_source =
            ocr::enqueue_reocr_request(pool, space, found->root, ocr::source_reocr_key(found->root, found->relative_path), clock);
        if (!by_source) return refuse("enqueue_failed", by_source.error());
        queued = enqueued_of(*by_source);
        base::append_diagnostic_log_line(tag + " outcome=ok status=" + queued.status);
    }
    // Nothing but a round recognises a material that has no link: one is
    // started when the case has none open.
    auto taken = take_up_in_a_round(pool, starter, space, case_file_id, queued);
    if (!taken) return std::unexpected(std::move(taken.error().message));
    core::Json out = core::Json::object();
    out["status"] = queued.status;
    out["requestId"] = queued.request_id;
    out["message"] = taken->note;
    out["roundStarted"] = taken->round_started;
    return out;
}

}  // namespace qm::material_actions
