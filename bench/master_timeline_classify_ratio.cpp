// The master timeline's classification of 2,000 dated sentences in batches
// (the stage as the program runs it: budgets, the batch plan, at most four
// conversations at once, each answer checked, a resume point after each
// batch, then the partition and the run's save), against a bare driver that
// makes the same conversations through our runtime (the same calls, four at
// once, then the partition) and writes the same resume point after each
// batch. The fake model answers every request at once with verdicts for the
// sentences it was sent. Both are timed in one run, interleaved, after one
// warm-up of each; figures are medians.
// Goal: the stage at most 1.2× the bare driver.
// Usage: qm_master_timeline_classify_ratio [rounds [sentences]]   (default 5, 2000)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_home.h"
#include "bench_support.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "fakes/chat_completions_fake.h"
#include "desks/master_timeline/fake_model_test_support.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/session.h"
#include "desks/master_timeline/stage_start.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using Clock = std::chrono::steady_clock;
using master_timeline::Json;
using qm::testing::FakeAnswer;

const std::string kT = "2026-01-01T00:00:00+00:00";

void exec(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    if (!conn) die("no connection");
    if (auto done = conn.value()->exec(sql); !done) die(done.error().text());
}

// The user message's JSON of a request, or null.
Json user_task(const Json& body) {
    if (!body.is_object() || !body.contains("messages")) return nullptr;
    for (const Json& m : body["messages"])
        if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
            auto parsed = core::parse_json(m["content"].get<std::string>());
            if (parsed && parsed->is_object()) return *parsed;
        }
    return nullptr;
}

// Verdicts for every sentence of a batch, the partition of every block with
// events into one part, "done" after a submission.
FakeAnswer answer_of(const Json& body, std::atomic<int>& calls) {
    for (const Json& m : body["messages"])
        if (m.value("role", "") == "tool") return FakeAnswer::say({"已提交"});
    const Json user = user_task(body);
    const std::string id = "call-" + std::to_string(++calls);
    if (user.is_object() && user.contains("blocks")) {
        Json sids = Json::array();
        for (const Json& b : user["blocks"])
            if (b.value("events", 0) > 0) sids.push_back(b["block"]);
        return FakeAnswer::call(id, "submit_timeline_parts",
                                Json{{"parts", Json::array({Json{{"id", 1}, {"name", "还款往来"}, {"sids", sids}}})}}.dump());
    }
    Json verdicts = Json::array();
    if (user.is_object() && user.contains("sentences"))
        for (const Json& s : user["sentences"])
            verdicts.push_back(Json{{"i", s["i"]}, {"is_event", true}, {"why", "已经发生的还款"}});
    return FakeAnswer::call(id, "submit_timeline_verdicts", Json{{"verdicts", verdicts}}.dump());
}

std::vector<std::string> ledger(int n) {
    std::vector<std::string> out;
    for (int k = 0; k < n; ++k) {
        const int year = 2015 + k / 336, month = 1 + (k / 28) % 12, day = 1 + k % 28;
        out.push_back(std::to_string(year) + "年" + std::to_string(month) + "月" + std::to_string(day) + "日，被告第" +
                      std::to_string(k + 1) + "次还款一千元。");
    }
    return out;
}

// A run of the case waiting for its classification.
std::string waiting_run(const fs::path& base, const std::string& case_id, const std::vector<std::string>& sentences) {
    master_timeline::RunState run = master_timeline::new_run_record(case_id, {{"还款流水.txt", "x"}});
    run.phase = master_timeline::RunPhase::awaiting_model_classify;
    run.style = std::string(master_timeline::kDefaultStyle);
    run.sentences = sentences;
    run.origin.assign(sentences.size(), "还款流水.txt");
    if (auto saved = master_timeline::save_run(base, run); !saved) die(saved.error());
    return run.run_id;
}

