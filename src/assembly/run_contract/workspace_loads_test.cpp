/*
 * Checks the workspace loads, the layer written from them, the judge reference pointer, the
 * citation scope and the output token budget. The database tests put rows in through the fixture,
 * call a loader with the same data space and workspace ids, and compare what comes back. Loaded
 * attachments and the document kind are then handed to the renderer, so that the path from stored
 * row to prompt text is covered. Rendering of hand-made lines and the budget arithmetic need no
 * database and run as plain tests.
 */
#include "assembly/run_contract/workspace_loads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "foundation/base/log_test_support.h"
#include "models/promptvault/promptvault.h"
#include "assembly/run_contract/case_block_test_support.h"
#include "workspace/workbench/ai_workspaces.h"

namespace qm::run_contract {
namespace {

// Compared byte for byte, line break included, at the place right after the opening prompt.
constexpr std::string_view kWordHint = "律师要 Word 时调用 drafting_export_word，不要让律师自己复制。\n";

// Adds standalone workspaces and their attachments to the case fixture. Attachments are inserted
// as rows, which lets a test choose the time, the extraction status and the removal of each.
class WorkspaceLoads : public testing::CaseContextFixture {
protected:
    // A failed creation is reported and gives an empty id: the test runs on, because a fatal
    // assertion cannot be used in a function that returns a value.
    std::string ai_workspace(ai_workspace::AiWorkspaceKind kind, std::optional<std::string_view> doc_type) {
        auto w = workbench::create_ai_workspace(pool(), kind, "独立起草", doc_type);
        EXPECT_TRUE(w) << (w ? "" : w.error());
        return w ? w->workspaceId : std::string();
    }
    // An attachment added at second `second` of the day.
    // Its id.
    std::string attachment(const std::string& ws, const std::string& name, int second,
                           const std::string& status = "ready", bool removed = false) {
        // Only a ready attachment gets a derived text reference and hash; in the other states both
        // are NULL, as the citation scope test needs for its scanned file.
        const bool ready = status == "ready";
        const std::string id = core::new_uuid_v4();
        // The file name gets ".pdf" and the display name stays bare, so a test can tell which of
        // the two is shown. `second` is split into minutes and seconds: 99 becomes 00:01:39. The
        // fixed width keeps the order of the texts equal to the order in time.
        exec(
            "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
            "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, "
            "derived_text_ref, derived_text_sha256, created_at, updated_at, removed_at) VALUES (" +
            q(id) + ", " + q(space) + ", " + q(ws) + ", " + q(name + ".pdf") + ", " + q(name) +
            ", '/in/" + name + "', '/in/" + name + "', 'linux:" + name + "', " + q(std::string(64, 'a')) +
            ", 10, 'accessible', " + q(status) + ", " + (ready ? q("attachments/" + name + ".md") : "NULL") + ", " +
            (ready ? q(std::string(64, 'b')) : "NULL") + ", " +
            q(fmt::format("2026-01-01T00:{:02}:{:02}+00:00", second / 60, second % 60)) + ", " + q(kT) + ", " +
            (removed ? q(kT) : "NULL") + ")");
        return id;
    }
};

TEST_F(WorkspaceLoads, AStandaloneWorkspaceShowsItsThirtyTwoNewestAttachmentsAndItsKind) {
    const std::string ws = ai_workspace(ai_workspace::AiWorkspaceKind::writing, "civil_complaint");
    const char* states[] = {"ready", "needs_ocr", "unsupported", "failed"};
    // The states repeat every four: 39 % 4 = 3 is failed, 38 gives unsupported, 37 needs_ocr and
    // 36 ready. The four newest lines thus show each state once.
    for (int i = 0; i < 40; ++i) attachment(ws, "附件" + std::to_string(i), i, states[i % 4]);
    // Later than the other forty, so it would head the list if removed attachments were not
    // filtered out.
    attachment(ws, "已移除", 99, "ready", true);

    auto loaded = load_standalone_workspace_context(database(), space, ws);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->attachments.size(), 32u);
    EXPECT_EQ(loaded->attachments.front().display_name, "附件39");
    // Forty were added at seconds 0 to 39; the 32 newest run from 39 down to 8.
    EXPECT_EQ(loaded->attachments.back().display_name, "附件8");
    ASSERT_NE(loaded->document_kind, nullptr);
    EXPECT_EQ(loaded->document_kind->id, "civil_complaint");
    EXPECT_FALSE(loaded->research);

