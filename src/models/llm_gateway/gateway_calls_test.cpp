/*
 * Checks the gateway's two ways of calling a model and what they rest on: whole replies with
 * retries, streamed replies with a deadline for each phase, the lease of a stored credential, and
 * the text and events of a stream. Most tests queue answers at a fake HTTP service, call the
 * gateway, then compare the result with the requests the fake recorded and the back-offs collected
 * in waits. Credentials and activations live in the fixture's database, so they have to be stored
 * before the call that leases them. Request bodies, stream events and transfer errors are also
 * tested without a service.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "models/agent_protocol/credential_frames.h"
#include "foundation/core/json.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "models/llm_gateway/llm_gateway_internal.h"
#include "closed_port_test_support.h"

namespace qm::llm_gateway {
namespace {

using qm::testing::FakeAnswer;
using testing::GatewayTest;

// Any recent line may match, so a needle has to be specific enough to point to the call under
// test.
bool logged_with(std::string_view needle) {
    for (const auto& line : base::recent_log_lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

TEST_F(GatewayTest, CallSendsTheLeasedKeyAndParsesTheReply) {
    store_model_key("deepseek", "sk-live-1");
    // The two pieces only form valid JSON once joined; the reply has to hold them as one text.
    FakeAnswer a = FakeAnswer::say({"{\"ok\":", "true}"});
    a.model = "deepseek-flash";
    // DeepSeek reports cache hits under this name of its own. They must arrive in the common field
    // cached_tokens, here as 1.
    a.usage_object = {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"prompt_cache_hit_tokens", 1}};
    fake.script(a);
    ChatCompletionRequest r = request_for(deepseek_settings());
    r.json_mode = true;
    r.thinking = ThinkingIntent::Off;
    auto reply = complete_chat_via_gateway(r, no_sleep());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->content, "{\"ok\":true}");
    EXPECT_EQ(reply->usage.completion_tokens, 4u);
    EXPECT_EQ(reply->usage.cached_tokens, 1u);
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].authorization, "Bearer sk-live-1");
    EXPECT_EQ(sent[0].body["response_format"]["type"], "json_object");
    // For this provider the intent Off has to be written out as a disabled thinking object;
    // leaving the member away would leave the choice to the service.
    EXPECT_EQ(sent[0].body["thinking"]["type"], "disabled");
    // A whole reply asks for stream false explicitly, where the streaming calls further down send
    // true.
    EXPECT_EQ(sent[0].body["stream"], false);
}

// A session leases the key on its first request and keeps it for the rest;
// what it sends is what a single call sends.
TEST_F(GatewayTest, ASessionLeasesTheKeyOnceAndSendsWhatASingleCallSends) {
    store_model_key("deepseek", "sk-first");
    // One answer for each request below: two from the first session, one from the single call and
    // one from the second session.
    for (int i = 0; i < 4; ++i) fake.script(FakeAnswer::say({"好"}));
    ChatCompletionRequest r = request_for(deepseek_settings());
    r.json_mode = true;
    ChatSession session(r.profile);
    ASSERT_TRUE(session.complete(r, no_sleep()));
    store_model_key("deepseek", "sk-second");  // the stored key changes during the run
    ASSERT_TRUE(session.complete(r, no_sleep()));
    ASSERT_TRUE(complete_chat_via_gateway(r, no_sleep()));
    ChatSession next(r.profile);
    ASSERT_TRUE(next.complete(r, no_sleep()));
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 4u);
    // Requests 0 and 1 belong to the first session, 2 to the single call and 3 to the new session.
    // The last two lease after the change and so carry the new key, while the running session
    // stays with the key it began with.
    EXPECT_EQ(sent[0].authorization, "Bearer sk-first");
    EXPECT_EQ(sent[1].authorization, "Bearer sk-first");
    EXPECT_EQ(sent[2].authorization, "Bearer sk-second");
    EXPECT_EQ(sent[3].authorization, "Bearer sk-second");
    // Only the Authorization header may differ between the four requests; the road taken must not
    // show in the body.
    for (const auto& s : sent) EXPECT_EQ(s.body, sent[0].body);
}

// A refused lease is not remembered: the session that failed with Auth works as soon as a valid
// key is stored, without being built anew. The key it then holds belongs to its own profile and
// must not go out with a request for another.
TEST_F(GatewayTest, ASessionLendsNothingToAnotherProfileAndKeepsNoFailedLease) {
    store_model_key("deepseek", "sk-1", /*valid=*/false);
    // Two answers serve three calls, since the first call is refused before a request is made.
    fake.script(FakeAnswer::say({"好"}));
    fake.script(FakeAnswer::say({"好"}));
    ChatCompletionRequest r = request_for(deepseek_settings());
    ChatSession session(r.profile);
    auto refused = session.complete(r, no_sleep());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LlmErrorKind::Auth);
    EXPECT_TRUE(fake.requests().empty());

    store_model_key("deepseek", "sk-2");
    ASSERT_TRUE(session.complete(r, no_sleep()));
    settings::Settings local;
    local.llm_provider = "local";
    // Cuts the last three characters off the base URL, because ollama_endpoint names the root of
    // the server and not its /v1 path.
    local.ollama_endpoint = fake.base_url().substr(0, fake.base_url().size() - 3);
    // The session was made for the DeepSeek profile and already holds its key. This request names
    // the local one, so it must go out without any Authorization header.
    ASSERT_TRUE(session.complete(request_for(local), no_sleep()));
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].authorization, "Bearer sk-2");
    EXPECT_FALSE(sent[1].has_authorization);
}

