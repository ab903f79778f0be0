// Fixtures of the store's tests: a data space of their own on the shared
// business database, with a principal, a sealed skill set, a standalone
// workspace whose conversation is bound to a session, and helpers that
// make runs through the store's own operations.
#pragma once

#include <gtest/gtest.h>

#include "agent/agent_store/runs.h"
#include "agent/agent_store/tasks.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::agent_store::test_support {

namespace cd = case_domain;

// Gives each test its own rows in the shared business database. gtest runs SetUp before every
// test, and SetUp fills the id members that the other helpers splice into their SQL and envelopes.
// make_run then creates a session, a capability snapshot and a run in one transaction and returns
// their ids as a Made, which add_epoch takes to hang an epoch on that run. Nothing here deletes
// rows: tests stay apart because the ids are new UUIDs, so a query in a test has to filter by
// them.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ids are spliced straight into SQL text below. They consist of fixed prefixes and
        // UUIDs, so none of them holds a quote that would end a literal early.
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        skills = "skills-" + core::new_uuid_v4();
        workspace = "ws-" + core::new_uuid_v4();
        conversation = "conv-" + core::new_uuid_v4();
        // The single quotes are part of the value, so t goes into the SQL bare while the ids get
        // their quotes from the surrounding text.
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // Rows go in from owner to dependent, so an id exists before a later row names it: the
        // space first, the conversation last, after its workspace. The skill set is inserted with
        // no entries and the digest of an empty set, and a separate UPDATE then seals it.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" +
             skills + "', '" + space + "', 0, '" + std::string(kEmptySkillSetDigest) + "', " + t + ");" +
             "UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + skills + "';" +
             "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES ('" +
             workspace + "', '" + space + "', 'standalone', '起草台', " + t + ", " + t + ");" +
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '对话', " + t + ", " + t + ")");
    }

    // One database serves all tests that use this fixture, so counts over whole tables also see
    // rows of other tests.
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    // Takes several statements separated by semicolons, as SetUp and add_epoch pass them.
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    std::string scalar(const std::string& sql) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto stmt = (*conn)->prepare_uncached(sql);
        EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().text());
        if (!stmt) return "";
        auto row = stmt->step();
        EXPECT_TRUE(row);
        if (!row || !*row) return "<none>";
        return stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
    }

public:
    // The provider and model ids repeat those of the NativeRuntime in envelope(), so the snapshot
    // and the run speak of the same model. Change them together.
    static ModelCapabilitySnapshot model() {
        ModelCapabilitySnapshot m;
        m.provider_id = "deepseek";
        m.model_id = "deepseek-chat";
        m.supports_tools = true;
        m.context_window_tokens = 64000;
        return m;
    }

