/*
 * Drives run_ocr_extract from arguments to answer and files, with the PaddleOCR client talking to
 * a local fake and the other services replaced by lambdas. Engines holds the scripted replies and
 * counters, and Session gives each test its own folders with a small PNG as the source. The tests
 * cover the fallback to vision, refusals before recognition, reuse beside the original, saving
 * under a free name and stopping a running job. The last one calls the helper functions directly
 * to pin grades, codes and length limits.
 */
#include "casework/office_tools/ocr_extract.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "fakes/fake_paddle.h"
#include "fakes/fake_textin.h"
#include "fs_test_support.h"
#include "case/ocr/route.h"
#include "case/ocr_engines/ocr_engines.h"
#include "png_test_support.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;
namespace oe = ocr_engines;

constexpr std::string_view kPaddleKey = "paddle-secret-key";
// Must stay at 80 characters or more and read as ordinary prose, since several tests expect it to
// be graded "ready".
const std::string kLongText = "合同第一条约定借款金额为人民币十万元整，借款期限自二〇二四年一月一日起至二〇二四年十二月三十一日止，"
                              "年利率百分之六，按月付息，到期一次还本。借款人逾期还款的，应按日支付万分之五的违约金。";

// Wraps the text in the nesting the PaddleOCR client reads its Markdown from, as one page on one
// line of JSON.
std::string jsonl_with(std::string_view text) {
    return core::to_json_text(core::Json{
        {"result", {{"layoutParsingResults", core::Json::array({{{"markdown", {{"text", std::string(text)}}}}})}}}});
}

// The real PaddleOCR client aimed at the fake; the free lane has used up
// its day, the local box answers what the test says.
struct Engines {
    testing::FakeTextIn textin;
    testing::FakePaddle paddle{std::string(kPaddleKey)};
    // Waits of a few milliseconds keep the gate's queueing in play without slowing the tests.
    oe::OcrEngineGate paddle_gate{4, 4, oe::OcrGateTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(5),
                                                          std::chrono::milliseconds(1)}};
    // Setting it switches the settings to the local provider; left empty, the cloud route with
    // PaddleOCR first is used.
    std::optional<std::string> local_box;  // the box's address in the settings
    std::string box_text;
    // Counts requests to the vision service, so a test can show that it was not asked, which the
    // answer text alone would not prove.
    int vision_calls = 0;
    std::chrono::milliseconds paddle_second{2};  // one second of the job protocol
    std::expected<OcrVisionResult, std::string> vision_answer = OcrVisionResult{"看图模型", "completed", 1, 1, "看图转写出的正文"};

    // The lambdas capture this object by pointer, so the Engines must outlive the services it
    // hands out. Changes to its fields between calls are seen by services made earlier.
    OcrExtractServices services() {
        OcrExtractServices s;
        auto& c = s.calls;
        c.textin = [this](const fs::path& p, bool wait, bool second) {
            oe::TextInOptions o;
            o.base = textin.base();
            o.pace = 0.001;
            return oe::textin_free_parse_file(p, wait, second, o);
        };
        c.paddle_vl = [this](const fs::path& p, std::string_view secret, bool has_fallback,
                             std::optional<std::uint64_t> queue, std::uint64_t budget, const oe::OcrProgressSink& sink) {
            oe::PaddleJobOptions o;
            o.api_base = paddle.api_base();
            o.second = paddle_second;
            o.gate = &paddle_gate;
            // Takes the token from the scope that run opens around recognition. Without it the
            // stop test would go on polling.
            o.cancel = ocr::EngineCallCancelScope::current();
            return oe::paddle_vl_recognize_file(has_fallback ? queue : std::nullopt, p, secret, budget, sink, 1, o);
        };
        // Returns an error rather than text, so a route that strays to this engine cannot pass for
        // a recognition.
        c.mineru = [](const fs::path&, std::string_view, std::uint64_t, const oe::OcrProgressSink&)
            -> std::expected<std::string, std::string> { return std::unexpected(std::string("未用到")); };
        c.ppocrv6 = c.mineru;
        // Ignores the address and answers with box_text, so no connection to the box is attempted.
        c.local_gateway = [this](std::string_view, const fs::path&, std::uint64_t, const oe::OcrProgressSink&)
            -> std::expected<std::string, std::string> { return box_text; };
        c.resolve_secret = [](const ocr::OcrCredentialSource&) -> ocr::OcrSecretResult {
            return std::string(kPaddleKey);
        };
        // Evaluated on each call, so local_box can be set after the Engines object is built.
        c.load_settings = [this]() -> std::expected<settings::Settings, std::string> {
            settings::Settings s;
            s.ocr_cloud_primary = "paddle-vl";
            if (local_box) s.ocr_provider = "local", s.local_ocr_endpoint = local_box;
            return s;
        };
        c.mineru_has_free_permit = [] { return true; };
        c.paddle_has_free_permit = [] { return true; };
        // A page count this high is what makes the free lane count as used up, which sends the
        // request on to PaddleOCR.
        c.textin_pages_today = [] { return std::int64_t{1'000'000}; };
        c.pdf.page_count = [](const fs::path&) -> std::expected<int, std::string> { return 1; };
        s.vision = [this](const fs::path&) {
            ++vision_calls;
            return vision_answer;
        };
        return s;
    }
};

