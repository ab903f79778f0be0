// The one way the bankruptcy features change a Feishu Base, over the
// client's write pipeline: the confirmed write scopes of the bankruptcy
// features, each checked against the local registrations and the signed-in
// user right before the tool starts, and the creditors writes that never
// reached the tool known not to have happened.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "foundation/feishu_base/feishu_write.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_types.h"
#include "foundation/feishu_base/write_fields.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// The refusal of a write outside the scope it is bound to.
inline constexpr std::string_view kWriteNotAdmittedText = "该写入不属于已确认的授权范围。";

// A joined project table and its collaboration data tables.
struct CollaborationWriteScope {
    std::string account_fingerprint;
    Connection connection;
    CollaborationConfig config;
    ConfirmedTables tables;  // the Base token, the creatable names, the confirmed table ids
};
// The task table of a joined project table, for one self-created task.
struct OwnTaskWriteScope {
    std::string account_fingerprint, base_token, task_table_id;
    Connection connection;
    std::string project_record_id, open_id;
    FeishuWriteTable schema;  // the task table's layout when the user confirmed
};
// A project Base of the standard template; no token while it is to be made.
struct ProjectBaseWriteScope {
    std::string account_fingerprint, project_id;
    std::optional<std::string> base_token;
    // Publishing a local project updates rows of each of the Base's tables;
    // other writers update only the submissions table.
    bool updates_every_table = false;
};
// The team Base; no token while it is to be made.
struct TeamBaseWriteScope {
    std::string account_fingerprint;
    std::optional<std::string> base_token;
};

// What a context of the bankruptcy features may change: one of the forms
// above, checked against the business database of this installation.
struct BankruptcyWriteScope final : feishu_base::FeishuWriteScope {
    db::Pool* pool = nullptr;
    std::string installation_id;
    std::variant<CollaborationWriteScope, OwnTaskWriteScope, ProjectBaseWriteScope, TeamBaseWriteScope> form;

    feishu_base::WriteCheck check_base(const std::string& base_token) const override;
    feishu_base::WriteCheck admit(const FeishuOperation& operation, const FeishuCliContext& context,
                                  const std::filesystem::path& folder) const override;
    bool needs_bound_principal() const override;
    std::optional<std::string> account() const override;
};

// The bankruptcy scope a context carries, or null.
const BankruptcyWriteScope* bankruptcy_write_scope(const FeishuCliContext& context);

// Copies of the context bound to a scope, without pacing: a write runs
// unpaced. (The creditors table binds its own scope, see creditors/context.h.)
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  ProjectBaseWriteScope scope);
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  TeamBaseWriteScope scope);
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  CollaborationWriteScope scope);
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  OwnTaskWriteScope scope);

// One operation. `launched` is set right before the tool is started and
// never cleared: false afterwards proves nothing was sent.
std::expected<Json, FeishuCliError> run_bankruptcy_feishu_operation(const std::filesystem::path& read_folder,
                                                                    const FeishuOperation& operation,
                                                                    const FeishuCliContext& context, bool& launched);

struct FeishuWriteOutcome {
    std::expected<Json, FeishuCliError> result;
    bool launched = false;
};
// The entry of every writer: the operation with its launched flag.
FeishuWriteOutcome execute_feishu_write(const FeishuCliContext& context, const std::filesystem::path& read_folder,
                                        const FeishuOperation& operation);

}  // namespace qm::bankruptcy
