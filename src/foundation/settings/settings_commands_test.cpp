/*
 * Runs the settings commands against real files under the fixture's paths and checks both the
 * answer and what a fresh load then finds. The flat file appears as soon as a test or a command
 * writes it, while the v5 document exists only after create_v5(), so tests that need it call that
 * first. Commands share state through these files alone, which is why the steps inside a test
 * depend on their order. RecordingRevoker takes the place of the credential vault so that a failed
 * key removal can be staged.
 */
#include "foundation/settings/settings_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/settings/settings_test_support.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

using testing::SettingsTest;

class SettingsCommandsTest : public SettingsTest {};

TEST_F(SettingsCommandsTest, GetSettingsShowsRewrittenBackendsAndEffectiveDefaults) {
    // Just two keys are written, so the other values in the view come from defaults; the spaces
    // around the retired backend name must not stop it from being rewritten.
    write_text(flat_path(), R"({"agent_runtime":"pi","cloud_llm_backend":" reradivi "})");
    auto view = get_settings_command();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ((*view)["cloud_llm_backend"], "custom");
    EXPECT_EQ((*view)["ollama_model"], "MiniCPM-V-4_6-Q8_0.gguf");
    EXPECT_EQ((*view)["feishu_reminder_days"], 7);
    // Indexing a non-const JSON object inserts a null for a missing key, so the size is compared
    // before `team` is looked up. The team's two secrets sit inside `team` and play no part in
    // this top-level count.
    EXPECT_EQ(view->size(), kSettingsKeyCount - 6);
    EXPECT_TRUE((*view)["team"].is_null());
}

TEST_F(SettingsCommandsTest, CourierProvider) {
    create_v5();
    EXPECT_EQ(load_v5_courier_provider_command().value(), "kuaidi100");
    // The answer is the trimmed value that was stored, not the argument as given.
    EXPECT_EQ(save_v5_courier_provider_command(" juhe ").value(), "juhe");
    EXPECT_EQ(load_v5_courier_provider_command().value(), "juhe");
    // Matching is case-sensitive, and a refused name leaves the earlier choice in place.
    EXPECT_EQ(save_v5_courier_provider_command("Juhe").error(), "不支持的快递查询服务商");
    EXPECT_EQ(load_v5_courier_provider_command().value(), "juhe");
    // The flat file is not touched.
    EXPECT_FALSE(exists(flat_path()));
    // Reloading the document shows that the choice reached the v5 tools group, with a neighbouring
    // field of that group still true.
    auto doc = load_v5_settings(paths_, base::AppVariant::Stable).value();
    EXPECT_EQ(doc.migrated->tools.courier_provider, "juhe");
    EXPECT_TRUE(doc.migrated->tools.enterprise_fallback_to_yuandian);

    ::unlink(paths_.settings_path.c_str());
    // Without the document the load fails with the I/O error behind its own prefix; it does not
    // fall back to "kuaidi100".
    EXPECT_EQ(load_v5_courier_provider_command().error(),
              "读取 typed v5 快递设置失败: 无法读写 v5 settings：No such file or directory (os error 2)");
}

TEST_F(SettingsCommandsTest, WebSearchProvider) {
    V5Settings doc = create_v5();
    EXPECT_EQ(load_v5_web_search_provider_command().value(), "deepseek");
    // The courier command accepts " juhe " with its spaces, but " exa" is refused here.
    EXPECT_EQ(save_v5_web_search_provider_command(" exa").error(), "不支持的联网服务");
    EXPECT_EQ(save_v5_web_search_provider_command("firecrawl").value(), "firecrawl");
    EXPECT_EQ(load_v5_web_search_provider_command().value(), "firecrawl");

    doc = load_v5_settings(paths_, base::AppVariant::Stable).value();
    // update_v5_settings does not check provider names, so it can plant one the save command would
    // refuse. Loading then answers "deepseek" and logs a line instead of failing.
    doc.migrated->tools.web_search_provider = "bing";
    ASSERT_TRUE(update_v5_settings(paths_, base::AppVariant::Stable, doc).has_value());
    EXPECT_EQ(load_v5_web_search_provider_command().value(), "deepseek");
    // back() is the newest line, so nothing may log between the load and this check.
    EXPECT_NE(base::recent_log_lines().back().find("[web-service] settings_provider_unknown using_default=deepseek"),
              std::string::npos);
}

