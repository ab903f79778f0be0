/*
 * Takes a downloaded court PDF into its case workspace as one attachment row and answers with that
 * attachment. The input's shape, the scope, the names, a fresh hash and the file's place in the
 * inbox are checked in this order. After that it looks for a row with the same bytes, inserts one
 * if there is none, and hands the new row to finalize_court_delivery_attachment. The same lookup
 * runs again after a failed insert, so a caller that loses a race still gets the attachment.
 */
#include "enforcement/court_sms/registration.h"

#include <sys/stat.h>

#include <limits>

#include "documents/export_names/export_names.h"
#include "foundation/base/managed_paths.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/ids.h"
#include "enforcement/court_sms/folder_rules.h"
#include "case/materials/file_identity.h"
#include "workspace/workspace_attachments/court_delivery.h"
#include "workspace/workspace_attachments/rename_removal.h"

namespace qm::court_sms {

namespace fs = std::filesystem;
namespace wa = workspace_attachments;

namespace {

using Answer = std::expected<wa::AddedAttachment, std::string>;

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// The part before the first dot, with the spaces and dots a device name
// may trail dropped, is what names a device.
bool names_a_device(std::string_view file_name) {
    // "con .pdf" gives "con ", which is trimmed to "con" and refused, while "console.pdf" gives
    // "console" and passes. Without a dot, find returns npos and the whole name is taken.
    const std::string_view base = file_name.substr(0, file_name.find('.'));
    return is_reserved_file_name(export_names::without_trailing_dots_and_spaces(base));
}

// The same condition as the court-delivery branch of the attachments'
// insert guard, asked before the insert so a refusal has its own code.
constexpr const char* kScopeSql =
    "SELECT EXISTS (SELECT 1 FROM workbench_workspaces w "
    "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL "
    "JOIN execution_principals p ON p.id = ?1 AND p.data_space_id = w.data_space_id "
    "JOIN court_delivery_confirmations cf ON cf.managed_ingress_id = ?2 AND cf.data_space_id = w.data_space_id "
    " AND cf.workspace_id = w.id AND cf.case_file_id = c.id AND cf.principal_id = p.id "
    " AND cf.state IN ('consumed', 'completed') "
    "JOIN court_delivery_approved_documents d ON d.confirmation_digest = cf.confirmation_digest "
    " AND d.managed_ingress_id = cf.managed_ingress_id AND d.document_ref = ?3 AND d.media_type = 'application/pdf' "
    "WHERE w.id = ?4 AND w.data_space_id = ?5 AND w.scope_kind = 'case' AND w.workspace_purpose = 'user' "
    " AND w.case_id = ?6 AND w.case_series_id IS NULL AND w.archived_at IS NULL)";

// The document reference is not part of the match: the same bytes under another approved document
// of this ingress count as the same attachment. A row with removed_at set does not match, so the
// lookup never answers with a removed attachment.
constexpr const char* kDuplicateSql =
    "SELECT id, filename, display_name, access_state, derived_text_ref, extraction_status, last_error, "
    "canonical_path, origin_kind FROM workspace_attachments WHERE data_space_id = ?1 AND workspace_id = ?2 AND "
    "origin_kind = 'court_delivery' AND managed_ingress_ref = ?3 AND source_sha256 = ?4 AND removed_at IS NULL";

// The attachment already registered for these bytes, nothing, or a failure.
std::expected<std::optional<wa::AddedAttachment>, std::string> find_registered(db::Pool& pool,
                                                                              const CourtAttachmentRegistration& in,
                                                                              const std::string& sha256) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = (*conn)->query(kDuplicateSql, in.data_space_id, in.workspace_id, in.managed_ingress_id, sha256);
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // No row is a success holding an empty optional, which callers must tell apart from the
    // unexpected of a failed query.
    if (!*row) return std::optional<wa::AddedAttachment>{};
    // Columns are read by position, so this block and the SELECT list of kDuplicateSql have to
    // change together.
    wa::AttachmentRecordRow record;
    record.id = st->column_text(0);
    record.filename = st->column_text(1);
    record.display_name = st->column_text(2);
    record.access_state = st->column_text(3);
    record.derived_text_ref = st->column_optional_text(4);
    record.extraction_status = st->column_text(5);
    record.last_error = st->column_optional_text(6);
    record.canonical_path = st->column_text(7);
    record.origin_kind = st->column_text(8);
    return std::optional<wa::AddedAttachment>(wa::attachment_record_from_row(record));
}

}  // namespace

