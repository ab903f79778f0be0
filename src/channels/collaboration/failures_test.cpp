/*
 * Checks the phrase matching against sample messages, the codes for connection problems, and the
 * exact form of the log line. The calls are pure functions of their text, so the tests need no
 * setup and don't depend on each other.
 */
#include "channels/collaboration/failures.h"

#include <gtest/gtest.h>

namespace qm::collaboration {
namespace {

TEST(DeviceSyncFailures, Categories) {
    // Several rows hold the order of the checks in place. 'mDNS 启动失败' must give listen while 'mDNS
    // 浏览失败' gives discovery, and the two messages that contain 需要重新配对 must give repairNeeded
    // although they also speak of the key.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"device_sync:vault", "vault"},
        {"device_sync:VAULT", "vault"},
        {"device_sync:whatever", "unknown"},
        {"device_sync:", "unknown"},
        {"设备同步正在另一个应用实例中运行", "busy"},
        {"设备同步运行时正在停止", "stopped"},
        {"无法取得设备同步单实例锁", "unknown"},
        {"设备同步单实例锁文件无效", "unknown"},
        {"连接设备失败：连接超时", "network"},
        {"mDNS 启动失败：Daemon not running", "listen"},
        {"mDNS 浏览失败：x", "discovery"},
        {"读取设备同步端口失败：x", "listen"},
        {"手动配对地址无效", "ticketInvalid"},
        {"手动配对出了问题", "unknown"},
        {"HTTP 500 Internal Server Error", "network"},
        {"rate limited", "rateLimited"},
        {"Pairing Authentication Failed", "pairingAuth"},
        {"设备同步消息认证失败：密钥不匹配、目标不符或数据已被篡改", "pairingAuth"},
        {"pairing is closed", "pairingClosed"},
        {"pairing code already used", "pairingUsed"},
        {"配对码刷新状态冲突，请重试", "pairingUsed"},
        {"sync target mismatch", "targetMismatch"},
        {"unknown or retired peer", "unknown"},
        {"该设备已被移除", "removed"},
        {"设备组的同步密钥已更换，请等待已更新的电脑转交新密钥", "keyChanged"},
        {"对方电脑尚未取得新的同步密钥", "keyChanged"},
        {"设备组的同步密钥已更换，本机需要重新配对", "repairNeeded"},
        {"对方电脑在本版本之前配对，无法转交新的同步密钥，需要重新配对", "repairNeeded"},
        {"rekey target mismatch", "targetMismatch"},
        {"设备同步协议版本不受支持", "protocol"},
        {"设备同步消息过大", "payload"},
        {"设备响应格式无效", "payload"},
        {"请先创建设备同步组", "notPaired"},
        {"数据库写入失败：disk I/O error", "data"},
        {"设备同步凭据定位器无效", "vault"},
        {"", "unknown"},
    };
    // Prints the text with a mismatch, and the loop carries on to the remaining rows.
    for (const auto& [text, category] : cases) EXPECT_EQ(device_sync_failure_category(text), category) << text;
}

TEST(DeviceSyncFailures, ConnectionIssues) {
    EXPECT_EQ(connection_issue_code("连接设备失败：连接超时"), "connectTimeout");
    EXPECT_EQ(connection_issue_code("连接设备失败：对方拒绝连接"), "connectRefused");
    // Neither refused nor timed out, so the general connection code is left.
    EXPECT_EQ(connection_issue_code("连接设备失败：无法连接对方"), "connectFailed");
    EXPECT_EQ(connection_issue_code("没有发现已配对设备"), "noPeerFound");
    EXPECT_EQ(connection_issue_code("绑定设备同步端口失败：x"), "portOpenFailed");
    EXPECT_EQ(connection_issue_code("mDNS 启动失败：x"), "mdnsFailed");
    // The category network alone can't tell which connection problem it was.
    EXPECT_EQ(connection_issue_code("device_sync:network"), std::nullopt);
    EXPECT_EQ(connection_issue_code("设备同步正在另一个应用实例中运行"), std::nullopt);
    EXPECT_TRUE(is_device_sync_category("targetMismatch"));
    EXPECT_FALSE(is_device_sync_category("TargetMismatch"));
    EXPECT_TRUE(is_connection_issue_code("mdnsFailed"));
    EXPECT_EQ(device_sync_categories().size(), 22u);
}

TEST(DeviceSyncFailures, LogLineNamesOnlyKnownNamesAndNeverTheText) {
    // Comparing the whole line shows that the address in the text did not get into it.
    EXPECT_EQ(device_sync_failure_log_line("join", "remote_exchange", "连接设备失败：连接超时 10.0.0.2"),
              "[device-sync] action=join stage=remote_exchange outcome=failed category=network");
    // "Join" differs from the known name by case alone and is still logged as unknown.
    EXPECT_EQ(device_sync_failure_log_line("Join", "nowhere", "x"),
              "[device-sync] action=unknown stage=unknown outcome=failed category=unknown");
    EXPECT_EQ(device_sync_error_code("设备同步消息过大"), "device_sync:payload");
}

}  // namespace
}  // namespace qm::collaboration
