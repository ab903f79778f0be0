// Where the local knowledge base lives: laying out a knowledge-base folder
// and moving a knowledge base to a new, empty folder by copy, count and
// rename. The old folder is never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/core/time.h"

namespace qm::settings {

struct LocalKbError {
    enum class Kind { PathMissing, NotADirectory, Io, MigrationTargetInvalid, MigrationVerificationFailed };
    Kind kind = Kind::Io;
    std::string detail;  // the path, the system error text or the reason
    std::uint64_t found_files = 0, expected_files = 0, found_bytes = 0, expected_bytes = 0;
    // "KB 路径不存在:{}", "KB 路径不是目录:{}", "IO 错误:{}", "知识库迁移目标无效:{}",
    // "知识库迁移校验失败:文件 {}/{},字节 {}/{}".
    std::string text() const;
};

struct LocalKbCreateResult {
    core::SystemTime created_at{};
    std::filesystem::path path;
    std::uint32_t files_created = 0;
    std::uint32_t dirs_created = 0;
    bool reused_existing = false;
};

struct LocalKbMigrateResult {
    std::filesystem::path source;
    std::filesystem::path target;
    std::uint64_t files_copied = 0;
    std::uint64_t dirs_copied = 0;
    std::uint64_t bytes_copied = 0;
    bool source_preserved = true;
};

// A leading "~" alone or before "/" or "\" becomes the home folder.
std::string expand_home_path(std::string_view path);

// Creates what is missing of the layout; existing files are never changed.
std::expected<LocalKbCreateResult, LocalKbError> create_local_kb_layout(
    const std::filesystem::path& root, const core::Clock& clock = core::system_clock_instance());
// The hidden folder a migration copies into beside the target:
// ".quillmark-kb-migrating-" and 32 lower-case hex digits of a fresh random UUID.
std::string kb_migration_staging_name();
// Synchronous and possibly long: run it on a worker thread.
std::expected<LocalKbMigrateResult, LocalKbError> migrate_local_kb_tree(const std::filesystem::path& source,
                                                                        const std::filesystem::path& target);

// The guide page written as wiki/index.md.
std::string_view local_kb_guide_page();

}  // namespace qm::settings
