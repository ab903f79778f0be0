// The connector credentials a turn reads before it builds its tools: the
// Exa and Firecrawl research services and the remote browser. None of these
// reads refuses the turn; a credential that cannot be read counts as
// unusable, and only the tools concerned are withheld.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/settings/settings_record.h"

namespace qm::run_contract {

// Which research services have a usable credential, and the research
// tools withheld for the others.
struct WebResearchAvailability {
    bool exa = false;
    bool firecrawl = false;
    std::vector<std::string> withheld;
};

// What the tool surface of the turn takes from the credentials.
struct ConnectorCredentials {
    WebResearchAvailability research;
    // Whether "cloud_browser_quick_action" and "cloud_browser_session" may
    // be offered.
    bool cloud_browser = false;
};

// The identifiers the reads use.
inline constexpr std::string_view kExaConnectorId = "research.exa";
inline constexpr std::string_view kFirecrawlConnectorId = "research.firecrawl";
inline constexpr std::string_view kCloudBrowserConnectorId = "browser.cloudflare";

// Reads over the program's broker; without one every read fails (and so
// counts as unusable).
credentials::CredentialMetadataReader broker_credential_reader(
    std::shared_ptr<const credentials::CredentialBroker> broker);

// Exactly 32 hexadecimal characters once the blanks around it are removed.
bool is_cloudflare_account_id(std::string_view text);

// Whether the credential `id` is usable (stored valid, with its secret, not
// expired at `now`), or why it could not be read. No secret is read.
std::expected<bool, std::string> credential_usable(const credentials::CredentialMetadataReader& read,
                                                   std::string_view id, core::SystemTime now);

// "research.exa", then "research.firecrawl": usable when stored valid, with
// its secret, and not expired at `now`. A failed read is not usable and is
// neither reported nor logged.
WebResearchAvailability read_web_research_availability(const credentials::CredentialMetadataReader& read,
                                                       core::SystemTime now);
// Only when the settings switch the cloud browser on with an account id: the
// "browser.cloudflare" credential usable (a failed read counts as none) and
// the account id of `is_cloudflare_account_id`.
bool read_cloud_browser_flag(const settings::Settings& run_settings, const credentials::CredentialMetadataReader& read,
                             core::SystemTime now);
// Both, in that order.
ConnectorCredentials read_connector_credentials(const settings::Settings& run_settings,
                                                const credentials::CredentialMetadataReader& read,
                                                core::SystemTime now);

}  // namespace qm::run_contract
