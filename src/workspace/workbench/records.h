// Workspace and conversation rows as stored, the checked records made from
// them, and the id and time readers every workbench repository shares.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "workspace/workbench/errors.h"

namespace qm::workbench {

// What a workspace is bound to. `id` is the case or case series id in
// lower-case hyphenated form, empty for a standalone workspace.
struct WorkspaceScope {
    enum class Kind { Case, CaseSeries, Standalone };
    Kind kind = Kind::Standalone;
    std::string id;

    static WorkspaceScope for_case(std::string case_id) { return {Kind::Case, std::move(case_id)}; }
    static WorkspaceScope for_case_series(std::string series_id) { return {Kind::CaseSeries, std::move(series_id)}; }
    static WorkspaceScope standalone() { return {}; }
    // The stored `scope_kind`: "case", "case_series" or "standalone".
    std::string_view kind_text() const;
    bool operator==(const WorkspaceScope&) const = default;
};

// A `workbench_workspaces` row exactly as stored.
struct WorkbenchWorkspaceRow {
    std::string id, data_space_id, scope_kind;
    std::optional<std::string> case_id, case_series_id;
    std::string title;
    int64_t revision = 1;
    std::optional<std::string> archived_at;
    std::string created_at, updated_at;
};

// Ids are lower-case hyphenated text; times are UTC instants.
struct WorkbenchWorkspace {
    std::string id, data_space_id;
    WorkspaceScope scope;
    std::string title;
    int64_t revision = 1;
    std::optional<core::SystemTime> archived_at;
    core::SystemTime created_at, updated_at;
};

// A `workbench_conversations` row exactly as stored.
struct WorkbenchConversationRow {
    std::string id, data_space_id, workspace_id, title;
    std::optional<std::string> archived_at;
    std::string created_at, updated_at;
};

struct WorkbenchConversation {
    std::string id, data_space_id, workspace_id, title;
    std::optional<core::SystemTime> archived_at;
    core::SystemTime created_at, updated_at;
};

// Any usual UUID form (plain hex, hyphenated, braced, URN; either case) as
// lower-case hyphenated text; otherwise Corrupt "非法 UUID:…".
WorkbenchResult<std::string> parse_uuid_text(std::string_view text);
// An RFC 3339 time ("T", "t" or a blank between date and time, any offset)
// as the UTC instant; otherwise Corrupt "非法时间戳:…".
WorkbenchResult<core::SystemTime> parse_rfc3339_time(std::string_view text);

// An id argument of a command as lower-case hyphenated text, or the
// answer naming the field: "<field> 不是合法 UUID".
std::expected<std::string, std::string> parse_uuid_field(std::string_view text, std::string_view field);
// The same for the conversation commands, whose answer is
// "<label> 不是有效 UUID".
std::expected<std::string, std::string> parse_uuid_arg(std::string_view text, std::string_view label);

// The binding is checked before anything else, so a row that breaks it is
// reported as such even when its ids and times are malformed too.
WorkbenchResult<WorkbenchWorkspace> workspace_from_row(const WorkbenchWorkspaceRow& row);
WorkbenchResult<WorkbenchConversation> conversation_from_row(const WorkbenchConversationRow& row);

}  // namespace qm::workbench
