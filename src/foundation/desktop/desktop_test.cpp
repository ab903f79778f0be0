/*
 * Tests opening links and files, message boxes, log filtering and the single-instance lock without
 * needing a real desktop. Counterparts are built on the spot: a private D-Bus daemon with a file
 * manager answering on its own thread, shell scripts named xdg-open at the front of PATH, and a
 * forked child that holds a lock. Several tests change process-wide state such as PATH and the
 * session bus address, so they must not run concurrently within one process. The display variables
 * stay unset once the dialog test has run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "foundation/desktop/dialogs.h"
#include "foundation/desktop/main_loop.h"
#include "foundation/desktop/opener.h"
#include "foundation/desktop/single_instance.h"
#include "fs_test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::desktop {
namespace {

TEST(DesktopOpener, HandsOnlyWebAndMailLinksToTheDesktop) {
    struct Case {
        const char* url;
        bool openable;
    };
    // The scheme is matched regardless of case, and a permitted scheme is not enough: something
    // must follow it, and a space or line break rules the link out.
    const Case cases[] = {
        {"https://example.com/a?b=c", true},
        {"HTTP://example.com", true},
        {"mailto:someone@example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"smb://server/share", false},
        {"https:", false},
        {"https://", false},
        {"https://exa mple.com", false},
        {"https://example.com/\n", false},
        {"mailto:", false},
        {"", false},
        {":nothing", false},
        {"/tmp/file.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
}

TEST(DesktopOpener, RefusesBeforeTheDesktopIsAsked) {
    auto bad_url = open_url("file:///etc/passwd");
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error(), "不支持打开这个链接：file:///etc/passwd");
    // The bare mailto: has the right scheme but no address, so it gets the same answer as a web
    // link.
    for (const char* link : {"https://example.com/", "mailto:", "file:///etc/passwd"}) {
        auto not_mail = open_mail_link(link);
        ASSERT_FALSE(not_mail) << link;
        EXPECT_EQ(not_mail.error(), std::string("不是邮件链接：") + link);
    }

    const auto missing = std::filesystem::temp_directory_path() / "quillmark-no-such-file-4f1c";
    struct Case {
        std::expected<void, OpenerError> answer;
        OpenerErrorKind kind;
        int index;
        std::string text;
    };
    // The calls run while this array is built; the loop below only inspects the stored answers. An
    // empty path counts as not absolute rather than not found.
    const Case paths[] = {
        {open_path("relative/file.txt"), OpenerErrorKind::NotAbsolute, 1, "路径必须是绝对路径：relative/file.txt"},
        {open_path(""), OpenerErrorKind::NotAbsolute, 1, "路径必须是绝对路径："},
        {reveal_path(missing), OpenerErrorKind::NotFound, 2, "路径不存在：" + missing.string()},
        {show_folder(missing), OpenerErrorKind::NotFound, 2, "路径不存在：" + missing.string()},
    };
    for (const auto& c : paths) {
        ASSERT_FALSE(c.answer) << c.text;
        EXPECT_EQ(c.answer.error().kind, c.kind) << c.text;
        EXPECT_EQ(opener_error_index(c.answer.error().kind), c.index) << c.text;
        EXPECT_EQ(c.answer.error().text, c.text);
    }
}

// A session bus of this test program's own, started once and stopped when
// the program exits, so nothing reaches the user's desktop; null without
// dbus-daemon.
const char* private_session_bus() {
    // The static initialiser runs once, at the first call. A failure is remembered as an empty
    // string, so later callers skip without trying to start the daemon again.
    static const std::string address = [] {
        // Static, so the folder outlives this lambda. It is built before the exit handler is
        // registered, and exit work runs in reverse order, so the daemon is told to stop before
        // its folder is removed.
        static qm::testing::TempDir dir;
        const auto config = dir.path() / "bus.conf";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the daemon reads it.
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=/tmp</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
        // With --fork the command returns once the daemon is up, having printed the address and
        // the process id on standard output.
        const std::string command = "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + config.string() + " 2>/dev/null";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) return std::string();
        char line[512] = {};
        std::string found, pid;
        // The two reads rely on the address coming on the first line and the process id on the
        // second.
        if (std::fgets(line, sizeof line, out)) found = line;
        if (std::fgets(line, sizeof line, out)) pid = line;
        ::pclose(out);
        while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
        // Without dbus-daemon the shell prints nothing on standard output, which ends up here.
        if (found.empty() || pid.empty()) return std::string();
        // Static because atexit takes a plain function, so the handler below cannot capture the
        // process id.
        static pid_t daemon = static_cast<pid_t>(std::stol(pid));
        std::atexit([] {
            // The program's own connection must not end the program when the
            // bus goes away.
            if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
                g_dbus_connection_set_exit_on_close(bus, FALSE);
                g_object_unref(bus);
            }
            ::kill(daemon, SIGTERM);
        });
        ::setenv("DBUS_SESSION_BUS_ADDRESS", found.c_str(), 1);
        // The address is in the environment by now. GIO reads it when it first opens the shared
        // session connection, so call this before anything else in the process does that.
        return found;
    }();
    // The pointer stays valid because it points into the static string.
    return address.empty() ? nullptr : address.c_str();
}

// Stands in for the desktop's file manager on the private bus and records
// what it was asked to show.
class FileManagerStandIn {
public:
    // Sets everything up on the calling thread and starts the loop thread last, so owned_ and the
    // pointers are final before a second thread exists. GDBus delivers method calls to the context
    // that is the thread default at registration, which is why context_ is pushed before the
    // object is registered.
    explicit FileManagerStandIn(const char* address) : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // A connection of its own, separate from the shared one the code under test may use, so
        // requests really travel over the bus.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_) {
            static const char* xml =
                "<node><interface name='org.freedesktop.FileManager1'>"
                "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
                "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
                "</interface></node>";
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable vtable{&FileManagerStandIn::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so whoever sees the name on
            // the bus also finds the object behind it.
            registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            // The registration holds its own reference to the interface description.
            g_dbus_node_info_unref(node);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 code = 0;
                g_variant_get(reply, "(u)", &code);
                // Code 1 means this connection now owns the name; with any other answer ready()
                // stays false and the test stops.
                owned_ = code == 1;
                g_variant_unref(reply);
            }
        }
        if (error) g_error_free(error);
        // Pushing also acquired the context for this thread, so it has to be released before the
        // new thread can take it over.
        g_main_context_pop_thread_default(context_);
        // The thread captures this, so the object must stay at its address until the destructor
        // has joined the thread.
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    // Ends the loop by way of its own context, then joins before releasing anything, because
    // on_call uses this object and its connection on that thread.
    ~FileManagerStandIn() {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
        thread_.join();
        if (connection_) {
            if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ready() const { return owned_; }
    // Returns a copy taken under the lock, as on_call may append from the loop thread at the same
    // time.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Runs on the loop thread; self is the pointer handed over at registration.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* me = static_cast<FileManagerStandIn*>(self);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // as yields an iterator that must be freed, while &s borrows a pointer into parameters
        // that must not be.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        {
            // The entries are stored before the reply goes out, so a caller that waits for the
            // reply can read calls() straight away.
            std::lock_guard lock(me->mutex_);
            while (g_variant_iter_next(uris, "&s", &uri)) me->calls_.push_back(std::string(method) + " " + uri);
        }
        g_variant_iter_free(uris);
        // A null value is an empty reply, which fits both methods since neither declares an
        // output. The call also takes over the invocation, so it is not released here.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
    // Guards calls_, the one field both threads touch while the loop runs.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::thread thread_;
};

// Gives the percent-encoded form GIO produces for a path. GIO allocates the text, so it is copied
// into a string and freed here.
std::string file_uri_of(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* raw = g_file_get_uri(file);
    std::string uri = raw;
    g_free(raw);
    g_object_unref(file);
    return uri;
}

TEST(DesktopOpener, ShowsItemsThroughTheFileManagerOnTheSessionBus) {
    const char* address = private_session_bus();
    if (!address) GTEST_SKIP() << "dbus-daemon is not installed";
    FileManagerStandIn file_manager(address);
    ASSERT_TRUE(file_manager.ready());
    qm::testing::TempDir dir;
    const auto file = dir.path() / "成果 一.pdf";
    std::ofstream(file) << "x";
    const auto folder = dir.path() / "甲";
    std::filesystem::create_directories(folder);

    const auto shown = reveal_path(file);
    ASSERT_TRUE(shown) << shown.error().text;
    const auto opened = show_folder(folder);
    ASSERT_TRUE(opened) << opened.error().text;
    // A file is shown with ShowItems and a folder with ShowFolders, recorded in the order of the
    // calls.
    EXPECT_EQ(file_manager.calls(),
              (std::vector<std::string>{"ShowItems " + file_uri_of(file), "ShowFolders " + file_uri_of(folder)}));
}

// xdg-open stand-ins on PATH: one that writes its arguments down and ends
// well, one that fails with 3, one still running when the wait is over. The URI reaches it as one argument, spaces,
// a quote and a semicolon untouched (no shell in between).
TEST(DesktopOpener, TheDesktopsOpenerIsXdgOpenFromPath) {
    qm::testing::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto record = dir.path() / "args.txt";
    auto write_opener = [&](const std::string& body) {
        const auto script = bin / "xdg-open";
        std::filesystem::remove(script);
        // The stream closes here, so the script is fully written before it is made executable and
        // run.
        std::ofstream(script) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    };
    const char* old = std::getenv("PATH");
    // Copied at once, because setenv may invalidate the pointer from getenv. The old entries also
    // stay behind bin on PATH, since the scripts need sh and sleep.
    const std::string saved = old ? old : "";
    ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    // Passed through a shell unquoted, the quote and semicolon would break the command apart; here
    // they must arrive as plain characters.
    const std::string uri = "file:///tmp/%E6%88%90%E6%9E%9C%20%E4%B8%80/a';touch%20x";

    // Writes the argument count and then the first argument, one per line, in the order they are
    // read back below.
    write_opener("printf '%s\\n' \"$#\" \"$1\" > '" + record.string() + "'\nexit 0\n");
    const auto opened = open_with_xdg_open(uri);
    EXPECT_TRUE(opened) << opened.error();
    std::ifstream in(record);
    std::string count, arg;
    std::getline(in, count);
    std::getline(in, arg);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, uri);

    write_opener("exit 3\n");
    const auto refused = open_with_xdg_open(uri);
    ASSERT_FALSE(refused);
    // The script's exit status has to appear in the message.
    EXPECT_EQ(refused.error(), "xdg-open 未能打开（退出码 3）");

    // One still waiting on what it started has started it.
    const auto stop = dir.path() / "stop";
    // Loops until the stop file appears, so it is sure to outlast the wait; that still counts as
    // opened.
    write_opener("while [ ! -e '" + stop.string() + "' ]; do sleep 0.1; done\nexit 0\n");
    const auto waiting = open_with_xdg_open(uri);
    EXPECT_TRUE(waiting) << waiting.error();
    // Creating the file lets the waiting script finish instead of staying behind after the test.
    std::ofstream(stop) << "";

    ::setenv("PATH", dir.path().c_str(), 1);  // none there
    // PATH now names the folder above bin, which holds no xdg-open itself.
    const auto missing = open_with_xdg_open(uri);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "没有可用的 xdg-open");
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(DesktopLog, TheSettingsStoreWarnsOnceOtherLinesStay) {
    quiet_repeated_desktop_warnings();
    ::testing::internal::CaptureStderr();
    // Three identical warnings, as if three dialogs had each failed to save their settings.
    for (int dialog = 0; dialog < 3; ++dialog) {
        g_log("dconf", G_LOG_LEVEL_WARNING, "failed to commit changes to dconf: Cannot autolaunch D-Bus without X11 $DISPLAY");
    }
    g_log("quillmark-test", G_LOG_LEVEL_WARNING, "own line one");
    // A different message from the same log domain, which must be dropped as well; the lines from
    // the other domain around it must survive.
    g_log("dconf", G_LOG_LEVEL_WARNING, "Failed to execute child process \"dbus-launch\"");
    g_log("quillmark-test", G_LOG_LEVEL_WARNING, "own line two");
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::size_t warnings = 0;
    // Searching on from one character past each hit counts every occurrence.
    for (std::size_t at = log.find("failed to commit"); at != std::string::npos; at = log.find("failed to commit", at + 1))
        ++warnings;
    // At most the process's first such warning, with the note that it is
    // said once (an earlier run in this process may have said it already).
    EXPECT_LE(warnings, 1u) << log;
    // The note and the warning must come together: either both are in the log or neither is.
    EXPECT_EQ(warnings == 1, log.find("同类警告只记这一次") != std::string::npos) << log;
    EXPECT_EQ(log.find("dbus-launch"), std::string::npos) << log;
    EXPECT_NE(log.find("own line one"), std::string::npos) << log;
    EXPECT_NE(log.find("own line two"), std::string::npos) << log;
}

TEST(DesktopDialogs, WithoutADisplayTheBoxGoesToStandardError) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::testing::internal::CaptureStderr();
    const auto answer = show_message_box(MessageLevel::Error, "卷宗台 · 启动失败", "卷宗台没能启动,已经退出。",
                                         MessageButtons::OkCancel);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Nobody could press a button, so the question is answered with Cancel, the choice that agrees
    // to nothing.
    EXPECT_EQ(answer, MessageAnswer::Cancel);
    // The title, a blank line, the text and a final line break.
    EXPECT_EQ(err, "卷宗台 · 启动失败\n\n卷宗台没能启动,已经退出。\n");
    EXPECT_FALSE(gtk_available());
    // Nothing can run on a GTK thread that does not exist.
    bool ran = false;
    // Refusal is reported by the return value, and the callback must not be run on the calling
    // thread as a substitute.
    EXPECT_FALSE(run_on_gtk_thread([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(DesktopSingleInstance, OneHolderPerLockFile) {
    // The process id keeps test programs running at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-instance-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto lock = dir / "instance.lock";
    // Another process holds the lock first.
    int ready[2];
    // The pipe sets the order: the parent tries for the lock only after the child has reported its
    // own attempt.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // An error result compares unequal to Acquired, so it is reported as 0 just like a lock
        // held elsewhere.
        const bool ok = lock_instance(lock) == InstanceLock::Acquired;
        char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has reported. The parent has closed its own write end, so a child
    // that dies early gives end of file and a failed assertion instead of a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, '1');
    auto second = lock_instance(lock);
    // A lock held by another process is an ordinary value; errors are kept for locks that cannot
    // be tried at all.
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, InstanceLock::HeldByAnother);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    // Its end frees the lock.
    auto after = lock_instance(lock);
    // The child has been waited for by now, so the kernel has already released what it held.
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, InstanceLock::Acquired);

    auto missing = lock_instance(dir / "no-such-folder" / "instance.lock");
    ASSERT_FALSE(missing);
    // Error 2 is ENOENT: the lock file may be created, but its folder is not.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
    std::filesystem::remove_all(dir);
}

// Every way the lock file can fail to be taken is an error with its reason,
// never "acquired": the caller refuses to start on it.
TEST(DesktopSingleInstance, ALockThatCannotBeTakenIsAnErrorWithItsReason) {
    const qm::testing::TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directory(root / "folder.lock");
    // The link's target does not exist, so an open that followed it and created files would make
    // nowhere appear; that is checked after the loop.
    std::filesystem::create_symlink(root / "nowhere", root / "dangling.lock");
    ASSERT_EQ(::mkfifo((root / "fifo.lock").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"folder.lock", "(os error 21)"},    // EISDIR
        {"dangling.lock", "(os error 40)"},  // ELOOP: the link is not followed
        {"fifo.lock", "不是普通文件"},
    };
    // Each message must name both the cause and the full path of the lock file.
    for (const Case& c : cases) {
        auto lock = lock_instance(root / c.name);
        ASSERT_FALSE(lock) << c.name;
        EXPECT_NE(lock.error().find(c.reason), std::string::npos) << c.name << ": " << lock.error();
        EXPECT_NE(lock.error().find((root / c.name).string()), std::string::npos) << lock.error();
    }
    EXPECT_FALSE(std::filesystem::exists(root / "nowhere")) << "nothing created through the link";

    // A filesystem without working locks.
    const auto no_locks = [](int, int) -> int {
        errno = ENOLCK;
        return -1;
    };
    auto nolck = lock_instance(root / "nolck.lock", no_locks);
    ASSERT_FALSE(nolck);
    // 37 is ENOLCK on Linux, the value set by the replacement above.
    EXPECT_NE(nolck.error().find("(os error 37)"), std::string::npos) << nolck.error();

    // A lock file the user may not open (permissions hold only below root).
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to run a child as nobody";
    const auto owned = root / "root-only.lock";
    ASSERT_TRUE(lock_instance(owned));  // created 0600, root's
    ::chmod(root.c_str(), 0755);
    // The folder has just been opened to others, so nobody can reach the file and the refusal
    // comes from the file's own mode, not from the folder.
    const std::string denied = qm::testing::run_as_nobody([&] {
        auto lock = lock_instance(owned);
        // A lock wrongly taken would return this word, which the check for error 13, permission
        // denied, then rejects and prints.
        return lock ? std::string("acquired") : lock.error();
    });
    EXPECT_NE(denied.find("(os error 13)"), std::string::npos) << denied;
}

}  // namespace
}  // namespace qm::desktop
