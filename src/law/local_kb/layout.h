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

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"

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
        InvalidTarget,          // the detail itself (a write the target does not allow)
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
inline constexpr std::string_view kNoKbConfiguredSentence =
    "还没有配置知识库。请到「设置 → 数据」选择或创建一个知识库目录。";
// The configured knowledge base of the running variant, or none (the
// caller answers kb_not_configured).
std::optional<KbLayout> resolve_configured_kb_layout();
std::optional<KbLayout> configured_kb_layout_of(base::AppVariant variant, const settings::V5Settings& settings);

// ---------------------------------------------------------------- paths

// The short fingerprint by which the program and the semantic service
// recognise the same root: the first 16 lower-case hex digits of SHA-256
// over the canonical path's text (the path as passed when it cannot be
// made canonical, for example a folder that does not exist).
std::string kb_root_hash(const std::filesystem::path& root);
// The file name without one trailing ".md", trimmed.
std::string title_from_file_name(std::string_view relative);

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

// The path gate and text access, seen by every user of the layout.
#include "law/local_kb/kb_paths.h"
