/*
 * Checks the decisions around the one-shot model call without calling a model. Tables of endpoints
 * and credential flags go through the two route rules, which are pure functions of their
 * arguments. Other tests check the thinking switch on settings built in memory, the credential
 * check against a broker filled by a fixture, and the mapping of runtime errors to failure kinds.
 * In the table tests a failed row prints its endpoint, provider or error text, so that it can be
 * found.
 */
#include "assembly/run_contract/task_model_call.h"

#include <gtest/gtest.h>

#include "foundation/credentials/credential_service_test_support.h"

namespace qm::run_contract {
namespace {

using R = TaskModelRoute;

// Covers each way to the direct road under the full rule: loopback text, private addresses, local
// name suffixes, a custom profile and a ready credential. Public hosts and empty endpoints show
// the fall to the short rule.
TEST(TaskModelRoutes, TheFullRuleSendsLocalEndpointsDirect) {
    struct Case {
        const char* endpoint;
        bool ready, verified, custom;
        R want;
    };
    // Some rows guard the parsing: blanks around the text, a missing scheme, upper case and a
    // bracketed IPv6 host. "local.example.com" shows that "local" counts at the end of a name and
    // not at its start.
    const Case cases[] = {
        {"http://127.0.0.1:9/v1/chat/completions", false, false, false, R::Direct},
        {"  localhost:11434/api ", false, false, false, R::Direct},
        {"http://192.168.1.20:8000/v1", false, false, false, R::Direct},
        {"https://10.0.0.5/v1", false, true, false, R::Direct},
        {"box.tail1234.ts.net:8080/v1", false, false, false, R::Direct},
        {"NAS.LOCAL/v1", false, false, false, R::Direct},
        {"http://[::1]:8000/v1", false, false, false, R::Direct},
        {"https://api.deepseek.com/v1/chat/completions", false, false, true, R::Direct},
        {"", false, false, true, R::Direct},
        {"", false, true, false, R::Runtime},
        {"", false, false, false, R::Unavailable},
        {"https://api.deepseek.com/v1/chat/completions", true, false, false, R::Direct},
        {"https://api.deepseek.com/v1/chat/completions", true, true, false, R::Direct},
        {"https://api.deepseek.com/v1/chat/completions", false, true, false, R::Runtime},
        {"https://api.deepseek.com/v1/chat/completions", false, false, false, R::Unavailable},
        {"https://8.8.8.8/v1", false, false, false, R::Unavailable},
        {"https://local.example.com/v1", false, true, false, R::Runtime},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_task_model_route(c.endpoint, c.ready, c.verified, c.custom), c.want) << c.endpoint;
}

// The same private address gives three results here, decided by the flags alone: Unavailable with
// none, Runtime when verified, Direct when ready. Under the full rule it is direct without any
// flag.
TEST(TaskModelRoutes, TheShortRuleNeedsALoopbackTextOrAReadyCredential) {
    struct Case {
        const char* endpoint;
        bool ready, verified;
        R want;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/v1", false, false, R::Direct},
        {"http://localhost/v1", false, true, R::Direct},
        {"http://192.168.1.20:8000/v1", false, false, R::Unavailable},
        {"http://192.168.1.20:8000/v1", false, true, R::Runtime},
        {"http://192.168.1.20:8000/v1", true, false, R::Direct},
        {"https://api.deepseek.com", true, true, R::Direct},
        {"https://api.deepseek.com", false, true, R::Runtime},
        {"box.ts.net", false, false, R::Unavailable},
        // Plain text tests: the case matters, parsing does not.
        {"http://LOCALHOST/v1", false, false, R::Unavailable},
        {"https://example.com/?via=127.0.0.1", false, false, R::Direct},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_short_task_model_route(c.endpoint, c.ready, c.verified), c.want) << c.endpoint;
}

// The provider id has blanks around it on purpose: the level must change under the trimmed key
// "deepseek", while the entry of the other model keeps "medium".
TEST(TaskModelSettings, ThinkingIsTurnedOffOnlyForTheChosenAgentModel) {
    settings::Settings s;
    s.pi_model_thinking_levels["deepseek"]["deepseek-reasoner"] = "high";
    s.pi_model_thinking_levels["deepseek"]["other"] = "medium";
    s.pi_provider_id = " deepseek ";
    s.pi_model_id = "deepseek-reasoner";
    EXPECT_TRUE(has_agent_provider_and_model(s));
    disable_thinking_for_selected_model(s);
    EXPECT_EQ(s.pi_model_thinking_levels["deepseek"]["deepseek-reasoner"], "off");
    EXPECT_EQ(s.pi_model_thinking_levels["deepseek"]["other"], "medium");

    // No entry exists for this pair beforehand, so this checks that the switch creates one rather
    // than only changing what is there.
    s.pi_provider_id = "zai";
    s.pi_model_id = "glm-4.6";
    disable_thinking_for_selected_model(s);
    EXPECT_EQ(s.pi_model_thinking_levels["zai"]["glm-4.6"], "off");

    // With a blank model id nothing may be written; an entry under an empty key would leave the
    // map non-empty and fail the last check.
    settings::Settings blank_model;
    blank_model.pi_provider_id = "deepseek";
    blank_model.pi_model_id = " ";
    EXPECT_FALSE(has_agent_provider_and_model(blank_model));
    disable_thinking_for_selected_model(blank_model);
    EXPECT_TRUE(blank_model.pi_model_thinking_levels.empty());
}

class TaskModelCredentials : public credentials::testing::CredentialServiceTest {};

// The credentials are stored under "pi." names while the settings hold the bare provider ids, so
// the rows also check that the lookup joins the two.
TEST_F(TaskModelCredentials, OnlyAVerifiedCredentialOfTheChosenProviderCounts) {
    ASSERT_TRUE(broker);
    auto scope = [](std::string id) { return credentials::CredentialOwnerScope::provider(std::move(id)); };
    save("pi.deepseek", "sk-verified", true, scope("pi.deepseek"));
    save("pi.kimi-coding", "sk-unverified", false, scope("pi.kimi-coding"));
    struct Case {
        const char* provider;
        const char* model;
        bool want;
    };
    // The rows that want false cover different causes: no model id, a stored but unverified key,
    // no record and an id that cannot form a key. Each must come out as plain false, not as an
    // error.
    const Case cases[] = {
        {"deepseek", "deepseek-chat", true},
        {" deepseek ", "deepseek-chat", true},
        {"deepseek", " ", false},  // never verified without a model
        {"kimi-coding", "k2", false},
        {"xiaomi", "mimo", false},  // nothing stored
        {"bad id!", "m", false},    // the key cannot be formed
    };
    for (const auto& c : cases) {
        settings::Settings s;
        s.pi_provider_id = c.provider;
        s.pi_model_id = c.model;
        EXPECT_EQ(provider_credential_verified(s, *broker), c.want) << c.provider << "/" << c.model;
    }
}

// Seven rows cover six kinds, because a provider's refusal appears twice: with details, giving
// status 401, and without, giving no status.
TEST(TaskModelFailures, EveryRuntimeErrorIsOneOfSixKinds) {
    using A = agent_runtime::AgentLlmError::Kind;
    using K = RuntimeChatFailure::Kind;
    // The status is read from the rejection details; the text "HTTP 401" is not parsed for it.
    agent_runtime::AgentLlmError rejected{A::ProviderRejected, "HTTP 401",
                                          agent_protocol::PiProviderRejectionV1{1, 401, "authentication", false}};
    const std::pair<agent_runtime::AgentLlmError, RuntimeChatFailure> cases[] = {
        {{A::RuntimeUnavailable, "找不到", std::nullopt, true}, {K::runtime_unavailable, std::nullopt}},
        {{A::Unreachable, "x", std::nullopt}, {K::network_failed, std::nullopt}},
        {rejected, {K::provider_rejected, 401}},
        {{A::ProviderRejected, "拒绝", std::nullopt}, {K::provider_rejected, std::nullopt}},
        {{A::StreamParse, "x", std::nullopt}, {K::decode_failed, std::nullopt}},
        {{A::Incomplete, "x", std::nullopt}, {K::incomplete, std::nullopt}},
        {{A::Cancelled, "", std::nullopt}, {K::cancelled, std::nullopt}},
    };
    for (const auto& [error, want] : cases) {
        const RuntimeChatFailure got = classify_runtime_chat_failure(error);
        EXPECT_EQ(got.kind, want.kind) << error.text();
        EXPECT_EQ(got.http_status, want.http_status) << error.text();
    }
    EXPECT_EQ(runtime_chat_failure_name(K::network_failed), "network_failed");
}

}  // namespace
}  // namespace qm::run_contract