protected:
    // Relies on the members set by SetUp. The caller supplies the ids that vary by run, and
    // snapshot_id has to be that of the snapshot handed to create_agent_run with this envelope.
    AgentRunEnvelope envelope(const std::string& run_id, const std::string& session_id, const std::string& snapshot_id,
                              cd::RunInvocation invocation) const {
        AgentRunEnvelope e;
        e.run_id = run_id;
        e.principal_id = principal;
        // Scope and assistant carry the same pair of space and workspace; a test of a mismatch can
        // alter one of them on the returned copy.
        e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{space, workspace}};
        e.assistant.value = cd::StandaloneAssistant{space, workspace};
        e.invocation = std::move(invocation);
        e.session_id = session_id;
        e.runtime.value = cd::NativeRuntime{"deepseek", "deepseek-chat"};
        e.skill_set_snapshot_id = skills;
        e.context_provider_id = "workbench";
        e.capability_snapshot_id = snapshot_id;
        e.permission_profile_id = "default";
        return e;
    }

    struct Made {
        std::string run_id, session_id, snapshot_id;
    };

    // A committed run in state `accepted`, or moved on to `target`. With a
    // conversation the session is bound to it, as a workbench turn's is.
    Made make_run(const std::string& target = "accepted", bool with_conversation = false,
                  std::vector<std::string> capabilities = {"case.read", "kb.search", "web.search"},
                  std::optional<cd::RunInvocation> invocation = std::nullopt) {
        Made m{core::new_uuid_v4(), core::new_uuid_v4(), "cap-" + core::new_uuid_v4()};
        // Session, conversation link, run and state changes share this transaction, so they become
        // visible together at the commit.
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn);
        // The session comes before the run, whose envelope names it. Without a conversation its
        // conversation_id is stored as null.
        auto created = create_agent_session(
            txn->conn(), NewAgentSession{m.session_id, space,
                                         with_conversation ? std::optional<std::string>(conversation) : std::nullopt});
        // gtest evaluates the streamed message only when the expectation fails, so error() is not
        // called on a session that was created.
        EXPECT_TRUE(created) << created.error().text();
        if (with_conversation) {
            // The next attach_order is one above the conversation's highest, with COALESCE
            // supplying 0 when there is none: a first session gets 1, a second call in the same
            // test gets 2.
            EXPECT_TRUE(txn->conn().execute("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, "
                                            "attach_order, attached_at) VALUES (?1, ?2, (SELECT COALESCE(MAX(attach_order), "
                                            "0) + 1 FROM workbench_conversation_sessions WHERE conversation_id = ?1), ?3)",
                                            conversation, m.session_id, std::string("2026-01-01T00:00:00+00:00")));
        }
        auto snap = build_capability_snapshot(m.snapshot_id, space, capabilities, model());
        EXPECT_TRUE(snap);
        // The default invocation names the conversation even when with_conversation is false; that
        // flag governs only the session's binding.
        auto inv = invocation.value_or(cd::RunInvocation{cd::InteractiveInvocation{conversation}});
        auto run = create_agent_run(txn->conn(), envelope(m.run_id, m.session_id, m.snapshot_id, inv), *snap);
        EXPECT_TRUE(run) << run.error().text();
        // Any other target is reached by way of running: "completed" goes from accepted to running
        // to completed, while "running" stops after the first step.
        if (target != "accepted") {
            auto moved = transition_agent_run(txn->conn(), m.run_id, {"accepted"}, "running");
            EXPECT_TRUE(moved && *moved);
            if (target != "running") {
                auto ended = transition_agent_run(txn->conn(), m.run_id, {"running"}, target);
                EXPECT_TRUE(ended && *ended);
            }
        }
        // The commit comes before the ids are returned because scalar() and exec() work outside
        // this transaction.
        EXPECT_TRUE(txn->commit());
        return m;
    }

    // Runs `sql` with the table's triggers and checks set aside, for rows
    // that other subsystems would have written through their own paths.
    void exec_unguarded(const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(database(), table, sql, /*lift_checks=*/true);
    }

    // The run's epoch under its session, as the live session bridge opens it.
    std::string add_epoch(const Made& m, int64_t epoch = 1) {
        // A new provenance id per call lets a test add epochs 1 and 2 to one run, each with its
        // own provenance row.
        const std::string prov = "prov-" + core::new_uuid_v4();
        // One filler of 64 characters stands in for the content hash and both fingerprints; it is
        // not computed from exact_json.
        const std::string h(64, 'a');
        // The provenance row goes first because the epoch row names its id. The values in
        // exact_json repeat the columns beside it, so edit both together. The starting session
        // revision of 0 matches what create_agent_session stores for a new session.
        exec("INSERT INTO runtime_provenance_snapshots (id, runtime_version, pi_sdk_version, "
             "runtime_health_protocol_version, projection_schema_version, exact_json, content_hash, created_at) "
             "VALUES ('" + prov + "', '1.0.0', 'native', 1, 1, '{\"runtime_version\":\"1.0.0\",\"pi_sdk_version\":\"native\","
             "\"protocol_version\":1,\"projection_schema_version\":1}', '" + h + "', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
             "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
             "workspace_fingerprint, source_fingerprint, created_at) VALUES ('" + m.run_id + "', '" + m.session_id +
             "', " + std::to_string(epoch) + ", 4, '" + m.snapshot_id + "', '" + prov + "', 0, 0, '" + h + "', '" + h +
             "', '2026-01-01T00:00:00+00:00')");
        return prov;
    }

    std::string run_state(const std::string& run_id) {
        return scalar("SELECT state FROM agent_runs WHERE id = '" + run_id + "'");
    }

    // Empty until SetUp has run. gtest builds a new fixture object for each test, so values do not
    // carry over.
    std::string space, principal, skills, workspace, conversation;
};

}  // namespace qm::agent_store::test_support
