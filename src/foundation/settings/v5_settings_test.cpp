/*
 * Pins down how the v5 settings document is created, read, refused, rewritten and kept in step
 * with the flat settings file. The tests work on real files below the fixture's folders: they
 * store text by hand or through the library, call a loader or writer, then compare the error text
 * or what is on disk. The v5 document holds the installation's identity, which later writes must
 * keep. Several tests run their steps in sequence on the same files, so a later block depends on
 * what an earlier one stored. Many error texts are compared word for word, so a changed wording
 * fails here.
 */
#include "foundation/settings/v5_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/settings/settings_test_support.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

using testing::SettingsTest;

// A version 4 UUID in canonical form: lower case, hyphenated, with 4 as the first digit of the
// third group. InstallationIdForStartUp expects other spellings of it to come out as exactly this
// text.
constexpr const char* kId = "3f2a9c4e-8b1d-4e5f-9a6b-7c8d9e0f1a2b";

// Gives a valid stable document on one line, with the members that must be present. The extra text
// is pasted in raw after a comma, so it has to be one or more "name":value pairs without a leading
// comma or outer braces; empty text adds nothing, not even the comma. The v5 writer indents its
// output, so a file that still equals this compact text has not been rewritten.
std::string doc_with(std::string_view extra_members) {
    std::string text = R"({"settings_schema_version":1,"installation_id":")" + std::string(kId) +
                       R"(","variant":"stable","created_at":"2026-01-02T03:04:05.678Z")";
    if (!extra_members.empty()) text += "," + std::string(extra_members);
    return text + "}";
}

// Fixes the variant to stable and shortens access to the v5 file, so that the tests can vary just
// the document text.
class V5SettingsTest : public SettingsTest {
protected:
    // Puts raw text in place without the v5 writer and its checks, which lets a test store a
    // document that does not validate.
    void write_doc(std::string_view text) { write_text(paths_.settings_path, text); }
    // The load asks for Stable, so a document marked dev is refused through this helper.
    std::expected<V5Settings, V5SettingsError> load() { return load_v5_settings(paths_, base::AppVariant::Stable); }
};

// The first call finds no file and creates one; the second has to return the same record and leave
// the file as it is.
TEST_F(V5SettingsTest, FirstStartCreatesTheIdentityOnceAndLaterStartsLoadIt) {
    // The fixed time is 1767322245.123 seconds after the Unix epoch, which is 2026-01-02
    // 02:50:45.123 UTC; the created_at text below follows from it.
    core::ManualClock clock(core::SystemTime{std::chrono::nanoseconds{1'767'322'245'123'000'000}});
    auto first = load_or_create_v5_settings(paths_, base::AppVariant::Stable, clock);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_TRUE(core::is_canonical_uuid(first->installation_id));
    EXPECT_TRUE(core::is_uuid_v4(first->installation_id));

    const std::string text = read_text(paths_.settings_path);
    // The whole text is compared, so member order, the two-space indent, milliseconds and the
    // final newline all count, and sections that are absent must have no member at all.
    EXPECT_EQ(text, "{\n  \"settings_schema_version\": 1,\n  \"installation_id\": \"" + first->installation_id +
                        "\",\n  \"variant\": \"stable\",\n  \"created_at\": \"2026-01-02T02:50:45.123Z\"\n}\n");
    EXPECT_EQ(temp_files_in(paths_.v5_dir), 0);

    struct stat before {};
    ::stat(paths_.settings_path.c_str(), &before);
    // A document made anew from here on would carry 03:50:45.123Z, so the equal records below show
    // that the stored one was loaded.
    clock.advance(std::chrono::hours(1));
    auto second = load_or_create_v5_settings(paths_, base::AppVariant::Stable, clock);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    struct stat after {};
    ::stat(paths_.settings_path.c_str(), &after);
    // Replacing a file by renaming a new one over it gives a new inode even when the text is
    // equal. The same inode and the same text together rule out such a rewrite.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_text(paths_.settings_path), text);
}

