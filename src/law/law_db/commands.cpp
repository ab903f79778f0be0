/*
 * Registers three asynchronous commands that detect the law database, report its status and save
 * its path. Status is worked out from the path on each call, and saving answers with the same JSON
 * shape as loading.
 */
#include "law/law_db/commands.h"

#include "foundation/base/shell_helpers.h"
#include "foundation/core/error.h"
#include "law/law_db/location.h"

namespace qm::law_db {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;

void register_law_db_commands(commands::CommandTable& table) {
    table.add_async("detect_v5_law_db", [](CommandCall&) -> CommandAnswer { return detect_law_db(); });

    table.add_async("load_v5_law_db_status", [](CommandCall&) -> CommandAnswer {
        auto path = load_law_db_path_setting();
        if (!path) return CommandError(path.error());
        return law_db_status_json(law_db_status(*path));
    });

    table.add_async("save_v5_law_db_path", [](CommandCall& call) -> CommandAnswer {
        const auto raw = QM_TRY(call.opt_arg<std::string>("path"));
        // A missing path is passed on as nullopt, not refused here. The cleaned value is both
        // stored and checked, so the answer describes exactly what was saved.
        auto cleaned = base::normalize_path_argument(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
        if (!cleaned) return CommandError(cleaned.error().message);
        if (auto saved = save_law_db_path_setting(*cleaned); !saved) return CommandError(saved.error());
        return law_db_status_json(law_db_status(*cleaned));
    });
}

}  // namespace qm::law_db
