/*
 * Pins down how a source text becomes a stored candidate, from single marker lines to files on
 * disk. The first tests work on strings alone: parsing, counting and splitting at markers, then
 * assembling pages. The fixture tests run prepare_source_view_candidate in a temporary folder and
 * compare files, hashes and the JSON index with the input. Several expected values are exact error
 * texts, so a reworded message fails here. The last tests follow doubtful lines from placement to
 * the index.
 */
#include "case/materials/candidate_text.h"
#include "case/materials/extraction_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"

namespace qm::materials {
namespace {
namespace fs = std::filesystem;

// Zero parses at this level, although a candidate with a page 0 is refused later. The number must
// fit 32 bits: 4294967295 is the largest accepted, and one more gives none. Outer white space may
// include the ideographic space U+3000, but the single spaces around the number are required and
// full-width digits do not count.
TEST(CandidatePageMarkers, ParsesOnlyExactMarkerLines) {
    struct Case {
        std::string line;
        std::optional<uint32_t> page;
    };
    const Case cases[] = {
        {"--- 第 3 页 ---", 3},
        {"  --- 第 3 页 ---\u3000", 3},
        {"--- 第 +12 页 ---", 12},
        {"--- 第 007 页 ---", 7},
        {"--- 第 0 页 ---", 0},
        {"--- 第 4294967295 页 ---", 4294967295u},
        {"--- 第 4294967296 页 ---", std::nullopt},
        {"--- 第 -1 页 ---", std::nullopt},
        {"--- 第 + 页 ---", std::nullopt},
        {"--- 第  页 ---", std::nullopt},
        {"--- 第3 页 ---", std::nullopt},
        {"--- 第 3页 ---", std::nullopt},
        {"--- 第 3 页 --- 后记", std::nullopt},
        {"--- 第 ３ 页 ---", std::nullopt},
        {"--- 第 1 2 页 ---", std::nullopt},
        {"正文", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_page_marker_line(c.line), c.page) << c.line;
}

// A page count already known wins over the markers: 9 stays 9 though the text has two. Without
// one, a text with no markers gives none rather than 0. The second marker line ends in CRLF and
// still counts.
TEST(CandidatePageMarkers, CountsAndPageCount) {
    const std::string text = "a\n--- 第 1 页 ---\nb\r\n--- 第 2 页 ---\r\nc";
    EXPECT_TRUE(has_page_markers(text));
    EXPECT_EQ(count_page_markers(text).count, 2);
    EXPECT_EQ(page_count_from_markers(std::nullopt, text), 2u);
    EXPECT_EQ(page_count_from_markers(9u, text), 9u);
    EXPECT_EQ(page_count_from_markers(std::nullopt, "plain"), std::nullopt);
    EXPECT_FALSE(count_page_markers("plain").any);
}

// The empty lines before x and the spaces after y go, but the empty line between them stays. Page
// 1 has a marker and no text, so it yields no part, while a wholly blank text without markers
// still yields one empty part with page 0.
TEST(CandidatePageMarkers, SplitDropsLeadingEmptyLinesAndMarkerOnlyParts) {
    auto parts = split_text_by_page_markers("\n\nx\n\ny  \n--- 第 1 页 ---\n\n--- 第 2 页 ---\nz\n");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (PageMarkerPart{"x\n\ny", false, 0}));
    EXPECT_EQ(parts[1], (PageMarkerPart{"z", true, 2}));
    auto empty = split_text_by_page_markers("   \n");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], (PageMarkerPart{"", false, 0}));
}

