// Giving colleagues access to a generated Base by e-mail address: a preview
// remembered in memory for 600 seconds, and a confirmation that adds the
// addresses one after the other with one result each. An addition whose
// outcome is unknown is reported as such and never repeated.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

enum class SharePermission : std::uint8_t { View = 0, Edit = 1 };

struct ShareInput {
    std::vector<std::string> emails;
    SharePermission permission = SharePermission::View;
};

struct ShareConfirmInput {
    std::string confirmation_id;
};

// The addresses trimmed, checked and each named once.
std::expected<ShareInput, std::string> validate_share_input(ShareInput input);

std::expected<core::Json, std::string> preview_base_share(db::Pool& pool, const CliLocator& locate,
                                                          const std::string& installation_id,
                                                          const std::optional<std::string>& project_id,
                                                          const ShareInput& input,
                                                          const core::Clock& clock = core::system_clock_instance());
// Runs under bankruptcy_base_write_lock (its command takes it).
std::expected<core::Json, std::string> confirm_base_share(db::Pool& pool, const CliLocator& locate,
                                                          const std::string& installation_id,
                                                          const std::string& confirmation_id,
                                                          const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonEnum<qm::bankruptcy::SharePermission> {
    static constexpr JsonVariant variants[] = {
        {qm::bankruptcy::SharePermission::View, "view"},
        {qm::bankruptcy::SharePermission::Edit, "edit"},
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::ShareInput> {
    static constexpr std::string_view name = "ShareInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::ShareInput::emails>("emails"),
        json_field<&qm::bankruptcy::ShareInput::permission>("permission"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::ShareConfirmInput> {
    static constexpr std::string_view name = "ShareConfirmInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::ShareConfirmInput::confirmation_id>("confirmationId"),
    };
};
