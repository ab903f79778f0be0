// The writes an outside agent asks the running program for: a file copied
// into a case folder and registered, a folder imported as a new case, and a
// case's analysis started again or continued. Each checks its arguments
// before it touches anything, answers a code and a Chinese sentence when it
// refuses, and leaves its audit row.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/case_import/case_import.h"
#include "foundation/core/json.h"
#include "channels/mcp_server/bridge_host.h"

namespace qm::commands {
class EventHub;
}

namespace qm::mcp_server {

using WriteResult = std::expected<core::Json, BridgeFailure>;

// The analysis side as the writes reach it.
class McpAnalysisHandoff {
public:
    virtual ~McpAnalysisHandoff() = default;
    virtual case_import::AnalysisPipelineHandles analysis_handles() = 0;
    virtual case_import::AnalysisAuthority freeze_analysis_authority(std::string_view data_space_id) = 0;
    virtual void wake_outbox_and_analysis() = 0;
    virtual void wake_analysis() = 0;
    // 重新分析 as the program's own command runs it: the answer or its failure text.
    virtual std::expected<case_import::CaseReanalysisResult, std::string> reanalyze(std::string_view case_id) = 0;
};

// The hand-off over the program's import services.
std::shared_ptr<McpAnalysisHandoff> make_analysis_handoff(std::shared_ptr<case_import::CaseImportServices> services);

struct ImportScopeEntry {
    enum class Kind { system_dir, user_app_data, knowledge_base };
    std::filesystem::path path;
    Kind kind = Kind::system_dir;
};

// What every write runs with.
struct McpWriteContext {
    std::shared_ptr<db::V5Database> database;
    std::string data_space_id;
    std::shared_ptr<McpAnalysisHandoff> analysis;  // may be null: nothing is queued
    commands::EventHub* events = nullptr;           // may be null: no notice
    std::vector<std::filesystem::path> app_data_roots;
    std::vector<std::filesystem::path> broad_user_folders;
    std::vector<ImportScopeEntry> import_scope;
    std::optional<std::filesystem::path> data_home;
    bool firm_collab_in_use = false;
    // Runs after every chunk an attach copy writes (tests); none in the program.
    std::function<void()> after_copy_chunk;
};

// --- attaching a file -------------------------------------------------------------

inline constexpr std::uint64_t kAttachSizeLimit = 104'857'600;  // 100 MiB

struct AttachSource {
    std::string path;
    std::string file_name;
    std::string extension;  // lower case
    std::uint64_t size = 0;
};

std::expected<AttachSource, BridgeFailure> check_attach_source(std::string_view source_path,
                                                               const std::vector<std::filesystem::path>& own_roots);
std::expected<std::vector<std::string>, BridgeFailure> check_attach_subdir(const std::optional<std::string>& subdir,
                                                                           bool firm_collab_reserved);
// The stem and the lower-case extension the file is stored under.
std::expected<std::pair<std::string, std::string>, BridgeFailure> check_attach_file_name(
    const std::optional<std::string>& file_name, const AttachSource& source);

struct CopiedFile {
    std::filesystem::path path;
    std::string relative_path;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// The name a copy travels under until it is whole: hidden, so no scan
// registers a half-written file.
inline constexpr std::string_view kAttachPartPrefix = ".qm-attach-";
inline constexpr std::string_view kAttachPartSuffix = ".part";

// Copies into a hidden part file of the folder, flushes it, and only then
// gives it its name without replacing anything; a kill leaves only the part.
// `after_chunk` (tests) runs after every chunk written.
std::expected<CopiedFile, BridgeFailure> copy_into_case_folder(const std::filesystem::path& case_folder,
                                                               const std::vector<std::string>& folders,
                                                               std::string_view stem, std::string_view extension,
                                                               const std::filesystem::path& source,
                                                               const std::function<void()>& after_chunk = {});

// Removes the part files a killed copy left in the registered case folders
// (the folder and four levels below it, without following links); the count.
std::size_t sweep_attach_parts(const std::vector<std::filesystem::path>& case_folders);

WriteResult attach_case_file(const McpWriteContext& context, const core::Json& params);

// --- importing a folder -----------------------------------------------------------

inline constexpr std::uint64_t kImportMaxFiles = 1000;
inline constexpr std::uint64_t kImportMaxBytes = 5'368'709'120ULL;  // 5 GiB

std::expected<std::string, BridgeFailure> parse_import_classification(std::string_view text);
std::expected<std::optional<std::string>, BridgeFailure> parse_our_side(const std::optional<std::string>& text);
// The canonical folder, or the refusal.
std::expected<std::filesystem::path, BridgeFailure> check_import_source_folder(
    std::string_view source_path, const std::vector<std::filesystem::path>& own_roots,
    const std::vector<std::filesystem::path>& registered_roots,
    const std::vector<std::filesystem::path>& broad_user_folders, const std::vector<ImportScopeEntry>& scope);
std::optional<BridgeFailure> check_import_size(std::uint64_t files, std::uint64_t bytes);
BridgeFailure map_case_import_error(const case_import::CaseImportError& error);
std::string import_result_note(std::string_view analysis_status, const std::optional<std::string>& reason, bool existing);

WriteResult import_case(const McpWriteContext& context, const core::Json& params);

// --- analysis ---------------------------------------------------------------------

std::string_view analysis_state_label(std::string_view state);
BridgeFailure analysis_in_progress_error(std::string_view job_id, std::string_view state);
BridgeFailure map_reanalysis_error(std::string_view text);

WriteResult analyze_case(const McpWriteContext& context, const core::Json& params);
WriteResult retry_analysis(const McpWriteContext& context, const core::Json& params);

// --- the lists the host builds for each call -------------------------------------

// The running variant's data root, then the other variant's when it differs.
std::vector<std::filesystem::path> app_data_roots(const base::V5Paths& paths);
// The home, documents, desktop and downloads folders the system names.
std::vector<std::filesystem::path> broad_user_folders();
// The system folders, the user's application-data folders, then the
// knowledge-base folders given.
std::vector<ImportScopeEntry> import_scope_entries(const std::vector<std::string>& knowledge_base_paths);

}  // namespace qm::mcp_server
