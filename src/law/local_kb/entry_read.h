// Opening one entry for the reading pane and the recent list of the
// lawyer's own material with its topic facets. Read-only; failures are
// bare codes logged under "[kb-quick]".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "law/local_kb/entry_header.h"

namespace qm::local_kb {

inline constexpr std::size_t kKbEntryViewBodyBytes = 204'800;

struct KbEntryView {
    std::string title, body;
    KbEntryHeader header;
    bool truncated = false;
    KbEntryActions actions;
    std::string file_sha256;
    core::Json to_json() const;
};
// Codes: kb_path_unsafe, not_found, too_big, unsupported, io_error.
std::expected<KbEntryView, std::string> read_kb_entry_view(const std::filesystem::path& root,
                                                           std::string_view relative_path);

struct KbRecentOptions {
    std::optional<std::string> kind;
    bool pending_only = false;
    std::optional<std::string> topic;
    std::size_t limit = 50;
};
// Unknown keys are ignored; a kind outside the enumeration is refused.
std::expected<KbRecentOptions, std::string> decode_kb_recent_options(const core::Json& options);

struct KbTopicCount {
    std::string name;
    std::uint64_t count = 0;
};
struct KbRecentResult {
    bool configured = false;
    std::vector<KbListItem> items;
    std::uint64_t total = 0;
    std::vector<KbTopicCount> topics;
    core::Json to_json() const;
};
KbRecentResult list_kb_recent_entries(const std::filesystem::path& root, const KbRecentOptions& options);

// Logs "[kb-quick] code=…" and answers the code.
std::string kb_quick_failure_code(std::string_view code);

}  // namespace qm::local_kb
