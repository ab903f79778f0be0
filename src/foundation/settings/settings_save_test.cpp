#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/settings_test_support.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

using testing::SettingsTest;

class SettingsSaveTest : public SettingsTest {
protected:
    // A stored record with everything the settings screen never sees.
    Settings stored_with_hidden_keys() {
        Settings s{};
        s.export_identity = ExportIdentitySettings{};
        s.export_identity->firm_name = {IdentityFieldMode::fill, "某某律所"};
        s.feishu_bot_user_chat_type = "p2p";
        s.feishu_bot_user_receive_id = "ou_1";
        s.feishu_bot_user_tenant_key = "tk";
        s.feishu_bot_binding_version = 1;
        s.feishu_bot_auto_start = true;
        s.team = LegacyTeamIdentity{"t", "团队", "team-secret-value", "m", "我", "owner", "pair-123"};
        CustomLlmProfile saved;
        saved.id = "aaaa1111";
        saved.name = "公司";
        saved.endpoint = "https://corp.example/v1";
        s.custom_llm_saved = {saved};
        s.custom_llm_active_id = "bbbb2222";
        s.custom_llm_active_name = "家里";
        s.custom_llm_endpoint = "https://home.example/v1";
        s.custom_llm_model = "home-model";
        s.local_kb_root = "/srv/kb";
        return s;
    }
    std::expected<void, std::string> save(const Settings& s) {
        auto guard = lock_settings_write();
        if (!guard) return std::unexpected(guard.error());
        return save_typed_v5_settings(s, false, false);
    }
};

TEST_F(SettingsSaveTest, TheSettingsViewSavedBackKeepsEverythingItLeftOut) {
    const Settings stored = stored_with_hidden_keys();
    ASSERT_TRUE(write_settings_file(stored, flat_path()).has_value());

    auto view = get_settings_command();
    ASSERT_TRUE(view.has_value());
    for (const char* key : {"feishu_bot_user_chat_type", "feishu_bot_user_receive_id", "feishu_bot_user_tenant_key",
                            "feishu_bot_binding_version", "feishu_bot_auto_start", "export_identity"}) {
        EXPECT_FALSE(view->contains(key)) << key;
    }
    EXPECT_FALSE((*view)["team"].contains("team_secret"));
    EXPECT_FALSE((*view)["team"].contains("pairing_code"));
    EXPECT_EQ(core::to_json_text(*view).find("team-secret-value"), std::string::npos);

    // The screen sends the view back, with a different active profile id and
    // an empty knowledge-base root.
    auto payload = settings_from_json(*view);
    ASSERT_TRUE(payload.has_value()) << payload.error();
    payload->custom_llm_active_id = "aaaa1111";
    payload->custom_llm_endpoint = "https://evil.example/v1";
    payload->custom_llm_saved.clear();
    payload->local_kb_root = "  ";
    payload->local_kb_enabled = false;
    ASSERT_TRUE(save_settings_command(*payload).has_value());

    const Settings after = load_settings().value();
    EXPECT_EQ(after.export_identity, stored.export_identity);
    // The membership stays; its secrets are never written to this file.
    auto membership = stored.team;
    ASSERT_TRUE(membership.has_value());
    membership->team_secret.clear();
    membership->pairing_code.reset();
    EXPECT_EQ(after.team, membership);
    EXPECT_EQ(after.feishu_bot_auto_start, true);
    EXPECT_EQ(after.feishu_bot_binding_version, 1u);
    EXPECT_EQ(after.feishu_bot_user_receive_id, "ou_1");
    EXPECT_EQ(after.custom_llm_active_id, "bbbb2222");
    EXPECT_EQ(after.custom_llm_endpoint, "https://home.example/v1");
    EXPECT_EQ(after.custom_llm_saved, stored.custom_llm_saved);
    EXPECT_EQ(after.local_kb_root, "/srv/kb");
    EXPECT_EQ(after.local_kb_enabled, true);
    // The effective values the view showed are stored now.
    EXPECT_EQ(after.local_server_auto_start, true);
}

