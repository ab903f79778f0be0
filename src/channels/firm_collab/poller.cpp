/*
 * Fetches unread messages through the collaboration tool, stores the result as the poll status and
 * shows at most one notification per cycle. A reply passes through the watermark, which lets only
 * unannounced messages into the notification text, while the counts cover the whole reply. The
 * loop hands each outcome to the wait calculation, which stretches the pause while the server is
 * unreachable. The watermark and the notifier are process-wide, each behind its own mutex, because
 * project and account requests also poll, beside the background thread.
 */
#include "channels/firm_collab/poller.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/firm_collab_signin.h"

namespace qm::firm_collab {

namespace {

// Highest message id already considered for a notification. No value means that nothing was taken
// since the start or the last reset.
struct Watermark {
    std::mutex mu;
    std::optional<std::int64_t> value;
};
Watermark& watermark() {
    // Allocated once and not freed, so the detached poller thread can still use the mutex while
    // static objects are destroyed at exit.
    static auto* w = new Watermark();
    return *w;
}

struct Notifier {
    std::mutex mu;
    std::function<std::expected<void, std::string>(std::string_view, std::string_view)> show;
};
Notifier& notifier() {
    static auto* n = new Notifier();
    return *n;
}

// Cuts by Unicode scalars, not bytes, so a multi-byte character is not split. Each step is at
// least one byte, which ends the loop even where the decoder reports length 0.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < n) {
        i += std::max<std::size_t>(core::decode_utf8_at(text, i).length, 1);
        ++count;
    }
    return std::string(text.substr(0, i));
}

// The caller must hold the watermark mutex. Without a mark every message counts as fresh; with
// mark 7 and ids 5, 8 and 9 the answer is 8 and 9, and the mark becomes 9.
std::vector<FirmMessage> take_new_messages(const std::vector<FirmMessage>& messages) {
    std::int64_t max = 0;
    for (const auto& m : messages) max = std::max(max, m.id);
    std::vector<FirmMessage> fresh;
    auto& w = watermark().value;
    if (!w) {
        fresh = messages;
        w = max;
        return fresh;
    }
    for (const auto& m : messages) {
        if (m.id > *w) fresh.push_back(m);
    }
    // The mark only rises: if 9 was read elsewhere and only 5 is still unread, it stays at 9 and 5
    // is not announced again.
    if (!messages.empty() && max > *w) w = max;
    return fresh;
}

void show_unread_notification(const NotificationText& text) {
    if (!firm_collab_gate_passes()) return;
    std::function<std::expected<void, std::string>(std::string_view, std::string_view)> show;
    {
        // The callback is copied under the lock and called after it, so a slow notifier does not
        // block set_unread_notifier.
        std::lock_guard guard(notifier().mu);
        show = notifier().show;
    }
    auto shown = show ? show(text.title, text.body)
                      : std::expected<void, std::string>(std::unexpected(std::string("no notification service")));
    static std::atomic<bool> logged{false};
    // A failure is logged once per process. The flag is touched only after a failure, so
    // successful notifications do not use up that one line.
    if (!shown && !logged.exchange(true)) {
        base::append_diagnostic_log_line("[firm-collab] notification skipped: show failed: " + shown.error());
    }
}

FirmPollStatus idle_status() { return FirmPollStatus{}; }

}  // namespace

bool is_offline_error(std::string_view code) { return code == "firm_collab_network" || code == "firm_collab_timeout"; }

void reset_notification_watermark() {
    std::lock_guard guard(watermark().mu);
    watermark().value.reset();
}

void reset_poll_status() {
    reset_notification_watermark();
    store_poll_status(idle_status());
}

// Turns each run of whitespace into one space, drops it at both ends and cuts the text to 20
// scalars plus an ellipsis. The space is held back until a visible character follows, so "  a \n b
// " becomes "a b".
std::string notification_preview(std::string_view text) {
    const std::string cleaned = credentials::strip_terminal_controls(text);
    std::string joined;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < cleaned.size()) {
        const auto step = core::decode_utf8_at(cleaned, i);
        const std::size_t len = std::max<std::size_t>(step.length, 1);
        if (core::is_unicode_whitespace(step.scalar) || std::string_view(" \t\n\r\v\f").find(cleaned[i]) != std::string_view::npos) {
            pending_space = !joined.empty();
        } else {
            if (pending_space) joined += ' ';
            pending_space = false;
            joined += cleaned.substr(i, len);
        }
        i += len;
    }
    if (core::count_scalars(joined) > 20) return first_chars(joined, 20) + "…";
    return joined;
}

std::map<std::string, std::uint32_t> count_unread_by_case(const std::vector<FirmMessage>& messages,
                                                          const std::vector<CaseBinding>& bindings) {
    std::map<std::string, std::uint32_t> out;
    // A message of an unbound project adds to no case here, though it still counts in the total
    // unread number.
    for (const auto& m : messages) {
        for (const auto& b : bindings) {
            if (b.project_id == m.project_id) ++out[b.case_id];
        }
    }
    return out;
}

