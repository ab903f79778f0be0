// The independent agent's person lookup: one natural person, named and with
// a valid resident identity number, looked up on the national enforcement
// information site by the browser engine, filed as a run folder under
// "产出/执行信息核查" with a Markdown report and the pages the engine saved,
// and answered with a receipt that masks the number and never holds it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/enforcement_lookup/engine_protocol.h"
#include "enforcement/enforcement_lookup/subjects.h"
#include "casework/independent_pi/host_dispatch.h"

namespace qm::enforcement_lookup {
struct EnforcementLookupRegistry;
}

namespace qm::independent_pi {

inline constexpr std::string_view kPersonLookupTool = "enforcement_person_lookup";

// What a lookup needs from the program, asked at each call.
struct PersonLookupPorts {
    // The local Chrome or Edge; none: not started, "browser_missing".
    std::function<std::optional<std::filesystem::path>()> find_browser;
    // The bundled runtime the engine runs on; the error is logged.
    std::function<std::expected<std::filesystem::path, std::string>()> locate_runtime;
    // Where each call's engine work folder is made.
    std::function<std::optional<std::filesystem::path>()> work_root;
    // The site's address setting; only a 127.0.0.1 address is handed on.
    std::function<std::optional<std::string>()> site_base_url;
    // The registry the engine's runs and their cancels live in.
    // This installation; none: no captcha samples are kept.
    std::function<std::optional<std::string>()> installation_id;
    enforcement_lookup::EnforcementLookupRegistry* registry = nullptr;
    std::chrono::seconds time_limit{600};
};

// The page objects of a receipt, in the pages' order: page, label, status,
// reason, total, truncated, rows ({case, filedAt}).
core::Json lookup_pages_json(const std::vector<enforcement_lookup::LookupPageResult>& pages);
core::Json lookup_rows_json(const std::vector<enforcement_lookup::LookupRow>& rows);

// The engine's outcome filed into the working directory: the run folder in
// `output_base`, the saved pages copied, the report written; the receipt
// text or the failure.
IndependentToolOutcome finish_enforcement_lookup(const std::filesystem::path& cwd,
                                                 const std::filesystem::path& output_base,
                                                 const std::filesystem::path& work_folder, std::string_view name,
                                                 std::string_view id_number,
                                                 const enforcement_lookup::EngineExit& exit,
                                                 const std::vector<enforcement_lookup::EngineEvent>& events);

// The tool's call in a session.
IndependentToolOutcome run_person_lookup(const PersonLookupPorts& ports, const core::Json& args,
                                         const IndependentToolContext& context);

// The tool's description and parameters.
agent_protocol::PiToolDefinition person_lookup_definition();

// Adds the arm under its catalog name.
bool register_person_lookup_arm(IndependentToolArms& arms, PersonLookupPorts ports);

}  // namespace qm::independent_pi
