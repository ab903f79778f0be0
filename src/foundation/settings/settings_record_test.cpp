/*
 * Pins down how the settings record travels from JSON text to memory and back, and how the
 * rewrites and profile operations change it in place. The reading tests pass literal text through
 * one helper and look at the written form through another, so what they check is a round trip
 * rather than the writer alone. Many of the other tests walk a table in which each row gives the
 * input and the exact result. Each test builds its own records, so none depends on another having
 * run, but inside the profile tests the steps build on each other and their order matters.
 */
#include "foundation/settings/settings_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/settings/settings_json.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

// Writes the record in its default, indented form and parses it back, so that tests can ask about
// keys and sizes instead of raw text. A failed parse is recorded as a test failure and yields a
// default-constructed value. The fatal ASSERT macros cannot be used here, because they need a
// function that returns void.
core::Json written(const Settings& s) {
    auto parsed = core::parse_json(settings_to_json_text(s));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : core::Json();
}

// Reads text that must be accepted. On a refusal the test is marked failed with the input and the
// reader's message, but it carries on with a default record. Later expectations that happen to
// match the defaults may then still pass, so the first failure reported is the one to look at.
Settings read_ok(std::string_view text) {
    auto r = settings_from_json_text(text);
    EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
    return r ? *r : Settings{};
}

TEST(SettingsRecord, EmptyObjectIsTheDefaultRecordAndWritesAllKeysInOrder) {
    const Settings s = read_ok("{}");
    EXPECT_EQ(s, Settings{});
    EXPECT_TRUE(s.close_to_tray);
    EXPECT_TRUE(s.ocr_suspect_text_layer_gate);
    EXPECT_TRUE(s.transcription_builtin_hotwords);
    EXPECT_TRUE(s.enterprise_fallback_to_yuandian);
    EXPECT_TRUE(s.yuandian_confirm_in_drafting);
    EXPECT_TRUE(s.ai_kb_maintenance_enabled);
    EXPECT_FALSE(s.setup_completed || s.cloud_browser_beta_enabled || s.mcp_case_data_enabled ||
                 s.mcp_case_data_write_enabled || s.tray_hint_shown);

    const core::Json j = written(s);
    ASSERT_TRUE(j.is_object());
    // Fatal on purpose: the fixed positions used below, up to index 58, would run past the end of
    // a shorter list.
    ASSERT_EQ(j.size(), kSettingsKeyCount);
    const auto& members = j.items();
    std::vector<std::string> keys;
    for (const auto& m : members) keys.push_back(m.key());
    EXPECT_EQ(keys.front(), "user_display_name");
    EXPECT_EQ(keys[4], "export_identity");
    // Positions count from zero, so close_to_tray is the 59th key. A field inserted anywhere
    // before it shifts this index, and any added field also changes kSettingsKeyCount.
    EXPECT_EQ(keys[58], "close_to_tray");
    EXPECT_EQ(keys.back(), "independent_pi_acknowledgement");
    // An unset optional is written as null and not left out, while empty lists and maps are
    // written as [] and {}. That is why the key count holds for a default record too.
    EXPECT_TRUE(j["user_display_name"].is_null());
    EXPECT_EQ(j["ocr_cloud_allowed_providers"], core::Json::array());
    EXPECT_EQ(j["custom_llm_models"], core::Json::array());
    EXPECT_EQ(j["pi_provider_models"], core::Json::object());
    EXPECT_EQ(j["pi_model_thinking_levels"], core::Json::object());
    EXPECT_EQ(j["close_to_tray"], true);
    EXPECT_EQ(j["tray_hint_shown"], false);
}

TEST(SettingsRecord, FileTextIsIndentedByTwoSpacesWithoutTrailingNewline) {
    const std::string text = settings_to_json_text(Settings{});
    EXPECT_TRUE(text.starts_with("{\n  \"user_display_name\": null,\n"));
    EXPECT_TRUE(text.ends_with("\n}"));
}

