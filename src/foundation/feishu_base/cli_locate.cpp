/*
 * Decides which tool executable to start and which search path its processes get.
 * cli_locator_inputs() gathers the settings, the data root and the PATH; locate_feishu_cli_with()
 * works from those inputs, trying the configured path, then the managed copy, then the search
 * path. A configured or managed entry that exists but cannot be used ends the search with an
 * error, so a broken one is not hidden by a copy found later. The require functions turn the
 * result into a call context and make a missing tool an error.
 */
#include "foundation/feishu_base/cli_locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/feishu_base/cli_probe.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_store.h"

namespace qm::feishu_base {

std::string_view feishu_cli_source_json(FeishuCliSource source) {
    switch (source) {
        case FeishuCliSource::Configured: return "configured";
        case FeishuCliSource::Managed: return "managed";
        case FeishuCliSource::Path: return "path";
        case FeishuCliSource::Missing: return "missing";
    }
    // Reached only with a value outside the enum, since each enumerator returns above.
    return "missing";
}

std::filesystem::path managed_cli_root(const std::filesystem::path& data_root) {
    return data_root / "tools" / "lark-cli";
}

std::filesystem::path managed_cli_executable(const std::filesystem::path& data_root) {
    return managed_cli_root(data_root) / std::string(kPinnedCliVersion) / std::string(kCliExecutableName);
}

bool is_exe_file(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    // access() judges by the real user and group of the process, not by the effective ones.
    return ::access(path.c_str(), X_OK) == 0;
}

// Walks from the file up to the root, looking at each step itself and not at what it points to.
// For /a/b/c it checks /a/b/c, /a/b, /a and then /.
bool has_no_link_in_chain(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    for (;;) {
        struct stat st{};
        // A part that does not exist or cannot be read also answers false, so true means that the
        // whole path is there.
        if (::lstat(p.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return false;
        const std::filesystem::path parent = p.parent_path();
        // The root is its own parent, and a relative path ends with an empty parent; without this
        // check the loop would not end.
        if (parent.empty() || parent == p) return true;
        p = parent;
    }
}

std::optional<std::pair<std::string, std::string>> merged_child_path() {
    // Linux keeps no persisted search path apart from the environment: the
    // child gets the process's own.
    const char* own = std::getenv("PATH");
    // An unset PATH gives nothing, while one that is set but empty gives a pair with an empty
    // value.
    if (own == nullptr) return std::nullopt;
    return std::make_pair(std::string("PATH"), std::string(own));
}

std::expected<CliLocatorInputs, std::string> cli_locator_inputs() {
    auto settings = settings::load_settings();
    if (!settings) return std::unexpected(cli_install_error("settings", "无法读取飞书 CLI 配置。"));
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected(cli_install_error("variant", "无法确定飞书 CLI 的应用数据空间。"));
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected(cli_install_error("app_root", "无法确定飞书 CLI 的安装目录。"));
    CliLocatorInputs in;
    in.configured_path = settings->feishu_lark_cli_path;
    in.data_root = *root;
    // A process without a PATH is no failure: the search simply ends after the managed copy.
    if (auto merged = merged_child_path()) in.search_path = merged->second;
    return in;
}

std::expected<LocatedFeishuCli, std::string> locate_feishu_cli_with(const CliLocatorInputs& in) {
    if (in.configured_path) {
        const std::string configured(core::trim_unicode_whitespace(*in.configured_path));
        // A setting of nothing but blanks counts as not set, and the search goes on to the managed
        // copy.
        if (!configured.empty()) {
            const std::filesystem::path p(configured);
            const std::string ext = core::ascii_lower(p.extension().string());
            // This comes before the bare-name case so that a plain "lark-cli.cmd" is refused as
            // well. The extension is lower-cased first, so ".CMD" is caught too.
            if (ext == ".cmd" || ext == ".bat")
                return std::unexpected(cli_install_error(
                    "batch_launcher", "请配置 lark-cli.exe 可执行文件，不能使用批处理启动器。"));
            // A bare file name is left to the program search when it starts.
            if (configured.find_first_of("/\\:") == std::string::npos && configured != "." && configured != "..")
                return LocatedFeishuCli{FeishuCliSource::Configured, p};
            // A relative path with a separator, such as "tools/lark-cli", ends in the error below,
            // as do "." and "..".
            if (p.is_absolute() && is_exe_file(p)) return LocatedFeishuCli{FeishuCliSource::Configured, p};
            return std::unexpected(cli_install_error(
                "configured_invalid", "飞书 CLI 配置路径无效，请选择实际可执行文件的完整路径。"));
        }
    }
    const std::filesystem::path managed = managed_cli_executable(in.data_root);
    struct stat st{};
    // lstat sees a dangling link too, so anything at the managed place either passes the checks or
    // stops with an error; only an absent entry lets the search go on.
    if (::lstat(managed.c_str(), &st) == 0) {
        if (has_no_link_in_chain(managed) && is_exe_file(managed))
            return LocatedFeishuCli{FeishuCliSource::Managed, managed};
        return std::unexpected(
            cli_install_error("managed_invalid", "卷宗台托管的飞书 CLI 文件不可用，请检查安装。"));
    }
    if (!in.search_path) return LocatedFeishuCli{};
    const std::string& search = *in.search_path;
    std::size_t i = 0;
    // For "/usr/bin:/bin" the pieces start at 0 and 9; after the second, the index becomes 14,
    // past the size of 13, and the loop ends.
    while (i <= search.size()) {
        std::size_t j = search.find(':', i);
        if (j == std::string::npos) j = search.size();
        const std::filesystem::path entry(search.substr(i, j - i));
        // Empty and relative entries are passed over, so the tool is not picked up from whatever
        // the current folder happens to be.
        if (entry.is_absolute()) {
            const std::filesystem::path candidate = entry / std::string(kCliExecutableName);
            if (is_exe_file(candidate)) return LocatedFeishuCli{FeishuCliSource::Path, candidate};
        }
        i = j + 1;
    }
    return LocatedFeishuCli{};
}

std::expected<LocatedFeishuCli, std::string> locate_feishu_cli() {
    auto in = cli_locator_inputs();
    if (!in) return std::unexpected(in.error());
    return locate_feishu_cli_with(*in);
}

std::expected<FeishuCliContext, std::string> require_feishu_cli_with(const CliLocatorInputs& inputs) {
    auto located = locate_feishu_cli_with(inputs);
    if (!located) return std::unexpected(located.error());
    if (located->source == FeishuCliSource::Missing) {
        base::append_diagnostic_log_line("[bankruptcy-cli] status=failed code=missing");
        return std::unexpected(std::string(kCliMissingText));
    }
    FeishuCliContext ctx;
    ctx.tool_path = located->path.string();
    // The child's PATH is taken from the process itself, not from inputs.search_path, so inputs
    // with another search path change what is found but not what the child gets.
    ctx.env_override = merged_child_path();
    return ctx;
}

std::expected<FeishuCliContext, std::string> require_feishu_cli() {
    auto in = cli_locator_inputs();
    if (!in) return std::unexpected(in.error());
    return require_feishu_cli_with(*in);
}

}  // namespace qm::feishu_base
