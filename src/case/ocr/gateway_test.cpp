/*
 * Tests the gateway's OCR path from parsing single answers up to whole runs against a fake box. A
 * run test queues answers with script, calls recognised_text with options from options_for, then
 * compares the returned text with the uploads the box saw. Answers are used up in the order they
 * were queued. Runs that share a Dir also share its chunk cache, so a later run starts from what
 * an earlier one left, and the order of such blocks matters.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "foundation/core/json.h"
#include "fakes/fake_local_box.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/gateway.h"

// KilledRunResumesFromTheCache copies this environment for its child process and adds one
// variable.
extern char** environ;

namespace qm::ocr {
namespace {

namespace fs = std::filesystem;
using testing::FakeLocalBox;

// Owns a fresh folder under /tmp for one test and removes it with its contents at scope end. The
// error code overload keeps a failed removal from throwing out of the destructor.
class Dir {
public:
    Dir() {
        char tmpl[] = "/tmp/qm-ocr-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Sets the file's length without writing data, so a source of 100 MiB is quick to make.
    // O_TRUNC lets a test reuse one name with another size.
    fs::path sparse(const std::string& name, std::uint64_t size) const {
        const auto p = path_ / name;
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd >= 0) {
            if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {}
            ::close(fd);
        }
        return p;
    }

private:
    fs::path path_;
};

// A PDF's pages as the tests declare them, cut into small stand-in files
// that carry their page range, so the fake box can tell chunks apart.
PdfTools fake_pdf(int pages, std::shared_ptr<std::vector<int>> seen_per_chunk = nullptr) {
    PdfTools t;
    // The count comes from the test and the path is ignored, so a source without any PDF content
    // will do.
    t.page_count = [pages](const fs::path&) -> std::expected<int, std::string> { return pages; };
    t.split = [pages, seen_per_chunk](const fs::path& pdf, std::uint64_t, std::int32_t per) -> std::expected<SplitPdf, std::string> {
        if (seen_per_chunk) seen_per_chunk->push_back(per);
        char tmpl[] = "/tmp/qm-ocr-chunks-XXXXXX";
        SplitPdf s;
        s.folder = ::mkdtemp(tmpl);
        // With 40 pages and 14 per chunk this gives 1-14, 15-28 and 29-40; the min cuts the last
        // range short at the page count.
        for (int first = 1, k = 1; first <= pages; first += per, ++k) {
            const int last = std::min(pages, first + per - 1);
            const fs::path p = s.folder / ("part-" + std::to_string(k) + ".pdf");
            // chunk_of searches for this wording, so the two must change together.
            std::ofstream(p) << "%PDF-1.4 chunk " << first << "-" << last << " of " << pdf.filename().string();
            s.chunks.push_back({p, first, last});
        }
        return s;
    };
    return t;
}

ocr_engines::EngineContext no_keys() {
    ocr_engines::EngineContext ctx;
    ctx.load_settings = []() -> std::expected<settings::Settings, std::string> { return settings::Settings{}; };
    ctx.keys.local_box_key = []() -> ocr_engines::KeyLookup { return std::nullopt; };
    return ctx;
}

// The cache lies under dir, so two calls with the same Dir resume each other's work. temp_root
// names a folder that does not hold the sources, because a source below it would get no cache. A
// second of one millisecond keeps the retry waits short.
GatewayOptions options_for(const Dir& dir, PdfTools pdf) {
    GatewayOptions o;
    o.engine = no_keys();
    o.pdf = std::move(pdf);
    o.cache_root = dir.path() / "cache";
    o.temp_root = "/nonexistent-temp-root";
    o.second = std::chrono::milliseconds(1);
    return o;
}

// The answer has neither pages nor failed_pages, so whether pages count as covered depends on the
// markers in the text alone.
std::string ok(std::string_view text) {
    return core::to_json_text(core::Json{{"text", std::string(text)}});
}

// Which chunk an upload carried ("1-14"), from the stand-in file's text.
std::string chunk_of(const FakeLocalBox::Upload& u) {
    for (const auto& f : u.body.form) {
        // The search word is six characters long, and the range runs from there to the next space:
        // "chunk 15-28 of" gives "15-28".
        const auto p = f.value.find("chunk ");
        if (p == std::string::npos) continue;
        return f.value.substr(p + 6, f.value.find(' ', p + 6) - p - 6);
    }
    return "?";
}

// Walks all levels, so callers need not know the folder named after the cache key. A root that
// does not exist yet counts as 0, which lets the kill test poll before the child has written
// anything.
std::size_t chunk_files_in(const fs::path& cache_root) {
    std::size_t n = 0;
    std::error_code ec;
    if (!fs::exists(cache_root, ec)) return 0;
    for (auto& e : fs::recursive_directory_iterator(cache_root, ec))
        if (e.path().filename().string().starts_with("chunk-") && e.path().extension() == ".json") ++n;
    return n;
}

// The text of the box's answer, for the tests that look at the text alone.
template <typename... Args>
std::expected<std::string, std::string> recognised_text(Args&&... args) {
    auto r = recognize_with_local_gateway(std::forward<Args>(args)...);
    if (!r) return std::unexpected(r.error());
    return std::move(r->text);
}

// Of four entries two survive: the one with empty text and the bare 7 are skipped.
TEST(GatewayAnswers, DoubtfulLinesComeBesideTheTextAndAnOlderBoxsCountIsNoLine) {
    auto named = parse_gateway_payload(
        R"({"text":"--- 第 1 页 ---\n\n借条\n于经营周转","pages":1,"failed_pages":[],)"
        R"("doubtful_lines":[{"page":1,"line":2,"text":"于经营周转","reason":"识别把握不足"},{"page":1,"text":""},7,)"
        R"({"page":1,"line":1,"text":"借条"}]})");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->text.find("【"), std::string::npos);
    ASSERT_EQ(named->doubtful.size(), 2u);
    EXPECT_EQ(named->doubtful[0], (materials::DoubtfulLine{1, 0, "于经营周转", "识别把握不足"}));
    // This entry came without a reason and received the default one.
    EXPECT_EQ(named->doubtful[1].reason, "识别把握不足");
    auto counted = parse_gateway_payload(R"({"text":"t","pages":1,"failed_pages":[],"doubtful_lines":3})");
    ASSERT_TRUE(counted);
    EXPECT_TRUE(counted->doubtful.empty());
}

TEST(GatewayAnswers, PayloadsReasonsAndFailureClasses) {
    auto plain = parse_gateway_payload("  纯文本答案  ");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->text, "纯文本答案");
    // A blank body is not JSON and trims to nothing, so it has a message of its own, apart from
    // that for JSON without text.
    EXPECT_EQ(parse_gateway_payload("   ").error(), "家里 OCR 返回空正文");
    EXPECT_TRUE(parse_gateway_payload(R"({"text":"  ","markdown":"m"})").error().starts_with("家里 OCR 响应缺 text/markdown: "));
    EXPECT_EQ(parse_gateway_payload(R"({"text":"t","pages":3,"failed_pages":[1,2,3]})").error(),
              "家里 OCR 全部 3 页识别失败，请稍后重试");
    auto two = parse_gateway_payload(R"({"text":"t","pages":3,"failed_pages":[1,3]})");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->failed_pages, (std::vector<std::uint64_t>{1, 3}));
    // The broken failed_pages list is dropped, yet the text is still accepted.
    auto odd = parse_gateway_payload(R"({"markdown":"m","failed_pages":[1,"x"]})");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->failed_pages.empty());
    EXPECT_TRUE(parse_gateway_payload("[1,2]").error().starts_with("家里 OCR 响应缺 text/markdown: "));

    EXPECT_EQ(gateway_reason(R"({"reason":"game_mode"})"), "game_mode");
    EXPECT_EQ(gateway_reason(R"({"error":{"reason":"busy_1"}})"), "busy_1");
    EXPECT_FALSE(gateway_reason(R"({"reason":"Game"})"));
    // 33 characters are one more than the limit allows.
    EXPECT_FALSE(gateway_reason(R"({"reason":")" + std::string(33, 'a') + "\"}"));

    auto fatal = classify_gateway_answer(401, R"({"error":{"message":"bad key"}})", true, std::nullopt);
    EXPECT_EQ(fatal.kind, GatewayFailureKind::Fatal);
    EXPECT_TRUE(fatal.message.starts_with("家里 OCR HTTP 401: 本地 OCR 服务不认这把 Key"));
    EXPECT_TRUE(fatal.message.ends_with("（网关原话：bad key）"));
    // An empty body adds nothing after the colon, and a status without its own wording still gets
    // a message.
    EXPECT_EQ(classify_gateway_answer(418, "", false, std::nullopt).message, "家里 OCR HTTP 418: ");
    // Retryable does not by itself mean that the gateway is down: 429 and 503 say so, 500 and 504
    // do not. A 413 concerns one chunk only.
    struct K {
        std::uint16_t status;
        GatewayFailureKind kind;
        bool down;
    };
    for (auto k : {K{403, GatewayFailureKind::Fatal, false}, K{429, GatewayFailureKind::Retryable, true},
                   K{503, GatewayFailureKind::Retryable, true}, K{500, GatewayFailureKind::Retryable, false},
                   K{504, GatewayFailureKind::Retryable, false}, K{413, GatewayFailureKind::ChunkOnly, false}}) {
        auto f = classify_gateway_answer(k.status, "{}", false, std::nullopt);
        EXPECT_EQ(f.kind, k.kind) << k.status;
        EXPECT_EQ(f.gateway_down, k.down) << k.status;
    }
    // An explicit port 80 equals the http default. Two strings that are not URLs have no common
    // origin even when they are identical.
    EXPECT_TRUE(same_origin("http://a:80/x", "http://a/y"));
    EXPECT_FALSE(same_origin("http://a:8080", "http://a"));
    EXPECT_FALSE(same_origin("not a url", "not a url"));
}

TEST(GatewayPages, MarkersCoverageAndNotice) {
    auto whole = mark_chunk_pages("没有页标记", 33, 64, {});
    EXPECT_TRUE(whole.covers_whole);
    EXPECT_EQ(whole.text, "--- 第 33 页 ---\n\n没有页标记");
    // The markers stand out of order, one padded and with a plus sign, and both are still
    // renumbered. Of the failed pages only 2 lands inside 33-64, as 34.
    auto marked = mark_chunk_pages("--- 第 2 页 ---\nB\n  --- 第 +1 页 ---  \nA", 33, 64, {2, 40, 0});
    EXPECT_EQ(marked.text, "--- 第 34 页 ---\nB\n--- 第 33 页 ---\nA");
    EXPECT_EQ(marked.failed_pages, (std::vector<std::int32_t>{34}));
    std::set<std::int32_t> covered, failed;
    record_chunk_coverage(covered, failed, marked, 33, 64);
    // Pages 35 to 64 stay uncovered: once a chunk has markers, only the marked pages count.
    EXPECT_EQ(covered, (std::set<std::int32_t>{33, 34}));
    EXPECT_EQ(failed, (std::set<std::int32_t>{34}));
    EXPECT_EQ(missing_pages_placeholder(3, 4), "--- 第 3 页 ---\n\n[本页识别失败]\n\n--- 第 4 页 ---\n\n[本页识别失败]");
    EXPECT_EQ(failed_pages_notice({3, 4, 5, 9}),
              "【家里 OCR 缺页】以下页没有识别出来：第 3-5、9 页（共 4 页）。可稍后在材料里重新识别。");
    EXPECT_EQ(chunk_cache_file_name(1, 32), "chunk-00001-00032.json");
    GatewayFailure f;
    // A wait of 900 seconds asked for by the box is cut to 300. Without such a wish the delay is
    // 15 seconds after the first attempt and 45 after the second.
    f.retry_after = std::chrono::seconds(900);
    EXPECT_EQ(chunk_retry_delay(f, 1), std::chrono::seconds(300));
    f.retry_after.reset();
    EXPECT_EQ(chunk_retry_delay(f, 1), std::chrono::seconds(15));
    EXPECT_EQ(chunk_retry_delay(f, 2), std::chrono::seconds(45));
}

TEST(GatewaySplit, PagesPerChunkFromSizeAndLength) {
    Dir dir;
    struct C {
        int pages;
        std::uint64_t bytes;
        std::vector<int> sizes;
    };
    const std::uint64_t MiB = 1'048'576;
    // At 5 MiB for 33 pages and 30 MiB for 100 the chunks stop at 32 pages. At 10 MiB a page the
    // size decides, and each page becomes its own chunk.
    for (const auto& c : {C{33, 5 * MiB, {32, 1}}, C{100, 30 * MiB, {32, 32, 32, 4}}, C{10, 100 * MiB, std::vector<int>(10, 1)}}) {
        const auto src = dir.sparse("s.pdf", c.bytes);
        auto split = split_for_gateway(src, fake_pdf(c.pages));
        // The outer test is for an error, the inner one for a split having been made at all.
        ASSERT_TRUE(split && *split);
        std::vector<int> sizes;
        for (const auto& ch : (*split)->chunks) sizes.push_back(ch.last_page - ch.first_page + 1);
        EXPECT_EQ(sizes, c.sizes) << c.pages;
        // The caller owns the folder of chunk files and has to remove it after use.
        fs::remove_all((*split)->folder);
    }
    const auto small = dir.sparse("small.pdf", 5 * MiB);
    // For a file of this size the limit is the page count: 32 pages go up whole, 33 are cut.
    EXPECT_FALSE(should_chunk_for_gateway(small, 5 * MiB, fake_pdf(32)));
    EXPECT_TRUE(should_chunk_for_gateway(small, 5 * MiB, fake_pdf(33)));
    // A file whose pages cannot be counted is not chunked. broken sets no split either, so the
    // decision must rest on the count alone.
    PdfTools broken;
    broken.page_count = [](const fs::path&) -> std::expected<int, std::string> { return std::unexpected(std::string("坏了")); };
    EXPECT_FALSE(should_chunk_for_gateway(small, 5 * MiB, broken));
}

TEST(LocalGatewayRun, WholeFileWhenShortOrNotPdf) {
    Dir dir;
    FakeLocalBox box;
    box.script({200, ok("整份识别")});
    const auto png = dir.sparse("photo.png", 1000);
    auto r = recognised_text(box.url(), png, 900, std::nullopt, options_for(dir, fake_pdf(1)));
    ASSERT_TRUE(r) << r.error();
    // A file sent whole keeps its text as it came, without the page marker that a chunk would be
    // given.
    EXPECT_EQ(*r, "整份识别");
    ASSERT_EQ(box.uploads().size(), 1u);
    EXPECT_EQ(box.uploads()[0].path, "/ocr");
    // The wait limit is empty here, whereas the chunk uploads in the next test carry "600".
    EXPECT_EQ(box.uploads()[0].max_wait, "");
    // With no other chunks to go on with, a 413 becomes the error of the whole run.
    box.script({413, R"({"error":"too big"})"});
    auto refused = recognised_text(box.url(), png, 900, std::nullopt, options_for(dir, fake_pdf(1)));
    EXPECT_EQ(refused.error(), "家里 OCR HTTP 413: 文件超过网关单文件上限（200MB），请先拆分（网关原话：too big）");
}

TEST(LocalGatewayRun, ChunksWithRetriesMissingPagesAndResume) {
    Dir dir;
    FakeLocalBox box;
    const auto src = dir.sparse("卷宗.pdf", 25ull * 1'048'576);  // 40 pages: chunks 1-14, 15-28, 29-40
    // Both runs below use these options and so the same cache folder, which the resume depends on.
    const auto o = options_for(dir, fake_pdf(40));
    box.script({200, ok("第一块")});
    box.script({500, "{}"});
    box.script({500, "{}"});
    box.script({500, "{}"});  // the second chunk is given up after three attempts
    // Marker 1 of this chunk becomes page 29. The text names no other page, so 30-40 count as
    // missing although the box reported no failure.
    box.script({200, ok("--- 第 1 页 ---\n第三块")});
    auto [tx, rx] = core::make_channel<ocr_engines::OcrStageUpdate>();
    auto first = recognised_text(box.url(), src, 900, tx, o);
    ASSERT_TRUE(first) << first.error();
    // 15-28 are 14 pages and 30-40 are 11, which makes the 25 in the notice.
    EXPECT_TRUE(first->starts_with("【家里 OCR 缺页】以下页没有识别出来：第 15-28、30-40 页（共 25 页）。"));
    EXPECT_NE(first->find("--- 第 15 页 ---\n\n[本页识别失败]"), std::string::npos);
    EXPECT_NE(first->find("--- 第 29 页 ---\n第三块"), std::string::npos);
    for (const auto& u : box.uploads()) EXPECT_EQ(u.max_wait, "600");
    // One upload for the first chunk, three attempts for the second and one for the third.
    EXPECT_EQ(box.uploads().size(), 5u);
    std::vector<std::int64_t> done;
    while (auto u = rx.try_recv()) done.push_back(u->done.value_or(-1));
    // Progress is the last page of each chunk dealt with, so the chunk given up still moves it on
    // to 28.
    EXPECT_EQ(done, (std::vector<std::int64_t>{14, 28, 40}));

    // The next run sends only the chunk that was given up; the third chunk
    // came back whole (no failed pages reported), so it is kept as it was.
    box.script({200, ok("第二块")});
    auto second = recognised_text(box.url(), src, 900, std::nullopt, o);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->starts_with("【家里 OCR 缺页】以下页没有识别出来：第 30-40 页（共 11 页）。"));
    EXPECT_TRUE(second->ends_with("--- 第 1 页 ---\n\n第一块\n\n--- 第 15 页 ---\n\n第二块\n\n--- 第 29 页 ---\n第三块"));
    // Five uploads from the first run plus one; index 5 is therefore the new one.
    ASSERT_EQ(box.uploads().size(), 6u);
    EXPECT_EQ(chunk_of(box.uploads()[5]), "15-28");

    // With every page covered the entry is cleared.
    Dir other;
    // A second folder means an empty cache, so the same source is sent again in full.
    const auto o2 = options_for(other, fake_pdf(40));
    for (const char* t : {"一", "二", "三"}) box.script({200, ok(t)});
    auto full = recognised_text(box.url(), src, 900, std::nullopt, o2);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, "--- 第 1 页 ---\n\n一\n\n--- 第 15 页 ---\n\n二\n\n--- 第 29 页 ---\n\n三");
    // Answers without markers cover their chunks whole, so no page is missing and the stored
    // chunks are no longer needed.
    EXPECT_EQ(chunk_files_in(other.path() / "cache"), 0u);
}

// The first three blocks share dir and depend on their order: the first leaves chunk 1 in the
// cache, so the next two begin at page 15. The last block takes a fresh folder to start from
// nothing.
TEST(LocalGatewayRun, StopsOnRefusedKeyGatewayDownAndGameMode) {
    Dir dir;
    const auto src = dir.sparse("长.pdf", 25ull * 1'048'576);
    {
        FakeLocalBox box;
        box.script({200, ok("一")});
        box.script({401, R"({"error":"no key"})"});
        auto r = recognised_text(box.url(), src, 900, std::nullopt, options_for(dir, fake_pdf(40)));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().ends_with("（网关原话：no key）（已完成 1/3 块已保留，处理后重试会从第 15 页续跑）")) << r.error();
        // A refused key is not retried and chunk 3 is not tried, so only two uploads were made.
        EXPECT_EQ(box.uploads().size(), 2u);
    }
    {
        FakeLocalBox box;  // chunk 1 is cached now
        // The three answers use up the attempts for chunk 2. Because 503 marks the gateway as
        // down, the run then stops instead of trying chunk 3.
        for (int i = 0; i < 3; ++i) box.script({503, R"({"reason":"busy"})"});
        auto r = recognised_text(box.url(), src, 900, std::nullopt, options_for(dir, fake_pdf(40)));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("家里 OCR 网关暂时不可用，后面的块也会一样失败，已停止：家里 OCR HTTP 503: "));
        EXPECT_TRUE(r.error().ends_with("（已完成 1/3 块已保留，稍后重试会从第 15 页续跑）"));
        EXPECT_EQ(box.uploads().size(), 3u);
    }
    {
        FakeLocalBox box;
        box.script({503, R"({"reason":"game_mode"})"});
        auto r = recognised_text(box.url(), src, 900, std::nullopt, options_for(dir, fake_pdf(40)));
        ASSERT_FALSE(r);
        // The reason game_mode ends the run on its first answer, while the 503 with reason busy
        // above was tried three times.
        EXPECT_EQ(box.uploads().size(), 1u);
    }
    {
        FakeLocalBox box;
        Dir fresh;
        // Three chunks with three attempts each take nine answers. A 500 does not mark the gateway
        // as down, so all chunks are tried; with none recognised the run fails instead of
        // returning placeholders.
        for (int i = 0; i < 9; ++i) box.script({500, "{}"});
        auto r = recognised_text(box.url(), src, 900, std::nullopt, options_for(fresh, fake_pdf(40)));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("家里 OCR 全部 3 块识别失败：家里 OCR HTTP 500: ")) << r.error();
    }
}

TEST(LocalGatewayRun, TemporaryCopiesAndChangedSourcesGetNoOldCache) {
    Dir dir;
    FakeLocalBox box;
    const auto src = dir.sparse("t.pdf", 25ull * 1'048'576);
    auto o = options_for(dir, fake_pdf(40));
    // This makes the source lie below the temporary root, so the run must leave no cache folder
    // behind.
    o.temp_root = dir.path();
    for (int i = 0; i < 3; ++i) box.script({200, ok("x")});
    ASSERT_TRUE(recognised_text(box.url(), src, 900, std::nullopt, o));
    EXPECT_FALSE(fs::exists(dir.path() / "cache"));

    const std::string before = chunk_cache_key(src);
    // Path and size stay the same and only the modification time moves, which has to be enough to
    // change the key.
    fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5));
    EXPECT_NE(chunk_cache_key(src), before);
    EXPECT_EQ(chunk_cache_key(src).size(), 32u);
}

// The child half of the resume test: a run that the parent kills mid-way.
TEST(LocalGatewayResumeChild, RunsUntilKilled) {
    const char* handoff = std::getenv("QM_OCR_RESUME_CHILD");
    if (!handoff) GTEST_SKIP() << "run by LocalGatewayRun.KilledRunResumesFromTheCache";
    const std::string s = handoff;
    // The hand-off reads url|source|cache and is cut at the first two bars, so neither the address
    // nor the source path may contain one.
    const auto a = s.find('|'), b = s.find('|', a + 1);
    GatewayOptions o;
    o.engine = no_keys();
    o.pdf = fake_pdf(40);
    // Cache root, source and page count must match those the parent uses later, or it would not
    // find the chunks stored here.
    o.cache_root = s.substr(b + 1);
    o.temp_root = "/nonexistent-temp-root";
    o.second = std::chrono::milliseconds(1);
    (void)recognize_with_local_gateway(s.substr(0, a), s.substr(a + 1, b - a - 1), 900, std::nullopt, o);
}

// Starts this test binary again as a child, kills it while the third chunk is under way, then
// resumes in the parent with the same source and cache.
TEST(LocalGatewayRun, KilledRunResumesFromTheCache) {
    Dir dir;
    FakeLocalBox box;
    const auto src = dir.sparse("被打断.pdf", 25ull * 1'048'576);
    const fs::path cache = dir.path() / "cache";
    box.script({200, ok("一")});
    box.script({200, ok("二")});
    box.script({200, ok("迟到的三"), "", std::chrono::seconds(4)});  // still answering when the program dies

    const std::string env = "QM_OCR_RESUME_CHILD=" + box.url() + "|" + src.string() + "|" + cache.string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    // The vector holds bare pointers, so env has to live until posix_spawn returns. The null entry
    // after it ends the list, as the call requires.
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=LocalGatewayResumeChild.RunsUntilKilled";
    // On Linux this path names the running binary, and the filter limits the child to its single
    // test.
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until two chunks are on disk and the third upload has arrived. The third answer's
    // delay of four seconds leaves time for the kill, and the deadline keeps a stuck child from
    // hanging the suite.
    while ((chunk_files_in(cache) < 2 || box.uploads().size() < 3) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by itself would not have been interrupted, and the rest would prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(chunk_files_in(cache), 2u);

    box.script({200, ok("三")});
    // options_for puts the cache at dir/cache, the same path that was handed to the child.
    auto r = recognised_text(box.url(), src, 900, std::nullopt, options_for(dir, fake_pdf(40)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "--- 第 1 页 ---\n\n一\n\n--- 第 15 页 ---\n\n二\n\n--- 第 29 页 ---\n\n三");
    std::map<std::string, int> sent;
    for (const auto& u : box.uploads()) ++sent[chunk_of(u)];
    // The finished chunks are never sent again; only the one in flight at the kill is.
    EXPECT_EQ(sent, (std::map<std::string, int>{{"1-14", 1}, {"15-28", 1}, {"29-40", 2}}));
}

}  // namespace
}  // namespace qm::ocr

#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::ocr {
namespace {

// Uses the real PDF tools instead of fake_pdf. The file is small, so the page limit alone sets the
// cut: 40 pages become 32 and 8.
TEST(LocalGatewayRun, ARealPdfIsCutIntoPageRangesForTheBox) {
    Dir dir;
    FakeLocalBox box;
    const auto src = dir.path() / "四十页.pdf";
    std::vector<pdf::testing::TestPdfPage> pages;
    for (int i = 1; i <= 40; ++i) { pdf::testing::TestPdfPage p; p.text = "page " + std::to_string(i); pages.push_back(p); }
    ASSERT_TRUE(pdf::testing::write_test_pdf(src, pages));
    auto o = options_for(dir, default_pdf_tools());
    box.script({200, ok("前三十二页")});
    box.script({200, ok("后八页")});
    auto r = recognised_text(box.url(), src, 900, std::nullopt, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "--- 第 1 页 ---\n\n前三十二页\n\n--- 第 33 页 ---\n\n后八页");
    const auto ups = box.uploads();
    ASSERT_EQ(ups.size(), 2u);
    // Each upload is a PDF of its own pages only.
    for (std::size_t i = 0; i < ups.size(); ++i) {
        ASSERT_FALSE(ups[i].body.form.empty());
        EXPECT_TRUE(ups[i].body.form[0].value.starts_with("%PDF")) << i;
    }
    // The split is called directly because the run keeps its chunk files to itself; here their
    // page counts and names can be read back.
    auto split = split_pdf_pages(src, 157'286'400, 32);
    ASSERT_TRUE(split) << split.error();
    ASSERT_EQ(split->chunks.size(), 2u);
    EXPECT_EQ(pdf::pdf_page_count(split->chunks[0].path), 32);
    EXPECT_EQ(pdf::pdf_page_count(split->chunks[1].path), 8);
    EXPECT_EQ(split->chunks[1].path.filename(), "part-002.pdf");
    fs::remove_all(split->folder);
}

}  // namespace
}  // namespace qm::ocr
