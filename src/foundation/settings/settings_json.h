// Private to the settings module: the JSON descriptors of the settings
// records for the core record codec.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/v5_settings.h"

namespace qm::core {

// 32-bit floats are written in their own shortest form (0.7, not
// 0.699999988079071), which is what a reader of the file expects.
template <>
struct JsonCodec<float> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, float& out) {
        // Integers pass as well as fractions, so a file may say 1 where 1.0 is meant; a number
        // inside a string is refused.
        if (!v.is_number()) return std::unexpected(d.invalid_type(v, "f32"));
        // Read at double precision and then narrowed, so digits beyond what a float holds are lost
        // here.
        out = static_cast<float>(v.get<double>());
        return {};
    }
    static void encode(float v, Json& out) {
        // JSON has no form for infinity or NaN, so such a value is written as null.
        if (!std::isfinite(v)) {
            out = nullptr;
            return;
        }
        char buf[64];
        // to_chars without a format gives the shortest text that reads back to the same float,
        // well within 64 characters. It does not end the text with a zero byte, so one is put at
        // r.ptr before strtod reads the buffer.
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        *r.ptr = '\0';
        // Reparsing the short text gives the double nearest to it: 0.7f becomes "0.7" and then the
        // double 0.7, which is dumped as 0.7. Assigning v directly would widen the float and bring
        // back the long digits.
        out = std::strtod(buf, nullptr);
    }
};

// An instant read from RFC 3339 text with any offset, written in UTC with
// "Z" and as few fraction digits as it needs.
template <>
struct JsonCodec<SystemTime> {
    // A value that is not text and a text that is not a valid time fail differently: the first as
    // a wrong type, the second with the time parser's own message, placed at the end of the value.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, SystemTime& out) {
        if (!v.is_string()) return std::unexpected(d.invalid_type(v, "a formatted date and time string"));
        auto parsed = parse_rfc3339_detailed(v.get_ref<const std::string&>());
        if (!parsed) return std::unexpected(d.error(v, JsonAnchor::End, parsed.error().message));
        // Only the instant is kept, so the offset in the file is not restored on saving:
        // "2026-11-01T16:00:00+08:00" is written back as "2026-11-01T08:00:00Z".
        out = parsed->utc;
        return {};
    }
    static void encode(SystemTime v, Json& out) { out = format_rfc3339(v, Rfc3339Digits::Auto, true); }
};

// The tables below pair each enumerator with its text in the files. The texts are part of the file
// format: a changed one no longer matches what existing files hold, while an enumerator can be
// renamed freely as long as its text stays.
template <>
struct JsonEnum<base::AppVariant> {
    static constexpr JsonVariant variants[] = {{base::AppVariant::Stable, "stable"},
                                               {base::AppVariant::Dev, "dev"}};
};

// `hidden` and `blank` are separate stored modes, so neither can be folded into the other without
// changing what a saved file says.
template <>
struct JsonEnum<settings::IdentityFieldMode> {
    using E = settings::IdentityFieldMode;
    static constexpr JsonVariant variants[] = {{E::hidden, "hidden"}, {E::fill, "fill"}, {E::blank, "blank"}};
};

// A new date mode needs both an enumerator and a row here, or the codec has no text for it.
template <>
struct JsonEnum<settings::ExportDateMode> {
    using E = settings::ExportDateMode;
    static constexpr JsonVariant variants[] = {{E::hidden, "hidden"}, {E::cn_digits, "cn_digits"}, {E::arabic, "arabic"}};
};

// V5CredentialBinding requires its `state`, so a binding can be read only when it carries one of
// these texts.
template <>
struct JsonEnum<settings::V5CredentialBindingState> {
    using E = settings::V5CredentialBindingState;
    static constexpr JsonVariant variants[] = {{E::imported, "imported"},       {E::missing, "missing"},
                                               {E::unverified, "unverified"},   {E::expired, "expired"},
                                               {E::unreadable, "unreadable"},   {E::reconnect_required, "reconnect_required"}};
};

