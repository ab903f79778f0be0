/*
 * Checks the speech-to-text client, from its small helpers up to whole transcriptions against a
 * fake HTTP service. The plain tests cover the choice of channel, the allowed addresses, the parts
 * of a request and the key lease under a manual clock. The AsrTranscribe fixture gives its tests a
 * fake service, a temporary folder, a key store and a short recording. Such a test describes the
 * channel through settings, may script the service's answer, runs transcribe_recording and
 * compares the outcome with the requests the service saw.
 */
#include "case/ocr_engines/asr.h"

#include <gtest/gtest.h>

#include <future>

#include "foundation/base/diagnostic_log.h"
#include "fakes/fake_asr.h"
#include "case/ocr_engines/test_support.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeAsr;
using testing::context_of;
using testing::FakeKeys;
using testing::kSecretKey;
using testing::TempDir;

// Any provider but "cloud" has its endpoint stored in the reradivi fields. So "other" and "off"
// are tested with an endpoint present, and it is the provider's name alone that turns them off. An
// empty model leaves the setting unset, which leads to "default".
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

TEST(AsrChannel, ProviderInForceAndItsTarget) {
    EXPECT_EQ(effective_transcription_provider(channel("cloud", "")), "off");
    // Two spaces trim to nothing, so a blank endpoint counts the same as an empty one.
    EXPECT_EQ(effective_transcription_provider(channel("cloud", "  ")), "off");
    EXPECT_EQ(effective_transcription_provider(channel("cloud", "https://asr.example")), "cloud");
    EXPECT_EQ(effective_transcription_provider(channel("reradivi", "http://192.168.1.9:8895")), "reradivi");
    EXPECT_EQ(effective_transcription_provider(channel("other", "http://192.168.1.9:8895")), "off");
    EXPECT_EQ(effective_transcription_provider(settings::Settings{}), "off");
    // The spaces around the address are there to show that the target carries the trimmed
    // endpoint.
    auto t = transcription_endpoint_config(channel("reradivi", " http://192.168.1.9:8895 "));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->endpoint, "http://192.168.1.9:8895");
    EXPECT_EQ(t->model, "default");
    EXPECT_EQ(t->label, "家里推理盒子");
    t = transcription_endpoint_config(channel("cloud", "https://asr.example", " whisper "));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->model, "whisper");
    EXPECT_EQ(t->label, "云端服务");
    // A filled-in endpoint does not switch on a channel whose provider is "off".
    EXPECT_FALSE(transcription_endpoint_config(channel("off", "https://asr.example")));
}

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
        if (c.refusal) {
            EXPECT_EQ(transcription_endpoint_error_message(c.endpoint), *c.refusal) << c.endpoint;
        }
    }
}

TEST(AsrRequest, AddressTimeLimitAndFields) {
    // The three addresses take the three branches: one ending in "/v1" after its slash is dropped,
    // one that is already complete and stays unchanged, and a bare host that gets the whole path.
    EXPECT_EQ(transcription_request_url("http://h:1/v1/"), "http://h:1/v1/audio/transcriptions");
    EXPECT_EQ(transcription_request_url("http://h:1/x/audio/transcriptions"), "http://h:1/x/audio/transcriptions");
    EXPECT_EQ(transcription_request_url("http://h:1"), "http://h:1/v1/audio/transcriptions");
    const std::uint64_t mib = 1'048'576;
    // 3 × 60 = 180 s is below the floor, so 300 + 900 = 1,200.
    EXPECT_EQ(transcription_request_timeout(3 * mib).count(), 1200);
    // 10 × 60 = 600 s lies inside the bounds, so 600 + 900 = 1,500.
    EXPECT_EQ(transcription_request_timeout(10 * mib).count(), 1500);
    EXPECT_EQ(transcription_request_timeout(100 * mib).count(), 6900);
    // 300 × 60 = 18,000 s is cut to 13,500, and 900 more make 14,400.
    EXPECT_EQ(transcription_request_timeout(300 * mib).count(), 14400);
    // A prompt of spaces adds no field, which leaves the four fixed ones with the timestamp field
    // last.
    const auto fields = transcription_form_fields("m1", std::string_view("  "));
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[3].first, "timestamp_granularities[]");
    EXPECT_EQ(transcription_form_fields("m1", std::string_view("张三,李四")).back(),
              (std::pair<std::string, std::string>{"prompt", "张三,李四"}));
    EXPECT_EQ(transcription_http_error_text(404, "no such model", true),
              "录音转写 HTTP 404: 统一网关不认这个转录型号：请把设置里的「型号」改成 moss-transcribe-diarize");
    // The same status and body without a hub: the service's words are quoted instead of the advice
    // about the model setting.
    EXPECT_EQ(transcription_http_error_text(404, "no such model", false), "录音转写 HTTP 404: no such model");
    // 500 has no hub text of its own, so even a hub falls back to the body, here cut from 400
    // characters to 300.
    EXPECT_EQ(transcription_http_error_text(500, std::string(400, 'x'), true),
              "录音转写 HTTP 500: " + std::string(300, 'x'));
}

