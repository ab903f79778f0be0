// The launcher's options (the limits the exchanges run under and the
// runtime's environment) and locating the installed runtime executable.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_runtime/agent_runtime.h"

namespace qm::agent_runtime {

// ---------------------------------------------------------------- configuration

inline constexpr std::string_view kRuntimeExeName = "reredozov-or-avozira";
inline constexpr std::string_view kRuntimeFolderName = "pi-runtime";
inline constexpr std::string_view kCustomProviderId = "quillmark-custom";

// The limits the exchanges run under (defaults are the product's) and what
// the runtime process is given in its environment besides the proxy.
struct LauncherOptions {
    // Where pi-runtime/ lies; none: the folder of the program's executable.
    std::optional<std::filesystem::path> resource_dir;
    Millis handshake_timeout{20'000};
    Millis health_exit_wait{2'000};
    Millis catalog_exit_wait{20'000};
    Millis prewarm_delay{8'000};
    Millis prewarm_limit{90'000};
    Millis auth_deadline{900'000};
    Millis auto_activate_limit{45'000};
    Millis models_list_timeout{12'000};
    // Direct chat liveness windows.
    Millis direct_handshake{20'000};
    Millis direct_first_event{300'000};
    Millis direct_first_event_custom{900'000};
    Millis direct_inactivity{900'000};
    Millis direct_total{7'200'000};
    Millis direct_exit_wait{2'000};
    // QUILLMARK_RUNTIME_* addresses and timers (never a secret).
    std::map<std::string, std::string> runtime_env;
    // A release record whose digest is all zeros pins no executable; only
    // test builds accept one.
    bool allow_zero_digest = false;
    // Model-list addresses of the direct key check by provider id, over
    // the vendors' own (beside the runtime's base address).
    std::map<std::string, std::string> models_list_urls;
    std::string download_page_url = "https://github.com/quillmark/quillmark/releases";
};

LauncherOptions launcher_options();
void set_launcher_options(LauncherOptions options);

// The runtime variables from the settings' service endpoints: each
// provider's base address the runtime knows by name.
std::map<std::string, std::string> runtime_env_from_settings(const std::optional<std::string>& deepseek,
                                                             const std::optional<std::string>& kimi,
                                                             const std::optional<std::string>& glm);

// ---------------------------------------------------------------- locating

// The fixed explanation for a runtime that is not in the installation.
std::string_view missing_runtime_text();
// pi-runtime/<name> in the resource folder when it names a regular file
// (a link counts by its target); the first miss of the process is logged.
std::optional<std::filesystem::path> locate_pi_runtime_exe();
std::expected<std::filesystem::path, std::string> require_pi_runtime_exe();
bool pi_runtime_exe_available();
// The executable's canonical path as text, or the missing-runtime text or
// "路径解析失败: …".
std::expected<std::string, std::string> pi_runtime_path_text();

}  // namespace qm::agent_runtime
