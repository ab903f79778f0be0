// The two collaboration tables of a joined project Base (management items
// and submission records): what they must hold, how a Base is inspected for
// them, the setup preview sealed by a fingerprint, the remote project
// context every collaboration command starts from, and the small remote
// helpers those commands share (log lines, payload files, the same-user
// proof, the unchanged-table proof).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/feishu_base/write_fields.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// ---- log lines ---------------------------------------------------------------------------------

// Writes "[bankruptcy] remote_error message=…" and answers the message.
std::string log_bankruptcy_remote_error(std::string message);
// Whole milliseconds since `start` on the monotonic clock.
std::int64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// ---- write helpers -----------------------------------------------------------------------------

inline constexpr std::size_t kPayloadFileCap = 1'048'576;
// "payload.json" created new in `folder` (never overwritten), at most 1 MiB
// of compact JSON; answers "@payload.json".
std::expected<std::string, std::string> write_payload_file(const std::filesystem::path& folder, const core::Json& value);

// The signed-in user must still be `expected` (account fingerprint and open id).
std::expected<void, std::string> require_confirming_feishu_user(const FeishuCliContext& context,
                                                                const CurrentFeishuUser& expected);

// ---- table schemas -----------------------------------------------------------------------------

// The field definitions as the tool creates them ({"name","type",…}).
std::vector<core::Json> management_item_field_specs(const std::string& project_table_id,
                                                    const std::string& task_table_id);
std::vector<core::Json> submission_field_specs(const std::string& task_table_id);  // 14 base fields
std::vector<core::Json> review_field_specs();                                       // 审查结果, 审查意见
std::vector<core::Json> submission_table_specs(const std::string& task_table_id);   // all 16
// The definitions as requirements of an existing table.
std::vector<FeishuFieldSpec> field_requirements(const std::vector<core::Json>& specs);

// Trimmed names, valid, distinct and not a business table's name.
std::expected<CollaborationConfig, std::string> normalize_collaboration_config(const CollaborationConfig& config,
                                                                               const Connection& connection);
// The one table of that exact name in the Base's table list (none when
// absent); two of one name are refused.
std::expected<std::optional<std::string>, std::string> find_table_by_name(const core::Json& tables,
                                                                          const std::string& name);
// The list inside the tool's table-list answer.
std::expected<core::Json, std::string> collaboration_table_list(const core::Json& answer);

// Values keyed by field name checked against the bound table; answers them
// keyed by field id.
std::expected<core::Json, std::string> validate_write_fields(const FeishuWriteTable& table, const core::Json& values,
                                                             const std::vector<std::string>& allowed_names);

// Whether a record's fields already hold this review: "审查结果" as the text
// or a one-text list, "审查意见" as the text (or absent/null for an empty one).
bool review_values_match(const core::Json& fields, const std::string& result, const std::string& comment);

// ---- inspection and preview --------------------------------------------------------------------

struct CollaborationTableAction {
    std::string table_name;
    std::vector<core::Json> fields;  // definitions, in table order
};

struct CollaborationInspection {
    CurrentFeishuUser user;
    std::string base_token, base_url;
    core::Json tables = core::Json::array();
    std::string project_table_id, task_table_id;
    std::string fingerprint;
    std::vector<CollaborationTableAction> actions;
    std::vector<std::string> missing_items;
    bool compatible = true;
    CollaborationConfig config;  // normalised
    std::optional<FeishuWriteTable> management, submissions;
};

struct CollaborationSetupPreview {
    std::string fingerprint;
    std::vector<CollaborationTableAction> actions;
    std::vector<std::string> issues;
    bool compatible = true;
};
// {"fingerprint","actions":[{"tableName","fields"}],"compatible","issues"}
core::Json setup_preview_json(const CollaborationSetupPreview& preview);

// The ready binding every collaboration read and write relies on.
struct CollaborationBinding {
    CurrentFeishuUser user;
    std::string base_token, base_url, project_table_id, task_table_id;
    FeishuWriteTable management, submissions;
    std::string fingerprint;
};

// The fingerprint over what an inspection saw (see the setup preview).
std::expected<std::string, std::string> collaboration_fingerprint(
    const std::string& account, const std::vector<CollaborationTableAction>& actions, const std::string& base_token,
    const CollaborationConfig& config, const std::string& project_table_id,
    const std::optional<FeishuWriteTable>& management, const std::optional<FeishuWriteTable>& submissions,
    const std::string& task_table_id);

std::expected<CollaborationInspection, std::string> inspect_collaboration_tables(const FeishuCliContext& context,
                                                                                 const Connection& connection,
                                                                                 const CollaborationConfig& config);
std::expected<CollaborationSetupPreview, std::string> preview_collaboration_setup(const FeishuCliContext& context,
                                                                                  const Connection& connection,
                                                                                  const CollaborationConfig& config);
CollaborationSetupPreview preview_of(const CollaborationInspection& inspection);
std::expected<CollaborationBinding, std::string> require_collaboration_ready(const CollaborationInspection& inspection);

// The bound table is still the same in Feishu (user, id, name, every field).
std::expected<void, std::string> require_unchanged_write_table(const FeishuCliContext& context,
                                                               const CurrentFeishuUser& expected,
                                                               const FeishuWriteTable& table);

// ---- configuration and guards ------------------------------------------------------------------

// The installation-wide configuration (read only; nothing writes it).
std::expected<std::optional<CollaborationConfig>, std::string> load_bankruptcy_collaboration_config(
    db::Pool& pool, const std::string& installation_id);
// The stored configuration of one joined Base (none when its column is NULL).
std::expected<std::optional<CollaborationConfig>, std::string> require_joined_project_table(
    db::Pool& pool, const std::string& installation_id, const std::string& account_fingerprint,
    const std::string& base_token);
// The joined Base still has the connection and configuration planned with.
std::expected<void, std::string> require_current_project_table(db::Pool& pool, const std::string& installation_id,
                                                               const std::string& account_fingerprint,
                                                               const std::string& base_token,
                                                               const Connection& connection,
                                                               const CollaborationConfig& config);
// Stores the trimmed names, only while the stored connection is the one read.
std::expected<CollaborationConfig, std::string> save_collaboration_config(db::Pool& pool, const CliLocator& locate,
                                                                          const std::string& installation_id,
                                                                          const std::string& base_token,
                                                                          const CollaborationConfig& config);
// The stored configuration or null (never the defaults).
std::expected<core::Json, std::string> get_collaboration_config(db::Pool& pool, const CliLocator& locate,
                                                                const std::string& installation_id,
                                                                const std::string& base_token);

// ---- remote project context --------------------------------------------------------------------

struct RemoteProjectContext {
    FeishuCliContext feishu;  // bound to the binding's user, with the collaboration write scope
    Connection connection;
    CollaborationConfig config;
    CollaborationBinding tables;
};

std::expected<RemoteProjectContext, std::string> require_remote_project_context(db::Pool& pool,
                                                                                const CliLocator& locate,
                                                                                const std::string& installation_id,
                                                                                const std::string& account_fingerprint,
                                                                                const std::string& base_token);

// ---- setup -------------------------------------------------------------------------------------

std::expected<core::Json, std::string> apply_collaboration_setup(db::Pool& pool, const CliLocator& locate,
                                                                 const std::string& installation_id,
                                                                 const std::string& base_token,
                                                                 const std::string& fingerprint);
std::expected<core::Json, std::string> preview_collaboration_setup_for(db::Pool& pool, const CliLocator& locate,
                                                                       const std::string& installation_id,
                                                                       const std::string& base_token);

}  // namespace qm::bankruptcy
