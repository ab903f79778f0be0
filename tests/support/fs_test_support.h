// Test helpers for file-system tests: file modes and owners, environment
// variables set for one test, and permission checks. Tests run as root in
// CI, where permissions are not enforced, so refusals are checked in a child
// process that has dropped to an unprivileged user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm::testing {

inline constexpr uid_t kNobody = 65534;

inline bool running_as_root() { return ::geteuid() == 0; }

// A fresh folder under the test executable's private home, removed afterwards.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const char* home = std::getenv("QM_TEST_HOME");
        const std::filesystem::path base = home ? home : std::filesystem::temp_directory_path();
        path_ = base / ("t-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `p`, creating its folders.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::uint32_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

inline uid_t owner_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

// Sets (or with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs `body` in a forked child as uid and gid 65534 and returns the text it
// returned, or a text starting "<child" when the child could not report.
// The body must not touch the process-wide log (its writer thread does not
// exist in the child).
inline std::string run_as_nobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "<child: pipe failed>";
    const pid_t pid = ::fork();
    if (pid < 0) return "<child: fork failed>";
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            out = "<child: cannot drop privileges>";
        } else {
            out = body();
        }
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "<child crashed>";
    return out;
}

// Stops the calling thread from bypassing file permissions as root, so that
// a folder without read permission is one to the code it runs next. The
// thread keeps its uid (it still owns what it made) and never gets the
// override back. False when the capabilities cannot be dropped.
inline bool drop_permission_override() {
    if (::geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A fresh folder outside the private test home (which is 0700 root), open
// for everyone to traverse; removed on destruction.
class SharedTempDir {
public:
    SharedTempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-shared-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
            ::chmod(path_.c_str(), 0755);
        }
    }
    ~SharedTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Keeps a test that reads a folder holding FIFOs from hanging: when the code
// under test has not finished within `patience`, it records the hang and
// then keeps opening and closing the write end of each FIFO, which wakes a
// reader stuck in open() or read() with an end of file. The test asserts
// `hung()` is false after `finish()`.
class FifoHangGuard {
public:
    explicit FifoHangGuard(std::vector<std::filesystem::path> fifos,
                           std::chrono::seconds patience = std::chrono::seconds(30))
        : fifos_(std::move(fifos)), patience_(patience), thread_([this] { run(); }) {}
    ~FifoHangGuard() { finish(); }
    FifoHangGuard(const FifoHangGuard&) = delete;
    FifoHangGuard& operator=(const FifoHangGuard&) = delete;

    void finish() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool hung() const { return hung_.load(); }

private:
    void run() {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, patience_, [this] { return done_; })) return;
        hung_ = true;
        while (!done_) {
            for (const auto& f : fifos_) {
                const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
        }
    }

    std::vector<std::filesystem::path> fifos_;
    std::chrono::seconds patience_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> hung_{false};
    std::thread thread_;
};

}  // namespace qm::testing
