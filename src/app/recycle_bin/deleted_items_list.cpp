/*
 * Reads the recycle bin in two steps: first the register row that decides whether cases may be
 * purged, then one UNION ALL query whose five SELECTs yield the same seven columns for the five
 * kinds of item. Each row becomes a DeletedItem, and decide_purge settles its purge flag and
 * reason from the object type, the workspace scope in the last column and the register's answer.
 * The ORDER BY applies to the whole union, so the kinds are mixed by deletion time. A failure in
 * either step ends the listing with an error text, and no partial list is returned.
 */
#include "app/recycle_bin/deleted_items_list.h"

#include "foundation/db/database.h"

namespace qm::recycle_bin {

namespace {

// The answer for an object type that decide_purge does not know. The five types the query emits
// have branches of their own, so a sixth SELECT without a branch would end up here.
constexpr std::string_view kNotSoloPurgeable = "该对象不在回收站的彻底删除范围内。";

// Workspaces and documents of contract review / drafting tasks are internal
// records and never shown.
constexpr std::string_view kListSql = R"SQL(
SELECT c.id, 'case_file' AS object_type, c.title,
       CASE WHEN c.matter_kind = 'diligence' THEN '尽调项目' ELSE '案件' END AS scope_label,
       c.archived_at AS deleted_at, coalesce(r.current_revision, 1) AS revision, NULL AS purge_scope
FROM case_files c
LEFT JOIN case_domain_revisions r ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id
WHERE c.data_space_id = ?1 AND c.archived_at IS NOT NULL
UNION ALL
SELECT w.id, 'workbench_workspace', w.title,
       CASE w.scope_kind WHEN 'case' THEN '案件工作台' WHEN 'case_series' THEN '组工作台' ELSE '独立工作' END,
       w.archived_at, w.revision, w.scope_kind
FROM workbench_workspaces w
WHERE w.data_space_id = ?2 AND w.archived_at IS NOT NULL AND w.workspace_purpose = 'user'
  AND NOT EXISTS (SELECT 1 FROM contract_task_workspaces t
                  WHERE t.workspace_id = w.id AND t.data_space_id = w.data_space_id)
UNION ALL
SELECT d.id, 'workbench_document', d.title, w.title, d.archived_at, d.revision, w.scope_kind
FROM workbench_documents d
JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id
WHERE d.data_space_id = ?3 AND d.archived_at IS NOT NULL AND w.workspace_purpose = 'user'
  AND NOT EXISTS (SELECT 1 FROM contract_task_workspaces t
                  WHERE t.workspace_id = w.id AND t.data_space_id = w.data_space_id)
UNION ALL
SELECT r.id, 'contract_review_record', r.contract_name, '合同审查历史', r.deleted_at, r.revision, NULL
FROM contract_review_records r
WHERE r.data_space_id = ?4 AND r.deleted_at IS NOT NULL
UNION ALL
SELECT h.id, 'hearing_session', h.title, '庭审开庭 · ' || c.title, h.deleted_at, h.revision, NULL
FROM hearing_sessions h
JOIN case_files c ON c.id = h.case_id AND c.data_space_id = h.data_space_id
WHERE h.data_space_id = ?5 AND h.deleted_at IS NOT NULL AND c.archived_at IS NULL
ORDER BY deleted_at DESC
)SQL";

// Overwrites both purge fields, so the item needs only its object_type set beforehand. purge_scope
// is the workspace's scope_kind for workspaces and documents and NULL for the other kinds.
void decide_purge(DeletedItem& item, const std::optional<std::string>& purge_scope,
                  const CasePurgeAllowance& cases) {
    auto refuse = [&](std::string_view reason) {
        item.can_purge = false;
        item.purge_reason = std::string(reason);
    };
    // Starting from "allowed" is what lets the hearing and contract review branch below stay
    // empty.
    item.can_purge = true;
    item.purge_reason.reset();
    if (item.object_type == kCaseFileItem) {
        if (!cases.allowed) refuse(cases.reason);
    } else if (item.object_type == kHearingSessionItem || item.object_type == kContractReviewItem) {
        // purged on their own
    } else if (item.object_type == kDocumentItem) {
        // An empty optional compares unequal to the text, so a missing scope is refused just like
        // "case" or "case_series".
        if (purge_scope != "standalone") refuse("案件内的文稿随案件一起彻底删除，不单独删除。");
    } else if (item.object_type == kWorkspaceItem) {
        // The series test has to come first: the branch after it takes whatever is not
        // "standalone" and would give a series workspace the wrong reason.
        if (purge_scope == "case_series") {
            refuse("案件组工作台由案件组统一管理，不能在回收站里单独彻底删除。");
        } else if (purge_scope != "standalone") {
            refuse("案件工作台会随案件一起彻底删除，不单独删除。请在回收站中彻底删除对应案件。");
        }
    } else {
        refuse(kNotSoloPurgeable);
    }
}

}  // namespace

