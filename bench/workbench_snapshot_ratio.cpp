// The workbench shell snapshot of a large case workspace against reading the
// same rows by bare SQL in one read transaction, in one run. The workspace
// holds 2,000 case materials in 20 folders (each read into an active source
// view and sealed into a complete inventory scan), 50 documents and 10
// conversations of 200 messages each (100 answered turns with a tool call
// apiece). The folders are made by the first snapshot, the warm-up. The
// snapshot side is the command as the page calls it, JSON text included;
// the baseline steps through the rows and copies their columns. After three
// warm-up rounds of each, the two sides run in turns, the order swapped every
// round, so that a busy machine slows both alike; the ratio is the median of
// the rounds' own ratios, beside the median time of each side. The first
// snapshot, which files the sources into their folders, is printed apart.
// Goal: the snapshot at most 2× the baseline.
// Usage: qm_workbench_snapshot_ratio [rounds]   (default 31)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "bench_home.h"
#include "bench_support.h"
#include "case_material_seed.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "foundation/db/read_txn.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/live_projection.h"
#include "case/materials/candidate_text.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/source_view_activation.h"
#include "runs/workbench_snapshot/workbench_snapshot.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::make_temp_dir;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// Each turn makes two messages, one from the user and one answer, so 100 turns give the 200
// messages a conversation that main prints as 2 * kTurns.
constexpr int kMaterials = 2000, kDocuments = 50, kConversations = 10, kTurns = 100;
// Rows whose order in time does not matter share this moment. Conversations and documents get an
// updated_at of their own further down.
const std::string kT = "2026-01-01T00:00:00+00:00";

// Seeding stops the bench at the first failure, since a half-filled database would make both sides
// fast for the wrong reason. The text may hold several statements, and they run on one connection
// taken for this call. The error shows the first 160 bytes of the SQL, enough to tell which batch
// it was.
void exec(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    if (!conn) die("no connection");
    if (auto done = conn->get().exec(sql); !done) die("cannot seed: " + done.error().text() + ": " + sql.substr(0, 160));
}
// Puts quotes around the text and changes nothing inside it, so the text must hold no single
// quote. The values passed here are ids, fixed strings, JSON with double quotes and paths under
// the bench home.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Adds to the opened home the three ids that the timed sides look rows up by. The principal and
// the root id stay local to seed, because only the seeding needs them.
struct Seeded : bench::BenchHome {
    std::string space, case_id, workspace;
};

// Writes each original to disk and seeds its rows, then seals all of them as one inventory. The
// root row named by root_id is inserted before this is called.
void seed_materials(Seeded& s, const std::string& root_id, const fs::path& folder) {
    auto& database = *s.database;
    const std::string t = q(kT);
    // One scan goes through every seed call of the loop and is sealed once after it, so its ids
    // must be set before the first material.
    materials::InventoryRevisionInput scan;
    scan.revision_id = core::new_uuid_v4();
    scan.data_space_id = s.space;
    scan.case_file_id = s.case_id;
    scan.material_root_id = root_id;
    scan.scan_generation = 1;
    scan.completeness = materials::InventoryCompleteness::complete;
    for (int n = 0; n < kMaterials; ++n) {
        const std::string name = "材料" + std::to_string(n + 1) + ".txt";
        // The remainder spreads the files evenly: n = 0 goes to 卷1, n = 19 to 卷20, and n = 20 is
        // back in 卷1, which gives 100 files in each of the 20 folders.
        const std::string relative = "卷" + std::to_string(n % 20 + 1) + "/" + name;
        const fs::path original = folder / relative;
        fs::create_directories(original.parent_path());
        // The number in the text makes the bytes of every file differ, so no two materials have
        // the same content hash.
        const std::string text = "第" + std::to_string(n + 1) + "号材料：原告诉称，被告借款十万元至今未还。\n";
        if (!core::atomic_replace_file(original, text)) die("cannot write " + original.string());
        bench::seed_case_material(
            database, {s.space, s.case_id, root_id, s.paths.source_views_dir, original, relative, name, text, text, t},
            scan);
    }
    // Sealing waits until the loop has passed all 2,000 materials through the scan. The immediate
    // transaction takes SQLite's write lock when it opens rather than at its first write.
    auto txn = db::begin_immediate_transaction(database.pool());
    if (!txn) die("cannot open a transaction");
    auto sealed = materials::seal_inventory_revision(txn->conn(), scan);
    if (!sealed) die("cannot seal the inventory: " + sealed.error().text());
    if (!txn->commit()) die("cannot commit the inventory");
}

