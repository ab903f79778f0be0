// Exercises the pack checks against real files on disk: a valid pack request is built once, then
// changed one fault at a time, and the exact refusal text is compared. The fixture writes the
// files and takes their digests first, because units, identities and exclusions all quote those
// digests. Later tests call single checks directly where the full preparation would stop earlier
// or where strict and lenient answers differ. The macro stands before the qpdf headers because
// they read it while being included.
#define POINTERHOLDER_TRANSITION 4
#include "casework/archive/archive_pack_units.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "casework/archive/archive_units.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Each page carries its own number after the text, counted from 1, so pages(3, "complaint") gives
// "complaint 1" to "complaint 3". The different texts keep the PDFs of the fixture from having the
// same content.
std::vector<pdf::testing::TestPdfPage> pages(int n, const std::string& text) {
    std::vector<pdf::testing::TestPdfPage> out;
    for (int i = 1; i <= n; ++i) out.push_back({595, 842, text + " " + std::to_string(i)});
    return out;
}

// The case folder of a closed matter: the complaint, a six-page evidence
// bundle split into spans (its last page left out with a reason), the
// contract as Word, and a PDF nobody can open without its password.
class PackUnits : public ::testing::Test {
protected:
    // A failed ASSERT here ends the setup, and the test body is then not run on half a case
    // folder.
    void SetUp() override {
        root = dir / "案件";
        fs::create_directories(root / "证据");
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / "起诉状.pdf", pages(3, "complaint")));
        // Six pages, because request() takes 1-3 and 4-5 as units and leaves 6 to an excluded
        // span; another count would break the plan.
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / "证据/证据.pdf", pages(6, "evidence")));
        testing::write_file(root / "委托合同.docx", "PK word body");
        // Written beside the case folder, not in it, so the readable copy is no part of the case.
        // It serves only as input for the encrypted file.
        ASSERT_TRUE(pdf::testing::write_test_pdf(dir / "plain.pdf", pages(1, "secret")));
        QPDF q;
        q.processFile((dir / "plain.pdf").c_str());
        const fs::path locked = root / "加密.pdf";
        QPDFWriter w(q, locked.c_str());
        // The user password is what makes the page count unreadable later, since opening the file
        // needs it. The settings must come before write().
        w.setR6EncryptionParameters("user-pass", "owner-pass", true, true, true, true, true, true, qpdf_r3p_full, true);
        w.write();
        // Runs after every file is written, so the digests are those of the finished files.
        // substr(1) drops the dot that extension() keeps, giving "pdf" or "docx".
        for (const char* rel : {"起诉状.pdf", "证据/证据.pdf", "委托合同.docx", "加密.pdf"}) {
            digest[rel] = *core::sha256_file_hex(root / rel);
            materials.push_back({rel, root / rel, fs::path(rel).filename().string(),
                                 fs::path(rel).extension().string().substr(1), 0, 0, false});
        }
        // The scan list is put in path order, whatever order the names have in the loop above.
        std::sort(materials.begin(), materials.end(),
                  [](const ScannedMaterialFile& a, const ScannedMaterialFile& b) { return a.rel_path < b.rel_path; });
    }

    // The path must be one of the four hashed in SetUp, as at() throws for others. The digest is
    // the one taken then, not a new one, which is how a later edit of the file can be noticed.
    Json source(const std::string& rel, Json coverage) const {
        return Json{{"relPath", rel}, {"contentSha256", digest.at(rel)}, {"sourceVerified", true}, {"coverage", coverage}};
    }
    static Json whole() { return Json{{"kind", "file"}}; }
    static Json span(int s, int e) { return Json{{"kind", "pdf_pages"}, {"start", s}, {"end", e}}; }
    // The id is computed from the sources alone, so two units with the same sources share an id
    // even when their codes differ. The unit passes through decode_archive_unit, and value()
    // throws if it does not read. Here "reason" is the note on the category, while the argument
    // fills the separate "exclusionReason".
    Json unit(Json sources, const std::string& code, const std::string& reason = "") const {
        return decode_archive_unit(Json{{"unitId", compute_unit_id(sources).value()},
                                        {"sources", sources},
                                        {"code", code},
                                        {"confidence", 1},
                                        {"reason", "manual"},
                                        {"normalizedName", "材料"},
                                        {"procedureStage", "first_instance"},
                                        {"reviewState", "confirmed"},
                                        {"sourceRole", "our"},
                                        {"exclusionReason", reason}})
            .value();
    }
    // The valid plan that the tests start from. The cases reach units by position: 0 is the
    // complaint, 1 and 2 are the page spans, 3 is the Word file and 4 is the locked PDF, so a new
    // unit belongs at the end. Each call builds a new request, which the caller may change freely.
    Json request() const {
        Json identities = Json::array();
        for (const auto& [rel, d] : digest) identities.push_back(Json{{"relPath", rel}, {"contentSha256", d}});
        return Json{{"units", Json::array({unit(Json::array({source("起诉状.pdf", whole())}), "lt_7"),
                                           unit(Json::array({source("证据/证据.pdf", span(1, 3))}), "lt_9"),
                                           unit(Json::array({source("证据/证据.pdf", span(4, 5))}), "lt_10"),
                                           unit(Json::array({source("委托合同.docx", whole())}), "lt_4"),
                                           unit(Json::array({source("加密.pdf", whole())}), "exclude", "对方加密，无法打开")})},
                    {"contentIdentities", identities},
                    {"excludedPageSpans", Json::array({Json{{"relPath", "证据/证据.pdf"},
                                                            {"start", 6},
                                                            {"end", 6},
                                                            {"reason", "重复页"},
                                                            {"contentSha256", digest.at("证据/证据.pdf")}}})}};
    }
    // Passes no stored ids, so each unit must carry the id of its own sources, and no duplicate
    // groups, so no choice of copies is asked for.
    std::string prepare(const Json& r) const {
        auto units = prepare_pack_units(root, r, {}, materials, ArchiveKind::litigation, {});
        return units ? std::string("ok") : units.error();
    }

    testing::TempDir dir;
    fs::path root;
    std::map<std::string, std::string> digest;
    std::vector<ScannedMaterialFile> materials;
};

