// The two error values of the credential stores and the short sentences
// that the credential commands answer with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "foundation/base/owner_only.h"
#include "foundation/core/error.h"
#include "foundation/db/connection.h"

namespace qm::credentials {

// The error of the current store, the broker and the leases.
struct CredentialError {
    enum class Kind {
        NotFound,
        RevisionStale,
        VariantPathProvenance,
        Symlink,
        UnsafePermissions,
        Io,
        Database,
        MetadataCorrupt,
        InvalidInput,
        Encrypt,
        AuthenticatedDecrypt,
        LeaseExpired,
        LeaseConsumed,
        LeaseBinding,
        Storage,
    };
    Kind kind = Kind::Storage;
    std::string handle;  // NotFound, AuthenticatedDecrypt: the UUID text
    int64_t requested = 0;  // RevisionStale
    int64_t current = 0;    // RevisionStale
    int64_t revision = 0;   // AuthenticatedDecrypt
    std::filesystem::path path;  // Symlink, UnsafePermissions, Io
    core::IoError io;            // Io
    db::DbError db;              // Database
    std::string detail;  // VariantPathProvenance, MetadataCorrupt, InvalidInput, LeaseBinding, Storage

    std::string text() const;

    static CredentialError not_found(std::string handle);
    static CredentialError revision_stale(int64_t requested, int64_t current);
    static CredentialError provenance(std::string text);
    static CredentialError symlink(std::filesystem::path path);
    static CredentialError unsafe_permissions(std::filesystem::path path);
    static CredentialError io_error(std::filesystem::path path, core::IoError io);
    static CredentialError database(db::DbError err);
    static CredentialError metadata_corrupt(std::string text);
    static CredentialError invalid_input(std::string text);
    static CredentialError encrypt();
    static CredentialError authenticated_decrypt(std::string handle, int64_t revision);
    static CredentialError lease_expired();
    static CredentialError lease_consumed();
    static CredentialError lease_binding(std::string field);
    static CredentialError storage(std::string text);
};

template <typename T = void>
using CredentialResult = std::expected<T, CredentialError>;

// The error of the older bridge store and of its owner-only files.
struct CredentialBridgeError {
    enum class Kind {
        Symlink,
        NotRegularFile,
        NotDirectory,
        UnsafeMode,
        OwnerMismatch,
        WindowsAcl,
        Io,
        Database,
        Manifest,
        McpInstanceId,
        MasterKeyInvalid,
        InvalidField,
        MetadataCorrupt,
        NotFound,
        RevisionStale,
        AuthenticatedDecrypt,
        Encrypt,
        LeaseExpired,
        LeaseConsumed,
        LeaseBinding,
        ConsumerDenied,
        PendingMismatch,
        CredentialMissing,
        CredentialUnreadable,
    };
    Kind kind = Kind::Io;
    std::filesystem::path path;
    uint32_t expected = 0;  // UnsafeMode: mode; OwnerMismatch: uid
    uint32_t actual = 0;
    std::string operation;  // Io: the operation label
    core::IoError io;
    db::DbError db;
    std::string text_value;  // the text of the text-carrying variants, a handle, a consumer
    std::string target;      // ConsumerDenied
    int64_t requested = 0;   // RevisionStale
    int64_t current = 0;     // RevisionStale
    int64_t revision = 0;    // AuthenticatedDecrypt

    std::string text() const;

    static CredentialBridgeError from_owner_only(const base::OwnerOnlyError& e);
    static CredentialBridgeError io_error(std::string operation, std::filesystem::path path,
                                          core::IoError io);
    static CredentialBridgeError master_key_invalid();
};

template <typename T = void>
using CredentialBridgeResult = std::expected<T, CredentialBridgeError>;

// The one-line answer of the credential commands; the detail stays out.
std::string credential_error_user_message(CredentialError error);

// The error of the saved-key list operations.
struct CredentialSlotError {
    enum class Kind { Input, KeyMissing, Credential, Database };
    Kind kind = Kind::Input;
    std::string input;  // Input: the rule's own text
    CredentialError credential;
    db::DbError db;

    std::string text() const;
};

// Logs the slot error's own text, then answers the key-list sentence.
std::string credential_slot_error_message(const CredentialSlotError& error);

}  // namespace qm::credentials
