// One material of a running job: claim a waiting re-recognition or
// transcription request, check the file, re-link an identical verified text,
// read the file's own text or run the OCR route (artifact cache first, then
// the engines, every attempt in the audit ledger), materialise the text and
// settle the request.
#include <fmt/format.h>

#include <stdlib.h>

#include <chrono>
#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "case/materials/coverage_units.h"
#include "case/materials/file_identity.h"
#include "case/materials/material_classification.h"
#include "case/materials/source_view_activation.h"
#include "case/ocr/attachment_ocr.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/reocr.h"
#include "case/ocr/route.h"
#include "case/ocr/route_decision.h"
#include "case/ocr/text_cleanup.h"
#include "documents/pdf/pdf.h"
#include "case/recognition/recognition_internal.h"

namespace qm::recognition {

namespace fs = std::filesystem;
using analysis_jobs::AnalysisJob;

// The owner of an analysis job is read as a case here: this id is what the queries below compare
// with `case_file_id`.
std::string case_of(const AnalysisJob& job) { return job.owner_id; }

// Gathers the different handles an exclusion may be recorded against: path, document link, prelink
// observation and source reference. The space and the root come from the job, the rest from the
// material.
materials::ExclusionScope exclusion_scope(const AnalysisJob& job, const MaterialRecord& m) {
    materials::ExclusionScope s;
    s.data_space_id = job.data_space_id;
    s.material_root_id = job.material_root_id;
    s.relative_path = m.relative_path;
    s.document_link_id = m.document_link_id;
    s.prelink_observation_id = m.observation_id;
    s.source_ref = m.source_ref;
    return s;
}

// Lowers ASCII letters alone and leaves other bytes as they are, so "录音.MP3" is tested as "录音.mp3"
// and its UTF-8 name is not damaged.
bool is_audio_name(std::string_view file_name) {
    std::string lower(file_name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ocr::is_audio_file_name(lower);
}

// Tells whether this document already has a readable text. An active view without a markdown
// reference does not count. recognition_body asks this to decide whether an exclusion or the audio
// rule may be passed over for a material that was read before.
std::expected<bool, RecognitionError> has_active_markdown_view(db::Connection& conn, std::string_view data_space_id,
                                                              std::string_view document_link_id) {
    auto st = conn.prepare(
        "SELECT EXISTS( SELECT 1 FROM source_views WHERE data_space_id = ? AND document_link_id = ? AND state = "
        "'active' AND markdown_ref IS NOT NULL )");
    if (!st) return std::unexpected(RecognitionError::database(st.error().text()));
    st->bind(1, data_space_id).value();
    st->bind(2, document_link_id).value();
    auto row = st->step();
    if (!row) return std::unexpected(RecognitionError::database(row.error().text()));
    return *row && st->column_int64(0) != 0;
}

// A failed query is returned as an error and not as "no". The callers differ in what they do with
// it: the watch in recognise_material fails the material, while the vision clock carries on.
std::expected<bool, RecognitionError> cancel_requested(db::Pool& pool, const AnalysisJob& job) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(RecognitionError::database(conn.error().text()));
    auto n = analysis_jobs::count_cancel_requests(conn->get(), job);
    if (!n) return std::unexpected(RecognitionError::database(n.error().text()));
    return *n > 0;
}

// The folders an import rule once excluded and whose exclusion was later revoked. recognition_body
// lets files under them past the output-folder rule, since a revoked exclusion says the folder is
// wanted. Exclusions from other sources or of single files are not listed.
std::expected<std::vector<std::string>, RecognitionError> revoked_preexcluded_folders(db::Connection& conn,
                                                                                    const AnalysisJob& job) {
    auto st = conn.prepare(
        "SELECT DISTINCT relative_path FROM material_exclusions WHERE data_space_id = ? AND material_root_id = ? "
        "AND target_kind = 'folder' AND source = 'import_rule' AND state = 'revoked' AND reason_code LIKE "
        "'import_preexclude:%' AND relative_path IS NOT NULL");
    if (!st) return std::unexpected(RecognitionError::database(st.error().text()));
    st->bind(1, job.data_space_id).value();
    st->bind(2, job.material_root_id).value();
    std::vector<std::string> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(RecognitionError::database(row.error().text()));
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

// For these requests the `document_link_id` column holds a key that begins with "audio:" in place
// of a real link id. The set leaves out requests that have been claimed, and two requests with the
// same key give one entry.
std::expected<std::set<std::string>, RecognitionError> queued_audio_keys(db::Connection& conn, const AnalysisJob& job) {
    auto st = conn.prepare(
        "SELECT document_link_id FROM material_reocr_requests WHERE data_space_id = ? AND material_root_id = ? AND "
        "state = 'queued' AND claimed_at IS NULL AND document_link_id LIKE 'audio:%'");
    if (!st) return std::unexpected(RecognitionError::database(st.error().text()));
    st->bind(1, job.data_space_id).value();
    st->bind(2, job.material_root_id).value();
    std::set<std::string> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(RecognitionError::database(row.error().text()));
        if (!*row) break;
        out.insert(st->column_text(0));
    }
    return out;
}

namespace {

// How long a cancelled material waits for its stopped engine call to end.
constexpr std::chrono::seconds kAbandonedBodyWait{2};
// How long the watch over a material in work waits for one answer to
// whether its job was cancelled; a later tick asks again.
constexpr std::chrono::milliseconds kCancelCheckLimit{50};

// Counts characters by their UTF-8 lead byte, so a cut does not fall inside a well-formed
// character: "材料A" cut to 2 keeps 6 bytes. settle_claim uses it to bound the reason it stores.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0, i = 0;
    while (i < text.size() && chars < max_chars) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The shifts test the leading bits: 0xE6 >> 4 is 0xE, so that character takes 3 bytes. A
        // stray continuation byte counts as one character of one byte, and so does a lead byte
        // whose sequence runs past the end, so the loop moves on each time and stays within the
        // text.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size()) len = 1;
        i += len;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

// A re-recognition or transcription request that this run has taken over. Its id later separates
// the new artifact from the earlier one and is used to settle the request.
struct Claim {
    std::string id;
    // The active view the request would replace. It stays empty for a transcription, for a request
    // keyed by source, and for a linked document without an active view.
    std::optional<std::string> previous_source_view_id;
    bool audio = false;
};

// The oldest waiting request of this material.
std::expected<std::optional<Claim>, std::string> find_waiting_request(db::Connection& conn, const AnalysisJob& job,
                                                                      const MaterialRecord& m) {
    // A request can be keyed in three ways, tried by kind of material: audio by a key made of root
    // and path, other files by their document link, and files that were never linked by their
    // source in the root. The function reads and changes nothing, so claim_request can run it
    // outside and inside its transaction.
    std::optional<Claim> found;
    if (is_audio_name(m.file_name)) {
        auto st = conn.prepare(
            "SELECT id FROM material_reocr_requests WHERE data_space_id = ? AND material_root_id = ? AND "
            "document_link_id = ? AND state = 'queued' ORDER BY requested_at ASC, id ASC LIMIT 1");
        if (!st) return std::unexpected("重新识别请求数据库失败: " + st.error().text());
        st->bind(1, job.data_space_id).value();
        st->bind(2, job.material_root_id).value();
        st->bind(3, audio_request_key(job.material_root_id, m.relative_path)).value();
        auto row = st->step();
        if (!row) return std::unexpected("重新识别请求数据库失败: " + row.error().text());
        if (*row) found = Claim{st->column_text(0), std::nullopt, true};
    } else {
        // The record may lack a link although an earlier scan linked the same path. The newest
        // observation of that path then supplies it, and with none the link is bound as NULL and
        // matches nothing.
        std::optional<std::string> link = m.document_link_id;
        if (!link) {
            auto st = conn.prepare(
                "SELECT document_link_id FROM material_observations WHERE data_space_id = ? AND material_root_id = ? "
                "AND relative_path = ? AND document_link_id IS NOT NULL ORDER BY observed_at DESC, id DESC LIMIT 1");
            if (!st) return std::unexpected("重新识别请求数据库失败: " + st.error().text());
            st->bind(1, job.data_space_id).value();
            st->bind(2, job.material_root_id).value();
            st->bind(3, m.relative_path).value();
            auto row = st->step();
            if (!row) return std::unexpected("重新识别请求数据库失败: " + row.error().text());
            if (*row) link = st->column_text(0);
        }
        // The request has to point at a live link of this case. If the link has an active view,
        // that view must be bound to this material by source reference or by path; if it has none,
        // the link itself must be the material's. The left joins keep requests without a view. A
        // match by source reference comes before a match by path, and the oldest request wins
        // within each group.
        auto st = conn.prepare(
            "SELECT request.id, view.id FROM material_reocr_requests request "
            "JOIN document_links link ON link.id = request.document_link_id AND link.data_space_id = "
            "request.data_space_id AND link.unlinked_at IS NULL AND link.case_file_id = ?3 "
            "LEFT JOIN source_views view ON view.data_space_id = request.data_space_id AND view.document_link_id = "
            "link.id AND view.state = 'active' "
            "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND "
            "binding.material_root_id = request.material_root_id "
            "WHERE request.data_space_id = ?1 AND request.material_root_id = ?2 AND request.state = 'queued' AND "
            "((binding.source_ref = ?4 OR binding.relative_path = ?5) OR (view.id IS NULL AND link.id = ?6)) "
            "ORDER BY CASE WHEN binding.source_ref = ?4 THEN 0 ELSE 1 END, request.requested_at ASC, request.id ASC "
            "LIMIT 1");
        if (!st) return std::unexpected("重新识别请求数据库失败: " + st.error().text());
        st->bind(1, job.data_space_id).value();
        st->bind(2, job.material_root_id).value();
        st->bind(3, case_of(job)).value();
        st->bind(4, m.source_ref).value();
        st->bind(5, m.relative_path).value();
        st->bind(6, link).value();
        auto row = st->step();
        if (!row) return std::unexpected("重新识别请求数据库失败: " + row.error().text());
        if (*row) found = Claim{st->column_text(0), st->column_optional_text(1), false};
        // Reached when no linked request matched, which includes materials that have no link at
        // all.
        if (!found) {
            // A material whose recognition failed before it was linked is
            // asked for by its source in the root.
            auto by_source = conn.prepare(
                "SELECT id FROM material_reocr_requests WHERE data_space_id = ? AND material_root_id = ? AND "
                "document_link_id = ? AND state = 'queued' ORDER BY requested_at ASC, id ASC LIMIT 1");
            if (!by_source) return std::unexpected("重新识别请求数据库失败: " + by_source.error().text());
            by_source->bind(1, job.data_space_id).value();
            by_source->bind(2, job.material_root_id).value();
            by_source->bind(3, ocr::source_reocr_key(job.material_root_id, m.relative_path)).value();
            auto waiting = by_source->step();
            if (!waiting) return std::unexpected("重新识别请求数据库失败: " + waiting.error().text());
            if (*waiting) found = Claim{by_source->column_text(0), std::nullopt, false};
        }
    }
    return found;
}

// Finds and claims the oldest waiting request of this material (compare-and-set on 'queued').
// Most materials have none: a read finds that without taking the writer's lock.
std::expected<std::optional<Claim>, std::string> claim_request(db::Pool& pool, const AnalysisJob& job,
                                                               const MaterialRecord& m) {
    {
        // This block ends before the transaction begins, so the reading connection is back in the
        // pool by then.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("重新识别请求数据库失败: " + conn.error().text());
        auto waiting = find_waiting_request(conn->get(), job, m);
        if (!waiting) return std::unexpected(waiting.error());
        if (!*waiting) return std::optional<Claim>();
    }
    // The search is repeated inside the write transaction, because another worker may have claimed
    // the request since the first look, or an older one may have become visible. What the first
    // look found is not carried over.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("重新识别请求数据库失败: " + txn.error().text());
    auto& conn = txn->conn();
    auto waiting = find_waiting_request(conn, job, m);
    if (!waiting) return std::unexpected(waiting.error());
    std::optional<Claim> found = std::move(*waiting);
    if (!found) return std::optional<Claim>();
    auto changed = conn.execute(
        "UPDATE material_reocr_requests SET state = 'claimed', claimed_at = ?3 WHERE id = ?1 AND data_space_id = ?2 "
        "AND state = 'queued'",
        found->id, job.data_space_id, core::now_rfc3339());
    if (!changed) return std::unexpected("重新识别请求数据库失败: " + changed.error().text());
    // No row changed means the request was no longer queued. The transaction is left uncommitted
    // and the material goes on as one without a request.
    if (*changed != 1) return std::optional<Claim>();
    if (auto c = txn->commit(); !c) return std::unexpected("重新识别请求数据库失败: " + c.error().text());
    return found;
}

// Closes a claimed request that the run did not consume, with a reason fit for display. It writes
// "failed" for each outcome it settles, even for an activated material, where the reason says that
// the work was done but not registered. Errors are logged and not returned, because the material's
// own outcome is already decided.
void settle_claim(db::Pool& pool, const AnalysisJob& job, const Claim& claim, const MaterialOutcome& outcome) {
    std::string reason;
    if (auto* f = std::get_if<Failed>(&outcome)) reason = f->error.text();
    else if (auto* n = std::get_if<NotApplicable>(&outcome)) reason = "材料本轮未纳入处理：" + n->reason;
    else if (std::holds_alternative<Activated>(outcome)) reason = "本轮已完成但未登记为消费";
    else if (std::holds_alternative<Excluded>(outcome)) reason = "材料已被排除，本轮未重新识别";
    else return;  // skipped: the claim stays for the next run
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) {
        base::append_diagnostic_log_line("[forced-reocr] settle failed: " + txn.error().text());
        return;
    }
    auto settled = ocr::settle_reocr_request(txn->conn(), claim.id, job.data_space_id, "failed", cut_chars(reason, 300));
    if (!settled) {
        // A request that is no longer open needs no settling, so that answer is passed over
        // without a log line. Other errors are logged.
        if (settled.error().code != ocr::kReocrRequestNotOpen)
            base::append_diagnostic_log_line("[forced-reocr] settle failed: " + settled.error().message);
        return;
    }
    if (auto c = txn->commit(); !c) base::append_diagnostic_log_line("[forced-reocr] settle failed: " + c.error().text());
}

// The ledger's code for an engine run's failure text.
std::string_view run_failure_code(std::string_view failure) {
    // Reads the code at the start of the failure text. Two quota codes fold into one:
    // "ocr_provider_quota_exhausted: x" and "ocr_quota_exhausted: x" both give
    // "ocr_quota_exhausted". A text with no known code in front counts as a plain provider error.
    if (failure.starts_with("ocr_provider_quota_exhausted:") || failure.starts_with("ocr_quota_exhausted:"))
        return "ocr_quota_exhausted";
    if (failure.starts_with("ocr_lane_busy")) return "ocr_lane_busy";
    if (failure.starts_with("ocr_deterministic_reject")) return "ocr_deterministic_reject";
    if (failure.starts_with("ocr_provider_unavailable:")) return "ocr_provider_unavailable";
    return "ocr_provider_error";
}

// How the live progress line names an engine.
std::string_view engine_label(std::string_view engine) {
    if (engine == "textin-xparse-free") return "TextIn 免费识别";
    if (engine == "paddle-vl") return "PaddleOCR-VL";
    if (engine == "ppocrv6") return "PP-OCR";
    if (engine == "mineru-precision") return "MinerU";
    return "本地识别服务";
}

// How logs name an engine.
std::string_view engine_key(std::string_view engine) {
    // Engines without a shorter key are logged under their engine id, as "paddle-vl" and "ppocrv6"
    // are.
    if (engine == "mineru-precision") return "mineru";
    if (engine == "textin-xparse-free") return "textin";
    if (engine == "local-box-paddle-vl") return "local-box";
    return engine;
}

// Declared ahead of its definition because run_ocr_route, which calls it, stands between the two
// unnamed namespaces.
std::expected<std::optional<materials::CoveringExclusion>, RecognitionError> exclusion_now(db::Pool& pool,
                                                                                          const AnalysisJob& job,
                                                                                          const MaterialRecord& m);


}  // namespace

