#include "archive/archive_case_context.h"

#include "case_domain/projection.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/host_scope.h"

namespace qm::archive {

namespace {

constexpr const char* kNoCase = "案件不存在，或尚未确认材料根目录";

std::expected<ArchiveCaseRow, std::string> ready_row(db::Pool& pool, std::string_view case_id,
                                                     std::string& space_out) {
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(space.error());
    space_out = *space;
    auto row = load_archive_case_row(pool, *space, case_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(kNoCase));
    return std::move(**row);
}

}  // namespace

std::expected<std::optional<ArchiveCaseRow>, std::string> load_archive_case_row(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view case_id) {
    auto run = [&]() -> db::DbResult<std::optional<ArchiveCaseRow>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn.get().prepare(
            "SELECT c.title, c.primary_classification, c.created_at, r.canonical_path FROM case_files c "
            "JOIN material_roots r ON r.data_space_id = c.data_space_id AND r.owner_kind = 'case' "
            "AND r.owner_id = c.id WHERE c.data_space_id = ?1 AND c.id = ?2 AND c.archived_at IS NULL "
            "ORDER BY r.updated_at DESC, r.id DESC LIMIT 1"));
        QM_TRY(stmt.bind(1, data_space_id));
        QM_TRY(stmt.bind(2, case_id));
        if (!QM_TRY(stmt.step())) return std::optional<ArchiveCaseRow>();
        return std::optional<ArchiveCaseRow>(
            ArchiveCaseRow{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
    };
    auto row = run();
    if (!row) return std::unexpected("读取案件归档上下文失败：" + row.error().text());
    return std::move(*row);
}

std::expected<void, std::string> ensure_archive_case_ready(db::Pool& pool, std::string_view case_id) {
    std::string space;
    auto row = ready_row(pool, case_id, space);
    if (!row) return std::unexpected(row.error());
    return {};
}

std::expected<ArchiveCaseContext, std::string> load_archive_case_context(db::Pool& pool, std::string_view case_id) {
    std::string space;
    auto row = ready_row(pool, case_id, space);
    if (!row) return std::unexpected(row.error());
    ArchiveCaseContext ctx;
    ctx.case_file_id = std::string(case_id);
    ctx.material_root = row->canonical_path;
    ctx.title = row->title;
    ctx.classification = row->primary_classification;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取案件归档投影失败：" + conn.error().text());
    auto projection = case_domain::load_active_case_projection_json(conn->get(), case_id);
    if (!projection) return std::unexpected("读取案件归档投影失败：" + projection.error().text());
    if (*projection) {
        if (!core::is_blank((*projection)->title)) ctx.title = std::string(core::trim_unicode_whitespace((*projection)->title));
        if (!core::is_blank((*projection)->primary_classification)) {
            ctx.classification = std::string(core::trim_unicode_whitespace((*projection)->primary_classification));
        }
    }
    return ctx;
}

std::expected<std::string, std::string> load_archive_case_root(db::Pool& pool, std::string_view case_id) {
    auto ctx = load_archive_case_context(pool, case_id);
    if (!ctx) return std::unexpected(ctx.error());
    return std::move(ctx->material_root);
}

}  // namespace qm::archive
