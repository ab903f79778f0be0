// The shell's own commands that need nothing beyond the shell: the start-up
// stage reports of the page, the variant record and the dropped-file reader.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/command_table.h"

namespace qm::shell {

// report_ui_stage, report_ui_first_paint, get_app_variant_info,
// word_batch_read_dropped_file.
void register_shell_commands(CommandTable& table);

// The bytes of a file dropped onto the window: an absolute path with one of
// the accepted extensions (docx, xlsx, xls, csv, pdf, png, jpg, jpeg, webp,
// bmp, in any letter case), a regular file of at most 20 MiB.
std::expected<std::string, core::TextError> read_dropped_file(std::string_view path);

}  // namespace qm::shell
