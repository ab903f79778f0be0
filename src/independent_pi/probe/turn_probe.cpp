// Starts one turn in a home of its own and, once the first piece of the
// answer arrived, prints the session, the run and the runtime's process id,
// then waits to be killed.
//
//   independent_turn_probe <home> <model url> <runtime>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "independent_pi/probe/turn_home.h"

using namespace qm::independent_pi;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    try {
        auto h = probe::open_turn_home(argv[1], argv[2], argv[3], true);
        std::mutex mu;
        std::condition_variable cv;
        bool streaming = false;
        h.services.emit = [&](std::string_view, const qm::core::Json& e) {
            std::lock_guard lock(mu);
            if (e.value("kind", "") == "delta") streaming = true;
            cv.notify_all();
        };
        auto sent = submit_independent_turn(h.services, {h.session, "写一份长文", {}, {}, false});
        if (!sent) throw std::runtime_error(sent.error());
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return streaming; });
        }
        pid_t runtime = 0;
        {
            std::lock_guard lock(h.services.runtime->mu);
            auto run = h.services.runtime->active_runs.at(h.session);
            std::lock_guard slot(run->slot->mu);
            if (run->slot->process) runtime = run->slot->process->pid();
        }
        std::printf("session=%s\nspace=%s\nruntime=%d\n", h.session.c_str(), h.space.c_str(), static_cast<int>(runtime));
        std::fflush(stdout);
        for (;;) ::pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
