/*
 * Registers the four commands for inviting team members: preview, confirm, list operations and
 * reconcile. Each handler decodes its "input" argument into a small struct and passes a body to
 * run_on_store, which finds the database and the installation id, runs the body as a bankruptcy
 * command and turns the outcome into a command answer. The invite work itself is done by the
 * invite_ functions; this code only decodes, selects read or write mode and forwards.
 */
#include "projects/bankruptcy/member_invite_commands.h"

#include <functional>

#include "foundation/feishu_base/cli_locate.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/team_bases/member_invites.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

namespace {

// `permission` is plain text and goes to invite_preview as received; this code does not interpret
// it.
struct InviteInput {
    std::string project_id;
    std::vector<InviteRecipient> recipients;
    std::string permission;
};

// Carries the id alone, so project, recipients and permission are not sent a second time when
// confirming.
struct InviteConfirmInput {
    std::string confirmation_id;
};

struct InviteProjectInput {
    std::string project_id;
};

// Both ids and the `resolution` text are forwarded to invite_reconcile unchanged.
struct InviteReconcileInput {
    std::string project_id;
    std::string operation_id;
    std::string resolution;
};

}  // namespace
}  // namespace qm::bankruptcy

// Describes the elements of InviteInput's `recipients`. These specializations stand between two
// blocks of qm::bankruptcy because a template of qm::core cannot be specialized inside that
// namespace, and they must come before the handlers that decode with them.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::InviteRecipient> {
    static constexpr std::string_view name = "Recipient";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InviteRecipient::open_id>("openId"),
        json_field<&qm::bankruptcy::InviteRecipient::email>("email"),
        json_field<&qm::bankruptcy::InviteRecipient::confirmed_name>("confirmedName"),
    };
};

// The JSON keys are in camel case while the members use underscores. The strings are what callers
// send, so renaming a member leaves the format as it is, and changing a string breaks callers.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::InviteInput> {
    static constexpr std::string_view name = "InviteInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InviteInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::InviteInput::recipients>("recipients"),
        json_field<&qm::bankruptcy::InviteInput::permission>("permission"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::InviteConfirmInput> {
    // Set separately from the C++ type name, which here has the prefix Invite, so renaming the
    // struct does not change it.
    static constexpr std::string_view name = "ConfirmInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InviteConfirmInput::confirmation_id>("confirmationId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::InviteProjectInput> {
    static constexpr std::string_view name = "ProjectInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InviteProjectInput::project_id>("projectId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::InviteReconcileInput> {
    static constexpr std::string_view name = "ReconcileInput";
    // The policy is the same for all five records: a new field needs its entry in `fields` as well
    // as its struct member before callers may send it.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::InviteReconcileInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::InviteReconcileInput::operation_id>("operationId"),
        json_field<&qm::bankruptcy::InviteReconcileInput::resolution>("resolution"),
    };
};

namespace qm::bankruptcy {

namespace {

using Body = std::function<std::expected<core::Json, std::string>(db::Pool&, const std::string&)>;

// The body on the business database and this installation, logged as one
// bankruptcy command; the writers run under the Base write lock.
commands::CommandAnswer run_on_store(commands::CommandCall& call, std::string_view operation, bool writes,
                                     const Body& body) {
    // Either pointer may be null. That is tested inside the lambda below, so the "not ready"
    // refusal passes through run_bankruptcy_command like other failures.
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto result = run_bankruptcy_command(operation, writes, [&]() -> std::expected<core::Json, std::string> {
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        // Reached only with both pointers set, so a body can use the pool and the installation id
        // without testing them.
        return body(database->pool(), setup->installation_id);
    });
    // A body reports failure as plain text, which is wrapped here into the error type of the
    // command table.
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

}  // namespace

// The handlers capture nothing, so they do not depend on this call's locals. Each one looks up its
// state from the `call` it is given.
void register_member_invite_commands(commands::CommandTable& table) {
    table.add_async("bankruptcy_team_members_invite_preview", [](commands::CommandCall& call) -> commands::CommandAnswer {
        // Decoded before run_on_store is entered, so this happens outside the logged command and
        // its lock.
        auto input = QM_TRY(call.arg<InviteInput>("input"));
        // `false` marks a reader, which does not run under the Base write lock. The operation name
        // is the command name without its "bankruptcy_" prefix, and the two are separate strings
        // to keep in step.
        return run_on_store(call, "team_members_invite_preview", false, [&](db::Pool& pool, const std::string& inst) {
            return invite_preview(pool, default_cli_locator(), inst, input.project_id, input.recipients,
                                  input.permission);
        });
    });
    table.add_async("bankruptcy_team_members_invite_confirm", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<InviteConfirmInput>("input"));
        // `true` because confirming writes. The lambda takes `input` by reference, which holds
        // since the answer is returned only after the body has run.
        return run_on_store(call, "team_members_invite_confirm", true, [&](db::Pool& pool, const std::string& inst) {
            return invite_confirm(pool, default_cli_locator(), inst, input.confirmation_id);
        });
    });
    table.add_async("bankruptcy_team_members_invite_operations",
                    [](commands::CommandCall& call) -> commands::CommandAnswer {
                        auto input = QM_TRY(call.arg<InviteProjectInput>("input"));
                        // Listing counts as a reader, although it receives the CLI locator just as
                        // the writers do.
                        return run_on_store(call, "team_members_invite_operations", false,
                                            [&](db::Pool& pool, const std::string& inst) {
                                                return invite_operations(pool, default_cli_locator(), inst,
                                                                         input.project_id);
                                            });
                    });
    table.add_async("bankruptcy_team_members_invite_reconcile",
                    [](commands::CommandCall& call) -> commands::CommandAnswer {
                        auto input = QM_TRY(call.arg<InviteReconcileInput>("input"));
                        // Counts as a writer like confirm, so the two take the same write lock.
                        return run_on_store(call, "team_members_invite_reconcile", true,
                                            [&](db::Pool& pool, const std::string& inst) {
                                                return invite_reconcile(pool, default_cli_locator(), inst,
                                                                        input.project_id, input.operation_id,
                                                                        input.resolution);
                                            });
                    });
}

}  // namespace qm::bankruptcy
