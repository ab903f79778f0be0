/*
 * Exercises the path rules for a moved case folder and the relocation an import performs when a
 * known folder turns up at a new path. The path test calls the pure functions directly. The
 * fixture tests write a small case folder to disk, import it, add document links by SQL, rename
 * the folder and import it again. They then compare the warning codes, the stored root and the
 * stored link paths, so the rename has to come between the two imports.
 */
#include "workspace/case_import/relocation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "workspace/case_import/import_test_support.h"

namespace qm::case_import {
namespace {

namespace fs = std::filesystem;
using testing::ImportFixture;

TEST(RelocationPaths, LinuxFormsCompareByteForByte) {
    // The rows mark the edges of the component rule: "/Cases/AB" begins with the same characters
    // as "/Cases/A" but its last component differs, "/Cases" has too few components, and doubled
    // slashes, "." and a trailing slash do not count as components.
    const std::tuple<const char*, const char*, bool> within[] = {
        {"/Cases/A/sub/x.pdf", "/Cases/A", true}, {"/Cases/A/", "/Cases/A", true},
        {"/Cases//A/./b", "/Cases/A", true},      {"/cases/a/x.pdf", "/Cases/A", false},
        {"/Cases/AB", "/Cases/A", false},         {"/Cases", "/Cases/A", false},
    };
    for (const auto& [path, root, expected] : within) EXPECT_EQ(path_is_within(path, root), expected) << path;
    // The new root's trailing slash is not doubled in the result, and the multi-byte directory
    // name passes through unchanged.
    EXPECT_EQ(rebase_path_under_root("/old/Case/证据/B.pdf", "/old/Case", "/new/place/"), "/new/place/证据/B.pdf");
    EXPECT_EQ(rebase_path_under_root("/old/case/B.pdf", "/old/Case", "/new"), std::nullopt);
    // A link under neither old root comes back as it was, so documents kept outside the case
    // folder survive a move.
    EXPECT_EQ(rebase_document_link_path("/elsewhere/x.pdf", "/old", "/old", "/new", "/new"), "/elsewhere/x.pdf");
    // A link stored under the display root follows the display root.
    EXPECT_EQ(rebase_document_link_path("/home/u/link/a.pdf", "/data/case", "/home/u/link", "/data/moved", "/home/u/moved"),
              "/home/u/moved/a.pdf");
}

// Gives each test its own temporary directory. `folder` is the place before the move and `moved`
// the place after it; both lie under `base_dir`, so the rename stays on one file system and the
// directory keeps its inode.
class RelocationFixture : public ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        char tmpl[] = "/tmp/qm-relocate-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the template is a writable
        // array and is read only after the call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_dir = tmpl;
        folder = base_dir / "案件甲";
        moved = base_dir / "归档" / "案件甲";
        // Only the parent is created: rename needs it to exist and brings the last component along
        // itself.
        fs::create_directories(moved.parent_path());
        // Each text ends with its own relative path, so the four files differ in content.
        for (const char* rel : {"起诉状.txt", "证据/合同.txt", "证据/流水.txt", "证据/照片说明.txt"})
            write(folder / rel, std::string("本案材料正文，用于测试材料根迁移：") + rel);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(base_dir, ec);
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Imports whatever `folder` names at the time of the call. A failure is recorded without
    // stopping the test, and the caller then gets an empty id.
    std::string import_case() {
        auto r = import(folder, no_runtime());
        EXPECT_TRUE(r) << (r ? "" : std::string(r.error().code()));
        return r ? r->case_id : "";
    }
    // Writes the rows directly, so a link may name a file that was never on disk. The fresh
    // document id also feeds the hash and the file identity, which keeps several links in one case
    // distinct.
    void link(const std::string& case_id, const std::string& path) {
        const std::string doc = "doc-" + core::new_uuid_v4();
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             doc + "', '" + space + "', '" + core::sha256_hex(doc) + "', '" + std::string(64, 'b') +
             "', '2026-01-01T00:00:00+00:00')");
        exec("INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + doc + "', '" +
             case_id + "', '" + path + "', '" + path + "', 'linux:1:" + doc + "', '2026-01-01T00:00:00+00:00')");
    }
    std::vector<std::string> link_paths(const std::string& case_id) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(
            "SELECT canonical_path FROM document_links WHERE case_file_id = ?1 ORDER BY canonical_path");
        (void)st->bind(1, case_id);
        // A failed step ends the loop just as the last row does, so a database error shows up as
        // missing paths in the caller's comparison.
        std::vector<std::string> out;
        while (st->step().value_or(false)) out.push_back(st->column_text(0));
        return out;
    }
    std::string root_path(const std::string& case_id) {
        return text("SELECT canonical_path FROM material_roots WHERE owner_id = '" + case_id + "'");
    }

    fs::path base_dir, folder, moved;
};

