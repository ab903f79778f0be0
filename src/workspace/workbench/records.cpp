/*
 * Turns stored workspace and conversation rows into records with parsed ids and times, and
 * supplies the readers used for that. Each conversion stops at the first value that fails, so the
 * caller gets one error and never a half-filled record. Stored text that fails to parse is
 * reported as Corrupt, while the readers for command arguments answer with a plain sentence naming
 * the field.
 */
#include "workspace/workbench/records.h"

#include "foundation/core/ids.h"

namespace qm::workbench {

std::string_view WorkspaceScope::kind_text() const {
    switch (kind) {
        case Kind::Case: return "case";
        case Kind::CaseSeries: return "case_series";
        case Kind::Standalone: return "standalone";
    }
    // Reached only if kind holds a value outside the enum. The switch has no default, so compilers
    // can warn when a new kind is left out.
    return "standalone";
}

WorkbenchResult<std::string> parse_uuid_text(std::string_view text) {
    auto id = core::parse_uuid_detailed(text);
    if (!id) return std::unexpected(WorkbenchRepositoryError::corrupt("非法 UUID:" + id.error().text()));
    return std::move(*id);
}

WorkbenchResult<core::SystemTime> parse_rfc3339_time(std::string_view text) {
    auto t = core::parse_rfc3339_detailed(text);
    if (!t) return std::unexpected(WorkbenchRepositoryError::corrupt("非法时间戳:" + t.error().text()));
    // Only the instant is kept; the offset written in the text is dropped.
    return t->utc;
}

// Leaves out the parser's detail and names the field instead.
std::expected<std::string, std::string> parse_uuid_field(std::string_view text, std::string_view field) {
    auto id = core::parse_uuid(text);
    if (!id) return std::unexpected(std::string(field) + " 不是合法 UUID");
    return std::move(*id);
}

std::expected<std::string, std::string> parse_uuid_arg(std::string_view text, std::string_view label) {
    auto id = core::parse_uuid(text);
    if (!id) return std::unexpected(std::string(label) + " 不是有效 UUID");
    return std::move(*id);
}

namespace {

WorkbenchResult<WorkspaceScope> scope_of(const WorkbenchWorkspaceRow& row) {
    const bool has_case = row.case_id.has_value(), has_series = row.case_series_id.has_value();
    // Both columns are tested in each branch, so a "case" row that also carries a series id falls
    // through to the binding error.
    if (row.scope_kind == "case" && has_case && !has_series) {
        auto id = QM_TRY(parse_uuid_text(*row.case_id));
        return WorkspaceScope::for_case(std::move(id));
    }
    if (row.scope_kind == "case_series" && has_series && !has_case) {
        auto id = QM_TRY(parse_uuid_text(*row.case_series_id));
        return WorkspaceScope::for_case_series(std::move(id));
    }
    if (row.scope_kind == "standalone" && !has_case && !has_series) return WorkspaceScope::standalone();
    return std::unexpected(WorkbenchRepositoryError::corrupt("workspace 绑定与 scope_kind 不一致"));
}

WorkbenchResult<std::optional<core::SystemTime>> optional_time(const std::optional<std::string>& text) {
    // Absent stays absent, but text that is present must parse.
    if (!text) return std::optional<core::SystemTime>{};
    return QM_TRY(parse_rfc3339_time(*text));
}

}  // namespace

WorkbenchResult<WorkbenchWorkspace> workspace_from_row(const WorkbenchWorkspaceRow& row) {
    WorkbenchWorkspace w;
    w.scope = QM_TRY(scope_of(row));
    w.id = QM_TRY(parse_uuid_text(row.id));
    w.data_space_id = QM_TRY(parse_uuid_text(row.data_space_id));
    w.archived_at = QM_TRY(optional_time(row.archived_at));
    // Ids come before times, so a row with both kinds of fault reports the id.
    w.created_at = QM_TRY(parse_rfc3339_time(row.created_at));
    w.updated_at = QM_TRY(parse_rfc3339_time(row.updated_at));
    w.title = row.title;
    w.revision = row.revision;
    return w;
}

WorkbenchResult<WorkbenchConversation> conversation_from_row(const WorkbenchConversationRow& row) {
    WorkbenchConversation c;
    c.id = QM_TRY(parse_uuid_text(row.id));
    c.data_space_id = QM_TRY(parse_uuid_text(row.data_space_id));
    c.workspace_id = QM_TRY(parse_uuid_text(row.workspace_id));
    c.archived_at = QM_TRY(optional_time(row.archived_at));
    c.created_at = QM_TRY(parse_rfc3339_time(row.created_at));
    c.updated_at = QM_TRY(parse_rfc3339_time(row.updated_at));
    c.title = row.title;
    return c;
}

}  // namespace qm::workbench
