/*
 * Drives the case reads through a document fake, so each test sees both what the caller gets back
 * and what reached the tools. Most tests set an answer on the fake, call one entry function, then
 * check the returned text and the recorded calls. An empty call list is the proof that a refusal
 * came before any tool ran. The fixture supplies a real test database with one case and its data
 * space, because the case check reads them. Two tests need no case and use plain TEST.
 */
#include "case/case_reads/case_data_access.h"

#include <gtest/gtest.h>

#include "case/case_domain/case_domain_test_support.h"
#include "foundation/db/database.h"

namespace qm::case_reads {
namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Document reads that record what reached them and answer what the test set.
class FakeDocuments : public CaseDocumentTools {
public:
    // One recorded call. Scope and arguments are held by value, so they can be checked after the
    // call has returned.
    struct Call {
        std::string tool;
        ReadOnlyMaterialScope scope;
        Json arguments;
        std::optional<std::string> context_case_id;
        // Kept as the shared pointer itself, so a test can compare addresses and see that the very
        // same database was handed on.
        std::shared_ptr<const db::V5Database> context_database;
    };

    ToolResult<ToolOutput> list_case_docs(const ReadOnlyMaterialScope& scope, const Json& arguments,
                                          const ToolCallContext& context) const override {
        return record("list_case_docs", scope, arguments, context);
    }
    ToolResult<ToolOutput> read_case_doc(const ReadOnlyMaterialScope& scope, const Json& arguments,
                                         const ToolCallContext& context) const override {
        return record("read_case_doc", scope, arguments, context);
    }
    ToolResult<ToolOutput> find_in_document(const ReadOnlyMaterialScope& scope, const Json& arguments,
                                            const ToolCallContext& context) const override {
        // Off by default, so most tests can pass arguments without caring about them. When on, a
        // refused call returns before record() and leaves no trace in `calls`.
        if (check_find_arguments) {
            // Checked before the query, so a call with both blank reports the doc_id.
            if (!host_tools::optional_text_arg(arguments, "doc_id"))
                return std::unexpected(HostToolError::invalid_arguments("缺少有效 doc_id"));
            if (!host_tools::optional_text_arg(arguments, "query"))
                return std::unexpected(HostToolError::invalid_arguments("缺少有效 query"));
        }
        return record("find_in_document", scope, arguments, context);
    }
    std::optional<std::string> document_label(const ReadOnlyMaterialScope&, const Json& arguments,
                                              const ToolCallContext&) const override {
        // Gives a label for any object arguments, so a tool that shows none cannot have asked
        // here.
        return "材料 " + arguments.value("doc_id", std::string("未命名材料"));
    }
    std::expected<std::vector<Json>, std::string> load_case_workspace_doc_list(const db::V5Database&,
                                                                               std::string_view,
                                                                               std::string_view case_id) const override {
        // An empty text means success; a set text fails the list only, not the single read below.
        if (!workspace_error.empty()) return std::unexpected(workspace_error);
        // The first entry echoes the case id it was given, which shows whether the caller passed
        // the raw or the trimmed one.
        return std::vector<Json>{Json{{"document_id", "w1"}, {"case", std::string(case_id)}},
                                 Json{{"document_id", "w2"}}};
    }
    std::expected<Json, std::string> read_case_workspace_doc(const db::V5Database&, std::string_view,
                                                             std::string_view case_id,
                                                             const Json& arguments) const override {
        return Json{{"case", std::string(case_id)}, {"arguments", arguments}};
    }

    // Returned by every recorded call until a test replaces it, with either an output or an error.
    ToolResult<ToolOutput> answer = ToolOutput{R"({"ok":true})", {}, 0, false};
    bool check_find_arguments = false;
    std::string workspace_error;
    // Mutable because the tool interface is const while recording has to append.
    mutable std::vector<Call> calls;

private:
    ToolResult<ToolOutput> record(std::string tool, const ReadOnlyMaterialScope& scope, const Json& arguments,
                                  const ToolCallContext& context) const {
        // The case id and database come from the call context, not the scope, since the two are
        // filled separately and both need checking.
        calls.push_back({std::move(tool), scope, arguments, context.case_id, context.database});
        return answer;
    }
};

class CaseDataAccessTest : public case_domain::testing::CaseFixture {
protected:
    // The base set-up runs first. A new fake for each test keeps calls and answers from leaking
    // into the next one.
    void SetUp() override {
        CaseFixture::SetUp();
        documents = std::make_shared<FakeDocuments>();
    }

