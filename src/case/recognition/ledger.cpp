// The OCR attempt ledger: one append-only row per attempt the stage makes or
// refuses, the mark it leaves on the material's coverage item, the row that
// closes a cancelled material's history, and the day counts read from it.
#include <algorithm>
#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/materials/coverage_units.h"
#include "case/ocr/catalogue.h"
#include "case/ocr_engines/ocr_engines.h"
#include "case/recognition/recognition_internal.h"

namespace qm::recognition {

using analysis_jobs::AnalysisJob;

namespace {

// The provider and engine names stored for one LedgerEngine value. Both views point at string
// literals, so a row taken from the table below can be held without copying.
struct LedgerEngineRow {
    std::string_view provider_id, engine_id;
};
// record_ocr_execution_attempt uses the numeric value of LedgerEngine as an index here, so the
// order of these rows has to follow the order of that enum: a row inserted in the middle would
// file later attempts under the wrong engine. The provider names are also matched by the day
// counts below, which ask for "ocr.mineru" and "ocr.textin_free".
constexpr LedgerEngineRow kLedgerEngines[] = {
    {"ocr.mineru", "mineru-precision"},
    {"ocr.paddle_vl", "paddle-vl"},
    {"ocr.paddle_vl", "ppocrv6"},
    {"ocr.textin_free", "textin-xparse-free"},
    {"ocr.local_box", "local-box-paddle-vl"},
};

// The insert and the coverage mark, each a statement of its own on one
// pooled connection (no transaction joins them).
std::expected<void, std::string> write_attempt(db::Connection& conn, const AnalysisJob& job,
                                               std::string_view source_sha256, std::string_view provider_id,
                                               std::string_view engine_id, int64_t attempt_index, bool attempted,
                                               std::string_view outcome, int64_t timeout_seconds, int64_t elapsed_ms,
                                               const std::optional<std::string>& error_code,
                                               const std::optional<std::string>& error_message, int64_t page_count,
                                               bool reused) {
    std::optional<std::string> message;
    // The stored message is cut to 2048 scalars, so a long engine answer does not swell the row.
    // Without an error message the optional stays empty and the column gets NULL, not an empty
    // text.
    if (error_message) message = std::string(core::prefix_scalars(*error_message, 2048));
    auto inserted = conn.execute(
        "INSERT INTO ocr_execution_attempts (id, data_space_id, analysis_job_id, source_sha256, provider_id, "
        "engine_id, attempt_index, attempted, outcome, timeout_seconds, elapsed_ms, error_code, error_message, "
        "created_at, page_count, reused) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        core::new_uuid_v4(), job.data_space_id, job.id, std::string(source_sha256), std::string(provider_id),
        std::string(engine_id), attempt_index, int64_t(attempted ? 1 : 0), std::string(outcome), timeout_seconds,
        elapsed_ms, error_code, message, core::now_rfc3339(), page_count, int64_t(reused ? 1 : 0));
    if (!inserted) return std::unexpected(inserted.error().text());
    // The material's coverage item now carries an engine's intervention.
    auto path = conn.prepare(
        "SELECT relative_path FROM prelink_material_observations WHERE data_space_id = ? AND material_root_id = ? AND "
        "source_sha256 = ? ORDER BY observed_at DESC, id DESC LIMIT 1");
    // The attempt row is already stored at this point. An error returned from here on therefore
    // speaks of the coverage mark, and a caller that repeated the whole call would add a second
    // row.
    if (!path) return std::unexpected(path.error().text());
    path->bind(1, job.data_space_id).value();
    path->bind(2, job.material_root_id).value();
    path->bind(3, source_sha256).value();
    auto found = path->step();
    if (!found) return std::unexpected(found.error().text());
    // No observation of this digest under the root means there is no path to mark. The attempt
    // still counts as recorded, so this is success.
    if (!*found) return {};
    const std::string unit = materials::prelink_unit_ref(path->column_text(0));
    // Assigning an error value destroys the SELECT, so it is no longer open on this connection
    // when the UPDATE runs. The path had to be copied into `unit` first, because the column text
    // belongs to the statement.
    path = std::unexpected(db::DbError::other("done"));
    auto marked = conn.execute(
        "UPDATE coverage_items SET pi_intervened = 1, updated_at = ? WHERE data_space_id = ? AND analysis_job_id = ? "
        "AND unit_ref = ? AND coverage_kind = 'source_view'",
        core::now_rfc3339(), job.data_space_id, job.id, unit);
    if (!marked) return std::unexpected(marked.error().text());
    return {};
}

}  // namespace

// The list is closed: a word that is not in it counts as unsettled. record_cancelled_ocr_attempt
// relies on this to decide whether a material's history still needs a closing row, so a new final
// outcome has to be added here as well.
bool is_settled_attempt_outcome(std::string_view outcome) {
    static constexpr std::string_view kSettled[] = {"succeeded",        "failed",
                                                    "reused",           "breaker_open",
                                                    "grant_failed",     "routing_guidance",
                                                    "routing_invalid_pdf", "routing_password_required",
                                                    "cancelled"};
    for (auto word : kSettled)
        if (outcome == word) return true;
    return false;
}

// The tests run from the most specific to the least. A text that names a paused provider stays
// "breaker_open" even when it also mentions a timeout, and "request timed out" gives "timeout";
// what matches nothing is "failed". run_ocr_route hands the word to its timing trace, while its
// ledger rows use words of their own.
std::string_view classify_ocr_timing_outcome(std::string_view failure) {
    if (ocr::is_ocr_provider_paused(failure)) return "breaker_open";
    if (failure.find("超时") != std::string_view::npos || failure.find("排队超过") != std::string_view::npos)
        return "timeout";
    if (failure.find("timed out") != std::string_view::npos) return "timeout";
    return "failed";
}

// The numbers are checked before a connection is taken, so a refused record touches no database.
// The record holds unsigned 64-bit values and the columns signed ones: an oversized index, timeout
// or elapsed time is an error, while an oversized page count is lowered to the largest signed
// value. A missing elapsed time is stored as 0.
std::expected<void, std::string> record_ocr_execution_attempt(db::Pool& pool, const AnalysisJob& job,
                                                              const OcrAttemptRecord& record) {
    constexpr auto kMax = std::uint64_t(std::numeric_limits<int64_t>::max());
    if (record.attempt_index > kMax) return std::unexpected(std::string("OCR attempt 序号溢出"));
    if (record.timeout_seconds > kMax) return std::unexpected(std::string("OCR timeout 溢出"));
    if (record.elapsed_ms && *record.elapsed_ms > kMax) return std::unexpected(std::string("OCR elapsed 溢出"));
    const auto index = static_cast<std::size_t>(record.engine);
    if (index >= std::size(kLedgerEngines)) return std::unexpected(std::string("OCR 引擎编号无效"));
    const auto& engine = kLedgerEngines[index];
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    return write_attempt(conn->get(), job, record.source_sha256, engine.provider_id, engine.engine_id,
                         int64_t(record.attempt_index), record.attempted, record.outcome,
                         int64_t(record.timeout_seconds), int64_t(record.elapsed_ms.value_or(0)), record.error_code,
                         record.error_message, int64_t(std::min<std::uint64_t>(record.page_count, kMax)),
                         record.reused);
}

// Writes the advice or the hand-over that followed a failed recognition as a row of its own.
// Unlike an attempt it leaves the coverage item alone, and the effect text is cut to 2048 scalars
// as error messages are.
std::expected<void, std::string> record_ocr_pi_intervention(db::Pool& pool, const AnalysisJob& job,
                                                            std::string_view source_sha256, std::string_view signal_code,
                                                            std::string_view action, std::string_view effect) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto inserted = conn->get().execute(
        "INSERT INTO ocr_pi_interventions (id, data_space_id, analysis_job_id, source_sha256, signal_code, action, "
        "effect, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        core::new_uuid_v4(), job.data_space_id, job.id, std::string(source_sha256), std::string(signal_code),
        std::string(action), std::string(core::prefix_scalars(effect, 2048)), core::now_rfc3339());
    if (!inserted) return std::unexpected(inserted.error().text());
    return {};
}

