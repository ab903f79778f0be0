// Resuming a session file of 2,000 entries to the first streamed delta:
// our runtime in its native mode (start message, credential, reading and
// replaying the file, the request) against a bare program that reads and
// parses the same file and sends the same request to the same fake. Both
// are timed from the start of their process. One run each; the goal is at
// most 1.5 times the bare figure.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/native.h"
#include "foundation/core/http.h"
#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "fakes/chat_completions_fake.h"

namespace ap = qm::agent_protocol;
namespace core = qm::core;
using Clock = std::chrono::steady_clock;
using core::Json;

namespace {

// Writes a long session file, then measures how long two child processes take from their start to
// the first streamed piece of an answer. The baseline child is this same executable, started again
// with "bare" as its first argument; the other is the runtime, driven over its standard input and
// output. Both talk to one fake server held by the parent, which is given its answer before each
// clock starts. The file is written afresh before each child, and the parent's clock stops as soon
// as the child's line is read, before waiting for its exit.
constexpr int kEntries = 2000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Writes a header line and then kEntries messages, 2,001 lines in all, with 1,000 each from user
// and assistant. Truncation makes a second call replace the file. Entry ids are new each time, but
// every line keeps its length, so both children read the same amount.
void write_session(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    ap::SessionRecord header{"session", "s", "2026-01-01T00:00:00Z", "/tmp", std::nullopt, std::nullopt};
    out << ap::write_session_record(header) << "\n";
    for (int i = 0; i < kEntries; ++i) {
        ap::SessionMessage m;
        m.role = i % 2 == 0 ? "user" : "assistant";
        m.text = std::string(i % 2 == 0 ? "问题：" : "答复：") + std::string(200, 'x') + std::to_string(i);
        // Even entries are the user's and carry no stop reason; only the assistant's odd entries
        // do.
        if (m.role == "assistant") m.stop_reason = "stop";
        ap::SessionRecord r{"message", core::new_uuid_v4(), "2026-01-01T00:00:00Z", std::nullopt, m, std::nullopt};
        out << ap::write_session_record(r) << "\n";
    }
}

// The bare program: reads the file, parses every line, and streams the same
// request; prints one line when the first piece arrives.
int bare_main(const std::string& base_url, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    Json messages = Json::array({Json{{"role", "system"}, {"content", "s"}}});
    for (std::string line; std::getline(in, line);) {
        auto j = core::parse_json(line);
        // Skips lines that do not parse and records of other types, such as the session header, so
        // 2,000 messages remain. With the system message and the new question the request holds
        // 2,002.
        if (!j || (*j)["type"] != "message") continue;
        const auto& m = (*j)["message"];
        // Content may be a plain string or an array of blocks. For an array the text of the blocks
        // is joined, and a block without text adds nothing.
        std::string text = m["content"].is_string() ? m["content"].get<std::string>() : std::string();
        if (m["content"].is_array())
            for (const auto& b : m["content"]) text += b.value("text", "");
        messages.push_back({{"role", m["role"]}, {"content", text}});
    }
    messages.push_back({{"role", "user"}, {"content", "继续"}});
    Json body = {{"model", "deepseek-chat"}, {"messages", messages}, {"stream", true}};
    auto client = core::http_client_builder_for_url(base_url).build();
    auto req = core::HttpRequest::make("POST", base_url + "/chat/completions", core::to_json_text(body));
    bool said = false;
    // Reports the first body chunk as it comes, without parsing it, and ignores later ones while
    // the stream runs to its end.
    req.on_body_chunk = [&](std::string_view, const core::HttpHeaders&) {
        if (said) return;
        said = true;
        std::printf("delta\n");
        // Standard output is a pipe here and so is buffered in full. Without the flush the parent
        // would see the line only at exit and would time the whole answer.
        std::fflush(stdout);
    };
    (void)client->send(req, core::CancelToken::never());
    return 0;
}

double bare(qm::testing::FakeChatCompletions& fake, const std::filesystem::path& file, const char* self) {
    fake.script(qm::testing::FakeAnswer::say({"第一段", "第二段"}));
    core::ProcessSpec spec;
    spec.program = self;
    spec.args = {"bare", fake.base_url(), file.string()};
    // Starts before the spawn, so process start, reading and parsing all count, as they do in
    // runtime.
    const auto t0 = Clock::now();
    auto child = core::ChildProcess::spawn(spec);
    auto line = child->read_line(core::CancelToken::never());
    // Taken before the wait, so the rest of the stream and the child's shutdown are left out.
    const auto t1 = Clock::now();
    (void)child->wait(core::CancelToken::never());
    if (!line || !*line) std::fprintf(stderr, "bare: no delta\n");
    return ms(t1 - t0);
}

double runtime(qm::testing::FakeChatCompletions& fake, const std::filesystem::path& file,
               const std::filesystem::path& cwd) {
    fake.script(qm::testing::FakeAnswer::say({"第一段", "第二段"}));
    core::ProcessSpec spec;
    spec.program = QM_RUNTIME_EXE;
    spec.args = {"--native"};
    spec.cwd = cwd;
    // Sends the runtime's provider requests to the fake instead of the real service.
    spec.env_set = {{"QUILLMARK_RUNTIME_DEEPSEEK_BASE_URL", fake.base_url()}};
    const auto t0 = Clock::now();
    auto child = core::ChildProcess::spawn(spec);
    const auto tok = core::CancelToken::never();
    ap::NativeStartRequest s;
    s.request_id = "req";
    s.run_id = core::new_uuid_v4();
    s.run_epoch = 1;
    s.session_id = "s";
    s.session_revision = 1;
    s.capability_snapshot_id = "independent-pi-native";
    s.cwd = cwd.string();
    s.session_file = file.string();
    s.user_message = "继续";
    s.model = {"deepseek", "deepseek-chat", std::nullopt, std::nullopt};
    // The binding repeats the run id, session id and provider of the start message, so keep them
    // in step. Its last value is wall-clock time in milliseconds plus 600,000, ten minutes ahead;
    // a steady clock would not do, as its epoch means nothing to another process.
    s.credential_binding = {s.run_id, "s", core::new_uuid_v4(), 1, "deepseek", core::new_uuid_v4(), 1,
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                    .count() +
                                600'000};
    (void)child->write_stdin(ap::write_native_start(s) + "\n", tok);
    (void)child->write_stdin(
        ap::build_sidecar_credential_message(s.credential_binding, R"({"type":"api_key","key":"k"})") + "\n", tok);
    Clock::time_point first{};
    // Reads past other message types until a delta, an error or done arrives. A closed stream or
    // an undecodable line ends the loop too, and first then keeps its default value.
    for (;;) {
        auto l = child->read_line(tok);
        if (!l || !*l) break;
        auto m = ap::decode_sidecar_message(**l);
        if (!m) break;
        const auto type = ap::sidecar_message_type(*m);
        if (type == "delta") {
            first = Clock::now();
            break;
        }
        if (type == "error" || type == "done") break;
    }
    // Closed before the wait, because a child still reading its input might never exit, and this
    // wait has no time limit.
    child->close_stdin();
    (void)child->wait(tok);
    if (first == Clock::time_point{}) std::fprintf(stderr, "runtime: no delta\n");
    return ms(first - t0);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before any setup: the child started by bare enters here and must not create a
    // folder or a fake of its own.
    if (argc == 4 && std::string(argv[1]) == "bare") return bare_main(argv[2], argv[3]);
    const auto dir = std::filesystem::temp_directory_path() / ("qm-native-resume-" + core::new_uuid_v4());
    std::filesystem::create_directories(dir);
    const auto file = dir / "session.jsonl";
    qm::testing::FakeChatCompletions fake;
    write_session(file);
    const double b = bare(fake, file, argv[0]);
    write_session(file);  // the same file again: the run appended to it
    const double r = runtime(fake, file, dir);
    std::printf("session entries: %d, one run each\n", kEntries);
    std::printf("bare read + parse + request:  %8.1f ms\n", b);
    // The factor is runtime over bare, so 60 ms against 40 ms prints 1.50x. It is only printed;
    // the exit code stays 0.
    std::printf("runtime resume to first delta:%8.1f ms  (%.2fx, goal <= 1.5x)\n", r, r / b);
    std::filesystem::remove_all(dir);
    return 0;
}
