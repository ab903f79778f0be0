/*
 * Checks the hint choice, the wording of the hints and the assembled dialog text, all through
 * functions that return values, so no message box is opened and no log is written. The error
 * samples pin the substrings and their order, and the dialog tests pin the exact line breaks
 * between the parts. Rewording a hint or moving a rule can therefore fail a test here even when
 * the code still compiles.
 */
#include "app/app/startup_failure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::app {
namespace {

using Hint = StartupFailureHint;

// Runs whole error texts, most of them with the prefixes that callers put in front, through the
// rule table. The prefixes must not matter, as the needles may occur anywhere in the text.
TEST(StartupFailureHint, PicksTheFirstMatchingCause) {
    struct Case {
        const char* error;
        std::optional<Hint> hint;
    };
    // Several samples hold just one needle, such as "写入失败 (os error 13)", to show that the number
    // alone is enough. The two -wal samples name different databases but share a hint, since the
    // needle starts after the file's base name. An empty error finds nothing because no non-empty
    // needle fits into it.
    const Case cases[] = {
        {"初始化 v5 数据库失败: v5 migrations 失败：migration 12 was previously applied but has been modified",
         Hint::VersionMismatch},
        {"初始化 v5 数据库失败: v5 数据库失败：no such table: _schema_migrations", Hint::VersionMismatch},
        {"migration 300 was previously applied but is missing in the resolved migrations", Hint::VersionMismatch},
        {"VersionMismatch(12)", Hint::VersionMismatch},
        {"初始化 v5 Credential Broker 失败: 凭据桥 Windows ACL 不是 current-user-only: x（y）", Hint::AccessControl},
        {"初始化 v5 Credential Broker 失败: 凭据桥权限不安全: /d/v5/credentials（expected 700, actual 755）",
         Hint::AccessControl},
        {"凭据桥 owner 不匹配: /d（expected uid 1000, actual uid 0）", Hint::AccessControl},
        {"准备 v5 数据目录失败: 无法准备 v5 目录：Permission denied (os error 13)", Hint::AccessDenied},
        {"写入失败 (os error 13)", Hint::AccessDenied},
        {"Access is denied.", Hint::AccessDenied},
        {"拒绝访问。", Hint::AccessDenied},
        {"初始化 v5 数据库失败: v5 数据库失败：database is locked", Hint::DatabaseLocked},
        {"SQLITE_BUSY", Hint::DatabaseLocked},
        {"初始化 v5 数据库失败: v5 数据库失败：quillmark.db 缺失或为空,但 quillmark.db-wal 里还有数据(目录:/d/v5);"
         "为免丢掉这些数据,没有新建数据库",
         Hint::WalWithoutDatabase},
        {"初始化 v5 Credential Broker 失败: 凭据存储失败：credential-store.sqlite 缺失或为空,"
         "但 credential-store.sqlite-wal 里还有数据(目录:/d/v5/credentials)",
         Hint::WalWithoutDatabase},
        // The database's own failures, by SQLite's message (any extended code).
        {"v5 数据库失败：error returned from database: (code: 26) file is not a database", Hint::NotADatabase},
        {"v5 数据库失败：error returned from database: (code: 11) database disk image is malformed", Hint::Corrupt},
        {"v5 数据库失败：error returned from database: (code: 14) unable to open database file", Hint::CannotOpen},
        {"error returned from database: (code: 23) access permission denied", Hint::AccessDenied},
        {"error returned from database: (code: 1032) attempt to write a readonly database", Hint::ReadOnly},
        {"error returned from database: (code: 1034) disk I/O error", Hint::IoError},
        {"error returned from database: (code: 13) database or disk is full", Hint::DiskFull},
        // A database that cannot be opened because access was refused is the refusal.
        {"unable to open database file: Permission denied (os error 13)", Hint::AccessDenied},
        // Earlier causes win over later ones.
        {"database is locked; Permission denied (os error 13)", Hint::AccessDenied},
        {"_schema_migrations: database is locked", Hint::VersionMismatch},
        {"凭据桥权限不安全 Permission denied", Hint::AccessControl},
        {"database is locked (os error 5)", Hint::AccessDenied},
        {"初始化 installation ID 失败: installation ID 必须是 UUID", std::nullopt},
        {"", std::nullopt},
        // The match is exact: no case folding.
        {"DATABASE IS LOCKED", std::nullopt},
    };
    for (const auto& c : cases) {
        // A failed expectation does not stop the loop, and the printed error text tells which
        // sample it was.
        EXPECT_EQ(pick_startup_failure_hint(c.error), c.hint) << c.error;
    }
}

// The hints are listed by hand, so a new enumerator is covered only once it is added to this list
// as well.
TEST(StartupFailureHint, TextsSpeakOfThisPlatform) {
    for (Hint h : {Hint::WalWithoutDatabase, Hint::VersionMismatch, Hint::AccessControl, Hint::AccessDenied,
                   Hint::ReadOnly, Hint::DiskFull, Hint::NotADatabase, Hint::Corrupt, Hint::CannotOpen,
                   Hint::IoError, Hint::DatabaseLocked}) {
        const std::string text(startup_failure_hint_text(h));
        // This also catches a hint without a text, since the empty view returned for it does not
        // start with the prefix.
        EXPECT_TRUE(text.starts_with("原因:")) << text;
        // These are Windows tools, folders and path forms; a user on Linux could not follow a
        // remedy that mentions them.
        for (const char* windows : {"icacls", "任务管理器", "AppData", "%USERNAME%", "D:\\"}) {
            EXPECT_EQ(text.find(windows), std::string::npos) << windows << " in " << text;
        }
    }
    // The backup name shows that the remedy renames the database instead of deleting it.
    EXPECT_NE(std::string(startup_failure_hint_text(Hint::VersionMismatch)).find("quillmark.db.bak"),
              std::string::npos);
    EXPECT_NE(std::string(startup_failure_hint_text(Hint::AccessControl)).find("0700"), std::string::npos);
    // The three files of a database move together; one alone loses data.
    const std::string wal(startup_failure_hint_text(Hint::WalWithoutDatabase));
    // The names are checked as one joined string, so listing the three files apart from each other
    // in the text would not pass.
    for (const char* part : {"quillmark.db、quillmark.db-wal、quillmark.db-shm", "必须三个一起", "只移动其中一个会丢数据"}) {
        EXPECT_NE(wal.find(part), std::string::npos) << part;
    }
    EXPECT_NE(std::string(startup_failure_hint_text(Hint::DatabaseLocked)).find("pgrep -a quillmark"),
              std::string::npos);
}

// Compares the full text, so the order of the parts, the blank lines and the log path under the
// data folder are all fixed. The folder contains spaces and must appear without quotes or escapes.
TEST(StartupFailureDialogText, HasTheErrorTheHintAndTheFolderBlock) {
    const std::string error = "初始化 v5 数据库失败: v5 数据库失败：database is locked";
    const std::string text = startup_failure_dialog_text(error, std::filesystem::path("/home/u/.local/share/QuillMark 5/data"));
    // The hint is fetched from the function under its own name, so rewording it does not break
    // this test, while a wrong choice of hint does.
    const std::string expected = "卷宗台没能启动,已经退出。\n\n错误原文:\n" + error + "\n\n" +
                                 std::string(startup_failure_hint_text(Hint::DatabaseLocked)) +
                                 "\n\n数据目录:\n/home/u/.local/share/QuillMark 5/data\n\n完整日志:\n"
                                 "/home/u/.local/share/QuillMark 5/data/logs/quillmark.log\n\n"
                                 "点「确定」直接打开日志文件夹,把 quillmark.log 和 crash.log 发给作者即可定位。"
                                 "点「取消」直接退出。";
    EXPECT_EQ(text, expected);
}

// Covers the absent parts one at a time: first neither hint nor root, then a root without a hint.
TEST(StartupFailureDialogText, WithoutHintOrDataRootOnlyTheErrorRemains) {
    // With both parts absent the text ends after the single line break that follows the error,
    // with no blank line left over.
    EXPECT_EQ(startup_failure_dialog_text("初始化 v5 AppVariant 失败: x", std::nullopt),
              "卷宗台没能启动,已经退出。\n\n错误原文:\n初始化 v5 AppVariant 失败: x\n");
    const std::string with_root = startup_failure_dialog_text("x", std::filesystem::path("/r"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // It shows that one blank line separates the error from the folder block when no hint stands
    // between them; the rest of the block is left to the test above.
    EXPECT_EQ(with_root.rfind("卷宗台没能启动,已经退出。\n\n错误原文:\nx\n\n数据目录:\n/r\n", 0), 0u) << with_root;
}

}  // namespace
}  // namespace qm::app
