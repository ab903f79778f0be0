/*
 * Checks the PaddleOCR clients on two levels. The plain tests feed literal text to the result
 * parsers, the submit classifier and the watermark filter. The fixture tests run whole jobs
 * against a local fake service: each scripts the answers to submissions and polls, calls a
 * recognize function with a shortened protocol second, then inspects the returned text, the
 * recorded requests and the reported stages. Where the scripted polls run out, the tests rely on
 * the fake to finish the job by itself.
 */
#include "case/ocr_engines/paddle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "fakes/fake_paddle.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/ocr_engines/test_support.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakePaddle;
using testing::kSecretKey;
using testing::TempDir;

// 31 characters with punctuation, one above the minimum of 30. The happy path expects exactly this
// text back.
const std::string kLong = "第一页的识别结果，内容足够长，可以通过三十个字的最短长度检查。";

// Builds one result line holding all the given pages. Tests that need several lines join the
// output of several calls with newlines.
std::string page_line(std::initializer_list<std::string> pages) {
    core::Json arr = core::Json::array();
    for (const auto& p : pages) arr.push_back({{"markdown", {{"text", p}}}});
    return core::Json{{"result", {{"layoutParsingResults", arr}}}}.dump();
}

TEST(PaddleResult, PagesAndMarkers) {
    EXPECT_EQ(paddle_vl_markdown_from_jsonl(page_line({"甲"}), 1), "甲");
    // A single page normally has no marker; starting at page 7 it gets one.
    EXPECT_EQ(paddle_vl_markdown_from_jsonl(page_line({"甲"}), 7), "--- 第 7 页 ---\n\n甲");
    // A first page of 0 is numbered as 1.
    EXPECT_EQ(paddle_vl_markdown_from_jsonl(page_line({"a", "b", "c"}), 0),
              "--- 第 1 页 ---\n\na\n\n--- 第 2 页 ---\n\nb\n\n--- 第 3 页 ---\n\nc");
    EXPECT_EQ(paddle_vl_markdown_from_jsonl(page_line({"a", "b", "c"}), 41),
              "--- 第 41 页 ---\n\na\n\n--- 第 42 页 ---\n\nb\n\n--- 第 43 页 ---\n\nc");
    // Covers a CRLF ending, a line of spaces, an empty line and a trailing newline. Numbering runs
    // on across result lines, so "b" is page 2.
    EXPECT_EQ(paddle_vl_markdown_from_jsonl(page_line({"a"}) + "\r\n   \n\n" + page_line({"b"}) + "\n", 1),
              "--- 第 1 页 ---\n\na\n\n--- 第 2 页 ---\n\nb");
    // One entry has no text and one has a number for it. Both are passed over, which leaves a
    // single page and therefore no marker.
    const std::string skipped = R"({"result":{"layoutParsingResults":[{"markdown":{}},{"markdown":{"text":7}},{"markdown":{"text":"x"}}]}})";
    EXPECT_EQ(paddle_vl_markdown_from_jsonl(skipped, 1), "x");
    // The valid first line does not rescue the result: a broken second line fails the whole call.
    auto bad = paddle_vl_markdown_from_jsonl(page_line({"a"}) + "\n{oops", 1);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("解析结果行失败: ")) << bad.error();
    EXPECT_EQ(paddle_vl_markdown_from_jsonl(R"({"result":{"layoutParsingResults":[{"markdown":{}}]}})", 1).error(),
              "结果 JSONL 里没有 layoutParsingResults.markdown(可能返回结构变了)");
}

