/*
 * Checks the runtime at three levels: the argument and text functions alone, dispatch with a fake
 * bridge, and the opening of the read context against a real database in a temporary data home.
 * FakeBridge records what a write would send, so the tests can prove both what is passed on and
 * that refused calls never get that far. The fixture's database is created in mid-test where a
 * test has to show that one runtime recovers after an earlier failure.
 */
#include "channels/mcp_server/runtime.h"

#include <gtest/gtest.h>

#include <atomic>

#include "case/case_reads/case_material_root.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"

namespace qm::mcp_server {
namespace {

using core::Json;

// Stands in for the running program: it records each call and gives the same answer every time.
struct FakeBridge {
    std::vector<std::tuple<std::string, Json, std::chrono::milliseconds>> calls;
    std::expected<Json, BridgeCallError> answer = Json{{"saved", true}, {"revision", 4}};
    AppBridgeCaller caller() {
        // The lambda captures this, so the fake must outlive every runtime that was given its
        // caller.
        return [this](std::string_view op, const Json& params, std::chrono::milliseconds timeout)
                   -> std::expected<Json, BridgeCallError> {
            // The operation is a view into the request, so it is copied into a string that can be
            // read after the call has returned.
            calls.emplace_back(std::string(op), params, timeout);
            return answer;
        };
    }
};

// The read services stay at their defaults, without any case source. Tests built on this therefore
// stop at switches, arguments or the context and do not expect case data from a read tool.
McpRuntimeServices switches(bool read, bool write, AppBridgeCaller bridge = {}) {
    McpRuntimeServices s;
    s.read_enabled = [read] { return read; };
    s.write_enabled = [write] { return write; };
    s.bridge = std::move(bridge);
    return s;
}

TEST(McpRuntimeArguments, RefusesUndeclaredKeysNamingBothLists) {
    EXPECT_EQ(check_mcp_tool_arguments("list_cases", Json{{"case_id", "x"}}),
              "list_cases 不接受参数：case_id。本工具接受的参数：include_ended。");
    // The keys are given with zeta first, so the expected text also fixes their sorting. case_id
    // is declared and must not appear among the refused ones.
    EXPECT_EQ(check_mcp_tool_arguments("analyze_case", Json{{"zeta", 1}, {"alpha", 2}, {"case_id", "c"}}),
              "analyze_case 不接受参数：alpha、zeta。本工具接受的参数：case_id。");
    // A declared key with a value of the wrong type passes here.
    EXPECT_EQ(check_mcp_tool_arguments("list_cases", Json{{"include_ended", "true"}}), std::nullopt);
}

// One table for accepted and refused arguments. A refused row compares only the text; an accepted
// row compares the operation, the params and the timeout.
TEST(McpRuntimeArguments, WriteRequestsTakeTheirParamsInOrder) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string refusal;  // empty: accepted
        Json params = nullptr;
        int timeout_s = 0;
    };
    // The limit named in the refusal is about 1008 KiB, or 1,032,192 bytes. These 1,100,000 plain
    // letters exceed it without any escaping.
    const std::string big(1'100'000, 'x');
    // The first row has two faults, a missing classification and a numeric our_side, and expects
    // the one checked first. The subdir rows show that a number is refused while null simply
    // leaves the key out. The revisions 0, -1, 2.5, 3.0 and "3" all get the same text, so even a
    // whole number written as a float does not pass. In the last row " c" is trimmed as an id but
    // the body " b " keeps its spaces.
    const std::vector<Case> cases = {
        {"import_case", Json{{"source_path", " /a "}, {"our_side", 3}}, "classification 必填"},
        {"import_case", Json{{"source_path", " /a "}, {"classification", "criminal"}, {"our_side", " 原告 "}}, "",
         Json{{"source_path", "/a"}, {"classification", "criminal"}, {"our_side", " 原告 "}}, 600},
        {"attach_case_file", Json{{"case_id", "c"}, {"source_path", "/f"}, {"subdir", 3}}, "subdir 必须是字符串"},
        {"attach_case_file", Json{{"case_id", "c"}, {"source_path", "/f"}, {"subdir", nullptr}}, "",
         Json{{"case_id", "c"}, {"source_path", "/f"}}, 120},
        {"analyze_case", Json{{"case_id", "  "}}, "case_id 必填"},
        {"retry_analysis", Json{{"case_id", "c"}, {"job_id", "j"}}, "", Json{{"case_id", "c"}, {"job_id", "j"}}, 300},
        {"update_case_workspace_doc", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 0}, {"body", "b"}},
         "expected_revision 必填，且必须是 ≥1 的整数（取 read_case_workspace_doc 返回的 revision）"},
        {"update_case_workspace_doc", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", -1}, {"body", "b"}},
         "expected_revision 必填，且必须是 ≥1 的整数（取 read_case_workspace_doc 返回的 revision）"},
        {"update_case_workspace_doc", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 2.5}, {"body", "b"}},
         "expected_revision 必填，且必须是 ≥1 的整数（取 read_case_workspace_doc 返回的 revision）"},
        {"update_case_workspace_doc", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 3.0}, {"body", "b"}},
         "expected_revision 必填，且必须是 ≥1 的整数（取 read_case_workspace_doc 返回的 revision）"},
        {"update_case_workspace_doc", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", "3"}, {"body", "b"}},
         "expected_revision 必填，且必须是 ≥1 的整数（取 read_case_workspace_doc 返回的 revision）"},
        {"update_case_workspace_doc", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 2}, {"body", 5}},
         "body 必填，且必须是字符串（文稿的整篇新正文）"},
        {"update_case_workspace_doc", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 2}, {"body", " \n"}},
         "body 不能为空（要清空文稿请让用户在卷宗台里操作）"},
        {"update_case_workspace_doc", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 2}, {"body", big}},
         "正文太大：经 MCP 一次最多写约 1008 KiB（含换行 / 引号转义后）。请拆成几篇，或让用户在卷宗台里编辑"},
        {"update_case_workspace_doc", Json{{"case_id", " c"}, {"document_id", "d"}, {"expected_revision", 2}, {"body", " b "}},
         "", Json{{"case_id", "c"}, {"document_id", "d"}, {"expected_revision", 2}, {"body", " b "}}, 60},
    };
    for (const auto& c : cases) {
        auto request = build_bridge_write_request(c.tool, c.arguments);
        if (!c.refusal.empty()) {
            // Asserted rather than expected, because reading the error of a request that succeeded
            // would be undefined.
            ASSERT_FALSE(request) << c.arguments.dump();
            EXPECT_EQ(request.error(), c.refusal) << c.arguments.dump();
            continue;
        }
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->operation, c.tool);
        EXPECT_EQ(request->params, c.params);
        EXPECT_EQ(request->timeout, std::chrono::seconds(c.timeout_s));
    }
}

