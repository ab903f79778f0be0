/*
 * Exercises workbench control from end to end: first the functions that need no database (shape
 * check, payload hash, replay of stored rows, input decoding), then whole runs against a shared
 * test database. A fixture seeds one running run at epoch 1 under fresh ids, and its request
 * helper copies those ids, so seeding has to come before any request is built. Each run goes
 * through run_workbench_control, which may call a recording port. The tests then compare up to
 * three traces of the same request: the outcome as JSON, the ledger row, and the port's call log.
 * Sending one request twice is how they tell a replay from a second dispatch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "agent/agent_store/runs.h"
#include "agent/agent_store/tasks.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {
namespace {

namespace cd = case_domain;
using A = WorkbenchControlAction;

// Builds an input that passes the shape check for a pause as it stands; other actions need content
// or a task passed in. The ids are fixed, not random, because the payload tests spell out the
// exact text that gets hashed.
WorkbenchControlInput input(A action, std::optional<std::string> content = std::nullopt,
                            std::optional<std::string> task = std::nullopt) {
    WorkbenchControlInput in;
    in.workspace_id = "ws-1";
    in.expected_workspace_revision = 1;
    in.session_id = "s-1";
    in.run_id = "r-1";
    in.run_epoch = 1;
    in.request_id = "0b7c3a52-2f1d-4e6a-9c1b-3d5e7f9a1b2c";
    in.action = action;
    in.content = std::move(content);
    in.task_id = std::move(task);
    return in;
}

// Repeats whole UTF-8 sequences, so n counts characters and not bytes: 4096 copies of a three-byte
// character give 12288 bytes.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Each row departs from a valid input in a single respect, so a failing row points at one rule.
TEST(ControlShape, RefusalsAndPasses) {
    struct Case {
        std::string what;
        WorkbenchControlInput in;
        bool ok;
    };
    // Takes the input by value, so an edit stays inside its own row. The edit is a generic
    // parameter because each lambda has its own type.
    auto with = [](WorkbenchControlInput in, auto edit) {
        edit(in);
        return in;
    };
    // The edges are pinned here: 4096 three-byte characters pass and 4097 do not, so the content
    // limit counts characters, not bytes. Blank text includes U+3000, which a check for ASCII
    // spaces alone would let through. A resume needs a task, takes no content, and its task must
    // differ from its request id; the literal in the last row therefore has to stay equal to the
    // id set in input().
    const std::vector<Case> cases = {
        {"pause", input(A::pause), true},
        {"upper-case request id", with(input(A::pause), [](auto& i) { i.request_id = "0B7C3A52-2F1D-4E6A-9C1B-3D5E7F9A1B2C"; }), false},
        {"braced request id", with(input(A::pause), [](auto& i) { i.request_id = "{" + i.request_id + "}"; }), false},
        {"blank workspace", with(input(A::pause), [](auto& i) { i.workspace_id = "\u3000"; }), false},
        {"long run id", with(input(A::pause), [](auto& i) { i.run_id = std::string(513, 'r'); }), false},
        {"revision 0", with(input(A::pause), [](auto& i) { i.expected_workspace_revision = 0; }), false},
        {"epoch 0", with(input(A::pause), [](auto& i) { i.run_epoch = 0; }), false},
        {"pause with task", input(A::pause, std::nullopt, "t-1"), false},
        {"cancel with content", input(A::cancel, "x"), false},
        {"steer of ideographic spaces", input(A::steer, "\u3000\u3000"), false},
        {"steer of 4096 characters", input(A::steer, repeat("案", 4096)), true},
        {"steer of 4097 characters", input(A::steer, repeat("案", 4097)), false},
        {"steer with task", input(A::steer, "x", "t-1"), false},
        {"follow-up without content", input(A::follow_up), false},
        {"resume", input(A::resume, std::nullopt, "t-1"), true},
        {"resume with content", input(A::resume, "x", "t-1"), false},
        {"resume without task", input(A::resume), false},
        {"resume whose task is its request", input(A::resume, std::nullopt, "0b7c3a52-2f1d-4e6a-9c1b-3d5e7f9a1b2c"), false},
    };
    for (const auto& c : cases) {
        // An empty result means the input was accepted, hence the negation when comparing with ok.
        auto refusal = check_control_input_shape(c.in);
        EXPECT_EQ(!refusal, c.ok) << c.what;
        // All refused shapes share one code, so only the row's label tells which rule was broken.
        if (refusal) EXPECT_EQ(*refusal, "workbench_control_input_rejected") << c.what;
    }
}

TEST(ControlPayload, HashTextAndTrimming) {
    // The hashed text is compact JSON with its keys in alphabetical order and absent values
    // written as null. The request id is not part of it, so two requests that differ only in id
    // hash alike. Changing key order, spacing or null handling changes every hash and breaks
    // comparison with hashes already stored.
    const std::string text =
        R"({"action":"pause","content":null,"expectedWorkspaceRevision":1,"runEpoch":1,"runId":"r-1","sessionId":"s-1","taskId":null,"workspaceId":"ws-1"})";
    EXPECT_EQ(control_payload_sha256(input(A::pause)), core::sha256_hex(text));
    // Content is trimmed before hashing, so a retry that differs only in outer whitespace counts
    // as the same payload.
    EXPECT_EQ(control_payload_sha256(input(A::steer, "  往左/右 \n")), control_payload_sha256(input(A::steer, "往左/右")));
    EXPECT_EQ(control_payload_sha256(input(A::steer, "往左/右")),
              core::sha256_hex(R"({"action":"steer","content":"往左/右","expectedWorkspaceRevision":1,"runEpoch":1,"runId":"r-1","sessionId":"s-1","taskId":null,"workspaceId":"ws-1"})"));
    // Equal content under another action must still hash differently, or a steer could be mistaken
    // for a follow-up.
    EXPECT_NE(control_payload_sha256(input(A::steer, "a")), control_payload_sha256(input(A::follow_up, "a")));
}

TEST(ControlReplay, StoredRowsAnswerAsBefore) {
    // The last two fields are the state and the outcome code; the loop below overwrites both for
    // every case, so nothing carries over from the row before.
    ControlOperationRow row{"ws-1", 1, "s-1", "r-1", 1, "p", "cap", "pause", "", "prepared", std::nullopt};
    struct Case {
        std::string state;
        std::optional<std::string> code;
        std::string json;  // empty: a failure
    };
    // A prepared row has no recorded result, so it answers uncertain. Some states depend on their
    // code: rejected needs one, and acknowledged is readable only with "accepted". An unavailable
    // row falls back to a default code when it has none. Its code column may also hold JSON with a
    // code and a reason, which is split apart; where the inner code is not acceptable, as with
    // "Workbench", the whole stored text is returned as the code and no reason is given.
    const std::vector<Case> cases = {
        {"prepared", std::nullopt, R"({"status":"uncertain","action":"pause","code":"workbench_control_dispatch_uncertain"})"},
        {"uncertain", "workbench_control_dispatch_uncertain", R"({"status":"uncertain","action":"pause","code":"workbench_control_dispatch_uncertain"})"},
        {"rejected", "workbench_control_identity_rejected", R"({"status":"rejected","code":"workbench_control_identity_rejected"})"},
        {"rejected", std::nullopt, ""},
        {"acknowledged", "accepted", R"({"status":"accepted","action":"pause"})"},
        {"acknowledged", "other", ""},
        {"unavailable", std::nullopt, R"({"status":"unavailable","action":"pause","code":"workbench_control_c036_unavailable"})"},
        {"unavailable", R"({"code":"workbench_control_c036_unavailable","reason":"会话已结束"})",
         R"({"status":"unavailable","action":"pause","code":"workbench_control_c036_unavailable","reason":"会话已结束"})"},
        {"unavailable", R"({"code":"Workbench","reason":"x"})",
         R"({"status":"unavailable","action":"pause","code":"{\"code\":\"Workbench\",\"reason\":\"x\"}"})"},
        {"gone", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        row.state = c.state;
        row.outcome_code = c.code;
        auto out = replay_control_outcome(row, A::pause);
        if (c.json.empty()) {
            // The ASSERT forms stop the test here, because error() may be read only on a failure
            // and *out only on a success.
            ASSERT_FALSE(out) << c.state;
            EXPECT_EQ(out.error(), "workbench_control_internal");
        } else {
            ASSERT_TRUE(out) << c.state;
            EXPECT_EQ(control_outcome_to_json(*out).dump(), c.json) << c.state;
        }
    }
    // A reason that may not be kept is dropped without failing the call: 201 characters is too
    // long and a slash is not allowed, so in both cases the bare code is stored instead of JSON.
    EXPECT_EQ(encode_unavailable_outcome_code("c", std::string(201, 'x')), "c");
    EXPECT_EQ(encode_unavailable_outcome_code("c", "a/b"), "c");
    // The stored reason is trimmed, unlike the one returned to the caller when a resume is first
    // answered.
    EXPECT_EQ(encode_unavailable_outcome_code("c", " 无法重建 "), R"({"code":"c","reason":"无法重建"})");
    EXPECT_FALSE(is_valid_outcome_reason("bad\u0085x"));
    EXPECT_FALSE(is_valid_outcome_reason("a\\b"));
    // Outer spaces do not make a reason invalid; they are removed only when it is encoded for
    // storage.
    EXPECT_TRUE(is_valid_outcome_reason(" 会话已结束 "));
}

TEST(ControlInputDecoding, KeysAndVariants) {
    // There is no content key here and decoding still succeeds, so that field may be left out,
    // whereas leaving out runId further down is an error.
    const Json good = Json::parse(R"({"workspaceId":"w","expectedWorkspaceRevision":1,"sessionId":"s","runId":"r",
        "runEpoch":1,"requestId":"q","taskId":null,"action":"follow-up"})");
    auto ok = decode_control_input(good);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->action, A::follow_up);
    Json extra = good;
    extra["tenth"] = 1;
    // Only the start of the message is compared, which leaves the rest of its wording free to
    // change.
    EXPECT_TRUE(decode_control_input(extra).error().starts_with("unknown field `tenth`"));
    Json capital = good;
    // Action names are matched by exact case.
    capital["action"] = "Pause";
    EXPECT_TRUE(decode_control_input(capital).error().starts_with("unknown variant `Pause`"));
    Json missing = good;
    missing.erase("runId");
    EXPECT_EQ(decode_control_input(missing).error(), "missing field `runId`");
}

// A stand-in for the run hub: counts calls and answers as told; a held call
// blocks until released, so that the control run's limit passes first.
class StandInPort final : public WorkbenchControlPort {
public:
    // Each override turns its arguments into one line of text for answer(), so a test can check
    // both the kind of call and what was passed with a single string comparison.
    std::expected<void, std::string> pause(std::string_view run_id) override { return answer("pause " + std::string(run_id)); }
    std::expected<void, std::string> cancel(std::string_view run_id) override { return answer("cancel " + std::string(run_id)); }
    std::expected<void, std::string> steer(std::string_view run_id, std::string_view session_id,
                                           std::string_view content) override {
        return answer("steer " + std::string(run_id) + " " + std::string(session_id) + " " + std::string(content));
    }
    // The logged run id comes from the rebuilt request, so the log shows which run a resume was
    // really sent to.
    std::expected<void, std::string> host_control(RebuiltControlRequest request) override {
        return answer("resume " + request.run_id);
    }

    // Returns a copy made under the lock, because a call abandoned by the control run may still be
    // active on another thread.
    std::vector<std::string> calls() {
        std::lock_guard lock(mu);
        return log;
    }
    // The flag is cleared under the same mutex the waiter holds while testing it; otherwise the
    // wake-up could fall between its test and its sleep and be lost.
    void release() {
        std::lock_guard lock(mu);
        held = false;
        cv.notify_all();
    }

    // Tests set these two flags while no call is in flight. Once a call is blocked, held must be
    // cleared through release(), which takes the lock and wakes the waiter.
    bool fail = false;
    bool held = false;
    // Counts calls that have got past the wait. It is atomic because a test polls it without
    // taking the mutex.
    std::atomic<size_t> finished{0};

private:
    // Logs the call before waiting, so a blocked call already shows in calls() while finished
    // still lags behind. That gap is what lets a test wait for an abandoned call to end. The fail
    // flag is read after the wait, so it is its value at release that decides the answer.
    std::expected<void, std::string> answer(std::string call) {
        std::unique_lock lock(mu);
        log.push_back(std::move(call));
        cv.wait(lock, [&] { return !held; });
        ++finished;
        if (fail) return std::unexpected(std::string("runtime gone"));
        return {};
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> log;
};

// Seeds a complete chain from data space to run epoch for each test. Every id is a new UUID, so
// rows left in the shared database by one test do not collide with those of the next.
class ControlRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        workspace = "ws-" + core::new_uuid_v4();
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        run = core::new_uuid_v4();
        snapshot = "cap-" + core::new_uuid_v4();
        const std::string skills = "skills-" + core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // Parents are inserted before the rows that name them. The skill set goes in unsealed with
        // zero entries and the digest for an empty set, and is sealed by a separate update before
        // the run refers to it.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" +
             skills + "', '" + space + "', 0, '" + std::string(agent_store::kEmptySkillSetDigest) + "', " + t + ");" +
             "UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + skills + "';" +
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES ('" +
             workspace + "', '" + space + "', 'standalone', '起草台', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '对话', " + t + ", " + t + ")");

        task = "task-" + core::new_uuid_v4();
        // The task row is written for every test, but the run points to it only when skill_task is
        // set.
        exec("INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES ('" + task +
             "', '" + space + "', '起草', 'pending', " + t + ", " + t + ")");
        // Session, conversation link and run are written in one transaction. The link has
        // attach_order 1, which leaves room for a test to attach a later session with order 2.
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn);
        ASSERT_TRUE(agent_store::create_agent_session(txn->conn(), {session, space, conversation}));
        ASSERT_TRUE(txn->conn().execute("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, "
                                        "attach_order, attached_at) VALUES (?1, ?2, 1, ?3)",
                                        conversation, session, std::string("2026-01-01T00:00:00+00:00")));
        agent_store::ModelCapabilitySnapshot m;
        m.provider_id = "deepseek";
        m.model_id = "deepseek-chat";
        m.supports_tools = true;
        m.context_window_tokens = 64000;
        auto snap = agent_store::build_capability_snapshot(snapshot, space, {"case.read"}, m);
        ASSERT_TRUE(snap);
        agent_store::AgentRunEnvelope e;
        e.run_id = run;
        e.principal_id = principal;
        e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{space, workspace}};
        e.assistant.value = cd::StandaloneAssistant{space, workspace};
        // Resume tests need a run that belongs to a task; the others use a plain conversation run.
        e.invocation = skill_task ? cd::RunInvocation{cd::SkillTaskInvocation{task, conversation, "drafting"}}
                                  : cd::RunInvocation{cd::InteractiveInvocation{conversation}};
        e.session_id = session;
        e.runtime.value = cd::NativeRuntime{"deepseek", "deepseek-chat"};
        e.skill_set_snapshot_id = skills;
        e.context_provider_id = "workbench";
        e.capability_snapshot_id = snapshot;
        e.permission_profile_id = "default";
        auto created = agent_store::create_agent_run(txn->conn(), e, *snap);
        ASSERT_TRUE(created) << created.error().text();
        // The listed state is the one the run must currently be in. The check has two parts: the
        // call did not fail, and it really moved the run.
        auto moved = agent_store::transition_agent_run(txn->conn(), run, {"accepted"}, "running");
        ASSERT_TRUE(moved && *moved);
        ASSERT_TRUE(txn->commit());

        // These rows name the session, run and capability snapshot written by the transaction
        // above, so they follow its commit. The epoch is 1, the value input() puts in every
        // request.
        prov = "prov-" + core::new_uuid_v4();
        const std::string h(64, 'a');
        exec("INSERT INTO runtime_provenance_snapshots (id, runtime_version, pi_sdk_version, "
             "runtime_health_protocol_version, projection_schema_version, exact_json, content_hash, created_at) "
             "VALUES ('" + prov + "', '1.0.0', 'native', 1, 1, '{\"runtime_version\":\"1.0.0\",\"pi_sdk_version\":\"native\","
             "\"protocol_version\":1,\"projection_schema_version\":1}', '" + h + "', " + t + ");"
             "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
             "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
             "workspace_fingerprint, source_fingerprint, created_at) VALUES ('" + run + "', '" + session +
             "', 1, 4, '" + snapshot + "', '" + prov + "', 0, 1, '" + h + "', '" + h + "', " + t + ")");
    }

    // Rows other subsystems would write through their own guarded paths.
    void unguarded(const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(database(), table, sql);
    }

    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    std::string scalar(const std::string& sql) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto stmt = (*conn)->prepare_uncached(sql);
        EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().text());
        if (!stmt) return "";
        auto row = stmt->step();
        if (!row || !*row) return "<none>";
        return stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
    }

    // Every call draws a new request id. To test a replay, keep the returned object and send it
    // again; calling this twice makes two separate requests.
    WorkbenchControlInput request(A action, std::optional<std::string> content = std::nullopt) {
        WorkbenchControlInput in = input(action, std::move(content));
        in.workspace_id = workspace;
        in.session_id = session;
        in.run_id = run;
        in.request_id = core::new_uuid_v4();
        return in;
    }
    // Folds an error and an outcome into one string, so an unexpected error shows up directly in
    // the failed comparison. It passes no application context, so a resume sent this way cannot be
    // rebuilt.
    std::string control(const WorkbenchControlInput& in, const ControlRunOptions& options = {}) {
        auto out = run_workbench_control(in, database(), space, port, nullptr, options);
        if (!out) return out.error();
        return control_outcome_to_json(out->outcome).dump();
    }
    // Joins state and code as "state/code". The COALESCE is needed because joining with NULL in
    // SQL gives NULL, which would hide the state; a row without a code reads as "prepared/-".
    std::string row_state(const std::string& request_id) {
        return scalar("SELECT state || '/' || COALESCE(outcome_code, '-') FROM workbench_control_operations WHERE "
                      "data_space_id = '" + space + "' AND request_id = '" + request_id + "'");
    }

    StandInPort port;
    // Read during SetUp, so a derived fixture has to set it in its constructor.
    bool skill_task = false;
    std::string space, principal, workspace, conversation, session, run, snapshot, task, prov;
};

// A paused run of a skill task with a checkpoint to resume from.
class ResumeControlTest : public ControlRunTest {
protected:
    ResumeControlTest() { skill_task = true; }
    // A failed ASSERT in the base SetUp only returns from that function, so the failure is checked
    // here before more rows are built on missing ones.
    void SetUp() override {
        ControlRunTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string h(64, 'a'), t = "'2026-01-01T00:00:00+00:00'";
        unguarded("agent_sessions", "UPDATE agent_sessions SET state = 'paused' WHERE id = '" + session + "'");
        unguarded("agent_runs", "UPDATE agent_runs SET state = 'paused' WHERE id = '" + run + "'");
        // The checkpoint repeats the epoch row's scope revision, snapshot, provenance and
        // fingerprints, so the two describe the same state. The head row comes afterwards because
        // it points at checkpoint revision 1.
        unguarded("legal_context_checkpoints",
                  "INSERT INTO legal_context_checkpoints (session_id, run_epoch, checkpoint_revision, session_revision, "
                  "scope_revision, capability_snapshot_id, runtime_provenance_id, workspace_fingerprint, "
                  "source_fingerprint, checkpoint_json, checkpoint_hash, created_at) VALUES ('" + session + "', 1, 1, 0, 1, '" +
                      snapshot + "', '" + prov + "', '" + h + "', '" + h + "', '{}', '" + std::string(64, 'b') + "', " + t + ")");
        unguarded("legal_context_checkpoint_heads",
                  "INSERT INTO legal_context_checkpoint_heads (session_id, checkpoint_revision, updated_at) VALUES ('" +
                      session + "', 1, " + t + ")");
    }
    WorkbenchControlInput resume() {
        auto in = request(A::resume);
        in.task_id = task;
        return in;
    }
};

// With no context the request still passes validation and is written to the ledger, but nothing
// reaches the port and no new identity is returned.
TEST_F(ResumeControlTest, WithoutAContextTheResumeIsUnavailable) {
    const auto in = resume();
    auto out = run_workbench_control(in, database(), space, port, nullptr);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(control_outcome_to_json(out->outcome).dump(),
              R"({"status":"unavailable","action":"resume","code":"workbench_control_c036_unavailable"})");
    EXPECT_FALSE(out->identity);
    EXPECT_EQ(row_state(in.request_id), "unavailable/workbench_control_c036_unavailable");
    EXPECT_TRUE(port.calls().empty());
}

TEST_F(ResumeControlTest, RebuiltResumeIsDispatchedAndNamesTheNewRun) {
    // The basis carries the conversation id, which the request itself does not have, so the
    // control run must have found it from stored rows before asking for a rebuild.
    ApplicationContext context{[&](const ResumeControlBasis& basis) -> RebuildAnswer {
        EXPECT_EQ(basis.task_id, task);
        EXPECT_EQ(basis.run_id, run);
        EXPECT_EQ(basis.conversation_id, conversation);
        RebuiltControlRequest r;
        // Session and run ids are each given twice, once for the request and once for its
        // envelope; a rebuilder accepts the answer only if the pairs agree.
        r.run_id = r.envelope_run_id = "run-next";
        r.session_id = r.envelope_session_id = session;
        r.run_epoch = 2;
        return r;
    }};
    const auto in = resume();
    auto out = run_workbench_control(in, database(), space, port, &context);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(control_outcome_to_json(out->outcome).dump(), R"({"status":"accepted","action":"resume"})");
    ASSERT_TRUE(out->identity);
    // The identity is that of the rebuilt run, "run-next" at epoch 2, not of the paused run named
    // in the request.
    EXPECT_EQ(out->identity->run_id, "run-next");
    EXPECT_EQ(out->identity->run_epoch, 2);
    EXPECT_EQ(port.calls(), std::vector<std::string>{"resume run-next"});
    EXPECT_EQ(row_state(in.request_id), "acknowledged/accepted");
}

TEST_F(ResumeControlTest, ReasonsThatMayNotBeKeptAreDropped) {
    struct Case {
        std::optional<std::string> reason;
        std::string json, stored;
    };
    // In the last row the caller gets the reason with its outer spaces while the ledger keeps it
    // trimmed. The first two reasons are dropped from both places.
    const std::vector<Case> cases = {
        {std::string(201, 'x'), R"({"status":"unavailable","action":"resume","code":"workbench_control_c036_unavailable"})",
         "workbench_control_c036_unavailable"},
        {"a/b", R"({"status":"unavailable","action":"resume","code":"workbench_control_c036_unavailable"})",
         "workbench_control_c036_unavailable"},
        {" 检查点已过期 ", R"({"status":"unavailable","action":"resume","code":"workbench_control_c036_unavailable","reason":" 检查点已过期 "})",
         R"({"code":"workbench_control_c036_unavailable","reason":"检查点已过期"})"},
    };
    for (const auto& c : cases) {
        ApplicationContext context{[&](const ResumeControlBasis&) -> RebuildAnswer { return NotRebuildable{c.reason}; }};
        // A new request id for each case gives each its own ledger row; reusing one would replay
        // the first answer.
        const auto in = resume();
        auto out = run_workbench_control(in, database(), space, port, &context);
        ASSERT_TRUE(out);
        EXPECT_EQ(control_outcome_to_json(out->outcome).dump(), c.json);
        EXPECT_EQ(row_state(in.request_id), "unavailable/" + c.stored);
    }
    // A workspace saved after the checkpoint makes the resume fail.
    exec("UPDATE workbench_workspaces SET revision = 2 WHERE id = '" + workspace + "'");
    auto in = resume();
    in.expected_workspace_revision = 2;
    EXPECT_EQ(control(in), R"({"status":"rejected","code":"workbench_control_identity_rejected"})");
    EXPECT_TRUE(port.calls().empty());
}

TEST_F(ControlRunTest, PauseIsLedgeredAndReplayedWithoutASecondDispatch) {
    const auto pause = request(A::pause);
    EXPECT_EQ(control(pause), R"({"status":"accepted","action":"pause"})");
    // The second answer comes from the ledger row: the log below still holds a single call.
    EXPECT_EQ(control(pause), R"({"status":"accepted","action":"pause"})");
    EXPECT_EQ(port.calls(), std::vector<std::string>{"pause " + run});
    EXPECT_EQ(row_state(pause.request_id), "acknowledged/accepted");

    auto conflict = pause;
    // Revision 2 would also be stale for this workspace, yet the answer is a conflict, so the
    // ledger is consulted before the revision is checked.
    conflict.expected_workspace_revision = 2;
    EXPECT_EQ(control(conflict), R"({"status":"rejected","code":"workbench_control_request_conflict"})");
    auto other_action = pause;
    other_action.action = A::cancel;
    EXPECT_EQ(control(other_action), R"({"status":"rejected","code":"workbench_control_request_conflict"})");
    EXPECT_EQ(port.calls().size(), 1u);
}

TEST_F(ControlRunTest, SteerEchoesTrimmedTextOnce) {
    const auto steer = request(A::steer, "  先看合同第三条 \n");
    EXPECT_EQ(control(steer), R"({"status":"accepted","action":"steer"})");
    EXPECT_EQ(control(steer), R"({"status":"accepted","action":"steer"})");
    EXPECT_EQ(port.calls(), std::vector<std::string>{"steer " + run + " " + session + " 先看合同第三条"});
    // The count in front of the text shows that the replay did not store the message a second
    // time.
    EXPECT_EQ(scalar("SELECT COUNT(*) || ':' || content FROM workbench_control_messages WHERE request_id = '" +
                     steer.request_id + "'"),
              "1:先看合同第三条");
    const std::string created = scalar("SELECT created_at FROM workbench_control_messages WHERE request_id = '" +
                                       steer.request_id + "'");
    // 19 characters for date and time, one for the point, six digits and the "Z" make 27.
    EXPECT_EQ(created.size(), 27u);  // six fraction digits and "Z"
    EXPECT_TRUE(created.ends_with("Z"));
}

TEST_F(ControlRunTest, FailedOrSlowDispatchIsUncertainAndNeverRepeated) {
    port.fail = true;
    const auto pause = request(A::pause);
    EXPECT_EQ(control(pause), R"({"status":"uncertain","action":"pause","code":"workbench_control_dispatch_uncertain"})");
    EXPECT_EQ(row_state(pause.request_id), "uncertain/workbench_control_dispatch_uncertain");
    // The port would now succeed, so a repeated uncertain answer can only come from the stored
    // row. A failed call may still have taken effect, which is why it is not tried again.
    port.fail = false;
    EXPECT_EQ(control(pause), R"({"status":"uncertain","action":"pause","code":"workbench_control_dispatch_uncertain"})");
    EXPECT_EQ(port.calls().size(), 1u);

    // A call that has not answered when the limit passes is abandoned.
    port.held = true;
    const auto cancel = request(A::cancel);
    // A limit of 20 ms passes while the port is still blocked, so the control run returns with its
    // call outstanding.
    EXPECT_EQ(control(cancel, ControlRunOptions{std::chrono::milliseconds(20)}),
              R"({"status":"uncertain","action":"cancel","code":"workbench_control_dispatch_uncertain"})");
    EXPECT_EQ(row_state(cancel.request_id), "uncertain/workbench_control_dispatch_uncertain");
    // The abandoned call still uses the port, which is a member of the fixture, so the test must
    // let it finish before the fixture is destroyed. Two calls are logged and the pause has
    // already been counted, so the loop ends once finished goes from 1 to 2.
    port.release();
    while (port.finished.load() < port.calls().size()) std::this_thread::yield();
}

TEST_F(ControlRunTest, PreparedRowLeftByACrashAnswersUncertain) {
    const auto pause = request(A::pause);
    // The row carries the payload hash of this very request; with any other hash the answer would
    // be a conflict and not a replay.
    exec("INSERT INTO workbench_control_operations (data_space_id, request_id, workspace_id, workspace_revision, "
         "session_id, run_id, run_epoch, principal_id, capability_snapshot_id, action, payload_sha256, content_sha256, "
         "state, outcome_code, created_at, updated_at) VALUES ('" + space + "', '" + pause.request_id + "', '" +
         workspace + "', 1, '" + session + "', '" + run + "', 1, '" + principal + "', '" + snapshot + "', 'pause', '" +
         control_payload_sha256(pause) + "', '" + core::sha256_hex("") + "', 'prepared', NULL, "
         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    EXPECT_EQ(control(pause), R"({"status":"uncertain","action":"pause","code":"workbench_control_dispatch_uncertain"})");
    EXPECT_TRUE(port.calls().empty());
    // Replaying only reads: the row stays prepared and is not turned into uncertain.
    EXPECT_EQ(row_state(pause.request_id), "prepared/-");
}

TEST_F(ControlRunTest, ValidationRefusalsLeaveNoRow) {
    struct Case {
        std::string what;
        std::function<void(WorkbenchControlInput&)> edit;
        std::string code;
    };
    // Each edit leaves the shape valid, so the refusal comes from comparison with stored rows. The
    // follow-up gets content for that reason and fails only because the run is still running.
    // Epoch 2 fails because the seeded run has only epoch 1.
    const std::vector<Case> cases = {
        {"stale revision", [](auto& i) { i.expected_workspace_revision = 2; }, "workbench_control_workspace_revision_stale"},
        {"unknown workspace", [](auto& i) { i.workspace_id = "ws-none"; }, "workbench_control_scope_rejected"},
        {"older epoch", [](auto& i) { i.run_epoch = 2; }, "workbench_control_identity_rejected"},
        {"other run", [](auto& i) { i.run_id = "r-other"; }, "workbench_control_identity_rejected"},
        {"unknown session", [](auto& i) { i.session_id = "s-none"; }, "workbench_control_identity_rejected"},
        {"follow-up on a running run", [](auto& i) { i.action = A::follow_up; i.content = "再问"; }, "workbench_control_identity_rejected"},
    };
    for (const auto& c : cases) {
        auto in = request(A::pause);
        c.edit(in);
        // The first raw string ends at )" and so already contains the opening quote of the code
        // value; the last one supplies the closing quote and brace.
        EXPECT_EQ(control(in), R"({"status":"rejected","code":")" + c.code + R"("})") << c.what;
        EXPECT_EQ(row_state(in.request_id), "<none>") << c.what;
    }
    // A session attached after ours takes the conversation over.
    const std::string newer = core::new_uuid_v4();
    {
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn);
        ASSERT_TRUE(agent_store::create_agent_session(txn->conn(), {newer, space, conversation}));
        // Attach order 2 outranks the fixture's 1. The session and run named in the next request
        // are unchanged and would have been accepted before this insert.
        ASSERT_TRUE(txn->conn().execute("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, "
                                        "attach_order, attached_at) VALUES (?1, ?2, 2, ?3)",
                                        conversation, newer, std::string("2026-01-02T00:00:00+00:00")));
        ASSERT_TRUE(txn->commit());
    }
    EXPECT_EQ(control(request(A::pause)), R"({"status":"rejected","code":"workbench_control_identity_rejected"})");
    EXPECT_TRUE(port.calls().empty());
}

TEST_F(ControlRunTest, FollowUpOnACompletedRunIsRecordedUnavailable) {
    {
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn);
        auto moved = agent_store::transition_agent_run(txn->conn(), run, {"running"}, "completed");
        ASSERT_TRUE(moved && *moved);
        ASSERT_TRUE(txn->commit());
    }
    // A steer needs a live run, so a completed one is refused outright, while a follow-up gets
    // past that check and is written to the ledger as unavailable.
    const auto steer = request(A::steer, "x");
    EXPECT_EQ(control(steer), R"({"status":"rejected","code":"workbench_control_identity_rejected"})");
    const auto follow = request(A::follow_up, "继续");
    EXPECT_EQ(control(follow),
              R"({"status":"unavailable","action":"follow-up","code":"workbench_control_c036_unavailable"})");
    EXPECT_EQ(row_state(follow.request_id), "unavailable/workbench_control_c036_unavailable");
    EXPECT_EQ(control(follow),
              R"({"status":"unavailable","action":"follow-up","code":"workbench_control_c036_unavailable"})");
    EXPECT_TRUE(port.calls().empty());
}

TEST_F(ControlRunTest, ResumeWhoseTaskIsItsRequestIsRefusedBeforeTheDatabase) {
    auto resume = request(A::resume);
    resume.task_id = resume.request_id;
    // The space does not exist, so any lookup would give a different refusal; the input code shows
    // that the shape check ran first.
    auto out = run_workbench_control(resume, database(), "no-such-space", port, nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(control_outcome_to_json(out->outcome).dump(),
              R"({"status":"rejected","code":"workbench_control_input_rejected"})");
    EXPECT_FALSE(out->identity);
}

TEST(ResumeRebuilder, IdentityMustBeStatedTwiceAndPositive) {
    struct Case {
        std::string what;
        RebuiltControlRequest rebuilt;
        bool identity;
    };
    // Arguments come in pairs, the request's value first and the envelope's second, so a row with
    // unequal neighbours is a mismatch.
    auto req = [](std::string s1, std::string s2, std::string r1, std::string r2, int64_t epoch) {
        RebuiltControlRequest r;
        r.session_id = std::move(s1);
        r.envelope_session_id = std::move(s2);
        r.run_id = std::move(r1);
        r.envelope_run_id = std::move(r2);
        r.run_epoch = epoch;
        return r;
    };
    const std::vector<Case> cases = {
        {"consistent", req("s", "s", "r", "r", 2), true},
        {"sessions differ", req("s", "t", "r", "r", 2), false},
        {"runs differ", req("s", "s", "r", "q", 2), false},
        {"epoch 0", req("s", "s", "r", "r", 0), false},
        {"blank run", req("s", "s", " ", " ", 1), false},
    };
    for (const auto& c : cases) {
        // A new slot for each case, since an identity left over from an earlier one would hide a
        // missing write. The rebuilder fills the slot only when it passes the request on, so the
        // slot and the answer must agree.
        auto slot = std::make_shared<IdentitySlot>();
        ContextResumeRebuilder rebuilder([&](const ResumeControlBasis&) -> RebuildAnswer { return c.rebuilt; }, slot);
        RebuildAnswer answer = rebuilder.rebuild(ResumeControlBasis{});
        EXPECT_EQ(std::holds_alternative<RebuiltControlRequest>(answer), c.identity) << c.what;
        EXPECT_EQ(slot->identity.has_value(), c.identity) << c.what;
        // An inconsistent rebuild is turned into "not rebuildable" without a reason.
        if (!c.identity) EXPECT_FALSE(std::get<NotRebuildable>(answer).reason) << c.what;
    }
    AbsentResumeRebuilder absent;
    EXPECT_TRUE(std::holds_alternative<NotRebuildable>(absent.rebuild(ResumeControlBasis{})));
}

}  // namespace
}  // namespace qm::run_control

namespace qm::run_control {
namespace {

// The same pause is refused while the purpose is "system" and accepted once it is "user" again, so
// the purpose alone decides here. The follow-up is refused as well; the seeded run uses the native
// runtime and stays running throughout.
TEST_F(ControlRunTest, SystemConversationNeedsARunningRemoteTask) {
    exec("UPDATE workbench_conversations SET purpose = 'system' WHERE id = '" + conversation + "'");
    EXPECT_EQ(control(request(A::pause)), R"({"status":"rejected","code":"workbench_control_identity_rejected"})");
    EXPECT_EQ(control(request(A::follow_up, "再看看")),
              R"({"status":"rejected","code":"workbench_control_identity_rejected"})");
    exec("UPDATE workbench_conversations SET purpose = 'user' WHERE id = '" + conversation + "'");
    EXPECT_EQ(control(request(A::pause)), R"({"status":"accepted","action":"pause"})");
}

}  // namespace
}  // namespace qm::run_control
