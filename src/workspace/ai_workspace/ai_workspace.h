// The lawyer's standalone AI workspaces, outside any case: writing
// workspaces (documents drafted without a case) and research workspaces
// (opened from the knowledge page's research action). This header holds
// what the workbench's creation and the workspace list share: the kind.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::ai_workspace {

enum class AiWorkspaceKind { writing, research };

// The kind argument of the AI workspace commands: absent, blank or
// "writing" is `writing`; "research" is `research`. The trimmed text is
// compared exactly, so "Research" is refused with
// "ai_workspace_kind_invalid: 工作区种类只能是 writing 或 research".
std::expected<AiWorkspaceKind, std::string> parse_ai_workspace_kind(std::optional<std::string_view> kind);

}  // namespace qm::ai_workspace
