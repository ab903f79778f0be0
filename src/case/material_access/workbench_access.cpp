/*
 * Decides whether a workspace may reach a material and, for attachments, opens and checks the file
 * itself, refusing with a text code at the first failed test. A document link is only turned into
 * its case id here. An attachment passes through a chain: check_attachment_origin_scope yields the
 * principal, load_workspace_attachment_access needs it to select the row, and the row then drives
 * the functions that open, hash or read the original or fetch the derived text. Those file
 * functions rely on the row and never ask the database again, so the row must be freshly loaded.
 * They don't apply ensure_not_managed_original either; the caller has to.
 */
#include "case/material_access/workbench_access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "case/case_domain/attachment_workspaces.h"
#include "foundation/base/paths.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/db/pool.h"
#include "case/material_access/descriptor_reads.h"
#include "case/materials/file_identity.h"
#include "case/materials/material_classification.h"
#include "case/materials/material_read_records.h"
#include "case/materials/regular_file.h"

namespace qm::material_access {
namespace {

constexpr std::string_view kScopeQueryFailed = "material_access_scope_query_failed";
constexpr std::string_view kInvalidInput = "material_access_invalid_input";
constexpr std::string_view kSourceUnavailable = "material_access_source_unavailable";
// This code and the two below share the part before the colon, as does the content_key refusal
// further down; only the text after it tells which check failed.
constexpr std::string_view kIdentityChanged = "material_access_stale:附件文件身份已变化";
constexpr std::string_view kTypeOrSizeChanged = "material_access_stale:附件文件类型或大小已变化";
constexpr std::string_view kContentChanged = "material_access_stale:附件原件内容身份已变化";
// 128 * 1024 * 1024 bytes. The bound is inclusive: a recorded size of 134217728 is still read,
// 134217729 is refused.
constexpr uint64_t kMaxOriginalRead = 134'217'728;

// Returns the bare unexpected, which converts to an AccessResult of whatever value type the
// calling function has.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool blank(std::string_view v) { return core::is_blank(v); }

// The workspaces that take attachments the lawyer picked: an active user
// workspace, standalone without case or series, or of a live consultation
// case without series.
const std::string kUserAttachmentWorkspaceSql = case_domain::user_attachment_workspace_condition("w");

// A court delivery belongs to the case workspace of its managed case and is
// shown only to the principal it was delivered to, who must be the one the
// calling window's surface is bound to (?4).
constexpr std::string_view kCourtDeliveryWorkspaceSql =
    "w.scope_kind = 'case' AND w.workspace_purpose = 'user' AND w.case_id = a.managed_case_id AND "
    "EXISTS (SELECT 1 FROM case_files c WHERE c.id = a.managed_case_id AND c.data_space_id = a.data_space_id AND "
    "c.archived_at IS NULL) AND EXISTS (SELECT 1 FROM execution_principals p WHERE p.id = a.managed_principal_id "
    "AND p.data_space_id = a.data_space_id) AND a.managed_principal_id = ?4";

}  // namespace

AccessResult<WorkbenchMaterialRef> validate_material_reference(const std::optional<std::string>& document_link_id,
                                                               const std::optional<std::string>& attachment_id) {
    // Equal flags mean both ids were given or neither was, so one comparison refuses both cases.
    // After it the missing link id proves that the attachment id is there, which makes the
    // dereference on the next line valid.
    if (document_link_id.has_value() == attachment_id.has_value()) return fail("material_access_invalid_reference");
    const std::string& id = document_link_id ? *document_link_id : *attachment_id;
    if (blank(id)) return fail("material_access_invalid_reference");
    return WorkbenchMaterialRef{
        document_link_id ? WorkbenchMaterialRef::Kind::document_link : WorkbenchMaterialRef::Kind::attachment, id};
}

AccessResult<std::string> require_inventory_ref(const std::optional<std::string>& inventory_ref) {
    if (!inventory_ref || blank(*inventory_ref)) return fail("material_access_inventory_ref_required");
    return *inventory_ref;
}

// One query settles the whole scope question, so link, case, workspace and series membership are
// judged together. The caller gets the case id from the link's own row and never supplies it.
AccessResult<std::string> resolve_workspace_document_link_case(db::Pool& pool, std::string_view data_space_id,
                                                               std::string_view workspace_id,
                                                               std::string_view document_link_id) {
    if (blank(workspace_id) || blank(document_link_id)) return fail(kInvalidInput);
    // Unlinked links, archived cases, archived workspaces, archived series and removed members all
    // drop out, and every joined table must carry the same data space. The series test is an
    // EXISTS, so membership rows can't multiply the result. A workspace whose scope_kind is
    // neither 'case' nor 'case_series' matches nothing.
    static constexpr std::string_view kSql = R"SQL(
SELECT l.case_file_id
  FROM document_links l
  JOIN case_files c ON c.id = l.case_file_id AND c.data_space_id = l.data_space_id AND c.archived_at IS NULL
  JOIN workbench_workspaces w ON w.id = ?2 AND w.data_space_id = l.data_space_id AND w.archived_at IS NULL
 WHERE l.id = ?3 AND l.data_space_id = ?1 AND l.unlinked_at IS NULL
   AND ((w.scope_kind = 'case' AND w.case_id = l.case_file_id)
     OR (w.scope_kind = 'case_series' AND EXISTS (
           SELECT 1 FROM case_series s
             JOIN case_series_members m ON m.case_series_id = s.id AND m.data_space_id = s.data_space_id
              AND m.removed_at IS NULL
            WHERE s.id = w.case_series_id AND s.data_space_id = w.data_space_id AND s.archived_at IS NULL
              AND m.case_file_id = l.case_file_id)))
 LIMIT 1)SQL";
    // The nested result keeps two outcomes apart: an error means that the query could not be run
    // or read, an empty optional that it ran and found no row. They become different refusals
    // below.
    auto run = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn.get().query(kSql, data_space_id, workspace_id, document_link_id));
        if (!QM_TRY(stmt.step())) return std::optional<std::string>();
        return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
    };
    auto found = run();
    // The database's own error text is dropped here, so callers see just the fixed code.
    if (!found) return fail(kScopeQueryFailed);
    if (!*found) return fail("material_access_scope_rejected:材料不属于当前活动工作台 scope");
    return std::move(**found);
}

