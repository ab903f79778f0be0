/*
 * Runs the OCR route from end to end against fake TextIn and PaddleOCR servers, with MinerU,
 * PP-OCRv6 and the local box replaced by lambdas. A test fills a temporary Dir, scripts the
 * servers in Engines, and passes the table of calls built by Engines::calls() to the function
 * under test. It then checks the returned alternative, the backend name, the message, and how many
 * requests reached an engine. The second half wraps Engines in ProductionRig, which adds a shared
 * breaker, a clock set by hand and a replaceable secret. Answers have to be scripted before the
 * call that uses them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "fakes/fake_paddle.h"
#include "fakes/fake_textin.h"
#include "case/ocr/breaker.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/identity_documents.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"

namespace qm::ocr {
namespace {

namespace fs = std::filesystem;
namespace oe = ocr_engines;
using testing::FakePaddle;
using testing::FakeTextIn;

constexpr const char* kPaddleKey = "paddle-token-for-tests";

// A temporary directory owned by one test: made in the constructor, removed with everything in it
// by the destructor. Paths handed out by its methods are dead once the Dir goes out of scope.
class Dir {
public:
    Dir() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qm-route-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~Dir() {
        // The error_code overload keeps remove_all from throwing out of a destructor, which would
        // end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path write(const std::string& name, std::string_view content) const {
        const auto p = path_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }
    // Makes a file of the given size without writing its content: ftruncate just sets the length.
    // The size limits of 50 MB and 200 MB can so be tested to the byte at almost no cost in disk
    // or time.
    fs::path sparse(const std::string& name, std::uint64_t size) const {
        const auto p = path_ / name;
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd >= 0) {
            if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {}
            ::close(fd);
        }
        return p;
    }

    // Names a file that no test creates, for the cases where reading the metadata has to fail.
    fs::path path_for_missing() const { return path_ / "不存在.pdf"; }

private:
    fs::path path_;
};

// One line of PaddleOCR's result file: a single page whose Markdown is the given text.
std::string jsonl_with(std::string_view text) {
    return core::to_json_text(core::Json{
        {"result", {{"layoutParsingResults", core::Json::array({{{"markdown", {{"text", std::string(text)}}}}})}}}});
}

std::string textin_answer(std::string_view text) {
    return core::to_json_text(core::Json{
        {"code", 200},
        {"data", {{"elements", core::Json::array({{{"type", "NarrativeText"}, {"text", std::string(text)}, {"page_number", 1}}})}}}});
}

// The real TextIn and PaddleOCR clients aimed at the fakes; MinerU answers
// what the test says.
struct Engines {
    FakeTextIn textin;
    FakePaddle paddle{kPaddleKey};
    oe::OcrEngineGate paddle_gate{4, 4, oe::OcrGateTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(5),
                                                          std::chrono::milliseconds(1)}};
    // MinerU fails unless a test replaces this answer, so a fallback test needs no setup for it.
    // The message is fixed because BusyLaneThenEveryEngineFails compares it word for word.
    std::function<std::expected<std::string, std::string>()> mineru_answer = [] {
        return std::expected<std::string, std::string>(std::unexpected(std::string("MinerU 申请上传 URL HTTP 500")));
    };
    int mineru_calls = 0;
    std::optional<std::string> local_endpoint;

    // Builds the call table for the code under test. The lambdas hold `this`, so the Engines must
    // outlive the table, and tables from several calls share the same fakes, counter and gate.
    // Changing mineru_answer or local_endpoint later also affects tables already handed out.
    OcrEngineCalls calls() {
        OcrEngineCalls c;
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
            o.second = std::chrono::milliseconds(2);
            o.gate = &paddle_gate;
            // The queue limit is passed on just when another engine could take over. For the last
            // engine of a chain it is dropped, since giving up the queue early would leave the
            // file with no result.
            return oe::paddle_vl_recognize_file(has_fallback ? queue : std::nullopt, p, secret, budget, sink, 1, o);
        };
        c.mineru = [this](const fs::path&, std::string_view, std::uint64_t, const oe::OcrProgressSink&) {
            ++mineru_calls;
            return mineru_answer();
        };
        c.ppocrv6 = [](const fs::path&, std::string_view, std::uint64_t, const oe::OcrProgressSink&)
            -> std::expected<std::string, std::string> { return std::unexpected(std::string("未用到")); };
        c.local_gateway = [](std::string_view, const fs::path&, std::uint64_t, const oe::OcrProgressSink&)
            -> std::expected<std::string, std::string> { return std::string("家里盒子的字"); };
        // The key depends on the provider asked for: the PaddleOCR fake gets the token it was
        // constructed with, and any other provider gets a fixed text that the MinerU lambda
        // ignores.
        c.resolve_secret = [](const OcrCredentialSource& s) -> OcrSecretResult {
            if (s.provider_key == "ocr.paddle_vl") return std::string(kPaddleKey);
            return std::string("mineru-key");
        };
        c.load_settings = [this]() -> std::expected<settings::Settings, std::string> {
            settings::Settings s;
            s.local_ocr_endpoint = local_endpoint;
            return s;
        };
        // Both lanes report a free slot and no free-lane page has been used today, so the order of
        // the engines in these tests follows from the file's name and size and from the route, not
        // from load.
        c.mineru_has_free_permit = [] { return true; };
        c.paddle_has_free_permit = [] { return true; };
        c.textin_pages_today = [] { return std::int64_t{0}; };
        // The test files are not real PDFs, so the page count is a fixed 3 and the content is not
        // parsed for it.
        c.pdf.page_count = [](const fs::path&) -> std::expected<int, std::string> { return 3; };
        return c;
    }
};

// A cloud route with the chosen credentials; an empty optional stands for a key that is not set.
// The primary is MinerU even when `mineru` is false, so a test that wants PaddleOCR as primary
// sets it afterwards.
OcrRoute cloud(bool mineru, bool paddle) {
    OcrRoute r;
    r.primary = "mineru";
    if (mineru) r.mineru = OcrCredentialSource{"ocr.mineru", {}};
    if (paddle) r.paddle = OcrCredentialSource{"ocr.paddle_vl", {}};
    return r;
}

// Long enough to pass as a good result. assess_ocr_text_quality sees 400 characters on one page,
// well over the sparse limit of 29, raises no flag and scores 1000 + 40 = 1040.
const std::string kLongText(400, 'z');

// Counts the recent log lines that contain `needle`. The log is not cleared between tests, so a
// caller should ask for at least a number of lines rather than an exact one.
std::size_t logged(std::string_view needle) {
    const auto lines = base::recent_log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                  [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// A small file named as a business licence goes to the free lane first. Its answer is accepted
// although it is short, and the two zero checks prove that no paid engine was asked as well.
TEST(RecognizeFileViaRoute, FreeLaneFirstForAPreferredFile) {
    Dir dir;
    Engines e;
    e.textin.script({200, textin_answer("营业执照上的字")});
    const auto file = dir.write("营业执照.pdf", "%PDF-1.4 small");
    auto out = recognize_file_via_route(file, cloud(true, true), e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrRecognised>(out));
    EXPECT_EQ(std::get<OcrRecognised>(out).backend, "textin-free");
    EXPECT_NE(std::get<OcrRecognised>(out).text.find("营业执照上的字"), std::string::npos);
    EXPECT_EQ(e.mineru_calls, 0);
    EXPECT_TRUE(e.paddle.submissions().empty());
}

TEST(RecognizeFileViaRoute, FallsBackFromMineruToPaddle) {
    Dir dir;
    Engines e;
    e.paddle.set_result(jsonl_with(kLongText));
    const auto file = dir.write("起诉状.docx.pdf", "%PDF-1.4 " + std::string(11 * 1024 * 1024, 'x'));  // too big for the free lane
    auto out = recognize_file_via_route(file, cloud(true, true), e.calls());
    // The streamed std::get is evaluated just when the assertion fails; on success it would throw,
    // because the variant then holds OcrRecognised.
    ASSERT_TRUE(std::holds_alternative<OcrRecognised>(out)) << std::get<OcrFailed>(out).message;
    EXPECT_EQ(std::get<OcrRecognised>(out).backend, "paddle-vl");
    EXPECT_EQ(e.mineru_calls, 1);
    EXPECT_GE(logged("[ocr] 主力 mineru-precision 失败,自动切换备用:error_type="), 1u);
}

// Every engine of the chain fails in its own way: the free lane is held by another file, MinerU
// gives its default error, PaddleOCR answers 500. The result must list all three in the order
// tried and join their messages into one.
TEST(RecognizeFileViaRoute, BusyLaneThenEveryEngineFails) {
    Dir dir;
    Engines e;
    // Another material holds the free lane for a while.
    e.textin.script({200, textin_answer("前一份"), std::chrono::milliseconds(1500)});
    const auto other = dir.write("其他.png", "x");
    // The second thread takes the free lane, and the loop below waits until the fake has seen its
    // request. Without that wait the route could reach the lane first and the lane_busy result
    // would depend on timing.
    std::thread holder([&] { (void)e.calls().textin(other, true, true); });
    while (e.textin.seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    e.paddle.script_submit({500, R"({"errorCode":500,"errorMsg":"系统错误"})"});
    // With the line above this makes seven refusals, so a client that submits again after an error
    // still meets a 500 and cannot end up with a good answer.
    for (int i = 0; i < 6; ++i) e.paddle.script_submit({500, R"({"errorCode":500,"errorMsg":"系统错误"})"});
    const auto file = dir.write("银行流水.pdf", "%PDF-1.4 scan");
    auto out = recognize_file_via_route(file, cloud(true, true), e.calls());
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable would terminate the program.
    holder.join();
    ASSERT_TRUE(std::holds_alternative<OcrFailed>(out));
    const auto& f = std::get<OcrFailed>(out);
    EXPECT_EQ(f.tried_backends, (std::vector<std::string>{"textin-free(lane_busy)", "mineru-precision", "paddle-vl"}));
    EXPECT_TRUE(f.message.starts_with("textin-free: 免费通道单车道被前一份材料占用")) << f.message;
    EXPECT_NE(f.message.find(" ;且备用也失败→ mineru-precision: MinerU 申请上传 URL HTTP 500 ;且备用也失败→ paddle-vl: "),
              std::string::npos);
}

// A doubtful result from MinerU brings in the free lane for a second look, and the better score
// wins. The one character from MinerU scores 1000 + 0 - 400 = 600 because of sparse_page, so the
// long TextIn text replaces it.
TEST(RecognizeFileViaRoute, SecondOpinionOnlyWhenStrictlyBetter) {
    Dir dir;
    Engines e;
    e.mineru_answer = [] { return std::expected<std::string, std::string>(std::string("短")); };
    e.textin.script({200, textin_answer(kLongText)});
    const auto file = dir.write("扫描件.pdf", "%PDF-1.4 plain");
    auto better = recognize_file_via_route(file, cloud(true, false), e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrRecognised>(better));
    EXPECT_EQ(std::get<OcrRecognised>(better).backend, "textin-free");

    // A free-lane text that scores no higher keeps the engine's text.
    e.mineru_answer = [] { return std::expected<std::string, std::string>(std::string("--- 第 1 页 ---\n\n短")); };
    // MinerU's text now carries a page marker. Its 16 characters add 1 point and sparse_page takes
    // 400, which gives 601; the same single character from the free lane does not beat that, and
    // the text must come back unaltered, marker included.
    e.textin.script({200, textin_answer("短")});
    auto kept = recognize_file_via_route(file, cloud(true, false), e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrRecognised>(kept));
    EXPECT_EQ(std::get<OcrRecognised>(kept).backend, "mineru-precision");
    EXPECT_EQ(std::get<OcrRecognised>(kept).text, "--- 第 1 页 ---\n\n短");
}

// A 429 is a reason to wait and send again, not a failure of the engine. PaddleOCR is the sole key
// here, so a success can come from nowhere but the second submission.
TEST(RecognizeFileViaRoute, BacksOffAfterTooManyRequests) {
    Dir dir;
    Engines e;
    e.paddle.script_submit({429, R"({"errorCode":429,"errorMsg":"too many"})"});
    e.paddle.set_result(jsonl_with(kLongText));
    const auto file = dir.write("a.pdf", "%PDF-1.4 " + std::string(11 * 1024 * 1024, 'x'));
    auto route = cloud(false, true);
    route.primary = "paddle-vl";
    auto out = recognize_file_via_route(file, route, e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrRecognised>(out)) << std::get<OcrFailed>(out).message;
    EXPECT_EQ(std::get<OcrRecognised>(out).backend, "paddle-vl");
    EXPECT_EQ(e.paddle.submissions().size(), 2u);  // refused once, sent again after the pause
}

TEST(RecognizeFileViaRoute, SizeGateOfficeRuleAndMissingKeys) {
    Dir dir;
    Engines e;
    e.mineru_answer = [] { return std::expected<std::string, std::string>(std::string("MinerU 的字")); };
    // 209,715,200 is 200 × 1024 × 1024, the largest size still accepted. One byte more is skipped,
    // and the reason reads 200.0MB because the size is shown with one decimal.
    const auto exact = dir.sparse("大图.tif", 209'715'200);
    auto at_limit = recognize_file_via_route(exact, cloud(true, false), e.calls());
    EXPECT_TRUE(std::holds_alternative<OcrRecognised>(at_limit));
    const auto over = dir.sparse("更大.tif", 209'715'201);
    auto skipped = recognize_file_via_route(over, cloud(true, false), e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrSkipped>(skipped));
    EXPECT_EQ(std::get<OcrSkipped>(skipped).reason, "文件 200.0MB 超过云端 OCR 上限 200MB");

    // PaddleOCR alone cannot take a spreadsheet, so the route answers with guidance. The empty
    // tried_backends shows that no engine was called, in contrast to a chain that ran and failed.
    const auto office = dir.write("报价.xlsx", "x");
    auto no_mineru = recognize_file_via_route(office, cloud(false, true), e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrFailed>(no_mineru));
    EXPECT_TRUE(std::get<OcrFailed>(no_mineru).message.starts_with("这份 Office 文档本地没有读出可用正文"));
    EXPECT_TRUE(std::get<OcrFailed>(no_mineru).tried_backends.empty());

    auto none = recognize_file_via_route(dir.write("a.docx", "x"), OcrRoute{}, e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrFailed>(none));
    EXPECT_EQ(std::get<OcrFailed>(none).message,
              "云端模式缺 OCR token(请在「设置 → 必要设置 → OCR 识别」填 MinerU 或 PaddleOCR key)");

    auto missing = recognize_file_via_route(dir.path_for_missing(), cloud(true, true), e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrFailed>(missing));
    EXPECT_TRUE(std::get<OcrFailed>(missing).message.starts_with("无法读取文件元数据: "));
}

// A forced backend replaces the normal chain. `paddle-vl` is refused as a forced name although an
// engine is called that, while `ppocrv6` is accepted but needs the PaddleOCR key, which
// cloud(true, false) leaves out.
TEST(RecognizeFileViaRoute, ForcedAndLocalRoads) {
    Dir dir;
    Engines e;
    const auto file = dir.write("a.png", "x");
    OcrRoute forced = cloud(true, false);
    forced.forced_backend = "paddle-vl";
    auto bad = recognize_file_via_route(file, forced, e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrFailed>(bad));
    EXPECT_TRUE(std::get<OcrFailed>(bad).message.starts_with("不支持的强制 OCR 后端 `paddle-vl`;"));
    forced.forced_backend = "ppocrv6";
    auto no_key = recognize_file_via_route(file, forced, e.calls());
    EXPECT_EQ(std::get<OcrFailed>(no_key).message, "credential_missing: settings:paddle_vl_api_key");

    // With is_cloud false the local box is the one engine. A missing address is reported as a
    // failure of that engine, so tried_backends names it, unlike the refusals above that come
    // before any engine is chosen.
    OcrRoute local;
    local.is_cloud = false;
    auto unset = recognize_file_via_route(file, local, e.calls());
    EXPECT_EQ(std::get<OcrFailed>(unset).message, "家里 OCR 未填写推理盒子地址");
    EXPECT_EQ(std::get<OcrFailed>(unset).tried_backends, (std::vector<std::string>{"local-box-paddle-vl"}));
    e.local_endpoint = "http://127.0.0.1:8893";
    auto boxed = recognize_file_via_route(file, local, e.calls());
    ASSERT_TRUE(std::holds_alternative<OcrRecognised>(boxed));
    EXPECT_EQ(std::get<OcrRecognised>(boxed).backend, "local-box-paddle-vl");
}

// Covers the request for an identity document: a data URL is decoded, a blank file name becomes
// upload.png, the hint and the recognised text are trimmed. The second half checks the refusals
// and the temporary file.
TEST(OcrIdentityDocument, DecodesChecksAndAnswers) {
    Engines e;
    e.textin.script({200, textin_answer("  姓名 张三  ")});
    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, '\0');
    core::Json req{{"fileBase64", "data:image/png;base64," + core::base64_encode(png)}, {"fileName", "   "},
                   {"docHint", " 身份证 "}};
    auto r = ocr_identity_document(req, e.calls());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)["rawText"].get<std::string>().ends_with("\n姓名 张三"));
    EXPECT_EQ((*r)["backend"], "textin-free");
    EXPECT_EQ((*r)["fileName"], "upload.png");
    EXPECT_EQ((*r)["docHint"], "身份证");
    // The keys are compared in the order they are iterated, so both the set of fields and their
    // order are part of what the function promises.
    EXPECT_EQ(std::vector<std::string>({"rawText", "backend", "fileName", "docHint", "elapsedMs"}),
              [&] {
                  std::vector<std::string> keys;
                  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
                  return keys;
              }());

    struct Bad {
        core::Json request;
        const char* text;
    };
    // Each request fails at its own step. A line break at the end of a data URL is refused, while
    // the bare Base64 further down may have white space around it. The last entry is 20 × 1024 ×
    // 1024 + 1 bytes, one over the limit.
    const Bad bad[] = {
        {{{"fileBase64", "data:image/png;base64,"}}, "未收到证照文件内容"},
        {{{"fileBase64", "data:image/png;base64,QUJD\n"}}, "证照文件不是有效的 Base64 数据"},
        {{{"fileBase64", "!!!"}}, "证照文件不是有效的 Base64 数据"},
        {{{"fileBase64", core::base64_encode(std::string(20'971'521, 'a'))}}, "证照文件超过 20MB 上限"},
    };
    for (const auto& b : bad) EXPECT_EQ(ocr_identity_document(b.request, e.calls()).error(), b.text);
    EXPECT_TRUE(ocr_identity_document({{"fileBase64", " " + core::base64_encode("ABC") + "\n"}}, e.calls()));

    // The extension keeps its case. A name without a dot, or with nothing but a leading dot, has
    // no extension and falls back to png.
    EXPECT_EQ(identity_temp_extension("身份证.JPG"), "JPG");
    EXPECT_EQ(identity_temp_extension("scan"), "png");
    EXPECT_EQ(identity_temp_extension(".hidden"), "png");
    auto a = write_identity_document_temp_file("x", "a.jpg");
    auto b = write_identity_document_temp_file("y", "a.jpg");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path, b->path);
    EXPECT_TRUE(a->path.filename().string().starts_with("quillmark-id-ocr-"));
    // The path is copied before the move takes the owner away. At the end of the block below the
    // new owner is destroyed, and the file has to disappear with it.
    const fs::path gone = a->path;
    { auto moved = std::move(*a); }
    EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace qm::ocr

namespace qm::ocr {
namespace {

// Engines plus what a production attempt needs besides. The breaker and the clock belong to the
// rig, so a pause caused by one attempt is still in force for the next even though calls() builds
// a new table each time.
struct ProductionRig {
    Engines e;
    OcrProviderBreaker breaker;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // Refused by the PaddleOCR fake, which expects kPaddleKey. The lambda reads this field when it
    // is called, so a test can change the key halfway through.
    std::string secret = "wrong-token";
    OcrEngineCalls calls() {
        OcrEngineCalls c = e.calls();
        // The stamp stays the same for every provider and throughout a test. Replacing `secret`
        // therefore does not look like a new key to the breaker.
        c.credential_stamp = [](std::string_view) -> std::expected<std::optional<OcrKeyStamp>, std::string> {
            return std::optional<OcrKeyStamp>(OcrKeyStamp{"handle-1", 1, "t1"});
        };
        c.resolve_secret = [this](const OcrCredentialSource&) -> OcrSecretResult { return secret; };
        c.breaker = &breaker;
        c.now = [this] { return now; };
        return c;
    }
};

// The identity an attempt is recorded under. Engine and model are what the tests vary; the engine
// has to agree with the one in the context or the attempt is refused.
materials::OcrExecutionIdentity key_for(std::string engine, std::string model) {
    return {std::string(64, 'a'), std::move(engine), std::move(model), std::string(64, 'b'), 1};
}

// PaddleOCR-VL and PP-OCRv6 share one credential, so a key refused for the first also pauses the
// second, which has sent nothing itself. The error must not contain the key.
TEST(ProductionOcrAttempt, RefusedKeyPausesBothPaddleModelsUntilAProbeSucceeds) {
    Dir dir;
    ProductionRig rig;
    rig.e.paddle.set_result(jsonl_with(kLongText));
    const auto file = dir.write("a.png", "\x89PNG");
    ProductionOcrContext vl{.engine = "paddle-vl"};
    auto first = run_production_ocr_attempt(vl, file, key_for("paddle-vl", "PaddleOCR-VL-1.6"), rig.calls());
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("ocr_provider_error:ocr.paddle_vl: ")) << first.error();
    EXPECT_EQ(first.error().find("wrong-token"), std::string::npos);
    const auto sent = rig.e.paddle.submissions().size();

    ProductionOcrContext v6{.engine = "ppocrv6"};
    auto paused = run_production_ocr_attempt(v6, file, key_for("ppocrv6", "PP-OCRv6"), rig.calls());
    ASSERT_FALSE(paused);
    EXPECT_TRUE(paused.error().starts_with("ocr_provider_error:ocr.paddle_vl: 〔已暂停调用〕PP-OCRv6 刚拒绝了这把凭据"))
        << paused.error();
    // One second before the pause ends the call is still held back. Neither this attempt nor the
    // one above prolongs the pause, since the probe passes exactly 900 seconds after the first
    // refusal.
    rig.now += std::chrono::seconds(899);
    EXPECT_FALSE(run_production_ocr_attempt(vl, file, key_for("paddle-vl", "PaddleOCR-VL-1.6"), rig.calls()));
    EXPECT_EQ(rig.e.paddle.submissions().size(), sent);  // no call while paused

    // After fifteen minutes one probe goes through; it succeeds and the breaker closes.
    rig.now += std::chrono::seconds(1);
    // The right key under the same stamp: what closes the breaker is the success of the probe, not
    // a change of credential. The last check asks for PP-OCRv6, which opens again through a probe
    // made with the other model.
    rig.secret = kPaddleKey;
    auto probe = run_production_ocr_attempt(vl, file, key_for("paddle-vl", "PaddleOCR-VL-1.6"), rig.calls());
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->text_sha256, core::sha256_hex(probe->text));
    EXPECT_TRUE(std::holds_alternative<OcrBreakerClosed>(
        rig.breaker.check(OcrBreakerKey{"handle-1", 1, "t1", OcrProvider::Ppocrv6}, rig.now)));
}

// Wrong engine, file over 50 × 1024 × 1024 bytes, missing file and missing activation each stop
// the attempt with their own text. The last two cases do call the local box and check how its
// answer is reported.
TEST(ProductionOcrAttempt, ChecksBeforeAnyCall) {
    Dir dir;
    ProductionRig rig;
    const auto file = dir.write("a.png", "x");
    ProductionOcrContext v6{.engine = "ppocrv6"};
    EXPECT_EQ(run_production_ocr_attempt(v6, file, key_for("paddle-vl", "PaddleOCR-VL-1.6"), rig.calls()).error(),
              "ocr_provider_error: OCR provider 与 compatibility 不匹配");
    const auto big = dir.sparse("big.png", 52'428'801);
    ProductionOcrContext vl{.engine = "paddle-vl"};
    EXPECT_EQ(run_production_ocr_attempt(vl, big, key_for("paddle-vl", "PaddleOCR-VL-1.6"), rig.calls()).error(),
              "ocr_provider_error:ocr.paddle_vl: 文件 50.0MB 超过 paddle-vl 本地上传上限 50MB");
    EXPECT_TRUE(run_production_ocr_attempt(vl, dir.path_for_missing(), key_for("paddle-vl", "PaddleOCR-VL-1.6"),
                                           rig.calls())
                    .error()
                    .starts_with("ocr_provider_error: 无法读取文件信息: "));
    auto no_key = rig.calls();
    no_key.credential_stamp = [](std::string_view) -> std::expected<std::optional<OcrKeyStamp>, std::string> {
        return std::optional<OcrKeyStamp>();
    };
    EXPECT_EQ(run_production_ocr_attempt(vl, file, key_for("paddle-vl", "PaddleOCR-VL-1.6"), no_key).error(),
              "ocr_provider_unavailable: ocr.paddle_vl 未配置当前 verified activation");

    auto local = rig.calls();
    // An answer made of nothing but an HTML comment has no readable text, so it counts as an empty
    // result and not as a success.
    local.local_gateway = [](std::string_view, const fs::path&, std::uint64_t, const oe::OcrProgressSink&)
        -> std::expected<std::string, std::string> { return std::string("<!-- 只有注释 -->"); };
    ProductionOcrContext box{.engine = "local-box-paddle-vl"};
    EXPECT_EQ(run_production_ocr_attempt(box, file, key_for("local-box-paddle-vl", "PaddleOCR-VL-1.6"), local).error(),
              "ocr_provider_error:ocr.local_box: OCR 返回正文为空");
    local.local_gateway = [](std::string_view, const fs::path&, std::uint64_t, const oe::OcrProgressSink&)
        -> std::expected<std::string, std::string> { return std::unexpected(std::string("超时")); };
    EXPECT_EQ(run_production_ocr_attempt(box, file, key_for("local-box-paddle-vl", "PaddleOCR-VL-1.6"), local).error(),
              "ocr_provider_error:ocr.local_box: 超时");
}

// The key steps of a keyed attempt, each with its own text, and no engine
// call unless every one of them passed; the lease is taken for the run.
TEST(ProductionOcrAttempt, KeyStepsAnswerTheirOwnTexts) {
    using Stamp = std::expected<std::optional<OcrKeyStamp>, std::string>;
    using Secret = OcrSecretResult;
    auto unavailable = [](const char* text) { return std::unexpected(base::new_coded_error("secret_unavailable", text)); };
    struct Case {
        const char* name;
        Stamp stamp;
        Secret secret;
        std::string expected;  // the failure text; empty: success
    };
    const OcrKeyStamp ready{"handle-1", 1, "t1"};
    // In the order of the steps: reading the stamp, finding an activation, taking the lease,
    // checking the key's encoding. The prefix ocr_provider_unavailable is added to each failure
    // except the encoding one, which is told apart by its error code.
    const Case cases[] = {
        {"store failed", std::unexpected(std::string("能力激活数据库失败")), std::string(kPaddleKey),
         "ocr_provider_unavailable: 能力激活数据库失败"},
        {"no activation bound", std::optional<OcrKeyStamp>(), std::string(kPaddleKey),
         "ocr_provider_unavailable: ocr.paddle_vl 未配置当前 verified activation"},
        {"activation gone before the lease", ready, unavailable("activation_required: ocr.paddle_vl"),
         "ocr_provider_unavailable: activation_required: ocr.paddle_vl"},
        {"lease consumed", ready, unavailable("SecretLease 已消费"),
         "ocr_provider_unavailable: SecretLease 已消费"},
        {"key not UTF-8", ready,
         std::unexpected(base::new_coded_error(kSecretNotUtf8, "credential material 不是有效 UTF-8")),
         "OCR credential material 不是有效 UTF-8"},
        // The sentence alone decides nothing: only the code gets the text
        // of its own.
        {"the same sentence as another failure", ready, unavailable("credential material 不是有效 UTF-8"),
         "ocr_provider_unavailable: credential material 不是有效 UTF-8"},
        {"everything in place", ready, std::string(kPaddleKey), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory and rig for each case, so that neither the breaker's state nor the count
        // of submissions carries over from the case before.
        Dir dir;
        ProductionRig rig;
        rig.e.paddle.set_result(jsonl_with(kLongText));
        const auto file = dir.write("a.png", "\x89PNG");
        auto calls = rig.calls();
        calls.credential_stamp = [&](std::string_view) { return c.stamp; };
        std::vector<std::string> leased_for;
        calls.resolve_secret = [&](const OcrCredentialSource& s) {
            leased_for.push_back(s.provider_key + "@" + s.run_id);
            return c.secret;
        };
        ProductionOcrContext ctx{.run_id = "6f1d7a52-4c1e-4a8e-9b0c-2d3e4f5a6b7c", .engine = "paddle-vl"};
        auto r = run_production_ocr_attempt(ctx, file, key_for("paddle-vl", "PaddleOCR-VL-1.6"), calls);
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(rig.e.paddle.submissions().size(), 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.expected);
            EXPECT_EQ(rig.e.paddle.submissions().size(), 0u);
        }
        // With a stamp the key is leased exactly once, for this provider and this run, even when
        // the lease then fails. Without a stamp it must not be asked for at all.
        if (c.stamp && *c.stamp)
            EXPECT_EQ(leased_for, std::vector<std::string>{"ocr.paddle_vl@6f1d7a52-4c1e-4a8e-9b0c-2d3e4f5a6b7c"});
        else
            EXPECT_TRUE(leased_for.empty());
    }
}

}  // namespace
}  // namespace qm::ocr
