/*
 * Drives the near-duplicate scan through its public functions, first piece by piece (batch choice,
 * text budget, fingerprint bits, request reading, text binding) and then as whole batches over
 * real files in a temporary case folder. The fixture writes PNGs and PDFs, lists them as materials
 * with optional recognised texts, and sends a JSON request through the decoder into the scan.
 * Later batches are fed the cursor and fingerprints an earlier result returned, as the front end
 * would do. That hand-over works only because both batches run in one process and under the same
 * case root, where the computed fingerprints are cached. Expected messages are compared word for
 * word, so rewording one in the scan breaks these tests.
 */
#include "casework/archive/archive_near_scan.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "foundation/core/fs.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The extension is what follows the last dot, with its letter case kept; a name without a dot gets
// an empty extension.
std::vector<NearScanMaterial> named(std::initializer_list<const char*> rels) {
    std::vector<NearScanMaterial> out;
    for (const char* r : rels) {
        const std::string rel = r;
        const std::size_t dot = rel.rfind('.');
        out.push_back({rel, dot == std::string::npos ? "" : rel.substr(dot + 1)});
    }
    return out;
}

// The two-digit padding makes byte order agree with number order, so 02 sorts before 10 and batch
// ends can be named by number.
std::string pdf_name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "卷/%02d.pdf", i);
    return buf;
}

TEST(NearScanBatch, PdfsPicturesAndTheResumePoint) {
    std::vector<NearScanMaterial> pdfs;
    // Added from 30 down to 1 with the extension's case alternating, so the expected batch of 01
    // to 24 proves both sorting by path and that PDF extensions match in either case.
    for (int i = 30; i >= 1; --i) pdfs.push_back({pdf_name(i), i % 2 ? "PDF" : "pdf"});
    pdfs.push_back({"合同.docx", "docx"});
    pdfs.push_back({"录音.mp3", "mp3"});
    const auto first = select_scan_batch(pdfs, std::nullopt);
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(first.front(), pdf_name(1));
    EXPECT_EQ(first.back(), pdf_name(24));
    // The resume point itself belongs to the batch: from 25 to 30 there are six files, not five.
    const auto rest = near_duplicate_batch(pdfs, pdf_name(25));
    ASSERT_EQ(rest.size(), 6u);
    EXPECT_EQ(rest.front(), pdf_name(25));
    EXPECT_EQ(rest.back(), pdf_name(30));
    // A resume point whose material is gone starts over.
    EXPECT_TRUE(select_scan_batch(pdfs, std::string("不在了.pdf")).empty());
    EXPECT_EQ(near_duplicate_batch(pdfs, std::string("不在了.pdf")), first);

    std::vector<NearScanMaterial> pictures;
    for (int i = 0; i < 45; ++i) pictures.push_back({"图" + std::to_string(100 + i) + ".jpg", "jpg"});
    pictures.push_back({"图.JPG", "JPG"});  // the picture list is exact: never taken
    // The upper-case name sorts before the numbered ones, since '.' is a lower byte than '1'. It
    // would therefore be in the first 40 if it were accepted, and its absence is not just the cut
    // from 45 to 40.
    const auto shots = select_scan_batch(pictures, std::nullopt);
    EXPECT_EQ(shots.size(), 40u);
    EXPECT_EQ(std::count(shots.begin(), shots.end(), std::string("图.JPG")), 0);
    EXPECT_TRUE(select_scan_batch(named({"a.doc", "b.wps", "c.wav"}), std::nullopt).empty());
}

TEST(NearScanBatch, TextBudget) {
    std::size_t total = 0;
    auto whole = admit_text_within_budget("a.png", std::string(kNearScanTextLimit, 'x'), "d", total);
    EXPECT_FALSE(whole.left_out);
    EXPECT_EQ(whole.text.size(), kNearScanTextLimit);
    EXPECT_EQ(total, kNearScanTextLimit);
    // One byte over the limit for a single text. The running total is still far below its own
    // limit, so only the per-text limit can refuse this one, and a refused text must leave the
    // total alone.
    auto over = admit_text_within_budget("b.png", std::string(kNearScanTextLimit + 1, 'x'), "d", total);
    EXPECT_TRUE(over.left_out);
    EXPECT_TRUE(over.text.empty());
    EXPECT_EQ(total, kNearScanTextLimit);

    // Leaves 1,048,576 - 1,048,000 = 576 bytes. A text of 577 is refused without using any of
    // them, so the following text of 576 still fits and fills the budget exactly; the limit is
    // inclusive.
    total = 1'048'000;
    EXPECT_TRUE(admit_text_within_budget("c.png", std::string(577, 'x'), "d", total).left_out);
    EXPECT_EQ(total, 1'048'000u);
    EXPECT_FALSE(admit_text_within_budget("d.png", std::string(576, 'x'), "d", total).left_out);
    EXPECT_EQ(total, kNearScanTextBudget);
}

