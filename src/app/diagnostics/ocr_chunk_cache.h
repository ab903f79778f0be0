// The resume cache of chunked OCR runs: one folder per PDF (keyed by its
// path, size and modification time) under v5/ocr-chunk-cache, reused only
// for the same chunk plan, so that chunks already recognised are not paid
// for again after an interrupted run. The cache is an optimisation: every
// failure here means "no cache" (with a log line), never a failed run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::core {
class Clock;
}

namespace qm::diagnostics {

inline constexpr std::string_view kOcrChunkCacheDirName = "ocr-chunk-cache";
inline constexpr std::string_view kOcrChunkManifestFileName = "manifest.json";
// A cache folder untouched for this long is swept away.
inline constexpr std::chrono::seconds kOcrChunkCacheMaxAge{604'800};

// One chunk: its first and last page, as the caller numbers them.
using OcrChunkRange = std::array<std::uint32_t, 2>;

struct OcrChunkCacheEnv {
    // The folder that holds the cache folders; the error is the whole log
    // line to write when it cannot be determined.
    std::function<std::expected<std::filesystem::path, std::string>()> cache_root;
    // Inputs inside this folder are temporary copies and get no cache; empty:
    // no such folder.
    std::filesystem::path temp_dir;
    const core::Clock* clock = nullptr;  // null: the system clock
};

// v5/ocr-chunk-cache of the build's variant, the system's temporary folder
// and the system clock.
OcrChunkCacheEnv default_ocr_chunk_cache_env();

// The cache folder for this PDF and plan, or nullopt (no cache). Blocking
// file work: run it off the worker pool's async tasks.
std::optional<std::filesystem::path> open_ocr_chunk_cache(const std::filesystem::path& pdf, std::uint32_t total_pages,
                                                          const std::vector<OcrChunkRange>& chunks);
std::optional<std::filesystem::path> open_ocr_chunk_cache(const OcrChunkCacheEnv& env,
                                                          const std::filesystem::path& pdf, std::uint32_t total_pages,
                                                          const std::vector<OcrChunkRange>& chunks);

}  // namespace qm::diagnostics
