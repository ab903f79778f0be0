// The daily digest the bot sends the lawyer: important hearing and
// preservation dates ahead, today's timeline entries, the open to-dos by
// case and the cases in progress. Building it writes nothing.
#pragma once

#include <chrono>
#include <string>

#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"

namespace qm::feishu_bot {

BindingResult<std::string> build_daily_report(const db::V5Database& database, std::chrono::year_month_day today);
BindingResult<std::string> build_daily_report(const db::V5Database& database);

}  // namespace qm::feishu_bot
