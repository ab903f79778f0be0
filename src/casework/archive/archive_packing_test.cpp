// Packs and previews a small plan on real files in a temporary folder: PDFs written page by page,
// photos and a contract. The fixture writes the sources, records their digests and builds the
// request anew on each call, so a test can alter its own copy before packing or previewing it. The
// two plain tests at the end call the copy, target, digest and order functions directly. The
// define is a switch for qpdf's headers, so it has to stand before the includes.
#define POINTERHOLDER_TRANSITION 4
#include "casework/archive/archive_packing.h"

#include <gtest/gtest.h>

#include "casework/archive/archive_units.h"
#include "foundation/core/fs.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

// An unreadable file gives "<missing>", so an absent copy shows up as a plain mismatch in the
// comparison.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }

// A first-instance complaint of six pages split in two, a retrial ruling, a
// photo pair, and a contract the lawyer leaves out.
class Packing : public ::testing::Test {
protected:
    // The working folder lies inside the case folder, yet the material list is filled from five
    // fixed names, so nothing packed there turns up as a material. A failed ASSERT here makes
    // GoogleTest skip the test body.
    void SetUp() override {
        root = dir / "案件";
        work = dir / "案件" / "卷宗装订" / "未完成-1";
        fs::create_directories(work);
        std::vector<pdf::testing::TestPdfPage> six;
        for (int i = 1; i <= 6; ++i) six.push_back({595, 842, "complaint page " + std::to_string(i)});
        fs::create_directories(root / "诉讼");
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / "诉讼/起诉状.pdf", six));
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / "再审裁定.pdf", {{595, 842, "ruling"}}));
        testing::write_file(root / "照片/1.jpg", "jpeg one");
        testing::write_file(root / "照片/2.jpg", "jpeg two");
        testing::write_file(root / "证据/合同.pdf", "not bound");
        for (const char* rel : {"诉讼/起诉状.pdf", "再审裁定.pdf", "照片/1.jpg", "照片/2.jpg", "证据/合同.pdf"}) {
            digest[rel] = *core::sha256_file_hex(root / rel);
            const fs::path p(rel);
            // substr(1) turns ".pdf" into "pdf"; it would throw for a name without an extension,
            // so a file added to the list needs one.
            materials.push_back({rel, root / rel, p.filename().string(), p.extension().string().substr(1), 0, 0, false});
        }
    }
    Json source(const std::string& rel, Json coverage) const {
        return Json{{"relPath", rel}, {"contentSha256", digest.at(rel)}, {"sourceVerified", true}, {"coverage", coverage}};
    }
    // The id is computed from the sources alone: a new title or stage leaves it as it is, other
    // sources give another id. value() throws when the unit does not decode, so a broken fixture
    // cannot pass for a refusal by the packer.
    Json unit(Json sources, const std::string& code, const std::string& stage, const std::string& name,
              const std::string& reason = "") const {
        return decode_archive_unit(Json{{"unitId", compute_unit_id(sources).value()},
                                        {"sources", sources},
                                        {"code", code},
                                        {"confidence", 1},
                                        {"reason", "manual"},
                                        {"normalizedName", name},
                                        {"procedureStage", stage},
                                        {"exclusionReason", reason}})
            .value();
    }
    static Json span(int s, int e) { return Json{{"kind", "pdf_pages"}, {"start", s}, {"end", e}}; }
    static Json whole() { return Json{{"kind", "file"}}; }
    static Json image(int i) { return Json{{"kind", "image"}, {"index", i}}; }
    // The complaint's six pages are shared out without gap or overlap: 1-3, 4-5, and 6 excluded as
    // blank. A test that gives page 6 to a unit has to change the excluded span too. The tests
    // reach the units by position: 0 and 1 the complaint, 2 the ruling, 3 the photos, 4 the
    // contract.
    Json request() const {
        Json identities = Json::array();
        for (const auto& [rel, d] : digest) identities.push_back(Json{{"relPath", rel}, {"contentSha256", d}});
        return Json{{"units", Json::array({unit(Json::array({source("诉讼/起诉状.pdf", span(1, 3))}), "lt_7", "first_instance", "起诉状"),
                                           unit(Json::array({source("诉讼/起诉状.pdf", span(4, 5))}), "lt_7", "first_instance", "起诉状"),
                                           unit(Json::array({source("再审裁定.pdf", whole())}), "lt_17", "retrial", "再审裁定"),
                                           unit(Json::array({source("照片/1.jpg", image(1)), source("照片/2.jpg", image(2))}),
                                                "lt_9", "unknown", "现场照片"),
                                           unit(Json::array({source("证据/合同.pdf", whole())}), "exclude", "common", "合同")})},
                    {"contentIdentities", identities},
                    {"excludedPageSpans", Json::array({Json{{"relPath", "诉讼/起诉状.pdf"}, {"start", 6}, {"end", 6},
                                                            {"reason", "空白页"}, {"contentSha256", digest.at("诉讼/起诉状.pdf")}}})},
                    {"assignments", Json::array()}};
    }

    testing::TempDir dir;
    fs::path root, work;
    std::map<std::string, std::string> digest;
    std::vector<ScannedMaterialFile> materials;
};

