/*
 * Checks the helpers directly on handmade addresses, errors and archives, and runs whole jobs
 * against a local fake of the service. A job test queues the answers it wants, calls
 * mineru_extract_markdown and then compares the returned text, the stages sent, the requests the
 * fake recorded and the diagnostic log. Steps without a queued answer get the fake's own, which
 * lets a job run through to the archive set in SetUp. The protocol second is shortened to
 * milliseconds, so polls and back-offs run in real time.
 */
#include "case/ocr_engines/mineru.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "fakes/fake_mineru.h"
#include "case/ocr_engines/test_support.h"

namespace qm::ocr_engines {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeMineru;
using testing::kSecretKey;
using testing::TempDir;

// 36 characters once trimmed, so it clears the minimum of 30. The final newline shows that the
// text is returned untrimmed.
const std::string kMarkdown = "# 起诉状\n\n原告张三诉被告李四民间借贷纠纷一案，请求判令被告归还借款。\n";

// Builds a real archive on disk and returns its bytes, keeping the entries in the given order.
// libzip reads the content buffers at zip_close, so `entries` has to stay alive until then. The
// file name is reused, and the old file is removed so that no entries carry over.
std::string make_zip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto path = dir.path() / "made.zip";
    std::filesystem::remove(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, content] : entries) {
        zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
        zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    zip_close(z);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts lines, not occurrences. The log is shared by the tests of one process, so an exact count
// has to be taken as a difference between two calls.
int log_count(std::string_view text) {
    int n = 0;
    for (const auto& line : base::recent_log_lines()) n += line.find(text) != std::string::npos;
    return n;
}

TEST(MineruResultUrl, AllowedAddresses) {
    struct Case {
        const char* url;
        // Empty means the address must be accepted.
        std::optional<std::string> error;
    } cases[] = {
        {"https://cdn-mineru.openxlab.org.cn/a/b.zip", std::nullopt},
        {"https://CDN-MinerU.OpenXLab.org.cn/b.zip", std::nullopt},
        {"https://mineru.net/x.zip", std::nullopt},
        {"http://cdn-mineru.openxlab.org.cn/b.zip", "结果 zip 必须使用 https"},
        {"not a url", "结果 zip 地址无效"},
        {"https://evilopenxlab.org.cn/b.zip", "结果 zip 域名不在 MinerU 允许范围：evilopenxlab.org.cn"},
        {"https://Example.COM/b.zip", "结果 zip 域名不在 MinerU 允许范围：example.com"},
        {"https://127.0.0.1/b.zip", "结果 zip 域名不在 MinerU 允许范围：127.0.0.1"},
        {"https://[::1]/b.zip", "结果 zip 域名不在 MinerU 允许范围：[::1]"},
    };
    for (const auto& c : cases) {
        auto r = check_mineru_result_url(c.url);
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            // The streamed part is evaluated only when the expectation fails, so r.error() is not
            // touched on a result that holds a value.
            EXPECT_TRUE(r) << c.url << ": " << r.error();
        }
    }
}

TEST(MineruDownloadError, TheClientsCapFlagNotItsWordsGivesTheSizeLimit) {
    const std::string limit = "结果 zip 超过 256 MB 安全上限";
    core::HttpError capped;
    capped.kind = core::HttpErrorKind::Body;
    capped.too_large = true;
    capped.sources = {"body cut"};
    EXPECT_EQ(describe_mineru_download_error(capped), limit);

    // Speaks of a size limit but leaves too_large unset, so it must get the general sentence.
    core::HttpError worded;
    worded.kind = core::HttpErrorKind::Body;
    worded.sources = {"响应内容过大：超过 1 字节上限，已停止接收"};
    const std::string text = describe_mineru_download_error(worded);
    EXPECT_NE(text, limit);
    EXPECT_TRUE(text.starts_with("下载结果 zip 失败: ")) << text;
}

