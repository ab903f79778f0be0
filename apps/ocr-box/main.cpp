// quillmark-ocr-box: the office's own recognition box, on Tesseract.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <vips/vips.h>

#include <fmt/format.h>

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
    ropt.workers = config->workers > 0 ? config->workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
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
    BoxServer server(bopt, **recognizer);
    auto port = server.bind();
    if (!port) {
        log_line("quillmark-ocr-box: " + port.error());
        std::filesystem::remove_all(temp_dir);
        return 1;
    }
    log_line(fmt::format("[ocr-box] listening host={} port={} workers={} languages={} key={}", bopt.host, *port,
                         ropt.workers, ropt.languages, bopt.key ? "configured" : "none"));

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        log_line("[ocr-box] stopping");
        server.stop();
        // Requests still being recognised are answered at once.
        (*recognizer)->stop();
    });
    stopper.detach();
    server.run();
    (*recognizer)->stop();
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
    log_line("[ocr-box] stopped");
    std::fflush(stderr);
    _exit(0);
}
