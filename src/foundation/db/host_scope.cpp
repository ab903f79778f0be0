/*
 * Looks up identity rows and turns anything other than exactly one row into an error. Both
 * resolvers go through read_ids, which collects the whole result, and then branch on failure,
 * none, several or one. Callers get a short fixed text, while the database detail or the row count
 * goes to the diagnostic log. The plain principal readers share the same query but pass the list
 * on unjudged.
 */
#include "foundation/db/host_scope.h"

#include <fmt/format.h>

#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/connection.h"

namespace qm::db {
namespace {

constexpr std::string_view kPrincipalsOfDataSpace =
    "SELECT id FROM execution_principals WHERE data_space_id = ? ORDER BY created_at, id";

// Every row is fetched, so the count is exact and no row is ever chosen
// among several.
DbResult<std::vector<std::string>> read_ids(Connection& conn, std::string_view sql, const std::string* bound) {
    auto st = QM_TRY(conn.prepare(sql));
    // A null bound stands for a query without a parameter; otherwise it fills the single
    // placeholder.
    if (bound != nullptr) QM_TRY(st.bind(1, *bound));
    std::vector<std::string> ids;
    while (QM_TRY(st.step())) ids.push_back(st.column_text(0));
    return ids;
}

// Holds the pooled connection until the last row is read; the returned ids are owned strings and
// outlive it.
DbResult<std::vector<std::string>> read_ids(Pool& pool, std::string_view sql, const std::string* bound) {
    auto conn = QM_TRY(pool.acquire());
    return read_ids(conn.get(), sql, bound);
}

}  // namespace

std::expected<std::string, std::string> resolve_host_data_space(Pool& pool) {
    auto ids = read_ids(pool, "SELECT id FROM data_spaces ORDER BY created_at, id", nullptr);
    if (!ids) {
        base::append_diagnostic_log_line("[host-scope] 读取 v5 data_space 失败: " + ids.error().text());
        return std::unexpected(std::string("读取 v5 data_space 失败"));
    }
    if (ids->empty()) {
        base::append_diagnostic_log_line("[host-scope] data_space 尚未初始化");
        return std::unexpected(std::string("v5 data_space 尚未初始化"));
    }
    // ids is sorted oldest first, yet the first is not taken as a default: two rows are refused
    // just as none are.
    if (ids->size() > 1) {
        base::append_diagnostic_log_line(fmt::format("[host-scope] data_space 不唯一 count={}", ids->size()));
        return std::unexpected(std::string("v5 data_space 不唯一,宿主命令 fail-closed"));
    }
    // The element belongs to the vector, so without the explicit move it would be copied.
    return std::move(ids->front());
}

DbResult<std::vector<std::string>> read_data_space_principals(Pool& pool, std::string_view data_space_id) {
    // read_ids takes a pointer to a std::string, so the view is copied into a local that lives
    // through the call.
    const std::string space(data_space_id);
    return read_ids(pool, kPrincipalsOfDataSpace, &space);
}

DbResult<std::vector<std::string>> read_data_space_principals(Connection& conn, std::string_view data_space_id) {
    const std::string space(data_space_id);
    return read_ids(conn, kPrincipalsOfDataSpace, &space);
}

std::expected<std::string, std::string> resolve_host_principal(Pool& pool, std::string_view data_space_id) {
    const std::string space(data_space_id);
    auto ids = read_data_space_principals(pool, space);
    if (!ids) {
        base::append_diagnostic_log_line(
            fmt::format("[host-scope] 读取 execution principal 失败 data_space={} error={}", space, ids.error().text()));
        return std::unexpected(std::string("读取 execution principal 失败"));
    }
    if (ids->empty()) {
        base::append_diagnostic_log_line("[host-scope] data_space 缺少 principal");
        return std::unexpected(std::string("当前 DataSpace 缺少本地 principal"));
    }
    if (ids->size() > 1) {
        base::append_diagnostic_log_line(fmt::format("[host-scope] principal 不唯一 count={}", ids->size()));
        return std::unexpected(std::string("当前 DataSpace principal 不唯一,宿主命令 fail-closed"));
    }
    return std::move(ids->front());
}

}  // namespace qm::db
