/*
 * Checks the renderer on hand-built elements and the client against a fake server. The render
 * tests compare exact output, so wording, blank lines and thresholds are all pinned. The client
 * tests queue scripted answers, make real calls, then inspect both the outcome and the requests
 * the server recorded. Pacing is shortened through the options, and the timing checks leave slack
 * for slow machines.
 */
#include "case/ocr_engines/textin.h"

#include <gtest/gtest.h>

#include <future>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "fakes/fake_textin.h"
#include "case/ocr_engines/test_support.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeTextIn;
using testing::TempDir;

// Written out again rather than shared with the renderer, so a change of wording there fails here.
const std::string kWhole = "〔这一页被识别成整张图片，表格结构可能不准，建议核对原件〕";
const std::string kGarbage = "〔已删除无法识别的乱码〕";

// repeat("字", 100) is 100 characters but 300 bytes, which shows that the card limit counts
// characters.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Page and subtype come last because most elements need neither; passing nullopt as the page
// stands for an element without one.
ParseElement el(std::string type, std::string text, std::optional<std::int32_t> page = 1,
                std::optional<std::string> sub = std::nullopt) {
    return ParseElement{std::move(type), std::move(sub), std::move(text), page};
}

// Covers both sides of the 100-character limit: 100 is refused in strict mode, while 99 passes
// with a label in front of the text.
TEST(TextInRender, BigCards) {
    auto card100 = el("Image", repeat("字", 100), 3, "card");
    EXPECT_EQ(render_textin_elements({card100}, 0, false).error(),
              "TextIn 把这一页识别成整块图片（元素 sub_type=card，文字 100 字），表格和水印会混在一起，本次结果不采用");
    auto card99 = el("Image", repeat("字", 99), 3, "card");
    EXPECT_EQ(render_textin_elements({card99}, 0, false),
              "--- 第 3 页 ---\n\n[版面识别为整块图片，结构不可信]\n" + repeat("字", 99));
    // The upper-case subtype checks that matching ignores case.
    auto alone = el("Image", repeat("字", 120), 2, "CARD");
    EXPECT_EQ(render_textin_elements({alone}, 0, true), "--- 第 2 页 ---\n\n" + kWhole + "\n\n" + repeat("字", 120));
    // A big card's page is marked even when nothing of it is left to show.
    auto blank = el("Image", repeat("字", 120), 2, "card");
    auto other = el("NarrativeText", "正文内容在第一页", 1);
    auto out = render_textin_elements({other, blank}, 0, true);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("--- 第 2 页 ---\n\n" + kWhole), std::string::npos);
}

TEST(TextInRender, ForeignScripts) {
    // A thousand ordinary characters dilute the three Korean ones in the table cell to 0 percent,
    // so they count as misreading and not as the document's language.
    const auto body = el("NarrativeText", repeat("中", 1000));
    const auto cell = el("Table", "金额가나다合计");
    EXPECT_EQ(render_textin_elements({body, cell}, 0, false).error(),
              "TextIn 在表格或正文里识别出非中日英文字（韩文），本次结果不采用");
    auto kept = render_textin_elements({body, cell}, 0, true);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("金额" + kGarbage + "合计"), std::string::npos);
    EXPECT_TRUE(has_textin_quality_note(*kept));
    EXPECT_EQ(ocr_text_coverage_state(*kept), "partial");

    // A Thai document is not scattered garbage: left as it is in both modes.
    const auto thai = el("NarrativeText", "ภาษาไทยภาษา中文");
    // 11 of the 13 characters are Thai, 84 percent, well over the limit of 20; neither the strict
    // refusal nor the removal applies.
    for (bool degraded : {false, true}) {
        auto r = render_textin_elements({thai}, 0, degraded);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "--- 第 1 页 ---\n\nภาษาไทยภาษา中文");
    }
    // Korean inside an image of a sparse document is dropped, never a refusal.
    const auto image = el("Image", "한국어 그림");
    // Image text is not counted, so the foreign share is 0 and the picture is dropped before
    // rendering in either mode.
    for (bool degraded : {false, true}) {
        auto r = render_textin_elements({body, image}, 0, degraded);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->find("한"), std::string::npos);
    }
    // One character from each remaining range; Hiragana must have no name, or Japanese text would
    // be refused.
    EXPECT_EQ(non_cjk_script_name(U'ก'), "泰文");
    EXPECT_EQ(non_cjk_script_name(U'অ'), "孟加拉文");
    EXPECT_EQ(non_cjk_script_name(U'क'), "天城文");
    EXPECT_FALSE(non_cjk_script_name(U'あ'));
    EXPECT_EQ(ocr_text_coverage_state("普通文本"), "verified");
    EXPECT_EQ(ocr_text_coverage_state("【家里 OCR 缺页】"), "partial");
    EXPECT_EQ(ocr_text_coverage_state("借条\n【待核对】人民币于拾万元整"), "partial");
}

