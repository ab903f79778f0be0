/*
 * Answers whether a connector's stored credential can be used and turns the answers into the flags
 * that decide which tools a turn offers. credential_usable keeps a failed read apart from a plain
 * no; the flag readers go through usable, which folds that failure into false. The reader is
 * passed in by the caller, so the same checks run over the broker or over a fake store in tests.
 */
#include "assembly/run_contract/connector_credentials.h"

#include <algorithm>

#include "agent/web_research/web_research.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_sources.h"

namespace qm::run_contract {

namespace {

// A read that fails counts as nothing stored.
bool usable(const credentials::CredentialMetadataReader& read, std::string_view id, core::SystemTime now) {
    return credential_usable(read, id, now).value_or(false);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<bool, std::string> credential_usable(const credentials::CredentialMetadataReader& read,
                                                   std::string_view id, core::SystemTime now) {
    if (!read) return std::unexpected(std::string("凭据库不可用"));
    auto found = read(id);
    if (!found) return std::unexpected(std::move(found).error());
    // The outer expected says whether the read worked, the inner optional whether anything is
    // stored. Nothing stored is an ordinary false, and && keeps the second dereference off an
    // empty optional.
    return *found && credentials::credential_is_ready(**found, now);
}

credentials::CredentialMetadataReader broker_credential_reader(
    std::shared_ptr<const credentials::CredentialBroker> broker) {
    // The closure shares ownership of the broker, which therefore lives at least as long as the
    // reader. A null broker still gives a reader that can be called; it fails at each read
    // instead.
    return [broker = std::move(broker)](std::string_view id) -> credentials::ProviderCredentialLookup {
        if (!broker) return std::unexpected(std::string("凭据库不可用"));
        return credentials::resolve_connector_credential_metadata(*broker, id);
    };
}

bool is_cloudflare_account_id(std::string_view text) {
    const std::string_view id = core::trim_unicode_whitespace(text);
    return id.size() == 32 && std::all_of(id.begin(), id.end(), is_hex_digit);
}

WebResearchAvailability read_web_research_availability(const credentials::CredentialMetadataReader& read,
                                                       core::SystemTime now) {
    WebResearchAvailability out;
    out.exa = usable(read, kExaConnectorId, now);
    out.firecrawl = usable(read, kFirecrawlConnectorId, now);
    out.withheld = web_research::unavailable_web_research_tools(out.exa, out.firecrawl);
    return out;
}

bool read_cloud_browser_flag(const settings::Settings& run_settings, const credentials::CredentialMetadataReader& read,
                             core::SystemTime now) {
    // Settings come before the credential, so a browser that is switched off or has no account id
    // costs no read.
    if (!run_settings.cloud_browser_beta_enabled || !run_settings.cloudflare_account_id) return false;
    if (core::is_blank(*run_settings.cloudflare_account_id)) return false;
    // A malformed id does cost a read, since its form is checked last.
    return usable(read, kCloudBrowserConnectorId, now) && is_cloudflare_account_id(*run_settings.cloudflare_account_id);
}

ConnectorCredentials read_connector_credentials(const settings::Settings& run_settings,
                                                const credentials::CredentialMetadataReader& read,
                                                core::SystemTime now) {
    ConnectorCredentials out;
    out.research = read_web_research_availability(read, now);
    out.cloud_browser = read_cloud_browser_flag(run_settings, read, now);
    return out;
}

}  // namespace qm::run_contract
