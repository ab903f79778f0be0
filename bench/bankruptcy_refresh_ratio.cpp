// The refresh of a joined Base of six tables, 6,000 records each (three pages
// of 2,000 per table), through refresh_source — the tool's stand-in run for
// the table list, each table's fields and pages, the records read back from
// their files, projected and stored — against a bare program that runs the
// same invocations of the stand-in four at a time and reads their answers and
// record files with the same JSON reader. Rounds alternate which side goes
// first; the figures are medians.
// Goal: the refresh at most 1.3× the baseline.
// Usage: qm_bankruptcy_refresh_ratio [rounds]   (default 3)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/sources/sources.h"
#include "bare_tool_replay.h"
#include "bench_support.h"
#include "foundation/core/json.h"
#include "foundation/core/process.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using core::Json;
using testing::FakeLarkCli;
// Records per table. The constructor's expected 18 record pages follow from it: 6,000 / 2,000 is
// three pages a table, times six tables. Change this number and that check has to change with it.
constexpr int kRecords = 6000;
constexpr const char* kInstallation = "00000000-0000-4000-8000-0000000000b1";
constexpr const char* kToken = "benchRefreshBase01";

// Builds the whole Base as one JSON object with three parts: the table list, and the fields and
// the records, both keyed by table id. The ordered JSON type keeps keys in the order they are
// written here.
nlohmann::ordered_json six_tables() {
    using J = nlohmann::ordered_json;
    J base = {{"tables", J::array()}, {"fields", J::object()}, {"records", J::object()}};
    // Adds one table to all three parts under the same id, so they cannot drift apart. `record` is
    // called with 0 to kRecords - 1 and must give a distinct record_id for each number.
    const auto add = [&](const char* id, const char* name, J fields, auto record) {
        base["tables"].push_back({{"table_id", id}, {"name", name}});
        base["fields"][id] = std::move(fields);
        J records = J::array();
        for (int i = 0; i < kRecords; ++i) records.push_back(record(i));
        base["records"][id] = std::move(records);
    };
    add("tblP", "项目表",
        J::parse(R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},)"
                 R"({"field_id":"fP2","name":"项目负责人","type":"user"},{"field_id":"fP3","name":"当前阶段","type":"text"}])"),
        [](int i) {
            return J{{"record_id", "recP" + std::to_string(i)},
                     {"项目名称", "某某公司破产清算案第" + std::to_string(i) + "号"},
                     {"项目负责人", J::array({{{"id", "ou_alice"}, {"name", "张三"}}})},
                     {"当前阶段", "债权申报"}};
        });
    add("tblT", "任务表",
        J::parse(R"([{"field_id":"fT1","name":"任务名称","type":"text"},)"
                 R"({"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"},)"
                 R"({"field_id":"fT3","name":"经办人","type":"user"},{"field_id":"fT4","name":"计划完成日期","type":"datetime"}])"),
        [](int i) {
            // Task i links to project i % 600, so recT601 points at recP1 and each of the first
            // 600 projects gets ten tasks. The completion date moves on by 86,400,000 ms, one day,
            // per record and starts again after 90.
            return J{{"record_id", "recT" + std::to_string(i)},
                     {"任务名称", "债权审查第" + std::to_string(i) + "批"},
                     {"所属项目", J::array({{{"id", "recP" + std::to_string(i % 600)}}})},
                     {"经办人", J::array({{{"id", "ou_bob"}, {"name", "李四"}}})},
                     {"计划完成日期", 1767225600000LL + 86400000LL * (i % 90)}};
        });
    const std::pair<const char*, const char*> others[] = {
        {"tblA", "档案表"}, {"tblR", "归档申请"}, {"tblD", "文件起草"}, {"tblS", "发文记录"}};
    for (const auto& [id, name] : others)
        add(id, name, J::parse(R"([{"field_id":"f1","name":"文件名","type":"text"}])"), [id](int i) {
            // The table id goes into the record id, as in tblAr0 and tblDr0, because these four
            // tables share one record shape and would otherwise repeat ids.
            return J{{"record_id", std::string(id) + "r" + std::to_string(i)},
                     {"文件名", "关于第" + std::to_string(i) + "号事项的文书"}};
        });
    return base;
}

