// The share package of the legal-data cache: raw/yuandian-cache and its
// index.json packed into one ZIP with a manifest and a README, so that a
// colleague can unpack it into their own knowledge base. Only the cache
// travels: no case material, notes or client data. The export never
// touches an existing package until the new one is whole; the import
// writes only below the cache folder, never through a link, and merges
// index.json under the cache lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

struct KbZipExportOptions {
    std::filesystem::path output_path;
    bool yuandian_cache_only = true;
    bool include_readme = true;
    std::string exporter_version;
};
struct KbZipExportResult {
    std::string output_path;
    std::uint64_t total_items = 0;
    std::uint64_t total_size_bytes = 0;
    core::Json to_json() const;
};

struct KbShareManifestItem {
    std::string path;  // the entry name in the package: "yuandian-cache/" and the cache path
    std::string cached_at;
    std::uint64_t size_bytes = 0;
    std::string query_type, summary;
};
struct KbShareManifest {
    std::string exported_at;
    std::string exporter_version;
    bool yuandian_cache_only = true;
    std::uint64_t total_items = 0;
    std::uint64_t total_size_bytes = 0;
    std::vector<KbShareManifestItem> items;
    core::Json to_json() const;
};

// "%Y-%m-%dT%H:%M:%S%:z" in local time.
std::string format_export_time(core::SystemTime t);
std::string render_kb_share_readme(const KbShareManifest& manifest);

// Packs the cache into `output_path`; the package takes the name only once
// it is whole, so a failed export leaves an existing file as it was.
std::expected<KbZipExportResult, LocalKbError> export_kb_share_package(
    const KbLayout& layout, const KbZipExportOptions& options, const core::Clock& clock = core::system_clock_instance());

enum class KbZipConflictPolicy { Skip, OverwriteOlder, AlwaysOverwrite };
// "skip", "overwrite_older", "always_overwrite", matched exactly.
std::optional<KbZipConflictPolicy> parse_kb_zip_conflict_policy(std::string_view text);

struct KbZipConflict {
    std::string path, action, reason;
};
struct KbZipImportResult {
    std::uint64_t total_in_zip = 0, added = 0, skipped = 0, overwritten = 0, failed = 0;
    std::vector<KbZipConflict> conflicts;
    core::Json to_json() const;
};
struct KbZipImportOptions {
    // Runs once the merged index is whole beside index.json (where tests stop a writer).
    std::function<void()> before_index_rename;
};
std::expected<KbZipImportResult, LocalKbError> import_kb_share_package(const KbLayout& layout,
                                                                       const std::filesystem::path& zip_path,
                                                                       KbZipConflictPolicy policy,
                                                                       const KbZipImportOptions& options = {});

// The two commands' work after their arguments are read: the configured
// knowledge base (its cache folder made), then the export or the import.
// Failures are the texts the page shows.
std::expected<core::Json, std::string> export_kb_to_zip(std::string_view output_path);
std::expected<core::Json, std::string> import_kb_from_zip(std::string_view zip_path, std::string_view on_conflict);

}  // namespace qm::local_kb
