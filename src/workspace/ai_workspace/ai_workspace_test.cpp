/*
 * Runs a table of inputs through parse_ai_workspace_kind and checks the accepted kind or the exact
 * refusal text.
 */
#include "workspace/ai_workspace/ai_workspace.h"

#include <gtest/gtest.h>

namespace qm::ai_workspace {
namespace {

TEST(AiWorkspaceKind, TrimsAndThenComparesExactly) {
    struct Case {
        std::optional<std::string_view> kind;
        std::optional<AiWorkspaceKind> expected;  // none: refused
    };
    const Case cases[] = {
        {std::nullopt, AiWorkspaceKind::writing},
        {"", AiWorkspaceKind::writing},
        {" \t\n", AiWorkspaceKind::writing},
        {"\u3000", AiWorkspaceKind::writing},
        {"writing", AiWorkspaceKind::writing},
        {"research", AiWorkspaceKind::research},
        {" research ", AiWorkspaceKind::research},
        {"\u3000research\n", AiWorkspaceKind::research},
        {"Research", std::nullopt},
        {"RESEARCH", std::nullopt},
        {"Writing", std::nullopt},
        {"re search", std::nullopt},
        {"case", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_ai_workspace_kind(c.kind);
        // Labels the failing row and tells an absent kind from an empty one, which prints as "".
        const std::string shown = c.kind ? "\"" + std::string(*c.kind) + "\"" : "absent";
        if (c.expected) {
            // ASSERT stops the test here, because the next line dereferences the result.
            ASSERT_TRUE(parsed) << shown;
            EXPECT_EQ(*parsed, *c.expected) << shown;
        } else {
            ASSERT_FALSE(parsed) << shown;
            EXPECT_EQ(parsed.error(), "ai_workspace_kind_invalid: 工作区种类只能是 writing 或 research") << shown;
        }
    }
}

}  // namespace
}  // namespace qm::ai_workspace
