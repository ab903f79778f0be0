// Row records of case reads that services outside the gateway run: each is
// decoded by column name from the statement that feeds it, in that
// statement's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"

namespace qm::case_domain {

// An unset archived_at means the column was null; the row type keeps archived contacts
// representable, so a caller that wants current contacts has to look at this member.
struct CaseContactRow {
    std::string id, data_space_id, case_file_id, name, role, identity_key;
    std::optional<std::string> archived_at;
};
// A row recorded as an alias of another contact is still returned, but after the row it was merged
// into. With two rows sharing identity_key k1, the unmerged one comes first, so code that keeps
// the first row per key keeps the right one.
db::DbResult<std::vector<CaseContactRow>> list_case_contact_rows(db::Connection& conn, std::string_view data_space_id,
                                                                 std::string_view case_file_id);

// One pair of owner and anchor. An owner backed by three anchors therefore takes three rows with
// the same owner_id, and the caller groups them.
struct EvidenceOwnerLinkRow {
    std::string owner_id, evidence_anchor_id;
};
// Chooses which kind of owner the links are read for. The schema test lists these values by hand,
// so a new value has to be added to its loop to be exercised.
enum class EvidenceOwnerSource {
    PendingPreservationCandidates,
    CurrentPreservationMeasures,
    MeasureSourceCandidates,
    PendingScheduleEventCandidates,
    CurrentScheduleEvents,
};
db::DbResult<std::vector<EvidenceOwnerLinkRow>> list_evidence_owner_links(db::Connection& conn,
                                                                          EvidenceOwnerSource source,
                                                                          std::string_view data_space_id,
                                                                          std::string_view case_file_id);

// value_json is JSON still in text form, so a reader must parse it before comparing or showing the
// value.
struct ActiveFactRow {
    std::string id, subject, predicate, value_json, assertion_status, origin;
    std::optional<std::string> confidence_basis;
    bool user_locked = false;
    int64_t created_operation_revision = 0;
};
// Facts retracted by an undo are left out, so a missing id does not prove that the fact was never
// asserted.
db::DbResult<std::vector<ActiveFactRow>> list_active_fact_rows(db::Connection& conn, std::string_view data_space_id,
                                                               std::string_view case_file_id);

struct WorkspaceAttachmentRow {
    std::string id, filename, display_name, extraction_status, content_key, canonical_path;
};
db::DbResult<std::vector<WorkspaceAttachmentRow>> list_user_workspace_attachments(db::Connection& conn,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view workspace_id);

// user_locked is an integer here, unlike the bool in ActiveFactRow, so test it against zero.
struct StyleDimensionRow {
    std::string dimension;
    std::optional<std::string> value;
    std::string statement, origin;
    int64_t user_locked = 0, evidence_count = 0;
};
db::DbResult<std::vector<StyleDimensionRow>> list_style_dimensions(db::Connection& conn,
                                                                   std::string_view data_space_id);

// Besides the link id and the status, each column may be null, so a reader must cope with a
// document that has no name, path or summary yet.
struct DiligenceIndexRow {
    std::string document_link_id;
    std::optional<std::string> display_name, relative_path, material_type, subject;
    std::optional<int64_t> page_count;
    std::optional<std::string> summary, key_fields_json;
    std::string status;
};
// A default-constructed filter names no material type or subject and leaves both flags off; the
// schema test passes one as {}.
struct DiligenceIndexFilter {
    std::optional<std::string> material_type;
    std::optional<std::string> subject;
    bool only_unreviewed = false;
    bool only_failed = false;
};
db::DbResult<std::vector<DiligenceIndexRow>> list_diligence_index_rows(db::Connection& conn,
                                                                       std::string_view data_space_id,
                                                                       std::string_view case_id,
                                                                       const DiligenceIndexFilter& filter);

struct DiligenceExtractRow {
    std::string document_link_id;
    std::optional<std::string> display_name, relative_path, markdown_ref;
};
// The two conditions are independent: the test leaves material_type unset while giving a subject.
db::DbResult<std::vector<DiligenceExtractRow>> list_diligence_extract_rows(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id,
    const std::optional<std::string>& material_type, const std::optional<std::string>& subject);

}  // namespace qm::case_domain
