#include "diagnostics/settings_snapshot.h"

#include <gtest/gtest.h>

#include "settings/settings_record.h"

namespace qm::diagnostics {
namespace {

TEST(SettingsSnapshot, StripsUserInformationOnly) {
    EXPECT_EQ(strip_url_userinfo(" http://u:p@a@host:8899/v1?x=1 "), "http://host:8899/v1?x=1");
    EXPECT_EQ(strip_url_userinfo("http://host/p@x"), "http://host/p@x");
    EXPECT_EQ(strip_url_userinfo("localhost:11434"), "localhost:11434");
}

TEST(SettingsSnapshot, NamesChoicesNotSecrets) {
    settings::Settings s;
    s.setup_completed = true;
    s.user_display_name = "  ";
    s.ocr_cloud_primary = "PADDLE-VL";
    s.ollama_endpoint = "http://me:pw@127.0.0.1:11434";
    s.pi_provider_id = " deepseek ";
    auto j = build_settings_snapshot(s, core::Json::object());
    EXPECT_EQ(j["setup_completed"], true);
    EXPECT_EQ(j["user_display_name_set"], false);
    EXPECT_EQ(j["ocr_cloud_primary"], "mineru");
    EXPECT_EQ(j["deepseek_endpoint"], "https://api.deepseek.com");
    EXPECT_EQ(j["local_server_endpoint"], "http://127.0.0.1:11434");
    EXPECT_EQ(j["local_server_auto_start"], true);
    EXPECT_EQ(j["cloud_llm_backend"], "deepseek");
    EXPECT_EQ(j["pi_selection_mode"], "inconsistent");
    EXPECT_EQ(j["pi_provider_id"], "deepseek");
    EXPECT_TRUE(j["custom_endpoint"].is_null());

    s.pi_model_id = std::string(30, 'q');
    s.cloud_llm_backend = "reradivi";
    s.custom_llm_endpoint = "https://k:secret@box.example/v1";
    j = build_settings_snapshot(s, core::Json::object());
    EXPECT_EQ(j["pi_selection_mode"], "explicit");
    EXPECT_TRUE(j["pi_model_label"].get<std::string>().starts_with("ref:"));
    EXPECT_EQ(j["cloud_llm_backend"], "custom");
    EXPECT_EQ(j["custom_endpoint"], "https://box.example/v1");
    EXPECT_TRUE(j["custom_model_label"].get<std::string>().starts_with("ref:"));
}

}  // namespace
}  // namespace qm::diagnostics
