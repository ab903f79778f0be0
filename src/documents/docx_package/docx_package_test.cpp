/*
 * Checks that a .docx either comes back complete, with its parts in archive order and its main
 * text, or is refused with an error text. Packages are built in memory: the small Entry makers
 * feed zip_of, which has libzip write the archive and returns its bytes. Where libzip would not
 * write the archive a case needs, the finished bytes are patched without changing their length, so
 * the offsets stored in the archive stay valid. Entries are judged one after another, so their
 * position in the list is part of several cases. The last test goes through real files in a
 * temporary folder.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "documents/docx_package/docx_package.h"
#include "fs_test_support.h"

namespace qm::docx_package {
namespace {

constexpr std::string_view kDocument = "<w:document><w:body><w:p/></w:body></w:document>";

// One archive entry to be written. For a symlink `data` is the link's target; for a directory it
// is ignored. With `stored` the bytes go in uncompressed, so the package grows by exactly their
// number.
struct Entry {
    std::string name;
    std::string data;
    enum class Kind { file, directory, symlink } kind = Kind::file;
    bool stored = false;
};

Entry file(std::string name, std::string data = "x") { return Entry{std::move(name), std::move(data)}; }
Entry directory(std::string name) { return Entry{std::move(name), "", Entry::Kind::directory}; }
Entry symlink(std::string name, std::string target) { return Entry{std::move(name), std::move(target), Entry::Kind::symlink}; }
Entry document() { return file("word/document.xml", std::string(kDocument)); }

// A package built in memory with libzip, entries in the given order.
std::string zip_of(const std::vector<Entry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up the archive's reference to this source. The extra reference taken here
    // keeps the buffer alive so that the finished bytes can be read from it; zip_source_free at
    // the end drops it.
    zip_source_keep(out);
    zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const Entry& e : entries) {
        zip_int64_t index = -1;
        if (e.kind == Entry::Kind::directory) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip neither copies this memory nor reads it before zip_close, so `entries` has to
            // outlive that call. The last argument, 0, leaves the memory with its owner.
            zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
            index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
            // Level 1 is the fastest deflate setting, which matters for the entries of 100 MiB and
            // more; runs of one byte still shrink to a small fraction.
            if (e.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
            else zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
        }
        EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
        // The upper 16 bits of the attribute word hold the Unix mode. Octal 120777 is the symbolic
        // link type with permissions 777, so the word becomes 0xA1FF0000; it has this meaning only
        // together with the Unix creator system.
        if (e.kind == Entry::Kind::symlink)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             (0120777u) << 16);
    }
    // The entries are compressed and written here. The size of the output is therefore asked for
    // after this call, not before.
    EXPECT_EQ(zip_close(archive), 0);
    zip_stat_t st;
    zip_source_stat(out, &st);
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_source_open(out);
    zip_source_read(out, bytes.data(), st.size);
    zip_source_close(out);
    zip_source_free(out);
    return bytes;
}

std::vector<std::string> names_of(const DocxPackage& package) {
    std::vector<std::string> out;
    for (const auto& part : package.parts) out.push_back(part.name);
    return out;
}

TEST(DocxPackage, ListsFileEntriesInArchiveOrderWithoutDirectories) {
    // Six entries go in and four parts come out. zip_dir_add appends "/" to a name that does not
    // end in one, so the second directory is stored as "word\media\/". The main document is fifth
    // in the archive but third among the parts, hence index 2 below.
    const std::string bytes = zip_of({file("[Content_Types].xml", "<Types/>"), directory("word/"),
                                      directory("word\\media\\"), file("word/styles.xml", "<w:styles/>"), document(),
                                      file("docProps/app.xml", "")});
    auto package = open_docx_package(bytes);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(names_of(*package), (std::vector<std::string>{"[Content_Types].xml", "word/styles.xml",
                                                            "word/document.xml", "docProps/app.xml"}));
    EXPECT_EQ(package->document_xml, kDocument);
    EXPECT_EQ(package->parts[2].bytes, kDocument) << "the main document stays among the parts";
    EXPECT_EQ(package->parts[1].bytes, "<w:styles/>");
    EXPECT_EQ(package->parts[3].bytes, "");
}

// The size cap is on the bytes handed in, before any ZIP reading.
TEST(DocxPackage, ReadsExactlyTwentyMebibytesAndRefusesOneByteMore) {
    auto padded = [](std::size_t pad) {
        Entry filler = file("word/media/filler.bin", std::string(pad, 'p'));
        // Stored data makes the package size linear in `pad`: one more filler byte is one more
        // package byte. With deflate the exact size could not be computed in advance.
        filler.stored = true;
        return zip_of({document(), filler});
    };
    const std::string probe = padded(1000);
    // The probe shows the fixed cost of headers and main document. If it came to 1,500 bytes, the
    // pad would be 1000 + (20,971,520 - 1,500), and the package would land exactly on the cap,
    // because the size fields in the headers have a fixed width.
    const std::string bytes = padded(1000 + (kMaxDocxPackageBytes - probe.size()));
    ASSERT_EQ(bytes.size(), 20'971'520u);
    auto package = open_docx_package(bytes);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->parts.size(), 2u);

    EXPECT_EQ(open_docx_package(bytes + "!").error(), "Word 文件超过 20 MB，请拆分后再试");
    // Not a ZIP at all: still the size text, so the archive was never opened.
    EXPECT_EQ(open_docx_package(std::string(kMaxDocxPackageBytes + 1, 'j')).error(),
              "Word 文件超过 20 MB，请拆分后再试");
}

TEST(DocxPackage, RefusesUnsafeEntryNamesWhole) {
    struct Case {
        const char* name;
    };
    // Each name stands beside a valid main document, so the refusal can come from the name alone.
    // The backslash cases hold because "\" is read as "/" before the components are compared.
    for (const Case c : {Case{"../evil.xml"}, Case{"/etc/passwd"}, Case{"word/../../evil"}, Case{"word\\..\\x.xml"},
                         Case{"\\abs.xml"}, Case{"./word/x.xml"}, Case{"word/./x.xml"}, Case{"http://host/x"}}) {
        const auto result = open_docx_package(zip_of({document(), file(c.name)}));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), "Word 文件含不安全的压缩条目，已拒绝") << c.name;
    }
}

// A NUL byte inside a stored name (patched into the finished bytes).
TEST(DocxPackage, RefusesANameWithANulByte) {
    std::string bytes = zip_of({document(), file("word/aXb.xml")});
    // Replacing the X at offset 6 keeps the name 12 bytes long, as its headers state. A patched
    // spot no longer matches, so searching again from the same position moves on, first to the
    // central directory's copy and then to the end.
    for (std::size_t at = bytes.find("word/aXb.xml"); at != std::string::npos; at = bytes.find("word/aXb.xml", at))
        bytes[at + 6] = '\0';
    const auto result = open_docx_package(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Word 文件含不安全的压缩条目，已拒绝");
}

TEST(DocxPackage, EntryNameCheck) {
    struct Case {
        std::string_view name;
        bool safe;
    };
    // Dots count only as a whole component: "a..b" and ".rels" pass, "a/.." does not. The name
    // with a NUL needs its length of 3 given, since a string_view made from the bare literal would
    // end at the NUL and hold just "a".
    for (const Case c : {Case{"word/document.xml", true}, Case{"[Content_Types].xml", true}, Case{"a..b/c.xml", true},
                         Case{"word/.rels", true}, Case{"word\\media\\a.png", true}, Case{"", false},
                         Case{std::string_view("a\0b", 3), false}, Case{"/x", false}, Case{"\\x", false},
                         Case{"a/./b", false}, Case{"a/..", false}, Case{".", false}, Case{"file://x", false},
                         Case{"a\\..\\b", false}}) {
        EXPECT_EQ(is_safe_package_entry_name(c.name), c.safe) << c.name;
    }
}

TEST(DocxPackage, RefusesSymbolicLinks) {
    EXPECT_EQ(open_docx_package(zip_of({document(), symlink("word/media/image1.png", "/etc/passwd")})).error(),
              "Word 文件含符号链接，已拒绝");
    // The link comes before a name that is also unsafe: the first offending
    // entry decides.
    EXPECT_EQ(open_docx_package(zip_of({symlink("word/x", "y"), file("../z"), document()})).error(),
              "Word 文件含符号链接，已拒绝");
}

// Entries are checked one at a time in archive order: 150 MiB passes, the
// 60 MiB after it tips the total over 200 MiB, and the link after that is
// never reached.
TEST(DocxPackage, RefusesAtTheEntryWhoseDeclaredDataPassesTwoHundredMebibytes) {
    // In bytes this is 157,286,400 and then 62,914,560, together 220,200,960 against a cap of
    // 209,715,200. Zeros deflate so well that the package itself stays far below its own 20 MiB
    // cap.
    const std::string big(150u << 20, '\0');
    const std::string second(60u << 20, '\0');
    EXPECT_EQ(open_docx_package(zip_of({document(), file("word/media/a.bin", big), file("word/media/b.bin", second),
                                        symlink("word/link", "x")}))
                  .error(),
              "Word 文件解压后过大，已拒绝");
    // Without the second big entry the total stays under the cap, so the check goes on to the link
    // and the error text changes.
    EXPECT_EQ(open_docx_package(zip_of({document(), file("word/media/a.bin", big), symlink("word/link", "x")})).error(),
              "Word 文件含符号链接，已拒绝");
}

// Writes `size` as the entry's uncompressed size in its local and central
// headers, as a package that understates its data would.
void declare_size(std::string& bytes, std::string_view name, std::uint32_t size) {
    // A name follows a fixed header of 30 bytes in the local record and 46 in the central one,
    // with the uncompressed size at offset 22 or 24. The signature in front of a hit tells which
    // it is; a hit with neither is left alone. The size is written low byte first, as ZIP stores
    // its numbers.
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
        std::size_t field = std::string::npos;
        if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) field = at - 30 + 22;
        if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) field = at - 46 + 24;
        if (field == std::string::npos) continue;
        for (int i = 0; i < 4; ++i) bytes[field + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
}

// The ZIP reader hands out what an entry inflates to, not what its header
// claims; the cap holds for the bytes read.
TEST(DocxPackage, HoldsTheCapAgainstUnderstatedSizes) {
    const std::string zeros(101u << 20, '\0');
    // One entry of 101 MiB fits under the cap although its header says 10 bytes, and it comes back
    // in full length.
    std::string one = zip_of({document(), file("word/media/a.bin", zeros)});
    declare_size(one, "word/media/a.bin", 10);
    auto package = open_docx_package(one);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->parts[1].bytes.size(), zeros.size());

    // Going by the headers this package holds 68 bytes: 48 for the main document and 10 for each
    // filler. What it really inflates to is over 202 MiB, so it passes only if the headers are
    // believed.
    std::string two = zip_of({document(), file("word/media/a.bin", zeros), file("word/media/b.bin", zeros)});
    declare_size(two, "word/media/a.bin", 10);
    declare_size(two, "word/media/b.bin", 10);
    EXPECT_EQ(open_docx_package(two).error(), "Word 文件解压后过大，已拒绝");
}

TEST(DocxPackage, NeedsTheMainDocument) {
    // What an .xlsx holds.
    const std::string workbook = zip_of({file("[Content_Types].xml", "<Types/>"), file("xl/workbook.xml", "<workbook/>"),
                                         file("xl/worksheets/sheet1.xml", "<worksheet/>")});
    EXPECT_EQ(open_docx_package(workbook).error(), ".docx 内找不到 word/document.xml");
    EXPECT_EQ(open_docx_package(zip_of({file("Word/Document.xml", std::string(kDocument))})).error(),
              ".docx 内找不到 word/document.xml")
        << "the name is matched exactly";
    // A directory entry of that name does not count, as directories never become parts.
    EXPECT_EQ(open_docx_package(zip_of({directory("word/document.xml/")})).error(),
              ".docx 内找不到 word/document.xml");
}

TEST(DocxPackage, MainDocumentMustBeUtf8) {
    struct Case {
        std::string data;
        std::string error;
    };
    // The index counts the bytes before the fault: "<w:document>" is 12 long and "<a>" is 3. 0xFF
    // can start no UTF-8 sequence, whereas E4 B8 is the beginning of a three-byte one that the
    // data cuts short, hence the two wordings.
    for (const Case& c : {Case{"<w:document>\xff</w:document>", "invalid utf-8 sequence of 1 bytes from index 12"},
                          Case{"<a>\xe4\xb8", "incomplete utf-8 byte sequence from index 3"}}) {
        EXPECT_EQ(open_docx_package(zip_of({file("word/document.xml", c.data)})).error(),
                  "document.xml 非 UTF-8: " + c.error);
    }
    // Other parts are bytes and are kept as they are.
    auto package = open_docx_package(zip_of({document(), file("word/media/image1.png", "\x89PNG\xff")}));
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->parts[1].bytes, "\x89PNG\xff");
}

TEST(DocxPackage, ALaterMainDocumentReplacesTheText) {
    // libzip refuses two entries of one name when writing, so the second
    // entry's name is patched in the finished bytes (local and central).
    std::string bytes = zip_of({file("word/document.xml", "<first/>"), file("word/documenX.xml", "<second/>")});
    for (std::size_t at = bytes.find("word/documenX.xml"); at != std::string::npos;
         at = bytes.find("word/documenX.xml", at))
        bytes[at + 12] = 't';
    // The text is the second entry's, while both entries stay in the part list under the same
    // name. A lookup by name among the parts can thus meet the older one first.
    auto package = open_docx_package(bytes);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->document_xml, "<second/>");
    EXPECT_EQ(names_of(*package), (std::vector<std::string>{"word/document.xml", "word/document.xml"}));
}

TEST(DocxPackage, RefusesWhatIsNotAZipOrCannotBeRead) {
    const auto not_zip = open_docx_package("这不是压缩包");
    ASSERT_FALSE(not_zip);
    EXPECT_TRUE(not_zip.error().starts_with("读 .docx zip 失败: ")) << not_zip.error();
    EXPECT_EQ(open_docx_package("").error(), "读 .docx zip 失败: Not a zip archive");

    // A damaged entry: the compressed data of the main document is changed,
    // so inflating it or its checksum fails.
    std::string bytes = zip_of({file("word/document.xml", std::string(4000, 'a') + "<w:document/>")});
    // The first hit is the name in the local header. Its 17 bytes are followed by the compressed
    // data, as no extra field stands between them.
    const std::size_t data = bytes.find("word/document.xml") + 17;
    // XOR with a nonzero value changes each of the ten bytes. The central directory is untouched,
    // so the archive still opens and the failure shows up at the entry, under a different error
    // prefix than above.
    for (std::size_t i = data + 2; i < data + 12; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    const auto damaged = open_docx_package(bytes);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().starts_with("读 zip 条目失败: ")) << damaged.error();
}

TEST(DocxPackage, OpensAFile) {
    qm::testing::TempDir dir;
    const auto path = dir / "合同.docx";
    {
        // The stream lives in its own block so that it is flushed and closed before the file is
        // read back.
        std::ofstream out(path, std::ios::binary);
        out << zip_of({document()});
    }
    auto package = open_docx_file(path);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->document_xml, kDocument);

    const auto missing = open_docx_file(dir / "无.docx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "打开 .docx 失败: No such file or directory (os error 2)");

    const auto big = dir / "big.docx";
    {
        std::ofstream out(big, std::ios::binary);
        // These bytes are no ZIP either; getting the size text shows that the length is judged
        // before the content.
        out << std::string(kMaxDocxPackageBytes + 10, 'b');
    }
    EXPECT_EQ(open_docx_file(big).error(), "Word 文件超过 20 MB，请拆分后再试");
}

}  // namespace
}  // namespace qm::docx_package