TEST(TextInRender, PageFurnitureAndRepeats) {
    // The plain page counter disappears, while the footers with a verification code and a number
    // stay, in input order.
    auto r = render_textin_elements({el("Footer", "第 3 页 共 10 页"), el("Footer", "验证码：A1B2"),
                                     el("Footer", "No. 2026-0012"), el("NarrativeText", "正文")},
                                    0, false);
    EXPECT_EQ(r, "--- 第 1 页 ---\n\n验证码：A1B2\n\nNo. 2026-0012\n\n正文");
    // With its only element dropped, the page gets no heading either, and the result is a success
    // with empty text.
    EXPECT_EQ(render_textin_elements({el("Header", "某某法院", 4)}, 0, false), "");
    // Three copies on one page reach the limit and all vanish; the next two cases show that two
    // copies stay, and that copies are counted per page.
    auto three = render_textin_elements({el("NarrativeText", "原件", 5), el("NarrativeText", "原件", 5),
                                         el("NarrativeText", "原件", 5), el("NarrativeText", "正文", 5)},
                                        0, false);
    EXPECT_EQ(three, "--- 第 5 页 ---\n\n正文");
    auto two = render_textin_elements({el("NarrativeText", "原件", 5), el("NarrativeText", "原件", 5)}, 0, false);
    EXPECT_EQ(two, "--- 第 5 页 ---\n\n原件\n\n原件");
    auto spread = render_textin_elements(
        {el("NarrativeText", "原件", 1), el("NarrativeText", "原件", 2), el("NarrativeText", "原件", 3)}, 0, false);
    EXPECT_EQ(spread, "--- 第 1 页 ---\n\n原件\n\n--- 第 2 页 ---\n\n原件\n\n--- 第 3 页 ---\n\n原件");
}

TEST(TextInRender, PagesStampsAndFormulas) {
    // A missing page number counts as page 1 of the piece, so offset 50 gives 51.
    EXPECT_EQ(render_textin_elements({el("Text", "甲", std::nullopt)}, 50, false), "--- 第 51 页 ---\n\n甲");
    EXPECT_EQ(render_textin_elements({el("Text", "甲", std::nullopt)}, 0, false), "--- 第 1 页 ---\n\n甲");
    // 0 + (-3) is below the first page and is raised to 1.
    EXPECT_EQ(render_textin_elements({el("Text", "甲", -3)}, 0, false), "--- 第 1 页 ---\n\n甲");
    EXPECT_EQ(render_textin_elements({el("Text", "甲", 1)}, 50, false), "--- 第 51 页 ---\n\n甲");
    // Strips the shape word, the full-width colon and the filler squares on both sides of the
    // name.
    EXPECT_EQ(render_textin_elements({el("Image", "椭圆章：■某某科技有限公司■", 1, "stamp")}, 0, false),
              "--- 第 1 页 ---\n\n[印章：某某科技有限公司]");
    EXPECT_EQ(render_textin_elements({el("Image", "https://example.cn/v", 1, "qrcode")}, 0, false),
              "--- 第 1 页 ---\n\n[二维码：https://example.cn/v]");
    EXPECT_EQ(clean_formula_fragments("重 $\\mathrm{kg}$"), "重 kg");
    EXPECT_EQ(clean_formula_fragments("$ 12.5 $元"), "12.5元");
    EXPECT_EQ(clean_formula_fragments("$10\\%$"), "10%");
    // An unknown command loses its backslash but keeps its word.
    EXPECT_EQ(clean_formula_fragments("$\\times$"), "times");
    // "^" is outside the accepted characters, so the formula stays as it was, dollar signs
    // included.
    EXPECT_EQ(clean_formula_fragments("$m^{2}$"), "$m^{2}$");
    EXPECT_EQ(clean_formula_fragments("无公式"), "无公式");
}

