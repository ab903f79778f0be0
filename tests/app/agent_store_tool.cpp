// A second process on the program's business database that drives the
// agent runtime store the way its callers do, for the restart test:
//   agent_store_tool seed <data root>
//       makes open runs through the store's own operations (an accepted run,
//       a running run that asks the lawyer a question, a running parent with
//       two delegated children), a paused and a completed run, and a queued
//       follow-up; prints "key=value" lines, then "seeded" once all committed
//   agent_store_tool claim <data root> <continuation id>
//       claims the entry, prints "content=..." and marks it applied; prints
//       "claim lost" when someone else has it or it was applied already
//   agent_store_tool answer <data root> <request id>
//       claims the question as the answer pipeline does and finishes it as
//       answered; prints "answered" or "not answered"
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/ask_user.h"
#include "agent/agent_store/continuation_queue.h"
#include "agent/agent_store/delegation.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/tasks.h"
#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace {

using namespace qm;
using agent_store::AgentRunEnvelope;
using core::Json;
namespace cd = case_domain;

// Returns 1 so that a caller can write `return fail(...)`. The message goes to stderr, which keeps
// stdout for the lines that the test reads.
int fail(const std::string& what) {
    std::fprintf(stderr, "agent_store_tool: %s\n", what.c_str());
    return 1;
}

// What each subcommand needs: the open database and the two ids resolved from it. Seeder keeps a
// reference to it, so it must outlive the Seeder.
struct Target {
    std::filesystem::path root;
    db::V5Database database;
    std::string space, principal;
};

// Each step depends on the one before: the pool opens <root>/v5/quillmark.db, the data space is
// read through the pool, and the principal is looked up within that space. The first failure ends
// the call with its text.
std::expected<Target, std::string> open_target(const char* root) {
    const std::filesystem::path r(root);
    auto pool = db::open_business_pool(db::business_connect_options(r / "v5" / "quillmark.db"));
    if (!pool) return std::unexpected(pool.error().text());
    auto space = db::resolve_host_data_space(pool->pool());
    if (!space) return std::unexpected(space.error());
    auto principal = db::resolve_host_principal(pool->pool(), *space);
    if (!principal) return std::unexpected(principal.error());
    // The pool is moved last, after both lookups have finished using it.
    return Target{r, std::move(*pool), *space, *principal};
}

// Names the same provider and model as the runtime in Seeder::envelope, so a run's capability
// snapshot and its envelope agree. Change the two together.
agent_store::ModelCapabilitySnapshot model() {
    agent_store::ModelCapabilitySnapshot m;
    m.provider_id = "deepseek";
    m.model_id = "deepseek-chat";
    m.supports_tools = true;
    m.context_window_tokens = 64000;
    return m;
}

// Makes runs that share one skill set, workspace and conversation. It just holds their ids; seed()
// must insert the rows they name before it calls run().
struct Seeder {
    Target& t;
    std::string skills, workspace, conversation;