namespace settings_json {
// A missing key leaves the member at its default on reading, and the key is still written when the
// value is empty. This is why an unset `team` shows up as null in the settings view.
inline constexpr JsonFieldOptions kDefault{.use_default = true};
// As kDefault on reading, but an empty optional is left out of the output instead of appearing as
// null. Readers must therefore treat a missing key and an empty value as the same thing.
inline constexpr JsonFieldOptions kSkipNone{.use_default = true, .skip_if_none = true};
// Secrets that old files carry: read so they can move to the vault, never
// written back.
inline constexpr JsonFieldOptions kReadOnly{.use_default = true, .read_only = true};
}  // namespace settings_json

// ---------------------------------------------------------------- flat records
// Unknown keys are ignored, a repeated key is refused, and every key may be
// missing (it keeps its default), except the five required texts of the
// legacy team record.

template <>
struct JsonRecord<settings::ReviewModelSelection> {
    using R = settings::ReviewModelSelection;
    static constexpr std::string_view name = "ReviewModelSelection";
    // The provider and model keys are written whatever they hold; the custom profile id appears
    // only when there is one.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::provider_id>("provider_id", settings_json::kDefault),
        json_field<&R::model_id>("model_id", settings_json::kDefault),
        json_field<&R::custom_profile_id>("custom_profile_id", settings_json::kSkipNone),
    };
};

// Either key may be missing by itself: an object with just a `value` reads with the default mode,
// and `{}` gives the default setting.
template <>
struct JsonRecord<settings::IdentityFieldSetting> {
    using R = settings::IdentityFieldSetting;
    static constexpr std::string_view name = "IdentityFieldSetting";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::mode>("mode", settings_json::kDefault),
        json_field<&R::value>("value", settings_json::kDefault),
    };
};

// Serves both as the `export_identity` part of the flat settings and as a record that
// export_identity_from_json and export_identity_to_json handle by itself. Renaming a key here
// changes the file and that exchange together.
template <>
struct JsonRecord<settings::ExportIdentitySettings> {
    using R = settings::ExportIdentitySettings;
    static constexpr std::string_view name = "ExportIdentitySettings";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::firm_name>("firm_name", settings_json::kDefault),
        json_field<&R::address>("address", settings_json::kDefault),
        json_field<&R::postcode>("postcode", settings_json::kDefault),
        json_field<&R::phone>("phone", settings_json::kDefault),
        json_field<&R::lawyer_name>("lawyer_name", settings_json::kDefault),
        json_field<&R::bar_no>("bar_no", settings_json::kDefault),
        json_field<&R::doc_no_prefix>("doc_no_prefix", settings_json::kDefault),
        json_field<&R::date_mode>("date_mode", settings_json::kDefault),
        json_field<&R::logo_file>("logo_file", settings_json::kDefault),
    };
};

// The revision key is `disclaimer_revision` here but plain `revision` in the record below. Unknown
// keys are ignored, so an object of one kind read as the other would give no error, just a default
// revision.
template <>
struct JsonRecord<settings::DisclaimerAcknowledgement> {
    using R = settings::DisclaimerAcknowledgement;
    static constexpr std::string_view name = "DisclaimerAcknowledgement";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::app_version>("app_version", settings_json::kDefault),
        json_field<&R::disclaimer_revision>("disclaimer_revision", settings_json::kDefault),
        json_field<&R::acknowledged_at>("acknowledged_at", settings_json::kDefault),
    };
};

// An incomplete acknowledgement decodes without error because each key has a default. The refusal
// of a blank time is made by independent_pi_acknowledge_risk_command, so code that reads this
// record another way has to check it as well.
template <>
struct JsonRecord<settings::IndependentPiAcknowledgement> {
    using R = settings::IndependentPiAcknowledgement;
    static constexpr std::string_view name = "IndependentPiAcknowledgement";
    // This order is visible outside: the command answers the keys as app_version, revision,
    // acknowledged_at.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::app_version>("app_version", settings_json::kDefault),
        json_field<&R::revision>("revision", settings_json::kDefault),
        json_field<&R::acknowledged_at>("acknowledged_at", settings_json::kDefault),
    };
};

