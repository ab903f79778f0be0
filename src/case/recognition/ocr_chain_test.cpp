// The OCR route of one material along its chain: the order its keywords and
// the lanes give it, a large PDF kept from PaddleOCR, and what is settled at
// each position before an engine runs (breaker, grant, size, grant check).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "case/analysis_jobs/analysis_job.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "fs_test_support.h"
#include "case/ocr/artifacts.h"
#include "case/ocr/breaker.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/route.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/recognition/recognition_internal.h"
#include "case/recognition/recognition_test_support.h"

namespace qm::recognition {
namespace {

namespace fs = std::filesystem;
using qm::testing::write_file;

// An engine port that answers by engine (a page of text unless told
// otherwise) and remembers the engines it was asked to run.
class EngineScript final : public materials::OcrPort {
public:
    std::map<std::string, std::string> failures;  // engine id -> failure text
    std::vector<std::string> called;
    // What each run was asked: budget|later engine remains|only engine|cloud after TextIn.
    std::vector<std::string> requests;
    std::expected<materials::OcrExecutionResult, std::string> run_ocr(const fs::path&, std::string_view,
                                                                      const materials::OcrExecutionIdentity& identity,
                                                                      const materials::OcrExecutionGrant&,
                                                                      const core::CancelToken&) override {
        called.push_back(identity.engine_id);
        if (auto r = ocr::OcrEngineRequestScope::current())
            requests.push_back(std::to_string(r->time_budget_s) + "|" + std::to_string(r->later_engine_remains) + "|" +
                               std::to_string(r->only_engine) + "|" + std::to_string(r->cloud_after_textin));
        else
            requests.push_back("none");
        if (auto f = failures.find(identity.engine_id); f != failures.end()) return std::unexpected(f->second);
        materials::OcrExecutionResult r;
        r.text = "--- 第 1 页 ---\n今借到王五人民币壹拾万元整，约定年底前归还。";
        r.text_sha256 = core::sha256_hex(r.text);
        r.verification_state = "verified";
        r.store_as_artifact = true;
        return r;
    }
};

// The wall time moves 31 minutes on every look, so a grant has expired by
// the time it is checked.
class HurryingClock final : public core::Clock {
public:
    core::SystemTime now() const override {
        return core::system_clock_instance().now() + std::chrono::minutes(31) * looks_++;
    }
    core::SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

private:
    mutable std::atomic<int> looks_{0};
};

// Lanes that are either free or full, and a sleep that only adds up.
struct Lanes {
    bool mineru_free = true, paddle_free = true;
    std::chrono::milliseconds slept{0};
};

class OcrChain : public testing::ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        manager.pool = &database->pool();
        manager.data_root = data.path();
        manager.source_views_dir = data.path() / "source-views";
        manager.artifacts = &artifacts;
        services.manager = &manager;
        services.ocr = engines;
        services.load_settings = [this]() -> std::expected<settings::Settings, std::string> {
            settings::Settings s;
            if (box) {
                s.ocr_provider = "local";
                s.local_ocr_endpoint = "http://127.0.0.1:9";  // the script answers; nothing is sent
            }
            return s;
        };
        services.engine_key_ready = [this](std::string_view provider) {
            return provider == "ocr.paddle_vl" ? paddle_key : provider == "ocr.mineru" && mineru_key;
        };
        services.ocr_activation = [this](std::string_view provider)
            -> std::expected<std::optional<ocr::OcrKeyStamp>, std::string> {
            if (activation_fails) return std::unexpected(std::string("凭据库暂时打不开"));
            if (!(provider == "ocr.paddle_vl" ? paddle_key : provider != "ocr.mineru" || mineru_key))
                return std::optional<ocr::OcrKeyStamp>();
            return std::optional<ocr::OcrKeyStamp>(stamp_of(provider));
        };
        services.ocr_lanes = {[this] { return lanes.mineru_free; }, [this] { return lanes.paddle_free; },
                              [this](std::chrono::milliseconds d) { lanes.slept += d; }};

        fs::create_directories(home.path() / "链路案");
        write_file(home.path() / "链路案" / "说明.txt", "本案目前只有这一份说明材料，用来检验 OCR 链路。");
        auto imported = import(home.path() / "链路案", freeze());
        ASSERT_TRUE(imported) << imported.error().detail;
        const auto ids = case_import::derive_case_import_ids(space, imported->case_id, imported->inventory_scan_id);
        auto conn = database->acquire();
        job = analysis_jobs::fetch_analysis_job(conn.value().get(), ids.job_id, space).value();
    }
    void TearDown() override { ocr::set_textin_day("", 0); }

