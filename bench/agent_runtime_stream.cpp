// 100,000 streamed deltas from `ready` to `settled_candidate`, through the
// runtime process and the program's line decoder, against the same stream
// read by a plain HTTP client. Start-up and the health handshake are timed
// apart. Each figure is the median of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/requests.h"
#include "chat_stream.h"
#include "foundation/core/http.h"
#include "foundation/core/process.h"
#include "fakes/chat_completions_fake.h"

namespace ap = qm::agent_protocol;
namespace core = qm::core;
using Clock = std::chrono::steady_clock;

namespace {

using qm::bench::median;

// Both measurements compare their own count with this number, so a short stream is reported beside
// its time.
constexpr int kDeltas = 100000;

// Each piece is one Chinese character and a digit, four bytes in UTF-8: i = 12 gives 字2. No piece
// is empty, which lets the baseline count a delta by its non-empty content.
qm::testing::FakeAnswer answer() {
    qm::testing::FakeAnswer a;
    a.text.reserve(kDeltas);
    for (int i = 0; i < kDeltas; ++i) a.text.push_back("字" + std::to_string(i % 10));
    return a;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Times the plain client for one scripted answer. The client and request are built before the
// clock starts, so the figure covers the send together with the parsing done in its body callback.
// A wrong count is printed and the time still returned.
double baseline(qm::testing::FakeChatCompletions& fake) {
    fake.script(answer());
    auto client = core::http_client_builder_for_url(fake.base_url()).build();
    auto req = core::HttpRequest::make("POST", fake.base_url() + "/chat/completions", R"({"stream":true})");
    std::size_t pieces = 0;
    qm::agent_runtime::ChatTurn turn;
    // Body chunks need not line up with events, so they pass through the parser, and pieces are
    // counted per event. Events that carry no content are left out of the count.
    qm::agent_runtime::SseParser sse([&](std::string_view data) {
        qm::agent_runtime::ChunkPieces p;
        qm::agent_runtime::apply_chat_chunk(data, turn, p);
        if (!p.content.empty()) ++pieces;
    });
    req.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders&) { sse.feed(chunk); };
    const auto t0 = Clock::now();
    auto r = client->send(req, core::CancelToken::never());
    const auto t1 = Clock::now();
    if (!r || pieces != kDeltas) std::fprintf(stderr, "baseline: %zu pieces\n", pieces);
    return ms(t1 - t0);
}

// All three are in milliseconds. The first covers only the spawn call; the time the child needs
// before it can answer falls into the handshake.
struct RuntimeTimes {
    double startup, handshake, stream;
};

// Runs one child process through a health check, a start request, its credential and the stream of
// replies, in that order. The stream time starts at the ready message, so neither the spawn nor
// the handshake counts towards it.
RuntimeTimes through_runtime(qm::testing::FakeChatCompletions& fake) {
    fake.script(answer());
    core::ProcessSpec spec;
    spec.program = QM_RUNTIME_EXE;
    // Points the child at the fake server, so it streams the same scripted answer as the baseline.
    spec.env_set = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()}};
    const auto t0 = Clock::now();
    auto child = core::ChildProcess::spawn(spec);
    const auto t1 = Clock::now();
    const auto tok = core::CancelToken::never();
    std::string line;
    ap::serialize_host_request(ap::req::HealthCheck{}, line);
    (void)child->write_stdin(line + "\n", tok);
    auto health = child->read_line(tok);
    const auto t2 = Clock::now();
    if (!health || !*health || !ap::decode_sidecar_message(**health)) std::fprintf(stderr, "no health\n");

    ap::PiStartRequest s;
    s.request_id = "req";
    s.run_id = "run";
    s.run_epoch = 1;
    s.session_id = "s";
    s.capability_snapshot_id = "c";
    s.user_message = "go";
    s.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
    // The buffer still holds the health request.
    line.clear();
    ap::write_pi_start_request(s, line);
    (void)child->write_stdin(line + "\n", tok);
    // The binding repeats the run, session and provider strings of the start request above.
    ap::PiCredentialBinding b{"run", "s", "i", 1, "deepseek", "h", 1, 0};
    (void)child->write_stdin(ap::build_sidecar_credential_message(b, R"({"type":"api_key","key":"k"})") + "\n", tok);
    Clock::time_point ready{}, settled{};
    std::size_t deltas = 0;
    // Ends at a failed read, the end of the child's output, a message that does not decode or does
    // not pass as a reply to this request, or a closing message. An error closes the stream as
    // well, so the delta count after the loop shows whether the run was complete.
    for (;;) {
        auto l = child->read_line(tok);
        if (!l || !*l) break;
        auto m = ap::decode_sidecar_message(**l);
        if (!m || !ap::check_sidecar_reply(*m, "req")) break;
        const auto type = ap::sidecar_message_type(*m);
        if (type == "ready") ready = Clock::now();
        if (type == "delta") ++deltas;
        if (type == "settled_candidate" || type == "error") {
            settled = Clock::now();
            break;
        }
    }
    if (deltas != kDeltas) std::fprintf(stderr, "runtime: %zu deltas\n", deltas);
    // Closed before the wait, because a child still reading its input could otherwise keep the
    // wait, which has no cancellation, from returning.
    child->close_stdin();
    (void)child->wait(tok);
    return {ms(t1 - t0), ms(t2 - t1), ms(settled - ready)};
}

}  // namespace

int main() {
    qm::testing::FakeChatCompletions fake;
    std::vector<double> base, start, hand, stream;
    // Each pass measures both paths, so a slow change in the machine's load falls on both series.
    for (int i = 0; i < 5; ++i) {
        base.push_back(baseline(fake));
        auto r = through_runtime(fake);
        start.push_back(r.startup);
        hand.push_back(r.handshake);
        stream.push_back(r.stream);
    }
    const double b = median(base), s = median(stream);
    std::printf("deltas: %d, median of 5\n", kDeltas);
    std::printf("plain HTTP client:            %8.1f ms\n", b);
    // The factor is the runtime's median over the baseline's: 300 ms against 200 ms prints 1.50x.
    // Each median is taken on its own, so the printed figures may come from different passes.
    std::printf("runtime ready→settled:        %8.1f ms  (%.2fx)\n", s, s / b);
    std::printf("runtime start-up (spawn):     %8.1f ms\n", median(start));
    std::printf("runtime health handshake:     %8.1f ms\n", median(hand));
    return 0;
}