// The five fields without options must be present, or the team cannot be read. The two secrets are
// optional because they are never written: a file saved by this codec lacks them and has to load
// again. A file that still holds `team_secret` gives it to memory once, and the next save drops it
// from the file.
template <>
struct JsonRecord<settings::LegacyTeamIdentity> {
    using R = settings::LegacyTeamIdentity;
    static constexpr std::string_view name = "LegacyTeamIdentity";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::team_id>("team_id"),
        json_field<&R::team_name>("team_name"),
        json_field<&R::team_secret>("team_secret", settings_json::kReadOnly),
        json_field<&R::member_id>("member_id"),
        json_field<&R::my_name>("my_name"),
        json_field<&R::role>("role"),
        json_field<&R::pairing_code>("pairing_code", settings_json::kReadOnly),
    };
};

// All fields use kDefault, so an entry saved before a key existed still loads with that key's
// default, and an empty optional is written as null.
template <>
struct JsonRecord<settings::AgentModelEntry> {
    using R = settings::AgentModelEntry;
    static constexpr std::string_view name = "AgentModelEntry";
    // `context_window` and `raw_context_window` are stored side by side, as are `thinking_levels`
    // and `thinking_levels_declared`. The codec does not derive one from the other, so code that
    // changes one has to keep its partner in step.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::id>("id", settings_json::kDefault),
        json_field<&R::name>("name", settings_json::kDefault),
        json_field<&R::reasoning>("reasoning", settings_json::kDefault),
        json_field<&R::thinking_levels>("thinking_levels", settings_json::kDefault),
        json_field<&R::thinking_levels_declared>("thinking_levels_declared", settings_json::kDefault),
        json_field<&R::input_modalities>("input_modalities", settings_json::kDefault),
        json_field<&R::box_profile>("box_profile", settings_json::kDefault),
        json_field<&R::display_name>("display_name", settings_json::kDefault),
        json_field<&R::context_window>("context_window", settings_json::kDefault),
        json_field<&R::raw_context_window>("raw_context_window", settings_json::kDefault),
        json_field<&R::max_output_tokens>("max_output_tokens", settings_json::kDefault),
        json_field<&R::supports_tools>("supports_tools", settings_json::kDefault),
        json_field<&R::tools_verified>("tools_verified", settings_json::kDefault),
        json_field<&R::derived>("derived", settings_json::kDefault),
        json_field<&R::loaded>("loaded", settings_json::kDefault),
        json_field<&R::temperature>("temperature", settings_json::kDefault),
        json_field<&R::min_temperature>("min_temperature", settings_json::kDefault),
    };
};

// Holds for one profile what the flat settings hold for the active one: `endpoint` matches
// `custom_llm_endpoint`, `models` matches `custom_llm_models`, and `id` and `name` match
// `custom_llm_active_id` and `custom_llm_active_name`. Switching profiles moves values between the
// two forms, so a value kept per profile needs a place in both.
template <>
struct JsonRecord<settings::CustomLlmProfile> {
    using R = settings::CustomLlmProfile;
    static constexpr std::string_view name = "CustomLlmProfile";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::id>("id", settings_json::kDefault),
        json_field<&R::name>("name", settings_json::kDefault),
        json_field<&R::endpoint>("endpoint", settings_json::kDefault),
        json_field<&R::model>("model", settings_json::kDefault),
        json_field<&R::input_modalities>("input_modalities", settings_json::kDefault),
        json_field<&R::verified_at>("verified_at", settings_json::kDefault),
        json_field<&R::supports_tools>("supports_tools", settings_json::kDefault),
        json_field<&R::supports_strict_schema>("supports_strict_schema", settings_json::kDefault),
        json_field<&R::supports_stream_usage>("supports_stream_usage", settings_json::kDefault),
        json_field<&R::context_window>("context_window", settings_json::kDefault),
        json_field<&R::capabilities_probed_at>("capabilities_probed_at", settings_json::kDefault),
        json_field<&R::box_profile>("box_profile", settings_json::kDefault),
        json_field<&R::models>("models", settings_json::kDefault),
    };
};

// #key turns the member's name into the JSON key, so the two cannot drift apart. Renaming a member
// thus renames the key on disk, and as the flat records ignore unknown keys, the old value would
// be dropped without an error. R is the alias declared in the record that uses the macro.
#define QM_SETTINGS_FIELD(key) json_field<&R::key>(#key, settings_json::kDefault)