TEST(PaddleSubmit, Classification) {
    auto failed = [](const PaddleSubmitVerdict& v) { return std::get<PaddleFailed>(v).message; };
    // The quota code in the body decides, although the status is 200.
    EXPECT_EQ(failed(classify_paddle_submit_response("PaddleOCR", 200, "12001 额度不足", 0)),
              "PaddleOCR 当日页数上限已用完(HTTP 200, code 12001): 12001 额度不足");
    // The quota wording is enough without the code, and the message still names code 12001.
    EXPECT_EQ(failed(classify_paddle_submit_response("PP-OCRv6", 403, "页数上限", 0)),
              "PP-OCRv6 当日页数上限已用完(HTTP 403, code 12001): 页数上限");
    // The same status 403 is retried when the body speaks of a full queue, so the text takes
    // precedence over the status.
    EXPECT_EQ(std::get<PaddleRetryAfter>(classify_paddle_submit_response("P", 403, "队列已满", 0)).secs, 2u);
    EXPECT_EQ(failed(classify_paddle_submit_response("P", 500, "oops", 0)), "提交任务 HTTP 500: oops");
    // With the 2 seconds of a first refusal, the waits double with each retry: 2, 4, 8. The next
    // line but one shows that a fourth refusal gives up.
    EXPECT_EQ(std::get<PaddleRetryAfter>(classify_paddle_submit_response("P", 429, "", 1)).secs, 4u);
    EXPECT_EQ(std::get<PaddleRetryAfter>(classify_paddle_submit_response("P", 429, "", 2)).secs, 8u);
    EXPECT_EQ(failed(classify_paddle_submit_response("P", 429, "slow", 3)), "提交任务 HTTP 429: slow（已在同一家退避重试 3 次）");
    EXPECT_EQ(std::get<PaddleRetryAfter>(classify_paddle_submit_response("P", 200, "code 10010", 0)).secs, 2u);
    EXPECT_TRUE(std::holds_alternative<PaddleAccepted>(classify_paddle_submit_response("P", 200, "{}", 0)));
    // The message quotes at most 300 characters. Each of these takes three bytes in UTF-8, so a
    // cut made by bytes would give another count.
    const std::string thousand = [] { std::string s; for (int i = 0; i < 1000; ++i) s += "字"; return s; }();
    const std::string msg = failed(classify_paddle_submit_response("P", 500, thousand, 0));
    EXPECT_EQ(core::count_scalars(msg), core::count_scalars("提交任务 HTTP 500: ") + 300);
}

TEST(PpOcrV6Filter, WatermarkLines) {
    auto split = [](std::vector<std::string> lines, std::size_t pages) { return split_watermark_lines(lines, pages); };
    // Ten pages make the threshold 3, which both lines pass by far; only the length limit of 12
    // tells them apart. The blanks around the second show that lines are trimmed before they are
    // counted and returned.
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) {
        lines.push_back("十三个字的一行重复在每一页");   // 13 characters: kept
        lines.push_back(" 十二个字一行重复在每一页 ");  // 12 characters, 10 times: removed
    }
    auto s = split(lines, 10);
    EXPECT_EQ(s.kept.size(), 10u);
    EXPECT_EQ(s.removed.size(), 10u);
    EXPECT_EQ(s.removed[0], "十二个字一行重复在每一页");

    // For 20 pages the threshold is (60 + 9) / 10 = 6, so five occurrences stay and six go.
    std::vector<std::string> five(5, "短行"), six(6, "短行");
    EXPECT_EQ(split(five, 20).removed.size(), 0u);
    EXPECT_EQ(split(six, 20).removed.size(), 6u);
    // Two pages would give (6 + 9) / 10 = 1, but the floor of 3 keeps a line that is found on
    // both.
    EXPECT_EQ(split({"短行", "短行"}, 2).removed.size(), 0u);
    // Six characters with a stamp word: removed at a single sighting.
    EXPECT_EQ(split({"验证码123"}, 1).removed.size(), 1u);
    EXPECT_EQ(split({"验证码一二三四五六"}, 1).removed.size(), 0u);  // 9 characters, seen once
    // Blank lines land in neither list.
    EXPECT_EQ(split({"   ", ""}, 1).kept.size(), 0u);
}

