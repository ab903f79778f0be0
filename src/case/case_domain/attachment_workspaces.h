// Which workbench workspaces take attachments the lawyer picks: active
// standalone user workspaces without case or series, and the user workspaces
// (without series) of live consultation cases. Litigation and due-diligence
// workspaces take their materials from the case folder instead. This is the
// user-selected branch of the attachments table's insert guard, kept here
// once for every query that lists, checks or reads such attachments.
#pragma once

#include <string>
#include <string_view>

namespace qm::case_domain {

// The condition on a `workbench_workspaces` row aliased `alias`.
inline std::string user_attachment_workspace_condition(std::string_view alias) {
    const std::string w(alias);
    return w + ".archived_at IS NULL AND " + w + ".workspace_purpose = 'user' AND " + w +
           ".case_series_id IS NULL AND ((" + w + ".scope_kind = 'standalone' AND " + w +
           ".case_id IS NULL) OR (" + w + ".scope_kind = 'case' AND " + w +
           ".case_id IS NOT NULL AND EXISTS (SELECT 1 FROM case_files c WHERE c.id = " + w +
           ".case_id AND c.data_space_id = " + w +
           ".data_space_id AND c.archived_at IS NULL AND c.matter_kind = 'consultation')))";
}

}  // namespace qm::case_domain
