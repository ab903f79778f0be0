/*
 * Checks the archive forms at three depths: the text rules and Typst sources as strings, the five
 * PDFs as rendered, and the sessions that hold them. The rendering tests send context() and
 * draft() through render_form_previews with a real Typst engine and read the PDFs back with
 * pdftotext and pdfimages, so both tools must be on the machine. The store tests follow a session
 * through add, read and close. Since a PreviewFolder is moved into its session, the tests that
 * look for the folder afterwards copy its path first.
 */
#include "casework/archive/archive_form_preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "casework/archive/archive_forms.h"
#include "archive_summary_fixture.h"
#include "case/case_domain/records.h"
#include "foundation/core/encoding.h"
#include "foundation/core/process.h"
#include "documents/export_pdf/typst_compile.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;

// The logo handed to the cover. The result is dereferenced at once, so the literal must stay
// decodable.
std::string tiny_png() {
    return *core::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
}

// Returns what the tool prints for the file. A tool that cannot be run gives an empty string,
// which then fails the checks that look for text.
std::string tool(const std::string& name, const fs::path& file) {
    core::ProcessSpec spec{.program = name, .args = {file.string()}};
    // The trailing "-" sends the text to standard output; without it pdftotext writes a file
    // beside the PDF.
    if (name == "pdftotext") spec.args.push_back("-");
    // With -list the images are printed as a table instead of being extracted; the option has to
    // stand before the file name.
    if (name == "pdfimages") spec.args.insert(spec.args.begin(), "-list");
    auto out = core::run_process(spec);
    return out ? out->stdout_data : std::string();
}

// pdftotext breaks table cells into lines and spaces; compare without them.
std::string squeezed(std::string text) {
    std::string out;
    // Working byte by byte is enough in UTF-8, since these three ASCII characters never occur
    // inside a longer character. The form feed is what pdftotext puts at the end of a page.
    for (char c : text)
        if (c != '\n' && c != ' ' && c != '\f') out += c;
    return out;
}

// Both sides are squeezed, so "2025 年度" is found even where the PDF text has it broken over two
// lines.
bool has(const std::string& text, const std::string& needle) { return squeezed(text).find(squeezed(needle)) != std::string::npos; }

// The case's own values, which the forms use for a field the draft lacks. The draft below has no
// "court", for example, so the authority set here is what the forms print as the court.
ArchiveCaseContext context() {
    ArchiveCaseContext c;
    c.title = "甲公司诉乙公司买卖合同纠纷";
    c.classification = "civil_commercial";
    c.cause = "买卖合同纠纷";
    c.client = "甲公司";
    c.opponent = "乙公司";
    c.case_number = qm::testing::kFixtureDocket;
    c.authority = "北京市第一中级人民法院";
    return c;
}

// The remarks and the cause carry characters that Typst reads as markup or code. They must come
// out of the PDF literally, which shows that the escaping holds through a real compilation.
SummaryDraft draft(const std::string& result) {
    SummaryDraft d;
    d.law_firm = "北京某律师事务所";
    d.identity = "案件：甲公司诉乙公司";
    d.issues = "争点";
    d.lessons = "体会";
    d.retention = "permanent";
    d.form_fields = {{"final_result", result},       {"internal_no", "2026-MS-0001"}, {"archive_no", "2026-MS-0001"},
                     {"lawyer", "张三"},             {"fee_method", "风险代理"},      {"remarks", "备注#[x]$y$@z"},
                     {"cause", "买卖合同纠纷 #set text(red)"}};
    return d;
}

