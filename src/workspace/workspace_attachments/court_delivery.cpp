/*
 * Turns a pending court-delivery row into a finished attachment and answers its record. Under the
 * attachment's text lock, finalize_court_delivery_attachment reads the row, has
 * resolve_existing_managed_path check the stored file, extracts its text and maps the result to a
 * status. Any text is written to disk before the row is updated, and the update applies only while
 * the row is still as it was read. If the update fails, the new file is removed again. The row is
 * then read once more and attachment_record_from_row shapes it for display.
 */
#include "workspace/workspace_attachments/court_delivery.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <system_error>

#include "case/case_domain/materials.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "workspace/workspace_attachments/derived_text.h"

namespace qm::workspace_attachments {

namespace fs = std::filesystem;

namespace {

// With a null buffer realpath allocates the result itself, hence the free. The path must exist: a
// missing file gives nullopt, as does any other failure to resolve it.
std::optional<fs::path> real_path_of(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Compares text, so both paths must already be resolved. The separator check stops a sibling with
// the same beginning: for root "/a/b", "/a/b/x" is inside but "/a/bc/x" is not, because the
// character after the prefix is "c". The root itself does not count as inside.
bool lies_inside(const fs::path& root, const fs::path& path) {
    const std::string& r = root.native();
    const std::string& p = path.native();
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r.ends_with('/') || p[r.size()] == '/');
}

// What the final update writes to the row. The reference and the hash are set together, and only
// when a text was stored; otherwise both go in as NULL.
struct Outcome {
    std::string extraction_status;
    std::optional<std::string> derived_text_ref, derived_text_sha256, last_error;
};

}  // namespace

// has_derived_text reflects the reference in the row, without a look at the disk. The status word
// and the shown error are both worked out from the raw stored status, not from each other, and a
// court delivery has its failure text replaced by attachment_public_error.
AddedAttachment attachment_record_from_row(const AttachmentRecordRow& row) {
    AddedAttachment out;
    out.id = row.id;
    out.filename = row.filename;
    out.display_name = row.display_name;
    out.access_state = row.access_state;
    out.has_derived_text = row.derived_text_ref.has_value();
    out.extraction_status = attachment_display_status(row.extraction_status, row.last_error);
    out.last_error = attachment_public_error(row.extraction_status, row.origin_kind == "court_delivery", row.last_error);
    return out;
}

std::expected<fs::path, std::string> resolve_existing_managed_path(const fs::path& root, std::string_view relative_folder,
                                                                   const fs::path& stored_path) {
    // The folder is validated before the disk is touched, so a malformed one is reported with its
    // own error text.
    if (auto valid = case_domain::validate_relative_path(relative_folder); !valid) return std::unexpected(valid.error().text());
    const auto real_root = real_path_of(root);
    if (!real_root) return std::unexpected(std::string("managed AppData root unavailable"));
    // Every component of the folder below the root is looked at as itself:
    // a link on the way is refused, not followed.
    fs::path walked = *real_root;
    // For root "/data" and folder "court-delivery-inbox/abc" this checks
    // "/data/court-delivery-inbox" and then "/data/court-delivery-inbox/abc". Since the root is
    // resolved and no step is a link, walked ends as a real path, which the text comparison in
    // lies_inside depends on.
    for (const fs::path& part : fs::path(std::string(relative_folder))) {
        if (part.empty()) continue;
        walked /= part;
        // lstat and not stat, since stat would follow a link and report its target.
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) return std::unexpected(std::string("managed AppData file missing"));
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("managed AppData path contains a link"));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("managed AppData file escaped its root"));
    }
    struct stat own {};
    // The file itself is checked before it is resolved, because afterwards a link could no longer
    // be told from its target.
    if (::lstat(stored_path.c_str(), &own) != 0) return std::unexpected(std::string("managed AppData file missing"));
    if (S_ISLNK(own.st_mode)) return std::unexpected(std::string("managed AppData path contains a link"));
    const auto resolved = real_path_of(stored_path);
    if (!resolved) return std::unexpected(std::string("managed AppData file missing"));
    // Resolving also settles links and ".." in the stored path's parent folders, so a path that
    // merely looks as if it lay in the folder is refused here.
    if (!lies_inside(walked, *resolved)) return std::unexpected(std::string("managed AppData file escaped its root"));
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(std::string("managed AppData file escaped its root"));
    return *resolved;
}