TEST_F(PackUnits, TheFixturePlanPassesAndEachFaultIsRefused) {
    ASSERT_EQ(prepare(request()), "ok");
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string answer;
    };
    // The texts also fix which check speaks first: with both units and identities missing, the
    // answer is the one about identities. Page faults name the first page concerned: putting 3-5
    // in place of 4-5 meets the first span, 1-3, on page 3, and dropping the exclusion leaves page
    // 6 without an owner.
    const std::vector<Case> cases = {
        {"no units", [](Json& r) { r["units"] = Json::array(); },
         "这次打包没有归档单元。不能跳过单元核验，按整份复制生成卷宗。"},
        {"no units, no identities", [](Json& r) { r["units"] = Json::array(); r.erase("contentIdentities"); },
         "这次打包没有已核验的材料摘要，不能按旧方式保存或复制。"},
        {"no identities", [](Json& r) { r["contentIdentities"] = Json::array(); },
         "这次打包没有已核验的材料摘要，不能按旧方式保存或复制。"},
        {"a unit that does not read", [](Json& r) { r["units"][0].erase("sources"); }, "归档单元无法读取。"},
        {"a unit id that is neither its own nor a stored one",
         [](Json& r) { r["units"][0]["unitId"] = "au_ffffffffffffffff"; }, "归档单元身份不在本案计划内。"},
        {"page 6 without its exclusion", [](Json& r) { r["excludedPageSpans"] = Json::array(); },
         "第 6 页没有归属。每一页都要入卷，或写明排除原因。"},
        {"the whole file beside its spans", [this](Json& r) {
             // Added, not swapped in, so the spans still own their pages. The answer is about
             // mixing a whole file with its parts, not about a repeated page.
             r["units"].push_back(unit(Json::array({source("证据/证据.pdf", whole())}), "lt_11"));
         }, "父文件和页段不能同时入卷：证据/证据.pdf"},
        {"page 5 twice", [this](Json& r) { r["units"][2] = unit(Json::array({source("证据/证据.pdf", span(3, 5))}), "lt_10"); },
         "第 3 页被重复归入。"},
        {"an exclusion without a reason", [](Json& r) { r["excludedPageSpans"][0]["reason"] = "  "; },
         "排除的页段要写明原因。"},
        {"the locked PDF without a reason", [this](Json& r) {
             // The exclusion reason is not empty here, yet it is refused, because a note of this
             // form explains a category and not why the file is left out.
             r["units"][4] = unit(Json::array({source("加密.pdf", whole())}), "exclude", "manual:category");
         }, "分类说明不能代替排除原因。请单独写明不入卷理由。"},
        {"the locked PDF in the volume", [this](Json& r) { r["units"][4] = unit(Json::array({source("加密.pdf", whole())}), "lt_9"); },
         "这份 PDF 读不到页数，不能与入卷内容同时存在：加密.pdf"},
        {"an unconfirmed category", [this](Json& r) { r["units"][3] = unit(Json::array({source("委托合同.docx", whole())}), "unclassified"); },
         "这一份还没确认类别，不能当成已排除。"},
        {"upper-case identity, lower-case unit", [this](Json& r) {
             // Only the identity changes; the unit keeps the lower-case digest and the file is
             // untouched. The two are therefore compared as text, letter case included. The cast
             // to unsigned char is needed because toupper is undefined for negative values.
             std::string upper = digest.at("起诉状.pdf");
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             for (Json& i : r["contentIdentities"])
                 if (i["relPath"] == "起诉状.pdf") i["contentSha256"] = upper;
         }, "单元预期摘要和计划摘要不一致：起诉状.pdf"},
        {"two identities disagree", [](Json& r) {
             // The true identity stays in the list, so the fault is the disagreement. A second
             // identity with the same digest is accepted, as a later test shows.
             r["contentIdentities"].push_back(Json{{"relPath", "起诉状.pdf"}, {"contentSha256", std::string(64, '0')}});
         }, "同一材料有两份不一致的预期摘要：起诉状.pdf"},
        {"a material without identity", [](Json& r) {
             // The file is still there and its unit still quotes the right digest, yet the pack is
             // refused: neither stands in for the missing identity.
             Json kept = Json::array();
             for (const Json& i : r["contentIdentities"])
                 if (i["relPath"] != "委托合同.docx") kept.push_back(i);
             r["contentIdentities"] = kept;
         }, "这份材料没有预期摘要，不能用打包时的新摘要代替：委托合同.docx"},
        {"a path under review", [](Json& r) { r["identityReviewRelPaths"] = Json::array({"起诉状.pdf"}); },
         "还有材料待复核。请回到第一步确认来源后再生成。"},
        {"a category of another kind", [this](Json& r) { r["units"][3] = unit(Json::array({source("委托合同.docx", whole())}), "cr_4"); },
         "归档单元类别不在本案清单内：cr_4"},
    };
    // Each case starts from a new valid request, so a refusal comes from its one change and not
    // from an earlier case.
    for (const Case& c : cases) {
        Json r = request();
        c.change(r);
        const std::string got = prepare(r);
        EXPECT_EQ(got, c.answer) << c.name;
    }
    // An id the case's stored draft holds may stay although it is not the sources' own.
    Json kept = request();
    // The same id is refused in the table above; the only difference is that it is now passed as a
    // stored id.
    kept["units"][0]["unitId"] = "au_ffffffffffffffff";
    EXPECT_TRUE(prepare_pack_units(root, kept, {}, materials, ArchiveKind::litigation, {"au_ffffffffffffffff"}));
}

