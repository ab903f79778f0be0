/*
 * Checks which models the agent is offered, with a fake catalog and a fake credential lookup in
 * place of the real ones. Settings come from a file, so a test that needs particular settings
 * writes them before it calls list_agent_model_options. The fake catalog echoes the id sets it is
 * given as options, and ids_of turns those back into short names, which shows what the function
 * decided. A manual clock fixes the moment that expiries are measured against. The last test calls
 * the two predicates directly and needs no files.
 */
#include "foundation/settings/agent_model_options.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "foundation/settings/settings_test_support.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

// Tests fill the public fields and pass the fake by reference, so a change made between two calls
// shows in the second.
class FakeCatalog : public AgentModelCatalogSource {
public:
    std::expected<std::vector<CatalogProvider>, std::string> model_catalog() override {
        if (!available) return std::unexpected(std::string("runtime missing"));
        return providers;
    }
    // One option per included provider and per configured profile, so the
    // tests see what the list handed on.
    std::vector<AgentModelOption> agent_model_options(const std::vector<CatalogProvider>& catalog,
                                                      const std::set<std::string>& included,
                                                      const std::set<std::string>& configured,
                                                      const Settings&) override {
        // Records the catalog size so that a test can tell the whole catalog from a filtered one.
        seen_catalog = catalog.size();
        std::vector<AgentModelOption> out;
        // The id sets are sorted, so options come out in id order, providers before profiles.
        for (const auto& id : included) out.push_back({.ui_provider_id = id, .configured = true});
        for (const auto& id : configured) out.push_back({.custom_profile_id = id, .configured = true});
        return out;
    }
    bool available = true;
    std::vector<CatalogProvider> providers;
    std::size_t seen_catalog = 0;
};

class FakeCredentials : public ProviderCredentialLookup {
public:
    std::expected<std::optional<ProviderCredentialState>, std::string> provider_credential(
        std::string_view provider_id) override {
        auto it = by_provider.find(std::string(provider_id));
        // nullopt becomes a successful result that holds no credential, unlike the failure that
        // the profile lookup below returns for an unknown id.
        if (it == by_provider.end()) return std::nullopt;
        return it->second;
    }
    std::expected<std::optional<ProviderCredentialState>, std::string> custom_profile_credential(
        const CustomLlmProfile& profile) override {
        auto it = by_profile.find(profile.id);
        // An unknown profile makes the lookup itself fail, so the custom-profile test also shows
        // that a failed lookup does not drop a profile with a local endpoint.
        if (it == by_profile.end()) return std::unexpected(std::string("lookup failed"));
        return it->second;
    }
    std::map<std::string, ProviderCredentialState> by_provider;
    std::map<std::string, ProviderCredentialState> by_profile;
};

class AgentModelOptionsTest : public testing::SettingsTest {
protected:
    core::ManualClock clock_;
    FakeCatalog catalog_;
    FakeCredentials credentials_;

    ProviderCredentialState usable() const {
        return {ProviderCredentialState::Kind::ApiKey, true, clock_.now() + std::chrono::hours(1)};
    }
};

TEST_F(AgentModelOptionsTest, NoRuntimeAndNoProfileGiveAnEmptyListAndOneLogLine) {
    catalog_.available = false;
    auto r = list_agent_model_options(catalog_, credentials_, clock_);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    // back() needs this to be the newest line, so nothing may be logged after the catalog failure
    // in the same call.
    EXPECT_NE(base::recent_log_lines().back().find("[agent-models] catalog_unavailable error=runtime missing"),
              std::string::npos);
}

std::vector<std::string> ids_of(const std::vector<AgentModelOption>& options) {
    std::vector<std::string> ids;
    // The prefix keeps a profile id from passing for a provider id.
    for (const auto& o : options) ids.push_back(o.custom_profile_id ? "profile:" + *o.custom_profile_id : o.ui_provider_id);
    return ids;
}

