/*
 * Checks the rules that decide which OCR engine runs, how its upload is cut, and when its provider
 * is held back. The routing, limit, free-lane and error cases call plain functions and probe both
 * sides of their thresholds. The breaker cases each build their own breaker and pass the time in,
 * so fifteen minutes go by without waiting. The day ledger and the log lines are reached through
 * free functions and outlive a single call, so those cases depend on call order or count loosely.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "case/ocr/breaker.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/ocr_internal.h"
#include "case/ocr/route.h"

namespace qm::ocr {
namespace {

// Passing {} for the provider or endpoint gives an empty optional, so each case sets only the
// settings it is about and leaves the rest at their defaults.
settings::Settings with(std::optional<std::string> provider, std::optional<std::string> endpoint,
                        std::optional<std::string> primary = std::nullopt, std::set<std::string> allowed = {}) {
    settings::Settings s;
    s.ocr_provider = provider;
    s.local_ocr_endpoint = endpoint;
    s.ocr_cloud_primary = primary;
    s.ocr_cloud_allowed_providers = std::move(allowed);
    return s;
}

// The provider must match "local" exactly, including case, and the endpoint must hold more than
// blanks; failing either gives a cloud route. A local route leaves both cloud engines and the
// forced backend unset.
TEST(OcrRouteFromSettings, LocalOnlyWithExactProviderAndAnAddress) {
    EXPECT_FALSE(ocr_route_from_settings(with("local", "http://127.0.0.1:8893")).is_cloud);
    EXPECT_TRUE(ocr_route_from_settings(with("Local", "http://127.0.0.1:8893")).is_cloud);
    EXPECT_TRUE(ocr_route_from_settings(with("local", "  ")).is_cloud);
    auto local = ocr_route_from_settings(with("local", "http://box"));
    EXPECT_FALSE(local.mineru);
    EXPECT_FALSE(local.paddle);
    EXPECT_FALSE(local.forced_backend);
}

TEST(OcrRouteFromSettings, PrimaryAndAllowedEngines) {
    // These two spellings are not accepted as a primary and fall back to MinerU; the hyphenated
    // "paddle-vl" further down is the one that selects Paddle.
    for (const char* p : {"PaddleOCR-VL", "paddle_vl"}) EXPECT_EQ(ocr_route_from_settings(with({}, {}, p)).primary, "mineru");
    auto only = ocr_route_from_settings(with({}, {}));
    EXPECT_EQ(only.primary, "mineru");
    ASSERT_TRUE(only.mineru);
    EXPECT_EQ(only.mineru->provider_key, "ocr.mineru");
    EXPECT_FALSE(only.paddle);
    // With no primary named, MinerU leads, and the allowed set adds Paddle beside it. Naming
    // Paddle as primary without allowing MinerU leaves MinerU out.
    auto both = ocr_route_from_settings(with({}, {}, std::nullopt, {"ocr.paddle_vl"}));
    EXPECT_TRUE(both.mineru && both.paddle);
    auto paddle = ocr_route_from_settings(with({}, {}, "paddle-vl"));
    EXPECT_FALSE(paddle.mineru);
    EXPECT_TRUE(paddle.paddle);
}

TEST(EngineLimits, PdfNamesChunkPlansAndUploadTexts) {
    EXPECT_TRUE(is_pdf_path("a/b.PDF"));
    EXPECT_TRUE(is_pdf_path("x.Pdf"));
    EXPECT_FALSE(is_pdf_path("x.pdf.zip"));
    EXPECT_FALSE(is_pdf_path("x.pdfx"));
    EXPECT_FALSE(is_pdf_path("pdf"));

    // Counts calls of the page counter, so the checks below can tell whether a plan was reached
    // without opening the PDF.
    int counted = 0;
    auto pages = [&](int n) -> PageCounter {
        return [&counted, n](const std::filesystem::path&) -> std::expected<int, std::string> {
            ++counted;
            return n;
        };
    };
    // At exactly 50 MiB (52,428,800 bytes) size alone forces no split, so the page count decides:
    // 100 pages fit in one upload, 101 need chunks.
    EXPECT_FALSE(paddle_chunk_plan("a.pdf", 52'428'800, pages(100)));
    EXPECT_EQ(paddle_chunk_plan("a.pdf", 52'428'800, pages(101)), (ChunkPlan{52'428'800, 100}));
    counted = 0;
    // One byte over the limit is enough for a plan, so even a one-page PDF gets one and the
    // counter stays at 0.
    EXPECT_EQ(paddle_chunk_plan("a.pdf", 52'428'801, pages(1)), (ChunkPlan{52'428'800, 100}));
    EXPECT_EQ(counted, 0);
    EXPECT_EQ(paddle_chunk_plan("a.pdf", 2 * 1'048'576, pages(101)), (ChunkPlan{52'428'800, 100}));
    // A 1 MiB file gets no plan and its pages are not counted, even though the counter would
    // report 500. The single count checked next comes from the 2 MiB call above.
    EXPECT_FALSE(paddle_chunk_plan("a.pdf", 1'048'576, pages(500)));
    EXPECT_EQ(counted, 1);
    // Each size is one byte over its engine's limit: 200 MiB for MinerU, 50 MiB for PP-OCRv6. The
    // plan carries the limit itself, not the file size.
    EXPECT_EQ(engine_chunk_plan("mineru-precision", "a.pdf", 209'715'201), (ChunkPlan{209'715'200, 200}));
    EXPECT_EQ(engine_chunk_plan("ppocrv6", "a.pdf", 52'428'801), (ChunkPlan{52'428'800, 1000}));
    EXPECT_FALSE(engine_chunk_plan("mineru-precision", "a.png", 909'715'201));
    EXPECT_FALSE(engine_chunk_plan("textin-free", "a.pdf", 909'715'201));

    // The message gives the size in units of 1,048,576 bytes with one decimal, so 60 × 1,048,576
    // reads as 60.0MB.
    auto m = engine_upload_limit_error("paddle-vl", 60ull * 1'048'576);
    ASSERT_TRUE(m);
    EXPECT_NE(m->find("当前文件 60.0MB,"), std::string::npos);
    EXPECT_FALSE(engine_upload_limit_error("paddle-vl", 52'428'800));
    EXPECT_FALSE(engine_upload_limit_error("local-box-paddle-vl", 1ull << 40));
}

TEST(EngineLimits, PauseMessagesNameKeyAndLabel) {
    // PP-OCRv6 reports under the ocr.paddle_vl key because the two Paddle models share a provider;
    // only the label in the sentence tells them apart.
    EXPECT_EQ(ocr_provider_pause_message(OcrProviderKind::Ppocrv6, OcrPauseKind::QuotaExhausted, "上次"),
              "ocr_provider_quota_exhausted:ocr.paddle_vl: 〔已暂停调用〕PP-OCRv6 额度刚用完，本份没有再调用；约 15 "
              "分钟后自动再试，充值后到设置重新验证可立即恢复。上次原话：上次");
    EXPECT_TRUE(ocr_provider_pause_message(OcrProviderKind::Mineru, OcrPauseKind::CredentialRefused, "x")
                    .starts_with("ocr_provider_error:ocr.mineru: 〔已暂停调用〕MinerU 刚拒绝了这把凭据"));
    // The pause is recognised by its mark, in either message and behind a caller's prefix.
    EXPECT_EQ(kOcrPausedMark, "〔已暂停调用〕");
    for (auto pause : {OcrPauseKind::QuotaExhausted, OcrPauseKind::CredentialRefused})
        EXPECT_TRUE(is_ocr_provider_paused("识别失败：" + ocr_provider_pause_message(OcrProviderKind::TextInFree, pause, "")));
    EXPECT_FALSE(is_ocr_provider_paused("ocr_provider_error:ocr.mineru: HTTP 500"));
}

TEST(FreeLane, ProfileAndDecision) {
    auto p = classify_free_lane_material("营业执照.jpg", "营业执照.jpg", 2'000'000, false);
    EXPECT_TRUE(p.eligible);
    EXPECT_TRUE(p.prefer_free_lane);
    auto w = classify_free_lane_material("", "工商调档.pdf", 2'000'000, false);
    EXPECT_TRUE(w.watermark_keyword);
    EXPECT_FALSE(w.prefer_free_lane);
    // One byte over 10 MiB (10,485,760) makes a PDF large and takes it out of the free lane.
    auto big = classify_free_lane_material("", "scan.pdf", 10'485'761, false);
    EXPECT_FALSE(big.eligible);
    EXPECT_TRUE(big.large_pdf);
    auto none = classify_free_lane_material("", "a.docx", 100, false);
    EXPECT_EQ(free_lane_decision(none), FreeLaneDecision::NotEligible);
    struct D {
        std::int64_t pages;
        bool prefer;
        FreeLaneDecision want;
    };
    // The preference holds only while the day's count is low: at 801 pages a preferred file drops
    // to Allowed, 1000 is still Allowed, and 1001 is over the quota.
    for (auto d : {D{0, true, FreeLaneDecision::Preferred}, D{800, false, FreeLaneDecision::Allowed},
                   D{801, true, FreeLaneDecision::Allowed}, D{1000, true, FreeLaneDecision::Allowed},
                   D{1001, true, FreeLaneDecision::OverDailyQuota}}) {
        FreeLaneProfile f;
        f.eligible = true;
        f.prefer_free_lane = d.prefer;
        f.pages_today = d.pages;
        EXPECT_EQ(free_lane_decision(f), d.want) << d.pages;
    }
    EXPECT_TRUE(is_office_document_name("a.pptx"));
    EXPECT_FALSE(is_office_document_name("a.docx"));
}

// The ledger is shared state, so the first call must name a day it does not already hold, or its
// 10 would be ignored like the 99 after it. Adding 3 then gives 13, and a new day replaces the
// count instead of adding to it.
TEST(TextInDayLedger, IgnoresNonPositiveCountsAndKeepsTodayOnce) {
    set_textin_day("2026-12-19", 10);
    set_textin_day("2026-12-19", 99);  // another task already stored today
    EXPECT_EQ(textin_pages_today(), 10);
    add_textin_pages(0);
    add_textin_pages(-5);
    EXPECT_EQ(textin_pages_today(), 10);
    add_textin_pages(3);
    EXPECT_EQ(textin_pages_today(), 13);
    set_textin_day("2026-12-20", 0);
    EXPECT_EQ(textin_pages_today(), 0);
}

// Counts the recent log lines containing the text. Other cases may log too, so callers should
// expect a minimum, not an exact number.
std::size_t log_count(std::string_view needle) {
    const auto lines = base::recent_log_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// A refused key concerns the credential, so an Auth entry opened for one Paddle model blocks the
// other, and closing it through either clears both. Quota entries are kept per model.
TEST(OcrProviderBreaker, AuthPausesBothPaddleModelsQuotaOnlyOne) {
    OcrProviderBreaker b;
    const auto t0 = std::chrono::steady_clock::now();
    OcrBreakerKey vl{"h-auth", 1, std::nullopt, OcrProvider::PaddleVl};
    OcrBreakerKey v6 = vl;
    v6.provider = OcrProvider::Ppocrv6;
    b.open(vl, OcrBreakerKind::Auth, "提交任务 HTTP 401", t0);
    EXPECT_TRUE(std::holds_alternative<OcrBreakerOpen>(b.check(v6, t0)));
    b.close(vl);
    EXPECT_TRUE(std::holds_alternative<OcrBreakerClosed>(b.check(v6, t0)));

    b.open(vl, OcrBreakerKind::Quota, "12001", t0);
    EXPECT_TRUE(std::holds_alternative<OcrBreakerClosed>(b.check(v6, t0)));
    b.open(v6, OcrBreakerKind::Quota, "12001", t0);
    b.close(vl);  // a sibling's quota entry stays
    EXPECT_TRUE(std::holds_alternative<OcrBreakerOpen>(b.check(v6, t0)));
}

TEST(OcrProviderBreaker, ProbeAfterFifteenMinutesOneAtATime) {
    OcrProviderBreaker b;
    const auto t0 = std::chrono::steady_clock::now();
    OcrBreakerKey k{"h-probe", 1, std::nullopt, OcrProvider::Mineru};
    b.open(k, OcrBreakerKind::Quota, std::string(1000, 'r'), t0);
    auto early = b.check(k, t0 + std::chrono::seconds(899));
    ASSERT_TRUE(std::holds_alternative<OcrBreakerOpen>(early));
    // The stored reason is cut: 1000 characters go in and 300 come back.
    EXPECT_EQ(std::get<OcrBreakerOpen>(early).reason.size(), 300u);
    {
        // The probe is held by this variable, and the inner braces set its lifetime. While it
        // lives, a second check at the same moment gets Open; leaving the block without a verdict
        // closes the breaker.
        auto probe = b.check(k, t0 + std::chrono::seconds(900));
        ASSERT_TRUE(std::holds_alternative<OcrBreakerProbe>(probe));
        EXPECT_TRUE(std::holds_alternative<OcrBreakerOpen>(b.check(k, t0 + std::chrono::seconds(900))));
        // Dropped without a verdict: the breaker closes.
    }
    EXPECT_GE(log_count("[ocr-breaker] action=close provider=mineru reason=probe_inconclusive"), 1u);
    // Asked at t0, well inside the original 900 seconds, so Closed shows that the entry was
    // removed and not merely that its pause ran out.
    EXPECT_TRUE(std::holds_alternative<OcrBreakerClosed>(b.check(k, t0)));

    // A new revision of the key is a new breaker key.
    b.open(k, OcrBreakerKind::Auth, "x", t0);
    OcrBreakerKey renewed = k;
    renewed.credential_revision = 2;
    EXPECT_TRUE(std::holds_alternative<OcrBreakerClosed>(b.check(renewed, t0)));
}

TEST(ClassifyOcrProviderError, QuotaTransientAndRefusedKeys) {
    struct C {
        const char* engine;
        const char* text;
        const char* prefix;
    };
    // Code 12001 counts as quota even beside the general system error text, but not for the local
    // box. With 403, the word 额度 alone stays a plain error, while 已用完 makes it quota.
    const C cases[] = {
        {"ppocrv6", "错误 12001", "ocr_provider_quota_exhausted:ocr.paddle_vl: "},
        {"paddle-vl", "队列已满", "ocr_provider_error:ocr.paddle_vl: "},
        {"paddle-vl", "系统错误 12001", "ocr_provider_quota_exhausted:ocr.paddle_vl: "},
        {"paddle-vl", "系统错误 403 额度", "ocr_provider_error:ocr.paddle_vl: "},
        {"paddle-vl", "403 已用完", "ocr_provider_quota_exhausted:ocr.paddle_vl: "},
        {"mineru-precision", "Insufficient BALANCE", "ocr_provider_quota_exhausted:ocr.mineru: "},
        {"local-box-paddle-vl", "12001", "ocr_provider_error:ocr.local_box: "},
    };
    // The classifier only puts a prefix in front; the provider's own text must follow unchanged.
    for (const auto& c : cases) EXPECT_EQ(classify_ocr_provider_error(c.engine, c.text), c.prefix + std::string(c.text));
    EXPECT_EQ(ocr_failure_breaker_kind("mineru-precision", "申请上传 URL 失败 A0211"), OcrBreakerKind::Auth);
    EXPECT_FALSE(ocr_failure_breaker_kind("mineru-precision", "申请上传 URL 失败 A0300"));
    // The phrase saying the same provider was already retried with backoff keeps 12001 from
    // opening a breaker, but a 401 still yields Auth.
    EXPECT_EQ(ocr_failure_breaker_kind("paddle-vl", "12001 已在同一家退避重试"), std::nullopt);
    EXPECT_EQ(ocr_failure_breaker_kind("paddle-vl", "提交任务 HTTP 401 已在同一家退避重试"), OcrBreakerKind::Auth);
}

}  // namespace
}  // namespace qm::ocr
