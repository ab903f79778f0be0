/*
 * Checks how a case is read from the database into a CaseContext and how that context is then
 * written as prompt text. Tests that need rows seed them through CaseContextFixture, call
 * load_run_case_context and look at the fields or at the text of render_case_context_block, so
 * loader and writer are tried together. Rows must be in place before the load, because the context
 * is a snapshot of that moment. The overview wording, the labels and the tag parser are tried on
 * hand-built values without a database. Much of the text is compared word for word, so new wording
 * in the block has to be repeated here.
 */
#include "assembly/run_contract/case_block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/log_test_support.h"
#include "assembly/run_contract/case_block_test_support.h"
#include "assembly/run_contract/history.h"
#include "assembly/run_contract/support_ops_context.h"

namespace qm::run_contract {
namespace {

// Each field comes from the column of its name, wherever the query puts it;
// NULL is empty text, and a number, a blob or broken text names its column.
TEST(ConfirmedFactRow, ReadByColumnName) {
    // An empty in-memory database is enough, since the query selects literals and touches no
    // table.
    auto conn = db::Connection::open(":memory:", db::OpenMode{});
    ASSERT_TRUE(conn.has_value());
    auto read = [&](const std::string& value) {
        // The value is spliced in with its own alias and comma, so an empty string leaves the
        // value_json column out altogether. The column order differs from that of the struct's
        // fields, and id has no field at all, so a reader that went by position would mix the
        // fields up.
        auto st = conn->query("SELECT 'confirmed' AS assertion_status, 1 AS id, " + value +
                              " NULL AS predicate, '借款人' AS subject");
        EXPECT_TRUE(st.has_value());
        // The row reader takes the statement as it stands on a row, so the statement has to be
        // stepped first.
        EXPECT_TRUE(*st->step());
        return read_confirmed_fact_row(*st);
    };
    auto ok = read(R"('{"amount":5}' AS value_json,)");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->subject, "借款人");
    EXPECT_EQ(ok->predicate, "");
    EXPECT_EQ(ok->value, R"({"amount":5})");
    EXPECT_EQ(ok->assertion_status, "confirmed");
    // Four ways for the value to be unreadable: the column is absent, it holds an integer, it
    // holds a blob, or it holds text whose single byte ff is not valid UTF-8.
    for (const char* bad : {"", "5 AS value_json,", "x'00' AS value_json,", "CAST(x'ff' AS TEXT) AS value_json,"}) {
        auto r = read(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_NE(r.error().text().find("value_json"), std::string::npos) << bad << ": " << r.error().text();
    }
}

// Starts with two line breaks, which leave two empty lines after a work-paper line. Without such a
// line the block starts directly with these breaks.
constexpr std::string_view kBanner = "\n\n════════════════ 当前案件上下文（Host 只读真相）════════════════\n";

class CaseBlock : public testing::CaseContextFixture {
protected:
    CaseContext load(const std::string& workspace_id) {
        auto ctx = load_run_case_context(database(), space, case_id, workspace_id);
        EXPECT_TRUE(ctx) << ctx.error();
        // After a refused load the EXPECT above has already failed the test; the empty context
        // only lets it run on without reading a value that is not there.
        return ctx.value_or(CaseContext{});
    }
    // The loop starts at 2 because page 1 comes with the material: with up_to = 3 it adds pages 2
    // and 3, and the block then shows 3 pages.
    void add_pages(const std::string& link_id, int up_to) {
        const std::string view = source_view_of(link_id);
        for (int page = 2; page <= up_to; ++page)
            exec(
                "INSERT INTO source_view_pages (source_view_id, data_space_id, page_number, content_sha256, "
                "created_at) "
                "VALUES (" +
                q(view) + ", " + q(space) + ", " + std::to_string(page) + ", " + q(std::string(64, 'd')) + ", " +
                q(kT) + ")");
    }
};

// The whole block of a seeded case: every figure comes from the database.
TEST_F(CaseBlock, WritesTheCaseAsTheDatabaseHoldsIt) {
    const std::string loan = material("证据/借条.PDF");
    add_pages(loan, 3);
    // The blanks around the case number are expected back unchanged in the procedure line. Blanks
    // matter only when nothing else is there: a wholly blank number reads as 未登记.
    focus(procedure(" （2025）京0105民初1号 "));
    // The older fact is written first, so 借款 standing above 利息 in the block must come from
    // created_at and not from the order of insertion. Values are shown as the stored JSON text:
    // the string keeps its quotation marks, the number has none.
    fact("利息", "\"年息6%\"", "2026-01-02T00:00:00+00:00");
    fact("借款", "100000", "2026-01-03T00:00:00+00:00");
    const std::string ws = workspace();
    // The later updated_at makes this one the hint. The carriage return and the line feed each
    // become a blank, hence the two blanks inside the expected title.
    document(ws, "案件结构底稿\r\n第二版", "底稿", "2026-02-01T00:00:00+00:00");
    document(ws, "旧的工作底稿", "底稿", "2026-01-05T00:00:00+00:00");
    overview_head(ws, document(ws, "案件总览", "# 总览\n第四节 材料指引"), 2);
    const std::string job = analysis_job("succeeded");
    coverage(job, "completed", std::nullopt, loan);
    // A second unit on the same source view, told apart by its kind. The one registered material
    // thus adds to both the prepared and the failed figure, while its own line in the list still
    // reads 已准备（verified）. The failure is tied to a material because one without a material path
    // cannot be summed up.
    coverage(job, "failed", "ocr_failed", loan, "text");
    coverage(job, "partial", "ocr_partial");
    // The seven items of this job show as 1 prepared, 1 partial, 1 failed and 3 excluded, six in
    // all. The excluded figure therefore takes in more than the state of that name, and one item
    // enters no figure.
    coverage(job, "excluded", "excluded:user:duplicate");
    coverage(job, "skipped", "too_small");
    coverage(job, "not_applicable", std::nullopt);
    coverage(job, "pending", std::nullopt);

    const CaseContext ctx = load(ws);
    // With no editing document and no earlier injection the overview body is written in full.
    // Comparing the whole block also fixes the order of its sections and the line breaks between
    // them.
    EXPECT_EQ(
        render_case_context_block(ctx, std::nullopt, false),
        std::string(
            "成果底稿提示：案件结构底稿  "
            "第二版（更新时间：2026-02-01T00:00:00+00:00；只读参考，仅「深度分析」建底稿任务可在原稿上增量更新）\n") +
            std::string(kBanner) +
            "案名：测试案件\n分类：civil_commercial\n当前程序：一审（civil / in_progress）\n分析状态：succeeded\n"
            "材料四档：已准备 1 份 / 部分准备 1 份 / 处理失败 1 份 / 已排除 3 份（共登记 1 份）。\n"
            "其中 1 份**处理失败**：受这些材料影响的结论要降到 D 档并说明是基于哪些材料得出的。\n"
            "另有 3 份未纳入分析（用户排除或系统规则排除，属正常降噪）：**不要因此发警告或降低结论档位**，"
            "但须让用户看见排除了几份（首轮开场一句话带过即可），以便他指出是否有关键材料被误排。\n\n"
            "材料清单摘要（文件名/类型/页数/文本准备状态）：\n"
            "- 文件名：证据/借条.PDF；类型：.pdf；页数：3；文本准备：已准备（verified）\n"
            "当前 active/confirmed fact_assertions 短摘要：\n"
            "- [confirmed] 借款 / 金额 = 100000\n"
            "- [confirmed] 利息 / 金额 = \"年息6%\"\n"
            "当前程序事实短摘要：程序类型=一审；领域=civil；生命周期=in_progress；序号=1；案号= （2025）京0105民初1号 "
            "。\n"
            "\n════════════════ 案件总览报告（上一轮案件分析成果，Host 注入）════════════════\n"
            "第 2 版；新鲜度：与当前材料一致。\n"
            "用法：先读报告（尤其第四节「材料指引」里的材料目录）定位相关材料，再用 read_case_doc "
            "选择性深读，不必从原始材料"
            "重头翻。报告是二手线索，不是证据——凡据以下结论的材料仍必须真读。材料存在性以上方 Host "
            "材料清单为准：清单里有而材料目录未收录的，是分析之后新增的材料。\n"
            "报告正文：\n# 总览\n第四节 材料指引\n");
}

// Forty materials and forty facts: the block names the first 32 of each.
TEST_F(CaseBlock, ListsAtMostThirtyTwoMaterialsAndFacts) {
    for (int i = 0; i < 40; ++i) material("材料/第" + std::to_string(i) + "份.txt");
    // The index serves as the second of the timestamp, so a higher number means a newer fact and
    // no two numbered facts tie.
    for (int i = 0; i < 40; ++i)
        fact("事实" + std::to_string(i), std::to_string(i), fmt::format("2026-01-01T00:00:{:02}+00:00", i));
    // This fact and the next are dated after all the others, so they would head the list if they
    // were let in. One is not confirmed; the other is confirmed but its latest status is
    // retracted.
    fact("未确认", "1", "2026-03-01T00:00:00+00:00", "candidate");
    fact("已撤回", "1", "2026-03-01T00:00:00+00:00", "confirmed", "retracted");
    fact("仍有效", "1", "2026-02-01T00:00:00+00:00", "confirmed", "active");

    const CaseContext ctx = load(workspace());
    EXPECT_EQ(ctx.materials.size(), 32u);
    // The count is taken after the cut: 32 listed, not the 40 in the database.
    EXPECT_EQ(ctx.material_count, 32);
    EXPECT_EQ(ctx.listed_ready_count, 32);
    EXPECT_FALSE(ctx.coverage_known);
    ASSERT_EQ(ctx.facts.size(), 32u);
    EXPECT_EQ(ctx.facts.front().subject, "仍有效");
    EXPECT_EQ(ctx.facts[1].subject, "事实39");
    // One of the 32 places goes to 仍有效, dated in February. The other 31 go to the numbered facts
    // from 39 downwards, and 39 - 30 = 9 is the last.
    EXPECT_EQ(ctx.facts.back().subject, "事实9");
    const std::string block = render_case_context_block(ctx, std::nullopt, false);
    // No analysis job was written, so the block gives the figures of the listed materials instead
    // of the four coverage groups.
    EXPECT_NE(block.find("材料：共 32 份，其中已准备 32 份。尚未跑过案件分析"), std::string::npos);
    EXPECT_EQ(block.find("未确认"), std::string::npos);
    EXPECT_EQ(block.find("已撤回"), std::string::npos);
}

TEST_F(CaseBlock, TheCurrentProcedureReadsAsTheNewestFocusNamesIt) {
    struct Case {
        const char* name;
        std::optional<std::string> procedure;  // "dangling": a procedure that is not there
        std::string label, fact_state;
    };
    const std::string with_number = procedure("（2025）京0105民初1号");
    const std::string blank_number = procedure("   ");
    const std::string no_number = procedure(std::nullopt);
    const Case cases[] = {
        {"a focus without a procedure", std::nullopt, "尚未设置当前程序", "当前程序事实状态：尚未设置当前程序。"},
        {"a procedure that is gone", "dangling", "当前程序引用已失效",
         "当前程序事实状态：引用已失效，未注入程序字段。"},
        {"a case number", with_number, "一审（civil / in_progress）",
         "程序类型=一审；领域=civil；生命周期=in_progress；序号=1；案号=（2025）京0105民初1号。"},
        {"a blank case number", blank_number, "一审（civil / in_progress）",
         "程序类型=一审；领域=civil；生命周期=in_progress；序号=1；案号=未登记。"},
        {"no case number", no_number, "一审（civil / in_progress）",
         "程序类型=一审；领域=civil；生命周期=in_progress；序号=1；案号=未登记。"},
    };
    const std::string ws = workspace();
    // Three procedures already exist here, each with legacy_is_current = 1, yet none is current:
    // only a focus event makes one so. Having no focus event reads the same as a focus that names
    // no procedure.
    const CaseContext before = load(ws);
    EXPECT_EQ(before.procedure_label, "尚未设置当前程序");
    EXPECT_EQ(before.procedure_fact_state, "当前程序事实状态：尚未设置当前程序。");
    int revision = 0;
    for (const auto& c : cases) {
        const bool dangling = c.procedure == std::optional<std::string>("dangling");
        // The focus events pile up, all with the same created_at, so the rising revision is what
        // marks the newest. The word "dangling" is swapped for a fresh id that matches no row in
        // procedures.
        focus(dangling ? std::optional<std::string>(core::new_uuid_v4()) : c.procedure, ++revision);
        const CaseContext ctx = load(ws);
        EXPECT_EQ(ctx.procedure_label, c.label) << c.name;
        EXPECT_EQ(ctx.procedure_fact_state, c.fact_state) << c.name;
    }
}

// The analysis figures cannot be read: the block says they are unknown and
// the turn goes on; the failure reaches only the log.
TEST_F(CaseBlock, AnUnreadableCoverageIsLoggedAndTheCountsFallBack) {
    material("起诉状.txt");
    const std::string job = analysis_job("partial");
    coverage(job, "failed", "ocr_failed");  // a failure without a material path cannot be summed up
    // Taken after the seeding and right before the load, which is the call expected to write the
    // log line.
    const base::testing::LogMark mark;
    const CaseContext ctx = load(workspace());
    EXPECT_FALSE(ctx.coverage_known);
    EXPECT_EQ(ctx.analysis_state, "partial");
    // The fallback figure comes from the material list, where the one material is prepared. The
    // failed item adds nothing, although the job's state is still read.
    EXPECT_EQ(ctx.ready_count, 1);
    EXPECT_EQ(ctx.failed_count, 0);
    EXPECT_EQ(mark.lines_with("[workbench_message] operation=load_coverage_for_assistant_context failed").size(), 1u);
    EXPECT_NE(render_case_context_block(ctx, std::nullopt, false).find("材料：共 1 份，其中已准备 1 份。"),
              std::string::npos);
}

TEST_F(CaseBlock, TheNewestJobDecidesAndNoneReadsNotStarted) {
    const std::string ws = workspace();
    EXPECT_EQ(load(ws).analysis_state, "未开始");
    // The two jobs share created_at and differ in updated_at.
    analysis_job("failed", "2026-01-02T00:00:00+00:00");
    analysis_job("queued", "2026-01-03T00:00:00+00:00");
    const CaseContext ctx = load(ws);
    EXPECT_EQ(ctx.analysis_state, "queued");
    // A job without a single coverage item still has a readable summary, so the coverage counts as
    // known.
    EXPECT_TRUE(ctx.coverage_known);
}

TEST_F(CaseBlock, ACaseOutsideTheScopeRefusesTheLoad) {
    const std::string ws = workspace();
    struct Case {
        const char* name;
        std::string space, case_id;
    };
    // Each row breaks one condition: the case is archived, the data space is not the one of the
    // case, or the id names nothing. All three get the same text, so a caller cannot tell them
    // apart.
    const Case cases[] = {
        {"an archived case", space, another_case("litigation", true)},
        {"a case of no data space", core::new_uuid_v4(), case_id},
        {"no such case", space, core::new_uuid_v4()},
    };
    for (const auto& c : cases) {
        auto ctx = load_run_case_context(database(), c.space, c.case_id, ws);
        ASSERT_FALSE(ctx) << c.name;
        EXPECT_EQ(ctx.error(), "当前案件 scope 已失效") << c.name;
    }
}

TEST_F(CaseBlock, ACaseWithoutClassificationReadsUnclassifiedWithoutAWorkpaperLine) {
    const std::string consultation = another_case("consultation");
    // This case has no primary classification, no materials and no procedure, and its workspace
    // belongs to no case. The load still succeeds; absent data gives fixed words and not an error.
    auto ctx = load_run_case_context(database(), space, consultation, workspace(true));
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->classification, "未分类");
    const std::string block = render_case_context_block(*ctx, std::nullopt, false);
    EXPECT_TRUE(block.starts_with(kBanner));
    EXPECT_NE(block.find("- 当前没有可用材料清单（状态：无）\n"), std::string::npos);
}

// The overview is injected in full on the first turn of a session; a later
// turn of the same session only points at it.
TEST_F(CaseBlock, TheOverviewIsInjectedOncePerSession) {
    const std::string ws = workspace();
    overview_head(ws, document(ws, "案件总览", "# 总览全文"), 3);
    const std::string session = core::new_uuid_v4();
    // Goes the way of a turn: the stored history of the session is prepared, and whether it is
    // non-empty decides if the overview counts as already injected.
    auto turn_block = [&](const std::string& text) {
        auto history = load_turn_session_history(database(), session);
        EXPECT_TRUE(history) << history.error();
        const auto prepared = prepare_session_history(history.value_or(std::vector<SessionHistoryEntry>{}), text,
                                                      HistoryPageFamily::ordinary);
        return render_case_context_block(load(ws), std::nullopt, prepared.non_empty);
    };
    const std::string first = turn_block("这个案子怎么看");
    EXPECT_NE(first.find("报告正文：\n# 总览全文\n"), std::string::npos);
    EXPECT_EQ(first.find("全文已在本会话首轮注入"), std::string::npos);

    // These two rows are all that changes between the turns. Both calls use the same session id,
    // so the second finds a history.
    message(session, 1, 1, "user", "这个案子怎么看");
    message(session, 1, 2, "assistant", "先看借条");
    const std::string second = turn_block("那利息呢");
    EXPECT_EQ(second.find("# 总览全文"), std::string::npos);
    EXPECT_NE(second.find("案件总览报告：已存在（第 3 版，与当前材料一致），全文已在本会话首轮注入。"),
              std::string::npos);
}

// A context with nothing but an overview at version 4. The classification is criminal, which keeps
// the work-paper line out of the block.
CaseContext overview_context(std::string body, std::string freshness = "current",
                             std::optional<std::string> reason = std::nullopt) {
    CaseContext ctx;
    ctx.classification = "criminal";
    ctx.overview_head = CaseOverviewHead{"overview-doc", 4, std::move(freshness), std::move(reason), std::move(body)};
    return ctx;
}

// Cuts at the first mention of the overview, so the rule of bars before the heading is lost and
// the expected banner below starts with the words. If the section were absent, substr would throw
// and fail the test.
std::string overview_section(const std::string& block) { return block.substr(block.find("案件总览报告")); }

TEST(CaseContextBlock, TheOverviewSectionByTurn) {
    // One string at the limit of 20000 characters and one just past it. The first doubles as the
    // expected cut body of the second.
    std::string exact(20000, 'a'), longer(20001, 'a');
    const std::string usage =
        "用法：先读报告（尤其第四节「材料指引」里的材料目录）定位相关材料，再用 read_case_doc "
        "选择性深读，不必从原始材料"
        "重头翻。报告是二手线索，不是证据——凡据以下结论的材料仍必须真读。材料存在性以上方 Host "
        "材料清单为准：清单里有而材料目录未收录的，是分析之后新增的材料。\n";
    const std::string banner = "案件总览报告（上一轮案件分析成果，Host 注入）════════════════\n";
    struct Case {
        const char* name;
        CaseContext ctx;
        std::optional<std::string> editing;
        bool injected;
        std::string section;
    };
    // The first row also has the injected flag set, which shows that the editing document is
    // looked at before it. In the second the blanks around the stale reason are trimmed. The third
    // edits some other document, so the body is still written, and at exactly the limit it gets no
    // cut notice. The fourth has no reason and takes the standard one.
    const Case cases[] = {
        {"the editing document is the overview", overview_context("正文"), "overview-doc", true,
         "案件总览报告：第 4 "
         "版（与当前材料一致）。正文即下方「当前编辑文稿」，不重复注入；其第四节「材料指引」里的材料目录是选材地图。"
         "\n"},
        {"a later turn of the session", overview_context("正文", "stale", " 材料已变化 "), std::nullopt, true,
         "案件总览报告：已存在（第 4 "
         "版，已过时——材料已变化；仅供定位线索，结论以材料现状为准），全文已在本会话首轮注入。"
         "如需重看全文或版本已更新，用 list_artifacts 定位《案件总览》后 read_artifact "
         "读取；其第四节「材料指引」里的材料目录是选材地图。\n"},
        {"a body of exactly 20000 characters", overview_context(exact), "another-doc", false,
         banner + "第 4 版；新鲜度：与当前材料一致。\n" + usage + "报告正文：\n" + exact + "\n"},
        {"a body of 20001 characters", overview_context(longer, "stale"), std::nullopt, false,
         banner + "第 4 版；新鲜度：已过时——材料在分析之后发生了变化；仅供定位线索，结论以材料现状为准。\n" + usage +
             "报告正文：\n" + exact +
             "\n[案件总览报告已截断：仅注入前 20000 个字符；完整报告用 list_artifacts 定位《案件总览》后 read_artifact "
             "读取。]\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overview_section(render_case_context_block(c.ctx, c.editing, c.injected)), c.section) << c.name;

    CaseContext none;
    none.classification = "criminal";
    EXPECT_EQ(overview_section(render_case_context_block(none, std::nullopt, false)),
              "案件总览报告：尚未生成（案件分析完成后 Host 会自动注入）。\n");
}

TEST(CaseContextBlock, LabelsOfTypesFreshnessAndTags) {
    // What follows the last dot decides: "tar-gz" has a hyphen, "末尾点." has nothing, and in
    // "v1.2目录/说明" the last dot belongs to the folder, leaving text that is not plain ASCII.
    const std::pair<std::string, std::string> types[] = {
        {"证据/借条.PDF", ".pdf"},   {"起诉状.docx", ".docx"}, {"照片/IMG_01", "未知类型"},
        {"数据.tar-gz", "未知类型"}, {"末尾点.", "未知类型"},  {"v1.2目录/说明", "未知类型"},
    };
    for (const auto& [name, label] : types) EXPECT_EQ(material_type_label(name), label) << name;

    // A blank stale reason counts as none and gives the standard sentence. An empty state gives an
    // empty label, and an unknown state passes through as it is.
    const std::pair<CaseOverviewHead, std::string> heads[] = {
        {{"d", 1, "current", std::nullopt, ""}, "与当前材料一致"},
        {{"d", 1, "stale", "  ", ""}, "已过时——材料在分析之后发生了变化；仅供定位线索，结论以材料现状为准"},
        {{"d", 1, "", std::nullopt, ""}, ""},
        {{"d", 1, "rebuilding", std::nullopt, ""}, "rebuilding"},
    };
    for (const auto& [head, label] : heads) EXPECT_EQ(overview_freshness_label(head), label) << head.freshness_state;

    EXPECT_EQ(parse_domain_tags(R"([" construction ", "", "labor"])"),
              (std::vector<std::string>{"construction", "labor"}));
    // Three inputs that give no tags without an error: valid JSON that is no array, text that is
    // no JSON, and an array whose entry is not a string.
    EXPECT_TRUE(parse_domain_tags("{}").empty());
    EXPECT_TRUE(parse_domain_tags("not json").empty());
    EXPECT_TRUE(parse_domain_tags("[1]").empty());
}

}  // namespace
}  // namespace qm::run_contract
