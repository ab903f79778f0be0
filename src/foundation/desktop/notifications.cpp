/*
 * Starts libnotify on first use, shows one notification under a lock and turns a failure into a
 * text the caller can show.
 */
#include "foundation/desktop/notifications.h"

#include <libnotify/notify.h>

#include <mutex>

namespace qm::desktop {

std::expected<void, std::string> show_notification(std::string_view title, std::string_view body) {
    // libnotify keeps process-wide state; one caller at a time.
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (!notify_is_initted() && !notify_init("卷宗台")) return std::unexpected(std::string("通知服务不可用"));
    // libnotify takes C strings and a string_view need not end in a zero byte, so both texts are
    // copied first.
    const std::string t(title), b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
        std::string text = std::string("通知服务不可用：") + (error && error->message ? error->message : "未知错误");
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return {};
}

}  // namespace qm::desktop