TEST(ArchiveForms, TextRules) {
    EXPECT_EQ(typst_form_text("  "), "—");
    EXPECT_EQ(typst_form_text("甲\n乙\n丙"), "甲 \\\n乙 \\\n丙");
    EXPECT_EQ(typst_form_text("#a$b$"), "\\#a\\$b\\$");
    // A label that itself names a court stays: "一审法院" contains "法院", while "受理机构" in the next case
    // does not and is cut.
    EXPECT_EQ(strip_label_prefix("一审法院：某市人民法院"), "一审法院：某市人民法院");
    EXPECT_EQ(strip_label_prefix("受理机构：某仲裁委员会"), "某仲裁委员会");
    EXPECT_EQ(strip_label_prefix("原审：某区人民法院"), "某区人民法院");
    // The label has eleven characters, one more than the ten a label may have, so the text is kept
    // whole.
    EXPECT_EQ(strip_label_prefix("十一个字的标签名称啊啊：某"), "十一个字的标签名称啊啊：某");
    SummaryDraft d;
    // A field that is present but empty prints empty; only a missing key, as "client" in the
    // second check, brings in the fallback.
    d.form_fields["cause"] = "";
    EXPECT_EQ(typst_form_field_text(d, "cause", "默认"), "");
    EXPECT_EQ(typst_form_field_text(d, "client", "默认"), "默认");
    const std::string long_text(221 * 3, 'x');
    std::string cjk;
    // 221 characters of three bytes each, 663 bytes in all. The limit counts characters, so
    // substr(3) below drops exactly one and lands on the 220 that still fit.
    for (int i = 0; i < 221; ++i) cjk += "字";
    EXPECT_EQ(overflow_to_summary_text(cjk, 220, "处理结果"), "内容较长，详见办案小结「处理结果」栏。");
    EXPECT_EQ(overflow_to_summary_text(cjk.substr(3), 220, "处理结果"), cjk.substr(3));
    // The fee boxes: only the selected method is ticked.
    auto boxes = [&](const std::string& method) {
        // Reads the boxes of the acceptance form as one digit each, in the order they are printed.
        SummaryDraft m;
        m.form_fields["fee_method"] = method;
        const std::string src = acceptance_register_source(context(), m);
        // The search text is 15 bytes long, so at + 15 is the first byte inside the box; the tick
        // takes three bytes in UTF-8.
        std::string ticks;
        for (std::size_t at = src.find("stroke: 0.5pt)["); at != std::string::npos; at = src.find("stroke: 0.5pt)[", at + 1))
            ticks += src.compare(at + 15, 3, "√") == 0 ? "1" : "0";
        return ticks;
    };
    EXPECT_EQ(boxes("风险代理"), "10000");
    // This method contains none of the four named ones, so it ticks the last box, "其他".
    EXPECT_EQ(boxes("按件收费"), "00001");
    EXPECT_EQ(boxes(""), "00000");
    // Without a closing date the year stays empty and only the blank of the template remains
    // before "年度".
    EXPECT_NE(cover_form_source(context(), d, "", "2026-01-01", "permanent").find("[ 年度]"), std::string::npos);
    EXPECT_NE(cover_form_source(context(), d, "2025-06-30", "2026-01-01", "permanent").find("[2025 年度]"), std::string::npos);
}

// Takes form_court_names through its steps, the split, the label, the bracketed tail and the
// dropping of empty names, and then checks the result on the cover.
TEST(ArchiveForms, CourtNamesLoseLabelsAndInstanceTails) {
    const struct {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"一审：甲区人民法院（一审承办）；二审：乙市中级人民法院", {"甲区人民法院", "乙市中级人民法院"}},
        {"丙区人民法院（民一庭）", {"丙区人民法院（民一庭）"}},
        // The first bracket whose rest names a panel cuts, even an earlier one.
        {"丁区人民法院（民一庭）(合议庭)", {"丁区人民法院"}},
        {"戊市中级人民法院(二审)\n己区人民法院;  ；", {"戊市中级人民法院", "己区人民法院"}},
        {"（一审承办）", {}},
        {"", {}},
    };
    // In the fourth case the blank piece between two separators yields no name; in the fifth the
    // cut falls at the first bracket and leaves nothing to keep.
    for (const auto& c : cases) EXPECT_EQ(form_court_names(c.text), c.names) << c.text;
    SummaryDraft d;
    d.form_fields["court"] = "一审：甲区人民法院（一审承办）；二审：乙市中级人民法院";
    const std::string cover = cover_form_source(context(), d, "", "2026-01-01", "permanent");
    // The two names are joined by a newline, which reaches the Typst source as a forced line
    // break.
    EXPECT_NE(cover.find("甲区人民法院 \\\n乙市中级人民法院"), std::string::npos) << cover;
    EXPECT_EQ(cover.find("一审承办"), std::string::npos);
}

// Ties the forms to the rule of case_domain: both must give the same result text, and an empty
// draft gives an empty one.
TEST(ArchiveForms, FinalResultIsTheCaseFieldsResult) {
    SummaryDraft d;
    EXPECT_EQ(form_final_result_text(d), "");
    d.form_fields["final_result"] = "驳回上诉，维持原判";
    EXPECT_EQ(form_final_result_text(d), case_domain::archive_final_result(d.form_fields));
    EXPECT_EQ(form_final_result_text(d), "驳回上诉，维持原判");
}

