/*
 * Exercises the engine checks in two layers: first the plain helpers that read a health body,
 * classify a failure text, build addresses and word a status, then the checks themselves over HTTP
 * against fake services. A network test builds a context from in-memory settings and the fixture's
 * keys, calls a check with short time limits, and inspects the result together with the requests
 * the fake recorded. Those requests show which path was asked and whether a key went along.
 * Several tests reconfigure the same fake or keys between calls, so their steps depend on their
 * order.
 */
#include "case/ocr_engines/engine_checks.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/time.h"
#include "fakes/fake_asr.h"
#include "fakes/fake_local_box.h"
#include "case/ocr_engines/engine_commands.h"
#include "case/ocr_engines/local_box.h"
#include "case/ocr_engines/test_support.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;
using core::Json;
using qm::testing::FakeAsr;
using qm::testing::FakeLocalBox;
using testing::context_of;
using testing::FakeKeys;
using testing::kSecretKey;

// Two seconds each for verify, status and warmup, in the member order of the struct, so that a
// hanging check ends soon instead of after 15, 5 or 10 seconds.
const EngineCheckTimeouts kShort{2s, 2s, 2s};

// Selects the home box as the transcription provider. Tests that need a hub also point
// custom_llm_endpoint at the same server.
settings::Settings home_box(std::string endpoint) {
    settings::Settings s;
    s.transcription_provider = "reradivi";
    s.reradivi_asr_endpoint = std::move(endpoint);
    return s;
}

