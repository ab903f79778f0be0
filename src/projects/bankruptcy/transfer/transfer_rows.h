// A local record as the team table is to hold it: its cells completed and
// checked against the table's columns, owner columns filled only with the
// people the lawyer confirmed, parent links as team record ids, and the
// differences from the team record that the publish preview shows.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/transfer/push_fields.h"
#include "projects/bankruptcy/transfer/push_snapshot.h"
#include "projects/bankruptcy/core/record_people.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

using TeamCells = std::map<std::string, core::Json>;

// One row of a publish plan. `issue` is one of "remoteChanged",
// "missingRemote", "unreadable", "pending", "parentUnavailable".
struct PlannedRow {
    PushItem row;
    PushFieldMap cols;
    std::optional<core::Json> before;
    std::string action;  // "create", "update" or "unchanged"
    std::optional<std::string> issue;
};

// "task:…": the row's key in plans, views and the journal.
std::string transfer_item_key(const PushItem& row);
// The text the preview shows for an issue kind.
std::string_view transfer_issue_label(std::string_view issue);

// Completes the known columns of each row with null, fills the owner
// columns from the confirmed people and a progress record's note.
std::expected<void, std::string> prepare_transfer_fields(db::Pool& pool, const std::string& installation_id,
                                                         const BaseTarget& target, std::vector<PushItem>& rows);
// The team cells of a prepared row: its fields, the 卷宗台 ID and the parent
// links that are published (all of them when `require_parents`).
std::expected<TeamCells, std::string> map_row_team_cells(db::Pool& pool, const std::string& installation_id,
                                                         const PushItem& row, const PushFieldMap& cols,
                                                         const BaseTarget& target, bool require_parents);
// The cells by field id as a record write sends them; a cleared cell only
// in a column that can hold nothing.
std::expected<TeamCells, std::string> build_team_write_cells(const TeamCells& cells, const PushFieldMap& cols);
// Whether the team record already holds every cell.
bool remote_matches_cells(const core::Json& record, const TeamCells& cells, const PushFieldMap& cols);
// {"field","before","after"} when the team record differs in that column.
std::optional<core::Json> transfer_cell_change(const PlannedRow& planned, const std::string& column,
                                               const core::Json& local);
// {"key","name","action","changes","issue","issueKind","warning"}.
core::Json transfer_record_view(const PlannedRow& planned);
// Rows below a parent that cannot be written now are skipped.
void mark_parent_unavailable(std::vector<PlannedRow>& rows);
core::Json person_refs_cell(const std::vector<PersonRef>& people);

}  // namespace qm::bankruptcy
