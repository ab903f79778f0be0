// Re-recognition and transcription requests: a durable mark on one material
// that the analysis pipeline picks up; nothing here calls an engine.
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/rule_exclusions.h"
#include "case/ocr/ocr_internal.h"
#include "case/ocr/reocr.h"
#include "case/ocr_engines/ocr_engines.h"

namespace qm::ocr {

namespace {

// Keeps recognition requests as rows of `material_reocr_requests`, where a row is open while its
// state is queued or claimed. `enqueue_reocr_request` looks for an open row under the same key and
// adds one only when there is none or its claim has gone stale; `settle_reocr_request` closes a
// row on the connection it is handed, so the caller decides when that is committed.
// `request_case_material_transcription` checks the audio item first, queues it under a key built
// from root and path, and then sees to it that an analysis round is open to pick the row up.
std::string db_failure(const db::DbError& e) { return "重新识别请求数据库失败: " + e.text(); }

}  // namespace

// Root "r1" and path "a/b.pdf" give "source:r1:a/b.pdf". The path goes in exactly as given, so
// whoever looks the request up must spell it the same way. The prefix keeps these keys apart from
// the "audio:" keys of the transcription requests.
std::string source_reocr_key(std::string_view material_root_id, std::string_view relative_path) {
    return "source:" + std::string(material_root_id) + ":" + std::string(relative_path);
}

// A missing or unparsable time counts as stale, so that a damaged claim cannot block its material
// for good. The limit itself is still live: 1,200 s is not stale, 1,201 s is. A claim time ahead
// of `now` gives a negative age and counts as live.
bool is_reocr_claim_stale(const std::optional<std::string>& claimed_at, core::SystemTime now) {
    if (!claimed_at) return true;
    auto at = core::parse_rfc3339(*claimed_at);
    if (!at) return true;
    return now - *at > std::chrono::seconds(1200);
}

// The state test in the WHERE clause makes this a one-time move: of two settlements of one
// request, the second changes no row. `state` is written as given, so callers must pass a closed
// state.
std::expected<void, base::CodedError> settle_reocr_request(db::Connection& conn, std::string_view id,
                                                           std::string_view data_space_id, std::string_view state,
                                                           const std::optional<std::string>& reason) {
    std::optional<std::string> cut;
    // The cut counts Unicode scalars, not bytes, so a Chinese reason is never split inside a
    // character.
    if (reason) cut = std::string(core::prefix_scalars(*reason, 300));
    auto n = conn.execute(
        "UPDATE material_reocr_requests SET state = ?1, settled_at = ?2, failure_reason = ?3 "
        "WHERE id = ?4 AND data_space_id = ?5 AND state IN ('queued', 'claimed')",
        std::string(state), core::now_rfc3339(), cut, std::string(id), std::string(data_space_id));
    if (!n) return std::unexpected(base::new_coded_error_owned(kReocrRequestDbFailed, db_failure(n.error())));
    // No changed row can mean an unknown id, another data space or a request already closed; the
    // caller cannot tell these apart.
    if (*n != 1) return std::unexpected(base::new_coded_error(kReocrRequestNotOpen, "重新识别请求状态已变化"));
    return {};
}

std::expected<void, std::string> mark_reocr_request_consumed(db::Connection& conn, std::string_view id,
                                                             std::string_view data_space_id) {
    auto r = settle_reocr_request(conn, id, data_space_id, "consumed", std::nullopt);
    // The decision rests on the error code, not on the message text. A database failure has the
    // other code and still reaches the caller as an error.
    if (!r && r.error().code == kReocrRequestNotOpen) {
        base::append_diagnostic_log_line("[forced-reocr] request already settled before activation");
        return {};
    }
    if (!r) return std::unexpected(std::move(r.error().message));
    return {};
}

std::expected<ReocrEnqueueOutcome, std::string> enqueue_reocr_request(db::Pool& pool, std::string_view data_space_id,
                                                                      std::string_view material_root_id,
                                                                      std::string_view document_link_id,
                                                                      const core::Clock& clock) {
    // The caller's clock decides whether a claim is stale and dates the new row; the `settled_at`
    // of a replaced claim comes from the system time inside `settle_reocr_request`.
    const core::SystemTime now = clock.now();
    const std::string requested_at = core::now_rfc3339(clock);
    // The write lock is taken before the lookup. With a plain read first, two callers could both
    // find no open request and both insert one.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto st = txn->conn().prepare(
        "SELECT id, state, claimed_at FROM material_reocr_requests WHERE data_space_id = ?1 AND document_link_id = ?2 "
        "AND state IN ('queued', 'claimed') ORDER BY requested_at DESC LIMIT 1");
    if (!st) return std::unexpected(db_failure(st.error()));
    if (auto b = st->bind_text(1, data_space_id); !b) return std::unexpected(db_failure(b.error()));
    if (auto b = st->bind_text(2, document_link_id); !b) return std::unexpected(db_failure(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (*row) {
        // The columns are copied into strings before the reset, after which the row can no longer
        // be read.
        const std::string id = st->column_text(0), state = st->column_text(1);
        const std::optional<std::string> claimed_at = st->column_optional_text(2);
        st->reset();
        // A queued row is reused whatever its age. A claim made 600 s ago is in flight, while one
        // made 1,500 s ago falls through to be closed and replaced.
        if (state == "queued" || !is_reocr_claim_stale(claimed_at, now)) {
            if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
            return ReocrEnqueueOutcome{id, state == "queued" ? ReocrEnqueueKind::AlreadyQueued : ReocrEnqueueKind::InFlight};
        }
        // The stale claim is closed and its successor inserted under the one commit below, so the
        // material does not end up with two open requests.
        if (auto s = settle_reocr_request(txn->conn(), id, data_space_id, "failed",
                                          std::string("上一轮重新识别未收口（可能是应用被关闭），已重新排队"));
            !s)
            return std::unexpected(std::move(s.error().message));
    } else {
        st->reset();
    }
    const std::string id = core::new_uuid_v4();
    auto ins = txn->conn().execute(
        "INSERT INTO material_reocr_requests (id, data_space_id, material_root_id, document_link_id, state, "
        "requested_at, settled_at, failure_reason) VALUES (?1, ?2, ?3, ?4, 'queued', ?5, NULL, NULL)",
        id, std::string(data_space_id), std::string(material_root_id), std::string(document_link_id), requested_at);
    if (!ins) return std::unexpected(db_failure(ins.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    return ReocrEnqueueOutcome{id, ReocrEnqueueKind::Queued};
}

// Only the ending of the lower-cased name counts: "Call.MP3" is audio, "call.mp3.txt" is not. The
// content is not looked at.
bool is_audio_file_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (std::string_view e : {".mp3", ".m4a", ".wav", ".aac", ".flac", ".ogg", ".opus", ".wma", ".amr", ".aiff", ".aif",
                               ".caf"})
        if (lower.ends_with(e)) return true;
    return false;
}

namespace {

// A queued request is only taken up by an analysis round: when none of the
// case is open, one is started (as a forced re-recognition does).
template <class Log>
void ensure_round_for_request(const TranscriptionRequestDeps& deps, const std::string& space,
                              std::string_view case_file_id, const Log& log) {
    // The request is already committed at this point, so a failure here is only logged and does
    // not change the answer the user gets.
    auto conn = deps.pool->acquire();
    if (!conn) return log("action=transcribe reanalysis=skipped reason_code=analysis_state_unreadable");
    // A paused round, or one waiting for a provider, counts as open too; no second round is
    // started beside it.
    auto open = conn->get().prepare(
        "SELECT count(*) FROM analysis_jobs WHERE data_space_id = ? AND owner_kind = 'case_file' AND owner_id = ? "
        "AND state IN ('queued', 'running', 'awaiting_provider', 'paused')");
    if (!open || !open->bind(1, space) || !open->bind(2, case_file_id))
        return log("action=transcribe reanalysis=skipped reason_code=analysis_state_unreadable");
    auto row = open->step();
    if (!row || !*row) return log("action=transcribe reanalysis=skipped reason_code=analysis_state_unreadable");
    const int64_t count = open->column_int64(0);
    // Overwriting the `expected` destroys the statement, which must happen before its connection
    // goes back to the pool. The connection is given back early so that `start_reanalysis` does
    // not run while this function still holds it.
    open = std::unexpected(db::DbError::other("read"));
    conn->release();
    if (count > 0) return log("action=transcribe reanalysis=current_round");
    if (!deps.start_reanalysis) return log("action=transcribe reanalysis=unavailable");
    if (auto started = deps.start_reanalysis(space, case_file_id); !started)
        return log("action=transcribe reanalysis=failed error=" + started.error());
    log("action=transcribe reanalysis=started");
}

}  // namespace

std::expected<core::Json, std::string> request_case_material_transcription(const TranscriptionRequestDeps& deps,
                                                                           std::string_view case_file_id,
                                                                           std::string_view inventory_ref) {
    auto log = [](const std::string& line) { base::append_diagnostic_log_line("[material-recognition] " + line); };
    auto space = deps.data_space ? deps.data_space() : db::resolve_host_data_space(*deps.pool);
    if (!space) {
        log("action=transcribe outcome=error reason_code=data_space_unresolved");
        return std::unexpected(space.error());
    }
    const auto start = std::chrono::steady_clock::now();
    log("action=transcribe stage=begin");
    auto elapsed = [&] {
        const auto d = std::chrono::steady_clock::now() - start;
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    // The reason code goes to the log only; the caller receives just the message.
    auto fail = [&](std::string_view code, std::string message) -> std::expected<core::Json, std::string> {
        log("action=transcribe outcome=error reason_code=" + std::string(code) + " elapsed_ms=" + elapsed());
        return std::unexpected(std::move(message));
    };
    const std::string_view ref = core::trim(inventory_ref);
    // The limit is in bytes and applies after trimming.
    if (ref.empty() || ref.size() > 256) return fail("invalid_inventory_ref", "材料标识无效");
    auto settings = deps.load_settings();
    if (!settings) return fail("settings_unreadable", "读取设置失败: " + settings.error());
    // Checked before anything is queued, so that no request is left waiting for a channel that is
    // not set up.
    if (!ocr_engines::transcription_endpoint_config(*settings))
        return fail("transcription_not_configured",
                    "还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。");
    auto root = materials::find_case_material_root_id(*deps.pool, *space, case_file_id);
    if (!root) return fail("material_root_missing", root.error());
    // The block below returns its connection to the pool before `enqueue_reocr_request` opens a
    // transaction on the same pool. The inventory is moved out because `item` points into it until
    // the end of the function.
    std::optional<materials::LoadedInventory> inventory;
    {
        auto conn = deps.pool->acquire();
        if (!conn) return fail("inventory_unreadable", "读取当前材料库存失败");
        auto loaded = materials::load_latest_sealed_inventory_scan(conn->get(), *space, case_file_id);
        if (!loaded) return fail("inventory_unreadable", "读取当前材料库存失败");
        inventory = std::move(*loaded);
    }
    if (!inventory) return fail("inventory_missing", "当前案件尚无材料库存版本，请先重新扫描");
    const materials::InventoryItem* item = nullptr;
    for (const auto& i : inventory->revision.items)
        if (i.inventory_ref == ref) item = &i;
    if (!item) return fail("material_not_in_case", "材料库存已变化，请刷新后重试");
    if (!is_audio_file_name(item->display_file_name)) return fail("not_audio", "这份材料不是录音，不能转录为文字");
    // Relative paths are kept as the file system gives them ("\" is an ordinary character on Linux).
    const std::string& rel = item->native_relative_path;
    if (rel.empty() || !core::is_valid_utf8(rel))
        return fail("source_identity_missing", "这份录音还没有完成扫描登记，请先重新扫描材料");
    // An item "calls/a.m4a" in root "r1" gets "audio:r1:calls/a.m4a". Asking again for the same
    // file gives the same key, which is how the enqueue step finds the earlier request.
    const std::string link = "audio:" + *root + ":" + rel;
    auto queued = enqueue_reocr_request(*deps.pool, *space, *root, link);
    if (!queued) return fail("enqueue_failed", queued.error());
    core::Json out = core::Json::object();
    switch (queued->kind) {
        case ReocrEnqueueKind::Queued:
            out["status"] = "queued";
            out["requestId"] = queued->request_id;
            out["message"] = "已排上转录，本轮分析会只处理这一份录音。";
            break;
        case ReocrEnqueueKind::AlreadyQueued:
            out["status"] = "already_queued";
            out["requestId"] = queued->request_id;
            out["message"] = "这份录音已经在等待转录，不重复排队。";
            break;
        case ReocrEnqueueKind::InFlight:
            out["status"] = "in_flight";
            out["requestId"] = queued->request_id;
            out["message"] = "这份录音正在转录中，请等它跑完。";
            break;
    }
    log("action=transcribe outcome=ok status=" + out["status"].get<std::string>() + " elapsed_ms=" + elapsed());
    // An in-flight request has already been claimed by a round. An already queued one is checked
    // as well, since the round meant for it may have failed to start or have ended.
    if (queued->kind != ReocrEnqueueKind::InFlight) ensure_round_for_request(deps, *space, case_file_id, log);
    if (deps.warm_up) deps.warm_up();
    return out;
}

}  // namespace qm::ocr