struct Session {
    testing::TempDir dir;
    // The session folder and the source's folder are siblings, so a relative source path does not
    // resolve to the scan and files saved in one place do not appear in the other.
    fs::path cwd = dir / "会话";
    fs::path scan = dir / "原件" / "借条.png";
    Session() {
        fs::create_directories(cwd);
        testing::write_file(scan, testing::test_png(40, 30));
    }
    independent_pi::IndependentToolContext context() const {
        independent_pi::IndependentToolContext c;
        c.cwd = cwd;
        return c;
    }
};

// Repeats the closing advice of ocr_failure_message, so cases that give a whole message also pin
// its end.
const std::string kAdvice = "\n不要自己用 curl / python 直连 OCR 服务地址或端口；通道不可用时告诉用户，到设置里换通道或稍后再试。";

// Each case fixes three things: whether the answer is an error, how it begins, and how often
// vision was asked.
TEST(OcrExtract, RecognitionFailuresFallBackToVisionOnlyWhenTheyMay) {
    struct Case {
        std::string name;
        std::optional<std::string> box;  // recognised by the local box
        std::optional<testing::FakePaddle::Answer> submit;
        bool is_error;
        std::string starts;
        int vision_calls;
    };
    // Nine characters fall just under the minimum of ten and end the call without vision. The
    // quota failure may fall back, the password failure may not, and 79 characters are accepted
    // but graded "review".
    const std::vector<Case> cases = {
        {"nine characters", "一二三四五六七八九", std::nullopt, true,
         "ocr_extract 失败：可识别文字太少(9 字符)（当前 OCR 通道：本地（家里推理盒子））" + kAdvice, 0},
        {"quota", std::nullopt, testing::FakePaddle::Answer{200, R"({"errorCode":12001,"errorMsg":"今日额度已用完"})"}, false,
         "【OCR 未成功，已改用视觉模型看图转写：看图模型】\nOCR 原失败：", 1},
        {"password", std::nullopt, testing::FakePaddle::Answer{200, R"({"errorCode":500,"errorMsg":"文件有打开密码"})"}, true,
         "ocr_extract 失败：", 0},
        {"recognised", std::nullopt, std::nullopt, false, "【OCR 通道：云端 · 主力 PaddleOCR】\n【后端：paddle-vl · 质量：", 0},
        {"short text", std::string(79, 'a'), std::nullopt, false, "【OCR 通道：本地（家里推理盒子）】\n【后端：", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        Engines e;
        e.paddle.set_result(jsonl_with(kLongText));
        if (c.box) e.local_box = "http://127.0.0.1:9", e.box_text = *c.box;
        // Scripted several times over, so that a repeated submission would meet the same refusal
        // instead of the successful default.
        if (c.submit) for (int i = 0; i < 8; ++i) e.paddle.script_submit(*c.submit);
        const auto out = run_ocr_extract({{"path", s.scan.string()}}, s.context(), e.services());
        EXPECT_EQ(out.is_error, c.is_error) << out.text;
        EXPECT_TRUE(out.text.starts_with(c.starts)) << out.text;
        EXPECT_EQ(e.vision_calls, c.vision_calls) << out.text;
        if (c.name == "password") EXPECT_NE(out.text.find("密码"), std::string::npos) << out.text;
        // The quality note must close the answer, and it is expected for the 79-character case
        // alone. The vision fallback carries none.
        const bool doubted = out.text.ends_with(
            "\n\n【识别质量存疑（review）：如果内容像乱码或缺漏明显，可带 engine: \"vision\" 让视觉模型重读（落盘时会另存新文件，不覆盖现有结果）】");
        EXPECT_EQ(doubted, c.name == "short text") << out.text;
    }
}

// Needs the qpdf command to build a PDF with an open password and is skipped where that is
// missing.
TEST(OcrExtract, AnEncryptedPdfIsRefusedWithNothingSent) {
    Session s;
    Engines e;
    const std::string pdf =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    testing::write_file(s.dir / "plain.pdf", pdf);
    // The upper-case extension also shows that the password check ignores case.
    const fs::path locked = s.dir / "原件" / "加密.PDF";
    const std::string command =
        "qpdf --encrypt user owner 256 -- '" + (s.dir / "plain.pdf").string() + "' '" + locked.string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    if (!fs::exists(locked)) GTEST_SKIP() << "qpdf is not available";
    // Both engines are tried, because an explicit request for vision must not bypass the refusal.
    for (const bool vision : {false, true}) {
        core::Json args{{"path", locked.string()}, {"save_beside_original", true}};
        if (vision) args["engine"] = "vision";
        const auto out = run_ocr_extract(args, s.context(), e.services());
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.text, "这是加密 PDF，本机已判定有打开密码，未上传任何内容。请向对方索要密码或未加密版本；不要尝试猜密码。");
    }
    EXPECT_TRUE(e.paddle.submissions().empty());
    EXPECT_EQ(e.vision_calls, 0);
    // save_beside_original was set, so a missing folder shows that the check ran before the output
    // folder was created.
    EXPECT_FALSE(fs::exists(s.dir / "原件" / "OCR-output"));
}

