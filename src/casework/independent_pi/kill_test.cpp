// A program killed in the middle of a turn: its runtime does not outlive
// it, and the next start settles the run and takes the session's next turn.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "agent/agent_store/runs.h"
#include "foundation/core/process.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/hash.h"
#include "casework/independent_pi/citation_seals.h"
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/probe/turn_home.h"

namespace qm::independent_pi {
namespace {

using qm::testing::FakeAnswer;
namespace fs = std::filesystem;

// Gone, or only a zombie waiting for whoever adopted it.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(KilledTurn, NoRuntimeOutlivesTheProgramAndTheNextStartSettlesTheRun) {
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
    qm::testing::FakeChatCompletions model;
    FakeAnswer held = FakeAnswer::say({"第一段", "第二段"});
    held.stall_after = 2;
    held.stall_for = std::chrono::milliseconds(120'000);
    model.script(held);

    core::ProcessSpec spec;
    spec.program = QM_TURN_PROBE_EXE;
    spec.args = {home.path().string(), model.base_url(), QM_RUNTIME_EXE};
    auto probe = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(probe);
    std::map<std::string, std::string> said;
    while (said.size() < 3) {
        auto line = probe->read_line(core::CancelToken::never());
        ASSERT_TRUE(line && *line) << "the probe ended before the turn streamed";
        const auto eq = (**line).find('=');
        if (eq != std::string::npos) said[(**line).substr(0, eq)] = (**line).substr(eq + 1);
    }
    const pid_t runtime = std::stoi(said["runtime"]);
    ASSERT_GT(runtime, 0);
    ASSERT_FALSE(process_gone(runtime));

    ASSERT_EQ(::kill(probe->pid(), SIGKILL), 0);
    (void)probe->wait(core::CancelToken::never());
    bool gone = false;
    for (int i = 0; i < 1000 && !(gone = process_gone(runtime)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "the runtime outlived the program";

    // The next start: the run left running is settled as failed, and the
    // session takes a new turn.
    auto h = probe::open_turn_home(home.path(), model.base_url(), QM_RUNTIME_EXE, false);
    ASSERT_TRUE(agent_store::reconcile_live_runs(*h.services.database));
    {
        auto conn = h.services.database->acquire();
        ASSERT_TRUE(conn);
        auto st = (*conn)->query("SELECT state FROM agent_runs WHERE session_id = ?1", said["session"]);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->step().value_or(false));
        EXPECT_EQ(st->column_text(0), "failed");
    }

    std::mutex mu;
    std::condition_variable cv;
    std::string ended;
    h.services.emit = [&](std::string_view, const core::Json& e) {
        const std::string kind = e.value("kind", "");
        if (kind != "done" && kind != "error") return;
        std::lock_guard lock(mu);
        ended = kind;
        cv.notify_all();
    };
    model.script(FakeAnswer::say({"接着写。"}));
    auto sent = submit_independent_turn(h.services, {said["session"], "继续", {}, {}, false});
    ASSERT_TRUE(sent) << sent.error();
    {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return !ended.empty(); });
    }
    EXPECT_EQ(ended, "done");
    for (int i = 0; i < 6000 && h.services.runtime->is_running(said["session"]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(KilledSeal, AProgramKilledBeforeTheSealTakesItsNameLeavesNoSeal) {
    qm::testing::TempDir home;
    core::ProcessSpec spec;
    spec.program = QM_TURN_PROBE_EXE;
    spec.args = {"seal", home.path().string()};
    auto probe = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(probe);
    std::map<std::string, std::string> said;
    while (said.size() < 5) {
        auto line = probe->read_line(core::CancelToken::never());
        ASSERT_TRUE(line && *line) << "the probe ended before its seal was written";
        const auto eq = (**line).find('=');
        if (eq != std::string::npos) said[(**line).substr(0, eq)] = (**line).substr(eq + 1);
    }
    const fs::path temp = said["temp"], target = said["target"];
    ASSERT_TRUE(fs::exists(temp));
    ASSERT_GT(fs::file_size(temp), 0u);
    ASSERT_EQ(::kill(probe->pid(), SIGKILL), 0);
    (void)probe->wait(core::CancelToken::never());

    // No seal under its name, whole or partial; the temporary file keeps a
    // hidden name beside it and never counts as the seal.
    EXPECT_FALSE(fs::exists(target));
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
        EXPECT_TRUE(entry.path().filename().string().starts_with(".")) << entry.path();

    // A later seal of the same run is written whole.
    auto h = probe::open_turn_home(home.path(), "http://127.0.0.1:9", "", false);
    core::Json result{{"data", {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", "A1"}, {"content", "第一条"}}}};
    auto receipt = citation_receipts::build_detail_citation("get_regulation_detail", result);
    ASSERT_TRUE(receipt);
    receipt->issued = true;
    result["_quillmark_cite_receipt"] = citation_receipts::write_detail_citation_json(*receipt);
    RunCitationState state;
    register_cite_receipt(state, "get_regulation_detail", "c1", result.dump());
    state.bound_entries = {{"e1", std::string(64, 'a')}};
    state.bound = true;
    auto sealed = seal_run_citations(state, h.paths, said["session"], said["space"], said["run"]);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(*sealed);
    std::ifstream in(target, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ((*sealed)->file_digest, core::sha256_hex(bytes));
}

TEST(KilledSeal, AProgramKilledBeforeTheRunsEndCommitsLeavesASealFileThatProvesNothing) {
    qm::testing::TempDir home;
    core::ProcessSpec spec;
    spec.program = QM_TURN_PROBE_EXE;
    spec.args = {"finalize", home.path().string()};
    auto probe = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(probe);
    std::map<std::string, std::string> said;
    while (said.size() < 4) {
        auto line = probe->read_line(core::CancelToken::never());
        ASSERT_TRUE(line && *line) << "the probe ended before the run's end was written";
        const auto eq = (**line).find('=');
        if (eq != std::string::npos) said[(**line).substr(0, eq)] = (**line).substr(eq + 1);
    }
    ASSERT_EQ(::kill(probe->pid(), SIGKILL), 0);
    (void)probe->wait(core::CancelToken::never());

    // The sealed file is in place, but the row that vouches for it was never
    // committed: the next start shows nothing of the run's citations.
    auto h = probe::open_turn_home(home.path(), "http://127.0.0.1:9", "", false);
    EXPECT_TRUE(fs::exists(said["target"]));
    {
        auto conn = h.services.database->acquire();
        ASSERT_TRUE(conn);
        auto st = (*conn)->query("SELECT COUNT(*) FROM independent_citation_seals WHERE run_id = ?1", said["run"]);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->step().value_or(false));
        EXPECT_EQ(st->column_int64(0), 0);
    }
    auto shown = load_verified_citation_manifest(*h.services.database, h.paths, said["space"], said["session"], said["run"]);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "该轮引用尚未完成核验");
}

}  // namespace
}  // namespace qm::independent_pi
