// The data root and the fixed v5 layout under it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "foundation/base/variant.h"
#include "foundation/core/error.h"

namespace qm::base {

struct V5Paths {
    std::filesystem::path app_root;
    std::filesystem::path v5_dir;
    std::filesystem::path database_path;
    std::filesystem::path settings_path;
    std::filesystem::path credentials_dir;
    std::filesystem::path credential_store_path;
    std::filesystem::path master_key_path;
    std::filesystem::path source_views_dir;
    std::filesystem::path artifacts_dir;
    std::filesystem::path indexes_dir;
    std::filesystem::path skill_revisions_dir;
    std::filesystem::path skill_quarantine_dir;
    std::filesystem::path runtime_dir;
    std::filesystem::path channels_dir;
    std::filesystem::path diagnostics_dir;
    std::filesystem::path notes_dir;
    std::filesystem::path hotwords_dir;
    std::filesystem::path updates_dir;
    std::filesystem::path web_recheck_dir;
    AppVariant variant = AppVariant::Stable;

    std::filesystem::path logs_dir() const { return app_root / "logs"; }
};

struct V5PathError {
    enum class Kind { AppDataRootUnavailable, SymlinkNotAllowed, NotADirectory, Provenance, Io, Hardening };
    Kind kind;
    std::filesystem::path path;  // SymlinkNotAllowed, NotADirectory
    std::string detail;          // Provenance, Hardening
    core::IoError io;            // Io
    std::string text() const;
};

// Why the application's data root, or a store under it, could not be
// reached; every caller that resolves the data root reports it this way.
struct AppDataError {
    enum class Kind { HomeNotFound, InvalidIdentity, InvalidDataDir, Io, DbConnect, DbMigrate };
    Kind kind = Kind::HomeNotFound;
    std::string detail;  // every kind but HomeNotFound
    std::string text() const;
};

// <data home>/<variant data folder>/data; touches nothing on disk.
std::expected<std::filesystem::path, V5PathError> resolve_app_data_root(AppVariant variant);
// Pure path arithmetic.
V5Paths build_v5_paths(const std::filesystem::path& app_root, AppVariant variant);
// The build's variant and its layout, for callers without a V5Paths at hand;
// the error is a ready text.
std::expected<V5Paths, core::TextError> resolve_v5_paths();

// Refuses a layout not built for `requested`, or whose credential paths are
// not exactly <root>/v5/credentials/{credential-store.sqlite,master-key.v1},
// or with a symbolic link on the way from either credential file up to "/".
std::expected<void, V5PathError> verify_credential_paths_layout(const V5Paths& paths,
                                                                AppVariant requested);

// Where the instance lock of the data root `app_root` lives: in the user's
// runtime folder (`runtime_dir`, normally $XDG_RUNTIME_DIR) when that is an
// existing folder of the user's own (mode 0700), named by the data root's file identity so that every
// spelling of one data root shares one lock; otherwise in the data root.
std::filesystem::path instance_lock_path(const std::filesystem::path& app_root,
                                         const std::filesystem::path& runtime_dir);
// The same with $XDG_RUNTIME_DIR.
std::filesystem::path instance_lock_path(const std::filesystem::path& app_root);

// Creates and verifies the layout; restricts the private folders to the
// current user (a failed restriction is only logged).
std::expected<void, V5PathError> ensure_v5_directories(const V5Paths& paths);

}  // namespace qm::base
