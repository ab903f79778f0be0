// Confirming a prepared submission of 50 result files, 256 MiB in all, on a
// Feishu task session over the tool's stand-in — sealing, creating the
// record, uploading each file once and reading every attachment back —
// against a bare program that does the file work a confirmation cannot
// avoid in the same run: per file two copies (the sealed copy and the upload
// copy), three SHA-256 passes (the original, the upload copy and the
// downloaded attachment), and the stand-in's upload and download runs with
// the same arguments as the program's. Rounds alternate which side goes
// first; the figures are medians and the range. Goal: at most 1.3x.
// The program's own processor time on each side (the tool's runs not
// counted) and the tool's runs of one confirmation by command are printed
// too.
// Usage: qm_submission_confirm_ratio   (QM_BENCH_ROUNDS rounds, default 5;
//        QM_BENCH_STEPS=1 prints each confirmation's progress steps with
//        their times, QM_BENCH_DUMP_RUNS=<file> writes the last
//        confirmation's tool runs there, one argument list a line)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "bankruptcy/submission_confirm.h"
#include "bankruptcy/submission_test_fixture.h"
#include "bench_support.h"
#include "core/hash.h"
#include "core/process.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;
constexpr int kFiles = 50;
constexpr std::uint64_t kTotal = 268'435'456;

double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// A file's SHA-256, read in 64 KiB chunks.
std::string bare_hash(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) bench::die("bare: cannot open " + path.string());
    core::Sha256Hasher hasher;
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) hasher.update(buffer.data(), n);
    ::close(fd);
    return hasher.finish_hex();
}

// `from` into a new file `to`, in 64 KiB chunks.
void bare_copy(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) bench::die("bare: cannot copy " + from.string());
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) bench::die("bare: short write");
    ::close(in);
    ::close(out);
}

struct ConfirmRatio : SubmissionFixture {
    std::vector<std::string> files;
    std::vector<std::string> sums;  // per file, in order
    std::vector<FakeLarkCli::Invocation> last;  // the last confirmation's tool runs
    std::vector<double> cpu_ours, cpu_bare;
    std::size_t tool_runs = 0;
    std::map<std::string, std::string> token_names;  // the last confirmation's attachments