// Matches a part of any recent line, including one left by an earlier step. A new case therefore
// needs a reason code that has not been logged yet, or the expectation proves nothing.
bool log_has(std::string_view text) {
    for (const auto& line : base::recent_log_lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The engine state is trimmed but compared with its case: " ready " is accepted while "Ready"
// becomes "unknown". A wrong type, broken JSON or a top-level array gives the same default and no
// error.
TEST(AsrHealth, ReadingRules) {
    EXPECT_EQ(parse_asr_engine_health(R"({"engine":"Ready"})").engine, "unknown");
    EXPECT_EQ(parse_asr_engine_health(R"({"engine":" ready "})").engine, "ready");
    EXPECT_EQ(parse_asr_engine_health(R"({"engine":5})").engine, "unknown");
    EXPECT_EQ(parse_asr_engine_health("not json").engine, "unknown");
    EXPECT_EQ(parse_asr_engine_health("[1]").engine, "unknown");
    // Fields are read one by one, so a bad value costs only itself. The depth 2.9 is cut to 2, the
    // text "yes" is no boolean, and a blank model counts as absent, yet the job beside them is
    // still read.
    auto h = parse_asr_engine_health(
        R"({"engine":"busy","queue_depth":2.9,"busy":"yes","model":"  ","job":{"chunks_done":3,"eta_sec":1.5,"stage":" asr "}})");
    EXPECT_EQ(h.queue_depth, 2);
    EXPECT_FALSE(h.busy);
    EXPECT_FALSE(h.model);
    ASSERT_TRUE(h.job);
    EXPECT_EQ(h.job->chunks_done, 3);
    EXPECT_EQ(h.job->eta_sec, 1.5);
    EXPECT_EQ(h.job->stage, "asr");
    // A job that is not an object is dropped, so callers never see a job whose fields are all
    // empty for that reason.
    EXPECT_FALSE(parse_asr_engine_health(R"({"job":[]})").job);
}

// The code is derived from the wording of the failure, so these texts are a contract: rewording a
// message can change its code. "Timed Out" shows that case is ignored there, and texts with the
// same "error sending request" start are told apart by what follows. Unmatched text falls back to
// request_failed.
TEST(AsrHealth, WarmupReasonCodes) {
    struct Case {
        const char* text;
        const char* code;
    } cases[] = {
        {"转录地址是明文 http，但不是局域网 / Tailscale 地址。公网服务必须用 https。", "plain_http_not_private"},
        {"转录地址无效，请填写完整地址", "invalid_endpoint"},
        {"HTTP 客户端创建失败: x", "client_build_failed"},
        {"预热转录引擎 HTTP 500: x", "http_error"},
        {"error sending request: operation Timed Out", "timeout"},
        {"error sending request: client error (Connect)", "connect_failed"},
        {"something else", "request_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(asr_warmup_reason_code(c.text), c.code) << c.text;
}

// The health route sits at the server root, so a trailing "/v1/" is removed first, and a hub puts
// "/asr" before it. The model list ends in exactly one "/v1/models" whether or not the address
// already had "/v1".
TEST(AsrHealth, Addresses) {
    EXPECT_EQ(transcription_health_url("http://h:1/v1/", false), "http://h:1/health");
    EXPECT_EQ(transcription_health_url("http://h:1", true), "http://h:1/asr/health");
    EXPECT_EQ(transcription_models_url("http://h:1/v1"), "http://h:1/v1/models");
    EXPECT_EQ(transcription_models_url("http://h:1/"), "http://h:1/v1/models");
}

// With the hub flag set, the message inside the JSON error is appended as the gateway's own words
// after the advice for a 401.
TEST(LocalBoxStatusText, GatewayWordsAndDetail) {
    EXPECT_EQ(local_box_status_error_text(401, R"({"error":{"message":"key revoked"}})", true),
              "家里 OCR HTTP 401: 本地 OCR 服务不认这把 Key（缺失或已失效）：请在「OCR 识别」里重新填写并验证；若留空用的是「设置 → AI → 自定义」里同地址那一条的 Key，请到那一条重新填写并验证（网关原话：key revoked）");
    // A status without advice of its own shows the raw body. An empty body leaves just the prefix
    // with its trailing space, and 300 letters come back as the first 200.
    EXPECT_EQ(local_box_status_error_text(418, "", false), "家里 OCR HTTP 418: ");
    EXPECT_EQ(local_box_status_error_text(500, std::string(300, 'x'), false), "家里 OCR HTTP 500: " + std::string(200, 'x'));
}

class EngineChecks : public ::testing::Test {
protected:
    // Built anew for each test. Changing it between two calls changes what the next check finds as
    // stored keys.
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
};

// A 404 from the health route does not fail the check; the model list is asked next and decides.
// Once both fail, the error quotes the second answer, "HTTP 500: down", and not the 404.
TEST_F(EngineChecks, VerifyTranscriptionFallsBackToTheModelList) {
    FakeAsr asr;
    asr.set("/health", {404, "nope"});
    auto when = verify_transcription_endpoint(context_of({}, keys), "reradivi", asr.url("/v1"), kShort);
    ASSERT_TRUE(when) << when.error();
    EXPECT_TRUE(core::parse_rfc3339(*when)) << *when;
    // A time ending in "Z" would pass the parse above, so the written offset is checked
    // separately.
    EXPECT_TRUE(when->ends_with("+00:00")) << *when;

    asr.set("/v1/models", {500, "down"});
    auto failed = verify_transcription_endpoint(context_of({}, keys), "reradivi", asr.url("/v1"), kShort);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "转录服务未通过验证（HTTP 500: down）");
    EXPECT_EQ(verify_transcription_endpoint(context_of({}, keys), "cloud", "  ", kShort).error(), "请先填写转录服务地址");
}

// The model list helps only when the health route itself fails. Here it answers 200 with the state
// "error", which settles the check, and last_error becomes the reason in the parentheses.
TEST_F(EngineChecks, VerifyTranscriptionRefusesAServiceWhoseEngineReportsAnError) {
    FakeAsr asr;
    asr.set("/health", {200, R"({"service":"quillmark-ocr-box","engine":"error","last_error":"本机识别盒不提供录音转写"})"});
    auto r = verify_transcription_endpoint(context_of({}, keys), "reradivi", asr.url("/v1"), kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "转录服务未通过验证（本机识别盒不提供录音转写）");
    EXPECT_EQ(asr.seen().size(), 1u);  // the model list does not overrule it
}

// A missing cloud key is not an error of the lookup: both requests go out, with an empty
// Authorization header. The refusal then comes from the service's 401.
TEST_F(EngineChecks, VerifyCloudWithoutKeyStillAsksWithoutAuthorization) {
    FakeAsr asr;
    asr.set("/health", {503, ""});
    asr.set("/v1/models", {401, ""});
    auto r = verify_transcription_endpoint(context_of({}, keys), "cloud", asr.url(), kShort);
    ASSERT_FALSE(r);
    const auto seen = asr.seen();
    // Asserted rather than expected, because the indexing below needs both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/health");
    EXPECT_EQ(seen[1].path, "/v1/models");
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_EQ(seen[1].authorization, "");
}

TEST_F(EngineChecks, EngineStatusStates) {
    // Without a provider the engine counts as switched off, which is a normal state: the error
    // stays null.
    auto off = transcription_engine_status(context_of({}, keys), kShort);
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["provider"], "off");
    EXPECT_EQ((*off)["provider_label"], "");
    EXPECT_EQ((*off)["reachable"], false);
    EXPECT_EQ((*off)["engine"], "unknown");
    EXPECT_TRUE((*off)["error"].is_null());
    EXPECT_TRUE((*off)["job"].is_null());

    FakeAsr asr;
    auto ready = transcription_engine_status(context_of(home_box(asr.url()), keys), kShort);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["reachable"], true);
    EXPECT_EQ((*ready)["engine"], "ready");
    EXPECT_EQ((*ready)["model"], "fake-asr");
    EXPECT_EQ((*ready)["queue_depth"], 0);
    EXPECT_EQ((*ready)["provider_label"], "家里推理盒子");

    // Any HTTP answer proves that the server is reachable, but the body of a 503 is not used. The
    // engine stays "unknown" although the body says "ready".
    asr.set("/health", {503, R"({"engine":"ready"})"});
    auto down = transcription_engine_status(context_of(home_box(asr.url()), keys), kShort);
    EXPECT_EQ((*down)["reachable"], true);
    EXPECT_EQ((*down)["engine"], "unknown");
    EXPECT_TRUE((*down)["model"].is_null());

    // The inner fake only lends its port number. It is destroyed at the closing brace, so the next
    // request should find nobody listening.
    int port = 0;
    { FakeAsr gone; port = gone.port(); }
    auto refused = transcription_engine_status(context_of(home_box("http://127.0.0.1:" + std::to_string(port)), keys), kShort);
    EXPECT_EQ((*refused)["reachable"], false);
    EXPECT_TRUE((*refused)["error"].is_string());

    // The two addresses differ by "/v1" and still count as one server. The fake is running, and
    // its 503 gave reachable=true above, so false here comes from the missing profile key.
    auto s = home_box(asr.url());
    s.custom_llm_endpoint = asr.url("/v1");  // a hub: the profile's key is required
    auto no_key = transcription_engine_status(context_of(s, keys), kShort);
    EXPECT_EQ((*no_key)["reachable"], false);
    EXPECT_TRUE((*no_key)["error"].get<std::string>().starts_with("这个地址与「设置 → AI → 自定义」"));
}

TEST_F(EngineChecks, WarmupOutcomesAreLogged) {
    FakeAsr asr;
    // A 404 from the warm-up route counts as success and is logged as ok, while the 500 below is
    // an error.
    asr.set("/warmup", {404, ""});
    EXPECT_TRUE(warmup_transcription_engine(context_of(home_box(asr.url("/v1")), keys), kShort));
    EXPECT_TRUE(log_has("[asr-engine] warmup outcome=ok reason_code=ok"));
    EXPECT_EQ(asr.seen().at(0).method, "POST");

    asr.set("/warmup", {500, "boom"});
    auto failed = warmup_transcription_engine(context_of(home_box(asr.url()), keys), kShort);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "预热转录引擎 HTTP 500: boom");
    EXPECT_TRUE(log_has("[asr-engine] warmup outcome=error reason_code=http_error"));

    // The reason code shows that the address rule refused this public plain-HTTP host, not that a
    // connection failed.
    auto pub = warmup_transcription_engine(context_of(home_box("http://asr.example.com"), keys), kShort);
    ASSERT_FALSE(pub);
    EXPECT_TRUE(log_has("[asr-engine] warmup outcome=error reason_code=plain_http_not_private"));

    // The answer is held back for 1500 ms, which the two seconds of kShort would still allow. The
    // limit is therefore cut to 200 ms to force the timeout.
    asr.set("/warmup", {200, "{}", 1500ms});
    EngineCheckTimeouts quick = kShort;
    quick.warmup = 200ms;
    EXPECT_FALSE(warmup_transcription_engine(context_of(home_box(asr.url()), keys), quick));
    EXPECT_TRUE(log_has("[asr-engine] warmup outcome=error reason_code=timeout"));

    // Unlike the status query, a warm-up with no provider chosen is an error, and it is logged
    // too.
    auto none = warmup_transcription_engine(context_of({}, keys), kShort);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "请先在设置里选择转录通道");
    EXPECT_TRUE(log_has("[asr-engine] warmup outcome=error reason_code=not_configured"));
}