// Wrong JSON types and values out of range: the whole read fails with the
// reader's text, which names the fault and its place.
TEST(SettingsRecord, ReadRefusalsGiveTheReadersTexts) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Columns count from 1 and mostly point at the last character read. In the first row null
    // fills columns 18 to 21, so the error says 21. A repeated key is refused at the end of its
    // second name (column 44), before its value is read, and a missing field at the closing brace
    // of its object. A list where a map is expected is reported at column 22, just before the
    // bracket. 4294967296 is one more than 32 unsigned bits can hold.
    const Case cases[] = {
        {R"({"close_to_tray":null})", "invalid type: null, expected a boolean at line 1 column 21"},
        {R"({"close_to_tray":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
        {R"({"feishu_reminder_days":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
        {R"({"feishu_reminder_days":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
        {R"({"feishu_reminder_days":7.5})", "invalid type: floating point `7.5`, expected u32 at line 1 column 27"},
        {R"({"user_display_name":"a","user_display_name":"b"})",
         "duplicate field `user_display_name` at line 1 column 44"},
        {R"({"agent_model_hidden":null})", "invalid type: null, expected a sequence at line 1 column 26"},
        {R"({"pi_provider_models":[]})", "invalid type: sequence, expected a map at line 1 column 22"},
        {R"({"team":{"team_id":"t","team_name":"n","member_id":"m","my_name":"me"}})",
         "missing field `role` at line 1 column 70"},
        {R"({"team":{"team_id":1}})", "invalid type: integer `1`, expected a string at line 1 column 20"},
        {R"({"export_identity":{"date_mode":"Cn_digits"}})",
         "unknown variant `Cn_digits`, expected one of `hidden`, `cn_digits`, `arabic` at line 1 column 43"},
        {R"({"export_identity":{"firm_name":{"mode":"shown"}}})",
         "unknown variant `shown`, expected one of `hidden`, `fill`, `blank` at line 1 column 47"},
        {R"({"custom_llm_saved":[{"models":null}]})", "invalid type: null, expected a sequence at line 1 column 35"},
        {R"({"custom_llm_models":[{"context_window":-1}]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 42"},
        {R"({"custom_llm_models":[{"derived":null}]})", "invalid type: null, expected a boolean at line 1 column 37"},
        {R"("settings")", "invalid type: string \"settings\", expected struct Settings at line 1 column 10"},
        {R"(null)", "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({} x)", "trailing characters at line 1 column 4"},
        {R"({"close_to_tray":true)", "EOF while parsing an object at line 1 column 21"},
    };
    for (const auto& c : cases) {
        auto r = settings_from_json_text(c.json);
        // Must stop the test when a read succeeds, since asking a successful result for its error
        // is undefined.
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

TEST(SettingsRecord, ToleratedInputs) {
    // Unknown keys, a differently cased key, null where null is allowed.
    Settings s = read_ok(R"({"mcp_servers":{"a":1},"CLOSE_TO_TRAY":false,"feishu_enabled":null,"user_display_name":"王"})");
    // The upper-case key counts as an unknown one because names are matched by exact case, so the
    // default of true stays.
    EXPECT_TRUE(s.close_to_tray);
    EXPECT_FALSE(s.feishu_enabled.has_value());
    EXPECT_EQ(s.user_display_name, "王");
    // Unknown keys are not carried along: reading a file and writing it again drops them.
    EXPECT_FALSE(written(s).contains("mcp_servers"));

    s = read_ok(R"({"close_to_tray":false})");
    EXPECT_FALSE(s.close_to_tray);
    EXPECT_EQ(written(s).size(), kSettingsKeyCount);

    s = read_ok(R"({"feishu_reminder_days":4294967295})");
    // The largest value 32 unsigned bits can hold is still accepted; one more is refused in the
    // table of refusals above.
    EXPECT_EQ(s.feishu_reminder_days, 4294967295u);

    // A set merges repeats and is written sorted; maps are written sorted;
    // lists keep their order; repeated map keys keep the last value.
    s = read_ok(R"({"ocr_cloud_allowed_providers":["ocr.paddle_vl","ocr.mineru","ocr.mineru"],
                    "pi_provider_models":{"zeta":"1","alpha":"2","zeta":"3"},
                    "agent_model_favorites":["b","a"]})");
    const core::Json j = written(s);
    EXPECT_EQ(j["ocr_cloud_allowed_providers"], core::Json::parse(R"(["ocr.mineru","ocr.paddle_vl"])"));
    // Comparing the dumped text makes the order of the keys count. The repeated "zeta" is allowed
    // because it is a key of a map, where the later "3" replaces "1"; a repeated key of the record
    // itself is refused.
    EXPECT_EQ(j["pi_provider_models"].dump(), R"({"alpha":"2","zeta":"3"})");
    EXPECT_EQ(j["agent_model_favorites"], core::Json::parse(R"(["b","a"])"));

    // The array form: values by position, the rest at their defaults.
    s = read_ok(R"(["甲","乙","丙"])");
    EXPECT_EQ(s.user_display_name, "甲");
    // The third array element lands in the third declared field, so the array form depends on
    // declaration order. Moving a field would silently change what such an array means.
    EXPECT_EQ(s.pk_law_firm, "丙");
    EXPECT_TRUE(s.close_to_tray);
}

TEST(SettingsRecord, NestedRecordsReadWithDefaultsAndWriteEveryKey) {
    Settings s = read_ok(R"({"independent_pi_review_model":{"provider_id":"deepseek","model_id":"m"}})");
    // This optional is the exception to writing null: custom_profile_id is left out while unset,
    // giving two keys, and appears as a third once it has a value. Compare logo_file below, which
    // is written as null.
    EXPECT_EQ(written(s)["independent_pi_review_model"].size(), 2u);
    s.independent_pi_review_model->custom_profile_id = "abc";
    EXPECT_EQ(written(s)["independent_pi_review_model"].size(), 3u);

    s = read_ok(R"({"export_identity":{"firm_name":{"value":"某律所","extra":1}}})");
    ASSERT_TRUE(s.export_identity.has_value());
    EXPECT_EQ(s.export_identity->firm_name.mode, IdentityFieldMode::hidden);
    EXPECT_EQ(s.export_identity->firm_name.value, "某律所");
    EXPECT_EQ(s.export_identity->phone, IdentityFieldSetting{});
    EXPECT_EQ(s.export_identity->date_mode, ExportDateMode::cn_digits);
    EXPECT_FALSE(s.export_identity->logo_file.has_value());
    // Given only a firm name without a mode, the nested record is filled up with defaults and
    // written whole. The unknown "extra" is gone, and the exact text also fixes the order of the
    // nested keys.
    EXPECT_EQ(written(s)["export_identity"].dump(),
              R"({"firm_name":{"mode":"hidden","value":"某律所"},"address":{"mode":"hidden","value":""},)"
              R"("postcode":{"mode":"hidden","value":""},"phone":{"mode":"hidden","value":""},)"
              R"("lawyer_name":{"mode":"hidden","value":""},"bar_no":{"mode":"hidden","value":""},)"
              R"("doc_no_prefix":{"mode":"hidden","value":""},"date_mode":"cn_digits","logo_file":null})");

    // team_secret may be missing from the input, whereas a missing role makes the read fail, as
    // the table of refusals shows.
    s = read_ok(R"({"team":{"team_id":"t","team_name":"n","member_id":"m","my_name":"me","role":"r","x":1}})");
    EXPECT_EQ(written(s)["team"].dump(), R"({"team_id":"t","team_name":"n","member_id":"m","my_name":"me","role":"r"})");
    // The two secrets of an old file are read (to move them to the vault) but never written.
    s = read_ok(R"({"team":{"team_id":"t","team_name":"n","team_secret":"s","member_id":"m","my_name":"me",)"
                R"("role":"r","pairing_code":"p"}})");
    ASSERT_TRUE(s.team.has_value());
    EXPECT_EQ(s.team->team_secret, "s");
    EXPECT_EQ(s.team->pairing_code, "p");
    EXPECT_EQ(written(s)["team"].dump(), R"({"team_id":"t","team_name":"n","member_id":"m","my_name":"me","role":"r"})");
    EXPECT_FALSE(read_ok(R"({"team":null})").team.has_value());

    s = read_ok(R"({"custom_llm_saved":[{"name":"x"}],"independent_pi_acknowledgement":{"revision":"r"}})");
    // A saved profile without an id reads with an empty one instead of being refused, so code that
    // looks up profiles can meet an empty id.
    EXPECT_EQ(s.custom_llm_saved.at(0).id, "");
    // Thirteen is the number of fields in CustomLlmProfile, and the 17 further down is that of
    // AgentModelEntry. Both change when a field is added.
    EXPECT_EQ(written(s)["custom_llm_saved"][0].size(), 13u);
    EXPECT_TRUE(written(s)["custom_llm_saved"][0]["endpoint"].is_null());
    EXPECT_EQ(s.independent_pi_acknowledgement->app_version, "");
    EXPECT_EQ(s.independent_pi_acknowledgement->revision, "r");

    s = read_ok(R"({"custom_llm_models":[{"id":"m","context_window":4294967295,"temperature":0.7}]})");
    EXPECT_EQ(s.custom_llm_models.at(0).context_window, 4294967295u);
    const std::string text = settings_to_json_text(s, false);
    // The nearest float to 0.7 is about 0.699999988. Widened to double before printing, it would
    // show those digits, so the writer has to print the shortest text that fits a float. The comma
    // in the search rules out extra digits after the 7.
    EXPECT_NE(text.find(R"("temperature":0.7,)"), std::string::npos) << text;
    EXPECT_EQ(written(s)["custom_llm_models"][0].size(), 17u);
}

TEST(SettingsRecord, ReadFromAParsedValueFollowsTheSameRules) {
    auto ok = settings_from_json(core::Json::parse(R"({"tray_hint_shown":true,"unknown":1})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->tray_hint_shown);
    auto bad = settings_from_json(core::Json::parse(R"({"tray_hint_shown":null})"));
    ASSERT_FALSE(bad.has_value());
    // A value that is already parsed has no position in a text, so the message is the same as for
    // text but ends without line and column.
    EXPECT_EQ(bad.error(), "invalid type: null, expected a boolean");
}

// ---------------------------------------------------------------- rewrites

TEST(SettingsRewrites, AgentRuntimeRoute) {
    struct Case {
        std::optional<std::string> stored;
        std::string route;
        bool changed;
    };
    // The result says whether the stored text changed, not whether the route did. "pi " already
    // means pi, yet it is rewritten to the trimmed form and counts as changed, as does an absent
    // value. The match respects case, so "PI" is merely an unknown text that falls back to pi.
    const Case cases[] = {
        {std::nullopt, "pi", true},           {"", "pi", true},
        {"other", "pi", true},                {"PI", "pi", true},
        {"pi", "pi", false},                  {"pi ", "pi", true},
        {" fallback_direct ", "fallback_direct", true}, {"fallback_direct", "fallback_direct", false},
    };
    for (const auto& c : cases) {
        Settings s{};
        s.agent_runtime = c.stored;
        EXPECT_EQ(normalize_agent_runtime(s), c.changed) << c.stored.value_or("<none>");
        EXPECT_EQ(s.agent_runtime, c.route);
    }
}

TEST(SettingsRewrites, CloudBackends) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> rewritten;
        std::string effective;
    };
    // Names are trimmed and then compared whole and by exact case. " kimi " is therefore
    // rewritten, while "Kimi" and "minimax-2" stay stored as they are, although their effective
    // backend is still deepseek. An absent value stays absent.
    const Case cases[] = {
        {" reradivi ", "custom", "custom"}, {"custom", "custom", "custom"}, {"minimax", "deepseek", "deepseek"},
        {" kimi ", "deepseek", "deepseek"}, {"Kimi", "Kimi", "deepseek"},   {"minimax-2", "minimax-2", "deepseek"},
        {std::nullopt, std::nullopt, "deepseek"},
    };
    for (const auto& c : cases) {
        Settings s{};
        s.cloud_llm_backend = c.stored;
        // Asked before the rewrites run, so the answer comes from the raw stored text, blanks
        // included.
        EXPECT_EQ(effective_cloud_llm_backend(s), c.effective) << c.stored.value_or("<none>");
        rewrite_retired_cloud_backend(s);
        rewrite_reradivi_backend(s);
        EXPECT_EQ(s.cloud_llm_backend, c.rewritten) << c.stored.value_or("<none>");
    }
}

TEST(SettingsRewrites, RetiredDeepSeekModelIds) {
    Settings s{};
    s.pi_provider_id = "deepseek";
    s.pi_model_id = "deepseek-v4-flash";
    s.pi_provider_models = {{"deepseek", "deepseek-v4-flash-vision-exp"}, {"other", "deepseek-v4-flash"}};
    // Both the retired id and its replacement have a level here, which sets up a clash when the
    // first is renamed to the second.
    s.pi_model_thinking_levels["deepseek"] = {{"deepseek-v4-flash", "high"}, {"deepseek-flash", "low"}};
    s.pi_model_thinking_levels["other"] = {{"deepseek-v4-flash", "high"}};
    normalize_pi_model_ids(s);
    EXPECT_EQ(s.pi_model_id, "deepseek-flash");
    EXPECT_EQ(s.pi_provider_models["deepseek"], "deepseek-flash");
    EXPECT_EQ(s.pi_provider_models["other"], "deepseek-v4-flash");
    // The level already stored under the current id wins: "low" stays and the "high" of the
    // retired id is dropped, not merged over it.
    EXPECT_EQ(s.pi_model_thinking_levels["deepseek"], (std::map<std::string, std::string>{{"deepseek-flash", "low"}}));
    EXPECT_EQ(s.pi_model_thinking_levels["other"].count("deepseek-v4-flash"), 1u);

    Settings other{};
    other.pi_provider_id = "moonshot";
    other.pi_model_id = "deepseek-v4-flash";
    normalize_pi_model_ids(other);
    // The id alone does not trigger the rewrite. Under another provider the same text is left
    // untouched, both here and in the "other" entries above.
    EXPECT_EQ(other.pi_model_id, "deepseek-v4-flash");
}

TEST(SettingsRewrites, EffectiveDefaultsOnlyFillAbsentValues) {
    Settings s{};
    // A blank endpoint and a count of zero are both set values, so neither is replaced. Only the
    // absent keys receive a default.
    s.ollama_endpoint = "  ";
    s.feishu_reminder_days = 0;
    const Settings v = settings_with_effective_defaults(s);
    EXPECT_EQ(v.agent_runtime, "pi");
    EXPECT_EQ(v.local_server_auto_start, true);
    EXPECT_EQ(v.ollama_endpoint, "  ");
    EXPECT_EQ(v.ollama_model, "MiniCPM-V-4_6-Q8_0.gguf");
    EXPECT_EQ(v.feishu_reminder_enabled, false);
    EXPECT_EQ(v.feishu_reminder_time, "09:00");
    EXPECT_EQ(v.feishu_reminder_days, 0u);
    EXPECT_EQ(v.feishu_daily_report_time, "08:00");
    EXPECT_EQ(settings_with_effective_defaults(Settings{}).ollama_endpoint, "http://127.0.0.1:8899");
}

TEST(SettingsRewrites, AsrVerificationStampsFollowEndpointAndModel) {
    struct Case {
        std::optional<std::string> stored_model;
        std::optional<std::string> new_model;
        bool cloud_cleared;
    };
    // Model names are compared trimmed but by exact case: " whisper " keeps the stamp and
    // "Whisper" loses it. Blank and absent count as equal, so going from "  " to none is no
    // change, while going from none to a name is one.
    const Case cases[] = {
        {"whisper", " whisper ", false},
        {"whisper", "Whisper", true},
        {std::nullopt, "whisper", true},
        {"  ", std::nullopt, false},
    };
    for (const auto& c : cases) {
        Settings stored, next;
        stored.cloud_asr_model = c.stored_model;
        next.cloud_asr_model = c.new_model;
        next.cloud_asr_verified_at = "t1";
        // Neither side sets an endpoint or model for this service, so its stamp has to survive in
        // every row, even when the cloud one is cleared.
        next.reradivi_asr_verified_at = "t2";
        reset_asr_verification_on_change(next, stored);
        EXPECT_EQ(!next.cloud_asr_verified_at.has_value(), c.cloud_cleared) << c.new_model.value_or("<none>");
        EXPECT_EQ(next.reradivi_asr_verified_at, "t2");
    }
}

TEST(SettingsRewrites, KnowledgeBaseRootIsKeptWhenTheNewOneIsBlank) {
    struct Case {
        OptText next, previous, result;
    };
    // Only a value taken over from the previous settings is trimmed. "  /new  " is not blank, so
    // it stays exactly as given, blanks included, while "   " falls back to "/home/u/kb". A blank
    // previous root counts as none and so leaves the result absent.
    const Case cases[] = {
        {"   ", "  /home/u/kb  ", "/home/u/kb"},
        {"  /new  ", "/old", "  /new  "},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "  ", std::nullopt},
        {"", "/old", "/old"},
    };
    for (const auto& c : cases) {
        OptText root = c.next;
        keep_local_kb_root(root, c.previous);
        EXPECT_EQ(root, c.result);
    }
}

// ---------------------------------------------------------------- names and acknowledgements

TEST(SettingsNames, ReviewerNameNormalForm) {
    EXPECT_EQ(normalize_stored_reviewer_name("  张三 \t  李四  "), "张三 李四");
    EXPECT_EQ(normalize_stored_reviewer_name(""), std::nullopt);
    // The ideographic space U+3000 counts as white space too, so a name made up of it is as empty
    // as "".
    EXPECT_EQ(normalize_stored_reviewer_name(" \u3000 "), std::nullopt);
    EXPECT_EQ(normalize_stored_reviewer_name("未署名审阅"), std::nullopt);
    const std::string long_name(100, 'a');
    EXPECT_EQ(normalize_stored_reviewer_name(long_name), std::string(80, 'a'));
    std::string chinese;
    for (int i = 0; i < 90; ++i) chinese += "律";
    // The limit counts characters, not bytes. Each of the 90 characters takes three bytes in
    // UTF-8, so a cut at 80 bytes would fall inside the 27th one.
    EXPECT_EQ(core::count_scalars(*normalize_stored_reviewer_name(chinese)), 80u);
}

TEST(SettingsNames, RiskAcknowledgementValidity) {
    // The revision has to equal kCurrentRiskRevision exactly, and a trailing blank is enough to
    // fail. Changing that constant makes earlier acknowledgements invalid and means updating the
    // literals here. The time is only shown to need some non-blank text, as "t" is not tested on
    // its own with a matching revision.
    EXPECT_TRUE(is_valid_independent_acknowledgement({"0.5.43", "2026-10-25", "2026-11-01T08:00:00Z"}));
    EXPECT_FALSE(is_valid_independent_acknowledgement({"0.5.43", "2026-10-25", "   "}));
    EXPECT_FALSE(is_valid_independent_acknowledgement({"0.5.43", "2026-10-25 ", "t"}));
    EXPECT_FALSE(is_valid_independent_acknowledgement({"0.5.43", "2026-01-01", "t"}));
}

// ---------------------------------------------------------------- custom model profiles

Settings with_saved(std::initializer_list<std::pair<const char*, const char*>> saved) {
    // Fills the saved list in the given order and leaves the active profile unset, so the active
    // one answers to the id "default". The endpoint is derived from the id, which gives every
    // profile a different one.
    Settings s{};
    for (auto [id, model] : saved) {
        CustomLlmProfile p;
        p.id = id;
        p.name = std::string("配置") + id;
        p.endpoint = std::string("https://") + id + ".example/v1";
        p.model = model;
        s.custom_llm_saved.push_back(p);
    }
    return s;
}

TEST(CustomProfiles, AddGivesAnEightDigitIdAndANumberedName) {
    Settings s{};
    EXPECT_EQ(custom_llm_active_id_or_default(s), "default");
    EXPECT_EQ(custom_llm_active_name_or_default(s), "自定义");
    const std::string id = add_custom_profile(s, "  ");
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Numbering starts at 2 because the active profile counts as the first: with nothing saved the
    // new one is 2, and with one saved it is 3.
    EXPECT_EQ(s.custom_llm_saved.at(0).name, "自定义 2");
    add_custom_profile(s, "");
    EXPECT_EQ(s.custom_llm_saved.at(1).name, "自定义 3");
    for (int i = 0; i < 200; ++i) {
        // Drawing an id does not reserve it, since the settings are taken as const; it is in use
        // only once a profile carrying it is added. Repeated draws check that none meets a saved
        // id or one of the two fixed names.
        const std::string next = new_custom_profile_id(s);
        EXPECT_NE(next, "default");
        EXPECT_NE(next, "reradivi");
        for (const auto& p : s.custom_llm_saved) EXPECT_NE(next, p.id);
    }
}

TEST(CustomProfiles, ActivationSwapsTheActiveProfileAndAimsTheAgent) {
    Settings s = with_saved({{"aaaa1111", "m1"}, {"bbbb2222", "  "}});
    s.custom_llm_endpoint = "https://home.example/v1";
    s.custom_llm_model = "home-model";

    ASSERT_TRUE(activate_custom_profile(s, "  aaaa1111 ").has_value());
    EXPECT_EQ(s.custom_llm_active_id, "aaaa1111");
    EXPECT_EQ(s.custom_llm_model, "m1");
    EXPECT_EQ(s.cloud_llm_backend, "custom");
    EXPECT_EQ(s.pi_provider_id, "quillmark-custom");
    EXPECT_EQ(s.pi_model_id, "m1");
    EXPECT_EQ(s.pi_provider_models["quillmark-custom"], "m1");
    // The swap keeps the count: aaaa1111 leaves the list to become active, and the profile it
    // replaces is appended at the end. As that one had no id or name, it is stored as "default"
    // with the standard name, which is what makes it reachable again further down.
    ASSERT_EQ(s.custom_llm_saved.size(), 2u);
    EXPECT_EQ(s.custom_llm_saved.back().id, "default");
    EXPECT_EQ(s.custom_llm_saved.back().name, "自定义");
    EXPECT_EQ(s.custom_llm_saved.back().model, "home-model");

    // A blank model clears the agent's model choice.
    ASSERT_TRUE(activate_custom_profile(s, "bbbb2222").has_value());
    EXPECT_FALSE(s.pi_model_id.has_value());
    EXPECT_EQ(s.pi_provider_models.count("quillmark-custom"), 0u);

    // Back to the profile that was active without an id.
    ASSERT_TRUE(activate_custom_profile(s, "default").has_value());
    EXPECT_EQ(s.custom_llm_model, "home-model");

    // Re-activating the active one changes no profile but re-aims the agent.
    s.cloud_llm_backend = "deepseek";
    const auto saved_before = s.custom_llm_saved;
    ASSERT_TRUE(activate_custom_profile(s, "default").has_value());
    EXPECT_EQ(s.custom_llm_saved, saved_before);
    EXPECT_EQ(s.cloud_llm_backend, "custom");

    EXPECT_EQ(activate_custom_profile(s, "nope").error(), kProfileNotFound);
    // A blank id is an error here and is not taken to mean the default profile, unlike in
    // custom_profile_provider_id.
    EXPECT_EQ(activate_custom_profile(s, "   ").error(), kProfileNotFound);
}

TEST(CustomProfiles, RenameAndRemove) {
    Settings s = with_saved({{"aaaa1111", "m1"}, {"bbbb2222", "m2"}});
    // Both the id and the name are wrong in this call, which shows that the name is checked first.
    EXPECT_EQ(rename_custom_profile(s, "nope", " ").error(), kProfileNameEmpty);
    EXPECT_EQ(rename_custom_profile(s, "nope", "x").error(), kProfileNotFound);
    ASSERT_TRUE(rename_custom_profile(s, "default", " 家里 ").has_value());
    EXPECT_EQ(s.custom_llm_active_name, "家里");
    ASSERT_TRUE(rename_custom_profile(s, "bbbb2222", "公司").has_value());
    EXPECT_EQ(s.custom_llm_saved[1].name, "公司");

    // Removing the active profile while the agent uses it promotes the
    // first saved one and follows its model.
    s.cloud_llm_backend = "custom";
    s.pi_provider_id = "quillmark-custom";
    ASSERT_TRUE(remove_custom_profile(s, "default").has_value());
    EXPECT_EQ(s.custom_llm_active_id, "aaaa1111");
    EXPECT_EQ(s.pi_model_id, "m1");
    ASSERT_EQ(s.custom_llm_saved.size(), 1u);
    // The promoted profile leaves the saved list, so it is not held twice.
    EXPECT_EQ(s.custom_llm_saved[0].id, "bbbb2222");

    ASSERT_TRUE(remove_custom_profile(s, "bbbb2222").has_value());
    EXPECT_EQ(remove_custom_profile(s, "bbbb2222").error(), kProfileNotFound);

    // Removing the last one leaves the blank default profile.
    ASSERT_TRUE(remove_custom_profile(s, "aaaa1111").has_value());
    EXPECT_EQ(s.custom_llm_active_id, "default");
    EXPECT_EQ(s.custom_llm_active_name, "自定义");
    EXPECT_FALSE(s.custom_llm_endpoint.has_value());
    EXPECT_FALSE(s.custom_llm_model.has_value());
    EXPECT_FALSE(s.pi_model_id.has_value());
    EXPECT_EQ(s.pi_provider_models.count("quillmark-custom"), 0u);
}

TEST(CustomProfiles, LookingAtASavedProfileAsIfActive) {
    Settings s = with_saved({{"aaaa1111", "m1"}});
    EXPECT_EQ(custom_model_profile_for_provider(s, "default"), s);
    auto view = custom_model_profile_for_provider(s, " aaaa1111 ");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->custom_llm_model, "m1");
    // Unlike activation, this does not swap: the saved list is unchanged and still contains the
    // profile now shown as active, and the former active one appears nowhere in the copy. The copy
    // is for looking up values; storing it would lose that profile.
    EXPECT_EQ(view->custom_llm_saved, s.custom_llm_saved);
    EXPECT_FALSE(custom_model_profile_for_provider(s, "zzz").has_value());
}

TEST(CustomProfiles, ProviderIds) {
    EXPECT_EQ(custom_profile_provider_id(" default "), "quillmark-custom");
    EXPECT_EQ(custom_profile_provider_id(""), "quillmark-custom");
    // The default profile, or a blank id, uses the bare provider id; any other id is trimmed and
    // appended after a dot.
    EXPECT_EQ(custom_profile_provider_id(" ab12 "), "quillmark-custom.ab12");
    EXPECT_TRUE(is_custom_provider(" quillmark-custom "));
    EXPECT_FALSE(is_custom_provider("quillmark-custom.ab"));
    EXPECT_TRUE(is_custom_provider_ref("quillmark-custom.ab"));
    // A reference needs something after the dot, so the bare prefix with a dot names no profile.
    EXPECT_FALSE(is_custom_provider_ref("quillmark-custom."));
}

TEST(CustomProfiles, DeclaredInputModalities) {
    using V = std::optional<std::vector<std::string>>;
    // The list must match one of the two allowed forms exactly, in order and case. Absent means
    // nothing was declared and passes, while a list that is present but empty is refused.
    const std::pair<V, bool> cases[] = {
        {std::nullopt, true},
        {V{{"text"}}, true},
        {V{{"text", "image"}}, true},
        {V{{"image", "text"}}, false},
        {V{std::vector<std::string>{}}, false},
        {V{{"Text"}}, false},
    };
    for (const auto& [modalities, ok] : cases) {
        Settings s{};
        s.custom_llm_input_modalities = modalities;
        auto r = validate_custom_input_modalities(s);
        EXPECT_EQ(r.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(r.error(), kInvalidInputModalities);
        }
    }
}

TEST(CustomProfiles, ReconcileDropsWhatWasProbedForAnotherEndpointOrModel) {
    Settings earlier{};
    earlier.custom_llm_endpoint = "https://box.example/v1";
    earlier.custom_llm_model = "a";
    Settings next = earlier;
    next.custom_llm_supports_tools = true;
    next.custom_llm_context_window = 1000;
    next.custom_llm_box_profile = "{}";
    AgentModelEntry b;
    b.id = "b";
    // The probed endpoint ends in a slash and the configured one does not, yet they must count as
    // the same place for this profile to be used.
    b.box_profile = R"({"profile":{"context_window":65536},"probed_endpoint":"https://box.example/v1/","probed_model_id":"b"})";
    next.custom_llm_models = {b};

    Settings same = next;
    reconcile_custom_capabilities(same, earlier);
    EXPECT_EQ(same, next);

    Settings model_changed = next;
    model_changed.custom_llm_model = " b ";
    reconcile_custom_capabilities(model_changed, earlier);
    EXPECT_FALSE(model_changed.custom_llm_supports_tools.has_value());
    // The model " b " is trimmed and found in the list, so the window comes from that entry's own
    // probe: 65536 replaces the 1000 measured for model "a". Tool support has no value in that
    // entry and is therefore cleared, not carried over.
    EXPECT_EQ(model_changed.custom_llm_context_window, 65536u);
    EXPECT_EQ(model_changed.custom_llm_box_profile, b.box_profile);
    EXPECT_EQ(model_changed.custom_llm_models.size(), 1u);

    Settings endpoint_changed = next;
    endpoint_changed.custom_llm_endpoint = "https://other.example/v1";
    reconcile_custom_capabilities(endpoint_changed, earlier);
    EXPECT_FALSE(endpoint_changed.custom_llm_context_window.has_value());
    EXPECT_FALSE(endpoint_changed.custom_llm_box_profile.has_value());
    // The list of models belongs to an endpoint, so a new endpoint empties it, whereas a changed
    // model at the same endpoint keeps it.
    EXPECT_TRUE(endpoint_changed.custom_llm_models.empty());
}

// One model entry read on its own: from text and from a parsed value the
// same, in object or array form.
TEST(AgentModelEntryRead, MissingNullAndOutOfRangeValues) {
    AgentModelEntry temperature_one;
    temperature_one.temperature = 1.0f;
    AgentModelEntry widest;
    widest.context_window = 4294967295u;
    AgentModelEntry from_array;
    from_array.id = "m1";
    from_array.name = "模型一";
    from_array.reasoning = true;
    struct Case {
        const char* json;
        std::optional<AgentModelEntry> read;  // none: refused
    };
    // Null is accepted for the optional fields and refused for plain ones, as display_name and
    // name show. The whole number 1 is a valid temperature, but a fraction is no valid window. In
    // array form the values fill the 17 fields by position; the last row has an 18th element and
    // is refused, although an unknown key in an object is ignored.
    const Case cases[] = {
        {"{}", AgentModelEntry{}},
        {R"({"context_window":null})", AgentModelEntry{}},
        {R"({"context_window":4294967295})", widest},
        {R"({"context_window":4294967296})", std::nullopt},
        {R"({"context_window":128000.5})", std::nullopt},
        {R"({"name":null})", std::nullopt},
        {R"({"display_name":null})", AgentModelEntry{}},
        {R"({"thinking_levels":null})", std::nullopt},
        {R"({"derived":null})", std::nullopt},
        {R"({"temperature":1})", temperature_one},
        {R"({"id":"a","id":"b"})", std::nullopt},
        {R"({"unknown_key":1})", AgentModelEntry{}},
        {R"(["m1","模型一",true])", from_array},
        {R"(["","",null,[],false,[],null,null,null,null,null,null,null,false,null,null,null,0])", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto text = core::decode_json_text<AgentModelEntry>(c.json);
        EXPECT_EQ(text.has_value(), c.read.has_value()) << c.json;
        // Compares contents only when both sides have a value; a read that wrongly succeeds or
        // fails is already caught by the line above.
        if (text && c.read) EXPECT_EQ(*text, *c.read) << c.json;
        if (std::string_view(c.json).find(R"("id":"a")") != std::string_view::npos) continue;  // one key per object once parsed
        const auto parsed = core::parse_json(c.json);
        ASSERT_TRUE(parsed) << c.json;
        const auto value = core::decode_json<AgentModelEntry>(*parsed);
        EXPECT_EQ(value.has_value(), c.read.has_value()) << c.json;
        if (value && c.read) EXPECT_EQ(*value, *c.read) << c.json;
    }
}

}  // namespace
}  // namespace qm::settings
