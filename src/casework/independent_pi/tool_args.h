// The small pieces every host tool of the independent agent shares: how an
// argument is read and what a missing or malformed one answers, how a file
// name is made safe, how a Markdown file is created without replacing
// another, where a tool keeps its own output folder inside the working
// directory, and how a tool failure is worded. Every message goes to the
// agent unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/platform/files.h"

namespace qm::independent_pi {

struct IndependentToolContext;

// What the local reader answers after its header for a file with no text.
inline constexpr std::string_view kNothingReadNote = "（没有读到任何文字。如果这是扫描件，请改用 ocr_extract。）";

// A JSON string not blank after trimming (Unicode white space); anything
// else, and any key of a value that is not an object, is absent.
std::optional<std::string> trimmed_str_arg(const core::Json& args, std::string_view key);
// A non-negative JSON integer; anything else is absent.
std::optional<std::uint64_t> non_negative_int_arg(const core::Json& args, std::string_view key);

// The trimmed value, else "{key} 必填".
std::expected<std::string, std::string> read_required_text(const core::Json& args, std::string_view key);
// An explicit `case_id`, else the case the session is linked to, else
// "case_id 必填".
std::expected<std::string, std::string> read_case_id_argument(const core::Json& args,
                                                              const IndependentToolContext& context);
// Absent, null, not a string or blank: none; longer than `max_chars`
// characters: "{key} 最长 {max} 字"; else the trimmed value.
std::expected<std::optional<std::string>, std::string> read_optional_bounded_text(const core::Json& args,
                                                                                   std::string_view key,
                                                                                   std::size_t max_chars);
// Absent: none; present but not a string (null too): "{key} 必须是字符串";
// longer than `max_chars`: "{key} 最长 {max} 字"; blank: none; else the
// trimmed value.
std::expected<std::optional<std::string>, std::string> read_optional_text(const core::Json& args, std::string_view key,
                                                                          std::size_t max_chars);
// As read_optional_text, with none answered "{key} 必须是非空字符串".
std::expected<std::string, std::string> read_required_bounded_text(const core::Json& args, std::string_view key,
                                                                   std::size_t max_chars);
// An absolute path as it is, a relative one joined onto the working
// directory; the calling tool checks it.
std::filesystem::path resolve_tool_path(std::string_view path, const std::filesystem::path& cwd);

// Control characters and " * / : < > ? \ | become "_", white space and dots
// go from both ends, at most 80 characters stay; nothing left is "文档".
std::string sanitize_file_stem(std::string_view text);
// The name without the numbering groups earlier copies added at its end
// ("报告（副本 2）（副本）" with label "副本" is "报告"); a name that would
// be left empty comes back as it was.
std::string strip_numbering_suffix(std::string_view name, std::string_view label);

struct CreatedMarkdownFile {
    std::filesystem::path path;
    platform::UniqueFd file;
};
// "{base}.md", else "{base}（2）.md" up to "{base}（200）.md", created new
// in the folder (an existing file is never opened).
std::expected<CreatedMarkdownFile, std::string> create_unique_markdown_file(const std::filesystem::path& folder,
                                                                           std::string_view base_name);

// The canonical "产出/{sub_folder}" of the working directory, created when
// missing; refused when "产出" or the sub-folder is a link that leads out
// of the working directory (before anything is created).
std::expected<std::filesystem::path, std::string> ensure_output_subfolder(const std::filesystem::path& cwd,
                                                                         std::string_view sub_folder);

// Whether the path lies (component-wise) under the canonical form of one
// of the roots; roots that cannot be resolved are skipped.
bool path_under_any_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// "{tool} 失败：{message}".
std::string tool_failure_text(std::string_view tool, std::string_view message);

}  // namespace qm::independent_pi