// A group- or world-readable settings file (a copy, an editor) is made the
// user's alone again when it is read; its content stays.
TEST_F(V5SettingsTest, LoosenedSettingsFilesAreRepairedOnLoad) {
    write_doc(doc_with(""));
    write_text(flat_path(), "{}");
    ::chmod(paths_.settings_path.c_str(), 0644);
    ::chmod(flat_path().c_str(), 0666);
    // Two loads are needed because the two files have separate readers: load() takes the v5
    // document, load_settings() the flat record.
    ASSERT_TRUE(load().has_value());
    ASSERT_TRUE(load_settings().has_value());
    for (const fs::path& p : {paths_.settings_path, flat_path()}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and leaves the nine permission bits; 0600
        // is read and write for the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    EXPECT_EQ(read_text(paths_.settings_path), doc_with(""));
}

// What a kill in the middle of a write left beside either settings file
// goes at start; other names, other files' leftovers and folders stay.
TEST_F(V5SettingsTest, StartSweepRemovesOnlyTheSettingsWriteLeftovers) {
    write_doc(doc_with(""));
    write_text(flat_path(), "{}");
    // A leftover is named with a dot, the target's file name, .tmp- and 16 hex digits, and lies in
    // the target's own folder: v5_dir for the v5 document, the root for the flat file.
    const fs::path v5_left = paths_.v5_dir / ".settings.json.tmp-0123456789abcdef";
    const fs::path root_left = root_ / ".settings.json.tmp-fedcba9876543210";
    write_text(v5_left, "{\"half");
    write_text(root_left, "{");
    // Near misses with one part of the pattern broken in each: a suffix that is not 16 hex digits,
    // no leading dot, another file's name.
    const fs::path kept[] = {paths_.v5_dir / ".settings.json.tmp-notours", paths_.v5_dir / "settings.json.tmp-0123456789abcdef",
                             paths_.v5_dir / ".other.json.tmp-0123456789abcdef"};
    for (const auto& p : kept) write_text(p, "x");
    // The name matches in full here, so the name alone must not decide: a folder is neither
    // removed nor counted.
    fs::create_directories(root_ / ".settings.json.tmp-aaaaaaaaaaaaaaaa");

    auto swept = sweep_settings_write_leftovers(paths_);
    ASSERT_TRUE(swept.has_value()) << swept.error();
    // The count is v5_left plus root_left; the three near misses and the folder add nothing to it.
    EXPECT_EQ(*swept, 2u);
    EXPECT_FALSE(exists(v5_left));
    EXPECT_FALSE(exists(root_left));
    for (const auto& p : kept) EXPECT_TRUE(exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(root_ / ".settings.json.tmp-aaaaaaaaaaaaaaaa"));
    EXPECT_EQ(read_text(paths_.settings_path), doc_with(""));
}

// Identity is tested from two sides: direct updates that alter it are refused, and saves that come
// in through the flat record carry it along unchanged.
TEST_F(V5SettingsTest, TheInstallationIdNeverChangesAcrossWritesAndSaves) {
    const V5Settings created = create_v5();

    V5Settings changed = created;
    // The new id is well formed, so the refusal comes from the comparison with the stored document
    // and not from the UUID check.
    changed.installation_id = core::new_uuid_v4();
    auto refused = update_v5_settings(paths_, base::AppVariant::Stable, changed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "v5 settings 的 installation_id/created_at 是不可变身份字段");

    // Starting again from the stored record leaves created_at as the one identity field that
    // differs; a single second is enough for the refusal.
    changed = created;
    changed.created_at += std::chrono::seconds(1);
    EXPECT_EQ(update_v5_settings(paths_, base::AppVariant::Stable, changed).error().kind,
              V5SettingsError::Kind::ImmutableIdentity);

    // Saves of the flat record rewrite the v5 document, never its identity.
    for (int i = 0; i < 3; ++i) {
        // Just the display name is set on this record; the id and the creation time have to come
        // from the stored document.
        Settings s;
        s.user_display_name = "用户" + std::to_string(i);
        ASSERT_TRUE(save_settings_command(s).has_value());
        auto loaded = load();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->installation_id, created.installation_id);
        EXPECT_EQ(loaded->created_at, created.created_at);
        // The name shows that the save really reached the v5 document. Without this check, a save
        // that skipped the document would pass the identity checks as well.
        EXPECT_EQ(loaded->migrated->profile.user_display_name, "用户" + std::to_string(i));
    }
    auto again = load_or_create_v5_settings(paths_, base::AppVariant::Stable);
    EXPECT_EQ(again->installation_id, created.installation_id);
}

