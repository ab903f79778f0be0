// The login file of the in-firm collaboration command-line tool: config.json
// in the tool's home folder, written fresh before each use of the tool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"

namespace qm::case_records {

inline constexpr std::string_view kCollabConfigFailedCode = "firm_collab_config_failed";
inline constexpr std::string_view kCollabCliConfigFileName = "config.json";

struct CliConfig {
    std::string server;
    std::string token;  // the user's login token: the file is owner-only
    std::string login;
    std::string display;
    std::int64_t device_id = 0;
    std::string device_name;

    bool operator==(const CliConfig&) const = default;
};

// The file's text: two-space indentation, keys in the order above, no line
// break after the closing brace.
std::string collab_cli_config_text(const CliConfig& config);

// Replaces `home`/config.json: any existing entry of that name is removed
// (a failure to remove is ignored), then the file is created exclusively,
// readable by the current user only, and written whole. Failures carry the
// code "firm_collab_config_failed": "无法准备协同命令行的登录配置" when the
// record cannot be written as JSON (a text that is not UTF-8), or
// "无法写出协同命令行的登录配置：" with the kind of file-system error
// ("entity not found", "permission denied", …).
std::expected<void, base::CodedError> write_collab_cli_config(const std::filesystem::path& home,
                                                              const CliConfig& config);

}  // namespace qm::case_records
