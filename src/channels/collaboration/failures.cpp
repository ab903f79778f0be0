/*
 * Turns the text of a failure, Chinese or English, into one code from a fixed list by looking for
 * known phrases. The checks run from narrow phrases to broad words and the first match wins, so
 * their order is part of the result. The error code and the log line are both built from that
 * category, which keeps the text itself out of them. A separate, shorter chain of checks gives the
 * connection issue. The tables are constant and no state is kept between calls.
 */
#include "channels/collaboration/failures.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "foundation/base/diagnostic_log.h"

namespace qm::collaboration {

namespace {

// Each value device_sync_failure_category returns must be listed here, or is_device_sync_category
// would deny it and its code would not survive a second pass. The size must match too: a larger
// one leaves empty entries, and "" would then count as a category.
constexpr std::array<std::string_view, 22> kCategories = {
    "removed",        "keyChanged",  "repairNeeded",
    "busy",           "vault",       "listen",        "discovery",   "payload",          "notPaired",
    "network",        "data",        "ticketInvalid", "pairingClosed", "pairingUsed",    "rateLimited",
    "pairingAuth",    "targetMismatch", "alreadyConfigured", "identityMismatch", "protocol", "stopped",
    "unknown"};
constexpr std::array<std::string_view, 6> kIssues = {"noPeerFound",    "connectRefused", "connectTimeout",
                                                     "connectFailed",  "portOpenFailed", "mdnsFailed"};
// Names allowed in the log line, as are the stages below. A new operation has to be added here or
// it is logged as unknown.
constexpr std::array<std::string_view, 9> kOperations = {"sync",         "join",         "create",    "status",
                                                         "broadcast",    "join_manual",  "open_pairing",
                                                         "join_inbound", "remove"};
constexpr std::array<std::string_view, 13> kStages = {
    "status",          "listen",           "persist",          "operation",        "discovery",
    "active_group",    "runtime_start",    "credential_save",  "remote_exchange",  "local_validation",
    "credential_lease", "pairing_complete", "credential_cleanup"};

constexpr std::string_view kCodePrefix = "device_sync:";

// Plain substring search, so short words match inside longer ones: "bind" is also found in
// "binding".
bool any_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Changes A to Z alone, so the UTF-8 bytes of Chinese text stay as they are and the locale plays
// no part.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The match is exact and case-sensitive. A known name is returned as the caller's own view, so it
// must be used while that text lives.
template <std::size_t N>
std::string_view normalised(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end() ? name : std::string_view("unknown");
}

}  // namespace

std::span<const std::string_view> device_sync_categories() { return kCategories; }
std::span<const std::string_view> connection_issue_codes() { return kIssues; }

bool is_device_sync_category(std::string_view text) {
    return std::find(kCategories.begin(), kCategories.end(), text) != kCategories.end();
}
bool is_connection_issue_code(std::string_view text) {
    return std::find(kIssues.begin(), kIssues.end(), text) != kIssues.end();
}

std::string_view device_sync_failure_category(std::string_view t) {
    // Text that is already a code keeps its category, so a failure can be reported again on its
    // way up. The view returned is the table's, not a piece of `t`. An unlisted code goes on to
    // the phrases: "device_sync:VAULT" ends as vault through its lowered text.
    if (t.size() > 11 && t.starts_with(kCodePrefix)) {
        const std::string_view rest = t.substr(kCodePrefix.size());
        if (const auto it = std::find(kCategories.begin(), kCategories.end(), rest); it != kCategories.end()) return *it;
    }
    const std::string lower = ascii_lower(t);
    const std::string_view l = lower;
    if (any_of(t, {"已被移除"})) return "removed";
    // Comes before keyChanged because a message may say both that the key was changed and that
    // pairing is needed again; the step the user must take wins.
    if (any_of(t, {"需要重新配对"})) return "repairNeeded";
    if (any_of(t, {"同步密钥已更换", "尚未取得新的同步密钥", "不比本机的新"})) return "keyChanged";
    if (any_of(l, {"rate limited"}) || any_of(t, {"请求过于频繁"})) return "rateLimited";
    // These messages can also mention 密钥, which the vault check further down would take.
    if (any_of(l, {"pairing authentication failed"}) || any_of(t, {"配对认证失败", "配对码不正确", "消息认证失败"}))
        return "pairingAuth";
    if (any_of(l, {"pairing is closed", "device group unavailable"}) || any_of(t, {"配对已关闭", "配对已过期", "配对码已过期"}))
        return "pairingClosed";
    if (any_of(l, {"pairing code already used"}) || any_of(t, {"配对码已使用", "配对码已被", "配对码刷新状态冲突"}))
        return "pairingUsed";
    if (any_of(l, {"join target mismatch", "sync target mismatch", "rekey target mismatch"}) || any_of(t, {"配对响应目标不匹配"}))
        return "targetMismatch";
    if (any_of(l, {"joining device identity mismatch", "sync sender mismatch"}) ||
        any_of(t, {"配对响应设备身份", "安装身份不匹配"}))
        return "identityMismatch";
    if (any_of(t, {"当前电脑已加入设备同步组", "当前已入组", "当前设备已加入"})) return "alreadyConfigured";
    // Needs a manual pairing word and a detail word together; the first alone falls through to the
    // later checks.
    if (any_of(t, {"手动配对", "手动连接"}) && any_of(t, {"格式", "地址", "身份", "无法生成"})) return "ticketInvalid";
    if (any_of(t, {"正在停止", "安全停止"}) || any_of(l, {"runtime stopped"})) return "stopped";
    if (any_of(t, {"配对响应密钥长度", "配对响应无法解码"}) ||
        any_of(l, {"protocol", "bad envelope", "unsupported version", "malformed nonce"}) ||
        any_of(t, {"协议版本", "nonce", "消息正文不是有效 Base64", "载荷无法解析", "无法解码"}))
        return "protocol";
    if (any_of(t, {"另一个应用实例"})) return "busy";
    if (any_of(t, {"凭据", "密钥"}) || any_of(l, {"credential", "vault", "locator"})) return "vault";
    // Start, registration and broadcast failures of mDNS are taken here; what else names mDNS,
    // such as a failed browse, is left to discovery. Reading the port must also match before data,
    // which takes any 读取.
    if (any_of(t, {"绑定设备同步端口", "读取设备同步端口", "设备同步监听", "mDNS 启动", "mDNS 注册", "mDNS 后台广播",
                   "mDNS 广播状态监听", "mDNS 监听广播状态", "mDNS 服务信息"}) ||
        any_of(l, {"listen", "bind"}))
        return "listen";
    if (any_of(t, {"mDNS", "附近设备", "没有找到", "没有发现"}) || any_of(l, {"discover", "browse"})) return "discovery";
    if (any_of(t, {"消息过大", "Markdown", "路径", "响应格式"}) || any_of(l, {"payload", "packet"})) return "payload";
    if (any_of(t, {"尚未配置", "尚未配对", "请先创建", "已配对设备"})) return "notPaired";
    if (any_of(t, {"连接", "网络"}) || any_of(l, {"http", "timeout"})) return "network";
    if (any_of(t, {"数据库", "读取"}) || any_of(l, {"sqlite", "schema"})) return "data";
    return "unknown";
}

// A code no longer holds the reason for the failure, so it gives no issue. For sentences, refusal
// and timeout are tested before the general connection failure, whose phrase is contained in both.
std::optional<std::string_view> connection_issue_code(std::string_view t) {
    if (t.size() > 11 && t.starts_with(kCodePrefix)) return std::nullopt;
    if (any_of(t, {"没有发现已配对设备"})) return "noPeerFound";
    if (any_of(t, {"连接设备失败：对方拒绝连接"})) return "connectRefused";
    if (any_of(t, {"连接设备失败：连接超时"})) return "connectTimeout";
    if (any_of(t, {"连接设备失败"})) return "connectFailed";
    if (any_of(t, {"绑定设备同步端口", "读取设备同步端口"})) return "portOpenFailed";
    if (any_of(t, {"mDNS"})) return "mdnsFailed";
    return std::nullopt;
}

// Passing the result in again gives the same code, since the prefix branch finds the category.
std::string device_sync_error_code(std::string_view text) {
    return std::string(kCodePrefix) + std::string(device_sync_failure_category(text));
}

std::string device_sync_failure_log_line(std::string_view operation, std::string_view stage, std::string_view text) {
    return "[device-sync] action=" + std::string(normalised(kOperations, operation)) +
           " stage=" + std::string(normalised(kStages, stage)) +
           " outcome=failed category=" + std::string(device_sync_failure_category(text));
}

std::string report_device_sync_failure(std::string_view operation, std::string_view stage, std::string_view text) {
    base::append_diagnostic_log_line(device_sync_failure_log_line(operation, stage, text));
    return device_sync_error_code(text);
}

}  // namespace qm::collaboration