    // Fills the envelope in memory and writes nothing. The run, session and snapshot ids differ
    // between calls, while the scope and the assistant both point at the shared standalone
    // workspace.
    AgentRunEnvelope envelope(const std::string& run, const std::string& session, const std::string& snapshot) const {
        AgentRunEnvelope e;
        e.run_id = run;
        e.principal_id = t.principal;
        e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{t.space, workspace}};
        e.assistant.value = cd::StandaloneAssistant{t.space, workspace};
        e.invocation.value = cd::InteractiveInvocation{conversation};
        e.session_id = session;
        e.runtime.value = cd::NativeRuntime{"deepseek", "deepseek-chat"};
        e.skill_set_snapshot_id = skills;
        e.context_provider_id = "workbench";
        e.capability_snapshot_id = snapshot;
        e.permission_profile_id = "default";
        return e;
    }

    // One run committed in its own transaction, left in `state`.
    std::expected<std::pair<std::string, std::string>, std::string> run(const std::string& state) {
        // The result pair is the run id first and the session id second; seed() reads them as
        // `first` and `second`.
        const std::string run_id = core::new_uuid_v4(), session = core::new_uuid_v4(),
                          snapshot = "cap-" + core::new_uuid_v4();
        // An immediate transaction takes SQLite's write lock at the start, so no other writer can
        // slip in between the steps below. Each early return leaves before the commit at the end.
        auto txn = db::begin_immediate_transaction(t.database);
        if (!txn) return std::unexpected(txn.error().text());
        auto& c = txn->conn();
        if (auto s = agent_store::create_agent_session(c, {session, t.space, conversation}); !s)
            return std::unexpected(s.error().text());
        // COALESCE turns the NULL of a conversation without sessions into 0, so its first session
        // gets order 1; with a highest order of 4 the next gets 5.
        if (auto b = c.execute("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, "
                               "attached_at) VALUES (?1, ?2, (SELECT COALESCE(MAX(attach_order), 0) + 1 FROM "
                               "workbench_conversation_sessions WHERE conversation_id = ?1), ?3)",
                               conversation, session, core::now_rfc3339());
            !b)
            return std::unexpected(b.error().text());
        // Built under the id that the envelope and the epoch row also carry, so the three must use
        // the same `snapshot` value.
        auto snap = agent_store::build_capability_snapshot(snapshot, t.space, {"case.read", "kb.search", "web.search"},
                                                           model());
        if (!snap) return std::unexpected(snap.error().text());
        if (auto r = agent_store::create_agent_run(c, envelope(run_id, session, snapshot), *snap); !r)
            return std::unexpected(r.error().text());
        // A run reaches its state by steps: "accepted" needs none, "running" needs one, and
        // "paused" or "completed" first pass through "running".
        if (state != "accepted") {
            // value_or(false) treats a store error and a refused transition alike, so the message
            // says that the run did not start but not why.
            if (!agent_store::transition_agent_run(c, run_id, {"accepted"}, "running").value_or(false))
                return std::unexpected("run did not start");
            if (state != "running" && !agent_store::transition_agent_run(c, run_id, {"running"}, state).value_or(false))
                return std::unexpected("run did not move to " + state);
        }
        // The epoch under which the run talks to its session.
        const std::string prov = "prov-" + core::new_uuid_v4(), h(64, 'a');
        // The JSON text repeats the version values of the columns beside it, so a change to one
        // needs the same change in the other. This row comes first because the epoch row refers to
        // its id.
        if (auto p = c.execute("INSERT INTO runtime_provenance_snapshots (id, runtime_version, pi_sdk_version, "
                               "runtime_health_protocol_version, projection_schema_version, exact_json, content_hash, "
                               "created_at) VALUES (?1, '1.0.0', 'native', 1, 1, "
                               "'{\"runtime_version\":\"1.0.0\",\"pi_sdk_version\":\"native\",\"protocol_version\":1,"
                               "\"projection_schema_version\":1}', ?2, ?3)",
                               prov, h, core::now_rfc3339());
            !p)
            return std::unexpected(p.error().text());
        // Gives the run epoch 1 with a starting session revision of 0. Parameter ?5 is used twice,
        // so both fingerprints get the same text.
        if (auto ep = c.execute("INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
                                "capability_snapshot_id, runtime_provenance_id, starting_session_revision, "
                                "scope_revision, workspace_fingerprint, source_fingerprint, created_at) "
                                "VALUES (?1, ?2, 1, 4, ?3, ?4, 0, 0, ?5, ?5, ?6)",
                                run_id, session, snapshot, prov, h, core::now_rfc3339());
            !ep)
            return std::unexpected(ep.error().text());
        // The run, its session, the provenance and the epoch become visible together, or not at
        // all.
        if (auto done = txn->commit(); !done) return std::unexpected(done.error().text());
        return std::pair{run_id, session};
    }
};

