// Kill points of the Feishu tool's stand-in: the program that started the
// tool is killed (SIGKILL) while the tool runs, as when the lawyer's computer
// loses power or the program is ended mid-call.
//   killpoints.json   [{"match":[args prefix...], "at":"before"|"after"}]
//                     "before": the program is killed before the run does
//                     anything; "after": the run does its work in Feishu
//                     (the Base, the record, the deletion lands), then the
//                     program is killed before it reads the answer.
//                     Each point fires once; "killpoint-<n>.fired" in the
//                     state folder tells that it did.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "fake_lark_cli_shared.h"

namespace {

using namespace fake_lark;

bool g_inside = false;  // the work of an "after" point runs through the handlers again

[[noreturn]] void kill_caller() {
    const pid_t caller = ::getppid();
    ::kill(caller, SIGKILL);
    // The answer is never read; wait to be reaped with the program.
    for (int i = 0; i < 100 && ::getppid() == caller; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::_exit(137);
}

const bool registered = add_extension([](const std::vector<std::string>& args) {
    if (g_inside) return kNotMine;
    const Json points = read_json(g_state / "killpoints.json");
    if (!points.is_array()) return kNotMine;
    Json chosen;
    with_state_lock([&] {
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Json& p = points[i];
            if (!p.is_object() || !starts_with(args, p.value("match", Json::array()))) continue;
            const fs::path fired = g_state / ("killpoint-" + std::to_string(i) + ".fired");
            if (fs::exists(fired)) continue;
            std::ofstream(fired, std::ios::trunc) << "1";
            chosen = p;
            break;
        }
    });
    if (chosen.is_null()) return kNotMine;
    if (chosen.value("at", "before") == "after") {
        // The work lands; its answer stays here.
        std::ostringstream lost;
        auto* kept = std::cout.rdbuf(lost.rdbuf());
        g_inside = true;
        (void)handle(args);
        g_inside = false;
        std::cout.rdbuf(kept);
    }
    kill_caller();
}, /*first=*/true);

}  // namespace
