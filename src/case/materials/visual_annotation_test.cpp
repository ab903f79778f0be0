/*
 * Checks the annotation text on its own, then both entry points against a real database and files,
 * with fakes for the page service and the model. The fixture activates one plain view, and each
 * test sets the fakes' public fields before a run to steer it. Results are read back from the
 * stored text, the view's state, the edit-origin row and the diagnostic log, so the tests cover
 * what was saved as well as what was returned.
 */
#include "case/materials/visual_annotation.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "case/materials/source_view_activation.h"
#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {
namespace fs = std::filesystem;

// Follows one text through composing, stripping and composing again. The blank observation
// disappears, the padded one is trimmed, and the page marker inside the recognised text survives
// untouched.
TEST(VisualAnnotationText, ComposeStripAndRecognisedText) {
    const std::string once = compose_visual_annotation("正文\n--- 第 2 页 ---\n乙", {"  快递封套 ", "", "印刷说明"},
                                                       {std::string(kFirstPageOnlyNote)});
    EXPECT_EQ(once,
              "> 视觉补充说明（AI 看图生成，供参考）\n> 快递封套\n> 印刷说明\n> （仅看了原件第 1 页）\n"
              "（以下为原识别正文，一字未动）\n\n正文\n--- 第 2 页 ---\n乙");
    // Counts UTF-8 bytes: 16 three-byte characters make 48, and "> " and "AI " add 5.
    EXPECT_EQ(kVisualAnnotationHeader.size(), 53u);
    EXPECT_EQ(strip_visual_annotation_block(once), "正文\n--- 第 2 页 ---\n乙");
    // The second block takes the place of the first; one strip gets back to the original text,
    // which would fail if the blocks had stacked.
    const std::string twice = compose_visual_annotation(strip_visual_annotation_block(once), {"新说明"}, {});
    EXPECT_EQ(strip_visual_annotation_block(twice), "正文\n--- 第 2 页 ---\n乙");
    // With other text in front, the block is no longer at the first byte and must be left alone.
    const std::string middle = "前言\n" + once;
    EXPECT_EQ(strip_visual_annotation_block(middle), middle);
    EXPECT_EQ(recognised_text_of_annotation(once), "正文\n--- 第 2 页 ---\n乙");
    EXPECT_EQ(recognised_text_of_annotation("plain"), "plain");
    // The exact strip does not apply here because of the leading spaces and the altered header.
    // The tolerant reading finds the marker, skips the closing bracket and trims down to the body.
    EXPECT_EQ(recognised_text_of_annotation("  > 视觉补充说明 x\n以下为原识别正文）\n  body"), "body");
    EXPECT_EQ(material_byte_size(-1).error(), "材料大小无效");
    EXPECT_EQ(kVisionQuestion.size(), 462u);
}

// Twelve raw lines go in. The blank second one takes no place, so the six kept are the first, the
// long one and 观察3 to 观察6.
TEST(VisualAnnotationText, AnswerLinesAreCollapsedCutAndAtMostSix) {
    std::string long_line;
    for (int i = 0; i < 200; ++i) long_line += "字";
    std::vector<std::string> answer = {"  快递\t封套  正面 ", "   ", long_line};
    for (int i = 3; i <= 9; ++i) answer.push_back("观察" + std::to_string(i));
    answer.push_back("单号看不清");
    answer.push_back("寄件人不清");
    const auto lines = visual_annotation_lines(answer);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "快递 封套 正面");
    // The long line has 200 characters, or 600 bytes; 160 characters remain, which shows that the
    // limit does not count bytes.
    EXPECT_EQ(lines[1], std::string(core::prefix_scalars(long_line, 160)));
    EXPECT_EQ(lines[2], "观察3");
    EXPECT_EQ(lines[5], "观察6");
    // The clean-up runs first, so a line it empties is dropped too.
    const auto cleaned = visual_annotation_lines({"<img src=x>", "票据"}, [](std::string_view l) {
        return l.starts_with("<img") ? std::string() : std::string(l);
    });
    EXPECT_EQ(cleaned, std::vector<std::string>{"票据"});
    // U+3000 is the ideographic space, so it must count as white space like the ASCII one.
    EXPECT_TRUE(visual_annotation_lines({" ", "\u3000"}).empty());
}

