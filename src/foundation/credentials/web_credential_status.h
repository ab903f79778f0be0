// The status of a web-research service's credential, as the web research
// tools read it before they call the service.
#pragma once

#include <optional>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_model.h"

namespace qm::credentials {

struct WebCredentialStatus {
    bool secret_present = false;
    CredentialState state = CredentialState::missing;
    bool blocking = false;
    std::optional<core::SystemTime> expires_at;  // UTC
};

// A present, valid, unblocked secret that has not expired at `clock`'s now.
bool web_credential_usable(const WebCredentialStatus& status,
                           const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
