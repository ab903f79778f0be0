/*
 * Checks the generated source as text first, with no compiler involved, and then compiles real
 * files and inspects them with the command-line PDF tools. The fixture gives each test its own
 * folder under the system's temporary directory. Failures are checked by their text and by what is
 * left on disk.
 */
#include "documents/export_pdf/archive_pdf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/core/encoding.h"
#include "foundation/core/process.h"

namespace qm::export_pdf {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// A 1×1 PNG.
std::string tiny_png() {
    // Dereferenced without a check, since the text is a constant that decodes.
    return *core::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
}

TEST(ArchivePdf, SourceOfAForm) {
    const std::vector<std::string> families = {"Noto Serif CJK SC", "Noto Sans CJK SC"};
    // The quotes in the title must come out escaped, or they would end the string literal early.
    const ArchiveSource plain = archive_pdf_source(families, "卷内\"目录\"", "#table()[]", std::nullopt);
    EXPECT_EQ(plain.source,
              "#set document(title: \"卷内\\\"目录\\\"\")\n"
              "#set page(paper: \"a4\", margin: (top: 24mm, bottom: 20mm, left: 25mm, right: 20mm))\n"
              "#set text(font: (\"Noto Serif CJK SC\", \"Noto Sans CJK SC\"), size: 10.5pt, fill: black, lang: \"zh\", "
              "region: \"CN\")\n"
              "#set par(justify: true, leading: 0.85em, spacing: 0.5em)\n#table()[]\n");
    EXPECT_TRUE(plain.files.empty());

    // Only the cover, and only with logo bytes, carries the logo.
    const struct {
        std::string title;
        std::optional<std::string> logo;
        bool header;
    } cases[] = {
        {"律师业务档案卷宗", tiny_png(), true},
        {"律师业务档案卷宗", std::nullopt, false},
        {"卷内目录", tiny_png(), false},
        {" 律师业务档案卷宗", tiny_png(), false},
    };
    // The last row differs from the cover title only by a leading space and must not get the logo.
    for (const auto& c : cases) {
        const ArchiveSource made = archive_pdf_source(families, c.title, "正文", c.logo);
        // Compares the result of starts_with with the expected flag, so one line covers both
        // cases: the header is present and comes first, or it does not open the source.
        EXPECT_EQ(made.source.starts_with(
                      "#set page(header: align(right)[#image(\"archive-logo.png\", width: 26mm, height: 10mm, fit: "
                      "\"contain\")], header-ascent: 5mm)\n#set document("),
                  c.header)
            << c.title;
        EXPECT_EQ(made.files.size(), c.header ? 1u : 0u) << c.title;
        // The bytes must arrive unchanged under the name used in the source.
        if (c.header) EXPECT_EQ(made.files[0], (std::pair<std::string, std::string>{"archive-logo.png", *c.logo}));
    }
}

class ArchiveWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folder.
        dir_ = fs::temp_directory_path() / ("qm-archive-pdf-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Returns what the tool prints, or an empty string when it could not be run, so a check that
    // looks for a piece of text then fails.
    static std::string tool(const std::string& name, const fs::path& file) {
        core::ProcessSpec spec{.program = name, .args = {file.string()}};
        // The dash sends the text to standard output instead of a file beside the PDF.
        if (name == "pdftotext") spec.args.push_back("-");
        // The option has to stand before the file name, hence the insertion at the front.
        if (name == "pdfimages") spec.args.insert(spec.args.begin(), "-list");
        auto out = core::run_process(spec);
        return out ? out->stdout_data : std::string();
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_;
};

TEST_F(ArchiveWrite, TheCoverWithItsLogoReplacesTheOldFile) {
    TypstEngine engine;
    const fs::path cover = dir_ / "卷宗封面.pdf";
    // The temporary stream closes at the end of the statement, so the old content is on disk
    // before the export replaces it.
    std::ofstream(cover) << "old";
    ASSERT_TRUE(write_archive_pdf(engine, cover, kArchiveCoverTitle, "#align(center)[#text(size: 22pt)[律师业务档案卷宗]]\n\n"
                                                                     "案由：买卖合同纠纷",
                                  tiny_png()));
    const std::string text = tool("pdftotext", cover);
    EXPECT_TRUE(has(text, "律师业务档案卷宗") && has(text, "案由：买卖合同纠纷")) << text;
    const std::string info = tool("pdfinfo", cover);
    // A4 in points: 210 mm / 25.4 × 72 is 595.276.
    EXPECT_TRUE(has(info, "595.276 x 841.89 pts (A4)")) << info;
    EXPECT_TRUE(has(info, "Producer:        QuillMark")) << info;
    EXPECT_TRUE(has(tool("pdffonts", cover), "NotoSerifCJK"));
    // Each image in the listing has a row with its type between spaces; the heading row has no
    // such word.
    EXPECT_TRUE(has(tool("pdfimages", cover), " image ")) << tool("pdfimages", cover);

    // Another form ignores the logo.
    const fs::path contents = dir_ / "卷内目录.pdf";
    ASSERT_TRUE(write_archive_pdf(engine, contents, "卷内目录", "卷内目录", tiny_png()));
    EXPECT_FALSE(has(tool("pdfimages", contents), " image "));
}

TEST_F(ArchiveWrite, FailuresNameTheFileAndLeaveItAlone) {
    TypstEngine engine;
    const fs::path kept = dir_ / "备考表.pdf";
    std::ofstream(kept) << "old";
    // The unfinished expression fails in the compiler, before any write, which is why the old
    // content must survive.
    auto bad = write_archive_pdf(engine, kept, "备考表", "#let x = ", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("PDF 排版失败:")) << bad.error();
    EXPECT_EQ(read(kept), "old");

    // The folder does not exist, so the form compiles and only the write fails. The second name is
    // not valid UTF-8.
    const struct {
        fs::path output;
        std::string expect;
    } cases[] = {
        {dir_ / "没有的文件夹" / "封底.pdf", "写入 封底.pdf 失败："},
        {dir_ / "没有的文件夹" / "\xff\xfe.pdf", "写入 封底 失败："},  // a name that is not UTF-8: the title
    };
    for (const auto& c : cases) {
        auto failed = write_archive_pdf(engine, c.output, "封底", "封底", std::nullopt);
        ASSERT_FALSE(failed) << c.expect;
        EXPECT_TRUE(failed.error().starts_with(c.expect)) << failed.error();
        // The text must be longer than its prefix, so an empty reason would fail.
        EXPECT_GT(failed.error().size(), c.expect.size()) << "the reason follows";
    }

    TypstEngine::Options options;
    // With no font candidates the engine finds no usable face, and the error comes back before
    // anything is compiled or written.
    options.font_candidates = {};
    TypstEngine bare(options);
    const fs::path none = dir_ / "无字体.pdf";
    EXPECT_EQ(write_archive_pdf(bare, none, "封底", "封底", std::nullopt).error(), kNoChineseFontText);
    EXPECT_FALSE(fs::exists(none));
}

}  // namespace
}  // namespace qm::export_pdf
