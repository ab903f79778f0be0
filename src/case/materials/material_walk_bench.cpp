// Walking and hashing a material folder against the command-line baselines
// over the same files: `find -print0 | xargs -0 openssl dgst -sha256` and
// `find | xargs sha256sum`. Two generated trees of 10,000 processable files
// in nested folders: one of small files, one of mixed sizes. Every run is on
// one thread with a warm cache; five repetitions, the median counts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "case/materials/root_observation.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10'000;
const char* const kExtensions[] = {".pdf", ".docx", ".jpg", ".xlsx", ".png"};

// Nested as 10 stages x 10 folders x 100 files.
fs::path file_path(const fs::path& root, int i) {
    return root / ("阶段" + std::to_string(i / 1000)) / ("证据" + std::to_string(i / 100 % 10)) /
           ("材料" + std::to_string(i) + kExtensions[i % 5]);
}

size_t mixed_size(std::mt19937_64& rng) {
    const auto r = rng() % 100;
    if (r < 85) return 1024 + rng() % (15 * 1024);            // 1-16 KiB
    if (r < 99) return 16 * 1024 + rng() % (240 * 1024);     // 16-256 KiB
    return 1024 * 1024 + rng() % (1024 * 1024);              // 1-2 MiB
}

// The generated trees live for the run and are removed at its end.
const fs::path& bench_folder() {
    static const fs::path folder = [] {
        const char* base = std::getenv("QM_BENCH_DIR");
        fs::path p = fs::path(base ? base : fs::temp_directory_path().string()) /
                     ("qm-walk-bench-" + std::to_string(::getpid()));
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(bench_folder(), ec);
        });
        return p;
    }();
    return folder;
}

fs::path make_tree(const std::string& name, bool mixed) {
    const fs::path root = bench_folder() / name;
    if (fs::exists(root / "done")) return root;
    std::mt19937_64 rng(42);
    std::string block(2 * 1024 * 1024, '\0');
    for (auto& c : block) c = static_cast<char>(rng());
    for (int i = 0; i < kFiles; ++i) {
        const fs::path p = file_path(root, i);
        fs::create_directories(p.parent_path());
        const size_t size = mixed ? mixed_size(rng) : 512 + rng() % 3584;  // small: 0.5-4 KiB
        std::ofstream out(p, std::ios::binary);
        out.write(block.data() + (i * 7919) % 4096, static_cast<std::streamsize>(size));
    }
    std::ofstream(root / "done") << "";
    // Warm the cache once; every repetition then reads from memory.
    std::system(("find '" + root.string() + "' -type f -exec cat {} + > /dev/null 2>&1").c_str());
    return root;
}

const fs::path& small_tree() {
    static const fs::path p = make_tree("small", false);
    return p;
}
const fs::path& mixed_tree() {
    static const fs::path p = make_tree("mixed", true);
    return p;
}

const fs::path& tree_of(const benchmark::State& state) { return state.range(0) == 0 ? small_tree() : mixed_tree(); }

void BM_ObserveMaterialRoot(benchmark::State& state) {
    const fs::path& root = tree_of(state);
    qm::materials::MaterialWalkOptions options;
    options.hash_attempts = 2;
    size_t processable = 0;
    for (auto _ : state) {
        auto o = qm::materials::observe_material_root({"bench-root", root, 0}, {}, options);
        processable = 0;
        for (const auto& item : o.items)
            processable += item.handling_state == qm::materials::HandlingState::processable;
        benchmark::DoNotOptimize(o);
    }
    state.counters["processable"] = static_cast<double>(processable);
    if (processable != kFiles) state.SkipWithError("not every generated file was processable");
}

// The walk alone (no hashing), to show what the hashing adds.
void BM_WalkMaterialFolder(benchmark::State& state) {
    const fs::path& root = tree_of(state);
    for (auto _ : state) {
        auto w = qm::materials::walk_material_folder(root, {});
        benchmark::DoNotOptimize(w);
    }
}

void run_shell(benchmark::State& state, const std::string& pipeline) {
    const std::string cmd = "cd '" + tree_of(state).string() + "' && " + pipeline + " > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("baseline command failed");
}

void BM_OpensslDgstBaseline(benchmark::State& state) {
    run_shell(state, "find . -type f ! -name done -print0 | xargs -0 openssl dgst -sha256");
}

void BM_Sha256sumBaseline(benchmark::State& state) {
    run_shell(state, "find . -type f ! -name done | xargs sha256sum");
}

// Arg 0: small files; arg 1: mixed sizes. Wall time, since the baselines run
// in child processes.
#define QM_WALK_BENCH(fn)                                                                           \
    BENCHMARK(fn)->ArgName("mixed")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->UseRealTime()   \
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }) \
        ->Unit(benchmark::kMillisecond)

QM_WALK_BENCH(BM_ObserveMaterialRoot);
QM_WALK_BENCH(BM_WalkMaterialFolder);
QM_WALK_BENCH(BM_OpensslDgstBaseline);
QM_WALK_BENCH(BM_Sha256sumBaseline);

}  // namespace
