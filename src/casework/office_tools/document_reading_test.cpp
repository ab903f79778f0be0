/*
 * Compares whole answers of the document search and the small text helpers, so a change in wording
 * or spacing fails just like a change in logic. The table cases pass their query through
 * split_query_terms before searching, so splitting and finding are tested together.
 */
#include "casework/office_tools/document_reading.h"

#include <gtest/gtest.h>

namespace qm::office_tools {
namespace {

// Ten paragraphs "段0" … "段9", the hits marked with a word.
std::string ten_paragraphs(std::initializer_list<int> hits) {
    std::string out;
    for (int i = 0; i < 10; ++i) {
        out += "段" + std::to_string(i);
        for (int h : hits)
            if (h == i) out += " Deadline";
        // Odd paragraphs get a second line and even ones end in two blank lines. This shows that a
        // paragraph keeps its inner line break and that extra blank lines do not shift the
        // numbers.
        out += i % 2 ? "\n第二行\n\n" : "\n\n\n";
    }
    return out;
}

TEST(DocumentReading, HitsComeWithTheirContextAndNearWindowsMerge) {
    struct Case {
        std::string text;
        std::string query;
        std::size_t context, max_chars;
        bool one_line;
        std::string body;  // after the two header lines
    };
    // The header states a context of 1, so cases that use it must have context 1.
    const std::string head = "（段号是本工具按空行切的段号，从 0 起，与 docx_read 的 [#n] 不同；命中段前后各带 1 段上下文，区间之间用 …… 分隔。）\n\n";
    // In turn: windows 2–4 and 4–6 merging; a hit through the second term, with the last window
    // clamped at paragraph 9; one-line mode skipping the blank line; and a budget of 6, spent by
    // four characters and a separator, which leaves [#1] empty.
    const std::vector<Case> cases = {
        {ten_paragraphs({3, 5}), "deadline", 1, 50000, false,
         "【本机读取 · 找内容「deadline」 · 命中 2 段 / 共 10 段】\n" + head +
             "[#2] 段2\n\n[#3] 段3 Deadline\n第二行\n\n[#4] 段4\n\n[#5] 段5 Deadline\n第二行\n\n[#6] 段6"},
        {ten_paragraphs({3, 9}), "无此词|DEADLINE", 1, 50000, false,
         "【本机读取 · 找内容「无此词|DEADLINE」 · 命中 2 段 / 共 10 段】\n" + head +
             "[#2] 段2\n\n[#3] 段3 Deadline\n第二行\n\n[#4] 段4\n\n……\n\n[#8] 段8\n\n[#9] 段9 Deadline\n第二行"},
        {"甲,1\n乙,2\n\n丙,3\n", "乙", 1, 50000, true,
         "【本机读取 · 找内容「乙」 · 命中 1 段 / 共 3 段】\n" + head + "[#0] 甲,1\n\n[#1] 乙,2\n\n[#2] 丙,3"},
        {"一二三四\n\n五六七八\n", "五", 1, 6, false,
         "【本机读取 · 找内容「五」 · 命中 1 段 / 共 2 段】\n" + head +
             "[#0] 一二三四\n\n[#1] \n\n（输出已达 max_chars=6 字上限，已截断，后面还有内容；可把 query 写得更具体、减小 context，或调大 max_chars，上限 200000）"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_in_document_text(c.text, c.query, split_query_terms(c.query), c.context, c.max_chars, c.one_line), c.body)
            << c.query;
    // The miss still reports how many paragraphs were searched.
    EXPECT_EQ(find_in_document_text("甲\n\n乙", "丙", {"丙"}, 2, 50000, false),
              "【本机读取 · 找内容「丙」】未命中：全文 2 段里没有「丙」。这就是结论，不要再用别的工具（grep / python 等）去找；可以换个说法再查，或不带 query 读全文。");
    EXPECT_EQ(split_query_terms(" A | |b|"), (std::vector<std::string>{"a", "b"}));
}

TEST(DocumentReading, WordFieldWordsGoAndScansAreSentToRecognition) {
    struct Case {
        std::string in, out;
    };
    // The words go only where they stand as field codes: PAGEANT and a HYPERLINK without a target
    // are ordinary text and stay.
    const std::vector<Case> cases = {
        {"目录 PAGE 3", "目录  3"},
        {"第 PAGE 页 共 NUMPAGES 页", "第  页 共  页"},
        {"PAGEANT 与 NUMPAGES", "PAGEANT 与 "},
        {"详见 HYPERLINK \"https://example.com/a\" \\h 链接", "详见链接"},
        {"HYPERLINK 单独出现", "HYPERLINK 单独出现"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_word_field_noise(c.in), c.out) << c.in;
    const std::string base = "这是扫描件或需要识别的文件，本工具不上传。需要识别请用 ocr_extract（走软件设置里的 OCR 通道，本地或云端，回执首行写明）。";
    EXPECT_EQ(scan_file_note("PNG"), "【本机读取 · 格式：png】" + base + "图片也可以直接用 read 工具查看（视觉模型下你能看到内容）。");
    EXPECT_EQ(scan_file_note("pptx"), "【本机读取 · 格式：pptx】" + base + "PowerPoint 本机暂不能直接读文字。");
    // Neither a picture nor PowerPoint, so nothing follows the common text.
    EXPECT_EQ(scan_file_note("pdf"), "【本机读取 · 格式：pdf】" + base);
}

}  // namespace
}  // namespace qm::office_tools
