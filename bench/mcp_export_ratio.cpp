// The case copy with its originals, asked of the real program's one-shot
// MCP call, against `cp -r` of the same originals plus `sha256sum` of every
// copied file, in one run, warm page cache, median of alternating rounds.
// The case is a generated folder of random bytes in nested folders,
// imported into a data home of its own (without an agent runtime) before
// the clock starts; every round copies into a fresh target folder, removed
// after it.
// Goal: at most 1.3 times the baseline.
// Usage: qm_mcp_export_ratio [rounds [files [megabytes]]]
//        (default 3 rounds, 400 files, 600 MB)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bench_support.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// Builds a folder of random files, imports it as a case into a private data home, then times two
// ways of copying and hashing it. The import runs in this process, but the timed export runs the
// real binary as a child, so the two meet only through the files under that home, the environment
// set on the command line and the case id. Each round makes its target before the clock starts and
// deletes it after the clock stops. The outcome is a printed ratio of medians; the exit code does
// not depend on it.
void generate(const fs::path& root, int files, std::uint64_t total_bytes) {
    std::mt19937_64 rng(23);
    const char* folders[] = {"一审", "二审", "证据/书证", "证据/照片", "执行", "合同"};
    const char* exts[] = {".pdf", ".jpg", ".docx", ".png", ".xlsx"};
    // Integer division gives every file the same size: 600 MB is 629,145,600 bytes, which over 400
    // files makes 1,572,864 bytes each.
    std::string buffer(total_bytes / static_cast<std::uint64_t>(files), '\0');
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / folders[i % 6];
        fs::create_directories(dir);
        // The buffer is refilled for each file from one generator with a fixed seed, so files
        // differ from each other but repeat from run to run. Only whole 8-byte words are written;
        // a tail of up to 7 bytes stays zero.
        for (std::size_t b = 0; b + 8 <= buffer.size(); b += 8) {
            const std::uint64_t r = rng();
            std::memcpy(buffer.data() + b, &r, 8);
        }
        // The index keeps names apart when folder and extension repeat together, which happens
        // every 30 files (6 folders, 5 extensions).
        std::ofstream(dir / ("材料" + std::to_string(i) + exts[i % 5]), std::ios::binary)
            .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
}

// Makes one shell word of s. A single quote cannot be escaped inside single quotes, so it closes
// the string, adds an escaped quote and opens a new one: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 3);
    const int files = argc > 2 ? std::atoi(argv[2]) : 400;
    const std::uint64_t megabytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 600;

    const fs::path work = make_temp_dir("work");
    const fs::path home = work / "home";
    const fs::path originals = work / "张三诉李四";
    generate(originals, files, megabytes << 20);

    // The child must find this same data, so the path starts at the home that the environment
    // below hands it as XDG_DATA_HOME.
    const auto paths = base::build_v5_paths(
        home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data", base::AppVariant::Stable);
    std::string case_id;
    {
        // The pool and its handle are local to this block, so this process lets go of them before
        // the child is started; only case_id is carried out.
        auto opened = db::open_v5_pool(paths);
        if (!opened) die(opened.error().text());
        auto database = std::make_shared<db::V5Database>(std::move(*opened));
        const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4();
        {
            auto conn = database->acquire();
            if (!conn) die(conn.error().text());
            const std::string t = "'2026-01-01T00:00:00+00:00'";
            // The principal's row names the data space by id, so the space is inserted first. The
            // import below is given both ids.
            if (!conn->get().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t +
                              "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                              "created_at) VALUES ('" + principal + "', '" + space + "', 'local_user', '" +
                              core::new_uuid_v4() + "', " + t + ")"))
                die("cannot seed the data space");
        }
        auto unavailable = std::make_shared<const case_import::AnalysisAuthority>(
            case_import::AnalysisAuthority::unavailable("pi_runtime_missing"));
        auto imported = case_import::register_case_import(database, {}, space, principal,
                                                          {originals.string(), "civil_commercial"}, std::nullopt,
                                                          unavailable);
        if (!imported) die(std::string(imported.error().code()));
        case_id = imported->case_id;
    }
    // The temporary stream closes at the end of this statement, so the settings are written out
    // before the first child reads them.
    std::ofstream(paths.app_root / "settings.json") << "{\"mcp_case_data_enabled\": true}";

    const std::string env = "env HOME=" + quoted(home.string()) + " XDG_DATA_HOME=" + quoted(home.string()) +
                            " XDG_CONFIG_HOME=" + quoted((home / "config").string()) + " ";
    const fs::path targets = work / "targets";
    // Both lambdas count with the same n, so no target name is used twice in a run.
    int n = 0;
    auto ours = [&] {
        const fs::path target = targets / ("ours" + std::to_string(n++));
        fs::create_directories(target);
        const core::Json args{{"case_id", case_id}, {"target_dir", target.string()}, {"include_originals", true}};
        // The clock starts once the folder and the arguments are ready, so the figure covers the
        // shell, the program's start and the export, but no preparation.
        const auto start = Clock::now();
        if (run(env + quoted(QM_QUILLMARK_BIN) + " --mcp-call export_case_copy " + quoted(args.dump()) + " > /dev/null") != 0)
            die("the export failed");
        const double ms = ms_since(start);
        fs::remove_all(target);
        return ms;
    };
    auto bare = [&] {
        const fs::path target = targets / ("bare" + std::to_string(n++));
        fs::create_directories(target);
        const auto start = Clock::now();
        // The fresh target holds no 原件 yet, so cp creates it as the copy itself instead of nesting
        // the folder inside it. The null-separated list keeps odd file names whole.
        if (run("cp -r " + quoted(originals.string()) + " " + quoted((target / "原件").string()) + " && find " +
                quoted(target.string()) + " -type f -print0 | xargs -0 sha256sum > /dev/null") != 0)
            die("the baseline failed");
        const double ms = ms_since(start);
        fs::remove_all(target);
        return ms;
    };
    const auto samples = bench::alternate(rounds, ours, bare);
    // The ratio is taken between the two medians, not as a median of per-round ratios: 1300 ms
    // against 1000 ms prints 1.30.
    const double o = median(samples.ours), b = median(samples.bare);
    std::printf("export_case_copy with originals (%d files, %llu MB): %.0f ms; cp -r + sha256sum: %.0f ms; ratio %.2f "
                "(goal <= 1.3)\n",
                files, static_cast<unsigned long long>(megabytes), o, b, o / b);
    // With an error code passed in, a failed removal does not throw after the result has been
    // printed.
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
