// A program that starts the recognition box as its companion, as the
// program does: from a thread of its own that ends once the box answers.
// It prints the companion's log lines, then "ready", and waits to be
// killed.
//   qm_ocr_box_companion_parent BOX_PROGRAM PORT
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "case/ocr_box_companion/ocr_box_companion.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    using namespace qm::ocr_box_companion;
    const std::string port = argv[2];
    CompanionOptions o;
    o.program = argv[1];
    o.base_url = "http://127.0.0.1:" + port;
    o.args = {"--workers", "1"};
    o.log = [](std::string_view line) {
        std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
    };
    static OcrBoxCompanion* companion = new OcrBoxCompanion(std::move(o));
    bool started = false;
    std::thread([&] { started = companion->start_if_absent().has_value(); }).join();
    std::printf("%s\n", started ? "ready" : "failed");
    std::fflush(stdout);
    for (;;) ::pause();
}
