/*
 * Sends JSON requests by command name through `call_command` and checks the JSON answer or the
 * exact refusal text, so argument keys, argument order, state lookups and error wording are tested
 * along with the settings code behind them. The fixture registers the commands before any managed
 * state exists. Tests that need a broker, an observer or a catalog add it midway, so one test can
 * see a command both without and with it. After a refused call the settings are often read back to
 * show that nothing changed.
 */
#include "foundation/settings/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/worker_pool.h"
#include "foundation/settings/agent_model_options.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/settings/v5_settings.h"
#include "data_home_test_support.h"

namespace qm::settings {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::invalid_args_text;
using commands::missing_key_text;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using core::Json;

namespace {

namespace fs = std::filesystem;
namespace st = qm::settings;

// Owns everything a command call needs, so a test only names the command and its arguments. The
// table holds pointers to the queue and the pool, which is why those two are declared before it:
// members are built in declaration order and destroyed in reverse, so the table goes first.
class SettingsCommandWiringTest : public testing::FreshDataHomeTest {
protected:
    SettingsCommandWiringTest() {
        // The body runs after every member is built, so `table_` is ready although it is declared
        // further down. `state_` is still empty here, which is fine because the handlers look up
        // managed state when they are called, not when they are registered.
        register_settings_commands(table_);
    }

    // With no arguments given, the payload is an empty object, so a missing key is refused by the
    // argument reader and not for a payload of the wrong shape.
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // The JSON answer of a call that must succeed.
    Json ok(std::string name, Json args = Json::object()) {
        // `name` is copied because the failure message below still needs it; `args` is not used
        // again and can be moved.
        const CommandAnswer a = call(name, std::move(args));
        // EXPECT and not ASSERT, since gtest's fatal assertions cannot be used in a function that
        // returns a value. After a failed call the test therefore goes on with the fallback below.
        EXPECT_TRUE(a.ok()) << name << ": " << (a.error() ? a.error()->text() : "");
        return a.json() ? *a.json() : Json();
    }
    // The counterpart of `ok`: the call must fail, and its error text is returned for comparison.
    // An unexpected success is recorded as a failure and gives an empty string.
    std::string refusal(std::string name, Json args = Json::object()) {
        const CommandAnswer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name << " answered " << a.body();
        return a.error() ? a.error()->text() : "";
    }

