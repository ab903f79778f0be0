// The collaboration source read of a joined Base with 2,000 tasks and 2,000
// submissions (one page of 2,000 each) through read_collaboration_source —
// the tool's stand-in run for the link, the table list, four field lists,
// the project and task pages and the two collaboration tables' pages, each
// answer and record file read back and checked — against a bare program that
// runs the same invocations of the stand-in four at a time and reads their
// answers and record files with the same JSON reader. Rounds alternate which
// side goes first; the figures are medians.
// Goal: the source read at most 1.3× the baseline.
// Usage: qm_collab_source_ratio [rounds]   (default 3)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "projects/bankruptcy/collab_tables/collab_source.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "bare_tool_replay.h"
#include "bench_support.h"
#include "foundation/core/json.h"
#include "foundation/core/process.h"
#include "foundation/core/time.h"
#include "fakes/fake_lark_cli.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using core::Json;
using testing::FakeLarkCli;
// Sizes both the task and the submission table, because submission i links to task i. ours() also
// compares the number of submissions it read with this value.
constexpr int kRecords = 2000;
constexpr const char* kToken = "benchCollabBase01";

// Builds the whole Base as one JSON value with three parts: a list of tables, and the field lists
// and records as objects keyed by table id. The table and record ids are plain strings that link
// fields in other tables repeat, so changing one here means changing it everywhere it is linked.
nlohmann::ordered_json collaboration_base() {
    using J = nlohmann::ordered_json;
    J base = {{"tables", J::array()}, {"fields", J::object()}, {"records", J::object()}};
    // Registers one table in all three parts under the same id and calls `record` with 0 to count
    // - 1 to make its rows.
    const auto add = [&](const char* id, const char* name, J fields, int count, auto record) {
        base["tables"].push_back({{"table_id", id}, {"name", name}});
        base["fields"][id] = std::move(fields);
        J records = J::array();
        for (int i = 0; i < count; ++i) records.push_back(record(i));
        base["records"][id] = std::move(records);
    };
    add("tblP", "项目表",
        J::parse(R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},)"
                 R"({"field_id":"fP2","name":"项目负责人","type":"user"}])"),
        20, [](int i) {
            return J{{"record_id", "recP" + std::to_string(i)},
                     {"项目名称", "某某公司破产清算案第" + std::to_string(i) + "号"},
                     {"项目负责人", J::array({{{"id", "ou_alice"}, {"name", "张三"}}})}};
        });
    add("tblT", "任务表",
        J::parse(R"([{"field_id":"fT1","name":"任务名称","type":"text","is_primary":true},)"
                 R"({"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"},)"
                 R"({"field_id":"fT3","name":"经办人","type":"user"},{"field_id":"fT4","name":"计划完成日期","type":"datetime"}])"),
        kRecords, [](int i) {
            // The modulo keeps each link within the 20 projects above: task 25 points at recP5.
            // Changing the number of projects means changing it here too. The due dates repeat
            // after 90 tasks, so task 90 has the date of task 0.
            return J{{"record_id", "recT" + std::to_string(i)},
                     {"任务名称", "债权审查第" + std::to_string(i) + "批"},
                     {"所属项目", J::array({{{"id", "recP" + std::to_string(i % 20)}}})},
                     {"经办人", J::array({{{"id", "ou_bob"}, {"name", "李四"}}})},
                     {"计划完成日期", 1767225600000LL + 86400000LL * (i % 90)}};
        });
    // Gives the field specs ids made of the prefix and a position counted from 1, such as fM1 and
    // fM2. Each spec is copied in the loop because the id is written into it and the list is
    // const.
    const auto listed = [](const std::vector<J>& specs, const std::string& prefix) {
        J out = J::array();
        int i = 0;
        for (J f : specs) {
            f["field_id"] = prefix + std::to_string(++i);
            out.push_back(std::move(f));
        }
        return out;
    };
    add("tblM", "管理事项", listed(bankruptcy::management_item_field_specs("tblP", "tblT"), "fM"), 50, [](int i) {
        return J{{"record_id", "recM" + std::to_string(i)}, {"标题", "协调事项" + std::to_string(i)},
                 {"所属项目", J::array({{{"id", "recP1"}}})}, {"类型", J::array({"协调"})}};
    });
    // Submission i belongs to recT i, so each task gets exactly one submission and no link points
    // at a missing task. The operation ids are distinct for the same reason: they carry i.
    add("tblS", "办理提交记录", listed(bankruptcy::submission_table_specs("tblT"), "fS"), kRecords, [](int i) {
        return J{{"record_id", "recS" + std::to_string(i)},
                 {"操作标识", "op-" + std::to_string(i)},
                 {"所属任务", J::array({{{"id", "recT" + std::to_string(i)}}})},
                 {"办理说明", "已提交第" + std::to_string(i) + "批材料"},
                 {"核验状态", J::array({"完整"})}};
    });
    return base;
}

