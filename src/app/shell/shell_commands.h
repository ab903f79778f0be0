// The shell's own small commands: the page's first-paint report, opening
// paths and URLs with the desktop, the variant record, the dropped-file
// reader, the DingTalk sign-in cancel (its signal lives with the credential
// services) and the built-in contract packs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/error.h"
#include "foundation/commands/command_table.h"

namespace qm::commands {
class PathGrants;
}

namespace qm::shell {

using core::Json;

using commands::CommandTable;
using commands::PathGrants;


void register_shell_commands(CommandTable& table);

// The bytes of a file dropped onto the window: an absolute path with one of
// the accepted extensions (docx, xlsx, xls, csv, pdf, png, jpg, jpeg, webp,
// bmp, in any letter case), a regular file of at most 20 MiB, granted as
// dropped (path_grants.h).
std::expected<std::string, core::TextError> read_dropped_file(std::string_view path, const PathGrants& grants);
std::expected<std::string, core::TextError> read_dropped_file(std::string_view path);

// The `path` argument of the dropped-file reader: the path as text, or the
// byte form the drop event carries ({"codec": "unix_bytes", "bytes":
// <standard Base64>}), which reaches a file whose name is not UTF-8. The
// error is the reason the value is not a path.
std::expected<std::string, std::string> dropped_path_from_arg(const Json& value);

// ---------------------------------------------------------------- the shared public directory

// Whether the shared public directory's backend is configured (endpoint and
// access key both set). The directory's subsystem registers it as managed
// state; without it the backend counts as not configured.
class PublicDirectoryBackend {
public:
    virtual ~PublicDirectoryBackend() = default;
    virtual bool configured() const = 0;
};

}  // namespace qm::shell
