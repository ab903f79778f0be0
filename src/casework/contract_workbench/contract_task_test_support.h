// The contract task tests' fixture: the attachment fixture's database,
// folder and text probe, with the contract workbench commands on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "casework/contract_workbench/commands.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/db/db_test_support.h"
#include "workspace/workspace_attachments/attachment_test_support.h"

namespace qm::contract_workbench::testing {

using core::Json;

// Success gives the empty string, so a test can compare one text whether the command passed or was
// refused.
inline std::string error_of(const commands::CommandAnswer& answer) { return answer.error() ? answer.error()->text() : std::string(); }

// The helpers work in the base fixture's data space and folder. Tests prepare a task through the
// command table, then read the database directly to see what the command left behind.
class ContractTaskFixture : public workspace_attachments::testing::AttachmentFixture {
protected:
    void SetUp() override {
        AttachmentFixture::SetUp();
        // The base set-up comes first, so these commands join the table after the base has done
        // its own work on it.
        register_contract_workbench_commands(table);
    }

    commands::CommandAnswer prepare(Json input) { return call("prepare_contract_workbench_task", {{"input", std::move(input)}}); }

    // The check records a failure without stopping the test, so a refused answer still goes on to
    // the parse below. Use prepare() where a refusal is expected.
    Json prepared(Json input) {
        auto answer = prepare(std::move(input));
        EXPECT_TRUE(answer.ok()) << answer.body();
        return Json::parse(answer.body());
    }

    std::filesystem::path write_file(const std::string& name, const std::string& content) {
        const auto path = dir.path() / name;
        // Binary mode keeps the content byte for byte, with no newline translation on Windows. The
        // unnamed stream closes at the end of this statement, so the file is complete when the
        // path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Counts open and disposed rows alike, within the fixture's data space.
    int64_t ledger_rows() { return count("SELECT COUNT(*) FROM contract_task_workspaces WHERE data_space_id = " + q(space)); }
    // False for a disposed row and also for a workspace that has no row at all.
    bool ledger_open(const std::string& id) {
        return count("SELECT COUNT(*) FROM contract_task_workspaces WHERE disposed_at IS NULL AND workspace_id = " + q(id)) == 1;
    }
    bool archived(const std::string& id) {
        return count("SELECT COUNT(*) FROM workbench_workspaces WHERE archived_at IS NOT NULL AND id = " + q(id)) == 1;
    }
    // The fixed time in 2020 makes the row much older than anything stamped with the current time
    // while the test runs.
    void ledger(const std::string& workspace_id) {
        exec("INSERT INTO contract_task_workspaces (workspace_id, data_space_id, created_at) VALUES (" + q(workspace_id) +
             ", " + q(space) + ", '2020-01-01T00:00:00+00:00')");
    }
    // An agent run of the session in the given state.
    void run_in(const std::string& session, const std::string& state_text) {
        // A fresh id for each call lets a test add several runs to one session. The snapshot's id
        // is derived from it, and the snapshot is inserted first because the run's row refers to
        // it.
        const std::string run = core::new_uuid_v4();
        const std::string capability = "cap-" + run;
        db::testing::exec_unguarded(
            database(), "",
            "INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
            "model_capability_json, content_hash, created_at) VALUES (" + q(capability) + ", " + q(space) + ", 1, '[]', '{}', " +
                q(std::string(64, 'a')) + ", " + q(workbench::testing::kT) +
                "); INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                "envelope_json, state, created_at, updated_at) VALUES (" + q(run) + ", " + q(space) + ", " + q(principal) +
                ", " + q(session) + ", " + q(capability) + ", '{}', " + q(state_text) + ", " + q(workbench::testing::kT) +
                ", " + q(workbench::testing::kT) + ")");
    }
};

}  // namespace qm::contract_workbench::testing