TEST_F(SettingsSaveTest, ValidationRefusalsWriteNothing) {
    struct Case {
        std::function<void(Settings&)> edit;
        std::string error;
    };
    const Case cases[] = {
        {[](Settings& s) { s.ocr_provider = "local"; s.local_ocr_endpoint = "  "; },
         "请填写本地 OCR 服务地址，例如 http://192.168.1.20:8893"},
        {[](Settings& s) { s.ocr_provider = "local"; s.local_ocr_endpoint = "http://ocr.example.com:8893"; },
         "本地 OCR 必须使用 HTTPS，或本机/局域网/Tailscale 上的 HTTP"},
        {[](Settings& s) { s.ocr_provider = "local"; s.local_ocr_endpoint = "http://192.168.1.20:8893/?a=1"; },
         "本地 OCR 地址不得包含 query 或 fragment"},
        {[](Settings& s) { s.ocr_provider = "local"; s.local_ocr_endpoint = "http://[zz]:1"; },
         "本地 OCR 地址不是有效 URL"},
        {[](Settings& s) { s.ocr_provider = "local"; s.local_ocr_endpoint = "http://u:p@10.0.0.2:8893"; },
         "本地 OCR 地址不得包含用户名、密码或 Token"},
        {[](Settings& s) { s.custom_llm_endpoint = "not a url"; }, "自定义 AI 接口地址不是有效 URL"},
        {[](Settings& s) { s.custom_llm_endpoint = "https://key:sk-1@api.example/v1"; },
         "自定义 AI 接口地址不得包含用户名、密码或 Token"},
        {[](Settings& s) { s.custom_llm_endpoint = "https://api.example/v1#x"; }, "自定义 AI 接口地址不得包含 fragment"},
        {[](Settings& s) { s.custom_llm_endpoint = "https://api.example/v1?key=sk-1"; },
         "自定义 AI 接口地址不得包含 query；API Key 请只保存在凭据保险库"},
        {[](Settings& s) { s.custom_llm_endpoint = "ftp://api.example/v1"; },
         "自定义 AI 接口地址必须以 http:// 或 https:// 开头"},
        {[](Settings& s) { s.network_proxy_url = "socks5://127.0.0.1:1080"; },
         "网络代理地址只支持 http:// 或 https:// 开头"},
        {[](Settings& s) { s.custom_llm_input_modalities = std::vector<std::string>{"image", "text"}; },
         std::string(kInvalidInputModalities)},
    };
    ASSERT_TRUE(save(Settings{}).has_value());
    create_v5();
    const std::string flat_before = read_text(flat_path());
    const std::string v5_before = read_text(paths_.settings_path);
    for (const auto& c : cases) {
        Settings s{};
        c.edit(s);
        auto r = save(s);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(read_text(flat_path()), flat_before);
    EXPECT_EQ(read_text(paths_.settings_path), v5_before);
}

TEST_F(SettingsSaveTest, LocalOcrAddressesThatPass) {
    for (const char* url : {"https://ocr.example.com", " http://192.168.1.20:8893 ", "http://100.101.102.103:8893",
                            "http://localhost:8893", "http://[::1]:8893",
                            // The client's reading of this host is 192.168.1.20.
                            "http://0xC0.0xA8.1.20:8893"}) {
        Settings s{};
        s.ocr_provider = "local";
        s.local_ocr_endpoint = url;
        EXPECT_TRUE(save(s).has_value()) << url;
    }
    Settings capital{};
    capital.ocr_provider = "Local";
    capital.local_ocr_endpoint = "http://ocr.example.com";
    EXPECT_TRUE(save(capital).has_value());
}

TEST_F(SettingsSaveTest, WithoutAV5DocumentOnlyTheFlatFileIsWritten) {
    Settings s{};
    s.user_display_name = "王";
    ASSERT_TRUE(save(s).has_value());
    EXPECT_TRUE(exists(flat_path()));
    EXPECT_FALSE(exists(paths_.settings_path));
}

TEST_F(SettingsSaveTest, SharedKeysAreMirroredIntoTheV5Document) {
    V5Settings doc = create_v5();
    ensure_migrated(doc).tools.courier_provider = "juhe";
    doc.migrated->knowledge.law_db_path = "/data/law.db";
    ASSERT_TRUE(update_v5_settings(paths_, base::AppVariant::Stable, doc).has_value());

    Settings s{};
    s.user_display_name = "王律师";
    s.cloudflare_account_id = "  ABCdef0123456789ABCDEF0123456789 ";
    s.kuaidi100_customer = "   ";
    s.pi_provider_models = {{"deepseek", "deepseek-chat"}};
    s.local_kb_root = " /srv/kb ";
    s.close_to_tray = false;
    ASSERT_TRUE(save(s).has_value());
    EXPECT_FALSE(close_to_tray_enabled());

    const V5Settings after = load_v5_settings(paths_, base::AppVariant::Stable).value();
    const V5MigratedSettings& m = *after.migrated;
    EXPECT_EQ(m.profile.user_display_name, "王律师");
    EXPECT_EQ(m.tools.cloudflare_account_id, "abcdef0123456789abcdef0123456789");
    EXPECT_FALSE(m.tools.kuaidi100_customer.has_value());
    EXPECT_EQ(m.ai.pi_provider_models, s.pi_provider_models);
    EXPECT_EQ(m.knowledge.local_kb_root, "/srv/kb");
    EXPECT_EQ(m.knowledge.local_kb_enabled, true);
    // Keys of the v5 document alone stay as they were.
    EXPECT_EQ(m.tools.courier_provider, "juhe");
    EXPECT_EQ(m.knowledge.law_db_path, "/data/law.db");
    EXPECT_EQ(after.installation_id, doc.installation_id);
    // The flat file keeps its own form.
    const Settings flat = load_settings().value();
    EXPECT_EQ(flat.cloudflare_account_id, "  ABCdef0123456789ABCDEF0123456789 ");
    EXPECT_EQ(flat.local_kb_root, " /srv/kb ");

    // A later save with a blank root takes the root of the v5 document.
    Settings blank{};
    ASSERT_TRUE(write_settings_file(blank, flat_path()).has_value());
    ASSERT_TRUE(save(blank).has_value());
    EXPECT_EQ(load_settings()->local_kb_root, "/srv/kb");
    set_close_to_tray_enabled(true);
}

TEST_F(SettingsSaveTest, AFailedFlatWriteRollsTheV5DocumentBack) {
    create_v5();
    ASSERT_TRUE(save(Settings{}).has_value());
    const std::string v5_before = read_text(paths_.settings_path);
    const std::string flat_before = read_text(flat_path());

    testing::fail_writes_of(flat_path());
    Settings s{};
    s.user_display_name = "不会保存";
    auto r = save(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "写 settings.json 失败: Input/output error (os error 5)");
    EXPECT_EQ(read_text(paths_.settings_path), v5_before);
    EXPECT_EQ(read_text(flat_path()), flat_before);
    EXPECT_NE(base::recent_log_lines().back().find("[settings] operation=save_settings failed:error_type="),
              std::string::npos);
}

TEST_F(SettingsSaveTest, AFailedRollbackIsReportedByErrorClassOnly) {
    create_v5();
    ASSERT_TRUE(save(Settings{}).has_value());
    // The v5 write succeeds once, then the flat write and the rollback fail.
    auto calls = std::make_shared<int>(0);
    const fs::path v5 = paths_.settings_path;
    detail::set_before_write_hook([calls, v5](const fs::path& target) -> core::IoResult<void> {
        if (target == v5 && (*calls)++ == 0) return {};
        return std::unexpected(core::IoError::from_errno(EIO));
    });
    Settings s{};
    s.user_display_name = "x";
    auto r = save(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "保存设置失败，typed v5 回滚也失败；请重启后检查设置");
    const std::string line = base::recent_log_lines().back();
    EXPECT_NE(line.find("[settings] legacy 写入失败且 typed v5 回滚失败:error_type="), std::string::npos) << line;
    EXPECT_NE(line.find(" rollback_error_type="), std::string::npos);
    EXPECT_EQ(line.find("Input/output"), std::string::npos);
}

TEST_F(SettingsSaveTest, AnUnreadableV5DocumentStopsTheSave) {
    ASSERT_TRUE(save(Settings{}).has_value());
    write_text(paths_.settings_path, "{");
    const std::string flat_before = read_text(flat_path());
    auto r = save(Settings{});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("读取 typed v5 settings 失败: v5 settings JSON 无效：")) << r.error();
    EXPECT_EQ(read_text(flat_path()), flat_before);
}

