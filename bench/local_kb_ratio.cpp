// The knowledge base's keyword search and its status walk, each against the
// plain tool that does the least of the same work on the same tree, in one
// run. The base is generated (seeded): 5,000 notes under raw/notes, cards
// under wiki/sources that name their raw notes, topic pages, and a
// legal-data cache with its index. search_kb_entries (warm files, the
// agent's options: Root, limit 10, window 200) is timed against
// `grep -rFc -f <terms>` over the same root with the query's terms (the
// search reads and scores on the caller's thread and up to three pool
// threads, grep on one);
// detect_kb_status's computation against
// `find <root> -type f -printf '%s\n'`. Rounds are interleaved after one
// warm-up each; the figures are medians.
// Goal: both at most 2× their baseline.
// Usage: qm_local_kb_ratio [rounds [notes]]   (default 9, 5000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kb_note_seed.h"
#include "law/local_kb/search.h"
#include "law/local_kb/status.h"
#include "foundation/settings/settings_record.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

void put(const fs::path& p, const std::string& text) { bench::put_kb_file(p, text); }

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

double search_once(const fs::path& root, const std::string& query, std::size_t* hits) {
    local_kb::KbSearchOptions options;
    options.limit = 10;
    options.snippet_window = 200;
    const auto start = Clock::now();
    auto found = local_kb::search_kb_entries(root, query, options);
    const double ms = ms_since(start);
    if (!found) die("search failed: " + found.error().text());
    *hits = found->size();
    return ms;
}

double status_once(const settings::Settings& s, std::uint64_t* count) {
    const auto start = Clock::now();
    const auto status = local_kb::compute_kb_status(s);
    const double ms = ms_since(start);
    if (status["state"] != "bound") die("status not bound");
    *count = status["content_count"].get<std::uint64_t>();
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int notes = argc > 2 ? std::max(10, std::atoi(argv[2])) : 5000;
    const fs::path dir = qm::bench::make_temp_dir("kb");
    const fs::path root = dir / "知识库";
    qm::bench::seed_kb_notes(root, notes);
    std::printf("a generated base of %d notes under %s\n", notes, root.c_str());
    double worst = 0;

    for (const std::string query : {"违约金 调整", "合同解除通知"}) {
        const auto plan = qm::local_kb::build_kb_query_plan(query, false);
        const fs::path terms = dir / "terms.txt";
        std::string list;
        for (const auto& t : plan.terms) list += t + "\n";
        qm::put(terms, list);
        const std::vector<std::string> grep = {"grep", "-rFc", "-f", terms.string(), root.string()};
        std::size_t hits = 0;
        qm::search_once(root, query, &hits);
        qm::spawn_timed(grep);
        std::vector<double> ours, theirs;
        for (int i = 0; i < rounds; ++i) {
            ours.push_back(qm::search_once(root, query, &hits));
            theirs.push_back(qm::spawn_timed(grep));
        }
        const double a = qm::bench::median(ours), b = qm::bench::median(theirs);
        std::printf("search_kb_entries \"%s\" (%zu terms, %zu hits): %.1f ms; grep -rFc -f: %.1f ms; ratio %.2f\n",
                    query.c_str(), plan.terms.size(), hits, a, b, a / b);
        worst = std::max(worst, a / b);
    }

    qm::settings::Settings s;
    s.local_kb_root = root.string();
    const std::vector<std::string> find = {"find", root.string(), "-type", "f", "-printf", "%s\n"};
    std::uint64_t count = 0;
    qm::status_once(s, &count);
    qm::spawn_timed(find);
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(qm::status_once(s, &count));
        theirs.push_back(qm::spawn_timed(find));
    }
    const double a = qm::bench::median(ours), b = qm::bench::median(theirs);
    std::printf("detect_kb_status walk (%llu notes): %.1f ms; find -type f -printf: %.1f ms; ratio %.2f\n",
                static_cast<unsigned long long>(count), a, b, a / b);
    worst = std::max(worst, a / b);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("goal: each at most 2x its baseline — %s\n", worst <= 2.0 ? "met" : "not met");
    return 0;
}