// The OCR route of one material: refusals of files no engine can read, the
// route's engines in chain order, a verified artifact of the same identity
// reused before an engine is called, and every attempt and refusal in the
// ledger. A ledger write that fails ends the call with that failure.
std::expected<materials::OcrExecutionResult, RecognitionError> run_ocr_route(const RecognitionServices& s,
                                                                             const AnalysisJob& job,
                                                                             const MaterialRecord& m,
                                                                             const fs::path& path,
                                                                             std::string_view reason,
                                                                             const std::optional<std::string>& forced,
                                                                             std::chrono::steady_clock::time_point started,
                                                                             const core::CancelToken& cancel,
                                                                             const std::optional<ConvertedOcrSource>& converted,
                                                                             std::optional<materials::CoveringExclusion>* excluded) {
    db::Pool& pool = *s.manager->pool;
    using Failure = std::unexpected<RecognitionError>;
    // Wraps a failure text as a source error. The code in front of the text carries meaning:
    // is_ocr_service_failure looks at how it begins to decide whether the vision model gets a
    // turn, so a reworded prefix changes what happens next.
    auto fail = [](std::string text) { return Failure(RecognitionError::source(std::move(text))); };
    // An exclusion of the material ends the call: the lookup's failure, or
    // the exclusion handed to the caller.
    auto exclusion_stop = [&]() -> std::optional<Failure> {
        // An empty answer means go on. Otherwise the caller returns what it gets. When an
        // exclusion was found it is also copied to `excluded`, and the failure beside it is just a
        // way out, so recognition_body has to look at `excluded` before it reads the result.
        auto ex = exclusion_now(pool, job, m);
        if (!ex) return Failure(ex.error());
        if (!*ex) return std::nullopt;
        if (excluded) *excluded = **ex;
        return Failure(RecognitionError::source(std::string(kExcludedDuringRecognition)));
    };
    // An empty answer means the row was stored. The defaults describe a refusal, with no attempt,
    // no pages and no time spent, so the calls for refusals name little and a real run has to pass
    // `attempted` itself.
    auto record = [&](LedgerEngine engine, std::string outcome, std::optional<std::string> code,
                      std::optional<std::string> message, std::uint64_t index, std::uint64_t timeout,
                      std::optional<std::uint64_t> elapsed = std::nullopt, std::uint64_t pages = 0,
                      bool attempted = false, bool reused = false) -> std::optional<Failure> {
        OcrAttemptRecord row;
        row.source_sha256 = m.source_sha256;
        row.outcome = std::move(outcome);
        row.error_code = std::move(code);
        row.error_message = std::move(message);
        row.attempt_index = index;
        row.page_count = pages;
        row.timeout_seconds = timeout;
        row.elapsed_ms = elapsed.value_or(0);
        row.attempted = attempted;
        row.reused = reused;
        row.engine = engine;
        if (auto r = record_ocr_execution_attempt(pool, job, row); !r)
            return Failure(RecognitionError::database(r.error()));
        return std::nullopt;
    };
    auto intervene = [&](std::string_view signal, std::string_view action,
                         std::string_view effect) -> std::optional<Failure> {
        if (auto r = record_ocr_pi_intervention(pool, job, m.source_sha256, signal, action, effect); !r)
            return Failure(RecognitionError::database(r.error()));
        return std::nullopt;
    };
    // A copy the lawyer unlocked is what the engines read.
    const std::optional<fs::path> unlocked = find_unlocked_pdf_copy(s, job.data_space_id, m.source_sha256);
    // Both branches are paths that outlive this call's work, so the reference binds without a
    // copy. `unlocked` has to stay in scope as long as `read_path` is used.
    const fs::path& read_path = unlocked ? *unlocked : path;
    // A requested re-recognition skips this check and goes on to the engines. For the rest a
    // broken PDF ends here with a ledger row, an intervention that suggests saving the file again,
    // and a log line. The row is filed under PaddleVl although no engine was called, which is why
    // `attempted` stays false.
    if (!forced) {
        if (auto refusal = ocr::invalid_pdf_refusal(path)) {
            if (auto f = record(LedgerEngine::PaddleVl, "routing_invalid_pdf", "ocr_deterministic_reject", *refusal, 0,
                                300))
                return *f;
            if (auto f = intervene("ocr_invalid_pdf", "suggest_user_resave_as_pdf", *refusal)) return *f;
            base::append_diagnostic_log_line("[material-recognition] action=invalid_pdf_precheck job=" + job.id +
                                             " source=" + m.relative_path + " outcome=deterministic_reject");
            return fail("ocr_deterministic_reject: " + *refusal);
        }
    }
    // An unlocked copy makes the password of the original irrelevant, since the engines read the
    // copy. Without one a protected file is refused before any engine is chosen, even for a
    // requested re-recognition.
    if (!unlocked) {
        if (auto notice = ocr::password_protected_pdf_notice(path)) {
            if (auto f = record(LedgerEngine::Mineru, "routing_password_required", "ocr_password_required", *notice,
                                0, 300))
                return *f;
            return fail("ocr_password_required: " + *notice);
        }
    }

    auto settings = s.load_settings ? s.load_settings() : std::expected<settings::Settings, std::string>(
                                                              std::unexpected(std::string("no settings")));
    // The keyed engines' verified activations, looked up once for the whole
    // chain (the breakers are asked about these); a lookup that fails ends
    // the call with its text.
    OcrActivations activations;
    std::uint32_t flags = 0;
    // Collects which engines are at hand as bits: 1 for PaddleOCR, 256 for MinerU and, further
    // down, 65536 for a local service. PaddleOCR together with a local service gives 65537.
    // decide_ocr_route reads the word by these positions.
    for (const auto& [provider, bit] : {std::pair{"ocr.paddle_vl", 1u}, std::pair{"ocr.mineru", 1u << 8}}) {
        bool ready = false;
        if (s.ocr_activation) {
            auto found = s.ocr_activation(provider);
            if (!found) return fail(found.error());
            // Read before the move on the next line, which empties the looked-up value. A provider
            // without an activation is stored too, so the breaker check can tell it was looked up.
            ready = found->has_value();
            activations.emplace(provider, std::move(*found));
        } else {
            // Without the activation lookup this answers for the key alone, and `activations`
            // stays empty.
            ready = s.engine_key_ready && s.engine_key_ready(provider);
        }
        if (ready) flags |= bit;
    }
    if (ocr::local_ocr_endpoint_from_settings(settings)) flags |= 1u << 16;
    const std::string lower_name = core::ascii_lower(m.file_name);
    // The kind follows the material's own name even when a converted file is sent, while the size
    // and name given to the route rules are those of the converted file. The .docx test comes
    // first so that such a file gets its own kind.
    const ocr::OcrMaterialKind kind = lower_name.ends_with(".docx")             ? ocr::OcrMaterialKind::Word
                                      : ocr::has_office_extension(lower_name) ? ocr::OcrMaterialKind::Office
                                                                               : ocr::OcrMaterialKind::Other;
    // The file the engines read: a converted one under its own name and size.
    // A negative size reads as the largest one, so no size rule lets it through.
    const std::string& source_name = converted ? converted->file_name : m.file_name;
    const std::uint64_t size = converted        ? converted->size
                               : m.byte_size < 0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : std::uint64_t(m.byte_size);
    auto inputs = ocr::build_ocr_route_inputs(source_name, size, 0,
                                              m.relative_path + " " + source_name + " " + std::string(reason), false);
    if (core::ascii_lower(source_name).ends_with(".pdf")) {
        // Counts the pages of the file the engines will read. When a PDF was reduced to its
        // scanned pages, that is the reduced file: 4 pages for a long document with 4 scans. A
        // count of 100 leaves the flag as it was and 101 sets it; a PDF whose pages cannot be
        // counted leaves it too.
        auto pages = pdf::pdf_page_count(read_path);
        if (pages && *pages >= 101) inputs.over_paddle_page_limit = true;
    }
    // The count has to belong to today before it is read on the next line. The first material
    // after local midnight triggers the ledger read and the later ones find the day already set.
    refresh_textin_pages_today(pool, s.clock->now());
    inputs.textin_pages_today = ocr::textin_pages_today();
    auto decision = ocr::decide_ocr_route(kind, inputs, flags, s.ocr_lanes.mineru_free, s.ocr_lanes.paddle_free);
    if (auto* refused = std::get_if<ocr::OcrRefused>(&decision)) {
        // The refusal is filed under the engine that stands for the kind: MinerU for Office files,
        // PaddleVl otherwise. The row and the intervention are written before the failure is
        // worded, so an audit write that fails is what the caller sees.
        const LedgerEngine engine =
            kind == ocr::OcrMaterialKind::Office ? LedgerEngine::Mineru : LedgerEngine::PaddleVl;
        if (auto f = record(engine, "routing_guidance", "routing_guidance", refused->message, 0, 300)) return *f;
        if (auto f = intervene("ocr_routing_guidance", "suggest_user_credential_action", refused->message)) return *f;
        // A format the only engine at hand cannot read: no waiting mends it.
        if (refused->reason == ocr::OcrRefusalReason::FormatUnreadable) return fail("材料格式不支持：" + refused->message);
        return fail(ocr::ocr_guidance_failure(reason, refused->message));
    }
    if (std::holds_alternative<ocr::OcrNoRoute>(decision)) return fail(std::string(ocr::kOcrDirectRouteRefusal));
    const std::vector<std::uint8_t>& route = std::get<ocr::OcrEngines>(decision).codes;
    // A kept text of the same engine, content and settings is used before any engine runs.
    auto kept_text = [&](std::uint8_t code, std::size_t position,
                         std::uint64_t timeout) -> std::expected<std::optional<OcrRouteOutcome>, RecognitionError> {
        // A requested re-recognition must not get an old text back, so it finds nothing here.
        // Without an artifact store or without an identity there is nothing to look for either. A
        // lookup that fails is an error and not a miss, which keeps a database fault from causing
        // a paid engine call.
        if (forced || !s.manager->artifacts) return std::optional<OcrRouteOutcome>();
        auto identity = ocr_artifact_identity(ocr::attachment_ocr_engine_id(code), m.source_sha256, std::nullopt);
        if (!identity) return std::optional<OcrRouteOutcome>();
        auto found = s.manager->artifacts->load_verified_ocr_artifact(job.data_space_id, *identity);
        if (!found) return std::unexpected(RecognitionError::database(found.error()));
        if (!*found) return std::optional<OcrRouteOutcome>();
        return std::optional<OcrRouteOutcome>(ocr_outcome_from_artifact(**found, *identity, code, position, timeout));
    };
    // Reuse is written as a row with its pages but with zero time and `attempted` false. The
    // `reused` mark keeps these pages out of provider_pages_since, so a text read twice does not
    // use up the day's allowance.
    auto record_reuse = [&](const OcrRouteOutcome& o, std::size_t index, std::uint64_t timeout) {
        return record(ledger_engine_of(o.code), "reused", std::nullopt, std::nullopt, index, timeout, 0,
                      std::uint64_t(count_page_markers(o.result.text)), false, true);
    };
    // Code 0 is TextIn: its pages go to the TextIn count after a run. Whether it is in the route
    // is told to the outcome keeper before anything is looked up.
    const bool has_textin = std::ranges::find(route, std::uint8_t{0}) != route.end();
    OcrChainOutcomes outcomes(has_textin && !inputs.certificate_rule);
    if (!forced && s.manager->artifacts) {
        // Looks through the kept texts of the whole route before the chain is put in order. A text
        // good enough ends the call with a reuse row. If none is, those found along the way can
        // still be taken with take_cached when their engine's turn comes.
        auto best = outcomes.prescan(route, ocr::ocr_chain_mode(inputs), job.id, kept_text);
        if (!best) return std::unexpected(std::move(best.error()));
        if (*best) {
            if (auto f = record_reuse(**best, (*best)->position, (*best)->timeout)) return *f;
            return std::move((*best)->result);
        }
    }
    // The chain may run in another order than the route, so positions from here on refer to
    // `codes`. `timeouts` runs parallel to it and is read with the same index.
    const std::vector<std::uint8_t> codes = ocr::order_ocr_chain(route, inputs, s.ocr_lanes);
    const std::vector<std::uint64_t> timeouts = ocr::ocr_chain_timeouts(codes);
    // The grants of this recognition attempt are bound to its id.
    const std::string attempt_id = core::new_uuid_v4();

    std::vector<std::string> failures;
    // Tries the engines one after another. An engine that is held back, gets no grant or fails
    // adds a line to `failures` and the loop goes on; an accepted text, a cancel, an exclusion or
    // a failed ledger write leaves the function.
    for (std::size_t p = 0; p < codes.size(); ++p) {
        const std::uint8_t code = codes[p];
        if (outcomes.skips(code)) continue;
        const LedgerEngine ledger = ledger_engine_of(code);
        const std::uint64_t timeout = timeouts[p];
        const std::string_view engine = ocr::attachment_ocr_engine_id(code);
        const std::string provider(ocr::attachment_ocr_provider_id(code));
        // The attempt index is the position in the chain and not a running count. If position 0 is
        // passed over here for want of an identity, the first row written has index 1. `forced`
        // goes into the identity, so a requested run is kept apart from the ordinary text of the
        // same file.
        auto identity = ocr_artifact_identity(engine, m.source_sha256, forced);
        if (!identity) continue;
        // A text found by the earlier look is taken first and the store is asked again when there
        // was none. For a requested run kept_text answers nothing.
        std::optional<OcrRouteOutcome> kept = outcomes.take_cached(code);
        if (!kept) {
            auto found = kept_text(code, p, timeout);
            if (!found) return std::unexpected(std::move(found.error()));
            kept = std::move(*found);
        }
        if (kept) {
            if (auto f = record_reuse(*kept, p, timeout)) return *f;
            // A kept text is not accepted outright: the outcome keeper may hold it and let the
            // next engine try. It can then still be the answer after the loop, through at_end.
            if (auto answer = outcomes.reused(std::move(*kept))) return std::move(answer->result);
            continue;
        }
        // With no OCR service the failure is remembered for the summary, but no ledger row is
        // written.
        if (!s.ocr) {
            failures.push_back(provider + "(ocr_provider_unavailable): OCR 服务不可用");
            continue;
        }
        // Asked before a grant is issued, so a provider known to be paused costs neither a grant
        // nor a call. A notice that starts with the quota code is kept apart from other pauses,
        // because the summary shown to the user is built from these codes.
        if (auto notice = ocr_breaker_holds_back(s, engine, activations)) {
            const std::string held_code =
                notice->starts_with("ocr_provider_quota_exhausted:") ? "ocr_quota_exhausted" : "ocr_provider_error";
            const std::string detail = ocr::ocr_error_detail(*notice);
            if (auto f = record(ledger, "breaker_open", held_code, detail, p, timeout)) return *f;
            failures.push_back(provider + "(" + held_code + "): " + detail);
            continue;
        }
        // A grant that cannot be issued concerns this engine, so it is recorded and the next one
        // is tried. A grant that was issued but does not pass its check ends the whole call.
        auto issued = issue_route_ocr_grant(s, job, attempt_id, *identity);
        if (!issued) {
            const std::string detail = ocr::ocr_error_detail(issued.error());
            if (auto f = record(ledger, "grant_failed", "ocr_provider_unavailable", detail, p, timeout)) return *f;
            failures.push_back(provider + ": " + detail);
            continue;
        }
        if (m.byte_size < 0) return fail("材料大小无效");
        if (auto checked = check_route_ocr_grant(s, *issued, job, attempt_id, m, *identity); !checked)
            return fail(checked.error());
        // Excluded by now: no engine is called for it.
        if (auto stop = exclusion_stop()) return *stop;
        const std::string unit = materials::prelink_unit_ref(m.relative_path);
        set_material_progress_backend(job.id, unit, engine_label(engine));
        set_material_progress_phase(job.id, unit, "", "processing");
        const materials::OcrExecutionGrant grant = ocr_port_grant(*issued);
        const auto called = std::chrono::steady_clock::now();
        // Two clocks start from different points: the trace gets the start of the material, while
        // `called` measures this engine's run and gives the elapsed time of its ledger row.
        OcrTimingTrace trace(std::string(engine_key(engine)), m.source_sha256, started);
        // A named object, so that the request settings of this engine last through the call below
        // and end with this turn of the loop. An unnamed one would be gone before the call.
        const ocr::OcrEngineRequestScope request(route_engine_request(codes, p, timeout));
        // The engine reads the unlocked copy if there is one, but is told the material's own file
        // name. The progress function refers to the local trace, so it must not be called after
        // this call has returned.
        auto r = s.ocr->run_ocr_with_progress(read_path, m.file_name, *identity, grant, cancel,
                                              [&trace](std::string_view state, std::optional<std::uint64_t> pages) {
                                                  trace.apply_progress(state, pages);
                                              });
        // A material given up on leaves no row after its cancellation row.
        if (cancel.is_cancelled()) return std::unexpected(RecognitionError::execution("analysis_job_cancelled"));
        // Excluded while the engine ran: its answer is dropped.
        if (auto stop = exclusion_stop()) {
            if (r) trace.finish("succeeded", true, std::uint64_t(count_page_markers(r->text)));
            else trace.finish(classify_ocr_timing_outcome(r.error()), false);
            return *stop;
        }
        const auto elapsed = std::uint64_t(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - called).count()));
        if (r) {
            // Typed text of a Word document and text-layer pages of a PDF are put in before the
            // pages are counted, so the count and the stored text agree. The digest is worked out
            // again after each change, since it has to describe the text it travels with.
            if (converted && !converted->word_native_text.empty()) {
                r->text = append_word_native_text(r->text, converted->word_native_text);
                r->text_sha256 = core::sha256_hex(r->text);
            }
            if (converted && !converted->text_layer_pages.empty()) {
                r->text = merge_text_layer_pages(converted->text_layer_pages, r->text);
                r->text_sha256 = core::sha256_hex(r->text);
            }
            const auto pages = std::uint64_t(count_page_markers(r->text));
            trace.finish("succeeded", true, pages);
            if (auto f = record(ledger, "succeeded", std::nullopt, std::nullopt, p, timeout, elapsed, pages, true))
                return *f;
            // The counters in memory follow the ledger row, so a row that could not be written
            // adds nothing to them. Code 0 feeds the TextIn count and code 3 the MinerU count;
            // other engines have no day count here.
            if (code == 0) ocr::add_textin_pages(std::int64_t(pages));
            if (code == 3) add_mineru_pages_used_today(std::int64_t(pages));
            r->identity = *identity;
            r->expected_identity = *identity;
            // A text that was produced may still be held back as too weak. The loop then goes on
            // to the next engine, and the held text can come out through at_end.
            if (auto answer = outcomes.produced(weigh_ocr_outcome(std::move(*r), code, p, timeout)))
                return std::move(answer->result);
            continue;
        }
        trace.finish(classify_ocr_timing_outcome(r.error()), false);
        const std::string failure_code(run_failure_code(r.error()));
        const std::string detail = ocr::ocr_error_detail(r.error());
        // A provider its breaker holds back was not called.
        const bool breaker = ocr::is_ocr_provider_paused(r.error());
        // A refusal by the breaker inside the call gets no elapsed time and `attempted` false, so
        // that it does not look like a slow run. A real failure keeps its time and counts as
        // attempted.
        if (auto f = record(ledger, breaker ? "breaker_open" : "failed", failure_code, detail, p, timeout,
                            breaker ? 0 : elapsed, 0, !breaker))
            return *f;
        failures.push_back(provider + "(" + failure_code + "): " + detail);
    }
    // Reached when no engine gave a text that was accepted at once. The keeper may still return
    // one it held, which beats failing; otherwise the collected failures become one text, and the
    // material is put up for an exception review before the call fails.
    if (auto answer = outcomes.at_end()) return std::move(answer->result);
    const std::string exhausted = summarize_ocr_provider_failures(failures);
    if (auto f = intervene("ocr_rule_attempts_exhausted", "queue_for_pi_exception_review", exhausted)) return *f;
    return fail(exhausted);
}

