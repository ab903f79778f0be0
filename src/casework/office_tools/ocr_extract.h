// The `ocr_extract` arm: one source file of a case turned into text through
// the OCR route of the settings, with a vision model reading the page
// pictures when OCR fails for a reason other than a password (or when asked
// to skip OCR), answered inline or written as a Markdown or text file: at a
// path inside the session folder, or in "OCR-output" beside the source file,
// where a later call for the same source reuses the earlier result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/agent_protocol/requests.h"
#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"
#include "case/ocr/route.h"

namespace qm::office_tools {

inline constexpr std::string_view kOcrOutputFolder = "OCR-output";
inline constexpr std::size_t kOcrPreviewChars = 2000;
inline constexpr std::size_t kOcrInlineChars = 50000;
inline constexpr int kOcrReuseCandidates = 50;

// What a vision model made of the source's page pictures.
struct OcrVisionResult {
    std::string model;
    std::string status;  // "completed", "uncertain_text", "page_cap", …
    std::uint64_t pages_attempted = 0, pages_transcribed = 0;
    std::string text;
};

struct OcrExtractServices {
    // The engines and the settings they are chosen by.
    ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
    // The vision transcription of a file's pages; null: no vision model.
    std::function<std::expected<OcrVisionResult, std::string>(const std::filesystem::path&)> vision;
    // Runs once a result file is whole, before it gets its name (a test's crash point).
    std::function<void()> before_link;
};

struct OcrResultRecord {
    std::string header;
    std::string text;
    std::optional<std::string> quality_doubt;  // "partial" or "review"
};

struct BesideOriginalTarget {
    std::filesystem::path output_folder;
    std::filesystem::path target_file;
    bool folder_exists = false;
};

std::string ocr_channel_label(const settings::Settings& settings);
// "{code}: {text}" with ocr_password_required, ocr_provider_unavailable,
// ocr_quota_exhausted or ocr_provider_error.
std::string ocr_failure_code(std::string_view failure);
std::string ocr_failure_message(std::string_view failure, std::string_view channel_label);
// "ready", "partial" or "review".
std::string grade_ocr_text(std::string_view text);
OcrResultRecord ocr_success_record(std::string_view text, std::string_view backend, std::string_view grade,
                                   std::string_view channel_label);
OcrResultRecord vision_transcription_record(const OcrVisionResult& vision, const std::optional<std::string>& ocr_failure);
std::string inline_ocr_result_text(const OcrResultRecord& record);

std::expected<BesideOriginalTarget, std::string> prepare_beside_original_target(const std::filesystem::path& source);
// The newest earlier result for this source among the target and its
// numbered variants, not older than the source.
std::optional<std::filesystem::path> find_existing_ocr_result(const std::filesystem::path& target_file,
                                                              const std::filesystem::path& source);

independent_pi::IndependentToolOutcome run_ocr_extract(const core::Json& args,
                                                       const independent_pi::IndependentToolContext& context,
                                                       const OcrExtractServices& services);

agent_protocol::PiToolDefinition ocr_extract_definition();

}  // namespace qm::office_tools
