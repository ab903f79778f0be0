/*
 * Builds small folder trees on disk, walks them and checks what comes back: the listed files, the
 * reason codes, the grouped exclusions, the issue messages and the partial flag. One shared
 * fixture holds a tree with examples of many rules, and its tests walk that tree with default
 * options, with exemptions and with a sink. The standalone tests make conditions the tree does not
 * hold, such as a pipe, a missing root, folders without permissions or chosen modification times.
 * Expectations compare exact reason codes and message texts, so a changed code or wording in the
 * walk must be changed here too.
 */
#include "case/materials/material_walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation/core/time.h"
#include "case/materials/file_identity.h"
#include "fs_test_support.h"

namespace qm::materials {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using qm::testing::write_file;

// Compares the display text, not the native bytes, so a name with invalid UTF-8 would have to be
// given in its U+FFFD form. The pointer leads into `w.files` and lasts no longer than `w`; nullptr
// means the walk did not list the path.
const WalkFileEntry* find_file(const MaterialFolderWalk& w, std::string_view display) {
    for (const auto& f : w.files)
        if (f.native_path.display_relative_path == display) return &f;
    return nullptr;
}

// Matches the bare file name and answers the first hit, so a name used in two folders would be
// ambiguous. The tree has two files called a.pdf, but the one under __MACOSX must not be listed at
// all.
const ClassifiedMaterial* find_material(const MaterialFolderWalk& w, std::string_view name) {
    for (const auto& m : w.classified_materials)
        if (m.file_name == name) return &m;
    return nullptr;
}

class MaterialWalkTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Eighteen characters, enough to pass the short-text check that the single character in
        // 短.txt fails.
        const std::string text = "这是一份足够长的民事起诉状正文内容。";
        write_file(dir / "一审/起诉状.pdf", "%PDF-1.4 起诉状");
        write_file(dir / "一审/证据清单.txt", text);
        write_file(dir / ".git/config", "[core]");
        write_file(dir / ".git/hooks/pre-commit", "#!/bin/sh");
        write_file(dir / "Thumbs.db", "x");
        write_file(dir / "~$起诉状.docx", "x");
        write_file(dir / "__MACOSX/a.pdf", "x");
        write_file(dir / ".env", "SECRET=1");
        // The capital letters make the intermediate-file rule show that it does not depend on a
        // lower-case ending.
        write_file(dir / "report.PART", "x");
        // This name and the next differ by the `_box_2` part: the first must be taken for an image
        // fragment and the second must stay in.
        write_file(dir / "img_in_1_box_2.png", "x");
        write_file(dir / "img_in_1.png", "x");
        write_file(dir / "OCR-Output/x.pdf", "x");
        // The draft folder is excluded even with the diligence option off, while the report
        // directly under 产出 is excluded once that option is on.
        write_file(dir / "产出/过程稿/草稿.pdf", "x");
        write_file(dir / "产出/报告.pdf", "x");
        write_file(dir / "_archive/a.pdf", "x");
        write_file(dir / "短.txt", "短");
        write_file(dir / "录音.m4a", "x");
        write_file(dir / "材料.zip", "x");
        // One link leads back inside the root and the other leaves it. The first gets a skip
        // reason and the second an exclusion reason, so the walk has to tell the two targets
        // apart.
        fs::create_directory_symlink(dir / "一审", dir / "link_inside");
        fs::create_symlink("/etc/hostname", dir / "link_out");
    }
    TempDir dir;
};

