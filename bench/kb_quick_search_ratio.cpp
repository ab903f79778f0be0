// The knowledge base's search box against grep on the same tree, in one
// run. The base is generated (seeded, about 150 MB): 5,000 long notes under
// raw/notes, cards, topic pages and a legal-data cache. search_v5_kb_quick
// runs through the command table on a data home of its own with the base
// configured and no semantic address; it is timed against
// `grep -rcF -e <term> …` of the same three terms over the root. The first
// search builds the document cache (the tree's pages already read once by
// grep); the warm searches and grep then run in interleaved pairs, and the
// figures are medians.
// Goals: warm at most 1.5× grep; the first search at most 3×.
// Usage: qm_kb_quick_search_ratio [rounds [notes]]   (default 9, 5000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/paths.h"
#include "bench_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "kb_note_seed.h"
#include "law/local_kb/commands.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

double spawn_timed(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) die(args[0] + " failed");
    posix_spawn_file_actions_destroy(&actions);
    return ms_since(start);
}

void configure(const fs::path& data_home, const fs::path& root) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    auto data_root = base::resolve_app_data_root(base::AppVariant::Stable);
    if (!data_root) die("no data root");
    const auto paths = base::build_v5_paths(*data_root, base::AppVariant::Stable);
    if (!base::ensure_v5_directories(paths)) die("cannot create the data home");
    auto doc = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
    if (!doc) die("cannot create the settings");
    settings::ensure_migrated(*doc).knowledge.local_kb_root = root.string();
    if (!settings::update_v5_settings(paths, base::AppVariant::Stable, *doc)) die("cannot save the settings");
}

double search_once(const commands::CommandTable& table, const commands::ManagedState& state,
                   const std::vector<std::string>& terms, std::size_t* items) {
    const auto start = Clock::now();
    auto answer = commands::call_command(
        table, state,
        commands::CommandRequest{"search_v5_kb_quick", commands::CommandPayload::json(core::Json{{"terms", terms}}), {}});
    const double ms = ms_since(start);
    if (!answer.json()) die("search failed: " + (answer.error() ? answer.error()->text() : std::string("?")));
    const core::Json& j = *answer.json();
    if (j["configured"] != true || j["semantic"]["unavailable"].is_null()) die("unexpected answer: " + j.dump());
    *items = j["items"].size();
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int notes = argc > 2 ? std::max(10, std::atoi(argv[2])) : 5000;
    const fs::path dir = qm::bench::make_temp_dir("kb-quick");
    const fs::path root = dir / "知识库";
    qm::bench::seed_kb_notes(root, notes, 120, 100);
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) bytes += e.file_size();
    std::printf("a generated base of %d notes, %.1f MB, under %s\n", notes, static_cast<double>(bytes) / 1e6, root.c_str());
    qm::configure(dir / "data", root);
    qm::commands::CommandTable table;
    qm::local_kb::register_local_kb_commands(table);
    qm::commands::ManagedState state;

    const std::vector<std::string> terms = {"违约金", "过错程度", "预期利益"};
    std::vector<std::string> grep = {"grep", "-rcF"};
    for (const auto& t : terms) {
        grep.push_back("-e");
        grep.push_back(t);
    }
    grep.push_back(root.string());
    const double grep_first = qm::spawn_timed(grep);
    std::size_t items = 0;
    const double first = qm::search_once(table, state, terms, &items);
    const double grep_second = qm::spawn_timed(grep);
    const auto samples = qm::bench::alternate(
        rounds, [&] { return qm::search_once(table, state, terms, &items); }, [&] { return qm::spawn_timed(grep); },
        false);
    const double warm = qm::bench::median(samples.ours), base = qm::bench::median(samples.bare);
    std::printf("grep -rcF (3 terms): first %.1f ms, then %.1f ms, median %.1f ms\n", grep_first, grep_second, base);
    std::printf("search_v5_kb_quick first (cache built): %.1f ms; ratio %.2f (goal <= 3)\n", first, first / base);
    std::printf("search_v5_kb_quick warm (%zu items): median %.1f ms of %d; ratio %.2f (goal <= 1.5)\n", items, warm, rounds,
                warm / base);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("goals — %s\n", warm / base <= 1.5 && first / base <= 3.0 ? "met" : "not met");
    return 0;
}