// Looks at the origin before the full access query runs, because that query needs the principal as
// a bound value. An empty optional in a successful result means that no principal is required, not
// that the attachment was missing; a missing one is refused.
AccessResult<std::optional<std::string>> check_attachment_origin_scope(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view workspace_id,
                                                                       std::string_view attachment_id,
                                                                       std::string_view window_label,
                                                                       const WorkbenchSurfaceCheck* surfaces) {
    // Connection and statement live only inside this lambda, so the surface check further down
    // runs after both have gone out of scope.
    auto run = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn.get().query(
            "SELECT origin_kind FROM workspace_attachments WHERE id = ?1 AND data_space_id = ?2 AND workspace_id = ?3 "
            "AND removed_at IS NULL",
            attachment_id, data_space_id, workspace_id));
        if (!QM_TRY(stmt.step())) return std::optional<std::string>();
        return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
    };
    auto origin = run();
    if (!origin) return fail(kScopeQueryFailed);
    if (!*origin) return fail("material_access_scope_rejected:附件不属于当前活动工作区");
    // Every origin except a court delivery leaves here without consulting the surfaces, so those
    // attachments work even when no surface check is registered.
    if (**origin != "court_delivery") return std::optional<std::string>();
    // Without the surface registry no window is trusted with a delivery.
    if (!surfaces || !surfaces->authorize) return fail("workbench_surface_scope_rejected");
    auto principal = surfaces->authorize(window_label, data_space_id, workspace_id);
    // The surface check's own error text is passed on unchanged instead of being folded into one
    // of the codes of this file.
    if (!principal) return std::unexpected(std::move(principal.error()));
    return std::optional<std::string>(std::move(*principal));
}