// The array case holds the key one level down: it stays, and so do the line breaks, because only a
// top-level object is written again.
TEST(McpRuntimeTexts, HostReadOrdinalIsTakenOffObjectsOnly) {
    EXPECT_EQ(strip_host_read_ordinal(R"({"content": "x", "_host_read_ordinal": 3})"), R"({"content":"x"})");
    EXPECT_EQ(strip_host_read_ordinal("[\n  {\"_host_read_ordinal\": 1}\n]"), "[\n  {\"_host_read_ordinal\": 1}\n]");
    EXPECT_EQ(strip_host_read_ordinal("不是 JSON"), "不是 JSON");
}

TEST(McpRuntimeTexts, BridgeFailuresReadAsTheirTexts) {
    using K = BridgeCallError::Kind;
    EXPECT_EQ(bridge_failure_output({K::NotRunning, {}, {}}).text,
              "卷宗台没有在运行。写入类操作要先打开卷宗台，由卷宗台代为处理。");
    EXPECT_EQ(bridge_failure_output({K::Unauthorized, {}, {}}).text, "与卷宗台的本机连接校验失败，请重启卷宗台后重试");
    EXPECT_EQ(bridge_failure_output({K::Protocol, {}, "坏行"}).text, "与卷宗台的本机连接出了问题：坏行");
    EXPECT_EQ(bridge_failure_output({K::Remote, "case_not_found", "找不到案件"}).text, "找不到案件（原因码：case_not_found）");
    // Only the opening is compared, so the advice behind it can be reworded without touching this
    // test.
    EXPECT_TRUE(bridge_failure_output({K::Timeout, {}, {}}).text.starts_with("等待卷宗台回应超时。"));
    // The debug form is meant for the log and quotes its fields, unlike the agent's text above for
    // the same kind.
    EXPECT_EQ((BridgeCallError{K::Remote, "c", "m"}).debug_form(), R"(Remote { code: "c", message: "m" })");
    EXPECT_EQ((BridgeCallError{K::Protocol, {}, "m"}).debug_form(), R"(Protocol("m"))");
}

