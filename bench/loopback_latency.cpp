// Loopback host latency against a bare cpp-httplib server doing the same
// work (TCP_NODELAY on, keep-alive without a request cap). Each round sends
// 2,000 sequential calls over one keep-alive connection and takes their
// median; rounds alternate program, baseline, program, ... and the figure is
// the median of the per-pair ratios.
//
//   qm_loopback_latency [pairs=7] [calls=2000]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "foundation/base/version.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "app/shell/loopback_ipc.h"
#include "app/shell/shell_commands.h"

namespace {

using qm::bench::median;

using Clock = std::chrono::steady_clock;

// The median latency in microseconds of `calls` POSTs over one connection.
double run_calls(int port, const std::string& path, const std::string& token, int calls) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls + 50; ++i) {
        const auto start = Clock::now();
        auto res = client.Post(path, headers, "{}", "application/json");
        const auto end = Clock::now();
        if (!res || res->status != 200) {
            std::fprintf(stderr, "call failed: %s\n", res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
            std::exit(1);
        }
        if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());  // after warm-up
    }
    return median(us);
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 7;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    const auto dir = std::filesystem::temp_directory_path() / ("qm-loopback-bench-" + std::to_string(::getpid()));

    // The program: its own table with the real synchronous `app_version`,
    // and an asynchronous command doing the same work on the worker pool.
    qm::commands::CommandTable table;
    qm::commands::ManagedState state;
    qm::shell::register_shell_commands(table);
    table.add_async("app_version_async", [](qm::commands::CommandCall&) -> qm::commands::CommandAnswer {
        return qm::core::Json(std::string(qm::base::kQuillMarkVersion));
    });
    auto server = qm::shell::start_loopback_ipc({&table, &state, dir / "runtime", nullptr});
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    const auto info = qm::core::parse_json(*qm::core::read_file((*server)->info_path()));
    const std::string token = (*info)["token"].get<std::string>();
    const int port = (*server)->port();

    // The baseline: a bare server answering the same JSON text.
    httplib::Server bare;
    bare.set_tcp_nodelay(true);
    bare.set_keep_alive_max_count(std::numeric_limits<int>::max());
    const std::string version_json = "\"" + std::string(qm::base::kQuillMarkVersion) + "\"";
    bare.Post(R"(/ipc/.+)", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(version_json, "application/json");
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    for (const char* command : {"app_version", "app_version_async"}) {
        std::vector<double> ratios, program_p50, bare_p50;
        for (int i = 0; i < pairs; ++i) {
            const double p = run_calls(port, std::string("/ipc/") + command, token, calls);
            const double b = run_calls(bare_port, std::string("/ipc/") + command, token, calls);
            program_p50.push_back(p);
            bare_p50.push_back(b);
            ratios.push_back(p / b);
        }
        std::printf("%-18s program p50 %.1f us, bare p50 %.1f us, ratio (median of %d pairs) %.2fx\n", command,
                    median(program_p50), median(bare_p50), pairs, median(ratios));
    }
    bare.stop();
    bare_thread.join();
    (*server)->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