    const std::string block =
        render_standalone_drafting_block(loaded->attachments, loaded->document_kind, loaded->research, true);
    const std::string list_head = "附件清单（文件名/类型/提取状态，按加入时间从新到旧）：\n";
    // The type comes from the file name's extension, while the name shown is the display name
    // without it. The stored status stays in brackets after its Chinese label.
    EXPECT_TRUE(
        block.starts_with("\n\n════════════════ 当前工作区定位 "
                          "════════════════\n当前为独立材料起草工作区，不绑定案件。可读取用户主动添加的附件；"
                          "不得猜测案件身份或路径。\n" +
                          list_head +
                          "- 文件名：附件39；类型：.pdf；提取状态：提取失败（failed）\n"
                          "- 文件名：附件38；类型：.pdf；提取状态：格式不支持（unsupported）\n"
                          "- 文件名：附件37；类型：.pdf；提取状态：待识别（needs_ocr）\n"
                          "- 文件名：附件36；类型：.pdf；提取状态：已准备（ready）\n"))
        << block;
    EXPECT_EQ(block.find("已移除"), std::string::npos);
    // Taken from the prompt vault and not spelled out here, so that the test checks the prompt's
    // place and not its wording.
    const std::string opening(promptvault::prompt_by_id("chat/standalone_opening"));
    const std::size_t after_list = block.find(opening);
    ASSERT_NE(after_list, std::string::npos);
    EXPECT_EQ(block.substr(after_list + opening.size(), kWordHint.size()), kWordHint);
    EXPECT_NE(block.find("\n════════════════ 本工作区文种 ════════════════\n文种：民事起诉状\n"), std::string::npos);

    // Only a free question carries the document kind.
    EXPECT_EQ(
        render_standalone_drafting_block(loaded->attachments, loaded->document_kind, false, false).find("本工作区文种"),
        std::string::npos);
}

TEST_F(WorkspaceLoads, AResearchWorkspaceGetsNoWordHint) {
    const std::string ws = ai_workspace(ai_workspace::AiWorkspaceKind::research, std::nullopt);
    auto loaded = load_standalone_workspace_context(database(), space, ws);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->research);
    EXPECT_EQ(loaded->document_kind, nullptr);
    const std::string block = render_standalone_drafting_block(loaded->attachments, nullptr, loaded->research, true);
    // A list that was loaded but is empty is still shown, with a line saying there is none; a list
    // that was not loaded leaves out the whole section.
    EXPECT_NE(block.find("附件清单（文件名/类型/提取状态，按加入时间从新到旧）：\n- 当前工作区没有附件（状态：无）\n"),
              std::string::npos);
    EXPECT_EQ(block.find("drafting_export_word"), std::string::npos);
    // The same empty list with the research flag off brings the hint back, so the flag alone
    // decides.
    EXPECT_NE(render_standalone_drafting_block(loaded->attachments, nullptr, false, true).find(kWordHint),
              std::string::npos);
}

TEST(StandaloneDraftingBlock, WithoutALoadedListNoListIsShownAndUnknownStatesStayAsStored) {
    const std::string without = render_standalone_drafting_block(std::nullopt, nullptr, false, true);
    EXPECT_EQ(without.find("附件清单（"), std::string::npos);
    // A file name without an extension gives the unknown type, and a status without a label is
    // shown as stored, with no brackets.
    const std::vector<WorkspaceAttachmentLine> lines = {{"合同", "合同", "processing", "t"}};
    EXPECT_NE(render_standalone_drafting_block(lines, nullptr, false, true)
                  .find("- 文件名：合同；类型：未知类型；提取状态：processing\n"),
              std::string::npos);
}

