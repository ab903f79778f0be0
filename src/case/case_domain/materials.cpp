/*
 * Ties a case to files on disk: it resolves paths to a canonical form and a file identity,
 * reserves the directory a case takes its materials from, and links documents to files below that
 * directory. A root has to be reserved with reserve_material_root before
 * link_document_to_case_path accepts a path for the case. Both write through the caller's
 * connection and open no transaction themselves, so a caller that needs their steps to land
 * together holds one around the call. The rest checks and decodes the relative paths stored as
 * bytes with a codec name, and reads back the inventory rows of a scan.
 */
#include "case/case_domain/materials.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "case/case_domain/vocabulary.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/path_within.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/platform/files.h"

namespace qm::case_domain {

// --- source file identity ----------------------------------------------------------

std::string SourceFileIdentityError::text() const {
    switch (kind) {
        case Kind::Canonicalize: return fmt::format("无法确认来源路径 {}: {}", path, error);
        case Kind::Metadata: return fmt::format("无法读取来源路径 {}: {}", path, error);
        case Kind::NotDirectory: return fmt::format("来源根必须是目录: {}", path);
        case Kind::IdentityUnavailable: return "Linux 文件系统未提供稳定的文件系统 ID 与 inode";
        case Kind::Open: return fmt::format("无法打开来源路径 {}: {}", path, error);
        case Kind::ReadIdentity: return fmt::format("无法读取来源文件身份 {}: {}", path, error);
    }
    return error;
}

// A Linux path may hold bytes that are not UTF-8. This gives the text form for messages and text
// columns, with such bytes replaced, so for those names the result differs from the path on disk.
std::string path_text(const std::filesystem::path& p) { return core::to_valid_utf8_lossy(p.native()); }

std::expected<ResolvedFileIdentity, SourceFileIdentityError> resolve_file_identity(const std::filesystem::path& path) {
    using K = SourceFileIdentityError::Kind;
    std::error_code ec;
    // canonical follows symbolic links and needs the path to exist, so a missing file ends here as
    // Canonicalize and the later steps work on the real location.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) {
        return std::unexpected(SourceFileIdentityError{K::Canonicalize, path_text(path),
                                                       core::IoError::from_errno(ec.value()).text()});
    }
    struct stat st {};
    // Only the outcome counts; st is not read. It lets a path that resolves but cannot be examined
    // be reported as Metadata, apart from a failure to read the identity below.
    if (::stat(canonical.c_str(), &st) != 0) {
        return std::unexpected(
            SourceFileIdentityError{K::Metadata, path_text(canonical), core::IoError::last_os_error().text()});
    }
    auto identity = platform::file_identity(canonical);
    if (!identity) {
        return std::unexpected(SourceFileIdentityError{K::ReadIdentity, path_text(canonical), identity.error().text()});
    }
    // Inode 0 is taken as no identity at all. Accepting it would make unrelated files look like
    // the same one wherever identities are compared for equality.
    if (identity->inode == 0) return std::unexpected(SourceFileIdentityError{K::IdentityUnavailable, {}, {}});
    return ResolvedFileIdentity{std::move(canonical), identity->to_string()};
}

// --- path comparison -------------------------------------------------------------------

std::vector<std::string> path_pieces(std::string_view native) { return core::path_pieces(native); }

namespace {

// Compares whole pieces and not characters: {"m", "a"} is a prefix of {"m", "a", "b"} but not of
// {"m", "ab"}. Equal lists count as prefixes of each other, and an empty list is a prefix of any
// list.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& of) {
    if (prefix.size() > of.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), of.begin());
}

}  // namespace

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    return core::path_is_within(path, root);
}

// True when the paths are equal or either one contains the other, so the order of the arguments
// does not matter. Both are compared as written, without touching the disk, so pass canonical
// paths.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto pa = path_pieces(a.native());
    const auto pb = path_pieces(b.native());
    return is_prefix(pa, pb) || is_prefix(pb, pa);
}

// --- material roots ----------------------------------------------------------------

