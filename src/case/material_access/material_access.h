// Scope-checked access to single case materials. A material is always named
// by a reference that is matched again, at the moment of use, against the
// case's live document links, their active source views and the latest
// sealed inventory; its original is then checked on disk through one open
// descriptor (opened beneath the material root without following any link,
// hashed, and read or served from that same descriptor), so a file swapped
// in between the check and the read is never used. Errors are the plain
// coded texts the front end shows unchanged.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/platform/files.h"
#include "case/materials/candidate_text.h"

namespace qm::db {
class Connection;
class Pool;
class Statement;
}
namespace qm::base {
struct V5Paths;
}
namespace qm::commands {
class CommandTable;
}
namespace qm::materials {
struct LoadedInventory;
struct CurrentInventoryMaterialRow;
class VisionObserver;
}  // namespace qm::materials

namespace qm::material_access {

template <typename T>
using AccessResult = std::expected<T, std::string>;

// Two failures that callers tell apart by their text, which is the code
// and, after the colon, the sentence the pages show.
inline constexpr std::string_view kInventoryFailed = "case_material_access_inventory_failed:材料文件夹当前无法访问";
inline constexpr std::string_view kOutsideMaterialRoot = "case_material_access_scope_rejected:原件路径越出本案材料根";
// The inventory itself could not be scanned ("inventory_failed"): the
// folder is unreadable, the material not necessarily gone.
bool is_inventory_failure(std::string_view failure);
// The original's real path leaves the case's material root.
bool is_outside_material_root(std::string_view failure);

// The code of a failure: its text up to the first colon, the whole text when
// it has none ("case_material_access_stale" of
// "case_material_access_stale:文件类型或大小已变化（…）"). Callers decide by the
// code and show the whole text.
std::string_view material_access_failure_code(std::string_view failure);
inline constexpr std::string_view kRootUnavailableCode = "case_material_access_root_unavailable";
inline constexpr std::string_view kSourceUnavailableCode = "case_material_access_source_unavailable";
inline constexpr std::string_view kStaleCode = "case_material_access_stale";

struct MaterialReference {
    std::string case_file_id;
    std::optional<std::string> inventory_ref, document_link_id, content_key;
};

struct MaterialAccessRecord {
    std::string inventory_ref, document_link_id, document_id, display_file_name, display_relative_path,
        source_view_id, quality_state;
    std::filesystem::path native_path;     // root joined with the item's relative path
    std::string native_relative_path;      // the item's exact relative path bytes
    std::string root_canonical_path, file_identity, source_sha256, content_key;
    std::optional<std::string> modified_at, markdown_ref;
    int64_t source_view_revision = 0;
    int64_t byte_size = 0;
};

struct MaterialAccessExclusion {
    std::string source, reason_code;
    bool is_active = false;
};

struct AccessibleCaseMaterial {
    std::string inventory_ref, document_link_id, document_id, display_file_name, display_relative_path, content_key,
        source_view_id, quality_state;
    int64_t source_view_revision = 0;
    bool has_derived_text = false;
    std::optional<MaterialAccessExclusion> exclusion;
};

// "材料「<display relative path>」"
std::string material_label(const MaterialAccessRecord& r);
// "<label>，分析时 N 字节，磁盘现为 M 字节"
std::string describe_material_size_change(const MaterialAccessRecord& r, uint64_t found);

// The pure pairing of access rows with the items of a sealed scan.
AccessResult<std::vector<MaterialAccessRecord>> build_material_access_records(
    const std::vector<materials::CurrentInventoryMaterialRow>& rows, const materials::LoadedInventory& scan,
    const std::optional<std::string>& inventory_ref, const std::optional<std::string>& document_link_id);

AccessResult<std::vector<MaterialAccessRecord>> query_case_material_access_records(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id,
    const std::optional<std::string>& inventory_ref, const std::optional<std::string>& document_link_id);
AccessResult<MaterialAccessRecord> match_material_in_current_inventory(db::Pool& pool, std::string_view data_space_id,
                                                                        const MaterialReference& ref);
// The same on the caller's connection (inside its transaction).
AccessResult<MaterialAccessRecord> match_material_in_current_inventory(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        const MaterialReference& ref);
bool latest_inventory_scan_failed(db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id);
AccessResult<std::map<std::string, MaterialAccessExclusion>> load_material_access_exclusions(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id);
// The case's accessible materials, or only the one of the named document
// link (none when it names no accessible material).
AccessResult<std::vector<AccessibleCaseMaterial>> list_accessible_case_materials(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id,
    const std::optional<std::string>& document_link_id = std::nullopt);

// The access record of each material the case lists as accessible, matched
// by its full reference (inventory ref, document link, content key) as
// `match_material_in_current_inventory` matches it, over one read of the
// case's access rows and newest scan; a material that does not match
// uniquely is left out. In the case's listing order.
AccessResult<std::vector<MaterialAccessRecord>> match_accessible_case_materials(db::Pool& pool,
                                                                                std::string_view data_space_id,
                                                                                std::string_view case_file_id);

// The listed form of one access record, with its exclusion mark if any.
AccessibleCaseMaterial accessible_material_of(const MaterialAccessRecord& r,
                                              const std::map<std::string, MaterialAccessExclusion>& exclusions);

// ---------------------------------------------------------------- the agent's list of readable materials

// One item of a frozen material catalog.
struct FrozenCatalogEntry {
    std::string source_view_id, content_version_id;
    int64_t source_view_revision = 0;
};
// A run's frozen catalog: the scan it was frozen against and its items in order.
struct FrozenMaterialCatalog {
    std::string material_root_id;
    int64_t scan_generation = 0;
    std::vector<FrozenCatalogEntry> entries;
};

struct MaterialMetadataRow {
    std::optional<std::string> display_name, importance, organized_category, evidence_attitude, submission_stage,
        party_side;
};
// Read by column name; NULL is an absent value, any other non-text a failure.
AccessResult<MaterialMetadataRow> decode_material_metadata_row(const db::Statement& row);

struct CaseDocEntry {
    std::string doc_id;  // the material's document link id
    std::string relative_path, quality_state;
    int64_t source_view_revision = 0;
    std::optional<std::string> display_name, importance, organized_category, evidence_attitude, submission_stage,
        party_side;  // party sides joined by "/"
    std::optional<MaterialAccessExclusion> exclusion;
    AccessibleCaseMaterial material;  // its further identifiers, which also resolve a doc id
};

// `database` failures are the metadata query's; the others are coded texts.
struct CaseDocListError {
    bool database = false;
    std::string message;
    std::string text() const;  // "数据库错误:…" or "内部错误:…"
};

inline constexpr std::string_view kListCaseDocsDescription =
    "列出当前案件已经激活且可只读访问的材料；每项仅返回唯一且不透明的 doc_id，后续 read_case_doc 与 find_in_document "
    "必须原样使用它。返回用户治理标签（重要性/分类/立场/证据态度，未标注为 null），不返回原文件绝对路径。";

// The materials of a frozen inventory revision: for each catalog entry the
// one live material whose active source view is exactly that identity,
// paired with its item of the sealed scan `frozen` names (complete or a
// legacy bootstrap; none such gives an empty list), optionally only the
// item and link named.
AccessResult<std::vector<MaterialAccessRecord>> load_frozen_inventory_materials(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id, const FrozenMaterialCatalog& frozen,
    const std::optional<std::string>& inventory_ref, const std::optional<std::string>& document_link_id);

// A frozen inventory revision loaded once (as load_frozen_inventory_materials
// loads it), for a walk that reads many of its materials: each read then
// picks its material out of it instead of loading the whole revision again.
struct LoadedFrozenInventory;
AccessResult<std::shared_ptr<const LoadedFrozenInventory>> load_frozen_inventory(db::Pool& pool,
                                                                                 std::string_view data_space_id,
                                                                                 std::string_view case_file_id,
                                                                                 const FrozenMaterialCatalog& frozen);
// What load_frozen_inventory_materials answers for the item and link named,
// out of a loaded revision.
AccessResult<std::vector<MaterialAccessRecord>> pick_frozen_inventory_materials(
    const LoadedFrozenInventory& inventory, const std::optional<std::string>& inventory_ref,
    const std::optional<std::string>& document_link_id);

// An item of the case's sealed scan that the program can read but that no
// recognised material stands for yet (a scan awaiting recognition), and
// whether a folder the lawyer excluded holds it.
struct UnrecognisedCaseItem {
    std::string relative_path;
    bool excluded = false;
};
// Those items by display relative path in byte order; none without a
// sealed scan.
AccessResult<std::vector<UnrecognisedCaseItem>> list_unrecognised_case_items(db::Pool& pool,
                                                                             std::string_view data_space_id,
                                                                             std::string_view case_file_id);

// The case's materials that have recognised text, sorted by relative path
// then doc id. With a frozen catalog the materials must be exactly the
// catalog's, one for one, or the list is refused.
// Without a frozen catalog, a document link id narrows the list to that
// material (what the full list holds of it).
std::expected<std::vector<CaseDocEntry>, CaseDocListError> list_readable_case_docs(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id,
    const std::optional<FrozenMaterialCatalog>& frozen, const std::optional<std::string>& document_link_id = std::nullopt);

// An original opened and checked: the descriptor stays open, so whatever is
// read or served afterwards comes from the file that was checked.
struct VerifiedOriginal {
    std::filesystem::path canonical_path;
    platform::UniqueFd fd;
    uint64_t byte_size = 0;
    std::string source_sha256;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    uint64_t device = 0, inode = 0;
};

// A checked descriptor as a verified original: switched to blocking reads
// and recorded with its size, times, device and inode.
VerifiedOriginal verified_original_of(platform::UniqueFd fd, const struct stat& st,
                                      std::filesystem::path canonical_path, std::string source_sha256);

// Opened beneath the root (no link followed), a plain file of the recorded size.
AccessResult<VerifiedOriginal> check_original_file_boundary(const MaterialAccessRecord& r);
// The same, then the whole descriptor hashed in 64 KiB chunks and compared.
AccessResult<VerifiedOriginal> verify_original_content_identity(const MaterialAccessRecord& r);
// Whole-file read (at most 128 MiB) through a checked descriptor.
AccessResult<std::string> read_material_original_bytes(const MaterialAccessRecord& r);

AccessResult<std::filesystem::path> resolve_source_view_markdown_path(const base::V5Paths& paths,
                                                                      std::string_view markdown_ref);
AccessResult<std::string> read_source_view_text(const base::V5Paths& paths, std::string_view markdown_ref);
// A source view's text as it is handed out: runaway repetitions folded,
// empty table cells compressed, and marks an earlier recognition put
// before doubtful lines taken out.
std::string compress_empty_table_cells(std::string_view text);

// The lines of a material's recognised text to check against the original,
// as kept beside its active source view (for a text recognised before,
// the lines it marked); none for a text without doubts.
AccessResult<std::vector<materials::DoubtfulLine>> read_case_material_doubtful_lines(
    db::Pool& pool, const base::V5Paths& paths, std::string_view data_space_id, const MaterialReference& ref);

enum class CaseMaterialTextKind { derived, original };
AccessResult<std::string> read_case_material_text(db::Pool& pool, const base::V5Paths& paths,
                                                  std::string_view data_space_id, const MaterialReference& ref,
                                                  CaseMaterialTextKind kind);

// The recognised text of a material whose original still has the content
// it was recognised from: the record's original re-checked byte for byte,
// then its SourceView text read. A text of an original changed since
// analysis is never answered.
AccessResult<std::string> read_verified_record_text(const base::V5Paths& paths, const MaterialAccessRecord& record);
// The same for a reference matched again in the current inventory (all
// three parts).
AccessResult<std::string> read_verified_material_text(db::Pool& pool, const base::V5Paths& paths,
                                                      std::string_view data_space_id, const MaterialReference& ref);
struct VerifiedMaterialText {
    std::string text;
    std::string source_sha256;  // the content the text was recognised from
};
AccessResult<VerifiedMaterialText> read_verified_material_text_with_sha256(db::Pool& pool, const base::V5Paths& paths,
                                                                           std::string_view data_space_id,
                                                                           const MaterialReference& ref);

// A recorded modification time (nanoseconds since 1970 as digits, or an
// RFC 3339 text) against a file's, in nanoseconds since 1970. Blank,
// unreadable or pre-1970 values never count as a difference.
bool modified_time_differs(const std::optional<std::string>& recorded_modified_at,
                           std::optional<int64_t> file_modified_ns);
// Whether the original, opened beneath its root without following links,
// still has the recorded size, file identity and modification time (and is
// a plain file). Nothing is hashed.
AccessResult<bool> original_unchanged_since_analysis(const MaterialAccessRecord& r);

inline constexpr std::string_view kOriginalChangedWarning =
    "这份材料的原件在分析后被改动过，以下识别稿对应的是旧版本，可能过时；请提醒律师到材料页重新扫描";
struct DerivedTextRead {
    std::string text;
    std::optional<std::string> warning;  // kOriginalChangedWarning when the original changed after analysis
};
// The recognised text of a material of the current inventory (all three
// reference fields given), with the warning when its original changed.
AccessResult<DerivedTextRead> read_material_text_with_change_warning(db::Pool& pool, const base::V5Paths& paths,
                                                                     std::string_view data_space_id,
                                                                     const MaterialReference& ref);
// A material pinned to a frozen inventory revision, its original verified
// byte for byte and its recognised text in place but not read: the text's
// reference, or the refusal read_frozen_material_derived_text would give
// before reading.
AccessResult<std::string> verify_frozen_material(db::Pool& pool, const base::V5Paths& paths,
                                                 std::string_view data_space_id, std::string_view case_file_id,
                                                 const FrozenMaterialCatalog& frozen, const MaterialReference& ref);
// The same out of a revision loaded once.
AccessResult<std::string> verify_frozen_material(const LoadedFrozenInventory& inventory, const base::V5Paths& paths,
                                                 const MaterialReference& ref);
// The recognised text of a material pinned to a frozen inventory revision,
// once its original is verified byte for byte; never with a warning.
AccessResult<std::string> read_frozen_material_derived_text(db::Pool& pool, const base::V5Paths& paths,
                                                            std::string_view data_space_id,
                                                            std::string_view case_file_id,
                                                            const FrozenMaterialCatalog& frozen,
                                                            const MaterialReference& ref);
AccessResult<std::string> read_frozen_material_derived_text(const LoadedFrozenInventory& inventory,
                                                            const base::V5Paths& paths, const MaterialReference& ref);
// One original by its document link alone: matched in the current
// inventory, its content re-checked and its exclusion mark applied.
AccessResult<AccessibleCaseMaterial> resolve_case_material_original(db::Pool& pool, std::string_view data_space_id,
                                                                    std::string_view case_file_id,
                                                                    std::string_view document_link_id);
// Whether a quoted material's original is still the one the inventory
// recorded, without reading it.
enum class MaterialOriginalAvailability { available, changed_or_missing, root_unavailable };
struct OriginalAvailability {
    std::string display_relative_path;
    MaterialOriginalAvailability availability = MaterialOriginalAvailability::available;
};
// The original in place as a plain file with the recorded size, file
// identity and modification time: available; else changed_or_missing; a
// folder that cannot be reached: root_unavailable. A path outside the root
// is its error.
AccessResult<MaterialOriginalAvailability> run_original_availability_probe(const MaterialAccessRecord& record);
// The newest non-blank path the material's folder scans saw the link at;
// "材料" for a live link never seen; none when the case has no such live
// link. "case_material_access_scope_query_failed".
AccessResult<std::optional<std::string>> last_observed_link_path(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view case_file_id,
                                                                 std::string_view document_link_id);
AccessResult<std::optional<std::string>> last_observed_link_path(db::Pool& pool, std::string_view data_space_id,
                                                                 std::string_view case_file_id,
                                                                 std::string_view document_link_id);
// Matched by its document link alone and probed; when the folder scan
// failed, the link's last observed path with root_unavailable.
AccessResult<OriginalAvailability> check_material_original_availability(db::Pool& pool, std::string_view data_space_id,
                                                                        std::string_view case_file_id,
                                                                        std::string_view document_link_id);
AccessResult<OriginalAvailability> check_material_original_availability(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view case_file_id,
                                                                        std::string_view document_link_id);

// Match, then the content re-check: the verified original with the record.
struct ResolvedOriginal {
    MaterialAccessRecord record;
    VerifiedOriginal original;
};
AccessResult<ResolvedOriginal> resolve_verified_original(db::Pool& pool, std::string_view data_space_id,
                                                         const MaterialReference& ref);

// ---------------------------------------------------------------- allowed originals

// Originals the window may show: each allowed one gets a path of its own on
// the window's scheme and is served from the descriptor that was verified.
class AllowedOriginals {
public:
    struct Response {
        int status = 200;
        std::string content_type;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // A whole large original is not read into memory: the body is this
        // descriptor (a fresh open of the verified file), read from its start
        // for `stream_length` bytes. The receiver owns and closes it.
        std::shared_ptr<platform::UniqueFd> stream;
        uint64_t stream_length = 0;
    };
    static constexpr std::string_view kRoutePrefix = "/material-original/";
    // Larger bodies are streamed, and a range is answered at most this long.
    static constexpr uint64_t kMaxBufferedBody = 16u * 1024 * 1024;
    // The most originals kept open; the oldest grant goes first.
    static constexpr size_t kMaxAllowed = 64;