template <>
struct JsonRecord<settings::Settings> {
    using R = settings::Settings;
    static constexpr std::string_view name = "Settings";
    // The codec works from this list alone: a member of Settings that is not listed is neither
    // read nor written, and the order here is the order of keys in the output.
    static constexpr JsonFieldInfo fields[] = {
        QM_SETTINGS_FIELD(user_display_name),
        QM_SETTINGS_FIELD(pk_lawyer_name),
        QM_SETTINGS_FIELD(pk_law_firm),
        QM_SETTINGS_FIELD(contract_review_reviewer_name),
        QM_SETTINGS_FIELD(export_identity),
        QM_SETTINGS_FIELD(setup_completed),
        QM_SETTINGS_FIELD(ocr_provider),
        QM_SETTINGS_FIELD(local_ocr_endpoint),
        QM_SETTINGS_FIELD(ocr_suspect_text_layer_gate),
        QM_SETTINGS_FIELD(llm_provider),
        QM_SETTINGS_FIELD(agent_runtime),
        QM_SETTINGS_FIELD(pi_provider_id),
        QM_SETTINGS_FIELD(pi_model_id),
        QM_SETTINGS_FIELD(pi_provider_models),
        QM_SETTINGS_FIELD(pi_model_thinking_levels),
        QM_SETTINGS_FIELD(local_model_dir),
        QM_SETTINGS_FIELD(local_server_auto_start),
        QM_SETTINGS_FIELD(ocr_cloud_primary),
        QM_SETTINGS_FIELD(ocr_cloud_allowed_providers),
        QM_SETTINGS_FIELD(ollama_endpoint),
        QM_SETTINGS_FIELD(ollama_model),
        QM_SETTINGS_FIELD(cloud_llm_backend),
        QM_SETTINGS_FIELD(transcription_provider),
        QM_SETTINGS_FIELD(reradivi_asr_endpoint),
        QM_SETTINGS_FIELD(reradivi_asr_model),
        QM_SETTINGS_FIELD(reradivi_asr_verified_at),
        QM_SETTINGS_FIELD(cloud_asr_endpoint),
        QM_SETTINGS_FIELD(cloud_asr_model),
        QM_SETTINGS_FIELD(cloud_asr_verified_at),
        QM_SETTINGS_FIELD(transcription_hotwords),
        QM_SETTINGS_FIELD(transcription_builtin_hotwords),
        QM_SETTINGS_FIELD(custom_llm_endpoint),
        QM_SETTINGS_FIELD(custom_llm_model),
        QM_SETTINGS_FIELD(custom_llm_input_modalities),
        QM_SETTINGS_FIELD(custom_llm_verified_at),
        QM_SETTINGS_FIELD(custom_llm_supports_tools),
        QM_SETTINGS_FIELD(custom_llm_supports_strict_schema),
        QM_SETTINGS_FIELD(custom_llm_supports_stream_usage),
        QM_SETTINGS_FIELD(custom_llm_context_window),
        QM_SETTINGS_FIELD(custom_llm_capabilities_probed_at),
        QM_SETTINGS_FIELD(custom_llm_box_profile),
        QM_SETTINGS_FIELD(custom_llm_models),
        QM_SETTINGS_FIELD(custom_llm_saved),
        QM_SETTINGS_FIELD(custom_llm_active_id),
        QM_SETTINGS_FIELD(custom_llm_active_name),
        QM_SETTINGS_FIELD(agent_model_hidden),
        QM_SETTINGS_FIELD(agent_model_favorites),
        QM_SETTINGS_FIELD(independent_pi_review_model),
        QM_SETTINGS_FIELD(network_proxy_url),
        QM_SETTINGS_FIELD(cloud_browser_beta_enabled),
        QM_SETTINGS_FIELD(enterprise_fallback_to_yuandian),
        QM_SETTINGS_FIELD(yuandian_confirm_in_drafting),
        QM_SETTINGS_FIELD(cloudflare_account_id),
        QM_SETTINGS_FIELD(kuaidi100_customer),
        QM_SETTINGS_FIELD(ai_kb_maintenance_enabled),
        QM_SETTINGS_FIELD(client_id),
        QM_SETTINGS_FIELD(mcp_case_data_enabled),
        QM_SETTINGS_FIELD(mcp_case_data_write_enabled),
        QM_SETTINGS_FIELD(close_to_tray),
        QM_SETTINGS_FIELD(tray_hint_shown),
        QM_SETTINGS_FIELD(feishu_enabled),
        QM_SETTINGS_FIELD(feishu_lark_cli_path),
        QM_SETTINGS_FIELD(feishu_cases_table_id),
        QM_SETTINGS_FIELD(feishu_app_id),
        QM_SETTINGS_FIELD(feishu_reminder_enabled),
        QM_SETTINGS_FIELD(feishu_reminder_time),
        QM_SETTINGS_FIELD(feishu_reminder_days),
        QM_SETTINGS_FIELD(feishu_daily_report_time),
        QM_SETTINGS_FIELD(feishu_bot_user_chat_type),
        QM_SETTINGS_FIELD(feishu_bot_user_receive_id),
        QM_SETTINGS_FIELD(feishu_bot_user_tenant_key),
        QM_SETTINGS_FIELD(feishu_bot_binding_version),
        QM_SETTINGS_FIELD(feishu_bot_auto_start),
        QM_SETTINGS_FIELD(local_kb_root),
        QM_SETTINGS_FIELD(local_kb_enabled),
        QM_SETTINGS_FIELD(yuandian_monthly_credit_limit),
        QM_SETTINGS_FIELD(ai_soul_md),
        QM_SETTINGS_FIELD(team),
        QM_SETTINGS_FIELD(disclaimer_acknowledgement),
        QM_SETTINGS_FIELD(independent_pi_acknowledgement),
    };
    // Stops the build when a key is added or removed without changing the constant, on which the
    // key count of the settings view also rests. It compares numbers only: a new member without an
    // entry here goes unnoticed as long as the constant stays the same.
    static_assert(std::size(fields) == settings::kSettingsKeyCount);
};