TEST(MineruArchive, FullMdEntry) {
    TempDir dir;
    EXPECT_EQ(read_full_md_from_zip(make_zip(dir, {{"images/a.png", "PNG"}, {"doc/full.md", kMarkdown}})), kMarkdown);
    // The suffix match takes notfull.md because it comes first. Had full.md been chosen, its five
    // characters would have given the too-short error.
    EXPECT_EQ(read_full_md_from_zip(make_zip(dir, {{"notfull.md", kMarkdown}, {"full.md", "other"}})), kMarkdown);
    // 29 characters between blank lines and spaces: the padding must not help the text reach 30.
    const std::string c29 = "\n\n" + std::string("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九") + "\n \n";
    EXPECT_EQ(read_full_md_from_zip(make_zip(dir, {{"full.md", c29}})).error(),
              "MinerU 返回的 full.md 太短(29 字),可能是空文档");
    const std::string c30 = "\n\n" + std::string("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十") + "\n \n";
    // One character more passes, and the padding comes back with it.
    EXPECT_EQ(read_full_md_from_zip(make_zip(dir, {{"full.md", c30}})), c30);
    EXPECT_EQ(read_full_md_from_zip(make_zip(dir, {{"full.MD", kMarkdown}})).error(),
              "zip 里没找到 full.md(可能 MinerU 返回结构变了)");
    EXPECT_TRUE(read_full_md_from_zip("not a zip").error().starts_with("解析 zip 失败: "));
    // The bytes FF FE are not valid UTF-8, so the content is refused although it is long enough.
    EXPECT_TRUE(read_full_md_from_zip(make_zip(dir, {{"full.md", "\xff\xfe" + kMarkdown}})).error().starts_with("读 full.md 失败: "));
}

TEST(MineruHeavy, LargeDocuments) {
    auto pages = [](int n) { return [n](const std::filesystem::path&) -> std::optional<int> { return n; }; };
    auto unreadable = [](const std::filesystem::path&) -> std::optional<int> { return std::nullopt; };
    // Office extensions must be decided without a page count; this counter gives none.
    EXPECT_TRUE(is_heavy_ocr_document("/x/report.PPTX", unreadable));
    EXPECT_TRUE(is_heavy_ocr_document("/x/scan.xls", unreadable));
    EXPECT_FALSE(is_heavy_ocr_document("/x/a.docx", unreadable));
    EXPECT_TRUE(is_heavy_ocr_document("/x/a.pdf", pages(101)));
    EXPECT_FALSE(is_heavy_ocr_document("/x/a.pdf", pages(100)));
    EXPECT_FALSE(is_heavy_ocr_document("/x/a.pdf", unreadable));
}

// Gives each test its own fake service, directory, gate and stage channel. `dir` must be declared
// before `file`, whose initializer writes into it.
class MineruJob : public ::testing::Test {
protected:
    FakeMineru mineru{kSecretKey, std::string(kMineruResultHost)};
    TempDir dir;
    // A separate gate keeps the rate-limit state of one test away from the others and from the
    // process-wide gate; its timing values are 0 and 1 ms.
    OcrEngineGate gate{4, 3, OcrGateTiming{0ms, 1ms, 1ms}};
    std::filesystem::path file = dir.write("起诉状.pdf", "%PDF-1.7 scanned");
    std::pair<core::Sender<OcrStageUpdate>, core::Receiver<OcrStageUpdate>> channel = core::make_channel<OcrStageUpdate>();

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no job runs without the
        // test CA.
        ASSERT_TRUE(mineru.tls_ready()) << "openssl could not make the test CA";
        mineru.set_zip(make_zip(dir, {{"images/p1.png", "PNG"}, {"out/full.md", kMarkdown}}));
    }
    // With a second of 5 ms, a poll pause lasts 15 ms, the 900 limit 4.5 s and the five download
    // back-offs 150 ms together. The returned options point at `gate`, so they must not outlive
    // the fixture.
    MineruOptions options() {
        MineruOptions o;
        o.api_base = mineru.api_base();
        o.second = 5ms;
        o.gate = &gate;
        // Keeps the real result host in the URL, so the domain check passes, while the connection
        // goes to the fake on this machine.
        o.resolve.emplace_back(std::string(kMineruResultHost), mineru.cdn_port(), "127.0.0.1");
        o.ca_file = mineru.ca_file();
        // Three pages make the job light, and the sample file, which is no complete PDF, need not
        // be parsed.
        o.page_count = [](const std::filesystem::path&) -> std::optional<int> { return 3; };
        return o;
    }
    // Empties the channel, so a second call returns only what was sent since the first.
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        while (auto u = channel.second.try_recv()) out.push_back(u->stage);
        return out;
    }
};