// The fourth byte of each pixel, alpha, gets the same value as the three colours.
VolumePicture solid(int w, int h, std::uint8_t grey) {
    return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, grey)};
}

// Checks the comparison with the mean, the bit order and the grey weights separately, since
// fingerprints are only comparable while these three stay fixed.
TEST(NearScanFingerprint, BitsFollowTheMeanInRowOrder) {
    // Evenly grey: every pixel equals the mean.
    EXPECT_EQ(page_fingerprint(solid(37, 53, 120)), ~std::uint64_t{0});
    // The left half dark, the right half bright, at any size.
    for (int w : {8, 16, 640}) {
        // The heights come out as 12, 16 and 328, so the picture is also squeezed by different
        // ratios in the two directions.
        VolumePicture p = solid(w, w / 2 + 8, 255);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < w / 2; ++x)
                for (int c = 0; c < 3; ++c) p.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + c] = 0;
        // Bit 0 is the leftmost pixel of a row, so dark columns 0 to 3 clear the low four bits and
        // bright columns 4 to 7 set the high four: each row gives the byte F0.
        EXPECT_EQ(page_fingerprint(p), 0xF0F0F0F0F0F0F0F0ull) << w;
    }
    // Green weighs most: a green pixel among blue ones is the only bright one.
    VolumePicture p = solid(8, 8, 0);
    // With the usual luma weights blue comes to about 29 and green to about 150. The mean of 63
    // blue pixels and one green is about 31, just above blue, so only the green pixel's bit is
    // set. Index 9 is row 1, column 1.
    for (std::size_t i = 0; i < 64; ++i) p.rgba[i * 4 + 2] = 255;
    p.rgba[9 * 4 + 1] = 255;
    p.rgba[9 * 4 + 2] = 0;
    EXPECT_EQ(page_fingerprint(p), std::uint64_t{1} << 9);
}

TEST(NearScanRequestReading, DefaultsAndRefusals) {
    auto empty = decode_near_scan_request(Json::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->cursor);
    EXPECT_TRUE(empty->prior.empty());
    EXPECT_EQ(empty->prior_omitted, 0u);
    // Pages count from 1, and a page of 0 is raised to 1 instead of being refused.
    auto zero = decode_near_scan_request(Json{{"cursor", {{"relPath", "a.pdf"}, {"page", 0}}}});
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->cursor->page, 1u);
    // A cursor needs its page, and an earlier fingerprint needs its digest and hash as well as
    // path and page. The extra braces in the second request make `prior` an array holding one
    // object.
    EXPECT_FALSE(decode_near_scan_request(Json{{"cursor", {{"relPath", "a.pdf"}}}}).has_value());
    EXPECT_FALSE(decode_near_scan_request(Json{{"prior", {{{"relPath", "a.pdf"}, {"page", 1}}}}}).has_value());
    // A null cursor must be accepted, because that is the form `nextCursor` takes after the last
    // batch.
    EXPECT_TRUE(decode_near_scan_request(Json{{"cursor", nullptr}}).has_value());
}