// Ten conversations, each with its session and 100 answered turns: a run,
// its epoch, the lawyer's message and the answer with its recorded turn and
// one tool call with its display.
void seed_conversations(Seeded& s, const std::string& principal) {
    const std::string t = q(kT);
    // One capability snapshot serves every run and epoch of all ten conversations, so it is
    // inserted once, before the loop that names it as 'cap'.
    exec(*s.database, "INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
                      "model_capability_json, content_hash, created_at) VALUES ('cap', " + q(s.space) +
                          ", 1, '[]', '{\"provider_id\":\"deepseek\",\"supports_images\":false}', " +
                          q(std::string(64, 'a')) + ", " + t + ")");
    // The same payload is stored for every tool call. It goes into the SQL through q, so it must
    // stay free of single quotes.
    const std::string display =
        R"({"kind":"tool_execution","tool_name":"read_case_doc","outcome":"succeeded","display":{"args":{},)"
        R"("kb_hit":false,"credits_used":0,"success":true,"started_at_ms":1,"finished_at_ms":2}})";
    for (int c = 0; c < kConversations; ++c) {
        // The session id is the prefix of its run ids, and the epoch is cut back out of them. With
        // a 36-character id, '-run-' fills places 37 to 41, and substr from 36 + 6 = 42 reads the
        // number: '…-run-17' gives epoch 17. A change to that infix must change the 6 as well.
        const std::string conversation = core::new_uuid_v4(), session = core::new_uuid_v4();
        // Gives each conversation its own second, so that ordering by updated_at has no ties: c =
        // 3 becomes 00:00:03. The padding keeps two digits, and c must stay below 60 to be a valid
        // second.
        const std::string updated = "'2026-01-01T00:00:" + std::string(c < 10 ? "0" : "") + std::to_string(c) + "+00:00'";
        // Each insert selects from rows made earlier in the batch, so the order matters: runs,
        // epochs, receipts, messages, turns, events. The receipts join every epoch with two rows.
        // Epoch 17 gets 'u17' from revision 0 to 1 and 'a17' from 1 to 2, and the two messages
        // then use the same event ids, base revisions and revisions. The answer's turn names 'a17'
        // too.
        const std::string sql =
            "PRAGMA foreign_keys = OFF; INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, "
            "created_at, updated_at) VALUES (" + q(conversation) + ", " + q(s.space) + ", " + q(s.workspace) +
            ", '对话" + std::to_string(c + 1) + "', " + t + ", " + updated +
            "); INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES (" +
            q(session) + ", " + q(s.space) + ", " + q(conversation) + ", " + t + ", " + t +
            "); INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
            "VALUES (" + q(conversation) + ", " + q(session) + ", 1, " + t +
            "); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kTurns) +
            ") INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
            "envelope_json, state, created_at, updated_at) SELECT " + q(session) + " || '-run-' || i, " + q(s.space) +
            ", " + q(principal) + ", " + q(session) +
            ", 'cap', '{\"permission_profile_id\":\"default\"}', 'completed', " + t + ", " + t +
            " FROM n; INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
            "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
            "workspace_fingerprint, source_fingerprint, created_at) SELECT id, session_id, CAST(substr(id, " +
            std::to_string(session.size() + 6) + ") AS INTEGER), 4, 'cap', 'p', 0, 0, " + q(std::string(64, 'b')) +
            ", " + q(std::string(64, 'c')) + ", " + t + " FROM agent_runs WHERE session_id = " + q(session) +
            "; INSERT INTO pi_protocol_event_receipts (session_id, run_epoch, base_revision, event_id, "
            "committed_revision, event_kind, expected_message_count, expected_tool_receipt_count, "
            "expected_artifact_ref_count, expected_compaction_count, payload_hash, committed_at) SELECT session_id, "
            "run_epoch, k.base, k.prefix || run_epoch, k.base + 1, 'projection_delta', 1, 0, 0, 0, " +
            q(std::string(64, 'd')) + ", " + t + " FROM agent_run_epochs, (SELECT 0 AS base, 'u' AS prefix UNION ALL "
            "SELECT 1, 'a') k WHERE session_id = " + q(session) +
            "; INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, event_id, "
            "role, content, created_at) SELECT session_id, run_epoch, 1, 0, 'u' || run_epoch, 'user', "
            "'请整理第' || run_epoch || '组证据的借款时间和金额。', " + t + " FROM agent_run_epochs WHERE session_id = " +
            q(session) + "; INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
            "event_id, role, content, created_at) SELECT session_id, run_epoch, 2, 1, 'a' || run_epoch, 'assistant', "
            "'第' || run_epoch || '组证据显示：二〇二五年三月借款十万元，约定年底归还，至今未还。', " + t +
            " FROM agent_run_epochs WHERE session_id = " + q(session) +
            "; INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, assistant_message_event_id, model_id, "
            "input_tokens, output_tokens, elapsed_ms, created_at) SELECT run_id, session_id, run_epoch, 'a' || "
            "run_epoch, 'deepseek-chat', 1000, 200, 3000, " + t + " FROM agent_run_epochs WHERE session_id = " +
            q(session) + "; INSERT INTO agent_run_events (run_id, sequence, event_type, schema_version, persistence, "
            "session_id, turn_id, tool_call_id, payload_json, occurred_at) SELECT run_id, 1, 'tool_execution', 1, "
            "'durable', session_id, 'turn', 'call-' || run_epoch, " + q(display) + ", " + t +
            " FROM agent_run_epochs WHERE session_id = " + q(session) + "; PRAGMA foreign_keys = ON";
        // The batch must run on one connection and outside a transaction: foreign_keys is a
        // setting of the connection, and SQLite ignores a change to it while a transaction is
        // open. The last statement turns the checks on again before the connection is used for
        // anything else.
        exec(*s.database, sql);
    }
}