namespace {

// The answer of the recognition body before materialisation.
struct Recognised {
    fs::path path;
    std::string text;
    std::optional<materials::OcrExecutionResult> ocr;
    // The file's own text as this pass read it, after its size and digest
    // check, so that the source view is built without reading it again.
    std::optional<materials::DirectExtractionOutcome> direct_read;
    bool audio = false;
    bool allow_override = false;
};
// An active, verified view found for the same content. The material is linked to it instead of
// being recognised; `file_identity` is checked again when the link is written.
struct MovedContent {
    std::string source_view_id, document_link_id, document_id, file_identity;
};
using BodyAnswer = std::variant<Recognised, MovedContent, MaterialOutcome>;

// Asks the database afresh each time and keeps nothing. The recognition steps call it before and
// after their slow parts, so an exclusion made while an engine or a model was running is still
// noticed before its text is used.
std::expected<std::optional<materials::CoveringExclusion>, RecognitionError> exclusion_now(db::Pool& pool,
                                                                                          const AnalysisJob& job,
                                                                                          const MaterialRecord& m) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(RecognitionError::database(conn.error().text()));
    auto found = materials::lookup_covering_exclusion(conn->get(), exclusion_scope(job, m));
    if (!found) return std::unexpected(RecognitionError::database(found.error().text()));
    return *found;
}