TEST_F(Packing, CopiesLandInTheirStageFoldersWithTheRecord) {
    const Json r = request();
    auto entries = pack_units_into_folders(work, root, r, materials);
    ASSERT_TRUE(entries) << entries.error();
    // Five units give four entries: the excluded contract is copied aside but gets no place in the
    // volume.
    ASSERT_EQ(entries->size(), 4u);
    // Volume order: the catalogue's (pleadings, talks, decisions), each copy
    // in its stage's folder.
    EXPECT_EQ((*entries)[0].path, work / "02_一审材料/起诉状-原页1-3.pdf");
    EXPECT_EQ((*entries)[1].path, work / "02_一审材料/起诉状-原页4-5.pdf");
    EXPECT_EQ((*entries)[2].images.size(), 2u);
    EXPECT_EQ((*entries)[2].images[1].path, work / "05_审级待核定/现场照片_2.jpg");
    EXPECT_EQ(read((*entries)[2].images[1].path), "jpeg two");
    EXPECT_EQ((*entries)[3].path, work / "03a_再审材料/再审裁定.pdf");
    EXPECT_EQ(*pdf::pdf_page_count((*entries)[0].path), 3);
    EXPECT_EQ(*pdf::pdf_page_count((*entries)[1].path), 2);
    // A material left out whole keeps its path in its name, the slash turned into "_". The
    // complaint loses only page 6, so it must not appear in this folder.
    EXPECT_EQ(read(work / "99_待确认或不入卷/证据_合同.pdf"), "not bound");
    EXPECT_FALSE(fs::exists(work / "99_待确认或不入卷/诉讼_起诉状.pdf"));
    const std::string& d = digest.at("诉讼/起诉状.pdf");
    const std::string u1 = r["units"][0]["unitId"], u2 = r["units"][1]["unitId"];
    // Units are named only under the source whose pages were split. The photos are listed without
    // a unit, the ruling, taken whole, is not listed, and the contract's empty exclusion reason is
    // written as a fixed phrase.
    EXPECT_EQ(read(work / "00_生成文件/打印辅助/页段来源记录.txt"),
              "页段来源记录（不是入卷副本，原件未改动）\n"
              "来源：照片/1.jpg\n来源：照片/2.jpg\n"
              "来源：诉讼/起诉状.pdf\n  单元 " + u1 + " 原页 1-3 → 起诉状\n  单元 " + u2 + " 原页 4-5 → 起诉状\n"
              "排除：证据/合同.pdf 摘要 " + digest.at("证据/合同.pdf") + " 整份文件，原因：未写独立理由\n"
              "排除：诉讼/起诉状.pdf 摘要 " + d + " 原页 6-6，原因：空白页");
    // Sources untouched.
    for (const auto& [rel, want] : digest) EXPECT_EQ(*core::sha256_file_hex(root / rel), want) << rel;

    // A second pack into the same folder never overwrites: the next free name.
    auto again = pack_units_into_folders(work, root, r, materials);
    ASSERT_FALSE(again);  // the record exists already and is never replaced
    EXPECT_TRUE(again.error().starts_with("写入页段来源记录失败：")) << again.error();
}