// The prefix in the expected text separates two kinds of refusal. A document that cannot be
// decoded gets "v5 settings JSON 无效" and the decoder's message; one that decodes but breaks a rule
// gets a text of its own. For example "Stable" is no known variant and fails decoding, while "dev"
// is known and fails because the load asks for Stable.
TEST_F(V5SettingsTest, ReadRefusalsGiveTheirTexts) {
    struct Case {
        std::string doc;
        std::string error;
    };
    // Used where a case needs a wrong or missing value among the members that doc_with fills in
    // correctly.
    const std::string id_field = R"("installation_id":")" + std::string(kId) + "\"";
    // The unknown-field texts list the accepted names in order, so adding, renaming or moving a
    // field changes them. In the truncated last case the column is that of the final character:
    // the brace, the quoted 23-letter key, the colon, the 1 and the comma make 1 + 25 + 1 + 1 + 1
    // = 29.
    const Case cases[] = {
        {R"({"settings_schema_version":2,)" + id_field + R"(,"variant":"stable","created_at":"2026-01-02T03:04:05Z"})",
         "不支持的 v5 settings schema：2"},
        {R"({"settings_schema_version":1,)" + id_field + R"(,"variant":"dev","created_at":"2026-01-02T03:04:05Z"})",
         "v5 settings variant 不匹配：期望 Stable，实际 Dev"},
        {R"({"settings_schema_version":1,"installation_id":"not-a-uuid","variant":"stable","created_at":"2026-01-02T03:04:05Z"})",
         "installation ID 必须是 UUID"},
        {doc_with(R"("foo":1)"),
         "v5 settings JSON 无效：unknown field `foo`, expected one of `settings_schema_version`, `installation_id`, "
         "`variant`, `created_at`, `migrated`, `integrations`, `service_endpoints`"},
        {R"({"settings_schema_version":1.0,)" + id_field + R"(,"variant":"stable","created_at":"2026-01-02T03:04:05Z"})",
         "v5 settings JSON 无效：invalid type: floating point `1.0`, expected u32"},
        {R"({"settings_schema_version":"1",)" + id_field + R"(,"variant":"stable","created_at":"2026-01-02T03:04:05Z"})",
         "v5 settings JSON 无效：invalid type: string \"1\", expected u32"},
        {R"({"settings_schema_version":1,)" + id_field + R"(,"variant":"Stable","created_at":"2026-01-02T03:04:05Z"})",
         "v5 settings JSON 无效：unknown variant `Stable`, expected `stable` or `dev`"},
        {R"({"settings_schema_version":1,)" + id_field + R"(,"variant":"stable"})",
         "v5 settings JSON 无效：missing field `created_at`"},
        {doc_with(R"("migrated":{"ai":{"custom_llm_input_modalities":["image","text"]}})"),
         "v5 AI 设置无效：custom_llm_input_modalities 只允许 [text] 或 [text,image]"},
        {doc_with(R"("migrated":{"ai":{"brand_new_key":1}})"),
         "v5 settings JSON 无效：unknown field `brand_new_key`, expected one of `ai_soul_md`, `agent_runtime`, "
         "`llm_provider`, `pi_provider_id`, `pi_model_id`, `pi_provider_models`, `pi_model_thinking_levels`, "
         "`local_model_dir`, `local_server_auto_start`, `cloud_llm_backend`, `custom_llm_endpoint`, "
         "`custom_llm_model`, `custom_llm_input_modalities`, `custom_llm_supports_tools`, "
         "`custom_llm_supports_strict_schema`, `custom_llm_supports_stream_usage`, `custom_llm_context_window`, "
         "`custom_llm_capabilities_probed_at`, `custom_llm_box_profile`, `custom_llm_models`, `custom_llm_saved`, "
         "`custom_llm_active_id`, `custom_llm_active_name`, `agent_model_hidden`, `agent_model_favorites`, "
         "`independent_pi_review_model`, `chat_context_budget_system`, `chat_context_budget_attached`, "
         "`chat_context_budget_history`, `chat_max_attached`"},
        {doc_with(R"("integrations":{"kuaidi100":{"credential":{"state":"imported"}}})"),
         "v5 settings JSON 无效：missing field `stable_inventory_id`"},
        {doc_with(R"("service_endpoints":{"deepseek_base":"http://127.0.0.1:1"})"),
         "v5 settings JSON 无效：unknown field `deepseek_base`, expected one of `deepseek_base_url`, "
         "`minimax_base_url`, `kimi_base_url`, `mimo_base_url`, `glm_base_url`, `zai_base_url`, "
         "`mineru_base_url`, `textin_base_url`, `paddleocr_base_url`, `yuandian_base_url`, `qichacha_base_url`, "
         "`enforcement_info_base_url`, `exa_base_url`, `firecrawl_base_url`, `jina_reader_base_url`, "
         "`cloudflare_base_url`, `cloudflare_devtools_domain`, `cloudflare_connect_map`, `cloudflare_resolve_map`, "
         "`cloudflare_ca_file`, `ticktick_base_url`, `dida365_base_url`, `kuaidi100_base_url`, `juhe_base_url`, "
         "`court_delivery_base_url`, `court_delivery_storage_host`, `court_delivery_resolve_map`, "
         "`court_delivery_connect_map`, `court_delivery_ca_file`, `tender_base_url`, `tender_site_map`, "
         "`feishu_open_base_url`, "
         "`dingtalk_base_url`, `feishu_cli_mirror_base_url`, `feishu_cli_release_base_url`, "
         "`feishu_cli_download_ca_file`, `feishu_cli_archive_sha256`, "
         "`hosted_backend_base_url`, `update_manifest_url`, `update_manifest_mirror_url`, "
         "`hosted_backend_client_key`"},
        {"{\"settings_schema_version\":1,", "v5 settings JSON 无效：EOF while parsing a value at line 1 column 29"},
    };
    for (const auto& c : cases) {
        write_doc(c.doc);
        auto r = load();
        ASSERT_FALSE(r.has_value()) << c.doc;
        EXPECT_EQ(r.error().text(), c.error) << c.doc;
    }
    ::unlink(paths_.settings_path.c_str());
    // Plain loading does not create a missing file as load_or_create_v5_settings does; it passes
    // on the system's error, here ENOENT, number 2.
    auto missing = load();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "无法读写 v5 settings：No such file or directory (os error 2)");
}