    std::shared_ptr<const db::V5Database> pool() const {
        // The shared test database lives for the whole process; no ownership taken.
        return std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {});
    }

    // Builds a fresh context on each call, but every copy shares the one fake, so an answer set
    // later still takes effect. The database path is a marker that a test looks for in the tool
    // scope.
    CaseDataAccess access() const {
        CaseDataAccess a;
        a.paths.database_path = "/tmp/quillmark-test/business.db";
        a.data_space_id = space;
        a.database = pool();
        a.documents = documents;
        return a;
    }

    IndependentToolHost host() const {
        CaseReadApplication app;
        app.database = pool();
        app.documents = documents;
        // The data space is padded on purpose: the entry has to trim it, or the case check would
        // look in a space that does not exist.
        return IndependentToolHost{app, " " + space + " "};
    }

    std::expected<ReadOnlyToolSuccess, std::string> run(std::string_view tool, const Json& arguments) {
        return run_read_only_case_tool(access(), tool, case_id, arguments);
    }

    std::shared_ptr<FakeDocuments> documents;
};

// The case passed by the caller decides the scope, after trimming. A "case_id" among the arguments
// names another case here and must neither redirect the read nor reach the tool.
TEST_F(CaseDataAccessTest, CaseComesFromTheCallerAndCaseIdArgumentIsDropped) {
    auto r = run_read_only_case_tool(access(), "read_case_doc", "  " + case_id + " ",
                                     Json{{"case_id", "case-of-someone-else"}, {"doc_id", "d1"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output, R"({"ok":true})");
    EXPECT_FALSE(r->doc_id_invalid);
    ASSERT_EQ(documents->calls.size(), 1u);
    const auto& call = documents->calls[0];
    EXPECT_EQ(call.tool, "read_case_doc");
    EXPECT_EQ(call.arguments, (Json{{"doc_id", "d1"}}));
    EXPECT_EQ(call.scope.case_file_id, case_id);
    EXPECT_EQ(call.scope.data_space_id, space);
    EXPECT_EQ(call.scope.paths.database_path, "/tmp/quillmark-test/business.db");
    // These reads happen outside a workbench run, so the scope carries no run handle.
    EXPECT_EQ(call.scope.run, nullptr);
    EXPECT_EQ(call.context_case_id, case_id);
    EXPECT_EQ(call.context_database.get(), &database());
}

// Only a member of a top-level object is dropped. An array holding such an object, the bare string
// "case_id" and null all pass through as they are.
TEST_F(CaseDataAccessTest, NonObjectArgumentsReachTheToolUnchanged) {
    for (const Json& arguments : {Json::array({Json{{"case_id", "x"}}}), Json("case_id"), Json(nullptr)}) {
        // Cleared each round so that the count of one below belongs to this argument alone.
        documents->calls.clear();
        ASSERT_TRUE(run("list_case_docs", arguments));
        ASSERT_EQ(documents->calls.size(), 1u);
        EXPECT_EQ(documents->calls[0].arguments, arguments) << arguments.dump();
    }
}

// The outward name, a trailing space and a different capital are all refused here. Mapping
// "find_in_case_doc" to its tool is the job of the independent agent's entry, not of this
// function.
TEST_F(CaseDataAccessTest, ToolNamesAreMatchedExactly) {
    for (std::string_view name : {"find_in_case_doc", "read_case_doc ", "List_case_docs"}) {
        auto r = run(name, Json::object());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "内部错误：找不到只读材料工具 " + std::string(name));
    }
    EXPECT_TRUE(documents->calls.empty());
}

// The flag needs a JSON object with a real boolean true. The string "true", an array around the
// object and text that is not JSON stay unflagged, and a false "document_id_invalid" does not hide
// a true "doc_id_invalid". In each case the call still succeeds with its output unchanged.
TEST_F(CaseDataAccessTest, DocIdInvalidFlagOnlyForBooleanTrue) {
    struct Case {
        std::string output;
        bool flagged;
    };
    const std::vector<Case> cases = {
        {R"({"doc_id_invalid":true,"error":"doc_id 不存在"})", true},
        {R"({"document_id_invalid":true})", true},
        {R"({"document_id_invalid":false,"doc_id_invalid":true})", true},
        {R"({"doc_id_invalid":"true"})", false},
        {R"({"doc_id_invalid":false})", false},
        {R"([{"doc_id_invalid":true}])", false},
        {"doc_id_invalid: true", false},
    };
    for (const auto& c : cases) {
        documents->answer = ToolOutput{c.output, {}, 0, false};
        auto r = run("read_case_doc", Json{{"doc_id", "d"}});
        ASSERT_TRUE(r) << c.output;
        EXPECT_EQ(r->output, c.output);
        EXPECT_EQ(r->doc_id_invalid, c.flagged) << c.output;
    }
}

// The hint needs both an argument error and a word about documents. "材料索引损坏" has the word but is
// internal, and the page range error is an argument error without the word, so neither gets it. An
// error's own hint, "重新列出", does not appear in the text. The tool name is replaced at every
// occurrence, not just the first.
TEST_F(CaseDataAccessTest, FailureTextsGetTheHintOnlyForDocumentArgumentErrors) {
    struct Case {
        HostToolError error;
        std::string text;
    };
    const std::string hint = "。请用 list_case_docs 获取文档 id。";
    const std::vector<Case> cases = {
        {HostToolError::invalid_arguments("材料不属于本案"), "参数错误:材料不属于本案" + hint},
        {HostToolError::invalid_arguments("doc_id 无效"), "参数错误:doc_id 无效" + hint},
        {HostToolError::invalid_arguments_with_hint("文档已失效", "重新列出"), "参数错误:文档已失效" + hint},
        {HostToolError::invalid_arguments("page_to 不能小于 page_from"), "参数错误:page_to 不能小于 page_from"},
        {HostToolError::internal("材料索引损坏"), "内部错误:材料索引损坏"},
        {HostToolError::coded("doc_missing", "材料不存在"), "材料不存在"},
        {HostToolError::internal("find_in_document 超时；请稍后重试 find_in_document"),
         "内部错误:find_in_case_doc 超时；请稍后重试 find_in_case_doc"},
        {HostToolError::invalid_arguments("find_in_document 的 doc_id 无效"),
         "参数错误:find_in_case_doc 的 doc_id 无效" + hint},
    };
    for (const auto& c : cases) {
        documents->answer = std::unexpected(c.error);
        auto r = run("read_case_doc", Json{{"doc_id", "d"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

// The rename applies to failures only; a tool's own output may quote "find_in_document" and must
// come back byte for byte.
TEST_F(CaseDataAccessTest, SuccessOutputIsNeverRewritten) {
    documents->answer = ToolOutput{R"({"hint":"用 find_in_document 再找"})", {}, 0, false};
    EXPECT_EQ(run("find_in_document", Json{{"doc_id", "d"}, {"query", "q"}})->output,
              R"({"hint":"用 find_in_document 再找"})");
}

// Both errors are argument errors, but only the first mentions "doc_id", so only it gains the hint
// about listing documents.
TEST_F(CaseDataAccessTest, BlankDocIdAndBlankQueryOfFind) {
    documents->check_find_arguments = true;
    auto blank_doc = run("find_in_document", Json{{"doc_id", "  "}, {"query", "借款"}});
    ASSERT_FALSE(blank_doc);
    EXPECT_EQ(blank_doc.error(), "参数错误:缺少有效 doc_id。请用 list_case_docs 获取文档 id。");
    // The ideographic space U+3000 counts as blank, like an ordinary space.
    auto blank_query = run("find_in_document", Json{{"doc_id", "d1"}, {"query", " \u3000"}});
    ASSERT_FALSE(blank_query);
    EXPECT_EQ(blank_query.error(), "参数错误:缺少有效 query");
}

// The case is checked anew on each call. A result remembered from the first call would let an
// archived case be read on.
TEST_F(CaseDataAccessTest, CaseArchivedBetweenCallsIsRefusedOnTheSecond) {
    ASSERT_TRUE(run("list_case_docs", Json::object()));
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    auto second = run("list_case_docs", Json::object());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "找不到案件「" + case_id +
                                  "」：它不存在、不属于当前数据空间，或已归档。请先调用 list_my_cases 获取在办案件。");
    // Still one: the second call was refused before it reached the tool.
    EXPECT_EQ(documents->calls.size(), 1u);
}

// The case exists, but under another data space it is treated as not found. A blank id gets its
// own message instead of a failed lookup.
TEST_F(CaseDataAccessTest, CaseOfAnotherSpaceOrBlankIdIsRefusedBeforeAnyTool) {
    CaseDataAccess other = access();
    other.data_space_id = "another-space";
    EXPECT_FALSE(run_read_only_case_tool(other, "list_case_docs", case_id, Json::object()));
    auto blank = run_read_only_case_tool(access(), "list_case_docs", "  ", Json::object());
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "case_id 必填。请先调用 list_my_cases 获取在办案件。");
    EXPECT_TRUE(documents->calls.empty());
}

// The case is valid and the arguments are complete, so the missing document reads are the only
// cause of failure. Every tool reports that as an internal error rather than crashing on the null
// pointer.
TEST_F(CaseDataAccessTest, WithoutDocumentReadsEveryToolFailsInternally) {
    CaseDataAccess bare = access();
    bare.documents = nullptr;
    for (std::string_view name : {"list_case_docs", "read_case_doc", "find_in_document"}) {
        auto r = run_read_only_case_tool(bare, name, case_id, Json{{"doc_id", "d"}, {"query", "q"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "内部错误:案件材料读取尚未接入");
    }
    EXPECT_FALSE(list_case_workspace_docs(bare, case_id));
}

// Builds the tools directly, without the case check, so made-up ids are enough.
TEST(ReadOnlyMaterialTools, ThreeToolsEachWithItsOwnScopeAndDocumentLabels) {
    auto documents = std::make_shared<FakeDocuments>();
    base::V5Paths paths;
    paths.v5_dir = "/tmp/v5";
    // Stands in for a run. The test compares the pointer, and the number inside is never read.
    auto run_handle = std::make_shared<int>(7);
    const auto tools = read_only_material_tool_for_case(nullptr, paths, "space-1", "case-1", run_handle, documents);
    ASSERT_EQ(tools.size(), 3u);
    ToolCallContext ctx;
    const Json args{{"doc_id", "起诉状"}, {"query", "q"}};
    EXPECT_EQ(tools[0]->name(), "list_case_docs");
    // Listing concerns no single document, so it has no label even when a doc_id is passed.
    EXPECT_EQ(tools[0]->activity_label(args, ctx), std::nullopt);
    EXPECT_EQ(tools[1]->name(), "read_case_doc");
    EXPECT_EQ(tools[1]->activity_label(args, ctx), "材料 起诉状");
    EXPECT_EQ(tools[2]->name(), "find_in_document");
    EXPECT_EQ(tools[2]->activity_label(args, ctx), "材料 起诉状");
    for (const auto& tool : tools) {
        EXPECT_FALSE(tool->mutates());
        // The same schema, written with its keys in byte order.
        const Json parameters = tool->definition()["function"]["parameters"];
        // Parsing both into nlohmann::json, which sorts its keys, compares the content without
        // regard to order. The next check covers the order itself.
        EXPECT_EQ(nlohmann::json::parse(core::to_json_text(parameters)),
                  nlohmann::json::parse(core::to_json_text(tool->input_schema())));
        EXPECT_EQ(parameters.begin().key(), "additionalProperties");
        ASSERT_TRUE(tool->call(args, ctx));
    }
    ASSERT_EQ(documents->calls.size(), 3u);
    for (const auto& call : documents->calls) {
        EXPECT_EQ(call.scope.case_file_id, "case-1");
        EXPECT_EQ(call.scope.data_space_id, "space-1");
        EXPECT_EQ(call.scope.paths.v5_dir, "/tmp/v5");
        // All three scopes carry the same run handle, so the tools of one run share it instead of
        // each getting its own.
        EXPECT_EQ(call.scope.run, run_handle);
    }
    EXPECT_EQ(documents->calls[2].tool, "find_in_document");
}

// An empty application is accepted, because opening the access asks only whether one is present. A
// data space of mixed blanks counts as missing, and a padded one is stored trimmed.
TEST(OpenCaseDataAccess, NeedsTheApplicationAndADataSpace) {
    auto no_app = open_case_data_access(IndependentToolHost{std::nullopt, "space"});
    ASSERT_FALSE(no_app);
    EXPECT_EQ(no_app.error(), "案件只读工具需要在应用运行时调用");
    auto no_space = open_case_data_access(IndependentToolHost{CaseReadApplication{}, " \u3000\t"});
    ASSERT_FALSE(no_space);
    EXPECT_EQ(no_space.error(), "缺少当前数据空间，无法读取案件");
    auto ok = open_case_data_access(IndependentToolHost{CaseReadApplication{}, "\u3000space-1 "});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->data_space_id, "space-1");
}

// Follows the whole path of the independent agent's entry: resolving the case, opening the access,
// mapping the name, running the tool and prefixing any failure.
TEST_F(CaseDataAccessTest, IndependentEntryMapsNamesAndPrefixesFailures) {
    // Sees the arguments with "case_id" still in them; the member is dropped only before the tool
    // runs.
    const auto resolver = [&](const Json& arguments) -> std::expected<std::string, std::string> {
        if (arguments.contains("case_id")) return arguments["case_id"].get<std::string>();
        return std::unexpected(std::string("缺少 case_id，且当前会话未关联案件"));
    };
    const Json args{{"case_id", case_id}, {"doc_id", "d1"}, {"query", "借款"}};

    struct Case {
        std::string requested;
        std::string runs;
    };
    // "find_in_case_doc" is a plain alias here, and "find_in_document" is reached through the rule
    // that any other name runs that tool.
    for (const auto& c : std::vector<Case>{{"find_in_case_doc", "find_in_document"},
                                           {"read_case_doc", "read_case_doc"},
                                           {"list_case_docs", "list_case_docs"},
                                           {"find_in_document", "find_in_document"}}) {
        documents->calls.clear();
        auto r = run_independent_agent_case_tool(host(), c.requested, args, resolver);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(documents->calls.size(), 1u);
        EXPECT_EQ(documents->calls[0].tool, c.runs);
        EXPECT_EQ(documents->calls[0].scope.case_file_id, case_id);
        EXPECT_FALSE(documents->calls[0].arguments.contains("case_id"));
    }

    // The resolver's text is kept and only prefixed, and the prefix uses the name the caller asked
    // for.
    auto unresolved = run_independent_agent_case_tool(host(), "read_case_doc", Json{{"doc_id", "d1"}}, resolver);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(), "read_case_doc 失败：缺少 case_id，且当前会话未关联案件");

    // The arguments do name a case, so the failure can only come from the absent application.
    IndependentToolHost outside = host();
    outside.application.reset();
    auto no_app = run_independent_agent_case_tool(outside, "list_case_docs", args, resolver);
    ASSERT_FALSE(no_app);
    EXPECT_EQ(no_app.error(), "list_case_docs 失败：案件只读工具需要在应用运行时调用");

    // Shows the layers of one failure text: requested name, error kind, the tool's message, then
    // the hint. The mapped tool name does not appear.
    documents->answer = std::unexpected(HostToolError::invalid_arguments("缺少有效 doc_id"));
    auto failed = run_independent_agent_case_tool(host(), "find_in_case_doc", args, resolver);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "find_in_case_doc 失败：参数错误:缺少有效 doc_id。请用 list_case_docs 获取文档 id。");
}

// The result repeats the case id exactly as passed, leading space included, while the document
// reads receive the trimmed one.
TEST_F(CaseDataAccessTest, WorkspaceDocumentsBehindTheCaseCheck) {
    const std::string passed = " " + case_id;
    auto list = list_case_workspace_docs(access(), passed);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)["case_id"], passed);
    EXPECT_EQ((*list)["total"], 2);
    EXPECT_EQ((*list)["documents"][0]["case"], case_id);
    EXPECT_EQ((*list)["documents"][1]["document_id"], "w2");
    EXPECT_EQ((*list)["note"], "工作区文稿正文只能用 read_case_workspace_doc 读取，不要去磁盘上找镜像文件改。");

    auto read = read_case_workspace_doc(access(), case_id, Json{{"document_id", "w1"}});
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["arguments"], (Json{{"document_id", "w1"}}));

    // A failed list comes back as its own text, with no prefix or hint added.
    documents->workspace_error = "读取工作区文稿失败：disk I/O error";
    EXPECT_EQ(list_case_workspace_docs(access(), case_id).error(), "读取工作区文稿失败：disk I/O error");

    // The fake would answer for any case id, so this refusal must come from the case check in
    // front of it.
    auto unknown = read_case_workspace_doc(access(), "case-missing", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("找不到案件「case-missing」")) << unknown.error();
}

}  // namespace
}  // namespace qm::case_reads
