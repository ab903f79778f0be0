// The law tool definitions and the coverage note of the law database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/host_tools/host_tools.h"

namespace qm::law_tools {

enum class LawSourceKind { local_file, nas };
struct LawCoverageEntry {
    std::string kind;  // 法律, 行政法规, ...
    uint64_t count = 0;
};
// What the law source reported about its library.
struct LawDatabaseInfo {
    std::vector<LawCoverageEntry> coverage;
    std::optional<std::string> data_cutoff;
};
// "本库现收：…（…）。" and the fixed caveat, or the caveat alone.
std::string law_db_coverage_note(const std::optional<LawDatabaseInfo>& info);
// The base text, a space and the note; for the NAS source with the local
// wording replaced.
std::string law_tool_description(std::string_view base, LawSourceKind source, std::string_view coverage_note);
using LawToolCall =
    std::function<host_tools::ToolResult<host_tools::ToolOutput>(const core::Json&, const host_tools::ToolCallContext&)>;
// What the four tools do when called; a call left empty answers
// `tool_unavailable`.
struct LawDbToolCalls {
    LawToolCall get_article, search, verify, get_articles;
};
// law_db_get_article, law_db_search, law_db_verify, law_db_get_articles, in
// that order.
host_tools::ToolSet build_law_db_tools(LawSourceKind source, const std::optional<LawDatabaseInfo>& info,
                                       LawDbToolCalls calls = {});
std::unique_ptr<host_tools::HostTool> law_semantic_search_tool(LawSourceKind source);

}  // namespace qm::law_tools
