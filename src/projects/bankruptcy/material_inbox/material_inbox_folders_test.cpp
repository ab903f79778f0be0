/*
 * Drives the receiving area against real files in a temporary directory and checks both the
 * returned values or error texts and what is left on disk. The usual path allocates a folder under
 * the root, copies a file or writes a receipt through the relative path that came back, then reads
 * the result from disk. Refusals are mostly table-driven, with each row pairing one arrangement
 * with its exact answer. Error texts and the receipt layout are compared literally, so changing
 * either in the implementation means changing it here too. Several tests run their steps in a
 * fixed order because later checks rely on folders, files or receipts made earlier.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/base/log_test_support.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;

// Ids of 64 characters, the length the reader accepts; the entry with id "short" in the version
// test is dropped even though its status is "downloaded".
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A case material folder of the test's own.
struct InboxFolders : ::testing::Test {
    db::testing::TempDir dir;
    // One level below the temporary directory, so tests can place link targets and downloads
    // outside the root yet still inside the directory of the test.
    fs::path root;
    InboxFolder folder{"recS1", {"recT1"}, "2026-05-01", "张三 债权审查"};

    void SetUp() override {
        // The temporary path may itself run through a link on some systems, and a root reached
        // through a link is refused, so links are resolved first. The folder name is appended
        // afterwards because canonical needs a path that exists.
        root = fs::canonical(dir.path()) / "材料";
        fs::create_directories(root);
    }
    // Makes missing parent folders and replaces the content of an existing file, which lets a test
    // change a file in place by calling it again.
    static void put(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Builds only the record of a received file, with the size and digest of "abc"; nothing is
    // created on disk, and the receipt functions accept the path without such a file.
    static InboxFileResult got(const std::string& id, const std::string& name, const std::string& relative) {
        return InboxFileResult{id, name, true, std::nullopt, relative, 3, core::sha256_hex("abc")};
    }
};

TEST_F(InboxFolders, AFolderIsNewEveryTimeAndNeverFollowsALink) {
    const std::string base = "飞书收件/2026-05-01 张三 债权审查";
    // Comparing the expected object directly with a string holds only when it carries a value, so
    // a failure shows up here without a separate success check.
    EXPECT_EQ(allocate_inbox_directory(root, folder), base + "/");
    EXPECT_EQ(allocate_inbox_directory(root, folder), base + " (2)/");
    // A plain file of the next name is passed over.
    put(root / "飞书收件" / "2026-05-01 张三 债权审查 (3)", "x");
    EXPECT_EQ(allocate_inbox_directory(root, folder), base + " (4)/");

    // A link of the first name stops, without trying further names.
    InboxFolder other = folder;
    other.directory_name = "李四 申报";
    // The target is an existing directory, so the refusal comes from the entry being a link and
    // not from a dangling target.
    fs::create_directory_symlink(dir.path(), root / "飞书收件" / "2026-05-01 李四 申报");
    auto linked = allocate_inbox_directory(root, other);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "无法新建本次收件目录，未覆盖已有收件。");
    // A taken name normally leads on to " (2)"; its absence shows that the link ended the search.
    EXPECT_FALSE(fs::exists(root / "飞书收件" / "2026-05-01 李四 申报 (2)"));
}

TEST_F(InboxFolders, TheReceivingAreaAndTheRootMustBePlainFolders) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> arrange;  // answers the root to use
        std::string answer;
        bool root_logged = false;  // a root that changed is logged, a missing one is not
    };
    // Each arrange function receives a root of its own and may return a different path, such as a
    // link to that root, which then becomes the root under test. A bad receiving area and a bad
    // root give different texts.
    const std::vector<Case> cases = {
        {"receiving area is a link",
         [&](const fs::path& r) {
             fs::create_directories(r.parent_path() / "elsewhere");
             fs::create_directory_symlink(r.parent_path() / "elsewhere", r / "飞书收件");
             return r;
         },
         "收件目录不是普通文件夹或包含符号链接，已停止写入。"},
        {"receiving area is a file",
         [&](const fs::path& r) {
             put(r / "飞书收件", "x");
             return r;
         },
         "收件目录不是普通文件夹或包含符号链接，已停止写入。"},
        {"root reached through a link",
         [&](const fs::path& r) {
             fs::create_directory_symlink(r, r.parent_path() / "link");
             return r.parent_path() / "link";
         },
         "关联材料目录已变化或变为链接，已停止写入。", true},
        {"root is a file",
         [&](const fs::path& r) {
             put(r / "file", "x");
             return r / "file";
         },
         "关联材料目录已变化或变为链接，已停止写入。", true},
        {"root gone", [&](const fs::path& r) { return r / "missing"; }, "材料目录不可用。"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A numbered parent for each row keeps links and files placed beside one root from
        // colliding with those of another row.
        const fs::path own = root / std::to_string(++n) / "材料";
        fs::create_directories(own);
        // Taken before the call, so that the count below covers this row's call and not the log
        // lines of earlier rows.
        const base::testing::LogMark mark;
        auto made = allocate_inbox_directory(c.arrange(own), folder);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.answer);
        EXPECT_EQ(mark.lines_with("[bankruptcy] material_inbox_failed stage=allocate_root").size(),
                  c.root_logged ? 1u : 0u);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "2026-05-01 张三 债权审查"));
}

TEST_F(InboxFolders, ALongNameIsCutOnACharacterBoundary) {
    folder.directory_name.clear();
    // 61 characters of 3 bytes make 183 bytes, or 194 with the date and space, which is over the
    // 180-byte cut. A 57th whole character would end at byte 182, so the cut falls back to 56
    // characters and 179 bytes.
    for (int i = 0; i < 61; ++i) folder.directory_name += "债";
    const std::string base = inbox_directory_base_name("2026-05-01 " + folder.directory_name);
    EXPECT_EQ(base.size(), 179u);  // 11 bytes of date and space, then 56 whole characters
    EXPECT_TRUE(core::is_valid_utf8(base));
    // The suffix adds 8 bytes to the 179, giving 187, so a numbered name still fits the 200-byte
    // limit for safe names.
    EXPECT_TRUE(is_safe_inbox_name(base + " (10000)"));
    EXPECT_EQ(allocate_inbox_directory(root, folder), "飞书收件/" + base + "/");
}

TEST_F(InboxFolders, OnlyTheTwoKnownShapesOfFolderAreWalked) {
    // Creates the folder that the first two rows walk: it is found without create_last and refused
    // as already existing with it.
    ASSERT_TRUE(allocate_inbox_directory(root, folder));
    struct Case {
        std::string relative;
        bool create_last;
        std::optional<std::string> answer;  // none: the folder is answered
    };
    // The older-layout row has no trailing slash and its eight-digit parent does not exist yet, so
    // both levels are made in one call. "a/b" has two levels as well but not the hex and uuid
    // shape, and is refused. The last row shows that without create_last a missing folder is an
    // error and is not created.
    const std::vector<Case> cases = {
        {"飞书收件/2026-05-01 张三 债权审查/", false, std::nullopt},
        {"飞书收件/2026-05-01 张三 债权审查/", true, "无法新建本次收件目录，未覆盖已有收件。"},
        {"飞书收件/0a1b2c3d/123e4567-e89b-42d3-a456-426614174000", true, std::nullopt},
        {"飞书收件/../outside", true, "收件目录范围无效。"},
        {"飞书收件/a/b", true, "收件目录范围无效。"},
        {"其他/新目录", true, "收件目录范围无效。"},
        {"飞书收件/a\\b", true, "收件目录范围无效。"},
        {"飞书收件/a:b", true, "收件目录范围无效。"},
        {"飞书收件/尚无/", false, "无法核对收件目录。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        auto walked = ensure_inbox_directory(root, c.relative, c.create_last);
        if (c.answer) {
            ASSERT_FALSE(walked);
            EXPECT_EQ(walked.error(), *c.answer);
        } else {
            ASSERT_TRUE(walked) << walked.error();
            EXPECT_TRUE(fs::is_directory(*walked));
        }
    }
    // This is where "飞书收件/../outside" would land if the ".." were followed.
    EXPECT_FALSE(fs::exists(root / "outside"));
    EXPECT_FALSE(fs::exists(root / "其他"));
}

TEST_F(InboxFolders, AReceiptIsWrittenOnceInItsFixedForm) {
    auto relative = allocate_inbox_directory(root, folder);
    ASSERT_TRUE(relative);
    // One received and one failed file, so the expected text shows both forms of an entry.
    const std::vector<InboxFileResult> files = {
        got(kA, "申报书.pdf", *relative + "001-申报书.pdf"),
        InboxFileResult{kB, "证据.zip", false, "临时附件已变化，请重新预览。", std::nullopt, std::nullopt, std::nullopt},
    };
    auto written = write_inbox_receipt(root, *relative, "lp1", folder, files, false, "材料补扫仍在节流，请稍后到案件页重新扫描。");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, *relative + "收件回执.json");
    // Absent values are written as null, not left out. Byte order puts "registerError" before
    // "registered" because "E" sorts before "e", and the date and directory name of the folder do
    // not appear in the text.
    const std::string expected = R"({
  "files": [
    {
      "error": null,
      "id": ")" + kA + R"(",
      "name": "申报书.pdf",
      "relativePath": ")" + *relative + R"(001-申报书.pdf",
      "sha256": ")" + core::sha256_hex("abc") + R"(",
      "size": 3,
      "status": "downloaded"
    },
    {
      "error": "临时附件已变化，请重新预览。",
      "id": ")" + kB + R"(",
      "name": "证据.zip",
      "relativePath": null,
      "sha256": null,
      "size": null,
      "status": "failed"
    }
  ],
  "formatVersion": 3,
  "projectId": "lp1",
  "recordId": "recS1",
  "registerError": "材料补扫仍在节流，请稍后到案件页重新扫描。",
  "registered": false,
  "registration": "登记未完成",
  "taskIds": [
    "recT1"
  ]
})";
    EXPECT_EQ(read(root / *written), expected);
    // Reading back yields only the first id, since the second entry has status "failed".
    EXPECT_EQ(read_inbox_receipt(root / *written, "lp1", false), std::vector<std::string>{kA});

    // The second call passes different content, so an overwrite would show in the comparison
    // below.
    auto again = write_inbox_receipt(root, *relative, "lp1", folder, {}, true, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "校验回执未保存，同名文件不会覆盖。");
    EXPECT_EQ(read(root / *written), expected);
}

TEST_F(InboxFolders, AReceiptAboveOneMebibyteIsNeitherWrittenNorRead) {
    auto relative = allocate_inbox_directory(root, folder);
    ASSERT_TRUE(relative);
    // 1100 entries with names of 1000 bytes give at least 1,100,000 bytes, above the limit of
    // 1,048,576.
    const std::vector<InboxFileResult> files(1100, got(kA, std::string(1000, 'n'), *relative + "x"));
    ASSERT_GT(inbox_receipt_text("lp1", folder, files, true, std::nullopt).size(), kInboxReceiptLimit);
    auto big = write_inbox_receipt(root, *relative, "lp1", folder, files, true, std::nullopt);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "收件校验回执超过1 MiB，未写入回执。");
    // A refused receipt leaves no empty or partial file behind, so the name stays free.
    EXPECT_FALSE(fs::exists(root / *relative / "收件回执.json"));

    // Read side: a receipt padded to exactly the limit is read; one byte more is not.
    std::string text = inbox_receipt_text("lp1", folder, {got(kA, "a", "x")}, true, std::nullopt);
    // JSON allows trailing spaces, so the padding changes the size and not the content. The text
    // must be shorter than the limit beforehand, or the unsigned subtraction would wrap.
    text += std::string(kInboxReceiptLimit - text.size(), ' ');
    put(root / "exact.json", text);
    EXPECT_EQ(read_inbox_receipt(root / "exact.json", "lp1", false), std::vector<std::string>{kA});
    put(root / "over.json", text + " ");
    EXPECT_EQ(read_inbox_receipt(root / "over.json", "lp1", false), std::unexpected(std::string("receipt")));
}

TEST_F(InboxFolders, ReceiptsAreReadByVersionProjectAndStatus) {
    // The files argument is inserted as raw JSON, which lets a row pass something that is not a
    // list; project and record are not escaped, so they must need no escaping.
    const auto receipt = [](int version, const std::string& project, const std::string& record,
                            const std::string& files) {
        return "{\"formatVersion\":" + std::to_string(version) + ",\"projectId\":\"" + project +
               "\",\"recordId\":\"" + record + "\",\"taskIds\":[],\"files\":" + files + "}";
    };
    // Four entries of which one counts: received, failed, received with an id of the wrong form,
    // and a number in place of an object. Bad entries are skipped without failing the whole
    // receipt.
    const std::string both = R"([{"id":")" + kA + R"(","status":"downloaded"},{"id":")" + kB +
                             R"(","status":"failed"},{"id":"short","status":"downloaded"},7])";
    struct Case {
        const char* name;
        std::string text;
        bool legacy;
        std::expected<std::vector<std::string>, std::string> answer;
    };
    // A receipt of another project is a valid empty answer, while a malformed one gives a short
    // label. With the legacy flag, version 2 is accepted whatever project and record it names, and
    // version 1 is accepted but yields no ids.
    const std::vector<Case> cases = {
        {"current", receipt(3, "lp1", "recS1", both), false, std::vector<std::string>{kA}},
        {"another project", receipt(3, "lp2", "recS1", both), false, std::vector<std::string>{}},
        {"record id not a Feishu id", receipt(3, "lp1", "rec/1", both), false, std::unexpected("scope")},
        {"files not a list", receipt(3, "lp1", "recS1", "{}"), false, std::unexpected("files")},
        {"version 2 in the current layout", receipt(2, "lp1", "recS1", both), false, std::unexpected("version")},
        {"version 2 in the older layout", receipt(2, "other", "x/y", both), true, std::vector<std::string>{kA}},
        {"version 1 in the current layout", receipt(1, "lp1", "recS1", both), false, std::unexpected("version")},
        {"version 1 in the older layout", receipt(1, "lp1", "recS1", both), true, std::vector<std::string>{}},
        {"version 4", receipt(4, "lp1", "recS1", both), false, std::unexpected("version")},
        {"not JSON", "{", false, std::unexpected("json")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / (std::to_string(++n) + ".json");
        put(path, c.text);
        EXPECT_EQ(read_inbox_receipt(path, "lp1", c.legacy), c.answer);
    }
    // A missing file means nothing was received, whereas a directory under that name is a failure.
    EXPECT_EQ(read_inbox_receipt(root / "none.json", "lp1", false), std::vector<std::string>{});
    fs::create_directory(root / "dir.json");
    EXPECT_EQ(read_inbox_receipt(root / "dir.json", "lp1", false), std::unexpected(std::string("receipt")));
}

TEST_F(InboxFolders, TheCatalogMarksWhatEveryReadableReceiptOfTheProjectHolds) {
    auto first = allocate_inbox_directory(root, folder);
    ASSERT_TRUE(first);
    ASSERT_TRUE(write_inbox_receipt(root, *first, "lp1", folder, {got(kA, "a", *first + "001-a")}, true, std::nullopt));
    // Another project's receipt, a stray file, an unreadable receipt.
    auto second = allocate_inbox_directory(root, folder);
    ASSERT_TRUE(second);
    ASSERT_TRUE(write_inbox_receipt(root, *second, "lp2", folder, {got(kB, "b", *second + "001-b")}, true, std::nullopt));
    put(root / "飞书收件" / "说明.txt", "x");
    put(root / "飞书收件" / "坏回执" / "收件回执.json", "{");
    // The older layout: this project's folder counts version 2; another's is ignored.
    const std::string older = "{\"formatVersion\":2,\"files\":[{\"id\":\"" + std::string(64, 'c') +
                              "\",\"status\":\"downloaded\"}]}";
    put(root / "飞书收件" / legacy_inbox_project_key("lp1") / "123e4567-e89b-42d3-a456-426614174000" / "收件回执.json",
        older);
    put(root / "飞书收件" / legacy_inbox_project_key("lp2") / "123e4567-e89b-42d3-a456-426614174001" / "收件回执.json",
        "{\"formatVersion\":2,\"files\":[{\"id\":\"" + std::string(64, 'd') + "\",\"status\":\"downloaded\"}]}");
    // One id comes from the current layout and one from the older one; the broken receipt and the
    // stray file do not stop the scan.
    EXPECT_EQ(received_inbox_ids(root, "lp1"), (std::set<std::string>{kA, std::string(64, 'c')}));
    EXPECT_EQ(received_inbox_ids(root, "lp2"), (std::set<std::string>{kB, std::string(64, 'd')}));
    EXPECT_EQ(received_inbox_ids(root / "missing", "lp1"), std::set<std::string>{});
}

TEST_F(InboxFolders, AReceivedFileIsANewVerifiedCopy) {
    auto relative = allocate_inbox_directory(root, folder);
    ASSERT_TRUE(relative);
    // Lies outside the root, as the source of a copy need not be in the material folder.
    const fs::path temp = dir.path() / "tmp" / "a.bin";
    put(temp, "abc");
    const InboxFileDigest digest{3, core::sha256_hex("abc")};

    auto copied = receive_inbox_file(root, *relative, 7, "申报书.pdf", temp, digest, 3);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->relative_path, *relative + "007-申报书.pdf");
    EXPECT_EQ(copied->digest, digest);
    EXPECT_EQ(read(root / copied->relative_path), "abc");
    EXPECT_EQ(received_file_name(100, "a.pdf"), "100-a.pdf");

    struct Case {
        const char* name;
        std::size_t position;
        std::string temp_text;
        std::uint64_t recorded_size;
        std::string answer;
        bool root_logged = false;  // a root that changed is logged, a missing one is not
    };
    // Each row fails at a different check. The first is valid but its name is taken, the second
    // keeps the size of 3 bytes so that only the digest differs, and the third matches the preview
    // but not the recorded size.
    const std::vector<Case> cases = {
        {"the same name again", 7, "abc", 3, "无法新增收件文件；同名文件不会覆盖。"},
        {"changed after the preview", 8, "abd", 3, "临时附件已变化，请重新预览。"},
        {"other than the record's size", 9, "abc", 4, "下载文件大小与附件记录不一致，未存入案件。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for every row, so the changed content of one row does not carry over to the
        // next.
        put(temp, c.temp_text);
        auto failed = receive_inbox_file(root, *relative, c.position, "申报书.pdf", temp, digest, c.recorded_size);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.answer);
    }
    EXPECT_EQ(read(root / copied->relative_path), "abc");
    // Both mismatches are found before a target is created, so no copy remains under these names.
    EXPECT_FALSE(fs::exists(root / *relative / "008-申报书.pdf"));
    EXPECT_FALSE(fs::exists(root / *relative / "009-申报书.pdf"));

    // The temporary file is hashed by the transfer's file rule: a link or a
    // directory in its place is no plain file, a missing one is unreadable.
    put(temp, "abc");
    const fs::path link = dir.path() / "tmp" / "link.bin";
    // The target has the expected content and size, so only its being a link can cause the
    // refusal.
    fs::create_symlink(temp, link);
    // From here to the end of the test this path hides the fixture member of the same name.
    const fs::path folder = dir.path() / "tmp" / "folder.bin";
    fs::create_directory(folder);
    const std::vector<std::pair<fs::path, std::string>> odd = {
        {link, "文件不是普通文件或超过128MB。"},
        {folder, "文件不是普通文件或超过128MB。"},
        {dir.path() / "tmp" / "gone.bin", "所选文件无法读取。"},
    };
    for (const auto& [path, answer] : odd) {
        SCOPED_TRACE(path.filename().string());
        auto failed = receive_inbox_file(root, *relative, 10, "申报书.pdf", path, digest, 3);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), answer);
    }
    EXPECT_FALSE(fs::exists(root / *relative / "010-申报书.pdf"));
}

TEST_F(InboxFolders, TheRescanMustBeDoneAndComplete) {
    struct Case {
        const char* status;
        const char* completeness;
        std::optional<std::string> answer;
    };
    // Two statuses pass, but only together with "complete"; any other completeness shown here is
    // refused even when the status is acceptable.
    const std::vector<Case> cases = {
        {"rescanned", "complete", std::nullopt},
        {"unchanged", "complete", std::nullopt},
        {"throttled", "complete", "材料补扫仍在节流，请稍后到案件页重新扫描。"},
        {"rescanned", "partial", "材料补扫未形成完整库存，请到案件页查看登记状态。"},
        {"unchanged", "legacy_bootstrap", "材料补扫未形成完整库存，请到案件页查看登记状态。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.completeness);
        auto checked = check_registration_outcome(c.status, c.completeness);
        // Turns success into an empty optional and failure into its text, so one comparison covers
        // both outcomes.
        EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), c.answer);
    }
}

}  // namespace
}  // namespace qm::bankruptcy
