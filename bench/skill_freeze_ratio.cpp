// A turn's skill work, freezing the usable skills into a sealed snapshot and
// verifying every frozen revision on disk, with the built-in skills and 20
// imported packages of 1 MiB each, against sha256sum of the same revision
// files once, in one run. Both sides read warm files; the figures are
// medians of interleaved rounds after one warm-up round each.
// Goal: the freeze and verification at most 1.5× the baseline.
// Usage: qm_skill_freeze_ratio [rounds]   (default 7)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bench_home.h"
#include "bench_support.h"
#include "foundation/core/ids.h"
#include "foundation/core/zip_writer.h"
#include "foundation/db/database.h"
#include "foundation/db/local_identity.h"
#include "models/skills/built_ins.h"
#include "models/skills/library.h"
#include "models/skills/quarantine.h"
#include "models/skills/snapshots.h"
#include "models/skills/verification.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// Also part of the count freeze_once expects, so a package that is installed but not usable ends
// the run.
constexpr int kPackages = 20;
// 1,048,576 bytes for the two files of a package together, before zipping. The report's "1 MiB" is
// literal text and does not follow this value.
constexpr std::size_t kPackageBytes = std::size_t{1} << 20;

// Filled once by seed and then only read by the timed rounds, so both sides work on the same
// revisions in each round.
struct Seeded : bench::BenchHome {
    std::string space;
    std::vector<fs::path> files;  // every file of every current revision
};

// Text that does not compress beyond the intake's ratio.
std::string filler(std::size_t n, std::uint32_t seed) {
    // Lines are 79 letters and a newline: at size 79 the newline brings it to 80. That newline can
    // overshoot n by one (n = 79 ends at 80), which the final resize trims.
    std::string s;
    s.reserve(n);
    std::uint32_t x = seed;
    while (s.size() < n) {
        // Unsigned arithmetic wraps, so a seed gives the same text on every run. The letter comes
        // from the upper 16 bits, because the low bits of such a generator repeat after short
        // periods.
        x = x * 1103515245u + 12345u;
        s += static_cast<char>('a' + (x >> 16) % 26);
        if (s.size() % 80 == 79) s += '\n';
    }
    s.resize(n);
    return s;
}

Seeded seed() {
    Seeded s;
    bench::open_bench_home(s);
    // The code after each failed check dereferences the result, so it relies on die not returning.
    auto identity = db::ensure_local_identity(s.database->pool(), core::new_uuid_v4());
    if (!identity) die(identity.error().text());
    s.space = identity->data_space.id;
    if (auto seeded = skills::seed_built_in_skills(
            {s.database->pool(), s.paths, s.space, identity->principal.id});
        !seeded)
        die(seeded.error().text());

    for (int i = 0; i < kPackages; ++i) {
        const std::string name = "bench-skill-" + std::to_string(i);
        const std::string md = "---\r\nname: " + name + "\r\ndescription: Benchmark skill " + std::to_string(i) +
                               ".\r\nmetadata:\r\n  version: 1.0.0\r\n---\r\nSteps.\r\n";
        core::MemoryZipWriter zip;
        if (!zip.open() || !zip.add("SKILL.md", md) ||
            !zip.add("references/notes.md", filler(kPackageBytes - md.size(), 7u + i)))
            die("cannot build a package");
        auto bytes = zip.finish();
        if (!bytes) die(bytes.error());
        const fs::path archive = s.home / (name + ".zip");
        // The temporary stream closes at the end of this statement, so the archive is complete
        // before the intake opens it.
        std::ofstream(archive, std::ios::binary) << *bytes;
        auto candidate = skills::acquire_local_archive(s.database->pool(), s.paths, s.space, archive);
        if (!candidate) die(candidate.error());
        // The confirmation hands back the candidate's id and both digests from the intake's
        // answer; the skill id needed for enabling comes only from the install's answer.
        auto installed = skills::confirm_skill_install(
            s.database->pool(), s.paths, s.space, (*candidate)["candidateId"].get<std::string>(),
            (*candidate)["archiveSha256"].get<std::string>(), (*candidate)["contentSha256"].get<std::string>());
        if (!installed) die(installed.error());
        if (auto on = skills::set_skill_enabled(s.database->pool(), s.paths, s.space,
                                                (*installed)["metadata"]["skillId"].get<std::string>(), true);
            !on)
            die(on.error());
    }
    // Runs after the last install, or the baseline would hash fewer files than the snapshot
    // covers.
    for (const auto& e : fs::recursive_directory_iterator(s.paths.skill_revisions_dir))
        if (e.is_regular_file()) s.files.push_back(e.path());
    return s;
}

// One turn's freeze and frozen verification; its time in ms.
double freeze_once(const Seeded& s, std::size_t expected) {
    const auto start = Clock::now();
    auto snapshot = skills::freeze_skill_set_snapshot(s.database->pool(), s.space);
    if (!snapshot) die(snapshot.error().text());
    auto verified = skills::verify_frozen_skill_revisions(s.database->pool(), s.paths, s.space, snapshot->id);
    // The clock stops before the results are checked, so the checks add nothing to the figure.
    const double ms = ms_since(start);
    if (!verified) die(verified.error().text());
    if (verified->size() != expected) die("the snapshot does not hold every usable skill");
    return ms;
}

// sha256sum of the revision files once; its time in ms.
double sha256sum_once(const std::vector<fs::path>& files) {
    std::vector<std::string> args = {"sha256sum"};
    for (const auto& f : files) args.push_back(f.string());
    // argv points into the strings of args, so args must be complete first: a later push_back
    // could reallocate and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's standard output is discarded, which keeps the digests out of the report;
    // its error messages still show.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    // posix_spawnp returns an error number, not -1, and looks the program up in PATH. The time
    // includes starting the process and waiting for its exit.
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) die("cannot run sha256sum");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sha256sum failed");
    const double ms = ms_since(start);
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, so "abc", "0" and "-3" all run one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    auto seeded = qm::seed();
    const std::size_t skills = qm::skills::built_in_skills().size() + qm::kPackages;
    std::printf("%zu usable skills (%d imported packages of 1 MiB), %zu revision files\n", skills, qm::kPackages,
                seeded.files.size());
    qm::freeze_once(seeded, skills);
    qm::sha256sum_once(seeded.files);
    std::vector<double> freezes, sums;
    // Alternating the sides spreads a slow drift of the machine over both medians.
    for (int i = 0; i < rounds; ++i) {
        freezes.push_back(qm::freeze_once(seeded, skills));
        sums.push_back(qm::sha256sum_once(seeded.files));
    }
    const double freeze = qm::median(freezes), sum = qm::median(sums);
    std::printf("freeze and frozen verification: %.1f ms (median of %d)\n", freeze, rounds);
    std::printf("sha256sum of the revision files once: %.1f ms (median of %d)\n", sum, rounds);
    // For example, 30 ms against 20 ms prints 1.50. The goal is only printed: a higher ratio still
    // exits with 0.
    std::printf("ratio %.2f (goal <= 1.5)\n", freeze / sum);
    std::error_code ec;
    // The database handle goes before its directory is removed; a failed removal lands in ec and
    // is ignored.
    seeded.database.reset();
    fs::remove_all(seeded.home, ec);
    return 0;
}
