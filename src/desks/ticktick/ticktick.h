// The TickTick integration's entry: `ticktick_call`, one command whose
// actions connect and disconnect the lawyer's TickTick or Dida365 account,
// choose the mirror project, edit and sync the small mirror list, and
// switch the two-way syncs. Every action loads the connection store under
// `ticktick_lock`, changes its own copy and saves it whole.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "desks/ticktick/store.h"

namespace qm::db {
class V5Database;
struct DbError;
}  // namespace qm::db

namespace qm::ticktick {

// The two service bases (without trailing "/"): the built-in addresses,
// replaced by `service_endpoints.ticktick_base_url` / `dida365_base_url`.
inline constexpr std::string_view kTickTickApiBase = "https://api.ticktick.com";
inline constexpr std::string_view kDida365ApiBase = "https://api.dida365.com";

// What start-up knows that the actions need: this computer's installation
// id and the service bases the settings name.
struct TickTickSetup {
    std::optional<std::string> installation_id;
    std::string ticktick_api_base{kTickTickApiBase};
    std::string dida365_api_base{kDida365ApiBase};
};

// Everything one call works with.
struct TickTickServices {
    TickTickSetup setup;
    TickTickStoreLocation store;  // default_api_base: the Dida365 base
    db::V5Database* database = nullptr;
    // A line of the diagnostic log.
    std::function<void(std::string)> log;
    // The syncs' wall clock (create stamps, link times).
    const core::Clock* clock = &core::system_clock_instance();
    // Runs once a task create has been answered, before its link records
    // it (where tests end the process); none in the program.
    std::function<void()> after_remote_create;
};

using ActionResult = std::expected<core::Json, std::string>;

// Runs one action; "未知 action:" + name for one outside the table. A
// failed "caseSync…" or "reminderSync…" action is also logged.
ActionResult dispatch_ticktick_action(const TickTickServices& services, std::string_view action,
                                      const core::Json& payload);

// The store's access token, or "未连接滴答清单".
std::expected<std::string, std::string> require_access_token(const TickTickState& state);
// This computer's installation id, or "设备身份尚未就绪".
std::expected<std::string, std::string> current_installation_id(const TickTickServices& services);
// Logs "<tag> step=<label> failed" and answers label + "失败：" + the kind
// of database failure.
std::string case_sync_step_error(const TickTickServices& services, std::string_view label, const db::DbError& error);
std::string reminder_sync_step_error(const TickTickServices& services, std::string_view label,
                                     const db::DbError& error);

// One mirror round: local changes pushed, new and changed tasks pulled,
// tasks gone from the project marked done. A round whose requests fail
// still answers; their texts are in "errors" and the store's lastError.
ActionResult run_mirror_sync(const TickTickServices& services);

// Switching the two-way syncs off; any computer may.
ActionResult disable_case_sync(const TickTickServices& services);
ActionResult disable_reminder_sync(const TickTickServices& services);

// The locks of the two syncs, taken before `ticktick_lock`.
core::FifoMutex& case_sync_lock();
core::FifoMutex& reminder_sync_lock();

}  // namespace qm::ticktick