// The messages of the first two failures must not show up in the result, since their codes alone
// choose the sentence. The third code has no sentence of its own and keeps its message behind the
// prefix.
TEST(McpRuntimeTexts, DataSpaceFailuresMapToTheAgentsTexts) {
    using base::new_coded_error;
    EXPECT_EQ(data_space_error_message(new_coded_error(case_reads::kPersonalDataSpaceNotUnique,
                                                       "当前个人 DataSpace 不唯一，已拒绝写入独立 Pi 目录")),
              "卷宗台里有不止一个个人数据空间，无法确定读哪一个。请先打开卷宗台检查数据。");
    EXPECT_EQ(data_space_error_message(new_coded_error(case_reads::kPersonalDataSpaceMissing, "当前没有可用的个人 DataSpace")),
              std::string(kNoLocalData));
    EXPECT_EQ(data_space_error_message(new_coded_error(case_reads::kPersonalDataSpaceReadFailed, "读取当前 DataSpace 失败：x")),
              "读取卷宗台的数据空间失败：读取当前 DataSpace 失败：x");
}

// Goes through the refusals from the outermost inward, then makes one accepted write. The same
// fake serves all three runtimes, so one look at its calls covers every refusal.
TEST(McpRuntimeDispatch, SwitchesComeFirstAndWritesNeedBoth) {
    FakeBridge bridge;
    {
        // Writing is on and reading is off, which shows that the write switch alone does not
        // permit a write.
        McpToolRuntime runtime(switches(false, true, bridge.caller()));
        auto out = runtime.run_mcp_tool("attach_case_file", Json{{"case_id", "c"}, {"source_path", "/f"}});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->text, std::string(kReadSwitchOff));
        EXPECT_TRUE(out->is_error);
    }
    {
        McpToolRuntime runtime(switches(true, false, bridge.caller()));
        auto out = runtime.run_mcp_tool("attach_case_file", Json{{"case_id", "c"}, {"source_path", "/f"}});
        EXPECT_EQ(out->text, std::string(kWriteSwitchOff));
        // Undeclared keys are refused before the write switch is asked.
        out = runtime.run_mcp_tool("analyze_case", Json{{"case_id", "c"}, {"x", 1}});
        EXPECT_EQ(out->text, "analyze_case 不接受参数：x。本工具接受的参数：case_id。");
    }
    // None of the three refused calls may have reached the bridge.
    EXPECT_TRUE(bridge.calls.empty());
    McpToolRuntime runtime(switches(true, true, bridge.caller()));
    // Tool names are matched exactly, including case; an unknown one gives no output at all rather
    // than an error text.
    EXPECT_FALSE(runtime.run_mcp_tool("List_cases", Json::object()));
    auto out = runtime.run_mcp_tool("analyze_case", Json{{"case_id", " c "}});
    EXPECT_FALSE(out->is_error);
    // The fake answers with saved before revision, so this text shows the sorted keys as well as
    // the indentation.
    EXPECT_EQ(out->text, "{\n  \"revision\": 4,\n  \"saved\": true\n}");
    ASSERT_EQ(bridge.calls.size(), 1u);
    // The id was given as " c ", so the recorded params show that the trimmed text is what gets
    // sent.
    EXPECT_EQ(std::get<1>(bridge.calls[0]), (Json{{"case_id", "c"}}));
    EXPECT_EQ(std::get<2>(bridge.calls[0]), std::chrono::seconds(300));
    // The missing argument is found while the request is built; the text carries the tool's name,
    // which write_path adds.
    out = runtime.run_mcp_tool("import_case", Json{{"source_path", "/a"}});
    EXPECT_EQ(out->text, "import_case 失败：classification 必填");
}

