// What the case sync's round and its binding operations share inside the
// module: the binding row and the two conditional link writes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/db/pool.h"
#include "desks/ticktick/case_sync.h"
#include "desks/ticktick/client.h"

namespace qm::ticktick {

struct CaseBindingRow {
    std::string id;
    std::string data_space_id;
    std::string api_base;
    std::string remote_project_id;
    std::string owner_installation_id;
};

CaseTaskDraft build_case_task_draft(const CaseBindingRow& binding, const CaseTodoLinkRow& row, std::string title,
                                    OptText due, std::int64_t status);

// Both change only a link that is still synced or pending; the number of
// changed rows is not looked at.
std::expected<void, std::string> mark_case_link_needs_review(const TickTickServices& s, db::Pool& pool,
                                                             const CaseBindingRow& binding,
                                                             const std::string& work_item_id, std::string_view reason);
std::expected<void, std::string> mark_case_link_synced(const TickTickServices& s, db::Pool& pool,
                                                       const CaseBindingRow& binding, const std::string& work_item_id,
                                                       const std::string& remote_task_id,
                                                       const std::string& base_remote_title,
                                                       const std::string& base_case_short, const OptText& base_due_date,
                                                       const std::string& base_status, const OptText& base_etag);

}  // namespace qm::ticktick
