// The flat settings record (`settings.json` in the data root) with its nested
// records, its defaults, its JSON form, the rewrites of retired values and
// the operations on the user's own model profiles. Everything here works on
// values in memory; the file store is settings/settings_store.h.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::settings {

using OptText = std::optional<std::string>;

// ---------------------------------------------------------------- nested records

struct ReviewModelSelection {
    std::string provider_id;
    std::string model_id;
    OptText custom_profile_id;  // written only when set
    bool operator==(const ReviewModelSelection&) const = default;
};

enum class IdentityFieldMode { hidden, fill, blank };
enum class ExportDateMode { hidden, cn_digits, arabic };

struct IdentityFieldSetting {
    IdentityFieldMode mode = IdentityFieldMode::hidden;
    std::string value;
    bool operator==(const IdentityFieldSetting&) const = default;
};

struct ExportIdentitySettings {
    IdentityFieldSetting firm_name;
    IdentityFieldSetting address;
    IdentityFieldSetting postcode;
    IdentityFieldSetting phone;
    IdentityFieldSetting lawyer_name;
    IdentityFieldSetting bar_no;
    IdentityFieldSetting doc_no_prefix;
    ExportDateMode date_mode = ExportDateMode::cn_digits;
    OptText logo_file;
    bool operator==(const ExportIdentitySettings&) const = default;
};

struct DisclaimerAcknowledgement {
    std::string app_version;
    std::string disclaimer_revision;
    std::string acknowledged_at;
    bool operator==(const DisclaimerAcknowledgement&) const = default;
};

struct IndependentPiAcknowledgement {
    std::string app_version;
    std::string revision;
    std::string acknowledged_at;
    bool operator==(const IndependentPiAcknowledgement&) const = default;
};

// The LAN team membership of earlier versions, carried so that old files
// load and are written back. `team_secret` and `pairing_code` are only read
// from an old file, to move them into the credential vault; they are never
// written, shown in the settings view or logged.
struct LegacyTeamIdentity {
    std::string team_id;
    std::string team_name;
    std::string team_secret;
    std::string member_id;
    std::string my_name;
    std::string role;
    OptText pairing_code;
    bool operator==(const LegacyTeamIdentity&) const = default;
};

struct AgentModelEntry {
    std::string id;
    std::string name;
    std::optional<bool> reasoning;
    std::vector<std::string> thinking_levels;
    bool thinking_levels_declared = false;
    std::vector<std::string> input_modalities;
    OptText box_profile;
    OptText display_name;
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> raw_context_window;
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<bool> supports_tools;
    std::optional<bool> tools_verified;
    bool derived = false;
    std::optional<bool> loaded;
    std::optional<float> temperature;
    std::optional<float> min_temperature;
    bool operator==(const AgentModelEntry&) const = default;
};

// A user-configured OpenAI-compatible endpoint. Its key lives in the
// credential vault, never here.
struct CustomLlmProfile {
    std::string id;
    std::string name;
    OptText endpoint;
    OptText model;
    std::optional<std::vector<std::string>> input_modalities;
    OptText verified_at;
    std::optional<bool> supports_tools;
    std::optional<bool> supports_strict_schema;
    std::optional<bool> supports_stream_usage;
    std::optional<std::uint32_t> context_window;
    OptText capabilities_probed_at;
    OptText box_profile;
    std::vector<AgentModelEntry> models;
    bool operator==(const CustomLlmProfile&) const = default;
};

// ---------------------------------------------------------------- the record