TEST(McpRuntimeDispatch, AFailedBridgeCallIsLoggedAndExplained) {
    // Declared before the environment override that uses its path. Locals are destroyed in reverse
    // order, so the variable is restored before the folder goes away.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home("XDG_DATA_HOME", home.path().string());
    FakeBridge bridge;
    bridge.answer = std::unexpected(BridgeCallError{BridgeCallError::Kind::NotRunning, {}, {}});
    McpToolRuntime runtime(switches(true, true, bridge.caller()));
    auto out = runtime.run_mcp_tool("attach_case_file", Json{{"case_id", "c"}, {"source_path", "/f"}});
    EXPECT_TRUE(out->is_error);
    EXPECT_EQ(out->text, "卷宗台没有在运行。写入类操作要先打开卷宗台，由卷宗台代为处理。");
    // All recent lines are searched, not just the last, so other lines in the log do not disturb
    // the test.
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged |= line.find("[mcp] tool=attach_case_file bridge call failed: NotRunning") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A data home of the test's own, with the program's database in it once
// `make_database` is called.
class McpReadContextTest : public ::testing::Test {
protected:
    // The order of these members matters: the override and the layout both need the folder's path,
    // and members are initialised as declared. The database comes last and is therefore destroyed
    // first, before the folder that holds its file.
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    base::V5Paths paths = db::testing::fresh_layout(home);
    std::optional<db::V5Database> database;

    // A failed assertion here returns only from this helper and leaves database empty. Passing
    // false gives a database with the full schema but no personal data space.
    void make_database(bool with_space = true) {
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened) << opened.error().text();
        database.emplace(std::move(*opened));
        if (with_space)
            db::testing::exec_on(*database, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" +
                                                 core::new_uuid_v4() + "', 'personal', '2026-01-01T00:00:00+00:00')");
    }
};

TEST_F(McpReadContextTest, AFreshHomeAnswersNoDataUntilTheProgramHasMadeIt) {
    McpToolRuntime runtime(switches(true, false));
    // The two case tools are called without a case_id and must still answer with no data, because
    // the context is opened before the arguments are checked.
    for (std::string_view tool : {"list_cases", "get_case_brief", "get_import_status"}) {
        auto out = runtime.run_mcp_tool(tool, Json::object());
        EXPECT_EQ(out->text, std::string(kNoLocalData)) << tool;
        EXPECT_TRUE(out->is_error);
    }
    // The file appears while the runtime is already in use, which proves that the earlier failure
    // was not kept.
    make_database();
    // The same runtime opens the context now; a blank id is looked at only then.
    auto out = runtime.run_mcp_tool("get_case_brief", Json{{"case_id", "  "}});
    // Getting as far as the case_id refusal shows that the context has opened, without needing any
    // case data.
    EXPECT_EQ(out->text, "get_case_brief 失败：case_id 必填");
}

TEST_F(McpReadContextTest, AnOlderSchemaIsRefusedUntilUpgraded) {
    make_database();
    const std::string latest = std::to_string(latest_embedded_migration_version());
    // Marking the newest migration as failed takes it out of the MAX query, so the database looks
    // older although its tables are unchanged.
    db::testing::exec_on(*database, "UPDATE _schema_migrations SET success = 0 WHERE version = " + latest);
    McpToolRuntime runtime(switches(true, false));
    EXPECT_EQ(runtime.run_mcp_tool("list_cases", Json::object())->text, std::string(kOldSchema));
    db::testing::exec_on(*database, "UPDATE _schema_migrations SET success = 1 WHERE version = " + latest);
    // The same runtime now passes the version check and reaches the argument check.
    EXPECT_EQ(runtime.run_mcp_tool("get_case_brief", Json::object())->text, "get_case_brief 失败：case_id 必填");
}

// The file and the schema are in order here, so the refusal can only come from the search for the
// data space. It must read like a missing database, not like a technical failure.
TEST_F(McpReadContextTest, NoPersonalDataSpaceReadsAsNoData) {
    make_database(false);
    auto opened = open_mcp_read_context();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), std::string(kNoLocalData));
}

// Each of the Chinese characters takes three bytes, so counting bytes would cut the first one
// apart. Asking for more characters than there are returns the whole text.
TEST(McpRuntimeTexts, FirstCharsCountsCharacters) {
    EXPECT_EQ(first_chars("案件材料", 2), "案件");
    EXPECT_EQ(first_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace qm::mcp_server