Answer register_court_delivery_attachment(db::Pool& pool, const base::V5Paths& paths,
                                          const materials::MaterialExtractionPort& extraction,
                                          const CourtAttachmentRegistration& in) {
    // Only lengths are tested here. 64 is the length of a SHA-256 in hex; whether the reference
    // and the digest are the right ones is settled by the scope query and the hash comparison
    // below.
    if (in.media_type != "application/pdf" || in.document_ref.size() != 64 || in.managed_ingress_id.size() < 32 ||
        in.expected_sha256.size() != 64)
        return fail("managed_attachment_invalid_input");

    {
        // The braces end the connection's use before the file is hashed, so slow disk work does
        // not hold on to it, and find_registered can later acquire its own.
        auto conn = pool.acquire();
        if (!conn) return fail("managed_attachment_scope_query_failed");
        auto st = (*conn)->query(kScopeSql, in.principal_id, in.managed_ingress_id, in.document_ref, in.workspace_id,
                                 in.data_space_id, in.case_id);
        if (!st) return fail("managed_attachment_scope_query_failed");
        auto row = st->step();
        // SELECT EXISTS yields one row whether the answer is 0 or 1, so a missing row is a query
        // failure and not a refusal.
        if (!row || !*row) return fail("managed_attachment_scope_query_failed");
        if (st->column_int64(0) != 1) return fail("managed_attachment_scope_rejected");
    }

    auto display_name = wa::validate_attachment_display_name(in.display_name);
    // The validator's own message is passed on as it is, so this error may be a text for the user
    // and not a managed_attachment code.
    if (!display_name) return std::unexpected(display_name.error());

    const std::string filename = in.source_path.filename().string();
    // The encoding is tested first, so the trimming and the device test only see valid UTF-8.
    if (!core::is_valid_utf8(filename) || core::trim_unicode_whitespace(filename).empty() || names_a_device(filename))
        return fail("managed_attachment_invalid_filename");

    auto hashed = materials::hash_file_stable(in.source_path, 2);
    if (!hashed) return fail("managed_attachment_source_unavailable");
    // The digest and size the download reported must both match what is on disk now. A file
    // changed after the download stops here, and the values stored below are those of this hash.
    if (hashed->source_sha256 != in.expected_sha256 || hashed->byte_size != in.expected_bytes)
        return fail("managed_attachment_content_mismatch");
    struct stat meta {};
    if (::stat(in.source_path.c_str(), &meta) != 0) return fail("managed_attachment_source_unavailable");

    const fs::path inbox_relative = fs::path(std::string(wa::kCourtDeliveryInbox)) / in.managed_ingress_id;
    auto inbox = base::resolve_managed_appdata_path(paths.v5_dir, inbox_relative, false);
    if (!inbox) return fail("managed_attachment_source_out_of_scope");
    auto canonical = wa::resolve_existing_managed_path(paths.v5_dir, inbox_relative.string(), in.source_path);
    // The parent of the resolved path is compared, not that of the given one. A link in the inbox
    // resolves to its target's folder and is refused, and so is a file in a subfolder, because its
    // parent is the subfolder and not the inbox.
    if (!canonical || canonical->parent_path() != *inbox) return fail("managed_attachment_source_out_of_scope");
    const std::string canonical_text = canonical->string();
    if (!core::is_valid_utf8(canonical_text)) return fail("managed_attachment_invalid_path");

    // Asked only after the scope, hash and location checks, so a repeated call has to pass them
    // again before it gets the existing row.
    auto existing = find_registered(pool, in, hashed->source_sha256);
    if (!existing) return fail("managed_attachment_duplicate_query_failed");
    if (*existing) return **existing;

    // SQLite integers are signed 64-bit; a larger size would turn negative in the cast below.
    if (hashed->byte_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("managed_attachment_too_large");

    const std::string id = core::new_uuid_v4();
    // Failing to get a connection and failing to insert both end up in this text, so both take the
    // recovery path below. An empty text means that the row was inserted.
    std::string insert_error;
    {
        auto conn = pool.acquire();
        if (!conn) {
            insert_error = conn.error().text();
        } else {
            const std::string now = core::now_rfc3339();
            // ?6 is bound to source_path and canonical_path alike, so both hold the resolved path,
            // and ?11 gives created_at and updated_at the same instant. The row starts as
            // processing_pending and is handed to the finalizing call at the end.
            auto inserted = (*conn)->execute(
                "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, "
                "source_path, canonical_path, file_identity, source_sha256, byte_size, modified_at, access_state, "
                "extraction_status, derived_text_ref, derived_text_sha256, last_error, created_at, updated_at, "
                "removed_at, origin_kind, managed_ingress_ref, managed_case_id, managed_principal_id, "
                "managed_document_ref, media_type, downloaded_at, managed_processing_state) VALUES (?1, ?2, ?3, ?4, "
                "?5, ?6, ?6, ?7, ?8, ?9, ?10, 'accessible', 'needs_ocr', NULL, NULL, "
                "'[workspace_ocr:queued] court_attachment_processing_pending', ?11, ?11, NULL, 'court_delivery', "
                "?12, ?13, ?14, ?15, 'application/pdf', ?16, 'processing_pending')",
                id, in.data_space_id, in.workspace_id, filename, *display_name, canonical_text, hashed->file_identity,
                hashed->source_sha256, static_cast<std::int64_t>(hashed->byte_size), hashed->modified_at, now,
                in.managed_ingress_id, in.case_id, in.principal_id, in.document_ref, in.downloaded_at);
            if (!inserted) insert_error = inserted.error().text();
        }
    }
    if (!insert_error.empty()) {
        // A concurrent registration of the same bytes wins by the unique
        // index; its row is the answer.
        auto winner = find_registered(pool, in, hashed->source_sha256);
        // If the second lookup fails too, the plain code is returned; the insert's own error text
        // is appended only when the lookup worked and found no winner.
        if (!winner) return fail("managed_attachment_insert_failed");
        if (*winner) return **winner;
        return std::unexpected("managed_attachment_insert_failed:" + insert_error);
    }
    // Reached only by the call that inserted the row. Calls answered from an existing row return
    // earlier and start no processing of their own.
    return wa::finalize_court_delivery_attachment(pool, paths, extraction, in.data_space_id, in.workspace_id, id,
                                                  in.principal_id);
}

}  // namespace qm::court_sms
