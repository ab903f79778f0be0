// The v5 credential store: its own owner-only SQLite file beside the master
// key in <data root>/v5/credentials, opened one opening at a time in the
// whole process, after a safety sweep of the folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/credentials/credential_error.h"
#include "foundation/db/pool.h"

namespace qm::core {
class Clock;
}

namespace qm::credentials {

// The log line of a moved-aside credentials folder, before its name.
inline constexpr std::string_view kPreservedBundleLogPrefix =
    "[credentials] unsafe credential bundle preserved; recovery_id=";

// What the sweep works on: the layout of the running variant.
struct CredentialFolderContext {
    base::V5Paths paths;
    base::AppVariant variant = base::AppVariant::Stable;
    const core::Clock* clock = nullptr;  // the moved-aside name's time; null: the system clock
};

// Checks the credentials folder and each entry directly in it. A folder
// whose owner is someone else, or whose mode cannot be repaired, is moved
// aside and replaced by an empty owner-only one: the answer is then the
// moved folder's path.
CredentialResult<std::optional<std::filesystem::path>> sweep_credentials_folder(
    const CredentialFolderContext& context);
// The move-aside itself: credentials -> credentials-preserved-<ms>-<pid>-<n>.
CredentialResult<std::filesystem::path> preserve_credentials_folder(const CredentialFolderContext& context);

// The metadata side of an opened store. Copies share the one-connection pool,
// which closes with the last copy.
class CredentialMetadataStore {
public:
    CredentialMetadataStore(std::shared_ptr<db::Pool> pool, std::filesystem::path database_path,
                            base::AppVariant variant)
        : pool_(std::move(pool)), database_path_(std::move(database_path)), variant_(variant) {}

    db::Pool& pool() const { return *pool_; }
    const std::filesystem::path& database_path() const { return database_path_; }
    base::AppVariant variant() const { return variant_; }

private:
    std::shared_ptr<db::Pool> pool_;
    std::filesystem::path database_path_;
    base::AppVariant variant_;
};

// The encrypted side: the same store, the master-key file and the variant
// that every envelope is bound to. It keeps no key in memory.
class CredentialVault {
public:
    const CredentialMetadataStore& store() const { return store_; }
    const std::filesystem::path& master_key_path() const { return master_key_path_; }
    base::AppVariant variant() const { return variant_; }

private:
    friend CredentialResult<std::shared_ptr<CredentialVault>> build_credential_vault(
        const CredentialMetadataStore& store, const base::V5Paths& paths, base::AppVariant variant);
    CredentialVault(CredentialMetadataStore store, std::filesystem::path key, base::AppVariant variant)
        : store_(std::move(store)), master_key_path_(std::move(key)), variant_(variant) {}
    CredentialMetadataStore store_;
    std::filesystem::path master_key_path_;
    base::AppVariant variant_;
};

// Refuses a store handle that does not belong to `paths` and `variant`.
CredentialResult<std::shared_ptr<CredentialVault>> build_credential_vault(const CredentialMetadataStore& store,
                                                                          const base::V5Paths& paths,
                                                                          base::AppVariant variant);

struct OpenedCredentialStore {
    std::shared_ptr<CredentialMetadataStore> metadata;
    std::shared_ptr<CredentialVault> vault;
};

// The build's variant and data root. Blocking: run it on a pool thread.
CredentialResult<OpenedCredentialStore> open_credential_store();
// The same for a given layout (its variant is the one requested).
CredentialResult<OpenedCredentialStore> open_credential_store(const base::V5Paths& paths,
                                                              const core::Clock* clock = nullptr);

}  // namespace qm::credentials
