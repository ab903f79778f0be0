// What the law-database tools share: the scope gate, the argument readers,
// the source label and version values of the open library, the wording of
// law source failures, the keys written about a law name, the envelope of
// every result and the tool output (compact JSON, keys in byte order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"
#include "law/law_db/errors.h"
#include "law/law_source/name_resolution.h"
#include "law/law_source/source.h"

namespace qm::law_db_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;
using law_db::LawDbError;

inline constexpr std::string_view kCoverageNote =
    "不收部门规章和部门规范性文件；司法解释和批复不全。库内查不到不等于不存在，须改用元典或本地知识库。";
inline constexpr std::string_view kLocalLabel = "本机法条库";
inline constexpr std::string_view kNasLabel = "NAS 法条库";

struct LibraryVersion {
    std::optional<std::string> data_version, cutoff, snapshot_date;
};
std::string_view source_label(const law_source::LawSource& source);
LibraryVersion library_version(const law_source::LawSource& source);

ToolResult<void> ensure_law_db_tool_scope(const ToolCallContext& context);
ToolResult<std::string> required_text_arg(const Json& args, std::string_view key, std::size_t max_chars);
ToolResult<bool> include_history_arg(const Json& args);
ToolResult<std::optional<std::string>> as_of_date_arg(const Json& args);

// The class of a failure as the degraded-check log line names it.
std::string law_error_class_name(const LawDbError& error);
HostToolError law_source_tool_error(const LawDbError& error);
// The two unavailable wordings, for failures that are no law source error.
HostToolError nas_unavailable_tool_error(std::string_view text);
HostToolError local_unavailable_tool_error(std::string_view text);
void log_name_check_degraded(std::string_view step, const LawDbError& error);

struct FallbackName {
    std::string name;
    bool differs_from_written = false;
};
std::optional<FallbackName> name_status_fields(Json& result, std::string_view label,
                                               const law_source::LawNameResolution& resolution);
Json resolved_as_entry(std::string_view full_name, std::string_view written);
std::string article_missing_note(std::string_view label, std::string_view law_name, std::int64_t count,
                                 std::string_view article_label);
std::string article_label(std::string_view article);

Json law_db_envelope(std::string_view label, const LibraryVersion& version, const Json& payload);
ToolOutput finish_law_db_output(const Json& result, std::uint32_t credits);
void mark_yuandian_fallback_pending(Json& result, bool pending);

struct GlossaryExpansion {
    std::string from;
    std::vector<std::string> to;
};
std::string glossary_expansion_note(const std::vector<GlossaryExpansion>& expansions);

std::uint32_t add_credits(std::uint32_t a, std::uint32_t b);

}  // namespace qm::law_db_tools
