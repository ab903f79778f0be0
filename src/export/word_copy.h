// Plain Word copies of Markdown documents: headings, paragraphs, bold,
// italic and struck text, lists, tables, quotes and code as plain text, in
// a small package of our own. The file is written whole or not at all.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::exports {

// The bytes of a .docx of `markdown` (GitHub Markdown: tables,
// strikethrough, task lists, autolinks), with `title` as the document's
// title property. HTML comments are dropped; other HTML stays as text.
std::expected<std::string, core::TextError> write_markdown_docx(std::string_view title, std::string_view markdown);

// Writes `bytes` to a temporary file beside `target`, syncs it and
// replaces `target` in one step, so a reader sees the old file or the new
// one. Fails with "写 <label> 失败:" and the step ("创建临时文件:",
// "写临时文件:", "同步临时文件:", "原子替换:") and the system's text; the
// old file is then left as it was and no temporary file remains.
std::expected<void, core::TextError> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes, std::string_view label);

// The Word copy of a Markdown document at `target` (its folder must exist),
// written with write_file_atomically under the label "docx".
std::expected<void, core::TextError> write_markdown_docx_file(const std::filesystem::path& target,
                                                              std::string_view title, std::string_view markdown);

}  // namespace qm::exports
