// The research ledger of a writing conversation against the bare read of the
// same tool records, in one run. The conversation holds 40 completed turns
// with 15 tool calls each (600 records: law-library searches, full article
// fetches with their citation receipts, batch fetches and knowledge-base
// reads), and each answer cites two articles. The ledger side is what the
// ledger command does, JSON text included (no law library is configured, so
// the library re-check has nothing to open); the baseline reads the same
// agent_run_events rows in one read transaction and parses every payload
// as JSON. After three warm-up rounds of each, the two sides run in turns,
// the order swapped every round; the ratio is the median of the rounds' own
// ratios, beside the median time of each side.
// Goal: the ledger at most 4× the baseline.
// Usage: qm_research_ledger_ratio [rounds]   (default 21)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_store/run_events.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bench_home.h"
#include "bench_support.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "foundation/db/read_txn.h"
#include "tools/legal_research/ledger_loader.h"
#include "tools/legal_research/ledger_recheck.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// Fifteen calls are three full rounds of the five-way switch in payload(), so a turn holds 6
// searches, 6 article fetches and 3 knowledge-base reads. Keep kCallsPerTurn a multiple of 5 to
// hold that mix in every turn.
constexpr int kTurns = 40, kCallsPerTurn = 15;
const std::string kT = "2026-01-01T00:00:00+00:00";
const std::string kLaw = "中华人民共和国民法典";

// Makes a SQL string literal by doubling single quotes: it's becomes 'it''s'. The seeding SQL is
// joined text without bound parameters, so free text, the payload JSON included, has to pass
// through here or a quote in it would end the literal early.
std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Builds one tool record and returns it as JSON text. It fills the typed structs and hands them to
// run_event_payload_to_json, so the field names come from that serializer and are not spelled out
// here.
std::string payload(int turn, int call) {
    using namespace agent_store;
    // The enclosing function is also called payload, but a name before :: is looked up only among
    // namespaces and types, so this still finds the namespace brought in by the using directive
    // above.
    payload::ToolExecution x;
    x.outcome = "succeeded";
    ToolExecutionDisplay d;
    d.success = true;
    d.started_at_ms = 1000;
    // Durations run from 0 ms for call 0 to 98 ms for call 14.
    d.finished_at_ms = 1000 + call * 7;
    ToolExecutionPreview p;
    p.law_source = "local";
    p.data_version = "2025-06";
    p.cutoff = "2025-06-30";
    // Numbers the records through the whole conversation and wraps after 400, so articles stay
    // within 100 to 499. Turn 26, call 10 is record 400 and gets article 100 again, as turn 0,
    // call 0 did. Since 400 and kCallsPerTurn are both multiples of 5, a repeated article comes
    // back with the same kind of call.
    const uint32_t article = uint32_t(100 + (turn * kCallsPerTurn + call) % 400);
    const std::string text = "第" + std::to_string(article) + "条 当事人应当按照约定全面履行自己的义务。" + std::string(40, 'x');
    ToolExecutionLawHit hit;
    hit.law = kLaw;
    hit.article = "第" + std::to_string(article) + "条";
    hit.excerpt = text;
    hit.effective_date = "2021-01-01";
    hit.validity = "effective";
    switch (call % 5) {
        case 0:
        case 1: {
            x.tool_name = "law_db_search";
            d.args.query = "违约金 调整 " + std::to_string(call);
            // Five neighbouring articles from one hit: article 100 gives 100 to 104. Only the
            // article label changes; the excerpt and dates are copied from the first.
            for (int i = 0; i < 5; ++i) {
                ToolExecutionLawHit h = hit;
                h.article = "第" + std::to_string(article + i) + "条";
                p.laws.push_back(h);
            }
            p.match_level = "keyword";
            break;
        }
        case 2:
        case 3: {
            x.tool_name = "law_db_get_article";
            d.args.law_name = kLaw;
            d.args.article_number = std::to_string(article);
            p.laws = {hit};
            DetailCitation c;
            c.kind = "law";
            c.target_id = citation_receipts::law_db_target_id(kLaw, article, "", "2021-01-01");
            c.label = "《" + kLaw + "》第" + std::to_string(article) + "条";
            c.law_name = kLaw;
            c.article = std::to_string(article);
            // Hashes the same string that was stored as the hit's excerpt, so the receipt and the
            // hit in one record agree. Change the text in one place and both follow.
            c.content_hash = core::sha256_hex(text);
            c.content_chars = 60;
            c.law_source = "local";
            c.issued = true;
            p.detail_citation = c;
            break;
        }
        // Calls 4, 9 and 14 of a turn. Their preview has no law hits and no citation receipt.
        default:
            x.tool_name = "read_kb_file";
            d.args.relative_path = "wiki/topics/专题" + std::to_string(call) + ".md";
            break;
    }
    // The structs are copied outward, preview into display and display into the event, so p and d
    // must be complete by this point; a later change to them would not reach the JSON.
    d.result_preview = p;
    x.display = d;
    return run_event_payload_to_json(x).dump();
}