struct Bench {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Reads `fake`, so it must stay declared after it.
    bankruptcy::FeishuCliContext ctx{.tool_path = fake.tool().string()};
    // The lambda keeps `this`, so a Bench has to stay at the address where it was built.
    bankruptcy::CliLocator locate = [this]() -> std::expected<bankruptcy::FeishuCliContext, std::string> {
        return ctx;
    };
    core::ManualClock clock;
    qm::testing::TempDir dir;
    // Empty until the constructor has laid out `dir`. Declared after `dir`, so the database is
    // destroyed before its folder.
    std::optional<db::V5Database> database;
    fs::path bare_dir = bench::make_temp_dir("bare");
    std::vector<FakeLarkCli::Invocation> invocations;  // one refresh's

    Bench() {
        // Must come before the first call that reads cached data, so that moving `clock` forward
        // is what ages the cache.
        bankruptcy::set_feishu_cache_clock(&clock);
        fake.sign_in();
        fake.base(kToken, six_tables());
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        if (!opened) bench::die("cannot open the business database");
        database.emplace(std::move(*opened));
        const std::string link = std::string("https://acme.feishu.cn/base/") + kToken;
        auto preview = bankruptcy::preview_join(database->pool(), locate, kInstallation, link);
        if (!preview) bench::die("join preview: " + preview.error());
        if (auto joined = bankruptcy::confirm_join(database->pool(), locate, kInstallation, *preview); !joined)
            bench::die("join: " + joined.error());
        // The join has already run the tool, so the count is taken here and only the invocations
        // after it are kept for replay.
        const std::size_t before = fake.invocations().size();
        if (ours() < 0) bench::die("first refresh");
        auto all = fake.invocations();
        invocations.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::size_t pages = 0;
        for (const auto& inv : invocations) pages += inv.args.size() > 1 && inv.args[1] == "+record-list";
        // If the refresh pages differently, the recording no longer stands for the workload
        // described, so the benchmark stops instead of printing a ratio.
        if (pages != 18) bench::die("expected 18 record pages, the refresh ran " + std::to_string(pages));
    }
    ~Bench() {
        // Takes the clock away while the member still exists; members are destroyed only after
        // this body has run.
        bankruptcy::set_feishu_cache_clock(nullptr);
        std::error_code ec;
        fs::remove_all(bare_dir, ec);
    }

    // Times one refresh. The clock is moved and the result checked outside the timed span, and a
    // failed refresh ends the run, so no failure enters the samples.
    double ours() {
        clock.advance(std::chrono::seconds(601));  // past every cached read
        const auto start = std::chrono::steady_clock::now();
        auto snapshot = bankruptcy::refresh_source(database->pool(), locate, kInstallation, kToken);
        const double ms = bench::ms_since(start);
        if (!snapshot) bench::die("refresh: " + snapshot.error());
        return ms;
    }

    // Replays the same recorded list each round. `paced` chooses whether the 200 ms start spacing
    // applies, and the last argument is the record total of all six tables, 36,000.
    double bare(bool paced) {
        return bench::replay_tool_invocations(fake.tool(), invocations, bare_dir, paced,
                                              static_cast<std::size_t>(kRecords) * 6);
    }
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = qm::bench::rounds_argument(argc, argv, 3);
    qm::Bench bench;
    auto samples = qm::bench::alternate(rounds, [&] { return bench.ours(); }, [&] { return bench.bare(false); });
    // Our side is measured again instead of reusing the first samples, so each ratio compares runs
    // that took turns with each other.
    auto paced = qm::bench::alternate(rounds, [&] { return bench.ours(); }, [&] { return bench.bare(true); }, false);
    const double ours = qm::bench::median(samples.ours), bare = qm::bench::median(samples.bare);
    const double ours2 = qm::bench::median(paced.ours), bare2 = qm::bench::median(paced.bare);
    // This ratio divides the two medians; it is not a median of per-round ratios.
    std::printf("refresh of 6 tables x %d records: ours %.1f ms, bare invocations %.1f ms, ratio %.2fx (goal <= 1.3x)\n",
                qm::kRecords, ours, bare, ours / bare);
    std::printf("with the tool's 200 ms start pacing on the bare side too: ours %.1f ms, bare %.1f ms, ratio %.2fx\n",
                ours2, bare2, ours2 / bare2);
    return 0;
}
