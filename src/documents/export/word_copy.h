// Plain Word copies of Markdown documents, in the plain report look, and
// the one-step file write every export uses. A file is written whole or
// not at all.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::exports {

// The bytes of a .docx of `markdown` in the plain report look, `title` as
// its title paragraph. Text with a character XML 1.0 cannot hold is refused.
std::expected<std::string, core::TextError> write_markdown_docx(std::string_view title, std::string_view markdown);

// Writes `bytes` to a temporary file beside `target`, syncs it and
// replaces `target` in one step, so a reader sees the old file or the new
// one. Fails with "写 <label> 失败:" and the step ("创建临时文件:",
// "写临时文件:", "同步临时文件:", "原子替换:") and the system's text; the
// old file is then left as it was and no temporary file remains.
// `before_rename`, when set, runs once the temporary file is whole on disk
// and before it replaces `target` (where a crash test stops the process).
std::expected<void, core::TextError> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes, std::string_view label,
                                                           const std::function<void()>& before_rename = {});

// The Word copy of a Markdown document at `target` (its folder must exist),
// written with write_file_atomically under the label "docx".
std::expected<void, core::TextError> write_markdown_docx_file(const std::filesystem::path& target,
                                                              std::string_view title, std::string_view markdown);

}  // namespace qm::exports