TEST_F(GatewayTest, LocalEndpointGoesWithoutAuthorizationAndIsNotReady) {
    settings::Settings s;
    s.llm_provider = "local";
    s.ollama_endpoint = fake.base_url().substr(0, fake.base_url().size() - 3);
    ChatCompletionRequest r = request_for(s);
    EXPECT_FALSE(r.profile.credential);
    // NotReady says that there is no credential to lease, not that a call would fail: the same
    // profile gets its reply below.
    EXPECT_EQ(prepare_direct_llm_client(r.profile).value(), DirectClientReadiness::NotReady);
    auto reply = complete_chat_via_gateway(r, no_sleep());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_FALSE(fake.requests().at(0).has_authorization);
}

TEST_F(GatewayTest, TransientFailuresAreRetriedTwiceWithBackOff) {
    store_model_key("deepseek", "sk-1");
    // Three failures serve a single call: the first attempt and its two retries.
    for (int i = 0; i < 3; ++i) fake.script(FakeAnswer::error(503, "busy"));
    auto reply = complete_chat_via_gateway(request_for(deepseek_settings()), no_sleep());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, LlmErrorKind::ProviderUnavailable);
    EXPECT_EQ(reply.error().http_status, 503);
    EXPECT_EQ(fake.requests().size(), 3u);
    // The wait doubles from 500 ms to 1000 ms, and nothing is waited after the third attempt, as
    // no further one follows.
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], std::chrono::milliseconds(500));
    EXPECT_EQ(waits[1], std::chrono::milliseconds(1000));
    // The log counts requests from 1 and names the total of three, so the second and last wait is
    // reported as 2/3.
    EXPECT_TRUE(logged_with("[llm gateway] 瞬时失败，第 1/3 次请求后等待 500ms 重试"));
    EXPECT_TRUE(logged_with("[llm gateway] 瞬时失败，第 2/3 次请求后等待 1000ms 重试"));
}

// A model request is paid for once it reaches the service: only one that
// never got a connection is sent again.
TEST_F(GatewayTest, ARequestThatReachedTheServiceIsNeverSentAgain) {
    store_model_key("deepseek", "sk-1");
    // Lives for the whole test, since its port is used by the last case.
    qm::testing::ClosedPort closed;
    struct Case {
        const char* name;
        bool to_closed_port;
        LlmErrorKind kind;
        std::size_t requests_seen;  // by the fake
        std::size_t waits;          // back-offs before a further attempt
    };
    const std::vector<Case> cases = {
        {"the answer came after the time limit", false, LlmErrorKind::Timeout, 1, 0},
        {"nobody listens on the port", true, LlmErrorKind::Network, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps its requests over all cases, so only the difference counts for this one.
        const std::size_t before = fake.requests().size();
        // The back-offs pile up in the fixture too and are cleared for each case.
        waits.clear();
        ChatCompletionRequest r = request_for(deepseek_settings());
        // Shorter than the three seconds for which the fake holds its answer, so the call gives up
        // after the request has arrived.
        r.timeout_override = 1;
        if (c.to_closed_port) {
            // Only the address changes. The credential stays in the profile, so the lease still
            // succeeds and the connection is what fails.
            r.profile.endpoint = "http://127.0.0.1:" + std::to_string(closed.port()) + "/v1/chat/completions";
        } else {
            FakeAnswer late = FakeAnswer::say({"迟到"});
            late.delay_head = std::chrono::seconds(3);
            fake.script(late);
        }
        auto reply = complete_chat_via_gateway(r, no_sleep());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, c.kind);
        EXPECT_EQ(fake.requests().size() - before, c.requests_seen);
        // The closed port gets three attempts and therefore two waits; the late answer gets one
        // attempt and none.
        EXPECT_EQ(waits.size(), c.waits);
    }
}

TEST_F(GatewayTest, RetryAfterIsHonouredAndCapped) {
    store_model_key("deepseek", "sk-1");
    FakeAnswer slow = FakeAnswer::error(500, "x");
    // The service asks for 120 seconds, but the gateway waits 30 at most.
    slow.headers = {{"Retry-After", "120"}};
    FakeAnswer plus = FakeAnswer::error(429, "x");
    // The number is read even with a plus sign. It replaces the second back-off, which would
    // otherwise be 1000 ms.
    plus.headers = {{"Retry-After", "+2"}};
    fake.script(slow);
    fake.script(plus);
    // The third attempt succeeds, and the two failures before it leave no trace in the reply.
    fake.script(FakeAnswer::say({"好"}));
    auto reply = complete_chat_via_gateway(request_for(deepseek_settings()), no_sleep());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->content, "好");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], std::chrono::seconds(30));
    EXPECT_EQ(waits[1], std::chrono::seconds(2));
}

TEST_F(GatewayTest, FailuresThatAreNotRetried) {
    store_model_key("deepseek", "sk-1");
    struct Case {
        FakeAnswer answer;
        LlmErrorKind kind;
    };
    // A 429 is normally retried, as the Retry-After test shows, but one that speaks of the balance
    // is final, here found although the word is in capitals. The last two answers have status 200
    // and still fail: one is not JSON, the other is an object without choices.
    std::vector<Case> cases{
        {FakeAnswer::raw(429, R"({"error":{"message":"Insufficient BALANCE"}})"), LlmErrorKind::RateLimit},
        {FakeAnswer::raw(401, R"({"error":"bad key"})"), LlmErrorKind::Auth},
        {FakeAnswer::raw(400, "bad request"), LlmErrorKind::ProviderSchema},
        {FakeAnswer::raw(200, "not json"), LlmErrorKind::ResponseFormat},
        {FakeAnswer::raw(200, "{}"), LlmErrorKind::ResponseFormat},
    };
    for (auto& c : cases) {
        const std::size_t before = fake.requests().size();
        fake.script(c.answer);
        auto reply = complete_chat_via_gateway(request_for(deepseek_settings()), no_sleep());
        ASSERT_FALSE(reply);
        // The failure text dereferences raw_body, so a case added here has to carry one, as those
        // built with FakeAnswer::raw do.
        EXPECT_EQ(reply.error().kind, c.kind) << *c.answer.raw_body;
        EXPECT_EQ(fake.requests().size(), before + 1) << *c.answer.raw_body;
    }
    // waits is not cleared between the cases, so this one check covers them all.
    EXPECT_TRUE(waits.empty());
}

