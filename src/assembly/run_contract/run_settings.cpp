/*
 * Builds the plain values that a run starts from: one flat settings object and the scope handed to
 * host tools. Settings are copied group by group out of the migrated V5 record, while the scope
 * joins the ids of a prepared session with the caller's identity, paths and approvals. Whether a
 * case is present is stored as the variant alternative in the scope, and the case id is read back
 * from there. The functions keep no state between calls.
 */
#include "assembly/run_contract/run_settings.h"

#include "runs/live_session/prepare.h"

namespace qm::run_contract {

settings::Settings build_ai_run_settings(const settings::V5Settings& v5) {
    settings::Settings s;
    // Without a migrated record there is nothing to copy, so the result is a default Settings with
    // only the runtime set. This return also skips the normalization at the end.
    if (!v5.migrated) {
        s.agent_runtime = "pi";
        return s;
    }
    const settings::V5MigratedSettings& m = *v5.migrated;

    s.user_display_name = m.profile.user_display_name;
    s.pk_lawyer_name = m.profile.pk_lawyer_name;
    s.pk_law_firm = m.profile.pk_law_firm;
    s.setup_completed = m.profile.setup_completed;

    s.ocr_provider = m.ocr.ocr_provider;
    s.local_ocr_endpoint = m.ocr.local_ocr_endpoint;
    s.ocr_suspect_text_layer_gate = m.ocr.ocr_suspect_text_layer_gate;

    const settings::V5AiSettings& ai = m.ai;
    s.ai_soul_md = ai.ai_soul_md;
    s.llm_provider = ai.llm_provider;
    // The test is for presence, not content: an unset runtime becomes "pi", but a stored empty
    // string is kept as it is.
    s.agent_runtime = ai.agent_runtime ? ai.agent_runtime : std::optional<std::string>("pi");
    s.pi_provider_id = ai.pi_provider_id;
    s.pi_model_id = ai.pi_model_id;
    s.pi_model_thinking_levels = ai.pi_model_thinking_levels;
    s.local_model_dir = ai.local_model_dir;
    s.local_server_auto_start = ai.local_server_auto_start;
    s.cloud_llm_backend = ai.cloud_llm_backend;
    s.custom_llm_endpoint = ai.custom_llm_endpoint;
    s.custom_llm_model = ai.custom_llm_model;
    s.custom_llm_input_modalities = ai.custom_llm_input_modalities;
    s.custom_llm_supports_tools = ai.custom_llm_supports_tools;
    s.custom_llm_supports_strict_schema = ai.custom_llm_supports_strict_schema;
    s.custom_llm_supports_stream_usage = ai.custom_llm_supports_stream_usage;
    s.custom_llm_context_window = ai.custom_llm_context_window;
    s.custom_llm_capabilities_probed_at = ai.custom_llm_capabilities_probed_at;
    s.custom_llm_box_profile = ai.custom_llm_box_profile;
    s.custom_llm_models = ai.custom_llm_models;
    s.custom_llm_saved = ai.custom_llm_saved;
    s.custom_llm_active_id = ai.custom_llm_active_id;
    s.custom_llm_active_name = ai.custom_llm_active_name;
    s.agent_model_hidden = ai.agent_model_hidden;
    s.agent_model_favorites = ai.agent_model_favorites;
    s.independent_pi_review_model = ai.independent_pi_review_model;

    s.local_kb_root = m.knowledge.local_kb_root;
    s.local_kb_enabled = m.knowledge.local_kb_enabled;
    s.ai_kb_maintenance_enabled = m.knowledge.ai_kb_maintenance_enabled;
    s.yuandian_monthly_credit_limit = m.knowledge.yuandian_monthly_credit_limit;

    s.kuaidi100_customer = m.tools.kuaidi100_customer;
    s.cloud_browser_beta_enabled = m.tools.cloud_browser_beta_enabled;
    s.cloudflare_account_id = m.tools.cloudflare_account_id;
    s.enterprise_fallback_to_yuandian = m.tools.enterprise_fallback_to_yuandian;
    s.yuandian_confirm_in_drafting = m.tools.yuandian_confirm_in_drafting;

    // Works in place on the filled object, so it has to stay after the copies above; a model field
    // assigned later would miss it.
    settings::normalize_pi_model_ids(s);
    return s;
}

// The by-value arguments are moved into the scope, while prepared is only read. The pending
// approvals stay shared with other holders of the pointer, and a null pointer is passed on
// unchecked.
HostToolScope build_host_tool_scope(const live_session::PreparedLiveSession& prepared, std::string request_id,
                                    std::string data_space_id, std::string principal_id,
                                    std::optional<std::string> case_id, base::V5Paths paths,
                                    std::shared_ptr<yuandian::YuandianPendingApprovals> pending_approvals) {
    HostToolScope scope;
    scope.run_id = prepared.run_binding.run_id;
    scope.request_id = std::move(request_id);
    scope.session_id = prepared.run_binding.session_id;
    // The live session reference is the capability snapshot id, not the session id set just above.
    scope.live_session_ref = prepared.run_binding.capability_snapshot_id;
    scope.paths = std::move(paths);
    // Presence alone decides, so an empty string in case_id still yields a case scope. Just one
    // branch runs, so the ids are moved from once.
    if (case_id) {
        scope.kind = HostToolCaseScope{std::move(data_space_id), std::move(principal_id), std::move(*case_id)};
    } else {
        scope.kind = HostToolScopeWithoutCase{std::move(data_space_id), std::move(principal_id)};
    }
    scope.pending_approvals = std::move(pending_approvals);
    return scope;
}

// Returns a copy of the id, or nullopt when the scope holds the alternative without a case.
std::optional<std::string> host_tool_scope_case_id(const HostToolScope& scope) {
    if (const auto* c = std::get_if<HostToolCaseScope>(&scope.kind)) return c->case_file_id;
    return std::nullopt;
}

WorkspaceScopeRef case_scope_ref(std::string case_id) { return {"case", std::move(case_id), std::nullopt}; }

WorkspaceScopeRef standalone_scope_ref() { return {"standalone", std::nullopt, std::nullopt}; }

}  // namespace qm::run_contract