// 80 keys, declared (and written) in the file's order. A default-constructed
// record is the default record.
struct Settings {
    OptText user_display_name;
    OptText pk_lawyer_name;
    OptText pk_law_firm;
    OptText contract_review_reviewer_name;
    std::optional<ExportIdentitySettings> export_identity;
    bool setup_completed = false;
    OptText ocr_provider;
    OptText local_ocr_endpoint;
    bool ocr_suspect_text_layer_gate = true;
    OptText llm_provider;
    OptText agent_runtime;
    OptText pi_provider_id;
    OptText pi_model_id;
    std::map<std::string, std::string> pi_provider_models;
    std::map<std::string, std::map<std::string, std::string>> pi_model_thinking_levels;
    OptText local_model_dir;
    std::optional<bool> local_server_auto_start;
    OptText ocr_cloud_primary;
    std::set<std::string> ocr_cloud_allowed_providers;
    OptText ollama_endpoint;
    OptText ollama_model;
    OptText cloud_llm_backend;
    OptText transcription_provider;
    OptText reradivi_asr_endpoint;
    OptText reradivi_asr_model;
    OptText reradivi_asr_verified_at;
    OptText cloud_asr_endpoint;
    OptText cloud_asr_model;
    OptText cloud_asr_verified_at;
    OptText transcription_hotwords;
    bool transcription_builtin_hotwords = true;
    OptText custom_llm_endpoint;
    OptText custom_llm_model;
    std::optional<std::vector<std::string>> custom_llm_input_modalities;
    OptText custom_llm_verified_at;
    std::optional<bool> custom_llm_supports_tools;
    std::optional<bool> custom_llm_supports_strict_schema;
    std::optional<bool> custom_llm_supports_stream_usage;
    std::optional<std::uint32_t> custom_llm_context_window;
    OptText custom_llm_capabilities_probed_at;
    OptText custom_llm_box_profile;
    std::vector<AgentModelEntry> custom_llm_models;
    std::vector<CustomLlmProfile> custom_llm_saved;
    OptText custom_llm_active_id;
    OptText custom_llm_active_name;
    std::vector<std::string> agent_model_hidden;
    std::vector<std::string> agent_model_favorites;
    std::optional<ReviewModelSelection> independent_pi_review_model;
    OptText network_proxy_url;
    bool cloud_browser_beta_enabled = false;
    bool enterprise_fallback_to_yuandian = true;
    bool yuandian_confirm_in_drafting = true;
    OptText cloudflare_account_id;
    OptText kuaidi100_customer;
    bool ai_kb_maintenance_enabled = true;
    OptText client_id;
    bool mcp_case_data_enabled = false;
    bool mcp_case_data_write_enabled = false;
    bool close_to_tray = true;
    bool tray_hint_shown = false;
    std::optional<bool> feishu_enabled;
    OptText feishu_lark_cli_path;
    OptText feishu_cases_table_id;
    OptText feishu_app_id;
    std::optional<bool> feishu_reminder_enabled;
    OptText feishu_reminder_time;
    std::optional<std::uint32_t> feishu_reminder_days;
    OptText feishu_daily_report_time;
    OptText feishu_bot_user_chat_type;
    OptText feishu_bot_user_receive_id;
    OptText feishu_bot_user_tenant_key;
    std::optional<std::uint32_t> feishu_bot_binding_version;
    std::optional<bool> feishu_bot_auto_start;
    OptText local_kb_root;
    std::optional<bool> local_kb_enabled;
    std::optional<std::uint32_t> yuandian_monthly_credit_limit;
    OptText ai_soul_md;
    std::optional<LegacyTeamIdentity> team;
    std::optional<DisclaimerAcknowledgement> disclaimer_acknowledgement;
    std::optional<IndependentPiAcknowledgement> independent_pi_acknowledgement;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t kSettingsKeyCount = 80;

// The record as file text: every key, in order; `pretty` indents by two
// spaces (the file's form), otherwise compact. Never fails.
std::string settings_to_json_text(const Settings& settings, bool pretty = true);
// Reads an object (or the array form) of the record. The error is the JSON
// reader's text, with line and column.
std::expected<Settings, std::string> settings_from_json_text(std::string_view text);

// The record that a read answered, or the default record when it failed.
Settings settings_or_default(const std::expected<Settings, std::string>& read);

// ---------------------------------------------------------------- small accessors

// Trimmed of white space; none when absent or blank.
OptText non_empty_clone(const OptText& text);

// "fallback_direct" when the trimmed text is exactly that, "pi" otherwise.
std::string_view runtime_route_text(const OptText& agent_runtime);
// "custom" when `cloud_llm_backend` trimmed is "custom" or "reradivi", else "deepseek".
std::string_view effective_cloud_llm_backend(const Settings& settings);
std::string custom_llm_active_id_or_default(const Settings& settings);
std::string custom_llm_active_name_or_default(const Settings& settings);

inline constexpr std::string_view kCustomProviderId = "quillmark-custom";
std::string custom_profile_provider_id(std::string_view profile_id);
bool is_custom_provider(std::string_view provider_id);
bool is_custom_provider_ref(std::string_view provider_id);
// (id, name) of every profile: the active one first, then the saved ones.
std::vector<std::pair<std::string, std::string>> list_custom_model_profiles(const Settings& settings);

// ---------------------------------------------------------------- rewrites and effective values

// Stores "pi" or "fallback_direct"; true when the stored text changed.
bool normalize_agent_runtime(Settings& settings);
void rewrite_reradivi_backend(Settings& settings);
void rewrite_retired_cloud_backend(Settings& settings);
// Retired DeepSeek model ids become "deepseek-flash" under provider "deepseek".
std::string normalize_model_id(std::string_view provider_id, std::string_view model_id);
void normalize_pi_model_ids(Settings& settings);
// The values the settings screen shows for unset keys.
Settings settings_with_effective_defaults(const Settings& settings);
// Clears a transcription verification stamp whose endpoint or model changed.
void reset_asr_verification_on_change(Settings& next, const Settings& stored);
// A changed custom endpoint or model drops what was probed for the old one.
void reconcile_custom_capabilities(Settings& next, const Settings& earlier);
// A save without a knowledge-base root keeps the previous one (trimmed).
void keep_local_kb_root(OptText& next_root, const OptText& previous_root);

// ---------------------------------------------------------------- acknowledgements and names

inline constexpr std::string_view kCurrentRiskRevision = "2026-10-25";
bool is_valid_independent_acknowledgement(const IndependentPiAcknowledgement& ack);

inline constexpr std::string_view kUnsignedReviewerPlaceholder = "未署名审阅";
// Runs of white space become one blank, ends trimmed, at most 80
// characters; empty gives the placeholder.
std::string normalize_reviewer_name(std::string_view name);
// The normal form, or none for the placeholder.
OptText normalize_stored_reviewer_name(std::string_view name);

// ---------------------------------------------------------------- custom model profiles

inline constexpr std::string_view kProfileNotFound = "找不到这条自定义模型配置，可能已被删除。";
inline constexpr std::string_view kProfileNameEmpty = "名字不能为空。";
inline constexpr std::string_view kModelIdEmpty = "型号不能为空。";
inline constexpr std::string_view kInvalidInputModalities =
    "自定义模型输入能力只能声明为 text，或 text + image；不能根据模型名猜测";

std::string new_custom_profile_id(const Settings& settings);
std::string add_custom_profile(Settings& settings, std::string_view name);
std::expected<void, std::string> activate_custom_profile(Settings& settings, std::string_view id);
std::expected<void, std::string> rename_custom_profile(Settings& settings, std::string_view id,
                                                       std::string_view name);
std::expected<void, std::string> remove_custom_profile(Settings& settings, std::string_view id);
CustomLlmProfile snapshot_active_custom_profile(const Settings& settings);
void apply_custom_profile(Settings& settings, const CustomLlmProfile& profile);
// A copy of the settings in which the profile `id` is the active one.
std::optional<Settings> custom_model_profile_for_provider(const Settings& settings, std::string_view id);
std::expected<void, std::string> validate_custom_input_modalities(const Settings& settings);

}  // namespace qm::settings
