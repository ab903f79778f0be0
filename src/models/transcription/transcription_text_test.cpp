/*
 * Feeds small JSON bodies to the parser and compares the results, the refusal texts and the
 * rendered transcripts literally. Many format cases go through the parser as well, so a change in
 * parsing can also show up there. Clock times and warm-up addresses are checked with small tables
 * of cases.
 */
#include "models/transcription/transcription_text.h"

#include <gtest/gtest.h>

namespace qm::transcription {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. After a refusal the test is marked
// failed and goes on with an empty result.
TranscriptionResult parsed(std::string_view body) {
    auto r = parse_transcription_result(body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : TranscriptionResult{};
}

// Covers which key wins, the unit conversion and the forms a speaker may take.
TEST(TranscriptionParse, TextDurationAndSegmentKeys) {
    TranscriptionResult plain = parsed(R"({"text":"  你好  "})");
    EXPECT_EQ(plain.text, "你好");
    EXPECT_FALSE(plain.duration.has_value());
    EXPECT_TRUE(plain.segments.empty());

    EXPECT_DOUBLE_EQ(*parsed(R"({"text":"a","duration_ms":61500})").duration, 61.5);
    EXPECT_DOUBLE_EQ(*parsed(R"({"text":"a","duration":12,"duration_ms":5})").duration, 12.0);

    // "utterances" when "segments" is missing; blank segments dropped; text joined from segments.
    TranscriptionResult u = parsed(
        R"({"utterances":[{"text":"甲","start_ms":1500,"speaker_id":3},{"text":"  "},{"text":"乙","start":2.5,"speaker":"3"},)"
        R"({"text":"丙","speaker":1.5,"speaker_label":"x"},{"text":"丁","speaker":-2}]})");
    // Five elements go in and the blank one is dropped. This is an ASSERT because the lines below
    // index into the vector.
    ASSERT_EQ(u.segments.size(), 4u);
    EXPECT_EQ(u.text, "甲乙丙丁");
    EXPECT_DOUBLE_EQ(*u.segments[0].start, 1.5);
    // The integer 3 and the string "3" have to name the same speaker.
    EXPECT_EQ(u.segments[0].speaker, "3");
    EXPECT_EQ(u.segments[1].speaker, "3");
    // A float names no speaker, so the next key is tried.
    EXPECT_EQ(u.segments[2].speaker, "x");
    EXPECT_EQ(u.segments[3].speaker, "-2");
    // "segments" wins over "utterances" when it is an array.
    EXPECT_EQ(parsed(R"({"segments":[{"text":"A"}],"utterances":[{"text":"B"}]})").text, "A");
}

// The body has 250 characters in 450 bytes, so the limit of 200 falls among the three-byte
// characters. A cut by bytes would keep 16 of them and part of another, where 50 are expected.
TEST(TranscriptionParse, RefusalsQuoteTheFirst200Characters) {
    std::string long_body(150, 'x');
    for (int i = 0; i < 100; ++i) long_body += "字";
    auto bad = parse_transcription_result(long_body);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("转写响应不是 JSON: ")) << bad.error();
    std::string first_200(150, 'x');
    for (int i = 0; i < 50; ++i) first_200 += "字";
    EXPECT_TRUE(bad.error().ends_with("；前 200 字: " + first_200)) << bad.error();
    // These bodies parse as JSON but hold no text. They are shorter than the limit, so the message
    // quotes them whole.
    for (const char* body : {R"(["a"])", R"("text")", R"({"text":"   "})", R"({"segments":[{"text":" "}]})"}) {
        auto r = parse_transcription_result(body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error(), std::string("转写响应没有正文: ") + body);
    }
}

TEST(TranscriptionFormat, ClockTime) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Covers zero, a negative value clamped to zero, rounding up (61.5 to 62) and down (59.4 to
    // 59), and more than 99 hours.
    for (const Case& c : {Case{0, "00:00:00"}, Case{-5, "00:00:00"}, Case{61.5, "00:01:02"}, Case{59.4, "00:00:59"},
                          Case{3600 * 123 + 7, "123:00:07"}}) {
        EXPECT_EQ(format_clock_time(c.seconds), c.text) << c.seconds;
    }
}

TEST(TranscriptionFormat, SpeakersAreNumberedByFirstAppearance) {
    TranscriptionResult r = parsed(
        R"({"segments":[{"text":"开庭","start":0,"speaker":"B"},{"text":"好的","start":65,"speaker":"A"},)"
        R"({"text":"继续","start":70.2,"speaker":"B"},{"text":"旁白"}],"duration_ms":61500})");
    EXPECT_EQ(format_transcript_with_speakers(r, "庭审.m4a", "本机盒子", "whisper", "2026-03-01 10:00"),
              "# 录音转写稿\n"
              "- 原件：庭审.m4a\n"
              "- 时长：00:01:02\n"
              "- 转写：本机盒子 · whisper · 2026-03-01 10:00\n"
              "- 说话人：说话人1、说话人2（由模型自动区分，未核对姓名）\n"
              "\n## 正文\n\n"
              "[00:00:00] 说话人1：开庭\n\n[00:01:05] 说话人2：好的\n\n[00:01:10] 说话人1：继续\n\n旁白\n");
}

TEST(TranscriptionFormat, DurationFallsBackToTheLastStartOnlyWhenPositive) {
    TranscriptionResult zero = parsed(R"({"segments":[{"text":"一","start":0}]})");
    EXPECT_EQ(format_transcript_with_speakers(zero, "a.wav", "L", "M", "T").find("- 时长："), std::string::npos);
    // The last start, 3600 seconds, stands in for the missing duration.
    TranscriptionResult later = parsed(R"({"segments":[{"text":"一","start":0},{"text":"二","start":3600}]})");
    EXPECT_NE(format_transcript_with_speakers(later, "a.wav", "L", "M", "T").find("- 时长：01:00:00\n"),
              std::string::npos);
    // Without segments the trimmed text is the body, and the header has neither a duration nor a
    // speaker line.
    TranscriptionResult text_only = parsed(R"({"text":" 全文 "})");
    EXPECT_EQ(format_transcript_with_speakers(text_only, "a.wav", "L", "M", "T"),
              "# 录音转写稿\n- 原件：a.wav\n- 转写：L · M · T\n\n## 正文\n\n全文\n");
}

TEST(TranscriptionWarmup, TrailingSlashesAndOneV1AreDropped) {
    struct Case {
        const char* endpoint;
        bool box;
        const char* url;
    };
    // In turn: blanks around the address with the model box path, two trailing slashes, a doubled
    // /v1 that loses only one, and a path without /v1 that stays whole.
    for (const Case& c : {Case{" http://10.0.0.2:8000/v1/ ", true, "http://10.0.0.2:8000/asr/warmup"},
                          Case{"http://h/v1//", false, "http://h/warmup"}, Case{"http://h/v1/v1", false, "http://h/v1/warmup"},
                          Case{"http://h/api", false, "http://h/api/warmup"}}) {
        EXPECT_EQ(transcription_warmup_url(c.endpoint, c.box), c.url) << c.endpoint;
    }
}

}  // namespace
}  // namespace qm::transcription
