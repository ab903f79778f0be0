// The update pre-download cache: one verified install package with its
// metadata in the `updates` folder, and the signature check (minisign) that
// every package passes before it is stored, answered or installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::updates {

struct CachedUpdateMeta {
    std::string version;
    std::string target;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::string signature;
    std::string saved_at;
    bool operator==(const CachedUpdateMeta&) const = default;
};
core::Json to_json(const CachedUpdateMeta& meta);
std::expected<CachedUpdateMeta, std::string> decode_cached_update_meta(std::string_view text);

struct CachedPackageInfo {
    std::string version;
    std::uint64_t bytes = 0;
    bool operator==(const CachedPackageInfo&) const = default;
};
core::Json to_json(const CachedPackageInfo& info);

struct CachedUpdate {
    CachedUpdateMeta meta;
    std::string package;
};

// Every character but ASCII letters, digits, "-", "." and "_" becomes "_".
std::string sanitize_cache_name(std::string_view text);
// "<version>-<target>", both sanitised.
std::string cache_base_name(std::string_view version, std::string_view target);
std::filesystem::path cache_package_path(const std::filesystem::path& folder, std::string_view version, std::string_view target);
std::filesystem::path cache_part_path(const std::filesystem::path& folder, std::string_view version, std::string_view target);
std::filesystem::path cache_meta_path(const std::filesystem::path& folder, std::string_view version, std::string_view target);

// Part file, rename, then metadata: a package without metadata never counts.
std::expected<void, std::string> store_cached_update(const std::filesystem::path& folder,
                                                     const CachedUpdateMeta& meta, std::string_view package);
// A package whose metadata, size, SHA-256 and signature agree; anything
// else is discarded on the way and answers none.
std::optional<CachedUpdate> load_verified_cached_update(const std::filesystem::path& folder, std::string_view version,
                                                        std::string_view target, std::string_view public_key);
std::optional<CachedPackageInfo> cached_update_package(const std::filesystem::path& folder, std::string_view version,
                                                       std::string_view target, std::string_view public_key);
void discard_cached_update(const std::filesystem::path& folder, std::string_view version, std::string_view target);
void prune_update_cache(const std::filesystem::path& folder, std::string_view version, std::string_view target);

// Trimmed, standard Base64 with padding, decoding to UTF-8 text.
std::expected<std::string, std::string> decode_base64_text(std::string_view text);
// Minisign: the hashed (BLAKE2b-512) and the legacy form, key id and the
// global signature over the trusted comment checked.
std::expected<void, std::string> verify_update_signature(std::string_view bytes, std::string_view signature_b64,
                                                         std::string_view public_key_b64);

}  // namespace qm::updates
