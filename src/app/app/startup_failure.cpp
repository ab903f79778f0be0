/*
 * Turns the error text of a failed start into an explanation the user can act on, and shows it in
 * a message box. The text is searched for fixed substrings from a constant table, the first match
 * picks a hint, and the hint selects one of the constant explanations. The dialog text joins the
 * raw error, that explanation and the data folder block, leaving out either of the last two when
 * there is none. Building the text is kept apart from recording, showing and opening, which are
 * all left to the last function.
 */
#include "app/app/startup_failure.h"

#include <fmt/format.h>

#include <array>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/desktop/dialogs.h"
#include "foundation/desktop/opener.h"

namespace qm::app {

namespace {

// Ties one hint to the substrings that reveal it; a single one of them in the error text is
// enough. The views point at string literals, so they stay valid for the whole run.
struct HintRule {
    StartupFailureHint hint;
    std::array<std::string_view, 7> needles;  // empty entries are unused
};

// First match wins, so the order is part of the behaviour: an error that
// mentions both a refused access and a lock is explained as the refusal.
//
// The migration runner's texts never carry its kind names; the text of a
// version the build no longer has stands in for them. Linux has no ACLs on
// our folders: the owner-only checks report a wrong mode or owner instead.
// A refused access reads "Permission denied (os error 13)" here. The
// database's own failures are told by SQLite's messages, which are the same
// for every extended form of a result code.
constexpr std::array<HintRule, 11> kHintRules{{
    {StartupFailureHint::WalWithoutDatabase, {"-wal 里还有数据", "", "", "", "", "", ""}},
    {StartupFailureHint::VersionMismatch,
     {"was previously applied but has been modified", "_schema_migrations", "VersionMissing", "VersionMismatch",
      "was previously applied but is missing", "", ""}},
    {StartupFailureHint::AccessControl,
     {"Windows ACL 不是 current-user-only", "凭据桥权限不安全", "凭据桥 owner 不匹配", "", "", "", ""}},
    {StartupFailureHint::AccessDenied,
     {"os error 5", "Win32 error 5", "Access is denied", "拒绝访问", "Permission denied", "os error 13",
      "access permission denied"}},
    {StartupFailureHint::ReadOnly, {"attempt to write a readonly database", "Read-only file system", "", "", "", "", ""}},
    {StartupFailureHint::DiskFull, {"database or disk is full", "No space left on device", "", "", "", "", ""}},
    {StartupFailureHint::NotADatabase, {"file is not a database", "", "", "", "", "", ""}},
    {StartupFailureHint::Corrupt, {"database disk image is malformed", "", "", "", "", "", ""}},
    {StartupFailureHint::CannotOpen, {"unable to open database file", "", "", "", "", "", ""}},
    {StartupFailureHint::IoError, {"disk I/O error", "", "", "", "", "", ""}},
    {StartupFailureHint::DatabaseLocked, {"database is locked", "SQLITE_BUSY", "", "", "", "", ""}},
}};

constexpr std::string_view kWalWithoutDatabaseHint =
    "原因:数据目录里的数据库主文件不见了(或变成了空文件),但它旁边的 -wal 文件里还留着最近保存的数据。"
    "为了不丢掉这些数据,程序没有新建数据库。"
    "\n\n处理办法:quillmark.db、quillmark.db-wal、quillmark.db-shm 这三个文件是一个整体,"
    "移动、复制或备份时必须三个一起;只移动其中一个会丢数据。请把原来的 quillmark.db 放回下面数据目录的 v5 文件夹,"
    "和 quillmark.db-wal、quillmark.db-shm 放在一起,再重新打开本程序。凭据库 credential-store.sqlite"
    "(在 v5/credentials 里)和它的 -wal、-shm 也是同样的道理。找不回原文件时,先把整个数据目录复制一份留底,"
    "不要删除 -wal 文件。";

// The rule matches both SQLite's message and the system's own, so the remedy has to cover a
// read-only file as well as a read-only mount.
constexpr std::string_view kReadOnlyHint =
    "原因:数据库文件或它所在的盘现在不能写入(文件被设成只读,或者盘被挂载为只读)。"
    "\n\n处理办法:①在终端用 ls -l 查看下面数据目录 v5 文件夹里的 quillmark.db,确认属主是当前用户且可写;"
    "②用 mount 或「磁盘」工具确认数据所在的盘没有以只读方式挂载(磁盘出错时系统会自动改成只读,这时请先检查磁盘);"
    "③处理好后重新打开本程序。";

// The list of files to keep is there because a user short of space might delete the -wal file,
// which can hold saved data that is not yet in the main file.
constexpr std::string_view kDiskFullHint =
    "原因:数据所在的盘已经满了,数据库写不进去。"
    "\n\n处理办法:清理出一些空间(例如清空回收站、删掉不用的大文件),然后重新打开本程序。"
    "不要删除数据目录里的 quillmark.db、quillmark.db-wal、quillmark.db-shm。";

// The matched message is the same for both databases and names neither, so the text has to mention
// both files.
constexpr std::string_view kNotADatabaseHint =
    "原因:数据目录里叫 quillmark.db(或凭据库 credential-store.sqlite)的文件不是数据库文件——"
    "可能被别的程序覆盖了、只复制了一半,或者是别的文件改成了这个名字。"
    "\n\n处理办法:先把这个文件连同旁边的 -wal、-shm 文件一起改名留底(例如加上 .bak),"
    "再把最近一次的备份放回原处后重新打开;没有备份时,把留底的文件和 quillmark.log 发给作者。";

// Quitting comes before copying, because a running program could change the three files between
// one copy and the next and leave a set that does not fit together.
constexpr std::string_view kCorruptHint =
    "原因:数据库文件已损坏(常见于写入时断电、盘出错,或者同步盘在程序运行时改动了文件)。"
    "\n\n处理办法:先退出所有卷宗台,把 quillmark.db、quillmark.db-wal、quillmark.db-shm 三个文件一起复制一份留底,"
    "不要删除;再把最近一次的备份放回原处后重新打开。没有备份时,把留底的文件和 quillmark.log 发给作者,里面的案件数据多半还能救。";

// An open failure that also carries a refusal's text is caught by the earlier AccessDenied rule,
// so this text leaves permissions out and speaks of missing folders, a folder under the file's
// name and unmounted disks.
constexpr std::string_view kCannotOpenHint =
    "原因:数据库文件打不开,也没能新建(它所在的文件夹不见了、路径被一个同名的文件夹占用,或者盘没有挂载)。"
    "\n\n处理办法:确认下面的数据目录和其中的 v5 文件夹都在、盘已经挂载,并且 quillmark.db 是一个普通文件,"
    "然后重新打开本程序。";

constexpr std::string_view kIoErrorHint =
    "原因:读写数据库时磁盘报告了错误(盘有坏块、移动硬盘或网络盘断开了)。"
    "\n\n处理办法:确认数据所在的盘连接正常;先把 quillmark.db、quillmark.db-wal、quillmark.db-shm 三个文件"
    "一起复制到别的盘上留底,再检查磁盘后重新打开本程序。";

// The remedy is a rename and not a deletion, so the old case data survives while a new database is
// created.
constexpr std::string_view kVersionMismatchHint =
    "原因:本机数据库里记录的版本和这一版程序对不上。最常见的情形是这台电脑装过更早的预览版,后来升级到了正式版。"
    "\n\n处理办法:把下面数据目录里的 quillmark.db 改个名字(例如 quillmark.db.bak)再重新打开本程序,"
    "程序会新建一个干净的数据库。改名前的文件请先留着,不要删除 —— 里面的案件数据还能救。";

// The quotes around the placeholder belong to the command: a data path with a space in it, such as
// one under "QuillMark 5", must reach chown and chmod as one argument.
constexpr std::string_view kAccessControlHint =
    "原因:程序要把下面的数据目录设成「只有当前用户能访问」(属主是当前用户、权限 0700),但系统拒绝了这次权限修改。"
    "\n\n最常见的情形:这个目录当初是用别的账号、或用 sudo 以 root 身份建出来的,属主不是当前用户;"
    "或者数据目录放在了不支持 Unix 权限的分区上(例如 exFAT / FAT32 / NTFS 挂载盘)。"
    "\n\n处理办法:①打开终端,运行 sudo chown -R \"$USER\" \"<下面的数据目录>\" 把属主改回自己,"
    "再运行 chmod 700 \"<下面的数据目录>\",然后重新打开;②如果数据所在盘不支持权限设置(exFAT / FAT32),"
    "请把数据目录放回 ext4 等 Linux 分区;③不要用 sudo 或 root 身份运行本程序来绕——那会把文件属主改成 root,"
    "下次正常打开还得再修一遍。";

constexpr std::string_view kAccessDeniedHint =
    "原因:系统拒绝本程序读写自己的数据目录(权限不足)。"
    "\n\n处理办法:①先确认数据目录所在盘还有空间、且没有被挂载为只读,目录的属主是当前用户(可在终端用 ls -ld 查看);"
    "②如果数据目录被 OneDrive / 坚果云一类的同步盘接管,请先暂停同步再打开;"
    "③如果装了严格的安全软件(AppArmor / SELinux 策略或 EDR),把本程序加进白名单后重试。"
    "\n\n注意:不需要卸载或删除旧版「卷宗台」——新旧两版的数据目录本来就是分开的,"
    "删旧版既解决不了这个问题,还会丢掉旧版里的案件。";

constexpr std::string_view kDatabaseLockedHint =
    "原因:数据库被占用。请先确认没有第二个卷宗台正在运行(用系统监视器,或在终端运行 pgrep -a quillmark 查看),"
    "全部退出后再打开。如果数据目录放在 OneDrive / 坚果云一类的同步盘里,请先暂停同步。";

// Gives the data folder, or nothing when the variant or its root cannot be resolved. Both errors
// are dropped on purpose of the return type: the dialog can still show the start-up error without
// a folder block.
std::optional<std::filesystem::path> current_data_root() {
    auto variant = base::current_app_variant();
    if (!variant) return std::nullopt;
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::nullopt;
    return *root;
}

}  // namespace

// Rules are tried from top to bottom, whatever the positions of the matches in the text. "unable
// to open database file: Permission denied (os error 13)" starts with the CannotOpen needle, yet
// AccessDenied is returned because its rule stands earlier. The comparison is by exact bytes.
std::optional<StartupFailureHint> pick_startup_failure_hint(std::string_view error_text) {
    for (const auto& rule : kHintRules) {
        for (std::string_view needle : rule.needles) {
            // The check for empty entries is essential: find reports an empty needle at position 0
            // of any text, so the padding of the first rule would otherwise match every error.
            if (!needle.empty() && error_text.find(needle) != std::string_view::npos) return rule.hint;
        }
    }
    return std::nullopt;
}

// Returns a view of a constant, so callers need not copy it. There is no default case, which lets
// compilers warn when a new hint is added without its text.
std::string_view startup_failure_hint_text(StartupFailureHint hint) {
    switch (hint) {
        case StartupFailureHint::WalWithoutDatabase: return kWalWithoutDatabaseHint;
        case StartupFailureHint::ReadOnly: return kReadOnlyHint;
        case StartupFailureHint::DiskFull: return kDiskFullHint;
        case StartupFailureHint::NotADatabase: return kNotADatabaseHint;
        case StartupFailureHint::Corrupt: return kCorruptHint;
        case StartupFailureHint::CannotOpen: return kCannotOpenHint;
        case StartupFailureHint::IoError: return kIoErrorHint;
        case StartupFailureHint::VersionMismatch: return kVersionMismatchHint;
        case StartupFailureHint::AccessControl: return kAccessControlHint;
        case StartupFailureHint::AccessDenied: return kAccessDeniedHint;
        case StartupFailureHint::DatabaseLocked: return kDatabaseLockedHint;
    }
    return {};
}

std::string startup_failure_dialog_text(std::string_view error_text,
                                        const std::optional<std::filesystem::path>& data_root) {
    // The error goes in as an argument and not as part of the format string, so braces inside it
    // are printed as they are.
    std::string text = fmt::format("卷宗台没能启动,已经退出。\n\n错误原文:\n{}\n", error_text);
    if (auto hint = pick_startup_failure_hint(error_text)) {
        // The text so far ends with one line break, so this one makes the blank line before the
        // hint. The folder block opens with its own break for the same reason, with or without a
        // hint.
        text += '\n';
        text += startup_failure_hint_text(*hint);
        text += '\n';
    }
    if (data_root) {
        const auto log_file = *data_root / "logs" / std::string(base::kDiagnosticLogFileName);
        text += fmt::format(
            "\n数据目录:\n{}\n\n完整日志:\n{}\n\n点「确定」直接打开日志文件夹,把 quillmark.log 和 crash.log "
            "发给作者即可定位。点「取消」直接退出。",
            data_root->string(), log_file.string());
    }
    return text;
}

// Blocks until the box is answered. The root is resolved once, so the folder opened afterwards is
// the one the text named.
void show_startup_failure_dialog(std::string_view error_text) {
    // Recording comes before the box, so the failure is on record even if the box cannot be shown
    // or the process is killed while it waits.
    base::record_fatal(fmt::format("启动失败: {}", error_text));
    const auto data_root = current_data_root();
    const auto answer =
        desktop::show_message_box(desktop::MessageLevel::Error, "卷宗台 · 启动失败",
                                  startup_failure_dialog_text(error_text, data_root), desktop::MessageButtons::OkCancel);
    // Without a data root the text offers no folder, and OK then just closes the box like Cancel.
    if (answer == desktop::MessageAnswer::Ok && data_root) {
        // Best effort: the user can still find the folder from the text.
        (void)desktop::open_path(*data_root / "logs");
    }
}

}  // namespace qm::app