TEST(ArchiveFormPreview, FiveDocumentsRenderedPrivatelyAndReadBack) {
    export_pdf::TypstEngine engine;
    std::string result;
    // 221 characters are one too many for the cover and well within the 350 of the approval form,
    // so one draft shows both the pointer and the full text.
    for (int i = 0; i < 221; ++i) result += "判";
    ArchiveFormPreviewStore store;
    auto folder = PreviewFolder::create();
    ASSERT_TRUE(folder) << folder.error();
    // Copied before the folder moves into the store, as the check after closing needs it.
    const fs::path where = folder->path();
    struct stat st{};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(where.filename().string().starts_with("quillmark-archive-preview-"));
    auto paths = render_form_previews(engine, where, context(), draft(result), "2025-06-30", "permanent", tiny_png());
    ASSERT_TRUE(paths) << paths.error();
    // The paths follow FormDocument: 0 cover, 1 acceptance, 2 approval form, 3 summary, 4 memo.
    const std::string cover = tool("pdftotext", (*paths)[0]);
    EXPECT_TRUE(has(cover, "律师业务档案卷宗")) << cover;
    EXPECT_TRUE(has(cover, "内容较长，详见办案小结「处理结果」栏。")) << cover;
    EXPECT_TRUE(has(cover, "2025 年度")) << cover;
    EXPECT_TRUE(has(cover, "买卖合同纠纷 #set text(red)")) << cover;
    EXPECT_FALSE(has(cover, "卷内共计")) << "a previewed cover has no page totals";
    const std::string summary = tool("pdftotext", (*paths)[3]);
    EXPECT_TRUE(has(summary, result)) << summary;
    const std::string approval = tool("pdftotext", (*paths)[2]);
    EXPECT_TRUE(has(approval, result)) << approval;  // under 351 characters
    EXPECT_TRUE(has(approval, "备注#[x]$y$@z")) << approval;
    for (const char* label : {"归档卷宗号", "2026-MS-0001", "审理法院", "北京市第一中级人民法院", "保存年限", "永久"})
        EXPECT_TRUE(has(cover, label)) << label << "\n" << cover;
    const std::string acceptance = tool("pdftotext", (*paths)[1]);
    EXPECT_TRUE(has(acceptance, "√风险代理")) << acceptance;
    for (const char* label : {"案件受理登记表", "委托方当事人", "甲公司", "对方当事人", "乙公司", "受案机构",
                              "审判机关：北京市第一中级人民法院", "案件：甲公司诉乙公司"})
        EXPECT_TRUE(has(acceptance, label)) << label << "\n" << acceptance;
    for (const char* label : {"办案小结", "简要案情和工作概况", "案件：甲公司诉乙公司", "律师办案体会", "争点评价：", "体会",
                              "保管期限", "永久"})
        EXPECT_TRUE(has(summary, label)) << label << "\n" << summary;
    for (const char* label : {"结案卷宗呈批表", "案件编号", "2026-MS-0001", "结案日期", "2025-06-30", "主办律师", "张三"})
        EXPECT_TRUE(has(approval, label)) << label << "\n" << approval;
    const std::string memo_text = tool("pdftotext", (*paths)[4]);
    for (const char* label : {"卷内备考表", "案卷号", "2026-MS-0001", "本卷情况说明", "立卷人", "检查人", "立卷时间"})
        EXPECT_TRUE(has(memo_text, label)) << label << "\n" << memo_text;
    // " image " is the type column of a pdfimages row, so it appears once a picture is embedded.
    EXPECT_NE(tool("pdfimages", (*paths)[0]).find(" image "), std::string::npos);
    for (std::size_t i = 1; i < kFormDocumentCount; ++i)
        EXPECT_EQ(tool("pdfimages", (*paths)[i]).find(" image "), std::string::npos) << i;

    // The grants are left at their default, so this session has no addresses to withdraw.
    auto id = store.add({"case-1", std::move(*folder), *paths});
    ASSERT_TRUE(id);
    const auto answer = form_preview_answer(*id, *paths);
    ASSERT_EQ(answer["documents"].size(), 5u);
    EXPECT_EQ(answer["documents"][0]["id"], "cover");
    EXPECT_EQ(answer["documents"][4]["title"], "备考表");
    auto memo = store.read("case-1", *id, FormDocument::memo);
    ASSERT_TRUE(memo) << memo.error();
    EXPECT_TRUE(memo->starts_with("%PDF"));
    // Another case gets the same sentence as a session that does not exist.
    EXPECT_EQ(store.read("case-2", *id, FormDocument::memo).error(), "表件预览已失效，请重新预览");
    EXPECT_EQ(store.close("case-2", *id).error(), "表件预览已失效，请重新预览");
    EXPECT_TRUE(store.close("case-1", *id));
    EXPECT_FALSE(fs::exists(where));
    // The session is gone by now, and closing it again still succeeds.
    EXPECT_TRUE(store.close("case-1", *id));
    EXPECT_EQ(store.size(), 0u);
}