// Selects the row under the rule for its origin, then tests it in a fixed order: junk path,
// content key, access state. The order decides which refusal is seen when several apply; a junk
// file with an outdated key is reported as junk.
AccessResult<WorkspaceAttachmentAccessRow> load_workspace_attachment_access(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id, std::string_view attachment_id,
    std::string_view content_key, const std::optional<std::string>& principal_id) {
    if (blank(workspace_id) || blank(attachment_id) || blank(content_key)) return fail(kInvalidInput);
    // Each origin has its own arm with its own workspace rule, and an origin outside the two
    // matches neither. The content key is put together from the current columns, so it changes
    // when any of them does: id a1, identity f1, hash s1 and no derived text give
    // "a1:f1:s1:no-derived", and a derived text arriving later replaces the last part and makes
    // the old key stale.
    const std::string sql =
        "SELECT a.source_path AS source_path, a.canonical_path AS canonical_path, a.file_identity AS file_identity, "
        "a.access_state AS access_state, a.byte_size AS byte_size, a.source_sha256 AS source_sha256, "
        "a.derived_text_ref AS markdown_ref, a.id || ':' || a.file_identity || ':' || a.source_sha256 || ':' || "
        "COALESCE(a.derived_text_sha256, 'no-derived') AS content_key, a.origin_kind AS origin_kind "
        "FROM workspace_attachments a JOIN workbench_workspaces w ON w.id = a.workspace_id AND w.data_space_id = "
        "a.data_space_id AND w.archived_at IS NULL "
        "WHERE a.id = ?1 AND a.workspace_id = ?2 AND a.data_space_id = ?3 AND a.removed_at IS NULL AND "
        "((a.origin_kind = 'user_selected' AND " +
        std::string(kUserAttachmentWorkspaceSql) + ") OR (a.origin_kind = 'court_delivery' AND " +
        std::string(kCourtDeliveryWorkspaceSql) + "))";
    auto run = [&]() -> db::DbResult<std::optional<WorkspaceAttachmentAccessRow>> {
        using materials::column_by_name;
        auto conn = QM_TRY(pool.acquire());
        // The order of binding differs from the origin query: here ?2 is the workspace and ?3 the
        // data space. An absent principal is bound as ?4 without a value, and in SQL an equality
        // with NULL is not true, so the court delivery arm can't match, while the user_selected
        // arm doesn't depend on it.
        auto stmt = QM_TRY(conn.get().query(sql, attachment_id, workspace_id, data_space_id, principal_id));
        if (!QM_TRY(stmt.step())) return std::optional<WorkspaceAttachmentAccessRow>();
        WorkspaceAttachmentAccessRow r;
        // Columns are fetched by their aliases, so the select list may be reordered, but an alias
        // must be renamed in both places.
        r.source_path = QM_TRY(column_by_name<std::string>(stmt, "source_path"));
        r.canonical_path = QM_TRY(column_by_name<std::string>(stmt, "canonical_path"));
        r.file_identity = QM_TRY(column_by_name<std::string>(stmt, "file_identity"));
        r.access_state = QM_TRY(column_by_name<std::string>(stmt, "access_state"));
        r.byte_size = QM_TRY(column_by_name<int64_t>(stmt, "byte_size"));
        r.source_sha256 = QM_TRY(column_by_name<std::string>(stmt, "source_sha256"));
        r.markdown_ref = QM_TRY(column_by_name<std::optional<std::string>>(stmt, "markdown_ref"));
        r.content_key = QM_TRY(column_by_name<std::string>(stmt, "content_key"));
        r.origin_kind = QM_TRY(column_by_name<std::string>(stmt, "origin_kind"));
        return std::optional<WorkspaceAttachmentAccessRow>(std::move(r));
    };
    auto row = run();
    if (!row) return fail(kScopeQueryFailed);
    if (!*row) return fail("material_access_scope_rejected:附件不属于当前活动材料起草工作区");
    if (materials::has_system_metadata_segment((*row)->canonical_path)) {
        return fail("material_access_scope_rejected:系统垃圾文件不是工作区材料");
    }
    // Compared byte for byte: a key with a trailing blank is another key.
    if ((*row)->content_key != content_key) return fail("material_access_stale:content_key 已变化");
    // The recorded state becomes part of the code: a state "x" is reported as
    // "material_access_unavailable:x".
    if ((*row)->access_state != "accessible") return fail("material_access_unavailable:" + (*row)->access_state);
    return std::move(**row);
}

// Takes the intent as a flag because only the original is withheld; with reads_original false, any
// origin passes.
AccessResult<void> ensure_not_managed_original(std::string_view origin_kind, bool reads_original) {
    if (reads_original && origin_kind == "court_delivery") return fail("managed_original_requires_host_stream");
    return {};
}