struct Bench {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    bankruptcy::FeishuCliContext ctx{.tool_path = fake.tool().string()};
    core::ManualClock clock;
    bankruptcy::Connection connection;
    fs::path bare_dir = bench::make_temp_dir("bare");
    std::vector<FakeLarkCli::Invocation> invocations;  // one read's

    // The manual clock is installed before the first read, since ours() relies on moving it.
    Bench() {
        bankruptcy::set_feishu_cache_clock(&clock);
        fake.sign_in();
        fake.base(kToken, collaboration_base());
        connection.base_url = std::string("https://acme.feishu.cn/base/") + kToken;
        connection.table_names = {{bankruptcy::TableKind::Projects, "项目表"}, {bankruptcy::TableKind::Tasks, "任务表"}};
        // The log length before the read marks where its invocations begin: with 3 entries before
        // and 12 after, the last 9 are kept for replay.
        const std::size_t before = fake.invocations().size();
        // ours() itself calls die on a failed read; here it is run for the invocations it leaves
        // in the log, and its time is not sampled.
        if (ours() < 0) bench::die("first read");
        auto all = fake.invocations();
        invocations.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    // The cache clock points at a member of this object, so it is reset before that member is
    // destroyed. The error code keeps a failed removal from throwing out of the destructor.
    ~Bench() {
        bankruptcy::set_feishu_cache_clock(nullptr);
        std::error_code ec;
        fs::remove_all(bare_dir, ec);
    }

    // Returns the milliseconds of one source read. The clock is moved before the timer starts and
    // the result is checked after it stops, so neither counts.
    double ours() {
        clock.advance(std::chrono::seconds(601));  // past every cached answer
        const auto start = std::chrono::steady_clock::now();
        auto read = bankruptcy::read_collaboration_source(ctx, connection, bankruptcy::default_collaboration_config());
        const double ms = bench::ms_since(start);
        if (!read) bench::die("source read: " + read.error());
        // A read that lost records would look fast, so a missing collaboration part or a wrong
        // submission count ends the run instead of giving a sample.
        if (!read->collaboration || read->collaboration->submissions.size() != kRecords)
            bench::die("the source read missed records");
        return ms;
    }

    // Replays the invocations recorded in the constructor, so the bare side starts the same
    // commands as one read through ours().
    double bare(bool paced) {
        return bench::replay_tool_invocations(fake.tool(), invocations, bare_dir, paced,
                                              static_cast<std::size_t>(kRecords) * 2);
    }
};

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = qm::bench::rounds_argument(argc, argv, 3);
    qm::Bench bench;
    auto samples = qm::bench::alternate(rounds, [&] { return bench.ours(); }, [&] { return bench.bare(false); });
    // The tool's side is measured again for this second series, so that each ratio compares
    // samples taken in the same series.
    auto paced = qm::bench::alternate(rounds, [&] { return bench.ours(); }, [&] { return bench.bare(true); }, false);
    const double ours = qm::bench::median(samples.ours), bare = qm::bench::median(samples.bare);
    const double ours2 = qm::bench::median(paced.ours), bare2 = qm::bench::median(paced.bare);
    std::printf("collaboration source read, %d tasks and %d submissions: ours %.1f ms, bare invocations %.1f ms, "
                "ratio %.2fx (goal <= 1.3x)\n",
                qm::kRecords, qm::kRecords, ours, bare, ours / bare);
    std::printf("with the tool's 200 ms start pacing on the bare side too: ours %.1f ms, bare %.1f ms, ratio %.2fx\n",
                ours2, bare2, ours2 / bare2);
    return 0;
}
