/*
 * Connects the feedback commands to the store and the service, and starts the background sync. A
 * handler reads its arguments, fetches what it needs from the managed state, makes one call into
 * the store, the service or the URL opener, and turns the outcome into JSON or a failure text.
 * Arguments are decoded before the managed state is looked at, so a malformed call is reported as
 * such even while the service isn't ready. The sync runs on a detached thread that shares only a
 * stop flag with the function handed back to the caller.
 */
#include "app/feedback/commands.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "app/diagnostics/commands.h"
#include "app/diagnostics/json_codecs.h"
#include "app/feedback/attachments_json.h"
#include "app/feedback/store.h"

namespace qm::feedback {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

namespace {

constexpr std::string_view kNotReady = "反馈服务尚未就绪";

// Borrowed pointers into the managed state. Both are non-null in a value returned by ready(), so
// handlers dereference them without further checks.
struct Ready {
    const FeedbackSetup* setup = nullptr;
    const db::V5Database* db = nullptr;
};

// Looks the state up on each call instead of at registration, so commands can be registered before
// the setup and database exist. One text covers either of them missing.
std::expected<Ready, std::string> ready(const CommandCall& call) {
    Ready r{call.managed_state().get<FeedbackSetup>(), call.managed_state().get<db::V5Database>()};
    if (r.setup == nullptr || r.db == nullptr) return std::unexpected(std::string(kNotReady));
    return r;
}

// Puts the decoder's error into the common form for invalid arguments. `command` must repeat the
// registered name, since it appears in the message.
std::expected<diagnostics::DiagnosticInfo, std::string> info_arg(const Json& v, std::string_view command) {
    auto info = diagnostics::decode_diagnostic_info(v);
    if (!info) return std::unexpected(commands::invalid_args_text("info", command, info.error().text()));
    return std::move(*info);
}

std::expected<std::vector<FeedbackScreenshotInput>, std::string> screenshots_arg(const std::optional<Json>& v,
                                                                                 std::string_view command) {
    // An absent argument means no screenshots; one that is present but malformed is an error and
    // isn't treated as absent.
    if (!v) return std::vector<FeedbackScreenshotInput>{};
    auto list = screenshot_inputs_from_json(*v);
    if (!list) return std::unexpected(commands::invalid_args_text("screenshots", command, list.error()));
    return list;
}

}  // namespace

// The handlers capture nothing and take everything from the call. QM_TRY leaves the handler with
// the error, so the lines after it work on a real value.
void register_feedback_commands(commands::CommandTable& table) {
    table.add_async("list_feedback_tickets", [](CommandCall& call) -> CommandAnswer {
        auto r = QM_TRY(ready(call));
        auto list = load_local_feedback_tickets(*r.db, r.setup->env.installation_id);
        if (!list) return CommandAnswer::failure(list.error());
        return tickets_to_json(*list);
    });
    table.add_async("dismiss_feedback_ticket", [](CommandCall& call) -> CommandAnswer {
        const auto id = QM_TRY(call.arg<std::string>("ticketId"));
        auto r = QM_TRY(ready(call));
        auto list = dismiss_local_feedback_ticket(*r.db, r.setup->env.installation_id, id, *r.setup->env.clock);
        if (!list) return CommandAnswer::failure(list.error());
        return tickets_to_json(*list);
    });
    table.add_async("count_unread_feedback_replies", [](CommandCall& call) -> CommandAnswer {
        auto r = QM_TRY(ready(call));
        auto n = count_local_unread_replies(*r.db, r.setup->env.installation_id);
        if (!n) return CommandAnswer::failure(n.error());
        return Json(*n);
    });
    table.add_async("mark_feedback_tickets_seen", [](CommandCall& call) -> CommandAnswer {
        const auto seen_json = QM_TRY(call.arg<Json>("seen"));
        // Checked before the loop, which would otherwise be run over a value that isn't a list.
        if (!seen_json.is_array()) return CommandAnswer::failure(
                commands::invalid_args_text("seen", "mark_feedback_tickets_seen", "invalid type: expected a sequence"));
        std::vector<FeedbackTicketSeen> seen;
        for (const auto& e : seen_json) {
            // The order matters: object first, then the presence of both keys, then their types,
            // because each test relies on the one before. Only the type of `seen_at` is checked
            // here, not its format.
            if (!e.is_object() || !e.contains("ticket_id") || !e.contains("seen_at") || !e["ticket_id"].is_string() ||
                !e["seen_at"].is_string())
                return CommandAnswer::failure(commands::invalid_args_text("seen", "mark_feedback_tickets_seen",
                                                                          "each entry needs text `ticket_id` and `seen_at`"));
            seen.push_back({e["ticket_id"].get<std::string>(), e["seen_at"].get<std::string>()});
        }
        // Reached only after the whole list has been read, so a bad second entry fails the command
        // before the first one is marked.
        auto r = QM_TRY(ready(call));
        auto n = mark_local_feedback_tickets_seen(*r.db, r.setup->env.installation_id, seen);
        if (!n) return CommandAnswer::failure(n.error());
        return Json(*n);
    });
    table.add_async("refresh_feedback_tickets", [](CommandCall& call) -> CommandAnswer {
        auto r = QM_TRY(ready(call));
        // Gets the whole environment, unlike the commands above, which pass the store just the
        // installation id and, for dismissal, the clock.
        auto list = sync_feedback_tickets(r.setup->env, *r.db);
        if (!list) return CommandAnswer::failure(list.error());
        return tickets_to_json(*list);
    });
    table.add_async("upload_feedback_report", [](CommandCall& call) -> CommandAnswer {
        const auto info_json = QM_TRY(call.arg<Json>("info"));
        const auto description = QM_TRY(call.arg<std::string>("description"));
        const auto shots_json = QM_TRY(call.opt_arg<Json>("screenshots"));
        auto info = QM_TRY(info_arg(info_json, "upload_feedback_report"));
        auto shots = QM_TRY(screenshots_arg(shots_json, "upload_feedback_report"));
        auto r = QM_TRY(ready(call));
        auto t = upload_feedback_report(r.setup->env, *r.db, info, description, shots);
        if (!t) return CommandAnswer::failure(t.error());
        return ticket_to_json(*t);
    });
    table.add_async("append_feedback_message", [](CommandCall& call) -> CommandAnswer {
        const auto ticket = QM_TRY(call.arg<std::string>("ticketId"));
        const auto body = QM_TRY(call.arg<std::string>("body"));
        const auto info_json = QM_TRY(call.opt_arg<Json>("info"));
        const auto shots_json = QM_TRY(call.opt_arg<Json>("screenshots"));
        std::optional<diagnostics::DiagnosticInfo> info;
        // A message may come without diagnostics, and `info` then stays empty. If they are given,
        // they must decode, or the message isn't sent.
        if (info_json) info = QM_TRY(info_arg(*info_json, "append_feedback_message"));
        auto shots = QM_TRY(screenshots_arg(shots_json, "append_feedback_message"));
        auto r = QM_TRY(ready(call));
        auto m = append_feedback_message(r.setup->env, *r.db, ticket, body, info, shots);
        if (!m) return CommandAnswer::failure(m.error());
        return message_to_json(*m);
    });
    table.add_async("report_startup_failure_feedback", [](CommandCall& call) -> CommandAnswer {
        const auto stack = QM_TRY(call.arg<std::string>("stack"));
        const auto description = QM_TRY(call.opt_arg<std::string>("description"));
        auto r = QM_TRY(ready(call));
        const auto* paths = call.managed_state().get<base::V5Paths>();
        diagnostics::DiagnosticCollectionOptions options;
        options.database = r.db;
        // The self-test is optional: without it in the managed state the collection runs with the
        // default of that option.
        if (const auto* self_test = call.managed_state().get<diagnostics::FeedbackServerSelfTest>())
            options.self_test = self_test->probe;
        // Handed to report_startup_failure, which supplies the console entries. The options are
        // captured by value and `paths` as a borrowed pointer.
        auto collect = [paths, options](const std::vector<diagnostics::ConsoleError>& console) {
            Json entries = Json::array();
            for (const auto& e : console)
                entries.push_back(Json{{"level", e.level}, {"message", e.message}, {"at", nullptr}});
            // The collection answers JSON, so it passes through the same decoder as `info` from
            // the front end.
            auto decoded = diagnostics::decode_diagnostic_info(diagnostics::collect_diagnostic_info(paths, entries, nullptr, options));
            // The collection answers every required member; a bundle that
            // still cannot be read goes with its console entries alone.
            if (decoded) return std::move(*decoded);
            diagnostics::DiagnosticInfo bare;
            bare.console_errors = console;
            return bare;
        };
        auto t = report_startup_failure(r.setup->env, *r.db, stack, description, collect);
        if (!t) return CommandAnswer::failure(t.error());
        return ticket_to_json(*t);
    });
    // Doesn't call ready(): mail needs neither the setup nor the database, so it still works when
    // the service isn't available.
    table.add_async("send_feedback_email", [](CommandCall& call) -> CommandAnswer {
        const auto md_path = QM_TRY(call.arg<std::string>("mdPath"));
        const auto to = QM_TRY(call.arg<std::string>("to"));
        const auto subject = QM_TRY(call.arg<std::string>("subject"));
        const auto* opener = call.managed_state().get<FeedbackUrlOpener>();
        // Covers both a missing opener and one whose function is empty; calling an empty
        // std::function would throw.
        if (opener == nullptr || !opener->open) return CommandAnswer::failure("打开默认邮件客户端失败: 桌面打开方式不可用");
        if (auto opened = opener->open(build_feedback_mailto_uri(to, subject)); !opened)
            return CommandAnswer::failure("打开默认邮件客户端失败: " + opened.error());
        // The path is only repeated in the message, so that the user can attach the file by hand;
        // whether it exists isn't checked.
        return Json::array({"mailto", "已打开默认邮件客户端。当前系统不支持自动添加附件,请手动把这个 MD 添加到邮件:" + md_path});
    });
}

// Answers an empty function when the sync is disabled, so the caller must test the result before
// calling it.
std::function<void()> start_feedback_sync(const FeedbackEnv& env, const db::V5Database& db,
                                          std::function<void(std::uint32_t)> emit) {
    if (!feedback_sync_enabled(env)) return {};
    struct Stop {
        std::mutex mu;
        std::condition_variable cv;
        bool stop = false;
    };
    // Shared ownership, because the thread and the stopper can end in either order and each still
    // needs the mutex and the flag.
    auto stop = std::make_shared<Stop>();
    // The environment and database are captured by copy, as the caller's references may end before
    // the detached thread does. Nobody joins it: the stopper returns at once, even if a sync is
    // still running.
    std::thread([env, db, emit = std::move(emit), stop] {
        run_feedback_background_sync(env, db, emit, [&stop](core::SteadyTime deadline) {
            std::unique_lock lock(stop->mu);
            // Answers true when the deadline passed and false when stopped. The predicate ignores
            // spurious wake-ups and also sees a stop requested before the wait began.
            stop->cv.wait_until(lock, deadline, [&] { return stop->stop; });
            return !stop->stop;
        });
    }).detach();
    return [stop] {
        {
            // The flag is set under the lock; otherwise the thread could test it, miss the
            // notification and sleep on until its deadline. The lock is released before notifying
            // so the woken thread can take it at once.
            std::lock_guard lock(stop->mu);
            stop->stop = true;
        }
        stop->cv.notify_all();
    };
}

}  // namespace qm::feedback
