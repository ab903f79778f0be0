// A 4 MB answer streamed by the fake model through a whole independent
// turn (the send, our runtime in its native mode, the line handler, the
// events) against a bare client reading the same stream from the same
// fake. Ours is timed from the send (the runtime already checked) to the
// turn's "done" event, the bare client from its request to the end of the
// stream. One run each; the goal is at most twice the bare figure. A second
// line sets ours against the bare client that also does, bare, the work
// every turn needs besides the stream (a runtime process, the answer kept
// in a session file and its hash checked).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launcher.h"
#include "bench_support.h"
#include "foundation/core/hash.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "fakes/chat_completions_fake.h"
#include "casework/independent_pi/probe/turn_home.h"
#include "foundation/settings/settings_store.h"

namespace core = qm::core;
namespace ip = qm::independent_pi;
using Clock = std::chrono::steady_clock;
using core::Json;

namespace {

constexpr std::size_t kPieces = 4096;
constexpr std::size_t kPieceBytes = 1024;

qm::testing::FakeAnswer four_megabytes() {
    std::vector<std::string> pieces(kPieces, std::string(kPieceBytes, 'x'));
    return qm::testing::FakeAnswer::say(std::move(pieces));
}

double bare(qm::testing::FakeChatCompletions& fake) {
    fake.script(four_megabytes());
    Json body = {{"model", "deepseek-chat"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "写"}}})},
                 {"stream", true}};
    const auto t0 = Clock::now();
    auto client = core::http_client_builder_for_url(fake.base_url()).build();
    auto req = core::HttpRequest::make("POST", fake.base_url() + "/chat/completions", core::to_json_text(body));
    std::size_t bytes = 0;
    req.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders&) { bytes += chunk.size(); };
    (void)client->send(req, core::CancelToken::never());
    const double ms = qm::bench::ms_since(t0);
    if (bytes < kPieces * kPieceBytes) qm::bench::die("bare: the stream was short");
    return ms;
}

// The bare client and, bare, the other work every turn must do: a runtime
// process started (the same binary, which reads an empty request stream
// and ends), the answer written to a session file, hashed, read back and
// hashed again, as the host checks the entries the final line names.
double bare_with_turn_work(qm::testing::FakeChatCompletions& fake, const std::filesystem::path& dir) {
    const auto t0 = Clock::now();
    const char* argv[] = {QM_RUNTIME_EXE, "--native", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (::posix_spawn(&pid, QM_RUNTIME_EXE, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
        qm::bench::die("bare: the runtime did not start");
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fake.script(four_megabytes());
    Json body = {{"model", "deepseek-chat"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "写"}}})},
                 {"stream", true}};
    auto client = core::http_client_builder_for_url(fake.base_url()).build();
    auto req = core::HttpRequest::make("POST", fake.base_url() + "/chat/completions", core::to_json_text(body));
    std::string answer;
    req.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders&) { answer.append(chunk); };
    (void)client->send(req, core::CancelToken::never());
    if (answer.size() < kPieces * kPieceBytes) qm::bench::die("bare: the stream was short");
    const auto file = dir / "bare-session.jsonl";
    {
        std::ofstream out(file, std::ios::binary);
        out << answer << '\n';
    }
    const std::string written = core::sha256_hex(answer);
    std::ifstream in(file, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    back.pop_back();
    if (core::sha256_hex(back) != written) qm::bench::die("bare: the file did not read back");
    return qm::bench::ms_since(t0);
}

}  // namespace

int main() {
    qm::testing::FakeChatCompletions fake;
    const auto home = qm::bench::make_temp_dir("independent-stream");
    auto h = ip::probe::open_turn_home(home, fake.base_url(), QM_RUNTIME_EXE, true);
    const std::string session = h.session;

    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::size_t streamed = 0;
    Clock::time_point first_delta{};
    ip::TurnServices& services = h.services;
    services.emit = [&](std::string_view, const Json& e) {
        std::lock_guard lock(mu);
        const std::string kind = e.value("kind", "");
        if (kind == "delta") {
            if (streamed == 0) first_delta = Clock::now();
            streamed += e.value("content", "").size();
        }
        if (kind == "done" || kind == "error") {
            done = true;
            cv.notify_all();
        }
    };
    // The program checks its runtime once per run (the binary's digest, its
    // catalog); that check is no part of a streamed answer, so it is made
    // before the clock starts, as an earlier turn of the program would have.
    if (auto catalog = qm::agent_runtime::fetch_pi_provider_catalog(); !catalog) qm::bench::die(catalog.error().text());
    if (auto checked = qm::agent_runtime::load_pi_runtime_provenance(); !checked) qm::bench::die(checked.error());
    fake.script(four_megabytes());
    const auto t0 = Clock::now();
    auto sent = ip::submit_independent_turn(services, {session, "写一份长文", {}, {}, false});
    if (!sent) qm::bench::die(sent.error());
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done; });
    }
    const double ours = qm::bench::ms_since(t0);
    if (streamed < kPieces * kPieceBytes) qm::bench::die("ours: the stream was short (" + std::to_string(streamed) + ")");
    const double bare_ms = bare(fake);
    const double fair_ms = bare_with_turn_work(fake, home);
    std::printf("independent turn, 4 MB streamed: ours %.1f ms (first piece after %.1f ms), bare %.1f ms, ratio %.2f "
                "(goal <= 2.00)\n",
                ours, std::chrono::duration<double, std::milli>(first_delta - t0).count(), bare_ms, ours / bare_ms);
    std::printf("  with a turn's own work done bare (runtime started, answer written, hashed, read back): bare %.1f ms, "
                "ratio %.2f\n",
                fair_ms, ours / fair_ms);
    for (int i = 0; i < 500 && !services.runtime->running_sessions().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
