// Cancelling a pending court delivery confirmation from the window that
// showed it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/db/pool.h"

namespace qm::court_sms {

// True when a pending confirmation of this reference, shown in this window
// under its current surface, was cancelled; false for every other refusal
// (a malformed reference, none pending, another window, a reloaded
// surface, a lost race). Errors: "court_delivery_confirmation_key_unavailable",
// "confirmation_cancel_query_failed", "confirmation_cancel_failed".
std::expected<bool, std::string> cancel_court_delivery_confirmation(db::Pool& pool,
                                                                    const std::filesystem::path& master_key_path,
                                                                    std::string_view window_label,
                                                                    std::string_view confirmation_ref);

}  // namespace qm::court_sms