// Unknown members make a load fail, but retired ones must not, or an old document would become
// unreadable. They occur here at the top level, as whole sections and inside sections, and "ui":1
// shows that a retired section need not even be an object.
TEST_F(V5SettingsTest, RetiredKeysAreDroppedBeforeDecoding) {
    write_doc(doc_with(R"("migration_policy":"x","migrated":{"embedding":{},"ui":1,
        "ai":{"minimax_model":"m","reradivi_llm_api_key":"sk-retired-secret","chat_context_budget_system":9},
        "ocr":{"ocr_cloud_primary":"paddle-vl"},"knowledge":{"kb_semantic_auto_index":true}})"));
    auto doc = load();
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    // This key is still a field of the ai section, yet the stored 9 does not survive loading: the
    // field comes back unset, and the write below gives it as null.
    EXPECT_FALSE(doc->migrated->ai.chat_context_budget_system.has_value());

    // The next write leaves the retired secret behind for good.
    ASSERT_TRUE(update_v5_settings(paths_, base::AppVariant::Stable, *doc).has_value());
    // The file is searched as plain text, not parsed, so the secret would be found wherever in the
    // document it had been kept.
    const std::string text = read_text(paths_.settings_path);
    EXPECT_EQ(text.find("sk-retired-secret"), std::string::npos);
    EXPECT_EQ(text.find("migration_policy"), std::string::npos);
    EXPECT_NE(text.find("\"chat_context_budget_system\": null"), std::string::npos);
    EXPECT_TRUE(text.ends_with("}\n"));
}

