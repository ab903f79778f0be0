// A member creating a task for himself in a joined project table: the task
// belongs to the chosen project and names only him as its handler. It is
// written once and read back; whatever cannot be proven is reported as
// pending verification, never created again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/write_fields.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"
#include "projects/bankruptcy/sources/sources.h"

namespace qm::bankruptcy {

struct CreateOwnTaskInput {
    std::string base_token;
    std::string project_id;
    std::string title;
    std::optional<std::string> planned_date;  // "YYYY-MM-DD"
    std::optional<std::string> note;
    std::string expected_account_fingerprint;
};

struct CreateOwnTaskResult {
    std::string task_id;
    bool verified = true;
};

// Milliseconds of 00:00 UTC of the day, for an exact "YYYY-MM-DD".
std::expected<std::int64_t, std::string> parse_planned_completion_date(const std::string& text);
// The name-keyed fields of the new task.
std::expected<core::Json, std::string> build_own_task_fields(const CreateOwnTaskInput& input,
                                                             const FeishuWriteTable& schema,
                                                             const CurrentFeishuUser& user);
// The same keyed by field id, once each field fits the task table.
std::expected<core::Json, std::string> prepare_own_task_write(const FeishuWriteTable& schema, const core::Json& fields,
                                                              const std::string& project_table_id,
                                                              const std::string& project_record_id,
                                                              const CurrentFeishuUser& user);
// The record read back holds what was written.
bool own_task_readback_matches(const core::Json& record, const core::Json& fields);

std::expected<CreateOwnTaskResult, std::string> create_own_task(db::Pool& pool, const CliLocator& locate,
                                                                const std::string& installation_id,
                                                                const CreateOwnTaskInput& input);

// `bankruptcy_create_own_task`.
void register_own_task_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::CreateOwnTaskInput> {
    using T = qm::bankruptcy::CreateOwnTaskInput;
    static constexpr std::string_view name = "CreateOwnTaskInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::base_token>("baseToken", {.use_default = true}),
        json_field<&T::project_id>("projectId"),
        json_field<&T::title>("title"),
        json_field<&T::planned_date>("plannedDate"),
        json_field<&T::note>("note"),
        json_field<&T::expected_account_fingerprint>("expectedAccountFingerprint"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::CreateOwnTaskResult> {
    using T = qm::bankruptcy::CreateOwnTaskResult;
    static constexpr std::string_view name = "CreateOwnTaskResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::task_id>("taskId"),
        json_field<&T::verified>("verified"),
    };
};