    static ocr::OcrKeyStamp stamp_of(std::string_view provider) {
        return {"cred-" + std::string(provider), 2, std::string("2026-01-01T00:00:00Z")};
    }
    static ocr::OcrBreakerKey breaker_key(std::string_view provider, ocr::OcrProvider engine) {
        const auto s = stamp_of(provider);
        return {s.handle, s.revision, s.verified_at, engine};
    }
    // Today's free TextIn pages, as the route reads them.
    static void textin_pages(std::int64_t n) {
        ocr::set_textin_day("", 0);
        ocr::set_textin_day(core::to_local(core::system_clock_instance().now()).date_text(), n);
    }

    // A material of `bytes` named `name`, outside the case's folder.
    MaterialRecord material(const std::string& name, const std::string& bytes) {
        write_file(home.path() / "files" / name, bytes);
        return MaterialRecord{core::new_uuid_v4(), "ref-" + core::new_uuid_v4(), std::nullopt, name, name,
                              core::sha256_hex(bytes), int64_t(bytes.size()), std::nullopt};
    }
    std::expected<materials::OcrExecutionResult, RecognitionError> route(const MaterialRecord& m,
                                                                          const std::optional<std::string>& forced = {}) {
        return run_ocr_route(services, job, m, home.path() / "files" / m.file_name, "扫描件", forced,
                             std::chrono::steady_clock::now());
    }
    // The material's ledger rows: outcome|engine|index|attempted|timeout|code|elapsed when not attempted.
    std::vector<std::string> rows(const MaterialRecord& m) {
        std::vector<std::string> out;
        auto st = database->acquire().value()->prepare_uncached(
            "SELECT outcome || '|' || engine_id || '|' || attempt_index || '|' || attempted || '|' || "
            "timeout_seconds || '|' || coalesce(error_code, '') || '|' || CASE WHEN attempted = 1 THEN '' ELSE "
            "elapsed_ms END FROM ocr_execution_attempts WHERE analysis_job_id = ? AND source_sha256 = ? ORDER BY rowid");
        st->bind(1, job.id).value();
        st->bind(2, m.source_sha256).value();
        while (st->step().value_or(false)) out.push_back(st->column_text(0));
        return out;
    }

    qm::testing::TempDir home, data;
    ocr::OcrArtifactCache artifacts{db::testing::shared_business_database().pool(), data.path() / "source-views"};
    materials::MaterialPipelineManager manager;
    RecognitionServices services;
    std::shared_ptr<EngineScript> engines = std::make_shared<EngineScript>();
    Lanes lanes;
    analysis_jobs::AnalysisJob job;
    bool box = false, paddle_key = true, mineru_key = true, activation_fails = false;
};

TEST_F(OcrChain, KeywordsAndTheFreeLaneOrderTheEnginesEachUnderItsPositionsTimeout) {
    struct Case {
        const char* name;
        bool mineru_free, paddle_free;
        std::vector<std::string> called;
        int slept_ms;
    };
    const Case cases[] = {
        // A contract goes to MinerU first however full its lane is.
        {"采购合同.jpg", false, false, {"mineru-precision", "paddle-vl"}, 0},
        // A financial statement to PaddleOCR first.
        {"审计报表.jpg", true, true, {"paddle-vl", "mineru-precision"}, 0},
        // Otherwise the lane with a free slot leads.
        {"照片.jpg", true, false, {"mineru-precision", "paddle-vl"}, 0},
        {"照片.jpg", false, true, {"paddle-vl", "mineru-precision"}, 0},
        // Both lanes full: the chain waits two seconds, then MinerU leads.
        {"照片.jpg", false, false, {"mineru-precision", "paddle-vl"}, 2000},
    };
    textin_pages(5000);  // the free lane is used up, so the chain is the two keyed engines
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mineru_free ? " mineru free" : " mineru full") +
                     (c.paddle_free ? " paddle free" : " paddle full"));
        engines->called.clear();
        engines->failures = {{"paddle-vl", "ocr_provider_error: 服务出错"},
                             {"mineru-precision", "ocr_provider_error: 服务出错"}};
        lanes = {c.mineru_free, c.paddle_free};
        const auto m = material(c.name, testing::exif_jpeg(40) + core::new_uuid_v4());
        ASSERT_FALSE(route(m));
        EXPECT_EQ(engines->called, c.called);
        EXPECT_EQ(lanes.slept.count(), c.slept_ms);
        EXPECT_EQ(rows(m), (std::vector<std::string>{"failed|" + c.called[0] + "|0|1|300|ocr_provider_error|",
                                                     "failed|" + c.called[1] + "|1|1|900|ocr_provider_error|"}));
    }
}

