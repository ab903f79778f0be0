/*
 * Answers whether a read-only tool may look at a case. The id is trimmed, then a single count
 * query tests its existence, data space and archive state together. The requiring variant builds
 * on the yes/no one and turns both "no" and a failed lookup into agent-readable text that ends
 * with the hint to list cases first.
 */
#include "case/case_reads/read_scope.h"

#include "foundation/core/trim.h"
#include "foundation/db/database.h"

namespace qm::case_reads {

namespace {
constexpr std::string_view kListHint = "请先调用 list_my_cases 获取在办案件。";

}  // namespace

std::expected<bool, std::string> is_active_case(const ReadContext& ctx, std::string_view case_id) {
    const std::string id = core::trim_copy(case_id, core::is_ascii_whitespace_or_ideographic_space);
    if (id.empty()) return false;
    // Tested after the blank id, so a blank id answers false even when there is no pool.
    if (!ctx.database) return std::unexpected(std::string("业务数据库不可用"));
    auto conn = ctx.database->acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto stmt = (*conn)->prepare(
        "SELECT count(*) FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error().text());
    if (auto b = stmt->bind(2, ctx.data_space_id); !b) return std::unexpected(b.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return false;
    return stmt->column_int64(0) > 0;
}

std::expected<void, std::string> require_active_case_id(const ReadContext& ctx, std::string_view case_id) {
    const std::string id = core::trim_copy(case_id, core::is_ascii_whitespace_or_ideographic_space);
    if (id.empty()) return std::unexpected("case_id 必填。" + std::string(kListHint));
    auto active = is_active_case(ctx, id);
    if (!active) return std::unexpected("案件状态查询失败：" + active.error() + "。" + std::string(kListHint));
    // A zero count cannot tell the three causes apart, so the text names them all.
    if (!*active)
        return std::unexpected("找不到案件「" + id + "」：它不存在、不属于当前数据空间，或已归档。" +
                               std::string(kListHint));
    return {};
}

}  // namespace qm::case_reads
