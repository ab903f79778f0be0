// Carrying out a publish preview: the plan made again and proven the same,
// then every row created, updated or left alone in plan order. Each update
// is journaled before it is sent and counts only once read back; a lost
// answer leaves its journal row open, and an open row is never sent again.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/transfer/transfer_preview.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct TransferConfirmInput {
    std::string confirmation_id;
    std::optional<std::string> accept_remote_key;
};

// The plan as compact JSON (maps in ascending key order) and its SHA-256.
core::Json transfer_plan_json(const TransferPlan& plan);
std::expected<std::string, std::string> transfer_plan_digest(const TransferPlan& plan);

// {"items": [{"key","status","message"}]}; the caller holds
// bankruptcy_base_write_lock.
std::expected<core::Json, std::string> confirm_project_transfer(db::V5Database& database, const CliLocator& locate,
                                                                const std::string& installation_id,
                                                                const TransferConfirmInput& input,
                                                                const core::Clock& clock =
                                                                    core::system_clock_instance());

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::TransferConfirmInput> {
    static constexpr std::string_view name = "ConfirmInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::TransferConfirmInput::confirmation_id>("confirmationId"),
        json_field<&qm::bankruptcy::TransferConfirmInput::accept_remote_key>("acceptRemoteKey", {.use_default = true}),
    };
};
