// A section's fact table drawn from many indexed materials.
#include "desks/diligence_agent/section_extract.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "foundation/core/time.h"
#include "desks/diligence_agent/project_test_fixture.h"
#include "fs_test_support.h"

namespace qm::diligence_agent {
namespace {

namespace fs = std::filesystem;
using core::Json;

// One table covers refusals and accepted input: a case with an error text must be refused with
// exactly that text, and a case without one must parse and yield the given max_docs. The texts are
// compared whole, so rewording one in the parser means changing it here as well.
TEST(SectionExtractArgsTest, FiltersAndLimits) {
    const std::string none = "请至少指定 material_type、subject 或 doc_ids 之一，避免对全库逐份抽取";
    struct Case {
        Json args;
        std::string error;  // empty: accepted
        // Compared only for accepted cases, because the loop moves on after a refusal. The 40 is
        // also what an explicit null must give.
        std::int64_t max_docs = 40;
    };
    const Case cases[] = {
        {Json{{"node_key", "tax.s01"}}, none},
        {Json{{"node_key", "tax.s01"}, {"doc_ids", Json::array()}}, none},
        {Json{{"node_key", "tax.s01"}, {"material_type", "  "}, {"subject", nullptr}}, none},
        {Json::object(), "node_key 必填"},
        {Json{{"node_key", 5}}, "node_key 必须是字符串"},
        {Json{{"node_key", " \u3000"}}, "node_key 不能为空"},
        {Json{{"node_key", std::string(129, 'k')}, {"subject", "甲"}}, "node_key 最长 128 字"},
        {Json{{"node_key", "k"}, {"material_type", std::string(65, 't')}}, "material_type 最长 64 字"},
        {Json{{"node_key", "k"}, {"subject", 1}}, "subject 必须是字符串"},
        {Json{{"node_key", "k"}, {"doc_ids", "a"}}, "doc_ids 必须是字符串数组"},
        {Json{{"node_key", "k"}, {"doc_ids", Json::array({"a", " "})}}, "doc_ids 每项必须是非空字符串"},
        {Json{{"node_key", "k"}, {"doc_ids", Json::array({"a", 3})}}, "doc_ids 每项必须是非空字符串"},
        {Json{{"node_key", "k"}, {"doc_ids", Json(std::vector<std::string>(121, "a"))}}, "doc_ids 最多 120 个"},
        {Json{{"node_key", "k"}, {"subject", "甲"}, {"max_docs", -1}}, "max_docs 必须是正整数"},
        {Json{{"node_key", "k"}, {"subject", "甲"}, {"max_docs", 2.5}}, "max_docs 必须是正整数"},
        {Json{{"node_key", "k"}, {"subject", "甲"}, {"max_docs", "3"}}, "max_docs 必须是正整数"},
        {Json{{"node_key", "k"}, {"subject", "甲"}, {"max_docs", 0}}, "", 1},
        {Json{{"node_key", "k"}, {"subject", "甲"}, {"max_docs", 500}}, "", 120},
        {Json{{"node_key", "k"}, {"subject", "甲"}, {"max_docs", nullptr}}, "", 40},
        {Json{{"node_key", "k"}, {"subject", "甲"}, {"max_docs", 7}}, "", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto parsed = parse_section_extract_args(c.args);
        if (!c.error.empty()) {
            // Stops the test before error() is read on a result that holds a value.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->max_docs, c.max_docs);
    }
    // Surrounding spaces go from node_key, from material_type and from each entry of doc_ids, so
    // later lookups compare the bare text.
    auto trimmed = parse_section_extract_args(
        Json{{"node_key", " tax.s01 "}, {"material_type", " corp_basic "}, {"doc_ids", Json::array({" a ", "b"})}});
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->node_key, "tax.s01");
    EXPECT_EQ(trimmed->material_type, "corp_basic");
    EXPECT_EQ(trimmed->doc_ids, (std::vector<std::string>{"a", "b"}));
    // The message names only the filters that were given: subject is absent and so left out, and
    // doc_ids appears as a count of 2, not as a list.
    EXPECT_EQ(no_candidates_message(*trimmed),
              "没有符合条件的已索引材料（status=ok）。筛选：material_type=corp_basic，doc_ids=2 个。请换筛选条件或先完成材料索引。");
}

// Columns come back in template order, which the later tests rely on when they read cells[0] as
// 变更日期 and cells[1] as 变更项目.
TEST(SectionExtractSectionTest, OnlyNodesWithTablesCanBeExtracted) {
    auto changes = resolve_extraction_section("incorporation.s02");
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->columns, (std::vector<std::string>{"变更日期", "变更项目", "变更前", "变更后"}));
    // The padded key resolves, and the section carries the trimmed key rather than the text passed
    // in.
    auto basics = resolve_extraction_section(" incorporation.s01.i01 ");
    ASSERT_TRUE(basics) << basics.error();
    EXPECT_EQ(basics->node_key, "incorporation.s01.i01");
    EXPECT_FALSE(basics->columns.empty());

    struct Case {
        std::string key, error;
    };
    // A known key without a table is refused with nearby keys that do have one, so the caller can
    // retry. The suggestions and their order are part of the expected text, so a template change
    // near these nodes can alter it.
    const Case refused[] = {
        {"preamble.method_limits",
         "章节「preamble.method_limits」没有表格字段，不能按节抽表。相近且带表格的 key：preamble.definitions。"},
        {"body", "章节「body」没有表格字段，不能按节抽表。相近且带表格的 key：preamble.definitions、key_issues、"
                 "incorporation.s01.i01、incorporation.s01.i02、incorporation.s01.i02.n01。"},
    };
    for (const auto& c : refused) {
        auto r = resolve_extraction_section(c.key);
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error(), c.error);
    }
    auto unknown = resolve_extraction_section("no.such.node");
    ASSERT_FALSE(unknown);
    // Only the opening is pinned, which leaves the rest of the message free to follow the
    // template.
    EXPECT_TRUE(unknown.error().starts_with("未知章节 key「no.such.node」")) << unknown.error();
}

// Checks how a model reply becomes one cell per column, in column order, whatever order or
// wrapping the reply uses. A column the reply leaves out still gets an empty cell.
TEST(SectionExtractReplyTest, CellsFromTheModelsReply) {
    // The first column has spaces inside its name while the replies say 名称, and one reply says "注册
    // 资本" for 注册资本. Both must match, so spaces are ignored on either side.
    const std::vector<std::string> columns = {"名    称", "统一社会信用代码", "注册资本"};
    struct Case {
        std::string reply;
        bool paged;
        std::string cells;  // value@page!known per column, or the error
    };
    const auto fenced = "```json\n{\"fields\": {\"名称\": {\"value\": \" 甲公司 \", \"page\": \"3\"}}}\n```";
    // The same reply with page "3" gives 3!k when the text is paged and a plain 3 when it is not.
    // Pages 0, -2, 2.5 and "第3页" are dropped while their values stay, and "+4" is read as 4.
    // Scalars such as 500 and true become text, and an array as a value gives an empty cell. An
    // array reply is accepted when it holds an object, but an array of strings is an error quoting
    // the raw reply.
    const Case cases[] = {
        {fenced, true, "甲公司@3!k|@|@"},
        {fenced, false, "甲公司@3|@|@"},
        {R"({"统一社会信用代码": "9131", "注册资本": 500})", false, "@|9131@|500@"},
        {"想一想</think>\n{\"fields\": {\"注册 资本\": {\"value\": \"100万\", \"page\": 2}}}", true, "@|@|100万@2!k"},
        {R"({"名称": {"value": "a", "page": 0}, "统一社会信用代码": {"value": "b", "page": -2}, "注册资本": {"value": "c", "page": 2.5}})",
         true, "a@|b@|c@"},
        {R"({"名称": {"value": "a", "page": "第3页"}, "统一社会信用代码": {"value": true, "page": "+4"}, "注册资本": [1]})",
         true, "a@|true@4!k|@"},
        {R"([{"名称": "乙公司"}])", false, "乙公司@|@|@"},
        {R"(["甲公司", "乙公司"])", false, "模型输出不是 JSON 对象; raw = [\"甲公司\", \"乙公司\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto cells = parse_extraction_reply(c.reply, columns, c.paged);
        // The cells are joined into one string so a single comparison covers value, page, known
        // flag and column count. An empty first cell still adds "@", so the separator test works
        // for it too.
        std::string got;
        if (!cells) {
            got = cells.error();
        } else {
            for (const auto& cell : *cells) {
                if (!got.empty()) got += "|";
                got += cell.value + "@" + (cell.page ? std::to_string(*cell.page) : "") + (cell.page_known ? "!k" : "");
            }
        }
        EXPECT_EQ(got, c.cells);
    }
    auto broken = parse_extraction_reply("没有可用内容", columns, false);
    ASSERT_FALSE(broken);
    // The raw reply must close the message; what stands before it is left open.
    EXPECT_TRUE(broken.error().ends_with("; raw = 没有可用内容")) << broken.error();

    // Spaces in the field name do not matter for this rule either. The first pair is written out
    // as std::pair because the bare braces after it cannot give the list its element type.
    for (auto [field, check] : {std::pair{"统一社会 信用代码", true}, {"注册资本", true}, {"成立日期", true},
                                {"经营期限", true}, {"名称", false}, {"法定代表人", false}})
        EXPECT_EQ(field_needs_original_check(field), check) << field;
}

// Takes a string as the unit because a Chinese character is several bytes in UTF-8, which the fill
// constructor of std::string cannot repeat.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(SectionExtractTextTest, TheTextIsCutAroundTheFields) {
    // Within the budget: unchanged.
    const std::string short_text = repeat("字", 8'000);
    // The budget counts characters, not bytes: 8,000 of these characters take 24,000 bytes and
    // still pass unchanged under 9,000.
    EXPECT_EQ(select_text_for_fields(short_text, {"名称"}, 9'000), short_text);

    // No markers, no field name: head, what follows it, and the tail.
    std::string text;
    // ASCII letters make byte offsets equal character offsets, so substr can state the expected
    // slices. The running alphabet makes a slice that is off by one letter compare unequal.
    for (std::size_t i = 0; i < 30'000; ++i) text += static_cast<char>('a' + i % 26);
    const std::string sep = "\n\n…(关键词附近)…\n\n", end = "\n\n…(结尾抽样)…\n\n";
    // Of the 9,000 characters the head takes 3,600, the middle 2,700 and the tail 2,700; the
    // separator lines come on top. With no field found, the middle simply continues at 3,600.
    EXPECT_EQ(select_text_for_fields(text, {"名称"}, 9'000),
              text.substr(0, 3'600) + sep + text.substr(3'600, 2'700) + end + text.substr(30'000 - 2'700));

    // A field name past the head starts the middle.
    const std::string named = repeat("甲", 10'000) + "注册资本" + repeat("乙", 10'000);
    // 注册资本 stands at character 10,000, beyond the head of 3,600, so the middle starts there: its 4
    // characters plus 2,696 that follow make 2,700. The blank field name must not count as a hit.
    const std::string cut = select_text_for_fields(named, {" ", "注册资本"}, 9'000);
    EXPECT_EQ(cut.substr(0, cut.find(end)), repeat("甲", 3'600) + sep + "注册资本" + repeat("乙", 2'696));

    // Pages: the first, the last and those naming a field.
    std::string paged;
    // Six pages of a little over 2,000 characters each exceed the 9,000 budget, so some have to
    // go. Only page 4 names the field.
    for (int p = 1; p <= 6; ++p)
        paged += "--- 第 " + std::to_string(p) + " 页 ---\n" + (p == 4 ? "注册资本一百万" : "") + repeat("页", 2'000) + "\n";
    const std::string pages = select_text_for_fields(paged, {"注册资本"}, 9'000);
    EXPECT_TRUE(pages.starts_with("--- 第 1 页 ---\n\n")) << pages.substr(0, 40);
    // The heading is followed by a blank line in the result, although the input has a single
    // newline there.
    EXPECT_NE(pages.find("--- 第 4 页 ---\n\n注册资本一百万"), std::string::npos);
    EXPECT_NE(pages.find("--- 第 6 页 ---"), std::string::npos);
    // Page 2 names no field and is neither first nor last, so it is left out.
    EXPECT_EQ(pages.find("--- 第 2 页 ---"), std::string::npos);
}

// Builds the extraction by hand, so that layout, escaping and the receipt are tested without a
// model or files.
TEST(SectionExtractRenderTest, OneTableWithItsSourcesAndFailures) {
    SectionExtraction e;
    e.node_title = "历史沿革";
    e.fields = {"变更|日期", "名称"};
    ExtractedRow row{"doc-1", "工商档案.pdf", {}};
    // After the value come the page, whether that page is known, and whether the field needs a
    // look at the original. Page 2 is not known here, so the source cites page 5 from the next
    // cell; the last flag adds the note behind the date.
    row.cells.push_back({"变更|日期", "2020-01-01", 2, false, true});
    // A pipe or a line break would split the table row, so "|" is escaped and "\r\n" turns into
    // one space.
    row.cells.push_back({"名称", "甲|公司\r\n分部", 5, true, false});
    e.rows.push_back(row);
    ExtractedRow marked{"doc-2", "章程.pdf", {}};
    // The value already ends with the note, and the expected row shows it once.
    marked.cells.push_back({"变更|日期", "2021（待经办律师回原件复核）", std::nullopt, false, true});
    marked.cells.push_back({"名称", "", std::nullopt, false, false});
    e.rows.push_back(marked);
    // The first failure has its id as label and is printed once; the second has a name of its own,
    // so its id follows in brackets.
    e.failures = {{"doc-3", "doc-3", "受管材料缺少 markdown_ref"}, {"doc-4", "合同.pdf", "Timeout: slow"}};
    e.notice = "共 45 份，仅处理前 40 份，请缩小范围或分批";
    EXPECT_EQ(render_extraction_markdown(e, "2025-03-04"),
              "# 历史沿革 · 要素表 · 2025-03-04\n\n"
              "共 45 份，仅处理前 40 份，请缩小范围或分批\n\n"
              "| 变更\\|日期 | 名称 | 来源 |\n"
              "| --- | --- | --- |\n"
              "| 2020-01-01（待经办律师回原件复核） | 甲\\|公司 分部 | 工商档案.pdf 第 5 页 |\n"
              "| 2021（待经办律师回原件复核） |  | 章程.pdf |\n"
              "\n## 未能抽取的材料\n\n"
              "- doc-3：受管材料缺少 markdown_ref\n"
              "- 合同.pdf（doc-4）：Timeout: slow\n"
              "\n本表由机器抽取，逐项待复核。\n");
    // The counts are set only now because the Markdown does not need them. The receipt gives
    // failures as a number, 2, and lists its keys in alphabetical order.
    e.processed = 4;
    e.total_candidates = 45;
    e.truncated = true;
    EXPECT_EQ(section_extract_receipt("d1", "历史沿革 · 要素表 · 2025-03-04", e),
              R"({"artifact_id":"d1","failed":2,"fields":["变更|日期","名称"],"notice":"共 45 份，仅处理前 40 份，请缩小范围或分批","processed":4,"title":"历史沿革 · 要素表 · 2025-03-04","total_candidates":45,"truncated":true})");

    // The trimmed display name comes first, then the last part of the path with "\" taken as a
    // separator, then the id. A path ending in "/" has no last part and so gives the id.
    EXPECT_EQ(material_display_name(std::string(" 营业执照 "), std::string("a/b.pdf"), "id"), "营业执照");
    EXPECT_EQ(material_display_name(std::string(" "), std::string("材料\\工商\\ 档案.pdf "), "id"), "档案.pdf");
    EXPECT_EQ(material_display_name(std::nullopt, std::string("材料/"), "id"), "id");
}

// The model of the tests: answers by the material's label; a label in
// `held` waits until the test lets it go.
class TableModel final : public SectionExtractModel {
public:
    // Runs off the test's thread, since a run can return while a held call is still waiting.
    // Shared state is therefore touched only under mu, and it is mutable because the interface is
    // const.
    std::expected<std::string, std::string> complete(const base::V5Paths&, std::string_view label,
                                                     std::string_view prompt) const override {
        {
            // The lock ends with this block; the held branch locks mu again, which on the same
            // thread would not be allowed while it is still owned.
            std::lock_guard lock(mu);
            prompts.push_back(std::string(prompt));
        }
        // The tool tests cannot choose the label, so there the word HOLD in the material's text
        // makes the call wait.
        if (label.starts_with("held") || prompt.find("HOLD") != std::string_view::npos) {
            std::unique_lock lock(mu);
            // The predicate guards against spurious wake-ups and lets a call pass at once when
            // release() came first.
            cv.wait(lock, [&] { return released; });
            return std::string("{}");
        }
        if (label.starts_with("down")) return std::unexpected(std::string("ProviderUnavailable: 模型不可用"));
        // Gives the date as an object with a page and the item as a bare string, so a run covers
        // both reply shapes.
        return std::string(R"({"fields": {"变更日期": {"value": "2020-01-01", "page": 1}, "变更项目": "名称"}})");
    }
    // Wakes every waiting call, and since the flag stays true, later held calls do not wait
    // either. A test that holds calls has to call this, or they wait on.
    void release() const {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable bool released = false;
    // Hold mu while reading this, as calls may still be adding to it.
    mutable std::vector<std::string> prompts;
};

class SectionExtractRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths.source_views_dir = dir.path() / "source-views";
        fs::create_directories(paths.source_views_dir);
        section = *resolve_extraction_section("incorporation.s02");
    }
    // Without a body no file is written, yet the candidate still points to one, which is how a
    // test gets an unreadable material.
    ExtractionCandidate material(const std::string& label, std::optional<std::string> body) {
        const std::string ref = label + ".md";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a run reads it.
        if (body) std::ofstream(paths.source_views_dir / ref, std::ios::binary) << *body;
        return {label, label, std::nullopt, ref};
    }
    // Used as assertion output: when a count is wrong, it shows which material ended as a row and
    // which failed, and why.
    std::string summary(const SectionExtraction& e) {
        std::string out;
        for (const auto& r : e.rows) out += r.label + "+";
        for (const auto& f : e.failures) out += f.label + "-" + f.reason + ";";
        return out;
    }
    qm::testing::TempDir dir;
    base::V5Paths paths;
    ExtractionSection section;
    std::shared_ptr<TableModel> model = std::make_shared<TableModel>();
};

TEST_F(SectionExtractRunTest, EachMaterialSucceedsOrFailsOnItsOwn) {
    auto unread = material("无正文", std::nullopt);
    auto no_ref = material("无引用", "x");
    // The file exists, so the blank reference alone has to cause this failure.
    no_ref.markdown_ref = " ";
    const std::vector<ExtractionCandidate> candidates = {no_ref, unread, material("空白", " \n\n "),
                                                         material("down-模型", "变更日期 2020"),
                                                         material("档案", "--- 第 1 页 ---\n变更日期 2020")};
    const auto e = run_section_extraction(section, candidates, 40, paths, model);
    // Failed materials count as processed too: four failures and one row make 5, and nothing
    // counts as truncated.
    EXPECT_EQ(e.processed, 5u);
    EXPECT_FALSE(e.truncated);
    EXPECT_FALSE(e.notice);
    ASSERT_EQ(e.rows.size(), 1u);
    EXPECT_EQ(e.rows[0].cells[0].value, "2020-01-01");
    // The material has a page heading, so the page 1 in the model's reply is taken as known.
    EXPECT_TRUE(e.rows[0].cells[0].page_known);
    EXPECT_EQ(e.rows[0].cells[1].value, "名称");
    std::vector<std::string> reasons;
    for (const auto& f : e.failures) reasons.push_back(f.label + ":" + f.reason);
    // Sorted by bytes, so this test does not depend on the order in which failures are reported;
    // the deadline test covers that order.
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::string>{"down-模型:ProviderUnavailable: 模型不可用",
                                                 "无引用:受管材料缺少 markdown_ref",
                                                 "无正文:case_material_access_SourceView_markdown_ref_unavailable",
                                                 "空白:受管材料正文为空"}));
    // The prompt names the section, its fields and the file.
    std::lock_guard lock(model->mu);
    // Other materials reach the model as well and calls may come in any order, so every prompt is
    // searched for the one wanted.
    bool seen = false;
    for (const auto& p : model->prompts)
        if (p.starts_with("章节：" + section.title + "（incorporation.s02）\n表格字段：[\"变更日期\",\"变更项目\",\"变更前\",\"变更后\"]\n"
                          "文件名：档案\n\n材料正文：\n--- 第 1 页 ---"))
            seen = true;
    EXPECT_TRUE(seen);
}

TEST_F(SectionExtractRunTest, MoreCandidatesThanTheLimitAreCutWithANotice) {
    std::vector<ExtractionCandidate> candidates;
    for (int i = 0; i < 45; ++i) candidates.push_back(material("材料" + std::to_string(i), "变更日期"));
    const auto e = run_section_extraction(section, candidates, 40, paths, model);
    EXPECT_EQ(e.total_candidates, 45u);
    EXPECT_EQ(e.processed, 40u);
    // The five materials over the limit are told of in the notice and do not appear as failures.
    EXPECT_TRUE(e.failures.empty()) << summary(e);
    EXPECT_TRUE(e.truncated);
    EXPECT_EQ(e.notice, "共 45 份，仅处理前 40 份，请缩小范围或分批");
    // The first forty in query order, none of the last five.
    for (const auto& r : e.rows) EXPECT_LT(std::stoi(r.label.substr(std::string("材料").size())), 40) << r.label;
}

// Six materials answer at once and four wait beyond the limit of 4 seconds, so one batch shows
// both outcomes.
TEST_F(SectionExtractRunTest, TheDeadlineCutsOffWhatHasNotFinished) {
    std::vector<ExtractionCandidate> candidates;
    for (int i = 0; i < 6; ++i) candidates.push_back(material("快" + std::to_string(i), "变更日期"));
    for (int i = 0; i < 4; ++i) candidates.push_back(material("held" + std::to_string(i), "变更日期"));
    const auto e = run_section_extraction(section, candidates, 40, paths, model, std::chrono::seconds(4));
    // Comes after the run has returned; releasing earlier would let the held materials finish and
    // leave nothing to cut off.
    model->release();
    // Only the six finished materials count as processed, while the notice below speaks of the ten
    // selected.
    EXPECT_EQ(e.processed, 6u) << summary(e);
    EXPECT_EQ(e.rows.size(), 6u) << summary(e);
    ASSERT_EQ(e.failures.size(), 4u) << summary(e);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(e.failures[i].label, "held" + std::to_string(i));  // in selection order
        EXPECT_EQ(e.failures[i].reason, "整批达到时限，未处理");
    }
    EXPECT_TRUE(e.truncated);
    EXPECT_EQ(e.notice, "共 10 份，仅处理前 10 份（整批达到时限），请缩小范围或分批");
}

TEST_F(SectionExtractRunTest, AStoppedRunWaitsForNothing) {
    std::vector<ExtractionCandidate> candidates;
    for (int i = 0; i < 4; ++i) candidates.push_back(material("held" + std::to_string(i), "变更日期"));
    core::CancelToken stop;
    stop.cancel();
    // With an hour as the time limit, only the cancelled token can bring this call back soon. The
    // materials get the same reason as at a deadline.
    const auto e = run_section_extraction(section, candidates, 40, paths, model, std::chrono::hours(1), stop);
    model->release();
    EXPECT_EQ(e.processed, 0u);
    ASSERT_EQ(e.failures.size(), 4u) << summary(e);
    EXPECT_EQ(e.failures[3].reason, "整批达到时限，未处理");
}

class SectionExtractToolTest : public testing::DiligenceProjectFixture {
protected:
    void SetUp() override {
        DiligenceProjectFixture::SetUp();
        paths.source_views_dir = dir.path() / "source-views";
        fs::create_directories(paths.source_views_dir);
    }
    // An indexed material of `case_file` whose Markdown holds `body`.
    std::string indexed(const std::string& status, const std::string& type, const std::string& body,
                        const std::string& updated_at) {
        // A random file name keeps materials within one project apart.
        const auto m = add_material("材料/" + core::new_uuid_v4() + ".pdf");
        const std::string view = core::new_uuid_v4();
        std::ofstream(paths.source_views_dir / (view + ".md"), std::ios::binary) << body;
        exec("INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, created_at, activated_at) VALUES (" + q(view) + ", " + q(space) + ", " +
             q(m.link_id) + ", " + q(m.version_id) + ", 'active', '" + view + ".md', 'verified', 1, " + q(kT) + ", " +
             q(kT) + ")");
        // Summary and error follow the status: an ok card has a summary and no error, a failed one
        // the reverse. The card refers to revision 1, the revision given to the view above.
        exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
             "source_view_revision, summary, status, error, material_type, created_at, updated_at) VALUES (" +
             q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) + ", " + q(m.link_id) + ", " + q(view) +
             ", 1, " + (status == "ok" ? "'摘要'" : "NULL") + ", " + q(status) + ", " +
             (status == "failed" ? "'读取失败'" : "NULL") + ", " + q(type) + ", " + q(kT) + ", " + q(updated_at) + ")");
        // This link id is what the tools take in doc_ids.
        return m.link_id;
    }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& args,
                                                        core::CancelToken cancel = core::CancelToken::never()) {
        // Each call builds a new tool over the fixture's project, workspace and model, so no tool
        // state carries over between calls.
        auto tool = section_extract_tool({std::make_shared<db::V5Database>(database()), paths, space, case_id,
                                          workspace, model});
        host_tools::ToolCallContext ctx;
        ctx.cancel = std::move(cancel);
        return tool->call(args, ctx);
    }
    qm::testing::TempDir dir;
    base::V5Paths paths;
    std::shared_ptr<TableModel> model = std::make_shared<TableModel>();
};

TEST_F(SectionExtractToolTest, TheTableIsSavedInTheProjectsWorkspace) {
    // Inserted first but with the later update time, so insertion order and update order differ.
    // The failed card and the one of another type must be left out, which makes 2 candidates of 4.
    const std::string later = indexed("ok", "corp_basic", "变更日期 2021", "2026-01-03T00:00:00Z");
    const std::string first = indexed("ok", "corp_basic", "变更日期 2020", "2026-01-02T00:00:00Z");
    indexed("failed", "corp_basic", "x", "2026-01-02T00:00:00Z");
    indexed("ok", "material_contracts", "x", "2026-01-02T00:00:00Z");

    auto done = call(Json{{"node_key", "incorporation.s02"}, {"material_type", "corp_basic"}});
    ASSERT_TRUE(done) << done.error().message;
    const Json receipt = Json::parse(done->content);
    EXPECT_EQ(receipt["processed"], 2);
    EXPECT_EQ(receipt["total_candidates"], 2);
    EXPECT_EQ(receipt["failed"], 0);
    EXPECT_EQ(receipt["truncated"], false);
    EXPECT_FALSE(receipt.contains("notice"));
    // The model's answer holds 2020-01-01, so finding "2020" would mean that a cell value had
    // reached the receipt.
    EXPECT_FALSE(done->content.find("2020") != std::string::npos);  // counts only, no material text
    const std::string id = receipt["artifact_id"];
    EXPECT_EQ(text("SELECT workspace_id FROM workbench_documents WHERE id = '" + id + "'"), workspace);
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = '" + id + "'"), receipt["title"].get<std::string>());
    EXPECT_TRUE(receipt["title"].get<std::string>().ends_with(" · 要素表 · " + core::now_rfc3339().substr(0, 10)));
    const std::string body = text("SELECT current_body FROM workbench_documents WHERE id = '" + id + "'");
    EXPECT_NE(body.find("| 变更日期 | 变更项目 | 变更前 | 变更后 | 来源 |"), std::string::npos) << body;
    // The source is the bare link id without a page: the text has no page headings, so the page 1
    // in the reply is not cited.
    EXPECT_NE(body.find("| 2020-01-01（待经办律师回原件复核） | 名称 |  |  | " + first + " |"), std::string::npos) << body;
    EXPECT_NE(body.find(" | " + later + " |"), std::string::npos) << body;
}

TEST_F(SectionExtractToolTest, RefusalsNameTheirKind) {
    const std::string ok = indexed("ok", "corp_basic", "变更日期", "2026-01-02T00:00:00Z");
    const std::string failed = indexed("failed", "corp_basic", "变更日期", "2026-01-02T00:00:00Z");
    struct Case {
        Json args;
        std::string message;
    };
    // In the third case one id belongs to a failed card and the other to no material, so nothing
    // qualifies, yet the message still counts the 2 ids given.
    const Case cases[] = {
        {Json{{"node_key", "incorporation.s02"}}, "请至少指定 material_type、subject 或 doc_ids 之一，避免对全库逐份抽取"},
        {Json{{"node_key", "incorporation.s02"}, {"subject", "甲"}, {"max_docs", -1}}, "max_docs 必须是正整数"},
        {Json{{"node_key", "incorporation.s02"}, {"doc_ids", Json::array({failed, "别的案件的材料"})}},
         "没有符合条件的已索引材料（status=ok）。筛选：doc_ids=2 个。请换筛选条件或先完成材料索引。"},
        {Json{{"node_key", "preamble.method_limits"}, {"doc_ids", Json::array({ok})}},
         "章节「preamble.method_limits」没有表格字段，不能按节抽表。相近且带表格的 key：preamble.definitions。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = call(c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().kind, host_tools::HostToolError::Kind::InvalidArguments);
    }
    // The refusals above must leave no document behind, which also gives the stopped run below a
    // clean start.
    EXPECT_EQ(text("SELECT count(*) FROM workbench_documents WHERE workspace_id = '" + workspace + "'"), "0");

    // A run the user stopped saves nothing.
    const std::string held = indexed("ok", "corp_basic", "HOLD", "2026-01-02T00:00:00Z");
    core::CancelToken stop;
    stop.cancel();
    auto stopped = call(Json{{"node_key", "incorporation.s02"}, {"doc_ids", Json::array({held})}}, stop);
    // Lets a call that may still wait in the model come to an end before the test finishes.
    model->release();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "抽取已取消，未保存要素表");
    EXPECT_EQ(text("SELECT count(*) FROM workbench_documents WHERE workspace_id = '" + workspace + "'"), "0");
}

}  // namespace
}  // namespace qm::diligence_agent
