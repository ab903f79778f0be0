// Opening files, folders and URLs with the user's default handlers, and
// revealing a file in the file manager. Through GIO, or xdg-open where GIO
// has no handler; never through a shell, so a path or URL can never become
// a command.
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

// The desktop's opener: xdg-open from PATH with `uri` as its one argument.
// Ended with 0, or still running after about three seconds, it started the
// handler; a non-zero exit is a failure that names the code.
std::expected<void, std::string> open_with_xdg_open(const std::string& uri);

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
