/*
 * Turns an optional command argument into a workspace kind by trimming it and matching it exactly,
 * with writing as the default.
 */
#include "workspace/ai_workspace/ai_workspace.h"

#include "foundation/core/utf8.h"

namespace qm::ai_workspace {

std::expected<AiWorkspaceKind, std::string> parse_ai_workspace_kind(std::optional<std::string_view> kind) {
    // Must come first, as dereferencing an empty optional is undefined.
    if (!kind) return AiWorkspaceKind::writing;
    const std::string_view trimmed = core::trim_unicode_whitespace(*kind);
    if (trimmed.empty() || trimmed == "writing") return AiWorkspaceKind::writing;
    if (trimmed == "research") return AiWorkspaceKind::research;
    return std::unexpected(std::string("ai_workspace_kind_invalid: 工作区种类只能是 writing 或 research"));
}

}  // namespace qm::ai_workspace