// Members are initialised in the order of their declaration, so dir has to stand before recording,
// whose initialiser writes the file into it. The keys are held by a shared pointer, so a test can
// fill them in through the fixture while a context uses the same store.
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
        // Matches the 11 bytes of "AUDIO-BYTES". The client judges by this number and not by the
        // file, so tests can claim any size without writing a large recording.
        r.recorded_size = 11;
        r.prompt = std::move(prompt);
        // A fixed time stamp keeps the transcript independent of the real clock.
        r.now_text = [] { return std::string("2026-12-19 10:00"); };
        return r;
    }
};

TEST_F(AsrTranscribe, HomeBoxRecordingBecomesATranscript) {
    // The endpoint already ends in "/v1", so the request must arrive at "/v1/audio/transcriptions"
    // without a doubled segment.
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
    // The file, the four fixed fields and the prompt make six.
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].name, "file");
    EXPECT_EQ(f[0].filename, "庭审.m4a");
    EXPECT_EQ(f[0].value, "AUDIO-BYTES");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"model", "moss"}, {"language", "zh"}, {"response_format", "verbose_json"},
        {"timestamp_granularities[]", "segment"}, {"prompt", "张三, ,李四"}};
    // The offset of one skips the file, which comes first in the form. The prompt is expected
    // exactly as given, its blank piece included.
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(f[i + 1].name, want[i].first);
        EXPECT_EQ(f[i + 1].value, want[i].second);
    }
    // The log may hold other lines, so the wanted one is searched for. The count is 2 because the
    // blank piece between the commas is left out, although it is sent.
    bool logged = false;
    for (const auto& line : base::recent_log_lines()) logged |= line.find("[asr-http] hotwords=2") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(AsrTranscribe, CloudChannelSendsItsKeyAndNeedsOne) {
    auto ctx = context_of(channel("cloud", asr.url()), keys);
    // No cloud key has been set yet, so the call must fail as an unavailable channel before any
    // request goes out.
    auto none = transcribe_recording(ctx, request());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "ocr_provider_unavailable: 还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。");
    EXPECT_TRUE(asr.seen().empty());
    keys->cloud_key = std::optional<std::string>(kSecretKey);
    auto out = transcribe_recording(context_of(channel("cloud", asr.url()), keys), request());
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(asr.seen().size(), 1u);
    EXPECT_EQ(asr.seen()[0].authorization, std::string("Bearer ") + kSecretKey);
    // The file and the four fixed fields; without hot words there is no sixth part.
    EXPECT_EQ(asr.seen()[0].body.form.size(), 5u);  // no prompt field
}

TEST_F(AsrTranscribe, HubUsesTheProfileKeyAndItsWording) {
    auto s = channel("reradivi", asr.url("/v1"));
    // Giving a custom model profile the same address as the speech endpoint is what makes the
    // client treat it as a hub: it borrows that profile's key and uses the hub's error texts.
    s.custom_llm_endpoint = asr.url("/v1");
    keys->profile_keys.emplace("default", std::string(kSecretKey));
    asr.set("/v1/audio/transcriptions", {404, "model missing"});
    auto out = transcribe_recording(context_of(s, keys), request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "ocr_provider_error: 录音转写 HTTP 404: 统一网关不认这个转录型号：请把设置里的「型号」改成 "
              "moss-transcribe-diarize");
    EXPECT_EQ(asr.seen().at(0).authorization, std::string("Bearer ") + kSecretKey);

    // The service still answers 404, but no profile has this address now, so its body is quoted.
    // This shows the wording depends on the settings and not on the answer.
    auto plain = transcribe_recording(context_of(channel("reradivi", asr.url("/v1")), keys), request());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "ocr_provider_error: 录音转写 HTTP 404: model missing");
}

