/*
 * Checks the paged reader of one selected draft and the progress record its reads feed. The
 * joining rule is tried first on plain numbers. The fixture then puts a workspace and a
 * 50000-character draft into the test database, and its tests build a reader from spec() and call
 * it through the host tool dispatcher. The member `draft` ties these together: spec() and read()
 * both take the document id from it when they are called, so a test that switches to another
 * document must set it before reading.
 */
#include <gtest/gtest.h>

#include "agent/agent_tools/dispatcher.h"
#include "enforcement/execution_tools/execution_tools.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::execution_tools {
namespace {

using core::Json;

// The count is of pieces, not bytes: repeat("执", 50000) is 50000 characters but 150000 bytes of
// UTF-8, so a reader that counted bytes would miss the expected totals.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// One case workspace with an assistant draft of the execution report.
class ExecutionDraft : public materials::testing::SourceViewFixture {
protected:
    std::string workspace, draft;

    void SetUp() override {
        // The base fixture goes first, because the inserts below use the database, data space and
        // case it supplies.
        SourceViewFixture::SetUp();
        workspace = core::new_uuid_v4();
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
             "VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '执行', '" + kT + "', '" + kT + "')");
        // Longer than two default pages, so a full read takes three (24000 + 24000 + 2000).
        // Revision 3 is the one spec() expects unless told otherwise.
        draft = add_document(repeat("执", 50000), 3);
    }

    // Puts the document into the fixture's own workspace and returns its new id. A second document
    // therefore shares the whole scope of the selected draft and differs from it only by id.
    std::string add_document(const std::string& body, int revision) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_body, revision, created_at, "
             "updated_at) VALUES ('" + id + "', '" + space + "', '" + workspace + "', '执行工作报告', '" + body + "', " +
             std::to_string(revision) + ", '" + kT + "', '" + kT + "')");
        return id;
    }

    // Passing nullopt switches the revision check off, which lets a test reach the other refusals
    // or read a draft of any revision. The read record stays unset; a test that wants one adds it.
    ExecutionDraftReaderSpec spec(std::optional<int64_t> expected_revision = 3) {
        ExecutionDraftReaderSpec s;
        s.selected_document_id = draft;
        // The deleter does nothing because the fixture owns the database. The pointer must not be
        // used after the fixture is gone.
        s.database = std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {});
        s.data_space_id = space;
        s.workspace_id = workspace;
        s.case_id = case_id;
        s.expected_revision = expected_revision;
        return s;
    }

    static host_tools::ToolSet reader(const ExecutionDraftReaderSpec& s) {
        host_tools::ToolSet set;
        set.push_back(execution_draft_reader_tool(s));
        return set;
    }
    static agent_tools::HostToolCallOutcome call(const host_tools::ToolSet& tools, std::string_view name, Json args) {
        return agent_tools::dispatch_host_tool_call("id", std::string(name), std::move(args), tools, {});
    }
    // Writes the current `draft` over any document_id in the arguments, so callers pass only
    // offset and length. A test that needs a refusal or another id uses call() directly.
    Json read(const host_tools::ToolSet& tools, Json args) {
        args["document_id"] = draft;
        auto out = call(tools, "read_artifact", std::move(args));
        EXPECT_TRUE(out.success) << out.content;
        return Json::parse(out.content);
    }
};

// The steps share one state, so their order matters: each expectation is what the earlier steps
// left plus this read. After 0-40 and 40-80 the end is 80; 90-100 leaves it there because 80-90 is
// unread, and 80-100 later completes it.
TEST(ExecutionReadProgress, ReadsJoinFromTheStartOfOneRevision) {
    ExecutionReportReadState state;
    struct Step {
        int64_t revision, total, start, end;
        std::optional<ExecutionReportReadProgress> after;
    } steps[] = {
        {3, 100, 40, 60, std::nullopt},           // not from the start: nothing yet
        {3, 100, 0, 40, {{3, 40, 100}}},
        {3, 100, 40, 80, {{3, 80, 100}}},         // joins
        {3, 100, 20, 50, {{3, 80, 100}}},         // inside: never shrinks
        {3, 100, 90, 100, {{3, 80, 100}}},        // a gap
        {4, 100, 80, 100, {{3, 80, 100}}},        // another revision
        {3, 120, 80, 120, {{3, 80, 100}}},        // another length
        {3, 100, 80, 100, {{3, 100, 100}}},
        {5, 10, 0, 10, {{5, 10, 10}}},            // a new start resets
    };
    for (const auto& s : steps) {
        record_execution_report_read(state, s.revision, s.total, s.start, s.end);
        EXPECT_EQ(state.progress, s.after) << s.revision << " " << s.start << "-" << s.end;
    }
}

