/*
 * Tests recording transcription from the choice of channel down to the bytes that reach an HTTP
 * server. The first three tests call the pure helpers for provider, endpoint, URL, time limit,
 * form fields and error text. The AsrTranscribe tests run transcribe_recording against a fake
 * server, then read back the requests it saw, so a refusal is shown by an empty list as well as by
 * its message. The settings come from channel(), and the keys sit in a shared FakeKeys object that
 * a test fills before the call that needs them.
 */
#include "ocr_engines/asr.h"

#include <gtest/gtest.h>

#include <future>

#include "base/diagnostic_log.h"
#include "fakes/fake_asr.h"
#include "ocr_engines/test_support.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeAsr;
using testing::context_of;
using testing::FakeKeys;
using testing::kSecretKey;
using testing::TempDir;

// Every provider but "cloud" writes the reradivi fields, so the "off" and "other" cases do carry
// an endpoint and it is the provider name alone that disables them. An empty model leaves the
// settings' own default in place.
settings::Settings channel(std::string provider, std::string endpoint, std::string model = {}) {
    settings::Settings s;
    s.transcription_provider = provider;
    if (provider == "cloud") {
        s.cloud_asr_endpoint = endpoint;
        if (!model.empty()) s.cloud_asr_model = model;
    } else {
        s.reradivi_asr_endpoint = endpoint;
        if (!model.empty()) s.reradivi_asr_model = model;
    }
    return s;
}

// A provider counts as in force only with a known name and an endpoint that is not blank;
// otherwise the answer is "off".
TEST(AsrChannel, ProviderInForceAndItsTarget) {
    EXPECT_EQ(effective_transcription_provider(channel("cloud", "")), "off");
    EXPECT_EQ(effective_transcription_provider(channel("cloud", "  ")), "off");
    EXPECT_EQ(effective_transcription_provider(channel("cloud", "https://asr.example")), "cloud");
    EXPECT_EQ(effective_transcription_provider(channel("reradivi", "http://192.168.1.9:8895")), "reradivi");
    EXPECT_EQ(effective_transcription_provider(channel("other", "http://192.168.1.9:8895")), "off");
    EXPECT_EQ(effective_transcription_provider(settings::Settings{}), "off");
    // Endpoint and model are expected without their outer spaces. No model is given here, so the
    // settings' default model must come through.
    auto t = transcription_endpoint_config(channel("reradivi", " http://192.168.1.9:8895 "));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->endpoint, "http://192.168.1.9:8895");
    EXPECT_EQ(t->model, "default");
    EXPECT_EQ(t->label, "家里推理盒子");
    t = transcription_endpoint_config(channel("cloud", "https://asr.example", " whisper "));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->model, "whisper");
    EXPECT_EQ(t->label, "云端服务");
    EXPECT_FALSE(transcription_endpoint_config(channel("off", "https://asr.example")));
}

// Plain http passes for private and Tailscale addresses only, while https passes for a public
// host. A missing scheme and a scheme other than http or https share the "invalid" wording,
// distinct from the one for public plain http.
TEST(AsrChannel, AllowedEndpoints) {
    const std::string plain = "转录地址是明文 http，但不是局域网 / Tailscale 地址。公网服务必须用 https。";
    const std::string invalid = "转录地址无效，请填写完整地址（http://192.168.x.x:8895 或 https://…）。";
    struct Case {
        const char* endpoint;
        bool allowed;
        const std::string* refusal;
    } cases[] = {
        {"http://192.168.1.9:8895", true, nullptr}, {"http://100.80.1.2:8895", true, nullptr},
        {"https://asr.example.com", true, nullptr}, {"http://asr.example.com", false, &plain},
        {"asr.example.com", false, &invalid},       {"ftp://192.168.1.9", false, &invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transcription_endpoint_allowed(c.endpoint), c.allowed) << c.endpoint;
        // Allowed endpoints have a null refusal, so the message is compared only for refused ones.
        if (c.refusal) {
            EXPECT_EQ(transcription_endpoint_error_message(c.endpoint), *c.refusal) << c.endpoint;
        }
    }
}

