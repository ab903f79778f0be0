// The order of a material's engine chain (keyword modes and the lanes' free
// slots), the breaker lookup before an engine run, and the grant check
// against the content an engine is to produce.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/core/ids.h"
#include "case/ocr/breaker.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "case/ocr/route_decision.h"

namespace qm::ocr {
namespace {

using Codes = std::vector<std::uint8_t>;

// Lanes that stay busy for a number of looks (-1: for ever) and a sleep that
// only adds up what it was asked to wait.
struct FakeLanes {
    int mineru_busy_looks = 0, paddle_busy_looks = 0;
    int mineru_looks = 0, paddle_looks = 0;
    std::chrono::milliseconds slept{0};
    OcrLaneLook look() {
        auto free_after = [](int busy, int& looks) { return busy >= 0 && looks++ >= busy; };
        return {[this, free_after] { return free_after(mineru_busy_looks, mineru_looks); },
                [this, free_after] { return free_after(paddle_busy_looks, paddle_looks); },
                [this](std::chrono::milliseconds d) { slept += d; }};
    }
};

TEST(OcrChainOrder, KeywordsChooseTheModeAndOtherwiseTheFreeLaneLeads) {
    // Engine codes: 0 TextIn, 1 PaddleOCR-VL, 2 PP-OCRv6, 3 MinerU, 4 the local box.
    struct Case {
        const char* name;
        Codes route;
        int mineru_busy, paddle_busy;
        std::uint8_t mode;
        Codes order;
        int slept_ms;
    };
    const Case cases[] = {
        // A contract or drawing: MinerU first, whatever the lanes say, without waiting.
        {"采购合同.pdf", {1, 3}, -1, -1, 1, {3, 1}, 0},
        {"厂区布局图.pdf", {1, 3}, 0, 0, 1, {3, 1}, 0},
        // A financial statement: PaddleOCR first.
        {"审计报表.pdf", {3, 1}, 0, -1, 0, {1, 3}, 0},
        // A seal or watermark outweighs a contract word; with PP-OCRv6 only its lane counts.
        {"盖章合同.pdf", {2, 3}, -1, 0, 2, {2, 3}, 0},
        {"盖章合同.pdf", {2, 3}, 0, -1, 2, {3, 2}, 2000},
        {"盖章合同.pdf", {2, 3}, 0, 3, 2, {2, 3}, 150},
        // A certificate has no mode of its own: the lanes decide.
        {"营业执照.pdf", {1, 3}, 0, 0, 2, {3, 1}, 0},
        {"照片.pdf", {1, 3}, 1, 0, 2, {1, 3}, 0},
        // Both lanes full: looked at every 50 ms for two seconds, then MinerU.
        {"照片.pdf", {1, 3}, -1, -1, 2, {3, 1}, 2000},
        // A slot frees during the wait.
        {"照片.pdf", {1, 3}, -1, 2, 2, {1, 3}, 100},
        // MinerU leading with TextIn in the chain: TextIn follows it, PaddleOCR comes last.
        {"照片.pdf", {1, 3, 0}, 0, 0, 2, {3, 0, 1}, 0},
        // No lane engine: the route's order stands, no lane is looked at.
        {"照片.pdf", {4}, -1, -1, 2, {4}, 0},
        {"照片.pdf", {0}, -1, -1, 2, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " lanes " + std::to_string(c.mineru_busy) + "/" +
                     std::to_string(c.paddle_busy));
        const OcrRouteInputs inputs = build_ocr_route_inputs(c.name, 2'000'000, 0, c.name, false);
        EXPECT_EQ(ocr_chain_mode(inputs), c.mode);
        FakeLanes lanes{c.mineru_busy, c.paddle_busy};
        EXPECT_EQ(order_ocr_chain(c.route, inputs, lanes.look()), c.order);
        EXPECT_EQ(lanes.slept.count(), c.slept_ms);
    }
}

TEST(OcrBreakerLookup, HoldsBackAKeyedEngineUntilItsProbeIsDueAndTakesNoProbe) {
    OcrProviderBreaker breaker;
    const OcrKeyStamp stamp{"cred-1", 3, "2026-01-01T00:00:00Z"};
    const auto t0 = std::chrono::steady_clock::now();
    const OcrBreakerKey paddle{"cred-1", 3, std::string("2026-01-01T00:00:00Z"), OcrProvider::PaddleVl};
    const OcrBreakerKey mineru{"cred-1", 3, std::string("2026-01-01T00:00:00Z"), OcrProvider::Mineru};
    EXPECT_FALSE(ocr_breaker_notice("paddle-vl", stamp, t0, &breaker));

    // A refused key pauses PaddleOCR-VL and PP-OCRv6 (one provider).
    breaker.open(paddle, OcrBreakerKind::Auth, "401 key 无效", t0);
    breaker.open(mineru, OcrBreakerKind::Quota, "余额不足", t0);
    struct Case {
        const char* engine;
        std::chrono::seconds after;
        const char* notice_start;  // "" for none
    };
    const Case cases[] = {
        {"paddle-vl", std::chrono::seconds(0), "ocr_provider_error:ocr.paddle_vl: 〔已暂停调用〕PaddleOCR-VL"},
        {"ppocrv6", std::chrono::seconds(899), "ocr_provider_error:ocr.paddle_vl: 〔已暂停调用〕PP-OCRv6"},
        {"mineru-precision", std::chrono::seconds(60), "ocr_provider_quota_exhausted:ocr.mineru: 〔已暂停调用〕MinerU"},
        {"mineru-precision", std::chrono::seconds(900), ""},
        // The keyless engines have no breaker here.
        {"textin-xparse-free", std::chrono::seconds(0), ""},
        {"local-box-paddle-vl", std::chrono::seconds(0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " +" + std::to_string(c.after.count()) + "s");
        auto notice = ocr_breaker_notice(c.engine, stamp, t0 + c.after, &breaker);
        if (!*c.notice_start) {
            EXPECT_FALSE(notice) << *notice;
            continue;
        }
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->starts_with(c.notice_start)) << *notice;
    }
    // Another activation of the same provider is not held back.
    EXPECT_FALSE(ocr_breaker_notice("paddle-vl", OcrKeyStamp{"cred-1", 4, stamp.verified_at}, t0, &breaker));

    // Past its pause the lookup left the probe to the engine run, which takes
    // it; while that call is under way the lookup holds the others back.
    const auto later = t0 + std::chrono::seconds(901);
    EXPECT_FALSE(ocr_breaker_notice("mineru-precision", stamp, later, &breaker));
    auto check = breaker.check(mineru, later);
    ASSERT_TRUE(std::holds_alternative<OcrBreakerProbe>(check));
    EXPECT_TRUE(ocr_breaker_notice("mineru-precision", stamp, later, &breaker));
}

materials::OcrExecutionIdentity paddle_key() {
    return {std::string(64, 'a'), "paddle-vl", "PaddleOCR-VL-1.6", std::string(64, 'b'), 1};
}

OcrGrantContent pending_content() {
    return {"attempt-1", "space-1", "pending-ocr-document", "pending-ocr-link", std::string(64, 'a'), "verified", 4096};
}

TEST(OcrExecutionGrantCheck, PassesOnlyForItsRunContentAndKeyBeforeItExpires) {
    const core::SystemTime now = core::SystemTime{} + std::chrono::hours(500'000);
    auto issued = build_ocr_execution_grant(core::new_uuid_v4(), "space-1", "attempt-1", paddle_key(), now);
    ASSERT_TRUE(issued) << issued.error();
    const OcrExecutionGrant grant = *issued;
    ASSERT_TRUE(check_ocr_execution_grant(grant, pending_content(), paddle_key(), now));
    // The last nanosecond before the expiry still passes.
    EXPECT_TRUE(check_ocr_execution_grant(grant, pending_content(), paddle_key(),
                                          grant.expires_at - std::chrono::nanoseconds(1)));

    using G = OcrExecutionGrant;
    using C = OcrGrantContent;
    using K = materials::OcrExecutionIdentity;
    struct Case {
        const char* name;
        void (*spoil)(G&, C&, K&, core::SystemTime&);
    };
    const Case cases[] = {
        {"expired", [](G& g, C&, K&, core::SystemTime& t) { t = g.expires_at; }},
        {"blank grant id", [](G& g, C&, K&, core::SystemTime&) { g.grant_id = " "; }},
        {"blank run key", [](G& g, C&, K&, core::SystemTime&) { g.run_id.clear(); }},
        {"blank effect", [](G& g, C&, K&, core::SystemTime&) { g.effect = "\u3000"; }},
        {"blank connector", [](G& g, C&, K&, core::SystemTime&) { g.connector_id.clear(); }},
        {"no attempts left", [](G& g, C&, K&, core::SystemTime&) { g.attempts = 0; }},
        {"no uses left", [](G& g, C&, K&, core::SystemTime&) { g.uses = 0; }},
        {"another data space", [](G&, C& c, K&, core::SystemTime&) { c.data_space_id = "space-2"; }},
        {"another attempt", [](G&, C& c, K&, core::SystemTime&) { c.run_ref = "attempt-2"; }},
        {"run reference differs in case", [](G&, C& c, K&, core::SystemTime&) { c.run_ref = "Attempt-1"; }},
        {"content without a document", [](G&, C& c, K&, core::SystemTime&) { c.document_id.clear(); }},
        {"content without a link", [](G&, C& c, K&, core::SystemTime&) { c.document_link_id = " "; }},
        {"another engine", [](G&, C&, K& k, core::SystemTime&) {
             k = {std::string(64, 'a'), "ppocrv6", "PP-OCRv6", std::string(64, 'b'), 1};
         }},
        {"another source", [](G&, C&, K& k, core::SystemTime&) { k.source_sha256 = std::string(64, 'c'); }},
        {"another configuration", [](G&, C&, K& k, core::SystemTime&) { k.config_sha256 = std::string(64, 'd'); }},
        {"another model", [](G&, C&, K& k, core::SystemTime&) { k.model_id = "PaddleOCR-VL-2"; }},
        {"another schema", [](G&, C&, K& k, core::SystemTime&) { k.schema_version = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        G g = grant;
        C content = pending_content();
        K key = paddle_key();
        core::SystemTime t = now;
        c.spoil(g, content, key, t);
        auto r = check_ocr_execution_grant(g, content, key, t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "OCR execution grant 已失效或与当前 run/content/capability 不匹配");
    }
}

// The production port hands the chain position's request to the engine
// client: its budget, and the free lane's two flags.
TEST(OcrEngineRequestScope, ThePortRunsTheEngineWithThePositionsRequest) {
    char tmpl[] = "/tmp/qm-engine-request-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::filesystem::path file = dir / "scan.png";
    { std::ofstream(file, std::ios::binary) << "\x89PNG fake picture"; }
    std::vector<std::string> seen;
    OcrEngineCalls calls = default_ocr_engine_calls();
    calls.load_settings = [] { return std::expected<settings::Settings, std::string>(settings::Settings{}); };
    calls.local_gateway = [&](std::string_view, const std::filesystem::path&, std::uint64_t budget,
                              const ocr_engines::OcrProgressSink&) -> std::expected<std::string, std::string> {
        seen.push_back("box budget " + std::to_string(budget));
        return std::string("识别出的文字");
    };
    calls.textin = [&](const std::filesystem::path&, bool wait, bool second) -> ocr_engines::TextInOutcome {
        seen.push_back("textin wait " + std::to_string(wait) + " second " + std::to_string(second));
        return ocr_engines::TextInText{"识别出的文字"};
    };
    ProductionOcrPort port(calls);
    const materials::OcrExecutionGrant grant{core::new_uuid_v4(), "attempt-1", "reextract_document",
                                             core::system_clock_instance().now() + std::chrono::minutes(30), "space-1"};
    auto run = [&](const char* engine, const char* model) {
        const materials::OcrExecutionIdentity key{std::string(64, 'a'), engine, model, std::string(64, 'b'), 1};
        auto r = port.run_ocr(file, "scan.png", key, grant, core::CancelToken::never());
        EXPECT_TRUE(r) << r.error();
    };
    run("local-box-paddle-vl", "PaddleOCR-VL-1.6");
    {
        const OcrEngineRequestScope scope({300, true, false, false});
        run("local-box-paddle-vl", "PaddleOCR-VL-1.6");
        {
            const OcrEngineRequestScope inner({120, false, true, true});
            run("textin-xparse-free", "xparse-agent-sync");
        }
        EXPECT_EQ(OcrEngineRequestScope::current()->time_budget_s, 300u);
    }
    EXPECT_FALSE(OcrEngineRequestScope::current());
    EXPECT_EQ(seen, (std::vector<std::string>{"box budget 900", "box budget 300", "textin wait 1 second 0"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::ocr
