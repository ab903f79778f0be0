/*
 * Tests the page count of archived materials on PDFs built in memory, so no sample files are
 * needed. Each file is written under a temporary case root and its SHA-256 is handed back, which
 * lets a test pass the right digest or a deliberately wrong one. The cases separate results that
 * carry a reason from outright errors, and the last test fixes the JSON text.
 */
#include "case/materials/source_page_count.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/db/db_test_support.h"

namespace qm::materials {
namespace {
namespace fs = std::filesystem;

// A small well-formed PDF with `pages` empty pages and a correct xref
// table; `extra_trailer` goes into the trailer (an /Encrypt entry, say).
std::string make_pdf(int pages, const std::string& extra_object = {}, const std::string& extra_trailer = {}) {
    // Object numbers follow the order of insertion: 1 is the catalog, 2 the page tree, and pages
    // start at 3. Three pages give the kids "3 0 R 4 0 R 5 0 R".
    std::vector<std::string> objects;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int i = 0; i < pages; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    // Goes last so that the page numbers above stay valid; its own number is 3 + pages.
    if (!extra_object.empty()) objects.push_back(extra_object);

    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, since the xref table needs the position where it
        // starts. The first is 9, the length of the header line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // One more entry than there are objects, because entry 0 is the head of the free list.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    // The format requires entries of exactly 20 bytes, so the ten-digit padding and the space
    // before the newline both matter.
    for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + extra_trailer +
           ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Standard security with a user password: the O and U entries do not
// match the empty password, so the file opens only with a password.
std::string make_locked_pdf() {
    // 64 hex digits make the 32 bytes that the O and U entries need.
    const std::string hex32(64, 'a');
    // Must match the number make_pdf gives the extra object; adding pages here would shift it.
    const int encrypt_object = 3 + 1;  // after the catalog, the page tree and one page
    return make_pdf(1, "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + hex32 + "> /U <" + hex32 + "> >>",
                    "/Encrypt " + std::to_string(encrypt_object) + " 0 R /ID [<0123456789abcdef0123456789abcdef> "
                    "<0123456789abcdef0123456789abcdef>] ");
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The refusal text, or a marker when a count was answered.
std::string message_of(const std::expected<SourcePageCount, std::string>& r) {
    return r ? "counted " + r->rel_path : r.error();
}

class SourcePageCountTest : public ::testing::Test {
protected:
    db::testing::TempDir dir;
    fs::path root() const { return dir.path() / "case"; }
    // Creates the missing folders, the case root included, and returns the digest of the bytes
    // written, so a count with that digest gets past the content check.
    std::string put(const std::string& rel, const std::string& bytes) {
        fs::create_directories((root() / rel).parent_path());
        EXPECT_TRUE(core::atomic_replace_file(root() / rel, bytes));
        return core::sha256_hex(bytes);
    }
};

TEST_F(SourcePageCountTest, CountsPdfPagesWhateverTheCaseOfDigestAndExtension) {
    struct Case {
        std::string rel;
        int pages;
        bool upper_digest;
    };
    // The upper-case digests and the mixed-case extensions exercise both case-insensitive
    // comparisons.
    for (const Case& c : {Case{"卷一/起诉状.pdf", 3, true}, Case{"证据/借条.PDF", 1, false},
                          Case{"证据/合同.Pdf", 12, true}}) {
        SCOPED_TRACE(c.rel);
        std::string digest = put(c.rel, make_pdf(c.pages));
        if (c.upper_digest) digest = upper(digest);
        auto count = archive_source_page_count(root(), c.rel, digest);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, (SourcePageCount{c.rel, static_cast<uint32_t>(c.pages), true, ""}));
    }
}

TEST_F(SourcePageCountTest, OnlyPdfIsCounted) {
    for (const std::string rel : {"证据/照片.jpg", "证据/笔录.docx"}) {
        SCOPED_TRACE(rel);
        // The bytes are a valid two-page PDF, so the name alone must be what stops the count.
        const std::string digest = put(rel, make_pdf(2));
        auto count = archive_source_page_count(root(), rel, digest);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, (SourcePageCount{rel, 0, false, "这一版只读取 PDF 的物理页数。"}));
    }
    // A name the archive does not open is refused before its bytes are read.
    for (const std::string rel : {"证据/扫描.pdfx", "pdf", "x.pd"}) {
        SCOPED_TRACE(rel);
        const std::string digest = put(rel, make_pdf(2));
        EXPECT_EQ(message_of(archive_source_page_count(root(), rel, digest)), "这种格式不能从归档预览打开");
    }
}

TEST_F(SourcePageCountTest, UnreadablePdfsAnswerWithTheirReason) {
    struct Case {
        std::string rel, bytes, error;
    };
    // The digest matches in each case, so the reason comes from the PDF step. The last file opens
    // normally but holds zero pages, and so gets a different text from the damaged ones.
    for (const Case& c : {Case{"locked.pdf", make_locked_pdf(), "这份 PDF 设有打开密码，读不到页数。"},
                          Case{"damaged.pdf", "%PDF-1.4\nnot really a pdf\n", "这份 PDF 已损坏或无法打开，读不到页数。"},
                          Case{"empty.pdf", "", "这份 PDF 已损坏或无法打开，读不到页数。"},
                          Case{"no-pages.pdf", make_pdf(0), "这份 PDF 读不到页数。"}}) {
        SCOPED_TRACE(c.rel);
        const std::string digest = put(c.rel, c.bytes);
        auto count = archive_source_page_count(root(), c.rel, digest);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, (SourcePageCount{c.rel, 0, false, c.error}));
    }
}

TEST_F(SourcePageCountTest, RefusalsAndChangedContentAreMessages) {
    const std::string digest = put("a/起诉状.pdf", make_pdf(2));
    // These three are refused while the path is resolved, before the digest is used; "a" is the
    // folder that put created.
    EXPECT_EQ(message_of(archive_source_page_count(root(), "../a/起诉状.pdf", digest)), "材料路径不能跳出案件根目录");
    EXPECT_EQ(message_of(archive_source_page_count(root(), "a/缺失.pdf", digest)), "找不到材料：a/缺失.pdf");
    EXPECT_EQ(message_of(archive_source_page_count(root(), "a", digest)), "只能预览案件根目录里的单个文件");
    const std::string changed = "材料内容已变化，不能按旧摘要读取页数。";
    EXPECT_EQ(message_of(archive_source_page_count(root(), "a/起诉状.pdf", core::sha256_hex("old"))), changed);
    // A digest one character short or one too long must not pass as a partial match.
    EXPECT_EQ(message_of(archive_source_page_count(root(), "a/起诉状.pdf", digest.substr(0, 63))), changed);
    EXPECT_EQ(message_of(archive_source_page_count(root(), "a/起诉状.pdf", digest + "0")), changed);
    EXPECT_EQ(message_of(archive_source_page_count(root(), "a/起诉状.pdf", "")), changed);
}

TEST_F(SourcePageCountTest, UnreadableFileCannotBeChecked) {
    // Root bypasses permission bits, so mode 0 would not stop the read and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string digest = put("a/锁定.pdf", make_pdf(1));
    // Done after writing: the file is still found by its path, but hashing it fails, which gives a
    // different message from a missing file.
    ASSERT_EQ(::chmod((root() / "a/锁定.pdf").c_str(), 0), 0);
    EXPECT_EQ(message_of(archive_source_page_count(root(), "a/锁定.pdf", digest)), "无法核对材料内容：a/锁定.pdf");
}

TEST(SourcePageCountJson, SerialisesCamelCaseKeysInOrder) {
    const SourcePageCount count{"证据/借条.pdf", 7, true, ""};
    // Comparing the whole text pins the key order as well as the names, and shows that the
    // suggestions stay an empty list even for a readable file.
    EXPECT_EQ(core::to_json_text(source_page_count_to_json(count)),
              R"({"relPath":"证据/借条.pdf","pageCount":7,"readable":true,"readError":"","suggestions":[]})");
}

}  // namespace
}  // namespace qm::materials