TEST_F(GatewayTest, EmptyEndpointAndUnreachableServer) {
    ChatCompletionRequest r;
    // An endpoint of blanks counts as not configured. The profile names no credential, so no key
    // has to be stored for either call.
    r.profile.endpoint = "  ";
    auto blank = complete_chat_via_gateway(r, no_sleep());
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, LlmErrorKind::ProviderSchema);
    EXPECT_EQ(blank.error().message, "LLM endpoint 未配置");

    // Nothing is expected to listen on port 1, so the connection is refused.
    r.profile.endpoint = "http://127.0.0.1:1/v1/chat/completions";
    auto down = complete_chat_via_gateway(r, no_sleep());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, LlmErrorKind::Network);
    // Both waits come from the refused connection; the blank endpoint is final at once and adds
    // none.
    EXPECT_EQ(waits.size(), 2u);
}

TEST_F(GatewayTest, ThinkingThatWasNotSwitchedOffIsLogged) {
    store_model_key("deepseek", "sk-1");
    FakeAnswer a = FakeAnswer::say({"结论"});
    // The service sends reasoning although the request switches it off. The call still succeeds,
    // and the mismatch is only logged.
    a.reasoning = {"想了很久"};
    a.model = "deepseek-flash";
    fake.script(a);
    ChatCompletionRequest r = request_for(deepseek_settings());
    r.thinking = ThinkingIntent::Off;
    ASSERT_TRUE(complete_chat_via_gateway(r, no_sleep()));
    // The usage names no reasoning tokens, hence the 0. The length is counted in characters: 想了很久
    // is 4, although it takes 12 bytes in UTF-8.
    EXPECT_TRUE(logged_with("[llm gateway] 已请求关闭思考模式但服务端仍在思考(DeepSeek/deepseek-flash):reasoning_tokens=0,"
                            "reasoning_content=4 字"));
}

// ---------------------------------------------------------------- credentials

TEST_F(GatewayTest, ReadinessOfTheModelCredential) {
    // The profile is resolved once, while the stored state moves on through four steps: nothing
    // stored, a key without activation, a failed activation, a verified one. Only the last is
    // Ready.
    const LlmProviderProfile profile = resolve_llm_provider_profile(deepseek_settings(), fake_bases());
    EXPECT_EQ(prepare_direct_llm_client(profile).value(), DirectClientReadiness::NotReady);  // nothing stored
    EXPECT_EQ(resolve_material_model_credential(profile).error(),
              "材料处理模型凭据缺失或尚未完成 Pi 真实验证。请前往「设置 → AI」填写并验证后重试。");
    // The key itself is valid here; what is missing is the activation, and the error names the
    // provider with its pi. prefix.
    auto c = store_model_key("deepseek", "sk-1", /*valid=*/true, /*activate=*/false);
    EXPECT_TRUE(resolve_ready_llm_credential(profile).error().starts_with("activation_required: pi.deepseek"));
    EXPECT_EQ(prepare_direct_llm_client(profile).value(), DirectClientReadiness::NotReady);
    activate("deepseek", c, "verification_failed");
    EXPECT_EQ(prepare_direct_llm_client(profile).value(), DirectClientReadiness::NotReady);
    // Activating the same credential again takes the place of the failed verification, without
    // storing the key anew.
    activate("deepseek", c);
    EXPECT_EQ(prepare_direct_llm_client(profile).value(), DirectClientReadiness::Ready);
    EXPECT_TRUE(resolve_material_model_credential(profile).has_value());
}

// What a direct call gets of the stored credential: a key (plain or in a
// bundle), or an agent-provider sign-in, which counts only until it expires.
TEST_F(GatewayTest, TheKindOfTheCredentialForADirectCall) {
    const LlmProviderProfile profile = resolve_llm_provider_profile(deepseek_settings(), fake_bases());
    EXPECT_EQ(direct_credential_kind(profile), DirectCredentialKind::none);  // nothing stored
    // Expiry times are in milliseconds since the epoch. The cases lie 3'600'000 ms, one hour,
    // before and after this moment, far more than the test takes to run.
    const std::uint64_t now_ms = static_cast<std::uint64_t>(core::unix_millis(core::system_clock_instance().now()));
    const auto bundle = credentials::CredentialKind::pi_credential_bundle;
    const struct {
        const char* name;
        std::string secret;
        credentials::CredentialKind kind;
        DirectCredentialKind expected;
    } cases[] = {
        {"an API key", "sk-1", credentials::CredentialKind::api_key, DirectCredentialKind::api_key},
        {"a bundle with a key", agent_protocol::encode_pi_credential(agent_protocol::PiCredentialApiKey{"sk-2", {}}),
         bundle, DirectCredentialKind::api_key},
        {"a bundle without a key", agent_protocol::encode_pi_credential(agent_protocol::PiCredentialApiKey{}), bundle,
         DirectCredentialKind::none},
        {"a sign-in", agent_protocol::encode_pi_credential(
                          agent_protocol::PiCredentialOAuth{"access-1", "refresh-1", now_ms + 3'600'000}),
         bundle, DirectCredentialKind::sign_in},
        {"an expired sign-in", agent_protocol::encode_pi_credential(
                                   agent_protocol::PiCredentialOAuth{"access-2", "refresh-2", now_ms - 3'600'000}),
         bundle, DirectCredentialKind::none},
    };
    for (const auto& c : cases) {
        // Each round stores a new secret for the same provider, valid and activated, so the cases
        // differ only in what the secret holds. The profile was resolved before anything was
        // stored and need not be resolved again.
        store_model_key("deepseek", c.secret, /*valid=*/true, /*activate=*/true, c.kind);
        EXPECT_EQ(direct_credential_kind(profile), c.expected) << c.name;
    }
}