// Each run is asked for its position's budget; the chain's own flags go
// with every position.
TEST_F(OcrChain, EachEngineRunIsAskedForItsPositionsBudgetAndTheChainsShape) {
    textin_pages(100);  // a licence goes to the free lane first while it has pages left
    for (const char* engine : {"textin-xparse-free", "mineru-precision", "paddle-vl"})
        engines->failures[engine] = "ocr_provider_error: 服务出错";
    const auto m = material("营业执照.jpg", testing::exif_jpeg(42) + core::new_uuid_v4());
    ASSERT_FALSE(route(m));
    EXPECT_EQ(engines->called, (std::vector<std::string>{"textin-xparse-free", "mineru-precision", "paddle-vl"}));
    EXPECT_EQ(engines->requests, (std::vector<std::string>{"120|1|0|1", "300|1|0|1", "900|0|0|1"}));
}

TEST_F(OcrChain, APdfOverPaddleOcrsPageLimitGoesOnlyToMinerUOrTheFreeLane) {
    struct Case {
        int pages;
        bool mineru_key;
        std::int64_t textin_used;
        std::vector<std::string> called;
        const char* failure;  // "" for a result
    };
    const Case cases[] = {
        {100, false, 5000, {"paddle-vl"}, ""},
        {101, true, 5000, {"mineru-precision"}, ""},
        {101, false, 0, {"textin-xparse-free"}, ""},
        // Nothing left that takes it: the guidance names the one key that helps.
        {101, false, 5000, {}, "ocr_provider_unavailable: 材料需要 OCR（扫描件）：TextIn 今日免费识别额度已用完"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages" + (c.mineru_key ? " with MinerU" : ""));
        mineru_key = c.mineru_key;
        textin_pages(c.textin_used);
        engines->called.clear();
        const fs::path scratch = home.path() / "scratch.pdf";
        // Blank pages; the first names the case, so that each case has its own content.
        std::vector<pdf::testing::TestPdfPage> pages(std::size_t(c.pages), {595, 842, ""});
        pages[0].text = "case " + core::new_uuid_v4();
        ASSERT_TRUE(pdf::testing::write_test_pdf(scratch, pages));
        std::ifstream in(scratch, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const auto m = material("卷宗" + std::to_string(c.pages) + (c.mineru_key ? "m" : "") +
                                    std::to_string(c.textin_used) + ".pdf",
                                bytes.str());
        auto r = route(m);
        EXPECT_EQ(engines->called, c.called);
        if (!*c.failure) {
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().detail.starts_with(c.failure)) << r.error().detail;
        EXPECT_NE(r.error().detail.find("填入 MinerU key 后重试"), std::string::npos) << r.error().detail;
        EXPECT_EQ(rows(m), (std::vector<std::string>{"routing_guidance|paddle-vl|0|0|300|routing_guidance|0"}));
    }
}

TEST_F(OcrChain, BeforeAnEngineRunsItsBreakerGrantSizeAndGrantCheckAreSettledInThatOrder) {
    enum class Breaker { None, PaddleAuth, MinerUQuota, Both, PaddlePastItsPause };
    struct Case {
        const char* name;
        const char* file;  // 审计 (a statement) puts PaddleOCR first, 合同 (a contract) MinerU
        Breaker breaker;
        bool box, activation_fails, bad_hash, negative_size, hurried;
        std::vector<std::string> called;
        std::vector<std::string> rows;
        const char* failure;  // "" for a result
    };
    const std::string paddle_held = "breaker_open|paddle-vl|0|0|300|ocr_provider_error|0";
    const Case cases[] = {
        {"a paused provider is not called and the next position is tried", "审计报表1.jpg", Breaker::PaddleAuth,
         false, false, false, false, false, {"mineru-precision"},
         {paddle_held, "succeeded|mineru-precision|1|1|900||"}, ""},
        {"a spent quota is recorded under its own code", "采购合同1.jpg", Breaker::MinerUQuota, false, false, false,
         false, false, {"paddle-vl"},
         {"breaker_open|mineru-precision|0|0|300|ocr_quota_exhausted|0", "succeeded|paddle-vl|1|1|900||"}, ""},
        {"every provider paused", "审计报表2.jpg", Breaker::Both, false, false, false, false, false, {},
         {paddle_held, "breaker_open|mineru-precision|1|0|900|ocr_quota_exhausted|0"},
         "ocr_provider_error: OCR 已尝试全部候选服务商；ocr.paddle_vl(ocr_provider_error): 〔已暂停调用〕PaddleOCR-VL"},
        // Past its pause the breaker leaves the one probe call to the engine run.
        {"a pause that is over", "审计报表3.jpg", Breaker::PaddlePastItsPause, false, false, false, false, false,
         {"paddle-vl"}, {"succeeded|paddle-vl|0|1|300||"}, ""},
        {"an activation that cannot be looked up ends the call before any engine", "审计报表4.jpg",
         Breaker::PaddleAuth, false, true, false, false, false, {}, {}, "凭据库暂时打不开"},
        // A content hash no grant can bind: refused per position, no engine called.
        {"a grant that cannot be issued", "照片1.jpg", Breaker::None, true, false, true, false, false, {},
         {"grant_failed|local-box-paddle-vl|0|0|900|ocr_provider_unavailable|0"},
         "ocr_provider_error: OCR 已尝试全部候选服务商；ocr.local_box: OCR compatibility hash 无效"},
        // The size is looked at after the breaker, and ends the whole call.
        {"a negative size", "审计报表5.jpg", Breaker::PaddleAuth, false, false, false, true, false, {},
         {paddle_held}, "材料大小无效"},
        {"a grant expired by its check", "照片2.jpg", Breaker::None, true, false, false, false, true, {}, {},
         "OCR execution grant 已失效或与当前 run/content/capability 不匹配"},
    };
    textin_pages(5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ocr::OcrProviderBreaker breaker;
        services.ocr_breaker = &breaker;
        const auto now = std::chrono::steady_clock::now();
        const auto paddle = breaker_key("ocr.paddle_vl", ocr::OcrProvider::PaddleVl);
        const auto mineru = breaker_key("ocr.mineru", ocr::OcrProvider::Mineru);
        if (c.breaker == Breaker::PaddleAuth || c.breaker == Breaker::Both)
            breaker.open(paddle, ocr::OcrBreakerKind::Auth, "401 key 无效", now);
        if (c.breaker == Breaker::MinerUQuota || c.breaker == Breaker::Both)
            breaker.open(mineru, ocr::OcrBreakerKind::Quota, "余额不足", now);
        if (c.breaker == Breaker::PaddlePastItsPause)
            breaker.open(paddle, ocr::OcrBreakerKind::Auth, "401 key 无效", now - std::chrono::seconds(901));
        box = c.box;
        activation_fails = c.activation_fails;
        HurryingClock hurrying;
        services.clock = c.hurried ? static_cast<const core::Clock*>(&hurrying) : &core::system_clock_instance();
        engines->called.clear();
        engines->failures.clear();
        auto m = material(c.file, testing::exif_jpeg(41) + core::new_uuid_v4());
        if (c.bad_hash) m.source_sha256 = "not-a-content-hash";
        if (c.negative_size) m.byte_size = -1;
        // A request of the lawyer's: no earlier result is looked for.
        auto r = route(m, c.bad_hash ? std::optional<std::string>("request-" + core::new_uuid_v4()) : std::nullopt);
        services.clock = &core::system_clock_instance();
        services.ocr_breaker = nullptr;
        EXPECT_EQ(engines->called, c.called);
        EXPECT_EQ(rows(m), c.rows);
        if (!*c.failure) {
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().detail.starts_with(c.failure)) << r.error().detail;
    }
}

// The pictures of a pictures-only Word document reach the engines as one
// PDF, and the route weighs that PDF: the free lane takes it, where the
// document itself has no engine without a key.
TEST_F(OcrChain, AConvertedWordDocumentIsRoutedByTheFileTheEnginesRead) {
    paddle_key = mineru_key = false;
    textin_pages(0);
    const auto m = material("借条照片.docx", "PK\x03\x04 " + core::new_uuid_v4());
    const fs::path converted = home.path() / "files" / "source.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(converted, {{595, 842, ""}}));
    const std::uint64_t converted_size = fs::file_size(converted);

    auto as_is = run_ocr_route(services, job, m, converted, "扫描件", std::nullopt, std::chrono::steady_clock::now());
    ASSERT_FALSE(as_is);
    EXPECT_TRUE(as_is.error().detail.starts_with("ocr_provider_unavailable: 材料需要 OCR（扫描件）：云端模式缺 OCR token"))
        << as_is.error().detail;
    EXPECT_TRUE(engines->called.empty());

    auto read = run_ocr_route(services, job, m, converted, "扫描件", std::nullopt, std::chrono::steady_clock::now(),
                              core::CancelToken::never(), ConvertedOcrSource{"借条照片.pdf", converted_size, ""});
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(engines->called, (std::vector<std::string>{"textin-xparse-free"}));
    EXPECT_EQ(engines->requests, (std::vector<std::string>{"120|0|1|0"}));
    EXPECT_EQ(rows(m), (std::vector<std::string>{"routing_guidance|paddle-vl|0|0|300|routing_guidance|0",
                                                 "succeeded|textin-xparse-free|0|1|120||"}));
}

}  // namespace
}  // namespace qm::recognition
