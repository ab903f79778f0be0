/*
 * Exercises the archive pack from its small helpers up to whole runs on disk. The first tests give
 * fixed inputs to the naming, promotion, print-aid, page-range and source-check functions and
 * compare exact text and numbers. The PackRun fixture then builds a small case of real PDFs and
 * one unconvertible Word file, and its request() is a valid plan that tests alter before handing
 * it to run_archive_pack or build_draft_volume. Results are read back from the folder: names,
 * manifest.json, bookmarks, page text and digests. Sources are hashed before a run, changed
 * through a hook while it runs, and compared afterwards.
 */
#include "casework/archive/archive_pack_run.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "casework/archive/archive_packing.h"
#include "casework/archive/archive_volume_preview.h"
#include "case/extraction/extraction.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json.h"
#include "documents/export_names/export_names.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives "<missing>" and not an empty string, so a check for an empty
// file still fails when the file was not written.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }

// 19 bytes long; with the hyphen before it the suffix takes 20 of the 200 bytes a folder name may
// have, which leaves 180 for the base.
constexpr std::string_view kStamp = "20240305-141516-007";

// The base is the closing year and the docket, or the title when the docket is blank. The year is
// the first four bytes of the closing date and must stand on its own as text: in "二〇二四年" each
// character takes three bytes, so byte four falls inside the second one, and "202" is too short.
// Both fall back to "归档".
TEST(PackFolders, NamesFromYearDocketOrTitle) {
    struct Case {
        const char* name;
        std::string docket, title, closed_on, expected_base;
    };
    const std::vector<Case> cases = {
        {"docket and year", "（2024）京0105民初123号", "甲诉乙", "2024-03-01",
         export_names::safe_export_file_name("2024-（2024）京0105民初123号")},
        {"blank docket: the title", "  ", "甲公司诉乙公司", "2024-03-01", "2024-甲公司诉乙公司"},
        {"a year that ends inside a character", "", "甲诉乙", "二〇二四年", "归档-甲诉乙"},
        {"a short closing date", "", "甲诉乙", "202", "归档-甲诉乙"},
    };
    for (const Case& c : cases) {
        ArchiveCaseContext context;
        context.case_number = c.docket;
        context.title = c.title;
        // The output root need not exist here: the folders are worked out as paths and nothing is
        // created, so a made-up absolute path will do.
        const PackFolders f = prepare_pack_folders("/out/卷宗装订", context, c.closed_on, kStamp);
        EXPECT_EQ(f.final_name, c.expected_base + "-" + std::string(kStamp)) << c.name;
        EXPECT_EQ(f.work_name, "未完成-" + f.final_name) << c.name;
        EXPECT_EQ(f.work, fs::path("/out/卷宗装订") / f.work_name) << c.name;
        EXPECT_EQ(f.final, fs::path("/out/卷宗装订") / f.final_name) << c.name;
    }
    // A docket with characters a file name cannot hold is made safe.
    EXPECT_EQ(build_archive_folder_name("2024", "a/b", kStamp).find('/'), std::string::npos);
}

// 120 characters of three bytes make a 360-byte title, twice what the base may take. The cut has
// to shorten the base and keep the timestamp whole, since that suffix is what tells two packs of
// one case apart, and it must fall between characters or the name is no longer valid UTF-8.
TEST(PackFolders, LongTitleIsCutWithinTwoHundredBytes) {
    std::string title;
    for (int i = 0; i < 120; ++i) title += "案";
    const std::string name = build_archive_folder_name("2024", title, kStamp);
    EXPECT_LE(name.size(), 200u);
    EXPECT_TRUE(name.ends_with("-" + std::string(kStamp))) << name;
    EXPECT_TRUE(core::is_valid_utf8(name));
    // Trailing dots and spaces of the cut base go.
    const std::string dotted = build_archive_folder_name("2024", std::string(170, 'a') + " ....." + title, kStamp);
    EXPECT_LE(dotted.size(), 200u);
    // Takes off the timestamp and its hyphen to get the base back. "2024-" and 170 letters are 175
    // bytes, so a cut at 180 lands among the dots after the space; without trimming the base would
    // end in a dot.
    const std::string base = dotted.substr(0, dotted.size() - kStamp.size() - 1);
    EXPECT_NE(base.back(), '.');
    EXPECT_NE(base.back(), ' ');
}

// The clock's value cannot be predicted, so the shape is checked: 8 date digits, a hyphen, 6 time
// digits, a hyphen and 3 digits of milliseconds make 19 characters, with the hyphens at indexes 8
// and 15.
TEST(PackFolders, TimestampFormat) {
    const std::string t = pack_timestamp_now();
    ASSERT_EQ(t.size(), 19u) << t;
    EXPECT_EQ(t[8], '-');
    EXPECT_EQ(t[15], '-');
}

// The first move goes to a free name and takes the contents along. After that the target is
// occupied, once by a plain file and once by a folder with content; both must give the same
// refusal, with the old target and the working folder left as they were.
TEST(PackFolders, PromoteNeverReplacesAnExistingFolder) {
    testing::TempDir dir;
    const fs::path work = dir / "未完成-a";
    testing::write_file(work / "manifest.json", "{}");
    ASSERT_TRUE(promote_pack_folder(work, dir / "a", "未完成-a"));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(read(dir / "a" / "manifest.json"), "{}");

    for (bool target_is_file : {true, false}) {
        const fs::path second = dir / "未完成-b";
        testing::write_file(second / "manifest.json", "new");
        const fs::path final = dir / "b";
        // Clears what the previous round left. The first round puts a plain file at "b", and the
        // second could not create a folder of that name while it stands.
        fs::remove_all(final);
        if (target_is_file) testing::write_file(final, "old");
        else testing::write_file(final / "manifest.json", "old");
        auto refused = promote_pack_folder(second, final, "未完成-b");
        ASSERT_FALSE(refused);
        // The refusal names both folders so the user can find them. The "卷宗装订/" in front of the
        // working name is fixed wording and not read from the path: here the folders lie directly
        // in the temporary directory.
        EXPECT_EQ(refused.error(), "归档已生成，但正式目录「b」已存在，未能改名；半成品目录「卷宗装订/未完成-b」已保留，可自行删除。");
        EXPECT_EQ(read(second / "manifest.json"), "new");
        EXPECT_EQ(read(target_is_file ? final : final / "manifest.json"), "old");
        fs::remove_all(second);
    }
}

