/*
 * Moves single files between a live tree and a batch folder, and undoes a list of such moves when
 * a larger operation fails. Relative names go through one resolver that keeps them below the given
 * root, and the same name locates a file on both sides. A rollback goes through the list
 * backwards, carries on past a file it can't return, and deletes the batch only after a full
 * success, since otherwise the batch still holds the remaining copies. Failures become a fixed
 * code or a log line.
 */
#include "foundation/settings/kb_migration_rollback.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"

namespace qm::settings {

namespace fs = std::filesystem;

namespace {

core::IoResult<void> create_parents(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    // A zero value would make an error that looks like success, so EIO stands in for it.
    if (ec) return std::unexpected(core::IoError::from_errno(ec.value() != 0 ? ec.value() : EIO));
    return {};
}

bool anything_at(const fs::path& path) {
    struct stat st {};
    // Only ENOENT proves the place is free. Other lookup errors count as occupied, and so does a
    // dangling link, because lstat does not follow it.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Puts one moved file back; false when it could not.
bool move_back(const fs::path& root, const fs::path& batch, const std::string& relative, bool check_live_place) {
    auto live = resolve_kb_relative_path(root, relative);
    if (!live) return false;
    // rename silently replaces an existing file, so the check has to come before the move.
    if (check_live_place && anything_at(*live)) return false;
    if (!create_parents(*live)) return false;
    auto from = resolve_kb_relative_path(batch, relative);
    if (!from) return false;
    return rename_path(*from, *live).has_value();
}

void remove_batch(const fs::path& batch) {
    std::error_code ignored;
    fs::remove_all(batch, ignored);
}

}  // namespace

core::IoResult<void> rename_path(const fs::path& from, const fs::path& to) {
    // An existing file at the destination is replaced, and a move to another file system fails.
    // errno must be read before another call can change it.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(core::IoError::last_os_error());
    return {};
}

std::expected<fs::path, std::string> resolve_kb_relative_path(const fs::path& root, std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return std::unexpected(std::string(kKbPathUnsafe));
    fs::path out = root;
    std::size_t start = 0;
    bool any = false;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        // Refused even where the result would stay inside, as in "a/..".
        if (part == "..") return std::unexpected(std::string(kKbPathUnsafe));
        // Empty and "." parts are skipped, so "./wiki//a.md" resolves like "wiki/a.md". A
        // backslash is an ordinary character.
        if (!part.empty() && part != ".") {
            out /= std::string(part);
            any = true;
        }
        start = end + 1;
    }
    // A name such as "." would otherwise resolve to the root itself.
    if (!any) return std::unexpected(std::string(kKbPathUnsafe));
    return out;
}

std::string report_kb_write_failure(std::string_view step, const core::IoError& error) {
    base::append_diagnostic_log_line(fmt::format("[local_kb] 库页写入失败（{}）：{}", step, error.kind_name()));
    return std::string(kKbIoError);
}

std::expected<void, std::string> swap_out_live_file(const fs::path& live, const fs::path& destination) {
    if (auto made = create_parents(destination); !made) {
        return std::unexpected(report_kb_write_failure("建互换批次子目录", made.error()));
    }
    if (auto moved = rename_path(live, destination); !moved) {
        // The destination folders made above stay behind when this move fails.
        return std::unexpected(report_kb_write_failure("换下原位现行文件", moved.error()));
    }
    return {};
}

std::expected<void, std::string> report_restore_move_failure(const core::IoResult<void>& outcome) {
    if (outcome) return {};
    return std::unexpected(report_kb_write_failure("恢复", outcome.error()));
}

void rollback_restore_swaps(const fs::path& root, const std::optional<fs::path>& swap_batch,
                            const std::vector<std::string>& moved) {
    if (!swap_batch) return;
    bool complete = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (!move_back(root, *swap_batch, *it, /*check_live_place=*/true)) complete = false;
    }
    if (!complete) {
        base::append_diagnostic_log_line("[local_kb] 恢复失败后互换的现行件未能全部放回，保留批次待人工处理");
        return;
    }
    remove_batch(*swap_batch);
}

void rollback_batch_moves(const fs::path& root, const fs::path& batch, const std::vector<std::string>& moved) {
    bool complete = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        // The live place is not checked here, so a file now standing there is replaced by the one
        // from the batch.
        if (!move_back(root, batch, *it, /*check_live_place=*/false)) complete = false;
    }
    if (!complete) {
        base::append_diagnostic_log_line("[local_kb] 删除回滚未能全部放回，保留批次与元数据待人工处理");
        return;
    }
    remove_batch(batch);
}

std::expected<void, std::string> report_reveal_failure(const std::expected<void, std::string>& outcome) {
    if (outcome) return {};
    // The opener's own text is dropped, because it may contain a path.
    base::append_diagnostic_log_line("[kb_manage] reveal_failed code=opener");
    return std::unexpected(std::string(kKbIoError));
}

}  // namespace qm::settings