TEST_F(MineruJob, HappyPath) {
    mineru.script_poll({200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"waiting-file"}]}})"});
    mineru.script_poll({200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"converting"}]}})"});
    // "running" has no word of its own and must be shown as "processing". The fourth poll, which
    // finishes the job, sends no progress.
    mineru.script_poll({200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"running"}]}})"});
    auto out = mineru_extract_markdown(file, kSecretKey, "vlm", 900, channel.first, options());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, kMarkdown);
    EXPECT_EQ(stages(), (std::vector<std::string>{"chunk", "gate_wait", "submitting", "accepted", "queued", "converting",
                                                  "processing", "downloading", "idle"}));
    // Compared as parsed JSON, so the order of the keys does not matter.
    const auto body = core::Json::parse(mineru.request_bodies().at(0));
    EXPECT_EQ(body, core::Json::parse(R"({"files":[{"name":"起诉状.pdf","is_ocr":true}],"model_version":"vlm",
                                          "language":"ch","enable_formula":true,"enable_table":true})"));
    const auto ups = mineru.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_TRUE(ups[0].body.framed_by_length());
    EXPECT_EQ(ups[0].body.kept, "%PDF-1.7 scanned");
    // The API key must reach neither the upload address nor, checked below, the download host.
    EXPECT_EQ(ups[0].authorization, "");
    EXPECT_EQ(ups[0].content_type, "");
    EXPECT_EQ(mineru.cdn_authorization(), "");
}

TEST_F(MineruJob, RateLimitedUploadAddressRetriesThreeTimes) {
    const std::string long_body(500, 'z');
    // The first request and three retries use up all four answers. The last 429 becomes the error,
    // its body cut from 500 to 300 characters.
    for (int i = 0; i < 4; ++i) mineru.script_upload_url({429, long_body});
    auto out = mineru_extract_markdown(file, kSecretKey, "vlm", 900, channel.first, options());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "申请上传 URL HTTP 429: " + std::string(300, 'z'));
    EXPECT_EQ(mineru.request_bodies().size(), 4u);
    EXPECT_EQ(stages(), (std::vector<std::string>{"chunk", "gate_wait", "submitting", "retry", "gate_wait", "submitting",
                                                  "retry", "gate_wait", "submitting", "retry", "gate_wait", "submitting"}));
}

TEST_F(MineruJob, EnvelopeChecks) {
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {R"({"code":-1})", "MinerU 业务错误 code=-1: "},
        {R"({"code":-60005,"msg":"额度不足"})", "MinerU 业务错误 code=-60005: 额度不足"},
        {R"({"code":0,"data":null})", "响应缺 data 字段"},
        {R"({"code":0,"data":{"batch_id":"b-1","file_urls":[]}})", "响应 file_urls 为空"},
        {R"({"msg":"x"})", "解析上传 URL 响应失败: missing field `code`"},
    };
    for (const auto& c : cases) {
        mineru.script_upload_url({200, c.body});
        auto out = mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options());
        ASSERT_FALSE(out) << c.body;
        EXPECT_EQ(out.error(), c.error);
    }
    // Each case above fails before an upload address is accepted, so no file may have been sent.
    EXPECT_TRUE(mineru.uploads().empty());
    // An envelope code of 200 has to work like 0.
    mineru.script_upload_url({200, R"({"code":200,"data":{"batch_id":"b-1","file_urls":["{upload}"]}})"});
    EXPECT_TRUE(mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options()));
    mineru.set_upload_status(403);
    EXPECT_TRUE(mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options()).error().starts_with("上传 HTTP 403: "));
}