TEST_F(PackUnits, AWordFileIsTakenOnceAndOnlyWhole) {
    // Straight to the material check: two units with one same source share
    // their id, which the plan check refuses before this.
    Json units = request()["units"];
    auto spans = decode_excluded_page_spans(request()["excludedPageSpans"]).value();
    // Works on a copy of the units, so one extra unit does not carry over into the next call. The
    // last argument, false, asks for the strict check.
    auto check = [&](const Json& extra) {
        Json all = units;
        all.push_back(extra);
        auto r = check_pack_materials(root, materials, all, spans, false);
        return r ? std::string("ok") : r.error();
    };
    // The answer depends on the second unit's code: included twice is a repeat, while included and
    // excluded is a contradiction, even with a good reason.
    EXPECT_EQ(check(unit(Json::array({source("委托合同.docx", whole())}), "lt_5")), "这份材料被重复归入：委托合同.docx");
    EXPECT_EQ(check(unit(Json::array({source("委托合同.docx", whole())}), "exclude", "草稿")),
              "这份材料不能同时入卷和排除：委托合同.docx");
    // Position 3 is the Word file. Its coverage is edited after decoding, which leaves the unit id
    // as it was.
    Json docx_span = units;
    docx_span[3]["sources"][0]["coverage"] = span(1, 1);
    EXPECT_EQ(check_source_shapes(docx_span).error(), "这一版只在 PDF 页与页之间分段，不为 Word 或 TIFF 编造原页。");
}

