/*
 * Puts a vision model's description of a material's first page above its recognised text and
 * activates the result as a new source-view version. Both the direct and the automatic entry point
 * read the stored text, obtain one picture, question the model, tidy its answer, compose the block
 * and hand over to revise_view, which writes to the database last, so an earlier failure leaves
 * the current view as it was. The automatic path adds a shared semaphore and a time limit, and
 * turns failures into log lines instead of returned errors. An old block is stripped before
 * composing, so repeated runs replace it rather than stack up.
 */
#include "case/materials/visual_annotation.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/materials/candidate_text.h"
#include "case/materials/processing_fences.h"
#include "case/materials/source_view_activation.h"

namespace qm::materials {
namespace fs = std::filesystem;

// The model is held to what can be seen and told to point out printed wording that belongs to
// packaging or a form, since a description read as legal proof would mislead. The extern
// declaration in the header gives this const external linkage. A test pins its length in UTF-8
// bytes, so a change of wording usually means changing that number as well.
const std::string_view kVisionQuestion =
    "这张图整体是什么？请只描述看得见的东西：① 载体形态（例如快递封套、信封、票据、书证复印件、屏幕截图、手写便条）；"
    "② 画面主体和它们的关系；③ 关键可见信息。如果画面上的大段文字其实是包装、封套或表单上的印刷说明，"
    "而不是这份材料本身的内容，请明确指出这一点。不要判断它在法律上证明了什么，也不要推测没看见的内容。";

namespace {

// Limits for visual_annotation_lines. The first counts lines that survive cleaning, not raw answer
// lines; the second counts Unicode scalars, so 160 Chinese characters may take 480 bytes.
constexpr size_t kMaxObservationLines = 6;
constexpr size_t kMaxObservationChars = 160;

VisualAnnotationFailure fail(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// What revise_view carries over from the current view so that the new version keeps its document,
// binding and provenance. The two optional fields are nullable columns; a null in one of the
// others is not provided for by its type.
struct ActiveSourceViewRecord {
    std::string document_id, document_link_id, content_version_id, quality_state, origin, extraction_backend;
    std::optional<std::string> ocr_artifact_id;
    std::string material_root_id, source_ref, relative_path, material_observation_id;
    std::optional<std::string> prelink_material_observation_id;
    std::string source_path, file_name, source_sha256;
    int64_t byte_size = 0;
    std::string verification_state;
};

// Finds the view through inner joins, so it must be active, its document link must not be
// unlinked, and its provenance, binding, content version and observation must all exist in the
// same data space. The content version must also belong to that very link and document.
std::expected<std::optional<ActiveSourceViewRecord>, db::DbError> load_active_record(db::Connection& conn,
                                                                                   std::string_view ds,
                                                                                   std::string_view view_id) {
    auto stmt = QM_TRY(conn.prepare(R"SQL(
SELECT l.document_id, s.document_link_id, s.content_version_id, s.quality_state, p.origin, p.extraction_backend,
       p.ocr_artifact_id, b.material_root_id, b.source_ref, b.relative_path, b.material_observation_id,
       b.prelink_material_observation_id, l.source_path, o.file_name, v.source_sha256, v.byte_size,
       v.verification_state
  FROM source_views s
  JOIN source_view_provenance p ON p.source_view_id = s.id AND p.data_space_id = s.data_space_id
  JOIN source_view_source_bindings b ON b.source_view_id = s.id AND b.data_space_id = s.data_space_id
  JOIN document_links l ON l.id = s.document_link_id AND l.data_space_id = s.data_space_id AND l.unlinked_at IS NULL
  JOIN document_content_versions v ON v.id = s.content_version_id AND v.data_space_id = s.data_space_id
   AND v.document_link_id = l.id AND v.document_id = l.document_id
  JOIN material_observations o ON o.id = b.material_observation_id AND o.data_space_id = s.data_space_id
 WHERE s.id = ?1 AND s.data_space_id = ?2 AND s.state = 'active')SQL"));
    QM_TRY(stmt.bind(1, view_id));
    QM_TRY(stmt.bind(2, ds));
    // No matching row is an empty optional rather than a DbError, which lets the caller tell a
    // view that is no longer current from a database failure.
    if (!QM_TRY(stmt.step())) return std::optional<ActiveSourceViewRecord>();
    ActiveSourceViewRecord r;
    // Columns are read by position, so the reads below must stay in the order of the SELECT list.
    // Adding a column in the middle of one means adding it at the same place in the other.
    int i = 0;
    r.document_id = QM_TRY(stmt.get<std::string>(i++));
    r.document_link_id = QM_TRY(stmt.get<std::string>(i++));
    r.content_version_id = QM_TRY(stmt.get<std::string>(i++));
    r.quality_state = QM_TRY(stmt.get<std::string>(i++));
    r.origin = QM_TRY(stmt.get<std::string>(i++));
    r.extraction_backend = QM_TRY(stmt.get<std::string>(i++));
    r.ocr_artifact_id = QM_TRY(stmt.get<std::optional<std::string>>(i++));
    r.material_root_id = QM_TRY(stmt.get<std::string>(i++));
    r.source_ref = QM_TRY(stmt.get<std::string>(i++));
    r.relative_path = QM_TRY(stmt.get<std::string>(i++));
    r.material_observation_id = QM_TRY(stmt.get<std::string>(i++));
    r.prelink_material_observation_id = QM_TRY(stmt.get<std::optional<std::string>>(i++));
    r.source_path = QM_TRY(stmt.get<std::string>(i++));
    r.file_name = QM_TRY(stmt.get<std::string>(i++));
    r.source_sha256 = QM_TRY(stmt.get<std::string>(i++));
    r.byte_size = QM_TRY(stmt.get<int64_t>(i++));
    r.verification_state = QM_TRY(stmt.get<std::string>(i++));
    return std::optional<ActiveSourceViewRecord>(std::move(r));
}

// Looks up the path of the view's text in the database, then reads the file below the views
// directory. The view's state is not checked here; load_active_record does that later, inside
// revise_view.
std::expected<std::string, VisualAnnotationFailure> read_view_text(db::Pool& pool, const fs::path& views,
                                                                   std::string_view ds, std::string_view view_id) {
    // One code covers each way the lookup can fail: no connection, a statement error, no such row
    // in this data space, or a null path.
    auto unreadable_ref = [] { return fail("markdown_ref_unreadable", "读取识别稿失败"); };
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(unreadable_ref());
    auto stmt = conn->get().prepare("SELECT markdown_ref FROM source_views WHERE id = ?1 AND data_space_id = ?2");
    if (!stmt || !stmt->bind(1, view_id) || !stmt->bind(2, ds)) return std::unexpected(unreadable_ref());
    auto row = stmt->step();
    if (!row || !*row || stmt->column_is_null(0)) return std::unexpected(unreadable_ref());
    const std::string ref = stmt->column_text(0);
    auto text = core::read_file(views / ref);
    // Invalid UTF-8 counts as unreadable, just like a missing file, because the text is about to
    // be searched and joined with other UTF-8 text. This has its own code, since the row was found
    // and the file is the trouble.
    if (!text || !core::is_valid_utf8(*text)) {
        return std::unexpected(fail("source_view_text_unreadable", "识别稿正文不可读，请重新分析这份材料后再试"));
    }
    return std::move(*text);
}

// Steps 8 to 11: the new version built from the current one and activated.
std::expected<std::string, std::string> revise_view(db::Pool& pool, const fs::path& views, std::string_view ds,
                                                    std::string_view view_id, const fs::path& material_path,
                                                    std::string text, std::string_view model) {
    // The inner block ends the connection's lifetime before the exclusion lookup and the
    // transaction go back to the pool, so this function does not keep one connection while asking
    // for another.
    std::optional<ActiveSourceViewRecord> record;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(SourceViewBuildError::database(conn.error()).text());
        auto loaded = load_active_record(conn->get(), ds, view_id);
        if (!loaded) return std::unexpected(SourceViewBuildError::database(loaded.error()).text());
        record = std::move(*loaded);
    }
    // The view is loaded afresh here because the vision call came in between: it may have been
    // replaced, or its document unlinked, while the model was working.
    if (!record) return std::unexpected(std::string("识别稿不存在或已不是当前版本"));
    if (record->verification_state != "verified") return std::unexpected(std::string("内容版本尚未验证"));
    auto origin = parse_provenance_origin(record->origin);
    if (!origin) return std::unexpected("识别来源无法识别: " + record->origin);
    // The converted size is not used further; the call serves to refuse a negative stored size
    // before a candidate is built.
    if (auto size = material_byte_size(record->byte_size); !size) return std::unexpected(size.error());
    auto normalized = normalize_exclusion_path(record->relative_path);
    if (!normalized) return std::unexpected(normalized.error().text());
    ExclusionScope scope;
    scope.data_space_id = std::string(ds);
    scope.material_root_id = record->material_root_id;
    scope.relative_path = *normalized;
    scope.document_link_id = record->document_link_id;
    scope.source_ref = record->source_ref;
    // Exclusion is looked up after the model has answered, close to the write, so a material
    // excluded in the meantime gets no new version. A failed lookup also stops the revision
    // instead of counting as not excluded.
    auto excluded = find_material_exclusion(pool, scope);
    if (!excluded) return std::unexpected(excluded.error().text());
    if (*excluded) return std::unexpected(std::string("材料已排除"));

    // Apart from the text, the candidate repeats the old view's quality state, origin, extraction
    // backend and OCR artifact: the annotation does not change how the recognised part was
    // obtained.
    CandidateInput in;
    in.text = std::move(text);
    in.source_views_dir = views;
    in.quality_state = record->quality_state;
    in.data_space_id = std::string(ds);
    in.content_version = {record->document_id, record->document_link_id, record->content_version_id,
                          record->source_sha256};
    in.binding = {record->material_root_id, record->material_observation_id, record->prelink_material_observation_id,
                  record->source_ref, record->relative_path};
    in.origin = *origin;
    in.extraction_backend = record->extraction_backend;
    in.ocr_artifact_id = record->ocr_artifact_id;
    in.material_path = material_path;
    auto candidate = prepare_source_view_candidate(std::move(in));
    if (!candidate) return std::unexpected(candidate.error());
    // The transaction starts after the candidate is ready, because BEGIN IMMEDIATE takes SQLite's
    // write lock at once and the preparation would otherwise hold up other writers. Ownership of
    // both then passes to the activation.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(SourceViewBuildError::database(txn.error()).text());
    // The edit origin records the view this one was based on and the model that described the
    // picture, which ties the new version to its predecessor.
    auto view = commit_source_view_activation(std::move(*txn), std::move(*candidate),
                                              SourceViewEditOrigin{"ai_visual", std::string(view_id), std::string(model)});
    if (!view) return std::unexpected(view.error().text());
    return view->id;
}

// Decides whether the first-page note is written. A PDF counts whatever its length, as
// VisionSource gives a picture count for Word documents only: a document with 3 pictures gets the
// note, one with a single picture or an image file does not.
bool more_than_one_page(const VisionSource& s) {
    return s.kind == VisionSourceKind::Pdf || (s.kind == VisionSourceKind::PictureOnlyDocx && s.picture_count > 1);
}


}  // namespace

// Undoes compose_visual_annotation exactly. The block must begin at the first byte and have its
// separator followed by a blank line; otherwise the text comes back whole, so a quoted block
// further down or a damaged one costs no content.
std::string strip_visual_annotation_block(std::string_view text) {
    if (!text.starts_with(kVisualAnnotationHeader)) return std::string(text);
    const std::string separator = std::string(kVisualAnnotationSeparator) + "\n\n";
    // The first match ends the block. An observation that quotes the separator is followed by one
    // newline and then another line, so it does not match, and a copy inside the recognised text
    // comes later and is kept.
    const size_t at = text.find(separator, kVisualAnnotationHeader.size());
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(at + separator.size()));
}

// A more tolerant reading than strip_visual_annotation_block, for text whose block was altered,
// for instance by leading spaces or a changed header. Text without a recognisable block is
// returned as it came.
std::string recognised_text_of_annotation(std::string_view text) {
    std::string stripped = strip_visual_annotation_block(text);
    // Stripping removes at least the header and separator when it succeeds, so a different size is
    // enough to show that the exact form was found.
    if (stripped.size() != text.size()) return stripped;
    std::string_view lead = core::trim_start_unicode_whitespace(text);
    constexpr std::string_view marker = "以下为原识别正文";
    if (lead.starts_with("> 视觉补充说明")) {
        const size_t at = lead.find(marker);
        if (at != std::string_view::npos) {
            std::string_view after = lead.substr(at + marker.size());
            // The marker leaves out the rest of the separator's wording, so the cut moves past the
            // next closing bracket. If there is none, what follows the marker is kept, less its
            // leading white space.
            const size_t close = after.find("）");
            if (close != std::string_view::npos) after = after.substr(close + std::string_view("）").size());
            return std::string(core::trim_start_unicode_whitespace(after));
        }
    }
    return std::string(text);
}

// Builds header, quoted observations, quoted notes, separator and blank line, then appends the
// recognised text byte for byte. Lines that are blank after trimming are left out. Each item
// should be a single line: an inner newline would escape the "> " prefix and could imitate the
// separator.
std::string compose_visual_annotation(std::string_view recognised, const std::vector<std::string>& observations,
                                      const std::vector<std::string>& notes) {
    std::string out(kVisualAnnotationHeader);
    out += "\n";
    auto add = [&](const std::string& line) {
        std::string_view t = core::trim_unicode_whitespace(line);
        if (t.empty()) return;
        out += "> ";
        out += t;
        out += "\n";
    };
    for (const auto& o : observations) add(o);
    for (const auto& n : notes) add(n);
    out += kVisualAnnotationSeparator;
    out += "\n\n";
    out += recognised;
    return out;
}

std::vector<std::string> visual_annotation_lines(const std::vector<std::string>& answer,
                                                 const VisionLineCleaner& clean) {
    std::vector<std::string> kept;
    for (const std::string& raw : answer) {
        // Tested on kept lines, so blank answers do not use up a place: with 1 blank among 7
        // lines, the other 6 are all kept.
        if (kept.size() == kMaxObservationLines) break;
        const std::string cleaned = clean ? clean(raw) : raw;
        std::string line;
        bool gap = false;
        for (const core::Utf8Step s : core::Utf8Scalars(cleaned)) {
            if (core::is_unicode_whitespace(s.scalar)) {
                // White space is only remembered, and written as one space when another character
                // follows. This drops it at both ends: "  a \t b " becomes "a b". Newlines go the
                // same way, which keeps each observation on one line.
                gap = !line.empty();
                continue;
            }
            if (gap) line.push_back(' ');
            gap = false;
            core::append_utf8(line, s.scalar);
        }
        // Cutting by scalars cannot split a UTF-8 sequence. The trim afterwards is needed because
        // the cut may fall right behind a space, when the 160th scalar is one.
        line = std::string(core::prefix_scalars(line, kMaxObservationChars));
        line = std::string(core::trim_unicode_whitespace(line));
        if (!line.empty()) kept.push_back(std::move(line));
    }
    return kept;
}

// SQLite integers are signed, so the sign is checked before the cast; -1 would otherwise turn into
// the largest uint64_t. Zero is accepted.
std::expected<uint64_t, std::string> material_byte_size(int64_t byte_size) {
    if (byte_size < 0) return std::unexpected(std::string("材料大小无效"));
    return static_cast<uint64_t>(byte_size);
}

std::expected<VisualAnnotationResult, VisualAnnotationFailure> visual_annotate(const VisualAnnotationContext& ctx,
                                                                               std::string_view data_space_id,
                                                                               std::string_view source_view_id,
                                                                               const fs::path& material_path) {
    // Reading the text first means an unknown view fails before the file is examined or the model
    // is asked.
    const std::string current = QM_TRY(read_view_text(*ctx.pool, ctx.source_views_dir, data_space_id, source_view_id));
    auto source = ctx.pages->classify_vision_source(material_path);
    if (!source) return std::unexpected(fail("visual_source_unsupported", source.error()));
    auto picture = ctx.pages->build_vision_page_payload(material_path, *source);
    if (!picture) return std::unexpected(fail("page_payload_failed", picture.error()));
    auto seen = ctx.observer->observe_image(picture->bytes, picture->mime_type, kVisionQuestion);
    if (!seen) return std::unexpected(fail("vision_observe_failed", seen.error()));
    auto lines = visual_annotation_lines(seen->lines, ctx.clean_line);
    // An answer with nothing usable is a failure, not an empty block, and no new version is
    // created.
    if (lines.empty()) return std::unexpected(fail("empty_annotation", "这次识图没有得到可用的说明，识别稿保持原样。"));
    std::vector<std::string> notes;
    if (more_than_one_page(*source)) notes.emplace_back(kFirstPageOnlyNote);
    // Stripping makes a second run replace the first description. Without it, the old block would
    // be treated as recognised text and sit below the new one.
    std::string text = compose_visual_annotation(strip_visual_annotation_block(current), lines, notes);
    // The text is passed as a copy because the result returns it too.
    auto revised = revise_view(*ctx.pool, ctx.source_views_dir, data_space_id, source_view_id, material_path, text,
                               seen->model);
    if (!revised) return std::unexpected(fail("revision_failed", revised.error()));
    return VisualAnnotationResult{std::move(*revised), std::move(lines), std::move(seen->model), std::move(text)};
}

// Initialised once, even when threads arrive together. Leaving it on the heap means that a thread
// still holding or awaiting a permit at process exit does not meet a destroyed semaphore.
core::Semaphore& vision_gate() {
    static auto* gate = new core::Semaphore(2);  // process-wide, never destroyed
    return *gate;
}

namespace {

// The recognition port under a time limit; a call that runs over is left to
// finish on its own thread and its late answer is dropped.
class TimedObserver final : public VisionObserver {
public:
    TimedObserver(std::shared_ptr<MaterialRecognitionPort> port, std::chrono::milliseconds limit)
        : port_(std::move(port)), limit_(limit) {}