// Page numbers in the result rise even when the markers do not. With markers 1, 3, 2 the text of
// page 2 is appended to page 3, and a repeated 2 to the first 2. Joined texts are parted by an
// empty line and each such merge leaves a note. Unmarked text alone becomes page 1 without a note.
TEST(CandidatePageAssembly, MergesPrefaceDuplicatesAndOutOfOrderMarkers) {
    struct Case {
        std::string text;
        std::vector<std::pair<int64_t, std::string>> pages;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"\n\nplain text  \n", {{1, "plain text"}}, {}},
        {"preface\n--- 第 1 页 ---\none\n--- 第 2 页 ---\ntwo",
         {{1, "preface\n\none"}, {2, "two"}},
         {"无标记片段并入第 1 页"}},
        {"--- 第 1 页 ---\na\n--- 第 3 页 ---\nc\n--- 第 2 页 ---\nb",
         {{1, "a"}, {3, "c\n\nb"}},
         {"乱序标记第 2 页并入第 3 页"}},
        {"--- 第 1 页 ---\na\n--- 第 2 页 ---\nb\n--- 第 2 页 ---\nb2",
         {{1, "a"}, {2, "b\n\nb2"}},
         {"重复标记第 2 页并入第 2 页"}},
        {"--- 第 1 页 ---\n--- 第 2 页 ---\nb", {{2, "b"}}, {}},
        {"a\r\nb\r\n", {{1, "a\nb"}}, {}},
    };
    for (const auto& c : cases) {
        auto got = assemble_pages(c.text);
        std::vector<std::pair<int64_t, std::string>> pages;
        for (auto& p : got.pages) pages.emplace_back(p.page_number, p.text);
        EXPECT_EQ(pages, c.pages) << c.text;
        EXPECT_EQ(got.notes, c.notes) << c.text;
    }
}

TEST(CandidateQualityState, OnlyExactReadyOrVerifiedIsVerified) {
    EXPECT_EQ(source_view_quality_state("ready"), "verified");
    EXPECT_EQ(source_view_quality_state("verified"), "verified");
    EXPECT_EQ(source_view_quality_state("Ready"), "partial");
    EXPECT_EQ(source_view_quality_state("review"), "partial");
}

class CandidateFiles : public ::testing::Test {
protected:
    db::testing::TempDir dir;
    fs::path views() const { return dir.path() / "source-views"; }
    CandidateInput input(std::string text) {
        CandidateInput in;
        in.text = std::move(text);
        in.source_views_dir = views();
        in.quality_state = "verified";
        in.data_space_id = "ds";
        return in;
    }
    // The fixture does not create the views folder, and iterating a missing directory would throw,
    // hence the check first.
    size_t folder_count() const {
        if (!fs::exists(views())) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(views()), fs::directory_iterator()));
    }
};

TEST_F(CandidateFiles, WritesContentPagesAndStructureIndex) {
    const std::string text = "--- 第 1 页 ---\r\n表<table>x</table>\r\n--- 第 2 页 ---\r\n甲[图1]<table>";
    auto c = prepare_source_view_candidate(input(text));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->markdown_ref, c->id + "/content.md");
    // content.md keeps the text byte for byte, markers and CRLF included, while a page file holds
    // the page's text without them.
    EXPECT_EQ(*core::read_file(c->content_path), text);
    EXPECT_EQ(c->text_sha256, core::sha256_hex(text));
    ASSERT_EQ(c->pages.size(), 2u);
    EXPECT_EQ(c->pages[1].text_ref, c->id + "/pages/2.md");
    EXPECT_EQ(*core::read_file(c->pages[0].path), "表<table>x</table>");
    auto index = nlohmann::json::parse(c->structure_json);
    ASSERT_EQ(index["table_refs"].size(), 2u);
    EXPECT_EQ(index["table_refs"][1]["ordinal"], 2);
    // Table offsets count bytes in the whole text: 17 for the marker line, 2 for CRLF and 3 for
    // the first character make 22. The span of page 1 below ends at 19, the byte length of that
    // page's own text, so the two kinds of offset start from different places.
    EXPECT_EQ(index["table_refs"][0]["start_byte"], text.find("<table"));
    ASSERT_EQ(index["image_refs"].size(), 1u);
    EXPECT_EQ(index["image_refs"][0]["kind"], "image_placeholder");
    EXPECT_EQ(index["text_spans"][0]["end_byte"], std::string("表<table>x</table>").size());
    EXPECT_EQ(c->structure_json.find(' '), std::string::npos);
    EXPECT_TRUE(verify_candidate_files_before_activation(*c));
}

