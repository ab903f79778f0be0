// The PaddleOCR job clients: PaddleOCR-VL (page Markdown) and PP-OCRv6
// (plain text lines with watermark and stamp lines filtered out). Both
// upload the file, poll the job and download its JSON Lines result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/cancel.h"
#include "documents/pdf/pdf.h"
#include "case/ocr_engines/cloud_common.h"

namespace qm::ocr_engines {

// The job API of the PaddleOCR service (the setting
// `service_endpoints.paddleocr_base_url` replaces it).
inline constexpr std::string_view kPaddleJobApiBase = "https://paddleocr.aistudio-app.com/api/v2";

// Rebuilds a PDF from its pages rendered at `dpi`; answers the rebuilt copy
// (removed with the handle) or the renderer's error text.
using PdfRasterizer =
    std::function<std::expected<pdf::RasterizedPdf, std::string>(const std::filesystem::path& pdf, int dpi)>;

struct PaddleJobOptions {
    std::string api_base{kPaddleJobApiBase};
    // How long one second of the protocol lasts (poll interval, back-off,
    // deadlines and elapsed times count in it); tests shorten it.
    std::chrono::milliseconds second{std::chrono::seconds(1)};
    std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds submit_timeout{std::chrono::seconds(180)};
    OcrEngineGate* gate = nullptr;  // null: the process-wide PaddleOCR gate
    PdfRasterizer rasterize = pdf::rasterize_pdf_pages;  // null: the split-page retry cannot rebuild the PDF
    core::CancelToken cancel = core::CancelToken::never();
};

std::expected<std::string, std::string> paddle_vl_recognize_file(std::optional<std::uint64_t> queue_wait_limit_secs,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view access_token,
                                                                  std::uint64_t deadline_secs,
                                                                  const OcrProgressSink& progress,
                                                                  std::int32_t first_page,
                                                                  const PaddleJobOptions& options = {});

std::expected<std::string, std::string> paddle_vl_markdown_from_jsonl(std::string_view jsonl, std::int32_t first_page);

std::expected<std::string, std::string> ppocrv6_recognize_file(const std::filesystem::path& path,
                                                                std::string_view access_token,
                                                                std::uint64_t deadline_secs,
                                                                const OcrProgressSink& progress,
                                                                const PaddleJobOptions& options = {});

struct RecognizedLines {
    std::vector<std::string> lines;
    std::size_t page_count = 0;
};
std::expected<RecognizedLines, std::string> ppocrv6_lines_from_jsonl(std::string_view jsonl);

struct WatermarkSplit {
    std::vector<std::string> kept;
    std::vector<std::string> removed;
};
WatermarkSplit split_watermark_lines(const std::vector<std::string>& lines, std::size_t page_count);

}  // namespace qm::ocr_engines
