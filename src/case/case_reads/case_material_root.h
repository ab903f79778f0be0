// The folder on disk that a case's materials are read from (its material
// root), and the one data space of kind personal that the pickers read in.
// Plain reads of the business database; nothing here writes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "case/case_reads/read_scope.h"
#include "foundation/base/coded_error.h"

namespace qm::db {
class V5Database;
}

namespace qm::case_reads {

struct CaseMaterialRoot {
    std::string material_root_id;
    std::string canonical_path;
};

inline constexpr std::string_view kMaterialRootScopeNotFound = "case_material_rescan_scope_not_found";
inline constexpr std::string_view kMaterialRootReadFailed = "case_material_rescan_root_read_failed";

// Why a case has no material root to read from: none is registered for an
// unarchived case of the data space (no root, an unknown, foreign or
// archived case), or the registration could not be read.
enum class MaterialRootFailure { ScopeNotFound, ReadFailed };
// kMaterialRootScopeNotFound or kMaterialRootReadFailed.
std::string_view material_root_failure_code(MaterialRootFailure failure);

// The root of an unarchived case of the data space, or why there is none;
// a failing read carries no database detail.
std::expected<CaseMaterialRoot, MaterialRootFailure> load_case_material_root_coded(const db::V5Database& database,
                                                                                   std::string_view data_space_id,
                                                                                   std::string_view case_id);
// The same with the failure's code as the text.
std::expected<CaseMaterialRoot, std::string> load_case_material_root(const db::V5Database& database,
                                                                     std::string_view data_space_id,
                                                                     std::string_view case_id);

// The canonical path of the case's material folder; nothing when the case
// has no registered root; any other failure as its text.
std::expected<std::optional<std::string>, std::string> require_case_material_root(const ReadContext& ctx,
                                                                                   std::string_view case_id);

// The id of the single data space of kind personal. None: "当前没有可用的个人
// DataSpace"; several: "当前个人 DataSpace 不唯一，已拒绝写入独立 Pi 目录"; a failing
// read: "读取当前 DataSpace 失败：" and the database error.
std::expected<std::string, std::string> resolve_personal_data_space(const db::V5Database& database);
// The same with the failure's code: kPersonalDataSpaceMissing,
// kPersonalDataSpaceNotUnique or kPersonalDataSpaceReadFailed.
inline constexpr std::string_view kPersonalDataSpaceMissing = "personal_data_space_missing";
inline constexpr std::string_view kPersonalDataSpaceNotUnique = "personal_data_space_not_unique";
inline constexpr std::string_view kPersonalDataSpaceReadFailed = "personal_data_space_read_failed";
std::expected<std::string, base::CodedError> resolve_personal_data_space_coded(const db::V5Database& database);

}  // namespace qm::case_reads