std::string MaterialRootError::text() const {
    switch (kind) {
        case Kind::Source: return source ? source->text() : detail;
        case Kind::CaseNotFound: return "案件不存在";
        case Kind::CaseArchived: return "归档案件不能登记材料根";
        case Kind::InvalidOwner: return "CaseSeries 材料根必须携带非空 DataSpace 与稳定 Series id";
        case Kind::Conflict: return "材料根与活动案件来源根冲突: " + detail;
        case Kind::Database: return "材料根数据库失败: " + detail;
    }
    return detail;
}

// Gives a case its material root, or moves the root it already has. The case must exist and not be
// archived, the id must not be blank, and the directory must not meet the root of another active
// owner. The candidate's path and identity are taken as already resolved; nothing here looks at
// the disk.
std::expected<MaterialRoot, MaterialRootError> reserve_material_root(db::Connection& conn,
                                                                     std::string_view case_file_id,
                                                                     std::string_view root_id,
                                                                     const MaterialRootCandidate& candidate) {
    using K = MaterialRootError::Kind;
    auto fail = [](const db::DbError& e) { return MaterialRootError{K::Database, std::nullopt, e.text()}; };
    std::string space;
    {
        // The data space comes from the case row and not from the caller, so the root is stored in
        // the space of its case.
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT data_space_id, archived_at FROM case_files WHERE id = ?"), fail);
        QM_TRY_MAP(stmt.bind(1, case_file_id), fail);
        if (!QM_TRY_MAP(stmt.step(), fail)) return std::unexpected(MaterialRootError{K::CaseNotFound, {}, {}});
        if (!stmt.column_is_null(1)) return std::unexpected(MaterialRootError{K::CaseArchived, {}, {}});
        space = stmt.column_text(0);
    }
    if (core::trim_copy(root_id).empty()) return std::unexpected(MaterialRootError{K::InvalidOwner, {}, {}});
    const MaterialRootOwner owner{MaterialRootOwner::Kind::Case, std::string(case_file_id)};
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT archived_at FROM case_files WHERE id = ?1 AND data_space_id = ?2"),
                               fail);
        QM_TRY_MAP(stmt.bind(1, owner.id), fail);
        QM_TRY_MAP(stmt.bind(2, space), fail);
        if (!QM_TRY_MAP(stmt.step(), fail)) return std::unexpected(MaterialRootError{K::CaseNotFound, {}, {}});
        if (!stmt.column_is_null(0)) return std::unexpected(MaterialRootError{K::CaseArchived, {}, {}});
    }
    {
        // The roots a candidate must not meet: those of every series, and those of cases that are
        // not archived. An archived case therefore frees its directory. The case's own root is
        // left out, or confirming the same directory again, or moving to one inside it, would
        // conflict with itself. The query does not filter on the candidate's data space, so a root
        // in another space conflicts too.
        auto stmt = QM_TRY_MAP(
            conn.prepare("SELECT root.canonical_path, root.file_identity FROM material_roots root "
                         "LEFT JOIN case_files case_file ON root.owner_kind = 'case' AND case_file.id = root.owner_id "
                         "AND case_file.data_space_id = root.data_space_id "
                         "WHERE (root.owner_kind = 'case_series' OR (case_file.id IS NOT NULL AND "
                         "case_file.archived_at IS NULL)) AND NOT (root.owner_kind = ? AND root.owner_id = ?)"),
            fail);
        QM_TRY_MAP(stmt.bind(1, owner.kind_text()), fail);
        QM_TRY_MAP(stmt.bind(2, owner.id), fail);
        while (QM_TRY_MAP(stmt.step(), fail)) {
            const auto other_path = stmt.column_text(0);
            const auto other_identity = stmt.column_text(1);
            // Two tests, as either can miss what the other finds. The identity catches one
            // directory reached under two paths; the overlap catches nesting, where the identities
            // differ. With a root at /m/a, a candidate /m/a/b or /m conflicts and /m/ab does not.
            if (other_identity == candidate.file_identity ||
                paths_overlap(std::filesystem::path(other_path), candidate.canonical_path)) {
                return std::unexpected(MaterialRootError{K::Conflict, {}, other_path});
            }
        }
    }
    const std::string now = core::now_rfc3339();
    std::string id;
    {
        // One row per owner: a second reservation overwrites the path, identity and times of the
        // first but keeps its id. RETURNING gives the id the row really has, which is then the
        // earlier one and not the root_id passed in.
        auto stmt = QM_TRY_MAP(
            conn.prepare("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, "
                         "canonical_path, file_identity, confirmed_at, updated_at) VALUES (?1, ?2, 'case', ?3, ?4, ?5, "
                         "?6, ?7, ?7) ON CONFLICT(owner_kind, owner_id) DO UPDATE SET display_path = excluded.display_path, "
                         "canonical_path = excluded.canonical_path, file_identity = excluded.file_identity, "
                         "confirmed_at = excluded.confirmed_at, updated_at = excluded.updated_at RETURNING id"),
            fail);
        QM_TRY_MAP(stmt.bind(1, root_id), fail);
        QM_TRY_MAP(stmt.bind(2, space), fail);
        QM_TRY_MAP(stmt.bind(3, owner.id), fail);
        QM_TRY_MAP(stmt.bind(4, path_text(candidate.display_path)), fail);
        QM_TRY_MAP(stmt.bind(5, path_text(candidate.canonical_path)), fail);
        QM_TRY_MAP(stmt.bind(6, candidate.file_identity), fail);
        QM_TRY_MAP(stmt.bind(7, now), fail);
        QM_TRY_MAP(stmt.step_row(), fail);
        // Copied out while the returned row is current, before the statement is run on.
        id = stmt.column_text(0);
        QM_TRY_MAP(stmt.run(), fail);
    }
    return MaterialRoot{std::move(id), owner, candidate.display_path, candidate.canonical_path, candidate.file_identity};
}