    std::expected<VisionObservation, std::string> observe_image(const std::string& bytes, std::string_view mime,
                                                                std::string_view question) override {
        // Cleared on each call, so timed_out() describes the latest one. The caller needs it
        // because a timeout and a refusal by the port both arrive as plain error strings.
        timed_out_ = false;
        struct Shared {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<std::expected<VisionObservation, std::string>> answer;
        };
        // Owned by both this call and the worker thread. After a timeout the caller returns first,
        // and the worker must still have a mutex and an answer slot to write to.
        auto shared = std::make_shared<Shared>();
        try {
            // The thread owns copies of the picture, type and question, and a share of the port,
            // since the caller's references may be gone by the time a late call ends.
            std::thread([shared, port = port_, bytes, mime = std::string(mime), question = std::string(question)] {
                // Starts out as an error, so an exception from the port reaches the caller as this
                // text. An exception leaving the thread function would end the process.
                std::expected<VisionObservation, std::string> a = std::unexpected(std::string("识图任务异常终止"));
                try {
                    a = port->observe_picture(bytes, mime, question);
                } catch (...) {
                }
                std::lock_guard lock(shared->mu);
                shared->answer = std::move(a);
                shared->cv.notify_all();
            }).detach();
        } catch (...) {
            // Reached when copying the captures or starting the thread throws; no worker is
            // running then, so waiting would just use up the limit.
            return std::unexpected(std::string("识图任务无法启动"));
        }
        std::unique_lock lock(shared->mu);
        // The predicate covers an answer that arrived before the wait began as well as spurious
        // wake-ups, and is checked once more when the limit expires.
        if (!shared->cv.wait_for(lock, limit_, [&] { return shared->answer.has_value(); })) {
            timed_out_ = true;
            return std::unexpected(std::string(kVisionTimeoutText));
        }
        return std::move(*shared->answer);
    }

