// Which Feishu command-line tool to start: the path in the settings, else
// the copy the program installed and manages itself, else a lark-cli found
// on the search path; and the search path every child of the tool gets.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "foundation/feishu_base/feishu_runner.h"

namespace qm::feishu_base {

enum class FeishuCliSource { Configured, Managed, Path, Missing };
std::string_view feishu_cli_source_json(FeishuCliSource source);  // "configured", …

inline constexpr std::string_view kPinnedCliVersion = "1.0.98";
inline constexpr std::string_view kCliExecutableName = "lark-cli";

struct LocatedFeishuCli {
    FeishuCliSource source = FeishuCliSource::Missing;
    std::filesystem::path path;  // empty when missing
};

// What the locator reads; tests give their own.
struct CliLocatorInputs {
    std::optional<std::string> configured_path;  // settings `feishu_lark_cli_path`
    std::filesystem::path data_root;
    std::optional<std::string> search_path;  // the child PATH, else the process's own
};

// <data root>/tools/lark-cli
std::filesystem::path managed_cli_root(const std::filesystem::path& data_root);
// <managed root>/1.0.98/lark-cli
std::filesystem::path managed_cli_executable(const std::filesystem::path& data_root);

// A regular file (links followed) that we may execute.
bool is_exe_file(const std::filesystem::path& path);
// No symbolic link on the path or any of its ancestors.
bool has_no_link_in_chain(const std::filesystem::path& path);

// ("PATH", the process's own search path), or nothing when it has none.
std::optional<std::pair<std::string, std::string>> merged_child_path();

// The settings, the variant and the data root of this build; a failure is a
// message whose coded line is already logged.
std::expected<CliLocatorInputs, std::string> cli_locator_inputs();
std::expected<LocatedFeishuCli, std::string> locate_feishu_cli_with(const CliLocatorInputs& inputs);
std::expected<LocatedFeishuCli, std::string> locate_feishu_cli();
// A located tool as the context of every other call; a missing one fails
// with "尚未安装飞书 CLI，请先在飞书协作设置中安装或配置。".
std::expected<FeishuCliContext, std::string> require_feishu_cli_with(const CliLocatorInputs& inputs);
std::expected<FeishuCliContext, std::string> require_feishu_cli();

inline constexpr std::string_view kCliMissingText = "尚未安装飞书 CLI，请先在飞书协作设置中安装或配置。";

}  // namespace qm::feishu_base
