/*
 * Tests two things: turning a stored codec and its bytes back into a relative path, and restoring
 * a file that the import rules excluded. The decoding tests pass literal bytes and compare either
 * the decoded fields or the exact refusal text. The restore tests first seal an inventory
 * revision, look up an item's reference by its display path, then run the restore body against the
 * fixture's database. The rescan is faked, so the sealed revision stays current between calls and
 * a test can repeat a restore or make the rescan fail.
 */
#include "case/materials/rule_exclusions.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "case/materials/inventory_test_support.h"

namespace qm::materials {
namespace {

TEST(DecodeNativePath, CodecsAndRefusals) {
    // The bytes b2 e2 are not valid UTF-8, yet they must come back unchanged; the lossy "?"
    // belongs to the display path alone.
    auto unix_path = decode_native_path("unix_bytes", "证据/\xb2\xe2.pdf", "证据/?.pdf");
    ASSERT_TRUE(unix_path);
    EXPECT_EQ(unix_path->native_bytes, "证据/\xb2\xe2.pdf");
    EXPECT_EQ(unix_path->codec, NativePathCodec::unix_bytes);
    // The length 6 is spelled out because the bytes contain NULs: 61 00 5c 00 62 00 is "a\b" in
    // UTF-16LE, whose last component is "b".
    auto wide = decode_native_path("windows_utf16le", std::string("a\0\\\0b\0", 6), "a\\b");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->display_file_name, "b");

    // Each row trips one check: an unknown codec (the empty one leaves nothing after the colon),
    // three bytes where UTF-16 needs pairs, a byte that never occurs in UTF-8, then a parent step,
    // an absolute path and an empty component.
    const std::tuple<const char*, std::string, std::string> refusals[] = {
        {"", "x", "未知的原生路径编码: "},
        {"utf7", "x", "未知的原生路径编码: utf7"},
        {"windows_utf16le", "abc", "Windows UTF-16LE 路径编码长度必须为偶数"},
        {"legacy_utf8", "\xff", "旧路径编码不是有效 UTF-8"},
        {"unix_bytes", "a/../b", "材料相对路径不能为空，且只能包含普通路径组件"},
        {"unix_bytes", "/etc/passwd", "材料相对路径不能为空，且只能包含普通路径组件"},
        {"unix_bytes", "a//b", "材料相对路径不能为空，且只能包含普通路径组件"},
    };
    for (const auto& [codec, bytes, text] : refusals) {
        auto r = decode_native_path(codec, bytes, "d");
        ASSERT_FALSE(r) << codec << " " << bytes;
        EXPECT_EQ(r.error().text(), text);
    }
    // On this platform '\' and ':' are ordinary name characters.
    EXPECT_TRUE(decode_native_path("unix_bytes", "C:\\notes.txt", "C:\\notes.txt"));
}

// Paths of the Windows generation are checked in their own form: "\" separates
// and a drive prefix is refused, whichever of its two codecs holds them.
TEST(DecodeNativePath, WindowsGenerationPathForms) {
    // Writes the low byte of each unit first, so "\" (U+005C) becomes 5c 00. Surrogates pass
    // through unpaired, as no conversion is done.
    auto utf16 = [](std::u16string_view units) {
        std::string out;
        for (char16_t u : units) {
            out.push_back(static_cast<char>(u & 0xff));
            out.push_back(static_cast<char>(u >> 8));
        }
        return out;
    };
    const std::string invalid = "材料相对路径不能为空，且只能包含普通路径组件";
    // Covers a parent step, a drive with and without a separator after it, a trailing separator, a
    // UNC prefix and a "." component.
    const std::pair<const char*, std::string> refused[] = {
        {"legacy_utf8", "a\\..\\b"},     {"legacy_utf8", "C:\\x.pdf"},      {"legacy_utf8", "a\\"},
        {"windows_utf16le", utf16(u"C:x")}, {"windows_utf16le", utf16(u"\\\\srv\\s\\a")},
        {"windows_utf16le", utf16(u"a\\.\\b")},
    };
    for (const auto& [codec, bytes] : refused) {
        auto r = decode_native_path(codec, bytes, "d");
        ASSERT_FALSE(r) << codec;
        EXPECT_EQ(r.error().text(), invalid);
    }
    auto legacy = decode_native_path("legacy_utf8", "卷一\\起诉状.pdf", "卷一/起诉状.pdf");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->display_file_name, "起诉状.pdf");
    EXPECT_EQ(legacy->codec, NativePathCodec::legacy_utf8);

    // An unpaired surrogate keeps its bytes; the file name shows U+FFFD.
    const std::string lone = utf16(u"a\\x") + std::string("\x00\xd8", 2);
    // The unit D800 is a high surrogate with nothing after it. The display path passed in ends in
    // "?", while the file name ends in U+FFFD, so the name comes from the native bytes and not
    // from the display path.
    auto wide = decode_native_path("windows_utf16le", lone, "a/x?");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->native_bytes, lone);
    EXPECT_EQ(wide->display_file_name, "x\uFFFD");
    EXPECT_EQ(wide->display_relative_path, "a/x?");
}

