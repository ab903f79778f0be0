// The settings snapshot of the diagnostic bundle: which choices the user
// made, never a secret or a setting's value beyond plain identifiers and
// addresses without their user information.
#pragma once

#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::settings {
struct Settings;
}

namespace qm::diagnostics {

// Trimmed; in "scheme://user:pass@host/…" everything of the authority up to
// its last "@" is dropped.
std::string strip_url_userinfo(std::string_view text);

// Host and port of an endpoint URL, without user information or path; a
// text without "://" as it is (trimmed).
std::string endpoint_host(std::string_view url);

// The snapshot record as JSON, with the given credential statuses.
core::Json build_settings_snapshot(const settings::Settings& s, const core::Json& credential_statuses);

}  // namespace qm::diagnostics