TEST_F(AgentModelOptionsTest, CatalogProvidersNeedAUsableCredential) {
    catalog_.providers = {
        {"deepseek", "DeepSeek", {{"deepseek-chat", "Chat", false, {}}}},
        {"kimi", "Kimi", {{"k2", "K2", false, {}}}},
        {"glm", "GLM", {{"glm-4", "GLM-4", true, {"low", "high"}}}},
        {"quillmark-custom:abc", "custom in catalog", {{"x", "x", false, {}}}},
    };
    credentials_.by_provider["deepseek"] = usable();
    credentials_.by_provider["kimi"] = {ProviderCredentialState::Kind::ApiKey, false, std::nullopt};
    credentials_.by_provider["glm"] = usable();
    // This one has a usable credential and still must not appear, because custom catalog ids are
    // skipped before their credential is looked up.
    credentials_.by_provider["quillmark-custom:abc"] = usable();
    ASSERT_TRUE(write_settings_file(Settings{}, flat_path()).has_value());

    auto r = list_agent_model_options(catalog_, credentials_, clock_);
    ASSERT_TRUE(r.has_value());
    // Four, not two: the catalog is passed on whole, and the filtering lies in the id set.
    EXPECT_EQ(catalog_.seen_catalog, 4u);
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"deepseek", "glm"}));

    // An expiry one second in the past drops "deepseek" while "glm" stays.
    credentials_.by_provider["deepseek"].expires_at = clock_.now() - std::chrono::seconds(1);
    r = list_agent_model_options(catalog_, credentials_, clock_);
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"glm"}));
}

TEST_F(AgentModelOptionsTest, CustomProfilesAreConfiguredByCredentialOrLocalEndpoint) {
    catalog_.available = false;
    Settings s;
    // The flat fields stand for the profile "default", as the expected id below shows, and the
    // loopback host makes it local.
    s.custom_llm_endpoint = "http://127.0.0.1:8000/v1";
    s.custom_llm_model = "local-model";
    CustomLlmProfile remote;
    remote.id = "aaaa1111";
    remote.name = "公网";
    remote.endpoint = "https://api.example/v1";
    remote.model = "remote-model";
    s.custom_llm_saved = {remote};
    ASSERT_TRUE(write_settings_file(s, flat_path()).has_value());

    auto r = list_agent_model_options(catalog_, credentials_, clock_);
    ASSERT_TRUE(r.has_value());
    // A local endpoint needs no credential; the remote one does.
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"profile:default"}));

    credentials_.by_profile["aaaa1111"] = usable();
    r = list_agent_model_options(catalog_, credentials_, clock_);
    // "aaaa1111" sorts before "default" in the id set, whatever the order of the profiles in the
    // settings.
    EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"profile:aaaa1111", "profile:default"}));

    AgentModelOption o{.ui_provider_id = "quillmark-custom:default", .host_provider_id = "quillmark-custom",
                       .custom_profile_id = "default", .model_id = "m"};
    const auto j = agent_model_options_json({o});
    // The keys are compared in sequence, so adding, removing or moving a JSON key breaks this
    // check.
    std::vector<std::string> keys;
    for (const auto& item : j[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ui_provider_id", "host_provider_id", "custom_profile_id",
                                              "provider_name", "model_id", "model_name", "reasoning",
                                              "thinking_levels", "thinking_levels_declared", "thinking_levels_auto",
                                              "effective_thinking_level", "configured"}));
    EXPECT_EQ(j[0]["custom_profile_id"], "default");
    EXPECT_TRUE(j[0]["effective_thinking_level"].is_null());
}

TEST_F(AgentModelOptionsTest, UnreadableSettingsFailTheCall) {
    // A lone brace is invalid JSON. The parse failure must fail the call rather than fall back to
    // default settings.
    write_text(flat_path(), "{");
    auto r = list_agent_model_options(catalog_, credentials_, clock_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("settings.json 格式错误: "));
}

TEST(AgentModelCredentials, UsableCredentials) {
    const core::SystemTime now{std::chrono::seconds(1000)};
    using K = ProviderCredentialState::Kind;
    EXPECT_TRUE(is_profile_verified_and_unexpired({K::ApiKey, true, std::nullopt}, now));
    EXPECT_TRUE(is_profile_verified_and_unexpired({K::SignIn, true, now + std::chrono::seconds(1)}, now));
    // The boundary case: an expiry at exactly now is refused.
    EXPECT_FALSE(is_profile_verified_and_unexpired({K::SignIn, true, now}, now));
    EXPECT_FALSE(is_profile_verified_and_unexpired({K::ApiKey, false, std::nullopt}, now));
    EXPECT_FALSE(is_profile_verified_and_unexpired({K::Other, true, std::nullopt}, now));
    // The leading space and the capitals must pass, as the function trims and lowers the text
    // before it tests the scheme.
    EXPECT_TRUE(check_endpoint_url_scheme(" HTTP://LOCALHOST:8000/v1"));
    EXPECT_TRUE(check_endpoint_url_scheme("https://192.168.3.4/v1"));
    EXPECT_FALSE(check_endpoint_url_scheme("https://api.example/v1"));
    EXPECT_FALSE(check_endpoint_url_scheme("ftp://127.0.0.1/"));
}

}  // namespace
}  // namespace qm::settings
