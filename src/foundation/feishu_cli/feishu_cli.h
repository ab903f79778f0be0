// The Feishu command-line gateway: which values of the tool may be shown.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm::feishu_cli {

// A value of the Feishu tool fit for display: a JSON string of 1 to 100
// characters after trimming, made only of letters, numbers, blanks and
// & ( ) - . _ （ ） ·, that does not name a token, secret, device code or
// authorisation. Anything else is none.
std::optional<std::string> feishu_cli_display_value(const nlohmann::ordered_json* value);

}  // namespace qm::feishu_cli