TEST(PpOcrV6Filter, LinesFromJsonl) {
    // The number among the texts is dropped. The page without texts adds no line but still counts,
    // which makes three pages over two result lines.
    auto r = ppocrv6_lines_from_jsonl(
        R"({"result":{"ocrResults":[{"prunedResult":{"rec_texts":["a",1,"b"]}},{"prunedResult":{}}]}})"
        "\n" R"({"result":{"ocrResults":[{"prunedResult":{"rec_texts":["c"]}}]}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->lines, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(r->page_count, 3u);
    EXPECT_EQ(ppocrv6_lines_from_jsonl(R"({"result":{"ocrResults":[{"prunedResult":{"rec_texts":[]}}]}})").error(),
              "结果 JSONL 里没有 ocrResults.prunedResult.rec_texts(可能返回结构变了)");
}

// Fresh for each test, so scripted answers, recorded submissions and stage updates do not carry
// over. Members are initialised in the order written, and dir has to precede pdf, which is created
// inside it.
class PaddleJob : public ::testing::Test {
protected:
    FakePaddle paddle{kSecretKey};
    TempDir dir;
    // A gate of its own with millisecond timings keeps these tests off the process-wide one.
    OcrEngineGate gate{4, 4, OcrGateTiming{0ms, 1ms, 1ms}};
    // The upper-case extension makes the split-page tests depend on the check ignoring case, and
    // the Chinese name has to survive the upload form.
    std::filesystem::path pdf = dir.write("卷宗.PDF", "%PDF-1.7 original");
    // The tests pass the sending end as the progress sink and read the updates from the receiving
    // end after the call.
    std::pair<core::Sender<OcrStageUpdate>, core::Receiver<OcrStageUpdate>> channel = core::make_channel<OcrStageUpdate>();

    // Idle unless a test calls slow_port(), which registers the handler and starts it.
    qm::testing::LoopbackHttpServer<> slow;
    int slow_port() {
        slow->Post(".*", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
            // The form is read to its end first, so the client completes its upload and then waits
            // for an answer that is held back for 1.5 seconds.
            reader([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, std::size_t) { return true; });
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("{}", "application/json");
        });
        slow.start();
        return slow.port();
    }

    // At 5 ms per protocol second, a poll pause takes 15 ms. The renderer keeps its default, the
    // real one, unless a test replaces it.
    PaddleJobOptions options() {
        PaddleJobOptions o;
        o.api_base = paddle.api_base();
        o.second = 5ms;
        o.gate = &gate;
        return o;
    }
    // Empties the channel, so a second call would return only what was reported in between.
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        while (auto u = channel.second.try_recv()) out.push_back(u->stage);
        return out;
    }
};

TEST_F(PaddleJob, HappyPathReportsItsStages) {
    // Two scripted polls give one "queued" and one "processing" update; the finishing poll reports
    // no state of its own.
    paddle.script_poll({200, R"({"data":{"state":"pending"}})"});
    paddle.script_poll({200, R"({"data":{"state":"running","extractProgress":{"extractedPages":1,"totalPages":2}}})"});
    auto out = paddle_vl_recognize_file(60, pdf, kSecretKey, 900, channel.first, 1, options());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, kLong);
    EXPECT_EQ(stages(), (std::vector<std::string>{"chunk", "gate_wait", "submitting", "accepted", "queued", "processing",
                                                  "downloading", "idle"}));
    const auto subs = paddle.submissions();
    ASSERT_EQ(subs.size(), 1u);
    // The upload is sent with a known length, and the checks below fix the order of its fields:
    // model first, then file.
    EXPECT_TRUE(subs[0].body.framed_by_length());
    ASSERT_EQ(subs[0].body.form.size(), 2u);
    EXPECT_EQ(subs[0].body.form[0].name, "model");
    EXPECT_EQ(subs[0].body.form[0].value, "PaddleOCR-VL-1.6");
    EXPECT_EQ(subs[0].body.form[1].name, "file");
    EXPECT_EQ(subs[0].body.form[1].filename, "卷宗.PDF");
    EXPECT_EQ(subs[0].body.form[1].value, "%PDF-1.7 original");
    EXPECT_EQ(paddle.poll_authorization(), std::string("Bearer ") + kSecretKey);
    // The result is downloaded without the token that the polls carry.
    EXPECT_EQ(paddle.result_authorization(), "");
}

TEST_F(PaddleJob, PollProgressCarriesPagesAndElapsedSeconds) {
    // totalPages is a string here, so the update has the done count but no total.
    paddle.script_poll({200, R"({"data":{"state":"running","extractProgress":{"extractedPages":3,"totalPages":"9"}}})"});
    ASSERT_TRUE(paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, channel.first, 1, options()));
    // Keeps the last "processing" update; the other stages are read and dropped.
    std::optional<OcrStageUpdate> processing;
    while (auto u = channel.second.try_recv())
        if (u->stage == "processing") processing = u;
    ASSERT_TRUE(processing);
    EXPECT_EQ(processing->done, 3);
    EXPECT_FALSE(processing->total);
    // One poll pause comes before the first answer, so at least three protocol seconds have
    // passed.
    EXPECT_GE(processing->elapsed_secs, 3u);
}