TEST(OcrExtract, AResultBesideTheOriginalIsReusedUntilTheOriginalChanges) {
    Session s;
    Engines e;
    e.paddle.set_result(jsonl_with(kLongText));
    const auto services = e.services();
    const core::Json beside{{"path", s.scan.string()}, {"save_beside_original", true}};
    const fs::path folder = s.dir / "原件" / "OCR-output";

    // The first call finds no earlier result and creates the folder, and its answer opens with the
    // source line that later calls look for.
    const auto first = run_ocr_extract(beside, s.context(), services);
    ASSERT_FALSE(first.is_error) << first.text;
    EXPECT_TRUE(first.text.starts_with("【原件：借条.png】\n【OCR 通道：云端 · 主力 PaddleOCR】")) << first.text;
    EXPECT_NE(first.text.find("已写入「" + (folder / "借条.md").string() + "」"), std::string::npos) << first.text;
    const auto second = run_ocr_extract(beside, s.context(), services);
    EXPECT_TRUE(second.text.starts_with("【已有识别结果，未重新识别】\n结果文件：" + (folder / "借条.md").string())) << second.text;
    // Still one submission after two calls, so the second answer came from the file.
    EXPECT_EQ(e.paddle.submissions().size(), 1u);

    // The original touched after the result: recognised again, a new file.
    fs::last_write_time(folder / "借条.md", fs::last_write_time(s.scan) - std::chrono::seconds(5));
    // The saved file is now five seconds older than the scan and no longer qualifies, but its name
    // is still taken, so the new result gets the numbered name.
    const auto third = run_ocr_extract(beside, s.context(), services);
    ASSERT_FALSE(third.is_error) << third.text;
    EXPECT_NE(third.text.find("已另存为「" + (folder / "借条（2）.md").string() + "」"), std::string::npos) << third.text;
    EXPECT_EQ(e.paddle.submissions().size(), 2u);
    // The newest qualifying result is the one reused.
    const auto fourth = run_ocr_extract(beside, s.context(), services);
    EXPECT_TRUE(fourth.text.starts_with("【已有识别结果，未重新识别】\n结果文件：" + (folder / "借条（2）.md").string()))
        << fourth.text;
    // Reads the older file back in full: the forced change of its time must be the only thing that
    // happened to it, and its layout of header, blank line and text is pinned here.
    auto written = core::read_file(folder / "借条.md");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "【原件：借条.png】\n【OCR 通道：云端 · 主力 PaddleOCR】\n【后端：paddle-vl · 质量：ready】\n"
                        "【OCR 识别结果：案号 / 金额 / 日期 / 人名等关键字段可能有误，引用前请核对原件】\n\n" +
                            kLongText);

    // A file of another original under the same name is not taken for ours.
    Session other;
    fs::create_directories(other.dir / "原件" / "OCR-output");
    // Names a .jpg while the source is a .png with the same stem, so both would map to 借条.md.
    testing::write_file(other.dir / "原件" / "OCR-output" / "借条.md", "【原件：借条.jpg】\n别的");
    fs::last_write_time(other.dir / "原件" / "OCR-output" / "借条.md",
                        fs::last_write_time(other.scan) + std::chrono::seconds(5));
    // The file is newer than the scan, so the first line is the one test that can turn it down.
    EXPECT_EQ(find_existing_ocr_result(other.dir / "原件" / "OCR-output" / "借条.md", other.scan), std::nullopt);
}