    // The scheme path under which the original is served ("/material-original/<token>/<name>").
    std::string allow(VerifiedOriginal original, std::string_view display_file_name);
    // A file the program made itself (a preview in its private folder),
    // opened now without following a link, served under a path of its own
    // until revoke(); such grants are bounded by their owners and never
    // pushed out by newer originals. The reason when it cannot be opened.
    std::expected<std::string, std::string> allow_until_revoked(const std::filesystem::path& file,
                                                                std::string_view display_file_name);
    // Withdraws the grant behind a path allow…() answered; from then on the
    // path answers 404. An unknown path is withdrawn already.
    void revoke(std::string_view route);
    // A GET or HEAD for `path` with an optional Range header value.
    Response serve(std::string_view path, std::string_view method, std::optional<std::string_view> range) const;
    size_t size() const;

private:
    struct Entry {
        std::shared_ptr<VerifiedOriginal> original;
        std::string content_type;
        bool until_revoked = false;
    };
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;  // guarded by mu_; token → entry
    std::vector<std::string> order_;        // guarded by mu_; tokens of originals, oldest first
};

// What the desktop does with a verified original; `app` passes GIO's.
struct MaterialDesktop {
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;
};

// Which principal a window's workbench surface is bound to, when it shows
// exactly this data space and workspace; otherwise the refusal
// "workbench_surface_scope_rejected". `app` passes the workbench's registry.
struct WorkbenchSurfaceCheck {
    std::function<std::expected<std::string, std::string>(std::string_view window_label,
                                                          std::string_view data_space_id,
                                                          std::string_view workspace_id)>
        authorize;
};

void register_material_access_commands(commands::CommandTable& table);

// The vision model's description of one material written above its
// recognised text: `VisualAnnotationResult` as JSON, or the lawyer's sentence
// (for the agent tools; the command is registered with the QR commands).
std::expected<core::Json, std::string> annotate_case_material_visually(
    db::Pool& pool, const base::V5Paths& paths, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view document_link_id, materials::VisionObserver& observer);
// After a new revision of a material's recognised text: the card of a
// material that has index cards, none of them locked, is written again for
// its newest active view. Failures are logged only.
void rebuild_material_index_card(db::Pool& pool, const base::V5Paths& paths, std::string_view data_space_id,
                                 std::string_view case_file_id, std::string_view document_link_id);

}  // namespace qm::material_access

// The workbench's road to a listed material or attachment.
#include "case/material_access/workbench_access.h"
// What the commands over materials share: an original handed to the
// desktop, bytes as the pages read them, reads through a checked descriptor.
#include "case/material_access/access_answers.h"
#include "case/material_access/descriptor_reads.h"
