// Desktop notifications through the session's notification service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qm::desktop {

// Shows one notification; the error says why none could be shown (no
// notification service on the session bus, for one).
std::expected<void, std::string> show_notification(std::string_view title, std::string_view body);

}  // namespace qm::desktop