class PrintAids : public ::testing::Test {
protected:
    // Creates the print-aid folder before each test, so write_print_aids is called here on a
    // working folder that already has it.
    void SetUp() override { fs::create_directories(dir.path() / std::string(kPrintAidsDir)); }
    fs::path aid(const char* name) { return dir.path() / std::string(kPrintAidsDir) / name; }
    testing::TempDir dir;
    ArchiveCaseContext context = [] {
        ArchiveCaseContext c;
        c.title = "甲公司诉乙公司买卖合同纠纷";
        c.case_number = "（2024）京01民终100号";
        return c;
    }();
};

// Units are numbered from 1 in the order given, not sorted by code, and the last line has no
// newline. The spine label is title, docket and retention, the last turned from its key into
// words: "long20" becomes "长期 20 年".
TEST_F(PrintAids, OrderListSpineLabelAndChecklist) {
    const std::vector<PrintAidUnit> units = {{"lt_7", "起诉状"}, {"lt_17", "判决书"}};
    ASSERT_TRUE(write_print_aids(dir.path(), context, units, "long20", {}));
    EXPECT_EQ(read(aid("装订顺序单.txt")), "1. [lt_7] 起诉状\n2. [lt_17] 判决书");
    EXPECT_EQ(read(aid("盒脊标签.txt")), "甲公司诉乙公司买卖合同纠纷\n（2024）京01民终100号\n长期 20 年");
    const std::string checklist = read(aid("纸质归档核验清单.txt"));
    // The checklist is fixed text, so its exact size in bytes and its line count are pinned; a
    // change to the wording has to be matched here and in the full-pack test, which checks the
    // same 1200 bytes.
    EXPECT_EQ(checklist.size(), 1200u);
    EXPECT_EQ(checklist.substr(0, 3), "纸");  // no byte-order mark
    EXPECT_EQ(std::count(checklist.begin(), checklist.end(), '\n'), 12);
    EXPECT_EQ(checklist.back(), '\n');
}

// Warnings follow the list after one blank line, under their own heading, with a dash each;
// without warnings the heading is left out too. "permanent" and "short10" cover the other two
// retention labels these tests use.
TEST_F(PrintAids, RemindersFollowTheOrderAndRetentionLabels) {
    ASSERT_TRUE(write_print_aids(dir.path(), context, {{"lt_7", "起诉状"}}, "permanent",
                                 {"Word 已按文字重新排版", "1 件材料审级待核定，已编入卷宗并放在 05_审级待核定，请核对后调整"}));
    EXPECT_EQ(read(aid("装订顺序单.txt")),
              "1. [lt_7] 起诉状\n\n【人工补入提醒】\n- Word 已按文字重新排版\n- 1 件材料审级待核定，已编入卷宗并放在 05_审级待核定，请核对后调整");
    EXPECT_TRUE(read(aid("盒脊标签.txt")).ends_with("\n永久"));
    ASSERT_TRUE(write_print_aids(dir.path(), context, {}, "short10", {}));
    // With neither units nor warnings the list is still written, as an empty file; a file left out
    // would read as "<missing>".
    EXPECT_EQ(read(aid("装订顺序单.txt")), "");
    EXPECT_TRUE(read(aid("盒脊标签.txt")).ends_with("\n短期 10 年"));
}

// Printed numbers start on the register, so a unit's printed page is its place among the materials
// plus the register's pages; its page in the volume adds cover and directory as well. For
// materials page 1 with a two-page cover and one-page directory and register, that is 1 + 1 = 2
// printed and 1 + 2 + 1 + 1 = 5 in the volume. Sums past the 32-bit maximum stay at 4294967295 and
// do not wrap round to small page numbers.
TEST(PackPageRanges, PrintedAndVolumePages) {
    struct Case {
        const char* name;
        PageRange materials;
        std::uint32_t cover, directory, reg;
        PageRange printed, volume;
    };
    const std::vector<Case> cases = {
        {"two-page cover", {1, 1}, 2, 1, 1, {2, 2}, {5, 5}},
        {"one-page forms", {3, 7}, 1, 1, 1, {4, 8}, {6, 10}},
        {"two-page register", {1, 2}, 1, 2, 2, {3, 4}, {6, 7}},
        {"saturates", {4294967290u, 4294967295u}, 1, 1, 1, {4294967291u, 4294967295u}, {4294967293u, 4294967295u}},
    };
    for (const Case& c : cases) {
        auto r = unit_page_ranges(c.materials, c.cover, c.directory, c.reg, "x");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->printed, c.printed) << c.name;
        EXPECT_EQ(r->final_pdf, c.volume) << c.name;
    }
    // A unit without a range among the materials is an error naming that unit, not a range of
    // zeros that would end up in the manifest.
    auto missing = unit_page_ranges(std::nullopt, 1, 1, 1, "起诉状.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "缺少材料页码范围：起诉状.pdf");
}