TEST_F(RelocationFixture, MovedFolderIsReattachedWithItsLinksRebased) {
    const std::string case_id = import_case();
    link(case_id, (folder / "起诉状.txt").string());
    link(case_id, (folder / "证据/合同.txt").string());
    link(case_id, "/elsewhere/不相干.pdf");
    // After the rename nothing is left at the old path; a folder still present there makes the
    // import decline the move, as the next test shows.
    fs::rename(folder, moved);

    auto again = import(moved, no_runtime());
    ASSERT_TRUE(again) << again.error().code();
    EXPECT_TRUE(again->existing);
    EXPECT_EQ(again->case_id, case_id);
    EXPECT_NE(std::find(again->warning_codes.begin(), again->warning_codes.end(), "material_root_relocated"),
              again->warning_codes.end());
    EXPECT_EQ(root_path(case_id), moved.string());
    const std::vector<std::string> expected = {"/elsewhere/不相干.pdf", (moved / "证据/合同.txt").string(),
                                               (moved / "起诉状.txt").string()};
    // Both sides are sorted the same way, so the comparison does not depend on the database's
    // ordering.
    auto paths = link_paths(case_id);
    std::sort(paths.begin(), paths.end());
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(paths, sorted);
    // The rebased links read the lawyer's files at their new place.
    for (const auto& p : paths) {
        if (p.starts_with("/elsewhere")) continue;
        std::ifstream in(p, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("本案材料正文"), std::string::npos) << p;
    }
    // The move was rescanned: one more generation, the files all still there.
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE case_file_id = '" + case_id + "'"), 2);
    EXPECT_EQ(count("SELECT missing_count FROM case_material_change_sets WHERE case_file_id = '" + case_id + "'"), 0);
    // Importing the new place again reuses the case without another relocation.
    auto third = import(moved, no_runtime());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->case_id, case_id);
    EXPECT_EQ(std::count(third->warning_codes.begin(), third->warning_codes.end(), "material_root_relocated"), 0);
}

// Each declined move must still reuse the case and report its own code, while the root and the
// link keep the old path.
TEST_F(RelocationFixture, DeclinedRelocationsReuseTheCaseAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& old_place, const fs::path& new_place)> after_move;
        const char* code;
    };
    const Case cases[] = {
        {"another folder now at the old place",
         [](const fs::path& old_place, const fs::path&) { fs::create_directories(old_place); },
         "material_root_relocate_declined_previous_root_present"},
        {"fewer than half of the known files at their places",
         [](const fs::path&, const fs::path& new_place) {
             // Three of the four imported files go, leaving 1 of 4 at its known place, which is
             // under half.
             fs::remove(new_place / "证据/合同.txt");
             fs::remove(new_place / "证据/流水.txt");
             fs::remove(new_place / "证据/照片说明.txt");
         },
         "material_root_relocate_declined_path_overlap"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The database lives on across the rows, so each row gets a folder of its own. The members
        // are reassigned because import_case reads `folder`.
        folder = base_dir / ("案件" + std::to_string(++n));
        moved = base_dir / "归档" / folder.filename();
        for (const char* rel : {"起诉状.txt", "证据/合同.txt", "证据/流水.txt", "证据/照片说明.txt"})
            write(folder / rel, std::string("本案材料正文，用于测试材料根迁移：") + rel);
        const std::string case_id = import_case();
        link(case_id, (folder / "起诉状.txt").string());
        fs::rename(folder, moved);
        c.after_move(folder, moved);
        auto again = import(moved, no_runtime());
        // A failure here ends the whole test, so later rows would not run.
        ASSERT_TRUE(again);
        EXPECT_EQ(again->case_id, case_id);
        EXPECT_NE(std::find(again->warning_codes.begin(), again->warning_codes.end(), c.code), again->warning_codes.end());
        EXPECT_EQ(root_path(case_id), folder.string());
        EXPECT_EQ(link_paths(case_id), std::vector<std::string>{(folder / "起诉状.txt").string()});
    }
}

}  // namespace
}  // namespace qm::case_import