// ---------------------------------------------------------------- v5 records
// Every record refuses unknown keys; the array form of a record is read by
// position.

namespace settings_json {
// An unknown key is an error, so a misspelt `courier_providr` is reported instead of quietly
// leaving the default. It also means that a v5 field cannot simply be deleted or renamed:
// documents already holding the old key would no longer load.
inline constexpr JsonRecordPolicy kStrict{.deny_unknown_fields = true};
}

// The same form as the flat macro, under its own name for the strict records. A renamed member
// makes older documents fail here, where the flat file would ignore the old key.
#define QM_V5_FIELD(key) json_field<&R::key>(#key, settings_json::kDefault)
// For optional parts of a document: the key appears in the file only once the value is set.
#define QM_V5_FIELD_SKIP(key) json_field<&R::key>(#key, settings_json::kSkipNone)

// Shares four of its keys with the flat settings; `weather_city` has no flat counterpart.
template <>
struct JsonRecord<settings::V5ProfileSettings> {
    using R = settings::V5ProfileSettings;
    static constexpr std::string_view name = "V5ProfileSettings";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    // Positions count as well as names, since a record may also be given as an array. With this
    // list ["A","B"] fills user_display_name and pk_lawyer_name. A field inserted in the middle
    // would shift the meaning of such arrays, so new ones belong at the end.
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(user_display_name), QM_V5_FIELD(pk_lawyer_name), QM_V5_FIELD(pk_law_firm),
        QM_V5_FIELD(weather_city),      QM_V5_FIELD(setup_completed),
    };
};

