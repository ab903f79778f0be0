// The v5 settings document (`v5/settings.json`): the installation's
// identity, typed sections mirroring part of the flat record, the tool
// integrations with their credential references, and the base addresses of
// outside services. Every record refuses keys it does not know.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/time.h"
#include "foundation/settings/settings_record.h"

namespace qm::settings {

struct V5ProfileSettings {
    OptText user_display_name;
    OptText pk_lawyer_name;
    OptText pk_law_firm;
    OptText weather_city;
    bool setup_completed = false;
    bool operator==(const V5ProfileSettings&) const = default;
};

struct V5AiSettings {
    OptText ai_soul_md;
    OptText agent_runtime;
    OptText llm_provider;
    OptText pi_provider_id;
    OptText pi_model_id;
    std::map<std::string, std::string> pi_provider_models;
    std::map<std::string, std::map<std::string, std::string>> pi_model_thinking_levels;
    OptText local_model_dir;
    std::optional<bool> local_server_auto_start;
    OptText cloud_llm_backend;
    OptText custom_llm_endpoint;
    OptText custom_llm_model;
    std::optional<std::vector<std::string>> custom_llm_input_modalities;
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
    std::optional<std::uint32_t> chat_context_budget_system;
    std::optional<std::uint32_t> chat_context_budget_attached;
    std::optional<std::uint32_t> chat_context_budget_history;
    std::optional<std::uint32_t> chat_max_attached;
    bool operator==(const V5AiSettings&) const = default;
};

struct V5OcrSettings {
    OptText ocr_provider;
    OptText local_ocr_endpoint;
    OptText mineru_endpoint;
    OptText ollama_endpoint;
    OptText ollama_model;
    bool ocr_suspect_text_layer_gate = true;
    bool operator==(const V5OcrSettings&) const = default;
};

struct V5KnowledgeSettings {
    OptText local_kb_root;
    std::optional<bool> local_kb_enabled;
    bool ai_kb_maintenance_enabled = true;
    bool ai_kb_maintenance_default_migrated = false;
    std::optional<std::uint32_t> yuandian_monthly_credit_limit;
    OptText law_db_path;        // the three paths are left out when absent
    OptText law_semantic_addr;
    OptText law_semantic_home;
    bool operator==(const V5KnowledgeSettings&) const = default;
};

struct V5ToolSettings {
    OptText kuaidi100_customer;
    OptText courier_provider;
    OptText web_search_provider;
    bool cloud_browser_beta_enabled = false;
    OptText cloudflare_account_id;
    bool enterprise_fallback_to_yuandian = true;
    bool yuandian_confirm_in_drafting = true;
    bool operator==(const V5ToolSettings&) const = default;
};

struct V5MigratedSettings {
    V5ProfileSettings profile;
    V5AiSettings ai;
    V5OcrSettings ocr;
    V5KnowledgeSettings knowledge;
    V5ToolSettings tools;
    bool operator==(const V5MigratedSettings&) const = default;
};

enum class V5CredentialBindingState { imported, missing, unverified, expired, unreadable, reconnect_required };

// A reference to a credential in the vault; never the secret itself.
struct V5CredentialBinding {
    std::string stable_inventory_id;
    V5CredentialBindingState state = V5CredentialBindingState::missing;
    OptText handle;
    std::int64_t revision = 0;
    bool operator==(const V5CredentialBinding&) const = default;
};

struct V5Kuaidi100Integration {
    OptText customer;
    V5CredentialBinding credential;
    bool operator==(const V5Kuaidi100Integration&) const = default;
};

struct V5TickTickMirrorItem {
    std::string id;
    OptText ticktick_id;
    std::string title;
    bool done = false;
    OptText due;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    bool deleted = false;
    bool dirty = false;
    bool operator==(const V5TickTickMirrorItem&) const = default;
};

struct V5TickTickMirror {
    std::string api_base;
    OptText project_id;
    OptText project_name;
    bool auto_sync = false;
    std::int64_t sync_enabled_at_ms = 0;
    bool baseline_captured = false;
    std::vector<std::string> baseline_ids;
    std::int64_t last_sync_ms = 0;
    std::vector<V5TickTickMirrorItem> items;
    bool operator==(const V5TickTickMirror&) const = default;
};

struct V5TickTickIntegration {
    V5CredentialBinding access_credential;
    std::optional<V5CredentialBinding> refresh_credential;
    std::optional<V5TickTickMirror> mirror;
    bool operator==(const V5TickTickIntegration&) const = default;
};

struct V5ToolIntegrations {
    std::optional<V5Kuaidi100Integration> kuaidi100;
    std::optional<V5TickTickIntegration> ticktick;
    bool operator==(const V5ToolIntegrations&) const = default;
};

// Base addresses of outside services; an absent field means the client's
// built-in address. Tests point them at 127.0.0.1. Only set fields are
// written.
struct V5ServiceEndpoints {
    // language-model providers
    OptText deepseek_base_url;
    OptText minimax_base_url;
    OptText kimi_base_url;
    OptText mimo_base_url;
    OptText glm_base_url;
    OptText zai_base_url;  // the international Zhipu (Z.ai) host
    // OCR and document-parsing engines
    OptText mineru_base_url;
    OptText textin_base_url;
    OptText paddleocr_base_url;
    // legal and enterprise data
    OptText yuandian_base_url;
    OptText qichacha_base_url;
    OptText enforcement_info_base_url;
    // web research and the remote browser
    OptText exa_base_url;
    OptText firecrawl_base_url;
    OptText jina_reader_base_url;
    OptText cloudflare_base_url;
    // The remote browser's DevTools domain; hosts mapped to other addresses
    // ("host=address:port" / "host=address", comma-separated) for its
    // DevTools connections and for the page hosts it resolves; a PEM file
    // trusted for its connections.
    OptText cloudflare_devtools_domain;
    OptText cloudflare_connect_map;
    OptText cloudflare_resolve_map;
    OptText cloudflare_ca_file;
    // tasks, couriers, court delivery, tenders
    OptText ticktick_base_url;
    OptText dida365_base_url;
    OptText kuaidi100_base_url;
    OptText juhe_base_url;
    OptText court_delivery_base_url;
    // The court documents' storage host; names mapped to addresses
    // ("host=address", comma-separated), connections redirected
    // ("address:port=address:port") and a PEM file trusted, for the court
    // platform's connections.
    OptText court_delivery_storage_host;
    OptText court_delivery_resolve_map;
    OptText court_delivery_connect_map;
    OptText court_delivery_ca_file;
    OptText tender_base_url;
    // The tender sites' hosts by source id ("ccgp=https://…,zcy-sh=…"); a
    // site not named here is reached at its public host.
    OptText tender_site_map;
    // messaging platforms
    OptText feishu_open_base_url;
    OptText dingtalk_base_url;
    // the Feishu command-line tool's two download sources, and a PEM file
    // trusted for them (the pinned digest still decides what is installed);
    // the digest itself for a build that was given none (test installs)
    OptText feishu_cli_mirror_base_url;
    OptText feishu_cli_release_base_url;
    OptText feishu_cli_download_ca_file;
    OptText feishu_cli_archive_sha256;
    // the hosted backend and updates
    OptText hosted_backend_base_url;
    OptText update_manifest_url;
    OptText update_manifest_mirror_url;
    // The hosted backend's publishable client key for usage reports; absent
    // or blank: the build's key (none in this build, so nothing is sent).
    OptText hosted_backend_client_key;
    bool operator==(const V5ServiceEndpoints&) const = default;
};

struct V5Settings {
    std::uint32_t settings_schema_version = 1;
    std::string installation_id;
    base::AppVariant variant = base::AppVariant::Stable;
    core::SystemTime created_at{};
    std::optional<V5MigratedSettings> migrated;
    std::optional<V5ToolIntegrations> integrations;
    std::optional<V5ServiceEndpoints> service_endpoints;
    bool operator==(const V5Settings&) const = default;
};

// The trimmed value of `field` when it is set and not blank, else `builtin`.
std::string endpoint_or(const V5Settings& settings, OptText V5ServiceEndpoints::* field,
                        std::string_view builtin);

// ---------------------------------------------------------------- errors

struct V5SettingsError {
    enum class Kind {
        Path,                   // the data-root / v5-directory error's own text
        UnsupportedSchema,      // "不支持的 v5 settings schema：{version}"
        VariantMismatch,        // "v5 settings variant 不匹配：期望 {expected}，实际 {actual}"
        ImmutableIdentity,      // "v5 settings 的 installation_id/created_at 是不可变身份字段"
        InvalidAi,              // "v5 AI 设置无效：{detail}"
        InvalidInstallationId,  // "installation ID 必须是 UUID"
        Io,                     // "无法读写 v5 settings：{detail}"
        Json,                   // "v5 settings JSON 无效：{detail}"
    };
    Kind kind = Kind::Io;
    std::string detail;
    std::uint32_t schema_version = 0;
    base::AppVariant expected = base::AppVariant::Stable;
    base::AppVariant actual = base::AppVariant::Stable;
    std::optional<base::V5PathError> path_error;

