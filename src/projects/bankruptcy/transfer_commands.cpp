/*
 * Binds four command names to the functions that list, preview, confirm and reconcile the transfer
 * of a project. Each handler decodes its "input" argument first, so a malformed request ends
 * before the managed database and setup are looked up. The listing then works directly on the
 * database pool, while the other three hand a lambda to one shared helper, which checks the
 * managed state, runs the lambda and turns its outcome into a command answer. No handler keeps
 * state between calls: the database and the installation id are taken from the call's managed
 * state each time.
 */
#include "projects/bankruptcy/transfer_commands.h"

#include <functional>

#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/transfer/transfer_confirm.h"
#include "projects/bankruptcy/transfer/transfer_files.h"
#include "projects/bankruptcy/transfer/transfer_preview.h"
#include "projects/bankruptcy/transfer/transfer_reconcile.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {
namespace {

// Shared by the listing and the reconcile command, which need no more than the project's id;
// preview and confirm have input types of their own.
struct TransferProjectInput {
    std::string project_id;
};

}  // namespace
}  // namespace qm::bankruptcy

// A specialisation of a template in qm::core cannot be declared inside the anonymous namespace, so
// that namespace is closed above and reopened below. It has to come before the handlers that
// decode this type.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::TransferProjectInput> {
    static constexpr std::string_view name = "ProjectInput";
    // A request with a member other than projectId is refused instead of having that member
    // ignored.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::TransferProjectInput::project_id>("projectId"),
    };
};

namespace qm::bankruptcy {
namespace {

using Body = std::function<std::expected<core::Json, std::string>(db::V5Database&, const std::string&)>;

// The body on the business database and this installation under the Base
// write lock, a failure logged once as the operation's.
commands::CommandAnswer run_under_write_lock(commands::CommandCall& call, std::string_view operation,
                                             const Body& body) {
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    // The null check sits inside the lambda, so a workbench that is not ready yet is reported the
    // same way as a failure of the body itself.
    auto result = run_bankruptcy_command(operation, true, [&]() -> std::expected<core::Json, std::string> {
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(*database, setup->installation_id);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

}  // namespace

void register_transfer_commands(commands::CommandTable& table) {
    // Reads only; a failure is its text, with no command failure line.
    table.add_async("bankruptcy_project_transfer_files", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<TransferProjectInput>("input"));
        db::V5Database* database = call.managed_state().get<db::V5Database>();
        const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
        if (database == nullptr || setup == nullptr)
            return std::unexpected(commands::CommandError(std::string("破产工作台尚未就绪，请稍后重试。")));
        // Called without run_under_write_lock, so this handler itself takes no Base write lock for
        // a listing, and it repeats the readiness check that the helper makes for the others.
        auto listed = list_transfer_progress_files(database->pool(), setup->installation_id, input.project_id);
        if (!listed) return std::unexpected(commands::CommandError(listed.error()));
        return commands::CommandAnswer(std::move(*listed));
    });
    // Reads the team Base; writes only when it finds that an earlier update
    // whose answer was lost has landed.
    table.add_async("bankruptcy_project_transfer_preview", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<TransferPreviewInput>("input"));
        return run_under_write_lock(call, "project_transfer_preview",
                                    [&](db::V5Database& database, const std::string& inst) {
                                        return project_transfer_preview(database, default_cli_locator(), inst, input);
                                    });
    });
    table.add_async("bankruptcy_project_transfer_confirm", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<TransferConfirmInput>("input"));
        return run_under_write_lock(call, "project_transfer_confirm",
                                    [&](db::V5Database& database, const std::string& inst) {
                                        return confirm_project_transfer(database, default_cli_locator(), inst, input);
                                    });
    });
    table.add_async("bankruptcy_project_transfer_reconcile",
                    [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<TransferProjectInput>("input"));
        return run_under_write_lock(call, "project_transfer_reconcile",
                                    [&](db::V5Database& database, const std::string& inst) {
                                        // Reconcile passes on just the project id from its input,
                                        // where preview and confirm hand over their whole input.
                                        return reconcile_project_transfer(database, default_cli_locator(), inst,
                                                                          input.project_id);
                                    });
    });
}

}  // namespace qm::bankruptcy