TEST_F(SettingsSaveTest, AsrStampsAndCapabilitiesFollowTheStoredRecord) {
    Settings stored{};
    stored.cloud_asr_endpoint = "https://asr.example";
    stored.cloud_asr_verified_at = "2026-01-01T00:00:00Z";
    stored.custom_llm_endpoint = "https://box.example/v1";
    stored.custom_llm_context_window = 32000;
    ASSERT_TRUE(write_settings_file(stored, flat_path()).has_value());

    Settings next = stored;
    next.cloud_asr_endpoint = "https://asr2.example";
    next.custom_llm_endpoint = "https://box2.example/v1";
    ASSERT_TRUE(save(next).has_value());
    const Settings after = load_settings().value();
    EXPECT_FALSE(after.cloud_asr_verified_at.has_value());
    // The active profile's keys are restored only when the payload names
    // another profile; here the endpoint changed and the probe was dropped.
    EXPECT_EQ(after.custom_llm_endpoint, "https://box2.example/v1");
    EXPECT_FALSE(after.custom_llm_context_window.has_value());
}

// No key or token the user types reaches settings.json: keys belong to the
// credential vault, and keys the record does not know are not written.
TEST_F(SettingsSaveTest, SecretsNeverReachTheSettingsFile) {
    auto payload = settings_from_json(core::Json::parse(
        R"({"user_display_name":"王","api_key":"sk-live-123456","custom_llm_api_key":"sk-live-abcdef",
            "custom_llm_saved":[{"id":"aaaa1111","name":"x","api_key":"sk-live-zzz"}]})"));
    ASSERT_TRUE(payload.has_value());
    ASSERT_TRUE(save(*payload).has_value());
    create_v5();
    ASSERT_TRUE(save(*payload).has_value());
    for (const fs::path& p : {flat_path(), paths_.settings_path}) {
        const std::string text = read_text(p);
        EXPECT_EQ(text.find("sk-live"), std::string::npos) << p;
        EXPECT_EQ(text.find("api_key"), std::string::npos) << p;
    }
}

}  // namespace
}  // namespace qm::settings
