/*
 * Turns the settings into a JSON object for a diagnostic report. Addresses lose their user names
 * and passwords through strip_url_userinfo, and provider and model names pass through
 * safe_identifier_or_reference. Settings that are unset appear as null, a default or a flag, so
 * the set of keys stays the same.
 */
#include "app/diagnostics/settings_snapshot.h"

#include "foundation/core/utf8.h"
#include "app/diagnostics/report_identifiers.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_record.h"

namespace qm::diagnostics {

using core::Json;

namespace {

// The DeepSeek API the program calls when no other address is set.
constexpr std::string_view kDeepSeekBuiltinBase = "https://api.deepseek.com";

bool filled(const std::optional<std::string>& v) { return v && !core::is_blank(*v); }

}  // namespace

std::string strip_url_userinfo(std::string_view text) {
    std::string t(core::trim_unicode_whitespace(text));
    const auto scheme = t.find("://");
    if (scheme == std::string::npos) return t;
    const auto start = scheme + 3;
    const auto end = t.find('/', start);
    const auto authority = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last "@" is taken, since a password may itself contain one.
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return t;
    return t.substr(0, start) + t.substr(start + at + 1);
}

std::string endpoint_host(std::string_view url) {
    const std::string t = strip_url_userinfo(url);
    const auto scheme = t.find("://");
    if (scheme == std::string::npos) return t;
    const std::string rest = t.substr(scheme + 3);
    return rest.substr(0, rest.find('/'));
}

Json build_settings_snapshot(const settings::Settings& s, const Json& credential_statuses) {
    Json o = Json::object();
    o["setup_completed"] = s.setup_completed;
    o["user_display_name_set"] = filled(s.user_display_name);
    // An unset or unknown value is reported as "mineru".
    o["ocr_cloud_primary"] = s.ocr_cloud_primary && *s.ocr_cloud_primary == "paddle-vl" ? "paddle-vl" : "mineru";
    o["deepseek_endpoint"] = strip_url_userinfo(kDeepSeekBuiltinBase);
    o["credential_statuses"] = credential_statuses.is_object() ? credential_statuses : Json::object();
    o["local_model_dir"] = s.local_model_dir ? Json(*s.local_model_dir) : Json(nullptr);
    o["local_server_endpoint"] = s.ollama_endpoint ? Json(strip_url_userinfo(*s.ollama_endpoint)) : Json(nullptr);
    o["local_server_auto_start"] = s.local_server_auto_start.value_or(true);
    const std::string backend(settings::effective_cloud_llm_backend(s));
    o["cloud_llm_backend"] = backend;
    const bool p = filled(s.pi_provider_id);
    const bool m = filled(s.pi_model_id);
    // Both ids filled means an explicit choice, only one is inconsistent, and none follows the
    // cloud backend. Blank text counts as not filled.
    o["pi_selection_mode"] = p && m ? "explicit" : (p || m) ? "inconsistent" : "follow_cloud";
    o["pi_provider_id"] =
        p ? Json(safe_identifier_or_reference(core::trim_unicode_whitespace(*s.pi_provider_id), kReportProviderIds)) : Json(nullptr);
    o["pi_model_label"] =
        m ? Json(safe_identifier_or_reference(core::trim_unicode_whitespace(*s.pi_model_id), kReportModelIds)) : Json(nullptr);
    // Set to null first, so both keys exist for other backends and for empty custom values too.
    o["custom_endpoint"] = nullptr;
    o["custom_model_label"] = nullptr;
    if (backend == "custom") {
        const auto endpoint = settings::custom_llm_endpoint_for(s, "custom");
        if (!endpoint.empty()) o["custom_endpoint"] = strip_url_userinfo(endpoint);
        const auto model = settings::custom_llm_model_for(s, "custom");
        if (!model.empty()) o["custom_model_label"] = safe_identifier_or_reference(model, kReportModelIds);
    }
    return o;
}

}  // namespace qm::diagnostics
