// The reading layer over a case's materials that the case-material tools and
// the analysis runs share. A run either reads the materials as they stood
// when its analysis froze the material catalog (a frozen catalog binding:
// the frozen inventory revision, checked one for one against the catalog),
// or, without that binding, through the case's current inventory with a
// warning when an original changed after the analysis. Every read is sorted
// into read, degraded (the original changed or left its place) or failed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/base/paths.h"
#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}
namespace qm::material_access {
struct LoadedFrozenInventory;
}

namespace qm::case_reads {

// The run's record of what its tools handed to the model. Supplied by the
// run; every operation must be safe under concurrent calls.
class MaterialReadLedger {
public:
    virtual ~MaterialReadLedger() = default;
    virtual uint64_t next_read_ordinal() = 0;
    // `kind` 1: read by read_case_doc; 0: searched by find_in_document.
    virtual void record_read(std::string_view case_file_id, std::string_view doc_id, std::string_view source_view_id,
                             int64_t source_view_revision, uint64_t characters, uint64_t ordinal, int kind) = 0;
    struct Refusal {
        std::string kind, message;
    };
    virtual std::optional<Refusal> check_read(std::string_view source_view_id) = 0;
};

struct FrozenSourceViewIdentity {
    std::string source_view_id, content_version_id;
    int64_t source_view_revision = 0;
};

// Which analysis generation and which source views a frozen read may see.
struct FrozenCatalogReadScope {
    std::string material_root_id;
    int64_t scan_generation = 0;
    std::shared_ptr<const std::vector<FrozenSourceViewIdentity>> identities;  // never empty
};

// What one case-material tool holds; copied into each tool, never shared mutably.
struct CaseDocToolState {
    base::V5Paths paths;
    std::string data_space_id;
    std::string case_file_id;
    std::optional<FrozenCatalogReadScope> frozen;
    std::shared_ptr<const db::V5Database> database;
    std::shared_ptr<MaterialReadLedger> read_ledger;
    // The frozen scope's inventory revision, loaded once by a walk over the
    // whole catalog so that its reads do not load it again for every
    // material; a tool's single reads leave it unset and load their own.
    std::shared_ptr<const material_access::LoadedFrozenInventory> frozen_inventory;
};

struct CaseDocExclusion {
    std::string excluded_by, exclude_reason;
    bool exclusion_confirmed_by_lawyer = false;
};

// One document of the case as the tools see it.
struct CaseDocRecord {
    std::string doc_id;                       // its current document link id, the model's opaque id
    std::string inventory_ref, content_key;   // the rest of its reference, which every read names
    std::string source_view_id, relative_path, quality_state;
    std::optional<std::string> display_name, importance, organized_category, evidence_attitude, submission_stage,
        party_side;
    std::optional<CaseDocExclusion> exclusion;
    int64_t source_view_revision = 0;
};

// One item of a frozen material catalog, as far as reading it goes.
struct FrozenCatalogItem {
    std::string processing_status;
    std::optional<std::string> source_view_id, content_version_id;
    std::optional<int64_t> source_view_revision;
};
// A frozen material catalog: whose it is and its items in ordinal order.
struct FrozenCatalogInput {
    std::string data_space_id, case_id, analysis_job_id, material_root_id;
    std::vector<FrozenCatalogItem> entries;
};

host_tools::ToolResult<std::vector<FrozenSourceViewIdentity>> collect_readable_catalog_identities(
    const std::vector<FrozenCatalogItem>& entries);
host_tools::ToolResult<FrozenCatalogReadScope> resolve_frozen_catalog_read_scope(const db::V5Database& database,
                                                                                 const FrozenCatalogInput& catalog,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view case_id);
// The read state of a run over a frozen catalog (no read ledger).
host_tools::ToolResult<CaseDocToolState> resolve_catalog_access_scope(std::shared_ptr<const db::V5Database> database,
                                                                      const base::V5Paths& paths,
                                                                      std::string_view data_space_id,
                                                                      std::string_view case_id,
                                                                      const FrozenCatalogInput& catalog);

// The bound case's documents, by relative path then doc id in byte order.
host_tools::ToolResult<std::vector<CaseDocRecord>> list_catalog_materials(const CaseDocToolState& state);

// What an analysis round is told of an excluded material in place of its text.
inline constexpr std::string_view kExcludedMaterialNotice =
    "这份材料已被排除，不再分析：本轮不读取它的内容；请用其余材料继续，并在报告里如实说明这份已排除。";

struct MaterialTextRead {
    std::string text;
    std::optional<std::string> warning;
};
host_tools::ToolResult<MaterialTextRead> read_catalog_material_text(const CaseDocToolState& state,
                                                                    const CaseDocRecord& record);

struct CatalogRead {
    std::string text;
};
// Not read: the original changed or left its place, or (too_large) its
// recognised text is larger than a text is ever read whole.
struct CatalogDegraded {
    bool too_large = false;
};
struct CatalogFailed {
    host_tools::HostToolError error;
};
using CatalogReadOutcome = std::variant<CatalogRead, CatalogDegraded, CatalogFailed>;
CatalogReadOutcome classify_catalog_read(host_tools::ToolResult<MaterialTextRead> read);

struct CatalogMaterialDigest {
    std::string doc_id, source_view_id, title, kind, excerpt, quality_state;
    std::optional<CaseDocExclusion> exclusion;
};
CatalogMaterialDigest build_catalog_material_digest(const CaseDocRecord& record, const std::optional<std::string>& text);

struct DegradedCatalogMaterial {
    std::string source_view_id, doc_id, title;
    bool too_large = false;  // its text is too large to read, not a changed original
};
struct OverviewCatalogMaterials {
    std::vector<CatalogMaterialDigest> read;
    std::vector<DegradedCatalogMaterial> degraded;
};
host_tools::ToolResult<OverviewCatalogMaterials> load_overview_catalog_materials(
    std::shared_ptr<const db::V5Database> database, const base::V5Paths& paths, std::string_view data_space_id,
    std::string_view case_id, const FrozenCatalogInput& catalog);

struct RefillCatalogMaterials {
    std::vector<CatalogMaterialDigest> materials;  // read and degraded alike
    std::vector<std::string> degraded_titles;
    std::vector<std::string> degraded_doc_ids;  // of the same materials, in the same order
};
host_tools::ToolResult<RefillCatalogMaterials> collect_refill_catalog_materials(
    std::shared_ptr<const db::V5Database> database, const base::V5Paths& paths, std::string_view data_space_id,
    std::string_view case_id, const FrozenCatalogInput& catalog);

struct OriginalChangedNotice {
    std::string message, code;
};
OriginalChangedNotice original_changed_notice();

}  // namespace qm::case_reads
