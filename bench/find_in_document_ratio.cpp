// find_in_document over a 20 MB recognised text against `grep -c -F -i` on
// the same file, in one run. The material is as the import leaves it: an
// original in a real case folder, its recognised text (page-marked lines of
// a long record) in an active source view, sealed into a complete
// inventory scan. The tool call is the whole call: the case's list, the
// doc_id's resolution, the checked read of the text, the search (every
// overlapping match counted, ASCII letters folded) and the answer; grep
// reads the same source-view file and counts its matching lines. Both sides
// read warm files; the figures are medians of interleaved rounds after one
// warm-up round each. Two queries: Chinese text, and ASCII letters in
// another case.
// Goal: the tool call at most 2× grep.
// Usage: qm_find_in_document_ratio [rounds [megabytes]]   (default 9, 20)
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

#include "bench_home.h"
#include "bench_support.h"
#include "case_material_seed.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "case/case_reads/material_tools.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "case/materials/inventory_scan.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

const std::string kT = "2026-01-01T00:00:00+00:00";

// Page-marked lines of a loan record, different on every line, of about `bytes`.
std::string recognised_text(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    char line[200];
    int page = 0, lines = 0;
    while (out.size() < bytes) {
        if (lines++ % 60 == 0) {
            if (page) out += "\n\n";
            out += "--- 第 " + std::to_string(++page) + " 页 ---\n\n";
        }
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int len = std::snprintf(line, sizeof line,
                                      "第%d行 编号%016llx：原告诉称，被告于二〇二一年借款十万元，Loan Agreement 载明按月还款。\n",
                                      lines, static_cast<unsigned long long>(x));
        out.append(line, static_cast<std::size_t>(len));
    }
    return out;
}

struct Seeded : bench::BenchHome {
    fs::path folder, view_file;
    std::string space, case_id, root_id, doc_id;
};

// A data space with one litigation case holding one material whose
// recognised text is `bytes` long.
Seeded seed(std::size_t bytes) {
    Seeded s;
    bench::open_bench_home(s);
    s.folder = s.home / "案件" / "王五诉赵六借款纠纷";
    auto& database = *s.database;
    const std::string t = "'" + kT + "'";
    const auto seeded = bench::seed_litigation_case(database, s.folder, "王五诉赵六借款纠纷", t);
    s.space = seeded.space;
    s.case_id = seeded.case_id;
    s.root_id = seeded.root_id;
    materials::InventoryRevisionInput scan = bench::first_inventory_scan(seeded);
    const std::string name = "庭审笔录.pdf", relative = "证据/" + name;
    const fs::path original = s.folder / relative;
    fs::create_directories(original.parent_path());
    const std::string bytes_on_disk = "%PDF-1.4 scanned record " + core::new_uuid_v4();
    if (!core::atomic_replace_file(original, bytes_on_disk)) die("cannot write " + original.string());
    s.doc_id = bench::seed_case_material(database,
                                         {s.space, s.case_id, s.root_id, s.paths.source_views_dir, original, relative,
                                          name, bytes_on_disk, recognised_text(bytes), t},
                                         scan);
    bench::seal_inventory_scan(database, scan);

    auto conn = database.acquire();
    if (!conn) die("no connection");
    auto st = conn->get().prepare_uncached("SELECT markdown_ref FROM source_views WHERE state = 'active' AND "
                                           "document_link_id = '" + s.doc_id + "'");
    if (!st) die(st.error().text());
    auto row = st->step();
    if (!row || !*row) die("the material has no active source view");
    s.view_file = s.paths.source_views_dir / st->column_text(0);
    return s;
}

// One find_in_document call; its time in ms and its total match count.
double find_once(const Seeded& s, const host_tools::ToolSet& tools, const std::string& query, int64_t* total) {
    const host_tools::HostTool* tool = host_tools::find_tool_by_name(tools, "find_in_document");
    if (!tool) die("no find_in_document");
    host_tools::ToolCallContext context;
    context.database = s.database;
    context.case_id = s.case_id;
    const auto start = Clock::now();
    auto out = tool->call(core::Json{{"doc_id", s.doc_id}, {"query", query}}, context);
    const double ms = ms_since(start);
    if (!out) die("find_in_document failed: " + out.error().text());
    auto parsed = core::parse_json(out->content);
    if (!parsed || !parsed->contains("total_match_count")) die("an answer without a count: " + out->content.substr(0, 300));
    *total = (*parsed)["total_match_count"].get<int64_t>();
    return ms;
}

// grep -c -F -i of the query on the source-view file; its time in ms and its count.
double grep_once(const fs::path& file, const std::string& query, int64_t* lines) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) die("no pipe");
    std::string q = query, f = file.string();
    std::vector<char*> argv = {const_cast<char*>("grep"), const_cast<char*>("-c"), const_cast<char*>("-F"),
                               const_cast<char*>("-i"), const_cast<char*>("--"), q.data(), f.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), environ) != 0) die("cannot run grep");
    ::close(pipe_fds[1]);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) die("grep failed");
    const double ms = ms_since(start);
    ::close(pipe_fds[0]);
    posix_spawn_file_actions_destroy(&actions);
    *lines = std::atoll(out.c_str());
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 20;
    auto seeded = qm::seed(megabytes << 20);
    std::error_code ec;
    std::printf("one material with a recognised text of %.1f MB\n",
                static_cast<double>(std::filesystem::file_size(seeded.view_file, ec)) / (1 << 20));
    const auto tools =
        qm::case_reads::read_only_material_tool_for_case(seeded.database, seeded.paths, seeded.space, seeded.case_id);
    double worst = 0;
    for (const std::string query : {"借款十万元", "loan agreement"}) {
        int64_t total = 0, lines = 0;
        // One warm-up round each, then interleaved rounds.
        qm::find_once(seeded, tools, query, &total);
        qm::grep_once(seeded.view_file, query, &lines);
        std::vector<double> finds, greps;
        for (int i = 0; i < rounds; ++i) {
            finds.push_back(qm::find_once(seeded, tools, query, &total));
            greps.push_back(qm::grep_once(seeded.view_file, query, &lines));
        }
        if (total != lines) qm::bench::die("the counts differ: " + std::to_string(total) + " against " + std::to_string(lines));
        const double find = qm::median(finds), grep = qm::median(greps);
        std::printf("query \"%s\": %lld matches\n", query.c_str(), static_cast<long long>(total));
        std::printf("  find_in_document: %.1f ms (median of %d)\n", find, rounds);
        std::printf("  grep -c -F -i:    %.1f ms (median of %d)\n", grep, rounds);
        std::printf("  ratio %.2f (goal <= 2)\n", find / grep);
        worst = std::max(worst, find / grep);
    }
    std::printf("worst ratio %.2f (goal <= 2)\n", worst);
    seeded.database.reset();
    std::filesystem::remove_all(seeded.home, ec);
    return 0;
}
