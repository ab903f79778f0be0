/*
 * Checks execute_local_kb_write in two ways. A scripted adapter with one tool fixes the tool's
 * answer, so refusals and the mapping of errors to codes can be tested without a knowledge base;
 * an adapter built over a temporary directory then shows real files being written. Outcomes are
 * flattened to short strings by code_of, while the tool's output is read back from the adapter's
 * result store under the invocation id of the call.
 */
#include "tools/kb_connector/kb_connector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "fs_test_support.h"

namespace qm::kb_connector {
namespace {

using host_tools::HostToolError;

// A writing tool that answers what it is told to.
class ScriptedTool final : public host_tools::HostTool {
public:
    // The answer is fixed at construction, and call ignores its arguments and context, so a test's
    // outcome depends on the adapter alone.
    ScriptedTool(std::string name, host_tools::ToolResult<host_tools::ToolOutput> answer)
        : name_(std::move(name)), answer_(std::move(answer)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return ""; }
    core::Json input_schema() const override { return core::Json::object(); }
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json&,
                                                        const host_tools::ToolCallContext&) const override {
        return answer_;
    }

private:
    std::string name_;
    host_tools::ToolResult<host_tools::ToolOutput> answer_;
};

// The name must equal the tool_id the test will call, because the adapter looks its tool up by
// name.
LocalKnowledgeAdapter scripted(std::string name, host_tools::ToolResult<host_tools::ToolOutput> answer) {
    host_tools::ToolSet tools;
    tools.push_back(std::make_unique<ScriptedTool>(std::move(name), std::move(answer)));
    // The returned value is built directly in the caller's variable, so the adapter needs no copy
    // or move here.
    return LocalKnowledgeAdapter(std::move(tools), {});
}

// The prefix keeps two kinds of failure apart: "failed:" carries the code of an AdapterFailure,
// "error:" that of an AdapterExecutionError. Whatever is neither counts as "ok".
std::string code_of(const connectors::AdapterOutcome& outcome) {
    if (auto* f = std::get_if<connectors::AdapterFailure>(&outcome)) return "failed:" + f->code;
    if (auto* e = std::get_if<connectors::AdapterExecutionError>(&outcome)) return "error:" + e->code;
    return "ok";
}

TEST(LocalKnowledgeAdapter, RefusesWhatItDoesNotServe) {
    auto adapter = scripted("write_kb_file", host_tools::ToolOutput{"{}"});
    // Besides the reading tools, the list holds the empty name and one that differs from the
    // served tool only in its first letter, which pins an exact, case-sensitive match.
    for (const char* tool : {"search_local_kb", "read_kb_file", "get_local_kb_guide", "Write_kb_file", ""})
        EXPECT_EQ(code_of(execute_local_kb_write(adapter, {tool, core::Json::object(), "inv-1"}, std::nullopt, false)),
                  "error:local_kb_tool_unsupported")
            << tool;
    // The tool itself is served here, so the refusal comes from the lease flag alone.
    EXPECT_EQ(code_of(execute_local_kb_write(adapter, {"write_kb_file", core::Json::object(), "inv-2"}, std::nullopt,
                                             true)),
              "error:local_kb_unexpected_capability");

    // The raw number is kept beside the UniqueFd that takes ownership, so the test can still ask
    // about the descriptor after the call.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(code_of(execute_local_kb_write(adapter, {"write_kb_file", core::Json::object(), "inv-3"},
                                             platform::UniqueFd(fd), false)),
              "error:local_kb_unexpected_capability");
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the handle was closed
    // None of the refused calls may leave an output behind, under any of the three invocation ids.
    EXPECT_EQ(adapter.results().size(), 0u);
    EXPECT_EQ(code_of(refuse_local_kb_secret_lease()), "error:local_kb_secret_lease_forbidden");
}