TEST(OcrExtract, ArgumentsAreCheckedBeforeAnyRecognition) {
    Session s;
    Engines e;
    // A directory with an image's name must be reported as a missing file, not handed to an
    // engine.
    fs::create_directories(s.dir / "原件" / "扫描.png");
    // Two spellings of the output folder that differ from the constant in case and separator, each
    // expected to be recognised as one.
    testing::write_file(s.dir / "ocr_output" / "a.png", testing::test_png(4, 4));
    testing::write_file(s.dir / "x" / "OCR Output" / "b.png", testing::test_png(4, 4));
    // A plain file occupies the folder's name, so the result has nowhere to go and the call must
    // end without replacing it.
    testing::write_file(s.dir / "y" / "OCR-output", "a file in the folder's place");
    testing::write_file(s.dir / "y" / "c.png", testing::test_png(4, 4));
    const std::string inside = "这份文件本身就在「OCR-output」识别输出文件夹里，不要对识别输出再识别；请对真正的原件调用";
    struct Case {
        core::Json args;
        std::string message;
    };
    // Messages are compared whole, so a case also shows which check speaks first. The engine value
    // 5 fails by type and "ocr" by value, with the same wording.
    const std::vector<Case> cases = {
        {{{"path", s.scan.string()}, {"engine", 5}}, "engine 只能是 \"auto\" 或 \"vision\""},
        {{{"path", s.scan.string()}, {"engine", "ocr"}}, "engine 只能是 \"auto\" 或 \"vision\""},
        {{{"path", s.scan.string()}, {"force", "yes"}}, "force 必须是 true 或 false"},
        {{{"path", "  "}}, "path 必填"},
        // Read from the session's working folder, where there is none.
        {{{"path", "原件/借条.png"}}, "文件不存在：借条.png"},
        {{{"path", (s.dir / "原件" / "扫描.png").string()}}, "文件不存在：扫描.png"},
        {{{"path", s.scan.string()}, {"save_to", 3}}, "save_to 必须是字符串路径"},
        {{{"path", s.scan.string()}, {"save_to", "结果.md"}, {"save_beside_original", true}},
         "save_to 与 save_beside_original 二选一，不能同时给"},
        {{{"path", (s.dir / "ocr_output" / "a.png").string()}, {"save_beside_original", true}}, inside},
        {{{"path", (s.dir / "x" / "OCR Output" / "b.png").string()}, {"save_beside_original", true}}, inside},
        {{{"path", (s.dir / "y" / "c.png").string()}, {"save_beside_original", true}},
         "原件旁的「OCR-output」不是普通文件夹（是文件或软链接），不能往里写；请先让用户处理"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = run_ocr_extract(c.args, s.context(), e.services());
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.text, "ocr_extract 失败：" + c.message);
    }
    // Checked after the whole loop, so it covers each of the refused calls.
    EXPECT_TRUE(e.paddle.submissions().empty());
    EXPECT_EQ(e.vision_calls, 0);
}