TEST_F(AsrTranscribe, RefusalsBeforeAnythingIsSentCarryTheirCodes) {
    const std::string no_channel =
        "ocr_provider_unavailable: 还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。";
    const std::string hub_without_key =
        "这个地址与「设置 → AI → 自定义」里某一条是同一个统一网关（hub），需要 API Key，但那一条还没有可用的 "
        "Key：请到那一条填写并点「验证」后重试";
    const std::string home = asr.url();
    // Each row fails at one step, and a row with two faults fixes which is told first. In the row
    // one byte over the cap, 524,288,001 / 1,048,576 rounds down to 500, so the message names the
    // same number as the limit.
    struct Case {
        const char* name;
        settings::Settings channel;
        KeyLookup cloud_key;
        std::int64_t size;
        const char* file;  // the recording's name in the folder, "" for the fixture's
        std::string failure;
    } cases[] = {
        {"no channel", settings::Settings{}, std::nullopt, 11, "", no_channel},
        {"a cloud channel without a usable key", channel("cloud", home), std::nullopt, 11, "", no_channel},
        {"a cloud key that cannot be read", channel("cloud", home), std::unexpected(std::string("凭据库不可读")), 11,
         "", "ocr_provider_unavailable: 凭据库不可读"},
        // The key comes first: a missing one is told before a bad size.
        {"no key and a negative size", channel("cloud", home), std::nullopt, -1, "", no_channel},
        {"a negative size", channel("reradivi", home), std::nullopt, -1, "", "材料大小无效"},
        {"plain http to a public host", channel("reradivi", "http://asr.example.com"), std::nullopt, 11, "",
         "ocr_provider_error: 转录地址是明文 http，但不是局域网 / Tailscale 地址。公网服务必须用 https。"},
        {"not an address", channel("reradivi", "asr.example.com"), std::nullopt, 11, "",
         "ocr_provider_error: 转录地址无效，请填写完整地址（http://192.168.x.x:8895 或 https://…）。"},
        {"one byte over the cap", channel("reradivi", home), std::nullopt, std::int64_t(kLargestRecording) + 1, "",
         "ocr_provider_error: 录音 500 MB，超过 500 MB 上限，未上传。请先切分后再转录。"},
        {"a recording that is gone", channel("reradivi", home), std::nullopt, 11, "不在了.m4a",
         "ocr_provider_error: 打开待上传文件失败: "},
    };
    for (const auto& c : cases) {
        keys->cloud_key = c.cloud_key;
        auto r = request();
        r.recorded_size = c.size;
        if (*c.file) r.path = dir.path() / c.file;
        auto out = transcribe_recording(context_of(c.channel, keys), r);
        ASSERT_FALSE(out) << c.name;
        // Only the beginning is compared, because the text for a recording that cannot be opened
        // goes on after its fixed part.
        EXPECT_TRUE(out.error().starts_with(c.failure)) << c.name << ": " << out.error();
    }
    // A hub whose profile has no key keeps its own wording, without a code.
    auto hub = channel("reradivi", asr.url("/v1"));
    // The profile matches the address but has no key stored. The call must stop there and not go
    // on without one, as it would for an address without a profile.
    hub.custom_llm_endpoint = asr.url("/v1");
    auto refused = transcribe_recording(context_of(hub, keys), request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), hub_without_key);
    // Covers the table and the hub case together, and has to stand before the accepted recording
    // below, which does reach the service.
    EXPECT_TRUE(asr.seen().empty());

    // The cap itself is accepted (the size measured is the recorded one: the
    // fixture's file has 11 bytes).
    auto r = request();
    // The check refuses only sizes above the cap, so exactly 524,288,000 goes through.
    r.recorded_size = std::int64_t(kLargestRecording);
    EXPECT_TRUE(transcribe_recording(context_of(channel("reradivi", home), keys), r));
}