// OCR failures that are the service's fault get a look by the vision model.
bool is_ocr_service_failure(const RecognitionError& e) {
    // The error has to be of the source kind and its text has to start with one of three codes,
    // colon included. "ocr_deterministic_reject: ..." does not qualify: the fault lies in the
    // file, and the OCR failure stands.
    if (e.kind != RecognitionError::Kind::SourcePreparation) return false;
    for (std::string_view code : {"ocr_quota_exhausted:", "ocr_provider_unavailable:", "ocr_provider_error:"})
        if (e.detail.starts_with(code)) return true;
    return false;
}

// The vision step's own clock (from the step's start), the material's time
// limit (from the material's start) and the job's cancel request.
class MaterialVisionClock final : public VisionTranscriptionClock {
public:
    // Services, job and token are held by reference and must outlive the clock. In vision_fallback
    // it is a local object, so they do. The unit is copied.
    MaterialVisionClock(const RecognitionServices& s, const AnalysisJob& job, std::string unit,
                        std::chrono::steady_clock::time_point material_started, const core::CancelToken& cancel)
        : s_(s), job_(job), unit_(std::move(unit)), material_started_(material_started), cancel_(cancel) {}
    // Progress functions handed out earlier may outlive the clock. Taking the lock lets a report
    // in progress finish first, and clearing `live` silences later ones, so the live line is not
    // rewritten after the step.
    ~MaterialVisionClock() override {
        std::lock_guard g(reporting_->mu);
        reporting_->live = false;
    }
    std::chrono::milliseconds elapsed() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - step_started_);
    }
    // A failed query is no cancel request.
    bool is_cancelled() override {
        // The token is asked first because it costs no query. The database is asked when the token
        // is still unset.
        if (cancel_.is_cancelled()) return true;
        auto yes = cancel_requested(*s_.manager->pool, job_);
        return yes && *yes;
    }
    // What is left of the material's limit once the reserve for the work
    // after the transcription is kept back.
    std::optional<std::chrono::milliseconds> remaining() const override {
        // With a limit of 600 s, 500 s spent and a reserve of 60 s, 40 s are left. After 580 s the
        // result would be -40 s and is raised to 0, so the caller sees no negative time.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 material_started_);
        return std::max(s_.material_time_limit - spent - kVisionTimeReserve, std::chrono::milliseconds(0));
    }
    // The material's live line names the model a page is read with, until
    // the step has ended.
    VisionProgressSink progress_sink() const override {
        // The function holds copies and a shared pointer but not the clock itself, which is why it
        // can still be called once the clock is gone. The lock is held during the report, so the
        // destructor cannot overtake it.
        return [reporting = reporting_, job = job_.id, unit = unit_](std::string_view provider, std::string_view model) {
            std::lock_guard g(reporting->mu);
            if (reporting->live) report_vision_progress(job, unit, provider, model);
        };
    }

private:
    // Shared by the clock and the functions it hands out, and freed with the last of them. `mu`
    // guards `live`.
    struct Reporting {
        std::mutex mu;
        bool live = true;
    };
    const RecognitionServices& s_;
    const AnalysisJob& job_;
    std::string unit_;
    std::chrono::steady_clock::time_point material_started_;
    // Set when the clock is built. In vision_fallback that is after the pages were prepared, so
    // the preparation counts against the material's limit but not against the step's own time.
    std::chrono::steady_clock::time_point step_started_ = std::chrono::steady_clock::now();
    const core::CancelToken& cancel_;
    std::shared_ptr<Reporting> reporting_ = std::make_shared<Reporting>();
};

// What the vision step answers: nothing (the OCR failure stands), a result
// to materialise, a failure of its own (the job's cancel, a lookup), or the
// exclusion it found.
using VisionAnswer =
    std::variant<std::monostate, materials::OcrExecutionResult, RecognitionError, materials::CoveringExclusion>;