// The AI part of the flat settings under the same key names, plus the four `chat_` keys, which
// exist only here. `custom_llm_verified_at` is a flat key without a place in this group, and
// because the record is strict, copying it into a document would make the load fail.
template <>
struct JsonRecord<settings::V5AiSettings> {
    using R = settings::V5AiSettings;
    static constexpr std::string_view name = "V5AiSettings";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    // Activating a custom profile also updates this group when a v5 document exists, so the
    // `custom_llm_` keys here and in the flat file describe the same active profile.
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(ai_soul_md),
        QM_V5_FIELD(agent_runtime),
        QM_V5_FIELD(llm_provider),
        QM_V5_FIELD(pi_provider_id),
        QM_V5_FIELD(pi_model_id),
        QM_V5_FIELD(pi_provider_models),
        QM_V5_FIELD(pi_model_thinking_levels),
        QM_V5_FIELD(local_model_dir),
        QM_V5_FIELD(local_server_auto_start),
        QM_V5_FIELD(cloud_llm_backend),
        QM_V5_FIELD(custom_llm_endpoint),
        QM_V5_FIELD(custom_llm_model),
        QM_V5_FIELD(custom_llm_input_modalities),
        QM_V5_FIELD(custom_llm_supports_tools),
        QM_V5_FIELD(custom_llm_supports_strict_schema),
        QM_V5_FIELD(custom_llm_supports_stream_usage),
        QM_V5_FIELD(custom_llm_context_window),
        QM_V5_FIELD(custom_llm_capabilities_probed_at),
        QM_V5_FIELD(custom_llm_box_profile),
        QM_V5_FIELD(custom_llm_models),
        QM_V5_FIELD(custom_llm_saved),
        QM_V5_FIELD(custom_llm_active_id),
        QM_V5_FIELD(custom_llm_active_name),
        QM_V5_FIELD(agent_model_hidden),
        QM_V5_FIELD(agent_model_favorites),
        QM_V5_FIELD(independent_pi_review_model),
        QM_V5_FIELD(chat_context_budget_system),
        QM_V5_FIELD(chat_context_budget_attached),
        QM_V5_FIELD(chat_context_budget_history),
        QM_V5_FIELD(chat_max_attached),
    };
};

// `mineru_endpoint` exists only in this group. The flat keys `ocr_cloud_primary` and
// `ocr_cloud_allowed_providers` have no field here and would be refused as unknown.
template <>
struct JsonRecord<settings::V5OcrSettings> {
    using R = settings::V5OcrSettings;
    static constexpr std::string_view name = "V5OcrSettings";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    // The list is read left to right and then down, so `ollama_endpoint` is the fourth position of
    // the array form, not the second.
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(ocr_provider),   QM_V5_FIELD(local_ocr_endpoint), QM_V5_FIELD(mineru_endpoint),
        QM_V5_FIELD(ollama_endpoint), QM_V5_FIELD(ollama_model),      QM_V5_FIELD(ocr_suspect_text_layer_gate),
    };
};

// Mixes two ways of writing: the first five keys are always in the file, while the three `law_`
// keys appear only when set. A document that never used them therefore shows no trace of them.
template <>
struct JsonRecord<settings::V5KnowledgeSettings> {
    using R = settings::V5KnowledgeSettings;
    static constexpr std::string_view name = "V5KnowledgeSettings";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(local_kb_root),
        QM_V5_FIELD(local_kb_enabled),
        QM_V5_FIELD(ai_kb_maintenance_enabled),
        QM_V5_FIELD(ai_kb_maintenance_default_migrated),
        QM_V5_FIELD(yuandian_monthly_credit_limit),
        QM_V5_FIELD_SKIP(law_db_path),
        QM_V5_FIELD_SKIP(law_semantic_addr),
        QM_V5_FIELD_SKIP(law_semantic_home),
    };
};

// `courier_provider` and `web_search_provider` have no flat counterpart, which is why the commands
// that save them work on the v5 document and leave the flat file alone.
template <>
struct JsonRecord<settings::V5ToolSettings> {
    using R = settings::V5ToolSettings;
    static constexpr std::string_view name = "V5ToolSettings";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    // The codec does not check provider names against the supported ones. A document with
    // web_search_provider "bing" loads normally, and the load command then answers "deepseek" in
    // its place; other code reading the field has to expect unknown names too.
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(kuaidi100_customer),
        QM_V5_FIELD(courier_provider),
        QM_V5_FIELD(web_search_provider),
        QM_V5_FIELD(cloud_browser_beta_enabled),
        QM_V5_FIELD(cloudflare_account_id),
        QM_V5_FIELD(enterprise_fallback_to_yuandian),
        QM_V5_FIELD(yuandian_confirm_in_drafting),
    };
};

// A missing group reads as that group's defaults, so `{}` is a complete value. Strictness applies
// at each level: one unknown key inside `ai` is enough to refuse the document, even when the other
// groups are in order.
template <>
struct JsonRecord<settings::V5MigratedSettings> {
    using R = settings::V5MigratedSettings;
    static constexpr std::string_view name = "V5MigratedSettings";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(profile), QM_V5_FIELD(ai), QM_V5_FIELD(ocr), QM_V5_FIELD(knowledge), QM_V5_FIELD(tools),
    };
};

