// The program killed with -9 in the middle of a fetch run: the test runs
// this very program again as the process that is killed, while one of the
// stand-in sites holds a request of the run. After the kill nothing of the
// run's browser is left, every stored notice is whole, and a new run over
// the same data folder takes the lock, clears the killed run's browser work
// folder and completes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "enforcement/bid_radar/commands.h"
#include "enforcement/bid_radar/run_state.h"
#include "enforcement/bid_radar/store.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_tender_sites.h"

namespace qm::bid_radar {
namespace {

namespace fs = std::filesystem;
using commands::call_command;
using core::Json;
using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;
using testing::FakeCcgpSite;
using testing::FakeTenderSites;

constexpr const char* kKilledChild = "QM_BID_RADAR_KILLED_CHILD";
constexpr const char* kChromium = "/usr/bin/chromium";

// The data folder of the stable variant under `home`, as the parent and
// the killed program both see it.
base::V5Paths paths_at(const fs::path& home) {
    return base::build_v5_paths(home / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data",
                                base::AppVariant::Stable);
}

// The program's composition of the radar, on the data folder under `home`:
// the business database, the one run lock, the run state, the browser of
// 中国政府采购网 working under the folder, the sites on loopback.
class Radar {
public:
    Radar(const fs::path& home, const std::string& ccgp_root, const Json& site_roots) : table_(&queue()) {
        auto database = db::open_v5_pool(paths_at(home));
        if (!database) throw std::runtime_error(database.error().text());
        register_bid_radar_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(std::move(*database)));
        state_.manage(std::make_shared<BidRadarRunLock>());
        state_.manage(std::make_shared<BidRadarRunState>());
        auto setup = std::make_shared<BidRadarRunSetup>();
        setup->options = BidRadarRunOptions{0.0, "2025-03-10"};
        for (const auto& [id, root] : site_roots.items()) setup->site_roots[id] = root.get<std::string>();
        setup->site_roots["ccgp"] = ccgp_root;
        const fs::path work = home / "runtime" / "bid-radar";
        setup->ccgp_tools = [work] { return std::optional(CcgpBrowserTools{QM_RUNTIME_EXE, kChromium, work, true}); };
        state_.manage(setup);
    }
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }

private:
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandTable table_;
    ManagedState state_;
};

// Run only as the killed program: one refresh, which the parent ends.
TEST(BidRadarKilledChild, RefreshesUntilKilled) {
    const char* told = std::getenv(kKilledChild);
    if (!told) GTEST_SKIP() << "run by the killed-program test";
    const Json args = Json::parse(std::string(told));
    Radar radar(args["home"].get<std::string>(), args["ccgp"].get<std::string>(), args["sites"]);
    (void)radar.call("bid_radar_refresh");
    std::_Exit(4);  // the run ended before the parent killed it
}

struct Proc {
    pid_t pid;
    pid_t group;
};

// Live processes whose command line names the folder: the runtime, Node
// and the browser of a run working there.
std::vector<Proc> processes_naming(const std::string& folder) {
    std::vector<Proc> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
        std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (text.find(folder) == std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        out.push_back(Proc{pid, ::getpgid(pid)});
    }
    return out;
}

bool group_alive(pid_t group) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (::getpgid(std::stoi(name)) != group) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return true;
    }
    return false;
}

struct StoredNotice {
    std::string source_id;
    std::optional<std::string> purchaser;
    std::optional<std::int64_t> budget;
    bool checked = false;
};

// Every stored notice, each asserted whole: the fields a notice is stored
// with are all there.
std::map<std::string, StoredNotice> stored_notices(const db::V5Database& database) {
    std::map<std::string, StoredNotice> out;
    auto conn = database.acquire();
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto q = conn.value()->query(
        "SELECT id, source_id, source_url, title, published_at, raw_hash, first_seen_at, last_seen_at, "
        "purchaser_name, budget_amount_cents, details_checked_at FROM bid_notices");
    EXPECT_TRUE(q);
    if (!q) return out;
    while (q->step().value_or(false)) {
        const std::string id = q->column_text(0);
        for (int c = 1; c <= 7; ++c) EXPECT_FALSE(q->column_text(c).empty()) << id << " column " << c;
        out[id] = StoredNotice{q->column_text(1), q->column_optional_text(8), q->column_optional_int64(9),
                               q->column_optional_text(10).has_value()};
    }
    return out;
}

// 全国公共资源交易平台 answers one full page, one of them about legal
// services, then its rate-limit page; the other sites have nothing.
void fill_sites(FakeTenderSites& sites) {
    std::vector<std::string> records;
    for (int i = 0; i < 20; ++i)
        records.push_back(testing::tender::ggzy_record(
            "d" + std::to_string(i), i == 0 ? std::string("某市司法局法律顾问服务") : "办公家具采购" + std::to_string(i),
            "交易公告", "北京市", "2025-03-05"));
    sites.ggzy.reply("1", testing::tender_json(testing::tender::ggzy_list(records)));
    sites.ggzy.reply("2", testing::tender_rate_limit_page());
    sites.ggzy.page("/information/deal/d0",
                    testing::tender_html("<p>采购人：某市司法局；</p><p>预算金额：30万元</p>"));
}

// The browser work folders ("ccgp-…") below the radar's runtime folder.
std::set<std::string> work_folders(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("ccgp-")) out.insert(it->path().filename().string());
    return out;
}

Json outcome_of(const Json& summary, std::string_view source) {
    for (const Json& s : summary["sources"])
        if (s["sourceId"] == source) return s;
    return Json();
}