// Returns whatever source the test has set, a PDF by default, and a fixed picture. Neither method
// opens the path, so the material need not be a real PDF.
class FakePages final : public VisionPageService {
public:
    std::expected<VisionSource, std::string> source = VisionSource{VisionSourceKind::Pdf, 0};
    std::expected<VisionSource, std::string> classify_vision_source(const fs::path&) override { return source; }
    std::expected<VisionPicture, std::string> build_vision_page_payload(const fs::path&, const VisionSource&) override {
        return VisionPicture{"png", "image/png"};
    }
};

// Stands on both sides: visual_annotate calls observe_image, while the automatic run reaches
// observe_picture through its timed thread. Just the former records the question.
class FakeObserver final : public VisionObserver, public MaterialRecognitionPort {
public:
    VisionObservation answer;
    std::string question;
    // Holds observe_picture in a loop until cleared, which makes a timeout certain without a long
    // sleep. It is atomic because the test thread clears it while the worker reads it.
    std::atomic<bool> blocked{false};  // the abandoned call's thread holds this object
    std::expected<VisionObservation, std::string> observe_image(const std::string&, std::string_view,
                                                                std::string_view q) override {
        question = std::string(q);
        return answer;
    }
    std::expected<VisionObservation, std::string> observe_picture(const std::string&, std::string_view,
                                                                  std::string_view) override {
        while (blocked.load()) std::this_thread::yield();
        return answer;
    }
};

// Gives each test a temporary directory and one active view. The observer is a shared_ptr because
// a timed-out worker may still use it after the run has returned.
class VisualAnnotation : public testing::SourceViewFixture {
protected:
    db::testing::TempDir files;
    FakePages pages;
    std::shared_ptr<FakeObserver> observer = std::make_shared<FakeObserver>();
    Material m;
    std::string view_id;

    fs::path views() const { return files.path() / "source-views"; }
    fs::path material_path() const { return files.path() / "material.pdf"; }
    VisualAnnotationContext ctx() { return {&pool(), views(), observer.get(), &pages}; }

    // Builds the starting view through the same prepare and commit steps that revise_view uses,
    // but without an edit origin. The same bytes go into the material record and the file on disk,
    // and the UUID makes them different for each test.
    void SetUp() override {
        SourceViewFixture::SetUp();
        const std::string bytes = "pdf bytes " + core::new_uuid_v4();
        m = add_material("照片/快递.pdf", bytes);
        ASSERT_TRUE(core::atomic_replace_file(material_path(), bytes));
        CandidateInput in;
        in.text = "识别正文";
        in.source_views_dir = views();
        in.quality_state = "verified";
        in.data_space_id = space;
        in.content_version = {m.document_id, m.link_id, m.version_id, m.source_sha256};
        in.binding = {root_id, m.observation_id, std::nullopt, "material_observation:" + m.observation_id, m.relative_path};
        in.extraction_backend = "read_direct";
        in.material_path = material_path();
        auto c = prepare_source_view_candidate(std::move(in));
        ASSERT_TRUE(c);
        auto v = commit_source_view_activation(std::move(*db::begin_immediate_transaction(pool())), std::move(*c));
        ASSERT_TRUE(v) << v.error().text();
        view_id = v->id;
    }