// What was read of a text too large to read whole goes with the view, for
// the material's row; a whole text carries nothing of the kind.
TEST_F(CandidateFiles, ACutTextKeepsWhatWasReadInItsIndex) {
    auto cut = prepare_source_view_candidate(input("流水\n\n" + direct_text_cut_note(209'715'200, 2) + "\n"));
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(nlohmann::json::parse(cut->structure_json)["read_note"], "文件过大（200 MB），只读取了前 2 字");
    auto whole = prepare_source_view_candidate(input("流水"));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(nlohmann::json::parse(whole->structure_json).contains("read_note"));
}

// One count at the end covers both refusals: neither a blank text, where U+3000 counts as white
// space, nor a page 0 may leave a folder behind.
TEST_F(CandidateFiles, RefusalsLeaveNothingBehind) {
    auto blank = prepare_source_view_candidate(input(" \n\u3000"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "出口净化后正文为空");
    auto zero = prepare_source_view_candidate(input("--- 第 0 页 ---\nx"));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "SourceView 页码无效");
    EXPECT_EQ(folder_count(), 0u);
}

TEST_F(CandidateFiles, ReleasedUnkeptCandidateRemovesItsFolderKeptOneStays) {
    // The paths are copied out because both candidates are destroyed at the end of the inner
    // block, which is the moment under test: b's destructor removes its folder and a's leaves it.
    fs::path kept_folder, dropped_folder;
    {
        auto a = prepare_source_view_candidate(input("a text"));
        auto b = prepare_source_view_candidate(input("b text"));
        ASSERT_TRUE(a && b);
        kept_folder = a->folder.path();
        dropped_folder = b->folder.path();
        a->folder.keep();
    }
    EXPECT_TRUE(fs::exists(kept_folder / "content.md"));
    EXPECT_FALSE(fs::exists(dropped_folder));
}

// The first write has to create the missing parent folders. The second is refused and the file
// keeps its first bytes; a bare file name is refused because it has no parent folder.
TEST_F(CandidateFiles, WriteRefusesExistingTarget) {
    fs::path target = views() / "x" / "content.md";
    ASSERT_TRUE(write_candidate_file(target, "first"));
    auto again = write_candidate_file(target, "second");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "candidate 引用已存在，拒绝覆盖");
    EXPECT_EQ(*core::read_file(target), "first");
    EXPECT_EQ(write_candidate_file("content.md", "x").error(), "candidate 路径无父目录");
}

TEST_F(CandidateFiles, VerifyDetectsChangedFiles) {
    fs::path material = dir.path() / "m.txt";
    ASSERT_TRUE(core::atomic_replace_file(material, "bytes"));
    auto in = input("text");
    in.material_path = material;
    in.content_version.source_sha256 = core::sha256_hex("bytes");
    auto c = prepare_source_view_candidate(std::move(in));
    ASSERT_TRUE(c);
    EXPECT_TRUE(verify_source_file_before_activation(*c));
    ASSERT_TRUE(core::atomic_replace_file(material, "edited"));
    EXPECT_EQ(verify_source_file_before_activation(*c).error(), "构建后来源内容已变化，拒绝激活");
    ASSERT_TRUE(core::atomic_replace_file(c->pages[0].path, "tampered"));
    EXPECT_EQ(verify_candidate_files_before_activation(*c).error(), "candidate 第 1 页 hash 不一致");
    // The old file has to go before mkfifo, which fails on an existing path; in between, the
    // missing file gives the unreadable error.
    fs::remove(material);
    EXPECT_TRUE(verify_source_file_before_activation(*c).error().starts_with("激活前来源文件不可读: "));
    // Replaced by a pipe: refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo(material.c_str(), 0600), 0);
    qm::testing::FifoHangGuard guard({material});
    auto piped = verify_source_file_before_activation(*c);
    guard.finish();
    EXPECT_FALSE(guard.hung()) << "the check waited on a pipe";
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), "激活前来源文件不可读: 不是普通文件");
}