struct KillCase {
    const char* name;
    // The request the stand-in holds while the program is killed.
    const char* held_path;
    // Whether the run's browser is up at that moment.
    bool browser_up;
    // Stored before the kill: source ids of the notices.
    std::multiset<std::string> stored_before;
    // The next run's new notices of 中国政府采购网 and 全国公共资源交易平台.
    int ccgp_inserted;
    int ggzy_inserted;
};

TEST(BidRadarKilled, NothingOfTheRunOutlivesTheProgramAndTheNextRunCompletes) {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "no Chromium on this machine";
    const std::vector<KillCase> cases = {
        // In the middle of 中国政府采购网, its browser reading a detail page;
        // nothing of the run is stored yet.
        {"browser", "/cggg/zygg/zbgg/202503/t20250308_2.htm", true, {}, 1, 1},
        // In the detail pass after the nine sources: their notices stored,
        // 全国公共资源交易平台's one not yet completed from its page.
        {"detail pass", "/information/deal/d0", false, {"ccgp", "ggzy"}, 0, 0},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        db::testing::TempDir dir;
        const fs::path home = fs::canonical(dir.path());
        {
            auto database = db::testing::copy_business_database(paths_at(home));
            ASSERT_TRUE(database);
            BidRadarSettings settings;
            settings.enabled = true;
            settings.regions = {"北京市"};
            ASSERT_TRUE(save_bid_radar_settings(*database, settings));
        }
        FakeCcgpSite ccgp;
        FakeTenderSites sites;
        std::atomic<bool> held{false}, killed{false};
        const auto hold = [&](const std::string& path) {
            if (path != c.held_path || held.exchange(true)) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!killed && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        ccgp.on_request = hold;
        sites.ggzy.on_request = hold;
        fill_sites(sites);
        Json roots = Json::object();
        for (const auto& [id, root] : sites.site_roots()) roots[id] = root;

        const std::string told = Json{{"home", home.string()}, {"ccgp", ccgp.root()}, {"sites", roots}}.dump();
        // The environment is made before the fork: the child only execs.
        std::vector<std::string> env_text = {std::string(kKilledChild) + "=" + told};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with(std::string(kKilledChild) + "=")) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        char name[] = "qm_bid_radar_test";
        char filter[] = "--gtest_filter=BidRadarKilledChild.RefreshesUntilKilled";
        char* argv[] = {name, filter, nullptr};
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execve("/proc/self/exe", argv, env.data());
            std::_Exit(6);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        int status = 0;
        bool ended = false;
        while (!held) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string folder = (home / "runtime" / "bid-radar").string();
        const std::vector<Proc> before = processes_naming(folder);
        if (!ended) {
            ASSERT_EQ(::kill(child, SIGKILL), 0);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        killed = true;
        ASSERT_TRUE(held) << "the run never reached " << c.held_path << ", status " << status;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        // The runtime, Node and the browser go with the program; only its
        // work folder stays behind until the next run.
        EXPECT_EQ(!before.empty(), c.browser_up);
        const std::set<std::string> left_by_killed = work_folders(folder);
        EXPECT_EQ(!left_by_killed.empty(), c.browser_up);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const auto anything_left = [&] {
            if (!processes_naming(folder).empty()) return true;
            for (const Proc& p : before)
                if (group_alive(p.group)) return true;
            return false;
        };
        while (anything_left() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(processes_naming(folder).empty());
        for (const Proc& p : before) EXPECT_FALSE(group_alive(p.group)) << "group " << p.group;

        // Restarted: every notice stored is whole, the killed run left no
        // run behind, and the next one takes the lock and completes.
        Radar radar(home, ccgp.root(), roots);
        auto pool = db::open_v5_pool(paths_at(home));
        ASSERT_TRUE(pool);
        std::multiset<std::string> sources_before;
        for (const auto& [id, n] : stored_notices(*pool)) {
            sources_before.insert(n.source_id);
            EXPECT_FALSE(n.checked && n.source_id == "ggzy") << id;
        }
        EXPECT_EQ(sources_before, c.stored_before);
        const Json status_before = *radar.call("bid_radar_run_status").json();
        EXPECT_EQ(status_before["running"], false);
        EXPECT_EQ(status_before["lastRunAt"], nullptr);

        const CommandAnswer again = radar.call("bid_radar_refresh");
        ASSERT_TRUE(again.ok()) << again.error()->text();
        const Json summary = *again.json();
        ASSERT_EQ(summary["sources"].size(), 9u);
        const Json ccgp_outcome = outcome_of(summary, "ccgp");
        EXPECT_EQ(ccgp_outcome["failures"], Json::array()) << ccgp_outcome.dump();
        EXPECT_EQ(ccgp_outcome["inserted"], c.ccgp_inserted);
        EXPECT_EQ(outcome_of(summary, "ggzy")["inserted"], c.ggzy_inserted);
        const auto after = stored_notices(*pool);
        ASSERT_EQ(after.size(), 2u);
        for (const auto& [id, n] : after) {
            if (n.source_id == "ccgp") EXPECT_EQ(n.budget, 50'000'000) << id;
            if (n.source_id == "ggzy") {
                EXPECT_EQ(n.purchaser, "某市司法局") << id;
                EXPECT_TRUE(n.checked) << id;
            }
        }
        // The next run cleared the killed run's work folder and removed its own.
        EXPECT_EQ(work_folders(folder), std::set<std::string>());
        const Json status_after = *radar.call("bid_radar_run_status").json();
        EXPECT_EQ(status_after["running"], false);
        EXPECT_EQ(status_after["lastRunAt"], summary["startedAt"]);
        EXPECT_TRUE(processes_naming(folder).empty());
    }
}

}  // namespace
}  // namespace qm::bid_radar
