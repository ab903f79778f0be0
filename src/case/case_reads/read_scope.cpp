#include "case/case_reads/read_scope.h"

#include "foundation/db/database.h"

namespace qm::case_reads {

namespace {
constexpr std::string_view kListHint = "请先调用 list_my_cases 获取在办案件。";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string trim_text(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    // Ideographic space (U+3000) is common in pasted Chinese text.
    auto strip = [&](bool front) {
        constexpr std::string_view ideo = "\xE3\x80\x80";
        bool changed = false;
        while (e - b >= ideo.size()) {
            if (front && s.substr(b, 3) == ideo) { b += 3; changed = true; }
            else if (!front && s.substr(e - 3, 3) == ideo) { e -= 3; changed = true; }
            else break;
        }
        return changed;
    };
    while (strip(true) | strip(false)) {
        while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    }
    return std::string(s.substr(b, e - b));
}

std::expected<bool, std::string> is_active_case(const ReadContext& ctx, std::string_view case_id) {
    const std::string id = trim_text(case_id);
    if (id.empty()) return false;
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
    const std::string id = trim_text(case_id);
    if (id.empty()) return std::unexpected("case_id 必填。" + std::string(kListHint));
    auto active = is_active_case(ctx, id);
    if (!active) return std::unexpected("案件状态查询失败：" + active.error() + "。" + std::string(kListHint));
    if (!*active)
        return std::unexpected("找不到案件「" + id + "」：它不存在、不属于当前数据空间，或已归档。" +
                               std::string(kListHint));
    return {};
}

}  // namespace qm::case_reads
