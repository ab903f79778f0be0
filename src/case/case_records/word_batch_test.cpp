/*
 * Sends the two save commands through a real command table and checks both the answer and what
 * ends up in a temporary folder. The grants live in one store reached through path_grants(), which
 * the tests and the commands share, so a test plays the save dialog by calling grant_save before
 * it sends the command. The folder numbering is tested by a direct call.
 */
#include "case/case_records/word_batch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "fs_test_support.h"
#include "foundation/commands/path_grants.h"

namespace qm::exports {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandHeaders;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using commands::path_grants;

namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;

class WordBatchTest : public ::testing::Test {
protected:
    // The grant store outlives a single test, so it is emptied here and again in the destructor; a
    // grant left over would let a save through that should be refused.
    WordBatchTest() {
        path_grants().clear();
        register_word_batch_commands(table_);
    }
    ~WordBatchTest() override { path_grants().clear(); }

    // Without a value no header is sent at all. The name is spelled X-Save-Path here while the
    // command asks for x-save-path, so the lookup has to ignore case.
    CommandAnswer save_file(const std::optional<std::string>& header, CommandPayload body) {
        CommandHeaders headers;
        if (header) headers.emplace_back("X-Save-Path", *header);
        return call_command(table_, state_, CommandRequest{"word_batch_save_file", std::move(body), headers});
    }
    static std::string b64(std::string_view s) { return core::base64_encode(s); }
    // Builds one entry in the front end's form, with the bytes encoded to Base64. Cases that need
    // broken Base64 write the object by hand.
    static Json file(std::string name, std::string_view bytes) {
        return Json{{"name", std::move(name)}, {"dataBase64", b64(bytes)}};
    }
    CommandAnswer save_package(const std::string& parent, const std::string& folder, Json files) {
        return call_command(table_, state_,
                            CommandRequest{"word_batch_save_package",
                                           CommandPayload::json(Json{{"parentDir", parent},
                                                                     {"folderName", folder},
                                                                     {"files", std::move(files)}}),
                                           {}});
    }
    // A success is turned into a text that cannot equal an expected error, so an unexpected
    // success shows up in the comparison together with its body.
    static std::string error_of(const CommandAnswer& a) { return a.error() ? a.error()->text() : "<ok " + a.body() + ">"; }