    void make_files() {
        std::mt19937_64 random(20240203);
        const std::uint64_t each = kTotal / kFiles;
        for (int i = 0; i < kFiles; ++i) {
            const std::uint64_t size = i + 1 == kFiles ? kTotal - each * (kFiles - 1) : each;
            std::string bytes(size, '\0');
            for (std::size_t b = 0; b + 8 <= bytes.size(); b += 8) {
                const std::uint64_t r = random();
                std::memcpy(bytes.data() + b, &r, 8);
            }
            files.push_back(file("成果/第" + std::to_string(i + 1) + "份.bin", bytes));
            sums.push_back(core::sha256_hex(bytes));
        }
    }
    void drop_attachments(const std::set<std::string>& keep) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fake.state() / "attachments", ec))
            if (!keep.contains(e.path().filename().string())) fs::remove(e.path(), ec);
    }
    std::set<std::string> attachments_of(const std::vector<FakeLarkCli::Invocation>& runs) const {
        std::set<std::string> out;
        for (const auto& inv : runs)
            for (std::size_t a = 0; a + 1 < inv.args.size(); ++a)
                if (inv.args[a] == "--file-token") out.insert(inv.args[a + 1]);
        return out;
    }

    double ours() {
        drop_attachments({});
        later();
        auto preview = prepare(input(files));
        if (!preview) bench::die("prepare: " + preview.error());
        const std::size_t before = fake.invocations().size();
        const auto start = std::chrono::steady_clock::now();
        const bool steps = std::getenv("QM_BENCH_STEPS") != nullptr;
        const SubmissionProgress progress = [&](std::string_view step, unsigned done, unsigned total) {
            if (steps)
                std::printf("    %8.1f ms  %.*s %u/%u\n", bench::ms_since(start), static_cast<int>(step.size()),
                            step.data(), done, total);
        };
        const double cpu_start = cpu_ms();
        auto receipt = confirm_submission(database(), locate, installation, preview->operation_id,
                                          preview->payload_digest, progress);
        cpu_ours.push_back(cpu_ms() - cpu_start);
        const double ms = bench::ms_since(start);
        if (!receipt) bench::die("confirm: " + receipt.error());
        if (receipt->state != "succeeded" || receipt->verified_files != kFiles)
            bench::die("the confirmation did not succeed: " + receipt->state + " " + receipt->message);
        auto all = fake.invocations();
        last.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        tool_runs = last.size();
        token_names.clear();
        for (const Json& record : submissions())
            if (record.value("操作标识", "") == preview->operation_id)
                for (const Json& a : record["本次成果文件"]) token_names[a["file_token"]] = a["name"];
        return ms;
    }

    double bare() {
        if (last.empty()) bench::die("no confirmation to replay");
        std::vector<const FakeLarkCli::Invocation*> uploads, downloads;
        std::map<std::string, const FakeLarkCli::Invocation*> download_of;  // by file name
        for (const auto& inv : last) {
            if (inv.args.size() > 1 && inv.args[1] == "+record-upload-attachment") uploads.push_back(&inv);
            if (inv.args.size() > 1 && inv.args[1] == "+record-download-attachment") {
                const std::string token = *(std::find(inv.args.begin(), inv.args.end(), "--file-token") + 1);
                download_of[token_names[token]] = &inv;
                downloads.push_back(&inv);
            }
        }
        if (uploads.size() != kFiles || downloads.size() != kFiles) bench::die("the replay lacks uploads or downloads");
        std::map<std::string, std::pair<fs::path, std::string>> by_name;
        for (std::size_t i = 0; i < files.size(); ++i)
            by_name[fs::path(files[i]).filename().string()] = {files[i], sums[i]};
        const fs::path work = bench::make_temp_dir("bare");
        const auto run = [&](const FakeLarkCli::Invocation& inv, const fs::path& cwd, const fs::path& output) {
            core::ProcessSpec spec;
            spec.program = fake.tool();
            spec.args = inv.args;
            for (std::size_t a = 0; a + 1 < spec.args.size(); ++a)
                if (spec.args[a] == "--output") spec.args[a + 1] = output.string();
            spec.cwd = cwd;
            spec.env_set = cli_child_env(std::nullopt);
            auto ran = core::run_process(spec);
            if (!ran || !ran->success() || !core::parse_json(ran->stdout_data))
                bench::die("bare run of the stand-in: " + core::Json(spec.args).dump() + " " +
                           (ran ? ran->stdout_data + ran->stderr_data : std::string()));
        };
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        for (int i = 0; i < kFiles; ++i) {
            const fs::path sealed = work / ("sealed" + std::to_string(i)), upload = work / ("upload" + std::to_string(i));
            fs::create_directories(sealed);
            fs::create_directories(upload);
            // The uploads in the program's order; each file's download by its name.
            const auto& args = uploads[i]->args;
            const std::string name = *(std::find(args.begin(), args.end(), "--file") + 1);
            const auto mine = by_name.find(name);
            if (mine == by_name.end()) bench::die("bare: an upload of an unknown file");
            const auto& [original, sum] = mine->second;
            if (bare_hash(original) != sum) bench::die("bare: the original changed");
            bare_copy(original, sealed / name);
            bare_copy(sealed / name, upload / name);
            if (bare_hash(upload / name) != sum) bench::die("bare: the upload copy differs");
            run(*uploads[i], upload, {});
            const fs::path got = work / ("download" + std::to_string(i) + ".bin");
            if (!download_of.contains(name)) bench::die("bare: no download of " + name);
            run(*download_of[name], work, got);
            if (bare_hash(got) != sum) bench::die("bare: the download differs");
            std::error_code ec;
            fs::remove_all(sealed, ec);
            fs::remove_all(upload, ec);
            fs::remove(got, ec);
        }
        cpu_bare.push_back(cpu_ms() - cpu_start);
        const double ms = bench::ms_since(start);
        std::error_code ec;
        fs::remove_all(work, ec);
        drop_attachments(attachments_of(last));
        return ms;
    }
};

TEST_F(ConfirmRatio, FiftyFilesOf256MiBInAll) {
    const char* asked = std::getenv("QM_BENCH_ROUNDS");
    const int rounds = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 5;
    make_files();
    auto samples = bench::alternate(rounds, [&] { return ours(); }, [&] { return bare(); });
    const auto [ours_lo, ours_hi] = std::minmax_element(samples.ours.begin(), samples.ours.end());
    const auto [bare_lo, bare_hi] = std::minmax_element(samples.bare.begin(), samples.bare.end());
    const double o = bench::median(samples.ours), b = bench::median(samples.bare);
    std::printf("confirmation of %d files, %llu bytes: ours %.1f ms (%.1f-%.1f), bare %.1f ms (%.1f-%.1f), "
                "ratio %.2fx (goal <= 1.3x); %zu tool runs of ours, %d uploads and %d downloads bare\n",
                kFiles, static_cast<unsigned long long>(kTotal), o, *ours_lo, *ours_hi, b, *bare_lo, *bare_hi, o / b,
                tool_runs, kFiles, kFiles);
    // The tool's runs of the last confirmation by command.
    std::map<std::string, int> kinds;
    for (const auto& inv : last) {
        std::string kind = inv.args.empty() ? "?" : inv.args[0];
        if (inv.args.size() > 1 && !inv.args[1].starts_with("--")) kind += " " + inv.args[1];
        ++kinds[kind];
    }
    for (const auto& [kind, count] : kinds) std::printf("  %5d  %s\n", count, kind.c_str());
    if (const char* dump = std::getenv("QM_BENCH_DUMP_RUNS"); dump != nullptr && *dump != '\0') {
        if (FILE* f = std::fopen(dump, "w")) {
            for (const auto& inv : last) std::fprintf(f, "%s\n", core::Json(inv.args).dump().c_str());
            std::fclose(f);
        }
    }
    std::printf("program processor time: ours %.1f ms, bare %.1f ms (medians)\n", bench::median(cpu_ours),
                bench::median(cpu_bare));
}

}  // namespace
}  // namespace qm::bankruptcy
