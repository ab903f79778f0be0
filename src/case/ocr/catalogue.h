// The catalogue of engines and their limits: each engine's upload limit and
// chunk plan, the PDF work the chunked runs need, the providers' pause
// notices, and the free lane's day ledger.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::ocr {

struct ChunkPlan {
    std::uint64_t byte_limit = 0;
    std::uint16_t pages_per_chunk = 0;
    bool operator==(const ChunkPlan&) const = default;
};

// Pages of a PDF, or the reason they cannot be counted.
using PageCounter = std::function<std::expected<int, std::string>(const std::filesystem::path&)>;

bool is_pdf_path(const std::filesystem::path& path);
std::optional<ChunkPlan> engine_chunk_plan(std::string_view engine, const std::filesystem::path& path,
                                           std::uint64_t size);
std::optional<ChunkPlan> paddle_chunk_plan(const std::filesystem::path& path, std::uint64_t size,
                                           const PageCounter& page_count);
std::optional<std::string> engine_upload_limit_error(std::string_view engine, std::uint64_t size);
void log_primary_engine_failure(std::string_view engine, std::string_view error_text);

enum class OcrProviderKind { Mineru = 0, PaddleVl = 1, Ppocrv6 = 2, TextInFree = 3, LocalBox = 4 };
enum class OcrPauseKind { QuotaExhausted, CredentialRefused };
// The sentence of a provider its breaker holds back; it carries kOcrPausedMark.
inline constexpr std::string_view kOcrPausedMark = "〔已暂停调用〕";
std::string ocr_provider_pause_message(OcrProviderKind kind, OcrPauseKind pause, std::string_view last_error);
// Whether a failure is a pause message: the provider was not called.
bool is_ocr_provider_paused(std::string_view failure);

// ---------------------------------------------------------------- the PDF work

// One piece of a split PDF: its own file, pages first..last of the source.
struct ChunkFile {
    std::filesystem::path path;
    std::int32_t first_page = 1;
    std::int32_t last_page = 1;
};

// Cuts a PDF into page ranges within a byte ceiling and a page count; the
// files live in `folder`, which the caller removes when done.
struct SplitPdf {
    std::vector<ChunkFile> chunks;
    std::filesystem::path folder;
};
using PdfPageSplitter = std::function<std::expected<SplitPdf, std::string>(
    const std::filesystem::path& pdf, std::uint64_t byte_ceiling, std::int32_t pages_per_chunk)>;
// Rewrites one chunk without the resources its pages do not use: (before, after) bytes.
using ChunkTrimmer =
    std::function<std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>(const std::filesystem::path&)>;

// The PDF work the orchestration needs; null members fall back to the
// program's PDF module where it has one.
struct PdfTools {
    PageCounter page_count;
    PdfPageSplitter split;
    ChunkTrimmer trim;
};
PdfTools default_pdf_tools();
// Exports page ranges of `pages_per_chunk` pages ("part-001.pdf", …) into a
// new private folder; a range above the byte ceiling is cut smaller.
std::expected<SplitPdf, std::string> split_pdf_pages(const std::filesystem::path& path, std::uint64_t byte_ceiling,
                                                     std::int32_t pages_per_chunk);

// ---------------------------------------------------------------- free lane day ledger

std::int64_t textin_pages_today();
void add_textin_pages(std::int64_t count);
// Brings the ledger to `today` ("%Y-%m-%d") with `count` unless today was already stored.
void set_textin_day(std::string_view today, std::int64_t count);
// The day the ledger's count belongs to (empty before the first count).
std::string textin_ledger_day();

}  // namespace qm::ocr