TEST_F(MineruJob, PollsRideOverBadAnswers) {
    // The four answers cover null data, an empty list, a bad status and a body that is not JSON.
    // None may end the job, so the fifth poll finishes it.
    mineru.script_poll({200, R"({"code":0,"data":null})"});
    mineru.script_poll({200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[]}})"});
    mineru.script_poll({502, "bad gateway"});
    mineru.script_poll({200, "<html>"});
    auto out = mineru_extract_markdown(file, kSecretKey, "vlm", 900, channel.first, options());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(mineru.polls(), 5);
    EXPECT_GE(log_count("[mineru_http] 轮询 HTTP 502 Bad Gateway(继续重试)"), 1);
    EXPECT_GE(log_count("[mineru_http] operation=decode_poll_response failed:error_type="), 1);
    // Unusable polls go back to the loop before any progress is sent.
    for (const auto& s : stages()) EXPECT_NE(s, "processing");
}

TEST_F(MineruJob, JobEnds) {
    mineru.script_poll({200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"failed"}]}})"});
    EXPECT_EQ(mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options()).error(), "MinerU 解析失败: (无说明)");
    mineru.script_poll({200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"done"}]}})"});
    EXPECT_EQ(mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options()).error(),
              "state=done 但 full_zip_url 缺失");
    for (int i = 0; i < 5; ++i)
        mineru.script_poll({200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"pending"}]}})"});
    // The counter also holds the polls of the two jobs above, hence the difference. With a limit
    // of 0 just one poll fits in before the timeout.
    const int before = mineru.polls();
    EXPECT_EQ(mineru_extract_markdown(file, kSecretKey, "vlm", 0, std::nullopt, options()).error(),
              "轮询超时 0s(batch_id=b-1),可能服务端排队中");
    EXPECT_EQ(mineru.polls() - before, 1);
}

TEST_F(MineruJob, DownloadsAlternateRoutesAndGiveUpAfterSix) {
    // Attempt 1 by proxy and attempt 2 direct fail, so attempt 3 succeeds on the proxy route
    // again.
    mineru.script_cdn_failures({500, 503});
    const int ok_before = log_count("次成功 route=proxy_or_default");
    auto out = mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(mineru.downloads(), 3);
    EXPECT_EQ(log_count("[mineru_http] 下载结果 zip 第 3/6 次成功 route=proxy_or_default") - ok_before, 1);
    EXPECT_GE(log_count("[mineru_http] 下载结果 zip 第 2/6 次失败 route=direct_no_proxy,重试:error_type="), 1);

    mineru.script_cdn_failures({500, 500, 500, 500, 500, 500});
    const int failed_before = log_count("[mineru_http] 下载结果 zip 第");
    auto failed = mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("下载结果 zip HTTP 错误: HTTP status server error (500 Internal Server Error)"))
        << failed.error();
    // Six attempts give five lines, because the last failure is returned without being logged.
    EXPECT_EQ(log_count("[mineru_http] 下载结果 zip 第") - failed_before, 5);
}

TEST_F(MineruJob, ArchiveRulesHoldOnEveryAttempt) {
    // The host is allowed but the scheme is not, so the job must fail without one request to the
    // download host.
    mineru.script_poll({200, R"({"code":0,"data":{"batch_id":"b-1","extract_result":[{"file_name":"x","state":"done","full_zip_url":"http://cdn-mineru.openxlab.org.cn/r.zip"}]}})"});
    auto plain = mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "结果 zip 必须使用 https");
    EXPECT_EQ(mineru.downloads(), 0);

    // One byte over the cap is announced, and the error must be the size sentence, not the network
    // hint.
    mineru.announce_length(kMineruArchiveCap + 1);
    auto big = mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, options());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "结果 zip 超过 256 MB 安全上限");

    // Without the test CA the named host is not trusted: the network hint.
    mineru.announce_length(0);
    auto o = options();
    // The name still resolves to the fake, but its certificate no longer verifies, so the TLS
    // connection fails on both routes.
    o.ca_file.clear();
    auto untrusted = mineru_extract_markdown(file, kSecretKey, "vlm", 900, std::nullopt, o);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with("MinerU 已处理完成,但从你当前网络连不上存放结果的 CDN(cdn-mineru.openxlab.org.cn / openxlab.org.cn,"))
        << untrusted.error();
}

}  // namespace
}  // namespace qm::ocr_engines