TEST_F(PaddleJob, IntegerJobIdAndBadPollsAreRidden) {
    // An integer id has to appear as plain text in the poll path. Three bad polls and the final
    // good one make four requests for it.
    paddle.script_submit({200, R"({"data":{"jobId":12345}})"});
    paddle.script_poll({502, "bad gateway"});
    paddle.script_poll({502, "bad gateway"});
    paddle.script_poll({200, "not json"});
    auto out = paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, std::nullopt, 1, options());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(paddle.polled_ids(), (std::vector<std::string>{"12345", "12345", "12345", "12345"}));
}

TEST_F(PaddleJob, JobOutcomes) {
    // Each case lists the poll answers in order, the queue limit, the deadline and the exact
    // error. With a queue limit of 4, the second pending poll at 6 seconds or later fails. With a
    // deadline of 7, the check after the third poll, at 9 or later, does. In the last case a limit
    // of 1 would fail the second poll if "running" had not switched it off.
    struct Case {
        std::vector<std::string> polls;
        std::optional<std::uint64_t> queue_limit;
        std::uint64_t deadline;
        std::string error;
    } cases[] = {
        {{R"({"data":{"state":"failed","errorMsg":"页面损坏"}})"}, {}, 900, "PaddleOCR 解析失败: 页面损坏"},
        {{R"({"data":{"state":"failed"}})"}, {}, 900, "PaddleOCR 解析失败: (无说明)"},
        {{R"({"data":{"state":"done"}})"}, {}, 900, "state=done 但 resultUrl.jsonUrl 缺失"},
        {{R"({"data":{"state":"done","resultUrl":{"jsonUrl":"{result}"},"extractProgress":{"extractedPages":100,"totalPages":180}}})"},
         {}, 900, "文件 180 页超过 PaddleOCR 单文件 100 页上限,仅解析了 100 页(截断按失败处理)"},
        {std::vector<std::string>(10, R"({"data":{"state":"pending"}})"), 4, 900,
         "PaddleOCR 服务端排队超过 4s 仍未开始识别（jobId=job-1），改用下一家"},
        {std::vector<std::string>(10, R"({"data":{"state":"pending"}})"), {}, 7, "轮询超时 7s(jobId=job-1),可能服务端排队中"},
        // Once the job left the queue it is never failed for queue waiting.
        {{R"({"data":{"state":"running"}})", R"({"data":{"state":"pending"}})", R"({"data":{"state":"pending"}})",
          R"({"data":{"state":"pending"}})", R"({"data":{"state":"pending"}})", R"({"data":{"state":"pending"}})"},
         1, 14, "轮询超时 14s(jobId=job-1),可能服务端排队中"},
    };
    for (const auto& c : cases) {
        // A new fake per case, because cases that fail early leave scripted polls behind that
        // would otherwise answer the next one.
        FakePaddle fresh{kSecretKey};
        for (const auto& p : c.polls) fresh.script_poll({200, p});
        auto o = options();
        o.api_base = fresh.api_base();
        auto out = paddle_vl_recognize_file(c.queue_limit, pdf, kSecretKey, c.deadline, std::nullopt, 1, o);
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error(), c.error);
    }
}

TEST_F(PaddleJob, ThrottledSubmissionsBackOffThenGiveUp) {
    // Three refusals are waited out and the fourth ends the call, so the stage list closes with a
    // "submitting" that no "retry" follows.
    for (int i = 0; i < 4; ++i) paddle.script_submit({429, "请求频率过高"});
    auto out = paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, channel.first, 1, options());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "提交任务 HTTP 429: 请求频率过高（已在同一家退避重试 3 次）");
    EXPECT_EQ(paddle.submissions().size(), 4u);
    EXPECT_EQ(stages(), (std::vector<std::string>{"chunk", "gate_wait", "submitting", "retry", "idle", "submitting",
                                                  "retry", "idle", "submitting", "retry", "idle", "submitting"}));
}

