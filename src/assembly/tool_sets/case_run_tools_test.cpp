/*
 * Runs the tools of a case run through the host dispatcher and checks what the model would get
 * back: text, error code, error message and preview. The fixture lays out a temporary folder with
 * two materials, one with page markers and one without, and each call builds a new tool set over
 * the shared test database. Services such as the round starter or the vision model reach a tool
 * through the call context's managed state, which is left unset unless a test fills it. Several
 * tests change rows or files between calls, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "agent/agent_tools/dispatcher.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "case/material_access/material_access.h"
#include "case/material_actions/reocr_request.h"
#include "case/materials/source_view_test_support.h"
#include "case/materials/visual_annotation.h"
#include "assembly/tool_sets/run_tool_sets.h"

namespace qm::tool_sets {
namespace {

using agent_tools::dispatch_host_tool_call;
using agent_tools::HostToolCallOutcome;
using core::Json;

// The deleter does nothing: the shared database is not owned by this pointer and must outlive it,
// so letting the last copy go must not destroy it.
std::shared_ptr<const db::V5Database> shared_db() {
    return std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(), [](const auto*) {});
}

// ---------------------------------------------------------------------------
// The case-material tools over source views

class CaseTools : public materials::testing::SourceViewFixture {
protected:
    // Holds the layout, the source views and the originals of one test.
    testing::TempDir files;
    base::V5Paths paths;
    // Document link ids. The contract has three marked pages and the other material has no marker,
    // which separates page reads from reads that must use an offset.
    std::string contract_id, plain_id;

    void SetUp() override {
        SourceViewFixture::SetUp();
        paths = db::testing::fresh_layout(files);
        // Has to follow the line above, which replaces the whole struct. add_view writes to this
        // folder and the tools read from it, so both must use the same value.
        paths.source_views_dir = files.path() / "source-views";
        // The marker lines divide the text into pages 1 to 3. Later tests count characters and
        // matches in this text, so a change here changes their numbers.
        contract_id = add_view("证据/合同.pdf",
                               "--- 第 1 页 ---\n\n借款合同 甲方张三\n\n--- 第 2 页 ---\n\n乙方李四 借款金额 ABC abc\n\n"
                               "--- 第 3 页 ---\n\n还款期限");
        plain_id = add_view("起诉状.docx", "原告诉称被告拖欠借款。");
    }

    std::string add_view(const std::string& relative_path, const std::string& text) {
        return add_readable_view(paths.source_views_dir, files.path(), relative_path, text);
    }

    std::shared_ptr<const db::V5Database> db_handle() { return shared_db(); }

    // A new set for each call: a note written by one call and read by a later one cannot have been
    // kept in the set.
    host_tools::ToolSet tools() { return case_run_tool_set({db_handle(), paths, space, case_id}); }
    // Leaves managed_state unset, so a tool that needs a service finds none. Tests that offer one
    // set it on their own copy.
    host_tools::ToolCallContext context() {
        host_tools::ToolCallContext c;
        c.database = db_handle();
        c.case_id = case_id;
        return c;
    }
    HostToolCallOutcome call(const std::string& name, Json args) {
        auto set = tools();
        return dispatch_host_tool_call("call-1", name, std::move(args), set, context());
    }
};

TEST_F(CaseTools, EveryBuiltToolAnswersOnce) {
    struct Case {
        std::string tool;
        Json args;
        // Empty where success alone is checked, since an empty text is found in any content.
        std::string expect;  // a piece of the model's text
    };
    // The rows run in order on one case. The sticky note is read before it is written, so its
    // content is checked only after the loop. The query 借款 is found twice in the contract, in 借款合同
    // on page 1 and 借款金额 on page 2; 还款期限 on page 3 does not match. ask_user still succeeds when
    // its questions are not an array.
    const std::vector<Case> cases = {
        {"list_case_docs", Json::object(), "\"relative_path\": \"证据/合同.pdf\""},
        {"read_case_doc", Json{{"doc_id", plain_id}}, "原告诉称被告拖欠借款。"},
        {"find_in_document", Json{{"doc_id", contract_id}, {"query", "借款"}}, "\"total_match_count\":2"},
        {"read_case_sticky_note", Json::object(), ""},
        {"write_case_sticky_note", Json{{"content", "要点：借条原件"}}, ""},
        {"request_case_doc_reocr", Json{{"doc_id", plain_id}}, R"("request_status":"queued")"},
        {"ask_user", Json{{"questions", "不是数组"}}, "正在等待用户"},
        {"update_task_plan", Json{{"items", Json::array({Json{{"title", "读材料"}, {"status", "doing"}}})}},
         R"({"accepted":1,"done":0,"note":)"},
    };
    for (const auto& c : cases) {
        auto out = call(c.tool, c.args);
        EXPECT_TRUE(out.success) << c.tool << ": " << out.content;
        EXPECT_NE(out.content.find(c.expect), std::string::npos) << c.tool << ": " << out.content;
        // The read ordinal is for the host: it belongs in the result preview's citation and must
        // not show in the model's text.
        EXPECT_EQ(out.content.find("_host_read_ordinal"), std::string::npos) << c.tool;
    }
    auto list = core::parse_json(call("list_case_docs", Json::object()).content);
    ASSERT_TRUE(list && list->is_array());
    ASSERT_EQ(list->size(), 2u);
    // By path in byte order: 证 (E8 AF) before 起 (E8 B5).
    EXPECT_EQ((*list)[0]["relative_path"], "证据/合同.pdf");
    EXPECT_EQ((*list)[1]["relative_path"], "起诉状.docx");
    // Reads back the note written by the loop above.
    EXPECT_EQ(call("read_case_sticky_note", Json::object()).content.find("要点：借条原件") != std::string::npos, true);
}

TEST_F(CaseTools, ReadsByCharactersAndPages) {
    // Fills in the contract's id and gives both the parsed answer and the whole outcome, because
    // the preview is not part of the answer's text.
    auto read = [&](Json args) {
        args["doc_id"] = contract_id;
        auto out = call("read_case_doc", args);
        EXPECT_TRUE(out.success) << out.content;
        return std::make_pair(*core::parse_json(out.content), out);
    };
    auto [plain, plain_out] = read(Json{{"offset", 2}, {"length", 3}});
    // Offset and length count characters, not bytes. The text starts with three dashes, a space
    // and 第, so three characters from offset 2 are a dash, the space and 第, which alone takes
    // three bytes.
    EXPECT_EQ(plain["content"], "- 第");
    EXPECT_EQ(plain["has_more"], true);
    EXPECT_EQ(plain["page_boundary"], "markers");
    ASSERT_TRUE(plain_out.result_preview);
    EXPECT_EQ((*plain_out.result_preview)["citation"]["document_link_id"], contract_id);
    EXPECT_EQ((*plain_out.result_preview)["citation"]["_host_read_ordinal"], 0);

    // Without page_to one page is read. Its marker line is kept, and the blank lines before the
    // next marker are cut off.
    auto [page, _] = read(Json{{"page_from", 2}});
    EXPECT_EQ(page["content"], "--- 第 2 页 ---\n\n乙方李四 借款金额 ABC abc");
    EXPECT_EQ(page["pages_returned"], Json::array({2}));
    EXPECT_EQ(page["page_to"], 2);
    EXPECT_EQ(page["page_number"], 2);
    EXPECT_EQ(page["truncated"], false);

    // Page 1 up to the end of its text is 24 characters: 13 for the marker, two line breaks and
    // nine of text. A limit of 20 therefore ends inside page 1, and the note names that page
    // although three were asked for.
    auto [cut, __] = read(Json{{"page_from", 1}, {"page_to", 3}, {"length", 20}});
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["truncated_at_page"], 1);
    EXPECT_EQ(cut["note"], "已截断：字数上限，读到第 1 页");

    // An offset past the end is no error: the text is empty and nothing more follows.
    auto [beyond, ___] = read(Json{{"offset", 100000}});
    EXPECT_EQ(beyond["content"], "");
    EXPECT_EQ(beyond["has_more"], false);

    // The query is trimmed and matched without regard to case, so ABC and abc both count. A
    // max_results of 0 is raised to one hit, which leaves one of the two out and sets
    // hits_truncated.
    auto found = call("find_in_document", Json{{"doc_id", contract_id}, {"query", " abc "}, {"max_results", 0}});
    auto hits = *core::parse_json(found.content);
    EXPECT_EQ(hits["query"], "abc");
    EXPECT_EQ(hits["match_count"], 1);
    EXPECT_EQ(hits["total_match_count"], 2);
    EXPECT_EQ(hits["hits_truncated"], true);
    EXPECT_EQ(hits["page_number"], 2);
    EXPECT_EQ(hits["hits"][0]["context"].get<std::string>().substr(0, 3), "---");

    // A file name names its material; an unknown id answers the list.
    auto by_name = call("read_case_doc", Json{{"doc_id", "起诉状.docx"}});
    EXPECT_NE(by_name.content.find("原告诉称"), std::string::npos);
    auto unknown = call("read_case_doc", Json{{"doc_id", "prelink:zzz"}});
    EXPECT_TRUE(unknown.success);
    auto payload = *core::parse_json(unknown.content);
    EXPECT_EQ(payload["doc_id_invalid"], true);
    EXPECT_EQ(payload["available_docs"].size(), 2u);

    std::vector<host_tools::HostTool*> labelled;
    auto set = tools();
    // The label is the file name without its folder. A tool that names no material gets no label.
    EXPECT_EQ(host_tools::tool_activity_label(set, "read_case_doc", Json{{"doc_id", contract_id}}, context()), "合同.pdf");
    EXPECT_EQ(host_tools::tool_activity_label(set, "list_case_docs", Json::object(), context()), std::nullopt);
}

TEST_F(CaseTools, SchemasRefuseWithTheirTexts) {
    struct Case {
        std::string tool;
        Json args;
        std::string error;
    };
    // Too long to be accepted as a doc_id.
    const std::string big(1025, 'a');
    // The id "x" names no material, yet these calls fail with an argument error and not with the
    // list an unknown id gets: the arguments are checked before the material is looked up. The
    // ideographic space U+3000 counts as blank, and a page number given as text is refused.
    const std::vector<Case> cases = {
        {"read_case_doc", Json::object(), "参数错误:缺少有效 doc_id"},
        {"read_case_doc", Json{{"doc_id", "   "}}, "参数错误:缺少有效 doc_id"},
        {"read_case_doc", Json{{"doc_id", big}}, "参数错误:缺少有效 doc_id"},
        {"read_case_doc", Json{{"doc_id", 5}}, "参数错误:缺少有效 doc_id"},
        {"read_case_doc", Json{{"doc_id", "x"}, {"page_to", 2}}, "参数错误:提供 page_to 时必须同时提供 page_from"},
        {"read_case_doc", Json{{"doc_id", "x"}, {"page_from", 0}}, "参数错误:page_from 必须是从 1 起的整数"},
        {"read_case_doc", Json{{"doc_id", "x"}, {"page_from", 1}, {"page_to", "2"}},
         "参数错误:page_to 必须是从 1 起的整数"},
        {"find_in_document", Json{{"doc_id", "x"}}, "参数错误:缺少有效 query"},
        {"find_in_document", Json{{"doc_id", "x"}, {"query", " \u3000 "}}, "参数错误:缺少有效 query"},
        {"find_in_document", Json{{"doc_id", "x"}, {"query", std::string(501, 'q')}}, "参数错误:缺少有效 query"},
        {"find_in_document", Json{{"query", "q"}}, "参数错误:缺少有效 doc_id"},
        {"write_case_sticky_note", Json::object(), ""},
        {"request_case_doc_reocr", Json::object(), "参数错误:缺少有效 doc_id"},
        {"request_case_doc_reocr", Json{{"doc_id", big}}, "参数错误:缺少有效 doc_id"},
        {"annotate_case_doc_visually", Json{{"doc_id", " "}}, "参数错误:缺少有效 doc_id"},
    };
    for (const auto& c : cases) {
        auto out = call(c.tool, c.args);
        EXPECT_FALSE(out.success) << c.tool << " " << c.args.dump();
        // An empty text in the table means that the message is left open; the failure and its code
        // are still checked.
        if (!c.error.empty()) {
            EXPECT_EQ(out.error_message, c.error) << c.tool << " " << c.args.dump();
        }
        EXPECT_EQ(out.error_code, "invalid_arguments");
    }
    // Page errors that need the text.
    const std::vector<Case> page_cases = {
        {"read_case_doc", Json{{"doc_id", contract_id}, {"page_from", 3}, {"page_to", 2}}, "参数错误:page_from 不能大于 page_to"},
        {"read_case_doc", Json{{"doc_id", contract_id}, {"page_from", 7}, {"page_to", 8}},
         "参数错误:本件没有第 7–8 页（现有页码：1、2、3）"},
        {"read_case_doc", Json{{"doc_id", plain_id}, {"page_from", 1}},
         "参数错误:本件无页边界，请用 offset / length 或 find_in_document"},
    };
    for (const auto& c : page_cases) EXPECT_EQ(call(c.tool, c.args).error_message, c.error);
}

// The tools reach a material only by the checked road: the list marks every
// exclusion that covers a material (one the analysis only suggested too),
// a read warns when the original changed since the analysis, and a
// recognised text is read only inside the source-view folder.
TEST_F(CaseTools, MaterialsAreListedAndReadThroughTheCheckedRoad) {
    add_exclusion("document", plain_id, "suggested", "ai_suggest", "ai_noise");
    auto list = core::parse_json(call("list_case_docs", Json::object()).content);
    ASSERT_TRUE(list && list->is_array() && list->size() == 2u);
    // The second entry, since the list is ordered by path and 证据 comes before 起诉状.
    const Json& suggested = (*list)[1];
    EXPECT_EQ(suggested["doc_id"], plain_id);
    EXPECT_EQ(suggested["excluded"], true);
    EXPECT_EQ(suggested["excluded_by"], "ai_suggest");
    EXPECT_EQ(suggested["exclude_reason"], "ai_noise");
    EXPECT_EQ(suggested["exclusion_confirmed_by_lawyer"], false);
    EXPECT_EQ((*list)[0]["excluded"], false);

    // An exclusion marks a material in the list but does not stop it from being read.
    auto read = call("read_case_doc", Json{{"doc_id", plain_id}});
    ASSERT_TRUE(read.success) << read.content;
    EXPECT_FALSE(core::parse_json(read.content)->contains("original_changed_after_analysis"));

    // The lawyer edits the original after the analysis: still read, with the warning.
    const auto original = files.path() / "case" / "起诉状.docx";
    // The new id in the text makes sure that the content differs from what was analysed.
    const std::string edited = "edited " + core::new_uuid_v4();
    ASSERT_TRUE(core::atomic_replace_file(original, edited));
    for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
             {"read_case_doc", Json{{"doc_id", plain_id}}},
             {"find_in_document", Json{{"doc_id", plain_id}, {"query", "借款"}}}}) {
        auto out = call(tool, args);
        ASSERT_TRUE(out.success) << tool << ": " << out.content;
        auto result = core::parse_json(out.content);
        ASSERT_TRUE(result) << out.content;
        EXPECT_EQ((*result)["original_changed_after_analysis"], std::string(material_access::kOriginalChangedWarning))
            << tool;
    }

    // A recognised text swapped for a link out of the folder is not read;
    // nor is anything once the original is gone.
    const std::string ref = text("SELECT markdown_ref FROM source_views WHERE state = 'active' AND document_link_id = '" +
                                 contract_id + "'");
    // The stored reference is relative to the source-view folder.
    const auto view = paths.source_views_dir / ref;
    // Inside the test's temporary folder but outside the source-view folder.
    ASSERT_TRUE(core::atomic_replace_file(files.path() / "elsewhere.md", "不该读到的文本"));
    std::filesystem::remove(view);
    // The path still looks as if it were inside the folder; only where the link leads shows that
    // it is not. A check on the path's text alone would let this read through.
    std::filesystem::create_symlink(files.path() / "elsewhere.md", view);
    auto linked = call("read_case_doc", Json{{"doc_id", contract_id}});
    EXPECT_FALSE(linked.success);
    EXPECT_EQ(linked.error_message, "内部错误:case_material_access_SourceView_scope_rejected");
    // The recognised text of this material is still in place; the read must fail because the
    // original is gone.
    std::filesystem::remove(original);
    auto gone = call("read_case_doc", Json{{"doc_id", plain_id}});
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.error_message, "内部错误:case_material_access_source_unavailable");
}

// The agent is told truthfully whether a round will take its request up:
// none is started while the case's analysis is open, or where the program
// cannot start one; otherwise the answer is what starting one came to.
TEST_F(CaseTools, AReRecognitionRequestSaysWhetherARoundWillTakeItUp) {
    using Start = material_actions::ReocrRoundStart;
    int starts = 0;
    // The starter below dereferences this, so it must be set before a request that can reach the
    // starter. The row without a value runs with no starter registered.
    std::optional<Start> answer;
    commands::ManagedState state;
    // The callback holds references to the test's locals. They are declared before the state and
    // so outlive it.
    state.manage(std::make_shared<material_actions::ReocrRoundStarter>(material_actions::ReocrRoundStarter{
        [&](std::string_view data_space_id, std::string_view case_file_id) {
            EXPECT_EQ(data_space_id, space);
            EXPECT_EQ(case_file_id, case_id);
            ++starts;
            return *answer;
        }}));
    auto request = [&](bool with_starter) {
        auto c = context();
        if (with_starter) c.managed_state = &state;
        auto set = tools();
        return dispatch_host_tool_call("c", "request_case_doc_reocr", Json{{"doc_id", contract_id}}, set, c);
    };
    // In each row the request itself succeeds and stays queued; the start's result changes only
    // the note and round_started. When the start is refused, its reason is quoted in the note.
    const struct {
        const char* name;
        std::optional<Start> start;  // none: no starter in the program
        std::string note;
        bool round_started;
    } cases[] = {
        {"no way to start a round", std::nullopt,
         "已排队；当前环境无法自动启动分析。请在案件页点一次「重新分析」，跑完再读这份材料。", false},
        {"no credential service", Start{Start::Kind::no_credential_broker, {}},
         "已排队；当前环境拿不到凭据服务。请在案件页点一次「重新分析」，跑完再读这份材料。", false},
        {"no model credential", Start{Start::Kind::no_model_credential, {}},
         "已排队；当前没有可用的分析模型凭据。请在「设置 → AI」配好模型，或在案件页点一次「重新分析」。", false},
        {"the reanalysis refused", Start{Start::Kind::start_failed, "case_reanalysis_scope_invalid"},
         "已排队，但本轮没能启动重新分析（case_reanalysis_scope_invalid）。请在案件页点一次「重新分析」。", false},
        {"an analysis already running", Start{Start::Kind::already_running, {}},
         "已排队；当前分析正在进行中。若这一轮没有重跑这份材料，请在案件页再点一次「重新分析」。", false},
        {"a round started", Start{Start::Kind::started, {}},
         "已排队并已开始新一轮重新分析；被点名的这份材料会强制重跑，跑完后重新读它就能看到新正文。", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.start;
        // Taken for each row, so that the check below sees exactly one start, or none where no
        // starter was offered.
        const int before = starts;
        auto out = request(c.start.has_value());
        ASSERT_TRUE(out.success) << out.content;
        auto j = core::parse_json(out.content);
        ASSERT_TRUE(j) << out.content;
        EXPECT_EQ((*j)["doc_id"], contract_id);
        EXPECT_EQ((*j)["title"], "证据/合同.pdf");
        EXPECT_EQ((*j)["note"], c.note);
        EXPECT_EQ((*j)["round_started"], c.round_started);
        EXPECT_EQ((*j)["will_run_after_current_round"], false);
        EXPECT_EQ(starts, before + (c.start ? 1 : 0));
    }
    // Six requests for the same material leave one row: a waiting request is reused and not added
    // again.
    EXPECT_EQ(text("SELECT count(*) FROM material_reocr_requests WHERE data_space_id = '" + space + "'"), "1");

    // Unlike the kinds in the table, this one makes the whole call fail instead of answering with
    // a note.
    answer = Start{Start::Kind::principal_unavailable, {}};
    auto no_principal = request(true);
    EXPECT_FALSE(no_principal.success);
    EXPECT_EQ(no_principal.error_message, "内部错误:读取执行主体失败");

    // An open analysis of the case will take the request up: no round is
    // started for it.
    answer = Start{Start::Kind::started, {}};
    const std::string t = "'" + core::now_rfc3339() + "'";
    // A paused job of this case counts as an open analysis. The starter is still offered and would
    // answer that a round had started, so the unchanged counter shows that it was not asked.
    db::testing::exec_unguarded(
        database(), "analysis_jobs",
        "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
        "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, revision, created_at, updated_at) "
        "VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'task', 'case_file', '" + case_id + "', '" + root_id +
            "', 1, 'initial_case_analysis', 'skills', '{}', 'paused', 1, " + t + ", " + t + ")");
    int before = starts;
    auto open = request(true);
    ASSERT_TRUE(open.success) << open.content;
    EXPECT_NE(open.content.find("已排队；当前分析正在进行中。"), std::string::npos) << open.content;
    EXPECT_EQ(starts, before);

    // A request being worked on already is not queued again.
    exec("UPDATE material_reocr_requests SET state = 'claimed', claimed_at = " + t + " WHERE data_space_id = '" + space +
         "'");
    before = starts;
    auto in_flight = request(true);
    ASSERT_TRUE(in_flight.success) << in_flight.content;
    EXPECT_NE(in_flight.content.find(R"("request_status":"in_flight")"), std::string::npos) << in_flight.content;
    EXPECT_NE(in_flight.content.find("这份材料正在重新识别中，跑完后重新读这份材料就能看到新正文。"), std::string::npos);
    EXPECT_EQ(starts, before);
}

// A vision model that must not be asked. It has to be present so that the tool gets past its check
// for a model and on to the material's id; an observation would come back as an error.
class NoVision final : public materials::VisionObserver {
public:
    std::expected<materials::VisionObservation, std::string> observe_image(const std::string&, std::string_view,
                                                                           std::string_view) override {
        return std::unexpected(std::string("不应调用"));
    }
};

TEST_F(CaseTools, MaterialActionsStayInTheCase) {
    // Re-recognition: queued once, then seen as waiting; an id that is no
    // material of this case gets the list to choose from.
    auto again = call("request_case_doc_reocr", Json{{"doc_id", contract_id}});
    EXPECT_NE(again.content.find(R"("request_status":"queued")"), std::string::npos) << again.content;
    again = call("request_case_doc_reocr", Json{{"doc_id", contract_id}});
    EXPECT_NE(again.content.find(R"("request_status":"already_queued")"), std::string::npos) << again.content;
    // A random id belongs to no material. The answer counts as a success, and the count below
    // shows that nothing was queued for it or for the repeated request.
    auto foreign = call("request_case_doc_reocr", Json{{"doc_id", core::new_uuid_v4()}});
    EXPECT_TRUE(foreign.success);
    EXPECT_NE(foreign.content.find(R"("doc_id_invalid":true)"), std::string::npos) << foreign.content;
    EXPECT_EQ(text("SELECT count(*) FROM material_reocr_requests WHERE data_space_id = '" + space + "'"), "1");

    // Visual annotation: needs a vision model, and the material of this case.
    auto no_model = call("annotate_case_doc_visually", Json{{"doc_id", contract_id}});
    // The plain context offers no vision model, so even a valid id is refused.
    EXPECT_EQ(no_model.error_code, "vision_unavailable");
    commands::ManagedState state;
    // Registered under the interface's type, named explicitly; otherwise it would be kept under
    // NoVision.
    state.manage<materials::VisionObserver>(std::make_shared<NoVision>());
    auto with_model = context();
    with_model.managed_state = &state;
    auto set = tools();
    auto other = dispatch_host_tool_call("c", "annotate_case_doc_visually", Json{{"doc_id", core::new_uuid_v4()}}, set,
                                         with_model);
    // An id that names no material of this case is answered with the
    // case's own list; the model is not asked.
    EXPECT_TRUE(other.success) << other.content;
    EXPECT_NE(other.content.find(R"("doc_id_invalid":true)"), std::string::npos) << other.content;
    // An id that names nothing gives no label, as for the reading tools.
    EXPECT_EQ(host_tools::tool_activity_label(set, "request_case_doc_reocr", Json{{"doc_id", "x"}}, context()),
              std::nullopt);
    EXPECT_EQ(host_tools::tool_activity_label(set, "annotate_case_doc_visually", Json{{"doc_id", contract_id}},
                                              context()),
              "合同.pdf");
    // A tool that is built must not also be listed as unavailable.
    auto names = unavailable_catalog_tool_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "request_case_doc_reocr"), 0);
}

}  // namespace
}  // namespace qm::tool_sets
