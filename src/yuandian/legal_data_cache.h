// Which files of the knowledge base's legal-data cache (`raw/yuandian-cache`
// under the knowledge-base root, registered in its `index.json`) the cache
// index still registers. Read only: no file and no index is changed.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/sync.h"

namespace qm::yuandian {

using core::Json;

// The kinds of a local knowledge-base failure, in their order, with texts
// "KB 路径不存在:{}", "KB 路径不是目录:{}", "KB 路径无权访问(macOS Documents 权限?):{}",
// "路径越界(疑似攻击):{}", "KB 文件不存在:{}——…", "文件过大(上限 5MB):{} = {} bytes",
// "文件疑似二进制(含 NUL):{}", "IO 错误:{}", "JSON 错误:{}", "知识库迁移目标无效:{}",
// "知识库迁移校验失败:文件 {}/{},字节 {}/{}".
enum class LocalKbErrorKind {
    RootMissing,
    RootNotDirectory,
    NoAccess,
    OutsideBase,
    FileMissing,
    FileTooLarge,
    FileLooksBinary,
    Io,
    Json,
    MigrationTargetInvalid,
    MigrationCheckFailed,
};

// The machine code of a kind: "not_found", "internal", "io_error",
// "kb_path_unsafe" or "too_big".
std::string_view local_kb_error_code(LocalKbErrorKind kind);

struct CacheIndexError {
    LocalKbErrorKind kind = LocalKbErrorKind::Io;
    std::string detail;
    std::string text() const;  // "IO 错误:{}" or "JSON 错误:{}"
};

struct LegalDataCacheLayout {
    std::filesystem::path root;
    std::filesystem::path cache_dir;   // root / "raw/yuandian-cache"
    std::filesystem::path index_file;  // cache_dir / "index.json"
};

// Built from the root alone; nothing on disk is looked at.
LegalDataCacheLayout legal_data_cache_layout(const std::filesystem::path& root);

// The process-wide lock of the legal-data cache, held around every
// read-modify-write of `index.json`; a lock left broken is taken over.
struct LegalDataCacheLockState {};
core::PoisonableMutex<LegalDataCacheLockState>& legal_data_cache_lock();

// The given paths that an entry of the index names (as its `path`), each
// once. An empty list, or an index file that cannot be examined (missing,
// say), answers the empty set without taking the lock; otherwise the index
// is read under the lock (a blank file is an empty index).
std::expected<std::set<std::string>, CacheIndexError> registered_cache_paths(const LegalDataCacheLayout& layout,
                                                                             const std::vector<std::string>& paths);

// The same for a knowledge-base root, with a failure as its machine code.
std::expected<std::set<std::string>, std::string_view> registered_yuandian_cache_entries(
    const std::filesystem::path& kb_root, const std::vector<std::string>& relative_paths);

}  // namespace qm::yuandian