TEST(TextInRoute, AcceptedFilesAndErrorClasses) {
    EXPECT_TRUE(textin_accepts_file("A.PDF", 1));
    // 10'485'760 bytes is 10 × 1024 × 1024 and still accepted; one byte more is not, and neither
    // is an empty file.
    EXPECT_TRUE(textin_accepts_file("a.webp", 10'485'760));
    EXPECT_FALSE(textin_accepts_file("a.png", 10'485'761));
    EXPECT_FALSE(textin_accepts_file("a.pdf", 0));
    EXPECT_FALSE(textin_accepts_file("a.docx", 5));
    EXPECT_EQ(classify_textin_error(40302, ""), TextInErrorClass::QuotaExhausted);
    // Code 40306 is told apart by its message alone: the same code gives three classes here. The
    // wording has no effect under code 500, as the last line shows.
    EXPECT_EQ(classify_textin_error(40306, "请求过于频繁"), TextInErrorClass::RateLimited);
    EXPECT_EQ(classify_textin_error(40306, "超过页数"), TextInErrorClass::QuotaExhausted);
    EXPECT_EQ(classify_textin_error(40306, "别的"), TextInErrorClass::Other);
    EXPECT_EQ(classify_textin_error(500, "频繁"), TextInErrorClass::Other);
}

class TextInClient : public ::testing::Test {
protected:
    FakeTextIn textin;
    TempDir dir;
    // Both paths are made by dir.write, so dir must stay declared above them: members are
    // initialised in order of declaration.
    std::filesystem::path png = dir.write("证据 1.png", "PNGDATA");
    std::filesystem::path pdf = dir.write("卷宗.pdf", "%PDF-1.7");

    TextInOptions options(int pages = 3) {
        TextInOptions o;
        o.base = textin.base();
        // Shrinks the waits twentyfold: 600 ms between calls becomes 30 ms, the 800 ms back-off 40
        // ms, and the 1.2 s between chunks 60 ms.
        o.pace = 0.05;
        o.page_count = [pages](const std::filesystem::path&) -> std::optional<int> { return pages; };
        return o;
    }
    // Folds the three outcomes into one string, so a failed comparison prints the failure's
    // message instead of an opaque variant.
    static std::string text_of(const TextInOutcome& r) {
        if (auto* t = std::get_if<TextInText>(&r)) return t->text;
        if (auto* f = std::get_if<TextInFailure>(&r)) return "FAILED: " + f->message;
        return "BUSY";
    }
};

TEST_F(TextInClient, SendsTheFileAloneAndRendersTheAnswer) {
    auto r = textin_free_parse_file(png, true, false, options());
    EXPECT_EQ(text_of(r), "--- 第 1 页 ---\n\n默认识别文本");
    const auto seen = textin.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The request carries no credentials, and the form holds the file part and nothing else,
    // without a content type of its own.
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_TRUE(seen[0].body.framed_by_length());
    ASSERT_EQ(seen[0].body.form.size(), 1u);
    EXPECT_EQ(seen[0].body.form[0].name, "file");
    EXPECT_EQ(seen[0].body.form[0].filename, "证据 1.png");
    EXPECT_FALSE(seen[0].body.form[0].content_type);
    EXPECT_EQ(seen[0].body.form[0].value, "PNGDATA");
}