// The bare resume point: the answers so far, written to a new file and renamed over the old.
void write_point(const fs::path& path, const std::vector<std::optional<Json>>& slots) {
    Json done = Json::array();
    for (const auto& s : slots) done.push_back(s ? *s : Json(nullptr));
    const std::string bytes = Json{{"data", {{"verdicts", done}}}, {"stage", "classify"}}.dump();
    const fs::path tmp = path.parent_path() / (".point-" + core::new_uuid_v4() + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot write " + tmp.string());
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (w <= 0) die("short write");
        at += static_cast<std::size_t>(w);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename " + tmp.string());
}

int run_bench(int rounds, int n) {
    bench::BenchHome h;
    bench::open_bench_home(h, "master-timeline-classify");
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4(), case_id = core::new_uuid_v4();
    exec(*h.database,
         "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + kT + "');"
         "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" + principal +
             "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "');"
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '王五诉赵六借款纠纷', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT + "', '" +
             kT + "');"
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" + case_id + "', '案件台', 1, '" +
             kT + "', '" + kT + "')");
    qm::testing::FakeChatCompletions fake;
    std::atomic<int> calls{0};
    fake.respond_with([&calls](const Json& body) { return answer_of(body, calls); });
    qm::testing::TempDir cred_home;
    auto context = master_timeline::testing::fake_model_context(*h.database, h.paths, space, cred_home, fake);
    if (!context->broker) die("no verified key");
    const fs::path base = h.paths.runtime_dir;

    // The stage's conversations, as it hands them to our runtime.
    const master_timeline::TimelineSessionRunner inner = master_timeline::runtime_session_runner(context);
    std::mutex seen_mu;
    std::vector<master_timeline::TimelineSessionCall> seen;
    auto road = std::make_shared<master_timeline::TimelineModelRoad>();
    road->run = [&](const master_timeline::TimelineSessionCall& call) {
        {
            std::lock_guard g(seen_mu);
            seen.push_back(call);
        }
        return inner(call);
    };
    road->context_window = 32768;
    road->max_output = 4096;
    road->model_label = "deepseek/deepseek-chat";
    const auto sentences = ledger(n);

    std::size_t batches = 0;
    auto staged = [&]() -> double {
        const std::string id = waiting_run(base, case_id, sentences);
        {
            std::lock_guard g(seen_mu);
            seen.clear();
        }
        const auto t0 = Clock::now();
        auto done = master_timeline::run_pending_stage(base, id, road);
        const double ms = bench::ms_since(t0);
        if (!done) die("stage: " + done.error());
        if (done->phase != master_timeline::RunPhase::select_parts)
            die("stage ended in " + std::string(master_timeline::phase_text(done->phase)) + ": " + done->error.value_or(""));
        return ms;
    };
    // The same conversations replayed bare: the batches four at a time, each
    // answer's verdicts kept and written to the resume point, then the partition.
    auto bare = [&](std::vector<master_timeline::TimelineSessionCall> calls) -> double {
        std::vector<master_timeline::TimelineSessionCall> batch_calls;
        std::optional<master_timeline::TimelineSessionCall> partition;
        for (auto& c : calls) {
            c.tools = nullptr;
            const auto user = core::parse_json(c.user_message);
            if (user && user->contains("blocks")) partition = c;
            else batch_calls.push_back(c);
        }
        if (!partition) die("no partition conversation seen");
        const fs::path dir = h.home / ("bare-" + core::new_uuid_v4());
        fs::create_directories(dir);
        const fs::path point = dir / "classify.json";
        const auto t0 = Clock::now();
        std::vector<std::optional<Json>> slots(batch_calls.size());
        std::mutex mu;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&] {
                for (std::size_t k; (k = next++) < batch_calls.size();) {
                    auto got = master_timeline::run_timeline_session(inner, batch_calls[k]);
                    if (!got || !(*got)->verdicts()) {
                        failed = true;
                        return;
                    }
                    std::lock_guard g(mu);
                    slots[k] = *(*got)->verdicts();
                    write_point(point, slots);
                }
            });
        for (auto& t : workers) t.join();
        if (failed) die("a bare batch failed");
        auto parts = master_timeline::run_timeline_session(inner, *partition);
        if (!parts || !(*parts)->parts()) die("the bare partition failed");
        return bench::ms_since(t0);
    };

    // Warm-up, and the calls the bare driver replays.
    staged();
    std::vector<master_timeline::TimelineSessionCall> replayed;
    {
        std::lock_guard g(seen_mu);
        replayed = seen;
    }
    batches = replayed.size() - 1;
    bare(replayed);
    std::vector<double> stage_ms, bare_ms;
    for (int r = 0; r < rounds; ++r) {
        stage_ms.push_back(staged());
        bare_ms.push_back(bare(replayed));
    }
    const double s = median(stage_ms), b = median(bare_ms);
    std::printf("master timeline classification: %d sentences, %zu batches + partition, %d rounds\n", n, batches, rounds);
    std::printf("  stage  median %.1f ms\n", s);
    std::printf("  bare   median %.1f ms\n", b);
    std::printf("  ratio  %.3f (goal <= 1.2)\n", s / b);
    std::error_code ec;
    fs::remove_all(h.home, ec);
    return s / b <= 1.2 ? 0 : 1;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (rounds <= 0 || n <= 0) {
        std::fprintf(stderr, "usage: qm_master_timeline_classify_ratio [rounds [sentences]]\n");
        return 2;
    }
    return qm::run_bench(rounds, n);
}
