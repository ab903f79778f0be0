// Engine-independent pieces of transcription: reading an engine's JSON
// answer, the Markdown transcript with numbered speakers, and the warm-up
// address of a transcription endpoint.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::transcription {

struct TranscriptSegment {
    std::optional<double> start;  // seconds from the beginning
    std::string text;             // trimmed, never empty
    std::optional<std::string> speaker;  // trimmed, never empty
    bool operator==(const TranscriptSegment&) const = default;
};

struct TranscriptionResult {
    std::string text;
    std::optional<double> duration;  // seconds
    std::vector<TranscriptSegment> segments;
    bool operator==(const TranscriptionResult&) const = default;
};

// Errors: "转写响应不是 JSON: …；前 200 字: …", "转写响应没有正文: …".
std::expected<TranscriptionResult, std::string> parse_transcription_result(std::string_view body);

// HH:MM:SS of max(seconds, 0) rounded to the nearest second.
std::string format_clock_time(double seconds);

// The stored transcript: header lines, then "## 正文" and the body.
std::string format_transcript_with_speakers(const TranscriptionResult& result, std::string_view file_name,
                                            std::string_view engine_label, std::string_view model,
                                            std::string_view transcribed_at);

// The endpoint without trailing "/" and one trailing "/v1", then
// "/asr/warmup" for the user's own model box, else "/warmup".
std::string transcription_warmup_url(std::string_view endpoint, bool on_custom_model_box);

}  // namespace qm::transcription