// Checks twice, first by path and then on the open descriptor, since the file may be replaced
// between the two steps. The returned VerifiedOriginal carries the descriptor, so later reads
// don't go back to the path. Content is not compared yet; verify_attachment_original and
// read_attachment_original_bytes do that.
AccessResult<VerifiedOriginal> resolve_attachment_original_path(const WorkspaceAttachmentAccessRow& row) {
    auto resolved = materials::resolve_file_identity(row.source_path);
    if (!resolved) return fail(kSourceUnavailable);
    const std::filesystem::path recorded(row.canonical_path);
    // The picked path must still lead to the recorded canonical path and to the same file.
    // Comparing both catches a source path that now leads elsewhere as well as a new file put at
    // the old place.
    if (resolved->canonical_path != recorded || resolved->file_identity != row.file_identity) {
        return fail(kIdentityChanged);
    }
    // From here on only the opened descriptor counts: whatever stands at the
    // path later is not what is checked, hashed, read or shown.
    auto opened = materials::open_regular_file_telling_kind(recorded, /*follow_links=*/false);
    if (!opened) {
        const materials::RegularFileOpenError& e = opened.error();
        // A link or anything but a regular file now stands at the path.
        if (e.io.os_code == ELOOP || e.not_regular_file) return fail(kTypeOrSizeChanged);
        return fail(kSourceUnavailable);
    }
    platform::UniqueFd fd = std::move(*opened);
    auto now = materials::snapshot_open_file_identity(fd.get());
    if (!now) return fail(kSourceUnavailable);
    // Repeats the identity test on what was really opened; the earlier one spoke only for the path
    // at that moment.
    if (now->file_identity != row.file_identity) return fail(kIdentityChanged);
    // The sign is tested before the cast, because -1 would turn into 18446744073709551615 as
    // uint64_t. Callers that cast byte_size after this function succeeds depend on this refusal.
    if (row.byte_size < 0 || now->byte_size != static_cast<uint64_t>(row.byte_size)) return fail(kTypeOrSizeChanged);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(kSourceUnavailable);
    return verified_original_of(std::move(fd), st, recorded, row.source_sha256);
}

AccessResult<VerifiedOriginal> verify_attachment_original(const WorkspaceAttachmentAccessRow& row) {
    auto v = QM_TRY(resolve_attachment_original_path(row));
    uint64_t count = 0;
    // Hashes through the descriptor held in v, and count receives the number of bytes that went
    // into the digest.
    auto digest = hash_descriptor_sha256(v.fd.get(), count);
    if (!digest) {
        if (digest.error() == DescriptorReadFailure::count_overflow) return fail("material_access_stale:附件原件大小溢出");
        return fail(kSourceUnavailable);
    }
    // The size was already compared at opening, but the file can grow or shrink in place before
    // hashing ends, so the counted bytes are compared too. The cast is valid because a negative
    // size was refused above.
    if (count != static_cast<uint64_t>(row.byte_size) || *digest != row.source_sha256) return fail(kContentChanged);
    return v;
}

AccessResult<std::string> read_attachment_original_bytes(const WorkspaceAttachmentAccessRow& row) {
    // A negative recorded size passes this signed comparison and is refused by the resolve step
    // below.
    if (row.byte_size > static_cast<int64_t>(kMaxOriginalRead)) {
        return fail("material_access_too_large:原件超过 128 MiB 预览上限");
    }
    auto v = QM_TRY(resolve_attachment_original_path(row));
    auto bytes = read_descriptor_bytes(v.fd.get(), kMaxOriginalRead, static_cast<uint64_t>(row.byte_size));
    if (!bytes) return fail(kSourceUnavailable);
    // Length is compared first, so a read that came out short or long is refused without hashing
    // it.
    if (bytes->size() != static_cast<uint64_t>(row.byte_size) || core::sha256_hex(*bytes) != row.source_sha256) {
        return fail(kContentChanged);
    }
    return std::move(*bytes);
}

AccessResult<std::string> read_attachment_derived_text(const base::V5Paths& paths,
                                                       const WorkspaceAttachmentAccessRow& row) {
    // No reference means that no derived text is recorded for the attachment, which gets a code of
    // its own, apart from a reference that can't be read.
    if (!row.markdown_ref) return fail("material_access_SourceView_not_ready");
    auto text = read_source_view_text(paths, *row.markdown_ref);
    if (text) return text;
    // The source-view reader speaks for case materials; the workbench's
    // texts are the same codes without the "case_" and with one name of its
    // own for a reference that does not resolve.
    std::string code = std::move(text.error());
    // This one code must be tested before the general prefix rule, which would otherwise leave
    // "SourceView_markdown_ref_unavailable" in the name.
    if (code == "case_material_access_SourceView_markdown_ref_unavailable") {
        return fail("material_access_SourceView_unavailable");
    }
    // Removes just the five characters of "case_", so "case_material_access_x" becomes
    // "material_access_x". A code without the full prefix is passed on as it is.
    if (code.starts_with("case_material_access_")) code.erase(0, std::string_view("case_").size());
    return std::unexpected(std::move(code));
}

}  // namespace qm::material_access
