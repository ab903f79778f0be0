/*
 * Turns an engine's JSON answer into a TranscriptionResult and renders that as a Markdown
 * transcript. Parsing tolerates several key spellings, drops unusable segments and refuses an
 * answer that leaves no text at all. Formatting numbers the speakers in a first pass, writes the
 * body in a second and puts the header lines in front. A separate function derives the warm-up
 * address from an endpoint. The functions share no state.
 */
#include "models/transcription/transcription_text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"

namespace qm::transcription {

namespace {

using core::Json;

// Counts Unicode characters, not bytes, so the quoted part never ends in the middle of a Chinese
// character.
std::string first_200(std::string_view body) { return std::string(core::prefix_scalars(body, 200)); }

// A missing key and a value of another type both give none, so the string "12" is not read as a
// number.
std::optional<double> number(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Seconds from a seconds key, else from a milliseconds key.
std::optional<double> seconds_field(const Json& object, const char* seconds_key, const char* millis_key) {
    // The seconds key wins when both are numbers: duration 12 with duration_ms 5 gives 12. With
    // duration_ms 61500 alone the result is 61.5.
    if (auto s = number(object, seconds_key)) return s;
    if (auto ms = number(object, millis_key)) return *ms / 1000.0;
    return std::nullopt;
}

// An integer names its speaker by its decimal text; a float names none.
std::optional<std::string> speaker_of(const Json& value) {
    // Tested first because is_number_integer also holds for unsigned values, and one above the
    // signed 64-bit maximum would not survive the conversion below.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_string()) {
        const std::string_view t = core::trim_unicode_whitespace(value.get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

// Gives none for an element that is not an object or whose text is missing, not a string or blank.
// The caller skips those, so one bad element does not fail the whole answer.
std::optional<TranscriptSegment> parse_transcript_segment(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto text = element.find("text");
    if (text == element.end() || !text->is_string()) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode_whitespace(text->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    TranscriptSegment segment;
    segment.text = std::string(trimmed);
    segment.start = seconds_field(element, "start", "start_ms");
    // The first key with a usable value wins. With speaker 1.5 and speaker_label "x" the float
    // names nobody, so the loop goes on and the speaker is "x".
    for (const char* key : {"speaker", "speaker_id", "speaker_label"}) {
        const auto it = element.find(key);
        if (it == element.end()) continue;
        if (auto s = speaker_of(*it)) {
            segment.speaker = std::move(s);
            break;
        }
    }
    return segment;
}

}  // namespace

std::expected<TranscriptionResult, std::string> parse_transcription_result(std::string_view body) {
    auto parsed = core::parse_json(body);
    if (!parsed) {
        return std::unexpected(fmt::format("转写响应不是 JSON: {}；前 200 字: {}", parsed.error().text(), first_200(body)));
    }
    const Json& value = *parsed;
    TranscriptionResult result;
    if (value.is_object()) {
        // The first key that holds an array is taken and the others are ignored, even if that
        // array is empty. A key with another type, such as null, is passed over.
        for (const char* key : {"segments", "utterances", "speakers"}) {
            const auto it = value.find(key);
            if (it == value.end() || !it->is_array()) continue;
            for (const Json& element : *it) {
                if (auto segment = parse_transcript_segment(element)) result.segments.push_back(std::move(*segment));
            }
            break;
        }
        const auto text = value.find("text");
        if (text != value.end() && text->is_string()) {
            result.text = std::string(core::trim_unicode_whitespace(text->get_ref<const std::string&>()));
        }
        result.duration = seconds_field(value, "duration", "duration_ms");
    }
    // Segments are joined without a separator: 甲 and 乙 become 甲乙.
    if (result.text.empty()) {
        for (const TranscriptSegment& s : result.segments) result.text += s.text;
    }
    // Valid JSON that is not an object also ends here, because nothing was filled in.
    if (core::trim_unicode_whitespace(result.text).empty() && result.segments.empty()) {
        return std::unexpected(fmt::format("转写响应没有正文: {}", first_200(body)));
    }
    return result;
}

std::string format_clock_time(double seconds) {
    // NaN is replaced before the comparison and the rounding, since it has no integer value to
    // convert to.
    const double clamped = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
    const double rounded = std::round(clamped);
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    // Converting a double outside the integer's range is undefined, so large values and infinity
    // are capped first. As a double the maximum rounds up to 2^64, which is why the test is >= and
    // not >.
    const std::uint64_t s =
        rounded >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rounded);
    // Hours are not wrapped at 24 and may take more than two digits: 442807 seconds gives
    // 123:00:07. 61.5 rounds to 62 and gives 00:01:02.
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string format_transcript_with_speakers(const TranscriptionResult& result, std::string_view file_name,
                                            std::string_view engine_label, std::string_view model,
                                            std::string_view transcribed_at) {
    // Speakers are numbered by first appearance, whatever the engine called them.
    std::map<std::string, std::size_t> numbers;
    for (const TranscriptSegment& s : result.segments) {
        // The size is read before the insertion, so the first speaker gets 1 and the next new one
        // 2.
        if (s.speaker && !numbers.contains(*s.speaker)) numbers.emplace(*s.speaker, numbers.size() + 1);
    }

    std::string body;
    if (!result.segments.empty()) {
        bool first = true;
        for (const TranscriptSegment& s : result.segments) {
            if (!first) body += "\n\n";
            first = false;
            if (s.start) body += "[" + format_clock_time(*s.start) + "] ";
            // The lookup cannot miss, because the pass above entered each speaker found in these
            // same segments.
            if (s.speaker) body += fmt::format("说话人{}：", numbers.at(*s.speaker));
            body += s.text;
        }
    } else {
        body = std::string(core::trim_unicode_whitespace(result.text));
    }

    std::optional<double> shown = result.duration;
    // Without a duration the start of the last segment serves as an estimate. It leaves out that
    // segment's own length, and a start of 0 says nothing, so the line is then omitted.
    if (!shown && !result.segments.empty() && result.segments.back().start && *result.segments.back().start > 0) {
        shown = result.segments.back().start;
    }

    std::string out = "# 录音转写稿\n";
    out += fmt::format("- 原件：{}\n", file_name);
    if (shown) out += fmt::format("- 时长：{}\n", format_clock_time(*shown));
    out += fmt::format("- 转写：{} · {} · {}\n", engine_label, model, transcribed_at);
    if (!numbers.empty()) {
        std::string labels;
        // Counts upwards instead of walking the map, which is sorted by the engine's names: with B
        // as 1 and A as 2, the map would list 2 before 1.
        for (std::size_t i = 1; i <= numbers.size(); ++i) {
            if (i > 1) labels += "、";
            labels += fmt::format("说话人{}", i);
        }
        out += fmt::format("- 说话人：{}（由模型自动区分，未核对姓名）\n", labels);
    }
    out += "\n## 正文\n\n";
    out += body;
    out += "\n";
    return out;
}

std::string transcription_warmup_url(std::string_view endpoint, bool on_custom_model_box) {
    // Whitespace goes first, since a trailing blank would hide the slashes from the loop.
    std::string_view base = core::trim_unicode_whitespace(endpoint);
    while (base.ends_with('/')) base.remove_suffix(1);
    // Must follow the slash loop: h/v1// becomes h/v1 and then h. Only one is removed, so h/v1/v1
    // keeps its first.
    if (base.ends_with("/v1")) base.remove_suffix(3);
    return std::string(base) + (on_custom_model_box ? "/asr/warmup" : "/warmup");
}

}  // namespace qm::transcription
