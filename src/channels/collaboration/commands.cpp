/*
 * Binds command names to the device-sync functions. Each handler runs asynchronously: it fetches
 * its arguments and managed state from the call, invokes one function and turns the result into a
 * command answer. Most handlers go through a shared wrapper that looks up the runtime first, while
 * the received-file handlers fetch the database themselves.
 */
#include "channels/collaboration/commands.h"

#include "channels/collaboration/device_sync.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/host_scope.h"

#include <memory>
#include <thread>
#include "foundation/core/error.h"

namespace qm::collaboration {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// A success value is already JSON text and is passed on as such; an error becomes the command's
// failure. Both are moved out of the result, which is taken by value for that purpose.
CommandAnswer answer(DeviceSyncAnswer result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer::json_text(std::move(*result));
}

// Wraps `run` so that the runtime is looked up at each call, not at registration. `run` is
// captured by value because the handler outlives this function. When the lookup fails, QM_TRY
// leaves the handler early and `run` is not called.
template <class F>
void add_runtime_command(commands::CommandTable& table, std::string name, F run) {
    table.add_async(std::move(name), [run](CommandCall& call) -> CommandAnswer {
        DeviceSyncRuntime* runtime = QM_TRY(call.state<DeviceSyncRuntime>("runtime"));
        return run(call, *runtime);
    });
}

}  // namespace

void register_collaboration_commands(commands::CommandTable& table) {
    add_runtime_command(table, "premium_device_sync_create",
                        [](CommandCall&, DeviceSyncRuntime& r) { return answer(device_sync_create(r)); });
    add_runtime_command(table, "premium_device_sync_open_pairing",
                        [](CommandCall&, DeviceSyncRuntime& r) { return answer(device_sync_open_pairing(r)); });
    add_runtime_command(table, "premium_device_sync_status",
                        [](CommandCall&, DeviceSyncRuntime& r) { return answer(device_sync_status(r)); });
    add_runtime_command(table, "premium_device_sync_sync_now",
                        [](CommandCall&, DeviceSyncRuntime& r) { return answer(device_sync_sync_now(r)); });
    // Handlers that use QM_TRY spell out their return type, since an early failure and the final
    // answer must both convert to CommandAnswer. The arguments are read in order, so a bad
    // `deviceId` is reported before `pairingCode` is looked at.
    add_runtime_command(table, "premium_device_sync_join", [](CommandCall& call, DeviceSyncRuntime& r) -> CommandAnswer {
        const std::string device_id = QM_TRY(call.arg<std::string>("deviceId"));
        const std::string code = QM_TRY(call.arg<std::string>("pairingCode"));
        return answer(device_sync_join(r, device_id, code));
    });
    // Takes a ticket where the plain join takes a device id; the pairing code is required in both.
    add_runtime_command(table, "premium_device_sync_join_manual",
                        [](CommandCall& call, DeviceSyncRuntime& r) -> CommandAnswer {
                            const std::string ticket = QM_TRY(call.arg<std::string>("manualJoinTicket"));
                            const std::string code = QM_TRY(call.arg<std::string>("pairingCode"));
                            return answer(device_sync_join_manual(r, ticket, code));
                        });
    add_runtime_command(table, "premium_device_sync_discover",
                        [](CommandCall&, DeviceSyncRuntime& r) { return answer(device_sync_discover(r)); });
    add_runtime_command(table, "premium_device_sync_remove_peer",
                        [](CommandCall& call, DeviceSyncRuntime& r) -> CommandAnswer {
                            const std::string device_id = QM_TRY(call.arg<std::string>("deviceId"));
                            return answer(device_sync_remove_peer(r, device_id));
                        });
    add_runtime_command(table, "premium_device_sync_forget",
                        [](CommandCall&, DeviceSyncRuntime& r) { return answer(device_sync_forget(r)); });
    // Registered directly on the table, so listing received files needs only the database in
    // managed state and works without a runtime there.
    table.add_async("premium_device_sync_received_list", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return answer(device_sync_received_list(*database));
    });
    // The argument is checked before any state is fetched, so a call without `inboxId` fails on
    // that first. The paths are needed here in addition to the database, unlike for the list.
    table.add_async("premium_device_sync_read_received", [](CommandCall& call) -> CommandAnswer {
        const std::string inbox_id = QM_TRY(call.arg<std::string>("inboxId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        return answer(device_sync_read_received(*database, *paths, inbox_id));
    });
}

}  // namespace qm::collaboration