TEST_F(MaterialWalkTree, ClassifiesExcludesAndDrops) {
    const auto w = walk_material_folder(dir.path(), {});
    EXPECT_FALSE(w.partial);
    EXPECT_TRUE(w.issues.empty());

    // System metadata leaves no trace anywhere.
    for (const auto& f : w.files) {
        EXPECT_NE(f.file_name, "Thumbs.db");
        EXPECT_FALSE(f.file_name.starts_with("~$"));
        // The whole path is searched because the file beneath that folder is called a.pdf, which
        // says nothing about where it came from.
        EXPECT_EQ(f.native_path.display_relative_path.find("__MACOSX"), std::string::npos);
    }

    // The expected stage equals the name of the parent folder and the expected kind equals the
    // file name without its ending.
    const auto* complaint = find_material(w, "起诉状.pdf");
    ASSERT_NE(complaint, nullptr);
    EXPECT_EQ(complaint->procedural_stage, std::optional<std::string>("一审"));
    EXPECT_EQ(complaint->document_kind, std::optional<std::string>("起诉状"));
    // The size counts bytes, not characters: 9 for the ASCII part with its space and 3 for each of
    // the three Chinese characters, 18 in all.
    EXPECT_EQ(complaint->byte_size, std::string("%PDF-1.4 起诉状").size());
    EXPECT_NE(find_material(w, "证据清单.txt"), nullptr);
    EXPECT_NE(find_material(w, "a.pdf"), nullptr);  // under _archive: no rule

    // One grouped entry for .git; its files carry the folder's reason.
    const auto git_entries = std::count_if(w.pre_excluded.begin(), w.pre_excluded.end(),
                                           [](const auto& e) { return e.key.starts_with(".git"); });
    // The prefix also matches keys such as `.git/hooks`, so a separate entry for the nested folder
    // would raise the count to 2 and fail here.
    EXPECT_EQ(git_entries, 1);
    EXPECT_EQ(std::count(w.pre_excluded.begin(), w.pre_excluded.end(),
                         PreExcludedEntry{".git", "configured_ignored_directory", true}), 1);
    ASSERT_NE(find_file(w, ".git/hooks/pre-commit"), nullptr);
    EXPECT_EQ(find_file(w, ".git/hooks/pre-commit")->exclusion_reason,
              std::optional<std::string>("configured_ignored_directory"));

    // An excluded file stays in `files` and carries its reason there, so each row checks both that
    // the path is listed and that the code is exactly this one.
    const std::pair<const char*, const char*> reasons[] = {
        {".env", "hidden_or_system_file"},
        {"report.PART", "intermediate_file"},
        {"img_in_1_box_2.png", "external_tool_image_fragment"},
        {"OCR-Output/x.pdf", "external_ocr_output_directory"},
        {"产出/过程稿/草稿.pdf", "agent_draft_history"},
        {"短.txt", "direct_text_too_short"},
        {"link_out", "external_symlink_not_followed"},
    };
    for (const auto& [path, reason] : reasons) {
        const auto* f = find_file(w, path);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(f->exclusion_reason, std::optional<std::string>(reason)) << path;
    }
    EXPECT_FALSE(find_file(w, "img_in_1.png")->exclusion_reason);
    EXPECT_FALSE(find_file(w, "产出/报告.pdf")->exclusion_reason);  // not a diligence project
    // A skip reason is kept apart from an exclusion: the import rules let these two files in, but
    // their formats cannot be used as they are.
    EXPECT_EQ(find_file(w, "录音.m4a")->skip_reason, std::optional<std::string>("audio_transcription_pending"));
    EXPECT_EQ(find_file(w, "材料.zip")->skip_reason, std::optional<std::string>("unsupported_material_format"));

    // A link to a folder inside the root is one entry, never followed.
    const auto* inside = find_file(w, "link_inside");
    ASSERT_NE(inside, nullptr);
    EXPECT_FALSE(inside->exclusion_reason);
    EXPECT_EQ(inside->skip_reason, std::optional<std::string>("unsupported_material_symlink"));
    EXPECT_EQ(find_file(w, "link_inside/起诉状.pdf"), nullptr);
    EXPECT_EQ(find_material(w, "link_inside"), nullptr);
}