// --- document links ----------------------------------------------------------------

std::string MaterialSourceError::text() const {
    switch (kind) {
        case Kind::Source: return source ? source->text() : detail;
        case Kind::DocumentNotFound: return "Document 不存在";
        case Kind::CaseNotFound: return "案件不存在";
        case Kind::CaseArchived: return "案件已归档";
        case Kind::DataSpaceMismatch: return "案件与 Document 不属于同一 DataSpace";
        case Kind::MaterialRootMissing: return "活动案件尚未确认 MaterialRoot";
        case Kind::OutsideMaterialRoot: return "来源路径不在该案件的活动 MaterialRoot 内";
        case Kind::Database: return "DocumentLink 数据库失败: " + detail;
    }
    return detail;
}

// Makes a document's live link in a case point at source_path. It ends in one of three ways: the
// link is kept and moved, when the same document is found again; the link is ended and a new one
// made, when the file now belongs to another document; or a new link is made, when nothing fits.
// Links are ended by setting unlinked_at and their rows stay.
std::expected<DocumentLink, MaterialSourceError> link_document_to_case_path(db::Connection& conn,
                                                                            std::string_view case_file_id,
                                                                            std::string_view document_id,
                                                                            const std::filesystem::path& source_path,
                                                                            const FileIdentityResolver& resolver) {
    using K = MaterialSourceError::Kind;
    auto fail = [](const db::DbError& e) { return MaterialSourceError{K::Database, std::nullopt, e.text()}; };
    auto refuse = [](K k) { return std::unexpected(MaterialSourceError{k, std::nullopt, {}}); };
    std::string space;
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT data_space_id FROM documents WHERE id = ?"), fail);
        QM_TRY_MAP(stmt.bind(1, document_id), fail);
        if (!QM_TRY_MAP(stmt.step(), fail)) return refuse(K::DocumentNotFound);
        space = stmt.column_text(0);
    }
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT data_space_id, archived_at FROM case_files WHERE id = ?"), fail);
        QM_TRY_MAP(stmt.bind(1, case_file_id), fail);
        if (!QM_TRY_MAP(stmt.step(), fail)) return refuse(K::CaseNotFound);
        // The space is compared before the archive state, so a case from another space is reported
        // as a mismatch whether or not it is archived.
        if (stmt.column_text(0) != space) return refuse(K::DataSpaceMismatch);
        if (!stmt.column_is_null(1)) return refuse(K::CaseArchived);
    }
    // The database checks come first, so a request with a wrong document or case is refused
    // without touching the disk.
    auto resolved = resolver(source_path);
    if (!resolved) return std::unexpected(MaterialSourceError{K::Source, resolved.error(), {}});
    const std::string canonical = path_text(resolved->canonical_path);
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT root.canonical_path FROM material_roots root JOIN case_files c "
                                            "ON c.id = root.owner_id AND c.data_space_id = root.data_space_id "
                                            "WHERE root.owner_kind = 'case' AND root.owner_id = ?1 "
                                            "AND root.data_space_id = ?2 AND c.archived_at IS NULL"),
                               fail);
        QM_TRY_MAP(stmt.bind(1, case_file_id), fail);
        QM_TRY_MAP(stmt.bind(2, space), fail);
        if (!QM_TRY_MAP(stmt.step(), fail)) return refuse(K::MaterialRootMissing);
        // The resolved path is tested, not the one passed in, so a path that reaches a file
        // elsewhere is judged by where the file really is.
        if (!path_is_within(resolved->canonical_path, std::filesystem::path(stmt.column_text(0))))
            return refuse(K::OutsideMaterialRoot);
    }
    const std::string now = core::now_rfc3339();
    const std::string source_text = path_text(source_path);
    // Empty means that no link fits. When set, the document id decides what follows: the same
    // document moves the link, another one ends it.
    std::optional<std::pair<std::string, std::string>> reuse;  // (link id, document id)
    {
        // The file identity is tried first because it survives a rename within a file system. The
        // document is not part of the condition: a file that was linked earlier may now be offered
        // for a different document, and that link has to be found too.
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT id, document_id FROM document_links WHERE data_space_id = ?1 "
                                            "AND case_file_id = ?2 AND file_identity = ?3 AND unlinked_at IS NULL"),
                               fail);
        QM_TRY_MAP(stmt.bind(1, space), fail);
        QM_TRY_MAP(stmt.bind(2, case_file_id), fail);
        QM_TRY_MAP(stmt.bind(3, resolved->identity), fail);
        if (QM_TRY_MAP(stmt.step(), fail)) reuse = std::pair{stmt.column_text(0), stmt.column_text(1)};
    }
    // Reached for a file whose identity is not linked in this case, for example one copied from
    // another disk. The plus sign before case_file_id in the query keeps SQLite from using an
    // index on that column, which leaves the lookup to the document.
    if (!reuse) {
        // By the document's links (a few), not by the case's. The document's
        // only link is the same content moved here, unless a file is still at
        // the link's own path: then this path holds a copy, and the copy gets
        // a link of its own instead of taking the original's.
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT id, document_id, canonical_path FROM document_links "
                                            "WHERE data_space_id = ?1 AND +case_file_id = ?2 AND document_id = ?3 "
                                            "AND unlinked_at IS NULL"),
                               fail);
        QM_TRY_MAP(stmt.bind(1, space), fail);
        QM_TRY_MAP(stmt.bind(2, case_file_id), fail);
        QM_TRY_MAP(stmt.bind(3, document_id), fail);
        struct Row {
            std::string id, document_id, canonical_path;
        };
        std::vector<Row> rows;
        while (QM_TRY_MAP(stmt.step(), fail))
            rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
        // With two or more links nothing tells which of them moved, so none is taken over and the
        // new path gets its own.
        if (rows.size() == 1) {
            const Row& only = rows.front();
            // With a link at /r/a.pdf and the same content now offered at /r/b.pdf: if a.pdf still
            // resolves, b.pdf is a copy and gets a new link; if it does not, the file has moved
            // and the link follows. An unchanged path is no copy, and the resolver is not asked
            // again.
            const bool copy = only.canonical_path != canonical &&
                              resolver(std::filesystem::path(only.canonical_path)).has_value();
            if (!copy) reuse = std::pair{only.id, only.document_id};
        }
    }
    // The same document: its link keeps its id, so rows that refer to the link stay valid after
    // the move.
    if (reuse && reuse->second == document_id) {
        // Another link may still hold the target path, left from a file that stood there before.
        // It is ended first, so that the moved link is the one live link of the case at that path;
        // the id condition spares the link being kept when it already stands there.
        QM_TRY_MAP(conn.execute("UPDATE document_links SET unlinked_at = ? WHERE data_space_id = ? AND case_file_id = ? "
                                "AND canonical_path = ? AND id != ? AND unlinked_at IS NULL",
                                now, space, case_file_id, canonical, reuse->first),
                   fail);
        const int64_t moved = QM_TRY_MAP(conn.execute("UPDATE document_links SET source_path = ?, canonical_path = ?, "
                                                      "linked_at = ? WHERE id = ?",
                                                      source_text, canonical, now, reuse->first),
                                         fail);
        // The link was found just above, so any count but one means the row is not there as
        // expected, and that is reported as an error instead of returning a link that was not
        // written.
        if (moved != 1) return std::unexpected(fail(db::DbError::row_not_found()));
        // The row as it now stands: found above in this space and case, for this document.
        return DocumentLink{reuse->first, reuse->second, space, std::string(case_file_id), canonical};
    }
    // The file is linked to another document. Just the identity lookup can lead here, since the
    // second lookup asks for this document alone. The active views of the old link are retired
    // along with it, because they show the earlier document's content; a new link is made below.
    if (reuse) {
        QM_TRY_MAP(conn.execute("UPDATE source_views SET state = 'retired', retired_at = ?, row_revision = row_revision + 1 "
                                "WHERE document_link_id = ? AND data_space_id = ? AND state = 'active'",
                                now, reuse->first, space),
                   fail);
        QM_TRY_MAP(conn.execute("UPDATE document_links SET unlinked_at = ? WHERE id = ? AND data_space_id = ? "
                                "AND unlinked_at IS NULL",
                                now, reuse->first, space),
                   fail);
    }
    // Ends whatever link still holds this path, for example one for a file since replaced by
    // another with a new identity. It has to come before the insert, or the case would have two
    // live links at one path.
    QM_TRY_MAP(conn.execute("UPDATE document_links SET unlinked_at = ? WHERE data_space_id = ? AND case_file_id = ? "
                            "AND canonical_path = ? AND unlinked_at IS NULL",
                            now, space, case_file_id, canonical),
               fail);
    const std::string link_id = core::new_uuid_v4();
    QM_TRY_MAP(conn.execute("INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, "
                            "canonical_path, file_identity, linked_at, unlinked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL)",
                            link_id, space, document_id, case_file_id, source_text, canonical, resolved->identity, now),
               fail);
    return DocumentLink{link_id, std::string(document_id), space, std::string(case_file_id), canonical};
}

