// The frozen material catalog a report may draw on: its draft, its digests,
// and freezing and loading a running job's catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"
#include "projects/overview_report/overview_report.h"
#include "projects/overview_reporter/overview_reporter.h"

namespace qm::overview_reporter {

// The frozen catalog's records are the report store's.
using overview_report::JobSourceSet;
using overview_report::JobSourceSetEntry;

// One observed file of a scan, with its status already decided.
struct CatalogCandidate {
    std::optional<int64_t> source_view_revision;
    std::string file_name, material_type_raw, source_sha256, access_state, processing_status;
    std::vector<std::string> page_content_sha256;
    std::optional<std::string> reason_code, source_view_id, content_version_id, text;
};

struct FrozenCatalogDraft {
    std::string source_set_id, source_manifest_sha256, catalog_manifest_sha256;
    std::vector<JobSourceSetEntry> entries;
};

// SHA-256 over `label`, one zero byte and `payload`, in lower-case hex.
std::string domain_sha256_hex(std::string_view label, std::string_view payload);
// SHA-256 over each part behind its big-endian 64-bit length, then the
// label the same way (the label last).
std::string length_prefixed_sha256_hex(const std::vector<std::string>& parts, std::string_view label);

ManagerResult<std::string> normalize_catalog_file_name(std::string_view text);
std::string normalize_catalog_code(std::string_view text);

// Pure: equal input gives byte-identical output.
ManagerResult<FrozenCatalogDraft> build_case_overview_catalog(std::string_view data_space_id,
                                                             std::string_view analysis_job_id,
                                                             std::string_view case_id,
                                                             std::string_view material_root_id,
                                                             const std::vector<CatalogCandidate>& candidates);

// Reads a source view's text file from the managed folder; the reference
// must stay inside it.
ManagerResult<std::string> read_source_view_text(const std::filesystem::path& source_views_dir,
                                                 std::string_view markdown_ref);

// Freezes (or finds already frozen) the catalog of a running job's scan.
ManagerResult<JobSourceSet> freeze_case_overview_material_catalog(db::Pool& pool,
                                                                  const std::filesystem::path& source_views_dir,
                                                                  std::string_view data_space_id,
                                                                  std::string_view analysis_job_id);
ManagerResult<std::optional<JobSourceSet>> load_case_overview_material_catalog(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view source_set_id);

}  // namespace qm::overview_reporter