// The sources hashed before the build and checked after it.
class SourceCheck : public ::testing::Test {
protected:
    // Snapshot and digests come from one scan taken after the files are written, so they describe
    // the same state. A test makes its change after this point; a change made earlier would become
    // part of the baseline and go unnoticed.
    void SetUp() override {
        testing::write_file(root / "起诉状.pdf", "complaint v1");
        testing::write_file(root / "证据/照片.jpg", "photo");
        testing::write_file(work / "manifest.json",
                            "{\n  \"version\": 1,\n  \"case_id\": \"c1\",\n  \"files\": [],\n  \"source_untouched\": true\n}");
        auto scan = scan_archive_material_root(root);
        ASSERT_TRUE(scan) << scan.error();
        snapshot = source_snapshot(*scan);
        auto d = source_digests(*scan);
        ASSERT_TRUE(d) << d.error();
        digests = *d;
    }
    // Runs the check against the baseline and expects both effects of a difference: the fixed
    // refusal, and the manifest rewritten with source_untouched set to false and its other content
    // kept. The manifest must say true beforehand, or the second half proves nothing.
    void expect_refused_and_marked() {
        auto checked = check_sources_after_pack(root, work, snapshot, digests);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), std::string(kSourcesChanged));
        // ordered_json keeps the keys as they stand in the file. The library's default json type
        // sorts them, so "case_id" would come first whatever the rewrite had done and the order
        // check below would be meaningless.
        const nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(read(work / "manifest.json"));
        EXPECT_EQ(manifest["source_untouched"], false);
        EXPECT_EQ(manifest["case_id"], "c1");
        EXPECT_EQ(manifest.begin().key(), "version");  // the key order is kept
    }
    // Must stay ahead of root and work: members are initialised in the order they are declared,
    // and both paths are built from it.
    testing::TempDir dir;
    fs::path root = dir.path() / "案件";
    // Lies inside the case root, as in a real pack, so the check's second scan meets the pack's
    // own output in the tree it walks.
    fs::path work = dir.path() / "案件" / "卷宗装订" / "未完成-x";
    std::vector<SourceSnapshotEntry> snapshot;
    SourceDigests digests;
};

// On success the manifest is left byte for byte as it was; comparing the raw text also catches a
// rewrite that changes nothing but the formatting.
TEST_F(SourceCheck, UnchangedSourcesPassAndTheManifestStays) {
    const std::string before = read(work / "manifest.json");
    EXPECT_TRUE(check_sources_after_pack(root, work, snapshot, digests));
    EXPECT_EQ(read(work / "manifest.json"), before);
}

// Both bodies are 12 bytes long and the old modification time is put back to the whole second,
// which leaves the digests as the dependable sign of the edit. The old times have to be read
// before the file is written again.
TEST_F(SourceCheck, ContentEditedWithSizeAndTimeKept) {
    const fs::path f = root / "起诉状.pdf";
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    testing::write_file(f, "complaint v2");
    struct utimbuf times {st.st_atime, st.st_mtime};
    ASSERT_EQ(::utime(f.c_str(), &times), 0);
    expect_refused_and_marked();
}

TEST_F(SourceCheck, FileAddedOrRemoved) {
    testing::write_file(root / "新增.pdf", "new");
    expect_refused_and_marked();
    // Takes the added file away again, so in the second half the removed photo is the one
    // difference from the baseline.
    fs::remove(root / "新增.pdf");
    // The first refusal set source_untouched to false. Putting true back makes sure the second
    // refusal has to mark the manifest itself and does not pass on the old mark.
    testing::write_file(work / "manifest.json", "{\"version\": 1, \"case_id\": \"c1\", \"source_untouched\": true}");
    fs::remove(root / "证据/照片.jpg");
    expect_refused_and_marked();
}

}  // namespace
}  // namespace qm::archive



#include "casework/archive/archive_sort_memory.h"
#include "casework/archive/archive_summary.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/hash.h"
#include "documents/export_pdf/typst_compile.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

std::string read_text(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }

// Pages of A4 size in points, each with its own text, such as "complaint 2". The full-pack test
// relies on that text: it must be gone from the bound volume, where source pages appear as
// pictures.
std::vector<pdf::testing::TestPdfPage> test_pages(int n, const std::string& text) {
    std::vector<pdf::testing::TestPdfPage> out;
    for (int i = 1; i <= n; ++i) out.push_back({595, 842, text + " " + std::to_string(i)});
    return out;
}

