// What the front end sees of the Feishu tool: where it came from, its
// version, whether an application is configured and a user signed in, with
// which account, tenant and application, and the granted permissions.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/feishu_base/cli_locate.h"
#include "foundation/feishu_base/cli_probe.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/core/json.h"

namespace qm::feishu_base {

enum class CliAppConfigState { AppNotConfigured, AppConfigured, AppUndetermined };
CliAppConfigState classify_cli_app_config(const core::Json& value);

struct CliDomainPermissions {
    std::optional<bool> contact, base, drive;
};

struct CliStatus {
    FeishuCliSource source = FeishuCliSource::Missing;
    std::optional<std::string> version;
    std::optional<bool> app_configured, logged_in;
    std::optional<std::string> account_name, tenant_name, app_name;
    CliDomainPermissions permissions;
    core::Json to_json() const;
};

std::optional<std::string> parse_cli_version(std::string_view bytes);
std::optional<bool> login_state(const core::Json& value);
std::optional<bool> verified_login_state(const core::Json& value);
CliDomainPermissions cli_permissions(const core::Json& value);
void apply_identity_check(CliStatus& status, const TenantProbeOutcome& outcome);

// The two tenant probes against the expected open id.
TenantProbeOutcome verify_cli_identity(const std::string& tool, const std::filesystem::path& folder,
                                       const std::string& expected_open_id, ProbeLimits limits = {});

// The status command's body; fails only when the tool cannot be located or
// the working folder cannot be made.
std::expected<CliStatus, std::string> cli_status_with(const CliLocatorInputs& inputs, bool verify,
                                                      ProbeLimits limits = {});
std::expected<CliStatus, std::string> cli_status(bool verify);

// A tool the lawyer points to in 设置 → 飞书接入: a full path to an
// executable that answers `--version` as lark-cli does; its version, or why
// it is not taken.
std::expected<std::string, std::string> check_configured_cli(std::string_view path, ProbeLimits limits = {});
// Checks the path and keeps it as `feishu_lark_cli_path` (a blank path
// clears the setting), then answers the tool's status.
std::expected<CliStatus, std::string> set_configured_cli_path(std::string_view path, ProbeLimits limits = {});

}  // namespace qm::feishu_base