// The user's own endpoint: an activation proves its key only for the
// endpoint it was verified at (the current fingerprint or the older one
// that still names the model); built-in providers are not compared so.
TEST_F(GatewayTest, ACustomActivationHoldsOnlyForTheEndpointItWasVerifiedAt) {
    settings::Settings s;
    s.cloud_llm_backend = "custom";
    s.pi_provider_id = "quillmark-custom";
    s.pi_model_id = "box-model";
    s.custom_llm_endpoint = fake.base_url();
    const LlmProviderProfile profile = resolve_llm_provider_profile(s, fake_bases());
    ASSERT_TRUE(profile.credential);
    // Computed from the settings as they stand. It has to equal the binding identity in the
    // profile, since that is what a stored proof is compared with.
    const std::string here = custom_llm_config_signature("quillmark-custom", s).value();
    EXPECT_EQ(profile.credential->binding_identity, here);
    // Stored without an activation, because each case below writes its own.
    const auto c = store_model_key("quillmark-custom", "sk-box", /*valid=*/true, /*activate=*/false);
    const credentials::CredentialBinding binding{c.handle, c.revision};
    // The older form of the fingerprint: a SHA-256 over the fields, joined by newlines and closed
    // by the handle and revision of the credential. Order and separators are part of the value, so
    // changing either here gives a hash that no longer matches.
    auto legacy = [&](const std::string& descriptor) {
        return core::sha256_hex("quillmark-capability-v2\npi\nquillmark-custom\nbox-model\n" + descriptor + "\n" +
                                binding.handle.text() + "\n" + std::to_string(binding.revision));
    };
    // The current form comes from the credentials library. It takes the endpoint as optional,
    // which allows the case of an activation that names none.
    auto fingerprint = [&](const std::optional<std::string>& descriptor) {
        return credentials::capability_config_fingerprint(credentials::CapabilityKind::pi, "quillmark-custom",
                                                          "box-model", descriptor, binding)
            .config_fingerprint;
    };
    // Names port 9 on the local host, an address other than the one in the settings, so a proof
    // made for it must not count here.
    const std::string elsewhere = "openai-completions:http://127.0.0.1:9/v1/chat/completions";
    const struct {
        const char* name;
        std::string fingerprint;
        bool ready;
    } cases[] = {
        {"verified here", fingerprint(here), true},
        {"older row verified here", legacy(here), true},
        {"verified elsewhere", fingerprint(elsewhere), false},
        {"older row verified elsewhere", legacy(elsewhere), false},
        {"verified without an endpoint", fingerprint(std::nullopt), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Starts from a complete, verified activation and replaces only its fingerprint, so
        // nothing else can decide whether the key is leased.
        auto a = credentials::testing::verified_activation(std::string(testing::kDataSpace),
                                                           credentials::CapabilityKind::pi, "quillmark-custom",
                                                           "box-model", std::nullopt, c, "pi-minimal-1");
        a.config_fingerprint = k.fingerprint;
        ASSERT_TRUE(credentials::save_capability_activation(database(), a));
        auto key = lease_llm_api_key(profile);
        if (k.ready) {
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(*key, "sk-box");
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), "activation_required: pi.quillmark-custom");
            // Nothing is rebound: the row waits for a new verification.
            EXPECT_EQ(activation_of("quillmark-custom")->config_fingerprint, k.fingerprint);
        }
    }
}

TEST_F(GatewayTest, AnUnverifiedKeyIsNotReadyAndALeaseFailureIsAuth) {
    store_model_key("deepseek", "sk-1", /*valid=*/false);
    ChatCompletionRequest r = request_for(deepseek_settings());
    // A key that is not valid gives credential_not_ready, where a valid key without an activation
    // gives activation_required.
    EXPECT_TRUE(resolve_ready_llm_credential(r.profile).error().starts_with("credential_not_ready:"));
    EXPECT_EQ(prepare_direct_llm_client(r.profile).value(), DirectClientReadiness::NotReady);
    auto reply = complete_chat_via_gateway(r, no_sleep());
    ASSERT_FALSE(reply);
    // A lease that fails is reported with the same kind as a 401 from the service, though no
    // request was sent.
    EXPECT_EQ(reply.error().kind, LlmErrorKind::Auth);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GatewayTest, AnUnopenableDatabaseIsAnErrorAndIsTriedAgain) {
    store_model_key("deepseek", "sk-1");
    int opens = 0;
    // Fails for the first two opens, then hands out the fixture's database. Three calls below and
    // three opens show that a failure is not remembered and that an open which succeeds ends the
    // trouble.
    set_default_gateway_access_opener([&]() -> std::expected<GatewayAccessContext, std::string> {
        if (++opens <= 2) return std::unexpected(std::string("v5_app_root_unavailable: 找不到数据目录"));
        return GatewayAccessContext{database(), std::string(testing::kDataSpace), nullptr};
    });
    const LlmProviderProfile profile = resolve_llm_provider_profile(deepseek_settings(), fake_bases());
    // This is an error rather than NotReady: a database that cannot be opened says nothing about
    // whether a key is there.
    EXPECT_EQ(prepare_direct_llm_client(profile).error(), "v5_app_root_unavailable: 找不到数据目录");
    EXPECT_EQ(resolve_material_model_credential(profile).error(),
              "材料处理模型凭据不可读：v5_app_root_unavailable: 找不到数据目录。请前往「设置 → AI」填写并验证后重试。");
    EXPECT_EQ(prepare_direct_llm_client(profile).value(), DirectClientReadiness::Ready);
    EXPECT_EQ(opens, 3);
}