// A closed first-instance case: the complaint, the judgment, an evidence
// bundle in two spans with its last page left out, the contract as an old
// Word file the binder cannot convert.
class PackRun : public ::testing::Test {
protected:
    // Writes the four sources and records their digests at once. The same digests later serve as
    // the identities in request() and as the proof that a run left the sources alone, so a test
    // that edits a source does so after this.
    void SetUp() override {
        root = dir.path() / "案件";
        fs::create_directories(root / "证据");
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / "起诉状.pdf", test_pages(3, "complaint")));
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / "判决书.pdf", test_pages(2, "judgment")));
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / "证据/证据.pdf", test_pages(6, "evidence")));
        // Plain text under a .doc name. The binder cannot convert it and puts one placeholder page
        // in its place, which gives every run on this case its one warning.
        testing::write_file(root / "委托合同.doc", "old word body");
        for (const char* rel : {"起诉状.pdf", "判决书.pdf", "证据/证据.pdf", "委托合同.doc"})
            digest[rel] = *core::sha256_file_hex(root / rel);
        context.case_file_id = "case-1";
        context.title = "甲公司诉乙公司买卖合同纠纷";
        context.classification = "civil_commercial";
        context.case_number = "（2024）京0105民初123号";
        context.material_root = root.string();
        // A bare pointer to the fixture's engine, and the progress callback below holds `this`;
        // copies of tools share both, so they must not outlive the fixture.
        tools.binding.engine = &engine;
        tools.v5_dir = dir.path() / "v5";
        tools.progress = [this](std::string_view stage, std::uint32_t percent, std::string_view) {
            stages.push_back(std::string(stage) + " " + std::to_string(percent));
        };
    }
    // A path that is not one of the four sources makes digest.at throw, so a mistyped name ends
    // the test there and does not slip an unknown file into the plan.
    Json source(const std::string& rel, Json coverage) const {
        return Json{{"relPath", rel}, {"contentSha256", digest.at(rel)}, {"sourceVerified", true}, {"coverage", coverage}};
    }
    // Built through the real decoder, so a unit the pack would not be able to read throws here, in
    // the helper. The id is computed from the sources alone, which is why a test can change a
    // unit's procedure stage later without giving it a new id.
    Json unit(Json sources, const std::string& code, const std::string& name) const {
        return decode_archive_unit(Json{{"unitId", compute_unit_id(sources).value()},
                                        {"sources", sources},
                                        {"code", code},
                                        {"confidence", 1},
                                        {"reason", "manual"},
                                        {"normalizedName", name},
                                        {"procedureStage", "first_instance"},
                                        {"reviewState", "confirmed"},
                                        {"sourceRole", "our"},
                                        {"exclusionReason", ""}})
            .value();
    }
    // A complete plan in which each page of the sources is accounted for: three files as whole
    // units, pages 1-3 and 4-5 of the evidence bundle as two units, and page 6 excluded with a
    // reason. That makes five units from four files. Each call builds it afresh, so changes made
    // by one case do not reach the next.
    Json request() const {
        Json identities = Json::array();
        for (const auto& [rel, d] : digest) identities.push_back(Json{{"relPath", rel}, {"contentSha256", d}});
        const Json whole = Json{{"kind", "file"}};
        auto span = [](int s, int e) { return Json{{"kind", "pdf_pages"}, {"start", s}, {"end", e}}; };
        Json assignments = Json::array();
        // One assignment per file, even for the evidence bundle that is split into two units. The
        // map sorts by path, so the assignments do not come in the order written here.
        for (const auto& [rel, code] : std::map<std::string, std::string>{
                 {"起诉状.pdf", "lt_7"}, {"判决书.pdf", "lt_17"}, {"证据/证据.pdf", "lt_9"}, {"委托合同.doc", "lt_4"}}) {
            assignments.push_back(Json{{"relPath", rel}, {"code", code}, {"confidence", 1.0}, {"reason", "manual"},
                                       {"normalizedName", rel}, {"procedureStage", "first_instance"}, {"categorySource", ""},
                                       {"stageSource", ""}, {"suggestedStage", ""}});
        }
        SummaryDraft summary;
        summary.issues = "争点：货款";
        summary.lessons = "无";
        summary.retention = "long20";
        // The order of the units matters to the refusal tests, which remove the judgment as
        // units[1] and use the complaint as units[0]. It is deliberately unlike the bound order,
        // where the contract comes first and the judgment last.
        return Json{{"kind", "litigation"},
                    {"closedOn", "2024-03-20"},
                    {"retention", "long20"},
                    {"summary", summary_draft_to_json(summary)},
                    {"assignments", assignments},
                    {"excludeReasons", Json::array()},
                    {"units", Json::array({unit(Json::array({source("起诉状.pdf", whole)}), "lt_7", "起诉状"),
                                           unit(Json::array({source("判决书.pdf", whole)}), "lt_17", "判决书"),
                                           unit(Json::array({source("证据/证据.pdf", span(1, 3))}), "lt_9", "证据一"),
                                           unit(Json::array({source("证据/证据.pdf", span(4, 5))}), "lt_10", "证据二"),
                                           unit(Json::array({source("委托合同.doc", whole)}), "lt_4", "委托合同")})},
                    {"contentIdentities", identities},
                    {"excludedPageSpans", Json::array({Json{{"relPath", "证据/证据.pdf"},
                                                            {"start", 6},
                                                            {"end", 6},
                                                            {"reason", "重复页"},
                                                            {"contentSha256", digest.at("证据/证据.pdf")}}})}};
    }
    // Lists finished and unfinished packs alike. With the error code a missing output folder gives
    // an empty list; without it the iterator would throw.
    std::vector<fs::path> archive_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root / "卷宗装订", ec))
            if (e.is_directory()) out.push_back(e.path());
        return out;
    }

    testing::TempDir dir;
    fs::path root;
    std::map<std::string, std::string> digest;
    ArchiveCaseContext context;
    export_pdf::TypstEngine engine;
    PackRunTools tools;
    std::vector<std::string> stages;
};