TEST_F(PackUnits, AChangedFileIsRefusedAndTwoIdenticalIdentitiesAreNot) {
    Json r = request();
    r["contentIdentities"].push_back(Json{{"relPath", "起诉状.pdf"}, {"contentSha256", digest.at("起诉状.pdf")}});
    EXPECT_EQ(prepare(r), "ok");
    // The request is not rebuilt, so its unit and identity still agree with each other and only
    // the file on disk differs.
    testing::write_file(root / "委托合同.docx", "PK word body, edited");
    EXPECT_EQ(prepare(r), "材料内容已变化，请重新打开归档后再生成。");
}

TEST_F(PackUnits, ThePreviewIsLenientWhereThePackIsNot) {
    Json r = request();
    r["units"][3] = unit(Json::array({source("委托合同.docx", whole())}), "unclassified");
    // The same request goes through both calls: resolving accepts the unconfirmed category, and
    // the full preparation refuses it.
    EXPECT_TRUE(resolve_pack_units(root, r, materials, {}));
    EXPECT_EQ(prepare(r), "这一份还没确认类别，不能当成已排除。");
}

TEST(DuplicateGroups, IdenticalFilesOfTheCaseNeedAChoice) {
    testing::TempDir dir;
    std::vector<ScannedMaterialFile> materials;
    for (const char* rel : {"a/证据.pdf", "b/证据.pdf", "c.pdf", "d.pdf"}) {
        // The string_view makes this a comparison of text; comparing the two char pointers would
        // compare addresses.
        testing::write_file(dir / rel, std::string_view(rel) == "d.pdf" ? "other" : "same bytes");
        materials.push_back({rel, dir / rel, fs::path(rel).filename().string(), "pdf", 0, 0, false});
    }
    const auto groups = current_duplicate_groups(dir.path(), materials);
    // A fatal check, since the lines below index groups[0]. The count of one also shows that
    // d.pdf, which has no twin, forms no group of its own.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members.size(), 3u);
    EXPECT_EQ(groups[0].members[0].rel_path, "a/证据.pdf");
    EXPECT_EQ(check_duplicate_keep_choices(groups, {}, {}).error(), "有 3 份内容完全相同的材料还没选择保留哪一份，或明确全部保留。");
}

struct SegmentCase {
    const char* name;
    std::vector<std::pair<std::string, Json>> units;  // code, coverage of a.pdf
    std::vector<std::pair<int, int>> excluded;       // spans with a reason
    // The expected answer in each mode, "ok" or the full refusal text.
    std::string strict, lenient;
};