TEST_F(PaddleJob, QuotaAndPlainErrorsStopAtOnce) {
    paddle.script_submit({200, R"({"errorCode":12001,"errorMsg":"今日额度已用完"})"});
    auto quota = paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, std::nullopt, 1, options());
    ASSERT_FALSE(quota);
    EXPECT_TRUE(quota.error().starts_with("PaddleOCR 当日页数上限已用完(HTTP 200, code 12001): ")) << quota.error();
    paddle.script_submit({500, "internal"});
    auto plain = ppocrv6_recognize_file(pdf, kSecretKey, 900, std::nullopt, options());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "提交任务 HTTP 500: internal");
    // Two calls made two submissions, so neither error was retried.
    EXPECT_EQ(paddle.submissions().size(), 2u);
    // A token unknown to the fake is answered with 401, which also fails at once.
    auto wrong = ppocrv6_recognize_file(pdf, "another-token", 900, std::nullopt, options());
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("提交任务 HTTP 401: ")) << wrong.error();
    // Accepted by status but without a job id: the error quotes the body so the changed answer can
    // be recognised.
    paddle.script_submit({200, R"({"data":{}})"});
    EXPECT_EQ(paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, std::nullopt, 1, options()).error(),
              R"(提交响应缺 jobId: {"data":{}})");
}

TEST_F(PaddleJob, SplitPageErrorsSendTheRasterizedCopy) {
    // Three refusals make four submissions: two of the original, then two of the rebuilt copy.
    paddle.script_submit({503, "系统错误-拆页失败"});
    paddle.script_submit({503, "系统错误-拆页失败"});
    paddle.script_submit({503, "系统错误-拆页失败"});
    int rasterized = 0;
    auto o = options();
    o.rasterize = [&](const std::filesystem::path& src, int dpi) -> std::expected<pdf::RasterizedPdf, std::string> {
        ++rasterized;
        EXPECT_EQ(src, pdf);
        EXPECT_EQ(dpi, 200);
        const auto folder = dir.path() / "raster";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "rasterized.pdf") << "%PDF raster";
        return pdf::RasterizedPdf(folder, folder / "rasterized.pdf");
    };
    auto out = paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, std::nullopt, 1, o);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(rasterized, 1);
    const auto subs = paddle.submissions();
    ASSERT_EQ(subs.size(), 4u);
    EXPECT_EQ(subs[1].body.form[1].value, "%PDF-1.7 original");
    EXPECT_EQ(subs[2].body.form[1].value, "%PDF raster");
    EXPECT_EQ(subs[3].body.form[1].value, "%PDF raster");
    // The content was swapped, but the service still sees the user's file name.
    EXPECT_EQ(subs[3].body.form[1].filename, "卷宗.PDF");

    // An image is never rasterized, and PP-OCRv6 never is.
    FakePaddle again{kSecretKey};
    // The same three refusals for a picture: the counter stays at 1 and the original goes out each
    // time.
    for (int i = 0; i < 3; ++i) again.script_submit({503, "系统错误-拆页失败"});
    o.api_base = again.api_base();
    const auto png = dir.write("scan.PNG", "PNG");
    ASSERT_TRUE(paddle_vl_recognize_file(std::nullopt, png, kSecretKey, 900, std::nullopt, 1, o));
    EXPECT_EQ(rasterized, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "raster")) << "the copy goes when the call ends";
}

