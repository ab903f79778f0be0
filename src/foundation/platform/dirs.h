// The user's known folders (XDG base and user directories).
#pragma once

#include <filesystem>
#include <expected>
#include <optional>
#include <string>

#include "foundation/core/error.h"

namespace qm::platform {

// $HOME when it is an absolute path, else the passwd entry of the effective
// user; resolved with realpath, so links above it are taken as they point.
core::IoResult<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when absolute (a relative value is ignored), else
// <home>/.local/share. Resolved with realpath as far as it exists, so a
// linked data home is not mistaken for a link inside our own folders.
// Touches nothing on disk.
core::IoResult<std::filesystem::path> data_home();

// $XDG_CONFIG_HOME when absolute, else <home>/.config.
core::IoResult<std::filesystem::path> config_home();

// The user's documents, desktop and downloads folders: the entry of
// <config home>/user-dirs.dirs, else $XDG_DOCUMENTS_DIR / $XDG_DESKTOP_DIR /
// $XDG_DOWNLOAD_DIR when absolute, else <home>/Documents, <home>/Desktop,
// <home>/Downloads. nullopt only when the home folder is unknown.
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> desktop_dir();
std::optional<std::filesystem::path> downloads_dir();

// The documents folder, else the home folder; "无法解析用户文档目录" when
// neither is known. The folder where exports and templates go by default.
std::expected<std::filesystem::path, std::string> user_documents_dir();

}  // namespace qm::platform