// --- native relative paths -----------------------------------------------------------

std::string_view native_path_codec_text(NativePathCodec c) {
    switch (c) {
        case NativePathCodec::unix_bytes: return "unix_bytes";
        case NativePathCodec::windows_utf16le: return "windows_utf16le";
        case NativePathCodec::legacy_utf8: return "legacy_utf8";
    }
    return "unix_bytes";
}

// Matches against native_path_codec_text, so reading and writing share one spelling. The match is
// exact, case included. A new codec has to be added to this list as well, or its stored rows will
// not decode.
std::optional<NativePathCodec> parse_native_path_codec(std::string_view text) {
    for (auto c : {NativePathCodec::unix_bytes, NativePathCodec::windows_utf16le, NativePathCodec::legacy_utf8}) {
        if (text == native_path_codec_text(c)) return c;
    }
    return std::nullopt;
}

std::string InvalidRelativePath::text() const { return "相对路径无效：" + path; }

namespace {

// Paths written by the Windows generation of the data use "\" as well, and
// may carry a drive prefix; Linux paths separate by "/" only.
std::expected<void, InvalidRelativePath> validate_pieces(std::string_view path, bool windows_form) {
    const InvalidRelativePath bad{core::to_valid_utf8_lossy(path)};
    // A zero byte is refused in any position, since system calls would take the path as ending
    // there.
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(bad);
    size_t start = 0;
    bool first = true;
    for (;;) {
        size_t end = windows_form ? path.find_first_of("/\\", start) : path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto piece = path.substr(start, end - start);
        // The empty piece covers several forms at once: "/a" has one before the slash, which
        // refuses absolute paths, "a/" has one after it, and "a//b" has one in the middle.
        // Refusing ".." keeps the path from climbing out of the directory it is joined to.
        if (piece.empty() || piece == "." || piece == "..") return std::unexpected(bad);
        // A drive prefix can stand in the first piece only: "C:" and "C:a" are refused, while a
        // colon further on is let through. In the Linux form "C:" is an ordinary name.
        if (windows_form && first && piece.size() >= 2 && piece[1] == ':') return std::unexpected(bad);
        first = false;
        if (end == path.size()) break;
        start = end + 1;
    }
    return {};
}

// Expects a path that has passed validate_pieces, so what follows the last separator is not empty.
// The separators must be those of the same form: "a\b.pdf" gives "b.pdf" in the Windows form and
// the whole text in the Linux one.
std::string last_piece(std::string_view path, bool windows_form) {
    const auto pos = windows_form ? path.find_last_of("/\\") : path.rfind('/');
    return core::to_valid_utf8_lossy(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace

std::expected<void, InvalidRelativePath> validate_relative_path(std::string_view native) {
    return validate_pieces(native, false);
}

// The path comes twice: bytes as it is stored, native_path as readable text for the checks and the
// file name. The two are not compared, so the caller has to pass the same path in both. The
// display path is taken over unchecked.
std::expected<NativeRelativePath, InvalidRelativePath> new_native_relative_path(NativePathCodec codec,
                                                                                std::vector<uint8_t> bytes,
                                                                                std::string_view native_path,
                                                                                std::string display_relative_path) {
    // legacy_utf8 counts as the Windows form too, so a backslash separates in it and a drive
    // prefix is refused.
    const bool windows_form = codec != NativePathCodec::unix_bytes;
    QM_TRY(validate_pieces(native_path, windows_form));
    NativeRelativePath out;
    out.native_relative_path = std::move(bytes);
    out.display_relative_path = std::move(display_relative_path);
    out.display_file_name = last_piece(native_path, windows_form);
    out.codec = codec;
    return out;
}

// Turns a stored path back into its checked form: the codec name is looked up, the bytes are
// decoded to text, and the text goes through the same checks as a new path. A stored path that
// breaks those rules is an error here, not a value to be used.
std::expected<NativeRelativePath, NativePathDecodeError> decode_stored_native_path(std::string_view codec_text,
                                                                                   std::string_view bytes,
                                                                                   std::string display_relative_path) {
    using K = NativePathDecodeError::Kind;
    std::string native;
    const auto parsed = parse_native_path_codec(codec_text);
    if (!parsed) return std::unexpected(NativePathDecodeError{K::UnrecognisedCodec, std::string(codec_text)});
    const NativePathCodec codec = *parsed;
    switch (codec) {
        case NativePathCodec::unix_bytes:
            native = std::string(bytes);
            break;
        case NativePathCodec::windows_utf16le: {
            // A code unit is two bytes. Besides refusing a cut-off path, this check is what lets
            // the loop read byte(i + 1) without running past the end.
            if (bytes.size() % 2 != 0) return std::unexpected(NativePathDecodeError{K::OddUtf16Length, {}});
            auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(bytes[i])); };
            for (size_t i = 0; i < bytes.size(); i += 2) {
                // The low byte comes first: 2D 4E gives 0x4E2D, "中".
                char32_t unit = byte(i) | (byte(i + 1) << 8);
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
                    const char32_t low = byte(i + 2) | (byte(i + 3) << 8);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600. The extra step of 2 skips the low half, which the loop
                        // would otherwise take for an unpaired one.
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        i += 2;
                    }
                }
                // A lone half has no UTF-8 form, so the replacement character stands in for it in
                // the text. The stored bytes are kept as they were.
                if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;  // an unpaired surrogate
                core::append_utf8(native, unit);
            }
            break;
        }
        case NativePathCodec::legacy_utf8:
            if (!core::is_valid_utf8(bytes)) return std::unexpected(NativePathDecodeError{K::LegacyNotUtf8, {}});
            native = std::string(bytes);
            break;
    }
    // The original bytes are kept, not a re-encoding of native, so a decoded path writes back the
    // same as it was read.
    auto built = new_native_relative_path(codec, std::vector<uint8_t>(bytes.begin(), bytes.end()), native,
                                          std::move(display_relative_path));
    if (!built) return std::unexpected(NativePathDecodeError{K::InvalidRelativePath, std::move(built.error().path)});
    return std::move(*built);
}