// Builds the whole workspace in order of dependence: the space, case, root and workspace first,
// then the documents, the materials and the conversations.
Seeded seed() {
    Seeded s;
    bench::open_bench_home(s);
    // Only the path is settled here; the directory comes into being when seed_materials makes the
    // folders of the first file.
    const fs::path folder = s.home / "案件" / "王五诉赵六借款纠纷";
    s.space = core::new_uuid_v4();
    s.case_id = core::new_uuid_v4();
    s.workspace = core::new_uuid_v4();
    const std::string principal = core::new_uuid_v4(), root_id = core::new_uuid_v4(), t = q(kT);
    // Every row goes in after the rows it names, for instance the principal before the case it
    // created. This batch does not switch foreign key checks off as the conversation batch does,
    // so a new insert must keep to that order.
    exec(*s.database,
         "INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(s.space) + ", 'personal', " + t +
             "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(s.space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + t +
             "); INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES (" + q(s.case_id) + ", " + q(s.space) +
             ", '王五诉赵六借款纠纷', 'litigation', 'litigation', 'civil_commercial', " + q(principal) + ", " + t + ", " +
             t + "); INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) "
             "VALUES (" + q(s.case_id) + ", " + q(s.space) + ", 1, " + t +
             "); INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES (" + q(root_id) + ", " + q(s.space) + ", 'case', " +
             q(s.case_id) + ", " + q(folder.string()) + ", " + q(folder.string()) + ", 'linux:root:" + root_id + "', " +
             t + ", " + t + "); INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, "
             "revision, created_at, updated_at) VALUES (" + q(s.workspace) + ", " + q(s.space) + ", 'case', " +
             q(s.case_id) + ", '案件台', 1, " + t + ", " + t + ")");
    // The recursive part counts from 1 to 50 and each number becomes a document, with char(10)
    // breaking its body into two lines. The seconds of updated_at run from 01 to 50 and so are
    // distinct; above 60 documents they would repeat.
    exec(*s.database, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(kDocuments) +
                          ") INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, "
                          "current_body, revision, created_at, updated_at) SELECT " + q(s.workspace) +
                          " || '-doc-' || i, " + q(s.space) + ", " + q(s.workspace) +
                          ", '文稿' || i, 1, '# 文稿' || i || char(10) || '一、借款事实清楚。', 2, " + t +
                          ", '2026-01-01T00:01:' || printf('%02d', i % 60) || '+00:00' FROM n");
    // The materials need the root row and the conversations need the principal and the workspace,
    // all inserted above.
    seed_materials(s, root_id, folder);
    seed_conversations(s, principal);
    return s;
}

