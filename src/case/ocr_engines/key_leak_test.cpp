// Every failure path of the keyed clients, with a distinctive key that the
// fakes even echo back in their error answers: the key must appear in no
// error text, no diagnostic log line and nothing written to standard error.
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "fakes/fake_asr.h"
#include "fakes/fake_local_box.h"
#include "fakes/fake_mineru.h"
#include "fakes/fake_paddle.h"
#include "case/ocr_engines/asr.h"
#include "case/ocr_engines/engine_checks.h"
#include "case/ocr_engines/local_box.h"
#include "case/ocr_engines/mineru.h"
#include "case/ocr_engines/paddle.h"
#include "case/ocr_engines/test_support.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;
using testing::context_of;
using testing::FakeKeys;
using testing::kSecretKey;
using testing::TempDir;

// The key sits inside a JSON error body, so a client that quotes any of this answer in its own
// message would carry the key along and fail the checks of the fixture.
const std::string kEcho = std::string(R"({"error":"invalid key )") + kSecretKey + R"("})";

// Each test makes calls fail and passes their results to collect. The search for the key then runs
// once, in TearDown, over all the texts gathered and everything captured meanwhile.
class KeyLeak : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir.write("材料.pdf", "%PDF-1.7 content");
    std::vector<std::string> errors;

    // Capturing has to begin before the test body makes its first call. GetCapturedStderr in
    // TearDown ends it, and the two must stay paired.
    void SetUp() override { ::testing::internal::CaptureStderr(); }
    void TearDown() override {
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(kSecretKey), std::string::npos) << "stderr carries the key";
        for (const auto& line : base::recent_log_lines())
            EXPECT_EQ(line.find(kSecretKey), std::string::npos) << "log line: " << line;
        // With no error collected the loop below would pass without having checked anything.
        EXPECT_FALSE(errors.empty());
        for (const auto& e : errors) EXPECT_EQ(e.find(kSecretKey), std::string::npos) << "error text: " << e;
    }
    // The ASSERT leaves this helper but not the calling test, so after an unexpected success the
    // remaining calls still run. It also has to come first, since a result that holds a value has
    // no error to read.
    template <class T>
    void collect(const std::expected<T, std::string>& r) {
        ASSERT_FALSE(r) << "expected a failure";
        errors.push_back(r.error());
    }
};

TEST_F(KeyLeak, PaddleFailures) {
    // Each inner list is the queue of submit answers for one run. The 429 list holds four, so up
    // to four submits in a row meet the echoed key, and the last list hides the key in the data of
    // a 200 answer.
    const std::vector<std::vector<qm::testing::FakePaddle::Answer>> submits = {
        {{500, kEcho}}, {{403, kEcho + " 12001 额度"}}, {{429, kEcho}, {429, kEcho}, {429, kEcho}, {429, kEcho}},
        {{200, R"({"data":{"x":")" + std::string(kSecretKey) + R"("}})"}},
    };
    for (const auto& script : submits) {
        // A new fake and a new gate for each script keep unused answers and gate state from
        // reaching the next run.
        qm::testing::FakePaddle paddle{kSecretKey};
        for (const auto& a : script) paddle.script_submit(a);
        OcrEngineGate gate{4, 4, {0ms, 1ms, 1ms}};
        PaddleJobOptions o;
        o.api_base = paddle.api_base();
        o.second = 2ms;
        o.gate = &gate;
        collect(paddle_vl_recognize_file(std::nullopt, file, kSecretKey, 900, std::nullopt, 1, o));
    }
    qm::testing::FakePaddle paddle{kSecretKey};
    // The submit is left unscripted here, so the failures come from polling: three 502 answers
    // with the echo, then a 200 answer that reports a failed job with the key as its message.
    for (int i = 0; i < 3; ++i) paddle.script_poll({502, kEcho});
    paddle.script_poll({200, R"({"data":{"state":"failed","errorMsg":")" + std::string(kSecretKey) + R"("}})"});
    PaddleJobOptions o;
    o.api_base = paddle.api_base();
    o.second = 2ms;
    OcrEngineGate gate{4, 4, {0ms, 1ms, 1ms}};
    o.gate = &gate;
    collect(ppocrv6_recognize_file(file, kSecretKey, 900, std::nullopt, o));
    // Loopback port 9, where no listener is expected, takes the fake out of play and checks the
    // text of a failed connection.
    o.api_base = "http://127.0.0.1:9/api/v2";
    collect(ppocrv6_recognize_file(file, kSecretKey, 900, std::nullopt, o));
}