TEST(NearScanText, PicturesAndPagesUseOnlyTextsOfTheCurrentFile) {
    // The digest matches "abc" apart from letter case, so the note expected for this entry comes
    // from the cut mark, not from a wrong digest.
    const NearScanText cut{"a.pdf", "ABC", "", true};
    const NearScanText stale{"a.pdf", "abd", "x", false};
    // Upper-case digest on purpose: its pages are accepted for "abc" below, so digests are
    // compared without regard to case.
    const NearScanText pages{"a.pdf", "ABC", "--- 第 1 页 ---\n第一页\n--- 第 2 页 ---\n第二页", false};
    EXPECT_TRUE(usable_recognition_text(nullptr, "abc").unknown);
    EXPECT_FALSE(usable_recognition_text(nullptr, "abc").note);
    EXPECT_EQ(usable_recognition_text(&cut, "abc").note, "识别稿被截断或没有读出来，未使用正文");
    EXPECT_EQ(usable_recognition_text(&stale, "abc").note, "识别稿绑定的原件摘要与当前文件不一致，未使用正文");
    const UsableText second = page_recognition_text(&pages, "abc", 2, 2);
    EXPECT_FALSE(second.unknown);
    EXPECT_NE(second.text.find("第二页"), std::string::npos);
    EXPECT_EQ(second.text.find("第一页"), std::string::npos);
    // A page without a marker is unknown but carries no note; notes are kept for a text that was
    // rejected as a whole.
    const UsableText missing = page_recognition_text(&pages, "abc", 3, 3);
    EXPECT_TRUE(missing.unknown);
    EXPECT_FALSE(missing.note);
    // Without markers only a one-page file's text is known to be its page's.
    const NearScanText plain{"a.pdf", "abc", "正文", false};
    EXPECT_EQ(page_recognition_text(&plain, "abc", 1, 1).text, "正文");
    EXPECT_TRUE(page_recognition_text(&plain, "abc", 1, 2).unknown);
}

// Adapts the extraction decoder to the scan's picture type, passing on the byte limit and the
// error text. `after_read` stays empty, so the scan has to work without that hook.
NearScanTools decoding_tools() {
    NearScanTools tools;
    tools.decode = [](const std::string& bytes, std::uint64_t limit) -> std::expected<VolumePicture, std::string> {
        auto picture = extraction::decode_picture_rgba(bytes, limit);
        if (!picture) return std::unexpected(picture.error());
        return VolumePicture{picture->width, picture->height, std::move(picture->rgba)};
    };
    return tools;
}

// Each scan reads the materials, texts and tools as they stand at that moment, so a test can
// change files or add materials between two batches. The fingerprint cache is not emptied between
// tests; entries are kept apart by the case root, which is part of the key.
class NearScan : public ::testing::Test {
protected:
    // Must stay declared before `root`, which is built from its path; members are initialised in
    // order of declaration.
    testing::TempDir dir;
    fs::path root = dir.path() / "案件";
    std::vector<NearScanMaterial> materials;
    std::vector<NearScanText> texts;
    NearScanTools tools = decoding_tools();

    void SetUp() override { fs::create_directories(root); }

    // A picture: dark left part of `split` columns out of 64, bright rest.
    void picture(const std::string& rel, int split, std::optional<std::string> text = std::nullopt) {
        // Starts white and opaque; only the three colour bytes are darkened, so alpha stays 255.
        // At 64 columns, eight source columns fall to each fingerprint column, so a split of 32
        // darkens exactly the left four.
        std::vector<std::uint8_t> px(64 * 48 * 4, 255);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < split; ++x)
                for (int c = 0; c < 3; ++c) px[(static_cast<std::size_t>(y) * 64 + x) * 4 + c] = 0;
        auto png = extraction::encode_rgba_png(px, 64, 48);
        ASSERT_TRUE(png.has_value());
        write(rel, *png);
        materials.push_back({rel, "png"});
        // The digest is taken from the file just written, which binds the text to it. Hashing
        // before the write, or rewriting the file later, would make the scan reject the text.
        if (text) texts.push_back({rel, *core::sha256_file_hex(root / rel), *text, false});
    }
    // The pages are default ones, alike in every file, and no recognised text is added for them.
    void pdf(const std::string& rel, int pages) {
        std::vector<pdf::testing::TestPdfPage> list(static_cast<std::size_t>(pages));
        fs::create_directories((root / rel).parent_path());
        ASSERT_TRUE(pdf::testing::write_test_pdf(root / rel, list));
        materials.push_back({rel, "pdf"});
    }
    void write(const std::string& rel, const std::string& bytes) {
        fs::create_directories((root / rel).parent_path());
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before anything hashes or scans the file. An existing file is replaced.
        std::ofstream(root / rel, std::ios::binary) << bytes;
    }
    // Takes the same route as a front-end request, so the request has to decode. Dumping and
    // parsing the result again turns the ordered JSON into the plain type the expectations are
    // written in.
    Json scan(const Json& request) {
        auto decoded = decode_near_scan_request(request);
        EXPECT_TRUE(decoded.has_value());
        return Json::parse(scan_near_duplicates(root, materials, texts, *decoded, tools).dump());
    }
    // Keeps the order of the list, so comparisons also pin the order in which failures are
    // reported.
    static std::vector<std::string> messages(const Json& list) {
        std::vector<std::string> out;
        for (const Json& i : list) out.push_back(i["message"]);
        return out;
    }
};

