// The daily report's timer: once a day at the lawyer's chosen local time
// ("feishu_daily_report_time", "HH:MM", 08:00 when absent or unreadable),
// while the bot is on line, the day's report is queued under the day's key
// and delivered at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bot.h"

namespace qm::feishu_bot {

struct DailyReportTime {
    unsigned hour = 8;
    unsigned minute = 0;
};
DailyReportTime daily_report_time(const std::optional<std::string>& setting);
// Today's moment at that local time when it is still ahead, else tomorrow's.
core::SystemTime next_daily_report_moment(core::SystemTime now, DailyReportTime at);

struct DailyReportLoopEnv {
    std::weak_ptr<FeishuBot> bot;  // the loop never keeps the bot alive
    db::V5Database database;
    std::function<std::optional<std::string>()> report_time_setting;
    std::function<void(std::chrono::seconds)> sleep;
    std::function<void(const std::string&)> log;
    const core::Clock* clock = &core::system_clock_instance();
};

// One turn of the loop: the 60 s poll while the bot is off line, else the
// wait for the next moment, the send, and the two pauses after it.
void run_daily_report_cycle(DailyReportLoopEnv& env, std::string& last_logged_time);
// The loop for the life of the program, on a thread of its own.
void spawn_feishu_daily_report_loop(DailyReportLoopEnv env);

}  // namespace qm::feishu_bot
