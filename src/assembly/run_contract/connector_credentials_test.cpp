/*
 * Checks the connector flags over a fake store that also records which ids were read, and the
 * broker-backed reader over a broker from the fixture. The table tests build a new store for each
 * row, so the recorded reads belong to that row alone. They check the reads as well as the answer,
 * since a skipped or repeated read could leave the flags unchanged.
 */
#include "assembly/run_contract/connector_credentials.h"

#include <gtest/gtest.h>

#include "foundation/credentials/credential_sources.h"
#include "foundation/credentials/credential_test_support.h"
#include "assembly/run_contract/run_contract_test_support.h"

namespace qm::run_contract {
namespace {

using testing::FakeCredentials;
using testing::Stored;

// The order matters: withheld is compared as a whole vector, so these lists must follow the order
// in which the tools are reported.
const std::vector<std::string> kExaTools = {"exa_search", "exa_contents", "exa_find_similar"};
const std::vector<std::string> kFirecrawlTools = {"firecrawl_search", "firecrawl_scrape"};

// `a` is taken by value, so the shared constant passed in stays as it is.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ConnectorCredentials, ResearchServicesWithoutAUsableCredentialAreWithheld) {
    struct Case {
        const char* name;
        std::optional<Stored> exa, firecrawl;
        bool want_exa, want_firecrawl;
        std::vector<std::string> withheld;
    };
    const std::vector<Case> cases = {
        {"both usable", Stored::valid, Stored::valid, true, true, {}},
        {"Firecrawl only", std::nullopt, Stored::valid, false, true, kExaTools},
        {"an unreadable Exa credential withholds only Exa", Stored::unreadable, Stored::valid, false, true, kExaTools},
        {"expired", Stored::expired, Stored::valid, false, true, kExaTools},
        {"not in the valid state", Stored::valid, Stored::invalid, true, false, kFirecrawlTools},
        {"no secret", Stored::valid, Stored::no_secret, true, false, kFirecrawlTools},
        {"nothing stored", std::nullopt, std::nullopt, false, false, joined(kExaTools, kFirecrawlTools)},
    };
    for (const auto& c : cases) {
        FakeCredentials store;
        if (c.exa) store.put("research.exa", *c.exa);
        if (c.firecrawl) store.put("research.firecrawl", *c.firecrawl);
        const auto got = read_web_research_availability(store.reader(), FakeCredentials::now());
        EXPECT_EQ(got.exa, c.want_exa) << c.name;
        EXPECT_EQ(got.firecrawl, c.want_firecrawl) << c.name;
        EXPECT_EQ(got.withheld, c.withheld) << c.name;
        // Both ids are read once, in this order, in each row: an unreadable or missing Exa
        // credential must not stop the Firecrawl read.
        EXPECT_EQ(store.reads(), (std::vector<std::string>{"research.exa", "research.firecrawl"})) << c.name;
    }
}

TEST(ConnectorCredentials, CloudBrowserNeedsTheSwitchAnAccountIdAndAUsableCredential) {
    const std::string id32 = "0123456789abcdefABCDEF0123456789";
    struct Case {
        const char* name;
        bool enabled;
        std::optional<std::string> account;
        std::optional<Stored> credential;
        bool want;
        bool reads;  // whether the credential is read at all
    };
    // id32.substr(1) has 31 characters; putting "g" in front makes it 32 again, so that row can
    // fail on the character alone. Both rows still expect a read, because the credential is looked
    // up before the id's form is checked. The rows without a read stop at the settings.
    const std::vector<Case> cases = {
        {"on, 32 hexadecimal characters, usable", true, id32, Stored::valid, true, true},
        {"blanks around the id", true, "  " + id32 + "\t", Stored::valid, true, true},
        {"31 characters", true, id32.substr(1), Stored::valid, false, true},
        {"a character that is not hexadecimal", true, "g" + id32.substr(1), Stored::valid, false, true},
        {"switched off", false, id32, Stored::valid, false, false},
        {"no account id", true, std::nullopt, Stored::valid, false, false},
        {"a blank account id", true, "   ", Stored::valid, false, false},
        {"the read fails", true, id32, Stored::unreadable, false, true},
        {"expired", true, id32, Stored::expired, false, true},
        {"nothing stored", true, id32, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        FakeCredentials store;
        if (c.credential) store.put("browser.cloudflare", *c.credential);
        settings::Settings s;
        s.cloud_browser_beta_enabled = c.enabled;
        s.cloudflare_account_id = c.account;
        EXPECT_EQ(read_cloud_browser_flag(s, store.reader(), FakeCredentials::now()), c.want) << c.name;
        EXPECT_EQ(!store.reads().empty(), c.reads) << c.name;
    }
}

class BrokerReads : public credentials::testing::BrokerFixture {
protected:
    // gtest's ASSERT macros return from the function they stand in, so this helper has to return
    // void; a failure there ends save, not the test that called it.
    void save(credentials::CredentialOwnerScope scope, const std::string& id) {
        credentials::BrokerSaveRequest r;
        r.owner_scope = std::move(scope);
        r.provider_or_connector_id = id;
        r.secret = credentials::testing::secret_of("secret-of-" + id);
        ASSERT_TRUE(broker->save_new_verified_credential(std::move(r)).has_value());
    }
};

TEST_F(BrokerReads, TheAgentRuntimesKeyIsReadInItsProviderScope) {
    ASSERT_TRUE(broker);
    // The agent runtime keeps a provider's key in that provider's scope,
    // the connectors theirs in the global one.
    save(credentials::CredentialOwnerScope::provider("pi.deepseek"), "pi.deepseek");
    save(credentials::CredentialOwnerScope::global(), "research.exa");
    // The reader needs shared ownership, so a separate broker object is constructed from the
    // fixture's; what was saved above has to be readable through it.
    auto shared = std::make_shared<const credentials::CredentialBroker>(*broker);
    const auto read = broker_credential_reader(shared);
    for (const char* id : {"pi.deepseek", "research.exa"}) {
        auto found = read(id);
        ASSERT_TRUE(found.has_value()) << id;
        ASSERT_TRUE(found->has_value()) << id;
        EXPECT_EQ((*found)->provider_or_connector_id, id);
        EXPECT_TRUE(credentials::credential_is_ready(**found, clock.now())) << id;
    }
    // Ids that were not saved read successfully and find nothing, which is different from the
    // failed read of the null broker below.
    for (const char* id : {"research.firecrawl", "llm.deepseek", "browser.cloudflare"}) {
        auto found = read(id);
        ASSERT_TRUE(found.has_value()) << id;
        EXPECT_FALSE(found->has_value()) << id;
    }
    // Without a broker every read fails, and the research tools are withheld.
    const auto none = broker_credential_reader(nullptr);
    EXPECT_FALSE(none("research.exa").has_value());
    // Both services count as unusable, so three Exa and two Firecrawl tools are withheld, 5 in
    // all.
    EXPECT_EQ(read_web_research_availability(none, clock.now()).withheld.size(), 5u);
    EXPECT_TRUE(read_web_research_availability(read, clock.now()).exa);
}

}  // namespace
}  // namespace qm::run_contract
