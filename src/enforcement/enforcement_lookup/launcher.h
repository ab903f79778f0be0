// Runs one lookup in the browser engine: waits for the process-wide engine
// slot (one lookup at a time, first come first served), writes the engine's
// scripts into the lookup's work folder, starts the agent runtime's
// JavaScript mode on them, hands over the request, turns each output line
// into an engine event, keeps a redacted tail of standard error, enforces the
// time limit and reports how the run ended. Also: the local browser search
// and the captcha sample folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/enforcement_lookup/enforcement_lookup.h"
#include "enforcement/enforcement_lookup/engine_protocol.h"

namespace qm::enforcement_lookup {

struct SampleFolder {
    std::filesystem::path path;
    std::string installation_id;
};
// `captcha-samples` in the work root, when the installation is known.
std::optional<SampleFolder> captcha_sample_folder(const std::optional<std::string>& installation_id,
                                                  const std::filesystem::path& work_root);

struct EngineRunOutcome {
    std::vector<EngineEvent> events;
    std::string stderr_tail;
    EngineExit exit;
    std::uint64_t non_json_lines = 0;
};

struct EngineRunInput {
    std::optional<SampleFolder> sample_folder;
    std::chrono::seconds time_limit{0};
    Json request;
    std::filesystem::path runtime_executable;
    std::filesystem::path work_folder;
    std::string lookup_id;
    std::string case_id;  // "standalone:<workspace>" in a writing workspace
    std::function<void(const EngineEvent&)> on_event;
    std::function<void()> on_slot_acquired;
    // Handed the sample folder after each run (the upload); absent: none.
    std::function<void(const SampleFolder&)> upload_samples;
};
// Never fails: every failure is an EngineExit.
EngineRunOutcome run_lookup_engine(EnforcementLookupRegistry& registry, const EngineRunInput& input);

// The texts compiled into the program.
std::string_view engine_script_text();
std::string_view cdp_page_script_text();
std::string_view auto_verifier_script_text();

// At most 4096 of the last bytes once the text passes 8192 (cut at a
// character boundary).
void append_stderr_tail(std::string& tail, std::string_view line);

// The local browser: Edge, Chrome, Chromium in that order (links followed);
// `override_path` (a setting, tests) comes first when it names a file.
std::optional<std::filesystem::path> find_local_browser_executable(
    const std::optional<std::filesystem::path>& override_path = std::nullopt);

}  // namespace qm::enforcement_lookup