TEST_F(SettingsCommandsTest, ReviewerNameAndRiskAcknowledgement) {
    EXPECT_EQ(load_contract_review_reviewer_name_command().value(), "");
    // Outer spaces are dropped and the inner run of two becomes one: " 李  律师 " is stored as "李
    // 律师".
    EXPECT_EQ(save_contract_review_reviewer_name_command(" 李  律师 ").value(), "李 律师");
    EXPECT_EQ(load_contract_review_reviewer_name_command().value(), "李 律师");

    // Differs from the accepted record below only in its blank time, so the blank time is what
    // causes the refusal.
    const IndependentPiAcknowledgement stale{"0.5.43", "2026-10-25", "  "};
    EXPECT_EQ(independent_pi_acknowledge_risk_command(stale).error(), "风险声明版本无效，请重新确认");
    const IndependentPiAcknowledgement ack{"0.5.43", "2026-10-25", "2026-11-01T08:00:00Z"};
    auto answered = independent_pi_acknowledge_risk_command(ack);
    ASSERT_TRUE(answered.has_value());
    // Comparing the dumped text also pins the key order, which follows the record's descriptor.
    EXPECT_EQ(answered->dump(), R"({"app_version":"0.5.43","revision":"2026-10-25","acknowledged_at":"2026-11-01T08:00:00Z"})");
    EXPECT_EQ(load_settings()->independent_pi_acknowledgement, ack);
}

TEST_F(SettingsCommandsTest, ReportUiStageWritesOneStartupLine) {
    EXPECT_TRUE(report_ui_stage_command("first_paint").is_null());
    // The command answers null, so its effect shows only in the log. The match stops before the
    // elapsed time, which varies.
    const std::string line = base::recent_log_lines().back();
    EXPECT_NE(line.find("[startup] ui_stage=first_paint elapsed_ms="), std::string::npos) << line;
}

TEST_F(SettingsCommandsTest, ProfileCommands) {
    auto added = add_custom_llm_profile_command("公司", true);
    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_EQ((*added)["cloud_llm_backend"], "custom");
    EXPECT_EQ((*added)["pi_provider_id"], "quillmark-custom");
    // A new profile has no model yet, so the active model is null and the per-provider map has no
    // entry for it.
    EXPECT_TRUE((*added)["pi_model_id"].is_null());
    EXPECT_FALSE((*added)["pi_provider_models"].contains("quillmark-custom"));
    EXPECT_EQ((*added)["custom_llm_active_name"], "公司");
    // Ids are generated, so this one is kept for the later steps.
    const std::string new_id = (*added)["custom_llm_active_id"];
    ASSERT_EQ((*added)["custom_llm_saved"].size(), 1u);
    // Activating the new profile moved the previous one into the saved list; the active profile
    // itself is not listed there.
    EXPECT_EQ((*added)["custom_llm_saved"][0]["id"], "default");

    EXPECT_EQ(rename_custom_llm_profile_command(new_id, "  ").error(), "名字不能为空。");
    EXPECT_EQ((*rename_custom_llm_profile_command(new_id, "律所"))["custom_llm_active_name"], "律所");
    EXPECT_EQ(activate_custom_llm_profile_command("missing").error(), kProfileNotFound);

    EXPECT_EQ(select_custom_llm_model_command(new_id, "  ").error(), "型号不能为空。");
    // Choosing a model of an inactive profile also activates that profile, and the trimmed model
    // id lands in custom_llm_model, pi_model_id and the provider map alike.
    auto selected = select_custom_llm_model_command("default", " qwen-72b ");
    ASSERT_TRUE(selected.has_value()) << selected.error();
    EXPECT_EQ((*selected)["custom_llm_active_id"], "default");
    EXPECT_EQ((*selected)["custom_llm_model"], "qwen-72b");
    EXPECT_EQ((*selected)["pi_model_id"], "qwen-72b");
    EXPECT_EQ((*selected)["pi_provider_models"]["quillmark-custom"], "qwen-72b");
    EXPECT_TRUE((*selected)["custom_llm_context_window"].is_null());

    // The v5 document follows when it exists.
    create_v5();
    // Until now only the flat file existed; from here an activation has to reach both.
    ASSERT_TRUE(activate_custom_llm_profile_command(new_id).has_value());
    auto doc = load_v5_settings(paths_, base::AppVariant::Stable).value();
    EXPECT_EQ(doc.migrated->ai.custom_llm_active_id, new_id);
}

