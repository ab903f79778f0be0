// The lawyer's local knowledge base: an ordinary folder of Markdown notes.
// This header says where the folder is (the configured root, its cache
// folder and index), the one error every knowledge-base operation reports,
// and the one gate between a relative path from the page, a model or a
// stored record and the file system: a joined path never leaves the root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/variant.h"

namespace qm::settings {
struct V5Settings;
}

namespace qm::local_kb {

inline constexpr std::uint64_t kKbMaxFileBytes = 5'242'880;  // 5 MiB
inline constexpr std::string_view kStableDefaultKbRoot = "~/Documents/知识库";

// The resolved knowledge base: the root, raw/yuandian-cache and its index.json.
struct KbLayout {
    std::filesystem::path root;
    std::filesystem::path cache_dir;
    std::filesystem::path index_path;
};

// The error of every knowledge-base operation; `text()` is what commands show.
struct LocalKbError {
    enum class Kind {
        RootNotFound,           // "KB 路径不存在:{}"
        RootNotDirectory,       // "KB 路径不是目录:{}"
        RootAccessDenied,       // "KB 路径无权访问(macOS Documents 权限?):{}"
        PathEscape,             // "路径越界(疑似攻击):{}"
        FileNotFound,           // "KB 文件不存在:{}——…"
        FileTooLarge,           // "文件过大(上限 5MB):{} = {} bytes"
        BinaryFile,             // "文件疑似二进制(含 NUL):{}"
        Io,                     // "IO 错误:{}"
        Json,                   // "JSON 错误:{}"
        MigrationTargetInvalid, // "知识库迁移目标无效:{}"
        MigrationVerifyFailed,  // "知识库迁移校验失败:文件 {}/{},字节 {}/{}"
        Other,                  // the detail itself (the trash batch naming failure)
    };
    Kind kind = Kind::Io;
    std::string detail;
    std::uint64_t size = 0;
    std::uint64_t counts[4] = {0, 0, 0, 0};

    std::string text() const;
    static LocalKbError of(Kind kind, std::string detail);
    static LocalKbError io(int os_error);
};

// The snake_case code of an error for the knowledge-base commands:
// not_found, internal, io_error, kb_path_unsafe, too_big.
std::string_view kb_error_code(const LocalKbError& error);

// The three paths for a root, without looking at the disk.
KbLayout cache_layout_for_root(const std::filesystem::path& root);
// "~" alone or before "/" or "\" becomes the home folder.
std::string expand_home_path(std::string_view text);
// Stable: "~/Documents/知识库"; Dev: the folder 知识库 in the data root.
std::string default_kb_root(const base::V5Paths& paths);
// Dev only: the root names the Stable default (lexically or canonically).
bool points_to_stable_default_kb(base::AppVariant variant, std::string_view root);
// An existing folder named by the (home-expanded) text; nothing is created.
std::optional<KbLayout> yuandian_cache_paths(std::string_view root);
// The trimmed local_kb_root of a v5 document, unless blank or (Dev) the
// Stable default.
std::optional<std::string> configured_kb_root(base::AppVariant variant, const settings::V5Settings& settings);
// The configured knowledge base of the running variant, or none (the
// caller answers kb_not_configured).
std::optional<KbLayout> resolve_configured_kb_layout();
std::optional<KbLayout> configured_kb_layout_of(base::AppVariant variant, const settings::V5Settings& settings);

// ---------------------------------------------------------------- paths

// A plain name: not empty, not "." or "..", valid UTF-8, no control
// character (U+0000–U+001F, U+007F–U+009F). On Linux "\" arrives as "/",
// and device names or ":" are ordinary names.
bool is_safe_kb_path_component(std::string_view component);
// "\" as "/", empty and "." segments dropped, joined with "/".
std::string normalize_kb_relative_path(std::string_view relative);
// True when a segment is one of the folders never read.
bool kb_path_is_excluded(std::string_view relative);
// The root joined with the relative path, never leaving the canonical root
// (through "..", an absolute form or a link); the target need not exist.
std::expected<std::filesystem::path, LocalKbError> resolve_kb_relative_path(const std::filesystem::path& root,
                                                                            std::string_view relative);
// A folder chain below the canonical root, created where missing; links and
// non-folders on the way are refused.
std::expected<std::filesystem::path, LocalKbError> resolve_kb_path_canonical(const std::filesystem::path& root,
                                                                             std::string_view relative_folder);
// The path relative to the canonical root with "/", or the whole path.
std::string kb_relative_path_of(const std::filesystem::path& root, const std::filesystem::path& path);
// The short fingerprint by which the program and the semantic service
// recognise the same root: the first 16 lower-case hex digits of SHA-256
// over the canonical path's text (the path as passed when it cannot be
// made canonical, for example a folder that does not exist).
std::string kb_root_hash(const std::filesystem::path& root);
// The file name without one trailing ".md", trimmed.
std::string title_from_file_name(std::string_view relative);

// One knowledge-base text file read for a write.
struct KbFileText {
    std::string relative_path;  // trimmed, "/" separators
    std::filesystem::path path;
    std::string text;
};
// Codes: kb_path_unsafe, not_found, too_big, unsupported, io_error.
std::expected<KbFileText, std::string> read_kb_text_file(const std::filesystem::path& root,
                                                         std::string_view relative);

// ---------------------------------------------------------------- text

// Runs of CJK ideographs and of ASCII word characters; short CJK runs whole
// and in pairs, long ones in pairs; ASCII lower-cased; 的 了 和 与 dropped.
std::vector<std::string> tokenize_kb_text(std::string_view text);
// One clause of a query: the indices of its terms, and the index of the
// whole part when the part is itself a term.
struct KbClause {
    std::vector<std::size_t> term_indices;
    std::optional<std::size_t> whole_index;
};
// How much of the best clause the matched terms cover, 0 to 1.
double kb_clause_coverage(const std::vector<std::string>& terms, const std::vector<bool>& matched,
                          const std::vector<KbClause>& clauses, const std::vector<std::uint64_t>& document_frequencies,
                          std::uint64_t n);

}  // namespace qm::local_kb