    std::string view_text(const std::string& id) {
        return *core::read_file(views() / text("SELECT markdown_ref FROM source_views WHERE id = '" + id + "'"));
    }
    // Looks for a fragment of a line, so callers can stop at "elapsed_ms=" and leave out the
    // number, which varies.
    bool logged(std::string_view needle) {
        for (const auto& line : base::recent_log_lines()) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};

// Nine answer lines are cut to six, and the default PDF source brings the first-page note. The old
// view must end up retired, with the new one pointing back to it.
TEST_F(VisualAnnotation, AnnotatesAboveTheTextAndRecordsTheEditOrigin) {
    observer->answer = {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, std::string(250, 'm')};
    auto done = visual_annotate(ctx(), space, view_id, material_path());
    ASSERT_TRUE(done) << done.error().code << done.error().message;
    EXPECT_EQ(done->observations.size(), 6u);
    EXPECT_EQ(observer->question, kVisionQuestion);
    EXPECT_EQ(view_text(done->source_view_id), compose_visual_annotation("识别正文", {"1", "2", "3", "4", "5", "6"},
                                                                         {std::string(kFirstPageOnlyNote)}));
    EXPECT_EQ(text("SELECT state FROM source_views WHERE id = '" + view_id + "'"), "retired");
    // The model name has 250 characters and the stored evidence 200, so this also pins the length
    // at which the activation cuts it.
    EXPECT_EQ(text("SELECT edit_kind || ':' || based_on_source_view_id || ':' || length(evidence) FROM "
                   "source_view_edit_origins WHERE source_view_id = '" + done->source_view_id + "'"),
              "ai_visual:" + view_id + ":200");

    // Annotating again replaces the block; a photo gets no page note.
    pages.source = VisionSource{VisionSourceKind::Image, 0};
    observer->answer = {{"新的说明"}, "p/m"};
    // Starts from the view just created, since the original is retired and revise_view accepts an
    // active one only.
    auto again = visual_annotate(ctx(), space, done->source_view_id, material_path());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(view_text(again->source_view_id), compose_visual_annotation("识别正文", {"新的说明"}, {}));
}

TEST_F(VisualAnnotation, FailuresCarryTheirCodes) {
    observer->answer = {{}, "p/m"};
    auto empty = visual_annotate(ctx(), space, view_id, material_path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, "empty_annotation");
    EXPECT_EQ(empty.error().message, "这次识图没有得到可用的说明，识别稿保持原样。");
    pages.source = std::unexpected(std::string("这种材料没有可看的画面，看图补正只支持图片、PDF 与纯图片 Word 文档。"));
    EXPECT_EQ(visual_annotate(ctx(), space, view_id, material_path()).error().code, "visual_source_unsupported");
    // The page service is still set to refuse, yet the missing view is what gets reported: this
    // pins that the text is read before the file is classified.
    EXPECT_EQ(visual_annotate(ctx(), space, "missing", material_path()).error().code, "markdown_ref_unreadable");
    pages.source = VisionSource{VisionSourceKind::Image, 0};
    observer->answer = {{"说明"}, "p/m"};
    // Excluding the document link leaves the earlier steps working, so the run gets as far as
    // revise_view and fails there. The view must still be active afterwards.
    add_exclusion("document", m.link_id);
    auto excluded = visual_annotate(ctx(), space, view_id, material_path());
    ASSERT_FALSE(excluded);
    EXPECT_EQ(excluded.error().code, "revision_failed");
    EXPECT_EQ(excluded.error().message, "材料已排除");
    EXPECT_EQ(text("SELECT state FROM source_views WHERE id = '" + view_id + "'"), "active");
}

// Runs a PDF, a timeout and a success through one gate of its own, so permits can be counted
// without touching the process-wide gate.
TEST_F(VisualAnnotation, AutomaticRunSkipsPdfsAndTimesOut) {
    core::Semaphore gate(2);
    AutoAnnotationContext auto_ctx{&pool(), views(), observer, &pages, std::chrono::milliseconds(20), &gate};
    EXPECT_FALSE(auto_visual_annotate(auto_ctx, space, view_id, material_path()));  // a PDF: silently nothing

    // Three pictures in a Word document get past the PDF check and, being more than one, call for
    // the first-page note in the text compared below.
    pages.source = VisionSource{VisionSourceKind::PictureOnlyDocx, 3};
    observer->blocked = true;
    observer->answer = {{"封套"}, "p/m"};
    EXPECT_FALSE(auto_visual_annotate(auto_ctx, space, view_id, material_path()));
    // Lets the abandoned worker finish. The answer was set before that thread started and is not
    // changed again, so its late read does not clash with a write.
    observer->blocked = false;
    EXPECT_TRUE(logged("action=auto_visual_annotate outcome=skipped reason_code=timeout elapsed_ms="));
    EXPECT_EQ(text("SELECT state FROM source_views WHERE id = '" + view_id + "'"), "active");

    auto_ctx.vision_time_limit = std::chrono::seconds(10);
    auto ok = auto_visual_annotate(auto_ctx, space, view_id, material_path());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text, compose_visual_annotation("识别正文", {"封套"}, {std::string(kFirstPageOnlyNote)}));
    EXPECT_TRUE(logged("action=auto_visual_annotate outcome=ok elapsed_ms="));
    // Both permits are back after the timeout and the success; a path that kept one would leave
    // fewer than 2.
    EXPECT_EQ(gate.available(), 2u);
}

}  // namespace
}  // namespace qm::materials