TEST_F(Packing, AWholeFileCopyIsNamedByItsTitleWithTheSourcesExtension) {
    // The retrial ruling is a pdf; its title as the lawyer left it.
    struct Case {
        std::string title, file;
    };
    // Each pair is a title and the file name expected for it. An ending goes when it is the
    // source's own or that of another kind of material, then ".pdf" is added; ".12" is neither, so
    // it stays in the name.
    const Case cases[] = {
        {"判决书.PDF", "判决书.pdf"},             // the source's own extension, in other letters
        {"二审判决", "二审判决.pdf"},             // no extension
        {"证据.docx", "证据.pdf"},                // another material kind's extension gives way
        {"会议纪要2023.12", "会议纪要2023.12.pdf"},  // not an extension of a material
        {"  再审裁定.pdf  ", "再审裁定.pdf"},
        {" ", "再审裁定.pdf"},                    // a blank title: the file's own name
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // A folder for each case: the record is never replaced, so a second pack into the same
        // folder would fail whatever the title.
        const fs::path out = root / "卷宗装订" / ("未完成-title-" + std::to_string(i));
        fs::create_directories(out);
        Json r = request();
        r["units"][2]["normalizedName"] = c.title;
        auto entries = pack_units_into_folders(out, root, r, materials);
        ASSERT_TRUE(entries) << c.title << ": " << entries.error();
        ASSERT_EQ(entries->size(), 4u) << c.title;
        // The ruling is unit 2 in the request but last in volume order, hence index 3.
        EXPECT_EQ((*entries)[3].path, out / "03a_再审材料" / c.file) << c.title;
        EXPECT_EQ(*pdf::pdf_page_count((*entries)[3].path), 1) << c.title;
    }
}

TEST_F(Packing, FreeNamesAndRefusals) {
    const Json r = request();
    Json u = r["units"][0];
    fs::create_directories(work / "02_一审材料");
    testing::write_file(work / "02_一审材料/起诉状-原页1-3.pdf", "left by an earlier run");
    // The number goes before the extension, and counting starts at 2 because the plain name is
    // taken.
    EXPECT_EQ(category_folder_target(work, u, "起诉状-原页1-3.pdf", "pdf").value(), work / "02_一审材料/起诉状-原页1-3_2.pdf");
    Json appeal = u;
    appeal["procedureStage"] = "appeal";
    // An unknown stage value is no error: the unit lands in the 99 folder. The wanted name "x" has
    // no extension and gets the one passed in.
    EXPECT_EQ(category_folder_target(work, appeal, "x", "pdf").value(), work / "99_待确认或不入卷/x.pdf");

    Json too_far = r;
    too_far["units"][1] = unit(Json::array({source("诉讼/起诉状.pdf", span(5, 12))}), "lt_7", "first_instance", "起诉状");
    EXPECT_EQ(pack_units_into_folders(dir / "w2", root, too_far, materials).error(), "页段超出物理页数：5-12（共 6 页）。");
    Json mixed = r;
    mixed["units"][3]["sources"][1] = source("再审裁定.pdf", whole());
    EXPECT_EQ(pack_units_into_folders(dir / "w3", root, mixed, materials).error(), "归档单元的来源形状无效。");
    Json same_photo = r;
    // The indexes 1 and 2 differ, so the repeat shows only when the files named are compared.
    same_photo["units"][3]["sources"][1] = source("照片/1.jpg", image(2));
    EXPECT_EQ(pack_units_into_folders(dir / "w5", root, same_photo, materials).error(),
              "图片组里同一张图出现了两次，不能重复装订。");
    EXPECT_FALSE(fs::exists(dir / "w5"));  // refused before anything is written
    Json order = Json::array();
    for (const Json& unit : r["units"]) order.push_back(unit["unitId"]);
    // The list still has five ids, so its length alone does not give away the repeated one and the
    // missing one.
    order[1] = order[0];
    Json twice = r;
    twice["orderedUnitIds"] = order;
    EXPECT_EQ(pack_units_into_folders(dir / "w4", root, twice, materials).error(), "入卷顺序和当前页段不一致。");
}