// The command as the page calls it; its time in ms.
double snapshot_once(const commands::CommandTable& table, const commands::ManagedState& state, const Seeded& s,
                     std::size_t& bytes) {
    // The request is built before the clock starts, so only the call itself is measured.
    commands::CommandRequest request{"workbench_shell_snapshot_v5",
                                     commands::CommandPayload::json(core::Json{{"workspaceId", s.workspace}}), {}};
    const auto start = Clock::now();
    auto answer = commands::call_command(table, state, std::move(request));
    std::string body = std::move(answer).take_body();
    // The clock stops once the JSON text is in hand, and the check of the answer comes after it.
    // Taking the body has to stay inside the measured part, because the text is part of what the
    // page waits for.
    const double ms = ms_since(start);
    if (!answer.ok()) die("the snapshot failed: " + body);
    bytes = body.size();
    return ms;
}

// Steps through every column of every statement.
std::size_t drain(db::Connection& conn, std::string_view sql, const std::vector<std::string>& args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) die(stmt.error().text());
    // SQLite numbers its parameters from 1, so args[0] is bound to ?1 and args[1] to ?2.
    for (std::size_t i = 0; i < args.size(); ++i) (void)stmt->bind(static_cast<int>(i + 1), args[i]);
    // The sum makes use of every column read and lets the caller tell that rows came back. Numbers
    // count by their text form, so an integer 200 adds 3 bytes.
    std::size_t bytes = 0;
    while (stmt->step().value_or(false))
        for (int c = 0; c < stmt->column_count(); ++c) bytes += stmt->column_text(c).size();
    stmt->reset();
    return bytes;
}

