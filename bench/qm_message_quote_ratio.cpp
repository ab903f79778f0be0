// A workbench message quoting ten case materials with 50 MB originals, from
// send_workbench_message to its accepted outcome, against sha256sum of the
// same ten files once, in one run. The materials are as the import leaves
// them: originals in a real case folder, each read into an active source
// view and sealed into a complete inventory scan. The dispatch accepts at
// once, so the figure is the send's own work (the admission checks every
// original on disk). Both sides read warm files; the figures are medians of
// interleaved rounds after one warm-up round each.
// Goal: the send at most 2.3× the baseline.
// Usage: qm_message_quote_ratio [rounds [megabytes]]   (default 5, 50)
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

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
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "case/materials/candidate_text.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/source_view_activation.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int kMaterials = 10;
const std::string kT = "2026-01-01T00:00:00+00:00";

// Lines of plain text, different in every file, of about `bytes`.
std::string original_text(int n, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 256);
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(n + 1);
    char line[160];
    while (out.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int len = std::snprintf(line, sizeof line, "第%d号材料 %016llx：原告诉称，被告借款十万元至今未还。\n", n,
                                      static_cast<unsigned long long>(x));
        out.append(line, static_cast<std::size_t>(len));
    }
    return out;
}

void exec(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    if (!conn || !conn->get().exec(sql)) die("cannot seed: " + sql.substr(0, 120));
}

struct Seeded : bench::BenchHome {
    fs::path folder;
    std::string space, case_id, root_id, workspace, session;
    std::vector<std::string> materials;   // link ids
    std::vector<fs::path> originals;
};

// A data space with one litigation case whose material root is `folder`,
// the case workspace with its conversation and idle session, and ten
// materials sealed into one complete inventory scan.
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
    s.workspace = core::new_uuid_v4();
    s.session = core::new_uuid_v4();
    const std::string conversation = core::new_uuid_v4();
    exec(database,
         "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
         "updated_at) VALUES ('" + s.workspace + "', '" + s.space + "', 'case', '" + s.case_id + "', '案件台', 1, " +
             t + ", " + t + ");"
         "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
         "VALUES ('" + conversation + "', '" + s.space + "', '" + s.workspace + "', '新对话', " + t + ", " + t + ");"
         "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             s.session + "', '" + s.space + "', '" + conversation + "', " + t + ", " + t + ");"
         "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
         "VALUES ('" + conversation + "', '" + s.session + "', 1, " + t + ")");

    materials::InventoryRevisionInput scan = bench::first_inventory_scan(seeded);
    for (int n = 0; n < kMaterials; ++n) {
        const std::string name = "材料" + std::to_string(n + 1) + ".txt";
        const std::string relative = "证据/" + name;
        const fs::path original = s.folder / relative;
        fs::create_directories(original.parent_path());
        const std::string bytes_on_disk = original_text(n, bytes);
        if (!core::atomic_replace_file(original, bytes_on_disk)) die("cannot write " + original.string());
        const std::string link = bench::seed_case_material(
            database,
            {s.space, s.case_id, s.root_id, s.paths.source_views_dir, original, relative, name, bytes_on_disk,
             "第" + std::to_string(n + 1) + "号材料：原告诉称，被告借款十万元至今未还。", t},
            scan);
        s.materials.push_back(link);
        s.originals.push_back(original);
    }
    bench::seal_inventory_scan(database, scan);
    return s;
}

std::int64_t revision_of(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    if (!conn) die("no connection");
    auto st = conn->get().prepare_uncached(sql);
    if (!st) die(st.error().text());
    auto row = st->step();
    if (!row || !*row) die("no row: " + sql);
    return st->column_int64(0);
}

// One send of a message quoting all ten materials; its time in ms.
double send_once(Seeded& s) {
    using namespace workbench_messages;
    WorkbenchMessageInput in;
    in.workspace_id = s.workspace;
    in.expected_workspace_revision =
        revision_of(*s.database, "SELECT revision FROM workbench_workspaces WHERE id = '" + s.workspace + "'");
    in.session_id = s.session;
    in.expected_session_revision =
        revision_of(*s.database, "SELECT revision FROM agent_sessions WHERE id = '" + s.session + "'");
    in.request_id = core::new_uuid_v4();
    in.content = "请对照这十份证据，整理借款的时间和金额。";
    in.referenced_item_ids = s.materials;
    std::size_t quoted = 0;
    const TurnDispatch accept = [&](const WorkbenchTurnRequest& turn) -> std::expected<void, std::string> {
        quoted = turn.references.size();
        if (!turn.unreadable_materials.empty()) return std::unexpected(std::string("quoted originals unreadable"));
        return {};
    };
    const auto start = Clock::now();
    auto out = send_workbench_message(in, workbench_message_payload_sha256(in), std::nullopt, *s.database, s.space,
                                      accept);
    const double ms = ms_since(start);
    if (!out) die("the send failed: " + out.error());
    if (out->status != WorkbenchMessageOutcome::Status::Accepted)
        die("the send was not accepted: " + out->code + " " + out->reason.value_or(""));
    if (quoted != static_cast<std::size_t>(kMaterials)) die("the turn does not quote the ten materials");
    return ms;
}

// sha256sum of the ten files once; its time in ms.
double sha256sum_once(const std::vector<fs::path>& files) {
    std::vector<std::string> args = {"sha256sum"};
    for (const auto& f : files) args.push_back(f.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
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
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 50;
    auto seeded = qm::seed(megabytes << 20);
    std::printf("%d materials of %zu MB sealed into the case's inventory\n", qm::kMaterials, megabytes);
    // One warm-up round each, then interleaved rounds.
    qm::send_once(seeded);
    qm::sha256sum_once(seeded.originals);
    std::vector<double> sends, sums;
    for (int i = 0; i < rounds; ++i) {
        sends.push_back(qm::send_once(seeded));
        sums.push_back(qm::sha256sum_once(seeded.originals));
    }
    const double send = qm::median(sends), sum = qm::median(sums);
    std::printf("send_workbench_message quoting %d materials: %.1f ms (median of %d)\n", qm::kMaterials, send, rounds);
    std::printf("sha256sum of the %d files once: %.1f ms (median of %d)\n", qm::kMaterials, sum, rounds);
    std::printf("ratio %.2f (goal <= 2.3)\n", send / sum);
    std::error_code ec;
    seeded.database.reset();
    fs::remove_all(seeded.home, ec);
    return 0;
}
