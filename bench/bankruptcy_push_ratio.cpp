// A push of 200 local items (50 projects, each with a task, a progress note
// and a management item) into a freshly generated team Base through
// run_team_base_push — snapshot, per item the lookup by vu ID, the journal
// intent, the create, the read-back and the link, each committed — against
// a bare program that runs the same invocations of the tool's stand-in one
// after another and makes three durable (fsync'd) commits per created record.
// Each private folder the program ran the tool in (one per item, one per
// read-back, one per table's field read) has its own owner-only folder on
// the bare side too, made before its first run there and removed with its
// contents after its last, so the ratio leaves that required work out of our
// overhead. Starts of the tool that the program spaced 200 ms apart are
// spaced alike on the bare side. Rounds alternate which side goes first; the
// figures are medians and the range.
// Goal: the push at most 1.3× the baseline. The program's own processor time
// on each side (user and system, the tool's runs not counted) is printed too:
// on a loaded machine it tells the two sides apart better than the clock.
// Usage: qm_bankruptcy_push_ratio [rounds]   (default 5)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/transfer/team_push.h"
#include "bench_support.h"
#include "foundation/core/json.h"
#include "foundation/core/process.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using core::Json;
using testing::FakeLarkCli;
constexpr int kProjects = 50;  // four items each

// This process's processor time so far, in milliseconds.
double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Whether the tool ran in one of the program's private working folders.
bool is_private_folder(const std::string& cwd) {
    return fs::path(cwd).filename().string().starts_with("quillmark-bankruptcy-");
}

// An owner-only folder of a unique name under the temporary folder, as the
// program makes them.
fs::path make_private_folder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "qm-bench-bare-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) bench::die("cannot make a private folder");
    return tmpl;
}

struct Bench {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    bankruptcy::FeishuCliContext ctx{.tool_path = fake.tool().string()};
    bankruptcy::CliLocator locate = [this]() -> std::expected<bankruptcy::FeishuCliContext, std::string> {
        return ctx;
    };
    core::ManualClock clock;
    qm::testing::TempDir dir;
    std::optional<db::V5Database> database;
    fs::path bare_dir = bench::make_temp_dir("bare");
    int round = 0;
    std::vector<double> cpu_ours, cpu_bare;
    std::size_t folders_bare = 0;  // private folders the last bare run made
    // The last push's invocations, and whether each start waited for the
    // 200 ms spacing after the one before.
    std::vector<FakeLarkCli::Invocation> invocations;
    std::vector<bool> spaced;
    // The team Base's file as it stood before that push; the bare side starts
    // from it too.
    fs::path base_file;
    std::string base_before;
    // Per table, the payload of each record the push created, in order.
    std::map<std::string, std::vector<std::string>> payloads;
    std::map<std::string, std::size_t> creates_per_table;  // the push's creates per table

    Bench() {
        bankruptcy::set_feishu_cache_clock(&clock);
        fake.sign_in();
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        if (!opened) bench::die("cannot open the business database");
        database.emplace(std::move(*opened));
        exec("CREATE TABLE bench_push_marks(id INTEGER PRIMARY KEY, item TEXT NOT NULL, at TEXT NOT NULL)");
    }
    ~Bench() {
        bankruptcy::set_feishu_cache_clock(nullptr);
        std::error_code ec;
        fs::remove_all(bare_dir, ec);
    }
    void exec(const std::string& sql) { db::testing::exec_unguarded(*database, "", sql); }

