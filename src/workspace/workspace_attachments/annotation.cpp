/*
 * Adds a vision model's description of an attachment's first page to its recognised text, which
 * lives in a file, while the database row holds that file's reference and digest. The direct entry
 * point checks row, text and original, asks the model, writes the file and then moves the digest
 * on. File and row cannot change in one transaction, so the whole run holds the attachment's text
 * lock, and the earlier bytes are written back if the row no longer matches. The automatic entry
 * point filters out unsuitable attachments, waits for a permit, adds a time limit, and then runs
 * the same steps.
 */
#include "workspace/workspace_attachments/annotation.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "case/extraction/extraction.h"
#include "case/materials/regular_file.h"
#include "case/materials/visual_annotation.h"
#include "case/ocr/text_cleanup.h"
#include "case/recognition/recognition.h"
#include "workspace/workspace_attachments/attachments.h"
#include "workspace/workspace_attachments/derived_text.h"
#include "workspace/workspace_attachments/progress.h"

namespace qm::workspace_attachments {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInternal = "内部错误:";
// Used when the digest update matched no row; the message after it is for an update that failed in
// the database. Both tell the user that the annotation was undone.
constexpr std::string_view kChangedMeanwhile = "识别稿在补正期间被改动，本次补正已撤销。";
constexpr std::string_view kBookkeepingFailed = "写入识别稿记账失败，本次补正已撤销。";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The row as it stood before the model was asked. `derived_text_ref` and `derived_text_sha256`
// return later as the condition of the update, so they must stay unchanged in between.
struct AnnotatedRow {
    std::string source_path, source_sha256, access_state, extraction_status, derived_text_ref, derived_text_sha256;
};

// Gives an empty optional when any condition of the query fails, without saying which. Extraction
// status and access state are returned instead of filtered, so that the caller can word a separate
// refusal for each.
std::expected<std::optional<AnnotatedRow>, db::DbError> read_annotated_row(db::Pool& pool, std::string_view space,
                                                                         std::string_view workspace_id,
                                                                         std::string_view attachment_id) {
    // The two IS NOT NULL tests are what allow the reference and digest to be read as plain
    // strings below.
    const std::string sql =
        "SELECT a.source_path, a.source_sha256, a.access_state, a.extraction_status, a.derived_text_ref, "
        "a.derived_text_sha256 FROM workspace_attachments a JOIN workbench_workspaces workspace ON workspace.id = "
        "a.workspace_id AND workspace.data_space_id = a.data_space_id WHERE a.id = ?1 AND a.data_space_id = ?2 AND "
        "a.workspace_id = ?3 AND a.removed_at IS NULL AND a.origin_kind = 'user_selected' AND "
        "a.managed_processing_state IS NULL AND a.derived_text_ref IS NOT NULL AND a.derived_text_sha256 IS NOT NULL "
        "AND " +
        USER_ATTACHMENT_WORKSPACE_SQL;
    auto conn = QM_TRY(pool.acquire());
    auto st = QM_TRY(conn.get().query(sql, attachment_id, space, workspace_id));
    if (!QM_TRY(st.step())) return std::optional<AnnotatedRow>();
    AnnotatedRow r;
    r.source_path = QM_TRY(st.get<std::string>(0));
    r.source_sha256 = QM_TRY(st.get<std::string>(1));
    r.access_state = QM_TRY(st.get<std::string>(2));
    r.extraction_status = QM_TRY(st.get<std::string>(3));
    r.derived_text_ref = QM_TRY(st.get<std::string>(4));
    r.derived_text_sha256 = QM_TRY(st.get<std::string>(5));
    return std::optional<AnnotatedRow>(std::move(r));
}

// Page 1 of the original, from one descriptor opened without following a
// link and checked against the recorded digest: what is hashed is what is
// shown, whatever stands at the path meanwhile.
std::expected<materials::VisionPicture, std::string> first_page_of(const AnnotatedRow& row,
                                                                   const materials::VisionSource& source) {
    auto opened = materials::open_regular_file(row.source_path, /*follow_links=*/false);
    if (!opened) return std::unexpected(std::string(kInternal) + "当前材料原件不可读");
    const int fd = opened->get();
    core::Sha256Hasher hasher;
    std::string buffer(64 * 1024, '\0');
    // `pread` takes its own offset and leaves the descriptor's position alone. With full reads, a
    // file of 150,000 bytes arrives as 65,536, 65,536 and 18,928 bytes, and then 0 ends the loop.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        // `at` advances only after a successful read, so an interrupted call is repeated at the
        // same offset and no byte is hashed twice or skipped.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(kInternal) + "当前材料原件不可读");
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<size_t>(n));
        at += n;
    }
    // The recorded digest covers the whole file, so all of it is hashed although only the first
    // page is shown.
    if (hasher.finish_hex() != row.source_sha256)
        return std::unexpected(std::string(kInternal) + "当前材料原件内容身份已变化，请刷新后重试");
    // This Linux path leads to the open descriptor, not back to the original path. It works only
    // while `opened` is alive, so the picture has to be built before this function returns.
    const fs::path verified = "/proc/self/fd/" + std::to_string(fd);
    auto picture = extraction::build_vision_page_payload(verified, source);
    if (!picture) return std::unexpected(std::string(kInternal) + picture.error());
    return picture;
}

