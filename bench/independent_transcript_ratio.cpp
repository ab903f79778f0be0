// The conversation of a 20 MB independent session whose last answer is
// sealed, read as the page reads it (independent_pi_read_transcript: the
// session file, failed sends, produced files, the seal checked again),
// against a bare program that reads the file, parses every line twice with
// the same JSON reader and hashes the sealed file. One run each; the goal
// is at most 1.3 times the bare figure.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench_support.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/json_text.h"
#include "casework/independent_pi/citation_seals.h"
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/commands.h"
#include "casework/independent_pi/probe/turn_home.h"

namespace core = qm::core;
namespace ip = qm::independent_pi;
using Clock = std::chrono::steady_clock;
using core::Json;

namespace {

// A floor, not an exact size: the writing loop stops after the first line that reaches it, so the
// file overshoots by less than one line plus the last answer.
constexpr std::size_t kTarget = 20u * 1024 * 1024;
// These exact bytes go into the session's last message and into the hash bound to it. The two uses
// must stay the same string, or the sealed answer no longer matches the file.
constexpr const char* kAnswer = "依据《公司法》第一条，公司的组织和行为受其规范。";

// The JSON dump escapes newlines inside strings, so one record stays on one physical line. The
// bare reader relies on that when it splits the file with getline.
std::string line_of(const Json& j) { return j.dump() + "\n"; }

// The text sits in a content array of exactly one block, which is why the bare program can take
// content[0] without searching for it.
std::string message_line(const std::string& id, const std::string& role, const std::string& text) {
    return line_of(Json{{"type", "message"}, {"id", id}, {"timestamp", "2026-01-05T09:00:00Z"},
                        {"message", {{"role", role}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}});
}

void exec(qm::db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    // A row that can't be seeded ends the benchmark. The message is cut to 80 bytes because the
    // audit inserts carry whole JSON documents.
    if (!conn || !(*conn)->execute(sql)) qm::bench::die("seeding failed: " + sql.substr(0, 80));
}
// Adds the quotes and escapes nothing, so the value must hold no single quote. The ids fit, and so
// does the dumped JSON, which delimits its strings with double quotes.
std::string q(const std::string& s) { return "'" + s + "'"; }

// With `answer`, the bare program also writes what the command must give
// back: each message's id, role and text as one JSON array.
double bare(const std::filesystem::path& session_file, const std::filesystem::path& seal, bool answer = false) {
    // The clock starts before the file is opened, so opening, reading, both parses and the hash of
    // the sealed file all count.
    const auto t0 = Clock::now();
    std::ifstream in(session_file, std::ios::binary);
    std::string line, out = "[";
    std::size_t parsed = 0;
    while (std::getline(in, line)) {
        for (int i = 0; i < 2; ++i) {
            auto j = core::parse_json(line);
            // A line that doesn't parse is skipped and not counted, so a wholly unreadable file
            // leaves parsed at 0 and fails the check at the end.
            if (!j) continue;
            ++parsed;
            // Only the first of the two parses writes output, so each message appears once. The
            // session header has no message member and is left out.
            if (!answer || i == 0 || !j->contains("message")) continue;
            const Json& m = (*j)["message"];
            // The text starts as a lone bracket, so a size above 1 means an element is already
            // there and needs a comma before the next.
            if (out.size() > 1) out.push_back(',');
            out += "{\"entryId\":";
            core::append_json_string(out, (*j)["id"].get_ref<const std::string&>());
            out += ",\"role\":";
            core::append_json_string(out, m["role"].get_ref<const std::string&>());
            out += ",\"content\":";
            core::append_json_string(out, m["content"][0]["text"].get_ref<const std::string&>());
            out.push_back('}');
        }
    }
    out.push_back(']');
    std::ifstream sealed(seal, std::ios::binary);
    std::stringstream s;
    s << sealed.rdbuf();
    const std::string digest = core::sha256_hex(s.str());
    const double ms = qm::bench::ms_since(t0);
    // Checked after the time is taken, so it costs nothing in the figure. It also uses the results
    // of the parsing and hashing, which a missing file would otherwise turn into a very fast run.
    if (parsed == 0 || digest.empty() || (answer && out.size() < 2)) qm::bench::die("bare: nothing read");
    return ms;
}

}  // namespace

int main() {
    const auto home = qm::bench::make_temp_dir("independent-transcript");
    auto h = ip::probe::open_turn_home(home, "http://127.0.0.1:9", "", true);
    auto& database = *h.services.database;

    // The session file: alternating questions and answers up to 20 MB, the
    // last answer citing the article the run read.
    const auto session_file = home / "session.jsonl";
    {
        // The enclosing block closes this stream, which flushes the last lines to disk before the
        // command or the bare program opens the file.
        std::ofstream out(session_file, std::ios::binary | std::ios::trunc);
        std::size_t written = 0;
        const std::string header = line_of(Json{{"type", "session"}, {"id", "h"}, {"cwd", (home / "work").string()}});
        out << header;
        written += header.size();
        // With ids, role and timestamp around it, a 900-byte text makes a line of a little over
        // 1,000 bytes, so the target takes about 20,000 messages.
        const std::string filler(900, 'x');
        for (std::size_t n = 0; written < kTarget; ++n) {
            // Even numbers ask and odd ones answer: e0 is the user, e1 the assistant.
            const std::string l = message_line("e" + std::to_string(n), n % 2 ? "assistant" : "user", filler);
            out << l;
            written += l.size();
        }
        // Written after the loop so that it is the final entry whatever the count. Its id is the
        // one bound to the seal below, and the check on the command's answer looks at the last
        // entry.
        out << message_line("e-last", "assistant", kAnswer);
    }
    exec(database, "UPDATE independent_pi_sessions SET session_file = " + q(session_file.string()) + " WHERE id = " +
                       q(h.session));

    // The sealed run: one succeeded legal-data call, its receipt, the answer bound.
    const std::string run = core::new_uuid_v4();
    // This has to come before the inserts: the invocation row and the authorized event take their
    // session and principal ids from the identity returned here.
    auto identity = ip::establish_yuandian_run_identity(database, h.space, h.session, run,
                                                        {"deepseek", "deepseek-chat", false, 64000});
    if (!identity) qm::bench::die(identity.error());
    // The invocation id serves twice in the row, as its key and as tool_call_id, while 'c1' fills
    // turn_id. The same 'c1' returns as the projection's task_id and in the receipt's
    // registration.
    const std::string invocation = core::new_uuid_v4();
    exec(database, "INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, connector_id, state, "
                   "created_at, updated_at) VALUES (" + q(invocation) + ", " + q(run) + ", " + q(identity->session_id) +
                       ", 'c1', " + q(invocation) + ", 'builtin.yuandian', 'succeeded', '2026-01-05T09:00:00Z', "
                       "'2026-01-05T09:00:00Z')");
    // The projection repeats the run, session, connector and invocation ids of the row just
    // inserted. Change one side and the other must follow.
    const Json authorized{{"projection",
                           {{"tool_id", "get_regulation_detail"}, {"run_id", run}, {"session_id", identity->session_id},
                            {"task_id", "c1"}, {"connector_id", "builtin.yuandian"}, {"invocation_id", invocation},
                            {"principal_id", identity->principal_id}}}};
    const Json persisted{{"projection", {{"tool_id", "get_regulation_detail"}}}, {"outcome", "succeeded"}};
    for (const auto& [type, detail] : {std::pair{"authorized", authorized}, std::pair{"terminal_persisted", persisted}})
        exec(database, "INSERT INTO connector_audit_events (connector_invocation_id, event_type, schema_version, "
                       "detail_json, occurred_at) VALUES (" + q(invocation) + ", " + q(type) + ", 1, " +
                           q(detail.dump()) + ", '2026-01-05T09:00:00Z')");
    Json result{{"data", {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", "A1"},
                          {"content", "第一条 为了规范公司的组织和行为。"}}}};
    // The receipt is built from the plain result first and only then embedded in that same object,
    // so it isn't derived from a result already holding a receipt.
    auto receipt = qm::citation_receipts::build_detail_citation("get_regulation_detail", result);
    if (!receipt) qm::bench::die("no receipt");
    receipt->issued = true;
    result["_quillmark_cite_receipt"] = qm::citation_receipts::write_detail_citation_json(*receipt);
    ip::RunCitationState state;
    ip::register_cite_receipt(state, "get_regulation_detail", "c1", result.dump());
    // Ties the entry id to the SHA-256 of the answer's text, not to the text itself.
    state.bound_entries = {{"e-last", core::sha256_hex(kAnswer)}};
    state.bound = true;
    auto plan = ip::seal_run_citations(state, h.paths, h.session, h.space, run);
    // Two separate failures: sealing returned an error, or it succeeded but produced no plan to
    // finalize.
    if (!plan || !*plan) qm::bench::die("the run was not sealed");
    if (auto done = ip::finalize_independent_run_citations(database, run, "completed", *plan); !done)
        qm::bench::die(done.error());
    const auto seal = ip::independent_citation_seal_path(h.paths, h.session, run).value();

    qm::commands::CommandTable table;
    ip::register_independent_pi_commands(table);
    // Table, database and paths are set up before the clock starts, so the measured time is the
    // command call and the taking of its body.
    qm::commands::ManagedState managed;
    managed.manage(h.services.database);
    managed.manage(std::make_shared<qm::base::V5Paths>(h.paths));
    const auto t0 = Clock::now();
    auto answer = qm::commands::call_command(
        table, managed,
        qm::commands::CommandRequest{"independent_pi_read_transcript",
                                     qm::commands::CommandPayload::json({{"input", {{"sessionId", h.session}}}}), {}});
    if (!answer.ok()) qm::bench::die("ours: " + answer.body().substr(0, 200));
    // The page receives the answer's text: it is part of the measured work.
    const std::string body = std::move(answer).take_body();
    const double ours = qm::bench::ms_since(t0);
    // Parsing the answer for the check happens after the time was taken and isn't charged to the
    // command.
    const Json entries = Json::parse(body);
    // Without citations on the last entry the command would have been timed on a conversation
    // whose seal had no effect, so the ratio would not describe the sealed case.
    if (entries.empty() || !entries.back().contains("detailCitations"))
        qm::bench::die("ours: the sealed answer carries no citations");
    const double bare_ms = bare(session_file, seal);
    const double bare_answer_ms = bare(session_file, seal, true);
    std::printf("independent transcript, %.1f MB session with a sealed run: ours %.1f ms, bare %.1f ms, ratio %.2f "
                "(goal <= 1.30)\n",
                static_cast<double>(std::filesystem::file_size(session_file)) / (1024.0 * 1024.0), ours, bare_ms,
                ours / bare_ms);
    std::printf("independent transcript, bare writing the answer too: %.1f ms, ratio %.2f\n", bare_answer_ms,
                ours / bare_answer_ms);
    std::error_code ec;
    // The error_code form doesn't throw, so a folder that can't be removed doesn't spoil a
    // finished measurement.
    std::filesystem::remove_all(home, ec);
    return 0;
}