// Looks the root up in the real database, but answers with the principal the test chose and
// replaces the rescan by a counter.
class FakeServices : public RestoreServices {
public:
    FakeServices(db::Pool& pool, std::string principal) : real_(pool), principal_(std::move(principal)) {}
    std::expected<std::string, std::string> find_case_material_root_id(std::string_view ds,
                                                                       std::string_view c) override {
        return real_.find_case_material_root_id(ds, c);
    }
    std::expected<std::string, std::string> resolve_host_principal(std::string_view) override { return principal_; }
    std::expected<void, std::string> rescan_case_material_root(std::string_view, std::string_view) override {
        // Counted before the failure check, so a rescan that fails still counts as attempted.
        ++rescans;
        if (rescan_fails) return std::unexpected(std::string("扫描失败"));
        return {};
    }
    int rescans = 0;
    bool rescan_fails = false;

private:
    DatabaseRestoreServices real_;
    std::string principal_;
};

class RestoreFixture : public testing::InventoryScanFixture {
protected:
    // A missing path is reported with ADD_FAILURE because a fatal assertion cannot be used in a
    // function that returns a value; the caller goes on with an empty reference.
    std::string ref_of(const InventoryRevision& r, std::string_view display) {
        for (const auto& i : r.items)
            if (i.display_relative_path == display) return i.inventory_ref;
        ADD_FAILURE() << display;
        return {};
    }
    std::expected<int64_t, std::string> restore(std::string_view ref, FakeServices& s) {
        return restore_rule_excluded_inventory_item(database().pool(), space, case_id, ref, s);
    }
    // Counts the fixture's own root and active rows alone, so an override in another state does
    // not show up here.
    int64_t overrides() {
        return count("SELECT count(*) FROM material_inventory_rule_overrides WHERE material_root_id = '" + root +
                     "' AND state = 'active'");
    }
};

TEST_F(RestoreFixture, RestoreRecordsOneActiveOverrideAndRescans) {
    auto sealed = seal(input("rev-r1"));
    ASSERT_TRUE(sealed);
    FakeServices services(database().pool(), principal);
    const std::string ref = ref_of(*sealed, ".git/config");
    // Blanks around the reference are ignored.
    EXPECT_EQ(restore("  " + ref + " ", services), 1);
    // The fake rescan seals nothing, so the item still counts as excluded and the restore succeeds
    // again without adding a second active override.
    EXPECT_EQ(restore(ref, services), 1);  // again before a new revision
    EXPECT_EQ(overrides(), 1);
    EXPECT_EQ(services.rescans, 2);

    services.rescan_fails = true;
    EXPECT_EQ(restore(ref, services), 1);  // a failed rescan is not a failure
    // The caller gets 1 either way, so the log is where the deferred rescan can be seen.
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged |= line.find("[material-inventory] restored exact rule exclusion; immediate rescan deferred: 扫描失败") !=
                  std::string::npos;
    EXPECT_TRUE(logged);

    // This item is in the revision but was not excluded by a rule; the next reference matches no
    // item at all.
    EXPECT_EQ(restore(ref_of(*sealed, "一审/起诉状.pdf"), services).error(), "该材料当前不是规则排除状态");
    EXPECT_EQ(restore("inventory-ref:" + std::string(64, '0'), services).error(), "材料库存已变化，请刷新后重试");
    // The length limit is 256: 257 characters are refused as malformed, while 256 pass that check
    // and fail at the lookup instead.
    EXPECT_EQ(restore(std::string(257, 'x'), services).error(), "inventory_ref 无效");
    EXPECT_EQ(restore(std::string(256, 'x'), services).error(), "材料库存已变化，请刷新后重试");
    EXPECT_EQ(restore("   ", services).error(), "inventory_ref 无效");
}

TEST_F(RestoreFixture, RefusalsBeforeAndInsideTheTransaction) {
    FakeServices services(database().pool(), principal);
    // Nothing has been sealed yet, so there is no revision to look the reference up in.
    EXPECT_EQ(restore("inventory-ref:x", services).error(), "当前案件尚无材料库存版本，请先重新扫描");
    auto sealed = seal(input("rev-r2"));
    ASSERT_TRUE(sealed);
    const std::string ref = ref_of(*sealed, ".git/config");
    FakeServices foreign(database().pool(), "no-such-principal");
    EXPECT_EQ(restore(ref, foreign).error(),
              "恢复规则排除材料失败:材料库存输入无效: principal does not belong to the requested DataSpace");
    // Changes the case after sealing, so the reference still resolves and the refusal comes from
    // the override step.
    exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
         "WHERE id = '" + case_id + "'");
    EXPECT_EQ(restore(ref, services).error(),
              "恢复规则排除材料失败:材料库存输入无效: allow override requires a litigation CaseFile material root");
    // Neither refusal left an active override behind.
    EXPECT_EQ(overrides(), 0);
}

}  // namespace
}  // namespace qm::materials