    std::string text() const;
};

inline constexpr std::string_view kInvalidModalitiesReason =
    "custom_llm_input_modalities 只允许 [text] 或 [text,image]";

// ---------------------------------------------------------------- the document

// Pretty text with two-space indentation and one line feed at the end.
std::string v5_settings_to_json_text(const V5Settings& settings);
// Parses, drops the retired keys, decodes; no validation.
std::expected<V5Settings, V5SettingsError> v5_settings_from_json_text(std::string_view text);

// Lower-case hyphenated form of the UUID the trimmed text holds.
std::optional<std::string> normalize_installation_id(std::string_view text);
// The canonical installation id for start-up, or "初始化 installation ID 失败: …".
std::expected<std::string, std::string> installation_id_for_startup(const V5Settings& settings);

std::expected<void, V5SettingsError> validate_v5_settings(const V5Settings& settings,
                                                          base::AppVariant running);
// Reads and validates; writes nothing. A missing file is an I/O error.
std::expected<V5Settings, V5SettingsError> load_v5_settings(const base::V5Paths& paths,
                                                            base::AppVariant running);
// Replaces the document atomically (temporary file, flush, rename); refuses
// a changed installation_id or created_at. The caller holds the settings lock.
std::expected<void, V5SettingsError> update_v5_settings(const base::V5Paths& paths, base::AppVariant running,
                                                        const V5Settings& next);
// Start-up: removes what a killed write of either settings.json (the data
// root's and v5's) left beside it, under the settings write lock; answers
// how many files went.
std::expected<std::size_t, std::string> sweep_settings_write_leftovers(const base::V5Paths& paths);

// Start-up: loads the document, or on a first start creates it with a new
// installation id. Never rewrites an existing document.
std::expected<V5Settings, V5SettingsError> load_or_create_v5_settings(
    const base::V5Paths& paths, base::AppVariant running,
    const core::Clock& clock = core::system_clock_instance());

// The `migrated` section, created with its defaults when absent.
V5MigratedSettings& ensure_migrated(V5Settings& settings);
// The Kuaidi100 customer id of the `tools` section: trimmed, absent when
// blank, replacing what was there. Creates `migrated` with its defaults when
// the document has none; nothing else changes.
void set_kuaidi100_customer(V5Settings& settings, const OptText& customer);

struct TypedV5Settings {
    base::V5Paths paths;
    V5Settings settings;
    base::AppVariant variant = base::AppVariant::Stable;
};
// For the build's variant and data root; errors are ready texts
// ("读取 typed v5 settings 失败: …" / "读取 typed v5 快递设置失败: …").
std::expected<TypedV5Settings, std::string> load_typed_v5_settings();
std::expected<TypedV5Settings, std::string> load_typed_v5_settings_with_variant();
// The layout of the build's variant ("解析 AppVariant 失败: …", "解析 v5 数据目录失败: …").
std::expected<TypedV5Settings, std::string> resolve_typed_v5_layout();

// Start-up migrations, each under the settings lock; failures are logged.
bool migrate_ai_kb_maintenance_default(const base::V5Paths& paths, base::AppVariant running);
// `stable_default_kb_root`: in the dev variant, a flat root equal to it
// counts as unset.
void sync_legacy_kb_settings(const base::V5Paths& paths, base::AppVariant running,
                             const std::optional<std::filesystem::path>& stable_default_kb_root = std::nullopt);

}  // namespace qm::settings