TEST_F(ExecutionDraft, TheReaderPagesTheSelectedDraftOnly) {
    auto tools = reader(spec());
    Json first = read(tools, Json::object());
    EXPECT_EQ(first["document_id"], draft);
    EXPECT_EQ(first["title"], "执行工作报告");
    EXPECT_EQ(first["revision"], 3);
    EXPECT_EQ(first["total_chars"], 50000);
    EXPECT_EQ(first["has_more"], true);
    // With no length given a page holds 24000 characters, so the next one starts at 0 + 24000.
    EXPECT_EQ(first["next_offset"], 24000);
    EXPECT_EQ(core::count_scalars(first["content"].get<std::string>()), 24000u);

    // `next` is Json so that a last page can expect null. An offset past the end gives an empty
    // last page, not an error; a negative one counts as 0, so -5 with length 10 continues at 10; a
    // fractional length falls back to the default page.
    struct Case {
        Json args;
        size_t chars;
        bool has_more;
        Json next;
    } cases[] = {
        {Json{{"offset", 49990}}, 10, false, nullptr},
        {Json{{"offset", 60000}}, 0, false, nullptr},
        {Json{{"offset", 100}, {"length", 30000}}, 24000, true, 24100},  // over the schema: the default
        {Json{{"offset", -5}, {"length", 10}}, 10, true, 10},
        {Json{{"length", 1.5}}, 24000, true, 24000},
    };
    for (const auto& c : cases) {
        Json page = read(tools, c.args);
        EXPECT_EQ(core::count_scalars(page["content"].get<std::string>()), c.chars) << c.args;
        EXPECT_EQ(page["has_more"], c.has_more) << c.args;
        EXPECT_EQ(page["next_offset"], c.next) << c.args;
    }

    // In the same workspace and case as the draft, so only the id check can refuse it.
    const std::string other = add_document("别的文稿", 1);
    auto wrong = call(tools, "read_artifact", Json{{"document_id", other}});
    EXPECT_EQ(wrong.error_message, "参数错误:只能读取当前选中的执行助手草稿");

    // A recognised material text, an archived draft or a changed revision is refused.
    // The row's job and source view do not matter here.
    exec("PRAGMA foreign_keys = OFF; INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, document_id, "
         "source_sha256, created_at, updated_at) VALUES ('" + space + "', 'job', 'view', '" + draft + "', 'sha', '" + kT +
         "', '" + kT + "'); PRAGMA foreign_keys = ON;");
    EXPECT_EQ(call(tools, "read_artifact", Json{{"document_id", draft}}).error_message,
              "内部错误:当前选中的执行助手草稿已失效");
    // Removes the link again so that the next refusal can only come from the revision.
    exec("DELETE FROM material_workspace_documents WHERE document_id = '" + draft + "'");
    exec("UPDATE workbench_documents SET revision = 4 WHERE id = '" + draft + "'");
    EXPECT_EQ(call(tools, "read_artifact", Json{{"document_id", draft}}).error_message,
              "内部错误:报告自选择修改模式后已变化，请重新选择修改报告后再试。");
    // The row is at revision 4 by now, so this reader is built without an expected revision;
    // otherwise the revision could be what refuses it.
    exec("UPDATE workbench_documents SET archived_at = '" + std::string(kT) + "' WHERE id = '" + draft + "'");
    EXPECT_EQ(call(reader(spec(std::nullopt)), "read_artifact", Json{{"document_id", draft}})
                  .error_message,
              "内部错误:当前选中的执行助手草稿已失效");

    // Characters, not bytes.
    ExecutionDraftReaderSpec small = spec(std::nullopt);
    small.selected_document_id = add_document(repeat("字", 10), 2);
    // read() sends `draft`, so it has to follow the newly selected document.
    draft = small.selected_document_id;
    EXPECT_EQ(read(reader(small), Json::object())["total_chars"], 10);
}

TEST_F(ExecutionDraft, TheReaderRecordsItsReadsInTheRunsRecord) {
    // Without a database there is no reader.
    auto bare = spec();
    bare.database.reset();
    EXPECT_EQ(execution_draft_reader_tool(bare), nullptr);
    // Without a record nothing is kept; a given record is the one the run's
    // tools share.
    auto tools = reader(spec());
    read(tools, Json{{"length", 5}});
    auto shared = std::make_shared<ExecutionReportReadState>();
    auto with = spec();
    with.read_state = shared;
    auto own = reader(with);
    read(own, Json{{"length", 5}});
    // Five characters read from the start of revision 3. The earlier read through the reader
    // without a record has no part in this.
    EXPECT_EQ(shared->progress, (ExecutionReportReadProgress{3, 5, 50000}));
    read(own, Json{{"offset", 30000}});  // a gap: not joined
    EXPECT_EQ(shared->progress, (ExecutionReportReadProgress{3, 5, 50000}));
    // Each read starts where the last one ended: 5 + 24000 = 24005, then 48005, and the last page
    // stops at the body's end, 50000. In another order the later pages would be gaps and be left
    // out.
    read(own, Json{{"offset", 5}});
    read(own, Json{{"offset", 24005}});
    read(own, Json{{"offset", 48005}});
    EXPECT_EQ(shared->progress, (ExecutionReportReadProgress{3, 50000, 50000}));
}

}  // namespace
}  // namespace qm::execution_tools
