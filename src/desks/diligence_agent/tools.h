// The diligence agent's own host tools. The project is fixed by the
// session; a tool never takes another case. Arguments are JSON objects, the
// answer is a JSON value or the text the agent sees.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_tools/card_receipts.h"
#include "foundation/core/json.h"
#include "casework/independent_pi/host_dispatch.h"

namespace qm::db {
class V5Database;
}

namespace qm::diligence_agent {

// Why a tool call failed: the agent's arguments, a fault of ours, or a
// refusal in the tool's own words (a plain text is one).
struct ToolFailure {
    enum class Kind { Refused, Arguments, Internal };
    Kind kind = Kind::Refused;
    std::string message;

    ToolFailure(Kind k, std::string m) : kind(k), message(std::move(m)) {}
    ToolFailure(std::string m) : message(std::move(m)) {}  // NOLINT: a refusal
    ToolFailure(const char* m) : message(m) {}             // NOLINT: a refusal
    // What the agent sees: "参数错误:…", "内部错误:…", or the refusal itself.
    std::string text() const;
};
std::ostream& operator<<(std::ostream& out, const ToolFailure& failure);
using ToolResult = std::expected<core::Json, ToolFailure>;

// The names this program has bodies for, in catalog order.
const std::vector<std::string_view>& built_diligence_tools();

// The argument gate shared by the tools: a JSON object, without a case of
// its own, with only the tool's keys.
std::expected<void, std::string> check_diligence_tool_args(std::string_view name, const core::Json& args);

// The "please look it up by hand" card for one of six public registers; the
// program never fetches them, the lawyer opens them.
using agent_tools::ManualLookupSite;
using agent_tools::manual_lookup_sites;
using agent_tools::find_manual_lookup_site;
ToolResult build_manual_lookup_receipt(const core::Json& args);

// The JSON text of a value, at most 24,000 bytes: long strings are cut to
// 800 characters, and what is still too long is replaced by a marker.
std::expected<std::string, std::string> bound_json_value(const core::Json& value);

// One call: the gate, the project check, then the tool. Failures are the
// texts the agent sees.
ToolResult run_diligence_tool(const db::V5Database& database, std::string_view data_space_id,
                              std::string_view project_id, std::string_view name, const core::Json& args);

// The catalog form of the three tools a project's workbench run carries on
// its own terms: `search_case_docs` (on the bound project),
// `request_manual_lookup` and `propose_diligence_profile` (from their
// arguments alone). Arguments that are not an object count as empty and
// other keys are ignored; no gate and no project check. The answer is the
// compact JSON text; a failure is of the agent's arguments or ours.
std::expected<std::string, ToolFailure> project_host_tool_text(const db::V5Database& database,
                                                               std::string_view data_space_id,
                                                               std::string_view project_id, std::string_view name,
                                                               const core::Json& arguments);

// The arm's answer: the compact JSON text of the result, or the failure
// text (logged) marked as an error.
struct DiligenceToolAnswer {
    std::string text;
    bool is_error = false;
};
DiligenceToolAnswer answer_diligence_tool(const db::V5Database& database, std::string_view data_space_id,
                                          std::string_view project_id, std::string_view name, const core::Json& args);

// The six tools join the independent agent's arms; the dispatcher offers
// and routes them only in a verified diligence session, on its project.
void register_diligence_tool_arms(independent_pi::IndependentToolArms& arms);

// The arm of a tool of the project's session whose answers leave a card for
// the project page (its public queries): after each successful call in a
// project's session the card is kept under the id the page hears the call
// by, as the project's own tools keep theirs. Elsewhere the arm is as given.
independent_pi::IndependentToolArm with_project_card_receipt(std::string tool, independent_pi::IndependentToolArm arm);

}  // namespace qm::diligence_agent
