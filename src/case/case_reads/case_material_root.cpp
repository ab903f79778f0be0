/*
 * Looks up a case's material folder and the single personal data space, both by reading the
 * business database. Each lookup has a coded form that does the work and a thin text form that
 * converts its error. The folder lookup separates a case without a registered root from a failed
 * read, and require_case_material_root depends on that split to report the first as an empty
 * success.
 */
#include "case/case_reads/case_material_root.h"

#include <vector>

#include "foundation/db/database.h"
#include "case/materials/rule_exclusions.h"

namespace qm::case_reads {

std::string_view material_root_failure_code(MaterialRootFailure failure) {
    return failure == MaterialRootFailure::ScopeNotFound ? kMaterialRootScopeNotFound : kMaterialRootReadFailed;
}

std::expected<CaseMaterialRoot, MaterialRootFailure> load_case_material_root_coded(const db::V5Database& database,
                                                                                   std::string_view data_space_id,
                                                                                   std::string_view case_id) {
    // One prepared error serves every read failure below, so acquiring, reading and a missing path
    // all look the same to the caller and the database's own text is dropped.
    const auto read_failed = std::unexpected(MaterialRootFailure::ReadFailed);
    auto conn = database.acquire();
    if (!conn) return read_failed;
    auto row = materials::read_case_material_root(**conn, data_space_id, case_id);
    if (!row) return read_failed;
    // The read itself worked but found no row, which is the one outcome reported as ScopeNotFound.
    if (!*row) return std::unexpected(MaterialRootFailure::ScopeNotFound);
    // A registered root without a canonical path counts as a read failure, not as a missing root;
    // otherwise require_case_material_root would present it as a case that has no folder.
    if (!(*row)->canonical_path) return read_failed;
    return CaseMaterialRoot{std::move((*row)->id), std::move(*(*row)->canonical_path)};
}

std::expected<CaseMaterialRoot, std::string> load_case_material_root(const db::V5Database& database,
                                                                     std::string_view data_space_id,
                                                                     std::string_view case_id) {
    auto root = load_case_material_root_coded(database, data_space_id, case_id);
    if (!root) return std::unexpected(std::string(material_root_failure_code(root.error())));
    return std::move(*root);
}

// Callers must check two levels: an error means the root could not be read, while a success may
// still be empty because no root is registered. A null database is a read failure here, tested
// before the pointer is dereferenced.
std::expected<std::optional<std::string>, std::string> require_case_material_root(const ReadContext& ctx,
                                                                                   std::string_view case_id) {
    if (!ctx.database) return std::unexpected(std::string(kMaterialRootReadFailed));
    auto root = load_case_material_root_coded(*ctx.database, ctx.data_space_id, case_id);
    if (root) return std::optional<std::string>(std::move(root->canonical_path));
    if (root.error() == MaterialRootFailure::ScopeNotFound) return std::optional<std::string>();
    return std::unexpected(std::string(material_root_failure_code(root.error())));
}

// Succeeds only when exactly one personal data space exists. None and several get separate codes,
// and any database error along the way becomes the read-failed code with the database text
// appended.
std::expected<std::string, base::CodedError> resolve_personal_data_space_coded(const db::V5Database& database) {
    const auto failed = [](const db::DbError& e) {
        return std::unexpected(base::new_coded_error_owned(kPersonalDataSpaceReadFailed, "读取当前 DataSpace 失败：" + e.text()));
    };
    auto conn = database.acquire();
    if (!conn) return failed(conn.error());
    auto stmt = (*conn)->prepare("SELECT id FROM data_spaces WHERE kind = 'personal' ORDER BY created_at, id");
    if (!stmt) return failed(stmt.error());
    std::vector<std::string> ids;
    // A step has three outcomes: an error ends the lookup, false means no more rows, and true
    // means a row to read. With three matching rows, the loop stops after the second.
    for (;;) {
        auto row = stmt->step();
        if (!row) return failed(row.error());
        if (!*row) break;
        ids.push_back(stmt->column_text(0));
        // A second row already settles the answer.
        if (ids.size() > 1) break;
    }
    if (ids.empty()) return std::unexpected(base::new_coded_error(kPersonalDataSpaceMissing, "当前没有可用的个人 DataSpace"));
    if (ids.size() > 1)
        return std::unexpected(
            base::new_coded_error(kPersonalDataSpaceNotUnique, "当前个人 DataSpace 不唯一，已拒绝写入独立 Pi 目录"));
    return std::move(ids.front());
}

// Keeps the message and drops the code, so callers that must tell missing from not unique need the
// coded form.
std::expected<std::string, std::string> resolve_personal_data_space(const db::V5Database& database) {
    auto space = resolve_personal_data_space_coded(database);
    if (!space) return std::unexpected(std::move(space.error().message));
    return std::move(*space);
}

}  // namespace qm::case_reads