TEST_F(MaterialWalkTree, OptionsExemptFilesAndFolders) {
    MaterialWalkOptions o;
    o.allowed_files = {".env"};
    // The codec is not given and keeps its default `unix_bytes`, which is also what the walk
    // reports for names here. A different codec would make the two paths unequal.
    o.allowed_native_files = {NativeRelativePath{"OCR-Output/x.pdf", "OCR-Output/x.pdf", "x.pdf"}};
    o.diligence_project = true;
    const auto w = walk_material_folder(dir.path(), o);
    EXPECT_EQ(find_file(w, ".env"), nullptr);  // an allowed dot-file is dropped
    const auto* allowed = find_file(w, "OCR-Output/x.pdf");
    ASSERT_NE(allowed, nullptr);
    EXPECT_FALSE(allowed->exclusion_reason);
    // The exemption has to bring the file among the classified materials as well, not just clear
    // its reason in `files`.
    EXPECT_NE(std::find_if(w.classified_materials.begin(), w.classified_materials.end(),
                           [](const auto& m) { return m.path_text.ends_with("OCR-Output/x.pdf"); }),
              w.classified_materials.end());
    // With default options the same file has no exclusion reason; `diligence_project` alone makes
    // the difference.
    EXPECT_EQ(find_file(w, "产出/报告.pdf")->exclusion_reason,
              std::optional<std::string>("independent_agent_output_directory"));
}

TEST_F(MaterialWalkTree, TheSinkIsToldOfEveryListedFileAtItsIndex) {
    std::vector<std::pair<size_t, std::string>> told;
    // The path is copied out because the entry is lent for the call, and a reference into a
    // growing vector would not survive the next reallocation.
    const auto w = walk_material_folder(dir.path(), {}, [&](size_t index, const WalkFileEntry& f) {
        told.emplace_back(index, f.native_path.display_relative_path);
    });
    // Equal sizes, with index i found at place i, mean one call per listed file, in list order,
    // with no repeats and no gaps.
    ASSERT_EQ(told.size(), w.files.size());
    for (size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].first, i);
        EXPECT_EQ(told[i].second, w.files[i].native_path.display_relative_path);
    }
    // The same walk without a sink.
    const auto plain = walk_material_folder(dir.path(), {});
    // Files are compared by position, so the two walks of the unchanged tree must also agree on
    // the order, with or without a sink.
    ASSERT_EQ(plain.files.size(), w.files.size());
    for (size_t i = 0; i < w.files.size(); ++i)
        EXPECT_EQ(plain.files[i].native_path, w.files[i].native_path);
}

// A pseudo file system mounted inside the folder is left out and never
// walked: /dev holds devpts at /dev/pts on this machine's kind of system.
TEST(MaterialWalk, APseudoFileSystemInsideTheFolderIsNotWalked) {
    if (pseudo_file_system_of("/dev/pts") != std::optional<std::string>("devpts"))
        GTEST_SKIP() << "no devpts mounted at /dev/pts";
    EXPECT_EQ(pseudo_file_system_of("/proc"), std::optional<std::string>("proc"));
    TempDir dir;
    // An ordinary temporary folder must give no name, or real material folders could be mistaken
    // for pseudo file systems.
    EXPECT_EQ(pseudo_file_system_of(dir.path()), std::nullopt);
    const auto w = walk_material_folder("/dev", {});
    EXPECT_NE(std::find(w.pre_excluded.begin(), w.pre_excluded.end(), PreExcludedEntry{"pts", "system_directory", true}),
              w.pre_excluded.end());
    // The slash limits the check to what lies beneath the folder; another device whose name merely
    // begins with pts is no failure.
    for (const auto& f : w.files)
        EXPECT_FALSE(f.native_path.display_relative_path.starts_with("pts/")) << f.native_path.display_relative_path;
}

TEST(MaterialWalk, MetadataRootIsEmptyAndNotPartial) {
    TempDir dir;
    write_file(dir / "__MACOSX/a.pdf", "x");
    // The metadata folder is itself the root here. Leaving its content out is a rule and not a
    // read failure, hence no partial flag.
    const auto w = walk_material_folder(dir / "__MACOSX", {});
    EXPECT_TRUE(w.files.empty());
    EXPECT_FALSE(w.partial);
}

