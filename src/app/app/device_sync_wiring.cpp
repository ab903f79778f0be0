/*
 * Builds one device-sync runtime at setup, leaves it in the managed state and finds it there again
 * by type at shutdown, so the state is the only link between the two functions.
 */
#include "app/app/device_sync_wiring.h"

#include "channels/lan/mdns.h"
#include "channels/collaboration/runtime.h"

namespace qm::app {

void install_device_sync(commands::ManagedState& state, const db::V5Database& database,
                         std::shared_ptr<credentials::CredentialBroker> broker, const base::V5Paths& paths,
                         const std::string& installation_id) {
    collaboration::DeviceSyncContext context{database, std::move(broker), paths, installation_id,
                                             collaboration::lan::avahi_mdns_backend()};
    auto runtime = std::make_shared<collaboration::DeviceSyncRuntime>(std::move(context));
    // The state holds the runtime before the restore task is installed, so a shutdown from then on
    // can find it.
    state.manage(runtime);
    runtime->install_restore_task();
}

std::expected<void, std::string> stop_device_sync_on_shutdown(commands::ManagedState* state,
                                                              std::chrono::milliseconds limit) {
    auto* runtime = state ? state->get<collaboration::DeviceSyncRuntime>() : nullptr;
    // A null state, or one without a runtime, has nothing to stop and counts as success.
    if (!runtime) return {};
    return runtime->shutdown(limit);
}

}  // namespace qm::app