// Builds the data in order of dependence: shared rows, five runs, then the children, the question
// and the queued entry that hang on those runs. The printed ids are what the other two subcommands
// and the test work with.
int seed(const char* root) {
    auto t = open_target(root);
    if (!t) return fail(t.error());
    Seeder s{*t, "skills-" + core::new_uuid_v4(), "ws-" + core::new_uuid_v4(), "conv-" + core::new_uuid_v4()};
    // What the skill library and the workbench would have written before.
    const std::string now = core::now_rfc3339();
    {
        // The inner block limits how long this connection is held, so that it is released before
        // run() starts its own transactions.
        auto conn = t->database.acquire();
        if (!conn) return fail(conn.error().text());
        auto r = (*conn)->execute("INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, "
                                  "created_at) VALUES (?1, ?2, 0, ?3, ?4)",
                                  s.skills, t->space, std::string(qm::agent_store::kEmptySkillSetDigest), now);
        // The snapshot is inserted first and sealed by a separate update. From here on `r` carries
        // the first error: each later statement is skipped once one has failed, and the check at
        // the end reports it.
        if (r) r = (*conn)->execute("UPDATE skill_set_snapshots SET sealed_at = ?1 WHERE id = ?2", now, s.skills);
        if (r)
            r = (*conn)->execute("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, "
                                 "updated_at) VALUES (?1, ?2, 'standalone', '起草台', ?3, ?3)",
                                 s.workspace, t->space, now);
        if (r)
            r = (*conn)->execute("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, "
                                 "created_at, updated_at) VALUES (?1, ?2, ?3, '对话', ?4, ?4)",
                                 s.conversation, t->space, s.workspace, now);
        if (!r) return fail(r.error().text());
    }
    auto accepted = s.run("accepted");
    auto asking = s.run("running");
    auto parent = s.run("running");
    auto paused = s.run("paused");
    auto completed = s.run("completed");
    // The five results are checked here in one go, before the code below dereferences them. A
    // failure in an early run does not stop the later ones from being tried.
    for (auto* r : {&accepted, &asking, &parent, &paused, &completed})
        if (!*r) return fail(r->error());

    std::string children;
    // Gives the parent two children, with request ids req-0 and req-1 and delegation ids del-0 and
    // del-1. The child is granted case.read, one of the three capabilities in the parent's
    // snapshot.
    for (int i = 0; i < 2; ++i) {
        auto child = agent_store::start_delegated_child_run(
            t->database.pool(), {"req-" + std::to_string(i), "del-" + std::to_string(i), parent->first, "检索助手",
                                 "查找类案", {"case.read"}, 1, 1});
        if (!child) return fail(child.error().text());
        // Printed before the later steps have succeeded, so a reader must wait for the final
        // "seeded" before relying on these lines.
        std::printf("child%d=%s\nchild%d_task=%s\n", i, child->run_id.c_str(), i, child->task_id.c_str());
    }

    Json questions = Json::array({Json{{"question", "是否按违约金条款主张?"}, {"options", Json::array({"是", "否"})},
                                       {"allow_input", false}, {"multiple", false}}});
    // Uses the session and run ids of the same result, `asking`, which was left running. The
    // trailing 1 equals the run_epoch that run() inserted.
    auto asked = agent_store::begin_user_input_request(
        t->database, {t->space, s.workspace, asking->second, asking->first, 1}, questions);
    if (!asked) return fail(asked.error());

    // The key path is derived from the data root, and claim() derives it the same way, so both
    // processes work with the same key file.
    auto ctx = agent_store::prepare_continuation_context(t->database.pool(), base::build_v5_paths(t->root, base::AppVariant::Stable).master_key_path);
    if (!ctx) return fail(ctx.error().text());
    // The follow-up goes into the paused run's session under a new run id. seed() creates no run
    // with that id; the envelope just describes it.
    auto next = s.envelope(core::new_uuid_v4(), paused->second, "cap-next");
    // The text has two spaces at each end. claim() prints the content as the store hands it back,
    // so the test can see what became of them.
    auto queued = agent_store::enqueue_continuation(*ctx, next, "  请继续起草第二部分  ", std::nullopt, 0, 2,
                                                    agent_store::ContinuationKind::follow_up);
    if (!queued) return fail(queued.error().text());

    std::printf("accepted=%s\nasking=%s\nparent=%s\npaused=%s\ncompleted=%s\nrequest=%s\ncontinuation=%s\nseeded\n",
                accepted->first.c_str(), asking->first.c_str(), parent->first.c_str(), paused->first.c_str(),
                completed->first.c_str(), asked->request.request_id.c_str(), queued->c_str());
    // Output to a pipe is normally held in a buffer, so this pushes the lines out before the
    // database object is torn down on return.
    std::fflush(stdout);
    return 0;
}