    // A new installation with its own team Base and 200 items to push.
    std::string seed() {
        const std::string inst = "00000000-0000-4000-8000-" + std::string(8, '0') + std::to_string(1000 + ++round);
        clock.advance(std::chrono::seconds(601));
        auto made = bankruptcy::create_or_resume_scoped(ctx, database->pool(), inst, std::nullopt);
        if (!made) bench::die("team Base: " + made.error());
        base_file = fake.state() / "bases" / (made->target.base_token + ".json");
        std::string projects, tasks, progress, items;
        for (int i = 0; i < kProjects; ++i) {
            const std::string n = std::to_string(round) + "_" + std::to_string(i);
            const auto sep = [&](std::string& s) { s += s.empty() ? "" : ","; };
            sep(projects);
            projects += "('" + inst + "','lp" + n + "','某某公司破产清算案第" + n + "号','x','x')";
            sep(tasks);
            tasks += "('" + inst + "','lt" + n + "','lp" + n + "','债权审查第" + n + "批','审查','2024-03-05','1','x')";
            sep(progress);
            progress += "('" + inst + "','lg" + n + "','local','','','lp" + n + "','lt" + n + "','c1','已核对第" + n +
                        "批申报材料','2024-03-05T10:00:00+08:00')";
            sep(items);
            items += "('" + inst + "','li" + n + "','lp" + n + "','第" + n + "次协调会','协调','1','2024-03-06T08:00:00Z')";
        }
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES " + projects);
        exec("INSERT INTO bankruptcy_local_tasks(installation_id,id,project_id,name,category,start_date,created_at,"
             "updated_at) VALUES " + tasks);
        exec("INSERT INTO bankruptcy_task_progress(installation_id,id,source,account_fingerprint,base_url,project_id,"
             "task_id,case_id,note,created_at) VALUES " + progress);
        exec("INSERT INTO bankruptcy_local_management_items(installation_id,id,project_id,title,item_type,created_at,"
             "updated_at) VALUES " + items);
        return inst;
    }

    double ours() {
        const std::string inst = seed();
        clock.advance(std::chrono::seconds(601));
        const std::size_t before = fake.invocations().size();
        std::ifstream in(base_file, std::ios::binary);
        base_before.assign(std::istreambuf_iterator<char>(in), {});
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        auto run = bankruptcy::run_team_base_push(database->pool(), locate, inst, std::nullopt, [](const Json&) {});
        cpu_ours.push_back(cpu_ms() - cpu_start);
        const double ms = bench::ms_since(start);
        if (!run) bench::die("push: " + run.error());
        if ((*run)["completed"] != kProjects * 4) bench::die("the push did not complete every item: " + run->dump());
        for (const Json& item : (*run)["items"])
            if (item.value("status", "") == "failed") bench::die("an item failed: " + item.dump());
        // The records as the stand-in stored them (by field name), keyed back
        // by field id: the payloads the program sent.
        payloads.clear();
        std::ifstream stored(base_file, std::ios::binary);
        const Json after = Json::parse(stored);
        for (const auto& [table, records] : after["records"].items()) {
            std::map<std::string, std::string> ids;
            for (const Json& f : after["fields"][table]) ids[f["name"].get<std::string>()] = f["field_id"].get<std::string>();
            for (const Json& r : records) {
                Json fields = Json::object();
                for (const auto& [name, value] : r.items())
                    if (name != "record_id") fields[ids.contains(name) ? ids[name] : name] = value;
                payloads[table].push_back(Json{{"create_records", Json::array({fields})}}.dump());
            }
        }
        auto all = fake.invocations();
        invocations.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        creates_per_table.clear();
        for (const auto& inv : invocations)
            if (inv.args.size() > 5 && inv.args[1] == "+record-batch-create") ++creates_per_table[inv.args[5]];
        spaced.assign(invocations.size(), false);
        for (std::size_t i = 1; i < invocations.size(); ++i)
            spaced[i] = invocations[i].at_ms - invocations[i - 1].at_ms >= 195;
        return ms;
    }

