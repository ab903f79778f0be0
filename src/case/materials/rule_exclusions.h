// The lawyer's restore of a file that the import rules kept out of a case's
// inventory: a durable exact-file `allow_processing` override that later
// walks honour, followed at once by a rescan of the root. Also the shared
// decoding of a stored native path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"
#include "case/materials/material_walk.h"

namespace qm::db {
class Connection;
class Pool;
}

namespace qm::materials {

struct NativePathError {
    enum class Kind { UnrecognisedCodec, NotDecodable, OddUtf16Length, LegacyNotUtf8, InvalidRelativePath };
    Kind kind;
    std::string codec;  // for UnrecognisedCodec
    std::string text() const;
};

// Stored codec and bytes back into a validated relative path. "unix_bytes"
// is this platform's own codec and decodes as its exact bytes.
std::expected<NativeRelativePath, NativePathError> decode_native_path(std::string_view codec_text,
                                                                      std::string_view native_bytes,
                                                                      std::string display_relative_path);

// The material root row of an unarchived case in the data space, or nothing.
struct CaseMaterialRootRow {
    std::string id;
    std::optional<std::string> canonical_path;
};
std::expected<std::optional<CaseMaterialRootRow>, db::DbError> read_case_material_root(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id);

// The material root of an unarchived case in the data space: its id, or
// "活动案件在当前 DataSpace 没有已确认的材料根", or "解析案件材料根失败:" + the
// database error.
std::expected<std::string, std::string> find_case_material_root_id(db::Connection& conn,
                                                                   std::string_view data_space_id,
                                                                   std::string_view case_file_id);
std::expected<std::string, std::string> find_case_material_root_id(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view case_file_id);

// Writes "[material_actions] command=<label> failed: <error>" to the
// diagnostic log before the command answers, and hands the error back.
std::string log_material_action_failure(std::string_view command_label, std::string error);

// What the restore needs of the material actions and the rescan.
class RestoreServices {
public:
    virtual ~RestoreServices() = default;
    // The id of the case's confirmed material root, or the error text.
    virtual std::expected<std::string, std::string> find_case_material_root_id(std::string_view data_space_id,
                                                                               std::string_view case_file_id) = 0;
    virtual std::expected<std::string, std::string> resolve_host_principal(std::string_view data_space_id) = 0;
    // A rescan with a reuse window of zero.
    virtual std::expected<void, std::string> rescan_case_material_root(std::string_view data_space_id,
                                                                       std::string_view case_file_id) = 0;
};

// The database-backed services; the rescan is answered by `rescan` when set,
// otherwise it reports that no rescan is wired (the override stays and the
// next rescan picks it up).
class DatabaseRestoreServices : public RestoreServices {
public:
    explicit DatabaseRestoreServices(db::Pool& pool) : pool_(pool) {}
    std::expected<std::string, std::string> find_case_material_root_id(std::string_view data_space_id,
                                                                       std::string_view case_file_id) override;
    std::expected<std::string, std::string> resolve_host_principal(std::string_view data_space_id) override;
    std::expected<void, std::string> rescan_case_material_root(std::string_view data_space_id,
                                                               std::string_view case_file_id) override;

private:
    db::Pool& pool_;
};

// The body: answers 1 or the error text.
std::expected<int64_t, std::string> restore_rule_excluded_inventory_item(db::Pool& pool, std::string_view data_space_id,
                                                                         std::string_view case_file_id,
                                                                         std::string_view inventory_ref,
                                                                         RestoreServices& services);

// The command's wrapper: resolves the host data space, runs the body and
// logs a failure under the command name.
std::expected<int64_t, std::string> restore_rule_excluded_inventory_item_command(db::Pool& pool,
                                                                                 std::string_view case_file_id,
                                                                                 std::string_view inventory_ref,
                                                                                 RestoreServices& services);

}  // namespace qm::materials