// Works in two steps, claiming the entry and then marking that claim as applied, with the claimed
// value handed from one to the other.
int claim(const char* root, const char* id) {
    auto t = open_target(root);
    if (!t) return fail(t.error());
    auto ctx = agent_store::prepare_continuation_context(t->database.pool(), base::build_v5_paths(t->root, base::AppVariant::Stable).master_key_path);
    if (!ctx) return fail(ctx.error().text());
    auto claimed = agent_store::claim_continuation(*ctx, id);
    if (!claimed) {
        // Losing the claim is an expected outcome when processes compete, so it is printed on
        // stdout with exit code 0. Other errors go through fail() and exit with 1.
        if (claimed.error().kind == agent_store::ContinuationError::Kind::ClaimLost) {
            std::printf("claim lost\n");
            return 0;
        }
        return fail(claimed.error().text());
    }
    auto conn = t->database.acquire();
    if (!conn) return fail(conn.error().text());
    auto applied = agent_store::mark_continuation_applied(conn->get(), *claimed);
    if (!applied) return fail(applied.error().text());
    // The last line reports whether marking took effect; a false result is still a normal exit.
    std::printf("content=%s\nrevision=%lld\n%s\n", claimed->content.c_str(),
                static_cast<long long>(claimed->claim_revision), *applied ? "applied" : "not applied");
    return 0;
}

// The first update decides who may answer, and the finishing call runs just for the winner.
int answer(const char* root, const char* id) {
    auto t = open_target(root);
    if (!t) return fail(t.error());
    auto conn = t->database.acquire();
    if (!conn) return fail(conn.error().text());
    // A fresh id marks this attempt. It is written with the claim and passed again when finishing,
    // which ties the two steps together.
    const std::string operation = core::new_uuid_v4();
    // The state test and the change are one statement, so two processes cannot both win: the
    // second finds 'claimed' instead of 'pending' and changes 0 rows. An unknown id, another data
    // space or a revision other than 1 also changes none.
    auto claimed = (*conn)->execute(
        "UPDATE workbench_user_input_requests SET state = 'claimed', answer_operation_request_id = ?1, updated_at = ?2 "
        "WHERE request_id = ?3 AND data_space_id = ?4 AND state = 'pending' AND revision = 1",
        operation, core::now_rfc3339(), std::string(id), t->space);
    if (!claimed) return fail(claimed.error().text());
    bool done = false;
    if (*claimed == 1) {
        // The update above leaves the revision at 1, so the same 1 is passed here.
        auto finished = agent_store::finish_claimed_user_input_request(conn->get(), id, t->space, 1, operation, true);
        if (!finished) return fail(finished.error().text());
        done = *finished;
    }
    // A lost or unknown request prints "not answered" and exits with 0; just a database error
    // gives 1.
    std::printf("%s\n", done ? "answered" : "not answered");
    return 0;
}

}  // namespace

// The argument count must match exactly, so a missing or extra argument falls through to the usage
// text. Exit code 2 marks wrong usage, apart from the 1 of a failed operation.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "seed") == 0) return seed(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "claim") == 0) return claim(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "answer") == 0) return answer(argv[2], argv[3]);
    std::fprintf(stderr, "usage: agent_store_tool seed <root> | claim <root> <id> | answer <root> <id>\n");
    return 2;
}
