// The bodies of the settings commands. Each takes its decoded arguments and
// answers the command's JSON value or its one error text; registering them
// with the command table is the shell's business.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/settings/settings_record.h"

namespace qm::settings {

using JsonValue = nlohmann::ordered_json;
using CommandResult = std::expected<JsonValue, std::string>;

// ---------------------------------------------------------------- JSON of the records

JsonValue settings_to_json(const Settings& settings);
// The `payload` argument of save_settings; the error is the reader's text.
std::expected<Settings, std::string> settings_from_json(const JsonValue& value);
std::expected<IndependentPiAcknowledgement, std::string> independent_pi_acknowledgement_from_json(
    const JsonValue& value);
std::expected<ExportIdentitySettings, std::string> export_identity_from_json(const JsonValue& value);
JsonValue export_identity_to_json(const ExportIdentitySettings& identity);

// The settings as the settings screen receives them: the retired backends
// rewritten, without the Feishu bot binding, the export identity and the
// legacy team's two secrets.
JsonValue settings_view(const Settings& settings);

// ---------------------------------------------------------------- settings and providers

CommandResult get_settings_command();
CommandResult save_settings_command(const Settings& payload);
CommandResult load_v5_courier_provider_command();
CommandResult save_v5_courier_provider_command(std::string_view provider);
CommandResult load_v5_web_search_provider_command();
CommandResult save_v5_web_search_provider_command(std::string_view provider);
CommandResult load_contract_review_reviewer_name_command();
CommandResult save_contract_review_reviewer_name_command(std::string_view reviewer_name);
CommandResult independent_pi_acknowledge_risk_command(const IndependentPiAcknowledgement& ack);
JsonValue report_ui_stage_command(std::string_view stage);

// ---------------------------------------------------------------- custom model profiles

CommandResult add_custom_llm_profile_command(std::string_view name, bool activate);
CommandResult rename_custom_llm_profile_command(std::string_view id, std::string_view name);
CommandResult activate_custom_llm_profile_command(std::string_view id);
CommandResult select_custom_llm_model_command(std::string_view profile_id, std::string_view model_id);

// Takes a removed profile's stored key out of the credential vault. The
// credential broker implements it; `profile_id` is the trimmed id of the
// removed profile (its provider id is custom_profile_provider_id of it). A
// failure is the whole sentence shown to the user.
class CredentialRevoker {
public:
    virtual ~CredentialRevoker() = default;
    virtual std::expected<void, std::string> revoke(std::string_view profile_id) = 0;
};

// Removes the profile under the settings lock, saves, then revokes its key;
// a revocation failure answers the revoker's text as it is.
CommandResult remove_custom_llm_profile_command(std::string_view id, CredentialRevoker& revoker);

// ---------------------------------------------------------------- knowledge-base location

CommandResult create_local_kb_command(std::string_view path);
CommandResult migrate_local_kb_command(std::string_view target_path);

}  // namespace qm::settings
