// The tool catalogue: the stored entries every catalogued tool takes its
// definition from, the refusing form of an entry this build does not carry,
// the host's own tools of every run, and installing a tool in a set in
// place of one of the same name.
#pragma once

#include <memory>
#include <string>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::agent_tools {

// The catalog's stored entries ({"name", "description", "input_schema",
// "mutates"}), in catalog order.
const core::Json& catalog_entries_json();
// The stored entries whose owning feature is not part of this build, in
// catalog order: each keeps its definition and answers every call with
// `tool_unavailable` and "本工具所属的功能尚未接入（<name>）".
host_tools::ToolSet unavailable_entry_tools();
// The same refusing form for a tool that is described outside the catalog.
std::unique_ptr<host_tools::HostTool> unavailable_tool(const host_tools::HostToolDescriptor& descriptor);
// The form of `inspect_visual_material` for a turn without an image route:
// every call fails with the reason ("visual_no_candidate", ...) and its text.
std::unique_ptr<host_tools::HostTool> unavailable_visual_material_tool(std::string reason_code, std::string message);

// `ask_user` (a fixed waiting text; the run loop shows the question cards)
// and `update_task_plan` (checks the full checklist and answers its counts).
std::unique_ptr<host_tools::HostTool> ask_user_tool();
std::unique_ptr<host_tools::HostTool> update_task_plan_tool();

// Removes every tool of the same name and appends `tool`.
void install_replacing(host_tools::ToolSet& tools, std::unique_ptr<host_tools::HostTool> tool);

}  // namespace qm::agent_tools