std::expected<AddedAttachment, std::string> finalize_court_delivery_attachment(
    db::Pool& pool, const base::V5Paths& paths, const materials::MaterialExtractionPort& extraction,
    std::string_view data_space_id, std::string_view workspace_id, std::string_view attachment_id,
    std::string_view principal_id) {
    // Held from the read to the compare-and-set: a second finalisation of
    // this row waits here and then finds it no longer pending.
    const AttachmentTextLock lock = lock_attachment_derived_text(attachment_id);
    // Copied out of the block below, whose connection and statement are gone by the time the file
    // is read; no connection is held during a slow extraction.
    std::string filename, canonical_path, ingress_ref;
    std::optional<std::string> read_last_error;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::string("managed_attachment_processing_query_failed"));
        // The identifiers, the principal and the pending state are all part of the condition, so a
        // wrong principal and a row already finalised both give "not_pending".
        auto st = (*conn)->query(
            "SELECT filename, canonical_path, managed_ingress_ref, last_error FROM workspace_attachments WHERE id = ?1 "
            "AND data_space_id = ?2 AND workspace_id = ?3 AND origin_kind = 'court_delivery' AND removed_at IS NULL "
            "AND managed_principal_id = ?4 AND managed_processing_state = 'processing_pending'",
            attachment_id, data_space_id, workspace_id, principal_id);
        if (!st) return std::unexpected(std::string("managed_attachment_processing_query_failed"));
        auto row = st->step();
        if (!row) return std::unexpected(std::string("managed_attachment_processing_query_failed"));
        if (!*row) return std::unexpected(std::string("managed_attachment_processing_not_pending"));
        filename = st->column_text(0);
        canonical_path = st->column_text(1);
        if (st->column_is_null(2)) return std::unexpected(std::string("managed_attachment_source_out_of_scope"));
        ingress_ref = st->column_text(2);
        read_last_error = st->column_optional_text(3);
    }
    // The expected folder is built from the row's ingress reference, so a canonical path that
    // leads into another delivery's folder is refused. The detailed reason is replaced by a single
    // code.
    auto source = resolve_existing_managed_path(paths.v5_dir, std::string(kCourtDeliveryInbox) + "/" + ingress_ref,
                                                canonical_path);
    if (!source) return std::unexpected(std::string("managed_attachment_source_out_of_scope"));

    using Kind = materials::DirectExtractionOutcome::Kind;
    const materials::DirectExtractionOutcome probe = extraction.read_material_text_with_options(
        *source, filename, materials::pack_extraction_options({false, false, 0}));
    Outcome outcome;
    switch (probe.kind) {
        case Kind::DirectText: {
            auto written = write_attachment_derived_text(paths, workspace_id, attachment_id, probe.text, lock);
            // A failed write does not end the function: it is stored as a failed status, so the
            // row still leaves the pending state.
            if (!written) {
                outcome.extraction_status = "failed";
                outcome.last_error = "court_attachment_derived_write_failed";
                break;
            }
            outcome.extraction_status = "ready";
            outcome.derived_text_ref = written->derived_text_ref;
            outcome.derived_text_sha256 = written->derived_text_sha256;
            // A text of doubtful quality is still stored and the row is still "ready"; the doubt
            // is recorded in last_error alone.
            if (probe.quality_state == "suspect")
                outcome.last_error = std::string(kSuspectMarker) + "文字层质量可疑，建议重新识别";
            break;
        }
        case Kind::NeedsRecognition:
            outcome.extraction_status = "needs_ocr";
            outcome.last_error = std::string(kQueuedMarker) + "court_attachment_ocr_required";
            break;
        case Kind::Skipped:
            outcome.extraction_status = "unsupported";
            outcome.last_error = "court_attachment_unsupported";
            break;
        case Kind::TooShort:
        case Kind::Error:
            outcome.extraction_status = "failed";
            outcome.last_error = "court_attachment_extraction_failed";
            break;
    }
    // Does nothing unless a text was written. The lock is still held, so no other writer's text
    // can be at this path. An error in the removal is ignored because the caller is already
    // getting one.
    auto drop_written = [&] {
        if (!outcome.derived_text_ref) return;
        std::error_code ignored;
        fs::remove(derived_text_file(paths, *outcome.derived_text_ref), ignored);
    };
    {
        auto conn = pool.acquire();
        if (!conn) {
            drop_written();
            return std::unexpected(std::string("managed_attachment_finalize_failed"));
        }
        // last_error is compared with IS because the value read may be NULL, and "= NULL" would
        // never match. Clearing managed_processing_state is what makes a later finalisation find
        // the row no longer pending.
        auto changed = (*conn)->execute(
            "UPDATE workspace_attachments SET extraction_status = ?5, derived_text_ref = ?6, derived_text_sha256 = ?7, "
            "last_error = ?8, managed_processing_state = NULL, updated_at = ?9 WHERE id = ?1 AND data_space_id = ?2 AND "
            "workspace_id = ?3 AND origin_kind = 'court_delivery' AND removed_at IS NULL AND extraction_status = "
            "'needs_ocr' AND last_error IS ?4 AND managed_processing_state = 'processing_pending'",
            attachment_id, data_space_id, workspace_id, read_last_error, outcome.extraction_status,
            outcome.derived_text_ref, outcome.derived_text_sha256, outcome.last_error, core::now_rfc3339());
        if (!changed) {
            drop_written();
            return std::unexpected(std::string("managed_attachment_finalize_failed"));
        }
        // No row matched: it was removed or changed after the read, for instance in its status or
        // last_error.
        if (*changed != 1) {
            drop_written();
            return std::unexpected(std::string("managed_attachment_finalize_conflict"));
        }
    }
    // From here on the result is stored. A failure to read it back is reported but undoes nothing,
    // and the derived text stays; calling again would answer "not_pending".
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("managed_attachment_finalize_read_failed"));
    auto st = (*conn)->query(
        "SELECT id, filename, display_name, access_state, derived_text_ref, extraction_status, last_error, "
        "canonical_path, origin_kind FROM workspace_attachments WHERE id = ?1 AND data_space_id = ?2 AND workspace_id "
        "= ?3 AND removed_at IS NULL",
        attachment_id, data_space_id, workspace_id);
    if (!st) return std::unexpected(std::string("managed_attachment_finalize_read_failed"));
    auto row = st->step();
    if (!row || !*row) return std::unexpected(std::string("managed_attachment_finalize_read_failed"));
    AttachmentRecordRow record;
    // The column numbers follow the order of the SELECT above and must change with it.
    record.id = st->column_text(0);
    record.filename = st->column_text(1);
    record.display_name = st->column_text(2);
    record.access_state = st->column_text(3);
    record.derived_text_ref = st->column_optional_text(4);
    record.extraction_status = st->column_text(5);
    record.last_error = st->column_optional_text(6);
    record.canonical_path = st->column_text(7);
    record.origin_kind = st->column_text(8);
    return attachment_record_from_row(record);
}

}  // namespace qm::workspace_attachments