    // Declared before the table, which is given its address: members are built in this order and
    // destroyed in reverse, so the queue outlives the table.
    SyncCommandQueue queue_{"qm-test-ipc"};
    CommandTable table_{&queue_};
    ManagedState state_;
    TempDir dir_;
};

// Covers three states of the grant: none, one that is used up by the first write, and a new one
// that allows the same file to be replaced.
TEST_F(WordBatchTest, ASingleFileIsWrittenOnlyWhereTheDialogAnswered) {
    const fs::path target = dir_ / "授权委托书.docx";
    const std::string header = b64(target.string());
    const CommandAnswer refused = save_file(header, CommandPayload::bytes("PK-doc"));
    EXPECT_EQ(error_of(refused), "「" + target.string() + "」不是在保存对话框里选定的位置，未写入");
    EXPECT_FALSE(fs::exists(target));

    path_grants().grant_save(target);
    const CommandAnswer ok = save_file(header, CommandPayload::bytes("PK-doc"));
    ASSERT_TRUE(ok.ok()) << ok.body();
    // The answer is the written path as a JSON string, quotes and escapes included, hence the
    // comparison with dump().
    EXPECT_EQ(ok.body(), Json(target.string()).dump());
    EXPECT_EQ(*core::read_file(target), "PK-doc");
    EXPECT_EQ(error_of(save_file(header, CommandPayload::bytes("again"))),
              "「" + target.string() + "」不是在保存对话框里选定的位置，未写入")
        << "the grant was for one write";

    path_grants().grant_save(target);
    ASSERT_TRUE(save_file(header, CommandPayload::bytes("replaced")).ok());
    EXPECT_EQ(*core::read_file(target), "replaced") << "an existing file is replaced";
}

// Each case gets past the checks of the ones before it and fails at the next. No grant is given,
// yet the last two cases are answered about the body, which shows that the grant is asked for
// last.
TEST_F(WordBatchTest, ASingleFileChecksItsHeaderAndBodyInOrder) {
    const std::string good = b64((dir_ / "a.docx").string());
    struct Case {
        std::optional<std::string> header;
        CommandPayload body;
        std::string text;
    };
    // The 64 in the decoding error is the character code of '@'. The bytes ff fe are valid as
    // Base64 input but not as UTF-8, so they get one step further.
    const std::vector<Case> cases = {
        {std::nullopt, CommandPayload::bytes("x"), "缺少保存路径"},
        {"/tmp/直接写中文.docx", CommandPayload::bytes("x"), "缺少保存路径"},
        {"a\x01", CommandPayload::bytes("x"), "缺少保存路径"},
        {"@@@@", CommandPayload::bytes("x"), "保存路径解码失败：Invalid symbol 64, offset 0."},
        {b64("\xff\xfe"), CommandPayload::bytes("x"),
         "保存路径不是合法 UTF-8：invalid utf-8 sequence of 1 bytes from index 0"},
        {b64("  \t "), CommandPayload::bytes("x"), "保存路径为空"},
        {good, CommandPayload::json(Json::object()), "保存内容必须以二进制 body 传入"},
        {good, CommandPayload::bytes(""), "保存内容为空"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(save_file(c.header, c.body)), c.text) << c.header.value_or("<none>");
    }
}

TEST_F(WordBatchTest, AWriteFailureNamesThePathAndTheReason) {
    const fs::path target = dir_ / "no-such-folder" / "a.docx";
    path_grants().grant_save(dir_ / "no-such-folder" / "a.docx");
    // The folder does not exist, so the grant cannot be resolved either.
    EXPECT_EQ(error_of(save_file(b64(target.string()), CommandPayload::bytes("x"))),
              "「" + target.string() + "」不是在保存对话框里选定的位置，未写入");
    // A folder stands where the file should go. Its parent exists, so the grant holds, and the
    // failure comes from the write itself with the system's reason.
    fs::create_directories(dir_ / "taken.docx");
    path_grants().grant_save(dir_ / "taken.docx");
    EXPECT_EQ(error_of(save_file(b64((dir_ / "taken.docx").string()), CommandPayload::bytes("x"))),
              "写入 " + (dir_ / "taken.docx").string() + " 失败：Is a directory (os error 21)");
}

// The first call pads both the parent and the folder name with spaces, and the answer shows them
// trimmed. A grant for the parent folder itself allows a new folder inside it.
TEST_F(WordBatchTest, APackageGoesIntoANewFolderAndANameUsedTwiceGetsANumber) {
    path_grants().grant_save(dir_.path());
    const Json files = Json::array({file("授权委托书.docx", "one"), file("所函.docx", "two")});
    const CommandAnswer first = save_package("  " + dir_.path().string() + " ", " 委托手续 ", files);
    ASSERT_TRUE(first.ok()) << first.body();
    EXPECT_EQ(first.body(), Json((dir_ / "委托手续").string()).dump());
    EXPECT_EQ(*core::read_file(dir_ / "委托手续" / "所函.docx"), "two");

    // The first package used up its grant, so the second needs its own.
    path_grants().grant_save(dir_.path());
    const CommandAnswer second = save_package(dir_.path().string(), "委托手续", files);
    ASSERT_TRUE(second.ok()) << second.body();
    EXPECT_EQ(second.body(), Json((dir_ / "委托手续 (2)").string()).dump());
}

TEST_F(WordBatchTest, APackageIsRefusedBeforeAnythingIsCreated) {
    // Given so that no case can fail for want of a grant. One grant serves the whole list, since a
    // refused package does not use it up.
    path_grants().grant_save(dir_.path());
    const std::string parent = dir_.path().string();
    Json many = Json::array();
    // 65 files are one more than the limit of 64.
    for (int i = 0; i < 65; ++i) many.push_back(file(std::to_string(i) + ".docx", "x"));
    struct Case {
        std::string parent, folder;
        Json files;
        std::string text;
    };
    // The pair c2 80 encodes U+0080, a control character beyond ASCII. It sits in the second file,
    // after a good one, and so does the broken Base64: the whole list is checked before the folder
    // is made. The message shows the name already trimmed.
    const std::vector<Case> cases = {
        {"relative/dir", "包", Json::array({file("a.docx", "x")}), "保存位置不是有效的文件夹"},
        {(dir_ / "missing").string(), "包", Json::array({file("a.docx", "x")}), "保存位置不是有效的文件夹"},
        {parent, "包", Json::array(), "委托手续包文件数量不合法"},
        {parent, "包", many, "委托手续包文件数量不合法"},
        {parent, "   ", Json::array({file("a.docx", "x")}), "文件名不合法："},
        {parent, ".", Json::array({file("a.docx", "x")}), "文件名不合法：."},
        {parent, "..", Json::array({file("a.docx", "x")}), "文件名不合法：.."},
        {parent, "a/b", Json::array({file("a.docx", "x")}), "文件名不合法：a/b"},
        {parent, "a\\b", Json::array({file("a.docx", "x")}), "文件名不合法：a\\b"},
        {parent, "tab\x7f", Json::array({file("a.docx", "x")}), "文件名不合法：tab\x7f"},
        {parent, "包", Json::array({file("a.docx", "x"), file(" \xc2\x80x ", "x")}), "文件名不合法：\xc2\x80x"},
        {parent, "包",
         Json::array({file("a.docx", "x"), Json{{"name", "b.docx"}, {"dataBase64", "!!"}}}),
         "「b.docx」内容不是有效的 Base64 数据"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(save_package(c.parent, c.folder, c.files)), c.text) << c.folder;
    }
    // Not one entry in the folder, so none of the refusals left an empty package behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
}

TEST_F(WordBatchTest, APackageNeedsAGrantedPlaceAndKeepsWhatItWroteBeforeAFailure) {
    const Json twins = Json::array({file("a.docx", "first"), file("a.docx", "second")});
    EXPECT_EQ(error_of(save_package(dir_.path().string(), "包", twins)),
              "「" + dir_.path().string() + "」不是在保存对话框里选定的位置，未写入");
    EXPECT_FALSE(fs::exists(dir_ / "包"));

    path_grants().grant_save(dir_ / "包");  // the dialog answered the package's own path
    // The second twin finds the name taken by the first, because files in a package are created
    // and never replaced. The folder and the first file remain, with the first content.
    EXPECT_EQ(error_of(save_package(dir_.path().string(), "包", twins)),
              "写入「a.docx」失败：File exists (os error 17)");
    EXPECT_EQ(*core::read_file(dir_ / "包" / "a.docx"), "first");
}

// The names "x" and "x (2)" to "x (99)" make up the 99 variants, so the search ends with an error.
// Once "x (57)" is removed, the attempts 1 to 56 still find their names taken and the 57th
// succeeds: a gap is filled rather than the numbering continued.
TEST_F(WordBatchTest, UniqueFoldersStopAfterNinetyNineNames) {
    fs::create_directories(dir_ / "p");
    for (int n = 1; n <= 99; ++n) {
        fs::create_directories(dir_ / "p" / (n == 1 ? std::string("x") : "x (" + std::to_string(n) + ")"));
    }
    const auto full = create_unique_folder(dir_ / "p", "x");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "「x」同名文件夹过多，请换个保存位置");
    fs::remove(dir_ / "p" / "x (57)");
    EXPECT_EQ(*create_unique_folder(dir_ / "p", "x"), dir_ / "p" / "x (57)");
}

}  // namespace
}  // namespace qm::exports