// Runs the valid plan to the end, then checks the result from several sides: the stages reported,
// the folder left behind, the manifest, the bookmarks and the text on each material page.
TEST_F(PackRun, AFullPackLeavesTheFinishedFolder) {
    auto outcome = run_archive_pack(context, request(), tools);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(stages, (std::vector<std::string>{"copying 12", "converting 20", "rendering 45", "merging 70", "bookmarks 82",
                                                "manifest 90", "completed 100"}));
    const fs::path out = outcome->output_dir;
    // The pack answers with the resolved path of the case folder, so the expected one is resolved
    // too; the temporary directory may itself be reached through a link.
    EXPECT_EQ(out.parent_path(), fs::canonical(root) / "卷宗装订");
    EXPECT_TRUE(out.filename().string().starts_with(export_names::safe_export_file_name("2024-（2024）京0105民初123号") + "-"))
        << out;
    ASSERT_EQ(archive_folders().size(), 1u);  // no working folder left
    for (const std::string& g : outcome->generated) EXPECT_TRUE(fs::exists(out / g)) << g;
    EXPECT_EQ(outcome->final_pdf, out / "完整卷宗.pdf");
    EXPECT_EQ(pdf::object_page_count(outcome->final_pdf).value_or(0), outcome->total_pages);
    EXPECT_EQ(read(out / "00_生成文件/打印辅助/纸质归档核验清单.txt").size(), 1200u);
    EXPECT_TRUE(fs::exists(out / "00_生成文件/打印辅助/页段来源记录.txt"));
    // The old Word file took a placeholder page and says so.
    ASSERT_FALSE(outcome->warnings.empty());
    EXPECT_EQ(outcome->warnings[0], "委托合同：当前格式不支持自动转换，已插入待补页");
    EXPECT_NE(read(out / "00_生成文件/打印辅助/装订顺序单.txt").find("【人工补入提醒】"), std::string::npos);

    const nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(read(out / "manifest.json"));
    EXPECT_EQ(manifest["source_untouched"], true);
    // The case closed on 2024-03-20, and retention is counted from the year after closing.
    EXPECT_EQ(manifest["retention_from_year"], 2025);
    EXPECT_EQ(manifest["kind"], "litigation");
    ASSERT_EQ(manifest["files"].size(), 5u);
    // Materials are numbered on from the register: 3 + 2 + 3 + 2 + 1 pages.
    std::uint32_t expected_first = 0;
    for (const auto& f : manifest["files"]) {
        // Zero stands for "not set yet". It cannot be a real value, because printed numbers begin
        // at 1 on the register and the materials come after it.
        if (expected_first == 0) expected_first = f["printedPages"][0].get<std::uint32_t>();
        EXPECT_EQ(f["pages"], f["printedPages"]);
        EXPECT_EQ(f["sha256"].get<std::string>().size(), 64u);
        // The distance between a file's page in the volume and its printed page must be the same
        // for all files, namely the pages of cover and directory. With one page each it is 2: the
        // first material, printed 2, is page 4 of the volume.
        EXPECT_EQ(f["finalPdfPages"][0].get<std::uint32_t>() - f["printedPages"][0].get<std::uint32_t>(),
                  manifest["files"][0]["finalPdfPages"][0].get<std::uint32_t>() - expected_first);
    }
    // The sources are as they were.
    for (const auto& [rel, d] : digest) EXPECT_EQ(*core::sha256_file_hex(root / rel), d) << rel;

    auto outline = pdf::read_pdf_outline(outcome->final_pdf);
    ASSERT_TRUE(outline) << outline.error();
    std::vector<std::string> titles;
    for (const auto& e : *outline) titles.push_back(e.title);
    // Stops the test when entries are missing: the slices below take the first three and the last
    // four, and on a shorter list begin() + 3 or end() - 4 would run outside it.
    ASSERT_GE(titles.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + 3),
              (std::vector<std::string>{"案卷封面", "卷宗目录", "案件受理登记表"}));
    EXPECT_EQ(std::vector<std::string>(titles.end() - 4, titles.end()),
              (std::vector<std::string>{"办案小结", "结案卷宗呈批表", "备考表", "卷底"}));

    // Each material page is a picture of its source page: its only text is
    // its printed number; the back cover carries none.
    auto inspected = pdf::inspect_pdf(outcome->final_pdf);
    ASSERT_TRUE(inspected);
    const std::uint32_t first_material = manifest["files"][0]["finalPdfPages"][0];
    for (const auto& f : manifest["files"]) {
        const std::uint32_t at = f["finalPdfPages"][0], last = f["finalPdfPages"][1];
        const std::uint32_t printed = f["printedPages"][0];
        for (std::uint32_t p = at; p <= last; ++p) {
            // Volume pages count from 1, the inspected pages from 0.
            std::string text = inspected->pages[p - 1].text;
            std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
            EXPECT_EQ(text, std::to_string(printed + (p - at))) << f["rel_path"] << " page " << p;
        }
    }
    // The placeholder of the old Word file sits where the directory counts it.
    EXPECT_EQ(manifest["files"][0]["rel_path"], "委托合同.doc");
    const std::string back = inspected->pages.back().text;
    // The number the back cover would carry if counting went on. In a volume of 18 pages whose
    // first material is page 4 and printed 2, that would be 18 - 4 + 2 = 16.
    EXPECT_EQ(back.find(std::to_string(inspected->pages.size() - first_material + expected_first)), std::string::npos);
}

// The hook runs once the volume is merged but before the sources are checked again, so the edit
// falls in the window that check is there to cover. The pack must then refuse, keep the folder
// under its unfinished name, and say in the manifest that the sources changed.
TEST_F(PackRun, ASourceEditedDuringTheMergeKeepsTheWorkingFolder) {
    tools.after_merge = [this] { testing::write_file(root / "判决书.pdf", "edited during the pack"); };
    auto outcome = run_archive_pack(context, request(), tools);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(std::string(kSourcesChanged) + "；半成品目录「卷宗装订/未完成-")) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with("」已保留，可自行删除。"));
    const auto folders = archive_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].filename().string().starts_with("未完成-"));
    const nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(read(folders[0] / "manifest.json"));
    EXPECT_EQ(manifest["source_untouched"], false);
}