    // The last call ran over its time limit.
    bool timed_out() const { return timed_out_; }

private:
    std::shared_ptr<MaterialRecognitionPort> port_;
    std::chrono::milliseconds limit_;
    bool timed_out_ = false;
};

}  // namespace

std::optional<AutoAnnotation> auto_visual_annotate(const AutoAnnotationContext& ctx, std::string_view data_space_id,
                                                   std::string_view source_view_id, const fs::path& material_path) {
    // PDFs and unsupported files leave here without a permit or a log line, so they do not queue
    // behind pictures that are waiting for the model.
    auto first = ctx.pages->classify_vision_source(material_path);
    if (!first || first->kind == VisionSourceKind::Pdf) return std::nullopt;
    // Taken before the permit is requested, so the logged time includes waiting at the gate. The
    // vision time limit does not: it starts with the call itself.
    const auto started = std::chrono::steady_clock::now();
    auto permit = (ctx.gate ? *ctx.gate : vision_gate()).acquire(core::CancelToken::never());
    if (!permit) return std::nullopt;  // the gate was closed
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    // The shared way out once a permit is held: it gives the permit back, logs the reason code and
    // returns none. Error messages are left out of the log.
    auto skipped = [&](std::string_view code) -> std::optional<AutoAnnotation> {
        permit->release();
        base::append_diagnostic_log_line(fmt::format(
            "[material-recognition] action=auto_visual_annotate outcome=skipped reason_code={} elapsed_ms={}", code,
            elapsed_ms()));
        return std::nullopt;
    };
    auto current = read_view_text(*ctx.pool, ctx.source_views_dir, data_space_id, source_view_id);
    if (!current) return skipped(current.error().code);
    // Classified again because the wait at the gate may have been long; the payload and the page
    // note then rest on the file as it is now.
    auto source = ctx.pages->classify_vision_source(material_path);
    if (!source) return skipped("visual_source_unsupported");
    auto picture = ctx.pages->build_vision_page_payload(material_path, *source);
    if (!picture) return skipped("page_payload_failed");
    TimedObserver observer(ctx.recognition, ctx.vision_time_limit);
    auto seen = observer.observe_image(picture->bytes, picture->mime_type, kVisionQuestion);
    if (!seen) return skipped(observer.timed_out() ? "timeout" : "vision_observe_failed");
    auto lines = visual_annotation_lines(seen->lines, ctx.clean_line);
    if (lines.empty()) return skipped("empty_annotation");
    std::vector<std::string> notes;
    if (more_than_one_page(*source)) notes.emplace_back(kFirstPageOnlyNote);
    std::string text = compose_visual_annotation(strip_visual_annotation_block(*current), lines, notes);
    auto revised = revise_view(*ctx.pool, ctx.source_views_dir, data_space_id, source_view_id, material_path, text,
                               seen->model);
    if (!revised) return skipped("revision_failed");
    // The permit is held through the revision, so the gate bounds whole annotation runs and not
    // just the model calls.
    permit->release();
    base::append_diagnostic_log_line(
        fmt::format("[material-recognition] action=auto_visual_annotate outcome=ok elapsed_ms={}", elapsed_ms()));
    return AutoAnnotation{std::move(*revised), std::move(text)};
}

}  // namespace qm::materials