TEST_F(KeyLeak, MineruFailures) {
    qm::testing::FakeMineru mineru{kSecretKey, std::string(kMineruResultHost)};
    ASSERT_TRUE(mineru.tls_ready());
    OcrEngineGate gate{4, 3, {0ms, 1ms, 1ms}};
    MineruOptions o;
    o.api_base = mineru.api_base();
    o.second = 2ms;
    o.gate = &gate;
    // The result host's name is sent to the fake's port on loopback, and the fake's own
    // certificate file lets the TLS connection to that name succeed.
    o.resolve.emplace_back(std::string(kMineruResultHost), mineru.cdn_port(), "127.0.0.1");
    o.ca_file = mineru.ca_file();
    o.page_count = [](const std::filesystem::path&) -> std::optional<int> { return 1; };
    mineru.script_upload_url({400, kEcho});
    collect(mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, o));
    // A failure inside a success status: the HTTP code is 200, but the body has code -1 and the
    // key as its message.
    mineru.script_upload_url({200, std::string(R"({"code":-1,"msg":")") + kSecretKey + R"("})"});
    collect(mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, o));
    mineru.script_poll({503, kEcho});
    mineru.script_poll({200, std::string(R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"failed","err_msg":")") + kSecretKey + R"("}]}})"});
    collect(mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, o));
    // Upload address and polling are unscripted in this run, so that it gets as far as the
    // download, where six 500 answers in a row are waiting.
    mineru.script_cdn_failures({500, 500, 500, 500, 500, 500});
    collect(mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, o));
    collect(mineru_extract_markdown(file, "wrong", "vlm", 900, std::nullopt, o));
}

TEST_F(KeyLeak, SpeechAndBoxFailures) {
    qm::testing::FakeAsr asr;
    auto keys = std::make_shared<FakeKeys>();
    keys->cloud_key = std::optional<std::string>(kSecretKey);
    settings::Settings cloud;
    cloud.transcription_provider = "cloud";
    cloud.cloud_asr_endpoint = asr.url();
    auto ctx = context_of(cloud, keys);
    RecordingTranscription r{file, "录音", 16, std::nullopt, 2s, [] { return std::string("t"); }};
    asr.set("/v1/audio/transcriptions", {401, kEcho});
    collect(transcribe_recording(ctx, r));
    asr.set("/v1/audio/transcriptions", {200, std::string("not json ") + kSecretKey});
    collect(transcribe_recording(ctx, r));
    // The answer comes after 3 s while the request may take 100 ms, so this error is a timeout and
    // not an answer.
    asr.set("/v1/audio/transcriptions", {200, "{}", 3s});
    r.request_timeout = 100ms;
    collect(transcribe_recording(ctx, r));

    const EngineCheckTimeouts quick{2s, 2s, 2s};
    asr.set("/health", {401, kEcho});
    asr.set("/v1/models", {403, kEcho});
    collect(verify_transcription_endpoint(ctx, "cloud", asr.url(), quick));
    asr.set("/warmup", {500, kEcho});
    collect(warmup_transcription_engine(ctx, quick));
    // The status call is expected to succeed although the service refuses, so collect cannot take
    // it. The key is looked for in the dumped value instead.
    auto status = transcription_engine_status(ctx, quick);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump().find(kSecretKey), std::string::npos);

    qm::testing::FakeLocalBox box("another-key");
    keys->own_box_key = std::string(kSecretKey);
    collect(verify_local_ocr_endpoint(context_of({}, keys), box.url(), quick));
    // This error is a record and not a string, so collect does not accept it and its message is
    // added by hand.
    auto up = post_file_to_local_ocr_box({file, "http://127.0.0.1:9/ocr", std::string(kSecretKey), {}, 2s, 2s});
    ASSERT_FALSE(up);
    errors.push_back(up.error().message);
}

}  // namespace
}  // namespace qm::ocr_engines