// Fake vault that remembers the ids it was asked to revoke and fails on demand.
class RecordingRevoker : public CredentialRevoker {
public:
    std::expected<void, std::string> revoke(std::string_view profile_id) override {
        // Recorded before the failure is decided, so a failed attempt is still visible to the
        // test.
        revoked.emplace_back(profile_id);
        if (fail) return std::unexpected(std::string("读取 v5 Pi 凭据状态失败：vault locked"));
        return {};
    }
    std::vector<std::string> revoked;
    bool fail = false;
};

TEST_F(SettingsCommandsTest, RemovingAProfileRevokesItsKeyAfterTheSave) {
    auto added = add_custom_llm_profile_command("公司", false);
    ASSERT_TRUE(added.has_value());
    // Added without activation, so the new profile is the first saved entry and "default" stays
    // active.
    const std::string id = (*added)["custom_llm_saved"][0]["id"];

    RecordingRevoker revoker;
    // An unknown id is refused before the revoker is asked for anything.
    EXPECT_EQ(remove_custom_llm_profile_command("zzz", revoker).error(), kProfileNotFound);
    EXPECT_TRUE(revoker.revoked.empty());

    revoker.fail = true;
    // The id is passed with spaces around it, yet the revoker must receive the trimmed form.
    auto removed = remove_custom_llm_profile_command(" " + id + " ", revoker);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "读取 v5 Pi 凭据状态失败：vault locked") << "the revoker's sentence, not wrapped again";
    EXPECT_EQ(revoker.revoked, std::vector<std::string>{id});
    // The profile is gone from the settings all the same.
    EXPECT_TRUE(load_settings()->custom_llm_saved.empty());

    revoker.fail = false;
    // Removing the active profile when no saved one is left succeeds and leaves the placeholder
    // name "自定义".
    auto active = remove_custom_llm_profile_command("default", revoker);
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ((*active)["custom_llm_active_name"], "自定义");
}

