// The host tool `enforcement_person_lookup`: in a case it lists the
// opposing-side candidates or looks up to three persons or enterprises with
// a valid credential on the national enforcement information site, archives
// the evidence and reports in the case folder and the workbench, stores a
// snapshot per person and answers with a receipt that never carries a full
// credential; in a writing-materials workspace the lawyer gives every
// credential and the reports become result documents.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/paths.h"
#include "enforcement/enforcement_lookup/candidates.h"
#include "enforcement/enforcement_lookup/launcher.h"
#include "models/host_tools/host_tools.h"

namespace qm::commands {
class EventHub;
}

namespace qm::enforcement_lookup {

// What one agent run's instance is bound to, and the ports the
// composition fills.
struct LookupToolBinding {
    std::string data_space_id, principal_id, workspace_id;
    std::optional<std::string> case_id;  // none: a writing-materials workspace
    std::optional<std::string> agent_run_id, agent_session_id;
    base::V5Paths paths;
    commands::EventHub* app = nullptr;
    std::optional<std::string> installation_id;
    CandidateSources candidates;
    // The bundled runtime; none: "not installed".
    std::function<std::optional<std::filesystem::path>()> locate_runtime;
    std::string runtime_missing_message;
    // The local browser; defaults to find_local_browser_executable.
    std::function<std::optional<std::filesystem::path>()> find_browser;
    // The site's address setting; a 127.0.0.1 address is handed to the engine.
    std::optional<std::string> site_base_url;
    // Whether the case is a due-diligence project (its note changes).
    std::function<bool(std::string_view data_space_id, std::string_view case_id)> case_is_diligence;
    // Brings the case's material inventory up to date after archiving.
    std::function<std::expected<void, std::string>(std::string_view data_space_id, std::string_view case_id)>
        rescan_materials;
    // Where the registry and the engine slot live (the process's, by default).
    EnforcementLookupRegistry* registry = nullptr;
};

inline constexpr std::string_view kEnforcementLookupToolName = "enforcement_person_lookup";

// One instance per agent run; without a binding it refuses every call.
std::unique_ptr<host_tools::HostTool> enforcement_person_lookup_tool(std::optional<LookupToolBinding> binding);

// The one file-stem rule for documents, evidence and folders: at most 80
// characters, the characters no file system takes replaced, no trailing
// blanks or dots; "要素式文书" when nothing usable is left.
std::string sanitize_document_file_stem(std::string_view stem);
// "{stem}.{extension}" in the folder, the stem made safe from the title;
// when something (a link included) already has that name, "{stem}_" and
// eight hexadecimal characters of a new UUID before the extension. Nothing
// is created here.
std::filesystem::path name_unique_output_file(const std::filesystem::path& folder, std::string_view title,
                                              std::string_view extension);
// A hidden temporary file linked to the free name: never overwrites, never
// leaves a truncated file under the target name.
std::expected<void, std::string> write_new_file_no_overwrite(const std::filesystem::path& target, std::string_view bytes);

// The local time now in the strftime format.
std::string local_time_text(const char* format);
// The file's extension in lower case without its dot; the fallback when it
// has none or it is not text.
std::string file_extension(const std::filesystem::path& p, std::string_view fallback);
// The whole file, or nothing with the reason in `error`.
std::optional<std::string> read_whole(const std::filesystem::path& p, std::string& error);

}  // namespace qm::enforcement_lookup