// The vision transcription of a picture whose OCR failed with `ocr_failure`.
// The typed text of a pictures-only Word document follows the transcription.
VisionAnswer vision_fallback(const RecognitionServices& s, const AnalysisJob& job, const MaterialRecord& m,
                             const fs::path& path, const std::optional<Claim>& claim,
                             std::chrono::steady_clock::time_point started, const ocr::AttachmentOcrInput& input,
                             const core::CancelToken& cancel, std::string_view ocr_failure) {
    db::Pool& pool = *s.manager->pool;
    std::expected<VisionPages, std::string> pages;
    if (s.vision_pages) {
        pages = s.vision_pages(path);
    } else if (input.temp_folder) {
        // A pictures-only Word document: its pictures, one page each, as prepared for OCR.
        pages = vision_file_pages(input.path);
        if (pages) pages->kind = VisionPages::Kind::PictureOnlyDocx;
    } else {
        pages = vision_file_pages(path);
    }
    // Nothing a vision model can look at: the OCR failure stands.
    if (!pages) return std::monostate{};
    base::append_diagnostic_log_line("[material-recognition] action=vision_transcribe stage=begin job=" + job.id +
                                     " ocr_failure=" + std::string(ocr_failure));
    {
        // Looked up before pages are sent to the model, and once more after it has answered. The
        // block gives the lookup a scope of its own.
        auto ex = exclusion_now(pool, job, m);
        if (!ex) return ex.error();
        if (*ex) return **ex;
    }
    const std::string unit = materials::prelink_unit_ref(m.relative_path);
    set_material_progress_detail(job.id, unit, kVisionProgressLabel);
    set_material_progress_phase(job.id, unit, kVisionProgressLabel, "processing");
    set_material_progress_backend(job.id, unit, kVisionProgressLabel);
    MaterialVisionClock clock(s, job, unit, started, cancel);
    auto seen = run_vision_transcription(pages, s.vision, clock, "case", job.id);
    std::string engine = "ai_vision_transcription", prompt_version = "vision-transcription-v1";
    // A transcription that ended before all pages were done keeps its text but is marked partial;
    // the reason "completed" is what earns "verified".
    std::optional<std::string> quality = seen.reason_code == "completed" ? "verified" : "partial";
    std::string model = seen.model;
    if (!seen.ok) {
        // A cancel is a failure of its own, so that the material ends as cancelled and not with
        // the OCR failure. Other failures, and a missing text in a PDF or without a named model,
        // return nothing and let the OCR failure stand.
        if (seen.reason_code == "cancelled") return RecognitionError::execution("analysis_job_cancelled");
        // A picture the model looked at and found no writing on is kept as a
        // placeholder, so that it is not sent to OCR and the model again.
        if (seen.reason_code != "no_text" || seen.kind == VisionPages::Kind::Pdf || seen.reported_model.empty())
            return std::monostate{};
        engine = "ai_vision_no_text";
        prompt_version = "vision-no-text-v1";
        model = seen.reported_model;
        // A picture set counts as verified when the model tried each page: 3 tried of 5 gives
        // "partial", 5 of 5 gives "verified".
        quality = seen.attempted_pages < seen.page_count ? "partial" : "verified";
        // Some text has to stand here, because recognition_body refuses a blank one and the
        // material would fail again in each run.
        seen.text = "[图]";
        base::append_diagnostic_log_line("[material-recognition] action=vision_transcribe stage=no_text_placeholder job=" +
                                         job.id + " attempted_pages=" + std::to_string(seen.attempted_pages) +
                                         " quality=" + *quality);
    }
    // Excluded while the model read it: the transcription is dropped.
    {
        auto ex = exclusion_now(pool, job, m);
        if (!ex) return ex.error();
        if (*ex) return **ex;
    }
    materials::OcrExecutionResult r;
    // The identity decides which stored text is found again, so engine, model and prompt version
    // are part of it. For a requested re-recognition the request's id goes into the configuration
    // digest, which gives it an identity apart from the earlier text. Changing a part of this
    // makes kept transcriptions go unfound.
    r.identity = {m.source_sha256, engine, model,
                  vision_config_sha256(prompt_version, claim && !claim->audio ? std::string_view(claim->id) : ""), 1};
    r.expected_identity = r.identity;
    r.text = append_word_native_text(seen.text, input.word_native_text);
    if (!input.text_layer_pages.empty()) r.text = merge_text_layer_pages(input.text_layer_pages, r.text);
    r.store_as_artifact = true;
    if (s.manager->artifacts) {
        auto stored = s.manager->artifacts->load_verified_ocr_artifact(job.data_space_id, r.identity);
        if (!stored) return RecognitionError::source(stored.error());
        if (*stored) {
            // The text kept for this identity stands, so a picture reads the
            // same in every run.
            r.text = (*stored)->text;
            r.store_as_artifact = false;
            // So is the quality marked for it, not this run's.
            quality = materials::read_ocr_quality_mark(s.manager->data_root, (*stored)->id);
        }
    }
    // Worked out last, because the text may just have been replaced by the stored one. A digest
    // taken earlier would then describe another text.
    r.text_sha256 = core::sha256_hex(r.text);
    r.verification_state = "verified";
    r.coverage_state = quality;
    return r;
}

// The case's active, verified view of this content bound to this place of
// the root, whose link still names the file of `file_identity`.
std::expected<std::optional<ReusableSourceView>, std::string> reusable_view_row(db::Pool& pool, const AnalysisJob& job,
                                                                                const MaterialRecord& m,
                                                                                std::string_view file_identity) {
    // CROSS JOIN makes SQLite keep the written join order, and the plus sign before
    // `link.case_file_id` keeps an index on that column from being chosen. A partial view taken
    // directly from the file is passed over unless it has been edited, so that such a file is read
    // again. A binding by source reference comes before one by path, and the newest revision comes
    // first.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // From the documents of this content to their links, so that the look-up
    // stays an index search however many views the case holds (rows of a
    // link share its data space).
    auto st = conn->get().prepare(
        "SELECT view.id, link.id, link.document_id, link.file_identity FROM documents doc "
        "CROSS JOIN document_links link ON link.document_id = doc.id AND link.data_space_id = doc.data_space_id "
        "CROSS JOIN document_content_versions version ON version.document_link_id = link.id AND "
        "version.data_space_id = link.data_space_id AND version.document_id = doc.id AND version.source_sha256 = "
        "doc.source_sha256 AND version.verification_state = 'verified' "
        "CROSS JOIN source_views view ON view.document_link_id = link.id AND view.data_space_id = link.data_space_id "
        "AND view.content_version_id = version.id AND view.state = 'active' "
        "CROSS JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND "
        "binding.material_root_id = ?4 AND (binding.source_ref = ?5 OR binding.relative_path = ?6) "
        "WHERE doc.data_space_id = ?1 AND doc.source_sha256 = ?3 AND +link.case_file_id = ?2 AND "
        "link.unlinked_at IS NULL "
        "AND NOT (view.quality_state = 'partial' AND EXISTS (SELECT 1 FROM source_view_provenance p WHERE "
        "p.source_view_id = view.id AND p.origin = 'trusted_direct') AND NOT EXISTS (SELECT 1 FROM "
        "source_view_edit_origins e WHERE e.source_view_id = view.id)) "
        "ORDER BY CASE WHEN binding.source_ref = ?5 THEN 0 ELSE 1 END, view.revision DESC, view.id DESC LIMIT 1");
    if (!st) return std::unexpected(st.error().text());
    st->bind(1, job.data_space_id).value();
    st->bind(2, case_of(job)).value();
    st->bind(3, m.source_sha256).value();
    st->bind(4, job.material_root_id).value();
    st->bind(5, m.source_ref).value();
    st->bind(6, m.relative_path).value();
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // The file's identity is compared here and not in the query, so it is the best row that has to
    // match. If it names another file there is no reuse, even if a lower row would have matched.
    // The path in the result stays empty for find_reusable_source_view to fill.
    if (!*row || st->column_text(3) != file_identity) return std::optional<ReusableSourceView>();
    return std::optional<ReusableSourceView>(
        ReusableSourceView{st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3), {}});
}

