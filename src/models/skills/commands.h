// The skill library screen's commands: the listing, enable / disable,
// logical uninstall, the two acquisitions, the pending candidates and the
// install confirmation.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"

namespace qm::skills {

// The desktop's open-file dialog for one skill ZIP (title, filter name,
// extension): the chosen path, none when the lawyer closed it, or a text
// when no dialog can be shown. Composed by the application.
struct SkillArchiveDialog {
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view title,
                                                                        std::string_view filter_name,
                                                                        std::string_view extension)>
        choose;
};

void register_skills_commands(commands::CommandTable& table);

}  // namespace qm::skills