// Follows a record through reading and writing to show which absent values are left out, which
// become null and which form times take.
TEST_F(V5SettingsTest, WritingRules) {
    write_doc(R"({"settings_schema_version":1,"installation_id":")" + std::string(kId) +
              R"(","variant":"stable","created_at":"2026-01-02T11:04:05.5+08:00","migrated":null,"integrations":null})");
    // The stored time 11:04:05.5 at +08:00 is 03:04:05.5 in UTC and is written with three decimals
    // as 03:04:05.500Z. The two null sections are read as absent.
    auto doc = load();
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    EXPECT_FALSE(doc->migrated.has_value());
    const std::string text = v5_settings_to_json_text(*doc);
    EXPECT_NE(text.find("\"created_at\": \"2026-01-02T03:04:05.500Z\""), std::string::npos) << text;
    // A section that was null when read is left out when written, not put back as null.
    EXPECT_EQ(text.find("migrated"), std::string::npos);
    EXPECT_EQ(text.find("integrations"), std::string::npos);

    // Absent sections stay out; a knowledge section leaves out absent paths.
    V5Settings d = *doc;
    // The document has no migrated section at this point; ensure_migrated adds one and returns it,
    // so the assignment has something to write to.
    ensure_migrated(d).knowledge.law_db_path = "/data/law.db";
    // A section that is present but empty is not the same as an absent one: it is written as an
    // empty object.
    d.integrations.emplace();
    const core::Json j = core::Json::parse(v5_settings_to_json_text(d));
    EXPECT_EQ(j["integrations"], core::Json::object());
    EXPECT_EQ(j["migrated"]["knowledge"]["law_db_path"], "/data/law.db");
    EXPECT_FALSE(j["migrated"]["knowledge"].contains("law_semantic_home"));
    // The profile section does it the other way round from the knowledge paths: an unset
    // weather_city keeps its key, with null.
    EXPECT_TRUE(j["migrated"]["profile"]["weather_city"].is_null());

    // The array form is read by position.
    write_doc(R"([1,")" + std::string(kId) + R"(","stable","2026-01-02T03:04:05Z"])");
    // Four elements are enough because the three after them are optional sections. The next
    // document stops after the variant, so the required created_at has no element and length 3 is
    // refused.
    EXPECT_TRUE(load().has_value());
    write_doc(R"([1,")" + std::string(kId) + R"(","stable"])");
    EXPECT_EQ(load().error().text(), "v5 settings JSON 无效：invalid length 3, expected struct V5Settings with 7 elements");
}