TEST(OcrExtract, SaveToWritesANewFileAndVisionCanBeAskedFor) {
    Session s;
    Engines e;
    e.paddle.set_result(jsonl_with(kLongText));
    // Occupies the requested name, so the save has to choose another and leave this content alone.
    testing::write_file(s.cwd / "识别.md", "旧的");
    auto out = run_ocr_extract({{"path", s.scan.string()}, {"save_to", "识别.md"}}, s.context(), e.services());
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_NE(out.text.find("已写入「识别（2）.md」"), std::string::npos) << out.text;
    // The line about the page count follows directly, which shows that save_to adds no extra note
    // between them. Names appear relative to the session folder.
    EXPECT_NE(out.text.find("同名文件已存在（原文件未改动），已另存为「识别（2）.md」（想要的名字是「识别.md」）。\n页数：未标记页码"),
              std::string::npos)
        << out.text;
    EXPECT_EQ(*core::read_file(s.cwd / "识别.md"), "旧的");

    // " Vision " skips OCR; a partial transcription says how far it got.
    e.vision_answer = OcrVisionResult{"看图模型", "page_cap", 3, 2, "两页正文"};
    // With no output argument the answer is the text itself, and the whole string is compared, so
    // an unwanted quality note would show up.
    out = run_ocr_extract({{"path", s.scan.string()}, {"engine", " Vision "}}, s.context(), e.services());
    ASSERT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(out.text,
              "【按要求跳过 OCR，改用视觉模型看图转写：看图模型】\n【看图转写可能有误：案号 / 金额 / 日期 / 人名 / 证件号等关键字段引用前请核对原件】\n"
              "【只转写了一部分：成功转写 2 页，尝试了 3 页（超过看图页数上限）；正文开头的说明写明了原件总页数，其余请看原件】\n\n两页正文");
    // The one submission belongs to the save_to call above; the vision call added none.
    EXPECT_EQ(e.paddle.submissions().size(), 1u);
}