// Allows a purge only for an approved status with one of two known dispositions. A pending value
// in either column gives the confirmation text, for example approved with
// pending_author_confirmation, and other combinations get the general refusal.
CasePurgeAllowance case_purge_allowance(const std::optional<std::pair<std::string, std::string>>& policy) {
    if (!policy) return {false, "彻底删除登记缺失，当前不可执行。"};
    const auto& [status, disposition] = *policy;
    if (status == "approved" && (disposition == "retain_sanitized_residual" || disposition == "delete_with_case")) {
        return {true, {}};
    }
    if (status == "pending_author_confirmation" || disposition == "pending_author_confirmation") {
        return {false, "彻底删除：待作者确认审计处置"};
    }
    return {false, "彻底删除当前不可用。"};
}

std::expected<std::vector<DeletedItem>, std::string> list_deleted_items(db::Pool& pool,
                                                                        std::string_view data_space_id) {
    // Stays empty when the register has no row, which case_purge_allowance turns into the
    // "register missing" refusal rather than an error.
    std::optional<std::pair<std::string, std::string>> policy;
    {
        // The read sits in a lambda so that a failing database call can leave early with a
        // DbResult, which is turned into answer text in one place below. Its connection is let go
        // before the list acquires one.
        auto read = [&]() -> db::DbResult<void> {
            auto conn = QM_TRY(pool.acquire());
            auto stmt = QM_TRY(conn->prepare(
                "SELECT status, audit_disposition FROM case_purge_policies WHERE policy_id = 'case_file'"));
            if (QM_TRY(stmt.step())) {
                policy.emplace(QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1)));
            }
            return {};
        };
        if (auto ok = read(); !ok) return std::unexpected("读取彻底删除登记失败:" + ok.error().text());
    }
    const CasePurgeAllowance cases = case_purge_allowance(policy);

    std::vector<DeletedItem> items;
    auto list = [&]() -> db::DbResult<void> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->prepare(kListSql));
        // The query has one placeholder per SELECT, ?1 to ?5, all for the same data space. Another
        // SELECT with its own placeholder needs this bound raised too.
        for (int i = 1; i <= 5; ++i) QM_TRY(stmt.bind(i, data_space_id));
        while (QM_TRY(stmt.step())) {
            DeletedItem item;
            item.id = QM_TRY(stmt.get<std::string>(0));
            item.object_type = QM_TRY(stmt.get<std::string>(1));
            item.title = QM_TRY(stmt.get<std::string>(2));
            item.scope_label = QM_TRY(stmt.get<std::string>(3));
            item.deleted_at = stmt.column_optional_text(4);
            // A case without a row in case_domain_revisions reads as revision 1 through the
            // query's coalesce.
            item.revision = QM_TRY(stmt.get<int64_t>(5));
            decide_purge(item, stmt.column_optional_text(6), cases);
            items.push_back(std::move(item));
        }
        return {};
    };
    if (auto ok = list(); !ok) return std::unexpected("读取软删除列表失败:" + ok.error().text());
    return items;
}

}  // namespace qm::recycle_bin