TEST(MaterialWalk, APipeNamedLikeATextIsListedWithoutBeingRead) {
    TempDir dir;
    write_file(dir / "空.txt", " ");
    const fs::path pipe = dir / "录音.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for reading normally waits until someone opens it for writing, which nobody
    // does here. The guard turns such a wait into a failed expectation instead of a test run that
    // never ends.
    qm::testing::FifoHangGuard guard({pipe});
    const auto w = walk_material_folder(dir.path(), {});
    guard.finish();
    EXPECT_FALSE(guard.hung()) << "the walk waited on a pipe";
    // Its content is for the hashing to refuse; the walk only lists it.
    const auto* f = find_file(w, "录音.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->exclusion_reason);
    EXPECT_FALSE(f->metadata_failed);
    EXPECT_NE(find_material(w, "录音.txt"), nullptr);
    EXPECT_FALSE(w.partial);
    // A short regular text next to it is still judged by its content.
    ASSERT_NE(find_file(w, "空.txt"), nullptr);
    EXPECT_EQ(find_file(w, "空.txt")->exclusion_reason, std::optional<std::string>("direct_text_too_short"));
}

TEST(MaterialWalk, UnreadableRootIsPartialWithOneIssue) {
    TempDir dir;
    const auto w = walk_material_folder(dir / "missing", {});
    EXPECT_TRUE(w.partial);
    EXPECT_TRUE(w.unreadable_folders.empty());
    // A root that cannot be read is not named in `unreadable_folders`, so this flag is what tells
    // a caller that something beyond that list is missing.
    EXPECT_TRUE(w.unnamed_gaps);
    EXPECT_EQ(w.issues, std::vector<std::string>{"无法扫描文件夹：没有读取权限或连接中断"});
}

TEST(MaterialWalk, UnreadableFoldersAreCapped) {
    // Root reads every folder, so the walk runs in a child without privileges,
    // over a tree outside the private test home.
    char tmpl[] = "/tmp/qm-walk-unreadable-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root(tmpl);
    // mkdtemp creates the folder with mode 0700. Without these rights the unprivileged child could
    // not list the root, and the test would measure an unreadable root instead of unreadable
    // subfolders.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (int i = 0; i < 30; ++i) {
        const auto sub = root / ("sub" + std::to_string(i));
        fs::create_directories(sub);
        fs::permissions(sub, fs::perms::none);
    }
    // Packs the result into one string that the child can hand back: partial flag, named folders,
    // unnamed gaps, number of issues and the last issue.
    auto summary = [&] {
        const auto w = walk_material_folder(root, {});
        return std::to_string(w.partial) + " " + std::to_string(w.unreadable_folders.size()) + " " +
               std::to_string(w.unnamed_gaps) + " " + std::to_string(w.issues.size()) + " " +
               (w.issues.empty() ? "" : w.issues.back());
    };
    // Without root rights the permission bits already bind this process, so the walk can run
    // directly.
    auto walk = [&] { return qm::testing::running_as_root() ? qm::testing::run_as_nobody(summary) : summary(); };
    const std::string thirty = walk();
    // Ten of them readable again: every folder left out is named.
    for (int i = 20; i < 30; ++i) fs::permissions(root / ("sub" + std::to_string(i)), fs::perms::owner_all | fs::perms::others_all);
    const std::string twenty = walk();
    std::error_code ec;
    fs::remove_all(root, ec);
    // Of 30 unreadable folders 20 are named, with one message for each; the other 10 share a 21st
    // message and set the unnamed-gaps flag.
    EXPECT_EQ(thirty, "1 20 1 21 另有 10 条扫描错误未逐条显示，请检查文件夹权限或网络盘连接");
    // Exactly 20 still fit the list: no summary message, no unnamed gaps, but the walk stays
    // partial.
    EXPECT_EQ(twenty, "1 20 0 20 无法扫描文件夹：没有读取权限或连接中断");
}