TEST(AsrKeyLease, TheKeyLeavesItsLeaseOnceAsUtf8Text) {
    // Time moves only when the test advances it, so expiry is tested without waiting.
    core::ManualClock clock;
    credentials::SecretLeaseBinding binding;
    binding.provider_or_connector_id = "asr.cloud";
    binding.handle = "0f8fad5b-d9cb-469f-a165-70867728950e";
    binding.revision = 1;
    binding.consumer = credentials::LeaseConsumer::recognition_engine;
    // Each call issues a new lease from the same binding, since a lease can be used just once.
    auto issue = [&](std::string_view secret) {
        return credentials::issue_secret_lease(
            binding,
            credentials::SecretBytes(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size())),
            credentials::kDefaultLeaseLifetime, clock);
    };
    // What happens to the lease before the call under test.
    enum class Then { Nothing, ConsumeFirst, WaitThirtySeconds };
    struct Case {
        const char* name;
        std::string secret;
        Then then;
        std::expected<std::string, std::string> answer;
    } cases[] = {
        {"a UTF-8 key", "sk-云端-123", Then::Nothing, std::string("sk-云端-123")},
        {"bytes that are not UTF-8", std::string("sk-\xff\xfe", 5), Then::Nothing,
         std::unexpected(std::string("转录凭据不是有效 UTF-8"))},
        {"a lease already consumed", "sk-1", Then::ConsumeFirst, std::unexpected(std::string("SecretLease 已消费"))},
        {"a lease past its 30 seconds", "sk-1", Then::WaitThirtySeconds,
         std::unexpected(std::string("SecretLease 已过期"))},
    };
    for (const auto& c : cases) {
        auto issued = issue(c.secret);
        // The first result is dropped on purpose: it only uses up the lease, so that the checked
        // call below finds it consumed.
        if (c.then == Then::ConsumeFirst) (void)consume_transcription_key_lease(issued.lease, issued.binding, clock);
        // Advancing by exactly the lifetime shows that the limit itself already counts as expired.
        if (c.then == Then::WaitThirtySeconds) clock.advance(std::chrono::seconds(30));
        EXPECT_EQ(consume_transcription_key_lease(issued.lease, issued.binding, clock), c.answer) << c.name;
        // Holds for the refused rows as well: a secret that is not UTF-8 or a lease that has
        // expired also ends consumed and wiped, so a second try cannot get at the key.
        EXPECT_TRUE(issued.lease.consumed()) << c.name;
        EXPECT_TRUE(issued.lease.secret_wiped()) << c.name;
    }
    // A binding that is not the lease's is refused and leaves the lease to its holder.
    auto issued = issue("sk-1");
    auto other = issued.binding;
    // One differing field is enough for a refusal. Unlike expiry, it must not use up the lease, or
    // a wrong caller could spoil it for its rightful holder.
    other.provider_or_connector_id = "ocr.local";
    EXPECT_FALSE(consume_transcription_key_lease(issued.lease, other, clock));
    EXPECT_FALSE(issued.lease.consumed());
}

TEST_F(AsrTranscribe, DeadlineAndBadAnswers) {
    asr.set("/v1/audio/transcriptions", {200, "{}", 1500ms});
    auto r = request();
    // Without this the limit for 11 bytes would be 1,200 s and the delayed answer would arrive in
    // time.
    r.request_timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto slow = transcribe_recording(context_of(channel("reradivi", asr.url()), keys), r);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("ocr_provider_error: 提交录音转写失败: ")) << slow.error();
    // The bound lies well above the 200 ms limit and below the 1,500 ms delay, so passing it
    // proves that the call gave up instead of waiting for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

    // Status 200 gets past the HTTP check, so the failure has to come from parsing the body.
    asr.set("/v1/audio/transcriptions", {200, "not json"});
    auto bad = transcribe_recording(context_of(channel("reradivi", asr.url()), keys), request());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("ocr_provider_error: 转写响应不是 JSON")) << bad.error();
}

TEST_F(AsrTranscribe, OneRecordingUploadsAtATime) {
    // The delay keeps the first request open long enough that a second one, if not held back by
    // the lane, would overlap it.
    asr.set("/v1/audio/transcriptions",
            {200, R"({"text":"好","segments":[]})", 300ms});
    auto ctx = context_of(channel("reradivi", asr.url()), keys);
    // Both threads share one context and only read the fixture; each builds its own request.
    auto a = std::async(std::launch::async, [&] { return transcribe_recording(ctx, request()); });
    auto b = std::async(std::launch::async, [&] { return transcribe_recording(ctx, request()); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    auto seen = asr.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Either thread may take the permit first, so the requests are put in order of their start
    // before comparing.
    std::sort(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.started < y.started; });
    // The later request may start only once the earlier one is finished, which is the lane's
    // promise as seen from the service.
    EXPECT_GE(seen[1].started, seen[0].finished);
}

}  // namespace
}  // namespace qm::ocr_engines