TEST_F(GatewayTest, ARefreshedSignInRebindsTheActivationOnce) {
    // The first bundle is stored and activated, so the activation names its revision.
    auto first = store_model_key("zai", R"({"type":"oauth","access":"tok-1","refresh":"r","expires":1})", true, true,
                                 credentials::CredentialKind::pi_credential_bundle);
    // The runtime's sign-in stores the refreshed bundle as a new revision.
    credentials::BrokerSaveRequest again;
    again.owner_scope = credentials::CredentialOwnerScope::provider("pi.zai");
    again.provider_or_connector_id = "pi.zai";
    again.kind = credentials::CredentialKind::pi_credential_bundle;
    // Keeps the handle of the first bundle, so this becomes a new revision of the same credential
    // and not a second credential.
    again.handle = first.handle;
    again.secret = credentials::testing::secret_of(R"({"type":"oauth","access":"tok-2","refresh":"r","expires":2})");
    // The expected revision goes along: a compare-and-swap save takes effect only while that
    // revision is still the current one.
    auto second = broker->save_verified_credential_cas(std::move(again), first.revision);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    // From here on the activation names an older revision than the one stored, which is the state
    // that the lease has to mend.
    ASSERT_GT(second->revision, first.revision);

    LlmProviderProfile profile;
    // A profile with nothing but its credential source is enough for a lease, as no request is
    // made.
    profile.credential = custom_profile_credential_source("zai", "glm-4.6", std::nullopt, "default");
    // For a sign-in the leased key is the access token. The lease also moves the activation on to
    // the new revision, so the user does not have to verify again after a refresh.
    auto key = lease_llm_api_key(profile);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, "tok-2");
    EXPECT_EQ(activation_of("zai")->credential->revision, second->revision);
    EXPECT_TRUE(logged_with("[activation] pi oauth refresh rebind provider=zai from_rev=" + std::to_string(first.revision) +
                            " to_rev=" + std::to_string(second->revision)));
}

// ---------------------------------------------------------------- streaming

StreamCompletionRequest stream_request(const LlmProviderProfile& profile) {
    StreamCompletionRequest r;
    r.profile = profile;
    // Every stream made here is shaped as a DeepSeek request, also when the profile is built by
    // hand with the model m.
    r.request_profile = vendor_request_profile("deepseek", profile.endpoint, profile.model);
    r.messages = {chat_user_message("快答")};
    // Real time unless a test sets a clock; the tests about deadlines replace it.
    r.first_content_deadline = std::chrono::seconds(3);
    r.json_mode = true;
    r.thinking = ThinkingIntent::Off;
    return r;
}

TEST_F(GatewayTest, StreamAccumulatesContentAndUsage) {
    store_model_key("deepseek", "sk-1");
    FakeAnswer a = FakeAnswer::say({"第一", "第二"});
    a.reasoning = {"嗯"};
    fake.script(a);
    const auto profile = resolve_llm_provider_profile(deepseek_settings(), fake_bases());
    auto reply = stream_fast_line_completion(stream_request(profile));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->content, "第一第二");
    // Reasoning is gathered in a field of its own and must not be mixed into the content.
    EXPECT_EQ(reply->reasoning.value_or(""), "嗯");
    EXPECT_EQ(reply->finish_reason.value_or(""), "stop");
    // No usage is scripted here, so the 10 tokens are what the fake reports by default.
    EXPECT_EQ(reply->usage.prompt_tokens, 10u);
    const auto body = fake.requests().at(0).body;
    EXPECT_EQ(body["stream"], true);
    // A stream carries its usage only when the request asks for it, and the count checked above
    // depends on that.
    EXPECT_EQ(body["stream_options"]["include_usage"], true);
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    EXPECT_EQ(fake.requests().at(0).authorization, "Bearer sk-1");
}

// Reasoning alone is not an answer: a stream that ends without any content fails instead of giving
// an empty reply.
TEST_F(GatewayTest, StreamWithOnlyReasoningHasNoAnswer) {
    FakeAnswer a;
    a.reasoning = {"只想不说"};
    fake.script(a);
    // This profile names no credential, so the stream runs without a stored key.
    LlmProviderProfile profile;
    profile.endpoint = fake.base_url() + "/chat/completions";
    profile.model = "m";
    auto reply = stream_fast_line_completion(stream_request(profile));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, LlmErrorKind::ResponseFormat);
    EXPECT_EQ(reply.error().message, "快线流结束前未收到有效正文");
}