TEST(DoubtfulLines, AreFoundOnTheirPageAndKeptBesideTheTextInTheStructureIndex) {
    const std::string text = "--- 第 1 页 ---\n\n借款人：李四\n今借到现金\n\n--- 第 2 页 ---\n\n借款人：李四\n于经营周转";
    auto placed = place_doubtful_lines(text, {{2, 0, "借款人： 李四", "识别把握不足"},
                                              {1, 0, "今借到现金", "识别把握不足"},
                                              {2, 0, "不在正文里", "识别把握不足"}});
    ASSERT_EQ(placed.size(), 3u);
    // The line of its own page, not the same words on page 1.
    EXPECT_EQ(placed[0].line, 8);
    EXPECT_EQ(placed[1].line, 4);
    EXPECT_EQ(placed[2].line, 0);
    const auto back = doubtful_lines_from_json(doubtful_lines_json(placed));
    EXPECT_EQ(back, placed);

    db::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "source-views";
    CandidateInput in;
    in.text = text;
    in.source_views_dir = dir;
    in.quality_state = "partial";
    in.doubtful_lines = {{2, 0, "于经营周转", "识别把握不足"}};
    auto c = prepare_source_view_candidate(std::move(in));
    ASSERT_TRUE(c) << c.error();
    const auto index = nlohmann::json::parse(c->structure_json);
    ASSERT_TRUE(index.contains("doubtful_lines"));
    EXPECT_EQ(index["doubtful_lines"][0]["line"], 9);
    EXPECT_EQ(index["doubtful_lines"][0]["reason"], "识别把握不足");
    // The text as stored is the text as given: no mark in it.
    std::ifstream stored(c->content_path);
    const std::string content((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_EQ(content, text);
    EXPECT_EQ(doubtful_lines_from_json(c->structure_json).size(), 1u);
    // A text without lines to check has no such key.
    CandidateInput plain;
    plain.text = "一切清楚";
    plain.source_views_dir = dir;
    plain.quality_state = "verified";
    auto p = prepare_source_view_candidate(std::move(plain));
    ASSERT_TRUE(p);
    EXPECT_FALSE(nlohmann::json::parse(p->structure_json).contains("doubtful_lines"));
}

TEST(DoubtfulLines, MarksAnEarlierRecognitionPutInTheTextAreTakenOutAndKeptBeside) {
    // Taking a mark out leaves the line breaks alone, so the numbers 4 and 5 also hold for the
    // text after separation. The mark carries no reason of its own, and the entry gets a fixed
    // one.
    const auto separated = separate_inline_marks("--- 第 1 页 ---\n\n借条\n【待核对】今借到王五人民币贰拾万元整\n【待核对】借款人：李四");
    EXPECT_EQ(separated.text, "--- 第 1 页 ---\n\n借条\n今借到王五人民币贰拾万元整\n借款人：李四");
    ASSERT_EQ(separated.doubtful.size(), 2u);
    EXPECT_EQ(separated.doubtful[0], (DoubtfulLine{1, 4, "今借到王五人民币贰拾万元整", "识别把握不足"}));
    EXPECT_EQ(separated.doubtful[1].line, 5);
    const auto clean = separate_inline_marks("一切清楚\n");
    EXPECT_EQ(clean.text, "一切清楚\n");
    EXPECT_TRUE(clean.doubtful.empty());
}

}  // namespace
}  // namespace qm::materials
