#include "host_services/reminder_sources_internal.h"

namespace qm::host_services {

db::DbResult<void> collect_pending_timeline_reminders(db::V5Database&, std::string_view, core::SystemTime,
                                                      const std::map<std::string, std::string>&, DesiredReminders&) {
    return {};
}

}  // namespace qm::host_services