// The fast line's deadlines on a clock moved by hand. It notes the deadline
// of each wait of the watchdog, so that a test moves it only once the
// stream has reached the phase it means.
class HandClock final : public StreamDeadlineClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    TimePoint now() const override {
        std::lock_guard<std::mutex> g(mu_);
        return now_;
    }
    // The caller holds its own lock, as cv.wait_for needs it. The deadline is noted and announced
    // first, then the hand is looked at again about every millisecond. Returns true once done()
    // holds and false when the hand has reached the deadline; done() is asked first, so a wait
    // that finishes exactly then still counts as done. mu_ is taken inside the caller's lock, so
    // nothing that holds mu_ may wait for that lock.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& done) const override {
        {
            // The block lets go of mu_ before the notification and before the loop, where now()
            // locks it again; a std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> g(mu_);
            waits_.push_back(deadline);
        }
        waited_.notify_all();
        while (!done()) {
            if (now() >= deadline) return false;
            cv.wait_for(lock, std::chrono::milliseconds(1));  // the hand may have moved
        }
        return true;
    }
    // Wakes nobody: a waiting watchdog notices the new time at its next look.
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard<std::mutex> g(mu_);
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    // Until the watchdog has waited `n` times, or for a deadline past `after`.
    bool await_waits(std::size_t n) const {
        return await([&] { return waits_.size() >= n; });
    }
    bool await_deadline_after(TimePoint after) const {
        // Looks through all waits noted so far, because the one that is meant need not be the
        // latest.
        return await([&] { return std::any_of(waits_.begin(), waits_.end(), [&](TimePoint d) { return d > after; }); });
    }
    // Repeats the initial value of now_, so the two have to be changed together. It does not move
    // with advance().
    TimePoint start() const { return TimePoint{} + std::chrono::hours(1); }

private:
    // Evaluates pred under mu_, which guards waits_, and before the first sleep as well, so a wait
    // noted earlier is not missed. The 60 seconds are real time: when they run out the result is
    // false and the test fails instead of hanging.
    template <class Pred>
    bool await(Pred pred) const {
        std::unique_lock<std::mutex> lk(mu_);
        return waited_.wait_for(lk, std::chrono::seconds(60), pred);
    }
    // Mutable, because the clock's interface is const and yet has to lock and to note each wait.
    mutable std::mutex mu_;
    mutable std::condition_variable waited_;
    TimePoint now_ = TimePoint{} + std::chrono::hours(1);
    mutable std::vector<TimePoint> waits_;
};

TEST_F(GatewayTest, StreamDeadlines) {
    LlmProviderProfile profile;
    profile.endpoint = fake.base_url() + "/chat/completions";
    profile.model = "m";
    profile.timeout_secs = 60;
    // The fake holds its answer until the test ends; only the hand clock
    // ends each wait.
    const auto held = std::chrono::minutes(10);
    {
        FakeAnswer late = FakeAnswer::say({"迟到"});
        late.delay_head = held;
        fake.script(late);
        HandClock clock;
        auto r = stream_request(profile);
        r.clock = &clock;
        r.first_content_deadline = std::chrono::seconds(30);
        // The call blocks until the hand moves, so it runs on a thread of its own. It uses r and
        // the clock by reference; both are declared before the future, whose destructor waits for
        // the call, and so both outlive it.
        auto reply = std::async(std::launch::async, [&] { return stream_fast_line_completion(r); });
        // The answer is taken from the script only when the request arrives:
        // moving the hand before that would leave it for the next block.
        ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(60)));
        ASSERT_TRUE(clock.await_waits(1));
        // The hand lands exactly on the deadline, start plus 30 seconds, which is enough because
        // reaching it counts as passing it.
        clock.advance(std::chrono::seconds(30));
        auto got = reply.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, LlmErrorKind::Timeout);
        EXPECT_EQ(got.error().message, "等待快线响应头超过首字期限");
    }
    {
        // The head came in time; the text did not.
        FakeAnswer silent = FakeAnswer::say({"不来了"});
        // Stalls before the first piece of text, so the head arrives and nothing after it.
        silent.stall_after = 0;
        silent.stall_for = held;
        fake.script(silent);
        HandClock clock;
        auto r = stream_request(profile);
        r.clock = &clock;
        r.first_content_deadline = std::chrono::seconds(30);
        auto reply = std::async(std::launch::async, [&] { return stream_fast_line_completion(r); });
        // Requests are counted over the whole test, so this block waits for the second and the
        // next for the third. Moving or adding a block changes these numbers.
        ASSERT_TRUE(fake.wait_for_requests(2, std::chrono::seconds(60)));
        ASSERT_TRUE(clock.await_waits(2));  // the second wait is the head's
        clock.advance(std::chrono::seconds(30));
        auto got = reply.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, LlmErrorKind::Timeout);
        EXPECT_EQ(got.error().message, "等待快线首个正文超过期限");
    }
    {
        // Text flowed: the first-content deadline no longer counts, the
        // chunk deadline runs from the last text.
        FakeAnswer stall = FakeAnswer::say({"开头", "不来了"});
        // Lets one piece of text through and stalls before the second.
        stall.stall_after = 1;
        stall.stall_for = held;
        fake.script(stall);
        HandClock clock;
        auto r = stream_request(profile);
        r.clock = &clock;
        r.first_content_deadline = std::chrono::seconds(8);
        r.next_chunk_deadline = std::chrono::seconds(30);
        auto reply = std::async(std::launch::async, [&] { return stream_fast_line_completion(r); });
        ASSERT_TRUE(fake.wait_for_requests(3, std::chrono::seconds(60)));
        // Before any text the deadline is start plus 8 seconds; after it, with the hand not yet
        // moved, it is start plus 30. A deadline later than start plus 8 therefore proves that the
        // text has arrived. Moving the hand earlier would end the stream in the wrong phase.
        ASSERT_TRUE(clock.await_deadline_after(clock.start() + std::chrono::seconds(8)));
        // This passes the 8 seconds too; the message below shows that they no longer matter.
        clock.advance(std::chrono::seconds(30));
        auto got = reply.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, LlmErrorKind::Timeout);
        EXPECT_EQ(got.error().message, "等待快线后续 chunk 超过期限");
    }
    {
        fake.script(FakeAnswer::error(401, "bad"));
        auto reply = stream_fast_line_completion(stream_request(profile));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, LlmErrorKind::Auth);
        EXPECT_EQ(fake.requests().size(), 4u);  // no retry
    }
}