// Both calls aim at the same fake, so a request sent for the cloud provider would be recorded
// beside the one for the home box.
TEST_F(EngineChecks, BackgroundWarmupOnlyForTheHomeBox) {
    FakeAsr asr;
    settings::Settings cloud;
    cloud.transcription_provider = "cloud";
    cloud.cloud_asr_endpoint = asr.url();
    warm_up_asr_engine(context_of(cloud, keys), kShort);
    auto s = home_box(asr.url("/v1"));
    s.custom_llm_endpoint = asr.url("/v1");
    // The hub is called with the key of the profile "default"; the Authorization check below
    // proves that this key is the one sent.
    keys->profile_keys.emplace("default", std::string(kSecretKey));
    warm_up_asr_engine(context_of(s, keys), kShort);
    // The call returns before the request is made, so the test polls for it. The five-second
    // deadline keeps a missing request from hanging the run.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (asr.seen().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    const auto seen = asr.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/asr/warmup");
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kSecretKey);
}

TEST_F(EngineChecks, VerifyLocalBox) {
    FakeLocalBox box(kSecretKey);
    // No key is stored yet. The check still passes, and no Authorization reaches the model list.
    EXPECT_TRUE(verify_local_ocr_endpoint(context_of({}, keys), box.url(), kShort));
    EXPECT_EQ(box.health_hits(), 1);
    EXPECT_EQ(box.models_authorization(), "");

    keys->own_box_key = std::string(kSecretKey);
    EXPECT_TRUE(verify_local_ocr_endpoint(context_of({}, keys), box.url("/v1/ocr"), kShort));
    EXPECT_EQ(box.models_authorization(), std::string("Bearer ") + kSecretKey);

    // A key the box rejects fails the check even though its health is fine.
    keys->own_box_key = std::string("wrong-key");
    auto bad = verify_local_ocr_endpoint(context_of({}, keys), box.url(), kShort);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("家里 OCR HTTP 401: 本地 OCR 服务不认这把 Key")) << bad.error();

    // The wrong key is still stored, so getting the 503 text instead of the 401 text shows that
    // health is judged before the key.
    box.set_health_status(503);
    auto sick = verify_local_ocr_endpoint(context_of({}, keys), box.url(), kShort);
    ASSERT_FALSE(sick);
    EXPECT_TRUE(sick.error().starts_with("家里 OCR HTTP 503: 5090 暂时不能做 OCR")) << sick.error();

    int port = 0;
    { FakeLocalBox gone; port = gone.port(); }
    auto refused = verify_local_ocr_endpoint(context_of({}, keys), "http://127.0.0.1:" + std::to_string(port), kShort);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("连不上本地 OCR 服务，请检查地址和网络（")) << refused.error();
    EXPECT_EQ(verify_local_ocr_endpoint(context_of({}, keys), "http://ocr.example.com", kShort).error(),
              "本地 OCR 必须使用 HTTPS，或本机/局域网/Tailscale 上的 HTTP");
}