// A PDF counts as longer without its pages being counted. A document made of pictures counts from
// two on: `picture_count` 1 gives false, 2 gives true.
bool more_than_one_page(const materials::VisionSource& s) {
    return s.kind == materials::VisionSourceKind::Pdf ||
           (s.kind == materials::VisionSourceKind::PictureOnlyDocx && s.picture_count > 1);
}

// Moves the row on to the new digest, only while it still names the text
// that was annotated; gives the number of rows changed.
db::DbResult<int64_t> move_digest_on(db::Pool& pool, std::string_view space, std::string_view workspace_id,
                                     std::string_view attachment_id, const AnnotatedRow& row,
                                     std::string_view new_sha256) {
    auto conn = QM_TRY(pool.acquire());
    // Status and removal are tested again because the row was last read before the model ran. If a
    // new recognition has stored another digest meanwhile, ?7 matches nothing and the result is 0.
    return conn.get().execute(
        "UPDATE workspace_attachments SET derived_text_sha256 = ?1, updated_at = ?2 WHERE id = ?3 AND "
        "data_space_id = ?4 AND workspace_id = ?5 AND removed_at IS NULL AND extraction_status = 'ready' AND "
        "derived_text_ref = ?6 AND derived_text_sha256 = ?7",
        new_sha256, core::now_rfc3339(), attachment_id, space, workspace_id, row.derived_text_ref,
        row.derived_text_sha256);
}

}  // namespace

// Nothing is written until the model has given usable lines, so every refusal before that leaves
// text and row as they were. Errors come back as text for the user.
std::expected<AttachmentVisualAnnotation, std::string> annotate_workspace_attachment(
    const AttachmentAnnotationServices& services, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view attachment_id) {
    db::Pool& pool = *services.pool;
    // Held to the compare-and-set: no other writer of this text can store
    // its text between this step's read and its write or its write-back.
    const AttachmentTextLock text_lock = lock_attachment_derived_text(attachment_id);
    auto read = read_annotated_row(pool, data_space_id, workspace_id, attachment_id);
    if (!read) return refuse("读取附件失败");
    if (!*read)
        return refuse(
            "这份材料还没有可用的识别稿，或不属于当前材料起草工作区；请先完成一次识别再使用本功能");
    const AnnotatedRow row = std::move(**read);
    if (row.extraction_status != "ready")
        return refuse("这份材料的识别稿尚不可用（" + row.extraction_status + "），请等它跑完或先重新识别一次。");
    if (row.access_state != "accessible") return refuse("这份材料的原件当前不可访问，无法看图。");
    const materials::VisionSource source = QM_TRY(extraction::classify_vision_source(row.source_path));

    const fs::path file = derived_text_file(*services.paths, row.derived_text_ref);
    auto before = core::read_file(file);
    if (!before) return refuse("识别稿正文不可读，请重新识别这份材料后再试");
    if (!core::is_valid_utf8(*before)) return refuse("识别稿正文不是有效 UTF-8，请重新识别这份材料后再试");
    // File and row must agree before the text is edited; otherwise the annotation would be built
    // on a text the row does not name. `before` is also the copy used for the write-back.
    if (core::sha256_hex(*before) != row.derived_text_sha256) return refuse("识别稿刚刚被更新过，请刷新后重试。");

    const materials::VisionPicture picture = QM_TRY(first_page_of(row, source));
    if (!services.port) return refuse("当前没有可用的识图模型");
    auto seen = services.port->visual_annotate(picture.bytes, picture.mime_type, materials::kVisionQuestion);
    if (!seen) return std::unexpected(std::move(seen.error()));
    // Cleaning may leave nothing of the model's answer. That counts as a failure, so an existing
    // annotation is not replaced by an empty one.
    std::vector<std::string> lines = materials::visual_annotation_lines(seen->lines, ocr::clean_ocr_markdown);
    if (lines.empty()) return refuse("这次识图没有得到可用的说明，识别稿保持原样。");
    std::vector<std::string> notes;
    if (more_than_one_page(source)) notes.emplace_back(materials::kFirstPageOnlyNote);
    // An earlier annotation block is stripped first, so annotating the same text twice leaves one
    // block, not two.
    const std::string annotated =
        materials::compose_visual_annotation(materials::strip_visual_annotation_block(*before), lines, notes);

    // An optional hook at the point where the new text is ready but neither file nor row has
    // changed.
    if (services.before_write) services.before_write();
    // The file goes first and the digest follows. If this write fails, the function returns here
    // with the row untouched.
    const std::string new_sha256 = QM_TRY(replace_attachment_derived_text(file, annotated, text_lock));
    auto changed = move_digest_on(pool, data_space_id, workspace_id, attachment_id, row, new_sha256);
    if (!changed || *changed != 1) {
        // The row moved on without this text (a re-recognition, a removal):
        // the earlier bytes go back while the lock still keeps every other
        // writer of this text waiting.
        std::string failure(changed ? kChangedMeanwhile : kBookkeepingFailed);
        // A failed write-back is added to the message, since the file may then no longer match the
        // digest in the row.
        if (auto restored = replace_attachment_derived_text(file, *before, text_lock); !restored)
            failure += "（且原识别稿恢复失败：" + restored.error() + "）";
        return std::unexpected(std::move(failure));
    }
    return AttachmentVisualAnnotation{std::string(attachment_id), std::move(lines), std::move(seen->model)};
}

