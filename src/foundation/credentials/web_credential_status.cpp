/*
 * Reduces a credential's status to one yes or no; an expiry equal to now already counts as
 * expired.
 */
#include "foundation/credentials/web_credential_status.h"

namespace qm::credentials {

bool web_credential_usable(const WebCredentialStatus& status, const core::Clock& clock) {
    if (!status.secret_present || status.state != CredentialState::valid || status.blocking) return false;
    return !status.expires_at || *status.expires_at > clock.now();
}

}  // namespace qm::credentials