// Our own box's address is checked at the box the program started; the
// program on the address itself is asked nothing, and the lawyer's key for
// boxes elsewhere is not sent.
TEST_F(EngineChecks, VerifyOurBoxsAddressAtTheBoxTheProgramStarted) {
    FakeLocalBox other, own;
    keys->own_box_key = std::string(kSecretKey);
    const std::string ours = other.url();
    // Returning nullopt leaves an address alone, while a route replaces both address and key.
    // Whatever follows `ours` is carried over, so a path asked of `other` becomes the same path on
    // `own`. The lambda refers to locals and must be replaced before they go out of scope.
    set_local_box_upload_guard([&](std::string_view url, bool) -> std::expected<std::optional<LocalBoxRoute>, std::string> {
        if (!url.starts_with(ours)) return std::nullopt;
        return LocalBoxRoute{own.url(std::string(url.substr(ours.size()))), "own-secret"};
    });
    EXPECT_TRUE(verify_local_ocr_endpoint(context_of({}, keys), ours, kShort));
    EXPECT_EQ(other.health_hits(), 0);
    EXPECT_EQ(own.health_hits(), 1);
    EXPECT_EQ(other.models_authorization(), "");
    EXPECT_EQ(own.models_authorization(), "");
    // An error from the guard ends the check with its text unchanged, and the check does not fall
    // back to the address itself.
    set_local_box_upload_guard([](std::string_view, bool) -> std::expected<std::optional<LocalBoxRoute>, std::string> {
        return std::unexpected(std::string("本机识别盒启动失败"));
    });
    auto failed = verify_local_ocr_endpoint(context_of({}, keys), ours, kShort);
    // The guard outlives the test, so it is cleared before the first ASSERT, which would leave the
    // function early on failure.
    set_local_box_upload_guard({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "本机识别盒启动失败");
    EXPECT_EQ(other.health_hits(), 0);
}

TEST_F(EngineChecks, CommandsAreRegisteredAndAnswer) {
    commands::SyncCommandQueue queue("qm-engines-test");
    commands::CommandTable table(&queue);
    commands::ManagedState state;
    FakeLocalBox box;
    // The table keeps the context function for later calls, so the function holds its own shared
    // pointer instead of the fixture's `this`.
    auto keys_ = keys;
    register_ocr_engines_commands(table, [keys_] { return context_of({}, keys_); }, kShort);
    for (const char* name : {"verify_transcription_endpoint", "verify_local_ocr_endpoint", "transcription_engine_status",
                             "warmup_transcription_engine"}) {
        const auto* e = table.find(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->mode, commands::CommandMode::Async);
    }
    // Goes through the table by name with a JSON payload, which also pins the argument name
    // "endpoint".
    auto ok = commands::call_command(
        table, state,
        commands::CommandRequest{"verify_local_ocr_endpoint", commands::CommandPayload::json(Json{{"endpoint", box.url()}}), {}});
    EXPECT_TRUE(ok.ok());
    auto status = commands::call_command(
        table, state, commands::CommandRequest{"transcription_engine_status", commands::CommandPayload::json(Json::object()), {}});
    ASSERT_TRUE(status.ok());
}

}  // namespace
}  // namespace qm::ocr_engines