std::optional<NotificationText> unread_notification_text(const std::vector<FirmMessage>& fresh,
                                                         const std::vector<CaseBinding>& bindings) {
    if (fresh.empty()) return std::nullopt;
    const FirmMessage* m = &fresh.front();
    // Picks the highest id whatever the order of the list, so the headline names the newest
    // message.
    for (const auto& candidate : fresh) {
        if (candidate.id >= m->id) m = &candidate;
    }
    std::string who;
    if (m->sender) {
        who = notification_preview(m->sender->display);
        if (who.empty()) who = notification_preview(m->sender->login);
    }
    if (who.empty()) who = m->kind == "system" ? "系统消息" : "同事";
    std::string where;
    for (const auto& b : bindings) {
        if (b.project_id == m->project_id) {
            where = notification_preview(b.case_title);
            break;
        }
    }
    if (where.empty()) where = notification_preview(m->project_name);
    const std::string headline = who + " · " + where;
    if (fresh.size() == 1) {
        std::string body = m->kind == "user"          ? "团队协同有新留言"
                           : m->files.empty()          ? "你被加入了一个协同项目"
                                                       : "有文件上传撞车，两版都保留了";
        return NotificationText{headline, body};
    }
    return NotificationText{std::to_string(fresh.size()) + " 条新留言", "最新：" + headline};
}

void set_unread_notifier(std::function<std::expected<void, std::string>(std::string_view, std::string_view)> show) {
    std::lock_guard guard(notifier().mu);
    notifier().show = std::move(show);
}

PollOutcome poll_firm_collab_once() {
    // Without a home folder the stored status is answered unchanged and without an error, so the
    // loop keeps its normal wait.
    auto home = firm_collab_home();
    if (!home) return PollOutcome{poll_status_snapshot(), std::nullopt};
    if (!has_usable_login(*home)) {
        // Dropping the mark makes the first poll after a later login announce all its unread
        // messages, even if their ids are lower than the old mark.
        reset_notification_watermark();
        return PollOutcome{store_poll_status(idle_status()), std::nullopt};
    }
    // The lambda catches what QM_TRY returns early, so a context that fails to load takes the same
    // error path as a failed run.
    Result<Json> reply = [&]() -> Result<Json> {
        auto context = QM_TRY(load_firm_collab_context(true));
        return run_collab_checked(context, std::chrono::seconds(60), {}, {"inbox"}, context.home);
    }();
    if (!reply) {
        const CodedError& e = reply.error();
        base::append_diagnostic_log_line("[firm-collab] poll failed code=" + e.code + " " + first_chars(e.message, 120));
        // Starts from the stored status, so the last counts and the last success time stay visible
        // while only state and message change.
        FirmPollStatus status = poll_status_snapshot();
        if (is_offline_error(e.code)) {
            status.state = "offline";
            status.message = "连不上协同服务器，稍后自动重试";
        } else {
            status.state = "error";
            status.message = e.message;
        }
        return PollOutcome{store_poll_status(std::move(status)), e};
    }
    const auto messages = read_messages(*reply);
    std::optional<std::int64_t> newest;
    for (const auto& m : messages) newest = std::max(newest.value_or(m.id), m.id);
    std::vector<CaseBinding> bindings;
    if (auto listed = list_case_bindings(*home)) {
        bindings = std::move(*listed);
    } else {
        // A failed listing does not fail the cycle: the per-case counts stay empty and the
        // notification falls back to the project name.
        base::append_diagnostic_log_line("[firm-collab] poll bindings failed code=" + listed.error().code + " " +
                                         first_chars(listed.error().message, 120));
    }
    std::optional<NotificationText> text;
    {
        // Comparing and raising the mark under one lock keeps two polls at the same time from
        // announcing the same message twice.
        std::lock_guard guard(watermark().mu);
        text = unread_notification_text(take_new_messages(messages), bindings);
    }
    FirmPollStatus status;
    status.state = "ok";
    status.last_ok_at = core::format_rfc3339(firm_collab_clock().now(), core::Rfc3339Digits::Seconds, true);
    status.unread = static_cast<std::uint32_t>(messages.size());
    status.by_case = count_unread_by_case(messages, bindings);
    status.newest_id = newest;
    PollOutcome out{store_poll_status(std::move(status)), std::nullopt};
    if (text) show_unread_notification(*text);
    return out;
}

std::chrono::seconds next_poll_wait(const PollOutcome& outcome, std::uint32_t& offline_count) {
    using namespace std::chrono_literals;
    // The first offline cycle makes the count 1 and picks index 0, 2 minutes; the fourth and later
    // ones pick 15 minutes. Other errors reset the count like a success.
    if (outcome.error && is_offline_error(outcome.error->code)) {
        // Stops at the maximum, since wrapping to 0 would make the index below run out of the
        // table.
        if (offline_count < UINT32_MAX) ++offline_count;
        static constexpr std::chrono::seconds kBackoff[] = {2min, 4min, 8min, 15min};
        return kBackoff[std::min<std::uint32_t>(offline_count, 4) - 1];
    }
    offline_count = 0;
    return 120s;
}

void run_firm_collab_poller(const std::function<bool(std::chrono::seconds)>& sleep) {
    using namespace std::chrono_literals;
    if (!sleep(5s)) return;
    std::uint32_t offline = 0;
    while (true) {
        if (!firm_collab_gate_passes()) {
            reset_poll_status();
            if (!sleep(120s)) return;
            continue;
        }
        const PollOutcome outcome = poll_firm_collab_once();
        if (!sleep(next_poll_wait(outcome, offline))) return;
    }
}

void spawn_firm_collab_poller() {
    // The exchange lets only the first call start a thread. Its sleep always answers true, so the
    // loop runs until the process ends.
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    std::thread([] {
        run_firm_collab_poller([](std::chrono::seconds d) {
            std::this_thread::sleep_for(d);
            return true;
        });
    }).detach();
}

}  // namespace qm::firm_collab