// On the real clock each phase's deadline still ends the transfer, also a
// chunk deadline that falls before the first-content deadline would have.
TEST_F(GatewayTest, StreamDeadlinesOnTheSteadyClock) {
    using namespace std::chrono_literals;
    store_model_key("deepseek", "sk-1");
    const auto profile = resolve_llm_provider_profile(deepseek_settings(), fake_bases());
    struct Case {
        const char* name;
        FakeAnswer answer;
        std::chrono::milliseconds first, next;
        const char* message;
    };
    FakeAnswer late = FakeAnswer::say({"迟到"});
    // Far longer than the 200 ms allowed, so it is the deadline that ends the wait and not the
    // answer.
    late.delay_head = 20s;
    FakeAnswer silent = FakeAnswer::say({"不来了"});
    silent.stall_after = 0;
    silent.stall_for = 20s;
    FakeAnswer stall = FakeAnswer::say({"开头", "不来了"});
    stall.stall_after = 1;
    stall.stall_for = 3s;  // the rest would come well before the first-content deadline
    // Each case has one deadline of 200 ms and one of many seconds, so the message tells which of
    // them ran out.
    const Case cases[] = {
        {"no head", late, 200ms, 60s, "等待快线响应头超过首字期限"},
        {"no text", silent, 200ms, 60s, "等待快线首个正文超过期限"},
        {"no next chunk", stall, 20s, 200ms, "等待快线后续 chunk 超过期限"},
    };
    for (const auto& c : cases) {
        fake.script(c.answer);
        auto r = stream_request(profile);
        r.first_content_deadline = c.first;
        r.next_chunk_deadline = c.next;
        auto got = stream_fast_line_completion(r);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, LlmErrorKind::Timeout) << c.name;
        EXPECT_EQ(got.error().message, c.message) << c.name;
    }
    // The same chunk deadline of 200 ms does no harm to a stream that keeps flowing, and the three
    // failures before it leave nothing behind.
    fake.script(FakeAnswer::say({"及时", "的答复"}));
    auto r = stream_request(profile);
    r.next_chunk_deadline = 200ms;
    auto ok = stream_fast_line_completion(r);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->content, "及时的答复");
}

// A transfer that fails on its own: the connection time-out is the
// first-content deadline, so a time-out past the phase's deadline is that
// phase's miss; anything else keeps the transfer's own text.
TEST(StreamTransferErrors, ATimeOutPastTheDeadlineIsThePhasesMiss) {
    using detail::FastLinePhase;
    // Has both flags set. The time-out decides the kind, while an error with connect_failed alone,
    // as in the next one, is Network.
    core::HttpError connect;
    connect.timed_out = true;
    connect.connect_failed = true;
    connect.sources = {"client error (Connect)", "operation timed out"};
    core::HttpError refused;
    refused.connect_failed = true;
    refused.sources = {"client error (Connect)", "tcp connect error"};
    struct Case {
        const char* name;
        // A reference, so the two errors above have to outlive the list of cases.
        const core::HttpError& error;
        FastLinePhase phase;
        bool deadline_passed;
        LlmErrorKind kind;
        std::string message;
    };
    // One and the same time-out takes the message of its phase when the deadline has passed and
    // keeps its own text when it has not. A refused connection stays Network even with the
    // deadline passed, since it did not fail for lack of time.
    const std::vector<Case> cases = {
        {"connect timed out at the deadline", connect, FastLinePhase::Head, true, LlmErrorKind::Timeout,
         "等待快线响应头超过首字期限"},
        {"timed out waiting for the text", connect, FastLinePhase::BeforeVisible, true, LlmErrorKind::Timeout,
         "等待快线首个正文超过期限"},
        {"timed out between chunks", connect, FastLinePhase::AfterVisible, true, LlmErrorKind::Timeout,
         "等待快线后续 chunk 超过期限"},
        {"the request's own limit came first", connect, FastLinePhase::Head, false, LlmErrorKind::Timeout, connect.text()},
        {"refused", refused, FastLinePhase::Head, true, LlmErrorKind::Network, refused.text()},
    };
    for (const auto& c : cases) {
        const auto e = detail::fast_line_transfer_error(c.error, c.phase, c.deadline_passed);
        EXPECT_EQ(e.kind, c.kind) << c.name;
        EXPECT_EQ(e.message, c.message) << c.name;
    }
}

TEST_F(GatewayTest, AStreamLeasesTheCredentialItsCallerResolved) {
    store_model_key("deepseek", "sk-resolved");
    fake.script(FakeAnswer::say({"好"}));
    const auto profile = resolve_llm_provider_profile(deepseek_settings(), fake_bases());
    StreamCompletionRequest r = stream_request(profile);
    // The caller resolves the credential first and hands it over in the request; the stream then
    // has to send the key of just that credential.
    auto ready = resolve_ready_llm_credential(profile);
    ASSERT_TRUE(ready) << ready.error();
    r.ready_credential = *ready;
    auto reply = stream_fast_line_completion(r);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->content, "好");
    EXPECT_EQ(fake.requests().at(0).authorization, "Bearer sk-resolved");
}