// A PDF whose pages are drawn as text except some that are pictures (a
// judgment with a scanned seal page): the engines read a file of the picture
// pages alone, and the drawn pages keep their text layer. Any other PDF goes
// to the engines whole: one all scanned, one with an invisible text layer
// over its page pictures (no page drawn), one whose text is garbled, or one
// that does not open here (the route reports why).
std::expected<ocr::AttachmentOcrInput, std::string> picture_pages_of_pdf(const fs::path& path,
                                                                         std::string_view file_name) {
    // Returning this object with just the path set means "send the whole file". recognition_body
    // recognises a prepared file by its non-empty file name, so that field is filled near the end,
    // after the reduced file exists.
    ocr::AttachmentOcrInput input;
    input.path = path;
    auto inspected = pdf::inspect_pdf(path);
    // Splitting pays when some pages are scans and others are not: 2 of 12 goes on, while 0 of 12
    // and 12 of 12 return here.
    if (!inspected || inspected->garbage_text || inspected->pages_needing_ocr.empty() ||
        inspected->pages_needing_ocr.size() >= inspected->page_count)
        return input;
    // One entry per page of the original. An empty optional marks a page whose text comes from the
    // engine, and an empty string marks a blank page. For a drawn page, a scan and a blank one the
    // list is text, nothing, "", and the reduced file holds page 2 alone. The merge afterwards
    // depends on this difference.
    std::vector<std::optional<std::string>> pages;
    std::vector<pdf::MergeInput> picture_pages;
    for (std::uint32_t i = 0; i < inspected->page_count; ++i) {
        const auto& page = inspected->pages[i];
        if (page.needs_ocr) {
            pages.emplace_back();
            // The index counts from 0 and the page range from 1, with both ends included: index 4
            // asks for pages 5 to 5.
            picture_pages.push_back({path, i + 1, i + 1});
        } else if (page.drawn) {
            pages.emplace_back(page.text);
        } else if (page.visible == 0) {
            pages.emplace_back(std::string());  // a blank page
        } else {
            return input;  // a text layer that is not drawn text: the whole file is read
        }
    }
    // The scanned pages are the lawyer's papers: a fresh folder only this
    // user can enter.
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(std::string("无法建立识别用的临时文件夹"));
    // mkdtemp writes the final name over the six X characters, so it needs a string it may change.
    // It creates the folder with access for its owner alone.
    std::string tmpl = (tmp / "qm-ocr-pages-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string("无法建立识别用的临时文件夹"));
    const fs::path folder = tmpl;
    // From here on the folder travels with the result and its receiver takes charge of it. The
    // error path below removes it itself, because the result is dropped there.
    input.temp_folder = folder;
    const fs::path subset = folder / "pages.pdf";
    if (auto merged = pdf::merge_pdf_files(picture_pages, subset, 0, 0); !merged) {
        fs::remove_all(folder, ec);
        return std::unexpected("取出 PDF 的扫描页失败：" + merged.error().reason);
    }
    input.path = subset;
    // When the size cannot be read it stays unset, and recognition_body passes 0 on to the route
    // rules.
    if (const auto size = fs::file_size(subset, ec); !ec) input.size = size;
    input.file_name = file_name.empty() ? std::string("pages.pdf") : std::string(file_name);
    input.text_layer_pages = std::move(pages);
    base::append_diagnostic_log_line(fmt::format("[pdf] PDF 共 {} 页，其中 {} 页是扫描页：只把扫描页交给识别，其余页用文字层",
                                                 inspected->page_count, picture_pages.size()));
    return input;
}

// What the engines read of a material that needs OCR: a HEIC/HEIF picture
// converted, a pictures-only Word document's pictures (with its typed text),
// a partly scanned PDF's picture pages, or the file itself. The preparation runs as a task of its own and stops
// with the material.
std::expected<ocr::AttachmentOcrInput, RecognitionError> prepare_recognition_input(const fs::path& path,
                                                                                   std::string_view file_name,
                                                                                   const core::CancelToken& cancel) {
    // The extension is taken from the path on disk and not from the name shown. PDFs are examined
    // in the calling task, HEIC/HEIF and .docx files are converted in a task of their own, and
    // other files are passed on with nothing but their path.
    const std::string ext = core::ascii_lower(path.extension().string());
    const bool heic = ext == ".heic" || ext == ".heif";
    if (ext == ".pdf") {
        auto pages = picture_pages_of_pdf(path, file_name);
        if (!pages) return std::unexpected(RecognitionError::source(std::move(pages).error()));
        return std::move(*pages);
    }
    if (!heic && ext != ".docx") {
        ocr::AttachmentOcrInput input;
        input.path = path;
        return input;
    }
    // A started preparation is awaited to its end (it is local and short), so
    // that the folder it makes always reaches its owner.
    auto handle = core::WorkerPool::shared().submit(
        [path, name = std::string(file_name)] { return ocr::prepare_ocr_input(path, name); }, cancel);
    auto done = handle.wait();
    if (!done) {
        // Both conditions have to hold for the failure to count as the job's cancel. A task that
        // ended in another way is reported as a preparation that broke off.
        if (done.error().kind == core::TaskErrorKind::Cancelled && cancel.is_cancelled())
            return std::unexpected(RecognitionError::execution("analysis_job_cancelled"));
        return std::unexpected(RecognitionError::source(heic ? "HEIC/HEIF OCR 预处理任务异常终止"
                                                             : "纯图片 DOCX OCR 预处理任务异常终止"));
    }
    // Two layers of result: the outer one told whether the task ran, and this one tells whether
    // the preparation worked. Its message is passed on as it is.
    if (!*done) return std::unexpected(RecognitionError::source(std::move(done->error())));
    return std::move(**done);
}

// Works from the cheap refusals to the costly work: exclusions and skip rules, the file check, a
// re-link of known content, the file's own text, and then a transcription or the OCR route. It
// returns a text, a moved view or a final outcome and leaves storing the view to
// recognise_material, which may have given up on it by then. Order matters: a rule moved behind
// the engines would still hold, but after the file had been sent out.
BodyAnswer recognition_body(const RecognitionServices& s, const AnalysisJob& job, const fs::path& root,
                            const MaterialRecord& m, const std::optional<Claim>& claim,
                            std::chrono::steady_clock::time_point started, const core::CancelToken& cancel) {
    db::Pool& pool = *s.manager->pool;
    auto failed = [](RecognitionError e) -> BodyAnswer { return MaterialOutcome{Failed{std::move(e)}}; };
    const bool audio_claimed = claim && claim->audio;

    // Entry: an exclusion that holds recognition back ends here; one by the
    // lawyer over a text already read lets the material go on.
    std::optional<materials::CoveringExclusion> carried;
    {
        auto ex = exclusion_now(pool, job, m);
        if (!ex) return failed(ex.error());
        if (*ex) {
            // An import rule blocks in any case. Another exclusion blocks when the material has no
            // link or its document has no readable active view.
            bool blocks = (*ex)->source == materials::ExclusionSource::import_rule || !m.document_link_id;
            if (!blocks) {
                auto conn = pool.acquire();
                if (!conn) return failed(RecognitionError::database(conn.error().text()));
                auto has = has_active_markdown_view(conn->get(), job.data_space_id, *m.document_link_id);
                if (!has) return failed(has.error());
                blocks = !*has;
            }
            if (blocks) return MaterialOutcome{Excluded{**ex}};
            // Remembered for the file check below: if the file is gone or changed, the material
            // ends as excluded and not as failed. The material gets no further than the re-link,
            // because the second lookup after it returns Excluded while the exclusion still holds.
            carried = **ex;
        }
    }
    // Skip rules, unless this is a requested transcription.
    if (!audio_claimed) {
        std::optional<std::string> reason = materials::material_skip_reason(m.file_name);
        if (!reason) {
            // Asked when the name alone gave no reason. A file in an output folder is skipped
            // unless it lies under a folder whose import exclusion was revoked; the reset affects
            // this reason and not one based on the name.
            reason = material_output_folder_reason(m.relative_path, s.firm_collab_in_use && s.firm_collab_in_use());
            if (reason) {
                auto conn = pool.acquire();
                if (!conn) return failed(RecognitionError::database(conn.error().text()));
                auto folders = revoked_preexcluded_folders(conn->get(), job);
                if (!folders) return failed(folders.error());
                if (is_under_revoked_preexcluded_folder(m.relative_path, *folders)) reason.reset();
            }
        }
        // A recording that already has a readable text is let through, so it can be re-linked
        // below. If no view is found to link, the later audio check ends it with the same reason.
        if (reason == "audio_transcription_pending" && m.document_link_id) {
            auto conn = pool.acquire();
            if (!conn) return failed(RecognitionError::database(conn.error().text()));
            auto has = has_active_markdown_view(conn->get(), job.data_space_id, *m.document_link_id);
            if (!has) return failed(has.error());
            if (*has) reason.reset();
        }
        if (reason) return MaterialOutcome{NotApplicable{*reason}};
    }
    // The file: inside the root, unchanged since the scan.
    auto path = resolve_material_path(root, m.relative_path);
    std::expected<void, std::string> same;
    // Compares size and digest with those of the scan, because views and artifacts are stored
    // under that digest. A file changed since then would put a new text under the old content's
    // name.
    if (path) same = verify_material_unchanged(*path, m.source_sha256, m.byte_size);
    if (!path || !same) {
        if (carried) return MaterialOutcome{Excluded{*carried}};
        return failed(RecognitionError::source(!path ? path.error() : same.error()));
    }
    // An empty file holds nothing to read: no engine is asked.
    if (m.byte_size == 0) return failed(RecognitionError::source(std::string(kEmptyMaterialReason)));
    // An identical verified text already active in this case: re-link it.
    if (!claim) {
        auto identity = materials::resolve_file_identity(*path);
        if (!identity) return failed(RecognitionError::source(identity.error().text()));
        auto found = reusable_view_row(pool, job, m, identity->file_identity);
        if (!found) return failed(RecognitionError::database(found.error()));
        if (*found) return MovedContent{(*found)->source_view_id, (*found)->document_link_id, (*found)->document_id,
                                        (*found)->file_identity};
    }
    {
        // This lookup also ends a material that was let through at the entry but could not be
        // re-linked, before its text is read or sent anywhere.
        auto ex = exclusion_now(pool, job, m);
        if (!ex) return failed(ex.error());
        if (*ex) return MaterialOutcome{Excluded{**ex}};
    }
    if (is_audio_name(m.file_name) && !audio_claimed) return MaterialOutcome{NotApplicable{"audio_transcription_pending"}};

    // The lawyer allowed this file to be processed although a rule held it back.
    bool allow_override = false;
    {
        // The override counts for this job's scan generation and for a complete scan. It is tied
        // to the native path and its codec, so the rule has to name exactly the file the inventory
        // item names.
        auto conn = pool.acquire();
        if (!conn) return failed(RecognitionError::database(conn.error().text()));
        auto st = conn->get().prepare(
            "SELECT EXISTS( SELECT 1 FROM material_inventory_scans scan JOIN material_inventory_items item ON "
            "item.scan_id = scan.id AND item.data_space_id = scan.data_space_id AND item.source_ref = ?4 AND "
            "item.access_state = 'accessible' AND item.handling_state = 'processable' JOIN "
            "material_inventory_rule_overrides rule ON rule.data_space_id = scan.data_space_id AND "
            "rule.material_root_id = scan.material_root_id AND rule.native_path_codec = item.native_path_codec AND "
            "rule.native_relative_path = item.native_relative_path AND rule.decision = 'allow_processing' AND "
            "rule.state = 'active' WHERE scan.data_space_id = ?1 AND scan.material_root_id = ?2 AND "
            "scan.scan_generation = ?3 AND scan.state = 'complete' )");
        if (!st) return failed(RecognitionError::database(st.error().text()));
        st->bind(1, job.data_space_id).value();
        st->bind(2, job.material_root_id).value();
        st->bind(3, job.scan_generation).value();
        st->bind(4, m.source_ref).value();
        auto row = st->step();
        if (!row) return failed(RecognitionError::database(row.error().text()));
        allow_override = *row && st->column_int64(0) != 0;
    }
    // materialise builds the same three options from the same claim and flags. They need to be
    // changed in both places, or the view would be built under other rules than the text was read
    // with.
    materials::ExtractionGateOptions options;
    options.allow_short_plain_text = allow_override;
    options.audio_to_recognition = audio_claimed;
    options.direct_text_mode = claim ? 3 : 1;
    if (!s.manager->extraction) return failed(RecognitionError::source("材料抽取服务不可用"));
    set_material_progress_backend(job.id, materials::prelink_unit_ref(m.relative_path), "文件自带文字");
    auto read = s.manager->extraction->read_material_text_with_options(*path, m.file_name,
                                                                       materials::pack_extraction_options(options));
    Recognised out;
    out.path = *path;
    out.audio = audio_claimed;
    out.allow_override = allow_override;
    using K = materials::DirectExtractionOutcome::Kind;
    switch (read.kind) {
        case K::DirectText:
            // The text is cleaned from `read` before `read` is moved on the next line. The
            // unchanged outcome goes along so that materialisation need not open the file again.
            out.text = ocr::clean_ocr_markdown(read.text);
            out.direct_read = std::move(read);
            break;
        case K::Skipped:
        // Here the text field carries the reason and not content. Neither case is a failure: the
        // material is reported as not applicable.
        case K::TooShort: return MaterialOutcome{NotApplicable{read.text}};
        case K::Error: return failed(RecognitionError::source(read.text));
        case K::NeedsRecognition:
            // The file has no usable text of its own. A claimed audio request goes to the
            // transcription service and the rest to OCR, where the extraction's text serves as the
            // reason given to the route.
            if (audio_claimed) {
                if (!s.transcribe)
                    return failed(RecognitionError::source(
                        "ocr_provider_unavailable: 还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 "
                        "配置并验证。"));
                auto loaded = s.load_settings ? s.load_settings()
                                              : std::expected<settings::Settings, std::string>(
                                                    std::unexpected(std::string("没有设置来源")));
                if (!loaded) return failed(RecognitionError::source("读取设置失败: " + loaded.error()));
                // The identity comes from the settings and the digest of the recording, so
                // switching to another channel leads to a new transcript. No identity means no
                // channel is set up, which gets the same message as a missing service.
                auto identity = transcript_artifact_identity(*loaded, m.source_sha256);
                if (!identity)
                    return failed(RecognitionError::source(
                        "ocr_provider_unavailable: 还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 "
                        "配置并验证。"));
                // The transcript is kept as an artifact of its channel, so the
                // source view reads it as it reads an OCR result, and the same
                // recording sent to the same channel is not uploaded again.
                materials::OcrExecutionResult r;
                r.identity = *identity;
                r.expected_identity = r.identity;
                r.verification_state = "verified";
                r.coverage_state = "verified";
                std::optional<materials::VerifiedOcrArtifact> stored;
                if (s.manager->artifacts) {
                    auto found = s.manager->artifacts->load_verified_ocr_artifact(job.data_space_id, *identity);
                    if (!found) return failed(RecognitionError::source(found.error()));
                    stored = std::move(*found);
                }
                if (stored) {
                    // A stored transcript is used as it is: no upload, no second cleaning, and no
                    // new artifact.
                    r.text = std::move(stored->text);
                    r.store_as_artifact = false;
                } else {
                    // Excluded by now: the recording is not uploaded.
                    {
                        auto ex = exclusion_now(pool, job, m);
                        if (!ex) return failed(ex.error());
                        if (*ex) return MaterialOutcome{Excluded{**ex}};
                    }
                    const std::string unit = materials::prelink_unit_ref(m.relative_path);
                    set_material_progress_backend(job.id, unit, "录音转文字");
                    set_material_progress_phase(job.id, unit, "", "processing");
                    auto t = s.transcribe(*path, m.byte_size, transcription_hotwords(pool, job, loaded, s.hotwords_dir),
                                          cancel);
                    // Asked before the transcription's own result, because a stopped upload
                    // usually comes back as an error and would otherwise be shown as a failure of
                    // the service.
                    if (cancel.is_cancelled()) return failed(RecognitionError::execution("analysis_job_cancelled"));
                    if (!t) return failed(RecognitionError::source(t.error()));
                    // Excluded while it was transcribed: the transcript is dropped.
                    {
                        auto ex = exclusion_now(pool, job, m);
                        if (!ex) return failed(ex.error());
                        if (*ex) return MaterialOutcome{Excluded{**ex}};
                    }
                    // Cleaned before it is stored, so a later run that loads it gets the same
                    // text. The digest below is taken from this cleaned form.
                    r.text = ocr::clean_ocr_markdown(*t);
                    r.store_as_artifact = true;
                }
                out.text = r.text;
                r.text_sha256 = core::sha256_hex(r.text);
                out.ocr = std::move(r);
            } else {
                auto input = prepare_recognition_input(*path, m.file_name, cancel);
                if (!input) return failed(input.error());
                // A named owner in this scope, so the temporary folder is held through the OCR
                // route and also through the vision step, which may read the prepared file again.
                const ocr::PreparedOcrFolder prepared_folder{input->temp_folder};
                std::optional<ConvertedOcrSource> converted;
                // The file name tells whether a converted file exists. Without one the route uses
                // the material's own name and size.
                if (!input->file_name.empty())
                    converted = ConvertedOcrSource{input->file_name, input->size.value_or(0), input->word_native_text,
                                                   input->text_layer_pages};
                std::optional<materials::CoveringExclusion> excluded;
                auto r = run_ocr_route(s, job, m, input->path, read.text,
                                       claim ? std::optional<std::string>(claim->id) : std::nullopt, started, cancel,
                                       converted, &excluded);
                // Looked at before the result, because run_ocr_route returns a failure along with
                // the exclusion and the material would otherwise be reported as failed.
                if (excluded) return MaterialOutcome{Excluded{std::move(*excluded)}};
                // The vision model is asked when the services failed and not when the file was
                // refused. If it has nothing to offer, `r` is unchanged and the OCR failure is
                // returned below.
                if (!r && is_ocr_service_failure(r.error()) && s.vision) {
                    auto seen = vision_fallback(s, job, m, *path, claim, started, *input, cancel, r.error().detail);
                    if (std::holds_alternative<materials::OcrExecutionResult>(seen)) {
                        r = std::get<materials::OcrExecutionResult>(std::move(seen));
                    } else if (std::holds_alternative<RecognitionError>(seen)) {
                        return failed(std::get<RecognitionError>(std::move(seen)));
                    } else if (auto* ex = std::get_if<materials::CoveringExclusion>(&seen)) {
                        return MaterialOutcome{Excluded{std::move(*ex)}};
                    }
                }
                if (!r) return failed(r.error());
                // The body text is a cleaned copy, while the OCR result keeps its own text next to
                // the digest that was taken from it.
                out.text = ocr::clean_ocr_markdown(r->text);
                out.ocr = std::move(*r);
            }
            break;
    }
    if (core::is_blank(out.text)) return failed(RecognitionError::source("材料直抽正文为空"));
    {
        // The last look in this function, covering the time spent in the steps above.
        auto ex = exclusion_now(pool, job, m);
        if (!ex) return failed(ex.error());
        if (*ex) return MaterialOutcome{Excluded{**ex}};
    }
    return out;
}

// Builds one request from the reading and the job and hands it to the pipeline. `recognised` comes
// by value because its text and results are moved out of it. The four answers of the pipeline map
// one to one onto the outcomes of this stage.
MaterialOutcome materialise(const RecognitionServices& s, const AnalysisJob& job, const MaterialRecord& m,
                            Recognised recognised, const std::optional<Claim>& claim,
                            const std::function<void()>& write_queued) {
    set_material_progress_phase(job.id, materials::prelink_unit_ref(m.relative_path), "", "converting");
    materials::MaterializationRequest req;
    req.material_path = recognised.path;
    req.recognised_text = std::move(recognised.text);
    req.ocr_result = std::move(recognised.ocr);
    req.direct_read = std::move(recognised.direct_read);
    req.options.audio_to_recognition = recognised.audio;
    req.options.allow_short_plain_text = recognised.allow_override;
    req.options.direct_text_mode = claim ? 3 : 1;
    req.pipeline = s.manager;
    req.context = {job.data_space_id, case_of(job), job.material_root_id, job.scan_generation, job.id};
    req.item = {m.relative_path, m.file_name, m.source_sha256, m.byte_size, m.modified_at, m.source_ref};
    // Given when a request was claimed, so that the pipeline knows which request is being answered
    // and which view it would replace.
    if (claim) req.reocr = materials::ReocrRequest{claim->id, job.data_space_id, claim->previous_source_view_id};
    req.write_queued = write_queued;
    auto done = materials::materialize_recognized_material(std::move(req));
    using O = materials::MaterializationOutcome;
    if (auto* a = std::get_if<O::Activated>(&done.value)) return Activated{a->source_view_id};
    if (auto* e = std::get_if<O::Excluded>(&done.value)) return Excluded{e->exclusion};
    if (auto* i = std::get_if<O::Ignored>(&done.value)) return NotApplicable{i->reason};
    return Failed{RecognitionError::of(std::get<O::Failed>(done.value).error)};
}

MaterialOutcome link_moved_material(const RecognitionServices& s, const AnalysisJob& job, const MaterialRecord& m,
                                    const fs::path& root, const MovedContent& moved);

// The same content already verified under another path of the case: the
// material's path is linked to that document and observed.
MaterialOutcome record_moved_material_observation(const RecognitionServices& s, const AnalysisJob& job,
                                                  const MaterialRecord& m, const fs::path& root,
                                                  const MovedContent& moved) {
    // The link and its observation are committed first and the editable copy is made sure of
    // afterwards. If the second part fails the material is reported as failed although the link
    // stands; a later run finds the same view and tries the copy again.
    materials::MaterialPipelineManager& p = *s.manager;
    if (auto linked = link_moved_material(s, job, m, root, moved); !std::holds_alternative<Activated>(linked))
        return linked;
    // The view's editable copy: a run stopped between the view's commit and
    // its copy's left the view without one.
    if (p.analysis) {
        std::string body;
        {
            // The inner block returns the connection before the workspace call. What is needed
            // afterwards is kept in `body`.
            auto conn = p.pool->acquire();
            if (!conn) return Failed{RecognitionError::database(conn.error().text())};
            auto view = materials::load_active_source_view(conn->get(), moved.source_view_id, job.data_space_id);
            if (!view) return Failed{RecognitionError::source(view.error().text())};
            auto read = core::read_file(p.source_views_dir / view->markdown_ref);
            // A missing file and one that is not valid UTF-8 are treated alike: the text cannot be
            // shown or edited, and the message asks for a new analysis.
            if (!read || !core::is_valid_utf8(*read))
                return Failed{RecognitionError::source("识别稿正文不可读，请重新分析这份材料后再试")};
            body = std::move(*read);
        }
        auto ensured = p.analysis->ensure_material_workspace_document(moved.source_view_id, m.file_name,
                                                                      m.source_sha256, body);
        if (!ensured) return Failed{RecognitionError::of(ensured.error())};
    }
    return Activated{moved.source_view_id};
}

// The link of the material's path to the moved content's document and the
// path's observation, in one write.
MaterialOutcome link_moved_material(const RecognitionServices& s, const AnalysisJob& job, const MaterialRecord& m,
                                    const fs::path& root, const MovedContent& moved) {
    materials::MaterialPipelineManager& p = *s.manager;
    // The pipeline's lock is taken before the database transaction. As the guard is declared first
    // it is released last, after the transaction has ended. The wait does not react to a cancel.
    auto guard = p.write_lock.lock(core::CancelToken::never());
    if (!guard) return Failed{RecognitionError::source("材料管道写锁不可用")};
    auto txn = db::begin_immediate_transaction(*p.pool);
    if (!txn) return Failed{RecognitionError::database(txn.error().text())};
    std::string link_id = moved.document_link_id;
    // Without a link service the link of the existing view is used. An archived case is reported
    // as its own kind of error, so it can be told apart from a path that could not be linked.
    if (p.links) {
        auto linked = p.links->link_document_to_case_path(txn->conn(), moved.document_id, job.data_space_id,
                                                           case_of(job), root / m.relative_path);
        if (!linked) {
            if (linked.error().case_archived) return Failed{RecognitionError::archived()};
            return Failed{RecognitionError::source(linked.error().text)};
        }
        link_id = *linked;
    }
    auto st = txn->conn().prepare("SELECT file_identity FROM document_links WHERE id = ? AND data_space_id = ?");
    if (!st) return Failed{RecognitionError::database(st.error().text())};
    st->bind(1, link_id).value();
    st->bind(2, job.data_space_id).value();
    auto row = st->step();
    if (!row) return Failed{RecognitionError::database(row.error().text())};
    // The link was just written or reused, and its file identity has to be the one the view was
    // found by. If it differs, the return leaves the transaction uncommitted, so neither link nor
    // observation is kept.
    if (!*row || st->column_text(0) != moved.file_identity)
        return Failed{RecognitionError::source("同内容移动材料的 DocumentLink 身份发生漂移")};
    // The SELECT is destroyed before the insert and the commit on the same connection.
    st = std::unexpected(db::DbError::other("done"));
    // There is one observation per path and scan generation. A second run over the same scan meets
    // the conflict, keeps the first row and still commits.
    auto inserted = txn->conn().execute(
        "INSERT INTO material_observations (id, data_space_id, material_root_id, document_link_id, scan_generation, "
        "relative_path, file_name, file_identity, byte_size, modified_at, access_state, observed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'accessible', ?11) "
        "ON CONFLICT(data_space_id, material_root_id, scan_generation, relative_path) DO NOTHING",
        core::new_uuid_v4(), job.data_space_id, job.material_root_id, link_id, job.scan_generation, m.relative_path,
        m.file_name, moved.file_identity, m.byte_size, m.modified_at, core::now_rfc3339());
    if (!inserted) return Failed{RecognitionError::database(inserted.error().text())};
    if (auto c = txn->commit(); !c) return Failed{RecognitionError::database(c.error().text())};
    return Activated{moved.source_view_id};
}

}  // namespace

