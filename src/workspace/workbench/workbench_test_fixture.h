// A data space with its one principal, a second data space with its own,
// and small helpers over the test's own business database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "foundation/db/business_db_test_support.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/commands.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/errors.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench::testing {

// A fixed time for the rows the fixture inserts with its own SQL, so they don't depend on the
// clock. A workspace made through create_workbench_workspace takes its times from the system clock
// instead.
inline constexpr const char* kT = "2026-01-01T00:00:00+00:00";

// Tests keep their rows apart by id: SetUp draws new UUIDs for both data spaces and both
// principals, and the fixture deletes nothing afterwards. The insert and query helpers are static
// and go to the one database that database() returns.
class WorkbenchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        space = core::new_uuid_v4();
        other_space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        other_principal = core::new_uuid_v4();
        const std::string t = std::string("'") + kT + "'";
        // The data spaces go in before the principals that name them. Each principal belongs to
        // exactly one space, which is what the cross-space tests rely on.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + "), ('" +
             other_space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + "), ('" +
             other_principal + "', '" + other_space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Adds the surrounding quotes and escapes nothing, so the value must hold no single quote.
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    // Reads the first column of the first row. A query that can't be prepared fails the test
    // without stopping it and gives -1, which no count(*) can return.
    static int64_t count(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_int64(0) : -1;
    }
    static std::string text(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_text(0) : std::string();
    }

    // A committed workspace of `ds` created through the repository.
    std::string committed_workspace(const WorkspaceScope& scope = {}, std::string ds = {}, std::string who = {}) {
        // An empty argument means the fixture's own space and principal. A caller that passes
        // other_space must pass other_principal too: the default principal belongs to `space`, and
        // the creation checks that principal and space match.
        if (ds.empty()) ds = space;
        if (who.empty()) who = principal;
        // The repository never commits, so the helper opens the transaction and commits it, which
        // lets other connections see the workspace.
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto w = create_workbench_workspace(txn->conn(), "工作台", ds, who, scope);
        EXPECT_TRUE(w) << w.error().text();
        EXPECT_TRUE(txn->commit());
        // A failed creation has already failed the test; the empty id only lets the helper return.
        return w ? w->id : std::string();
    }

    // A committed document created through the store.
    std::string committed_document(const std::string& workspace, const std::string& title = "文稿") {
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        // The initialiser goes by position: data space, workspace, title, principal. All four are
        // strings, so the compiler would not notice a swap.
        auto d = create_workbench_document(txn->conn(), {space, workspace, title, principal});
        EXPECT_TRUE(d) << d.error().text();
        EXPECT_TRUE(txn->commit());
        return d ? d->id : std::string();
    }

    // Inserts the case by plain SQL in the fixture's first data space. The matter kind also fills
    // `scenario`, and only a litigation case gets a classification: insert_case("consultation")
    // stores NULL there. An archived case carries kT as its archive time.
    std::string insert_case(const std::string& matter_kind = "litigation", bool archived = false) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, archived_at, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) +
             ", '案件', " + q(matter_kind) + ", " + q(matter_kind) + ", " +
             (matter_kind == "litigation" ? "'civil_commercial'" : "NULL") + ", " + q(principal) + ", " +
             (archived ? q(kT) : std::string("NULL")) + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }

    std::string space, other_space, principal, other_principal;
};

// Commands on a fixture's database. They act on the host's one data space:
// the fixture's second one is what they must refuse to choose between,
// until a test removes it. `Base` is the workbench fixture or one built on it.
template <class Base>
class CommandsOn : public Base {
protected:
    // The base runs first, then a copy of its database object goes into the state the commands
    // receive. A fixture built on this one registers its commands after this step.
    void SetUp() override {
        Base::SetUp();
        state.manage(std::make_shared<db::V5Database>(Base::database()));
    }
    commands::CommandAnswer call(const std::string& name, core::Json args) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    // Deletes the audit events and principals before the data space they name. The audit trail is
    // append-only, so the deletion goes through exec_unguarded rather than exec.
    void leave_one_data_space() {
        db::testing::exec_unguarded(Base::database(), "",
                                    "DELETE FROM workbench_audit_events WHERE data_space_id = " + Base::q(Base::other_space) +
                                        "; DELETE FROM execution_principals WHERE data_space_id = " +
                                        Base::q(Base::other_space) + "; DELETE FROM data_spaces WHERE id = " +
                                        Base::q(Base::other_space));
    }
    // Empty until a derived SetUp registers commands in it.
    commands::CommandTable table;
    commands::ManagedState state;
};

// The workbench's own commands.
class WorkbenchCommandsFixture : public CommandsOn<WorkbenchFixture> {
protected:
    void SetUp() override {
        // Sets up the rows and the managed state before the commands are registered.
        CommandsOn::SetUp();
        register_workbench_commands(table);
    }
};

}  // namespace qm::workbench::testing