// The stop reaches an engine that is still polling its job: the call ends,
// the vision model is not asked, and nothing is saved.
TEST(OcrExtract, AStoppedRecognitionEndsWithNothingSaved) {
    Session s;
    Engines e;
    e.paddle.set_result(jsonl_with(kLongText));
    // Long enough a second that the job's own deadline is far away.
    e.paddle_second = std::chrono::milliseconds(200);
    // A supply of "running" replies far larger than needed, so the job cannot finish by itself
    // before the stop arrives.
    for (int i = 0; i < 10000; ++i) e.paddle.script_poll({200, R"({"data":{"state":"running"}})"});
    auto context = s.context();
    context.cancel = core::CancelToken();
    // Runs on another thread because the call blocks while it polls, and this thread has to
    // deliver the stop.
    auto out = std::async(std::launch::async, [&] {
        return run_ocr_extract({{"path", s.scan.string()}, {"save_to", "识别.md"}}, context, e.services());
    });
    // Stopped once the job is being polled.
    while (e.paddle.polled_ids().empty() && out.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    // The wait above also ends if the call returns early, so a wrong turn shows up as a failed
    // expectation and not as an endless loop.
    context.cancel.cancel();
    const auto stopped = out.get();
    EXPECT_TRUE(stopped.is_error);
    // The stop message and not an engine error: cancellation is tested before the fallback to
    // vision is considered.
    EXPECT_EQ(stopped.text, "ocr_extract 失败：识别已停止，没有保存结果");
    EXPECT_EQ(e.vision_calls, 0);
    EXPECT_FALSE(fs::exists(s.cwd / "识别.md"));
}

TEST(OcrExtract, GradesCodesAndTheInlineCut) {
    struct Grade {
        std::string text, grade;
    };
    // The first sample is one character short of the 80 limit. The last two add a mark to text
    // that is otherwise "ready", so the mark alone brings the grade down.
    for (const auto& g : std::vector<Grade>{{std::string(79, 'a'), "review"},
                                            {kLongText, "ready"},
                                            {kLongText + "\n〔只读到前 200 个单元格〕", "partial"},
                                            {kLongText + "\n【家里 OCR 缺页】\n", "partial"}})
        EXPECT_EQ(grade_ocr_text(g.text), g.grade) << g.text;

    struct Code {
        std::string failure, code;
    };
    // Covers Chinese and English wording and mixed case; the last entry matches no keyword and
    // takes the default code. The expected value also shows that the failure text is kept
    // unchanged.
    for (const auto& c : std::vector<Code>{{"文件需要密码", "ocr_password_required"},
                                           {"PDF Password required", "ocr_password_required"},
                                           {"MinerU 未配置", "ocr_provider_unavailable"},
                                           {"OCR 跳过：关闭", "ocr_provider_unavailable"},
                                           {"余额不足", "ocr_quota_exhausted"},
                                           {"HTTP 500", "ocr_provider_error"}})
        EXPECT_EQ(ocr_failure_code(c.failure), c.code + ": " + c.failure);
    EXPECT_TRUE(ocr_failure_message("invalid API key", "云端 · 主力 MinerU")
                    .starts_with("ocr_extract 失败：invalid API key（如提示凭据/额度问题，请到设置 → 必要设置 → OCR 识别检查配置）（当前 OCR 通道：云端 · 主力 MinerU）"));

    // Exactly at the inline limit, so it must come back whole and without a notice; the next
    // record is one character longer and must be cut.
    const OcrResultRecord whole{"头", std::string(50000, 'x'), std::nullopt};
    EXPECT_EQ(inline_ocr_result_text(whole), "头\n\n" + whole.text);
    const OcrResultRecord cut{"头", std::string(50001, 'x'), std::nullopt};
    EXPECT_EQ(inline_ocr_result_text(cut), "头\n\n" + std::string(50000, 'x') + "…\n\n（内容过长，已截取前 50000 字符）");

    // 301 letters and a line break make 302 characters once the break has become a space. The
    // quote is therefore cut to 300 letters and an ellipsis, and the header line ends there.
    const auto fallback = vision_transcription_record({"m", "uncertain_text", 1, 1, "正文"}, std::string(301, 'e') + "\n");
    EXPECT_TRUE(fallback.header.starts_with("【OCR 未成功，已改用视觉模型看图转写：m】\nOCR 原失败：" + std::string(300, 'e') + "…\n"));
    EXPECT_NE(fallback.header.find("【有字词看不清："), std::string::npos);
}

}  // namespace
}  // namespace qm::office_tools