// The table runs from the error classes with a fixed code to free codes, which pass through only
// when well formed: "kb_path_exists" does, while "bad code!" has a space and an exclamation mark,
// and 161 plain letters fail on length alone.
TEST(LocalKnowledgeAdapter, HostToolErrorsBecomeCodesAndTheTextIsKept) {
    struct Case {
        HostToolError error;
        const char* outcome;
    } cases[] = {
        {HostToolError::case_scope_missing(), "failed:case_scope_missing"},
        {HostToolError::invalid_arguments("缺必填字段:title"), "failed:invalid_arguments"},
        {HostToolError::invalid_arguments_with_hint("路径越界", "换一个"), "failed:invalid_arguments"},
        {HostToolError::knowledge_base("根目录不存在"), "failed:knowledge_base_failed"},
        {HostToolError::internal("坏了"), "failed:runtime_failed"},
        {HostToolError::coded("kb_path_exists", "已有同名文件"), "failed:kb_path_exists"},
        {HostToolError::coded("bad code!", "x"), "error:local_kb_error_code_invalid"},
        {HostToolError::coded(std::string(161, 'a'), "x"), "error:local_kb_error_code_invalid"},
    };
    for (const auto& c : cases) {
        // A fresh adapter for each case lets them all use the invocation id "inv" without meeting
        // an earlier output.
        auto adapter = scripted("promote_kb_wiki", std::unexpected(c.error));
        const size_t log_lines = base::recent_log_lines().size();
        auto outcome = execute_local_kb_write(adapter, {"promote_kb_wiki", core::Json::object(), "inv"}, std::nullopt,
                                              false);
        EXPECT_EQ(code_of(outcome), c.outcome) << c.error.text();
        if (auto* f = std::get_if<connectors::AdapterFailure>(&outcome)) EXPECT_FALSE(f->retryable);
        // The outer value() unwraps the store's own result; the optional inside tells whether an
        // output was there. The text must be kept even when the error code was refused.
        auto stored = adapter.results().take("inv").value();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->content, c.error.text());
        const auto lines = base::recent_log_lines();
        ASSERT_GT(lines.size(), 0u);
        // The newest log line must be the one this call wrote, so nothing else may log between the
        // call and this check.
        EXPECT_NE(lines.back().find("[connector] operation=local_kb_write failed:error_type="), std::string::npos);
        EXPECT_EQ(lines.back().find(c.error.text()), std::string::npos);  // only the class is logged
        (void)log_lines;
    }
    auto missing = scripted("save_company_report", std::unexpected(HostToolError::case_scope_missing()));
    (void)execute_local_kb_write(missing, {"save_company_report", core::Json::object(), "i"}, std::nullopt, false);
    // The loop compares the stored text with the error's own text; this pins the literal wording
    // for a missing case.
    EXPECT_EQ(missing.results().take("i").value()->content, "当前对话没绑定案件,本工具需要 case_id");
}

TEST(LocalKnowledgeAdapter, WritesThroughTheKnowledgeBaseTools) {
    qm::testing::TempDir kb;
    kb_tools::KbToolEnv env;
    env.maintenance_enabled = true;
    env.kb_root = kb.path();
    auto adapter = make_local_knowledge_adapter(env, {});
    ASSERT_EQ(adapter->tools().size(), 6u);

    const core::Json args = {{"relative_path", "notes/甲.md"}, {"content_md", "# 甲\n正文"}};
    auto first = execute_local_kb_write(*adapter, {"write_kb_file", args, "inv-a"}, std::nullopt, false);
    // The streamed take runs only when the assertion fails. On success the output stays in the
    // store, which the later take of "inv-a" relies on.
    ASSERT_EQ(code_of(first), "ok") << adapter->results().take("inv-a").value()->content;
    auto second = execute_local_kb_write(*adapter, {"write_kb_file", {{"relative_path", "notes/乙.md"}, {"content_md", "乙"}},
                                                    "inv-b"},
                                         std::nullopt, false);
    ASSERT_EQ(code_of(second), "ok");
    // These references point into the two outcomes, and std::get would throw on a failure, hence
    // the assertions before them.
    const auto& a = std::get<connectors::AdapterSuccess>(first).data_ref;
    const auto& b = std::get<connectors::AdapterSuccess>(second).data_ref;
    EXPECT_NE(a, b);
    for (const auto& ref : {a, b}) {
        EXPECT_TRUE(ref.starts_with("local-kb-write."));
        // A UUID in text form has 32 hex digits and 4 hyphens, so the whole reference is 15 + 36 =
        // 51 characters long.
        EXPECT_EQ(ref.size(), std::string("local-kb-write.").size() + 36);
    }
    std::ifstream written(kb.path() / "notes" / "甲.md");
    std::string body((std::istreambuf_iterator<char>(written)), {});
    EXPECT_EQ(body, "# 甲\n正文");
    // Each call's output is taken by its own invocation.
    EXPECT_TRUE(adapter->results().take("inv-b").value().has_value());
    EXPECT_TRUE(adapter->results().take("inv-a").value().has_value());

    auto escape = execute_local_kb_write(*adapter, {"write_kb_file", {{"relative_path", "../x.md"}, {"content_md", "x"}},
                                                    "inv-c"},
                                         std::nullopt, false);
    // Any tool failure code will do; what matters is that it is no success and, below, that no
    // file appears beside the knowledge base root.
    EXPECT_TRUE(code_of(escape).starts_with("failed:")) << code_of(escape);
    EXPECT_FALSE(std::filesystem::exists(kb.path().parent_path() / "x.md"));
}

}  // namespace
}  // namespace qm::kb_connector
