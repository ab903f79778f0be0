// Where a case's materials live: its one material root folder, the links
// that place each document at a path inside it, and the native form of a
// path relative to the root.
//
// On Linux only "/" separates path pieces, and pieces compare by their
// native bytes, case-sensitive; "\" and ":" are ordinary name characters.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"

namespace qm::case_domain {

// --- source file identity ----------------------------------------------------------

struct SourceFileIdentityError {
    enum class Kind { Canonicalize, Metadata, NotDirectory, IdentityUnavailable, Open, ReadIdentity };
    Kind kind = Kind::Metadata;
    std::string path;
    std::string error;
    std::string text() const;
};

struct ResolvedFileIdentity {
    std::filesystem::path canonical_path;
    std::string identity;  // "linux:<fsid>:<inode>[:<generation>]"
};

using FileIdentityResolver =
    std::function<std::expected<ResolvedFileIdentity, SourceFileIdentityError>(const std::filesystem::path&)>;

// Reads the file system only.
std::expected<ResolvedFileIdentity, SourceFileIdentityError> resolve_file_identity(const std::filesystem::path& path);

// --- material roots ----------------------------------------------------------------

// True when `path` equals `root` or lies inside it.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);
// True when one path equals the other or lies inside it.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);
// The pieces the comparisons use: split on "/", empty pieces and "." dropped.
std::vector<std::string> path_pieces(std::string_view native);
// The text form written to the database: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

struct MaterialRootOwner {
    enum class Kind { Case, CaseSeries };
    Kind kind = Kind::Case;
    std::string id;
    std::string_view kind_text() const { return kind == Kind::Case ? "case" : "case_series"; }
};

struct MaterialRootCandidate {
    std::filesystem::path display_path;
    std::filesystem::path canonical_path;
    std::string file_identity;
};

struct MaterialRoot {
    std::string id;
    MaterialRootOwner owner;
    std::filesystem::path display_path;
    std::filesystem::path canonical_path;
    std::string file_identity;
};

struct MaterialRootError {
    enum class Kind { Source, CaseNotFound, CaseArchived, InvalidOwner, Conflict, Database };
    Kind kind = Kind::Database;
    std::optional<SourceFileIdentityError> source;  // Source
    std::string detail;                             // conflicting path, database text
    std::string text() const;
};

std::expected<MaterialRoot, MaterialRootError> reserve_material_root(db::Connection& conn,
                                                                     std::string_view case_file_id,
                                                                     std::string_view root_id,
                                                                     const MaterialRootCandidate& candidate);

// --- document links ----------------------------------------------------------------

struct DocumentLink {
    std::string id, document_id, data_space_id, case_file_id, canonical_path;
};

struct MaterialSourceError {
    enum class Kind {
        Source,
        DocumentNotFound,
        CaseNotFound,
        CaseArchived,
        DataSpaceMismatch,
        MaterialRootMissing,
        OutsideMaterialRoot,
        Database,
    };
    Kind kind = Kind::Database;
    std::optional<SourceFileIdentityError> source;
    std::string detail;  // database text
    std::string text() const;
};

// Makes `document_id` the active link of the case at `source_path`. The
// resolver turns the path into its canonical form and identity.
std::expected<DocumentLink, MaterialSourceError> link_document_to_case_path(
    db::Connection& conn, std::string_view case_file_id, std::string_view document_id,
    const std::filesystem::path& source_path, const FileIdentityResolver& resolver = resolve_file_identity);

// --- native relative paths -----------------------------------------------------------

// How a stored relative path's bytes are to be read; shared with the
// material inventory.
enum class NativePathCodec : uint8_t { unix_bytes = 0, windows_utf16le = 1, legacy_utf8 = 2 };
std::string_view native_path_codec_text(NativePathCodec c);
// Exact texts only.
std::optional<NativePathCodec> parse_native_path_codec(std::string_view text);

struct InvalidRelativePath {
    std::string path;
    std::string text() const;  // "相对路径无效：…"
};

struct NativeRelativePath {
    std::vector<uint8_t> native_relative_path;
    std::string display_relative_path;
    std::string display_file_name;
    NativePathCodec codec = NativePathCodec::unix_bytes;
};

// The relative path as native bytes (for "windows_utf16le" the decoded units
// are checked as UTF-8 text of the same path).
std::expected<void, InvalidRelativePath> validate_relative_path(std::string_view native);
std::expected<NativeRelativePath, InvalidRelativePath> new_native_relative_path(
    NativePathCodec codec, std::vector<uint8_t> bytes, std::string_view native_path, std::string display_relative_path);

// Why a stored codec text and native bytes do not make a relative path.
struct NativePathDecodeError {
    enum class Kind { UnrecognisedCodec, OddUtf16Length, LegacyNotUtf8, InvalidRelativePath };
    Kind kind = Kind::InvalidRelativePath;
    std::string detail;  // the codec text, or the refused path as text
};
// Rebuilds a stored record: "unix_bytes" is this platform's own codec and
// decodes as its exact bytes; "windows_utf16le" (units read little-endian,
// an unpaired surrogate shown as U+FFFD) and "legacy_utf8" come from the
// Windows generation of the data and are checked in its path form.
std::expected<NativeRelativePath, NativePathDecodeError> decode_stored_native_path(std::string_view codec_text,
                                                                                   std::string_view bytes,
                                                                                   std::string display_relative_path);
// The same with the refusal as text.
std::expected<NativeRelativePath, std::string> decode_native_path(std::string_view codec_text,
                                                                  const std::vector<uint8_t>& bytes,
                                                                  std::string display_relative_path);

struct InventoryItemRow {
    std::string id;
    std::optional<std::string> source_ref;
    std::string native_path_codec;
    std::vector<uint8_t> native_relative_path;
    std::string display_relative_path, display_file_name;
    std::optional<std::string> file_identity, source_sha256;
    std::optional<int64_t> byte_size;
    std::optional<std::string> modified_at;
    std::string access_state, handling_state;
    std::optional<std::string> reason_code;
    std::string observed_at;
};

db::DbResult<std::vector<InventoryItemRow>> list_inventory_items(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view scan_id);

}  // namespace qm::case_domain