// Runs one material from claim to settled request. The reading happens in a task that can be
// abandoned, this thread watches it for the time limit and a cancel, and nothing of the text is
// stored until the reading has ended and a last look found no cancel. Must be called with a
// manager and a pool that outlive the abandoned task, since the task refers to them.
MaterialOutcome recognise_material(const RecognitionServices& s, const AnalysisJob& job, const fs::path& root,
                                   const MaterialRecord& m, const std::atomic<bool>& stop,
                                   const std::function<void()>& write_queued,
                                   const std::function<void()>& started) {
    db::Pool& pool = *s.manager->pool;
    // Listed as in work until this material's step ends on any path.
    auto progress = register_material_progress(job.id, materials::prelink_unit_ref(m.relative_path),
                                               m.file_name.empty() ? std::string_view(m.relative_path)
                                                                   : std::string_view(m.file_name));
    if (started) started();
    std::optional<Claim> claim;
    // A claim that fails is logged and the material goes on as if nobody had asked for it again:
    // it may be re-linked or answered from kept texts, and no request is settled at the end.
    if (auto c = claim_request(pool, job, m)) {
        claim = std::move(*c);
    } else {
        base::append_diagnostic_log_line((is_audio_name(m.file_name) ? "[audio-transcribe] claim failed: "
                                                                       : "[forced-reocr] claim failed: ") +
                                         c.error());
    }
    // Whether the job was cancelled, as the watch and the last look ask it.
    std::function<std::expected<bool, RecognitionError>(const AnalysisJob&)> ask = s.job_cancel_requested;
    // Without a supplied check the job's cancel requests are counted in the database. The pool is
    // captured by address because a check may still run after this function has returned.
    if (!ask) ask = [pool = &pool](const AnalysisJob& j) { return cancel_requested(*pool, j); };
    auto cancelled_now = [&]() -> std::optional<MaterialOutcome> {
        auto yes = ask(job);
        if (!yes) return MaterialOutcome{Failed{yes.error()}};
        // `stop` is read here, after the body has ended, and not in the watch. Either sign closes
        // the ledger history and skips the material.
        if (!*yes && !stop.load()) return std::nullopt;
        if (auto r = record_cancelled_ocr_attempt(pool, job, m.source_sha256); !r)
            return MaterialOutcome{Failed{RecognitionError::database(r.error())}};
        return MaterialOutcome{Skipped{}};
    };
    // The body runs as a task of its own with copies of what it reads, so
    // that a cancel seen by the watch (or the time limit) leaves it behind
    // at once; it writes nothing but audit rows, and its answer is dropped.
    auto handle = core::WorkerPool::shared().submit(
        [s, job, root = fs::path(root), m, claim, started = std::chrono::steady_clock::now()](const core::CancelToken& token) {
            return recognition_body(s, job, root, m, claim, started, token);
        });
    // Counted from the start of the body, so the time spent on claiming is not part of it.
    const auto limit_at = std::chrono::steady_clock::now() + s.material_time_limit;
    std::optional<BodyAnswer> body;
    // The watch's check runs as a task of its own and counts only when it
    // answers within its bound; one still running is waited for again at the
    // next tick rather than a second one started.
    std::optional<core::TaskHandle<std::expected<bool, RecognitionError>>> check;
    auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
    while (!body) {
        // The body is looked at before the tick, so one that has ended is taken.
        auto done = handle.wait(core::CancelToken::never(), std::min(limit_at, next_tick));
        if (done) {
            body = std::move(*done);
            break;
        }
        // An error other than the wait's own timeout means the task ended without an answer. It
        // becomes a failure of this material.
        if (done.error().kind != core::TaskErrorKind::TimedOut) {
            body = BodyAnswer{MaterialOutcome{Failed{RecognitionError::source(done.error().text())}}};
            break;
        }
        // The time limit does not wait for the body to stop. It is told to, its answer is dropped,
        // and the failure goes on to settle the claim like any other.
        if (std::chrono::steady_clock::now() >= limit_at) {
            handle.cancel();
            body = BodyAnswer{MaterialOutcome{Failed{RecognitionError::no_progress()}}};
            break;
        }
        // The next tick is set from the planned time and not from now, so the spacing does not
        // drift. With a tick of 1 s planned at 10.0, the next is 11.0; when the thread comes back
        // at 13.0 it is set to 13.0, and the missed ticks are not made up for.
        next_tick = std::max(next_tick + s.cancel_tick, std::chrono::steady_clock::now());
        if (!check) check = core::WorkerPool::shared().submit([ask, job] { return ask(job); });
        auto answered = check->wait(core::CancelToken::never(), std::chrono::steady_clock::now() + kCancelCheckLimit);
        // The check has not answered yet. It is kept for the next tick, and the loop goes back to
        // waiting for the body, so a busy database does not hold up a finished reading.
        if (!answered && answered.error().kind == core::TaskErrorKind::TimedOut) continue;
        check.reset();
        std::expected<bool, RecognitionError> yes =
            answered ? std::move(*answered)
                     : std::expected<bool, RecognitionError>(
                           std::unexpected(RecognitionError::source(answered.error().text())));
        if (!yes) {
            handle.cancel();
            return Failed{yes.error()};
        }
        // The material is reported as skipped and its claim is left unsettled, so the request does
        // not end as failed because the job was stopped.
        if (*yes) {
            // The engine call stops on the body's token; its end is awaited
            // (briefly) so that nothing it records lands after the
            // cancellation row.
            handle.cancel();
            (void)handle.wait(core::CancelToken::never(), std::chrono::steady_clock::now() + kAbandonedBodyWait);
            if (auto r = record_cancelled_ocr_attempt(pool, job, m.source_sha256); !r)
                return Failed{RecognitionError::database(r.error())};
            return Skipped{};
        }
    }
    BodyAnswer answer = std::move(*body);
    if (auto* final = std::get_if<MaterialOutcome>(&answer)) {
        // The body can notice the cancel before the watch does. It then answers with this error,
        // which is turned into the same closing row and the same skip.
        if (auto* f = std::get_if<Failed>(final);
            f && f->error.kind == RecognitionError::Kind::Execution && f->error.detail == "analysis_job_cancelled") {
            if (auto r = record_cancelled_ocr_attempt(pool, job, m.source_sha256); !r)
                return Failed{RecognitionError::database(r.error())};
            return Skipped{};
        }
    }
    MaterialOutcome outcome;
    if (auto* final = std::get_if<MaterialOutcome>(&answer)) {
        outcome = std::move(*final);
    } else {
        // Asked when there is something to store. A final outcome from the body writes no text, so
        // it needs no such look.
        if (auto c = cancelled_now()) return *c;
        if (auto* moved = std::get_if<MovedContent>(&answer))
            outcome = record_moved_material_observation(s, job, m, root, *moved);
        else
            outcome = materialise(s, job, m, std::get<Recognised>(std::move(answer)), claim, write_queued);
    }
    // Follows the outcome, because the reason written to the request depends on it. A skipped
    // outcome leaves the request as it is.
    if (claim) settle_claim(pool, job, *claim, outcome);
    return outcome;
}

// Answers whether this file can be re-linked, without changing anything. The row is looked up
// first, since reading the whole file for its digest is the costly part and is needed only if a
// view was found.
std::expected<std::optional<ReusableSourceView>, std::string> find_reusable_source_view(
    db::Pool& pool, const fs::path& root, const AnalysisJob& job, const MaterialRecord& m) {
    auto path = resolve_material_path(root, m.relative_path);
    if (!path) return std::unexpected(path.error());
    auto identity = materials::resolve_file_identity(*path);
    if (!identity) return std::unexpected(identity.error().text());
    auto found = QM_TRY(reusable_view_row(pool, job, m, identity->file_identity));
    if (!found) return found;
    // The content itself: a changed size or digest, or a read error, is no reuse.
    if (!verify_material_unchanged(*path, m.source_sha256, m.byte_size)) return std::optional<ReusableSourceView>();
    // The row came without a path; the checked path is added so that the caller need not resolve
    // it again.
    found->path = *path;
    return found;
}

}  // namespace qm::recognition
