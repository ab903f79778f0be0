// Reading one knowledge-base entry (`read_kb_file`) and the knowledge base's
// guide.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_tools/host_tools.h"

namespace qm::agent_tools {

// What an entry says of its own validity as a law text.
struct KbEntryValidity {
    enum class Kind { historical_version, inactive_law };
    Kind kind = Kind::historical_version;
    std::optional<std::string> superseded_note;  // where the current version is, at most 300 characters
};
// The front-matter lines between the opening and closing "---", or none.
std::optional<std::vector<std::string>> split_front_matter_lines(std::string_view text);
// The value of `key` in those lines (quotes and trailing comments dropped).
std::optional<std::string> read_header_value(const std::vector<std::string>& header, std::string_view key);
// 失效, 废止, 尚未生效, 未生效 or 已被修改 in the trimmed text.
bool validity_text_is_inactive(std::string_view text);
std::optional<KbEntryValidity> kb_entry_validity(std::string_view text);
// A window of characters of the entry at `relative_path` under `root`
// (offset clamped, 10,000 characters by default), headed by a warning when
// the entry is not current law; or the refusal text. Paths outside the base,
// files over 5 MiB, binary and non-UTF-8 files are refused; no text names an
// absolute path.
std::expected<std::string, std::string> read_kb_entry_excerpt(const std::filesystem::path& root,
                                                              std::string_view relative_path,
                                                              std::optional<uint64_t> offset,
                                                              std::optional<uint64_t> length);
// Without a root every call answers that the knowledge base is not enabled.
std::unique_ptr<host_tools::HostTool> read_kb_file_tool(std::optional<std::filesystem::path> kb_root);
// The knowledge base's guide with its path line: `path_line`, or the
// unbound sentence when none is given. Never the real folder.
std::string render_local_kb_guide(const std::optional<std::string>& path_line);
// `get_local_kb_guide`; never fails.
std::unique_ptr<host_tools::HostTool> local_kb_guide_tool(bool kb_bound);

// Where a run's knowledge base is: its root folder and the legal-data
// service's cache inside it. Neither is ever part of a tool result.
struct KbLocation {
    std::filesystem::path root;
    std::filesystem::path legal_data_cache;
};
// The location of a configured root; none without one.
std::optional<KbLocation> kb_location(const std::optional<std::filesystem::path>& kb_root);
// The knowledge-base reading tools of a run, in list order: `read_kb_file`
// and `get_local_kb_guide`. Both are there with or without a location;
// without one the reader answers that the base is not enabled and the guide
// shows the unbound path line. The search tool joins them, in front, once
// the base's search exists.
host_tools::ToolSet local_kb_tools(const std::optional<KbLocation>& location);

}  // namespace qm::agent_tools
