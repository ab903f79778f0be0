#include "app/verify/provider_verification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "foundation/core/json.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_service_test_support.h"

namespace qm::verify {
namespace {

using credentials::testing::CredentialServiceTest;
using credentials::testing::FakeServer;
using credentials::CredentialMetadata;
using credentials::CredentialState;

TEST(CustomEndpointRules, CheckedInOrder) {
    struct Case {
        std::optional<std::string> endpoint;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"HTTPS://api.example.com/v1", std::nullopt},
        {"http://192.168.1.5:8000/v1", std::nullopt},
        {"not a url", "自定义 AI 接口地址不是有效 URL"},
        {"https://user:pw@api.example.com/v1?x=1", "自定义 AI 接口地址不得包含用户名、密码或 Token"},
        {"https://api.example.com/v1#top", "自定义 AI 接口地址不得包含 fragment"},
        {"https://api.example.com/v1?", "自定义 AI 接口地址不得包含 query；API Key 请只保存在凭据保险库"},
        {"ftp://api.example.com/v1", "自定义 AI 接口地址必须以 http:// 或 https:// 开头"},
    };
    for (const auto& c : cases) {
        auto r = validate_custom_endpoint(c.endpoint);
        if (c.message) {
            ASSERT_FALSE(r.has_value()) << c.endpoint.value_or("<none>");
            EXPECT_EQ(r.error(), *c.message);
        } else {
            EXPECT_TRUE(r.has_value()) << c.endpoint.value_or("<none>") << ": " << r.error();
        }
    }
}

settings::AgentModelEntry model(std::string id) {
    settings::AgentModelEntry e;
    e.id = std::move(id);
    return e;
}

TEST(CustomProfileChanges, EndpointChangeClearsWhatWasProbed) {
    settings::Settings s;
    s.custom_llm_endpoint = "https://a/v1";
    s.custom_llm_models = {model("m")};
    s.custom_llm_verified_at = "2026-01-01T00:00:00+00:00";
    s.custom_llm_context_window = 8192;
    EXPECT_EQ(set_profile_endpoint(s, " default ", "https://a/v1/ ").value(), false);  // same after normalising
    EXPECT_EQ(s.custom_llm_endpoint, std::optional<std::string>("https://a/v1/"));
    EXPECT_EQ(s.custom_llm_models.size(), 1u);
    EXPECT_EQ(set_profile_endpoint(s, "default", "https://b/v1").value(), true);
    EXPECT_TRUE(s.custom_llm_models.empty());
    EXPECT_FALSE(s.custom_llm_verified_at.has_value());
    EXPECT_FALSE(s.custom_llm_context_window.has_value());
    EXPECT_EQ(set_profile_endpoint(s, "nope", "x").error(), settings::kProfileNotFound);

    const std::vector<settings::AgentModelEntry> models{model("n")};
    EXPECT_FALSE(store_probe_models(s, "default", "https://a/v1", models, "t"));  // the endpoint moved on
    EXPECT_FALSE(store_probe_models(s, "default", "https://b/v1", {}, "t"));
    EXPECT_TRUE(store_probe_models(s, "default", "https://b/v1/chat/completions", models, "t"));
    EXPECT_EQ(s.custom_llm_verified_at, std::optional<std::string>("t"));

    s.custom_llm_supports_tools = true;
    reset_custom_capabilities(s, "Custom");
    EXPECT_TRUE(s.custom_llm_supports_tools.has_value());
    reset_custom_capabilities(s, "custom");
    EXPECT_FALSE(s.custom_llm_supports_tools.has_value());
}

class ProviderVerificationTest : public CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        fake.server().Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            ++requests;
            last_auth = req.get_header_value("Authorization");
            res.status = status;
            res.set_content(body, "application/json");
            if (on_request) on_request();
        });
        fake.start();
        endpoint = fake.url() + "/v1";
    }
    std::expected<core::Json, std::string> verify(std::optional<std::string> key, std::string profile = "default") {
        return verify_custom_llm_profile(*broker, {profile, endpoint, std::move(key)});
    }
    std::optional<CredentialMetadata> stored(std::string_view profile = "default") {
        auto r = resolve_custom_model_credential(*broker, profile);
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::nullopt;
    }
    FakeServer fake;
    std::string endpoint;
    std::mutex mu;
    int requests = 0;
    int status = 200;
    std::string body = R"({"data":[{"id":"chat-1"}]})";
    std::string last_auth;
    std::function<void()> on_request;
};

TEST_F(ProviderVerificationTest, TypedKeyIsSavedValidAndModelsRecorded) {
    auto r = verify(std::string("  sk-typed  "));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["profile_id"], "default");
    EXPECT_EQ((*r)["model_count"], 1);
    EXPECT_EQ(last_auth, "Bearer sk-typed");
    auto cred = stored();
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->state, CredentialState::valid);
    EXPECT_EQ(cred->provider_or_connector_id, "pi.quillmark-custom");
    auto s = settings::read_settings_file();
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->custom_llm_models.size(), 1u);
    EXPECT_TRUE(s->custom_llm_verified_at.has_value());
    EXPECT_TRUE(logged("[custom-llm-verify] ok model_count=1 new_key=true"));

    // The next typed key replaces it at its revision.
    ASSERT_TRUE(verify(std::string("sk-second")).has_value());
    EXPECT_EQ(stored()->handle, cred->handle);
    EXPECT_EQ(stored()->revision, cred->revision + 1);
}

