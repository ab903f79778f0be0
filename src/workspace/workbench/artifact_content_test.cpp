/*
 * Checks the locator and digest rules, the size limits, and the path from writing a body to
 * reading it back. The fixture gives each test its own temporary folder and a fresh artifact id;
 * its helpers write a body and pass the returned values straight to the reader. The failure tests
 * write a good version first, then damage the file or the values and compare the exact message,
 * because the message tells which check refused. One test covers the folder resolver that the
 * writer depends on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/managed_paths.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/db_test_support.h"
#include "workspace/workbench/artifact_content.h"

namespace qm::workbench {
namespace {

namespace fs = std::filesystem;

// Turns a result into one string, so accepted and refused inputs can share a table.
std::string error_of(const WorkbenchResult<void>& r) { return r ? std::string("ok") : r.error().text(); }

// Several inputs break more than one rule, and the expected message fixes which one is reported:
// "/etc/passwd" must fail as not relative. The last three rows fix what stays allowed: doubled
// separators, "." pieces, and a name that merely begins with two dots.
TEST(ArtifactContentRules, LocatorsAndDigestsAreCheckedInOrder) {
    struct Case {
        std::string locator, expected;
    };
    const std::vector<Case> cases = {
        {"", "workbench 非法输入:content_locator 不能为空"},
        {" \t\u3000", "workbench 非法输入:content_locator 不能为空"},
        {"/etc/passwd", "workbench 非法输入:content_locator 必须是相对路径"},
        {"\\server\\share", "workbench 非法输入:content_locator 必须是相对路径"},
        {"C:/x.md", "workbench 非法输入:content_locator 不得包含盘符或 scheme"},
        {"file:a.md", "workbench 非法输入:content_locator 不得包含盘符或 scheme"},
        {"a/../b.md", "workbench 非法输入:content_locator 不得包含路径穿越"},
        {"a\\..\\b.md", "workbench 非法输入:content_locator 不得包含路径穿越"},
        {"a//./b.md", "ok"},
        {"./a/b.md", "ok"},
        {"a/..b.md", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(validate_content_locator(c.locator)), c.expected) << c.locator;

    // A real digest is the starting point, so each variant below breaks a single rule: letter
    // case, 63 digits, 65 digits, or 64 characters that are not hexadecimal.
    const std::string digest = core::sha256_hex("正文");
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string bad = "workbench 非法输入:content_sha256 必须是 64 位小写十六进制";
    EXPECT_EQ(error_of(validate_content_sha256(digest)), "ok");
    EXPECT_EQ(error_of(validate_content_sha256(upper)), bad);
    EXPECT_EQ(error_of(validate_content_sha256(digest.substr(1))), bad);
    EXPECT_EQ(error_of(validate_content_sha256(digest + "0")), bad);
    EXPECT_EQ(error_of(validate_content_sha256(std::string(64, 'g'))), bad);
    // The other checks compare text only; this one fixes the error kind that callers can branch
    // on.
    EXPECT_EQ(validate_content_sha256("").error().kind, WorkbenchRepositoryError::Kind::InvalidInput);
}

// Both sides of the limit are tried: 1024 * 1024 = 1048576 is still editable, one byte more is
// not, and the message carries the exact byte count.
TEST(ArtifactContentRules, EditableSizeEndsAtOneMebibyte) {
    EXPECT_TRUE(check_editable_artifact_size(0));
    EXPECT_TRUE(check_editable_artifact_size(1048576));
    EXPECT_EQ(check_editable_artifact_size(1048577).error(),
              "正文有 1048577 字节，超过工作台可编辑上限 1MB。请用导出查看。");
}

// The writer passes its folder through this resolver, so a path that leaves the data folder has to
// fail without creating anything outside it.
TEST(ManagedAppDataPath, StaysInsideTheDataFolder) {
    qm::testing::TempDir dir;
    const fs::path v5 = dir.path() / "v5";
    fs::create_directories(v5);
    // The last argument asks for the folder to be created, which the is_directory check then
    // confirms.
    auto made = base::resolve_managed_appdata_path(v5, fs::path("artifacts") / "x", true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(v5 / "artifacts" / "x"));
    EXPECT_EQ(base::resolve_managed_appdata_path(v5, "../outside", true).error(),
              "managed AppData relative path is invalid");
    EXPECT_EQ(base::resolve_managed_appdata_path(v5, "/abs", true).error(), "managed AppData relative path is invalid");
    // The refusal alone is not enough: the folder must not have been made before the path was
    // rejected.
    EXPECT_FALSE(fs::exists(dir.path() / "outside"));
    // A link inside the folder does not lead the write out of it.
    fs::create_directories(dir.path() / "elsewhere");
    // The link sits inside the data folder and the relative path holds no "..", so only a check of
    // where the path really leads can refuse it.
    fs::create_directory_symlink(dir.path() / "elsewhere", v5 / "jump");
    EXPECT_EQ(base::resolve_managed_appdata_path(v5, fs::path("jump") / "y", true).error(),
              "managed AppData path escaped v5 root");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "y"));
}

// Shared setting for the tests that touch files. The helpers read the artifact member at call
// time, so a test that assigns a new id moves its later writes to another folder.
class ManagedArtifactContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths = db::testing::fresh_layout(dir);
        fs::create_directories(paths.artifacts_dir);
    }
    // A failed write is recorded and an empty content returned, so the test goes on to its own
    // checks instead of reading a value that is not there.
    ManagedArtifactContent write(const std::string& body) {
        auto w = write_managed_artifact_content(paths, artifact, body);
        EXPECT_TRUE(w) << w.error();
        return w.value_or(ManagedArtifactContent{});
    }
    // Passes the stored values on unchanged, so a test can damage any one of them and see how the
    // reader answers.
    std::expected<std::string, std::string> read(const ManagedArtifactContent& c) {
        return read_managed_artifact_content(paths.artifacts_dir, c.content_locator, c.content_sha256, c.byte_size);
    }
    fs::path file_of(const ManagedArtifactContent& c) { return paths.artifacts_dir / c.content_locator; }
    // Uses the error-code form of the iterator, so a folder that cannot be opened counts as 0
    // instead of throwing.
    size_t files_in(const fs::path& folder) {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }

    qm::testing::TempDir dir;
    base::V5Paths paths;
    std::string artifact = core::new_uuid_v4();
};

// Two writes of the same body must give two files: the name comes from a fresh UUID and not from
// the content, so equal digests do not share a file.
TEST_F(ManagedArtifactContentTest, WritesANewFilePerVersionAndReadsItBack) {
    const auto first = write("# 报告\n正文");
    const auto second = write("# 报告\n正文");
    EXPECT_NE(first.content_locator, second.content_locator);
    for (const auto& c : {first, second}) {
        ASSERT_TRUE(c.content_locator.starts_with(artifact + "/")) << c.content_locator;
        EXPECT_TRUE(c.content_locator.ends_with(".md"));
        // The artifact id takes 36 characters and the slash one, so the file's UUID starts at
        // offset 37 and is 36 long.
        EXPECT_TRUE(core::is_uuid_v4(c.content_locator.substr(37, 36))) << c.content_locator;
        EXPECT_EQ(c.content_sha256, core::sha256_hex("# 报告\n正文"));
        EXPECT_EQ(c.byte_size, static_cast<int64_t>(std::string("# 报告\n正文").size()));
        EXPECT_EQ(read(c).value_or("?"), "# 报告\n正文");
        // Readable and writable by the owner alone, matching the 0600 given at the write.
        EXPECT_EQ(fs::status(file_of(c)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Nothing but the two version files, no temporary left beside them.
    EXPECT_EQ(files_in(paths.artifacts_dir / artifact), 2u);
    // An upper-case id names the same lower-case folder.
    std::string upper = artifact;
    // Only letters change, so this is the same UUID in another spelling; the locator must come
    // back with the lower-case one.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto third = write_managed_artifact_content(paths, upper, "x");
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->content_locator.starts_with(artifact + "/"));
    EXPECT_EQ(write_managed_artifact_content(paths, "not-a-uuid", "x").error(), "成果身份无效");
}

// The limit is 20 * 1024 * 1024 = 20971520 bytes and is itself allowed. Reading the full body back
// also takes the reader through many rounds of its 64 KiB buffer.
TEST_F(ManagedArtifactContentTest, TwentyMebibytesAreWrittenOneByteMoreIsRefusedBeforeAnyFolder) {
    const std::string limit(20971520, 'a');
    const auto saved = write(limit);
    EXPECT_EQ(saved.byte_size, 20971520);
    EXPECT_EQ(read(saved).value_or("").size(), limit.size());

    // A second id is used because the first one already has a folder; only an untouched id can
    // show that the refusal came before the folder was made.
    const std::string other = core::new_uuid_v4();
    auto refused = write_managed_artifact_content(paths, other, limit + "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "成果正文超过 20MB，无法保存");
    EXPECT_FALSE(fs::exists(paths.artifacts_dir / other));
}

TEST_F(ManagedArtifactContentTest, AWriteThatCannotPrepareItsFolderSaysSo) {
    // The artifact's folder name is taken by a plain file.
    qm::testing::write_file(paths.artifacts_dir / artifact, "");
    // The name is a valid id and the body is small, so the write gets as far as making the folder
    // and fails there. Only the start of the message is compared, as the rest comes from the
    // resolver.
    auto w = write_managed_artifact_content(paths, artifact, "x");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("无法准备成果目录:")) << w.error();
}

// Each row writes a good version, applies one kind of damage and names the expected message.
// "altered" swaps one character for another of the same byte length, so only the digest can tell;
// "truncated" and "one byte longer" already fail on length. "parent step" would lead back to the
// right file and is refused all the same.
TEST_F(ManagedArtifactContentTest, AlteredTruncatedLinkedOrMisplacedFilesAreRefused) {
    const std::string body = "## 风险评估\n合同第三条约定不明。";
    struct Case {
        std::string name;
        // Takes the content by value and returns it, so a row can change the file on disk, the
        // stored values, or both.
        std::function<ManagedArtifactContent(ManagedArtifactContent)> damage;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"altered", [&](ManagedArtifactContent c) { qm::testing::write_file(file_of(c), "## 风险评估\n合同第四条约定不明。"); return c; },
         "受管产物版本摘要不匹配"},
        {"truncated", [&](ManagedArtifactContent c) { fs::resize_file(file_of(c), 5); return c; }, "受管产物版本摘要不匹配"},
        {"one byte longer", [&](ManagedArtifactContent c) { qm::testing::write_file(file_of(c), body + "x"); return c; },
         "受管产物版本摘要不匹配"},
        {"upper-case digest", [&](ManagedArtifactContent c) {
             for (char& ch : c.content_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return c; }, "受管产物版本摘要不匹配"},
        {"file made a link", [&](ManagedArtifactContent c) {
             // The link's target holds the correct body, so length and digest would match; the
             // refusal must come from the link itself.
             const fs::path outside = dir.path() / "outside.md";
             qm::testing::write_file(outside, body);
             fs::remove(file_of(c));
             fs::create_symlink(outside, file_of(c));
             return c; }, "受管产物路径不安全"},
        {"artifact folder made a link", [&](ManagedArtifactContent c) {
             // The file and its folder stay intact behind the link, which shows that links are
             // refused at the folder step as well.
             const fs::path moved = dir.path() / "moved";
             fs::rename(paths.artifacts_dir / artifact, moved);
             fs::create_directory_symlink(moved, paths.artifacts_dir / artifact);
             return c; }, "受管产物路径不安全"},
        {"locator names the folder", [&](ManagedArtifactContent c) { c.content_locator = artifact; return c; },
         "受管产物路径不安全"},
        {"a file where a folder belongs", [&](ManagedArtifactContent c) { c.content_locator += "/x.md"; return c; },
         "受管产物路径不安全"},
        {"missing file", [&](ManagedArtifactContent c) { fs::remove(file_of(c)); return c; }, "受管产物版本不可读"},
        {"leading dot", [&](ManagedArtifactContent c) { c.content_locator = "./" + c.content_locator; return c; },
         "受管产物 locator 无效"},
        {"parent step", [&](ManagedArtifactContent c) { c.content_locator = artifact + "/../" + c.content_locator; return c; },
         "受管产物 locator 无效"},
        {"absolute", [&](ManagedArtifactContent c) { c.content_locator = file_of(c).string(); return c; },
         "受管产物 locator 无效"},
        {"empty", [&](ManagedArtifactContent c) { c.content_locator.clear(); return c; }, "受管产物 locator 无效"},
        {"negative size", [&](ManagedArtifactContent c) { c.byte_size = -1; return c; }, "受管产物根或长度无效"},
    };
    for (const auto& c : cases) {
        // A new id for each row, since an earlier row may have left a link where its artifact
        // folder was.
        artifact = core::new_uuid_v4();
        const auto stored = c.damage(write(body));
        auto r = read(stored);
        // Stops the test here, because asking a successful result for its error is undefined.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    // Separators doubled and "." steps inside the locator read the same file.
    artifact = core::new_uuid_v4();
    auto stored = write(body);
    // Dropping 37 characters leaves the file name, so the locator reads "<id>//./<uuid>.md" and
    // reduces to the same two names.
    stored.content_locator = artifact + "//./" + stored.content_locator.substr(37);
    EXPECT_EQ(read(stored).value_or("?"), body);
}

// The locator, digest and size stay correct throughout, so only the root decides the answer.
TEST_F(ManagedArtifactContentTest, TheArtifactsFolderItselfMustBeAPlainAbsoluteFolder) {
    const auto stored = write("正文");
    auto read_at = [&](const fs::path& root) {
        return read_managed_artifact_content(root, stored.content_locator, stored.content_sha256, stored.byte_size);
    };
    EXPECT_EQ(read_at("relative/artifacts").error(), "受管产物根或长度无效");
    EXPECT_EQ(read_at(dir.path() / "nowhere").error(), "受管产物根不可读");
    // The link leads to the real artifacts folder, yet is refused: the root is checked without
    // following it.
    const fs::path link = dir.path() / "artifacts-link";
    fs::create_directory_symlink(paths.artifacts_dir, link);
    EXPECT_EQ(read_at(link).error(), "受管产物根不安全");
    // The root is now the version file itself, which exists but is no folder, so the answer is
    // unsafe and not unreadable.
    EXPECT_EQ(read_at(paths.artifacts_dir / stored.content_locator).error(), "受管产物根不安全");
    EXPECT_EQ(read_at(paths.artifacts_dir).value_or("?"), "正文");
}

// The text keeps its leading spaces and final newline, as the blank test only judges the body and
// trims nothing.
TEST_F(ManagedArtifactContentTest, AReportArtifactReadsAsNonBlankUtf8Text) {
    const auto text = write("  # 案件报告\n");
    EXPECT_EQ(read_report_artifact_text(paths.artifacts_dir, text.content_locator, text.content_sha256, text.byte_size)
                  .value_or("?"),
              "  # 案件报告\n");
    // Mixes ASCII white space with the full-width space U+3000, which must count as blank too.
    const auto blank = write(" \n\t\u3000 ");
    EXPECT_EQ(read_report_artifact_text(paths.artifacts_dir, blank.content_locator, blank.content_sha256,
                                        blank.byte_size).error(),
              "报告产物正文为空");
    // Two bytes that cannot occur in UTF-8 plus two characters of three bytes each make the 8
    // given as length.
    const auto binary = write(std::string("\xff\xfe报告", 8));
    EXPECT_EQ(read_report_artifact_text(paths.artifacts_dir, binary.content_locator, binary.content_sha256,
                                        binary.byte_size).error(),
              "报告产物不是 UTF-8 文本");
    // The text's locator with the other body's digest: the failure of the underlying read must
    // come through unchanged.
    EXPECT_EQ(read_report_artifact_text(paths.artifacts_dir, text.content_locator, blank.content_sha256,
                                        text.byte_size).error(),
              "受管产物版本摘要不匹配");
}

}  // namespace
}  // namespace qm::workbench