TEST_F(Packing, ThePreviewPointsAtTheSourcesAndCopiesNothing) {
    Json r = request();
    // The contract goes to the end as unclassified, then page 6 replaces the excluded contract at
    // 4. Both forms of the contract have the same id, so the excluded one must not stay beside it.
    r["units"].push_back(unit(Json::array({source("证据/合同.pdf", whole())}), "unclassified", "common", "合同"));
    r["units"][4] = unit(Json::array({source("诉讼/起诉状.pdf", span(6, 6))}), "unclassified", "common", "空白页");
    // Page 6 now belongs to a unit, so its exclusion is taken away; otherwise the page would be
    // claimed twice.
    r["excludedPageSpans"] = Json::array();
    auto preview = preview_unit_entries(root, r, materials, true);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ(preview->entries.size(), 4u);
    // Preview paths are resolved ones, so the expected path is made canonical too; a temporary
    // folder reached through a link would differ otherwise.
    EXPECT_EQ(preview->entries[0].path, fs::canonical(root / "诉讼/起诉状.pdf"));
    EXPECT_EQ(preview->entries[1].start, 4u);
    // In the volume's order: the photos (talks) before the retrial's decision.
    ASSERT_EQ(preview->entries[2].images.size(), 2u);
    EXPECT_EQ(preview->entries[2].images[1].path, fs::canonical(root / "照片/2.jpg"));
    EXPECT_EQ(preview->entries[3].path, fs::canonical(root / "再审裁定.pdf"));
    ASSERT_EQ(preview->unclassified.size(), 2u);  // unit order
    EXPECT_EQ(preview->unclassified[0].start, 6u);
    EXPECT_EQ(preview->unclassified[1].rel_path, "证据/合同.pdf");
    EXPECT_TRUE(preview_unit_entries(root, r, materials, false)->unclassified.empty());
    // An unclassified span that no longer fits is left out, not refused.
    r["units"][4] = unit(Json::array({source("诉讼/起诉状.pdf", span(6, 9))}), "unclassified", "common", "空白页");
    EXPECT_EQ(preview_unit_entries(root, r, materials, true)->unclassified.size(), 1u);
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ(preview_unit_entries(root, Json{{"units", Json::array()}}, materials, true).error(),
              "这次打包没有归档单元。不能跳过单元核验，按整份复制生成卷宗。");
}

// Three failures are told apart by their messages: the destination is taken, the source cannot be
// opened, the source opens but cannot be read.
TEST(ArchiveCopies, NeverOverwriteAndNeverLeaveHalfACopy) {
    testing::TempDir dir;
    testing::write_file(dir / "a.pdf", "original");
    testing::write_file(dir / "b.pdf", "kept");
    EXPECT_EQ(copy_archive_original(dir / "a.pdf", dir / "b.pdf").error(), "归档副本已存在或无法新增，未覆盖任何文件。");
    EXPECT_EQ(read(dir / "b.pdf"), "kept");
    EXPECT_EQ(copy_archive_original(dir / "missing.pdf", dir / "c.pdf").error(), "读取归档原件失败。");
    // A source that opens but cannot be read: the copy created for it goes again.
    fs::create_directories(dir / "folder");
    EXPECT_EQ(copy_archive_original(dir / "folder", dir / "d.pdf").error(), "写入归档副本失败，原件未改动。");
    EXPECT_FALSE(fs::exists(dir / "d.pdf"));
    ASSERT_TRUE(copy_archive_original(dir / "a.pdf", dir / "e.pdf"));
    EXPECT_EQ(read(dir / "e.pdf"), "original");
}

