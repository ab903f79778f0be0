/*
 * Finds the elements JSON of one case and builds the tool case list from home cards that each get
 * their own element load. A load first counts the case's active projections in the database. That
 * count decides whether a scope must be resolved before the rows are read through the callbacks in
 * OverviewReads. A failed step comes back as text, while a case without a matching row gives an
 * empty optional.
 */
#include "case/case_reads/case_elements.h"

#include "foundation/db/database.h"

namespace qm::case_reads {

namespace {
std::expected<int64_t, std::string> count_active_projections(const ReadContext& ctx, const std::string& id) {
    if (!ctx.database) return std::unexpected(std::string("业务数据库不可用"));
    auto conn = ctx.database->acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto stmt = (*conn)->prepare(
        "SELECT count(*) FROM active_case_projections WHERE case_file_id = ?1 AND data_space_id = ?2");
    if (!stmt) return std::unexpected(stmt.error().text());
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error().text());
    if (auto b = stmt->bind(2, ctx.data_space_id); !b) return std::unexpected(b.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    return *row ? stmt->column_int64(0) : 0;
}
}  // namespace

std::expected<std::optional<std::string>, std::string> load_case_elements_json(const ReadContext& ctx,
                                                                               std::string_view case_id,
                                                                               const OverviewReads& reads) {
    const std::string id(case_id);
    auto count = count_active_projections(ctx, id);
    if (!count) return std::unexpected("读取案件 active projection 状态失败：" + count.error());
    std::optional<std::string> scope;
    // With a count of 0 the scope stays empty and resolve_scope is never called, so it may be null
    // then. With 1 or more, a missing or failing resolver ends the load rather than letting the
    // projection be read without a scope.
    if (*count > 0) {
        if (!reads.resolve_scope) return std::unexpected(std::string("案件总览范围不可用"));
        auto resolved = reads.resolve_scope(ctx, id);
        if (!resolved) return std::unexpected(resolved.error());
        scope = std::move(*resolved);
    }
    // A null reader means no elements, not a failure. The count has already run by now, so a
    // database error is still reported first.
    if (!reads.load_projection) return std::optional<std::string>{};
    auto rows = reads.load_projection(ctx, id, scope);
    if (!rows) return std::unexpected("读取案件总览报告投影失败：" + rows.error());
    if (!*rows) return std::optional<std::string>{};
    for (const auto& row : **rows)
        if (row.table_name == "case_elements") return std::optional<std::string>(row.payload_json);
    return std::optional<std::string>{};
}

std::expected<std::string, std::string> list_cases_for_tools(const ReadContext& ctx, bool include_ended,
                                                             const HomeCardsLoad& load_cards,
                                                             const OverviewReads& reads) {
    if (!load_cards) return std::unexpected(std::string("首页案件投影不可用"));
    auto cards = load_cards();
    if (!cards) return std::unexpected(cards.error());
    // Capturing ctx and reads by reference works because build_case_list calls the loader before
    // it returns and does not keep it.
    return build_case_list(*cards, include_ended,
                           [&](const std::string& id) { return load_case_elements_json(ctx, id, reads); });
}

}  // namespace qm::case_reads