    // The same invocations, one after another, a payload file where the
    // program passed one, and three durable commits per created record.
    double bare() {
        if (invocations.empty()) bench::die("no push to replay");
        std::ofstream(base_file, std::ios::binary | std::ios::trunc) << base_before;
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        folders_bare = 0;
        auto last_start = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        int mark = 0;
        std::map<std::string, std::size_t> used;
        // The program's folders by name, each one's last run, and the bare
        // side's folder standing in for it while it is in use.
        std::map<std::string, std::size_t> last_use;
        for (std::size_t i = 0; i < invocations.size(); ++i)
            if (is_private_folder(invocations[i].cwd)) last_use[invocations[i].cwd] = i;
        std::map<std::string, fs::path> mirror;
        for (std::size_t i = 0; i < invocations.size(); ++i) {
            const std::string& theirs = invocations[i].cwd;
            fs::path folder = bare_dir;
            if (last_use.contains(theirs)) {
                auto [it, fresh] = mirror.try_emplace(theirs);
                if (fresh) it->second = make_private_folder();
                folder = it->second;
            }
            core::ProcessSpec spec;
            spec.program = fake.tool();
            spec.args = invocations[i].args;
            spec.cwd = folder;
            spec.env_set = bankruptcy::cli_child_env(std::nullopt);
            bool creates = false;
            for (std::size_t a = 0; a + 1 < spec.args.size(); ++a) {
                if (spec.args[a] == "--json" && spec.args[a + 1].starts_with("@")) {
                    const std::string table = invocations[i].args[5];
                    const auto& sent = payloads[table];
                    // The push's records are the table's last ones.
                    const std::size_t n = sent.size() - std::min(sent.size(), creates_per_table[table]) + used[table]++;
                    std::ofstream(folder / spec.args[a + 1].substr(1), std::ios::trunc)
                        << (n < sent.size() ? sent[n] : std::string(R"({"create_records":[{}]})"));
                }
                if (spec.args[a] == "--output")
                    spec.args[a + 1] = (folder / fs::path(spec.args[a + 1]).filename()).string();
            }
            creates = spec.args.size() > 1 && spec.args[1] == "+record-batch-create";
            if (spaced[i]) std::this_thread::sleep_until(last_start + bankruptcy::kCliPacingInterval);
            last_start = std::chrono::steady_clock::now();
            auto ran = core::run_process(spec);
            if (!ran) bench::die("bare run of the stand-in failed");
            (void)core::parse_json(ran->stdout_data);
            if (auto it = last_use.find(theirs); it != last_use.end() && it->second == i) {
                std::error_code ec;
                fs::remove_all(mirror.at(theirs), ec);
                mirror.erase(theirs);
                ++folders_bare;
            }
            // The intent before the create, the link and the cleared intent after it.
            if (creates)
                for (int c = 0; c < 3; ++c) {
                    auto conn = database->pool().acquire();
                    if (!conn || !conn->get().execute("INSERT INTO bench_push_marks(item,at) VALUES(?,?)",
                                                      std::to_string(++mark), core::now_rfc3339()))
                        bench::die("bare commit");
                }
        }
        cpu_bare.push_back(cpu_ms() - cpu_start);
        return bench::ms_since(start);
    }
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = qm::bench::rounds_argument(argc, argv, 5);
    qm::Bench bench;
    auto samples = qm::bench::alternate(rounds, [&] { return bench.ours(); }, [&] { return bench.bare(); });
    std::size_t spaced = 0;
    for (bool s : bench.spaced) spaced += s ? 1 : 0;
    const auto [ours_lo, ours_hi] = std::minmax_element(samples.ours.begin(), samples.ours.end());
    const auto [bare_lo, bare_hi] = std::minmax_element(samples.bare.begin(), samples.bare.end());
    const double ours = qm::bench::median(samples.ours), bare = qm::bench::median(samples.bare);
    std::printf("push of %d items: ours %.1f ms (%.1f-%.1f), bare %.1f ms (%.1f-%.1f), ratio %.2fx (goal <= 1.3x); "
                "%zu tool runs, %zu of them spaced 200 ms, %zu private folders a side\n",
                qm::kProjects * 4, ours, *ours_lo, *ours_hi, bare, *bare_lo, *bare_hi, ours / bare,
                bench.invocations.size(), spaced, bench.folders_bare);
    const double cpu_ours = qm::bench::median(bench.cpu_ours), cpu_bare = qm::bench::median(bench.cpu_bare);
    std::printf("program processor time: ours %.1f ms, bare %.1f ms (medians), %.2f ms more an item\n", cpu_ours,
                cpu_bare, (cpu_ours - cpu_bare) / (qm::kProjects * 4));
    return 0;
}
