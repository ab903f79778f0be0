// An enforcement case of its own database: one data space and principal,
// the case, its workspace and the agent runs of one conversation, and what
// an execution report is made of.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "case/case_domain/case_files.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "foundation/db/host_scope.h"
#include "enforcement/execution_report/report_tools.h"

namespace qm::execution_report::testing {

// Makes an SQL string literal by doubling each single quote: O'Neil becomes 'O''Neil'. The fixture
// joins its statements as text, so a value with a quote would otherwise end the literal early.
inline std::string q(std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// One row, with next action and due date left blank. Its source, execution-material:m-1, is also
// in the default appendix and in frozen_input; change all three together.
constexpr const char* kProgress =
    "## 三、执行进程\n| 日期 | 环节 | 事项 | 结果/状态 | 下一动作 | 到期日 | 来源 |\n| --- | --- | --- | --- | --- | --- | --- |\n"
    "| 2025-03-01 | 执行立案 | 立案 | 已立案 |  |  | execution-material:m-1 |\n";
// A header without rows: a report that lists no leads.
constexpr const char* kLeads =
    "## 四、财产线索\n| 被执行人 | 线索类型 | 线索内容 | 来源 | 来源日期 | 状态 | 可执行性 | 建议动作 |\n"
    "| --- | --- | --- | --- | --- | --- | --- | --- |\n";
constexpr const char* kNext = "## 五、下一步执行材料指引\n| 事项 | 类型 | 建议期限 | 依据 |\n| --- | --- | --- | --- |\n"
                              "| 申请查询 | 查控 | 2025-04-01 | 执行依据 |\n";
constexpr const char* kCover =
    "## 一、执行要素\n| key | value |\n| --- | --- |\n| 执行案号 | （2025）京0105执123号 |\n| 申请执行人 | 张三 |\n";

// A work report with the given cover and appendix lines.
inline std::string work_report(const std::string& cover = kCover,
                               const std::string& appendix = "- case-overview:ov-1\n- execution-material:m-1\n") {
    // Sections follow their numbers, one to five, then the appendix. Only the cover and the
    // appendix vary, so a test that changes either keeps the rest of the report fixed.
    return "# 执行工作报告\n" + cover + "\n## 二、执行依据与义务\n判决书。\n" + kProgress + "\n" + kLeads + "\n" + kNext +
           "\n## 来源引用附录\n" + appendix;
}

// The order of the first members matters: the paths are laid out in the directory, and the
// database is opened from the paths. The constructor body then adds the rows, each after the ones
// whose ids it uses.
struct ExecutionCase {
    std::unique_ptr<qm::testing::TempDir> dir = std::make_unique<qm::testing::TempDir>();
    base::V5Paths paths = db::testing::fresh_layout(*dir);
    std::shared_ptr<db::V5Database> db = open();
    // The space stays empty until the constructor resolves it; the case id given here is replaced
    // by the constructor's argument.
    std::string space, principal = core::new_uuid_v4(), case_id = "case-1", workspace = core::new_uuid_v4();
    std::string conversation = "conv-1";

    // Runs as the initialiser of db, so it may use only members declared before it, here the
    // paths.
    std::shared_ptr<db::V5Database> open() {
        auto opened = db::testing::copy_business_database(paths);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
        return std::make_shared<db::V5Database>(std::move(*opened));
    }
    void exec(const std::string& table, const std::string& sql) { db::testing::exec_unguarded(*db, table, sql, true); }
    // A missing value reads as <null>, which keeps it apart from an empty string in a comparison.
    std::string text(const std::string& sql) { return db::testing::scalar_text_on(*db, sql).value_or("<null>"); }
    int64_t count(const std::string& sql) { return db::testing::scalar_int_on(*db, sql); }

    explicit ExecutionCase(std::string id = "case-1") : case_id(std::move(id)) {
        // OR IGNORE lets a conflicting row that is already there stand. The new id may therefore
        // not be the one in use, and the space is resolved from the database afterwards instead of
        // being taken from this statement.
        exec("data_spaces", "INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES (" + q(core::new_uuid_v4()) +
                                ", 'personal', 'a')");
        auto resolved = db::resolve_host_data_space(db->pool());
        EXPECT_TRUE(resolved) << resolved.error();
        space = resolved.value_or("");
        exec("execution_principals", "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                     "created_at) VALUES (" + q(principal) + ", " + q(space) + ", 'local_user', 'i', '2026-01-01T00:00:00+00:00')");
        {
            // The block commits and lets go of the transaction's connection before the statements
            // below write through the database handle.
            auto txn = db::begin_immediate_transaction(*db);
            EXPECT_TRUE(txn);
            auto created = case_domain::create_case_file(txn->conn(), case_id, space, principal, "张三申请执行李四",
                                                         case_domain::CaseClassification::enforcement);
            EXPECT_TRUE(created) << (created ? "" : created.error().text());
            EXPECT_TRUE(txn->commit());
        }
        // Sets the two columns that the board refill reads to resolve its scenario.
        exec("case_files", "UPDATE case_files SET matter_kind = 'litigation', scenario = 'enforcement' WHERE id = " +
                               q(case_id));
        // Workspace revision 3 differs from the sessions' revision 1, so a test can tell which of
        // the two it got.
        exec("workbench_workspaces", "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, "
                                     "revision, created_at, updated_at) VALUES (" + q(workspace) + ", " + q(space) +
                                         ", 'case', " + q(case_id) + ", '工作台', 3, 'a', 'a')");
        exec("workbench_conversations", "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, "
                                        "purpose, created_at, updated_at) VALUES (" + q(conversation) + ", " + q(space) +
                                            ", " + q(workspace) + ", '执行', 'user', 'a', 'a')");
    }

    // A run of its own session; `state` as the run row holds it.
    ExecutionRunBinding run(const std::string& name, std::string_view state = "completed") {
        // Both ids come from the name: run("a") gives session-a and run-a. A second run in the
        // same case needs another name to have ids of its own.
        const std::string session = "session-" + name, run_id = "run-" + name;
        exec("agent_sessions", "INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, "
                               "created_at, updated_at) VALUES (" + q(session) + ", " + q(space) + ", " + q(conversation) +
                                   ", 'active', 1, 'a', 'a')");
        // The attach order counts up from 0 with each run, so the session of the latest run has
        // the highest order in the conversation, which is the one the board refill picks.
        exec("workbench_conversation_sessions", "INSERT INTO workbench_conversation_sessions (conversation_id, "
                                                "session_id, attach_order, attached_at) VALUES (" + q(conversation) +
                                                    ", " + q(session) + ", " + std::to_string(next_order++) + ", 'a')");
        // Writes the run row but no agent_run_epochs row. The board refill finds a session's
        // latest run through its epochs, so a test that wants `state` seen there has to add one.
        exec("agent_runs", "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                           "envelope_json, state, created_at, updated_at) VALUES (" + q(run_id) + ", " + q(space) + ", " +
                               q(principal) + ", " + q(session) + ", 'cap', '{}', " + q(state) + ", 'a', 'a')");
        return {run_id, session};
    }
    int next_order = 0;

    // Fills the database, the ids and the binding; load_view keeps its default, so a test that
    // needs the live view sets it itself.
    ExecutionToolScope scope(std::optional<ExecutionRunBinding> binding) const {
        ExecutionToolScope s;
        s.database = db;
        s.data_space_id = space;
        s.workspace_id = workspace;
        s.case_file_id = case_id;
        s.binding = std::move(binding);
        return s;
    }
    host_tools::ToolCallContext context() const {
        host_tools::ToolCallContext c;
        c.database = db;
        c.case_id = case_id;
        c.workspace_id = workspace;
        return c;
    }
};

// The frozen input of a run with a case overview and one material.
inline core::Json frozen_input() {
    // Carries the same two references as the default appendix of work_report, so the default
    // report cites nothing that this input lacks.
    return core::Json{{"caseOverview", core::Json{{"sourceReference", "case-overview:ov-1"}, {"content", "总览"}}},
                      {"materials", core::Json::array({core::Json{{"sourceReference", "execution-material:m-1"},
                                                                  {"displayName", "判决书"}}})}};
}

}  // namespace qm::execution_report::testing