// Pins the limit from both sides: 350 characters are printed in full, 351 are replaced by the
// pointer. The summary keeps the whole text either way, as that is where the pointer sends the
// reader.
TEST(ArchiveFormPreview, TheApprovalFormPointsToTheSummaryOnlyFrom351Characters) {
    export_pdf::TypstEngine engine;
    const struct {
        int length;
        bool in_full;
    } cases[] = {{350, true}, {351, false}};
    for (const auto& c : cases) {
        std::string result;
        for (int i = 0; i < c.length; ++i) result += "判";
        auto folder = PreviewFolder::create();
        ASSERT_TRUE(folder) << folder.error();
        auto paths = render_form_previews(engine, folder->path(), context(), draft(result), "2025-06-30", "permanent",
                                          std::nullopt);
        ASSERT_TRUE(paths) << paths.error();
        const std::string approval = tool("pdftotext", (*paths)[2]);
        EXPECT_EQ(has(approval, result), c.in_full) << c.length;
        EXPECT_EQ(has(approval, "内容较长，详见办案小结「处理结果」栏。"), !c.in_full) << c.length;
        EXPECT_TRUE(has(tool("pdftotext", (*paths)[3]), result)) << c.length;  // the summary keeps it whole
    }
}

TEST(ArchiveFormPreview, RequestChecksAndTheSessionLimit) {
    EXPECT_EQ(check_form_preview_request("{}", "2024/01/02").error(), "结案日期无效，请修正或留空后预览");
    EXPECT_TRUE(check_form_preview_request("{}", ""));
    // 2 MiB pass and one byte more is refused. The text is no JSON at all, so only its length
    // counts here.
    EXPECT_TRUE(check_form_preview_request(std::string(2'097'152, 'x'), "2024-01-02"));
    EXPECT_EQ(check_form_preview_request(std::string(2'097'153, 'x'), "").error(), "草稿过长，请缩短后预览");
    ArchiveFormPreviewStore store;
    std::vector<fs::path> folders;
    // Fills the store to kMaxSessions. The files need not exist, as add takes the session with
    // empty paths.
    for (int i = 0; i < 8; ++i) {
        auto folder = PreviewFolder::create();
        ASSERT_TRUE(folder);
        folders.push_back(folder->path());
        ASSERT_TRUE(store.add({"case", std::move(*folder), {}}));
    }
    EXPECT_TRUE(store.full());
    auto ninth = PreviewFolder::create();
    ASSERT_TRUE(ninth);
    const fs::path ninth_path = ninth->path();
    // The session took the folder over with the move, so the refusal removes it although `ninth`
    // is still in scope.
    EXPECT_FALSE(store.add({"case", std::move(*ninth), {}}));
    EXPECT_FALSE(fs::exists(ninth_path));  // a refused session leaves no folder
    auto gone = store.read("case", "no-such-session", FormDocument::cover);
    EXPECT_EQ(gone.error(), "表件预览已失效，请重新预览");
    EXPECT_EQ(form_document_from_name("directory"), std::nullopt);
}