// A failure during the write and a refusal because of the stored document must both leave the old
// bytes in place.
TEST_F(V5SettingsTest, AFailedWriteLeavesTheStoredDocumentAlone) {
    create_v5();
    const std::string before = read_text(paths_.settings_path);

    auto doc = load();
    ASSERT_TRUE(doc.has_value());
    ensure_migrated(*doc).profile.user_display_name = "新名字";
    // From here the write of the v5 file fails with EIO, number 5, until the hook is cleared
    // below.
    testing::fail_writes_of(paths_.settings_path);
    auto failed = update_v5_settings(paths_, base::AppVariant::Stable, *doc);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "无法读写 v5 settings：Input/output error (os error 5)");
    EXPECT_EQ(read_text(paths_.settings_path), before);
    // A failed write has to remove its own temporary file and not leave it for the sweep at start.
    EXPECT_EQ(temp_files_in(paths_.v5_dir), 0);

    // With the hook cleared, the very record that failed before is accepted, so a caller can
    // simply try again.
    detail::set_before_write_hook({});
    ASSERT_TRUE(update_v5_settings(paths_, base::AppVariant::Stable, *doc).has_value());
    EXPECT_FALSE(exists(paths_.v5_dir / "settings.json.bak"));

    // A stored document that does not validate blocks every write.
    write_doc(R"({"settings_schema_version":2,"installation_id":")" + std::string(kId) +
              R"(","variant":"stable","created_at":"2026-01-02T03:04:05Z"})");
    const std::string broken = read_text(paths_.settings_path);
    // The id now equals the stored one, so the refusal is about the stored schema 2 and not about
    // a changed id.
    doc->installation_id = kId;
    EXPECT_EQ(update_v5_settings(paths_, base::AppVariant::Stable, *doc).error().text(),
              "不支持的 v5 settings schema：2");
    // The refused update must not repair or replace the stored document; its bytes stay for
    // whoever has to look at it.
    EXPECT_EQ(read_text(paths_.settings_path), broken);
}

TEST_F(V5SettingsTest, AFailedFirstCreationLeavesNothingAndTheNextStartBeginsAfresh) {
    // The count limits the failure to one write, so the second start below succeeds without the
    // hook being cleared.
    testing::fail_writes_of(paths_.settings_path, 1);
    auto failed = load_or_create_v5_settings(paths_, base::AppVariant::Stable);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, V5SettingsError::Kind::Io);
    // No half-made document may remain: the next start would otherwise try to load it where it
    // should create one.
    EXPECT_FALSE(exists(paths_.settings_path));
    EXPECT_EQ(temp_files_in(paths_.v5_dir), 0);
    auto next = load_or_create_v5_settings(paths_, base::AppVariant::Stable);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(exists(paths_.settings_path));
}

// The record is built in memory and not loaded, so the id can have forms that are not canonical.
// Outer blanks, capitals and braces are normalised to kId; text that is no UUID gives the error
// with the start-up prefix.
TEST_F(V5SettingsTest, InstallationIdForStartUp) {
    V5Settings doc;
    doc.installation_id = "  3F2A9C4E-8B1D-4E5F-9A6B-7C8D9E0F1A2B ";
    EXPECT_EQ(installation_id_for_startup(doc).value(), kId);
    doc.installation_id = "{3f2a9c4e-8b1d-4e5f-9a6b-7c8d9e0f1a2b}";
    EXPECT_EQ(installation_id_for_startup(doc).value(), kId);
    doc.installation_id = "nope";
    EXPECT_EQ(installation_id_for_startup(doc).error(), "初始化 installation ID 失败: installation ID 必须是 UUID");
}

TEST_F(V5SettingsTest, ServiceEndpointsPointClientsElsewhere) {
    V5Settings doc = create_v5();
    // There is no service_endpoints section yet, so the default given by the caller comes back.
    EXPECT_EQ(endpoint_or(doc, &V5ServiceEndpoints::deepseek_base_url, "https://api.deepseek.com"),
              "https://api.deepseek.com");
    doc.service_endpoints.emplace();
    doc.service_endpoints->deepseek_base_url = " http://127.0.0.1:18080 ";
    // A blank endpoint counts as unset when it is looked up, so exa falls back to its default,
    // while the padded deepseek address is used without its blanks.
    doc.service_endpoints->exa_base_url = "  ";
    ASSERT_TRUE(update_v5_settings(paths_, base::AppVariant::Stable, doc).has_value());
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(endpoint_or(*loaded, &V5ServiceEndpoints::deepseek_base_url, "https://api.deepseek.com"),
              "http://127.0.0.1:18080");
    EXPECT_EQ(endpoint_or(*loaded, &V5ServiceEndpoints::exa_base_url, "https://api.exa.ai"), "https://api.exa.ai");
    const core::Json j = core::Json::parse(read_text(paths_.settings_path));
    // Two members are the two endpoints set above: the blank one is written too, and the unset
    // ones have no key.
    EXPECT_EQ(j["service_endpoints"].size(), 2u);
}

