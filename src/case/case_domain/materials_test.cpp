/*
 * Exercises root reservation, document linking and the native path functions, the first two
 * against the database behind CaseFixture. MaterialRootTest supplies reserve(), which opens a
 * transaction of its own for each call; DocumentLinkTest builds on it and reserves "/root" before
 * each test, because a link is refused outside the case's root. The material paths are made-up
 * strings, and the link tests answer identity lookups from a map, so a test renames, copies or
 * deletes a file by editing that map before it calls link(). The remaining tests are pure
 * functions over paths and need no fixture.
 */
#include "case/case_domain/materials.h"

#include <gtest/gtest.h>

#include "case/case_domain/case_domain_test_support.h"

namespace qm::case_domain {
namespace {

using testing::CaseFixture;

TEST(PathComparison, LinuxPiecesAreBytesSplitOnSlashOnly) {
    struct Case {
        std::string a, b;
        bool overlap;
    };
    // "/cases/A" is a string prefix of "/cases/AB", yet the pieces "A" and "AB" differ, so they do
    // not overlap. ".." is kept as an ordinary piece and not resolved: "/cases/../x" still starts
    // with the piece "cases" and counts as inside "/cases". The bytes 0xff and 0xfe would both
    // turn into U+FFFD as text, so only a comparison of native bytes keeps those two folders
    // apart.
    for (const auto& c : {Case{"/cases/A", "/cases/AB", false}, Case{"/cases//A/.", "/cases/A", true},
                          Case{"/cases/A", "/cases/A/sub", true}, Case{"/cases/a", "/cases/A", false},
                          Case{"/cases/a\\b", "/cases/a", false}, Case{"/cases/\xff", "/cases/\xfe", false},
                          Case{"/cases/\xff/x", "/cases/\xff", true}, Case{"/cases/../x", "/cases", true}}) {
        EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " vs " << c.b;
    }
    // Unlike paths_overlap, containment has a direction: swapping parent and child makes it false.
    EXPECT_TRUE(path_is_within("/r/a/b.pdf", "/r/a"));
    EXPECT_FALSE(path_is_within("/r", "/r/a"));
}

class MaterialRootTest : public CaseFixture {
protected:
    // A fresh prefix for each test object keeps its folders from overlapping those of another
    // test.
    std::string base = "/materials-" + core::new_uuid_v4();
    // The default identity is derived from the path, so different folders get different
    // identities. Passing one explicitly makes two paths stand for the same folder.
    MaterialRootCandidate folder(const std::string& rel, std::string identity = {}) {
        return {base + rel, base + rel, identity.empty() ? "linux:test:" + base + rel : identity};
    }
    // Commits only on success; a refusal leaves the transaction uncommitted when it goes out of
    // scope. Each call offers a new root id, so getting an old id back proves that the existing
    // row was kept.
    std::expected<MaterialRoot, MaterialRootError> reserve(const std::string& case_file, const MaterialRootCandidate& c) {
        auto txn = begin();
        auto r = reserve_material_root(txn->conn(), case_file, core::new_uuid_v4(), c);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // Commits before returning, because reserve() looks the case up in a later transaction. The
    // new case shares the fixture's data space and principal.
    std::string another_case() {
        const auto id = "case-" + core::new_uuid_v4();
        auto txn = begin();
        EXPECT_TRUE(create_case_file(txn->conn(), id, space, principal, "另案", CaseClassification::criminal));
        EXPECT_TRUE(txn->commit());
        return id;
    }
};

TEST_F(MaterialRootTest, OneRootPerCaseReservedAgainInPlace) {
    auto first = reserve(case_id, folder("/A"));
    ASSERT_TRUE(first) << first.error().text();
    auto again = reserve(case_id, folder("/A"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    // Moving the root to another folder updates the row in place: same id, one row, new canonical
    // path.
    auto moved = reserve(case_id, folder("/B"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, first->id);
    EXPECT_EQ(scalar("SELECT count(*) FROM material_roots WHERE owner_id = '" + case_id + "'"), 1);
    EXPECT_EQ(text("SELECT canonical_path FROM material_roots WHERE owner_id = '" + case_id + "'"), base + "/B");
}

TEST_F(MaterialRootTest, OverlappingRootsOfActiveCasesAreRefused) {
    ASSERT_TRUE(reserve(case_id, folder("/A")));
    const auto other = another_case();
    // Three ways to collide with "/A": a folder inside it, the parent that contains it, and an
    // unrelated path carrying its identity. The error names the root already reserved, not the one
    // asked for.
    for (const auto& c : {folder("/A/inner"), folder(""), folder("/Z", "linux:test:" + base + "/A")}) {
        auto r = reserve(other, c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "材料根与活动案件来源根冲突: " + base + "/A");
    }
    EXPECT_TRUE(reserve(other, folder("/AB")));
    // Once the first case is archived its folder is free.
    exec("UPDATE case_files SET archived_at = '2026-05-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    const auto third = another_case();
    EXPECT_TRUE(reserve(third, folder("/A/inner")));
    EXPECT_EQ(reserve(case_id, folder("/Q")).error().text(), "归档案件不能登记材料根");
    EXPECT_EQ(reserve("no-case", folder("/Q")).error().text(), "案件不存在");
}

class DocumentLinkTest : public MaterialRootTest {
protected:
    // The root is committed here, so the links made later in their own transactions can find it.
    void SetUp() override {
        MaterialRootTest::SetUp();
        ASSERT_TRUE(reserve(case_id, folder("/root")));
    }
    std::string document() {
        const auto id = "doc-" + core::new_uuid_v4();
        // Two UUID texts give 72 characters, cut below to the 64 of a SHA-256 in hex, so each
        // document has its own source hash.
        const auto hash = core::new_uuid_v4() + core::new_uuid_v4();
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             id + "', '" + space + "', '" + hash.substr(0, 64) + "', '" + std::string(64, 'e') +
             "', '2026-01-01T00:00:00+00:00')");
        return id;
    }
    // Paths resolve to themselves; the identity is whatever the test says.
    FileIdentityResolver resolver() {
        // Captures the fixture by pointer, so it must not outlive the test; edits to the map show
        // up in the next lookup.
        return [this](const std::filesystem::path& p) -> std::expected<ResolvedFileIdentity, SourceFileIdentityError> {
            auto found = identities.find(p.string());
            // A path absent from the map behaves like a deleted file.
            if (found == identities.end())
                return std::unexpected(SourceFileIdentityError{SourceFileIdentityError::Kind::Canonicalize,
                                                               p.string(), "No such file or directory"});
            return ResolvedFileIdentity{p, found->second};
        };
    }
    std::expected<DocumentLink, MaterialSourceError> link(const std::string& doc, const std::string& rel) {
        auto txn = begin();
        auto r = link_document_to_case_path(txn->conn(), case_id, doc, base + "/root" + rel, resolver());
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // Full path to identity. Two paths with one identity are the same file under two names.
    std::map<std::string, std::string> identities;
};

TEST_F(DocumentLinkTest, MovesKeepTheLinkAndNewContentStartsANewOne) {
    const auto doc = document();
    identities[base + "/root/a.pdf"] = "linux:f:1";
    // Same identity as a.pdf, which makes this a rename although the old path still resolves.
    identities[base + "/root/renamed.pdf"] = "linux:f:1";
    auto first = link(doc, "/a.pdf");
    ASSERT_TRUE(first) << first.error().text();
    auto again = link(doc, "/a.pdf");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    auto renamed = link(doc, "/renamed.pdf");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->id, first->id);
    EXPECT_EQ(renamed->canonical_path, base + "/root/renamed.pdf");

    // A different document at the same path does not take over the link: the old one is marked
    // unlinked and a new one is created.
    const auto changed = document();
    auto replaced = link(changed, "/renamed.pdf");
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->id, first->id);
    EXPECT_EQ(scalar("SELECT count(*) FROM document_links WHERE id = '" + first->id + "' AND unlinked_at IS NOT NULL"),
              1);
}

TEST_F(DocumentLinkTest, ACopyBesideItsOriginalGetsALinkOfItsOwnAndAMovedCopyTakesTheLink) {
    const auto doc = document();
    identities[base + "/root/借条.pdf"] = "linux:f:1";
    identities[base + "/root/证据/借条副本.pdf"] = "linux:f:2";
    auto original = link(doc, "/借条.pdf");
    ASSERT_TRUE(original) << original.error().text();
    // The same bytes in a second file while the first is still there.
    auto copy = link(doc, "/证据/借条副本.pdf");
    ASSERT_TRUE(copy) << copy.error().text();
    EXPECT_NE(copy->id, original->id);
    EXPECT_EQ(text("SELECT canonical_path FROM document_links WHERE id = '" + original->id + "' AND unlinked_at IS NULL"),
              base + "/root/借条.pdf");
    // Copied elsewhere and the original deleted: the document's link moves with it.
    const auto other = document();
    identities[base + "/root/合同.pdf"] = "linux:f:3";
    auto contract = link(other, "/合同.pdf");
    ASSERT_TRUE(contract);
    // With the old path gone, the same document under the new identity f:4 counts as moved and
    // keeps its link.
    identities.erase(base + "/root/合同.pdf");
    identities[base + "/root/证据/合同.pdf"] = "linux:f:4";
    auto moved = link(other, "/证据/合同.pdf");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, contract->id);
    EXPECT_EQ(moved->canonical_path, base + "/root/证据/合同.pdf");
    // Linked again where it now is: still the one link. A copy of it made
    // now gets its own, though the moved link kept the first file's identity.
    auto relinked = link(other, "/证据/合同.pdf");
    ASSERT_TRUE(relinked);
    EXPECT_EQ(relinked->id, contract->id);
    identities[base + "/root/合同副本.pdf"] = "linux:f:5";
    auto second = link(other, "/合同副本.pdf");
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, contract->id);
    // The moved link and the link of the f:5 copy are both active.
    EXPECT_EQ(scalar("SELECT count(*) FROM document_links WHERE document_id = '" + other + "' AND unlinked_at IS NULL"),
              2);
}

TEST_F(DocumentLinkTest, RefusalsWriteNothing) {
    const auto doc = document();
    identities["/elsewhere/x.pdf"] = "linux:f:9";
    auto txn = begin();
    // The path resolves, so the refusal comes from the root check and not from the resolver.
    auto outside = link_document_to_case_path(txn->conn(), case_id, doc, "/elsewhere/x.pdf", resolver());
    EXPECT_EQ(outside.error().text(), "来源路径不在该案件的活动 MaterialRoot 内");
    // This path is outside the root as well, so the answer shows that the document is checked
    // first.
    auto missing = link_document_to_case_path(txn->conn(), case_id, "no-doc", "/elsewhere/x.pdf", resolver());
    EXPECT_EQ(missing.error().text(), "Document 不存在");
}

TEST(NativeRelativePath, ValidityOnLinux) {
    // Only a whole piece of ".." is refused, so "a..b" passes, and bytes that are not UTF-8 are
    // allowed.
    for (const char* ok : {"a/b.pdf", "a\\b.pdf", "C:a", "a..b", "\xff\xfe/名.pdf"}) {
        EXPECT_TRUE(validate_relative_path(ok)) << ok;
    }
    // Leading, doubled and trailing slashes each leave an empty piece. Validation refuses these
    // and "." outright, where path_pieces would drop them.
    for (const char* bad : {"", "/a", "a//b", "a/", "./a", "a/../b", "a/./b"}) {
        EXPECT_FALSE(validate_relative_path(bad)) << bad;
    }
    // The native bytes keep 0xff exactly, while the display side carries U+FFFD in its place.
    const std::string raw = "dir/\xff.pdf";
    auto rec = new_native_relative_path(NativePathCodec::unix_bytes, {raw.begin(), raw.end()}, raw, "dir/\xef\xbf\xbd.pdf");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->display_file_name, "\xef\xbf\xbd.pdf");
    EXPECT_EQ(std::string(rec->native_relative_path.begin(), rec->native_relative_path.end()), raw);
}

TEST(NativeRelativePath, StoredCodecsDecode) {
    const std::string raw = "a/b";
    EXPECT_TRUE(decode_native_path("unix_bytes", {raw.begin(), raw.end()}, "a/b"));
    EXPECT_FALSE(decode_native_path("windows_utf16le", {'a', 0, 'b'}, "ab"));
    auto win = decode_native_path("windows_utf16le", {'a', 0, '\\', 0, 'b', 0}, "a\\b");
    ASSERT_TRUE(win);
    EXPECT_EQ(win->display_file_name, "b");
    // A drive prefix is refused here, though "C:a" is a valid native path on Linux.
    EXPECT_FALSE(decode_native_path("windows_utf16le", {'C', 0, ':', 0, '\\', 0, 'b', 0}, "C:\\b"));
    EXPECT_FALSE(decode_native_path("legacy_utf8", {0xff}, "x"));
    EXPECT_EQ(decode_native_path("ebcdic", {'a'}, "a").error(), "未知路径编码：ebcdic");
    EXPECT_EQ(decode_native_path("windows_utf16le", {'a', 0, 'b'}, "ab").error(), "windows_utf16le 路径字节数必须为偶数");
    // The stored bytes split on "\" into "a" and "..". The message quotes those bytes, not the
    // display path "a".
    EXPECT_EQ(decode_native_path("legacy_utf8", {'a', '\\', '.', '.'}, "a").error(), "相对路径无效：a\\..");
}

}  // namespace
}  // namespace qm::case_domain
