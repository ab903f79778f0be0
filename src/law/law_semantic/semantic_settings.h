// The settings of the local semantic service (its address and folder), how
// the commands' arguments for them are cleaned and saved, and the status
// record that the settings page shows.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/core/json.h"
#include "law/law_db/connection.h"
#include "law/law_semantic/health.h"
#include "law/law_semantic/semantic_launcher.h"

namespace qm::law_semantic {

inline constexpr std::string_view kDefaultSemanticAddress = "127.0.0.1:8011";

// The trimmed, non-blank path with the facts of the law database there;
// none when unset, blank or not a law database.
std::optional<std::pair<std::string, law_db::LawDbInfo>> probe_configured_law_db(const std::optional<std::string>& path);

// None (remove the setting), "127.0.0.1:<port>", or the refusal.
std::expected<std::optional<std::string>, std::string> normalize_semantic_address_arg(
    const std::optional<std::string>& address);
// None (remove), the canonical folder, or "路径无效" / "服务目录不存在或不是文件夹".
std::expected<std::optional<std::string>, std::string> normalize_semantic_home_arg(const std::optional<std::string>& path);

std::expected<void, std::string> save_semantic_addr_setting(const std::optional<std::string>& address);
std::expected<void, std::string> save_semantic_home_setting(const std::optional<std::string>& home);
// The folder always; the address only when none is saved.
std::expected<void, std::string> save_semantic_home_and_default_addr(const std::string& home,
                                                                     const std::string& address);

struct LawSemanticLaunchInfo {
    std::string home;
    std::optional<std::string> problem;
    std::string phase;  // starting, running_own, no_response, running_external, stopped, failed, none, unavailable
    std::optional<std::string> detail;
};

struct LawSemanticStatus {
    std::string state;  // unconfigured, invalid, unreachable, connected
    std::optional<std::string> address;
    std::optional<std::string> model;
    std::optional<std::uint64_t> articles;
    std::optional<bool> ready;
    std::optional<bool> versions_match;
    std::optional<std::string> reason;
    // Unreachable because nothing answers at the address (the reason then
    // says "服务没开"); not part of the page's record.
    bool service_down = false;
    std::optional<LawSemanticLaunchInfo> launch;
    std::optional<KbIndexState> kb;
};

// The root fingerprint of the configured knowledge base, when there is one.
std::optional<std::string> expected_kb_root_hash();

LawSemanticStatus build_law_semantic_status(const std::optional<std::string>& address,
                                            const std::optional<std::string>& law_db_path,
                                            const std::optional<std::string>& home,
                                            SemanticLauncher& launcher = semantic_launcher());
std::optional<LawSemanticLaunchInfo> describe_semantic_launch(const std::optional<std::string>& home,
                                                              const LauncherSnapshot& snapshot,
                                                              const LawSemanticStatus& status);

// All members, in order, null for absent.
core::Json law_semantic_status_json(const LawSemanticStatus& status);

// The status of the saved settings, or the settings' read error.
std::expected<LawSemanticStatus, std::string> saved_law_semantic_status(SemanticLauncher& launcher = semantic_launcher());

}  // namespace qm::law_semantic