TEST_F(NearScan, ThirtyPdfsGoInBatchesOfTwentyFourAndSix) {
    for (int i = 1; i <= 30; ++i) pdf(pdf_name(i), 1);
    materials.push_back({"说明.docx", "docx"});
    const Json first = scan(Json::object());
    EXPECT_EQ(first["checkedPages"], 24);
    // 30 PDFs less the 24 checked; the docx is counted nowhere.
    EXPECT_EQ(first["uncheckedPages"], 6);
    EXPECT_EQ(first["nextCursor"], (Json{{"relPath", pdf_name(25)}, {"page", 1}}));
    ASSERT_EQ(first["fingerprints"].size(), 24u);
    // 64 bits written as 16 hexadecimal digits, leading zeros included.
    EXPECT_EQ(first["fingerprints"][0]["pixelHash"].get<std::string>().size(), 16u);
    EXPECT_EQ(first["unknownText"].size(), 24u);  // no recognised text at all
    EXPECT_EQ(first["coverageNote"],
              "本批检查图片 0 张、PDF 24 页。尚未检查图片 0 张、PDF 6 页。读取或渲染失败 0 条。跨批复用指纹 0 条，"
              "因摘要不符或超上限丢弃 0 条。下一批从「" + pdf_name(25) + "」第 1 页继续。这一批不是全覆盖。");
    // Identical drawn pages pair up only on text, which none has.
    EXPECT_TRUE(first["hints"].empty());

    // The earlier batch's output goes back unchanged. Its 24 fingerprints are reused, but the
    // result lists only the 6 new ones, so a caller going on to further batches has to collect
    // them itself.
    const Json second = scan(Json{{"cursor", first["nextCursor"]}, {"prior", first["fingerprints"]}});
    EXPECT_EQ(second["checkedPages"], 6);
    EXPECT_EQ(second["nextCursor"], nullptr);
    EXPECT_EQ(second["reusedPrior"], 24);
    EXPECT_EQ(second["droppedPrior"], 0);
    EXPECT_EQ(second["fingerprints"].size(), 6u);
    const std::string note = second["coverageNote"];
    EXPECT_NE(note.find("跨批复用指纹 24 条"), std::string::npos);
    // Reaching the last material is not enough for a claim of full coverage: this batch began at a
    // cursor, and the note has to say so.
    EXPECT_NE(note.find("这一批从指定位置续查到末尾，不能当成从第一页起的全覆盖。"), std::string::npos);
}

TEST_F(NearScan, LongPdfStopsAtThePageBudgetAndResumesInside) {
    pdf("a长卷.pdf", 30);
    picture("b照片.png", 32);
    const Json first = scan(Json::object());
    EXPECT_EQ(first["checkedPages"], 24);
    // The picture is left although no picture budget was used: the batch stops inside the PDF, and
    // whatever sorts after it waits for the next one.
    EXPECT_EQ(first["checkedImages"], 0);
    EXPECT_EQ(first["uncheckedPages"], 6);
    EXPECT_EQ(first["uncheckedImages"], 1);
    EXPECT_EQ(first["nextCursor"], (Json{{"relPath", "a长卷.pdf"}, {"page", 25}}));
    const Json second = scan(Json{{"cursor", first["nextCursor"]}});
    // Pages 25 to 30, the cursor's page included, and then the picture.
    EXPECT_EQ(second["checkedPages"], 6);
    EXPECT_EQ(second["checkedImages"], 1);
    EXPECT_EQ(second["fingerprints"][0]["page"], 25);
    EXPECT_EQ(second["nextCursor"], nullptr);
    // A cursor past the file's last page moves on to the next material.
    const Json beyond = scan(Json{{"cursor", {{"relPath", "a长卷.pdf"}, {"page", 31}}}});
    EXPECT_EQ(messages(beyond["failures"]), (std::vector<std::string>{"游标页码超出物理页数，这一份改从下一份继续。"}));
    EXPECT_EQ(beyond["checkedImages"], 1);
}