// The same rows by bare SQL in one read transaction; its time in ms.
double bare_once(const Seeded& s) {
    // Opening and ending the transaction count as part of the baseline, since any reader of these
    // rows needs them.
    const auto start = Clock::now();
    // One transaction around all the queries makes them see a single state of the database.
    auto txn = db::ReadTxn::begin(s.database->pool());
    if (!txn) die("no transaction");
    auto& c = txn->conn();
    // The order is that of the placeholders: ?1 is the data space and ?2 the workspace. The
    // queries by case pass their own pair instead.
    const std::vector<std::string> ws = {s.space, s.workspace};
    std::size_t bytes = 0;
    bytes += drain(c, "SELECT * FROM workbench_workspaces WHERE data_space_id = ?1 AND id = ?2", ws);
    bytes += drain(c, "SELECT * FROM case_files WHERE data_space_id = ?1 AND id = ?2", {s.space, s.case_id});
    bytes += drain(c, "SELECT * FROM workbench_documents WHERE data_space_id = ?1 AND workspace_id = ?2", ws);
    // Roots are joined by their owner, the case. The seed makes one root, so each link gives one
    // row for it; a second root of the same case would double the rows and make the baseline
    // slower.
    bytes += drain(c,
                   "SELECT l.id, r.canonical_path, l.document_id, d.source_sha256, v.id, v.revision, v.quality_state, "
                   "b.source_ref, b.relative_path, v.markdown_ref FROM document_links l JOIN documents d ON d.id = "
                   "l.document_id JOIN material_roots r ON r.owner_id = l.case_file_id JOIN source_views v ON "
                   "v.document_link_id = l.id AND v.state = 'active' JOIN source_view_source_bindings b ON "
                   "b.source_view_id = v.id WHERE l.data_space_id = ?1 AND l.case_file_id = ?2",
                   {s.space, s.case_id});
    // The items are narrowed through their scan, where the data space and the case are matched.
    bytes += drain(c,
                   "SELECT i.* FROM material_inventory_items i JOIN material_inventory_scans n ON n.id = i.scan_id "
                   "WHERE n.data_space_id = ?1 AND n.case_file_id = ?2",
                   {s.space, s.case_id});
    // An observation is tied to the case through its root, so the second argument is compared with
    // the root's owner.
    bytes += drain(c,
                   "SELECT o.document_link_id, o.relative_path FROM material_observations o JOIN material_roots r ON "
                   "r.id = o.material_root_id WHERE o.data_space_id = ?1 AND r.owner_id = ?2",
                   {s.space, s.case_id});
    // The folder tables are filled by the first snapshot, not by the seed. This baseline has to
    // run after one, or it would read fewer rows than the snapshot covers.
    bytes += drain(c, "SELECT * FROM workspace_folders WHERE data_space_id = ?1 AND workspace_id = ?2", ws);
    bytes += drain(c, "SELECT * FROM workspace_folder_items WHERE data_space_id = ?1 AND workspace_id = ?2", ws);
    bytes += drain(c, "SELECT * FROM workbench_conversations WHERE data_space_id = ?1 AND workspace_id = ?2", ws);
    // The turn is matched by session and epoch, so the question and the answer of one epoch both
    // carry its columns: 10 conversations of 200 messages give 2,000 rows. The left join keeps a
    // message whose epoch has no recorded turn.
    bytes += drain(c,
                   "SELECT m.*, t.* FROM workbench_conversations w JOIN workbench_conversation_sessions b ON "
                   "b.conversation_id = w.id JOIN agent_session_messages m ON m.session_id = b.session_id LEFT JOIN "
                   "agent_assistant_turns t ON t.session_id = m.session_id AND t.run_epoch = m.run_epoch WHERE "
                   "w.data_space_id = ?1 AND w.workspace_id = ?2",
                   ws);
    // Each of the 10 × 100 runs has one event, so this gives 1,000 rows, each with its run's
    // columns. A run without events would not appear.
    bytes += drain(c,
                   "SELECT r.*, e.* FROM workbench_conversations w JOIN workbench_conversation_sessions b ON "
                   "b.conversation_id = w.id JOIN agent_runs r ON r.session_id = b.session_id JOIN agent_run_events e "
                   "ON e.run_id = r.id WHERE w.data_space_id = ?1 AND w.workspace_id = ?2",
                   ws);
    if (!txn->commit()) die("cannot end the transaction");
    const double ms = ms_since(start);
    // A baseline that read nothing would make the ratio meaningless, so it ends the bench. The
    // test is made after the time is taken.
    if (bytes == 0) die("the baseline read nothing");
    return ms;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    // Zero, a negative number or a word that atoi reads as 0 still gives one round, so there is
    // always a sample to take the median of.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    auto seeded = seed();
    commands::CommandTable table;
    workbench_snapshot::register_workbench_snapshot_commands(table);
    // The state carries the database, the paths, the run hub and the live projection to the
    // command. Nothing here starts a run, so every conversation comes from the stored rows.
    commands::ManagedState state;
    state.manage(seeded.database);
    state.manage(std::make_shared<base::V5Paths>(seeded.paths));
    state.manage(std::make_shared<live_session::WorkbenchRunHub>(nullptr, nullptr));
    state.manage(std::make_shared<live_session::WorkbenchLiveProjection>());
    std::size_t bytes = 0;
    // The first snapshot of the workspace also files every source into its
    // folder; it is timed on its own.
    double first_ms = 0;
    // The snapshot must come first in each warm-up round, because the first one makes the folder
    // rows that the baseline reads. The warm-up times stay out of the samples, apart from the
    // first snapshot, which is printed on its own.
    for (int i = 0; i < 3; ++i) {
        const double ms = snapshot_once(table, state, seeded, bytes);
        if (i == 0) first_ms = ms;
        bare_once(seeded);
    }
    const auto samples = bench::alternate(
        rounds, [&] { return snapshot_once(table, state, seeded, bytes); }, [&] { return bare_once(seeded); }, false);
    std::vector<double> ratios;
    // Both times of a ratio come from the same round, so a slow spell cancels out: 30 ms against
    // 20 ms and 60 ms against 40 ms both give 1.5.
    for (size_t i = 0; i < samples.ours.size(); ++i) ratios.push_back(samples.ours[i] / samples.bare[i]);
    const double snap = median(samples.ours), bare = median(samples.bare);
    // Every snapshot overwrites the byte count, so the size printed is that of the last one.
    std::printf("%d materials, %d documents, %d conversations of %d messages; snapshot JSON %zu bytes\n", kMaterials,
                kDocuments, kConversations, 2 * kTurns, bytes);
    std::printf("first workbench_shell_snapshot_v5 (folders made): %.1f ms\n", first_ms);
    std::printf("workbench_shell_snapshot_v5: %.1f ms (median of %d)\n", snap, rounds);
    std::printf("the same rows by bare SQL in one read transaction: %.1f ms (median of %d)\n", bare, rounds);
    // The two figures can differ. Rounds of 10/10, 30/10 and 20/40 ms have the ratios 1, 3 and 0.5
    // with median 1, while the medians 20 and 10 give 2. The goal is held against the first.
    std::printf("ratio %.2f, median of the rounds' ratios (goal <= 2); ratio of the medians %.2f\n", median(ratios),
                snap / bare);
    std::error_code ec;
    seeded.database.reset();
    // With the error code, a failed clean-up throws nothing and leaves the exit status alone; the
    // results are already printed.
    fs::remove_all(seeded.home, ec);
    return 0;
}
