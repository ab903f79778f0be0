/*
 * Drives run_attachment_ocr with scripted ports and checks which engines it tries, how long each
 * may wait, and what text, note or error comes back. A test fills a World, turns it into ports,
 * runs a request and then reads the World's logs. The ports point back at their World, so it has
 * to outlive the run, and a copied World needs its own ports() call. The TextIn day ledger is
 * shared by the whole process, so the test that checks its count uses dates of its own. The last
 * test calls the text helpers directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "case/ocr/attachment_ocr.h"
#include "case/ocr/catalogue.h"

namespace qm::ocr {
namespace {

namespace fs = std::filesystem;

// A scripted world: engine answers by code, which grants fail, and a log of
// what the run asked for.
struct World {
    // Keyed by engine code; a code without an entry fails with ocr_provider_error in run_engine.
    // Code 0 is the TextIn free lane here, a different numbering from OcrProvider in breaker.h,
    // where TextIn is 3.
    std::map<std::uint8_t, std::expected<std::string, std::string>> answers;
    std::map<std::uint8_t, std::string> grant_failures;
    std::optional<std::string> check_refusal;
    std::optional<std::string> password;
    bool paddle = false, mineru = false, local = false;
    std::expected<std::int64_t, std::string> textin_sum = 0;
    std::string today = "2098-06-01";
    std::optional<std::expected<AttachmentVisionText, std::string>> vision;
    std::vector<AttachmentEngineAttempt> attempts;
    std::vector<std::uint8_t> granted;
    int vision_calls = 0;

    // The lambdas read the World's fields when the run calls them, so a field changed after
    // ports() still takes effect. The vision port is the exception, as its presence is decided
    // once, in this call.
    AttachmentOcrPorts ports() {
        AttachmentOcrPorts p;
        p.password_refusal = [this](const fs::path&) { return password; };
        p.picture_short_side = [](const fs::path&) -> std::optional<std::uint32_t> { return 2000; };
        p.page_count = [](const fs::path&) -> std::expected<int, std::string> { return 3; };
        p.paddle_ready = [this] { return paddle; };
        p.mineru_ready = [this] { return mineru; };
        p.local_configured = [this] { return local; };
        p.today = [this] { return today; };
        p.textin_pages_since_day_start = [this] { return textin_sum; };
        p.mineru_free = [] { return true; };
        p.paddle_free = [] { return true; };
        p.sleep = [](std::chrono::milliseconds) {};
        p.issue_grant = [this](std::uint8_t code, const AttachmentOcrRequest&) -> std::expected<AttachmentOcrGrant, std::string> {
            // Returns before the push below, so granted lists successful grants only.
            if (auto f = grant_failures.find(code); f != grant_failures.end()) return std::unexpected(f->second);
            granted.push_back(code);
            return AttachmentOcrGrant{"grant-" + std::to_string(code)};
        };
        p.check_grant = [this](const AttachmentOcrGrant&, const AttachmentOcrRequest&) { return check_refusal; };
        p.run_engine = [this](const AttachmentEngineAttempt& a) -> std::expected<std::string, std::string> {
            // Logged before the answer is looked up, so engines that go on to fail are in attempts
            // too.
            attempts.push_back(a);
            if (auto f = answers.find(a.code); f != answers.end()) return f->second;
            return std::unexpected(std::string("ocr_provider_error: 未设定"));
        };
        if (vision)
            p.vision = [this](const AttachmentOcrInput&) {
                ++vision_calls;
                return *vision;
            };
        return p;
    }
};

AttachmentOcrRequest request(std::string name = "起诉状.pdf") {
    AttachmentOcrRequest r;
    r.source_path = "/nonexistent/" + name;
    r.file_name = name;
    r.ocr_reason = "原生抽取不可用或正文质量不足";
    // 1 MiB lies within the free lane's 10 MiB ceiling and is not over the size at which
    // paddle_chunk_plan starts counting pages.
    r.byte_size = 1024 * 1024;
    r.vision_fallback_allowed = true;
    return r;
}

std::vector<std::uint8_t> codes_tried(const World& w) {
    std::vector<std::uint8_t> out;
    for (const auto& a : w.attempts) out.push_back(a.code);
    return out;
}

// Long enough to be accepted without a second opinion, unlike the one-character text used further
// down. It holds one page marker, which the ledger test counts.
const std::string kGoodText =
    "--- 第 1 页 ---\n\n民事起诉状\n原告：张三，男，汉族，住福建省福州市鼓楼区。\n被告：李四，女，汉族。\n"
    "诉讼请求：一、判令被告偿还借款本金人民币十万元及利息；二、本案诉讼费由被告承担。\n"
    "事实与理由：被告于二〇二五年向原告借款，到期未还，原告多次催要无果。\n";

TEST(AttachmentOcrRun, TheLocalBoxAloneGetsTheLongWaitAndTheText) {
    World w;
    w.local = true;
    w.answers[4] = kGoodText;
    AttachmentOcrNote note;
    // A note left by an earlier run, which the run has to clear even when it has nothing new to
    // say.
    note.set("上一次的说明");
    auto r = run_attachment_ocr(request(), w.ports(), note);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, kGoodText);
    EXPECT_FALSE(note.get());
    // ASSERT rather than EXPECT, because the next lines index into attempts.
    ASSERT_EQ(w.attempts.size(), 1u);
    EXPECT_EQ(w.attempts[0].wait_limit, std::chrono::seconds(900));
    EXPECT_TRUE(w.attempts[0].only_engine);
    EXPECT_FALSE(w.attempts[0].later_engine_remains);
}

// The overall error class depends on the mix of failures: quota failures alone give
// ocr_quota_exhausted, while one other failure among them, such as HTTP 500, turns the whole into
// ocr_provider_error.
TEST(AttachmentOcrRun, EveryEngineFailingNamesEachAttempt) {
    struct Case {
        std::string textin, paddle;
        std::string reason;
    };
    const Case cases[] = {
        {"ocr_provider_quota_exhausted: 今日免费额度已用完", "ocr_provider_quota_exhausted: 余额不足",
         "ocr_quota_exhausted"},
        {"ocr_provider_quota_exhausted: 今日免费额度已用完", "ocr_provider_error: HTTP 500", "ocr_provider_error"},
    };
    for (const Case& c : cases) {
        World w;
        w.paddle = true;
        w.answers[0] = std::unexpected(c.textin);
        w.answers[1] = std::unexpected(c.paddle);
        // Codes 1 and 2 get the same answer, so the case holds whichever PaddleOCR engine the run
        // picks.
        w.answers[2] = std::unexpected(c.paddle);
        AttachmentOcrNote note;
        AttachmentOcrRequest req = request();
        // With the vision fallback off, the engines' combined error is what comes back.
        req.vision_fallback_allowed = false;
        auto r = run_attachment_ocr(req, w.ports(), note);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.reason + ": OCR 已尝试全部候选服务商；")) << r.error();
        ASSERT_GE(w.attempts.size(), 2u) << r.error();
        for (const auto& a : w.attempts) {
            const std::string id(attachment_ocr_provider_id(a.code));
            EXPECT_NE(r.error().find(id + "("), std::string::npos) << r.error();
        }
        // The last engine waits longest, the free lane never more than two minutes.
        EXPECT_EQ(w.attempts.back().wait_limit, std::chrono::seconds(w.attempts.back().code == 0 ? 120 : 900));
        // Engines before the last get 300 s, or 120 s for code 0. With two attempts this checks
        // index 0 only, as the last one was checked above.
        for (std::size_t i = 0; i + 1 < w.attempts.size(); ++i)
            EXPECT_EQ(w.attempts[i].wait_limit, std::chrono::seconds(w.attempts[i].code == 0 ? 120 : 300));
    }
}

// Issuing and checking a grant fail differently. A grant that can't be issued counts as that
// engine's failure and the run moves on; a refused check ends the run with the refusal's own
// words.
TEST(AttachmentOcrRun, AGrantThatCannotBeIssuedSkipsTheEngineAFailedCheckStopsTheRun) {
    World w;
    w.paddle = true;
    w.answers[0] = kGoodText;
    w.answers[1] = kGoodText;
    w.answers[2] = kGoodText;
    w.grant_failures[0] = "ocr_provider_unavailable: 执行授权签发失败";
    w.grant_failures[1] = "ocr_provider_unavailable: 执行授权签发失败";
    w.grant_failures[2] = "ocr_provider_unavailable: 执行授权签发失败";
    AttachmentOcrNote note;
    auto r = run_attachment_ocr(request(), w.ports(), note);
    ASSERT_FALSE(r);
    // The summary is ocr_provider_error although each single failure was ocr_provider_unavailable;
    // that class appears in parentheses beside its engine instead.
    EXPECT_TRUE(r.error().starts_with("ocr_provider_error: ")) << r.error();
    EXPECT_NE(r.error().find("(ocr_provider_unavailable): 执行授权签发失败"), std::string::npos) << r.error();
    EXPECT_TRUE(w.attempts.empty());

    World c;
    c.paddle = true;
    c.answers[0] = kGoodText;
    c.answers[1] = kGoodText;
    c.check_refusal = "附件已变化，本次识别授权不再有效";
    AttachmentOcrRequest req = request();
    auto refused = run_attachment_ocr(req, c.ports(), note);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "附件已变化，本次识别授权不再有效");
    EXPECT_TRUE(c.attempts.empty());
    // One grant and no attempt show that the run stopped at the first refused check and did not go
    // on to another engine.
    EXPECT_EQ(c.granted.size(), 1u);
}

TEST(AttachmentOcrRun, PasswordAndRefusedRoutesAreNotSentToTheVisionModel) {
    World w;
    w.local = true;
    w.password = "需要密码";
    // A working vision answer is scripted so that zero vision calls means the run chose not to
    // ask, not that it had nobody to ask.
    w.vision = AttachmentVisionText{"看图得到的正文", "completed"};
    AttachmentOcrNote note;
    auto r = run_attachment_ocr(request(), w.ports(), note);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("ocr_password_required: 这份 PDF 有打开密码。")) << r.error();
    EXPECT_EQ(w.vision_calls, 0);
    // No grant was issued, so the password check comes before the grant step.
    EXPECT_TRUE(w.granted.empty());

    World office;  // an Office file without a MinerU key is refused by the route
    auto refused = run_attachment_ocr(request("报价.xlsx"), office.ports(), note);
    ASSERT_FALSE(refused);
    // The text in parentheses is the request's ocr_reason, carried into the error.
    EXPECT_TRUE(refused.error().starts_with("ocr_provider_unavailable: 材料需要 OCR（原生抽取不可用或正文质量不足）："))
        << refused.error();
}

// The reason given with the vision text decides the note: completed leaves none, uncertain_text
// and page_cap each give their own partial warning. When the request forbids the fallback, the
// model is not called and the engine failure stands.
TEST(AttachmentOcrRun, TheVisionModelReadsThePagesWhenEveryEngineFailed) {
    struct Case {
        std::string reason;
        bool allowed;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"completed", true, std::nullopt},
        {"uncertain_text", true, "[vision_transcription:partial] 有字词看不清，请核对原件"},
        {"page_cap", true, "[vision_transcription:partial] 只读到一部分，请核对原件"},
        {"completed", false, std::nullopt},
    };
    for (const Case& c : cases) {
        World w;
        w.local = true;
        w.answers[4] = std::unexpected(std::string("ocr_provider_error: 家里 OCR 连接失败"));
        w.vision = AttachmentVisionText{"看图得到的正文", c.reason};
        AttachmentOcrNote note;
        AttachmentOcrRequest req = request("照片.png");
        req.vision_fallback_allowed = c.allowed;
        auto r = run_attachment_ocr(req, w.ports(), note);
        if (!c.allowed) {
            ASSERT_FALSE(r);
            EXPECT_EQ(w.vision_calls, 0);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "看图得到的正文");
        EXPECT_EQ(note.get(), c.note) << c.reason;
    }
}

// A thin text from a cloud engine is held rather than returned, and the free lane is asked for a
// second one. The order of attempts shows this: code 1 or 2 first, code 0 last.
TEST(AttachmentOcrRun, ADoubtfulCloudTextWaitsForTheFreeLaneAndTheBetterOneWins) {
    World w;
    w.paddle = true;
    w.answers[1] = std::string("甲");  // thin and sparse: flagged
    w.answers[2] = std::string("甲");
    w.answers[0] = kGoodText;
    AttachmentOcrNote note;
    auto r = run_attachment_ocr(request(), w.ports(), note);
    ASSERT_TRUE(r) << r.error();
    const auto tried = codes_tried(w);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_TRUE(tried.front() == 1 || tried.front() == 2) << int(tried.front());
    EXPECT_EQ(tried.back(), 0);
    EXPECT_EQ(*r, kGoodText);

    // The held cloud text stays when the free lane then fails, and when it is better.
    World fails = w;
    fails.attempts.clear();
    // The free lane's failure must not replace a text already in hand, so the run still succeeds
    // with the held one.
    fails.answers[0] = std::unexpected(std::string("ocr_provider_error: 车道忙"));
    auto held = run_attachment_ocr(request(), fails.ports(), note);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(*held, "甲");
}

TEST(AttachmentOcrRun, FreeLanePagesAreCountedForTheDay) {
    World w;
    // A date no other test uses. set_textin_day ignores the count for a day it already holds, so a
    // reused date could leave the 7 below unread.
    w.today = "2099-01-01";
    w.textin_sum = 7;
    w.paddle = true;
    // Three markers here and one inside kGoodText make four pages. The page_count port says 3, so
    // the expected sum of 11 shows that the markers in the text are what is counted.
    w.answers[0] = std::string("--- 第 1 页 ---\n\n甲\n\n--- 第 2 页 ---\n\n乙\n\n--- 第 3 页 ---\n\n") + kGoodText;
    w.answers[1] = std::unexpected(std::string("ocr_provider_error: x"));
    w.answers[2] = std::unexpected(std::string("ocr_provider_error: x"));
    AttachmentOcrNote note;
    auto r = run_attachment_ocr(request(), w.ports(), note);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(textin_ledger_day(), "2099-01-01");
    EXPECT_EQ(textin_pages_today(), 7 + 4);

    // A failing count query keeps the day's count in memory.
    World again = w;
    again.attempts.clear();
    again.textin_sum = std::unexpected(std::string("数据库忙"));
    // The day changes but its count can't be read, so the 11 pages in memory stay and four more
    // make 15.
    again.today = "2099-01-02";
    auto r2 = run_attachment_ocr(request(), again.ports(), note);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(textin_pages_today(), 7 + 4 + 4);
}

TEST(AttachmentOcrRun, ThePreparedInputsFolderGoesWithTheRun) {
    // The process id keeps test processes running side by side out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("qm-attachment-ocr-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "source.jpg") << "x";
    World w;
    w.local = true;
    w.answers[4] = kGoodText;
    AttachmentOcrPorts ports = w.ports();
    // World sets no prepare port, so it is added to the finished ports here. The input it returns
    // hands temp_folder to the run, which deletes the folder before returning.
    ports.prepare = [&](const AttachmentOcrRequest&) -> std::expected<AttachmentOcrInput, std::string> {
        AttachmentOcrInput in;
        in.path = folder / "source.jpg";
        in.file_name = "照片.jpg";
        in.temp_folder = folder;
        in.word_native_text = "正文里原有的文字";
        return in;
    };
    AttachmentOcrNote note;
    auto r = run_attachment_ocr(request("照片.heic"), ports, note);
    ASSERT_TRUE(r) << r.error();
    // The document's own text follows the OCR text after a blank line.
    EXPECT_EQ(*r, kGoodText + "\n\n正文里原有的文字");
    EXPECT_FALSE(fs::exists(folder));

    ports.prepare = [](const AttachmentOcrRequest&) -> std::expected<AttachmentOcrInput, std::string> {
        return std::unexpected(std::string("HEIC/HEIF OCR 预处理任务异常终止"));
    };
    w.vision = AttachmentVisionText{"不该用到", "completed"};
    auto failed = run_attachment_ocr(request("照片.heic"), ports, note);
    ASSERT_FALSE(failed);
    // A preparation failure comes back word for word, without an error class in front.
    EXPECT_EQ(failed.error(), "HEIC/HEIF OCR 预处理任务异常终止");
}

TEST(AttachmentOcrRun, ErrorDetailsMarkersAndVisionEligibility) {
    EXPECT_EQ(ocr_error_detail("ocr_provider_error: 超时 "), "超时");
    EXPECT_EQ(ocr_error_detail("  没有冒号  "), "没有冒号");
    // Text without a marker still counts as one page.
    EXPECT_EQ(count_textin_page_markers("正文"), 1);
    EXPECT_EQ(count_textin_page_markers("--- 第 1 页 ---\n甲\n  --- 第 2 页 ---  \n乙"), 2);
    for (const char* ok : {"ocr_quota_exhausted: x", "ocr_provider_unavailable: x", "ocr_provider_error: x"})
        EXPECT_TRUE(ocr_error_allows_vision_fallback(ok)) << ok;
    // The class must be followed by a colon: ocr_provider_error alone is refused although
    // ocr_provider_error: x is accepted.
    for (const char* no : {"ocr_deterministic_reject: x", "ocr_password_required: x", "ocr_provider_error", "其他"})
        EXPECT_FALSE(ocr_error_allows_vision_fallback(no)) << no;
}

}  // namespace
}  // namespace qm::ocr