// A form is read whole up to 16 MiB; a larger one, or one that is gone,
// is refused with its sentence.
TEST(ArchiveFormPreview, ReadingAFormOfTheSessionAtItsLimits) {
    auto folder = PreviewFolder::create();
    ASSERT_TRUE(folder) << folder.error();
    std::array<fs::path, kFormDocumentCount> paths;
    for (std::size_t i = 0; i < kFormDocumentCount; ++i)
        paths[i] = folder->path() / (std::string(form_document_name(static_cast<FormDocument>(i))) + ".pdf");
    // 16 MiB, that is 16 × 1024 × 1024 bytes.
    const std::uintmax_t limit = 16'777'216;
    auto write = [](const fs::path& p, std::uintmax_t size) {
        { std::ofstream(p, std::ios::binary) << "%PDF"; }
        // The stream is a temporary and closed by now, so the size set here lasts. Growing the
        // file fills it with zero bytes, and size 4 leaves just "%PDF".
        fs::resize_file(p, size);
    };
    write(paths[0], limit);
    write(paths[1], limit + 1);
    write(paths[2], 4);
    ArchiveFormPreviewStore store;
    // The last two forms were never written; the store accepts the session all the same, since a
    // file matters only when it is read.
    auto id = store.add({"case-1", std::move(*folder), paths});
    ASSERT_TRUE(id);
    auto at_limit = store.read("case-1", *id, FormDocument::cover);
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->size(), limit);
    EXPECT_EQ(store.read("case-1", *id, FormDocument::acceptance).error(), "此表件过大，请缩短内容后重试");
    EXPECT_EQ(*store.read("case-1", *id, FormDocument::register_form), "%PDF");
    // The session is still known but its file is gone, so the sentence names the error, unlike the
    // one for an unknown session.
    fs::remove(paths[2]);
    auto gone = store.read("case-1", *id, FormDocument::register_form);
    ASSERT_FALSE(gone);
    // The kind carries its OS code, as the log line does.
    EXPECT_EQ(gone.error(), "表件预览已失效（NotFound os 2）");
    EXPECT_TRUE(store.close("case-1", *id));
}

// The previews are written only into a real folder: a link in its place is
// refused before anything is compiled.
TEST(ArchiveFormPreview, APreviewFolderReachedThroughALinkIsRefused) {
    export_pdf::TypstEngine engine;
    auto folder = PreviewFolder::create();
    ASSERT_TRUE(folder) << folder.error();
    const fs::path real = folder->path() / "real";
    const fs::path link = folder->path() / "link";
    fs::create_directory(real);
    fs::create_directory_symlink(real, link);
    // The link leads to a real, writable folder, so only a check of the link itself can refuse it.
    // The empty folder afterwards shows that nothing was written through it.
    auto paths = render_form_previews(engine, link, context(), draft("判决"), "2025-06-30", "permanent", std::nullopt);
    ASSERT_FALSE(paths);
    EXPECT_TRUE(fs::is_empty(real));
}

// The temporary folder of the process for one test.
class TemporaryFolderIs {
public:
    // Sets TMPDIR for as long as the object lives. The variable belongs to the whole process, so
    // nothing else may depend on it meanwhile.
    explicit TemporaryFolderIs(const fs::path& dir) {
        // The value is copied, because setenv may overwrite what getenv points to.
        if (const char* v = std::getenv("TMPDIR")) before_ = v;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    // A variable that was not set before is removed again rather than left empty.
    ~TemporaryFolderIs() {
        if (before_) ::setenv("TMPDIR", before_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> before_;
};

TEST(ArchiveFormPreview, AFailedBuildLeavesNoFolderBehind) {
    qm::testing::TempDir dir;
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    // The engine is pointed at a companion folder that does not exist, so the private folder can
    // be created but the rendering in it fails.
    export_pdf::TypstEngine::Options broken;
    broken.companion_dir = dir.path() / "no-companion";
    export_pdf::TypstEngine engine(broken);
    {
        TemporaryFolderIs held(tmp);
        auto built = build_archive_form_preview(engine, context(), draft("判决"), "", "permanent", std::nullopt);
        ASSERT_FALSE(built);
        EXPECT_TRUE(fs::is_empty(tmp)) << "the folder of a failed rendering is removed";
    }
    {
        // Here the temporary folder itself is missing, so the build fails at creating its own
        // folder, before the engine matters.
        TemporaryFolderIs held(dir.path() / "missing");
        auto built = build_archive_form_preview(engine, context(), draft("判决"), "", "permanent", std::nullopt);
        ASSERT_FALSE(built);
        EXPECT_TRUE(built.error().starts_with("创建表件预览缓存失败（NotFound")) << built.error();
    }
}

}  // namespace
}  // namespace qm::archive
