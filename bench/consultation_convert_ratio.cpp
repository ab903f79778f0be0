// Converting an engaged consultation into a case, as
// `convert_consultation_to_case` runs it, with 200 MB of attachments (40
// files of 5 MB), against `cp` copying the same files into an empty folder,
// in one run. Each round makes a fresh consultation (created, engaged, its
// attachments registered) and two empty target folders before any clock
// starts; the rounds alternate which side goes first, after one warm-up of
// each so that both read a warm page cache. The ratio is time(conversion) /
// time(cp), medians of the rounds. Goal: at most 1.3.
// Usage: qm_consultation_convert_ratio [rounds [files [megabytes per file]]]   (default 5, 40, 5)
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bench_support.h"
#include "desks/consultation/consultations.h"
#include "desks/consultation/conversion.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"

// Writes a set of random seed files, opens one temporary database, and then times the conversion
// and cp over those same files. The database and the seed files are shared by all rounds, while
// each conversion gets its own consultation and each timed run its own target folder. Both timing
// functions start their clock inside, after their arguments have been built, so preparation stays
// out of the figures. A step that fails goes to die, and the code after it relies on die not
// returning.
extern char** environ;

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// One fixed creation time for the seeded rows; the attachments count their own seconds up from the
// same moment.
const std::string kT = "2026-01-01T00:00:00+00:00";

// Everything the rounds share: the open database plus the ids of the one data space and the one
// principal that every consultation and conversion is given.
struct Setup {
    std::shared_ptr<db::V5Database> database;
    std::string space, principal;
};

Setup open_database() {
    const fs::path home = make_temp_dir("data");
    const auto paths = base::build_v5_paths(
        home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data",
        base::AppVariant::Stable);
    auto opened = db::open_v5_pool(paths);
    if (!opened) die(opened.error().text());
    // The opened pool moves into shared ownership here, so `opened` must not be used after this
    // line. Both ids are generated before the rows that carry them exist.
    Setup s{std::make_shared<db::V5Database>(std::move(*opened)), core::new_uuid_v4(), core::new_uuid_v4()};
    auto conn = s.database->acquire();
    // Both rows go in with one exec, the data space first because the principal row refers to its
    // id.
    if (!conn || !conn->get().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + s.space +
                                   "', 'personal', '" + kT + "'); INSERT INTO execution_principals (id, "
                                   "data_space_id, kind, installation_id, created_at) VALUES ('" + s.principal +
                                   "', '" + s.space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "')"))
        die("cannot seed the data space");
    return s;
}

// An engaged consultation whose workspace holds the files as attachments.
std::string consultation_with(const Setup& s, const std::vector<fs::path>& files) {
    // The order matters: creating yields the consultation and workspace ids, confirming marks the
    // engagement, and the attachment rows need the workspace id.
    auto made = consultation::create_consultation(s.database->pool(), s.space, s.principal, {"张三", {}, {}, {}, {}, {}});
    if (!made) die(made.error().code_text());
    if (!consultation::confirm_consultation_engagement(s.database->pool(), s.space, made->summary.consultation_id))
        die("cannot confirm the engagement");
    auto conn = s.database->acquire();
    if (!conn) die("no connection");
    std::string sql;
    int i = 0;
    for (const auto& f : files) {
        const std::string id = core::new_uuid_v4();
        // The seconds are padded to two digits, so file 7 gets 00:00:07 and the last of the
        // default 40 gets 00:00:39. This gives the attachments distinct, ascending times.
        const std::string at = "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00";
        // A row points at the seed file itself as both source and canonical path, so no file
        // content is read or copied here. All rows share one display name; the fresh id inside
        // file_identity keeps them apart. Hash and size are fixed values, not taken from the file.
        sql += "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, "
               "source_path, canonical_path, file_identity, source_sha256, byte_size, access_state, "
               "extraction_status, created_at, updated_at) VALUES ('" + id + "', '" + s.space + "', '" +
               made->summary.workspace_id + "', '材料.bin', '材料.bin', '" + f.string() + "', '" + f.string() +
               "', 'linux:x:" + id + "', '" + std::string(64, 'a') + "', 1, 'accessible', 'unsupported', '" + at +
               "', '" + at + "');";
        ++i;
    }
    if (auto done = conn->get().exec(sql); !done) die("cannot register the attachments: " + done.error().text());
    return made->summary.consultation_id;
}