TEST_F(TextInClient, ThrottlingIsRiddenTwiceThenReported) {
    // One answer for the first attempt and one for each of the two retries. The third is reported
    // with its own message and without the quota flag.
    for (int i = 0; i < 3; ++i) textin.script({200, R"({"code":40306,"message":"请求过于频繁"})"});
    auto r = textin_free_parse_file(png, true, false, options());
    ASSERT_TRUE(std::holds_alternative<TextInFailure>(r));
    EXPECT_EQ(std::get<TextInFailure>(r), (TextInFailure{"请求过于频繁", false}));
    EXPECT_EQ(textin.seen().size(), 3u);
    // The log gives the unscaled waits, 800 × 1 and 800 × 2 ms, although pace makes the real ones
    // shorter.
    int lines = 0;
    for (const auto& l : base::recent_log_lines()) {
        lines += l.find("[ocr] textin-free 被限流,退避 800ms 后重试(第 1/2 次)") != std::string::npos;
        lines += l.find("[ocr] textin-free 被限流,退避 1600ms 后重试(第 2/2 次)") != std::string::npos;
    }
    // At least two, because the log may also hold lines from other calls in the same process.
    EXPECT_GE(lines, 2);
}

TEST_F(TextInClient, AnswersThatEndTheCall) {
    // Covers a quota code with and without a message, a success without data, and a plain error.
    // Without a message the text is built from the code.
    struct Case {
        FakeTextIn::Answer answer;
        TextInFailure failure;
    } cases[] = {
        {{200, R"({"code":40303})"}, {"TextIn 返回错误码 40303", true}},
        {{200, R"({"code":40302,"message":"额度已用完"})"}, {"额度已用完", true}},
        {{200, R"({"code":200,"data":null})"}, {"TextIn 返回成功但未解析出任何文本内容", false}},
        {{200, R"({"code":500,"message":"内部错误"})"}, {"内部错误", false}},
    };
    for (const auto& c : cases) {
        textin.script(c.answer);
        auto r = textin_free_parse_file(png, true, false, options());
        ASSERT_TRUE(std::holds_alternative<TextInFailure>(r)) << c.answer.body;
        EXPECT_EQ(std::get<TextInFailure>(r), c.failure);
    }
    const std::string page = "<html><body>" + repeat("网关错误", 100) + "</body></html>";
    textin.script({502, page});
    auto html = textin_free_parse_file(png, true, false, options());
    const std::string msg = std::get<TextInFailure>(html).message;
    EXPECT_TRUE(msg.starts_with("TextIn 响应解析失败: ")) << msg;
    // The quoted start is cut by characters: 12 of tags plus 188 of Chinese text make 200. Cutting
    // by bytes would give a different text.
    EXPECT_TRUE(msg.ends_with("(原始响应前 200 字: " + std::string(core::prefix_scalars(page, 200)) + ")")) << msg;
    // A repeated key makes the answer invalid, even though both values agree.
    textin.script({200, R"({"code":200,"code":200})"});
    auto dup = textin_free_parse_file(png, true, false, options());
    EXPECT_NE(std::get<TextInFailure>(dup).message.find("duplicate key"), std::string::npos);
}