TEST_F(WorkspaceLoads, AKindTheCatalogDoesNotKnowIsLoggedAndLeftOut) {
    const std::string ws = ai_workspace(ai_workspace::AiWorkspaceKind::writing, std::nullopt);
    // The workspace is created without a kind, and the row with the unknown one is written
    // directly.
    exec("INSERT INTO workbench_workspace_doc_types (data_space_id, workspace_id, doc_type, created_at) VALUES (" +
         q(space) + ", " + q(ws) + ", 'no_such_kind', " + q(kT) + ")");
    // Set before the load, so that the line the load writes is counted.
    const base::testing::LogMark mark;
    auto kind = load_workspace_document_kind(database(), space, ws);
    ASSERT_TRUE(kind) << kind.error();
    // An unknown kind is a success holding a null pointer, not an error; a caller must check both.
    EXPECT_EQ(*kind, nullptr);
    EXPECT_EQ(
        mark.lines_with("[workbench-drafting] 工作区文种「no_such_kind」不在文书类型目录中，本轮不注入文种").size(),
        1u);
}

TEST_F(WorkspaceLoads, TheJudgeReferencePointerIsTheCasesNewestReferenceDocument) {
    using QA = workbench_messages::WorkbenchQuickAction;
    const std::string ws = workspace();
    document(ws, "承办法官裁判参考（张法官）", "", "2026-01-02T00:00:00+00:00");
    const std::string newest = document(ws, "承办法官裁判参考（李法官）", "", "2026-01-03T00:00:00+00:00");
    // This and the next two documents are newer than the expected one. Each breaks one condition
    // (the title's beginning, not archived, belonging to the case) and would win by date if that
    // condition were not checked.
    document(ws, "关于承办法官裁判参考的说明", "", "2026-01-04T00:00:00+00:00");
    document(ws, "承办法官裁判参考（已归档）", "", "2026-01-05T00:00:00+00:00", true);
    document(workspace(true), "承办法官裁判参考（独立工作区）", "", "2026-01-06T00:00:00+00:00");

    for (QA action : {QA::write_complaint, QA::write_defense}) {
        auto pointer = load_judge_reference_pointer(database(), space, case_id, action);
        ASSERT_TRUE(pointer);
        EXPECT_EQ(pointer->document_id, newest);
        EXPECT_EQ(pointer->title, "承办法官裁判参考（李法官）");
    }
    EXPECT_FALSE(load_judge_reference_pointer(database(), space, case_id, QA::compile_legal_basis));
    EXPECT_FALSE(load_judge_reference_pointer(database(), space, case_id, std::nullopt));
    EXPECT_FALSE(load_judge_reference_pointer(database(), space, std::nullopt, QA::write_complaint));
}

