/*
 * Pins the exact sentences that the credential errors produce, comparing whole strings so that a
 * change of wording, punctuation or number format fails a test. Errors are built through the
 * factories or by filling the fields by hand. They are then rendered by text(), which carries the
 * detail, and by the message functions, which give the shorter answer for the user. The last test
 * also searches the recent diagnostic log lines, because a cause withheld from the user must still
 * be found there.
 */
#include "foundation/credentials/credential_error.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"

namespace qm::credentials {
namespace {

TEST(CredentialErrorText, MessagesAndUserSentences) {
    struct Case {
        CredentialError error;
        std::string text;
        std::string user;
    };
    const std::string h = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Stale revision, missing credential and invalid input have user sentences of their own; the
    // other kinds here share one general answer. Invalid input passes its detail on without the
    // prefix that text() puts before it.
    const Case cases[] = {
        {CredentialError::revision_stale(3, 5), "凭据 revision 已过期（requested 3, current 5）",
         "凭据已在其他操作中更新，请刷新后重新填写"},
        {CredentialError::revision_stale(-1, 0), "凭据 revision 已过期（requested -1, current 0）",
         "凭据已在其他操作中更新，请刷新后重新填写"},
        {CredentialError::not_found(h), "凭据不存在：CredentialHandle(" + h + ")", "v5 凭据不存在"},
        {CredentialError::lease_expired(), "SecretLease 已过期", "v5 凭据操作失败"},
        {CredentialError::lease_consumed(), "SecretLease 已消费", "v5 凭据操作失败"},
        {CredentialError::invalid_input("provider id 不能为空"), "凭据输入无效：provider id 不能为空",
         "provider id 不能为空"},
        {CredentialError::authenticated_decrypt(h, -2),
         "凭据认证解密失败（handle CredentialHandle(" + h + "), revision -2）", "v5 凭据操作失败"},
        {CredentialError::symlink("/x/credentials"), "凭据路径不允许符号链接：/x/credentials", "v5 凭据操作失败"},
        {CredentialError::storage("master key 长度必须为 32 字节"), "凭据存储失败：master key 长度必须为 32 字节",
         "v5 凭据操作失败"},
        {CredentialError::io_error("/k", core::IoError::from_errno(2)),
         "凭据 I/O 失败（/k）：No such file or directory (os error 2)", "v5 凭据操作失败"},
        {CredentialError::encrypt(), "凭据加密失败", "v5 凭据操作失败"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        // The full text goes into the failure output because several cases share one user
        // sentence, which alone would not tell them apart.
        EXPECT_EQ(credential_error_user_message(c.error), c.user) << c.text;
    }
}

TEST(CredentialErrorText, BridgeMessagesUseAsciiColon) {
    base::OwnerOnlyError mode;
    mode.kind = base::OwnerOnlyError::Kind::UnsafeMode;
    mode.path = "/d/f";
    // Modes are octal on both sides: 0600 must print as 600, where decimal output would give 384.
    mode.expected = 0600;
    mode.actual = 0644;
    EXPECT_EQ(CredentialBridgeError::from_owner_only(mode).text(), "凭据桥权限不安全: /d/f（expected 600, actual 644）");
    base::OwnerOnlyError owner;
    owner.kind = base::OwnerOnlyError::Kind::OwnerMismatch;
    owner.path = "/d";
    // Uids travel in the same two fields as modes but print in decimal, so the rendering has to
    // pick the base by kind.
    owner.expected = 0;
    owner.actual = 65534;
    EXPECT_EQ(CredentialBridgeError::from_owner_only(owner).text(), "凭据桥 owner 不匹配: /d（expected uid 0, actual uid 65534）");
    EXPECT_EQ(CredentialBridgeError::io_error("read master key", "/k", core::IoError::from_errno(2)).text(),
              "凭据桥 I/O 失败（read master key, /k）: No such file or directory (os error 2)");
    EXPECT_EQ(CredentialBridgeError::master_key_invalid().text(), "凭据桥 master key 无效");
}

TEST(CredentialErrorText, NonUtf8PathShownWithReplacement) {
    // The byte 0xff cannot occur in UTF-8; it must come out as U+FFFD, the bytes EF BF BD, so that
    // the message stays valid text.
    EXPECT_EQ(CredentialError::symlink(std::filesystem::path("/a/\xff")).text(),
              "凭据路径不允许符号链接：/a/\xEF\xBF\xBD");
}

TEST(CredentialErrorText, SlotErrorTextsNameTheirCause) {
    CredentialSlotError input;
    // The kind keeps its default, Input, so the rule's text is all this error needs.
    input.input = "标签最多 24 个字";
    CredentialSlotError missing;
    missing.kind = CredentialSlotError::Kind::KeyMissing;
    CredentialSlotError credential;
    credential.kind = CredentialSlotError::Kind::Credential;
    credential.credential = CredentialError::lease_expired();
    CredentialSlotError database;
    database.kind = CredentialSlotError::Kind::Database;
    database.db = db::DbError::pool_closed();
    EXPECT_EQ(input.text(), "标签最多 24 个字");
    EXPECT_EQ(missing.text(), "Key 记录不存在");
    EXPECT_EQ(credential.text(), "凭据库操作失败：SecretLease 已过期");
    EXPECT_EQ(database.text(), "Key 列表读写失败：" + db::DbError::pool_closed().text());
}

TEST(CredentialErrorText, SlotMessagesHideDetailAndLogIt) {
    CredentialSlotError wrapped;
    wrapped.kind = CredentialSlotError::Kind::Credential;
    wrapped.credential = CredentialError::not_found("0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(credential_slot_error_message(wrapped), "Key 列表操作失败，请稍后重试");
    CredentialSlotError missing;
    missing.kind = CredentialSlotError::Kind::KeyMissing;
    EXPECT_EQ(credential_slot_error_message(missing), "这把 Key 已不在列表里，请刷新后重试");
    CredentialSlotError input;
    input.input = "名称不能为空";
    EXPECT_EQ(credential_slot_error_message(input), "名称不能为空");
    // Two more messages were requested after the wrapped error, so its line need not be the last
    // one; all returned lines are searched for the fragment.
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.find("[credential-slots] operation_failed error=凭据库操作失败：凭据不存在") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qm::credentials