// Each case changes one valid request and must be refused with its exact message before the output
// folder comes into being. Where a request is wrong in two ways, the message shows which check
// runs first.
TEST_F(PackRun, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"no such month", [](Json& r) { r["closedOn"] = "2024-13-01"; }, "结案日期还没填，或不是有效日期。"},
        {"blank closing date", [](Json& r) { r["closedOn"] = ""; }, "结案日期还没填，或不是有效日期。"},
        {"another kind", [](Json& r) { r["kind"] = "criminal"; }, "归档清单类型与当前案件类型不一致，请重新打开归档向导。"},
        {"a file outside the case", [](Json& r) { r["assignments"][0]["relPath"] = "../别的.pdf"; },
         "归档分类中含有不属于当前案件根目录的文件"},
        {"a required category without a unit or reason",
         [](Json& r) { r["units"].erase(1); }, "判决书、裁定书、调解书、裁决书：材料缺失，请补充材料或填写缺失原因。"},
        {"a blank reason for it",
         [](Json& r) {
             // With the judgment gone its category needs a reason. The one given is an ordinary
             // space followed by a full-width one, so both kinds of blank must count as no reason.
             r["units"].erase(1);
             r["excludeReasons"] = Json::array({Json{{"code", "lt_17"}, {"reason", " 　"}}});
         },
         "判决书、裁定书、调解书、裁决书：材料缺失，请补充材料或填写缺失原因。"},
        {"the reasons as a map", [](Json& r) { r["excludeReasons"] = Json{{"lt_17", "调解结案"}}; }, "缺失原因无法读取。"},
        // The units are read and checked before the catalogue is held against them.
        {"an unreadable unit and a missing category",
         [](Json& r) {
             r["units"].erase(1);
             // An unknown key is enough to make a unit unreadable; it is not skipped over.
             r["units"][0]["stray"] = true;
         },
         "归档单元无法读取。"},
        {"a unit order that does not fit and a missing category",
         [](Json& r) {
             // The complaint's id goes in twice: units[0] is still the complaint after units[1],
             // the judgment, is removed. The order then has two entries for four units and repeats
             // one of them.
             r["orderedUnitIds"] = Json::array({r["units"][0]["unitId"]});
             r["units"].erase(1);
             r["orderedUnitIds"].push_back(r["units"][0]["unitId"]);
         },
         "归档单元顺序与单元不一致。"},
    };
    for (const Case& c : cases) {
        Json r = request();
        c.change(r);
        auto outcome = run_archive_pack(context, r, tools);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.answer) << c.name;
        EXPECT_FALSE(fs::exists(root / "卷宗装订")) << c.name;
    }
    // The output root as a link is refused before anything is written through it.
    fs::create_directories(dir.path() / "elsewhere");
    // The link can be made because none of the refused runs above left a real folder of that name.
    // Its target has to stay empty, which shows that the refusal comes before the first write.
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "卷宗装订");
    auto linked = run_archive_pack(context, request(), tools);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "归档输出目录不能是符号链接或普通文件，未写入。");
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace qm::archive

#include <signal.h>
#include <sys/wait.h>

namespace qm::archive {
namespace {

// Forks so that a run can be killed without taking the test process with it. The parent then looks
// at what is left on disk: one folder, still under its unfinished name, unchanged sources and
// readable sort memory. A second pack must succeed with that folder still lying there.
TEST_F(PackRun, KilledDuringTheMergeLeavesOnlyTheWorkingFolder) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The killed run's scratch files stay in the test's own folder.
        fs::create_directories(dir.path() / "tmp");
        ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
        // A forked child has just the one thread that called fork, so it sets up an engine of its
        // own and does not use the one made before the fork.
        export_pdf::TypstEngine own;
        PackRunTools killed = tools;
        killed.binding.engine = &own;
        // An empty callback is allowed. If the run called it regardless, the exception would end
        // the child in some other way than by SIGKILL.
        killed.progress = nullptr;
        // SIGKILL cannot be caught, so no destructor or clean-up code runs, and the disk shows
        // what a sudden stop leaves behind.
        killed.after_merge = [] { ::kill(::getpid(), SIGKILL); };
        (void)run_archive_pack(context, request(), killed);
        ::_exit(3);  // not reached: the run is killed in the merge
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells the intended kill from a child that ended otherwise; exit code 3 would mean that the
    // run came back without reaching the hook.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const auto folders = archive_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].filename().string().starts_with("未完成-")) << folders[0];
    for (const auto& [rel, d] : digest) EXPECT_EQ(*core::sha256_file_hex(root / rel), d) << rel;
    // The sort memory was saved whole before the folder was made.
    const std::string memory = read_text(sort_memory_path(root));
    EXPECT_TRUE(core::parse_json(memory).has_value()) << memory;
    // The next pack goes through beside the kept working folder.
    auto again = run_archive_pack(context, request(), tools);
    ASSERT_TRUE(again) << again.error();
    // The kept working folder and the new finished one; a later pack does not clear away an
    // earlier unfinished one.
    EXPECT_EQ(archive_folders().size(), 2u);
}

}  // namespace
}  // namespace qm::archive

namespace qm::archive {
namespace {

// The draft of the same plan: nothing is copied and the case folder gets no
// 卷宗装订; a change of the materials while it is built discards it.
TEST_F(PackRun, DraftVolumeOfThePlanAndItsDiscards) {
    DraftBuildTools draft_tools;
    draft_tools.pack = tools;
    draft_tools.pack.binding.compact = extraction::compact_volume_jpeg;
    std::vector<std::string> seen;
    // Progress may be reported many times within a stage, so repeats are folded and what remains
    // is the order of the stages.
    draft_tools.progress = [&](std::string_view stage, std::uint32_t) {
        if (seen.empty() || seen.back() != stage) seen.push_back(std::string(stage));
    };
    // Shared with the build, which reads it to learn that it has been cancelled. The same flag is
    // used again in the cases below and must be set anew for each.
    const CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    auto draft = build_draft_volume(context, request(), flag, draft_tools);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(seen, (std::vector<std::string>{"checking", "rendering", "binding"}));
    EXPECT_FALSE(fs::exists(root / "卷宗装订"));
    EXPECT_EQ(pdf::object_page_count(draft->file).value_or(0), draft->total_pages);
    // One entry for each unit, so the evidence bundle counts twice.
    EXPECT_EQ(draft->toc.size(), 5u);
    EXPECT_EQ(draft->coverage["placeholderSources"], 1);
    EXPECT_EQ(draft->coverage["notes"][0], "委托合同：当前格式不支持自动转换，已插入待补页");
    EXPECT_EQ(draft->warnings, (std::vector<std::string>{"委托合同：当前格式不支持自动转换，已插入待补页"}));
    EXPECT_TRUE(draft->pending.empty());
    const fs::path folder = draft->folder->path();
    // Letting go of the folder handle deletes the folder on disk. The path is copied first, since
    // the handle is gone afterwards.
    draft.value().folder.reset();
    EXPECT_FALSE(fs::exists(folder));

    struct Case {
        const char* name;
        std::function<void()> after_bind;
        bool cancelled;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cancelled", {}, true, "这次整卷预览已被取消或被新的请求取代"},
        {"file added", [this] { testing::write_file(root / "新增.pdf", "new"); }, false,
         "生成期间材料清单发生变化（有新增或删除），草稿已丢弃"},
    };
    for (const Case& c : cases) {
        draft_tools.after_bind = c.after_bind;
        // Written in each round, so the cancellation of the first case does not carry over and
        // hide the reason the second is refused for.
        flag->store(c.cancelled);
        auto refused = build_draft_volume(context, request(), flag, draft_tools);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
        // Puts the materials back as they were for the next round. In the cancelled case the file
        // was not created, and removing a missing file is not an error.
        fs::remove(root / "新增.pdf");
    }
}

// The plan's reasons count by item, not by the order the wizard sent them
// in; a request carrying them as a map is refused before anything is built.
TEST_F(PackRun, DraftVolumeReadsTheReasonsAsAList) {
    // Both plans hold the same two reasons in opposite order and must get the same fingerprint.
    // Leaving the reasons out, or changing the wording of one, must give another.
    Json forward = request(), backward = request();
    forward["excludeReasons"] = Json::array({Json{{"code", "lt_10"}, {"reason", "无"}}, Json{{"code", "lt_2"}, {"reason", "口头"}}});
    backward["excludeReasons"] = Json::array({forward["excludeReasons"][1], forward["excludeReasons"][0]});
    EXPECT_EQ(plan_fingerprint(forward, false).value(), plan_fingerprint(backward, false).value());
    EXPECT_NE(plan_fingerprint(forward, false).value(), plan_fingerprint(request(), false).value());
    backward["excludeReasons"][0]["reason"] = "书面";
    EXPECT_NE(plan_fingerprint(forward, false).value(), plan_fingerprint(backward, false).value());

    Json mapped = request();
    mapped["excludeReasons"] = Json{{"lt_10", "无"}};
    // The fingerprint and the build refuse the map with the same message, so the caller gets one
    // answer whichever of them sees the plan first.
    EXPECT_EQ(plan_fingerprint(mapped, false).error(), "缺失原因无法读取。");
    DraftBuildTools draft_tools;
    draft_tools.pack = tools;
    auto refused = build_draft_volume(context, mapped, std::make_shared<std::atomic<bool>>(false), draft_tools);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "缺失原因无法读取。");
}

}  // namespace
}  // namespace qm::archive