TEST_F(WorkspaceLoads, TheCitationScopeIsTheReadableMaterialsOrTheDerivedAttachmentTexts) {
    const std::string loan = material("证据/借条.pdf");
    const std::string contract = material("证据/合同.pdf");
    const std::string gone = material("证据/已失效.pdf");
    // Removes only the recognised text on disk; the database rows stay. The material must
    // therefore drop out because its file cannot be read.
    std::filesystem::remove(paths.source_views_dir /
                            text("SELECT markdown_ref FROM source_views WHERE id = " + q(source_view_of(gone))));

    auto in_case = load_citation_verification_scope(database(), paths, space, workspace());
    ASSERT_TRUE(in_case) << in_case.error();
    ASSERT_EQ(in_case->size(), 2u);
    std::vector<std::string> links;
    for (const auto& e : *in_case) {
        // The owner of a material is its case, not the workspace asked for, which is why the
        // series below can give equal entries.
        EXPECT_EQ(e.owner_id, case_id);
        EXPECT_TRUE(std::filesystem::is_regular_file(e.text_ref)) << e.text_ref;
        EXPECT_EQ(e.cited_id, e.item_id);  // a read cites a material by its document link
        links.push_back(e.item_id);
    }
    EXPECT_TRUE(std::is_sorted(in_case->begin(), in_case->end()));
    // Compared as a set: the entries share one owner and are sorted by document link next, an
    // order not known beforehand.
    EXPECT_EQ(std::set<std::string>(links.begin(), links.end()), (std::set<std::string>{loan, contract}));

    // A series: only its live members count.
    const std::string series = core::new_uuid_v4();
    const std::string archived = another_case("litigation", true);
    exec("INSERT INTO case_series (id, data_space_id, scope_revision) VALUES (" + q(series) + ", " + q(space) +
         ", 1);"
         "INSERT INTO case_series_members (id, data_space_id, case_series_id, case_file_id, confirmed_at) VALUES " +
         "('m1', " + q(space) + ", " + q(series) + ", " + q(case_id) + ", " + q(kT) + "), ('m2', " + q(space) + ", " +
         q(series) + ", " + q(archived) + ", " + q(kT) +
         ");"
         "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_series_id, title, created_at, "
         "updated_at) VALUES ('ws-series', " +
         q(space) + ", 'case_series', " + q(series) + ", '案件组', " + q(kT) + ", " + q(kT) + ")");
    auto in_series = load_citation_verification_scope(database(), paths, space, "ws-series");
    ASSERT_TRUE(in_series) << in_series.error();
    EXPECT_EQ(*in_series, *in_case);
    // With its only live member removed, the series gives an empty scope and not an error.
    exec("UPDATE case_series_members SET removed_at = " + q(kT) + " WHERE id = 'm1'");
    EXPECT_EQ(load_citation_verification_scope(database(), paths, space, "ws-series")->size(), 0u);

    const std::string standalone = ai_workspace(ai_workspace::AiWorkspaceKind::writing, std::nullopt);
    const std::string second = attachment(standalone, "乙", 2);
    const std::string first = attachment(standalone, "甲", 1);
    attachment(standalone, "扫描件", 3, "needs_ocr");
    attachment(standalone, "已移除", 4, "ready", true);
    auto attached = load_citation_verification_scope(database(), paths, space, standalone);
    ASSERT_TRUE(attached) << attached.error();
    // For an attachment the item is the file name and the citation uses the attachment's own id.
    // The text reference stays relative as stored, where a material's is a path that opens. With
    // one owner the file names decide the order: 乙 (E4 B9 99) comes before 甲 (E7 94 B2).
    const std::vector<CitationScopeEntry> expected = {
        {standalone, "乙.pdf", "乙", "attachments/乙.md", second},
        {standalone, "甲.pdf", "甲", "attachments/甲.md", first},
    };
    EXPECT_EQ(*attached, expected);
}

TEST(OutputTokenBudget, FollowsTheWindowAndTheModelsOwnMaximum) {
    struct Case {
        std::uint64_t window;
        std::optional<std::uint64_t> max_output;
        OutputTokenBudget budget;
    };
    // A quarter of 400000 is 100000, cut to 65536. For 16000 the 8192 would be more than half, so
    // 8000 is left. At 32772 the quarter is already 8193. A model's maximum of 80000 is cut to
    // half of 100000. An empty window still gives one output token and no input. In the last row
    // half the window is 10000000000, more than 32 bits hold, so the output stops at 4294967295
    // and the input is counted from that cut value.
    const Case cases[] = {
        {32768, std::nullopt, {8192, 24576}},
        {400000, std::nullopt, {65536, 334464}},
        {100000, std::nullopt, {25000, 75000}},
        {16000, std::nullopt, {8000, 8000}},
        {32772, std::nullopt, {8193, 24579}},
        {100000, 4096, {4096, 95904}},
        {100000, 0, {25000, 75000}},
        {100000, 80000, {50000, 50000}},
        {0, std::nullopt, {1, 0}},
        {20'000'000'000ULL, 10'000'000'000ULL, {4294967295u, 20'000'000'000ULL - 4294967295ULL}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output_token_budget(c.window, c.max_output), c.budget)
            << c.window << " / " << c.max_output.value_or(0);
}

}  // namespace
}  // namespace qm::run_contract
