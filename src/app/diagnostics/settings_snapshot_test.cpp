#include "app/diagnostics/settings_snapshot.h"

#include <gtest/gtest.h>

#include "foundation/settings/settings_record.h"

namespace qm::diagnostics {
namespace {

TEST(SettingsSnapshot, StripsUserInformationOnly) {
    EXPECT_EQ(strip_url_userinfo(" http://u:p@a@host:8899/v1?x=1 "), "http://host:8899/v1?x=1");
    EXPECT_EQ(strip_url_userinfo("http://host/p@x"), "http://host/p@x");
    EXPECT_EQ(strip_url_userinfo("localhost:11434"), "localhost:11434");
    EXPECT_EQ(endpoint_host("http://u:p@127.0.0.1:8000/ocr?x=1"), "127.0.0.1:8000");
    EXPECT_EQ(endpoint_host(" localhost:8000 "), "localhost:8000");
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

#include <fstream>

#include "app/diagnostics/statistics.h"
#include "fs_test_support.h"

namespace qm::diagnostics {
namespace {

TEST(MaterialBands, SizeAndPageBandsInKeyOrder) {
    testing::TempDir root;
    auto write = [&](const std::string& name, std::size_t size) {
        std::ofstream(root.path() / name, std::ios::binary) << std::string(size, 'x');
    };
    write("a.txt", 10);
    write("b.docx", 2'000'000);
    write("broken.PDF", 10);
    const std::string r = root.path().string();
    auto bands = bucket_material_files({{r, "a.txt"}, {r, "b.docx"}, {r, "broken.PDF"}, {r, "missing"}},
                                       std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(bands.size_buckets, (core::Json::array({core::Json{{"key", "1–10MB"}, {"count", 1}},
                                                      core::Json{{"key", "<1MB"}, {"count", 2}},
                                                      core::Json{{"key", "读取失败"}, {"count", 1}}})));
    EXPECT_EQ(bands.page_buckets, (core::Json::array({core::Json{{"key", "非PDF"}, {"count", 3}},
                                                      core::Json{{"key", "页数读取失败"}, {"count", 1}}})));
    // A passed deadline counts nothing.
    auto none = bucket_material_files({{r, "a.txt"}}, std::chrono::steady_clock::now());
    EXPECT_TRUE(none.size_buckets.empty());
}

}  // namespace
}  // namespace qm::diagnostics
