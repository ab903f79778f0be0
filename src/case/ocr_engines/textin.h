// The TextIn free lane: one synchronous parse request per document or PDF
// chunk, throttled process-wide, and the page renderer that turns TextIn's
// layout elements into page-marked Markdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/cancel.h"

namespace qm::ocr_engines {

// The TextIn parse service (the setting `service_endpoints.textin_base_url` replaces it).
inline constexpr std::string_view kTextInBase = "https://api.textin.com";

struct ParseElement {
    std::string type;
    std::optional<std::string> sub_type;
    std::string text;
    std::optional<std::int32_t> page_number;
};

// ---------------------------------------------------------------- rendering

std::expected<std::string, std::string> render_textin_elements(const std::vector<ParseElement>& elements,
                                                               std::int32_t page_offset, bool accept_degraded);
std::string clean_formula_fragments(std::string_view text);
std::optional<std::string_view> non_cjk_script_name(char32_t c);
std::optional<std::string_view> first_non_cjk_script(std::string_view text);
bool has_textin_quality_note(std::string_view text);
std::string_view ocr_text_coverage_state(std::string_view text);

// ---------------------------------------------------------------- the client

struct TextInFailure {
    std::string message;
    bool quota_exhausted = false;
    bool operator==(const TextInFailure&) const = default;
};
struct TextInText {
    std::string text;
};
struct TextInLaneBusy {};
using TextInOutcome = std::variant<TextInText, TextInFailure, TextInLaneBusy>;

enum class TextInErrorClass { RateLimited, Other, QuotaExhausted };
TextInErrorClass classify_textin_error(std::int64_t code, std::string_view message);
bool textin_accepts_file(std::string_view file_name, std::uint64_t size);

// One run of consecutive pages of a PDF, as a file, and its first page in the document.
struct PdfChunk {
    std::filesystem::path path;
    std::int32_t first_page = 1;
};
// Cuts a PDF into chunks within a byte budget and a page count; the chunks'
// files stay until the returned set is dropped.
struct PdfChunkSet {
    std::vector<PdfChunk> chunks;
    std::shared_ptr<void> owner;
};
using PdfSplitter = std::function<std::expected<PdfChunkSet, std::string>(
    const std::filesystem::path& pdf, std::uint64_t byte_budget, std::int32_t max_pages)>;

struct TextInOptions {
    std::string base{kTextInBase};
    // How long one millisecond of the lane's pacing lasts, as a fraction:
    // spacing 600 ms, back-off 800 ms × 2^n, 1.2 s between chunks. Tests shorten it.
    double pace = 1.0;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
    std::function<std::optional<int>(const std::filesystem::path&)> page_count;  // null: the PDF module
    PdfSplitter split;  // null: large PDFs cannot be cut and fail
    core::CancelToken cancel = core::CancelToken::never();
};

TextInOutcome textin_free_parse_file(const std::filesystem::path& path, bool wait_for_lane, bool accept_degraded,
                                     const TextInOptions& options = {});
std::expected<std::string, TextInFailure> textin_parse_request(const std::filesystem::path& path,
                                                               std::int32_t page_offset, bool accept_degraded,
                                                               const TextInOptions& options = {});

}  // namespace qm::ocr_engines