TEST_F(ProviderVerificationTest, RefusedKeyIsStillSavedUnverifiedAndNeverEchoed) {
    status = 401;
    auto r = verify(std::string("sk-wrong"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Key 不对或没有权限（服务商返回 401/403）。");
    EXPECT_EQ(stored()->state, CredentialState::unverified);
    EXPECT_TRUE(logged("[custom-llm-verify] failed class=unauthorized new_key=true"));

    status = 500;
    body = "upstream said sk-wrong is bad";
    r = verify(std::string("sk-wrong"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().find("sk-wrong"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("[REDACTED]"), std::string::npos) << r.error();
}

TEST_F(ProviderVerificationTest, StoredKeyRoad) {
    // Nothing stored, local endpoint: the probe runs without a key.
    ASSERT_TRUE(verify(std::nullopt).has_value());
    EXPECT_EQ(last_auth, "");
    // An unverified stored key is used and promoted.
    status = 401;
    ASSERT_FALSE(verify(std::string("sk-stored")).has_value());
    status = 200;
    ASSERT_TRUE(verify(std::nullopt).has_value());
    EXPECT_EQ(last_auth, "Bearer sk-stored");
    EXPECT_EQ(stored()->state, CredentialState::valid);
    // A revoked key cannot be used, and a typed key then starts a new credential.
    const auto old = *stored();
    ASSERT_TRUE(broker->revoke_credential(old.handle, old.revision).has_value());
    EXPECT_EQ(verify(std::nullopt).error(), "这条服务商还没有可用的已保存 Key，请填写 API Key 后再验证。");
    ASSERT_TRUE(verify(std::string("sk-new")).has_value());
    EXPECT_NE(stored()->handle, old.handle);
}

TEST_F(ProviderVerificationTest, PublicEndpointWithoutKeySendsNothing) {
    endpoint = "https://api.example.invalid/v1";
    EXPECT_EQ(verify(std::string("   ")).error(), "这条服务商还没有可用的已保存 Key，请填写 API Key 后再验证。");
    EXPECT_TRUE(logged("[custom-llm-verify] stored_key_unavailable error_type="));
    EXPECT_EQ(requests, 0);
}

TEST_F(ProviderVerificationTest, EndpointChangedDuringTheProbeKeepsNothing) {
    on_request = [] {
        auto s = settings::read_settings_file();
        if (!s) return;
        s->custom_llm_endpoint = "https://moved.example/v1";
        (void)settings::save_settings_file(*s);
    };
    auto r = verify(std::string("sk-race"));
    EXPECT_EQ(r.error(), "验证期间这条服务商被删除或地址被改动，结果没有保存，请重新验证。");
    EXPECT_TRUE(stored().has_value());  // the typed key was saved all the same
    auto s = settings::read_settings_file();
    EXPECT_TRUE(s->custom_llm_models.empty());
}

TEST_F(ProviderVerificationTest, OnlyNonChatModelsIsItsOwnFailure) {
    body = R"({"data":[{"id":"text-embedding-3"},{"id":"whisper-1"}]})";
    EXPECT_EQ(verify(std::string("k")).error(),
              "接口连通了，但没拉到型号：模型列表里没有可用的对话模型（只有 OCR / 转写 / 向量等？）。");
    body = R"({"hello":"world"})";
    EXPECT_EQ(verify(std::string("k")).error(),
              "接口有回应，但回的不是型号清单，没拉到型号：请检查接口地址是否写对（一般以 /v1 结尾）。");
}

TEST_F(ProviderVerificationTest, RevokerLeavesARevokedKeyAlone) {
    ASSERT_TRUE(verify(std::string("sk-a")).has_value());
    ProfileCredentialRevoker revoker(*broker);
    ASSERT_TRUE(revoker.revoke("default").has_value());
    EXPECT_EQ(stored()->state, CredentialState::revoked);
    EXPECT_TRUE(revoker.revoke("default").has_value());
    EXPECT_TRUE(revoker.revoke("never-existed").has_value());
}

// No fake model server here: one that is stopped before any request could
// be served would never stop.
class ProfileRevokerTest : public CredentialServiceTest {};

TEST_F(ProfileRevokerTest, FailuresAreWholeSentences) {
    // The removal command shows this text as it is, so it must say which
    // step failed, once.
    ProfileCredentialRevoker revoker(*broker);
    const auto r = revoker.revoke("a/b");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "读取 v5 Pi 凭据状态失败：provider_id 格式无效");
}

}  // namespace
}  // namespace qm::verify
