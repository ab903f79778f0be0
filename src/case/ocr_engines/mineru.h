// The MinerU batch client: an upload address for one file, the upload, the
// polls of the batch, the download of the result archive (alternating a
// proxied and a direct route) and the archive's full.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/http.h"
#include "case/ocr_engines/cloud_common.h"

namespace qm::ocr_engines {

// The MinerU API (the setting `service_endpoints.mineru_base_url` replaces it).
inline constexpr std::string_view kMineruApiBase = "https://mineru.net/api/v4";
// Result archives may come only from these domains (or their subdomains).
inline constexpr std::string_view kMineruServiceDomain = "mineru.net";
inline constexpr std::string_view kMineruResultCdnDomain = "openxlab.org.cn";
inline constexpr std::string_view kMineruResultHost = "cdn-mineru.openxlab.org.cn";

inline constexpr std::uint64_t kMineruArchiveCap = 268'435'456;  // 256 MB, the limit itself allowed
inline constexpr std::uint64_t kMineruFullMdCap = 67'108'864;    // 64 MB

struct MineruOptions {
    std::string api_base{kMineruApiBase};
    // How long one second of the protocol lasts (poll interval, back-off,
    // the poll limit); tests shorten it.
    std::chrono::milliseconds second{std::chrono::seconds(1)};
    std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds upload_timeout{std::chrono::seconds(300)};
    OcrEngineGate* gate = nullptr;  // null: the process-wide MinerU gate
    // Test settings for the archive download: fixed name resolutions
    // (host, port, address) and a trust store in place of the system's.
    // The allowed domains do not change.
    std::vector<std::tuple<std::string, std::uint16_t, std::string>> resolve;
    std::string ca_file;
    // Pages of a PDF, none when they cannot be counted (null: the PDF module).
    std::function<std::optional<int>(const std::filesystem::path&)> page_count;
    core::CancelToken cancel = core::CancelToken::never();
};

std::expected<std::string, std::string> mineru_extract_markdown(const std::filesystem::path& path,
                                                                std::string_view api_key,
                                                                std::string_view model_version,
                                                                std::uint64_t poll_limit_secs,
                                                                const OcrProgressSink& progress,
                                                                const MineruOptions& options = {});

// Office documents, and PDFs of more than 100 pages.
bool is_heavy_ocr_document(const std::filesystem::path& path,
                           const std::function<std::optional<int>(const std::filesystem::path&)>& page_count = nullptr);
std::expected<void, std::string> check_mineru_result_url(std::string_view url);
// The sentence of a failed result download: the size limit when the client
// stopped at its cap, the network hint for a connection that failed.
std::string describe_mineru_download_error(const core::HttpError& error);
std::expected<std::string, std::string> read_full_md_from_zip(std::string_view archive);

}  // namespace qm::ocr_engines