TEST(AsrRequest, AddressTimeLimitAndFields) {
    // An address that already ends in the full path is kept, one ending in /v1/ gets the rest
    // without a doubled slash, and a bare origin gets /v1 as well.
    EXPECT_EQ(transcription_request_url("http://h:1/v1/"), "http://h:1/v1/audio/transcriptions");
    EXPECT_EQ(transcription_request_url("http://h:1/x/audio/transcriptions"), "http://h:1/x/audio/transcriptions");
    EXPECT_EQ(transcription_request_url("http://h:1"), "http://h:1/v1/audio/transcriptions");
    const std::uint64_t mib = 1'048'576;
    // The four values fit 900 plus 60 per MiB, held between 1200 and 14400: 10 MiB gives 1500 and
    // 100 MiB gives 6900, while 3 MiB would give 1080 and is raised, and 300 MiB would give 18900
    // and is cut.
    EXPECT_EQ(transcription_request_timeout(3 * mib).count(), 1200);
    EXPECT_EQ(transcription_request_timeout(10 * mib).count(), 1500);
    EXPECT_EQ(transcription_request_timeout(100 * mib).count(), 6900);
    EXPECT_EQ(transcription_request_timeout(300 * mib).count(), 14400);
    // A blank prompt adds no field, which leaves four; a real one comes last as a fifth.
    const auto fields = transcription_form_fields("m1", std::string_view("  "));
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[3].first, "timestamp_granularities[]");
    EXPECT_EQ(transcription_form_fields("m1", std::string_view("张三,李四")).back(),
              (std::pair<std::string, std::string>{"prompt", "张三,李四"}));
    // The last argument selects the gateway's wording. It changes the 404 text only: a 500 still
    // shows the answer's body, cut from 400 to 300 characters.
    EXPECT_EQ(transcription_http_error_text(404, "no such model", true),
              "录音转写 HTTP 404: 统一网关不认这个转录型号：请把设置里的「型号」改成 moss-transcribe-diarize");
    EXPECT_EQ(transcription_http_error_text(404, "no such model", false), "录音转写 HTTP 404: no such model");
    EXPECT_EQ(transcription_http_error_text(500, std::string(400, 'x'), true),
              "录音转写 HTTP 500: " + std::string(300, 'x'));
}

// Each test gets its own server, directory and keys. dir has to stay declared before recording,
// whose initializer writes the file into it.
class AsrTranscribe : public ::testing::Test {
protected:
    FakeAsr asr;
    TempDir dir;
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
    std::filesystem::path recording = dir.write("庭审.m4a", "AUDIO-BYTES");

    RecordingTranscription request(std::optional<std::string> prompt = std::nullopt) {
        RecordingTranscription r;
        r.path = recording;
        r.display_name = "庭审录音";
        // Matches the 11 bytes of "AUDIO-BYTES". The size is passed separately from the file,
        // which lets a test claim a huge recording without writing one.
        r.recorded_size = 11;
        r.prompt = std::move(prompt);
        r.now_text = [] { return std::string("2026-12-19 10:00"); };
        return r;
    }
};

TEST_F(AsrTranscribe, HomeBoxRecordingBecomesATranscript) {
    auto out = transcribe_recording(context_of(channel("reradivi", asr.url("/v1"), "moss"), keys),
                                    request("张三, ,李四"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->find("说话人1：原告说明情况。"), std::string::npos) << *out;
    EXPECT_NE(out->find("家里推理盒子"), std::string::npos);
    EXPECT_NE(out->find("moss"), std::string::npos);
    const auto seen = asr.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/audio/transcriptions");
    EXPECT_EQ(seen[0].authorization, "");  // no profile matches: no key
    EXPECT_TRUE(seen[0].body.framed_by_length());
    const auto& f = seen[0].body.form;
    // The file part comes first, followed by the five text fields compared below, hence the i + 1.
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].name, "file");
    EXPECT_EQ(f[0].filename, "庭审.m4a");
    EXPECT_EQ(f[0].value, "AUDIO-BYTES");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"model", "moss"}, {"language", "zh"}, {"response_format", "verbose_json"},
        {"timestamp_granularities[]", "segment"}, {"prompt", "张三, ,李四"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(f[i + 1].name, want[i].first);
        EXPECT_EQ(f[i + 1].value, want[i].second);
    }
    bool logged = false;
    // The prompt travels unchanged, blank entry included, but the log counts only the two names
    // that are not blank.
    for (const auto& line : base::recent_log_lines()) logged |= line.find("[asr-http] hotwords=2") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(AsrTranscribe, CloudChannelSendsItsKeyAndNeedsOne) {
    auto ctx = context_of(channel("cloud", asr.url()), keys);
    auto none = transcribe_recording(ctx, request());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。");
    // The missing key is noticed before any request is made.
    EXPECT_TRUE(asr.seen().empty());
    keys->cloud_key = std::optional<std::string>(kSecretKey);
    auto out = transcribe_recording(context_of(channel("cloud", asr.url()), keys), request());
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(asr.seen().size(), 1u);
    EXPECT_EQ(asr.seen()[0].authorization, std::string("Bearer ") + kSecretKey);
    // The file and four text fields; the request was built without a prompt.
    EXPECT_EQ(asr.seen()[0].body.form.size(), 5u);  // no prompt field
}

