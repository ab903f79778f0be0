// The recycle bin's list: every deleted case, user workspace, user
// document, contract review record and hearing session of the data space,
// newest deletion first, with whether the purge takes it on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"

namespace qm::recycle_bin {

// The five kinds of recycle-bin items, as the list names them.
inline constexpr std::string_view kCaseFileItem = "case_file";
inline constexpr std::string_view kWorkspaceItem = "workbench_workspace";
inline constexpr std::string_view kDocumentItem = "workbench_document";
inline constexpr std::string_view kContractReviewItem = "contract_review_record";
inline constexpr std::string_view kHearingSessionItem = "hearing_session";

struct DeletedItem {
    std::string id;
    std::string object_type;
    std::string title;
    std::string scope_label;
    std::optional<std::string> deleted_at;
    int64_t revision = 0;
    bool can_purge = false;
    std::optional<std::string> purge_reason;
};

// What the case purge register allows: the reason is empty when allowed.
struct CasePurgeAllowance {
    bool allowed = false;
    std::string reason;
};
// From the register row's status and disposition; none: the row is missing.
CasePurgeAllowance case_purge_allowance(const std::optional<std::pair<std::string, std::string>>& policy);

// Errors are the command's answer text.
std::expected<std::vector<DeletedItem>, std::string> list_deleted_items(db::Pool& pool,
                                                                        std::string_view data_space_id);

}  // namespace qm::recycle_bin
