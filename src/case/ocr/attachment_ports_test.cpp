/*
 * Checks the production ports with real files, a fake box server and a copied business database.
 * Chain replaces the engine calls that would leave the machine, and the first test sends
 * attachments through run_attachment_ocr to the fake, looking at the text, the note, the uploads
 * and the leftover folders. The others call single functions directly: Word preparation, issuing
 * and checking grants, and the page sum from the ledger. Tests that count prepared folders point
 * TMPDIR at a folder of their own before the first count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/db/business_db_test_support.h"
#include "case/extraction/extraction_test_support.h"
#include "fakes/fake_local_box.h"
#include "fs_test_support.h"
#include "case/ocr/attachment_ocr.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/gateway.h"
#include "case/ocr/route.h"

namespace qm::ocr {
namespace {

namespace fs = std::filesystem;
using qm::testing::FakeLocalBox;

// A 40 x 30 grey PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x28\x00\x00\x00\x1e\x08\x00\x00\x00"
    "\x00\x7b\xb6\x03\x01\x00\x00\x00\x18\x49\x44\x41\x54\x78\xda\x63\x38\x41\x24\x60\x18\x55\x38\xaa\x70\x54\xe1\xa8"
    "\xc2\xc1\xac\x10\x00\xbb\x42\xa9\xae\x25\xc3\xa4\xf4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    81);

// The JSON body the fake box sends back for a successful recognition.
std::string box_answer(std::string_view text) { return core::to_json_text(core::Json{{"text", std::string(text)}}); }

// The engines of the program with the local box aimed at the fake, the
// free lane closed (it would leave the machine) and no cloud key stored.
struct Chain {
    FakeLocalBox box;
    // Declared before data_home because members are initialised in order and data_home reads
    // dir.path(). Destruction runs the other way, so the folder outlives the environment setting.
    qm::testing::TempDir dir;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
    int textin_calls = 0;

    // The lambdas capture this, so the Chain has to outlive the services and any ports built from
    // them.
    AttachmentOcrServices services() {
        AttachmentOcrServices s;
        // Starts from the program's own calls; only the ones assigned below are replaced, so the
        // rest of the attempt runs as in production.
        s.calls = default_ocr_engine_calls();
        s.calls.textin = [this](const fs::path&, bool, bool) -> ocr_engines::TextInOutcome {
            ++textin_calls;
            return ocr_engines::TextInFailure{"免费通道在测试中关闭", false};
        };
        // These are the settings the local_configured port reads; the fake's address in them is
        // what brings the local box into the route.
        s.calls.load_settings = [this]() -> std::expected<settings::Settings, std::string> {
            settings::Settings st;
            st.ocr_provider = "local";
            st.local_ocr_endpoint = box.url();
            return st;
        };
        // Runs the real gateway with fixed answers for settings and key, and keeps its cache in
        // this Chain's folder. With o.second at one millisecond, waits measured in that unit pass
        // quickly.
        s.calls.local_gateway = [this](std::string_view endpoint, const fs::path& p, std::uint64_t budget,
                                       const ocr_engines::OcrProgressSink& sink) {
            GatewayOptions o;
            o.engine.load_settings = s_settings();
            o.engine.keys.local_box_key = []() -> ocr_engines::KeyLookup { return std::nullopt; };
            o.cache_root = dir.path() / "cache";
            o.second = std::chrono::milliseconds(1);
            return recognize_with_local_gateway(endpoint, p, budget, sink, o);
        };
        // The broker gives no database, so the day-count port returns an error.
        // textin_pages_used_today logs it and goes on with the in-process count, which shows that
        // a run does not depend on the ledger.
        s.broker = std::make_shared<OcrBrokerCell>(
            []() -> std::expected<OcrBrokerContext, std::string> { return std::unexpected(std::string("测试中没有数据库")); });
        return s;
    }
    static std::function<std::expected<settings::Settings, std::string>()> s_settings() {
        return []() -> std::expected<settings::Settings, std::string> { return settings::Settings{}; };
    }
    // The temporary stream closes at the end of its statement, so the file is complete on disk
    // before the path is returned.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// The file has to exist already, since fs::file_size throws otherwise. Vision fallback is allowed
// in each request built here, so whether it happens depends on the vision port being set and on
// how the engines fail.
AttachmentOcrRequest request_for(const fs::path& p) {
    AttachmentOcrRequest r;
    r.source_path = p;
    r.file_name = p.filename().string();
    r.workspace_id = "ws-1";
    r.attachment_id = "att-1";
    r.link_id = "link-1";
    r.ocr_reason = "原生抽取不可用或正文质量不足";
    r.byte_size = fs::file_size(p);
    r.vision_fallback_allowed = true;
    return r;
}

// temp_directory_path follows TMPDIR on POSIX systems, so the count covers the test's own folder.
// The prefix has to stay the one the Word preparation uses; otherwise the count is zero before and
// after and the comparison proves nothing.
int prepared_folders() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().starts_with("quillmark-docx-ocr-")) ++n;
    return n;
}

// Looks for the bytes anywhere in any form value. The opening bytes of a PNG or a PDF are enough
// to tell which kind of file was sent.
bool upload_carries(const FakeLocalBox::Upload& u, std::string_view needle) {
    for (const auto& f : u.body.form)
        if (f.value.find(needle) != std::string::npos) return true;
    return false;
}

// Attachments through the real ports: preparation, route facts, grants, one
// production attempt per engine, our box client against the fake on
// 127.0.0.1, and the vision port when every engine failed.
TEST(AttachmentProductionPorts, AttachmentsReachTheBoxThroughTheEngineChain) {
    namespace xt = extraction::testing;
    struct Case {
        const char* name;
        std::string file_name;
        std::string bytes;
        // Answers queued on the fake before the run. The failing cases queue three, but the test
        // asks only for at least one upload, not for an exact number of requests.
        std::vector<FakeLocalBox::Scripted> box;
        bool vision;
        std::string expected;            // the run's text, or the failure's beginning
        bool ok;
        std::string_view upload_has;     // what the box must have received
        std::optional<std::string> note;
    };
    // Eight characters of own text beside one picture still count as a document of pictures. It is
    // therefore sent as a PDF, and the own text comes back after the recognised text, separated by
    // a blank line.
    const std::string picture_doc =
        xt::docx(xt::paragraph("正文里原有的文字") + xt::picture("rIdImg"), {{"rIdImg", "image", "media/image1.png", ""}},
                 {{"word/media/image1.png", kPng}});
    const std::vector<Case> cases = {
        {"a picture", "照片.png", kPng, {{200, box_answer("图片上的字")}}, false, "图片上的字", true, "\x89PNG", {}},
        {"a Word document of pictures", "扫描件.docx", picture_doc, {{200, box_answer("图片页正文")}}, false,
         "图片页正文\n\n正文里原有的文字", true, "%PDF", {}},
        {"the box failing, no vision model", "照片.png", kPng, {{500, "{}"}, {500, "{}"}, {500, "{}"}}, false,
         "ocr_provider_error: OCR 已尝试全部候选服务商；", false, "\x89PNG", {}},
        {"the box failing, the vision model reads it", "照片.png", kPng, {{500, "{}"}, {500, "{}"}, {500, "{}"}}, true,
         "看图读出的字", true, "\x89PNG", std::string("[vision_transcription:partial] 只读到一部分，请核对原件")},
    };
    // The prepared inputs are counted in a temporary folder of this test's
    // own: other test programs running at the same time make theirs too.
    qm::testing::TempDir own_tmp;
    // Set before the first count and before any document is prepared, and declared after own_tmp
    // so that the folder outlives the setting.
    qm::testing::ScopedEnv tmpdir{"TMPDIR", own_tmp.path().string()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Chain for each case also means a new cache folder. Three cases send the same
        // picture, and with a shared cache the text of the first could answer for the failing
        // ones.
        Chain chain;
        for (const auto& s : c.box) chain.box.script(s);
        AttachmentOcrServices services = chain.services();
        int vision_calls = 0;
        if (c.vision)
            services.vision = [&](const AttachmentOcrInput& in) -> std::expected<AttachmentVisionText, std::string> {
                ++vision_calls;
                // The input must still be on disk while the vision model reads it, so cleanup may
                // not run as soon as the engines have failed.
                EXPECT_TRUE(fs::exists(in.path));
                // "page_cap" is neither "completed" nor "uncertain_text", so the run is expected
                // to leave the note for a partly read document.
                return AttachmentVisionText{"看图读出的字", "page_cap"};
            };
        const AttachmentOcrPorts ports = production_attachment_ocr_ports(std::move(services));
        const fs::path file = chain.write(c.file_name, c.bytes);
        // Taken after the source file is written and before the run, so a difference afterwards
        // can only come from the run's own preparation.
        const int folders_before = prepared_folders();
        AttachmentOcrNote note;
        auto r = run_attachment_ocr(request_for(file), ports, note);
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
            // The joined failure has to name the provider and the reason in the form attempt_error
            // builds.
            EXPECT_NE(r.error().find("ocr.local_box(ocr_provider_error)"), std::string::npos) << r.error();
        }
        // The cases without a vision model expect no note at all, since a run clears it at the
        // start and sets it only after an incomplete vision reading.
        EXPECT_EQ(note.get(), c.note);
        EXPECT_EQ(vision_calls, c.vision ? 1 : 0);
        const auto uploads = chain.box.uploads();
        // Checked first because the loop below would pass on an empty list without testing
        // anything.
        ASSERT_FALSE(uploads.empty());
        for (const auto& u : uploads) EXPECT_TRUE(upload_carries(u, c.upload_has));
        // Nothing of a prepared input is left behind.
        EXPECT_EQ(prepared_folders(), folders_before);
    }
}

// The grants of one run: bound to the run, the attachment and its size,
// valid for 1,800 s.
// Only a document whose pages are pictures is recognised as a PDF of those
// pictures; any other goes to the engines as it is, and a picture that
// cannot be placed on a page is the answer.
TEST(AttachmentProductionPorts, WordDocumentsBecomePicturePdfsOnlyWhenTheirPagesArePictures) {
    namespace xt = extraction::testing;
    qm::testing::TempDir dir;
    // Writes a package with one paragraph and one picture. The relationship target is relative to
    // word/, so "media/image1.png" there is the part "word/media/image1.png".
    auto word = [&](const std::string& name, const std::string& text, const std::string& media,
                    const std::string& bytes) {
        qm::testing::write_file(dir.path() / name, xt::docx(xt::paragraph(text) + xt::picture("rIdImg"),
                                               {{"rIdImg", "image", media, ""}}, {{"word/" + media, bytes}}));
        return dir.path() / name;
    };
    // Thirty characters are enough to count as a document with text of its own, while the three of
    // "第一页" in the first case are not.
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "字";
    // Zero bytes apart from the first one and the " EMF" mark at offset 40: enough for a vector
    // picture that cannot be placed on a page.
    std::string emf(88, '\0');
    emf[0] = 1;
    emf[40] = ' ', emf[41] = 'E', emf[42] = 'M', emf[43] = 'F';
    // Named for this run: the log ring outlives a repeated test.
    const std::string damaged = "损坏-" + dir.path().filename().string() + ".docx";
    qm::testing::write_file(dir.path() / damaged, "not a zip");
    struct Case {
        fs::path path;
        bool as_pdf;
        std::string file_name, own_text, failure;
    };
    // The four outcomes in order: turned into a PDF, left alone for its own text, left alone
    // because it is not a package, and refused because of its picture.
    const Case cases[] = {
        {word("扫描件.docx", "第一页", "media/image1.png", kPng), true, "扫描件.pdf", "第一页", ""},
        {word("正文.docx", thirty, "media/image1.png", kPng), false, "", "", ""},
        {dir.path() / damaged, false, "", "", ""},
        {word("矢量图.docx", "", "media/image1.emf", emf), false, "", "",
         "纯图片 DOCX 第 1/1 张图片（word/media/image1.emf）无法转成 OCR 输入：不支持的图片格式"
         "（常见于 EMF/WMF 矢量图，请在 Word 里另存为 PDF 后重新导入）"},
    };
    qm::testing::TempDir own_tmp;
    qm::testing::ScopedEnv tmpdir{"TMPDIR", own_tmp.path().string()};
    const int folders_before = prepared_folders();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto input = prepare_ocr_input(c.path, c.path.filename().string());
        // A refusal returns no input, hence no folder to take over; the count at the end shows
        // that the preparation removed its own.
        if (!c.failure.empty()) {
            ASSERT_FALSE(input);
            EXPECT_EQ(input.error(), c.failure);
            continue;
        }
        ASSERT_TRUE(input) << input.error();
        // Lives for one pass of the loop, so each prepared folder is gone before the final count.
        PreparedOcrFolder cleanup{input->temp_folder};
        EXPECT_EQ(input->temp_folder.has_value(), c.as_pdf);
        if (c.as_pdf) {
            // The file on disk has a fixed name; the name people see is carried separately in
            // file_name.
            EXPECT_EQ(input->path.filename(), "source.pdf");
            // The size has to be that of the generated PDF, because recognise prefers it to the
            // size of the uploaded document.
            EXPECT_EQ(input->size, std::optional<std::uint64_t>(fs::file_size(input->path)));
        } else {
            EXPECT_EQ(input->path, c.path);
        }
        EXPECT_EQ(input->file_name, c.file_name);
        EXPECT_EQ(input->word_native_text, c.own_text);
    }
    EXPECT_EQ(prepared_folders(), folders_before);
    // The damaged package is named by its file name alone.
    int lines = 0;
    // Only the damaged package should be logged, and exactly once. The name of the temporary
    // folder is part of the search text, so lines from other runs do not match.
    for (const auto& line : base::recent_log_lines())
        if (line.find("[ocr-input] DOCX 本地解析失败,原样交给 OCR 通道: file=" + damaged + " error=") != std::string::npos) {
            ++lines;
            // The folder path must not reach the log, not even inside the error text that follows
            // the file name.
            EXPECT_EQ(line.find(dir.path().string()), std::string::npos) << line;
        }
    EXPECT_EQ(lines, 1);
}

// Time is passed in as a fixed instant, so the expiry limits are tested to the second without
// waiting.
TEST(AttachmentProductionPorts, GrantsHoldOnlyForTheirRunAndAttachment) {
    AttachmentOcrRequest req;
    req.workspace_id = "ws-1";
    req.attachment_id = "att-1";
    req.link_id = "link-1";
    req.byte_size = 4096;
    const core::SystemTime now = core::SystemTime(std::chrono::seconds(1'900'000'000));
    // Code 3 should pick the matching entry of both the connector table and the engine ids.
    auto g = issue_attachment_ocr_grant(3, req, "run-1", now);
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(g->connector_id, "builtin.ocr-mineru");
    EXPECT_EQ(g->engine_id, "mineru-precision");
    EXPECT_EQ(g->purpose, "reextract_document");
    const std::string refused = "OCR execution grant 已失效或与当前 run/content/capability 不匹配";
    struct Case {
        const char* name;
        // Receives copies of the request, the run id and the time, and alters at most one of them.
        std::function<void(AttachmentOcrRequest&, std::string&, core::SystemTime&)> change;
        bool accepted;
    };
    // The two times around expiry fix the limit: 1799 s after issue is accepted, 1800 s is
    // refused.
    const Case cases[] = {
        {"as issued", [](auto&, auto&, auto&) {}, true},
        {"just before expiry", [](auto&, auto&, core::SystemTime& t) { t += std::chrono::seconds(1799); }, true},
        {"at expiry", [](auto&, auto&, core::SystemTime& t) { t += std::chrono::seconds(1800); }, false},
        {"another run", [](auto&, std::string& run, auto&) { run = "run-2"; }, false},
        {"another attachment", [](AttachmentOcrRequest& r, auto&, auto&) { r.attachment_id = "att-2"; }, false},
        {"another link", [](AttachmentOcrRequest& r, auto&, auto&) { r.link_id = "link-2"; }, false},
        {"another workspace", [](AttachmentOcrRequest& r, auto&, auto&) { r.workspace_id = "ws-2"; }, false},
        {"the file changed size", [](AttachmentOcrRequest& r, auto&, auto&) { r.byte_size = 4097; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case keep changes from adding up; the grant itself stays as
        // issued, so a refusal comes from the one altered value.
        AttachmentOcrRequest r = req;
        std::string run = "run-1";
        core::SystemTime t = now;
        c.change(r, run, t);
        const auto check = check_attachment_ocr_grant(*g, r, run, t);
        if (c.accepted)
            EXPECT_FALSE(check.has_value()) << *check;
        else
            EXPECT_EQ(check, refused);
    }
    AttachmentOcrRequest blank = req;
    // A single space counts as blank, so the grant is already refused at issue.
    blank.attachment_id = " ";
    EXPECT_EQ(issue_attachment_ocr_grant(1, blank, "run-1", now).error(), "OCR execution grant binding 不完整");
}

// The free lane's pages of the day from the attempt ledger: successful,
// fresh (not reused) TextIn attempts from the given instant on.
TEST(AttachmentProductionPorts, TheDayCountSumsOnlyFreshSuccessfulFreeLaneAttempts) {
    qm::testing::TempDir dir;
    auto database = db::testing::copy_business_database(db::testing::fresh_layout(dir));
    ASSERT_TRUE(database.has_value()) << database.error().text();
    {
    // The inner block returns this connection to the pool before the counts below acquire one.
    auto conn = database->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    // The ledger's rows belong to analysis jobs; this count never looks at them.
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = OFF"));
    struct Row {
        const char* provider;
        const char* outcome;
        int reused;
        const char* created_at;
        int pages;
    };
    // The page numbers are chosen so that a wrongly counted row shows in the sum: only 3 + 4 may
    // remain, and each of the other four would add at least 50.
    const Row rows[] = {
        {"ocr.textin_free", "succeeded", 0, "2098-06-01T00:00:00+00:00", 3},      // at the start: counted
        {"ocr.textin_free", "succeeded", 0, "2098-06-01T09:30:00.25+00:00", 4},   // counted
        {"ocr.textin_free", "succeeded", 1, "2098-06-01T10:00:00+00:00", 50},     // reused: not counted
        {"ocr.textin_free", "failed", 0, "2098-06-01T11:00:00+00:00", 60},        // failed: not counted
        {"ocr.paddle_vl", "succeeded", 0, "2098-06-01T12:00:00+00:00", 70},       // another provider
        {"ocr.textin_free", "succeeded", 0, "2098-05-31T23:59:59.999+00:00", 80}, // the day before
    };
    int i = 0;
    for (const Row& r : rows) {
        auto done = (*conn)->execute(
            "INSERT INTO ocr_execution_attempts (id, data_space_id, analysis_job_id, source_sha256, provider_id, "
            "engine_id, attempt_index, attempted, outcome, timeout_seconds, elapsed_ms, created_at, page_count, reused) "
            "VALUES (?, 'space', 'job', ?, ?, 'engine', 0, 1, ?, 120, 10, ?, ?, ?)",
            "attempt-" + std::to_string(i++), std::string(64, 'a'), std::string(r.provider), std::string(r.outcome),
            std::string(r.created_at), static_cast<std::int64_t>(r.pages), static_cast<std::int64_t>(r.reused));
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }
    // SQLite keeps this setting per connection, and the connection goes back to the pool, so the
    // check is switched on again for whoever gets it next.
    ASSERT_TRUE((*conn)->execute("PRAGMA foreign_keys = ON"));
    }
    // -1 stands for a failed query, which keeps an error apart from a true count of zero.
    EXPECT_EQ(textin_pages_since(database->pool(), "2098-06-01T00:00:00+00:00").value_or(-1), 7);
    // No row is this late, so this covers the sum over nothing, which has to be 0 and not an
    // error.
    EXPECT_EQ(textin_pages_since(database->pool(), "2098-06-02T00:00:00+00:00").value_or(-1), 0);
}

}  // namespace
}  // namespace qm::ocr
