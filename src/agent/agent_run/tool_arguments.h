// What the loop reads from the runtime's lines: an element of a reply's
// citation list, a tool call's arguments and the repair of a model's JSON,
// the name a diagnostic line may show for a tool, and the recent frame types.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "models/agent_protocol/citation_quotes.h"
#include "agent/agent_run/agent_run.h"

namespace qm::agent_run {

// ---------------------------------------------------------------- reply citations

// One element of a reply's citation list, from an object or a positional
// array; the error is the decoder's text.
std::expected<ap::Citation, std::string> decode_citation(const Json& value);

// ---------------------------------------------------------------- tool arguments, labels, frames

struct NormalizedToolArguments {
    Json arguments;  // an object
    bool validate_against_frozen_tool = false;
};
// The error is the text a response-parse failure carries.
std::expected<NormalizedToolArguments, std::string> normalize_tool_arguments(std::string_view tool,
                                                                             const Json& arguments);

// The conservative repair of a JSON text a model wrote.
enum class JsonRepairStage { Strict, ControlCharacters, TrailingCommas, BalancedDelimiters, ExcessClosers };
std::string_view json_repair_stage_name(JsonRepairStage stage);
struct RepairedJson {
    Json value;
    JsonRepairStage stage = JsonRepairStage::Strict;
};
// Strict first; a text over 4 MiB that is not JSON is refused unrepaired;
// then, each on the last one's output: control characters in strings
// escaped, trailing commas dropped, missing closers appended, closers
// without an opener dropped. The error is the text the user sees.
std::expected<RepairedJson, std::string> repair_json_text(std::string_view text);
// The last repair's rewrite: "]" and "}" kept only while one is open.
std::string drop_unmatched_closers(std::string_view text);

// The name a diagnostic line may show for a tool: the tool's own name when
// the system offers it, else a reference label.
std::string tool_label(std::string_view tool, const std::set<std::string, std::less<>>& run_tool_names);

class RecentFrameTypes {
 public:
    void remember(const std::optional<std::string>& type);
    std::string joined() const;  // oldest first, joined with ","
    const std::deque<std::string>& entries() const { return entries_; }

 private:
    std::deque<std::string> entries_;
};

// The runtime's id when it is safe to name the call by, else a digest form.
std::string host_call_id(std::string_view tool_call_id);

}  // namespace qm::agent_run
