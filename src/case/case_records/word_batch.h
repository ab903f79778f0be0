// Plain file services for the Word documents the front end produces: one
// document saved where the user chose, a package of documents in a new
// folder. Both write only where the save dialog answered (path_grants.h).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_records/records.h"
#include "foundation/core/error.h"
#include "foundation/commands/command_table.h"

namespace qm::commands {
class PathGrants;
}

namespace qm::exports {

using commands::CommandCall;
using commands::CommandTable;
using commands::PathGrants;


// One file of a package, as the front end sends it.
using PackageFile = case_records::PackageFile;

// word_batch_save_file, word_batch_save_package.
void register_word_batch_commands(CommandTable& table);

// The trimmed name, or "文件名不合法：" + the trimmed text.
std::expected<std::string, core::TextError> check_file_name(std::string_view text);

// A new folder `base` (then "base (2)" … "base (99)") directly in `parent`.
std::expected<std::filesystem::path, core::TextError> create_unique_folder(const std::filesystem::path& parent,
                                                                           std::string_view base);

// The body of word_batch_save_file: the header "x-save-path" (Base64 of the
// UTF-8 path) and the raw body. Answers the path written.
std::expected<std::string, core::TextError> save_word_file(const CommandCall& call, PathGrants& grants);

std::expected<std::string, core::TextError> save_word_package(std::string_view parent_dir,
                                                              std::string_view folder_name,
                                                              const std::vector<PackageFile>& files,
                                                              PathGrants& grants);

}  // namespace qm::exports
