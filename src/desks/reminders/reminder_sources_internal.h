// The feed's timeline source, run after the recorded sources so that it can
// leave out what they already cover.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "desks/reminders/reminder_feed.h"

namespace qm::reminders {

// Hearings, then preservation expiries, that the trusted timelines mention
// and no recorded reminder or dismissed candidate covers; appended to `out`.
// `courts` maps a case id to its court label.
db::DbResult<void> collect_pending_timeline_reminders(db::V5Database& database, std::string_view data_space_id,
                                                      core::SystemTime now,
                                                      const std::map<std::string, std::string>& courts,
                                                      DesiredReminders& out);

}  // namespace qm::reminders
