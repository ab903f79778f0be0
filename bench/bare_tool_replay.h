// The bare side of the Feishu tool benchmarks: the invocations one of the
// program's reads made of the tool's stand-in, run again directly, four at a
// time, each answer and each line of a record file read as JSON. Paced, the
// starts keep the tool's 200 ms spacing that the program keeps towards
// Feishu.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/feishu_base/feishu_runner.h"
#include "bench_support.h"
#include "foundation/core/json.h"
#include "foundation/core/process.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bench {

// The milliseconds taken; dies when a run fails or fewer than `min_values`
// JSON values were read in all.
inline double replay_tool_invocations(const std::filesystem::path& tool,
                                      const std::vector<testing::FakeLarkCli::Invocation>& invocations,
                                      const std::filesystem::path& bare_dir, bool paced, std::size_t min_values) {
    std::mutex pacing;
    auto next_start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> values{0};
    const auto start = std::chrono::steady_clock::now();
    const auto worker = [&] {
        for (std::size_t i = next++; i < invocations.size(); i = next++) {
            core::ProcessSpec spec;
            spec.program = tool;
            spec.args = invocations[i].args;
            std::optional<std::filesystem::path> output;
            for (std::size_t a = 0; a + 1 < spec.args.size(); ++a)
                if (spec.args[a] == "--output") {
                    output = bare_dir / ("page" + std::to_string(i) + ".jsonl");
                    spec.args[a + 1] = output->string();
                }
            spec.cwd = bare_dir;
            if (paced) {
                std::unique_lock lock(pacing);
                std::this_thread::sleep_until(next_start);
                next_start = std::chrono::steady_clock::now() + feishu_base::kCliPacingInterval;
            }
            auto run = core::run_process(spec);
            if (!run || !run->success()) die("bare run of the stand-in failed");
            if (core::parse_json(run->stdout_data)) ++values;
            if (output) {
                std::ifstream in(*output, std::ios::binary);
                std::string line;
                while (std::getline(in, line))
                    if (core::parse_json(line)) ++values;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    const double ms = ms_since(start);
    if (values.load() < min_values) die("the bare side read too few values");
    return ms;
}

}  // namespace qm::bench