TEST_F(PaddleJob, SplitPageRetrySendsThePagesRenderedAsPictures) {
    const auto real = dir.path() / "案卷.pdf";
    // One upright and one sideways page, rendered by the real renderer because the options leave
    // it in place.
    ASSERT_TRUE(pdf::testing::write_test_pdf(real, {{595, 842, "Page one"}, {842, 595, "Page two"}}));
    const auto tmp = dir.path() / "tmp";
    std::filesystem::create_directories(tmp);
    // Temporary files are steered into an empty folder of the test, so a leftover copy would show
    // up there.
    qm::testing::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    // Two refusals are enough: the third submission is the first to carry the pictures, and it is
    // accepted.
    for (int i = 0; i < 2; ++i) paddle.script_submit({503, "系统错误-拆页失败"});

    auto out = paddle_vl_recognize_file(std::nullopt, real, kSecretKey, 900, std::nullopt, 1, options());
    ASSERT_TRUE(out) << out.error();
    const auto subs = paddle.submissions();
    ASSERT_EQ(subs.size(), 3u);
    const std::string& sent = subs[2].body.form[1].value;
    EXPECT_EQ(subs[2].body.form[1].filename, "案卷.pdf");
    EXPECT_NE(sent, subs[0].body.form[1].value);
    ASSERT_TRUE(sent.starts_with("%PDF"));
    // Two pages, each one picture and no text.
    auto doc = pdf::PdfRenderDocument::open(dir.write("sent.pdf", sent));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->page_count(), 2);
    EXPECT_EQ(sent.find("Page one"), std::string::npos);
    std::size_t images = 0;
    // Counts picture objects by their exact spelling in the raw PDF bytes, spacing included, so a
    // writer that formats its output differently would need another search text.
    for (std::size_t at = sent.find("/Subtype /Image"); at != std::string::npos; at = sent.find("/Subtype /Image", at + 1))
        ++images;
    EXPECT_EQ(images, 2u);

    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged |= line.find("[paddle_vl] 系统错误-拆页,第 2 次重试改提交逐页渲染后的图片 PDF") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the rendered copy is removed when the call ends";

    // A file that cannot be rendered fails the call with the renderer's text.
    const auto fake = dir.write("假的.pdf", "%PDF-1.7 not really");
    // After two refusals the rendering itself fails, and the call ends before a third submission.
    for (int i = 0; i < 2; ++i) paddle.script_submit({503, "系统错误-拆页失败"});
    auto broken = paddle_vl_recognize_file(std::nullopt, fake, kSecretKey, 900, std::nullopt, 1, options());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("PaddleOCR 系统错误-拆页后，用页面图片重组 PDF 失败: PDF 打开失败:"))
        << broken.error();
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(PaddleJob, SubmitDeadlineIsHonoured) {
    auto o = options();
    // Far below the 1.5 seconds of the slow server, while the general request timeout stays at 60
    // seconds. Returning early therefore shows that the submit timeout was applied.
    o.submit_timeout = 200ms;
    o.api_base = "http://127.0.0.1:" + std::to_string(slow_port()) + "/api/v2";
    const auto start = std::chrono::steady_clock::now();
    auto out = paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, std::nullopt, 1, o);
    // Compared before the result is asserted, so the time does not include later checks.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("提交任务失败: ")) << out.error();
}

TEST_F(PaddleJob, ShortMarkdownIsAFailure) {
    // 29 characters inside blanks: the padding would reach 30 if the text were not trimmed before
    // counting.
    paddle.set_result(page_line({"  " + std::string("二十九个字二十九个字二十九个字二十九个字二十九个字二十九个") + " \n"}));
    auto out = paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, std::nullopt, 1, options());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "PaddleOCR 返回的 markdown 太短(29 字),可能是空文档");
    // The job itself succeeds here and only the download is refused, which must not be taken for
    // an empty result.
    paddle.set_result("", 404);
    auto missing = paddle_vl_recognize_file(std::nullopt, pdf, kSecretKey, 900, std::nullopt, 1, options());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("下载结果 JSONL HTTP 错误: HTTP status client error (404 Not Found)")) << missing.error();
}

TEST_F(PaddleJob, PpOcrV6ReturnsFilteredLinesAndListsTheRemoved) {
    // Three pages make the threshold 3. The stamp line goes because of its stamp word and the
    // four-character line because it occurs three times. The title contains a stamp word and the
    // last line repeats on every page, yet both exceed 12 characters and stay.
    std::string jsonl;
    for (int p = 0; p < 3; ++p) {
        jsonl += core::Json{{"result",
                             {{"ocrResults",
                               {{{"prunedResult",
                                  {{"rec_texts",
                                    {"国家企业信用信息公示系统档案查询结果第" + std::to_string(p + 1) + "页",
                                     "档案查询章", "内部资料", "本页记载了公司的股东、出资额与出资方式等登记事项"}}}}}}}}}}
                     .dump() +
                 "\n";
    }
    paddle.set_result(jsonl);
    auto out = ppocrv6_recognize_file(pdf, kSecretKey, 900, std::nullopt, options());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(paddle.submissions().at(0).body.form.at(0).value, "PP-OCRv6");
    EXPECT_EQ(out->find("--- 第"), std::string::npos);
    // Each removed line appears once although three pages carried it, in order of first
    // appearance.
    EXPECT_TRUE(out->ends_with("\n\n---以下为去水印过滤掉的行(供核对,可能误删要紧内容,请比对原件)---\n档案查询章\n内部资料\n")) << *out;
}

}  // namespace
}  // namespace qm::ocr_engines
