/*
 * Checks the drafting check at two levels: whole drafts through check_drafting_document and the
 * command table, and single steps through the internal functions. The fixture tests work on a
 * copied sample law database and a copied knowledge base, with the date fixed, and compare the
 * report's fields, JSON and one-line summary. The plain tests are mostly tables of short inputs
 * with the exact result expected, so a change to a rule shows up as one failing row. The
 * research-record test writes tool events into a database and reads the retrieved case numbers
 * back.
 */
#include "tools/drafting_check/drafting_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/agent_store/run_events.h"
#include "case/case_records/case_number.h"
#include "foundation/core/regex.h"
#include "tools/citation_preview/citation_test_support.h"
#include "foundation/commands/command_table.h"
#include "tools/drafting_check/drafting_check_internal.h"
#include "law/law_db/law_db_test_support.h"

namespace qm::drafting_check {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Reads the bytes unchanged, so line numbers and offsets refer to the draft as stored. A name that
// cannot be opened gives an empty string, and the test then fails on its expectations rather than
// here.
std::string read_draft(const std::string& name) {
    std::ifstream in(fs::path(QM_DRAFTS_DIR) / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The knowledge base is copied under base_ for each test, so a test may alter its files without
// touching the source directory. The parent's SetUp runs first because base_ and sample_copy()
// come from that class.
class DraftingCheckTest : public law_db::testing::LawDbTest {
protected:
    void SetUp() override {
        LawDbTest::SetUp();
        library = sample_copy();
        kb = base_ / "kb";
        fs::copy(QM_CITATION_KB_DIR, kb, fs::copy_options::recursive);
    }
    // Builds the inputs for one check. The date is a constant so that "in force today" does not
    // move with the clock, and with_kb = false leaves kb_root at its default, which the tests use
    // as "no knowledge base".
    DraftingCheckInputs inputs(law_source::LawSourceChoice choice, bool with_kb = true) {
        DraftingCheckInputs in;
        in.today = "2026-06-01";
        if (with_kb) in.kb_root = kb;
        // The choice is captured by value because the callback runs inside the check, after this
        // function has returned and its parameter is gone.
        in.open_law_source = [choice] { return law_source::open_law_source(choice); };
        in.knowledge = cited_article_knowledge_batch();
        return in;
    }
    DraftingCheckInputs local() { return inputs(law_source::LocalChoice{library}); }
    // The type choice is resolved only when a title is given; otherwise the doc type alone drives
    // the check. A failed check is recorded as a non-fatal failure and an empty report is
    // returned, so the caller's later expectations still run and may fail too.
    static DraftingCheckReport check(std::string_view text, const DraftingCheckInputs& in,
                                     std::optional<std::string> doc_type = std::nullopt,
                                     std::optional<std::string> title = std::nullopt) {
        std::optional<DraftingDocumentChoice> choice;
        if (title) choice = resolve_drafting_document_type(doc_type, *title);
        auto r = check_drafting_document(text, choice, doc_type, in);
        EXPECT_TRUE(r.has_value());
        return r ? *r : DraftingCheckReport{};
    }
    std::string library;
    fs::path kb;
};

// Lists the keys in iteration order. The list expected below is not alphabetical, so the
// comparison also requires the JSON object to keep the order in which keys were written.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

TEST_F(DraftingCheckTest, SampleComplaintGivesItsReportAndSummary) {
    auto in = local();
    // Written with half-width brackets and extra spaces on purpose: it must still match the
    // draft's （2021）京01民终1234号, because case numbers are compared by a normalized key and not by
    // spelling.
    in.retrieved_cases = {"(2021)京01民终 1234 号"};
    const auto r = check(read_draft("civil_complaint.md"), in, "civil_complaint");
    // The case counts must add up: 3 numbers in the draft, 1 of them in retrieved_cases, which
    // leaves 2 unchecked.
    EXPECT_EQ(r.summary, "2 处占位 · 缺「此致」 · 1 条法条未核验 · 3 个案号（1 个已取回原文，2 个未核对）");
    const Json j = drafting_report_json(r);
    // lawSourceIncomplete is not in this list although the missing-library test reads it as true,
    // so a consumer has to treat its absence as "the source answered".
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"placeholders", "missingSections", "evidenceTableMissing",
                                                     "lawCitations", "caseCitations", "caseTruncated", "caseTotal",
                                                     "caseIncomplete", "caseRetrieved", "lawSource", "lawTruncated",
                                                     "purity", "summary"}));
    EXPECT_EQ(j["lawSource"], "本机法条库");
    EXPECT_EQ(j["placeholders"][0], (Json{{"line", 3}, {"excerpt", "原告：张三，住所____。"}, {"count", 1}}));
    // The third entry cites a 之一 article. It is listed under its base article with a note, and a
    // noted entry is never looked up, which is why it ends as unverified and not as missing.
    EXPECT_EQ(j["lawCitations"],
              (Json::parse(R"([{"text":"《中华人民共和国民法典》第五百七十七条","status":"present"},
                               {"text":"《中华人民共和国民法典》第五百八十五条","status":"present"},
                               {"text":"《刑法》第一百二十条","status":"unverified","note":"「之一」分条不在核验范围"}])")));
    EXPECT_EQ(j["caseCitations"][0], (Json{{"line", 15}, {"caseNumber", "（2021）京01民终1234号"}, {"retrieved", true}}));
    EXPECT_EQ(j["caseCitations"][1]["retrieved"], false);
    EXPECT_TRUE(j["purity"].empty());
}

// An article the local library has no version of today does not cost the
// other articles of its batch their answers.
TEST_F(DraftingCheckTest, ALocalDatedMissIsThatArticleAlone) {
    // Both articles travel in one batch. The miss on article 9000 makes the lookup ask again one
    // by one, so 585 keeps its answer and 9000 alone becomes a missing article.
    const auto r = check("依据《民法典》第五百八十五条、第九千条。\n", inputs(law_source::LocalChoice{library}, false));
    EXPECT_EQ(r.lawSource, "本机法条库");
    ASSERT_EQ(r.lawCitations.size(), 2u);
    EXPECT_EQ(r.lawCitations[0].status, CitationStatus::present);
    // Not in the library: not found, not a failed query.
    EXPECT_EQ(r.lawCitations[1].status, CitationStatus::not_found);
    // 未查 means the knowledge base was not asked, since this run has none. When it was asked and
    // had nothing, the note says 也没有 instead, as in OpenedLibraryStatuses.
    EXPECT_EQ(r.lawCitations[1].note, "本机知识库未查，元典未查");
}

// Switching the source off is a choice and not a failure, so lawSourceIncomplete stays false and
// the summary leaves the source note out. Article 585 is confirmed by the knowledge base; article
// 1 is not there and becomes unverified, not not_found, because no library was asked.
TEST_F(DraftingCheckTest, SwitchedOffSourceAsksOnlyTheKnowledgeBase) {
    const std::string text = "依据《民法典》第五百八十五条、第一条。\n";
    const auto r = check(text, inputs(law_source::OffChoice{}), "civil_complaint");
    EXPECT_EQ(r.lawSource, "知识库与元典缓存");
    EXPECT_EQ(r.lawSourceNote, "已选不用法条库，只查知识库与元典缓存");
    EXPECT_FALSE(r.lawSourceIncomplete);
    ASSERT_EQ(r.lawCitations.size(), 2u);
    EXPECT_EQ(r.lawCitations[0].status, CitationStatus::present);
    EXPECT_EQ(r.lawCitations[1].status, CitationStatus::unverified);
    EXPECT_EQ(r.lawCitations[1].note, "已选不用法条库，知识库与元典缓存没有这一条，未核对");
    EXPECT_EQ(r.summary.find("已选不用法条库"), std::string::npos) << r.summary;

    // Without a knowledge base every citation carries the source note.
    const auto bare = check(text, inputs(law_source::OffChoice{}, false));
    EXPECT_EQ(bare.lawCitations[0].note, "已选不用法条库，只查知识库与元典缓存");
}

// A library that cannot be opened differs from one switched off: the reason is wrapped as
// 本机法条库打不开：…，未核对, repeated on the citation, shown in the summary, and the report is marked
// incomplete.
TEST_F(DraftingCheckTest, MissingLibraryFileBecomesTheSourceNote) {
    const auto r = check("依据《民法典》第五百七十七条。\n",
                         inputs(law_source::LocalChoice{(base_ / "gone" / "law_data.db").string()}, false));
    EXPECT_EQ(r.lawSource, "本机法条库");
    EXPECT_EQ(r.lawSourceNote, "本机法条库打不开：文件不存在，未核对");
    EXPECT_TRUE(r.lawSourceIncomplete);
    EXPECT_EQ(r.lawCitations[0].note, "本机法条库打不开：文件不存在，未核对");
    EXPECT_EQ(r.summary, "1 条法条未核验（本机法条库打不开：文件不存在，未核对）");
    const Json j = drafting_report_json(r);
    EXPECT_EQ(j["lawSourceIncomplete"], true);

    // The knowledge base still confirms what it holds.
    auto in = inputs(law_source::LocalChoice{(base_ / "gone.db").string()});
    const auto kb_confirmed = check("依据《民法典》第五百八十五条。\n", in);
    EXPECT_EQ(kb_confirmed.lawCitations[0].status, CitationStatus::present);
}

TEST_F(DraftingCheckTest, OpenedLibraryStatuses) {
    // One draft covers several outcomes in citation order: an article missing from a known law, a
    // law cited by its short name, a law the library does not hold, and articles it confirms. The
    // indexes below rely on that order.
    const auto r = check(
        "《民法典》第五百八十六条；《公司法》第三条；《不存在的法》第一条；《民法典》第十三条；"
        "《合同法》第一百零七条。\n",
        local());
    ASSERT_EQ(r.lawCitations.size(), 5u);
    EXPECT_EQ(r.lawCitations[0].status, CitationStatus::not_found);
    EXPECT_EQ(r.lawCitations[0].note, "本机知识库也没有，元典未查");
    EXPECT_EQ(r.lawCitations[1].status, CitationStatus::present);
    EXPECT_EQ(r.lawCitations[2].status, CitationStatus::not_found);
    EXPECT_EQ(r.lawCitations[2].note, "法条库未收录这部法规，本机知识库也没有，元典未查");
    EXPECT_EQ(r.lawCitations[3].status, CitationStatus::present);
    // Only "not present" is required here, so the test does not fix which of the other statuses
    // this citation gets.
    EXPECT_NE(r.lawCitations[4].status, CitationStatus::present);
    // Misses on single citations do not set a source note; that note is for a source that failed,
    // in whole or in part.
    EXPECT_FALSE(r.lawSourceNote.has_value());
}

// The articles are written with Arabic digits and must still be recognized. The 61st citation is
// dropped and the flag is raised, so a reader of the report can tell that the list of 60 is not
// the full set.
TEST_F(DraftingCheckTest, SixtyOneCitationsAreTruncatedToSixty) {
    std::string text;
    for (int i = 1; i <= 61; ++i) text += "《民法典》第" + std::to_string(i) + "条；";
    const auto r = check(text, inputs(law_source::OffChoice{}, false));
    EXPECT_TRUE(r.lawTruncated);
    EXPECT_EQ(r.lawCitations.size(), 60u);
    EXPECT_EQ(drafting_report_json(r)["lawTruncated"], true);
}

// An empty draft is valid input, not an error. What is reported depends on the document type:
// evidence_list wants a table, civil_complaint wants its three sections, listed in the order
// required, and with no type nothing is found.
TEST_F(DraftingCheckTest, EmptyDraft) {
    const auto r = check("", local(), "evidence_list");
    EXPECT_TRUE(r.placeholders.empty());
    EXPECT_TRUE(r.evidenceTableMissing);
    EXPECT_EQ(r.summary, "证据未成表");
    EXPECT_EQ(check("", local()).summary, "没有发现占位、必备段或法条问题");
    const auto complaint = check("", local(), "civil_complaint");
    EXPECT_EQ(complaint.missingSections, (std::vector<std::string>{"诉讼请求", "事实与理由", "此致"}));
}

TEST_F(DraftingCheckTest, KnowledgeBatchShortOfAnswers) {
    auto in = local();
    // Succeeds but returns no answers for the one question asked. The check must treat the short
    // reply as a query that did not complete, giving unverified; reading it as "not found" would
    // claim something nobody checked.
    in.knowledge = [](const fs::path&, const std::vector<citation_law_identity::LawArticleIdentity>&,
                      const std::string&) -> std::expected<std::vector<KnowledgeArticleAnswer>, std::string> {
        return std::vector<KnowledgeArticleAnswer>{};
    };
    const auto r = check("《民法典》第五百八十六条。\n", in);
    EXPECT_EQ(r.lawCitations[0].status, CitationStatus::unverified);
    EXPECT_EQ(r.lawCitations[0].note, "法条库里没有这一条，本机知识库没查成，元典未查");
}

TEST_F(DraftingCheckTest, LetterPurityThroughTheWholeCheck) {
    const auto r = check(read_draft("lawyer_letter.md"), local(), "lawyer_letter");
    // The kinds are compared as an ordered list, so both a missing issue and a changed order fail.
    // Their number is the 4 in the summary below.
    std::vector<std::string> kinds;
    for (const auto& p : r.purity) kinds.emplace_back(purity_kind_name(p.kind));
    EXPECT_EQ(kinds, (std::vector<std::string>{"disclaimer", "link", "legacyCaseNumber", "blankDate"}));
    EXPECT_EQ(r.summary, "4 处不宜放进递交稿 · 1 个案号未核对");
    // The same text as an agency statement is not checked for purity.
    EXPECT_TRUE(check(read_draft("lawyer_letter.md"), local(), "agency_statement").purity.empty());
}

// ---------------------------------------------------------------- structure

TEST(DraftingStructure, DocumentChoice) {
    using K = DraftingDocumentChoice::Kind;
    // The title can override the declared type. Brackets, book-title marks and a trailing （…） are
    // ignored when matching, and entry stays empty unless a different catalog entry is chosen. A
    // title that names the declared type itself gives FollowDocType. An attachment takes purity
    // from its parent type: true under civil_complaint, false under agency_statement. Without a
    // doc type, an unmatched title such as 备忘 just follows.
    struct Case {
        std::optional<std::string> doc_type;
        std::string title;
        K kind;
        std::string entry;
        bool purity;
    } cases[] = {
        {"civil_complaint", "证据清单（第一组）", K::CatalogEntry, "evidence_list", false},
        {"civil_complaint", "《证据材料清单》", K::CatalogEntry, "evidence_list", false},
        {"civil_appeal", "民事起诉状（张三诉李四）", K::CatalogEntry, "civil_complaint", false},
        {"civil_complaint", "民事起诉状", K::FollowDocType, "", false},
        {"civil_complaint", "费用计算明细", K::Attachment, "", true},
        {"agency_statement", "利息计算表", K::Attachment, "", false},
        {std::nullopt, "备忘", K::FollowDocType, "", false},
        {std::nullopt, "", K::FollowDocType, "", false},
    };
    for (const auto& c : cases) {
        const auto got = resolve_drafting_document_type(c.doc_type, c.title);
        EXPECT_EQ(got.kind, c.kind) << c.title;
        EXPECT_EQ(got.entry_id, c.entry) << c.title;
        EXPECT_EQ(got.purity, c.purity) << c.title;
    }
    // An attachment to a complaint is still cleaned for filing, but it is not expected to have the
    // complaint's sections or full case references.
    const auto s = document_switches(resolve_drafting_document_type("civil_complaint", "费用计算明细"), "civil_complaint");
    EXPECT_TRUE(s.purity);
    EXPECT_FALSE(s.structure);
    EXPECT_FALSE(s.case_elements);
    // The switches are independent: a contract has no required structure, yet its case references
    // are still checked for their elements.
    const auto contract = document_switches(std::nullopt, "contract");
    EXPECT_FALSE(contract.structure);
    EXPECT_TRUE(contract.case_elements);
}

TEST(DraftingStructure, Placeholders) {
    const auto markers = placeholder_markers(true);
    // Runs count only from a minimum length, so XX and ___ give 0 while XXX and ____ count. A
    // Latin letter touching the run cancels it, as in XXXL and TXXX, whereas Chinese neighbours do
    // not. Full-width ＸＸＸ counts like the ASCII form.
    struct Case {
        std::string line;
        std::size_t count;
    } cases[] = {
        {"原告：XXX，住所____", 2}, {"XXX公司", 1},  {"原告XXX", 1},    {"XXXL 尺码", 0},  {"TXXX", 0},
        {"××公司", 0},              {"XX 与 ___", 0}, {"［ＸＸＸ］", 1}, {"[待核] 待补充", 2},
    };
    for (const auto& c : cases) {
        const auto hits = find_placeholders({c.line}, markers);
        // A line gives at most one hit, which carries the number of markers on it, and a clean
        // line gives no hit at all. Hence the empty test before the index.
        EXPECT_EQ(hits.empty() ? 0 : hits[0].count, c.count) << c.line;
    }
    // The flag given to placeholder_markers decides whether 待核 counts as a marker: the same text
    // gave a hit with true in the table above.
    EXPECT_TRUE(find_placeholders({"[待核]"}, placeholder_markers(false)).empty());
    // The range is in bytes while the excerpt is cut in characters. Fourteen Chinese characters of
    // 3 bytes put XXX at 42 to 45; the result keeps 12 characters on each side, dropping 一二 in
    // front and 午未 behind.
    EXPECT_EQ(excerpt_around("一二三四五六七八九十甲乙丙丁XXX戊己庚辛壬癸子丑寅卯辰巳午未", {42, 45}),
              "三四五六七八九十甲乙丙丁XXX戊己庚辛壬癸子丑寅卯辰巳");
}

// Heading marks, emphasis, quote marks and list numbers are stripped before comparison, but 2023年
// must survive because its digits are not a list number.
TEST(DraftingStructure, SectionsAndEvidenceTable) {
    EXPECT_EQ(normalize_section_heading("## 一、诉讼请求"), "诉讼请求");
    EXPECT_EQ(normalize_section_heading("**（二）事实与理由**"), "事实与理由");
    EXPECT_EQ(normalize_section_heading("> 3. 此致"), "此致");
    EXPECT_EQ(normalize_section_heading("2023年"), "2023年");
    // Each group lists alternative names for one section, and one of them is enough. When none is
    // present, the group's first name is reported, so 事实与理由 stands for both spellings.
    const std::vector<std::vector<std::string>> groups{{"事实与理由", "事实和理由"}, {"此致"}};
    EXPECT_TRUE(missing_required_sections({"二、事实和理由：", "此致敬礼"}, groups).empty());
    // 特此致函 contains 此致 in the middle and does not count, while 此致敬礼 above does: the name has to
    // stand at the start of the line.
    EXPECT_EQ(missing_required_sections({"特此致函"}, groups), (std::vector<std::string>{"事实与理由", "此致"}));
    EXPECT_TRUE(evidence_table_present({"| 序号 | 证据 |", "| --- | :-: |"}));
    // A table needs a header row followed by a separator row made only of dashes and colons. The
    // 备注 cell spoils the separator here, and the next case has a separator with no header above
    // it.
    EXPECT_FALSE(evidence_table_present({"| 序号 | 证据 |", "| --- | --- | 备注"}));
    EXPECT_FALSE(evidence_table_present({"| --- |"}));
}

// ---------------------------------------------------------------- purity

TEST(DraftingPurity, Table) {
    // Each row gives a text and the kinds expected, in order. The same link is an issue under
    // 事实与理由 but not under 证据目录 or 诉讼请求, in a table row or in a code fence. A blank date counts on
    // a line of its own or after 落款, not inside a long sentence. 使用说明 counts only as a heading,
    // and the 字第 form is flagged for 2018 but not for 2014.
    struct Case {
        std::string text;
        std::vector<std::string> kinds;
    } cases[] = {
        {"本意见仅供参考。", {"disclaimer"}},
        {"## 事实与理由\n见 https://a.cn/x", {"link"}},
        {"## 证据目录\nhttps://a.cn/x", {}},
        {"## 一、诉讼请求\nhttps://a.cn/x", {}},
        {"| 链接 | https://a.cn/x |", {}},
        {"```\nhttps://a.cn/x\n```", {}},
        {"日期：    年  月  日", {"blankDate"}},
        {"本案的起诉日期是在今年的    年  月  日前后确定下来的", {}},
        {"落款 2024年 月 日", {"blankDate"}},
        {"（2018）京01民初字第123号", {"legacyCaseNumber"}},
        {"（2014）京01民初字第123号", {}},
        {"（2018）京01民初123号", {}},
        {"## 使用说明", {"worksheet"}},
        {"使用说明写在这里", {}},
        {"他说\"好\"", {"halfWidthQuote"}},
        {"「甲」", {"cornerQuote"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> kinds;
        for (const auto& p : collect_purity_issues(c.text)) kinds.emplace_back(purity_kind_name(p.kind));
        EXPECT_EQ(kinds, c.kinds) << c.text;
    }
    std::string twelve;
    for (int i = 0; i < 12; ++i) twelve += "据元典检索\n";
    // Twelve offending lines give ten issues, so the list is capped and its size is not a count of
    // all occurrences.
    EXPECT_EQ(collect_purity_issues(twelve).size(), 10u);
    std::string four;
    for (int i = 0; i < 4; ++i) four += "甲说\"乙\"\n";
    const auto quotes = collect_purity_issues(four);
    // Half-width quotes are reported line by line up to three lines. From the fourth on they
    // collapse into a single issue that states the number of lines, so they do not crowd out other
    // findings.
    ASSERT_EQ(quotes.size(), 1u);
    EXPECT_EQ(quotes[0].excerpt, "全文 4 行用了半角引号");
    EXPECT_EQ(collect_purity_issues("甲说\"乙\"\n甲说\"乙\"\n甲说\"乙\"\n").size(), 3u);
}

// ---------------------------------------------------------------- law mentions

TEST(DraftingLawMentions, Shapes) {
    // An entry with a note is listed but not looked up. Of eight parallel articles, the first six
    // become entries and the last two share one noted entry. A range at the start keeps its first
    // article only, while a range after 、 stays whole with a note. Articles that run on without a
    // separator are noted as well. If an article appears both as 之一 and plainly, the plain
    // citation wins and one entry without a note remains.
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;  // text, note ("" none)
    } cases[] = {
        {"依据《中华人民共和国民法典》第五百七十七条、第五百八十四条的规定",
         {{"《中华人民共和国民法典》第五百七十七条", ""}, {"《中华人民共和国民法典》第五百八十四条", ""}}},
        {"《民法典》第一条、第二条、第三条、第四条、第五条、第六条、第七条、第八条",
         {{"《民法典》第一条", ""},
          {"《民法典》第二条", ""},
          {"《民法典》第三条", ""},
          {"《民法典》第四条", ""},
          {"《民法典》第五条", ""},
          {"《民法典》第六条", ""},
          {"《民法典》第七条、第八条", "并列条文过多，其余未逐条核验"}}},
        {"《民法典》第十条至第十二条", {{"《民法典》第十条", ""}}},
        {"《民法典》第十条、第十一条至第十二条",
         {{"《民法典》第十条", ""}, {"《民法典》第十一条至第十二条", "连续引用多条，不逐条核验"}}},
        {"《刑法》第一百二十条之一", {{"《刑法》第一百二十条", "「之一」分条不在核验范围"}}},
        {"《公司法》（2018年修正）第十六条", {{"《公司法》（2018年修正）第十六条", "写明了版本，不核验版本对应"}}},
        {"《公司法（2018年修正）》第十六条", {{"《公司法（2018年修正）》第十六条", "写明了版本，不核验版本对应"}}},
        {"《民法典》第五条第六条", {{"《民法典》第五条", "连续引用多条，不逐条核验"}}},
        {"《刑法》第一百二十条之一，另见《刑法》第一百二十条", {{"《刑法》第一百二十条", ""}}},
        {"《民法典》第五百八十五条第一款、第五百八十六条",
         {{"《民法典》第五百八十五条第一款", "无法识别法条身份"}, {"《民法典》第五百八十六条", ""}}},
        {"《民法典》第五百八十五条第一款、第二款", {{"《民法典》第五百八十五条", ""}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& e : collect_law_citations(c.text).entries) got.emplace_back(e.text, e.note.value_or(""));
        EXPECT_EQ(got, c.entries) << c.text;
    }
}

// ---------------------------------------------------------------- law status

TEST(DraftingLawStatus, Decisions) {
    using L = LawLookupOutcome::Kind;
    using KK = KnowledgeCheckOutcome::Kind;
    // The fields are the cited text, the note, the law title and the article number. With no note
    // and a title set, this is an entry the lookup would ask about.
    const LawCitationEntry entry{"《民法典》第一条", std::nullopt, "民法典", 1};
    auto lookup = [](L kind) {
        LawLookupOutcome o;
        o.kind = kind;
        return o;
    };
    const KnowledgeCheckOutcome none{KK::Unavailable, {}};
    const KnowledgeCheckOutcome current{KK::Found, {"applicable", false}};
    // Holds everything constant except the two answers being combined: the source is open, has no
    // note, and today is 2026-06-01. The version dates below are to be read against that day.
    auto decide = [&](LawLookupOutcome o, KnowledgeCheckOutcome k) {
        return decide_law_citation_status(entry, SourceState::opened, std::nullopt, o, k, "2026-06-01");
    };
    auto pending = lookup(L::NotInForceToday);
    pending.version_dates = {std::string("2099-01-01")};
    EXPECT_EQ(decide(pending, none).second, "这一条尚未施行，未核对");
    auto undated = lookup(L::NotInForceToday);
    // One known past date is not enough when another version has no date: the undated one might be
    // the version in force, so the missing date is what gets reported.
    undated.version_dates = {std::string("2020-01-01"), std::nullopt};
    EXPECT_EQ(decide(undated, none).second, "法条库缺这一条的施行日期，未核对");
    auto past = lookup(L::NotInForceToday);
    past.version_dates = {std::string("2020-01-01")};
    EXPECT_EQ(decide(past, none).second, "按今天取不到这一条的现行版本，未核对");
    EXPECT_EQ(decide(lookup(L::ArticleMissing), none),
              std::make_pair(CitationStatus::not_found, std::optional<std::string>("本机知识库未查，元典未查")));
    EXPECT_EQ(decide(lookup(L::LawNotInLibrary), none).second, "法条库未收录这部法规，本机知识库未查，元典未查");
    EXPECT_EQ(decide(lookup(L::ArticleMissing), current).first, CitationStatus::present);
    // The knowledge base can confirm an article the library lacks, but it cannot settle which of
    // several laws was meant, so an ambiguous name stays unverified even with a current answer.
    EXPECT_EQ(decide(lookup(L::AmbiguousLaw), current).second, "法名对应多部法规，未核验");
    EXPECT_EQ(decide(lookup(L::ArticleMissing), {KK::Found, {"not_found", true}}).first, CitationStatus::non_current);

    // The final note: one common failure, or part of the source not answering.
    const std::vector<LawCitationEntry> two{entry, {"《民法典》第二条", std::nullopt, "民法典", 2}};
    // When all citations fail with the same note, that note becomes the source's note. When one
    // fails and another is found, a general "partly unanswered" note is used. Both cases return
    // true for incomplete.
    LawLookupResult res;
    res.state = SourceState::opened;
    auto failed = lookup(L::Failed);
    failed.note = "法条库这一条查询超时，未核对";
    res.outcomes = {failed, failed};
    EXPECT_EQ(finish_law_source_note(two, res), std::make_pair(std::optional<std::string>("法条库这一条查询超时，未核对"), true));
    res.outcomes = {failed, lookup(L::Found)};
    EXPECT_EQ(finish_law_source_note(two, res), std::make_pair(std::optional<std::string>("部分条文法条来源没答上"), true));
}

TEST(DraftingLawSource, Messages) {
    using E = law_db::LawDbError;
    // Pairs each open error with the wording shown to the user. Text that came from the file or
    // the caller is shown only if harmless in form: a table name of 41 characters or with a slash,
    // and a version that looks like a path, fall back to 无法打开.
    const std::pair<E, std::string> reasons[] = {
        {E::file_missing(), "文件不存在"},
        {E::path_not_absolute(), "路径必须是完整的绝对路径"},
        {E::query_timeout(), "查询超时"},
        {E::open_read_only("/home/x/law_data.db"), "无法只读打开"},
        {E::missing_table("law_articles"), "缺少数据表 law_articles"},
        {E::missing_table("law/articles"), "无法打开"},
        {E::missing_table(std::string(41, 'a')), "无法打开"},
        {E::schema_mismatch(std::string("2")), "数据库版本不符（需要 schema 3，实际 2）"},
        {E::schema_mismatch(std::string("/home/x")), "无法打开"},
        {E::schema_mismatch(std::nullopt), "数据库版本不符（需要 schema 3，未找到版本号）"},
        {E::query_failed("disk I/O error /home/x"), "查询失败"},
        {E::invalid_input("打不开 /home/x/law_data.db"), "无法打开"},
        // The kind decides, not the words.
        {E::invalid_input("文件不存在"), "无法打开"},
    };
    for (const auto& [error, reason] : reasons) EXPECT_EQ(local_law_library_open_reason(error), reason) << error.message();
    // The bracketed detail is cut only from messages that start with the NAS connection prefix.
    // The refused article label further down also contains （ and keeps it.
    EXPECT_EQ(law_query_error_note(law_db::LawDbError::coded("unreachable", "NAS 法条服务连不上：连接被拒绝（detail）")),
              "NAS 法条服务连不上：连接被拒绝，未核对");
    EXPECT_EQ(law_query_error_note(law_db::LawDbError::query_timeout()), "法条库这一条查询超时，未核对");
    // A refused article label, as the law library refuses it.
    EXPECT_EQ(law_query_error_note(law_db::LawDbError::invalid_input("条号无法解析（例：第八十二条）")),
              "条号无法解析（例：第八十二条），未核对");
}

// ---------------------------------------------------------------- cases

std::vector<std::string_view> lines_of(const std::string& text) { return document_lines(text); }

TEST(DraftingCases, Citations) {
    const auto markers = placeholder_markers(false);
    {
        // The number alone above the first heading is taken as the document's own, so neither it
        // nor its repetition in the body counts as a cited case.
        const std::string t = "（2021）京01民终1234号\n## 一、事实\n本案即（2021）京01民终1234号。\n";
        EXPECT_EQ(check_case_citations(lines_of(t), true, markers, {}).total, 0u);
    }
    {
        // Without a heading the first-line number does count. The two spellings share one key, so
        // they are one case, listed with the spelling and line of its first appearance.
        const std::string t = "（2021）京01民终1234号\n又见(2021)京01民终 1234 号\n";
        const auto c = check_case_citations(lines_of(t), false, markers, {"（2021）京01民终1234号"});
        ASSERT_EQ(c.total, 1u);
        EXPECT_EQ(c.listed[0].caseNumber, "（2021）京01民终1234号");
        EXPECT_EQ(c.listed[0].line, 1u);
        EXPECT_EQ(c.retrieved, 1u);
    }
    {
        // Only ten cases are listed, but the counters cover all twelve: number 12 is beyond the
        // cut and still counts as retrieved. Each reference lacks required elements, giving
        // incomplete = 12, and passing false as the second argument turns that part off.
        std::string t;
        for (int i = 1; i <= 12; ++i) t += "参见（2021）京01民终" + std::to_string(i) + "号。\n";
        const auto c = check_case_citations(lines_of(t), true, markers, {"（2021）京01民终12号"});
        EXPECT_EQ(c.listed.size(), 10u);
        EXPECT_EQ(c.total, 12u);
        EXPECT_TRUE(c.truncated);
        EXPECT_EQ(c.incomplete, 12u);
        EXPECT_EQ(c.retrieved, 1u);
        EXPECT_EQ(check_case_citations(lines_of(t), false, markers, {}).incomplete, 0u);
    }
}

TEST(DraftingCases, Elements) {
    using E = CaseElementKind;
    // Each row lists the elements still missing for the first case in the text. 最高法 inside the
    // number is enough for the court, 北京高院 is accepted, and 原审中院 is not. Dates must be real and
    // stand alone: day 32, month 13 and 12021-06-01 are rejected. A number that only names the
    // judgment a party contests, as after 被告不服, needs no elements.
    struct Case {
        std::string text;
        std::vector<E> missing;
    } cases[] = {
        {"参见（2019）最高法民终1号判决，该判决认为违约金应当调减。", {E::judgmentDate}},
        {"北京市第一中级人民法院（2021）京01民终1234号民事判决书（2021年6月1日）认为，买受人应当付款。", {}},
        {"原审中院（2021）京01民终1234号判决于2021年6月1日认为买受人应当付款。", {E::court}},
        {"北京高院（2021）京01民终1234号判决于2021年6月1日认为买受人应当付款。", {}},
        {"北京高院（2021）京01民终1234号判决于2021-06-01认为买受人应当付款。", {}},
        {"北京高院（2021）京01民终1234号判决于2021.6.32认为买受人应当付款。", {E::judgmentDate}},
        {"北京高院（2021）京01民终1234号判决于2021-13-01认为买受人应当付款。", {E::judgmentDate}},
        {"北京高院（2021）京01民终1234号判决于12021-06-01认为买受人应当付款。", {E::judgmentDate}},
        {"被告不服（2021）京01民初1号判决。", {}},
        {"参见（2021）京01民终1号。", {E::court, E::judgmentDate, E::gist}},
        // A quote left open runs the sentence to the end of the line.
        {"参见“（2021）京01民终1号。北京高院于2021年6月1日认为应当付款。", {}},
        // A list item's continuation lines belong to its block.
        {"- 参见（2021）京01民终1号\n  北京市第一中级人民法院2021年6月1日判决认为应当付款。", {}},
        // Two different cases in one list item: each is judged on its sentence.
        {"- 参见（2021）京01民终1号。另见（2021）京01民终2号，北京高院2021年6月1日认为应当付款。", {E::court, E::judgmentDate, E::gist}},
    };
    for (const auto& c : cases) {
        const auto lines = lines_of(c.text);
        // One slot per line, even for lines without a case number, because matches is indexed in
        // step with lines. The lines are views into c.text, which outlives them.
        std::vector<std::vector<CaseMatch>> matches(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            for (const auto& m : case_records::case_number_regex().find_all(lines[i]))
                matches[i].push_back({m.start, m.end, case_key(m.str())});
        ASSERT_FALSE(matches[0].empty()) << c.text;
        const auto got = check_case_elements(lines, matches, matches[0][0].key, {{0, 0}},
                                             [](std::string_view) { return false; });
        EXPECT_EQ(got, c.missing) << c.text;
    }
}

// ---------------------------------------------------------------- research records

class RetrievedCasesTest : public ::testing::Test {};

// Builds one successful get_case_detail event as stored JSON. With full = false the preview is
// marked summary_only and gets its own id and hash, so the two events in the test below are
// different sources and differ in whether the text was read.
std::string case_detail_event(const std::string& number, bool full) {
    agent_store::payload::ToolExecution e;
    e.tool_name = "get_case_detail";
    e.outcome = "succeeded";
    agent_store::ToolExecutionDisplay d;
    d.success = true;
    agent_store::ToolExecutionPreview p;
    if (!full) p.status = "summary_only";
    agent_store::DetailCitation dc;
    dc.kind = "case";
    dc.target_id = full ? "case:c1" : "case:c2";
    dc.label = number;
    dc.case_no = number;
    dc.content_chars = 120;
    dc.content_hash = std::string(64, full ? 'a' : 'b');
    dc.issued = true;
    p.detail_citation = dc;
    d.result_preview = p;
    e.display = d;
    return agent_store::run_event_payload_to_json(agent_store::RunEventPayload{e}).dump();
}

// Only a case whose full text was fetched counts as retrieved, so the summary_only event is left
// out and one number remains. The results are tied to the data space and to a workspace that is
// not archived; otherwise the answer is an empty list, not an error.
TEST(DraftingRetrievedCases, FromTheWorkspaceResearch) {
    citation_preview::testing::CompletedTurn turn;
    turn.tool_event(case_detail_event("（2021）京01民终1234号", true));
    turn.tool_event(case_detail_event("（2020）沪01民终5678号", false));
    auto& pool = citation_preview::testing::CompletedTurn::database().pool();
    auto got = collect_retrieved_cases(pool, turn.space, turn.workspace);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(case_key((*got)[0]), "2021京01民终1234号");

    // Another data space, or an archived workspace, reads nothing.
    auto other = collect_retrieved_cases(pool, core::new_uuid_v4(), turn.workspace);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->empty());
    citation_preview::testing::CompletedTurn::exec("UPDATE workbench_workspaces SET archived_at = " +
                                                   citation_preview::testing::q(citation_preview::testing::kStamp) +
                                                   " WHERE id = " + citation_preview::testing::q(turn.workspace));
    auto archived = collect_retrieved_cases(pool, turn.space, turn.workspace);
    ASSERT_TRUE(archived.has_value());
    EXPECT_TRUE(archived->empty());
}

// ---------------------------------------------------------------- the command

TEST_F(DraftingCheckTest, CommandAnswersTheReport) {
    create_settings();
    commands::CommandTable table;
    commands::ManagedState state;
    register_drafting_check_commands(table);
    // The same draft and type as in the first test, so the counts can be compared: two
    // placeholders, 此致 missing and three cases. The title names the declared type and therefore
    // changes nothing.
    const Json args{{"markdown", read_draft("civil_complaint.md")}, {"docType", "civil_complaint"}, {"title", "民事起诉状"}};
    auto answer = commands::call_command(table, state,
                                         {"check_drafting_document_v5", commands::CommandPayload::json(args), {}});
    ASSERT_TRUE(answer.ok()) << (answer.error() ? answer.error()->text() : "");
    const Json j = *answer.json();
    EXPECT_EQ(j["placeholders"].size(), 2u);
    EXPECT_EQ(j["missingSections"], Json::array({"此致"}));
    EXPECT_EQ(j["caseTotal"], 3);
    EXPECT_TRUE(j.contains("summary"));

    // Arguments without any markdown are refused, unlike an empty draft, which is checked and
    // reported.
    auto refused = commands::call_command(table, state,
                                          {"check_drafting_document_v5", commands::CommandPayload::json(Json::object()), {}});
    EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace qm::drafting_check