// The bench home with the keys both sides read by: the ledger looks up by space and session, the
// bare read by run id, in turn order.
struct Seeded : bench::BenchHome {
    std::string space, session;
    std::vector<std::string> runs;
};

// Fills a new bench home by writing rows directly with SQL on one connection: first the triggers
// and checks are put aside, then one transaction inserts the shared parents, and then each turn's
// run, messages, events and citations. Any failed statement ends the program, so a returned Seeded
// is complete.
Seeded seed() {
    Seeded s;
    bench::open_bench_home(s);
    s.space = core::new_uuid_v4();
    s.session = core::new_uuid_v4();
    const std::string principal = core::new_uuid_v4(), workspace = core::new_uuid_v4(),
                      conversation = core::new_uuid_v4(), t = q(kT);
    auto conn = s.database->acquire();
    if (!conn) die("no connection");
    auto& c = conn->get();
    const auto run_sql = [&](const std::string& sql) {
        // The statement is cut to 160 bytes in the message because an event insert carries its
        // whole payload.
        if (auto done = c.exec(sql); !done) die("cannot seed: " + done.error().text() + ": " + sql.substr(0, 160));
    };
    // The runtime's own guards stand aside while its rows are written in.
    for (const char* table : {"agent_runs", "agent_run_epochs", "agent_session_messages", "agent_assistant_turns",
                              "agent_run_events", "agent_assistant_turn_citations"}) {
        auto st = c.prepare_uncached("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1");
        if (!st || !st->bind(1, std::string(table))) die("cannot list triggers");
        // The names are gathered first and dropped afterwards, so sqlite_master is not being read
        // while the drops change it.
        std::vector<std::string> names;
        while (*st->step()) names.push_back(st->column_text(0));
        for (const auto& n : names) run_sql("DROP TRIGGER " + n);
    }
    // Must come before BEGIN: SQLite ignores a change to foreign_keys inside an open transaction.
    run_sql("PRAGMA foreign_keys = OFF");
    run_sql("PRAGMA ignore_check_constraints = ON");
    run_sql("BEGIN");
    // One space, workspace, conversation and session serve all the turns; the last insert attaches
    // the session to the conversation.
    run_sql("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(s.space) + ", 'personal', " + t +
            "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
            q(principal) + ", " + q(s.space) + ", 'local_user', 'i', " + t +
            "); INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at, "
            "workspace_purpose) VALUES (" + q(workspace) + ", " + q(s.space) + ", 'standalone', '起草台', " + t + ", " +
            t + ", 'user'); INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, "
            "updated_at, purpose) VALUES (" + q(conversation) + ", " + q(s.space) + ", " + q(workspace) + ", '研究', " +
            t + ", " + t + ", 'user'); INSERT INTO agent_sessions (id, data_space_id, created_at, updated_at) VALUES (" +
            q(s.session) + ", " + q(s.space) + ", " + t + ", " + t +
            "); INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
            "VALUES (" + q(conversation) + ", " + q(s.session) + ", 1, " + t + ")");
    for (int turn = 0; turn < kTurns; ++turn) {
        // Epochs count from 1, and the number also names the answer: turn 0 has epoch 1 and
        // message event 'm1', which the assistant turn row refers to. The two must stay in step.
        const std::string id = core::new_uuid_v4(), e = std::to_string(turn + 1);
        s.runs.push_back(id);
        run_sql("INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                "envelope_json, state, created_at, updated_at) VALUES (" + q(id) + ", " + q(s.space) + ", " +
                q(principal) + ", " + q(s.session) + ", 'cap', '{}', 'completed', " + t + ", " + t +
                "); INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
                "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
                "workspace_fingerprint, source_fingerprint, created_at) VALUES (" + q(id) + ", " + q(s.session) +
                ", " + e + ", 4, 'cap', 'prov', 0, 0, " + q(std::string(64, 'a')) + ", " + q(std::string(64, 'b')) +
                ", " + t + "); INSERT INTO agent_session_messages (session_id, run_epoch, revision, "
                "protocol_base_revision, event_id, role, content, created_at) VALUES (" + q(s.session) + ", " + e +
                ", 2, 1, 'm" + e + "', 'assistant', '答复', " + t + "); INSERT INTO agent_assistant_turns (run_id, "
                "session_id, run_epoch, assistant_message_event_id, created_at) VALUES (" + q(id) + ", " +
                q(s.session) + ", " + e + ", 'm" + e + "', " + t + ")");
        // Sequences start at 1 and call ids at c0, and both start again in each run, so a call id
        // identifies a record only together with its run id.
        for (int call = 0; call < kCallsPerTurn; ++call)
            run_sql("INSERT INTO agent_run_events (run_id, sequence, event_type, schema_version, persistence, "
                    "session_id, turn_id, tool_call_id, payload_json, occurred_at) VALUES (" + q(id) + ", " +
                    std::to_string(call + 1) + ", 'tool_execution', 1, 'durable', " + q(s.session) + ", 't', 'c" +
                    std::to_string(call) + "', " + q(payload(turn, call)) + ", " + t + ")");
        // Turn 0 cites articles 100 and 101, turn 39 cites 217 and 218. The title carries the
        // short law name, not the full kLaw used in the receipts' labels.
        for (int n = 0; n < 2; ++n)
            run_sql("INSERT INTO agent_assistant_turn_citations (run_id, ordinal, citation_kind, source_item_id, "
                    "source_title, quote, created_at) VALUES (" + q(id) + ", " + std::to_string(n + 1) +
                    ", 'law', NULL, " + q("《民法典》第" + std::to_string(100 + turn * 3 + n) + "条") + ", '', " + t + ")");
    }
    // Both sides read through the pool, so the rows have to be committed before they are measured.
    run_sql("COMMIT");
    return s;
}