TEST_F(TextInClient, RequestDeadlineIsHonoured) {
    // The answer is held for 1500 ms while the client may wait 200. Returning within 1200 ms
    // proves that the client gave up by itself.
    textin.script({200, R"({"code":200})", 1500ms});
    auto o = options();
    o.request_timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = textin_free_parse_file(png, true, false, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    ASSERT_TRUE(std::holds_alternative<TextInFailure>(r));
    EXPECT_TRUE(std::get<TextInFailure>(r).message.starts_with("TextIn 请求失败: ")) << std::get<TextInFailure>(r).message;
    EXPECT_FALSE(std::get<TextInFailure>(r).quota_exhausted);
}

TEST_F(TextInClient, OneCallAtATimeSpacedApart) {
    // A slow answer keeps the lane occupied long enough for the second call to find it taken.
    textin.script({200, R"({"code":200,"data":{"elements":[{"type":"Text","text":"慢"}]}})", 400ms});
    auto first = std::async(std::launch::async, [&] { return textin_free_parse_file(png, true, false, options()); });
    while (textin.seen().empty()) std::this_thread::sleep_for(1ms);
    // With wait_for_lane false the call returns at once as busy. The server still has one request
    // afterwards, so the busy call sent nothing.
    auto busy = textin_free_parse_file(png, false, false, options());
    EXPECT_TRUE(std::holds_alternative<TextInLaneBusy>(busy));
    EXPECT_EQ(text_of(first.get()), "--- 第 1 页 ---\n\n慢");
    EXPECT_EQ(textin.seen().size(), 1u);

    auto o = options();
    o.pace = 0.5;  // 300 ms between calls
    (void)textin_free_parse_file(png, true, false, o);
    (void)textin_free_parse_file(png, true, false, o);
    const auto seen = textin.seen();
    // The slow call plus the two spaced ones; the gap is measured between the last two.
    ASSERT_EQ(seen.size(), 3u);
    // The client spaces its calls as it admits them; the fake sees them as
    // they arrive, which a loaded machine can bring closer by some ms.
    EXPECT_GE(seen[2].at - seen[1].at, 250ms);
}

TEST_F(TextInClient, LargePdfsGoInChunksThatKeepTheirPages) {
    // Uneven starts, as when a chunk is cut short by size: 41 to 50 is only ten pages. Offsets
    // must therefore come from first_page and not from a multiple of 40.
    std::vector<std::int32_t> firsts = {1, 41, 51};
    // 60 pages is over the 50 that still go whole, so the splitter is called.
    auto o = options(60);
    int splits = 0;
    o.split = [&](const std::filesystem::path& src, std::uint64_t budget, std::int32_t max_pages)
        -> std::expected<PdfChunkSet, std::string> {
        ++splits;
        EXPECT_EQ(src, pdf);
        EXPECT_EQ(budget, 10'485'760u);
        EXPECT_EQ(max_pages, 40);
        PdfChunkSet set;
        // The set's owner stays empty because the files belong to dir, which outlives the call.
        for (auto f : firsts) set.chunks.push_back({dir.write("chunk" + std::to_string(f) + ".pdf", "%PDF chunk"), f});
        return set;
    };
    // Every chunk's answer says page 1; the headings 1, 41 and 51 come from adding first_page - 1,
    // that is 0, 40 and 50.
    for (int i = 0; i < 3; ++i)
        textin.script({200, R"({"code":200,"data":{"elements":[{"type":"Text","text":"页","page_number":1}]}})"});
    EXPECT_EQ(text_of(textin_free_parse_file(pdf, true, false, o)),
              "--- 第 1 页 ---\n\n页\n\n--- 第 41 页 ---\n\n页\n\n--- 第 51 页 ---\n\n页");
    EXPECT_EQ(splits, 1);

    // The second chunk hits the quota: the call fails as a whole, the first chunk's text is not
    // returned, and the third chunk is never sent.
    textin.script({200, R"({"code":200,"data":{"elements":[{"type":"Text","text":"一"}]}})"});
    textin.script({200, R"({"code":40303,"message":"页数已满"})"});
    // The server's record runs on through the test, so the new requests are counted as a
    // difference.
    const auto before = textin.seen().size();
    auto refused = textin_free_parse_file(pdf, true, false, o);
    EXPECT_EQ(std::get<TextInFailure>(refused), (TextInFailure{"页数已满", true}));
    EXPECT_EQ(textin.seen().size() - before, 2u);

    // 50 pages, or pages that cannot be counted, go whole.
    for (std::optional<int> pages : {std::optional<int>(50), std::optional<int>()}) {
        auto whole = o;
        whole.page_count = [pages](const std::filesystem::path&) { return pages; };
        EXPECT_EQ(text_of(textin_free_parse_file(pdf, true, false, whole)), "--- 第 1 页 ---\n\n默认识别文本");
    }
    // Just the two 60-page calls were split; the two whole ones left the count alone.
    EXPECT_EQ(splits, 2);
}

}  // namespace
}  // namespace qm::ocr_engines
