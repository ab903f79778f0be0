// Paths the user has handed to the program through its own native dialogs or
// by dropping files on the window. Commands that write or read a path named
// by the front end accept only paths granted here, so a page can never make
// the program touch a file the user did not choose.
//
// The rule:
// - A save grant names one target (the path the save dialog answered). It is
//   good for one successful write and for at most ten minutes; a failed
//   write leaves it in place for a retry. A folder answered by the dialog is
//   granted the same way, and a package may be created in a granted folder
//   or exactly at a granted path (parent folder + package name).
// - A read grant names one dropped file; it may be read any number of times
//   for thirty minutes.
// - Paths are compared by their parent folder resolved with realpath and
//   their last component as given, so "a/../b" or a linked folder above the
//   target cannot reach another file. Relative paths are never granted.
// - Writes go through write_granted_file: a temporary file in the resolved
//   folder, then a rename over the target; a symbolic link as the target is
//   refused, never followed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "foundation/core/error.h"
#include "foundation/core/time.h"

namespace qm::commands {

class PathGrants {
public:
    struct Options {
        std::chrono::seconds save_lifetime{600};
        std::chrono::seconds read_lifetime{1800};
    };

    explicit PathGrants(const core::Clock& clock = core::system_clock_instance());
    PathGrants(const core::Clock& clock, Options options);

    // The save dialog answered this path (a file or a folder).
    void grant_save(const std::filesystem::path& path);
    // This file was dropped on the window (or picked in an open dialog).
    void grant_read(const std::filesystem::path& path);

    // Whether a live grant covers the path; nothing is used up.
    bool may_write(const std::filesystem::path& path) const;
    bool may_read(const std::filesystem::path& path) const;
    // A package folder `name` in `parent`: `parent` itself or `parent/name`
    // was granted for saving.
    bool may_create_in(const std::filesystem::path& parent, std::string_view name) const;

    // Uses up the save grant that covers `path` (after a successful write).
    void consume_write(const std::filesystem::path& path);
    // Uses up the grant that let a package be created in `parent`.
    void consume_create_in(const std::filesystem::path& parent, std::string_view name);

    void clear();

    // The comparison form: resolved parent + last component; none for a
    // relative path or one without a last component.
    static std::optional<std::filesystem::path> key(const std::filesystem::path& path);

private:
    bool live(const std::map<std::filesystem::path, core::SteadyTime>& grants, const std::filesystem::path& k,
              std::chrono::seconds lifetime) const;

    const core::Clock& clock_;
    Options options_;
    mutable std::mutex mu_;
    std::map<std::filesystem::path, core::SteadyTime> save_;  // guarded by mu_
    std::map<std::filesystem::path, core::SteadyTime> read_;  // guarded by mu_
};

// The process's one registry.
PathGrants& path_grants();

// Refusal texts.
// "「{path}」不是在保存对话框里选定的位置，未写入"
std::string save_not_granted_text(std::string_view path);

// Where an export whose file name the program cleans may write: `target`
// (the granted `save_path` with its cleaned name) when `save_path` was
// granted and `target` is that very file or no file yet, so that the
// dialog's overwrite confirmation is never stretched to another existing
// file. Otherwise the refusal text.
std::expected<std::filesystem::path, std::string> granted_cleaned_target(const PathGrants& grants,
                                                                         std::string_view save_path,
                                                                         const std::filesystem::path& target);
// "「{name}」不是拖入窗口的文件，不能读取"
std::string read_not_granted_text(std::string_view name);

// Replaces or creates the file at `path` with `bytes`: a temporary file in
// the resolved parent folder, flushed, then renamed over the target, so a
// reader sees the old or the new content. Folders are not created. A target
// that is a symbolic link or not a regular file is refused. An existing
// file keeps its permission bits; a new one gets 0666 less the umask.
// The caller checks the grant first.
core::IoResult<void> write_granted_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qm::commands