// Assembles the ledger and writes it out as text. Returning the size makes the JSON writing part
// of the measured work and gives main the byte count to print.
std::size_t ledger_side(Seeded& s) {
    legal_research::ResearchLedgerInputs inputs;
    inputs.recheck = [](const std::vector<legal_research::LedgerReceipt>& receipts) {
        return legal_research::merge_library_recheck(
            receipts, legal_research::recheck_law_db_detail_citations(law_source::NotConfiguredChoice{}, receipts));
    };
    auto ledger = legal_research::assemble_research_ledger(s.database->pool(), s.space, s.session, inputs);
    if (!ledger) die(ledger.error());
    return legal_research::write_research_ledger_text(*ledger).size();
}

// Runs one query per run inside a single read transaction and returns the sum of the payloads'
// top-level sizes, which main uses to see that something was parsed.
std::size_t bare_side(Seeded& s) {
    auto txn = db::ReadTxn::begin(s.database->pool());
    if (!txn) die("no read transaction");
    std::size_t parsed = 0;
    for (const auto& run : s.runs) {
        auto st = txn->conn().query(
            "SELECT tool_call_id, payload_json FROM agent_run_events WHERE run_id = ?1 AND event_type = "
            "'tool_execution' AND persistence = 'durable' ORDER BY sequence",
            run);
        if (!st) die("bare read failed");
        for (;;) {
            // The step has two layers: an empty result is a failure, while a false value inside it
            // means that the run has no more rows.
            auto row = st->step();
            if (!row) die("bare step failed");
            if (!*row) break;
            const core::Json j = core::Json::parse(st->column_text(1));
            parsed += j.size();
        }
    }
    return parsed;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    Seeded s = seed();
    // This call and the bare one below are the first warm-up round; the loop adds the other two.
    // The checks on their results stay outside the timed part.
    const std::size_t bytes = ledger_side(s);
    if (bare_side(s) == 0) die("nothing parsed");
    for (int i = 0; i < 2; ++i) {
        ledger_side(s);
        bare_side(s);
    }
    const auto timed = [](auto&& side) {
        const auto t = Clock::now();
        side();
        return ms_since(t);
    };
    const auto samples = bench::alternate(
        rounds, [&] { return timed([&] { ledger_side(s); }); }, [&] { return timed([&] { bare_side(s); }); },
        false);
    std::vector<double> ratios;
    // The two samples of one round are paired, so 6 ms against 2 ms gives 3. A bare time of zero
    // is entered as ratio 0 to avoid dividing by it.
    for (size_t r = 0; r < samples.ours.size(); ++r)
        ratios.push_back(samples.bare[r] > 0 ? samples.ours[r] / samples.bare[r] : 0);
    // This need not equal the quotient of the two printed times. Rounds of 2/1, 9/3 and 4/4 ms
    // have a median ratio of 2, while their median times are 4 and 3 ms.
    const double ratio = median(ratios);
    // The goal is only printed beside the result; a ratio above 4 does not change the exit code.
    std::printf("research ledger of %d turns, %d tool records (%zu bytes of JSON): %.2f ms; bare read and parse: %.2f ms; "
                "ratio %.2f (goal <= 4)\n",
                kTurns, kTurns * kCallsPerTurn, bytes, median(samples.ours), median(samples.bare), ratio);
    std::error_code ec;
    // The database is let go before its directory is deleted, since some platforms refuse to
    // remove open files. With ec passed, a failed removal does not throw and the run still ends
    // normally.
    s.database.reset();
    fs::remove_all(s.home, ec);
    return 0;
}
