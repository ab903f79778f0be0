#include "app/startup_failure.h"

#include <fmt/format.h>

#include <array>

#include "base/diagnostic_log.h"
#include "base/paths.h"
#include "base/variant.h"
#include "desktop/dialogs.h"
#include "desktop/opener.h"

namespace qm::app {

namespace {

struct HintRule {
    StartupFailureHint hint;
    std::array<std::string_view, 6> needles;  // empty entries are unused
};

// First match wins, so the order is part of the behaviour: an error that
// mentions both a refused access and a lock is explained as the refusal.
//
// The migration runner's texts never carry its kind names; the text of a
// version the build no longer has stands in for them. Linux has no ACLs on
// our folders: the owner-only checks report a wrong mode or owner instead.
// A refused access reads "Permission denied (os error 13)" here.
constexpr std::array<HintRule, 4> kHintRules{{
    {StartupFailureHint::VersionMismatch,
     {"was previously applied but has been modified", "_schema_migrations", "VersionMissing", "VersionMismatch",
      "was previously applied but is missing", ""}},
    {StartupFailureHint::AccessControl,
     {"Windows ACL 不是 current-user-only", "凭据桥权限不安全", "凭据桥 owner 不匹配", "", "", ""}},
    {StartupFailureHint::AccessDenied,
     {"os error 5", "Win32 error 5", "Access is denied", "拒绝访问", "Permission denied", "os error 13"}},
    {StartupFailureHint::DatabaseLocked, {"database is locked", "SQLITE_BUSY", "", "", "", ""}},
}};

constexpr std::string_view kVersionMismatchHint =
    "原因:本机数据库里记录的版本和这一版程序对不上。最常见的情形是这台电脑装过更早的预览版,后来升级到了正式版。"
    "\n\n处理办法:把下面数据目录里的 quillmark.db 改个名字(例如 quillmark.db.bak)再重新打开本程序,"
    "程序会新建一个干净的数据库。改名前的文件请先留着,不要删除 —— 里面的案件数据还能救。";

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

std::optional<std::filesystem::path> current_data_root() {
    auto variant = base::current_app_variant();
    if (!variant) return std::nullopt;
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::nullopt;
    return *root;
}

}  // namespace

std::optional<StartupFailureHint> pick_startup_failure_hint(std::string_view error_text) {
    for (const auto& rule : kHintRules) {
        for (std::string_view needle : rule.needles) {
            if (!needle.empty() && error_text.find(needle) != std::string_view::npos) return rule.hint;
        }
    }
    return std::nullopt;
}

std::string_view startup_failure_hint_text(StartupFailureHint hint) {
    switch (hint) {
        case StartupFailureHint::VersionMismatch: return kVersionMismatchHint;
        case StartupFailureHint::AccessControl: return kAccessControlHint;
        case StartupFailureHint::AccessDenied: return kAccessDeniedHint;
        case StartupFailureHint::DatabaseLocked: return kDatabaseLockedHint;
    }
    return {};
}

std::string startup_failure_dialog_text(std::string_view error_text,
                                        const std::optional<std::filesystem::path>& data_root) {
    std::string text = fmt::format("卷宗台没能启动,已经退出。\n\n错误原文:\n{}\n", error_text);
    if (auto hint = pick_startup_failure_hint(error_text)) {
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

void show_startup_failure_dialog(std::string_view error_text) {
    base::record_fatal(fmt::format("启动失败: {}", error_text));
    const auto data_root = current_data_root();
    const auto answer =
        desktop::show_message_box(desktop::MessageLevel::Error, "卷宗台 · 启动失败",
                                  startup_failure_dialog_text(error_text, data_root), desktop::MessageButtons::OkCancel);
    if (answer == desktop::MessageAnswer::Ok && data_root) {
        // Best effort: the user can still find the folder from the text.
        (void)desktop::open_path(*data_root / "logs");
    }
}

}  // namespace qm::app
