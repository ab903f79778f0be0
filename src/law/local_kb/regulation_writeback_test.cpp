/*
 * Checks the regulation write-back, the note-name helpers and the cached article notes against
 * exact strings. The write-back tests share a fixture that gives each test its own folder under
 * QM_TEST_HOME and a clock moved by hand, so that the note, its header times and log.md can be
 * compared byte for byte. The name tests need no folder, and the article-note tests work in
 * memory: they render or spell out a note and read it back through single_article_body.
 */
#include "law/local_kb/regulation_writeback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/core/hash.h"
#include "law/local_kb/article_text.h"
#include "foundation/core/ids.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A file that cannot be opened reads as an empty string, so a missing note or log shows up as a
// failed comparison in the test itself.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one byte after each hit, so overlapping hits count too: "aa" is found twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class RegulationWriteBackTest : public ::testing::Test {
protected:
    // The fresh UUID keeps tests that run at the same time out of each other's folders. TZ is set
    // to UTC so that a date taken in local time still reads 2026-01-01 on any machine.
    void SetUp() override {
        const char* home = std::getenv("QM_TEST_HOME");
        ASSERT_NE(home, nullptr);
        root_ = fs::path(home) / ("kb-reg-" + core::new_uuid_v4());
        fs::create_directories(root_);
        ::setenv("TZ", "UTC", 1);
    }
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static Json detail(Json data) { return Json{{"data", std::move(data)}}; }
    fs::path root_;
    core::ManualClock clock_{core::SystemTime{std::chrono::seconds{1'767'225'600}}};  // 2026-01-01T00:00:00Z
};

// Three lines count as articles: 第一条, the indented 第 十二 条 with blanks inside, and 第一百零一条之一. The
// chapter line, 第X条 and the mention in mid-sentence do not, which gives the expected 3.
TEST_F(RegulationWriteBackTest, NoteTextFileNameAndOneLogLine) {
    const Json answer = detail({{"fgmc", " 中华人民共和国民法典 "},
                                {"fgid", "ab-12_cd/34"},
                                {"content", "\n第一条 为了保护民事主体的合法权益。\n\u3000第 十二 条 自然人。\n第一百零一条之一 新增。\n"
                                            "第一章 总则\n第X条 不算\n  正文第一条不算\n"},
                                {"sxx", "现行有效"},
                                {"xljb_1", " "}});
    auto written = ingest_regulation_detail(root_, answer, clock_);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ((*written)->article_count, 3u);
    // The name carries the id without its punctuation: "ab-12_cd/34" becomes "ab12cd34", while the
    // note's text and the log keep the id as it came.
    EXPECT_EQ((*written)->note_path, root_ / "raw/notes/[元典法规] 中华人民共和国民法典_ab12cd34.md");
    // The outer line feeds are gone but the ideographic space before 第 十二 条 stays; the header's
    // content_sha256 is taken over exactly this trimmed text. The blank "xljb_1" is treated as
    // missing and shows as 未标注效力级别.
    const std::string content =
        "第一条 为了保护民事主体的合法权益。\n\u3000第 十二 条 自然人。\n第一百零一条之一 新增。\n第一章 总则\n第X条 不算\n  正文第一条不算";
    EXPECT_EQ(read_file((*written)->note_path),
              "---\ntype: Raw Legal Material\nkb_level: L1\nwiki_status: pending_review\n"
              "validity_scope: current_or_unspecified\ningest_source: yuandian\nrefer_date: \n"
              "fetched_at: 2026-01-01T00:00:00Z\ncontent_sha256: " +
                  core::sha256_hex(content) +
                  "\n---\n# 中华人民共和国民法典\n\n"
                  "> 来源：元典开放平台 `rh_fg_detail` | 查询时间：2026-01-01T00:00:00Z\n"
                  "> 法规 ID：`ab-12_cd/34` | 效力级别：未标注效力级别 | 时效性：现行有效\n"
                  "> 发布日期：未标注 | 实施日期：未标注 | 发布部门：未标注\n\n" +
                  content + "\n");
    // No log existed before, so the "# log" heading is expected along with the first entry.
    const std::string log = read_file(root_ / "log.md");
    EXPECT_EQ(log, "# log\n- 2026-01-01 QuillMark 写回 L1 元典法规 `ab-12_cd/34`《中华人民共和国民法典》→ `" +
                       display_note_path(root_, (*written)->note_path) +
                       "`（wiki_status=pending_review，待知识库维护复核提升）\n");

    // The same regulation again: the note replaced, no second log line.
    clock_.advance(std::chrono::hours(1));
    ASSERT_TRUE(ingest_regulation_detail(root_, answer, clock_).has_value());
    EXPECT_NE(read_file((*written)->note_path).find("fetched_at: 2026-01-01T01:00:00Z"), std::string::npos);
    EXPECT_EQ(read_file(root_ / "log.md"), log);
}

TEST_F(RegulationWriteBackTest, HistoricalKeysIdsAndNoRegulation) {
    struct Case {
        Json context;
        std::string file_suffix, marker, refer_line;
    };
    // With a refer_date, trimmed of its blanks, the date goes into the file name, the header and
    // the log marker. Without one the file name ends in "_history", the marker says "historical"
    // and the header's refer_date stays empty.
    for (const auto& c : std::vector<Case>{
             {{{"mode", "historical_research_only"}, {"refer_date", " 2019-05-01 "}}, "_history_2019-05-01",
              "元典法规 `FG1@2019-05-01`", "refer_date: 2019-05-01\n"},
             {{{"mode", "historical_research_only"}}, "_history", "元典法规 `FG1@historical`", "refer_date: \n"}}) {
        Json answer = detail({{"title", "公司法"}, {"id", "FG1"}, {"content", "第一条 x"}});
        answer["_quillmark_validity_context"] = c.context;
        auto written = ingest_regulation_detail(root_, answer, clock_);
        ASSERT_TRUE(written.has_value() && written->has_value());
        EXPECT_EQ((*written)->note_path.filename().string(), "[元典法规] 公司法_FG1" + c.file_suffix + ".md");
        const std::string note = read_file((*written)->note_path);
        EXPECT_NE(note.find("validity_scope: historical_research_only\n"), std::string::npos);
        EXPECT_NE(note.find(c.refer_line), std::string::npos);
        // Both rounds write to the same log.md. One hit for each marker shows that the dated and
        // the undated version of the same law are logged as separate entries.
        EXPECT_EQ(occurrences(read_file(root_ / "log.md"), c.marker), 1u);
    }
    // An id without ASCII letters or digits leaves nothing for the file name, which then says
    // "unknown".
    auto chinese_id = ingest_regulation_detail(root_, detail({{"fgmc", "甲"}, {"fgid", "国法一号"}, {"content", "x"}}), clock_);
    EXPECT_EQ((*chinese_id)->note_path.filename().string(), "[元典法规] 甲_unknown.md");
    // A "fgid" that is present but not a text does not fall back to "id": the note says `unknown`,
    // not "z".
    auto numeric_id = ingest_regulation_detail(root_, detail({{"fgmc", "乙"}, {"fgid", 7}, {"id", "z"}, {"content", "x"}}), clock_);
    EXPECT_NE(read_file((*numeric_id)->note_path).find("法规 ID：`unknown`"), std::string::npos);

    // The four answers lack, in turn, the data, a non-blank content, a title and a data object.
    // None of them is an error: the call succeeds and holds no result.
    for (const Json& none : {Json::object(), detail({{"fgmc", "甲"}, {"content", "  "}}), detail({{"content", "x"}}),
                             Json{{"data", "x"}}}) {
        auto r = ingest_regulation_detail(root_, none, clock_);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value()) << none.dump();
    }
}

TEST_F(RegulationWriteBackTest, LogsWithoutFinalLineFeedOrNotText) {
    std::ofstream(root_ / "log.md", std::ios::binary) << "# 我的日志\n- 旧行";
    // The old log ends without a line feed, so one has to be added before the new entry, or the
    // entry would run on from 旧行.
    ASSERT_TRUE(ingest_regulation_detail(root_, detail({{"fgmc", "甲"}, {"fgid", "A"}, {"content", "x"}}), clock_));
    const std::string log = read_file(root_ / "log.md");
    EXPECT_TRUE(log.starts_with("# 我的日志\n- 旧行\n- 2026-01-01 QuillMark 写回 L1 元典法规 `A`《甲》")) << log;

    // The bytes 0xff and 0xfe cannot occur in UTF-8, so this log is not text. The call must report
    // Io and leave these bytes as they are.
    const std::string not_text = "# log\n\xff\xfe 旧日志\n";
    std::ofstream(root_ / "log.md", std::ios::binary | std::ios::trunc) << not_text;
    auto r = ingest_regulation_detail(root_, detail({{"fgmc", "乙"}, {"fgid", "B"}, {"content", "x"}}), clock_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LocalKbError::Kind::Io);
    EXPECT_EQ(read_file(root_ / "log.md"), not_text);
    // The note is on disk although the call failed, so an Io answer does not mean that nothing was
    // written.
    EXPECT_TRUE(fs::exists(root_ / "raw/notes/[元典法规] 乙_B.md"));
}

TEST(RegulationNames, StemsAndDisplayPaths) {
    EXPECT_EQ(sanitize_note_stem("民法典: 合同/编"), "民法典- 合同-编");
    // The run of blank, tab and line feed shrinks to one space, giving "_甲 乙._" between the outer
    // blanks; trimming both ends then leaves "甲 乙".
    EXPECT_EQ(sanitize_note_stem("  _甲 \t\n 乙._ "), "甲 乙");
    // The cut at 100 characters keeps the 99 letters and the space after them, and the trim that
    // follows removes the space. Trimming before the cut would leave a name that ends in a blank.
    const std::string long_title = std::string(99, 'a') + " .-" + std::string(50, 'b');
    EXPECT_EQ(sanitize_note_stem(long_title), std::string(99, 'a'));
    // Each "?" becomes "-", and trimming hyphens then leaves nothing, so callers must be ready for
    // an empty stem.
    EXPECT_EQ(sanitize_note_stem("???"), "");
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(display_note_path({}, fs::path(home) / "kb" / "a.md"), "~/kb/a.md");
    EXPECT_EQ(display_note_path({}, "/elsewhere/a.md"), "/elsewhere/a.md");
}

}  // namespace
}  // namespace qm::local_kb

