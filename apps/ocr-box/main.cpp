// quillmark-ocr-box: the office's own recognition box, on Tesseract.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vips/vips.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "box_config.h"
#include "box_server.h"
#include "recognizer.h"

namespace {

void log_line(std::string_view line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// Returns when the process `parent` has ended (at once when it already
// has: the box was then handed to another parent).
void wait_for_parent_end(pid_t parent) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (fd >= 0) {
        if (::getppid() == parent) {
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
        }
        ::close(fd);
        return;
    }
    // Kernels without process handles: the parent changes when it ends.
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// How long the box may take to stop (the pages being recognised finish
// first) before it ends without them.
constexpr auto kStopDeadline = std::chrono::seconds(10);

}  // namespace

int main(int argc, char** argv) {
    using namespace qm::ocr_box;
    // OpenMP reads its limits when the library loads, before main: the box
    // starts itself again with one OpenMP thread per Tesseract instance.
    if (const char* limit = std::getenv("OMP_THREAD_LIMIT"); !limit || std::string_view(limit) != "1") {
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        ::execv("/proc/self/exe", argv);
        log_line("quillmark-ocr-box: 无法以单线程 OpenMP 重新启动");
        return 1;
    }
    // Page pictures of several megabytes come and go with every page; kept
    // in the workers' heaps they would leave them fragmented and large long
    // after a burst. From their own mappings they go back when freed.
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto config = parse_box_arguments(args);
    if (!config) {
        log_line("quillmark-ocr-box: " + config.error());
        std::fputs(box_usage().c_str(), stderr);
        return 2;
    }
    if (config->help) {
        std::fputs(box_usage().c_str(), stdout);
        return 0;
    }
    // A companion ends with the program that started it. The kernel's
    // parent-death signal covers most ends, but it follows the thread that
    // started the box, so the program's process is also watched below.
    if (config->parent_pid) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != *config->parent_pid) {
            log_line("[ocr-box] the program that started the box has ended; not starting");
            return 0;
        }
    }
    std::optional<std::string> env_key;
    if (const char* k = std::getenv(kKeyEnvironmentVariable)) env_key = k;
    ::unsetenv(kKeyEnvironmentVariable);
    auto key = load_box_key(*config, std::move(env_key));
    if (!key) {
        log_line("quillmark-ocr-box: " + key.error());
        return 2;
    }

    // One Tesseract per worker thread, each on one core; libvips likewise.
    ::setenv("VIPS_CONCURRENCY", "1", 1);
    if (VIPS_INIT(argv[0])) {
        log_line("quillmark-ocr-box: libvips 初始化失败");
        return 1;
    }
    // Each upload is decoded once and removed: libvips' cache of opened
    // files would only hold their memory.
    vips_cache_set_max(0);

    // SIGTERM and SIGINT are taken by one thread, which stops the server.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillmark-ocr-box-XXXXXX";
    if (!::mkdtemp(pattern.data())) {  // mode 0700
        log_line("quillmark-ocr-box: 无法创建临时目录");
        return 1;
    }
    const std::filesystem::path temp_dir = pattern;

    RecognizerOptions ropt;
    ropt.languages = config->languages;
    ropt.tessdata = config->tessdata;
    ropt.page_segmentation_mode = config->psm;
    // As many workers as the memory available now holds pages for: a
    // laptop with the program and a browser open keeps working.
    const WorkerChoice workers =
        choose_workers(config->workers, std::thread::hardware_concurrency(), memory_available_bytes());
    ropt.workers = workers.workers;
    ropt.large_page_pool_bytes = workers.large_page_pool_bytes;
    ropt.idle_release = std::chrono::seconds(config->idle_release_secs);
    auto recognizer = Recognizer::start(ropt);
    if (!recognizer) {
        log_line("quillmark-ocr-box: " + recognizer.error());
        std::filesystem::remove_all(temp_dir);
        return 1;
    }

    BoxOptions bopt;
    bopt.host = config->host;
    bopt.port = config->port;
    bopt.key = *key;
    bopt.temp_dir = temp_dir;
    bopt.log = log_line;
    bopt.memory_bound_bytes = workers.memory_bound_bytes;
    bopt.worker_bound_text = worker_bound_text(workers);
    BoxServer server(bopt, **recognizer);
    auto port = server.bind();
    if (!port) {
        log_line("quillmark-ocr-box: " + port.error());
        std::filesystem::remove_all(temp_dir);
        return 1;
    }
    log_line(fmt::format("[ocr-box] listening host={} port={} workers={} memory_bound={}MB{} languages={} key={}",
                         bopt.host, *port, ropt.workers, workers.memory_bound_bytes / (1024 * 1024),
                         workers.limited_by_memory ? " limited_by=memory" : "", ropt.languages,
                         bopt.key ? "configured" : "none"));

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        log_line("[ocr-box] stopping");
        std::thread([temp_dir] {
            std::this_thread::sleep_for(kStopDeadline);
            log_line("[ocr-box] stop took too long; ending now");
            std::error_code ec;
            std::filesystem::remove_all(temp_dir, ec);
            _exit(0);
        }).detach();
        server.stop();
        // Requests still being recognised are answered at once.
        (*recognizer)->stop();
    });
    stopper.detach();
    if (config->parent_pid) {
        std::thread([parent = static_cast<pid_t>(*config->parent_pid)] {
            wait_for_parent_end(parent);
            log_line("[ocr-box] the program that started the box has ended");
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    server.run();
    (*recognizer)->stop();
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
    log_line("[ocr-box] stopped");
    std::fflush(stderr);
    _exit(0);
}