TEST_F(NearScan, CopiesOfAPhotoAndOverlappingChats) {
    const std::string shot = "小王：明天几点开庭\n小李：上午九点半\n小王：材料带齐了吗";
    picture("照片/原图.png", 20, shot);
    picture("照片/副本.png", 20, shot);
    // The two chats share the messages 三, 四 and 五, while each also has messages of its own. That
    // overlap makes them related, not copies.
    picture("聊天/1.png", 48, "2024-03-05 10:00\n甲：一\n乙：二\n甲：三\n乙：四\n甲：五");
    picture("聊天/2.png", 56, "2024-03-05 10:05\n甲：三\n乙：四\n甲：五\n乙：六");
    const Json out = scan(Json::object());
    EXPECT_EQ(out["checkedImages"], 4);
    EXPECT_TRUE(out["unknownText"].empty());
    // Four pictures could form six pairs; only the two within each folder are reported.
    ASSERT_EQ(out["hints"].size(), 2u);
    const Json& chat = out["hints"][1];
    EXPECT_EQ(chat["left"], "聊天/1.png");
    EXPECT_EQ(chat["right"], "聊天/2.png");
    EXPECT_EQ(chat["reason"], "聊天内容只局部重叠，不是整张图重复");
    EXPECT_EQ(chat["relatedOnly"], true);
    EXPECT_EQ(chat["autoExclude"], false);
    const Json& copy = out["hints"][0];
    // Left and right follow path order, not the order of adding: 副 sorts before 原 in UTF-8
    // although the original was added first.
    EXPECT_EQ(copy["left"], "照片/副本.png");
    EXPECT_EQ(copy["right"], "照片/原图.png");
    EXPECT_EQ(copy["reason"], "画面哈希接近，且正文特征接近，仍需对照原图，不能自动排除");
    EXPECT_EQ(copy["relatedOnly"], false);
    EXPECT_EQ(copy["leftSha"], *core::sha256_file_hex(root / "照片/副本.png"));
    // Compares only the end of the note, with lengths in bytes. This closing sentence belongs to a
    // batch that ran from the first material to the last.
    EXPECT_EQ(out["coverageNote"].get<std::string>().substr(out["coverageNote"].get<std::string>().size() -
                                                            std::string("从本案第一份材料查到末尾，仍只比较画面哈希，不会自动排除。").size()),
              "从本案第一份材料查到末尾，仍只比较画面哈希，不会自动排除。");
}