// With several sources cp needs a target that is already a directory, so the caller must create it
// first.
double run_cp(const std::vector<fs::path>& files, const fs::path& target) {
    std::vector<std::string> args{"cp"};
    for (const auto& f : files) args.push_back(f.string());
    args.push_back(target.string());
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args has to be complete by now: a later
    // push_back could move the strings and leave argv dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The clock covers starting the process, copying and waiting for its exit, but not building
    // the argument list.
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start cp");
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = ms_since(start);
    // A cp ended by a signal fails the first test, one that reports an error the second; neither
    // may count as a sample.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cp failed");
    return ms;
}

double run_conversion(const Setup& s, const std::string& id, const fs::path& target) {
    const auto start = Clock::now();
    auto done = consultation::convert_consultation_to_case(s.database->pool(), s.space, s.principal,
                                                           {id, target.string(), "张三借款案", "civil_commercial"});
    // The clock stops before the result is looked at, so error handling never enters the time.
    const double ms = ms_since(start);
    if (!done) die(done.error().message());
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int count = argc > 2 ? std::atoi(argv[2]) : 40;
    const int mb = argc > 3 ? std::atoi(argv[3]) : 5;
    const fs::path seeds = make_temp_dir("attachments");
    std::vector<fs::path> files;
    // The fixed seed gives the same bytes on every run with the same arguments, and the generator
    // runs on from file to file, so the contents differ.
    std::mt19937_64 rng(71);
    // Shifting by 20 multiplies by 1,048,576, so the default 5 gives 5,242,880 bytes. The block is
    // a multiple of 8, which lets the loop below fill it completely in 8-byte steps.
    std::string block(static_cast<std::size_t>(mb) << 20, '\0');
    for (int i = 0; i < count; ++i) {
        for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
            const std::uint64_t v = rng();
            std::memcpy(block.data() + j, &v, 8);
        }
        files.push_back(seeds / ("a" + std::to_string(i)));
        // The temporary stream closes at the end of this statement, so the file is flushed before
        // anything reads it.
        std::ofstream(files.back(), std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const Setup setup = open_database();
    const fs::path targets = make_temp_dir("targets");
    int n = 0;
    // The counter never goes back, so no folder name is used twice: the warm-up takes 0 and 1, the
    // first round 2 and 3.
    auto fresh = [&] {
        const fs::path p = targets / std::to_string(n++);
        fs::create_directories(p);
        return p;
    };
    // Each round's copies go before the next (the disk holds only one round's).
    const auto clear = [&] {
        // Removal errors are dropped; a leftover folder cannot collide with a later one because
        // the names keep counting up.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(targets)) fs::remove_all(e.path(), ec);
    };
    // Warm-up of both sides.
    run_cp(files, fresh());
    run_conversion(setup, consultation_with(setup, files), fresh());
    clear();
    std::vector<double> ours, cp;
    for (int r = 0; r < rounds; ++r) {
        const std::string id = consultation_with(setup, files);
        const fs::path a = fresh(), b = fresh();
        // Even rounds run the conversion first, odd rounds cp. With 5 rounds the conversion leads
        // in 0, 2 and 4, cp in 1 and 3.
        if (r % 2) {
            cp.push_back(run_cp(files, a));
            ours.push_back(run_conversion(setup, id, b));
        } else {
            ours.push_back(run_conversion(setup, id, b));
            cp.push_back(run_cp(files, a));
        }
        clear();
    }
    // The figure printed is the ratio of the two medians, not the median of per-round ratios: 260
    // ms against 200 ms gives 1.30.
    const double mo = median(ours), mc = median(cp);
    std::printf("conversion %d x %d MB: %.1f ms (median of %d); cp: %.1f ms; ratio conversion/cp = %.2f (goal <= 1.3)\n",
                count, mb, mo, rounds, mc, mo / mc);
    std::error_code ec;
    fs::remove_all(seeds, ec);
    fs::remove_all(targets, ec);
    return 0;
}