// Returns true only when an annotation was stored. Unsuitable attachments return false silently;
// an attempt that fails is also logged.
bool auto_annotate_workspace_attachment(const AutoAttachmentAnnotation& context, std::string_view data_space_id,
                                        std::string_view workspace_id, std::string_view attachment_id) {
    std::string canonical_path, derived_text_ref;
    {
        // The block gives statement and connection back before the wait for a permit, so a queue
        // of waiting annotations does not use up the pool.
        auto conn = context.pool->acquire();
        if (!conn) return false;
        auto st = (*conn)->query(
            "SELECT canonical_path, derived_text_ref FROM workspace_attachments WHERE id = ?1 AND data_space_id = ?2 "
            "AND workspace_id = ?3 AND removed_at IS NULL AND extraction_status = 'ready'",
            attachment_id, data_space_id, workspace_id);
        if (!st) return false;
        auto row = st->step();
        if (!row || !*row) return false;
        auto ref = st->column_optional_text(1);
        if (!ref) return false;
        canonical_path = st->column_text(0);
        derived_text_ref = std::move(*ref);
    }
    auto source = extraction::classify_vision_source(canonical_path);
    // Unlike the direct call, the automatic one leaves out PDFs, along with sources that cannot be
    // classified.
    if (!source || source->kind == materials::VisionSourceKind::Pdf) return false;
    // A text the vision model wrote because OCR failed is its reading already.
    if (auto text = core::read_file(derived_text_file(*context.paths, derived_text_ref));
        text && std::string_view(*text).starts_with(recognition::kVisionTranscriptionFirstLine))
        return false;

    // The wait cannot be cancelled; it ends with a permit or with the closing of the gate. A gate
    // in the context takes the place of the shared one.
    auto permit = (context.gate ? *context.gate : materials::vision_gate()).acquire(core::CancelToken::never());
    if (!permit) return false;  // the gate was closed: the program is ending
    // Started after the permit is granted, so the logged time covers the annotation and not the
    // queue.
    const auto started = std::chrono::steady_clock::now();
    // `services` gets only a raw pointer to this wrapper, so the local owner must outlive the
    // call. It is also asked afterwards whether the limit was hit.
    auto timed = std::make_shared<recognition::TimeoutRecognitionPort>(context.port, context.vision_time_limit);
    AttachmentAnnotationServices services{context.pool, context.paths, timed.get(), {}};
    auto annotated = annotate_workspace_attachment(services, data_space_id, workspace_id, attachment_id);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (annotated) {
        base::append_diagnostic_log_line(
            "[material-recognition] action=auto_visual_annotate scope=workspace_attachment outcome=ok elapsed_ms=" +
            std::to_string(elapsed_ms));
    } else {
        // The log separates a timeout from all other failures by asking the wrapper; the error
        // text itself is not logged.
        const std::string_view code = timed->timed_out() ? "timeout" : "annotate_failed";
        base::append_diagnostic_log_line(
            "[material-recognition] action=auto_visual_annotate scope=workspace_attachment outcome=skipped "
            "reason_code=" +
            std::string(code) + " elapsed_ms=" + std::to_string(elapsed_ms));
    }
    permit->release();
    if (!annotated) return false;
    // Sent only after the new text and digest are both in place, so a listener that reloads on
    // "ready" finds the annotated text.
    emit_attachment_progress(context.events ? *context.events : commands::event_hub(), workspace_id, attachment_id,
                             "ready", std::nullopt);
    return true;
}

}  // namespace qm::workspace_attachments
