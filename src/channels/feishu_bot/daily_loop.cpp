/*
 * Works out when the next daily report is due, waits for that moment on a thread of its own, then
 * builds the report and hands it to the bot. Each turn reads the time setting afresh, so a changed
 * time is picked up on the following turn. The bot is held by weak pointer and locked twice, once
 * before the long wait and once after it. Failures are logged and the loop carries on with the
 * next turn.
 */
#include "channels/feishu_bot/daily_loop.h"

#include <cstdio>
#include <thread>

#include "foundation/base/error_class.h"
#include "channels/feishu_bot/daily_report.h"

namespace qm::feishu_bot {

DailyReportTime daily_report_time(const std::optional<std::string>& setting) {
    if (!setting) return {};
    unsigned h = 0, m = 0;
    // Catches text after the minutes: "08:30" converts two fields, while "08:300" also fills tail,
    // makes three and so falls back to 08:00.
    char tail = 0;
    // "%H:%M": one or two digits each, 00–23 and 00–59.
    if (std::sscanf(setting->c_str(), "%2u:%2u%c", &h, &m, &tail) != 2 || h > 23 || m > 59 || setting->size() < 3)
        return {};
    return {h, m};
}

core::SystemTime next_daily_report_moment(core::SystemTime now, DailyReportTime at) {
    const auto local = core::to_local(now);
    auto moment = core::from_local(local.year, local.month, local.day, at.hour, at.minute, 0);
    if (!moment) return now + std::chrono::hours(24);
    // Strictly earlier: at exactly 08:00:00 today's moment counts as past and the next one is a
    // day on.
    if (now < *moment) return *moment;
    return *moment + std::chrono::seconds(86'400);
}

void run_daily_report_cycle(DailyReportLoopEnv& env, std::string& last_logged_time) {
    const auto setting = env.report_time_setting ? env.report_time_setting() : std::nullopt;
    const std::string time_text = setting.value_or("08:00");
    if (auto bot = env.bot.lock(); !bot || !bot->online()) {
        env.sleep(std::chrono::seconds(60));
        return;
    }
    const auto now = env.clock->now();
    const auto moment = next_daily_report_moment(now, daily_report_time(setting));
    // Never less than 30 s: at 07:59:50 for 08:00 the 10 s left become 30. The cast drops
    // fractions of a second, so a longer wait may end just before the moment.
    const auto wait = std::max<std::int64_t>(30, std::chrono::duration_cast<std::chrono::seconds>(moment - now).count());
    if (time_text != last_logged_time) {
        env.log("[feishu-daily-report] 计划时间=" + time_text + "，下次发送=" + core::format_local_seconds(moment));
        last_logged_time = time_text;
    }
    env.sleep(std::chrono::seconds(wait));

    // A failure is logged by its class only; the report's text never reaches the log.
    auto failure = [&](std::string_view error_text) {
        env.log(base::operation_failure_line("feishu-daily-report", "scheduled_delivery", error_text));
    };
    auto text = build_daily_report(env.database);
    if (!text) {
        failure(text.error().text());
    } else {
        // The date is read after the wait, so it names the day of sending, and a second send that
        // day meets the same key.
        const std::string key = "scheduled-daily-report:" + core::format_local_date(env.clock->now());
        auto bot = env.bot.lock();
        auto sent = bot ? bot->send_daily_report_keyed(key, *text)
                        : std::expected<core::Json, std::string>(
                              std::unexpected(std::string("机器人未启动。请在内测功能→手机联动（飞书）中启动机器人。")));
        if (!sent) {
            failure(sent.error());
        } else if ((*sent)["state"] == "failed") {
            failure("飞书投递失败：" + (*sent)["errorCode"].get<std::string>());
        } else if ((*sent)["state"] == "uncertain") {
            failure("飞书投递结果未确认");
        }
    }
    // Together 121 s, which carries the clock past a moment that the truncated wait reached
    // slightly early; otherwise the next turn could pick the same moment again.
    env.sleep(std::chrono::seconds(61));
    env.sleep(std::chrono::seconds(60));
}

void spawn_feishu_daily_report_loop(DailyReportLoopEnv env) {
    std::thread([env = std::move(env)]() mutable {
        std::string last_logged;
        for (;;) run_daily_report_cycle(env, last_logged);
    }).detach();
}

}  // namespace qm::feishu_bot
