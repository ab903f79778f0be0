// The LAN team secrets that earlier versions kept in settings.json
// (`team.team_secret`, `team.pairing_code`). They are read from an old file
// only to move them into the credential vault; the settings file is never
// written with them again, and whoever needs them reads the vault.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/credentials/credential_broker.h"

namespace qm::credentials {

// Their vault records: owner scope team:<team_id>, these service ids.
inline constexpr std::string_view kLegacyTeamSecretId = "legacy-team.team-secret";
inline constexpr std::string_view kLegacyTeamPairingCodeId = "legacy-team.pairing-code";

// Whether the settings file at `settings_path` still holds either secret
// (false when it cannot be read: its own readers report that).
bool settings_file_holds_legacy_team_secrets(const std::filesystem::path& settings_path);

// Moves the secrets of the settings file at `settings_path` into the vault:
// each is saved (and committed) first, and only then is the file rewritten
// without them, so an interruption in between leaves them in the file for
// the next start. True when something was moved; false when the file holds
// none (or does not exist). No secret reaches the log or the error text.
std::expected<bool, std::string> move_legacy_team_secrets_to_vault(const CredentialBroker& broker,
                                                                   const std::filesystem::path& settings_path);

struct LegacyTeamSecrets {
    std::string team_secret;                  // empty when none was kept
    std::optional<std::string> pairing_code;  // none when none was kept
};
// The secrets of the legacy team `team_id` as the vault holds them.
std::expected<LegacyTeamSecrets, std::string> load_legacy_team_secrets(
    const CredentialBroker& broker, std::string_view team_id,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