// The body written straight to text is the JSON writer's text of the body tree.
TEST(StreamBody, TheTextIsTheWritersTextOfTheBody) {
    // Collects what a hand-written JSON writer gets wrong most easily: quotes, backslashes,
    // slashes, newlines, tabs, a control byte, JSON inside a string and an empty text. The bytes
    // ff and fe occur in no valid UTF-8, so both writers must also agree on how they treat broken
    // text.
    const std::vector<ChatMessage> tricky = {
        chat_system_message("系统\n\"引号\" \\ 斜杠/ \t制表"),
        chat_user_message(std::string("控制\x01符与坏字节\xff\xfe") + "尾"),
        ChatMessage{"assistant", R"({"kind":"procedural","hint":"要求出示原件"})"},
        chat_user_message(""),
    };
    struct Case {
        const char* name;
        const char* provider;
        const char* model;
        ThinkingIntent thinking;
        bool json_mode;
        std::optional<std::uint32_t> box_max;
        std::vector<ChatMessage> messages;
    };
    // Providers shape their bodies differently, so the text is compared for several of them, and
    // once with an empty message list.
    const std::vector<Case> cases = {
        {"deepseek, json, thinking off", "deepseek", "deepseek-flash", ThinkingIntent::Off, true, std::nullopt, tricky},
        {"no messages", "deepseek", "deepseek-flash", ThinkingIntent::Provider, false, std::nullopt, {}},
        {"glm with a box limit", "zai", "glm-4.6", ThinkingIntent::Off, true, 300u, tricky},
        {"minimax", "minimax", "MiniMax-M2", ThinkingIntent::Provider, false, std::nullopt, tricky},
        {"openai-compatible", "openai", "gpt-5", ThinkingIntent::Off, true, std::nullopt, tricky},
    };
    for (const auto& c : cases) {
        StreamCompletionRequest r;
        r.profile.model = c.model;
        r.profile.endpoint = "http://127.0.0.1:1/v1/chat/completions";
        r.request_profile = vendor_request_profile(c.provider, r.profile.endpoint, c.model);
        r.thinking = c.thinking;
        r.json_mode = c.json_mode;
        // The glm case also sets a box limit of 300, below this value, so both writers have to
        // treat the limit in the same way.
        r.max_tokens = 900;
        if (c.box_max) {
            r.box_profile.emplace();
            r.box_profile->max_output_tokens = *c.box_max;
        }
        r.messages = c.messages;
        const std::string text = stream_completion_body_text(r);
        // Compares bytes, not parsed values, so the order of the members and the escaping must
        // match too. The parse after it catches the case that both writers are wrong in the same
        // way.
        EXPECT_EQ(text, core::to_json_text(build_stream_completion_body(r))) << c.name;
        ASSERT_TRUE(core::parse_json(text)) << c.name;

        // The same list written ahead as text, in two pieces joined, sends the same bytes.
        ChatMessagesText head, tail;
        // With four messages the first two go to head and the others to tail. With none both stay
        // empty, so joining two empty lists is covered as well.
        for (std::size_t i = 0; i < c.messages.size(); ++i) (i < c.messages.size() / 2 ? head : tail).append(c.messages[i]);
        head.append(tail);
        EXPECT_EQ(head.count(), c.messages.size()) << c.name;
        StreamCompletionRequest written = r;
        // Emptied so that the messages in the body can only come from the text written ahead.
        written.messages.clear();
        written.messages_text = head;
        EXPECT_EQ(stream_completion_body_text(written), text) << c.name;
    }
}

TEST(StreamEvents, SplitsAcrossChunksAndSeparators) {
    StreamAccumulator acc;
    // The first event ends with a blank line in CRLF form. The second breaks off inside its JSON,
    // so it is not returned yet and its beginning waits in acc for the next chunk.
    auto first = split_stream_events(acc, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: {\"cho");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].text, "a");
    // Completes the event begun above, this time with bare line feeds; both separators may occur
    // in one stream.
    auto second = split_stream_events(acc, "ices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].text, "b");

    // A trailing event without its blank line is still read at the end.
    split_stream_events(acc, "data: {\"usage\":{\"prompt_tokens\":9}}");
    auto rest = flush_stream_events(acc);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ((*rest)[0].kind, StreamItem::Kind::Usage);
    // Splitting and flushing only hand out items. The totals in acc change when an item is
    // applied.
    apply_stream_item(acc, (*rest)[0]);
    EXPECT_EQ(acc.usage.prompt_tokens, 9u);
    // A null usage is not skipped: applying it sets acc.usage back from 9 prompt tokens to the
    // empty value.
    auto null_usage = parse_sse_event("data: {\"usage\":null}");
    ASSERT_TRUE(null_usage);
    apply_stream_item(acc, (*null_usage)[0]);
    EXPECT_EQ(acc.usage, ChatUsage{});

    auto bad = parse_sse_event("data: {oops");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, LlmErrorKind::ResponseFormat);
    EXPECT_TRUE(bad.error().message.starts_with("SSE data 不是有效 JSON: "));
    // In a server-sent stream a line that begins with a colon is a comment. It gives an empty list
    // and no error.
    EXPECT_EQ(parse_sse_event(": comment only")->size(), 0u);
    // The end mark is recognised despite the blank after it.
    EXPECT_EQ(parse_sse_event("data: [DONE] ")->at(0).kind, StreamItem::Kind::Done);
}

}  // namespace
}  // namespace qm::llm_gateway