// The switch is kept in both files, and both start as false here, so the migration has to turn
// both on and record in the v5 document that it ran.
TEST_F(V5SettingsTest, KnowledgeMaintenanceSwitchIsMigratedOnce) {
    V5Settings doc = create_v5();
    ensure_migrated(doc).knowledge.ai_kb_maintenance_enabled = false;
    ASSERT_TRUE(update_v5_settings(paths_, base::AppVariant::Stable, doc).has_value());
    Settings flat;
    flat.ai_kb_maintenance_enabled = false;
    ASSERT_TRUE(write_settings_file(flat, flat_path()).has_value());

    EXPECT_TRUE(migrate_ai_kb_maintenance_default(paths_, base::AppVariant::Stable));
    auto after = load();
    EXPECT_TRUE(after->migrated->knowledge.ai_kb_maintenance_enabled);
    EXPECT_TRUE(after->migrated->knowledge.ai_kb_maintenance_default_migrated);
    EXPECT_TRUE(load_settings_from(flat_path())->ai_kb_maintenance_enabled);
    const auto lines = base::recent_log_lines();
    ASSERT_FALSE(lines.empty());
    // The line is looked for at the very end of the log, so nothing between the migration and this
    // check may log anything.
    EXPECT_NE(lines.back().find("[startup] AI 知识库维护开关一次性迁移完成 flipped_from_false=true"), std::string::npos);

    // Switched off again by the user: the migration never runs twice.
    Settings off = *load_settings_from(flat_path());
    // Just the flat file is switched off; the marker in the v5 document is what makes the next
    // call return false and leave this choice alone.
    off.ai_kb_maintenance_enabled = false;
    ASSERT_TRUE(write_settings_file(off, flat_path()).has_value());
    EXPECT_FALSE(migrate_ai_kb_maintenance_default(paths_, base::AppVariant::Stable));
    EXPECT_FALSE(load_settings_from(flat_path())->ai_kb_maintenance_enabled);
}

// Values go from the v5 document into the flat file, and the root is filled in only where the flat
// file has none.
TEST_F(V5SettingsTest, LegacyKnowledgeBaseSettingsFollowTheV5Document) {
    V5Settings doc = create_v5();
    ensure_migrated(doc).knowledge.local_kb_root = " /srv/kb ";
    doc.migrated->knowledge.ai_kb_maintenance_enabled = false;
    ASSERT_TRUE(update_v5_settings(paths_, base::AppVariant::Stable, doc).has_value());
    // A default record has no knowledge base root, which is the state in which the sync may set
    // one.
    ASSERT_TRUE(write_settings_file(Settings{}, flat_path()).has_value());

    sync_legacy_kb_settings(paths_, base::AppVariant::Stable);
    auto flat = load_settings_from(flat_path());
    // The root arrives without its outer blanks, and having one also turns local_kb_enabled on.
    EXPECT_EQ(flat->local_kb_root, "/srv/kb");
    EXPECT_EQ(flat->local_kb_enabled, true);
    EXPECT_FALSE(flat->ai_kb_maintenance_enabled);

    // A configured flat root is not replaced.
    flat->local_kb_root = "/home/me/kb";
    ASSERT_TRUE(write_settings_file(*flat, flat_path()).has_value());
    sync_legacy_kb_settings(paths_, base::AppVariant::Stable);
    // The v5 document still says /srv/kb, so a sync that copied without looking would have changed
    // this root.
    EXPECT_EQ(load_settings_from(flat_path())->local_kb_root, "/home/me/kb");
}

}  // namespace
}  // namespace qm::settings