TEST(SpanCopies, TargetsAndOrder) {
    testing::TempDir dir;
    testing::write_file(dir / "a.pdf", "x");
    // The folder "sub" does not exist, so the two paths are found equal from their text alone. The
    // target also exists already, which shows that the comparison with the source comes first.
    EXPECT_EQ(check_span_copy_target(dir / "a.pdf", dir / "sub/../a.pdf").error(), "页段副本不能写回原件。");
    EXPECT_EQ(check_span_copy_target(dir / "b.pdf", dir / "a.pdf").error(), "页段副本已经存在，不能覆盖。");
    // The link leads nowhere, and a check that follows links would take the name as free; the link
    // itself has to be looked at.
    fs::create_symlink(dir / "nowhere", dir / "link.pdf");
    EXPECT_EQ(check_span_copy_target(dir / "b.pdf", dir / "link.pdf").error(), "不能把页段副本写到链接上。");
    EXPECT_EQ(normalize_path_lexically("/a/./b/../c"), fs::path("/a/c"));

    const std::string lower(64, 'a'), upper(64, 'A');
    const Json identities = Json::array({Json{{"relPath", "a.pdf"}, {"contentSha256", lower}}});
    // The upper-case digest is passed over, and the identity with the same path supplies the text.
    EXPECT_EQ(source_digest_text(identities, "a.pdf", upper), lower);
    EXPECT_EQ(source_digest_text(Json::array(), "a.pdf", upper), "未核验");

    auto entry = [](std::string id, std::string stage, std::string code) {
        PackedEntry e;
        e.unit_id = id, e.procedure_stage = stage, e.code = code;
        return e;
    };
    const std::vector<PackedEntry> entries = {entry("u1", "closing", "lt_6"), entry("u2", "whatever", "lt_1"),
                                              entry("u3", "retrial", "lt_14"), entry("u4", "retrial", "lt_15"),
                                              entry("u5", "second_instance", "lt_9")};
    Json units = Json::array();
    for (const PackedEntry& e : entries) units.push_back(Json{{"unitId", e.unit_id}});
    // The number in a code is not its rank: lt_15 comes before lt_14, and lt_6 after both. The
    // entry with the unknown stage goes last in spite of its lt_1.
    EXPECT_EQ(order_packed_entries(units, entries, std::nullopt).value(),
              (std::vector<std::string>{"u5", "u4", "u3", "u1", "u2"}));
    // The catalogue's order first, the stage within an entry.
    const std::vector<PackedEntry> staged = {entry("j2", "second_instance", "lt_17"), entry("a2", "second_instance", "lt_7"),
                                             entry("j1", "first_instance", "lt_17"), entry("c1", "first_instance", "lt_7"),
                                             entry("f", "common", "lt_4"), entry("s", "second_instance", "lt_14")};
    Json staged_units = Json::array();
    for (const PackedEntry& e : staged) staged_units.push_back(Json{{"unitId", e.unit_id}});
    // Under lt_7 the first instance precedes the second, and likewise under lt_17. Sorted by stage
    // first, j1 would come before a2.
    EXPECT_EQ(order_packed_entries(staged_units, staged, std::nullopt).value(),
              (std::vector<std::string>{"f", "c1", "a2", "s", "j1", "j2"}));
    // One id too few here; in the next check the count is right, but u9 is unknown and u5 is
    // missing.
    EXPECT_EQ(order_packed_entries(units, entries, Json::array({"u1", "u2", "u3", "u4"})).error(), "入卷顺序和当前页段不一致。");
    EXPECT_EQ(order_packed_entries(units, entries, Json::array({"u1", "u2", "u3", "u4", "u9"})).error(),
              "入卷顺序和当前页段不一致。");
}

}  // namespace
}  // namespace qm::archive