TEST(MaterialWalk, NonUtf8NamesKeepTheirExactBytes) {
    TempDir dir;
    const std::string raw = "\xb2\xe2\xca\xd4.pdf";  // GBK bytes, not UTF-8
    write_file(dir.path() / raw, "x");
    const auto w = walk_material_folder(dir.path(), {});
    ASSERT_EQ(w.files.size(), 1u);
    EXPECT_EQ(w.files[0].native_path.native_bytes, raw);
    EXPECT_EQ(w.files[0].native_path.codec, NativePathCodec::unix_bytes);
    EXPECT_NE(w.files[0].native_path.display_file_name, raw);  // shown with U+FFFD
    EXPECT_FALSE(w.partial);
}

TEST(MaterialWalk, Helpers) {
    // Spaces, underscores and capitals are accepted alike, but the whole name must match: the
    // plural two lines down is refused.
    EXPECT_TRUE(is_ignored_material_folder("ocr output"));
    EXPECT_TRUE(is_ignored_material_folder("OCR_Output"));
    EXPECT_FALSE(is_ignored_material_folder("ocr outputs"));
    EXPECT_TRUE(is_under_allowed_directory("a/b/c.pdf", {"a/b"}));
    // `a/bc` begins with the text `a/b` but is a sibling folder, so the comparison has to stop at
    // whole path segments.
    EXPECT_FALSE(is_under_allowed_directory("a/bc/c.pdf", {"a/b"}));
    // The same name is a system folder directly under the root and an ordinary one at depth 2.
    EXPECT_EQ(system_directory_key(1, "卷宗装订"), std::optional<std::string>("quillmark_archive_output_directory"));
    EXPECT_EQ(system_directory_key(2, "卷宗装订"), std::nullopt);
    EXPECT_EQ(agent_output_folder_reason({"x", "_卷宗台"}), std::optional<std::string>("agent_fact_board_output"));
    EXPECT_EQ(walk_display_relative_path("/r/root", "/r/root/a/b.pdf"), "a/b.pdf");
    // A path outside the root falls back to its own text without the leading slash.
    EXPECT_EQ(walk_display_relative_path("/r/root", "/other/b.pdf"), "other/b.pdf");
}

TEST(MaterialWalk, ModifiedTimeIsRfc3339Utc) {
    TempDir dir;
    write_file(dir / "a.pdf", "x");
    // Covers whole seconds, fractions with 2, 6 and 9 significant digits, a leap day plus 5
    // nanoseconds, and a time before the epoch, where seconds are negative and rounding towards
    // zero would give the wrong day.
    const struct timespec cases[] = {{1700000000, 0}, {1700000000, 42000000}, {1700000000, 123456000},
                                     {1700000000, 123456789}, {951782400, 5}, {-86401, 0}};
    for (const auto& ts : cases) {
        const struct timespec times[2] = {ts, ts};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.pdf").c_str(), times, 0), 0);
        const auto w = walk_material_folder(dir.path(), {});
        ASSERT_EQ(w.files.size(), 1u);
        // The expected text comes from the shared formatter, so the walk must agree with it digit
        // for digit, including how many fraction digits it writes.
        const auto expected = core::format_rfc3339(core::SystemTime{} + std::chrono::seconds{ts.tv_sec} +
                                                   std::chrono::nanoseconds{ts.tv_nsec});
        EXPECT_EQ(w.files[0].modified_at, std::optional<std::string>(expected)) << ts.tv_sec << "." << ts.tv_nsec;
    }
}

TEST(MaterialWalk, CountClassifiedMaterials) {
    TempDir dir;
    write_file(dir / "a.pdf", "12345");
    write_file(dir / "b/c.docx", "123");
    write_file(dir / "d.zip", "1");  // a skip reason still counts as classified
    const auto c = count_classified_materials(dir.path());
    EXPECT_EQ(c.count, 3u);
    // 5 + 3 + 1 bytes: the zip counts towards the size as well as the number.
    EXPECT_EQ(c.total_bytes, 9u);
}

}  // namespace
}  // namespace qm::materials