// The key of the "default" profile is used when the custom LLM endpoint equals the transcription
// endpoint. The second call keeps the same key store and the same 404 answer but has no custom
// endpoint, so the changed wording comes from that match alone.
TEST_F(AsrTranscribe, HubUsesTheProfileKeyAndItsWording) {
    auto s = channel("reradivi", asr.url("/v1"));
    s.custom_llm_endpoint = asr.url("/v1");
    keys->profile_keys.emplace("default", std::string(kSecretKey));
    asr.set("/v1/audio/transcriptions", {404, "model missing"});
    auto out = transcribe_recording(context_of(s, keys), request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "录音转写 HTTP 404: 统一网关不认这个转录型号：请把设置里的「型号」改成 moss-transcribe-diarize");
    EXPECT_EQ(asr.seen().at(0).authorization, std::string("Bearer ") + kSecretKey);

    auto plain = transcribe_recording(context_of(channel("reradivi", asr.url("/v1")), keys), request());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "录音转写 HTTP 404: model missing");
}

TEST_F(AsrTranscribe, RefusalsBeforeAnythingIsSent) {
    auto r = request();
    // One byte over the limit is refused by recorded_size, although the file on disk is tiny. The
    // message still shows 500 MB because the extra byte is lost in rounding.
    r.recorded_size = kLargestRecording + 1;
    auto big = transcribe_recording(context_of(channel("reradivi", asr.url()), keys), r);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "录音 500 MB，超过 500 MB 上限，未上传。请先切分后再转录。");
    auto pub = transcribe_recording(context_of(channel("reradivi", "http://asr.example.com"), keys), request());
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error(), "转录地址是明文 http，但不是局域网 / Tailscale 地址。公网服务必须用 https。");
    auto off = transcribe_recording(context_of(settings::Settings{}, keys), request());
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。");
    // Checked after all three refusals and before the accepted call below, which does reach the
    // server.
    EXPECT_TRUE(asr.seen().empty());

    // The limit itself is accepted.
    r.recorded_size = kLargestRecording;
    EXPECT_TRUE(transcribe_recording(context_of(channel("reradivi", asr.url()), keys), r));
}

TEST_F(AsrTranscribe, DeadlineAndBadAnswers) {
    // The server holds its answer for 1500 ms while the request allows 200 ms. Returning in under
    // 1200 ms shows that the client gave up by itself instead of waiting for the answer.
    asr.set("/v1/audio/transcriptions", {200, "{}", 1500ms});
    auto r = request();
    r.request_timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto slow = transcribe_recording(context_of(channel("reradivi", asr.url()), keys), r);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("提交录音转写失败: ")) << slow.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

    // A 200 status does not count as success when the body cannot be parsed.
    asr.set("/v1/audio/transcriptions", {200, "not json"});
    auto bad = transcribe_recording(context_of(channel("reradivi", asr.url()), keys), request());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("转写响应不是 JSON")) << bad.error();
}

// Two calls start on separate threads and each answer takes 300 ms, so uploads running side by
// side would overlap. Either thread may go first, hence the sort by start time before checking
// that the second request began no earlier than the first one ended.
TEST_F(AsrTranscribe, OneRecordingUploadsAtATime) {
    asr.set("/v1/audio/transcriptions",
            {200, R"({"text":"好","segments":[]})", 300ms});
    auto ctx = context_of(channel("reradivi", asr.url()), keys);
    auto a = std::async(std::launch::async, [&] { return transcribe_recording(ctx, request()); });
    auto b = std::async(std::launch::async, [&] { return transcribe_recording(ctx, request()); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    auto seen = asr.seen();
    ASSERT_EQ(seen.size(), 2u);
    std::sort(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.started < y.started; });
    EXPECT_GE(seen[1].started, seen[0].finished);
}

}  // namespace
}  // namespace qm::ocr_engines