    SyncCommandQueue queue_{"qm-test-ipc"};
    core::WorkerPool pool_{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 2}};
    CommandTable table_{&queue_, &pool_};
    ManagedState state_;
};

TEST_F(SettingsCommandWiringTest, GetSettingsAnswersTheView) {
    const Json view = ok("get_settings");
    ASSERT_TRUE(view.is_object());
    // Comparing with a direct call of the command function shows that the table passes the view
    // through unchanged.
    EXPECT_EQ(view, st::get_settings_command().value());
    EXPECT_FALSE(view.contains("export_identity"));
    EXPECT_FALSE(view.contains("feishu_bot_auto_start"));
    EXPECT_EQ(view["feishu_reminder_days"], 7);
}

TEST_F(SettingsCommandWiringTest, SavedSettingsComeBackFromGet) {
    Json view = ok("get_settings");
    // The whole view is edited and sent back as the payload, so this also shows that the settings
    // reader accepts what `get_settings` answers.
    view["feishu_reminder_days"] = 3;
    view["pk_lawyer_name"] = "王 律师";
    EXPECT_TRUE(ok("save_settings", Json{{"payload", view}}).is_null());
    const Json after = ok("get_settings");
    EXPECT_EQ(after["feishu_reminder_days"], 3);
    EXPECT_EQ(after["pk_lawyer_name"], "王 律师");
    // A field that was not edited must survive the round trip.
    EXPECT_EQ(after["ollama_model"], view["ollama_model"]);

    // A payload the settings reader refuses is answered in the shell's words
    // and changes nothing.
    const std::string refused = refusal("save_settings", Json{{"payload", Json{{"feishu_reminder_days", "三"}}}});
    // Only the start is compared, because the rest is the reader's own wording. `record_arg`
    // refuses before the handler reaches the save, so the 3 stored earlier is still there.
    EXPECT_TRUE(refused.starts_with("invalid args `payload` for command `save_settings`: invalid type")) << refused;
    EXPECT_EQ(ok("get_settings")["feishu_reminder_days"], 3);
}

TEST_F(SettingsCommandWiringTest, OneValueCommandsUseTheirArgumentKeys) {
    // The provider choices live in the v5 document, which the first start
    // creates.
    const auto root = base::resolve_app_data_root(base::AppVariant::Stable);
    ASSERT_TRUE(root.has_value());
    ASSERT_TRUE(
        st::load_or_create_v5_settings(base::build_v5_paths(*root, base::AppVariant::Stable), base::AppVariant::Stable)
            .has_value());
    // One save and load pair: `saved` is expected both as the answer of the save and as what the
    // load returns afterwards.
    struct Case {
        const char* save;
        Json args;
        Json saved;
        const char* load;
    };
    // The padded " juhe " must come back as "juhe", so the first row also covers trimming.
    const std::vector<Case> cases = {
        {"save_v5_courier_provider", Json{{"provider", " juhe "}}, "juhe", "load_v5_courier_provider"},
        {"save_v5_web_search_provider", Json{{"provider", "exa"}}, "exa", "load_v5_web_search_provider"},
        {"save_contract_review_reviewer_name", Json{{"reviewerName", "王 律师"}}, "王 律师",
         "load_contract_review_reviewer_name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ok(c.save, c.args), c.saved) << c.save;
        EXPECT_EQ(ok(c.load), c.saved) << c.load;
    }
    // Provider names are matched with their case: "juhe" was accepted above, "Juhe" is refused.
    EXPECT_EQ(refusal("save_v5_courier_provider", Json{{"provider", "Juhe"}}), "不支持的快递查询服务商");

    const Json ack = {
        {"app_version", "0.5.43"}, {"revision", "2026-10-25"}, {"acknowledged_at", "2026-11-01T08:00:00Z"}};
    EXPECT_EQ(ok("independent_pi_acknowledge_risk", Json{{"ack", ack}}), ack);
    Json stale = ack;
    // An acknowledgement time of blanks only is readable as a string, so the record is parsed and
    // the refusal comes from the command itself, without the "invalid args" prefix.
    stale["acknowledged_at"] = "  ";
    EXPECT_EQ(refusal("independent_pi_acknowledge_risk", Json{{"ack", stale}}), "风险声明版本无效，请重新确认");
}

TEST_F(SettingsCommandWiringTest, AMissingArgumentGetsTheShellsRefusal) {
    struct Case {
        const char* command;
        Json args;  // every key but the one named
        const char* missing;
    };
    // Some rows pass a snake_case key such as `reviewer_name` where `reviewerName` is expected.
    // They must be refused as missing, so no other spelling is accepted. Commands with two
    // arguments leave out one at a time, since a handler stops at the first key it cannot read.
    const std::vector<Case> cases = {
        {"save_settings", Json::object(), "payload"},
        {"save_v5_courier_provider", Json::object(), "provider"},
        {"save_v5_web_search_provider", Json::object(), "provider"},
        {"save_contract_review_reviewer_name", Json{{"reviewer_name", "王"}}, "reviewerName"},
        {"independent_pi_acknowledge_risk", Json::object(), "ack"},
        {"add_custom_llm_profile", Json{{"name", "公司"}}, "activate"},
        {"rename_custom_llm_profile", Json{{"name", "律所"}}, "id"},
        {"rename_custom_llm_profile", Json{{"id", "default"}}, "name"},
        {"activate_custom_llm_profile", Json::object(), "id"},
        {"select_custom_llm_model", Json{{"profile_id", "default"}, {"modelId", "qwen"}}, "profileId"},
        {"select_custom_llm_model", Json{{"profileId", "default"}}, "modelId"},
        {"create_local_kb", Json::object(), "path"},
        {"migrate_local_kb", Json{{"target_path", "/tmp/x"}}, "targetPath"},
        {"report_ui_stage", Json::object(), "stage"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.command, c.args),
                  invalid_args_text(c.missing, c.command, missing_key_text(c.command, c.missing)));
    }
    // Nothing was written by the refused calls.
    EXPECT_EQ(ok("load_contract_review_reviewer_name"), "");
    // The refused `add_custom_llm_profile` did carry a name, yet no profile may appear: both
    // arguments are read before the command function runs.
    EXPECT_EQ(ok("get_settings")["custom_llm_saved"], Json::array());
}

// Stands in for the broker: each revocation succeeds and its profile id is kept for the test to
// inspect.
class RecordingRevoker : public st::CredentialRevoker {
public:
    std::expected<void, std::string> revoke(std::string_view profile_id) override {
        // Stores a string of its own, as the view is only sure to be valid during the call.
        revoked.emplace_back(profile_id);
        return {};
    }
    std::vector<std::string> revoked;
};

TEST_F(SettingsCommandWiringTest, RemovingAProfileNeedsTheBroker) {
    const Json added = ok("add_custom_llm_profile", Json{{"name", "公司"}, {"activate", false}});
    ASSERT_EQ(added["custom_llm_saved"].size(), 1u);
    const std::string id = added["custom_llm_saved"][0]["id"];

    // The handler looks up the broker before it reads `id`, so the refusal names `broker` even
    // though the id is valid, and the profile is kept.
    EXPECT_EQ(refusal("remove_custom_llm_profile", Json{{"id", id}}),
              "命令 remove_custom_llm_profile 的参数 `broker` 需要的托管状态尚未注册");
    EXPECT_EQ(ok("get_settings")["custom_llm_saved"].size(), 1u) << "nothing is removed without the broker";

    auto revoker = std::make_shared<RecordingRevoker>();
    // Registered under the interface type, because that is the type the handler asks for. The test
    // keeps its own shared pointer so it can read `revoked` afterwards.
    ASSERT_TRUE(state_.manage<st::CredentialRevoker>(revoker));
    const Json removed = ok("remove_custom_llm_profile", Json{{"id", id}});
    EXPECT_EQ(removed["custom_llm_saved"], Json::array());
    EXPECT_EQ(revoker->revoked, std::vector<std::string>{id});
}

TEST_F(SettingsCommandWiringTest, ProfileCommandsChangeTheSettings) {
    const Json added = ok("add_custom_llm_profile", Json{{"name", "公司"}, {"activate", true}});
    const std::string id = added["custom_llm_active_id"];
    EXPECT_EQ(ok("rename_custom_llm_profile", Json{{"id", id}, {"name", "律所"}})["custom_llm_active_name"], "律所");
    EXPECT_EQ(ok("activate_custom_llm_profile", Json{{"id", "default"}})["custom_llm_active_id"], "default");
    // "default" was made active just before, so this shows that selecting a model also activates
    // the profile it belongs to. The model name is trimmed on the way.
    const Json selected = ok("select_custom_llm_model", Json{{"profileId", id}, {"modelId", " qwen-72b "}});
    EXPECT_EQ(selected["custom_llm_active_id"], id);
    EXPECT_EQ(selected["custom_llm_model"], "qwen-72b");
    EXPECT_EQ(refusal("select_custom_llm_model", Json{{"profileId", id}, {"modelId", " "}}), "型号不能为空。");
    // The view still equals the answer of the last successful selection, so the refused blank
    // model changed nothing.
    EXPECT_EQ(ok("get_settings"), selected);
}

// Picking a model verified before tells the observer once the choice is
// saved; a model being set up (not verified yet), a refused choice, a
// rename, or a save that keeps the model does not.
TEST_F(SettingsCommandWiringTest, ChoosingAVerifiedModelTellsTheObserver) {
    // Without an observer a choice only changes the settings.
    const Json added = ok("add_custom_llm_profile", Json{{"name", "公司"}, {"activate", true}});
    const std::string id = added["custom_llm_active_id"];
    ok("select_custom_llm_model", Json{{"profileId", id}, {"modelId", "qwen"}});

    int told = 0;
    ASSERT_TRUE(state_.manage<st::ModelChoiceObserver>(std::make_shared<st::ModelChoiceObserver>(
        st::ModelChoiceObserver{[&told] { ++told; }})));
    // The choice is saved, but `chosen` reads the settings again and finds no verification time,
    // so the observer stays silent.
    ok("select_custom_llm_model", Json{{"profileId", id}, {"modelId", "qwen-72b"}});
    EXPECT_EQ(told, 0) << "a model not verified yet is still being set up";

    // Verified, its abilities probed: as the activation leaves it.
    Json settings = ok("get_settings");
    // Only the presence of these two fields is checked, so saving them by hand is enough to make
    // the model count as verified.
    settings["custom_llm_verified_at"] = "2026-03-01T08:00:00+00:00";
    settings["custom_llm_supports_tools"] = true;
    ok("save_settings", Json{{"payload", settings}});
    EXPECT_EQ(told, 0) << "a save that keeps the model is no choice";
    // Selecting goes through `chosen` without comparing models, so picking the same one again
    // counts as a choice, and it keeps the verification.
    ok("select_custom_llm_model", Json{{"profileId", id}, {"modelId", "qwen-72b"}});
    EXPECT_EQ(told, 1);
    // Neither refusal may notify, since `chosen` looks at the observer only after a success; a
    // rename never goes through `chosen`.
    refusal("select_custom_llm_model", Json{{"profileId", id}, {"modelId", " "}});
    refusal("activate_custom_llm_profile", Json{{"id", "missing"}});
    ok("rename_custom_llm_profile", Json{{"id", id}, {"name", "律所"}});
    EXPECT_EQ(told, 1);
    ok("select_custom_llm_model", Json{{"profileId", id}, {"modelId", "qwen-7b"}});
    EXPECT_EQ(told, 1) << "another model clears what was probed until it is verified";

    settings = ok("get_settings");
    // A provider other than the custom one needs no verification fields here. The changed provider
    // and model make the save count as a choice, so `told` goes from 1 to 2.
    settings["pi_provider_id"] = "deepseek";
    settings["pi_model_id"] = "deepseek-chat";
    ok("save_settings", Json{{"payload", settings}});
    EXPECT_EQ(told, 2);
}

TEST_F(SettingsCommandWiringTest, KnowledgeBaseCommandsRunOnThePool) {
    const std::string kb = (base_ / "kb").string();
    const Json created = ok("create_local_kb", Json{{"path", kb}});
    EXPECT_EQ(created["path"], kb);
    EXPECT_EQ(created["reused_existing"], false);
    const Json moved = ok("migrate_local_kb", Json{{"targetPath", (base_ / "kb2").string()}});
    // `fs::canonical` throws for a path that does not exist, so this also shows that the migration
    // created the target.
    EXPECT_EQ(moved["target"], fs::canonical(base_ / "kb2").string());
    EXPECT_EQ(ok("get_settings")["local_kb_root"], fs::canonical(base_ / "kb2").string());
}

// A catalog that cannot be read, as when the runtime is not started.
class NoCatalog : public st::AgentModelCatalogSource {
public:
    std::expected<std::vector<st::CatalogProvider>, std::string> model_catalog() override {
        return std::unexpected(std::string("运行时未启动"));
    }
    std::vector<st::AgentModelOption> agent_model_options(const std::vector<st::CatalogProvider>&,
                                                          const std::set<std::string>&, const std::set<std::string>&,
                                                          const st::Settings&) override {
        return {};
    }
};
// Both lookups succeed and find nothing: an empty optional inside a good result, which differs
// from a failed lookup.
class NoCredentials : public st::ProviderCredentialLookup {
public:
    std::expected<std::optional<st::ProviderCredentialState>, std::string> provider_credential(
        std::string_view) override {
        return std::optional<st::ProviderCredentialState>();
    }
    std::expected<std::optional<st::ProviderCredentialState>, std::string> custom_profile_credential(
        const st::CustomLlmProfile&) override {
        return std::optional<st::ProviderCredentialState>();
    }
};

TEST_F(SettingsCommandWiringTest, AgentModelOptionsNeedTheRuntimeAndTheBroker) {
    // The handler asks for `app` before `broker`, so with neither registered the first refusal
    // names `app`; once the catalog is there, the next one names `broker`.
    EXPECT_EQ(refusal("list_agent_model_options"), "命令 list_agent_model_options 的参数 `app` 需要的托管状态尚未注册");
    ASSERT_TRUE(state_.manage<st::AgentModelCatalogSource>(std::make_shared<NoCatalog>()));
    EXPECT_EQ(refusal("list_agent_model_options"),
              "命令 list_agent_model_options 的参数 `broker` 需要的托管状态尚未注册");
    ASSERT_TRUE(state_.manage<st::ProviderCredentialLookup>(std::make_shared<NoCredentials>()));
    // No catalog and no profile with an endpoint: an empty list, not an error.
    EXPECT_EQ(ok("list_agent_model_options"), Json::array());
}

TEST_F(SettingsCommandWiringTest, ReportUiStageIsRegisteredOnce) {
    // The fixture has already registered all the settings commands, so this check covers the whole
    // set and not just one name.
    EXPECT_TRUE(table_.conflicts().empty());
    EXPECT_TRUE(ok("report_ui_stage", Json{{"stage", "settings-wired"}}).is_null());
}

}  // namespace
}  // namespace qm::settings
