#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/dialogs.h"
#include "desktop/main_loop.h"
#include "desktop/opener.h"
#include "desktop/single_instance.h"
#include "fs_test_support.h"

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
    for (const char* link : {"https://example.com/", "mailto:", "file:///etc/passwd"}) {
        auto not_mail = open_mail_link(link);
        ASSERT_FALSE(not_mail) << link;
        EXPECT_EQ(not_mail.error(), std::string("不是邮件链接：") + link);
    }

    auto relative = open_path("relative/file.txt");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "路径必须是绝对路径：relative/file.txt");

    const auto missing = std::filesystem::temp_directory_path() / "quillmark-no-such-file-4f1c";
    auto gone = reveal_path(missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "路径不存在：" + missing.string());
}

TEST(DesktopDialogs, WithoutADisplayTheBoxGoesToStandardError) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::testing::internal::CaptureStderr();
    const auto answer = show_message_box(MessageLevel::Error, "卷宗台 · 启动失败", "卷宗台没能启动,已经退出。",
                                         MessageButtons::OkCancel);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, MessageAnswer::Cancel);
    EXPECT_EQ(err, "卷宗台 · 启动失败\n\n卷宗台没能启动,已经退出。\n");
    EXPECT_FALSE(gtk_available());
    // Nothing can run on a GTK thread that does not exist.
    bool ran = false;
    EXPECT_FALSE(run_on_gtk_thread([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(DesktopSingleInstance, OneHolderPerLockFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("qm-instance-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto lock = dir / "instance.lock";
    // Another process holds the lock first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const bool ok = lock_instance(lock) == InstanceLock::Acquired;
        char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, '1');
    auto second = lock_instance(lock);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, InstanceLock::HeldByAnother);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    // Its end frees the lock.
    auto after = lock_instance(lock);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, InstanceLock::Acquired);

    auto missing = lock_instance(dir / "no-such-folder" / "instance.lock");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
    std::filesystem::remove_all(dir);
}

// Every way the lock file can fail to be taken is an error with its reason,
// never "acquired": the caller refuses to start on it.
TEST(DesktopSingleInstance, ALockThatCannotBeTakenIsAnErrorWithItsReason) {
    const qm::testing::TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directory(root / "folder.lock");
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
    EXPECT_NE(nolck.error().find("(os error 37)"), std::string::npos) << nolck.error();

    // A lock file the user may not open (permissions hold only below root).
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to run a child as nobody";
    const auto owned = root / "root-only.lock";
    ASSERT_TRUE(lock_instance(owned));  // created 0600, root's
    ::chmod(root.c_str(), 0755);
    const std::string denied = qm::testing::run_as_nobody([&] {
        auto lock = lock_instance(owned);
        return lock ? std::string("acquired") : lock.error();
    });
    EXPECT_NE(denied.find("(os error 13)"), std::string::npos) << denied;
}

}  // namespace
}  // namespace qm::desktop
