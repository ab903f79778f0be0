// Paths the user has handed to the program through its own native dialogs or
// by dropping files on the window. Commands that write or read a path named
// by the front end accept only paths granted here, so a page can never make
// the program touch a file the user did not choose.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace qm::shell {

class PathGrants {
public:
    // The save dialog answered this path.
    void grant_save(const std::filesystem::path& path);
    // This file was dropped on the window (or picked in an open dialog).
    void grant_read(const std::filesystem::path& path);

    bool may_write(const std::filesystem::path& path) const;
    bool may_read(const std::filesystem::path& path) const;

private:
    static std::filesystem::path key(const std::filesystem::path& path);

    mutable std::mutex mu_;
    std::set<std::filesystem::path> save_;
    std::set<std::filesystem::path> read_;
};

// The process's one registry.
PathGrants& path_grants();

}  // namespace qm::shell