namespace qm::local_kb {
namespace {

// A cached article of a past version is written with its warning banner
// above the text; reading the note back yields the article without it.
TEST(DetailNoteTest, AHistoricalArticleNoteReadsBackWithoutItsBanner) {
    Json answer{{"code", 200},
                {"data",
                 {{"id", "ft-577"}, {"fgmc", "中华人民共和国合同法"}, {"ftnum", "第一百零七条"}, {"sxx", "失效"},
                  {"content", "当事人一方不履行合同义务的，应当承担违约责任。"}}}};
    // Copied before the validity mark is added, so the loop below sees the same article once as
    // historical and once as current.
    const Json current = answer;
    answer["_quillmark_validity_context"] = Json{{"mode", "historical_research_only"}};
    const auto identity = law_identity_of_name("中华人民共和国合同法 第一百零七条", 107);
    ASSERT_TRUE(identity);
    // Both notes must give back the same body: the banner of the historical one may not leak into
    // the article text.
    for (const Json& a : {answer, current}) {
        const auto note = detail_note_of("rh_ft_detail", a);
        ASSERT_TRUE(note);
        const std::string text = render_detail_note(*note, "rh_ft_detail", "2026-03-10 17:00:00");
        EXPECT_EQ(single_article_body(text, *identity), "当事人一方不履行合同义务的，应当承担违约责任。") << text;
    }
    // A banner that never ends in a blank line holds no article.
    EXPECT_EQ(single_article_body("---\nquery_type: rh_ft_detail\ntype: 法条\n---\n\n# 中华人民共和国合同法 第一百零七条\n\n"
                                  "> validity_scope: historical_research_only\n> 时效性：失效\n",
                                  *identity),
              std::nullopt);
}

// A cached article note is read only under its opening heading, and only
// when it holds that one article.
TEST(DetailNoteTest, ACachedArticleNeedsItsOpeningHeadingAndNoFurtherArticle) {
    // The number 585 and the heading's 第五百八十五条 name the same article; every case below is read for
    // this one identity.
    const auto identity = law_identity_of_name("中华人民共和国民法典 第五百八十五条", 585);
    ASSERT_TRUE(identity);
    const std::string head = "---\nquery_type: rh_ft_detail\ntype: 法条\n---\n";
    struct Case {
        std::string body;
        std::optional<std::string> article;
    };
    // Each case is a note body and the article expected from it; nullopt means that the note must
    // be refused as a whole, not read in part.
    const Case cases[] = {
        {"\n# 中华人民共和国民法典 第五百八十五条\n\n当事人可以约定违约金。\n", "当事人可以约定违约金。"},
        {"# 中华人民共和国民法典 第五百八十五条\n当事人可以约定违约金。", "当事人可以约定违约金。"},
        // The heading is not the body's first line.
        {"前言\n\n# 中华人民共和国民法典 第五百八十五条\n\n当事人可以约定违约金。\n", std::nullopt},
        {"\n当事人可以约定违约金。\n# 中华人民共和国民法典 第五百八十五条\n", std::nullopt},
        // The opening heading names another article.
        {"\n# 中华人民共和国民法典 第五百八十六条\n\n当事人可以约定定金。\n", std::nullopt},
        // A second article (or its 之 part) inside the body.
        {"\n# 中华人民共和国民法典 第五百八十五条\n\n当事人可以约定违约金。\n第五百八十六条 当事人可以约定定金。\n",
         std::nullopt},
        {"\n# 中华人民共和国民法典 第五百八十五条\n\n当事人可以约定违约金。\n  第十条之一 另一条。\n", std::nullopt},
        {"\n# 中华人民共和国民法典 第五百八十五条\n\n第五百八十五条 当事人可以约定违约金。\n", std::nullopt},
        // A mention inside a sentence is no heading.
        {"\n# 中华人民共和国民法典 第五百八十五条\n\n依照第五百八十四条确定损失。\n", "依照第五百八十四条确定损失。"},
    };
    for (const auto& c : cases) EXPECT_EQ(single_article_body(head + c.body, *identity), c.article) << c.body;
}

}  // namespace
}  // namespace qm::local_kb
