// Settling by hand a generation whose Base creation has an unknown outcome:
// adopt the Base the lawyer found in Feishu, or confirm none was made and
// start again. A preview is remembered in memory for 300 seconds under a
// fresh confirmation id; the confirmation checks the stored row again,
// changes it and resumes the generation.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

enum class RecoveryAction : std::uint8_t { Restart = 0, Adopt = 1 };

struct RecoveryInput {
    RecoveryAction action = RecoveryAction::Restart;
    std::optional<std::string> base_url;
};

struct RecoveryConfirmInput {
    std::string confirmation_id;
};

struct RecoveryBase {
    std::string base_token, base_url;
};

// The Base a recovery adopts (none for a restart), or why the input is refused.
std::expected<std::optional<RecoveryBase>, std::string> recovery_base(const RecoveryInput& input);
std::expected<void, std::string> require_unfinished_creation(const BaseTarget& target);
std::expected<void, std::string> ensure_same_account(const std::string& stored, const std::string& current);

// Both run under bankruptcy_base_write_lock (their commands take it).
std::expected<core::Json, std::string> preview_base_recovery(db::Pool& pool, const CliLocator& locate,
                                                             const std::string& installation_id,
                                                             const std::optional<std::string>& project_id,
                                                             const RecoveryInput& input,
                                                             const core::Clock& clock = core::system_clock_instance());
std::expected<core::Json, std::string> confirm_base_recovery(db::Pool& pool, const CliLocator& locate,
                                                             const std::string& installation_id,
                                                             const std::string& confirmation_id,
                                                             const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonEnum<qm::bankruptcy::RecoveryAction> {
    static constexpr JsonVariant variants[] = {
        {qm::bankruptcy::RecoveryAction::Restart, "restart"},
        {qm::bankruptcy::RecoveryAction::Adopt, "adopt"},
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::RecoveryInput> {
    static constexpr std::string_view name = "RecoveryInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::RecoveryInput::action>("action"),
        json_field<&qm::bankruptcy::RecoveryInput::base_url>("baseUrl", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::RecoveryConfirmInput> {
    static constexpr std::string_view name = "RecoveryConfirmInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::RecoveryConfirmInput::confirmation_id>("confirmationId"),
    };
};
