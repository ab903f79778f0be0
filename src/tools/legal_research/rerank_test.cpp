/*
 * Checks the two rules that decide whether a configured model may be used for reordering: which
 * endpoints count as local, and how that answer combines with the kind of credential. Both tests
 * are tables, so a new case is one more row.
 */
#include "tools/legal_research/rerank.h"

#include <gtest/gtest.h>

namespace qm::legal_research {
namespace {

using llm_gateway::DirectCredentialKind;

TEST(RerankModel, LocalEndpointsAndTheCredentialDecideHowTheModelIsReached) {
    // Blanks around the address and capitals in the host must not matter. The local name has to
    // end the host: box.local passes, local.example.com does not.
    const struct {
        const char* endpoint;
        bool local;
    } endpoints[] = {
        {"http://127.0.0.1:8080/v1", true},
        {" http://localhost:11434/v1 ", true},
        {"http://192.168.1.20:8000/v1", true},
        {"http://10.0.0.5/v1", true},
        {"http://100.101.102.103:8000/v1", true},
        {"https://box.local/v1", true},
        {"https://Box.Tail1234.TS.NET/v1", true},
        {"https://api.deepseek.com/v1", false},
        {"https://local.example.com/v1", false},
        {"not a url", false},
    };
    for (const auto& e : endpoints) EXPECT_EQ(rerank_endpoint_is_local(e.endpoint), e.local) << e.endpoint;

    // A local endpoint outranks the credential: a sign-in alone is refused as subscription for a
    // remote model but accepted for a local one.
    const struct {
        bool local;
        DirectCredentialKind kind;
        std::optional<ResearchRerankOutcome> refusal;
    } cases[] = {
        {false, DirectCredentialKind::api_key, std::nullopt},
        {true, DirectCredentialKind::none, std::nullopt},
        {true, DirectCredentialKind::sign_in, std::nullopt},
        {false, DirectCredentialKind::sign_in, ResearchRerankOutcome::subscription},
        {false, DirectCredentialKind::none, ResearchRerankOutcome::no_model},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rerank_model_refusal(c.local, c.kind), c.refusal)
            << c.local << " " << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace qm::legal_research