TEST(PdfSegments, EveryPageOwnedOnce) {
    // Units are built by hand with a running number as id, so two exclude units on the same pages
    // still have different ids, which the case of one span used twice relies on.
    auto make = [](const SegmentCase& c) {
        Json units = Json::array();
        int n = 0;
        for (const auto& [code, coverage] : c.units)
            units.push_back(Json{{"unitId", "au_" + std::to_string(++n)},
                                 {"code", code},
                                 {"sources", Json::array({Json{{"relPath", "a.pdf"}, {"coverage", coverage}}})}});
        return units;
    };
    const Json f = {{"kind", "file"}};
    auto s = [](int a, int b) { return Json{{"kind", "pdf_pages"}, {"start", a}, {"end", b}}; };
    // All cases assume ten pages. The modes part in only one: pages 5-10 are excluded by a unit,
    // but the reasoned span ends at 9. Strict refuses the unit for lacking a reason of its own,
    // while lenient goes on to the pages and finds 10 without an owner. A gap is reported by its
    // first page, so 1-4 alone names page 5.
    const std::vector<SegmentCase> cases = {
        {"1-4 and 5-10", {{"lt_9", s(1, 4)}, {"lt_10", s(5, 10)}}, {}, "ok", "ok"},
        {"1-4 and 4-10", {{"lt_9", s(1, 4)}, {"lt_10", s(4, 10)}}, {}, "第 4 页被重复归入。", "第 4 页被重复归入。"},
        {"1-4 alone", {{"lt_9", s(1, 4)}}, {}, "第 5 页没有归属。每一页都要入卷，或写明排除原因。",
         "第 5 页没有归属。每一页都要入卷，或写明排除原因。"},
        {"1-4 and a reasoned 5-10", {{"lt_9", s(1, 4)}}, {{5, 10}}, "ok", "ok"},
        {"an exclude unit on 5-10 with its span", {{"lt_9", s(1, 4)}, {"exclude", s(5, 10)}}, {{5, 10}}, "ok", "ok"},
        {"an exclude unit on 5-10, span 5-9", {{"lt_9", s(1, 4)}, {"exclude", s(5, 10)}}, {{5, 9}},
         "分类说明不能代替排除原因。请单独写明不入卷理由。", "第 10 页没有归属。每一页都要入卷，或写明排除原因。"},
        {"two exclude units, one span", {{"lt_9", s(1, 4)}, {"exclude", s(5, 10)}, {"exclude", s(5, 10)}}, {{5, 10}},
         "这份排除记录不能被多个排除单元复用。", "这份排除记录不能被多个排除单元复用。"},
        {"whole file and a span", {{"lt_9", f}}, {{5, 10}}, "父文件和页段不能同时入卷：a.pdf", "父文件和页段不能同时入卷：a.pdf"},
        {"past the last page", {{"lt_9", s(1, 11)}}, {}, "页段超出物理页数：1-11（共 10 页）。", "页段超出物理页数：1-11（共 10 页）。"},
        {"nothing at all", {}, {}, "这份 PDF 还没有入卷页段或明确排除。", "这份 PDF 还没有入卷页段或明确排除。"},
        {"an exclusion on an included page", {{"lt_9", f}, {"exclude", s(2, 2)}}, {}, "排除和入卷不能落在同一页。",
         "排除和入卷不能落在同一页。"},
    };
    for (const SegmentCase& c : cases) {
        std::vector<ExcludedPageSpan> spans;
        // The casts are required, because brace initialization does not allow narrowing from int
        // to uint32_t.
        for (auto [a, b] : c.excluded)
            spans.push_back({"a.pdf", static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), "对方材料", ""});
        for (bool lenient : {false, true}) {
            auto r = validate_pdf_segments("a.pdf", 10, make(c), spans, lenient);
            EXPECT_EQ(r ? std::string("ok") : r.error(), lenient ? c.lenient : c.strict) << c.name << " lenient=" << lenient;
        }
    }
    // Zero pages is answered before the missing units: the same empty list with ten pages gets the
    // text about having no spans.
    EXPECT_EQ(validate_pdf_segments("a.pdf", 0, Json::array(), {}, false).error(), kUnreadablePdfText);
}

TEST(PdfPageCount, LockedOrDamagedFilesGiveOneText) {
    testing::TempDir dir;
    // Begins like a PDF but has no readable structure after that, so a check of the first bytes
    // alone would accept it.
    testing::write_file(dir / "坏.pdf", "%PDF-1.4\nnot really\n");
    EXPECT_EQ(archive_pdf_page_count(dir / "坏.pdf").error(), kUnreadablePdfText);
    ASSERT_TRUE(pdf::testing::write_test_pdf(dir / "好.pdf", pages(2, "x")));
    EXPECT_EQ(archive_pdf_page_count(dir / "好.pdf").value(), 2u);
}

}  // namespace
}  // namespace qm::archive