TEST_F(NearScan, EarlierFingerprintsAreReusedOnlyWhileTheirFileIsUnchanged) {
    const std::string shot = "小王：明天几点开庭\n小李：上午九点半\n小王：材料带齐了吗";
    picture("a/原图.png", 20, shot);
    picture("b/副本.png", 20, shot);
    picture("c/改过.png", 50);
    // One batch per picture, so only the earlier fingerprints pair them.
    const Json first = scan(Json::object());
    ASSERT_EQ(first["fingerprints"].size(), 3u);
    Json prior = first["fingerprints"];
    // Same path and page as a valid entry but not the file's digest, so the refusal has to come
    // from the digest. The next entry names a file that does not exist.
    prior.push_back({{"relPath", "a/原图.png"}, {"page", 1}, {"contentSha256", std::string(64, '0')}, {"pixelHash", "0"}});
    prior.push_back({{"relPath", "不在了.png"}, {"page", 1}, {"contentSha256", std::string(64, '0')}, {"pixelHash", "0"}});
    // Edited after it was fingerprinted.
    write("c/改过.png", *core::read_file(root / "a/原图.png") + "tail");

    picture("d/新.png", 21, shot);
    // The cursor skips a, b and c, so they can take part only through `prior`. The two omitted
    // entries are just a number here, which goes into the dropped count and the note.
    const Json next = scan(Json{{"cursor", {{"relPath", "d/新.png"}, {"page", 1}}}, {"prior", prior}, {"priorOmitted", 2}});
    EXPECT_EQ(next["reusedPrior"], 2);
    EXPECT_EQ(next["droppedPrior"], 4);  // two omitted, one stale digest, one changed file
    EXPECT_EQ(messages(next["failures"]),
              (std::vector<std::string>{"原件摘要已变，旧批次结果不能对照，也不能用于排除。",
                                        "原件摘要已变，旧批次结果不能对照，也不能用于排除。",
                                        "旧指纹指向的材料不在本案，已丢弃。"}));
    // The new picture pairs with both earlier copies.
    EXPECT_EQ(next["hints"].size(), 3u);
    const std::string note = next["coverageNote"];
    EXPECT_NE(note.find("\n仅最近 64 条与本批比对，更早 2 条未参与。这不是全历史全配对。"), std::string::npos);

    // Fingerprints taken in another run of the program are never trusted.
    testing::TempDir other;
    fs::create_directories(other.path() / "a");
    fs::copy_file(root / "a/原图.png", other.path() / "a/原图.png");
    // Path, bytes and digest are the same as before and only the case root differs. As the root is
    // part of the cache key, the fingerprint is not found and the entry is refused.
    auto decoded = decode_near_scan_request(Json{{"prior", Json::array({first["fingerprints"][0]})}});
    const Json foreign = Json::parse(scan_near_duplicates(other.path(), {}, {}, *decoded, tools).dump());
    EXPECT_EQ(foreign["reusedPrior"], 0);
    EXPECT_EQ(messages(foreign["failures"]),
              (std::vector<std::string>{"本机没有这页的已算指纹，不能对照，也不能用于排除。"}));
}

TEST_F(NearScan, ACursorToARemovedFileRestartsAndChangedFilesAreVoid) {
    picture("a.png", 20);
    picture("b.png", 30);
    const Json restarted = scan(Json{{"cursor", {{"relPath", "删掉了.pdf"}, {"page", 3}}}});
    ASSERT_EQ(restarted["failures"].size(), 1u);
    // The failure repeats the cursor's own path and page, so the front end can tell which position
    // was lost.
    EXPECT_EQ(restarted["failures"][0],
              (Json{{"relPath", "删掉了.pdf"}, {"page", 3}, {"message", "游标指向的材料已不在本案，这一批从头开始。"}}));
    EXPECT_EQ(restarted["checkedImages"], 2);
    EXPECT_EQ(restarted["nextCursor"], nullptr);

    // Rewrites b.png after its bytes were read, so the picture in memory no longer matches the
    // file on disk.
    tools.after_read = [&](const std::string& rel) {
        if (rel == "b.png") write(rel, "changed");
    };
    write("c.png", "not a picture");
    materials.push_back({"c.png", "png"});
    const Json changed = scan(Json::object());
    // Files that fail still count as checked; only a.png yields a fingerprint. The failures come
    // in path order, b before c.
    EXPECT_EQ(changed["checkedImages"], 3);
    EXPECT_EQ(changed["fingerprints"].size(), 1u);
    EXPECT_EQ(messages(changed["failures"]),
              (std::vector<std::string>{"渲染后原件摘要已变，这一张结果作废，不能用于排除。",
                                        "这一张超过解码上限或解码失败，没有进入候选。"}));
}

TEST_F(NearScan, PicturesAboveTheDecodeLimitAreNotCandidates) {
    // 3,000 × 3,000 RGBA needs 36 MB, over the 32 MiB the scan allows.
    std::vector<std::uint8_t> px(3000ull * 3000 * 4, 200);
    // A single flat colour compresses to a small PNG, so the refusal has to come from the size of
    // the decoded pixels, not from that of the file.
    auto png = extraction::encode_rgba_png(px, 3000, 3000);
    ASSERT_TRUE(png.has_value());
    write("大图.png", *png);
    materials.push_back({"大图.png", "png"});
    const Json out = scan(Json::object());
    EXPECT_EQ(out["checkedImages"], 1);
    EXPECT_EQ(messages(out["failures"]), (std::vector<std::string>{"这一张超过解码上限或解码失败，没有进入候选。"}));
}

}  // namespace
}  // namespace qm::archive