#include "foundation/core/process.h"

namespace qm::archive {
namespace {

// What poppler's own tools read from the finished volume.
std::string poppler_tool(const std::string& program, std::vector<std::string> args) {
    auto out = core::run_process(core::ProcessSpec{.program = program, .args = std::move(args)});
    // A tool that cannot be run gives a text with its name, which then shows up in the output of a
    // failed check.
    return out ? out->stdout_data : std::string("<" + program + " failed>");
}

// Drops the spaces, line breaks and form feeds that text extraction puts between pieces of text,
// so a sentence can be found however it was laid out.
std::string squeezed(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
    return text;
}

// First and last page are the same number, counted from 1; the closing "-" sends the text to
// standard output.
std::string page_text(const fs::path& pdf, std::uint32_t page) {
    const std::string p = std::to_string(page);
    return poppler_tool("pdftotext", {"-f", p, "-l", p, pdf.string(), "-"});
}

std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // The added space closes the last word, which would otherwise be lost when the text does not
    // end in a separator. All separators are ASCII, so a Chinese character is not split.
    for (char c : text + " ") {
        if (c == ' ' || c == '\n' || c == '\f') {
            if (!word.empty()) out.push_back(std::move(word));
            // Needed after the move as well: a moved-from string may hold anything until it is
            // cleared.
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// Writes a range the way the directory prints it: [2, 2] as "2", [3, 5] as "3-5".
std::string range_text(const nlohmann::ordered_json& range) {
    const auto first = range[0].get<std::uint32_t>(), last = range[1].get<std::uint32_t>();
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// A volume of two instances is bound in the catalogue's order, as its
// directory lists it: the second instance's pleading with the pleadings,
// before the first instance's evidence and judgment (read back from the
// bound volume's bookmarks).
TEST_F(PackRun, TheVolumeFollowsTheCataloguesOrder) {
    Json r = request();
    for (Json& u : r["units"])
        if (u["normalizedName"] == "起诉状") u["procedureStage"] = "second_instance";
    auto outcome = run_archive_pack(context, r, tools);
    ASSERT_TRUE(outcome) << outcome.error();
    // The units by their first page, as the volume's bookmarks give them.
    auto outline = pdf::read_pdf_outline(outcome->final_pdf);
    ASSERT_TRUE(outline);
    std::vector<std::pair<std::uint32_t, std::string>> units;
    for (const auto& e : *outline)
        for (const auto& u : e.children) units.emplace_back(u.page, u.title);
    // Pairs compare by page first, so the list is in the order of the bound pages whatever order
    // the bookmarks came in.
    std::sort(units.begin(), units.end());
    std::string order;
    for (const auto& [page, title] : units) order += title + "@" + std::to_string(page) + " ";
    std::vector<std::string> wanted = {"委托合同", "起诉状", "证据一", "证据二", "判决书"};
    ASSERT_EQ(units.size(), wanted.size()) << order;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        EXPECT_NE(units[i].second.find(wanted[i]), std::string::npos) << order;
}

// The finished volume as pdfinfo, pdftotext and sha256 see it: the page
// count, the cover's totals, the directory's ranges, the printed numbers
// from 1 on the register to the last trailing form, none on the cover, the
// directory or the back cover; the copies behind the manifest's digests.
TEST_F(PackRun, TheVolumeReadsBackWithPopplerTools) {
    auto outcome = run_archive_pack(context, request(), tools);
    ASSERT_TRUE(outcome) << outcome.error();
    const fs::path volume = outcome->final_pdf;
    const std::uint32_t total = outcome->total_pages;
    const std::string info = poppler_tool("pdfinfo", {volume.string()});
    // The line break after the number matters: without it a count of 1 would also match 18.
    EXPECT_NE(info.find("Pages:           " + std::to_string(total) + "\n"), std::string::npos) << info;

    auto outline = pdf::read_pdf_outline(volume);
    ASSERT_TRUE(outline && outline->size() >= 7u);
    // The bookmarks are in volume order with the cover first. The cover may take several pages, so
    // the directory's position is read from its bookmark and not assumed to be page 2.
    const std::uint32_t directory = (*outline)[1].page, register_page = (*outline)[2].page;
    const std::uint32_t back = outline->back().page;
    EXPECT_EQ(outline->back().title, "卷底");
    EXPECT_EQ(back, total);
    ASSERT_TRUE(1 < directory && directory < register_page && register_page < back);

    // The cover counts every page but the covers themselves, and all of them.
    const std::uint32_t inside = total - (directory - 1) - (total - back + 1);
    // In a volume of 18 pages with a one-page cover and back cover, inside is 18 - 1 - 1 = 16 and
    // the total stays 18.
    EXPECT_NE(squeezed(page_text(volume, 1)).find("卷内共计" + std::to_string(inside) + "页（含目录）；连面带底共计" +
                                                   std::to_string(total) + "页"),
              std::string::npos)
        << page_text(volume, 1);

    const nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(read(outcome->output_dir / "manifest.json"));
    // Categories bold in dark blue, their units plain in a lighter blue, each
    // unit on its first page of the volume.
    std::vector<std::uint32_t> unit_pages, manifest_pages;
    for (const auto& e : *outline) {
        EXPECT_TRUE(e.bold) << e.title;
        EXPECT_EQ(std::tuple(e.red, e.green, e.blue), std::tuple(0.16, 0.23, 0.32)) << e.title;
        for (const auto& u : e.children) {
            EXPECT_FALSE(u.bold) << u.title;
            EXPECT_EQ(std::tuple(u.red, u.green, u.blue), std::tuple(0.24, 0.31, 0.40)) << u.title;
            unit_pages.push_back(u.page);
        }
    }
    for (const auto& f : manifest["files"]) manifest_pages.push_back(f["finalPdfPages"][0].get<std::uint32_t>());
    // Both lists are sorted, so the comparison is about which pages units start on and not about
    // the order in which bookmarks and manifest list them.
    std::sort(unit_pages.begin(), unit_pages.end());
    std::sort(manifest_pages.begin(), manifest_pages.end());
    EXPECT_EQ(unit_pages, manifest_pages);

    std::string directory_text;
    // The directory may run over several pages; it ends where the register begins.
    for (std::uint32_t p = directory; p < register_page; ++p) directory_text += page_text(volume, p);
    const std::vector<std::string> cells = tokens(directory_text);
    for (const auto& f : manifest["files"]) {
        const std::string range = range_text(f["printedPages"]);
        // Whole cells are compared, so a unit on page "2" is not found by chance inside "12-13".
        EXPECT_NE(std::find(cells.begin(), cells.end(), range), cells.end()) << f["rel_path"] << " " << range;
    }

    for (std::uint32_t p = 1; p <= total; ++p) {
        const std::vector<std::string> words = tokens(page_text(volume, p));
        // The number is the first word of a page, and the register's first page prints 1: with the
        // register on page 3, page 4 prints 2. The back cover is left out of the numbered stretch.
        const bool numbered = p >= register_page && p < back;
        if (!numbered) {
            // Unnumbered pages start with their heading.
            ASSERT_FALSE(words.empty()) << p;
            // The cast is needed because the first byte of a Chinese character can be negative as
            // a plain char, and isdigit is undefined for such values.
            EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(words[0][0]))) << "page " << p << ": " << words[0];
            continue;
        }
        ASSERT_FALSE(words.empty()) << p;
        EXPECT_EQ(words[0], std::to_string(p - register_page + 1)) << "page " << p;
    }
    EXPECT_EQ(squeezed(page_text(volume, back)), "卷底");

    // Each digest of the manifest is that of one copy in the category folders.
    std::map<std::string, fs::path> copies;
    for (const auto& e : fs::recursive_directory_iterator(outcome->output_dir)) {
        const fs::path rel = e.path().lexically_relative(outcome->output_dir);
        // Leaves the copies in the category folders: generated files are skipped by their folder,
        // and files at the top, such as manifest.json and the merged volume, by having no parent
        // folder.
        if (!e.is_regular_file() || rel.begin()->string() == "00_生成文件" || rel.parent_path().empty()) continue;
        copies[*core::sha256_file_hex(e.path())] = rel;
    }
    // The map is keyed by digest, so two copies with the same content would fall together and the
    // count would come out too low.
    EXPECT_EQ(copies.size(), manifest["files"].size());
    for (const auto& f : manifest["files"]) {
        auto copy = copies.find(f["sha256"].get<std::string>());
        ASSERT_NE(copy, copies.end()) << f["rel_path"];
        // Units made from a whole file carry no page range. For a unit cut from a PDF the digest
        // is that of the extracted copy, which must hold just those pages: 1 to 3 gives 3 - 1 + 1
        // = 3.
        if (!f.contains("originalPages")) continue;
        const auto pages = f["originalPages"][1].get<std::uint32_t>() - f["originalPages"][0].get<std::uint32_t>() + 1;
        const std::string copied = poppler_tool("pdfinfo", {(outcome->output_dir / copy->second).string()});
        EXPECT_NE(copied.find("Pages:           " + std::to_string(pages) + "\n"), std::string::npos) << copy->second;
    }
    // The third file in bound order, after the contract and the complaint, is the first evidence
    // unit. Its copy is named after the unit and its original pages. A digest without a copy would
    // give an empty path here and fail the comparison.
    EXPECT_EQ(copies[manifest["files"][2]["sha256"].get<std::string>()], fs::path("02_一审材料/证据一-原页1-3.pdf"));
}

}  // namespace
}  // namespace qm::archive
