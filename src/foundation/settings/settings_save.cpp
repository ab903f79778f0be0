// The save of a whole settings record: the v5 document first, the flat file
// last, and the v5 document rolled back when the flat write fails.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/http.h"
#include "foundation/core/trim.h"
#include "foundation/settings/settings_internal.h"
#include "foundation/settings/settings_store.h"

namespace qm::settings {

namespace {

using detail::is_blank;

OptText lower_ascii_trimmed(const OptText& text) {
    OptText out = non_empty_clone(text);
    if (out) {
        for (char& c : *out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Copies the keys the v5 document shares with the flat record.
void mirror_into_v5(const Settings& s, V5MigratedSettings& m) {
    m.profile.user_display_name = s.user_display_name;
    m.profile.pk_lawyer_name = s.pk_lawyer_name;
    m.profile.pk_law_firm = s.pk_law_firm;

    V5AiSettings& ai = m.ai;
    ai.ai_soul_md = s.ai_soul_md;
    ai.agent_runtime = s.agent_runtime;
    ai.llm_provider = s.llm_provider;
    ai.pi_provider_id = s.pi_provider_id;
    ai.pi_model_id = s.pi_model_id;
    ai.pi_provider_models = s.pi_provider_models;
    ai.pi_model_thinking_levels = s.pi_model_thinking_levels;
    ai.cloud_llm_backend = s.cloud_llm_backend;
    ai.custom_llm_endpoint = s.custom_llm_endpoint;
    ai.custom_llm_model = s.custom_llm_model;
    ai.custom_llm_input_modalities = s.custom_llm_input_modalities;
    ai.custom_llm_supports_tools = s.custom_llm_supports_tools;
    ai.custom_llm_supports_strict_schema = s.custom_llm_supports_strict_schema;
    ai.custom_llm_supports_stream_usage = s.custom_llm_supports_stream_usage;
    ai.custom_llm_context_window = s.custom_llm_context_window;
    ai.custom_llm_capabilities_probed_at = s.custom_llm_capabilities_probed_at;
    ai.custom_llm_box_profile = s.custom_llm_box_profile;
    ai.custom_llm_models = s.custom_llm_models;
    ai.custom_llm_saved = s.custom_llm_saved;
    ai.custom_llm_active_id = s.custom_llm_active_id;
    ai.custom_llm_active_name = s.custom_llm_active_name;
    ai.agent_model_hidden = s.agent_model_hidden;
    ai.agent_model_favorites = s.agent_model_favorites;
    ai.independent_pi_review_model = s.independent_pi_review_model;

    m.ocr.ocr_provider = s.ocr_provider;
    m.ocr.local_ocr_endpoint = s.local_ocr_endpoint;
    m.ocr.ocr_suspect_text_layer_gate = s.ocr_suspect_text_layer_gate;

    if (const OptText root = non_empty_clone(s.local_kb_root)) m.knowledge.local_kb_root = *root;
    m.knowledge.local_kb_enabled = s.local_kb_enabled;
    m.knowledge.ai_kb_maintenance_enabled = s.ai_kb_maintenance_enabled;
    m.knowledge.yuandian_monthly_credit_limit = s.yuandian_monthly_credit_limit;

    m.tools.kuaidi100_customer = non_empty_clone(s.kuaidi100_customer);
    m.tools.cloudflare_account_id = lower_ascii_trimmed(s.cloudflare_account_id);
    m.tools.cloud_browser_beta_enabled = s.cloud_browser_beta_enabled;
    m.tools.enterprise_fallback_to_yuandian = s.enterprise_fallback_to_yuandian;
    m.tools.yuandian_confirm_in_drafting = s.yuandian_confirm_in_drafting;
}

// Keeps, from the stored record, what the front end never sees or may not
// change through a whole-record save.
void protect_stored_keys(Settings& next, const Settings& stored, bool skip_catalogue_reconcile,
                         bool skip_profile_restore) {
    if (!skip_catalogue_reconcile) reconcile_custom_capabilities(next, stored);
    reset_asr_verification_on_change(next, stored);
    next.team = stored.team;
    if (!skip_profile_restore) {
        const CustomLlmProfile snapshot = snapshot_active_custom_profile(stored);
        if (custom_llm_active_id_or_default(next) != snapshot.id) apply_custom_profile(next, snapshot);
        next.custom_llm_saved = stored.custom_llm_saved;
        next.custom_llm_active_id = stored.custom_llm_active_id;
        next.custom_llm_active_name = stored.custom_llm_active_name;
    }
    next.feishu_bot_user_chat_type = stored.feishu_bot_user_chat_type;
    next.feishu_bot_user_receive_id = stored.feishu_bot_user_receive_id;
    next.feishu_bot_user_tenant_key = stored.feishu_bot_user_tenant_key;
    next.feishu_bot_binding_version = stored.feishu_bot_binding_version;
    next.feishu_bot_auto_start = stored.feishu_bot_auto_start;
    next.export_identity = stored.export_identity;
}

std::expected<void, std::string> validate_for_save(const Settings& next) {
    if (next.custom_llm_endpoint) QM_TRY(validate_custom_llm_endpoint(next.custom_llm_endpoint));
    for (const auto& profile : next.custom_llm_saved) QM_TRY(validate_custom_llm_endpoint(profile.endpoint));
    if (next.ocr_provider == "local") QM_TRY(validate_local_ocr_service_url(next.local_ocr_endpoint));
    if (auto proxy = core::validate_network_proxy_url(next.network_proxy_url); !proxy) {
        return std::unexpected(proxy.error().message);
    }
    return validate_custom_input_modalities(next);
}

}  // namespace

std::expected<std::optional<V5Projection>, std::string> project_settings_to_v5(const Settings& next) {
    const TypedV5Settings layout = QM_TRY(resolve_typed_v5_layout());
    struct stat st {};
    if (::stat(layout.paths.settings_path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    auto stored = load_v5_settings(layout.paths, layout.variant);
    if (!stored) return std::unexpected("读取 typed v5 settings 失败: " + stored.error().text());
    V5Projection out;
    out.rollback = *stored;
    out.next = std::move(*stored);
    out.paths = layout.paths;
    out.variant = layout.variant;
    set_kuaidi100_customer(out.next, next.kuaidi100_customer);
    mirror_into_v5(next, *out.next.migrated);
    return out;
}

std::expected<void, std::string> save_typed_v5_settings(const Settings& input, bool skip_catalogue_reconcile,
                                                        bool skip_profile_restore) {
    Settings next = input;
    next.local_kb_enabled = true;

    // A stored file that exists but cannot be read is not replaced: writing
    // over it would lose every key the payload does not carry (the profiles,
    // the export identity, the bindings). A missing file reads as defaults.
    const Settings stored = QM_TRY(read_settings_file());

    keep_local_kb_root(next.local_kb_root, stored.local_kb_root);
    QM_TRY(validate_local_ocr_endpoint(next));
    protect_stored_keys(next, stored, skip_catalogue_reconcile, skip_profile_restore);
    QM_TRY(validate_for_save(next));

    const std::optional<V5Projection> projection = QM_TRY(project_settings_to_v5(next));
    if (projection) {
        keep_local_kb_root(next.local_kb_root, projection->next.migrated->knowledge.local_kb_root);
        if (auto w = update_v5_settings(projection->paths, projection->variant, projection->next); !w) {
            return std::unexpected("同步 typed v5 AI/OCR 设置失败: " + w.error().text());
        }
    }

    auto written = save_settings_file(next);
    if (written) {
        set_close_to_tray_enabled(next.close_to_tray);
        return {};
    }
    const std::string& write_error = written.error();
    if (!projection) {
        base::log_operation_failure("settings", "save_settings", write_error);
        return std::unexpected(write_error);
    }
    auto rolled_back = update_v5_settings(projection->paths, projection->variant, projection->rollback);
    if (rolled_back) {
        base::log_operation_failure("settings", "save_settings", write_error);
        return std::unexpected(write_error);
    }
    base::append_diagnostic_log_line(fmt::format(
        "[settings] legacy 写入失败且 typed v5 回滚失败:error_type={} rollback_error_type={}",
        base::classify_error_class(write_error), base::classify_error_class(rolled_back.error().text())));
    return std::unexpected(std::string("保存设置失败，typed v5 回滚也失败；请重启后检查设置"));
}

std::expected<void, std::string> save_settings_under_lock(const Settings& next) {
    auto guard = lock_settings_write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return save_typed_v5_settings(next, true, false);
}

}  // namespace qm::settings
