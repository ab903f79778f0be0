// Installing the pinned Feishu command-line tool into the managed folder:
// one of two download sources, accepted only by its pinned SHA-256 digest,
// the one executable unpacked under strict limits, staged in a private
// folder and published by a single rename. An existing installation is
// never overwritten.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/url.h"

namespace qm::commands {
class EventHub;
}

namespace qm::feishu_base {

struct CliAsset {
    std::string file_name;
    std::string expected_digest;  // 64 lower-case hex digits
    std::string executable_name;
};

// The asset of this build's platform ("linux", "x86_64"/"aarch64"); a
// platform without one fails with "此平台暂不支持安装这份飞书 CLI。", a
// build that carries no digest for it says so and points to the setting
// that takes a tool installed by hand. A digest from the settings'
// service endpoints (test installs) replaces the build's; either way the
// download is accepted only by that digest.
std::expected<CliAsset, std::string> select_cli_asset(std::string_view os, std::string_view arch,
                                                      std::string_view digest_override = {});
std::expected<CliAsset, std::string> select_build_cli_asset(std::string_view digest_override = {});
// `feishu_cli_archive_sha256` of the service endpoints; empty when unset.
std::string cli_archive_digest_from_settings();

// Where the archive comes from. The defaults are the package-registry
// mirror and the code-hosting release download; settings may replace the
// two bases (their origins are then allowed as well).
struct CliDownloadConfig {
    std::string mirror_base = "https://registry.npmmirror.com";
    std::string release_base = "https://github.com";
    // host → port of the origins a request or a redirect may reach.
    std::vector<std::pair<std::string, std::uint16_t>> allowed;
    std::string ca_file;                    // empty: the system store
    std::optional<std::string> proxy_url;   // settings `network_proxy_url`
    std::chrono::milliseconds request_timeout{120'000};
};
CliDownloadConfig default_cli_download_config();
// The config with the settings' overrides applied.
CliDownloadConfig cli_download_config_from_settings();

bool is_allowed_download_url(const core::WebUrl& url, const CliDownloadConfig& config);

inline constexpr std::uint64_t kCliArchiveLimit = 134'217'728;
inline constexpr std::uint64_t kCliExecutableLimit = 268'435'456;
inline constexpr std::uint64_t kCliUnpackedLimit = 536'870'912;

std::expected<std::string, std::string> hash_file_sha256(const std::filesystem::path& path, std::uint64_t limit);
std::expected<void, std::string> verify_download_digest(const std::filesystem::path& archive,
                                                        const std::string& expected);
std::expected<std::filesystem::path, std::string> safe_archive_path(std::string_view name);
std::expected<void, std::string> unpack_tar_gz_executable(const std::filesystem::path& archive,
                                                          const std::filesystem::path& staged,
                                                          const std::string& executable_name);
std::expected<void, std::string> unpack_zip_executable(const std::filesystem::path& archive,
                                                       const std::filesystem::path& staged,
                                                       const std::string& executable_name);
std::expected<void, std::string> install_cli_archive(const std::filesystem::path& archive,
                                                     const std::filesystem::path& data_root, const CliAsset& asset);

using CliInstallProgress = std::function<void(const std::string& step, unsigned done, unsigned total)>;

// The whole install run; the answer is {"version":"1.0.98"}. The asset is
// the platform's (its failure is answered once the install lock is held).
std::expected<core::Json, std::string> install_pinned_cli(const std::filesystem::path& data_root,
                                                          const std::expected<CliAsset, std::string>& selected,
                                                          const CliDownloadConfig& config,
                                                          const CliInstallProgress& progress);

// The shared "bankruptcy-progress" event: {kind, operationId?, step, done, total}.
void emit_bankruptcy_progress(commands::EventHub* hub, std::string_view kind,
                              const std::optional<std::string>& operation_id, std::string_view step, unsigned done,
                              unsigned total);

}  // namespace qm::feishu_base