// The same decoding for callers that hold a byte vector and want a ready message. The switch turns
// each kind of error into its text; an invalid path leaves the switch so that its wording stays
// with InvalidRelativePath. Empty bytes end there too, as an empty path is refused.
std::expected<NativeRelativePath, std::string> decode_native_path(std::string_view codec_text,
                                                                  const std::vector<uint8_t>& bytes,
                                                                  std::string display_relative_path) {
    using K = NativePathDecodeError::Kind;
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto decoded = decode_stored_native_path(codec_text, raw, std::move(display_relative_path));
    if (decoded) return std::move(*decoded);
    switch (decoded.error().kind) {
        case K::UnrecognisedCodec: return std::unexpected("未知路径编码：" + decoded.error().detail);
        case K::OddUtf16Length: return std::unexpected(std::string("windows_utf16le 路径字节数必须为偶数"));
        case K::LegacyNotUtf8: return std::unexpected(std::string("legacy_utf8 路径不是有效 UTF-8"));
        case K::InvalidRelativePath: break;
    }
    return std::unexpected(InvalidRelativePath{std::move(decoded.error().detail)}.text());
}

// Lists one scan's items in a fixed order: by codec, then by the stored path, with the id to
// settle ties. A scan without items gives an empty list, and a column that cannot be read fails
// the whole listing.
db::DbResult<std::vector<InventoryItemRow>> list_inventory_items(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view scan_id) {
    auto stmt = QM_TRY(conn.prepare(
        "SELECT id, source_ref, native_path_codec, native_relative_path, display_relative_path, display_file_name, "
        "file_identity, source_sha256, byte_size, modified_at, access_state, handling_state, reason_code, observed_at "
        "FROM material_inventory_items WHERE scan_id = ?1 AND data_space_id = ?2 "
        "ORDER BY native_path_codec, native_relative_path, id"));
    QM_TRY(stmt.bind(1, scan_id));
    QM_TRY(stmt.bind(2, data_space_id));
    std::vector<InventoryItemRow> out;
    while (QM_TRY(stmt.step())) {
        InventoryItemRow r;
        // Columns are taken by position as i counts up, so these lines must stay in the order of
        // the SELECT list. The optional fields are those where NULL is accepted and kept apart
        // from an empty text or a zero size.
        int i = 0;
        r.id = QM_TRY(stmt.get<std::string>(i++));
        r.source_ref = QM_TRY(stmt.get<std::optional<std::string>>(i++));
        r.native_path_codec = QM_TRY(stmt.get<std::string>(i++));
        r.native_relative_path = QM_TRY(stmt.get<std::vector<uint8_t>>(i++));
        r.display_relative_path = QM_TRY(stmt.get<std::string>(i++));
        r.display_file_name = QM_TRY(stmt.get<std::string>(i++));
        r.file_identity = QM_TRY(stmt.get<std::optional<std::string>>(i++));
        r.source_sha256 = QM_TRY(stmt.get<std::optional<std::string>>(i++));
        r.byte_size = QM_TRY(stmt.get<std::optional<int64_t>>(i++));
        r.modified_at = QM_TRY(stmt.get<std::optional<std::string>>(i++));
        r.access_state = QM_TRY(stmt.get<std::string>(i++));
        r.handling_state = QM_TRY(stmt.get<std::string>(i++));
        r.reason_code = QM_TRY(stmt.get<std::optional<std::string>>(i++));
        r.observed_at = QM_TRY(stmt.get<std::string>(i++));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace qm::case_domain