// For callers that do not count attempts themselves: the index is the number of rows this job
// already has for the digest, so after rows 0, 1 and 2 the next one gets 3. The timeout is raised
// to at least 1 and negative times or page counts to 0. The engine names come from the row, not
// from the table above.
std::expected<void, std::string> record_ocr_attempt(db::Pool& pool, const AnalysisJob& job,
                                                    std::string_view source_sha256, const AttemptRow& row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto index = conn->get().prepare(
        "SELECT count(*) FROM ocr_execution_attempts WHERE data_space_id = ? AND analysis_job_id = ? AND "
        "source_sha256 = ?");
    if (!index) return std::unexpected(index.error().text());
    index->bind(1, job.data_space_id).value();
    index->bind(2, job.id).value();
    index->bind(3, source_sha256).value();
    auto step = index->step();
    if (!step) return std::unexpected(step.error().text());
    const int64_t attempt_index = index->column_int64(0);
    // The count is read, so its statement is destroyed before write_attempt uses the same
    // connection for its insert.
    index = std::unexpected(db::DbError::other("done"));
    return write_attempt(conn->get(), job, source_sha256, row.provider_id, row.engine_id, attempt_index,
                         row.attempted, row.outcome, std::max<int64_t>(1, row.timeout_seconds),
                         std::max<int64_t>(0, row.elapsed_ms), row.error_code, row.error_message,
                         std::max<int64_t>(0, row.page_count), row.reused);
}

