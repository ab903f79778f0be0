// Opening files, folders and URLs with the user's default handlers, and
// revealing a file in the file manager. Always through GIO, never through a
// shell, so a path or URL can never become a command.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/platform/opener_error.h"

namespace qm::desktop {

using platform::OpenerError;
using platform::OpenerErrorKind;
using platform::opener_error_index;

// http(s) URLs with a host part and mailto: links; nothing else is handed
// to the desktop.
bool is_openable_url(std::string_view url);

// An absolute path that exists.
std::expected<void, OpenerError> open_path(const std::filesystem::path& path);
std::expected<void, std::string> open_url(std::string_view url);
// A mailto: link in the default mail client; a failure answers the desktop's
// own error text, for the caller to put its words in front of.
std::expected<void, std::string> open_mail_link(std::string_view uri);
std::expected<void, OpenerError> reveal_path(const std::filesystem::path& path);
// Opens a folder in the file manager (the default folder handler without one).
std::expected<void, OpenerError> show_folder(const std::filesystem::path& folder);

}  // namespace qm::desktop