// Describes where a credential stands through an id, a state and a handle; the record has no field
// for the secret itself. Id and state must be present, since neither has a default to fall back
// on, while `handle` and `revision` may be missing and are written even when empty.
template <>
struct JsonRecord<settings::V5CredentialBinding> {
    using R = settings::V5CredentialBinding;
    static constexpr std::string_view name = "V5CredentialBinding";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::stable_inventory_id>("stable_inventory_id"),
        json_field<&R::state>("state"),
        QM_V5_FIELD(handle),
        QM_V5_FIELD(revision),
    };
};

// Once this object is present its `credential` is required, so an integration with a customer but
// no binding is refused. An unbound integration is expressed by a binding whose state says so, or
// by leaving the whole object out.
template <>
struct JsonRecord<settings::V5Kuaidi100Integration> {
    using R = settings::V5Kuaidi100Integration;
    static constexpr std::string_view name = "V5Kuaidi100Integration";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(customer),
        json_field<&R::credential>("credential"),
    };
};

// Any key of an item may be missing. `deleted` and `dirty` are stored with it, so both marks
// survive a restart.
template <>
struct JsonRecord<settings::V5TickTickMirrorItem> {
    using R = settings::V5TickTickMirrorItem;
    static constexpr std::string_view name = "V5TickTickMirrorItem";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    // Reading order runs along each row: `id` is position 0, `ticktick_id` 1, `title` 2, `done` 3,
    // and `dirty` comes last at 8. Realigning the columns is harmless, but moving an entry changes
    // the array form.
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(id),      QM_V5_FIELD(ticktick_id),   QM_V5_FIELD(title),
        QM_V5_FIELD(done),    QM_V5_FIELD(due),           QM_V5_FIELD(created_at_ms),
        QM_V5_FIELD(updated_at_ms), QM_V5_FIELD(deleted), QM_V5_FIELD(dirty),
    };
};

// `{}` reads as a mirror with default values, which is not the same as no mirror: the integration
// below leaves the key out when it has none.
template <>
struct JsonRecord<settings::V5TickTickMirror> {
    using R = settings::V5TickTickMirror;
    static constexpr std::string_view name = "V5TickTickMirror";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD(api_base),           QM_V5_FIELD(project_id),   QM_V5_FIELD(project_name),
        QM_V5_FIELD(auto_sync),          QM_V5_FIELD(sync_enabled_at_ms), QM_V5_FIELD(baseline_captured),
        QM_V5_FIELD(baseline_ids),       QM_V5_FIELD(last_sync_ms), QM_V5_FIELD(items),
    };
};

// The smallest valid object holds only `access_credential`, and that binding needs its own two
// keys, as in {"access_credential":{"stable_inventory_id":"x","state":"missing"}}. The refresh
// credential and the mirror stay out of the file until they are set.
template <>
struct JsonRecord<settings::V5TickTickIntegration> {
    using R = settings::V5TickTickIntegration;
    static constexpr std::string_view name = "V5TickTickIntegration";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::access_credential>("access_credential"),
        QM_V5_FIELD_SKIP(refresh_credential),
        QM_V5_FIELD_SKIP(mirror),
    };
};

// A tool that is not set up has no key at all, and with neither present the record is written as
// `{}`. Code must test each one before using it, since a missing key reads as an empty optional.
template <>
struct JsonRecord<settings::V5ToolIntegrations> {
    using R = settings::V5ToolIntegrations;
    static constexpr std::string_view name = "V5ToolIntegrations";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD_SKIP(kuaidi100),
        QM_V5_FIELD_SKIP(ticktick),
    };
};