TEST_F(SettingsCommandsTest, KnowledgeBaseCommandsRecordTheLocation) {
    const std::string kb = (base_ / "kb").string();
    auto created = create_local_kb_command(kb);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ((*created)["files_created"], 2);
    EXPECT_EQ((*created)["dirs_created"], 9);
    EXPECT_EQ((*created)["reused_existing"], false);
    EXPECT_EQ((*created)["path"], kb);
    EXPECT_TRUE(core::parse_rfc3339((*created)["created_at"].get<std::string>()).has_value());
    Settings s = load_settings().value();
    EXPECT_EQ(s.local_kb_root, kb);
    EXPECT_EQ(s.local_kb_enabled, true);

    write_text(base_ / "kb" / "raw" / "notes" / "a.md", "笔记");
    const std::string target = (base_ / "kb2").string();
    auto moved = migrate_local_kb_command(target);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    // The two files made at creation plus a.md give three.
    EXPECT_EQ((*moved)["files_copied"], 3);
    EXPECT_EQ((*moved)["source_preserved"], true);
    // Migration records the resolved path of the target, while creation recorded the path as it
    // was given.
    EXPECT_EQ(load_settings()->local_kb_root, fs::canonical(base_ / "kb2").string());
    EXPECT_TRUE(exists(base_ / "kb" / "raw" / "notes" / "a.md"));
    EXPECT_EQ(read_text(base_ / "kb2" / "raw" / "notes" / "a.md"), "笔记");

    // Refusals leave the settings pointing at the current folder.
    EXPECT_EQ(migrate_local_kb_command((base_ / "kb2" / "inner").string()).error(),
              "知识库迁移目标无效:源目录与目标目录不能相同，也不能互相嵌套");
    EXPECT_EQ(load_settings()->local_kb_root, fs::canonical(base_ / "kb2").string());

    // Default settings carry no knowledge-base root, so the migration has no source to copy from.
    ASSERT_TRUE(write_settings_file(Settings{}, flat_path()).has_value());
    EXPECT_EQ(migrate_local_kb_command(target).error(), "当前未配置知识库目录，无法迁移");

    write_text(base_ / "file", "x");
    EXPECT_EQ(create_local_kb_command((base_ / "file").string()).error(),
              "KB 路径不是目录:" + (base_ / "file").string());
    EXPECT_FALSE(load_settings()->local_kb_root.has_value());
}

// A relative path would make the knowledge base in whatever folder the
// program runs from: it is refused, and nothing is made or recorded.
TEST_F(SettingsCommandsTest, AKnowledgeBaseNamedByARelativePathIsRefused) {
    // The working folder becomes base_ so that a relative path wrongly accepted would show up
    // where the checks below look; it is put back at the end because it belongs to the whole
    // process.
    const fs::path cwd = fs::current_path();
    fs::current_path(base_);
    // "~user/kb" starts with a tilde but names another user's home, and it is refused like the
    // empty text.
    for (const std::string given : {"知识库", "./kb", "kb/inner", "", "~user/kb"}) {
        SCOPED_TRACE(given);
        auto created = create_local_kb_command(given);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), "知识库目录必须是完整路径（以 / 或 ~ 开头）：「" + given + "」，未创建");
    }
    EXPECT_FALSE(exists(base_ / "知识库"));
    EXPECT_FALSE(exists(base_ / "kb"));
    EXPECT_FALSE(exists(base_ / "~user"));
    EXPECT_FALSE(load_settings()->local_kb_root.has_value());

    const std::string kb = (base_ / "kb-abs").string();
    // A valid location comes first, so the refusal that follows is about the relative target and
    // not about a missing source.
    ASSERT_TRUE(create_local_kb_command(kb).has_value());
    auto moved = migrate_local_kb_command("kb-moved");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), "知识库目录必须是完整路径（以 / 或 ~ 开头）：「kb-moved」，未迁移");
    EXPECT_FALSE(exists(base_ / "kb-moved"));
    EXPECT_EQ(load_settings()->local_kb_root, kb);
    fs::current_path(cwd);
}

TEST_F(SettingsCommandsTest, KnowledgeBaseUnderTheHomeFolderKeepsTheTilde) {
    // Resolved first, because the answered path is compared as plain text and HOME may contain a
    // symbolic link.
    const std::string home = fs::canonical(std::getenv("HOME")).string();
    // A random name keeps the test away from any folder already there.
    const std::string name = "kb-" + core::new_uuid_v4();
    auto created = create_local_kb_command("~/" + name);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ((*created)["path"], home + "/" + name);
    // The answer holds the expanded path, while the settings keep the tilde form.
    EXPECT_EQ(load_settings()->local_kb_root, "~/" + name);
    // The folder lies under HOME and not under base_, so the test removes it itself.
    fs::remove_all(fs::path(home) / name);
}

}  // namespace
}  // namespace qm::settings
