// The tool layers, the independent agent's dispatcher: the arms the program
// has bodies for (each written against the arm interface,
// models/host_tools/tool_arm.h), the gates every call of a session passes
// (its binding's scope, a task session's paths, the diligence and
// collaboration gates), and the dispatch that picks the arm of the exact
// name. A catalog name without an arm is not offered to the model and is
// answered as unknown. Which layer does what: models/README.md, "The tool
// layers".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/independent_pi/tool_args.h"
#include "foundation/core/json.h"
#include "models/agent_protocol/requests.h"
#include "models/host_tools/tool_arm.h"

namespace qm::commands {
class ManagedState;
}

namespace qm::independent_pi {

struct IndependentHostTools;
struct RunCitationState;

// The check of a bound session before any arm runs: a refusal, or nothing,
// having kept in the context what a verified binding allows (the diligence
// scope, the task output folder). Runs only with the application and the
// database.
using IndependentScopeCheck = std::function<std::optional<IndependentToolOutcome>(
    std::string_view name, const core::Json& args, IndependentToolContext& context)>;

// The arms the program has bodies for. An arm joins only under a catalog
// name that the model can be told about: one the runtime's host-tool table
// describes, or one whose description comes with the arm (handed to the
// runtime at each start; the table's wins when both exist). `add` answers
// false otherwise, or when the name already has an arm.
class IndependentToolArms {
public:
    bool add(std::string_view name, IndependentToolArm arm,
             std::optional<agent_protocol::PiToolDefinition> definition = std::nullopt);
    const IndependentToolArm* find(std::string_view name) const;
    // The armed names in catalog order: the tools a turn offers.
    std::vector<std::string> names() const;
    // The descriptions that came with arms, in catalog order.
    std::vector<agent_protocol::PiToolDefinition> definitions() const;
    // Replaces the check of bound sessions; by default every bound session is
    // refused with its owner's "cannot verify" text.
    void set_scope_check(IndependentScopeCheck check) { scope_check_ = std::move(check); }
    const IndependentScopeCheck& scope_check() const { return scope_check_; }

private:
    std::map<std::string, IndependentToolArm, std::less<>> arms_;
    std::map<std::string, agent_protocol::PiToolDefinition, std::less<>> definitions_;
    IndependentScopeCheck scope_check_;
};

// The registration other modules' wiring calls; the same as `arms.add`.
bool register_independent_tool_arm(IndependentToolArms& arms, std::string_view name, IndependentToolArm arm,
                                   std::optional<agent_protocol::PiToolDefinition> definition = std::nullopt);

// The 61 catalog names in catalog order.
const std::vector<std::string_view>& independent_tool_catalog();
// One of the six tools of a diligence project's agent, offered only there.
bool is_diligence_host_tool(std::string_view name);
// One of the six in-firm collaboration tools (exact name).
bool is_firm_collab_tool(std::string_view name);
// The host tools a bankruptcy-task session may call.
bool is_task_host_tool(std::string_view name);
struct SessionScope;
// Whether a tool may run in a verified bound session on this call: nothing,
// or the refusal. A diligence session allows every tool but the firm
// collaboration ones, export_case_doc_texts and list_my_cases; a task
// session only its thirteen document and case tools. The call must be on
// the binding's data space and case (a `case_id` argument included) and in
// its working directory.
std::optional<std::string> check_scoped_tool_access(const SessionScope& scope, std::string_view name,
                                                    const core::Json& args, const IndependentToolContext& context);
// "未知或不允许的 Host 工具「{name}」；可用：" + the catalog joined by " / ".
std::string unknown_independent_tool_text(std::string_view name);

// One call: the session's scope, a task session's argument gate, the
// diligence gate, then the arm of the exact name; a name without an arm
// gets the unknown-tool answer.
IndependentToolOutcome dispatch_independent_host_tool(const IndependentToolArms& arms, std::string_view name,
                                                      const core::Json& args, IndependentToolContext context);

// The port a turn is given: the armed names and a dispatch that builds each
// call's context (application, linked case) from the turn's.
std::shared_ptr<IndependentHostTools> make_independent_host_tools(std::shared_ptr<const IndependentToolArms> arms,
                                                                  const commands::ManagedState* application);

// A collaboration tool's answer with the lawyer's decisions on the
// session's earlier pending items in front of it, so the agent reports
// them from what happened, not from its memory. No notices: unchanged.
std::string prepend_board_hints(std::string text, const std::vector<std::string>& notices);

}  // namespace qm::independent_pi
