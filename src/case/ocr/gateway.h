// The local gateway: the chunked run against the user's own recognition
// box, with its answers classified, its resumable chunk cache and its
// retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/cancel.h"
#include "case/materials/candidate_text.h"
#include "case/ocr/catalogue.h"
#include "case/ocr_engines/ocr_engines.h"

namespace qm::ocr {

enum class GatewayFailureKind { Retryable, Fatal, ChunkOnly };
std::string_view gateway_failure_kind_name(GatewayFailureKind k);

struct GatewayPayload {
    std::optional<std::uint64_t> pages;
    std::string text;
    std::vector<std::uint64_t> failed_pages;
    // The lines the box names for checking, beside the text: each by its
    // page within the file sent and its text (its number is found later,
    // in the text as kept).
    std::vector<materials::DoubtfulLine> doubtful = {};
};

// A recognised text with the lines to check beside it; a plain text has none.
struct RecognisedText {
    std::string text;
    std::vector<materials::DoubtfulLine> doubtful;
    RecognisedText() = default;
    RecognisedText(std::string t) : text(std::move(t)) {}  // NOLINT: a text is a recognised text without doubts
    RecognisedText(const char* t) : text(t) {}             // NOLINT
    RecognisedText(std::string t, std::vector<materials::DoubtfulLine> d) : text(std::move(t)), doubtful(std::move(d)) {}
};

struct GatewayFailure {
    std::string message;
    std::optional<std::string> reason;
    std::optional<std::chrono::seconds> retry_after;
    std::optional<std::uint16_t> status;
    bool gateway_down = false;
    GatewayFailureKind kind = GatewayFailureKind::ChunkOnly;
};

bool same_origin(std::string_view a, std::string_view b);
std::expected<GatewayPayload, std::string> parse_gateway_payload(std::string_view body);
std::optional<std::string> gateway_reason(std::string_view body);
GatewayFailure classify_gateway_answer(std::uint16_t status, std::string_view body, bool via_hub,
                                       std::optional<std::chrono::seconds> retry_after);

struct CachedChunk {
    std::string text;
    std::vector<std::int32_t> failed_pages;
    bool covers_whole = false;
    std::vector<materials::DoubtfulLine> doubtful = {};  // pages counted in the whole file
    bool operator==(const CachedChunk&) const = default;
};

CachedChunk mark_chunk_pages(std::string_view text, std::int32_t first, std::int32_t last,
                             const std::vector<std::uint64_t>& gateway_failed_pages);
void record_chunk_coverage(std::set<std::int32_t>& covered, std::set<std::int32_t>& failed, const CachedChunk& chunk,
                           std::int32_t first, std::int32_t last);
std::string missing_pages_placeholder(std::int32_t first, std::int32_t last);
std::string failed_pages_notice(const std::set<std::int32_t>& failed);
std::string page_marker(std::int64_t page);

struct GatewayOptions {
    ocr_engines::EngineContext engine;  // empty functions: the settings file and credential store
    PdfTools pdf;
    // Where resumable chunks are kept (none: "ocr-chunk-cache" under the v5 folder).
    std::optional<std::filesystem::path> cache_root;
    // Sources inside this folder get no cache (none: the system's temporary folder).
    std::optional<std::filesystem::path> temp_root;
    // How long one second of the retry waits lasts; tests shorten it.
    std::chrono::milliseconds second{std::chrono::seconds(1)};
    core::CancelToken cancel = core::CancelToken::never();
};

bool should_chunk_for_gateway(const std::filesystem::path& path, std::uint64_t size, const PdfTools& pdf);
std::expected<std::optional<SplitPdf>, std::string> split_for_gateway(const std::filesystem::path& path,
                                                                      const PdfTools& pdf);
std::string chunk_cache_key(const std::filesystem::path& source);
std::filesystem::path chunk_cache_file_name(std::int32_t first, std::int32_t last);
std::chrono::seconds chunk_retry_delay(const GatewayFailure& failure, int attempt);

std::expected<RecognisedText, std::string> recognize_with_local_gateway(std::string_view endpoint,
                                                                     const std::filesystem::path& path,
                                                                     std::uint64_t budget_secs,
                                                                     const ocr_engines::OcrProgressSink& progress,
                                                                     const GatewayOptions& options = {});

}  // namespace qm::ocr
