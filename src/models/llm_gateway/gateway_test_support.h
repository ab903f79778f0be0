// The fixture of the gateway's calls: a data home with the credential store,
// the shared business database with one data space, a model credential with
// its "pi" activation, and the fake chat-completions server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/credentials/credential_service_test_support.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::llm_gateway::testing {

// SetUp inserts this id, the access opener hands it to the gateway and the activation helpers
// write and read under it; a different id in one of these places would leave the gateway looking
// in a data space without the stored activation.
inline constexpr std::string_view kDataSpace = "6a0c2f6e-0000-4000-8000-00000000d5a1";

class GatewayTest : public credentials::testing::CredentialServiceTest {
protected:
    void SetUp() override {
        CredentialServiceTest::SetUp();
        auto conn = database().acquire();
        ASSERT_TRUE(conn.has_value());
        // The database is shared, so an earlier test may already have inserted this row; OR IGNORE
        // turns the repeat into a no-op instead of a constraint error that would fail the
        // assertion below.
        auto done = (*conn)->execute(
            "INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES (?, 'personal', '2026-01-01T00:00:00+00:00')",
            std::string(kDataSpace));
        ASSERT_TRUE(done.has_value()) << done.error().text();
        // The opener reaches only bindings built after this call, so a test resolves its profiles
        // after SetUp. Reading and the rebind write get the same database, which lets
        // activation_of see a rebind.
        set_default_gateway_access_opener([]() -> std::expected<GatewayAccessContext, std::string> {
            return GatewayAccessContext{database(), std::string(kDataSpace),
                                        []() -> std::expected<db::V5Database, std::string> { return database(); }};
        });
    }
    // Null puts back the default opener, so bindings built after this test do not open the
    // fixture's database.
    void TearDown() override { set_default_gateway_access_opener(nullptr); }

    static db::V5Database& database() { return db::testing::shared_business_database(); }

    // A verified key of runtime provider `provider`, activated unless told not to.
    credentials::CredentialMetadata store_model_key(std::string provider, std::string_view key, bool valid = true,
                                                    bool activate = true,
                                                    credentials::CredentialKind kind = credentials::CredentialKind::api_key) {
        // The credential is stored under the prefixed name and the activation under the bare one:
        // "deepseek" gives "pi.deepseek" here, while activate receives "deepseek".
        const std::string storage = "pi." + provider;
        auto saved = save(storage, key, valid, credentials::CredentialOwnerScope::provider(storage), kind);
        // The bool parameter hides the method of the same name, hence this->.
        if (activate) this->activate(provider, saved);
        return saved;
    }
    // The activation is first stored as verified for exactly this credential; any other status is
    // then set by a second write over that row.
    void activate(const std::string& provider, const credentials::CredentialMetadata& c, std::string status = "verified") {
        auto a = credentials::testing::verified_activation(std::string(kDataSpace), credentials::CapabilityKind::pi,
                                                           provider, "m", std::nullopt, c, "receipt-1",
                                                           "2026-01-01T00:00:00+00:00");
        a.config_fingerprint = core::sha256_hex(provider);
        credentials::testing::store_activation(database(), a);
        if (status != "verified")
            credentials::testing::set_activation_status(database(), kDataSpace, credentials::CapabilityKind::pi,
                                                        provider, status);
    }
    // A failed load fails the test and also yields nullopt, while a missing activation yields
    // nullopt without a failure.
    std::optional<credentials::CapabilityActivation> activation_of(std::string_view provider) {
        auto a = credentials::load_capability_activation(database(), kDataSpace, credentials::CapabilityKind::pi, provider);
        EXPECT_TRUE(a.has_value());
        return a ? *a : std::nullopt;
    }

    // Only the DeepSeek host is redirected to the fake; a profile of another provider keeps its
    // built-in public host.
    LlmServiceBases fake_bases() const {
        LlmServiceBases b;
        b.deepseek = fake.base_url();
        return b;
    }
    settings::Settings deepseek_settings() const {
        settings::Settings s;
        s.pi_provider_id = "deepseek";
        s.pi_model_id = "deepseek-flash";
        return s;
    }
    // A profile of the fake server with the DeepSeek request shape.
    ChatCompletionRequest request_for(const settings::Settings& s) {
        ChatCompletionRequest r;
        // The profile comes first because the request shape is derived from it.
        r.profile = resolve_llm_provider_profile(s, fake_bases());
        r.request_profile = build_chat_request_options(s, r.profile);
        r.messages = {chat_user_message("你好")};
        r.max_tokens = 64;
        return r;
    }
    GatewayCallOptions no_sleep() {
        GatewayCallOptions o;
        // Records each requested pause and returns at once. The lambda holds the fixture's
        // pointer, so the options must not outlive the test.
        o.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard<std::mutex> g(mu);
            waits.push_back(d);
        };
        o.refresh_box_profile = false;
        return o;
    }

    qm::testing::FakeChatCompletions fake;
    std::mutex mu;
    // Pauses in the order they were asked for; hold mu to read them while a call may still be
    // running on another thread.
    std::vector<std::chrono::milliseconds> waits;
};

}  // namespace qm::llm_gateway::testing