// Every entry is skipped when empty, so the file lists only what was set: a record with just
// `exa_base_url` is written with that one key. An endpoint never appears as null, and deleting its
// key from the file is enough to unset it.
template <>
struct JsonRecord<settings::V5ServiceEndpoints> {
    using R = settings::V5ServiceEndpoints;
    static constexpr std::string_view name = "V5ServiceEndpoints";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    // Beside base addresses the list holds connect and resolve maps, certificate file paths and an
    // archive checksum. The codec passes them through as stored, so the code that uses a value has
    // to check its form.
    static constexpr JsonFieldInfo fields[] = {
        QM_V5_FIELD_SKIP(deepseek_base_url),
        QM_V5_FIELD_SKIP(minimax_base_url),
        QM_V5_FIELD_SKIP(kimi_base_url),
        QM_V5_FIELD_SKIP(mimo_base_url),
        QM_V5_FIELD_SKIP(glm_base_url),
        QM_V5_FIELD_SKIP(zai_base_url),
        QM_V5_FIELD_SKIP(mineru_base_url),
        QM_V5_FIELD_SKIP(textin_base_url),
        QM_V5_FIELD_SKIP(paddleocr_base_url),
        QM_V5_FIELD_SKIP(yuandian_base_url),
        QM_V5_FIELD_SKIP(qichacha_base_url),
        QM_V5_FIELD_SKIP(enforcement_info_base_url),
        QM_V5_FIELD_SKIP(exa_base_url),
        QM_V5_FIELD_SKIP(firecrawl_base_url),
        QM_V5_FIELD_SKIP(jina_reader_base_url),
        QM_V5_FIELD_SKIP(cloudflare_base_url),
        QM_V5_FIELD_SKIP(cloudflare_devtools_domain),
        QM_V5_FIELD_SKIP(cloudflare_connect_map),
        QM_V5_FIELD_SKIP(cloudflare_resolve_map),
        QM_V5_FIELD_SKIP(cloudflare_ca_file),
        QM_V5_FIELD_SKIP(ticktick_base_url),
        QM_V5_FIELD_SKIP(dida365_base_url),
        QM_V5_FIELD_SKIP(kuaidi100_base_url),
        QM_V5_FIELD_SKIP(juhe_base_url),
        QM_V5_FIELD_SKIP(court_delivery_base_url),
        QM_V5_FIELD_SKIP(court_delivery_storage_host),
        QM_V5_FIELD_SKIP(court_delivery_resolve_map),
        QM_V5_FIELD_SKIP(court_delivery_connect_map),
        QM_V5_FIELD_SKIP(court_delivery_ca_file),
        QM_V5_FIELD_SKIP(tender_base_url),
        QM_V5_FIELD_SKIP(tender_site_map),
        QM_V5_FIELD_SKIP(feishu_open_base_url),
        QM_V5_FIELD_SKIP(dingtalk_base_url),
        QM_V5_FIELD_SKIP(feishu_cli_mirror_base_url),
        QM_V5_FIELD_SKIP(feishu_cli_release_base_url),
        QM_V5_FIELD_SKIP(feishu_cli_download_ca_file),
        QM_V5_FIELD_SKIP(feishu_cli_archive_sha256),
        QM_V5_FIELD_SKIP(hosted_backend_base_url),
        QM_V5_FIELD_SKIP(update_manifest_url),
        QM_V5_FIELD_SKIP(update_manifest_mirror_url),
        QM_V5_FIELD_SKIP(hosted_backend_client_key),
    };
};

// The root of the v5 document. The first four keys are required, so a file that lacks, say,
// `installation_id` is refused instead of being loaded with an empty identity. The other three are
// optional parts, absent from the file until set, so a caller has to see that `migrated` holds a
// value before reaching through it.
template <>
struct JsonRecord<settings::V5Settings> {
    using R = settings::V5Settings;
    static constexpr std::string_view name = "V5Settings";
    static constexpr JsonRecordPolicy policy = settings_json::kStrict;
    // `settings_schema_version` is read like any other field, and the codec does not compare it
    // with a supported version. Because the record is strict, a document with a top-level key not
    // listed here fails to load, whatever version it states.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::settings_schema_version>("settings_schema_version"),
        json_field<&R::installation_id>("installation_id"),
        json_field<&R::variant>("variant"),
        json_field<&R::created_at>("created_at"),
        QM_V5_FIELD_SKIP(migrated),
        QM_V5_FIELD_SKIP(integrations),
        QM_V5_FIELD_SKIP(service_endpoints),
    };
};

#undef QM_SETTINGS_FIELD
#undef QM_V5_FIELD
#undef QM_V5_FIELD_SKIP

}  // namespace qm::core
