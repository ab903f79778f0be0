#include "foundation/desktop/opener.h"

#include <gio/gio.h>

#include <cctype>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/core/process.h"

namespace qm::desktop {

namespace {

std::unexpected<OpenerError> fail(OpenerErrorKind kind, std::string text) {
    return std::unexpected(OpenerError{kind, std::move(text)});
}

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "未知错误";
    if (error) g_error_free(error);
    return text;
}

// The desktop's default handler through GIO, else xdg-open; a failure
// names both reasons.
std::expected<void, std::string> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    const std::string gio = take_error(error);
    auto opened = open_with_xdg_open(uri);
    if (!opened) return std::unexpected(gio + "；" + opened.error());
    return {};
}

std::expected<void, OpenerError> launch_uri(const std::string& uri, std::string_view what) {
    if (auto launched = launch_default(uri); !launched)
        return fail(OpenerErrorKind::Launch, std::string(what) + "：" + launched.error());
    return {};
}

std::expected<std::string, OpenerError> file_uri(const std::filesystem::path& path) {
    if (path.empty() || !path.is_absolute())
        return fail(OpenerErrorKind::NotAbsolute, std::string("路径必须是绝对路径：") + path.string());
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return fail(OpenerErrorKind::NotFound, std::string("路径不存在：") + path.string());
    GFile* file = g_file_new_for_path(path.c_str());
    char* raw = g_file_get_uri(file);
    std::string uri = raw ? raw : "";
    g_free(raw);
    g_object_unref(file);
    if (uri.empty()) return fail(OpenerErrorKind::UnresolvablePath, std::string("无法解析路径：") + path.string());
    return uri;
}

}  // namespace

std::expected<void, std::string> open_with_xdg_open(const std::string& uri) {
    // Looked up on PATH and given the URI as its one argument: no shell.
    core::ProcessSpec spec;
    spec.program = "xdg-open";
    spec.args = {uri};
    auto child = core::ChildProcess::spawn(spec);
    if (!child) return std::unexpected(std::string("没有可用的 xdg-open"));
    child->close_stdin();
    // xdg-open hands the item over and ends; one still running after a few
    // seconds is waiting on the application it started, which counts as
    // started. It is reaped whenever it ends.
    auto ended = child->wait(core::CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(3));
    if (!ended) {
        if (ended.error().kind != core::ProcessError::Kind::TimedOut)
            return std::unexpected("xdg-open 未能运行：" + ended.error().text());
        std::thread([running = std::move(*child)]() mutable { (void)running.wait(core::CancelToken::never()); }).detach();
        return {};
    }
    if (ended->success()) return {};
    if (ended->code) return std::unexpected("xdg-open 未能打开（退出码 " + std::to_string(*ended->code) + "）");
    return std::unexpected("xdg-open 未能打开（被信号 " + std::to_string(ended->signal.value_or(0)) + " 终止）");
}

bool is_openable_url(std::string_view url) {
    // Only web and mail links: any other scheme would start whatever handler
    // the desktop has registered for it.
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (scheme == "mailto") return url.size() > colon + 1;
    if (scheme != "http" && scheme != "https") return false;
    const auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() <= 2) return false;
    for (unsigned char c : url) {
        if (c < 0x21 || c == 0x7f) return false;  // no blanks or control characters
    }
    return true;
}

std::expected<void, OpenerError> open_path(const std::filesystem::path& path) {
    auto uri = file_uri(path);
    if (!uri) return std::unexpected(uri.error());
    return launch_uri(*uri, "打开失败");
}

std::expected<void, std::string> open_url(std::string_view url) {
    if (!is_openable_url(url)) return std::unexpected(std::string("不支持打开这个链接：") + std::string(url));
    if (auto launched = launch_uri(std::string(url), "打开链接失败"); !launched) return std::unexpected(launched.error().text);
    return {};
}

std::expected<void, std::string> open_mail_link(std::string_view uri) {
    std::string scheme;
    for (char c : uri.substr(0, uri.find(':'))) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (scheme != "mailto" || !is_openable_url(uri)) return std::unexpected(std::string("不是邮件链接：") + std::string(uri));
    return launch_default(std::string(uri));
}

namespace {

// Asks the file manager's own interface to show the item (ShowItems selects
// it in its folder, ShowFolders opens a folder); false when none answers.
bool call_file_manager(const char* method, const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bool answered = false;
    if (bus) {
        const char* uris[] = {uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            method, g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
            &error);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            answered = true;
        }
    }
    if (error) g_error_free(error);
    return answered;
}

}  // namespace

std::expected<void, OpenerError> reveal_path(const std::filesystem::path& path) {
    auto uri = file_uri(path);
    if (!uri) return std::unexpected(uri.error());
    // Without a file manager that answers, the folder that holds the item
    // is opened instead.
    if (call_file_manager("ShowItems", *uri)) return {};
    std::error_code ec;
    const auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
    return open_path(folder);
}

std::expected<void, OpenerError> show_folder(const std::filesystem::path& folder) {
    auto uri = file_uri(folder);
    if (!uri) return std::unexpected(uri.error());
    if (call_file_manager("ShowFolders", *uri)) return {};
    return open_path(folder);
}

}  // namespace qm::desktop