// Adds a closing row when the material has rows and at least one of them is unsettled. With no row
// at all, or with settled rows alone, it answers success and writes nothing, so a job cancelled
// before the material reached an engine leaves no trace here.
std::expected<void, std::string> record_cancelled_ocr_attempt(db::Pool& pool, const AnalysisJob& job,
                                                              std::string_view source_sha256) {
    std::uint64_t rows = 0;
    bool open = false;
    {
        // The inner block gives the connection back before record_ocr_execution_attempt takes one
        // from the same pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto st = conn->get().prepare(
            "SELECT outcome FROM ocr_execution_attempts WHERE data_space_id = ? AND analysis_job_id = ? AND "
            "source_sha256 = ?");
        if (!st) return std::unexpected(st.error().text());
        st->bind(1, job.data_space_id).value();
        st->bind(2, job.id).value();
        st->bind(3, source_sha256).value();
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text());
            if (!*row) break;
            ++rows;
            // The loop does not stop at the first unsettled row, because the full row count
            // becomes the index of the closing row: with two rows before it, the cancellation gets
            // index 2.
            open = open || !is_settled_attempt_outcome(st->column_text(0));
        }
    }
    if (rows == 0 || !open) return {};
    OcrAttemptRecord cancel;
    cancel.source_sha256 = std::string(source_sha256);
    cancel.outcome = "cancelled";
    cancel.error_code = "analysis_job_cancelled";
    cancel.error_message = "处理被停止，这一份识别没有跑完。";
    cancel.engine = LedgerEngine::Mineru;
    cancel.attempt_index = rows;
    cancel.timeout_seconds = 1;
    cancel.elapsed_ms = 0;
    auto r = record_ocr_execution_attempt(pool, job, cancel);
    if (!r)
        base::append_diagnostic_log_line("[material-recognition] action=cancel_ocr_attempt_failed job=" + job.id +
                                         " error=" + r.error());
    return r;
}

// The copy counts when both it and its marker exist: for "a.pdf" the marker is "a.ready" beside
// it. A copy without its marker is treated as absent, and so is one whose status cannot be read,
// because the error code takes the place of an exception.
std::optional<std::filesystem::path> find_unlocked_pdf_copy(const RecognitionServices& services,
                                                            std::string_view data_space_id,
                                                            std::string_view source_sha256) {
    if (!services.unlocked_pdf_copy_path) return std::nullopt;
    auto copy = services.unlocked_pdf_copy_path(data_space_id, source_sha256);
    if (!copy) return std::nullopt;
    std::filesystem::path marker = *copy;
    marker.replace_extension(".ready");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*copy, ec) || !std::filesystem::is_regular_file(marker, ec))
        return std::nullopt;
    return copy;
}

// ---------------------------------------------------------------- day counts

std::string local_day_start_text(core::SystemTime now) {
    // When the start of the local day cannot be worked out, the moment itself is used. A count
    // from that text then covers next to nothing instead of failing.
    return core::format_rfc3339(core::start_of_local_day(now).value_or(now));
}

// Sums the pages of successful runs. Reused texts are left out because no engine was called for
// them. `created_at` is compared as text, so `since` has to be written in the same form as the
// stored times; local_day_start_text supplies it for the callers here. No matching row gives 0.
std::expected<std::int64_t, std::string> provider_pages_since(db::Pool& pool, std::string_view provider_id,
                                                              std::string_view since) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = conn->get().prepare(
        "SELECT COALESCE(SUM(page_count), 0) FROM ocr_execution_attempts WHERE provider_id = ? AND outcome = "
        "'succeeded' AND reused = 0 AND created_at >= ?");
    if (!st) return std::unexpected(st.error().text());
    st->bind(1, provider_id).value();
    st->bind(2, since).value();
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    return *row ? st->column_int64(0) : 0;
}

// The count lives in the MinerU gate, whose soft cap reads it.
std::int64_t mineru_pages_used_today() { return ocr_engines::mineru_ocr_gate().pages_today(); }

void add_mineru_pages_used_today(std::int64_t pages) { ocr_engines::mineru_ocr_gate().add_pages_today(pages); }

void refresh_mineru_pages_used_today(db::Pool& pool, core::SystemTime now) {
    // A failed read keeps the count it had.
    auto pages = provider_pages_since(pool, "ocr.mineru", local_day_start_text(now));
    if (pages) ocr_engines::mineru_ocr_gate().set_pages_today(std::max<std::int64_t>(*pages, 0));
}

// The ledger is read when the day held in memory differs from today, so calling this for every
// material costs little. Between reads run_ocr_route adds the pages of its own runs. The day is
// set after a successful read, so a failed one is tried again at the next call.
void refresh_textin_pages_today(db::Pool& pool, core::SystemTime now) {
    const std::string today = core::to_local(now).date_text();
    if (ocr::textin_ledger_day() == today) return;
    auto pages = provider_pages_since(pool, "ocr.textin_free", local_day_start_text(now));
    if (!pages) {
        base::append_diagnostic_log_line("[ocr] 统计 TextIn 当日页数失败: " + pages.error());
        return;
    }
    ocr::set_textin_day(today, std::max<std::int64_t>(*pages, 0));
}

}  // namespace qm::recognition
